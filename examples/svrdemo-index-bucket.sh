#!/bin/sh
# The index and web page of an archive in an S3-compatible bucket, which the
# game servers' archive jobs fill (svrdemo-archive.sh with BUCKET). Run by
# svrdemo-index-bucket.timer on one machine with rclone and svrdemo: copies the
# metadata files down into MIRROR (only those that are new or changed),
# lists the demos in the bucket, and indexes them from their metadata; a
# demo is downloaded only when its metadata is missing or does not agree
# with it (not ended, another size). Then it puts the index
# (.svrdemo.sqlite) and the page (index.html, svrdemo-data/) into the
# bucket, beside the servers' folders, where the page's links to the demos
# lead.
#
# Settings (the environment; systemctl edit svrdemo-index-bucket.service):
#   BUCKET   the bucket as the servers' jobs have it: REMOTE:BUCKET or
#            REMOTE:BUCKET/PREFIX (an rclone remote path)
#   MIRROR   the local folder for the metadata files, the demos that had to
#            be read, and the index (default /var/lib/svrdemo-bucket)
#   RCLONE_CONFIG  rclone's own: its configuration file, with the remote
#            (endpoint, keys that may read the bucket and write the index
#            and the page); RCLONE_OPTS extra rclone options
#   SVRDEMO  the svrdemo program
# Exit status: 0 done; 2 a step failed (the bucket's index and page are
# left as they were).
set -u
BUCKET=${BUCKET:-}
while [ "${BUCKET%/}" != "$BUCKET" ]; do BUCKET=${BUCKET%/}; done
MIRROR=${MIRROR:-/var/lib/svrdemo-bucket}
RCLONE_OPTS=${RCLONE_OPTS---s3-no-check-bucket}
SVRDEMO=${SVRDEMO:-/usr/bin/svrdemo}

me=svrdemo-index-bucket
if [ -z "$BUCKET" ]; then
    echo "$me: BUCKET is not set (REMOTE:BUCKET, an rclone remote path)" >&2
    exit 2
fi
if ! command -v rclone >/dev/null; then
    echo "$me: rclone is not installed (apt-get install rclone)" >&2
    exit 2
fi
mkdir -p "$MIRROR" || exit 2

# rclone 1.60 fails every S3 remote when AWS_CA_BUNDLE is set, even over plain
# HTTP; a store with a certificate of its own takes rclone's --ca-cert.
rclone_() {
    # shellcheck disable=SC2086 # RCLONE_OPTS holds several words
    env -u AWS_CA_BUNDLE rclone $RCLONE_OPTS "$@"
}

fail() {
    echo "$me: $1; the index in $BUCKET is left as it was" >&2
    exit 2
}

listing=$MIRROR/.svrdemo-bucket-listing.json
fetch=$MIRROR/.svrdemo-bucket-fetch

# 1. The metadata files, copied down: only the new and changed ones; those
#    no longer in the bucket are removed here (nothing else is).
rclone_ sync --checksum --include '*.dm_84.json' "$BUCKET" "$MIRROR" || fail "cannot copy the metadata files"

# 2. Every demo in the bucket: path, size, time (one object a line).
rclone_ lsjson -R --files-only --no-mimetype --include '*.dm_84' --include '*.dm_84.gz' "$BUCKET" \
    >"$listing.tmp" || fail "cannot list the demos"
mv -f "$listing.tmp" "$listing" || exit 2

# 3. The index: from the metadata; the demos it could not index so are
#    downloaded, and a second run reads them.
"$SVRDEMO" index "$MIRROR" --listing "$listing" --fetch "$fetch" --html || fail "the index failed"
if [ -s "$fetch" ]; then
    rclone_ copy --checksum --files-from-raw "$fetch" "$BUCKET" "$MIRROR" || fail "cannot download the demos to read"
    "$SVRDEMO" index "$MIRROR" --listing "$listing" --fetch "$fetch" --html || fail "the index failed"
fi

# 4. The index and the page into the bucket, what the page loads first and
#    the page itself last; then the page's old data is removed. Nothing of
#    the servers' folders is touched.
if ! rclone_ copy --checksum --filter '- /.svrdemo-bucket-*' --filter '- /.svrdemo.sqlite-*' \
    --filter '- /index.html' --filter '- *.dm_84*' --filter '+ /*' --filter '+ /svrdemo-data/**' --filter '- **' \
    "$MIRROR" "$BUCKET" ||
    ! rclone_ copyto --checksum "$MIRROR/index.html" "$BUCKET/index.html" ||
    ! rclone_ sync --checksum "$MIRROR/svrdemo-data" "$BUCKET/svrdemo-data"; then
    fail "cannot put the index and the page"
fi
exit 0
