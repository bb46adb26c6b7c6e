// The clips of the marks, cut beside their demos when the page is written.
#include "index_clips.h"

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include "clip_plan.h"
#include "index_db.h"
#include "index_walk.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using detail::fmt;
using idx::Db;
using idx::Stmt;

namespace {

// A clip as the index keeps it.
struct ClipRow {
    MarkClip clip;
    int64_t size = 0, mtime_ns = 0;
};

// What a demo's clips depend on: the demo and its metadata file as the
// index saw them, its keyframe file as it is, and the span cut.
std::string stamp_of(const std::string &root, const IndexedDemo &d) {
    struct stat st;
    const bool keys = ::lstat((root + "/" + keyframes_path(d.rel)).c_str(), &st) == 0;
    return fmt("%" PRIu64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64 ":%" PRId64, d.size, d.mtime_ns,
               d.meta_size.value_or(-1), d.meta_mtime_ns.value_or(-1), keys ? static_cast<int64_t>(st.st_size) : -1,
               keys ? idx::ns_of(st.st_mtim) : -1, kDefaultAround);
}

// Whether the file of `r` below `root` is the one the index cut.
bool as_cut(const std::string &root, const ClipRow &r) {
    struct stat st;
    return !r.clip.file.empty() && ::lstat((root + "/" + r.clip.file).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_size == r.size && idx::ns_of(st.st_mtim) == r.mtime_ns;
}

// Removes the clips of `rows` that are still as they were cut.
uint64_t remove_clips(const std::string &root, const std::vector<ClipRow> &rows) {
    uint64_t n = 0;
    for (const ClipRow &r : rows)
        if (as_cut(root, r) && ::unlink((root + "/" + r.clip.file).c_str()) == 0)
            ++n;
    return n;
}

// A message of the clip code for the page: without the demo's path in
// front, and no path of the machine in it (the archive's own left out).
std::string note_of(const std::string &message, const std::string &demo) {
    if (message.compare(0, demo.size() + 2, demo + ": ") == 0)
        return message.substr(demo.size() + 2);
    const std::string keys = keyframes_path(demo);
    if (message.compare(0, keys.size() + 2, keys + ": ") == 0)
        return "the keyframe file: " + message.substr(keys.size() + 2);
    const std::string folder = demo.substr(0, demo.rfind('/') + 1);
    std::string out = message;
    for (size_t at; !folder.empty() && (at = out.find(folder)) != std::string::npos;)
        out.erase(at, folder.size());
    return out;
}

// Cuts the clip of mark `pos` of `d` (its source read into `src`).
ClipRow cut_one(const std::string &root, const IndexedDemo &d, const ClipSource &src, size_t pos) {
    ClipRow row;
    row.clip.pos = static_cast<int64_t>(pos);
    const int64_t moment = d.meta.meta.marks[pos].server_time;
    ClipAsk ask;
    ask.mark = pos + 1;
    ask.before = kDefaultAround;
    if (moment >= src.start_time && moment - kDefaultAround < src.start_time)
        ask.before = moment - src.start_time; // from the demo's start
    ask.after = kDefaultAround;
    ClipPlan plan;
    OpResult res;
    if (!plan_clip(src, ask, plan, res)) {
        row.clip.note = note_of(res.message, src.demo);
        return row;
    }
    const std::string rel = clip_name(d.rel, pos + 1);
    plan.request.out = root + "/" + rel;
    plan.request.gzip = d.scan.compression == Compression::Gzip;
    plan.request.side_file = false;
    plan.request.end_at_gap = true;
    struct stat st;
    // The name is the index's own: a plain file there is an earlier clip.
    if (::lstat(plan.request.out.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || ::unlink(plan.request.out.c_str()) != 0)) {
        row.clip.note = "its name is taken by a file the index cannot replace";
        return row;
    }
    ClipDone done;
    res = clip_demo(plan.request, done);
    if (res.exit_code != kExitOk || ::lstat(plan.request.out.c_str(), &st) != 0) {
        row.clip.note = note_of(res.message, src.demo);
        return row;
    }
    row.clip.file = rel;
    row.clip.from_ms = plan.request.keys[plan.request.keyframe].server_time - moment;
    row.clip.to_ms = clip_last_time(src, plan, done) - moment;
    row.size = static_cast<int64_t>(st.st_size);
    row.mtime_ns = idx::ns_of(st.st_mtim);
    return row;
}

// The clips of every mark of `d`: those of `keep` (rows of an unchanged
// demo, by mark; may be null) that are still as cut stay, the others are
// cut. Counted into `stats`.
std::vector<ClipRow> cut_demo(const std::string &root, const IndexedDemo &d, const std::vector<ClipRow> *keep,
                              ClipStats &stats) {
    std::vector<ClipRow> rows;
    ClipSource src;
    OpResult res;
    const std::string path = root + "/" + d.rel;
    bool loaded = false, tried = false;
    for (size_t i = 0; i < d.meta.meta.marks.size(); ++i) {
        if (keep && ((*keep)[i].clip.file.empty() || as_cut(root, (*keep)[i]))) {
            rows.push_back((*keep)[i]);
            ++(rows.back().clip.file.empty() ? stats.without : stats.kept);
            continue;
        }
        if (!tried) {
            tried = true;
            loaded = d.meta.meta.state != "recording" && load_clip_source(path, &d.scan, src, res);
        }
        ClipRow r;
        if (loaded) {
            r = cut_one(root, d, src, i);
        } else {
            r.clip.pos = static_cast<int64_t>(i);
            r.clip.note = d.meta.meta.state == "recording" ? "the demo is being recorded" : note_of(res.message, path);
        }
        ++(r.clip.file.empty() ? stats.without : stats.cut);
        rows.push_back(r);
    }
    return rows;
}

struct Known {
    std::string stamp;
    std::vector<ClipRow> rows;
    bool seen = false;
};

bool read_known(Db &db, std::unordered_map<std::string, Known> &known) {
    Stmt q(db, "SELECT path, pos, stamp, file, size, mtime_ns, from_ms, to_ms, note FROM clips ORDER BY path, pos");
    if (!q.ok())
        return false;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        Known &k = known[q.text(0)];
        k.stamp = q.text(2);
        ClipRow r;
        r.clip = {q.integer(1), q.text(3), q.integer(6), q.integer(7), q.text(8)};
        r.size = q.integer(4);
        r.mtime_ns = q.integer(5);
        k.rows.push_back(r);
    }
    return rc == SQLITE_DONE;
}

// Writes the clip rows of demos, in transactions of up to kBatch demos
// (one commit a demo would cost a disk flush each).
struct RowWriter {
    static constexpr int kBatch = 500;
    Db &db;
    Stmt del, ins;
    int in_batch = 0;
    explicit RowWriter(Db &d)
        : db(d), del(d, "DELETE FROM clips WHERE path = ?"),
          ins(d, "INSERT INTO clips (path, pos, stamp, file, size, mtime_ns, from_ms, to_ms, note) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)") {}
    bool ok() const { return del.ok() && ins.ok(); }

    // The rows of the demo at `path` written anew.
    bool write(const std::string &path, const std::string &stamp, const std::vector<ClipRow> &rows) {
        std::string e;
        if (in_batch == 0 && !db.exec("BEGIN IMMEDIATE", e))
            return false;
        del.bind(1, path);
        if (!del.run())
            return false;
        for (const ClipRow &r : rows) {
            ins.bind(1, path);
            ins.bind(2, r.clip.pos);
            ins.bind(3, stamp);
            if (r.clip.file.empty()) {
                for (int c = 4; c <= 8; ++c)
                    ins.bind_null(c);
            } else {
                ins.bind(4, r.clip.file);
                ins.bind(5, r.size);
                ins.bind(6, r.mtime_ns);
                ins.bind(7, r.clip.from_ms);
                ins.bind(8, r.clip.to_ms);
            }
            ins.bind(9, r.clip.note);
            if (!ins.run())
                return false;
        }
        if (++in_batch < kBatch)
            return true;
        in_batch = 0;
        return db.exec("COMMIT", e);
    }

    bool finish() {
        std::string e;
        return in_batch == 0 || db.exec("COMMIT", e);
    }
};

// The clips of the marked demos brought up to date, and those of the demos
// gone removed; false when the index cannot be written.
bool refresh_all(const std::string &root, const std::vector<IndexedDemo> &marked,
                 std::unordered_map<std::string, Known> &known, RowWriter &w, ClipStats &stats) {
    for (const IndexedDemo &d : marked) {
        const std::string stamp = stamp_of(root, d);
        Known &k = known[d.rel];
        k.seen = true;
        // An unchanged demo keeps each clip that is still as cut; a changed
        // one loses them all.
        const bool same = k.stamp == stamp && k.rows.size() == d.meta.meta.marks.size();
        if (!same)
            stats.removed += remove_clips(root, k.rows);
        const std::vector<ClipRow> rows = cut_demo(root, d, same ? &k.rows : nullptr, stats);
        if (same && rows.size() == k.rows.size() &&
            std::equal(rows.begin(), rows.end(), k.rows.begin(), [](const ClipRow &x, const ClipRow &y) {
                return x.clip.file == y.clip.file && x.size == y.size && x.mtime_ns == y.mtime_ns;
            }))
            continue; // nothing to write
        if (!w.write(d.rel, stamp, rows))
            return false;
    }
    // The clips of demos gone, or no longer marked.
    for (const auto &kv : known) {
        if (kv.second.seen)
            continue;
        stats.removed += remove_clips(root, kv.second.rows);
        if (!w.write(kv.first, "", {}))
            return false;
    }
    return w.finish();
}

} // namespace

bool update_clips(const std::string &archive, const std::string &db_path, ClipStats &stats, std::string &error,
                  void (*on_wait)(const std::string &)) {
    stats = ClipStats();
    std::string root = archive;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    idx::RunLock lock;
    bool waited = false;
    if (!lock.take(db_path, waited, on_wait, error))
        return false;
    // The marked demos, read before the index is written.
    std::vector<IndexedDemo> marked;
    if (!index_each(
            db_path,
            [&](const IndexedDemo &d) {
                if (d.meta.status == MetaStatus::Ok && !d.meta.meta.marks.empty())
                    marked.push_back(d);
            },
            error))
        return false;
    Db db;
    if (!db.open(db_path, true, false, 60000, error))
        return false;
    std::unordered_map<std::string, Known> known;
    if (!read_known(db, known)) {
        error = db_path + ": cannot read the index: " + db.last_error();
        return false;
    }
    RowWriter w(db);
    if (!w.ok() || !refresh_all(root, marked, known, w, stats)) {
        error = db_path + ": cannot write the index: " + db.last_error();
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

bool read_clips(const std::string &db_path, std::map<std::string, std::vector<MarkClip>> &out, std::string &error) {
    out.clear();
    Db db;
    if (!db.open(db_path, false, false, 60000, error))
        return false;
    Stmt q(db, "SELECT path, pos, file, from_ms, to_ms, note FROM clips ORDER BY path, pos");
    if (!q.ok()) {
        error = db_path + ": cannot read the index: " + db.last_error();
        return false;
    }
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        out[q.text(0)].push_back({q.integer(1), q.text(2), q.integer(3), q.integer(4), q.text(5)});
    if (rc != SQLITE_DONE) {
        error = db_path + ": cannot read the index: " + db.last_error();
        return false;
    }
    return true;
}

} // namespace svrdemo
