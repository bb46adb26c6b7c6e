// The units of the archive verbs: ages, times and sizes.
#include <cinttypes>
#include <cstdint>

#include "units.h"
#include "timeparse.h"
#include "util.h"

namespace svrdemo {

using detail::fmt;

// Digits, then one unit letter from `units` (with its multiplier), nothing
// else.
static bool parse_number_unit(const std::string &text, const char *units, const uint64_t *mult, bool unit_needed,
                              uint64_t &value) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Stops before v * 10 + 9 could pass UINT64_MAX, so the next line never wraps, whatever
        // the digit.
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
        // Flipping bit 0x20 swaps the case of a letter, so "4k" and "4K" both match. The position
        // of the match in `units` also picks its multiplier from `mult`, so the two must stay in
        // the same order.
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
    // The limit of INT64_MAX / 2 leaves room for parse_when to subtract the age from a present-day
    // `now` without overflow.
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
    // Stops at the last unit, so huge sizes stay in PiB. 1048576 starts as 1024 KiB, is divided
    // once more and gives "1.0 MiB".
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        ++u;
    }
    return fmt("%.1f %s", v, units[u]);
}

// With now = 10000, "2h" gives 10000 - 7200 = 2800. A bare number is no age, since parse_age needs
// a unit, so it goes on to parse_iso_time.
bool parse_when(const std::string &s, int64_t now, int64_t &t) {
    if (s == "now") {
        t = now;
        return true;
    }
    int64_t ago;
    if (parse_age(s, ago)) {
        t = now - ago;
        return true;
    }
    return parse_iso_time(s, true, t);
}

} // namespace svrdemo
