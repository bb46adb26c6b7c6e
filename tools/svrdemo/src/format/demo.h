// Core of svrdemo: reading, checking and repairing demo files.
//
// A demo file is a stream of blocks, each an int32 LE sequence, an int32 LE
// length and `length` data bytes. The first block is the game-state block
// (its sequence is not a network sequence); the stream of a recording that was
// stopped properly ends with the end marker, eight 0xFF bytes. A compressed
// demo is one gzip stream of exactly those bytes. Every function here reads
// its input as a stream in fixed-size chunks, so memory use does not depend on
// the size of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svrdemo {

// Largest block length accepted. Messages are built in 32768-byte buffers and
// the recorder appends one byte; 256 bytes of slack on top of the buffer keep
// odd but plausible files readable while still rejecting anything that cannot
// be a message. Negative lengths (other than the end marker) are rejected too.
constexpr int32_t kMaxBlockLength = 32768 + 256;

// Gaps kept in ScanResult::gaps (all of them are counted in gap_count).
constexpr size_t kMaxGapsListed = 10;

enum class Compression { Unknown, Plain, Gzip };

enum class State {
    Complete,    // whole blocks up to and including the end marker
    CutShort,    // the stream ends before the end marker
    NotDemo,     // a block header that no recording can have written
    GzipCorrupt, // the gzip stream cannot be decoded
    Empty,       // no bytes at all (file or decompressed stream)
    IoError,     // missing, unreadable, a directory, or a read error
    Recording,   // cut short or empty, and a recorder holds its lock: still being written
};

const char *compression_name(Compression c); // "plain", "gzip", "unknown"
const char *state_name(State s);             // "complete", "cut_short", ...

// What problem() says of a demo a recorder is writing.
constexpr const char *kRecordingText = "a recorder is writing it";

// A message block whose sequence is not the previous one + 1.
struct Gap {
    uint64_t block;   // block number (game-state block is 0)
    int64_t expected; // previous sequence + 1
    int32_t found;
};

struct ScanResult {
    std::string path;
    Compression compression = Compression::Unknown;
    State state = State::IoError;
    std::string error; // one-line reason for NotDemo, GzipCorrupt, Empty, IoError

    uint64_t file_bytes = 0;   // bytes read from the file
    uint64_t stream_bytes = 0; // bytes of the plain (decompressed) stream

    bool has_gamestate = false; // the whole game-state block was read
    int32_t gamestate_sequence = 0;
    int32_t gamestate_length = 0;

    // Whole message blocks after the game-state block.
    uint64_t message_blocks = 0;
    int32_t first_sequence = 0; // valid when message_blocks > 0
    int32_t last_sequence = 0;
    uint64_t message_bytes = 0; // data bytes of those blocks
    uint64_t empty_blocks = 0;  // of those, blocks with length 0 (see warnings)

    uint64_t gap_count = 0;
    std::vector<Gap> gaps; // the first kMaxGapsListed gaps

    bool end_marker = false;
    uint64_t end_marker_offset = 0; // stream offset of the marker
    uint64_t trailing_bytes = 0;    // stream bytes after the marker

    // Stream offset just after the last whole block (the end marker excluded):
    // what repair keeps.
    uint64_t whole_end = 0;

    // Where the stream ends when state is CutShort (or where the bad header is
    // when NotDemo): stream offset, block number, and whether the header or the
    // data of that block is incomplete, with the bytes present and needed.
    uint64_t cut_offset = 0;
    uint64_t cut_block = 0;
    bool cut_in_header = true;
    uint32_t cut_have = 0;
    uint32_t cut_need = 0;

    // Gzip only: the stream ended with its trailer, checked; and bytes of the
    // file after the end of the gzip stream.
    bool gzip_complete = false;
    bool gzip_truncated = false;
    uint64_t gzip_extra_bytes = 0;
};

// Reads the whole file as a stream and describes it. Never throws for bad
// input; problems are in state and error.
ScanResult scan_file(const std::string &path);

// scan_file, except that for a plain file only the block headers are read
// (data is skipped by seeking). Every field is as scan_file gives it, except
// file_bytes and stream_bytes of a not_demo file, which stop at the bad header.
ScanResult scan_headers(const std::string &path);

// True when the file is a complete demo with nothing wrong: what verify
// accepts. Sequence gaps do not count against it.
bool is_ok(const ScanResult &r);

// One-line reason why is_ok() is false (empty when it is true).
std::string problem(const ScanResult &r);

// One-line warnings that do not fail verify: sequence gaps, and message
// blocks of length 0 (every recorded message holds at least its end-of-message
// op code, so these usually are a zero-filled tail left by a crash).
std::vector<std::string> warnings(const ScanResult &r);

// One human-readable row for info.
std::string describe(const ScanResult &r);

// JSON object for info --json (field names are documented in README.md).
std::string to_json(const ScanResult &r);

// Exit statuses of the tool.
enum Exit { kExitOk = 0, kExitProblem = 1, kExitUsage = 2 };

struct OpResult {
    int exit_code = kExitOk;
    std::string message; // one line for the operator (error or summary)
};

// Writes to `out` (which must not exist) the demo `in` ending after its last
// whole block, followed by the end marker; plain stays plain, gzip stays
// gzip. A file that is already complete is copied unchanged. Never modifies
// `in`; removes a partly written `out` on failure.
OpResult repair_file(const std::string &in, const std::string &out);

// Writes the plain stream of `path` to the file descriptor `fd` (decoded as
// far as it goes). Fails (after writing what was read) when the stream is
// cut short or bad.
OpResult cat_file(const std::string &path, int fd);

} // namespace svrdemo
