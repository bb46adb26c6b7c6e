// compress: complete plain demos into gzip demos next to them, never losing
// one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "demo.h"
#include "walk.h"

namespace svrdemo {

// What becomes of a temporary file: about to be created (Begin), then
// created (Live) or not (Fail); later Gone, published or removed.
enum class TempEvent { Begin, Live, Fail, Gone };
// Told each event with the directory and the name of the temporary file:
// lets a signal handler remove the ones in flight. May be called from
// several threads.
using TempHook = std::function<void(TempEvent, int dir, const std::string &name)>;

struct CompressOptions {
    int level = 6; // as gzip: level 9 costs about 3 times the time for files 1 % smaller
    bool dry_run = false;
    TempHook temp_hook;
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

// Compresses the complete plain demo `d` into NAME.gz: holds it (a demo a
// recorder has locked is left alone), writes a temporary file next to it,
// checks that it decompresses to exactly the original, gives it the
// original's mode and modification time, moves it to NAME.gz without ever
// replacing an existing file, then removes NAME. At every moment at least
// one of the two names holds the whole demo. Every step goes through the
// directory it was found in, never again through its path. `progress` (may
// be empty) gets the input bytes done as they go.
CompressResult compress_file(const DemoPath &d, const CompressOptions &opts,
                             const std::function<void(uint64_t)> &progress);
// The same for a file named by its path.
CompressResult compress_file(const std::string &path, const CompressOptions &opts,
                             const std::function<void(uint64_t)> &progress);

// Runs compress_file over `files` on `jobs` threads; `done` is called (one
// call at a time) after each file, in the order they finish.
void compress_files(const std::vector<DemoPath> &files, const CompressOptions &opts, int jobs,
                    const std::function<void(uint64_t)> &progress,
                    const std::function<void(size_t index, const CompressResult &)> &done);

} // namespace svrdemo
