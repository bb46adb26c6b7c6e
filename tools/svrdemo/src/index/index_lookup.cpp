// The index's reads: the rows that find and the web page ask for, from the
// index of an archive's own folder (or --db), with the stamps of every row
// and of every folder.
#include "index.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

#include "find.h"
#include "index_db.h"
#include "index_read.h"
#include "index_rows.h"
#include "index_walk.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using namespace idx;
using detail::errno_text;

// Reads whole demos as a merge of three queries that share one condition: the demos in id order,
// and their names and marks ordered by demo and then pos. One pass over each is enough, with no
// query per demo. `where` is spliced into the SQL as text, so values belong in `params`. When a
// step fails midway, `each` has already been called for the earlier demos, although the result is
// false.
bool idx::read_rows(Db &db, const std::string &where, const std::vector<std::string> &params,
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
    // The condition appears once in each statement, so each needs its own full set of bindings; ?1
    // is params[0].
    for (Stmt *s : {&rows, &names, &marks})
        for (size_t i = 0; i < params.size(); ++i)
            s->bind(static_cast<int>(i + 1), params[i]);
    // nrc and mrc say whether names and marks stand on a row not yet used. Both are stepped once
    // up front so that the loops below can look at the next demo id before taking the row.
    int nrc = names.step(), mrc = marks.step(), rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        IndexedDemo d;
        int64_t id = rows.integer(0);
        d.rel = rows.text(1);
        d.server = rows.text(2);
        d.size = static_cast<uint64_t>(rows.integer(3));
        d.mtime_ns = rows.integer(4);
        // From here on the result columns must follow kColumns in the same order as column_list()
        // names them, because c only counts along.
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
        // Passes over names of a smaller id, whose demo gave no row of its own. Without this the
        // merge would stay stuck on them, and the later demos would get no names.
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
        // d is built anew for each row, so the callback may move out of it.
        each(d);
    }
    // The demos must have been read to their end. Names or marks may still stand on an unused row,
    // as those past the last demo's id are never stepped over; any other code is an error.
    if (rc != SQLITE_DONE || (nrc != SQLITE_DONE && nrc != SQLITE_ROW) || (mrc != SQLITE_DONE && mrc != SQLITE_ROW)) {
        error = "cannot read the index: " + db.last_error();
        return false;
    }
    return true;
}

namespace {

// The index of q.dir: q.db, or dir's own (never one above it), not
// through a symbolic link.
bool locate(const IndexQuery &q, std::string &db, std::string &archive, std::string &dir, std::string &why) {
    dir = real_path(q.dir);
    if (dir.empty()) {
        why = q.dir + ": " + errno_text(errno);
        return false;
    }
    // The path is built from the folder as the caller wrote it, less its trailing slashes:
    // "demos//" gives "demos/" and the index's file name. "/" is kept by the loop and then
    // replaced by "", so that the path does not begin with two slashes.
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
    // lstat looks at the last component itself, so a link in place of the index is refused here;
    // links among the folders above it are still followed.
    if (lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = db + ": no index";
        return false;
    }
    return true;
}

// A stamp from four columns from `c` on (null: none).
std::optional<FileStamp> stamp_at(const Stmt &s, int c) {
    // The first column alone decides whether there is a stamp. The four must be selected as size,
    // mtime, ctime and inode, the order used by kViewColumns and by folders().
    if (s.is_null(c))
        return std::nullopt;
    return FileStamp{s.integer(c), s.integer(c + 1), s.integer(c + 2), s.integer(c + 3)};
}

} // namespace

// Sets prefix_, name_ and started_, on which the other reads depend, so it has to succeed before
// they are called.
bool idx::IndexReader::open(const IndexQuery &q, std::string &why_not) {
    std::string archive, dir, err;
    if (!locate(q, path_, archive, dir, why_not))
        return false;
    if (!db_.open(path_, false, false, 5000, why_not))
        return false;
    {
        Stmt v(db_, "PRAGMA user_version");
        if (!v.ok() || v.step() != SQLITE_ROW || v.integer(0) != kSchema) {
            why_not = path_ + ": not an index of this svrdemo";
            return false;
        }
    }
    // The ids asked for are kept in memory, in a table of this connection
    // alone; the index itself is only read.
    if (!db_.exec("PRAGMA temp_store = MEMORY; BEGIN", err)) {
        why_not = path_ + ": " + err;
        return false;
    }
    {
        Stmt info(db_, "SELECT key, value FROM info");
        if (!info.ok()) {
            why_not = path_ + ": " + db_.last_error();
            return false;
        }
        while (info.step() == SQLITE_ROW) {
            std::string k = info.text(0);
            if (k == "run_started_ns")
                started_ = info.integer(1);
            else if (k == "archive" && archive.empty())
                archive = info.text(1);
        }
    }
    if (archive.empty() || started_ == 0) {
        why_not = path_ + ": no finished run of svrdemo index";
        return false;
    }
    // With the archive "/srv/demos", the folder "/srv/demos/2024/ctf" gives the prefix "2024/ctf".
    // "/srv/demos2" begins with the same text but is refused, because the character after it is
    // '2' and not '/'. The root already ends in its slash, so only one character is cut there.
    if (dir == archive) {
        prefix_.clear();
    } else if (dir.size() > archive.size() && dir.compare(0, archive.size(), archive) == 0 &&
               (archive == "/" || dir[archive.size()] == '/')) {
        prefix_ = dir.substr(archive == "/" ? 1 : archive.size() + 1);
    } else {
        why_not = q.dir + ": not below the archive of " + path_;
        return false;
    }
    // Names are matched on their folded forms; a text that folding would
    // change (colour codes, bytes outside printable ASCII) is left to the
    // caller, as every other filter.
    name_.clear();
    if (!q.name.empty() && strip_colours(q.name) == q.name) {
        // LIKE's wildcards and the escape character itself are escaped, to match literally: the
        // key "a_b" becomes "%a\_b%". This relies on the ESCAPE clause in rows().
        for (char c : name_key(q.name)) {
            if (c == '%' || c == '_' || c == '\\')
                name_ += '\\';
            name_ += c;
        }
        name_ = "%" + name_ + "%";
    }
    return true;
}

// A range of paths stands for "below the folder". For the prefix "2024" it runs from "2024/" up to
// but not including "20240", which takes in "2024/a.dm_84" and leaves out "2024-old/a.dm_84" and
// the folder "2024" itself. The placeholders are numbered from the size of `params`, so conditions
// added earlier keep their numbers.
std::string idx::IndexReader::below(const char *col, std::vector<std::string> &params) const {
    if (prefix_.empty())
        return "1";
    params.push_back(prefix_ + "/");
    params.push_back(prefix_ + "0"); // '0' follows '/'
    const std::string lo = "?" + std::to_string(params.size() - 1), hi = "?" + std::to_string(params.size());
    return std::string("(") + col + " >= " + lo + " AND " + col + " < " + hi + ")";
}

// The columns of a ViewRow but `wanted`, from the covering index alone.
static const char *const kViewColumns =
    "id, path, size, mtime_ns, ctime_ns, ino, meta_size, meta_mtime_ns, meta_ctime_ns, "
    "meta_ino, state = 'recording' OR (meta_status = 'ok' AND meta_state = 'recording')";

// The numbers are positions in kViewColumns and must change with it. `cut` drops the prefix and
// its slash, which is sound only for paths selected below the folder.
static ViewRow view_row(const Stmt &st, size_t cut) {
    ViewRow r;
    r.id = st.integer(0);
    r.rel = st.text(1).substr(cut);
    r.demo = *stamp_at(st, 2);
    r.meta = stamp_at(st, 6);
    r.live = st.integer(10) != 0;
    return r;
}

// The name condition is used in one of two places. Normally it is a result column, so every row
// comes back with `wanted` worked out; with wanted_only it moves to the WHERE clause and the
// column is a constant 1.
bool idx::IndexReader::rows(std::vector<ViewRow> &out, bool wanted_only, std::string &error) {
    out.clear();
    std::vector<std::string> params;
    std::string sql = std::string("SELECT ") + kViewColumns + ", ";
    std::string cond = "1";
    if (!name_.empty()) {
        // Demos without readable metadata are matched on their file names
        // by the caller: always wanted.
        params.push_back(name_);
        // The pattern is ?1 and is used twice under that number; the bounds that below() adds then
        // become ?2 and ?3.
        const std::string n = "?" + std::to_string(params.size());
        cond = "(meta_status != 'ok' OR name_folded LIKE " + n +
               " ESCAPE '\\' OR id IN (SELECT demo FROM names WHERE "
               "folded LIKE " +
               n + " ESCAPE '\\'))";
    }
    sql += (wanted_only ? "1" : cond) + " FROM demos WHERE " + below("path", params);
    if (wanted_only && cond != "1")
        sql += " AND (" + cond + " OR state = 'recording' OR (meta_status = 'ok' AND meta_state = 'recording'))";
    sql += " ORDER BY path";
    Stmt st(db_, sql.c_str());
    if (!st.ok()) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i)
        st.bind(static_cast<int>(i + 1), params[i]);
    const size_t cut = this->cut();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        out.push_back(view_row(st, cut));
        out.back().wanted = st.integer(11) != 0;
    }
    if (rc != SQLITE_DONE) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    return true;
}

bool idx::IndexReader::row(const std::string &rel, std::optional<ViewRow> &out, std::string &error) {
    out.reset();
    // Prepared on the first call and kept, since only the path changes between calls.
    if (!row_)
        row_ =
            std::make_unique<Stmt>(db_, (std::string("SELECT ") + kViewColumns + " FROM demos WHERE path = ?").c_str());
    if (!row_->ok()) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    row_->bind(1, prefix_.empty() ? rel : prefix_ + "/" + rel);
    int rc = row_->step();
    if (rc == SQLITE_ROW)
        out = view_row(*row_, cut());
    // The row has been copied into `out` by now. The reset lets the next call bind a new path.
    row_->reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    return true;
}

bool idx::IndexReader::folders(std::vector<WalkedDir> &out, std::string &error) {
    out.clear();
    std::vector<std::string> params;
    std::string where = below("path", params);
    // The range leaves out the folder itself, so its own row is asked for by its exact path.
    if (!prefix_.empty()) {
        params.push_back(prefix_);
        where = "(" + where + " OR path = ?" + std::to_string(params.size()) + ")";
    }
    Stmt st(db_,
            ("SELECT path, size, mtime_ns, ctime_ns, ino, digest FROM dirs WHERE " + where + " ORDER BY path").c_str());
    if (!st.ok()) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i)
        st.bind(static_cast<int>(i + 1), params[i]);
    const size_t cut = this->cut();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        std::string p = st.text(0);
        // For the prefix "2024" cut is 5: "2024/ctf" becomes "ctf", while "2024", shorter than
        // cut, becomes "".
        out.push_back({p.size() > cut ? p.substr(cut) : std::string(), *stamp_at(st, 1), st.integer(5)});
    }
    if (rc != SQLITE_DONE) {
        error = path_ + ": " + db_.last_error();
        return false;
    }
    return true;
}

// The ids go through a temporary table, so their number is not bound by SQLite's limit on
// parameters. It is dropped first so that demos() can be called again. The id is its primary key,
// so a repeated id makes the insert, and with it the call, fail. An id that has no row is passed
// over silently.
bool idx::IndexReader::demos(const std::vector<int64_t> &ids,
                             const std::function<void(IndexedDemo &, const std::string &rel)> &each,
                             std::string &error) {
    std::string err;
    if (!db_.exec("DROP TABLE IF EXISTS temp.find_ids; CREATE TEMP TABLE find_ids (id INTEGER PRIMARY KEY)", err)) {
        error = path_ + ": " + err;
        return false;
    }
    {
        Stmt ins(db_, "INSERT INTO temp.find_ids (id) VALUES (?)");
        if (!ins.ok()) {
            error = path_ + ": " + db_.last_error();
            return false;
        }
        for (int64_t id : ids) {
            ins.bind(1, id);
            if (!ins.run()) {
                error = path_ + ": " + db_.last_error();
                return false;
            }
        }
    }
    const size_t cut = this->cut();
    // d.rel stays relative to the archive; the second argument is the path relative to the folder
    // asked.
    if (!read_rows(
            db_, "id IN (SELECT id FROM temp.find_ids)", {}, [&](IndexedDemo &d) { each(d, d.rel.substr(cut)); },
            error)) {
        error = path_ + ": " + error;
        return false;
    }
    return true;
}

bool index_lookup(const IndexQuery &q, std::vector<IndexedDemo> &out, std::vector<std::string> &below,
                  std::string &why_not, IndexView *view) {
    out.clear();
    below.clear();
    IndexReader index;
    std::vector<ViewRow> rows;
    if (!index.open(q, why_not) || !index.rows(rows, false, why_not))
        return false;
    std::vector<int64_t> ids;
    for (const ViewRow &r : rows)
        if (r.wanted)
            ids.push_back(r.id);
    // rows() gives path order, while demos() expects ascending ids.
    std::sort(ids.begin(), ids.end());
    // The view takes every row below the folder, including those the name rules out, which is why
    // rows() is called without wanted_only.
    if (view) {
        view->run_started_ns = index.run_started_ns();
        view->rows.clear();
        for (const ViewRow &r : rows)
            view->rows.emplace(r.rel, IndexView::Row{r.demo, r.meta, r.live, false});
    }
    std::vector<std::pair<std::string, IndexedDemo>> found;
    if (!index.demos(
            ids, [&](IndexedDemo &d, const std::string &rel) { found.emplace_back(rel, std::move(d)); }, why_not))
        return false;
    // In path order, as a walk of the folder gives them.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // The two lists stay parallel: below[i] is the path of out[i].
    for (auto &r : found) {
        below.push_back(r.first);
        out.push_back(std::move(r.second));
    }
    return true;
}

bool index_each(const std::string &db_path, const std::function<void(const IndexedDemo &)> &each, std::string &error) {
    Db db;
    if (!db.open(db_path, false, false, 60000, error))
        return false;
    // read_rows runs three queries; the transaction makes them see one state, so a run that
    // commits in between cannot pair a demo with another state's names or marks.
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
