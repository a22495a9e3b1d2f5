// Costs of the logging library's hot paths: a statement that no sink admits, one record built and
// delivered to one sink, delivery alone, the timestamp, and the console sink's two line forms (into
// a discarding buffer, and as they really go out: through standard output pointed at /dev/null).

#include "logging/console_sink.hpp"
#include "logging/json_record.hpp"
#include "logging/log.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <unistd.h>

namespace {

using bk::log::LogLevel;

//! Counts the records and bytes it is given, and nothing else
class CountingSink : public bk::log::LogSink {
public:
	CountingSink(std::string name, LogLevel level) : LogSink(std::move(name), level) {
	}
	void Write(LogLevel, const std::string &record) override {
		records.fetch_add(1, std::memory_order_relaxed);
		bytes.fetch_add(record.size(), std::memory_order_relaxed);
	}
	void WriteRaw(LogLevel, const std::string &text) override {
		bytes.fetch_add(text.size(), std::memory_order_relaxed);
	}

	std::atomic<uint64_t> records {0};
	std::atomic<uint64_t> bytes {0};
};

//! Discards everything written to it
class NullBuffer : public std::streambuf {
protected:
	int overflow(int c) override {
		return c;
	}
	std::streamsize xsputn(const char *, std::streamsize count) override {
		return count;
	}
};

//! Registers a counting sink for the first thread of a benchmark and removes it afterwards
class SinkForBenchmark {
public:
	SinkForBenchmark(benchmark::State &state_p, LogLevel level) : state(state_p) {
		if (state.thread_index() == 0) {
			sink = std::make_shared<CountingSink>("benchmark", level);
			bk::log::AddSink(sink);
		}
	}
	~SinkForBenchmark() {
		if (state.thread_index() == 0) {
			bk::log::RemoveSink("benchmark");
			state.counters["avg_record_bytes"] =
			    sink->records ? static_cast<double>(sink->bytes) / static_cast<double>(sink->records) : 0.0;
		}
	}

private:
	benchmark::State &state;
	std::shared_ptr<CountingSink> sink;
};

void BM_StatementNoSink(benchmark::State &state) {
	int64_t value = 0;
	for (auto _ : state) {
		BK_LOG(DEBUG, "value " << value << " of " << std::to_string(value));
		value++;
	}
	benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_StatementNoSink);

void BM_StatementBelowSinkLevel(benchmark::State &state) {
	SinkForBenchmark sink(state, LogLevel::INFO);
	int64_t value = 0;
	for (auto _ : state) {
		BK_LOG(DEBUG, "value " << value << " of " << std::to_string(value));
		value++;
	}
	benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_StatementBelowSinkLevel);

void BM_StatementToOneSink(benchmark::State &state) {
	SinkForBenchmark sink(state, LogLevel::INFO);
	int64_t value = 0;
	const std::string version = "v1.4.1";
	for (auto _ : state) {
		BK_LOG(INFO, "Will get '/extension_version' (attempt=" << value << ", version=" << version << ")");
		value++;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementToOneSink)->ThreadRange(1, 4)->UseRealTime();

//! A finished start-up record, as sinks receive it
const std::string START_RECORD =
    R"json({"message":"Wrapper started (brimbleton_init)","loc.filename":"extensions/native/src/wrapper_init.cpp",)json"
    R"json("loc.line":120,"loc.function":"LoadInternalWrapper","pid":4242,"thread":"17344",)json"
    R"json("time":"2024-05-01T12:34:56.789Z","log_level":"INFO"})json";

void BM_EmitToOneSink(benchmark::State &state) {
	SinkForBenchmark sink(state, LogLevel::INFO);
	for (auto _ : state) {
		bk::log::Emit(LogLevel::INFO, START_RECORD);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitToOneSink);

void BM_FormatTimestamp(benchmark::State &state) {
	auto now = std::chrono::system_clock::now();
	for (auto _ : state) {
		benchmark::DoNotOptimize(bk::log::FormatTimestamp(now));
	}
}
BENCHMARK(BM_FormatTimestamp);

void BM_WriteJsonString(benchmark::State &state) {
	const std::string text = "Will get '/extension_version' from 'https://example.invalid' (attempt=1, timeout=5)";
	for (auto _ : state) {
		std::ostringstream out;
		bk::log::WriteJsonString(out, text);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_WriteJsonString);

void BM_AddStandardFields(benchmark::State &state) {
	for (auto _ : state) {
		std::ostringstream out;
		bk::log::JsonObjectStream writer(out);
		writer.AddStandardFields(LogLevel::INFO);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_AddStandardFields);

//! A console sink at INFO in the given format, writing into a discarding buffer
void ConsoleLine(benchmark::State &state, const char *format) {
	setenv("brimbleton_logging", "info", 1);
	setenv("brimbleton_logging_format", format, 1);
	bk::log::ConsoleSink console;
	NullBuffer discard;
	auto saved = std::cout.rdbuf(&discard);
	for (auto _ : state) {
		console.Write(LogLevel::INFO, START_RECORD);
	}
	std::cout.rdbuf(saved);
	unsetenv("brimbleton_logging");
	unsetenv("brimbleton_logging_format");
	state.SetItemsProcessed(state.iterations());
}

void BM_ConsoleJsonLine(benchmark::State &state) {
	ConsoleLine(state, "json");
}
BENCHMARK(BM_ConsoleJsonLine);

void BM_ConsoleTextLine(benchmark::State &state) {
	ConsoleLine(state, "text");
}
BENCHMARK(BM_ConsoleTextLine);

//! Points the process's standard output (file descriptor 1) at /dev/null while it lives
class StdoutToDevNull {
public:
	StdoutToDevNull() {
		std::cout.flush();
		std::fflush(stdout);
		saved = ::dup(STDOUT_FILENO);
		int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (saved < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
			throw std::runtime_error("cannot point standard output at /dev/null");
		}
		::close(null_fd);
	}
	~StdoutToDevNull() {
		std::cout.flush();
		std::fflush(stdout);
		::dup2(saved, STDOUT_FILENO);
		::close(saved);
	}
	StdoutToDevNull(const StdoutToDevNull &) = delete;
	StdoutToDevNull &operator=(const StdoutToDevNull &) = delete;

private:
	int saved = -1;
};

//! The console sink's text line as it really goes out: std::cout, flushed per line, into /dev/null
void BM_ConsoleTextLineToDevNull(benchmark::State &state) {
	setenv("brimbleton_logging", "info", 1);
	setenv("brimbleton_logging_format", "text", 1);
	{
		bk::log::ConsoleSink console;
		StdoutToDevNull quiet;
		for (auto _ : state) {
			console.Write(LogLevel::INFO, START_RECORD);
		}
	}
	unsetenv("brimbleton_logging");
	unsetenv("brimbleton_logging_format");
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleTextLineToDevNull);

//! A whole statement with the console sink registered at INFO in text format: record built,
//! delivered, parsed back and printed as a text line on standard output (/dev/null)
void BM_StatementToConsoleTextDevNull(benchmark::State &state) {
	setenv("brimbleton_logging", "info", 1);
	setenv("brimbleton_logging_format", "text", 1);
	auto console = std::make_shared<bk::log::ConsoleSink>();
	bk::log::AddSink(console);
	{
		StdoutToDevNull quiet;
		int64_t value = 0;
		const std::string version = "v1.4.1";
		for (auto _ : state) {
			BK_LOG(INFO, "Will get '/extension_version' (attempt=" << value << ", version=" << version << ")");
			value++;
		}
	}
	bk::log::RemoveSink(console->name);
	unsetenv("brimbleton_logging");
	unsetenv("brimbleton_logging_format");
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementToConsoleTextDevNull);

} // namespace

BENCHMARK_MAIN();
