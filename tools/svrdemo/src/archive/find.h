// Finding demos by player, guid, map, time, slot and marks.
//
// A search is two steps: records of the candidate demos (read from the files
// by read_records, or made from the archive's index), then one filter and
// order over them (find_demos). Whatever the source, the same records give
// the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demo.h"
#include "metadata.h"
#include "walk.h"

namespace svrdemo {

// Everything the verbs know about one demo.
struct DemoRecord {
    DemoPath where;
    FileInfo info;                     // info.ok false when stat failed
    MetaRead meta;                     // status Missing when there is no metadata file
    bool scanned = false;              // scan holds a scan of the demo
    ScanResult scan;                   //   (header scan for ls and find, full scan for info)
    std::vector<std::string> mismatch; // compare_metadata, when both are there

    bool has_meta() const { return meta.status == MetaStatus::Ok; }
};

// scan_file (or with headers_only scan_headers) of the file `d` names; a
// file found below a directory is read through the descriptor open_demo
// gives, so a symbolic link swapped in since the walk is not followed.
// With `info` (may be null), its size and time from the same descriptor.
ScanResult scan_demo(const DemoPath &d, bool headers_only, FileInfo *info = nullptr);

// Frames a second assumed where a duration is estimated from message blocks.
constexpr double kDefaultFps = 20;

// The records of `demos`: stat and metadata; a demo without readable
// metadata is scanned (headers only) so that it can be matched on what its
// file name and blocks tell. With `scan_all`, every demo is scanned and
// compared with its metadata.
std::vector<DemoRecord> read_records(const std::vector<DemoPath> &demos, bool scan_all);
DemoRecord read_record(const DemoPath &demo, bool scan_all);
// The record of a demo already scanned (info's full scan): stat, metadata and
// the comparison added.
DemoRecord record_of(const DemoPath &demo, ScanResult scan);

struct FindQuery {
    std::optional<std::string> name; // any name used: substring, any case, colour codes removed
    std::optional<std::string> guid; // substring, any case
    std::optional<std::string> map;  // the whole map name, any case
    // the server: named by the metadata, or the folder just below the
    // directory searched (an archive's server folder); exact bytes
    std::optional<std::string> server;
    std::optional<int64_t> at;    // covers that moment (seconds since the epoch)
    std::optional<int64_t> since; // ends at or after it
    std::optional<int64_t> until; // starts at or before it
    std::optional<int64_t> slot;
    bool marked = false;                  // has at least one mark
    std::optional<std::string> mark_text; // a mark whose text holds this (any case)
    double fps = kDefaultFps;
};

// When a demo begins and ends, seconds since the epoch. From the metadata
// (a recording that has not ended: up to the file's modification time);
// without it, the file's modification time is the end and the message blocks
// at `fps` the length (estimated is then true). False when neither is known.
bool demo_span(const DemoRecord &r, double fps, int64_t &start, int64_t &end, bool *estimated = nullptr);

// How long the demo is, in seconds: from the metadata's start and end
// server times when the recording has ended, from its start to the file's
// modification time when it has not; without metadata estimated from the
// scan's message blocks at `fps`. Nothing when none of these is known.
std::optional<double> demo_duration(const DemoRecord &r, double fps);

// True when the record matches every filter of the query. A demo without
// metadata is matched on its file name (name, guid, map) and its span;
// a slot or a mark it cannot have.
bool matches(const FindQuery &q, const DemoRecord &r);

// The records that match, newest first (by start; then by path).
std::vector<DemoRecord> find_demos(const FindQuery &q, std::vector<DemoRecord> records);

// Lower case (ASCII) with the colour codes and unprintable bytes removed:
// the form in which names are compared.
std::string name_key(const std::string &s);

} // namespace svrdemo
