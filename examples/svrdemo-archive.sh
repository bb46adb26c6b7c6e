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
#   BUCKET   an S3-compatible bucket instead of ARCHIVE: an rclone remote
#            path, REMOTE:BUCKET or REMOTE:BUCKET/PREFIX, each file going to
#            BUCKET/SERVER/DAY/FILE (DAY: the UTC date of the demo's last
#            write). Never replaces an object; prunes only files whose
#            bytes the store's checksum confirmed
#   RCLONE_CONFIG  rclone's own: its configuration file, with the remote
#            (endpoint, keys); RCLONE_OPTS extra rclone options
#   SVRDEMO  the svrdemo program
# Exit status: 0 all done; 1 a file needs a person (not a demo, a name
# taken, a demo that cannot be repaired), the rest was done; 2 a step
# failed and the job stopped there (a failed copy: nothing was pruned; to
# a bucket: only what the store confirmed in earlier runs).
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
BUCKET=${BUCKET:-}
while [ "${BUCKET%/}" != "$BUCKET" ]; do BUCKET=${BUCKET%/}; done
RCLONE_OPTS=${RCLONE_OPTS---s3-no-check-bucket}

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
trap 'rm -rf "$list" "$list.d"' EXIT
trap 'exit 2' HUP INT TERM

# ---- The bucket (BUCKET): rclone in place of rsync ---------------------------
# rclone 1.60 fails every S3 remote when AWS_CA_BUNDLE is set, even over plain
# HTTP; a store with a certificate of its own takes rclone's --ca-cert.
rclone_() {
    # shellcheck disable=SC2086 # RCLONE_OPTS holds several words
    env -u AWS_CA_BUNDLE rclone $RCLONE_OPTS "$@"
}

md5_of() {
    md5sum <"$1" | cut -c1-32
}

# The listed files to BUCKET/SERVER/DAY/, DAY the UTC date of the demo's
# last write (its metadata file goes with it). rclone never replaces an
# object (--immutable), and compares by checksum, so what the bucket holds
# already is skipped; then the store's checksum of each file is compared
# with the local one (rclone check). A demo whose name the bucket holds with
# other bytes goes, with its metadata file, under the next free name
# NAME~N. Writes the files confirmed, a demo with its metadata file, to
# $confirmed for the prune, and notes them (when checked; time, size,
# name) in DEMOS/.svrdemo-archive-sent: for a day a later run asks the
# store nothing about a file noted so, and a run with nothing new makes no
# request; after that, the file is checked again (and sent again if the
# bucket lost it), so a prune relies on a check less than a day old. Status 2
# when files were to be sent and none could be confirmed (the store cannot
# be reached), 1 when some were left for the next run.
bucket_copy() {
    dir=$list.d
    sent_list=$DEMOS/.svrdemo-archive-sent
    [ -f "$sent_list" ] || : >"$sent_list" || return 2
    # Names holding a line break cannot be given to rclone: left here.
    odd=$(sed -z -n '/\n/p' "$list" | tr -cd '\0' | wc -c)
    if [ "$odd" -ne 0 ]; then
        echo "$me: $odd file name(s) in $DEMOS hold a line break; not sent to the bucket" >&2
        status=1
    fi
    # Each demo, with its metadata file after it: confirmed already, or to
    # be sent, in one list a day.
    sed -z '/\n/d' "$list" | (cd "$DEMOS" && xargs -0 -r env TZ=UTC0 stat -c '%Y %s %y %n' --) |
        awk -v dir="$dir" -v sent_list="$sent_list" -v now="$(date +%s)" '
            function flush() {
                if (demo == "") return
                if ((demo_key in sent) && (meta == "" || (meta_key in sent))) {
                    print demo > (dir "/confirmed.txt")
                    print sent[demo_key] " " demo_key > (dir "/noted")
                    if (meta != "") {
                        print meta > (dir "/confirmed.txt")
                        print sent[meta_key] " " meta_key > (dir "/noted")
                    }
                } else {
                    print demo > (dir "/day." day)
                    if (meta != "") print meta > (dir "/day." day)
                }
                demo = meta = ""
            }
            # A note: when checked, then the key (time, size, name) of the file.
            FILENAME == sent_list {
                if ($1 ~ /^[0-9]+$/ && now - $1 < 86400) sent[substr($0, length($1) + 2)] = $1
                next
            }
            {
                i = index($0, " +0000 ")
                if (i == 0) next
                name = substr($0, i + 7)
                key = $1 " " $2 " " name
                if (name ~ /\.json$/ && demo != "" && meta == "") { meta = name; meta_key = key; next }
                flush()
                if (name ~ /\.json$/) next
                demo = name; demo_key = key; day = $3
            }
            END { flush() }' "$sent_list" - || return 2
    : >>"$dir/confirmed.txt"
    : >>"$dir/noted"
    : >"$dir/checked.txt"
    sent=0 left=0
    for days in "$dir"/day.*; do
        [ -e "$days" ] || continue
        day=${days##*/day.}
        dest=$BUCKET/$SERVER/$day
        rclone_ copy --immutable --checksum --retries 1 -v --files-from-raw "$days" "$DEMOS" "$dest" 2>"$dir/log" &&
            ok=yes || ok=
        awk -v p="$me: copied $SERVER/$day/" 'sub(/^.* INFO  : /, "") && sub(/: Copied \(new\)$/, "") {
            print p $0 }' "$dir/log"
        : >"$dir/match" && : >"$dir/differ"
        rclone_ check --one-way --checksum --files-from-raw "$days" --match "$dir/match" --differ "$dir/differ" \
            "$DEMOS" "$dest" 2>>"$dir/log"
        # What failed, but for the names taken (they follow below).
        [ -n "$ok" ] || grep ' ERROR : ' "$dir/log" | grep -v 'immutable file modified' | sed "s|^|$me: |" >&2
        # Pairs: a demo, then its metadata file when there is one.
        demo=
        while IFS= read -r name; do
            case $name in
            *.json)
                [ -n "$demo" ] || continue
                bucket_confirm "$demo" "$name" && sent=$((sent + 1)) || left=$((left + 1))
                demo=
                ;;
            *)
                if [ -n "$demo" ]; then
                    bucket_confirm "$demo" "" && sent=$((sent + 1)) || left=$((left + 1))
                fi
                demo=$name
                ;;
            esac
        done <"$days"
        if [ -n "$demo" ]; then
            bucket_confirm "$demo" "" && sent=$((sent + 1)) || left=$((left + 1))
        fi
    done
    # The note of what the store confirmed, for the files still here: those
    # checked now with the time of this run.
    tr '\n' '\0' <"$dir/confirmed.txt" >"$confirmed"
    checked=$(date +%s)
    { cat "$dir/noted" && tr '\n' '\0' <"$dir/checked.txt" |
        (cd "$DEMOS" && xargs -0 -r stat -c "$checked %Y %s %n" --); } >"$sent_list.tmp" &&
        mv -f "$sent_list.tmp" "$sent_list" || return 2
    if [ "$left" -gt 0 ]; then
        echo "$me: $left demo(s) not confirmed in $BUCKET/$SERVER/; kept here" >&2
        [ "$sent" -gt 0 ] && return 1
        return 2 # nothing new reached the store
    fi
    return 0
}

# Confirms one demo ($1) and its metadata file ($2, may be empty) in $dest,
# after the copy: both there with the local bytes, or both put under a free
# name NAME~N when the bucket holds the name with other bytes.
bucket_confirm() {
    if grep -qxF -- "$1" "$dir/match" && { [ -z "$2" ] || grep -qxF -- "$2" "$dir/match"; }; then
        printf '%s\n' "$1" ${2:+"$2"} | tee -a "$dir/checked.txt" >>"$dir/confirmed.txt"
        return 0
    fi
    # Neither differs: the copy failed (the log says why); the next run tries again.
    grep -qxF -- "$1" "$dir/differ" || { [ -n "$2" ] && grep -qxF -- "$2" "$dir/differ"; } || return 1
    case $1 in
    *.dm_84.gz) stem=${1%.dm_84.gz} ext=.dm_84.gz ;;
    *) stem=${1%.dm_84} ext=.dm_84 ;;
    esac
    rclone_ md5sum "$dest" >"$dir/sums" 2>>"$dir/log" || return 1
    want_demo=$(md5_of "$DEMOS/$1")
    want_meta=
    [ -z "$2" ] || want_meta=$(md5_of "$DEMOS/$2")
    n=1
    while [ "$n" -le 999 ]; do
        new=$stem~$n$ext
        new_meta=$stem~$n.dm_84.json
        have_demo=$(awk -v f="$new" 'substr($0, 35) == f { print substr($0, 1, 32) }' "$dir/sums")
        have_meta=$(awk -v f="$new_meta" 'substr($0, 35) == f { print substr($0, 1, 32) }' "$dir/sums")
        if { [ -z "$have_demo" ] || [ "$have_demo" = "$want_demo" ]; } &&
            { [ -z "$have_meta" ] || [ "$have_meta" = "$want_meta" ]; }; then
            break
        fi
        n=$((n + 1))
    done
    [ "$n" -le 999 ] || return 1
    rclone_ copyto --immutable --checksum "$DEMOS/$1" "$dest/$new" 2>>"$dir/log" || return 1
    [ -z "$2" ] || rclone_ copyto --immutable --checksum "$DEMOS/$2" "$dest/$new_meta" 2>>"$dir/log" || return 1
    rclone_ md5sum "$dest" >"$dir/sums" 2>>"$dir/log" || return 1
    [ "$(awk -v f="$new" 'substr($0, 35) == f { print substr($0, 1, 32) }' "$dir/sums")" = "$want_demo" ] || return 1
    [ -z "$2" ] || [ "$(awk -v f="$new_meta" 'substr($0, 35) == f { print substr($0, 1, 32) }' "$dir/sums")" = \
        "$want_meta" ] || return 1
    echo "$me: $SERVER/$day/$1 is in the bucket with other bytes; copied as $SERVER/$day/$new"
    printf '%s\n' "$1" ${2:+"$2"} | tee -a "$dir/checked.txt" >>"$dir/confirmed.txt"
    return 0
}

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
confirmed=$list
if [ -n "$BUCKET" ]; then
    if ! command -v rclone >/dev/null; then
        echo "$me: BUCKET is set but rclone is not installed (apt-get install rclone); nothing pruned" >&2
        exit 2
    fi
    mkdir "$list.d" || exit 2
    confirmed=$list.d/confirmed
    bucket_copy
    rc=$?
    # What the store confirmed, in this run or before, may still go.
    if [ "$rc" -ge 2 ]; then
        echo "$me: copy to $BUCKET/$SERVER/ failed; pruning only what the store confirmed before" >&2
        failed=2
    elif [ "$rc" -eq 1 ]; then
        status=1
    fi
elif [ -s "$list" ]; then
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
step "$SVRDEMO" prune --only-listed "$confirmed" --older-than "$AGE" --keep-size "$KEEP" \
    --min-age "$MIN_AGE" "$DEMOS"
pruned=

# 5. A local archive's index and page; a remote one runs svrdemo-index.timer.
if [ -n "$local_archive" ] && [ -z "$BUCKET" ]; then
    step "$SVRDEMO" index "$ARCHIVE" --html
fi
exit "${failed:-$status}"
