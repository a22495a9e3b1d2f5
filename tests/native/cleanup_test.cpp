// Clean-up of other versions' implementation files, on the official engine, in a real
// extension directory: which names go and which stay, and that a failure ends the clean-up
// with one INFO record and never leaves the function.

#include "install_fixture.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "wrapper_init.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <set>

namespace {

using bk::test::Entries;
using bk::test::OpenDatabase;
using bk::test::ParseRecords;
using bk::test::ReadFile;
using bk::test::ScopedRecordingSink;
using bk::test::TempDir;
using bk::test::WriteFile;
using bk::test::ExpectedExtensionDirectory;
using bk::test::ListingOrder;
using bk::test::RunHeedingFilePermissions;

// The version the clean-up is told to keep in most cases; FileOf(CURRENT) is the implementation
// file that must survive every clean-up.
constexpr const char *CURRENT = "1.2.4";
// Fixed start of the single INFO record a failed clean-up writes. SingleFailureRecord checks that
// the message starts with it and returns the rest.
constexpr const char *ERROR_PREFIX = "error during best effort clean up of old versions: ";

// Builds an implementation file name from a version, e.g. "1.2.3" gives
// "brimbleton_impl.1.2.3.duckdb_extension", and "" gives "brimbleton_impl..duckdb_extension".
std::string FileOf(const std::string &version) {
	return "brimbleton_impl." + version + ".duckdb_extension";
}

// Each test gets a fresh temporary tree, a database opened with its extension root inside it, and
// a recording sink that collects what the clean-up logs. temp is declared first, so it is built
// before SetUp uses it and destroyed after the database.
class CleanupTest : public ::testing::Test {
protected:
	void SetUp() override {
		// Only a path is formed here. MissingExtensionDirectoryIsCreatedAndListedEmpty asserts
		// that the root does not exist after SetUp.
		extension_root = temp.Sub("extensions");
		db = OpenDatabase(extension_root);
		// The directory the clean-up works in, derived from the root. Tests create their files
		// here and list it afterwards.
		directory = ExpectedExtensionDirectory(extension_root);
	}

	void Cleanup(const std::string &version) {
		// Wrapping the call in EXPECT_NO_THROW makes every test also check that a failure never
		// leaves the function.
		EXPECT_NO_THROW(bk::cleanup_old_versions_and_temp_files(*db->instance, version));
	}
	void CreateFiles(const std::vector<std::string> &names) {
		// The directory may not exist yet. Each file holds "content of <name>", so a kept file can
		// later be shown to be untouched.
		std::filesystem::create_directories(directory);
		for (auto &name : names) {
			WriteFile(directory + "/" + name, "content of " + name);
		}
	}
	//! The one record a failed clean-up writes; the text after the fixed start is returned
	std::string SingleFailureRecord() {
		auto kept = ParseRecords(records->Records());
		EXPECT_EQ(kept.size(), 1u) << "a failed clean-up writes exactly one record";
		// After a failed count check, returning early avoids reading kept[0] from an empty vector.
		if (kept.empty()) {
			return std::string();
		}
		auto &record = kept[0];
		EXPECT_EQ(record.level, bk::log::LogLevel::INFO);
		EXPECT_EQ(record.Function(), "cleanup_old_versions_and_temp_files");
		EXPECT_EQ(record.FileName(), "extensions/native/src/wrapper_init.cpp");
		auto message = record.Message();
		// rfind with start 0 is a starts-with test. It yields 0 only when the prefix begins the
		// message.
		EXPECT_EQ(message.rfind(ERROR_PREFIX, 0), 0u) << message;
		// std::min keeps substr in range when the message is shorter than the prefix. That case
		// has already failed the check above.
		return message.substr(std::min(message.size(), std::string(ERROR_PREFIX).size()));
	}

	TempDir temp {"bk_install_"};
	ScopedRecordingSink records {"bk_install_test"};
	std::string extension_root;
	std::unique_ptr<duckdb::DuckDB> db;
	std::string directory;
};

//===--------------------------------------------------------------------===//
// Which names go
//===--------------------------------------------------------------------===//

struct NameCase {
	// name becomes the test name through the instantiation's name generator. current is the
	// version passed to the clean-up.
	std::string name;
	std::string current;
	//! Files in the directory before the clean-up
	std::vector<std::string> files;
	//! Empty directories in it before the clean-up
	std::vector<std::string> directories;
	//! What stays
	std::vector<std::string> kept;
};

void PrintTo(const NameCase &name_case, std::ostream *os) {
	*os << name_case.name;
}

class CleanupNameTest : public CleanupTest, public ::testing::WithParamInterface<NameCase> {};

// Builds the case's files and empty directories, runs the clean-up, then requires the listing to
// equal exactly the kept names, with unchanged contents and no record logged.
TEST_P(CleanupNameTest, RemovesOtherVersionsOnlyAndLogsNothing) {
	auto &name_case = GetParam();
	CreateFiles(name_case.files);
	for (auto &name : name_case.directories) {
		std::filesystem::create_directories(directory + "/" + name);
	}

	Cleanup(name_case.current);

	auto kept = name_case.kept;
	// Sorted so that a case may list its kept names in any order.
	std::sort(kept.begin(), kept.end());
	EXPECT_EQ(Entries(directory), kept);
	for (auto &name : name_case.kept) {
		// Only regular files are read back; a kept directory has no content to compare.
		if (std::filesystem::is_regular_file(directory + "/" + name)) {
			EXPECT_EQ(ReadFile(directory + "/" + name), "content of " + name) << name;
		}
	}
	EXPECT_TRUE(records->Records().empty()) << "a clean-up without failure logs nothing";
}

// Appended after ".tmp-", this makes temporary names end in something other than
// ".duckdb_extension", so the clean-up leaves them even for old versions.
const std::string UUID_TEXT = "0f8e2a1c-5b7d-4e3a-9c6b-1d2e3f4a5b6c";

// Worked cases: with current "1.2", FileOf("1.2.3") and FileOf("1.20") go while FileOf("1.2")
// stays, so the version is compared whole. With current "1.2.4",
// "brimbleton_impl..duckdb_extension" (version "") goes, but "brimbleton_impl.duckdb_extension"
// stays, because the prefix and the suffix would have to share its one dot.
INSTANTIATE_TEST_SUITE_P(
    Names, CleanupNameTest,
    ::testing::Values(
        NameCase {"OnlyCurrentFile", CURRENT, {FileOf("1.2.4")}, {}, {FileOf("1.2.4")}},
        NameCase {"OlderVersionRemoved", CURRENT, {FileOf("1.2.3"), FileOf("1.2.4")}, {}, {FileOf("1.2.4")}},
        NameCase {"EveryOtherVersionRemoved",
                  CURRENT,
                  {FileOf("0.9.0"), FileOf("1.2.3"), FileOf("1.2.5"), FileOf("2.0.0-rc1"), FileOf("1.2.4")},
                  {},
                  {FileOf("1.2.4")}},
        NameCase {"TemporaryFilesKept",
                  CURRENT,
                  {FileOf("1.2.3") + ".tmp-" + UUID_TEXT, FileOf("1.2.4") + ".tmp-" + UUID_TEXT, FileOf("1.2.3")},
                  {},
                  {FileOf("1.2.3") + ".tmp-" + UUID_TEXT, FileOf("1.2.4") + ".tmp-" + UUID_TEXT}},
        NameCase {"OtherLetterCaseKept",
                  CURRENT,
                  {"Brimbleton_impl.1.2.3.duckdb_extension", "BRIMBLETON_IMPL.1.2.3.duckdb_extension",
                   "brimbleton_impl.1.2.3.DUCKDB_EXTENSION", "brimbleton_impl.1.2.3.Duckdb_extension"},
                  {},
                  {"Brimbleton_impl.1.2.3.duckdb_extension", "BRIMBLETON_IMPL.1.2.3.duckdb_extension",
                   "brimbleton_impl.1.2.3.DUCKDB_EXTENSION", "brimbleton_impl.1.2.3.Duckdb_extension"}},
        NameCase {"PrefixAndSuffixNeverOverlap",
                  CURRENT,
                  {"brimbleton_impl.duckdb_extension", "brimbleton_impl..duckdb_extension"},
                  {},
                  {"brimbleton_impl.duckdb_extension"}},
        NameCase {"EmptyCurrentVersionKeepsItsFile",
                  "",
                  {"brimbleton_impl.duckdb_extension", "brimbleton_impl..duckdb_extension", FileOf("1.2.3")},
                  {},
                  {"brimbleton_impl.duckdb_extension", "brimbleton_impl..duckdb_extension"}},
        NameCase {"CurrentVersionComparedWhole",
                  "1.2",
                  {FileOf("1.2"), FileOf("1.2.3"), FileOf("1.20")},
                  {},
                  {FileOf("1.2")}},
        NameCase {"OtherExtensionsKept",
                  CURRENT,
                  {"brimbleton.duckdb_extension", "httpfs.duckdb_extension", "brimbleton_implx.1.2.3.duckdb_extension",
                   "brimbleton_impl_1.2.3.duckdb_extension", "xbrimbleton_impl.1.2.3.duckdb_extension",
                   "brimbleton_impl.1.2.3.duckdb_extension.gz", "brimbleton_impl.1.2.3.duckdb_extensio",
                   "brimbleton_impl.1.2.3.duckdb_extension.info", FileOf("1.2.4")},
                  {},
                  {"brimbleton.duckdb_extension", "httpfs.duckdb_extension", "brimbleton_implx.1.2.3.duckdb_extension",
                   "brimbleton_impl_1.2.3.duckdb_extension", "xbrimbleton_impl.1.2.3.duckdb_extension",
                   "brimbleton_impl.1.2.3.duckdb_extension.gz", "brimbleton_impl.1.2.3.duckdb_extensio",
                   "brimbleton_impl.1.2.3.duckdb_extension.info", FileOf("1.2.4")}},
        // the entry's kind is not looked at: an empty directory goes the way of a file
        NameCase {"EmptyDirectoryNamedLikeOldFileRemoved",
                  CURRENT,
                  {FileOf("1.2.4")},
                  {FileOf("1.2.2"), "brimbleton_impl.1.2.2.duckdb_extension.d"},
                  {FileOf("1.2.4"), "brimbleton_impl.1.2.2.duckdb_extension.d"}}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

//===--------------------------------------------------------------------===//
// The directory
//===--------------------------------------------------------------------===//

TEST_F(CleanupTest, MissingExtensionDirectoryIsCreatedAndListedEmpty) {
	// SetUp only forms paths, so the clean-up itself must create the directory it then finds
	// empty.
	ASSERT_FALSE(std::filesystem::exists(extension_root));

	Cleanup(CURRENT);

	EXPECT_TRUE(std::filesystem::is_directory(directory));
	EXPECT_TRUE(Entries(directory).empty());
	EXPECT_TRUE(records->Records().empty());
}

TEST_F(CleanupTest, DirectoryThatCannotBeListedIsLeftAloneSilently) {
	CreateFiles({FileOf("1.2.3"), FileOf("1.2.4")});
	// With no permissions the directory cannot be listed. Permissions are restored before the skip
	// and before the checks, so Entries can read the directory again.
	std::filesystem::permissions(directory, std::filesystem::perms::none);

	bool ran = RunHeedingFilePermissions(temp.path, [&]() { Cleanup(CURRENT); });
	std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
	if (!ran) {
		GTEST_SKIP() << "file permissions cannot be made to apply to this process";
	}

	EXPECT_EQ(Entries(directory), (std::vector<std::string> {FileOf("1.2.3"), FileOf("1.2.4")}));
	EXPECT_TRUE(records->Records().empty()) << "a listing that reports failure by its result is not logged";
}

//===--------------------------------------------------------------------===//
// Failures end the clean-up with one record
//===--------------------------------------------------------------------===//

TEST_F(CleanupTest, NonEmptyDirectoryNamedLikeOldFileStopsTheCleanup) {
	// A non-empty directory carrying an old file's name. Removing it fails, and that failure is
	// what ends the clean-up.
	const std::string blocker = FileOf("1.0.0");
	std::vector<std::string> old_files;
	auto add_old_file = [&]() {
		// The count of old files serves as a counter, giving unique versions 1.1.0, 1.1.1, and so
		// on.
		auto name = FileOf("1.1." + std::to_string(old_files.size()));
		CreateFiles({name});
		old_files.push_back(name);
	};
	for (int i = 0; i < 10; i++) {
		add_old_file();
	}
	std::filesystem::create_directories(directory + "/" + blocker);
	WriteFile(directory + "/" + blocker + "/inside", "inside");
	CreateFiles({FileOf(CURRENT)});
	for (int i = 0; i < 10; i++) {
		add_old_file();
	}
	// The listing order is the file system's: make sure old files come both before and after the blocker.
	std::vector<std::string> before_blocker, after_blocker;
	// Adds old files, at most 200 of them, until the file system lists some before the blocker and
	// some after it. Only then can the test show that entries visited before the failure are gone
	// and those after it remain.
	for (int attempt = 0;; attempt++) {
		before_blocker.clear();
		after_blocker.clear();
		bool past_blocker = false;
		for (auto &name : ListingOrder(directory)) {
			if (name == blocker) {
				past_blocker = true;
			} else if (name != FileOf(CURRENT)) {
				(past_blocker ? after_blocker : before_blocker).push_back(name);
			}
		}
		if (!before_blocker.empty() && !after_blocker.empty()) {
			break;
		}
		ASSERT_LT(attempt, 200) << "the blocker stays at one end of the listing";
		add_old_file();
	}

	Cleanup(CURRENT);

	for (auto &name : before_blocker) {
		EXPECT_FALSE(std::filesystem::exists(directory + "/" + name)) << name << " was listed before the failure";
	}
	for (auto &name : after_blocker) {
		EXPECT_TRUE(std::filesystem::exists(directory + "/" + name)) << name << " was visited after the failure";
	}
	EXPECT_TRUE(std::filesystem::exists(directory + "/" + FileOf(CURRENT)));
	EXPECT_EQ(ReadFile(directory + "/" + blocker + "/inside"), "inside");

	auto failure = SingleFailureRecord();
	// Building ErrorData from the record's text recovers the exception's type and raw message.
	// This shows the record carries the exception as it was thrown.
	duckdb::ErrorData error(failure);
	EXPECT_EQ(error.Type(), duckdb::ExceptionType::IO) << failure;
	EXPECT_EQ(error.RawMessage().rfind("Could not remove file \"" + directory + "/" + blocker + "\"", 0), 0u)
	    << "the record carries the exception's own text: " << failure;
}

TEST_F(CleanupTest, FirstFailedRemovalLeavesEveryOtherOldFile) {
	std::vector<std::string> old_files {FileOf("1.2.1"), FileOf("1.2.2"), FileOf("1.2.3")};
	CreateFiles(old_files);
	CreateFiles({FileOf(CURRENT), "httpfs.duckdb_extension"});
	auto before = Entries(directory);
	// listable, but nothing in it can be deleted
	std::filesystem::permissions(directory, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

	bool ran = RunHeedingFilePermissions(temp.path, [&]() { Cleanup(CURRENT); });
	std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
	if (!ran) {
		GTEST_SKIP() << "file permissions cannot be made to apply to this process";
	}

	// Nothing is removed, and the clean-up stops at the first failure, so the listing matches the
	// one taken before.
	EXPECT_EQ(Entries(directory), before);
	auto failure = SingleFailureRecord();
	duckdb::ErrorData error(failure);
	EXPECT_EQ(error.Type(), duckdb::ExceptionType::IO) << failure;
	// Only the common part of the path is checked, because which of 1.2.1 to 1.2.3 is tried first
	// depends on the listing order.
	EXPECT_EQ(error.RawMessage().rfind("Could not remove file \"" + directory + "/brimbleton_impl.1.2.", 0), 0u)
	    << failure;
}

TEST_F(CleanupTest, VersionWithPathSeparatorRemovesNothing) {
	CreateFiles({FileOf("1.2.3"), FileOf("1.2.4")});
	auto before = Entries(directory);

	// A version containing a path separator ends the clean-up with an INTERNAL error before any
	// file is removed.
	Cleanup("../1.2.4");

	EXPECT_EQ(Entries(directory), before);
	auto failure = SingleFailureRecord();
	EXPECT_EQ(duckdb::ErrorData(failure).Type(), duckdb::ExceptionType::INTERNAL) << failure;
}

} // namespace
