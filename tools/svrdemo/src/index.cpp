// The index of an archive: the schema, the incremental update and the reads
// that `find` and the web page make.
#include "index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "find.h"
#include "index_db.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using idx::real_path;

using detail::errno_text;
using idx::Db;
using idx::Stmt;

namespace {

// The schema's version, in SQLite's user_version. An index of a greater one
// is refused; a lower one is rebuilt.
constexpr int kSchema = 2;

// Rows written per transaction: short enough that readers are not held up
// for long, long enough that the commits do not dominate.
constexpr int kBatch = 2000;

// A directory whose modification time lies this close to the start of the
// run that saw it may have changed again within the file system's clock
// tick after the run read it; it does not count as current.
constexpr int64_t kSettleNs = 2'000'000'000;

// The whole time as one integer, the form in which times are stored and compared: 1 s and 5 ns
// give 1000000005.
int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The wall clock, not a monotonic one, because the result is compared with modification times of
// directories.
int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// ---- the columns of a demo's row ------------------------------------------

using Value = std::variant<std::monostate, int64_t, std::string>;

// One column of the demos table and the two ways between it and an IndexedDemo. The schema, the
// INSERT, the SELECT and the loops that bind and read rows all run over the same array of these,
// so an entry added there reaches all of them in the same position.
struct Column {
    const char *name;
    const char *type; // "INTEGER" or "TEXT"
    Value (*get)(const IndexedDemo &);
    void (*set)(IndexedDemo &, const Value &);
};

// NULL or a text reads as 0, so a column that holds no number never fails a read.
int64_t as_int(const Value &v) {
    const int64_t *p = std::get_if<int64_t>(&v);
    return p ? *p : 0;
}
std::string as_text(const Value &v) {
    const std::string *p = std::get_if<std::string>(&v);
    return p ? *p : std::string();
}
// An empty optional becomes the monostate, which Writer::add binds as NULL; opt_text and opt_int
// turn NULL back into an empty optional. A present but empty string stays distinct from an absent
// one.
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

// These words are stored in meta_status, and index_lookup compares that column with 'ok' in its
// SQL. Changing a word therefore changes the meaning of existing rows and needs a new kSchema.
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
// The way back from meta_status_name, by trying each name. Missing is left out of the list because
// it is also the answer for NULL and for a word not known here.
MetaStatus meta_status_of(const std::string &s) {
    for (MetaStatus m : {MetaStatus::Ok, MetaStatus::Broken, MetaStatus::Newer, MetaStatus::IoError})
        if (s == meta_status_name(m))
            return m;
    return MetaStatus::Missing;
}
// Tries the names that state_name gives; IoError is both the remaining state and the fallback for
// an unknown text.
State state_of(const std::string &s) {
    for (State st : {State::Complete, State::CutShort, State::NotDemo, State::GzipCorrupt, State::Empty})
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
    // A gap at block 12 that expected 100 and found 103, then one at block 40 with 131 and 140,
    // gives "12:100:103 40:131:140". No gaps give an empty text, which gaps_of reads as an empty
    // list.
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
        // %n stores how many characters were read and is not counted in sscanf's result, so a
        // whole gap gives 3. A malformed entry ends the reading and the gaps before it are kept; n
        // also has to be positive for p to move on.
        if (std::sscanf(p, "%llu:%lld:%d%n", &b, &e, &f, &n) != 3 || n <= 0)
            break;
        out.push_back({b, e, f});
        p += n;
        while (*p == ' ')
            ++p;
    }
    return out;
}

// An integer or bool field of the scan. The name gets "scan_" in front because the metadata has
// fields of the same name, such as first_sequence. The value goes through int64_t, SQLite's
// integer, and is cast back to the field's own type on reading.
#define SCAN_INT(f)                                                                                                    \
    {                                                                                                                  \
        "scan_" #f, "INTEGER", [](const IndexedDemo &d) { return Value(static_cast<int64_t>(d.scan.f)); },             \
            [](IndexedDemo &d, const Value &v) { d.scan.f = static_cast<decltype(d.scan.f)>(as_int(v)); }              \
    }
// A text field of the metadata, in a column named after the field. NULL reads back as an empty
// string.
#define META_TEXT(f)                                                                                                   \
    {                                                                                                                  \
#f, "TEXT",                                                                                                    \
            [](const IndexedDemo &d) { return Value(d.meta.meta.f); },                                                 \
                                                                    [](IndexedDemo & d,                                \
                                                                       const Value &v) { d.meta.meta.f = as_text(v); } \
    }
// An optional field of the metadata: NULL in the column means that it has no value. The conversion
// has to fit the field, opt_text for a text and opt_int for a number.
#define META_OPT(f, type, conv)                                                                                        \
    {                                                                                                                  \
#f, type,                                                                                                      \
            [](const IndexedDemo &d) { return opt(d.meta.meta.f); }, [](IndexedDemo & d,                               \
                                                                        const Value &v) { d.meta.meta.f = conv(v); }   \
    }
// A plain number of the metadata, cast to int64_t for the row and back to the field's type; NULL
// reads as 0.
#define META_INT(f)                                                                                                    \
    {                                                                                                                  \
#f, "INTEGER", [](const IndexedDemo &d) { return Value(static_cast<int64_t>(d.meta.meta.f)); },                  \
     [](IndexedDemo &d, const Value &v) { d.meta.meta.f = static_cast<decltype(d.meta.meta.f)>(as_int(v)); }     \
    }
// Three columns for one MetaTime: prefix_local, prefix_epoch and prefix_server_time. get_time is
// an expression over the lambdas' parameter d and may give null; then the getters give NULL and
// the setters do nothing. The const_cast is there because get_time is held as a pointer to const,
// while the setter's d itself can be written. The utc text is not among the three, as its column
// has an entry of its own.
#define META_TIME(prefix, get_time)                                                                                    \
    {prefix "_local", "TEXT",                                                                                          \
     [](const IndexedDemo &d) {                                                                                        \
         const MetaTime *t = get_time;                                                                                 \
         return t ? Value(t->local) : Value();                                                                         \
     },                                                                                                                \
     [](IndexedDemo &d, const Value &v) {                                                                              \
         if (MetaTime *t = const_cast<MetaTime *>(get_time))                                                           \
             t->local = as_text(v);                                                                                    \
     }},                                                                                                               \
        {prefix "_epoch", "INTEGER",                                                                                   \
         [](const IndexedDemo &d) {                                                                                    \
             const MetaTime *t = get_time;                                                                             \
             return t ? Value(t->epoch) : Value();                                                                     \
         },                                                                                                            \
         [](IndexedDemo &d, const Value &v) {                                                                          \
             if (MetaTime *t = const_cast<MetaTime *>(get_time))                                                       \
                 t->epoch = as_int(v);                                                                                 \
         }},                                                                                                           \
    {                                                                                                                  \
        prefix "_server_time", "INTEGER",                                                                              \
            [](const IndexedDemo &d) {                                                                                 \
                const MetaTime *t = get_time;                                                                          \
                return t ? Value(t->server_time) : Value();                                                            \
            },                                                                                                         \
            [](IndexedDemo &d, const Value &v) {                                                                       \
                if (MetaTime *t = const_cast<MetaTime *>(get_time))                                                    \
                    t->server_time = as_int(v);                                                                        \
            }                                                                                                          \
    }

// Every column after id, path, server, size, mtime_ns and the metadata
// file's size and time. The "end_utc" column comes before the other end
// columns: set from it, the end exists or not.
const Column kColumns[] = {
    {"meta_status", "TEXT", [](const IndexedDemo &d) { return Value(std::string(meta_status_name(d.meta.status))); },
     [](IndexedDemo &d, const Value &v) { d.meta.status = meta_status_of(as_text(v)); }},
    {"meta_error", "TEXT", [](const IndexedDemo &d) { return Value(d.meta.error); },
     [](IndexedDemo &d, const Value &v) { d.meta.error = as_text(v); }},
    META_INT(format_version),
    META_TEXT(recorder),
    {"meta_state", "TEXT", [](const IndexedDemo &d) { return Value(d.meta.meta.state); },
     [](IndexedDemo &d, const Value &v) { d.meta.meta.state = as_text(v); }},
    META_OPT(end_reason, "TEXT", opt_text),
    META_OPT(error, "TEXT", opt_text),
    META_TEXT(file),
    {"meta_compression", "TEXT", [](const IndexedDemo &d) { return Value(d.meta.meta.compression); },
     [](IndexedDemo &d, const Value &v) { d.meta.meta.compression = as_text(v); }},
    META_INT(slot),
    META_TEXT(name),
    META_TEXT(clean_name),
    META_TEXT(guid),
    META_OPT(ip, "TEXT", opt_text),
    META_TEXT(map),
    META_TEXT(game),
    {"start_utc", "TEXT", [](const IndexedDemo &d) { return Value(d.meta.meta.start.utc); },
     [](IndexedDemo &d, const Value &v) { d.meta.meta.start.utc = as_text(v); }},
    META_TIME("start", &d.meta.meta.start),
    {"end_utc", "TEXT", [](const IndexedDemo &d) { return d.meta.meta.end ? Value(d.meta.meta.end->utc) : Value(); },
     [](IndexedDemo &d, const Value &v) {
         // Any text, even an empty one, means that the recording has an end; only NULL means that
         // it has none. The MetaTime is created here so that the three setters that follow in the
         // table have something to fill; run before this one, they would find null and their
         // values would be lost.
         if (std::holds_alternative<std::string>(v)) {
             d.meta.meta.end = MetaTime();
             d.meta.meta.end->utc = as_text(v);
         } else {
             d.meta.meta.end.reset();
         }
     }},
    META_TIME("end", d.meta.meta.end ? &*d.meta.meta.end : nullptr),
    META_OPT(first_sequence, "INTEGER", opt_int),
    META_OPT(last_sequence, "INTEGER", opt_int),
    {"meta_message_blocks", "INTEGER",
     [](const IndexedDemo &d) { return Value(static_cast<int64_t>(d.meta.meta.message_blocks)); },
     [](IndexedDemo &d, const Value &v) { d.meta.meta.message_blocks = static_cast<uint64_t>(as_int(v)); }},
    {"meta_stream_bytes", "INTEGER",
     [](const IndexedDemo &d) { return Value(static_cast<int64_t>(d.meta.meta.stream_bytes)); },
     [](IndexedDemo &d, const Value &v) { d.meta.meta.stream_bytes = static_cast<uint64_t>(as_int(v)); }},
    META_INT(names_dropped),
    META_INT(marks_dropped),
    META_OPT(prerecord_ms, "INTEGER", opt_int),
    // What the scan of the demo found.
    {"compression", "TEXT",
     [](const IndexedDemo &d) { return Value(std::string(compression_name(d.scan.compression))); },
     [](IndexedDemo &d, const Value &v) { d.scan.compression = compression_of(as_text(v)); }},
    {"state", "TEXT", [](const IndexedDemo &d) { return Value(std::string(state_name(d.scan.state))); },
     [](IndexedDemo &d, const Value &v) { d.scan.state = state_of(as_text(v)); }},
    {"scan_error", "TEXT", [](const IndexedDemo &d) { return Value(d.scan.error); },
     [](IndexedDemo &d, const Value &v) { d.scan.error = as_text(v); }},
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
    {"scan_gaps", "TEXT", [](const IndexedDemo &d) { return Value(gaps_text(d.scan.gaps)); },
     [](IndexedDemo &d, const Value &v) { d.scan.gaps = gaps_of(as_text(v)); }},
};
// Serves as two positions that happen to agree. In the SELECT, columns 0 to 7 are the fixed ones,
// so the first of kColumns is column 8. In the INSERT, id is a literal NULL and takes no
// parameter, so the fixed ones are parameters 1 to 7 and the first of kColumns is again 8.
constexpr size_t kFixedColumns = 8; // id path server size mtime_ns meta_size meta_mtime_ns name_folded

// Used by both the INSERT and the SELECT. Writer::add and read_rows address the fixed columns by
// number, so a change of their order here has to be made there and in kFixedColumns as well.
std::string column_list() {
    std::string o = "id, path, server, size, mtime_ns, meta_size, meta_mtime_ns, name_folded";
    for (const Column &c : kColumns)
        o += std::string(", ") + c.name;
    return o;
}

// The column part follows kColumns, so adding, removing or renaming an entry there changes the
// tables. prepare_schema keeps an index whose version equals kSchema without looking at its
// columns, so such a change needs a higher kSchema.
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
    // names and marks are stored in the order of their key, demo then pos, which is the order in
    // which read_rows walks them beside the demos. The column start_epoch comes from META_TIME
    // with the prefix "start".
    o += ");\n"
         "CREATE INDEX demos_start ON demos(start_epoch);\n"
         "CREATE INDEX demos_guid ON demos(guid);\n"
         "CREATE INDEX demos_map ON demos(map);\n"
         "CREATE INDEX demos_name_folded ON demos(name_folded);\n"
         "CREATE INDEX demos_meta_status ON demos(meta_status);\n"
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
         "CREATE TABLE dirs (path TEXT PRIMARY KEY, mtime_ns INTEGER NOT NULL) WITHOUT ROWID;\n"
         "CREATE TABLE info (key TEXT PRIMARY KEY, value) WITHOUT ROWID;\n";
    return o;
}

// ---- the walk ---------------------------------------------------------------

struct Found {
    // Path below the archive's root without a leading slash. It is the key of a demo: the unique
    // path column and the key of the map of known rows.
    std::string rel;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    // Either both have a value or neither has. update_index compares them as optionals, so a
    // metadata file that appears or vanishes counts as a change of the demo.
    std::optional<int64_t> meta_size, meta_mtime_ns; // the metadata file beside it, if any
};

// What one walk gathers, handed down through the recursion of walk_dir. error is set when walk_dir
// returns false; the lists are then incomplete and must not be used to decide which demos are
// gone.
struct Walk {
    std::string root;
    std::vector<Found> demos;
    // A directory is entered before those below it. The time is the one its caller read before the
    // directory was opened, so an entry that is added during the reading leaves an older time here
    // and shows up as a difference in index_lookup.
    std::vector<std::pair<std::string, int64_t>> dirs; // relative path ("" for the root) and mtime
    std::string error;
};

// Reads one directory to its end, closes it, pairs its demos with their metadata files and only
// then goes down into its subdirectories, so the depth of the tree does not add open descriptors.
// False ends the whole walk, with the reason in w.error.
bool walk_dir(Walk &w, const std::string &rel, int64_t dir_mtime) {
    std::string here = rel.empty() ? w.root : w.root + "/" + rel;
    DIR *d = opendir(here.c_str());
    // A directory that cannot be read is an error and not an empty one: taken as empty, its demos
    // would look deleted and lose their rows.
    if (!d) {
        w.error = here + ": cannot read directory: " + errno_text(errno);
        return false;
    }
    w.dirs.emplace_back(rel, dir_mtime);
    std::vector<std::string> subdirs;
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> metas; // name -> size, mtime
    // The demos of this directory start here in the shared list. The pairing below runs from this
    // position, since the earlier ones belong to directories already done.
    size_t first = w.demos.size();
    // Belongs to d and is closed by closedir. Names are looked up relative to it, so they refer to
    // the directory that is being read.
    int fd = dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart;
        // it has to be zero before each call.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno != 0) {
                w.error = here + ": cannot read directory: " + errno_text(errno);
                closedir(d);
                return false;
            }
            break;
        }
        const char *name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        std::string n = name;
        bool demo = is_demo_name(n), meta = is_metadata_name(n);
        // Directories have to be looked at whatever their name. A file system may give DT_UNKNOWN
        // for everything, and a link may lead to a demo, so these two go on to the stat as well.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK && !demo && !meta)
            continue; // a file of no interest: no stat
        struct stat st;
        // Links are not followed here, so a link to a directory does not count as a directory and
        // is never descended into. A link that points back up the tree cannot make the walk
        // endless.
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since readdir
        if (S_ISDIR(st.st_mode)) {
            if (n != kPageDataDir) // the web page's data, rewritten by every run
                subdirs.push_back(n);
            continue;
        }
        if (!demo && !meta)
            continue;
        // A symbolic link to a file counts as that file.
        if (S_ISLNK(st.st_mode) && fstatat(fd, name, &st, 0) != 0)
            continue;
        // After a link has been followed, st describes its target, so size and time are those of
        // the real file. A link that leads to a directory is dropped here, as is anything else
        // that is not a regular file.
        if (!S_ISREG(st.st_mode))
            continue;
        if (demo) {
            Found f;
            f.rel = rel.empty() ? n : rel + "/" + n;
            f.size = static_cast<uint64_t>(st.st_size);
            f.mtime_ns = ns_of(st.st_mtim);
            w.demos.push_back(std::move(f));
        } else {
            metas[n] = {static_cast<int64_t>(st.st_size), ns_of(st.st_mtim)};
        }
    }
    closedir(d);
    // Done after the directory was read to its end, since readdir gives names in no fixed order
    // and a metadata file may come after its demo.
    for (size_t i = first; i < w.demos.size(); ++i) {
        Found &f = w.demos[i];
        // The bare file name, since metas is keyed by names without a directory. For a demo in the
        // root rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
        std::string m = metadata_path(f.rel.substr(f.rel.rfind('/') + 1));
        auto it = metas.find(m);
        if (it != metas.end()) {
            f.meta_size = it->second.first;
            f.meta_mtime_ns = it->second.second;
        }
    }
    // Makes the order of the directories independent of the file system.
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string &s : subdirs) {
        std::string sub = rel.empty() ? s : rel + "/" + s;
        struct stat st;
        // Looked up again right before the descent, so that the time recorded for the subdirectory
        // is from before its reading. One that has vanished or is no longer a directory is left
        // out without an error.
        if (lstat((w.root + "/" + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!walk_dir(w, sub, ns_of(st.st_mtim)))
            return false;
    }
    return true;
}

// The first directory on the path: "eu1/old/x" belongs to "eu1". A demo that lies directly in the
// root gives an empty string, which fits the column's NOT NULL.
std::string server_of(const std::string &rel) {
    size_t slash = rel.find('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// ---- reading and writing rows ---------------------------------------------

struct Writer {
    // The statements below are prepared on this connection, so a Writer has to be gone before its
    // Db is closed; update_index declares it after the Db for that reason.
    Db &db;
    Stmt insert, insert_name, insert_mark, remove, remove_names, remove_marks;
    explicit Writer(Db &d)
        : db(d), insert(d, insert_sql().c_str()),
          insert_name(d, "INSERT INTO names (demo, pos, name, clean_name, folded, server_time, sequence) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          insert_mark(d, "INSERT INTO marks (demo, pos, text, server_time, sequence, utc, epoch) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          remove(d, "DELETE FROM demos WHERE id = ?"), remove_names(d, "DELETE FROM names WHERE demo = ?"),
          remove_marks(d, "DELETE FROM marks WHERE demo = ?") {}
    // To be asked once after construction, since a constructor that prepares six statements has no
    // other way to report that one of them failed.
    bool ok() const {
        return insert.ok() && insert_name.ok() && insert_mark.ok() && remove.ok() && remove_names.ok() &&
               remove_marks.ok();
    }
    static std::string insert_sql() {
        std::string o = "INSERT INTO demos (" + column_list() + ") VALUES (NULL";
        // Starts at 1 because id is already written as NULL, which lets SQLite choose it. The
        // eight fixed columns thus bring seven parameters, and each entry of kColumns one more.
        for (size_t i = 1; i < kFixedColumns + sizeof kColumns / sizeof kColumns[0]; ++i)
            o += ", ?";
        return o + ")";
    }

    // Removes a demo with all that hangs on it. names and marks go first, so that no row refers to
    // a demo that no longer exists, whether or not the connection enforces the foreign keys.
    bool drop(int64_t id) {
        for (Stmt *s : {&remove_names, &remove_marks, &remove}) {
            s->bind(1, id);
            if (!s->run())
                return false;
        }
        return true;
    }

    // Writes the demo's row, then its names and marks under the new id. The demo's path must not
    // be in the table already, because the column is unique; a changed demo is dropped first. It
    // stops at the first statement that fails, and what was written before is left to the caller.
    bool add(const Found &f, const IndexedDemo &d) {
        // Folded as find folds names (name_key), so the index matches as find does.
        std::string folded = name_key(d.meta.meta.name) + '\n' + name_key(d.meta.meta.clean_name);
        // Parameters 1 to 7 follow column_list without its id. The size and times come from the
        // walk's Found, the rest from what read_demo made of the files.
        insert.bind(1, f.rel);
        insert.bind(2, server_of(f.rel));
        insert.bind(3, static_cast<int64_t>(f.size));
        insert.bind(4, f.mtime_ns);
        insert.bind(5, f.meta_size);
        insert.bind(6, f.meta_mtime_ns);
        // Both forms of the name in one text, parted by a newline: "Ace" with the clean name "Ace"
        // is stored as "ace", newline, "ace". name_key removes unprintable bytes, so a folded
        // search text holds no newline and cannot match across the two.
        insert.bind(7, folded);
        int i = static_cast<int>(kFixedColumns);
        for (const Column &c : kColumns) {
            // The alternative that the variant holds decides the binding: a number, a text, or
            // NULL for the monostate.
            Value v = c.get(d);
            if (const int64_t *n = std::get_if<int64_t>(&v))
                insert.bind(i, *n);
            else if (const std::string *s = std::get_if<std::string>(&v))
                insert.bind(i, *s);
            else
                insert.bind_null(i);
            ++i;
        }
        if (!insert.run())
            return false;
        // The id that SQLite chose for the row just inserted on this connection; the names and
        // marks below are tied to it.
        int64_t id = sqlite3_last_insert_rowid(db.get());
        const Metadata &m = d.meta.meta;
        // The position in the list is stored as pos and makes the key unique within a demo.
        // read_rows sorts by it, so the names come back in the order of the metadata, and the
        // marks below likewise.
        for (size_t k = 0; k < m.names.size(); ++k) {
            const MetaName &n = m.names[k];
            insert_name.bind(1, id);
            insert_name.bind(2, static_cast<int64_t>(k));
            insert_name.bind(3, n.name);
            insert_name.bind(4, n.clean_name);
            insert_name.bind(5, name_key(n.name) + '\n' + name_key(n.clean_name));
            insert_name.bind(6, n.server_time);
            insert_name.bind(7, n.sequence);
            if (!insert_name.run())
                return false;
        }
        for (size_t k = 0; k < m.marks.size(); ++k) {
            const MetaMark &mk = m.marks[k];
            insert_mark.bind(1, id);
            insert_mark.bind(2, static_cast<int64_t>(k));
            insert_mark.bind(3, mk.text);
            insert_mark.bind(4, mk.server_time);
            insert_mark.bind(5, mk.sequence);
            insert_mark.bind(6, mk.utc);
            insert_mark.bind(7, mk.epoch);
            if (!insert_mark.run())
                return false;
        }
        return true;
    }
};

// Reads the demo and its metadata file as they are now.
IndexedDemo read_demo(const std::string &root, const Found &f) {
    // Size and times are taken from the walk and not read again. If the file changes between the
    // walk and the scan, the row keeps the older figures, so the next run finds a difference and
    // reads the demo once more.
    IndexedDemo d;
    d.rel = f.rel;
    d.server = server_of(f.rel);
    d.size = f.size;
    d.mtime_ns = f.mtime_ns;
    std::string path = root + "/" + f.rel;
    d.scan = scan_headers(path);
    // The path has no column of its own; rel identifies the demo, here as in a row read back.
    d.scan.path.clear();
    if (f.meta_size)
        d.meta = read_metadata(metadata_path(path));
    // A metadata file that could not be read leaves only its status and error. Fields that were
    // filled before the failure are dropped, so that they do not reach the row as if they were
    // known.
    if (d.meta.status != MetaStatus::Ok)
        d.meta.meta = Metadata();
    return d;
}

// Holds an exclusive flock on the database file while it is updated; SQLite's
// own locks are fcntl locks on the same file and do not interact with it.
// The descriptor stays open until after the database is closed (closing any
// descriptor of the file would drop SQLite's fcntl locks).
struct RunLock {
    // Stays -1 until the file is open. Closing it also releases the flock, so the lock lasts
    // exactly as long as this object.
    int fd = -1;
    ~RunLock() {
        if (fd >= 0)
            ::close(fd);
    }
    // Creates the database file when there is none, because there has to be a file to lock. SQLite
    // takes an empty file as a new database, which prepare_schema then fills. False leaves the
    // reason in error.
    bool take(const std::string &db, bool &waited, void (*on_wait)(const std::string &), std::string &error) {
        fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            error = db + ": cannot open the index: " + errno_text(errno);
            return false;
        }
        // First tried without waiting, so that a wait can be announced before it begins; a
        // blocking call alone could not tell that another run holds the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK) {
            error = db + ": cannot lock the index: " + errno_text(errno);
            return false;
        }
        // Set before the blocking call, so the caller learns of the wait even if the lock then
        // fails. on_wait may be null.
        waited = true;
        if (on_wait)
            on_wait(db);
        // A signal can interrupt the wait with EINTR, which is no failure; the call is simply
        // repeated.
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                error = db + ": cannot lock the index: " + errno_text(errno);
                return false;
            }
        return true;
    }
};

// Decides by user_version: equal to kSchema is kept, greater is refused, lower is rebuilt empty. A
// new file has version 0 and takes the same way as an index of schema 1. After a rebuild no demo
// is known, so the run that follows reads every demo again.
bool prepare_schema(Db &db, const std::string &path, std::string &error) {
    int64_t version = -1;
    {
        Stmt v(db, "PRAGMA user_version"); // finalized before the tables may be dropped
        if (v.ok() && v.step() == SQLITE_ROW)
            version = v.integer(0);
    }
    if (version < 0) {
        error = path + ": not an index: " + db.last_error();
        return false;
    }
    if (version > kSchema) {
        error = path + ": made by a newer svrdemo (schema " + std::to_string(version) + "); this one reads " +
                std::to_string(kSchema);
        return false;
    }
    if (version == kSchema)
        return true;
    // A new file, or the schema of an older release: built anew.
    std::string sql = "BEGIN IMMEDIATE;"
                      "DROP TABLE IF EXISTS names; DROP TABLE IF EXISTS marks; DROP TABLE IF EXISTS demos;"
                      "DROP TABLE IF EXISTS dirs; DROP TABLE IF EXISTS info;" +
                      schema_sql() + "PRAGMA user_version = " + std::to_string(kSchema) + "; COMMIT;";
    // Dropping, creating and setting the version are one transaction, so an interrupted rebuild
    // leaves the former tables with their former version. names and marks are dropped before
    // demos, to which they refer.
    if (!db.exec(sql.c_str(), error)) {
        error = path + ": cannot create the index: " + error;
        db.exec("ROLLBACK", error);
        return false;
    }
    return true;
}

// A demo's row as the last run left it, reduced to what is compared with the walk. seen is set
// when the walk meets the path again; rows without it at the end belong to demos that are gone.
struct Known {
    int64_t id;
    int64_t size, mtime_ns;
    std::optional<int64_t> meta_size, meta_mtime_ns;
    bool seen = false;
};

} // namespace

// Brings the index in line with the archive: take the lock, withdraw the dirs rows, walk the tree,
// rewrite what differs and, last of all, write the dirs rows again. A run that fails on the way
// may leave rows it has committed, but dirs stays empty, so index_lookup refuses the index; the
// next run goes on from the rows that are there.
bool update_index(const std::string &archive, const std::string &db_path, IndexStats &stats, std::string &error,
                  void (*on_wait)(const std::string &)) {
    stats = IndexStats();
    Walk w;
    w.root = archive;
    // "/data//" becomes "/data", while "/" stays as it is. The paths built from the root would
    // otherwise hold doubled slashes.
    while (w.root.size() > 1 && w.root.back() == '/')
        w.root.pop_back();
    struct stat st;
    if (stat(w.root.c_str(), &st) != 0) {
        error = archive + ": " + errno_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = archive + ": not a directory";
        return false;
    }

    // Declared before db, so it is destroyed after it on every return: the descriptor is closed
    // only when SQLite has let go of the file.
    RunLock lock;
    if (!lock.take(db_path, stats.waited, on_wait, error))
        return false;
    Db db;
    if (!db.open(db_path, true, true, 60000, error))
        return false;
    if (!prepare_schema(db, db_path, error))
        return false;
    // Keeps the database's message before the ROLLBACK, which could replace it. Outside a
    // transaction the ROLLBACK itself fails, and that is ignored. It returns false so that callers
    // can return its result.
    auto fail = [&](const char *what) {
        error = db_path + ": " + what + ": " + db.last_error();
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        return false;
    };
    // While rows change, the index counts as current for no directory: a
    // reader falls back to scanning until the run has finished. The journal
    // is kept (truncated) between transactions, and this first write makes
    // it, so that the index's own files do not change the archive's folder
    // after the walk has seen it.
    if (!db.exec("PRAGMA journal_mode = TRUNCATE; BEGIN IMMEDIATE; DELETE FROM dirs; COMMIT;", error))
        return fail("cannot write the index");
    // Taken before the walk, so that a directory changed during the walk has a time later than
    // this or close to it. index_lookup measures the recorded times against it.
    const int64_t started = now_ns();

    // The folder as it is after the index's own files were made.
    if (stat(w.root.c_str(), &st) != 0) {
        error = archive + ": " + errno_text(errno);
        return false;
    }
    // A walk that failed ends the run before a demo's row is touched. Going on with a partial list
    // would remove every demo that the walk did not reach.
    if (!walk_dir(w, "", ns_of(st.st_mtim))) {
        error = w.error + " (the index is left as it was)";
        return false;
    }

    // All rows by path, read into memory first. The query is finished at the end of its block, so
    // no read is open on the table while it is being changed.
    std::unordered_map<std::string, Known> known;
    {
        Stmt q(db, "SELECT path, id, size, mtime_ns, meta_size, meta_mtime_ns FROM demos");
        if (!q.ok())
            return fail("cannot read the index");
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            known.emplace(q.text(0),
                          Known{q.integer(1), q.integer(2), q.integer(3), q.integer_or_null(4), q.integer_or_null(5)});
        // Without this check a read that broke off would look like a shorter table: the demos not
        // read would be taken for new, and their inserts would hit the unique path.
        if (rc != SQLITE_DONE)
            return fail("cannot read the index");
    }

    Writer wr(db);
    if (!wr.ok())
        return fail("cannot prepare the index");
    int in_batch = 0;
    auto batch = [&]() {
        if (in_batch == 0 && !db.exec("BEGIN IMMEDIATE", error))
            return false;
        if (++in_batch >= kBatch) {
            in_batch = 0;
            return db.exec("COMMIT", error);
        }
        return true;
    };

    for (const Found &f : w.demos) {
        auto it = known.find(f.rel);
        if (it != known.end()) {
            Known &k = it->second;
            k.seen = true;
            // All four have to agree for the files to be left unread. A demo stored without
            // metadata has an empty meta_size, so a metadata file of 512 bytes that has turned up
            // since makes the comparison fail and the demo is read again.
            if (k.size == static_cast<int64_t>(f.size) && k.mtime_ns == f.mtime_ns && k.meta_size == f.meta_size &&
                k.meta_mtime_ns == f.meta_mtime_ns) {
                ++stats.unchanged;
                continue;
            }
        }
        IndexedDemo d = read_demo(w.root, f);
        if (d.meta.status == MetaStatus::Broken || d.meta.status == MetaStatus::Newer ||
            d.meta.status == MetaStatus::IoError) {
            // Unreadable metadata is reported but does not stop the run: the demo still gets a
            // row, with the status and the error in it. A demo that has no metadata file is no
            // problem and is not listed.
            ++stats.broken_metadata;
            stats.problems.push_back(metadata_path(w.root + "/" + f.rel) + ": " + d.meta.error);
        }
        if (!batch())
            return fail("cannot write the index");
        // A changed demo is dropped and inserted anew, which also replaces its names and marks. It
        // gets a new id, so an id does not identify a demo from one run to the next.
        if (it != known.end()) {
            if (!wr.drop(it->second.id))
                return fail("cannot write the index");
            ++stats.changed;
        } else {
            ++stats.added;
        }
        if (!wr.add(f, d))
            return fail("cannot write the index");
    }
    // Rows whose path the walk did not meet: the demo was deleted, moved or renamed. A moved demo
    // has already been added under its new path by the loop above.
    for (const auto &kv : known) {
        if (kv.second.seen)
            continue;
        if (!batch() || !wr.drop(kv.second.id))
            return fail("cannot write the index");
        ++stats.removed;
    }
    // If in_batch is above zero, a transaction is still open and the closing rows join it;
    // otherwise one is begun here. Either way dirs and info are committed together and after the
    // rows of all demos, so a reader that finds the directories also finds the demos in them.
    if (in_batch == 0 && !db.exec("BEGIN IMMEDIATE", error))
        return fail("cannot write the index");
    {
        // In a block of their own, so that both statements are gone before the COMMIT.
        Stmt ins(db, "INSERT INTO dirs (path, mtime_ns) VALUES (?, ?)");
        Stmt info(db, "INSERT OR REPLACE INTO info (key, value) VALUES (?, ?)");
        if (!ins.ok() || !info.ok())
            return fail("cannot write the index");
        for (const auto &dir : w.dirs) {
            ins.bind(1, dir.first);
            ins.bind(2, dir.second);
            if (!ins.run())
                return fail("cannot write the index");
        }
        // The value column has no declared type, so it can hold this number and the path below
        // alike. index_lookup takes the index as unfinished when either of the two cannot be
        // found.
        info.bind(1, std::string("run_started_ns"));
        info.bind(2, started);
        if (!info.run())
            return fail("cannot write the index");
        info.bind(1, std::string("archive"));
        // The resolved path, because locate resolves the queried directory too and index_lookup
        // compares the two as text.
        info.bind(2, real_path(w.root));
        if (!info.run())
            return fail("cannot write the index");
    }
    if (!db.exec("COMMIT", error))
        return fail("cannot write the index");
    stats.demos = w.demos.size();
    return true;
}

// ---- reading ----------------------------------------------------------------

namespace {

// The rows of demos matching `where` (an SQL condition on demos with ?1, ?2,
// ... bound to `params`), with their names and marks, in id order.
bool read_rows(Db &db, const std::string &where, const std::vector<std::string> &params,
               const std::function<void(IndexedDemo &)> &each, std::string &error) {
    // The same condition selects the demos and, through this subquery, their names and marks. All
    // three statements thus have the same parameters, and one loop binds them all.
    std::string sub = "SELECT id FROM demos WHERE " + where;
    // Three queries read side by side in order of the demo's id, so only one demo is held at a
    // time. With demos 3 and 7 and names for 3, 3 and 7, the first two names go to demo 3 and the
    // third waits under the cursor until demo 7 comes.
    Stmt rows(db, ("SELECT " + column_list() + " FROM demos WHERE " + where + " ORDER BY id").c_str());
    Stmt names(db, ("SELECT demo, name, clean_name, server_time, sequence FROM names WHERE demo IN (" + sub +
                    ") ORDER BY demo, pos")
                       .c_str());
    Stmt marks(db, ("SELECT demo, text, server_time, sequence, utc, epoch FROM marks WHERE demo IN (" + sub +
                    ") ORDER BY demo, pos")
                       .c_str());
    if (!rows.ok() || !names.ok() || !marks.ok()) {
        error = "cannot read the index: " + db.last_error();
        return false;
    }
    for (Stmt *s : {&rows, &names, &marks})
        for (size_t i = 0; i < params.size(); ++i)
            s->bind(static_cast<int>(i + 1), params[i]);
    // names and marks are one row ahead: nrc and mrc tell whether their cursor stands on a row not
    // used yet. The first step has to come after the parameters are bound.
    int nrc = names.step(), mrc = marks.step(), rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        IndexedDemo d;
        int64_t id = rows.integer(0);
        d.rel = rows.text(1);
        d.server = rows.text(2);
        d.size = static_cast<uint64_t>(rows.integer(3));
        d.mtime_ns = rows.integer(4);
        // The first column after the fixed ones. Column 7, name_folded, serves the search alone
        // and is not read back.
        int c = static_cast<int>(kFixedColumns);
        for (const Column &col : kColumns) {
            Value v;
            // NULL leaves v as the monostate, from which the setters make an empty optional, 0 or
            // an empty text.
            switch (rows.type(c)) {
            case SQLITE_INTEGER: v = rows.integer(c); break;
            case SQLITE_NULL: break;
            default: v = rows.text(c); break;
            }
            // Called in the order of kColumns, on which the setters of the end columns depend.
            col.set(d, v);
            ++c;
        }
        d.meta_size = rows.integer_or_null(5);
        d.meta_mtime_ns = rows.integer_or_null(6);
        // Passes over names of a smaller id, for which no demo came; otherwise the cursor would
        // stay on such a row and all later demos would be left without names.
        while (nrc == SQLITE_ROW && names.integer(0) < id)
            nrc = names.step();
        while (nrc == SQLITE_ROW && names.integer(0) == id) {
            d.meta.meta.names.push_back({names.text(1), names.text(2), names.integer(3), names.integer(4)});
            nrc = names.step();
        }
        while (mrc == SQLITE_ROW && marks.integer(0) < id)
            mrc = marks.step();
        while (mrc == SQLITE_ROW && marks.integer(0) == id) {
            d.meta.meta.marks.push_back(
                {marks.text(1), marks.integer(2), marks.integer(3), marks.text(4), marks.integer(5)});
            mrc = marks.step();
        }
        // The record is not used after this call, so the callee may move from it, as index_lookup
        // does.
        each(d);
    }
    // A names or marks cursor that still stands on a row is accepted; any other result than the
    // end is an error. Demos that were read before it have already been passed to each, so after
    // false the caller has to treat what it gathered as incomplete.
    if (rc != SQLITE_DONE || (nrc != SQLITE_DONE && nrc != SQLITE_ROW) || (mrc != SQLITE_DONE && mrc != SQLITE_ROW)) {
        error = "cannot read the index: " + db.last_error();
        return false;
    }
    return true;
}

// The index of q.dir: q.db, or the first ".svrdemo.sqlite" at or above it.
bool locate(const IndexQuery &q, std::string &db, std::string &archive, std::string &prefix, std::string &why) {
    // Resolves links and relative parts, so that going up by cutting at slashes follows the real
    // tree. An empty result means failure, and errno then tells the reason.
    std::string dir = real_path(q.dir);
    if (dir.empty()) {
        why = q.dir + ": " + errno_text(errno);
        return false;
    }
    if (!q.db.empty()) {
        db = q.db;
        archive.clear(); // from the index itself
    } else {
        // From /srv/demos/eu1 the places tried are that directory, /srv/demos, /srv and /. The
        // nearest index wins, and the directory in which it lies is taken as the archive.
        for (std::string at = dir;;) {
            std::string candidate = (at == "/" ? "" : at) + "/" + kIndexFileName;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                db = candidate;
                archive = at;
                break;
            }
            if (at == "/") {
                why = "no index at or above " + q.dir;
                return false;
            }
            size_t slash = at.rfind('/');
            // The parent of "/srv" is "/"; cutting at position 0 would give an empty path instead.
            at = slash == 0 ? "/" : at.substr(0, slash);
        }
    }
    // At this point still the absolute path of the queried directory; index_lookup turns it into
    // one relative to the archive.
    prefix = dir;
    return true;
}

} // namespace

// Answers from the index only if it still describes the directory; on false, why_not says why and
// the caller has to read the files. On success below[i] is the path of out[i] relative to q.dir.
// The rows are candidates and not the final answer: at most the name has been narrowed down, and
// demos without readable metadata are included whatever their name. total, which may be null,
// counts all demos below the directory before that narrowing.
bool index_lookup(const IndexQuery &q, std::vector<IndexedDemo> &out, std::vector<std::string> &below,
                  std::string &why_not, uint64_t *total) {
    out.clear();
    below.clear();
    std::string db_path, archive, dir, err;
    if (!locate(q, db_path, archive, dir, why_not))
        return false;
    Db db;
    if (!db.open(db_path, false, false, 5000, why_not))
        return false;
    db.exec("PRAGMA mmap_size = 1073741824", err); // read in place, not copied page by page
    {
        Stmt v(db, "PRAGMA user_version");
        // Here an older schema is refused as well: reading does not rebuild, and the columns would
        // not fit column_list.
        if (!v.ok() || v.step() != SQLITE_ROW || v.integer(0) != kSchema) {
            why_not = db_path + ": not an index of this svrdemo";
            return false;
        }
    }
    // Read in one transaction, so that a run that commits meanwhile is not
    // seen half.
    if (!db.exec("BEGIN", err)) {
        why_not = db_path + ": " + err;
        return false;
    }
    int64_t started = 0;
    {
        Stmt info(db, "SELECT key, value FROM info");
        if (!info.ok()) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
        while (info.step() == SQLITE_ROW) {
            std::string k = info.text(0);
            // The stored archive path is used only when locate left archive empty, that is when
            // q.db named the index. An index found by going up keeps the directory in which it was
            // found, so an archive moved together with its index can still be read.
            if (k == "run_started_ns")
                started = info.integer(1);
            else if (k == "archive" && archive.empty())
                archive = info.text(1);
        }
    }
    // Covers an index whose first run has not reached its end. During a later run the info rows of
    // the former one are still there, and the empty dirs table gives it away instead.
    if (archive.empty() || started == 0) {
        why_not = db_path + ": no finished run of svrdemo index";
        return false;
    }
    std::string prefix;
    // With the archive /srv/demos, the directory /srv/demos/eu1/old gives "eu1/old". The check for
    // a slash at the border keeps out /srv/demos2, which merely begins with the same text. For the
    // archive "/" the border is the leading slash itself.
    if (dir == archive) {
        prefix.clear();
    } else if (dir.size() > archive.size() && dir.compare(0, archive.size(), archive) == 0 &&
               (archive == "/" || dir[archive.size()] == '/')) {
        prefix = dir.substr(archive == "/" ? 1 : archive.size() + 1);
    } else {
        why_not = q.dir + ": not below the archive of " + db_path;
        return false;
    }

    // Every directory below dir as the run saw it, settled before it.
    std::string lo = prefix + "/", hi = prefix + "0";
    {
        // '0' is the byte that follows '/', so the range from lo up to but not including hi holds
        // just the paths that begin with the prefix and a slash. For "eu1" it runs from "eu1/" to
        // "eu10": "eu1/old" is inside, "eu1-b" sorts before it and "eu10" is left out. Unlike a
        // LIKE it needs no escaping of the prefix.
        Stmt dirs(db, prefix.empty() ? "SELECT path, mtime_ns FROM dirs"
                                     : "SELECT path, mtime_ns FROM dirs WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
        if (!dirs.ok()) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
        if (!prefix.empty()) {
            dirs.bind(1, prefix);
            dirs.bind(2, lo);
            dirs.bind(3, hi);
        }
        bool self = false;
        while (dirs.step() == SQLITE_ROW) {
            std::string rel = dirs.text(0);
            int64_t m = dirs.integer(1);
            // The directory itself has to be among the rows. If none come at all, the loop has
            // found no difference either, and without this an index under revision would pass as
            // current. For the archive's root both texts are empty.
            self = self || rel == prefix;
            struct stat st;
            std::string path = rel.empty() ? archive : archive + "/" + rel;
            // Adding, removing or renaming an entry changes the time of its directory, so an equal
            // time means the same set of files. It says nothing about the content of the files,
            // which is why some demos are checked one by one further down.
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ns_of(st.st_mtim) != m) {
                why_not = path + ": changed since the index was made";
                return false;
            }
            // With a run started at 100 s and a settling time of 2 s, a directory last changed at
            // 98.5 s is refused and one changed at 98 s is accepted. The refusal lasts until a
            // later run has recorded the directory.
            if (m > started - kSettleNs) {
                why_not = path + ": changed while the index was made";
                return false;
            }
        }
        if (!self) {
            why_not = q.dir + ": not in the index (or an index run is under way)";
            return false;
        }
    }

    // "1" is a condition that holds for every row, so that further ones can be added with AND in
    // both cases.
    std::string where = prefix.empty() ? "1" : "(path >= ?1 AND path < ?2)";
    std::string folded = name_key(q.name);
    // When this is false, the rows are not narrowed by name at all, and the caller receives every
    // demo below the directory.
    bool by_name = !q.name.empty() && strip_colours(q.name) == q.name;
    if (by_name) {
        // Names are matched on their folded forms; a text that folding would
        // change (colour codes, bytes outside printable ASCII) is left to the caller.
        std::string esc;
        // %, _ and the backslash have a meaning in a LIKE pattern and are escaped to stand for
        // themselves: "a_b" becomes "%a\_b%" and does not match "axb".
        for (char c : folded) {
            if (c == '%' || c == '_' || c == '\\')
                esc += '\\';
            esc += c;
        }
        folded = "%" + esc + "%";
    }
    std::vector<std::string> params;
    if (!prefix.empty())
        params = {lo, hi};
    // Counted before the name condition is added to where, and within the same transaction as the
    // rows, so both describe the same state of the index.
    if (total) {
        Stmt count(db, ("SELECT count(*) FROM demos WHERE " + where).c_str());
        if (!count.ok()) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i)
            count.bind(static_cast<int>(i + 1), params[i]);
        *total = count.step() == SQLITE_ROW ? static_cast<uint64_t>(count.integer(0)) : 0;
    }
    if (by_name) {
        // Demos without readable metadata are matched on their file names
        // by the caller: always handed over.
        // Each part reads an index of its own, not the rows.
        where += std::string(" AND id IN (SELECT id FROM demos WHERE meta_status != 'ok' UNION SELECT id FROM demos ") +
                 "WHERE name_folded LIKE ?N ESCAPE '\\' UNION SELECT demo FROM names WHERE folded LIKE ?N ESCAPE '\\')";
        // The number of the name's parameter depends on what came before it: 3 after the two ends
        // of the range, 1 when the whole archive is searched. It stands twice in the condition
        // under the same number, so it is bound once.
        params.push_back(folded);
        std::string n = "?" + std::to_string(params.size());
        // The numbered form no longer contains "?N", so each turn leaves one less and the loop
        // ends.
        for (size_t at; (at = where.find("?N")) != std::string::npos;)
            where.replace(at, 2, n);
    }
    std::vector<IndexedDemo> rows;
    if (!read_rows(
            db, where, params, [&](IndexedDemo &d) { rows.push_back(std::move(d)); }, why_not))
        return false;
    // Demos the run could not count as finished must still be as it saw them.
    for (const IndexedDemo &d : rows) {
        // Writing to a file does not change the time of its directory, so a recording that goes on
        // would not be noticed by the check above. Only demos with readable metadata, a state
        // other than "recording" and a scan that was not cut short are spared the two stats below.
        bool settled =
            d.meta.status == MetaStatus::Ok && d.meta.meta.state != "recording" && d.scan.state != State::CutShort;
        if (settled)
            continue;
        std::string path = archive + "/" + d.rel;
        FileInfo fi = file_info(path);
        if (!fi.ok || fi.size != d.size || ns_of(fi.mtime) != d.mtime_ns) {
            why_not = path + ": changed since the index was made";
            return false;
        }
        FileInfo mi = file_info(metadata_path(path));
        // First whether the metadata file exists now as it did then, then its size and time. The
        // stored values are dereferenced only when the file exists and the first test has shown
        // that they are there.
        if (mi.ok != d.meta_size.has_value() ||
            (mi.ok && (static_cast<int64_t>(mi.size) != *d.meta_size || ns_of(mi.mtime) != *d.meta_mtime_ns))) {
            why_not = metadata_path(path) + ": changed since the index was made";
            return false;
        }
    }
    // In path order, as a walk of the folder gives them.
    std::sort(rows.begin(), rows.end(), [](const IndexedDemo &a, const IndexedDemo &b) { return a.rel < b.rel; });
    for (IndexedDemo &d : rows) {
        // With the prefix "eu1", "eu1/old/x" becomes "old/x"; the 1 is the slash. This has to be
        // done before d is moved away in the next statement.
        below.push_back(prefix.empty() ? d.rel : d.rel.substr(prefix.size() + 1));
        out.push_back(std::move(d));
    }
    return true;
}

// Hands over every demo of the index in id order, as the rows have it and without comparing them
// with the files on disk. If it returns false, each may already have been called for some of the
// demos.
bool index_each(const std::string &db_path, const std::function<void(const IndexedDemo &)> &each, std::string &error) {
    Db db;
    if (!db.open(db_path, false, false, 60000, error))
        return false;
    // The three queries of read_rows run in this one transaction, so the names and marks belong to
    // the same state of the index as the demos even if a run commits in between.
    if (!db.exec("BEGIN", error))
        return false;
    if (!read_rows(
            db, "1", {}, [&](IndexedDemo &d) { each(d); }, error)) {
        error = db_path + ": " + error;
        return false;
    }
    return true;
}

} // namespace svrdemo
