// find's records from the archive's index, and from the files of the demos
// that changed since it was made.
#include "index_find.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "index.h"
#include "index_read.h"
#include "index_walk.h"
#include "util.h"

namespace svrdemo {

using detail::errno_text;

// A record made from the index's row, as read_record makes it from the files.
static DemoRecord from_row(IndexedDemo &d, DemoPath where) {
    DemoRecord r;
    r.where = std::move(where);
    r.info.ok = true;
    r.info.size = d.size;
    r.info.mtime.tv_sec = static_cast<time_t>(d.mtime_ns / 1000000000);
    r.info.mtime.tv_nsec = static_cast<long>(d.mtime_ns % 1000000000);
    r.meta = std::move(d.meta);
    // read_record scans only the demos without readable metadata.
    if (!r.has_meta()) {
        r.scanned = true;
        r.scan = std::move(d.scan);
        r.scan.path = r.where.path;
    }
    return r;
}

namespace {

// The rows the query can use (its name can match them, or they are being
// recorded), read on a thread of their own while the folder is walked:
// their demo files are the only ones of an unchanged folder the walk stats.
class WantedRows {
  public:
    explicit WantedRows(idx::IndexReader &index) : reader_([this, &index] { read(index); }) {}
    ~WantedRows() {
        if (reader_.joinable())
            reader_.join();
    }
    WantedRows(const WantedRows &) = delete;
    WantedRows &operator=(const WantedRows &) = delete;

    // Whether the walk is to stat the demo `rel`, once the rows are read.
    bool wanted(const std::string &rel) {
        if (!ready_) {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return ready_.load(); });
        }
        return !ok_ || row(rel) != nullptr;
    }
    // The row of `rel`, or null (once joined).
    const idx::ViewRow *row(const std::string &rel) const {
        auto it = std::lower_bound(rows_.begin(), rows_.end(), rel,
                                   [](const idx::ViewRow &r, const std::string &k) { return r.rel < k; });
        return it != rows_.end() && it->rel == rel ? &*it : nullptr;
    }
    void join() { reader_.join(); }
    // After join: false, with the reason in why_not, when they could not be read.
    bool ok(std::string &why_not) const {
        if (!ok_)
            why_not = error_;
        return ok_;
    }
    void release() { rows_ = std::vector<idx::ViewRow>(); }

  private:
    void read(idx::IndexReader &index) {
        const auto by_rel = [](const idx::ViewRow &a, const idx::ViewRow &b) { return a.rel < b.rel; };
        const bool ok = index.rows(rows_, true, error_);
        if (ok && !std::is_sorted(rows_.begin(), rows_.end(), by_rel))
            std::sort(rows_.begin(), rows_.end(), by_rel);
        std::lock_guard<std::mutex> lock(m_);
        ok_ = ok;
        ready_ = true;
        cv_.notify_all();
    }

    std::vector<idx::ViewRow> rows_;
    std::string error_;
    bool ok_ = false;
    std::atomic<bool> ready_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread reader_; // last: started once the others are made
};

// Every folder's index, opened: all of them answer, or none.
bool open_indexes(const std::vector<std::string> &args, const FindQuery &q, const std::string &db,
                  std::vector<std::unique_ptr<idx::IndexReader>> &indexes, std::string &why_not) {
    for (const std::string &arg : args) {
        IndexQuery ask;
        ask.dir = arg;
        ask.db = db;
        if (q.name)
            ask.name = *q.name;
        indexes.push_back(std::make_unique<idx::IndexReader>());
        if (!indexes.back()->open(ask, why_not))
            return false;
    }
    return true;
}

// The folder `arg` as it is now: opened once (into `top`), walked through
// descriptors. False, with the reason in why_not, when it cannot be.
bool walk_folder(const std::string &arg, const idx::KnownFolders &known, idx::Walk &w, std::shared_ptr<DirHandle> &top,
                 std::string &why_not) {
    int fd = ::open(arg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    top = std::make_shared<DirHandle>(fd);
    if (fd < 0) {
        why_not = arg + ": " + errno_text(errno);
        return false;
    }
    int walk_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // As expand_paths names them: the argument without trailing slashes, then the path below it.
    w.root = arg;
    while (w.root.size() > 1 && w.root.back() == '/')
        w.root.pop_back();
    const bool walked = walk_fd >= 0 && idx::walk_dir(w, walk_fd, "", &known);
    if (!walked)
        why_not = w.error.empty() ? arg + ": " + errno_text(errno) : w.error;
    return walked;
}

// The records of the demos below the folder args[i] through its index.
bool folder_records(const std::vector<std::string> &args, size_t i, idx::IndexReader &index,
                    const std::function<void(DemoRecord &&)> &each, size_t &searched, std::string &why_not) {
    std::vector<idx::WalkedDir> folders;
    if (!index.folders(folders, why_not))
        return false;
    const int64_t settled = index.run_started_ns() - idx::kSettleNs;
    idx::KnownFolders known;
    known.settled_ns = settled;
    for (idx::WalkedDir &f : folders)
        known.by_rel.emplace(f.rel, std::move(f));
    folders.clear();

    WantedRows wanted(index);
    known.wanted = [&wanted](const std::string &rel) { return wanted.wanted(rel); };
    idx::Walk w;
    std::shared_ptr<DirHandle> top;
    const bool walked = walk_folder(args[i], known, w, top, why_not);
    wanted.join();
    if (!walked)
        return false; // the scan says what is wrong
    if (!wanted.ok(why_not))
        return false;
    known = idx::KnownFolders();
    auto where = [&](const std::string &rel) {
        return DemoPath{w.root == "/" ? "/" + rel : w.root + "/" + rel, rel, true, i, top, rel};
    };
    // A demo is taken from the index when its files are as the run saw
    // them (settled before it began) and no recorder's lock can have
    // changed what it is; every other is read from its files. A demo
    // the walk did not stat lies in a folder as the index saw it, its
    // metadata unchanged, and the query cannot use it.
    std::vector<DemoPath> changed;
    std::vector<int64_t> ids;
    for (const idx::Found &f : w.demos) {
        if (f.known)
            continue;
        const idx::ViewRow *r = wanted.row(f.rel);
        std::optional<idx::ViewRow> other; // one the query cannot use, in a folder that changed
        if (!r && !index.row(f.rel, other, why_not))
            return false;
        const idx::ViewRow *row = r ? r : other ? &*other : nullptr;
        const bool same = row && !row->live && row->demo == f.demo && row->meta == f.meta &&
                          f.demo.ctime_ns < settled && (!f.meta || f.meta->ctime_ns < settled);
        if (!same)
            changed.push_back(where(f.rel));
        else if (r)
            ids.push_back(r->id);
    }
    searched += w.demos.size();
    w.demos = std::vector<idx::Found>();
    wanted.release();
    for (size_t from = 0; from < changed.size(); from += 512) {
        std::vector<DemoPath> chunk(changed.begin() + static_cast<long>(from),
                                    changed.begin() + static_cast<long>(std::min(changed.size(), from + 512)));
        for (DemoRecord &r : read_records(chunk, false))
            each(std::move(r));
    }
    // The rest from their rows.
    std::sort(ids.begin(), ids.end());
    return index.demos(
        ids, [&](IndexedDemo &d, const std::string &rel) { each(from_row(d, where(rel))); }, why_not);
}

} // namespace

bool index_records(const std::vector<std::string> &args, const FindQuery &q, const std::string &db,
                   const std::function<void(DemoRecord &&)> &each, size_t &searched, std::string &why_not) {
    searched = 0;
    std::vector<std::unique_ptr<idx::IndexReader>> indexes;
    if (!open_indexes(args, q, db, indexes, why_not))
        return false;
    for (size_t i = 0; i < args.size(); ++i)
        if (!folder_records(args, i, *indexes[i], each, searched, why_not))
            return false;
    return true;
}

} // namespace svrdemo
