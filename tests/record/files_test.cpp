// The demo files as other programs see them: locked while they are being
// recorded, not inherited by programs the server starts, able to pass 2 GiB,
// gone when not a byte reached them; and the finish of every recording when
// the process exits.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "demo_file.h"

using fakehost::Console;
using fakehost::ConsoleLines;
using fakehost::FileExists;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

class FilesTest : public RecorderTest {
  protected:
    std::string Suffix() const { return svr_compress->integer ? ".gz" : ""; }
    // Another program's attempt to lock the file, without waiting.
    static bool Lockable(const std::string &path) {
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        EXPECT_TRUE(locked || errno == EWOULDBLOCK) << strerror(errno);
        close(fd);
        return locked;
    }
    // The descriptor the recording of `slot` writes through.
    static int Descriptor(int slot) {
        char link[64], target[512];
        // The newest descriptor that names the demo file: the one just opened.
        for (int fd = 1023; fd >= 3; fd--) {
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            if (strstr(target, records[slot].filename) != nullptr)
                return fd;
        }
        return -1;
    }
};

// While a recording runs its file is locked, plain and gzip, and no program
// the server starts inherits the descriptor (nor, with it, the lock); after
// the stop the file is free.
TEST_F(FilesTest, RecordingFileIsLockedUntilTheStop) {
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        SetCvar(svr_compress, compress);
        ASSERT_TRUE(Start(0));
        const std::string path = DemoPath(records[0].filename);
        EXPECT_FALSE(Lockable(path));
        const int fd = Descriptor(0);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_TRUE(Lockable(path));
    }
}

// A file whose storage refused even the first bytes is removed with the
// failure: the line is said, and no empty file is left. One that holds a
// byte is kept.
TEST_F(FilesTest, FileThatNeverReceivedAByteIsRemoved) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    SetCvar(svr_metadata, "0"); // under these limits it fails too, with a line of its own (metadata tests)
    for (const char *compress : {"0", "1"}) {
        for (rlim_t limit : {rlim_t(0), rlim_t(1)}) {
            SCOPED_TRACE(std::string("svr_compress ") + compress + ", limit " + std::to_string(limit));
            SetCvar(svr_compress, compress);
            fakehost::ClearConsole();
            struct rlimit small = {limit, old.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            const bool started = Start(0);
            const std::string name = records[0].filename;
            SVR_StopRecord(fakehost::Client(0));
            setrlimit(RLIMIT_FSIZE, &old);
            EXPECT_FALSE(started);
            Lines lines = ConsoleLines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "Recording to " + name);
            EXPECT_EQ(lines[1].rfind("Failed to write ", 0), 0u) << lines[1];
            struct stat status;
            const bool kept = stat(DemoPath(name).c_str(), &status) == 0;
            EXPECT_EQ(kept, limit > 0);
            if (kept) {
                EXPECT_EQ(status.st_size, static_cast<off_t>(limit));
            }
            remove(DemoPath(name).c_str());
        }
    }
    signal(SIGXFSZ, oldHandler);
}

// A file that someone else put in the place of the demo is never removed
// (the recorder's own, moved away, is out of its reach and stays too).
TEST_F(FilesTest, OnlyTheFileTheRecorderCreatedIsRemoved) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_TRUE(Start(0));
    const std::string path = DemoPath(records[0].filename);
    ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
    FILE *other = fopen(path.c_str(), "wb"); // empty, like the demo
    ASSERT_NE(other, nullptr);
    fclose(other);
    struct rlimit none = {0, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    SVR_StopRecord(fakehost::Client(0));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(FileExists(path + ".moved"));
}

// A plain demo goes on past 2 GiB (a sparse file: the recording is moved
// there by seeking its descriptor).
TEST_F(FilesTest, PlainDemoPassesTwoGibibytes) {
    ASSERT_TRUE(Start(0));
    records[0].waiting = qfalse;
    ASSERT_EQ(fflush(records[0].handle), 0);
    const off64_t start = static_cast<off64_t>(3) << 30;
    ASSERT_EQ(lseek64(fileno(records[0].handle), start, SEEK_SET), start);
    Send(0, Pattern(1000), 5);
    SVR_StopRecord(fakehost::Client(0));
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to demo.dm_84", "Stopped demo demo.dm_84"}));
    struct stat64 status;
    ASSERT_EQ(stat64(DemoPath("demo.dm_84").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, start + 8 + 1000 + 8);
    remove(DemoPath("demo.dm_84").c_str());
}

// At exit every recording is finished as a stop would finish it, once,
// saying only failures.
TEST_F(FilesTest, ExitFinishesEveryRecordingOnce) {
    SetCvar(svr_demoName, "s%p");
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        SetCvar(svr_compress, compress);
        svr.finishedAtExit = qfalse;
        for (int slot : {5, 1, 3}) {
            ASSERT_TRUE(Start(slot));
            Send(slot, Pattern(300, slot), 7);
        }
        fakehost::ClearConsole();
        SVR_FinishAtExit();
        EXPECT_EQ(Console(), "");
        for (int slot : {1, 3, 5}) {
            SCOPED_TRACE(slot);
            EXPECT_FALSE(records[slot].recording);
            std::vector<uint8_t> bytes = fakehost::ReadFileBytes(DemoPath(records[slot].filename));
            bool ended = true;
            if (compress[0] == '1')
                bytes = Inflate(bytes, &ended);
            EXPECT_TRUE(ended) << "the gzip stream is whole";
            DemoFile demo = ParseDemo(bytes);
            EXPECT_TRUE(demo.endMarker);
            ASSERT_EQ(demo.blocks.size(), 2u);
            EXPECT_EQ(demo.blocks[1].data, Pattern(300, slot));
        }
        ASSERT_TRUE(Start(2));
        SVR_FinishAtExit(); // once: a recording started after it is not touched
        EXPECT_TRUE(records[2].recording);
        SVR_StopRecord(fakehost::Client(2));
    }
}

// A child the server forks shares the demo files; its exit leaves them to
// the server, which finishes them at its own exit. The child's exit()
// flushes its streams: the plain demo's buffered bytes, which the server
// writes itself later, must not go into the file from the child as well.
TEST_F(FilesTest, ExitOfAForkedChildLeavesTheRecordingsAlone) {
    SVR_RegisterFinishAtExit();
    ASSERT_TRUE(Start(0));
    Send(0, Pattern(200), 3);
    ASSERT_EQ(fflush(records[0].handle), 0);
    Send(0, Pattern(300), 4); // in the stdio buffer at the fork
    const std::vector<uint8_t> before = fakehost::ReadFileBytes(DemoPath("demo.dm_84"));
    for (bool finishFirst : {true, false}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (finishFirst)
                SVR_FinishAtExit();
            fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(fakehost::ReadFileBytes(DemoPath("demo.dm_84")), before) << "the child wrote into the demo";
    }
    EXPECT_TRUE(records[0].recording);
    Send(0, Pattern(100), 5);
    SVR_FinishAtExit();
    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    EXPECT_TRUE(demo.endMarker);
    ASSERT_EQ(demo.blocks.size(), 4u);
    EXPECT_EQ(demo.blocks[1].sequence, 3);
    EXPECT_EQ(demo.blocks[2].sequence, 4);
    EXPECT_EQ(demo.blocks[3].sequence, 5);
}

// What each close and write of a stream did, in order, for all streams.
std::vector<std::string> streamLog;
bool exitInsideAWrite;

struct LoggedStream {
    int slot;
};

FILE *OpenLogged(LoggedStream *stream) {
    cookie_io_functions_t io = {};
    io.write = [](void *cookie, const char *, size_t size) -> ssize_t {
        const int slot = static_cast<LoggedStream *>(cookie)->slot;
        streamLog.push_back("write " + std::to_string(slot) + " " + std::to_string(size));
        if (exitInsideAWrite) {
            // The process exits from a signal handler that interrupted this write.
            exitInsideAWrite = false;
            SVR_FinishAtExit();
        }
        return static_cast<ssize_t>(size);
    };
    io.close = [](void *cookie) -> int {
        streamLog.push_back("close " + std::to_string(static_cast<LoggedStream *>(cookie)->slot));
        return 0;
    };
    return fopencookie(stream, "w", io);
}

// The finish goes in slot order; the file whose write the exit interrupted
// is left as it is (its stream may be in the middle of a change), with the
// failure line of a stop.
TEST_F(FilesTest, ExitInTheMiddleOfAWriteLeavesThatFileAlone) {
    LoggedStream streams[MAX_RECORDS];
    for (int slot : {6, 2, 4}) {
        streams[slot].slot = slot;
        records[slot].handle = OpenLogged(&streams[slot]);
        setvbuf(records[slot].handle, nullptr, _IONBF, 0);
        records[slot].recording = qtrue;
        SVR_Opened(&records[slot]);
        snprintf(records[slot].filename, sizeof(records[slot].filename), "s%d.dm_84", slot);
        SVR_Write(&records[slot], "gamestate", 9);
    }
    streamLog.clear();
    exitInsideAWrite = true;
    std::vector<uint8_t> body = Pattern(100);
    msg_t msg = MakeMessage(body);
    SVR_WriteBlock(&records[4], 9, msg.data, msg.cursize);

    EXPECT_EQ(streamLog, (std::vector<std::string>{"write 4 4", "write 2 4", "write 2 4", "close 2", "write 6 4",
                                                   "write 6 4", "close 6"}));
    EXPECT_EQ(ConsoleLines(),
              Lines{"Failed to finish s4.dm_84: the server exited during a write, the demo may be cut short."});
    EXPECT_FALSE(records[4].recording);
    fclose(records[4].handle);
}

// An exit during the close of a stopping demo (its `recording` already
// cleared): the finish says that demo may be cut short, and its metadata
// file that it failed, instead of nothing and "recording".
TEST_F(FilesTest, ExitDuringTheCloseOfAStopSaysSo) {
    static bool exitInsideTheClose;
    cookie_io_functions_t io = {};
    io.write = [](void *, const char *, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    io.close = [](void *) -> int {
        if (exitInsideTheClose) {
            exitInsideTheClose = false;
            SVR_FinishAtExit(); // the process exits from a signal handler that interrupted the close
        }
        return 0;
    };
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    record_t *record = &records[5];
    fakehost::MakeRecordable(5);
    record->handle = fopencookie(nullptr, "w", io);
    ASSERT_NE(record->handle, nullptr);
    record->recording = qtrue;
    SVR_Opened(record);
    snprintf(record->filename, sizeof(record->filename), "s5.dm_84");
    SVR_MetadataStart(record, fakehost::Client(5));
    SVR_Write(record, "gamestate", 9);
    exitInsideTheClose = true;
    SVR_StopRecording(record);
    ASSERT_FALSE(ConsoleLines().empty());
    EXPECT_EQ(ConsoleLines()[0],
              "Failed to finish s5.dm_84: the server exited during a write, the demo may be cut short.");
    const std::vector<uint8_t> text = fakehost::ReadFileBytes(DemoPath("s5.dm_84.json"));
    const std::string json(text.begin(), text.end());
    EXPECT_NE(json.find("\"state\": \"failed\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"error\": \"the server exited during a write\""), std::string::npos) << json;
}

} // namespace
