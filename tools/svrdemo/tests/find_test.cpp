// Tests of find: the filter over records (as the archive's index gives them
// too), and the verb on a directory of demos with and without metadata; the
// metadata in the output of ls, info and verify.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "demo.h"
#include "demo_maker.h"
#include "find.h"
#include "fixture.h"
#include "json_fields.h"
#include "meta_maker.h"
#include "metadata.h"
#include "timeparse.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// A text that does not parse fails the running test without stopping it: the ASSERT macros cannot
// be used in a function that returns a value, so callers still get a number back.
int64_t iso(const char *s) {
    int64_t t = 0;
    EXPECT_TRUE(parse_iso_time(s, false, t)) << s;
    return t;
}

// A record as the index would hand it over: no file behind it.
DemoRecord record(const std::string &rel, const MetaFields *fields, int64_t mtime, uint64_t blocks = 0) {
    // Only what find reads is filled in. The path exists nowhere on disk, so a filter that tried
    // to open the demo would not get these answers.
    DemoRecord r;
    r.where.path = "arch/" + rel;
    r.where.rel = rel;
    r.where.from_dir = true;
    r.info.ok = true;
    r.info.size = 1000;
    // For a record without metadata, or with metadata that has no end, this time is where the
    // recording ends.
    r.info.mtime.tv_sec = static_cast<time_t>(mtime);
    // The fields go through their JSON text and parse_metadata, so the filters work on what the
    // reader makes of a metadata file and not on the maker's own values.
    if (fields) {
        r.meta = parse_metadata(fields->json());
        EXPECT_EQ(r.meta.status, MetaStatus::Ok) << r.meta.error;
    } else {
        // Without metadata the block count of a finished scan is the only measure of length;
        // together with the file's time it gives an estimated span.
        r.scanned = true;
        r.scan.state = State::Complete;
        r.scan.message_blocks = blocks;
    }
    return r;
}

// Keeps the order of the results, so that comparing two lists checks the sorting as well as the
// selection.
std::vector<std::string> rels(const std::vector<DemoRecord> &found) {
    std::vector<std::string> out;
    for (const DemoRecord &r : found)
        out.push_back(r.where.rel);
    return out;
}

// The evening of a review: Alice (later ^3Bob) reported on harbor at 22:10,
// Carol on depot, Alice again on depot after a crash, a demo recorded before
// metadata existed, and Bob's own.
struct Evening {
    // Four demos with metadata; the fifth record, harbor-Dave, has none and so needs no fields
    // here.
    MetaFields alice, carol, alice2, bob;
    std::vector<DemoRecord> records;
    Evening() {
        alice.file = "alice.dm_84";
        alice.name = "^1Alice";
        alice.guid = "AAAAAAAAAAAAAAAAAAAAAAAA11112222";
        alice.start_utc = "2026-12-20T22:00:00Z";
        alice.end_utc = "2026-12-20T22:30:00Z";
        // Server time has to move with the UTC times above: 1800000 ms are the 30 minutes from
        // 22:00 to 22:30, and the duration is expected as 1800 seconds.
        alice.end_ms = alice.start_ms + 1800000;
        // 600000 ms after the start is ten minutes in, which info prints as 0:10:00. The name
        // filter has to find "bob" here as well as in Bob's own demo.
        alice.renames = {{"^3Bob", alice.start_ms + 600000}};
        alice.marks = {{"reported: ^1wallhack", "2026-12-20T22:10:00Z"}};

        carol.file = "carol.dm_84";
        // Alice keeps slot 3 and Bob gets 4, so a filter on slot 5 can pick only this demo.
        carol.slot = 5;
        carol.name = "Carol";
        carol.guid = "CCCCCCCCCCCCCCCCCCCCCCCC33334444";
        carol.map = "depot";
        carol.start_utc = "2026-12-20T22:20:00Z";
        carol.end_utc = "2026-12-20T23:00:00Z";

        // Copied once alice is complete, so that name, guid and slot stay the same. Whatever would
        // tie it to the first demo's evening is then replaced or cleared below.
        alice2 = alice;
        alice2.file = "alice2.dm_84";
        alice2.map = "depot";
        alice2.renames.clear();
        alice2.marks.clear();
        alice2.state = "recording"; // left so by a crash: up to the file's time
        alice2.end_reason.clear();
        alice2.end_utc.clear();
        // With no end in the metadata, the span runs to the file's time: 23:00 to 23:40 is 40
        // minutes, or 2400 seconds.
        alice2.start_utc = "2026-12-20T23:00:00Z";

        // The map is left at the maker's default, which the tests expect to be harbor, as for
        // alice.
        bob.file = "bob.dm_84";
        bob.name = "Bob";
        bob.slot = 4;
        bob.guid = "BBBBBBBBBBBBBBBBBBBBBBBB55556666";
        bob.start_utc = "2026-12-20T21:00:00Z";
        bob.end_utc = "2026-12-20T21:20:00Z";

        // The file's time is one second after the end in the metadata, so an end of exactly
        // 22:30:00 shows that the metadata was used. Other tests address these records by index: 0
        // is alice, 2 alice2 and 4 harbor-Dave, so new ones belong at the end.
        records.push_back(record("alice.dm_84", &alice, iso("2026-12-20T22:30:01Z")));
        records.push_back(record("carol.dm_84", &carol, iso("2026-12-20T23:00:01Z")));
        records.push_back(record("alice2.dm_84", &alice2, iso("2026-12-20T23:40:00Z")));
        records.push_back(record("bob.dm_84", &bob, iso("2026-12-20T21:20:01Z")));
        // 20 fps: 36000 blocks are 30 minutes, 20:30 to 21:00.
        records.push_back(record("harbor-Dave.dm_84", nullptr, iso("2026-12-20T21:00:00Z"), 36000));
    }
};

} // namespace

// Each row pairs one query with the exact list it must give, in order. An empty list means that
// nothing may match.
TEST(Find, FiltersOverRecords) {
    const Evening e;
    // Left with its default values, this is the query without any filter.
    FindQuery q;
    struct Case {
        const char *what;
        FindQuery q;
        std::vector<std::string> found;
    };
    // Starts each row from a default query, so that only the fields set in the row can influence
    // its result.
    auto with = [](auto set) {
        FindQuery q;
        set(q);
        return q;
    };
    // Newest first goes by the start of the recording: 23:00, 22:20, 22:00, 21:00 and, estimated,
    // 20:30. The records were added in another order, so the search has to sort them.
    const std::vector<std::string> all = {"alice2.dm_84", "carol.dm_84", "alice.dm_84", "bob.dm_84",
                                          "harbor-Dave.dm_84"};
    const Case cases[] = {
        {"no filter: all, newest first", q, all},
        {"name, any case", with([](FindQuery &f) { f.name = "ALICE"; }), {"alice2.dm_84", "alice.dm_84"}},
        {"name with colour codes", with([](FindQuery &f) { f.name = "^1al^2i"; }), {"alice2.dm_84", "alice.dm_84"}},
        {"a name used later", with([](FindQuery &f) { f.name = "bob"; }), {"alice.dm_84", "bob.dm_84"}},
        {"colour code inside the name", with([](FindQuery &f) { f.name = "3bob"; }), {}},
        {"name from the file name only", with([](FindQuery &f) { f.name = "dave"; }), {"harbor-Dave.dm_84"}},
        {"guid, its last 8 characters", with([](FindQuery &f) { f.guid = "33334444"; }), {"carol.dm_84"}},
        {"guid, any case", with([](FindQuery &f) { f.guid = "cccccccccccccccccccccccc33334444"; }), {"carol.dm_84"}},
        {"map, whole name", with([](FindQuery &f) { f.map = "DEPOT"; }), {"alice2.dm_84", "carol.dm_84"}},
        {"map, part of it", with([](FindQuery &f) { f.map = "dep"; }), {}},
        {"map in the file name",
         with([](FindQuery &f) { f.map = "harbor"; }),
         {"alice.dm_84", "bob.dm_84", "harbor-Dave.dm_84"}},
        {"at a moment", with([](FindQuery &f) { f.at = iso("2026-12-20T22:25:00Z"); }), {"carol.dm_84", "alice.dm_84"}},
        {"at the very start and end",
         with([](FindQuery &f) { f.at = iso("2026-12-20T22:30:00Z"); }),
         {"carol.dm_84", "alice.dm_84"}},
        {"at, a crashed recording up to its file's time",
         with([](FindQuery &f) { f.at = iso("2026-12-20T23:39:00Z"); }),
         {"alice2.dm_84"}},
        {"at, estimated from blocks",
         with([](FindQuery &f) { f.at = iso("2026-12-20T20:40:00Z"); }),
         {"harbor-Dave.dm_84"}},
        {"at, no demo", with([](FindQuery &f) { f.at = iso("2026-12-20T20:00:00Z"); }), {}},
        {"since: ends at or after",
         with([](FindQuery &f) { f.since = iso("2026-12-20T22:30:00Z"); }),
         {"alice2.dm_84", "carol.dm_84", "alice.dm_84"}},
        {"until: begins at or before",
         with([](FindQuery &f) { f.until = iso("2026-12-20T21:00:00Z"); }),
         {"bob.dm_84", "harbor-Dave.dm_84"}},
        {"a window overlaps",
         with([](FindQuery &f) {
             // From 21:10 to 22:05: bob (21:00 to 21:20) and alice (from 22:00) reach into the
             // window. Carol begins at 22:20, after it, and harbor-Dave ended at 21:00, before it.
             f.since = iso("2026-12-20T21:10:00Z");
             f.until = iso("2026-12-20T22:05:00Z");
         }),
         {"alice.dm_84", "bob.dm_84"}},
        {"slot", with([](FindQuery &f) { f.slot = 5; }), {"carol.dm_84"}},
        {"slot 0 matches none", with([](FindQuery &f) { f.slot = 0; }), {}},
        {"marked", with([](FindQuery &f) { f.marked = true; }), {"alice.dm_84"}},
        {"mark text, any case, colour codes removed",
         with([](FindQuery &f) {
             f.marked = true;
             f.mark_text = "WALLHACK";
         }),
         {"alice.dm_84"}},
        {"mark text not there",
         with([](FindQuery &f) {
             // Alice's demo has a mark, but not with this text, so having marks is not enough once
             // a text is given.
             f.marked = true;
             f.mark_text = "aimbot";
         }),
         {}},
        {"every filter at once",
         with([](FindQuery &f) {
             // The filters are joined by "and". The name leaves alice, who was later called Bob,
             // and bob; slot, guid and moment each rule out bob. Alice2 shares slot and guid with
             // alice but fails on map, moment and marks.
             f.name = "bob";
             f.map = "harbor";
             f.at = iso("2026-12-20T22:10:00Z");
             f.marked = true;
             f.slot = 3;
             f.guid = "11112222";
         }),
         {"alice.dm_84"}},
    };
    // The row's description is printed with a failure, and EXPECT lets the remaining rows run.
    for (const Case &c : cases)
        EXPECT_EQ(rels(find_demos(c.q, e.records)), c.found) << c.what;

    // The index hands over records in any order: the answer is the same.
    std::vector<DemoRecord> shuffled(e.records.rbegin(), e.records.rend());
    for (const Case &c : cases)
        EXPECT_EQ(rels(find_demos(c.q, shuffled)), c.found) << c.what;
}

// Checks where the start, end and length come from in the three situations: complete metadata,
// metadata without an end, and no metadata at all.
TEST(Find, SpansAndDurations) {
    const Evening e;
    int64_t start, end;
    bool estimated;
    // ASSERT and not EXPECT, because start, end and estimated have no value until demo_span
    // succeeds.
    ASSERT_TRUE(demo_span(e.records[0], kDefaultFps, start, end, &estimated));
    EXPECT_EQ(start, iso("2026-12-20T22:00:00Z"));
    EXPECT_EQ(end, iso("2026-12-20T22:30:00Z"));
    EXPECT_FALSE(estimated);
    // The -1 stands for "no duration", so a missing value fails the comparison instead of being
    // read from an empty optional.
    EXPECT_EQ(demo_duration(e.records[0], kDefaultFps).value_or(-1), 1800); // server times
    EXPECT_EQ(demo_duration(e.records[2], kDefaultFps).value_or(-1), 2400); // up to the file's time
    // The frame rate matters only for the estimate: the same 36000 blocks are 1800 seconds at 20
    // fps and 3600 at 10.
    ASSERT_TRUE(demo_span(e.records[4], 10, start, end, &estimated));
    EXPECT_TRUE(estimated);
    EXPECT_EQ(end - start, 3600); // 36000 blocks at 10 fps
    EXPECT_EQ(demo_duration(e.records[4], 10).value_or(-1), 3600);
    // With neither metadata nor a usable file time there is nothing to place the demo in time. The
    // change is made on a copy because the evening is const.
    DemoRecord unknown = e.records[4];
    unknown.info.ok = false;
    EXPECT_FALSE(demo_span(unknown, kDefaultFps, start, end));
    FindQuery q;
    // 20:40 lies inside this demo's estimated span of 20:30 to 21:00, so a refusal can come only
    // from the span being unknown.
    q.at = iso("2026-12-20T20:40:00Z");
    EXPECT_FALSE(matches(q, unknown));
    EXPECT_TRUE(matches(FindQuery(), unknown)); // no time filter: still listed
}

// Lays out the evening as real files for the command line. Every demo has the same content; the
// tests tell them apart by name, file time and the metadata file beside them.
class FindCli : public SvrdemoTest {
  protected:
    // Writes one demo and, if fields are given, its metadata file. With a null pointer no metadata
    // file is written, but one that is already there stays.
    void put(const std::string &rel, const MetaFields *fields, const std::string &mtime_utc, bool gz = false) {
        std::string p = path("arch/" + rel);
        if (gz)
            write_gz(p, demo_.bytes);
        else
            write_file(p, demo_.bytes);
        if (fields) {
            std::string text = fields->json();
            write_file(metadata_path(p), Bytes(text.begin(), text.end()));
        }
        // The time is set last, since writing the demo would set it to the present. Alice2 and
        // harbor-Dave take the end of their span from it.
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(iso(mtime_utc.c_str()));
        t[0].tv_nsec = t[1].tv_nsec = 0;
        // A failed ASSERT here leaves only put; the test that called it goes on, marked as failed.
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    void SetUp() override {
        SvrdemoTest::SetUp();
        ASSERT_EQ(mkdir(path("arch").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("arch/sub").c_str(), 0755), 0);
        // The metadata must agree with the demo content, or each demo would be reported as a
        // mismatch. The byte count is that of the uncompressed stream, also for carol, whose file
        // is compressed.
        for (MetaFields *s : {&e_.alice, &e_.carol, &e_.alice2, &e_.bob}) {
            s->message_blocks = 5;
            s->stream_bytes = demo_.bytes.size();
        }
        // Four demos, and every count in the tests builds on that. Bob's is left out here; carol's
        // lies compressed in a subdirectory, so it is found only if the search descends and takes
        // .gz files.
        put("alice.dm_84", &e_.alice, "2026-12-20T22:30:01Z");
        put("sub/carol.dm_84.gz", &e_.carol, "2026-12-20T23:00:01Z", true);
        put("alice2.dm_84", &e_.alice2, "2026-12-20T23:40:00Z");
        put("harbor-Dave.dm_84", nullptr, "2026-12-20T21:00:00Z");
    }
    Evening e_;
};

// Runs the filters through the command line, including both ways to give a value, "--name alice"
// and "--name=bob". Paths are read from the -0 output, which has neither header nor totals.
TEST_F(FindCli, AnswersOnADirectory) {
    std::string arch = path("arch");
    struct Case {
        std::string args;
        std::vector<std::string> found;
    };
    // A time may carry an offset: 23:15 at +01:00 is 22:15 UTC, when alice was recording and
    // carol, who begins at 22:20, was not yet.
    const Case cases[] = {
        {"", {"alice2.dm_84", "sub/carol.dm_84.gz", "alice.dm_84", "harbor-Dave.dm_84"}},
        {"--name alice", {"alice2.dm_84", "alice.dm_84"}},
        {"--name=bob --map harbor", {"alice.dm_84"}},
        {"--at 2026-12-20T23:15:00+01:00", {"alice.dm_84"}},
        {"--at 2026-12-20T22:25:00Z --guid 33334444", {"sub/carol.dm_84.gz"}},
        {"--since 2026-12-20T22:45:00Z --until 2026-12-20T23:10:00Z", {"alice2.dm_84", "sub/carol.dm_84.gz"}},
        {"--slot 5", {"sub/carol.dm_84.gz"}},
        {"--marked", {"alice.dm_84"}},
        {"--marked wallhack", {"alice.dm_84"}},
        {"--marked=aim", {}},
        {"--mark-text WALLHACK", {"alice.dm_84"}},
        {"--mark-text=^3wall", {"alice.dm_84"}},
        {"--mark-text aim", {}},
        {"--name dave", {"harbor-Dave.dm_84"}},
        {"--since 1h", {}},
    };
    for (const Case &c : cases) {
        // The directory before and after the options: --marked takes no
        // existing directory for its text.
        for (const std::string &args : {c.args + " -0 " + arch, arch + " -0 " + c.args}) {
            CliRun r = run("find " + args);
            // Status 0 is expected in the rows with an empty list too: finding nothing is not an
            // error.
            EXPECT_EQ(r.rc, 0) << args << ": " << r.err;
            std::vector<std::string> got;
            // Takes one path per NUL byte. A last path without its NUL would not be collected, so
            // the comparison also checks that the output ends with one.
            for (size_t at = 0, nul; (nul = r.out.find('\0', at)) != std::string::npos; at = nul + 1)
                got.push_back(r.out.substr(at, nul - at));
            std::vector<std::string> want;
            // Printed paths begin with the directory as it was given on the command line.
            for (const std::string &f : c.found)
                want.push_back(arch + "/" + f);
            EXPECT_EQ(got, want) << args;
        }
    }
    // In the current directory when none is given.
    CliRun r = run("find --name carol", "cd " + shell_quote(arch) + " && ");
    EXPECT_EQ(r.rc, 0) << r.err;
    // Without a directory the paths begin with "./", the current directory.
    EXPECT_NE(r.out.find("./sub/carol.dm_84.gz"), std::string::npos) << r.out;
}

// Player names, guids, maps and mark texts come from outside and may hold any byte. The tables and
// info must not pass control characters on to the terminal, while the JSON must give back the
// exact bytes.
TEST_F(FindCli, RowsAndHostileNames) {
    MetaFields evil = e_.bob;
    evil.file = "evil.dm_84";
    // Holds a terminal title sequence, a line break, a colour code, a quote, a backslash and a
    // byte that is not valid UTF-8, so that each kind of escaping has something to do.
    evil.name = "\x1b]0;owned\x07\n^1E\"v\\il\xff";
    evil.guid = "\r\n\x1b[2J";
    evil.map = "m\x1b[31map";
    evil.marks = {{"\x1b[1mloud\n", "2026-12-20T21:05:00Z"}};
    // The fifth demo of the directory. It begins at 21:00 like Bob's, which places it between
    // alice and harbor-Dave.
    put("evil.dm_84", &evil, "2026-12-20T21:20:01Z");

    // The zone is fixed so that the expected clock times hold on any machine.
    CliRun r = run("find " + path("arch"), "TZ=UTC ");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    // The line breaks in the name, guid and mark would raise this count if they were printed as
    // they are.
    EXPECT_EQ(count_lines(r.out), 1u + 5 + 1) << r.out; // header, five rows, totals
    EXPECT_NE(r.out.find("START                DURATION  PLAYER"), std::string::npos) << r.out;
    // "+1" stands for the one further name used during the demo. Alice2 has no renames, so the row
    // checked two lines below shows the plain name.
    EXPECT_NE(r.out.find("2026-12-20 22:00:00   0:30:00  Alice+1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("11112222  harbor       stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2026-12-20 23:00:00   0:40:00  Alice"), std::string::npos) << r.out;
    // Its metadata says "recording", its demo ends with the end marker and no
    // recorder holds it: the demo tells.
    EXPECT_NE(r.out.find("depot        complete "), std::string::npos) << r.out;
    // "~" marks an estimated length: 5 blocks at 20 fps are a quarter of a second, shown as
    // 0:00:00. Dashes fill the columns that only metadata could supply.
    EXPECT_NE(r.out.find("~0:00:00  -                -         -            complete"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  file  " + path("arch/harbor-Dave.dm_84")), std::string::npos) << r.out;
    // The number is the count of marks, blank for harbor-Dave above; "meta" and "file" tell where
    // the row's facts were taken from.
    EXPECT_NE(r.out.find("     1  meta  " + path("arch/alice.dm_84")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5 of 5 demos, "), std::string::npos) << r.out;

    r = run("ls " + path("arch"));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(count_lines(r.out), 1u + 5 + 1) << r.out;
    EXPECT_NE(r.out.find("PLAYER           GUID      MAP           SERVER            PATH"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Alice            11112222  harbor        -                 " + path("arch/alice.dm_84")),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("-                -         -             -                 " + path("arch/harbor-Dave.dm_84")),
        std::string::npos)
        << r.out;

    r = run("info " + path("arch/evil.dm_84"));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // Info quotes the raw name: colour codes stay, and control bytes, quotes and backslashes are
    // written as escapes. The C++ literal doubles the backslashes once more.
    EXPECT_NE(r.out.find("player \"\\x1b]0;owned\\x07\\x0a^1E\\\"v\\\\il\\xff\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mark at 0:00:00 (sequence 100, \"2026-12-20T21:05:00Z\"): \"\\x1b[1mloud\\x0a\""),
              std::string::npos)
        << r.out;

    // A skip leaves the test at this point. The checks on the tables above have run by then; only
    // the JSON part is left out.
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    r = run("find --json " + path("arch"));
    EXPECT_EQ(r.rc, 0) << r.err;
    write_file(path("find.json"), Bytes(r.out.begin(), r.out.end()));
    // The field list is put in front of the script as DEMO_FIELDS, and each object must have
    // exactly those keys, so a new output field has to be added there too. Latin-1 maps characters
    // 0 to 255 to the same byte values, which is how the script gets the raw bytes of a name back.
    // Opening the file as ASCII fails on any other byte.
    const std::string check = kDemoFieldsPy + std::string(R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert d["fps"] == 20 and d["totals"]["files"] == 5 and d["totals"]["searched"] == 5, d["totals"]
f = d["files"]
for o in f:
    assert set(o) == DEMO_FIELDS, set(o) ^ DEMO_FIELDS
    assert o["metadata_error"] is None, o
    # Metadata left "recording" beside a complete demo: read, and said.
    want = ["state: recording in the metadata, but the demo ends with the end marker"] if o["relative"] == "alice2.dm_84" else []
    assert o["metadata_mismatch"] == want, o
    assert o["size"] > 0 and o["mtime_utc"].endswith("Z"), o
assert [o["relative"] for o in f] == ["alice2.dm_84", "sub/carol.dm_84.gz", "alice.dm_84", "evil.dm_84",
                                      "harbor-Dave.dm_84"], f
a = f[2]
# Read from the metadata only: the demo itself was not scanned.
assert a["state"] is None and a["message_blocks"] is None and a["ok"] is None, a
m = a["metadata"]
assert m["state"] == "stopped" and m["slot"] == 3 and m["map"] == "harbor" and m["end"]["utc"] == "2026-12-20T22:30:00Z", m
assert [n["clean_name"] for n in m["names"]] == ["Alice", "Bob"] and m["names"][1]["name"] == "^3Bob", m
assert m["marks"][0]["text"] == "reported: ^1wallhack" and a["duration_seconds"] == 1800, a
e = f[3]["metadata"]
raw = lambda s: s.encode("latin-1")
assert raw(e["name"]) == b'\x1b]0;owned\x07\n^1E"v\\il\xff', e["name"]
assert raw(e["guid"]) == b"\r\n\x1b[2J" and raw(e["marks"][0]["text"]) == b"\x1b[1mloud\n", e
dave = f[4]
assert dave["metadata"] is None and dave["state"] == "complete" and dave["message_blocks"] == 5, dave
assert dave["duration_seconds"] == 0.25, dave
assert "\x1b" not in open(sys.argv[1], encoding="ascii").read()
)PY");
    write_file(path("check.py"), Bytes(check.begin(), check.end()));
    // A failed assert makes python3 exit with a nonzero status, which is all that is tested here.
    EXPECT_EQ(std::system(("python3 " + path("check.py") + " " + path("find.json")).c_str()), 0) << r.out;
}

TEST_F(FindCli, BrokenMetadataAndBadArguments) {
    std::string arch = path("arch");
    // Ends after a key, with no value, so the parser has to refuse it.
    const std::string broken = "{\"format_version\": 1, \"state\": ";
    write_file(path("arch/alice.dm_84.json"), Bytes(broken.begin(), broken.end()));
    MetaFields newer = e_.carol;
    std::string text = newer.json();
    // The search text is exactly 19 characters long, so only the version number changes. If the
    // maker wrote it with other spacing, find would give npos and replace would throw.
    text.replace(text.find("\"format_version\": 1"), 19, "\"format_version\": 2");
    write_file(path("arch/sub/carol.dm_84.json"), Bytes(text.begin(), text.end()));

    // Matched on the file name instead, and said so: status 1.
    CliRun r = run("find -0 --name alice " + arch);
    EXPECT_EQ(r.rc, 1);
    // The NUL is built as a string of length one, since a "\0" literal would be taken as an empty
    // string. Alice2 matches by its metadata, alice by its file name.
    EXPECT_EQ(r.out, arch + "/alice2.dm_84" + std::string(1, '\0') + arch + "/alice.dm_84" + std::string(1, '\0'));
    EXPECT_NE(r.err.find("svrdemo: " + arch + "/alice.dm_84.json: not JSON: "), std::string::npos) << r.err;
    // Carol's file is reported although the name filter does not select her demo: metadata has to
    // be read before a demo can be ruled out.
    EXPECT_NE(r.err.find("svrdemo: " + arch +
                         "/sub/carol.dm_84.json: metadata format_version 2 is newer than "
                         "this svrdemo reads (1)"),
              std::string::npos)
        << r.err;
    // A slot is known only from metadata. Carol's can no longer be read, so her demo drops out of
    // the result but still counts among the four searched.
    r = run("find --slot 5 " + arch);
    EXPECT_NE(r.out.find("0 of 4 demos"), std::string::npos) << r.out;

    // Unreadable metadata is only a warning to verify, whose status speaks for the demos; find
    // above gave status 1 for the same files.
    r = run("verify " + arch);
    EXPECT_EQ(r.rc, 0) << r.out << r.err; // the demos themselves are fine
    EXPECT_NE(r.out.find(arch + "/alice.dm_84: warning: metadata file " + arch + "/alice.dm_84.json: not JSON"),
              std::string::npos)
        << r.out;
    r = run("info " + arch + "/sub");
    EXPECT_NE(r.out.find("sub/carol.dm_84.gz: metadata file " + arch +
                         "/sub/carol.dm_84.json: metadata "
                         "format_version 2"),
              std::string::npos)
        << r.out;

    struct Bad {
        std::string args, says;
    };
    // The expected texts are searched for within the error output, so they may be just the
    // beginning of a message. February 30 is well formed but not a day of the calendar.
    const Bad bad[] = {
        {"--slot 64", "bad --slot 64: a client slot, 0 to 63"},
        {"--slot -1", "bad --slot -1"},
        {"--slot x", "bad --slot x"},
        {"--at yesterday", "bad --at yesterday: an ISO 8601 time"},
        {"--since 2026-02-30", "bad --since 2026-02-30"},
        {"--until", "--until needs a value"},
        {"--json -0", "--json and -0 do not go together"},
        {"--fps 0", "bad --fps 0"},
        {"--nmae x", "unknown option --nmae"},
    };
    for (const Bad &b : bad) {
        r = run("find " + arch + " " + b.args);
        // Status 2 means that the command could not be carried out as given, in contrast to 1 for
        // a search that ran with unreadable metadata.
        EXPECT_EQ(r.rc, 2) << b.args;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args << ": " << r.err;
    }
    r = run("find " + path("nothing-here"));
    EXPECT_EQ(r.rc, 2) << r.err;
}

TEST_F(FindCli, InfoAndVerifyReportMetadataThatDisagrees) {
    MetaFields wrong = e_.alice;
    // One too many in both fields: the demo holds 5 blocks and its last sequence is 104. The byte
    // count stays right, so exactly these two differences are to be reported.
    wrong.message_blocks = 6;
    wrong.last_sequence = 105;
    std::string text = wrong.json();
    write_file(path("arch/alice.dm_84.json"), Bytes(text.begin(), text.end()));
    // A recording still going on: its metadata lags, which is no disagreement.
    MetaFields live = e_.alice2;
    // Behind the demo in blocks, sequence and bytes, as when the metadata was last written earlier
    // in the recording.
    live.message_blocks = 3;
    live.last_sequence = 102;
    live.stream_bytes = 60;
    text = live.json();
    write_file(path("arch/alice2.dm_84.json"), Bytes(text.begin(), text.end()));
    // Without its last three bytes the demo no longer ends with a whole end marker. Were it
    // complete, metadata that says "recording" would itself count as a disagreement.
    Bytes cut(demo_.bytes.begin(), demo_.bytes.end() - 3);
    write_file(path("arch/alice2.dm_84"), cut);

    CliRun r = run("verify " + path("arch"));
    EXPECT_EQ(r.rc, 1) << r.out; // alice2 is cut short
    const std::string a = path("arch/alice.dm_84");
    // Both lines are matched as one text, which also fixes their order and that nothing stands
    // between them.
    EXPECT_NE(r.out.find(a + ": warning: metadata disagrees: message blocks: 6 in the metadata, 5 in the demo\n" + a +
                         ": warning: metadata disagrees: last sequence: 105 in the metadata, 104 in the demo\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("alice2.dm_84: warning: metadata"), std::string::npos) << r.out;

    r = run("info " + a, "TZ=UTC ");
    // Info only reports, so a disagreement does not change its status.
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find(a + ": metadata: \"stopped\" (\"console\"), slot 3, player \"^1Alice\", guid "
                             "\"AAAAAAAAAAAAAAAAAAAAAAAA11112222\", map \"harbor\", game \"etmain\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(a + ": metadata: renamed \"^3Bob\" at 0:10:00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(a + ": metadata disagrees: message blocks: 6 in the metadata, 5 in the demo"),
              std::string::npos)
        << r.out;

    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    // Info scans the demo, so the state is filled in here, while find leaves it null when metadata
    // is enough. The output is a plain list in the order of the arguments, without the totals that
    // find adds.
    r = run("info --json " + a + " " + path("arch/harbor-Dave.dm_84"));
    write_file(path("info.json"), Bytes(r.out.begin(), r.out.end()));
    const std::string check = kDemoFieldsPy + std::string(R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert len(d) == 2 and all(set(o) == DEMO_FIELDS for o in d), d
a, dave = d
assert a["state"] == "complete" and a["metadata"]["guid"] == "AAAAAAAAAAAAAAAAAAAAAAAA11112222", a
assert a["metadata_mismatch"] == ["message blocks: 6 in the metadata, 5 in the demo",
                                  "last sequence: 105 in the metadata, 104 in the demo"], a
assert dave["metadata"] is None and dave["metadata_mismatch"] == [], dave
)PY");
    write_file(path("check.py"), Bytes(check.begin(), check.end()));
    EXPECT_EQ(std::system(("python3 " + path("check.py") + " " + path("info.json")).c_str()), 0) << r.out;
}
