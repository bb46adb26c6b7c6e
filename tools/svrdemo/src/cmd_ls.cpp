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
#include "metadata.h"
#include "options.h"
#include "units.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

using detail::fmt;

namespace {

// Lists demos with their state, size and length, or only the paths of the finished ones. One row
// joins where a demo was found, what the scan of its content said and what the file system says of
// it. The verb checks its options first, then collect() scans and sorts the rows, and one of three
// printers writes them out. Totals are counted from the same rows, so a file that collect() drops
// is missing from both the list and the sums.
struct Row {
    DemoPath where;
    ScanResult scan;
    FileInfo info;
};

} // namespace

static std::string duration_text(double seconds) {
    // Adding a half before the cut rounds to the nearest second. 74500 blocks at 20 a second are
    // 3725 seconds, shown as 1:02:05; hours are not wrapped into days.
    uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    return fmt("%" PRIu64 ":%02u:%02u", s / 3600, static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
}

static std::string utc_time(time_t t) {
    struct tm tm;
    char buf[32];
    // A time that cannot be broken into a date, or does not fit the buffer, gives "?" instead of
    // unset bytes.
    if (!gmtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return "?";
    return buf;
}

// Writes fps even when it refuses the text, so the value counts only after a true result; cmd_ls
// ends with parse()'s usage error in that case.
static bool parse_fps(const std::string &v, double &fps) {
    char *end = nullptr;
    fps = std::strtod(v.c_str(), &end);
    // The whole text must be used up, so "20x" is refused. The range also keeps out what strtod
    // accepts but a division cannot use: "nan" fails the first comparison, "inf" the second, and 0
    // would divide by zero.
    return !v.empty() && end && *end == '\0' && fps > 0 && fps < 1e6;
}

// The rows of the demos that `files` name, oldest first.
static std::vector<Row> collect(const std::vector<std::string> &files, bool verbose, int &rc) {
    std::vector<Row> rows;
    // Takes each path by value because it is moved into its row below.
    for (DemoPath d : expand_all(files, rc, false, verbose).demos) {
        Row row;
        // Has to run before the move on the next line, which empties d. The same call fills the
        // file's size and times.
        row.scan = scan_demo(d, true, &row.info);
        row.where = std::move(d);
        // A file that cannot be read or looked up gets a line on stderr and no row. Status 2 is
        // the highest there is, so it is set without std::max.
        if (row.scan.state == State::IoError || !row.info.ok) {
            err_line(row.where.path + ": " + (row.scan.error.empty() ? "cannot stat" : row.scan.error));
            rc = kExitUsage;
            continue;
        }
        // Input that was read but is no usable demo keeps its row, where its state shows the
        // trouble; only the status is raised.
        if (bad_input(row.scan))
            rc = std::max(rc, bad_input_exit(row.scan));
        rows.push_back(std::move(row));
    }
    // Seconds are compared first and nanoseconds only break a tie. Demos with identical times keep
    // the order expand_all() gave them, so the listing is the same from run to run.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.info.mtime.tv_sec != b.info.mtime.tv_sec)
            return a.info.mtime.tv_sec < b.info.mtime.tv_sec;
        return a.info.mtime.tv_nsec < b.info.mtime.tv_nsec;
    });
    return rows;
}

// --finished: the relative paths of complete demos older than min_age, and
// with metadata each demo's metadata file after it, when there is one.
static void print_finished(const std::vector<Row> &rows, int64_t min_age, bool nul, bool metadata) {
    const time_t now = std::time(nullptr);
    auto put = [nul](const std::string &rel) {
        std::fwrite(rel.data(), 1, rel.size(), stdout);
        std::fputc(nul ? '\0' : '\n', stdout);
    };
    for (const Row &r : rows) {
        // An age equal to min_age is enough: with 600, a demo modified 599 seconds ago is left out
        // and one of 600 is listed. A modification time in the future gives a negative age and
        // counts as too recent.
        if (!is_ok(r.scan) || now - r.info.mtime.tv_sec < min_age)
            continue;
        put(r.where.rel);
        std::string name;
        // Looks the metadata up by name inside the demo's own directory, through a descriptor that
        // is closed again below. A symbolic link is not followed, so it fails the regular file
        // test and is not listed.
        int dir = metadata ? open_parent(r.where, name) : -1;
        struct stat st;
        if (dir >= 0 && ::fstatat(dir, metadata_path(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            put(metadata_path(r.where.rel));
        if (dir >= 0)
            ::close(dir);
    }
}

static void print_json(const std::vector<Row> &rows, double fps, uint64_t total_bytes,
                       const std::map<std::string, uint64_t> &by_state) {
    // The whole document is put together in memory and written at once. It states the frame rate
    // because the durations below depend on it.
    std::string o = fmt("{\"fps\": %g, \"files\": [", fps);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const ScanResult &s = r.scan;
        o += i ? ",\n  {\"file\": " : "\n  {\"file\": ";
        detail::json_string(o, r.where.path);
        o += ", \"relative\": ";
        detail::json_string(o, r.where.rel);
        o += fmt(", \"state\": \"%s\", \"ok\": %s, \"compression\": \"%s\", \"size\": %" PRIu64 ", \"mtime\": %" PRId64
                 ", \"mtime_utc\": \"%s\", \"message_blocks\": %" PRIu64,
                 state_name(s.state), is_ok(s) ? "true" : "false", compression_name(s.compression), r.info.size,
                 static_cast<int64_t>(r.info.mtime.tv_sec), utc_time(r.info.mtime.tv_sec).c_str(), s.message_blocks);
        // Without a message block there is no sequence number to report, so both become null; a 0
        // would look like a real one.
        if (s.message_blocks > 0)
            o += fmt(", \"first_sequence\": %" PRId32 ", \"last_sequence\": %" PRId32, s.first_sequence,
                     s.last_sequence);
        else
            o += ", \"first_sequence\": null, \"last_sequence\": null";
        o += fmt(", \"duration_seconds\": %.2f, \"error\": ", static_cast<double>(s.message_blocks) / fps);
        std::string p = problem(s);
        if (p.empty())
            o += "null";
        else
            detail::json_string(o, p);
        o += "}";
    }
    // The line break before the bracket is left out when there are no rows, which gives "files":
    // [].
    o += fmt("%s], \"totals\": {\"files\": %zu, \"bytes\": %" PRIu64 ", \"states\": {", rows.empty() ? "" : "\n",
             rows.size(), total_bytes);
    bool first = true;
    for (const auto &kv : by_state) {
        o += fmt("%s\"%s\": %" PRIu64, first ? "" : ", ", kv.first.c_str(), kv.second);
        first = false;
    }
    o += "}}}\n";
    std::fputs(o.c_str(), stdout);
}

static void print_table(const std::vector<Row> &rows, double fps, uint64_t total_bytes,
                        const std::map<std::string, uint64_t> &by_state) {
    if (!rows.empty())
        std::printf("%-19s  %-12s %12s %8s %11s %11s %9s  %s\n", "MODIFIED", "STATE", "BYTES", "BLOCKS", "FIRST",
                    "LAST", "DURATION", "PATH");
    for (const Row &r : rows) {
        const ScanResult &s = r.scan;
        // Turned into text first so that a demo without blocks can show "-" in the same column as
        // the numbers.
        std::string first = s.message_blocks ? std::to_string(s.first_sequence) : "-";
        std::string last = s.message_blocks ? std::to_string(s.last_sequence) : "-";
        std::printf("%-19s  %-12s %12" PRIu64 " %8" PRIu64 " %11s %11s %9s  %s\n",
                    local_time(r.info.mtime.tv_sec).c_str(), state_name(s.state), r.info.size, s.message_blocks,
                    first.c_str(), last.c_str(), duration_text(static_cast<double>(s.message_blocks) / fps).c_str(),
                    r.where.path.c_str());
    }
    std::string t = fmt("%zu file%s, %" PRIu64 " bytes (%s)", rows.size(), rows.size() == 1 ? "" : "s", total_bytes,
                        human_size(total_bytes).c_str());
    // The first state follows a colon and later ones a comma. With no rows the map is empty, and
    // the line ends after the size.
    const char *sep = ": ";
    for (const auto &kv : by_state) {
        t += fmt("%s%" PRIu64 " %s", sep, kv.second, kv.first.c_str());
        sep = ", ";
    }
    std::printf("%s\n", t.c_str());
}

int cmd_ls(const Verb &verb, const std::vector<std::string> &args) {
    bool json = false, finished = false, nul = false, with_metadata = false, verbose = false;
    double fps = 20;
    int64_t min_age = kDefaultMinAge;
    // The options write straight into the variables above, which therefore have to be declared
    // first and outlive parse().
    const Options opts = {
        flag({"--json"}, "one JSON document", json),
        valued({"--fps"}, "N", "frames a second of the recordings, for the durations (default 20)",
               [&fps](const std::string &v) {
                   // An empty string accepts the value; other text becomes the reason in the
                   // error, as in "bad --fps 0: a frame rate above 0, such as 20".
                   return parse_fps(v, fps) ? std::string() : std::string("a frame rate above 0, such as 20");
               }),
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
    // Combinations are checked after parse() has seen the whole line, so the order in which
    // options are given does not matter.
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
    std::vector<Row> rows = collect(files, verbose, rc);
    if (finished) {
        print_finished(rows, min_age, nul, with_metadata);
        // Only status 1 is forgiven; a 2 for an unreadable file still reaches the caller, who
        // would otherwise take the list as full.
        return rc == kExitProblem ? kExitOk : rc; // a foreign file is simply not finished
    }
    uint64_t total_bytes = 0;
    std::map<std::string, uint64_t> by_state;
    for (const Row &r : rows) {
        total_bytes += r.info.size;
        // A state not met before starts at 0, so the map holds just the states that occur, sorted
        // by name.
        ++by_state[state_name(r.scan.state)];
    }
    if (json)
        print_json(rows, fps, total_bytes, by_state);
    else
        print_table(rows, fps, total_bytes, by_state);
    return rc;
}

} // namespace svrdemo::cli
