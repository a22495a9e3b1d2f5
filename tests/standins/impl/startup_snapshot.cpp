/*
 * Captures what the bootstrap's wrapper state holds while the extension loads and serves it
 * through two table functions. ReadStartupSnapshot runs in the entry point, recording the loading
 * thread and, when FindWrapperExtensionState finds state, its log records, version response and
 * the storage info behind it. RegisterStartupFunctions gives the same snapshot to both binds,
 * which turn the load-time records into rows; InfoBind also rereads the live state through
 * CurrentRecords, so record_count and current_record_count can differ.
 */
#include "startup_snapshot.hpp"

#include "rows_function.hpp"

#include <sstream>
#include <thread>

#ifndef BK_IMPL_VERSION
#error "BK_IMPL_VERSION must name the version this stand-in is built as"
#endif

namespace bk {
namespace test {

namespace {

// std::thread::id only prints through a stream, so the text is built that way for tests to compare
// threads.
std::string CurrentThreadText() {
	std::ostringstream out;
	out << std::this_thread::get_id();
	return out.str();
}

} // namespace

std::vector<WrapperLogRecord> StartupSnapshot::CurrentRecords() const {
	// No info is kept when no state was found at load, so there is nothing to reread.
	if (!wrapper_info) {
		return {};
	}
	// The kept info is the entry under WRAPPER_STORAGE_EXTENSION_NAME, so it is cast to the
	// wrapper's info type to reach its state.
	auto &info = static_cast<WrapperStorageExtensionInfo &>(*wrapper_info);
	return info.state->GetLogRecords();
}

duckdb::shared_ptr<StartupSnapshot> ReadStartupSnapshot(duckdb::DBConfig &config) {
	auto snapshot = duckdb::make_shared_ptr<StartupSnapshot>();
	// Filled first, so load_thread is set even when no state exists.
	snapshot->load_thread = CurrentThreadText();
	auto state = FindWrapperExtensionState(config);
	if (!state) {
		return snapshot;
	}
	snapshot->found = true;
	// Read once here; InfoBind reports their count as record_count.
	snapshot->records = state->GetLogRecords();
	snapshot->version_response = state->GetVersionResponse();
	// The same entry FindWrapperExtensionState used; sharing its info keeps the state alive for later reads
	// even when a later start-up replaces the entry.
	snapshot->wrapper_info = config.storage_extensions.find(WRAPPER_STORAGE_EXTENSION_NAME)->second->storage_info;
	return snapshot;
}

namespace {

StartupSnapshot &SnapshotOf(duckdb::TableFunctionBindInput &input) {
	// input.info is the StartupSnapshot passed in RegisterStartupFunctions.
	return static_cast<StartupSnapshot &>(*input.info);
}

duckdb::unique_ptr<duckdb::FunctionData> StartupBind(duckdb::ClientContext &, duckdb::TableFunctionBindInput &input,
                                                     duckdb::vector<duckdb::LogicalType> &return_types,
                                                     duckdb::vector<std::string> &names) {
	names = {"level", "text", "raw"};
	return_types = {duckdb::LogicalType::INTEGER, duckdb::LogicalType::VARCHAR, duckdb::LogicalType::BOOLEAN};
	auto data = duckdb::make_uniq<RowsData>();
	// One row per record read at load, in the order GetLogRecords gave them.
	for (auto &record : SnapshotOf(input).records) {
		data->rows.push_back({duckdb::Value::INTEGER(record.level), duckdb::Value(record.text),
		                      duckdb::Value::BOOLEAN(record.raw)});
	}
	return std::move(data);
}

duckdb::unique_ptr<duckdb::FunctionData> InfoBind(duckdb::ClientContext &, duckdb::TableFunctionBindInput &input,
                                                  duckdb::vector<duckdb::LogicalType> &return_types,
                                                  duckdb::vector<std::string> &names) {
	names = {"found", "version", "response", "record_count", "current_record_count", "load_thread"};
	return_types = {duckdb::LogicalType::BOOLEAN, duckdb::LogicalType::VARCHAR, duckdb::LogicalType::VARCHAR,
	                duckdb::LogicalType::INTEGER, duckdb::LogicalType::INTEGER, duckdb::LogicalType::VARCHAR};
	auto &snapshot = SnapshotOf(input);
	auto data = duckdb::make_uniq<RowsData>();
	// version comes from BK_IMPL_VERSION at compile time, so it is set even when found is false;
	// CurrentRecords runs at every bind, so each query of brimbleton_impl_info() reads the state
	// afresh.
	data->rows.push_back({duckdb::Value::BOOLEAN(snapshot.found), duckdb::Value(BK_IMPL_VERSION),
	                      duckdb::Value(snapshot.version_response),
	                      duckdb::Value::INTEGER(static_cast<int32_t>(snapshot.records.size())),
	                      duckdb::Value::INTEGER(static_cast<int32_t>(snapshot.CurrentRecords().size())),
	                      duckdb::Value(snapshot.load_thread)});
	return std::move(data);
}

} // namespace

void RegisterStartupFunctions(duckdb::ExtensionLoader &loader, duckdb::shared_ptr<StartupSnapshot> snapshot) {
	// Both functions hold the same snapshot through shared pointers.
	RegisterRowsFunction(loader, "brimbleton_impl_startup", StartupBind, snapshot);
	RegisterRowsFunction(loader, "brimbleton_impl_info", InfoBind, snapshot);
}

} // namespace test
} // namespace bk
