// Tests of svrdemo: the core on files written here, and the program itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demo.h"
#include "demo_maker.h"
#include "fixture.h"
#include "json_fields.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// The same stream is scanned once plain and once gzipped, and both runs must give identical
// figures except for the compression. The program is then run on the two files, so that its
// printed line is checked against the values the core returned.
TEST_F(SvrdemoTest, CompleteDemoPlainAndGzip) {
    write_file(path("a.dm_84"), demo_.bytes);
    write_gz(path("a.dm_84.gz"), demo_.bytes);
    for (const char *name : {"a.dm_84", "a.dm_84.gz"}) {
        SCOPED_TRACE(name);
        ScanResult r = scan_file(path(name));
        EXPECT_EQ(r.state, State::Complete);
        EXPECT_TRUE(is_ok(r)) << problem(r);
        // The name tells the two cases apart by length: "a.dm_84" has 7 characters and
        // "a.dm_84.gz" has 10, so more than 8 means the gzip file.
        EXPECT_EQ(r.compression, std::string(name).size() > 8 ? Compression::Gzip : Compression::Plain);
        EXPECT_TRUE(r.has_gamestate);
        EXPECT_EQ(r.gamestate_sequence, 41);
        EXPECT_EQ(r.gamestate_length, 30);
        // The game-state block is block 0 and is not counted here, so a demo of six blocks reports
        // 5.
        EXPECT_EQ(r.message_blocks, 5u);
        EXPECT_EQ(r.first_sequence, 100);
        EXPECT_EQ(r.last_sequence, 104);
        EXPECT_EQ(r.message_bytes, 80u);
        EXPECT_EQ(r.gap_count, 0u);
        // The marker offset and the stream length are positions in the decoded stream, which is
        // why the gzip file gives the same values as the plain one.
        EXPECT_EQ(r.end_marker_offset, demo_.marker_offset());
        EXPECT_EQ(r.stream_bytes, demo_.bytes.size());
    }
    CliRun r = run("info " + path("a.dm_84") + " " + path("a.dm_84.gz"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(count_lines(r.out), 2u);
    EXPECT_NE(r.out.find("plain, 5 message blocks after the game-state block, seq 100..104, "
                         "80 bytes of message data, complete"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("a.dm_84.gz: gzip, 5 message blocks"), std::string::npos) << r.out;
    EXPECT_EQ(run("verify " + path("a.dm_84") + " " + path("a.dm_84.gz")).rc, 0);
}

// The file produced by the system's gzip is read like zlib's, and what repair
// writes in gzip is understood by the system's gzip.
TEST_F(SvrdemoTest, SystemGzipBothWays) {
    write_file(path("p"), demo_.bytes);
    ASSERT_EQ(std::system(("gzip -c " + path("p") + " > " + path("sys.gz")).c_str()), 0);
    ScanResult r = scan_file(path("sys.gz"));
    EXPECT_EQ(r.compression, Compression::Gzip);
    EXPECT_TRUE(is_ok(r)) << problem(r);

    // Keeps blocks 0 to 3 and 5 of the 8 header bytes of block 4, so repair has a partial header
    // to drop before it writes the end marker.
    Bytes cut(demo_.bytes.begin(), demo_.bytes.begin() + demo_.ends[3] + 5);
    write_gz(path("cut.gz"), cut);
    ASSERT_EQ(repair_file(path("cut.gz"), path("fixed.gz")).exit_code, kExitOk);
    // The system's gzip checks the CRC and length in the trailer, so this fails if repair leaves
    // its gzip output unfinished.
    ASSERT_EQ(std::system(("gzip -t " + path("fixed.gz")).c_str()), 0);
    ASSERT_EQ(std::system(("gzip -dc " + path("fixed.gz") + " > " + path("fixed")).c_str()), 0);
    Bytes want(demo_.bytes.begin(), demo_.bytes.begin() + demo_.ends[3]);
    add_end_marker(want);
    EXPECT_EQ(read_file(path("fixed")), want);
}

// A gzip file of several members (cat a.gz b.gz) is one stream, as gzip
// reads it: split at odd places, across the reader's buffer, with an empty
// member between; gzip -t is the judge of what is whole.
TEST_F(SvrdemoTest, GzipOfSeveralMembers) {
    // `big` has to be longer than 140000 bytes for the splits below to lie inside it. `cut` is an
    // unfinished demo: its gzip members are intact, yet the scan must still reject what they hold.
    const Bytes big = make_demo(400, true, 11), cut = make_demo(300, false, 12);
    const struct {
        const char *name;
        const Bytes *demo;
        std::vector<size_t> splits; // where a new member starts
        bool garbage;               // bytes that are not gzip after the last member
        bool ok;
    } cases[] = {
        {"two", &big, {1000}, false, true},
        {"in a header", &big, {big.size() / 2 + 3}, false, true},
        {"past the buffer", &big, {70000, 140000}, false, true},
        {"one byte last", &big, {big.size() - 1}, false, true},
        {"empty between", &big, {500, 500}, false, true},
        {"garbage after", &big, {1000}, true, false},
        {"cut short", &cut, {cut.size() / 3}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = path("m.dm_84.gz"), parts;
        size_t from = 0;
        // The split points plus the total size become the end offsets of the members. For "empty
        // between" the ends are 500, 500 and the size, which gives members of 500 bytes, 0 bytes
        // and the rest.
        std::vector<size_t> ends = c.splits;
        ends.push_back(c.demo->size());
        for (size_t i = 0; i < ends.size(); ++i) {
            std::string part = path("part" + std::to_string(i));
            // Takes the half-open range from `from` to `ends[i]`, so neighbouring members neither
            // overlap nor leave a hole, and two equal ends give an empty member.
            write_gz(part, Bytes(c.demo->begin() + long(from), c.demo->begin() + long(ends[i])));
            parts += " " + shell_quote(part);
            from = ends[i];
        }
        if (c.garbage) {
            write_file(path("junk"), Bytes{'j', 'u', 'n', 'k'});
            parts += " " + shell_quote(path("junk"));
        }
        ASSERT_EQ(std::system(("cat" + parts + " > " + shell_quote(f)).c_str()), 0);
        // Only the junk bytes make gzip complain. The "cut short" file passes here because its
        // members are whole and just the demo inside them is unfinished.
        EXPECT_EQ(std::system(("gzip -tq " + shell_quote(f) + " 2>/dev/null").c_str()) == 0, !c.garbage);
        ScanResult r = scan_file(f);
        EXPECT_EQ(is_ok(r), c.ok) << problem(r);
        // With junk at the end the demo is still decoded to its last byte: the length and the
        // output of cat match the full stream, while the verdict and verify's exit status report
        // the failure.
        EXPECT_EQ(r.stream_bytes, c.demo->size());
        EXPECT_EQ(run("verify " + f).rc, c.ok ? 0 : 1);
        CliRun cat = run("cat " + f);
        EXPECT_EQ(Bytes(cat.out.begin(), cat.out.end()), *c.demo);
        // Compares addresses, so this runs just for cases built from `cut`. The output of an
        // earlier case is removed first because repair refuses a file that already exists.
        if (c.demo == &cut) {
            ::unlink(path("fixed.gz").c_str());
            ASSERT_EQ(repair_file(f, path("fixed.gz")).exit_code, kExitOk);
            EXPECT_TRUE(is_ok(scan_file(path("fixed.gz"))));
        }
    }
}

// Cut at every byte offset of the stream, plain and inside a complete gzip
// stream (a recording that failed to write but was closed): info, verify and
// repair must describe and fix exactly the whole blocks before the cut.
TEST_F(SvrdemoTest, CutAtEveryOffset) {
    const Bytes &full = demo_.bytes;
    for (bool gz : {false, true}) {
        // Stops one byte before the full length, since the uncut stream is a complete demo and
        // would not fit the expectations below.
        for (size_t k = 0; k < full.size(); ++k) {
            SCOPED_TRACE((gz ? "gzip, cut at " : "plain, cut at ") + std::to_string(k));
            Bytes prefix(full.begin(), full.begin() + k);
            std::string in = path((gz ? "gz" : "in") + std::to_string(k)), out = in + ".fixed";
            gz ? write_gz(in, prefix) : write_file(in, prefix);
            ScanResult r = scan_file(in);
            EXPECT_FALSE(is_ok(r));
            // With nothing before the cut the state is Empty rather than CutShort, for an empty
            // plain file as well as for a gzip file that decodes to nothing. Repair has no block
            // to save and must not create the output.
            if (k == 0) {
                EXPECT_EQ(r.state, State::Empty);
                EXPECT_EQ(repair_file(in, out).exit_code, kExitProblem);
                EXPECT_FALSE(exists(out));
                continue;
            }
            // Whole blocks before the cut and where the cut falls.
            size_t whole = 0;
            // A block that ends exactly at the cut counts as whole, hence `<=`. With blocks ending
            // at 38 and 58, a cut at 58 gives whole = 2, start = 58 and pos = 0; a cut at 57 gives
            // whole = 1, start = 38 and pos = 19.
            while (whole < demo_.ends.size() && demo_.ends[whole] <= k)
                ++whole;
            size_t start = whole ? demo_.ends[whole - 1] : 0;
            size_t pos = k - start;
            ASSERT_EQ(r.state, State::CutShort);
            EXPECT_EQ(r.cut_offset, k);
            EXPECT_EQ(r.cut_block, whole);
            EXPECT_EQ(r.whole_end, start);
            // The first 8 bytes of a block are its header. A cut right on a block boundary is
            // therefore reported as a header with 0 of 8 bytes, not as a clean end, because the
            // end marker has not been seen.
            EXPECT_EQ(r.cut_in_header, pos < 8);
            if (pos < 8) {
                EXPECT_EQ(r.cut_have, pos);
                EXPECT_EQ(r.cut_need, 8u);
            } else {
                // Past the header, the counts cover the block's data alone. A cut at 50 is 12
                // bytes into block 1, so it has 4 of the 12 data bytes.
                EXPECT_EQ(r.cut_have, pos - 8);
                EXPECT_EQ(r.cut_need, demo_.lengths[whole]);
            }
            // Subtracts the game-state block, which is whole block 0. The test for zero keeps the
            // unsigned count from wrapping around when not even that block is whole.
            EXPECT_EQ(r.message_blocks, whole ? whole - 1 : 0);
            EXPECT_NE(problem(r).find("cut short at byte " + std::to_string(k)), std::string::npos) << problem(r);

            OpResult rep = repair_file(in, out);
            // Without a whole game-state block there is nothing to repair, however many bytes of
            // it were read. For this demo that covers the cuts from 1 to 37, as block 0 ends at
            // 38.
            if (whole == 0) {
                EXPECT_EQ(rep.exit_code, kExitProblem);
                EXPECT_NE(rep.message.find("no whole game-state block"), std::string::npos);
                EXPECT_FALSE(exists(out));
                continue;
            }
            ASSERT_EQ(rep.exit_code, kExitOk) << rep.message;
            // The expected output is the input up to the last whole block plus a new end marker. A
            // cut inside the marker itself thus loses no block.
            Bytes want(full.begin(), full.begin() + start);
            add_end_marker(want);
            EXPECT_EQ(gz ? gunzip_file(out) : read_file(out), want);
            // 0x1f is the first byte of the gzip magic, so this checks that repair keeps the
            // compression of its input.
            EXPECT_EQ(read_file(out)[0] == 0x1f, gz);
            ScanResult fixed = scan_file(out);
            EXPECT_TRUE(is_ok(fixed)) << problem(fixed);
            EXPECT_EQ(fixed.message_blocks, whole - 1);
            EXPECT_EQ(read_file(in).size() > 0, true); // input untouched
            if (!gz) {
                EXPECT_EQ(read_file(in), prefix);
            }
        }
    }
}

// A gzip file cut at every byte of its compressed form (crash before the
// gzip trailer): read as far as it goes, never taken as complete, repaired
// to the whole blocks decoded.
TEST_F(SvrdemoTest, GzipCutAtEveryCompressedOffset) {
    write_gz(path("full.gz"), demo_.bytes);
    Bytes z = read_file(path("full.gz"));
    // Starts at 3 because the first three bytes, 1f 8b 08, are what marks a file as gzip.
    // HostileInputs shows that 1f 8b followed by something else is read as plain data.
    for (size_t k = 3; k < z.size(); ++k) {
        SCOPED_TRACE("compressed cut at " + std::to_string(k));
        std::string in = path("z" + std::to_string(k)), out = in + ".fixed";
        write_file(in, Bytes(z.begin(), z.begin() + k));
        ScanResult r = scan_file(in);
        EXPECT_EQ(r.compression, Compression::Gzip);
        EXPECT_TRUE(r.gzip_truncated);
        EXPECT_FALSE(is_ok(r));
        // All three states can occur. A cut in the gzip header decodes nothing, one in the
        // compressed data ends inside the demo, and one in the trailer still yields the complete
        // demo; `gzip_truncated` is what keeps that last case from passing.
        ASSERT_TRUE(r.state == State::CutShort || r.state == State::Complete || r.state == State::Empty)
            << state_name(r.state) << ": " << r.error;
        // cat writes the bytes decoded so far, then fails.
        std::string catted = path("cat" + std::to_string(k));
        {
            FILE *f = std::fopen(catted.c_str(), "wb");
            // cat_file writes to the descriptor, and the FILE serves just to open and close it. It
            // is closed before the result is read back.
            OpResult c = cat_file(in, fileno(f));
            std::fclose(f);
            EXPECT_NE(c.exit_code, kExitOk);
        }
        Bytes got = read_file(catted);
        ASSERT_EQ(got.size(), r.stream_bytes);
        // Compares only as many bytes as were decoded, because a cut file may yield no more than a
        // beginning of the demo.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), demo_.bytes.begin()));
        OpResult rep = repair_file(in, out);
        if (!r.has_gamestate) {
            EXPECT_NE(rep.exit_code, kExitOk);
            EXPECT_FALSE(exists(out));
            continue;
        }
        ASSERT_EQ(rep.exit_code, kExitOk) << rep.message;
        // `whole_end` must lie before the end marker even when the marker was decoded. Otherwise
        // the repaired file would carry two markers, and the scan below would reject it for data
        // after the first.
        Bytes want(demo_.bytes.begin(), demo_.bytes.begin() + r.whole_end);
        add_end_marker(want);
        EXPECT_EQ(gunzip_file(out), want);
        EXPECT_TRUE(is_ok(scan_file(out)));
    }
}

// Sequence gaps and empty blocks are warnings: they are printed but do not decide the exit status.
// The file with gaps passes, while the zero-filled one fails for its missing end marker.
TEST_F(SvrdemoTest, GapsWarnButPass) {
    Bytes b;
    add_block(b, 7, pattern(5, 1));
    for (int32_t seq : {10, 11, 15, 15, 16})
        add_block(b, seq, pattern(3, 2));
    add_end_marker(b);
    write_file(path("gaps"), b);
    ScanResult r = scan_file(path("gaps"));
    EXPECT_TRUE(is_ok(r));
    EXPECT_EQ(r.gap_count, 2u); // 11 -> 15 and 15 -> 15; the game-state 7 -> 10 is no gap
    ASSERT_EQ(r.gaps.size(), 2u);
    // The game-state is block 0 and sequences 10 and 11 are blocks 1 and 2, so the first 15 is
    // block 3. After a gap, counting goes on from the number found, which is why 16 after the
    // second 15 is no third gap.
    EXPECT_EQ(r.gaps[0].block, 3u);
    EXPECT_EQ(r.gaps[0].expected, 12);
    EXPECT_EQ(r.gaps[0].found, 15);
    CliRun v = run("verify " + path("gaps"));
    EXPECT_EQ(v.rc, 0);
    EXPECT_NE(v.out.find("warning: 2 sequence gaps; first at block 3: expected 12, found 15"), std::string::npos)
        << v.out;

    // A zero-filled tail (no end marker) reads as empty blocks of sequence 0.
    Bytes z(demo_.bytes.begin(), demo_.bytes.begin() + demo_.ends[1]);
    // The 64 zero bytes read as 8 headers of 8 bytes, with sequence 0 and length 0. They become
    // blocks 2 to 9 and end at 58 + 64 = 122, the offset and block named in the message below.
    z.resize(z.size() + 64, 0);
    write_file(path("zeros"), z);
    v = run("verify " + path("zeros"));
    EXPECT_EQ(v.rc, 1);
    EXPECT_NE(v.out.find(path("zeros") + ": FAIL: cut short at byte 122 after block 9"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("warning: 8 message blocks of length 0"), std::string::npos) << v.out;
}

// Data after the end marker fails verify; repair drops it.
TEST_F(SvrdemoTest, DataAfterEndMarker) {
    Bytes b = demo_.bytes;
    b.push_back(0);
    b.push_back(1);
    write_file(path("tail"), b);
    CliRun v = run("verify " + path("tail"));
    EXPECT_EQ(v.rc, 1);
    EXPECT_NE(v.out.find("2 bytes after the end marker"), std::string::npos) << v.out;
    ASSERT_EQ(repair_file(path("tail"), path("fixed")).exit_code, kExitOk);
    // The result equals the original demo byte for byte, so the existing end marker is kept and
    // just the two bytes after it are gone.
    EXPECT_EQ(read_file(path("fixed")), demo_.bytes);
}

// An existing output is refused with exit status 2, before anything in it changes. A complete
// input is copied as it is, and a damaged one is rebuilt from its whole blocks.
TEST_F(SvrdemoTest, RepairNeverOverwritesAndCopiesCompleteUnchanged) {
    Bytes cut(demo_.bytes.begin(), demo_.bytes.begin() + 60); // in block 2
    write_file(path("cut"), cut);
    write_file(path("taken"), Bytes{'k', 'e', 'e', 'p'});
    CliRun r = run("repair " + path("cut") + " " + path("taken"));
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find(path("taken") + ": already exists"), std::string::npos) << r.err;
    // The extra parentheses are needed: the preprocessor would otherwise take the commas inside
    // the braces as separators of macro arguments.
    EXPECT_EQ(read_file(path("taken")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(path("cut")), cut);
    // Repairing into itself is the same refusal.
    EXPECT_EQ(run("repair " + path("cut") + " " + path("cut")).rc, 2);
    EXPECT_EQ(read_file(path("cut")), cut);

    write_gz(path("full.gz"), demo_.bytes);
    r = run("repair " + path("full.gz") + " " + path("copy.gz"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("already complete; copied unchanged"), std::string::npos) << r.out;
    // Compares the compressed files themselves, so repair must copy the bytes and not decode and
    // compress them again.
    EXPECT_EQ(read_file(path("copy.gz")), read_file(path("full.gz")));

    r = run("repair " + path("cut") + " " + path("new"));
    EXPECT_EQ(r.rc, 0) << r.err;
    // Byte 60 lies 2 bytes into block 2, so the game-state and one message block survive.
    EXPECT_NE(r.out.find("wrote " + path("new") + " with 1 message blocks"), std::string::npos) << r.out;
}

// cat passes on the decoded bytes even when the demo turns out to be cut. Unlike repair it does
// not trim to whole blocks: the 2 bytes of the broken header are written too, and the failure
// shows in the exit status and on stderr.
TEST_F(SvrdemoTest, CatWritesPlainStream) {
    write_gz(path("a.gz"), demo_.bytes);
    CliRun r = run("cat " + path("a.gz"));
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), demo_.bytes);
    Bytes cut(demo_.bytes.begin(), demo_.bytes.begin() + 60);
    write_gz(path("cut.gz"), cut);
    r = run("cat " + path("cut.gz"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), cut);
    EXPECT_NE(r.err.find(path("cut.gz") + ": cut short at byte 60"), std::string::npos) << r.err;
}

// Hostile inputs: one clear line on stderr naming the file, the right exit
// status from every command, nothing written by repair.
TEST_F(SvrdemoTest, HostileInputs) {
    struct Case {
        std::string name;
        Bytes bytes;
        int rc;            // info, verify, repair and cat
        std::string error; // part of the message
    };
    Bytes neg, huge, marker_first, junk_gz, junk_gz2;
    put32(neg, 5);
    put32(neg, -5);
    // Keeps blocks 0 to 2, which end at byte 66, and adds a header whose length is one over the
    // limit: 33024 + 1 = 33025. The error must therefore name block 3 at byte 66.
    huge = demo_.bytes;
    huge.resize(demo_.ends[2]);
    put32(huge, 103);
    put32(huge, kMaxBlockLength + 1);
    add_end_marker(marker_first);
    add_block(marker_first, 3, pattern(4, 0));
    std::string text = "this is not a demo file at all\n";
    // These three bytes are enough for the file to be read as gzip, so the text after them is a
    // corrupt stream. `junk_gz2` lacks the 08 and is judged as a plain file instead.
    junk_gz = {0x1f, 0x8b, 0x08};
    junk_gz.insert(junk_gz.end(), text.begin(), text.end());
    junk_gz2 = {0x1f, 0x8b};
    junk_gz2.insert(junk_gz2.end(), text.begin(), text.end());
    std::vector<Case> cases = {
        {"negative", neg, 1, "block 0 at byte 0 has length -5"},
        {"huge", huge, 1, "block 3 at byte 66 has length 33025"},
        {"garbage", Bytes(text.begin(), text.end()), 1, "not a demo: block 0"},
        {"gzip-garbage", junk_gz, 1, "corrupt gzip stream"},
        {"magic-garbage", junk_gz2, 1, "not a demo"},
        {"empty", {}, 1, "empty file"},
        {"marker-first", marker_first, 1, "end marker at byte 0"},
    };
    // Must run before the later cases are added. Their `bytes` are empty, and writing them would
    // replace the gzip file, and would create the file that has to be missing.
    for (Case &c : cases)
        write_file(path(c.name), c.bytes);
    write_gz(path("empty-gzip"), {});
    cases.push_back({"empty-gzip", {}, 1, "empty demo stream inside gzip"});
    mkdir(path("dir").c_str(), 0755);
    // Status 2 stands for input that cannot be read at all, status 1 for input that was read and
    // found bad.
    cases.push_back({"dir", {}, 2, "is a directory"});
    cases.push_back({"missing", {}, 2, "cannot open: No such file or directory"});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = path(c.name);
        for (const std::string cmd : {"info", "verify", "cat"}) {
            if (c.name == "dir" && cmd != "cat")
                continue; // a directory means the demos below it (see DirectoriesAndLs)
            CliRun r = run(cmd + " " + f);
            EXPECT_EQ(r.rc, c.rc) << cmd;
            // rfind with position 0 can match only at the start, so this tests that the line
            // begins with the program's name and the file.
            EXPECT_EQ(r.err.rfind("svrdemo: " + f + ": ", 0), 0u) << cmd << ": " << r.err;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << cmd << ": " << r.err;
            EXPECT_EQ(count_lines(r.err), 1u) << cmd << ": " << r.err;
            // verify also names every file that fails among its FAIL lines.
            if (cmd == "verify") {
                // Skips "svrdemo: " and then the file name with its ": ", leaving the bare message
                // and its newline. The FAIL line on stdout must carry exactly that text.
                EXPECT_EQ(r.out, f + ": FAIL: " + r.err.substr(r.err.find(": ") + 2 + f.size() + 2)) << r.out;
            }
        }
        CliRun r = run("repair " + f + " " + f + ".out");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(exists(f + ".out"));
    }

    // With several files, the others are still processed.
    write_file(path("good"), demo_.bytes);
    CliRun r = run("info " + path("missing") + " " + path("huge") + " " + path("good"));
    // One file is missing (status 2) and one is a bad demo (status 1). The run reports 2, and each
    // of the two gets its own line on stderr.
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.out.find(path("good") + ": plain, 5 message blocks"), std::string::npos) << r.out;
    EXPECT_EQ(count_lines(r.err), 2u) << r.err;
}

// What is not a regular file is refused at once: a device that never ends
// (/dev/zero reads as an endless run of empty blocks), a FIFO with no writer
// (opening it would wait). The commands run under `timeout`, so a hang shows
// as its exit status 124 instead of stopping the test run.
TEST_F(SvrdemoTest, NeverHangsOnWhatIsNotARegularFile) {
    if (std::system("command -v timeout >/dev/null") != 0)
        GTEST_SKIP() << "no timeout(1)";
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string args, file, kind;
    };
    const Case cases[] = {
        {"verify /dev/zero", "/dev/zero", "a character device"},
        {"info /dev/zero", "/dev/zero", "a character device"},
        {"info --json /dev/zero", "/dev/zero", "a character device"},
        {"repair /dev/zero " + path("out"), "/dev/zero", "a character device"},
        {"info " + path("fifo"), path("fifo"), "a FIFO"},
        {"verify " + path("fifo"), path("fifo"), "a FIFO"},
        {"cat " + path("fifo"), path("fifo"), "a FIFO"},
        {"repair " + path("fifo") + " " + path("out"), path("fifo"), "a FIFO"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // The second argument is put in front of the command, so `timeout` starts the program and
        // ends it after 20 seconds.
        CliRun r = run(c.args, "timeout 20 ");
        EXPECT_EQ(r.rc, 2) << r.err;
        EXPECT_NE(r.err.find("svrdemo: " + c.file + ": not a regular file (" + c.kind + ")"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(path("out")));
    }
}

// Once a gzip stream shows a block header no recording writes, the rest of
// it is not decoded: a small file can decode to any length.
TEST_F(SvrdemoTest, GzipNotADemoStopsReading) {
    // The first 8 bytes are a header with length -5, so the verdict is certain before any of the 4
    // MiB that follow are needed.
    Bytes b;
    put32(b, 5);
    put32(b, -5);
    // The fixed seed gives the same bytes on each run.
    std::mt19937 rng(7);
    for (int i = 0; i < (4 << 20); ++i) // incompressible: the file is as long
        b.push_back(uint8_t(rng()));
    write_gz(path("bad.gz"), b);
    const uint64_t size = read_file(path("bad.gz")).size();
    ScanResult r = scan_file(path("bad.gz"));
    EXPECT_EQ(r.state, State::NotDemo);
    EXPECT_NE(r.error.find("block 0 at byte 0 has length -5"), std::string::npos) << r.error;
    // Both limits matter: `file_bytes` shows how much compressed input was taken and
    // `stream_bytes` how much was decoded. Random data keeps the two sizes close, so a quarter is
    // a real bound for either.
    EXPECT_LT(r.file_bytes, size / 4);
    EXPECT_LT(r.stream_bytes, b.size() / 4);
    EXPECT_EQ(repair_file(path("bad.gz"), path("out")).exit_code, kExitProblem);
    EXPECT_FALSE(exists(path("out")));
}

TEST_F(SvrdemoTest, UnreadableFile) {
    write_file(path("secret"), demo_.bytes);
    chmod(path("secret").c_str(), 0);
    // Lets other users pass through the directory, so that the refusal comes from the mode of the
    // file and not from the path to it.
    chmod(dir_.c_str(), 0755);
    std::string prefix;
    if (geteuid() == 0) {
        // root reads anything: run the program as nobody instead.
        if (std::system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "no setpriv";
        // Clearing the supplementary groups matters as well, since the process would otherwise
        // keep root's group memberships.
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    CliRun r = run("verify " + path("secret"), prefix);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find(path("secret") + ": cannot open: Permission denied"), std::string::npos) << r.err;
}

// info --json is one valid JSON document with the documented fields.
TEST_F(SvrdemoTest, JsonDocument) {
    if (std::system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "no python3";
    write_gz(path("full.gz"), demo_.bytes);
    // The quotes in the name test the escaping in the JSON output, and they are why the path goes
    // through shell_quote below.
    write_file(path("cut \"q\""), Bytes(demo_.bytes.begin(), demo_.bytes.begin() + 60));
    CliRun r = run("info --json " + path("full.gz") + " " + shell_quote(path("cut \"q\"")) + " " + path("missing"));
    // The missing file sets the exit status, yet it still has its own object in the array, with
    // null where nothing could be learned.
    EXPECT_EQ(r.rc, 2);
    write_file(path("j.json"), Bytes(r.out.begin(), r.out.end()));
    const char *check = R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert len(d) == 3, d
for o in d:
    assert set(o) == DEMO_FIELDS, set(o) ^ DEMO_FIELDS
a, b, c = d
assert a["ok"] and a["state"] == "complete" and a["compression"] == "gzip", a
assert a["message_blocks"] == 5 and a["first_sequence"] == 100 and a["last_sequence"] == 104, a
assert a["gamestate"] == {"sequence": 41, "length": 30} and a["gzip"]["complete"], a
assert b["file"].endswith('cut "q"') and b["state"] == "cut_short" and not b["ok"], b
assert b["cut"] == {"offset": 60, "block": 2, "part": "header", "have": 2, "need": 8}, b
assert b["whole_end"] == 58 and b["message_blocks"] == 1 and b["gzip"] is None, b
assert c["state"] == "io_error" and "No such file" in c["error"], c
assert c["size"] is None and c["mtime"] is None and c["metadata"] is None, c
assert a["size"] == a["file_bytes"] and a["relative"] == a["file"] and a["duration_seconds"] == 0.25, a
)PY";
    // The field list goes first because the assertions use DEMO_FIELDS. A failed assertion makes
    // python3 exit with a non-zero status, which is all that is checked below.
    const std::string script = kDemoFieldsPy + std::string(check);
    write_file(path("check.py"), Bytes(script.begin(), script.end()));
    EXPECT_EQ(std::system(("python3 " + path("check.py") + " " + path("j.json")).c_str()), 0) << r.out;
}

} // namespace
