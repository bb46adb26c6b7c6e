#!/usr/bin/env bash
# Installs what building and testing need from Debian's packages, when run as root.
# Otherwise prints the exact apt-get line and fails, so that nothing half-built follows.
set -euo pipefail

# 32-bit toolchain and zlib, build tools, test tools: required. valgrind's
# memcheck checks the 32-bit host with the library loaded; for a 32-bit
# program it needs the i386 C library's debugging symbols (libc6-dbg:i386).
required=(g++-multilib lib32z1-dev cmake make googletest python3 python3-capstone gzip binutils valgrind
  libc6-dbg:i386)
# Google Benchmark for i386 (needs the i386 architecture): only the benchmarks use it.
optional=(libbenchmark-dev:i386)
# make lint's checkers beside clang-format: shellcheck (shell scripts),
# pyflakes (Python tests and tools) and Node.js (node --check of the page's script).
required+=(shellcheck pyflakes3 nodejs)
# svrdemo is also built for this machine's own architecture, with its zlib.
required+=(zlib1g-dev)
# lintian: the package test runs it on the Debian packages when it is there.
optional+=(lintian)
# svrdemo reads metadata files with nlohmann/json (header only) and keeps the
# archive's index in SQLite, for both of its architectures.
required+=(nlohmann-json3-dev libsqlite3-dev libsqlite3-dev:i386)
# The archive's web page takes SQLite's WebAssembly build from the npm
# registry at build time (npm ci, tools/svrdemo/web/package-lock.json):
# Debian's npm, unless an npm is there already (with another Node.js).
command -v npm >/dev/null 2>&1 || required+=(npm)
# Tests that use real programs: the web page in nginx and Chromium, the copy
# to an archive over rsync and sshd, the units checked by systemd-analyze,
# races held with strace. Each test says when its program is missing.
optional+=(nginx-light chromium chromium-driver openssh-server openssh-client rsync systemd strace sqlite3 clang-format)
# The archive in object storage: rclone copies to the bucket; the tests
# start a single-node Ceph cluster with the RADOS Gateway as the store.
# Under CI=true a test that cannot start it fails.
optional+=(rclone ceph-mon ceph-osd radosgw)
# svrdemo watch's example webhook script posts with curl and writes its JSON
# with jq; its test runs it against a web server on loopback.
optional+=(curl jq)

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

mapfile -t need < <(missing "${required[@]}")
mapfile -t want < <(missing "${optional[@]}")
[ ${#need[@]} -eq 0 ] && [ ${#want[@]} -eq 0 ] && exit 0

add_i386=0
if printf '%s\n' "${need[@]}" "${want[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  add_i386=1
fi

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#need[@]} -gt 0 ]; then
    echo "Missing packages: ${need[*]}" >&2
    echo "Install them as root with:" >&2
    [ $add_i386 -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
    echo "  apt-get update && apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  echo "Benchmarks and some tests need: ${want[*]}; as root:" >&2
  [ $add_i386 -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${want[*]}" >&2
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
[ $add_i386 -eq 1 ] && dpkg --add-architecture i386
apt-get -o DPkg::Lock::Timeout=600 update -qq
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}"
fi
if [ ${#want[@]} -gt 0 ]; then
  echo "Installing for the benchmarks and the tests of real programs: ${want[*]}"
  # All at once; when that fails, one by one, so that one package that
  # cannot be had does not keep the others away.
  if ! apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${want[@]}"; then
    for p in "${want[@]}"; do
      apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$p" ||
        echo "warning: $p could not be installed; what needs it says so" >&2
    done
  fi
fi
