// Capture of outgoing messages. A new recording waits for the first full
// snapshot, forcing the host to send one by dropping the client's delta
// acknowledgement (and goes on dropping it until the client has acknowledged
// that snapshot); from then on every message to the client is appended.
#include <cstdint>

#include "record.h"

// Appends the message to the recording once the wait is over, and to the
// player's buffer. Out of line, so that the transmit of a client that is not
// recorded saves no registers for it.
static __attribute__((noinline)) void CaptureMessage(record_t *record, client_t *client, msg_t *msg) {
    if (client->state != CS_ACTIVE) {
        // A game state (or a dropped client's message): the buffer ends here.
        if (record->buffering)
            SVR_PrerecordClear(record);
        return;
    }
    // A snapshot built against nothing, or against a message too old to
    // be kept, is a full one: the demo can start playing from it.
    // The distance is a wrapping 32-bit subtraction, as the host computes it.
    const int distance = WrappedDiff(client->netchan.outgoingSequence, client->deltaMessage);
    const qboolean full = static_cast<qboolean>(client->deltaMessage <= 0 || distance > FULL_SNAPSHOT_DISTANCE);
    const qboolean keyframe = static_cast<qboolean>(full && record->keyframeWaiting);
    if (full && ((record->recording && record->waiting) || record->keyframeWaiting)) {
        // A demo or a keyframe starts from this snapshot.
        record->floorPending = qtrue;
        record->deltaFloor = client->netchan.outgoingSequence;
    }
    const uint64_t position = record->written; // where the block goes in the demo
    if (record->recording && record->waiting && full) {
        record->waiting = qfalse;
        SVR_KeyframesBegin(record, client->netchan.outgoingSequence, position);
    }
    // A demo catching up takes the message from the buffer in its turn.
    const qboolean toFile = static_cast<qboolean>(record->recording && !record->waiting && !record->catchingUp);
    if (!toFile && !record->buffering) {
        if (keyframe)
            SVR_KeyframeSnapshot(record, client, position);
        return;
    }
    // Append the end-of-message op through a copy of the header, so the
    // host sends its message exactly as it built it.
    msg_t msg_c = *msg;
    MSG_WriteByte(&msg_c, svc_EOF);
    if (toFile)
        SVR_WriteBlock(record, client->netchan.outgoingSequence, msg_c.data, msg_c.cursize);
    if (keyframe)
        SVR_KeyframeSnapshot(record, client, position);
    if (record->buffering)
        SVR_PrerecordMessage(record, client->netchan.outgoingSequence, msg_c.data, msg_c.cursize);
}

// Runs for every message to every client: a client that is neither recorded
// nor buffered goes straight on to the host's own transmit.
void SVR_Netchan_Transmit(client_t *client, msg_t *msg) {
    record_t *record = GetRecord(client);
    if (record != nullptr && (record->recording || record->buffering))
        CaptureMessage(record, client, msg);
    SV_Netchan_Transmit(client, msg);
}

void SVR_ExecuteClientMessage(client_t *cl, msg_t *msg) {
    SV_ExecuteClientMessage(cl, msg);
    record_t *record = GetRecord(cl);
    if (record == nullptr)
        return;
    // A recording that waits for its first full snapshot, and a keyframe's
    // turn, force the next snapshot to be full.
    if ((record->recording && record->waiting) || record->keyframeWaiting) {
        cl->deltaMessage = -1;
        return;
    }
    // After that snapshot, a client whose acknowledgements arrive late still
    // acknowledges messages sent before it: a delta against one of those
    // could not be played from there, so the snapshot stays full until the
    // client has acknowledged the starting one or a later message.
    if (record->floorPending && cl->deltaMessage > 0) {
        const int behind = WrappedDiff(cl->deltaMessage, record->deltaFloor);
        if (behind < 0)
            cl->deltaMessage = -1;
        else
            record->floorPending = qfalse;
    }
}
