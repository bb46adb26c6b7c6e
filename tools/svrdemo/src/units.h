// The units of the archive verbs' arguments and output: ages and sizes.
#pragma once

#include <cstdint>
#include <string>

namespace svrdemo {

// "30d", "12h", "10m", "45s" (m is minutes) to seconds; false if malformed.
bool parse_age(const std::string &text, int64_t &seconds);
// "50G", "700M", "4K", "1T" (powers of 1024), or a plain byte count.
bool parse_size(const std::string &text, uint64_t &bytes);
// 1536 -> "1.5 KiB"; under 1024 "N bytes".
std::string human_size(uint64_t bytes);

} // namespace svrdemo
