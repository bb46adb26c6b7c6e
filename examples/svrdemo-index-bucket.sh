#!/bin/sh
# The index and web page of an archive in an S3-compatible bucket, which the
# game servers' archive jobs fill (svrdemo-archive.sh with BUCKET, each file
# at SERVER/DAY/FILE). Run by svrdemo-index-bucket.timer on one machine with
# rclone and svrdemo: copies the metadata files down into MIRROR (only those
# that are new or changed), lists the demos in the bucket, and indexes them
# from their metadata; a demo is downloaded only when its metadata is
# missing or does not agree with it (not ended, another size). Then, when
# the index changed, it writes the page and puts the index (.svrdemo.sqlite)
# and the page (index.html, svrdemo-data/) into the bucket, beside the
# servers' folders, where the page's links to the demos lead.
#
# A run looks only at the day folders that can have changed since the run
# before: the days from LATE before that run's start to tomorrow (a server's
# clock may be ahead), in every server's folder. At least every FULL_EVERY
# a run looks at the whole bucket, which brings in what came later than
# LATE (a server that was cut off for longer) and what was removed from the
# bucket in older days. A run with nothing new puts nothing.
#
# Settings (the environment; systemctl edit svrdemo-index-bucket.service):
#   BUCKET   the bucket as the servers' jobs have it: REMOTE:BUCKET or
#            REMOTE:BUCKET/PREFIX (an rclone remote path)
#   MIRROR   the local folder for the metadata files, the demos that had to
#            be read, and the index (default /var/lib/svrdemo-bucket)
#   FULL_EVERY  how often a run looks at the whole bucket (default 1d;
#            0s: every run); N followed by s, m, h or d
#   LATE     how long after its last write a demo may reach the bucket and
#            still be seen by the next run (default 2h); later ones wait
#            for the next full pass
#   RCLONE_CONFIG  rclone's own: its configuration file, with the remote
#            (endpoint, keys that may read the bucket and write the index
#            and the page); RCLONE_OPTS extra rclone options
#   SVRDEMO  the svrdemo program
# Exit status: 0 done; 2 a step failed (the bucket's index and page are
# left as they were; the next run puts them).
set -u
BUCKET=${BUCKET:-}
while [ "${BUCKET%/}" != "$BUCKET" ]; do BUCKET=${BUCKET%/}; done
MIRROR=${MIRROR:-/var/lib/svrdemo-bucket}
FULL_EVERY=${FULL_EVERY:-1d}
LATE=${LATE:-2h}
RCLONE_OPTS=${RCLONE_OPTS---s3-no-check-bucket}
SVRDEMO=${SVRDEMO:-/usr/bin/svrdemo}

me=svrdemo-index-bucket

# N[smhd] in seconds; nothing (status 1) for anything else.
seconds() {
    n=${1%[smhd]}
    case $n in '' | *[!0-9]*) return 1 ;; esac
    case ${1#"$n"} in
    s | '') echo "$n" ;;
    m) echo $((n * 60)) ;;
    h) echo $((n * 3600)) ;;
    d) echo $((n * 86400)) ;;
    esac
}

if [ -z "$BUCKET" ]; then
    echo "$me: BUCKET is not set (REMOTE:BUCKET, an rclone remote path)" >&2
    exit 2
fi
if ! full_every=$(seconds "$FULL_EVERY") || ! late=$(seconds "$LATE"); then
    echo "$me: FULL_EVERY='$FULL_EVERY' or LATE='$LATE' is not a time (N followed by s, m, h or d)" >&2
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
filters=$MIRROR/.svrdemo-bucket-filter
said=$MIRROR/.svrdemo-bucket-said
# "FULL LAST": when the last full pass and the last run that finished began.
state=$MIRROR/.svrdemo-bucket-state
# Present while the index has changes the bucket does not have yet.
unsent=$MIRROR/.svrdemo-bucket-unsent
# The page's own folder in the bucket holds no demo.
page_data=svrdemo-data

started=$(date +%s)
full='' last=''
[ -s "$state" ] && read -r full last <"$state"
case "$full:$last" in :* | *: | *[!0-9:]*) full='' ;; esac
[ -f "$MIRROR/.svrdemo.sqlite" ] || : >"$unsent"

# What this run looks at: the whole bucket, or the day folders from LATE
# before the last run to tomorrow, given to rclone as filters (of the
# metadata files, of the demos) and to svrdemo as the paths its listing
# covers.
set --
# (A clock set back since the last run makes it a full pass.)
if [ -n "$full" ] && [ "$full" -le "$started" ] && [ "$last" -le "$started" ] &&
    [ $((started - full)) -lt "$full_every" ]; then
    echo "- /$page_data/**" >"$filters.meta"
    echo "- /$page_data/**" >"$filters.demos"
    day=$(((last - late) / 86400 * 86400))
    while [ "$day" -le $((started + 86400)) ]; do
        d=$(date -u -d "@$day" +%Y-%m-%d)
        echo "+ /*/$d/*.dm_84.json" >>"$filters.meta"
        printf '+ /*/%s/*.dm_84\n+ /*/%s/*.dm_84.gz\n' "$d" "$d" >>"$filters.demos"
        set -- "$@" --listed-only "*/$d/*"
        day=$((day + 86400))
    done
    echo "- **" >>"$filters.meta"
    echo "- **" >>"$filters.demos"
    pass="the days $(date -u -d "@$(((last - late) / 86400 * 86400))" +%Y-%m-%d) to $d"
else
    printf '%s\n' "- /$page_data/**" '+ *.dm_84.json' '- **' >"$filters.meta"
    printf '%s\n' "- /$page_data/**" '+ *.dm_84' '+ *.dm_84.gz' '- **' >"$filters.demos"
    full=$started
    pass="the whole bucket"
    : >"$unsent" # and the bucket's copy of the index and page made whole again
fi

# 1. The metadata files, copied down: only the new and changed ones; those
#    no longer in the bucket are removed here (nothing else is).
rclone_ sync --checksum --filter-from "$filters.meta" "$BUCKET" "$MIRROR" ||
    fail "cannot copy the metadata files"

# 2. The demos there: path, size, time (one object a line). The time is
#    when the object reached the bucket, which the listing gives: the time
#    rclone keeps of the file would cost a request for each demo.
rclone_ lsjson -R --files-only --no-mimetype --use-server-modtime --filter-from "$filters.demos" "$BUCKET" \
    >"$listing.tmp" || fail "cannot list the demos"
mv -f "$listing.tmp" "$listing" || exit 2

# 3. The index: from the metadata; the demos it could not index so are
#    downloaded, and a second run reads them. A run that changed a row (or
#    a full pass) leaves the index to be put into the bucket, and only then
#    is the page, which is made from every row, written anew.
index() {
    "$SVRDEMO" index "$MIRROR" --listing "$listing" --fetch "$fetch" "$@" >"$said" || return 1
    cat "$said"
    case $(sed -n 's/.*(\([0-9]*\) new, \([0-9]*\) changed, \([0-9]*\) removed, .*/\1 \2 \3/p' "$said") in
    "0 0 0") ;;
    *) : >"$unsent" ;;
    esac
}
index "$@" || fail "the index failed"
if [ -s "$fetch" ]; then
    rclone_ copy --checksum --files-from-raw "$fetch" "$BUCKET" "$MIRROR" || fail "cannot download the demos to read"
    index "$@" || fail "the index failed"
fi
if [ -e "$unsent" ]; then
    "$SVRDEMO" index "$MIRROR" --listing "$listing" --html "$@" >"$said" || fail "the page failed"
    sed '/^indexed /d' "$said"
fi

# 4. The index and the page into the bucket, what the page loads first and
#    the page itself last; then the page's old data is removed. Nothing of
#    the servers' folders is touched.
if [ -e "$unsent" ]; then
    if ! rclone_ copy --checksum --filter '- /.svrdemo-bucket-*' --filter '- /.svrdemo.sqlite-*' \
        --filter '- /index.html' --filter '- *.dm_84*' --filter '+ /*' --filter '+ /svrdemo-data/**' --filter '- **' \
        "$MIRROR" "$BUCKET" ||
        ! rclone_ copyto --checksum "$MIRROR/index.html" "$BUCKET/index.html" ||
        ! rclone_ sync --checksum "$MIRROR/svrdemo-data" "$BUCKET/svrdemo-data"; then
        fail "cannot put the index and the page"
    fi
    rm -f "$unsent"
fi
echo "$full $started" >"$state.tmp" && mv -f "$state.tmp" "$state" || exit 2
echo "$me: looked at $pass"
exit 0
