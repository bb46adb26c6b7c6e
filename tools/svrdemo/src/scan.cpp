// scan_file: one pass over a demo, reader and parser together.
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

ScanResult scan_file(const std::string &path) {
    ScanResult r;
    r.path = path;
    StreamReader rd;
    if (!rd.open(path)) {
        r.state = State::IoError;
        r.error = rd.error();
        return r;
    }
    r.compression = rd.compression();
    Parser ps(r);
    // Stop at the first header no recording can have written: the rest says
    // nothing more, and a gzip stream could decode to any length.
    pump(
        rd, ps, [](const uint8_t *, size_t) { return true; }, true);
    settle(rd, ps, r);
    return r;
}

} // namespace svrdemo
