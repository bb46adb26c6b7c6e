// The server's functions at fixed addresses, which the recorder detours
// (SV_Init, SV_Netchan_Transmit, SV_ExecuteClientMessage), the records `sv`
// and `svs`, and the transmit log. Each is always called by its name, so a
// call enters a detour when one is in place. The messages they carry are made
// in server_messages.cpp; what the script drives is in server_actions.cpp.
#include <cstdlib>
#include <cstring>

#include "server_internal.h"

using server::SlotOf;

HOST_RECORD(sv) server_t sv;
HOST_RECORD(svs) serverStatic_t svs;

FILE *transmitLog;

namespace {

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
