// svrdemo ls: one row per demo, oldest first, with totals; or, with
// --finished, the relative paths of the demos that are done.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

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
#include "walk.h"

namespace svrdemo::cli {

using detail::errno_text;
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

// The server a demo names in its metadata; "" when it names none.
static std::string server_of(const DemoRecord &r) {
    return r.has_meta() && r.meta.meta.server ? *r.meta.meta.server : std::string();
}

// Whether a server's name can be a folder of the archive: one path
// component, no control byte, at most the 63 bytes the recorder writes.
static bool folder_name(const std::string &s) {
    if (s.empty() || s == "." || s == ".." || s.size() > 63)
        return false;
    for (unsigned char c : s)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Whether a recorder holds the demo (its lock is taken).
static bool locked(const DemoRecord &r) {
    HeldFile h;
    std::string why;
    return hold_file(r.where, h, why) == Hold::Locked;
}

// What waits among the demos that are not finished, for --tally: being
// recorded (a recorder holds them), complete but young (until when they go
// at the latest), and cut short with no recorder holding them.
struct Tally {
    uint64_t recording = 0, young = 0, cut_short = 0;
    int64_t young_until = 0;
};

// Finished: complete, no recorder holds it, and either its metadata says the
// recording ended (stopped, or repaired by svrdemo) or it was not modified
// within min_age. A modification time in the future is no sign of a
// recording (a recorder holds its lock), so such a demo is taken, with a
// line when `say_future`.
static bool finished_demo(const DemoRecord &r, int64_t min_age, time_t now, Tally &tally, bool say_future) {
    if (locked(r)) {
        ++tally.recording;
        return false;
    }
    if (!is_ok(r.scan)) {
        if (r.scan.state == State::CutShort)
            ++tally.cut_short;
        return false;
    }
    const bool ended = r.has_meta() && (r.meta.meta.state == "stopped" || r.meta.meta.state == "repaired");
    if (r.info.mtime.tv_sec > now + 60) {
        if (say_future)
            err_line(r.where.path + ": modified in the future (" + utc_text(r.info.mtime.tv_sec) +
                     "); taken as finished");
        return true;
    }
    if (ended || now - r.info.mtime.tv_sec >= min_age)
        return true;
    ++tally.young;
    tally.young_until = std::max<int64_t>(tally.young_until, r.info.mtime.tv_sec + min_age);
    return false;
}

// --finished: the relative paths of the finished demos (of `server` when
// given), and with metadata each demo's metadata file after it, when there
// is one; with `servers`, the servers they name instead, once each. With
// `tally_path`, the figures of what waits there (of every demo below DIR):
// "RECORDING YOUNG UNTIL CUT_SHORT\n". Returns kExitProblem when a server's
// name is not a folder name (left out), kExitUsage when the tally cannot be
// written.
static int print_finished(const std::vector<DemoRecord> &rows, int64_t min_age, bool nul, bool metadata,
                          const std::optional<std::string> &server, bool servers, const std::string &tally_path) {
    const time_t now = std::time(nullptr);
    auto put = [nul](const std::string &rel) {
        std::fwrite(rel.data(), 1, rel.size(), stdout);
        std::fputc(nul ? '\0' : '\n', stdout);
    };
    int rc = kExitOk;
    std::set<std::string> named;
    Tally tally;
    for (const DemoRecord &r : rows) {
        // Said once per job run: the run's call for one server stays silent.
        if (!finished_demo(r, min_age, now, tally, !server))
            continue;
        const std::string of = server_of(r);
        if (server && of != *server)
            continue;
        if ((server || servers) && !of.empty() && !folder_name(of)) {
            err_line(r.where.path + ": its server " + quoted(of) + " is not a folder name; left out");
            rc = kExitProblem;
            continue;
        }
        if (servers) {
            named.insert(of);
            continue;
        }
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
    for (const std::string &s : named)
        put(s);
    if (!tally_path.empty()) {
        FILE *f = std::fopen(tally_path.c_str(), "w");
        const bool ok = f && std::fprintf(f, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRIu64 "\n", tally.recording,
                                          tally.young, tally.young_until, tally.cut_short) > 0;
        if (!f || std::fclose(f) != 0 || !ok) {
            err_line(tally_path + ": cannot write the tally: " + errno_text(errno));
            rc = kExitUsage;
        }
    }
    return rc;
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
    std::string player = "-", guid = "-", map = "-", server = "-";
};

static Who who(const DemoRecord &r) {
    Who w;
    if (!r.has_meta())
        return w;
    const Metadata &m = r.meta.meta;
    w.player = printable(m.clean_name);
    w.guid = printable(m.guid.size() > 8 ? m.guid.substr(m.guid.size() - 8) : m.guid);
    w.map = printable(m.map);
    if (m.server)
        w.server = printable(*m.server);
    return w;
}

static void print_table(const std::vector<DemoRecord> &rows, double fps, uint64_t total_bytes,
                        const std::map<std::string, uint64_t> &by_state) {
    if (!rows.empty())
        std::printf("%-19s  %-12s %12s %8s %11s %11s %9s  %-16s %-8s  %-12s  %-16s  %s\n", "MODIFIED", "STATE", "BYTES",
                    "BLOCKS", "FIRST", "LAST", "DURATION", "PLAYER", "GUID", "MAP", "SERVER", "PATH");
    for (const DemoRecord &r : rows) {
        const ScanResult &s = r.scan;
        std::string first = s.message_blocks ? std::to_string(s.first_sequence) : "-";
        std::string last = s.message_blocks ? std::to_string(s.last_sequence) : "-";
        const Who w = who(r);
        out_line("%-19s  %-12s %12" PRIu64 " %8" PRIu64 " %11s %11s %9s  %-16s %-8s  %-12s  %-16s  %s",
                 local_text(static_cast<int64_t>(r.info.mtime.tv_sec)).c_str(), state_name(s.state), r.info.size,
                 s.message_blocks, first.c_str(), last.c_str(),
                 duration_text(demo_duration(r, fps).value_or(0)).c_str(), w.player.c_str(), w.guid.c_str(),
                 w.map.c_str(), w.server.c_str(), r.where.path.c_str());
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
    bool json = false, finished = false, nul = false, with_metadata = false, verbose = false, servers = false;
    std::optional<std::string> server;
    std::string tally;
    double fps = kDefaultFps;
    int64_t min_age = kDefaultMinAge;
    const Options opts = {
        flag({"--json"}, "one JSON document", json).apart_from("--finished"),
        fps_option(fps).apart_from("--finished"),
        flag({"--finished"},
             "only the complete demos no recorder holds whose metadata says they ended or that were not modified "
             "within --min-age, relative to DIR",
             finished),
        age_option({"--min-age"}, "with --finished (default " + age_text(kDefaultMinAge) + ")", min_age)
            .with("--finished"),
        valued({"--server"}, "NAME", "only the demos whose metadata names this server (\"\": those naming none)",
               [&server](const std::string &v) {
                   server = v;
                   return std::string();
               }),
        flag({"--servers"}, "with --finished: the servers the finished demos name, once each, instead", servers)
            .with("--finished"),
        valued({"--tally"}, "FILE",
               "with --finished: into FILE, the demos being recorded, those complete but modified within --min-age "
               "and when the last of them goes, and those cut short",
               [&tally](const std::string &v) {
                   tally = v;
                   return v.empty() ? std::string("a file name") : std::string();
               })
            .with("--finished"),
        flag({"-0"}, "with --finished: paths NUL-separated", nul).with("--finished"),
        flag({"--with-metadata"}, "with --finished: each demo's metadata file after it, when there is one",
             with_metadata)
            .with("--finished"),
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
    if (!tally.empty() && !finished)
        return usage_error("--tally goes with --finished", verb.name);
    if (servers && (!finished || server || with_metadata))
        return usage_error("--servers goes with --finished, without --server and --with-metadata", verb.name);
    // Its paths are relative to the one directory given, as rsync's
    // --files-from takes them; two directories would mix two roots.
    if (finished && files.size() > 1)
        return usage_error("--finished takes one DIR: its paths are relative to it (run once per directory)",
                           verb.name);

    int rc = kExitOk;
    std::vector<DemoRecord> rows = collect(files, verbose, rc);
    if (finished) {
        const int named = print_finished(rows, min_age, nul, with_metadata, server, servers, tally);
        return std::max(rc == kExitProblem ? kExitOk : rc, named); // a foreign file is simply not finished
    }
    if (server)
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&server](const DemoRecord &r) { return server_of(r) != *server; }),
                   rows.end());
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
