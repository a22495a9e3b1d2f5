// The start-up road through a real LOAD: the version from the service API or from the
// environment, installation into the extension directory, clean-up of other versions,
// and what the implementation extension reads from the bootstrap while it loads.

#include "end_to_end_fixture.hpp"

#include <ostream>

namespace bk {
namespace test {
namespace {

using StartupTest = BootstrapEndToEndTest;

// Drives one full start-up with the service answering the JSON body, then checks the order and
// origin of the captured records, that the token stays out of records and plain HTTP, the
// installed file and directory contents, the one HTTPS request with its headers, the one download,
// and which extensions ended up loaded.
TEST_F(StartupTest, VersionFromTheServiceIsInstalledLoadedAndHandedOver) {
	// Spaces and a further member: the implementation must see the whole body, not the version alone.
	const std::string answer = R"({ "extensionVersion": "1.2.4", "channel": "stable" })";
	service->Serve("/extension_version", answer);
	// The token is a marker: ExpectNoTokenInRecords and ExpectNoTokenOnPlainHttp search for this
	// exact text, so any leak into a record or onto plain HTTP shows up.
	const std::string token = "tok-8d2f-never-in-a-record";
	env.Set("brimbleton_token", token);

	auto database = Open();
	ASSERT_EQ(Load(*database.con), "");

	// The body is passed as the expected response, so the implementation must have been handed all
	// of it, spaces and the channel member included.
	auto records = ExpectCompletedStartup(*database.con, "1.2.4", answer);
	// The count the implementation reports must equal the records read back, so the capture
	// neither dropped nor added any.
	EXPECT_EQ(Info(*database.con).record_count, static_cast<int>(records.size()));
	ASSERT_FALSE(records.empty());
	// The first record comes from LoadInternalWrapper and names the log level, INFO here because
	// brimbleton_logging is not set.
	EXPECT_EQ(records[0].Function(), "LoadInternalWrapper");
	EXPECT_EQ(records[0].Member("log_level"), "INFO");
	auto resolving = IndexOfMessage(records, "Resolving extension version: " + service->Url("/extension_version"));
	auto latest = IndexOfMessage(records, "Latest version set to '1.2.4'");
	ASSERT_GE(latest, 0) << Messages(records);
	EXPECT_EQ(records[latest].Function(), "verify_latest_available");
	// The two checks pin the order: the first record, then the resolving message, then the latest
	// version; since a negative index means absent (see the ASSERT above), resolving > 0 also
	// proves that message exists.
	EXPECT_GT(latest, resolving) << Messages(records);
	EXPECT_GT(resolving, 0) << Messages(records);
	EXPECT_GE(IndexOfMessage(records, "Completed installation"), 0) << Messages(records);
	for (auto &record : records) {
		auto file_name = record.FileName();
		// 38 is the length of "extensions/native/src/wrapper_init.cpp"; the size check comes first
		// so compare never gets an offset past the end, and matching only the suffix lets any
		// build directory prefix pass.
		EXPECT_TRUE(file_name.size() >= 38 &&
		            file_name.compare(file_name.size() - 38, 38, "extensions/native/src/wrapper_init.cpp") == 0)
		    << record.text;
		EXPECT_FALSE(record.raw) << record.text;
	}
	ExpectNoTokenInRecords(records, {token});

	EXPECT_EQ(ExtVersionVariable(), "1.2.4");
	ASSERT_TRUE(std::filesystem::exists(InstalledFile("1.2.4")));
	EXPECT_EQ(ReadFile(InstalledFile("1.2.4")), ReadFile(ImplStandinFile("1.2.4")));
	// nothing half-written is left behind
	EXPECT_EQ(Entries(platform_directory), std::vector<std::string>({ImplFileName("1.2.4")}));

	// Exactly one request reached the service: a GET over HTTPS carrying the token and the
	// engine's version and platform; the User-Agent joins version, source id and platform with
	// spaces.
	auto requests = service->Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].method, "GET");
	EXPECT_EQ(requests[0].target, "/extension_version");
	EXPECT_EQ(requests[0].scheme, "https");
	EXPECT_EQ(requests[0].Header("x-bk-token"), token);
	EXPECT_EQ(requests[0].Header("x-bk-duckdb-version"), duckdb::DuckDB::LibraryVersion());
	EXPECT_EQ(requests[0].Header("x-bk-duckdb-platform"), duckdb::DuckDB::Platform());
	EXPECT_EQ(requests[0].Header("User-Agent"), std::string("DuckDB ") + duckdb::DuckDB::LibraryVersion() + " " +
	                                                duckdb::DuckDB::SourceID() + " " + duckdb::DuckDB::Platform() +
	                                                " Brimbleton Extension");
	// The download host saw a single request, for the 1.2.4 path, and nothing else.
	auto fetched = downloads->Requests();
	ASSERT_EQ(fetched.size(), 1u);
	EXPECT_EQ(fetched[0].target, DownloadPath("1.2.4"));
	ExpectNoTokenOnPlainHttp({token});

	EXPECT_TRUE(database.ExtensionIsLoaded("brimbleton"));
	EXPECT_TRUE(database.ExtensionIsLoaded("brimbleton_impl"));
	EXPECT_TRUE(database.ExtensionIsLoaded("__brimbleton_wrapper__"));
	EXPECT_TRUE(database.HasWrapperStorageExtension());
}

// The first start-up records 1.2.4 in the environment, so the second takes the version from there:
// the service and download counts stay at 1, and its expected response is empty because nobody was
// asked.
TEST_F(StartupTest, ASecondDatabaseInTheProcessAsksNobodyAndCapturesOnlyItsOwnStartUp) {
	auto first = Open();
	ASSERT_EQ(Load(*first.con), "");
	auto first_records = Records(*first.con);
	ASSERT_EQ(service->Requests().size(), 1u);

	auto second = Open();
	ASSERT_EQ(Load(*second.con), "");

	EXPECT_EQ(service->Requests().size(), 1u);
	EXPECT_EQ(downloads->Requests().size(), 1u);
	auto records = ExpectCompletedStartup(*second.con, "1.2.4", "");
	EXPECT_GE(IndexOfMessage(records, "Using extension version from environment variable: 1.2.4"), 0)
	    << Messages(records);
	EXPECT_FALSE(HasMessageStartingWith(records, "Resolving extension version")) << Messages(records);
	EXPECT_FALSE(HasMessageStartingWith(records, "installing extension from")) << Messages(records);
	// Records are compared text by text; an equal text would mean the second capture still held
	// entries of the first start-up.
	for (auto &record : records) {
		for (auto &earlier : first_records) {
			EXPECT_NE(record.text, earlier.text) << "the second start-up kept a record of the first";
		}
	}
	// the first start-up's capture stays empty: its sink left the registry when it ended
	EXPECT_EQ(Info(*first.con).current_record_count, 0);
	// The first database still reports the service answer it received, even though its capture is
	// now empty.
	EXPECT_EQ(Info(*first.con).response, SERVICE_ANSWER);
}

// A 1.2.3 build is loaded directly before the bootstrap runs; the start-up still resolves and
// installs 1.2.4, but Info then reports version 1.2.3 and found as false.
TEST_F(StartupTest, ImplementationLoadedAlreadyLeavesTheHandOverNothingToDo) {
	auto database = Open();
	auto direct = database.con->Query(std::string("LOAD '") + ImplStandinFile("1.2.3") + "'");
	ASSERT_FALSE(direct->HasError()) << direct->GetError();

	ASSERT_EQ(Load(*database.con), "");

	// the start-up ran in full, and DuckDB kept the implementation it had
	EXPECT_EQ(service->Requests().size(), 1u);
	EXPECT_TRUE(std::filesystem::exists(InstalledFile("1.2.4")));
	EXPECT_EQ(ExtVersionVariable(), "1.2.4");
	EXPECT_TRUE(database.ExtensionIsLoaded("brimbleton"));
	auto info = Info(*database.con);
	EXPECT_EQ(info.version, "1.2.3");
	EXPECT_FALSE(info.found);
}

// One way of pinning the version: the variable name and value to set, the version expected to
// load, and how many service requests that leaves (0 when the variable decides).
struct PinnedCase {
	const char *name;
	//! The variable set, under this name
	const char *variable;
	const char *value;
	//! The version that ends up loaded
	const char *loaded_version;
	size_t service_requests;
};

void PrintTo(const PinnedCase &pinned, std::ostream *out) {
	*out << pinned.name;
}

class PinnedVersionTest : public BootstrapEndToEndTest, public ::testing::WithParamInterface<PinnedCase> {};

// For empty_value_asks_the_service: the value is "", the service is asked once, Info reports
// SERVICE_ANSWER and version 1.2.4, and no environment-variable message is logged.
TEST_P(PinnedVersionTest, VersionVariableDecidesWithoutAskingTheService) {
	auto &pinned = GetParam();
	env.Set(pinned.variable, pinned.value);

	auto database = Open();
	ASSERT_EQ(Load(*database.con), "");

	EXPECT_EQ(service->Requests().size(), pinned.service_requests);
	auto info = Info(*database.con);
	EXPECT_EQ(info.version, pinned.loaded_version);
	EXPECT_EQ(info.response, pinned.service_requests == 0 ? "" : SERVICE_ANSWER);
	auto records = Records(*database.con);
	EXPECT_EQ(IndexOfMessage(records, std::string("Using extension version from environment variable: ") +
	                                      pinned.loaded_version) >= 0,
	          pinned.service_requests == 0)
	    << Messages(records);
	auto fetched = downloads->Requests();
	ASSERT_EQ(fetched.size(), 1u);
	EXPECT_EQ(fetched[0].target, DownloadPath(pinned.loaded_version));
	EXPECT_EQ(ExtVersionVariable(), pinned.loaded_version);
}

// Both spellings of the variable name pin the version; only an empty value falls through to the
// service.
const PinnedCase pinned_cases[] = {
    // the service would say 1.2.4: loading 1.2.3 shows that the variable decided
    {"lower_case_name", "brimbleton_ext_version", "1.2.3", "1.2.3", 0},
    {"upper_case_name", "BRIMBLETON_EXT_VERSION", "1.2.3", "1.2.3", 0},
    {"empty_value_asks_the_service", "brimbleton_ext_version", "", "1.2.4", 1},
};

INSTANTIATE_TEST_SUITE_P(Pinned, PinnedVersionTest, ::testing::ValuesIn(pinned_cases),
                         [](const ::testing::TestParamInfo<PinnedCase> &info) { return info.param.name; });

struct InstalledCase {
	const char *name;
	//! brimbleton_force_install, or nullptr for unset
	const char *force_install;
	bool downloads_again;
};

void PrintTo(const InstalledCase &installed, std::ostream *out) {
	*out << installed.name;
}

class InstalledVersionTest : public BootstrapEndToEndTest, public ::testing::WithParamInterface<InstalledCase> {};

// Success is read from content, not existence: the 1.2.4 file exists in every case, so only the
// loaded build and the file's bytes tell a kept file from a replaced one.
TEST_P(InstalledVersionTest, InstalledFileIsKeptUnlessAFreshInstallIsForced) {
	auto &installed = GetParam();
	if (installed.force_install) {
		env.Set("brimbleton_force_install", installed.force_install);
	}
	// The 1.2.3 stand-in under the 1.2.4 name: which one loads tells whether the file was replaced.
	PlaceInExtensionDirectory(ImplFileName("1.2.4"), ReadFile(ImplStandinFile("1.2.3")));

	auto database = Open();
	ASSERT_EQ(Load(*database.con), "");

	auto fetched = downloads->Requests();
	EXPECT_EQ(fetched.size(), installed.downloads_again ? 1u : 0u);
	auto expected_build = installed.downloads_again ? "1.2.4" : "1.2.3";
	EXPECT_EQ(Info(*database.con).version, expected_build);
	EXPECT_EQ(ReadFile(InstalledFile("1.2.4")), ReadFile(ImplStandinFile(expected_build)));
	auto records = Records(*database.con);
	// The message shows force_install='0' for the unset case and also for "yes", so an
	// unrecognised value is treated as not forcing.
	auto kept = "Not installing extension: force_install='0', and '" + InstalledFile("1.2.4") + "' exists.";
	EXPECT_EQ(IndexOfMessage(records, kept) >= 0, !installed.downloads_again) << Messages(records);
	EXPECT_EQ(IndexOfMessage(records, "Completed installation") >= 0, installed.downloads_again) << Messages(records);
	EXPECT_EQ(Entries(platform_directory), std::vector<std::string>({ImplFileName("1.2.4")}));
}

// "1" and "TRUE" force a fresh download; an unset value and "yes" keep the file that is there.
const InstalledCase installed_cases[] = {
    {"not_forced", nullptr, false},
    {"forced_by_1", "1", true},
    {"forced_by_TRUE", "TRUE", true},
    {"yes_does_not_force", "yes", false},
};

INSTANTIATE_TEST_SUITE_P(Installed, InstalledVersionTest, ::testing::ValuesIn(installed_cases),
                         [](const ::testing::TestParamInfo<InstalledCase> &info) { return info.param.name; });

// Only an exact ImplFileName of another version is removed: the temporary-suffixed file, the
// capitalised name and the foreign extension stay beside the new 1.2.4 file.
TEST_F(StartupTest, OtherVersionsAreRemovedTemporaryAndForeignFilesKept) {
	const std::string temporary = ImplFileName("1.2.3") + ".tmp-0b6f1a2e-5c3d-4e8f-9a7b-1c2d3e4f5a6b";
	const std::string capitalised = "Brimbleton_impl.1.2.3.duckdb_extension";
	const std::string foreign = "other.duckdb_extension";
	PlaceInExtensionDirectory(ImplFileName("1.2.3"), ReadFile(ImplStandinFile("1.2.3")));
	PlaceInExtensionDirectory(temporary, "half an install");
	PlaceInExtensionDirectory(capitalised, "not ours");
	PlaceInExtensionDirectory(foreign, "another extension");

	auto database = Open();
	ASSERT_EQ(Load(*database.con), "");

	std::vector<std::string> expected = {capitalised, ImplFileName("1.2.4"), temporary, foreign};
	// Sorted so the list matches the order Entries returns.
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(Entries(platform_directory), expected);
	EXPECT_EQ(Info(*database.con).version, "1.2.4");
	auto records = Records(*database.con);
	// A failed removal would be logged rather than fail the LOAD, so the records are checked for
	// that message.
	EXPECT_FALSE(HasMessageStartingWith(records, "error during best effort clean up")) << Messages(records);
}

} // namespace
} // namespace test
} // namespace bk
