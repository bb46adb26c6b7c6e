// repair: a copy of a demo ending after its last whole block, plus the end
// marker.
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "demo.h"
#include "keyframes.h"
#include "stream_reader.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

namespace {

// Destination of repair: the exclusively created output file, plain or gzip.
class Output {
  public:
    ~Output() {
        if (gz_)
            gzclose(gz_);
        else if (fd_ >= 0)
            ::close(fd_);
        if (!kept_)
            ::unlink(path_.c_str());
    }

    // Creates `path`; fails if anything of that name exists.
    bool create(const std::string &path, bool gzip, std::string &err) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err = errno == EEXIST ? path + ": already exists; not overwritten"
                                  : path + ": cannot create: " + errno_text(errno);
            kept_ = true; // not ours: never remove it
            return false;
        }
        path_ = path;
        if (gzip) {
            // Written as the recorder writes: zlib's gz interface, mode "wb".
            gz_ = gzdopen(fd_, "wb");
            if (!gz_) {
                err = path + ": cannot start gzip stream";
                return false;
            }
            gzbuffer(gz_, 32768);
        }
        return true;
    }

    bool write(const uint8_t *p, size_t n) {
        if (n == 0)
            return true;
        if (gz_)
            return gzwrite(gz_, p, static_cast<unsigned>(n)) == static_cast<int>(n);
        return write_all(fd_, p, n);
    }

    // Flushes and closes; keeps the file only when everything was stored.
    bool close() {
        bool ok;
        if (gz_) {
            ok = gzclose(gz_) == Z_OK;
            gz_ = nullptr;
        } else {
            ok = ::fsync(fd_) == 0 || errno == EINVAL;
            ok = (::close(fd_) == 0) && ok;
        }
        fd_ = -1;
        kept_ = ok;
        return ok;
    }

  private:
    std::string path_;
    int fd_ = -1;
    gzFile gz_ = nullptr;
    bool kept_ = false;
};

} // namespace

OpResult repair_file(const std::string &in, const std::string &out) {
    OpResult res;
    ScanResult r = scan_file(in);
    switch (r.state) {
    case State::IoError: return {kExitUsage, in + ": " + r.error};
    case State::Empty:
    case State::NotDemo:
    case State::GzipCorrupt: return {kExitProblem, in + ": " + r.error + "; not repaired"};
    default: break;
    }
    if (!r.has_gamestate)
        return {kExitProblem, in + ": " + cut_text(r) + "; no whole game-state block, so it cannot be repaired"};

    const bool unchanged = is_ok(r);
    Output o;
    std::string err;
    if (!o.create(out, r.compression == Compression::Gzip && !unchanged, err))
        return {kExitUsage, err};

    // Second pass: copy either the raw file (already complete) or the plain
    // stream up to the last whole block.
    StreamReader rd;
    if (!rd.open(in))
        return {kExitUsage, in + ": " + rd.error()};
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    if (unchanged) {
        // The file the reader opened (and checked to be a regular file), from
        // its start.
        int fd = ::dup(rd.fd());
        if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            if (fd >= 0)
                ::close(fd);
            return {kExitUsage, in + ": cannot open: " + errno_text(errno)};
        }
        uint64_t copied = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf.get(), kChunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ::close(fd);
                return {kExitUsage, in + ": read error: " + errno_text(errno)};
            }
            if (n == 0)
                break;
            if (!o.write(buf.get(), static_cast<size_t>(n))) {
                ::close(fd);
                return {kExitUsage, out + ": write error: " + errno_text(errno)};
            }
            copied += static_cast<uint64_t>(n);
        }
        ::close(fd);
        if (!o.close())
            return {kExitUsage, out + ": write error: " + errno_text(errno)};
        // Paths are joined as strings: they may be longer than fmt's buffer.
        std::string keys_error;
        if (!trim_keyframes(in, out, r.whole_end, keys_error))
            return {kExitProblem, in + ": copied unchanged to " + out + ", but not its keyframes: " + keys_error};
        return {kExitOk, in + ": already complete; copied unchanged to " + out + fmt(" (%" PRIu64 " bytes)", copied)};
    }

    uint64_t left = r.whole_end;
    while (left > 0) {
        size_t n = rd.read(buf.get(), static_cast<size_t>(std::min<uint64_t>(left, kChunk)));
        if (n == 0)
            return {kExitUsage, in + ": changed while it was being repaired"};
        if (!o.write(buf.get(), n))
            return {kExitUsage, out + ": write error: " + errno_text(errno)};
        left -= n;
    }
    if (!o.write(kEndMarker, sizeof kEndMarker) || !o.close())
        return {kExitUsage, out + ": write error: " + errno_text(errno)};
    std::string keys_error;
    if (!trim_keyframes(in, out, r.whole_end, keys_error))
        return {kExitProblem, in + ": repaired into " + out + ", but not its keyframes: " + keys_error};
    std::string what = r.state == State::CutShort ? cut_text(r) : problem(r);
    return {kExitOk, in + ": " + what + "; wrote " + out +
                         fmt(" with %" PRIu64 " message blocks and the end marker (%" PRIu64 " stream bytes)",
                             r.message_blocks, r.whole_end + 8)};
}

} // namespace svrdemo
