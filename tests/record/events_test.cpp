// Reaction to the host's calls into the game module: forwarding, game start
// and shutdown, client connect, begin and disconnect, the per-frame automatic
// starts and the stop after intermission.
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>

#include "demo_file.h"

using fakehost::Client;
using fakehost::Console;
using fakehost::ConsoleLines;
using fakehost::FileExists;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

// The vm pointer is a made-up address that must only be passed along, never followed. The nine
// zeros fill up the twelve argument words that SVR_VM_Call takes after the call number.
int Call(int callnum, int a1 = 0, int a2 = 0, int a3 = 0) {
    return SVR_VM_Call(reinterpret_cast<vm_t *>(0x1234), callnum, a1, a2, a3, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

bool AllZero(const void *bytes, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size; i++)
        if (p[i])
            return false;
    return true;
}

// Files named by slot, so the console lines show which slot stopped.
class EventsTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        // Replaces the template "demo" of the base fixture, so it has to run after
        // RecorderTest::SetUp. Slot 4 then records to s04.dm_84, which is the name that Name(4)
        // builds.
        SetCvar(svr_demoName, "s%p");
    }
    std::string Name(int slot) const {
        char name[32];
        snprintf(name, sizeof(name), "s%02d.dm_84", slot);
        return name;
    }
    // Reads the file back from disk, so it is true only once the end marker has really been
    // written out and nothing follows it.
    bool Ended(int slot) const { return ReadDemo(DemoPath(Name(slot))).endMarker; }
    // A game start as the host makes it, then the demo directory of the fixture.
    void InitGame() {
        // GAME_INIT builds svr.demoPath from the home path and game directory settings, so the
        // fixture's directory must be put back afterwards, not before.
        Call(GAME_INIT, 0, 0, 0);
        fakehost::SetDemoPath(DemoDir());
    }
    // The setting is changed before the call because the frame handler compares it with the state
    // remembered in svr.gameState. A second frame with the same state is therefore no change.
    void Frame(const char *state, int serverTime) {
        SetCvar(gamestate, state);
        Call(GAME_RUN_FRAME, serverTime);
    }
};

// --- forwarding --------------------------------------------------------------

TEST_F(EventsTest, EveryCallIsForwardedWithItsWordsAndResult) {
    // Mixes call numbers that have a handler with unknown, negative and extreme ones, as
    // forwarding must not depend on the number.
    int callnums[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1000, -1, -8, INT_MIN};
    vm_t *vm = reinterpret_cast<vm_t *>(0xdead0);
    int result = 7;
    for (int callnum : callnums) {
        SCOPED_TRACE(callnum);
        // The result goes up with each call, starting at 8, so a fixed or left-over return value
        // cannot pass.
        fakehost::Seen().vmCallResult = ++result;
        // Client numbers far outside the table, so that the handlers leave the slots alone.
        int w[12] = {-5000 - callnum, 1, 0, 44, 55, 66, 77, 88, 99, -10, INT_MAX, INT_MIN};
        // The client word is -5000 for call 0 and -6000 for call 1000. For INT_MIN it is
        // 2147478648, which still fits into an int.
        EXPECT_EQ(SVR_VM_Call(vm, callnum, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]),
                  result);
        // A forwarded call is logged as the call number followed by its twelve words, thirteen
        // values in all.
        std::vector<int> expected{callnum};
        expected.insert(expected.end(), std::begin(w), std::end(w));
        EXPECT_EQ(fakehost::Seen().vmCalls.back(), expected);
    }
    EXPECT_EQ(fakehost::Seen().vmCalls.size(), std::size(callnums));
}

// Loaded after the server had started, the recorder never fetched its
// settings: every game event is only forwarded, and nothing reads a handle.
TEST_F(EventsTest, BeforeTheSettingsAreFetchedEveryCallOnlyForwards) {
    // The handles are globals that later tests need as well. They are put back by index at the
    // end, so the order here must match the assignments there.
    cvar_t *const handles[] = {sv_maxclients, fs_basegame,    fs_basepath,  fs_homepath,  fs_gamedirvar, gamestate,
                               mapname,       svr_autoRecord, svr_demoName, svr_compress, svr_noPrint};
    // With null handles, a handler that read any setting would crash here instead of passing
    // unnoticed.
    sv_maxclients = fs_basegame = fs_basepath = fs_homepath = fs_gamedirvar = gamestate = mapname = nullptr;
    svr_autoRecord = svr_demoName = svr_compress = svr_noPrint = nullptr;
    settingsFetched = qfalse;
    const svrState_t svrBefore = svr;
    // Slot 1 is made ready to record, so that a missing recording is due to the settings and not
    // to the slot.
    fakehost::MakeRecordable(1);
    const size_t callsBefore = fakehost::Seen().vmCalls.size();
    for (int callnum :
         {GAME_INIT, GAME_CLIENT_CONNECT, GAME_CLIENT_BEGIN, GAME_RUN_FRAME, GAME_CLIENT_DISCONNECT, GAME_SHUTDOWN})
        Call(callnum, 1, 1, 0);
    EXPECT_EQ(fakehost::Seen().vmCalls.size(), callsBefore + 6);
    EXPECT_EQ(memcmp(&svr, &svrBefore, sizeof(svr)), 0);
    EXPECT_FALSE(records[1].recording);
    // The checks above are all EXPECT, which carry on after a failure. An ASSERT would return
    // early and leave the null handles to the tests that follow.
    sv_maxclients = handles[0], fs_basegame = handles[1], fs_basepath = handles[2], fs_homepath = handles[3];
    fs_gamedirvar = handles[4], gamestate = handles[5], mapname = handles[6], svr_autoRecord = handles[7];
    svr_demoName = handles[8], svr_compress = handles[9], svr_noPrint = handles[10];
    settingsFetched = qtrue;
}

TEST_F(EventsTest, CallsWithoutAHandlerOrWithAClientOutsideTheTableOnlyForward) {
    ASSERT_TRUE(Start(0));
    records[0].waiting = qfalse;
    SetCvar(svr_autoRecord, "1");
    fakehost::MakeRecordable(1);
    SetCvar(gamestate, "3");
    // The copies are taken after the whole setup, so any difference found later comes from the
    // forwarded calls alone.
    const svrState_t svrBefore = svr;
    std::vector<record_t> before(records, records + MAX_RECORDS);
    fakehost::ClearConsole();

    // Compares the state byte by byte, so a change to any field shows up without being listed
    // here. It is asked after each call, which names the one at fault.
    auto unchanged = [&] {
        return memcmp(&svr, &svrBefore, sizeof(svr)) == 0 && memcmp(records, before.data(), sizeof(records)) == 0 &&
               Console().empty();
    };
    for (int callnum : {4, 6, 7, 9, 14, 15, -1, INT_MIN}) {
        Call(callnum, 0, 1, 0);
        EXPECT_TRUE(unchanged()) << "call " << callnum;
    }
    for (int callnum : {GAME_CLIENT_CONNECT, GAME_CLIENT_BEGIN, GAME_CLIENT_DISCONNECT}) {
        // Slots run from 0 to 63, so -1 and 64 are the nearest numbers outside on either side, and
        // the INT limits catch arithmetic on the number before it is checked.
        for (int clientNum : {-1, 64, 65, INT_MIN, INT_MAX}) {
            Call(callnum, clientNum, 1, 0);
            EXPECT_TRUE(unchanged()) << "call " << callnum << " client " << clientNum;
        }
    }
    // Eight calls without a handler, then three handled calls with five client numbers each. Start
    // does not count, as it goes straight to SVR_Record.
    EXPECT_EQ(fakehost::Seen().vmCalls.size(), 8u + 15u);
}

// Every handler has done its work before the game module sees the event.
std::vector<bool> recordingWhenForwarded;
// Takes the place of VM_Call and notes the flag of slot 6 at the moment the event arrives. A plain
// function pointer cannot capture anything, so the notes go into a global vector, which the test
// empties first.
int RecordingSeenByGame(vm_t *, int, ...) {
    recordingWhenForwarded.push_back(records[6].recording);
    return 0;
}

TEST_F(EventsTest, HandlersRunBeforeTheGameModule) {
    recordingWhenForwarded.clear();
    VM_Call = RecordingSeenByGame;
    SetCvar(svr_autoRecord, "1");
    fakehost::MakeRecordable(6);
    Call(GAME_CLIENT_BEGIN, 6);
    Call(GAME_CLIENT_DISCONNECT, 6);
    // Begin has already started the recording when the game hears of it, and disconnect has
    // already stopped it. Forwarding first would give false, true.
    EXPECT_EQ(recordingWhenForwarded, (std::vector<bool>{true, false}));
}

// --- game start --------------------------------------------------------------

std::string LocalTimeNow() {
    char text[32];
    time_t now = time(nullptr);
    // The format always gives 17 characters for a four-digit year: ten for the date, one hyphen
    // and six for the time.
    strftime(text, sizeof(text), "%Y-%m-%d-%H%M%S", localtime(&now));
    return text;
}

TEST_F(EventsTest, GameStartSetsTheGameState) {
    SetCvar(fs_homepath, "/srv/q");
    // With an empty game directory the path falls back to etmain, as the expected demoPath shows.
    SetCvar(fs_gamedirvar, "");
    svr.intermissionTime = 1234;
    svr.demoCounter = 9;
    svr.gameState = GS_PLAYING;

    // A restart before any game counts as a game start.
    std::string early = LocalTimeNow();
    Call(GAME_INIT, 100, 200, 1);
    std::string late = LocalTimeNow();
    EXPECT_TRUE(svr.gameInitialized);
    EXPECT_STREQ(svr.demoPath, "/srv/q/etmain/demos/");
    // The check starts at the terminator and runs to the end of the array, so no remains of an
    // earlier, longer path may stay behind it.
    EXPECT_TRUE(AllZero(svr.demoPath + strlen(svr.demoPath), sizeof(svr.demoPath) - strlen(svr.demoPath)));
    EXPECT_TRUE(svr.demoPathComplete);
    EXPECT_EQ(svr.demoCounter, 0);
    EXPECT_EQ(svr.gameState, GS_INITIALIZE);
    EXPECT_EQ(svr.intermissionTime, 1234) << "a game start leaves the intermission clock alone";
    ASSERT_EQ(strlen(svr.gameTime), 17u);
    // The clock may move on to the next second during the call, so the time taken before it and
    // the one taken after it are both accepted.
    EXPECT_TRUE(svr.gameTime == early || svr.gameTime == late) << svr.gameTime;
    EXPECT_EQ(Console(), "");

    // A restart of a running game changes nothing.
    strcpy(svr.gameTime, "marker");
    svr.demoCounter = 5;
    svr.gameState = GS_WARMUP;
    SetCvar(fs_homepath, "/elsewhere");
    // The third argument marks a restart. It is obeyed this time because the first call has set
    // svr.gameInitialized.
    Call(GAME_INIT, 0, 0, 1);
    EXPECT_STREQ(svr.gameTime, "marker");
    EXPECT_STREQ(svr.demoPath, "/srv/q/etmain/demos/");
    EXPECT_EQ(svr.demoCounter, 5);
    EXPECT_EQ(svr.gameState, GS_WARMUP);

    // A new game reads the home path and game directory anew.
    Call(GAME_INIT, 0, 0, 0);
    // Comparing with a marker shows that the time was written again. Two real times could be equal
    // if both calls fell into the same second.
    EXPECT_STRNE(svr.gameTime, "marker");
    EXPECT_EQ(strlen(svr.gameTime), 17u);
    EXPECT_STREQ(svr.demoPath, "/elsewhere/etmain/demos/");
    EXPECT_EQ(svr.demoCounter, 0);
    EXPECT_EQ(svr.gameState, GS_INITIALIZE);
}

TEST_F(EventsTest, GameDirectoryIsCutTo31Characters) {
    SetCvar(fs_homepath, "/h");
    // Lengths of 31 and 32 sit on either side of the limit. The last name has 36 characters and
    // loses its final five, "56789".
    struct {
        std::string game;
        std::string dir;
    } cases[] = {
        {"nq", "nq"},
        {std::string(31, 'x'), std::string(31, 'x')},
        {std::string(32, 'y'), std::string(31, 'y')},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto &c : cases) {
        SetCvar(fs_gamedirvar, c.game);
        Call(GAME_INIT, 0, 0, 0);
        EXPECT_EQ(std::string(svr.demoPath), "/h/" + c.dir + "/demos/");
    }
}

TEST_F(EventsTest, NewGameLeavesRunningRecordingsAlone) {
    ASSERT_TRUE(Start(3));
    // A new game resets the shared state in svr but must not touch the records table, or the open
    // file of slot 3 would be lost.
    Call(GAME_INIT, 0, 0, 0);
    EXPECT_TRUE(records[3].recording);
    EXPECT_TRUE(records[3].connected);
}

TEST_F(EventsTest, DemoDirectoryTooLongRefusesEveryStart) {
    SVR_Init(); // registers the commands
    // 300 characters alone are more than the 255 that the demo path can hold, whatever the length
    // of the temporary directory.
    SetCvar(fs_homepath, dir.path() + "/" + std::string(300, 'h'));
    SetCvar(fs_gamedirvar, "");
    Call(GAME_INIT, 0, 0, 0);
    // The overflow is reported once, while the path is built. Later starts look at
    // demoPathComplete and print the refusal instead.
    EXPECT_EQ(ConsoleLines(), Lines{"SVR_SCatF: Buffer overflow."});
    EXPECT_FALSE(svr.demoPathComplete);

    const std::string refusal = "Not recording: the demo directory does not fit into 255 characters.";
    fakehost::MakeRecordable(0);
    fakehost::MakeRecordable(1);
    // The second round shows that a refusal leaves nothing behind that would change the next
    // answer, for the command as well as for a client's begin.
    for (int attempt = 0; attempt < 2; attempt++) {
        fakehost::ClearConsole();
        fakehost::RunCommand({"record", "0"});
        EXPECT_EQ(ConsoleLines(), Lines{refusal});

        fakehost::ClearConsole();
        SetCvar(svr_autoRecord, "1");
        Call(GAME_CLIENT_BEGIN, 1);
        EXPECT_EQ(ConsoleLines(), Lines{refusal});
        SetCvar(svr_autoRecord, "0");
    }
    // Start all tries every recordable slot once.
    SetCvar(svr_autoRecord, "1");
    // Moves the remembered state to warm-up first, so that the frame with "1" is a change into the
    // countdown and triggers the start of all slots.
    Frame("2", 10);
    fakehost::ClearConsole();
    Frame("1", 20);
    EXPECT_EQ(ConsoleLines(), (Lines{refusal, refusal}));
    SetCvar(svr_autoRecord, "0");
    EXPECT_FALSE(records[0].recording);
    EXPECT_FALSE(records[1].recording);
    // A refused start must end before it names a file or uses up a number of the demo counter.
    EXPECT_EQ(records[0].filename[0], '\0');
    EXPECT_EQ(svr.demoCounter, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing created";

    // The next game with a directory that fits records again.
    SetCvar(fs_homepath, dir.path());
    SetCvar(fs_gamedirvar, "g");
    // Only the game directory is made here. The demos directory below it is left to the recorder,
    // and the file check at the end proves that it was created.
    ASSERT_EQ(mkdir((dir.path() + "/g").c_str(), 0700), 0);
    Call(GAME_INIT, 0, 0, 0);
    EXPECT_TRUE(svr.demoPathComplete);
    fakehost::ClearConsole();
    fakehost::RunCommand({"record", "0"});
    EXPECT_EQ(ConsoleLines(), Lines{"Recording to s00.dm_84"});
    EXPECT_TRUE(FileExists(dir.path() + "/g/demos/s00.dm_84"));
}

// --- game shutdown -------------------------------------------------------------

TEST_F(EventsTest, ShutdownForARestartChangesNothing) {
    ASSERT_TRUE(Start(2));
    fakehost::MakeRecordable(7);
    const svrState_t svrBefore = svr;
    std::vector<record_t> before(records, records + MAX_RECORDS);
    fakehost::ClearConsole();
    // A first argument other than zero marks a shutdown for a restart, after which the recordings
    // go on.
    Call(GAME_SHUTDOWN, 1);
    EXPECT_EQ(memcmp(records, before.data(), sizeof(records)), 0);
    EXPECT_EQ(memcmp(&svr, &svrBefore, sizeof(svr)), 0);
    EXPECT_EQ(Console(), "");
}

TEST_F(EventsTest, ShutdownStopsEveryRecordingInSlotOrderAndClearsTheTable) {
    // Started in another order, one beyond sv_maxclients, all from the console's side.
    ASSERT_EQ(svr_autoRecord->integer, 0);
    for (int slot : {5, 0, 63, 2})
        ASSERT_TRUE(Start(slot));
    // Slot 9 is connected but not recording, so it must be cleared without a line on the console.
    fakehost::MakeRecordable(9);
    // Slots 5 and 63 now lie beyond sv_maxclients. They must be stopped all the same, so shutdown
    // has to walk the whole table and not just the slots in use.
    SetCvar(sv_maxclients, "4");
    fakehost::ClearConsole();
    Call(GAME_SHUTDOWN, 0);
    EXPECT_EQ(ConsoleLines(), (Lines{"Stopped demo s00.dm_84", "Stopped demo s02.dm_84", "Stopped demo s05.dm_84",
                                     "Stopped demo s63.dm_84"}));
    for (int slot : {0, 2, 5, 63})
        EXPECT_TRUE(Ended(slot)) << slot;
    EXPECT_TRUE(AllZero(records, sizeof(records)));

    // No slot is connected until its next connect.
    SetCvar(svr_autoRecord, "1");
    // The client itself is still active, but clearing the table has removed the connected flag,
    // and begin starts nothing without it.
    Call(GAME_CLIENT_BEGIN, 9);
    EXPECT_FALSE(records[9].recording);
    Call(GAME_CLIENT_CONNECT, 9, 0, 0);
    Call(GAME_CLIENT_BEGIN, 9);
    EXPECT_TRUE(records[9].recording);
}

// --- clients -------------------------------------------------------------------

TEST_F(EventsTest, ConnectStopsARecordingOnlyForAFirstConnection) {
    ASSERT_TRUE(Start(4));
    fakehost::ClearConsole();
    // Start has left the slot connected, so this call is a repeated connect of the same client and
    // the demo carries on.
    Call(GAME_CLIENT_CONNECT, 4, 0, 0);
    EXPECT_TRUE(records[4].recording);
    EXPECT_EQ(Console(), "");

    // The flag is cleared by hand to get a slot that records without being connected, the one case
    // in which connect has to stop a demo.
    records[4].connected = qfalse;
    Call(GAME_CLIENT_CONNECT, 4, 1, 0);
    EXPECT_FALSE(records[4].recording);
    EXPECT_TRUE(records[4].connected);
    EXPECT_EQ(ConsoleLines(), Lines{"Stopped demo s04.dm_84"});
    EXPECT_TRUE(Ended(4));

    // A slot that was never seen becomes connected, with any firstTime.
    Call(GAME_CLIENT_CONNECT, 8, 1, 1);
    Call(GAME_CLIENT_CONNECT, 10, 0, 0);
    EXPECT_TRUE(records[8].connected);
    EXPECT_TRUE(records[10].connected);
}

TEST_F(EventsTest, BeginStartsARecordingOnlyWhenEverythingHolds) {
    // The first row meets every condition and each later row changes a single field of it, so a
    // wrong result points at one condition.
    struct {
        const char *what;
        const char *autorecord;
        clientState_t state;
        bool connected;
        const char *gamestate;
        bool starts;
    } cases[] = {
        {"play", "1", CS_ACTIVE, true, "0", true},
        {"warm-up countdown", "1", CS_ACTIVE, true, "1", true},
        {"any non-zero autorecord", "-3", CS_ACTIVE, true, "0", true},
        {"autorecord off", "0", CS_ACTIVE, true, "0", false},
        {"client primed", "1", CS_PRIMED, true, "0", false},
        {"not connected", "1", CS_ACTIVE, false, "0", false},
        {"warm-up", "1", CS_ACTIVE, true, "2", false},
        {"intermission", "1", CS_ACTIVE, true, "3", false},
        {"initialising", "1", CS_ACTIVE, true, "-1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakehost::ClearConsole();
        SetCvar(svr_autoRecord, c.autorecord);
        SetCvar(gamestate, c.gamestate);
        fakehost::MakeRecordable(1);
        // Overrides what MakeRecordable has just set up, so these two lines must stay below it.
        Client(1)->state = c.state;
        records[1].connected = c.connected ? qtrue : qfalse;
        Call(GAME_CLIENT_BEGIN, 1);
        EXPECT_EQ(records[1].recording, c.starts ? qtrue : qfalse);
        EXPECT_EQ(Console(), c.starts ? "Recording to s01.dm_84\n" : "");
        // Each row must start with an idle slot and no file, as the console check expects the
        // plain name s01.dm_84 every time. The metadata is flushed before the removal so that no
        // pending .json file appears afterwards.
        SVR_StopRecord(Client(1));
        SVR_MetadataFlushAll();
        remove(DemoPath(Name(1)).c_str());
        remove(DemoPath(Name(1) + ".json").c_str());
    }

    // A slot already recording goes on in the same file.
    SetCvar(svr_autoRecord, "1");
    SetCvar(gamestate, "0");
    ASSERT_TRUE(Start(1));
    FILE *handle = records[1].handle;
    fakehost::ClearConsole();
    Call(GAME_CLIENT_BEGIN, 1);
    // The same stream pointer and a silent console show that the file was neither closed nor
    // opened anew.
    EXPECT_EQ(records[1].handle, handle);
    EXPECT_EQ(Console(), "");
}

TEST_F(EventsTest, DisconnectClearsConnectedAndStopsTheRecording) {
    ASSERT_TRUE(Start(2));
    fakehost::MakeRecordable(3);
    fakehost::ClearConsole();
    // Slot 3 is connected but idle, so only its flag changes. Slot 2 below covers the case with a
    // demo to close.
    Call(GAME_CLIENT_DISCONNECT, 3);
    EXPECT_FALSE(records[3].connected);
    EXPECT_EQ(Console(), "");

    Call(GAME_CLIENT_DISCONNECT, 2);
    EXPECT_FALSE(records[2].connected);
    EXPECT_FALSE(records[2].recording);
    EXPECT_EQ(ConsoleLines(), Lines{"Stopped demo s02.dm_84"});
    EXPECT_TRUE(Ended(2));
}

// --- frames ----------------------------------------------------------------------

TEST_F(EventsTest, ChangesIntoPlayOrCountdownStartAll) {
    // Two states are left out on purpose: "3" would set the intermission clock, which is expected
    // to stay 0 here, and "-1" is the state InitGame leaves behind, so it would be no change.
    struct {
        const char *into;
        bool startsAll;
    } cases[] = {{"0", true}, {"1", true}, {"2", false}, {"4", false}, {"5", false}, {"6", false}, {"-7", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.into);
        // Puts the remembered state back to GS_INITIALIZE, so that the frame of every row is a
        // change.
        InitGame();
        SetCvar(svr_autoRecord, "1");
        fakehost::MakeRecordable(0);
        Frame(c.into, 1000);
        // The number is stored as it is, even for a value such as -7 that has no meaning to the
        // recorder.
        EXPECT_EQ(svr.gameState, atoi(c.into));
        EXPECT_EQ(svr.intermissionTime, 0);
        EXPECT_EQ(records[0].recording, c.startsAll ? qtrue : qfalse);
        SVR_StopRecord(Client(0));
        remove(DemoPath(Name(0)).c_str());
    }
}

TEST_F(EventsTest, StartAllRunsOnEveryChangeIntoPlayAndLeavesRecordingSlotsAlone) {
    InitGame();
    SetCvar(svr_autoRecord, "1");
    fakehost::MakeRecordable(0);
    Frame("1", 100);
    ASSERT_TRUE(records[0].recording);
    FILE *handle = records[0].handle;

    // Slot 3 becomes recordable only after the start of all slots has run, so it has to wait for
    // the next change, from "1" to "0".
    fakehost::MakeRecordable(3);
    Frame("1", 150); // no change: nothing
    EXPECT_FALSE(records[3].recording);
    fakehost::ClearConsole();
    Frame("0", 200);
    EXPECT_TRUE(records[3].recording);
    EXPECT_EQ(records[0].handle, handle);
    EXPECT_EQ(ConsoleLines(), Lines{"Recording to s03.dm_84"});

    // Turning automatic recording on starts nothing until the next change.
    SVR_StopRecord(Client(0));
    SetCvar(svr_autoRecord, "0");
    // The change into "1" is used up while automatic recording is off. Turning it on afterwards
    // finds the same state again and starts nothing.
    Frame("1", 300);
    SetCvar(svr_autoRecord, "1");
    Frame("1", 400);
    EXPECT_FALSE(records[0].recording);
    // This is a change, but not one into play or countdown. It only prepares the next frame, whose
    // "0" counts as a change again.
    Frame("-1", 500);
    EXPECT_EQ(svr.gameState, GS_INITIALIZE);
    EXPECT_FALSE(records[0].recording);
    Frame("0", 600);
    EXPECT_TRUE(records[0].recording);
    // Turning it off stops nothing.
    SetCvar(svr_autoRecord, "0");
    Frame("1", 700);
    EXPECT_TRUE(records[0].recording);
}

TEST_F(EventsTest, StartAllVisitsOnlySlotsBelowMaxClientsAndNeverBeyond63) {
    InitGame();
    SetCvar(svr_autoRecord, "1");
    for (int slot : {0, 2, 3, 4})
        fakehost::MakeRecordable(slot);
    fakehost::MakeRecordable(1);
    // Slot 1 is below sv_maxclients but its client is not active yet, so it has to be passed over
    // without a message.
    Client(1)->state = CS_CONNECTED;
    SetCvar(sv_maxclients, "4");
    Frame("0", 100);
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to s00.dm_84", "Recording to s02.dm_84", "Recording to s03.dm_84"}));
    EXPECT_FALSE(records[4].recording);

    // Frees the slots from the first half so that each of them can start again in the second.
    SV_StopRecordAll();
    fakehost::ClearConsole();
    for (int slot : {62, 63, 64})
        fakehost::MakeRecordable(slot);
    // The limit is now larger than the table. Client 64 is ready as well, so a loop bounded by
    // sv_maxclients alone would run past the last record.
    SetCvar(sv_maxclients, "70");
    Frame("1", 200);
    EXPECT_TRUE(records[62].recording);
    EXPECT_TRUE(records[63].recording);
    EXPECT_EQ(ConsoleLines().size(), 6u) << "slots 0, 2, 3, 4, 62 and 63";
}

class IntermissionTest : public EventsTest {
  protected:
    void SetUp() override {
        EventsTest::SetUp();
        InitGame();
        // Puts the game into play before the recordings start, so that a later frame with "3" is a
        // real change into intermission. Automatic recording is off, so this frame starts nothing
        // itself.
        Frame("0", 50);
        ASSERT_TRUE(Start(1)); // started from the console's side: autorecord stays 0
        ASSERT_TRUE(Start(40));
        fakehost::ClearConsole();
    }
    // Turns false as soon as one of the two stops, so it can prove that both run but not that both
    // have stopped.
    bool Recording() const { return records[1].recording && records[40].recording; }
};

TEST_F(IntermissionTest, StopsOnTheFirstFrameMoreThan5000msIn) {
    Frame("3", 20000);
    EXPECT_EQ(svr.intermissionTime, 20000);
    Frame("3", 24999);
    // 25000 - 20000 is exactly 5000, which is not yet more than the limit. The frame at 25001 is
    // the first to stop the demos.
    Frame("3", 25000);
    EXPECT_TRUE(Recording());
    EXPECT_EQ(Console(), "");
    Frame("3", 25001);
    // Zero means that the clock is not running, which is why the stop happens once and not again
    // on each later frame.
    EXPECT_EQ(svr.intermissionTime, 0);
    EXPECT_EQ(ConsoleLines(), (Lines{"Stopped demo s01.dm_84", "Stopped demo s40.dm_84"}));
    EXPECT_TRUE(Ended(1));
    EXPECT_TRUE(Ended(40));

    // Once only: a recording started later in the same intermission is left alone.
    SetCvar(gamestate, "0");
    // The setting is changed and changed back without a frame in between, so the remembered state
    // stays at intermission and the clock is not started again.
    ASSERT_TRUE(Start(1));
    SetCvar(gamestate, "3");
    Frame("3", 40000);
    EXPECT_TRUE(records[1].recording);
}

TEST_F(IntermissionTest, LeavingCancelsAndReenteringRestartsTheClock) {
    Frame("3", 20000);
    Frame("2", 22000);
    // This frame comes 10000 ms after the intermission began and would stop the demos if leaving
    // it had not cancelled the stop.
    Frame("2", 30000);
    EXPECT_TRUE(Recording());
    Frame("3", 31000);
    EXPECT_EQ(svr.intermissionTime, 31000);
    // Counted from the second entry at 31000 this is exactly 5000 ms, so the demos still run.
    // Counted from the first entry they would have stopped long before.
    Frame("3", 36000);
    EXPECT_TRUE(Recording());
    Frame("3", 36001);
    EXPECT_FALSE(records[1].recording);
    EXPECT_FALSE(records[40].recording);
}

TEST_F(IntermissionTest, IntermissionAtServerTimeZeroNeverStops) {
    // The start time 0 is also the value for a clock that is not running, so this intermission is
    // never timed and even INT_MAX stops nothing.
    Frame("3", 0);
    EXPECT_EQ(svr.intermissionTime, 0);
    for (int t : {5001, 100000, INT_MAX})
        Frame("3", t);
    EXPECT_TRUE(Recording());
    EXPECT_EQ(Console(), "");
}

} // namespace
