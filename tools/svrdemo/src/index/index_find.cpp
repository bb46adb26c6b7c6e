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

bool index_records(const std::vector<std::string> &args, const FindQuery &q, const std::string &db,
                   const std::function<void(DemoRecord &&)> &each, size_t &searched, std::string &why_not) {
    searched = 0;
    // Every folder's index first: all of them answer, or none.
    std::vector<std::unique_ptr<idx::IndexReader>> indexes;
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
    const auto by_rel = [](const idx::ViewRow &a, const idx::ViewRow &b) { return a.rel < b.rel; };
    for (size_t i = 0; i < args.size(); ++i) {
        idx::IndexReader &index = *indexes[i];
        std::vector<idx::WalkedDir> folders;
        if (!index.folders(folders, why_not))
            return false;
        const int64_t settled = index.run_started_ns() - idx::kSettleNs;
        idx::KnownFolders known;
        known.settled_ns = settled;
        for (idx::WalkedDir &f : folders)
            known.by_rel.emplace(f.rel, std::move(f));
        folders.clear();

        // The rows the query can use (its name can match them, or they are
        // being recorded), read while the folder is walked: their demo files
        // are the only ones of an unchanged folder the walk stats.
        std::vector<idx::ViewRow> wanted;
        std::string wanted_error;
        bool wanted_ok = false;
        std::atomic<bool> ready{false};
        std::mutex m;
        std::condition_variable cv;
        std::thread reader([&] {
            const bool ok = index.rows(wanted, true, wanted_error);
            if (ok && !std::is_sorted(wanted.begin(), wanted.end(), by_rel))
                std::sort(wanted.begin(), wanted.end(), by_rel);
            std::lock_guard<std::mutex> lock(m);
            wanted_ok = ok;
            ready = true;
            cv.notify_all();
        });
        auto wanted_row = [&](const std::string &rel) -> const idx::ViewRow * {
            auto it = std::lower_bound(wanted.begin(), wanted.end(), rel,
                                       [](const idx::ViewRow &r, const std::string &k) { return r.rel < k; });
            return it != wanted.end() && it->rel == rel ? &*it : nullptr;
        };
        known.wanted = [&](const std::string &rel) {
            if (!ready) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return ready.load(); });
            }
            return !wanted_ok || wanted_row(rel) != nullptr;
        };

        // The folder as it is now: opened once, walked through descriptors.
        idx::Walk w;
        bool walked = false;
        int fd = ::open(args[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto top = std::make_shared<DirHandle>(fd);
        if (fd < 0) {
            why_not = args[i] + ": " + errno_text(errno);
        } else {
            int walk_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            // As expand_paths names them: the argument without trailing slashes, then the path below it.
            w.root = args[i];
            while (w.root.size() > 1 && w.root.back() == '/')
                w.root.pop_back();
            walked = walk_fd >= 0 && idx::walk_dir(w, walk_fd, "", &known);
            if (!walked)
                why_not = w.error.empty() ? args[i] + ": " + errno_text(errno) : w.error;
        }
        reader.join();
        if (!walked)
            return false; // the scan says what is wrong
        if (!wanted_ok) {
            why_not = wanted_error;
            return false;
        }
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
            const idx::ViewRow *r = wanted_row(f.rel);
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
        wanted = std::vector<idx::ViewRow>();
        for (size_t from = 0; from < changed.size(); from += 512) {
            std::vector<DemoPath> chunk(changed.begin() + static_cast<long>(from),
                                        changed.begin() + static_cast<long>(std::min(changed.size(), from + 512)));
            for (DemoRecord &r : read_records(chunk, false))
                each(std::move(r));
        }
        // The rest from their rows.
        std::sort(ids.begin(), ids.end());
        if (!index.demos(
                ids, [&](IndexedDemo &d, const std::string &rel) { each(from_row(d, where(rel))); }, why_not))
            return false;
    }
    return true;
}

} // namespace svrdemo
