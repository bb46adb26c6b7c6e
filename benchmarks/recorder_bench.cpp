// The recorder lies on the path of every message the server sends and of
// every call into the game module; these measure what it adds there.
#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>

#include "fakehost.h"

namespace {

void NoTransmit(client_t *, msg_t *) {}
int NoVMCall(vm_t *, int, ...) {
    return 0;
}

constexpr int kMessageSize = 1400; // a typical snapshot

struct Session {
    fakehost::TempDir dir;
    unsigned char buffer[kMessageSize + 16];
    msg_t msg;

    explicit Session(bool record, bool compress) {
        fakehost::Install();
        SV_Netchan_Transmit = NoTransmit;
        VM_Call = NoVMCall;
        fakehost::SetDemoPath(dir.path() + "/");
        fakehost::SetCvar(svr_compress, compress ? "1" : "0");
        fakehost::SetCvar(svr_noPrint, "1");
        client_t *client = fakehost::MakeRecordable(0);
        if (record)
            SVR_Record(client);
        // 31 is odd, so the bytes take all 256 values before they repeat: i = 9 gives 279, stored
        // as 23.
        for (int i = 0; i < kMessageSize; i++)
            buffer[i] = static_cast<unsigned char>(i * 31);
        Rewind();
        client->deltaMessage = 0;
    }
    ~Session() { fakehost::Uninstall(); }

    void Rewind() {
        MSG_Init(&msg, buffer, sizeof(buffer));
        // Set after MSG_Init, which leaves the message empty: 1400 bytes, 11200 bits.
        msg.cursize = kMessageSize;
        msg.bit = kMessageSize * 8;
    }
};

void Transmit(benchmark::State &state, bool record, bool compress) {
    Session session(record, compress);
    client_t *client = fakehost::Client(0);
    // Taken once the Session exists, so what starting the recording allocates is not counted as
    // growth.
    const struct mallinfo2 before = mallinfo2();
    for (auto _ : state) {
        SVR_Netchan_Transmit(client, &session.msg);
        // NoTransmit leaves the sequence number alone, so the loop moves it on and each message
        // gets a new one.
        client->netchan.outgoingSequence++;
    }
    const struct mallinfo2 after = mallinfo2();
    state.SetBytesProcessed(state.iterations() * (record ? kMessageSize : 0));
    // Heap in use must not grow with the number of messages.
    state.counters["heap_growth_bytes"] = static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks);
    // A recording that ended early would have timed the path of an unrecorded client, so the
    // result is marked as an error.
    if (record && !records[0].recording)
        state.SkipWithError("the recording stopped");
}

void BM_TransmitNotRecorded(benchmark::State &state) {
    Transmit(state, false, false);
}
void BM_TransmitRecordedPlain(benchmark::State &state) {
    Transmit(state, true, false);
}
void BM_TransmitRecordedGzip(benchmark::State &state) {
    Transmit(state, true, true);
}

void BM_GameFrameDispatch(benchmark::State &state) {
    Session session(false, false);
    fakehost::SetCvar(gamestate, "0");
    int serverTime = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            SVR_VM_Call(nullptr, GAME_RUN_FRAME, serverTime += 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

} // namespace

BENCHMARK(BM_TransmitNotRecorded);
BENCHMARK(BM_TransmitRecordedPlain);
BENCHMARK(BM_TransmitRecordedGzip);
BENCHMARK(BM_GameFrameDispatch);
BENCHMARK_MAIN();
