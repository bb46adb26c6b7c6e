// The walk of an archive for its index, and for find's lookup in it: every
// demo below a folder with its status and that of the metadata file beside
// it, and every folder with its time. Folders are reached through
// descriptors, one component at a time, and no symbolic link is followed:
// a link named like a demo is no demo, as for every other verb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

#include "index.h"

struct stat;

namespace svrdemo::idx {

// A file whose status changed this close to the start of the run that read
// it may have changed again within the file system's clock tick after the
// run read it; it does not count as current.
constexpr int64_t kSettleNs = 2'000'000'000;

// A file time in nanoseconds since the epoch.
int64_t ns_of(const struct timespec &t);

using Stamp = FileStamp;
Stamp stamp_of(const struct stat &st);

struct Found {
    std::string rel;
    Stamp demo;
    std::optional<Stamp> meta; // the metadata file beside it, if any
    bool elsewhere = false;    // listed, not in the folder
};

struct Walk {
    std::string root; // the folder as named, for messages
    // When set, a folder below the root is entered only when it says so.
    const Listing *only = nullptr;
    std::vector<Found> demos;
    std::vector<std::pair<std::string, int64_t>> dirs; // relative path ("" for the root) and mtime
    std::string error;
};

// Appends the demos and folders below the folder open as `fd` (at `rel`
// below w.root; taken over) to `w`, in path order, walking folders on
// several threads; false with w.error when a folder cannot be read.
bool walk_dir(Walk &w, int fd, const std::string &rel);

// The server's folder of a demo: the first part of its relative path.
std::string server_of(const std::string &rel);

} // namespace svrdemo::idx
