// The archive's index: what it holds equals what a direct read of each demo
// and its metadata gives, runs are incremental and one at a time, lookups
// refuse an index that is not current, and the web page's data holds every
// demo as plain text.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "index.h"
#include "meta_maker.h"
#include "names.h"
#include "util.h"

using namespace demotest;
using namespace svrdemo;

namespace {

// Every field of a demo as the index gives it, one text to compare.
std::string dump(const IndexedDemo &d) {
    const Metadata &m = d.meta.meta;
    std::string o = d.rel + "|" + d.server + "|" + std::to_string(d.size) + "|" + std::to_string(d.mtime_ns) + "|" +
                    to_json(d.scan) + "|meta " + std::to_string(static_cast<int>(d.meta.status)) + " " + d.meta.error;
    if (d.meta.status != MetaStatus::Ok)
        return o;
    auto opt = [](const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("null"); };
    auto time = [](const MetaTime &t) {
        return t.utc + "/" + t.local + "/" + std::to_string(t.epoch) + "/" + std::to_string(t.server_time);
    };
    o += "|" + std::to_string(m.format_version) + m.recorder + "|" + m.state + "|" + m.end_reason.value_or("null") +
         "|" + m.error.value_or("null") + "|" + m.file + "|" + m.compression + "|" + std::to_string(m.slot) + "|" +
         m.name + "|" + m.clean_name + "|" + m.guid + "|" + m.ip.value_or("noip") + "|" + m.map + "|" + m.game + "|" +
         time(m.start) + "|" + (m.end ? time(*m.end) : "null") + "|" + opt(m.first_sequence) + "|" +
         opt(m.last_sequence) + "|" + std::to_string(m.message_blocks) + "|" + std::to_string(m.stream_bytes) + "|" +
         std::to_string(m.names_dropped) + "|" + std::to_string(m.marks_dropped) + "|" + opt(m.prerecord_ms);
    for (const MetaName &n : m.names)
        o += "|name " + n.name + "/" + n.clean_name + "/" + std::to_string(n.server_time) + "/" +
             std::to_string(n.sequence);
    for (const MetaMark &k : m.marks)
        o += "|mark " + k.text + "/" + std::to_string(k.server_time) + "/" + std::to_string(k.sequence) + "/" + k.utc +
             "/" + std::to_string(k.epoch);
    return o;
}

// What reading the files gives for the demo at root/rel.
std::string direct(const std::string &root, const std::string &rel) {
    IndexedDemo d;
    d.rel = rel;
    size_t slash = rel.find('/');
    d.server = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string path = root + "/" + rel;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    d.size = static_cast<uint64_t>(st.st_size);
    d.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    d.scan = scan_headers(path);
    d.scan.path.clear();
    d.meta = read_metadata(metadata_path(path));
    return dump(d);
}

std::map<std::string, std::string> indexed(const std::string &db) {
    std::map<std::string, std::string> out;
    std::string error;
    EXPECT_TRUE(index_each(
        db, [&](const IndexedDemo &d) { out[d.rel] = dump(d); }, error))
        << error;
    return out;
}

// Every byte a client could put into its name, colour codes included.
std::string all_bytes() {
    std::string s = "^1<img src=x onerror=alert(1)>\"'\\&";
    for (int c = 1; c < 256; ++c)
        s += static_cast<char>(c);
    return s;
}

class IndexTest : public SvrdemoTest {
  protected:
    void SetUp() override {
        SvrdemoTest::SetUp();
        root_ = path("archive");
        db_ = root_ + "/" + kIndexFileName;
        mkdir(root_.c_str(), 0755);
    }

    void demo(const std::string &rel, const MetaFields *meta, bool gzip = false, bool cut = false) {
        std::string p = root_ + "/" + rel;
        for (size_t at = root_.size() + 1; (at = p.find('/', at)) != std::string::npos; ++at)
            mkdir(p.substr(0, at).c_str(), 0755);
        Bytes b = demo_.bytes;
        if (cut)
            b.resize(demo_.ends[3] + 5);
        if (gzip)
            write_gz(p, b);
        else
            write_file(p, b);
        if (meta) {
            std::string j = meta->json();
            write_file(metadata_path(p), Bytes(j.begin(), j.end()));
        }
    }

    // A small archive of every kind of demo and metadata.
    void fill() {
        MetaFields alice;
        alice.renames = {{"^3Ali", 140000}, {all_bytes(), 150000}};
        alice.marks = {{"reported: <script>alert(1)</script>", "2026-12-21T06:30:40Z"},
                       {all_bytes(), "2026-12-21T06:30:50Z"}};
        alice.extra = ", \"ip\": \"203.0.113.5\", \"prerecord_ms\": 5000, \"unknown_field\": [1, {\"a\": 2}]";
        demo("eu-1/2026-12-21/alice.dm_84", &alice);
        MetaFields bob;
        bob.name = "Bob";
        bob.map = "depot";
        bob.state = "recording";
        bob.end_reason = "";
        bob.end_utc = "";
        bob.sequences = false;
        demo("eu-1/2026-12-21/bob.dm_84", &bob, false, true);
        MetaFields carol;
        carol.name = all_bytes();
        carol.compression = "gzip";
        demo("us-1/carol.dm_84.gz", &carol, true);
        demo("us-1/nometa.dm_84", nullptr);
        demo("us-1/deep/er/still.dm_84", nullptr, false, true);
        demo("top.dm_84", nullptr);
        demo("us-1/broken.dm_84", nullptr);
        write_file(root_ + "/us-1/broken.dm_84.json", Bytes{'{', 'x'});
        MetaFields newer;
        newer.extra = "";
        std::string j = newer.json();
        j.replace(j.find("\"format_version\": 1"), 19, "\"format_version\": 9");
        demo("us-1/newer.dm_84", nullptr);
        write_file(root_ + "/us-1/newer.dm_84.json", Bytes(j.begin(), j.end()));
        write_file(root_ + "/us-1/orphan.dm_84.json", Bytes{'{', '}'});
        write_file(root_ + "/us-1/notes.txt", Bytes{'x'});
        symlink("eu-1", (root_ + "/link-to-dir").c_str());
    }

    // Every directory below the archive an hour old, so that a lookup may
    // count it as settled.
    void age_dirs() {
        std::string cmd = "find " + shell_quote(root_) + " -type d -exec touch -h -d '1 hour ago' {} +";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    IndexStats update(bool expect_ok = true) {
        IndexStats st;
        std::string error;
        EXPECT_EQ(update_index(root_, db_, st, error), expect_ok) << error;
        return st;
    }

    std::vector<std::string> demos_below() {
        std::vector<DemoPath> out;
        std::vector<std::string> errors;
        expand_args({root_}, out, errors);
        std::vector<std::string> rels;
        for (const DemoPath &d : out)
            rels.push_back(d.rel);
        return rels;
    }

    void expect_same_as_files() {
        std::map<std::string, std::string> got = indexed(db_);
        std::vector<std::string> rels = demos_below();
        EXPECT_EQ(got.size(), rels.size());
        for (const std::string &r : rels)
            EXPECT_EQ(got[r], direct(root_, r)) << r;
    }

    std::string root_, db_;
};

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
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto count = [&](const char *sql) {
        sqlite3_stmt *s;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
        int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM names"), 3 + 1 + 1);
    EXPECT_EQ(count("SELECT count(*) FROM marks"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE server = 'us-1'"), 5);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE server = ''"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM demos WHERE meta_status = 'missing'"), 3);
    sqlite3_close(db);
}

TEST_F(IndexTest, SecondRunReadsOnlyWhatChanged) {
    fill();
    update();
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
    write_file(root_ + "/us-1/carol.dm_84.json", Bytes(j.begin(), j.end()));
    j = dave.json();
    write_file(root_ + "/us-1/nometa.dm_84.json", Bytes(j.begin(), j.end()));
    ASSERT_EQ(unlink((root_ + "/top.dm_84").c_str()), 0);
    ASSERT_EQ(unlink((root_ + "/us-1/broken.dm_84.json").c_str()), 0);

    st = update();
    EXPECT_EQ(st.added, 5u);
    EXPECT_EQ(st.changed, 4u);
    EXPECT_EQ(st.removed, 1u);
    EXPECT_EQ(st.unchanged, 3u);
    expect_same_as_files();

    // An index updated step by step holds what a new one would.
    std::string fresh = path("fresh.sqlite");
    std::string error;
    ASSERT_TRUE(update_index(root_, fresh, st, error)) << error;
    EXPECT_EQ(indexed(fresh), indexed(db_));
}

TEST_F(IndexTest, OneRunAtATime) {
    fill();
    update();
    // Another run holds the index: this one says so once and waits.
    int fd = open(db_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string out = path("run.out");
    std::string cmd = shell_quote(SVRDEMO_BIN) + " index " + shell_quote(root_) + " >" + shell_quote(out) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    for (int i = 0; i < 100 && text.find("waiting") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Bytes b = read_file(out);
        text.assign(b.begin(), b.end());
    }
    EXPECT_EQ(text, "svrdemo: " + db_ + ": another svrdemo index run is updating it; waiting for it to finish\n");
    demo("eu-2/while-waiting.dm_84", nullptr);
    ASSERT_EQ(flock(fd, LOCK_UN), 0);
    close(fd);
    EXPECT_EQ(pclose(p), 0);
    Bytes b = read_file(out);
    text.assign(b.begin(), b.end());
    EXPECT_NE(text.find("9 demos (1 new, 0 changed, 0 removed, 8 unchanged)"), std::string::npos) << text;

    // Runs started together all end well, and the index is whole.
    std::vector<FILE *> runs;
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
        const char *err;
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
         "newer.sqlite: made by a newer svrdemo (schema 99); this one reads 3"},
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

// The rows of a query of the page's database, each column as text ("NULL" for null).
std::vector<std::vector<std::string>> page_rows(const std::string &db, const std::string &sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3 *h = nullptr;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *t = sqlite3_column_text(st, i);
            row.push_back(t ? std::string(reinterpret_cast<const char *>(t), sqlite3_column_bytes(st, i)) : "NULL");
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// A text of the recorder as the page shows it: its bytes as ISO 8859-1 in
// UTF-8, control bytes as U+FFFD.
std::string shown_text(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        unsigned cp = c < 0x20 || (c >= 0x7f && c < 0xa0) ? 0xfffd : c;
        if (cp < 0x80) {
            o += static_cast<char>(cp);
        } else if (cp < 0x800) {
            o += static_cast<char>(0xc0 | (cp >> 6));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            o += static_cast<char>(0xe0 | (cp >> 12));
            o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            o += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return o;
}

TEST_F(IndexTest, PageDatabaseHoldsWhatThePageShows) {
    fill();
    update();
    const std::string out = path("site/page"); // outside the archive
    // The JSON data of an earlier page goes; a link named like it stays.
    ASSERT_EQ(std::system(("mkdir -p " + shell_quote(root_ + "/svrdemo-data")).c_str()), 0);
    write_file(root_ + "/svrdemo-data/manifest.json", Bytes{'{', '}'});
    write_file(root_ + "/svrdemo-data/2026-12-21-0-0123456789abcdef.json", Bytes{'[', ']'});
    write_file(path("kept.json"), Bytes{'x'});
    ASSERT_EQ(symlink(path("kept.json").c_str(), (root_ + "/svrdemo-data/2026-12-20-0-0.json").c_str()), 0);
    std::string error;
    uint64_t bytes = 0;
    ASSERT_TRUE(write_index_page(root_, db_, out, error, &bytes)) << error;
    CliRun r = run("index " + shell_quote(root_) + " --html");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(exists(root_ + "/svrdemo-data/manifest.json"));
    EXPECT_FALSE(exists(root_ + "/svrdemo-data/2026-12-21-0-0123456789abcdef.json"));
    EXPECT_TRUE(exists(path("kept.json")));

    for (const std::string &page : {out, root_}) {
        const std::string db = page + "/svrdemo-data/archive.sqlite";
        EXPECT_EQ(page_rows(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"1"}}));
        EXPECT_EQ(page_rows(db, "SELECT value FROM info WHERE key IN ('root', 'demos') ORDER BY key"),
                  (std::vector<std::vector<std::string>>{{"8"}, {page == out ? "../../archive/" : ""}}));
        EXPECT_EQ(page_rows(db, "SELECT name, demos FROM servers ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"", "1"}, {"eu-1", "2"}, {"us-1", "5"}}));
        // Numbered in order of start; paths percent-encoded byte by byte.
        auto demos = page_rows(db, "SELECT url, state, meta, duration_ms, player, marks, mark FROM demos ORDER BY id");
        ASSERT_EQ(demos.size(), 8u);
        std::map<std::string, std::vector<std::string>> by_url;
        for (const auto &d : demos)
            by_url[d[0]] = d;
        const auto &alice = by_url["eu-1/2026-12-21/alice.dm_84"];
        EXPECT_EQ(alice, (std::vector<std::string>{"eu-1/2026-12-21/alice.dm_84", "complete", "1", "60000", "Alice",
                                                   "2", "reported: <script>alert(1)</script>"}));
        // Its metadata says "recording", but no recorder holds it: cut short.
        EXPECT_EQ(by_url["eu-1/2026-12-21/bob.dm_84"][1], "cut_short");
        EXPECT_EQ(by_url["us-1/deep/er/still.dm_84"][1], "cut_short");
        EXPECT_EQ(by_url["us-1/nometa.dm_84"][2], "0");
        // Every name and mark, the texts as the page shows them.
        EXPECT_EQ(page_rows(db, "SELECT n.name, n.at_ms FROM names n JOIN demos d ON d.id = n.demo"
                                " WHERE d.url = 'eu-1/2026-12-21/alice.dm_84' ORDER BY pos"),
                  (std::vector<std::vector<std::string>>{
                      {"Alice", "0"}, {"Ali", "16550"}, {shown_text(strip_colours(all_bytes())), "26550"}}));
        EXPECT_EQ(page_rows(db, "SELECT k.text FROM marks k JOIN demos d ON d.id = k.demo"
                                " WHERE d.url = 'eu-1/2026-12-21/alice.dm_84' ORDER BY pos")[1][0],
                  shown_text(all_bytes()));
        // The searches: any part of any name, a mark's text, folded.
        EXPECT_EQ(page_rows(db, "SELECT count(DISTINCT demo) FROM player_demos WHERE player IN"
                                " (SELECT player FROM player_keys WHERE key >= 'li' AND key < 'lj')")[0][0],
                  "1");
        EXPECT_EQ(
            page_rows(db,
                      "SELECT count(DISTINCT demo) FROM mark_keys WHERE key >= 'alert(1)' AND key < 'alert(2'")[0][0],
            "1");
        // Nothing the page does not show: not the address of the metadata.
        Bytes file = read_file(db);
        EXPECT_EQ(std::string(file.begin(), file.end()).find("203.0.113.5"), std::string::npos);
        for (const char *f : {"index.html", "svrdemo.css", "svrdemo.js", "svrdemo-worker.js", "svrdemo-lib/sqlite3.js",
                              "svrdemo-lib/sqlite3.wasm", "svrdemo-lib/LICENSE.md"})
            EXPECT_TRUE(exists(page + "/" + f)) << f;
    }
    Bytes html = read_file(out + "/index.html");
    std::string h(html.begin(), html.end());
    EXPECT_NE(h.find("Content-Security-Policy\" content=\"default-src 'none'; script-src 'self' 'wasm-unsafe-eval';"),
              std::string::npos);
    EXPECT_EQ(h.find("<script>"), std::string::npos); // no inline script

    // A second page of the same index rewrites nothing but the database,
    // which is replaced whole (a new file renamed over the old one).
    struct stat page_before, page_after, db_before, db_after;
    ASSERT_EQ(stat((out + "/svrdemo.js").c_str(), &page_before), 0);
    ASSERT_EQ(stat((out + "/svrdemo-data/archive.sqlite").c_str(), &db_before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(write_index_page(root_, db_, out, error)) << error;
    ASSERT_EQ(stat((out + "/svrdemo.js").c_str(), &page_after), 0);
    ASSERT_EQ(stat((out + "/svrdemo-data/archive.sqlite").c_str(), &db_after), 0);
    EXPECT_EQ(page_before.st_mtim.tv_nsec, page_after.st_mtim.tv_nsec);
    EXPECT_EQ(page_before.st_ino, page_after.st_ino);
    EXPECT_NE(db_before.st_ino, db_after.st_ino);
    // Nothing left of the build.
    EXPECT_EQ(
        std::system(
            ("test -z \"$(ls -A " + shell_quote(out + "/svrdemo-data") + " | grep -v '^archive.sqlite$')\"").c_str()),
        0);

    // A data folder that is a link is not written through.
    const std::string other = path("other");
    ASSERT_EQ(
        std::system(("mkdir -p " + shell_quote(other) + " && rm -rf " + shell_quote(out + "/svrdemo-data")).c_str()),
        0);
    ASSERT_EQ(symlink(other.c_str(), (out + "/svrdemo-data").c_str()), 0);
    EXPECT_FALSE(write_index_page(root_, db_, out, error));
    EXPECT_NE(error.find("svrdemo-data: not a directory (a link is not followed)"), std::string::npos) << error;
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + shell_quote(other) + ")\"").c_str()), 0);
}

} // namespace

namespace {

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
    Bytes saved = read_file(meta);
    struct stat st;
    ASSERT_EQ(stat(meta.c_str(), &st), 0);
    std::string text(saved.begin(), saved.end());
    text.replace(text.find("Erin"), 4, "Zara");
    write_file(meta, Bytes(text.begin(), text.end()));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);
    EXPECT_NE(run("find " + r + " --name zara -0").out.find("erin0.dm_84"), std::string::npos);
    write_file(meta, saved);
    ASSERT_EQ(utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);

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

// An archive kept in a bucket: its listing (rclone lsjson) names the demos,
// the folder holds only their metadata files. A demo whose metadata says it
// ended and agrees with its size is indexed without its file, with the
// same metadata columns as from the files; the others are to be fetched,
// and are read once they are there. Paths that could leave the archive are
// left out with a line.
TEST_F(IndexTest, ListedDemosFromTheirMetadata) {
    ScanResult whole = scan_file([&] {
        demo("probe.dm_84", nullptr);
        return root_ + "/probe.dm_84";
    }());
    ASSERT_EQ(whole.state, State::Complete);
    std::remove((root_ + "/probe.dm_84").c_str());
    MetaFields agree;
    agree.stream_bytes = demo_.bytes.size();
    agree.message_blocks = whole.message_blocks;
    agree.first_sequence = whole.first_sequence;
    agree.last_sequence = whole.last_sequence;
    MetaFields recording = agree, other_size = agree;
    recording.state = "recording";
    recording.end_reason = recording.end_utc = "";
    other_size.stream_bytes += 1;
    demo("s1/2026-12-21/agree.dm_84", &agree);
    demo("s1/2026-12-21/zipped.dm_84.gz", &agree, true);
    demo("s1/2026-12-21/recording.dm_84", &recording);
    demo("s1/2026-12-21/size.dm_84", &other_size);
    demo("s2/2026-12-22/nometa.dm_84", nullptr);
    // What the files say, as a folder index finds it.
    update();
    std::map<std::string, std::string> from_files = indexed(db_);
    ASSERT_EQ(from_files.size(), 5u);
    std::remove(db_.c_str());

    std::string listing = "[\n";
    for (const auto &kv : from_files) {
        struct stat st;
        ASSERT_EQ(stat((root_ + "/" + kv.first).c_str(), &st), 0);
        listing += "{\"Path\":\"" + kv.first + "\",\"Name\":\"x\",\"Size\":" + std::to_string(st.st_size) +
                   ",\"ModTime\":\"2026-12-22T10:00:00.5+01:00\",\"IsDir\":false},\n";
        std::remove((root_ + "/" + kv.first).c_str());
    }
    for (const char *bad : {"../up.dm_84", "/abs.dm_84", "s1/./x.dm_84", "s1//x.dm_84", "s1/a\\nb.dm_84",
                            "s1/notes.txt", "svrdemo-data/x.dm_84"})
        listing += std::string("{\"Path\":\"") + bad + "\",\"Size\":1,\"ModTime\":\"2026-12-22T10:00:00Z\"},\n";
    listing += "{\"Path\":\"s1\",\"Size\":-1,\"IsDir\":true}\n]\n";
    write_file(path("listing.json"), Bytes(listing.begin(), listing.end()));

    Listing l;
    std::vector<std::string> problems;
    std::string error;
    ASSERT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
    ASSERT_EQ(l.demos.size(), 5u);
    EXPECT_EQ(l.demos[0].mtime_ns, 1797930000'500'000'000); // 2026-12-22T09:00:00.5Z
    ASSERT_EQ(problems.size(), 6u);                         // the page's own data is left out without a word
    EXPECT_NE(problems[0].find("../up.dm_84: has an empty, \".\" or \"..\" part; left out"), std::string::npos)
        << problems[0];
    EXPECT_NE(problems[4].find("holds a line break"), std::string::npos) << problems[4];
    EXPECT_NE(problems[5].find("s1/notes.txt: not a demo's name"), std::string::npos) << problems[5];

    IndexStats st;
    ASSERT_TRUE(update_index(root_, db_, st, error, nullptr, &l)) << error;
    EXPECT_EQ(l.fetch, (std::vector<std::string>{"s1/2026-12-21/recording.dm_84", "s1/2026-12-21/size.dm_84",
                                                 "s2/2026-12-22/nometa.dm_84"}));
    EXPECT_EQ(st.demos, 2u);
    std::map<std::string, std::string> got = indexed(db_);
    ASSERT_EQ(got.size(), 2u);
    for (const char *rel : {"s1/2026-12-21/agree.dm_84", "s1/2026-12-21/zipped.dm_84.gz"}) {
        const std::string &g = got[rel], &f = from_files[rel];
        EXPECT_EQ(g.substr(g.find("|meta ")), f.substr(f.find("|meta "))) << rel;
        EXPECT_NE(g.find("\"state\": \"complete\""), std::string::npos) << g;
    }

    // The fetched demos are there now: read as the files say.
    for (const std::string &rel : l.fetch)
        demo(rel, rel.find("nometa") != std::string::npos ? nullptr
                  : rel.find("size") != std::string::npos ? &other_size
                                                          : &recording);
    ASSERT_TRUE(read_listing(path("listing.json"), l, problems, error)) << error;
    ASSERT_TRUE(update_index(root_, db_, st, error, nullptr, &l)) << error;
    EXPECT_TRUE(l.fetch.empty());
    EXPECT_EQ(st.added, 3u);
    got = indexed(db_);
    EXPECT_EQ(got["s2/2026-12-22/nometa.dm_84"], direct(root_, "s2/2026-12-22/nometa.dm_84"));

    // Not a listing: one line, nothing read.
    for (const char *text : {"", "{}\n", "[\n{\"Path\": 1}\n]\n", "[\n{\"Path\":\"a.dm_84\",\"Size\":1}\n]\n", "[\n"}) {
        write_file(path("bad.json"), Bytes(text, text + std::strlen(text)));
        EXPECT_FALSE(read_listing(path("bad.json"), l, problems, error)) << text;
        EXPECT_NE(error.find("not rclone's lsjson of the demos"), std::string::npos) << error;
    }
}

} // namespace
