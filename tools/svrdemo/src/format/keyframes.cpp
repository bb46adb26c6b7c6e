// Reading and writing the keyframe file beside a demo.
#include "keyframes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "util.h"

namespace svrdemo {

using detail::fmt;

namespace {

constexpr size_t kHead = 40;
constexpr size_t kTail = 4;
constexpr uint32_t kVersion = 1;
const char kMagic[4] = {'S', 'V', 'R', 'K'};

uint32_t u32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every gzip member of `data` inflated; `whole` false when the last is cut short or broken.
std::string inflate_members(const std::string &data, bool &whole) {
    std::string out;
    whole = true;
    size_t at = 0;
    while (at < data.size()) {
        z_stream z = {};
        if (inflateInit2(&z, 15 + 16) != Z_OK) {
            whole = false;
            break;
        }
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(data.size() - at);
        std::string member;
        char buffer[64 * 1024];
        int result;
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof(buffer);
            result = inflate(&z, Z_NO_FLUSH);
            member.append(buffer, sizeof(buffer) - z.avail_out);
        } while (result == Z_OK);
        const size_t used = data.size() - at - z.avail_in;
        inflateEnd(&z);
        if (result != Z_STREAM_END) {
            whole = false;
            break;
        }
        out += member; // a member counts only when it is whole
        at += used;
    }
    return out;
}

} // namespace

std::string keyframes_path(const std::string &demo_path) {
    std::string base = demo_path;
    if (ends_with(base, ".gz"))
        base.resize(base.size() - 3);
    return base + ".keys";
}

bool is_keyframes_name(const std::string &name) {
    return ends_with(name, ".dm_84.keys");
}

KeysRead parse_keyframes(const std::string &plain) {
    KeysRead r;
    r.status = KeysStatus::Ok;
    size_t at = 0;
    while (at < plain.size()) {
        if (plain.size() - at < kHead + kTail || std::memcmp(plain.data() + at, kMagic, 4) != 0) {
            r.torn = true;
            break;
        }
        const uint32_t version = u32(plain, at + 4);
        const uint32_t size = u32(plain, at + 8);
        if (version != kVersion) {
            r.status = KeysStatus::Broken;
            r.error = fmt("entry %zu: version %u, this svrdemo reads version 1", r.keyframes.size(), version);
            return r;
        }
        if (size < kHead + kTail || size > plain.size() - at ||
            crc32(0, reinterpret_cast<const Bytef *>(plain.data() + at), size - kTail) !=
                u32(plain, at + size - kTail)) {
            r.torn = true;
            break;
        }
        Keyframe k;
        k.server_time = static_cast<int32_t>(u32(plain, at + 12));
        k.sequence = static_cast<int32_t>(u32(plain, at + 16));
        k.position = static_cast<uint64_t>(u32(plain, at + 20)) | static_cast<uint64_t>(u32(plain, at + 24)) << 32;
        k.state_sequence = static_cast<int32_t>(u32(plain, at + 28));
        k.state_kind = static_cast<int32_t>(u32(plain, at + 32));
        k.state_crc = u32(plain, at + 36);
        const size_t stored = k.state_kind > 0 ? static_cast<size_t>(k.state_kind) : 0;
        if (stored != size - kHead - kTail || k.state_kind < kStateInDemo ||
            (k.state_kind == kStateSame && r.keyframes.empty())) {
            r.status = KeysStatus::Broken;
            r.error = fmt("entry %zu: its game state does not add up", r.keyframes.size());
            return r;
        }
        k.state = plain.substr(at + kHead, stored);
        if (!r.keyframes.empty() && (k.position <= r.keyframes.back().position)) {
            r.status = KeysStatus::Broken;
            r.error = fmt("entry %zu: not after the keyframe before", r.keyframes.size());
            return r;
        }
        r.keyframes.push_back(std::move(k));
        at += size;
    }
    return r;
}

KeysRead read_keyframes(const std::string &path) {
    KeysRead r;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.status = errno == ENOENT ? KeysStatus::Missing : KeysStatus::IoError;
        if (r.status == KeysStatus::IoError)
            r.error = "cannot read: " + detail::errno_text(errno);
        return r;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
        r.status = KeysStatus::IoError;
        r.error = "cannot read";
        return r;
    }
    std::string data = all.str();
    bool gzip = data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b;
    bool whole = true;
    if (gzip)
        data = inflate_members(data, whole);
    r = parse_keyframes(data);
    r.gzip = gzip;
    r.torn = r.torn || !whole;
    return r;
}

bool keyframe_state(const std::vector<Keyframe> &keys, size_t index, int32_t demo_sequence,
                    const std::string &demo_state, int32_t &sequence, std::string &state) {
    for (size_t i = index + 1; i-- > 0;) {
        const Keyframe &k = keys[i];
        if (k.state_kind > 0) {
            sequence = k.state_sequence;
            state = k.state;
            return true;
        }
        if (k.state_kind == kStateInDemo) {
            sequence = demo_sequence;
            state = demo_state;
            return true;
        }
    }
    return false;
}

std::string encode_keyframes(const std::vector<Keyframe> &keys, bool gzip) {
    std::string plain;
    for (const Keyframe &k : keys) {
        const size_t start = plain.size();
        plain.append(kMagic, 4);
        put32(plain, kVersion);
        put32(plain, static_cast<uint32_t>(kHead + (k.state_kind > 0 ? k.state.size() : 0) + kTail));
        put32(plain, static_cast<uint32_t>(k.server_time));
        put32(plain, static_cast<uint32_t>(k.sequence));
        put32(plain, static_cast<uint32_t>(k.position));
        put32(plain, static_cast<uint32_t>(k.position >> 32));
        put32(plain, static_cast<uint32_t>(k.state_sequence));
        put32(plain, static_cast<uint32_t>(k.state_kind > 0 ? static_cast<int32_t>(k.state.size()) : k.state_kind));
        put32(plain, k.state_crc);
        if (k.state_kind > 0)
            plain += k.state;
        put32(plain, static_cast<uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef *>(plain.data() + start), plain.size() - start)));
    }
    if (!gzip || plain.empty())
        return plain;
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

} // namespace svrdemo
