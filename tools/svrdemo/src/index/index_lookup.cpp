// The index's reads: the rows that find and the web page ask for, from the
// index of an archive's own folder (or --db), with the stamps of every row.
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

// The index of q.dir: q.db, or dir's own (never one above it), not
// through a symbolic link.
bool locate(const IndexQuery &q, std::string &db, std::string &archive, std::string &dir, std::string &why) {
    dir = real_path(q.dir);
    if (dir.empty()) {
        why = q.dir + ": " + errno_text(errno);
        return false;
    }
    std::string shown = q.dir;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    if (!q.db.empty()) {
        db = q.db;
        archive.clear(); // from the index itself
    } else {
        db = (shown == "/" ? "" : shown) + "/" + kIndexFileName;
        archive = dir;
    }
    struct stat st;
    if (lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = db + ": no index";
        return false;
    }
    return true;
}

} // namespace

bool index_rows(const IndexQuery &q, const std::function<void(IndexedDemo &, const std::string &)> &each,
                std::string &why_not, IndexView *view) {
    std::string db_path, archive, dir, err;
    if (!locate(q, db_path, archive, dir, why_not))
        return false;
    Db db;
    if (!db.open(db_path, false, false, 5000, why_not))
        return false;
    {
        Stmt v(db, "PRAGMA user_version");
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
    std::string prefix;
    if (dir == archive) {
        prefix.clear();
    } else if (dir.size() > archive.size() && dir.compare(0, archive.size(), archive) == 0 &&
               (archive == "/" || dir[archive.size()] == '/')) {
        prefix = dir.substr(archive == "/" ? 1 : archive.size() + 1);
    } else {
        why_not = q.dir + ": not below the archive of " + db_path;
        return false;
    }
    const std::string lo = prefix + "/", hi = prefix + "0";
    std::string where = prefix.empty() ? "1" : "(path >= ?1 AND path < ?2)";
    std::vector<std::string> params;
    if (!prefix.empty())
        params = {lo, hi};
    const size_t cut = prefix.empty() ? 0 : prefix.size() + 1;

    if (view) {
        view->run_started_ns = started;
        view->rows.clear();
        Stmt st(db, ("SELECT path, size, mtime_ns, ctime_ns, ino, meta_size, meta_mtime_ns, meta_ctime_ns, meta_ino, "
                     "state, meta_status, meta_state FROM demos WHERE " +
                     where)
                        .c_str());
        if (!st.ok()) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i)
            st.bind(static_cast<int>(i + 1), params[i]);
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            IndexView::Row r;
            r.demo = {st.integer(1), st.integer(2), st.integer(3), st.integer(4)};
            if (!st.is_null(5))
                r.meta = FileStamp{st.integer(5), st.integer(6), st.integer(7), st.integer(8)};
            r.live = st.text(9) == state_name(State::Recording) || (st.text(10) == "ok" && st.text(11) == "recording");
            view->rows.emplace(st.text(0).substr(cut), r);
        }
        if (rc != SQLITE_DONE) {
            why_not = db_path + ": " + db.last_error();
            return false;
        }
    }

    std::string folded = name_key(q.name);
    bool by_name = !q.name.empty() && strip_colours(q.name) == q.name;
    if (by_name) {
        // Names are matched on their folded forms; a text that folding would
        // change (colour codes, bytes outside printable ASCII) is left to the caller.
        std::string esc;
        for (char c : folded) {
            if (c == '%' || c == '_' || c == '\\')
                esc += '\\';
            esc += c;
        }
        folded = "%" + esc + "%";
        // Demos without readable metadata are matched on their file names
        // by the caller: always handed over.
        // Each part reads an index of its own, not the rows.
        where += std::string(" AND id IN (SELECT id FROM demos WHERE meta_status != 'ok' UNION SELECT id FROM demos ") +
                 "WHERE name_folded LIKE ?N ESCAPE '\\' UNION SELECT demo FROM names WHERE folded LIKE ?N ESCAPE '\\')";
        params.push_back(folded);
        std::string n = "?" + std::to_string(params.size());
        for (size_t at; (at = where.find("?N")) != std::string::npos;)
            where.replace(at, 2, n);
    }
    if (!each)
        return true;
    return read_rows(
        db, where, params, [&](IndexedDemo &d) { each(d, d.rel.substr(cut)); }, why_not);
}

bool index_lookup(const IndexQuery &q, std::vector<IndexedDemo> &out, std::vector<std::string> &below,
                  std::string &why_not, IndexView *view) {
    out.clear();
    below.clear();
    std::vector<std::pair<std::string, IndexedDemo>> rows;
    if (!index_rows(
            q, [&](IndexedDemo &d, const std::string &rel) { rows.emplace_back(rel, std::move(d)); }, why_not, view))
        return false;
    // In path order, as a walk of the folder gives them.
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &r : rows) {
        below.push_back(r.first);
        out.push_back(std::move(r.second));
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
