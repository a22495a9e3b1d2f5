// Names, paths and download locations of implementation files, on the official engine.

#include "extension_files.hpp"

#include "support/database.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_directory.hpp"
#include "duckdb.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Fixture whose database gets dir/extensions as its extension root. dir does not exist until
// get_extension_file_path creates the version and platform directories under it, so a test can
// check fs::exists(dir) to tell whether any call touched the file system.
class ExtensionFilesTest : public ::testing::Test {
protected:
	void SetUp() override {
		// OpenDatabase only receives the root as a string, so the directory tree is still absent
		// when each test starts.
		db = bk::test::OpenDatabase((dir / "extensions").string());
	}
	void TearDown() override {
		// Closes the database explicitly at the end of each test, before the fixture's members are
		// destroyed.
		db.reset();
	}
	fs::path ExpectedDirectory() const {
		// Root, then DuckDB's version directory, then the platform. "v1.4.1" is written out, so
		// this matches only the engine whose revision RevisionIsTheVersionDirectoryOfDuckDB
		// checks.
		return dir / "extensions" / "v1.4.1" / duckdb::DuckDB::Platform();
	}

	bk::test::TempDir temp {"bk_files_"};
	//! A path in the temporary directory that does not exist yet
	fs::path dir {temp.Sub("root")};
	std::unique_ptr<duckdb::DuckDB> db;
};

// The version goes verbatim between the prefix and the suffix. Spaces, case and placeholder-like
// text stay as they are, and an empty version gives two adjacent dots.
TEST_F(ExtensionFilesTest, FileNameCarriesTheVersionUnchanged) {
	EXPECT_EQ(bk::get_extension_file_name("1.2.3"), "brimbleton_impl.1.2.3.duckdb_extension");
	EXPECT_EQ(bk::get_extension_file_name("V2-RC ${NAME}"), "brimbleton_impl.V2-RC ${NAME}.duckdb_extension");
	EXPECT_EQ(bk::get_extension_file_name(""), "brimbleton_impl..duckdb_extension");
}

TEST_F(ExtensionFilesTest, PathIsInDuckDBsExtensionDirectoryWhichIsCreated) {
	ASSERT_FALSE(fs::exists(ExpectedDirectory()));
	// This first call returns the path and also creates the version and platform directories that
	// the assertion above saw missing.
	auto path = bk::get_extension_file_path(*db->instance, "1.2.3");
	EXPECT_EQ(path, (ExpectedDirectory() / "brimbleton_impl.1.2.3.duckdb_extension").string());
	EXPECT_TRUE(fs::is_directory(ExpectedDirectory()));
	// and found again the next time
	EXPECT_EQ(bk::get_extension_file_path(*db->instance, "1.2.3"), path);
}

TEST_F(ExtensionFilesTest, VersionWithPathSeparatorIsRefusedBeforeAnyFileIsTouched) {
	// Every kind of separator: the installation and the start-up rely on this table and test one
	for (std::string version : {"../../evil", "a/b", "1.2\\3", "..\\evil", "..\\..\\x", "/abs", "/", "\\"}) {
		// Labels every failure inside this iteration with the version being tried.
		SCOPED_TRACE(version);
		EXPECT_THROW(bk::get_extension_file_name(version), duckdb::InternalException);
		try {
			// Paths go through the same refusal. The catch below requires the refusal's raw
			// message to quote the offending version.
			bk::get_extension_file_path(*db->instance, version);
			FAIL() << "no exception";
		} catch (duckdb::InternalException &ex) {
			duckdb::ErrorData error(ex);
			EXPECT_NE(error.RawMessage().find(version), std::string::npos) << error.RawMessage();
		}
		// Checked on every iteration: a refused version must not even create the extension root.
		EXPECT_FALSE(fs::exists(dir)) << "the extension directory was created";
	}
}

TEST_F(ExtensionFilesTest, VersionWithNulByteIsRefused) {
	// a NUL would cut the file name short: no suffix, and a temporary file that is the target itself
	std::string version("1.2.3\0.x", 9);
	EXPECT_THROW(bk::get_extension_file_name(version), duckdb::InternalException);
	EXPECT_THROW(bk::get_extension_file_path(*db->instance, version), duckdb::InternalException);
	EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ExtensionFilesTest, RevisionIsTheVersionDirectoryOfDuckDB) {
	// The same directory name that ExpectedDirectory places between the root and the platform.
	EXPECT_EQ(bk::get_duckdb_revision(), "v1.4.1");
}

// One row of the template table. The name also becomes the test's name suffix, so it must be a
// valid identifier.
struct TemplateCase {
	const char *name;
	const char *download_template; // null: unset, the default applies
	std::string version;
	std::string url;
};

// Makes gtest print only the case's name instead of a byte dump of the struct.
void PrintTo(const TemplateCase &param, std::ostream *out) {
	*out << param.name;
}

std::string Platform() {
	return duckdb::DuckDB::Platform();
}

class DownloadUrlTest : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(DownloadUrlTest, ExpandsTheTemplate) {
	auto &param = GetParam();
	bk::test::ScopedEnv env;
	// The upper-case name is cleared so that only the lower-case variable can supply the template.
	// The fallback to the upper-case name is tested on its own below.
	env.Unset("BRIMBLETON_EXTENSION_DOWNLOAD_URL");
	if (param.download_template) {
		env.Set("brimbleton_extension_download_url", param.download_template);
	} else {
		env.Unset("brimbleton_extension_download_url");
	}
	EXPECT_EQ(bk::get_extension_download_url(param.version), param.url);
}

// Each placeholder is replaced at every occurrence. Placeholder text that arrives through the
// version is not expanded again. Unknown or lower-case names and a bare $NAME pass through
// unchanged. A set but empty template yields an empty URL instead of the default.
const TemplateCase template_cases[] = {
    {"default", nullptr, "1.2.3",
     "http://extensions.brimbleton.com/v1.4.1/" + Platform() + "/brimbleton_impl.1.2.3.duckdb_extension.gz"},
    {"placeholders_twice", "http://h/${REVISION}/${REVISION}/${PLATFORM}/${PLATFORM}/${NAME}-${NAME}", "9",
     "http://h/v1.4.1/v1.4.1/" + Platform() + "/" + Platform() + "/brimbleton_impl.9-brimbleton_impl.9"},
    {"no_placeholders", "https://mirror.local/fixed.gz", "1.2.3", "https://mirror.local/fixed.gz"},
    {"version_holding_a_placeholder_is_kept", "http://h/${NAME}", "${REVISION}${PLATFORM}",
     "http://h/brimbleton_impl.${REVISION}${PLATFORM}"},
    {"other_dollar_text_kept", "http://h/${VERSION}/$NAME/${name}", "1", "http://h/${VERSION}/$NAME/${name}"},
    {"local_path", "/srv/ext/${NAME}.duckdb_extension", "1.2.3", "/srv/ext/brimbleton_impl.1.2.3.duckdb_extension"},
    {"empty_template_stays_empty", "", "1.2.3", ""},
};

// Each instantiation is named after its case, for example
// Templates/DownloadUrlTest.ExpandsTheTemplate/default.
INSTANTIATE_TEST_SUITE_P(Templates, DownloadUrlTest, ::testing::ValuesIn(template_cases),
                         [](const ::testing::TestParamInfo<TemplateCase> &info) { return info.param.name; });

TEST(DownloadUrlEnvironmentTest, UpperCaseNameIsReadWhenTheNameIsUnset) {
	bk::test::ScopedEnv env;
	env.Unset("brimbleton_extension_download_url");
	env.Set("BRIMBLETON_EXTENSION_DOWNLOAD_URL", "http://upper/${NAME}");
	// With the lower-case variable unset, the upper-case one is the template, and ${NAME} becomes
	// "brimbleton_impl.7".
	EXPECT_EQ(bk::get_extension_download_url("7"), "http://upper/brimbleton_impl.7");
}

} // namespace
