// The walk of an archive for its index: every demo below the root with its
// size and time and those of the metadata file beside it, and every folder
// with its time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

namespace svrdemo::idx {

// A directory whose modification time lies this close to the start of the
// run that saw it may have changed again within the file system's clock
// tick after the run read it; it does not count as current.
constexpr int64_t kSettleNs = 2'000'000'000;

// A file time in nanoseconds since the epoch.
int64_t ns_of(const struct timespec &t);

struct Found {
    std::string rel;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::optional<int64_t> meta_size, meta_mtime_ns; // the metadata file beside it, if any
    bool elsewhere = false;                          // listed, not in the folder
};

struct Walk {
    std::string root;
    std::vector<Found> demos;
    std::vector<std::pair<std::string, int64_t>> dirs; // relative path ("" for the root) and mtime
    std::string error;
};

// Appends the demos and folders at and below `rel` (dir_mtime its time) to
// `w`; false with w.error when a folder cannot be read.
bool walk_dir(Walk &w, const std::string &rel, int64_t dir_mtime);

// The server's folder of a demo: the first part of its relative path.
std::string server_of(const std::string &rel);

} // namespace svrdemo::idx
