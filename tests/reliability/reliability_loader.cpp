// Child process of the reliability tests: one user process that loads brimbleton.
//
//   brimbleton_reliability_loader <extension directory> [<database path>]
//
// Without a database path it opens an in-memory database and runs LOAD of the built
// bootstrap; with one it opens that path (a "brimbleton:" path makes DuckDB load the
// bootstrap from the extension directory by itself). Everything else comes from the
// environment it was started with. On stdout:
//   LOADED <version>      the implementation stand-in of that version is loaded
//   RECORD <text>         each start-up record the implementation read, in order
//   LOAD-ERROR <message>  the load failed with this DuckDB error (newlines as spaces)
// Exit code 0: loaded; 3: the load failed with a DuckDB error; 4: the child itself failed.
// A crash shows as a signal to the parent.
//
// BK_RELIABILITY_FILE_SIZE_LIMIT=<bytes> limits the size of every file the child writes
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that a write past it fails with EFBIG): a disk that
// fills up under the install, which permission bits cannot stage for root.

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

constexpr int EXIT_LOADED = 0;
constexpr int EXIT_LOAD_ERROR = 3;
constexpr int EXIT_CHILD_FAILED = 4;

std::string OneLine(std::string text) {
	for (auto &c : text) {
		if (c == '\n' || c == '\r') {
			c = ' ';
		}
	}
	return text;
}

int ReportLoadError(const std::string &message) {
	std::cout << "LOAD-ERROR " << OneLine(message) << std::endl;
	return EXIT_LOAD_ERROR;
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 2 || argc > 3) {
		std::cerr << "usage: " << argv[0] << " <extension directory> [<database path>]" << std::endl;
		return EXIT_CHILD_FAILED;
	}
	if (auto limit = std::getenv("BK_RELIABILITY_FILE_SIZE_LIMIT")) {
		rlimit file_size {static_cast<rlim_t>(std::strtoull(limit, nullptr, 10)),
		                  static_cast<rlim_t>(std::strtoull(limit, nullptr, 10))};
		if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
			std::cerr << "cannot limit the file size" << std::endl;
			return EXIT_CHILD_FAILED;
		}
	}

	duckdb::DBConfig config;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = argv[1];

	std::unique_ptr<duckdb::DuckDB> db;
	try {
		db = std::make_unique<duckdb::DuckDB>(argc == 3 ? argv[2] : nullptr, &config);
	} catch (std::exception &ex) {
		// with a "brimbleton:" path the start-up runs while the database opens
		return ReportLoadError(duckdb::ErrorData(ex).Message());
	}
	duckdb::Connection con(*db);
	if (argc == 2) {
		auto load = con.Query(std::string("LOAD '") + BK_BRIMBLETON_EXTENSION + "'");
		if (load->HasError()) {
			return ReportLoadError(load->GetError());
		}
	}

	auto info = con.Query("SELECT version FROM brimbleton_impl_info()");
	if (info->HasError() || info->RowCount() != 1) {
		std::cerr << "brimbleton_impl_info() failed: " << info->GetError() << std::endl;
		return EXIT_CHILD_FAILED;
	}
	std::cout << "LOADED " << info->GetValue(0, 0).ToString() << "\n";
	auto records = con.Query("SELECT text FROM brimbleton_impl_startup()");
	if (records->HasError()) {
		std::cerr << "brimbleton_impl_startup() failed: " << records->GetError() << std::endl;
		return EXIT_CHILD_FAILED;
	}
	for (duckdb::idx_t row = 0; row < records->RowCount(); row++) {
		std::cout << "RECORD " << OneLine(records->GetValue(0, row).ToString()) << "\n";
	}
	std::cout.flush();
	return EXIT_LOADED;
}
