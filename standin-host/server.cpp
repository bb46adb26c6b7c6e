// The server: start-up, maps, clients, frames, game-state messages and
// snapshots, the messages clients send back, and the transmit log.
//
// The server's own functions that the recorder detours (SV_Init,
// SV_Netchan_Transmit, SV_ExecuteClientMessage) are defined here and always
// called by their names, so a call enters a detour when one is in place.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "standin.h"

HOST_RECORD(sv) server_t sv;
HOST_RECORD(svs) serverStatic_t svs;

FILE *transmitLog;

std::string Format(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return text;
}

namespace {

constexpr int FRAME_MSEC = 50;
constexpr int MAX_SLOTS = 128;   // largest sv_maxclients this host accepts
constexpr int DELTA_WINDOW = 28; // a delta base at most this many messages old
constexpr int NO_MORE_ENTITIES = 0xffff;
constexpr int ZOMBIE_MSEC = 2000; // a dropped client's slot is free this long after the drop

char emptyString[1] = "";

int SlotOf(const client_t *cl) {
    return static_cast<int>(cl - svs.clients);
}

void ClearConfigstrings(void) {
    for (char *&cs : sv.configstrings) {
        if (cs != nullptr && cs != emptyString)
            std::free(cs);
        cs = emptyString;
    }
}

void ClearBaselines(void) {
    for (svEntity_t &ent : sv.svEntities)
        std::memset(&ent.baseline, 0, sizeof(ent.baseline));
}

unsigned int Hash(const std::string &s) {
    unsigned int h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

int RandomSeed(void) {
    return static_cast<int>((static_cast<unsigned int>(sv.checksumFeed) * 69069u + 1u) & 0x7fffffff);
}

void FreeClient(client_t *cl) {
    std::memset(cl, 0, sizeof(*cl));
}

void AddReliableCommand(client_t *cl, const std::string &text);

// The game is told, then the slot becomes a zombie: neither free nor in the
// game, it is sent the disconnect command for ZOMBIE_MSEC and then freed
// (FreeZombies). The userinfo is cleared at once.
void DropClient(client_t *cl, const char *reason) {
    const int slot = SlotOf(cl);
    GameCall(GAME_CLIENT_DISCONNECT, slot);
    cl->state = CS_ZOMBIE;
    cl->lastPacketTime = svs.time;
    cl->userinfo[0] = '\0';
    cl->numPendingCommands = 0;
    AddReliableCommand(cl, Format("disconnect \"%s\"", reason));
}

// Queues a reliable server command; it goes out in every snapshot until the
// client acknowledges it. A client that falls too far behind is dropped.
void AddReliableCommand(client_t *cl, const std::string &text) {
    if (cl->reliableSequence - cl->reliableAcknowledge >= MAX_RELIABLE_COMMANDS) {
        if (cl->state == CS_ZOMBIE) // already dropped: it gets no more
            return;
        Com_Printf("Client %d dropped: reliable command overflow\n", SlotOf(cl));
        DropClient(cl, "reliable command overflow");
        return;
    }
    cl->reliableSequence++;
    std::snprintf(cl->reliableCommands[cl->reliableSequence % MAX_RELIABLE_COMMANDS], MAX_STRING_CHARS, "%s",
                  text.c_str());
}

void RememberMessage(client_t *cl, qboolean snapshot) {
    clientFrame_t &frame = cl->frames[cl->netchan.outgoingSequence % PACKET_BACKUP];
    frame.sequence = cl->netchan.outgoingSequence;
    frame.snapshot = snapshot;
    frame.serverTime = svs.time;
    frame.reliableSequence = cl->reliableSequence;
}

} // namespace

void SV_WriteGamestate(msg_t *msg, const client_t *cl, int slot) {
    MSG_WriteLong(msg, cl->lastClientCommand);
    MSG_WriteByte(msg, svc_gamestate);
    MSG_WriteLong(msg, cl->reliableSequence);
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        if (sv.configstrings[i][0] == '\0')
            continue;
        MSG_WriteByte(msg, svc_configstring);
        MSG_WriteShort(msg, i);
        MSG_WriteBigString(msg, sv.configstrings[i]);
    }
    entityState_t zero = {};
    for (int i = 0; i < MAX_GENTITIES; i++) {
        if (sv.svEntities[i].baseline.number == 0)
            continue;
        MSG_WriteByte(msg, svc_baseline);
        MSG_WriteDeltaEntity(msg, &zero, &sv.svEntities[i].baseline, qtrue);
    }
    MSG_WriteByte(msg, svc_EOF);
    MSG_WriteLong(msg, slot);
    MSG_WriteLong(msg, sv.checksumFeed);
}

namespace {

// The game state: every configuration string and baseline of the map.
void SendGamestate(client_t *cl) {
    static unsigned char buffer[MAX_MSGLEN];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    cl->state = CS_PRIMED;
    cl->gamestateMessageNum = cl->netchan.outgoingSequence;
    cl->reliableAcknowledge = cl->reliableSequence; // the game state supersedes queued commands

    SV_WriteGamestate(&msg, cl, SlotOf(cl));
    if (msg.overflowed)
        Com_Printf("WARNING: game state for client %d overflowed\n", SlotOf(cl));
    RememberMessage(cl, qfalse);
    SV_Netchan_Transmit(cl, &msg);
}

// Entities with an odd number move along x, 8 units a frame over a cycle of
// 32 frames; the others keep their baseline. So a state follows from the
// baseline and the server time alone.
entityState_t EntityAt(const entityState_t &base, int serverTime) {
    entityState_t s = base;
    if (base.number & 1) {
        float shift = static_cast<float>((serverTime / FRAME_MSEC) % 32 * 8);
        s.origin[0] = base.origin[0] + shift;
        s.pos.trBase[0] = base.pos.trBase[0] + shift;
    }
    return s;
}

// A snapshot: unacknowledged reliable commands, then the entity states,
// delta-compressed against the message the client acknowledged when that
// one is a snapshot at most 28 messages old, otherwise against the
// baselines (a full snapshot, delta number 0). A zombie gets no entities
// (and no delta), only its commands.
void SendSnapshot(client_t *cl) {
    static unsigned char buffer[MAX_MSGLEN];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    MSG_WriteLong(&msg, cl->lastClientCommand);
    for (int i = cl->reliableAcknowledge + 1; i <= cl->reliableSequence; i++) {
        MSG_WriteByte(&msg, svc_serverCommand);
        MSG_WriteLong(&msg, i);
        MSG_WriteBigString(&msg, cl->reliableCommands[i % MAX_RELIABLE_COMMANDS]);
    }
    cl->reliableSent = cl->reliableSequence;

    const int sequence = cl->netchan.outgoingSequence;
    const clientFrame_t *old = nullptr;
    const int delta = cl->deltaMessage;
    const bool entities = cl->state == CS_ACTIVE;
    if (entities && delta > 0 && sequence - delta > 0 && sequence - delta <= DELTA_WINDOW) {
        const clientFrame_t &frame = cl->frames[delta % PACKET_BACKUP];
        if (frame.sequence == delta && frame.snapshot)
            old = &frame;
    }
    MSG_WriteByte(&msg, svc_snapshot);
    MSG_WriteLong(&msg, svs.time);
    MSG_WriteByte(&msg, old ? sequence - delta : 0);
    for (int i = 0; i < MAX_GENTITIES; i++) {
        const entityState_t &base = sv.svEntities[i].baseline;
        if (base.number == 0 || !entities)
            continue;
        entityState_t to = EntityAt(base, svs.time);
        entityState_t from = old ? EntityAt(base, old->serverTime) : base;
        MSG_WriteDeltaEntity(&msg, &from, &to, old ? qfalse : qtrue);
    }
    MSG_WriteShort(&msg, NO_MORE_ENTITIES);
    if (msg.overflowed)
        Com_Printf("WARNING: snapshot for client %d overflowed\n", SlotOf(cl));
    RememberMessage(cl, qtrue);
    SV_Netchan_Transmit(cl, &msg);
}

// The message a client sends back, built from its acknowledgement
// behaviour: what it last received (normal), an older one (lag N), or
// nothing new and no delta wanted (lost); then its queued commands and a
// move.
void ReceiveClientMessage(client_t *cl) {
    static unsigned char buffer[MAX_MSGLEN];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    const int lastReceived = cl->netchan.outgoingSequence - 1;
    int ack = lastReceived;
    int move = clc_move;
    if (cl->ackMode == ACK_LAG)
        ack = lastReceived - cl->ackLag;
    if (cl->ackMode == ACK_LOST) {
        ack = cl->messageAcknowledge;
        move = clc_moveNoDelta;
    }
    if (ack < 0)
        ack = 0;
    int reliableAck = cl->reliableAcknowledge;
    const clientFrame_t &frame = cl->frames[ack % PACKET_BACKUP];
    if (cl->ackMode != ACK_LOST && ack > 0 && frame.sequence == ack && frame.reliableSequence > reliableAck)
        reliableAck = frame.reliableSequence;

    MSG_WriteLong(&msg, sv.serverId);
    MSG_WriteLong(&msg, ack);
    MSG_WriteLong(&msg, reliableAck);
    for (int i = 0; i < cl->numPendingCommands; i++) {
        MSG_WriteByte(&msg, clc_clientCommand);
        MSG_WriteLong(&msg, cl->lastClientCommand + 1 + i);
        MSG_WriteBigString(&msg, cl->pendingCommands[i]);
    }
    cl->numPendingCommands = 0;
    MSG_WriteByte(&msg, move);
    MSG_WriteLong(&msg, svs.time);
    MSG_WriteByte(&msg, clc_EOF);
    SV_ExecuteClientMessage(cl, &msg);
}

// Active again after a connection or a map change: the game is told.
void EnterWorld(client_t *cl) {
    cl->state = CS_ACTIVE;
    cl->deltaMessage = -1;
    GameCall(GAME_CLIENT_BEGIN, SlotOf(cl));
}

client_t *ClientInSlot(int slot, std::string *error) {
    if (!svs.gameRunning) {
        *error = "no map is running";
        return nullptr;
    }
    if (slot < 0 || slot >= svs.numClients) {
        *error = Format("slot %d is out of range (0 to %d)", slot, svs.numClients - 1);
        return nullptr;
    }
    return &svs.clients[slot];
}

client_t *ConnectedClient(int slot, std::string *error) {
    client_t *cl = ClientInSlot(slot, error);
    if (cl != nullptr && cl->state < CS_CONNECTED) {
        *error = Format("slot %d is not connected", slot);
        return nullptr;
    }
    return cl;
}

// Resizes the client array to sv_maxclients: a new array, the records
// copied over, svs.clients re-pointed.
void AllocateClients(void) {
    int count = Cvar_Integer("sv_maxclients");
    if (count < 1 || count > MAX_SLOTS) {
        count = count < 1 ? 1 : MAX_SLOTS;
        Cvar_ForceSet("sv_maxclients", std::to_string(count).c_str());
    }
    if (svs.clients != nullptr && count == svs.numClients)
        return;
    client_t *clients = static_cast<client_t *>(std::calloc(count, sizeof(client_t)));
    if (clients == nullptr) {
        std::fprintf(stderr, "standin-host: out of memory for %d clients\n", count);
        std::exit(3);
    }
    for (int i = 0; i < svs.numClients; i++) {
        if (i < count)
            std::memcpy(&clients[i], &svs.clients[i], sizeof(client_t));
        else if (svs.clients[i].state != CS_FREE)
            Com_Printf("Client %d dropped: the server has only %d slots now\n", i, count);
    }
    std::free(svs.clients);
    svs.clients = clients;
    svs.numClients = count;
}

void StopGame(void) {
    GameCall(GAME_SHUTDOWN, 0);
    for (int i = 0; i < svs.numClients; i++)
        FreeClient(&svs.clients[i]);
    svs.gameRunning = qfalse;
}

// The game directory under the home path, where the server keeps its files,
// as the file system makes it at a map start: "<fs_homepath>/<fs_game>", with
// "etmain" for an empty fs_game. Only that last level is created; a home path
// that does not exist is left alone.
void MakeGameDirectory(void) {
    const cvar_t *home = Cvar_Find("fs_homepath"), *game = Cvar_Find("fs_game");
    if (home == nullptr || home->string[0] == '\0')
        return;
    struct stat st;
    if (stat(home->string, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::string path = std::string(home->string) + "/" + (game && game->string[0] ? game->string : "etmain");
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Com_Printf("WARNING: could not create %s: %s\n", path.c_str(), std::strerror(errno));
}

bool ParseIp(const std::string &text, unsigned char ip[4]) {
    int parts[4];
    char end;
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4)
        return false;
    for (int i = 0; i < 4; i++) {
        if (parts[i] < 0 || parts[i] > 255)
            return false;
        ip[i] = static_cast<unsigned char>(parts[i]);
    }
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

// Console command "status": the map and every slot in use.
void Status_f(void) {
    Com_Printf("map: %s\n", Cvar_Find("mapname") ? Cvar_Find("mapname")->string : "");
    Com_Printf("num state name address\n");
    for (int i = 0; i < svs.numClients; i++) {
        const client_t &cl = svs.clients[i];
        if (cl.state == CS_FREE)
            continue;
        const unsigned char *ip = cl.netchan.remoteAddress.ip;
        Com_Printf("%3d %5d %s %d.%d.%d.%d\n", i, cl.state, cl.name, ip[0], ip[1], ip[2], ip[3]);
    }
}

// Console command "set NAME VALUE...".
void Set_f(void) {
    if (Cmd_Argc() < 3) {
        Com_Printf("usage: set <variable> <value>\n");
        return;
    }
    std::string value = Cmd_Argv(2);
    for (int i = 3; i < Cmd_Argc(); i++)
        value += std::string(" ") + Cmd_Argv(i);
    Cvar_Set(Cmd_Argv(1), value.c_str());
}

} // namespace

extern "C" {

// Server start-up: the server's own variables and commands. The client array
// is made at the first map start, as sv_maxclients is then final; until then
// svs.clients is null.
HOST_FUNCTION(SV_Init) void SV_Init(void) {
    Cvar_Get("sv_maxclients", "20", 0x24);
    Cvar_Get("mapname", "nomap", 0x44);
    Cvar_Get("gamestate", "-1", 0x840);
    Cvar_Get("sv_hostname", "standin", 0x5);
    Cmd_AddCommand("status", Status_f);
    Cmd_AddCommand("set", Set_f);
    svs.initialized = qtrue;
}

// Sends one message: logs it and numbers it with the channel's outgoing
// sequence, which advances.
HOST_FUNCTION(SV_Netchan_Transmit) void SV_Netchan_Transmit(client_t *client, msg_t *msg) {
    static const char digits[] = "0123456789abcdef";
    if (transmitLog != nullptr) {
        int slot = (svs.clients != nullptr && client >= svs.clients && client < svs.clients + svs.numClients)
                       ? SlotOf(client)
                       : -1;
        std::fprintf(transmitLog, "%d %d %d ", slot, client->netchan.outgoingSequence, msg->cursize);
        for (int i = 0; i < msg->cursize; i++) {
            std::fputc(digits[msg->data[i] >> 4], transmitLog);
            std::fputc(digits[msg->data[i] & 15], transmitLog);
        }
        std::fputc('\n', transmitLog);
    }
    client->netchan.outgoingSequence++;
}

// Executes a message from a client: acknowledgements, client commands, and
// the move, which decides the delta base of the next snapshot.
HOST_FUNCTION(SV_ExecuteClientMessage) void SV_ExecuteClientMessage(client_t *cl, msg_t *msg) {
    const int slot = SlotOf(cl);
    MSG_BeginReading(msg);
    const int serverId = MSG_ReadLong(msg);
    cl->messageAcknowledge = MSG_ReadLong(msg);
    const int reliableAck = MSG_ReadLong(msg);
    if (reliableAck >= cl->reliableSequence - MAX_RELIABLE_COMMANDS && reliableAck <= cl->reliableSequence &&
        reliableAck > cl->reliableAcknowledge)
        cl->reliableAcknowledge = reliableAck;
    for (;;) {
        const int op = MSG_ReadByte(msg);
        if (op == clc_EOF || op < 0)
            return;
        if (op == clc_nop)
            continue;
        if (op == clc_clientCommand) {
            const int sequence = MSG_ReadLong(msg);
            const std::string text = MSG_ReadBigString(msg);
            if (sequence != cl->lastClientCommand + 1)
                continue; // a repeat of one already executed
            cl->lastClientCommand = sequence;
            std::snprintf(cl->lastClientCommandString, sizeof(cl->lastClientCommandString), "%s", text.c_str());
            Cmd_TokenizeString(text.c_str());
            GameCall(GAME_CLIENT_COMMAND, slot);
            continue;
        }
        if (op == clc_move || op == clc_moveNoDelta) {
            cl->lastUsercmdTime = MSG_ReadLong(msg);
            // No delta from a message of an earlier map or from before the
            // client had its game state.
            if (op == clc_move && serverId == sv.serverId && cl->messageAcknowledge > cl->gamestateMessageNum)
                cl->deltaMessage = cl->messageAcknowledge;
            else
                cl->deltaMessage = -1;
            GameCall(GAME_CLIENT_THINK, slot);
            continue;
        }
        Com_Printf("Client %d sent an unknown command byte %d\n", slot, op);
        return;
    }
}

} // extern "C"

void SV_Startup(void) {
    ClearConfigstrings();
    Cvar_Get("fs_basepath", ".", 0x10);
    Cvar_Get("fs_basegame", "", 0x10);
    Cvar_Get("fs_homepath", ".", 0x10);
    Cvar_Get("fs_game", "", 0x18);
}

std::string SV_InitCommand(void) {
    if (svs.initialized)
        return "the server is already initialised";
    SV_Init();
    return "";
}

std::string SV_MapCommand(const std::string &mapname) {
    if (!svs.initialized)
        return "the server is not initialised (init first)";
    if (svs.gameRunning)
        GameCall(GAME_SHUTDOWN, 0);
    svs.gameRunning = qfalse;
    Cvar_ApplyLatched();
    Cvar_ForceSet("mapname", mapname.c_str());
    AllocateClients();
    ClearConfigstrings();
    ClearBaselines();
    svs.mapCount++;
    sv.serverId = svs.mapCount;
    sv.checksumFeed = static_cast<int>(Hash(mapname) ^ (static_cast<unsigned int>(svs.mapCount) * 0x9e3779b9u));
    sv.time = svs.time;
    for (int i = 0; i < svs.numClients; i++) {
        client_t *cl = &svs.clients[i];
        if (cl->state < CS_CONNECTED)
            continue;
        cl->state = CS_CONNECTED;
        cl->reconnectPending = qtrue;
        cl->deltaMessage = -1;
    }
    Com_Printf("Server: %s\n", mapname.c_str());
    MakeGameDirectory();
    GameCall(GAME_INIT, svs.time, RandomSeed(), 0);
    svs.gameRunning = qtrue;
    return "";
}

void SV_FinishReconnects(void) {
    if (!svs.gameRunning)
        return;
    for (int i = 0; i < svs.numClients; i++) {
        client_t *cl = &svs.clients[i];
        if (!cl->reconnectPending)
            continue;
        cl->reconnectPending = qfalse;
        GameCall(GAME_CLIENT_CONNECT, i, 0, 0);
        SendGamestate(cl);
        EnterWorld(cl);
    }
}

// Every connected client is connected to the game again; only those that had
// begun (CS_ACTIVE) enter it again, the others still have to begin.
std::string SV_MapRestartCommand(void) {
    if (!svs.gameRunning)
        return "no map is running";
    Com_Printf("Map restart\n");
    GameCall(GAME_SHUTDOWN, 1);
    GameCall(GAME_INIT, svs.time, RandomSeed(), 1);
    for (int i = 0; i < svs.numClients; i++) {
        client_t *cl = &svs.clients[i];
        if (cl->state < CS_CONNECTED)
            continue;
        GameCall(GAME_CLIENT_CONNECT, i, 0, 0);
        if (cl->state == CS_ACTIVE)
            EnterWorld(cl);
    }
    return "";
}

std::string SV_ShutdownCommand(void) {
    if (!svs.gameRunning)
        return "no map is running";
    Com_Printf("Server shutdown\n");
    StopGame();
    ClearConfigstrings();
    ClearBaselines();
    return "";
}

std::string SV_SetConfigstring(int index, const std::string &text) {
    if (index < 0 || index >= MAX_CONFIGSTRINGS)
        return Format("configstring index %d is out of range (0 to %d)", index, MAX_CONFIGSTRINGS - 1);
    if (text.size() > 8191)
        return "configstring text is longer than 8191 characters";
    if (text == sv.configstrings[index])
        return "";
    if (sv.configstrings[index] != emptyString)
        std::free(sv.configstrings[index]);
    sv.configstrings[index] = text.empty() ? emptyString : strdup(text.c_str());
    for (int i = 0; i < svs.numClients; i++)
        if (svs.clients[i].state == CS_ACTIVE)
            AddReliableCommand(&svs.clients[i], Format("cs %d \"%s\"", index, text.c_str()));
    return "";
}

std::string SV_SetBaseline(int number, const std::vector<std::string> &fields) {
    if (number < 0 || number >= MAX_GENTITIES)
        return Format("entity number %d is out of range (0 to %d)", number, MAX_GENTITIES - 1);
    entityState_t s = {};
    s.number = number;
    for (const std::string &field : fields) {
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0)
            return Format("bad baseline field \"%s\" (want NAME=VALUE)", field.c_str());
        const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
        if (name == "origin" || name == "angles") {
            float v[3];
            char end;
            if (std::sscanf(value.c_str(), "%f,%f,%f%c", &v[0], &v[1], &v[2], &end) != 3)
                return Format("bad %s \"%s\" (want X,Y,Z)", name.c_str(), value.c_str());
            float *dst = name == "origin" ? s.origin : s.angles;
            float *traj = name == "origin" ? s.pos.trBase : s.apos.trBase;
            for (int i = 0; i < 3; i++)
                dst[i] = traj[i] = v[i];
            continue;
        }
        static const struct {
            const char *name;
            int entityState_t::*field;
        } ints[] = {
            {"eType", &entityState_t::eType},
            {"eFlags", &entityState_t::eFlags},
            {"modelindex", &entityState_t::modelindex},
            {"modelindex2", &entityState_t::modelindex2},
            {"solid", &entityState_t::solid},
            {"frame", &entityState_t::frame},
            {"clientNum", &entityState_t::clientNum},
            {"weapon", &entityState_t::weapon},
            {"teamNum", &entityState_t::teamNum},
            {"eventParm", &entityState_t::eventParm},
            {"time", &entityState_t::time},
        };
        bool known = false;
        for (const auto &entry : ints) {
            if (name != entry.name)
                continue;
            char *end = nullptr;
            long v = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0')
                return Format("bad %s \"%s\" (want an integer)", name.c_str(), value.c_str());
            s.*entry.field = static_cast<int>(v);
            known = true;
        }
        if (!known)
            return Format("unknown baseline field \"%s\"", name.c_str());
    }
    sv.svEntities[number].baseline = s;
    return "";
}

std::string SV_ConnectCommand(int slot, const std::string &name, const std::string &guid, const std::string &ip) {
    std::string error;
    client_t *cl = ClientInSlot(slot, &error);
    if (cl == nullptr)
        return error;
    if (cl->state > CS_ZOMBIE) // a zombie's slot may be taken again at once
        return Format("slot %d is in use", slot);
    for (const std::string *word : {&name, &guid})
        if (word->find_first_of("\\\";") != std::string::npos)
            return Format("\"%s\" has a character an info string cannot hold (\\ \" ;)", word->c_str());
    unsigned char address[4];
    if (!ParseIp(ip, address))
        return Format("bad IPv4 address \"%s\"", ip.c_str());
    std::string userinfo = "\\name\\" + name;
    if (guid != "-")
        userinfo += "\\cl_guid\\" + guid;
    userinfo += "\\ip\\" + ip;
    if (userinfo.size() >= MAX_STRING_CHARS)
        return "the userinfo would be longer than 1023 characters";

    FreeClient(cl);
    cl->state = CS_CONNECTED;
    std::snprintf(cl->userinfo, sizeof(cl->userinfo), "%s", userinfo.c_str());
    std::snprintf(cl->name, sizeof(cl->name), "%s", name.c_str());
    cl->netchan.remoteAddress.type = 4; // an IPv4 address
    std::memcpy(cl->netchan.remoteAddress.ip, address, 4);
    cl->netchan.remoteAddress.port = 27960;
    cl->netchan.outgoingSequence = 1;
    cl->deltaMessage = -1;
    cl->challenge = static_cast<int>(Hash(name) & 0x7fffffff);
    GameCall(GAME_CLIENT_CONNECT, slot, 1, 0);
    SendGamestate(cl);
    return "";
}

std::string SV_BeginCommand(int slot) {
    std::string error;
    client_t *cl = ClientInSlot(slot, &error);
    if (cl == nullptr)
        return error;
    if (cl->state != CS_PRIMED)
        return Format("client %d is not waiting to begin (state %d)", slot, cl->state);
    EnterWorld(cl);
    return "";
}

std::string SV_DisconnectCommand(int slot) {
    std::string error;
    client_t *cl = ConnectedClient(slot, &error);
    if (cl == nullptr)
        return error;
    DropClient(cl, "disconnected");
    return "";
}

std::string SV_FrameCommand(int count) {
    if (!svs.gameRunning)
        return "no map is running";
    for (int n = 0; n < count; n++) {
        svs.time += FRAME_MSEC;
        sv.time = svs.time;
        GameCall(GAME_RUN_FRAME, svs.time);
        for (int i = 0; i < svs.numClients; i++) {
            client_t *cl = &svs.clients[i];
            if (cl->state == CS_ZOMBIE && svs.time - cl->lastPacketTime >= ZOMBIE_MSEC)
                FreeClient(cl);
            if (cl->state == CS_ACTIVE && cl->ackMode != ACK_SILENT) {
                ReceiveClientMessage(cl);
                cl->lastPacketTime = svs.time;
            }
            if (cl->state == CS_ACTIVE || cl->state == CS_ZOMBIE)
                SendSnapshot(cl);
        }
    }
    return "";
}

std::string SV_AckCommand(int slot, ackMode_t mode, int lag) {
    std::string error;
    client_t *cl = ConnectedClient(slot, &error);
    if (cl == nullptr)
        return error;
    cl->ackMode = mode;
    cl->ackLag = lag;
    return "";
}

std::string SV_SayCommand(const std::string &text) {
    if (!svs.gameRunning)
        return "no map is running";
    Com_Printf("console: %s\n", text.c_str());
    for (int i = 0; i < svs.numClients; i++)
        if (svs.clients[i].state == CS_ACTIVE)
            AddReliableCommand(&svs.clients[i], Format("chat \"console: %s\"", text.c_str()));
    return "";
}

std::string SV_ClientCommandCommand(int slot, const std::string &text) {
    std::string error;
    client_t *cl = ConnectedClient(slot, &error);
    if (cl == nullptr)
        return error;
    if (cl->numPendingCommands == MAX_PENDING_CLIENT_COMMANDS)
        return Format("client %d already has %d commands waiting for the next frame", slot,
                      MAX_PENDING_CLIENT_COMMANDS);
    std::snprintf(cl->pendingCommands[cl->numPendingCommands++], MAX_STRING_CHARS, "%s", text.c_str());
    return "";
}
