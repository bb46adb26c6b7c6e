// The metadata file the recorder keeps beside a demo (docs/demo-metadata.md):
// reading it into a plain structure, where it lives, and whether it agrees
// with what a scan of the demo found.
//
// The file is hostile input like the demo: a reader gets either the whole
// record or one line saying what is wrong with it, never a crash or an
// exception. Text fields come back as the exact bytes the recorder copied
// (each code point below 256 of the JSON text is one byte).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"

struct stat;

namespace svrdemo {

// The format this reader knows; a file of a greater version is refused.
constexpr int64_t kMetadataFormat = 1;

// Files larger than this are not metadata (a full record is a few KiB).
constexpr uint64_t kMaxMetadataBytes = 1 << 20;

// A moment as the recorder writes it.
struct MetaTime {
    std::string utc;         // "2026-12-21T06:30:12Z"
    std::string local;       // "2026-12-21T07:30:12+01:00"
    int64_t epoch = 0;       // utc as seconds since the epoch
    int64_t server_time = 0; // milliseconds
};

struct MetaName {
    std::string name, clean_name;
    int64_t server_time = 0;
    int64_t sequence = 0;
};

struct MetaMark {
    std::string text;
    int64_t server_time = 0;
    int64_t sequence = 0;
    std::string utc;
    int64_t epoch = 0;
};

// A keyframe the recorder listed (svr_keyframes); the side file holds them all.
struct MetaKeyframe {
    int64_t server_time = 0;
    int64_t sequence = 0;
};

struct Metadata {
    int64_t format_version = kMetadataFormat;
    std::string recorder;
    std::string state;                     // "recording", "stopped", "failed", "repaired" (others kept as read)
    std::optional<std::string> end_reason; // null while recording
    std::optional<std::string> error;      // with "write_failure"
    std::string file;                      // relative to the demo directory
    std::string compression;               // "plain" or "gzip" when recorded
    int64_t slot = 0;
    std::string name, clean_name, guid;
    std::optional<std::string> ip;     // only with svr_metadata 2
    std::optional<std::string> server; // the server that recorded it (missing in older files)
    std::string map, game;
    MetaTime start;
    std::optional<MetaTime> end; // null while recording
    std::optional<int64_t> first_sequence, last_sequence;
    uint64_t message_blocks = 0;
    uint64_t stream_bytes = 0;
    std::vector<MetaName> names;
    uint64_t names_dropped = 0;
    std::vector<MetaMark> marks;
    uint64_t marks_dropped = 0;
    std::optional<int64_t> prerecord_ms;
    std::optional<std::vector<MetaKeyframe>> keyframes; // only with keyframes
    uint64_t keyframes_dropped = 0;
};

enum class MetaStatus {
    Ok,      // read and understood
    Missing, // no such file: the demo has no metadata
    Broken,  // not a metadata file of a known format (error says why)
    Newer,   // format_version greater than this reader knows
    IoError, // exists but cannot be read
};

struct MetaRead {
    MetaStatus status = MetaStatus::Missing;
    std::string error; // one line, for every status but Ok and Missing
    Metadata meta;     // valid when status is Ok
};

// Parses the text of a metadata file.
MetaRead parse_metadata(const std::string &text);

// Reads and parses the file at `json_path`.
MetaRead read_metadata(const std::string &json_path);
// ... or `name` in the directory open as `dir`; without `follow_links` a
// symbolic link there is refused (IoError). `text` and `st`, when given,
// receive the file's bytes and status (for one that could be read).
MetaRead read_metadata_at(int dir, const std::string &name, bool follow_links, std::string *text = nullptr,
                          struct stat *st = nullptr);

// Where a demo's metadata lives: "X.dm_84.json" for "X.dm_84" and
// "X.dm_84.gz"; empty for a name that is neither.
std::string metadata_path(const std::string &demo_path);

// True for names ending in ".dm_84.json" (the recorder's temporary name,
// ".X.dm_84.json.tmp", is not one).
bool is_metadata_name(const std::string &name);

// Where a metadata record and a scan of its demo disagree on the state, the
// message blocks, the stream bytes or the sequences, one line each ("message
// blocks: 1200 in the metadata, 1199 in the demo"); empty when they agree.
// While the metadata says "recording" its counts are those of its last write:
// they may lag the demo, never lead it; "stopped" and "repaired" (ended by
// repair --in-place) go with a complete demo and its exact counts; after
// "failed" they may lead the file. A scan that could not read the demo
// gives no lines (the scan's own error says what is wrong).
std::vector<std::string> compare_metadata(const Metadata &m, const ScanResult &scan);

// The colour codes ("^" and the character after it, unless that is "^")
// and the bytes outside 0x20-0x7E of `s` removed, as the server cleans names.
std::string strip_colours(const std::string &s);

} // namespace svrdemo
