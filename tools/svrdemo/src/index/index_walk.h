// The walk of an archive for its index, and for find's lookup in it: every
// demo below a folder with its status and that of the metadata file beside
// it, and every folder with its time. Folders are reached through
// descriptors, one component at a time, and no symbolic link is followed:
// a link named like a demo is no demo, as for every other verb.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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
    Stamp demo;                // zero when `known` (not stat'ed)
    std::optional<Stamp> meta; // the metadata file beside it, if any
    bool elsewhere = false;    // listed, not in the folder
    bool known = false;        // in a folder found as an earlier walk saw it, and its demo file not asked for
};

// What the walk saw of a folder: its stamp, and a digest of the names of
// its demos and the stamps of the metadata files beside them.
struct WalkedDir {
    std::string rel; // relative to the walk's root ("" for it)
    Stamp stamp;
    int64_t digest = 0;
};

struct Walk {
    std::string root; // the folder as named, for messages
    // When set, a folder below the root is entered only when it says so.
    const Listing *only = nullptr;
    std::vector<Found> demos;
    std::vector<WalkedDir> dirs;
    std::vector<std::string> changed; // with `known`: the folders not as it knew them, in path order
    std::string error;
};

// The folders an earlier walk saw (by path relative to the walk's root),
// for a walk that stats no more than it must. A folder whose stamp is still
// the one seen holds the same names (every name made, removed or renamed in
// it changes the folder's status-change time, which nobody can set back);
// one whose digest is the same also has the same metadata files, unchanged
// (a file written in place, or given back its old times, changes its own
// status-change time). Neither counts unless settled before the earlier
// walk began (a change within the clock's tick of a stat is not seen).
struct KnownFolders {
    std::unordered_map<std::string, WalkedDir> by_rel;
    int64_t settled_ns = 0;
    // Whether the demo file of `rel` must be stat'ed all the same (may wait
    // for the caller to know); empty: none.
    std::function<bool(const std::string &rel)> wanted;
};

// Appends the demos and folders below the folder open as `fd` (at `rel`
// below w.root; taken over) to `w`, in path order, walking folders on
// several threads; false with w.error when a folder cannot be read. With
// `known`, in a folder it finds as it was (above), only the demo files that
// known.wanted names are stat'ed; the others are marked `known`; and the
// demos come in no particular order.
bool walk_dir(Walk &w, int fd, const std::string &rel, const KnownFolders *known = nullptr);

// The server's folder of a demo: the first part of its relative path.
std::string server_of(const std::string &rel);

} // namespace svrdemo::idx
