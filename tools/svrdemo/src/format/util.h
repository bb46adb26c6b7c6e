// Small helpers shared by the files of the svrdemo core (not its interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "demo.h"

namespace svrdemo::detail {

// Files are read and written in pieces of this size.
constexpr size_t kChunk = 64 * 1024;

// The end marker: sequence -1, length -1.
constexpr uint8_t kEndMarker[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::string errno_text(int e);

// Little-endian int32 at p.
int32_t le32(const uint8_t *p);

// Writes all n bytes to fd, retrying on EINTR; false on error.
bool write_all(int fd, const uint8_t *p, size_t n);

// printf into a std::string (one line of output; at most 511 bytes).
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// Appends s to o byte by byte: printable ASCII kept (but for the bytes of
// `also`), '"' and '\\' escaped with '\\', every other byte as \u00XX (Json,
// one JSON code point per byte) or \xNN (Hex).
enum class ByteEscape { Json, Hex };
void append_escaped(std::string &o, const std::string &s, ByteEscape how, const char *also = "");

// Bytes for a terminal or a one-line message: append_escaped with Hex.
std::string escape_bytes(const std::string &s);

// "cut short at byte N ...": where a CutShort stream ends and what is missing.
std::string cut_text(const ScanResult &r);

} // namespace svrdemo::detail
