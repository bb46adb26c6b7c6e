#!/usr/bin/env bash
# Times the recorder in the timing host: 64-player matches of generated
# traffic with the real library preloaded, and prints one table of the
# performance goals. SVR_LIB chooses the library (default: the one built here),
# e.g. SVR_LIB=/path/to/other/build/libsvr.so make bench; further arguments go
# to the timing host (--rounds N, --frames N, --quick, --dir DIR, --keep).
# Then svrdemo clip on a long demo (tools/svrdemo/bench/clip_bench.py).
set -euo pipefail
build=${1:-build}
shift || true
host="$build/bench/timing-host"
if [ ! -x "$host" ]; then
  echo "$host was not built" >&2
  exit 1
fi
lib=${SVR_LIB:-$build/libsvr.so}
"$host" --lib "$lib" "$@"
# svrdemo clip on a 30-minute demo the library built here records.
python3 "$(dirname "$0")/../tools/svrdemo/bench/clip_bench.py" "$build"
