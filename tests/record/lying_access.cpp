/*
 * Keeps one armed path: access() clears it on the first match and fails with ENOENT, otherwise it
 * asks faccessat().
 */
#include "lying_access.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
std::string lieAbout;
}

void LieAboutPathOnce(const std::string &path) {
    lieAbout = path;
}

extern "C" int access(const char *path, int mode) noexcept {
    if (!lieAbout.empty() && lieAbout == path) {
        lieAbout.clear();
        errno = ENOENT;
        return -1;
    }
    return faccessat(AT_FDCWD, path, mode, 0);
}
