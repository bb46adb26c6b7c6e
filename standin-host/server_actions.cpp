// The server's actions, as the script (and the timing host's driver) runs
// them: start-up, maps, clients joining and leaving, frames, acknowledgement
// behaviour, configuration strings and baselines.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "server_internal.h"

using server::FRAME_MSEC;
using server::ReceiveClientMessage;
using server::SendGamestate;
using server::SendSnapshot;
using server::SlotOf;

namespace {

// AllocateClients clamps to this range, so a variable of 200 becomes 128 and one of 0 becomes 1.
constexpr int MAX_SLOTS = 128;    // largest sv_maxclients this host accepts
// In server time, 40 frames of 50 ms. A client dropped at time 1000 gets snapshots from 1050 to
// 2950 and is freed in the frame at 3000, before that frame's snapshot would go out.
constexpr int ZOMBIE_MSEC = 2000; // a dropped client's slot is free this long after the drop

// Shared by every configstring without text. It is static storage, so its address must be compared
// before any free.
char emptyString[1] = "";

// Leaves each entry pointing at emptyString, so SV_WriteGamestate can read the first character
// without a null check. Null entries occur only before the first call, at process start.
void ClearConfigstrings(void) {
    for (char *&cs : sv.configstrings) {
        if (cs != nullptr && cs != emptyString)
            std::free(cs);
        cs = emptyString;
    }
}

// A baseline whose number is 0 counts as absent: the game state and the snapshots both skip it.
void ClearBaselines(void) {
    for (svEntity_t &ent : sv.svEntities)
        std::memset(&ent.baseline, 0, sizeof(ent.baseline));
}

// 32-bit FNV-1a: xor in a byte, then multiply, with unsigned wrap-around as part of the algorithm.
// The result depends on the text alone, so script runs repeat exactly.
unsigned int Hash(const std::string &s) {
    unsigned int h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

// One step of a linear congruential generator over the checksum feed; a feed of 1 gives 69070.
// Unsigned arithmetic lets the product wrap without undefined behaviour, and the mask keeps the
// result non-negative. A map restart leaves the feed alone and so passes the game the same seed
// again.
int RandomSeed(void) {
    return static_cast<int>((static_cast<unsigned int>(sv.checksumFeed) * 69069u + 1u) & 0x7fffffff);
}

// Relies on an all-zero record being a free slot, as the calloc in AllocateClients does.
// Sequences, queued commands and acknowledgement settings go too.
void FreeClient(client_t *cl) {
    std::memset(cl, 0, sizeof(*cl));
}

// Declared ahead because it and DropClient call each other.
void AddReliableCommand(client_t *cl, const std::string &text);

// The game is told, then the slot becomes a zombie: neither free nor in the
// game, it is sent the disconnect command for ZOMBIE_MSEC and then freed
// (FreeZombies). The userinfo is cleared at once.
void DropClient(client_t *cl, const char *reason) {
    const int slot = SlotOf(cl);
    GameCall(GAME_CLIENT_DISCONNECT, slot);
    // Must be set before AddReliableCommand below: if the queue is already full, that function
    // sees a zombie and returns instead of dropping the client again without end.
    cl->state = CS_ZOMBIE;
    // Starts the zombie clock. SV_FrameCommand refreshes this field for active clients only, so it
    // stays at the moment of the drop.
    cl->lastPacketTime = svs.time;
    cl->userinfo[0] = '\0';
    cl->numPendingCommands = 0;
    AddReliableCommand(cl, Format("disconnect \"%s\"", reason));
}

// Queues a reliable server command; it goes out in every snapshot until the
// client acknowledges it. A client that falls too far behind is dropped.
void AddReliableCommand(client_t *cl, const std::string &text) {
    // The commands sit in a ring, so one more than MAX_RELIABLE_COMMANDS outstanding would
    // overwrite a command that SendSnapshot still has to repeat.
    if (cl->reliableSequence - cl->reliableAcknowledge >= MAX_RELIABLE_COMMANDS) {
        if (cl->state == CS_ZOMBIE) // already dropped: it gets no more
            return;
        Com_Printf("Client %d dropped: reliable command overflow\n", SlotOf(cl));
        DropClient(cl, "reliable command overflow");
        return;
    }
    // Advanced before the store, so command n lies at n % MAX_RELIABLE_COMMANDS, where
    // SendSnapshot looks it up.
    cl->reliableSequence++;
    std::snprintf(cl->reliableCommands[cl->reliableSequence % MAX_RELIABLE_COMMANDS], MAX_STRING_CHARS, "%s",
                  text.c_str());
}

// Active again after a connection or a map change: the game is told.
void EnterWorld(client_t *cl) {
    cl->state = CS_ACTIVE;
    // No delta base: the next snapshot is a full one unless the client acknowledges a usable
    // message first.
    cl->deltaMessage = -1;
    GameCall(GAME_CLIENT_BEGIN, SlotOf(cl));
}

// Returns null and fills in the error on failure. A free or zombie slot still counts as success;
// callers that need a live client use ConnectedClient. A running map implies that the client array
// exists, since SV_MapCommand allocates it before setting gameRunning.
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
    // Depends on the order of the states: free and zombie both lie below CS_CONNECTED.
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
        // Written back so that the variable and the array size agree.
        Cvar_ForceSet("sv_maxclients", std::to_string(count).c_str());
    }
    if (svs.clients != nullptr && count == svs.numClients)
        return;
    // Zeroed memory makes the added slots free ones.
    client_t *clients = static_cast<client_t *>(std::calloc(count, sizeof(client_t)));
    if (clients == nullptr) {
        std::fprintf(stderr, "standin-host: out of memory for %d clients\n", count);
        std::exit(3);
    }
    // On the first map numClients is 0 and the old array null, so nothing is copied and the free
    // below does nothing. Clients beyond a smaller count are lost with only a console line: no
    // game call and no disconnect command.
    for (int i = 0; i < svs.numClients; i++) {
        if (i < count)
            std::memcpy(&clients[i], &svs.clients[i], sizeof(client_t));
        else if (svs.clients[i].state != CS_FREE)
            Com_Printf("Client %d dropped: the server has only %d slots now\n", i, count);
    }
    std::free(svs.clients);
    // Pointers into the old array are invalid from here on. SlotOf subtracts svs.clients, so it
    // needs pointers into the new one.
    svs.clients = clients;
    svs.numClients = count;
}

void StopGame(void) {
    // The game shuts down while the client records are still filled in; they are cleared
    // afterwards. The array itself stays allocated for the next map.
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
    // A directory that already exists is the normal case on later maps. Other failures only warn,
    // and the map starts anyway.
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

} // namespace

void SV_Startup(void) {
    // Has to precede any SV_SetConfigstring, which compares the new text with the stored pointer
    // and cannot take a null one.
    ClearConfigstrings();
    Cvar_Get("fs_basepath", ".", 0x10);
    Cvar_Get("fs_basegame", "", 0x10);
    Cvar_Get("fs_homepath", ".", 0x10);
    Cvar_Get("fs_game", "", 0x18);
    // The network's start-up: the port the server listens on.
    Cvar_Get("net_port", "27960", 0x20);
}

std::string SV_InitCommand(void) {
    if (svs.initialized)
        return "the server is already initialised";
    SV_Init();
    return "";
}

// The order matters: the old game stops first, then latched variables take effect, then the client
// array is sized from the final sv_maxclients. Configstrings and baselines are emptied before
// GAME_INIT, so whatever is set from then on belongs to the new map. Server time is not reset.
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
    // A move carrying an earlier serverId gets no delta base in SV_ExecuteClientMessage, so
    // acknowledgements from the previous map cannot select one.
    sv.serverId = svs.mapCount;
    // Mixing in the map count gives a different feed when the same map is loaded again.
    sv.checksumFeed = static_cast<int>(Hash(mapname) ^ (static_cast<unsigned int>(svs.mapCount) * 0x9e3779b9u));
    sv.time = svs.time;
    for (int i = 0; i < svs.numClients; i++) {
        client_t *cl = &svs.clients[i];
        if (cl->state < CS_CONNECTED)
            continue;
        cl->state = CS_CONNECTED;
        // Only marked here; SV_FinishReconnects does the game calls and sends the game state once
        // the new game is running.
        cl->reconnectPending = qtrue;
        cl->deltaMessage = -1;
    }
    Com_Printf("Server: %s\n", mapname.c_str());
    MakeGameDirectory();
    GameCall(GAME_INIT, svs.time, RandomSeed(), 0);
    svs.gameRunning = qtrue;
    return "";
}

// Harmless to call repeatedly, since each flag is cleared as it is handled. SendGamestate leaves
// the client primed and EnterWorld makes it active at once, so a carried-over client needs no
// begin command, even if it had not begun on the old map.
void SV_FinishReconnects(void) {
    if (!svs.gameRunning)
        return;
    for (int i = 0; i < svs.numClients; i++) {
        client_t *cl = &svs.clients[i];
        if (!cl->reconnectPending)
            continue;
        cl->reconnectPending = qfalse;
        // The second argument is 0 for a client carried over and 1 for a new connection in
        // SV_ConnectCommand.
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
    // The 1 here and in GAME_INIT marks a restart; SV_MapCommand passes 0. Server id,
    // configstrings and baselines survive, and no new game state is sent.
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

// svs.initialized stays set, so another map can follow without a new init. Clients are cleared
// without being sent a disconnect command.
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
    // Unchanged text queues nothing, which saves room in the clients' reliable queues.
    if (text == sv.configstrings[index])
        return "";
    if (sv.configstrings[index] != emptyString)
        std::free(sv.configstrings[index]);
    sv.configstrings[index] = text.empty() ? emptyString : strdup(text.c_str());
    // AddReliableCommand may drop a client here. That changes its state but does not move the
    // array, so the loop can go on.
    for (int i = 0; i < svs.numClients; i++)
        if (svs.clients[i].state == CS_ACTIVE)
            AddReliableCommand(&svs.clients[i], Format("cs %d \"%s\"", index, text.c_str()));
    return "";
}

// Fields are gathered in a local state and stored only once all are valid, so an error leaves the
// old baseline intact. Success replaces the whole baseline: fields not named become 0, and a field
// named twice keeps its last value.
std::string SV_SetBaseline(int number, const std::vector<std::string> &fields) {
    if (number < 0 || number >= MAX_GENTITIES)
        return Format("entity number %d is out of range (0 to %d)", number, MAX_GENTITIES - 1);
    entityState_t s = {};
    s.number = number;
    for (const std::string &field : fields) {
        // Splits at the first '='; "=5" has no name and is refused.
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
            // The vector goes into both the plain field and the trajectory base, so "origin=1,2,3"
            // fills s.origin and s.pos.trBase alike. EntityAt shifts both together as well.
            for (int i = 0; i < 3; i++)
                dst[i] = traj[i] = v[i];
            continue;
        }
        // Maps field names to members; another integer field needs only a row here.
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
            // "12x" stops at the x and is refused. An empty value needs its own test, because
            // strtol would leave end on the terminator.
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

// Why a text cannot be a value of the userinfo string, or empty when it can.
static std::string InfoValueError(const std::string &value) {
    // A backslash separates keys from values in the userinfo, so one inside a value would end it
    // early and begin another key.
    if (value.find_first_of("\\\";") != std::string::npos)
        return Format("\"%s\" has a character an info string cannot hold (\\ \" ;)", value.c_str());
    return "";
}

// All checks come before FreeClient, so a refused connection leaves the slot as it was. On success
// the client is primed, its game state sent, and it waits for SV_BeginCommand.
std::string SV_ConnectCommand(int slot, const std::string &name, const std::string &guid, const std::string &ip) {
    std::string error;
    client_t *cl = ClientInSlot(slot, &error);
    if (cl == nullptr)
        return error;
    if (cl->state > CS_ZOMBIE) // a zombie's slot may be taken again at once
        return Format("slot %d is in use", slot);
    for (const std::string *word : {&name, &guid})
        if (!(error = InfoValueError(*word)).empty())
            return error;
    unsigned char address[4];
    if (!ParseIp(ip, address))
        return Format("bad IPv4 address \"%s\"", ip.c_str());
    std::string userinfo = "\\name\\" + name;
    // "-" stands for no guid; the key is then left out.
    if (guid != "-")
        userinfo += "\\cl_guid\\" + guid;
    userinfo += "\\ip\\" + ip;
    if (userinfo.size() >= MAX_STRING_CHARS)
        return "the userinfo would be longer than 1023 characters";

    // Wipes what a zombie may have left: old sequences, frames and queued commands.
    FreeClient(cl);
    cl->state = CS_CONNECTED;
    std::snprintf(cl->userinfo, sizeof(cl->userinfo), "%s", userinfo.c_str());
    std::snprintf(cl->name, sizeof(cl->name), "%s", name.c_str());
    cl->netchan.remoteAddress.type = 4; // an IPv4 address
    std::memcpy(cl->netchan.remoteAddress.ip, address, 4);
    cl->netchan.remoteAddress.port = 27960;
    // Numbering starts at 1 because 0 means no message in the acknowledgement and delta checks.
    // The game state becomes message 1 and the first snapshot message 2.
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
    // SendGamestate sets this state, so beginning twice, or before a game state, is refused.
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

std::string SV_RenameCommand(int slot, const std::string &name) {
    std::string error;
    client_t *cl = ConnectedClient(slot, &error);
    if (cl == nullptr)
        return error;
    if (!(error = InfoValueError(name)).empty())
        return error;
    // The userinfo with its name value replaced (or added first).
    std::string userinfo = cl->userinfo, rest;
    const size_t key = userinfo.find("\\name\\");
    if (key != std::string::npos) {
        const size_t value = key + 6, end = userinfo.find('\\', value);
        rest = userinfo.substr(0, key) + (end == std::string::npos ? "" : userinfo.substr(end));
    } else {
        rest = userinfo;
    }
    userinfo = "\\name\\" + name + rest;
    if (userinfo.size() >= MAX_STRING_CHARS)
        return "the userinfo would be longer than 1023 characters";
    std::snprintf(cl->userinfo, sizeof(cl->userinfo), "%s", userinfo.c_str());
    // Clears the tail of a longer old name, which snprintf would leave behind the terminator.
    std::memset(cl->name, 0, sizeof(cl->name));
    std::snprintf(cl->name, sizeof(cl->name), "%s", name.c_str());
    GameCall(GAME_CLIENT_USERINFO_CHANGED, slot);
    return "";
}

// The game runs first, then each slot in turn: expire, receive, send. A count of 0 or less runs
// nothing and still succeeds.
std::string SV_FrameCommand(int count) {
    if (!svs.gameRunning)
        return "no map is running";
    for (int n = 0; n < count; n++) {
        svs.time += FRAME_MSEC;
        sv.time = svs.time;
        GameCall(GAME_RUN_FRAME, svs.time);
        for (int i = 0; i < svs.numClients; i++) {
            client_t *cl = &svs.clients[i];
            // A slot freed here has neither state tested below, so it gets no snapshot in this
            // frame.
            if (cl->state == CS_ZOMBIE && svs.time - cl->lastPacketTime >= ZOMBIE_MSEC)
                FreeClient(cl);
            if (cl->state == CS_ACTIVE && cl->ackMode != ACK_SILENT) {
                // Receiving before sending lets the new acknowledgement choose this frame's delta
                // base. With message 10 next, a normal client acknowledges 9 and snapshot 10 is
                // sent with delta number 1. A silent client keeps its old base until that is more
                // than 28 messages old, after which its snapshots are full.
                ReceiveClientMessage(cl);
                cl->lastPacketTime = svs.time;
            }
            // The state is read again, as handling the client's message may have run a game
            // command.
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
    // Read only in ACK_LAG mode. With message 20 next and a lag of 5 the client acknowledges 14,
    // giving delta number 6; a lag of 28 or more leads to full snapshots.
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
    // ReceiveClientMessage empties the queue and numbers the commands on from lastClientCommand.
    // It runs only for active clients that are not silent, so commands for others stay queued and
    // count against the limit.
    if (cl->numPendingCommands == MAX_PENDING_CLIENT_COMMANDS)
        return Format("client %d already has %d commands waiting for the next frame", slot,
                      MAX_PENDING_CLIENT_COMMANDS);
    std::snprintf(cl->pendingCommands[cl->numPendingCommands++], MAX_STRING_CHARS, "%s", text.c_str());
    return "";
}
