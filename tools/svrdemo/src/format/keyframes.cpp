// Reading and writing the keyframe file beside a demo.
#include "keyframes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "util.h"

namespace svrdemo {

using detail::fmt;

namespace {

// Converts between the bytes of a keyframe side file and a list of Keyframe entries, and rewrites
// such files on disk. Reading takes the bytes by path or by directory descriptor, inflates them if
// they start as gzip, and cuts them into checksummed entries that build on the ones before. Damage
// at the end only marks the result torn and keeps the earlier entries, while an entry that is
// intact but contradictory makes it Broken. Writing goes the other way, and a file is replaced
// through a temporary name and a rename.
constexpr size_t kHead = 40;
// An entry is 40 header bytes, the stored game state if it has one, then a 4-byte CRC, so the
// smallest entry is 44 bytes.
constexpr size_t kTail = 4;
constexpr uint32_t kVersion = 1;
const char kMagic[4] = {'S', 'V', 'R', 'K'};

// Little-endian: bytes 01 02 00 00 give 513. Going through uint8_t keeps a byte of 0x80 or more
// from being sign-extended. The caller must have checked that four bytes exist at `at`.
uint32_t u32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of u32(): low byte first, whatever the host's byte order.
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
        // 15 is the largest window and the added 16 makes zlib accept only a gzip wrapper.
        if (inflateInit2(&z, 15 + 16) != Z_OK) {
            whole = false;
            break;
        }
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(data.size() - at);
        std::string member;
        char buffer[64 * 1024];
        int result;
        // Z_OK means there may be more output, so the loop drains the member one buffer at a time.
        // Input that runs out before the member's end gives an error code instead of Z_OK, which
        // ends the loop too.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof(buffer);
            result = inflate(&z, Z_NO_FLUSH);
            member.append(buffer, sizeof(buffer) - z.avail_out);
        } while (result == Z_OK);
        // inflate() stops at the member's end and leaves the rest unread. With 300 bytes from `at`
        // and 180 still in avail_in, this member took 120, and the next starts there.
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
    // X.dm_84.gz and X.dm_84 both give X.dm_84.keys, so compressing a demo does not change the
    // name of its side file.
    if (ends_with(base, ".gz"))
        base.resize(base.size() - 3);
    return base + ".keys";
}

bool is_keyframes_name(const std::string &name) {
    return ends_with(name, ".dm_84.keys");
}

bool is_keyframes_temp_name(const std::string &name) {
    // The tail is 15 characters and the leading dot is one more, so a longer name has at least one
    // character for X.
    return name.size() > 1 + 15 && name[0] == '.' && ends_with(name, ".dm_84.keys.tmp");
}

KeysRead parse_keyframes(const std::string &plain) {
    KeysRead r;
    r.status = KeysStatus::Ok;
    size_t at = 0;
    while (at < plain.size()) {
        // Too few bytes for the smallest entry, or no magic where an entry should start: parsing
        // stops here, and the entries already read stay valid with status Ok.
        if (plain.size() - at < kHead + kTail || std::memcmp(plain.data() + at, kMagic, 4) != 0) {
            r.torn = true;
            break;
        }
        const uint32_t version = u32(plain, at + 4);
        const uint32_t size = u32(plain, at + 8);
        // Checked before the size and CRC, since their places are only known for version 1.
        // Another version is therefore Broken, not torn.
        if (version != kVersion) {
            r.status = KeysStatus::Broken;
            r.error = fmt("entry %zu: version %u, this svrdemo reads version 1", r.keyframes.size(), version);
            return r;
        }
        // The order matters: the lower bound keeps `size - kTail` from wrapping, and the upper
        // bound keeps the CRC from reading past the buffer. The CRC covers the entry except its
        // own last four bytes.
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
        // A positive state_kind is the length of the stored state, so an entry of 144 bytes must
        // say 100. Zero and -1 store nothing and need a size of exactly 44. The first entry cannot
        // use kStateSame, as nothing precedes it.
        if (stored != size - kHead - kTail || k.state_kind < kStateInDemo ||
            (k.state_kind == kStateSame && r.keyframes.empty())) {
            r.status = KeysStatus::Broken;
            r.error = fmt("entry %zu: its game state does not add up", r.keyframes.size());
            return r;
        }
        k.state = plain.substr(at + kHead, stored);
        // Positions must strictly increase, so a duplicate is refused as well. trim_keyframes()
        // relies on this: the entries below a limit are then a prefix of the list.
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

// The side file's bytes decoded: plain, or gzip members.
static KeysRead decode_keyframes(std::string data) {
    KeysRead r;
    bool gzip = data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b;
    bool whole = true;
    if (gzip)
        data = inflate_members(data, whole);
    r = parse_keyframes(data);
    // Set after parsing, because parse_keyframes() returns a fresh result that knows nothing of
    // the compression.
    r.gzip = gzip;
    // A lost gzip member can leave plain bytes that end neatly between two entries, so the
    // inflater's verdict has to be merged in.
    r.torn = r.torn || !whole;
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
    return decode_keyframes(all.str());
}

bool keyframe_state(const std::vector<Keyframe> &keys, size_t index, int32_t demo_sequence,
                    const std::string &demo_state, int32_t &sequence, std::string &state) {
    // Walks back over kStateSame entries to the nearest one that names a state. The test comes
    // before the decrement, so index 2 visits 2, 1, 0 and the unsigned counter ends the loop
    // correctly. `index` must be below keys.size().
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
    // Reached only when the references run past the first entry; the outputs are then untouched. A
    // list from parse_keyframes() cannot get here, since its first entry is never kStateSame.
    return false;
}

namespace {

std::string gzip_member(const std::string &plain) {
    z_stream z = {};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives room for the worst case, so one deflate() call with Z_FINISH is enough.
    // The unused end is cut off afterwards.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Writes `data` to ".NAME.svrdemo" in `dir` and renames it over NAME.
bool replace_at(int dir, const std::string &name, const std::string &data, std::string &err) {
    const std::string temp = "." + name + ".svrdemo";
    // O_EXCL makes this fail if the temporary name already exists, so nothing there is
    // overwritten.
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        err = name + ": cannot write: " + detail::errno_text(errno);
        return false;
    }
    bool ok = detail::write_all(fd, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    // close() stands first so that the descriptor is closed even after a failed write, and its own
    // error counts too.
    ok = ::close(fd) == 0 && ok;
    // The rename happens only after a full write, and within one directory, so a reader of NAME
    // finds either the old file or the new one.
    if (!ok || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        err = name + ": cannot write: " + detail::errno_text(errno);
        ::unlinkat(dir, temp.c_str(), 0);
        return false;
    }
    return true;
}

// Appends to `data`, so callers pass an empty string. On false, `missing` tells an absent file
// from other failures.
bool read_at(int dir, const std::string &name, std::string &data, bool &missing) {
    missing = false;
    // Not blocked by a FIFO of the name: only a plain file is read.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    struct stat st;
    // Checks the opened descriptor rather than the name, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace

KeysRead read_keyframes_at(int dir, const std::string &name) {
    KeysRead r;
    std::string data;
    bool missing;
    if (!read_at(dir, name, data, missing)) {
        r.status = missing ? KeysStatus::Missing : KeysStatus::IoError;
        if (!missing)
            r.error = "cannot read: " + detail::errno_text(errno);
        return r;
    }
    return decode_keyframes(std::move(data));
}

bool gzip_keyframes_at(int dir, const std::string &demo_name, std::string &err) {
    const std::string name = keyframes_path(demo_name);
    std::string data;
    bool missing;
    if (!read_at(dir, name, data, missing)) {
        if (missing)
            return true;
        err = name + ": cannot read: " + detail::errno_text(errno);
        return false;
    }
    // Already gzip, so it is left alone; compressing again would wrap it twice. A plain file is
    // compressed byte for byte without parsing, so a torn end is carried over.
    if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f && static_cast<uint8_t>(data[1]) == 0x8b)
        return true;
    return replace_at(dir, name, gzip_member(data), err);
}

bool trim_keyframes(const std::string &demo_path, const std::string &out_path, uint64_t whole_end, std::string &err) {
    const std::string path = keyframes_path(demo_path);
    KeysRead r = read_keyframes(path);
    if (r.status == KeysStatus::Missing)
        return true;
    if (r.status != KeysStatus::Ok) {
        err = path + ": " + r.error;
        return false;
    }
    // Holds a prefix of the entries, so a kept kStateSame entry still has the one it refers to.
    std::vector<Keyframe> kept;
    for (const Keyframe &k : r.keyframes)
        if (k.position < whole_end)
            kept.push_back(k);
    // In place, a file that loses nothing is not rewritten. A torn one is, which drops the bytes
    // after its last whole entry.
    if (out_path.empty() && kept.size() == r.keyframes.size() && !r.torn)
        return true;
    const std::string target = out_path.empty() ? path : keyframes_path(out_path);
    // Split at the last slash, since replace_at() works inside an open directory: a/b/X.dm_84.keys
    // gives a/b and X.dm_84.keys, and a bare name gives the current directory.
    const std::string dir = target.find('/') == std::string::npos ? "." : target.substr(0, target.rfind('/'));
    const std::string name = target.substr(target.find('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        err = dir + ": cannot open: " + detail::errno_text(errno);
        return false;
    }
    if (kept.size() <= 1) {
        // Only the demo's own start is left: no file is needed.
        if (out_path.empty() && ::unlinkat(d, name.c_str(), 0) != 0 && errno != ENOENT)
            err = target + ": cannot remove: " + detail::errno_text(errno);
        ::close(d);
        return err.empty();
    }
    const bool ok = replace_at(d, name, encode_keyframes(kept, r.gzip), err);
    ::close(d);
    return ok;
}

std::string encode_keyframes(const std::vector<Keyframe> &keys, bool gzip) {
    std::string plain;
    for (const Keyframe &k : keys) {
        const size_t start = plain.size();
        plain.append(kMagic, 4);
        put32(plain, kVersion);
        // The same sum parse_keyframes() checks: 100 bytes of state give 144, and a reference
        // gives 44.
        put32(plain, static_cast<uint32_t>(kHead + (k.state_kind > 0 ? k.state.size() : 0) + kTail));
        put32(plain, static_cast<uint32_t>(k.server_time));
        put32(plain, static_cast<uint32_t>(k.sequence));
        put32(plain, static_cast<uint32_t>(k.position));
        put32(plain, static_cast<uint32_t>(k.position >> 32));
        put32(plain, static_cast<uint32_t>(k.state_sequence));
        // The length is taken from the state itself, so it agrees with the size field whatever
        // positive value state_kind held.
        put32(plain, static_cast<uint32_t>(k.state_kind > 0 ? static_cast<int32_t>(k.state.size()) : k.state_kind));
        put32(plain, k.state_crc);
        if (k.state_kind > 0)
            plain += k.state;
        put32(plain, static_cast<uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef *>(plain.data() + start), plain.size() - start)));
    }
    // No entries give no bytes even when gzip is asked for, rather than a gzip member with nothing
    // in it.
    if (!gzip || plain.empty())
        return plain;
    return gzip_member(plain);
}

} // namespace svrdemo
