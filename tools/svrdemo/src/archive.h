// A demo directory as a whole: finding the demos below a directory, a quick
// scan for listing, compressing complete plain demos in place, and the rules
// of pruning. Like the rest of the core, nothing here holds a whole file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "demo.h"

namespace svrdemo {

// A demo file named on the command line or found below a directory.
struct DemoPath {
    std::string path; // to open: as given, or DIR/relative
    std::string rel;  // relative to the directory it was found in, or as given
    bool from_dir = false;
    size_t arg = 0; // index of the argument it comes from
};

// True for names ending in ".dm_84" or ".dm_84.gz".
bool is_demo_name(const std::string &name);

// Expands FILE and DIR arguments. A directory gives every regular file below
// it named like a demo, in sorted path order (symbolic links to directories
// are not followed, so a loop cannot trap the walk); anything else is passed
// on as given, so that scanning it reports what is wrong. Directories that
// cannot be read add "PATH: reason" to errors.
// With `temps`, the temporary files of compress found below the directories
// are added to it.
void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps = nullptr);

// True for the names compress gives its temporary files:
// ".NAME.dm_84.gz.svrdemo-XXXXXX".
bool is_compress_temp_name(const std::string &name);

// scan_file, except that for a plain file only the block headers are read
// (data is skipped by seeking). Every field is as scan_file gives it, except
// file_bytes and stream_bytes of a not_demo file, which stop at the bad header.
ScanResult scan_headers(const std::string &path);

// Fetched with lstat: size in bytes and modification time.
struct FileInfo {
    bool ok = false;
    uint64_t size = 0;
    struct timespec mtime = {};
};
FileInfo file_info(const std::string &path);

// "30d", "12h", "10m", "45s" (m is minutes) to seconds; false if malformed.
bool parse_age(const std::string &text, int64_t &seconds);
// "50G", "700M", "4K", "1T" (powers of 1024), or a plain byte count.
bool parse_size(const std::string &text, uint64_t &bytes);
// 1536 -> "1.5 KiB"; under 1024 "N bytes".
std::string human_size(uint64_t bytes);

// ---- compress -------------------------------------------------------------

struct CompressOptions {
    int level = 9;
    bool dry_run = false;
    // Told the name of each temporary file when it is created (true) and when
    // it is gone, published or removed (false): lets a signal handler remove
    // the ones in flight. May be called from several threads.
    std::function<void(const std::string &temp, bool live)> temp_hook;
};

enum class CompressOutcome {
    Compressed,    // NAME.gz written and checked, NAME removed
    WouldCompress, // --dry-run: it would have been
    LeftAlone,     // not a complete plain demo, or NAME.gz exists
    Failed,        // an I/O error; NAME is untouched
};

struct CompressResult {
    CompressOutcome outcome = CompressOutcome::Failed;
    int exit_code = kExitOk;
    std::string message; // one line: what was done, or why not
    uint64_t in_bytes = 0, out_bytes = 0;
};

// Compresses the complete plain demo `path` into `path`.gz: writes a
// temporary file next to it, checks that it decompresses to exactly the
// original, gives it the original's mode and modification time, moves it to
// `path`.gz without ever replacing an existing file, then removes `path`.
// At every moment at least one of the two names holds the whole demo.
// `progress` (may be empty) gets the input bytes done as they go.
CompressResult compress_file(const std::string &path, const CompressOptions &opts,
                             const std::function<void(uint64_t)> &progress);

// Runs compress_file over `files` on `jobs` threads; `done` is called (one
// call at a time) after each file, in the order they finish.
void compress_files(const std::vector<std::string> &files, const CompressOptions &opts, int jobs,
                    const std::function<void(uint64_t)> &progress,
                    const std::function<void(size_t index, const CompressResult &)> &done);

// ---- prune ----------------------------------------------------------------

struct PruneRules {
    bool older_than_set = false;
    int64_t older_than = 0; // seconds
    bool keep_size_set = false;
    uint64_t keep_size = 0;
    bool smaller_than_set = false;
    uint64_t smaller_than = 0;
    int64_t min_age = 600; // never remove what was modified more recently
};

struct PruneCandidate {
    std::string path;
    uint64_t size = 0;
    struct timespec mtime = {};
    bool remove = false;
    std::string why; // the rule that removes it
};

// True when the content of `path` is, as far as its first block header
// goes, a demo (an empty file or one cut inside that header counts, as the
// recorder leaves them); otherwise why not. Reads only that header.
bool looks_like_demo(const std::string &path, std::string &why);

// Marks which demos the rules remove, at time `now`. Oldest first: `demos`
// is sorted by modification time (then path) on return.
void plan_prune(std::vector<PruneCandidate> &demos, const PruneRules &rules, time_t now);

} // namespace svrdemo
