#!/bin/sh
# shellcheck disable=SC2317 # rsync_confirm and bucket_confirm are called through each_group
# The archive job of a game server, run by svrdemo-archive.timer: repairs
# the demos that were cut short, compresses the finished ones, copies every
# finished demo with its metadata file into its server's folder of the
# archive (with its keyframe file and the clips of its marks, where there
# are), and only then prunes the local directory, removing nothing but
# what the archive was seen to hold byte for byte. With a local archive it
# also brings the archive's index up to date; a remote archive has its own
# timer for that (svrdemo-index.timer). Each run ends with one line: what
# was copied, what waits and until when, the demos cut short kept here,
# the local disk use and the oldest local demo.
#
# Settings (the environment; systemctl edit svrdemo-archive.service):
#   DEMOS    the recorder's demo directory
#   ARCHIVE  the archive: HOST:PATH (rsync over ssh) or a local directory
#   SERVER   the folder in the archive for every demo; empty (the default):
#            the server each demo's metadata file names (svr_server: the
#            host name and the port unless set), and the host name for
#            demos that name none
#   AGE      local demos older than this are removed once copied
#   KEEP     local space kept for demos (the oldest copied ones go first)
#   MIN_AGE  a demo whose metadata does not say it ended (or that has none)
#            and that was modified within this time may still be recorded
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
#   INDEX_SCRIPT  what writes a local archive's index and page as the
#            archive's owner (default svrdemo-index.sh beside this script)
# No file of the archive is ever replaced: a demo whose name the archive
# holds with other bytes goes, with the files beside it, under the next free
# name NAME~N, and one line says so. What the archive was seen to hold is
# noted in DEMOS/.svrdemo-archive-sent (when checked; time, size, name), so
# that for a day a later run neither sends nor checks it again: a run with
# nothing new does not reach the archive at all.
# Exit status: 0 all done; 1 a file needs a person (not a demo, a name
# taken, a demo that cannot be repaired) or a step could not be done this
# time (a full disk: what cannot be repaired or compressed now is, in a
# later run), the rest was done; 2 a copy failed (to a folder: nothing was
# pruned; to a bucket: only what the store confirmed in earlier runs) or
# the settings are wrong.
set -u
DEMOS=${DEMOS:-/srv/game/home/etmain/demos}
ARCHIVE=${ARCHIVE:-archive.example.org:/srv/demo-archive}
SERVER=${SERVER:-}
AGE=${AGE:-30d}
KEEP=${KEEP:-50G}
MIN_AGE=${MIN_AGE:-10m}
JOBS=${JOBS:-2}
RSYNC_OPTS=${RSYNC_OPTS:---chmod=D755,F644}
SVRDEMO=${SVRDEMO:-/usr/bin/svrdemo}
INDEX_SCRIPT=${INDEX_SCRIPT:-$(dirname "$0")/svrdemo-index.sh}
BUCKET=${BUCKET:-}
RCLONE_OPTS=${RCLONE_OPTS---s3-no-check-bucket}
while [ "${BUCKET%/}" != "$BUCKET" ]; do BUCKET=${BUCKET%/}; done

me=svrdemo-archive
fixed=$SERVER
status=0
copy_failed=
sent_list=$DEMOS/.svrdemo-archive-sent

say() {
    echo "$me: $*" >&2
}

# Whether $1 can be a folder of the archive: one path component.
folder_name() {
    case $1 in
    '' | . | .. | */* | *[[:cntrl:]]*) return 1 ;;
    esac
    return 0
}

# ---- The steps before the copy: each one's failure is said and the job goes on

# 1. Repair what was cut short (a crash, a kill, a full disk): not complete,
#    not locked by the recorder and not modified for MIN_AGE. The original
#    is kept until the repaired file is checked; its metadata file then says
#    "repaired" with the repaired demo's counts. On a full disk the copy
#    cannot be written: the demo stays as it is for a later run.
repair_step() {
    "$SVRDEMO" repair --in-place --min-age "$MIN_AGE" "$DEMOS"
    case $? in
    0) ;;
    1) status=1 ;;
    *)
        say "could not repair every demo cut short (a full disk, or a file it cannot read: the lines above); they stay here for a later run"
        status=1
        ;;
    esac
}

# 2. Compress the finished plain demos (the metadata file stays beside).
compress_step() {
    "$SVRDEMO" compress -j "$JOBS" "$DEMOS"
    case $? in
    0) ;;
    1) status=1 ;;
    *)
        say "could not compress every finished demo (a full disk, or a file it cannot read: the lines above); they are copied as they are"
        status=1
        ;;
    esac
}

# ---- What to send: the finished demos and their metadata files, one
#      list a server, and what the note says the archive holds already

# The servers the finished demos name, one a line ("" for those naming
# none), and the figures of the demos that wait (for the summary).
list_servers() {
    if [ -n "$fixed" ]; then
        echo "$fixed" # the tally comes with the list
        return
    fi
    "$SVRDEMO" ls --finished --servers --min-age "$MIN_AGE" --tally "$work/tally" "$DEMOS" || status=1
}

# The finished demos of server $1, each with the files beside it (metadata
# and keyframe file, clips), relative to DEMOS, one a line, into $d/list;
# names holding a line break are left here.
list_server() {
    if [ -n "$fixed" ]; then
        set -- --tally "$work/tally"
    else
        set -- --server "$1"
    fi
    # 2: a file it could not read (the line above); the others are listed.
    "$SVRDEMO" ls --finished -0 --with-metadata --min-age "$MIN_AGE" "$@" "$DEMOS" >"$d/list0" || status=1
    odd=$(sed -z -n '/\n/p' "$d/list0" | tr -cd '\0' | wc -c)
    if [ "$odd" -ne 0 ]; then
        say "$odd file name(s) in $DEMOS hold a line break; not copied"
        status=1
    fi
    sed -z '/\n/d' "$d/list0" | tr '\0' '\n' | with_sides >"$d/list"
}

# The list with each demo's keyframe file and clips (X.dm_84.clipN) after
# it, where they are plain files. A demo's files are the lines after it, up
# to the next demo.
with_sides() {
    while IFS= read -r name; do
        printf '%s\n' "$name"
        case $name in
        *.dm_84) keys=$name.keys ;;
        *.dm_84.gz) keys=${name%.gz}.keys ;;
        *) continue ;;
        esac
        for side in "$DEMOS/$keys" "$DEMOS/$name".clip[1-9]*; do
            side=${side#"$DEMOS/"}
            case ${side#"$name"} in
            .clip*[!0-9]*) continue ;;
            esac
            if [ -f "$DEMOS/$side" ] && [ ! -L "$DEMOS/$side" ]; then
                printf '%s\n' "$side"
            fi
        done
    done
}

# Splits $d/list: the demos (each with the files beside it) the note says
# the archive held, with the same time and size, when it was checked less
# than a day ago, to $d/confirmed.txt (and their notes to $d/noted); the
# others to $d/day.DAY, one list a UTC day of the demo's last write. After
# a day a file is checked again (and sent again if the archive lost it), so
# a prune relies on a check less than a day old.
split_noted() {
    : >"$d/confirmed.txt"
    : >"$d/noted"
    : >"$d/checked.txt"
    note=$sent_list
    [ -f "$note" ] || note=/dev/null
    (cd "$DEMOS" && tr '\n' '\0' <"$d/list" | xargs -0 -r env TZ=UTC0 stat -c '%Y %s %y %n' --) |
        awk -v dir="$d" -v sent_list="$note" -v now="$(date +%s)" '
            function flush(   i, held) {
                if (demo == "") return
                held = demo_key in sent
                for (i = 1; i <= n; i++) if (!(key[i] in sent)) held = 0
                if (held) {
                    print demo > (dir "/confirmed.txt")
                    print sent[demo_key] " " demo_key > (dir "/noted")
                    for (i = 1; i <= n; i++) {
                        print side[i] > (dir "/confirmed.txt")
                        print sent[key[i]] " " key[i] > (dir "/noted")
                    }
                } else {
                    print demo > (dir "/day." day)
                    for (i = 1; i <= n; i++) print side[i] > (dir "/day." day)
                }
                demo = ""
                n = 0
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
                if (name !~ /\.dm_84(\.gz)?$/) {
                    if (demo != "") { n++; side[n] = name; key[n] = $1 " " $2 " " name }
                    next
                }
                flush()
                demo = name; demo_key = $1 " " $2 " " name; day = $3
            }
            END { flush() }' "$note" -
}

# Calls $1 for each demo of the list $2 with the files beside it: `$1 DEMO
# FILE...`. Counts into $sent the demos for which it succeeds, into $left
# the others.
each_group() {
    group=
    while IFS= read -r name; do
        case $name in
        *.dm_84 | *.dm_84.gz)
            [ -z "$group" ] || call_group "$1" "$group"
            group=$name
            ;;
        *)
            [ -z "$group" ] || group="$group
$name"
            ;;
        esac
    done <"$2"
    [ -z "$group" ] || call_group "$1" "$group"
}

# `$1 DEMO FILE...` for the lines of $2.
call_group() {
    call=$1
    old_ifs=$IFS
    IFS='
'
    set -f
    # shellcheck disable=SC2086 # one word a line
    set -- $2
    set +f
    IFS=$old_ifs
    "$call" "$@" && sent=$((sent + 1)) || left=$((left + 1))
}

# The name under NAME~N ($2) of the file $3 of the demo $1: the demo's name
# before ".dm_84" gets "~N" (X.dm_84.gz.clip1 -> X~1.dm_84.gz.clip1).
renamed() {
    case $1 in
    *.dm_84.gz) stem=${1%.dm_84.gz} ;;
    *) stem=${1%.dm_84} ;;
    esac
    printf '%s~%s%s\n' "$stem" "$2" "${3#"$stem"}"
}

# ---- The folder (ARCHIVE): rsync ---------------------------------------------

# rsync's view of a local file ($1, relative to DEMOS) against $2 in the
# archive, compared by checksum: "same", "missing" or "other" (other bytes).
rsync_compare() {
    # shellcheck disable=SC2086 # RSYNC_OPTS holds several words
    out=$(rsync -a $RSYNC_OPTS --checksum --dry-run --out-format='%i' "$DEMOS/$1" "$2") || return 2
    case $out in
    '' | .*) echo same ;;
    *+++++++*) echo missing ;;
    *) echo other ;;
    esac
}

# The listed files into ARCHIVE/SERVER/, never over a file there
# (--ignore-existing), then compared by checksum with what the archive
# holds. Writes the demos found there byte for byte, with the files beside
# them, to $d/confirmed.txt.
# Status 2 when the archive cannot be reached.
rsync_copy() {
    dest=$ARCHIVE/$SERVER/
    # Root copying into a local archive another user owns: the files and
    # folders it makes are that user's, as the index and page are.
    owned=
    if [ -n "$local_archive" ] && [ "$(id -u)" = 0 ] && [ "$(stat -c %u "$ARCHIVE")" != 0 ]; then
        owned=--chown=$(stat -c %u:%g "$ARCHIVE")
        # rsync makes the folder it copies into as root: made here first.
        [ -d "$dest" ] || install -d -m 755 -o "$(stat -c %u "$ARCHIVE")" -g "$(stat -c %g "$ARCHIVE")" "$dest" ||
            return 2
    fi
    cat "$d"/day.* >"$d/send" 2>/dev/null
    [ -s "$d/send" ] || return 0
    # shellcheck disable=SC2086 # RSYNC_OPTS holds several words
    rsync -a $RSYNC_OPTS $owned --ignore-existing --files-from="$d/send" --out-format="$me: copied %n" \
        "$DEMOS/" "$dest"
    # 23 and 24: some files were not copied (the check below tells which).
    case $? in 0 | 23 | 24) ;; *) return 2 ;; esac
    # shellcheck disable=SC2086
    rsync -a $RSYNC_OPTS --checksum --dry-run --files-from="$d/send" --out-format='%i %n' \
        "$DEMOS/" "$dest" >"$d/check" || return 2
    awk '/^[<>]f\+\+\+/ { print substr($0, 13) > "/dev/stderr"; next } /^[<>]f/ { print substr($0, 13) }' \
        "$d/check" >"$d/differ" 2>"$d/missing"
    sent=0 left=0
    each_group rsync_confirm "$d/send"
    if [ "$left" -gt 0 ]; then
        say "$left demo(s) not confirmed in $dest; kept here"
        status=1
    fi
    return 0
}

# Whether any of the files after $1 is listed in the file $1.
any_in() {
    list=$1
    shift
    for f in "$@"; do
        grep -qxF -- "$f" "$list" && return 0
    done
    return 1
}

# One demo ($1) and the files beside it ($2...) after the copy: there with
# the local bytes, or, when the archive holds a name of them with other
# bytes, all put under the next free NAME~N.
rsync_confirm() {
    if ! any_in "$d/differ" "$@" && ! any_in "$d/missing" "$@"; then
        printf '%s\n' "$@" | tee -a "$d/checked.txt" >>"$d/confirmed.txt"
        return 0
    fi
    any_in "$d/differ" "$@" || return 1
    n=1
    while [ "$n" -le 999 ]; do
        free=yes
        for f in "$@"; do
            have=$(rsync_compare "$f" "$dest$(renamed "$1" "$n" "$f")") || return 1
            [ "$have" != other ] || free=
        done
        [ -z "$free" ] || break
        n=$((n + 1))
    done
    [ "$n" -le 999 ] || return 1
    for f in "$@"; do
        # shellcheck disable=SC2086
        rsync -a $RSYNC_OPTS $owned --ignore-existing "$DEMOS/$f" "$dest$(renamed "$1" "$n" "$f")" || return 1
    done
    for f in "$@"; do
        [ "$(rsync_compare "$f" "$dest$(renamed "$1" "$n" "$f")")" = same ] || return 1
    done
    echo "$me: $SERVER/$1 is in the archive with other bytes; copied as $SERVER/$(renamed "$1" "$n" "$1")"
    printf '%s\n' "$@" | tee -a "$d/checked.txt" >>"$d/confirmed.txt"
    return 0
}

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
# other bytes goes, with the files beside it, under the next free name
# NAME~N. Writes the demos confirmed, with those files, to $d/confirmed.txt. Status 2 when
# files were to be sent and none could be confirmed (the store cannot be
# reached), 1 when some were left for the next run.
bucket_copy() {
    sent=0 left=0
    for days in "$d"/day.*; do
        [ -e "$days" ] || continue
        day=${days##*/day.}
        dest=$BUCKET/$SERVER/$day
        rclone_ copy --immutable --checksum --retries 1 -v --files-from-raw "$days" "$DEMOS" "$dest" 2>"$d/log" &&
            ok=yes || ok=
        awk -v p="$me: copied $SERVER/$day/" 'sub(/^.* INFO  : /, "") && sub(/: Copied \(new\)$/, "") {
            print p $0 }' "$d/log"
        : >"$d/match" && : >"$d/differ"
        rclone_ check --one-way --checksum --files-from-raw "$days" --match "$d/match" --differ "$d/differ" \
            "$DEMOS" "$dest" 2>>"$d/log"
        # What failed, but for the names taken (they follow below).
        [ -n "$ok" ] || grep ' ERROR : ' "$d/log" | grep -v 'immutable file modified' | sed "s|^|$me: |" >&2
        each_group bucket_confirm "$days"
    done
    if [ "$left" -gt 0 ]; then
        say "$left demo(s) not confirmed in $BUCKET/$SERVER/; kept here"
        [ "$sent" -gt 0 ] && return 1
        return 2 # nothing new reached the store
    fi
    return 0
}

# The store's md5 of the file $1 of $dest, from $d/sums (empty: none).
sum_of() {
    awk -v f="$1" 'substr($0, 35) == f { print substr($0, 1, 32) }' "$d/sums"
}

# Confirms one demo ($1) and the files beside it ($2...) in $dest, after the
# copy: all there with the local bytes, or all put under a free name NAME~N
# when the bucket holds a name of them with other bytes.
bucket_confirm() {
    held=yes
    for f in "$@"; do
        grep -qxF -- "$f" "$d/match" || held=
    done
    if [ -n "$held" ]; then
        printf '%s\n' "$@" | tee -a "$d/checked.txt" >>"$d/confirmed.txt"
        return 0
    fi
    # None differs: the copy failed (the log says why); the next run tries again.
    any_in "$d/differ" "$@" || return 1
    rclone_ md5sum "$dest" >"$d/sums" 2>>"$d/log" || return 1
    n=1
    while [ "$n" -le 999 ]; do
        free=yes
        for f in "$@"; do
            have=$(sum_of "$(renamed "$1" "$n" "$f")")
            [ -z "$have" ] || [ "$have" = "$(md5_of "$DEMOS/$f")" ] || free=
        done
        [ -z "$free" ] || break
        n=$((n + 1))
    done
    [ "$n" -le 999 ] || return 1
    for f in "$@"; do
        rclone_ copyto --immutable --checksum "$DEMOS/$f" "$dest/$(renamed "$1" "$n" "$f")" 2>>"$d/log" || return 1
    done
    rclone_ md5sum "$dest" >"$d/sums" 2>>"$d/log" || return 1
    for f in "$@"; do
        [ "$(sum_of "$(renamed "$1" "$n" "$f")")" = "$(md5_of "$DEMOS/$f")" ] || return 1
    done
    echo "$me: $SERVER/$day/$1 is in the bucket with other bytes; copied as $SERVER/$day/$(renamed "$1" "$n" "$1")"
    printf '%s\n' "$@" | tee -a "$d/checked.txt" >>"$d/confirmed.txt"
    return 0
}

# ---- One server's demos, by either path ----------------------------------------

# Lists, splits by the note and copies the demos of server $1 (its folder
# $SERVER); the demos confirmed and their files go to $work/confirmed.txt, the demos copied
# are counted.
send_server() {
    d=$work/$count
    mkdir "$d" || return 2
    list_server "$1" || return 2
    split_noted
    if [ -n "$BUCKET" ]; then
        bucket_copy >"$d/out"
    else
        rsync_copy >"$d/out"
    fi
    rc=$?
    cat "$d/out"
    copied=$((copied + $(grep -c -e '^svrdemo-archive: copied .*\.dm_84$' -e '^svrdemo-archive: copied .*\.dm_84\.gz$' \
        -e ' with other bytes; copied as ' "$d/out")))
    cat "$d/confirmed.txt" >>"$work/confirmed.txt"
    cat "$d/noted" >>"$work/noted"
    cat "$d/checked.txt" >>"$work/checked.txt"
    return "$rc"
}

# The note of what the archive was seen to hold (when checked; time, size,
# name), for the files still here: those checked in this run with its time.
# A note that cannot be written (a full disk) only means that the next run
# checks them again.
note_sent() {
    tr '\n' '\0' <"$work/confirmed.txt" >"$confirmed"
    checked=$(date +%s)
    { { cat "$work/noted" && tr '\n' '\0' <"$work/checked.txt" |
        (cd "$DEMOS" && xargs -0 -r stat -c "$checked %Y %s %n" --); } >"$sent_list.tmp" &&
        mv -f "$sent_list.tmp" "$sent_list"; } 2>/dev/null || rm -f "$sent_list.tmp"
}

# ---- After the copy ---------------------------------------------------------------

# 4. Prune, among the files the archive was seen to hold only: older than
#    AGE, then the oldest until the rest fits into KEEP. A demo being
#    recorded or cut short is never among them.
prune_step() {
    "$SVRDEMO" prune --only-listed "$confirmed" --older-than "$AGE" --keep-size "$KEEP" \
        --min-age "$MIN_AGE" "$DEMOS"
    case $? in
    0) ;;
    1) status=1 ;;
    *)
        say "the prune failed (the lines above)"
        status=1
        ;;
    esac
}

# 5. A local archive's index and page, written as the archive's owner: run
#    as root, the job runs svrdemo as that user; run as another user, or
#    with an index or page another user owns, it refuses with one line and
#    changes nothing (a remote archive runs svrdemo-index.timer).
index_step() {
    [ -n "$local_archive" ] && [ -z "$BUCKET" ] || return 0
    SVRDEMO=$SVRDEMO SVRDEMO_INDEX_AS=$me "$INDEX_SCRIPT" "$ARCHIVE" || status=1
}

# The one line every run ends with.
summary() {
    recording=0 young=0 until=0 cut=0
    [ -s "$work/tally" ] && read -r recording young until cut <"$work/tally"
    waiting="$recording being recorded"
    if [ "$young" -gt 0 ]; then
        waiting="$waiting, $young until $(date -u -d "@$until" '+%Y-%m-%d %H:%M:%S') UTC"
    fi
    find "$DEMOS" -xdev \( -name '*.dm_84' -o -name '*.dm_84.gz' \) -type f -printf '%T@ %s\n' 2>/dev/null |
        awk '{ n++; bytes += $2; if (n == 1 || $1 < oldest) oldest = $1 }
             END { printf "%d %.0f %d\n", n, bytes, oldest }' >"$work/local"
    read -r files bytes oldest <"$work/local"
    if [ "$files" -gt 0 ]; then
        oldest=", the oldest from $(date -u -d "@$oldest" '+%Y-%m-%d %H:%M') UTC"
    else
        oldest=
    fi
    echo "$me: done: $copied demo(s) copied; waiting: $waiting; cut short and kept: $cut; here: $files demo(s), $(numfmt --to=iec-i --suffix=B "$bytes")$oldest"
}

# ---- The run ----------------------------------------------------------------------

if [ -n "$SERVER" ] && ! folder_name "$SERVER"; then
    say "SERVER='$SERVER' is not a folder name"
    exit 2
fi
if [ ! -d "$DEMOS" ]; then
    say "$DEMOS is not a directory"
    exit 2
fi
if [ -n "$BUCKET" ] && ! command -v rclone >/dev/null; then
    say "BUCKET is set but rclone is not installed (apt-get install rclone); nothing pruned"
    exit 2
fi

# rsync's rule: a colon before the first slash names a host.
case ${ARCHIVE%%/*} in
*:*) local_archive= ;;
*) local_archive=yes ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/$me.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM
confirmed=$work/confirmed
: >"$work/confirmed.txt"
: >"$work/noted"
: >"$work/checked.txt"

repair_step
compress_step

copied=0 count=0
list_servers >"$work/servers"
while IFS= read -r server; do
    count=$((count + 1))
    if [ -n "$fixed" ]; then
        SERVER=$fixed
    elif [ -z "$server" ]; then
        SERVER=$(hostname) # demos whose metadata names no server
    elif folder_name "$server"; then
        SERVER=$server
    else
        continue # svrdemo said why
    fi
    send_server "$server"
    rc=$?
    if [ "$rc" -ge 2 ]; then
        if [ -n "$BUCKET" ]; then
            say "copy to $BUCKET/$SERVER/ failed; pruning only what the store confirmed before"
        else
            say "copy to $ARCHIVE/$SERVER/ failed; nothing pruned"
        fi
        copy_failed=yes
    elif [ "$rc" -eq 1 ]; then
        status=1
    fi
done <"$work/servers"
note_sent

# A failed copy to a folder prunes nothing; to a bucket, what the store
# confirmed before may still go.
if [ -n "$copy_failed" ] && [ -z "$BUCKET" ]; then
    summary
    exit 2
fi
prune_step
index_step
summary
[ -n "$copy_failed" ] && exit 2
exit "$status"
