/*
 * Reads a demo from front to back, decides whether it is whole, and can report on it, copy out its
 * plain stream or write a repaired copy. StreamReader turns a plain or gzip file into one plain
 * byte stream, and pump hands the pieces to Parser, which tracks blocks and fills in a ScanResult.
 * settle must run after the last piece: it closes the parse and lets read and gzip errors override
 * the parser's verdict. problem turns the result into text, and is_ok, describe and to_json build
 * on it. repair_file scans first, then reads its input a second time to copy it.
 */
#include "demo.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace svrdemo {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string errno_text(int e) {
    return std::strerror(e);
}

// Built from single bytes, so the host's byte order does not matter; memcpy then reinterprets the
// bits as signed. FF FF FF FF gives -1, which header_done relies on for the end marker.
int32_t le32(const uint8_t *p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

// Reads the plain stream of a demo file, decompressing gzip on the fly.
// Gzip is recognised by content: 1F 8B followed by 08 (deflate), the header
// zlib writes. The third byte keeps a plain demo whose first sequence happens
// to start with 1F 8B from being taken for gzip.
class StreamReader {
  public:
    // Zeroed fields make zlib use its default allocator and leave msg null until zlib sets it.
    StreamReader() { std::memset(&zs_, 0, sizeof zs_); }
    ~StreamReader() {
        // inflateEnd is due only once inflateInit2 has succeeded, which inflating_ records.
        if (inflating_)
            inflateEnd(&zs_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor and end the same zlib state twice.
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    // Opens the file and detects its kind. False on failure, with error().
    bool open(const std::string &path, bool regular_only = false) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return fail_io("cannot open: " + errno_text(errno));
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return fail_io("cannot stat: " + errno_text(errno));
        if (S_ISDIR(st.st_mode))
            return fail_io("is a directory");
        // repair_file asks for this because it reads its input twice: a pipe drained by the scan
        // could not deliver the same bytes again.
        if (regular_only && !S_ISREG(st.st_mode))
            return fail_io("not a regular file");
        // Fill the first chunk to look at the magic.
        while (in_len_ < 3 && !in_eof_) {
            // One read may return fewer than three bytes, from a pipe for instance, hence the
            // loop; a file shorter than that ends it through in_eof_ and counts as plain.
            if (!fill_more())
                return false;
        }
        if (in_len_ >= 3 && inbuf_[0] == 0x1f && inbuf_[1] == 0x8b && inbuf_[2] == 0x08) {
            compression_ = Compression::Gzip;
            // 16 + MAX_WBITS: gzip wrapper only, trailer CRC and length checked.
            if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK)
                return fail_io("out of memory");
            inflating_ = true;
            // The bytes read to look at the magic are handed to zlib, not read again. From here on
            // next_in and avail_in hold the position in inbuf_, and in_pos_ no longer does.
            zs_.next_in = inbuf_ + in_pos_;
            zs_.avail_in = unsigned(in_len_ - in_pos_);
        } else {
            compression_ = Compression::Plain;
        }
        return true;
    }

    // Reads up to n bytes of the plain stream; 0 at its end, whose cause the
    // flags below tell (clean end, cut short, corrupt gzip, read error).
    size_t read(uint8_t *out, size_t n) {
        // done_ stays set once the stream has ended or failed, so further calls keep returning 0.
        if (done_ || n == 0)
            return 0;
        return compression_ == Compression::Gzip ? read_gzip(out, n) : read_plain(out, n);
    }

    Compression compression() const { return compression_; }
    bool io_failed() const { return io_failed_; }
    const std::string &error() const { return error_; }
    uint64_t file_bytes() const { return file_bytes_; }
    bool gzip_complete() const { return gzip_complete_; }
    bool gzip_truncated() const { return gzip_truncated_; }
    bool gzip_corrupt() const { return gzip_corrupt_; }
    uint64_t gzip_extra_bytes() const { return gzip_extra_; }

  private:
    // Returns false so that callers can fail in one statement; setting done_ makes every later
    // read return 0.
    bool fail_io(const std::string &what) {
        io_failed_ = true;
        done_ = true;
        error_ = what;
        return false;
    }

    // Appends file bytes to inbuf_ after in_len_ (compacting first). False on a
    // read error; sets in_eof_ at end of file.
    bool fill_more() {
        // Moves the unread bytes to the front so the free space is in one piece. The gzip path
        // empties the buffer before calling, so nothing is moved there.
        if (in_pos_ > 0) {
            std::memmove(inbuf_, inbuf_ + in_pos_, in_len_ - in_pos_);
            in_len_ -= in_pos_;
            in_pos_ = 0;
        }
        for (;;) {
            // There must be room left in the buffer: a request for 0 bytes would return 0 and be
            // taken for the end of the file. Callers hold fewer than three bytes or have just
            // emptied it.
            ssize_t r = ::read(fd_, inbuf_ + in_len_, kChunk - in_len_);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return fail_io("read error: " + errno_text(errno));
            if (r == 0)
                in_eof_ = true;
            in_len_ += size_t(r);
            // Counts bytes as stored in the file, before decompression. When a scan stops early
            // this is what was read, not the file's size.
            file_bytes_ += uint64_t(r);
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
            // Nothing arrived although the read succeeded, so this is the end of the file.
            if (in_len_ == 0) {
                done_ = true;
                return 0;
            }
        }
        // May return less than asked for, since it hands out only what is buffered; callers loop
        // until they get 0.
        size_t k = std::min(n, in_len_ - in_pos_);
        std::memcpy(out, inbuf_ + in_pos_, k);
        in_pos_ += k;
        return k;
    }

    // Unlike read_plain, keeps going until the caller's buffer is full or the stream is done.
    // After a read error it still returns what was decoded so far; io_failed_ tells the caller why
    // the next read gives 0.
    size_t read_gzip(uint8_t *out, size_t n) {
        zs_.next_out = out;
        zs_.avail_out = unsigned(n);
        while (zs_.avail_out > 0 && !done_) {
            // Refills only when zlib has used up its input, because next_in points into inbuf_ and
            // an earlier refill would overwrite bytes not yet decoded.
            if (zs_.avail_in == 0 && !in_eof_) {
                in_pos_ = in_len_ = 0;
                if (!fill_more())
                    break;
                zs_.next_in = inbuf_;
                zs_.avail_in = unsigned(in_len_);
            }
            int ret = inflate(&zs_, Z_NO_FLUSH);
            if (ret == Z_STREAM_END) {
                // zlib reports the end only after the trailer's checksum and length have matched,
                // so gzip_complete_ means the contents were verified.
                gzip_complete_ = true;
                done_ = true;
                count_extra();
            } else if (ret == Z_BUF_ERROR) {
                // No progress possible: fine while more input can come.
                if (zs_.avail_in == 0 && in_eof_) {
                    // No input left, none to come and no end of stream seen: the gzip file itself
                    // was cut off. Whatever was decoded before this point has been or will be
                    // returned as usual.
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

    // Counts the file bytes after the end of the gzip stream.
    void count_extra() {
        // What zlib left unread in the buffer comes first, then the rest of the file. With 10
        // bytes left over and 500 still in the file the count is 510. A second gzip member counts
        // as extra too, as decoding stops after the first.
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
    // Held inside the object, so each StreamReader takes more than 64 KiB, on the stack when it is
    // a local variable. In plain mode the unread bytes are those from in_pos_ up to in_len_.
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

// Follows the block structure of the plain stream, fed in arbitrary pieces.
class Parser {
  public:
    // Keeps a reference: the ScanResult must outlive the parser, and its compression must be set
    // before finish(), which words an empty stream by it.
    explicit Parser(ScanResult &r) : r_(r) {}

    // Each turn of the loop consumes what the current phase can use, so a piece may end anywhere.
    // A header split 5 + 3 is gathered in hdr_ over two calls, and one piece may hold many blocks.
    void feed(const uint8_t *p, size_t n) {
        while (n > 0 && phase_ != Phase::Stop) {
            switch (phase_) {
            case Phase::Header: {
                size_t k = std::min(n, size_t(8) - hdr_have_);
                std::memcpy(hdr_ + hdr_have_, p, k);
                hdr_have_ += k;
                advance(p, n, k);
                if (hdr_have_ == 8)
                    header_done();
                break;
            }
            case Phase::Data: {
                // Block data is only counted, never stored, so a block's length costs no memory.
                // The comparison is done in 64 bits because n may be wider than the remaining
                // count.
                size_t k = size_t(std::min<uint64_t>(n, need_ - have_));
                have_ += k;
                advance(p, n, k);
                if (have_ == need_)
                    block_done();
                break;
            }
            case Phase::AfterMarker:
                // Whatever follows the marker is counted without looking at it; a nonzero count
                // later makes problem() object to an otherwise complete demo.
                r_.trailing_bytes += n;
                offset_ += n;
                n = 0;
                break;
            case Phase::Stop: break;
            }
        }
        if (phase_ == Phase::Stop)
            offset_ += n; // counted, not parsed
    }

    // Bytes still wanted, for callers that may stop reading early.
    bool wants_more() const { return phase_ != Phase::Stop; }

    // The stream has ended (cleanly or not): settle the state.
    void finish() {
        // To be called once, after the last feed. The order of the tests matters: an empty stream
        // is also in phase Header, and would otherwise be reported as cut short.
        r_.stream_bytes = offset_;
        if (phase_ == Phase::Stop)
            return; // NotDemo already set
        if (phase_ == Phase::AfterMarker) {
            r_.state = State::Complete;
            return;
        }
        if (offset_ == 0) {
            r_.state = State::Empty;
            r_.error = r_.compression == Compression::Gzip ? "empty demo stream inside gzip" : "empty file";
            return;
        }
        r_.state = State::CutShort;
        r_.cut_offset = offset_;
        r_.cut_block = block_;
        // hdr_have_ may be 0 here: the stream then ended exactly between two blocks and lacks only
        // the end marker. cut_text words that case separately.
        if (phase_ == Phase::Header) {
            r_.cut_in_header = true;
            r_.cut_have = uint32_t(hdr_have_);
            r_.cut_need = 8;
        } else {
            r_.cut_in_header = false;
            r_.cut_have = uint32_t(have_);
            r_.cut_need = uint32_t(need_);
        }
    }

  private:
    // Header and Data alternate for each block; AfterMarker and Stop are final and are never left.
    enum class Phase { Header, Data, AfterMarker, Stop };

    // Moves the caller's cursor and offset_ together, so that offset_ stays equal to the number of
    // stream bytes consumed.
    void advance(const uint8_t *&p, size_t &n, size_t k) {
        p += k;
        n -= k;
        offset_ += k;
    }

    void header_done() {
        int32_t seq = le32(hdr_);
        int32_t len = le32(hdr_ + 4);
        // offset_ is already past the 8 header bytes: at offset_ 108 the header began at byte 100.
        uint64_t at = offset_ - 8;
        // Has to come before the range check, which would reject a length of -1. Both fields must
        // be -1: a sequence of -1 with a valid length is an ordinary block.
        if (seq == -1 && len == -1) {
            if (block_ == 0) {
                not_demo(at, "end marker at byte 0, before any game-state block");
                return;
            }
            r_.end_marker = true;
            r_.end_marker_offset = at;
            phase_ = Phase::AfterMarker;
            return;
        }
        if (len < 0 || len > kMaxBlockLength) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "not a demo: block %" PRIu64 " at byte %" PRIu64 " has length %" PRId32
                          " (valid: 0 to %" PRId32 ")",
                          block_, at, len, kMaxBlockLength);
            not_demo(at, buf);
            return;
        }
        seq_ = seq;
        need_ = uint32_t(len);
        have_ = 0;
        phase_ = Phase::Data;
        // A block without data is whole as soon as its header is. If it waited for the next feed,
        // a stream ending here would be reported as cut with 0 of 0 data bytes.
        if (need_ == 0)
            block_done();
    }

    // After a bad header the rest is only counted (stream_bytes), not parsed.
    void not_demo(uint64_t at, const std::string &why) {
        r_.state = State::NotDemo;
        r_.error = why;
        r_.cut_offset = at;
        r_.cut_block = block_;
        phase_ = Phase::Stop;
    }

    void block_done() {
        // Block 0 is the game-state block. It is left out of the message counts, and its sequence
        // number takes no part in the gap check.
        if (block_ == 0) {
            r_.has_gamestate = true;
            r_.gamestate_sequence = seq_;
            r_.gamestate_length = int32_t(need_);
        } else {
            // The first message block sets the baseline. After that any number but the previous
            // one plus 1 is a gap, repeats and steps backwards included: 45 after 41 is recorded
            // as expected 42, found 45. The sum is done in 64 bits because 2147483647 + 1 does not
            // fit in 32.
            if (r_.message_blocks == 0) {
                r_.first_sequence = seq_;
            } else if (int64_t(seq_) != int64_t(r_.last_sequence) + 1) {
                // Only the first kMaxGapsListed gaps are kept, which bounds memory on a badly
                // damaged demo; gap_count still counts the others.
                if (r_.gaps.size() < kMaxGapsListed)
                    r_.gaps.push_back({block_, int64_t(r_.last_sequence) + 1, seq_});
                ++r_.gap_count;
            }
            r_.last_sequence = seq_;
            ++r_.message_blocks;
            r_.message_bytes += need_;
            if (need_ == 0)
                ++r_.empty_blocks;
        }
        ++block_;
        // Repair keeps the stream up to here. A game-state block with 100 data bytes ends at 108,
        // and a message with 50 more at 166. The end marker does not move it.
        r_.whole_end = offset_;
        hdr_have_ = 0;
        phase_ = Phase::Header;
    }

    ScanResult &r_;
    Phase phase_ = Phase::Header;
    uint8_t hdr_[8];
    size_t hdr_have_ = 0;
    int32_t seq_ = 0;
    uint32_t need_ = 0, have_ = 0;
    // Index of the block being read or expected next, which is also the number of whole blocks so
    // far.
    uint64_t block_ = 0;
    uint64_t offset_ = 0;
};

// Reads the rest of the stream through the parser; `sink` (if any) gets every
// byte read. Returns false if the sink failed.
template <class Sink>
bool pump(StreamReader &rd, Parser &ps, Sink &&sink, bool stop_early) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    for (;;) {
        // Checked before each read, so with stop_early a file that proved not to be a demo is not
        // read to its end.
        if (stop_early && !ps.wants_more())
            return true;
        size_t n = rd.read(buf.get(), kChunk);
        // Also reached after a read error or corrupt gzip: true only means that the sink did not
        // fail. settle finds out how the stream ended.
        if (n == 0)
            return true;
        ps.feed(buf.get(), n);
        if (!sink(buf.get(), n))
            return false;
    }
}

void settle(StreamReader &rd, Parser &ps, ScanResult &r) {
    // Comes first because it sets r.state, which the checks below may replace.
    ps.finish();
    r.file_bytes = rd.file_bytes();
    r.gzip_complete = rd.gzip_complete();
    r.gzip_truncated = rd.gzip_truncated();
    r.gzip_extra_bytes = rd.gzip_extra_bytes();
    // A read error outranks corrupt gzip, and both outrank the parser, which only saw the stream
    // stop. Corrupt gzip therefore wins even if the end marker had already been parsed.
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

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A write that stores nothing counts as failure, since retrying could loop forever.
        // Callers read errno afterwards, so nothing may disturb it on the way back.
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Declared separately because GCC does not accept the attribute after the parameter list of a
// definition; it makes the compiler check arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // Text beyond 511 characters is cut off, so strings of unbounded length are joined outside
    // fmt.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string cut_text(const ScanResult &r) {
    // Offsets are in the plain stream; say so for gzip, whose file is smaller.
    std::string at = fmt("cut short at byte %" PRIu64 "%s", r.cut_offset,
                         r.compression == Compression::Gzip ? " (decompressed)" : "");
    // Without a whole block 0 there is no earlier block to refer to, so this case is settled
    // before the subtraction below.
    if (!r.has_gamestate && r.cut_block == 0)
        return at + fmt(" in the game-state block: %u of %u %s bytes", r.cut_have, r.cut_need,
                        r.cut_in_header ? "header" : "data");
    // The cut fell between two blocks. cut_block is the one that never began, so cut_block 5 reads
    // "after block 4".
    if (r.cut_in_header && r.cut_have == 0) {
        if (r.cut_block == 1)
            return at + " after the game-state block (block 0): no end marker";
        return at + fmt(" after block %" PRIu64 ": no end marker", r.cut_block - 1);
    }
    return at + fmt(" in block %" PRIu64 ": %u of %u %s bytes", r.cut_block, r.cut_have, r.cut_need,
                    r.cut_in_header ? "header" : "data");
}

void json_string(std::string &o, const std::string &s) {
    o += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            o += fmt("\\u%04x", c);
        } else if (c < 0x80) {
            o += char(c);
        } else {
            // Pass valid UTF-8 through; each invalid byte becomes U+FFFD.
            size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // Bytes from F5 up took the "3" branch above because they are also >= E0; no UTF-8
            // sequence starts with them.
            if (c >= 0xf5)
                len = 0;
            // The bound comes first, so a sequence broken off at the end of the string is not read
            // past it.
            bool valid = len > 0 && i + len <= s.size();
            for (size_t k = 1; valid && k < len; ++k)
                valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (valid) {
                o.append(s, i, len);
                // The loop's own ++i steps over the last byte. An invalid byte is skipped alone
                // and the next one judged afresh: E2 82 41 gives two replacement characters and
                // then "A".
                i += len - 1;
            } else {
                o += "\\ufffd";
            }
        }
    }
    o += '"';
}

} // namespace

const char *compression_name(Compression c) {
    switch (c) {
    case Compression::Plain: return "plain";
    case Compression::Gzip: return "gzip";
    default: return "unknown";
    }
}

// These strings are the "state" values in to_json's output, so renaming one changes that output.
const char *state_name(State s) {
    switch (s) {
    case State::Complete: return "complete";
    case State::CutShort: return "cut_short";
    case State::NotDemo: return "not_demo";
    case State::GzipCorrupt: return "gzip_corrupt";
    case State::Empty: return "empty";
    case State::IoError: return "io_error";
    }
    return "io_error";
}

ScanResult scan_file(const std::string &path) {
    ScanResult r;
    r.path = path;
    StreamReader rd;
    if (!rd.open(path)) {
        r.state = State::IoError;
        r.error = rd.error();
        return r;
    }
    // Has to be set before settle, since both the parser and settle choose the error text for an
    // empty stream by it.
    r.compression = rd.compression();
    Parser ps(r);
    // Keep reading after a bad header only for gzip, to report its state.
    pump(
        rd, ps, [](const uint8_t *, size_t) { return true; }, rd.compression() == Compression::Plain);
    settle(rd, ps, r);
    return r;
}

// Defined through problem() so that the two cannot disagree. State Complete alone is not enough:
// bytes after the end marker or a missing gzip trailer also make a demo not ok.
bool is_ok(const ScanResult &r) {
    return problem(r).empty();
}

std::string problem(const ScanResult &r) {
    switch (r.state) {
    case State::Complete: break;
    case State::CutShort: {
        // The parser leaves error blank for a cut, so the text is built from the cut_ fields; the
        // other failing states carry theirs in r.error.
        std::string s = cut_text(r);
        if (r.gzip_truncated)
            s += " (gzip stream cut short too)";
        return s;
    }
    default: return r.error;
    }
    if (r.trailing_bytes > 0)
        return fmt("%" PRIu64 " bytes after the end marker at byte %" PRIu64, r.trailing_bytes, r.end_marker_offset);
    if (r.compression == Compression::Gzip) {
        // The demo reached its end marker but the gzip stream did not reach its end, so its
        // checksum was never compared.
        if (r.gzip_truncated)
            return "gzip stream cut short after the end marker (no gzip trailer)";
        if (r.gzip_extra_bytes > 0)
            return fmt("%" PRIu64 " bytes after the end of the gzip stream", r.gzip_extra_bytes);
    }
    return "";
}

// Oddities that leave is_ok() true: gaps and empty blocks do not keep a demo from being complete.
std::vector<std::string> warnings(const ScanResult &r) {
    std::vector<std::string> w;
    if (r.gap_count > 0 && !r.gaps.empty()) {
        const Gap &g = r.gaps.front();
        w.push_back(fmt("%" PRIu64 " sequence gap%s; first at block %" PRIu64 ": expected %" PRId64 ", found %" PRId32,
                        r.gap_count, r.gap_count == 1 ? "" : "s", g.block, g.expected, g.found));
    }
    if (r.empty_blocks > 0)
        w.push_back(fmt("%" PRIu64 " message block%s of length 0 (a zero-filled tail after a "
                        "crash looks like this)",
                        r.empty_blocks, r.empty_blocks == 1 ? "" : "s"));
    return w;
}

std::string describe(const ScanResult &r) {
    std::string s = r.path + ": ";
    if (r.state == State::IoError || r.state == State::Empty || r.state == State::GzipCorrupt ||
        r.state == State::NotDemo) {
        // Still Unknown when the file could not be opened; nothing is said about compression then.
        if (r.compression != Compression::Unknown)
            s += std::string(compression_name(r.compression)) + ", ";
        return s + "ERROR: " + r.error;
    }
    s += compression_name(r.compression);
    s += fmt(", %" PRIu64 " message block%s", r.message_blocks, r.message_blocks == 1 ? "" : "s");
    if (r.has_gamestate) {
        s += " after the game-state block";
        if (r.message_blocks > 0)
            s += fmt(", seq %" PRId32 "..%" PRId32, r.first_sequence, r.last_sequence);
        s += fmt(", %" PRIu64 " bytes of message data", r.message_bytes);
    }
    s += ", ";
    if (r.state == State::Complete) {
        s += "complete";
        std::string p = problem(r);
        if (!p.empty())
            s += ", but " + p;
    } else {
        // Only CutShort is left here, for which problem() always has text.
        s += problem(r);
    }
    if (r.gap_count > 0)
        s += fmt("; %" PRIu64 " sequence gap%s", r.gap_count, r.gap_count == 1 ? "" : "s");
    if (r.empty_blocks > 0)
        s += fmt("; %" PRIu64 " empty block%s", r.empty_blocks, r.empty_blocks == 1 ? "" : "s");
    return s;
}

// Returns one object without a newline. Every key is present in every state, with null where there
// is no value, so readers need not test for missing keys.
std::string to_json(const ScanResult &r) {
    std::string o = "{\"file\": ";
    json_string(o, r.path);
    o += fmt(", \"ok\": %s, \"state\": \"%s\", \"compression\": \"%s\"", is_ok(r) ? "true" : "false",
             state_name(r.state), compression_name(r.compression));
    o += ", \"error\": ";
    // Comes from problem(), not r.error, so a complete demo with trailing bytes has an error text
    // here too.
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

namespace {

// A block header with sequence and length both -1, the pair header_done recognises.
const uint8_t kEndMarker[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Destination of repair: the exclusively created output file, plain or gzip.
class Output {
  public:
    // Unless close() succeeded, the file is removed, so each early return in repair_file leaves no
    // partial output behind. gzclose closes the descriptor as well, hence the else.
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
        // O_EXCL makes the existence check and the creation one step; it also refuses an OUT that
        // names IN itself.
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
            // Must precede the first write; zlib does not change the buffer size afterwards.
            gzbuffer(gz_, 32768);
        }
        return true;
    }

    bool write(const uint8_t *p, size_t n) {
        if (n == 0)
            return true;
        if (gz_)
            return gzwrite(gz_, p, unsigned(n)) == int(n);
        return write_all(fd_, p, n);
    }

    // Flushes and closes; keeps the file only when everything was stored.
    bool close() {
        bool ok;
        if (gz_) {
            // Writes the pending compressed data and the trailer, so a full disk may show up only
            // here.
            ok = gzclose(gz_) == Z_OK;
            gz_ = nullptr;
        } else {
            // EINVAL means the file does not support fsync, which is not a failure to store the
            // data.
            ok = ::fsync(fd_) == 0 || errno == EINVAL;
            // close stands first so that the descriptor is released even when fsync failed.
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

// Scans the input, then reads it again to write the new file. Apart from the final success
// returns, each way out after create leaves through Output's destructor, which removes the file.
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
    // Only CutShort gets here: the parser calls a demo Complete only after a whole first block,
    // and the other states returned above.
    if (!r.has_gamestate)
        return {kExitProblem, in + ": " + cut_text(r) + "; no whole game-state block, so it cannot be repaired"};

    const bool unchanged = is_ok(r);
    Output o;
    std::string err;
    // An unchanged gzip demo is copied as raw bytes, so it must not be compressed a second time.
    if (!o.create(out, r.compression == Compression::Gzip && !unchanged, err))
        return {kExitUsage, err};

    // Second pass: copy either the raw file (already complete) or the plain
    // stream up to the last whole block.
    StreamReader rd;
    if (!rd.open(in, true))
        return {kExitUsage, in + ": " + rd.error()};
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    // rd would decompress, so the raw bytes come from a descriptor of their own. In this branch rd
    // has served only to check that the input is a regular file.
    if (unchanged) {
        int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {kExitUsage, in + ": cannot open: " + errno_text(errno)};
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
            if (!o.write(buf.get(), size_t(n))) {
                ::close(fd);
                return {kExitUsage, out + ": write error: " + errno_text(errno)};
            }
            copied += uint64_t(n);
        }
        ::close(fd);
        if (!o.close())
            return {kExitUsage, out + ": write error: " + errno_text(errno)};
        // Paths are joined as strings: they may be longer than fmt's buffer.
        return {kExitOk, in + ": already complete; copied unchanged to " + out + fmt(" (%" PRIu64 " bytes)", copied)};
    }

    // Counted in plain stream bytes, as rd delivers them. This leaves out a partial block, an old
    // end marker and anything after it: with whole_end 166 and a cut at 180, 14 bytes are dropped
    // and the new stream is 174 bytes long.
    uint64_t left = r.whole_end;
    while (left > 0) {
        size_t n = rd.read(buf.get(), size_t(std::min<uint64_t>(left, kChunk)));
        // The scan saw this many bytes, so an earlier end means the second read met different
        // contents.
        if (n == 0)
            return {kExitUsage, in + ": changed while it was being repaired"};
        if (!o.write(buf.get(), n))
            return {kExitUsage, out + ": write error: " + errno_text(errno)};
        left -= n;
    }
    // The order is fixed by the ||: marker first, then close, whose success is what makes Output
    // keep the file.
    if (!o.write(kEndMarker, sizeof kEndMarker) || !o.close())
        return {kExitUsage, out + ": write error: " + errno_text(errno)};
    std::string what = r.state == State::CutShort ? cut_text(r) : problem(r);
    return {kExitOk, in + ": " + what + "; wrote " + out +
                         fmt(" with %" PRIu64 " message blocks and the end marker (%" PRIu64 " stream bytes)",
                             r.message_blocks, r.whole_end + 8)};
}

// Writes the plain stream to fd, which stays open and belongs to the caller. The verdict comes
// after the output, so a damaged demo returns an error although its readable bytes have been
// written.
OpResult cat_file(const std::string &path, int fd) {
    ScanResult r;
    r.path = path;
    StreamReader rd;
    if (!rd.open(path))
        return {kExitUsage, path + ": " + rd.error()};
    r.compression = rd.compression();
    Parser ps(r);
    // stop_early is false, so a stream that is not a demo is still copied to its end.
    bool out_ok = pump(
        rd, ps, [fd](const uint8_t *p, size_t n) { return write_all(fd, p, n); }, false);
    // Returns before settle: the stream was abandoned midway, so a verdict on the demo would be
    // meaningless.
    if (!out_ok)
        return {kExitUsage, path + ": cannot write output: " + errno_text(errno)};
    settle(rd, ps, r);
    std::string p = problem(r);
    if (r.state == State::IoError)
        return {kExitUsage, path + ": " + p};
    if (!p.empty())
        return {kExitProblem, path + ": " + p};
    return {kExitOk, ""};
}

} // namespace svrdemo
