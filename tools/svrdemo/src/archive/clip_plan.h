// Where a clip around a mark or a time begins and ends in a demo, found
// without decoding a message: the keyframes (side file), the marks and the
// end in the metadata file each tie a server time to a sequence; between two
// of them the sequence is taken in proportion, after the last at 20 a
// second. Used by `svrdemo clip` and by the index's clips of the marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clip.h"
#include "demo.h"
#include "keyframes.h"
#include "metadata.h"

namespace svrdemo {

constexpr int64_t kDefaultAround = 30000; // ms before and after a mark or --at

// A demo as a clip sees it: its scan, metadata, usable keyframes (its start
// first; those past the end of a demo cut short left out) and the anchors
// that place a time.
struct ClipSource {
    std::string demo;
    ScanResult scan;
    MetaRead meta;
    std::vector<Keyframe> keys;
    struct Anchor {
        int64_t time, sequence;
    };
    std::vector<Anchor> anchors; // in time order
    int64_t start_time = 0;      // server time of the first keyframe
    int64_t end_time = 0;        // of the demo's last block, as known or placed
    bool has_meta() const { return meta.status == MetaStatus::Ok; }
};

// Reads what `demo` needs for a clip. `scan`, when given, stands for the
// demo's scan (the index's); otherwise the demo is scanned. False with one
// line in `res` (and its exit status) when no clip can be cut from it.
bool load_clip_source(const std::string &demo, const ScanResult *scan, ClipSource &src, OpResult &res);

// What is asked: one of a mark (1 is the first), a moment (ms from the
// demo's start) or a span from .. to (ms from the start); before and after
// go with a mark or a moment (default kDefaultAround).
struct ClipAsk {
    std::optional<uint64_t> mark;
    std::optional<int64_t> at, from, to, before, after;
};

struct ClipPlan {
    ClipRequest request; // demo, keys, keyframe, last_sequence (out and gzip left to the caller)
    int64_t moment = 0;  // server time of the mark or moment (or of --from)
    std::string what;    // "mark 2", "--at +1:30", "--from"
    bool around = false; // a mark or a moment: before and after apply
};

// The clip of `ask` in `src`; false with one line in `res` (outside the
// demo, no keyframe before the start asked).
bool plan_clip(const ClipSource &src, const ClipAsk &ask, ClipPlan &plan, OpResult &res);

// Server time of the last block a clip holds, placed by the anchors.
int64_t clip_last_time(const ClipSource &src, const ClipPlan &plan, const ClipDone &done);

// "+1:30.250" for 90250 ms from the demo's start; "-0:05" before it.
std::string offset_text(int64_t ms);

} // namespace svrdemo
