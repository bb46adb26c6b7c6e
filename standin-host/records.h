// The stand-in host's records, laid out byte for byte as in the production
// server build, and the host functions that live at fixed addresses.
//
// Every field the recorder reads or writes sits at its production offset and
// every record has its production size; each one is pinned by a static_assert
// below. The other bytes hold this host's own fields (named where the host
// uses them, "reserved" where nothing does).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Constants and enumerations (stored as 4-byte integers).

enum qboolean : int { qfalse = 0, qtrue = 1 };

enum clientState_t : int {
    CS_FREE = 0,
    CS_ZOMBIE = 1,
    CS_CONNECTED = 2,
    CS_PRIMED = 3,
    CS_ACTIVE = 4,
};

// Server-to-client op codes, one byte each in a message.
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

// Client-to-server op codes of this host's client messages.
enum clc_ops_e : int {
    clc_bad = 0,
    clc_nop = 1,
    clc_move = 2,
    clc_moveNoDelta = 3,
    clc_clientCommand = 4,
    clc_EOF = 5,
};

// Game module call numbers (second argument of VM_Call).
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

// Console variable flag bits this host acts on.
constexpr int CVAR_LATCH = 0x20; // a change waits for the next map start

constexpr int MAX_CONFIGSTRINGS = 1024;
constexpr int MAX_GENTITIES = 1024;
constexpr int ENTITYNUM_NONE = MAX_GENTITIES - 1;
constexpr int MAX_MSGLEN = 32768;
constexpr int MAX_STRING_CHARS = 1024;
constexpr int MAX_RELIABLE_COMMANDS = 256;
constexpr int PACKET_BACKUP = 32; // remembered outgoing messages per client
constexpr int MAX_PENDING_CLIENT_COMMANDS = 8;
constexpr int MAX_NAME_LENGTH = 36;
constexpr int VM_CALL_ARGS = 12; // argument words after the call number

static_assert(sizeof(qboolean) == 4 && sizeof(clientState_t) == 4 && sizeof(svc_ops_e) == 4 &&
                  sizeof(gameExport_t) == 4,
              "host enumerations are 4-byte integers");

// ---------------------------------------------------------------------------
// Message buffer.

struct msg_t {
    qboolean allowoverflow;
    qboolean overflowed; // set instead of writing past maxsize
    qboolean oob;
    unsigned char *data;
    int maxsize;
    int cursize; // bytes written
    int uncompsize;
    int readcount; // bytes read (reading side)
    int bit;       // always cursize * 8: every write is byte-aligned
};
static_assert(sizeof(msg_t) == 36, "msg_t size");
static_assert(offsetof(msg_t, allowoverflow) == 0 && offsetof(msg_t, overflowed) == 4 && offsetof(msg_t, oob) == 8 &&
                  offsetof(msg_t, data) == 12 && offsetof(msg_t, maxsize) == 16 && offsetof(msg_t, cursize) == 20 &&
                  offsetof(msg_t, uncompsize) == 24 && offsetof(msg_t, readcount) == 28 && offsetof(msg_t, bit) == 32,
              "msg_t offsets");

// ---------------------------------------------------------------------------
// Console variable.

struct cvar_t {
    char *name;
    char *string;
    char *resetString;   // the default it was created with
    char *latchedString; // pending value of a latched variable, or null
    int flags;
    qboolean modified;
    int modificationCount;
    float value;
    int integer; // atoi(string)
    cvar_t *next;
    cvar_t *hashNext;
};
static_assert(sizeof(cvar_t) == 44, "cvar_t size");
static_assert(offsetof(cvar_t, name) == 0 && offsetof(cvar_t, string) == 4 && offsetof(cvar_t, integer) == 32,
              "cvar_t offsets");

// ---------------------------------------------------------------------------
// Network channel.

struct netadr_t {
    int type;
    unsigned char ip[4]; // byte 0 is the first number of the dotted form
    unsigned char ipx[10];
    unsigned short port;
};
static_assert(sizeof(netadr_t) == 20 && offsetof(netadr_t, ip) == 4, "netadr_t layout");

struct netchan_t {
    int sock;
    int dropped;
    netadr_t remoteAddress;
    int qport;
    int incomingSequence;
    int outgoingSequence; // number of the next message sent
    int fragmentSequence;
    int fragmentLength;
    unsigned char fragmentBuffer[MAX_MSGLEN];
    qboolean unsentFragments;
    int unsentFragmentStart;
    int unsentLength;
    unsigned char unsentBuffer[MAX_MSGLEN];
};
static_assert(sizeof(netchan_t) == 65596, "netchan_t size");
static_assert(offsetof(netchan_t, remoteAddress) == 8 && offsetof(netchan_t, outgoingSequence) == 36,
              "netchan_t offsets");

// ---------------------------------------------------------------------------
// Entity state: 72 words. Floats are sent bit for bit like the integers.

struct trajectory_t {
    int trType;
    int trTime;
    int trDuration;
    float trBase[3];
    float trDelta[3];
};
static_assert(sizeof(trajectory_t) == 36, "trajectory_t size");

struct entityState_t {
    int number; // entity number; 0 in a baseline means "no baseline"
    int eType;
    int eFlags;
    trajectory_t pos;
    trajectory_t apos;
    int time;
    int time2;
    float origin[3];
    float origin2[3];
    float angles[3];
    float angles2[3];
    int otherEntityNum;
    int otherEntityNum2;
    int groundEntityNum;
    int constantLight;
    int dl_intensity;
    int loopSound;
    int modelindex;
    int modelindex2;
    int clientNum;
    int frame;
    int solid;
    int event;
    int eventParm;
    int eventSequence;
    int events[4];
    int eventParms[4];
    int powerups;
    int weapon;
    int legsAnim;
    int torsoAnim;
    int density;
    int dmgFlags;
    int onFireStart;
    int onFireEnd;
    int nextWeapon;
    int teamNum;
    int effect1Time;
    int effect2Time;
    int effect3Time;
    int animMovetype;
    int aiState;
};
constexpr int ENTITY_WORDS = 72;
static_assert(sizeof(entityState_t) == ENTITY_WORDS * 4 && offsetof(entityState_t, number) == 0,
              "entityState_t layout");

struct svEntity_t {
    void *worldSector;
    svEntity_t *nextEntityInWorldSector;
    entityState_t baseline;
    int numClusters;
    int clusternums[16];
    int lastCluster;
    int areanum;
    int areanum2;
    int snapshotCounter;
    int originCluster;
};
static_assert(sizeof(svEntity_t) == 384 && offsetof(svEntity_t, baseline) == 8, "svEntity_t layout");

// ---------------------------------------------------------------------------
// Client.

// What the host remembers of one outgoing message, for acknowledgements and
// delta compression.
struct clientFrame_t {
    int sequence;         // netchan sequence of the message, 0 when the slot is unused
    qboolean snapshot;    // a snapshot (qfalse: the game state)
    int serverTime;       // server time of the snapshot; entity states follow from it
    int reliableSequence; // reliable commands up to this one were carried
};

// How the simulated client acknowledges what it received (script "ack").
// ACK_SILENT: it sends nothing at all, while the server goes on sending.
enum ackMode_t : int { ACK_NORMAL = 0, ACK_LAG = 1, ACK_LOST = 2, ACK_SILENT = 3 };

struct client_t {
    clientState_t state;
    char userinfo[MAX_STRING_CHARS];
    char reliableCommands[MAX_RELIABLE_COMMANDS][MAX_STRING_CHARS]; // ring, by sequence
    int reliableSequence;                                           // last reliable command queued
    int reliableAcknowledge;                                        // last one the client has acknowledged
    int reliableSent;
    int messageAcknowledge;  // last message the client has acknowledged
    int gamestateMessageNum; // sequence of the last game-state message
    int challenge;
    int lastUsercmdTime;
    // The simulated client's side: ack behaviour and commands it will send.
    ackMode_t ackMode;
    int ackLag;
    qboolean reconnectPending; // carried over a map change, not yet reconnected
    int numPendingCommands;
    char pendingCommands[MAX_PENDING_CLIENT_COMMANDS][MAX_STRING_CHARS];
    unsigned char reserved0[296004 - 263216 - MAX_PENDING_CLIENT_COMMANDS * MAX_STRING_CHARS];
    int lastClientCommand; // last client command executed
    char lastClientCommandString[MAX_STRING_CHARS];
    void *gentity;
    char name[MAX_NAME_LENGTH];
    char downloadName[64];
    unsigned char reserved1[297504 - 297136];
    int deltaMessage; // message the next snapshot is delta-compressed against; <= 0: none
    int nextReliableTime;
    int lastPacketTime; // server time the client was last heard from; for a zombie, of its drop
    int lastConnectTime;
    int nextSnapshotTime;
    int timeoutCount;
    clientFrame_t frames[PACKET_BACKUP]; // indexed by sequence % PACKET_BACKUP
    unsigned char reserved2[345808 - 297528 - PACKET_BACKUP * sizeof(clientFrame_t)];
    netchan_t netchan;
    unsigned char reserved3[411416 - 411404];
};
static_assert(sizeof(client_t) == 411416, "client_t size");
static_assert(offsetof(client_t, state) == 0 && offsetof(client_t, userinfo) == 4 &&
                  offsetof(client_t, reliableSequence) == 263172 && offsetof(client_t, lastClientCommand) == 296004 &&
                  offsetof(client_t, name) == 297036 && offsetof(client_t, deltaMessage) == 297504 &&
                  offsetof(client_t, netchan) == 345808,
              "client_t offsets");
static_assert(offsetof(client_t, reserved0) == 263216 + MAX_PENDING_CLIENT_COMMANDS * MAX_STRING_CHARS &&
                  offsetof(client_t, reserved1) == 297136 && offsetof(client_t, frames) == 297528,
              "client_t host fields");
static_assert(offsetof(client_t, netchan) + offsetof(netchan_t, remoteAddress) + offsetof(netadr_t, ip) == 345820,
              "client_t.netchan.remoteAddress.ip offset");
static_assert(offsetof(client_t, netchan) + offsetof(netchan_t, outgoingSequence) == 345844,
              "client_t.netchan.outgoingSequence offset");

// ---------------------------------------------------------------------------
// Server (per map) and server-static (per process) records.

struct server_t {
    int state;
    qboolean restarting;
    int serverId;
    int restartedServerId;
    int checksumFeed;
    int checksumFeedServerId;
    int snapshotCounter;
    int timeResidual;
    int nextFrameTime;
    void *models[256];
    char *configstrings[MAX_CONFIGSTRINGS]; // never null: "" marks an unused index
    qboolean configstringsmodified[MAX_CONFIGSTRINGS];
    svEntity_t svEntities[MAX_GENTITIES];
    char *entityParsePoint;
    void *gentities;
    int gentitySize;
    int num_entities;
    void *gameClients;
    int gameClientSize;
    int restartTime;
    int time;
    unsigned char reserved[435972 - 402500];
};
static_assert(sizeof(server_t) == 435972, "server_t size");
static_assert(offsetof(server_t, checksumFeed) == 16 && offsetof(server_t, configstrings) == 1060 &&
                  offsetof(server_t, svEntities) == 9252 && offsetof(server_t, reserved) == 402500,
              "server_t offsets");

struct serverStatic_t {
    qboolean initialized; // SV_Init has run
    int time;             // server time in ms, never reset
    int snapFlagServerBit;
    client_t *clients; // heap array of numClients records
    int numSnapshotEntities;
    int nextSnapshotEntities;
    entityState_t *snapshotEntities;
    int nextHeartbeatTime;
    int numClients;       // records in the clients array
    qboolean gameRunning; // a map is loaded and the game module initialised
    int mapCount;         // maps started so far
    unsigned char reserved[46684 - 44];
};
static_assert(sizeof(serverStatic_t) == 46684 && offsetof(serverStatic_t, clients) == 12, "serverStatic_t layout");

// The game module's handle: VM_Call hands the call to entryPoint.
struct vm_t {
    char name[64];
    int (*entryPoint)(int callnum, const int *args);
};

typedef void (*xcommand_t)(void);

// ---------------------------------------------------------------------------
// Host functions and records at fixed addresses (addresses.ld places them).
// HOST_FUNCTION puts a definition into its own section and keeps the compiler
// from assuming anything about it, since the recorder may replace it.

#define HOST_FUNCTION(name) __attribute__((section(".host." #name), used, noinline, noipa))
#define HOST_RECORD(name) __attribute__((section(".bss.host_" #name), used))

extern "C" {
// server.cpp
void SV_Init(void);
void SV_Netchan_Transmit(client_t *client, msg_t *msg);
void SV_ExecuteClientMessage(client_t *cl, msg_t *msg);
// game.cpp
int VM_Call(vm_t *vm, int callnum, ...);
// console.cpp
void Cmd_AddCommand(const char *name, xcommand_t function);
void Com_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
cvar_t *Cvar_Get(const char *name, const char *value, int flags);
int Cmd_Argc(void);
char *Cmd_Argv(int arg);
char *Info_ValueForKey(const char *s, const char *key);
// msg.cpp
void MSG_Init(msg_t *buf, unsigned char *data, int length);
void MSG_WriteLong(msg_t *msg, int c);
void MSG_WriteByte(msg_t *msg, int c);
void MSG_WriteShort(msg_t *msg, int c);
void MSG_WriteBigString(msg_t *msg, const char *s);
void MSG_WriteDeltaEntity(msg_t *msg, entityState_t *from, entityState_t *to, qboolean force);

extern server_t sv;
extern serverStatic_t svs;
}
