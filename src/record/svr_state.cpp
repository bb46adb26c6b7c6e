// The recording table, the state of the current game, and the lookups
// between a host client record, its recording record and its slot.
#include <cassert>

#include "record.h"

record_t records[MAX_RECORDS];
svrState_t svr;

client_t *GetClient(record_t *record) {
    return ClientOfSlot(GetClientNumber(record));
}

client_t *ClientOfSlot(int slot) {
    assert(slot >= 0 && slot < MAX_RECORDS);
    if (svs->clients == nullptr)
        return nullptr;
    return &svs->clients[slot];
}

int GetClientNumber(record_t *record) {
    // Only an element of the table has a slot.
    assert(record >= records && record < records + MAX_RECORDS);
    return static_cast<int>(record - records);
}

qboolean ClientIsRecordable(client_t *client) {
    // Null: the host has no client array yet.
    if (client == nullptr || client->state != CS_ACTIVE)
        return qfalse;
    const record_t *record = GetRecord(client);
    return static_cast<qboolean>(record != nullptr && record->connected);
}
