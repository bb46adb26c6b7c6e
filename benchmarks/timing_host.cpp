// timing-host: the stand-in host built for timing. It is the same host
// (the same core, linked the same way, its functions at the production
// addresses), with a driver of its own instead of the script interpreter:
// 64 players, 20 frames a second of generated snapshot traffic (traffic.cpp),
// and the recorder library preloaded, so that every message and every game
// call goes through the real detours.
//
//   timing-host [--lib PATH] [--rounds N] [--frames N] [--dir DIR] [--keep] [--quick]
//
// The library is PATH, else $SVR_LIB, else the libsvr.so of the build tree;
// the program runs itself again with it preloaded when it is not. It prints
// one table: each performance goal of the recorder, the figure measured
// (min and median of interleaved rounds), the baseline it is a ratio to, and
// whether the goal holds. Exit status 0 when it ran (whatever the figures),
// 1 when the recorder did not record what it was given or the run failed,
// 2 for a bad command line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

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
};

static options_t opt;
static FILE *out;         // the table; the host's console goes to console.log
static std::string home;  // the server's fs_homepath
static std::string demos; // where the recorder writes
static std::string logPath;
static std::string libPath; // the recorder library, as loaded

typedef void (*transmit_t)(client_t *, msg_t *);
static transmit_t trampoline; // the host's own SV_Netchan_Transmit, as the recorder calls it

[[noreturn]] static void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void Fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "timing-host: ");
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (!logPath.empty())
        std::fprintf(stderr, " (the host's console: %s)", logPath.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
}

static void Check(const std::string &error, const char *what) {
    if (!error.empty())
        Fail("%s: %s", what, error.c_str());
}

// ---------------------------------------------------------------------------
// The server, its map and its players.

const char *const NAMES[] = {"Alice", "Bob",  "Carol", "Dave",  "Erin", "Frank", "Grace", "Heidi",
                             "Ivan",  "Judy", "Karl",  "Laura", "Mike", "Nadia", "Oscar", "Peggy"};

static std::string PlayerName(int slot) {
    return NAMES[slot % 16] + std::to_string(slot / 16);
}

static void StartServer(void) {
    SV_Startup();
    Cvar_Set("fs_homepath", home.c_str());
    Cvar_Set("sv_maxclients", std::to_string(PLAYERS).c_str());
    Cvar_Set("svr_noprint", "1");
    Cvar_Set("svr_demoname", "%T-%m-%g-%n"); // demos are told apart by the player's name
    Cvar_Set("gamestate", "2");
    Check(SV_InitCommand(), "init");
}

// 1024 configuration strings and 256 entity baselines, as a map sets them up.
static void SetWorld(void) {
    for (int i = 0; i < CONFIGSTRINGS; i++) {
        std::string text;
        if (i == 0)
            text = "\\sv_hostname\\standin\\mapname\\harbor\\g_gametype\\4\\sv_maxclients\\64\\timelimit\\20";
        else
            text = Format("item%d %d", i, (i * 7919) % 100000);
        Check(SV_SetConfigstring(i, text), "configstring");
    }
    for (int i = 0; i < BASELINES; i++) {
        const int n = PLAYERS + i;
        const std::vector<std::string> fields = {
            Format("eType=%d", 2 + n % 8), Format("modelindex=%d", 1 + n % 120), Format("solid=%d", n * 977 % 4096),
            Format("origin=%d,%d,%d", n * 37 % 6000 - 3000, n * 53 % 6000 - 3000, n * 11 % 800 - 200)};
        Check(SV_SetBaseline(n, fields), "baseline");
    }
}

static void FirstMap(void) {
    Check(SV_MapCommand("harbor"), "map");
    SetWorld();
    for (int slot = 0; slot < PLAYERS; slot++) {
        const std::string guid = Format("%08X%016X%08X", 0x5eed0000u + slot, 0u, 0xabc00000u + slot);
        Check(SV_ConnectCommand(slot, PlayerName(slot), guid, Format("10.0.%d.%d", slot / 200, 1 + slot % 200)),
              "connect");
        Check(SV_BeginCommand(slot), "begin");
    }
}

// The message a client sends back: it acknowledges the last message it got.
static void ReceiveClientMessage(client_t *cl) {
    unsigned char buffer[64];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    MSG_WriteLong(&msg, sv.serverId);
    MSG_WriteLong(&msg, cl->netchan.outgoingSequence - 1);
    MSG_WriteLong(&msg, cl->reliableSequence);
    MSG_WriteByte(&msg, clc_move);
    MSG_WriteLong(&msg, svs.time);
    MSG_WriteByte(&msg, clc_EOF);
    SV_ExecuteClientMessage(cl, &msg);
}

// The host builds a snapshot into its message buffer and sends it.
static unsigned char sendBuffer[MAX_MSGLEN];
static void SendSnapshot(client_t *cl, const unsigned char *data, int length) {
    msg_t msg;
    MSG_Init(&msg, sendBuffer, sizeof(sendBuffer));
    std::memcpy(sendBuffer, data, length);
    msg.cursize = length;
    msg.bit = length * 8;
    SV_Netchan_Transmit(cl, &msg);
}

struct frameTime_t {
    double total; // the whole frame
    double game;  // the game module's frame (where recordings start and stop)
};

// The players' part of a frame: for each, its message in and its snapshot out.
static void ServePlayers(const traffic_t &traffic, int frame) {
    for (int c = 0; c < PLAYERS; c++) {
        client_t *cl = &svs.clients[c];
        if (cl->state != CS_ACTIVE)
            continue;
        ReceiveClientMessage(cl);
        if (cl->state == CS_ACTIVE)
            SendSnapshot(cl, traffic.Data(frame, c), traffic.Length(frame, c));
    }
}

static void AdvanceClock(void) {
    svs.time += FRAME_MSEC;
    sv.time = svs.time;
}

// One server frame: the game's frame, then the players'.
static frameTime_t RunFrame(const traffic_t &traffic, int frame) {
    AdvanceClock();
    const double t0 = WallSeconds();
    GameCall(GAME_RUN_FRAME, svs.time);
    const double t1 = WallSeconds();
    ServePlayers(traffic, frame);
    const double t2 = WallSeconds();
    return {t2 - t0, t1 - t0};
}

// The game-state message as the recorder builds it for a slot, with the
// host's message writers: what the host's encoding costs at a start.
static unsigned char gameStateBuffer[MAX_MSGLEN];
static int EncodeGameState(int slot) {
    const client_t *cl = &svs.clients[slot];
    msg_t msg;
    MSG_Init(&msg, gameStateBuffer, sizeof(gameStateBuffer));
    // The host's game state, then the end-of-message op the recorder appends.
    SV_WriteGamestate(&msg, cl, slot);
    MSG_WriteByte(&msg, svc_EOF);
    if (msg.overflowed)
        Fail("the game state does not fit into %d bytes", MAX_MSGLEN);
    return msg.cursize;
}

static double EncodeAllGameStates(void) {
    double best = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        const double t0 = WallSeconds();
        for (int slot = 0; slot < PLAYERS; slot++)
            EncodeGameState(slot);
        best = std::min(best, WallSeconds() - t0);
    }
    return best;
}

// ---------------------------------------------------------------------------
// A match: map start, warm-up (not recorded), play, intermission, and the
// stop of every recording 5 s into it.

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
static layout_t layout;

struct match_t {
    std::vector<double> steady; // frame times of the steady frames, s
    double startGame = 0;       // the game frame that starts all 64
    double startFrame = 0, afterStart = 0;
    double stopGame = 0; // the game frame that stops all 64
    double cpu = 0;      // process CPU time of the whole match
    double encode = 0;   // the host's encoding of 64 game states, after the match
    long long demoBytes = 0;
};

static int gameStateLength; // the game-state block's data, bytes

// What a slot's plain demo file holds after a match: the game-state block,
// every message from the start frame to the one before the stop, the end marker.
static long long ExpectedDemoBytes(const traffic_t &traffic, int slot, int first, int stop) {
    long long n = 8 + gameStateLength + 8;
    for (int f = first; f < stop; f++)
        n += 8 + traffic.Length(f, slot) + 1;
    return n;
}

static int SlotOfDemo(const std::string &name) {
    // "<time>-harbor-<id>-<name>.dm_84[.gz]"
    const size_t dash = name.rfind('-'), dot = name.find(".dm_84");
    if (dash == std::string::npos || dot == std::string::npos || dot < dash)
        return -1;
    const std::string player = name.substr(dash + 1, dot - dash - 1);
    for (int slot = 0; slot < PLAYERS; slot++)
        if (PlayerName(slot) == player)
            return slot;
    return -1;
}

// A demo file's stream: gzread takes plain files as they are.
static bool ReadDemo(const std::string &path, std::vector<unsigned char> *bytes) {
    bytes->clear();
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    static unsigned char buffer[1 << 16];
    int n;
    while ((n = gzread(f, buffer, sizeof(buffer))) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = n == 0;
    gzclose(f);
    return ok;
}

// The stream holds the game-state block the host's writers make, then each
// message of frames first .. stop - 1 with consecutive sequence numbers and
// the end-of-message byte, then the end marker. Empty when it does; else
// what is wrong.
static std::string CheckDemo(const std::vector<unsigned char> &d, const traffic_t &traffic, int slot, int first,
                             int stop) {
    size_t at = 0;
    auto header = [&](int *sequence, int *length) {
        if (at + 8 > d.size())
            return false;
        std::memcpy(sequence, &d[at], 4);
        std::memcpy(length, &d[at + 4], 4);
        at += 8;
        return true;
    };
    int sequence, length;
    const int expected = EncodeGameState(slot);
    if (!header(&sequence, &length) || sequence != svs.clients[slot].reliableSequence - 1 || length != expected ||
        at + length > d.size() || std::memcmp(&d[at], gameStateBuffer, length) != 0)
        return "the game-state block differs";
    at += length;
    int firstSequence = 0;
    for (int f = first; f < stop; f++) {
        const int n = traffic.Length(f, slot);
        if (!header(&sequence, &length))
            return Format("it ends before the message of frame %d", f);
        if (f == first)
            firstSequence = sequence;
        if (sequence != firstSequence + (f - first) || length != n + 1 || at + length > d.size() ||
            std::memcmp(&d[at], traffic.Data(f, slot), n) != 0 || d[at + n] != svc_EOF)
            return Format("the message of frame %d differs", f);
        at += length;
    }
    if (!header(&sequence, &length) || sequence != -1 || length != -1)
        return "no end marker after the last message";
    if (at != d.size())
        return Format("%zu bytes after the end marker", d.size() - at);
    return "";
}

// Every slot has its demo, holding exactly what it was sent: its size for a
// plain file; with `unpack`, the whole stream, gzip or plain.
static void VerifyDemos(recMode_t mode, const traffic_t &traffic, bool unpack, match_t *m) {
    const std::vector<fileInfo_t> files = ListFiles(demos);
    if (mode == NONE) {
        if (!files.empty())
            Fail("%zu demo files without recording", files.size());
        return;
    }
    std::vector<int> seen(PLAYERS, 0);
    std::vector<unsigned char> stream;
    for (const fileInfo_t &file : files) {
        const int slot = SlotOfDemo(file.name);
        if (slot < 0)
            Fail("unexpected demo file %s", file.name.c_str());
        seen[slot]++;
        m->demoBytes += file.size;
        const long long expected = ExpectedDemoBytes(traffic, slot, layout.start, layout.stop);
        if (mode == PLAIN && file.size != expected)
            Fail("plain demo %s holds %lld bytes, %lld expected", file.name.c_str(), file.size, expected);
        if (!unpack)
            continue;
        if (!ReadDemo(demos + "/" + file.name, &stream))
            Fail("%s demo %s cannot be read to its end", MODE_NAMES[mode], file.name.c_str());
        const std::string wrong = CheckDemo(stream, traffic, slot, layout.start, layout.stop);
        if (!wrong.empty())
            Fail("%s demo %s: %s", MODE_NAMES[mode], file.name.c_str(), wrong.c_str());
    }
    for (int slot = 0; slot < PLAYERS; slot++)
        if (seen[slot] != 1)
            Fail("%s: slot %d has %d demo files after a match", MODE_NAMES[mode], slot, seen[slot]);
}

static match_t RunMatch(recMode_t mode, const traffic_t &traffic, bool unpack) {
    Cvar_Set("svr_autorecord", mode == NONE ? "0" : "1");
    Cvar_Set("svr_compress", mode == GZIP ? "1" : "0");
    Cvar_Set("gamestate", "2");
    RemoveTree(demos);

    match_t m;
    const double cpu0 = CpuSeconds();
    Check(SV_MapCommand("harbor"), "map");
    SetWorld();
    SV_FinishReconnects();
    int f = 0;
    while (f < layout.start)
        RunFrame(traffic, f++);
    Cvar_Set("gamestate", "0");
    const frameTime_t start = RunFrame(traffic, f++);
    m.startGame = start.game;
    m.startFrame = start.total;
    m.afterStart = RunFrame(traffic, f++).total;
    while (f < layout.intermission)
        m.steady.push_back(RunFrame(traffic, f++).total);
    Cvar_Set("gamestate", "3");
    m.steady.push_back(RunFrame(traffic, f++).total);
    svs.time += INTERMISSION_MSEC; // the intermission goes by
    m.stopGame = RunFrame(traffic, f++).game;
    m.cpu = CpuSeconds() - cpu0;

    m.encode = EncodeAllGameStates();
    VerifyDemos(mode, traffic, unpack, &m);
    RemoveTree(demos);
    return m;
}

// ---------------------------------------------------------------------------
// The start of all 64 with the host's message writers replaced by ones that
// write the same bytes at memory speed (each baseline's encoding made once
// beforehand and copied), so that what remains is the recorder's own part:
// naming, directory, open, its writes. The writers are patched at their
// entries (a jump) for the game frame that starts the recordings, and then
// put back. A short match: one warm-up frame, the start, one frame of
// intermission, the stop.

struct patch_t {
    unsigned char *at;
    unsigned char saved[5];
};
static patch_t patches[5];

static void SetCode(unsigned char *at, const unsigned char bytes[5]) {
    const uintptr_t page = reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(4095);
    const size_t span = reinterpret_cast<uintptr_t>(at) + 5 - page;
    void *start = reinterpret_cast<void *>(page);
    if (mprotect(start, span, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
        Fail("cannot patch the host's message writers: %s", std::strerror(errno));
    std::memcpy(at, bytes, 5);
    mprotect(start, span, PROT_READ | PROT_EXEC);
    __builtin___clear_cache(reinterpret_cast<char *>(at), reinterpret_cast<char *>(at) + 5);
}

static std::vector<unsigned char> baselineBytes[MAX_GENTITIES]; // each baseline against zero, forced

static long fastWrites; // calls of the memory-speed writers

static void FastBytes(msg_t *msg, const void *bytes, int count) {
    fastWrites++;
    if (count > msg->maxsize - msg->cursize) {
        msg->overflowed = qtrue;
        return;
    }
    std::memcpy(msg->data + msg->cursize, bytes, count);
    msg->cursize += count;
    msg->bit = msg->cursize * 8;
}

static void FastWriteByte(msg_t *msg, int c) {
    const unsigned char b = static_cast<unsigned char>(c);
    FastBytes(msg, &b, 1);
}

static void FastWriteShort(msg_t *msg, int c) {
    FastBytes(msg, &c, 2); // the host is little-endian, as the encoding
}

static void FastWriteLong(msg_t *msg, int c) {
    FastBytes(msg, &c, 4);
}

static void FastWriteBigString(msg_t *msg, const char *s) {
    if (s == nullptr)
        s = "";
    const int length = static_cast<int>(std::min<size_t>(std::strlen(s), 8191));
    if (length + 1 > msg->maxsize - msg->cursize) {
        msg->overflowed = qtrue;
        return;
    }
    FastBytes(msg, s, length + 1);
    msg->data[msg->cursize - 1] = 0;
}

static void FastWriteDeltaEntity(msg_t *msg, entityState_t *from, entityState_t *to, qboolean force) {
    static const entityState_t zero = {};
    const svEntity_t *ent =
        reinterpret_cast<const svEntity_t *>(reinterpret_cast<const char *>(to) - offsetof(svEntity_t, baseline));
    const ptrdiff_t index = ent - sv.svEntities;
    if (to != nullptr && force && index >= 0 && index < MAX_GENTITIES && &sv.svEntities[index].baseline == to &&
        !baselineBytes[index].empty() && (from == nullptr || std::memcmp(from, &zero, sizeof(zero)) == 0)) {
        FastBytes(msg, baselineBytes[index].data(), static_cast<int>(baselineBytes[index].size()));
        return;
    }
    // Anything else: the encoding itself, written in one piece.
    if (to == nullptr) {
        if (from != nullptr)
            FastWriteShort(msg, from->number | 0x8000);
        return;
    }
    if (from == nullptr)
        from = const_cast<entityState_t *>(&zero);
    const int *a = reinterpret_cast<const int *>(from), *b = reinterpret_cast<const int *>(to);
    unsigned char bytes[2 + 9 + 4 * ENTITY_WORDS] = {};
    int n = 2 + 9;
    for (int i = 1; i < ENTITY_WORDS; i++) {
        if (a[i] != b[i]) {
            bytes[2 + i / 8] |= static_cast<unsigned char>(1u << (i % 8));
            std::memcpy(bytes + n, &b[i], 4);
            n += 4;
        }
    }
    if (n == 2 + 9 && !force)
        return;
    std::memcpy(bytes, &to->number, 2);
    FastBytes(msg, bytes, n);
}

static void PatchWriters(void) {
    // Each baseline's bytes, made by the host's own writer.
    static unsigned char scratch[2 + 9 + 4 * ENTITY_WORDS];
    entityState_t zero = {};
    for (int i = 0; i < MAX_GENTITIES; i++) {
        baselineBytes[i].clear();
        if (sv.svEntities[i].baseline.number == 0)
            continue;
        msg_t msg;
        MSG_Init(&msg, scratch, sizeof(scratch));
        MSG_WriteDeltaEntity(&msg, &zero, &sv.svEntities[i].baseline, qtrue);
        baselineBytes[i].assign(scratch, scratch + msg.cursize);
    }
    void *const host[5] = {reinterpret_cast<void *>(&MSG_WriteByte), reinterpret_cast<void *>(&MSG_WriteShort),
                           reinterpret_cast<void *>(&MSG_WriteLong), reinterpret_cast<void *>(&MSG_WriteBigString),
                           reinterpret_cast<void *>(&MSG_WriteDeltaEntity)};
    void *const fast[5] = {reinterpret_cast<void *>(&FastWriteByte), reinterpret_cast<void *>(&FastWriteShort),
                           reinterpret_cast<void *>(&FastWriteLong), reinterpret_cast<void *>(&FastWriteBigString),
                           reinterpret_cast<void *>(&FastWriteDeltaEntity)};
    for (int i = 0; i < 5; i++) {
        patches[i].at = static_cast<unsigned char *>(host[i]);
        std::memcpy(patches[i].saved, patches[i].at, 5);
        const int32_t rel =
            static_cast<int32_t>(reinterpret_cast<intptr_t>(fast[i]) - reinterpret_cast<intptr_t>(patches[i].at + 5));
        unsigned char jump[5] = {0xe9};
        std::memcpy(jump + 1, &rel, 4);
        SetCode(patches[i].at, jump);
    }
}

static void RestoreWriters(void) {
    for (patch_t &p : patches)
        SetCode(p.at, p.saved);
}

struct fastStart_t {
    double start;  // the game frame that starts all 64
    double encode; // the memory-speed writers alone, for as many calls as the start made
};

static fastStart_t RunFastStart(const traffic_t &traffic) {
    Cvar_Set("svr_autorecord", "1");
    Cvar_Set("svr_compress", "0");
    Cvar_Set("gamestate", "2");
    RemoveTree(demos);
    Check(SV_MapCommand("harbor"), "map");
    SetWorld();
    SV_FinishReconnects();
    RunFrame(traffic, 0);

    fastStart_t r;
    Cvar_Set("gamestate", "0");
    PatchWriters();
    AdvanceClock();
    fastWrites = 0;
    const double t0 = WallSeconds();
    GameCall(GAME_RUN_FRAME, svs.time);
    r.start = WallSeconds() - t0;
    // The writers' own time: that of 64 game states, in proportion to the
    // calls the start made (a recorder may well encode the game state once).
    const long startWrites = fastWrites;
    fastWrites = 0;
    const double all = EncodeAllGameStates();
    r.encode = all * static_cast<double>(startWrites) / (static_cast<double>(fastWrites) / 3);
    RestoreWriters();
    ServePlayers(traffic, 1);
    Cvar_Set("gamestate", "3");
    RunFrame(traffic, 2);
    svs.time += INTERMISSION_MSEC;
    RunFrame(traffic, 3);

    // Each demo holds the game-state block the host's own writers make,
    // then the two frames' messages and the end marker.
    const std::vector<fileInfo_t> files = ListFiles(demos);
    if (files.size() != PLAYERS)
        Fail("memory-speed writers: %zu demo files after the start of all 64", files.size());
    static unsigned char block[8 + MAX_MSGLEN];
    for (const fileInfo_t &file : files) {
        const int slot = SlotOfDemo(file.name);
        if (slot < 0 || file.size != ExpectedDemoBytes(traffic, slot, 1, 3))
            Fail("memory-speed writers: demo %s holds %lld bytes", file.name.c_str(), file.size);
        FILE *f = std::fopen((demos + "/" + file.name).c_str(), "rb");
        const size_t got = f ? std::fread(block, 1, 8 + gameStateLength, f) : 0;
        if (f)
            std::fclose(f);
        const int length = EncodeGameState(slot);
        const int header[2] = {svs.clients[slot].reliableSequence - 1, length};
        if (got != static_cast<size_t>(8 + length) || std::memcmp(block, header, 8) != 0 ||
            std::memcmp(block + 8, gameStateBuffer, length) != 0)
            Fail("memory-speed writers: demo %s does not begin with the game state", file.name.c_str());
    }
    RemoveTree(demos);
    return r;
}

// ---------------------------------------------------------------------------
// The same bytes written by the C library or zlib directly: 64 files, each
// given the game-state block first, then the matches' frames, three writes
// a message (sequence, length, data), then the end marker and the close.

struct bare_t {
    std::vector<double> steady; // per steady frame, s
    double close = 0;           // end marker and close of all 64
};

static char bareBuffers[PLAYERS][FILE_BUFFER];
static unsigned char stage[PLAYERS][1500];

static bare_t RunBare(recMode_t mode, const traffic_t &traffic) {
    const std::string dir = opt.dir + "/bare";
    RemoveTree(dir);
    MakeDirectories(dir);
    FILE *plain[PLAYERS] = {};
    gzFile packed[PLAYERS] = {};
    for (int c = 0; c < PLAYERS; c++) {
        const std::string path = Format("%s/%02d.dm_84%s", dir.c_str(), c, mode == GZIP ? ".gz" : "");
        if (mode == GZIP) {
            packed[c] = gzopen(path.c_str(), "wb");
            if (packed[c] == nullptr)
                Fail("cannot open %s", path.c_str());
            gzbuffer(packed[c], FILE_BUFFER);
        } else {
            plain[c] = std::fopen(path.c_str(), "wb");
            if (plain[c] == nullptr)
                Fail("cannot open %s", path.c_str());
            std::setvbuf(plain[c], bareBuffers[c], _IOFBF, FILE_BUFFER);
        }
    }
    auto write = [&](int c, const void *data, size_t n) {
        if (mode == GZIP)
            gzwrite(packed[c], data, static_cast<unsigned>(n));
        else
            std::fwrite(data, 1, n, plain[c]);
    };
    const int header[2] = {0, gameStateLength};
    for (int c = 0; c < PLAYERS; c++) {
        EncodeGameState(c);
        write(c, header, sizeof(header));
        write(c, gameStateBuffer, gameStateLength);
    }

    bare_t b;
    for (int f = layout.start; f < layout.stop; f++) {
        for (int c = 0; c < PLAYERS; c++) {
            std::memcpy(stage[c], traffic.Data(f, c), traffic.Length(f, c));
            stage[c][traffic.Length(f, c)] = svc_EOF;
        }
        const double t0 = WallSeconds();
        for (int c = 0; c < PLAYERS; c++) {
            const int block[2] = {f, traffic.Length(f, c) + 1};
            write(c, &block[0], 4);
            write(c, &block[1], 4);
            write(c, stage[c], block[1]);
        }
        const double t = WallSeconds() - t0;
        if (f >= layout.firstSteady)
            b.steady.push_back(t);
    }
    const double t0 = WallSeconds();
    const int marker = -1;
    for (int c = 0; c < PLAYERS; c++) {
        write(c, &marker, 4);
        write(c, &marker, 4);
        if (mode == GZIP)
            gzclose(packed[c]);
        else
            std::fclose(plain[c]);
    }
    b.close = WallSeconds() - t0;
    RemoveTree(dir);
    return b;
}

// ---------------------------------------------------------------------------
// One message at a time: a recorded client (plain), a client not recorded,
// the trampoline called directly, and three bare fwrites into a FILE with a
// real 32 KiB buffer, in blocks of the same messages.

struct pool_t {
    msg_t msg[POOL];
    unsigned char data[POOL][1500];
};
static pool_t pool;

static void FillPool(const traffic_t &traffic) {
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

struct micro_t {
    std::vector<double> capture;     // recorded minus the trampoline, ns a message
    std::vector<double> fwrites;     // three bare fwrites, ns a message
    std::vector<double> notRecorded; // not recorded minus the trampoline, ns a message
};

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

static void RunMicro(int round, micro_t *m) {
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

struct instructions_t {
    bool available = false;
    double detoured = 0, direct = 0; // per call
};

static instructions_t CountNotRecorded(void) {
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

// ---------------------------------------------------------------------------
// Memory of 64 recordings, in a child process of its own (so that nothing
// measured before has touched the memory): resident set and heap before the
// start of all 64 and after some frames of recording.

struct memory_t {
    double heapKiB = NAN, staticKiB = NAN; // per recording
    double Total() const { return heapKiB + staticKiB; }
};

static memory_t MeasureMemory(recMode_t mode, const traffic_t &traffic) {
    std::fflush(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        Fail("pipe: %s", std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork: %s", std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        home = Format("%s/memory-%s", opt.dir.c_str(), MODE_NAMES[mode]);
        demos = home + "/" + DEFAULT_GAME + "/demos";
        MakeDirectories(home);
        StartServer();
        FirstMap();
        Cvar_Set("svr_autorecord", "1");
        Cvar_Set("svr_compress", mode == GZIP ? "1" : "0");
        int f = 0;
        while (f < layout.start)
            RunFrame(traffic, f++);
        const long static0 = ObjectResidentKiB(libPath), heap0 = HeapBytes();
        Cvar_Set("gamestate", "0");
        for (int i = 0; i < opt.memoryFrames && f < layout.stop; i++)
            RunFrame(traffic, f++);
        const long static1 = ObjectResidentKiB(libPath), heap1 = HeapBytes();
        const int files = static_cast<int>(ListFiles(demos).size());
        memory_t m;
        if (files == PLAYERS) {
            m.staticKiB = static_cast<double>(static1 - static0) / PLAYERS;
            m.heapKiB = static_cast<double>(heap1 - heap0) / 1024.0 / PLAYERS;
        }
        if (write(fds[1], &m, sizeof(m)) != static_cast<ssize_t>(sizeof(m)))
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    memory_t m;
    const bool got = read(fds[0], &m, sizeof(m)) == static_cast<ssize_t>(sizeof(m));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("the memory measurement (%s) failed", MODE_NAMES[mode]);
    if (std::isnan(m.heapKiB))
        Fail("the memory measurement (%s): not all 64 recordings started", MODE_NAMES[mode]);
    return m;
}

// ---------------------------------------------------------------------------
// The table.

struct row_t {
    std::string what, goal, measured, baseline, ratio, holds;
};
static std::vector<row_t> rows;

struct figure_t {
    double min, median;
};

static figure_t Figure(const std::vector<double> &v) {
    return {Min(v), Median(v)};
}

static figure_t Scale(figure_t f, double k) {
    return {f.min * k, f.median * k};
}

static std::string Pair(figure_t f, const char *unit, int decimals = 2) {
    return Format("%.*f / %.*f %s", decimals, f.min, decimals, f.median, unit);
}

// "yes" when the median meets the limit, "min only" when only the best round
// does (a noisy machine, or a goal met only at best), else "NO".
static std::string Holds(figure_t f, double limit) {
    if (f.median <= limit)
        return "yes";
    if (f.min <= limit)
        return "min only";
    return "NO";
}

static std::vector<double> Ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        r.push_back(a[i] / b[i]);
    return r;
}

static void PrintTable(void) {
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
    auto line = [&](const std::string *cells[6]) {
        std::fprintf(out, "|");
        for (int i = 0; i < 6; i++)
            std::fprintf(out, " %-*s |", static_cast<int>(width[i]), cells[i]->c_str());
        std::fprintf(out, "\n");
    };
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

static int ParseCount(const char *text, const char *option) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 1 || v > 100000) {
        std::fprintf(stderr, "timing-host: %s wants a positive number, not \"%s\"\n", option, text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

static void Usage(int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: timing-host [--lib PATH] [--rounds N] [--frames N] [--dir DIR] [--keep] [--quick]\n");
    std::exit(status);
}

static void ParseOptions(int argc, char **argv) {
    bool rounds = false, frames = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "timing-host: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--lib")
            opt.lib = value();
        else if (arg == "--dir")
            opt.dir = value();
        else if (arg == "--rounds")
            opt.rounds = ParseCount(value(), "--rounds"), rounds = true;
        else if (arg == "--frames")
            opt.playFrames = ParseCount(value(), "--frames"), frames = true;
        else if (arg == "--keep")
            opt.keep = true;
        else if (arg == "--quick")
            opt.quick = true;
        else if (arg == "-h" || arg == "--help")
            Usage(0);
        else {
            std::fprintf(stderr, "timing-host: unknown option %s\n", arg.c_str());
            Usage(2);
        }
    }
    if (opt.quick) {
        // A run that only shows that everything works.
        if (!rounds)
            opt.rounds = 1;
        if (!frames)
            opt.playFrames = 20;
        opt.warmupFrames = 2;
        opt.memoryFrames = 10;
        opt.microMessages = 200;
        opt.microBlocks = 1;
        opt.countedCalls = 1000;
    }
}

// Runs this program again with the library preloaded, unless it is loaded.
static void EnsurePreloaded(char **argv, const std::string &lib) {
    if (!LoadedObjectPath(lib).empty())
        return;
    if (std::getenv("SVR_TIMING_REEXEC") != nullptr)
        Fail("%s did not load (LD_PRELOAD=%s)", lib.c_str(), lib.c_str());
    setenv("SVR_TIMING_REEXEC", "1", 1);
    setenv("LD_PRELOAD", lib.c_str(), 1);
    execv("/proc/self/exe", argv);
    Fail("cannot run myself again: %s", std::strerror(errno));
}

int main(int argc, char **argv) {
    ParseOptions(argc, argv);
    if (opt.lib.empty()) {
        const char *env = std::getenv("SVR_LIB");
        if (env != nullptr && env[0] != '\0') {
            opt.lib = env;
        } else {
            // Benchmarks are built in build/bench/, the library in build/.
            std::string self = RealPath("/proc/self/exe");
            std::string dir = self.substr(0, self.rfind('/'));
            opt.lib = dir.substr(0, dir.rfind('/') + 1) + "libsvr.so";
        }
    }
    const std::string lib = libPath = RealPath(opt.lib);
    if (lib.empty())
        Fail("no library at %s", opt.lib.c_str());
    EnsurePreloaded(argv, lib);
    unsetenv("LD_PRELOAD"); // nothing started from here gets it
    // The library keeps the trampoline in its global SV_Netchan_Transmit.
    const uintptr_t global = LoadedSymbol(lib, "SV_Netchan_Transmit");
    if (global == 0)
        Fail("%s has no symbol table entry SV_Netchan_Transmit (stripped?)", lib.c_str());
    trampoline = *reinterpret_cast<transmit_t *>(global);

    bool madeDir = false;
    if (opt.dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/svr-bench-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            Fail("cannot make a directory %s: %s", pattern.c_str(), std::strerror(errno));
        opt.dir = buffer.data();
        madeDir = true;
    } else if (!MakeDirectories(opt.dir)) {
        Fail("cannot make %s: %s", opt.dir.c_str(), std::strerror(errno));
    }

    // The table goes to standard output; the host's console to a log.
    out = fdopen(dup(1), "w");
    logPath = opt.dir + "/console.log";
    if (std::freopen(logPath.c_str(), "w", stdout) == nullptr)
        Fail("cannot write %s", logPath.c_str());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    layout.warmup = opt.warmupFrames;
    layout.start = opt.warmupFrames;
    layout.firstSteady = layout.start + 2;
    layout.intermission = layout.firstSteady + opt.playFrames;
    layout.stop = layout.intermission + 1;
    layout.frames = layout.stop + 1;
    const traffic_t traffic = MakeTraffic(PLAYERS, layout.frames, {0, layout.start}, 20260101u);
    const trafficStats_t stats = MeasureTraffic(traffic);
    FillPool(traffic);

    const memory_t memPlain = MeasureMemory(PLAIN, traffic);
    const memory_t memGzip = MeasureMemory(GZIP, traffic);

    home = opt.dir + "/home";
    demos = home + "/" + DEFAULT_GAME + "/demos";
    MakeDirectories(home);
    StartServer();
    if (trampoline == nullptr)
        Fail("the library did not install its detours");
    FirstMap();
    gameStateLength = EncodeGameState(0);

    std::vector<match_t> matches[3];
    std::vector<bare_t> bares[3];
    micro_t micro;
    std::vector<fastStart_t> fastStarts;
    for (int r = 0; r < opt.rounds; r++) {
        for (int k = 0; k < 7; k++) {
            switch ((k + r) % 7) {
            case 6: fastStarts.push_back(RunFastStart(traffic)); break;
            case 0: matches[NONE].push_back(RunMatch(NONE, traffic, false)); break;
            case 1: matches[PLAIN].push_back(RunMatch(PLAIN, traffic, r == 0)); break;
            case 2: matches[GZIP].push_back(RunMatch(GZIP, traffic, r == 0)); break;
            case 3: bares[PLAIN].push_back(RunBare(PLAIN, traffic)); break;
            case 4: bares[GZIP].push_back(RunBare(GZIP, traffic)); break;
            default: RunMicro(r, &micro); break;
            }
        }
    }
    const instructions_t instructions = CountNotRecorded();

    // Per round figures.
    auto perRound = [&](recMode_t mode, double (*f)(const match_t &)) {
        std::vector<double> v;
        for (const match_t &m : matches[mode])
            v.push_back(f(m));
        return v;
    };
    auto meanSteady = [](const match_t &m) { return Mean(m.steady); };
    auto worstOverMean = [](const match_t &m) { return Max(m.steady) - Mean(m.steady); };
    const std::vector<double> noneMean = perRound(NONE, meanSteady);
    std::vector<double> work[3], bareMean[3];
    for (recMode_t mode : {PLAIN, GZIP}) {
        const std::vector<double> recMean = perRound(mode, meanSteady);
        for (size_t i = 0; i < recMean.size(); i++)
            work[mode].push_back(recMean[i] - noneMean[i]);
        for (const bare_t &b : bares[mode])
            bareMean[mode].push_back(Mean(b.steady));
    }
    const double ms = 1e3;

    rows.push_back({"traffic (64 players, 20 frames/s)", "snapshot-like",
                    Format("%.0f B a message (%d to %d), zlib default %.2f:1", stats.meanLength, stats.minLength,
                           stats.maxLength, stats.zlibRatio),
                    "", "", ""});
    {
        long long plainBytes = 0, gzipBytes = 0;
        for (const match_t &m : matches[PLAIN])
            plainBytes += m.demoBytes;
        for (const match_t &m : matches[GZIP])
            gzipBytes += m.demoBytes;
        rows.push_back({"gzip demo files against plain", "",
                        Format("%.2f:1", static_cast<double>(plainBytes) / gzipBytes), "", "", ""});
    }

    // 1. Plain capture and memory.
    {
        const std::vector<double> ratio = Ratios(micro.capture, micro.fwrites);
        rows.push_back({"1. plain capture of one message", "<= 1.25x", Pair(Figure(micro.capture), "ns", 0),
                        "3 fwrites, 32 KiB FILE: " + Pair(Figure(micro.fwrites), "ns", 0), Pair(Figure(ratio), "x"),
                        Holds(Figure(ratio), 1.25)});
        auto memory = [](const memory_t &m) {
            return Format("%.1f KiB (heap %.1f, library's static storage %.1f)", m.Total(), m.heapKiB, m.staticKiB);
        };
        rows.push_back({"1. memory per plain recording", "<= 40 KiB", memory(memPlain), "", "",
                        memPlain.Total() <= 40 ? "yes" : "NO"});
        rows.push_back({"   memory per gzip recording", "", memory(memGzip), "", "", ""});
    }

    // 2. Compression in steady frames.
    {
        const figure_t worst = Scale(Figure(perRound(GZIP, worstOverMean)), ms);
        rows.push_back({"2. gzip x64, steady frames: worst - mean", "<= 5 ms", Pair(worst, "ms"),
                        "no recording: " + Pair(Scale(Figure(perRound(NONE, worstOverMean)), ms), "ms"), "",
                        Holds(worst, 5.0)});
        const std::vector<double> ratio = Ratios(work[GZIP], bareMean[GZIP]);
        rows.push_back({"2. gzip x64, recorder's work a frame", "<= 1.3x", Pair(Scale(Figure(work[GZIP]), ms), "ms"),
                        "gzwrite, 64 gzip files: " + Pair(Scale(Figure(bareMean[GZIP]), ms), "ms"),
                        Pair(Figure(ratio), "x"), Holds(Figure(ratio), 1.3)});
        const std::vector<double> plainRatio = Ratios(work[PLAIN], bareMean[PLAIN]);
        rows.push_back({"   plain x64, recorder's work a frame", "", Pair(Scale(Figure(work[PLAIN]), ms), "ms"),
                        "fwrite, 64 32 KiB FILEs: " + Pair(Scale(Figure(bareMean[PLAIN]), ms), "ms"),
                        Pair(Figure(plainRatio), "x"), ""});
    }

    // 3. Start and stop of all 64.
    {
        std::vector<double> own, fastEncode, encode;
        for (const fastStart_t &f : fastStarts) {
            own.push_back(f.start - f.encode);
            fastEncode.push_back(f.encode);
        }
        for (const match_t &m : matches[PLAIN])
            encode.push_back(m.encode);
        const figure_t ownMs = Scale(Figure(own), ms);
        rows.push_back({"3. start of all 64, plain: recorder's own part", "< 3 ms", Pair(ownMs, "ms"),
                        "less memory-speed writers: " + Pair(Scale(Figure(fastEncode), ms), "ms"), "",
                        Holds(ownMs, 3.0)});
        rows.push_back({"   host's encoding of 64 game states", "", Pair(Scale(Figure(encode), ms), "ms"),
                        Format("%d B each: %d configstrings, %d baselines", gameStateLength, CONFIGSTRINGS, BASELINES),
                        "", ""});
        rows.push_back({"   start of all 64, plain, in all", "",
                        Pair(Scale(Figure(perRound(PLAIN, [](const match_t &m) { return m.startGame; })), ms), "ms"),
                        "", "", ""});
        rows.push_back({"   start of all 64, gzip, in all", "",
                        Pair(Scale(Figure(perRound(GZIP, [](const match_t &m) { return m.startGame; })), ms), "ms"), "",
                        "", ""});
        for (recMode_t mode : {PLAIN, GZIP}) {
            rows.push_back(
                {Format("   %s: start frame, frame after", MODE_NAMES[mode]), "",
                 Format("%.2f, %.2f ms", Median(perRound(mode, [](const match_t &m) { return m.startFrame; })) * ms,
                        Median(perRound(mode, [](const match_t &m) { return m.afterStart; })) * ms),
                 Format("no recording: %.2f, %.2f ms",
                        Median(perRound(NONE, [](const match_t &m) { return m.startFrame; })) * ms,
                        Median(perRound(NONE, [](const match_t &m) { return m.afterStart; })) * ms),
                 "(medians)", ""});
        }
        std::vector<double> bareClose[3];
        for (recMode_t mode : {PLAIN, GZIP})
            for (const bare_t &b : bares[mode])
                bareClose[mode].push_back(b.close);
        const figure_t stopPlain = Scale(Figure(perRound(PLAIN, [](const match_t &m) { return m.stopGame; })), ms);
        rows.push_back({"3. plain stop of all 64", "< 2 ms", Pair(stopPlain, "ms"),
                        "64 bare fclose: " + Pair(Scale(Figure(bareClose[PLAIN]), ms), "ms"), "",
                        Holds(stopPlain, 2.0)});
        rows.push_back({"   gzip stop of all 64", "",
                        Pair(Scale(Figure(perRound(GZIP, [](const match_t &m) { return m.stopGame; })), ms), "ms"),
                        "64 bare gzclose: " + Pair(Scale(Figure(bareClose[GZIP]), ms), "ms"), "", ""});
    }

    // 4. The client not recorded.
    constexpr double notRecordedGoal = 40; // instructions over the trampoline
    const std::string notRecordedGoalText = Format("<= %.0f over trampoline", notRecordedGoal);
    if (instructions.available) {
        const double extra = instructions.detoured - instructions.direct;
        rows.push_back({"4. client not recorded: instructions", notRecordedGoalText, Format("%.1f more", extra),
                        Format("trampoline called directly: %.1f", instructions.direct), "",
                        extra <= notRecordedGoal ? "yes" : "NO"});
    } else {
        rows.push_back({"4. client not recorded: instructions", notRecordedGoalText,
                        "no instruction counter here (perf events)", "", "", "n/a"});
    }
    rows.push_back({"   client not recorded: time", "", Pair(Figure(micro.notRecorded), "ns more", 1),
                    "the trampoline called directly", "", ""});

    // Frame times and the recorder's share of the host.
    auto percentiles = [&](recMode_t mode) {
        std::vector<double> p50, p99, max;
        for (const match_t &m : matches[mode]) {
            p50.push_back(Percentile(m.steady, 50));
            p99.push_back(Percentile(m.steady, 99));
            max.push_back(Max(m.steady));
        }
        return Format("p50 %.2f, p99 %.2f, max %.2f ms", Median(p50) * ms, Median(p99) * ms, Median(max) * ms);
    };
    for (recMode_t mode : {PLAIN, GZIP})
        rows.push_back({Format("frame time, 64 %s recordings", MODE_NAMES[mode]), "", percentiles(mode),
                        "no recording: " + percentiles(NONE), "(medians)", ""});
    for (recMode_t mode : {PLAIN, GZIP}) {
        std::vector<double> share, core;
        for (size_t i = 0; i < matches[mode].size() && i < matches[NONE].size(); i++) {
            const double extra = matches[mode][i].cpu - matches[NONE][i].cpu;
            share.push_back(100.0 * extra / matches[mode][i].cpu);
            core.push_back(100.0 * extra / (layout.frames * FRAME_MSEC / 1000.0));
        }
        rows.push_back({Format("recorder's CPU, whole match, %s", MODE_NAMES[mode]), "",
                        Pair(Figure(share), "% of the host", 1), "the match without recording",
                        Format("%.1f / %.1f %% of a core", Min(core), Median(core)), ""});
    }

    std::fprintf(out, "Recorder %s: %d round%s, %d players, %d steady frames a match\n\n", lib.c_str(), opt.rounds,
                 opt.rounds == 1 ? "" : "s", PLAYERS, static_cast<int>(matches[GZIP][0].steady.size()));
    PrintTable();

    // Anything the library said about failures.
    std::fflush(stdout);
    FILE *log = std::fopen(logPath.c_str(), "r");
    int complaints = 0;
    char line[512], first[512] = "";
    while (log != nullptr && std::fgets(line, sizeof(line), log) != nullptr) {
        if (std::strstr(line, "Failed") || std::strstr(line, "Could not") || std::strstr(line, "WARNING") ||
            std::strstr(line, "Not recording")) {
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
    std::fflush(out);
    if (madeDir && !opt.keep)
        RemoveTree(opt.dir);
    return 0;
}
