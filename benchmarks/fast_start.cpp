// The start of all 64 with the host's message writers replaced by ones that
// write the same bytes at memory speed (each baseline's encoding made once
// beforehand and copied), so that what remains is the recorder's own part:
// naming, directory, open, its writes. The writers are detoured at their
// entries (the hook kit's jump) for the game frame that starts the
// recordings, and then put back. A short match: one warm-up frame, the start, one frame of
// intermission, the stop.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <map>

#include "subhook.h"
#include "timing.h"

// The detours of the five writers, through the hook kit: it patches a copy
// of the page and moves it over, so no page is ever writable and executable.
static subhook_t patches[5];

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
        patches[i] = subhook_new(host[i], fast[i], 0);
        if (patches[i] == nullptr)
            Fail("cannot patch the host's message writers: not in executable memory");
        const int result = subhook_install(patches[i]);
        if (result != SUBHOOK_OK)
            Fail("cannot patch the host's message writers: %s", subhook_result_text(result));
    }
}

static void RestoreWriters(void) {
    for (subhook_t &patch : patches) {
        const int result = subhook_remove(patch);
        if (result != SUBHOOK_OK)
            Fail("cannot put the host's message writers back: %s", subhook_result_text(result));
        subhook_free(patch);
        patch = nullptr;
    }
}

fastStart_t RunFastStart(const traffic_t &traffic) {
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
    SettleMetadata();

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

// The metadata files of the demo directory: name and inode (a file written
// anew is renamed over the old one, so its inode changes).
static std::map<std::string, ino_t> MetadataFiles(void) {
    std::map<std::string, ino_t> files;
    DIR *d = opendir(demos.c_str());
    while (d != nullptr) {
        const struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        const size_t length = std::strlen(e->d_name);
        if (e->d_name[0] != '.' && length > 5 && std::strcmp(e->d_name + length - 5, ".json") == 0)
            files[e->d_name] = e->d_ino;
    }
    if (d != nullptr)
        closedir(d);
    return files;
}

// How many of `after` are new or written anew since `before`.
static int Written(const std::map<std::string, ino_t> &before, const std::map<std::string, ino_t> &after) {
    int n = 0;
    for (const auto &file : after) {
        const auto old = before.find(file.first);
        if (old == before.end() || old->second != file.second)
            n++;
    }
    return n;
}

// Metadata files that do not say yet that their demo stopped.
static int NotYetStopped(void) {
    int n = 0;
    for (const auto &file : MetadataFiles()) {
        FILE *f = std::fopen((demos + "/" + file.first).c_str(), "r");
        std::string text;
        char chunk[4096];
        size_t got;
        while (f != nullptr && (got = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
            text.append(chunk, got);
        if (f != nullptr)
            std::fclose(f);
        if (text.find("\"state\": \"stopped\"") == std::string::npos)
            n++;
    }
    return n;
}

// Steady frames of the traffic, over and over.
static int SteadyFrame(int n) {
    return layout.firstSteady + n % (layout.intermission - layout.firstSteady);
}

fastRestart_t RunQuickRestart(const traffic_t &traffic) {
    Cvar_Set("svr_autorecord", "0");
    Cvar_Set("svr_compress", "0");
    Cvar_Set("gamestate", "2");
    RemoveTree(demos);
    Check(SV_MapCommand("harbor"), "map");
    SetWorld();
    SV_FinishReconnects();
    RunFrame(traffic, 0);
    Cvar_Set("gamestate", "0");
    RunFrame(traffic, 1);
    int f = 0;
    // 64 demos from the console, their metadata files written (4 a frame),
    // stopped from the console, and started again before the rewrites of
    // the stop are all written.
    Cmd_ExecuteString("record all");
    for (int i = 0; i < RESTART_PLAY_FRAMES; i++)
        RunFrame(traffic, SteadyFrame(f++));
    Cmd_ExecuteString("stoprecord all");
    for (int i = 0; i < RESTART_GAP_FRAMES; i++)
        RunFrame(traffic, SteadyFrame(f++));

    fastRestart_t r;
    r.pending = NotYetStopped();
    const std::map<std::string, ino_t> before = MetadataFiles();
    PatchWriters();
    AdvanceClock();
    fastWrites = 0;
    double t0 = WallSeconds();
    GameCall(GAME_RUN_FRAME, svs.time);
    r.frame = WallSeconds() - t0;
    const std::map<std::string, ino_t> afterFrame = MetadataFiles();
    t0 = WallSeconds();
    Cmd_ExecuteString("record all");
    r.start = WallSeconds() - t0;
    const std::map<std::string, ino_t> afterStart = MetadataFiles();
    const long startWrites = fastWrites;
    fastWrites = 0;
    const double all = EncodeAllGameStates();
    r.encode = all * static_cast<double>(startWrites) / (static_cast<double>(fastWrites) / 3);
    RestoreWriters();
    r.writtenByFrame = Written(before, afterFrame);
    r.writtenByStart = Written(afterFrame, afterStart);
    ServePlayers(traffic, SteadyFrame(f++));
    RunFrame(traffic, SteadyFrame(f++));
    Cmd_ExecuteString("stoprecord all");
    SettleMetadata();
    const size_t files = ListFiles(demos).size();
    if (files != 2 * PLAYERS)
        Fail("stoprecord all, record all: %zu demo files, %d expected", files, 2 * PLAYERS);
    RemoveTree(demos);
    return r;
}
