// The block structure of a demo's plain stream, and the loop that feeds a
// stream reader's bytes through it.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "demo.h"
#include "stream_reader.h"
#include "util.h"

namespace svrdemo::detail {

// Follows the block structure of the plain stream, fed in arbitrary pieces.
class Parser {
  public:
    explicit Parser(ScanResult &r) : r_(r) {}

    void feed(const uint8_t *p, size_t n) {
        while (n > 0 && phase_ != Phase::Stop) {
            switch (phase_) {
            case Phase::Header: {
                size_t k = std::min(n, static_cast<size_t>(8) - hdr_have_);
                std::memcpy(hdr_ + hdr_have_, p, k);
                hdr_have_ += k;
                advance(p, n, k);
                if (hdr_have_ == 8)
                    header_done();
                break;
            }
            case Phase::Data: {
                size_t k = static_cast<size_t>(std::min<uint64_t>(n, need_ - have_));
                have_ += static_cast<uint32_t>(k);
                advance(p, n, k);
                if (have_ == need_)
                    block_done();
                break;
            }
            case Phase::AfterMarker:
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

    // Bytes that follow whose content does not matter: the rest of the
    // current block's data, or (after the end marker) everything; 0 when a
    // header comes next.
    uint64_t skippable() const {
        if (phase_ == Phase::Data)
            return need_ - have_;
        return phase_ == Phase::AfterMarker ? UINT64_MAX : 0;
    }

    // Passes over n bytes without their content (n <= skippable()), as feed()
    // would.
    void skip(uint64_t n) {
        if (phase_ == Phase::AfterMarker) {
            r_.trailing_bytes += n;
            offset_ += n;
            return;
        }
        have_ += static_cast<uint32_t>(n);
        offset_ += n;
        if (have_ == need_)
            block_done();
    }

    // The stream has ended (cleanly or not): settle the state.
    void finish() {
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
        if (phase_ == Phase::Header) {
            r_.cut_in_header = true;
            r_.cut_have = static_cast<uint32_t>(hdr_have_);
            r_.cut_need = 8;
        } else {
            r_.cut_in_header = false;
            r_.cut_have = static_cast<uint32_t>(have_);
            r_.cut_need = static_cast<uint32_t>(need_);
        }
    }

  private:
    enum class Phase { Header, Data, AfterMarker, Stop };

    void advance(const uint8_t *&p, size_t &n, size_t k) {
        p += k;
        n -= k;
        offset_ += k;
    }

    void header_done() {
        int32_t seq = le32(hdr_);
        int32_t len = le32(hdr_ + 4);
        uint64_t at = offset_ - 8;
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
        need_ = static_cast<uint32_t>(len);
        have_ = 0;
        phase_ = Phase::Data;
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
        if (block_ == 0) {
            r_.has_gamestate = true;
            r_.gamestate_sequence = seq_;
            r_.gamestate_length = static_cast<int32_t>(need_);
        } else {
            if (r_.message_blocks == 0) {
                r_.first_sequence = seq_;
            } else if (static_cast<int64_t>(seq_) != static_cast<int64_t>(r_.last_sequence) + 1) {
                if (r_.gaps.size() < kMaxGapsListed)
                    r_.gaps.push_back({block_, static_cast<int64_t>(r_.last_sequence) + 1, seq_});
                ++r_.gap_count;
            }
            r_.last_sequence = seq_;
            ++r_.message_blocks;
            r_.message_bytes += need_;
            if (need_ == 0)
                ++r_.empty_blocks;
        }
        ++block_;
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
    uint64_t block_ = 0;
    uint64_t offset_ = 0;
};

// Reads the rest of the stream through the parser; `sink` (if any) gets every
// byte read. Returns false if the sink failed.
template <class Sink>
bool pump(StreamReader &rd, Parser &ps, Sink &&sink, bool stop_early) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    for (;;) {
        if (stop_early && !ps.wants_more())
            return true;
        size_t n = rd.read(buf.get(), kChunk);
        if (n == 0)
            return true;
        ps.feed(buf.get(), n);
        if (!sink(buf.get(), n))
            return false;
    }
}

// Copies the reader's end state into r after the parser has seen the whole
// stream: I/O errors and corrupt gzip override what the parser found.
void settle(StreamReader &rd, Parser &ps, ScanResult &r);

} // namespace svrdemo::detail
