//===----------------------------------------------------------------------===//
// brimbleton tests
//
// tests/end_to_end/end_to_end_fixture.hpp
//
// What every end-to-end case starts from: the built brimbleton.duckdb_extension, the
// official engine, a stand-in service API (HTTPS, certificate from a throw-away CA) and a
// stand-in download host (HTTP) on 127.0.0.1, a fresh extension directory, and an
// environment cleared of every brimbleton_ variable. The implementation stand-in shows
// through SQL what it read from the bootstrap.
//===----------------------------------------------------------------------===//

#pragma once

#include "duckdb.hpp"
#include "duckdb/main/config.hpp"
#include "http_standin.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_directory.hpp"
#include "support/text.hpp"
#include "test_certificates.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef BK_BRIMBLETON_EXTENSION
#error "BK_BRIMBLETON_EXTENSION must name the built brimbleton.duckdb_extension"
#endif

extern char **environ;

namespace bk {
namespace test {

//! The answer of the stand-in service unless a case scripts another
constexpr const char *SERVICE_ANSWER = R"({"extensionVersion":"1.2.4"})";
//! DuckDB's version level of the extension directory and of the download URL
constexpr const char *REVISION = "v1.4.1";
//! What DuckDB's loader puts around an exception that leaves the bootstrap's entry point
inline std::string EntryPointFailure() {
	return std::string("Initialization function \"brimbleton_duckdb_cpp_init\" from file \"") +
	       BK_BRIMBLETON_EXTENSION + "\" threw an exception";
}

//! One start-up record as the implementation stand-in read it during its load
struct StartupRecord {
	int level = 0;
	std::string text;
	bool raw = false;
	//! The parsed record; null when the text is not JSON
	nlohmann::json json;

	std::string Member(const char *name) const {
		return json.is_object() && json.contains(name) && json[name].is_string() ? json[name].get<std::string>()
		                                                                         : std::string();
	}
	std::string Message() const {
		return Member("message");
	}
	std::string Function() const {
		return Member("loc.function");
	}
	std::string FileName() const {
		return Member("loc.filename");
	}
};

//! What brimbleton_impl_info() shows
struct ImplInfo {
	bool found = false;
	std::string version;
	std::string response;
	int record_count = -1;
	int current_record_count = -1;
};

//! Index of the first record with this message, or -1
inline int IndexOfMessage(const std::vector<StartupRecord> &records, const std::string &message) {
	for (size_t i = 0; i < records.size(); i++) {
		if (records[i].Message() == message) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

//! Whether any record's message begins with `prefix`
inline bool HasMessageStartingWith(const std::vector<StartupRecord> &records, const std::string &prefix) {
	return std::any_of(records.begin(), records.end(),
	                   [&](const StartupRecord &record) { return record.Message().rfind(prefix, 0) == 0; });
}

//! The messages, one a line, for failure output
inline std::string Messages(const std::vector<StartupRecord> &records) {
	std::string text;
	for (auto &record : records) {
		text += "  " + record.Message() + "\n";
	}
	return text;
}

//! One database and a connection to it
struct Database {
	std::unique_ptr<duckdb::DuckDB> db;
	std::unique_ptr<duckdb::Connection> con;

	duckdb::DBConfig &Config() {
		return duckdb::DBConfig::GetConfig(*db->instance);
	}
	//! Whether the configuration holds the bootstrap's placeholder storage extension
	bool HasWrapperStorageExtension() {
		auto &map = Config().storage_extensions;
		return map.find("__brimbleton_wrapper__") != map.end();
	}
	bool ExtensionIsLoaded(const std::string &name) {
		return db->instance->ExtensionIsLoaded(name);
	}
};

class BootstrapEndToEndTest : public ::testing::Test {
public:
	void SetUp() override {
		ClearBrimbletonEnvironment();
		extension_directory = (std::filesystem::path(temp.path) / "extensions").string();
		platform_directory =
		    (std::filesystem::path(extension_directory) / REVISION / duckdb::DuckDB::Platform()).string();

		authority = std::make_unique<TestCertificateAuthority>();
		trust = std::make_unique<ScopedCertFileTrust>(authority->CaFile());

		downloads = std::make_unique<HttpStandin>();
		for (auto version : {"1.2.3", "1.2.4"}) {
			downloads->Serve(DownloadPath(version), GzippedImplStandin(version));
		}
		env.Set("brimbleton_extension_download_url",
		        downloads->Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz"));

		UseService(authority->Server());
		service->Serve("/extension_version", SERVICE_ANSWER);
	}

	//! Replaces the service stand-in by one with this certificate and points brimbleton_host at it
	void UseService(const CertificatePair &certificate, bool accept_plain_http = false) {
		service = std::make_unique<HttpStandin>(certificate, accept_plain_http);
		env.Set("brimbleton_host", service->HostPort());
	}

	static std::string ImplStandinFile(const std::string &version) {
		if (version == "1.2.3") {
			return BK_IMPL_STANDIN_1_2_3;
		}
		if (version == "1.2.4") {
			return BK_IMPL_STANDIN_1_2_4;
		}
		throw std::invalid_argument("no implementation stand-in of version " + version);
	}
	//! The gzip stream of the stand-in file of `version`, as the download host serves it
	static std::string GzippedImplStandin(const std::string &version) {
		ImplStandinFile(version); // refuses an unknown version
		return ReadFile(std::string(BK_IMPL_STANDIN_DOWNLOAD_DIRECTORY) + "/brimbleton_impl." + version +
		                ".duckdb_extension.gz");
	}
	static std::string ImplFileName(const std::string &version) {
		return "brimbleton_impl." + version + ".duckdb_extension";
	}
	static std::string DownloadPath(const std::string &version) {
		return std::string("/") + REVISION + "/" + duckdb::DuckDB::Platform() + "/brimbleton_impl." + version +
		       ".duckdb_extension.gz";
	}
	//! Where the bootstrap installs the implementation file of `version`
	std::string InstalledFile(const std::string &version) const {
		return (std::filesystem::path(platform_directory) / ImplFileName(version)).string();
	}
	//! Puts a file into the platform level of the extension directory, as an earlier run would have
	void PlaceInExtensionDirectory(const std::string &name, const std::string &content) {
		std::filesystem::create_directories(platform_directory);
		WriteFile((std::filesystem::path(platform_directory) / name).string(), content);
	}

	//! A configuration that loads our unsigned files and keeps extensions in the temporary directory
	std::unique_ptr<duckdb::DBConfig> NewConfig() const {
		auto config = std::make_unique<duckdb::DBConfig>();
		config->options.allow_unsigned_extensions = true;
		config->options.extension_directory = extension_directory;
		return config;
	}
	//! An in-memory database with NewConfig()
	Database Open() const {
		auto config = NewConfig();
		Database database;
		database.db = std::make_unique<duckdb::DuckDB>(nullptr, config.get());
		database.con = std::make_unique<duckdb::Connection>(*database.db);
		return database;
	}

	//! LOAD of the built bootstrap; the error text, or empty on success
	static std::string Load(duckdb::Connection &con) {
		auto result = con.Query(std::string("LOAD '") + BK_BRIMBLETON_EXTENSION + "'");
		return result->HasError() ? result->GetError() : std::string();
	}

	static duckdb::unique_ptr<duckdb::MaterializedQueryResult> Query(duckdb::Connection &con, const std::string &sql) {
		auto result = con.Query(sql);
		EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
		return result;
	}

	static ImplInfo Info(duckdb::Connection &con) {
		ImplInfo info;
		auto result = Query(con, "SELECT found, version, response, record_count, current_record_count "
		                         "FROM brimbleton_impl_info()");
		if (result->HasError() || result->RowCount() != 1) {
			ADD_FAILURE() << "brimbleton_impl_info() gave no row";
			return info;
		}
		info.found = result->GetValue(0, 0).GetValue<bool>();
		info.version = result->GetValue(1, 0).ToString();
		info.response = result->GetValue(2, 0).ToString();
		info.record_count = result->GetValue(3, 0).GetValue<int32_t>();
		info.current_record_count = result->GetValue(4, 0).GetValue<int32_t>();
		return info;
	}

	static std::vector<StartupRecord> Records(duckdb::Connection &con) {
		std::vector<StartupRecord> records;
		auto result = Query(con, "SELECT level, text, raw FROM brimbleton_impl_startup()");
		if (result->HasError()) {
			return records;
		}
		for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
			StartupRecord record;
			record.level = result->GetValue(0, row).GetValue<int32_t>();
			record.text = result->GetValue(1, row).ToString();
			record.raw = result->GetValue(2, row).GetValue<bool>();
			record.json = nlohmann::json::parse(record.text, nullptr, false);
			EXPECT_TRUE(record.json.is_object()) << "not a JSON record: " << record.text;
			records.push_back(std::move(record));
		}
		return records;
	}

	//! The version the bootstrap left in the process environment; "<unset>" when none
	static std::string ExtVersionVariable() {
		auto value = std::getenv("brimbleton_ext_version");
		return value ? value : "<unset>";
	}

	//! Every request the download host received carries no token, in no header and not in its target
	void ExpectNoTokenOnPlainHttp(const std::vector<std::string> &tokens) const {
		for (auto &request : downloads->Requests()) {
			EXPECT_FALSE(request.HasHeader("x-bk-token")) << request.target;
			for (auto &token : tokens) {
				EXPECT_FALSE(Contains(request.target, token)) << request.target;
				for (auto &header : request.headers) {
					EXPECT_FALSE(Contains(header.second, token)) << header.first << ": " << header.second;
				}
			}
		}
		for (auto &request : service->Requests()) {
			if (request.scheme == "http") {
				EXPECT_FALSE(request.HasHeader("x-bk-token")) << "plain-HTTP request to the service " << request.target;
			}
		}
	}

	//! Checks what the implementation stand-in read from a start-up that completed with `version` and
	//! `response`, and gives back the records it read (the first is the start-up's first record)
	static std::vector<StartupRecord> ExpectCompletedStartup(duckdb::Connection &con, const std::string &version,
	                                                         const std::string &response) {
		auto info = Info(con);
		EXPECT_TRUE(info.found);
		EXPECT_EQ(info.version, version);
		EXPECT_EQ(info.response, response);
		// the capture ended with the start-up: the sink is gone from the registry and holds nothing
		EXPECT_EQ(info.current_record_count, 0);
		auto records = Records(con);
		EXPECT_FALSE(records.empty());
		if (!records.empty()) {
			EXPECT_EQ(records[0].Message(), "Wrapper started (brimbleton_init)");
		}
		return records;
	}

	//! No record text holds any of these tokens
	static void ExpectNoTokenInRecords(const std::vector<StartupRecord> &records,
	                                   const std::vector<std::string> &tokens) {
		for (auto &record : records) {
			for (auto &token : tokens) {
				EXPECT_FALSE(Contains(record.text, token)) << record.text;
			}
		}
	}

	// Declared first, destroyed last: every variable is put back after the databases and stand-ins are gone.
	ScopedEnv env;
	TempDir temp {"bk_e2e_"};
	std::string extension_directory;
	std::string platform_directory;
	std::unique_ptr<TestCertificateAuthority> authority;
	std::unique_ptr<ScopedCertFileTrust> trust;
	std::unique_ptr<HttpStandin> downloads;
	std::unique_ptr<HttpStandin> service;

private:
	//! Unsets every brimbleton_ variable in any letter case, and the ones a load may set, in both forms
	void ClearBrimbletonEnvironment() {
		std::vector<std::string> names = {"brimbleton_ext_version",
		                                  "brimbleton_host",
		                                  "brimbleton_token",
		                                  "brimbleton_ext_version_check_port",
		                                  "brimbleton_extension_download_url",
		                                  "brimbleton_force_install",
		                                  "brimbleton_allow_http_fallback",
		                                  "brimbleton_logging",
		                                  "brimbleton_logging_format"};
		for (char **entry = environ; entry && *entry; entry++) {
			std::string name(*entry,
			                 std::strchr(*entry, '=') ? std::strchr(*entry, '=') - *entry : std::strlen(*entry));
			std::string lower = name;
			std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
			if (lower.rfind("brimbleton_", 0) == 0) {
				names.push_back(name);
			}
		}
		for (auto &name : names) {
			std::string upper = name;
			std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
			env.Unset(name);
			env.Unset(upper);
		}
		env.Unset("BK_IMPL_STANDIN_THROW");
	}
};

} // namespace test
} // namespace bk
