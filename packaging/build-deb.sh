#!/usr/bin/env bash
# Makes a Debian package with dpkg-deb from what a build tree's install rules
# install under /usr:
#   build-deb.sh CONTROL_TEMPLATE BUILD_DIR ARCH VERSION MAINTAINER OUT_DIR
# The dependencies are read from the programs: every shared library they
# need must be the C library, zlib or SQLite, and the lowest package versions come
# from the highest symbol versions used. Prints the path of the package.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 CONTROL_TEMPLATE BUILD_DIR ARCH VERSION MAINTAINER OUT_DIR" >&2; exit 2; }
template=$1 build=$2 arch=$3 version=$4 maintainer=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
name=$(sed -n 's/^Package: //p' "$template")

# The changelog's newest entry is the release being packaged.
top=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$here/changelog")
if [ "$top" != "$version" ]; then
  echo "$here/changelog: the newest entry is $top, the project version is $version: add an entry" >&2
  exit 1
fi

umask 022
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$root/usr/share/doc/$name
mkdir -p "$doc"
gzip -9n <"$here/changelog" >"$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} + 2>/dev/null || true

# Each library the programs may need: the Debian package that holds it. The
# package's lowest version is the highest symbol version used of it
# (GLIBC_2.34 -> libc6 (>= 2.34), ZLIB_1.2.3.5 -> zlib1g (>= 1:1.2.3.5)).
declare -A pkg=([libc.so.6]=libc6 [libm.so.6]=libc6 [ld-linux.so.2]=libc6 [ld-linux-x86-64.so.2]=libc6
  [libz.so.1]=zlib1g [libsqlite3.so.0]=libsqlite3-0)
declare -A prefix=([libc6]=GLIBC_ [zlib1g]=ZLIB_)
declare -A epoch=([libc6]="" [zlib1g]="1:")
# SQLite's symbols carry no versions: the release that has all svrdemo uses
# (tables WITHOUT ROWID, for the archive's index).
declare -A floor=([libsqlite3-0]=3.8.2)
elves=()
while IFS= read -r f; do
  readelf -h "$f" >/dev/null 2>&1 && elves+=("$f")
done < <(find "$root" -type f | sort)
[ ${#elves[@]} -gt 0 ] || { echo "no programs found under $root" >&2; exit 1; }
# The compiler's notes are of no use in a package (Debian's own builds strip them too).
for f in "${elves[@]}"; do objcopy --remove-section=.comment "$f"; done
packages=()
for f in "${elves[@]}"; do
  for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    if [ -z "${pkg[$lib]:-}" ]; then
      echo "${f#"$root"} needs $lib: only the C library, zlib and SQLite are expected" >&2
      exit 1
    fi
    packages+=("${pkg[$lib]}")
  done
done
depends=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if [ -n "${floor[$p]:-}" ]; then
    depends+=("$p (>= ${floor[$p]})")
    continue
  fi
  newest=$(for f in "${elves[@]}"; do readelf -V "$f"; done |
    sed -n "s/.*Name: ${prefix[$p]}\([0-9.]*\) .*/\1/p" | sort -V | tail -n 1)
  depends+=("$p${newest:+ (>= ${epoch[$p]}$newest)}")
done

installed_size=$(du -sk --apparent-size "$root" | cut -f1)
mkdir "$root/DEBIAN"
deps=$(printf '%s, ' "${depends[@]}")
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|${deps%, }|" "$template" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
