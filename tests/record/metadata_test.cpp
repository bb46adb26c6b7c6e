// The metadata file beside a demo, read back with a real JSON parser: its
// fields at the start and the end, the ways a recording ends, hostile texts
// byte for byte, the names a player used, marks, the rewrite through a
// temporary name, and failures that leave the demo alone.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo_file.h"

using fakehost::Client;
using fakehost::ConsoleLines;
using fakehost::FileExists;
using fakehost::RunCommand;
using fakehost::SetCvar;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

int Call(int callnum, int a1 = 0, int a2 = 0, int a3 = 0) {
    return SVR_VM_Call(reinterpret_cast<vm_t *>(0x1234), callnum, a1, a2, a3, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The bytes a JSON text stands for, each code point below 256 one byte.
std::string Bytes(const std::string &utf8) {
    std::string bytes;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            i++;
        } else {
            EXPECT_EQ(c & 0xe0, 0xc0) << "a code point above 255";
            EXPECT_LT(i + 1, utf8.size());
            bytes += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f));
            i += 2;
        }
    }
    return bytes;
}

class MetadataTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        SVR_Init();
        fakehost::SetDemoPath(DemoDir());
        SetCvar(svr_demoName, "demo");
        fakehost::SetName(0, "Alice");
        fakehost::SetUserinfo(0, "\\name\\Alice\\cl_guid\\0123456789ABCDEF0123456789ABCDEF");
        unsigned char *ip = Client(0)->netchan.remoteAddress.ip;
        ip[0] = 203, ip[1] = 0, ip[2] = 113, ip[3] = 5;
    }

    std::string MetaPath(const std::string &name = "demo.dm_84.json") const { return DemoPath(name); }

    // The file parsed once the pending writes are done (which a frame does
    // a few at a time); it must be ASCII, end in a newline and parse.
    json Read(const std::string &name = "demo.dm_84.json") {
        SVR_MetadataFlushAll();
        return ReadAsItIs(name);
    }
    json ReadAsItIs(const std::string &name = "demo.dm_84.json") {
        std::vector<uint8_t> bytes = fakehost::ReadFileBytes(MetaPath(name));
        EXPECT_FALSE(bytes.empty()) << name;
        if (bytes.empty())
            return json();
        for (uint8_t b : bytes)
            EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "byte " << int(b) << " in " << name;
        EXPECT_EQ(bytes.back(), '\n');
        return json::parse(bytes.begin(), bytes.end());
    }

    // Frames of 50 ms at play, from `from`; returns the time reached.
    int Frames(int from, int count) {
        for (int i = 1; i <= count; i++)
            Call(GAME_RUN_FRAME, from + 50 * i);
        return from + 50 * count;
    }
};

// --- the fields --------------------------------------------------------------

TEST_F(MetadataTest, StartAndStopAgreeWithTheDemo) {
    Frames(1000, 1); // server time 1050
    Client(0)->netchan.outgoingSequence = 40;
    ASSERT_TRUE(Start(0));
    json start = Read();
    EXPECT_EQ(start["format_version"], 1);
    EXPECT_EQ(start["recorder"], "svr " SVR_VERSION);
    EXPECT_EQ(start["state"], "recording");
    EXPECT_TRUE(start["end_reason"].is_null());
    EXPECT_TRUE(start["error"].is_null());
    EXPECT_EQ(start["file"], "demo.dm_84");
    EXPECT_EQ(start["compression"], "plain");
    EXPECT_EQ(start["slot"], 0);
    EXPECT_EQ(start["name"], "Alice");
    EXPECT_EQ(start["clean_name"], "Alice");
    EXPECT_EQ(start["guid"], "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_FALSE(start.contains("ip")) << "the address only with svr_metadata 2";
    EXPECT_EQ(start["map"], "canyon");
    EXPECT_EQ(start["game"], "etmain");
    EXPECT_TRUE(start["server"].is_string());
    EXPECT_EQ(start["start"]["server_time"], 1050);
    EXPECT_TRUE(start["end"].is_null());
    EXPECT_TRUE(start["first_sequence"].is_null());
    EXPECT_TRUE(start["last_sequence"].is_null());
    EXPECT_EQ(start["message_blocks"], 0);
    EXPECT_EQ(start["names"], json::parse(R"([{"name": "Alice", "clean_name": "Alice", "server_time": 1050,
                                              "sequence": 40}])"));
    EXPECT_EQ(start["names_dropped"], 0);
    EXPECT_EQ(start["marks"], json::array());
    EXPECT_EQ(start["marks_dropped"], 0);
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));

    for (int sequence = 41; sequence <= 45; sequence++)
        Send(0, Pattern(100 + sequence, sequence), sequence);
    Frames(1050, 4); // 1250
    RunCommand({"stoprecord", "0"});

    json end = Read();
    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    ASSERT_TRUE(demo.endMarker);
    EXPECT_EQ(end["state"], "stopped");
    EXPECT_EQ(end["end_reason"], "console");
    EXPECT_TRUE(end["error"].is_null());
    EXPECT_EQ(end["end"]["server_time"], 1250);
    EXPECT_EQ(end["message_blocks"], demo.blocks.size() - 1);
    EXPECT_EQ(end["first_sequence"], demo.blocks[1].sequence);
    EXPECT_EQ(end["last_sequence"], demo.blocks.back().sequence);
    EXPECT_EQ(end["first_sequence"], 41);
    EXPECT_EQ(end["last_sequence"], 45);
    EXPECT_EQ(end["stream_bytes"], fakehost::ReadFileBytes(DemoPath("demo.dm_84")).size());
    EXPECT_EQ(end["start"], start["start"]);
    EXPECT_EQ(end["names"], start["names"]);
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));
}

TEST_F(MetadataTest, WallClockInUtcAndLocalTimeWithItsOffset) {
    const time_t before = time(nullptr);
    ASSERT_TRUE(Start(0));
    const time_t after = time(nullptr);
    json start = Read()["start"];
    const std::string utc = start["utc"], local = start["local"];
    struct tm parts = {};
    ASSERT_NE(strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << utc;
    EXPECT_EQ(utc.size(), strlen("2026-12-21T06:30:12Z"));
    const time_t seen = timegm(&parts);
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
    // The local time is the same moment: its clock minus its offset.
    ASSERT_EQ(local.size(), strlen("2026-12-21T07:30:12+01:00")) << local;
    struct tm localParts = {};
    ASSERT_NE(strptime(local.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &localParts), nullptr) << local;
    const int sign = local[19] == '-' ? -1 : 1;
    ASSERT_TRUE(local[19] == '+' || local[19] == '-') << local;
    const int offset = sign * (std::stoi(local.substr(20, 2)) * 3600 + std::stoi(local.substr(23, 2)) * 60);
    EXPECT_EQ(timegm(&localParts) - offset, seen) << local;
}

TEST_F(MetadataTest, SettingTwoAddsTheAddressZeroWritesNothing) {
    SetCvar(svr_metadata, "2");
    ASSERT_TRUE(Start(0));
    EXPECT_EQ(Read()["ip"], "203.0.113.5");
    SVR_StopRecord(Client(0));
    EXPECT_EQ(Read()["ip"], "203.0.113.5");

    // Read at the start: a recording keeps the setting it began with.
    SetCvar(svr_metadata, "0");
    ASSERT_TRUE(Start(1));
    SetCvar(svr_metadata, "1");
    Frames(0, 2);
    RunCommand({"mark", "1", "seen"});
    Frames(100, 2);
    SVR_StopRecord(Client(1));
    EXPECT_EQ(ConsoleLines(),
              (Lines{"Recording to demo.dm_84", "Stopped demo demo.dm_84", "Recording to demo(001).dm_84",
                     "No metadata file for demo(001).dm_84: svr_metadata was 0 at its start.",
                     "Stopped demo demo(001).dm_84"}));
    EXPECT_FALSE(FileExists(MetaPath("demo(001).dm_84.json")));
    EXPECT_FALSE(FileExists(MetaPath(".demo(001).dm_84.json.tmp")));
}

// The server's identity: the host name and the port unless svr_server names
// it, read at each start; a value the operator set is kept byte for byte.
TEST_F(MetadataTest, ServerIsTheHostAndPortUnlessSet) {
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof(host)), 0);
    std::string plain = host;
    for (char &c : plain)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    plain = plain.substr(0, 63 - 6);
    struct Case {
        std::string server, port, want;
    };
    const Case cases[] = {
        {"", "27960", plain + "-27960"},
        {"", "27961", plain + "-27961"},
        {"eu-m\xc3\xbcnchen", "27960", "eu-m\xc3\xbcnchen"},
        {"a/../b \"\x9b", "27960", "a/../b \"\x9b"},
        {std::string(70, 'x'), "27960", std::string(63, 'x')},
    };
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server + " " + c.port);
        SetCvar(svr_server, c.server);
        SetCvar(net_port, c.port);
        SetCvar(svr_demoName, "d%p");
        ASSERT_TRUE(Start(slot));
        char file[32];
        snprintf(file, sizeof(file), "d%02d.dm_84.json", slot);
        EXPECT_EQ(Bytes(Read(file)["server"]), c.want);
        // A change applies from the next recording: this one keeps its own.
        SetCvar(svr_server, "changed");
        SVR_StopRecord(Client(slot));
        EXPECT_EQ(Bytes(Read(file)["server"]), c.want);
        slot++;
    }
}

TEST_F(MetadataTest, GzipDemoKeepsTheNameWithoutGz) {
    SetCvar(svr_compress, "1");
    ASSERT_TRUE(Start(0));
    Send(0, Pattern(3000), 7);
    SVR_StopRecord(Client(0));
    json end = Read("demo.dm_84.json");
    EXPECT_EQ(end["file"], "demo.dm_84.gz");
    EXPECT_EQ(end["compression"], "gzip");
    EXPECT_EQ(end["message_blocks"], 1);
    // The plain stream's size: game state, one block and the end marker.
    gzFile file = gzopen(DemoPath("demo.dm_84.gz").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> stream(1 << 16);
    const int size = gzread(file, stream.data(), static_cast<unsigned>(stream.size()));
    gzclose(file);
    stream.resize(static_cast<size_t>(size));
    DemoFile demo = ParseDemo(stream);
    ASSERT_TRUE(demo.endMarker);
    EXPECT_EQ(end["stream_bytes"], stream.size());
    EXPECT_EQ(end["stream_bytes"], 8 + demo.blocks[0].length + 8 + 3000 + 8);
}

// --- how it ended ------------------------------------------------------------

TEST_F(MetadataTest, EveryWayOfStoppingGivesItsReason) {
    struct Case {
        const char *reason;
        void (*stop)();
    };
    const Case cases[] = {
        {"console",
         [] {
             RunCommand({"stoprecord", "0"});
         }},
        {"disconnect", [] { Call(GAME_CLIENT_DISCONNECT, 0); }},
        {"reconnect", [] { Call(GAME_CLIENT_CONNECT, 0, 1, 0); }},
        {"shutdown", [] { Call(GAME_SHUTDOWN, 0); }},
        {"intermission",
         [] {
             SetCvar(gamestate, "3");
             Call(GAME_RUN_FRAME, 10000);
             Call(GAME_RUN_FRAME, 15050);
         }},
        {"exit",
         [] {
             SVR_EndReason(&records[0], END_EXIT);
             SVR_StopRecord(Client(0));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        SetCvar(gamestate, "0");
        SetCvar(svr_demoName, c.reason);
        ASSERT_TRUE(Start(0));
        c.stop();
        ASSERT_FALSE(records[0].recording);
        json end = Read(std::string(c.reason) + ".dm_84.json");
        EXPECT_EQ(end["state"], "stopped");
        EXPECT_EQ(end["end_reason"], c.reason);
        EXPECT_FALSE(end["end"].is_null());
    }
    // A stop that is given no reason is the console's, also after another reason.
    SetCvar(gamestate, "0");
    SetCvar(svr_demoName, "plain");
    ASSERT_TRUE(Start(0));
    SVR_StopRecord(Client(0));
    EXPECT_EQ(Read("plain.dm_84.json")["end_reason"], "console");
}

// A recording that has ended keeps its reason while its rewrite waits for a
// later frame: a disconnect or a shutdown in the same frame is not its end.
TEST_F(MetadataTest, AnEndedRecordingKeepsItsReason) {
    const std::function<void()> after[] = {
        [] { Call(GAME_CLIENT_DISCONNECT, 0); },
        [] { Call(GAME_CLIENT_CONNECT, 0, 1, 0); },
        [] { Call(GAME_SHUTDOWN, 0); },
    };
    int n = 0;
    for (const auto &event : after) {
        const std::string name = "kept" + std::to_string(n++);
        SetCvar(gamestate, "0");
        SetCvar(svr_demoName, name.c_str());
        ASSERT_TRUE(Start(0));
        RunCommand({"stoprecord", "0"});
        event();
        EXPECT_EQ(Read(name + ".dm_84.json")["end_reason"], "console") << name;
    }
}

TEST_F(MetadataTest, WriteFailureSaysSoWithTheStoragesReason) {
    // A file size limit below what the demo needs: the demo stops with its
    // line, the metadata (smaller than the limit) says why.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 6000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(Start(0));
    for (int sequence = 1; sequence <= 10 && records[0].recording; sequence++)
        Send(0, Pattern(1000, sequence), sequence);
    const bool stopped = !records[0].recording;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(stopped);

    json end = Read();
    EXPECT_EQ(end["state"], "failed");
    EXPECT_EQ(end["end_reason"], "write_failure");
    EXPECT_EQ(end["error"], strerror(EFBIG));
    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    EXPECT_TRUE(demo.truncated);
    // The whole blocks before the one that failed.
    EXPECT_EQ(end["message_blocks"], demo.blocks.size() - 1);
    EXPECT_EQ(end["last_sequence"], demo.blocks.back().sequence);
    EXPECT_EQ(end["stream_bytes"], 6000);
    // A stop after the failure changes nothing.
    SVR_StopRecord(Client(0));
    EXPECT_EQ(Read(), end);
}

// --- hostile texts -------------------------------------------------------------

TEST_F(MetadataTest, HostileTextsComeBackByteForByte) {
    struct Case {
        std::string name, clean;
    };
    const Case cases[] = {
        {"\"quoted\"", "\"quoted\""},
        {"back\\slash\\", "back\\slash\\"},
        {"tab\there\nnew\r", "tabherenew"},
        {"\x01\x1f\x7f", ""},
        {"^1Red^7White^^x", "RedWhite^"},
        {"\xc3\x28\xff\xfe\x80 bad utf8", "( bad utf8"},
        {"\xe2\x82\xac euro", " euro"},
        {"</script><b>", "</script><b>"},
        {"^", "^"},
        {"12345678901234567890123456789012345", "12345678901234567890123456789012345"},
    };
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetCvar(svr_demoName, "d%p");
        fakehost::SetName(slot, c.name);
        fakehost::SetUserinfo(slot, "\\cl_guid\\" + c.name);
        ASSERT_TRUE(Start(slot));
        RunCommand({"mark", std::to_string(slot), c.name, c.name});
        Frames(0, 1);
        char file[32];
        snprintf(file, sizeof(file), "d%02d.dm_84.json", slot);
        json meta = Read(file);
        EXPECT_EQ(Bytes(meta["name"]), c.name);
        EXPECT_EQ(Bytes(meta["clean_name"]), c.clean);
        if (c.name.find('\\') == std::string::npos) { // a backslash ends an info value
            EXPECT_EQ(Bytes(meta["guid"]), c.name);
        }
        EXPECT_EQ(Bytes(meta["names"][0]["name"]), c.name);
        EXPECT_EQ(Bytes(meta["names"][0]["clean_name"]), c.clean);
        EXPECT_EQ(Bytes(meta["marks"][0]["text"]), c.name + " " + c.name);
        slot++;
    }
}

TEST_F(MetadataTest, RandomBytesInEveryTextStayValidJson) {
    std::mt19937 random(16);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 200; round++) {
        std::string name, guid, map, text;
        for (int i = random() % 36; i > 0; i--)
            name += static_cast<char>(byte(random));
        for (int i = random() % 70; i > 0; i--)
            guid += static_cast<char>(byte(random));
        for (char &c : guid)
            c = c == '\\' ? 'x' : c; // a backslash ends an info value
        for (int i = random() % 40; i > 0; i--)
            map += static_cast<char>(byte(random));
        for (int i = random() % 140; i > 0; i--)
            text += static_cast<char>(byte(random));
        SCOPED_TRACE(round);
        fakehost::SetName(0, name);
        fakehost::SetUserinfo(0, "\\cl_guid\\" + guid);
        SetCvar(mapname, map);
        SetCvar(svr_demoName, "r" + std::to_string(round));
        ASSERT_TRUE(Start(0));
        fakehost::SetArgs({"mark", "0", text});
        SVR_Mark_f();
        SVR_StopRecord(Client(0));
        json meta = Read("r" + std::to_string(round) + ".dm_84.json");
        EXPECT_EQ(Bytes(meta["name"]), std::string(Client(0)->name));
        EXPECT_EQ(Bytes(meta["guid"]), guid.substr(0, 64));
        EXPECT_EQ(Bytes(meta["map"]), map.substr(0, 63));
        EXPECT_EQ(Bytes(meta["marks"][0]["text"]), text.substr(0, 127));
        const std::string clean = meta["clean_name"];
        for (char c : clean)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
    }
}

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
