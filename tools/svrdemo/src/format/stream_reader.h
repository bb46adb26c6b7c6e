// The plain byte stream of a demo file, plain or gzip, read in pieces.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo.h"
#include "util.h"

namespace svrdemo::detail {

// Reads the plain stream of a demo file, decompressing gzip on the fly.
// Gzip is recognised by content: 1F 8B followed by 08 (deflate), the header
// zlib writes. The third byte keeps a plain demo whose first sequence happens
// to start with 1F 8B from being taken for gzip.
class StreamReader {
  public:
    StreamReader() { std::memset(&zs_, 0, sizeof zs_); }
    ~StreamReader() {
        if (inflating_)
            inflateEnd(&zs_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // Opens the file and detects its kind. False on failure, with error().
    // Only regular files are read: a FIFO, a terminal or a device such as
    // /dev/zero could block or never end. O_NONBLOCK keeps the open of a FIFO
    // with no writer from waiting; it changes nothing for a regular file.
    bool open(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0)
            return fail_io("cannot open: " + errno_text(errno));
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return fail_io("cannot stat: " + errno_text(errno));
        if (S_ISDIR(st.st_mode))
            return fail_io("is a directory");
        if (!S_ISREG(st.st_mode))
            return fail_io(std::string("not a regular file (") + file_kind(st.st_mode) + ")");
        int fl = fcntl(fd_, F_GETFL);
        if (fl < 0 || fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) != 0)
            return fail_io("cannot stat: " + errno_text(errno));
        size_ = static_cast<uint64_t>(st.st_size);
        mtime_ = st.st_mtim;
        // Fill the first chunk to look at the magic.
        while (in_len_ < 3 && !in_eof_) {
            if (!fill_more())
                return false;
        }
        if (in_len_ >= 3 && inbuf_[0] == 0x1f && inbuf_[1] == 0x8b && inbuf_[2] == 0x08) {
            compression_ = Compression::Gzip;
            // 16 + MAX_WBITS: gzip wrapper only, trailer CRC and length checked.
            if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK)
                return fail_io("out of memory");
            inflating_ = true;
            zs_.next_in = inbuf_ + in_pos_;
            zs_.avail_in = static_cast<unsigned>(in_len_ - in_pos_);
        } else {
            compression_ = Compression::Plain;
        }
        return true;
    }

    // Reads up to n bytes of the plain stream; 0 at its end, whose cause the
    // flags below tell (clean end, cut short, corrupt gzip, read error).
    size_t read(uint8_t *out, size_t n) {
        if (done_ || n == 0)
            return 0;
        return compression_ == Compression::Gzip ? read_gzip(out, n) : read_plain(out, n);
    }

    Compression compression() const { return compression_; }
    bool io_failed() const { return io_failed_; }
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }                 // from fstat at open
    const struct timespec &mtime() const { return mtime_; } // from fstat at open
    const std::string &error() const { return error_; }
    uint64_t file_bytes() const { return file_bytes_; }
    bool gzip_complete() const { return gzip_complete_; }
    bool gzip_truncated() const { return gzip_truncated_; }
    bool gzip_corrupt() const { return gzip_corrupt_; }
    uint64_t gzip_extra_bytes() const { return gzip_extra_; }

  private:
    static const char *file_kind(mode_t m) {
        if (S_ISFIFO(m))
            return "a FIFO";
        if (S_ISCHR(m))
            return "a character device";
        if (S_ISBLK(m))
            return "a block device";
        if (S_ISSOCK(m))
            return "a socket";
        return "not a plain file";
    }

    bool fail_io(const std::string &what) {
        io_failed_ = true;
        done_ = true;
        error_ = what;
        return false;
    }

    // Appends file bytes to inbuf_ after in_len_ (compacting first). False on a
    // read error; sets in_eof_ at end of file.
    bool fill_more() {
        if (in_pos_ > 0) {
            std::memmove(inbuf_, inbuf_ + in_pos_, in_len_ - in_pos_);
            in_len_ -= in_pos_;
            in_pos_ = 0;
        }
        for (;;) {
            ssize_t r = ::read(fd_, inbuf_ + in_len_, kChunk - in_len_);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return fail_io("read error: " + errno_text(errno));
            if (r == 0)
                in_eof_ = true;
            in_len_ += static_cast<size_t>(r);
            file_bytes_ += static_cast<uint64_t>(r);
            return true;
        }
    }

    size_t read_plain(uint8_t *out, size_t n) {
        if (in_pos_ == in_len_) {
            if (in_eof_) {
                done_ = true;
                return 0;
            }
            in_pos_ = in_len_ = 0;
            if (!fill_more())
                return 0;
            if (in_len_ == 0) {
                done_ = true;
                return 0;
            }
        }
        size_t k = std::min(n, in_len_ - in_pos_);
        std::memcpy(out, inbuf_ + in_pos_, k);
        in_pos_ += k;
        return k;
    }

    size_t read_gzip(uint8_t *out, size_t n) {
        zs_.next_out = out;
        zs_.avail_out = static_cast<unsigned>(n);
        while (zs_.avail_out > 0 && !done_) {
            if (zs_.avail_in == 0 && !in_eof_) {
                in_pos_ = in_len_ = 0;
                if (!fill_more())
                    break;
                zs_.next_in = inbuf_;
                zs_.avail_in = static_cast<unsigned>(in_len_);
            }
            int ret = inflate(&zs_, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                // Another member may follow (cat a.gz b.gz, or a writer
                // that writes members): read it as gzip does, as part of
                // the same stream.
                if (!more_gzip(2))
                    break;
                if (zs_.avail_in >= 2 && zs_.next_in[0] == 0x1f && zs_.next_in[1] == 0x8b && inflateReset(&zs_) == Z_OK)
                    continue;
                gzip_complete_ = true;
                done_ = true;
                count_extra();
            } else if (ret == Z_BUF_ERROR) {
                // No progress possible: fine while more input can come.
                if (zs_.avail_in == 0 && in_eof_) {
                    gzip_truncated_ = true;
                    done_ = true;
                }
            } else if (ret != Z_OK) {
                gzip_corrupt_ = true;
                done_ = true;
                error_ = std::string("corrupt gzip stream: ") + (zs_.msg ? zs_.msg : "decompression failed");
            }
        }
        return n - zs_.avail_out;
    }

    // Reads on until at least `need` bytes of gzip input are buffered, or the
    // file ends. False on a read error.
    bool more_gzip(size_t need) {
        while (zs_.avail_in < need && !in_eof_) {
            if (zs_.avail_in > 0)
                std::memmove(inbuf_, zs_.next_in, zs_.avail_in);
            in_pos_ = 0;
            in_len_ = zs_.avail_in;
            if (!fill_more())
                return false;
            zs_.next_in = inbuf_;
            zs_.avail_in = static_cast<unsigned>(in_len_);
        }
        return true;
    }

    // Counts the file bytes after the end of the gzip stream.
    void count_extra() {
        gzip_extra_ = zs_.avail_in;
        zs_.avail_in = 0;
        while (!in_eof_) {
            in_pos_ = in_len_ = 0;
            if (!fill_more())
                return;
            gzip_extra_ += in_len_;
        }
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    struct timespec mtime_ = {};
    uint8_t inbuf_[kChunk];
    size_t in_pos_ = 0, in_len_ = 0;
    bool in_eof_ = false;
    bool done_ = false;
    bool io_failed_ = false;
    std::string error_;
    uint64_t file_bytes_ = 0;
    Compression compression_ = Compression::Unknown;
    z_stream zs_;
    bool inflating_ = false;
    bool gzip_complete_ = false, gzip_truncated_ = false, gzip_corrupt_ = false;
    uint64_t gzip_extra_ = 0;
};

} // namespace svrdemo::detail
