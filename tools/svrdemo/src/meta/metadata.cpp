// Reading the metadata file beside a demo, and comparing it with the demo.
#include "metadata.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "timeparse.h"
#include "util.h"

namespace svrdemo {

using detail::fmt;
using json = nlohmann::json;

namespace {

// Bytes of the file quoted in a message, made safe for a terminal.
std::string safe(const std::string &s) {
    return detail::escape_bytes(s);
}

// A field that is not what the format says: the parse stops with its name.
struct Bad {
    std::string what;
};

// Nesting deeper than any metadata file has is refused before parsing, so
// that no input can make the parser or the destruction of its tree recurse
// far.
bool too_deep(const std::string &text) {
    // The deepest shape decode reads has three levels (document, array, object), so 16 leaves room
    // for nested values under keys it ignores.
    constexpr int kMaxDepth = 16;
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            // Stray closers can take the depth below zero, which hides openers after them, but the
            // parser stops at the first stray closer and never reaches those.
            --depth;
        }
    }
    return false;
}

// UTF-8 (as the parser gives it, already checked) back to the bytes the
// recorder escaped: each code point below 256 is one byte.
bool to_bytes(const std::string &utf8, std::string &out) {
    out.clear();
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
            unsigned char d = static_cast<unsigned char>(utf8[++i]);
            // The lead byte carries the top two bits and the second byte the low six: C3 A9
            // (U+00E9) gives 3 << 6 | 0x29, the single byte 0xE9.
            out += static_cast<char>(((c & 0x03) << 6) | (d & 0x3f));
        } else {
            return false; // U+0100 and above: no byte the recorder wrote
        }
    }
    return true;
}

// Lookups of required keys go through here, so a missing one is reported the same way. `where` is
// the path in front of the key, "names[3]." or empty. The result refers into `o`, which must
// outlive it.
const json &field(const json &o, const char *key, const std::string &where) {
    auto it = o.find(key);
    if (it == o.end())
        throw Bad{where + key + ": missing"};
    return *it;
}

std::string text_of(const json &v, const std::string &name) {
    if (!v.is_string())
        throw Bad{name + ": not a text"};
    std::string bytes;
    if (!to_bytes(v.get_ref<const std::string &>(), bytes))
        throw Bad{name + ": holds a character above U+00FF"};
    return bytes;
}

std::string text(const json &o, const char *key, const std::string &where = "") {
    return text_of(field(o, key, where), where + key);
}

std::optional<std::string> text_or_null(const json &o, const char *key, const std::string &where = "") {
    const json &v = field(o, key, where);
    if (v.is_null())
        return std::nullopt;
    return text_of(v, where + key);
}

// Every figure of the format (times, sequences, counts) lies well within
// +-2^53, the whole numbers a JSON reader keeps exactly; a figure beyond is
// refused, so that sums and differences of two never overflow.
constexpr int64_t kMaxFigure = int64_t(1) << 53;

int64_t integer_of(const json &v, const std::string &name) {
    // The parser keeps a literal without a minus sign as unsigned, so this case comes first and
    // compares before the cast: 2^64-1 cast straight to int64_t would be -1 and pass the range
    // check.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(kMaxFigure))
            throw Bad{name + ": out of range"};
        return static_cast<int64_t>(u);
    }
    // A literal with a fraction or an exponent, such as 1.0 or 1e3, is a floating-point value to
    // the parser and ends here, though its value is whole.
    if (!v.is_number_integer())
        throw Bad{name + ": not a whole number"};
    const int64_t i = v.get<int64_t>();
    if (i < -kMaxFigure || i > kMaxFigure)
        throw Bad{name + ": out of range"};
    return i;
}

int64_t integer(const json &o, const char *key, const std::string &where = "") {
    return integer_of(field(o, key, where), where + key);
}

uint64_t count(const json &o, const char *key, const std::string &where = "") {
    int64_t v = integer(o, key, where);
    if (v < 0)
        throw Bad{where + key + ": negative"};
    return static_cast<uint64_t>(v);
}

std::optional<int64_t> integer_or_null(const json &o, const char *key) {
    const json &v = field(o, key, "");
    if (v.is_null())
        return std::nullopt;
    return integer_of(v, key);
}

const json &array(const json &o, const char *key) {
    const json &v = field(o, key, "");
    if (!v.is_array())
        throw Bad{std::string(key) + ": not an array"};
    return v;
}

int64_t utc_of(const std::string &s, const std::string &name) {
    int64_t t;
    // With allow_local false a time without an offset is refused, so the result cannot depend on
    // the machine's time zone.
    if (!parse_iso_time(s, false, t))
        throw Bad{name + ": not a time with its offset, as 2026-12-21T06:30:12Z: \"" + s + "\""};
    return t;
}

MetaTime moment(const json &v, const std::string &name) {
    if (!v.is_object())
        throw Bad{name + ": not an object"};
    MetaTime t;
    const std::string where = name + ".";
    t.utc = text(v, "utc", where);
    t.epoch = utc_of(t.utc, where + "utc");
    t.local = text(v, "local", where);
    t.server_time = integer(v, "server_time", where);
    return t;
}

// Fills the record key by key; the first bad field throws out of here, so the caller gets a whole
// record or none. Keys not asked for are ignored. The caller has already checked that `doc` is an
// object.
Metadata decode(const json &doc) {
    Metadata m;
    m.recorder = text(doc, "recorder");
    m.state = text(doc, "state");
    m.end_reason = text_or_null(doc, "end_reason");
    m.error = text_or_null(doc, "error");
    m.file = text(doc, "file");
    m.compression = text(doc, "compression");
    m.slot = integer(doc, "slot");
    if (m.slot < 0 || m.slot > 63)
        throw Bad{fmt("slot: %" PRId64 " is not 0 to 63", m.slot)};
    m.name = text(doc, "name");
    m.clean_name = text(doc, "clean_name");
    m.guid = text(doc, "guid");
    // These two keys may be absent, which leaves the optional empty, but a key that is present
    // must hold a text: null is refused, unlike for end_reason.
    if (doc.contains("ip"))
        m.ip = text(doc, "ip");
    if (doc.contains("server"))
        m.server = text(doc, "server");
    m.map = text(doc, "map");
    m.game = text(doc, "game");
    m.start = moment(field(doc, "start", ""), "start");
    const json &end = field(doc, "end", "");
    if (!end.is_null())
        m.end = moment(end, "end");
    m.first_sequence = integer_or_null(doc, "first_sequence");
    m.last_sequence = integer_or_null(doc, "last_sequence");
    m.message_blocks = count(doc, "message_blocks");
    m.stream_bytes = count(doc, "stream_bytes");
    const json &names = array(doc, "names");
    for (size_t i = 0; i < names.size(); ++i) {
        // The trailing dot suits the field readers, which append a key: "names[2].name". The
        // message for the entry itself cuts it off again: "names[2]: not an object".
        const std::string where = fmt("names[%zu].", i);
        if (!names[i].is_object())
            throw Bad{where.substr(0, where.size() - 1) + ": not an object"};
        MetaName n;
        n.name = text(names[i], "name", where);
        n.clean_name = text(names[i], "clean_name", where);
        n.server_time = integer(names[i], "server_time", where);
        n.sequence = integer(names[i], "sequence", where);
        m.names.push_back(std::move(n));
    }
    m.names_dropped = count(doc, "names_dropped");
    const json &marks = array(doc, "marks");
    for (size_t i = 0; i < marks.size(); ++i) {
        const std::string where = fmt("marks[%zu].", i);
        if (!marks[i].is_object())
            throw Bad{where.substr(0, where.size() - 1) + ": not an object"};
        MetaMark k;
        k.text = text(marks[i], "text", where);
        k.server_time = integer(marks[i], "server_time", where);
        k.sequence = integer(marks[i], "sequence", where);
        k.utc = text(marks[i], "utc", where);
        k.epoch = utc_of(k.utc, where + "utc");
        m.marks.push_back(std::move(k));
    }
    m.marks_dropped = count(doc, "marks_dropped");
    // Absent and null both leave the optional empty. contains has to come first: operator[] on a
    // const object requires the key to exist.
    if (doc.contains("prerecord_ms") && !doc["prerecord_ms"].is_null())
        m.prerecord_ms = integer(doc, "prerecord_ms");
    if (doc.contains("keyframes") && !doc["keyframes"].is_null()) {
        const json &keyframes = array(doc, "keyframes");
        // An empty array still makes a list, so "keyframes": [] stays distinct from a file without
        // the key.
        m.keyframes.emplace();
        for (size_t i = 0; i < keyframes.size(); ++i) {
            const std::string where = fmt("keyframes[%zu].", i);
            if (!keyframes[i].is_object())
                throw Bad{where.substr(0, where.size() - 1) + ": not an object"};
            m.keyframes->push_back(
                {integer(keyframes[i], "server_time", where), integer(keyframes[i], "sequence", where)});
        }
        m.keyframes_dropped = count(doc, "keyframes_dropped");
    }
    return m;
}

} // namespace

// Runs from cheap checks to the full decode: depth, syntax, top-level object, version, then the
// fields. The status starts as Broken and becomes Ok only after decode has returned, so a throw on
// the way leaves a failure.
MetaRead parse_metadata(const std::string &text) {
    MetaRead r;
    r.status = MetaStatus::Broken;
    if (too_deep(text)) {
        r.error = "not a metadata file: nested too deep";
        return r;
    }
    try {
        json doc;
        try {
            doc = json::parse(text);
        } catch (const json::exception &e) {
            // "[json.exception.parse_error.101] parse error at line 1, ...": the part after the tag.
            std::string w = e.what();
            size_t at = w.find("] ");
            r.error = "not JSON: " + (at == std::string::npos ? w : w.substr(at + 2));
            return r;
        }
        if (!doc.is_object()) {
            r.error = "not a metadata file: not a JSON object";
            return r;
        }
        // Read before the other fields, because a newer format may have changed them: version 2
        // with a missing field is Newer, not Broken.
        int64_t version = integer(doc, "format_version");
        if (version > kMetadataFormat) {
            r.status = MetaStatus::Newer;
            r.error = fmt("metadata format_version %" PRId64 " is newer than this svrdemo reads (%" PRId64 ")", version,
                          kMetadataFormat);
            return r;
        }
        if (version < 1)
            throw Bad{fmt("format_version: %" PRId64 " is not a version", version)};
        r.meta = decode(doc);
        r.meta.format_version = version;
        r.status = MetaStatus::Ok;
    } catch (const Bad &b) {
        r.error = "bad metadata: " + b.what;
    } catch (const std::exception &e) {
        r.error = std::string("bad metadata: ") + e.what();
    } catch (...) {
        r.error = "bad metadata";
    }
    if (r.status != MetaStatus::Ok)
        r.meta = Metadata();
    // Messages can quote text from the file, as utc_of does with a malformed time, so the bytes
    // are escaped here before they can reach a terminal.
    r.error = safe(r.error);
    return r;
}

MetaRead read_metadata(const std::string &json_path) {
    return read_metadata_at(AT_FDCWD, json_path, true);
}

MetaRead read_metadata_at(int dir, const std::string &name, bool follow_links, std::string *text_out,
                          struct stat *st_out) {
    MetaRead r;
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the regular-file test
    // below then refuses it. O_NOFOLLOW covers only the last component of the path and makes a
    // symbolic link there fail with ELOOP.
    int fd =
        ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        r.status = errno == ENOENT ? MetaStatus::Missing : MetaStatus::IoError;
        if (errno == ELOOP)
            r.error = "the metadata file is a symbolic link; not followed";
        else if (r.status == MetaStatus::IoError)
            r.error = "cannot open the metadata file: " + detail::errno_text(errno);
        return r;
    }
    struct stat st;
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r.status = MetaStatus::IoError;
        r.error = "the metadata file is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxMetadataBytes) {
        r.status = MetaStatus::Broken;
        r.error = fmt("not a metadata file: %" PRIu64 " bytes is too large", static_cast<uint64_t>(st.st_size));
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t have = 0;
        for (;;) {
            // There has to be room before each read, since a read of zero bytes returns 0 and
            // would look like the end of the file. Say a 3000-byte file comes in one read: the
            // buffer then grows to 7096, and the next read returns 0.
            if (have == text.size())
                text.resize(have + 4096); // grown since fstat
            ssize_t n = ::read(fd, &text[have], text.size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                r.status = MetaStatus::IoError;
                r.error = "cannot read the metadata file: " + detail::errno_text(errno);
                break;
            }
            if (n == 0)
                break;
            have += static_cast<size_t>(n);
            if (have > kMaxMetadataBytes) {
                r.status = MetaStatus::Broken;
                r.error = "not a metadata file: too large";
                break;
            }
        }
        text.resize(have);
        // An empty error means the loop ended at the end of the file, since each failure above
        // sets a text. The caller gets bytes and status even when parse_metadata finds them
        // Broken; the status dates from before the read.
        if (r.error.empty()) {
            r = parse_metadata(text);
            if (text_out)
                *text_out = std::move(text);
            if (st_out)
                *st_out = st;
        }
    }
    ::close(fd);
    return r;
}

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string metadata_path(const std::string &demo_path) {
    if (ends_with(demo_path, ".dm_84"))
        return demo_path + ".json";
    if (ends_with(demo_path, ".dm_84.gz"))
        return demo_path.substr(0, demo_path.size() - 3) + ".json";
    return "";
}

bool is_metadata_name(const std::string &name) {
    return ends_with(name, ".dm_84.json");
}

std::string strip_colours(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // "^1Bob" gives "Bob". In "^^1Bob" the first caret is kept, as another caret follows, and
        // the second goes with the 1: "^Bob". A caret at the very end is kept.
        if (s[i] == '^' && i + 1 < s.size() && s[i + 1] != '^') {
            ++i;
            continue;
        }
        if (s[i] >= 0x20 && s[i] <= 0x7e)
            o += s[i];
    }
    return o;
}

static std::string seq_text(bool present, int64_t v) {
    return present ? fmt("%" PRId64, v) : std::string("none");
}

// Which differences are allowed hangs on the state the metadata claims: "recording" lets its
// counts and last sequence be behind the demo, "failed" lets them be ahead, and any other state,
// unknown ones too, needs exact equality.
std::vector<std::string> compare_metadata(const Metadata &m, const ScanResult &s) {
    std::vector<std::string> out;
    if (s.state != State::Complete && s.state != State::CutShort && s.state != State::Recording)
        return out;
    const bool recording = m.state == "recording";
    const bool complete = s.state == State::Complete;
    // "repaired": svrdemo ended a cut-short demo after its last whole block
    // and set the counts to those of the result, as a stop would have.
    const bool ended = m.state == "stopped" || m.state == "repaired";
    if (ended && !complete)
        out.push_back("state: " + m.state + " in the metadata, but the demo has no end marker (" + state_name(s.state) +
                      ")");
    else if (m.state == "recording" && complete)
        out.push_back("state: recording in the metadata, but the demo ends with the end marker");
    else if (!ended && m.state != "recording" && m.state != "failed")
        out.push_back("state: \"" + safe(m.state) + "\" in the metadata is not one this svrdemo knows");

    // A failed write can leave part of what the recorder counted outside the
    // file (a partly written block, data zlib still held): the file holds at
    // most what the metadata says. While recording it is the other way round.
    const bool lag = recording;
    const bool lead = m.state == "failed";
    // While recording, 100 against 120 in the demo is silent, but 130 against 120 gives "130 in
    // the metadata, more than the 120 in the demo". After a failure 1200 against 1199 is silent
    // and 1199 against 1200 is reported.
    auto counts = [&](const char *what, uint64_t meta, uint64_t demo) {
        if (meta == demo || (lag && meta < demo) || (lead && meta > demo))
            return;
        const char *how = lag ? "more than the " : lead ? "fewer than the " : "";
        out.push_back(fmt("%s: %" PRIu64 " in the metadata, %s%" PRIu64 " in the demo", what, meta, how, demo));
    };
    counts("message blocks", m.message_blocks, s.message_blocks);
    // A cut-short demo's stream ends inside a block; what the recorder
    // counted is whole blocks (and the end marker).
    counts("stream bytes", m.stream_bytes, complete ? s.stream_bytes : s.whole_end);

    const bool demo_has = s.message_blocks > 0;
    // The first half finds a sequence on one side only. If it is false and the demo has one, the
    // metadata has one too, so the dereference is valid.
    if (m.first_sequence.has_value() != demo_has || (demo_has && *m.first_sequence != s.first_sequence)) {
        // A first sequence does not move, so two different values are reported in every state;
        // only its absence on one side can be excused.
        bool later = lag && !m.first_sequence && demo_has; // not yet written at the last write
        bool earlier = lead && m.first_sequence && !demo_has;
        if (!later && !earlier)
            out.push_back("first sequence: " + seq_text(m.first_sequence.has_value(), m.first_sequence.value_or(0)) +
                          " in the metadata, " + seq_text(demo_has, s.first_sequence) + " in the demo");
    }
    if (m.last_sequence.has_value() != demo_has || (demo_has && *m.last_sequence != s.last_sequence)) {
        bool ok = false;
        // For a recording the metadata may have no last sequence yet or a smaller one; 500 against
        // 480 in the demo is reported.
        if (lag)
            ok = !m.last_sequence || (demo_has && *m.last_sequence < s.last_sequence);
        // After a failure the demo may have none or a smaller one; a demo with a last sequence
        // that the metadata lacks is reported.
        if (lead)
            ok = !demo_has || (m.last_sequence && *m.last_sequence > s.last_sequence);
        if (!ok)
            out.push_back("last sequence: " + seq_text(m.last_sequence.has_value(), m.last_sequence.value_or(0)) +
                          " in the metadata, " + seq_text(demo_has, s.last_sequence) + " in the demo");
    }
    return out;
}

} // namespace svrdemo
