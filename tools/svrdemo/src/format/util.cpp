// Small helpers of the svrdemo core: errno texts, little-endian reads,
// whole writes, printf into a string and the byte escaper.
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

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 01 02 00 00
// gives 513, and four ff bytes give -1.
int32_t le32(const uint8_t *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// part of the data may already be in the file.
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

std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // vsnprintf cuts longer output to the buffer and still ends it with a null byte.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void append_escaped(std::string &o, const std::string &s, ByteEscape how, const char *also) {
    // Unsigned, so that byte 0x80 prints as 80 and is not sign-extended to ffffff80.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7e && !std::strchr(also, c)) {
            o += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, how == ByteEscape::Json ? "\\u%04x" : "\\x%02x", c);
            o += buf;
        }
    }
}

std::string escape_bytes(const std::string &s) {
    std::string o;
    append_escaped(o, s, ByteEscape::Hex);
    return o;
}

} // namespace svrdemo::detail
