// Times on the command line and in metadata files: ISO 8601 and "2h ago".
#pragma once

#include <cstdint>
#include <string>

namespace svrdemo {

// "2026-12-21T06:30:12Z", "2026-12-21T07:30:12+01:00", "+0100", "+01", a
// space for the "T", seconds left out ("2026-12-21 07:30") or a fraction of
// them (dropped), or a date alone (its midnight). Without an offset the time
// is local (TZ), when allow_local; otherwise it is refused. Seconds since
// the epoch into `t`; false if malformed or out of range.
bool parse_iso_time(const std::string &s, bool allow_local, int64_t &t);

// Seconds since the epoch as "2026-12-21T06:30:12Z" ("?" when out of range).
std::string utc_text(int64_t t);

// ... and as local time "2026-12-21 07:30:12".
std::string local_text(int64_t t);

// ... and as its day in UTC, "2026-12-21" ("0000-00-00" when out of range).
std::string utc_day_text(int64_t t);

} // namespace svrdemo
