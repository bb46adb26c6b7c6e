// Times in metadata files and on the command line: ISO 8601 parsed by hand
// (no locale), and printed in UTC or local time.
#include "timeparse.h"

#include <cinttypes>
#include <ctime>

#include "util.h"

namespace svrdemo {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day falls at its end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // -3 becomes a large unsigned value and the sum wraps back, so March gives 0 and February 11.
    // Five months from March have 153 days, and the division spreads them over the months.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 is the count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // `m` has to be 1 to 12, as it indexes the table; parse_iso_time checks that first.
    return m == 2 && leap ? 29 : days[m - 1];
}

// Exactly n digits at s[i], advancing i.
bool digits(const std::string &s, size_t &i, int n, int &v) {
    v = 0;
    for (int k = 0; k < n; ++k, ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

// Works left to right with one index: the s[i++] tests step over a separator as they check it, and
// text left over after the offset makes the whole time malformed.
bool parse_iso_time(const std::string &s, bool allow_local, int64_t &t) {
    size_t i = 0;
    int y, mo, d, h = 0, mi = 0, sec = 0;
    if (!digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 2, mo) || i >= s.size() ||
        s[i++] != '-' || !digits(s, i, 2, d))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo)))
        return false;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
        ++i;
        if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, mi))
            return false;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits(s, i, 2, sec))
                return false;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                size_t f = ++i;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                    ++i;
                if (i == f)
                    return false;
            }
        }
        if (h > 23 || mi > 59 || sec > 60)
            return false;
        if (sec == 60)
            sec = 59; // a leap second: the second before it
    }
    bool have_offset = false;
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        have_offset = true;
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i++] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, i, 2, oh))
            return false;
        if (i < s.size() && s[i] == ':')
            ++i;
        if (i < s.size() && !digits(s, i, 2, om))
            return false;
        if (oh > 23 || om > 59)
            return false;
        have_offset = true;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != s.size())
        return false;
    if (have_offset) {
        // The offset is subtracted to get UTC: 07:30:12+01:00 has offset 3600 and becomes
        // 06:30:12Z.
        t = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec -
            offset;
        return true;
    }
    if (!allow_local)
        return false;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 leaves it to mktime to find out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    time_t lt = mktime(&tm);
    if (lt == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return false;
    t = static_cast<int64_t>(lt);
    return true;
}

// t in UTC or local time, in the strftime format `format`.
static std::string time_text(int64_t t, bool utc, const char *format) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[40];
    // The first test catches a value that a narrower time_t cannot hold; the others catch a year
    // that does not fit struct tm and text that does not fit buf.
    if (static_cast<int64_t>(tt) != t || !(utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) ||
        !std::strftime(buf, sizeof buf, format, &tm))
        return "?";
    return buf;
}

std::string utc_text(int64_t t) {
    return time_text(t, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string local_text(int64_t t) {
    return time_text(t, false, "%Y-%m-%d %H:%M:%S");
}

std::string utc_day_text(int64_t t) {
    std::string day = time_text(t, true, "%Y-%m-%d");
    // The fallback keeps the width of a real day, ten characters.
    return day == "?" ? "0000-00-00" : day;
}

} // namespace svrdemo
