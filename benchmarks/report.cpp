// The table of the goals: each goal, the figure measured (min and median of
// the rounds), the baseline it is a ratio to, and whether the goal holds.
#include <algorithm>
#include <cstring>

#include "timing.h"

namespace {

// One line of the table, with all cells already formatted as text. Rows are built with positional
// braces, so the order of the fields is the order of the columns. An empty string leaves its cell
// blank; holds is blank where a row has no goal.
struct row_t {
    std::string what, goal, measured, baseline, ratio, holds;
};
// Filled by the functions named ...Rows and printed by PrintTable in the order of insertion.
// Nothing can be printed earlier, since the column widths depend on every row.
std::vector<row_t> rows;

// What most cells show of a sample: its best round and its middle one. The unit is that of the
// sample until Scale changes it.
struct figure_t {
    double min, median;
};

// Both members are NAN for an empty sample.
figure_t Figure(const std::vector<double> &v) {
    return {Min(v), Median(v)};
}

// Used with ms to turn seconds into milliseconds. Scaling after the statistics gives the same
// figures as scaling each value first, because the factor is positive.
figure_t Scale(figure_t f, double k) {
    return {f.min * k, f.median * k};
}

std::string Pair(figure_t f, const char *unit, int decimals = 2) {
    return Format("%.*f / %.*f %s", decimals, f.min, decimals, f.median, unit);
}

// "yes" when the median meets the limit, "min only" when only the best round
// does (a noisy machine, or a goal met only at best), else "NO".
std::string Holds(figure_t f, double limit) {
    // The limit itself still passes. With limit 1.25, a minimum of 1.20 and a median of 1.30 fail
    // here but pass the next test, giving "min only". NAN fails both tests and ends as "NO".
    if (f.median <= limit)
        return "yes";
    if (f.min <= limit)
        return "min only";
    return "NO";
}

// Divides round by round, so a slow spell of the machine that hits both sides of a round largely
// cancels. This is not the ratio of the two minima: {2, 6} over {1, 2} gives {2, 3}. Rounds
// without a partner are dropped.
std::vector<double> Ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        r.push_back(a[i] / b[i]);
    return r;
}

// Goes over the rows twice: once to find the widest cell of each column, the heads included, then
// to print them padded to that width.
void PrintTable(void) {
    const char *heads[6] = {
        "What", "Goal", "Measured (min / median)", "Baseline (min / median)", "Ratio (min / median)", "Holds"};
    size_t width[6];
    for (int i = 0; i < 6; i++)
        width[i] = std::strlen(heads[i]);
    for (const row_t &r : rows) {
        const std::string *cells[6] = {&r.what, &r.goal, &r.measured, &r.baseline, &r.ratio, &r.holds};
        for (int i = 0; i < 6; i++)
            width[i] = std::max(width[i], cells[i]->size());
    }
    // Takes pointers to cells so that heads, rule and rows share one way of printing. The width is
    // cast because the * in the format takes an int.
    auto line = [&](const std::string *cells[6]) {
        std::fprintf(out, "|");
        for (int i = 0; i < 6; i++)
            std::fprintf(out, " %-*s |", static_cast<int>(width[i]), cells[i]->c_str());
        std::fprintf(out, "\n");
    };
    // The pointer arrays refer to these strings, which therefore have to outlive both calls of
    // line below.
    std::string headCells[6], rule[6];
    const std::string *headPtrs[6], *rulePtrs[6];
    for (int i = 0; i < 6; i++) {
        headCells[i] = heads[i];
        rule[i] = std::string(width[i], '-');
        headPtrs[i] = &headCells[i];
        rulePtrs[i] = &rule[i];
    }
    line(headPtrs);
    line(rulePtrs);
    for (const row_t &r : rows) {
        const std::string *cells[6] = {&r.what, &r.goal, &r.measured, &r.baseline, &r.ratio, &r.holds};
        line(cells);
    }
}

// Per round figures.
std::vector<double> PerRound(const results_t &res, recMode_t mode, double (*f)(const match_t &)) {
    // Keeps the order of the rounds, so that index i means the same round in each mode. Ratios and
    // the differences taken below depend on that. f is a plain function pointer, so only lambdas
    // without captures can be passed.
    std::vector<double> v;
    for (const match_t &m : res.matches[mode])
        v.push_back(f(m));
    return v;
}

// A named function so that PerRound can take it for several modes.
double MeanSteady(const match_t &m) {
    return Mean(m.steady);
}

// Subtracting the mean removes the load that all steady frames share and leaves how far the
// longest one sticks out. Steady frames of 2 ms with one of 6 ms among a hundred give just under 4
// ms.
double WorstOverMean(const match_t &m) {
    return Max(m.steady) - Mean(m.steady);
}

// Times in the match results are in seconds; multiplying by this gives milliseconds. The micro and
// client command samples are printed in ns without it.
constexpr double ms = 1e3;

// The traffic, and the demo files' sizes.
void TrafficRows(const results_t &res) {
    // Describes the input of the measurement rather than a result, so there is no ratio and no
    // verdict.
    rows.push_back({"traffic (64 players, 20 frames/s)", "snapshot-like",
                    Format("%.0f B a message (%d to %d), zlib default %.2f:1", res.traffic.meanLength,
                           res.traffic.minLength, res.traffic.maxLength, res.traffic.zlibRatio),
                    "", "", ""});
    {
        // Bytes are summed over all rounds before dividing, so the ratio weighs each round by its
        // size.
        long long plainBytes = 0, gzipBytes = 0;
        for (const match_t &m : res.matches[PLAIN])
            plainBytes += m.demoBytes;
        for (const match_t &m : res.matches[GZIP])
            gzipBytes += m.demoBytes;
        rows.push_back({"gzip demo files against plain", "",
                        Format("%.2f:1", static_cast<double>(plainBytes) / gzipBytes), "", "", ""});
    }
}

// 1. Plain capture and memory.
void CaptureRows(const results_t &res) {
    // The ratio is taken per round, and the goal is judged on those ratios, not on the two columns
    // of times beside it.
    const std::vector<double> ratio = Ratios(res.micro.capture, res.micro.fwrites);
    rows.push_back({"1. plain capture of one message", "<= 1.25x", Pair(Figure(res.micro.capture), "ns", 0),
                    "3 fwrites, 32 KiB FILE: " + Pair(Figure(res.micro.fwrites), "ns", 0), Pair(Figure(ratio), "x"),
                    Holds(Figure(ratio), 1.25)});
    auto memory = [](const memory_t &m) {
        return Format("%.1f KiB (heap %.1f, library's static storage %.1f)", m.Total(), m.heapKiB, m.staticKiB);
    };
    // Memory is a single figure per mode, not a sample of rounds, so the verdict is a plain yes or
    // NO without "min only".
    rows.push_back({"1. memory per plain recording", "<= 40 KiB", memory(res.memory[PLAIN]), "", "",
                    res.memory[PLAIN].Total() <= 40 ? "yes" : "NO"});
    rows.push_back({"   memory per gzip recording", "", memory(res.memory[GZIP]), "", "", ""});
}

// 2. Compression in steady frames.
void CompressionRows(const results_t &res) {
    // The recorder's own work can't be timed directly here. It is the mean steady frame with
    // recording less that of the same round without, so NONE needs at least as many rounds as the
    // other modes.
    const std::vector<double> noneMean = PerRound(res, NONE, MeanSteady);
    // Indexed by recMode_t. The NONE slots stay empty, as that mode is what the others are
    // measured against.
    std::vector<double> work[3], bareMean[3];
    for (recMode_t mode : {PLAIN, GZIP}) {
        const std::vector<double> recMean = PerRound(res, mode, MeanSteady);
        for (size_t i = 0; i < recMean.size(); i++)
            work[mode].push_back(recMean[i] - noneMean[i]);
        // The bare writers are timed by themselves, with no host frame in the figure, so nothing
        // is subtracted from them.
        for (const bare_t &b : res.bares[mode])
            bareMean[mode].push_back(Mean(b.steady));
    }
    // Tells whether compression is spread evenly over the frames: a burst in one frame raises the
    // worst far more than the mean. The same spread without recording is shown beside it as the
    // noise of the host.
    const figure_t worst = Scale(Figure(PerRound(res, GZIP, WorstOverMean)), ms);
    rows.push_back({"2. gzip x64, steady frames: worst - mean", "<= 5 ms", Pair(worst, "ms"),
                    "no recording: " + Pair(Scale(Figure(PerRound(res, NONE, WorstOverMean)), ms), "ms"), "",
                    Holds(worst, 5.0)});
    // Recorder's work over the bare library's work. If frames take 3.0 ms with gzip and 1.0 ms
    // without, and bare gzwrite takes 1.6 ms, the ratio is 2.0 / 1.6 = 1.25 and the goal holds.
    const std::vector<double> ratio = Ratios(work[GZIP], bareMean[GZIP]);
    rows.push_back({"2. gzip x64, recorder's work a frame", "<= 1.3x", Pair(Scale(Figure(work[GZIP]), ms), "ms"),
                    "gzwrite, 64 gzip files: " + Pair(Scale(Figure(bareMean[GZIP]), ms), "ms"),
                    Pair(Figure(ratio), "x"), Holds(Figure(ratio), 1.3)});
    // Shown for comparison only; no goal is set for it.
    const std::vector<double> plainRatio = Ratios(work[PLAIN], bareMean[PLAIN]);
    rows.push_back({"   plain x64, recorder's work a frame", "", Pair(Scale(Figure(work[PLAIN]), ms), "ms"),
                    "fwrite, 64 32 KiB FILEs: " + Pair(Scale(Figure(bareMean[PLAIN]), ms), "ms"),
                    Pair(Figure(plainRatio), "x"), ""});
}

// 3. Start and stop of all 64.
void StartStopRows(const results_t &res) {
    // A start includes the host's encoding of the game states, which is not the recorder's doing.
    // Subtracting it within each round leaves the recorder's own part: 5 ms with 3 ms of encoding
    // counts as 2 ms.
    std::vector<double> own, fastEncode, encode;
    for (const fastStart_t &f : res.fastStarts) {
        own.push_back(f.start - f.encode);
        fastEncode.push_back(f.encode);
    }
    // This encoding time comes from the full plain matches, while fastEncode belongs to the fast
    // starts. Each is used only with its own measurement.
    for (const match_t &m : res.matches[PLAIN])
        encode.push_back(m.encode);
    const figure_t ownMs = Scale(Figure(own), ms);
    rows.push_back({"3. start of all 64, plain: recorder's own part", "< 3 ms", Pair(ownMs, "ms"),
                    "less memory-speed writers: " + Pair(Scale(Figure(fastEncode), ms), "ms"), "", Holds(ownMs, 3.0)});
    // The same start 0.4 s after `stoprecord all`, the stop's metadata
    // rewrites still pending: the command writes none of them.
    std::vector<double> restartOwn, restartFrame, pending, byFrame, byStart;
    // All the vectors are filled from the same rounds. The counts of files are kept apart by who
    // wrote them: the game frame before the command, or the start command itself.
    for (const fastRestart_t &f : res.restarts) {
        restartOwn.push_back(f.start - f.encode);
        restartFrame.push_back(f.frame);
        pending.push_back(f.pending);
        byFrame.push_back(f.writtenByFrame);
        byStart.push_back(f.writtenByStart);
    }
    const figure_t restartMs = Scale(Figure(restartOwn), ms);
    // The gap in the label is worked out from the constants, so it follows when they change.
    rows.push_back({Format("   stoprecord all, record all %d ms later: own part", RESTART_GAP_FRAMES * FRAME_MSEC), "",
                    Pair(restartMs, "ms"),
                    "the game frame before the command: " + Pair(Scale(Figure(restartFrame), ms), "ms"), "", ""});
    // Judged on the maximum, because one file written by the start in one round already breaks the
    // goal. The median would hide that.
    rows.push_back({"3. the same: metadata files written by the start", "none",
                    Format("%.0f (max of the rounds)", Max(byStart)),
                    Format("%.0f pending; %.0f by the frame's own turn", Median(pending), Median(byFrame)), "(medians)",
                    Max(byStart) == 0 ? "yes" : "NO"});
    rows.push_back({"   host's encoding of 64 game states", "", Pair(Scale(Figure(encode), ms), "ms"),
                    Format("%d B each: %d configstrings, %d baselines", gameStateLength, CONFIGSTRINGS, BASELINES), "",
                    ""});
    // The whole command, encoding included, so it is larger than the recorder's own part above and
    // has no goal.
    rows.push_back({"   start of all 64, plain, in all", "",
                    Pair(Scale(Figure(PerRound(res, PLAIN, [](const match_t &m) { return m.startGame; })), ms), "ms"),
                    "", "", ""});
    rows.push_back({"   start of all 64, gzip, in all", "",
                    Pair(Scale(Figure(PerRound(res, GZIP, [](const match_t &m) { return m.startGame; })), ms), "ms"),
                    "", "", ""});
    // Two neighbouring frames share one cell here, so only medians are shown. The frame after the
    // start is included to show work that the start merely put off.
    for (recMode_t mode : {PLAIN, GZIP}) {
        rows.push_back(
            {Format("   %s: start frame, frame after", MODE_NAMES[mode]), "",
             Format("%.2f, %.2f ms", Median(PerRound(res, mode, [](const match_t &m) { return m.startFrame; })) * ms,
                    Median(PerRound(res, mode, [](const match_t &m) { return m.afterStart; })) * ms),
             Format("no recording: %.2f, %.2f ms",
                    Median(PerRound(res, NONE, [](const match_t &m) { return m.startFrame; })) * ms,
                    Median(PerRound(res, NONE, [](const match_t &m) { return m.afterStart; })) * ms),
             "(medians)", ""});
    }
    // Closing is compared with closing the same number of files without the recorder. The goal
    // below is on the whole stop, with the bare close shown only as a reference.
    std::vector<double> bareClose[3];
    for (recMode_t mode : {PLAIN, GZIP})
        for (const bare_t &b : res.bares[mode])
            bareClose[mode].push_back(b.close);
    const figure_t stopPlain = Scale(Figure(PerRound(res, PLAIN, [](const match_t &m) { return m.stopGame; })), ms);
    rows.push_back({"3. plain stop of all 64", "< 2 ms", Pair(stopPlain, "ms"),
                    "64 bare fclose: " + Pair(Scale(Figure(bareClose[PLAIN]), ms), "ms"), "", Holds(stopPlain, 2.0)});
    rows.push_back({"   gzip stop of all 64", "",
                    Pair(Scale(Figure(PerRound(res, GZIP, [](const match_t &m) { return m.stopGame; })), ms), "ms"),
                    "64 bare gzclose: " + Pair(Scale(Figure(bareClose[GZIP]), ms), "ms"), "", ""});
}

// 4. The client not recorded.
void NotRecordedRows(const results_t &res) {
    // The goal's text is made from this number, so the text and the test can't drift apart.
    constexpr double notRecordedGoal = 40; // instructions over the trampoline
    const std::string notRecordedGoalText = Format("<= %.0f over trampoline", notRecordedGoal);
    // Both counts include the trampoline, so their difference is what the detour adds. Counts of
    // 70 detoured and 40 direct give 30 more, within the goal.
    if (res.instructions.available) {
        const double extra = res.instructions.detoured - res.instructions.direct;
        rows.push_back({"4. client not recorded: instructions", notRecordedGoalText, Format("%.1f more", extra),
                        Format("trampoline called directly: %.1f", res.instructions.direct), "",
                        extra <= notRecordedGoal ? "yes" : "NO"});
    } else {
        // Without a counter the verdict is "n/a", not "NO": nothing was measured, so the goal is
        // neither met nor missed.
        rows.push_back({"4. client not recorded: instructions", notRecordedGoalText,
                        "no instruction counter here (perf events)", "", "", "n/a"});
    }
    // The sample already holds differences, so it is printed without subtracting a baseline. Time
    // has no goal of its own here; the instruction row carries it.
    rows.push_back({"   client not recorded: time", "", Pair(Figure(res.micro.notRecorded), "ns more", 1),
                    "the trampoline called directly", "", ""});
}

// A client command that is not the report command.
void ClientCommandRows(const results_t &res) {
    // The samples hold the extra time over the direct call. The goal applies with the report
    // command set; the row for an empty svr_reportcmd is only for comparison.
    const figure_t set = Figure(res.clientCommands.set);
    rows.push_back({"client command, not the report", "< 50 ns more", Pair(set, "ns more", 1),
                    "VM_Call's trampoline called directly", "", Holds(set, 50)});
    rows.push_back({"   the same, svr_reportcmd empty", "", Pair(Figure(res.clientCommands.unset), "ns more", 1),
                    "VM_Call's trampoline called directly", "", ""});
}

// Frame times and the recorder's share of the host.
void FrameRows(const results_t &res) {
    // Percentiles are taken inside each round, and then the median over the rounds. Pooling all
    // frames would let one disturbed round decide p99 and the maximum.
    auto percentiles = [&](recMode_t mode) {
        std::vector<double> p50, p99, max;
        for (const match_t &m : res.matches[mode]) {
            p50.push_back(Percentile(m.steady, 50));
            p99.push_back(Percentile(m.steady, 99));
            max.push_back(Max(m.steady));
        }
        return Format("p50 %.2f, p99 %.2f, max %.2f ms", Median(p50) * ms, Median(p99) * ms, Median(max) * ms);
    };
    for (recMode_t mode : {PLAIN, GZIP})
        rows.push_back({Format("frame time, 64 %s recordings", MODE_NAMES[mode]), "", percentiles(mode),
                        "no recording: " + percentiles(NONE), "(medians)", ""});
    // The CPU time added by recording, seen two ways. With 10 s of CPU recorded and 8 s not, the
    // extra 2 s is 20 % of the host's time. Over a match of 100 s it is 2 % of one core.
    for (recMode_t mode : {PLAIN, GZIP}) {
        std::vector<double> share, core;
        for (size_t i = 0; i < res.matches[mode].size() && i < res.matches[NONE].size(); i++) {
            const double extra = res.matches[mode][i].cpu - res.matches[NONE][i].cpu;
            share.push_back(100.0 * extra / res.matches[mode][i].cpu);
            // Divides by the length of the match in game time, frames times the frame's length,
            // not by how long the benchmark took to run it.
            core.push_back(100.0 * extra / (layout.frames * FRAME_MSEC / 1000.0));
        }
        rows.push_back({Format("recorder's CPU, whole match, %s", MODE_NAMES[mode]), "",
                        Pair(Figure(share), "% of the host", 1), "the match without recording",
                        Format("%.1f / %.1f %% of a core", Min(core), Median(core)), ""});
    }
}

// The metadata files of 64 plain recordings: the start, the stop and the
// steady frames of the plain match (svr_metadata 1, the default) against
// those of the same match with svr_metadata 0, round by round.
void MetadataRows(const results_t &res) {
    // Only rounds that have both variants can be paired, so the shorter list sets the count.
    const size_t rounds = std::min(res.matches[PLAIN].size(), res.withoutMetadata.size());
    std::vector<double> start, stop, frame, startOff, stopOff, frameOff;
    // The difference is taken within a round before any statistic, so drift between rounds does
    // not enter. Noise can still make a single difference negative, and then the minimum is
    // negative too.
    for (size_t r = 0; r < rounds; r++) {
        const match_t &on = res.matches[PLAIN][r], &off = res.withoutMetadata[r];
        start.push_back(on.startGame - off.startGame);
        stop.push_back(on.stopGame - off.stopGame);
        frame.push_back(Mean(on.steady) - Mean(off.steady));
        startOff.push_back(off.startGame);
        stopOff.push_back(off.stopGame);
        frameOff.push_back(Mean(off.steady));
    }
    rows.push_back({"6. metadata files: start of all 64, added", "", Pair(Scale(Figure(start), ms), "ms more"),
                    "svr_metadata 0: " + Pair(Scale(Figure(startOff), ms), "ms"), "", ""});
    rows.push_back({"   metadata files: stop of all 64, added", "", Pair(Scale(Figure(stop), ms), "ms more"),
                    "svr_metadata 0: " + Pair(Scale(Figure(stopOff), ms), "ms"), "", ""});
    // Three decimals, since the addition to a single steady frame is small beside the start and
    // stop figures.
    rows.push_back({"   metadata files: steady frame, added", "", Pair(Scale(Figure(frame), ms), "ms more", 3),
                    "svr_metadata 0: " + Pair(Scale(Figure(frameOff), ms), "ms", 3), "", ""});
}

// svr_prerecord 60, nobody recorded: the frame against the frame without
// the buffer, the memory, the forced full snapshots.
void PrerecordRows(const results_t &res) {
    // Values are turned into milliseconds as they are collected, so the figures below are printed
    // without Scale.
    std::vector<double> mean, worst, memory, forced, network, turnOff;
    for (const prerecord_t &p : res.prerecords) {
        turnOff.push_back(p.turnOff * ms);
        mean.push_back((p.meanOn - p.meanOff) * ms);
        // Compares the longest frame with the buffer on against the longest with it off. These are
        // different frames, so this is a difference of extremes, not the extra cost of one frame.
        worst.push_back((p.worstOn - p.worstOff) * ms);
        memory.push_back(p.residentMiB);
        forced.push_back(p.forcedPerPlayerMinute);
        // The share is a fraction, here made a percentage. At 20 frames/s and a mean of 400 B a
        // player gets 480000 B a minute. One forced snapshot of 1400 B in place of a delta adds
        // 1000 B, or about 0.21 %.
        network.push_back(100.0 * ExtraNetworkShare(p, res.traffic.meanLength));
    }
    std::vector<double> meanOff, worstOff;
    for (const prerecord_t &p : res.prerecords) {
        meanOff.push_back(p.meanOff * ms);
        worstOff.push_back(p.worstOff * ms);
    }
    // The goal is on the added time, while the second column shows the absolute time with the
    // buffer off.
    rows.push_back({"5. svr_prerecord 60, frame: mean", "<= 0.1 ms more", Pair(Figure(mean), "ms more", 3),
                    "buffer off: " + Pair(Figure(meanOff), "ms", 3), "", Holds(Figure(mean), 0.1)});
    rows.push_back({"5. svr_prerecord 60, frame: worst", "<= 1 ms more", Pair(Figure(worst), "ms more", 3),
                    "buffer off: " + Pair(Figure(worstOff), "ms", 3), "", Holds(Figure(worst), 1.0)});
    rows.push_back({"   svr_prerecord 60, memory of 64 buffers", "", Pair(Figure(memory), "MiB", 1), "", "", ""});
    // The single frame run right after the cvar is set to 0, where the buffers are given up. It is
    // informative only.
    rows.push_back({"   svr_prerecord 60 -> 0: that frame", "", Pair(Figure(turnOff), "ms"), "", "", ""});
    for (recMode_t mode : {PLAIN, GZIP}) {
        // The frames after the command write the buffered parts and, as
        // each demo catches up, its live messages: the worst of them
        // against their mean.
        std::vector<double> command, over, after, meanOn;
        for (const prerecord_t &p : res.prerecords) {
            command.push_back(p.recordAll[mode] * ms);
            // Subtracting the mean leaves the unevenness of the catching up. A steady extra load
            // shows in the mean of the next column instead.
            over.push_back((p.afterWorst[mode] - p.afterMean[mode]) * ms);
            after.push_back(p.afterMean[mode] * ms);
            meanOn.push_back(p.meanOn * ms);
        }
        // This frame holds the game frame, the command and the serving of the players, so it is
        // not the cost of the command alone. No goal is set for it.
        rows.push_back({Format("5. record all, buffer 60 s, %s: its frame", MODE_NAMES[mode]), "",
                        Pair(Figure(command), "ms"), "mean frame, buffer on: " + Pair(Figure(meanOn), "ms", 3), "",
                        ""});
        rows.push_back({Format("5. record all, buffer 60 s, %s: frames after, worst - mean", MODE_NAMES[mode]),
                        "<= 5 ms", Pair(Figure(over), "ms"),
                        Format("%d frames after the command, mean: ", RECORD_ALL_FRAMES) + Pair(Figure(after), "ms"),
                        "", Holds(Figure(over), 5.0)});
    }
    // The 1400 printed here repeats FULL_SNAPSHOT_BYTES, which is local to prerecord.cpp. Change
    // both together, or the text no longer describes the share that was computed.
    rows.push_back({"   svr_prerecord 60, forced full snapshots", "",
                    Pair(Figure(forced), "a player and minute", 1) + ", " + Pair(Figure(network), "% more bytes", 2),
                    Format("full %d B in place of a %.0f B delta", 1400, res.traffic.meanLength), "", ""});
}

// svr_keyframes K, 64 recordings: the frame (plain), the network, the side
// files (gzip).
void KeyframeRows(const results_t &res) {
    // Two settings of K were measured. Only the first, index 0, is held to goals; the second gives
    // the same rows with empty goals and verdicts.
    for (int which = 0; which < 2; which++) {
        std::vector<double> mean, worst, excess, excessGzip, typical, typicalGzip, network, side, sideKiB, meanOff,
            worstOff;
        int seconds = 0;
        for (const keyframes_t &k : res.keyframes[which]) {
            // Taken over from each entry in turn, so the label shows the last one's K. Entries
            // under one index are expected to share it.
            seconds = k.seconds;
            mean.push_back((k.meanOn - k.meanOff) * ms);
            worst.push_back((k.worstOn - k.worstOff) * ms);
            excess.push_back(k.worstExcess * ms);
            excessGzip.push_back(k.worstExcessGzip * ms);
            typical.push_back(k.typicalExcess * ms);
            typicalGzip.push_back(k.typicalExcessGzip * ms);
            meanOff.push_back(k.meanOff * ms);
            worstOff.push_back(k.worstOff * ms);
            network.push_back(100.0 * KeyframeNetworkShare(k, res.traffic.meanLength));
            side.push_back(100.0 * k.sideShare);
            sideKiB.push_back(k.sideKiBPerPlayer);
        }
        // No measurement for this setting means no rows at all, rather than rows full of NAN.
        if (mean.empty())
            continue;
        const bool goals = which == 0;
        const std::string name = Format("%s svr_keyframes %d", goals ? "7." : "  ", seconds);
        rows.push_back({name + ", frame: mean", goals ? "<= 0.05 ms more" : "", Pair(Figure(mean), "ms more", 3),
                        "none: " + Pair(Figure(meanOff), "ms", 3), "", goals ? Holds(Figure(mean), 0.05) : ""});
        // Judged on the excess over neighbouring frames, not on the difference of the longest
        // frames. That way a stray slow frame elsewhere in the run doesn't count against the
        // keyframes; the longest frame has its own row below without a goal.
        rows.push_back({name + ", frame: worst", goals ? "<= 0.4 ms more" : "", Pair(Figure(excess), "ms more", 3),
                        "a keyframe's frame over the median of the 20 around it", "",
                        goals ? Holds(Figure(excess), 0.4) : ""});
        rows.push_back({name + ", frame: worst, gzip", "", Pair(Figure(excessGzip), "ms more", 3),
                        "the same with 64 gzip recordings", "", ""});
        rows.push_back({"   svr_keyframes, a keyframe's frame, median", "",
                        Pair(Figure(typical), "ms more", 3) + ", gzip " + Pair(Figure(typicalGzip), "ms more", 3),
                        "over the median of the 20 around it", "", ""});
        rows.push_back({"   svr_keyframes, longest frame", "", Pair(Figure(worst), "ms more", 3),
                        "none: " + Pair(Figure(worstOff), "ms", 3), "", ""});
        // The share is computed from the same mean message length as the one printed beside it.
        rows.push_back({name + ", bytes sent", goals ? "< 0.2 % more" : "", Pair(Figure(network), "% more", 3),
                        Format("full %d B in place of a %.0f B delta", 1400, res.traffic.meanLength), "",
                        goals ? Holds(Figure(network), 0.2) : ""});
        rows.push_back({name + ", side file", goals ? "< 2 % of the gzip demo" : "", Pair(Figure(side), "%", 2),
                        Pair(Figure(sideKiB), "KiB a player", 1) + ", every game state stored", "",
                        goals ? Holds(Figure(side), 2.0) : ""});
    }
}

} // namespace

// Fills the rows, prints a heading line, then the table, then what the console log says. Returns
// the number of log lines that look like failures, 0 when there are none. With keyframesOnly set,
// just the traffic and keyframe rows are made.
int PrintReport(const results_t &res) {
    TrafficRows(res);
    if (opt.keyframesOnly) {
        KeyframeRows(res);
        std::fprintf(out, "Recorder %s: %d round%s, %d players, the keyframe measurement only\n\n", libPath.c_str(),
                     opt.rounds, opt.rounds == 1 ? "" : "s", PLAYERS);
    } else {
        CaptureRows(res);
        CompressionRows(res);
        StartStopRows(res);
        NotRecordedRows(res);
        ClientCommandRows(res);
        FrameRows(res);
        PrerecordRows(res);
        MetadataRows(res);
        KeyframeRows(res);
        // Takes the count of steady frames from the first gzip match, so a full run needs at least
        // one round in that mode.
        std::fprintf(out, "Recorder %s: %d round%s, %d players, %d steady frames a match\n\n", libPath.c_str(),
                     opt.rounds, opt.rounds == 1 ? "" : "s", PLAYERS,
                     static_cast<int>(res.matches[GZIP][0].steady.size()));
    }
    PrintTable();

    // Anything the library said about failures.
    std::fflush(stdout);
    // stdout was flushed just before, so that text still in its buffer is not missed when it goes
    // to this log. If the log can't be opened, the loop is not entered and the count stays 0.
    FILE *log = std::fopen(logPath.c_str(), "r");
    int complaints = 0;
    char line[512], first[512] = "";
    while (log != nullptr && std::fgets(line, sizeof(line), log) != nullptr) {
        // Matching is by fixed, case-sensitive words from the messages. A line with several of
        // them still counts once. Changing the wording of a message means changing it here too.
        if (std::strstr(line, "Failed") || std::strstr(line, "Could not") || std::strstr(line, "WARNING") ||
            std::strstr(line, "Not recording")) {
            // Every match is counted, but only the first is kept, as later failures often follow
            // from it. Its line break is copied along, which is why the message below ends without
            // one.
            if (complaints++ == 0)
                std::snprintf(first, sizeof(first), "%s", line);
        }
    }
    if (log != nullptr)
        std::fclose(log);
    std::fprintf(
        out,
        "\nmin / median: over %d interleaved rounds (ratios are paired within a round); \"min only\": the goal "
        "holds in the best round but not in the median one.\n",
        opt.rounds);
    if (complaints)
        std::fprintf(out, "the console had %d failure lines, the first: %s", complaints, first);
    return complaints;
}
