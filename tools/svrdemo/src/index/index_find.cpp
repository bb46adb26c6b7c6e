// find's records from the archive's index, and from the files of the demos
// that changed since it was made.
#include "index_find.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "index.h"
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
    std::vector<IndexQuery> asks(args.size());
    std::vector<IndexView> views(args.size());
    // Every folder's index first: all of them answer, or none.
    for (size_t i = 0; i < args.size(); ++i) {
        asks[i].dir = args[i];
        asks[i].db = db;
        if (q.name)
            asks[i].name = *q.name;
        if (!index_rows(asks[i], nullptr, why_not, &views[i]))
            return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        IndexView &view = views[i];
        // The folder as it is now: opened once, walked through descriptors.
        int fd = ::open(args[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            why_not = args[i] + ": " + errno_text(errno);
            return false;
        }
        auto top = std::make_shared<DirHandle>(fd);
        int walk_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // As expand_paths names them: the argument without trailing slashes, then the path below it.
        idx::Walk w;
        w.root = args[i];
        while (w.root.size() > 1 && w.root.back() == '/')
            w.root.pop_back();
        if (walk_fd < 0 || !idx::walk_dir(w, walk_fd, "")) {
            why_not = w.error.empty() ? args[i] + ": " + errno_text(errno) : w.error;
            return false; // the scan says what is wrong
        }
        auto where = [&](const std::string &rel) {
            return DemoPath{w.root == "/" ? "/" + rel : w.root + "/" + rel, rel, true, i, top, rel};
        };
        // A demo is taken from the index when its files are as the run saw
        // them (settled before it began) and no recorder's lock can have
        // changed what it is; every other is read from its files.
        const int64_t settled = view.run_started_ns - idx::kSettleNs;
        std::vector<DemoPath> changed;
        for (const idx::Found &f : w.demos) {
            auto v = view.rows.find(f.rel);
            const bool same = v != view.rows.end() && !v->second.live && v->second.demo == f.demo &&
                              v->second.meta == f.meta && f.demo.ctime_ns < settled &&
                              (!f.meta || f.meta->ctime_ns < settled);
            if (same)
                v->second.fresh = true;
            else
                changed.push_back(where(f.rel));
        }
        searched += w.demos.size();
        w.demos.clear();
        w.demos.shrink_to_fit();
        for (size_t from = 0; from < changed.size(); from += 512) {
            std::vector<DemoPath> chunk(changed.begin() + static_cast<long>(from),
                                        changed.begin() + static_cast<long>(std::min(changed.size(), from + 512)));
            for (DemoRecord &r : read_records(chunk, false))
                each(std::move(r));
        }
        // The rows of the rest (those its names can match).
        bool ok = index_rows(
            asks[i],
            [&](IndexedDemo &d, const std::string &rel) {
                auto v = view.rows.find(rel);
                if (v != view.rows.end() && v->second.fresh)
                    each(from_row(d, where(rel)));
            },
            why_not);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace svrdemo
