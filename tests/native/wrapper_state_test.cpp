// The state behind "__brimbleton_wrapper__": its registration in a real database's
// configuration, what it gives, its replacement, and its hand-over to the separately built
// implementation stand-in, which reads it through wrapper_state.hpp while DuckDB loads it.

#include "support/database.hpp"
#include "capture_fixture.hpp"
#include "duckdb.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "logging/log.hpp"
#include "wrapper_extension_state.hpp"
#include "wrapper_state.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

using bk::ActualWrapperExtensionState;
using bk::WrapperLogContext;
using bk::WrapperLogRecord;
using bk::WrapperStorageExtensionInfo;
using bk::log::CurrentContextGuard;
using bk::log::LogLevel;
using bk::test::DatabaseTest;
using bk::test::OpenDatabase;
using bk::test::RegisteredCapture;
using bk::test::MessageOf;

class WrapperStateTest : public DatabaseTest {
protected:
	void SetUp() override {
		DatabaseTest::SetUp();
		if (db) {
			config = &duckdb::DBConfig::GetConfig(*db->instance);
		}
	}

	//! Every entry of the storage-extension map whose name is the wrapper's in any letter case
	std::vector<std::string> WrapperEntryNames() {
		std::vector<std::string> names;
		for (auto &entry : config->storage_extensions) {
			if (duckdb::StringUtil::CIEquals(entry.first, bk::WRAPPER_STORAGE_EXTENSION_NAME)) {
				names.push_back(entry.first);
			}
		}
		return names;
	}

	duckdb::DBConfig *config = nullptr;
};

TEST_F(WrapperStateTest, RegisteredEntryIsFoundInAnyLetterCaseAndStartsEmpty) {
	auto context = std::make_shared<WrapperLogContext>();
	auto &state = bk::RegisterWrapperStorageExtension(*config, context);

	EXPECT_EQ(bk::FindWrapperExtensionState(*config), &state);
	EXPECT_EQ(state.context, context);
	for (auto name : {"__brimbleton_wrapper__", "__BRIMBLETON_WRAPPER__", "__Brimbleton_Wrapper__"}) {
		SCOPED_TRACE(name);
		auto entry = config->storage_extensions.find(name);
		ASSERT_NE(entry, config->storage_extensions.end());
		auto &storage = *entry->second;
		// A placeholder of DuckDB's own class: nothing can be attached through it
		EXPECT_EQ(typeid(storage), typeid(duckdb::StorageExtension));
		EXPECT_EQ(storage.attach, nullptr);
		EXPECT_EQ(storage.create_transaction_manager, nullptr);
		ASSERT_TRUE(storage.storage_info);
		auto &info = static_cast<WrapperStorageExtensionInfo &>(*storage.storage_info);
		EXPECT_EQ(info.state.get(), &state);
	}

	EXPECT_EQ(state.GetVersionResponse(), "");
	EXPECT_TRUE(state.GetLogRecords().empty());
}

TEST_F(WrapperStateTest, GivesTheCapturedRecordsAndTheResponse) {
	RegisteredCapture capture;
	auto &state = bk::RegisterWrapperStorageExtension(*config, capture.context);
	bk::WrapperExtensionState &reader = *bk::FindWrapperExtensionState(*config);
	{
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "one");
		BK_LOG(ERROR, "two");
	}
	const std::string response = "{\"extensionVersion\":\"1.2.3\"}";
	state.version_response = response;

	auto records = reader.GetLogRecords();
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(MessageOf(records[0]), "one");
	EXPECT_EQ(records[0].level, 3);
	EXPECT_EQ(MessageOf(records[1]), "two");
	EXPECT_EQ(records[1].level, 1);
	// The text is handed out by reference and stays the state's own
	EXPECT_EQ(&reader.GetVersionResponse(), &state.version_response);
	EXPECT_EQ(reader.GetVersionResponse(), response);

	// Once the start-up's sink is gone the records are gone; the text stays
	capture.Unregister();
	capture.sink.reset();
	EXPECT_TRUE(reader.GetLogRecords().empty());
	EXPECT_EQ(reader.GetVersionResponse(), response);
}

struct ReplacementCase {
	const char *name;
	//! The name the first entry is registered under
	const char *first_name;
	//! Whether the first entry is made by RegisterWrapperStorageExtension (else by hand)
	bool first_through_register;
};

void PrintTo(const ReplacementCase &replacement_case, std::ostream *out) {
	*out << replacement_case.name;
}

class WrapperStateReplacementTest : public WrapperStateTest,
                                    public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(WrapperStateReplacementTest, SecondRegistrationReplacesTheEntry) {
	auto &replacement_case = GetParam();
	auto old_context = std::make_shared<WrapperLogContext>();
	if (replacement_case.first_through_register) {
		bk::RegisterWrapperStorageExtension(*config, old_context).version_response = "old";
	} else {
		auto old_state = std::make_unique<ActualWrapperExtensionState>(old_context);
		old_state->version_response = "old";
		auto storage = duckdb::make_uniq<duckdb::StorageExtension>();
		storage->attach = nullptr;
		storage->create_transaction_manager = nullptr;
		storage->storage_info = duckdb::make_shared_ptr<WrapperStorageExtensionInfo>(std::move(old_state));
		config->storage_extensions[replacement_case.first_name] = std::move(storage);
	}
	ASSERT_EQ(WrapperEntryNames().size(), 1u);
	// A reader keeps the old info, as an implementation loaded by the first start-up may
	auto held_info = config->storage_extensions.find(bk::WRAPPER_STORAGE_EXTENSION_NAME)->second->storage_info;
	std::weak_ptr<WrapperLogContext> old_context_alive = old_context;
	old_context.reset();

	auto new_context = std::make_shared<WrapperLogContext>();
	auto &new_state = bk::RegisterWrapperStorageExtension(*config, new_context);
	new_state.version_response = "new";

	EXPECT_EQ(WrapperEntryNames().size(), 1u);
	EXPECT_EQ(bk::FindWrapperExtensionState(*config), &new_state);
	EXPECT_EQ(bk::FindWrapperExtensionState(*config)->GetVersionResponse(), "new");

	auto &held_state = *static_cast<WrapperStorageExtensionInfo &>(*held_info).state;
	EXPECT_NE(&held_state, &new_state);
	EXPECT_EQ(held_state.GetVersionResponse(), "old");
	EXPECT_FALSE(old_context_alive.expired());

	// The replaced entry is gone with its last reader
	held_info.reset();
	EXPECT_TRUE(old_context_alive.expired());
}

const ReplacementCase replacement_cases[] = {
    {"same_name", "__brimbleton_wrapper__", true},
    {"upper_case_name", "__BRIMBLETON_WRAPPER__", false},
};

INSTANTIATE_TEST_SUITE_P(Replacement, WrapperStateReplacementTest, ::testing::ValuesIn(replacement_cases),
                         [](const ::testing::TestParamInfo<ReplacementCase> &info) { return info.param.name; });

TEST_F(WrapperStateTest, ClosingTheDatabaseFreesTheState) {
	auto context = std::make_shared<WrapperLogContext>();
	bk::RegisterWrapperStorageExtension(*config, context);
	std::weak_ptr<WrapperLogContext> context_alive = context;
	context.reset();
	EXPECT_FALSE(context_alive.expired());
	con.reset();
	db.reset();
	EXPECT_TRUE(context_alive.expired());
}

// The hand-over: the implementation stand-in, a separate library that has only the contract
// header, reads the state while DuckDB loads it.
class ImplementationHandOverTest : public WrapperStateTest {
protected:
	//! A LOAD statement. DuckDB may run it on one of its worker threads, not on the caller's.
	static std::string Load(duckdb::Connection &con) {
		auto result = con.Query(std::string("LOAD '") + BK_IMPL_STANDIN_1_2_3 + "'");
		return result->HasError() ? result->GetError() : std::string();
	}

	//! The hand-over as the start-up makes it: DuckDB's loader called directly, on this thread
	void LoadDirectly() {
		auto &instance = *db->instance;
		duckdb::ExtensionHelper::LoadExternalExtension(instance, duckdb::FileSystem::GetFileSystem(instance),
		                                               BK_IMPL_STANDIN_1_2_3);
	}

	struct Info {
		bool found;
		std::string version;
		std::string response;
		int32_t record_count;
		int32_t current_record_count;
		std::string load_thread;
	};

	static Info ReadInfo(duckdb::Connection &con) {
		auto result = con.Query("SELECT found, version, response, record_count, current_record_count, load_thread "
		                        "FROM brimbleton_impl_info()");
		EXPECT_FALSE(result->HasError()) << result->GetError();
		EXPECT_EQ(result->RowCount(), 1u);
		return Info {result->GetValue(0, 0).GetValue<bool>(),    result->GetValue(1, 0).ToString(),
		             result->GetValue(2, 0).ToString(),          result->GetValue(3, 0).GetValue<int32_t>(),
		             result->GetValue(4, 0).GetValue<int32_t>(), result->GetValue(5, 0).ToString()};
	}

	static std::vector<WrapperLogRecord> ReadStartupRecords(duckdb::Connection &con) {
		auto result = con.Query("SELECT level, text, raw FROM brimbleton_impl_startup()");
		EXPECT_FALSE(result->HasError()) << result->GetError();
		std::vector<WrapperLogRecord> records;
		for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
			records.push_back(WrapperLogRecord {result->GetValue(0, row).GetValue<int32_t>(),
			                                    result->GetValue(1, row).ToString(),
			                                    result->GetValue(2, row).GetValue<bool>()});
		}
		return records;
	}

	static void ExpectSameRecords(const std::vector<WrapperLogRecord> &read,
	                              const std::vector<WrapperLogRecord> &captured) {
		ASSERT_EQ(read.size(), captured.size());
		for (size_t i = 0; i < read.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(read[i].level, captured[i].level);
			EXPECT_EQ(read[i].text, captured[i].text);
			EXPECT_EQ(read[i].raw, captured[i].raw);
		}
	}
};

TEST_F(ImplementationHandOverTest, ReadsTheRecordsAndTheResponseDuringItsLoad) {
	duckdb::Connection con(*db);
	RegisteredCapture capture;
	auto &state = bk::RegisterWrapperStorageExtension(*config, capture.context);
	const std::string response = "{\"extensionVersion\":\"1.2.3\",\"note\":\"caf\xC3\xA9\"}";
	std::vector<WrapperLogRecord> captured;
	{
		// As the start-up does it: capture current on this thread, records logged, text set, then the load
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "Wrapper started (brimbleton_init)");
		BK_LOG(ERROR, "a failure with \"quotes\", a tab\tand caf\xC3\xA9");
		capture.sink->WriteRaw(LogLevel::WARN, "a raw line");
		BK_LOG(INFO, "Latest version set to '1.2.3'");
		state.version_response = response;
		captured = capture.context->GetLogRecords();
		LoadDirectly();
	}
	ASSERT_EQ(captured.size(), 4u);

	auto info = ReadInfo(con);
	EXPECT_TRUE(info.found);
	EXPECT_EQ(info.version, "1.2.3");
	EXPECT_EQ(info.response, response);
	EXPECT_EQ(info.record_count, 4);
	EXPECT_EQ(info.current_record_count, 4);
	// DuckDB's loader runs the entry point on the thread that calls it, where the capture is current
	EXPECT_EQ(info.load_thread, bk::log::ThreadIdString());

	auto read = ReadStartupRecords(con);
	ExpectSameRecords(read, captured);
	ASSERT_EQ(read.size(), 4u);
	EXPECT_EQ(MessageOf(read[0]), "Wrapper started (brimbleton_init)");
	EXPECT_TRUE(read[2].raw);
	EXPECT_EQ(read[2].text, "a raw line");

	// After the start-up's sink is gone the state gives nothing more, but what was read stays
	capture.Unregister();
	capture.sink.reset();
	info = ReadInfo(con);
	EXPECT_EQ(info.record_count, 4);
	EXPECT_EQ(info.current_record_count, 0);
	EXPECT_EQ(info.response, response);
	EXPECT_EQ(ReadStartupRecords(con).size(), 4u);
}

TEST_F(ImplementationHandOverTest, ReadsRecordsCapturedOnAnotherThread) {
	// A LOAD statement runs on the thread that sends it or on a DuckDB worker thread; sent from a
	// second thread, it never runs on the one that captured. The records are read all the same.
	RegisteredCapture capture;
	auto &state = bk::RegisterWrapperStorageExtension(*config, capture.context);
	CurrentContextGuard guard(capture.context);
	BK_LOG(INFO, "captured here");
	BK_LOG(ERROR, "and this");
	state.version_response = "response";

	std::string load_error;
	std::thread loader([&] {
		duckdb::Connection loader_con(*db);
		load_error = Load(loader_con);
	});
	loader.join();
	ASSERT_EQ(load_error, "");

	duckdb::Connection con(*db);
	auto info = ReadInfo(con);
	EXPECT_TRUE(info.found);
	EXPECT_EQ(info.response, "response");
	EXPECT_NE(info.load_thread, bk::log::ThreadIdString());
	ExpectSameRecords(ReadStartupRecords(con), capture.context->GetLogRecords());
	EXPECT_EQ(info.record_count, 2);
}

TEST_F(ImplementationHandOverTest, EachDatabaseKeepsItsOwnReading) {
	// The same library file loaded into two databases of one process: one with the state, one without
	auto other_db = OpenDatabase();
	duckdb::Connection con(*db);
	duckdb::Connection other_con(*other_db);
	RegisteredCapture capture;
	auto &state = bk::RegisterWrapperStorageExtension(*config, capture.context);
	{
		CurrentContextGuard guard(capture.context);
		BK_LOG(INFO, "only for the first database");
		state.version_response = "first";
		ASSERT_EQ(Load(con), "");
	}
	ASSERT_EQ(Load(other_con), "");

	auto other_info = ReadInfo(other_con);
	EXPECT_FALSE(other_info.found);
	EXPECT_EQ(other_info.response, "");
	EXPECT_EQ(other_info.record_count, 0);
	EXPECT_TRUE(ReadStartupRecords(other_con).empty());

	auto info = ReadInfo(con);
	EXPECT_TRUE(info.found);
	EXPECT_EQ(info.response, "first");
	auto read = ReadStartupRecords(con);
	ASSERT_EQ(read.size(), 1u);
	EXPECT_EQ(MessageOf(read[0]), "only for the first database");
}

} // namespace
