// Tests of the metadata reader: exact bytes of hostile texts, broken and
// newer files, the path beside a demo, and the comparison with a scan.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "fixture.h"
#include "meta_maker.h"
#include "metadata.h"
#include "timeparse.h"
#include "units.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// One string holding each byte value from 1 to 255 in order. Byte 0 is left out here and has its
// own entry in the list of names below. The counter is an int because a byte-sized one would wrap
// before reaching 256 and the loop would not end.
std::string all_bytes() {
    std::string s;
    for (int c = 1; c < 256; ++c)
        s += char(c);
    return s;
}

} // namespace

// The text is written out in full instead of coming from MetaFields, since that maker has no ip,
// prerecord_ms, filled error or dropped counts. Nearly every value differs from the member's
// likely default, so a field the reader skipped shows up as a mismatch.
TEST(Metadata, ReadsEveryFieldOfARecorderFile) {
    // As the recorder writes it, with the optional fields present.
    const std::string text =
        R"({"format_version": 1, "recorder": "svr 0.9.0", "state": "failed", "end_reason": "write_failure",)"
        R"( "error": "No space left on device", "file": "2026-12/harbor-Alice.dm_84", "compression": "gzip",)"
        R"( "slot": 63, "name": "^1Al\"ice\\", "clean_name": "Al\"ice\\", "guid": "ABCDEF", "ip": "203.0.113.5",)"
        R"( "map": "harbor", "game": "etmain",)"
        R"( "start": {"utc": "2026-12-21T06:30:12Z", "local": "2026-12-21T07:30:12+01:00", "server_time": 123450},)"
        R"( "end": {"utc": "2026-12-21T06:40:12Z", "local": "2026-12-21T07:40:12+01:00", "server_time": 723450},)"
        R"( "first_sequence": -5, "last_sequence": 2147483647, "message_blocks": 12000, "stream_bytes": 5000000000,)"
        R"( "names": [{"name": "^1Al\"ice\\", "clean_name": "Al\"ice\\", "server_time": 123450, "sequence": 7},)"
        R"( {"name": "Bob", "clean_name": "Bob", "server_time": 200000, "sequence": 900}], "names_dropped": 2,)"
        R"( "marks": [{"text": "reported: aim", "server_time": 300000, "sequence": 1000,)"
        R"( "utc": "2026-12-21T06:33:12Z"}], "marks_dropped": 1, "prerecord_ms": 30000})"
        "\n";
    MetaRead r = parse_metadata(text);
    ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
    // m refers into r, so the checks through m have to come before r is assigned the second file
    // further down; after that m would show the new file's values.
    const Metadata &m = r.meta;
    EXPECT_EQ(m.format_version, 1);
    EXPECT_EQ(m.recorder, "svr 0.9.0");
    EXPECT_EQ(m.state, "failed");
    EXPECT_EQ(m.end_reason.value_or(""), "write_failure");
    EXPECT_EQ(m.error.value_or(""), "No space left on device");
    EXPECT_EQ(m.file, "2026-12/harbor-Alice.dm_84");
    EXPECT_EQ(m.compression, "gzip");
    EXPECT_EQ(m.slot, 63);
    EXPECT_EQ(m.name, "^1Al\"ice\\");
    EXPECT_EQ(m.clean_name, "Al\"ice\\");
    EXPECT_EQ(m.guid, "ABCDEF");
    EXPECT_EQ(m.ip.value_or(""), "203.0.113.5");
    EXPECT_EQ(m.map, "harbor");
    EXPECT_EQ(m.game, "etmain");
    EXPECT_EQ(m.start.utc, "2026-12-21T06:30:12Z");
    EXPECT_EQ(m.start.local, "2026-12-21T07:30:12+01:00");
    // The epoch is taken from utc, in seconds. The local text names the same moment with its
    // +01:00 offset and is only kept as text.
    EXPECT_EQ(m.start.epoch, 1797834612);
    EXPECT_EQ(m.start.server_time, 123450);
    ASSERT_TRUE(m.end.has_value());
    // Differences tie the second time to the first: 06:40:12 less 06:30:12 is 600 seconds, while
    // the server times count milliseconds, 723450 - 123450 = 600000.
    EXPECT_EQ(m.end->epoch - m.start.epoch, 600);
    EXPECT_EQ(m.end->server_time, 723450);
    // The fallback of 0 cannot pass for the expected value, so an absent sequence fails here just
    // as a wrong one does. The pair covers a negative number and the largest signed 32-bit one.
    EXPECT_EQ(m.first_sequence.value_or(0), -5);
    EXPECT_EQ(m.last_sequence.value_or(0), 2147483647);
    EXPECT_EQ(m.message_blocks, 12000u);
    // 5000000000 is above 4294967295, so a byte count squeezed through 32 bits on the way would
    // come out different.
    EXPECT_EQ(m.stream_bytes, 5000000000u);
    ASSERT_EQ(m.names.size(), 2u);
    EXPECT_EQ(m.names[1].name, "Bob");
    EXPECT_EQ(m.names[1].server_time, 200000);
    EXPECT_EQ(m.names[1].sequence, 900);
    EXPECT_EQ(m.names_dropped, 2u);
    ASSERT_EQ(m.marks.size(), 1u);
    EXPECT_EQ(m.marks[0].text, "reported: aim");
    EXPECT_EQ(m.marks[0].sequence, 1000);
    EXPECT_EQ(m.marks[0].epoch - m.start.epoch, 180);
    EXPECT_EQ(m.marks_dropped, 1u);
    EXPECT_EQ(m.prerecord_ms.value_or(0), 30000);

    // While recording: the nulls, and no ip or prerecord_ms.
    MetaFields live;
    // recording() empties end_reason and end_utc, which json() writes as null, and sequences =
    // false makes both sequence fields null. The reader has to turn each null into an empty
    // optional, not into 0 or an empty text.
    live.recording();
    live.sequences = false;
    live.message_blocks = 0;
    r = parse_metadata(live.json());
    ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
    EXPECT_FALSE(r.meta.end_reason || r.meta.end || r.meta.first_sequence || r.meta.last_sequence || r.meta.ip ||
                 r.meta.prerecord_ms || r.meta.error);
}

TEST(Metadata, HostileTextsComeBackAsTheirExactBytes) {
    // A fixed seed gives the same random names on every run, so a failure can be repeated.
    std::mt19937 rng(16);
    std::vector<std::string> names = {
        "",
        "\"",
        "\\",
        "\\u0041",
        "^1A^^2l^",
        std::string("\0nul", 4),
        "\xff\xfe\xc3\x28 invalid UTF-8",
        "\xc3\xa9t\xc3\xa9 valid UTF-8",
        "\xed\xa0\x80 a surrogate's bytes",
        "\x1b[31mred\x1b[0m\r\n\t",
        "</script><b>",
        all_bytes(),
    };
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 39, so empty names occur too, and the bytes are drawn from the
        // full range, zero included.
        std::string s(rng() % 40, '\0');
        for (char &c : s)
            c = char(rng());
        names.push_back(s);
    }
    for (const std::string &n : names) {
        MetaFields fields;
        fields.name = n;
        fields.guid = n;
        fields.map = n;
        // The added x makes the second entry of names differ from the first, which json() always
        // writes from the name itself. Reading the first entry twice would therefore be noticed.
        fields.renames = {{n + "x", 1}};
        fields.marks = {{n, "2026-12-21T06:30:13Z"}};
        MetaRead r = parse_metadata(fields.json());
        ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
        EXPECT_EQ(r.meta.name, n);
        // The clean name is checked against the test's own rule and then against the reader's
        // strip_colours, so the two must agree. For ^1A^^2l^ the pair ^1 goes, A stays, the first
        // of the two carets stays because another caret follows it, ^2 goes, l stays, and the last
        // caret stays with nothing after it: A^l^.
        EXPECT_EQ(r.meta.clean_name, MetaFields::clean(n));
        EXPECT_EQ(r.meta.clean_name, strip_colours(n));
        EXPECT_EQ(r.meta.guid, n);
        EXPECT_EQ(r.meta.map, n);
        ASSERT_EQ(r.meta.names.size(), 2u);
        EXPECT_EQ(r.meta.names[1].name, n + "x");
        ASSERT_EQ(r.meta.marks.size(), 1u);
        EXPECT_EQ(r.meta.marks[0].text, n);
    }
    // A file written by hand in UTF-8 reads as the same code points, one byte each.
    MetaFields fields;
    fields.extra = "";
    std::string text = fields.json();
    // The 8 characters replaced are harbor and its two quotes. The bytes c3 a4 are UTF-8 for code
    // point U+00E4, which the reader hands back as the single byte e4.
    text.replace(text.find("\"harbor\""), 8, "\"h\xc3\xa4rbor\"");
    MetaRead r = parse_metadata(text);
    ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
    EXPECT_EQ(r.meta.map, "h\xe4rbor");
}

TEST(Metadata, BrokenAndNewerFilesAreRefusedWithTheirReason) {
    MetaFields fields;
    const std::string good = fields.json();
    // Gives a copy of the good file with the first match of from replaced, so each case differs
    // from a readable file in one place. The first match matters: the utc text 06:30:12Z is the
    // one in start. If from is not found the test fails, so a changed format in MetaFields cannot
    // quietly turn a case into the good file.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // says is a part of the error text, not the whole of it, so a case pins down the field and the
    // reason without fixing the full wording.
    struct Case {
        std::string text;
        MetaStatus status;
        std::string says;
    };
    const Case cases[] = {
        {"", MetaStatus::Broken, "not JSON"},
        {good.substr(0, good.size() / 2), MetaStatus::Broken, "not JSON"},
        {"null", MetaStatus::Broken, "not a JSON object"},
        {"[1, 2]", MetaStatus::Broken, "not a JSON object"},
        {"{}", MetaStatus::Broken, "format_version: missing"},
        {good + "{}", MetaStatus::Broken, "not JSON"},
        {std::string(100000, '[') + std::string(100000, ']'), MetaStatus::Broken, "nested too deep"},
        {"{\"a\": " + std::string(20, '{') + std::string(20, '}') + "}", MetaStatus::Broken, "nested too deep"},
        {with("\"format_version\": 1", "\"format_version\": 2"), MetaStatus::Newer,
         "format_version 2 is newer than this svrdemo reads (1)"},
        {with("\"format_version\": 1", "\"format_version\": 18446744073709551615"), MetaStatus::Broken,
         "format_version: out of range"},
        {with("\"format_version\": 1", "\"format_version\": 0"), MetaStatus::Broken, "format_version: 0"},
        {with("\"format_version\": 1", "\"format_version\": 1.5"), MetaStatus::Broken, "not a whole number"},
        {with("\"format_version\": 1", "\"format_version\": \"1\""), MetaStatus::Broken, "not a whole number"},
        {with("\"slot\": 3", "\"slot\": 64"), MetaStatus::Broken, "slot: 64 is not 0 to 63"},
        {with("\"slot\": 3", "\"slot\": -1"), MetaStatus::Broken, "slot: -1"},
        {with("\"message_blocks\": 5", "\"message_blocks\": -5"), MetaStatus::Broken, "message_blocks: negative"},
        {with("\"stream_bytes\": 0", "\"stream_bytes\": 1e3"), MetaStatus::Broken, "stream_bytes: not a whole"},
        {with("\"state\": \"stopped\"", "\"state\": null"), MetaStatus::Broken, "state: not a text"},
        {with("\"map\": \"harbor\"", "\"map\": \"\\u0100\""), MetaStatus::Broken, "map: holds a character above"},
        {with("\"map\": \"harbor\"", "\"map\": \"\\ud83d\\ude00\""), MetaStatus::Broken, "map: holds a character"},
        {with("\"map\": \"harbor\"", "\"map\": \"\\ud800\""), MetaStatus::Broken, "not JSON"},
        {with("\"map\": \"harbor\"", "\"map\": \"\xff\""), MetaStatus::Broken, "not JSON"},
        {with("\"map\": \"harbor\"", "\"map\": \"a\nb\""), MetaStatus::Broken, "not JSON"},
        {with("\"map\": \"harbor\", ", ""), MetaStatus::Broken, "map: missing"},
        {with("\"names\": [", "\"names\": [7, "), MetaStatus::Broken, "names[0]: not an object"},
        {with("\"marks\": []", "\"marks\": {}"), MetaStatus::Broken, "marks: not an array"},
        {with("\"utc\": \"2026-12-21T06:30:12Z\"", "\"utc\": \"2026-12-21T06:30:12\""), MetaStatus::Broken,
         "start.utc: not a time with its offset"},
        {with("\"utc\": \"2026-12-21T06:30:12Z\"", "\"utc\": \"2026-02-30T06:30:12Z\""), MetaStatus::Broken,
         "start.utc"},
        {with("\"end\": {", "\"end\": 5, \"x\": {"), MetaStatus::Broken, "end: not an object"},
        {with("\"end\": {\"utc\"", "\"end\": {\"xtc\""), MetaStatus::Broken, "end.utc: missing"},
        {with("\"first_sequence\": 100", "\"first_sequence\": \"100\""), MetaStatus::Broken, "first_sequence"},
    };
    for (const Case &c : cases) {
        MetaRead r = parse_metadata(c.text);
        // The text is cut for the message because one case is 200,000 brackets long.
        EXPECT_EQ(r.status, c.status) << c.text.substr(0, 200);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error << " | wanted: " << c.says;
        // The reason has to stay on one line even when the file has a raw line break inside a
        // text, as the case with a and b does.
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

TEST(Metadata, UnknownFieldsAndAByteOrderMarkAreTolerated) {
    MetaFields fields;
    // Besides a nested unknown field, this repeats state, so a doubled key is accepted as well.
    // Both copies have the same value, so the test does not say which one counts.
    fields.extra = ", \"later_field\": {\"deep\": [1, {\"x\": null}]}, \"state\": \"stopped\"";
    std::string text = fields.json();
    // The closing brace in the searched text picks the moment in start; the same server time in
    // names is followed by a comma. The unknown tz thus lands inside a nested object, not only at
    // the top level.
    text.replace(text.find("\"server_time\": 123450}"), 22, "\"server_time\": 123450, \"tz\": \"CET\"}");
    // The three bytes put in front are the UTF-8 byte order mark, which some editors write at the
    // start of a file.
    MetaRead r = parse_metadata("\xef\xbb\xbf" + text);
    ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
    EXPECT_EQ(r.meta.map, "harbor");
    EXPECT_EQ(r.meta.start.server_time, 123450);
}

// Goes from the rules for names, which need no file, to reading real ones. The statuses keep apart
// a file that is not there, one that cannot be read and one whose content is refused.
TEST_F(SvrdemoTest, MetadataFilesOnDisk) {
    struct PathCase {
        const char *demo, *json;
    };
    // A plain demo and its .gz form lead to the same metadata name. An empty result means the name
    // is not a demo's, which holds for the metadata file itself and for temporary files.
    const PathCase paths[] = {
        {"X.dm_84", "X.dm_84.json"},
        {"d/X.dm_84.gz", "d/X.dm_84.json"},
        {".dm_84", ".dm_84.json"},
        {"X.dm_84.json", ""},
        {"X.dm_84.gz.tmp", ""},
        {"X.dm_8", ""},
        {"", ""},
    };
    for (const PathCase &c : paths)
        EXPECT_EQ(metadata_path(c.demo), c.json) << c.demo;
    EXPECT_TRUE(is_metadata_name("a.dm_84.json"));
    EXPECT_FALSE(is_metadata_name(".a.dm_84.json.tmp"));
    EXPECT_FALSE(is_metadata_name("a.json"));

    // A demo without metadata is an ordinary case, so Missing comes with no error text, unlike
    // IoError.
    EXPECT_EQ(read_metadata(path("none.dm_84.json")).status, MetaStatus::Missing);
    EXPECT_TRUE(read_metadata(path("none.dm_84.json")).error.empty());
    ASSERT_EQ(mkdir(path("dir.dm_84.json").c_str(), 0700), 0);
    EXPECT_EQ(read_metadata(path("dir.dm_84.json")).status, MetaStatus::IoError);
    // One byte over the limit. Spaces alone are not JSON and would be Broken anyway, so it is the
    // words too large below that show the size was the reason.
    write_file(path("big.dm_84.json"), Bytes(kMaxMetadataBytes + 1, ' '));
    MetaRead big = read_metadata(path("big.dm_84.json"));
    EXPECT_EQ(big.status, MetaStatus::Broken);
    EXPECT_NE(big.error.find("too large"), std::string::npos);
    // Opening a FIFO for reading normally waits until something opens it for writing. Nothing does
    // here, so a reader that waited would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(path("fifo.dm_84.json").c_str(), 0600), 0); // must not block
    EXPECT_EQ(read_metadata(path("fifo.dm_84.json")).status, MetaStatus::IoError);

    MetaFields fields;
    // Kept in a variable because begin and end must come from the same string; json() builds a new
    // one on each call.
    std::string text = fields.json();
    write_file(path("ok.dm_84.json"), Bytes(text.begin(), text.end()));
    EXPECT_EQ(read_metadata(path("ok.dm_84.json")).status, MetaStatus::Ok);
    // Root may read a file whatever its mode, so the refusal can only be seen as another user. The
    // same file was read as Ok just before, which leaves the mode as the only cause.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path("ok.dm_84.json").c_str(), 0), 0);
        MetaRead r = read_metadata(path("ok.dm_84.json"));
        EXPECT_EQ(r.status, MetaStatus::IoError);
        EXPECT_NE(r.error.find("Permission denied"), std::string::npos) << r.error;
    }
}

TEST_F(SvrdemoTest, MetadataComparedWithTheDemo) {
    write_file(path("whole.dm_84"), demo_.bytes);
    // ends[3] is where the third message block stops, and the 5 bytes after it belong to a block
    // that is not whole. The scan must count 3 blocks and leave those bytes out.
    Bytes cut(demo_.bytes.begin(), demo_.bytes.begin() + long(demo_.ends[3] + 5)); // 3 message blocks and a bit
    write_file(path("cut.dm_84"), cut);
    // Both results stay in named variables because the cases below hold references to them.
    const ScanResult whole = scan_file(path("whole.dm_84"));
    const ScanResult part = scan_file(path("cut.dm_84"));
    // The table rests on these facts about the two demos, so the test stops here if one does not
    // hold.
    ASSERT_EQ(whole.state, State::Complete);
    ASSERT_EQ(part.state, State::CutShort);
    ASSERT_EQ(part.message_blocks, 3u);
    const uint64_t all = demo_.bytes.size(), part_bytes = demo_.ends[3];

    // What counts as a mismatch depends on the state. Stopped and repaired need equal figures and
    // an end marker. Recording may lag behind the demo but not lead: 2 blocks against 3 is fine, 4
    // against 3 is not. Failed is the reverse, since blocks may have been counted that never
    // reached the file: 4 against 3 is fine, 2 is not. A differing first sequence is reported even
    // while recording, as 99 against 100 shows.
    struct Case {
        const char *what;
        const ScanResult &scan;
        std::string state;
        uint64_t blocks, bytes;
        bool sequences;
        int64_t first, last;
        // Each entry is the start of a line, in the order the lines come; an empty list means the
        // metadata is accepted.
        std::vector<std::string> says; // one entry per line expected
    };
    // One case a row: what, the demo, then the metadata's state, blocks, bytes,
    // whether it has sequences, first and last; below, the lines it says.
    // clang-format off
    const Case cases[] = {
        {"stopped, agrees", whole, "stopped", 5, all, true, 100, 104, {}},
        {"stopped, but cut short", part, "stopped", 3, part_bytes, true, 100, 102,
         {"state: stopped in the metadata, but the demo has no end marker (cut_short)"}},
        {"stopped, counts off by one", whole, "stopped", 6, all + 1, true, 100, 105,
         {"message blocks: 6 in the metadata, 5 in the demo", "stream bytes: 167 in the metadata, 166 in the demo",
          "last sequence: 105 in the metadata, 104 in the demo"}},
        {"stopped, fewer", whole, "stopped", 4, all - 1, true, 101, 104,
         {"message blocks: 4 in the metadata, 5 in the demo", "stream bytes", "first sequence: 101"}},
        {"recording, lags", part, "recording", 2, part_bytes - 10, true, 100, 101, {}},
        {"recording, before the first block", part, "recording", 0, 38, false, 0, 0, {}},
        {"recording, the same", part, "recording", 3, part_bytes, true, 100, 102, {}},
        {"recording, leads", part, "recording", 4, part_bytes + 10, true, 100, 103,
         {"message blocks: 4 in the metadata, more than the 3 in the demo", "stream bytes",
          "last sequence: 103 in the metadata, 102 in the demo"}},
        {"recording, another first sequence", part, "recording", 3, part_bytes, true, 99, 102,
         {"first sequence: 99 in the metadata, 100 in the demo"}},
        {"recording, but complete", whole, "recording", 5, all, true, 100, 104,
         {"state: recording in the metadata, but the demo ends with the end marker"}},
        {"failed, the file holds less", part, "failed", 4, part_bytes + 100, true, 100, 103, {}},
        {"failed, the file holds more", part, "failed", 2, part_bytes - 10, true, 100, 101,
         {"message blocks: 2 in the metadata, fewer than the 3 in the demo", "stream bytes", "last sequence"}},
        {"stopped, no sequences but blocks", whole, "stopped", 5, all, false, 0, 0,
         {"first sequence: none in the metadata, 100 in the demo", "last sequence: none"}},
        {"unknown state", whole, "paused", 5, all, true, 100, 104, {"state: \"paused\" in the metadata is not one"}},
        // Marked by repair --in-place: ended, so the figures are the demo's.
        {"repaired, agrees", whole, "repaired", 5, all, true, 100, 104, {}},
        {"repaired, but cut short", part, "repaired", 3, part_bytes, true, 100, 102,
         {"state: repaired in the metadata, but the demo has no end marker (cut_short)"}},
        {"repaired, counts of the last write", whole, "repaired", 4, all - 20, true, 100, 103,
         {"message blocks: 4 in the metadata, 5 in the demo", "stream bytes: 146 in the metadata, 166 in the demo",
          "last sequence: 103 in the metadata, 104 in the demo"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        MetaFields fields;
        fields.state = c.state;
        fields.message_blocks = c.blocks;
        fields.stream_bytes = c.bytes;
        fields.sequences = c.sequences;
        fields.first_sequence = c.first;
        fields.last_sequence = c.last;
        // The figures pass through the written file and the reader, so compare_metadata gets what
        // it would get from a file on disk.
        MetaRead r = parse_metadata(fields.json());
        ASSERT_EQ(r.status, MetaStatus::Ok) << r.error;
        std::vector<std::string> got = compare_metadata(r.meta, c.scan);
        // The count is checked first and stops the test, because the loop below uses the same
        // index for both lists.
        ASSERT_EQ(got.size(), c.says.size()) << c.what << ": " << (got.empty() ? "" : got[0]);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].rfind(c.says[i], 0), 0u) << c.what << ": " << got[i];
    }
    // A demo that cannot be read says so itself; the metadata adds nothing.
    write_file(path("junk.dm_84"), Bytes(64, 'x'));
    // These defaults claim 5 blocks and 0 bytes for a stopped demo, so the empty answer comes from
    // the scan having failed and not from figures that agree.
    MetaFields fields;
    EXPECT_TRUE(compare_metadata(parse_metadata(fields.json()).meta, scan_file(path("junk.dm_84"))).empty());
}

TEST(TimeParse, IsoAndRelativeForms) {
    // In this form of TZ the sign is the reverse of the one in a time's offset: UTC+2 means local
    // time is UTC less 2 hours. tzset makes the C library take up the new value.
    setenv("TZ", "UTC+2", 1); // two hours behind UTC, no summer time
    tzset();
    const int64_t base = 1797834612; // 2026-12-21T06:30:12Z
    struct Case {
        const char *text;
        bool ok;
        int64_t t;
    };
    // Without an offset the text is local time. The bare date is local midnight: 6 hours and 1812
    // seconds before base is midnight UTC, and 2 hours later it is midnight at UTC-2. A fraction
    // is cut, not rounded, so 12.999 gives second 12. Second 60 gives the same value as second 59,
    // 1483228799. Seconds may be left out, but an hour without minutes is refused.
    const Case cases[] = {
        {"2026-12-21T06:30:12Z", true, base},
        {"2026-12-21t06:30:12z", true, base},
        {"2026-12-21T07:30:12+01:00", true, base},
        {"2026-12-21T07:30:12+0100", true, base},
        {"2026-12-21T07:30:12+01", true, base},
        {"2026-12-21T01:00:12-05:30", true, base},
        {"2026-12-21T06:30:12.999Z", true, base},
        {"2026-12-21 06:30Z", true, base - 12},
        {"2026-12-21T04:30:12", true, base}, // local, UTC-2
        {"2026-12-21", true, base - 6 * 3600 - 1812 + 2 * 3600},
        {"2016-12-31T23:59:60Z", true, 1483228799},
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"2026-02-29T00:00:00Z", false, 0},
        {"2026-13-01T00:00:00Z", false, 0},
        {"2026-12-21T24:00:00Z", false, 0},
        {"2026-12-21T06:30:12+25:00", false, 0},
        {"2026-12-21T06:30:12Zjunk", false, 0},
        {"2026-12-21T06", false, 0},
        {"2026-1-21", false, 0},
        {"20261221", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const Case &c : cases) {
        int64_t t = 0;
        // The true lets a text without an offset pass as local time; the call after the loop
        // passes false and has the same kind of text refused.
        EXPECT_EQ(parse_iso_time(c.text, true, t), c.ok) << c.text;
        // The 0 in the refused rows only fills the column, so the time is compared for accepted
        // texts alone.
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
        }
    }
    int64_t t;
    EXPECT_FALSE(parse_iso_time("2026-12-21T04:30:12", false, t)); // no offset where one is needed
    const int64_t now = base;
    // A relative form counts back from now: 2h is 7200 seconds earlier. A minus sign is refused
    // below, as is an unknown unit, while a full time with its offset is taken as it is.
    EXPECT_TRUE(parse_when("2h", now, t));
    EXPECT_EQ(t, base - 7200);
    EXPECT_TRUE(parse_when("3d", now, t));
    EXPECT_EQ(t, base - 3 * 86400);
    EXPECT_TRUE(parse_when("now", now, t));
    EXPECT_EQ(t, base);
    EXPECT_TRUE(parse_when("2026-12-21T06:30:12Z", now, t));
    EXPECT_EQ(t, base);
    EXPECT_FALSE(parse_when("2x", now, t));
    EXPECT_FALSE(parse_when("-2h", now, t));
    EXPECT_EQ(utc_text(base), "2026-12-21T06:30:12Z");
    // Needs the TZ set above: 06:30:12 UTC shows as 04:30:12, with a space in place of the T and
    // no offset.
    EXPECT_EQ(local_text(base), "2026-12-21 04:30:12");
    // TZ belongs to the whole process, so tests run after this one would otherwise still see local
    // time as UTC-2.
    unsetenv("TZ");
    tzset();
}
