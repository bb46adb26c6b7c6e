// The index that covers a folder brought up to date after the files below
// it changed (prune --strip-ip-older-than, forget).
#include <sys/stat.h>

#include "index.h"

namespace svrdemo {

bool refresh_folder_index(const std::string &dir, std::string &archive, IndexStats &stats, std::string &error) {
    // Only the index of the folder named, as find has it: one in a folder
    // above may be another user's, planted to be written with what is here.
    archive.clear();
    const std::string db = dir + "/" + kIndexFileName;
    struct stat st;
    if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return true; // no index of this folder: nothing to refresh
    archive = dir;
    return update_index(dir, db, stats, error);
}

} // namespace svrdemo
