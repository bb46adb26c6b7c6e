/*
 * Builds and recognises file names purely as text, without touching the disk. The recognisers test
 * suffixes, and those for temporary names also need a leading dot, so they expect a base name
 * rather than a path. The template that compress_temp_template builds and the test in
 * is_compress_temp_name share kTempSuffix and must change together.
 */
#include "names.h"

namespace svrdemo {

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_demo_name(const std::string &name) {
    return ends_with(name, ".dm_84") || ends_with(name, ".dm_84.gz");
}

std::string metadata_name(const std::string &demo) {
    std::string d = demo;
    if (ends_with(d, ".gz"))
        d.resize(d.size() - 3);
    return d + ".json";
}

bool is_metadata_name(const std::string &name, std::string *demo) {
    // 11 is the length of ".dm_84.json", so a demo part of at least one character is needed.
    if (!ends_with(name, ".dm_84.json") || base_of(name).size() <= 11)
        return false;
    if (demo)
        *demo = name.substr(0, name.size() - 5);
    return true;
}

bool is_metadata_temp_name(const std::string &name) {
    return name.size() > 1 + 15 && name[0] == '.' && ends_with(name, ".dm_84.json.tmp");
}

// ".NAME" + kTempSuffix + six characters of mkostemp.
static const char kTempSuffix[] = ".svrdemo-";

std::string compress_temp_template(const std::string &target) {
    return dir_of(target) + "/." + base_of(target) + kTempSuffix + "XXXXXX";
}

bool is_compress_temp_name(const std::string &name) {
    const std::string mid = std::string(".dm_84.gz") + kTempSuffix;
    // The last six characters may be anything; ".X.dm_84.gz.svrdemo-" plus six, 26 characters, is
    // the shortest match.
    return name.size() > 1 + mid.size() + 6 && name[0] == '.' &&
           name.compare(name.size() - 6 - mid.size(), mid.size(), mid) == 0;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace svrdemo
