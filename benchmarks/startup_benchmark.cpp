// Start-up costs of the bootstrap against plain DuckDB, side by side in one run, on the
// official engine against the stand-in service API (HTTPS, throw-away CA) and the stand-in
// download host on 127.0.0.1:
//
//   warm    LOAD of brimbleton with the implementation installed, against a direct LOAD of the
//           same implementation file; each LOAD in a fresh database instance, the sides
//           interleaved; also without the pinned version (the version request over HTTPS),
//           an extension that does nothing (DuckDB's own cost of a LOAD), and the first LOAD
//           in a new process (dlopen of the files included)
//   cold    first LOAD that downloads and installs (fresh extension directory each time),
//           against DuckDB's own INSTALL ... FROM '<repository>' + LOAD of the same gzip file,
//           on the disk and, where there is one, on a tmpfs
//   parts   where the warm start's extra time goes: each step of the start-up on its own
//   memory  peak RSS growth of a cold start with a large implementation file, against its size
//   logging medians from Google Benchmark JSON files given with --logging-results
//
// Prints one table. Performance figures only: nothing here is a test.

#include "duckdb.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "duckdb/main/extension_install_info.hpp"
#include "duckdb/main/extension_manager.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/registered_capture.hpp"
#include "support/temp_directory.hpp"
#include "gzip_helper.hpp"
#include "http_standin.hpp"
#include "logging/log.hpp"
#include "test_certificates.hpp"
#include "wrapper_extension_state.hpp"
#include "wrapper_init.hpp"
#include "wrapper_log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using bk::test::ReadFile;
using bk::test::WriteFile;

const std::string IMPL_VERSION = BK_IMPL_VERSION;
const std::string PLATFORM_DIRECTORY = std::string("v1.4.1/") + duckdb::DuckDB::Platform();
//! The scratch directories' names: <parent>/bk-bench-XXXXXX
const std::string SCRATCH_PREFIX = "bk-bench-";

//===--------------------------------------------------------------------===//
// Small helpers
//===--------------------------------------------------------------------===//

double MicrosSince(Clock::time_point start) {
	return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Quantile(std::vector<double> values, double q) {
	if (values.empty()) {
		return 0;
	}
	std::sort(values.begin(), values.end());
	auto position = q * static_cast<double>(values.size() - 1);
	auto below = static_cast<size_t>(position);
	auto above = std::min(below + 1, values.size() - 1);
	auto weight = position - static_cast<double>(below);
	return values[below] * (1 - weight) + values[above] * weight;
}

double Median(const std::vector<double> &values) {
	return Quantile(values, 0.5);
}

//! "12.3 us", "4.56 ms", "1.23 s" from microseconds
std::string FormatMicros(double micros) {
	std::ostringstream out;
	out << std::fixed;
	if (micros < 1) {
		out << std::setprecision(1) << micros * 1000 << " ns";
	} else if (micros < 1000) {
		out << std::setprecision(1) << micros << " us";
	} else if (micros < 1000 * 1000) {
		out << std::setprecision(2) << micros / 1000 << " ms";
	} else {
		out << std::setprecision(2) << micros / 1e6 << " s";
	}
	return out.str();
}

std::string FormatRatio(double ratio) {
	std::ostringstream out;
	out << std::fixed << std::setprecision(2) << ratio << "x";
	return out.str();
}

std::string FormatMegabytes(double kilobytes) {
	std::ostringstream out;
	out << std::fixed << std::setprecision(1) << kilobytes / 1024 << " MiB";
	return out.str();
}

//! The kind of file system a directory is on, by its magic number
std::string FileSystemKind(const std::string &path) {
	struct statfs info {};
	if (::statfs(path.c_str(), &info) != 0) {
		return "?";
	}
	switch (static_cast<unsigned long>(info.f_type)) {
	case 0xEF53:
		return "ext4";
	case 0x01021994:
		return "tmpfs";
	case 0x58465342:
		return "xfs";
	case 0x9123683E:
		return "btrfs";
	case 0x794C7630:
		return "overlayfs";
	default: {
		std::ostringstream out;
		out << "0x" << std::hex << info.f_type;
		return out.str();
	}
	}
}

std::string LoadAverage() {
	std::ifstream in("/proc/loadavg");
	std::string one, five, fifteen;
	in >> one >> five >> fifteen;
	return one + " " + five + " " + fifteen;
}


//===--------------------------------------------------------------------===//
// DuckDB
//===--------------------------------------------------------------------===//

//! An in-memory database on `extension_directory`. One worker thread: a LOAD runs on the caller's
//! thread, and hundreds of databases are opened here, each otherwise starting a thread per core.
std::unique_ptr<duckdb::DuckDB> OpenDatabase(const std::string &extension_directory) {
	duckdb::DBConfig config;
	config.options.maximum_threads = 1;
	config.options.allow_unsigned_extensions = true;
	config.options.extension_directory = extension_directory;
	return duckdb::make_uniq<duckdb::DuckDB>(nullptr, &config);
}

void Run(duckdb::Connection &connection, const std::string &sql) {
	auto result = connection.Query(sql);
	if (result->HasError()) {
		throw std::runtime_error(sql + " failed: " + result->GetError());
	}
}

//! Opens a fresh database on `extension_directory` and times the queries in it, in microseconds.
//! A first query runs before the clock starts: what a database's first statement costs is the
//! same on every side and not part of a LOAD.
struct Elapsed {
	//! Wall-clock microseconds
	double wall;
	//! Microseconds of CPU time of the whole process (every thread)
	double cpu;
};

double ProcessCpuMicros() {
	timespec now {};
	::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

Elapsed TimeQueriesWithCpu(const std::string &extension_directory, const std::vector<std::string> &queries) {
	auto db = OpenDatabase(extension_directory);
	duckdb::Connection connection(*db);
	Run(connection, "SELECT 42");
	auto cpu_start = ProcessCpuMicros();
	auto start = Clock::now();
	for (auto &query : queries) {
		Run(connection, query);
	}
	auto wall = MicrosSince(start);
	return Elapsed {wall, ProcessCpuMicros() - cpu_start};
}

double TimeQueries(const std::string &extension_directory, const std::vector<std::string> &queries) {
	return TimeQueriesWithCpu(extension_directory, queries).wall;
}

std::string LoadStatement(const std::string &path) {
	return "LOAD '" + path + "'";
}

void PinVersion(bool pinned) {
	if (pinned) {
		::setenv("brimbleton_ext_version", IMPL_VERSION.c_str(), 1);
	} else {
		::unsetenv("brimbleton_ext_version");
	}
}

//===--------------------------------------------------------------------===//
// Start-ups in new processes (startup_probe)
//===--------------------------------------------------------------------===//

//! Runs the probe with `arguments` and `overrides` added to the environment; its standard output,
//! kept in `output_file` until it is read
std::string RunProbe(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &overrides,
                     const std::string &output_file) {
	std::vector<std::string> argument_text {BK_STARTUP_PROBE};
	argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
	bk::test::EnvChanges changes(overrides.begin(), overrides.end());
	bk::test::SpawnedProcess probe(argument_text, changes, output_file, std::string(),
	                               bk::test::ChildStderr::Inherited);
	auto result = probe.Wait(std::chrono::hours(1));
	fs::remove(output_file);
	if (!result.exited || result.exit_code != 0) {
		throw std::runtime_error("the probe failed (" + result.Describe() + ")");
	}
	return result.output;
}

struct ProbeFigures {
	double micros;
	long baseline_kb;
	long peak_kb;
	bool reset;
};

//! Times `queries` in a new process on `extension_directory`, after loading `preload` libraries
//! (an entry that starts with "--" is passed to the probe as it is)
ProbeFigures RunInNewProcess(const std::string &extension_directory, const std::vector<std::string> &queries,
                             const std::map<std::string, std::string> &overrides,
                             const std::vector<std::string> &preload = {}) {
	std::vector<std::string> arguments;
	for (auto &library : preload) {
		if (library.compare(0, 2, "--") == 0) {
			arguments.push_back(library);
			continue;
		}
		arguments.push_back("--preload");
		arguments.push_back(library);
	}
	arguments.push_back(extension_directory);
	arguments.insert(arguments.end(), queries.begin(), queries.end());
	std::istringstream in(RunProbe(arguments, overrides, extension_directory + ".probe-output"));
	ProbeFigures figures {};
	int reset = 0;
	if (!(in >> figures.micros >> figures.baseline_kb >> figures.peak_kb >> reset)) {
		throw std::runtime_error("the probe printed no figures");
	}
	figures.reset = reset != 0;
	return figures;
}

//===--------------------------------------------------------------------===//
// The table
//===--------------------------------------------------------------------===//

struct Row {
	std::string section;
	std::string name;
	std::string median;
	std::string spread;
	std::string count;
	std::string ratio;
	std::string paired;
	std::string target;
	std::string verdict;
};

constexpr size_t COLUMNS = 9;

class Table {
public:
	//! A timed case; with a baseline (measured in the same rounds) its ratio of medians, the median of
	//! its ratios round by round, and the target the ratio of medians is held to
	void Timing(const std::string &section, const std::string &name, const std::vector<double> &micros,
	            const std::vector<double> *baseline = nullptr, std::optional<double> target = std::nullopt) {
		Row row {section,
		         name,
		         FormatMicros(Median(micros)),
		         FormatMicros(Quantile(micros, 0.1)) + " .. " + FormatMicros(Quantile(micros, 0.9)),
		         std::to_string(micros.size()),
		         "",
		         "",
		         "",
		         ""};
		if (baseline) {
			auto ratio = Median(micros) / Median(*baseline);
			row.ratio = FormatRatio(ratio);
			std::vector<double> round_ratios;
			for (size_t i = 0; i < micros.size() && i < baseline->size(); i++) {
				round_ratios.push_back(micros[i] / (*baseline)[i]);
			}
			row.paired = FormatRatio(Median(round_ratios));
			if (target) {
				row.target = "<= " + FormatRatio(*target);
				row.verdict = ratio <= *target ? "met" : "MISSED";
			}
		}
		rows.push_back(row);
	}
	void Text(const std::string &section, const std::string &name, const std::string &median,
	          const std::string &ratio = std::string(), const std::string &spread = std::string(),
	          const std::string &count = std::string()) {
		rows.push_back(Row {section, name, median, spread, count, ratio, "", "", ""});
	}
	void Print(std::ostream &out) const {
		Row head {"section", "case", "median", "p10 .. p90", "n", "ratio", "paired", "target", ""};
		std::vector<size_t> width(COLUMNS, 0);
		auto cells_of = [](const Row &row) {
			return std::vector<const std::string *> {&row.section, &row.name,   &row.median, &row.spread, &row.count,
			                                         &row.ratio,   &row.paired, &row.target, &row.verdict};
		};
		auto measure = [&](const Row &row) {
			auto cells = cells_of(row);
			for (size_t i = 0; i < COLUMNS; i++) {
				width[i] = std::max(width[i], cells[i]->size());
			}
		};
		measure(head);
		for (auto &row : rows) {
			measure(row);
		}
		auto print = [&](const Row &row) {
			auto cells = cells_of(row);
			std::string line;
			for (size_t i = 0; i < COLUMNS; i++) {
				auto cell = *cells[i];
				bool right = i == 2 || i == 4 || i == 5 || i == 6;
				std::string pad(width[i] - cell.size(), ' ');
				line += right ? pad + cell : cell + pad;
				line += "  ";
			}
			while (!line.empty() && line.back() == ' ') {
				line.pop_back();
			}
			out << line << "\n";
		};
		print(head);
		std::string previous;
		for (auto &row : rows) {
			if (row.section != previous && !previous.empty()) {
				out << "\n";
			}
			previous = row.section;
			print(row);
		}
		out.flush();
	}

private:
	std::vector<Row> rows;
};

//===--------------------------------------------------------------------===//
// The benchmark
//===--------------------------------------------------------------------===//

struct Options {
	int warm_iterations = 150;
	int process_iterations = 15;
	int cold_iterations = 25;
	int memory_runs = 3;
	int parts_databases = 100;
	int64_t memory_file_bytes = 50ll * 1024 * 1024;
	fs::path scratch_parent = fs::temp_directory_path();
	std::vector<std::string> logging_results;
};

//! Side by side: each round runs every side once, in an order that rotates from round to round
std::vector<std::vector<double>> Interleave(int rounds, const std::vector<std::function<double()>> &sides) {
	std::vector<std::vector<double>> samples(sides.size());
	for (int round = 0; round < rounds; round++) {
		for (size_t k = 0; k < sides.size(); k++) {
			auto side = (k + static_cast<size_t>(round)) % sides.size();
			samples[side].push_back(sides[side]());
		}
	}
	return samples;
}

//! Per call, in microseconds: the medians of batches of `batch` calls
std::vector<double> TimeCalls(int batches, int batch, const std::function<void()> &call) {
	std::vector<double> per_call;
	for (int i = 0; i < batches; i++) {
		auto start = Clock::now();
		for (int j = 0; j < batch; j++) {
			call();
		}
		per_call.push_back(MicrosSince(start) / batch);
	}
	return per_call;
}

//! The implementation file with incompressible bytes inserted before DuckDB's 512-byte footer,
//! to `size` bytes in all. The ELF part is unchanged and dlopen never reads past it.
void WritePaddedImplementation(const std::string &source, const std::string &target, int64_t size) {
	static constexpr size_t FOOTER_SIZE = 512;
	auto original = ReadFile(source);
	if (original.size() < FOOTER_SIZE || static_cast<int64_t>(original.size()) >= size) {
		throw std::runtime_error("cannot pad " + source + " to " + std::to_string(size) + " bytes");
	}
	std::string padded;
	padded.reserve(static_cast<size_t>(size));
	padded.append(original, 0, original.size() - FOOTER_SIZE);
	std::mt19937_64 random(20240501);
	auto padding = static_cast<size_t>(size) - original.size();
	while (padding >= 8) {
		uint64_t word = random();
		padded.append(reinterpret_cast<const char *>(&word), 8);
		padding -= 8;
	}
	padded.append(padding, '\x5a');
	padded.append(original, original.size() - FOOTER_SIZE, FOOTER_SIZE);
	WriteFile(target, padded);
}

//! Reads the Google Benchmark JSON files and adds the medians (or the single runs) to the table
void AddLoggingResults(Table &table, const std::vector<std::string> &files) {
	// Google Benchmark writes counters that have no value (a coefficient of variation of 0) as nan,
	// which is no JSON: read them as null.
	static const std::regex not_a_number(R"(:\s*-?(nan|inf)\b)", std::regex::icase);
	for (auto &file : files) {
		auto document = nlohmann::json::parse(std::regex_replace(ReadFile(file), not_a_number, ": null"));
		bool has_aggregates = false;
		for (auto &entry : document["benchmarks"]) {
			if (entry.value("aggregate_name", "") == "median") {
				has_aggregates = true;
			}
		}
		for (auto &entry : document["benchmarks"]) {
			auto aggregate = entry.value("aggregate_name", "");
			if (has_aggregates ? aggregate != "median" : !aggregate.empty()) {
				continue;
			}
			auto name = entry.value("run_name", entry.value("name", "?"));
			auto unit = entry.value("time_unit", "ns");
			double scale = unit == "ns" ? 1e-3 : unit == "us" ? 1 : unit == "ms" ? 1e3 : 1e6;
			auto micros = entry.value("real_time", 0.0) * scale;
			auto binary = fs::path(file).stem().string();
			table.Text("logging", binary + ": " + name, FormatMicros(micros));
		}
	}
}

//! One run: the stand-ins, the scratch directories, and the table each section adds its rows to
class StartupBenchmark {
public:
	StartupBenchmark(const Options &options_p, Clock::time_point run_start_p)
	    : options(options_p), run_start(run_start_p), scratch(SCRATCH_PREFIX, options.scratch_parent),
	      trust(authority.CaFile()), service(authority.Server()) {
		if (fs::is_directory("/dev/shm") && FileSystemKind("/dev/shm") == "tmpfs" &&
		    FileSystemKind(scratch.path) != "tmpfs") {
			tmpfs_scratch.emplace(SCRATCH_PREFIX, "/dev/shm");
		}
		service.Serve("/extension_version", "{\"extensionVersion\":\"" + IMPL_VERSION + "\"}");
		implementation_gzip = bk::test::GzipCompress(ReadFile(BK_IMPL_FILE));
		versioned_name = "brimbleton_impl." + IMPL_VERSION + ".duckdb_extension";
		downloads.Serve("/" + PLATFORM_DIRECTORY + "/" + versioned_name + ".gz", implementation_gzip);
		downloads.Serve("/repository/" + PLATFORM_DIRECTORY + "/brimbleton_impl.duckdb_extension.gz",
		                implementation_gzip);
		repository = downloads.Url("/repository");

		::setenv("brimbleton_host", service.HostPort().c_str(), 1);
		::setenv("brimbleton_extension_download_url",
		         downloads.Url("/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz").c_str(), 1);
		for (auto name : {"brimbleton_logging", "BRIMBLETON_LOGGING", "brimbleton_force_install", "brimbleton_token",
		                  "BRIMBLETON_TOKEN", "brimbleton_ext_version_check_port"}) {
			::unsetenv(name);
		}
		auto implementation_size = static_cast<double>(fs::file_size(BK_IMPL_FILE));
		std::cout << "implementation stand-in: " << BK_IMPL_FILE << " (" << FormatMegabytes(implementation_size / 1024)
		          << ", " << FormatMegabytes(static_cast<double>(implementation_gzip.size()) / 1024) << " gzip)\n"
		          << "bootstrap: " << BK_BRIMBLETON_EXTENSION << " ("
		          << FormatMegabytes(static_cast<double>(fs::file_size(BK_BRIMBLETON_EXTENSION)) / 1024) << ")\n"
		          << "scratch: " << scratch.path << " (" << FileSystemKind(scratch.path) << ")"
		          << std::endl;
	}

	//! LOAD of brimbleton with the implementation installed against a direct LOAD of the same file,
	//! each in a fresh database instance; then the records a warm start keeps
	void Warm() {
		warm_directory = (fs::path(scratch.path) / "warm").string();
		PinVersion(true);
		TimeQueries(warm_directory, {LoadStatement(BK_BRIMBLETON_EXTENSION)}); // installs; first dlopen of both
		installed_file = (fs::path(warm_directory) / PLATFORM_DIRECTORY / versioned_name).string();
		if (!fs::exists(installed_file)) {
			throw std::runtime_error("the first LOAD did not install " + installed_file);
		}
		// wall-clock times come back from the sides, CPU times are kept here
		std::vector<std::vector<double>> warm_cpu(4);
		auto warm_side = [&](size_t index, const std::string &path, std::optional<bool> pin) {
			return [&, index, path, pin]() {
				if (pin) {
					// unpinned: the start-up pins the version again, so it is taken away before each round
					PinVersion(*pin);
				}
				auto elapsed = TimeQueriesWithCpu(warm_directory, {LoadStatement(path)});
				warm_cpu[index].push_back(elapsed.cpu);
				return elapsed.wall;
			};
		};
		std::vector<std::function<double()>> warm_sides {
		    warm_side(0, installed_file, std::nullopt), warm_side(1, BK_BRIMBLETON_EXTENSION, true),
		    warm_side(2, BK_BRIMBLETON_EXTENSION, false), warm_side(3, BK_NOOP_EXTENSION, std::nullopt)};
		std::cout << Stamp() << "warm start: " << options.warm_iterations << " rounds ..." << std::endl;
		Interleave(3, warm_sides); // warm-up: first TLS context, caches
		for (auto &cpu : warm_cpu) {
			cpu.clear();
		}
		warm = Interleave(options.warm_iterations, warm_sides);
		table.Timing("warm", "LOAD implementation file directly (baseline)", warm[0]);
		table.Timing("warm", "LOAD brimbleton, version pinned", warm[1], &warm[0], 1.05);
		table.Timing("warm", "LOAD brimbleton, version requested over HTTPS", warm[2], &warm[0]);
		table.Text("warm", "  the version request (difference of medians)",
		           FormatMicros(Median(warm[2]) - Median(warm[1])));
		table.Timing("warm", "LOAD of an extension that does nothing", warm[3], &warm[0]);
		table.Timing("warm, CPU time", "LOAD implementation file directly (baseline)", warm_cpu[0]);
		table.Timing("warm, CPU time", "LOAD brimbleton, version pinned", warm_cpu[1], &warm_cpu[0], 1.05);
		table.Timing("warm, CPU time", "LOAD of an extension that does nothing", warm_cpu[3], &warm_cpu[0]);

		// records a warm start keeps for the implementation
		{
			PinVersion(true);
			auto db = OpenDatabase(warm_directory);
			duckdb::Connection connection(*db);
			Run(connection, LoadStatement(BK_BRIMBLETON_EXTENSION));
			auto info = connection.Query("SELECT record_count FROM brimbleton_impl_info()");
			if (!info->HasError() && info->RowCount() == 1) {
				warm_record_count = info->GetValue(0, 0).ToString();
			}
		}
	}

	//! The first LOAD in a new process (startup_probe), on the warm extension directory
	void WarmInNewProcess() {
		// startup_probe links the engine only, as a user's program does: the bootstrap's first LOAD
		// there also loads the OpenSSL libraries it links, and its HTTP library initialises OpenSSL
		// (error strings) as the file is loaded. Both are shown apart: with OpenSSL loaded before,
		// and loaded and initialised before.
		std::cout << Stamp() << "first LOAD in a new process: " << options.process_iterations << " rounds ..."
		          << std::endl;
		std::map<std::string, std::string> pinned_environment {{"brimbleton_ext_version", IMPL_VERSION}};
		std::vector<std::string> openssl {BK_OPENSSL_CRYPTO_LIBRARY, BK_OPENSSL_SSL_LIBRARY};
		std::vector<std::string> openssl_initialised = openssl;
		openssl_initialised.push_back("--openssl-init");
		auto in_process = [&](const std::string &path, const std::map<std::string, std::string> &environment,
		                      const std::vector<std::string> &preload) {
			return [&, path, environment, preload]() {
				return RunInNewProcess(warm_directory, {LoadStatement(path)}, environment, preload).micros;
			};
		};
		auto process_samples =
		    Interleave(options.process_iterations,
		               {in_process(installed_file, {}, {}), in_process(BK_BRIMBLETON_EXTENSION, pinned_environment, {}),
		                in_process(BK_BRIMBLETON_EXTENSION, pinned_environment, openssl),
		                in_process(BK_BRIMBLETON_EXTENSION, pinned_environment, openssl_initialised)});
		table.Timing("warm, new process", "LOAD implementation file directly (baseline)", process_samples[0]);
		table.Timing("warm, new process", "LOAD brimbleton, version pinned", process_samples[1], &process_samples[0],
		             1.05);
		table.Timing("warm, new process", "  the same, OpenSSL's libraries loaded before", process_samples[2],
		             &process_samples[0]);
		table.Timing("warm, new process", "  the same, OpenSSL loaded and initialised before", process_samples[3],
		             &process_samples[0]);
	}

	//! The first LOAD that downloads and installs, against DuckDB's INSTALL ... FROM + LOAD, on the
	//! disk and, where there is one, on a tmpfs
	void Cold() {
		ColdStart(fs::path(scratch.path) / "cold", "cold, " + FileSystemKind(scratch.path));
		if (tmpfs_scratch) {
			ColdStart(fs::path(tmpfs_scratch->path) / "cold", "cold, tmpfs");
		}
	}

	//! Where the warm start's extra time goes: each step of the start-up on its own, through this
	//! program's copy of the bootstrap's code, on the warm extension directory, with a capture sink
	//! registered and its context current as in a start-up
	void Parts() {
		std::cout << Stamp() << "warm start, step by step ..." << std::endl;
		PinVersion(true);
		auto extra = Median(warm[1]) - Median(warm[0]);
		auto share = [&](double micros) {
			return std::to_string(static_cast<int>(micros / extra * 100 + 0.5)) + "%";
		};
		table.Text("warm, parts", "extra time of the pinned warm start (difference of medians)", FormatMicros(extra),
		           "100%");

		// Steps that need a fresh database: DuckDB's loader on an extension file that does nothing
		// (what the bootstrap's own file costs the loader) and the placeholder storage extension.
		std::vector<double> loader_micros, state_micros;
		for (int i = 0; i < options.parts_databases; i++) {
			auto db = OpenDatabase(warm_directory);
			duckdb::Connection connection(*db);
			Run(connection, "SELECT 42");
			auto &instance = *db->instance;
			auto start = Clock::now();
			auto context = std::make_shared<bk::WrapperLogContext>();
			bk::RegisterWrapperStorageExtension(duckdb::DBConfig::GetConfig(instance), context);
			auto active_load = duckdb::ExtensionManager::Get(instance).BeginLoad("__brimbleton_wrapper__");
			if (active_load) {
				duckdb::ExtensionInstallInfo install_info;
				install_info.mode = duckdb::ExtensionInstallMode::STATICALLY_LINKED;
				active_load->FinishLoad(install_info);
			}
			state_micros.push_back(MicrosSince(start));
			start = Clock::now();
			duckdb::ExtensionHelper::LoadExternalExtension(instance, duckdb::FileSystem::GetFileSystem(instance),
			                                               BK_NOOP_EXTENSION);
			loader_micros.push_back(MicrosSince(start));
		}
		double parts = 0;
		auto add_part = [&](const std::string &name, double micros) {
			parts += micros;
			table.Text("warm, parts", name, FormatMicros(micros), share(micros));
		};
		add_part("DuckDB's loader on the bootstrap's own file (as on an extension that does nothing)",
		         Median(loader_micros));
		add_part("placeholder storage extension: registration, BeginLoad, FinishLoad", Median(state_micros));

		auto db = OpenDatabase(warm_directory);
		auto &instance = *db->instance;
		auto &config = duckdb::DBConfig::GetConfig(instance);
		bk::test::RegisteredCapture capture("bk_wrapper_benchmark");
		auto &sink = capture.sink;
		bk::log::CurrentContextGuard current(capture.context);
		auto timed = [&](const std::string &name, const std::function<void()> &call) {
			auto per_call = TimeCalls(30, 100, call);
			{
				std::lock_guard<std::mutex> guard(sink->mutex);
				sink->records.clear();
			}
			add_part(name, Median(per_call));
		};
		timed("capture set-up (context, UUID-named sink, AddSink, RemoveSink)", [&]() {
			auto start_context = std::make_shared<bk::WrapperLogContext>();
			auto name = "bk_wrapper_" + duckdb::UUID::ToString(duckdb::UUID::GenerateRandomUUID());
			auto start_sink = std::make_shared<bk::WrapperLogSink>(name, bk::log::LogLevel::INFO, start_context);
			start_context->sink = start_sink;
			bk::log::AddSink(start_sink);
			bk::log::RemoveSink(name);
		});
		timed("get_latest_version (pinned: environment lookup, 1 record)", [&]() { bk::get_latest_version(config); });
		timed("install_if_needed (installed: 2 file checks, 2 records)",
		      [&]() { bk::install_if_needed(instance, IMPL_VERSION); });
		timed("cleanup_old_versions_and_temp_files (directory listing)",
		      [&]() { bk::cleanup_old_versions_and_temp_files(instance, IMPL_VERSION); });
		timed("the 2 other records (\"Wrapper started\", \"Latest version\")", [&]() {
			BK_LOG_INFO("Wrapper started (brimbleton_init)");
			BK_LOG_INFO("Latest version set to '" << IMPL_VERSION << "'");
		});
		timed("setenv of brimbleton_ext_version",
		      [&]() { ::setenv("brimbleton_ext_version", IMPL_VERSION.c_str(), 1); });
		table.Text("warm, parts", "rest (hand-over of the state to the implementation, noise)",
		           FormatMicros(extra - parts), share(extra - parts));
		if (!warm_record_count.empty()) {
			table.Text("warm, parts", "records kept by one warm start", warm_record_count);
		}
	}

	//! Peak RSS growth of a cold start with a large implementation file, against its size
	void Memory() {
		std::cout << Stamp() << "memory: a " << FormatMegabytes(static_cast<double>(options.memory_file_bytes) / 1024)
		          << " implementation file, " << options.memory_runs << " runs per side ..." << std::endl;
		auto big_directory = fs::path(scratch.path) / "big";
		fs::create_directories(big_directory);
		auto big_file = (big_directory / versioned_name).string();
		WritePaddedImplementation(BK_IMPL_FILE, big_file, options.memory_file_bytes);
		auto big_gzip = big_file + ".gz";
		bk::test::GzipFile(big_file, big_gzip);
		auto big_body = ReadFile(big_gzip);
		fs::remove(big_gzip);
		downloads.Serve("/big/" + PLATFORM_DIRECTORY + "/" + versioned_name + ".gz", big_body);
		downloads.Serve("/big-repository/" + PLATFORM_DIRECTORY + "/brimbleton_impl.duckdb_extension.gz", big_body);
		big_body = std::string();

		// it still loads: dlopen reads only the ELF part, DuckDB only the last 512 bytes
		{
			auto db = OpenDatabase((big_directory / "extensions").string());
			duckdb::Connection connection(*db);
			Run(connection, LoadStatement(big_file));
			auto info = connection.Query("SELECT version FROM brimbleton_impl_info()");
			if (info->HasError() || info->RowCount() != 1 || info->GetValue(0, 0).ToString() != IMPL_VERSION) {
				throw std::runtime_error("the padded implementation file does not load as " + IMPL_VERSION);
			}
		}

		std::map<std::string, std::string> big_environment {
		    {"brimbleton_ext_version", IMPL_VERSION},
		    {"brimbleton_extension_download_url",
		     downloads.Url("/big/${REVISION}/${PLATFORM}/${NAME}.duckdb_extension.gz")}};
		int counter = 0;
		auto growth = [&](const std::vector<std::string> &queries, bool fresh) {
			auto directory = fresh ? (fs::path(scratch.path) / ("memory-" + std::to_string(counter++))).string()
			                       : (big_directory / "installed").string();
			auto figures = RunInNewProcess(directory, queries, big_environment);
			if (fresh) {
				fs::remove_all(directory);
			}
			return figures;
		};
		// the installed copy the direct side loads
		auto installed_directory = (big_directory / "installed").string();
		RunInNewProcess(installed_directory, {LoadStatement(BK_BRIMBLETON_EXTENSION)}, big_environment);
		auto installed_big = (fs::path(installed_directory) / PLATFORM_DIRECTORY / versioned_name).string();

		std::vector<ProbeFigures> bootstrap_runs, duckdb_runs, direct_runs;
		for (int i = 0; i < options.memory_runs; i++) {
			bootstrap_runs.push_back(growth({LoadStatement(BK_BRIMBLETON_EXTENSION)}, true));
			duckdb_runs.push_back(growth(
			    {"INSTALL brimbleton_impl FROM '" + downloads.Url("/big-repository") + "'", "LOAD brimbleton_impl"},
			    true));
			direct_runs.push_back(growth({LoadStatement(installed_big)}, false));
		}
		auto size_kb = static_cast<double>(options.memory_file_bytes) / 1024;
		auto report = [&](const std::string &name, const std::vector<ProbeFigures> &runs) {
			std::vector<double> kilobytes, micros;
			for (auto &run : runs) {
				kilobytes.push_back(static_cast<double>(run.peak_kb - run.baseline_kb));
				micros.push_back(run.micros);
			}
			table.Text("memory", name, FormatMegabytes(Median(kilobytes)), FormatRatio(Median(kilobytes) / size_kb),
			           FormatMegabytes(Quantile(kilobytes, 0)) + " .. " + FormatMegabytes(Quantile(kilobytes, 1)),
			           std::to_string(runs.size()));
			table.Text("memory", "  time of that start", FormatMicros(Median(micros)));
		};
		table.Text("memory", "implementation file size (ratio column: peak RSS growth / size)",
		           FormatMegabytes(size_kb));
		report("cold start, LOAD brimbleton: peak RSS growth", bootstrap_runs);
		report("DuckDB INSTALL FROM repository + LOAD: peak RSS growth", duckdb_runs);
		report("LOAD of the installed file directly: peak RSS growth", direct_runs);
		if (!bootstrap_runs.empty() && !bootstrap_runs[0].reset) {
			table.Text("memory", "(peak reset unavailable: growth measured from the earlier peak)", "");
		}
	}

	//! The logging medians, then the whole table
	void PrintTable(const std::string &load_before) {
		AddLoggingResults(table, options.logging_results);

		std::cout << Stamp() << "done\n\n";
		table.Print(std::cout);
		std::cout << "\nload average " << LoadAverage() << " at the end (" << load_before << " at the start); "
		          << "ratios are of medians; p10 .. p90 (min .. max for memory) show the spread" << std::endl;
	}

private:
	//! "[ 12.3 s] ": the time since the run started, for the progress lines
	std::string Stamp() const {
		std::ostringstream out;
		out << "[" << std::fixed << std::setprecision(1) << std::setw(5) << MicrosSince(run_start) / 1e6 << " s] ";
		return out.str();
	}

	//! One cold start section: `root` holds a fresh extension directory for every start
	void ColdStart(const fs::path &root, const std::string &section) {
		fs::create_directories(root);
		int counter = 0;
		auto fresh = [&](const char *side) {
			return (root / (std::string(side) + "-" + std::to_string(counter++))).string();
		};
		auto bootstrap = [&]() {
			auto directory = fresh("bootstrap");
			PinVersion(true);
			auto micros = TimeQueries(directory, {LoadStatement(BK_BRIMBLETON_EXTENSION)});
			fs::remove_all(directory);
			return micros;
		};
		auto duckdb_install = [&]() {
			auto directory = fresh("duckdb");
			auto micros =
			    TimeQueries(directory, {"INSTALL brimbleton_impl FROM '" + repository + "'", "LOAD brimbleton_impl"});
			fs::remove_all(directory);
			return micros;
		};
		std::cout << Stamp() << section << ": " << options.cold_iterations << " rounds in " << root.string() << " ..."
		          << std::endl;
		Interleave(2, {duckdb_install, bootstrap});
		auto cold = Interleave(options.cold_iterations, {duckdb_install, bootstrap});
		table.Timing(section, "DuckDB INSTALL FROM repository + LOAD (baseline)", cold[0]);
		table.Timing(section, "LOAD brimbleton: download, install, load", cold[1], &cold[0], 1.0);
	}

	const Options &options;
	Clock::time_point run_start;
	Table table;
	bk::test::TempDir scratch;
	std::optional<bk::test::TempDir> tmpfs_scratch;
	// The stand-ins: the service API over HTTPS, the download host and DuckDB repository over HTTP.
	bk::test::TestCertificateAuthority authority;
	bk::test::ScopedCertFileTrust trust;
	bk::test::HttpStandin service;
	bk::test::HttpStandin downloads;
	std::string implementation_gzip;
	std::string versioned_name;
	std::string repository;
	// What the warm section leaves for the later ones
	std::string warm_directory;
	std::string installed_file;
	//! Wall-clock samples of the warm sides: direct, pinned, version requested, an extension that does nothing
	std::vector<std::vector<double>> warm;
	std::string warm_record_count;
};

int BenchmarkMain(const Options &options) {
	auto run_start = Clock::now();
	auto load_before = LoadAverage();
	std::cout << "brimbleton start-up benchmark: " << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores, load average "
	          << load_before << " (1, 5, 15 min) at the start" << std::endl;
	StartupBenchmark benchmark(options, run_start);
	benchmark.Warm();
	benchmark.WarmInNewProcess();
	benchmark.Cold();
	benchmark.Parts();
	benchmark.Memory();
	benchmark.PrintTable(load_before);
	return 0;
}

Options ParseOptions(int argc, char **argv) {
	Options options;
	for (int i = 1; i < argc; i++) {
		std::string argument = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				throw std::runtime_error(argument + " needs a value");
			}
			return argv[++i];
		};
		if (argument == "--quick") {
			options.warm_iterations = 20;
			options.process_iterations = 3;
			options.cold_iterations = 3;
			options.memory_runs = 1;
			options.parts_databases = 10;
		} else if (argument == "--warm-iterations") {
			options.warm_iterations = std::stoi(value());
		} else if (argument == "--process-iterations") {
			options.process_iterations = std::stoi(value());
		} else if (argument == "--cold-iterations") {
			options.cold_iterations = std::stoi(value());
		} else if (argument == "--memory-runs") {
			options.memory_runs = std::stoi(value());
		} else if (argument == "--memory-mb") {
			options.memory_file_bytes = std::stoll(value()) * 1024 * 1024;
		} else if (argument == "--scratch") {
			options.scratch_parent = value();
		} else if (argument == "--logging-results") {
			options.logging_results.push_back(value());
		} else {
			throw std::runtime_error("unknown argument " + argument +
			                         " (--quick, --warm-iterations N, --process-iterations N, --cold-iterations N, "
			                         "--memory-runs N, --memory-mb N, --scratch DIR, --logging-results FILE)");
		}
	}
	return options;
}

} // namespace

int main(int argc, char **argv) {
	try {
		return BenchmarkMain(ParseOptions(argc, argv));
	} catch (std::exception &ex) {
		std::cerr << "startup_benchmark: " << ex.what() << std::endl;
		return 1;
	}
}
