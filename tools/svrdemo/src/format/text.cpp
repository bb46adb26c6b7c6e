// Texts for the operator: names of states, the reason a demo fails, its
// warnings, and info's one-line description.
#include <cinttypes>

#include "demo.h"
#include "util.h"

namespace svrdemo {

namespace detail {

// The first test that fits decides the wording, from the game-state block, to a cut exactly
// between two blocks, to a cut inside a block. Block 0 is the game-state block, so message blocks
// count from 1.
std::string cut_text(const ScanResult &r) {
    // Offsets are in the plain stream; say so for gzip, whose file is smaller.
    std::string at = fmt("cut short at byte %" PRIu64 "%s", r.cut_offset,
                         r.compression == Compression::Gzip ? " (decompressed)" : "");
    if (!r.has_gamestate && r.cut_block == 0)
        return at + fmt(" in the game-state block: %u of %u %s bytes", r.cut_have, r.cut_need,
                        r.cut_in_header ? "header" : "data");
    // No byte of the next header was read, so the stream stops on a block boundary and only the
    // end marker is missing. The text names the last whole block: cut_block 5 gives "after block
    // 4".
    if (r.cut_in_header && r.cut_have == 0) {
        if (r.cut_block == 1)
            return at + " after the game-state block (block 0): no end marker";
        return at + fmt(" after block %" PRIu64 ": no end marker", r.cut_block - 1);
    }
    return at + fmt(" in block %" PRIu64 ": %u of %u %s bytes", r.cut_block, r.cut_have, r.cut_need,
                    r.cut_in_header ? "header" : "data");
}

} // namespace detail

using namespace detail;

const char *compression_name(Compression c) {
    switch (c) {
    case Compression::Plain: return "plain";
    case Compression::Gzip: return "gzip";
    default: return "unknown";
    }
}

// The switch has no default, so a compiler that checks enum switches can point out a State without
// a case. The return after it serves a value outside the enum.
const char *state_name(State s) {
    switch (s) {
    case State::Complete: return "complete";
    case State::CutShort: return "cut_short";
    case State::NotDemo: return "not_demo";
    case State::GzipCorrupt: return "gzip_corrupt";
    case State::Empty: return "empty";
    case State::IoError: return "io_error";
    case State::Recording: return "recording";
    }
    return "io_error";
}

// Sequence gaps and empty blocks do not count against a demo here, since problem() leaves them to
// warnings().
bool is_ok(const ScanResult &r) {
    return problem(r).empty();
}

// Returns the first reason found, or an empty string for none; is_ok() and describe() rely on
// that. Only a Complete demo gets past the switch, to be checked for what follows its end marker.
std::string problem(const ScanResult &r) {
    switch (r.state) {
    case State::Complete: break;
    case State::CutShort: {
        std::string s = cut_text(r);
        if (r.gzip_truncated)
            s += " (gzip stream cut short too)";
        return s;
    }
    case State::Recording: return kRecordingText;
    default: return r.error;
    }
    if (r.trailing_bytes > 0)
        return fmt("%" PRIu64 " bytes after the end marker at byte %" PRIu64, r.trailing_bytes, r.end_marker_offset);
    // The end marker can be read from the decompressed data although the gzip stream around it is
    // unfinished or has bytes after it, so a Complete demo can still have a problem here.
    if (r.compression == Compression::Gzip) {
        if (r.gzip_truncated)
            return "gzip stream cut short after the end marker (no gzip trailer)";
        if (r.gzip_extra_bytes > 0)
            return fmt("%" PRIu64 " bytes after the end of the gzip stream", r.gzip_extra_bytes);
    }
    return "";
}

std::vector<std::string> warnings(const ScanResult &r) {
    std::vector<std::string> w;
    // Both are tested because front() on an empty vector is undefined. The count comes from
    // gap_count, while only the first gap is spelled out.
    if (r.gap_count > 0 && !r.gaps.empty()) {
        const Gap &g = r.gaps.front();
        w.push_back(fmt("%" PRIu64 " sequence gap%s; first at block %" PRIu64 ": expected %" PRId64 ", found %" PRId32,
                        r.gap_count, r.gap_count == 1 ? "" : "s", g.block, g.expected, g.found));
    }
    if (r.empty_blocks > 0)
        w.push_back(fmt("%" PRIu64 " message block%s of length 0 (a zero-filled tail after a "
                        "crash looks like this)",
                        r.empty_blocks, r.empty_blocks == 1 ? "" : "s"));
    return w;
}

std::string describe(const ScanResult &r) {
    std::string s = r.path + ": ";
    // These four states show the error in place of block counts, and the compression only if it
    // was detected.
    if (r.state == State::IoError || r.state == State::Empty || r.state == State::GzipCorrupt ||
        r.state == State::NotDemo) {
        if (r.compression != Compression::Unknown)
            s += std::string(compression_name(r.compression)) + ", ";
        return s + "ERROR: " + r.error;
    }
    s += compression_name(r.compression);
    s += fmt(", %" PRIu64 " message block%s", r.message_blocks, r.message_blocks == 1 ? "" : "s");
    if (r.has_gamestate) {
        s += " after the game-state block";
        if (r.message_blocks > 0)
            s += fmt(", seq %" PRId32 "..%" PRId32, r.first_sequence, r.last_sequence);
        s += fmt(", %" PRIu64 " bytes of message data", r.message_bytes);
    }
    // Drops the text built so far, which would only report 0 message blocks for a recording with
    // no bytes yet.
    if (r.state == State::Recording && !r.has_gamestate && r.stream_bytes == 0)
        return r.path + ": recording: " + kRecordingText; // nothing written yet
    s += ", ";
    if (r.state == State::Recording) {
        s += std::string("recording: ") + kRecordingText;
    } else if (r.state == State::Complete) {
        s += "complete";
        std::string p = problem(r);
        if (!p.empty())
            s += ", but " + p;
    } else {
        // Only CutShort gets here, and problem() has a text for it.
        s += problem(r);
    }
    // Added whatever the state, because problem() mentions neither gaps nor empty blocks.
    if (r.gap_count > 0)
        s += fmt("; %" PRIu64 " sequence gap%s", r.gap_count, r.gap_count == 1 ? "" : "s");
    if (r.empty_blocks > 0)
        s += fmt("; %" PRIu64 " empty block%s", r.empty_blocks, r.empty_blocks == 1 ? "" : "s");
    return s;
}

} // namespace svrdemo
