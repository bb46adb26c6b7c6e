// Placing a clip in a demo from its keyframes, marks and end.
#include "clip_plan.h"

#include <algorithm>
#include <cinttypes>

#include "stream_reader.h"
#include "util.h"

namespace svrdemo {

using detail::fmt;

namespace {

// Used only past the last anchor, where there is no second point to measure a rate from: one
// message every 50 ms.
constexpr int64_t kMessagesPerSecond = 20;

// The sequence of the block sent at server time `t`, in proportion between
// the anchors around it.
int64_t sequence_at(const std::vector<ClipSource::Anchor> &anchors, int64_t t) {
    // Needs at least one anchor, sorted by time; load_clip_source provides both.
    const ClipSource::Anchor *before = &anchors.front();
    for (const ClipSource::Anchor &a : anchors) {
        if (a.time > t) {
            // True only when `t` is earlier than the first anchor, where `before` is still `a`
            // itself. The first sequence is returned, and a division by zero avoided.
            if (a.time == before->time)
                return before->sequence;
            // Multiplying before dividing keeps the fraction. Between anchors (1000 ms, 100) and
            // (3000 ms, 140), t = 2000 gives 100 + 1000 * 40 / 2000 = 120.
            return before->sequence + (t - before->time) * (a.sequence - before->sequence) / (a.time - before->time);
        }
        before = &a;
    }
    return before->sequence + (t - before->time) * kMessagesPerSecond / 1000;
}

// The length of the demo's game-state block, from its header alone (the
// index's scan of a gzip demo made from its metadata does not hold it).
bool gamestate_length(const std::string &demo, int32_t &length) {
    detail::StreamReader rd;
    uint8_t head[8];
    size_t got = 0;
    if (!rd.open(demo))
        return false;
    // A read may return fewer bytes than asked for, so it repeats until the header's eight are
    // there; zero means they never will be.
    while (got < 8) {
        size_t n = rd.read(head + got, 8 - got);
        if (n == 0)
            return false;
        got += n;
    }
    length = detail::le32(head + 4);
    // The length goes into a file position later, so a negative or oversized one is refused here.
    return length >= 0 && length <= kMaxBlockLength;
}

} // namespace

std::string offset_text(int64_t ms) {
    const char sign = ms < 0 ? '-' : '+';
    // The sign is taken off first so that division and remainder work on a positive number: 83500
    // gives "+1:23.500" and -5000 gives "-0:05". Minutes run on past 59.
    const uint64_t a = static_cast<uint64_t>(ms < 0 ? -ms : ms);
    std::string t = fmt("%c%" PRIu64 ":%02" PRIu64, sign, a / 60000, a / 1000 % 60);
    if (a % 1000)
        t += fmt(".%03" PRIu64, a % 1000);
    return t;
}

bool load_clip_source(const std::string &demo, const ScanResult *scan, ClipSource &src, OpResult &res) {
    src = ClipSource();
    src.demo = demo;
    src.scan = scan ? *scan : scan_headers(demo);
    const ScanResult &s = src.scan;
    // A demo cut short is still accepted, as its whole blocks can be clipped. An I/O error gets a
    // different exit code from a file with bad content.
    if (s.state == State::IoError || (s.state != State::Complete && s.state != State::CutShort)) {
        res = {s.state == State::IoError ? kExitUsage : kExitProblem, demo + ": " + s.error};
        return false;
    }
    if (s.message_blocks == 0) {
        res = {kExitProblem, demo + ": no message blocks to clip"};
        return false;
    }
    src.meta = read_metadata(metadata_path(demo));
    const std::string keys_path = keyframes_path(demo);
    KeysRead keys = read_keyframes(keys_path);
    // A damaged or unreadable keyframe file is an error, not a reason to fall back to the demo's
    // start as the only keyframe.
    if (keys.status == KeysStatus::Broken || keys.status == KeysStatus::IoError) {
        res = {kExitProblem, keys_path + ": " + keys.error};
        return false;
    }
    if (keys.keyframes.empty()) {
        // No side file: the demo's start is its one keyframe, placed by the metadata.
        if (!src.has_meta()) {
            res = {kExitProblem, demo + ": no keyframe file and no metadata file: its times are unknown"};
            return false;
        }
        int32_t length = s.gamestate_length;
        if (length == 0 && !gamestate_length(demo, length)) {
            res = {kExitProblem, demo + ": no whole game-state block"};
            return false;
        }
        Keyframe k;
        k.server_time = static_cast<int32_t>(src.meta.meta.start.server_time);
        k.sequence = s.first_sequence;
        // The first byte after the game-state block: its 8-byte header plus its data, so 9008 for
        // a length of 9000.
        k.position = 8 + static_cast<uint64_t>(length);
        k.state_kind = kStateInDemo;
        keys.keyframes.push_back(k);
    }
    // Keyframes past the end of a demo cut short are of no use.
    for (const Keyframe &k : keys.keyframes)
        if (k.position < s.whole_end)
            src.keys.push_back(k);
    if (src.keys.empty()) {
        res = {kExitProblem, keys_path + ": no keyframe within the demo's whole blocks"};
        return false;
    }
    src.start_time = src.keys.front().server_time;
    for (const Keyframe &k : src.keys)
        src.anchors.push_back({k.server_time, k.sequence});
    if (src.has_meta())
        for (const MetaMark &m : src.meta.meta.marks)
            src.anchors.push_back({m.server_time, m.sequence - 1}); // its sequence is the next message's
    const Metadata &m = src.meta.meta;
    src.end_time = -1;
    // The metadata's end is used only for a complete demo; otherwise the end is estimated below
    // from the last block present.
    if (src.has_meta() && m.end && m.last_sequence && s.state == State::Complete) {
        src.end_time = m.end->server_time;
        src.anchors.push_back({src.end_time, *m.last_sequence});
    }
    // Keyframes, marks and the end were appended group by group; sequence_at and the `back()`
    // below need them in time order.
    std::sort(src.anchors.begin(), src.anchors.end(),
              [](const ClipSource::Anchor &a, const ClipSource::Anchor &b) { return a.time < b.time; });
    // Messages after the latest anchor count 50 ms each: 40 more messages put the end 2000 ms
    // later.
    if (src.end_time < 0)
        src.end_time = src.anchors.back().time + (static_cast<int64_t>(s.last_sequence) - src.anchors.back().sequence) *
                                                     1000 / kMessagesPerSecond;
    return true;
}

bool plan_clip(const ClipSource &src, const ClipAsk &ask, ClipPlan &plan, OpResult &res) {
    plan = ClipPlan();
    const std::string &demo = src.demo;
    int64_t want_from = 0, want_to = 0;
    plan.around = ask.mark || ask.at;
    if (ask.mark) {
        const size_t marks = src.has_meta() ? src.meta.meta.marks.size() : 0;
        // Marks are numbered from 1. Zero is refused before the subtraction below could wrap, and
        // without metadata the count is 0, so any number is refused.
        if (*ask.mark == 0 || *ask.mark > marks) {
            res = {kExitProblem, demo + fmt(": no mark %" PRIu64 " (the demo has %zu)", *ask.mark, marks)};
            return false;
        }
        plan.moment = src.meta.meta.marks[*ask.mark - 1].server_time;
        plan.what = fmt("mark %" PRIu64, *ask.mark);
    } else if (ask.at) {
        plan.moment = src.start_time + *ask.at;
        plan.what = "--at " + offset_text(*ask.at);
    }
    if (plan.around) {
        want_from = plan.moment - ask.before.value_or(kDefaultAround);
        want_to = plan.moment + ask.after.value_or(kDefaultAround);
    } else {
        // Both offsets count from the demo's start. With no `to`, `want_to` is the start itself,
        // which the check below refuses for any `from` of zero or more.
        want_from = src.start_time + ask.from.value_or(0);
        want_to = src.start_time + ask.to.value_or(0);
        plan.moment = want_from;
        plan.what = "--from";
        if (want_to <= want_from) {
            res = {kExitUsage, demo + ": --to must be later than --from"};
            return false;
        }
    }
    // A `want_to` past the end is not refused; only the moment and the clip's start must lie in
    // the demo.
    if (plan.moment < src.start_time || plan.moment > src.end_time || want_from >= src.end_time) {
        res = {kExitProblem, demo + ": " + plan.what +
                                 fmt(" lies outside the demo (%s to %s)", offset_text(0).c_str(),
                                     offset_text(src.end_time - src.start_time).c_str())};
        return false;
    }
    // Reached by clips around a moment, since a --from before the start has failed above. A mark 3
    // s in with 5 s asked before it gives -0:02, and the message offers 0:03.
    if (want_from < src.start_time) {
        res = {
            kExitProblem,
            demo + ": no keyframe at or before " + offset_text(want_from - src.start_time) +
                "; the earliest start possible is " + offset_text(0) +
                (plan.around ? fmt(" (%s before)", offset_text(plan.moment - src.start_time).substr(1).c_str()) : "")};
        return false;
    }
    plan.request.demo = demo;
    plan.request.keys = src.keys;
    plan.request.keyframe = 0;
    // Takes the last keyframe not later than `want_from`: with keys at 0, 10 and 20 s, a start at
    // 14 s uses the one at 10 s. Index 0 always fits, because `want_from` is not before the first
    // key's time.
    for (size_t i = 0; i < src.keys.size(); ++i)
        if (src.keys[i].server_time <= want_from)
            plan.request.keyframe = i;
    plan.request.last_sequence = sequence_at(src.anchors, want_to);
    return true;
}

int64_t clip_last_time(const ClipSource &src, const ClipPlan &plan, const ClipDone &done) {
    const Keyframe &k = plan.request.keys[plan.request.keyframe];
    int64_t last_time = k.server_time;
    // Inverts sequence_at by trial, in steps of one message (50 ms), and keeps the latest time
    // whose sequence is not past the last one written. The extra second allows for an end time
    // that is slightly early.
    for (int64_t t = k.server_time; t <= src.end_time + 1000; t += 50)
        if (sequence_at(src.anchors, t) <= done.last_sequence)
            last_time = t;
    return last_time;
}

} // namespace svrdemo
