//===----------------------------------------------------------------------===//
// Test support: an in-memory database of the official engine that loads our unsigned files.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"

#include <memory>
#include <string>

namespace bk {
namespace test {

//! An in-memory database that allows unsigned extensions, whose extension directory root is
//! `extension_root` (empty: DuckDB's default)
inline std::unique_ptr<duckdb::DuckDB> OpenDatabase(const std::string &extension_root = std::string()) {
	duckdb::DBConfig config;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = extension_root;
	return std::make_unique<duckdb::DuckDB>(nullptr, &config);
}

} // namespace test
} // namespace bk
