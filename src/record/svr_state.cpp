// The recording table, the state of the current game, and the lookups
// between a host client record, its recording record and its slot.
#include "record.h"

record_t records[MAX_RECORDS];
svrState_t svr;

record_t *GetRecord(client_t *client) {
    // The host may replace its client array, so its address is read anew.
    ptrdiff_t index = client - svs->clients;
    if (index < 0 || index >= MAX_RECORDS)
        return nullptr;
    return &records[index];
}

client_t *GetClient(record_t *record) {
    return &svs->clients[GetClientNumber(record)];
}

int GetClientNumber(record_t *record) {
    return static_cast<int>(record - records);
}
