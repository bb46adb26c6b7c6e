// The metadata file beside a demo, read back with a real JSON parser: the
// names a player used, marks, when the file is written, the rewrite
// through a temporary name, and failures that leave the demo alone.
#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metadata_fixture.h"

using namespace metatest;

namespace {

// --- names and marks -------------------------------------------------------------

TEST_F(MetadataTest, NamesUsedDuringTheRecordingOldestFirstAtMost32) {
    ASSERT_TRUE(Start(0));
    int time = Frames(0, 1);
    Client(0)->netchan.outgoingSequence = 100;
    fakehost::SetName(0, "^1Bob");
    time = Frames(time, 1);
    json meta = Read(); // written at the frame that saw the change
    ASSERT_EQ(meta["names"].size(), 2u);
    EXPECT_EQ(meta["names"][1], json::parse(R"({"name": "^1Bob", "clean_name": "Bob", "server_time": 100,
                                                "sequence": 100})"));
    // An unchanged name is no new entry; going back to an earlier one is.
    time = Frames(time, 3);
    fakehost::SetName(0, "Alice");
    time = Frames(time, 1);
    EXPECT_EQ(Read()["names"].size(), 3u);

    for (int i = 0; i < 40; i++) {
        fakehost::SetName(0, "n" + std::to_string(i));
        time = Frames(time, 1);
    }
    SVR_StopRecord(Client(0));
    meta = Read();
    ASSERT_EQ(meta["names"].size(), 32u);
    EXPECT_EQ(meta["names"][0]["name"], "Alice");
    EXPECT_EQ(meta["names"][31]["name"], "n28");
    EXPECT_EQ(meta["names_dropped"], 11);
}

TEST_F(MetadataTest, NameChangesOfClientsNotRecordedAreNotLookedAt) {
    ASSERT_TRUE(Start(0));
    fakehost::MakeRecordable(1);
    fakehost::SetName(1, "Carol");
    Frames(0, 1);
    fakehost::SetName(1, "Dave");
    Frames(50, 1);
    EXPECT_FALSE(FileExists(MetaPath("demo(001).dm_84.json")));
    EXPECT_EQ(Read()["names"].size(), 1u);
}

TEST_F(MetadataTest, MarksAreWrittenAtTheNextFrame) {
    ASSERT_TRUE(Start(0));
    fakehost::MakeRecordable(2);
    SetCvar(svr_demoName, "other");
    ASSERT_TRUE(Start(2));
    int time = Frames(0, 2);
    Client(0)->netchan.outgoingSequence = 77;
    fakehost::ClearConsole();
    RunCommand({"mark", "0", "reported", "", "for", "aim"});
    EXPECT_EQ(ConsoleLines(), Lines{"Marked demo demo.dm_84"});
    EXPECT_EQ(ReadAsItIs()["marks"].size(), 0u) << "not before the frame";
    time = Frames(time, 1);
    json meta = Read();
    ASSERT_EQ(meta["marks"].size(), 1u);
    EXPECT_EQ(meta["marks"][0]["text"], "reported  for aim");
    EXPECT_EQ(meta["marks"][0]["server_time"], 100);
    EXPECT_EQ(meta["marks"][0]["sequence"], 77);
    const std::string utc = meta["marks"][0]["utc"];
    EXPECT_EQ(utc.size(), strlen("2026-12-21T06:30:12Z"));

    // Several marks in one frame: one rewrite with all of them; "all" marks every recording.
    fakehost::ClearConsole();
    RunCommand({"mark", "all", "round", "two"});
    RunCommand({"mark", "alice", "x"}); // a player by name, as record and stoprecord take one
    EXPECT_EQ(ConsoleLines(), (Lines{"Marked demo demo.dm_84", "Marked demo other.dm_84", "Marked demo demo.dm_84"}));
    Frames(time, 1);
    EXPECT_EQ(Read()["marks"].size(), 3u);
    EXPECT_EQ(Read("other.dm_84.json")["marks"][0]["text"], "round two");

    // A text of more than 127 bytes is cut; after 64 marks they are counted.
    SetCvar(svr_noPrint, "1");
    fakehost::ClearConsole();
    RunCommand({"mark", "2", std::string(200, 'y')});
    for (int i = 1; i < 70; i++)
        RunCommand({"mark", "2", std::to_string(i)});
    EXPECT_EQ(ConsoleLines(), Lines{});
    SVR_StopRecord(Client(2));
    meta = Read("other.dm_84.json");
    ASSERT_EQ(meta["marks"].size(), 64u);
    EXPECT_EQ(meta["marks"][1]["text"], std::string(127, 'y'));
    EXPECT_EQ(meta["marks"][63]["text"], "62");
    EXPECT_EQ(meta["marks_dropped"], 7);
}

TEST_F(MetadataTest, MarkArgumentErrors) {
    SetCvar(sv_maxclients, "20");
    ASSERT_TRUE(Start(0));
    fakehost::MakeRecordable(3);
    struct Case {
        Lines words;
        std::string line;
    };
    const Case cases[] = {
        {{"mark"}, "Usage: mark <slot|name|all> <text>"},        {{"mark", "0"}, "Usage: mark <slot|name|all> <text>"},
        {{"mark", "all"}, "Usage: mark <slot|name|all> <text>"}, {{"mark", "3", "text"}, "Not recording a demo."},
        {{"mark", "5", "text"}, "Client 5 is not active."},      {{"mark", "-1", "text"}, "Client -1 is not active."},
        {{"mark", "20", "text"}, "Client 20 is not active."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "no slot");
        fakehost::ClearConsole();
        RunCommand(c.words);
        EXPECT_EQ(ConsoleLines(), Lines{c.line});
    }
    SVR_StopRecord(Client(0));
    fakehost::ClearConsole();
    RunCommand({"mark", "all", "nobody"});
    EXPECT_EQ(ConsoleLines(), Lines{"Not recording a demo."});
    EXPECT_EQ(Read()["marks"].size(), 0u);
}

// --- when the file is written ----------------------------------------------------

TEST_F(MetadataTest, StartsAndStopsOfManyAreWrittenAFewAFrameAfter) {
    auto written = [this] {
        int count = 0;
        for (int slot = 0; slot < MAX_RECORDS; slot++)
            count += FileExists(MetaPath("s" + std::to_string(slot) + ".dm_84.json")) ? 1 : 0;
        return count;
    };
    for (int slot = 0; slot < MAX_RECORDS; slot++) {
        SetCvar(svr_demoName, "s" + std::to_string(slot));
        ASSERT_TRUE(Start(slot));
    }
    EXPECT_EQ(written(), 0) << "none in the frame of the starts";
    int time = Frames(0, 1);
    EXPECT_EQ(written(), 4);
    time = Frames(time, 15);
    EXPECT_EQ(written(), 64);
    // The stops: rewritten in the frames after, each once, with how it ended.
    SV_StopRecordAll(END_INTERMISSION);
    EXPECT_EQ(ReadAsItIs("s0.dm_84.json")["state"], "recording");
    Frames(time, 16);
    for (int slot = 0; slot < MAX_RECORDS; slot++)
        EXPECT_EQ(ReadAsItIs("s" + std::to_string(slot) + ".dm_84.json")["end_reason"], "intermission") << slot;

    // Pending writes are not lost. A new recording in the slot writes none
    // in its frame: the last one's waits apart, with its own figures, for
    // the frames after; the game shutdown and the exit write them at once.
    SetCvar(svr_demoName, "again");
    ASSERT_TRUE(Start(1));
    SVR_StopRecord(Client(1));
    ASSERT_TRUE(Start(1)); // again(001)
    EXPECT_FALSE(FileExists(MetaPath("again.dm_84.json")));
    EXPECT_FALSE(FileExists(MetaPath("again(001).dm_84.json")));
    time = Frames(time + 50, 16);
    json old = ReadAsItIs("again.dm_84.json");
    EXPECT_EQ(old["state"], "stopped");
    EXPECT_EQ(old["file"], "again.dm_84");
    EXPECT_EQ(ReadAsItIs("again(001).dm_84.json")["state"], "recording");
    // A third start before those frames: the oldest is written then.
    SVR_StopRecord(Client(1));
    ASSERT_TRUE(Start(1)); // again(002)
    SVR_StopRecord(Client(1));
    ASSERT_TRUE(Start(1)); // again(003)
    EXPECT_EQ(ReadAsItIs("again(001).dm_84.json")["state"], "stopped");
    SVR_StopRecord(Client(1));
    Call(GAME_SHUTDOWN, 0);
    EXPECT_EQ(ReadAsItIs("again(002).dm_84.json")["state"], "stopped");
    EXPECT_EQ(ReadAsItIs("again(003).dm_84.json")["state"], "stopped");
    ASSERT_TRUE(Start(1));
    Call(GAME_SHUTDOWN, 0);
    EXPECT_EQ(ReadAsItIs("again(004).dm_84.json")["end_reason"], "shutdown");
    ASSERT_TRUE(Start(2));
    SVR_FinishAtExit();
    EXPECT_EQ(ReadAsItIs("again(005).dm_84.json")["end_reason"], "exit");
}

// --- the rewrite and its failures ----------------------------------------------

TEST_F(MetadataTest, FailedRewriteLeavesTheLastWholeFileAndTheDemo) {
    ASSERT_TRUE(Start(0));
    const std::vector<uint8_t> first = fakehost::ReadFileBytes(MetaPath());
    // The temporary name taken by a directory: the write fails (also for root).
    ASSERT_EQ(mkdir(MetaPath(".demo.dm_84.json.tmp").c_str(), 0700), 0);
    fakehost::ClearConsole();
    RunCommand({"mark", "0", "lost"});
    Frames(0, 1);
    Send(0, Pattern(500), 9);
    EXPECT_EQ(ConsoleLines(),
              (Lines{"Marked demo demo.dm_84", "Failed to write the metadata file demo.dm_84.json: Is a directory"}));
    EXPECT_EQ(fakehost::ReadFileBytes(MetaPath()), first);
    EXPECT_TRUE(records[0].recording);
    Frames(50, 1);
    EXPECT_EQ(ConsoleLines().size(), 2u) << "one line per failed write, not one a frame";

    // Once the name is free again the next write has everything.
    ASSERT_EQ(rmdir(MetaPath(".demo.dm_84.json.tmp").c_str()), 0);
    fakehost::ClearConsole();
    SVR_StopRecord(Client(0));
    EXPECT_EQ(ConsoleLines(), Lines{"Stopped demo demo.dm_84"});
    json end = Read();
    EXPECT_EQ(end["marks"][0]["text"], "lost");
    EXPECT_EQ(end["message_blocks"], 1);
    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    EXPECT_TRUE(demo.endMarker);
    ASSERT_EQ(demo.blocks.size(), 2u);
    EXPECT_EQ(demo.blocks[1].data, Pattern(500));
}

TEST_F(MetadataTest, FileSizeLimitBelowTheFileIsRefusedNotCrossed) {
    ASSERT_TRUE(Start(0));
    Read(); // the start's file
    for (int i = 0; i < 20; i++)
        RunCommand({"mark", "0", std::string(100, 'm')});
    // Past the limit the kernel would raise SIGXFSZ and end the server.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    fakehost::ClearConsole();
    Frames(0, 1);
    const Lines lines = ConsoleLines();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(lines, Lines{"Failed to write the metadata file demo.dm_84.json: File too large"});
    EXPECT_EQ(Read()["marks"].size(), 0u);
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));
    EXPECT_TRUE(records[0].recording);
}

TEST_F(MetadataTest, DemoRemovedForHoldingNothingTakesItsMetadataFileAlong) {
    ASSERT_TRUE(Start(0)); // the game-state block still in the file's buffer
    Read();
    // The storage then refuses every byte: the hand-over fails, the empty demo goes.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    fakehost::ClearConsole();
    Frames(0, 20);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ConsoleLines(), Lines{"Failed to write into demo.dm_84: File too large, stopping."});
    EXPECT_FALSE(records[0].recording);
    EXPECT_FALSE(FileExists(DemoPath("demo.dm_84")));
    EXPECT_FALSE(FileExists(MetaPath()));
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));
}

// The temporary name held by something else: a hard link to another file
// is replaced, never written through; a FIFO neither blocks the server nor
// is written into. The metadata file is written all the same.
TEST_F(MetadataTest, TemporaryNameHeldByALinkOrAFifoIsReplacedNotUsed) {
    const std::string temporary = MetaPath(".demo.dm_84.json.tmp");
    const std::string other = dir / "other";
    for (const char *kind : {"hard link", "fifo"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
        if (kind[0] == 'h') {
            FILE *file = fopen(other.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            fputs("someone else's", file);
            fclose(file);
            ASSERT_EQ(link(other.c_str(), temporary.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
        }
        fakehost::ClearConsole();
        ASSERT_TRUE(Start(0));
        Frames(0, 1); // the write of the start
        SVR_StopRecord(Client(0));
        EXPECT_EQ(Read()["state"], "stopped");
        EXPECT_EQ(ConsoleLines(), (Lines{"Recording to demo.dm_84", "Stopped demo demo.dm_84"}));
        EXPECT_FALSE(FileExists(temporary));
        if (kind[0] == 'h') {
            const std::vector<uint8_t> bytes = fakehost::ReadFileBytes(other);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "someone else's");
        }
        ASSERT_EQ(system(("rm -rf '" + DemoDir() + "'").c_str()), 0);
    }
}

// A game directory of more than 31 characters is cut for the demo path; the
// metadata file names the directory the demo is in.
TEST_F(MetadataTest, LongGameDirectoryIsTheOneOfTheDemoPath) {
    const std::string game(40, 'g');
    SetCvar(fs_homepath, dir.path());
    SetCvar(fs_gamedirvar, game);
    Call(GAME_INIT, 0, 0, 0);
    ASSERT_EQ(std::string(svr.demoPath), dir.path() + "/" + game.substr(0, 31) + "/demos/");
    ASSERT_EQ(mkdir((dir.path() + "/" + game.substr(0, 31)).c_str(), 0700), 0);
    ASSERT_TRUE(Start(0));
    SVR_MetadataFlushAll();
    const std::vector<uint8_t> bytes = fakehost::ReadFileBytes(std::string(svr.demoPath) + "demo.dm_84.json");
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(json::parse(bytes.begin(), bytes.end())["game"], game.substr(0, 31));
}

TEST_F(MetadataTest, MapWithASlashKeepsTheTemporaryFileBesideTheDemo) {
    SetCvar(svr_demoName, "%m");
    SetCvar(mapname, "maps/canyon");
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0); // the start makes one level of folders
    ASSERT_TRUE(Start(0));
    RunCommand({"mark", "0", "x"});
    Frames(0, 1);
    SVR_StopRecord(Client(0));
    EXPECT_EQ(ConsoleLines(), (Lines{"Recording to maps/canyon.dm_84", "Marked demo maps/canyon.dm_84",
                                     "Stopped demo maps/canyon.dm_84"}));
    EXPECT_EQ(Read("maps/canyon.dm_84.json")["file"], "maps/canyon.dm_84");
    EXPECT_FALSE(FileExists(MetaPath("maps/.canyon.dm_84.json.tmp")));
}

} // namespace
