// The side file of a recording's keyframes when the storage refuses it: a
// name that cannot be made, and the process's file size limit reached by the
// next entry. Either way one line, the demo records on, and the side file
// holds whole entries only (or is not there).
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "demo_file.h"

using fakehost::Client;
using fakehost::ConsoleLines;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

constexpr int FRAME_MS = 50;
constexpr size_t ENTRY_OVERHEAD = 44; // an entry's head and checksum

// Like the host: a received message makes the next snapshot a delta
// against the last message sent, unless the recorder drops it.
void HostExecute(client_t *cl, msg_t *) {
    cl->deltaMessage = cl->netchan.outgoingSequence - 1;
}
void HostTransmit(client_t *client, msg_t *) {
    client->netchan.outgoingSequence++;
}

int sizeSignals;

class KeyframeFileTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        SV_ExecuteClientMessage = HostExecute;
        SV_Netchan_Transmit = HostTransmit;
        client = fakehost::MakeRecordable(slot);
        client->netchan.outgoingSequence = 1;
        client->deltaMessage = -1;
        SetCvar(svr_keyframes, "2"); // a keyframe every 40 frames
        // A game state of some 20 KB, changed before each keyframe below, so
        // that every entry stores it.
        fakehost::SetConfigString(20, std::string(20000, 'x'));
    }

    // One server frame with a small snapshot to the client.
    void Frame() {
        time += FRAME_MS;
        SV_RunFrame(time);
        msg_t incoming = {};
        SVR_ExecuteClientMessage(client, &incoming);
        storage = Pattern(16, client->netchan.outgoingSequence);
        storage.push_back(0);
        msg_t msg = MakeMessage(storage);
        msg.cursize = 16;
        SVR_Netchan_Transmit(client, &msg);
    }
    void Frames(int n) {
        for (int i = 0; i < n; i++)
            Frame();
    }
    std::string SideFile() const { return DemoPath(std::string(records[slot].filename) + ".keys"); }
    // The sizes of the whole entries of a plain side file.
    static std::vector<uint32_t> EntrySizes(const std::vector<uint8_t> &file) {
        std::vector<uint32_t> sizes;
        size_t at = 0;
        while (at + ENTRY_OVERHEAD <= file.size() && std::memcmp(&file[at], "SVRK", 4) == 0) {
            uint32_t size;
            std::memcpy(&size, &file[at + 8], 4);
            if (at + size > file.size())
                break;
            sizes.push_back(size);
            at += size;
        }
        EXPECT_EQ(at, file.size()) << "only whole entries";
        return sizes;
    }

    const int slot = 2;
    client_t *client = nullptr;
    int time = 100000;
    std::vector<uint8_t> storage;
};

// A name the side file cannot take (a folder holds the temporary name): one
// line at the first keyframe, no side file, nothing more tried; the demo goes on.
TEST_F(KeyframeFileTest, ASideFileThatCannotBeMadeIsOneLine) {
    SVR_Record(client, START_NOW);
    ASSERT_TRUE(records[slot].recording);
    const std::string name = records[slot].filename;
    const std::string temporary = DemoDir() + "." + name + ".keys.tmp";
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    fakehost::ClearConsole();
    Frames(150); // keyframes at 40, 80 and 120 frames
    EXPECT_EQ(ConsoleLines(),
              (Lines{"Failed to write the keyframes of " + name + ": Is a directory, recording on without them."}));
    EXPECT_FALSE(fakehost::FileExists(SideFile()));
    EXPECT_TRUE(records[slot].recording);
    SVR_StopRecord(client);
    const DemoFile demo = ReadDemo(DemoPath(name));
    EXPECT_TRUE(demo.endMarker);
    EXPECT_EQ(demo.blocks.size(), 151u);
    rmdir(temporary.c_str());
}

// The next entry would pass the file size limit: it is not written (a write
// past the limit would end the server), one line, and the side file keeps the
// entries before it; the demo, well within the limit, records on.
TEST_F(KeyframeFileTest, AnEntryPastTheSizeLimitIsOneLineAndTheFileStaysWhole) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    sizeSignals = 0;
    auto oldHandler = signal(SIGXFSZ, [](int) { sizeSignals++; });
    SVR_Record(client, START_NOW);
    ASSERT_TRUE(records[slot].recording);
    const std::string name = records[slot].filename;
    fakehost::SetConfigString(20, std::string(20000, 'z'));
    Frames(45); // the first keyframe, its entry written in the frame after
    const std::vector<uint8_t> first = fakehost::ReadFileBytes(SideFile());
    ASSERT_EQ(EntrySizes(first).size(), 2u) << "the start and the first keyframe";
    ASSERT_GT(first.size(), 20000u);
    // Room for the demo's next seconds, not for a second stored game state.
    const struct rlimit small = {static_cast<rlim_t>(first.size() + 10000), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    fakehost::SetConfigString(20, std::string(20000, 'y'));
    fakehost::ClearConsole();
    Frames(80); // two more keyframes
    SVR_StopRecord(client);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(sizeSignals, 0);
    Lines said;
    for (const std::string &line : ConsoleLines())
        if (line.find("keyframes") != std::string::npos)
            said.push_back(line);
    EXPECT_EQ(said,
              (Lines{"Failed to write the keyframes of " + name + ": File too large, recording on without them."}));
    EXPECT_EQ(fakehost::ReadFileBytes(SideFile()), first);
    const DemoFile demo = ReadDemo(DemoPath(name));
    EXPECT_TRUE(demo.endMarker);
    EXPECT_EQ(demo.blocks.size(), 126u);
}

} // namespace
