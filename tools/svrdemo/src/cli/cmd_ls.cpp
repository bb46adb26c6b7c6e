// svrdemo ls: one row per demo, oldest first, with totals; or, with
// --finished, the relative paths of the demos that are done.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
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
#include "keyframes.h"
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

// Demos read at a time: each is read (on several threads), handed over and
// dropped, so that memory does not grow with the archive; two such chunks
// are held at most.
constexpr size_t kChunk = 512;

// The lines said on the error output while the rows stream, held back to the
// end so that they come in the order a whole read gives them: the demos that
// cannot be read in path order, then the others in row order.
struct Said {
    std::vector<std::pair<size_t, std::string>> unreadable; // walk index, line
    std::vector<std::string> later;
    void flush() {
        std::sort(unreadable.begin(), unreadable.end());
        for (const auto &u : unreadable)
            err_line(u.second);
        for (const std::string &l : later)
            err_line(l);
    }
};

// The records of the demos that `files` name (scanned, metadata read), oldest
// first (by modification time, then path order), handed to `each` one at a
// time; only the paths and times of all are held.
static void each_oldest_first(const std::vector<std::string> &files, bool verbose, int &rc, Said &said,
                              const std::function<void(const DemoRecord &)> &each) {
    std::vector<DemoPath> demos = expand_all(files, rc, false, verbose).demos;
    struct Key {
        struct timespec mtime;
        size_t index;
    };
    std::vector<Key> keys(demos.size());
    for (size_t i = 0; i < demos.size(); ++i) {
        FileInfo fi;
        if (!demos[i].timed)
            fi = file_info(demos[i].path);
        keys[i] = {demos[i].timed ? demos[i].mtime : fi.ok ? fi.mtime : timespec{}, i};
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec)
            return a.mtime.tv_sec < b.mtime.tv_sec;
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    auto read_chunk = [&demos, &keys](size_t from) {
        std::vector<DemoPath> chunk;
        for (size_t k = from; k < std::min(keys.size(), from + kChunk); ++k)
            chunk.push_back(std::move(demos[keys[k].index]));
        return read_records(chunk, true);
    };
    // The next chunk is read while this one is handed over.
    std::future<std::vector<DemoRecord>> next;
    if (!keys.empty())
        next = std::async(std::launch::async, read_chunk, 0);
    for (size_t from = 0; from < keys.size(); from += kChunk) {
        std::vector<DemoRecord> rows = next.get();
        if (from + kChunk < keys.size())
            next = std::async(std::launch::async, read_chunk, from + kChunk);
        // A file that changed meanwhile keeps its place by the time first seen.
        for (size_t k = 0; k < rows.size(); ++k) {
            const DemoRecord &row = rows[k];
            if (row.scan.state == State::IoError || !row.info.ok) {
                said.unreadable.emplace_back(keys[from + k].index,
                                             row.where.path + ": " +
                                                 (row.scan.error.empty() ? "cannot stat" : row.scan.error));
                rc = kExitUsage;
                continue;
            }
            if (bad_input(row.scan))
                rc = std::max(rc, bad_input_exit(row.scan));
            each(row);
        }
    }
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
static bool finished_demo(const DemoRecord &r, int64_t min_age, time_t now, Tally &tally, bool say_future, Said &said) {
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
            said.later.push_back(r.where.path + ": modified in the future (" + utc_text(r.info.mtime.tv_sec) +
                                 "); taken as finished");
        return true;
    }
    if (ended || now - r.info.mtime.tv_sec >= min_age)
        return true;
    ++tally.young;
    tally.young_until = std::max<int64_t>(tally.young_until, r.info.mtime.tv_sec + min_age);
    return false;
}

static void put_path(const std::string &rel, bool nul) {
    std::fwrite(rel.data(), 1, rel.size(), stdout);
    std::fputc(nul ? '\0' : '\n', stdout);
}

// --finished, a demo at a time: the relative paths of the finished demos (of
// `server` when given), and with metadata each demo's metadata file after
// it, when there is one (then with keyframes its keyframe file); with `servers`, the servers they name instead, once
// each, at the end. With `tally_path`, the figures of what waits there (of
// every demo below DIR): "RECORDING YOUNG UNTIL CUT_SHORT\n". `rc` becomes
// kExitProblem when a server's name is not a folder name (left out),
// kExitUsage when the tally cannot be written.
struct FinishedOut {
    FinishedOut(int64_t min_age_, bool nul_, bool metadata_, bool keyframes_, const std::optional<std::string> &server_,
                bool servers_, Said &said_)
        : min_age(min_age_), nul(nul_), metadata(metadata_), keyframes(keyframes_), server(server_), servers(servers_),
          said(said_) {}
    const int64_t min_age;
    const bool nul, metadata, keyframes;
    const std::optional<std::string> &server;
    const bool servers;
    Said &said;
    const time_t now = std::time(nullptr);
    int rc = kExitOk;
    std::set<std::string> named;
    Tally tally;

    void row(const DemoRecord &r) {
        // Said once per job run: the run's call for one server stays silent.
        if (!finished_demo(r, min_age, now, tally, !server, said))
            return;
        const std::string of = server_of(r);
        if (server && of != *server)
            return;
        if ((server || servers) && !of.empty() && !folder_name(of)) {
            said.later.push_back(r.where.path + ": its server " + quoted(of) + " is not a folder name; left out");
            rc = kExitProblem;
            return;
        }
        if (servers) {
            named.insert(of);
            return;
        }
        put_path(r.where.rel, nul);
        std::string name;
        int dir = metadata || keyframes ? open_parent(r.where, name) : -1;
        struct stat st;
        if (metadata && dir >= 0 && ::fstatat(dir, metadata_path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            put_path(metadata_path(r.where.rel), nul);
        if (keyframes && dir >= 0 && ::fstatat(dir, keyframes_path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            put_path(keyframes_path(r.where.rel), nul);
        if (dir >= 0)
            ::close(dir);
    }

    void end(const std::string &tally_path) {
        for (const std::string &s : named)
            put_path(s, nul);
        if (tally_path.empty())
            return;
        FILE *f = std::fopen(tally_path.c_str(), "w");
        const bool ok = f && std::fprintf(f, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRIu64 "\n", tally.recording,
                                          tally.young, tally.young_until, tally.cut_short) > 0;
        if (!f || std::fclose(f) != 0 || !ok) {
            said.later.push_back(tally_path + ": cannot write the tally: " + errno_text(errno));
            rc = kExitUsage;
        }
    }
};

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

static void table_row(const DemoRecord &r, double fps) {
    const ScanResult &s = r.scan;
    std::string first = s.message_blocks ? std::to_string(s.first_sequence) : "-";
    std::string last = s.message_blocks ? std::to_string(s.last_sequence) : "-";
    const Who w = who(r);
    out_line("%-19s  %-12s %12" PRIu64 " %8" PRIu64 " %11s %11s %9s  %-16s %-8s  %-12s  %-16s  %s",
             local_text(static_cast<int64_t>(r.info.mtime.tv_sec)).c_str(), state_name(s.state), r.info.size,
             s.message_blocks, first.c_str(), last.c_str(), duration_text(demo_duration(r, fps).value_or(0)).c_str(),
             w.player.c_str(), w.guid.c_str(), w.map.c_str(), w.server.c_str(), r.where.path.c_str());
}

// The rows, a demo at a time, and the totals: a table with a header (when
// there is a row), or with `json` the document one Json would write, its
// objects written as they come.
struct RowsOut {
    RowsOut(bool json_, double fps_) : json(json_), fps(fps_) {}
    const bool json;
    const double fps;
    size_t files = 0;
    uint64_t total_bytes = 0;
    std::map<std::string, uint64_t> by_state;

    void begin() {
        if (json)
            std::fputs(Json().object().key("fps").number(fps, "%g").key("files").array(true).str().c_str(), stdout);
    }

    void row(const DemoRecord &r) {
        if (json) {
            Json o;
            demo_object(o, r, fps);
            std::printf("%s\n  %s", files ? "," : "", o.str().c_str());
        } else {
            if (files == 0)
                std::printf("%-19s  %-12s %12s %8s %11s %11s %9s  %-16s %-8s  %-12s  %-16s  %s\n", "MODIFIED", "STATE",
                            "BYTES", "BLOCKS", "FIRST", "LAST", "DURATION", "PLAYER", "GUID", "MAP", "SERVER", "PATH");
            table_row(r, fps);
        }
        ++files;
        total_bytes += r.info.size;
        ++by_state[state_name(r.scan.state)];
    }

    void end() {
        if (json) {
            Json t;
            t.object().key("files").count(files).key("bytes").count(total_bytes).key("states").object();
            for (const auto &kv : by_state)
                t.key(kv.first.c_str()).count(kv.second);
            t.end().end();
            std::printf("%s], \"totals\": %s}\n", files ? "\n" : "", t.str().c_str());
            return;
        }
        std::string t = fmt("%zu file%s, %" PRIu64 " bytes (%s)", files, files == 1 ? "" : "s", total_bytes,
                            human_size(total_bytes).c_str());
        const char *sep = ": ";
        for (const auto &kv : by_state) {
            t += fmt("%s%" PRIu64 " %s", sep, kv.second, kv.first.c_str());
            sep = ", ";
        }
        std::printf("%s\n", t.c_str());
    }
};

// What ls's options ask for.
struct LsArgs {
    bool json = false, finished = false, nul = false, with_metadata = false, with_keyframes = false, verbose = false,
         servers = false;
    std::optional<std::string> server;
    std::string tally;
    double fps = kDefaultFps;
    int64_t min_age = kDefaultMinAge;
};

static Options ls_options(LsArgs &a) {
    return {
        flag({"--json"}, "one JSON document", a.json).apart_from("--finished"),
        fps_option(a.fps).apart_from("--finished"),
        flag({"--finished"},
             "only the complete demos no recorder holds whose metadata says they ended or that were not modified "
             "within --min-age, relative to DIR",
             a.finished),
        age_option({"--min-age"}, "with --finished (default " + age_text(kDefaultMinAge) + ")", a.min_age)
            .with("--finished"),
        valued({"--server"}, "NAME", "only the demos whose metadata names this server (\"\": those naming none)",
               [&a](const std::string &v) {
                   a.server = v;
                   return std::string();
               }),
        flag({"--servers"}, "with --finished: the servers the finished demos name, once each, instead", a.servers)
            .with("--finished"),
        valued({"--tally"}, "FILE",
               "with --finished: into FILE, the demos being recorded, those complete but modified within --min-age "
               "and when the last of them goes, and those cut short",
               [&a](const std::string &v) {
                   a.tally = v;
                   return v.empty() ? std::string("a file name") : std::string();
               })
            .with("--finished"),
        flag({"-0"}, "with --finished: paths NUL-separated", a.nul).with("--finished"),
        flag({"--with-metadata"}, "with --finished: each demo's metadata file after it, when there is one",
             a.with_metadata)
            .with("--finished"),
        flag({"--with-keyframes"}, "with --finished: each demo's keyframe file after it, when there is one",
             a.with_keyframes)
            .with("--finished"),
        verbose_option(a.verbose),
    };
}

// The usage error of options that do not go together, or -1 when they do.
static int ls_misuse(const Verb &verb, const LsArgs &a, const std::vector<std::string> &files) {
    if (files.empty())
        return usage_error("ls needs at least one FILE or DIR", verb.name);
    if (a.nul && !a.finished)
        return usage_error("-0 goes with --finished", verb.name);
    if (a.finished && a.json)
        return usage_error("--finished and --json do not go together", verb.name);
    if (a.with_metadata && !a.finished)
        return usage_error("--with-metadata goes with --finished", verb.name);
    if (a.with_keyframes && !a.finished)
        return usage_error("--with-keyframes goes with --finished", verb.name);
    if (!a.tally.empty() && !a.finished)
        return usage_error("--tally goes with --finished", verb.name);
    if (a.servers && (!a.finished || a.server || a.with_metadata))
        return usage_error("--servers goes with --finished, without --server and --with-metadata", verb.name);
    // Its paths are relative to the one directory given, as rsync's
    // --files-from takes them; two directories would mix two roots.
    if (a.finished && files.size() > 1)
        return usage_error("--finished takes one DIR: its paths are relative to it (run once per directory)",
                           verb.name);
    return -1;
}

int cmd_ls(const Verb &verb, const std::vector<std::string> &args) {
    LsArgs a;
    const Options opts = ls_options(a);
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (int rc = ls_misuse(verb, a, files); rc >= 0)
        return rc;

    int rc = kExitOk;
    Said said;
    if (a.finished) {
        FinishedOut out(a.min_age, a.nul, a.with_metadata, a.with_keyframes, a.server, a.servers, said);
        each_oldest_first(files, a.verbose, rc, said, [&out](const DemoRecord &r) { out.row(r); });
        out.end(a.tally);
        said.flush();
        return std::max(rc == kExitProblem ? kExitOk : rc, out.rc); // a foreign file is simply not finished
    }
    RowsOut out(a.json, a.fps);
    out.begin();
    each_oldest_first(files, a.verbose, rc, said, [&](const DemoRecord &r) {
        if (!a.server || server_of(r) == *a.server)
            out.row(r);
    });
    out.end();
    said.flush();
    return rc;
}

} // namespace svrdemo::cli
