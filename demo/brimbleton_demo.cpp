// The bootstrap at work, end to end, on this machine only.
//
// Starts a stand-in service API (HTTPS, with a certificate from a throw-away CA) and a
// stand-in download host (HTTP) on 127.0.0.1, opens the official DuckDB engine, loads
// brimbleton with console logging on, and prints what the implementation extension read
// from the bootstrap. Run it twice: the first run (--fresh) downloads and installs the
// implementation, the second finds it installed.

#include "duckdb.hpp"
#include "gzip_helper.hpp"
#include "http_standin.hpp"
#include "test_certificates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string MessageOf(const std::string &record) {
	auto parsed = nlohmann::json::parse(record, nullptr, false);
	if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
		return parsed["message"].get<std::string>();
	}
	return record;
}

//! One line of a listing: long messages are cut short
std::string Shortened(const std::string &text, size_t width = 110) {
	return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

std::string LevelName(int level) {
	static const char *names[] = {"NONE", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
	return level >= 0 && level <= 5 ? names[level] : std::to_string(level);
}

void Section(const std::string &title) {
	std::cout << "\n== " << title << " ==" << std::endl;
}

} // namespace

int main(int argc, char **argv) {
	bool fresh = argc > 1 && std::string(argv[1]) == "--fresh";
	fs::path run_directory = BK_DEMO_DIRECTORY;
	fs::path extension_directory = run_directory / "extensions";
	if (fresh) {
		fs::remove_all(run_directory);
	}
	fs::create_directories(run_directory);

	// The stand-ins: they play the service API host and the extension download host.
	bk::test::TestCertificateAuthority authority;
	bk::test::ScopedCertFileTrust trust(authority.CaFile());
	bk::test::HttpStandin service(authority.Server());
	auto answer = std::string(R"({"extensionVersion":")") + BK_IMPL_VERSION + "\"}";
	service.Serve("/extension_version", answer);

	bk::test::HttpStandin downloads;
	auto download_path = std::string("/v1.4.1/") + duckdb::DuckDB::Platform() + "/brimbleton_impl." +
	                     BK_IMPL_VERSION + ".duckdb_extension.gz";
	downloads.Serve(download_path, bk::test::GzipCompress(ReadFile(BK_IMPL_FILE)));

	::setenv("brimbleton_host", service.HostPort().c_str(), 1);
	::setenv("brimbleton_extension_download_url",
	         downloads.Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz").c_str(), 1);
	::setenv("brimbleton_logging", "info", 1);
	::unsetenv("brimbleton_ext_version");

	// An older version left behind by an earlier install: the start-up removes it.
	auto platform_directory = extension_directory / "v1.4.1" / duckdb::DuckDB::Platform();
	fs::create_directories(platform_directory);
	auto older = platform_directory / "brimbleton_impl.1.0.0.duckdb_extension";
	if (fresh) {
		std::ofstream(older.string()) << "an older implementation";
	}

	Section(fresh ? "run 1: empty extension directory" : "run 2: the implementation is installed already");
	std::cout << "service API (stand-in):   " << service.Url("/extension_version") << " answers " << answer << "\n"
	          << "download host (stand-in): " << downloads.Url(download_path) << "\n"
	          << "extension directory:      " << extension_directory.string() << "\n"
	          << "\nLOAD brimbleton, console logging on (brimbleton_logging=info):" << std::endl;

	duckdb::DBConfig config;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = extension_directory.string();
	duckdb::DuckDB db(nullptr, &config);
	duckdb::Connection con(db);
	auto load = con.Query(std::string("LOAD '") + BK_BRIMBLETON_EXTENSION + "'");
	if (load->HasError()) {
		std::cout << "\nLOAD failed: " << load->GetError() << std::endl;
		return 1;
	}

	Section("what the implementation extension read from the bootstrap");
	auto info = con.Query("SELECT version, response, record_count FROM brimbleton_impl_info()");
	if (info->HasError() || info->RowCount() != 1) {
		std::cout << "brimbleton_impl_info() failed: " << info->GetError() << std::endl;
		return 1;
	}
	std::cout << "implementation loaded:  brimbleton_impl " << info->GetValue(0, 0).ToString() << "\n"
	          << "version answer:         " << info->GetValue(1, 0).ToString() << "\n"
	          << "start-up records:       " << info->GetValue(2, 0).ToString() << std::endl;
	auto records = con.Query("SELECT level, text FROM brimbleton_impl_startup()");
	for (duckdb::idx_t row = 0; row < records->RowCount(); row++) {
		std::cout << "  " << LevelName(records->GetValue(0, row).GetValue<int32_t>()) << "  "
		          << Shortened(MessageOf(records->GetValue(1, row).ToString())) << "\n";
	}

	Section("what happened on disk and on the wire");
	std::cout << "requests to the service API:   " << service.Requests().size() << "\n"
	          << "requests to the download host: " << downloads.Requests().size() << "\n"
	          << "implementation files now:" << std::endl;
	for (auto &entry : fs::directory_iterator(platform_directory)) {
		std::cout << "  " << entry.path().filename().string() << "\n";
	}
	if (fresh) {
		std::cout << "older version " << older.filename().string() << ": "
		          << (fs::exists(older) ? "still there" : "removed by the start-up") << std::endl;
	}
	return 0;
}
