// svrdemo index: keeps the SQLite index of an archive, its web page and the
// clips of the marks that the page offers.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "index.h"
#include "index_clips.h"
#include "options.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

namespace {

// Handed to update_index and update_clips as a callback. It goes to standard error, apart from the
// results.
void say_waiting(const std::string &db) {
    err_line(db + ": another svrdemo index run is updating it; waiting for it to finish");
}

double seconds_since(const struct timespec &t0) {
    // The monotonic clock does not jump when the system time is set. The nanosecond difference may
    // be negative and still adds up: from 1.9 s to 3.1 s it is 2 - 0.8 = 1.2.
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// The settings of one run, filled by parse_args and then used by every step. The option lambdas
// keep references to its fields, so it has to live in the caller while the arguments are parsed.
struct Run {
    std::string archive, db, out, listing_file, fetch_file;
    std::vector<std::string> covers; // --listed-only
    bool html = false;
    Listing listing;
};

// The arguments into `run`; -1 when they are good, else the exit status.
int parse_args(const Verb &verb, const std::vector<std::string> &args, Run &run) {
    // Makes the handler of an option that takes a file name. The inner lambda refers to the field
    // of `run` itself, so it stays valid after the outer one has returned. An empty value is
    // refused.
    auto file = [](std::string &to) {
        return [&to](const std::string &v) {
            to = v;
            return v.empty() ? std::string("a file name is needed") : std::string();
        };
    };
    const Options opts = {
        valued({"--db"}, "FILE", "the index database (default ARCHIVE/" + std::string(kIndexFileName) + ")",
               file(run.db)),
        flag({"--html"}, "also write the web page into OUT (default ARCHIVE)", run.html),
        valued({"--listing"}, "FILE",
               "the demos are those of FILE (rclone lsjson -R of a bucket), ARCHIVE has their metadata files",
               file(run.listing_file)),
        valued({"--fetch"}, "FILE", "with --listing: write there the demos to copy into ARCHIVE to be read",
               file(run.fetch_file))
            .with("--listing"),
        valued({"--listed-only"}, "PATTERN",
               "with --listing: FILE lists only the demos whose paths match PATTERN (* within a folder; again for "
               "more); the index keeps its other rows as they are",
               [&run](const std::string &v) {
                   // Each use of the option adds one more pattern.
                   run.covers.push_back(v);
                   return v.empty() ? std::string("a pattern is needed") : std::string();
               })
            .with("--listing"),
    };
    std::vector<std::string> pos;
    if (int rc = parse(verb, opts, args, pos); rc >= 0)
        return rc;
    // Refusing an empty name here is also what makes the call of back() on run.archive below
    // valid.
    if (pos.empty() || pos[0].empty())
        return usage_error("index needs the ARCHIVE directory", verb.name);
    // A second argument has a meaning only with --html, where it is the folder for the page;
    // without it, one is an error rather than ignored.
    if (pos.size() > (run.html ? 2u : 1u))
        return usage_error(run.html ? "index --html takes ARCHIVE and at most one OUT" : "index takes one ARCHIVE",
                           verb.name);
    run.archive = pos[0];
    // A slash is added only where there is none: "demos" and "demos/" both lead to the same path
    // below "demos/".
    if (run.db.empty())
        run.db = (run.archive.back() == '/' ? run.archive : run.archive + "/") + kIndexFileName;
    run.out = pos.size() > 1 ? pos[1] : run.archive;
    if (!run.fetch_file.empty() && run.listing_file.empty())
        return usage_error("--fetch goes with --listing", verb.name);
    if (!run.covers.empty() && run.listing_file.empty())
        return usage_error("--listed-only goes with --listing", verb.name);
    // Set before read_listing, which is given the same Listing to fill.
    run.listing.covers = run.covers;
    if (!run.listing_file.empty()) {
        std::vector<std::string> problems;
        std::string why;
        // Problems with the listing are printed whether or not it could be read, but only a failed
        // read ends the run.
        bool read = read_listing(run.listing_file, run.listing, problems, why);
        for (const std::string &p : problems)
            err_line(p);
        if (!read) {
            err_line(why);
            return kExitUsage;
        }
    }
    // cmd_index takes any value from 0 up as an exit status and ends with it, so success needs a
    // negative one.
    return -1;
}

// One path a line (none holds a line break), for rclone --files-from-raw.
bool write_fetch(const Run &run) {
    // With nothing to fetch the text is empty, and the file is still made, or emptied if it was
    // there, so no old list stays behind.
    std::string text;
    for (const std::string &rel : run.listing.fetch)
        text += rel + "\n";
    FILE *f = std::fopen(run.fetch_file.c_str(), "wb");
    bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the disk only at fclose, so a full disk can show up here after
    // fwrite has succeeded. The file is closed after a short write too.
    if (f && std::fclose(f) != 0)
        written = false;
    if (!written)
        err_line(run.fetch_file + ": cannot write: " + std::strerror(errno));
    return written;
}

// The clips of the marks (cut only where the demos are: not for a
// listing), then the page.
int write_page(const Run &run) {
    std::string error;
    // The clips are brought up to date before the page that offers them is written, and if that
    // fails no page is written.
    if (run.listing_file.empty()) {
        ClipStats cs;
        if (!update_clips(run.archive, run.db, cs, error, say_waiting)) {
            err_line(error);
            return kExitUsage;
        }
        // An archive without any marks gets no line about clips.
        if (cs.cut || cs.removed || cs.kept || cs.without)
            out_line("clips of the marks: %" PRIu64 " cut, %" PRIu64 " unchanged, %" PRIu64 " removed, %" PRIu64
                     " mark%s without one",
                     cs.cut, cs.kept, cs.removed, cs.without, cs.without == 1 ? "" : "s");
    }
    uint64_t bytes = 0;
    if (!write_index_page(run.archive, run.db, run.out, error, &bytes)) {
        err_line(error);
        return kExitUsage;
    }
    out_line("wrote the page %s/index.html (%" PRIu64 " bytes with its data)", run.out.c_str(), bytes);
    return kExitOk;
}

} // namespace

int cmd_index(const Verb &verb, const std::vector<std::string> &args) {
    Run run;
    if (int rc = parse_args(verb, args, run); rc >= 0)
        return rc;
    // Started after parse_args, so the time printed leaves out reading the listing.
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    IndexStats st;
    std::string error;
    // A null listing means that the demos are those found in the archive itself.
    bool ok =
        update_index(run.archive, run.db, st, error, say_waiting, run.listing_file.empty() ? nullptr : &run.listing);
    // Printed before the result is tested, so the problems found on the way are seen even when the
    // update fails.
    for (const std::string &p : st.problems)
        err_line(p);
    if (!ok) {
        err_line(error);
        return kExitUsage;
    }
    out_line("indexed %s: %" PRIu64 " demo%s (%" PRIu64 " new, %" PRIu64 " changed, %" PRIu64 " removed, %" PRIu64
             " unchanged) in %.2f s",
             run.archive.c_str(), st.demos, st.demos == 1 ? "" : "s", st.added, st.changed, st.removed, st.unchanged,
             seconds_since(t0));
    // A list that cannot be written ends the run before the page, though the index is already
    // updated by then.
    if (!run.fetch_file.empty() && !write_fetch(run))
        return kExitUsage;
    // Demos still to be fetched, like unreadable metadata below, are only reported: neither
    // changes the exit status.
    if (st.to_fetch)
        std::printf("%" PRIu64 " listed demo%s to be read first (no metadata, or it does not agree)%s\n", st.to_fetch,
                    st.to_fetch == 1 ? "" : "s",
                    run.fetch_file.empty() ? "" : (": listed in " + run.fetch_file).c_str());
    if (st.broken_metadata)
        std::printf("%" PRIu64 " metadata file%s could not be read (the lines above); those demos are indexed "
                    "without it\n",
                    st.broken_metadata, st.broken_metadata == 1 ? "" : "s");
    // Without --html the run ends in success once it gets here.
    const int rc = run.html ? write_page(run) : kExitOk;
    std::fflush(stdout);
    return rc;
}

} // namespace svrdemo::cli
