// clip: a new demo cut from a demo at one of its keyframes, byte for byte:
// the keyframe's game-state block, the demo's blocks from the keyframe's
// full snapshot on up to a last sequence, and the end marker. No message is
// decoded: the blocks are found by their headers alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo.h"
#include "keyframes.h"

namespace svrdemo {

struct ClipRequest {
    std::string demo;           // the demo to cut from
    std::string out;            // the clip; must not exist
    bool gzip = false;          // the clip's form
    std::vector<Keyframe> keys; // the demo's keyframes, its start first
    size_t keyframe = 0;        // the one the clip begins at
    int64_t last_sequence = 0;  // the clip ends with the last whole block at or before it
    bool side_file = true;      // write the clip's own keyframe file when it holds more than its start
    bool end_at_gap = false;    // a gap in the sequences (a map change) ends the clip instead of failing
};

struct ClipDone {
    uint64_t blocks = 0; // message blocks in the clip
    int32_t first_sequence = 0, last_sequence = 0;
    bool demo_ended = false; // the demo's last whole block came first
    bool gap_end = false;    // it ends at a map change (end_at_gap)
    uint64_t out_bytes = 0;  // of the clip's plain stream
};

// Writes the clip (through a temporary name, so that `out` appears whole or
// not at all) and its own side file with the keyframes it holds. A gap in
// the sequences before the end asked (the player went through a new game
// state: a map change) is an error that names where the clip can end.
OpResult clip_demo(const ClipRequest &request, ClipDone &done);

} // namespace svrdemo
