#!/bin/sh
# The archive job of a game server, run by svrdemo-archive.timer: repairs
# the demos that were cut short, compresses the finished ones, copies every
# finished demo with its metadata file into this server's folder of the
# archive, and only then prunes the local directory, removing nothing but
# what the copy confirmed. With a local archive it also brings the archive's
# index up to date; a remote archive has its own timer for that
# (svrdemo-index.timer).
#
# Settings (the environment; systemctl edit svrdemo-archive.service):
#   DEMOS    the recorder's demo directory
#   ARCHIVE  the archive: HOST:PATH (rsync over ssh) or a local directory
#   SERVER   this server's folder in the archive (default: the host name)
#   AGE      local demos older than this are removed once copied
#   KEEP     local space kept for demos (the oldest copied ones go first)
#   MIN_AGE  a demo modified within this time may still be recorded
#   JOBS     files compressed at a time
#   RSYNC_OPTS  extra rsync options (the archive is meant for a web server:
#            files readable by all, as the default says)
#   RSYNC_RSH   rsync's own: the ssh command, e.g. "ssh -i KEY -p PORT"
#   SVRDEMO  the svrdemo program
# Exit status: 0 all done; 1 a file needs a person (not a demo, a name
# taken, a demo that cannot be repaired), the rest was done; 2 a step
# failed and the job stopped there (a failed copy: nothing was pruned).
#
# Object storage: let ARCHIVE be a folder that `rclone mount` provides, or
# copy with rclone in place of rsync below, from the same list one per line:
#   tr '\0' '\n' <"$list" >"$list.txt" &&
#     rclone copy --files-from-raw "$list.txt" "$DEMOS" "remote:demos/$SERVER"
set -u
DEMOS=${DEMOS:-/srv/game/home/etmain/demos}
ARCHIVE=${ARCHIVE:-archive.example.org:/srv/demo-archive}
SERVER=${SERVER:-$(hostname)}
AGE=${AGE:-30d}
KEEP=${KEEP:-50G}
MIN_AGE=${MIN_AGE:-10m}
JOBS=${JOBS:-2}
RSYNC_OPTS=${RSYNC_OPTS:---chmod=D755,F644}
SVRDEMO=${SVRDEMO:-/usr/bin/svrdemo}

me=svrdemo-archive
status=0
pruned="; nothing pruned"
# A step's status 1 means a file needs a person: note it and go on.
# Anything higher stops the job (before the prune: nothing is removed).
step() {
    "$@"
    rc=$?
    if [ "$rc" -ge 2 ]; then
        echo "$me: $* failed with status $rc$pruned" >&2
        exit 2
    fi
    [ "$rc" -eq 0 ] || status=1
}

case $SERVER in
'' | . | .. | */*)
    echo "$me: SERVER='$SERVER' is not a folder name" >&2
    exit 2
    ;;
esac
if [ ! -d "$DEMOS" ]; then
    echo "$me: $DEMOS is not a directory" >&2
    exit 2
fi

# rsync's rule: a colon before the first slash names a host.
case ${ARCHIVE%%/*} in
*:*) local_archive= ;;
*) local_archive=yes ;;
esac

list=$(mktemp "${TMPDIR:-/tmp}/$me.XXXXXX") || exit 2
trap 'rm -f "$list"' EXIT
trap 'exit 2' HUP INT TERM

# 1. Repair what was cut short (a crash, a kill, a full disk): not complete,
#    not locked by the recorder and not modified for MIN_AGE. The original
#    is kept until the repaired file is checked; its metadata file then says
#    "repaired" with the repaired demo's counts.
step "$SVRDEMO" repair --in-place --min-age "$MIN_AGE" "$DEMOS"

# 2. Compress the finished plain demos (the metadata file stays beside).
step "$SVRDEMO" compress -j "$JOBS" "$DEMOS"

# 3. Copy: every finished demo and its metadata file, relative to DEMOS,
#    into ARCHIVE/SERVER/. rsync never deletes on the far side, and skips
#    what the archive already holds.
step "$SVRDEMO" ls --finished -0 --with-metadata --min-age "$MIN_AGE" "$DEMOS" >"$list"
if [ -s "$list" ]; then
    # shellcheck disable=SC2086 # RSYNC_OPTS holds several words
    if ! rsync -a $RSYNC_OPTS --from0 --files-from="$list" --out-format="$me: copied %n" \
        "$DEMOS/" "$ARCHIVE/$SERVER/"; then
        echo "$me: copy to $ARCHIVE/$SERVER/ failed; nothing pruned" >&2
        exit 2
    fi
fi

# 4. Prune, among the files the copy confirmed only: older than AGE, then
#    the oldest until the rest fits into KEEP. A demo being recorded or cut
#    short is never among them.
step "$SVRDEMO" prune --only-listed "$list" --older-than "$AGE" --keep-size "$KEEP" \
    --min-age "$MIN_AGE" "$DEMOS"
pruned=

# 5. A local archive's index and page; a remote one runs svrdemo-index.timer.
if [ -n "$local_archive" ]; then
    step "$SVRDEMO" index "$ARCHIVE" --html
fi
exit "$status"
