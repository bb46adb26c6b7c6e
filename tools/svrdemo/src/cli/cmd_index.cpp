// svrdemo index: keeps the SQLite index of an archive, and its web page.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "index.h"
#include "options.h"
#include "util.h"
#include "verbs.h"

namespace svrdemo::cli {

static void say_waiting(const std::string &db) {
    err_line(db + ": another svrdemo index run is updating it; waiting for it to finish");
}

static double seconds_since(const struct timespec &t0) {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

int cmd_index(const Verb &verb, const std::vector<std::string> &args) {
    std::string db, listing_file, fetch_file;
    std::vector<std::string> covers;
    bool html = false;
    const Options opts = {
        valued({"--db"}, "FILE", "the index database (default ARCHIVE/" + std::string(kIndexFileName) + ")",
               [&](const std::string &v) {
                   db = v;
                   return v.empty() ? std::string("a file name is needed") : std::string();
               }),
        flag({"--html"}, "also write the web page into OUT (default ARCHIVE)", html),
        valued({"--listing"}, "FILE",
               "the demos are those of FILE (rclone lsjson -R of a bucket), ARCHIVE has their metadata files",
               [&](const std::string &v) {
                   listing_file = v;
                   return v.empty() ? std::string("a file name is needed") : std::string();
               }),
        valued({"--fetch"}, "FILE", "with --listing: write there the demos to copy into ARCHIVE to be read",
               [&](const std::string &v) {
                   fetch_file = v;
                   return v.empty() ? std::string("a file name is needed") : std::string();
               })
            .with("--listing"),
        valued({"--listed-only"}, "PATTERN",
               "with --listing: FILE lists only the demos whose paths match PATTERN (* within a folder; again for "
               "more); the index keeps its other rows as they are",
               [&](const std::string &v) {
                   covers.push_back(v);
                   return v.empty() ? std::string("a pattern is needed") : std::string();
               })
            .with("--listing"),
    };
    std::vector<std::string> pos;
    if (int rc = parse(verb, opts, args, pos); rc >= 0)
        return rc;
    if (pos.empty() || pos[0].empty())
        return usage_error("index needs the ARCHIVE directory", verb.name);
    if (pos.size() > (html ? 2u : 1u))
        return usage_error(html ? "index --html takes ARCHIVE and at most one OUT" : "index takes one ARCHIVE",
                           verb.name);
    const std::string archive = pos[0];
    if (db.empty())
        db = (archive.back() == '/' ? archive : archive + "/") + kIndexFileName;
    const std::string out = pos.size() > 1 ? pos[1] : archive;
    if (!fetch_file.empty() && listing_file.empty())
        return usage_error("--fetch goes with --listing", verb.name);
    if (!covers.empty() && listing_file.empty())
        return usage_error("--listed-only goes with --listing", verb.name);
    Listing listing;
    listing.covers = covers;
    if (!listing_file.empty()) {
        std::vector<std::string> problems;
        std::string why;
        bool read = read_listing(listing_file, listing, problems, why);
        for (const std::string &p : problems)
            err_line(p);
        if (!read) {
            err_line(why);
            return kExitUsage;
        }
    }

    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    IndexStats st;
    std::string error;
    bool ok = update_index(archive, db, st, error, say_waiting, listing_file.empty() ? nullptr : &listing);
    for (const std::string &p : st.problems)
        err_line(p);
    if (!ok) {
        err_line(error);
        return kExitUsage;
    }
    out_line("indexed %s: %" PRIu64 " demo%s (%" PRIu64 " new, %" PRIu64 " changed, %" PRIu64 " removed, %" PRIu64
             " unchanged) in %.2f s",
             archive.c_str(), st.demos, st.demos == 1 ? "" : "s", st.added, st.changed, st.removed, st.unchanged,
             seconds_since(t0));
    if (!fetch_file.empty()) {
        // One path a line (none holds a line break), for rclone --files-from-raw.
        std::string text;
        for (const std::string &rel : listing.fetch)
            text += rel + "\n";
        FILE *f = std::fopen(fetch_file.c_str(), "wb");
        bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f && std::fclose(f) != 0)
            written = false;
        if (!written) {
            err_line(fetch_file + ": cannot write: " + std::strerror(errno));
            return kExitUsage;
        }
    }
    if (st.to_fetch)
        std::printf("%" PRIu64 " listed demo%s to be read first (no metadata, or it does not agree)%s\n", st.to_fetch,
                    st.to_fetch == 1 ? "" : "s", fetch_file.empty() ? "" : (": listed in " + fetch_file).c_str());
    if (st.broken_metadata)
        std::printf("%" PRIu64 " metadata file%s could not be read (the lines above); those demos are indexed "
                    "without it\n",
                    st.broken_metadata, st.broken_metadata == 1 ? "" : "s");
    if (html) {
        uint64_t bytes = 0;
        if (!write_index_page(archive, db, out, error, &bytes)) {
            err_line(error);
            return kExitUsage;
        }
        out_line("wrote the page %s/index.html (%" PRIu64 " bytes with its data)", out.c_str(), bytes);
    }
    std::fflush(stdout);
    return kExitOk;
}

} // namespace svrdemo::cli
