// Tests of the archive verbs (ls, compress, prune) and of directories as
// arguments, on generated directories: complete, cut short and gzip demos,
// foreign files, nested folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"
#include "meta_maker.h"
#include "index.h"
#include "json_fields.h"

using namespace svrdemo;
using namespace demotest;

namespace {

class ArchiveTest : public SvrdemoTest {
  protected:
    // arch/old.dm_84           complete, 40 days
    // arch/sub/cut.dm_84       cut short, 2 days
    // arch/sub/deep/g.dm_84.gz complete gzip, 5 days
    // arch/young.dm_84         complete, 1 minute
    // arch/fake.dm_84          text, 50 days
    // arch/notes.txt           text, 60 days
    // arch/sub/old.dm_84.bak   a copy of a demo under another name, 60 days
    void make_tree() {
        root_ = path("arch");
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/sub").c_str(), 0755);
        mkdir((root_ + "/sub/deep").c_str(), 0755);
        old_ = make_demo(300, true, 1);
        cut_ = make_demo(200, false, 2);
        gz_ = make_demo(100, true, 3);
        young_ = make_demo(50, true, 4);
        write_file(root_ + "/old.dm_84", old_);
        write_file(root_ + "/sub/cut.dm_84", cut_);
        write_gz(root_ + "/sub/deep/g.dm_84.gz", gz_);
        write_file(root_ + "/young.dm_84", young_);
        std::string text = "not a demo at all\n";
        write_file(root_ + "/fake.dm_84", Bytes(text.begin(), text.end()));
        write_file(root_ + "/notes.txt", Bytes(text.begin(), text.end()));
        write_file(root_ + "/sub/old.dm_84.bak", old_);
        set_age(root_ + "/old.dm_84", 40 * 86400);
        set_age(root_ + "/sub/cut.dm_84", 2 * 86400);
        set_age(root_ + "/sub/deep/g.dm_84.gz", 5 * 86400);
        set_age(root_ + "/young.dm_84", 60);
        set_age(root_ + "/fake.dm_84", 50 * 86400);
        set_age(root_ + "/notes.txt", 60 * 86400);
        set_age(root_ + "/sub/old.dm_84.bak", 60 * 86400);
    }
    std::string root_;
    Bytes old_, cut_, gz_, young_;
};

// Non-demo names and content, the backup copy included, are never touched.
void expect_foreign_untouched(const std::string &root, const Bytes &old) {
    std::string text = "not a demo at all\n";
    EXPECT_EQ(read_file(root + "/fake.dm_84"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_file(root + "/notes.txt"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_file(root + "/sub/old.dm_84.bak"), old);
}

TEST(ArchiveCore, ParseAgeAndSize) {
    struct {
        const char *text;
        bool ok;
        int64_t secs;
    } ages[] = {{"30d", true, 30 * 86400}, {"12h", true, 12 * 3600}, {"10m", true, 600}, {"45s", true, 45},
                {"0s", true, 0},           {"30", false, 0},         {"d", false, 0},    {"3x", false, 0},
                {"1h30m", false, 0},       {"-1d", false, 0},        {"", false, 0}};
    for (auto &a : ages) {
        int64_t v = -1;
        EXPECT_EQ(parse_age(a.text, v), a.ok) << a.text;
        if (a.ok) {
            EXPECT_EQ(v, a.secs) << a.text;
        }
    }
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

// The header-only scan of ls agrees with the full scan for plain demos cut
// anywhere, and for zero-filled tails and data after the end marker.
// The names of a demo directory: each kind is told from the others, and the
// temporary name compress builds is the one it recognises.
TEST(ArchiveCore, NamesInADemoDirectory) {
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
        base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
        EXPECT_EQ(is_demo_name(c.name), c.demo) << c.name;
        EXPECT_EQ(is_metadata_temp_name(base), c.metadata_temp) << c.name;
        EXPECT_EQ(is_svrdemo_temp_name(base), c.compress_temp) << c.name;
    }
    std::set<std::string> temps;
    for (uint64_t r : {0ull, 1ull, 62ull, ~0ull}) {
        std::string t = svrdemo_temp_name("a.dm_84.gz", r);
        EXPECT_EQ(t.rfind(".a.dm_84.gz.svrdemo-", 0), 0u) << t;
        EXPECT_TRUE(is_svrdemo_temp_name(t)) << t;
        EXPECT_FALSE(is_demo_name(t)) << t;
        temps.insert(t);
    }
    EXPECT_EQ(temps.size(), 4u);
}

TEST_F(SvrdemoTest, HeaderScanAgreesWithFullScan) {
    Bytes big = make_demo(40, true, 9); // blocks larger than the read window
    for (const Bytes *src : {&demo_.bytes, &big}) {
        for (size_t k = 0; k <= src->size() + 3; ++k) {
            Bytes b(src->begin(), src->begin() + std::min(k, src->size()));
            if (k > src->size())
                b.resize(k, k == src->size() + 1 ? 0 : 7); // data after the marker
            write_file(path("d"), b);
            ScanResult a = scan_file(path("d")), h = scan_headers(path("d"));
            SCOPED_TRACE(k);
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
            if (src == &big && k + 8 < big.size())
                k += 37; // every offset of the small demo, a sample of the big one
        }
    }
}

TEST_F(ArchiveTest, InfoAndVerifyTakeDirectories) {
    make_tree();
    CliRun r = run("info " + root_);
    EXPECT_EQ(r.rc, 1); // fake.dm_84 is not a demo
    // Sorted path order; files not named like demos are skipped.
    std::string want = root_ + "/old.dm_84: plain, 300 message blocks";
    size_t a = r.out.find(want), b = r.out.find(root_ + "/sub/cut.dm_84: plain, 199"),
           c = r.out.find(root_ + "/sub/deep/g.dm_84.gz: gzip, 100"), d = r.out.find(root_ + "/young.dm_84: plain");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    ASSERT_NE(c, std::string::npos) << r.out;
    ASSERT_NE(d, std::string::npos) << r.out;
    EXPECT_TRUE(a < b && b < c && c < d) << r.out;
    EXPECT_EQ(count_lines(r.out), 4u) << r.out;
    EXPECT_EQ(r.err, "svrdemo: " + root_ + "/fake.dm_84: not a demo: block 0 at byte 0 has length 1701060705 " +
                         "(valid: 0 to 33024)\n");
    EXPECT_EQ(r.out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(r.out.find(".bak"), std::string::npos);

    r = run("verify " + root_ + "/sub");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.rfind(root_ + "/sub/cut.dm_84: FAIL: cut short at byte " + std::to_string(cut_.size()) +
                              " in block 200: ",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(count_lines(r.out), 1u) << r.out;
    EXPECT_EQ(run("verify " + root_ + "/sub/deep").rc, 0);

    mkdir(path("empty").c_str(), 0755);
    r = run("verify " + path("empty"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "svrdemo: " + path("empty") + ": no demo files (.dm_84, .dm_84.gz) below it\n");
}

TEST_F(ArchiveTest, LsRowsTotalsAndJson) {
    make_tree();
    CliRun r = run("ls --fps 10 " + root_, "TZ=UTC ");
    EXPECT_EQ(r.rc, 1) << r.err; // the fake demo, as for info
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(r.out.substr(p, q - p));
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0].rfind("MODIFIED", 0), 0u);
    // Oldest first: fake (50d), old (40d), g (5d), cut (2d), young (1m).
    const char *order[] = {"/fake.dm_84", "/old.dm_84", "/sub/deep/g.dm_84.gz", "/sub/cut.dm_84", "/young.dm_84"};
    for (int i = 0; i < 5; ++i) {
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
    uint64_t total = 18 + old_.size() + cut_.size() + young_.size() + read_file(root_ + "/sub/deep/g.dm_84.gz").size();
    EXPECT_EQ(lines[6], "5 files, " + std::to_string(total) + " bytes (" + human_size(total) +
                            "): 3 complete, 1 cut_short, 1 not_demo");

    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    r = run("ls --json " + root_);
    write_file(path("ls.json"), Bytes(r.out.begin(), r.out.end()));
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
    EXPECT_EQ(std::system(("python3 " + path("check.py") + " " + path("ls.json")).c_str()), 0) << r.out;
}

TEST_F(ArchiveTest, LsFinished) {
    make_tree();
    // Complete and not modified for 10 minutes, relative to the directory.
    CliRun r = run("ls --finished -0 " + root_);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, std::string("old.dm_84\0sub/deep/g.dm_84.gz\0", 30));
    r = run("ls --finished " + root_ + "/");
    EXPECT_EQ(r.out, "old.dm_84\nsub/deep/g.dm_84.gz\n");
    r = run("ls --finished --min-age 0s " + root_);
    EXPECT_EQ(r.out, "old.dm_84\nsub/deep/g.dm_84.gz\nyoung.dm_84\n");
    r = run("ls --finished --min-age 6d " + root_);
    EXPECT_EQ(r.out, "old.dm_84\n");
}

// Each original demo is whole under exactly one of its two names, with the
// same content.
void expect_readable(const std::string &plain, const Bytes &want) {
    bool p = exists(plain), g = exists(plain + ".gz");
    ASSERT_TRUE(p || g) << plain << ": neither name exists";
    if (p) {
        EXPECT_EQ(read_file(plain), want) << plain;
    }
    if (g) {
        ScanResult r = scan_file(plain + ".gz");
        if (!p) { // both may exist between the rename and the removal
            EXPECT_TRUE(is_ok(r)) << plain << ".gz: " << problem(r);
        }
        if (is_ok(r)) {
            EXPECT_EQ(gunzip_file(plain + ".gz"), want) << plain;
        }
    }
}

TEST_F(ArchiveTest, CompressDirectory) {
    make_tree();
    const int64_t old_mtime = mtime_of(root_ + "/old.dm_84");
    chmod((root_ + "/old.dm_84").c_str(), 0640);
    Bytes gz_before = read_file(root_ + "/sub/deep/g.dm_84.gz");

    CliRun r = run("compress --dry-run " + root_);
    EXPECT_EQ(r.rc, 1) << r.err; // the fake demo
    EXPECT_NE(r.out.find(root_ + "/old.dm_84: would compress to " + root_ + "/old.dm_84.gz"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("would compress 2 files"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(root_ + "/old.dm_84"));
    EXPECT_FALSE(exists(root_ + "/old.dm_84.gz"));

    r = run("compress -j 2 " + root_);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.out.find(root_ + "/old.dm_84: compressed to " + root_ + "/old.dm_84.gz ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(root_ + "/sub/cut.dm_84: not complete (cut short at byte"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("still being recorded, or cut short; left alone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(root_ + "/fake.dm_84: not a demo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compressed 2 files: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; 2 left alone; 0 failed; 1 already gzip\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos); // no progress bar off a terminal
    for (const char *n : {"/old.dm_84", "/young.dm_84"})
        EXPECT_FALSE(exists(root_ + n)) << n;
    EXPECT_EQ(gunzip_file(root_ + "/old.dm_84.gz"), old_);
    EXPECT_EQ(gunzip_file(root_ + "/young.dm_84.gz"), young_);
    EXPECT_TRUE(is_ok(scan_file(root_ + "/old.dm_84.gz")));
    EXPECT_EQ(mtime_of(root_ + "/old.dm_84.gz"), old_mtime);
    struct stat st;
    ASSERT_EQ(stat((root_ + "/old.dm_84.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(root_ + "/sub/cut.dm_84"), cut_);
    EXPECT_EQ(read_file(root_ + "/sub/deep/g.dm_84.gz"), gz_before);
    expect_foreign_untouched(root_, old_);
    // The system's gzip reads what compress wrote.
    EXPECT_EQ(std::system(("gzip -t " + root_ + "/old.dm_84.gz").c_str()), 0);

    // Never replaces an existing file; one that already holds the same demo
    // (a run killed between the rename and the removal) finishes that run.
    write_file(root_ + "/a.dm_84", old_);
    write_file(root_ + "/a.dm_84.gz", Bytes{'k', 'e', 'e', 'p'});
    write_file(root_ + "/b.dm_84", young_);
    write_gz(root_ + "/b.dm_84.gz", young_);
    r = run("compress " + root_ + "/a.dm_84 " + root_ + "/b.dm_84 " + root_ + "/old.dm_84.gz");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find(root_ + "/a.dm_84: " + root_ + "/a.dm_84.gz already exists; left alone"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(root_ + "/b.dm_84: removed: " + root_ + "/b.dm_84.gz already holds the same demo"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(root_ + "/old.dm_84.gz: already gzip; left alone"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(root_ + "/a.dm_84.gz"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(root_ + "/a.dm_84"), old_);
    EXPECT_FALSE(exists(root_ + "/b.dm_84"));

    // Temporary files of killed runs: not demos for any verb; removed by
    // compress once untouched for an hour.
    std::string stale = root_ + "/sub/.x.dm_84.gz.svrdemo-AbC123", fresh = root_ + "/.y.dm_84.gz.svrdemo-XyZ789";
    write_file(stale, Bytes(100, 1));
    write_file(fresh, Bytes(100, 1));
    set_age(stale, 2 * 3600);
    EXPECT_EQ(run("ls " + root_).out.find(".dm_84.gz.svrdemo-"), std::string::npos);
    r = run("compress --dry-run " + root_);
    EXPECT_NE(r.out.find("would remove " + stale + ": left by an interrupted compress"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(stale));
    r = run("compress " + root_);
    EXPECT_NE(r.out.find("removed " + stale + ": left by an interrupted compress"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(fresh));
    EXPECT_EQ(r.out.find(fresh), std::string::npos) << r.out;

    // A symbolic link is left alone (its target stays where it is); a file
    // named twice is compressed once.
    write_file(path("target.dm_84"), young_);
    ASSERT_EQ(symlink(path("target.dm_84").c_str(), path("link.dm_84").c_str()), 0);
    r = run("compress -j 2 " + path("link.dm_84") + " " + path("target.dm_84") + " " + dir_ + "/./target.dm_84");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(path("link.dm_84") + ": a symbolic link; left alone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compressed 1 file: "), std::string::npos) << r.out;
    EXPECT_EQ(gunzip_file(path("target.dm_84.gz")), young_);

    // --level 1 and 9 both give the same demo back.
    write_file(path("l1.dm_84"), old_);
    EXPECT_EQ(run("compress --level 1 " + path("l1.dm_84")).rc, 0);
    EXPECT_EQ(gunzip_file(path("l1.dm_84.gz")), old_);
    EXPECT_GT(read_file(path("l1.dm_84.gz")).size(), read_file(root_ + "/old.dm_84.gz").size());
}

// The temporary files of compress below dir.
std::vector<std::string> temps_below(const std::string &dir) {
    std::vector<DemoPath> found;
    std::vector<std::string> errors, temps;
    expand_args({dir}, found, errors, &temps);
    return temps;
}

// Killed at random moments (SIGKILL, or SIGTERM, which it handles by
// removing its temporary files), compress leaves every demo readable under
// one of its names; a second run finishes the work.
TEST_F(SvrdemoTest, CompressKilledAtRandomMoments) {
    std::string dir = path("k");
    std::vector<Bytes> demos;
    for (int i = 0; i < 6; ++i)
        demos.push_back(make_demo(1500 + 300 * i, true, 100 + i));
    auto name = [&](int i) { return dir + "/sub" + std::to_string(i % 2) + "/d" + std::to_string(i) + ".dm_84"; };
    // How long one full run takes, to spread the kills over it.
    auto reset = [&]() {
        ASSERT_EQ(std::system(("rm -rf " + shell_quote(dir)).c_str()), 0);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/sub0").c_str(), 0755);
        mkdir((dir + "/sub1").c_str(), 0755);
        for (int i = 0; i < 6; ++i)
            write_file(name(i), demos[i]);
    };
    reset();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run("compress -j 2 " + dir).rc, 0);
    const long full_us =
        long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());

    std::mt19937 rng(42);
    for (int round = 0; round < 12; ++round) {
        reset();
        long delay = long(rng() % uint32_t(full_us + 1));
        const int sig = round % 2 ? SIGTERM : SIGKILL;
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " us");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(SVRDEMO_BIN, SVRDEMO_BIN, "compress", "-j", "2", dir.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(pid, sig);
        int st;
        waitpid(pid, &st, 0);
        for (int i = 0; i < 6; ++i)
            expect_readable(name(i), demos[i]);
        if (sig == SIGTERM) {
            // Ended by the signal (or done before it came), nothing left over.
            EXPECT_TRUE((WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << st;
            EXPECT_EQ(temps_below(dir), std::vector<std::string>());
        }
        // Whatever the kill left, a new run completes the job.
        CliRun r = run("compress " + dir);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        for (int i = 0; i < 6; ++i) {
            EXPECT_FALSE(exists(name(i))) << name(i);
            EXPECT_EQ(gunzip_file(name(i) + ".gz"), demos[i]) << i;
        }
    }
}

// On a terminal (here the pseudo-terminal of script(1)) compress draws its
// progress bar on stderr and clears it before each line and at the end.
// The moment that once left a temporary file: SIGTERM right after compress
// created its temporary file and before it noted the name for the signal
// handler. strace holds every openat on its way back (the file exists, the
// program does not know it yet) and the signal is sent then.
TEST_F(SvrdemoTest, CompressSignalledAsItCreatesItsTemporaryFile) {
    if (std::system("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "needs strace";
    const std::string dir = path("s"), log = path("strace.log");
    mkdir(dir.c_str(), 0755);
    const Bytes demo = make_demo(300, true, 5);
    write_file(dir + "/a.dm_84", demo);
    std::string cmd = "exec strace -f -qq -o " + shell_quote(log) +
                      " -e trace=openat -e inject=openat:delay_exit=300000 " + shell_quote(SVRDEMO_BIN) + " compress " +
                      shell_quote(dir) + " >/dev/null 2>&1";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    long target = 0;
    for (int i = 0; i < 3000 && !target; ++i) {
        Bytes l = read_file(log);
        std::string text(l.begin(), l.end());
        size_t at = text.find(".svrdemo-");
        if (at != std::string::npos) {
            size_t line = text.rfind('\n', at);
            target = std::strtol(text.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GT(target, 0) << "compress never created its temporary file";
    kill(pid_t(target), SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(temps_below(dir), std::vector<std::string>());
    expect_readable(dir + "/a.dm_84", demo);
}

TEST_F(SvrdemoTest, CompressProgressBarOnATerminal) {
    if (std::system("command -v script >/dev/null") != 0)
        GTEST_SKIP() << "no script(1)";
    mkdir(path("t").c_str(), 0755);
    for (int i = 0; i < 2; ++i)
        write_file(path("t/m" + std::to_string(i) + ".dm_84"), make_demo(1000, true, uint32_t(20 + i)));
    std::string cmd = std::string(SVRDEMO_BIN) + " compress " + path("t");
    int st = std::system(("script -qec " + shell_quote(cmd) + " /dev/null > " + path("tty.out")).c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    CliRun r;
    Bytes o = read_file(path("tty.out"));
    r.out.assign(o.begin(), o.end());
    EXPECT_NE(r.out.find("\r\033[K["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" files, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/s, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" left"), std::string::npos) << r.out;
    size_t summary = r.out.find("compressed 2 files: ");
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('[', summary), std::string::npos) << "bar drawn after the summary";
    EXPECT_EQ(gunzip_file(path("t/m1.dm_84.gz")), make_demo(1000, true, 21));
}

// On a full file system compress fails, says why, and loses nothing: the
// original stays, no temporary file is left.
TEST_F(SvrdemoTest, CompressOnAFullFileSystem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string mnt = path("mnt");
    mkdir(mnt.c_str(), 0755);
    if (std::system(("mount -t tmpfs -o size=96k tmpfs " + mnt).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string m;
        ~Unmount() {
            if (std::system(("umount " + m).c_str()) != 0)
                ADD_FAILURE() << "umount " << m;
        }
    } unmount{mnt};
    Bytes d = make_demo(150, true, 5); // about 75 KiB; its gzip form does not fit beside it
    std::string f = mnt + "/full.dm_84";
    write_file(f, d);
    CliRun r = run("compress " + f);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.err.find("svrdemo: " + f + ": cannot write " + mnt + "/.full.dm_84.gz.svrdemo-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("0 left alone; 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(f), d);
    EXPECT_FALSE(exists(f + ".gz"));
    int st = std::system(("ls -A " + mnt + " > " + path("list")).c_str());
    EXPECT_EQ(st, 0);
    Bytes l = read_file(path("list"));
    EXPECT_EQ(std::string(l.begin(), l.end()), "full.dm_84\n");
}

TEST_F(ArchiveTest, PruneRules) {
    make_tree();
    Bytes small = make_demo(2, true, 7);
    write_file(root_ + "/sub/small.dm_84", small); // warm-up join, 3 days
    set_age(root_ + "/sub/small.dm_84", 3 * 86400);
    write_file(root_ + "/tiny-young.dm_84", small);
    set_age(root_ + "/tiny-young.dm_84", 30);

    // --dry-run: says what it would remove, removes nothing.
    CliRun r = run("prune --older-than 30d --dry-run " + root_);
    EXPECT_EQ(r.rc, 1) << r.err; // fake.dm_84 is not a demo: left alone, and said so
    EXPECT_NE(r.err.find(root_ + "/fake.dm_84: not a demo"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("would remove " + root_ + "/old.dm_84 (" + std::to_string(old_.size()) + " bytes, modified "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("would remove 1 demo, would free " + std::to_string(old_.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_lines(r.out), 2u) << r.out;
    EXPECT_TRUE(exists(root_ + "/old.dm_84"));

    r = run("prune --older-than 30d " + root_);
    EXPECT_NE(r.out.find("removed " + root_ + "/old.dm_84 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed 1 demo, freed " + std::to_string(old_.size()) + " bytes"), std::string::npos);
    EXPECT_FALSE(exists(root_ + "/old.dm_84"));
    expect_foreign_untouched(root_, old_);

    // --smaller-than: the small old one; the small young one is too recent.
    r = run("prune --smaller-than 2K " + root_);
    EXPECT_NE(r.out.find("removed " + root_ + "/sub/small.dm_84 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed 1 demo"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(root_ + "/tiny-young.dm_84"));
    // ... unless --min-age allows it.
    r = run("prune --smaller-than 2K --min-age 10s " + root_);
    EXPECT_FALSE(exists(root_ + "/tiny-young.dm_84")) << r.out;

    // --keep-size: oldest first until the rest fits; young ones stay even
    // when they alone exceed it.
    const uint64_t g = read_file(root_ + "/sub/deep/g.dm_84.gz").size();
    r = run("prune --keep-size " + std::to_string(cut_.size() + young_.size() + small.size()) + " --dry-run " + root_);
    EXPECT_NE(r.out.find("would remove " + root_ + "/sub/deep/g.dm_84.gz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would remove 1 demo, would free " + std::to_string(g) + " bytes"), std::string::npos)
        << r.out;
    // The cut-short one stays (it was never copied) unless asked for.
    r = run("prune --keep-size 0 " + root_);
    EXPECT_NE(r.out.find("removed 1 demo,"), std::string::npos) << r.out; // g
    EXPECT_FALSE(exists(root_ + "/sub/deep/g.dm_84.gz"));
    EXPECT_NE(r.out.find("kept " + root_ + "/sub/cut.dm_84: cut short"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(root_ + "/sub/cut.dm_84"), cut_);
    r = run("prune --keep-size 0 --include-cut-short " + root_);
    EXPECT_NE(r.out.find("removed 1 demo,"), std::string::npos) << r.out; // cut
    EXPECT_FALSE(exists(root_ + "/sub/cut.dm_84"));
    EXPECT_EQ(read_file(root_ + "/young.dm_84"), young_);
    expect_foreign_untouched(root_, old_);

    // A demo named twice (on its own and below a directory) is removed once.
    write_file(path("twice.dm_84"), small);
    set_age(path("twice.dm_84"), 2 * 86400);
    r = run("prune --older-than 1d " + path("twice.dm_84") + " " + dir_ + "/./twice.dm_84");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("removed 1 demo, freed " + std::to_string(small.size()) + " bytes"), std::string::npos)
        << r.out;
    EXPECT_FALSE(exists(path("twice.dm_84")));

    // A path that does not exist is an error, not a foreign file.
    r = run("prune --older-than 1d " + path("nowhere"));
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "svrdemo: " + path("nowhere") + ": cannot open: No such file or directory\n");

    // A file named on the command line that is not a demo is refused.
    r = run("prune --older-than 1s " + root_ + "/notes.txt " + root_ + "/sub/old.dm_84.bak");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(root_ + "/notes.txt: not named like a demo (.dm_84, .dm_84.gz); left alone"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("removed 0 demos, freed 0 bytes"), std::string::npos) << r.out;
    expect_foreign_untouched(root_, old_);
}

// A marked demo (a player's report, an admin's mark) is evidence: no rule
// removes it unless asked, and a dry run says it is kept and why.
TEST_F(ArchiveTest, PruneKeepsMarkedDemos) {
    const std::string d = path("marked");
    mkdir(d.c_str(), 0755);
    // (name, age in days, marks): the reported demo is the oldest, so that
    // --keep-size reaches it first.
    const struct {
        const char *name;
        int days;
        int marks;
    } demos[] = {{"h-01-Bob.dm_84", 200, 1},
                 {"h-02-Carol.dm_84", 100, 2},
                 {"h-03-Dave.dm_84", 150, 0},
                 {"h-04-Erin.dm_84", 120, -1}};
    auto write_text = [](const std::string &p, const std::string &text) {
        write_file(p, Bytes(text.begin(), text.end()));
    };
    auto make = [&] {
        for (const auto &demo : demos) {
            write_file(d + "/" + demo.name, make_demo(20, true, demo.days));
            set_age(d + "/" + demo.name, int64_t(demo.days) * 86400);
            const std::string json = d + "/" + demo.name + ".json";
            if (demo.marks < 0) {
                write_text(json, "{ not json"); // unreadable: marks nothing
                continue;
            }
            MetaFields f;
            f.file = demo.name;
            for (int i = 0; i < demo.marks; ++i)
                f.marks.push_back({"report by Alice (0123): wall \"hack\"", "2026-12-21T06:31:00Z"});
            write_text(json, f.json());
            set_age(json, int64_t(demo.days) * 86400);
        }
    };
    const std::string bob = d + "/h-01-Bob.dm_84", carol = d + "/h-02-Carol.dm_84";
    const std::string dave = d + "/h-03-Dave.dm_84", erin = d + "/h-04-Erin.dm_84";
    const struct {
        std::string options;
        std::vector<std::string> removed, kept; // kept: the marked ones a rule reached
    } cases[] = {
        {"--keep-size 0", {dave, erin}, {bob, carol}},
        {"--older-than 30d", {dave, erin}, {bob, carol}},
        {"--smaller-than 1M", {dave, erin}, {bob, carol}},
        {"--keep-size 0 --include-marked", {bob, dave, erin, carol}, {}},
        {"--marked-older-than 180d", {bob}, {}},
        {"--marked-older-than 180d --older-than 90d", {bob, dave, erin}, {carol}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        make();
        CliRun dry = run("prune --dry-run " + c.options + " " + d);
        EXPECT_EQ(dry.rc, 0) << dry.err;
        for (const std::string &k : c.kept) {
            const size_t at = dry.out.find("would keep " + k + ": ");
            ASSERT_NE(at, std::string::npos) << dry.out;
            const std::string line = dry.out.substr(at, dry.out.find('\n', at) - at);
            EXPECT_NE(line.find("mark"), std::string::npos) << line;
            EXPECT_NE(line.find("--include-marked"), std::string::npos) << line;
        }
        if (!c.kept.empty()) {
            EXPECT_NE(dry.out.find("would keep demos the rules matched: " + std::to_string(c.kept.size()) + " marked"),
                      std::string::npos)
                << dry.out;
        }
        for (const auto &demo : demos)
            EXPECT_TRUE(exists(d + "/" + demo.name));

        CliRun r = run("prune " + c.options + " " + d);
        EXPECT_EQ(r.rc, 0) << r.err;
        for (const auto &demo : demos) {
            const std::string p = d + "/" + demo.name;
            const bool gone = std::find(c.removed.begin(), c.removed.end(), p) != c.removed.end();
            EXPECT_EQ(exists(p), !gone) << p << "\n" << r.out;
            EXPECT_EQ(exists(p + ".json"), !gone) << p;
            if (gone) {
                EXPECT_NE(r.out.find("removed " + p + " ("), std::string::npos) << r.out;
            }
        }
        for (const std::string &k : c.kept)
            EXPECT_NE(r.out.find("kept " + k + ": "), std::string::npos) << r.out;
        if (c.options.find("--marked-older-than") != std::string::npos) {
            EXPECT_NE(r.out.find("): marked, older than the limit for marked demos\n"), std::string::npos) << r.out;
        }
        run("prune --keep-size 0 --include-marked --min-age 0s " + d);
    }
    // --marked-older-than alone is a rule; its age must be one.
    EXPECT_EQ(run("prune --marked-older-than 3w " + d).rc, 2);
}

// --strip-ip-older-than: the metadata of older demos rewritten without the
// address, every other byte kept, and the index after it without it too.
TEST_F(ArchiveTest, PruneStripsAddresses) {
    const std::string d = path("ips");
    mkdir(d.c_str(), 0755);
    auto text_of = [](const MetaFields &f) {
        std::string t = f.json();
        t.insert(t.find(", \"map\": "), ", \"ip\": \"203.0.113.5\"");
        return t;
    };
    auto write_text = [](const std::string &p, const std::string &t) { write_file(p, Bytes(t.begin(), t.end())); };
    // (name, age in days, metadata): with an address, young, without one, broken.
    MetaFields f;
    f.file = "old.dm_84";
    const std::string old_text = text_of(f), young_text = text_of(f), plain_text = f.json(), broken = "{\"ip\": 1";
    const struct {
        const char *name;
        int days;
        const std::string &json;
    } demos[] = {{"old", 40, old_text}, {"young", 2, young_text}, {"plain", 40, plain_text}, {"broken", 40, broken}};
    for (const auto &demo : demos) {
        const std::string p = d + "/" + demo.name + ".dm_84";
        write_file(p, make_demo(10, true, 9));
        write_text(p + ".json", demo.json);
        set_age(p, int64_t(demo.days) * 86400);
        set_age(p + ".json", int64_t(demo.days) * 86400);
    }
    chmod((d + "/old.dm_84.json").c_str(), 0640);
    ASSERT_EQ(run("index " + d).rc, 0);
    auto index_ips = [&] {
        std::map<std::string, std::string> ips;
        std::string error;
        EXPECT_TRUE(index_each(
            d + "/.svrdemo.sqlite", [&](const IndexedDemo &x) { ips[x.rel] = x.meta.meta.ip.value_or("-"); }, error))
            << error;
        return ips;
    };
    EXPECT_EQ(index_ips()["old.dm_84"], "203.0.113.5");

    CliRun r = run("prune --strip-ip-older-than 30d --dry-run " + d);
    EXPECT_NE(r.out.find("would strip " + d + "/old.dm_84.json: the player's address\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would strip the address from 1 metadata file\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d + "/old.dm_84.json"), Bytes(old_text.begin(), old_text.end()));

    r = run("prune --strip-ip-older-than 30d " + d);
    EXPECT_EQ(r.rc, 1) << r.err; // the broken one is reported and left alone
    EXPECT_NE(r.err.find(d + "/broken.dm_84.json: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the address is left in it"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("stripped " + d + "/old.dm_84.json: the player's address\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("updated the index of "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d + "/old.dm_84.json"), Bytes(plain_text.begin(), plain_text.end()));
    for (const auto &demo : demos)
        if (std::string(demo.name) != "old") {
            EXPECT_EQ(read_file(d + "/" + demo.name + ".dm_84.json"), Bytes(demo.json.begin(), demo.json.end()));
        }
    struct stat st;
    ASSERT_EQ(stat((d + "/old.dm_84.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(d + "/.old.dm_84.json.tmp"));
    for (const auto &demo : demos)
        EXPECT_TRUE(exists(d + "/" + demo.name + ".dm_84"));
    const auto ips = index_ips();
    EXPECT_EQ(ips.at("old.dm_84"), "-");
    EXPECT_EQ(ips.at("young.dm_84"), "203.0.113.5");
    // Once stripped there is nothing more to do.
    r = run("prune --strip-ip-older-than 30d " + d);
    EXPECT_NE(r.out.find("stripped the address from 0 metadata files\n"), std::string::npos) << r.out;
}

TEST(ArchiveCore, PlanPruneOrderAndRules) {
    const time_t now = 1000000;
    auto demo = [&](const char *p, uint64_t size, int64_t age) {
        PruneCandidate c;
        c.path = p;
        c.size = size;
        c.mtime.tv_sec = now - age;
        return c;
    };
    std::vector<PruneCandidate> v = {demo("c", 100, 300), demo("a", 100, 5000), demo("b", 10, 4000),
                                     demo("d", 1000, 100)};
    PruneRules rules;
    rules.min_age = 200;
    rules.keep_size_set = true;
    rules.keep_size = 1050;
    plan_prune(v, rules, now);
    // Oldest first; a (5000 s) goes, then b, then c; d is too young.
    ASSERT_EQ(v[0].path, "a");
    EXPECT_TRUE(v[0].remove);
    EXPECT_TRUE(v[1].remove); // 1110 left after a: still over
    EXPECT_TRUE(v[2].remove); // 1100 after b: still over; 1000 after c
    EXPECT_FALSE(v[3].remove);
    rules.keep_size = 1110;
    for (auto &c : v)
        c.remove = false;
    plan_prune(v, rules, now);
    EXPECT_TRUE(v[0].remove);
    EXPECT_FALSE(v[1].remove);
    PruneRules older;
    older.older_than_set = true;
    older.older_than = 4000;
    for (auto &c : v)
        c.remove = false;
    plan_prune(v, older, now);
    EXPECT_TRUE(v[0].remove);
    EXPECT_FALSE(v[1].remove); // exactly 4000 s: not older
}

} // namespace
