// The walk of an archive for its index: readdir and fstatat only, a stat
// for the names of demos and metadata files and for folders alone.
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

// One folder: its demos (with the metadata files beside them) and its
// folders, opened (each with its path) for the walk to go on. False with
// `error` when it cannot be read.
bool read_folder(const Walk &w, int fd, const std::string &rel, std::vector<Found> &demos,
                 std::vector<std::pair<int, std::string>> &subdirs, int64_t &mtime, std::string &error) {
    const std::string &root = w.root;
    const std::string here = rel.empty() ? root : root + "/" + rel;
    struct stat self;
    DIR *d = ::fstat(fd, &self) == 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        error = here + ": cannot read directory: " + errno_text(errno);
        ::close(fd);
        return false;
    }
    mtime = ns_of(self.st_mtim);
    std::unordered_map<std::string, Stamp> metas;
    const size_t first = demos.size();
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                error = here + ": cannot read directory: " + errno_text(errno);
                ok = false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string n = name;
        bool demo = is_demo_name(n), meta = is_metadata_name(n);
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !demo && !meta)
            continue; // a file of no interest: no stat
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir
        if (S_ISDIR(st.st_mode)) {
            if (w.only && !w.only->may_hold(rel.empty() ? n : rel + "/" + n))
                continue;
            int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                subdirs.emplace_back(sub, rel.empty() ? n : rel + "/" + n);
            } else if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) { // else swapped or gone since
                error = here + "/" + n + ": cannot read directory: " + errno_text(errno);
                ok = false;
                break;
            }
        } else if (!S_ISREG(st.st_mode)) { // a symbolic link among them: passed by
            continue;
        } else if (demo) {
            demos.push_back({rel.empty() ? n : rel + "/" + n, stamp_of(st), std::nullopt});
        } else if (meta) {
            metas[n] = stamp_of(st);
        }
    }
    ::closedir(d);
    for (size_t i = first; i < demos.size(); ++i) {
        Found &f = demos[i];
        auto it = metas.find(metadata_path(f.rel.substr(f.rel.rfind('/') + 1)));
        if (it != metas.end())
            f.meta = it->second;
    }
    return ok;
}

} // namespace

bool walk_dir(Walk &w, int fd, const std::string &rel) {
    // Folders on several threads: the walk is a stat of every demo and
    // metadata file, and a large archive has hundreds of thousands.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> queue{{fd, rel}};
    size_t busy = 0;
    bool failed = false;
    auto work = [&]() {
        std::vector<Found> demos;
        std::vector<std::pair<std::string, int64_t>> dirs;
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
            std::vector<std::pair<int, std::string>> subdirs;
            int64_t mtime = 0;
            const bool ok = read_folder(w, job.first, job.second, demos, subdirs, mtime, error);
            dirs.emplace_back(job.second, mtime);
            lock.lock();
            --busy;
            if (!ok && !failed) {
                failed = true;
                w.error = error;
            }
            for (auto &s : subdirs)
                queue.push_back(std::move(s));
            cv.notify_all();
        }
        w.demos.insert(w.demos.end(), std::make_move_iterator(demos.begin()), std::make_move_iterator(demos.end()));
        w.dirs.insert(w.dirs.end(), dirs.begin(), dirs.end());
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
    // In path order, as the other verbs' walk gives them.
    std::sort(w.demos.begin(), w.demos.end(), [](const Found &a, const Found &b) { return a.rel < b.rel; });
    std::sort(w.dirs.begin(), w.dirs.end());
    return !failed;
}

std::string server_of(const std::string &rel) {
    size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

} // namespace svrdemo::idx
