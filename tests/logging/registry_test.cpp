// The process-wide sink registry: names, the maximum level, delivery by level and order,
// failing sinks, sinks that change the registry while they write, and concurrent use.

#include "logging/log.hpp"
#include "logging_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

const LogLevel ALL_LEVELS[] = {LogLevel::NONE, LogLevel::ERROR, LogLevel::WARN,
                               LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE};

//! A sink's failure, of a type of its own so that the test can tell it arrives unchanged
struct SinkFailure : std::runtime_error {
	using std::runtime_error::runtime_error;
};

TEST_F(RegistryTest, EmptyRegistryAdmitsNothingAndRemovesNothing) {
	EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
	EXPECT_TRUE(SinksAtLevel(LogLevel::INFO).empty());
	for (auto level : {LogLevel::ERROR, LogLevel::WARN, LogLevel::INFO, LogLevel::DEBUG, LogLevel::TRACE}) {
		EXPECT_NO_THROW(Emit(level, "{\"message\":\"nobody listens\"}"));
	}
	EXPECT_EQ(ThrownMessage<std::runtime_error>([] { RemoveSink("console"); }), "no sink named 'console' found");
	EXPECT_EQ(ThrownMessage<std::runtime_error>([] { RemoveSink(""); }), "no sink named '' found");
	EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
}

TEST_F(RegistryTest, NamesCompareExactlyAndAreUnique) {
	auto console = Register("console", LogLevel::INFO);
	Register("Console", LogLevel::ERROR);
	Register("consol", LogLevel::ERROR);
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"console", "Console", "consol"}));

	// A duplicate at a higher level is refused and raises nothing.
	auto duplicate = std::make_shared<RecordingSink>("console", LogLevel::TRACE);
	EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { AddSink(duplicate); }),
	          "a sink named 'console' is already added");
	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"console", "Console", "consol"}));
	auto snapshot = SinksAtLevel(LogLevel::INFO);
	ASSERT_EQ(snapshot.size(), 1u);
	EXPECT_EQ(snapshot[0].get(), console.get());
	EXPECT_EQ(duplicate.use_count(), 1) << "the refused sink must not be kept";

	// A refused removal changes nothing either.
	EXPECT_EQ(ThrownMessage<std::runtime_error>([] { RemoveSink("CONSOLE"); }), "no sink named 'CONSOLE' found");
	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);
	EXPECT_EQ(RegisteredSinkNames().size(), 3u);
}

TEST_F(RegistryTest, MaxLevelRisesOnAddAndIsRecomputedOnRemove) {
	struct Step {
		const char *action; // "add" or "remove"
		const char *name;
		LogLevel level;     // level of the added sink
		LogLevel max_after; // GetMaxLevel() after the step
	};
	const Step steps[] = {
	    {"add", "a", LogLevel::INFO, LogLevel::INFO},     {"add", "b", LogLevel::ERROR, LogLevel::INFO},
	    {"add", "c", LogLevel::DEBUG, LogLevel::DEBUG},   {"add", "d", LogLevel::NONE, LogLevel::DEBUG},
	    {"remove", "c", LogLevel::NONE, LogLevel::INFO},  {"remove", "a", LogLevel::NONE, LogLevel::ERROR},
	    {"remove", "b", LogLevel::NONE, LogLevel::NONE},  {"add", "e", LogLevel::TRACE, LogLevel::TRACE},
	    {"remove", "e", LogLevel::NONE, LogLevel::NONE},  {"remove", "d", LogLevel::NONE, LogLevel::NONE},
	};
	for (auto &step : steps) {
		SCOPED_TRACE(std::string(step.action) + " " + step.name);
		if (std::string(step.action) == "add") {
			Register(step.name, step.level);
		} else {
			RemoveSink(step.name);
		}
		EXPECT_EQ(GetMaxLevel(), step.max_after);
	}
	EXPECT_TRUE(RegisteredSinkNames().empty());
}

TEST_F(RegistryTest, SinkTakesRecordsOfItsLevelAndBelow) {
	std::vector<std::shared_ptr<RecordingSink>> sinks;
	for (auto level : ALL_LEVELS) {
		sinks.push_back(Register("at_" + std::to_string(static_cast<int>(level)), level));
	}
	for (auto record_level : ALL_LEVELS) {
		SCOPED_TRACE("record level " + std::to_string(static_cast<int>(record_level)));
		std::vector<std::string> expected_names;
		for (auto &sink : sinks) {
			if (sink->level.load() >= static_cast<int32_t>(record_level)) {
				expected_names.push_back(sink->name);
			}
		}
		EXPECT_EQ(SinkNames(SinksAtLevel(record_level)), expected_names);
		Emit(record_level, "record " + std::to_string(static_cast<int>(record_level)));
	}
	// The sink at level S holds the records of levels 0..S, in emission order, with level and text unchanged.
	for (auto &sink : sinks) {
		SCOPED_TRACE(sink->name);
		auto records = sink->Records();
		auto sink_level = sink->level.load();
		ASSERT_EQ(records.size(), static_cast<size_t>(sink_level + 1));
		for (int32_t i = 0; i <= sink_level; i++) {
			EXPECT_EQ(static_cast<int32_t>(records[i].level), i);
			EXPECT_EQ(records[i].text, "record " + std::to_string(i));
		}
	}
}

TEST_F(RegistryTest, RaisedSinkLevelCountsOnlyAfterTheMaximumIsRecomputed) {
	auto raised = Register("raised", LogLevel::INFO);
	Register("other", LogLevel::ERROR);
	raised->SetLevel(LogLevel::DEBUG);
	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO) << "SetLevel must not touch the maximum";

	int pieces_computed = 0;
	auto piece = [&] {
		pieces_computed++;
		return "piece";
	};
	BK_LOG(DEBUG, piece());
	Emit(LogLevel::DEBUG, "direct debug");
	EXPECT_EQ(pieces_computed, 0);
	EXPECT_EQ(raised->Count(), 0u);

	// Removing any other sink recomputes the maximum from the current levels.
	RemoveSink("other");
	EXPECT_EQ(GetMaxLevel(), LogLevel::DEBUG);
	BK_LOG(DEBUG, piece());
	EXPECT_EQ(pieces_computed, 1);
	ASSERT_EQ(raised->Count(), 1u);
	EXPECT_EQ(raised->Records()[0].level, LogLevel::DEBUG);
}

TEST_F(RegistryTest, AddingASinkRaisesTheMaximumOnlyToTheNewSinksLevel) {
	auto raised = Register("raised", LogLevel::INFO);
	raised->SetLevel(LogLevel::TRACE);
	auto added = Register("added", LogLevel::DEBUG);
	EXPECT_EQ(GetMaxLevel(), LogLevel::DEBUG);

	Emit(LogLevel::TRACE, "trace");
	EXPECT_EQ(raised->Count(), 0u) << "TRACE is above the maximum";
	Emit(LogLevel::DEBUG, "debug");
	EXPECT_EQ(raised->Count(), 1u);
	EXPECT_EQ(added->Count(), 1u);
}

TEST_F(RegistryTest, LoweredSinkLevelKeepsTheMaximumButFiltersPerSink) {
	auto lowered = Register("lowered", LogLevel::DEBUG);
	lowered->SetLevel(LogLevel::ERROR);
	EXPECT_EQ(GetMaxLevel(), LogLevel::DEBUG);

	int pieces_computed = 0;
	auto piece = [&] {
		pieces_computed++;
		return "piece";
	};
	BK_LOG(INFO, piece());
	EXPECT_EQ(pieces_computed, 1) << "the statement still builds its record";
	EXPECT_TRUE(SinksAtLevel(LogLevel::INFO).empty());
	EXPECT_EQ(lowered->Count(), 0u);

	BK_LOG(ERROR, piece());
	ASSERT_EQ(lowered->Count(), 1u);
	EXPECT_EQ(lowered->Records()[0].level, LogLevel::ERROR);
}

TEST_F(RegistryTest, DeliveryFollowsRegistrationOrder) {
	std::vector<std::string> calls;
	auto note_call = [&](RecordingSink &sink, LogLevel, const std::string &) { calls.push_back(sink.name); };
	for (auto name : {"c", "a", "b"}) {
		Register(name, LogLevel::INFO)->on_write = note_call;
	}
	Emit(LogLevel::INFO, "first");
	EXPECT_EQ(calls, (std::vector<std::string> {"c", "a", "b"}));

	RemoveSink("a");
	Register("a", LogLevel::INFO)->on_write = note_call;
	Register("0", LogLevel::INFO)->on_write = note_call;
	calls.clear();
	Emit(LogLevel::INFO, "second");
	EXPECT_EQ(calls, (std::vector<std::string> {"c", "b", "a", "0"}));
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"c", "b", "a", "0"}));
}

TEST_F(RegistryTest, ThrowingSinkStopsTheRecordThere) {
	auto first = Register("first", LogLevel::INFO);
	auto second = Register("second", LogLevel::INFO);
	auto third = Register("third", LogLevel::INFO);
	second->on_write = [](RecordingSink &, LogLevel, const std::string &record) {
		if (record.find("boom") != std::string::npos) {
			throw SinkFailure("second sink failed");
		}
	};

	EXPECT_EQ(ThrownMessage<SinkFailure>([] { Emit(LogLevel::INFO, "boom 1"); }), "second sink failed");
	EXPECT_EQ(first->Count(), 1u);
	EXPECT_EQ(second->Count(), 1u);
	EXPECT_EQ(third->Count(), 0u);
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"first", "second", "third"}));
	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);

	Emit(LogLevel::INFO, "fine");
	EXPECT_EQ(first->Count(), 2u);
	EXPECT_EQ(second->Count(), 2u);
	ASSERT_EQ(third->Count(), 1u);
	EXPECT_EQ(third->Records()[0].text, "fine");

	// A log statement lets the sink's exception through as well.
	EXPECT_EQ(ThrownMessage<SinkFailure>([] { BK_LOG(INFO, "boom " << 2); }), "second sink failed");
	EXPECT_EQ(first->Count(), 3u);
	EXPECT_EQ(third->Count(), 1u);
}

// Write runs outside the registry lock: another thread can change the registry while a sink
// writes, and a sink removed meanwhile still gets the record of the snapshot it is in.
TEST_F(RegistryTest, SinkWritesOutsideTheRegistryLock) {
	std::vector<std::string> calls;
	auto first = Register("first", LogLevel::INFO);
	std::weak_ptr<RecordingSink> removed_while_writing;
	{
		auto second = Register("second", LogLevel::INFO);
		second->on_write = [&calls](RecordingSink &sink, LogLevel, const std::string &) { calls.push_back(sink.name); };
		removed_while_writing = second;
	}
	bool removed_sink_alive_in_snapshot = false;
	first->on_write = [&](RecordingSink &sink, LogLevel, const std::string &) {
		calls.push_back(sink.name);
		if (sink.Count() != 1) {
			return;
		}
		// Another thread removes "second" and adds "late"; with the registry lock held here it would block.
		auto done = std::make_shared<std::promise<void>>();
		auto finished = done->get_future();
		std::thread([done] {
			RemoveSink("second");
			AddSink(std::make_shared<RecordingSink>("late", LogLevel::INFO));
			done->set_value();
		}).detach();
		ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
		    << "the registry was locked while a sink wrote";
		removed_sink_alive_in_snapshot = !removed_while_writing.expired();
	};
	added_names.push_back("late");

	Emit(LogLevel::INFO, "record");
	EXPECT_EQ(calls, (std::vector<std::string> {"first", "second"})) << "the snapshot holds first and second only";
	EXPECT_TRUE(removed_sink_alive_in_snapshot);
	EXPECT_TRUE(removed_while_writing.expired()) << "the removed sink dies with the snapshot";
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"first", "late"}));

	calls.clear();
	Emit(LogLevel::INFO, "record");
	EXPECT_EQ(calls, (std::vector<std::string> {"first"}));
}

// A sink that is destroyed asks, from another thread, for the registry lock (SinksAtLevel at NONE
// always takes it). Destroyed while the lock is held, the other thread waits until the test gives up.
class LockProbeSink : public LogSink {
public:
	//! What the destructor saw: whether it ran, and whether the lock was free then
	struct Seen {
		std::atomic<bool> destroyed {false};
		std::atomic<bool> lock_was_free {false};
	};

	LockProbeSink(std::string name, std::shared_ptr<Seen> seen_p)
	    : LogSink(std::move(name), LogLevel::INFO), seen(std::move(seen_p)) {
	}
	~LockProbeSink() override {
		auto done = std::make_shared<std::promise<void>>();
		auto finished = done->get_future();
		// detached: with the lock held here, it can only finish once this destructor has returned
		std::thread([done] {
			SinksAtLevel(LogLevel::NONE);
			done->set_value();
		}).detach();
		seen->lock_was_free = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
		seen->destroyed = true;
	}
	void Write(LogLevel, const std::string &) override {
	}
	void WriteRaw(LogLevel, const std::string &) override {
	}

	std::shared_ptr<Seen> seen;
};

struct RemovalCase {
	const char *name;
	//! Whether the sink is removed while a record is delivered to it (its last owner is then the snapshot)
	bool during_delivery;
};

void PrintTo(const RemovalCase &removal, std::ostream *out) {
	*out << removal.name;
}

class RegistryRemovalTest : public RegistryTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RegistryRemovalTest, RemovedSinkIsDestroyedAfterTheLockIsReleased) {
	auto seen = std::make_shared<LockProbeSink::Seen>();
	if (GetParam().during_delivery) {
		// "remover" comes first in the snapshot and removes "probe", which the snapshot still holds
		auto remover = Register("remover", LogLevel::INFO);
		remover->on_write = [](RecordingSink &, LogLevel, const std::string &) { RemoveSink("probe"); };
		Register(std::make_shared<LockProbeSink>("probe", seen));
		Emit(LogLevel::INFO, "record");
	} else {
		Register(std::make_shared<LockProbeSink>("probe", seen));
		RemoveSink("probe");
	}
	// the registry (or the snapshot) was the last owner: the sink is gone by now
	EXPECT_TRUE(seen->destroyed.load());
	EXPECT_TRUE(seen->lock_was_free.load()) << "the sink was destroyed while the registry lock was held";
}

const RemovalCase removal_cases[] = {
    {"LastOwnerIsTheRegistry", false},
    {"LastOwnerIsADeliveryInProgress", true},
};

INSTANTIATE_TEST_SUITE_P(Removal, RegistryRemovalTest, ::testing::ValuesIn(removal_cases),
                         [](const ::testing::TestParamInfo<RemovalCase> &info) { return info.param.name; });

TEST_F(RegistryTest, EmptySinkPointerIsRefusedAndNeverStored) {
	auto kept = Register("kept", LogLevel::INFO);
	std::shared_ptr<LogSink> empty;
	EXPECT_THROW(AddSink(empty), std::exception);
	std::shared_ptr<RecordingSink> empty_recording;
	EXPECT_THROW(AddSink(empty_recording), std::exception);

	// Every operation that walks the sinks still works: nothing empty was stored
	EXPECT_EQ(RegisteredSinkNames(), std::vector<std::string> {"kept"});
	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO);
	Emit(LogLevel::ERROR, "after");
	EXPECT_EQ(kept->Count(), 1u);
	RemoveSink("kept");
	EXPECT_TRUE(RegisteredSinkNames().empty());
	EXPECT_EQ(GetMaxLevel(), LogLevel::NONE);
}

// A sink may log and change the registry from inside Write on the same thread.
TEST_F(RegistryTest, SinkMayLogAndRegisterFromInsideWrite) {
	auto outer = Register("outer", LogLevel::INFO);
	auto inner = Register("inner", LogLevel::ERROR);
	outer->on_write = [this](RecordingSink &, LogLevel level, const std::string &) {
		if (level == LogLevel::INFO) {
			BK_LOG(ERROR, "nested");
			RemoveSink("inner");
			Register("inner2", LogLevel::ERROR);
		}
	};
	BK_LOG(INFO, "outer record");
	EXPECT_EQ(outer->Count(), 2u);
	EXPECT_EQ(inner->Count(), 1u);
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"outer", "inner2"}));
}

// Threads log while another thread adds, re-levels and removes sinks. The steady sink must get
// every INFO record exactly once, in each thread's order, and the churned sinks only whole records.
TEST_F(RegistryTest, ConcurrentLoggingWhileSinksComeAndGo) {
	constexpr int EMITTERS = 4;
	constexpr int STATEMENTS = 400;
	constexpr int CHURN_ROUNDS = 200;
	auto steady = Register("steady", LogLevel::INFO);

	std::atomic<bool> go {false};
	std::atomic<size_t> churn_records {0};
	std::atomic<size_t> broken_churn_records {0};
	std::vector<std::thread> threads;
	for (int t = 0; t < EMITTERS; t++) {
		threads.emplace_back([&go, t] {
			while (!go.load()) {
				std::this_thread::yield();
			}
			for (int i = 0; i < STATEMENTS; i++) {
				if (i % 2 == 0) {
					BK_LOG(INFO, "emitter " << t << " seq " << i);
				} else {
					BK_LOG(DEBUG, "emitter " << t << " seq " << i);
				}
			}
		});
	}
	threads.emplace_back([&] {
		while (!go.load()) {
			std::this_thread::yield();
		}
		for (int round = 0; round < CHURN_ROUNDS; round++) {
			auto name = "churn_" + std::to_string(round);
			auto sink = std::make_shared<RecordingSink>(name, round % 2 ? LogLevel::DEBUG : LogLevel::TRACE);
			sink->on_write = [&](RecordingSink &, LogLevel, const std::string &record) {
				churn_records++;
				if (record.empty() || record.front() != '{' || record.back() != '}') {
					broken_churn_records++;
				}
			};
			AddSink(sink);
			sink->SetLevel(LogLevel::INFO);
			std::this_thread::yield();
			RemoveSink(name);
		}
	});
	go = true;
	for (auto &thread : threads) {
		thread.join();
	}

	EXPECT_EQ(GetMaxLevel(), LogLevel::INFO) << "the last removal recomputes the maximum";
	EXPECT_EQ(RegisteredSinkNames(), (std::vector<std::string> {"steady"}));
	EXPECT_EQ(broken_churn_records.load(), 0u);

	auto records = steady->Records();
	ASSERT_EQ(records.size(), static_cast<size_t>(EMITTERS * STATEMENTS / 2));
	std::map<int, int> next_seq;
	std::map<int, std::string> thread_text;
	for (auto &record : records) {
		ASSERT_EQ(record.level, LogLevel::INFO);
		auto parsed = nlohmann::json::parse(record.text);
		int emitter = -1;
		int seq = -1;
		ASSERT_EQ(std::sscanf(parsed["message"].get<std::string>().c_str(), "emitter %d seq %d", &emitter, &seq), 2);
		EXPECT_EQ(seq, next_seq[emitter]) << "records of one thread arrive in its order";
		next_seq[emitter] = seq + 2;
		auto inserted = thread_text.emplace(emitter, parsed["thread"].get<std::string>());
		EXPECT_EQ(inserted.first->second, parsed["thread"].get<std::string>());
	}
	EXPECT_EQ(thread_text.size(), static_cast<size_t>(EMITTERS));
	std::set<std::string> distinct;
	for (auto &entry : thread_text) {
		distinct.insert(entry.second);
	}
	EXPECT_EQ(distinct.size(), static_cast<size_t>(EMITTERS)) << "each thread has its own thread text";
}

} // namespace
} // namespace test
} // namespace bk
