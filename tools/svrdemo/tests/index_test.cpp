// The archive's index: what it holds equals what a direct read of each demo
// and its metadata gives, runs are incremental and one at a time, lookups
// refuse an index that is not current, and find answers the same from it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "index.h"
#include "index_find.h"
#include "index_fixture.h"
#include "index_read.h"
#include "index_rows.h"
#include "index_walk.h"

using namespace demotest;
using namespace svrdemo;

namespace {

TEST_F(IndexTest, HoldsExactlyWhatTheFilesSay) {
    fill();
    IndexStats st = update();
    EXPECT_EQ(st.added, 8u);
    EXPECT_EQ(st.demos, 8u);
    EXPECT_EQ(st.broken_metadata, 2u); // broken and newer
    ASSERT_EQ(st.problems.size(), 2u);
    std::sort(st.problems.begin(), st.problems.end());
    EXPECT_NE(st.problems[0].find("/us-1/broken.dm_84.json: not JSON"), std::string::npos) << st.problems[0];
    EXPECT_NE(st.problems[1].find("/us-1/newer.dm_84.json: metadata format_version 9 is newer"), std::string::npos)
        << st.problems[1];
    expect_same_as_files();
    // The symbolic link to a directory is not followed: eu-1's demos once.
    std::map<std::string, std::string> got = indexed(db_);
    EXPECT_EQ(got.count("link-to-dir/2026-12-21/alice.dm_84"), 0u);
    EXPECT_NE(got["eu-1/2026-12-21/alice.dm_84"].find("|name " + all_bytes() + "/"), std::string::npos);

    // The tables an admin queries by hand: one row per name and per mark.
    auto count = [&](const char *sql) { return std::stoll(db_rows(db_, sql).at(0).at(0)); };
    EXPECT_EQ(count("SELECT count(*) FROM names"), 3 + 1 + 1);
    EXPECT_EQ(count("SELECT count(*) FROM marks"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE server = 'us-1'"), 5);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE server = ''"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE meta_status = 'missing'"), 3);
}

TEST_F(IndexTest, SecondRunReadsOnlyWhatChanged) {
    fill();
    update();
    // Nothing was touched since the first run, so all eight demos must be recognised as unchanged.
    IndexStats st = update();
    EXPECT_EQ(st.unchanged, 8u);
    EXPECT_EQ(st.added + st.changed + st.removed, 0u);
    EXPECT_TRUE(st.problems.empty()); // a broken file is reported when it is read, not on every run

    // New demos, a demo that grew, a metadata file rewritten, one that
    // appeared beside an old demo, a demo gone (with its file), a metadata
    // file gone (its demo stays).
    MetaFields dave;
    dave.name = "Dave";
    for (int i = 0; i < 5; ++i)
        demo("eu-2/new" + std::to_string(i) + ".dm_84", &dave);
    {
        std::string p = root_ + "/eu-1/2026-12-21/bob.dm_84";
        int fd = open(p.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "\x01\x02\x03", 3), 3);
        close(fd);
    }
    MetaFields carol;
    carol.name = "Carol2";
    carol.compression = "gzip";
    carol.marks = {{"late mark", "2026-12-21T06:31:00Z"}};
    std::string j = carol.json() + "\n"; // a size of its own
    // The demo is carol.dm_84.gz, but its metadata file is named without the .gz.
    write_file(root_ + "/us-1/carol.dm_84.json", Bytes(j.begin(), j.end()));
    j = dave.json();
    write_file(root_ + "/us-1/nometa.dm_84.json", Bytes(j.begin(), j.end()));
    ASSERT_EQ(unlink((root_ + "/top.dm_84").c_str()), 0);
    ASSERT_EQ(unlink((root_ + "/us-1/broken.dm_84.json").c_str()), 0);

    st = update();
    EXPECT_EQ(st.added, 5u);
    // Changed are bob (grew), carol (metadata rewritten), nometa (metadata appeared) and broken
    // (metadata gone). Top was removed, and alice, still and newer stay as they were: 4 + 1 + 3
    // makes the eight of the first run.
    EXPECT_EQ(st.changed, 4u);
    EXPECT_EQ(st.removed, 1u);
    EXPECT_EQ(st.unchanged, 3u);
    expect_same_as_files();

    // An index updated step by step holds what a new one would.
    std::string fresh = path("fresh.sqlite");
    std::string error;
    // Built from nothing in a file outside the archive, then compared demo by demo with the index
    // that went through the changes.
    ASSERT_TRUE(update_index(root_, fresh, st, error)) << error;
    EXPECT_EQ(indexed(fresh), indexed(db_));
}

TEST_F(IndexTest, OneRunAtATime) {
    fill();
    update();
    // Another run holds the index: this one says so once and waits.
    int fd = open(db_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open file, so the program started below, which opens the index for
    // itself, has to wait for it.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The output goes to a file, not through the pipe, so that it can be read again and again
    // while the program is still waiting.
    std::string out = path("run.out");
    std::string cmd = shell_quote(SVRDEMO_BIN) + " index " + shell_quote(root_) + " >" + shell_quote(out) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    // Polls for up to 100 times 50 ms, five seconds, and goes on as soon as the message is there.
    for (int i = 0; i < 100 && text.find("waiting") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Bytes b = read_file(out);
        text.assign(b.begin(), b.end());
    }
    EXPECT_EQ(text, "svrdemo: " + db_ + ": another svrdemo index run is updating it; waiting for it to finish\n");
    // Added while the other run is blocked. The summary below must count it as new, which shows
    // that the archive is read only after the lock is obtained.
    demo("eu-2/while-waiting.dm_84", nullptr);
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);
    EXPECT_EQ(pclose(p), 0);
    Bytes b = read_file(out);
    text.assign(b.begin(), b.end());
    EXPECT_NE(text.find("9 demos (1 new, 0 changed, 0 removed, 8 unchanged)"), std::string::npos) << text;

    // Runs started together all end well, and the index is whole.
    std::vector<FILE *> runs;
    // All four are started before the first pclose waits for one, so they compete for the index.
    for (int i = 0; i < 4; ++i)
        runs.push_back(
            popen((shell_quote(SVRDEMO_BIN) + " index " + shell_quote(root_) + " >/dev/null 2>&1").c_str(), "r"));
    for (FILE *r : runs)
        EXPECT_EQ(pclose(r), 0);
    expect_same_as_files();
}

TEST_F(IndexTest, BadArchivesAndDatabasesLoseNothing) {
    struct Case {
        const char *what;
        std::string args;
        std::string err;
    };
    demo("s/a.dm_84", nullptr);
    write_file(path("plain-file"), Bytes{'x'});
    write_file(path("garbage.sqlite"), Bytes(4096, 'g'));
    // An index of a later release.
    std::string newer = path("newer.sqlite");
    {
        sqlite3 *db;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 99;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Bytes garbage = read_file(path("garbage.sqlite")), future = read_file(newer);
    const Case cases[] = {
        {"missing archive", shell_quote(path("nowhere")), "nowhere: No such file or directory"},
        {"archive is a file", shell_quote(path("plain-file")), "plain-file: not a directory"},
        {"not a database", shell_quote(root_) + " --db " + shell_quote(path("garbage.sqlite")),
         "garbage.sqlite: not an index: file is not a database"},
        {"newer schema", shell_quote(root_) + " --db " + shell_quote(newer),
         "newer.sqlite: made by a newer svrdemo (schema 99); this one reads " + std::to_string(idx::kSchema)},
        {"no archive", "", "index needs the ARCHIVE directory"},
        {"two archives", shell_quote(root_) + " " + shell_quote(root_), "index takes one ARCHIVE"},
        {"unknown option", "--fast " + shell_quote(root_), "unknown option --fast"},
    };
    for (const Case &c : cases) {
        CliRun r = run("index " + c.args);
        EXPECT_EQ(r.rc, 2) << c.what;
        EXPECT_EQ(count_lines(r.err), 1u) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    EXPECT_EQ(read_file(path("garbage.sqlite")), garbage);
    EXPECT_EQ(read_file(newer), future);
    EXPECT_FALSE(exists(db_));

    if (geteuid() != 0) {
        // A folder that cannot be read stops the run before any row goes.
        update();
        demo("t/b.dm_84", nullptr);
        ASSERT_EQ(chmod((root_ + "/s").c_str(), 0), 0);
        CliRun r = run("index " + shell_quote(root_));
        chmod((root_ + "/s").c_str(), 0755);
        EXPECT_EQ(r.rc, 2);
        EXPECT_NE(r.err.find("/s: cannot read directory: Permission denied (the index is left as it was)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(indexed(db_).count("s/a.dm_84"), 1u);
    }
}

TEST_F(IndexTest, LookupOfAFolderAndItsStamps) {
    fill();
    update();
    struct Ask {
        std::string dir, name;
        std::vector<std::string> want; // relative to dir
    };
    const Ask asks[] = {
        {root_, "", demos_below()},
        {root_ + "/us-1", "", {"broken.dm_84", "carol.dm_84.gz", "deep/er/still.dm_84", "newer.dm_84", "nometa.dm_84"}},
        {root_ + "/us-1/deep", "", {"er/still.dm_84"}},
        // A later name, any case; demos without readable metadata always come back.
        {root_ + "/",
         "ALI",
         {"eu-1/2026-12-21/alice.dm_84", "top.dm_84", "us-1/broken.dm_84", "us-1/deep/er/still.dm_84",
          "us-1/newer.dm_84", "us-1/nometa.dm_84"}},
        {root_ + "/eu-1", "img src", {"2026-12-21/alice.dm_84"}},
        {root_ + "/eu-1", "nobody", {}},
        {root_ + "/eu-1", "50%_", {}}, // LIKE's own characters match themselves
    };
    for (const Ask &a : asks) {
        std::vector<IndexedDemo> got;
        std::vector<std::string> below;
        std::string why;
        IndexQuery q;
        q.dir = a.dir;
        q.name = a.name;
        if (a.dir != root_ && a.dir != root_ + "/")
            q.db = db_; // a folder below the archive: only with the index named
        IndexView view;
        ASSERT_TRUE(index_lookup(q, got, below, why, &view)) << a.dir << ": " << why;
        const size_t want_total = a.dir.find("deep") != std::string::npos   ? 1
                                  : a.dir.find("us-1") != std::string::npos ? 5
                                  : a.dir.find("eu-1") != std::string::npos ? 2
                                                                            : 8;
        EXPECT_EQ(view.rows.size(), want_total) << a.dir;
        EXPECT_GT(view.run_started_ns, 0);
        std::sort(below.begin(), below.end());
        EXPECT_EQ(below, a.want) << a.dir << " " << a.name;
        for (const IndexedDemo &d : got)
            EXPECT_EQ(dump(d), direct(root_, d.rel));
        // Each row's stamps are the files' as the run saw them.
        for (const auto &kv : view.rows) {
            struct stat st;
            const std::string p = (a.dir.back() == '/' ? a.dir : a.dir + "/") + kv.first;
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(kv.second.demo.ino, static_cast<int64_t>(st.st_ino)) << p;
            EXPECT_EQ(kv.second.demo.size, static_cast<int64_t>(st.st_size)) << p;
            EXPECT_EQ(kv.second.meta.has_value(), lstat(metadata_path(p).c_str(), &st) == 0) << p;
            EXPECT_EQ(kv.second.live, kv.first == "2026-12-21/bob.dm_84" || kv.first == "eu-1/2026-12-21/bob.dm_84")
                << p; // its metadata says "recording"
        }
    }
    // A name with colour codes is not folded by the index: every demo comes back for the caller to test.
    {
        std::vector<IndexedDemo> got;
        std::vector<std::string> below;
        std::string why;
        IndexQuery q;
        q.dir = root_;
        q.name = "^1Alice";
        ASSERT_TRUE(index_lookup(q, got, below, why)) << why;
        EXPECT_EQ(got.size(), demos_below().size());
    }
    // Only the folder's own index, or the one named: never one above it.
    std::vector<IndexedDemo> got;
    std::vector<std::string> below;
    std::string why;
    IndexQuery q;
    q.dir = root_ + "/us-1";
    EXPECT_FALSE(index_lookup(q, got, below, why));
    EXPECT_EQ(why, root_ + "/us-1/" + kIndexFileName + ": no index");
    q.dir = path("");
    q.db = db_;
    EXPECT_FALSE(index_lookup(q, got, below, why));
    EXPECT_NE(why.find("not below the archive of"), std::string::npos) << why;
    q.dir = root_;
    q.db = path("elsewhere.sqlite");
    EXPECT_FALSE(index_lookup(q, got, below, why));
}

// A gzip demo whose metadata says it ended, and whose gzip trailer gives the
// stream length the metadata counted, is indexed from its metadata without
// being decompressed (a stream damaged inside, trailer whole, shows it);
// one whose trailer disagrees is read.
TEST_F(IndexTest, GzipDemosIndexedFromAgreeingMetadata) {
    MetaFields m;
    m.compression = "gzip";
    m.message_blocks = 5;
    m.stream_bytes = demo_.bytes.size();
    demo("s/agrees.dm_84.gz", &m, true);
    demo("s/damaged.dm_84.gz", &m, true);
    MetaFields wrong = m;
    wrong.stream_bytes += 1;
    demo("s/disagrees.dm_84.gz", &wrong, true);
    {
        const std::string p = root_ + "/s/damaged.dm_84.gz";
        Bytes b = read_file(p);
        ASSERT_GT(b.size(), 30u);
        for (size_t i = 12; i < b.size() - 10; ++i)
            b[i] = 0xff; // the deflate data, not the header or the trailer
        write_file(p, b);
        ASSERT_EQ(scan_headers(p).state, State::GzipCorrupt);
    }
    update();
    std::map<std::string, IndexedDemo> rows;
    std::string error;
    ASSERT_TRUE(index_each(
        db_, [&](const IndexedDemo &d) { rows[d.rel] = d; }, error))
        << error;
    for (const char *rel : {"s/agrees.dm_84.gz", "s/damaged.dm_84.gz"}) {
        const ScanResult &s = rows[rel].scan;
        EXPECT_EQ(s.state, State::Complete) << rel;
        EXPECT_EQ(s.compression, Compression::Gzip) << rel;
        EXPECT_EQ(s.message_blocks, 5u) << rel;
        EXPECT_EQ(s.stream_bytes, demo_.bytes.size()) << rel;
        EXPECT_EQ(s.first_sequence, 100) << rel;
        EXPECT_EQ(s.last_sequence, 104) << rel;
    }
    EXPECT_EQ(rows["s/disagrees.dm_84.gz"].scan.message_bytes,
              scan_headers(root_ + "/s/disagrees.dm_84.gz").message_bytes);
    EXPECT_GT(rows["s/disagrees.dm_84.gz"].scan.message_bytes, 0u);
}

// find gives the same answers from a current index as from the files; and
// it does take them from the index when the index is current.
TEST_F(IndexTest, FindAnswersTheSameWithAndWithoutTheIndex) {
    fill();
    MetaFields erin;
    erin.name = "^5Erin";
    erin.map = "Harbor";
    erin.slot = 7;
    erin.guid = "FEEDFACE0123456789ABCDEF01234567";
    erin.marks = {{"reported by Bob", "2026-12-21T06:31:00Z"}};
    for (int i = 0; i < 4; ++i)
        demo("eu-2/erin" + std::to_string(i) + ".dm_84", &erin, i % 2 == 1);
    update();
    age_dirs();
    update();
    const std::string r = shell_quote(root_);
    const std::vector<std::string> queries = {
        r,
        r + " --name alice",
        r + " --name ALI --json",
        r + " --name erin -0",
        r + " --name '^5Erin'",
        r + "/ --name img",
        r + "/eu-2 " + r + "/us-1 --name e",
        r + "/us-1",
        r + " --guid feedface --map harbor",
        r + " --marked",
        r + " --marked bob --slot 7",
        r + " --mark-text BOB",
        r + " --name nobody",
        r + " --name broken",
        r + " --at 2026-12-21T06:30:40Z",
    };
    std::vector<CliRun> with_index;
    for (const std::string &q : queries)
        with_index.push_back(run("find " + q));

    // A metadata file changed in place, with its size and times kept, is
    // seen at once: its status-change time is not the index's.
    const std::string meta = root_ + "/eu-2/erin0.dm_84.json";
    const Bytes saved = read_file(meta);
    keep_times(meta, [&] {
        std::string text(saved.begin(), saved.end());
        text.replace(text.find("Erin"), 4, "Zara");
        write_file(meta, Bytes(text.begin(), text.end()));
    });
    EXPECT_NE(run("find " + r + " --name zara -0").out.find("erin0.dm_84"), std::string::npos);
    keep_times(meta, [&] { write_file(meta, saved); });

    // Without it: the files.
    ASSERT_EQ(rename(db_.c_str(), path("away.sqlite").c_str()), 0);
    for (size_t i = 0; i < queries.size(); ++i) {
        CliRun s = run("find " + queries[i]);
        EXPECT_EQ(s.rc, with_index[i].rc) << queries[i];
        EXPECT_EQ(s.out, with_index[i].out) << queries[i];
        EXPECT_EQ(s.err, with_index[i].err) << queries[i];
    }
    EXPECT_NE(with_index[1].out.find("alice.dm_84"), std::string::npos) << with_index[1].out;
    EXPECT_NE(with_index[1].out.find(" of 12 demos"), std::string::npos) << with_index[1].out;
}

// find walks the folders the index saw unchanged without reading them again
// or stat'ing the demos its question cannot use, and takes those rows from
// the index; whatever changed since is read from the files: a metadata file
// written in place (its size and time kept), a demo appended to, a demo
// added or a metadata file removed with the folder's time set back, a folder
// put in the place of another.
TEST_F(IndexTest, FindTakesWhatDidNotChangeFromTheIndex) {
    fill();
    MetaFields erin, zoe;
    erin.name = "Erin";
    zoe.name = "Zoe";
    for (const char *rel : {"eu-2/a/erin.dm_84", "eu-2/b/erin.dm_84", "eu-2/c/erin.dm_84"})
        demo(rel, &erin);
    demo("eu-2/a/zoe.dm_84", &zoe);
    // Settled: changed more than the clock's tick before the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    update();
    // Rows the files cannot have: what comes from the index shows.
    {
        sqlite3 *db;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE demos SET map = 'from-index'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // find's records: path -> where each came from ("index" or "files").
    auto records = [&](const std::string &name) {
        FindQuery q;
        q.name = name;
        std::map<std::string, std::string> got;
        size_t searched = 0;
        std::string why;
        EXPECT_TRUE(index_records(
            {root_}, q, "",
            [&](DemoRecord &&r) {
                got[r.where.rel] = !r.has_meta() ? "nometa" : r.meta.meta.map == "from-index" ? "index" : "files";
            },
            searched, why))
            << why;
        EXPECT_EQ(searched, demos_below().size());
        return got;
    };
    // The walk itself: which folders it found as the index saw them.
    auto changed_folders = [&] {
        std::vector<std::string> out;
        std::string why;
        IndexQuery q;
        q.dir = root_;
        auto index = std::make_unique<idx::IndexReader>();
        EXPECT_TRUE(index->open(q, why)) << why;
        std::vector<idx::WalkedDir> dirs;
        EXPECT_TRUE(index->folders(dirs, why)) << why;
        idx::KnownFolders known;
        known.settled_ns = index->run_started_ns() - idx::kSettleNs;
        for (const idx::WalkedDir &d : dirs)
            known.by_rel[d.rel] = d;
        size_t stated = 0;
        known.wanted = [&](const std::string &rel) { return rel.find("erin") != std::string::npos; };
        idx::Walk w;
        w.root = root_;
        EXPECT_TRUE(idx::walk_dir(w, ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "", &known));
        for (const idx::Found &f : w.demos)
            stated += !f.known;
        EXPECT_GE(stated, 3u);
        return w.changed;
    };
    // The top folder holds the index, made after its files: read again.
    EXPECT_EQ(changed_folders(), std::vector<std::string>{""});
    using Got = std::map<std::string, std::string>;
    // Demos without readable metadata, and those being recorded (from their
    // files, always), are handed over for the caller to match.
    const Got erins = {
        {"eu-1/2026-12-21/bob.dm_84", "files"}, {"eu-2/a/erin.dm_84", "index"}, {"eu-2/b/erin.dm_84", "index"},
        {"eu-2/c/erin.dm_84", "index"},         {"top.dm_84", "nometa"},        {"us-1/broken.dm_84", "nometa"},
        {"us-1/deep/er/still.dm_84", "nometa"}, {"us-1/newer.dm_84", "nometa"}, {"us-1/nometa.dm_84", "nometa"}};
    EXPECT_EQ(records("erin"), erins);

    auto keep_times = [](const std::string &p, const std::function<void()> &change) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        change();
        struct timespec t[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    // eu-2/a: a metadata file written in place, size and times kept: now
    // a name the question asks for.
    const std::string meta = root_ + "/eu-2/a/zoe.dm_84.json";
    keep_times(meta, [&] {
        std::string j = zoe.json();
        for (size_t at; (at = j.find("\"Zoe\"")) != std::string::npos;)
            j.replace(at, 5, "\"Zer\"");
        write_file(meta, Bytes(j.begin(), j.end()));
    });
    // eu-2/b: a demo its question can use, appended to.
    {
        int fd = ::open((root_ + "/eu-2/b/erin.dm_84").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, "\x01\x02", 2), 2);
        ::close(fd);
    }
    // us-1: a demo added and a metadata file removed, its time set back.
    keep_times(root_ + "/us-1", [&] {
        demo("us-1/erin.dm_84", &erin);
        ::unlink((root_ + "/us-1/broken.dm_84.json").c_str());
    });
    // eu-2/c: another folder of the same name and times in its place.
    ASSERT_EQ(std::system(("cp -a " + shell_quote(root_ + "/eu-2/c") + " " + shell_quote(root_ + "/c2") + " && rm -r " +
                           shell_quote(root_ + "/eu-2/c"))
                              .c_str()),
              0);
    keep_times(root_ + "/eu-2", [&] { ASSERT_EQ(rename((root_ + "/c2").c_str(), (root_ + "/eu-2/c").c_str()), 0); });
    EXPECT_EQ(changed_folders(), (std::vector<std::string>{"", "eu-2", "eu-2/a", "eu-2/c", "us-1"}));
    Got now = erins;
    now["eu-1/2026-12-21/alice.dm_84"] = "index"; // among its names
    now["us-1/carol.dm_84.gz"] = "index";
    now["eu-2/a/zoe.dm_84"] = "files"; // Zer
    now["eu-2/b/erin.dm_84"] = "files";
    now["eu-2/c/erin.dm_84"] = "files";
    now["us-1/erin.dm_84"] = "files";
    now["us-1/broken.dm_84"] = "nometa";
    EXPECT_EQ(records("er"), now);
}

} // namespace
