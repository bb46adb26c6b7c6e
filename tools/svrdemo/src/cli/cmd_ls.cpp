// svrdemo ls: one row per demo, oldest first, with totals; or, with
// --finished, the relative paths of the demos that are done.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "find.h"
#include "demo_json.h"
#include "json.h"
#include "metadata.h"
#include "options.h"
#include "timeparse.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

// The records of the demos that `files` name (scanned, metadata read), oldest
// first.
static std::vector<DemoRecord> collect(const std::vector<std::string> &files, bool verbose, int &rc) {
    std::vector<DemoRecord> rows;
    for (DemoRecord &row : read_records(expand_all(files, rc, false, verbose).demos, true)) {
        if (row.scan.state == State::IoError || !row.info.ok) {
            err_line(row.where.path + ": " + (row.scan.error.empty() ? "cannot stat" : row.scan.error));
            rc = kExitUsage;
            continue;
        }
        if (bad_input(row.scan))
            rc = std::max(rc, bad_input_exit(row.scan));
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const DemoRecord &a, const DemoRecord &b) {
        if (a.info.mtime.tv_sec != b.info.mtime.tv_sec)
            return a.info.mtime.tv_sec < b.info.mtime.tv_sec;
        return a.info.mtime.tv_nsec < b.info.mtime.tv_nsec;
    });
    return rows;
}

// --finished: the relative paths of complete demos older than min_age, and
// with metadata each demo's metadata file after it, when there is one.
static void print_finished(const std::vector<DemoRecord> &rows, int64_t min_age, bool nul, bool metadata) {
    const time_t now = std::time(nullptr);
    auto put = [nul](const std::string &rel) {
        std::fwrite(rel.data(), 1, rel.size(), stdout);
        std::fputc(nul ? '\0' : '\n', stdout);
    };
    for (const DemoRecord &r : rows) {
        if (!is_ok(r.scan) || now - r.info.mtime.tv_sec < min_age)
            continue;
        put(r.where.rel);
        std::string name;
        int dir = metadata ? open_parent(r.where, name) : -1;
        struct stat st;
        if (dir >= 0 && ::fstatat(dir, metadata_path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            put(metadata_path(r.where.rel));
        if (dir >= 0)
            ::close(dir);
    }
}

static void print_json(const std::vector<DemoRecord> &rows, double fps, uint64_t total_bytes,
                       const std::map<std::string, uint64_t> &by_state) {
    Json j;
    j.object().key("fps").number(fps, "%g").key("files").array(true);
    for (const DemoRecord &r : rows)
        demo_object(j, r, fps);
    j.end().key("totals").object().key("files").count(rows.size()).key("bytes").count(total_bytes);
    j.key("states").object();
    for (const auto &kv : by_state)
        j.key(kv.first.c_str()).count(kv.second);
    j.end().end().end();
    std::printf("%s\n", j.str().c_str());
}

// The player (clean name at the start), the end of the guid and the map,
// from the metadata; "-" without it.
struct Who {
    std::string player = "-", guid = "-", map = "-";
};

static Who who(const DemoRecord &r) {
    Who w;
    if (!r.has_meta())
        return w;
    const Metadata &m = r.meta.meta;
    w.player = printable(m.clean_name);
    w.guid = printable(m.guid.size() > 8 ? m.guid.substr(m.guid.size() - 8) : m.guid);
    w.map = printable(m.map);
    return w;
}

static void print_table(const std::vector<DemoRecord> &rows, double fps, uint64_t total_bytes,
                        const std::map<std::string, uint64_t> &by_state) {
    if (!rows.empty())
        std::printf("%-19s  %-12s %12s %8s %11s %11s %9s  %-16s %-8s  %-12s  %s\n", "MODIFIED", "STATE", "BYTES",
                    "BLOCKS", "FIRST", "LAST", "DURATION", "PLAYER", "GUID", "MAP", "PATH");
    for (const DemoRecord &r : rows) {
        const ScanResult &s = r.scan;
        std::string first = s.message_blocks ? std::to_string(s.first_sequence) : "-";
        std::string last = s.message_blocks ? std::to_string(s.last_sequence) : "-";
        const Who w = who(r);
        std::printf("%-19s  %-12s %12" PRIu64 " %8" PRIu64 " %11s %11s %9s  %-16s %-8s  %-12s  %s\n",
                    local_text(static_cast<int64_t>(r.info.mtime.tv_sec)).c_str(), state_name(s.state), r.info.size,
                    s.message_blocks, first.c_str(), last.c_str(),
                    duration_text(demo_duration(r, fps).value_or(0)).c_str(), w.player.c_str(), w.guid.c_str(),
                    w.map.c_str(), r.where.path.c_str());
    }
    std::string t = fmt("%zu file%s, %" PRIu64 " bytes (%s)", rows.size(), rows.size() == 1 ? "" : "s", total_bytes,
                        human_size(total_bytes).c_str());
    const char *sep = ": ";
    for (const auto &kv : by_state) {
        t += fmt("%s%" PRIu64 " %s", sep, kv.second, kv.first.c_str());
        sep = ", ";
    }
    std::printf("%s\n", t.c_str());
}

int cmd_ls(const Verb &verb, const std::vector<std::string> &args) {
    bool json = false, finished = false, nul = false, with_metadata = false, verbose = false;
    double fps = kDefaultFps;
    int64_t min_age = kDefaultMinAge;
    const Options opts = {
        flag({"--json"}, "one JSON document", json),
        fps_option(fps),
        flag({"--finished"}, "only the complete demos not modified within --min-age, relative to DIR", finished),
        age_option({"--min-age"}, "with --finished (default " + age_text(kDefaultMinAge) + ")", min_age),
        flag({"-0"}, "with --finished: paths NUL-separated", nul),
        flag({"--with-metadata"}, "with --finished: each demo's metadata file after it, when there is one",
             with_metadata),
        verbose_option(verbose),
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (files.empty())
        return usage_error("ls needs at least one FILE or DIR", verb.name);
    if (nul && !finished)
        return usage_error("-0 goes with --finished", verb.name);
    if (finished && json)
        return usage_error("--finished and --json do not go together", verb.name);
    if (with_metadata && !finished)
        return usage_error("--with-metadata goes with --finished", verb.name);
    // Its paths are relative to the one directory given, as rsync's
    // --files-from takes them; two directories would mix two roots.
    if (finished && files.size() > 1)
        return usage_error("--finished takes one DIR: its paths are relative to it (run once per directory)",
                           verb.name);

    int rc = kExitOk;
    std::vector<DemoRecord> rows = collect(files, verbose, rc);
    if (finished) {
        print_finished(rows, min_age, nul, with_metadata);
        return rc == kExitProblem ? kExitOk : rc; // a foreign file is simply not finished
    }
    uint64_t total_bytes = 0;
    std::map<std::string, uint64_t> by_state;
    for (const DemoRecord &r : rows) {
        total_bytes += r.info.size;
        ++by_state[state_name(r.scan.state)];
    }
    if (json)
        print_json(rows, fps, total_bytes, by_state);
    else
        print_table(rows, fps, total_bytes, by_state);
    return rc;
}

} // namespace svrdemo::cli
