// Stand-in for the implementation extension brimbleton_impl, which the bootstrap installs
// and has DuckDB load. It reads what the bootstrap hands over through
// "__brimbleton_wrapper__" while it loads, keeps it per database instance and shows it
// through SQL:
//   brimbleton_impl_startup()      -> level INTEGER, text VARCHAR, raw BOOLEAN (records read at load)
//   brimbleton_impl_info()         -> found, version (baked in), response, record_count,
//                                     current_record_count (read again now), load_thread
//   brimbleton_impl_attachments()  -> name, path of every "brimbleton:" attach
// Setting the environment variable BK_IMPL_STANDIN_THROW to a non-empty text makes the
// load fail with a duckdb::IOException carrying that text.

#include "brimbleton_storage.hpp"
#include "duckdb.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "startup_snapshot.hpp"

#include <cstdlib>
#include <string>

extern "C" {
DUCKDB_EXTENSION_API void brimbleton_impl_duckdb_cpp_init(duckdb::ExtensionLoader &loader) {
	auto &config = duckdb::DBConfig::GetConfig(loader.GetDatabaseInstance());
	auto snapshot = bk::test::ReadStartupSnapshot(config);

	auto fail = std::getenv("BK_IMPL_STANDIN_THROW");
	if (fail && *fail) {
		throw duckdb::IOException("brimbleton_impl %s was asked to fail: %s", BK_IMPL_VERSION, std::string(fail));
	}

	bk::test::RegisterStartupFunctions(loader, std::move(snapshot));
	bk::test::RegisterBrimbletonStorage(loader);
}
}
