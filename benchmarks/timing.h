// What the parts of the timing host share: its settings, the run's
// directories, the driver of the stand-in host's server, and the
// measurements, each in a file of its own (see benchmarks/README.md).
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "probe.h"
#include "standin.h"
#include "traffic.h"

constexpr int PLAYERS = 64;
constexpr int FRAME_MSEC = 50;
constexpr int INTERMISSION_MSEC = 5000; // recordings stop this long into an intermission
constexpr int CONFIGSTRINGS = 1024;
constexpr int BASELINES = 256;
constexpr int FILE_BUFFER = 32768;
constexpr int POOL = 64; // messages the per-message measurements cycle through
constexpr const char *DEFAULT_GAME = "etmain";

struct options_t {
    std::string lib;
    std::string dir;
    int rounds = 5;
    int warmupFrames = 5;
    int playFrames = 400;
    int memoryFrames = 60;
    int microMessages = 2000; // per block of the per-message measurements
    int microBlocks = 3;      // blocks of each kind per round
    int countedCalls = 20000; // calls per instruction count
    bool keep = false;
    bool quick = false;
    bool keyframesOnly = false; // only the keyframe measurement (--keyframes-only)
};

extern options_t opt;
extern FILE *out;         // the table; the host's console goes to console.log
extern std::string home;  // the server's fs_homepath
extern std::string demos; // where the recorder writes
extern std::string logPath;
extern std::string libPath; // the recorder library, as loaded

typedef void (*transmit_t)(client_t *, msg_t *);
extern transmit_t trampoline; // the host's own SV_Netchan_Transmit, as the recorder calls it
typedef int (*vmTrampoline_t)(vm_t *vm, int callnum, ...);
extern vmTrampoline_t vmTrampoline; // the host's own VM_Call, as the recorder calls it

// Prints "timing-host: ..." (and where the host's console is) and exits with 1.
[[noreturn]] void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Check(const std::string &error, const char *what); // Fail when error is not empty

// ---------------------------------------------------------------------------
// drive.cpp: the server, its map and its players.

std::string PlayerName(int slot);
void StartServer(void);
void SetWorld(void); // 1024 configuration strings and 256 entity baselines
void FirstMap(void); // the map, and every player connected and in the game

struct frameTime_t {
    double total; // the whole frame
    double game;  // the game module's frame (where recordings start and stop)
};

void ServePlayers(const traffic_t &traffic, int frame); // each player's message in and snapshot out
void AdvanceClock(void);
// Game frames after a stop until the metadata files are written; fails the
// run when one of them does not say the demo stopped.
void SettleMetadata(void);
frameTime_t RunFrame(const traffic_t &traffic, int frame); // the game's frame, then the players'

// The game-state message as the recorder builds it for a slot, into
// gameStateBuffer; its length. EncodeAllGameStates: the best time of all 64.
extern unsigned char gameStateBuffer[MAX_MSGLEN];
int EncodeGameState(int slot);
double EncodeAllGameStates(void);

// ---------------------------------------------------------------------------
// match.cpp: a match: map start, warm-up (not recorded), play, intermission,
// and the stop of every recording 5 s into it.

enum recMode_t { NONE, PLAIN, GZIP };
const char *const MODE_NAMES[] = {"no recording", "plain", "gzip"};

struct layout_t {
    int warmup;      // frames before play
    int start;       // the frame where play starts (and with it every recording)
    int firstSteady; // start + 2
    int intermission;
    int stop;   // the frame where the recordings stop
    int frames; // traffic frames in a match
};
extern layout_t layout;

struct match_t {
    std::vector<double> steady; // frame times of the steady frames, s
    double startGame = 0;       // the game frame that starts all 64
    double startFrame = 0, afterStart = 0;
    double stopGame = 0; // the game frame that stops all 64
    double cpu = 0;      // process CPU time of the whole match
    double encode = 0;   // the host's encoding of 64 game states, after the match
    long long demoBytes = 0;
};

extern int gameStateLength; // the game-state block's data, bytes

long long ExpectedDemoBytes(const traffic_t &traffic, int slot, int first, int stop);
int SlotOfDemo(const std::string &name); // -1 for a name of no player
// With `unpack`, every demo is read through and checked byte for byte.
match_t RunMatch(recMode_t mode, const traffic_t &traffic, bool unpack);

// ---------------------------------------------------------------------------
// fast_start.cpp: the start of all 64 with the host's message writers at
// memory speed.

struct fastStart_t {
    double start;  // the game frame that starts all 64
    double encode; // the memory-speed writers alone, for as many calls as the start made
};

fastStart_t RunFastStart(const traffic_t &traffic);

// `stoprecord all`, then `record all` RESTART_GAP_FRAMES later (0.4 s), while
// the stop's metadata rewrites are still being written (4 a frame), the
// writers at memory speed as above: the frame before the command and the
// command, and the metadata files each of them wrote.
constexpr int RESTART_PLAY_FRAMES = 40; // recorded before the stop
constexpr int RESTART_GAP_FRAMES = 8;   // from the stop to the start again
struct fastRestart_t {
    double frame = 0;       // the game frame before the command
    double start = 0;       // `record all`
    double encode = 0;      // the memory-speed writers alone, for as many calls as the start made
    int pending = 0;        // metadata files not yet saying "stopped" before that frame
    int writtenByFrame = 0; // metadata files the frame wrote (its turn, a few a frame)
    int writtenByStart = 0; // metadata files `record all` wrote
};

fastRestart_t RunQuickRestart(const traffic_t &traffic);

// ---------------------------------------------------------------------------
// bare.cpp: the same bytes written by the C library or zlib directly.

struct bare_t {
    std::vector<double> steady; // per steady frame, s
    double close = 0;           // end marker and close of all 64
};

bare_t RunBare(recMode_t mode, const traffic_t &traffic);

// ---------------------------------------------------------------------------
// micro.cpp: one message at a time, and the instructions of a client not
// recorded.

struct micro_t {
    std::vector<double> capture;     // recorded minus the trampoline, ns a message
    std::vector<double> fwrites;     // three bare fwrites, ns a message
    std::vector<double> notRecorded; // not recorded minus the trampoline, ns a message
};

void FillPool(const traffic_t &traffic); // the messages the measurements cycle through
void RunMicro(int round, micro_t *m);

struct instructions_t {
    bool available = false;
    double detoured = 0, direct = 0; // per call
};

instructions_t CountNotRecorded(void);

// ---------------------------------------------------------------------------
// client_command.cpp: a client command that is not the report command.

struct clientCommand_t {
    std::vector<double> unset; // svr_reportcmd empty: the detour minus the trampoline, ns a call
    std::vector<double> set;   // svr_reportcmd "report", the command another
};

void RunClientCommands(int round, clientCommand_t *c);

// ---------------------------------------------------------------------------
// memory.cpp: memory of 64 recordings, measured in a child process.

struct memory_t {
    double heapKiB = NAN, staticKiB = NAN; // per recording
    double Total() const { return heapKiB + staticKiB; }
};

memory_t MeasureMemory(recMode_t mode, const traffic_t &traffic);
// Runs `body` in a child process of its own (so that nothing measured before
// has touched its memory) and gives back the `size` bytes of `result` it
// filled in; fails the run, naming `what`, when the child does.
void InChild(const char *what, void *result, size_t size, const std::function<void(void *)> &body);

// ---------------------------------------------------------------------------
// prerecord.cpp: svr_prerecord 60 with nobody recorded, in a child process.

struct prerecord_t {
    double meanOn = 0, meanOff = 0;   // mean frame, s, buffer on and off
    double worstOn = 0, worstOff = 0; // longest frame, s
    double residentMiB = 0;           // resident memory the buffers added
    double forcedPerPlayerMinute = 0; // full snapshots the keyframes forced
    double turnOff = 0;               // the frame that turns it off, s
    // `record all` with the buffers full, plain and gzip: the command and
    // the frame it is in; the longest and the mean frame of those after it.
    double recordAll[3] = {0, 0, 0};
    double afterWorst[3] = {0, 0, 0}, afterMean[3] = {0, 0, 0};
};

constexpr int RECORD_ALL_FRAMES = 100; // measured after `record all` with the buffers full
prerecord_t MeasurePrerecord(const traffic_t &traffic);
// The share of bytes sent that the forced full snapshots add.
double ExtraNetworkShare(const prerecord_t &p, double meanLength);

// ---------------------------------------------------------------------------
// keyframes.cpp: 64 recordings with svr_keyframes K against none, in a
// child process.

constexpr int KEYFRAMES_DEFAULT = 90; // the setting's default
constexpr int KEYFRAMES_OTHER = 30;   // a shorter interval, for the cost curve

struct keyframes_t {
    int seconds = 0;
    double meanOn = 0, meanOff = 0;                  // mean frame, s, with keyframes and without
    double worstOn = 0, worstOff = 0;                // longest frame, s
    double worstExcess = 0;                          // a keyframe's frame over the frames around it, at most, s (plain)
    double worstExcessGzip = 0;                      // the same with gzip demos (and gzip side files)
    double typicalExcess = 0, typicalExcessGzip = 0; // the median of those excesses
    double forcedPerPlayerMinute = 0;                // full snapshots the keyframes forced
    double sideShare = 0;                            // side files against the gzip demos
    double sideKiBPerPlayer = 0;
};

keyframes_t MeasureKeyframes(const traffic_t &traffic, int seconds);
double KeyframeNetworkShare(const keyframes_t &k, double meanLength);

// ---------------------------------------------------------------------------
// report.cpp: the table of the goals, from every round's figures.

struct results_t {
    trafficStats_t traffic;
    memory_t memory[3]; // PLAIN and GZIP
    std::vector<match_t> matches[3];
    std::vector<bare_t> bares[3]; // PLAIN and GZIP
    micro_t micro;
    clientCommand_t clientCommands;
    std::vector<fastStart_t> fastStarts;
    std::vector<fastRestart_t> restarts;
    instructions_t instructions;
    std::vector<prerecord_t> prerecords;
    std::vector<keyframes_t> keyframes[2]; // at the default K, and at KEYFRAMES_OTHER
    std::vector<match_t> withoutMetadata;  // plain matches with svr_metadata 0
};

// Returns the console's failure lines (a run with any fails).
int PrintReport(const results_t &results);
