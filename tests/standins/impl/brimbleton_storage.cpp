/*
 * Adds a storage type, two settings and a table function that lists every attach of that type to a
 * DuckDB instance. RegisterBrimbletonStorage makes one shared AttachLog and hands it both to the
 * storage extension as storage_info and to the listing function as its function info, so
 * AttachBrimbleton appends to the same list that AttachmentsBind copies from. Each attach records
 * the name and path as given, then points the path at memory and returns a DuckDB catalog with a
 * DuckDB transaction manager, so the attached database acts like an ordinary in-memory one.
 */
#include "brimbleton_storage.hpp"

#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/parser/parsed_data/attach_info.hpp"
#include "duckdb/storage/storage_extension.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"
#include "rows_function.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bk {
namespace test {

namespace {

// Key in config.storage_extensions; for an attach of 'brimbleton:my_db?token=secret' the test
// shows the path arriving here as 'my_db?token=secret'.
constexpr const char *STORAGE_TYPE_NAME = "brimbleton";

//! Every attach of the storage type in one database instance: (database name, path as given)
struct AttachLog : public duckdb::StorageExtensionInfo, public duckdb::TableFunctionInfo {
	// Guards attaches against an attach and a listing running at the same time.
	std::mutex mutex;
	// Appended in attach order; nothing here removes an entry.
	std::vector<std::pair<std::string, std::string>> attaches;
};

duckdb::unique_ptr<duckdb::Catalog> AttachBrimbleton(duckdb::optional_ptr<duckdb::StorageExtensionInfo> storage_info,
                                                     duckdb::ClientContext &, duckdb::AttachedDatabase &db,
                                                     const std::string &name, duckdb::AttachInfo &info,
                                                     duckdb::AttachOptions &) {
	// The cast holds because the only storage_info registered with this attach function is the
	// AttachLog made in RegisterBrimbletonStorage.
	auto &log = static_cast<AttachLog &>(*storage_info);
	{
		std::lock_guard<std::mutex> lock(log.mutex);
		// Recorded before the path is overwritten below, so the listing shows what the user wrote.
		log.attaches.emplace_back(name, info.path);
	}
	// A DuckDB catalog gets a storage manager for info.path: keep the data in memory.
	info.path = IN_MEMORY_PATH;
	// DuckCatalog pairs with the DuckTransactionManager that CreateBrimbletonTransactionManager
	// returns for the same database.
	return duckdb::make_uniq<duckdb::DuckCatalog>(db);
}

duckdb::unique_ptr<duckdb::TransactionManager>
CreateBrimbletonTransactionManager(duckdb::optional_ptr<duckdb::StorageExtensionInfo>, duckdb::AttachedDatabase &db,
                                   duckdb::Catalog &) {
	// The storage info and catalog arguments go unused.
	return duckdb::make_uniq<duckdb::DuckTransactionManager>(db);
}

duckdb::unique_ptr<duckdb::FunctionData> AttachmentsBind(duckdb::ClientContext &,
                                                         duckdb::TableFunctionBindInput &input,
                                                         duckdb::vector<duckdb::LogicalType> &return_types,
                                                         duckdb::vector<std::string> &names) {
	// Names and types must match the two values pushed per row below.
	names = {"name", "path"};
	return_types = {duckdb::LogicalType::VARCHAR, duckdb::LogicalType::VARCHAR};
	// input.info is the AttachLog passed to RegisterRowsFunction, the same object the attach
	// function writes into.
	auto &log = static_cast<AttachLog &>(*input.info);
	auto data = duckdb::make_uniq<RowsData>();
	// The lock is held while copying so a concurrent attach cannot grow the vector under the loop;
	// the rows are fixed at bind time, so later attaches do not show in that query.
	std::lock_guard<std::mutex> lock(log.mutex);
	for (auto &attach : log.attaches) {
		data->rows.push_back({duckdb::Value(attach.first), duckdb::Value(attach.second)});
	}
	return std::move(data);
}

} // namespace

void RegisterBrimbletonStorage(duckdb::ExtensionLoader &loader) {
	// Declaring the options lets SET and current_setting accept these names, as
	// DeclaresTheHostAndTokenSettings checks.
	auto &config = duckdb::DBConfig::GetConfig(loader.GetDatabaseInstance());
	config.AddExtensionOption("brimbleton_host", "Service API host of brimbleton", duckdb::LogicalType::VARCHAR);
	config.AddExtensionOption("brimbleton_token", "Access token for brimbleton", duckdb::LogicalType::VARCHAR);

	// One log per load, held by shared pointer from both the storage extension and the listing
	// function.
	auto log = duckdb::make_shared_ptr<AttachLog>();
	auto storage = duckdb::make_uniq<duckdb::StorageExtension>();
	storage->attach = AttachBrimbleton;
	storage->create_transaction_manager = CreateBrimbletonTransactionManager;
	storage->storage_info = log;
	// Assigning by name replaces any earlier entry for this type in the instance.
	config.storage_extensions[STORAGE_TYPE_NAME] = std::move(storage);

	// log is moved only after storage_info has taken its own reference above.
	RegisterRowsFunction(loader, "brimbleton_impl_attachments", AttachmentsBind, std::move(log));
}

} // namespace test
} // namespace bk
