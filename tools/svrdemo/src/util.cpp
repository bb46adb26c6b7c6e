/*
 * Small helpers for error texts, little-endian integers, complete writes, formatted strings and
 * JSON strings. They keep no state between calls. json_string builds on fmt for its
 * control-character escapes and appends to the caller's string, while fmt and errno_text return
 * new ones.
 */
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace svrdemo::detail {

std::string errno_text(int e) {
    return std::strerror(e);
}

// Goes through unsigned, whose shifts cannot overflow, then copies the bits: 78 56 34 12 gives
// 0x12345678, four ff bytes give -1.
int32_t le32(const uint8_t *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

// Goes on after short writes and interrupts; on false, part of the data may already be written.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Cuts the result at 511 characters.
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void json_string(std::string &o, const std::string &s) {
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
            // Pass valid UTF-8 through; each invalid byte becomes U+FFFD.
            size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // The test for three bytes above also takes in 0xf5 and up, which lead no UTF-8
            // sequence.
            if (c >= 0xf5)
                len = 0;
            bool valid = len > 0 && i + len <= s.size();
            for (size_t k = 1; valid && k < len; ++k)
                valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (valid) {
                o.append(s, i, len);
                // The loop's own ++i steps over the last byte.
                i += len - 1;
            } else {
                o += "\\ufffd";
            }
        }
    }
    o += '"';
}

} // namespace svrdemo::detail
