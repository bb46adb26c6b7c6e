// info --json: one JSON object per scanned file.
#include <cinttypes>

#include "demo.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

// Turns one finished scan into a single JSON object, built by appending to one string in a fixed
// key order. Figures that do not apply to the scan are written as null instead of being left out,
// so a reader finds the same top-level keys in each object. Each optional figure is guarded by the
// scan's own flag, count or state, and is not judged by its value.
std::string to_json(const ScanResult &r) {
    std::string o = "{\"file\": ";
    json_string(o, r.path);
    o += fmt(", \"ok\": %s, \"state\": \"%s\", \"compression\": \"%s\"", is_ok(r) ? "true" : "false",
             state_name(r.state), compression_name(r.compression));
    o += ", \"error\": ";
    // The problem is free text, so it goes through json_string as the path does; an empty one
    // means no problem and becomes null.
    std::string p = problem(r);
    if (p.empty())
        o += "null";
    else
        json_string(o, p);
    o += fmt(", \"file_bytes\": %" PRIu64 ", \"stream_bytes\": %" PRIu64, r.file_bytes, r.stream_bytes);
    if (r.has_gamestate)
        o += fmt(", \"gamestate\": {\"sequence\": %" PRId32 ", \"length\": %" PRId32 "}", r.gamestate_sequence,
                 r.gamestate_length);
    else
        o += ", \"gamestate\": null";
    o += fmt(", \"message_blocks\": %" PRIu64, r.message_blocks);
    if (r.message_blocks > 0)
        o += fmt(", \"first_sequence\": %" PRId32 ", \"last_sequence\": %" PRId32, r.first_sequence, r.last_sequence);
    else
        o += ", \"first_sequence\": null, \"last_sequence\": null";
    // gap_count is printed from its own field, not from the size of the gaps list that follows;
    // with no gaps listed the array closes at once as [].
    o += fmt(", \"message_bytes\": %" PRIu64 ", \"empty_blocks\": %" PRIu64 ", \"gap_count\": %" PRIu64 ", \"gaps\": [",
             r.message_bytes, r.empty_blocks, r.gap_count);
    for (size_t i = 0; i < r.gaps.size(); ++i)
        o += fmt("%s{\"block\": %" PRIu64 ", \"expected\": %" PRId64 ", \"found\": %" PRId32 "}", i ? ", " : "",
                 r.gaps[i].block, r.gaps[i].expected, r.gaps[i].found);
    o += "]";
    if (r.end_marker)
        o += fmt(", \"end_marker_offset\": %" PRIu64, r.end_marker_offset);
    else
        o += ", \"end_marker_offset\": null";
    o += fmt(", \"trailing_bytes\": %" PRIu64 ", \"whole_end\": %" PRIu64, r.trailing_bytes, r.whole_end);
    if (r.state == State::CutShort)
        o += fmt(", \"cut\": {\"offset\": %" PRIu64 ", \"block\": %" PRIu64
                 ", \"part\": \"%s\", \"have\": %u, \"need\": %u}",
                 r.cut_offset, r.cut_block, r.cut_in_header ? "header" : "data", r.cut_have, r.cut_need);
    else
        o += ", \"cut\": null";
    if (r.compression == Compression::Gzip)
        o += fmt(", \"gzip\": {\"complete\": %s, \"truncated\": %s, \"extra_bytes\": %" PRIu64 "}",
                 r.gzip_complete ? "true" : "false", r.gzip_truncated ? "true" : "false", r.gzip_extra_bytes);
    else
        o += ", \"gzip\": null";
    o += "}";
    return o;
}

} // namespace svrdemo
