// compress's check of the gzip copy: inflates it as far as it is written
// and compares each piece with the same bytes of the original.
#include "compress_check.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "util.h"

namespace svrdemo::detail {

namespace {

// Inflates a gzip copy from one descriptor and compares the output with the original read from
// another, holding one buffer each of compressed, inflated and original bytes. The check keeps two
// offsets of its own, one into each file, and asks the availability callback before each read, so
// it can run behind a writer that is still going. The first mismatch or error ends it with a
// reason; an empty string means equal. The zlib state is freed on each way out, but only once its
// setup succeeded.
struct Inflater {
    z_stream zs;
    bool live = false;
    Inflater() { std::memset(&zs, 0, sizeof zs); }
    ~Inflater() {
        if (live)
            inflateEnd(&zs);
    }
};

} // namespace

// Uses pread, so the file offset is left alone: the writer may be appending through the same
// descriptor meanwhile.
ssize_t read_full(int fd, uint8_t *p, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

std::string check_copy(int gz_fd, int src_fd, uint64_t src_size, const Available &avail) {
    Inflater in;
    if (inflateInit2(&in.zs, 16 + MAX_WBITS) != Z_OK)
        return "out of memory";
    in.live = true;
    std::unique_ptr<uint8_t[]> zbuf(new uint8_t[kPiece]), out(new uint8_t[kPiece]), orig(new uint8_t[kPiece]);
    uint64_t zoff = 0, done = 0;
    bool end = false;
    while (!end) {
        uint64_t limit = avail ? avail(zoff, false) : kNoLimit;
        // The limit is past zoff here, so this cannot wrap: with 300000 bytes written and 262144
        // read, it asks for 37856.
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, limit - zoff));
        ssize_t zn = read_full(gz_fd, zbuf.get(), want, zoff);
        if (zn < 0)
            return "cannot read back the gzip file: " + errno_text(errno);
        if (zn == 0)
            return "the gzip file is cut short";
        zoff += static_cast<uint64_t>(zn);
        in.zs.next_in = zbuf.get();
        in.zs.avail_in = static_cast<unsigned>(zn);
        for (;;) {
            in.zs.next_out = out.get();
            in.zs.avail_out = kPiece;
            int ret = inflate(&in.zs, Z_NO_FLUSH);
            if (ret == Z_STREAM_END)
                end = true;
            else if (ret != Z_OK && ret != Z_BUF_ERROR)
                return "the gzip file does not decode";
            size_t n = kPiece - in.zs.avail_out;
            // Z_BUF_ERROR alone only means nothing was pending; with input left and no output, the
            // loop would never advance.
            if (ret == Z_BUF_ERROR && n == 0 && in.zs.avail_in > 0)
                return "the gzip file does not decode";
            if (done + n > src_size)
                return "the gzip file decodes to more than the original";
            ssize_t on = read_full(src_fd, orig.get(), n, done);
            if (on != static_cast<ssize_t>(n))
                return "cannot read the original again";
            if (std::memcmp(out.get(), orig.get(), n) != 0)
                return fmt("the gzip file differs from the original at byte %" PRIu64, done);
            done += n;
            // More output may be pending while the last call filled the
            // buffer; otherwise the next piece of input is needed.
            if (end || (in.zs.avail_out != 0 && in.zs.avail_in == 0))
                break;
        }
        if (end && in.zs.avail_in > 0)
            return "bytes after the gzip stream";
    }
    if (done != src_size)
        return fmt("the gzip file holds %" PRIu64 " of %" PRIu64 " bytes", done, src_size);
    // Waits for the writer to finish, since bytes after the stream could still arrive.
    if (avail)
        avail(zoff, true);
    if (read_full(gz_fd, zbuf.get(), 1, zoff) != 0)
        return "bytes after the gzip stream";
    return "";
}

} // namespace svrdemo::detail
