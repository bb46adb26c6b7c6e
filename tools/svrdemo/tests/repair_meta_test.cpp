// repair --in-place and the metadata file beside the demo: a demo cut short
// by a crash leaves its metadata saying "recording" with the counts of its
// last write; once svrdemo has ended the demo, the metadata says "repaired"
// with the figures of the repaired demo, everything else of it as it was,
// and verify, info, find and the index page take the pair as agreeing.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "demo.h"
#include "fixture.h"
#include "index_fixture.h"
#include "meta_maker.h"
#include "meta_edit.h"
#include "metadata.h"
#include "pseudonym.h"
#include "timeparse.h"
#include "util.h"

using namespace svrdemo;
using namespace demotest;

namespace {

std::string text_of(const std::string &p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

class RepairMetaTest : public SvrdemoTest {
  protected:
    std::string d; // the demo directory
    void SetUp() override {
        SvrdemoTest::SetUp();
        d = path("d");
    }

    // What a crash leaves: "recording", no end, counts that lag the demo.
    static MetaFields crashed(const std::string &file) {
        MetaFields s;
        s.recording();
        s.file = file;
        s.message_blocks = 150;
        s.stream_bytes = 1000;
        s.last_sequence = 249;
        return s;
    }

    // Two crashed recordings: d/cut.dm_84 with metadata of hostile bytes and
    // unknown fields, mode 0604, beside the recorder's own temporary file;
    // d/sub/cut.dm_84.gz, killed before its first message block was
    // counted. Returns the plain one's metadata fields.
    MetaFields put_crashed_pairs() {
        put("d/cut.dm_84", make_demo(200, false, 2), 40 * kDay);
        MetaFields fields = crashed("cut.dm_84");
        fields.name = "^1Al\xff"
                      "ice\"\\";
        fields.renames = {{"Bob\x01", 130000}};
        fields.marks = {{"good \"round\"", "2026-12-21T06:30:40Z"}};
        fields.extra = ", \"server\": \"harbor-1\", \"future\": {\"n\": [1, 2.50, \"x}\"]},\n  \"end_hint\":null";
        EXPECT_EQ(chmod(put_text("d/cut.dm_84.json", fields.json(), 40 * kDay).c_str(), 0604), 0);
        put_text("d/.cut.dm_84.json.tmp", "{\"format_version\": 1, \"sta", 40 * kDay); // the crash's own
        put("d/sub/cut.dm_84.gz", make_demo(40, false, 7), 40 * kDay);
        MetaFields gz = crashed("sub/cut.dm_84.gz");
        gz.compression = "gzip";
        gz.sequences = false;
        gz.message_blocks = 0;
        gz.stream_bytes = 212;
        put_text("d/sub/cut.dm_84.json", gz.json(), 40 * kDay);
        return fields;
    }
};

// The measured fault and its mend: after repair --in-place the metadata of
// a crashed recording still said "recording" with its last write's counts,
// so verify and info reported the pair as disagreeing ("state: recording in
// the metadata, but the demo ends with the end marker"), and the page and
// find showed a finished demo as "recording". Now the file is rewritten with
// only those values changed (unknown fields, hostile bytes and spacing
// kept), mode kept, the recorder's orphaned temporary file gone.
TEST_F(RepairMetaTest, RepairedDemoGetsItsMetadataMarked) {
    const MetaFields fields = put_crashed_pairs();
    const std::string json = d + "/cut.dm_84.json";

    // --dry-run says so and changes nothing.
    CliRun r = run("repair --in-place --dry-run " + d);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84: would repair: cut short at byte")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84.json: would be marked repaired\n")) << r.out;
    EXPECT_TRUE(has(r.out, d + "/sub/cut.dm_84.json: would be marked repaired\n")) << r.out;
    EXPECT_EQ(text_of(json), fields.json());

    const time_t before = std::time(nullptr);
    r = run("repair --in-place " + d);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84: repaired in place:")) << r.out;
    const ScanResult fixed = scan_file(d + "/cut.dm_84"), fixed2 = scan_file(d + "/sub/cut.dm_84.gz");
    ASSERT_TRUE(is_ok(fixed));
    ASSERT_TRUE(is_ok(fixed2));
    EXPECT_TRUE(has(r.out, d + "/cut.dm_84.json: marked repaired: 199 message blocks, " +
                               std::to_string(fixed.stream_bytes) + " stream bytes\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "repaired 2 demos; 0 complete; 0 left alone; 0 failed\n")) << r.out;

    // Byte for byte the old file, but for the values that record the repair.
    const std::string now = text_of(json);
    const size_t at = now.find("\"repaired\": {\"utc\": \"");
    ASSERT_NE(at, std::string::npos) << now;
    const std::string utc = now.substr(at + 21, 20);
    int64_t when = 0;
    ASSERT_TRUE(parse_iso_time(utc, false, when)) << utc;
    EXPECT_GE(when, before - 1);
    EXPECT_LE(when, std::time(nullptr) + 1);
    MetaFields want = fields;
    want.state = "repaired";
    want.message_blocks = 199;
    want.stream_bytes = fixed.stream_bytes;
    want.last_sequence = 298;
    want.extra += ", \"repaired\": {\"utc\": \"" + utc + "\", \"by\": \"svrdemo 0.9.0\"}";
    EXPECT_EQ(now, want.json());
    EXPECT_EQ(mode_of(json), 0604);
    EXPECT_FALSE(exists(d + "/.cut.dm_84.json.tmp"));
    MetaRead g = read_metadata(d + "/sub/cut.dm_84.json");
    ASSERT_EQ(g.status, MetaStatus::Ok) << g.error;
    EXPECT_EQ(g.meta.state, "repaired");
    EXPECT_FALSE(g.meta.end_reason.has_value());
    EXPECT_FALSE(g.meta.end.has_value());
    EXPECT_EQ(g.meta.message_blocks, 39u);
    EXPECT_EQ(g.meta.stream_bytes, fixed2.stream_bytes);
    EXPECT_EQ(g.meta.first_sequence, 100);
    EXPECT_EQ(g.meta.last_sequence, 138);

    // A second run has nothing to do.
    r = run("repair --in-place " + d);
    EXPECT_EQ(r.out, "repaired 0 demos; 2 complete; 0 left alone; 0 failed\n");
    EXPECT_EQ(text_of(json), want.json());
}

// Once marked, the pairs agree for every reader: verify, info, find and the
// index page.
TEST_F(RepairMetaTest, RepairedPairsAgreeForEveryReader) {
    put_crashed_pairs();
    CliRun r = run("repair --in-place " + d);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    r = run("verify " + d);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(has(r.out, "warning")) << r.out;
    r = run("info " + d + "/cut.dm_84");
    EXPECT_FALSE(has(r.out, "disagrees")) << r.out;
    EXPECT_TRUE(has(r.out, "metadata: \"repaired\", slot 3")) << r.out;
    EXPECT_TRUE(has(r.out, "+00:00\"), end not recorded (repaired by svrdemo), 199 message blocks")) << r.out;
    r = run("find " + d, "TZ=UTC ");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, " repaired ")) << r.out;
    EXPECT_FALSE(has(r.out, "recording")) << r.out;
    r = run("index " + shell_quote(d) + " --html");
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(db_rows(d + "/svrdemo-data/archive.sqlite", "SELECT url, state FROM demos ORDER BY url"),
              (std::vector<std::vector<std::string>>{{"cut.dm_84", "repaired"}, {"sub/cut.dm_84.gz", "repaired"}}));
}

// A demo repaired before its metadata could be marked (by an older svrdemo,
// or a crash between the two renames) is complete with a "recording"
// metadata file: the next run marks that file alone, once the demo is past
// --min-age.
TEST_F(RepairMetaTest, CompleteDemoLeftRecordingIsMarked) {
    const Bytes done = make_demo(30, true, 4);
    put("d/old.dm_84", done, 40 * kDay);
    MetaFields old = crashed("old.dm_84");
    old.message_blocks = 20;
    old.last_sequence = 119;
    put_text("d/old.dm_84.json", old.json(), 40 * kDay);
    put("d/bom.dm_84", done, 40 * kDay);
    put_text("d/bom.dm_84.json", "\xef\xbb\xbf" + old.json(), 40 * kDay); // read, so marked too, the mark kept
    put("d/young.dm_84", done, 60);
    const std::string young = crashed("young.dm_84").json();
    put_text("d/young.dm_84.json", young, 40 * kDay);

    CliRun r = run("repair --in-place " + d);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    const std::string figures = ": marked repaired: 30 message blocks, " +
                                std::to_string(scan_file(d + "/old.dm_84").stream_bytes) + " stream bytes\n";
    EXPECT_EQ(r.out, d + "/bom.dm_84.json" + figures + d + "/old.dm_84.json" + figures +
                         "repaired 0 demos; 3 complete; 0 left alone; 0 failed\n");
    const std::string bom = text_of(d + "/bom.dm_84.json");
    EXPECT_EQ(bom.substr(3), text_of(d + "/old.dm_84.json"));
    EXPECT_EQ(bom.substr(0, 3), "\xef\xbb\xbf");
    EXPECT_EQ(read_file(d + "/old.dm_84"), done);
    EXPECT_EQ(read_metadata(d + "/old.dm_84.json").meta.state, "repaired");
    EXPECT_EQ(text_of(d + "/young.dm_84.json"), young);
    EXPECT_FALSE(has(run("verify " + d + "/old.dm_84").out, "warning"));
}

// A metadata file that is not one, does not fit its demo, or is not the
// recorder's "recording" is left exactly as it is; the demo is repaired all
// the same, and each file left says why in one line (status 1: a person
// should look).
TEST_F(RepairMetaTest, MetadataThatDoesNotFitIsLeftAsItIs) {
    const Bytes cut = make_demo(200, false, 2);
    MetaFields leads = crashed("x"), twice = crashed("x"), newer = crashed("x"), failed = crashed("x"),
               stopped = crashed("x");
    leads.message_blocks = 999;
    twice.extra = ", \"stream_bytes\": 5";
    failed.state = "failed";
    failed.end_reason = "write_failure";
    stopped.state = "stopped";
    std::string newer_text = newer.json();
    newer_text.replace(newer_text.find("\"format_version\": 1"), 19, "\"format_version\": 2");
    const std::string whole = crashed("x").json();
    const struct {
        const char *name;
        std::string text; // empty: a symbolic link to a good file
        std::string line; // empty: no line about it
    } cases[] = {
        {"broken", whole.substr(0, whole.size() / 2), ".json: not JSON: "},
        {"leads", leads.json(),
         ".json: not marked repaired: it does not fit the demo (message blocks: 999 in the metadata, more than the "
         "199 in the demo); left as it is\n"},
        {"twice", twice.json(),
         ".json: not marked repaired: the field \"stream_bytes\" is written twice; left as it is\n"},
        {"newer", newer_text, ".json: metadata format_version 2 is newer than this svrdemo reads (1); left as it is\n"},
        {"link", "", ".json: the metadata file is a symbolic link; not followed; left as it is\n"},
        {"failed", failed.json(), ""},
        {"stopped", stopped.json(), ""},
    };
    put_text("d/target.json", whole, 40 * kDay);
    for (const auto &c : cases) {
        put("d/" + std::string(c.name) + ".dm_84", cut, 40 * kDay);
        if (c.text.empty())
            ASSERT_EQ(symlink("target.json", (d + "/" + c.name + ".dm_84.json").c_str()), 0);
        else
            put_text("d/" + std::string(c.name) + ".dm_84.json", c.text, 40 * kDay);
    }
    CliRun r = run("repair --in-place " + d);
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "repaired 7 demos; 0 complete; 0 left alone; 0 failed\n")) << r.out;
    for (const auto &c : cases) {
        const std::string demo = d + "/" + c.name + ".dm_84";
        EXPECT_TRUE(is_ok(scan_file(demo))) << c.name;
        EXPECT_EQ(text_of(demo + ".json"), c.text.empty() ? whole : c.text) << c.name;
        if (c.line.empty())
            EXPECT_FALSE(has(r.out, demo + ".json")) << c.name << ": " << r.out;
        else
            EXPECT_TRUE(has(r.out, demo + c.line)) << c.name << ": " << r.out;
    }
    EXPECT_EQ(text_of(d + "/target.json"), whole);
    EXPECT_FALSE(has(r.out, ".json: marked repaired")) << r.out;
}

} // namespace

namespace {

std::string hex_of(const std::array<uint8_t, 32> &d) {
    std::string o;
    for (uint8_t b : d)
        o += svrdemo::detail::fmt("%02x", b);
    return o;
}

} // namespace

// The hash behind the pseudonyms, against the published test vectors.
TEST(Pseudonyms, Sha256AndHmacVectors) {
    using svrdemo::hmac_sha256;
    using svrdemo::sha256;
    EXPECT_EQ(hex_of(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_of(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_of(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hex_of(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_of(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // One player, one pseudonym: colour codes and case aside; another key, another one.
    EXPECT_EQ(svrdemo::name_pseudonym("k", "^1Bob"), svrdemo::name_pseudonym("k", "BOB"));
    EXPECT_NE(svrdemo::name_pseudonym("k", "Bob"), svrdemo::name_pseudonym("l", "Bob"));
    EXPECT_EQ(svrdemo::guid_pseudonym("k", "ABC"), svrdemo::guid_pseudonym("k", "abc"));
    EXPECT_EQ(svrdemo::guid_pseudonym("k", "abc").size(), 32u);
}

// Fields removed or replaced in the text, every other byte kept.
TEST(MetaEdit, SplicesKeepTheRest) {
    demotest::MetaFields f;
    const std::string text = f.json();
    std::string out, why;
    ASSERT_TRUE(svrdemo::edit_metadata(text, {{"map", std::string("\"depot\"")}}, out, why)) << why;
    std::string want = text;
    want.replace(want.find("\"harbor\""), 8, "\"depot\"");
    EXPECT_EQ(out, want);
    // Without format_version it is no metadata file: refused. A field the
    // file does not have is no error.
    EXPECT_FALSE(svrdemo::edit_metadata(text, {{"format_version", std::nullopt}}, out, why));
    demotest::MetaFields g = f;
    g.extra = ", \"x\": [1, {\"y\": \"}\"}]";
    ASSERT_TRUE(svrdemo::edit_metadata(g.json(), {{"x", std::nullopt}, {"ip", std::nullopt}}, out, why)) << why;
    EXPECT_EQ(out, text);
    // A field written twice, and a text that is no metadata file, are refused.
    const std::string twice = text.substr(0, text.size() - 2) + ", \"map\": \"x\"}\n";
    EXPECT_FALSE(svrdemo::edit_metadata(twice, {{"map", std::nullopt}}, out, why));
    EXPECT_NE(why.find("twice"), std::string::npos) << why;
    EXPECT_FALSE(svrdemo::edit_metadata("[1]", {{"map", std::nullopt}}, out, why));
    EXPECT_EQ(svrdemo::meta_json_text(std::string("a\"\\\x01\xff", 5)), "\"a\\\"\\\\\\u0001\\u00ff\"");
}
