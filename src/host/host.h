// The host server as the recorder sees it: records, constants, the types of
// the host operations, and the globals through which the host is reached.
//
// The layouts belong to one build of the host server. Only the fields the
// recorder touches are named; every other byte is kept opaque so that sizes
// and offsets stay exactly the host's. Each one is pinned by a static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_table.h"

// ---------------------------------------------------------------------------
// Enumerations, each stored as a 4-byte integer.

enum qboolean : int { qfalse = 0, qtrue = 1 };

enum clientState_t : int {
    CS_FREE = 0,
    CS_ZOMBIE = 1,
    CS_CONNECTED = 2,
    CS_PRIMED = 3,
    CS_ACTIVE = 4,
};

// Values of the host console variable "gamestate".
enum gamestate_t : int {
    GS_INITIALIZE = -1,
    GS_PLAYING = 0,
    GS_WARMUP_COUNTDOWN = 1,
    GS_WARMUP = 2,
    GS_INTERMISSION = 3,
    GS_WAITING_FOR_PLAYERS = 4,
    GS_RESET = 5,
};

// Operation codes, written as single bytes into messages.
enum svc_ops_e : int {
    svc_bad = 0,
    svc_nop = 1,
    svc_gamestate = 2,
    svc_configstring = 3,
    svc_baseline = 4,
    svc_serverCommand = 5,
    svc_download = 6,
    svc_snapshot = 7,
    svc_EOF = 8,
};

// Call numbers of the game module, the second argument of VM_Call.
enum gameExport_t : int {
    GAME_INIT = 0,
    GAME_SHUTDOWN = 1,
    GAME_CLIENT_CONNECT = 2,
    GAME_CLIENT_BEGIN = 3,
    GAME_CLIENT_USERINFO_CHANGED = 4,
    GAME_CLIENT_DISCONNECT = 5,
    GAME_CLIENT_COMMAND = 6,
    GAME_CLIENT_THINK = 7,
    GAME_RUN_FRAME = 8,
    GAME_CONSOLE_COMMAND = 9,
    GAME_SNAPSHOT_CALLBACK = 10,
    BOTAI_START_FRAME = 11,
    BOT_VISIBLEFROMPOS = 12,
    BOT_CHECKATTACKATPOS = 13,
    GAME_MESSAGERECEIVED = 14,
};

static_assert(sizeof(qboolean) == 4 && sizeof(clientState_t) == 4 && sizeof(gamestate_t) == 4 &&
                  sizeof(svc_ops_e) == 4 && sizeof(gameExport_t) == 4,
              "host enumerations are 4-byte integers");

// ---------------------------------------------------------------------------
// Records.

constexpr int MAX_CONFIGSTRINGS = 1024;
constexpr int MAX_GENTITIES = 1024;

struct msg_t {
    qboolean allowoverflow;
    qboolean overflowed;
    qboolean oob;
    unsigned char *data;
    int maxsize;
    int cursize;
    int uncompsize;
    int readcount;
    int bit;
};
static_assert(sizeof(msg_t) == 36, "msg_t size");
static_assert(offsetof(msg_t, allowoverflow) == 0 && offsetof(msg_t, overflowed) == 4 && offsetof(msg_t, oob) == 8 &&
                  offsetof(msg_t, data) == 12 && offsetof(msg_t, maxsize) == 16 && offsetof(msg_t, cursize) == 20 &&
                  offsetof(msg_t, uncompsize) == 24 && offsetof(msg_t, readcount) == 28 && offsetof(msg_t, bit) == 32,
              "msg_t offsets");

struct cvar_t {
    unsigned char opaque0[4];
    char *string;
    unsigned char opaque1[24];
    int integer;
    unsigned char opaque2[8];
};
static_assert(sizeof(cvar_t) == 44, "cvar_t size");
static_assert(offsetof(cvar_t, string) == 4 && offsetof(cvar_t, integer) == 32, "cvar_t offsets");

struct netadr_t {
    unsigned char opaque0[4];
    unsigned char ip[4];
    unsigned char opaque1[12];
};
static_assert(sizeof(netadr_t) == 20 && offsetof(netadr_t, ip) == 4, "netadr_t layout");

struct netchan_t {
    unsigned char opaque0[8];
    netadr_t remoteAddress;
    unsigned char opaque1[8];
    int outgoingSequence;
    unsigned char opaque2[65556];
};
static_assert(sizeof(netchan_t) == 65596, "netchan_t size");
static_assert(offsetof(netchan_t, remoteAddress) == 8 && offsetof(netchan_t, outgoingSequence) == 36,
              "netchan_t offsets");

struct client_t {
    clientState_t state;
    char userinfo[1024];
    unsigned char opaque0[263172 - 1028];
    int reliableSequence;
    unsigned char opaque1[296004 - 263176];
    int lastClientCommand;
    unsigned char opaque2[297036 - 296008];
    char name[36];
    unsigned char opaque3[297504 - 297072];
    int deltaMessage;
    unsigned char opaque4[345808 - 297508];
    netchan_t netchan;
    unsigned char opaque5[411416 - 411404];
};
static_assert(sizeof(client_t) == 411416, "client_t size");
static_assert(offsetof(client_t, state) == 0 && offsetof(client_t, userinfo) == 4 &&
                  offsetof(client_t, reliableSequence) == 263172 && offsetof(client_t, lastClientCommand) == 296004 &&
                  offsetof(client_t, name) == 297036 && offsetof(client_t, deltaMessage) == 297504 &&
                  offsetof(client_t, netchan) == 345808,
              "client_t offsets");
static_assert(offsetof(client_t, netchan) + offsetof(netchan_t, remoteAddress) + offsetof(netadr_t, ip) == 345820,
              "client_t.netchan.remoteAddress.ip offset");
static_assert(offsetof(client_t, netchan) + offsetof(netchan_t, outgoingSequence) == 345844,
              "client_t.netchan.outgoingSequence offset");

struct entityState_t {
    int number;
    unsigned char opaque[284];
};
static_assert(sizeof(entityState_t) == 288 && offsetof(entityState_t, number) == 0, "entityState_t layout");

struct svEntity_t {
    unsigned char opaque0[8];
    entityState_t baseline;
    unsigned char opaque1[88];
};
static_assert(sizeof(svEntity_t) == 384 && offsetof(svEntity_t, baseline) == 8, "svEntity_t layout");

struct server_t {
    unsigned char opaque0[16];
    int checksumFeed;
    unsigned char opaque1[1060 - 20];
    char *configstrings[MAX_CONFIGSTRINGS];
    unsigned char opaque2[9252 - 5156];
    svEntity_t svEntities[MAX_GENTITIES];
    unsigned char opaque3[435972 - 402468];
};
static_assert(sizeof(server_t) == 435972, "server_t size");
static_assert(offsetof(server_t, checksumFeed) == 16 && offsetof(server_t, configstrings) == 1060 &&
                  offsetof(server_t, svEntities) == 9252,
              "server_t offsets");
static_assert(offsetof(server_t, svEntities) + 1023 * sizeof(svEntity_t) + offsetof(svEntity_t, baseline) ==
                  9260 + 384 * 1023,
              "baseline of entity 1023");

struct serverStatic_t {
    unsigned char opaque0[12];
    client_t *clients;
    unsigned char opaque1[46684 - 16];
};
static_assert(sizeof(serverStatic_t) == 46684 && offsetof(serverStatic_t, clients) == 12, "serverStatic_t layout");

// The game module's handle; passed on, never read.
struct vm_t;

// A console command handler.
typedef void (*xcommand_t)(void);

// ---------------------------------------------------------------------------
// Host operations and detoured host functions, as function-pointer types: one
// <name>_t for each function of host_table.h.

typedef void (*Com_Printf_t)(const char *fmt, ...);
typedef cvar_t *(*Cvar_Get_t)(const char *name, const char *value, int flags);
typedef void (*Cmd_AddCommand_t)(const char *name, xcommand_t function);
typedef int (*Cmd_Argc_t)(void);
typedef char *(*Cmd_Argv_t)(int arg);
typedef char *(*Info_ValueForKey_t)(const char *s, const char *key);
typedef void (*MSG_Init_t)(msg_t *buf, unsigned char *data, int length);
typedef void (*MSG_WriteByte_t)(msg_t *msg, int c);
typedef void (*MSG_WriteShort_t)(msg_t *msg, int c);
typedef void (*MSG_WriteLong_t)(msg_t *msg, int c);
typedef void (*MSG_WriteBigString_t)(msg_t *msg, const char *s);
typedef void (*MSG_WriteDeltaEntity_t)(msg_t *msg, entityState_t *from, entityState_t *to, qboolean force);

typedef void (*SV_Init_t)(void);
typedef void (*SV_Netchan_Transmit_t)(client_t *client, msg_t *msg);
typedef void (*SV_ExecuteClientMessage_t)(client_t *cl, msg_t *msg);
typedef int (*VM_Call_t)(vm_t *vm, int callnum, ...);

// ---------------------------------------------------------------------------
// Where the host keeps them in its one build (host_table.h): ADDR_<name>.

#define HOST_ADDRESS(name, address, ...) constexpr unsigned long ADDR_##name = address;
#define HOST_RECORD_ADDRESS(name, type, address, size)                                                                 \
    constexpr unsigned long ADDR_##name = address;                                                                     \
    static_assert(sizeof(type) == (size), #type " size in host_table.h");
HOST_FUNCTIONS(HOST_ADDRESS, HOST_ADDRESS)
HOST_RECORDS(HOST_RECORD_ADDRESS)
#undef HOST_ADDRESS
#undef HOST_RECORD_ADDRESS

// ---------------------------------------------------------------------------
// The one way into the host: a global named as each host function (of type
// <name>_t above) and record, null until the load-time binding sets it. A
// detoured function's global holds its trampoline, so calling it runs the
// host's own function, never the recorder's replacement.

#define HOST_GLOBAL(name, ...) extern name##_t name;
#define HOST_RECORD_GLOBAL(name, type, ...) extern type *name;
HOST_FUNCTIONS(HOST_GLOBAL, HOST_GLOBAL)
HOST_RECORDS(HOST_RECORD_GLOBAL)
#undef HOST_GLOBAL
#undef HOST_RECORD_GLOBAL

// Sets every global above back to null: the state before the load-time
// binding, to which a failed binding returns.
void UnbindHost(void);
