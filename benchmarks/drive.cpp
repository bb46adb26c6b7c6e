// The driver of the stand-in host's server: its start, its map, its players
// and their frames, and the game-state message the recorder writes.
#include <algorithm>
#include <cstring>

#include "timing.h"

static const char *const NAMES[] = {"Alice", "Bob",  "Carol", "Dave",  "Erin", "Frank", "Grace", "Heidi",
                                    "Ivan",  "Judy", "Karl",  "Laura", "Mike", "Nadia", "Oscar", "Peggy"};

std::string PlayerName(int slot) {
    return NAMES[slot % 16] + std::to_string(slot / 16);
}

void StartServer(void) {
    SV_Startup();
    Cvar_Set("fs_homepath", home.c_str());
    Cvar_Set("sv_maxclients", std::to_string(PLAYERS).c_str());
    Cvar_Set("svr_noprint", "1");
    Cvar_Set("svr_demoname", "%T-%m-%g-%n"); // demos are told apart by the player's name
    Cvar_Set("gamestate", "2");
    Check(SV_InitCommand(), "init");
}

// 1024 configuration strings and 256 entity baselines, as a map sets them up.
void SetWorld(void) {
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

void FirstMap(void) {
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

// The players' part of a frame: for each, its message in and its snapshot out.
void ServePlayers(const traffic_t &traffic, int frame) {
    for (int c = 0; c < PLAYERS; c++) {
        client_t *cl = &svs.clients[c];
        if (cl->state != CS_ACTIVE)
            continue;
        ReceiveClientMessage(cl);
        if (cl->state == CS_ACTIVE)
            SendSnapshot(cl, traffic.Data(frame, c), traffic.Length(frame, c));
    }
}

void AdvanceClock(void) {
    svs.time += FRAME_MSEC;
    sv.time = svs.time;
}

// One server frame: the game's frame, then the players'.
frameTime_t RunFrame(const traffic_t &traffic, int frame) {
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
unsigned char gameStateBuffer[MAX_MSGLEN];
int EncodeGameState(int slot) {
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

double EncodeAllGameStates(void) {
    double best = 1e9;
    for (int rep = 0; rep < 3; rep++) {
        const double t0 = WallSeconds();
        for (int slot = 0; slot < PLAYERS; slot++)
            EncodeGameState(slot);
        best = std::min(best, WallSeconds() - t0);
    }
    return best;
}

// Frames after a stop, nobody sent anything: the recorder writes the
// pending metadata files a few a frame. Then each demo's metadata file must
// say that it stopped (when the recorder writes them).
constexpr int SETTLE_FRAMES = 40;
void SettleMetadata(void) {
    for (int i = 0; i < SETTLE_FRAMES; i++) {
        AdvanceClock();
        GameCall(GAME_RUN_FRAME, svs.time);
    }
    if (Cvar_Integer("svr_metadata") == 0)
        return;
    for (const fileInfo_t &file : ListFiles(demos)) {
        std::string name = file.name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)
            name.resize(name.size() - 3);
        const std::string path = demos + "/" + name + ".json";
        FILE *f = std::fopen(path.c_str(), "r");
        std::string text;
        char chunk[4096];
        size_t got;
        while (f != nullptr && (got = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
            text.append(chunk, got);
        if (f != nullptr)
            std::fclose(f);
        if (text.find("\"state\": \"stopped\"") == std::string::npos)
            Fail("the metadata file %s does not say \"stopped\" %d frames after the stop", path.c_str(), SETTLE_FRAMES);
    }
}
