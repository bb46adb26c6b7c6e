// clip: a demo cut at a keyframe, byte for byte.
#include "clip.h"

#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_reader.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

namespace {

// The clip's file: written under a temporary name beside `path`, linked to
// `path` (never replacing a file) only when whole.
class ClipOutput {
  public:
    // Runs on success as well as on failure: finish leaves the temporary name in place, and it is
    // unlinked here. gzclose also closes the descriptor that gzdopen took over, so only one of the
    // two closes may run.
    ~ClipOutput() {
        if (gz_)
            gzclose(gz_);
        else if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }

    bool create(const std::string &path, bool gzip, std::string &err) {
        path_ = path;
        struct stat st;
        // lstat, so that a dangling symbolic link also counts as existing. This only gives an
        // early answer; a file that appears later is caught by link in finish.
        if (::lstat(path.c_str(), &st) == 0) {
            err = path + ": already exists; not overwritten";
            return false;
        }
        // Beside the target because a hard link cannot cross file systems. With process id 4321,
        // "a" is written as "a.svrdemo-4321".
        temp_ = path + fmt(".svrdemo-%d", static_cast<int>(::getpid()));
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err = path + ": cannot create: " + errno_text(errno);
            // With O_EXCL the name may belong to another file; clearing it keeps the destructor
            // from unlinking that one.
            temp_.clear();
            return false;
        }
        if (gzip) {
            gz_ = gzdopen(fd_, "wb");
            if (!gz_) {
                err = path + ": cannot start gzip stream";
                return false;
            }
            // zlib accepts a new buffer size only before the first write to the stream.
            gzbuffer(gz_, 32768);
        }
        return true;
    }

    bool write(const void *p, size_t n) {
        // Counts plain bytes before compression, so bytes() does not depend on the form of the
        // clip.
        bytes_ += n;
        if (n == 0)
            return true;
        if (gz_)
            return gzwrite(gz_, p, static_cast<unsigned>(n)) == static_cast<int>(n);
        return write_all(fd_, static_cast<const uint8_t *>(p), n);
    }

    // Closes before linking, because buffered gzip data and the trailer are written out at the
    // close, and an error there must keep the clip from appearing. The handles are reset before
    // the result is tested, so the destructor cannot close them a second time.
    bool finish(std::string &err) {
        bool ok;
        if (gz_) {
            ok = gzclose(gz_) == Z_OK;
            gz_ = nullptr;
        } else {
            ok = ::close(fd_) == 0;
        }
        fd_ = -1;
        if (!ok) {
            err = path_ + ": write error: " + errno_text(errno);
            return false;
        }
        // Unlike rename, link fails with EEXIST instead of replacing a file, which makes the check
        // and the publishing one step.
        if (::link(temp_.c_str(), path_.c_str()) != 0) {
            err = errno == EEXIST ? path_ + ": already exists; not overwritten"
                                  : path_ + ": cannot create: " + errno_text(errno);
            return false;
        }
        return true;
    }

    uint64_t bytes() const { return bytes_; }

  private:
    // A non-empty temp_ means that this object owns a temporary file and must unlink it.
    std::string path_, temp_;
    int fd_ = -1;
    gzFile gz_ = nullptr;
    uint64_t bytes_ = 0;
};

// Reads exactly n bytes; false at the end of the stream.
bool read_exact(StreamReader &rd, uint8_t *p, size_t n) {
    // A read may give fewer bytes than asked, hence the loop. A read error also ends in false
    // here; clip_demo tells it from a real end with io_failed after copying.
    while (n > 0) {
        size_t k = rd.read(p, n);
        if (k == 0)
            return false;
        p += k;
        n -= k;
    }
    return true;
}

// Little-endian whatever the host: a length of 300 (0x12C) becomes 2C 01 00 00. The casts to
// unsigned make the shifts well defined for negative values too.
std::string block_header(int32_t sequence, int32_t length) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<char>(static_cast<uint32_t>(sequence) >> (8 * i));
        h[4 + i] = static_cast<char>(static_cast<uint32_t>(length) >> (8 * i));
    }
    return h;
}

// Reads the demo's own game-state block and, from it and the keyframes,
// the game state the clip begins with; `at` is the stream offset after it.
OpResult read_start_state(StreamReader &rd, const ClipRequest &request, uint64_t &at, int32_t &state_sequence,
                          std::string &state) {
    uint8_t head[8];
    if (!read_exact(rd, head, 8))
        return {kExitProblem, request.demo + ": no whole game-state block"};
    const int32_t demo_sequence = le32(head), demo_length = le32(head + 4);
    // Checked before the length sizes a buffer: a negative one would turn into a huge size_t.
    if (demo_length < 0 || demo_length > kMaxBlockLength)
        return {kExitProblem, request.demo + ": not a demo (bad game-state block)"};
    std::string demo_state(static_cast<size_t>(demo_length), '\0');
    if (!read_exact(rd, reinterpret_cast<uint8_t *>(demo_state.data()), demo_state.size()))
        return {kExitProblem, request.demo + ": no whole game-state block"};
    if (!keyframe_state(request.keys, request.keyframe, demo_sequence, demo_state, state_sequence, state))
        return {kExitProblem, keyframes_path(request.demo) + ": the keyframe's game state refers to nothing"};
    // The 8 header bytes count as well: a state of 5000 bytes puts the next block at 5008.
    at = 8 + demo_state.size();
    return {kExitOk, ""};
}

// Reads on from `at` to the keyframe's block.
OpResult skip_to_keyframe(StreamReader &rd, const ClipRequest &request, const Keyframe &key, uint64_t at) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    // The difference below is unsigned and would wrap to a huge count if the keyframe lay before
    // `at`.
    if (key.position < at)
        return {kExitProblem, keyframes_path(request.demo) + ": a keyframe inside the game-state block"};
    for (uint64_t left = key.position - at; left > 0;) {
        size_t n = rd.read(buf.get(), static_cast<size_t>(std::min<uint64_t>(left, kChunk)));
        if (n == 0)
            return {kExitProblem, request.demo + fmt(": ends before the keyframe at sequence %" PRId32
                                                     " (cut short); choose an earlier start",
                                                     key.sequence)};
        left -= n;
    }
    return {kExitOk, ""};
}

// Copies the blocks from the keyframe's on, by their headers, up to the
// last sequence asked; `at` is the stream offset after the last one copied.
OpResult copy_blocks(StreamReader &rd, const ClipRequest &request, const Keyframe &key, ClipOutput &o, ClipDone &done,
                     uint64_t &at) {
    uint8_t head[8];
    int64_t previous = 0;
    for (;;) {
        // A read error takes this path too; the caller must look at io_failed before trusting
        // demo_ended.
        if (!read_exact(rd, head, 8)) {
            done.demo_ended = true; // cut short: the last whole block came first
            break;
        }
        const int32_t sequence = le32(head), length = le32(head + 4);
        // Must come before the length check, which would reject the marker's -1 as a bad header.
        if (sequence == -1 && length == -1) {
            done.demo_ended = true;
            break;
        }
        if (length < 0 || length > kMaxBlockLength)
            return {kExitProblem, request.demo + fmt(": a bad block header at byte %" PRIu64, at)};
        // The first block proves that the keyframe file belongs to this demo; a wrong offset would
        // give some other sequence.
        if (done.blocks == 0 && sequence != key.sequence)
            return {kExitProblem,
                    keyframes_path(request.demo) + fmt(": does not match the demo (sequence %" PRId32
                                                       " at byte %" PRIu64 ", the keyframe says %" PRId32 ")",
                                                       sequence, at, key.sequence)};
        // Before the gap tests, so that a gap just after the last sequence asked is neither an
        // error nor a gap_end. With last_sequence 300, blocks 300 and then 900 end the clip
        // normally.
        if (done.blocks > 0 && previous >= request.last_sequence)
            break;
        // previous is 64 bits wide, so adding 1 cannot overflow even after the largest int32
        // sequence.
        if (done.blocks > 0 && sequence != previous + 1 && request.end_at_gap) {
            done.gap_end = true;
            break;
        }
        if (done.blocks > 0 && sequence != previous + 1)
            return {kExitProblem,
                    request.demo + fmt(": the clip would cross a map change (the sequence jumps from %" PRId64
                                       " to %" PRId32 "); it can end there, at sequence %" PRId64,
                                       previous, sequence, previous)};
        // Reached only for the first block: later ones are previous + 1 with previous below the
        // limit. A keyframe past the end asked thus leaves zero blocks, which clip_demo reports.
        if (sequence > request.last_sequence)
            break;
        // The block's data, copied as it is.
        std::string data(static_cast<size_t>(length), '\0');
        // The data is read whole before its header is written, so a block cut short leaves no
        // trace in the clip.
        if (!read_exact(rd, reinterpret_cast<uint8_t *>(data.data()), data.size())) {
            done.demo_ended = true;
            break;
        }
        if (!o.write(head, 8) || !o.write(data.data(), data.size()))
            return {kExitUsage, request.out + ": write error: " + errno_text(errno)};
        if (done.blocks++ == 0)
            done.first_sequence = sequence;
        done.last_sequence = sequence;
        previous = sequence;
        // Moves only past copied blocks, not past the header that stopped the loop, so
        // clip_keyframes can use it as the clip's end.
        at += 8 + data.size();
    }
    return {kExitOk, ""};
}

// The keyframes the clip holds (those before the demo's offset `end`),
// shifted to its stream; its first refers to its own game-state block,
// which is `state_size` bytes long.
std::vector<Keyframe> clip_keyframes(const ClipRequest &request, uint64_t end, size_t state_size) {
    // Each offset loses what the clip leaves out and gains the clip's own game-state block. With
    // the start at 100000 and a state of 5000 bytes, the shift is 5008: the start moves to 5008
    // and a keyframe at 250000 to 155008. The loop stops at the first keyframe at or past `end`,
    // so the keys must be in ascending order of position.
    const Keyframe &key = request.keys.at(request.keyframe);
    std::vector<Keyframe> kept;
    const uint64_t shift = 8 + state_size;
    for (size_t i = request.keyframe; i < request.keys.size() && request.keys[i].position < end; ++i) {
        Keyframe k = request.keys[i];
        k.position = k.position - key.position + shift;
        if (i == request.keyframe) {
            // The clip's first block already holds this state, so the entry refers to it and
            // carries no copy.
            k.state_kind = kStateInDemo;
            k.state.clear();
            k.state_crc = 0;
        }
        kept.push_back(std::move(k));
    }
    return kept;
}

// The clip's own side file, made anew beside it.
OpResult write_clip_keyframes(const ClipRequest &request, const std::vector<Keyframe> &kept) {
    const std::string keys = encode_keyframes(kept, request.gzip);
    const std::string path = keyframes_path(request.out);
    // O_EXCL makes an existing side file an error instead of replacing it. The clip itself is
    // already in place by then and stays.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, reinterpret_cast<const uint8_t *>(keys.data()), keys.size())) {
        if (fd >= 0)
            ::close(fd);
        return {kExitProblem, path + ": cannot write the clip's keyframes: " + errno_text(errno)};
    }
    ::close(fd);
    return {kExitOk, ""};
}

} // namespace

// The steps share one forward-only read of the demo, so their order is fixed: game-state block,
// skipped bytes, then copied blocks. `done` may be partly filled when an error is returned.
OpResult clip_demo(const ClipRequest &request, ClipDone &done) {
    // at() throws std::out_of_range for an index outside the keys.
    const Keyframe &key = request.keys.at(request.keyframe);
    StreamReader rd;
    if (!rd.open(request.demo))
        return {kExitUsage, request.demo + ": " + rd.error()};

    // The demo's own game-state block: the state of a keyframe that refers to it.
    uint64_t at = 0;
    int32_t state_sequence = 0;
    std::string state;
    if (OpResult r = read_start_state(rd, request, at, state_sequence, state); r.exit_code != kExitOk)
        return r;
    if (OpResult r = skip_to_keyframe(rd, request, key, at); r.exit_code != kExitOk)
        return r;
    at = key.position;

    // Created only once the demo has been read up to the keyframe. From here on each early return
    // removes the temporary file through the destructor.
    ClipOutput o;
    std::string err;
    if (!o.create(request.out, request.gzip, err))
        return {kExitUsage, err};
    const std::string state_head = block_header(state_sequence, static_cast<int32_t>(state.size()));
    if (!o.write(state_head.data(), 8) || !o.write(state.data(), state.size()))
        return {kExitUsage, request.out + ": write error: " + errno_text(errno)};
    if (OpResult r = copy_blocks(rd, request, key, o, done, at); r.exit_code != kExitOk)
        return r;
    // Must come before the block count test and finish: a failed read looks like a demo cut short,
    // and would otherwise publish a shortened clip as a good one.
    if (rd.io_failed())
        return {kExitUsage, request.demo + ": " + rd.error()};
    if (done.blocks == 0)
        return {kExitProblem, request.demo + ": no whole block from the keyframe on"};
    // Written even when the demo itself had none, so a clip from a cut demo is complete.
    if (!o.write(kEndMarker, sizeof kEndMarker))
        return {kExitUsage, request.out + ": write error: " + errno_text(errno)};
    // Taken after the marker, so its 8 bytes are included.
    done.out_bytes = o.bytes();

    // at is the demo's stream offset after the clip's last block.
    const std::vector<Keyframe> kept = clip_keyframes(request, at, state.size());
    if (!o.finish(err))
        return {kExitUsage, err};
    // A single keyframe is just the clip's start, which needs no side file.
    if (request.side_file && kept.size() > 1)
        return write_clip_keyframes(request, kept);
    return {kExitOk, ""};
}

} // namespace svrdemo
