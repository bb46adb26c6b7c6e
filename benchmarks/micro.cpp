// One message at a time: a recorded client (plain), a client not recorded,
// the trampoline called directly, and three bare fwrites into a FILE with a
// real 32 KiB buffer, in blocks of the same messages.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "timing.h"

struct pool_t {
    msg_t msg[POOL];
    unsigned char data[POOL][1500];
};
static pool_t pool;

void FillPool(const traffic_t &traffic) {
    for (int i = 0; i < POOL; i++) {
        const int f = layout.firstSteady + i % (layout.intermission - layout.firstSteady), c = i;
        const int n = traffic.Length(f, c);
        MSG_Init(&pool.msg[i], pool.data[i], sizeof(pool.data[i]));
        std::memcpy(pool.data[i], traffic.Data(f, c), n);
        pool.data[i][n] = svc_EOF; // what the recorder appends, for the bare writes
        pool.msg[i].cursize = n;
        pool.msg[i].bit = n * 8;
    }
}

static __attribute__((noinline)) double TimeTransmits(transmit_t fn, client_t *cl, int n) {
    const double t0 = WallSeconds();
    for (int i = 0; i < n; i++)
        fn(cl, &pool.msg[i % POOL]);
    return (WallSeconds() - t0) / n * 1e9;
}

static __attribute__((noinline)) double TimeFwrites(FILE *f, int n) {
    const double t0 = WallSeconds();
    for (int i = 0; i < n; i++) {
        const msg_t &m = pool.msg[i % POOL];
        const int block[2] = {i, m.cursize + 1};
        std::fwrite(&block[0], 1, 4, f);
        std::fwrite(&block[1], 1, 4, f);
        std::fwrite(m.data, 1, m.cursize + 1, f);
    }
    return (WallSeconds() - t0) / n * 1e9;
}

static char microBuffer[FILE_BUFFER];

void RunMicro(int round, micro_t *m) {
    Cvar_Set("svr_autorecord", "0"); // only "record 0", also in the frames after the stop
    Cvar_Set("svr_compress", "0");
    Cvar_Set("gamestate", "0");
    RemoveTree(demos);
    Cmd_ExecuteString("record 0");
    client_t *recorded = &svs.clients[0], *other = &svs.clients[1];
    recorded->deltaMessage = -1; // the first message a recording takes is a full snapshot
    SV_Netchan_Transmit(recorded, &pool.msg[0]);
    if (ListFiles(demos).size() != 1)
        Fail("\"record 0\" made no demo file");
    const std::string barePath = opt.dir + "/bare.dm_84";
    FILE *bare = std::fopen(barePath.c_str(), "wb");
    if (bare == nullptr)
        Fail("cannot open %s", barePath.c_str());
    std::setvbuf(bare, microBuffer, _IOFBF, FILE_BUFFER);

    volatile transmit_t detoured = &SV_Netchan_Transmit; // the host's entry, detoured
    const int n = opt.microMessages;
    for (int block = 0; block < opt.microBlocks; block++) {
        double rec = 0, direct = 0, notRec = 0, fw = 0;
        for (int k = 0; k < 4; k++) {
            switch ((k + round + block) % 4) {
            case 0: rec = TimeTransmits(detoured, recorded, n); break;
            // Calls that write nothing take some ns: ten times as many of them.
            case 1: direct = TimeTransmits(trampoline, other, 10 * n); break;
            case 2: notRec = TimeTransmits(detoured, other, 10 * n); break;
            default: fw = TimeFwrites(bare, n); break;
            }
        }
        m->capture.push_back(rec - direct);
        m->fwrites.push_back(fw);
        m->notRecorded.push_back(notRec - direct);
    }
    Cmd_ExecuteString("stoprecord 0");
    SettleMetadata();
    std::fclose(bare);
    std::remove(barePath.c_str());
    RemoveTree(demos);
}

// Instructions of a call for a client not recorded, through the detour and
// through the trampoline directly; the least of a few counts each.
static __attribute__((noinline)) uint64_t CountCalls(instructionCounter_t &counter, transmit_t fn, client_t *cl,
                                                     msg_t *msg, int n) {
    counter.Start();
    for (int i = 0; i < n; i++)
        fn(cl, msg);
    return counter.Stop();
}

instructions_t CountNotRecorded(void) {
    instructions_t r;
    instructionCounter_t counter;
    if (!counter.Open())
        return r;
    r.available = true;
    volatile transmit_t detoured = &SV_Netchan_Transmit;
    client_t *cl = &svs.clients[1];
    uint64_t best[2] = {UINT64_MAX, UINT64_MAX};
    for (int rep = 0; rep < 5; rep++) {
        best[0] = std::min(best[0], CountCalls(counter, detoured, cl, &pool.msg[0], opt.countedCalls));
        best[1] = std::min(best[1], CountCalls(counter, trampoline, cl, &pool.msg[0], opt.countedCalls));
    }
    r.detoured = static_cast<double>(best[0]) / opt.countedCalls;
    r.direct = static_cast<double>(best[1]) / opt.countedCalls;
    return r;
}
