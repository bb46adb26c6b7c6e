// The walk of an archive for its index: readdir and fstatat only, a stat
// for the names of demos and metadata files and for folders alone; in a
// folder as an earlier walk saw it, for the metadata files and the demos
// asked for alone.
#include "index_walk.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metadata.h"
#include "names.h"
#include "util.h"

namespace svrdemo::idx {

using detail::errno_text;

int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Stamp stamp_of(const struct stat &st) {
    return {static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim), static_cast<int64_t>(st.st_ino)};
}

namespace {

// What the walk found of one folder.
struct Folder {
    std::vector<Found> demos;
    std::vector<std::pair<int, std::string>> subdirs; // opened, with their paths
    WalkedDir dir;
    bool changed = false; // not as `known` had it
};

std::string below(const std::string &rel, const std::string &name) {
    return rel.empty() ? name : rel + "/" + name;
}

// A 64-bit mix (splitmix64's finalizer).
uint64_t mix(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

// One demo's part of its folder's digest: its name and its metadata file's
// stamp. The same on every build (the index may be read by another).
uint64_t entry_digest(const std::string &name, const std::optional<Stamp> &meta) {
    uint64_t h = 14695981039346656037ULL; // FNV-1a
    for (unsigned char c : name)
        h = (h ^ c) * 1099511628211ULL;
    h = mix(h);
    if (!meta)
        return mix(h ^ 0x9e3779b97f4a7c15ULL);
    for (int64_t v : {meta->size, meta->mtime_ns, meta->ctime_ns, meta->ino})
        h = mix(h ^ static_cast<uint64_t>(v));
    return h;
}

bool stat_file(int dir, const std::string &name, Stamp &out) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    out = stamp_of(st);
    return true;
}

// The record of the folder `rel` that `known` holds, when the folder is as
// it was then (its names are the same), or null.
const WalkedDir *same_folder(const KnownFolders *known, const std::string &rel, const Stamp &stamp) {
    if (!known)
        return nullptr;
    auto k = known->by_rel.find(rel);
    if (k != known->by_rel.end() && k->second.stamp == stamp && stamp.ctime_ns < known->settled_ns)
        return &k->second;
    return nullptr;
}

// The entries of the folder `d` (shown as `here`): its demos into out.demos
// (those of a folder as it was, `was`, not stat'ed) and its folders, opened,
// into out.subdirs. False with `error` when it cannot be read.
bool read_entries(const Walk &w, DIR *d, const std::string &rel, const std::string &here, const WalkedDir *was,
                  Folder &out, std::string &error) {
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                error = here + ": cannot read directory: " + errno_text(errno);
                return false;
            }
            return true;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string n = name;
        const bool demo = is_demo_name(n);
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !demo)
            continue; // a file of no interest (a metadata file is looked up by its demo): no stat
        if (was && demo && e->d_type == DT_REG) {
            // Stat'ed below if it must be.
            out.demos.push_back({below(rel, n), Stamp(), std::nullopt, false, true});
            continue;
        }
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir
        if (S_ISDIR(st.st_mode)) {
            if (w.only && !w.only->may_hold(below(rel, n)))
                continue;
            int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                out.subdirs.emplace_back(sub, below(rel, n));
            } else if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) { // else swapped or gone since
                error = here + "/" + n + ": cannot read directory: " + errno_text(errno);
                return false;
            }
        } else if (S_ISREG(st.st_mode) && demo) { // a symbolic link among them: passed by
            out.demos.push_back({below(rel, n), stamp_of(st), std::nullopt});
        }
    }
}

// The metadata file beside each demo from `first` on: a plain file, not a link.
void stat_metadata(int dir, Folder &out, size_t first) {
    for (size_t i = first; i < out.demos.size(); ++i) {
        Found &f = out.demos[i];
        Stamp meta;
        if (stat_file(dir, metadata_path(f.rel.substr(f.rel.rfind('/') + 1)), meta))
            f.meta = meta;
    }
}

// The folder's digest of its demos from `first` on, and whether it changed
// since `known` (as `was`, with every metadata file settled).
void digest_folder(const KnownFolders *known, const WalkedDir *was, Folder &out, size_t first) {
    uint64_t digest = 0;
    bool settled = true;
    for (size_t i = first; i < out.demos.size(); ++i) {
        Found &f = out.demos[i];
        if (f.meta)
            settled = settled && (!known || f.meta->ctime_ns < known->settled_ns);
        digest += entry_digest(f.rel.substr(f.rel.rfind('/') + 1), f.meta);
    }
    out.dir.digest = static_cast<int64_t>(digest);
    out.changed = known && !(was && settled && was->digest == out.dir.digest);
}

// The demo files that must be stat'ed after all: every one in a folder
// that changed, those asked for in one that did not.
void stat_known_demos(int dir, const KnownFolders *known, Folder &out, size_t first) {
    for (size_t i = first; i < out.demos.size(); ++i) {
        Found &f = out.demos[i];
        if (!f.known || (!out.changed && (!known->wanted || !known->wanted(f.rel))))
            continue;
        f.known = false;
        if (!stat_file(dir, f.rel.substr(f.rel.rfind('/') + 1), f.demo)) {
            // Not what its folder said: changed since the readdir.
            if (!out.changed) {
                out.changed = true;
                i = first - 1; // the others too
            }
            f.demo = Stamp();
        }
    }
}

// One folder: its demos (with the metadata files beside them) and its
// folders, opened (each with its path) for the walk to go on. In a folder
// `known` has as it is, only the demo files known->wanted names are stat'ed.
// False with `error` when it cannot be read.
bool read_folder(const Walk &w, int fd, const std::string &rel, const KnownFolders *known, Folder &out,
                 std::string &error) {
    const std::string &root = w.root;
    const std::string here = rel.empty() ? root : root + "/" + rel;
    struct stat self;
    DIR *d = ::fstat(fd, &self) == 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        error = here + ": cannot read directory: " + errno_text(errno);
        ::close(fd);
        return false;
    }
    out.dir = {rel, stamp_of(self), 0};
    const WalkedDir *was = same_folder(known, rel, out.dir.stamp);
    const size_t first = out.demos.size();
    const bool ok = read_entries(w, d, rel, here, was, out, error);
    if (ok)
        stat_metadata(::dirfd(d), out, first);
    digest_folder(known, was, out, first);
    if (ok)
        stat_known_demos(::dirfd(d), known, out, first);
    ::closedir(d);
    return ok;
}

} // namespace

bool walk_dir(Walk &w, int fd, const std::string &rel, const KnownFolders *known) {
    // Folders on several threads: the walk is a stat of every demo and
    // metadata file, and a large archive has hundreds of thousands.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> queue{{fd, rel}};
    size_t busy = 0;
    bool failed = false;
    auto work = [&]() {
        Folder mine;
        std::vector<WalkedDir> dirs;
        std::vector<std::string> changed;
        std::string error;
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return !queue.empty() || busy == 0 || failed; });
            if (failed || queue.empty())
                break;
            auto job = std::move(queue.back());
            queue.pop_back();
            ++busy;
            lock.unlock();
            mine.subdirs.clear();
            const bool ok = read_folder(w, job.first, job.second, known, mine, error);
            dirs.push_back(mine.dir);
            if (mine.changed)
                changed.push_back(job.second);
            lock.lock();
            --busy;
            if (!ok && !failed) {
                failed = true;
                w.error = error;
            }
            for (auto &s : mine.subdirs)
                queue.push_back(std::move(s));
            cv.notify_all();
        }
        w.demos.insert(w.demos.end(), std::make_move_iterator(mine.demos.begin()),
                       std::make_move_iterator(mine.demos.end()));
        w.dirs.insert(w.dirs.end(), dirs.begin(), dirs.end());
        w.changed.insert(w.changed.end(), changed.begin(), changed.end());
        cv.notify_all();
    };
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    for (auto &q : queue) // left by a failure
        ::close(q.first);
    // In path order, as the other verbs' walk gives them (find's, with
    // `known`, needs no order).
    if (!known)
        std::sort(w.demos.begin(), w.demos.end(), [](const Found &a, const Found &b) { return a.rel < b.rel; });
    std::sort(w.dirs.begin(), w.dirs.end(), [](const WalkedDir &a, const WalkedDir &b) { return a.rel < b.rel; });
    std::sort(w.changed.begin(), w.changed.end());
    return !failed;
}

std::string server_of(const std::string &rel) {
    size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

} // namespace svrdemo::idx
