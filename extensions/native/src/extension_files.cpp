#include "extension_files.hpp"

#include "bootstrap_defaults.hpp"
#include "logging/env.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/extension_helper.hpp"

namespace bk {

std::string get_extension_file_name(const std::string &version) {
	// A version is only ever one part of a single file name in the extension directory.
	if (version.find('/') != std::string::npos || version.find('\\') != std::string::npos) {
		throw duckdb::InternalException("Refusing implementation version \"%s\": a version cannot hold a path separator",
		                                version);
	}
	// A NUL byte would cut every path built from the name short: the file would lose its
	// suffix and its temporary file would be the target itself.
	if (version.find('\0') != std::string::npos) {
		throw duckdb::InternalException("Refusing implementation version \"%s\": a version cannot hold a NUL byte",
		                                version);
	}
	return std::string(IMPLEMENTATION_EXTENSION_NAME) + "." + version + ".duckdb_extension";
}

std::string get_extension_file_path(duckdb::DatabaseInstance &db, const std::string &version) {
	// The name first: a refused version must not even create the directory.
	auto file_name = get_extension_file_name(version);
	auto &fs = *duckdb::DBConfig::GetConfig(db).file_system;
	auto directory = duckdb::ExtensionHelper::ExtensionDirectory(db, fs);
	return fs.JoinPath(directory, file_name);
}

std::string get_duckdb_revision() {
	std::string version = duckdb::DuckDB::LibraryVersion();
	if (duckdb::StringUtil::Contains(version, "-dev")) {
		return duckdb::DuckDB::SourceID();
	}
	if (!version.empty() && version[0] != 'v') {
		return "v" + version;
	}
	return version;
}

std::string get_extension_download_url(const std::string &version) {
	auto url = GetEnvOrDefault(ENV_DOWNLOAD_URL, DEFAULT_EXTENSION_DOWNLOAD_URL_TEMPLATE);
	// In this order: placeholder text carried in by an earlier value is replaced by a later
	// step, and the version, inserted last, is never rewritten.
	url = duckdb::StringUtil::Replace(url, "${REVISION}", get_duckdb_revision());
	url = duckdb::StringUtil::Replace(url, "${PLATFORM}", duckdb::DuckDB::Platform());
	url = duckdb::StringUtil::Replace(url, "${NAME}", std::string(IMPLEMENTATION_EXTENSION_NAME) + "." + version);
	return url;
}

} // namespace bk
