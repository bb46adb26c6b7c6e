// Finding the demos below a directory, and reaching each of them again
// through directory descriptors, so that a directory swapped for a symbolic
// link meanwhile never leads elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace svrdemo {

// A file modified more recently than this may still be written by a
// recorder: the verbs that list finished demos, change or remove files leave
// it alone unless --min-age says otherwise.
constexpr int64_t kDefaultMinAge = 600;

// A directory opened once, for the whole run.
struct DirHandle {
    int fd = -1;
    explicit DirHandle(int f) : fd(f) {}
    ~DirHandle();
    DirHandle(const DirHandle &) = delete;
    DirHandle &operator=(const DirHandle &) = delete;
};

// A file named on the command line or found below a directory.
struct DemoPath {
    std::string path; // to show (and to read): as given, or DIR/relative
    std::string rel;  // relative to the directory it was found in, or as given
    bool from_dir = false;
    size_t arg = 0; // index of the argument it comes from
    // The directory argument it was found below, or the directory of a file
    // named on the command line; `below` is the path from there. Null when
    // that directory could not be opened.
    std::shared_ptr<DirHandle> top;
    std::string below;
    // The modification time the walk saw (timed false for a file named on
    // the command line).
    bool timed = false;
    struct timespec mtime = {};
};

// A DemoPath for a file named on the command line.
DemoPath named_file(const std::string &path, size_t arg = 0);

// What expanding FILE and DIR arguments found.
struct Expansion {
    std::vector<DemoPath> demos;
    std::vector<DemoPath> temps; // temporary files of compress below the DIRs
    // The files beside the demos below the DIRs: metadata and keyframe
    // files, the recorder's temporary ones of both, and the index's clips.
    std::vector<DemoPath> sides;
    std::vector<std::string> links; // symbolic links the walk passed by
    std::vector<std::string> errors;
};

// Expands FILE and DIR arguments. A directory gives every regular file below
// it named like a demo, in sorted path order; symbolic links below it are
// passed by (and listed), so neither a loop nor a link to another user's file
// leads the walk outside. Anything else is passed on as given, so that
// scanning it reports what is wrong. Directories that cannot be read add
// "PATH: reason" to errors.
Expansion expand_paths(const std::vector<std::string> &args);

// The same, keeping the demos, the errors and (with `temps`) the paths of
// compress's temporary files.
void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps = nullptr);

// Opens the directory that holds `d`, walking down from its top directory
// one component at a time without following symbolic links; `name` becomes
// the file's name in it. -1 with errno on failure.
int open_parent(const DemoPath &d, std::string &name);

// Opens `d` for reading: one named on the command line by its path, one
// found below a directory through open_parent and never through a symbolic
// link. -1 with errno on failure.
int open_demo(const DemoPath &d);

// The path by which an open file is read again ("/proc/self/fd/N"), whatever
// its name leads to now; `fallback` where there is no /proc.
std::string fd_path(int fd, const std::string &fallback);

// A file held for a change: its directory, the file open for reading and
// locked, and its status.
struct HeldFile {
    int dir = -1, fd = -1;
    std::string name;
    struct stat st = {};
    bool link_named = false; // named on the command line: the name may be a symbolic link to it
    HeldFile() = default;
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile();
    // True while `name` in `dir` is still the file held.
    bool still_there() const;
};

enum class Hold { Held, Locked, Failed };

// Opens `d` through open_parent (a file found below a directory must not be
// a symbolic link; one named on the command line may) and takes an
// exclusive lock without waiting. Locked: a recorder has it open. Failed:
// `why` says what went wrong.
Hold hold_file(const DemoPath &d, HeldFile &h, std::string &why);

// True when a recorder holds the open file `fd` (its exclusive flock): it is
// being recorded. Asked without disturbing a recorder: a file with bytes is
// tried with a shared lock (the recorder locked it before its first byte);
// an empty one, which a recorder may have created but not locked yet, is
// looked up in the kernel's table of locks instead.
bool recorder_holds(int fd);

// The clips (clip_name) of the demo `demo` in the folder `dir`: their
// names, plain files only.
std::vector<std::string> clips_at(int dir, const std::string &demo);

// Fetched with stat: size in bytes and modification time.
struct FileInfo {
    bool ok = false;
    uint64_t size = 0;
    struct timespec mtime = {};
};
FileInfo file_info(const std::string &path);

} // namespace svrdemo
