// The index's reads: the rows that find and the web page ask for, from the
// index at or above a folder, with whether it is current for every demo.
#include "index.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include "find.h"
#include "index_db.h"
#include "index_rows.h"
#include "index_walk.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using namespace idx;
using detail::errno_text;

namespace {

// The rows of demos matching `where` (an SQL condition on demos with ?1, ?2,
// ... bound to `params`), with their names and marks, in id order.
bool read_rows(Db &db, const std::string &where, const std::vector<std::string> &params,
               const std::function<void(IndexedDemo &)> &each, std::string &error) {
    std::string sub = "SELECT id FROM demos WHERE " + where;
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
    int nrc = names.step(), mrc = marks.step(), rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        IndexedDemo d;
        int64_t id = rows.integer(0);
        d.rel = rows.text(1);
        d.server = rows.text(2);
        d.size = static_cast<uint64_t>(rows.integer(3));
        d.mtime_ns = rows.integer(4);
        int c = static_cast<int>(kFixedColumns);
        for (const Column &col : kColumns) {
            Value v;
            switch (rows.type(c)) {
            case SQLITE_INTEGER: v = rows.integer(c); break;
            case SQLITE_NULL: break;
            default: v = rows.text(c); break;
            }
            col.set(d, v);
            ++c;
        }
        d.meta_size = rows.integer_or_null(5);
        d.meta_mtime_ns = rows.integer_or_null(6);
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
        each(d);
    }
    if (rc != SQLITE_DONE || (nrc != SQLITE_DONE && nrc != SQLITE_ROW) || (mrc != SQLITE_DONE && mrc != SQLITE_ROW)) {
        error = "cannot read the index: " + db.last_error();
        return false;
    }
    return true;
}

// The index of q.dir: q.db, or the first ".svrdemo.sqlite" at or above it.
bool locate(const IndexQuery &q, std::string &db, std::string &archive, std::string &prefix, std::string &why) {
    std::string dir = real_path(q.dir);
    if (dir.empty()) {
        why = q.dir + ": " + errno_text(errno);
        return false;
    }
    if (!q.db.empty()) {
        db = q.db;
        archive.clear(); // from the index itself
    } else {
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
            at = slash == 0 ? "/" : at.substr(0, slash);
        }
    }
    prefix = dir;
    return true;
}

// Opens the index read-only, checks its schema, and begins the one
// transaction of the reads, so that a run that commits meanwhile is not
// seen half.
bool open_for_reading(Db &db, const std::string &db_path, std::string &why_not) {
    std::string err;
    if (!db.open(db_path, false, false, 5000, why_not))
        return false;
    db.exec("PRAGMA mmap_size = 1073741824", err); // read in place, not copied page by page
    {
        Stmt v(db, "PRAGMA user_version");
        if (!v.ok() || v.step() != SQLITE_ROW || v.integer(0) != kSchema) {
            why_not = db_path + ": not an index of this svrdemo";
            return false;
        }
    }
    if (!db.exec("BEGIN", err)) {
        why_not = db_path + ": " + err;
        return false;
    }
    return true;
}

// The archive the last finished run indexed (unless already known) and when
// that run started.
bool last_run(Db &db, const std::string &db_path, std::string &archive, int64_t &started, std::string &why_not) {
    started = 0;
    {
        Stmt info(db, "SELECT key, value FROM info");
        if (!info.ok()) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
        while (info.step() == SQLITE_ROW) {
            std::string k = info.text(0);
            if (k == "run_started_ns")
                started = info.integer(1);
            else if (k == "archive" && archive.empty())
                archive = info.text(1);
        }
    }
    if (archive.empty() || started == 0) {
        why_not = db_path + ": no finished run of svrdemo index";
        return false;
    }
    return true;
}

// The folder `dir` as a path relative to `archive` ("" for the archive
// itself); false when it is not at or below it.
bool relative_to(const std::string &dir, const std::string &archive, std::string &prefix) {
    if (dir == archive) {
        prefix.clear();
    } else if (dir.size() > archive.size() && dir.compare(0, archive.size(), archive) == 0 &&
               (archive == "/" || dir[archive.size()] == '/')) {
        prefix = dir.substr(archive == "/" ? 1 : archive.size() + 1);
    } else {
        return false;
    }
    return true;
}

// Every directory at and below `prefix` as the run saw it, settled before
// the run started. [lo, hi) are the paths below it.
bool dirs_current(Db &db, const IndexQuery &q, const std::string &db_path, const std::string &archive,
                  const std::string &prefix, const std::string &lo, const std::string &hi, int64_t started,
                  std::string &why_not) {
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
        self = self || rel == prefix;
        struct stat st;
        std::string path = rel.empty() ? archive : archive + "/" + rel;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ns_of(st.st_mtim) != m) {
            why_not = path + ": changed since the index was made";
            return false;
        }
        if (m > started - kSettleNs) {
            why_not = path + ": changed while the index was made";
            return false;
        }
    }
    if (!self) {
        why_not = q.dir + ": not in the index (or an index run is under way)";
        return false;
    }
    return true;
}

// The number of demos matching `where` with `params`.
bool count_rows(Db &db, const std::string &db_path, const std::string &where, const std::vector<std::string> &params,
                uint64_t &total, std::string &why_not) {
    Stmt count(db, ("SELECT count(*) FROM demos WHERE " + where).c_str());
    if (!count.ok()) {
        why_not = db_path + ": " + db.last_error();
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i)
        count.bind(static_cast<int>(i + 1), params[i]);
    total = count.step() == SQLITE_ROW ? static_cast<uint64_t>(count.integer(0)) : 0;
    return true;
}

// Narrows `where` to the demos that may match the player name `name`:
// matched on their folded forms in the index; a name that folding would
// change (colour codes, bytes outside printable ASCII) is left to the
// caller. Demos without readable metadata are matched on their file names by
// the caller: always handed over.
void narrow_by_name(const std::string &name, std::string &where, std::vector<std::string> &params) {
    if (name.empty() || strip_colours(name) != name)
        return;
    std::string esc;
    for (char c : name_key(name)) {
        if (c == '%' || c == '_' || c == '\\')
            esc += '\\';
        esc += c;
    }
    // Each part reads an index of its own, not the rows.
    where += std::string(" AND id IN (SELECT id FROM demos WHERE meta_status != 'ok' UNION SELECT id FROM demos ") +
             "WHERE name_folded LIKE ?N ESCAPE '\\' UNION SELECT demo FROM names WHERE folded LIKE ?N ESCAPE '\\')";
    params.push_back("%" + esc + "%");
    std::string n = "?" + std::to_string(params.size());
    for (size_t at; (at = where.find("?N")) != std::string::npos;)
        where.replace(at, 2, n);
}

// Demos the run could not count as finished must still be as it saw them.
bool unsettled_unchanged(const std::vector<IndexedDemo> &rows, const std::string &archive, std::string &why_not) {
    for (const IndexedDemo &d : rows) {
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
        if (mi.ok != d.meta_size.has_value() ||
            (mi.ok && (static_cast<int64_t>(mi.size) != *d.meta_size || ns_of(mi.mtime) != *d.meta_mtime_ns))) {
            why_not = metadata_path(path) + ": changed since the index was made";
            return false;
        }
    }
    return true;
}

} // namespace

bool index_lookup(const IndexQuery &q, std::vector<IndexedDemo> &out, std::vector<std::string> &below,
                  std::string &why_not, uint64_t *total) {
    out.clear();
    below.clear();
    std::string db_path, archive, dir;
    if (!locate(q, db_path, archive, dir, why_not))
        return false;
    Db db;
    int64_t started = 0;
    if (!open_for_reading(db, db_path, why_not) || !last_run(db, db_path, archive, started, why_not))
        return false;
    std::string prefix;
    if (!relative_to(dir, archive, prefix)) {
        why_not = q.dir + ": not below the archive of " + db_path;
        return false;
    }
    std::string lo = prefix + "/", hi = prefix + "0";
    if (!dirs_current(db, q, db_path, archive, prefix, lo, hi, started, why_not))
        return false;

    std::string where = prefix.empty() ? "1" : "(path >= ?1 AND path < ?2)";
    std::vector<std::string> params;
    if (!prefix.empty())
        params = {lo, hi};
    if (total && !count_rows(db, db_path, where, params, *total, why_not))
        return false;
    narrow_by_name(q.name, where, params);
    std::vector<IndexedDemo> rows;
    if (!read_rows(
            db, where, params, [&](IndexedDemo &d) { rows.push_back(std::move(d)); }, why_not))
        return false;
    if (!unsettled_unchanged(rows, archive, why_not))
        return false;
    // In path order, as a walk of the folder gives them.
    std::sort(rows.begin(), rows.end(), [](const IndexedDemo &a, const IndexedDemo &b) { return a.rel < b.rel; });
    for (IndexedDemo &d : rows) {
        below.push_back(prefix.empty() ? d.rel : d.rel.substr(prefix.size() + 1));
        out.push_back(std::move(d));
    }
    return true;
}

bool index_each(const std::string &db_path, const std::function<void(const IndexedDemo &)> &each, std::string &error) {
    Db db;
    if (!db.open(db_path, false, false, 60000, error))
        return false;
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
