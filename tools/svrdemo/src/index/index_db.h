// A thin layer over SQLite for the index: a connection and prepared
// statements that finalize themselves. Errors carry sqlite3_errmsg's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace svrdemo::idx {

// The absolute path without links (realpath); empty when it cannot be had.
std::string real_path(const std::string &p);

class Db {
  public:
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db() { close(); }

    // Opens (creating with `create`) the database at path; read-only without
    // `write`. Waits up to busy_ms for another connection's lock.
    // Without `follow`, no part of `path` may be a symbolic link (an index
    // in a folder another user can write); the page's database, built
    // through a held folder's /proc/self/fd path, is opened with it.
    bool open(const std::string &path, bool write, bool create, int busy_ms, std::string &error, bool follow = false);
    void close();
    sqlite3 *get() const { return db_; }
    // Runs statements without results; false with the error.
    bool exec(const char *sql, std::string &error);
    std::string last_error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

  private:
    sqlite3 *db_ = nullptr;
};

class Stmt {
  public:
    Stmt(const Db &db, const char *sql);
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    ~Stmt() { sqlite3_finalize(st_); }
    bool ok() const { return st_ != nullptr; }

    // Binding by position (1-based); texts are the exact bytes.
    void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, const std::string &s) {
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const std::optional<std::string> &s) {
        if (s)
            bind(i, *s);
        else
            sqlite3_bind_null(st_, i);
    }
    void bind(int i, const std::optional<int64_t> &v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(st_, i);
    }
    void bind_null(int i) { sqlite3_bind_null(st_, i); }
    // Binds the values to positions 1, 2, ... in order and runs the
    // statement (run()): one row written in one line.
    template <typename... Values>
    bool run_with(const Values &...values) {
        int i = 0;
        (bind(++i, values), ...);
        return run();
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_); }
    // Runs a statement without results and resets it; false on error.
    bool run() {
        int rc = sqlite3_step(st_);
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
        return rc == SQLITE_DONE;
    }
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }

    int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    int type(int c) const { return sqlite3_column_type(st_, c); }
    bool is_null(int c) const { return type(c) == SQLITE_NULL; }
    std::string text(int c) const {
        const void *p = sqlite3_column_blob(st_, c);
        int n = sqlite3_column_bytes(st_, c);
        return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
    }
    std::optional<std::string> text_or_null(int c) const {
        if (is_null(c))
            return std::nullopt;
        return text(c);
    }
    std::optional<int64_t> integer_or_null(int c) const {
        if (is_null(c))
            return std::nullopt;
        return integer(c);
    }

  private:
    sqlite3_stmt *st_ = nullptr;
};

// Holds an exclusive flock on the database file while it is updated;
// SQLite's own locks are fcntl locks on the same file and do not interact
// with it. The descriptor stays open until after the database is closed
// (closing any descriptor of the file would drop SQLite's fcntl locks).
// Never through a symbolic link, nor into a file linked elsewhere: in a
// folder another user may write, either would let a run create or write a
// file of their choosing. A second run waits (`on_wait` called once first).
struct RunLock {
    int fd = -1;
    ~RunLock();
    bool take(const std::string &db, bool &waited, void (*on_wait)(const std::string &), std::string &error);
};

} // namespace svrdemo::idx
