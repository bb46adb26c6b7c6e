// find's records from the archive's index, when it is current for every
// folder asked; otherwise find reads the files.
#include "index_find.h"

#include <sys/stat.h>

#include "index.h"

namespace svrdemo {

bool index_records(const std::vector<std::string> &args, const FindQuery &q, std::vector<DemoRecord> &out,
                   size_t &searched, std::string &why_not) {
    out.clear();
    searched = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        struct stat st;
        if (stat(args[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why_not = args[i] + ": not a folder";
            return false;
        }
        IndexQuery iq;
        iq.dir = args[i];
        if (q.name)
            iq.name = *q.name;
        std::vector<IndexedDemo> demos;
        std::vector<std::string> below;
        uint64_t total = 0;
        if (!index_lookup(iq, demos, below, why_not, &total))
            return false;
        if (total == 0) {
            why_not = args[i] + ": no demo in the index";
            return false;
        }
        searched += static_cast<size_t>(total);
        // As expand_args names them: the argument without trailing slashes, then the path below it.
        std::string dir = args[i];
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        for (size_t k = 0; k < demos.size(); ++k) {
            IndexedDemo &d = demos[k];
            DemoRecord r;
            r.where.path = dir == "/" ? "/" + below[k] : dir + "/" + below[k];
            r.where.rel = below[k];
            r.where.from_dir = true;
            r.where.arg = i;
            r.info.ok = true;
            r.info.size = d.size;
            r.info.mtime.tv_sec = static_cast<time_t>(d.mtime_ns / 1000000000);
            r.info.mtime.tv_nsec = static_cast<long>(d.mtime_ns % 1000000000);
            r.meta = std::move(d.meta);
            // read_records scans only the demos without readable metadata.
            if (!r.has_meta()) {
                r.scanned = true;
                r.scan = std::move(d.scan);
                r.scan.path = r.where.path;
            }
            out.push_back(std::move(r));
        }
    }
    return true;
}

} // namespace svrdemo
