// svrdemo find: the demos whose metadata matches every filter, newest first.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <zlib.h>

#include <sys/stat.h>

#include "cli.h"
#include "find.h"
#include "index.h"
#include "index_find.h"
#include "demo_json.h"
#include "json.h"
#include "options.h"
#include "timeparse.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

static Option time_option(const char *name, std::string help, int64_t now, std::optional<int64_t> &t) {
    return valued({name}, "TIME", std::move(help), [now, &t](const std::string &v) {
        int64_t when;
        if (!parse_when(v, now, when))
            return std::string("an ISO 8601 time (2026-12-21T22:00, ...Z, ...+01:00) or an age ago (2h, 3d)");
        t = when;
        return std::string();
    });
}

static Option text_option(const char *name, const char *value, std::string help, std::optional<std::string> &t) {
    return valued({name}, value, std::move(help), [&t](const std::string &v) {
        t = v;
        return std::string();
    });
}

// One row: start, duration, player, guid, map, state, size, marks, where
// the match came from, path (through terminal_text when printed).
static std::string row_text(const DemoRecord &r, double fps) {
    int64_t start = 0, end = 0;
    bool estimated = true;
    const bool span = demo_span(r, fps, start, end, &estimated);
    std::string player = "-", guid = "-", map = "-", marks = "-", state;
    if (r.has_meta()) {
        const Metadata &m = r.meta.meta;
        player = printable(m.clean_name);
        if (m.names.size() > 1)
            player += fmt("+%zu", m.names.size() - 1 + static_cast<size_t>(m.names_dropped));
        guid = printable(m.guid.size() > 8 ? m.guid.substr(m.guid.size() - 8) : m.guid);
        map = printable(m.map);
        marks = fmt("%" PRIu64, m.marks.size() + m.marks_dropped);
        // Metadata that says "recording" was checked against the demo and
        // its lock: that state is the one shown.
        state = r.scanned ? state_name(r.scan.state) : printable(m.state);
    } else {
        state = r.scanned ? state_name(r.scan.state) : "?";
    }
    std::optional<double> d = demo_duration(r, fps);
    std::string duration = d ? (estimated ? "~" : "") + duration_text(*d) : "-";
    char head[256];
    std::snprintf(head, sizeof head, "%-19s %9s  %-16s %-8s  %-12s %-10s %12s %5s  %-4s  ",
                  span ? local_text(start).c_str() : "-", duration.c_str(), player.c_str(), guid.c_str(), map.c_str(),
                  state.c_str(), r.info.ok ? std::to_string(r.info.size).c_str() : "-", marks.c_str(),
                  r.has_meta() ? "meta" : "file");
    return head + r.where.path;
}

// A match, kept small until all are known: its order and what it prints
// (the row, the path, or the JSON object deflated).
struct Hit {
    int64_t start;
    std::string path, out;
    uint64_t bytes = 0, size = 0; // out deflated: its length before
};

// The JSON objects of the matches, deflated against the first one (the
// objects of an archive differ in a few values): a few hundred bytes each.
class Packer {
  public:
    Packer() {
        deflateInit(&out_, 1);
        inflateInit(&in_);
    }
    ~Packer() {
        deflateEnd(&out_);
        inflateEnd(&in_);
    }
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;

    std::string pack(const std::string &s) {
        if (dict_.empty())
            dict_ = s;
        deflateReset(&out_);
        deflateSetDictionary(&out_, reinterpret_cast<const Bytef *>(dict_.data()), static_cast<uInt>(dict_.size()));
        std::string o(deflateBound(&out_, static_cast<uLong>(s.size())), '\0');
        out_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
        out_.avail_in = static_cast<uInt>(s.size());
        out_.next_out = reinterpret_cast<Bytef *>(&o[0]);
        out_.avail_out = static_cast<uInt>(o.size());
        if (deflate(&out_, Z_FINISH) != Z_STREAM_END)
            return s;
        return o.substr(0, o.size() - out_.avail_out); // a string of that size, not of the bound
    }
    std::string unpack(const std::string &s, size_t size) {
        std::string o(size, '\0');
        inflateReset(&in_);
        in_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
        in_.avail_in = static_cast<uInt>(s.size());
        in_.next_out = reinterpret_cast<Bytef *>(&o[0]);
        in_.avail_out = static_cast<uInt>(o.size());
        int rc = inflate(&in_, Z_FINISH);
        if (rc == Z_NEED_DICT) {
            inflateSetDictionary(&in_, reinterpret_cast<const Bytef *>(dict_.data()), static_cast<uInt>(dict_.size()));
            rc = inflate(&in_, Z_FINISH);
        }
        return rc == Z_STREAM_END && in_.avail_out == 0 ? o : s;
    }

  private:
    z_stream out_ = {}, in_ = {};
    std::string dict_;
};

// The options of find, filling the query and the choices of output.
static Options find_options(FindQuery &q, int64_t now, std::string &db, bool &json, bool &nul) {
    return {
        text_option("--name", "TEXT", "a name the player used holds TEXT (any case, colour codes removed)", q.name),
        text_option("--guid", "GUID", "the player's guid holds GUID (any case)", q.guid),
        text_option("--map", "MAP", "recorded on MAP (the whole name, any case)", q.map),
        text_option("--server", "NAME",
                    "recorded by the server NAME (its metadata, or its folder just below DIR: the exact name)",
                    q.server),
        time_option("--at", "the demo covers TIME", now, q.at),
        time_option("--since", "the demo ends at TIME or later", now, q.since),
        time_option("--until", "the demo begins at TIME or earlier", now, q.until),
        valued({"--slot"}, "N", "recorded from client slot N (0 to 63)",
               [&q](const std::string &v) {
                   if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
                       std::stoi(v) > 63)
                       return std::string("a client slot, 0 to 63");
                   q.slot = std::stoi(v);
                   return std::string();
               }),
        optional_valued({"--marked"}, "TEXT", "has a mark (whose text holds TEXT, any case)",
                        [&q](const std::string &v) {
                            q.marked = true;
                            if (!v.empty())
                                q.mark_text = v;
                            return std::string();
                        }),
        valued({"--mark-text"}, "TEXT", "has a mark whose text holds TEXT (any case, colour codes ignored)",
               [&q](const std::string &v) {
                   if (v.empty())
                       return std::string("a text to look for in the marks");
                   q.marked = true;
                   q.mark_text = v;
                   return std::string();
               }),
        fps_option(q.fps),
        flag({"--json"}, "one JSON document", json),
        flag({"-0"}, "only the paths, NUL-separated", nul),
        valued({"--db"}, "FILE",
               "the index to answer from (default: each folder's own " + std::string(kIndexFileName) +
                   "); the folders at or below its archive",
               [&db](const std::string &v) {
                   db = v;
                   return v.empty() ? std::string("a file name is needed") : std::string();
               }),
    };
}

// "find --name DIR" most likely meant the folder: the current one is
// searched all the same, but not without a word.
static void warn_name_is_folder(const FindQuery &q) {
    struct stat st;
    if (q.name && stat(q.name->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        std::fprintf(stderr,
                     "svrdemo: warning: --name %s is a folder, taken as a name; to search the folder, give it "
                     "after the options (svrdemo find %s)\n",
                     terminal_text(*q.name).c_str(), terminal_text(*q.name).c_str());
}

// The records of a search, one at a time: checked, matched and, when one
// matches, kept as a small Hit; errors are said in path order, before the
// answer.
class FindResults {
  public:
    FindResults(const FindQuery &q, bool json, bool nul) : q_(q), json_(json), nul_(nul) {}

    void take(DemoRecord &&r) {
        const DemoPath &d = r.where;
        if (!r.info.ok || (r.scanned && r.scan.state == State::IoError)) {
            said_.push_back({d.arg, d.path,
                             d.path + ": " + (r.scanned && !r.scan.error.empty() ? r.scan.error : "cannot stat"),
                             kExitUsage});
            return;
        }
        ++records_;
        if (r.meta.status != MetaStatus::Ok && r.meta.status != MetaStatus::Missing) {
            // Matched on its file name instead, which may miss it: say so.
            said_.push_back({d.arg, d.path, metadata_path(d.path) + ": " + r.meta.error, kExitProblem});
        }
        if (matches(q_, r))
            hits_.push_back(hit_of(r));
    }
    // Forgets what was taken, for a search begun again from the files.
    void clear() {
        said_.clear();
        hits_.clear();
        records_ = 0;
    }
    size_t records() const { return records_; }

    // Says the errors in path order; the exit status is raised to theirs.
    void say_errors(int &rc) {
        std::stable_sort(said_.begin(), said_.end(),
                         [](const Said &a, const Said &b) { return a.arg != b.arg ? a.arg < b.arg : a.path < b.path; });
        for (const Said &e : said_) {
            err_line(e.line);
            rc = std::max(rc, e.rc);
        }
    }

    // Prints the matches, newest first (by start; then by path, as
    // find_demos orders them), of `searched` demos.
    void print(size_t searched) {
        std::sort(hits_.begin(), hits_.end(),
                  [](const Hit &a, const Hit &b) { return a.start != b.start ? a.start > b.start : a.path < b.path; });
        uint64_t bytes = 0;
        for (const Hit &h : hits_)
            bytes += h.bytes;
        if (nul_)
            print_paths();
        else if (json_)
            print_json(searched, bytes);
        else
            print_rows(searched, bytes);
    }

  private:
    struct Said {
        size_t arg;
        std::string path, line;
        int rc;
    };

    Hit hit_of(const DemoRecord &r) {
        Hit h;
        int64_t end;
        h.start = INT64_MIN;
        demo_span(r, q_.fps, h.start, end);
        h.path = r.where.path;
        h.bytes = r.info.size;
        if (json_) {
            Json o;
            demo_object(o, r, q_.fps);
            h.size = o.str().size();
            h.out = packer_.pack(o.str());
        } else if (!nul_) {
            h.out = row_text(r, q_.fps);
        }
        return h;
    }

    void print_paths() const {
        for (const Hit &h : hits_) {
            std::fwrite(h.path.data(), 1, h.path.size(), stdout);
            std::fputc('\0', stdout);
        }
    }

    void print_json(size_t searched, uint64_t bytes) {
        std::fputs(Json().object().key("fps").number(q_.fps, "%g").key("files").array(true).str().c_str(), stdout);
        for (size_t i = 0; i < hits_.size(); ++i)
            std::printf("%s\n  %s", i ? "," : "", packer_.unpack(hits_[i].out, hits_[i].size).c_str());
        Json t;
        t.object().key("files").count(hits_.size()).key("bytes").count(bytes).key("searched").count(searched).end();
        std::printf("%s], \"totals\": %s}\n", hits_.empty() ? "" : "\n", t.str().c_str());
    }

    void print_rows(size_t searched, uint64_t bytes) const {
        if (!hits_.empty())
            std::printf("%-19s %9s  %-16s %-8s  %-12s %-10s %12s %5s  %-4s  %s\n", "START", "DURATION", "PLAYER",
                        "GUID", "MAP", "STATE", "BYTES", "MARKS", "FROM", "PATH");
        for (const Hit &h : hits_)
            out_line("%s", h.out.c_str());
        std::printf("%zu of %zu demo%s, %" PRIu64 " bytes (%s)\n", hits_.size(), searched, searched == 1 ? "" : "s",
                    bytes, human_size(bytes).c_str());
    }

    const FindQuery &q_;
    const bool json_, nul_;
    std::vector<Said> said_;
    std::vector<Hit> hits_;
    size_t records_ = 0;
    Packer packer_;
};

// Every demo of `files` read from the files themselves, 512 at a time.
static void records_from_files(const std::vector<std::string> &files, int &rc, FindResults &results) {
    std::vector<DemoPath> demos = expand(files, rc, true);
    for (size_t from = 0; from < demos.size(); from += 512) {
        std::vector<DemoPath> chunk(
            std::make_move_iterator(demos.begin() + static_cast<long>(from)),
            std::make_move_iterator(demos.begin() + static_cast<long>(std::min(demos.size(), from + 512))));
        for (DemoRecord &r : read_records(chunk, false))
            results.take(std::move(r));
    }
}

int cmd_find(const Verb &verb, const std::vector<std::string> &args) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string db;
    FindQuery q;
    bool json = false, nul = false;
    const Options opts = find_options(q, now, db, json, nul);
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (json && nul)
        return usage_error("--json and -0 do not go together", verb.name);
    if (files.empty()) {
        warn_name_is_folder(q);
        files.push_back(".");
    }

    int rc = kExitOk;
    FindResults results(q, json, nul);
    // From the archive's index and what changed since it was made, where
    // each folder asked has one (or --db); otherwise from the files. Both
    // give the same records.
    size_t in_index = 0;
    std::string why_not;
    const bool from_index = index_records(
        files, q, db, [&results](DemoRecord &&r) { results.take(std::move(r)); }, in_index, why_not);
    if (!from_index) {
        results.clear();
        if (!db.empty())
            err_line("--db " + db + ": not used (" + why_not + "); the files are read");
        records_from_files(files, rc, results);
    }
    results.say_errors(rc);
    results.print(from_index ? in_index : results.records());
    return rc;
}

} // namespace svrdemo::cli
