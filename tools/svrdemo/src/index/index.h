// The index of an archive of demos: an SQLite database with one row per demo
// (its metadata, the scan of the demo, size, modification time, path and
// server), one per name the player used and one per mark. Kept up to date
// incrementally (only files whose stamps changed are read again), read by
// `find` together with what changed since, and turned into a static web
// page by `index --html`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo.h"
#include "metadata.h"
#include "walk.h"

namespace svrdemo {

// Where the index of ARCHIVE lives unless --db says otherwise.
constexpr const char *kIndexFileName = ".svrdemo.sqlite";

// The folder of the web page's data (below the page's folder).
constexpr const char *kPageDataDir = "svrdemo-data";

// What tells whether a file is still the one a run read: its size and
// modification time, and its inode and status-change time. A file replaced
// (renamed over), written in place or given back its old time changes its
// inode or its status-change time, which nobody can set back.
struct FileStamp {
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0, ino = 0;
    bool operator==(const FileStamp &o) const {
        return size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && ino == o.ino;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};

struct IndexStats {
    uint64_t demos = 0;                // rows after the run
    uint64_t added = 0;                // new demos read
    uint64_t changed = 0;              // demos (or their metadata files) read again
    uint64_t removed = 0;              // rows of demos that are gone
    uint64_t unchanged = 0;            // rows kept as they were
    uint64_t broken_metadata = 0;      // metadata files that could not be read
    uint64_t to_fetch = 0;             // listed demos that must be read first (no row made)
    std::vector<std::string> problems; // "PATH: reason" for each of those read in this run
    bool waited = false;               // another run held the index first
};

// Brings the index `db` of `archive` up to date. Walks the archive through
// directory descriptors, following no symbolic link (a link named like a
// demo or a metadata file is passed by, as by every verb), reads the
// metadata file and the demo of every demo that is new or whose demo or
// metadata file changed (its FileStamp), and removes the rows of demos that
// are gone. `db` is never opened through a symbolic link. Only one run updates an index at a time: a second one waits
// (`on_wait` is called once before it does). Each demo's problems (a broken
// metadata file) are kept in its row, not reported as errors; `error` gets
// one line for what stops the run (an archive that cannot be read, a
// database that cannot be written). False then.
bool update_index(const std::string &archive, const std::string &db, IndexStats &stats, std::string &error,
                  void (*on_wait)(const std::string &db) = nullptr, const struct Listing *listing = nullptr);

// An archive whose demos are kept elsewhere (a bucket), with their metadata
// files copied into the archive folder: the demos are those of the listing,
// not of the walk. A demo that is not in the folder is indexed from its
// metadata file when that says it ended and agrees with its size (a plain
// demo's size is its stream_bytes; a gzip demo's is no larger than those
// bytes could compress to); its scan columns then hold what the metadata
// says (complete, the counts, the stream's size; no gaps, no game-state
// figures). Otherwise its path goes to `fetch`, its row stays as it was, and
// a run after it has been copied into the folder reads it.
struct Listed {
    std::string rel; // relative to the archive
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};
struct Listing {
    std::vector<Listed> demos;
    // The paths the listing covers (fnmatch patterns, "*" within one path
    // component); none: the whole archive. A row of a demo outside them is
    // kept as it is, so that a listing of the folders that can have changed
    // gives the index a listing of the whole bucket would.
    std::vector<std::string> covers;
    std::vector<std::string> fetch; // filled by update_index
    bool covered(const std::string &rel) const;
    // Whether a folder (relative to the archive) may hold a covered path.
    bool may_hold(const std::string &dir) const;
};

// Reads rclone's `lsjson -R` of the demos (one JSON object a line, inside
// [ and ]): their Path, Size and ModTime. An entry whose path could leave
// the archive (an empty, "." or ".." part, a leading "/"), holds a line
// break, is no demo name or is outside out.covers gets one line in
// `problems` and is left out.
// False, with one line in `error`, when the file cannot be read or is not
// such a listing.
bool read_listing(const std::string &path, Listing &out, std::vector<std::string> &problems, std::string &error);

// Brings up to date the index of the folder `dir` itself, when it has one
// (never one above it, nor through a link): `archive` gets `dir` (empty: none).
// False with `error` as update_index.
bool refresh_folder_index(const std::string &dir, std::string &archive, IndexStats &stats, std::string &error);

// The clip of one mark of a demo, as the index's clip step left it: the
// file beside the demo (relative to the archive), or why there is none.
struct MarkClip {
    int64_t pos = 0;     // the mark's place (0 is the first)
    std::string file;    // empty: no clip
    int64_t from_ms = 0; // where it begins and ends, from the mark
    int64_t to_ms = 0;
    std::string note; // why there is no clip
};

// A demo as the index holds it.
struct IndexedDemo {
    std::string rel;    // path relative to the archive
    std::string server; // the first component of rel ("" for a demo at the top)
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::optional<int64_t> meta_size, meta_mtime_ns; // of the metadata file, when there is one
    int64_t ctime_ns = 0, ino = 0;                   // the rest of the demo's FileStamp
    std::optional<int64_t> meta_ctime_ns, meta_ino;  // ... and of its metadata file's
    // As scan_headers gave it (path left empty); for a gzip demo whose
    // metadata says it ended and agrees with its gzip trailer, what the
    // metadata tells, the file not decompressed (state, blocks, sequences,
    // stream bytes; message bytes and the game-state block's figures 0).
    ScanResult scan;
    MetaRead meta; // Missing when the demo has no metadata file
    // The keyframes: from the side file when there is one (with their
    // position in the stream), else as the metadata lists them (position
    // -1). Filled by the update (the index's keyframes table holds them);
    // the lookups leave it empty.
    struct Key {
        int64_t server_time = 0, sequence = 0, position = -1;
    };
    std::vector<Key> keyframes;
    std::string keyframes_from; // "file", "metadata", or "" (none listed)
    // The clips of its marks (index --html cuts them): filled for the page.
    std::vector<MarkClip> clips;
};

// What `find` asks of the index: the demos below `dir`. With `name` set,
// demos none of whose names (the name at the start or any later one)
// contains it, colour codes removed and case folded, are left out of the
// answer, unless they have no readable metadata (the caller matches those on
// their file names); every other filter is left to the caller, which applies
// the same test to what it gets as to a scan.
struct IndexQuery {
    std::string dir; // the archive; with `db`, a folder at or below the archive of that index
    // Empty: dir's own ".svrdemo.sqlite" (never one in a folder above: a
    // stray or planted file there must not answer for the archive).
    std::string db;
    std::string name; // empty: no name filter
};

// What the index holds of every demo below q.dir, matching or not: the
// stamps of each file as the run saw them, by path relative to q.dir.
struct IndexView {
    int64_t run_started_ns = 0; // when the run that made it began
    struct Row {
        FileStamp demo;
        std::optional<FileStamp> meta;
        bool live = false;  // being recorded, or its metadata says so: the lock decides, now
        bool fresh = false; // for the caller: its files are as the run saw them
    };
    std::unordered_map<std::string, Row> rows;
};

// The demos below q.dir as the index holds them, in path order (rel stays
// relative to the archive; `below` gets the path of each relative to
// q.dir, in the same order), and with `view` the stamps of all of them.
// Whether each is still as the index saw it is the caller's to tell (see
// index_records). False, with the reason in why_not, when there is no such
// index (or it is not one of this svrdemo, or no run has finished).
bool index_lookup(const IndexQuery &q, std::vector<IndexedDemo> &out, std::vector<std::string> &below,
                  std::string &why_not, IndexView *view = nullptr);

// Every demo of the index, in path order, handed to `each` one at a time.
bool index_each(const std::string &db, const std::function<void(const IndexedDemo &)> &each, std::string &error);

// Writes the web page of the index `db` of `archive` into `out` (a
// directory, created if missing): index.html, svrdemo.css, svrdemo.js,
// svrdemo-worker.js, SQLite's WebAssembly build in svrdemo-lib/ and the
// page's database, svrdemo-data/archive.sqlite, which the page reads in
// place (only what it shows, made anew from the index and renamed into
// place whole). Links to demos are relative from `out` to the archive.
// False with one line in `error` if it cannot be written.
bool write_index_page(const std::string &archive, const std::string &db, const std::string &out, std::string &error,
                      uint64_t *data_bytes = nullptr);

// The demos of a page, handed to `each` one at a time; false with `error`.
using PageSource = std::function<bool(const std::function<void(const IndexedDemo &)> &each, std::string &error)>;

// write_index_page with the demos from `source` and `root` (the archive's
// URL relative to the page, "" or ending in '/'): for the page's benchmark,
// which generates its demos.
bool write_page_from(const PageSource &source, const std::string &root, const std::string &out, std::string &error,
                     uint64_t *data_bytes = nullptr);

} // namespace svrdemo
