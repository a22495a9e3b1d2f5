//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/standins/impl/startup_snapshot.hpp
//
// What the implementation stand-in read from the bootstrap while it loaded.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"
#include "duckdb/function/table_function.hpp"
#include "wrapper_state.hpp"

#include <string>
#include <vector>

namespace bk {
namespace test {

//! One load's reading of "__brimbleton_wrapper__"; one per database instance, held by the stand-in's functions
struct StartupSnapshot : public duckdb::TableFunctionInfo {
	//! Whether the entry was there when the stand-in loaded
	bool found = false;
	//! GetVersionResponse() as read during the load
	std::string version_response;
	//! GetLogRecords() as read during the load
	std::vector<WrapperLogRecord> records;
	//! The id of the thread that ran the stand-in's entry point, as std::thread::id prints it
	std::string load_thread;
	//! The bootstrap's info as found during the load, kept so that the state can be read again later
	duckdb::shared_ptr<duckdb::StorageExtensionInfo> wrapper_info;

	//! The records the bootstrap's state gives now (empty once its start-up has ended)
	std::vector<WrapperLogRecord> CurrentRecords() const;
};

//! Reads the bootstrap's state of this configuration; found stays false when there is none
duckdb::shared_ptr<StartupSnapshot> ReadStartupSnapshot(duckdb::DBConfig &config);

//! Registers brimbleton_impl_startup() and brimbleton_impl_info() over the snapshot
void RegisterStartupFunctions(duckdb::ExtensionLoader &loader, duckdb::shared_ptr<StartupSnapshot> snapshot);

} // namespace test
} // namespace bk
