// The index's update: one run over the archive under an exclusive lock,
// reading again only the demos whose size or time changed, in batches.
#include "index.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "find.h"
#include "index_db.h"
#include "index_rows.h"
#include "index_demo.h"
#include "index_walk.h"
#include "names.h"
#include "util.h"

namespace svrdemo {

using namespace idx;
using detail::errno_text;

namespace {

// Rows written per transaction: short enough that readers are not held up
// for long, long enough that the commits do not dominate.
constexpr int kBatch = 2000;

int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// ---- reading and writing rows ---------------------------------------------

struct Writer {
    Db &db;
    Stmt insert, insert_name, insert_mark, insert_key, remove, remove_names, remove_marks, remove_keys;
    explicit Writer(Db &d)
        : db(d), insert(d, insert_sql().c_str()),
          insert_name(d, "INSERT INTO names (demo, pos, name, clean_name, folded, server_time, sequence) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          insert_mark(d, "INSERT INTO marks (demo, pos, text, server_time, sequence, utc, epoch) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)"),
          insert_key(d, "INSERT INTO keyframes (demo, pos, server_time, sequence, position) VALUES (?, ?, ?, ?, ?)"),
          remove(d, "DELETE FROM demos WHERE id = ?"), remove_names(d, "DELETE FROM names WHERE demo = ?"),
          remove_marks(d, "DELETE FROM marks WHERE demo = ?"), remove_keys(d, "DELETE FROM keyframes WHERE demo = ?") {}
    bool ok() const {
        return insert.ok() && insert_name.ok() && insert_mark.ok() && insert_key.ok() && remove.ok() &&
               remove_names.ok() && remove_marks.ok() && remove_keys.ok();
    }
    static std::string insert_sql() {
        std::string o = "INSERT INTO demos (" + column_list() + ") VALUES (NULL";
        for (size_t i = 1; i < kFixedColumns + kColumns.size(); ++i)
            o += ", ?";
        return o + ")";
    }

    bool drop(int64_t id) {
        for (Stmt *s : {&remove_names, &remove_marks, &remove_keys, &remove})
            if (!s->run_with(id))
                return false;
        return true;
    }

    bool add(const Found &f, const IndexedDemo &d) {
        // Folded as find folds names (name_key), so the index matches as find does.
        std::string folded = name_key(d.meta.meta.name) + '\n' + name_key(d.meta.meta.clean_name);
        insert.bind(1, f.rel);
        insert.bind(2, server_of(f.rel));
        insert.bind(3, f.demo.size);
        insert.bind(4, f.demo.mtime_ns);
        if (f.meta) {
            insert.bind(5, f.meta->size);
            insert.bind(6, f.meta->mtime_ns);
        } else {
            insert.bind_null(5);
            insert.bind_null(6);
        }
        insert.bind(7, folded);
        int i = static_cast<int>(kFixedColumns);
        for (const Column &c : kColumns) {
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
        int64_t id = sqlite3_last_insert_rowid(db.get());
        const Metadata &m = d.meta.meta;
        for (size_t k = 0; k < m.names.size(); ++k) {
            const MetaName &n = m.names[k];
            if (!insert_name.run_with(id, static_cast<int64_t>(k), n.name, n.clean_name,
                                      name_key(n.name) + '\n' + name_key(n.clean_name), n.server_time, n.sequence))
                return false;
        }
        for (size_t k = 0; k < m.marks.size(); ++k) {
            const MetaMark &mk = m.marks[k];
            if (!insert_mark.run_with(id, static_cast<int64_t>(k), mk.text, mk.server_time, mk.sequence, mk.utc,
                                      mk.epoch))
                return false;
        }
        for (size_t k = 0; k < d.keyframes.size(); ++k) {
            const IndexedDemo::Key &key = d.keyframes[k];
            if (!insert_key.run_with(id, static_cast<int64_t>(k), key.server_time, key.sequence, key.position))
                return false;
        }
        return true;
    }
};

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
                      "DROP TABLE IF EXISTS dirs; DROP TABLE IF EXISTS info; DROP TABLE IF EXISTS keyframes;"
                      "DROP TABLE IF EXISTS clips;" +
                      schema_sql() + "PRAGMA user_version = " + std::to_string(kSchema) + "; COMMIT;";
    if (!db.exec(sql.c_str(), error)) {
        error = path + ": cannot create the index: " + error;
        db.exec("ROLLBACK", error);
        return false;
    }
    return true;
}

struct Known {
    int64_t id;
    Stamp demo;
    std::optional<Stamp> meta;
    bool seen = false;
};

// The archive's folder without trailing slashes, opened once: everything
// below it is reached through `top`. False when it is not a folder.
bool archive_root(const std::string &archive, std::string &root, std::shared_ptr<DirHandle> &top, std::string &error) {
    root = archive;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = archive + (errno == ENOTDIR ? std::string(": not a directory") : ": " + errno_text(errno));
        return false;
    }
    top = std::make_shared<DirHandle>(fd);
    return true;
}

// The demos the index holds, by path; with a listing of a part of the
// archive, those in that part, the others only counted in `kept`.
bool read_known(Db &db, const Listing *listing, std::unordered_map<std::string, Known> &known, uint64_t &kept) {
    Stmt q(db, "SELECT path, id, size, mtime_ns, ctime_ns, ino, meta_size, meta_mtime_ns, meta_ctime_ns, meta_ino "
               "FROM demos");
    if (!q.ok())
        return false;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        if (listing && !listing->covered(q.text(0))) {
            ++kept;
            continue;
        }
        Known k{q.integer(1), {q.integer(2), q.integer(3), q.integer(4), q.integer(5)}, std::nullopt};
        if (!q.is_null(6))
            k.meta = Stamp{q.integer(6), q.integer(7), q.integer(8), q.integer(9)};
        known.emplace(q.text(0), k);
    }
    return rc == SQLITE_DONE;
}

// Rows are written in transactions of kBatch rows.
struct Batches {
    Db &db;
    std::string &error;
    int in_batch = 0;
    // Before the writes of one row: begins a transaction, or commits a full one.
    bool next() {
        if (in_batch == 0 && !db.exec("BEGIN IMMEDIATE", error))
            return false;
        if (++in_batch >= kBatch) {
            in_batch = 0;
            return db.exec("COMMIT", error);
        }
        return true;
    }
};

// The walk's demos into the index: the new and changed ones read and
// written, the ones gone dropped. A listed demo that its metadata cannot
// stand for goes to `fetch`.
bool write_demos(const Walk &w, const std::shared_ptr<DirHandle> &top, std::unordered_map<std::string, Known> &known,
                 Writer &wr, Batches &batch, IndexStats &stats, Listing *listing) {
    std::vector<std::string> *fetch = listing ? &listing->fetch : nullptr;
    for (const Found &f : w.demos) {
        auto it = known.find(f.rel);
        if (it != known.end()) {
            Known &k = it->second;
            k.seen = true;
            if (k.demo == f.demo && k.meta == f.meta) {
                ++stats.unchanged;
                continue;
            }
        }
        IndexedDemo d;
        if (!f.elsewhere) {
            d = read_demo(w.root, top, f);
        } else if (!read_listed_demo(w.root, f, d)) {
            fetch->push_back(f.rel);
            ++stats.to_fetch;
            continue;
        }
        if (d.meta.status == MetaStatus::Broken || d.meta.status == MetaStatus::Newer ||
            d.meta.status == MetaStatus::IoError) {
            ++stats.broken_metadata;
            stats.problems.push_back(metadata_path(w.root + "/" + f.rel) + ": " + d.meta.error);
        }
        if (!batch.next())
            return false;
        if (it != known.end()) {
            if (!wr.drop(it->second.id))
                return false;
            ++stats.changed;
        } else {
            ++stats.added;
        }
        if (!wr.add(f, d))
            return false;
    }
    for (const auto &kv : known) {
        if (kv.second.seen)
            continue;
        if (!batch.next() || !wr.drop(kv.second.id))
            return false;
        ++stats.removed;
    }
    return true;
}

// The folders as the walk saw them and the run's start, in the open
// transaction: what makes the index current for readers.
bool write_run(Db &db, const Walk &w, int64_t started) {
    Stmt ins(db, "INSERT INTO dirs (path, size, mtime_ns, ctime_ns, ino, digest) VALUES (?, ?, ?, ?, ?, ?)");
    Stmt info(db, "INSERT OR REPLACE INTO info (key, value) VALUES (?, ?)");
    if (!ins.ok() || !info.ok())
        return false;
    for (const WalkedDir &dir : w.dirs) {
        ins.bind(1, dir.rel);
        ins.bind(2, dir.stamp.size);
        ins.bind(3, dir.stamp.mtime_ns);
        ins.bind(4, dir.stamp.ctime_ns);
        ins.bind(5, dir.stamp.ino);
        ins.bind(6, dir.digest);
        if (!ins.run())
            return false;
    }
    info.bind(1, std::string("run_started_ns"));
    info.bind(2, started);
    if (!info.run())
        return false;
    info.bind(1, std::string("archive"));
    info.bind(2, real_path(w.root));
    return info.run();
}

} // namespace

bool update_index(const std::string &archive, const std::string &db_path, IndexStats &stats, std::string &error,
                  void (*on_wait)(const std::string &), const Listing *listing) {
    stats = IndexStats();
    Walk w;
    std::shared_ptr<DirHandle> top;
    if (!archive_root(archive, w.root, top, error))
        return false;

    RunLock lock;
    if (!lock.take(db_path, stats.waited, on_wait, error))
        return false;
    Db db;
    if (!db.open(db_path, true, true, 60000, error))
        return false;
    if (!prepare_schema(db, db_path, error))
        return false;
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
    const int64_t started = now_ns();

    // The folder as it is after the index's own files were made, walked
    // through the descriptor opened first.
    int walk_fd = ::fcntl(top->fd, F_DUPFD_CLOEXEC, 0);
    if (walk_fd < 0) {
        error = archive + ": " + errno_text(errno);
        return false;
    }
    w.only = listing; // a listing of a part: the folders of the rest are not walked
    if (!walk_dir(w, walk_fd, "")) {
        error = w.error + " (the index is left as it was)";
        return false;
    }
    Listing *listed = const_cast<Listing *>(listing);
    if (listing) {
        take_listing(w, *listing);
        listed->fetch.clear();
        // The folder holds copies: its times say nothing of the archive.
        w.dirs.clear();
    }

    std::unordered_map<std::string, Known> known;
    uint64_t kept = 0; // rows outside what the listing covers: as they were
    if (!read_known(db, listing, known, kept))
        return fail("cannot read the index");
    stats.unchanged = kept;
    stats.demos = kept;
    Writer wr(db);
    if (!wr.ok())
        return fail("cannot prepare the index");
    Batches batch{db, error};
    if (!write_demos(w, top, known, wr, batch, stats, listed))
        return fail("cannot write the index");
    if (batch.in_batch == 0 && !db.exec("BEGIN IMMEDIATE", error))
        return fail("cannot write the index");
    if (!write_run(db, w, started))
        return fail("cannot write the index");
    if (!db.exec("COMMIT", error))
        return fail("cannot write the index");
    stats.demos += w.demos.size() - stats.to_fetch;
    return true;
}

} // namespace svrdemo
