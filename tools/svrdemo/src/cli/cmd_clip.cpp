// svrdemo clip: a short demo around a mark or a time, cut byte for byte from
// the latest keyframe at or before its start.
//
// Times are placed in the demo without decoding a message: the keyframes
// (side file), the marks and the end in the metadata file each tie a
// server time to a sequence; between two of them the sequence is
// taken in proportion, after the last at 20 a second.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli.h"
#include "clip.h"
#include "keyframes.h"
#include "metadata.h"
#include "options.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

namespace {

constexpr int64_t kDefaultAround = 30000; // ms before and after a mark or --at
constexpr int64_t kMessagesPerSecond = 20;

// "90", "90s", "1m", "1m30s", "1:30", "1:02:03", "1500ms" as milliseconds.
bool parse_span(const std::string &s, int64_t &ms) {
    if (s.empty())
        return false;
    if (s.find(':') != std::string::npos) {
        int64_t total = 0;
        size_t at = 0;
        for (int part = 0; at <= s.size(); ++part) {
            size_t colon = s.find(':', at);
            std::string piece = s.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || part > 2)
                return false;
            total = total * 60 + std::strtoll(piece.c_str(), nullptr, 10);
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        ms = total * 1000;
        return true;
    }
    int64_t total = 0;
    size_t at = 0;
    while (at < s.size()) {
        size_t digits = at;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
            ++digits;
        if (digits == at || digits - at > 9)
            return false;
        const int64_t n = std::strtoll(s.substr(at, digits - at).c_str(), nullptr, 10);
        std::string unit;
        at = digits;
        while (at < s.size() && (s[at] < '0' || s[at] > '9'))
            unit += s[at++];
        if (unit == "ms")
            total += n;
        else if (unit.empty() || unit == "s")
            total += n * 1000;
        else if (unit == "m")
            total += n * 60000;
        else if (unit == "h")
            total += n * 3600000;
        else
            return false;
    }
    ms = total;
    return true;
}

Option span_option(std::vector<std::string> names, const char *value, std::string help,
                   std::optional<int64_t> &target) {
    return valued(std::move(names), value, std::move(help), [&target](const std::string &v) -> std::string {
        int64_t ms;
        if (!parse_span(v, ms))
            return "want seconds (90, 90s), minutes and seconds (1m30s, 1:30) or ms (1500ms)";
        target = ms;
        return "";
    });
}

// "+1:30.250" for 90250 ms from the demo's start; "-0:05" before it.
std::string offset_text(int64_t ms) {
    const char sign = ms < 0 ? '-' : '+';
    const uint64_t a = static_cast<uint64_t>(ms < 0 ? -ms : ms);
    std::string t = fmt("%c%" PRIu64 ":%02" PRIu64, sign, a / 60000, a / 1000 % 60);
    if (a % 1000)
        t += fmt(".%03" PRIu64, a % 1000);
    return t;
}

struct Anchor {
    int64_t time, sequence;
};

// The sequence of the block sent at server time `t`, in proportion between
// the anchors around it.
int64_t sequence_at(const std::vector<Anchor> &anchors, int64_t t) {
    const Anchor *before = &anchors.front();
    for (const Anchor &a : anchors) {
        if (a.time > t) {
            if (a.time == before->time)
                return before->sequence;
            return before->sequence + (t - before->time) * (a.sequence - before->sequence) / (a.time - before->time);
        }
        before = &a;
    }
    return before->sequence + (t - before->time) * kMessagesPerSecond / 1000;
}

} // namespace

int cmd_clip(const Verb &verb, const std::vector<std::string> &args) {
    std::optional<int64_t> at, from, to, before, after;
    std::optional<uint64_t> mark;
    std::string out;
    bool gzip = false;
    const Options opts = {
        valued({"--mark"}, "N", "around the demo's mark N (1 is the first, as info lists them)",
               [&mark](const std::string &v) -> std::string {
                   if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
                       std::strtoull(v.c_str(), nullptr, 10) == 0)
                       return "want a mark's number, 1 or more";
                   mark = std::strtoull(v.c_str(), nullptr, 10);
                   return "";
               })
            .required(),
        span_option({"--at"}, "TIME", "around TIME into the demo (1:30, 90s)", at).required().apart_from("--mark"),
        span_option({"--from"}, "TIME", "from TIME into the demo (with --to)", from).required().apart_from("--mark"),
        span_option({"--to"}, "TIME", "to TIME into the demo (with --from)", to).with("--from"),
        span_option({"--before"}, "SPAN", "with --mark or --at: from SPAN before it (default 30s)", before),
        span_option({"--after"}, "SPAN", "with --mark or --at: to SPAN after it (default 30s)", after),
        flag({"--gzip", "-z"}, "write the clip gzip-compressed (default: plain)", gzip),
        valued({"-o", "--output"}, "OUT", "the clip's file (must not exist)",
               [&out](const std::string &v) {
                   out = v;
                   return std::string();
               })
            .required(),
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    const int ways = (mark ? 1 : 0) + (at ? 1 : 0) + (from || to ? 1 : 0);
    if (files.size() != 1)
        return usage_error("clip needs exactly one DEMO", verb.name);
    if (ways != 1 || (from.has_value() != to.has_value()))
        return usage_error("clip needs one of --mark N, --at TIME, or --from TIME with --to TIME", verb.name);
    if ((before || after) && !mark && !at)
        return usage_error("--before and --after go with --mark or --at", verb.name);
    if (out.empty())
        return usage_error("clip needs -o OUT", verb.name);
    const std::string &demo = files[0];

    // The demo as its scan, metadata and keyframes describe it.
    const ScanResult scan = scan_headers(demo);
    if (scan.state == State::IoError) {
        err_line(demo + ": " + scan.error);
        return kExitUsage;
    }
    if (scan.state != State::Complete && scan.state != State::CutShort) {
        err_line(demo + ": " + scan.error);
        return kExitProblem;
    }
    if (scan.message_blocks == 0) {
        err_line(demo + ": no message blocks to clip");
        return kExitProblem;
    }
    const MetaRead meta = read_metadata(metadata_path(demo));
    const bool has_meta = meta.status == MetaStatus::Ok;
    KeysRead keys = read_keyframes(keyframes_path(demo));
    if (keys.status == KeysStatus::Broken || keys.status == KeysStatus::IoError) {
        err_line(keyframes_path(demo) + ": " + keys.error);
        return kExitProblem;
    }
    if (keys.keyframes.empty()) {
        // No side file: the demo's start is its one keyframe, placed by the metadata.
        if (!has_meta) {
            err_line(demo + ": no keyframe file and no metadata file: its times are unknown");
            return kExitProblem;
        }
        Keyframe k;
        k.server_time = static_cast<int32_t>(meta.meta.start.server_time);
        k.sequence = scan.first_sequence;
        k.position = 8 + static_cast<uint64_t>(scan.gamestate_length);
        k.state_kind = kStateInDemo;
        keys.keyframes.push_back(k);
    }
    // Keyframes past the end of a demo cut short are of no use.
    std::vector<Keyframe> usable;
    for (const Keyframe &k : keys.keyframes)
        if (k.position < scan.whole_end)
            usable.push_back(k);
    if (usable.empty()) {
        err_line(keyframes_path(demo) + ": no keyframe within the demo's whole blocks");
        return kExitProblem;
    }
    const int64_t start_time = usable.front().server_time;

    std::vector<Anchor> anchors;
    for (const Keyframe &k : usable)
        anchors.push_back({k.server_time, k.sequence});
    if (has_meta)
        for (const MetaMark &m : meta.meta.marks)
            anchors.push_back({m.server_time, m.sequence - 1}); // its sequence is the next message's
    int64_t end_time = -1;                                      // server time of the demo's last block, when known
    if (has_meta && meta.meta.end && meta.meta.last_sequence && scan.state == State::Complete) {
        end_time = meta.meta.end->server_time;
        anchors.push_back({end_time, *meta.meta.last_sequence});
    }
    std::sort(anchors.begin(), anchors.end(), [](const Anchor &a, const Anchor &b) { return a.time < b.time; });
    if (end_time < 0)
        end_time = anchors.back().time +
                   (static_cast<int64_t>(scan.last_sequence) - anchors.back().sequence) * 1000 / kMessagesPerSecond;

    // What was asked, as server times.
    int64_t moment = 0, want_from = 0, want_to = 0;
    std::string what;
    if (mark) {
        if (!has_meta || *mark > meta.meta.marks.size()) {
            err_line(demo + fmt(": no mark %" PRIu64 " (the demo has %zu)", *mark,
                                has_meta ? meta.meta.marks.size() : static_cast<size_t>(0)));
            return kExitProblem;
        }
        moment = meta.meta.marks[*mark - 1].server_time;
        what = fmt("mark %" PRIu64, *mark);
    } else if (at) {
        moment = start_time + *at;
        what = "--at " + offset_text(*at);
    }
    if (mark || at) {
        want_from = moment - before.value_or(kDefaultAround);
        want_to = moment + after.value_or(kDefaultAround);
    } else {
        want_from = start_time + *from;
        want_to = start_time + *to;
        moment = want_from;
        what = "--from";
        if (want_to <= want_from) {
            err_line(demo + ": --to must be later than --from");
            return kExitUsage;
        }
    }
    if (moment < start_time || moment > end_time || want_from >= end_time) {
        err_line(demo + ": " + what +
                 fmt(" lies outside the demo (%s to %s)", offset_text(0).c_str(),
                     offset_text(end_time - start_time).c_str()));
        return kExitProblem;
    }
    if (want_from < start_time) {
        err_line(demo + ": no keyframe at or before " + offset_text(want_from - start_time) +
                 "; the earliest start possible is " + offset_text(0) +
                 (mark || at ? fmt(" (%s before)", offset_text(moment - start_time).substr(1).c_str()) : ""));
        return kExitProblem;
    }

    ClipSpec spec;
    spec.demo = demo;
    spec.out = out;
    spec.gzip = gzip;
    spec.keys = usable;
    spec.keyframe = 0;
    for (size_t i = 0; i < usable.size(); ++i)
        if (usable[i].server_time <= want_from)
            spec.keyframe = i;
    spec.last_sequence = sequence_at(anchors, want_to);
    ClipDone done;
    OpResult res = clip_demo(spec, done);
    if (res.exit_code != kExitOk) {
        err_line(res.message);
        return res.exit_code;
    }
    const Keyframe &k = usable[spec.keyframe];
    // The end's time: the anchor-placed time of its last sequence.
    int64_t last_time = k.server_time;
    for (int64_t t = k.server_time; t <= end_time + 1000; t += 50)
        if (sequence_at(anchors, t) <= done.last_sequence)
            last_time = t;
    std::printf("%s: %s from %s (server time %" PRId32 ", keyframe at sequence %" PRId32
                ") to %s (server time about %" PRId64 ", sequence %" PRId32 ")%s: %" PRIu64 " message blocks, %" PRIu64
                " stream bytes\n",
                out.c_str(), gzip ? "gzip" : "plain", offset_text(k.server_time - start_time).c_str(), k.server_time,
                k.sequence, offset_text(last_time - start_time).c_str(), last_time, done.last_sequence,
                done.demo_ended ? " (the demo's end)" : "", done.blocks, done.out_bytes);
    if (mark || at)
        std::printf("%s: begins %s s before %s and ends %s s after it\n", out.c_str(),
                    fmt("%.1f", static_cast<double>(moment - k.server_time) / 1000).c_str(), what.c_str(),
                    fmt("%.1f", static_cast<double>(last_time - moment) / 1000).c_str());
    return kExitOk;
}

} // namespace svrdemo::cli
