// Loading processes that die halfway (SIGKILL: no clean-up of any kind runs), and a target
// that another process's clean-up removes between its install and its load. The target is
// never a partial file, and the next start-up installs and loads normally.
//
// A child is stopped exactly at the move of its finished temporary file by the rename-hold
// shim (see ReliabilityTest::HeldAtMove).

#include "reliability_fixture.hpp"

namespace bk {
namespace test {
namespace {

class KilledLoaderTest : public ReliabilityTest {
public:
	//! The next start-up, a fresh process with a working download host: it installs `version` and loads it
	void ExpectNextStartupInstallsAndLoads(const std::string &version) {
		downloads->Serve(DownloadPath(version), GzippedImplStandin(version));
		auto next = RunLoader({{"brimbleton_ext_version", version}});
		ASSERT_TRUE(next.Loaded()) << next.Describe();
		EXPECT_EQ(next.LoadedVersion(), version);
		auto messages = next.RecordMessages();
		EXPECT_NE(std::find(messages.begin(), messages.end(), "Completed installation"), messages.end())
		    << Lines(messages);
		EXPECT_EQ(std::count(messages.begin(), messages.end(), "Wrapper started (brimbleton_init)"), 1)
		    << Lines(messages);
		ExpectTargetComplete(version);
	}
};

TEST_F(KilledLoaderTest, KilledWhileTheDownloadTrickles) {
	// 20 ms a byte: the download would take a day.
	Answer slow;
	slow.body = GzippedImplStandin("1.2.4");
	slow.fault = Fault::TrickleBody;
	slow.trickle_pause = std::chrono::milliseconds(20);
	downloads->Script(DownloadPath("1.2.4"), {slow});

	auto loader = StartLoader({{"brimbleton_ext_version", "1.2.4"}});
	ASSERT_TRUE(downloads->WaitForRequests(1, std::chrono::seconds(20))) << "the download never started";
	std::this_thread::sleep_for(std::chrono::milliseconds(200)); // some bytes are on their way
	loader->Kill(SIGKILL);
	auto killed = loader->Wait();
	ASSERT_EQ(killed.signal, SIGKILL) << killed.Describe();

	EXPECT_FALSE(std::filesystem::exists(InstalledFile("1.2.4")));
	// the body is held in memory until it is complete: not even a temporary file was begun
	EXPECT_TRUE(TemporaryFiles("1.2.4").empty()) << Lines(TemporaryFiles("1.2.4"));

	ExpectNextStartupInstallsAndLoads("1.2.4");
}

TEST_F(KilledLoaderTest, KilledBetweenWriteAndMove) {
	auto loader = StartLoaderHeldAtMove("before", "1.2.4");
	ASSERT_TRUE(WaitForFile(AnnounceFile(*loader), *loader, std::chrono::seconds(30)))
	    << "the child never reached the move: " << loader->Wait(std::chrono::milliseconds(1)).Describe();
	loader->Kill(SIGKILL);
	auto killed = loader->Wait();
	ASSERT_EQ(killed.signal, SIGKILL) << killed.Describe();

	EXPECT_FALSE(std::filesystem::exists(InstalledFile("1.2.4"))) << "the target appeared before the move";
	auto left = TemporaryFiles("1.2.4");
	std::cout << "[ reliability ] left by the process killed before its move: " << Lines(left) << std::endl;
	ASSERT_EQ(left.size(), 1u) << Lines(Entries(platform_directory));
	// written in full before the move was tried
	ExpectComplete((std::filesystem::path(platform_directory) / left[0]).string(), "1.2.4");

	ExpectNextStartupInstallsAndLoads("1.2.4");
	std::cout << "[ reliability ] after the next start-up: " << Lines(Entries(platform_directory))
	          << std::endl;
}

// Two processes with different versions pinned share one extension directory. A has moved
// version 1.2.4 into place and not yet loaded it when B (1.2.3) installs, cleans up (removing
// 1.2.4) and loads. Nothing can make A's load succeed now; what is promised is a clear DuckDB
// error from A, no crash, no partial file, and a next start-up of 1.2.4 that works.
TEST_F(KilledLoaderTest, TargetRemovedByAnotherProcessesCleanUpBeforeItIsLoaded) {
	auto first = StartLoaderHeldAtMove("after", "1.2.4");
	ASSERT_TRUE(WaitForFile(AnnounceFile(*first), *first, std::chrono::seconds(30)))
	    << "the child never reached the move: " << first->Wait(std::chrono::milliseconds(1)).Describe();
	ExpectTargetComplete("1.2.4");

	auto second = RunLoader({{"brimbleton_ext_version", "1.2.3"}});
	ASSERT_TRUE(second.Loaded()) << second.Describe();
	EXPECT_EQ(second.LoadedVersion(), "1.2.3");
	ASSERT_FALSE(std::filesystem::exists(InstalledFile("1.2.4"))) << "the other version's clean-up kept 1.2.4";

	WriteFile(ReleaseFile(), "go on");
	auto released = first->Wait();
	EXPECT_TRUE(released.FailedWithDuckDBError()) << released.Describe();
	auto error = released.LoadError();
	EXPECT_TRUE(Contains(error, EntryPointFailure())) << error;
	EXPECT_TRUE(Contains(error, InstalledFile("1.2.4")) && Contains(error, "not found")) << error;
	ExpectTargetAbsentOrComplete("1.2.4");
	ExpectTargetAbsentOrComplete("1.2.3");

	ExpectNextStartupInstallsAndLoads("1.2.4");
}

} // namespace
} // namespace test
} // namespace bk
