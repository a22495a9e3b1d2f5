// A loadable extension that does nothing when loaded: what a LOAD costs in DuckDB itself
// (statement, file checks, footer, dlopen, entry point), with no extension work on top.

#include "duckdb.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

extern "C" {
DUCKDB_EXTENSION_API void bk_bench_noop_duckdb_cpp_init(duckdb::ExtensionLoader &loader) {
}
}
