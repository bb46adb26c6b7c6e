#!/usr/bin/env bash
# The main job: a sample match in the stand-in host with the recorder
# preloaded and automatic recording on, then a look at the demos it wrote.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)

# A library pinned to a server build (make HOST=...) refuses the stand-in
# host; that build also makes an unpinned one, which the demo then takes.
lib="$build/libsvr.so"
[ -e "$build/libsvr-unpinned.so" ] && lib="$build/libsvr-unpinned.so"

# Each run gets a home of its own, so no earlier demo is touched.
home="$build/demo-home/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$home"

echo "== Sample match: stand-in host with $lib preloaded"
echo "== fs_homepath $home, svr_autorecord 1"
echo
LD_PRELOAD="$lib" "$build/standin-host" \
  --transmit-log "$home/transmit.log" \
  +set fs_homepath "$home" +set svr_autorecord 1 \
  "$here/standin-host/scripts/sample-match.txt"

echo
echo "== Demo files written (bytes, path):"
mapfile -t demos < <(find "$home" -name '*.dm_84*' -type f | sort)
if [ ${#demos[@]} -eq 0 ]; then
  echo "none" >&2
  exit 1
fi
for f in "${demos[@]}"; do
  printf '%8d  %s\n' "$(stat -c %s "$f")" "${f#$home/}"
done

if [ -x "$build/svrdemo" ]; then
  echo
  echo "== svrdemo info:"
  (cd "$home" && "$build/svrdemo" info "${demos[@]#$home/}")
fi
