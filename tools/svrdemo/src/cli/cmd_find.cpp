// svrdemo find: the demos whose metadata matches every filter, newest first.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "cli.h"
#include "find.h"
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
// the match came from, path.
static void print_row(const DemoRecord &r, double fps) {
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
        state = printable(m.state);
    } else {
        state = r.scanned ? state_name(r.scan.state) : "?";
    }
    std::optional<double> d = demo_duration(r, fps);
    std::string duration = d ? (estimated ? "~" : "") + duration_text(*d) : "-";
    std::printf("%-19s %9s  %-16s %-8s  %-12s %-10s %12s %5s  %-4s  %s\n", span ? local_text(start).c_str() : "-",
                duration.c_str(), player.c_str(), guid.c_str(), map.c_str(), state.c_str(),
                r.info.ok ? std::to_string(r.info.size).c_str() : "-", marks.c_str(), r.has_meta() ? "meta" : "file",
                r.where.path.c_str());
}

// The records that can be searched; the others are named on stderr (with
// the exit status in `rc`).
static std::vector<DemoRecord> readable(std::vector<DemoRecord> source, int &rc) {
    std::vector<DemoRecord> records;
    for (DemoRecord &r : source) {
        const DemoPath &d = r.where;
        if (!r.info.ok || (r.scanned && r.scan.state == State::IoError)) {
            err_line(d.path + ": " + (r.scanned && !r.scan.error.empty() ? r.scan.error : "cannot stat"));
            rc = kExitUsage;
            continue;
        }
        if (r.meta.status != MetaStatus::Ok && r.meta.status != MetaStatus::Missing) {
            // Matched on its file name instead, which may miss it: say so.
            err_line(metadata_path(d.path) + ": " + r.meta.error);
            rc = std::max(rc, static_cast<int>(kExitProblem));
        }
        records.push_back(std::move(r));
    }
    return records;
}

// The demos found, of `searched`: paths (-0), one JSON document, or the
// table and its total.
static void print_found(const std::vector<DemoRecord> &found, double fps, size_t searched, bool nul, bool json) {
    uint64_t bytes = 0;
    for (const DemoRecord &r : found)
        bytes += r.info.size;

    if (nul) {
        for (const DemoRecord &r : found) {
            std::fwrite(r.where.path.data(), 1, r.where.path.size(), stdout);
            std::fputc('\0', stdout);
        }
    } else if (json) {
        Json j;
        j.object().key("fps").number(fps, "%g").key("files").array(true);
        for (const DemoRecord &r : found)
            demo_object(j, r, fps);
        j.end().key("totals").object().key("files").count(found.size()).key("bytes").count(bytes);
        j.key("searched").count(searched).end().end();
        std::printf("%s\n", j.str().c_str());
    } else {
        if (!found.empty())
            std::printf("%-19s %9s  %-16s %-8s  %-12s %-10s %12s %5s  %-4s  %s\n", "START", "DURATION", "PLAYER",
                        "GUID", "MAP", "STATE", "BYTES", "MARKS", "FROM", "PATH");
        for (const DemoRecord &r : found)
            print_row(r, fps);
        std::printf("%zu of %zu demo%s, %" PRIu64 " bytes (%s)\n", found.size(), searched, searched == 1 ? "" : "s",
                    bytes, human_size(bytes).c_str());
    }
}

int cmd_find(const Verb &verb, const std::vector<std::string> &args) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    FindQuery q;
    bool json = false, nul = false;
    const Options opts = {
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
    };
    std::vector<std::string> files;
    if (int rc = parse(verb, opts, args, files); rc >= 0)
        return rc;
    if (json && nul)
        return usage_error("--json and -0 do not go together", verb.name);
    if (files.empty())
        files.push_back(".");

    int rc = kExitOk;
    // From the archive's index when it is current for every folder asked;
    // otherwise from the files. Both give the same records.
    std::vector<DemoRecord> source;
    size_t in_index = 0;
    std::string why_not;
    const bool from_index = index_records(files, q, source, in_index, why_not);
    if (!from_index)
        source = read_records(expand(files, rc, true), false);
    std::vector<DemoRecord> records = readable(std::move(source), rc);
    const size_t searched = from_index ? in_index : records.size();
    std::vector<DemoRecord> found = find_demos(q, std::move(records));
    print_found(found, q.fps, searched, nul, json);
    return rc;
}

} // namespace svrdemo::cli
