// One start-up in a new process, for startup_benchmark: a program that, like a user's, links
// only the DuckDB engine (no OpenSSL of its own), opens an in-memory database on an extension
// directory, runs a first query, then times the given queries and measures their peak RSS.
//
//   startup_probe [--preload <library>]... [--openssl-init] <extension directory> <query>...
//
// --preload loads a library (RTLD_GLOBAL) before the database is opened; --openssl-init then
// initialises the preloaded OpenSSL as cpp-httplib does when a file that holds it is loaded.
//
// Prints "<microseconds> <baseline RSS kB> <peak RSS kB> <1 when the peak was reset, else 0>".
// The peak is reset to the current RSS just before the queries (/proc/self/clear_refs "5");
// where the kernel refuses, the baseline is the peak so far instead.

#include "duckdb.hpp"

#include <chrono>
#include <cstdint>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <openssl/ssl.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

long StatusKilobytes(const std::string &field) {
	std::ifstream in("/proc/self/status");
	std::string line;
	while (std::getline(in, line)) {
		if (line.compare(0, field.size() + 1, field + ":") == 0) {
			return std::stol(line.substr(field.size() + 1));
		}
	}
	throw std::runtime_error("no " + field + " in /proc/self/status");
}

bool ResetPeakRss() {
	std::ofstream clear("/proc/self/clear_refs");
	clear << "5";
	clear.flush();
	return static_cast<bool>(clear);
}

void Run(duckdb::Connection &connection, const std::string &sql) {
	auto result = connection.Query(sql);
	if (result->HasError()) {
		throw std::runtime_error(sql + " failed: " + result->GetError());
	}
}

} // namespace

int main(int argc, char **argv) {
	try {
		std::vector<std::string> arguments(argv + 1, argv + argc);
		size_t next = 0;
		while (next + 1 < arguments.size() && arguments[next] == "--preload") {
			if (!dlopen(arguments[next + 1].c_str(), RTLD_NOW | RTLD_GLOBAL)) {
				throw std::runtime_error("cannot preload " + arguments[next + 1] + ": " + dlerror());
			}
			next += 2;
		}
		if (next < arguments.size() && arguments[next] == "--openssl-init") {
			// looked up, not linked: this program links the engine only
			using InitFunction = int (*)(uint64_t, const void *);
			auto init = reinterpret_cast<InitFunction>(dlsym(RTLD_DEFAULT, "OPENSSL_init_ssl"));
			if (!init || !init(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr)) {
				throw std::runtime_error("--openssl-init: OpenSSL is not preloaded or does not initialise");
			}
			next++;
		}
		if (next >= arguments.size()) {
			throw std::runtime_error("usage: startup_probe [--preload <library>]... <extension directory> <query>...");
		}
		duckdb::DBConfig config;
		config.options.allow_unsigned_extensions = true;
		config.options.extension_directory = arguments[next++];
		duckdb::DuckDB db(nullptr, &config);
		duckdb::Connection connection(db);
		Run(connection, "SELECT 42");

		bool reset = ResetPeakRss();
		auto baseline = reset ? StatusKilobytes("VmRSS") : StatusKilobytes("VmHWM");
		auto start = std::chrono::steady_clock::now();
		for (; next < arguments.size(); next++) {
			Run(connection, arguments[next]);
		}
		auto micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
		auto peak = StatusKilobytes("VmHWM");
		std::cout << micros << " " << baseline << " " << peak << " " << (reset ? 1 : 0) << std::endl;
		return 0;
	} catch (std::exception &ex) {
		std::cerr << "startup_probe: " << ex.what() << std::endl;
		return 1;
	}
}
