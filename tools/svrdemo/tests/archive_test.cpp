// Tests of directories as arguments and of the verbs that read them (info,
// verify, ls), on generated directories: complete, cut short and gzip demos,
// foreign files, nested folders; the archive's names, ages and sizes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_fixture.h"
#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"
#include "json_fields.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// Checks which texts the two unit parsers accept and what they make of them.
TEST(ArchiveCore, ParseAgeAndSize) {
    // The refused ages lack a unit or a number, have an unknown unit, join two units, are negative
    // or are empty.
    struct {
        const char *text;
        bool ok;
        int64_t secs;
    } ages[] = {{"30d", true, 30 * 86400}, {"12h", true, 12 * 3600}, {"10m", true, 600}, {"45s", true, 45},
                {"0s", true, 0},           {"30", false, 0},         {"d", false, 0},    {"3x", false, 0},
                {"1h30m", false, 0},       {"-1d", false, 0},        {"", false, 0}};
    for (auto &a : ages) {
        // The value is compared only after a success, so the test asks nothing of the output when
        // a text is refused.
        int64_t v = -1;
        EXPECT_EQ(parse_age(a.text, v), a.ok) << a.text;
        if (a.ok) {
            EXPECT_EQ(v, a.secs) << a.text;
        }
    }
    // A lower-case unit is accepted, a fraction is not. Two entries overflow 64 bits in different
    // ways: the twenty nines are too large as a number, while 20000000000 fits and only its
    // product with 1024^4 does not.
    struct {
        const char *text;
        bool ok;
        uint64_t bytes;
    } sizes[] = {{"50G", true, 50ull << 30},
                 {"700M", true, 700ull << 20},
                 {"4K", true, 4096},
                 {"1T", true, 1ull << 40},
                 {"123", true, 123},
                 {"2k", true, 2048},
                 {"5Q", false, 0},
                 {"G", false, 0},
                 {"99999999999999999999", false, 0},
                 {"20000000000T", false, 0},
                 {"1.5G", false, 0}};
    for (auto &s : sizes) {
        uint64_t v = 0;
        EXPECT_EQ(parse_size(s.text, v), s.ok) << s.text;
        if (s.ok) {
            EXPECT_EQ(v, s.bytes) << s.text;
        }
    }
}

// The names of a demo directory: each kind is told from the others, and the
// temporary name compress builds is the one it recognises.
TEST(ArchiveCore, NamesInADemoDirectory) {
    // Near misses matter as much as matches: a temporary name needs its leading dot, a demo name
    // in front of the suffix and, for compress, characters after the last dash.
    struct {
        const char *name;
        bool demo, metadata_temp, compress_temp;
    } cases[] = {
        {"a.dm_84", true, false, false},
        {"dir/a.dm_84.gz", true, false, false},
        {"a.dm_84.json", false, false, false},
        {"d/a.dm_84.json", false, false, false},
        {".dm_84.json", false, false, false},
        {"d/.dm_84.json", false, false, false},
        {"a.dm_84.gz.json", false, false, false},
        {".a.dm_84.json.tmp", false, true, false},
        {".dm_84.json.tmp", false, false, false},
        {"a.dm_84.json.tmp", false, false, false},
        {".a.dm_84.gz.svrdemo-Ab12Cd", false, false, true},
        {".a.dm_84.gz.svrdemo-", false, false, false},
        {"a.dm_84.gz.svrdemo-Ab12Cd", false, false, false},
        {"a.dm_84.bak", false, false, false},
    };
    for (const auto &c : cases) {
        std::string base = c.name;
        // The temporary-name checks get the bare file name, "a.dm_84.gz" for "dir/a.dm_84.gz",
        // while is_demo_name gets the path as it stands.
        base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
        EXPECT_EQ(is_demo_name(c.name), c.demo) << c.name;
        EXPECT_EQ(is_metadata_temp_name(base), c.metadata_temp) << c.name;
        EXPECT_EQ(is_svrdemo_temp_name(base), c.compress_temp) << c.name;
    }
    std::set<std::string> temps;
    // Includes both ends of the 64-bit range, as callers pass random bits.
    for (uint64_t r : {0ull, 1ull, 62ull, ~0ull}) {
        std::string t = svrdemo_temp_name("a.dm_84.gz", r);
        EXPECT_EQ(t.rfind(".a.dm_84.gz.svrdemo-", 0), 0u) << t;
        EXPECT_TRUE(is_svrdemo_temp_name(t)) << t;
        EXPECT_FALSE(is_demo_name(t)) << t;
        temps.insert(t);
    }
    // A set drops duplicates, so four entries mean that each value gave a name of its own.
    EXPECT_EQ(temps.size(), 4u);
}

// The header-only scan of ls agrees with the full scan for plain demos cut
// anywhere, and for zero-filled tails and data after the end marker.
TEST_F(SvrdemoTest, HeaderScanAgreesWithFullScan) {
    Bytes big = make_demo(40, true, 9); // blocks larger than the read window
    for (const Bytes *src : {&demo_.bytes, &big}) {
        // Up to the demo's size k is the length of a prefix, from the empty file to the whole
        // demo; the last three values add bytes after it.
        for (size_t k = 0; k <= src->size() + 3; ++k) {
            Bytes b(src->begin(), src->begin() + std::min(k, src->size()));
            // For a demo of 1000 bytes, k = 1001 adds one zero byte, 1002 adds two sevens and 1003
            // three.
            if (k > src->size())
                b.resize(k, k == src->size() + 1 ? 0 : 7); // data after the marker
            write_file(path("d"), b);
            ScanResult a = scan_file(path("d")), h = scan_headers(path("d"));
            SCOPED_TRACE(k);
            // Fatal, unlike the checks below: once the states differ, comparing the counts would
            // only add noise.
            ASSERT_EQ(a.state, h.state);
            EXPECT_EQ(a.message_blocks, h.message_blocks);
            EXPECT_EQ(a.first_sequence, h.first_sequence);
            EXPECT_EQ(a.last_sequence, h.last_sequence);
            EXPECT_EQ(a.message_bytes, h.message_bytes);
            EXPECT_EQ(a.whole_end, h.whole_end);
            EXPECT_EQ(a.trailing_bytes, h.trailing_bytes);
            EXPECT_EQ(a.stream_bytes, h.stream_bytes);
            EXPECT_EQ(a.file_bytes, h.file_bytes);
            EXPECT_EQ(problem(a), problem(h));
            // Together with the loop's ++k this moves on 38 bytes at a time.
            if (src == &big && k + 8 < big.size())
                k += 37; // every offset of the small demo, a sample of the big one
        }
    }
}

// Covers a directory with demos of mixed condition, one with only a good demo and one with none,
// through the exit code and both output streams.
TEST_F(ArchiveTest, InfoAndVerifyTakeDirectories) {
    make_tree();
    CliRun r = run("info " + root_);
    EXPECT_EQ(r.rc, 1); // fake.dm_84 is not a demo
    // Sorted path order; files not named like demos are skipped.
    std::string want = root_ + "/old.dm_84: plain, 300 message blocks";
    // The cut demo was made with 200 message blocks and lost the end of the last, so info counts
    // 199.
    size_t a = r.out.find(want), b = r.out.find(root_ + "/sub/cut.dm_84: plain, 199"),
           c = r.out.find(root_ + "/sub/deep/g.dm_84.gz: gzip, 100"), d = r.out.find(root_ + "/young.dm_84: plain");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    ASSERT_NE(c, std::string::npos) << r.out;
    ASSERT_NE(d, std::string::npos) << r.out;
    EXPECT_TRUE(a < b && b < c && c < d) << r.out;
    // The four readable demos go to standard output; the fake one appears only among the errors.
    EXPECT_EQ(count_lines(r.out), 4u) << r.out;
    // The length is the text itself read as a number: bytes 4 to 7 of "not a demo at all" are "a
    // de", 61 20 64 65, which little-endian is 0x65642061 = 1701060705.
    EXPECT_EQ(r.err, "svrdemo: " + root_ + "/fake.dm_84: not a demo: block 0 at byte 0 has length 1701060705 " +
                         "(valid: 0 to 33024)\n");
    EXPECT_EQ(r.out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(r.out.find(".bak"), std::string::npos);

    r = run("verify " + root_ + "/sub");
    EXPECT_EQ(r.rc, 1);
    // Blocks count from 0, so 200 whole ones precede block 200, of which 199 are message blocks.
    // Only the start of the line is compared; the rest of the reason is left open.
    EXPECT_EQ(r.out.rfind(root_ + "/sub/cut.dm_84: FAIL: cut short at byte " + std::to_string(cut_.size()) +
                              " in block 200: ",
                          0),
              0u)
        << r.out;
    // The complete gzip demo in sub/deep is verified too but prints nothing.
    EXPECT_EQ(count_lines(r.out), 1u) << r.out;
    EXPECT_EQ(run("verify " + root_ + "/sub/deep").rc, 0);

    mkdir(path("empty").c_str(), 0755);
    // A directory without demos counts as a failure, so a mistyped path does not pass for a good
    // archive.
    r = run("verify " + path("empty"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "svrdemo: " + path("empty") + ": no demo files (.dm_84, .dm_84.gz) below it\n");
}

// Checks the table first, then the same listing as JSON with a Python script.
TEST_F(ArchiveTest, LsRowsTotalsAndJson) {
    make_tree();
    CliRun r = run("ls --fps 10 " + root_, "TZ=UTC ");
    EXPECT_EQ(r.rc, 1) << r.err; // the fake demo, as for info
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(r.out.substr(p, q - p));
    // A head line, five demos and the sum.
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0].rfind("MODIFIED", 0), 0u);
    // Oldest first: fake (50d), old (40d), g (5d), cut (2d), young (1m).
    const char *order[] = {"/fake.dm_84", "/old.dm_84", "/sub/deep/g.dm_84.gz", "/sub/cut.dm_84", "/young.dm_84"};
    for (int i = 0; i < 5; ++i) {
        // The path ends its row, so comparing the tail ties each row to its file without fixing
        // the column widths.
        std::string tail = "  " + root_ + order[i];
        EXPECT_EQ(lines[1 + i].substr(lines[1 + i].size() - tail.size()), tail) << lines[1 + i];
    }
    EXPECT_NE(lines[1].find(" not_demo "), std::string::npos) << lines[1];
    // old: 300 blocks 100..399, 30 s at 10 frames a second.
    EXPECT_NE(lines[2].find(" complete "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(std::to_string(old_.size()) + "      300         100         399   0:00:30"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[4].find(" cut_short "), std::string::npos) << lines[4];
    // 18 is the length of the fake demo's text. The gzip file's size is read from disk because gz_
    // holds the demo before compression.
    uint64_t total = 18 + old_.size() + cut_.size() + young_.size() + read_file(root_ + "/sub/deep/g.dm_84.gz").size();
    EXPECT_EQ(lines[6], "5 files, " + std::to_string(total) + " bytes (" + human_size(total) +
                            "): 3 complete, 1 cut_short, 1 not_demo");

    // The table checks above have run by now; without python3 only the JSON part is left out.
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    r = run("ls --json " + root_);
    write_file(path("ls.json"), Bytes(r.out.begin(), r.out.end()));
    // No --fps this time, so the script expects the default of 20: 300 blocks last 15 s instead of
    // 30. Comparing the key sets exactly catches a surplus field as well as a missing one.
    std::string check = kDemoFieldsPy + std::string(R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert d["fps"] == 20, d
f = d["files"]
assert [o["relative"] for o in f] == ["fake.dm_84", "old.dm_84", "sub/deep/g.dm_84.gz", "sub/cut.dm_84", "young.dm_84"], f
for o in f:
    assert set(o) == DEMO_FIELDS, set(o) ^ DEMO_FIELDS
assert f[0]["state"] == "not_demo" and not f[0]["ok"] and f[0]["first_sequence"] is None, f[0]
assert f[1]["ok"] and f[1]["message_blocks"] == 300 and f[1]["duration_seconds"] == 15, f[1]
assert f[1]["first_sequence"] == 100 and f[1]["last_sequence"] == 399 and f[1]["error"] is None, f[1]
assert f[2]["compression"] == "gzip" and f[2]["ok"], f[2]
assert f[3]["state"] == "cut_short" and f[3]["error"].startswith("cut short at byte"), f[3]
assert f[1]["mtime"] < f[2]["mtime"] < f[3]["mtime"] < f[4]["mtime"], f
t = d["totals"]
assert t["files"] == 5 and t["bytes"] == sum(o["size"] for o in f), t
assert t["states"] == {"complete": 3, "cut_short": 1, "not_demo": 1}, t
)PY");
    write_file(path("check.py"), Bytes(check.begin(), check.end()));
    // A failed assert ends Python with a non-zero status, which fails the test here.
    EXPECT_EQ(std::system(("python3 " + path("check.py") + " " + path("ls.json")).c_str()), 0) << r.out;
}

// Moves the age limit to show which demos count as finished; the cut and the fake one stay out at
// each setting, though both are older than the default limit.
TEST_F(ArchiveTest, LsFinished) {
    make_tree();
    // Complete and not modified for 10 minutes, relative to the directory.
    CliRun r = run("ls --finished -0 " + root_);
    EXPECT_EQ(r.rc, 0) << r.err;
    // The length is given because the text holds NUL bytes, where a plain literal would end: 9 + 1
    // for the first name and 19 + 1 for the second make 30.
    EXPECT_EQ(r.out, std::string("old.dm_84\0sub/deep/g.dm_84.gz\0", 30));
    // A slash after the directory must not change the relative names.
    r = run("ls --finished " + root_ + "/");
    EXPECT_EQ(r.out, "old.dm_84\nsub/deep/g.dm_84.gz\n");
    // With no minimum age the demo modified a minute ago joins the list.
    r = run("ls --finished --min-age 0s " + root_);
    EXPECT_EQ(r.out, "old.dm_84\nsub/deep/g.dm_84.gz\nyoung.dm_84\n");
    // Six days shuts out the gzip demo, which is five days old.
    r = run("ls --finished --min-age 6d " + root_);
    EXPECT_EQ(r.out, "old.dm_84\n");
}

} // namespace
