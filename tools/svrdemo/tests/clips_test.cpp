// The index's keyframes and the clips of the marks that `index --html` cuts
// beside the demos: each the clip `svrdemo clip` gives, kept while the demo
// stays as it was, cut again when it changes, removed with it by the index,
// prune and forget; and prune's orphan keyframe and clip files.
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>

#include "index_fixture.h"
#include "index_rows.h"
#include "keyframes.h"
#include "meta_maker.h"
#include "metadata.h"
#include "names.h"

using namespace demotest;
using namespace svrdemo;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A recording of 90 s at 20 messages a second: block i (sequence 100 + i)
// sent at server time 10000 + 50 i; keyframes at 0 s (the demo's start),
// 20 s and 60 s; marks at 5 s, 50 s and 200 s (past the end).
constexpr int kBlocks = 1800, kFirst = 100;
constexpr int64_t kStart = 10000;
const int kKeyBlocks[] = {0, 400, 1200};

struct Recording {
    Bytes bytes;
    std::vector<uint64_t> at; // stream offset of each block
    std::vector<Keyframe> keys;
    Recording() {
        add_block(bytes, 7, pattern(300, 7)); // the game state
        for (int i = 0; i < kBlocks; ++i) {
            at.push_back(bytes.size());
            add_block(bytes, kFirst + i, pattern(40 + i % 30, uint8_t(i)));
        }
        add_end_marker(bytes);
        for (int b : kKeyBlocks) {
            Keyframe k;
            k.server_time = static_cast<int32_t>(kStart + 50 * b);
            k.sequence = kFirst + b;
            k.position = at[static_cast<size_t>(b)];
            k.state_sequence = 7;
            if (b == 0) {
                k.state_kind = kStateInDemo;
            } else {
                k.state = std::string(320, char('a' + b % 26));
                k.state_kind = static_cast<int32_t>(k.state.size());
            }
            keys.push_back(k);
        }
    }
};

// The recording's metadata file: its marks at 5 s, 50 s and 200 s (as many
// as `marks` has), and, with `keyframes`, the keyframes it lists.
std::string meta_of(bool gzip, std::vector<std::string> marks = {"reported: aimbot", "admin: look", "later"},
                    bool keyframes = true, const std::string &state = "stopped") {
    MetaFields m;
    m.state = state;
    m.compression = gzip ? "gzip" : "plain";
    m.start_ms = kStart;
    m.end_ms = kStart + 50 * (kBlocks - 1);
    m.first_sequence = kFirst;
    m.last_sequence = kFirst + kBlocks - 1;
    m.message_blocks = kBlocks;
    if (keyframes)
        m.extra = ", \"keyframes\": [{\"server_time\": 10000, \"sequence\": 100}, {\"server_time\": 30000, "
                  "\"sequence\": 500}], \"keyframes_dropped\": 0";
    std::string list;
    const int64_t at[] = {5000, 50000, 200000};
    for (size_t i = 0; i < marks.size(); ++i)
        list += std::string(i ? ", " : "") + "{\"text\": " + meta_text(marks[i]) +
                ", \"server_time\": " + std::to_string(kStart + at[i]) +
                ", \"sequence\": " + std::to_string(kFirst + at[i] / 50 + 1) + ", \"utc\": \"2026-12-21T06:30:40Z\"}";
    std::string j = m.json();
    j.replace(j.find("\"marks\": []"), 11, "\"marks\": [" + list + "]");
    return j;
}

class ClipsTest : public SvrdemoTest {
  protected:
    void SetUp() override {
        SvrdemoTest::SetUp();
        root_ = path("archive");
        db_ = root_ + "/" + kIndexFileName;
    }

    // The recording at `rel` below the archive with its metadata and (with
    // `keys`) its keyframe file; its path.
    std::string record(const std::string &rel, bool gzip, bool keys = true, const std::string &meta = "") {
        const std::string p = put("archive/" + rel, rec_.bytes, 3600);
        put_text("archive/" + metadata_path(rel), meta.empty() ? meta_of(gzip) : meta, 3600);
        if (keys) {
            const std::string k = encode_keyframes(rec_.keys, gzip);
            put_text("archive/" + keyframes_path(rel), k, 3600);
        }
        return p;
    }

    CliRun index() { return run("index " + shell_quote(root_) + " --html"); }

    // `svrdemo clip ARGS` of the demo at `demo` into a file of the test's; its bytes.
    Bytes clip(const std::string &demo, const std::string &args) {
        const std::string out = path("expected-" + std::to_string(++clips_));
        CliRun r = run("clip " + args + " -o " + shell_quote(out) + " " + shell_quote(demo));
        EXPECT_EQ(r.rc, 0) << r.err;
        return read_file(out);
    }

    Rows clip_rows(const std::string &rel) {
        return db_rows(db_,
                       "SELECT pos, file, from_ms, to_ms, note FROM clips WHERE path = '" + rel + "' ORDER BY pos");
    }

    std::string root_, db_;
    Recording rec_;
    int clips_ = 0;
};

struct Inode {
    ino_t ino = 0;
    int64_t mtime_ns = -1;
    bool operator==(const Inode &o) const { return ino == o.ino && mtime_ns == o.mtime_ns; }
};
Inode inode_of(const std::string &p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return {};
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

TEST_F(ClipsTest, IndexKeepsTheKeyframesOfTheSideFileOrTheMetadata) {
    record("s/keys.dm_84", false);
    record("s/meta-only.dm_84", false, false);
    record("s/none.dm_84", false, false, meta_of(false, {}, false));
    // An index of the schema before keyframes: made anew.
    ASSERT_EQ(run("index " + shell_quote(root_)).rc, 0);
    {
        sqlite3 *h;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, "DROP TABLE keyframes; PRAGMA user_version = 3;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    CliRun r = run("index " + shell_quote(root_));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "(3 new, 0 changed")) << r.out;
    EXPECT_EQ(db_rows(db_, "PRAGMA user_version"), (Rows{{std::to_string(idx::kSchema)}}));
    const std::string pos1 = std::to_string(rec_.at[400]), pos2 = std::to_string(rec_.at[1200]);
    EXPECT_EQ(db_rows(db_, "SELECT d.path, d.keyframes_from, k.server_time, k.sequence, k.position FROM demos d"
                           " LEFT JOIN keyframes k ON k.demo = d.id ORDER BY d.path, k.pos"),
              (Rows{{"s/keys.dm_84", "file", "10000", "100", std::to_string(rec_.at[0])},
                    {"s/keys.dm_84", "file", "30000", "500", pos1},
                    {"s/keys.dm_84", "file", "70000", "1300", pos2},
                    {"s/meta-only.dm_84", "metadata", "10000", "100", "-1"},
                    {"s/meta-only.dm_84", "metadata", "30000", "500", "-1"},
                    {"s/none.dm_84", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST_F(ClipsTest, EachMarkGetsTheClipSvrdemoClipCuts) {
    const std::string plain = record("s/Alice.dm_84", false), gz = record("s/Bob.dm_84.gz", true);
    CliRun r = index();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "clips of the marks: 4 cut, 0 unchanged, 0 removed, 2 marks without one")) << r.out;
    struct Case {
        std::string demo, clip, args;
    } cases[] = {
        // 5 s in: from the demo's start; 50 s in: from the keyframe at 20 s.
        {plain, plain + ".clip1", "--mark 1 --before 5s"},
        {plain, plain + ".clip2", "--mark 2"},
        {gz, gz + ".clip1", "-z --mark 1 --before 5s"},
        {gz, gz + ".clip2", "-z --mark 2"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(read_file(c.clip), clip(c.demo, c.args)) << c.clip;
        EXPECT_EQ(run("verify " + shell_quote(c.clip)).rc, 0) << c.clip;
    }
    EXPECT_EQ(clip_rows("s/Alice.dm_84"),
              (Rows{{"0", "s/Alice.dm_84.clip1", "-5000", "30000", ""},
                    {"1", "s/Alice.dm_84.clip2", "-30000", "30000", ""},
                    {"2", "NULL", "NULL", "NULL", "mark 3 lies outside the demo (+0:00 to +1:29.950)"}}));
    EXPECT_FALSE(exists(plain + ".clip3"));
    EXPECT_FALSE(exists(keyframes_path(plain + ".clip2"))); // no keyframe file of its own
    // Clips are no demos: the index and ls see two.
    EXPECT_TRUE(has(index().out, "indexed " + root_ + ": 2 demos")) << r.out;
    r = run("ls " + shell_quote(root_));
    EXPECT_EQ(count_lines(r.out), 4u) << r.out; // a head line, the two demos, the sum
    // The page links the clips, with the names to save them as.
    EXPECT_EQ(db_rows(root_ + "/svrdemo-data/archive.sqlite",
                      "SELECT pos, clip, clip_name, clip_from, clip_to, clip_note FROM marks ORDER BY demo, pos"),
              (Rows{{"0", "s/Alice.dm_84.clip1", "Alice-mark1.dm_84", "-5000", "30000", "NULL"},
                    {"1", "s/Alice.dm_84.clip2", "Alice-mark2.dm_84", "-30000", "30000", "NULL"},
                    {"2", "NULL", "NULL", "NULL", "NULL", "mark 3 lies outside the demo (+0:00 to +1:29.950)"},
                    {"0", "s/Bob.dm_84.gz.clip1", "Bob-mark1.dm_84.gz", "-5000", "30000", "NULL"},
                    {"1", "s/Bob.dm_84.gz.clip2", "Bob-mark2.dm_84.gz", "-30000", "30000", "NULL"},
                    {"2", "NULL", "NULL", "NULL", "NULL", "mark 3 lies outside the demo (+0:00 to +1:29.950)"}}));
}

TEST_F(ClipsTest, UnchangedDemosKeepTheirClipsChangedOnesAreCutAgain) {
    const std::string a = record("s/a.dm_84", false), b = record("s/b.dm_84", false);
    ASSERT_EQ(index().rc, 0);
    const Inode a1 = inode_of(a + ".clip1"), b1 = inode_of(b + ".clip1");
    CliRun r = index();
    EXPECT_TRUE(has(r.out, "clips of the marks: 0 cut, 4 unchanged, 0 removed")) << r.out;
    EXPECT_EQ(inode_of(a + ".clip1"), a1);
    // b's metadata changes (a mark less); a clip of a is changed by hand.
    put_text("archive/s/b.dm_84.json", meta_of(false, {"reported: aimbot"}), 60);
    write_file(a + ".clip2", Bytes{'x'});
    r = index();
    EXPECT_TRUE(has(r.out, "clips of the marks: 2 cut, 1 unchanged, 2 removed, 1 mark without one")) << r.out;
    EXPECT_EQ(inode_of(a + ".clip1"), a1);
    EXPECT_FALSE(inode_of(b + ".clip1") == b1);
    EXPECT_FALSE(exists(b + ".clip2"));
    EXPECT_EQ(read_file(a + ".clip2"), clip(a, "--mark 2"));
    // a's keyframe file written again, the demo as it was: a's clips cut again.
    const Inode a2 = inode_of(a + ".clip1");
    put_text("archive/s/a.dm_84.keys", encode_keyframes(rec_.keys, false), 30);
    r = index();
    EXPECT_TRUE(has(r.out, "clips of the marks: 2 cut, 1 unchanged, 2 removed, 1 mark without one")) << r.out;
    EXPECT_FALSE(inode_of(a + ".clip1") == a2);
}

TEST_F(ClipsTest, OnlyTheClipsTheIndexCutAreRemoved) {
    const std::string a = record("s/a.dm_84", false), b = record("s/b.dm_84", false);
    // A directory where a's second clip goes is not replaced; the page says why.
    ASSERT_EQ(mkdir((a + ".clip2").c_str(), 0755), 0);
    CliRun r = index();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(clip_rows("s/a.dm_84")[1],
              (std::vector<std::string>{"1", "NULL", "NULL", "NULL",
                                        "its name is taken by a file the index cannot replace"}));
    // a goes; b's first clip is replaced by another file of that name.
    ASSERT_EQ(unlink(a.c_str()), 0);
    ASSERT_EQ(unlink(metadata_path(a).c_str()), 0);
    ASSERT_EQ(unlink(b.c_str()), 0);
    write_file(b + ".clip1", Bytes{'n', 'o', 't', ' ', 'm', 'i', 'n', 'e'});
    r = index();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "0 cut, 0 unchanged, 2 removed")) << r.out; // a's first clip, b's second
    EXPECT_FALSE(exists(a + ".clip1"));
    EXPECT_TRUE(exists(a + ".clip2")); // the directory
    EXPECT_EQ(read_file(b + ".clip1"), (Bytes{'n', 'o', 't', ' ', 'm', 'i', 'n', 'e'}));
    EXPECT_EQ(db_rows(db_, "SELECT count(*) FROM clips"), (Rows{{"0"}}));
}

TEST_F(ClipsTest, MarksWithoutAClipSayWhy) {
    // No keyframe file and no metadata keyframes: the start is the one keyframe.
    record("s/nokeys.dm_84", false, false);
    // A keyframe file of a later version; a demo being recorded.
    record("s/broken.dm_84", false);
    Bytes later = {'S', 'V', 'R', 'K', 2};
    later.resize(44);
    put("archive/s/broken.dm_84.keys", later, 3600);
    record("s/live.dm_84", false, true, meta_of(false, {"reported"}, true, "recording"));
    CliRun r = index();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(clip_rows("s/nokeys.dm_84")[1][2], "-50000"); // from the start: 50 s before the mark
    EXPECT_EQ(clip_rows("s/broken.dm_84")[0][4], "the keyframe file: entry 0: version 2, this svrdemo reads version 1");
    EXPECT_EQ(clip_rows("s/live.dm_84")[0][4], "the demo is being recorded");
}

TEST_F(ClipsTest, PruneAndForgetTakeTheClipsAndKeyframesWithTheDemo) {
    const std::string a = record("p/a.dm_84", false), b = record("s/b.dm_84.gz", true);
    ASSERT_EQ(index().rc, 0);
    ASSERT_TRUE(exists(a + ".clip1") && exists(b + ".clip2"));
    // The folder named: its demos found by the walk.
    CliRun r = run("prune --older-than 10m --include-marked " + shell_quote(path("archive/p")));
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const std::string &gone : {a, metadata_path(a), keyframes_path(a), a + ".clip1", a + ".clip2"})
        EXPECT_FALSE(exists(gone)) << gone << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "removed " + a + ".clip1: a clip of that demo")) << r.out;
    r = run("forget --guid 0123456789ABCDEF0123456789ABCDEF " + shell_quote(root_));
    EXPECT_EQ(r.rc, 0) << r.err << r.out;
    for (const std::string &gone : {b, metadata_path(b), keyframes_path(b), b + ".clip1", b + ".clip2"})
        EXPECT_FALSE(exists(gone)) << gone << "\n" << r.out;
}

TEST_F(ClipsTest, PruneRemovesOrphanKeyframesAndClipsButNotARecordingsOwn) {
    const std::string dir = path("demos");
    put("demos/kept.dm_84", demo_.bytes, 3600);
    struct Case {
        const char *name;
        int64_t age;
        bool removed;
    } cases[] = {
        {"gone.dm_84.keys", 3600, true},      // its demo is gone
        {".gone.dm_84.keys.tmp", 3600, true}, // left by a crash
        {"gone.dm_84.clip3", 3600, true},     // its demo is gone
        {"gone.dm_84.gz.clip1", 3600, true},  //
        {"young.dm_84.keys", 10, false},      // younger than --min-age
        {"kept.dm_84.keys", 3600, false},     // its demo is here
        {"kept.dm_84.clip1", 3600, false},    //
        {".rec.dm_84.keys.tmp", 3600, false}, // its demo is being recorded
        {"kept.dm_84.clip01", 3600, false},   // no clip's name
        {"gone.dm_84.clips", 3600, false},    //
    };
    for (const Case &c : cases)
        put("demos/" + std::string(c.name), Bytes{'k'}, c.age);
    put("demos/rec.dm_84", demo_.bytes, 3600);
    const int held = open((dir + "/rec.dm_84").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    CliRun r = run("prune --older-than 1000d " + shell_quote(dir));
    close(held);
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const Case &c : cases)
        EXPECT_EQ(exists(dir + "/" + c.name), !c.removed) << c.name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, dir + "/gone.dm_84.keys: keyframes without their demo")) << r.out;
    EXPECT_TRUE(has(r.out, dir + "/.gone.dm_84.keys.tmp: left by an interrupted write of a keyframe file")) << r.out;
    EXPECT_TRUE(has(r.out, dir + "/gone.dm_84.clip3: a clip without its demo")) << r.out;
}

TEST_F(ClipsTest, HostileNamesGiveEncodedLinksAndTextNames) {
    const std::string rel = "s/<b>x</b> & \"q\" %41\xe9.dm_84";
    record(rel, false);
    ASSERT_EQ(index().rc, 0);
    EXPECT_TRUE(exists(root_ + "/" + rel + ".clip1"));
    const Rows got = db_rows(root_ + "/svrdemo-data/archive.sqlite", "SELECT clip, clip_name FROM marks WHERE pos = 0");
    EXPECT_EQ(got, (Rows{{"s/%3Cb%3Ex%3C/b%3E%20%26%20%22q%22%20%2541%E9.dm_84.clip1",
                          "b> & \"q\" %41\xc3\xa9-mark1.dm_84"}})); // in the folder "<b>x<"
}
