// compress: complete plain demos into gzip demos next to them, never losing
// one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "demo.h"

namespace svrdemo {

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

} // namespace svrdemo
