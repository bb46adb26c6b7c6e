// The walk of an archive for its index: readdir and fstatat only, a stat
// for the names of demos and metadata files and for folders alone.
#include "index_walk.h"

#include <algorithm>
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

bool walk_dir(Walk &w, int fd, const std::string &rel) {
    const std::string here = rel.empty() ? w.root : w.root + "/" + rel;
    struct stat self;
    DIR *d = ::fstat(fd, &self) == 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        w.error = here + ": cannot read directory: " + errno_text(errno);
        ::close(fd);
        return false;
    }
    w.dirs.emplace_back(rel, ns_of(self.st_mtim));
    std::vector<std::string> subdirs;
    std::unordered_map<std::string, Stamp> metas;
    size_t first = w.demos.size();
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e) {
            if (errno != 0) {
                w.error = here + ": cannot read directory: " + errno_text(errno);
                ::closedir(d);
                return false;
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
        if (S_ISDIR(st.st_mode))
            subdirs.push_back(n);
        else if (!S_ISREG(st.st_mode)) // a symbolic link among them: passed by
            continue;
        else if (demo)
            w.demos.push_back({rel.empty() ? n : rel + "/" + n, stamp_of(st), std::nullopt});
        else if (meta)
            metas[n] = stamp_of(st);
    }
    for (size_t i = first; i < w.demos.size(); ++i) {
        Found &f = w.demos[i];
        auto it = metas.find(metadata_path(f.rel.substr(f.rel.rfind('/') + 1)));
        if (it != metas.end())
            f.meta = it->second;
    }
    // In path order, as the other verbs' walk gives them: a folder's demos
    // and its folders sorted together.
    std::vector<std::pair<std::string, bool>> order; // name, is a folder
    for (size_t i = first; i < w.demos.size(); ++i)
        order.emplace_back(w.demos[i].rel.substr(rel.empty() ? 0 : rel.size() + 1), false);
    for (const std::string &s : subdirs)
        order.emplace_back(s + "/", true);
    std::sort(order.begin(), order.end());
    std::vector<Found> mine(std::make_move_iterator(w.demos.begin() + static_cast<long>(first)),
                            std::make_move_iterator(w.demos.end()));
    w.demos.resize(first);
    std::sort(mine.begin(), mine.end(), [](const Found &a, const Found &b) { return a.rel < b.rel; });
    size_t next = 0;
    bool ok = true;
    for (const auto &o : order) {
        if (!o.second) {
            w.demos.push_back(std::move(mine[next++]));
            continue;
        }
        if (!ok)
            continue;
        const std::string s = o.first.substr(0, o.first.size() - 1);
        int sub = ::openat(::dirfd(d), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)
                continue; // swapped for a link, or gone, since readdir
            w.error = here + "/" + s + ": cannot read directory: " + errno_text(errno);
            ok = false;
            continue;
        }
        ok = walk_dir(w, sub, rel.empty() ? s : rel + "/" + s);
    }
    ::closedir(d);
    return ok;
}

std::string server_of(const std::string &rel) {
    size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

} // namespace svrdemo::idx
