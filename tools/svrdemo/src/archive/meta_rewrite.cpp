// Metadata files rewritten in place, as repair --in-place rewrites them.
#include "meta_rewrite.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "util.h"

namespace svrdemo {

using detail::errno_text;

bool replace_metadata_at(int dir, const std::string &name, const struct stat &st, const std::string &text,
                         std::string &why) {
    const std::string temp = "." + name + ".tmp";
    // A temporary file of that name is what a crash of the recorder left.
    ::unlinkat(dir, temp.c_str(), 0);
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot create " + temp + ": " + errno_text(errno);
        return false;
    }
    ::fchmod(fd, st.st_mode & 07777);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed for another owner; the file becomes the caller's.
    }
    bool ok = detail::write_all(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlinkat(dir, temp.c_str(), 0);
        why = "cannot write " + temp + ": " + errno_text(err);
        return false;
    }
    struct stat now;
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        ::unlinkat(dir, temp.c_str(), 0);
        why = "changed while it was rewritten";
        return false;
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        why = "cannot replace it: " + errno_text(e);
        return false;
    }
    ::fsync(dir);
    return true;
}

} // namespace svrdemo
