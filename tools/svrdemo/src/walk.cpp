// Finding demo files below directories, and the small parsers of the
// archive verbs' arguments.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <sys/stat.h>

#include "archive.h"
#include "util.h"

namespace svrdemo {

using namespace detail;

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_demo_name(const std::string &name) {
    return ends_with(name, ".dm_84") || ends_with(name, ".dm_84.gz");
}

// Appends to `rels` the demo names below dir/rel (rel empty or ending in '/').
static void walk(const std::string &dir, const std::string &rel, std::vector<std::string> &rels,
                 std::vector<std::string> &errors, std::vector<std::string> *temps) {
    std::string here = rel.empty() ? dir : dir + "/" + rel.substr(0, rel.size() - 1);
    DIR *d = opendir(here.c_str());
    if (!d) {
        errors.push_back(here + ": cannot read directory: " + errno_text(errno));
        return;
    }
    for (;;) {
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
    closedir(d);
}

bool is_compress_temp_name(const std::string &name) {
    const std::string mid = ".dm_84.gz.svrdemo-";
    return name.size() > 1 + mid.size() + 6 && name[0] == '.' &&
           name.compare(name.size() - 6 - mid.size(), mid.size(), mid) == 0;
}

void expand_args(const std::vector<std::string> &args, std::vector<DemoPath> &out, std::vector<std::string> &errors,
                 std::vector<std::string> *temps) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        struct stat st;
        if (stat(a.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.push_back({a, a, false, i});
            continue;
        }
        std::string dir = a;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        std::vector<std::string> rels;
        walk(dir, "", rels, errors, temps);
        std::sort(rels.begin(), rels.end());
        for (const std::string &r : rels)
            out.push_back({dir == "/" ? "/" + r : dir + "/" + r, r, true, i});
    }
}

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

// Digits, then one unit letter from `units` (with its multiplier), nothing
// else.
static bool parse_number_unit(const std::string &text, const char *units, const uint64_t *mult, bool unit_needed,
                              uint64_t &value) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0)
        return false;
    uint64_t m = 1;
    if (i < text.size()) {
        const char *u = nullptr;
        for (const char *p = units; *p; ++p)
            if (*p == text[i] || *p == (text[i] ^ 0x20))
                u = p;
        if (!u || i + 1 != text.size())
            return false;
        m = mult[u - units];
    } else if (unit_needed) {
        return false;
    }
    if (v > UINT64_MAX / m)
        return false;
    value = v * m;
    return true;
}

bool parse_age(const std::string &text, int64_t &seconds) {
    static const uint64_t mult[] = {1, 60, 3600, 86400};
    uint64_t v;
    if (!parse_number_unit(text, "smhd", mult, true, v) || v > static_cast<uint64_t>(INT64_MAX / 2))
        return false;
    seconds = static_cast<int64_t>(v);
    return true;
}

bool parse_size(const std::string &text, uint64_t &bytes) {
    static const uint64_t mult[] = {1ull << 10, 1ull << 20, 1ull << 30, 1ull << 40};
    return parse_number_unit(text, "KMGT", mult, false, bytes);
}

std::string human_size(uint64_t bytes) {
    static const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return fmt("%" PRIu64 " bytes", bytes);
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        ++u;
    }
    return fmt("%.1f %s", v, units[u]);
}

} // namespace svrdemo
