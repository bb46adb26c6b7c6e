#!/usr/bin/env bash
# Removes what `make install` put under DESTDIR and PREFIX:
#   uninstall.sh BUILD_DIR PREFIX        (DESTDIR from the environment)
# The list of files comes from the build tree's install rules, installed
# into a scratch folder; the folders of svr's own are removed once empty.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR PREFIX" >&2; exit 2; }
build=$1 prefix=$2 destdir=${DESTDIR:-}
if [ ! -f "$build/cmake_install.cmake" ]; then
  echo "$0: $build is not a configured build tree (run make first)" >&2
  exit 1
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$stage$prefix"
find . -type f -printf '%P\n' | sort | while IFS= read -r f; do
  target=$destdir$prefix/$f
  if [ -e "$target" ] || [ -L "$target" ]; then
    rm -f "$target"
    echo "removed $target"
  fi
done
find . -depth -type d -path '*/svr*' -printf '%P\n' | while IFS= read -r d; do
  rmdir --ignore-fail-on-non-empty "$destdir$prefix/$d" 2>/dev/null || true
done
