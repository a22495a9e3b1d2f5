// Costs of the start-up's in-memory capture: a record built by a log statement and kept by the
// capture sink (bk::WrapperLogSink) on the thread whose context is current, and the same record
// on a thread whose context is not the capture's (dropped before the sink's lock).

#include "support/registered_capture.hpp"
#include "logging/log.hpp"
#include "wrapper_log_capture.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

using bk::log::LogLevel;

//! A capture sink registered at INFO like the start-up's, unregistered when it goes
class CaptureForBenchmark : public bk::test::RegisteredCapture {
public:
	CaptureForBenchmark() : RegisteredCapture("bk_wrapper_benchmark") {
	}

	//! Drops the kept records every 1024 calls, so that a long run does not grow without bound.
	//! The amortised cost of freeing the records stays in the figure: a start-up frees them too.
	void Trim(uint64_t &calls) {
		if ((++calls & 1023) == 0) {
			std::lock_guard<std::mutex> guard(sink->mutex);
			sink->records.clear();
		}
	}
};

//! One of the start-up's own statements, with its usual pieces
void EmitInstalledRecord(const std::string &target, bool force_install) {
	BK_LOG_INFO("Not installing extension: force_install='" << force_install << "', and '" << target << "' exists.");
}

const std::string TARGET = "/home/user/.duckdb/extensions/v1.4.1/linux_amd64/brimbleton_impl.1.2.4.duckdb_extension";

void BM_StatementToCaptureSink(benchmark::State &state) {
	CaptureForBenchmark capture;
	bk::log::CurrentContextGuard current(capture.context);
	uint64_t calls = 0;
	for (auto _ : state) {
		EmitInstalledRecord(TARGET, false);
		capture.Trim(calls);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["avg_record_bytes"] = 0;
	{
		std::lock_guard<std::mutex> guard(capture.sink->mutex);
		if (!capture.sink->records.empty()) {
			state.counters["avg_record_bytes"] = static_cast<double>(capture.sink->records.back().text.size());
		}
	}
}
BENCHMARK(BM_StatementToCaptureSink);

void BM_StatementCaptureSinkOtherContext(benchmark::State &state) {
	CaptureForBenchmark capture;
	// this thread's current context is some other one: the sink drops the record before its lock
	bk::log::CurrentContextGuard current(std::make_shared<bk::WrapperLogContext>());
	for (auto _ : state) {
		EmitInstalledRecord(TARGET, false);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatementCaptureSinkOtherContext);

} // namespace

BENCHMARK_MAIN();
