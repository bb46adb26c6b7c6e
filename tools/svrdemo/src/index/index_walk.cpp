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

#include "index.h"
#include "metadata.h"
#include "names.h"
#include "util.h"

namespace svrdemo::idx {

using detail::errno_text;

int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool walk_dir(Walk &w, const std::string &rel, int64_t dir_mtime) {
    std::string here = rel.empty() ? w.root : w.root + "/" + rel;
    DIR *d = opendir(here.c_str());
    if (!d) {
        w.error = here + ": cannot read directory: " + errno_text(errno);
        return false;
    }
    w.dirs.emplace_back(rel, dir_mtime);
    std::vector<std::string> subdirs;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> metas; // name -> size, mtime
    size_t first = w.demos.size();
    int fd = dirfd(d);
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                w.error = here + ": cannot read directory: " + errno_text(errno);
                closedir(d);
                return false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string n = name;
        bool demo = is_demo_name(n), meta = is_metadata_name(n);
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK && !demo && !meta)
            continue; // a file of no interest: no stat
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir
        if (S_ISDIR(st.st_mode)) {
            if (n != kPageDataDir) // the web page's data, rewritten by every run
                subdirs.push_back(n);
            continue;
        }
        if (!demo && !meta)
            continue;
        // A symbolic link to a file counts as that file.
        if (S_ISLNK(st.st_mode) && fstatat(fd, name, &st, 0) != 0)
            continue;
        if (!S_ISREG(st.st_mode))
            continue;
        if (demo) {
            Found f;
            f.rel = rel.empty() ? n : rel + "/" + n;
            f.size = static_cast<uint64_t>(st.st_size);
            f.mtime_ns = ns_of(st.st_mtim);
            w.demos.push_back(std::move(f));
        } else {
            metas[n] = {static_cast<int64_t>(st.st_size), ns_of(st.st_mtim)};
        }
    }
    closedir(d);
    for (size_t i = first; i < w.demos.size(); ++i) {
        Found &f = w.demos[i];
        std::string m = metadata_path(f.rel.substr(f.rel.rfind('/') + 1));
        auto it = metas.find(m);
        if (it != metas.end()) {
            f.meta_size = it->second.first;
            f.meta_mtime_ns = it->second.second;
        }
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string &s : subdirs) {
        std::string sub = rel.empty() ? s : rel + "/" + s;
        struct stat st;
        if (lstat((w.root + "/" + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!walk_dir(w, sub, ns_of(st.st_mtim)))
            return false;
    }
    return true;
}

std::string server_of(const std::string &rel) {
    size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

} // namespace svrdemo::idx
