// The library's one-time set-up. Initialize changes the process for good (the console sink stays
// registered, the context callback stays installed), so every case runs in a child process of its own.

#include "logging/console_sink.hpp"
#include "logging/log.hpp"
#include "support/text.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

using bk::test::EndsWith;

// Every case wraps its body in RunInChildProcess, so what one Initialize call registers or
// installs does not reach the other cases.
class InitializeTest : public RegistryTest {};

// The same message ParseLogLevel throws for an unknown level text.
std::string UnrecognizedMessage(const std::string &text) {
	return "Unrecognized parameter \"" + text + "\". Expected NONE, INFO, TRACE or boolean value";
}

// Searches the sinks that SinksAtLevel returns for NONE and gives nullptr when none of them has
// that name.
std::shared_ptr<LogSink> FindSink(const std::string &name) {
	for (auto &sink : SinksAtLevel(LogLevel::NONE)) {
		if (sink->name == name) {
			return sink;
		}
	}
	return nullptr;
}

// The name and value are captured by copy, so the callback stays valid after the caller returns.
ContextCallback AddMember(const std::string &name, int32_t value) {
	return [name, value](JsonObjectStream &writer) { writer.Add(name, value); };
}

// One INFO record built by a statement, as a sink registered for the purpose received it.
std::string ProbeRecord() {
	// The probe is added just before one statement and removed right after it, so it holds only
	// that record; with any other count the EXPECT fails and an empty string is returned.
	auto probe = std::make_shared<RecordingSink>("probe", LogLevel::INFO);
	AddSink(probe);
	BK_LOG(INFO, "probe");
	RemoveSink("probe");
	auto records = probe->Records();
	EXPECT_EQ(records.size(), 1u);
	return records.empty() ? std::string() : records[0].text;
}

TEST_F(InitializeTest, WithoutVariablesTheConsoleIsSilent) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		StreamCapture capture;
		Initialize(ContextCallback());
		// Even with no variables, the console sink is registered, at NONE, and the maximum level
		// stays NONE.
		EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string> {"console"});
		auto console = FindSink("console");
		ASSERT_NE(console, nullptr);
		EXPECT_NE(dynamic_cast<ConsoleSink *>(console.get()), nullptr);
		EXPECT_EQ(console->level.load(), static_cast<int32_t>(LogLevel::NONE));
		EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);

		// Counts how often the message expression runs. At a maximum of NONE, no statement
		// evaluates it.
		int pieces_computed = 0;
		auto piece = [&] {
			pieces_computed++;
			return "piece";
		};
		BK_LOG(ERROR, piece());
		BK_LOG(WARN, piece());
		BK_LOG(INFO, piece());
		BK_LOG(DEBUG, piece());
		BK_LOG(TRACE, piece());
		for (auto level : {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE}) {
			// Records emitted directly, bypassing the statements, are not printed by a console at
			// NONE either.
			Emit(level, "{\"message\":\"direct\"}");
		}
		EXPECT_EQ(pieces_computed, 0);
		EXPECT_EQ(capture.Out(), "");
		EXPECT_EQ(capture.Err(), "");
	});
}

TEST_F(InitializeTest, UpperCaseVariableSetsTheConsoleLevel) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level_upper.Set("Debug");
		StreamCapture capture;
		Initialize(ContextCallback());
		EXPECT_EQ(FindSink("console")->level.load(), static_cast<int32_t>(LogLevel::DEBUG));
		EXPECT_EQ(GetMaxLevel(), LogLevel::DEBUG);

		BK_LOG(DEBUG, "shown");
		BK_LOG(TRACE, "hidden");
		BK_LOG(ERROR, "failed");
		auto out = capture.Out();
		EXPECT_TRUE(EndsWith(out, "][DEBUG] shown\n")) << out;
		EXPECT_EQ(out.find("hidden"), std::string::npos);
		// The text line starts with this process's pid in the first bracket.
		EXPECT_EQ(out.rfind("[" + std::to_string(getpid()) + "][", 0), 0u) << out;
		EXPECT_TRUE(EndsWith(capture.Err(), "][ERROR] failed\n")) << capture.Err();
	});
}

TEST_F(InitializeTest, JsonFormatPrintsTheRecords) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		env.format.Set("Json");
		StreamCapture capture;
		Initialize(ContextCallback());
		auto recorder = std::make_shared<RecordingSink>("recorder", LogLevel::INFO);
		AddSink(recorder);
		BK_LOG(INFO, "as json");
		BK_LOG(ERROR, "as json on standard error");
		auto records = recorder->Records();
		ASSERT_EQ(records.size(), 2u);
		EXPECT_EQ(capture.Out(), records[0].text + "\n");
		EXPECT_EQ(capture.Err(), records[1].text + "\n");
	});
}

TEST_F(InitializeTest, DefaultCallbackAddsNothing) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		Initialize(ContextCallback());
		auto record = ProbeRecord();
		// The record ends with log_level and has 8 members, so an empty callback adds none.
		EXPECT_TRUE(EndsWith(record, ",\"log_level\":\"INFO\"}")) << record;
		EXPECT_EQ(nlohmann::json::parse(record).size(), 8u);
	});
}

TEST_F(InitializeTest, CallbackAddsMembersAfterTheStandardOnes) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		Initialize(AddMember("k", 7));
		auto record = ProbeRecord();
		EXPECT_TRUE(EndsWith(record, ",\"log_level\":\"INFO\",\"k\":7}")) << record;
	});
}

// A callback that writes names the record already has: two members of one name; text lines show the last.
TEST_F(InitializeTest, CallbackMayRepeatMemberNames) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		StreamCapture capture;
		Initialize([](JsonObjectStream &writer) {
			writer.Add("pid", 1);
			writer.Add("thread", "from callback");
		});
		auto record = ProbeRecord();
		// The real pid comes first and the callback's pid 1 comes at the end. The text line shows
		// the last value of each repeated name.
		EXPECT_NE(record.find(",\"pid\":" + std::to_string(getpid()) + ","), std::string::npos) << record;
		EXPECT_TRUE(EndsWith(record, ",\"log_level\":\"INFO\",\"pid\":1,\"thread\":\"from callback\"}")) << record;
		auto out = capture.Out();
		EXPECT_EQ(out.rfind("[1][from callback][", 0), 0u) << out;
		EXPECT_TRUE(EndsWith(out, "][INFO] probe\n")) << out;
	});
}

// What the callback throws, or a string it adds that is not UTF-8, leaves the statement; nothing is emitted.
TEST_F(InitializeTest, CallbackFailuresLeaveTheStatement) {
	// Static so that the capture-less callback can read it. Mode 0 adds nothing, 1 throws, and 2
	// adds a string that is not UTF-8.
	static std::atomic<int> mode {0};
	RunInChildProcess([] {
		ConsoleEnvironment env;
		Initialize([](JsonObjectStream &writer) {
			if (mode == 1) {
				throw std::logic_error("callback failed");
			}
			if (mode == 2) {
				writer.Add("bad", std::string("\xff"));
			}
		});
		auto recorder = std::make_shared<RecordingSink>("recorder", LogLevel::INFO);
		AddSink(recorder);
		mode = 1;
		EXPECT_EQ(ThrownMessage<std::logic_error>([] { BK_LOG(INFO, "one"); }), "callback failed");
		mode = 2;
		try {
			BK_LOG(INFO, "two");
			ADD_FAILURE() << "no exception";
		} catch (nlohmann::json::type_error &ex) {
			// 316 is nlohmann's type_error id for invalid UTF-8 met while a string is serialised.
			EXPECT_EQ(ex.id, 316);
		}
		// Neither failing statement reached the recorder. The third statement shows that logging
		// works again once the callback behaves.
		EXPECT_EQ(recorder->Count(), 0u);
		mode = 0;
		BK_LOG(INFO, "three");
		EXPECT_EQ(recorder->Count(), 1u);
	});
}

TEST_F(InitializeTest, LaterCallsChangeNothing) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		Initialize(AddMember("k", 7));
		auto extra = std::make_shared<RecordingSink>("extra", LogLevel::TRACE);
		AddSink(extra);
		ASSERT_EQ(GetMaxLevel(), LogLevel::TRACE);

		// After a successful call, later calls do not read the variables again, replace the
		// callback or lower the maximum set by extra.
		env.level.Set("error");
		Initialize(ContextCallback());
		Initialize(AddMember("z", 1));
		EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"console", "extra"}));
		EXPECT_EQ(GetMaxLevel(), LogLevel::TRACE) << "no reset of the maximum";
		EXPECT_EQ(FindSink("console")->level.load(), static_cast<int32_t>(LogLevel::INFO));
		RemoveSink("extra");
		auto record = ProbeRecord();
		EXPECT_TRUE(EndsWith(record, ",\"log_level\":\"INFO\",\"k\":7}")) << record;
	});
}

TEST_F(InitializeTest, EmptyCallbackKeepsTheInstalledOne) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		// The first call fails on the level text but still installs the callback with k. The empty
		// callback of the second call keeps it.
		env.level.Set("warning");
		EXPECT_THROW(Initialize(AddMember("k", 7)), std::runtime_error);
		env.level.Set("info");
		Initialize(ContextCallback());
		auto record = ProbeRecord();
		EXPECT_TRUE(EndsWith(record, ",\"k\":7}")) << record;
	});
}

TEST_F(InitializeTest, MaximumIsResetBeforeTheConsoleIsAdded) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("warn");
		auto early = std::make_shared<RecordingSink>("early", LogLevel::TRACE);
		AddSink(early);
		ASSERT_EQ(GetMaxLevel(), LogLevel::TRACE);
		StreamCapture capture;
		Initialize(ContextCallback());
		EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"early", "console"}));
		// Initialize sets the maximum to the console's WARN even though early is at TRACE, so the
		// INFO statement is never built.
		EXPECT_EQ(GetMaxLevel(), LogLevel::WARN);
		BK_LOG(INFO, "not built");
		EXPECT_EQ(early->Count(), 0u);
		// The next removal recomputes the maximum from the sinks' levels.
		auto other = std::make_shared<RecordingSink>("other", LogLevel::NONE);
		AddSink(other);
		RemoveSink("other");
		// Removing any sink recomputes the maximum from every sink left, which brings back early's
		// TRACE.
		EXPECT_EQ(GetMaxLevel(), LogLevel::TRACE);
	});
}

TEST_F(InitializeTest, BadLevelFailsAndCorrectingTheVariableRecovers) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		StreamCapture capture;
		// Which texts are refused is ParseLogLevel's table; a refusal fails the set-up as a whole.
		env.level.Set("warning");
		EXPECT_EQ(ThrownMessage<std::runtime_error>([] { Initialize(AddMember("k", 7)); }),
		          UnrecognizedMessage("warning"));
		// A failed call registers no sink and leaves the maximum at NONE.
		EXPECT_TRUE(RegisteredSinkNames().empty());
		EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
		env.level.Unset();
		env.level_upper.Set("Verbose");
		EXPECT_EQ(ThrownMessage<std::runtime_error>([] { Initialize(ContextCallback()); }),
		          UnrecognizedMessage("Verbose"));

		// The callback of a failed call stays installed.
		auto record = ProbeRecord();
		EXPECT_TRUE(EndsWith(record, ",\"k\":7}")) << record;

		// "TRUE" is a boolean text and gives INFO.
		env.level_upper.Set("TRUE");
		Initialize(ContextCallback());
		EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string> {"console"});
		EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);
		BK_LOG(INFO, "recovered");
		EXPECT_TRUE(EndsWith(capture.Out(), "][INFO] recovered\n")) << capture.Out();

		// Done for good: a bad value now changes nothing.
		env.level_upper.Set("bad");
		// The variables are no longer read once set-up has succeeded, so the bad text is never
		// parsed.
		EXPECT_NO_THROW(Initialize(ContextCallback()));
	});
}

TEST_F(InitializeTest, RegisteredConsoleNameMakesItFail) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		auto impostor = std::make_shared<RecordingSink>("console", LogLevel::INFO);
		AddSink(impostor);
		// A sink already named "console" makes the call fail, and the existing sink stays
		// registered in its place.
		EXPECT_EQ(ThrownMessage<std::runtime_error>([] { Initialize(ContextCallback()); }),
		          "a sink named 'console' is already added");
		EXPECT_EQ(FindSink("console"), impostor);
		EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string> {"console"});

		// Not initialised: once the name is free, the next call creates the console sink.
		RemoveSink("console");
		Initialize(ContextCallback());
		auto console = FindSink("console");
		ASSERT_NE(console, nullptr);
		EXPECT_NE(dynamic_cast<ConsoleSink *>(console.get()), nullptr);
		EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);
	});
}

TEST_F(InitializeTest, RemovedConsoleIsNotCreatedAgain) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		Initialize(ContextCallback());
		std::weak_ptr<LogSink> console = FindSink("console");
		RemoveSink("console");
		// The registry held the only reference, so removing the sink destroyed it. The next
		// Initialize does not create it again.
		EXPECT_TRUE(console.expired()) << "the registry was its only owner";
		Initialize(ContextCallback());
		EXPECT_TRUE(RegisteredSinkNames().empty());
		EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
	});
}

TEST_F(InitializeTest, ConcurrentCallsCreateOneConsole) {
	RunInChildProcess([] {
		ConsoleEnvironment env;
		env.level.Set("info");
		StreamCapture capture;
		std::atomic<int> failures {0};
		std::vector<std::thread> threads;
		// Eight threads race to initialise. All succeed and only one console is registered.
		for (int t = 0; t < 8; t++) {
			threads.emplace_back([&failures, t] {
				try {
					Initialize(AddMember("initializer", t));
					BK_LOG(INFO, "after initialize " << t);
				} catch (...) {
					failures++;
				}
			});
		}
		for (auto &thread : threads) {
			thread.join();
		}
		EXPECT_EQ(failures.load(), 0);
		EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string> {"console"});
		// Every statement ran after some Initialize completed, so each printed one line.
		std::istringstream lines(capture.Out());
		std::string line;
		int count = 0;
		while (std::getline(lines, line)) {
			count++;
		}
		EXPECT_EQ(count, 8);
	});
}

} // namespace
} // namespace test
} // namespace bk
