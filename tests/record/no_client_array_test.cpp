// Before its first map start the host has no client array (svs->clients is
// null) while its console already runs commands: no client is active, and
// nothing reads through the null pointer.
#include "demo_file.h"

using fakehost::ConsoleLines;
using fakehost::RunCommand;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

class NoClientArrayTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        SVR_Init(); // registers the commands
        array = svs->clients;
        svs->clients = nullptr;
        fakehost::ClearConsole();
    }
    void TearDown() override {
        svs->clients = array; // the fake host frees it
        RecorderTest::TearDown();
    }
    client_t *array = nullptr;
};

TEST_F(NoClientArrayTest, CommandsAnswerNotActiveForEverySlot) {
    SetCvar(sv_maxclients, "70");
    // A connected flag alone (a stale one, say) does not make a slot active.
    records[3].connected = qtrue;
    for (const char *command : {"record", "stoprecord"}) {
        for (const char *slot : {"0", "3", "50", "63"}) {
            SCOPED_TRACE(std::string(command) + " " + slot);
            fakehost::ClearConsole();
            RunCommand({command, slot});
            EXPECT_EQ(ConsoleLines(), (Lines{std::string("Client ") + slot + " is not active."}));
        }
    }
    EXPECT_FALSE(records[3].recording);
}

TEST_F(NoClientArrayTest, LookupsFindNoClient) {
    EXPECT_EQ(GetClient(&records[0]), nullptr);
    EXPECT_EQ(GetClient(&records[63]), nullptr);
    EXPECT_EQ(GetRecord(array), nullptr);
    EXPECT_EQ(GetRecord(&array[5]), nullptr);
}

TEST_F(NoClientArrayTest, GameEventsStartNothingAndOnlyForward) {
    SetCvar(svr_autoRecord, "1");
    SetCvar(gamestate, "0");
    records[2].connected = qtrue;
    SVR_VM_Call(nullptr, GAME_CLIENT_BEGIN, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    svr.gameState = GS_WARMUP;
    SVR_VM_Call(nullptr, GAME_RUN_FRAME, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); // into play: start all
    SVR_VM_Call(nullptr, GAME_CLIENT_CONNECT, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    SVR_VM_Call(nullptr, GAME_CLIENT_DISCONNECT, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    SVR_VM_Call(nullptr, GAME_SHUTDOWN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (const record_t &record : records)
        EXPECT_FALSE(record.recording);
    EXPECT_EQ(fakehost::Seen().vmCalls.size(), 5u);
    EXPECT_EQ(ConsoleLines(), Lines{});
}

TEST_F(NoClientArrayTest, MessagesOnlyForward) {
    std::vector<uint8_t> storage = Pattern(10);
    msg_t msg = MakeMessage(storage);
    SVR_Netchan_Transmit(&array[0], &msg);
    SVR_ExecuteClientMessage(&array[0], &msg);
    ASSERT_EQ(fakehost::Seen().transmitted.size(), 1u);
    EXPECT_EQ(fakehost::Seen().transmitted[0].second, 10);
    EXPECT_EQ(fakehost::Seen().executed.size(), 1u);
}

} // namespace
