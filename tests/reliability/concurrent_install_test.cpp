// Several loads at once on one empty extension directory, all installing the same version:
// each writes its own temporary file and moves it onto the target, so every load succeeds and
// the target is one complete file whatever the order of the moves.

#include "reliability_fixture.hpp"

#include <algorithm>
#include <set>
#include <thread>

namespace bk {
namespace test {
namespace {

using ConcurrentInstallTest = ReliabilityTest;

constexpr size_t PROCESSES = 8;

TEST_F(ConcurrentInstallTest, EightProcessesInstallTheSameVersionIntoOneEmptyDirectory) {
	// Each process is held at the move of its finished temporary file until all eight are there, so
	// that all of them install (none finds the target present) and the moves and loads collide.
	std::vector<std::unique_ptr<ChildProcess>> loaders;
	for (size_t i = 0; i < PROCESSES; i++) {
		loaders.push_back(StartLoaderHeldAtMove("before", "1.2.4"));
	}
	for (auto &loader : loaders) {
		ASSERT_TRUE(WaitForFile(AnnounceFile(*loader), *loader, std::chrono::seconds(40)))
		    << "a process never reached its move: " << loader->Wait(std::chrono::milliseconds(1)).Describe();
	}
	EXPECT_FALSE(std::filesystem::exists(InstalledFile("1.2.4"))) << "a target before any move";
	EXPECT_EQ(TemporaryFiles("1.2.4").size(), PROCESSES);
	WriteFile(ReleaseFile(), "all moves at once");

	std::vector<ChildResult> results;
	for (auto &loader : loaders) {
		results.push_back(loader->Wait());
	}
	for (size_t i = 0; i < PROCESSES; i++) {
		SCOPED_TRACE("process " + std::to_string(i));
		EXPECT_TRUE(results[i].Loaded()) << results[i].Describe();
		EXPECT_EQ(results[i].LoadedVersion(), "1.2.4") << results[i].Describe();
		auto messages = results[i].RecordMessages();
		EXPECT_NE(std::find(messages.begin(), messages.end(), "Completed installation"), messages.end())
		    << Lines(messages);
	}
	EXPECT_EQ(downloads->Requests().size(), PROCESSES);

	ExpectTargetComplete("1.2.4");
	auto temporary = TemporaryFiles("1.2.4");
	for (auto &name : Entries(platform_directory)) {
		bool is_temporary = std::find(temporary.begin(), temporary.end(), name) != temporary.end();
		EXPECT_TRUE(name == ImplFileName("1.2.4") || is_temporary) << "stray file " << name;
	}
	// Every move succeeded, so no temporary file is expected; the clean-up would never remove one.
	EXPECT_TRUE(temporary.empty()) << "left behind: " << Lines(temporary);
	std::cout << "[ reliability ] temporary files left by " << PROCESSES
	          << " concurrent installs: " << temporary.size() << std::endl;
}

// The same in one process: eight threads, each loading into a database of its own. Each
// start-up keeps the records of its own thread alone.
TEST_F(ConcurrentInstallTest, EightThreadsLoadIntoTheirOwnDatabasesInOneProcess) {
	env.Set("brimbleton_ext_version", "1.2.4");
	Answer answer;
	answer.body = GzippedImplStandin("1.2.4");
	answer.delay = std::chrono::milliseconds(1000);
	downloads->Script(DownloadPath("1.2.4"), {answer});

	std::vector<Database> databases;
	for (size_t i = 0; i < PROCESSES; i++) {
		databases.push_back(Open());
	}
	std::vector<std::string> errors(PROCESSES);
	std::vector<std::thread> threads;
	for (size_t i = 0; i < PROCESSES; i++) {
		threads.emplace_back([&, i]() { errors[i] = Load(*databases[i].con); });
	}
	for (auto &thread : threads) {
		thread.join();
	}

	std::set<std::string> loading_threads;
	for (size_t i = 0; i < PROCESSES; i++) {
		SCOPED_TRACE("database " + std::to_string(i));
		ASSERT_EQ(errors[i], "");
		EXPECT_EQ(Info(*databases[i].con).version, "1.2.4");
		auto records = Records(*databases[i].con);
		ASSERT_FALSE(records.empty());
		EXPECT_EQ(records[0].Message(), "Wrapper started (brimbleton_init)");
		EXPECT_EQ(std::count_if(records.begin(), records.end(),
		                        [](const StartupRecord &record) {
			                        return record.Message() == "Wrapper started (brimbleton_init)";
		                        }),
		          1)
		    << Messages(records);
		std::set<std::string> record_threads;
		for (auto &record : records) {
			record_threads.insert(record.json.value("thread", std::string()));
		}
		EXPECT_EQ(record_threads.size(), 1u) << "records of other threads were kept:\n" << Messages(records);
		loading_threads.insert(*record_threads.begin());
	}
	EXPECT_EQ(loading_threads.size(), PROCESSES);
	ExpectTargetComplete("1.2.4");
	for (auto &name : Entries(platform_directory)) {
		EXPECT_EQ(name, ImplFileName("1.2.4")) << "stray file";
	}
}

} // namespace
} // namespace test
} // namespace bk
