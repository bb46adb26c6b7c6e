// The web page's database: every demo of the index, its texts as the page
// shows them.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "index.h"
#include "index_fixture.h"

using namespace demotest;
using namespace svrdemo;

namespace {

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
        EXPECT_EQ(db_rows(db, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"2"}}));
        EXPECT_EQ(db_rows(db, "SELECT value FROM info WHERE key IN ('root', 'demos') ORDER BY key"),
                  (std::vector<std::vector<std::string>>{{"8"}, {page == out ? "../../archive/" : ""}}));
        EXPECT_EQ(db_rows(db, "SELECT name, demos FROM servers ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"", "1"}, {"eu-1", "2"}, {"us-1", "5"}}));
        // Numbered in order of start; paths percent-encoded byte by byte.
        auto demos = db_rows(db, "SELECT url, state, meta, duration_ms, player, marks, mark FROM demos ORDER BY id");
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
        EXPECT_EQ(db_rows(db, "SELECT n.name, n.at_ms FROM names n JOIN demos d ON d.id = n.demo"
                              " WHERE d.url = 'eu-1/2026-12-21/alice.dm_84' ORDER BY pos"),
                  (std::vector<std::vector<std::string>>{
                      {"Alice", "0"}, {"Ali", "16550"}, {shown_text(strip_colours(all_bytes())), "26550"}}));
        EXPECT_EQ(db_rows(db, "SELECT k.text FROM marks k JOIN demos d ON d.id = k.demo"
                              " WHERE d.url = 'eu-1/2026-12-21/alice.dm_84' ORDER BY pos")[1][0],
                  shown_text(all_bytes()));
        // The searches: any part of any name, a mark's text, folded.
        EXPECT_EQ(db_rows(db, "SELECT count(DISTINCT demo) FROM player_demos WHERE player IN"
                              " (SELECT player FROM player_keys WHERE key >= 'li' AND key < 'lj')")[0][0],
                  "1");
        EXPECT_EQ(
            db_rows(db, "SELECT count(DISTINCT demo) FROM mark_keys WHERE key >= 'alert(1)' AND key < 'alert(2'")[0][0],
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
