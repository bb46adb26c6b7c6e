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

# Last, where the demos are and one line per demo: what svrdemo ls says of
# it (state, size, blocks, player, guid, map), and the totals.
dir="$home/etmain/demos"
if ! compgen -G "$dir/*.dm_84*" >/dev/null; then
  echo "no demo was written into $dir" >&2
  exit 1
fi
echo
echo "== Demos in $dir:"
(cd "$dir" && "$build/svrdemo" ls .)
