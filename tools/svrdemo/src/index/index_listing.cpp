// The listing of an archive kept in a bucket (rclone lsjson -R): its demos'
// paths, sizes and times, the paths checked to stay inside the archive.
#include "index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include "names.h"
#include "util.h"

namespace svrdemo {

using detail::errno_text;

namespace {

// RFC 3339 with an optional fraction, "Z" or an offset: nanoseconds since
// the epoch. False for anything else.
bool parse_rfc3339_ns(const std::string &s, int64_t &ns) {
    struct tm tm = {};
    int used = 0;
    // %n is not counted in sscanf's result, so six means all six numbers were read. Requiring 19
    // characters turns down shortened fields such as "2026-1-2" and lets the rest be parsed from
    // index 19.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &used) != 6 ||
        used != 19)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    size_t i = 19;
    int64_t frac = 0, scale = 1'000'000'000;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit is worth a tenth of the one before: ".123" adds 100,000,000, 20,000,000
            // and 3,000,000 ns. Digits after the ninth are passed over, so a finer fraction is
            // cut, not rounded.
            if (digits++ < 9) {
                scale /= 10;
                frac += (s[i] - '0') * scale;
            }
            ++i;
        }
        if (digits == 0)
            return false;
    }
    int64_t offset = 0;
    // "Z" leaves the offset at 0. Both forms must end the string exactly, so trailing text is
    // refused.
    if (i + 1 == s.size() && s[i] == 'Z') {
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int h = 0, m = 0;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &m) != 2)
            return false;
        offset = (s[i] == '-' ? -1 : 1) * (h * 3600 + m * 60);
    } else {
        return false;
    }
    time_t t = timegm(&tm);
    // timegm returns -1 both for failure and for the last second before the epoch, so -1 is
    // accepted on 1969-12-31.
    if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return false;
    // A local time ahead of UTC has a positive offset, hence the subtraction: 21:55:00+02:00 gives
    // 19:55:00 UTC.
    ns = (static_cast<int64_t>(t) - offset) * 1'000'000'000 + frac;
    return true;
}

// Whether a listed path stays inside the archive and can be named in a
// list of one path a line.
const char *listed_path_problem(const std::string &rel) {
    if (rel.empty() || rel.front() == '/')
        return "not a relative path";
    // The length is given because the NUL would otherwise end the set of characters early.
    if (rel.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return "holds a line break or a NUL";
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return "has an empty, \".\" or \"..\" part";
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    return is_demo_name(rel.substr(rel.rfind('/') + 1)) ? nullptr : "not a demo's name";
}

} // namespace

bool Listing::covered(const std::string &rel) const {
    if (covers.empty())
        return true;
    for (const std::string &c : covers)
        if (fnmatch(c.c_str(), rel.c_str(), FNM_PATHNAME) == 0)
            return true;
    return false;
}

// The parts of a path between its slashes.
static std::vector<std::string> parts_of(const std::string &path) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

bool Listing::may_hold(const std::string &dir) const {
    if (covers.empty() || dir.empty())
        return true;
    const std::vector<std::string> in = parts_of(dir);
    for (const std::string &c : covers) {
        const std::vector<std::string> want = parts_of(c);
        if (want.size() <= in.size())
            continue; // a covered path is a file below the folders its pattern names
        size_t i = 0;
        while (i < in.size() && fnmatch(want[i].c_str(), in[i].c_str(), 0) == 0)
            ++i;
        if (i == in.size())
            return true;
    }
    return false;
}

bool read_listing(const std::string &path, Listing &out, std::vector<std::string> &problems, std::string &error) {
    out.demos.clear();
    out.fetch.clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + errno_text(errno);
        return false;
    }
    std::string line;
    bool opened = false, closed = false;
    uint64_t number = 0;
    int c;
    auto bad = [&](const std::string &why) {
        error = path + ": line " + std::to_string(number) + ": " + why + " (not rclone's lsjson of the demos)";
        std::fclose(f);
        return false;
    };
    for (;;) {
        line.clear();
        // c is an int so that a byte 0xFF is not taken for EOF. A last line without a newline is
        // still handled; the next round then ends the loop.
        while ((c = std::getc(f)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty())
            break;
        ++number;
        // Without its trailing comma each line is a complete JSON value and can be parsed alone.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == ','))
            line.pop_back();
        if (line.empty())
            continue;
        if (closed)
            return bad("text after the closing ]");
        if (!opened) {
            if (line != "[")
                return bad("does not begin with [");
            opened = true;
            continue;
        }
        if (line == "]") {
            closed = true;
            continue;
        }
        // The false turns off exceptions: text that does not parse gives a discarded value, which
        // the checks below refuse.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("IsDir") && j["IsDir"].is_boolean() && j["IsDir"].get<bool>())
            continue; // a folder (rclone gives its size as -1)
        // A malformed entry fails the whole listing, while an unusable path further down only
        // drops that entry and is reported.
        if (j.is_discarded() || !j.is_object() || !j.contains("Path") || !j["Path"].is_string() ||
            !j.contains("Size") || !j["Size"].is_number_integer() || j["Size"].get<int64_t>() < 0)
            return bad("not an object with Path and Size");
        Listed l;
        l.rel = j["Path"].get<std::string>();
        l.size = j["Size"].get<uint64_t>();
        const std::string shown = detail::escape_bytes(l.rel);
        if (const char *why = listed_path_problem(l.rel)) {
            problems.push_back(path + ": " + shown + ": " + why + "; left out");
            continue;
        }
        // The page's own data folder is dropped without a report. The slash is part of the
        // comparison so that a folder whose name merely begins the same way is kept.
        if (l.rel == kPageDataDir ||
            l.rel.compare(0, std::strlen(kPageDataDir) + 1, std::string(kPageDataDir) + "/") == 0)
            continue;
        if (!out.covered(l.rel)) {
            problems.push_back(path + ": " + shown + ": outside --listed-only; left out");
            continue;
        }
        // Checked last, so an entry that is left out anyway cannot fail the listing by its time.
        if (!j.contains("ModTime") || !j["ModTime"].is_string() ||
            !parse_rfc3339_ns(j["ModTime"].get<std::string>(), l.mtime_ns))
            return bad("no ModTime of the form 2026-12-29T21:55:00.123Z");
        out.demos.push_back(std::move(l));
    }
    std::fclose(f);
    // The closing bracket is what tells a complete listing from a truncated one; "[" followed by
    // "]" is a valid listing without demos.
    if (!opened || !closed) {
        error =
            path + ": " + (opened ? "cut short before the closing ]" : "empty") + " (not rclone's lsjson of the demos)";
        return false;
    }
    return true;
}

} // namespace svrdemo
