//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/extension_files.hpp
//
// Names, paths and download location of implementation files. Nothing here logs.
//===----------------------------------------------------------------------===//

#pragma once

#include <string>

namespace duckdb {
class DatabaseInstance;
}

namespace bk {

//! "brimbleton_impl." + version + ".duckdb_extension"; a version holding "/", "\" or a NUL byte is refused
//! (InternalException)
std::string get_extension_file_name(const std::string &version);
//! The file's full path in DuckDB's extension directory, which is created when missing
std::string get_extension_file_path(duckdb::DatabaseInstance &db, const std::string &version);
//! The DuckDB revision of download URLs, as DuckDB names its own extension directory level
std::string get_duckdb_revision();
//! The download template (brimbleton_extension_download_url or the default) with its placeholders replaced
std::string get_extension_download_url(const std::string &version);

} // namespace bk
