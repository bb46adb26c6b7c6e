// The JSON output of svrdemo: the writer, and the scan's fields of the demo
// object of info, ls and find.
#include "json.h"

#include <cinttypes>

#include "util.h"

namespace svrdemo {

using namespace detail;

// Appends s to o as a JSON string of ASCII (bytes that are not UTF-8 become U+FFFD).
static void json_string(std::string &o, const std::string &s) {
    // Walks the bytes once; the output holds only printable ASCII, whatever s contains.
    o += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            o += fmt("\\u%04x", c);
        } else if (c < 0x80) {
            o += static_cast<char>(c);
        } else {
            // Valid UTF-8 as its code point, escaped, so that the document is
            // plain ASCII (no byte a terminal acts on); each invalid byte
            // becomes U+FFFD.
            size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte,
            // 0xC0, 0xC1 or above 0xF4. The size test keeps the loop below from reading past the
            // end of s.
            bool valid = len > 0 && i + len <= s.size();
            uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0fu : c & 0x1fu;
            for (size_t k = 1; valid && k < len; ++k) {
                const unsigned char d = static_cast<unsigned char>(s[i + k]);
                valid = (d & 0xc0) == 0x80;
                cp = cp << 6 | (d & 0x3fu);
            }
            // No overlong form, no surrogate, nothing past U+10FFFF.
            valid = valid && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
                    !(cp >= 0xd800 && cp < 0xe000);
            // Only the lead byte is consumed here, and the bytes after it are tried afresh: a
            // string ending in E2 82 gives two U+FFFD.
            if (!valid) {
                o += "\\ufffd";
            } else if (cp < 0x10000) {
                o += fmt("\\u%04x", static_cast<unsigned>(cp));
            } else {
                cp -= 0x10000;
                o += fmt("\\u%04x\\u%04x", static_cast<unsigned>(0xd800 + (cp >> 10)),
                         static_cast<unsigned>(0xdc00 + (cp & 0x3ff)));
            }
            // Skips the continuation bytes; the loop's own ++i steps over the lead byte.
            if (valid)
                i += len - 1;
        }
    }
    o += '"';
}

// Each key and value calls this before writing anything. A key has already placed the separator,
// so the value after it only clears the flag. Outside any object or array nothing is written.
void Json::item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty())
        return;
    Level &l = levels_.back();
    if (l.any)
        out_ += ',';
    // With `lines` the first item gets a line break too: items 1 and 2 give "[", "  1,", "  2" and
    // "]" on four lines. Otherwise a space follows each comma.
    out_ += l.lines ? "\n  " : l.any ? " " : "";
    l.any = true;
}

Json &Json::object() {
    item();
    out_ += '{';
    // Pushed after item(), so that the comma goes by the enclosing level and not by the new one.
    levels_.push_back({false, false, true});
    return *this;
}

Json &Json::array(bool lines) {
    item();
    out_ += '[';
    levels_.push_back({false, lines, false});
    return *this;
}

// Closes the innermost open level with the bracket that fits it, and needs one to be open. An
// empty array stays "[]" even with `lines`.
Json &Json::end() {
    const Level l = levels_.back();
    levels_.pop_back();
    if (l.lines && l.any)
        out_ += '\n';
    out_ += l.object ? '}' : ']';
    return *this;
}

Json &Json::key(const char *name) {
    item();
    json_string(out_, name);
    out_ += ": ";
    // Set after key's own item() call, so that it applies to the next value. Exactly one value
    // must follow.
    after_key_ = true;
    return *this;
}

Json &Json::text(const std::string &s) {
    item();
    json_string(out_, s);
    return *this;
}

Json &Json::bytes(const std::string &s) {
    item();
    out_ += '"';
    append_escaped(out_, s, ByteEscape::Json);
    out_ += '"';
    return *this;
}

Json &Json::integer(int64_t v) {
    item();
    out_ += fmt("%" PRId64, v);
    return *this;
}

// Apart from integer() so that counts above the int64_t maximum are not printed as negative.
Json &Json::count(uint64_t v) {
    item();
    out_ += fmt("%" PRIu64, v);
    return *this;
}

Json &Json::number(double v, const char *format) {
    // `format` must take exactly one double, and v must be finite, since JSON has no nan or inf.
    item();
    out_ += fmt(format, v);
    return *this;
}

Json &Json::boolean(bool v) {
    item();
    out_ += v ? "true" : "false";
    return *this;
}

Json &Json::null() {
    item();
    out_ += "null";
    return *this;
}

// Writes into an object the caller has opened and leaves it open, so more fields can follow. Both
// branches give the same keys, so a field added below needs its name in the null list as well.
void scan_fields(Json &j, const std::string &file, const ScanResult *scan) {
    j.key("file").text(file);
    if (!scan) {
        for (const char *k : {"ok", "state", "compression", "error", "file_bytes", "stream_bytes", "gamestate",
                              "message_blocks", "first_sequence", "last_sequence", "message_bytes", "empty_blocks",
                              "gap_count", "gaps", "end_marker_offset", "trailing_bytes", "whole_end", "cut", "gzip"})
            j.key(k).null();
        return;
    }
    const ScanResult &r = *scan;
    j.key("ok").boolean(is_ok(r));
    j.key("state").text(state_name(r.state));
    j.key("compression").text(compression_name(r.compression));
    const std::string p = problem(r);
    if (p.empty())
        j.key("error").null();
    else
        j.key("error").text(p);
    j.key("file_bytes").count(r.file_bytes);
    j.key("stream_bytes").count(r.stream_bytes);
    if (r.has_gamestate)
        j.key("gamestate")
            .object()
            .key("sequence")
            .integer(r.gamestate_sequence)
            .key("length")
            .integer(r.gamestate_length)
            .end();
    else
        j.key("gamestate").null();
    j.key("message_blocks").count(r.message_blocks);
    // Null rather than the default 0, which could pass for a real sequence.
    if (r.message_blocks > 0)
        j.key("first_sequence").integer(r.first_sequence).key("last_sequence").integer(r.last_sequence);
    else
        j.key("first_sequence").null().key("last_sequence").null();
    j.key("message_bytes").count(r.message_bytes);
    j.key("empty_blocks").count(r.empty_blocks);
    j.key("gap_count").count(r.gap_count);
    j.key("gaps").array();
    // Holds at most kMaxGapsListed entries, so gap_count can be larger than the array's length.
    for (const Gap &g : r.gaps)
        j.object().key("block").count(g.block).key("expected").integer(g.expected).key("found").integer(g.found).end();
    j.end();
    if (r.end_marker)
        j.key("end_marker_offset").count(r.end_marker_offset);
    else
        j.key("end_marker_offset").null();
    j.key("trailing_bytes").count(r.trailing_bytes);
    j.key("whole_end").count(r.whole_end);
    // The cut fields are also set for NotDemo, but are written for CutShort alone; a demo in state
    // Recording gets null as well.
    if (r.state == State::CutShort)
        j.key("cut")
            .object()
            .key("offset")
            .count(r.cut_offset)
            .key("block")
            .count(r.cut_block)
            .key("part")
            .text(r.cut_in_header ? "header" : "data")
            .key("have")
            .count(r.cut_have)
            .key("need")
            .count(r.cut_need)
            .end();
    else
        j.key("cut").null();
    if (r.compression == Compression::Gzip)
        j.key("gzip")
            .object()
            .key("complete")
            .boolean(r.gzip_complete)
            .key("truncated")
            .boolean(r.gzip_truncated)
            .key("extra_bytes")
            .count(r.gzip_extra_bytes)
            .end();
    else
        j.key("gzip").null();
}

std::string to_json(const ScanResult &r) {
    Json j;
    j.object();
    scan_fields(j, r.path, &r);
    j.end();
    return j.str();
}

} // namespace svrdemo
