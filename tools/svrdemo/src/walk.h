// Finding the demos below a directory, and the facts about a file the
// archive verbs go by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace svrdemo {

// A file modified more recently than this may still be written by a
// recorder: the verbs that list finished demos, change or remove files leave
// it alone unless --min-age says otherwise.
constexpr int64_t kDefaultMinAge = 600;

// A demo file named on the command line or found below a directory.
struct DemoPath {
    std::string path; // to open: as given, or DIR/relative
    std::string rel;  // relative to the directory it was found in, or as given
    bool from_dir = false;
    size_t arg = 0; // index of the argument it comes from
};

// Expands FILE and DIR arguments. A directory gives every regular file below
// it named like a demo, in sorted path order (symbolic links to directories
// are not followed, so a loop cannot trap the walk); anything else is passed
// on as given, so that scanning it reports what is wrong. Directories that
// cannot be read add "PATH: reason" to errors.
// With `temps`, the temporary files of compress found below the directories
// are added to it.
void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps = nullptr);

// Fetched with stat: size in bytes and modification time.
struct FileInfo {
    bool ok = false;
    uint64_t size = 0;
    struct timespec mtime = {};
};
FileInfo file_info(const std::string &path);

} // namespace svrdemo
