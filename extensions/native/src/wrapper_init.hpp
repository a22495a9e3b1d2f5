//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/wrapper_init.hpp
//
// The bootstrap's start-up and the steps it runs.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb/common/winapi.hpp"

#include <cstdint>
#include <string>

namespace duckdb {
class DatabaseInstance;
class DBConfig;
class ExtensionLoader;
class FileSystem;
} // namespace duckdb

namespace bk {

//! What get_latest_version resolved
struct LatestVersionInfo {
	//! The implementation version; never empty
	std::string version;
	//! The whole body of the version request's answer; empty when the version came from the environment
	std::string response;
};

//! The start-up: resolve, install, clean up and hand the implementation to DuckDB's loader
void LoadInternalWrapper(duckdb::ExtensionLoader &loader);

//! The implementation version: brimbleton_ext_version, else the service API's answer
LatestVersionInfo get_latest_version(const duckdb::DBConfig &config);

//! GET of an http(s) URL with retries; the body of the 200 answer, else a DuckDB exception
std::string download_url(const std::string &url, int32_t retry_501, const std::string &token, uint8_t attempt);

//! Installs the version's file when it is missing or brimbleton_force_install asks for it
void install_if_needed(duckdb::DatabaseInstance &db, const std::string &version);
//! Downloads, inflates and moves a gzip-compressed file into place through a temporary file
void install_from_url(duckdb::FileSystem &fs, const std::string &target, const std::string &url);
//! Copies a local, uncompressed file into place through a temporary file
void install_from_file(duckdb::FileSystem &fs, const std::string &target, const std::string &source);

//! Removes other versions' implementation files; failures are logged, never thrown
void cleanup_old_versions_and_temp_files(duckdb::DatabaseInstance &db, const std::string &version);

} // namespace bk

extern "C" {
//! Called by DuckDB when it loads the extension `brimbleton`
DUCKDB_EXTENSION_API void brimbleton_duckdb_cpp_init(duckdb::ExtensionLoader &loader);
}
