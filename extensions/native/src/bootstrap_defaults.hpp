//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/bootstrap_defaults.hpp
//
// Built-in defaults and the names the bootstrap reads, in one place.
//===----------------------------------------------------------------------===//

#pragma once

namespace bk {

//! The service API host asked for the implementation version
constexpr const char *DEFAULT_SERVICE_API_HOST = "api.brimbleton.com";
//! Where implementation files come from: gzip-compressed, one directory per DuckDB revision and platform
constexpr const char *DEFAULT_EXTENSION_DOWNLOAD_URL_TEMPLATE =
    "http://extensions.brimbleton.com/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz";

//! Name of the implementation extension; its files are "brimbleton_impl.<version>.duckdb_extension"
constexpr const char *IMPLEMENTATION_EXTENSION_NAME = "brimbleton_impl";

// Environment variables (each also read under its upper-case name)
constexpr const char *ENV_EXTENSION_VERSION = "brimbleton_ext_version";
constexpr const char *ENV_SERVICE_HOST = "brimbleton_host";
constexpr const char *ENV_SERVICE_PORT = "brimbleton_ext_version_check_port";
constexpr const char *ENV_TOKEN = "brimbleton_token";
constexpr const char *ENV_DOWNLOAD_URL = "brimbleton_extension_download_url";
constexpr const char *ENV_FORCE_INSTALL = "brimbleton_force_install";
//! Opt-in: after a failed server certificate check, repeat the request over plain HTTP (without the token)
constexpr const char *ENV_ALLOW_HTTP_FALLBACK = "brimbleton_allow_http_fallback";

// Options of the database configuration that DuckDB did not recognise (any letter case)
constexpr const char *OPTION_SERVICE_HOST = "brimbleton_host";
constexpr const char *OPTION_TOKEN = "brimbleton_token";

} // namespace bk
