// scan_file: one pass over a demo, reader and parser together.
#include <cerrno>

#include <unistd.h>

#include "demo.h"
#include "parser.h"
#include "stream_reader.h"

namespace svrdemo {

namespace detail {

void settle(StreamReader &rd, Parser &ps, ScanResult &r) {
    ps.finish();
    r.file_bytes = rd.file_bytes();
    r.gzip_complete = rd.gzip_complete();
    r.gzip_truncated = rd.gzip_truncated();
    r.gzip_extra_bytes = rd.gzip_extra_bytes();
    if (rd.io_failed()) {
        r.state = State::IoError;
        r.error = rd.error();
    } else if (rd.gzip_corrupt()) {
        r.state = State::GzipCorrupt;
        r.error = rd.error();
    } else if (r.state == State::Empty && r.compression == Compression::Gzip && rd.gzip_truncated()) {
        r.error = "gzip stream cut short before any demo data";
    }
}

} // namespace detail

using namespace detail;

// Opens `path` for a scan into `r`; false (with `r` saying why) when it cannot be read.
static bool open_scan(const std::string &path, StreamReader &rd, ScanResult &r) {
    r.path = path;
    if (!rd.open(path)) {
        r.state = State::IoError;
        r.error = rd.error();
        return false;
    }
    r.compression = rd.compression();
    return true;
}

// Reads the whole stream. Stops at the first header no recording can have
// written: the rest says nothing more, and a gzip stream could decode to any
// length.
static void scan_stream(StreamReader &rd, Parser &ps, ScanResult &r) {
    pump(
        rd, ps, [](const uint8_t *, size_t) { return true; }, true);
    settle(rd, ps, r);
}

ScanResult scan_file(const std::string &path) {
    ScanResult r;
    StreamReader rd;
    if (!open_scan(path, rd, r))
        return r;
    Parser ps(r);
    scan_stream(rd, ps, r);
    return r;
}

ScanResult scan_headers(const std::string &path) {
    ScanResult r;
    StreamReader rd;
    if (!open_scan(path, rd, r))
        return r;
    Parser ps(r);
    if (rd.compression() == Compression::Gzip) {
        scan_stream(rd, ps, r);
        return r;
    }
    // Plain: read a small window where the next header is, let the parser
    // take every header inside it, and seek over data that reaches past it.
    // The size is the one at open: a file still being written ends there.
    constexpr size_t kWindow = 4096;
    uint8_t win[kWindow];
    const uint64_t size = rd.size();
    uint64_t off = 0;
    while (off < size && ps.wants_more()) {
        uint64_t k = std::min(ps.skippable(), size - off);
        if (k > 0) {
            ps.skip(k);
            off += k;
            continue;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, size - off));
        ssize_t n = ::pread(rd.fd(), win, want, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ps.finish();
            r.state = State::IoError;
            r.error = "read error: " + errno_text(errno);
            return r;
        }
        if (n == 0)
            break; // shorter than at open
        ps.feed(win, static_cast<size_t>(n));
        off += static_cast<uint64_t>(n);
    }
    ps.finish();
    r.file_bytes = off;
    return r;
}

} // namespace svrdemo
