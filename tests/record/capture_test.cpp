// Capture of outgoing messages: the wait for the first full snapshot, the
// blocks appended after it, the untouched host header, and the forced
// delta acknowledgement while a recording waits.
#include <climits>
#include <cstring>

#include "demo_file.h"

using fakehost::Client;
using fakehost::Console;

namespace {

// What the host's own transmit saw at each call, and like the real host it
// advances the channel's sequence afterwards.
struct TransmitSeen {
    client_t *client;
    msg_t *msgPointer;
    // A copy of the header as it was during the call, because the test's own msg_t may have
    // changed by the time it is checked; msgPointer shows separately that the host got the
    // caller's object.
    msg_t header;
    int outgoingSequence;
    long filePosition; // of slot 4's plain demo file, -1 when it records nothing
};
std::vector<TransmitSeen> transmits;

// Stands in for SV_Netchan_Transmit. The ftell runs before anything else, so filePosition tells
// whether the recorder had already written its block when the host was called. Slot 4 must record
// uncompressed for that, otherwise the position is -1.
void HostTransmit(client_t *client, msg_t *msg) {
    long position = records[4].recording && !records[4].compressed ? ftell(records[4].handle) : -1;
    transmits.push_back({client, msg, *msg, client->netchan.outgoingSequence, position});
    // Advanced only after the push, so the stored outgoingSequence is the number this message went
    // out under. A recorder that read the sequence after forwarding would be off by one, 501
    // instead of 500.
    client->netchan.outgoingSequence++;
}

// The host's own handling of a received message sets the delta acknowledgement.
constexpr int HOST_DELTA = 40;
std::vector<std::pair<client_t *, msg_t *>> executes;
// Overwrites deltaMessage on each call, so the value found afterwards tells who wrote last: 40
// means the host's handling stood, -1 means the recorder forced its own value after it.
void HostExecute(client_t *cl, msg_t *msg) {
    executes.emplace_back(cl, msg);
    cl->deltaMessage = HOST_DELTA;
}

class CaptureTest : public RecorderTest {
  protected:
    void SetUp() override {
        // The base class goes first, so nothing it binds can replace the two fakes set below.
        RecorderTest::SetUp();
        transmits.clear();
        executes.clear();
        SV_Netchan_Transmit = HostTransmit;
        SV_ExecuteClientMessage = HostExecute;
    }

    // One message of `body` (with one spare byte for the appended op) to `slot`.
    void Transmit(int slot, const std::vector<uint8_t> &body, int outgoing, int delta) {
        client_t *client = Client(slot);
        client->netchan.outgoingSequence = outgoing;
        client->deltaMessage = delta;
        storage = body;
        // The spare byte gets a value of its own, and the length is then cut back to the body. A
        // body of 10 bytes gives a buffer of 11 with cursize 10, which leaves room for exactly the
        // one op.
        storage.push_back(0xAA);
        msg_t msg = MakeMessage(storage);
        msg.cursize = (int)body.size();
        SVR_Netchan_Transmit(client, &msg);
    }

    // The file is read only after the stop, which completes it with its end marker. The filename
    // is looked up after the stop too, so stopping must leave it in the record.
    DemoFile StopAndRead(int slot) {
        SVR_StopRecord(Client(slot));
        return ReadDemo(DemoPath(records[slot].filename));
    }

    static std::vector<uint8_t> WithEOF(std::vector<uint8_t> body) {
        body.push_back(svc_EOF);
        return body;
    }

    std::vector<uint8_t> storage;
};

// The first message has delta -1 and would end the wait for an active client, so the client state
// alone holds it back. Sequence 100 must therefore be missing from the file, with 101 following
// the game state directly.
TEST_F(CaptureTest, ClientNotActiveWritesNothingAndKeepsWaiting) {
    for (clientState_t state : {CS_FREE, CS_ZOMBIE, CS_CONNECTED, CS_PRIMED}) {
        SCOPED_TRACE(state);
        transmits.clear();
        ASSERT_TRUE(Start(0));
        Client(0)->state = state;
        Transmit(0, Pattern(10), 100, -1);
        EXPECT_TRUE(records[0].waiting);
        ASSERT_EQ(transmits.size(), 1u) << "the host's transmit always runs";
        EXPECT_EQ(transmits[0].client, Client(0));

        // Back in the game the next full snapshot is the first block after the game state.
        Client(0)->state = CS_ACTIVE;
        Transmit(0, Pattern(5, 1), 101, -1);
        DemoFile demo = StopAndRead(0);
        ASSERT_EQ(demo.blocks.size(), 2u);
        EXPECT_EQ(demo.blocks[1].sequence, 101);
        EXPECT_EQ(demo.blocks[1].data, WithEOF(Pattern(5, 1)));
    }
}

// A message ends the wait when its delta is 0 or less, or lies 29 or more behind the outgoing
// sequence: 100 - 72 = 28 keeps waiting, 100 - 71 = 29 does not. Across the wrap, INT_MIN + 10
// minus INT_MAX - 10 is 21 in 32 bits and still a delta snapshot, while INT_MAX - 30 gives 41 and
// ends the wait.
TEST_F(CaptureTest, WaitEndsOnAFullSnapshotAndThatMessageIsRecorded) {
    struct {
        int outgoing;
        int delta;
        bool full;
    } cases[] = {
        {100, 0, true},
        {100, -1, true},
        {100, INT_MIN, true},
        {100, 72, false}, // 28 behind: still a delta snapshot
        {100, 71, true},  // 29 behind
        {100, 99, false},
        {100, 100, false},
        {100, 150, false},
        // The distance is a 32-bit difference, wrapping as the sequence does.
        {INT_MIN + 10, INT_MAX - 10, false},
        {INT_MIN + 10, INT_MAX - 30, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "outgoing " << c.outgoing << " delta " << c.delta);
        ASSERT_TRUE(Start(2));
        Transmit(2, Pattern(12, c.delta), c.outgoing, c.delta);
        EXPECT_EQ(records[2].waiting, c.full ? qfalse : qtrue);
        DemoFile demo = StopAndRead(2);
        EXPECT_TRUE(demo.endMarker);
        ASSERT_EQ(demo.blocks.size(), c.full ? 2u : 1u);
        if (c.full) {
            EXPECT_EQ(demo.blocks[1].sequence, c.outgoing);
            // Twelve bytes of body and the appended svc_EOF.
            EXPECT_EQ(demo.blocks[1].length, 13);
            EXPECT_EQ(demo.blocks[1].data, WithEOF(Pattern(12, c.delta)));
        }
    }
}

// Sequence 10 is only one ahead of its delta and is skipped; 11 has delta -1 and ends the wait.
// From then on the delta no longer matters, so 11 to 14 follow the game state as blocks 1 to 4.
TEST_F(CaptureTest, AfterTheWaitEveryMessageIsRecordedWhateverItsDelta) {
    ASSERT_TRUE(Start(1));
    Transmit(1, Pattern(3), 10, 9); // a delta snapshot while waiting: not recorded
    Transmit(1, Pattern(4), 11, -1);
    Transmit(1, Pattern(5), 12, 11);
    Transmit(1, Pattern(0), 13, 12);
    Transmit(1, Pattern(6), 14, 0);
    EXPECT_FALSE(records[1].waiting);
    DemoFile demo = StopAndRead(1);
    ASSERT_EQ(demo.blocks.size(), 5u);
    int sequence = 11;
    for (size_t i = 1; i < demo.blocks.size(); i++, sequence++)
        EXPECT_EQ(demo.blocks[i].sequence, sequence);
    EXPECT_EQ(demo.blocks[2].data, WithEOF(Pattern(5)));
    EXPECT_EQ(demo.blocks[3].data, std::vector<uint8_t>{svc_EOF}) << "an empty message still gets its end op";
    // Five sent against four recorded: the skipped message still reached the host.
    EXPECT_EQ(transmits.size(), 5u);
    EXPECT_EQ(Console(), "Recording to demo.dm_84\nStopped demo demo.dm_84\n");
}

// Slot 4 is used because HostTransmit takes the file position of that slot alone. The header is
// filled by hand with distinct values, so a change to any field shows in the comparison.
TEST_F(CaptureTest, HostReceivesItsHeaderUnchangedAndTheBlockTakesTheSequenceBeforeIt) {
    ASSERT_TRUE(Start(4));
    std::vector<uint8_t> buffer = Pattern(64);
    msg_t msg;
    msg.allowoverflow = qtrue;
    msg.overflowed = qfalse;
    msg.oob = qtrue;
    msg.data = buffer.data();
    msg.maxsize = 64;
    msg.cursize = 20;
    msg.uncompsize = 333;
    msg.readcount = 7;
    msg.bit = 161;
    const msg_t before = msg;
    Client(4)->netchan.outgoingSequence = 500;
    Client(4)->deltaMessage = -1;
    // Taken after the start has written the game state, so it is where the next block begins.
    const long position = ftell(records[4].handle);

    SVR_Netchan_Transmit(Client(4), &msg);

    ASSERT_EQ(transmits.size(), 1u);
    EXPECT_EQ(transmits[0].msgPointer, &msg);
    EXPECT_EQ(memcmp(&transmits[0].header, &before, sizeof(msg_t)), 0) << "every header field as the host built it";
    EXPECT_EQ(memcmp(&msg, &before, sizeof(msg_t)), 0);
    EXPECT_EQ(transmits[0].outgoingSequence, 500);
    // The block puts 8 bytes ahead of its data, and the data is 20 message bytes plus the op.
    EXPECT_EQ(transmits[0].filePosition, position + 8 + 21) << "the block is written before the host sends";
    EXPECT_EQ(buffer[20], svc_EOF) << "the op goes into the shared buffer just past the message";
    // Exactly one byte past the message may change; the one after it keeps its pattern.
    EXPECT_EQ(buffer[21], Pattern(64)[21]);

    DemoFile demo = StopAndRead(4);
    ASSERT_EQ(demo.blocks.size(), 2u);
    EXPECT_EQ(demo.blocks[1].sequence, 500) << "numbered before the host's transmit advanced it";
    EXPECT_EQ(demo.blocks[1].length, 21);
    std::vector<uint8_t> expected = Pattern(20);
    EXPECT_EQ(demo.blocks[1].data, WithEOF(expected));
}

// With all 8 bytes in use the op is dropped and the block holds the plain message. The failed
// append must not show in the host's header either: overflowed stays clear and cursize stays 8.
TEST_F(CaptureTest, FullBufferIsRecordedWithTheLengthTheAppendLeft) {
    ASSERT_TRUE(Start(0));
    std::vector<uint8_t> buffer = Pattern(8);
    msg_t msg = MakeMessage(buffer); // cursize == maxsize: the op does not fit
    // Zero makes this a full snapshot, so the wait ends and the message is recorded at once.
    Client(0)->deltaMessage = 0;
    SVR_Netchan_Transmit(Client(0), &msg);
    EXPECT_EQ(msg.overflowed, qfalse);
    EXPECT_EQ(msg.cursize, 8);
    DemoFile demo = StopAndRead(0);
    ASSERT_EQ(demo.blocks.size(), 2u);
    EXPECT_EQ(demo.blocks[1].data, Pattern(8));
}

TEST_F(CaptureTest, ReceivedMessagesForceAFullSnapshotOnlyWhileWaiting) {
    struct {
        const char *what;
        bool recording;
        bool waiting;
        clientState_t state;
        int first; // sequence of the demo's first message block
        int expected;
    } cases[] = {
        {"idle", false, false, CS_ACTIVE, 0, HOST_DELTA},
        {"idle with a stale waiting flag", false, true, CS_ACTIVE, 0, HOST_DELTA},
        {"waiting", true, true, CS_ACTIVE, 0, -1},
        {"waiting, client not active", true, true, CS_PRIMED, 0, -1},
        {"capturing, the first block acknowledged", true, false, CS_ACTIVE, HOST_DELTA, HOST_DELTA},
        {"capturing, the first block acknowledged long ago", true, false, CS_ACTIVE, HOST_DELTA - 20, HOST_DELTA},
        // A late acknowledgement: the host would delta against a message
        // the demo does not hold.
        {"capturing, a message before the first block acknowledged", true, false, CS_ACTIVE, HOST_DELTA + 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        executes.clear();
        if (c.recording) {
            ASSERT_TRUE(Start(3));
            if (!c.waiting)
                Transmit(3, Pattern(2), c.first, -1);
        } else {
            fakehost::MakeRecordable(3);
        }
        records[3].waiting = c.waiting ? qtrue : qfalse;
        Client(3)->state = c.state;
        Client(3)->deltaMessage = 17;
        std::vector<uint8_t> bytes = Pattern(9);
        msg_t msg = MakeMessage(bytes);

        SVR_ExecuteClientMessage(Client(3), &msg);

        ASSERT_EQ(executes.size(), 1u);
        EXPECT_EQ(executes[0].first, Client(3));
        EXPECT_EQ(executes[0].second, &msg);
        // The host's handling comes first, so the forced value is the one left in force.
        EXPECT_EQ(Client(3)->deltaMessage, c.expected);
        EXPECT_EQ(msg.cursize, 9);
        SVR_StopRecord(Client(3));
    }
}

// Both calls must reach the host with nothing else done. Slot 64 also checks that the index is
// tested before the table is used.
TEST_F(CaptureTest, SlotsWithoutARecordingOnlyForward) {
    // Slot 64 lies beyond the table; slot 5 is active and connected but not recording.
    for (int slot : {64, 5}) {
        SCOPED_TRACE(slot);
        transmits.clear();
        executes.clear();
        fakehost::MakeRecordable(slot);
        std::vector<uint8_t> bytes = Pattern(6);
        std::vector<uint8_t> original = bytes;
        msg_t msg = MakeMessage(bytes);
        // One byte is left free and the delta below asks for a full snapshot, so an op could be
        // appended here if the recorder wrongly took part.
        msg.maxsize = 6;
        msg.cursize = 5;
        const msg_t before = msg;
        Client(slot)->deltaMessage = -1;
        SVR_Netchan_Transmit(Client(slot), &msg);
        SVR_ExecuteClientMessage(Client(slot), &msg);
        ASSERT_EQ(transmits.size(), 1u);
        EXPECT_EQ(transmits[0].client, Client(slot));
        EXPECT_EQ(memcmp(&transmits[0].header, &before, sizeof(msg_t)), 0);
        EXPECT_EQ(bytes, original) << "nothing appended";
        ASSERT_EQ(executes.size(), 1u);
        EXPECT_EQ(Client(slot)->deltaMessage, HOST_DELTA);
    }
    EXPECT_EQ(Console(), "");
    // Not even the demo directory may appear, as no recording was started.
    EXPECT_FALSE(fakehost::FileExists(DemoDir()));
}

} // namespace
