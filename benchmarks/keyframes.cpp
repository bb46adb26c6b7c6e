// Keyframes of 64 recordings (svr_keyframes) against the same recordings
// without them, in a child process of its own: the frames (plain demos),
// the full snapshots the keyframes force, and the side files against the
// gzip demos (a gzip run). A configuration string changes every few seconds, as on a server
// in play, so that every keyframe's game state differs from the one before
// and is stored: the side file at its largest.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "timing.h"

constexpr int FULL_SNAPSHOT_BYTES = 1400; // the traffic's full snapshot
constexpr int CHANGE_EVERY_FRAMES = 100;  // a configuration string changes every 5 s

static int TrafficFrame(int n) {
    const int steady = layout.intermission - layout.firstSteady;
    return layout.firstSteady + n % steady;
}

struct segment_t {
    std::vector<double> frames;
    std::vector<bool> keyframe; // a keyframe's full snapshot went out in that frame
    int forced = 0;
    long long demoBytes = 0, sideBytes = 0;
};

// The largest excess of a keyframe's frame over the median of the 20
// frames around it that took none: the keyframe's own cost, paired with
// frames of the same moment, so that the slow moments of a shared machine
// fall out.
static std::vector<double> KeyframeExcesses(const segment_t &s) {
    std::vector<double> excesses;
    const int n = static_cast<int>(s.frames.size());
    for (int i = 0; i < n; i++) {
        if (!s.keyframe[i])
            continue;
        std::vector<double> around;
        for (int j = i - 10; j <= i + 10; j++)
            if (j >= 0 && j < n && !s.keyframe[j])
                around.push_back(s.frames[j]);
        if (!around.empty())
            excesses.push_back(s.frames[i] - Median(around));
    }
    return excesses;
}

static double WorstKeyframeExcess(const segment_t &s) {
    const std::vector<double> e = KeyframeExcesses(s);
    return e.empty() ? 0 : Max(e);
}

static double TypicalKeyframeExcess(const segment_t &s) {
    const std::vector<double> e = KeyframeExcesses(s);
    return e.empty() ? 0 : Median(e);
}

// All 64 recorded for `count` frames with svr_keyframes `seconds`.
static segment_t Segment(const traffic_t &traffic, int seconds, int count, int *frame, const std::string &dir,
                         bool gzip) {
    segment_t s;
    Cvar_Set("svr_compress", gzip ? "1" : "0");
    Cvar_Set("svr_keyframes", std::to_string(seconds).c_str());
    Cvar_Set("svr_demoname", (dir + "-%n").c_str());
    Cmd_ExecuteString("record all");
    for (int i = 0; i < count; i++) {
        if (*frame % CHANGE_EVERY_FRAMES == 0)
            Check(SV_SetConfigstring(900, Format("score %d", *frame)), "configstring");
        s.frames.push_back(RunFrame(traffic, TrafficFrame((*frame)++)).total);
        int forced = 0;
        for (int c = 0; c < PLAYERS; c++)
            if (svs.clients[c].deltaMessage <= 0)
                forced++;
        s.forced += forced;
        s.keyframe.push_back(forced > 0 && i > 0);
    }
    Cmd_ExecuteString("stoprecord all");
    RunFrame(traffic, TrafficFrame((*frame)++)); // the metadata files
    for (const fileInfo_t &file : ListFiles(demos))
        if (file.name.compare(0, dir.size() + 1, dir + "-") == 0)
            s.demoBytes += file.size;
    for (int c = 0; c < PLAYERS; c++) {
        FILE *f = std::fopen((demos + "/" + dir + "-" + PlayerName(c) + ".dm_84.keys").c_str(), "rb");
        if (f == nullptr)
            continue;
        std::fseek(f, 0, SEEK_END);
        s.sideBytes += std::ftell(f);
        std::fclose(f);
    }
    return s;
}

keyframes_t MeasureKeyframes(const traffic_t &traffic, int seconds) {
    if (opt.quick)
        seconds = 2;
    static int run;
    run++;
    keyframes_t k;
    k.seconds = seconds;
    InChild("the measurement of svr_keyframes", &k, sizeof(k), [&](void *) {
        home = Format("%s/keyframes-%d", opt.dir.c_str(), run);
        demos = home + "/" + DEFAULT_GAME + "/demos";
        MakeDirectories(home);
        StartServer();
        FirstMap();
        Cvar_Set("svr_autorecord", "0");
        Cvar_Set("gamestate", "0");
        // Four keyframes a recording (two in --quick).
        const int measured = (opt.quick ? 2 : 4) * seconds * 1000 / FRAME_MSEC;
        int frame = 0;
        for (int i = 0; i < 20; i++)
            RunFrame(traffic, TrafficFrame(frame++));
        MakeDirectories(demos);
        // Plain demos for the frames (as recommended: compressed later), a
        // gzip run for the side files against the gzip demos.
        const segment_t off = Segment(traffic, 0, measured, &frame, "off", false);
        const segment_t on = Segment(traffic, seconds, measured, &frame, "on", false);
        const segment_t packed = Segment(traffic, seconds, measured, &frame, "gzip", true);
        k.meanOn = Mean(on.frames);
        k.meanOff = Mean(off.frames);
        k.worstOn = Max(on.frames);
        k.worstOff = Max(off.frames);
        k.worstExcess = WorstKeyframeExcess(on);
        k.worstExcessGzip = WorstKeyframeExcess(packed);
        k.typicalExcess = TypicalKeyframeExcess(on);
        k.typicalExcessGzip = TypicalKeyframeExcess(packed);
        // Each recording's start forces one in both segments.
        k.forcedPerPlayerMinute = (on.forced - off.forced) * 60000.0 / (measured * FRAME_MSEC) / PLAYERS;
        k.sideShare =
            packed.demoBytes > 0 ? static_cast<double>(packed.sideBytes) / static_cast<double>(packed.demoBytes) : 0;
        k.sideKiBPerPlayer = static_cast<double>(packed.sideBytes) / 1024.0 / PLAYERS;
    });
    return k;
}

double KeyframeNetworkShare(const keyframes_t &k, double meanLength) {
    const double perMinute = 60000.0 / FRAME_MSEC * meanLength;
    return k.forcedPerPlayerMinute * (FULL_SNAPSHOT_BYTES - meanLength) / perMinute;
}
