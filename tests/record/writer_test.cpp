// The demo writer: block layout, the end marker, write failures on real
// failing storage, closing, and gzip output against the plain stream.
#include <csignal>
#include <cstring>
#include <random>
#include <sys/resource.h>

#include "demo_file.h"

using fakehost::Console;
using fakehost::ConsoleLines;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

using WriterTest = RecorderTest;

TEST_F(WriterTest, MessageBlocksAreLittleEndianAndEndWithTheMarker) {
    ASSERT_TRUE(Start(4));
    Send(4, Pattern(300), 0x01020304);
    Send(4, {}, -7);
    SVR_StopRecord(fakehost::Client(4));
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to demo.dm_84", "Stopped demo demo.dm_84"}));

    std::vector<uint8_t> bytes = fakehost::ReadFileBytes(DemoPath("demo.dm_84"));
    DemoFile demo = ParseDemo(bytes);
    ASSERT_EQ(demo.blocks.size(), 3u);
    EXPECT_TRUE(demo.endMarker);
    EXPECT_EQ(demo.blocks[1].data, Pattern(300));
    EXPECT_EQ(demo.blocks[2].sequence, -7);
    EXPECT_EQ(demo.blocks[2].length, 0);

    // The raw bytes: after the game-state block, 04 03 02 01 2C 01 00 00, the
    // data, F9 FF FF FF 00 00 00 00, then eight FF.
    size_t at = 8 + demo.blocks[0].data.size();
    const std::vector<uint8_t> header = {0x04, 0x03, 0x02, 0x01, 0x2C, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 8), header);
    at += 8 + 300;
    const std::vector<uint8_t> tail = {0xF9, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.end()), tail);
}

// A record that writes into /dev/full: every byte goes into the C library's
// or zlib's buffer until that has to be passed on, which fails with ENOSPC.
// (The test does not count on where the failure shows.) Both forms of a file
// fail the same way, and from then on every entry of the writer is silent.
TEST_F(WriterTest, FailureOnAFullDevicePrintsOnceAndLeavesTheWriterSilent) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        fakehost::ClearConsole();
        RecordIntoFullDevice(0, compressed);
        // Bodies zlib cannot make smaller, so that its buffer fills as well.
        std::mt19937 random(7);
        const auto body = [&random] {
            std::vector<uint8_t> bytes(100);
            for (uint8_t &byte : bytes)
                byte = static_cast<uint8_t>(random());
            return bytes;
        };

        Send(0, body(), 0);
        EXPECT_TRUE(records[0].recording) << "the first block only fills the buffer";
        EXPECT_EQ(Console(), "");
        int sent = 1;
        while (records[0].recording && sent < 10000)
            Send(0, body(), sent++);
        ASSERT_FALSE(records[0].recording);

        // One line for the write that failed; the rest of its block went
        // nowhere. A gzip file gives the whole size of that write.
        const std::string name = compressed ? "full.dm_84.gz" : "full.dm_84";
        Lines lines = ConsoleLines();
        ASSERT_EQ(lines.size(), 1u);
        int notWritten = 0;
        ASSERT_EQ(sscanf(lines[0].c_str(), "Failed to write %d bytes into", &notWritten), 1) << lines[0];
        EXPECT_EQ(lines[0], "Failed to write " + std::to_string(notWritten) + " bytes into " + name + ", stopping.");
        if (compressed)
            EXPECT_TRUE(notWritten == 4 || notWritten == 100) << notWritten;
        else
            EXPECT_TRUE(notWritten == 4 || (notWritten > 0 && notWritten <= 100)) << notWritten;

        // Later writes, the stored part of a start, the hand-over, the end
        // marker, the stop and another close do nothing and say nothing.
        Send(0, body(), sent);
        SVR_BeginStored(&records[0]);
        SVR_EndStored(&records[0]);
        for (int frame = 1; frame <= 20; frame++)
            SVR_FlushTurn(frame * 100);
        SVR_WriteEndMarker(&records[0]);
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_TRUE(SVR_Close(&records[0], CLOSE_FINISH));
        EXPECT_EQ(ConsoleLines(), lines);
    }
}

// On a file that may grow to only `limit` bytes, the demo keeps exactly what
// the storage accepted: whole blocks, then a block cut short, no end marker.
TEST_F(WriterTest, ShortWriteKeepsWhatWasAcceptedWithoutEndMarker) {
    ASSERT_TRUE(Start(0));
    const rlim_t limit = 40000;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = {limit, old.rlim_max};
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int sent = 0;
    while (records[0].recording && sent < 100)
        Send(0, Pattern(1000, sent), sent), sent++;
    SVR_StopRecord(fakehost::Client(0));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_EQ(ConsoleLines().size(), 2u);
    EXPECT_EQ(ConsoleLines()[1].rfind("Failed to write ", 0), 0u) << ConsoleLines()[1];
    std::vector<uint8_t> bytes = fakehost::ReadFileBytes(DemoPath("demo.dm_84"));
    EXPECT_EQ(bytes.size(), limit);
    DemoFile demo = ParseDemo(bytes);
    EXPECT_TRUE(demo.truncated);
    EXPECT_FALSE(demo.endMarker);
    for (size_t i = 1; i < demo.blocks.size(); i++)
        EXPECT_EQ(demo.blocks[i].data, Pattern(1000, (int)i - 1));
}

// A stream that counts what reaches it and how often it is closed.
struct CountingStream {
    size_t written = 0;
    int closed = 0;
};

FILE *OpenCounting(CountingStream *stream) {
    cookie_io_functions_t io = {};
    io.write = [](void *cookie, const char *, size_t size) -> ssize_t {
        static_cast<CountingStream *>(cookie)->written += size;
        return (ssize_t)size;
    };
    io.close = [](void *cookie) -> int {
        static_cast<CountingStream *>(cookie)->closed++;
        return 0;
    };
    return fopencookie(stream, "w", io);
}

TEST_F(WriterTest, ClosingTwiceClosesOnce) {
    CountingStream stream;
    records[0].handle = OpenCounting(&stream);
    records[0].recording = qtrue;
    SVR_Write(&records[0], "abc", 3);
    SVR_Close(&records[0]);
    EXPECT_FALSE(records[0].recording);
    SVR_Close(&records[0]);
    EXPECT_EQ(stream.closed, 1);
    EXPECT_EQ(stream.written, 3u);
    EXPECT_EQ(Console(), "");
}

TEST_F(WriterTest, RecordNotRecordingLeavesItsFileUntouched) {
    CountingStream stream;
    records[0].handle = OpenCounting(&stream);
    std::vector<uint8_t> body = Pattern(50);
    msg_t msg = MakeMessage(body);
    SVR_WriteBlock(&records[0], 1, msg.data, msg.cursize);
    SVR_Write(&records[0], "abc", 3);
    SVR_StopRecord(fakehost::Client(0));
    SVR_Close(&records[0]);
    EXPECT_EQ(stream.closed, 0);
    fclose(records[0].handle);
    EXPECT_EQ(stream.written, 0u);
    EXPECT_EQ(Console(), "");
}

// One session recorded twice, plain and compressed: the system's gzip gives
// back the plain file byte for byte.
TEST_F(WriterTest, CompressedDemoDecompressesToThePlainOne) {
    fakehost::SetConfigString(3, "a configuration string");
    fakehost::Server()->svEntities[8].baseline.number = 8;
    auto session = [&]() {
        ASSERT_TRUE(Start(2));
        for (int i = 0; i < 20; i++)
            Send(2, Pattern(i * 997 % 5000, i), 100 + i);
        Send(2, {}, 200);
        SVR_StopRecord(fakehost::Client(2));
    };
    session();
    SetCvar(svr_compress, "1");
    SetCvar(svr_demoName, "gz"); // "demo" is taken by the plain one
    session();

    std::string out = dir / "decompressed";
    std::string command = "gzip -dc '" + DemoPath("gz.dm_84.gz") + "' > '" + out + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::vector<uint8_t> plain = fakehost::ReadFileBytes(DemoPath("demo.dm_84"));
    EXPECT_GT(plain.size(), 40000u);
    EXPECT_EQ(fakehost::ReadFileBytes(out), plain);
    EXPECT_TRUE(ParseDemo(plain).endMarker);
}

} // namespace
