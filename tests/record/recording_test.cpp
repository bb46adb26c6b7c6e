// Starting and stopping a recording: the guards, the free-name search, the
// demo directory, exclusive creation, the game-state block and the console
// lines.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "demo_file.h"

using fakehost::Console;
using fakehost::ConsoleLines;
using fakehost::FileExists;
using fakehost::SetCvar;
using Lines = std::vector<std::string>;

namespace {

// "wb" empties a file that exists and cannot create a missing folder, so the directory in `path`
// must be there first. A failed ASSERT leaves this helper alone; the calling test runs on.
void Touch(const std::string &path, const std::string &content = "") {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fputs(content.c_str(), file);
    fclose(file);
}

// Takes the bytes as they are, zero bytes included, so that a comparison shows whether a file's
// content was touched.
std::string ReadText(const std::string &path) {
    std::vector<uint8_t> bytes = fakehost::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

using RecordStartTest = RecorderTest;

TEST_F(RecordStartTest, GuardsRefuseSilently) {
    struct {
        const char *what;
        int slot;
        // Runs after MakeRecordable, so each case spoils one condition of a slot that could
        // otherwise record.
        void (*prepare)(int slot);
    } cases[] = {
        {"client only connected", 2, [](int slot) { fakehost::Client(slot)->state = CS_CONNECTED; }},
        {"client primed", 2, [](int slot) { fakehost::Client(slot)->state = CS_PRIMED; }},
        {"gamestate -1", 2, [](int) { SetCvar(gamestate, "-1"); }},
        {"gamestate 3", 2, [](int) { SetCvar(gamestate, "3"); }},
        {"gamestate 4", 2, [](int) { SetCvar(gamestate, "4"); }},
        {"gamestate 5", 2, [](int) { SetCvar(gamestate, "5"); }},
        {"slot not connected", 2, [](int slot) { records[slot].connected = qfalse; }},
        {"slot beyond the table", 64, [](int) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The gamestate cases leave their value behind; without this reset the later cases would
        // be refused for the wrong reason.
        SetCvar(gamestate, "0");
        fakehost::MakeRecordable(c.slot);
        c.prepare(c.slot);
        SVR_Record(fakehost::Client(c.slot));
        EXPECT_EQ(Console(), "");
        // Slot 2 is the one that the cases within the table use; slot 64 has no record to look at,
        // so the console and the directory speak for it.
        EXPECT_FALSE(records[2].recording);
        EXPECT_FALSE(FileExists(DemoDir())) << "nothing may be created";
        EXPECT_EQ(svr.demoCounter, 0);
    }
    // Slot 64 has no record to stop either.
    SVR_StopRecord(fakehost::Client(64));
    EXPECT_EQ(Console(), "");
}

TEST_F(RecordStartTest, WarmupAndPlayAllowAStart) {
    for (const char *state : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("gamestate ") + state);
        SetCvar(gamestate, state);
        EXPECT_TRUE(Start(5));
        SVR_StopRecord(fakehost::Client(5));
    }
    // A stop frees the slot but leaves the file, so the same slot and template move from "demo" to
    // (001) and (002).
    EXPECT_EQ(ConsoleLines(),
              (Lines{"Recording to demo.dm_84", "Stopped demo demo.dm_84", "Recording to demo(001).dm_84",
                     "Stopped demo demo(001).dm_84", "Recording to demo(002).dm_84", "Stopped demo demo(002).dm_84"}));
}

TEST_F(RecordStartTest, SecondStartOfARecordingSlotDoesNothing) {
    ASSERT_TRUE(Start(1));
    FILE *handle = records[1].handle;
    fakehost::ClearConsole();
    SVR_Record(fakehost::Client(1));
    EXPECT_EQ(Console(), "");
    // The same handle and name show that the second call neither opened a new file nor lost the
    // one in use.
    EXPECT_EQ(records[1].handle, handle);
    EXPECT_STREQ(records[1].filename, "demo.dm_84");
    EXPECT_FALSE(FileExists(DemoPath("demo(001).dm_84")));
}

TEST_F(RecordStartTest, StartedRecordingWaitsForAFullSnapshot) {
    SetCvar(svr_compress, "7");
    ASSERT_TRUE(Start(0));
    EXPECT_TRUE(records[0].waiting);
    EXPECT_TRUE(records[0].compressed); // any non-zero value means gzip
    EXPECT_STREQ(records[0].filename, "demo.dm_84.gz");

    // A later change applies from the next start only.
    SetCvar(svr_compress, "0");
    SVR_StopRecord(fakehost::Client(0));
    std::vector<uint8_t> bytes = fakehost::ReadFileBytes(DemoPath("demo.dm_84.gz"));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x1f);
    EXPECT_EQ(bytes[1], 0x8b);
}

TEST_F(RecordStartTest, TakenNamesMoveOnToTheNextOrder) {
    ASSERT_TRUE(Start(0));
    SVR_StopRecord(fakehost::Client(0));
    ASSERT_TRUE(Start(0));
    EXPECT_STREQ(records[0].filename, "demo(001).dm_84");
    SVR_StopRecord(fakehost::Client(0));

    // The counter placeholder takes a new value at every try.
    SetCvar(svr_demoName, "%c");
    // The directory exists by now because the starts above made it; Touch relies on that.
    Touch(DemoPath("0000.dm_84"));
    // Order 0 with counter 0 gives "0000.dm_84", which is taken; order 1 with counter 1 gives
    // "0001(001).dm_84". Two tries leave the counter at 2.
    ASSERT_TRUE(Start(1));
    EXPECT_STREQ(records[1].filename, "0001(001).dm_84");
    EXPECT_EQ(svr.demoCounter, 2);
}

TEST_F(RecordStartTest, AllThousandNamesTaken) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    Touch(DemoPath("demo.dm_84"));
    // Together with the plain name, which is order 0, orders 1 to 999 make the thousand names. The
    // search stops there, and its message gives the last name tried.
    for (int order = 1; order < 1000; order++) {
        char name[32];
        snprintf(name, sizeof(name), "demo(%03d).dm_84", order);
        Touch(DemoPath(name));
    }
    EXPECT_FALSE(Start(0));
    EXPECT_EQ(ConsoleLines(), Lines{"Could not find a non-existent demo file demo(999).dm_84"});
    EXPECT_FALSE(FileExists(DemoPath("demo(1000).dm_84")));
}

TEST_F(RecordStartTest, MissingDemoDirectoryIsCreatedOwnerOnly) {
    ASSERT_FALSE(FileExists(DemoDir()));
    // With the mask at 0 the mode seen below is the one the recorder asked for. A mask of 077
    // would turn even 0777 into 0700 and hide a wrong mode. The mask belongs to the whole process,
    // so it is put back before an ASSERT can leave the test.
    mode_t old = umask(0);
    bool started = Start(0);
    umask(old);
    ASSERT_TRUE(started);
    struct stat info;
    ASSERT_EQ(stat(DemoDir().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(FileExists(DemoPath("demo.dm_84")));
}

TEST_F(RecordStartTest, ExistingDemoDirectoryIsUsedAsItIs) {
    // 0755 differs from the 0700 of a directory the recorder makes, so finding it unchanged shows
    // that the start did not adjust the mode.
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0755), 0);
    ASSERT_TRUE(Start(0));
    struct stat info;
    ASSERT_EQ(stat(DemoDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// A start of many (record all) holds the demo directory for its own starts;
// the next one goes to the directory at the path then (the old one moved
// away, or removed and made anew by its first start), never to one gone.
TEST_F(RecordStartTest, StartsOfManyFollowTheDemoDirectoryAtThePath) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    SVR_BeginStarts();
    ASSERT_TRUE(Start(0));
    ASSERT_TRUE(Start(1));
    SVR_EndStarts();
    EXPECT_TRUE(FileExists(DemoPath("demo.dm_84")));
    EXPECT_TRUE(FileExists(DemoPath("demo(001).dm_84")));
    const std::string moved = dir.path() + "/demos.old/";
    ASSERT_EQ(rename(DemoDir().c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    SVR_BeginStarts();
    ASSERT_TRUE(Start(2));
    SVR_EndStarts();
    EXPECT_TRUE(FileExists(DemoPath("demo.dm_84"))) << "in the directory at the path: the name is free there";
    EXPECT_FALSE(FileExists(moved + "demo(002).dm_84"));
    SVR_StopRecord(fakehost::Client(2));
    SVR_MetadataFlushAll();
    ASSERT_EQ(system(("rm -rf '" + DemoDir() + "'").c_str()), 0);
    SVR_BeginStarts();
    ASSERT_TRUE(Start(3));
    ASSERT_TRUE(Start(4));
    SVR_EndStarts();
    EXPECT_TRUE(FileExists(DemoPath("demo.dm_84")));
    EXPECT_TRUE(FileExists(DemoPath("demo(001).dm_84")));
}

// A start of many reads the demo directory once after its first starts;
// names taken by the other form, a metadata file (a dangling link too) or
// the demo itself are still skipped, and what was there is left alone.
TEST_F(RecordStartTest, StartsOfManyKeepTheNameRuleThroughTheListing) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    const std::vector<std::string> taken = {"demo(017).dm_84.gz", "demo(023).dm_84.json", "demo(031).dm_84",
                                            "demo(035).dm_84.json"};
    for (const std::string &name : taken) {
        if (name == "demo(035).dm_84.json") {
            ASSERT_EQ(symlink("nowhere", DemoPath(name).c_str()), 0);
        } else {
            Touch(DemoPath(name), "kept");
        }
    }
    SVR_BeginStarts();
    std::set<std::string> names;
    for (int slot = 0; slot < 40; slot++) {
        ASSERT_TRUE(Start(slot));
        names.insert(records[slot].filename);
    }
    SVR_EndStarts();
    std::set<std::string> expected = {"demo.dm_84"};
    for (int order = 1; expected.size() < 40; order++) {
        if (order != 17 && order != 23 && order != 31 && order != 35) {
            char name[32];
            snprintf(name, sizeof(name), "demo(%03d).dm_84", order);
            expected.insert(name);
        }
    }
    EXPECT_EQ(names, expected);
    for (const std::string &name : taken) {
        if (name != "demo(035).dm_84.json") {
            EXPECT_EQ(ReadText(DemoPath(name)), "kept") << name;
        }
    }
}

TEST_F(RecordStartTest, MapNameWithASlashMakesOneSubdirectory) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    // The '/' has to come from the map name: one written in the template itself is dropped from
    // the file name.
    SetCvar(svr_demoName, "%m");
    SetCvar(mapname, "maps/canyon");
    ASSERT_TRUE(Start(0));
    EXPECT_TRUE(FileExists(DemoPath("maps/canyon.dm_84")));
    EXPECT_EQ(ConsoleLines(), Lines{"Recording to maps/canyon.dm_84"});
}

TEST_F(RecordStartTest, MissingParentOfTheDemoDirectoryFailsNamingTheFullPath) {
    std::string path = dir.path() + "/missing/demos/";
    fakehost::SetDemoPath(path);
    // The recorder makes the demo directory but not the folders above it, so its mkdir finds no
    // parent and the start ends there.
    EXPECT_FALSE(Start(0));
    EXPECT_EQ(ConsoleLines(), Lines{"Failed to create " + path + "demo.dm_84: No such file or directory"});
    EXPECT_FALSE(FileExists(dir.path() + "/missing"));
}

// A plain file where a directory should be. Where the directory cannot be
// made (its parent is a file) the failure names the demo file's path and the
// reason, as for a missing parent; where the directory's own name is taken,
// mkdir finds it there, the open fails, and the failure names the file
// alone. Plain or gzip; nothing is created.
TEST_F(RecordStartTest, DirectoryThatIsAFileFailsNamingTheFullPath) {
    struct {
        const char *what;
        std::string demoDir; // below dir
        std::string file;    // the plain file in the way, below dir
        const char *mapName;
        bool created; // the failure is mkdir's
    } cases[] = {
        {"the game directory", "/game/demos/", "/game", "harbor", true},
        {"the demo directory", "/demos/", "/demos", "harbor", false},
        {"the folder a map name makes", "/demos/", "/demos/sub", "sub/x", false},
    };
    for (const auto &c : cases) {
        for (const char *compress : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.what) + ", svr_compress " + compress);
            fakehost::TempDir home;
            if (c.file != "/demos") {
                ASSERT_EQ(mkdir((home.path() + "/demos").c_str(), 0700), 0);
            }
            Touch(home.path() + c.file, "in the way");
            fakehost::SetDemoPath(home.path() + c.demoDir);
            SetCvar(svr_demoName, "%m");
            SetCvar(mapname, c.mapName);
            SetCvar(svr_compress, compress);
            fakehost::ClearConsole();
            EXPECT_FALSE(Start(0));
            std::string name = std::string(c.mapName) + ".dm_84" + (compress[0] == '1' ? ".gz" : "");
            EXPECT_EQ(ConsoleLines(),
                      c.created ? Lines{"Failed to create " + home.path() + c.demoDir + name + ": Not a directory"}
                                : Lines{"Could not open demo file: " + name});
            EXPECT_EQ(ReadText(home.path() + c.file), "in the way");
            EXPECT_FALSE(records[0].recording);
        }
    }
}

// An open that fails for another reason (here: no descriptor left) names the
// file alone, and leaves the record and the directory as they were.
TEST_F(RecordStartTest, FailedOpenLeavesTheRecordAsItWas) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        fakehost::ClearConsole();
        SetCvar(svr_compress, compress);
        // Set to the opposite of what this start would choose: svr_compress "0" stores 1 here and
        // "1" stores 0. A start that wrote the field before its open succeeded would therefore
        // show.
        records[0].compressed = static_cast<qboolean>(compress[0] != '1');
        // The pointers are mere marks to compare later and must not be used as files; the slot is
        // not recording, so a refused start has no reason to touch them.
        records[0].handle = reinterpret_cast<FILE *>(1);
        records[0].gzHandle = reinterpret_cast<gzFile>(1);
        // The lowest free descriptor becomes the limit: nothing more can be opened.
        const int lowest = dup(0);
        ASSERT_GE(lowest, 0);
        close(lowest);
        // The limit is one more than the highest descriptor allowed. If dup gave 5, then 0 to 4
        // are all in use and stay usable, while the next open would need 5 and fails. The hard
        // limit is kept so that the soft one can be raised again.
        struct rlimit none = {static_cast<rlim_t>(lowest), old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        const bool started = Start(0);
        // The old limit returns before the checks, because they and the next pass may need
        // descriptors themselves.
        setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_FALSE(started);
        std::string name = std::string("demo.dm_84") + (compress[0] == '1' ? ".gz" : "");
        EXPECT_EQ(ConsoleLines(), Lines{"Could not open demo file: " + name});
        EXPECT_EQ(records[0].compressed, compress[0] != '1');
        EXPECT_EQ(records[0].handle, reinterpret_cast<FILE *>(1));
        EXPECT_EQ(records[0].gzHandle, reinterpret_cast<gzFile>(1));
        EXPECT_FALSE(FileExists(DemoPath(name)));
    }
    // Takes the marks away, so that no later code mistakes the address 1 for an open file.
    records[0].handle = nullptr;
    records[0].gzHandle = nullptr;
}

// A file that exists is neither truncated nor reused: the exclusive open is
// the test for a free name, so a file that appears at any moment before it
// is kept, and the search goes on with the next order.
TEST_F(RecordStartTest, FileAppearingAfterTheExistenceTestIsKept) {
    ASSERT_EQ(mkdir(DemoDir().c_str(), 0700), 0);
    for (const char *compress : {"0", "1"}) {
        SCOPED_TRACE(std::string("svr_compress ") + compress);
        SetCvar(svr_compress, compress);
        SetCvar(svr_demoName, std::string("demo") + compress);
        std::string suffix = compress[0] == '1' ? ".gz" : "";
        Touch(DemoPath(std::string("demo") + compress + ".dm_84" + suffix), "someone else's");
        fakehost::ClearConsole();

        ASSERT_TRUE(Start(0));
        const std::string name = std::string("demo") + compress;
        EXPECT_EQ(records[0].filename, name + "(001).dm_84" + suffix);
        EXPECT_EQ(ConsoleLines(), Lines{"Recording to " + name + "(001).dm_84" + suffix});
        SVR_StopRecord(fakehost::Client(0));
        EXPECT_EQ(ReadText(DemoPath(name + ".dm_84" + suffix)), "someone else's");
    }
}

// A name is taken by the demo in either form and by its metadata file: a
// new demo never sits beside a compressed one of its name nor takes over
// its metadata file (svrdemo compress turns X.dm_84 into X.dm_84.gz and
// keeps X.dm_84.json).
TEST_F(RecordStartTest, NameOfTheOtherFormOrOfAMetadataFileIsTaken) {
    const struct {
        const char *existing;
        const char *compress;
        const char *expected;
    } cases[] = {
        {"demo.dm_84.gz", "0", "demo(001).dm_84"},        {"demo.dm_84.json", "0", "demo(001).dm_84"},
        {"demo.dm_84", "1", "demo(001).dm_84.gz"},        {"demo.dm_84.json", "1", "demo(001).dm_84.gz"},
        {"demo(001).dm_84.gz", "0", "demo.dm_84"},        {"demo.dm_84.gz.json", "1", "demo.dm_84.gz"},
        {"link:demo.dm_84.json", "0", "demo(001).dm_84"}, // a link to nothing is there too
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.existing) + ", svr_compress " + c.compress);
        fakehost::TempDir home;
        const std::string demos = home.path() + "/demos/";
        ASSERT_EQ(mkdir(demos.c_str(), 0700), 0);
        fakehost::SetDemoPath(demos);
        std::string existing = c.existing;
        if (existing.rfind("link:", 0) == 0) {
            existing = existing.substr(5);
            ASSERT_EQ(symlink("nowhere", (demos + existing).c_str()), 0);
        } else {
            Touch(demos + existing, "kept");
        }
        SetCvar(svr_compress, c.compress);
        ASSERT_TRUE(Start(0));
        EXPECT_EQ(records[0].filename, std::string(c.expected));
        SVR_StopRecord(fakehost::Client(0));
        SVR_MetadataFlushAll();
        if (existing != c.existing)
            continue;
        EXPECT_EQ(ReadText(demos + existing), "kept");
    }
}

// A demo directory that does not fit: EventsTest.DemoDirectoryTooLongRefusesEveryStart.

TEST_F(RecordStartTest, DemoPathAndNameBeyond255CharactersEndTheStart) {
    // The directory comes to 242 characters with both slashes, and the name to 20 + 6 = 26. Each
    // fits alone, but the 268 together do not. The temporary path must be shorter than 240, or the
    // unsigned subtraction wraps.
    std::string longDir = dir.path() + "/" + std::string(240 - dir.path().size(), 'd') + "/";
    fakehost::SetDemoPath(longDir);
    SetCvar(svr_demoName, std::string(20, 'n'));
    EXPECT_FALSE(Start(0));
    // A single line shows that the search did not go on to the next order, where the path would
    // only be longer.
    EXPECT_EQ(ConsoleLines(), Lines{"SVR_SCatF: Buffer overflow."});
    EXPECT_FALSE(FileExists(longDir));
}

TEST_F(RecordStartTest, NoPrintSilencesOnlyTheStartAndStopLines) {
    SetCvar(svr_noPrint, "1");
    ASSERT_TRUE(Start(0));
    SVR_StopRecord(fakehost::Client(0));
    EXPECT_EQ(Console(), "");

    fakehost::SetDemoPath(dir.path() + "/missing/demos/");
    EXPECT_FALSE(Start(0));
    EXPECT_EQ(ConsoleLines().size(), 1u);
    // rfind with position 0 can match at the very start only, so this is a test for a prefix.
    EXPECT_EQ(Console().rfind("Failed to create ", 0), 0u);

    fakehost::ClearConsole();
    // With this flag clear the start is refused, and that refusal also prints its line in spite of
    // svr_noPrint.
    svr.demoPathComplete = qfalse;
    EXPECT_FALSE(Start(0));
    EXPECT_EQ(ConsoleLines().size(), 1u);
}

TEST_F(RecordStartTest, StopOfASlotNotRecordingPrintsNothing) {
    SVR_StopRecord(fakehost::MakeRecordable(3));
    EXPECT_EQ(Console(), "");
}

// The game-state block, byte for byte in the fake host's message encoding.
TEST_F(RecordStartTest, GameStateBlock) {
    client_t *client = fakehost::MakeRecordable(9);
    // Four different bytes, so that a wrong byte order shows: the file must hold 44 33 22 11.
    client->lastClientCommand = 0x11223344;
    client->reliableSequence = 1000;
    client->netchan.outgoingSequence = 555; // not used by the game-state block
    server_t *server = fakehost::Server();
    server->checksumFeed = -2;
    fakehost::SetConfigString(0, "\\sv_hostname\\test");
    fakehost::SetConfigString(7, "x");
    // 1023 is the highest index set here; the unset strings between leave no entry in the block.
    fakehost::SetConfigString(1023, "last");
    server->svEntities[0].baseline.opaque[0] = 9; // number 0: absent all the same
    server->svEntities[5].baseline.number = 5;
    server->svEntities[5].baseline.opaque[0] = 0xAB;
    // All its other bytes are zero: a non-zero number is what puts a baseline into the block,
    // whatever the rest holds.
    server->svEntities[1023].baseline.number = 1023;

    ASSERT_TRUE(Start(9));
    // The stop comes before the reading, since it writes the end marker and closes the file.
    SVR_StopRecord(client);
    EXPECT_EQ(fakehost::Seen().msgInitSize, 32768);

    std::vector<uint8_t> expected;
    auto byte = [&](int v) { expected.push_back((uint8_t)v); };
    // Appends the low `n` bytes of `v`, lowest first; -2 in four bytes becomes fe ff ff ff.
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            byte((int)(v >> (8 * i)) & 0xff);
    };
    auto text = [&](const std::string &s) {
        expected.insert(expected.end(), s.begin(), s.end());
        byte(0);
    };
    auto entity = [&](int number, int firstByte) {
        byte(fakehost::ENTITY_TAG);
        byte(1); // against the all-zero state
        le((uint32_t)number, 4);
        le((uint32_t)firstByte, 4);
        byte(1); // forced
    };
    // From here the order of the calls is the order in the file, so a field moved in the recorder
    // has to move here too.
    le(0x11223344, 4);
    byte(svc_gamestate);
    le(1000, 4);
    byte(svc_configstring), le(0, 2), text("\\sv_hostname\\test");
    byte(svc_configstring), le(7, 2), text("x");
    byte(svc_configstring), le(1023, 2), text("last");
    byte(svc_baseline), entity(5, 0xAB);
    byte(svc_baseline), entity(1023, 0);
    // Closes the list of strings and baselines; the slot and the checksum feed follow it, and a
    // second svc_EOF ends the message.
    byte(svc_EOF);
    le(9, 4); // the slot
    le((uint32_t)-2, 4);
    byte(svc_EOF);

    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    ASSERT_EQ(demo.blocks.size(), 1u);
    // One less than the reliableSequence of 1000, and not the 555 of the net channel.
    EXPECT_EQ(demo.blocks[0].sequence, 999);
    // 77 bytes: 9 up to the reliable sequence, 34 for the strings, 24 for the two baselines and 10
    // for the rest.
    EXPECT_EQ(demo.blocks[0].length, (int)expected.size());
    EXPECT_EQ(demo.blocks[0].data, expected);
    EXPECT_TRUE(demo.endMarker);
    EXPECT_FALSE(demo.truncated);
}

} // namespace
