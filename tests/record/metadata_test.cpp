// The metadata file beside a demo, read back with a real JSON parser: its
// fields at the start and the end, the ways a recording ends, hostile texts
// byte for byte.
#include "metadata_fixture.h"

using namespace metatest;

namespace {

// --- the fields --------------------------------------------------------------

TEST_F(MetadataTest, StartAndStopAgreeWithTheDemo) {
    Frames(1000, 1); // server time 1050
    // Set before the start because the first entry of `names` takes this sequence and the server
    // time 1050 of the frame above.
    Client(0)->netchan.outgoingSequence = 40;
    ASSERT_TRUE(Start(0));
    // Read() flushes the pending writes first, so this copy shows the file as the start left it.
    // It is kept to check below that the stop leaves `start` and `names` unchanged.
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
    // No message has been sent yet. The game state that opens the demo does not count as a message
    // block, so the count is 0 and both sequences are null rather than 0.
    EXPECT_TRUE(start["first_sequence"].is_null());
    EXPECT_TRUE(start["last_sequence"].is_null());
    EXPECT_EQ(start["message_blocks"], 0);
    EXPECT_EQ(start["names"], json::parse(R"([{"name": "Alice", "clean_name": "Alice", "server_time": 1050,
                                              "sequence": 40}])"));
    EXPECT_EQ(start["names_dropped"], 0);
    EXPECT_EQ(start["marks"], json::array());
    EXPECT_EQ(start["marks_dropped"], 0);
    // Once the writes are flushed, no temporary file may remain beside the finished one.
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));

    // Five blocks of 141 to 145 bytes, numbered directly after the sequence 40 the recording
    // started at.
    for (int sequence = 41; sequence <= 45; sequence++)
        Send(0, Pattern(100 + sequence, sequence), sequence);
    // Four frames of 50 ms take the server time from 1050 to 1250, the time the end must carry.
    Frames(1050, 4); // 1250
    RunCommand({"stoprecord", "0"});

    json end = Read();
    DemoFile demo = ReadDemo(DemoPath("demo.dm_84"));
    ASSERT_TRUE(demo.endMarker);
    EXPECT_EQ(end["state"], "stopped");
    EXPECT_EQ(end["end_reason"], "console");
    EXPECT_TRUE(end["error"].is_null());
    EXPECT_EQ(end["end"]["server_time"], 1250);
    // blocks[0] is the game state, so six blocks in the demo mean five message blocks, and the
    // first message is blocks[1].
    EXPECT_EQ(end["message_blocks"], demo.blocks.size() - 1);
    EXPECT_EQ(end["first_sequence"], demo.blocks[1].sequence);
    EXPECT_EQ(end["last_sequence"], demo.blocks.back().sequence);
    EXPECT_EQ(end["first_sequence"], 41);
    EXPECT_EQ(end["last_sequence"], 45);
    // For a plain demo the stream is the file itself, so its size on disk is the expected value.
    EXPECT_EQ(end["stream_bytes"], fakehost::ReadFileBytes(DemoPath("demo.dm_84")).size());
    EXPECT_EQ(end["start"], start["start"]);
    EXPECT_EQ(end["names"], start["names"]);
    EXPECT_FALSE(FileExists(MetaPath(".demo.dm_84.json.tmp")));
}

// Reads the start's two clock texts back into seconds and checks that they name the same moment,
// whatever time zone the test runs in.
TEST_F(MetadataTest, WallClockInUtcAndLocalTimeWithItsOffset) {
    // The start is bracketed by two clock readings in whole seconds, so the recorded second must
    // lie between them, both ends included.
    const time_t before = time(nullptr);
    ASSERT_TRUE(Start(0));
    const time_t after = time(nullptr);
    json start = Read()["start"];
    const std::string utc = start["utc"], local = start["local"];
    struct tm parts = {};
    ASSERT_NE(strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << utc;
    // strptime ignores text left after the format and accepts numbers with fewer digits, so the
    // length is checked as well.
    EXPECT_EQ(utc.size(), strlen("2026-12-21T06:30:12Z"));
    const time_t seen = timegm(&parts);
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
    // The local time is the same moment: its clock minus its offset.
    ASSERT_EQ(local.size(), strlen("2026-12-21T07:30:12+01:00")) << local;
    struct tm localParts = {};
    ASSERT_NE(strptime(local.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &localParts), nullptr) << local;
    // Characters 0 to 18 are the clock, 19 is the sign, 20 and 21 the offset's hours, 23 and 24
    // its minutes.
    const int sign = local[19] == '-' ? -1 : 1;
    ASSERT_TRUE(local[19] == '+' || local[19] == '-') << local;
    // For "+01:00" this gives 3600. A local 07:30:12 minus 3600 seconds is 06:30:12 in UTC.
    const int offset = sign * (std::stoi(local.substr(20, 2)) * 3600 + std::stoi(local.substr(23, 2)) * 60);
    // timegm reads the local clock as if it were UTC, so the offset has to be taken off to reach
    // the real moment.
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
    // This recording starts while the setting is 0. Turning it to 1 right after must not create a
    // file halfway through.
    ASSERT_TRUE(Start(1));
    SetCvar(svr_metadata, "1");
    // Frames run before and after the mark, since pending metadata writes are done in frames: a
    // file begun by mistake would have its chance to appear.
    Frames(0, 2);
    RunCommand({"mark", "1", "seen"});
    Frames(100, 2);
    SVR_StopRecord(Client(1));
    // The first demo still exists, so the second one gets the name with (001). The mark is
    // answered with a line saying why there is no metadata to hold it.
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
    // The expected default name keeps letters, digits, dots, hyphens and underscores of the host
    // name; any other byte becomes an underscore.
    for (char &c : plain)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    // The whole text is limited to 63 characters and "-27960" takes six, so a long host name is
    // cut to 57 and the port is never lost.
    plain = plain.substr(0, 63 - 6);
    struct Case {
        std::string server, port, want;
    };
    // An empty svr_server gives the host and port. A set value keeps its slashes, quotes and bytes
    // above 127, and only its length is limited: 70 characters become 63.
    const Case cases[] = {
        {"", "27960", plain + "-27960"},
        {"", "27961", plain + "-27961"},
        {"eu-m\xc3\xbcnchen", "27960", "eu-m\xc3\xbcnchen"},
        {"a/../b \"\x9b", "27960", "a/../b \"\x9b"},
        {std::string(70, 'x'), "27960", std::string(63, 'x')},
    };
    // Each case records in its own slot, and the demo name "d%p" turns the slot into the file
    // name: slot 3 gives d03.dm_84.json.
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server + " " + c.port);
        SetCvar(svr_server, c.server);
        SetCvar(net_port, c.port);
        SetCvar(svr_demoName, "d%p");
        ASSERT_TRUE(Start(slot));
        char file[32];
        snprintf(file, sizeof(file), "d%02d.dm_84.json", slot);
        // The file stores each byte as one code point, so Bytes() has to turn the parsed text back
        // before it can be compared with the raw value.
        EXPECT_EQ(Bytes(Read(file)["server"]), c.want);
        // A change applies from the next recording: this one keeps its own.
        SetCvar(svr_server, "changed");
        SVR_StopRecord(Client(slot));
        EXPECT_EQ(Bytes(Read(file)["server"]), c.want);
        slot++;
    }
}

// The metadata file is named after the demo without .gz, while its `file` field gives the real
// name on disk.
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
    // One read into 64 KiB has to hold the whole unpacked stream; if it were cut short, the end
    // marker check below would fail.
    std::vector<uint8_t> stream(1 << 16);
    const int size = gzread(file, stream.data(), static_cast<unsigned>(stream.size()));
    gzclose(file);
    stream.resize(static_cast<size_t>(size));
    DemoFile demo = ParseDemo(stream);
    ASSERT_TRUE(demo.endMarker);
    EXPECT_EQ(end["stream_bytes"], stream.size());
    // Each block has 8 bytes before its data and the end marker is 8 bytes: the game state, one
    // message of 3000 bytes and the marker.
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
             // The recording is over only after the second frame, 5050 ms after the first one that
             // sees this game state.
             SetCvar(gamestate, "3");
             Call(GAME_RUN_FRAME, 10000);
             Call(GAME_RUN_FRAME, 15050);
         }},
        {"exit",
         [] {
             // The reason is set by hand first; the stop that follows brings none of its own and
             // must keep it.
             SVR_EndReason(&records[0], END_EXIT);
             SVR_StopRecord(Client(0));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // The intermission case leaves the game state at 3, so it is put back before each start.
        SetCvar(gamestate, "0");
        // The reason is also the demo's name, so each case reads a file of its own.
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
    // The same slot last ended with "exit", so this also shows that a reason does not carry over
    // to the next recording.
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
        // No frame runs between the stop and this event, so the final rewrite is still pending
        // when the event arrives. Read() then flushes it.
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
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 6000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(Start(0));
    // Ten blocks of 1000 bytes and their 8-byte heads come to 10080 bytes, so the limit of 6000 is
    // reached before the loop runs out.
    for (int sequence = 1; sequence <= 10 && records[0].recording; sequence++)
        Send(0, Pattern(1000, sequence), sequence);
    // The result is kept and asserted only after the limit is restored: a failed ASSERT returns at
    // once and would leave the limit on for later tests.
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
    // The block that failed was written up to the limit, so the stream size counts its partial
    // bytes although message_blocks leaves it out.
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
    // The clean name loses control bytes, bytes above 126 and each caret together with the
    // character after it. In "^^x" the first caret is not a code because another caret follows, so
    // it stays and "^x" goes. A caret at the very end stays too.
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
        // The text is passed as two arguments, which the mark joins with one space.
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
    // The fixed seed gives the same texts on every run, so a failing round can be repeated by its
    // number.
    std::mt19937 random(16);
    // Zero is left out because it would end a C string early.
    std::uniform_int_distribution<int> byte(1, 255);
    for (int round = 0; round < 200; round++) {
        std::string name, guid, map, text;
        // The count is drawn once, when the loop starts: 0 to 35 bytes here, so empty texts occur
        // as well.
        for (int i = random() % 36; i > 0; i--)
            name += static_cast<char>(byte(random));
        // Up to 69 bytes, so some rounds pass the 64 that the file keeps.
        for (int i = random() % 70; i > 0; i--)
            guid += static_cast<char>(byte(random));
        for (char &c : guid)
            c = c == '\\' ? 'x' : c; // a backslash ends an info value
        for (int i = random() % 40; i > 0; i--)
            map += static_cast<char>(byte(random));
        // Up to 139 bytes, to go past the 127 that a mark keeps.
        for (int i = random() % 140; i > 0; i--)
            text += static_cast<char>(byte(random));
        SCOPED_TRACE(round);
        fakehost::SetName(0, name);
        fakehost::SetUserinfo(0, "\\cl_guid\\" + guid);
        SetCvar(mapname, map);
        SetCvar(svr_demoName, "r" + std::to_string(round));
        ASSERT_TRUE(Start(0));
        // The arguments are set directly, so the random text reaches the command as one argument
        // even with spaces or quotes in it.
        fakehost::SetArgs({"mark", "0", text});
        SVR_Mark_f();
        SVR_StopRecord(Client(0));
        json meta = Read("r" + std::to_string(round) + ".dm_84.json");
        // Compared with the name the client structure holds, not with the generated one, since
        // that is the text the recorder reads.
        EXPECT_EQ(Bytes(meta["name"]), std::string(Client(0)->name));
        EXPECT_EQ(Bytes(meta["guid"]), guid.substr(0, 64));
        EXPECT_EQ(Bytes(meta["map"]), map.substr(0, 63));
        EXPECT_EQ(Bytes(meta["marks"][0]["text"]), text.substr(0, 127));
        const std::string clean = meta["clean_name"];
        for (char c : clean)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
    }
}
} // namespace
