// The index that covers a folder brought up to date after the files below
// it changed (prune --strip-ip-older-than, forget).
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include "index.h"

namespace svrdemo {

bool refresh_index_above(const std::string &dir, std::string &archive, IndexStats &stats, std::string &error) {
    archive.clear();
    char buf[PATH_MAX];
    if (!::realpath(dir.c_str(), buf))
        return true; // nothing there: no index to refresh
    for (std::string at = buf;;) {
        const std::string db = (at == "/" ? "" : at) + "/" + kIndexFileName;
        struct stat st;
        if (::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            archive = at;
            return update_index(at, db, stats, error);
        }
        if (at == "/")
            return true;
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

} // namespace svrdemo
