// prune: which demos the rules remove, oldest first.
#include <algorithm>

#include "prune.h"
#include "parser.h"
#include "stream_reader.h"

namespace svrdemo {

using namespace detail;

bool looks_like_demo(const std::string &path, std::string &why) {
    ScanResult r;
    StreamReader rd;
    if (!rd.open(path)) {
        why = rd.error();
        return false;
    }
    r.compression = rd.compression();
    Parser ps(r);
    uint8_t hdr[8];
    size_t have = 0;
    // A read may give fewer bytes than asked for, so it is repeated until the header is full or
    // nothing more comes.
    while (have < sizeof hdr) {
        size_t n = rd.read(hdr + have, sizeof hdr - have);
        if (n == 0)
            break;
        have += n;
    }
    // The parser was built on `r` and leaves its verdict there. A short or empty header is fed as
    // well.
    ps.feed(hdr, have);
    // Asked before the parser's verdict, so a file that could not be read is reported with the
    // reader's error.
    if (rd.io_failed() || rd.gzip_corrupt()) {
        why = rd.error();
        return false;
    }
    if (r.state == State::NotDemo) {
        why = r.error;
        return false;
    }
    return true;
}

static bool older(const PruneCandidate &a, const PruneCandidate &b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec)
        return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    // The path settles equal times, so the same demos are always considered in the same order.
    return a.path < b.path;
}

void plan_prune(std::vector<PruneCandidate> &demos, const PruneRules &rules, time_t now) {
    std::sort(demos.begin(), demos.end(), older);
    uint64_t total = 0;
    for (const PruneCandidate &d : demos)
        total += d.size;
    uint64_t kept = total;
    // The first reason that applies is the one reported. Marked is tested last, so that answer
    // means nothing else protects the demo; the override in the first pass relies on this.
    auto keeps = [&](const PruneCandidate &d) {
        if (d.locked)
            return Kept::Locked;
        if (now - d.mtime.tv_sec < rules.min_age)
            return Kept::Young;
        if (d.cut_short && !rules.include_cut_short)
            return Kept::CutShort;
        if (d.unlisted)
            return Kept::NotListed;
        if (d.marks > 0 && !rules.include_marked)
            return Kept::Marked;
        return Kept::No;
    };
    for (PruneCandidate &d : demos) {
        const bool marked_rule =
            rules.marked_older_than_set && d.marks > 0 && now - d.mtime.tv_sec > rules.marked_older_than;
        if (rules.older_than_set && now - d.mtime.tv_sec > rules.older_than)
            d.why = "older than the limit";
        else if (rules.smaller_than_set && d.size < rules.smaller_than)
            d.why = "smaller than the limit";
        else if (marked_rule)
            d.why = "marked, older than the limit for marked demos";
        else
            continue;
        d.kept = keeps(d);
        // A marked demo past its own age goes, whatever kept it as marked.
        if (d.kept == Kept::Marked && marked_rule) {
            // Replaces the reason set above, since the age or size rule alone would not have
            // removed a marked demo.
            d.why = "marked, older than the limit for marked demos";
            d.kept = Kept::No;
        }
        if (d.kept != Kept::No)
            continue;
        d.remove = true;
        kept -= d.size;
    }
    if (!rules.keep_size_set)
        return;
    // Goes on from the oldest until the remaining total fits: three demos of 4 bytes with 8 to
    // keep lose only the first. Protected demos are passed over but still count, so the total can
    // stay above the limit.
    for (PruneCandidate &d : demos) {
        if (kept <= rules.keep_size)
            break;
        if (d.remove)
            continue;
        if (keeps(d) != Kept::No) {
            d.kept = keeps(d);
            continue;
        }
        d.remove = true;
        d.why = "oldest while the demos exceed the size to keep";
        kept -= d.size;
    }
}

} // namespace svrdemo
