// The writer against storage that fails or fills up: a failure at close, a
// failure found when buffered data is handed over, the hand-over once per
// flush cycle, and the process's file size limit.
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "demo_file.h"

using fakehost::ConsoleLines;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

class StorageTest : public RecorderTest {
  protected:
    // Frames of 50 ms from `from` for `ms` of server time; returns the time reached.
    static int RunFrames(int from, int ms) {
        for (int t = from + 50; t <= from + ms; t += 50)
            SVR_FlushTurn(t);
        return from + ms;
    }
};

// Message bodies that compress about as little as game traffic does.
std::vector<uint8_t> Noise(size_t length, int seed) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = 2654435761u * static_cast<uint32_t>(seed + 1);
    for (size_t i = 0; i < length; i++) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

size_t FileSize(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

TEST_F(StorageTest, FailureAtCloseIsSaidInsteadOfTheStop) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        fakehost::ClearConsole();
        RecordIntoFullDevice(0, compressed);
        Send(0, Pattern(500), 1);
        EXPECT_TRUE(records[0].recording) << "the block only fills the buffer";
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_FALSE(records[0].recording);
        const std::string name = compressed ? "full.dm_84.gz" : "full.dm_84";
        EXPECT_EQ(ConsoleLines(),
                  (Lines{"Failed to finish " + name + ": No space left on device, the demo may be cut short."}));
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_EQ(ConsoleLines().size(), 1u);
    }
}

TEST_F(StorageTest, FailureFoundAtTheHandOverStopsTheRecordingWithOneLine) {
    int t = 1000;
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        fakehost::ClearConsole();
        RecordIntoFullDevice(0, compressed);
        Send(0, Pattern(500), 1);
        t = RunFrames(t, FLUSH_CYCLE_MS);
        EXPECT_FALSE(records[0].recording);
        const std::string name = compressed ? "full.dm_84.gz" : "full.dm_84";
        EXPECT_EQ(ConsoleLines(), (Lines{"Failed to write into " + name + ": No space left on device, stopping."}));
        // Nothing more: not at later frames, not at the stop.
        t = RunFrames(t, 2 * FLUSH_CYCLE_MS);
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_EQ(ConsoleLines().size(), 1u);
    }
}

// Within one flush cycle every recording's data reaches its file, a plain one
// as it stands, a gzip one as a stream that inflates to every byte so far.
TEST_F(StorageTest, EveryCycleHandsEachRecordingToTheKernel) {
    int t = 20000;
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        SetCvar(svr_compress, compress);
        ASSERT_TRUE(Start(5));
        for (int i = 0; i < 5; i++)
            Send(5, Pattern(500, i), i + 1);
        const std::string path = DemoPath(records[5].filename);
        if (compress[0] == '1') {
            // The game-state block is stored at the start; the messages wait.
            const std::vector<uint8_t> atStart = fakehost::ReadFileBytes(path);
            EXPECT_EQ(ParseDemo(Inflate(atStart)).blocks.size(), 1u) << "the game-state block alone";
        } else {
            EXPECT_EQ(FileSize(path), 0u) << "all of it is still buffered";
        }

        t = RunFrames(t, FLUSH_CYCLE_MS);
        const std::vector<uint8_t> file = fakehost::ReadFileBytes(path);
        const std::vector<uint8_t> stream = compress[0] == '1' ? Inflate(file) : file;
        DemoFile demo = ParseDemo(stream);
        EXPECT_FALSE(demo.truncated);
        ASSERT_EQ(demo.blocks.size(), 6u);
        EXPECT_EQ(demo.blocks[5].data, Pattern(500, 4));

        // A cycle without new data leaves the file as it is.
        t = RunFrames(t, FLUSH_CYCLE_MS);
        EXPECT_EQ(fakehost::ReadFileBytes(path), file);
        SVR_StopRecord(fakehost::Client(5));
        EXPECT_EQ(fakehost::ConsoleLines().back(), "Stopped demo " + std::string(records[5].filename));
    }
}

// 64 recordings take turns: a frame of 50 ms hands over only some of them,
// each has its turn within every cycle, and not twice within the earliest.
TEST_F(StorageTest, RecordingsTakeTurnsAtTheHandOver) {
    for (int slot = 0; slot < MAX_RECORDS; slot++)
        ASSERT_TRUE(Start(slot));
    std::vector<std::string> paths;
    for (int slot = 0; slot < MAX_RECORDS; slot++)
        paths.push_back(DemoPath(records[slot].filename));
    std::vector<int> lastTurn(MAX_RECORDS, 0);
    std::vector<size_t> sizes(MAX_RECORDS, 0);
    int sequence = 1;
    for (int t = 50; t <= 3000; t += 50) {
        for (int slot = 0; slot < MAX_RECORDS; slot++)
            Send(slot, Pattern(300, slot), sequence);
        sequence++;
        SVR_FlushTurn(t);
        int flushed = 0;
        for (int slot = 0; slot < MAX_RECORDS; slot++) {
            const size_t size = FileSize(paths[slot]);
            if (size != sizes[slot]) {
                flushed++;
                sizes[slot] = size;
                lastTurn[slot] = t;
            }
            if (t >= 1000) {
                EXPECT_LE(t - lastTurn[slot], FLUSH_CYCLE_MS) << "slot " << slot << " at " << t;
            }
        }
        EXPECT_LE(flushed, (MAX_RECORDS * 50 + FLUSH_EARLIEST_MS - 1) / FLUSH_EARLIEST_MS) << "at " << t;
    }
}

// gzip recordings of heavy and light players (a quarter of the slots sent
// 1400 bytes a frame, the rest 300): each frame compresses and hands over
// about the bytes the frame took, not a few whole recordings of whatever
// size came next in turn.
TEST_F(StorageTest, EachFrameHandsOverAboutTheBytesItTook) {
    SetCvar(svr_compress, "1");
    std::vector<std::string> paths;
    int64_t perFrame = 0;
    for (int slot = 0; slot < MAX_RECORDS; slot++) {
        ASSERT_TRUE(Start(slot));
        paths.push_back(DemoPath(records[slot].filename));
        perFrame += 8 + (slot < MAX_RECORDS / 4 ? 1400 : 300) + 1;
    }
    std::vector<size_t> sizes(MAX_RECORDS, 0);
    int sequence = 1;
    for (int t = 50; t <= 6000; t += 50) {
        for (int slot = 0; slot < MAX_RECORDS; slot++)
            Send(slot, Noise(slot < MAX_RECORDS / 4 ? 1400 : 300, sequence * 64 + slot), sequence);
        sequence++;
        SVR_FlushTurn(t);
        // Noise does not compress: what reaches the files is what was compressed.
        int64_t handed = 0;
        for (int slot = 0; slot < MAX_RECORDS; slot++) {
            const size_t size = FileSize(paths[slot]);
            handed += static_cast<int64_t>(size - sizes[slot]);
            sizes[slot] = size;
        }
        if (t >= 3000) { // after the first hand-overs
            EXPECT_GE(handed, perFrame / 2) << "at " << t;
            EXPECT_LE(handed, perFrame * 3 / 2) << "at " << t;
        }
    }
}

// Server time that goes back (a new map) brings no hand-over nearer; a long
// stall counts as one whole cycle: every slot once, none twice.
TEST_F(StorageTest, TimeGoingBackOrStallingKeepsTheTurnsInOrder) {
    ASSERT_TRUE(Start(0));
    ASSERT_TRUE(Start(1));
    const std::string path0 = DemoPath(records[0].filename);
    // A whole cycle with a message a frame: both handed over, slot 0 last
    // within the frames just gone.
    int t = 5000, sequence = 1;
    for (int ms = 0; ms < FLUSH_CYCLE_MS; ms += 50) {
        Send(0, Pattern(100), sequence++);
        SVR_FlushTurn(t += 50);
    }
    Send(0, Pattern(100), sequence++);
    const size_t before = FileSize(path0);
    for (int i = 0; i < 3; i++)
        SVR_FlushTurn(50); // a new map: the time starts again, and stands
    EXPECT_EQ(FileSize(path0), before);
    SVR_FlushTurn(50 + 10 * FLUSH_CYCLE_MS); // a stall of ten cycles
    const size_t after = FileSize(path0);
    EXPECT_GT(after, before);
    Send(0, Pattern(100), sequence);
    SVR_FlushTurn(100 + 10 * FLUSH_CYCLE_MS);
    EXPECT_EQ(FileSize(path0), after) << "no debt is carried over";
}

int sizeSignals;

// Under a file size limit no write is even tried past it: the recording stops
// with the usual line, a plain file ends at the limit, a gzip file is one
// whole stream within it, each a prefix of the demo it would have been.
TEST_F(StorageTest, FileSizeLimitStopsTheRecordingBeforeIt) {
    const rlim_t limit = 40000;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    sizeSignals = 0;
    auto oldHandler = signal(SIGXFSZ, [](int) { sizeSignals++; });

    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        fakehost::ClearConsole();
        SetCvar(svr_compress, compress);
        struct rlimit small = {limit, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        ASSERT_TRUE(Start(0));
        int sent = 0;
        int t = 0;
        while (records[0].recording && sent < 400) {
            Send(0, Noise(1000, sent), sent);
            sent++;
            SVR_FlushTurn(t += 50);
        }
        SVR_StopRecord(fakehost::Client(0));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

        EXPECT_EQ(sizeSignals, 0);
        const Lines lines = ConsoleLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].rfind("Failed to write ", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find(std::string(" bytes into ") + records[0].filename + ", stopping."), std::string::npos)
            << lines[1];
        const std::vector<uint8_t> file = fakehost::ReadFileBytes(DemoPath(records[0].filename));
        std::vector<uint8_t> stream;
        if (compress[0] == '0') {
            EXPECT_EQ(file.size(), limit);
            stream = file;
        } else {
            EXPECT_LE(file.size(), limit);
            EXPECT_GT(file.size(), limit / 2);
            bool ended = false;
            stream = Inflate(file, &ended);
            EXPECT_TRUE(ended) << "one whole gzip stream";
        }
        DemoFile demo = ParseDemo(stream);
        EXPECT_FALSE(demo.endMarker);
        EXPECT_GT(demo.blocks.size(), 2u);
        for (size_t i = 1; i < demo.blocks.size(); i++)
            EXPECT_EQ(demo.blocks[i].data, Noise(1000, static_cast<int>(i) - 1));
        SVR_Close(&records[0]);
    }
    signal(SIGXFSZ, oldHandler);
}

} // namespace

namespace {

// A plain file is written in writes of the whole 32 KiB buffer: between two
// hand-overs its size on disk only ever steps by 32768 bytes.
TEST_F(StorageTest, PlainFilesAreWrittenInWritesOf32KiB) {
    ASSERT_TRUE(Start(3));
    const std::string path = DemoPath(records[3].filename);
    size_t sent = 0;
    for (int i = 0; sent < 300000; i++) {
        const size_t length = 100 + (i * 397) % 1300;
        Send(3, Pattern(length, i), i);
        sent += 8 + length;
        EXPECT_EQ(FileSize(path) % DEMO_BUFFER_SIZE, 0u) << FileSize(path) << " after " << sent;
    }
    EXPECT_GE(FileSize(path), 8u * DEMO_BUFFER_SIZE);
    SVR_StopRecord(fakehost::Client(3));
    EXPECT_FALSE(ParseDemo(fakehost::ReadFileBytes(path)).truncated);
}

} // namespace
