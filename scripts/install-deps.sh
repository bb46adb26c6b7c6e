#!/usr/bin/env bash
# Installs what building and testing need from Debian's packages, when run as root.
# Otherwise prints the exact apt-get line and fails, so that nothing half-built follows.
set -euo pipefail

# 32-bit toolchain and zlib, build tools, test and benchmark tools.
native=(g++-multilib lib32z1-dev cmake make googletest python3-capstone gzip binutils file)
foreign=(libbenchmark-dev:i386)

missing=()
for p in "${native[@]}" "${foreign[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then need_i386=1; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  [ $need_i386 -eq 1 ] && echo "  dpkg --add-architecture i386 && apt-get update" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
[ $need_i386 -eq 1 ] && dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
