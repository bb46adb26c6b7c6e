// The buffer of the last seconds against the fake host: traffic that the
// buffer holds with room to spare, that makes its ring wrap and drop
// keyframes early, and that overfills it between two keyframes. Whatever
// the case, a start from the console gives a demo of a game state, a full
// snapshot and then every message sent, with nothing missing or repeated.
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>

#include "demo_file.h"

using fakehost::Client;
using fakehost::SetCvar;

namespace {

constexpr int FRAME_MS = 50;

// Like the host: a received message makes the next snapshot a delta
// against the last message sent, unless the recorder drops it.
void HostExecute(client_t *cl, msg_t *) {
    cl->deltaMessage = cl->netchan.outgoingSequence - 1;
}
void HostTransmit(client_t *client, msg_t *) {
    client->netchan.outgoingSequence++;
}

class PrerecordTest : public RecorderTest {
  protected:
    void SetUp() override {
        RecorderTest::SetUp();
        SV_ExecuteClientMessage = HostExecute;
        SV_Netchan_Transmit = HostTransmit;
        client = fakehost::MakeRecordable(slot);
        client->netchan.outgoingSequence = 1;
        client->deltaMessage = -1;
        sent.clear();
        TurnOff(); // the buffers outlive the fake host: none from an earlier test
    }
    void TearDown() override {
        TurnOff();
        RecorderTest::TearDown();
    }
    void TurnOff() {
        SetCvar(svr_prerecord, "0");
        SV_RunFrame(time);
    }

    // One server frame: the game's frame, the client's message, its snapshot
    // of `size` bytes (a pattern of its sequence) with one spare byte.
    void Frame(size_t size) {
        time += FRAME_MS;
        SV_RunFrame(time);
        msg_t incoming = {};
        SVR_ExecuteClientMessage(client, &incoming);
        storage = Pattern(size, client->netchan.outgoingSequence);
        storage.push_back(0);
        msg_t msg = MakeMessage(storage);
        msg.cursize = static_cast<int>(size);
        sent.push_back({client->netchan.outgoingSequence, client->deltaMessage <= 0});
        SVR_Netchan_Transmit(client, &msg);
    }

    struct Sent {
        int sequence;
        bool full;
    };
    const int slot = 3;
    client_t *client = nullptr;
    int time = 100000;
    std::vector<uint8_t> storage;
    std::vector<Sent> sent;
};

TEST_F(PrerecordTest, ConsoleStartBeginsAtAKeyframeAndHoldsEveryMessageSince) {
    // svr_prerecord 5: keyframes every 5 s, a ring of 10 s at 24 KiB a second.
    const struct {
        size_t size;      // bytes a message
        int atLeastMs;    // the demo begins at least this far back
        int atMostMs;     // and at most this far
        const char *what; // the case
    } cases[] = {
        {100, 5000, 10000, "held with room: the oldest keyframe 5 to 10 s back"},
        // Blocks of 1509 bytes (with header and end byte) leave 1302 bytes at
        // the end of the 240 KiB ring, marked as padding; blocks of 1517 leave
        // 6, too few for a mark.
        {1500, 0, 8000, "the ring wraps and drops keyframes before their time"},
        {1508, 0, 8000, "the ring wraps with a lap's end too short for a padding mark"},
        {9000, 0, 1400, "one keyframe's messages fill the ring: it starts anew"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp(); // a fresh host and recorder for each case
        SetCvar(svr_prerecord, "5");

        for (int n = 0; n < 30 * 1000 / FRAME_MS; n++)
            Frame(c.size);
        SVR_Record(client, START_EARLIER);
        ASSERT_TRUE(records[slot].recording);
        const int commandTime = time;
        const int earlier = records[slot].prerecordMs;
        EXPECT_GE(earlier, c.atLeastMs);
        EXPECT_LE(earlier, c.atMostMs);
        const size_t live = sent.size();
        for (int n = 0; n < 5; n++)
            Frame(c.size);
        SVR_StopRecord(client);

        const DemoFile demo = ReadDemo(DemoPath(records[slot].filename));
        ASSERT_TRUE(demo.endMarker);
        ASSERT_FALSE(demo.truncated);
        ASSERT_GE(demo.blocks.size(), 2u);
        EXPECT_EQ(demo.blocks[0].data[4], svc_gamestate);
        EXPECT_EQ(demo.blocks[0].sequence, client->reliableSequence - 1);
        // The first message: a full snapshot sent `earlier` ms before the start.
        size_t first = 0;
        while (first < sent.size() && sent[first].sequence != demo.blocks[1].sequence)
            first++;
        ASSERT_LT(first, live);
        EXPECT_TRUE(sent[first].full);
        EXPECT_EQ(static_cast<int>(live - 1 - first) * FRAME_MS, earlier);
        // Then every message sent, in order, each as it was sent.
        ASSERT_EQ(demo.blocks.size() - 1, sent.size() - first);
        for (size_t i = 1; i < demo.blocks.size(); i++) {
            const int sequence = sent[first + i - 1].sequence;
            std::vector<uint8_t> expected = Pattern(c.size, sequence);
            expected.push_back(svc_EOF);
            ASSERT_EQ(demo.blocks[i].sequence, sequence) << i;
            ASSERT_EQ(demo.blocks[i].data, expected) << i;
        }
        // The metadata file counts the buffered blocks as the live ones and
        // says when the demo really begins.
        SVR_MetadataFlushAll(); // written a few a frame: this one now
        const std::string name = records[slot].filename;
        const std::vector<uint8_t> text = fakehost::ReadFileBytes(DemoPath(name + ".json"));
        const nlohmann::json meta = nlohmann::json::parse(text.begin(), text.end());
        EXPECT_EQ(meta["message_blocks"], demo.blocks.size() - 1);
        EXPECT_EQ(meta["first_sequence"], demo.blocks[1].sequence);
        EXPECT_EQ(meta["last_sequence"], demo.blocks.back().sequence);
        EXPECT_EQ(meta["stream_bytes"], fakehost::ReadFileBytes(DemoPath(name)).size());
        EXPECT_EQ(meta["prerecord_ms"], earlier);
        EXPECT_EQ(meta["start"]["server_time"], commandTime - earlier);
    }
}

// A demo that begins with buffered messages has the names the player had in
// them: the first at the real start's time and sequence, then each change,
// and none from before its start.
TEST_F(PrerecordTest, NamesOfTheBufferedPartAreInTheMetadata) {
    SetCvar(svr_prerecord, "5"); // the demo begins 5 to 10 s back
    fakehost::SetName(slot, "Zed");
    for (int n = 0; n < 10 * 1000 / FRAME_MS; n++)
        Frame(100);
    fakehost::SetName(slot, "Bob"); // 20 s before the command: before the demo's start
    for (int n = 0; n < 18 * 1000 / FRAME_MS; n++)
        Frame(100);
    fakehost::SetName(slot, "Robert"); // 2 s before it
    const int renamedAt = time + FRAME_MS;
    const int renamedSequence = client->netchan.outgoingSequence;
    for (int n = 0; n < 2 * 1000 / FRAME_MS; n++)
        Frame(100);
    SVR_Record(client, START_EARLIER);
    ASSERT_TRUE(records[slot].recording);
    const int commandTime = time;
    const int earlier = records[slot].prerecordMs;
    ASSERT_GE(earlier, 5000);
    fakehost::SetName(slot, "Rob"); // live
    for (int n = 0; n < 3; n++)
        Frame(100);
    SVR_StopRecord(client);
    SVR_MetadataFlushAll();

    const std::string name = records[slot].filename;
    const std::vector<uint8_t> text = fakehost::ReadFileBytes(DemoPath(name + ".json"));
    const nlohmann::json meta = nlohmann::json::parse(text.begin(), text.end());
    const int first = meta["first_sequence"];
    EXPECT_EQ(ReadDemo(DemoPath(name)).blocks.at(1).sequence, first);
    const nlohmann::json expected = {
        {{"name", "Bob"}, {"clean_name", "Bob"}, {"server_time", commandTime - earlier}, {"sequence", first}},
        {{"name", "Robert"}, {"clean_name", "Robert"}, {"server_time", renamedAt}, {"sequence", renamedSequence}},
        {{"name", "Rob"},
         {"clean_name", "Rob"},
         {"server_time", commandTime + FRAME_MS},
         {"sequence", meta["names"][2]["sequence"]}},
    };
    EXPECT_EQ(meta["names"], expected);
    EXPECT_EQ(meta["name"], "Bob");
}

// `record all` with full buffers: the buffered parts go out over the frames
// after the command, a budget a frame, while the messages sent meanwhile
// wait behind them; each demo then holds every message from its keyframe on,
// once and in order. A stop during the catch-up writes the rest first.
TEST_F(PrerecordTest, RecordAllWritesTheBufferedPartsOverTheFramesAfter) {
    const int slots[] = {3, 4, 5, 6};
    std::vector<client_t *> clients;
    std::map<int, std::vector<int>> sentTo; // slot: sequences sent
    for (int s : slots) {
        client_t *c = fakehost::MakeRecordable(s);
        c->netchan.outgoingSequence = 1;
        c->deltaMessage = -1;
        clients.push_back(c);
    }
    const size_t size = 1100; // a 60 s buffer holds some 1.8 MB of them
    auto frame = [&] {
        time += FRAME_MS;
        SV_RunFrame(time);
        for (client_t *c : clients) {
            msg_t incoming = {};
            SVR_ExecuteClientMessage(c, &incoming);
            const int slot = static_cast<int>(c - Client(0));
            storage = Pattern(size, c->netchan.outgoingSequence + 1000 * slot);
            storage.push_back(0);
            msg_t msg = MakeMessage(storage);
            msg.cursize = static_cast<int>(size);
            sentTo[slot].push_back(c->netchan.outgoingSequence);
            SVR_Netchan_Transmit(c, &msg);
        }
    };
    SetCvar(svr_prerecord, "60");
    for (int n = 0; n < 85 * 1000 / FRAME_MS; n++)
        frame();
    uint64_t buffered = 0;
    for (int s : slots) {
        SVR_Record(Client(s), START_EARLIER);
        ASSERT_TRUE(records[s].recording);
    }
    for (int s : slots)
        buffered += records[s].written;
    EXPECT_LE(buffered, PRERECORD_CATCHUP_BYTES_PER_FRAME + 2 * DEMO_BUFFER_SIZE) << "the command writes its budget";
    EXPECT_TRUE(records[6].catchingUp);
    std::map<int, size_t> stopAt; // slot: messages sent up to its stop
    frame();
    // One stops while still catching up: its demo is whole all the same.
    ASSERT_TRUE(records[6].catchingUp);
    SVR_StopRecord(Client(6));
    stopAt[6] = sentTo[6].size();
    int frames = 1;
    while (frames < 20 && (records[3].catchingUp || records[4].catchingUp || records[5].catchingUp)) {
        uint64_t before = 0, after = 0;
        for (int s : slots)
            before += records[s].written;
        frame();
        frames++;
        for (int s : slots)
            after += records[s].written;
        EXPECT_LE(after - before, PRERECORD_CATCHUP_BYTES_PER_FRAME + 4 * (size + 9) + DEMO_BUFFER_SIZE);
    }
    // 4 x some 1.8 MB at the budget a frame.
    EXPECT_GE(frames, 3);
    EXPECT_LE(frames, 8);
    for (int n = 0; n < 3; n++)
        frame(); // live again
    for (int s : {3, 4, 5}) {
        SVR_StopRecord(Client(s));
        stopAt[s] = sentTo[s].size();
    }
    for (int s : slots) {
        SCOPED_TRACE(s);
        const DemoFile demo = ReadDemo(DemoPath(records[s].filename));
        ASSERT_TRUE(demo.endMarker);
        ASSERT_GE(demo.blocks.size(), 2u);
        EXPECT_EQ(demo.blocks[0].data[4], svc_gamestate);
        const std::vector<int> sent(sentTo[s].begin(), sentTo[s].begin() + stopAt[s]);
        size_t first = 0;
        while (first < sent.size() && sent[first] != demo.blocks[1].sequence)
            first++;
        ASSERT_EQ(demo.blocks.size() - 1, sent.size() - first);
        for (size_t i = 1; i < demo.blocks.size(); i++) {
            std::vector<uint8_t> expected = Pattern(size, sent[first + i - 1] + 1000 * s);
            expected.push_back(svc_EOF);
            ASSERT_EQ(demo.blocks[i].sequence, sent[first + i - 1]) << i;
            ASSERT_EQ(demo.blocks[i].data, expected) << i;
        }
        EXPECT_GE((sent.size() - first) * FRAME_MS, 60000u);
    }
}

// With the setting at 0 nothing is buffered and the snapshots stay deltas;
// a console start then waits for a full snapshot as ever.
TEST_F(PrerecordTest, ZeroBuffersNothing) {
    for (int n = 0; n < 200; n++)
        Frame(100);
    for (size_t i = 2; i < sent.size(); i++)
        ASSERT_FALSE(sent[i].full) << i;
    EXPECT_FALSE(records[slot].buffering);
    SVR_Record(client, START_EARLIER);
    EXPECT_EQ(records[slot].prerecordMs, 0);
    EXPECT_TRUE(records[slot].waiting);
}

// The events that end the buffer: a start after them begins at its moment.
TEST_F(PrerecordTest, ConnectDisconnectBeginAndAGameStateClearTheBuffer) {
    const struct {
        const char *what;
        void (*clear)(client_t *client, int slot);
    } cases[] = {
        {"connect", [](client_t *, int slot) { SV_ClientConnect(slot, qfalse, qfalse); }},
        {"begin", [](client_t *, int slot) { SV_ClientBegin(slot); }},
        {"game shutdown", [](client_t *, int) { SV_GameShutdown(qfalse); }},
        {"a message to a client not in the game",
         [](client_t *client, int) {
             client->state = CS_PRIMED;
             std::vector<uint8_t> body = Pattern(10);
             msg_t msg = MakeMessage(body);
             SVR_Netchan_Transmit(client, &msg);
             client->state = CS_ACTIVE;
         }},
    };
    SetCvar(svr_prerecord, "5");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int n = 0; n < 100; n++)
            Frame(100);
        ASSERT_GT(SVR_PrerecordEarlierMs(&records[slot]), 0);
        c.clear(client, slot);
        EXPECT_EQ(SVR_PrerecordEarlierMs(&records[slot]), 0);
        // The host sends a game state and the client enters again.
        records[slot].connected = qtrue;
        SV_ClientBegin(slot);
    }
    SV_ClientDisconnect(slot);
    EXPECT_FALSE(records[slot].buffering);
}

} // namespace

namespace {

// The setting: K follows N (N / 3, at least 5 s), out-of-range values are
// read as 0 or capped at 120 with one line; the forced full snapshots show K.
TEST_F(PrerecordTest, SettingGivesTheKeyframeIntervalAndIsCapped) {
    const struct {
        const char *value;
        int intervalMs; // 0: nothing buffered
        bool capped;
    } cases[] = {
        {"0", 0, false},     {"-5", 0, false},     {"abc", 0, false},     {"5", 5000, false},
        {"12", 5000, false}, {"30", 10000, false}, {"120", 40000, false}, {"400", 40000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        SetUp();
        fakehost::ClearConsole();
        SetCvar(svr_prerecord, c.value);
        for (int n = 0; n < 100 * 1000 / FRAME_MS; n++)
            Frame(50);
        EXPECT_EQ(records[slot].buffering, c.intervalMs != 0);
        // The first snapshot is full anyway (and the first keyframe's); after
        // it, every full one is a keyframe's.
        std::vector<int> full;
        for (size_t i = 1; i < sent.size(); i++)
            if (sent[i].full)
                full.push_back(static_cast<int>(i));
        for (size_t i = 1; i < full.size(); i++)
            EXPECT_EQ((full[i] - full[i - 1]) * FRAME_MS, c.intervalMs) << i;
        EXPECT_EQ(static_cast<int>(full.size()),
                  c.intervalMs ? (100 * 1000 / FRAME_MS - 1) / (c.intervalMs / FRAME_MS) : 0);
        const std::vector<std::string> lines = fakehost::ConsoleLines();
        EXPECT_EQ(lines, c.capped ? std::vector<std::string>{"svr_prerecord is at most 120 seconds: keeping 120."}
                                  : std::vector<std::string>{});
    }
}

} // namespace
