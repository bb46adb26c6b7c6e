// Storage of the globals through which the recorder reaches the host
// (host_table.h).
#include "host.h"

#define HOST_GLOBAL(name, ...) name##_t name;
#define HOST_RECORD_GLOBAL(name, type, ...) type *name;
HOST_FUNCTIONS(HOST_GLOBAL, HOST_GLOBAL)
HOST_RECORDS(HOST_RECORD_GLOBAL)
#undef HOST_GLOBAL
#undef HOST_RECORD_GLOBAL

void UnbindHost(void) {
#define HOST_UNBIND(name, ...) name = nullptr;
    HOST_FUNCTIONS(HOST_UNBIND, HOST_UNBIND)
    HOST_RECORDS(HOST_UNBIND)
#undef HOST_UNBIND
}
