#!/usr/bin/env bash
# Runs the benchmarks of the recorder's hot paths.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/recorder_bench" ]; then
  echo "recorder_bench was not built (Google Benchmark for i386 missing?)" >&2
  exit 1
fi
"$build/recorder_bench" --benchmark_counters_tabular=true
