// Extensions built by bk_add_loadable_extension load into the official engine; files
// without a valid footer are refused by DuckDB's loader.

#include "support/database.hpp"
#include "support/files.hpp"
#include "support/temp_directory.hpp"
#include "duckdb.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using bk::test::DatabaseTest;
using bk::test::ReadFile;
using bk::test::TempDir;
using bk::test::WriteFile;

class LoadableExtensionTest : public DatabaseTest {
protected:
	std::string ExtensionRoot() const override {
		return temp.Sub("extensions");
	}

	std::string LoadError(const std::string &path) {
		auto result = con->Query("LOAD '" + path + "'");
		return result->HasError() ? result->GetError() : std::string();
	}

	TempDir temp {"bk_footer_"};
};

TEST_F(LoadableExtensionTest, LoadsAndRunsInTheOfficialEngine) {
	ASSERT_EQ(LoadError(BK_HELLO_EXTENSION), "");
	auto result = con->Query("SELECT bk_hello()");
	ASSERT_FALSE(result->HasError()) << result->GetError();
	EXPECT_EQ(result->GetValue(0, 0).ToString(), "hello from bk_hello");

	// DuckDB read the extension version from our footer
	auto info = con->Query("SELECT extension_version FROM duckdb_extensions() WHERE extension_name = 'bk_hello'");
	ASSERT_FALSE(info->HasError()) << info->GetError();
	ASSERT_EQ(info->RowCount(), 1u);
	EXPECT_EQ(info->GetValue(0, 0).ToString(), "v0.0.7");
}

//! DuckDB's footer: the file's last 512 bytes, eight 32-byte fields stored last-to-first (field 0,
//! the magic value, at offset 224), then the 256-byte signature area
constexpr std::size_t FOOTER_SIZE = 512;

//! Offset of a footer field from the footer's start
std::size_t FooterFieldOffset(int field) {
	return (7 - field) * 32;
}

//! What a built file's footer says
struct Footer {
	std::string magic;
	std::string platform;
	std::string duckdb_version;
	std::string extension_version;
	std::string abi_type;
	//! the three unused fields and the signature area, each byte as it is
	std::string rest;
};

Footer ReadFooter(const std::string &file) {
	auto bytes = ReadFile(file);
	Footer footer;
	if (bytes.size() < FOOTER_SIZE) {
		return footer;
	}
	auto block = bytes.substr(bytes.size() - FOOTER_SIZE);
	auto field = [&](int index) {
		auto text = block.substr(FooterFieldOffset(index), 32);
		return text.substr(0, text.find('\0'));
	};
	footer.magic = field(0);
	footer.platform = field(1);
	footer.duckdb_version = field(2);
	footer.extension_version = field(3);
	footer.abi_type = field(4);
	footer.rest = block.substr(0, 3 * 32) + block.substr(256);
	return footer;
}

TEST(LoadableExtensionFooter, NamesTheEnginesPlatformVersionAndAbi) {
	struct Case {
		const char *file;
		const char *extension_version;
	};
	const Case cases[] = {
	    {BK_HELLO_EXTENSION, "v0.0.7"},
	    {BK_BRIMBLETON_EXTENSION, "0.1.0"},
	};
	for (auto &file : cases) {
		SCOPED_TRACE(file.file);
		auto footer = ReadFooter(file.file);
		EXPECT_EQ(footer.magic, "4");
		EXPECT_EQ(footer.platform, "linux_amd64");
		EXPECT_EQ(footer.duckdb_version, "v1.4.1");
		EXPECT_EQ(footer.extension_version, file.extension_version);
		EXPECT_EQ(footer.abi_type, "CPP");
		// unsigned: the unused fields and the signature area are zero
		EXPECT_EQ(footer.rest.size(), 3u * 32 + 256);
		EXPECT_EQ(footer.rest.find_first_not_of('\0'), std::string::npos) << "a byte that is not zero";
	}
	// the engine the tests load into expects exactly these
	EXPECT_EQ(duckdb::DuckDB::Platform(), "linux_amd64");
	EXPECT_STREQ(duckdb::DuckDB::LibraryVersion(), "v1.4.1");
}

TEST_F(LoadableExtensionTest, ExceptionFromTheEntryPointReachesTheHost) {
	::setenv("BK_HELLO_THROW", "1", 1);
	auto error = LoadError(BK_HELLO_EXTENSION);
	::unsetenv("BK_HELLO_THROW");
	EXPECT_NE(error.find("bk_hello was asked to fail"), std::string::npos) << error;
}

struct BrokenFooterCase {
	const char *name;
	// turns a good extension file into a broken one
	std::string (*damage)(const std::string &good);
	const char *expected_error;
};

const BrokenFooterCase broken_footer_cases[] = {
    {"no_footer", [](const std::string &good) { return good.substr(0, good.size() - FOOTER_SIZE); },
     "The file is not a DuckDB extension"},
    {"shorter_than_a_footer", [](const std::string &good) { return good.substr(0, 100); },
     "is not a DuckDB extension. Valid DuckDB extensions must be at least 512 bytes"},
    {"other_platform",
     [](const std::string &good) {
	     auto bad = good;
	     auto offset = bad.size() - FOOTER_SIZE + FooterFieldOffset(1); // the platform
	     std::string platform = "windows_amd64";
	     platform.resize(32, '\0');
	     bad.replace(offset, 32, platform);
	     return bad;
     },
     "windows_amd64"},
};

void PrintTo(const BrokenFooterCase &param, std::ostream *out) {
	*out << param.name;
}

class BrokenFooterTest : public LoadableExtensionTest, public ::testing::WithParamInterface<BrokenFooterCase> {};

TEST_P(BrokenFooterTest, IsRefused) {
	auto path = temp.Sub("bk_hello.duckdb_extension");
	WriteFile(path, GetParam().damage(ReadFile(BK_HELLO_EXTENSION)));
	auto error = LoadError(path);
	EXPECT_NE(error.find(GetParam().expected_error), std::string::npos) << error;
	auto result = con->Query("SELECT bk_hello()");
	EXPECT_TRUE(result->HasError());
}

INSTANTIATE_TEST_SUITE_P(Footer, BrokenFooterTest, ::testing::ValuesIn(broken_footer_cases),
                         [](const ::testing::TestParamInfo<BrokenFooterCase> &info) { return info.param.name; });

TEST(LoadableExtensionSymbols, OnlyTheEntryPointIsExported) {
	std::string command = std::string("nm -D --defined-only '") + BK_HELLO_EXTENSION + "'";
	std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
	ASSERT_TRUE(pipe);
	std::string exported;
	char line[512];
	while (std::fgets(line, sizeof(line), pipe.get())) {
		std::string text(line);
		auto type_pos = text.find(' ');
		if (type_pos == std::string::npos || type_pos + 2 >= text.size()) {
			continue;
		}
		char type = text[type_pos + 1];
		if (type == 'T' || type == 'W' || type == 'D' || type == 'B' || type == 'V' || type == 'u' || type == 'R') {
			exported += text.substr(type_pos + 3);
		}
	}
	EXPECT_EQ(exported, "bk_hello_duckdb_cpp_init\n");
}

// Everything a command prints on its standard output.
std::string CommandOutput(const std::string &command) {
	std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
	std::string output;
	char buffer[4096];
	std::size_t read;
	while (pipe && (read = std::fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) {
		output.append(buffer, read);
	}
	return output;
}

// The file is stripped as shipped; its symbols and debug information are in <file>.debug beside
// it, which the file names in .gnu_debuglink (where gdb and the sanitizers look).
TEST(LoadableExtensionDebugInformation, IsStrippedAndKeptBesideTheFile) {
	std::string file = BK_HELLO_EXTENSION;
	std::string sections = CommandOutput("readelf -S -W '" + file + "'");
	ASSERT_NE(sections.find(" .text "), std::string::npos) << sections;
	EXPECT_EQ(sections.find(" .symtab "), std::string::npos) << sections;
	EXPECT_EQ(sections.find(" .debug_"), std::string::npos) << sections;
	EXPECT_NE(sections.find(" .gnu_debuglink "), std::string::npos) << sections;

	auto link = CommandOutput("readelf --string-dump=.gnu_debuglink '" + file + "'");
	EXPECT_NE(link.find("]  bk_hello.duckdb_extension.debug\n"), std::string::npos) << link;
	// a function the loaded file itself no longer names
	auto debug_symbols = CommandOutput("nm -C '" + file + ".debug'");
	EXPECT_NE(debug_symbols.find("(anonymous namespace)::HelloFunction("), std::string::npos) << debug_symbols;
}

} // namespace
