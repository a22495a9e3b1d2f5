// The start-up's log capture: WrapperLogSink keeps the records written on a thread whose
// current log context is its own, WrapperLogContext hands out copies while the sink exists.

#include "support/clean_registry.hpp"
#include "support/recording_sink.hpp"
#include "capture_fixture.hpp"
#include "logging/log.hpp"
#include "wrapper_log_capture.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bk::WrapperLogContext;
using bk::WrapperLogRecord;
using bk::log::CurrentContextGuard;
using bk::log::LogLevel;
using bk::test::CleanRegistryTest;
using bk::test::RecordingSink;
using bk::test::RegisteredCapture;
using bk::test::MessageOf;

// Every test starts with an empty sink registry and no current context, and must leave it so.
class CaptureTest : public CleanRegistryTest {};

std::vector<std::string> Messages(const std::vector<WrapperLogRecord> &records) {
	std::vector<std::string> result;
	for (auto &record : records) {
		result.push_back(MessageOf(record));
	}
	return result;
}

TEST_F(CaptureTest, NothingIsKeptBeforeAnythingIsLogged) {
	RegisteredCapture capture;
	EXPECT_TRUE(capture.context->GetLogRecords().empty());

	// A context that never got a sink has nothing to give either
	WrapperLogContext lone;
	EXPECT_TRUE(lone.GetLogRecords().empty());
}

TEST_F(CaptureTest, KeepsOnlyWhatIsWrittenWhileItsContextIsCurrent) {
	RegisteredCapture capture;
	auto other = std::make_shared<WrapperLogContext>();

	BK_LOG(INFO, "before");
	{
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "first");
		{
			// Another context made current on the same thread for a while, then put back
			CurrentContextGuard nested(other);
			BK_LOG(INFO, "nested");
		}
		EXPECT_EQ(bk::log::current_log_context, capture.context);
		BK_LOG(INFO, "second");
	}
	BK_LOG(INFO, "after");

	EXPECT_EQ(Messages(capture.context->GetLogRecords()), (std::vector<std::string> {"first", "second"}));
}

TEST_F(CaptureTest, RecordsComeInWriteOrderAndReadingDoesNotTakeThem) {
	RegisteredCapture capture;
	CurrentContextGuard guard(capture.context);
	for (int i = 0; i < 20; i++) {
		BK_LOG(INFO, "record " << i);
	}

	auto first = capture.context->GetLogRecords();
	ASSERT_EQ(first.size(), 20u);
	for (int i = 0; i < 20; i++) {
		EXPECT_EQ(MessageOf(first[i]), "record " + std::to_string(i));
	}

	// A second read, also from another thread, gives the same records
	std::vector<WrapperLogRecord> from_other_thread;
	std::thread reader([&] { from_other_thread = capture.context->GetLogRecords(); });
	reader.join();
	auto second = capture.context->GetLogRecords();
	for (auto *again : {&from_other_thread, &second}) {
		ASSERT_EQ(again->size(), first.size());
		for (size_t i = 0; i < first.size(); i++) {
			EXPECT_EQ((*again)[i].level, first[i].level);
			EXPECT_EQ((*again)[i].text, first[i].text);
			EXPECT_EQ((*again)[i].raw, first[i].raw);
		}
	}

	// Records written after a read follow the earlier ones
	BK_LOG(INFO, "later");
	auto third = capture.context->GetLogRecords();
	ASSERT_EQ(third.size(), 21u);
	EXPECT_EQ(MessageOf(third.back()), "later");
}

struct LevelCase {
	const char *name;
	LogLevel level;
	bool kept;
	const char *level_name;
};

void PrintTo(const LevelCase &level_case, std::ostream *out) {
	*out << level_case.name;
}

class CaptureLevelTest : public CaptureTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(CaptureLevelTest, KeepsLevelsUpToInfoAsTheirValue) {
	auto &level_case = GetParam();
	RegisteredCapture capture;
	// A more verbose sink elsewhere makes DEBUG and TRACE statements build and emit their
	// records: the registry must still not hand them to the INFO capture sink.
	// It counts what it is given, at TRACE so that DEBUG statements build their records.
	auto counting = std::make_shared<RecordingSink>("counting_test_sink", LogLevel::TRACE);
	bk::log::AddSink(counting);
	{
		CurrentContextGuard guard(capture.context);
		BK_LOG_AT(level_case.level, "at " << level_case.name);
	}
	bk::log::RemoveSink(counting->name);
	EXPECT_EQ(counting->Count(), 1u) << "the statement did not emit a record";

	auto records = capture.context->GetLogRecords();
	if (!level_case.kept) {
		EXPECT_TRUE(records.empty());
		return;
	}
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].level, static_cast<int32_t>(level_case.level));
	EXPECT_FALSE(records[0].raw);
	auto json = nlohmann::json::parse(records[0].text);
	EXPECT_EQ(json.at("message"), std::string("at ") + level_case.name);
	EXPECT_EQ(json.at("log_level"), level_case.level_name);
}

const LevelCase level_cases[] = {
    {"error", LogLevel::ERROR, true, "ERROR"}, {"warn", LogLevel::WARN, true, "WARN"},
    {"info", LogLevel::INFO, true, "INFO"},    {"debug", LogLevel::DEBUG, false, "DEBUG"},
    {"trace", LogLevel::TRACE, false, "TRACE"},
};

INSTANTIATE_TEST_SUITE_P(Levels, CaptureLevelTest, ::testing::ValuesIn(level_cases),
                         [](const ::testing::TestParamInfo<LevelCase> &info) { return info.param.name; });

TEST_F(CaptureTest, WriteRawKeepsTheTextAsGivenAndMarksIt) {
	RegisteredCapture capture;
	const std::string raw_text = "not a JSON record: \"quoted\"\n\ttabbed \xC3\xA9";
	const std::string plain_text = "{\"handed\":\"straight to Write\"}";
	{
		CurrentContextGuard guard(capture.context);
		capture.sink->WriteRaw(LogLevel::WARN, raw_text);
		capture.sink->Write(LogLevel::ERROR, plain_text);
	}
	// Outside its context the sink drops raw texts as well
	capture.sink->WriteRaw(LogLevel::WARN, "dropped");

	auto records = capture.context->GetLogRecords();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(records[0].level, 2);
	EXPECT_EQ(records[0].text, raw_text);
	EXPECT_TRUE(records[0].raw);
	EXPECT_EQ(records[1].level, 1);
	EXPECT_EQ(records[1].text, plain_text);
	EXPECT_FALSE(records[1].raw);
}

// What the thread that writes alongside the owner has as its current context
enum class ForeignContext { NONE, OTHER_CONTEXT, OTHER_CAPTURE, SAME_CONTEXT };

struct ForeignThreadCase {
	const char *name;
	ForeignContext foreign;
	bool foreign_records_kept;
};

void PrintTo(const ForeignThreadCase &foreign_case, std::ostream *out) {
	*out << foreign_case.name;
}

class CaptureForeignThreadTest : public CaptureTest, public ::testing::WithParamInterface<ForeignThreadCase> {};

TEST_P(CaptureForeignThreadTest, KeepsOnlyItsOwnContextsRecords) {
	auto &foreign_case = GetParam();
	constexpr int per_thread = 200;
	RegisteredCapture capture;
	RegisteredCapture other_capture;

	std::atomic<int> ready {0};
	auto start_together = [&] {
		ready++;
		while (ready.load() < 2) {
			std::this_thread::yield();
		}
	};
	std::string foreign_thread_text;
	std::thread foreign([&] {
		std::shared_ptr<bk::log::LogContext> foreign_context;
		switch (foreign_case.foreign) {
		case ForeignContext::NONE:
			break;
		case ForeignContext::OTHER_CONTEXT:
			foreign_context = std::make_shared<WrapperLogContext>();
			break;
		case ForeignContext::OTHER_CAPTURE:
			foreign_context = other_capture.context;
			break;
		case ForeignContext::SAME_CONTEXT:
			foreign_context = capture.context;
			break;
		}
		CurrentContextGuard guard(foreign_context);
		foreign_thread_text = bk::log::ThreadIdString();
		start_together();
		for (int i = 0; i < per_thread; i++) {
			BK_LOG(INFO, "foreign " << i);
		}
	});
	{
		CurrentContextGuard guard(capture.context);
		start_together();
		for (int i = 0; i < per_thread; i++) {
			BK_LOG(INFO, "owner " << i);
		}
	}
	foreign.join();

	// Per writer, the kept records are complete and in order; each carries its writer's thread
	auto records = capture.context->GetLogRecords();
	int owner_seen = 0;
	int foreign_seen = 0;
	for (auto &record : records) {
		auto json = nlohmann::json::parse(record.text);
		auto message = json.at("message").get<std::string>();
		if (message.rfind("owner ", 0) == 0) {
			EXPECT_EQ(message, "owner " + std::to_string(owner_seen++));
			EXPECT_EQ(json.at("thread"), bk::log::ThreadIdString());
		} else {
			EXPECT_EQ(message, "foreign " + std::to_string(foreign_seen++));
			EXPECT_EQ(json.at("thread"), foreign_thread_text);
		}
	}
	EXPECT_EQ(owner_seen, per_thread);
	EXPECT_EQ(foreign_seen, foreign_case.foreign_records_kept ? per_thread : 0);

	// A start-up running at the same time on the other thread keeps exactly that thread's records
	auto others = Messages(other_capture.context->GetLogRecords());
	if (foreign_case.foreign == ForeignContext::OTHER_CAPTURE) {
		ASSERT_EQ(others.size(), static_cast<size_t>(per_thread));
		EXPECT_EQ(others.front(), "foreign 0");
		EXPECT_EQ(others.back(), "foreign " + std::to_string(per_thread - 1));
	} else {
		EXPECT_TRUE(others.empty());
	}
}

const ForeignThreadCase foreign_thread_cases[] = {
    {"no_context", ForeignContext::NONE, false},
    {"another_context", ForeignContext::OTHER_CONTEXT, false},
    {"another_capture", ForeignContext::OTHER_CAPTURE, false},
    {"same_context", ForeignContext::SAME_CONTEXT, true},
};

INSTANTIATE_TEST_SUITE_P(Threads, CaptureForeignThreadTest, ::testing::ValuesIn(foreign_thread_cases),
                         [](const ::testing::TestParamInfo<ForeignThreadCase> &info) { return info.param.name; });

TEST_F(CaptureTest, RecordsLiveAsLongAsTheSink) {
	RegisteredCapture capture;
	{
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "kept");
	}

	// Unregistered but still held (as by a delivery in progress): the records are still there
	capture.Unregister();
	EXPECT_EQ(Messages(capture.context->GetLogRecords()), std::vector<std::string> {"kept"});

	// The last owner lets go: the context has nothing more to give, and is not kept alive by the sink
	std::weak_ptr<bk::WrapperLogSink> sink_alive = capture.sink;
	capture.sink.reset();
	EXPECT_TRUE(sink_alive.expired());
	EXPECT_TRUE(capture.context->GetLogRecords().empty());
	EXPECT_EQ(capture.context.use_count(), 1);
}

// What a caller of SetCallback can notice: the function object, and what it holds, is let go at
// once (HasCallback stays false), and the records the capture keeps gain no member from it.
TEST_F(CaptureTest, SetCallbackKeepsNothingAndAddsNothingToRecords) {
	RegisteredCapture capture;
	auto member_names = [&] {
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "a record");
		auto json = nlohmann::json::parse(capture.context->GetLogRecords().back().text);
		std::vector<std::string> names;
		for (auto &member : json.items()) {
			names.push_back(member.key());
		}
		return names;
	};
	auto names_before = member_names();
	EXPECT_FALSE(capture.context->HasCallback());

	auto held = std::make_shared<int>(1);
	std::weak_ptr<int> held_alive = held;
	capture.context->SetCallback([held](bk::log::JsonObjectStream &writer) { writer.Add("from_callback", *held); });
	held.reset();

	EXPECT_TRUE(held_alive.expired()) << "the callback was kept";
	EXPECT_FALSE(capture.context->HasCallback());
	EXPECT_EQ(member_names(), names_before);
}

} // namespace
