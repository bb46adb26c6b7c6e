#!/bin/sh
# Keeps a server's demo directory as an archive: compresses the demos that
# are finished, copies the finished ones to a collecting host, and prunes the
# local directory by age and size. Run by svrdemo-archive.timer.
#
# DEMOS   the recorder's demo directory
# DEST    where rsync copies to (a host path, or a local directory)
# KEEP    the local space kept for demos (prune --keep-size)
# AGE     demos older than this are removed locally (prune --older-than)
set -u
DEMOS=${DEMOS:-/srv/game/etmain/demos}
DEST=${DEST:-archive.example.org:/srv/demos/$(hostname)/}
KEEP=${KEEP:-50G}
AGE=${AGE:-30d}
JOBS=${JOBS:-2}

status=0

# 1. Compress finished plain demos (those being recorded are left alone).
#    Status 1 only means a file needs a person (not a demo, name taken):
#    go on with the rest.
svrdemo compress -j "$JOBS" "$DEMOS" || status=$?
[ "$status" -ge 2 ] && exit "$status"

# 2. Copy what is finished: complete, and untouched for 10 minutes. Paths are
#    relative to DEMOS, NUL-separated. rsync never deletes on the far side,
#    so the archive keeps what is pruned here.
if ! svrdemo ls --finished -0 "$DEMOS" | rsync -a --from0 --files-from=- "$DEMOS/" "$DEST"; then
    echo "svrdemo-archive: copy to $DEST failed; nothing pruned" >&2
    exit 2
fi

# 3. Prune locally, only after a good copy: old demos, then the oldest until
#    the rest fits into KEEP. Demos modified in the last 10 minutes are never
#    touched, nor files that are not demos.
svrdemo prune --older-than "$AGE" --keep-size "$KEEP" "$DEMOS" || status=$?
exit "$status"
