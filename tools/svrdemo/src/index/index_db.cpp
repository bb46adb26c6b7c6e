// The SQLite connection of the index: open with a busy wait, close, exec.
#include "index_db.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace svrdemo::idx {

using detail::errno_text;

// With a null buffer realpath allocates the result with malloc, so it is copied and then given
// back with free.
std::string real_path(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    if (!r)
        return std::string();
    std::string s = r;
    free(r);
    return s;
}

// Drops any connection held before, so one object can be opened again; a failure leaves it closed.
// SQLite takes the create flag only together with read-write, so `create` needs `write`.
bool Db::open(const std::string &path, bool write, bool create, int busy_ms, std::string &error, bool follow) {
    close();
    int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    // Never through a symbolic link (SQLite opens its journal without
    // following one too). The file may come from another user: defensive,
    // and no function of its schema is run.
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX | (follow ? 0 : SQLITE_OPEN_NOFOLLOW),
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message: read it before
        // close() drops it.
        error = path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open the database");
        close();
        return false;
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Error codes then carry detail in their upper bits; mask with 0xff to compare one with a
    // primary code such as SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms);
    return true;
}

// With statements still unfinalized, close_v2 puts off the real close until the last is finalized,
// so a Stmt may outlive its Db.
void Db::close() {
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Db::exec(const char *sql, std::string &error) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    // Statements before the failing one keep their effect unless the caller opened a transaction.
    error = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
}

// A failed prepare shows only as ok() being false; the reason is in the connection's last_error()
// until its next call.
Stmt::Stmt(const Db &db, const char *sql) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK)
        st_ = nullptr;
}

RunLock::~RunLock() {
    if (fd >= 0)
        ::close(fd);
}

// Use once per object, as `fd` is overwritten. `waited` is only ever set to true, so the caller
// initializes it. On failure the descriptor stays in `fd` for the destructor.
bool RunLock::take(const std::string &db, bool &waited, void (*on_wait)(const std::string &), std::string &error) {
    fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = db + (errno == ELOOP ? std::string(": a symbolic link; not followed")
                                     : ": cannot open the index: " + errno_text(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        error = db + ": not a plain file of its own (a link to another); not used";
        return false;
    }
    // Tried without blocking first, so that on_wait runs only when another holder exists.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK) {
        error = db + ": cannot lock the index: " + errno_text(errno);
        return false;
    }
    waited = true;
    if (on_wait)
        on_wait(db);
    // A signal can interrupt the blocking wait; EINTR just tries again.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            error = db + ": cannot lock the index: " + errno_text(errno);
            return false;
        }
    return true;
}

} // namespace svrdemo::idx
