// Finding demo files below directories, and reaching them again.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <cstring>

#include <dirent.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keyframes.h"
#include "metadata.h"
#include "names.h"
#include "walk.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

DirHandle::~DirHandle() {
    if (fd >= 0)
        ::close(fd);
}

HeldFile::~HeldFile() {
    if (fd >= 0)
        ::close(fd); // releases the lock
    if (dir >= 0)
        ::close(dir);
}

// Compares device and inode with the status taken by hold_file, so a file renamed over the name is
// noticed. The status is that of the name itself, not of a link's target; a symbolic link has its
// own inode, which is why link_named needs the second test.
bool HeldFile::still_there() const {
    struct stat now;
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           ((now.st_dev == st.st_dev && now.st_ino == st.st_ino) || (link_named && S_ISLNK(now.st_mode)));
}

namespace {

// O_NOFOLLOW makes the open fail when a directory has been replaced by a symbolic link between
// being looked at and being opened.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Found {
    std::string rel;
    enum Kind { Demo, Temp, Side } kind;
    struct timespec mtime;
};

// Appends what lies below the directory `fd` (at rel, empty or ending in
// '/') to `found`. Takes over `fd`.
void walk(int fd, const std::string &shown, const std::string &rel, std::vector<Found> &found, Expansion &x) {
    DIR *d = ::fdopendir(fd);
    // A successful fdopendir owns `fd` and closedir closes it; only after a failure must it be
    // closed here.
    if (!d) {
        x.errors.push_back(shown + ": cannot read directory: " + errno_text(errno));
        ::close(fd);
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                x.errors.push_back(shown + ": cannot read directory: " + errno_text(errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir
        if (S_ISLNK(st.st_mode)) {
            x.links.push_back(shown + "/" + name);
        } else if (S_ISDIR(st.st_mode)) {
            // Opened relative to the directory being read, not by its full path, so a change
            // higher up in the tree cannot redirect the walk. Each level of recursion keeps its
            // parent directory open until it returns.
            int sub = ::openat(::dirfd(d), name.c_str(), kDirFlags);
            if (sub < 0)
                x.errors.push_back(shown + "/" + name + ": cannot read directory: " + errno_text(errno));
            else
                walk(sub, shown + "/" + name, rel + name + "/", found, x);
        } else if (!S_ISREG(st.st_mode)) {
            // FIFOs, sockets and devices are passed over without an entry in any list.
            continue;
        } else if (is_svrdemo_temp_name(name)) {
            found.push_back({rel + name, Found::Temp, st.st_mtim});
        } else if (is_demo_name(name)) {
            found.push_back({rel + name, Found::Demo, st.st_mtim});
        } else if (is_metadata_name(name) || is_metadata_temp_name(name) || is_keyframes_name(name) ||
                   is_keyframes_temp_name(name) || is_clip_name(name)) {
            found.push_back({rel + name, Found::Side, st.st_mtim});
        }
    }
    ::closedir(d);
}

} // namespace

// Only the directory is opened here, so a missing file goes unnoticed until it is opened itself.
// If the directory cannot be opened, `top` stays null and open_parent later fails with ENOENT.
DemoPath named_file(const std::string &path, size_t arg) {
    DemoPath p{path, path, false, arg, nullptr, base_of(path)};
    int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        p.top = std::make_shared<DirHandle>(fd);
    return p;
}

Expansion expand_paths(const std::vector<std::string> &args) {
    Expansion x;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // The directory named is opened once; everything below is reached
        // through it.
        int fd = ::open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // Kept because stat overwrites errno. The stat then tells a directory that cannot be
            // opened, which is an error, from a plain file or a missing name, which is passed on
            // as a demo.
            int e = errno;
            struct stat st;
            if (::stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                x.errors.push_back(a + ": cannot read directory: " + errno_text(e));
            else
                x.demos.push_back(named_file(a, i));
            continue;
        }
        std::string dir = a;
        // "demos//" becomes "demos", so the paths shown hold no doubled slash; "/" alone is kept.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        auto top = std::make_shared<DirHandle>(fd);
        // walk closes the descriptor it is given, while `top` must stay open for every DemoPath
        // found below it. The duplicate lets each have its own.
        int walk_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (walk_fd < 0) {
            x.errors.push_back(dir + ": cannot read directory: " + errno_text(errno));
            continue;
        }
        std::vector<Found> found;
        walk(walk_fd, dir, "", found, x);
        // readdir returns names in no fixed order. Sorting happens within one argument, so the
        // results still follow the order of the arguments.
        std::sort(found.begin(), found.end(), [](const Found &l, const Found &r) { return l.rel < r.rel; });
        for (const Found &f : found) {
            DemoPath p{dir == "/" ? "/" + f.rel : dir + "/" + f.rel, f.rel, true, i, top, f.rel, true, f.mtime};
            (f.kind == Found::Demo ? x.demos : f.kind == Found::Temp ? x.temps : x.sides).push_back(p);
        }
    }
    return x;
}

void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps) {
    Expansion x = expand_paths(args);
    out.insert(out.end(), x.demos.begin(), x.demos.end());
    errors.insert(errors.end(), x.errors.begin(), x.errors.end());
    if (temps)
        for (const DemoPath &t : x.temps)
            temps->push_back(t.path);
}

// For a `below` of "a/b/x.dm_84" it opens "a", then "b" from there, and sets name to "x.dm_84".
// The caller owns the descriptor returned and must close it. After a failure `name` is not to be
// used, as it may hold a part of the path that was never reached.
int open_parent(const DemoPath &d, std::string &name) {
    if (!d.top) {
        errno = ENOENT;
        return -1;
    }
    // Starts from a duplicate because the loop closes each directory once it has opened the next,
    // and the shared handle in `top` must survive.
    int fd = ::fcntl(d.top->fd, F_DUPFD_CLOEXEC, 0);
    size_t from = 0;
    for (;;) {
        size_t slash = d.below.find('/', from);
        if (fd < 0 || slash == std::string::npos)
            break;
        std::string part = d.below.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".")
            continue;
        int sub = ::openat(fd, part.c_str(), kDirFlags);
        // close may change errno, and the caller needs the reason openat failed.
        int e = errno;
        ::close(fd);
        errno = e;
        fd = sub;
    }
    name = d.below.substr(from);
    return fd;
}

int open_demo(const DemoPath &d) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (!d.from_dir)
        return ::open(d.path.c_str(), flags);
    std::string name;
    int dir = open_parent(d, name);
    if (dir < 0)
        return -1;
    int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW);
    int e = errno;
    ::close(dir);
    errno = e;
    return fd;
}

std::string fd_path(int fd, const std::string &fallback) {
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    return ::access(p.c_str(), F_OK) == 0 ? p : fallback;
}

// Needs a fresh HeldFile, since `dir` and `fd` are overwritten without being closed. Whatever was
// opened before a failure stays in `h` and is closed by its destructor, so callers have nothing to
// undo. `why` is set only for Failed, not for Locked.
Hold hold_file(const DemoPath &d, HeldFile &h, std::string &why) {
    h.dir = open_parent(d, h.name);
    if (h.dir < 0) {
        why = "cannot open its directory: " + errno_text(errno);
        return Hold::Failed;
    }
    h.link_named = !d.from_dir;
    h.fd = ::openat(h.dir, h.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (d.from_dir ? O_NOFOLLOW : 0));
    if (h.fd < 0) {
        why = errno == ELOOP && d.from_dir ? "now a symbolic link" : "cannot open: " + errno_text(errno);
        return Hold::Failed;
    }
    if (::fstat(h.fd, &h.st) != 0 || !S_ISREG(h.st.st_mode)) {
        why = "not a regular file";
        return Hold::Failed;
    }
    // The lock belongs to this open file and lasts until it is closed, so `h` has to outlive the
    // change made under it.
    if (::flock(h.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Hold::Locked;
        why = "cannot lock: " + errno_text(errno);
        return Hold::Failed;
    }
    return Hold::Held;
}

namespace {

// The files with an exclusive flock, from /proc/locks ("1: FLOCK  ADVISORY
// WRITE 1234 08:01:5678 0 EOF"; waiters, marked "->", hold nothing).
struct LockTable {
    bool ok = false;
    std::vector<std::pair<uint64_t, uint64_t>> held; // device (major << 32 | minor), inode
};

LockTable read_locks() {
    LockTable t;
    FILE *f = std::fopen("/proc/locks", "re");
    if (!f)
        return t;
    t.ok = true;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char kind[16], mode[16], how[16];
        unsigned major, minor;
        unsigned long long ino;
        long pid;
        // The seven conversions must all succeed; the leading number is skipped and not counted.
        // Device numbers are hexadecimal and the inode decimal: "08:01:5678" is stored as (8 << 32
        // | 1, 5678).
        if (std::strstr(line, "->") == nullptr &&
            std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, how, mode, &pid, &major, &minor, &ino) ==
                7 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0)
            t.held.emplace_back(uint64_t(major) << 32 | minor, ino);
    }
    std::fclose(f);
    return t;
}

} // namespace

// Don't pass the descriptor of a file locked by hold_file: flock on the same open file converts
// the lock it already has, and the LOCK_UN below would then drop it. A file that cannot be
// examined, or is not a regular one, counts as not held.
bool recorder_holds(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0) {
        const LockTable t = read_locks();
        // Without a readable /proc/locks, an empty file is tried with the shared lock like any
        // other.
        if (t.ok) {
            const std::pair<uint64_t, uint64_t> me(uint64_t(major(st.st_dev)) << 32 | minor(st.st_dev), st.st_ino);
            return std::find(t.held.begin(), t.held.end(), me) != t.held.end();
        }
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    // Only EWOULDBLOCK means that another holder is in the way; any other error counts as not
    // held.
    return errno == EWOULDBLOCK;
}

FileInfo file_info(const std::string &path) {
    FileInfo fi;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return fi;
    fi.ok = true;
    fi.size = static_cast<uint64_t>(st.st_size);
    fi.mtime = st.st_mtim;
    return fi;
}

std::vector<std::string> clips_at(int dir, const std::string &demo) {
    std::vector<std::string> out;
    // closedir closes the descriptor it was opened on, so a duplicate is used and `dir` stays open
    // for the caller.
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return out;
    }
    ::rewinddir(d); // a duplicate shares the offset of `dir`, which a walk may have read to its end
    while (struct dirent *e = ::readdir(d)) {
        std::string of;
        struct stat st;
        // The name is tested first, so that only clips of this demo cost an fstatat.
        if (is_clip_name(e->d_name, &of) && of == demo &&
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.push_back(e->d_name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace svrdemo
