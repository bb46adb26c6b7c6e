// The units of the archive verbs' arguments and output: ages, times and sizes.
#pragma once

#include <cstdint>
#include <string>

namespace svrdemo {

// "30d", "12h", "10m", "45s" (m is minutes) to seconds; false if malformed.
bool parse_age(const std::string &text, int64_t &seconds);
// A TIME of the command line: ISO 8601 (parse_iso_time), "now", or an age ago ("2h",
// "3d", "30m", "45s") counted back from `now`.
bool parse_when(const std::string &s, int64_t now, int64_t &t);

// "50G", "700M", "4K", "1T" (powers of 1024), or a plain byte count.
bool parse_size(const std::string &text, uint64_t &bytes);
// 1536 -> "1.5 KiB"; under 1024 "N bytes".
std::string human_size(uint64_t bytes);

} // namespace svrdemo
