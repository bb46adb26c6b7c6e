// A match of 64 players, recorded plain, gzip or not at all, and the check
// of the demos it leaves.
#include <cstring>
#include <zlib.h>

#include "timing.h"

layout_t layout;
int gameStateLength;

// What a slot's plain demo file holds after a match: the game-state block,
// every message from the start frame to the one before the stop, the end marker.
long long ExpectedDemoBytes(const traffic_t &traffic, int slot, int first, int stop) {
    long long n = 8 + gameStateLength + 8;
    for (int f = first; f < stop; f++)
        n += 8 + traffic.Length(f, slot) + 1;
    return n;
}

int SlotOfDemo(const std::string &name) {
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

match_t RunMatch(recMode_t mode, const traffic_t &traffic, bool unpack) {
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
    SettleMetadata();
    VerifyDemos(mode, traffic, unpack, &m);
    RemoveTree(demos);
    return m;
}
