// The demo writer: block layout, the end marker, write failures on real
// failing storage, closing, and gzip output against the plain stream.
#include <csignal>
#include <cstring>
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
// buffer until that has to be passed on, which fails with ENOSPC. (The test
// does not count on where the failure shows.)
TEST_F(WriterTest, FailedFlushOnAFullDevicePrintsOnceAndStopsTheRecording) {
    RecordIntoFullDevice(0, false);

    Send(0, Pattern(100), 0);
    EXPECT_TRUE(records[0].recording) << "the first block only fills the buffer";
    EXPECT_EQ(Console(), "");
    int sent = 1;
    while (records[0].recording && sent < 10000)
        Send(0, Pattern(100), sent++);
    ASSERT_FALSE(records[0].recording);

    // One line for the write that failed; the rest of its block went nowhere.
    Lines lines = ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    int notWritten = 0;
    char name[64] = "";
    ASSERT_EQ(sscanf(lines[0].c_str(), "Failed to write %d bytes into %63s", &notWritten, name), 2) << lines[0];
    EXPECT_STREQ(name, "full.dm_84,");
    EXPECT_EQ(lines[0], "Failed to write " + std::to_string(notWritten) + " bytes into full.dm_84, stopping.");
    EXPECT_TRUE(notWritten == 4 || (notWritten > 0 && notWritten <= 100)) << notWritten;

    // Later writes, the end marker and another close do nothing.
    Send(0, Pattern(100), sent);
    SVR_StopRecord(fakehost::Client(0));
    SVR_Close(&records[0]);
    EXPECT_EQ(ConsoleLines().size(), 1u);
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
