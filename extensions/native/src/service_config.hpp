//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/service_config.hpp
//
// Where the service API host and the access token come from. Nothing here logs.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace duckdb {
struct DBConfigOptions;
class Value;
} // namespace duckdb

namespace bk {

//! An option DuckDB did not recognise at open (name compared without regard to case), or null
const duckdb::Value *find_unrecognized_option(const duckdb::DBConfigOptions &options, const std::string &name);
//! Finds the first "host=" anywhere in the database path; its value runs to the next "&", taken raw
bool find_host_in_database_path(const std::string &database_path, std::string &host);
//! The access token: the option (even when empty), else the path's "token" parameter, else the environment
std::string get_token(const duckdb::DBConfigOptions &options);
//! The URL-decoded value of the first "token" parameter of the database path's query, or ""
std::string get_token_from_database_path(const duckdb::DBConfigOptions &options);

} // namespace bk
