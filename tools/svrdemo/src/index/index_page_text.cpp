// What the archive's web page shows of a demo: the recorder's texts and the
// files' names as UTF-8, paths as URLs, the state, the times and spans, and
// the download names of the marks' clips.
#include <algorithm>
#include <cinttypes>
#include <optional>
#include <string>

#include "find.h"
#include "index_page.h"
#include "util.h"

namespace svrdemo::page {

using detail::fmt;

namespace {

void put_utf8(std::string &o, uint32_t c) {
    if (c < 0x80) {
        o += static_cast<char>(c);
    } else if (c < 0x800) {
        o += static_cast<char>(0xC0 | (c >> 6));
        o += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        o += static_cast<char>(0xE0 | (c >> 12));
        o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Whether s is well-formed UTF-8 without control characters.
bool plain_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        const size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (n == 0 || i + n >= s.size())
            return false;
        uint32_t cp = c & (0x3Fu >> n);
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp < 0xA0)
            return false;
        i += n + 1;
    }
    return true;
}

// The demo as find sees it, for its start, end and duration.
DemoRecord record_of(const IndexedDemo &d) {
    DemoRecord r;
    r.info.ok = true;
    r.info.size = d.size;
    r.info.mtime.tv_sec = static_cast<time_t>(d.mtime_ns / 1000000000);
    r.info.mtime.tv_nsec = static_cast<long>(d.mtime_ns % 1000000000);
    r.meta = d.meta;
    if (!r.has_meta()) {
        r.scanned = true;
        r.scan = d.scan;
    }
    return r;
}

} // namespace

// Percent-encodes a relative path for a URL, byte by byte, keeping '/'.
std::string url_path(const std::string &rel) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : rel) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            o += static_cast<char>(c);
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

// A text of the recorder (bytes of ISO 8859-1) as UTF-8. Control bytes
// become U+FFFD, so that nothing the page shows moves the text around.
std::string latin1_text(const std::string &s) {
    std::string o;
    o.reserve(s.size());
    for (unsigned char c : s)
        put_utf8(o, c < 0x20 || (c >= 0x7F && c < 0xA0) ? 0xFFFD : c);
    return o;
}

// A file or folder name as shown: as it is when it is UTF-8 (as names made
// on Linux are), otherwise its bytes taken as ISO 8859-1.
std::string path_text(const std::string &s) {
    return plain_utf8(s) ? s : latin1_text(s);
}

// What the page shows as the state: the scan's (a demo a recorder held
// when the index read it is "recording"), except that one whose recording
// failed shows "failed", and a complete one that svrdemo ended after a
// crash shows "repaired".
std::string shown_state(const IndexedDemo &d) {
    if (d.meta.status == MetaStatus::Ok) {
        if (d.meta.meta.state == "repaired" && d.scan.state == State::Complete)
            return "repaired";
        if (d.meta.meta.state == "failed")
            return "failed";
    }
    return state_name(d.scan.state);
}

// Milliseconds from a signed difference that may not fit.
std::optional<int64_t> diff_ms(int64_t a, int64_t b) {
    int64_t d;
    if (__builtin_sub_overflow(a, b, &d))
        return std::nullopt;
    return d;
}

// The download name of a mark's clip: the demo's name with "-markN" before
// its ending ("Alice.dm_84" -> "Alice-mark2.dm_84"), shown as the page shows
// file names.
std::string clip_download_name(const std::string &demo_rel, int64_t pos) {
    std::string base = demo_rel.substr(demo_rel.rfind('/') + 1), ending = ".dm_84";
    if (base.size() > 9 && base.compare(base.size() - 9, 9, ".dm_84.gz") == 0)
        ending = ".dm_84.gz";
    base.resize(base.size() - std::min(base.size(), ending.size()));
    return path_text(base) + fmt("-mark%" PRId64, pos + 1) + ending;
}

// Where a demo starts and ends, its duration, and the longest span so far.
Span span_of(const IndexedDemo &d, int64_t &longest) {
    Span sp;
    const DemoRecord r = record_of(d);
    if (!demo_span(r, kDefaultFps, sp.start, sp.end, &sp.estimated))
        sp.start = sp.end = d.mtime_ns / 1000000000;
    if (sp.end < sp.start)
        sp.end = sp.start;
    int64_t s = 0;
    if (!__builtin_sub_overflow(sp.end, sp.start, &s))
        longest = std::max(longest, s);
    if (std::optional<double> dur = demo_duration(r, kDefaultFps))
        if (*dur >= 0 && *dur < 9.0e15)
            sp.duration_ms = static_cast<int64_t>(*dur * 1000 + 0.5);
    return sp;
}

} // namespace svrdemo::page
