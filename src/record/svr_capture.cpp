// Capture of outgoing messages. A new recording waits for the first full
// snapshot, forcing the host to send one by dropping the client's delta
// acknowledgement; from then on every message to the client is appended.
#include <cstddef>
#include <cstdint>

#include "record.h"

// Appends the message to the recording once the wait is over.
static void CaptureMessage(record_t *record, client_t *client, msg_t *msg) {
    if (client->state != CS_ACTIVE)
        return;
    // A snapshot built against nothing, or against a message too old to
    // be kept, is a full one: the demo can start playing from it.
    // The distance is a wrapping 32-bit subtraction, as the host computes it.
    const int distance = static_cast<int>(static_cast<unsigned>(client->netchan.outgoingSequence) -
                                          static_cast<unsigned>(client->deltaMessage));
    if (client->deltaMessage <= 0 || distance > FULL_SNAPSHOT_DISTANCE)
        record->waiting = qfalse;
    if (record->waiting)
        return;
    // Append the end-of-message op through a copy of the header, so the
    // host sends its message exactly as it built it.
    msg_t msg_c = *msg;
    MSG_WriteByte(&msg_c, svc_EOF);
    SVR_WriteBlock(record, client->netchan.outgoingSequence, msg_c.data, msg_c.cursize);
}

// The recorded client's transmit, out of line: the capture, then the host's
// own transmit.
extern "C" __attribute__((used, visibility("hidden"))) void SVR_CaptureAndTransmit(client_t *client, msg_t *msg) {
    CaptureMessage(GetRecord(client), client, msg);
    SV_Netchan_Transmit(client, msg);
}

// SVR_Netchan_Transmit runs for every message to every client, so the way of
// a client that is not recorded is written out by hand: the compiler reloads
// and stores back both arguments around its tail calls and saves registers
// it needs for that, which doubles the cost. It is GetRecord and the test of
// `recording`, then a jump on with the host's arguments left where the host
// put them on the stack:
//   - the byte offset of `client` in the host's client array (read anew);
//   - past the 64 slots (a client beyond the table, unsigned): the host;
//   - else the slot (an exact division by the record size) and its record:
//     recording goes to SVR_CaptureAndTransmit, anything else to the host.
// The numbers below are checked against the layouts here.
static_assert(offsetof(serverStatic_t, clients) == 12, "svs->clients in the dispatch");
static_assert(sizeof(client_t) == 411416 && 411416 == 8 * 51427, "client_t size in the dispatch");
static_assert(static_cast<uint32_t>(51427u * 0x9ddebccbu) == 1u, "inverse of 51427 in the dispatch");
static_assert(sizeof(record_t) == 320 && offsetof(record_t, recording) == 0, "record_t in the dispatch");
static_assert(MAX_RECORDS * sizeof(client_t) == 26330624, "end of the table in the dispatch");

__attribute__((naked)) void SVR_Netchan_Transmit(client_t *client, msg_t *msg) {
    asm("call 1f\n"
        "1:\n\t"
        "popl %edx\n\t"
        "addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %edx\n\t"
        "movl 4(%esp), %ecx\n\t"          // client
        "movl svs@GOTOFF(%edx), %eax\n\t" // svs
        "subl 12(%eax), %ecx\n\t"         // - svs->clients: the byte offset
        "cmpl $26330624, %ecx\n\t"        // 64 client records
        "jae 2f\n\t"
        "sarl $3, %ecx\n\t"
        "imull $0x9ddebccb, %ecx, %ecx\n\t" // the slot
        "imull $320, %ecx, %ecx\n\t"        // its record
        "cmpl $0, records@GOTOFF(%edx,%ecx)\n\t"
        "jne SVR_CaptureAndTransmit\n"
        "2:\n\t"
        "jmp *SV_Netchan_Transmit@GOTOFF(%edx)\n\t");
}

void SVR_ExecuteClientMessage(client_t *cl, msg_t *msg) {
    SV_ExecuteClientMessage(cl, msg);
    record_t *record = GetRecord(cl);
    if (record != nullptr && record->recording && record->waiting)
        cl->deltaMessage = -1;
}
