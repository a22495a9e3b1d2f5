#!/usr/bin/env bash
# Runs every benchmark of a build directory and prints one table at the end:
#   benchmarks/run_benchmarks.sh <build dir> [startup_benchmark options, e.g. --quick]
# The Google Benchmark programs report medians of 5 repetitions into JSON files, which the
# start-up benchmark reads for the table's logging rows.
set -euo pipefail

build_dir="${1:?usage: run_benchmarks.sh <build dir> [startup_benchmark options]}"
shift
bench_dir="${build_dir}/benchmarks"
results="${bench_dir}/results"
mkdir -p "${results}"

gbench_flags=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  --benchmark_min_time=0.05 --benchmark_out_format=json)

echo "== logging_benchmark =="
"${bench_dir}/logging_benchmark" "${gbench_flags[@]}" --benchmark_out="${results}/logging_benchmark.json"
echo "== capture_benchmark =="
"${bench_dir}/capture_benchmark" "${gbench_flags[@]}" --benchmark_out="${results}/capture_benchmark.json"
echo "== startup_benchmark =="
# Extension directories on the build's disk, where a user's would be.
"${bench_dir}/startup_benchmark" --scratch "${bench_dir}/scratch" \
  --logging-results "${results}/logging_benchmark.json" \
  --logging-results "${results}/capture_benchmark.json" "$@"
