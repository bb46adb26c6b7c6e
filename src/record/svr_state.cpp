// The recording table, the state of the current game, and the lookups
// between a host client record, its recording record and its slot.
#include "record.h"

record_t records[MAX_RECORDS];
svrState_t svr;

client_t *GetClient(record_t *record) {
    if (svs->clients == nullptr)
        return nullptr;
    return &svs->clients[GetClientNumber(record)];
}

int GetClientNumber(record_t *record) {
    return static_cast<int>(record - records);
}
