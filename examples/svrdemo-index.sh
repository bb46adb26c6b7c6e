#!/bin/sh
# The index and the web page of an archive folder (svrdemo index ARCHIVE
# --html), written as the archive's owner whoever runs this: the owner
# itself, or root through setpriv as the owner; anyone else is refused.
# When a file of the index or the page already belongs to another user (a
# run by hand as root), nothing is written and one line names the chown
# that mends it. Run by svrdemo-index.service on the archive machine, and by
# the archive job (svrdemo-archive.sh) after a copy into a local archive.
#
# Usage: svrdemo-index.sh ARCHIVE
# Settings (the environment):
#   SVRDEMO  the svrdemo program
# Exit status: 0 written; 1 not written (the line says why); 2 no ARCHIVE.
set -u
ARCHIVE=${1:-}
SVRDEMO=${SVRDEMO:-/usr/bin/svrdemo}
# The name the lines begin with: the job's own when it runs this.
me=${SVRDEMO_INDEX_AS:-svrdemo-index}

say() {
    echo "$me: $*" >&2
}

if [ -z "$ARCHIVE" ] || [ ! -d "$ARCHIVE" ]; then
    say "ARCHIVE '$ARCHIVE' is not a directory"
    exit 2
fi
owner=$(stat -c %u "$ARCHIVE") || exit 2
# The index and the page: the files at the top of the archive but demos
# and metadata files, and the page's folders (svrdemo-*) with all below.
foreign=$(cd "$ARCHIVE" && {
    find . -mindepth 1 -maxdepth 1 ! -type d ! -name '*.dm_84' ! -name '*.dm_84.gz' ! -name '*.dm_84.json' \
        ! -uid "$owner" -print
    find . -mindepth 1 -maxdepth 1 -type d -name 'svrdemo-*' -exec find {} ! -uid "$owner" -print \;
} 2>/dev/null | sed 's|^\./||' | sort)
if [ -n "$foreign" ]; then
    first=$(printf '%s\n' "$foreign" | head -n 1)
    more=$(($(printf '%s\n' "$foreign" | wc -l) - 1))
    also=
    [ "$more" -eq 0 ] || also=" (and $more more of the index and page)"
    say "$ARCHIVE/$first$also belongs to $(stat -c %U "$ARCHIVE/$first"), the archive to $(stat -c %U "$ARCHIVE"): index not written (chown -R $(stat -c %U:%G "$ARCHIVE") $(printf '%s\n' "$foreign" | sed "s|^|$ARCHIVE/|" | tr '\n' ' ' | sed 's/ $//'))"
    exit 1
fi
if [ "$(id -u)" = "$owner" ]; then
    "$SVRDEMO" index "$ARCHIVE" --html || exit 1
elif [ "$(id -u)" = 0 ]; then
    setpriv --reuid="$owner" --regid="$(stat -c %g "$ARCHIVE")" --clear-groups -- \
        "$SVRDEMO" index "$ARCHIVE" --html || exit 1
else
    say "$ARCHIVE belongs to $(stat -c %U "$ARCHIVE"), the job runs as $(id -un): index not written"
    exit 1
fi
exit 0
