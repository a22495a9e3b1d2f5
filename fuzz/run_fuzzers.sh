#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a bounded time.
#
#   fuzz/run_fuzzers.sh [seconds per target]     (default 30)
#
# fuzz/corpus/<target>/ is only read as seed; new corpus entries go to
# build-fuzz/fuzz-work/<target>/corpus and crash reproducers to
# build-fuzz/fuzz-work/<target>/artifacts. Needs clang and libclang-rt-14-dev (libFuzzer).
# Exits non-zero when a target finds a fault or does not run.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_system_packages.sh" --fuzz
build="${BK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(fuzz_version_answer fuzz_database_path fuzz_console_text_line fuzz_json_string)

pick() {
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  echo "none of $* found: install clang and libclang-rt-14-dev" >&2
  return 1
}
cc="$(pick clang clang-14)"
cxx="$(pick clang++ clang++-14)"

CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -DBK_FUZZ=ON -DBK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Leaks are reported as well; a finding stops the target and leaves its input in artifacts/.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
summary=()
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/fuzz.log"
  echo "== $target: ${seconds}s (log: $log)"
  status=0
  # The first corpus directory receives new entries; the committed seeds are only read.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    tail -n 40 "$log"
    summary+=("$target: FAULT (exit $status), runs ${runs:-?}, ${speed:-?} exec/s, reproducer in $work/artifacts/")
  else
    summary+=("$target: ok, runs ${runs:-?}, ${speed:-?} exec/s, corpus $(find "$work/corpus" -type f | wc -l) files")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "targets with findings: ${failed[*]}"
  exit 1
fi
