// Finding demo files below directories.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <sys/stat.h>

#include "names.h"
#include "walk.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

// Appends to `rels` the demo names below dir/rel (rel empty or ending in '/').
static void walk(const std::string &dir, const std::string &rel, std::vector<std::string> &rels,
                 std::vector<std::string> &errors, std::vector<std::string> *temps) {
    // Drops the slash that ends rel: "sub/deep/" below "arch" opens "arch/sub/deep".
    std::string here = rel.empty() ? dir : dir + "/" + rel.substr(0, rel.size() - 1);
    DIR *d = opendir(here.c_str());
    if (!d) {
        errors.push_back(here + ": cannot read directory: " + errno_text(errno));
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0)
                errors.push_back(here + ": cannot read directory: " + errno_text(errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string sub = rel + name;
        struct stat st;
        // lstat, not stat: a link to a directory must not pass the S_ISDIR test below, or the walk
        // could go round in a loop.
        if (lstat((dir + "/" + sub).c_str(), &st) != 0)
            continue; // gone since readdir
        if (S_ISDIR(st.st_mode)) {
            walk(dir, sub + "/", rels, errors, temps);
        } else if (temps && S_ISREG(st.st_mode) && is_compress_temp_name(name)) {
            temps->push_back(dir + "/" + sub);
        } else if (is_demo_name(name)) {
            // A symbolic link to a demo is listed; what it points to is read.
            if (S_ISLNK(st.st_mode) && (stat((dir + "/" + sub).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
                continue;
            if (S_ISREG(st.st_mode))
                rels.push_back(sub);
        }
    }
    // Open until here, so the walk holds one directory stream for each level it is down.
    closedir(d);
}

void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        struct stat st;
        // stat follows links, so a linked directory named as an argument is walked, unlike one
        // found below it.
        if (stat(a.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.push_back({a, a, false, i});
            continue;
        }
        std::string dir = a;
        // "arch//" becomes "arch", but "/" stays, as an empty string would name no directory.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        std::vector<std::string> rels;
        walk(dir, "", rels, errors, temps);
        // readdir gives no set order. Sorting within one argument keeps the arguments themselves
        // in the order given.
        std::sort(rels.begin(), rels.end());
        for (const std::string &r : rels)
            out.push_back({dir == "/" ? "/" + r : dir + "/" + r, r, true, i});
    }
}

// On failure ok stays false and size and time stay zero; for a symbolic link the facts are those
// of its target.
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

} // namespace svrdemo
