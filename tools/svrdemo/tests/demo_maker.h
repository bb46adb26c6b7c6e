// Helpers shared by the svrdemo tests: build demo byte streams and files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace demotest {

using Bytes = std::vector<uint8_t>;

// Writes v low byte first whatever the host's byte order: 100 becomes 64 00 00 00 in hex. The cast
// to unsigned keeps the shifts well defined for negative values, so -1 becomes four ff bytes.
inline void put32(Bytes &b, int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(u >> (8 * i)));
}

// The length field is taken from data itself, so header and payload agree; a test that wants them
// to differ has to call put32 directly.
inline void add_block(Bytes &b, int32_t seq, const Bytes &data) {
    put32(b, seq);
    put32(b, int32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

// Read back as a block header, these eight bytes are sequence -1 and length -1.
inline void add_end_marker(Bytes &b) {
    b.insert(b.end(), 8, 0xff);
}

inline Bytes pattern(size_t n, uint8_t salt) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t(i * 7 + salt);
    return d;
}

inline void write_file(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// Compressed the way the recorder does it: zlib's gz interface, mode "wb".
inline void write_gz(const std::string &path, const Bytes &b) {
    gzFile g = gzopen(path.c_str(), "wb");
    if (!g)
        throw std::runtime_error("cannot gzopen " + path);
    // zlib accepts a buffer size only before the first read or write on the handle.
    gzbuffer(g, 32768);
    if (!b.empty() && gzwrite(g, b.data(), unsigned(b.size())) != int(b.size()))
        throw std::runtime_error("gzwrite failed");
    // Closing flushes what is still buffered, so a write error may show up only here.
    if (gzclose(g) != Z_OK)
        throw std::runtime_error("gzclose failed");
}

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whole decompressed content of a gzip file (small test files only).
inline Bytes gunzip_file(const std::string &path) {
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g)
        throw std::runtime_error("cannot gzopen " + path);
    Bytes out;
    uint8_t buf[4096];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    gzclose(g);
    return out;
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, which is why it
// gets the string's own buffer; removing the directory is left to the caller.
inline std::string make_temp_dir() {
    const char *t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/svrdemo-test-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

} // namespace demotest
