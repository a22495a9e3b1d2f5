//===----------------------------------------------------------------------===//
// brimbleton
//
// extensions/native/src/wrapper_init.cpp
//
// The bootstrap's start-up road, and every step of it that logs. Read it bottom-up:
// LoadInternalWrapper, at the end, runs the steps in order:
//
//   logging and capture set-up -> placeholder storage extension -> get_latest_version
//   -> install_if_needed -> brimbleton_ext_version -> cleanup_old_versions_and_temp_files
//   -> DuckDB loads the implementation file
//
// Pure helpers (names, paths, lookups, the retry schedule) live in their own files.
//===----------------------------------------------------------------------===//

#include "wrapper_init.hpp"

#include "bootstrap_defaults.hpp"
#include "download_policy.hpp"
#include "durable_file.hpp"
#include "extension_files.hpp"
#include "logging/console_sink.hpp"
#include "logging/env.hpp"
#include "logging/log.hpp"
#include "service_config.hpp"
#include "sigpipe_guard.hpp"
#include "version_answer.hpp"
#include "wrapper_extension_state.hpp"
#include "wrapper_log_capture.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/gzip_file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "duckdb/main/extension_install_info.hpp"
#include "duckdb/main/extension_manager.hpp"

#include "httplib.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace httplib = duckdb_httplib_openssl;

namespace bk {

namespace {

constexpr const char *HTTPS_PREFIX = "https://";
constexpr const char *HTTP_PREFIX = "http://";

bool StartsWith(const std::string &text, const char *prefix) {
	return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string NewTemporaryPath(const std::string &target) {
	return target + ".tmp-" + duckdb::UUID::ToString(duckdb::UUID::GenerateRandomUUID());
}

} // namespace

//===--------------------------------------------------------------------===//
// HTTP download with retries
//===--------------------------------------------------------------------===//

//! The headers every request sends: who is asking, for which DuckDB build
httplib::Headers make_default_headers() {
	std::string version = duckdb::DuckDB::LibraryVersion();
	std::string source_id = duckdb::DuckDB::SourceID();
	std::string platform = duckdb::DuckDB::Platform();
	return {
	    {"User-Agent",
	     duckdb::StringUtil::Format("DuckDB %s %s %s Brimbleton Extension", version, source_id, platform)},
	    {"x-bk-duckdb-version", version},
	    {"x-bk-duckdb-sourceid", source_id},
	    {"x-bk-duckdb-platform", platform},
	};
}

std::string download_url(const std::string &url, int32_t retry_501, const std::string &token, uint8_t attempt) {
	bool https;
	size_t prefix_length;
	if (StartsWith(url, HTTPS_PREFIX)) {
		https = true;
		prefix_length = std::strlen(HTTPS_PREFIX);
	} else if (StartsWith(url, HTTP_PREFIX)) {
		https = false;
		prefix_length = std::strlen(HTTP_PREFIX);
	} else {
		throw duckdb::IOException("Only http(s) urls are supported. Got %s", url);
	}
	// No "/" after the host makes substr throw std::out_of_range, before anything is sent.
	auto path_start = url.find('/', prefix_length);
	auto path = url.substr(path_start);
	auto base = url.substr(0, path_start);

	auto read_timeout = ReadTimeoutSeconds(attempt);
	httplib::Client client(base);
	client.enable_server_certificate_verification(true);
	client.set_read_timeout(read_timeout, 0);
	// A host that never completes the connection, or never finishes the TLS handshake, times out
	// like one that never answers: the attempt fails and the retry schedule goes on.
	client.set_connection_timeout(ConnectionTimeoutSeconds(attempt), 0);

	BK_LOG_INFO("Will get '" << path << "' from '" << base << "' (attempt=" << attempt
	                         << ", timeout=" << read_timeout << ", duckdb-version=" << duckdb::DuckDB::LibraryVersion()
	                         << ", duckdb-sourceid=" << duckdb::DuckDB::SourceID()
	                         << ", duckdb-platform=" << duckdb::DuckDB::Platform() << ")");

	auto headers = make_default_headers();
	if (https && !token.empty()) {
		// The token only ever travels over a verified TLS connection. It is written into the
		// request as it is, so a line break in it would add lines of its own to the request.
		if (token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
			throw duckdb::InvalidInputException(
			    "The brimbleton access token holds a line break or a NUL byte; it is not sent");
		}
		headers.emplace("x-bk-token", token);
	}

	httplib::Result result;
	int request_errno;
	{
		SigpipeGuard no_sigpipe;
		errno = 0;
		result = client.Get(path, headers);
		request_errno = errno;
	}

	if (!result) {
		auto error = result.error();
		auto error_text = httplib::to_string(error);
		if (error == httplib::Error::SSLServerVerification) {
			// A peer that failed its certificate check is not trusted with anything, unless the
			// user explicitly allows the plain-HTTP fallback (which never carries the token).
			if (!GetEnvBool(ENV_ALLOW_HTTP_FALLBACK, false)) {
				BK_LOG_ERROR("The server certificate of '" << url << "' could not be verified: " << error_text
				                                           << ". Not falling back to HTTP.");
				throw duckdb::IOException("Failed to download \"%s\" (attempt %d): %s", url,
				                          static_cast<int>(attempt), error_text);
			}
			BK_LOG_INFO("SSL Host verification failed when trying to fetch '" << url
			                                                                  << "'. Falling back to HTTP without token.");
			return download_url(HTTP_PREFIX + url.substr(prefix_length), retry_501, std::string(), attempt);
		}
		if (request_errno != 0) {
			BK_LOG_ERROR("Error: " << error_text << ". errno=" << request_errno << ": " << std::strerror(request_errno));
		}
		if (attempt >= MAX_DOWNLOAD_ATTEMPTS) {
			throw duckdb::IOException("Failed to download \"%s\" (attempt %d): %s", url, static_cast<int>(attempt),
			                          error_text);
		}
		auto pause = TransportRetryPause(attempt, error == httplib::Error::ConnectionTimeout);
		BK_LOG_ERROR(error_text << " Error (timeout " << read_timeout << "s, attempt " << attempt
		                        << "), will retry after " << PauseText(pause));
		std::this_thread::sleep_for(pause);
		return download_url(url, retry_501, token, static_cast<uint8_t>(attempt + 1));
	}

	auto &response = result.value();
	auto status = response.status;
	if (status == 200) {
		// moved, not copied: an implementation file can be large
		return std::move(response.body);
	}
	if (status == 403) {
		BK_LOG_ERROR("HTTP Error when trying to fetch " << url << ": Received 403 Forbidden response");
		throw duckdb::IOException("Brimbleton extension is not available for this DuckDB version (%s) and platform (%s)",
		                          duckdb::DuckDB::LibraryVersion(), duckdb::DuckDB::Platform());
	}
	if (status == 501 && retry_501 == 0) {
		// the service explains itself in the body; it is not a message template
		throw duckdb::NotImplementedException(response.body);
	}
	if (status >= 500 && status <= 599 && attempt < MAX_DOWNLOAD_ATTEMPTS) {
		BK_LOG_ERROR("HTTP Error " << status << " (timeout " << read_timeout << "s, attempt " << attempt
		                           << "), will retry after " << attempt << "s");
		std::this_thread::sleep_for(std::chrono::seconds(attempt));
		return download_url(url, retry_501, token, static_cast<uint8_t>(attempt + 1));
	}
	BK_LOG_ERROR("HTTP Error when trying to fetch " << url << ": Status code " << status << ". Response body: \""
	                                                << response.body << "\"");
	throw duckdb::IOException("Failed to download \"%s\". Status code \"%d\": %s", url, status, response.reason);
}

//===--------------------------------------------------------------------===//
// Version resolution
//===--------------------------------------------------------------------===//

LatestVersionInfo get_latest_version(const duckdb::DBConfig &config) {
	auto pinned = GetEnvOrDefault(ENV_EXTENSION_VERSION, std::string());
	if (!pinned.empty()) {
		BK_LOG_INFO("Using extension version from environment variable: " << pinned);
		return LatestVersionInfo {pinned, std::string()};
	}

	// The host: configuration option, then "host=" in the database path, then the environment.
	auto &options = config.options;
	auto host = GetEnvOrDefault(ENV_SERVICE_HOST, DEFAULT_SERVICE_API_HOST);
	auto host_option = find_unrecognized_option(options, OPTION_SERVICE_HOST);
	std::string host_from_path;
	bool path_names_host = find_host_in_database_path(options.database_path, host_from_path);
	if (host_option) {
		host = host_option->ToString();
	} else if (path_names_host) {
		host = host_from_path;
		BK_LOG_INFO("Extracted api address from connection string: " << host);
	}
	auto port = GetEnvOrDefault(ENV_SERVICE_PORT, std::string());
	if (!port.empty()) {
		host += ":" + port;
	}
	auto token = get_token(options);

	auto url = HTTPS_PREFIX + host + "/extension_version";
	BK_LOG_INFO("Resolving extension version: " << url);
	auto body = download_url(url, 0, token, 1);

	std::string version;
	if (!ReadExtensionVersion(body, version)) {
		BK_LOG_INFO("Failed to resolve the extension version. Server response: '" << body << "'");
		throw duckdb::InternalException("failed to resolve extension version from server response (got '%s')", body);
	}
	return LatestVersionInfo {version, body};
}

//===--------------------------------------------------------------------===//
// Installation of the implementation file
//===--------------------------------------------------------------------===//
//
// The target is never written in place: the content goes to "<target>.tmp-<uuid>" in the
// same directory, flushed to disk, and is then moved onto the target. The target is thus
// either absent or complete, also when installs of the same version race in several
// processes or the machine goes down halfway.

void install_from_url(duckdb::FileSystem &fs, const std::string &target, const std::string &url) {
	try {
		auto temporary_path = NewTemporaryPath(target);
		auto body = download_url(url, 1, std::string(), 1);
		auto data = duckdb::GZipFileSystem::UncompressGZIPString(body);
		std::string().swap(body);
		DurableFileWriter temporary;
		if (!temporary.Open(temporary_path) || !temporary.Write(data.data(), data.size()) || !temporary.Finish()) {
			throw duckdb::IOException("Failed to write extension to '%s'", temporary_path);
		}
		fs.MoveFile(temporary_path, target);
	} catch (std::exception &ex) {
		throw duckdb::IOException("Failed to install extension from '%s': '%s'", url, ex.what());
	}
}

void install_from_file(duckdb::FileSystem &fs, const std::string &target, const std::string &source) {
	if (!fs.FileExists(source)) {
		throw duckdb::IOException("Failed to read extension from \"%s\": no such file", source);
	}
	std::ifstream input(source, std::ios::binary);
	if (!input) {
		throw duckdb::IOException("Failed to read extension from \"%s\"", source);
	}
	auto temporary_path = NewTemporaryPath(target);
	DurableFileWriter temporary;
	if (!temporary.Open(temporary_path)) {
		throw duckdb::IOException("Failed to write extension to \"%s\"", temporary_path);
	}
	char buffer[64 * 1024];
	while (input) {
		input.read(buffer, sizeof(buffer));
		if (input.gcount() > 0 && !temporary.Write(buffer, static_cast<size_t>(input.gcount()))) {
			throw duckdb::IOException("Failed to write extension to \"%s\"", temporary_path);
		}
	}
	if (input.bad()) {
		// a read error is not the end of the file: never install a truncated copy
		throw duckdb::IOException("Failed to read extension from \"%s\"", source);
	}
	input.close();
	if (!temporary.Finish()) {
		throw duckdb::IOException("Failed to write extension to \"%s\"", temporary_path);
	}
	fs.MoveFile(temporary_path, target);
}

void install_if_needed(duckdb::DatabaseInstance &db, const std::string &version) {
	auto &fs = *duckdb::DBConfig::GetConfig(db).file_system;
	auto target = get_extension_file_path(db, version);
	bool force_install = GetEnvBool(ENV_FORCE_INSTALL, false);

	BK_LOG_INFO("full_file_name=" << target << ", force_install='" << force_install
	                              << "', exist=" << fs.FileExists(target));
	if (!force_install && fs.FileExists(target)) {
		BK_LOG_INFO("Not installing extension: force_install='" << force_install << "', and '" << target
		                                                         << "' exists.");
		return;
	}

	auto url = get_extension_download_url(version);
	BK_LOG_INFO("installing extension from '" << url << "'");
	if (StartsWith(url, HTTP_PREFIX) || StartsWith(url, HTTPS_PREFIX)) {
		install_from_url(fs, target, url);
	} else {
		install_from_file(fs, target, url);
	}
	BK_LOG_INFO("Completed installation");
}

//===--------------------------------------------------------------------===//
// Clean-up of other versions
//===--------------------------------------------------------------------===//

void cleanup_old_versions_and_temp_files(duckdb::DatabaseInstance &db, const std::string &version) {
	static const std::string prefix = std::string(IMPLEMENTATION_EXTENSION_NAME) + ".";
	static const std::string suffix = ".duckdb_extension";
	try {
		auto &fs = *duckdb::DBConfig::GetConfig(db).file_system;
		auto directory = duckdb::ExtensionHelper::ExtensionDirectory(db, fs);
		auto current = get_extension_file_name(version);

		std::function<void(const std::string &, bool)> remove_old_version_file = [&](const std::string &name,
		                                                                              bool is_directory) {
			// Prefix and suffix must not overlap; temporary files end in their UUID and so stay.
			if (name.size() < prefix.size() + suffix.size()) {
				return;
			}
			if (name.compare(0, prefix.size(), prefix) != 0) {
				return;
			}
			if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
				return;
			}
			if (name == current) {
				return;
			}
			fs.RemoveFile(fs.JoinPath(directory, name));
		};
		fs.ListFiles(directory, remove_old_version_file);
	} catch (std::exception &ex) {
		// best effort: whatever is left is tried again at the next start-up
		BK_LOG_INFO("error during best effort clean up of old versions: " << ex.what());
	}
}

//===--------------------------------------------------------------------===//
// Start-up
//===--------------------------------------------------------------------===//

namespace {

//! Unregisters the start-up's capture sink when the start-up ends, however it ends
class SinkRemovalGuard {
public:
	explicit SinkRemovalGuard(std::shared_ptr<log::LogSink> sink)
	    : remove_sink([sink]() { log::RemoveSink(sink->name); }) {
	}
	~SinkRemovalGuard() {
		try {
			remove_sink();
		} catch (...) { // NOLINT: a destructor never throws; the name is ours alone, so removal finds it
		}
		remove_sink = nullptr;
	}
	SinkRemovalGuard(const SinkRemovalGuard &) = delete;
	SinkRemovalGuard &operator=(const SinkRemovalGuard &) = delete;

private:
	std::function<void()> remove_sink;
};

} // namespace

//! Announces the version this start-up goes on with. A function of its own because its record
//! names it: "loc.function" is "verify_latest_available", which readers of the start-up's records
//! look for. Inlined into LoadInternalWrapper, the record would name that instead.
void verify_latest_available(const std::string &version) {
	BK_LOG_INFO("Latest version set to '" << version << "'");
}

void LoadInternalWrapper(duckdb::ExtensionLoader &loader) {
	auto &db = loader.GetDatabaseInstance();
	log::Initialize(log::ContextCallback());

	// Capture of this start-up's records, read by the implementation through the state.
	auto context = std::make_shared<WrapperLogContext>();
	auto sink_name = "bk_wrapper_" + duckdb::UUID::ToString(duckdb::UUID::GenerateRandomUUID());
	auto sink = std::make_shared<WrapperLogSink>(sink_name, log::LogLevel::INFO, context);
	context->sink = sink;
	log::AddSink(sink);
	SinkRemovalGuard sink_removal(sink);

	duckdb::ExtensionInstallInfo install_info;
	install_info.mode = duckdb::ExtensionInstallMode::STATICALLY_LINKED;

	auto &config = duckdb::DBConfig::GetConfig(db);
	auto &state = RegisterWrapperStorageExtension(config, context);

	auto active_load = duckdb::ExtensionManager::Get(db).BeginLoad(WRAPPER_STORAGE_EXTENSION_NAME);
	if (active_load) {
		active_load->FinishLoad(install_info);
	}

	log::CurrentContextGuard current_context(context);
	BK_LOG_INFO("Wrapper started (brimbleton_init)");

	try {
		auto latest = get_latest_version(config);
		verify_latest_available(latest.version);
		install_if_needed(db, latest.version);
		// later loads in this process take the version from here and ask nobody
		setenv(ENV_EXTENSION_VERSION, latest.version.c_str(), 1);
		cleanup_old_versions_and_temp_files(db, latest.version);
		state.version_response = latest.response;
		auto file_path = get_extension_file_path(db, latest.version);
		duckdb::ExtensionHelper::LoadExternalExtension(db, duckdb::FileSystem::GetFileSystem(db), file_path);
	} catch (std::exception &ex) {
		duckdb::ErrorData error(ex);
		if (error.Type() != duckdb::ExceptionType::INVALID) {
			throw; // one of DuckDB's own: unchanged
		}
		throw duckdb::InternalException(error.Message());
	} catch (...) {
		throw duckdb::InternalException("Unrecognized exception type while loading brimbleton extension.");
	}
}

} // namespace bk

extern "C" {
DUCKDB_EXTENSION_API void brimbleton_duckdb_cpp_init(duckdb::ExtensionLoader &loader) {
	bk::LoadInternalWrapper(loader);
}
}
