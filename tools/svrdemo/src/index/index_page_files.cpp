// The files of the archive's web page, written without following links:
// folders below the one held open, each file through a temporary name and a
// rename (only when it differs), the private folder the page's database is
// built in, and the removal of what earlier versions of the page wrote.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index_page.h"
#include "util.h"
#include "web_assets.h"

namespace svrdemo::page {

using detail::errno_text;
using detail::fmt;

namespace {

// Files of the data folder that earlier versions of the page wrote.
bool old_data_file(const std::string &n) {
    return n == "manifest.json" || (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n[0] >= '0' &&
                                    n[0] <= '9' && n.find('-') != std::string::npos);
}

// Writes `data` as `name` in dirfd, through a new temporary name there
// (created exclusively, never through a link) and a rename.
bool write_file_at(int dirfd, const std::string &name, const std::string &shown, const void *data, size_t size,
                   std::string &error) {
    int fd = -1;
    std::string tmp;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = "." + name.substr(name.rfind('/') + 1) + fmt(".tmp-%d-%d", static_cast<int>(getpid()), attempt);
        fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            error = shown + ": cannot write it: " + errno_text(errno);
            return false;
        }
    }
    if (fd < 0) {
        error = shown + ": cannot write it: " + errno_text(EEXIST);
        return false;
    }
    bool ok = detail::write_all(fd, static_cast<const uint8_t *>(data), size);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    const std::string base = name.substr(name.rfind('/') + 1);
    if (ok && renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlinkat(dirfd, tmp.c_str(), 0);
        error = shown + ": " + errno_text(e);
    }
    return ok;
}

bool same_content_at(int dirfd, const std::string &name, const unsigned char *body, size_t size) {
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string have(size + 1, '\0');
    size_t got = 0;
    for (ssize_t n; got < have.size() && (n = ::read(fd, &have[got], have.size() - got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(fd);
    return got == size && std::memcmp(have.data(), body, size) == 0;
}

std::vector<std::string> components(const std::string &abs) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < abs.size()) {
        size_t j = abs.find('/', i);
        if (j == std::string::npos)
            j = abs.size();
        if (j > i)
            parts.push_back(abs.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

} // namespace

// ---- writing files without following links -----------------------------

// The folder `name` below the folder dirfd, made when missing; a link there is
// refused, so that nothing is written through one.
int open_subdir(int dirfd, const char *name, const std::string &shown, std::string &error) {
    if (mkdirat(dirfd, name, 0755) != 0 && errno != EEXIST) {
        error = shown + ": cannot create the directory: " + errno_text(errno);
        return -1;
    }
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        error = shown + (errno == ELOOP || errno == ENOTDIR ? ": not a directory (a link is not followed)"
                                                            : ": " + errno_text(errno));
    return fd;
}

bool make_dir(const std::string &path, std::string &error) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        ::mkdir(path.substr(0, at).c_str(), 0755); // the folders above it, as mkdir -p
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        error = path + ": not a directory";
        return false;
    }
    error = path + ": cannot create the directory: " + errno_text(errno);
    return false;
}

// The archive as a relative URL from the page's directory ("" or ending in '/').
std::string root_from(const std::string &out_abs, const std::string &archive_abs) {
    std::vector<std::string> o = components(out_abs), a = components(archive_abs);
    size_t common = 0;
    while (common < o.size() && common < a.size() && o[common] == a[common])
        ++common;
    std::string rel;
    for (size_t i = common; i < o.size(); ++i)
        rel += "../";
    for (size_t i = common; i < a.size(); ++i)
        rel += url_path(a[i]) + "/";
    return rel;
}

bool BuildDir::make(int dirfd, const std::string &fallback, std::string &error) {
    std::string tmpl = fmt("/proc/self/fd/%d/.build-XXXXXX", dirfd);
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        tmpl = fallback + "/.build-XXXXXX";
        buf.assign(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            error = fallback + ": cannot create a folder to build the page's database in: " + errno_text(errno);
            return false;
        }
    }
    path = buf.data();
    parent = dirfd;
    name = path.substr(path.rfind('/') + 1);
    return true;
}

BuildDir::~BuildDir() {
    if (path.empty())
        return;
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *d = fdopendir(fd)) {
            while (struct dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(d), e->d_name, 0);
            closedir(d);
        } else {
            ::close(fd);
        }
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

Fd::~Fd() {
    if (fd >= 0)
        ::close(fd);
}

// The page's own files, each written only when it differs, so that the
// folder (often the archive's own) changes only when svrdemo does; their
// bytes are added to `bytes`.
bool write_assets(int outfd, int libfd, const std::string &out, uint64_t &bytes, std::string &error) {
    for (const WebAsset &a : web_assets()) {
        const std::string name = a.name;
        const bool in_lib = name.compare(0, 12, "svrdemo-lib/") == 0;
        const int dirfd = in_lib ? libfd : outfd;
        const std::string base = in_lib ? name.substr(12) : name;
        if (!same_content_at(dirfd, base, a.data, a.size) &&
            !write_file_at(dirfd, base, out + "/" + name, a.data, a.size, error))
            return false;
        bytes += a.size;
    }
    return true;
}

// Removes the JSON data of earlier versions of the page (plain files only,
// never through a link): one way to read the archive.
void remove_old_data(int datafd) {
    int fd = dup(datafd);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        struct stat st;
        if (old_data_file(n) && fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd(d), n.c_str(), 0);
    }
    closedir(d);
}

} // namespace svrdemo::page
