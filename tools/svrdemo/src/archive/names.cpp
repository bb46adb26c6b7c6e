// The names of the files in a demo directory: which are demos, metadata
// files and temporary files, and the temporary names svrdemo gives.
#include "names.h"

namespace svrdemo {

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_demo_name(const std::string &name) {
    return ends_with(name, ".dm_84") || ends_with(name, ".dm_84.gz");
}

bool is_metadata_temp_name(const std::string &name) {
    // 15 is the length of ".dm_84.json.tmp" and 1 the leading dot, so at least one character of a
    // demo's name must stand between them.
    return name.size() > 1 + 15 && name[0] == '.' && ends_with(name, ".dm_84.json.tmp");
}

// ".NAME" + kTempSuffix + six characters of mkostemp.
static const char kTempSuffix[] = ".svrdemo-";

std::string svrdemo_temp_name(const std::string &target, uint64_t random) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "." + base_of(target) + kTempSuffix;
    // Writes `random` as six base-62 digits, lowest first: 63 gives "BBAAAA".
    for (int i = 0; i < 6; ++i, random /= 62)
        name += letters[random % 62];
    return name;
}

bool is_svrdemo_temp_name(const std::string &name) {
    // 9 characters of suffix, without the terminating zero that sizeof counts, and 6 random ones:
    // 15.
    const size_t tail = sizeof kTempSuffix - 1 + 6;
    // The size test comes first so that the subtractions below cannot wrap. The last one refuses a
    // target that is just ".dm_84". The six random characters themselves are not examined.
    return name.size() > tail && name[0] == '.' &&
           name.compare(name.size() - tail, sizeof kTempSuffix - 1, kTempSuffix) == 0 &&
           is_demo_name(name.substr(1, name.size() - tail - 1)) && name.size() - tail > 1 + 6;
}

static const char kClipSuffix[] = ".clip";

std::string clip_name(const std::string &demo, uint64_t mark) {
    return demo + kClipSuffix + std::to_string(mark);
}

bool is_clip_name(const std::string &name, std::string *demo, uint64_t *mark) {
    const size_t at = name.rfind(kClipSuffix);
    if (at == std::string::npos || at == 0)
        return false;
    const std::string digits = name.substr(at + sizeof kClipSuffix - 1);
    // At most 9 digits keeps stoull below from overflowing. Refusing a leading zero rules out mark
    // 0 and gives each mark one spelling, so "X.dm_84.clip01" is no clip name.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos || !is_demo_name(name.substr(0, at)))
        return false;
    if (demo)
        *demo = name.substr(0, at);
    if (mark)
        *mark = std::stoull(digits);
    return true;
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A file directly below the root keeps "/" as its directory, not an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace svrdemo
