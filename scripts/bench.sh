#!/usr/bin/env bash
# Runs the benchmarks of the recorder's hot paths.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/bench/recorder-bench" ]; then
  echo "recorder-bench was not built (Google Benchmark for i386 missing?)" >&2
  exit 1
fi
"$build/bench/recorder-bench" --benchmark_counters_tabular=true
