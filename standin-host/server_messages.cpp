// The messages of the server: the game state, snapshots, and the message a
// client sends back. They go out and come in through the host functions
// SV_Netchan_Transmit and SV_ExecuteClientMessage (server.cpp).
#include "server_internal.h"

namespace {

constexpr int DELTA_WINDOW = 28; // a delta base at most this many messages old
constexpr int NO_MORE_ENTITIES = 0xffff;

using server::FRAME_MSEC;
using server::SlotOf;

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

} // namespace

namespace server {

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

} // namespace server
