// Server start-up (commands and console variables) and the console commands
// "record" and "stoprecord" with their failure lines.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>

#include "demo_file.h"

using fakehost::Client;
using fakehost::ConsoleLines;
using fakehost::RunCommand;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

namespace {

// --- server start-up -------------------------------------------------------

std::vector<std::string> initLog;
// The fake host's own functions behind the three logging wrappers. They are filled in SetUp before
// the bindings are replaced; read afterwards, they would hold the wrappers, which would then call
// themselves without end.
SV_Init_t hostSvInit;
Cmd_AddCommand_t hostAddCommand;
Cvar_Get_t hostCvarGet;

// Logs before it forwards, as the other two wrappers do, so anything the host's function itself
// called through a wrapper would come after it in the log.
void LogSvInit() {
    initLog.push_back("SV_Init");
    hostSvInit();
}
void LogAddCommand(const char *name, xcommand_t function) {
    initLog.push_back(std::string("command ") + name);
    hostAddCommand(name, function);
}
// One line for a request, with the default in quotes and the flags in hex: sv_maxclients with "20"
// and 0x24 becomes `cvar sv_maxclients "20" 0x24`. An empty default stays visible as "". A line of
// 128 characters or more would be cut.
cvar_t *LogCvarGet(const char *name, const char *value, int flags) {
    char line[128];
    snprintf(line, sizeof(line), "cvar %s \"%s\" 0x%x", name, value, flags);
    initLog.push_back(line);
    return hostCvarGet(name, value, flags);
}

// Puts the logging wrappers between the library and the fake host. The base set-up runs first,
// then the current bindings are saved, and only then replaced; the tests rely on that order.
class InitTest : public FakeHostTest {
  protected:
    void SetUp() override {
        FakeHostTest::SetUp();
        initLog.clear();
        hostSvInit = SV_Init;
        hostAddCommand = Cmd_AddCommand;
        hostCvarGet = Cvar_Get;
        SV_Init = LogSvInit;
        Cmd_AddCommand = LogAddCommand;
        Cvar_Get = LogCvarGet;
    }
};

// The two arrays run in parallel: handles[i] must point to the variable called names[i], so a new
// entry goes into both at the same place. svr_keyframes has no entry here and is checked through
// the log alone.
TEST_F(InitTest, HostFirstThenCommandsThenTheVariables) {
    cvar_t **handles[] = {&sv_maxclients, &fs_basegame,    &fs_basepath,  &fs_homepath,  &fs_gamedirvar, &gamestate,
                          &mapname,       &svr_autoRecord, &svr_demoName, &svr_compress, &svr_prerecord, &svr_noPrint,
                          &svr_metadata,  &net_port,       &svr_server,   &svr_reportCmd};
    const char *names[] = {"sv_maxclients", "fs_basegame",  "fs_basepath",   "fs_homepath",
                           "fs_game",       "gamestate",    "mapname",       "svr_autorecord",
                           "svr_demoname",  "svr_compress", "svr_prerecord", "svr_noprint",
                           "svr_metadata",  "net_port",     "svr_server",    "svr_reportcmd"};
    // Cleared first, so that a handle left over from an earlier start-up cannot pass for one that
    // SVR_Init set.
    for (cvar_t **handle : handles)
        *handle = nullptr;

    SVR_Init();

    // Compares the whole log, so an extra, missing or reordered call fails as well as a changed
    // default or flag. Adding a variable to SVR_Init means adding its line here, at the place
    // where it is requested.
    EXPECT_EQ(initLog, (Lines{
                           "SV_Init",
                           "command record",
                           "command stoprecord",
                           "command mark",
                           "cvar sv_maxclients \"20\" 0x24",
                           "cvar fs_basegame \"\" 0x10",
                           "cvar fs_basepath \"\" 0x10",
                           "cvar fs_homepath \"\" 0x10",
                           "cvar fs_game \"\" 0x18",
                           "cvar gamestate \"-1\" 0x840",
                           "cvar mapname \"nomap\" 0x44",
                           "cvar svr_autorecord \"0\" 0x1",
                           "cvar svr_demoname \"%T-%m-%g-%n\" 0x1",
                           "cvar svr_compress \"0\" 0x1",
                           "cvar svr_prerecord \"0\" 0x1",
                           "cvar svr_noprint \"0\" 0x1",
                           "cvar svr_metadata \"1\" 0x1",
                           "cvar net_port \"27960\" 0x20",
                           "cvar svr_server \"\" 0x1",
                           "cvar svr_reportcmd \"\" 0x1",
                           "cvar svr_keyframes \"90\" 0x1",
                       }));
    for (size_t i = 0; i < std::size(handles); i++)
        EXPECT_EQ(*handles[i], fakehost::FindCvar(names[i])) << names[i];
    // The log holds just the names of the commands; these lines check which function each name was
    // registered with.
    EXPECT_EQ(fakehost::FindCommand("record"), SVR_Record_f);
    EXPECT_EQ(fakehost::FindCommand("stoprecord"), SVR_StopRecord_f);
    EXPECT_EQ(fakehost::FindCommand("mark"), SVR_Mark_f);
    // Shows that the call went through the wrapper to the fake host, once.
    EXPECT_EQ(fakehost::Seen().svInit, 1);
}

// A host that has none of the variables yet makes them from the defaults.
struct NewCvar {
    // cvar.string points into value of the same object, so an object must stay where it was made:
    // a short string may keep its characters inside itself, and a move would leave the pointer
    // behind.
    cvar_t cvar;
    std::string value;
};
// A deque, because adding at its end leaves existing elements in place. A vector would move them
// as it grows and break the cvar pointers already handed out.
std::deque<NewCvar> newCvars;
// Ignores name and flags and makes a new variable at each call, even for a name asked for before.
// The integer comes from atoi: "-1" gives -1, while "" and "%T-%m-%g-%n" give 0.
cvar_t *MakeFromDefault(const char *, const char *value, int) {
    newCvars.emplace_back();
    NewCvar &made = newCvars.back();
    made.cvar = cvar_t{};
    made.value = value;
    // Gives a writable, null-terminated text without a copy; for an empty default it points at the
    // terminator.
    made.cvar.string = &made.value[0];
    made.cvar.integer = atoi(value);
    return &made.cvar;
}

// The default of -1 for gamestate counts as a game that does not run. Slot 0 is made recordable
// first, so the refusal can only come from the game state.
TEST_F(InitTest, WithoutAGamestateVariableRecordWaitsForTheGame) {
    newCvars.clear();
    // Replaces the logging wrapper set in SetUp. It must happen before SVR_Init, which requests
    // the variables; the commands still reach the fake host through LogAddCommand, so RunCommand
    // finds them.
    Cvar_Get = MakeFromDefault;
    SVR_Init();
    EXPECT_EQ(gamestate->integer, -1);
    EXPECT_STREQ(svr_demoName->string, "%T-%m-%g-%n");
    EXPECT_EQ(sv_maxclients->integer, 20);
    fakehost::MakeRecordable(0);
    RunCommand({"record", "0"});
    EXPECT_EQ(ConsoleLines(), Lines{"Game is not running."});
    EXPECT_FALSE(records[0].recording);
}

// --- console commands ---------------------------------------------------------

// Twenty slots, 0 to 4 active and connected, commands registered.
class CommandsTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        Fresh();
    }
    // The order matters: SVR_Init needs the installed host, and SetCvar needs the handles that
    // SVR_Init fills. The name pattern "s%p" gives short names that depend on the slot, such as
    // s04.dm_84 for slot 4.
    void Fresh() {
        fakehost::Install();
        fakehost::SetDemoPath(DemoDir());
        SVR_Init();
        SetCvar(svr_demoName, "s%p");
        SetCvar(sv_maxclients, "20");
        for (int slot = 0; slot < 5; slot++)
            fakehost::MakeRecordable(slot);
    }
    // One command in a fresh fake host: what it prints, and which slots
    // record afterwards.
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the tables cannot capture anything; they
        // change the fake host and the global records.
        void (*prepare)();
        Words words;
        Lines lines;
        std::vector<int> recording;
    };
    // Names are given before prepare, so that a case can rename a player. Output and recording
    // slots are compared before SV_StopRecordAll, which ends the recordings and would change both.
    void Check(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Fresh();
            NamePlayers();
            c.prepare();
            RunCommand(c.words);
            EXPECT_EQ(ConsoleLines(), c.lines);
            EXPECT_EQ(RecordingSlots(), c.recording);
            SV_StopRecordAll();
            for (int slot = 0; slot < MAX_RECORDS; slot++) {
                // Removes the demos so that a later case with the same slot gets the plain file
                // name again. Slots 0 to 4 are covered whatever the case expects, since prepare
                // may have recorded one that the command then stopped; higher slots only if the
                // case expects a recording there.
                if (slot < 5 || std::find(c.recording.begin(), c.recording.end(), slot) != c.recording.end())
                    remove(DemoPath(records[slot].filename).c_str());
            }
        }
    }
    // Names of the five active players.
    static void NamePlayers() {
        // Chosen to overlap once cleaned: Alice is contained in Malice and Bob in bobby. So
        // "alice" has one exact match although two names contain it, and "ali" has two partial
        // matches and no exact one.
        const char *names[] = {"^1Ali^7ce", "Bob", "bobby", "Malice", "Carol"};
        for (int slot = 0; slot < 5; slot++)
            fakehost::SetName(slot, names[slot]);
    }
    // Walks the whole table in ascending order, regardless of sv_maxclients, so a recording in an
    // unexpected slot shows up too.
    static std::vector<int> RecordingSlots() {
        std::vector<int> slots;
        for (int slot = 0; slot < MAX_RECORDS; slot++)
            if (records[slot].recording)
                slots.push_back(slot);
        return slots;
    }
};

// The game state is checked before the argument: in intermission even a bare "record" gets the
// game line and not the usage. States 0, 1 and 2 allow recording; -1, 3, 4 and 5 do not. A word
// counts as a slot only if all of it is a number, so "-1" is a slot out of range and "3x" a name.
TEST_F(CommandsTest, RecordFailuresAndSlotArguments) {
    Check({
        {"intermission, no slot", [] { SetCvar(gamestate, "3"); }, {"record"}, {"Game is not running."}, {}},
        {"intermission", [] { SetCvar(gamestate, "3"); }, {"record", "0"}, {"Game is not running."}, {}},
        {"initialising", [] { SetCvar(gamestate, "-1"); }, {"record", "x"}, {"Game is not running."}, {}},
        {"waiting for players", [] { SetCvar(gamestate, "4"); }, {"record", "0"}, {"Game is not running."}, {}},
        {"reset", [] { SetCvar(gamestate, "5"); }, {"record", "0"}, {"Game is not running."}, {}},
        {"no slot", [] {}, {"record"}, {"Usage: record <slot|name|all>"}, {}},
        {"negative", [] {}, {"record", "-1"}, {"Client -1 is not active."}, {}},
        {"at sv_maxclients", [] { fakehost::MakeRecordable(20); }, {"record", "20"}, {"Client 20 is not active."}, {}},
        {"beyond the table",
         [] {
             // With sv_maxclients at 70 and the client recordable, slot 64 is refused for the size
             // of the table alone.
             SetCvar(sv_maxclients, "70");
             fakehost::MakeRecordable(64);
         },
         {"record", "64"},
         {"Client 64 is not active."},
         {}},
        {"client primed", [] { Client(2)->state = CS_PRIMED; }, {"record", "2"}, {"Client 2 is not active."}, {}},
        {"client free", [] { Client(2)->state = CS_FREE; }, {"record", "2"}, {"Client 2 is not active."}, {}},
        {"game not told of the connection",
         [] { records[3].connected = qfalse; },
         {"record", "3"},
         {"Client 3 is not active."},
         {}},
        {"letters are a name, never slot 0", [] {}, {"record", "abc"}, {"No active player matches \"abc\"."}, {}},
        {"digits then letters are a name", [] {}, {"record", "3x"}, {"No active player matches \"3x\"."}, {}},
        {"second argument ignored", [] {}, {"record", "4", "1"}, {"Recording to s04.dm_84"}, {4}},
        {"warm-up", [] { SetCvar(gamestate, "2"); }, {"record", "1"}, {"Recording to s01.dm_84"}, {1}},
        {"countdown", [] { SetCvar(gamestate, "1"); }, {"record", "1"}, {"Recording to s01.dm_84"}, {1}},
        {"last slot below sv_maxclients",
         [] { fakehost::MakeRecordable(19); },
         {"record", "19"},
         {"Recording to s19.dm_84"},
         {19}},
        {"slot 63",
         [] {
             // The counterpart to slot 64: 63 is the last slot the table holds, and it is
             // accepted.
             SetCvar(sv_maxclients, "70");
             fakehost::MakeRecordable(63);
         },
         {"record", "63"},
         {"Recording to s63.dm_84"},
         {63}},
    });
    // Check removes files of higher slots only where a recording was expected, so a demo wrongly
    // made for a refused slot would still be there.
    EXPECT_FALSE(fakehost::FileExists(DemoPath("s20.dm_84")));
    EXPECT_FALSE(fakehost::FileExists(DemoPath("s64.dm_84")));
}

// Unlike record, stoprecord does not look at the game state, so in intermission it gets as far as
// the usage line or the slot. Check is not used here, as these cases compare the recordings before
// and after the command.
TEST_F(CommandsTest, StoprecordFailures) {
    struct {
        const char *what;
        void (*prepare)();
        Words words;
        Lines lines;
    } cases[] = {
        {"no slot, any game state",
         [] { SetCvar(gamestate, "3"); },
         {"stoprecord"},
         {"Usage: stoprecord <slot|name|all>"}},
        {"negative", [] {}, {"stoprecord", "-1"}, {"Client -1 is not active."}},
        {"at sv_maxclients", [] { fakehost::MakeRecordable(20); }, {"stoprecord", "20"}, {"Client 20 is not active."}},
        {"beyond the table",
         [] {
             SetCvar(sv_maxclients, "70");
             fakehost::MakeRecordable(64);
         },
         {"stoprecord", "64"},
         {"Client 64 is not active."}},
        {"not connected", [] { records[2].connected = qfalse; }, {"stoprecord", "2"}, {"Client 2 is not active."}},
        {"recording client no longer active",
         [] {
             // The recording has to start while the client is active; the state is lowered
             // afterwards. Clearing the console drops the "Recording to" line, which is not part
             // of the expected output.
             SVR_Record(Client(2));
             Client(2)->state = CS_CONNECTED;
             fakehost::ClearConsole();
         },
         {"stoprecord", "2"},
         {"Client 2 is not active."}},
        {"not recording", [] {}, {"stoprecord", "1"}, {"Not recording a demo."}},
        {"not recording, in intermission",
         [] { SetCvar(gamestate, "3"); },
         {"stoprecord", "1"},
         {"Not recording a demo."}},
        {"letters are a name, never slot 0",
         [] {
             // atoi would turn "abc" into 0, so slot 0 is recording here: taking the word for a
             // number would stop it and show in the comparison.
             SVR_Record(Client(0));
             fakehost::ClearConsole();
         },
         {"stoprecord", "abc"},
         {"No active player matches \"abc\"."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        c.prepare();
        // Taken after prepare, so recordings made there count as the state that the refused
        // command must leave alone.
        std::vector<int> before = RecordingSlots();
        RunCommand(c.words);
        EXPECT_EQ(ConsoleLines(), c.lines);
        EXPECT_EQ(RecordingSlots(), before);
        SV_StopRecordAll();
        remove(DemoPath("s02.dm_84").c_str());
    }
}

// A player by name: cleaned of colour codes and case, an exact name first,
// else the only name that contains the text; several or none do nothing.
TEST_F(CommandsTest, PlayersByName) {
    // Exact matches settle the search before partial ones count: with slot 4 renamed to "^3bob",
    // "bob" lists 1 and 4 but not bobby in slot 2. Names are printed without colour codes but in
    // their own case. Of "Zed\x1b[2J" only the escape byte is dropped, so "[2J" remains.
    Check({
        {"colour codes and case ignored", [] {}, {"record", "alice"}, {"Recording to s00.dm_84"}, {0}},
        {"colour codes in the text too", [] {}, {"record", "^2Car^7ol"}, {"Recording to s04.dm_84"}, {4}},
        {"an exact name before one that contains it", [] {}, {"record", "BOB"}, {"Recording to s01.dm_84"}, {1}},
        {"the only one that contains it", [] {}, {"record", "bby"}, {"Recording to s02.dm_84"}, {2}},
        {"several contain it",
         [] {},
         {"record", "ALI"},
         {"Several players match \"ALI\": 0 Alice, 3 Malice; give the slot."},
         {}},
        {"several exact",
         [] { fakehost::SetName(4, "^3bob"); },
         {"record", "bob"},
         {"Several players match \"bob\": 1 Bob, 4 bob; give the slot."},
         {}},
        {"no player of that name", [] {}, {"record", "Zed"}, {"No active player matches \"Zed\"."}, {}},
        {"a player not active",
         [] { Client(3)->state = CS_PRIMED; },
         {"record", "malice"},
         {"No active player matches \"malice\"."},
         {}},
        {"a player the game has not seen connect",
         [] { records[3].connected = qfalse; },
         {"record", "malice"},
         {"No active player matches \"malice\"."},
         {}},
        {"a player beyond sv_maxclients",
         [] {
             // Slot 25 is recordable and its name unique, but the search ends below sv_maxclients,
             // which is 20 here.
             fakehost::MakeRecordable(25);
             fakehost::SetName(25, "Yolanda");
         },
         {"record", "yolanda"},
         {"No active player matches \"yolanda\"."},
         {}},
        {"nothing left once cleaned", [] {}, {"record", "^1"}, {"No active player matches \"\"."}, {}},
        {"unprintable characters are not shown",
         [] {},
         {"record", "Zed\x1b[2J"},
         {"No active player matches \"Zed[2J\"."},
         {}},
        {"already recording",
         [] {
             SVR_Record(Client(1));
             fakehost::ClearConsole();
         },
         {"record", "bob"},
         {"Already recording."},
         {1}},
        {"not while the game does not run",
         [] { SetCvar(gamestate, "3"); },
         {"record", "bob"},
         {"Game is not running."},
         {}},
        {"stop by name",
         [] {
             // Two recordings, so that the remaining slot 3 shows that only the named player was
             // stopped.
             SVR_Record(Client(2));
             SVR_Record(Client(3));
             fakehost::ClearConsole();
         },
         {"stoprecord", "^5Bobby"},
         {"Stopped demo s02.dm_84"},
         {3}},
        {"stop by name, not recording", [] {}, {"stoprecord", "carol"}, {"Not recording a demo."}, {}},
        {"stop by name, several",
         [] {
             // Only Alice is being recorded, yet "lic" stays ambiguous: the search goes over the
             // active players and does not prefer those with a recording.
             SVR_Record(Client(0));
             fakehost::ClearConsole();
         },
         {"stoprecord", "lic"},
         {"Several players match \"lic\": 0 Alice, 3 Malice; give the slot."},
         {0}},
    });
}

// `all`: every active player not yet recorded; for stoprecord every recording.
TEST_F(CommandsTest, AllPlayers) {
    NamePlayers();
    fakehost::SetName(2, "all"); // the word, not the player
    SVR_Record(Client(1));
    // Leaves slot 3 out of "all" without a message, just as slot 1 is passed over because it
    // already records. New recordings are therefore 0, 2 and 4, while four slots record
    // afterwards.
    Client(3)->state = CS_PRIMED;
    fakehost::ClearConsole();
    RunCommand({"record", "all"});
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to s00.dm_84", "Recording to s02.dm_84", "Recording to s04.dm_84"}));
    EXPECT_EQ(RecordingSlots(), (std::vector<int>{0, 1, 2, 4}));

    fakehost::ClearConsole();
    RunCommand({"record", "ALL"}); // the word in any case, as names are matched
    EXPECT_EQ(ConsoleLines(), Lines{"No active player left to record."});

    fakehost::ClearConsole();
    // By number this client would be refused as not active; "all" goes by the recordings instead,
    // so slot 4 does not stay open.
    Client(4)->state = CS_CONNECTED; // a recording whose client is no longer active is stopped too
    RunCommand({"stoprecord", "all"});
    EXPECT_EQ(ConsoleLines(), (Lines{"Stopped demo s00.dm_84", "Stopped demo s01.dm_84", "Stopped demo s02.dm_84",
                                     "Stopped demo s04.dm_84"}));
    EXPECT_EQ(RecordingSlots(), std::vector<int>{});
    // The end marker shows that each file was finished, including that of the client no longer
    // active.
    for (const char *name : {"s00.dm_84", "s01.dm_84", "s02.dm_84", "s04.dm_84"})
        EXPECT_TRUE(ReadDemo(DemoPath(name)).endMarker) << name;

    fakehost::ClearConsole();
    // Nothing records any more, so this gives the first of the two lines compared below. The game
    // state changes only afterwards, and "record all" then stops at that check before it looks for
    // players.
    RunCommand({"stoprecord", "All"});
    SetCvar(gamestate, "3");
    RunCommand({"record", "all"});
    EXPECT_EQ(ConsoleLines(), (Lines{"Not recording a demo.", "Game is not running."}));
}

TEST_F(CommandsTest, RecordTwiceSaysAlreadyRecording) {
    RunCommand({"record", "1"});
    RunCommand({"record", "1"});
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to s01.dm_84", "Already recording."}));
    // The refused second command must not have opened another file under a numbered name.
    EXPECT_FALSE(fakehost::FileExists(DemoPath("s01(001).dm_84")));
}

TEST_F(CommandsTest, StoprecordWorksInEveryGameState) {
    for (const char *state : {"-1", "0", "1", "2", "3", "4", "5"}) {
        SCOPED_TRACE(state);
        // Back to a running game, since the state left by the previous round may refuse record.
        SetCvar(gamestate, "0");
        RunCommand({"record", "1"});
        ASSERT_TRUE(records[1].recording);
        // Read from the record and not assumed: the demos of earlier rounds are not removed, so
        // the name can differ from round to round. It is copied before the stop.
        std::string name = records[1].filename;
        fakehost::ClearConsole();
        SetCvar(gamestate, state);
        // The second argument is ignored; slot 1 is the one stopped.
        RunCommand({"stoprecord", "1", "2"});
        EXPECT_EQ(ConsoleLines(), Lines{"Stopped demo " + name});
        EXPECT_FALSE(records[1].recording);
        EXPECT_TRUE(ReadDemo(DemoPath(name)).endMarker);
    }
}

// GetArgClientNum writes the parsed number before it checks it, so a caller must go by the result
// and not by the slot. Without an argument the slot is left as it was, which the starting value 99
// shows.
TEST_F(CommandsTest, SlotIsStoredEvenWhenRefused) {
    int slot = 99;
    fakehost::SetArgs({"x"});
    EXPECT_FALSE(GetArgClientNum("x", &slot));
    EXPECT_EQ(slot, 99);
    // Three reasons for the same refusal: -7 is negative, 25 is not below sv_maxclients (20), and
    // 9 is in range but only slots 0 to 4 have an active client.
    for (const char *word : {"-7", "25", "9"}) {
        fakehost::SetArgs({"x", word});
        EXPECT_FALSE(GetArgClientNum("x", &slot));
        EXPECT_EQ(slot, atoi(word));
    }
    // The console is not cleared between the calls, so the four lines also show that each call
    // printed exactly one, with the command name passed in used for the usage.
    EXPECT_EQ(ConsoleLines(), (Lines{"Usage: x <slot|name|all>", "Client -7 is not active.", "Client 25 is not active.",
                                     "Client 9 is not active."}));
}

} // namespace
