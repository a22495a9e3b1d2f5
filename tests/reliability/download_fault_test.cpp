// Faults of the download host and of the extension directory during a real LOAD: each load
// ends in success (after retries) or in a DuckDB error that names what went wrong; the
// implementation file is absent or complete, never partial; and a later load, once the
// fault is gone, works normally with records of its own alone.

#include "reliability_fixture.hpp"

#include <ostream>

namespace bk {
namespace test {
namespace {

using Fixture = ReliabilityTest;

struct FaultCase {
	const char *name;
	//! Puts the fault in place
	void (*arrange)(Fixture &fixture);
	//! Texts the LOAD's error must contain; empty: the LOAD succeeds
	std::vector<std::string> (*expected_error)(Fixture &fixture);
	//! Requests the download host receives during the faulty load
	size_t requests;
	//! Ending of a record the successful load must show (how it got through); nullptr: none
	const char *record_ending;
	//! Takes the fault away again; nullptr: nothing to take away but the download host's script
	void (*mend)(Fixture &fixture);
};

void PrintTo(const FaultCase &fault, std::ostream *out) {
	*out << fault.name;
}

Answer Gzipped() {
	Answer answer;
	answer.body = Fixture::GzippedImplStandin("1.2.4");
	return answer;
}

Answer WithFault(Fault fault) {
	auto answer = Gzipped();
	answer.fault = fault;
	return answer;
}

Answer Status(int status) {
	Answer answer;
	answer.status = status;
	answer.body = "the download host is having a bad day";
	return answer;
}

Answer Body(std::string body) {
	Answer answer;
	answer.body = std::move(body);
	return answer;
}

void ScriptDownload(Fixture &fixture, std::vector<Answer> answers) {
	fixture.downloads->Script(Fixture::DownloadPath("1.2.4"), std::move(answers));
}

std::vector<std::string> Succeeds(Fixture &) {
	return {};
}

//! A download that reached the host and failed: wrapped by the installation, naming the URL
std::vector<std::string> InstallFails(Fixture &fixture) {
	return {EntryPointFailure(), "Failed to install extension from '" +
	                                 fixture.downloads->Url(Fixture::DownloadPath("1.2.4")) + "'"};
}

std::string VersionLevel(Fixture &fixture) {
	return (std::filesystem::path(fixture.extension_directory) / REVISION).string();
}

const FaultCase fault_cases[] = {
    {"connection_closed_mid_body_then_served",
     [](Fixture &fixture) { ScriptDownload(fixture, {WithFault(Fault::CloseMidBody), Gzipped()}); }, Succeeds, 2,
     " Error (timeout 5s, attempt 1), will retry after 1s", nullptr},
    {"connection_closed_without_answer_then_served",
     [](Fixture &fixture) { ScriptDownload(fixture, {WithFault(Fault::CloseWithoutAnswer), Gzipped()}); }, Succeeds,
     2, " Error (timeout 5s, attempt 1), will retry after 1s", nullptr},
    // Which bodies fail to inflate is the install's table (native); here one of them in a real LOAD.
    {"truncated_gzip",
     [](Fixture &fixture) {
	     auto gzip = Fixture::GzippedImplStandin("1.2.4");
	     ScriptDownload(fixture, {Body(gzip.substr(0, gzip.size() / 2))});
     },
     InstallFails, 1, nullptr, nullptr},
    // Tests may run as root, for whom permission bits stop nothing: the version level of the
    // extension directory is occupied by a regular file, so DuckDB cannot create the directory.
    {"version_directory_is_a_regular_file",
     [](Fixture &fixture) {
	     std::filesystem::create_directories(fixture.extension_directory);
	     WriteFile(VersionLevel(fixture), "not a directory");
     },
     [](Fixture &fixture) -> std::vector<std::string> {
	     return {EntryPointFailure(), "Failed to create directory \"" + VersionLevel(fixture) + "\"",
	             "path exists but is not a directory"};
     },
     0, nullptr, [](Fixture &fixture) { std::filesystem::remove(VersionLevel(fixture)); }},
    // The target path is occupied by a directory: the download and the temporary file succeed, the move fails.
    {"target_path_is_a_directory",
     [](Fixture &fixture) { std::filesystem::create_directories(fixture.InstalledFile("1.2.4")); },
     [](Fixture &fixture) -> std::vector<std::string> {
	     auto expected = InstallFails(fixture);
	     expected.push_back("Could not rename file!");
	     return expected;
     },
     1, nullptr, [](Fixture &fixture) { std::filesystem::remove_all(fixture.InstalledFile("1.2.4")); }},
};

const FaultCase slow_fault_cases[] = {
    // The first answer's body comes slower than the read timeout of attempt 1 (5 s): one byte after 6 s.
    {"body_slower_than_the_read_timeout_then_served",
     [](Fixture &fixture) {
	     auto slow = WithFault(Fault::TrickleBody);
	     slow.trickle_pause = std::chrono::milliseconds(6000);
	     ScriptDownload(fixture, {slow, Gzipped()});
     },
     Succeeds, 2, "Failed to read connection Error (timeout 5s, attempt 1), will retry after 1s", nullptr},
    // Real pauses of 1, 2 and 3 s.
    {"status_500_storm_ends_in_200_at_attempt_4",
     [](Fixture &fixture) { ScriptDownload(fixture, {Status(500), Status(500), Status(500), Gzipped()}); }, Succeeds,
     4, "HTTP Error 500 (timeout 15s, attempt 3), will retry after 3s", nullptr},
};

class DownloadFaultTest : public Fixture, public ::testing::WithParamInterface<FaultCase> {
public:
	void RunCase() {
		auto &fault = GetParam();
		env.Set("brimbleton_ext_version", "1.2.4");
		fault.arrange(*this);
		auto expected_error = fault.expected_error(*this);

		auto database = Open();
		auto error = Load(*database.con);
		EXPECT_EQ(downloads->Requests().size(), fault.requests);
		ExpectTargetAbsentOrComplete("1.2.4");
		std::cout << "[ reliability ] " << fault.name << ": extension directory holds "
		          << Lines(Entries(platform_directory)) << std::endl;

		size_t later_requests = 0;
		if (expected_error.empty()) {
			ASSERT_EQ(error, "");
			ExpectTargetComplete("1.2.4");
			EXPECT_EQ(Info(*database.con).version, "1.2.4");
			auto records = Records(*database.con);
			if (fault.record_ending) {
				EXPECT_GE(IndexOfMessageEndingWith(records, fault.record_ending), 0) << Messages(records);
			}
		} else {
			ASSERT_NE(error, "") << "the load succeeded";
			for (auto &text : expected_error) {
				EXPECT_TRUE(Contains(error, text)) << "missing: " << text << "\nin: " << error;
			}
			EXPECT_FALSE(database.ExtensionIsLoaded("brimbleton_impl"));
			later_requests = 1;
		}

		// The fault goes away; a later start-up in a new database loads normally.
		downloads->Serve(DownloadPath("1.2.4"), GzippedImplStandin("1.2.4"));
		if (fault.mend) {
			fault.mend(*this);
		}
		ExpectLaterLoadWorks("1.2.4", later_requests);
		EXPECT_EQ(downloads->Requests().size(), fault.requests + later_requests);
	}
};

TEST_P(DownloadFaultTest, EndsInSuccessOrAClearErrorAndALaterLoadWorks) {
	RunCase();
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloadFaultTest, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

class SlowDownloadFaultTest : public DownloadFaultTest {};

TEST_P(SlowDownloadFaultTest, EndsInSuccessOrAClearErrorAndALaterLoadWorks) {
	RunCase();
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowDownloadFaultTest, ::testing::ValuesIn(slow_fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

using InstallFaultTest = ReliabilityTest;

// A disk that fills up under the install. Permission bits do not stop root, so the child may
// write no file beyond half the implementation file (RLIMIT_FSIZE): the write of the temporary
// file fails partway.
TEST_F(InstallFaultTest, WriteThatFailsPartwayLeavesNoTarget) {
	auto limit = std::to_string(Served("1.2.4").size() / 2);
	auto child = RunLoader({{"brimbleton_ext_version", "1.2.4"}, {"BK_RELIABILITY_FILE_SIZE_LIMIT", limit}});
	ASSERT_TRUE(child.FailedWithDuckDBError()) << child.Describe();
	auto error = child.LoadError();
	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	EXPECT_TRUE(Contains(error, "Failed to install extension from '" + downloads->Url(DownloadPath("1.2.4")) + "'"))
	    << error;
	EXPECT_TRUE(Contains(error, "Failed to write extension to '" + InstalledFile("1.2.4") + ".tmp-")) << error;
	EXPECT_FALSE(std::filesystem::exists(InstalledFile("1.2.4")));
	std::cout << "[ reliability ] left by the failed write: " << Lines(TemporaryFiles("1.2.4")) << std::endl;

	auto next = RunLoader({{"brimbleton_ext_version", "1.2.4"}});
	ASSERT_TRUE(next.Loaded()) << next.Describe();
	EXPECT_EQ(next.LoadedVersion(), "1.2.4");
	ExpectTargetComplete("1.2.4");
}

// A download that is a good gzip stream of something that is no extension is installed as
// served (the bootstrap does not look inside), and DuckDB's loader refuses it. The file is
// complete, so later start-ups keep it and fail the same way: only a forced install replaces it.
TEST_F(InstallFaultTest, CompleteDownloadThatIsNoExtensionStaysUntilAForcedInstall) {
	env.Set("brimbleton_ext_version", "1.2.4");
	const std::string not_an_extension = std::string(8192, 'x') + " the download host's idea of a joke";
	downloads->Serve(DownloadPath("1.2.4"), GzipCompress(not_an_extension));

	auto database = Open();
	auto error = Load(*database.con);
	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	EXPECT_TRUE(Contains(error, InstalledFile("1.2.4"))) << error;
	ASSERT_TRUE(std::filesystem::is_regular_file(InstalledFile("1.2.4")));
	EXPECT_TRUE(ReadFile(InstalledFile("1.2.4")) == not_an_extension) << "not the file as served";

	downloads->Serve(DownloadPath("1.2.4"), GzippedImplStandin("1.2.4"));
	auto unforced = Open();
	EXPECT_NE(Load(*unforced.con), "");
	EXPECT_EQ(downloads->Requests().size(), 1u);

	env.Set("brimbleton_force_install", "1");
	ExpectLaterLoadWorks("1.2.4", 1);
}

} // namespace
} // namespace test
} // namespace bk
