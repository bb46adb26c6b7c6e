// The buffer of every player's last seconds (svr_prerecord 60) with nobody
// recorded, in a child process of its own: frame times with the buffer off,
// on (once it holds all it keeps) and off again; the memory it takes; and
// the full snapshots its keyframes force.
#include <cstdio>

#include "timing.h"

constexpr int PRERECORD_SECONDS = 60;
constexpr int FULL_SNAPSHOT_BYTES = 1400; // the traffic's full snapshot

// The process's resident memory, KiB.
static long ResidentKiB(void) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// Steady frames of the traffic, one after another, over and over.
static int TrafficFrame(int n) {
    const int steady = layout.intermission - layout.firstSteady;
    return layout.firstSteady + n % steady;
}

static std::vector<double> Frames(const traffic_t &traffic, int count, int *frame, int *forced) {
    std::vector<double> times;
    for (int i = 0; i < count; i++) {
        times.push_back(RunFrame(traffic, TrafficFrame((*frame)++)).total);
        for (int c = 0; c < PLAYERS && forced != nullptr; c++)
            if (svs.clients[c].deltaMessage <= 0)
                (*forced)++;
    }
    return times;
}

prerecord_t MeasurePrerecord(const traffic_t &traffic) {
    prerecord_t p;
    InChild("the measurement of svr_prerecord", &p, sizeof(p), [&](void *) {
        home = Format("%s/prerecord", opt.dir.c_str());
        demos = home + "/" + DEFAULT_GAME + "/demos";
        MakeDirectories(home);
        StartServer();
        FirstMap();
        Cvar_Set("svr_autorecord", "0");
        Cvar_Set("gamestate", "0");
        const int measured = opt.quick ? 40 : 600;
        // What the buffer keeps: N + K seconds, and some more.
        const int fill = opt.quick ? 100 : (PRERECORD_SECONDS + PRERECORD_SECONDS / 3 + 5) * 1000 / FRAME_MSEC;
        int frame = 0;
        Frames(traffic, 20, &frame, nullptr); // the map's first frames
        const std::vector<double> off = Frames(traffic, measured, &frame, nullptr);
        const long resident0 = ResidentKiB();
        Cvar_Set("svr_prerecord", std::to_string(PRERECORD_SECONDS).c_str());
        Frames(traffic, fill, &frame, nullptr);
        int forced = 0;
        const std::vector<double> on = Frames(traffic, measured, &frame, &forced);
        p.residentMiB = static_cast<double>(ResidentKiB() - resident0) / 1024.0;
        // `record all` with the buffers full: each demo begins up to 80 s
        // back; the frames after the command carry what is still to write.
        for (recMode_t mode : {PLAIN, GZIP}) {
            Cvar_Set("svr_compress", mode == GZIP ? "1" : "0");
            AdvanceClock();
            const double t0 = WallSeconds();
            GameCall(GAME_RUN_FRAME, svs.time);
            Cmd_ExecuteString("record all");
            ServePlayers(traffic, TrafficFrame(frame++));
            p.recordAll[mode] = WallSeconds() - t0;
            const std::vector<double> after = Frames(traffic, opt.quick ? 20 : RECORD_ALL_FRAMES, &frame, nullptr);
            p.afterWorst[mode] = Max(after);
            p.afterMean[mode] = Mean(after);
            Cmd_ExecuteString("stoprecord all");
            SettleMetadata();
            const size_t files = ListFiles(demos).size();
            if (files != PLAYERS)
                Fail("record all with the buffer on: %zu demo files", files);
            RemoveTree(demos);
            Frames(traffic, 20, &frame, nullptr);
        }
        // Turned off: the frame that gives the memory back.
        Cvar_Set("svr_prerecord", "0");
        p.turnOff = Frames(traffic, 1, &frame, nullptr)[0];
        p.meanOn = Mean(on);
        p.meanOff = Mean(off);
        p.worstOn = Max(on);
        p.worstOff = Max(off);
        p.forcedPerPlayerMinute = forced * 60000.0 / (measured * FRAME_MSEC) / PLAYERS;
    });
    return p;
}

double ExtraNetworkShare(const prerecord_t &p, double meanLength) {
    // Each forced full snapshot goes out in place of a delta of the mean size.
    const double perMinute = 60000.0 / FRAME_MSEC * meanLength;
    return p.forcedPerPlayerMinute * (FULL_SNAPSHOT_BYTES - meanLength) / perMinute;
}
