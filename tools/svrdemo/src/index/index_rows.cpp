// The row codec of the index: each column of a demo's row, how it is got
// from an IndexedDemo and set back into one, and the schema.
#include "index_rows.h"

#include <cstdio>
#include <iterator>

#include "util.h"

namespace svrdemo::idx {

namespace {

int64_t as_int(const Value &v) {
    const int64_t *p = std::get_if<int64_t>(&v);
    return p ? *p : 0;
}
std::string as_text(const Value &v) {
    const std::string *p = std::get_if<std::string>(&v);
    return p ? *p : std::string();
}
template <class T>
Value opt(const std::optional<T> &o) {
    if (o)
        return Value(*o);
    return Value();
}
std::optional<std::string> opt_text(const Value &v) {
    if (const std::string *p = std::get_if<std::string>(&v))
        return *p;
    return std::nullopt;
}
std::optional<int64_t> opt_int(const Value &v) {
    if (const int64_t *p = std::get_if<int64_t>(&v))
        return *p;
    return std::nullopt;
}

const char *meta_status_name(MetaStatus s) {
    switch (s) {
    case MetaStatus::Ok: return "ok";
    case MetaStatus::Missing: return "missing";
    case MetaStatus::Broken: return "broken";
    case MetaStatus::Newer: return "newer";
    case MetaStatus::IoError: return "io_error";
    }
    return "missing";
}
MetaStatus meta_status_of(const std::string &s) {
    for (MetaStatus m : {MetaStatus::Ok, MetaStatus::Broken, MetaStatus::Newer, MetaStatus::IoError})
        if (s == meta_status_name(m))
            return m;
    return MetaStatus::Missing;
}
State state_of(const std::string &s) {
    for (State st :
         {State::Complete, State::CutShort, State::NotDemo, State::GzipCorrupt, State::Empty, State::Recording})
        if (s == state_name(st))
            return st;
    return State::IoError;
}
Compression compression_of(const std::string &s) {
    for (Compression c : {Compression::Plain, Compression::Gzip})
        if (s == compression_name(c))
            return c;
    return Compression::Unknown;
}

// Gaps as "block:expected:found" separated by spaces.
std::string gaps_text(const std::vector<Gap> &gaps) {
    std::string o;
    for (const Gap &g : gaps)
        o += detail::fmt("%s%llu:%lld:%d", o.empty() ? "" : " ", static_cast<unsigned long long>(g.block),
                         static_cast<long long>(g.expected), g.found);
    return o;
}
std::vector<Gap> gaps_of(const std::string &s) {
    std::vector<Gap> out;
    const char *p = s.c_str();
    while (*p) {
        unsigned long long b;
        long long e;
        int f, n = 0;
        if (std::sscanf(p, "%llu:%lld:%d%n", &b, &e, &f, &n) != 3 || n <= 0)
            break;
        out.push_back({b, e, f});
        p += n;
        while (*p == ' ')
            ++p;
    }
    return out;
}

// clang-format off
// One column: its name, its SQL type, the value of a demo (`d`) and how a
// value (`v`) is set back.
#define COLUMN(name, type, get, set) {name, type, [](const IndexedDemo &d) { return get; }, [](IndexedDemo &d, const Value &v) { set; }}
#define SCAN_INT(f) COLUMN("scan_" #f, "INTEGER", Value(static_cast<int64_t>(d.scan.f)), d.scan.f = static_cast<decltype(d.scan.f)>(as_int(v)))
#define META_TEXT(f) COLUMN(#f, "TEXT", Value(d.meta.meta.f), d.meta.meta.f = as_text(v))
#define META_OPT(f, type, conv) COLUMN(#f, type, opt(d.meta.meta.f), d.meta.meta.f = conv(v))
#define META_INT(f) COLUMN(#f, "INTEGER", Value(static_cast<int64_t>(d.meta.meta.f)), d.meta.meta.f = static_cast<decltype(d.meta.meta.f)>(as_int(v)))
// A time's three columns (the "_utc" one is its own row); `get_time` is the
// time of `d` or null.
#define META_TIME(prefix, get_time) \
    COLUMN(prefix "_local", "TEXT", time_value(get_time, &MetaTime::local), if (MetaTime *t = const_cast<MetaTime *>(get_time)) t->local = as_text(v)), \
    COLUMN(prefix "_epoch", "INTEGER", time_value(get_time, &MetaTime::epoch), if (MetaTime *t = const_cast<MetaTime *>(get_time)) t->epoch = as_int(v)), \
    COLUMN(prefix "_server_time", "INTEGER", time_value(get_time, &MetaTime::server_time), if (MetaTime *t = const_cast<MetaTime *>(get_time)) t->server_time = as_int(v))

template <class T>
Value time_value(const MetaTime *t, T MetaTime::*field) {
    return t ? Value(t->*field) : Value();
}

// The end's time from its "end_utc" column: set from it, the end exists or not.
void set_end_utc(IndexedDemo &d, const Value &v) {
    if (std::holds_alternative<std::string>(v)) {
        d.meta.meta.end = MetaTime();
        d.meta.meta.end->utc = as_text(v);
    } else {
        d.meta.meta.end.reset();
    }
}

// Every column after id, path, server, size, mtime_ns and the metadata
// file's size and time. The "end_utc" column comes before the other end
// columns: set from it, the end exists or not.
const Column kColumnTable[] = {
    COLUMN("meta_status", "TEXT", Value(std::string(meta_status_name(d.meta.status))), d.meta.status = meta_status_of(as_text(v))),
    COLUMN("meta_error", "TEXT", Value(d.meta.error), d.meta.error = as_text(v)),
    META_INT(format_version),
    META_TEXT(recorder),
    COLUMN("meta_state", "TEXT", Value(d.meta.meta.state), d.meta.meta.state = as_text(v)),
    META_OPT(end_reason, "TEXT", opt_text),
    META_OPT(error, "TEXT", opt_text),
    META_TEXT(file),
    COLUMN("meta_compression", "TEXT", Value(d.meta.meta.compression), d.meta.meta.compression = as_text(v)),
    META_INT(slot),
    META_TEXT(name),
    META_TEXT(clean_name),
    META_TEXT(guid),
    META_OPT(ip, "TEXT", opt_text),
    COLUMN("meta_server", "TEXT", opt(d.meta.meta.server), d.meta.meta.server = opt_text(v)),
    META_TEXT(map),
    META_TEXT(game),
    COLUMN("start_utc", "TEXT", Value(d.meta.meta.start.utc), d.meta.meta.start.utc = as_text(v)),
    META_TIME("start", &d.meta.meta.start),
    COLUMN("end_utc", "TEXT", d.meta.meta.end ? Value(d.meta.meta.end->utc) : Value(), set_end_utc(d, v)),
    META_TIME("end", d.meta.meta.end ? &*d.meta.meta.end : nullptr),
    META_OPT(first_sequence, "INTEGER", opt_int),
    META_OPT(last_sequence, "INTEGER", opt_int),
    COLUMN("meta_message_blocks", "INTEGER", Value(static_cast<int64_t>(d.meta.meta.message_blocks)), d.meta.meta.message_blocks = static_cast<uint64_t>(as_int(v))),
    COLUMN("meta_stream_bytes", "INTEGER", Value(static_cast<int64_t>(d.meta.meta.stream_bytes)), d.meta.meta.stream_bytes = static_cast<uint64_t>(as_int(v))),
    META_INT(names_dropped),
    META_INT(marks_dropped),
    META_OPT(prerecord_ms, "INTEGER", opt_int),
    // What the scan of the demo found.
    COLUMN("compression", "TEXT", Value(std::string(compression_name(d.scan.compression))), d.scan.compression = compression_of(as_text(v))),
    COLUMN("state", "TEXT", Value(std::string(state_name(d.scan.state))), d.scan.state = state_of(as_text(v))),
    COLUMN("scan_error", "TEXT", Value(d.scan.error), d.scan.error = as_text(v)),
    SCAN_INT(file_bytes),
    SCAN_INT(stream_bytes),
    SCAN_INT(has_gamestate),
    SCAN_INT(gamestate_sequence),
    SCAN_INT(gamestate_length),
    SCAN_INT(message_blocks),
    SCAN_INT(first_sequence),
    SCAN_INT(last_sequence),
    SCAN_INT(message_bytes),
    SCAN_INT(empty_blocks),
    SCAN_INT(gap_count),
    SCAN_INT(end_marker),
    SCAN_INT(end_marker_offset),
    SCAN_INT(trailing_bytes),
    SCAN_INT(whole_end),
    SCAN_INT(cut_offset),
    SCAN_INT(cut_block),
    SCAN_INT(cut_in_header),
    SCAN_INT(cut_have),
    SCAN_INT(cut_need),
    SCAN_INT(gzip_complete),
    SCAN_INT(gzip_truncated),
    SCAN_INT(gzip_extra_bytes),
    COLUMN("scan_gaps", "TEXT", Value(gaps_text(d.scan.gaps)), d.scan.gaps = gaps_of(as_text(v))),
    COLUMN("keyframes_from", "TEXT", d.keyframes_from.empty() ? Value() : Value(d.keyframes_from), d.keyframes_from = as_text(v)),
    // The rest of each file's stamp, as the run saw it.
    COLUMN("ctime_ns", "INTEGER", Value(d.ctime_ns), d.ctime_ns = as_int(v)),
    COLUMN("ino", "INTEGER", Value(d.ino), d.ino = as_int(v)),
    COLUMN("meta_ctime_ns", "INTEGER", opt(d.meta_ctime_ns), d.meta_ctime_ns = opt_int(v)),
    COLUMN("meta_ino", "INTEGER", opt(d.meta_ino), d.meta_ino = opt_int(v)),
};
// clang-format on

} // namespace

const Columns kColumns = {std::begin(kColumnTable), std::end(kColumnTable)};

std::string column_list() {
    std::string o = "id, path, server, size, mtime_ns, meta_size, meta_mtime_ns, name_folded";
    for (const Column &c : kColumns)
        o += std::string(", ") + c.name;
    return o;
}

std::string schema_sql() {
    std::string o = "CREATE TABLE demos (\n"
                    "  id INTEGER PRIMARY KEY,\n"
                    "  path TEXT NOT NULL UNIQUE,\n"
                    "  server TEXT NOT NULL,\n"
                    "  size INTEGER NOT NULL,\n"
                    "  mtime_ns INTEGER NOT NULL,\n"
                    "  meta_size INTEGER,\n"
                    "  meta_mtime_ns INTEGER,\n"
                    "  name_folded TEXT NOT NULL";
    for (const Column &c : kColumns)
        o += std::string(",\n  ") + c.name + " " + c.type;
    o += ");\n"
         "CREATE INDEX demos_start ON demos(start_epoch);\n"
         "CREATE INDEX demos_guid ON demos(guid);\n"
         "CREATE INDEX demos_map ON demos(map);\n"
         "CREATE INDEX demos_name_folded ON demos(name_folded);\n"
         "CREATE INDEX demos_meta_status ON demos(meta_status);\n"
         // What find compares with the files, and its name filter, without
         // reading the rows.
         "CREATE INDEX demos_stamps ON demos(path, size, mtime_ns, ctime_ns, ino, meta_size, meta_mtime_ns,\n"
         "  meta_ctime_ns, meta_ino, state, meta_status, meta_state, name_folded);\n"
         "CREATE TABLE names (\n"
         "  demo INTEGER NOT NULL REFERENCES demos(id) ON DELETE CASCADE,\n"
         "  pos INTEGER NOT NULL,\n"
         "  name TEXT NOT NULL, clean_name TEXT NOT NULL, folded TEXT NOT NULL,\n"
         "  server_time INTEGER NOT NULL, sequence INTEGER NOT NULL,\n"
         "  PRIMARY KEY (demo, pos)) WITHOUT ROWID;\n"
         "CREATE TABLE marks (\n"
         "  demo INTEGER NOT NULL REFERENCES demos(id) ON DELETE CASCADE,\n"
         "  pos INTEGER NOT NULL,\n"
         "  text TEXT NOT NULL, server_time INTEGER NOT NULL, sequence INTEGER NOT NULL,\n"
         "  utc TEXT NOT NULL, epoch INTEGER NOT NULL,\n"
         "  PRIMARY KEY (demo, pos)) WITHOUT ROWID;\n"
         // The keyframes of a demo (position -1: listed by the metadata alone).
         "CREATE TABLE keyframes (\n"
         "  demo INTEGER NOT NULL REFERENCES demos(id) ON DELETE CASCADE,\n"
         "  pos INTEGER NOT NULL, server_time INTEGER NOT NULL, sequence INTEGER NOT NULL, position INTEGER NOT NULL,\n"
         "  PRIMARY KEY (demo, pos)) WITHOUT ROWID;\n"
         // The clips of the marks that index --html cut, by the demo's path:
         // `stamp` is the demo's and its metadata's as they were cut (so an
         // unchanged demo is not cut again), size and mtime_ns the clip's
         // file's (so that only that file is ever removed); no file: `note`
         // says why.
         "CREATE TABLE clips (\n"
         "  path TEXT NOT NULL, pos INTEGER NOT NULL, stamp TEXT NOT NULL, file TEXT, size INTEGER, mtime_ns INTEGER,\n"
         "  from_ms INTEGER, to_ms INTEGER, note TEXT, PRIMARY KEY (path, pos)) WITHOUT ROWID;\n"
         // Each folder as the last finished run saw it (none while a run
         // writes): its stamp, and the digest of its demos' names and their
         // metadata files' stamps.
         "CREATE TABLE dirs (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,\n"
         "  ctime_ns INTEGER NOT NULL, ino INTEGER NOT NULL, digest INTEGER NOT NULL) WITHOUT ROWID;\n"
         "CREATE TABLE info (key TEXT PRIMARY KEY, value) WITHOUT ROWID;\n";
    return o;
}

} // namespace svrdemo::idx
