// The recorder's shared state and operations: one recording record per client
// slot, the state of the current game, the console variable handles, and the
// operations that the replacements and console commands are built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <zlib.h>

#include "../host/host.h"

constexpr int MAX_RECORDS = 64;         // client slots the recorder serves: 0 .. 63
constexpr int MAX_PATH_TEXT = 256;      // every text buffer that holds a name or path
constexpr int DEMO_PROTOCOL = 84;       // the ".dm_84" extension
constexpr int DEMO_BUFFER_SIZE = 32768; // file buffering and the game-state message
constexpr int INTERMISSION_STOP_MS = 5000;
constexpr int FULL_SNAPSHOT_DISTANCE = 28; // deltaMessage further behind than this: full snapshot
// Server time in which every recording is handed to the kernel once: with
// frames of up to 100 ms, each demo's data is there within a second.
constexpr int FLUSH_CYCLE_MS = 900;
// A recording may be handed over this long after its last hand-over, when
// the frame's share of the work allows (see SVR_FlushTurn).
constexpr int FLUSH_EARLIEST_MS = 600;
// The buffer of the last seconds of each player (svr_prerecord).
constexpr int PRERECORD_MAX_SECONDS = 120;
constexpr int PRERECORD_MIN_INTERVAL_MS = 5000;   // keyframes at least this far apart
constexpr int PRERECORD_KEYFRAMES_PER_FRAME = 2;  // keyframe turns begun in one frame, at most
constexpr int PRERECORD_BYTES_PER_SECOND = 24576; // room each client's buffer has for a second of messages
constexpr int MAX_KEYFRAMES = 6;                  // keyframes one buffer holds, at most
// Bytes of demos' buffered parts written a frame, all demos together: about
// 1 ms of the frame (plain or stored gzip), some 64 x 60 s of play in 3.5 s.
constexpr size_t PRERECORD_CATCHUP_BYTES_PER_FRAME = 1024 * 1024;
// Keyframes of a recording (svr_keyframes).
constexpr int KEYFRAMES_MAX_SECONDS = 3600; // the setting's greatest value
constexpr int MAX_LISTED_KEYFRAMES = 512;   // keyframes the metadata file lists, at most
// Recordings' keyframe turns begun in one frame, at most: each builds a game
// state and writes it to a side file (and compresses it for a gzip demo).
constexpr int KEYFRAMES_PER_FRAME = 1;
constexpr const char *DEFAULT_GAME_DIR = "etmain";       // the game directory when fs_game is empty
constexpr const char *DEFAULT_DEMO_NAME = "%T-%m-%g-%n"; // svr_demoname's default
constexpr int GAME_DIR_SIZE = 32;                        // the game directory in demo paths: at most 31 characters
constexpr int MARK_TEXT_SIZE = 128;                      // a mark's text: at most 127 bytes
constexpr int PLAYER_NAME_SIZE = sizeof(client_t::name); // a player's name, its terminator included

// --- The parts of a slot's state that one file each works on ---------------
// (their types are here so that a slot is one structure, record_t; what is
// in each is the business of the file named).

// svr_writer.cpp: the file the slot's recording created, so that one that
// never received a byte can be removed when its recording ends.
struct createdFile_t {
    bool known; // the recorder created the file it records into
    // Its st_dev and st_ino, in types of one size whatever the including
    // file's _FILE_OFFSET_BITS.
    uint64_t device;
    uint64_t inode;
};

// svr_reports.cpp: the player's reports and reports of the player.
struct reportState_t {
    qboolean reported;         // the client made a counted report, at reportTime
    int reportTime;            // server time of that report
    qboolean recordedByReport; // reports started a recording of this player in this game
};

// svr_prerecord.cpp: the buffer of the player's last seconds, its positions
// in the stream and what is known of each keyframe (the ring itself and the
// keyframes' game states are in the buffer's mapping). A keyframe: a game
// state and the place of its full snapshot in the stream.
struct keyframe_t {
    uint64_t position;           // stream position of the full snapshot's block
    int time;                    // server time the full snapshot was sent
    int sequence;                // the game-state block's sequence
    int length;                  // bytes of the game-state message
    int firstSequence;           // the full snapshot's sequence: the first message of a demo from here
    char name[PLAYER_NAME_SIZE]; // the player's name as the snapshot went out
};
struct prerecordBuffer_t {
    uint64_t head; // stream position of the next block
    uint64_t tail; // oldest stream position still held
    // A demo from the buffer catching up (its record's catchingUp): the
    // oldest keyframe's game state is still to be written, and the stream
    // from `catchUp` on. Neither is given up before it is written.
    bool gameStateDue;
    uint64_t catchUp;
    int first;   // index of the oldest keyframe in keyframes
    int count;   // keyframes held, oldest first from `first`
    int due;     // server time the next keyframe is due
    bool wanted; // the turn begun is (also) for the buffer
    keyframe_t keyframes[MAX_KEYFRAMES];
};
// A name the player took while buffered, noticed at a frame, and where the
// stream then stood: a demo from an earlier keyframe shows it in its history.
// Only the counts are cleared with the buffer, so the entries are written
// only by names that change.
constexpr int BUFFER_NAMES = 16; // per slot, the most recent kept
struct bufferName_t {
    uint64_t position;
    int serverTime;
    int sequence;
    char name[PLAYER_NAME_SIZE];
};
struct bufferNames_t {
    char current[PLAYER_NAME_SIZE]; // the name last seen
    int first;                      // the oldest entry of `names`
    int count;
    bufferName_t names[BUFFER_NAMES];
};

// svr_keyframes.cpp: the keyframes of the slot's recording (its last game
// state stored is kept apart, by the slot's number).
struct keyframeInfo_t {
    int time;          // server time its full snapshot was sent
    int sequence;      // that snapshot's block sequence
    uint64_t position; // that block's position in the demo's byte stream (before compression)
};
struct keys_t {
    qboolean active;        // the recording keeps keyframes (svr_keyframes non-zero when it began capturing)
    qboolean failed;        // a write failed: no more keyframes for this recording
    qboolean wanted;        // the next keyframe's turn is for this recording
    int fd;                 // the side file, once made (-1 before; read only while active)
    int interval;           // K in force for this recording, in ms
    int due;                // server time the next keyframe is due
    uint64_t size;          // bytes in the side file
    int stateLength;        // bytes of the last game state stored or referred to
    uint32_t stateChecksum; // of those bytes
    keyframeInfo_t first;   // the demo's start, the first keyframe
    int count;              // keyframes of the recording, the first included
};

// svr_metadata.cpp: which of the slot's two metadata records (in that
// file's pool) is its previous recording's, kept while that one's last
// rewrite waits for a frame; the other is its running recording's.
struct slotMeta_t {
    int previous; // 0 or 1
};

// Everything the recorder holds for one client slot: its recording, and
// below, the parts one file each works on. The big buffers are kept apart,
// by the slot's number, so that a slot's state stays small and the pages of
// a buffer are touched only when it is used: the plain file's buffer
// (svr_writer.cpp), the ring and the keyframes' game states in the buffer's
// mapping (svr_prerecord.cpp), the last keyframe's game state
// (svr_keyframes.cpp) and the two metadata records (svr_metadata.cpp's
// pool; `meta` says which is which).
struct record_t {
    qboolean recording;  // a demo file is open and being written
    qboolean waiting;    // started, but no full snapshot written yet
    qboolean compressed; // non-zero: gzHandle is the file; zero: handle is
    FILE *handle;
    gzFile gzHandle;
    char filename[MAX_PATH_TEXT]; // relative to the demo directory
    qboolean connected;           // the game module has seen this slot connect

    // The open file's bookkeeping, set at open.
    qboolean limited;   // the process had a file size limit at open
    uint64_t sizeLimit; // that limit, in bytes
    uint64_t written;   // bytes the file has taken (gzip: before compression)
    uint64_t unflushed; // of these, bytes taken since the file was last flushed
    uint64_t committed; // gzip: compressed bytes in the file at the last flush (with a size limit only)
    uint32_t pending;   // gzip: bytes given to zlib since it last compressed on the writer's behalf
    int flushAge;       // server time since the file's last hand-over to the kernel (SVR_FlushTurn)

    // The buffer of the player's last seconds (svr_prerecord).
    qboolean buffering; // the messages to the client go into its buffer
    // A demo begun from the buffer whose buffered part is still being
    // written (a few MiB a frame): the messages sent meanwhile wait in the
    // buffer behind it and go to the file in their turn.
    qboolean catchingUp;
    qboolean keyframeWaiting; // a keyframe's turn: the next snapshot is forced to be full
    // The last full snapshot that a demo or a keyframe starts from: until the
    // client has acknowledged it (or a later message), its delta
    // acknowledgement is dropped, so that no snapshot after it is a delta
    // against a message before it.
    qboolean floorPending; // deltaFloor is not yet acknowledged
    int deltaFloor;        // that snapshot's sequence
    // Set by the start before the game-state block is written: how far (in
    // server time) before the start the demo begins, 0 when it begins at the
    // start. The metadata's prerecord_ms; its real start is that much earlier.
    int prerecordMs;

    // The whole blocks the file has taken, the game-state block included
    // (for the metadata file), set at open.
    uint32_t blocks;
    int firstSequence; // of the first message block after the game-state block
    int lastSequence;

    createdFile_t created;    // svr_writer.cpp
    prerecordBuffer_t buffer; // svr_prerecord.cpp
    bufferNames_t names;      // svr_prerecord.cpp
    keys_t keys;              // svr_keyframes.cpp
    slotMeta_t meta;          // svr_metadata.cpp
    reportState_t reports;    // svr_reports.cpp
};
// A slot's state stays small: every frame reads the records of all slots
// and every message its own, so the big buffers are kept apart.
static_assert(sizeof(record_t) <= 2048, "a slot's state without its big buffers");

// The state of the current game.
struct svrState_t {
    char gameTime[18];            // "%Y-%m-%d-%H%M%S" at game start
    int demoCounter;              // behind the %c placeholder
    char demoPath[MAX_PATH_TEXT]; // "<home>/<game>/demos/"
    char gameDir[GAME_DIR_SIZE];  // the <game> of demoPath: fs_game cut to 31 characters, or "etmain"
    gamestate_t gameState;        // game state seen at the last frame
    int intermissionTime;         // server time intermission began; 0: none pending
    qboolean gameInitialized;     // a game has been initialised in this process
    qboolean demoPathComplete;    // demoPath holds the whole demo directory
    int flushSlot;                // the slot the next hand-over turn looks at first
    int flushFrameTime;           // server time of the last frame
    qboolean finishedAtExit;      // the process is exiting: every recording was finished
    int frameTime;                // server time of the last frame
};

// Why a recording ended, as its metadata file says.
enum svrEndReason_t : int {
    END_CONSOLE = 0, // stoprecord (also a stop that gave no reason)
    END_DISCONNECT,
    END_RECONNECT, // a new client connected into the slot
    END_INTERMISSION,
    END_SHUTDOWN, // game shutdown
    END_EXIT,     // the process exits
};

// The table and the host bindings that every transmit reads live in this
// library: declared hidden, they are reached without the global offset table.
extern record_t records[MAX_RECORDS] __attribute__((visibility("hidden")));
extern svrState_t svr;
extern SV_Netchan_Transmit_t SV_Netchan_Transmit __attribute__((visibility("hidden")));
extern serverStatic_t *svs __attribute__((visibility("hidden")));

// Console variable handles, set once at server start (svr_settings.h gives
// each its name, default and flags); settingsFetched is set once they all
// are (never, in a recorder loaded after the server started).
extern qboolean settingsFetched;
extern cvar_t *sv_maxclients;
extern cvar_t *fs_basegame;
extern cvar_t *fs_basepath;
extern cvar_t *fs_homepath;
extern cvar_t *fs_gamedirvar;
extern cvar_t *gamestate;
extern cvar_t *mapname;
extern cvar_t *svr_autoRecord;
extern cvar_t *svr_demoName;
extern cvar_t *svr_compress;
extern cvar_t *svr_noPrint;
extern cvar_t *svr_prerecord;
extern cvar_t *svr_metadata;
extern cvar_t *net_port;
extern cvar_t *svr_server;
extern cvar_t *svr_reportCmd;
extern cvar_t *svr_keyframes;

// Lookups between a host client record, its recording record and its slot.
// GetClient gives null while the host has no client array (before its first map).
// GetRecord lies on the path of every message the host sends: inline. Its
// callers pass an element of the host's client array, so the array exists.
inline record_t *GetRecord(client_t *client) {
    // The host may replace its client array, so its address is read anew.
    const ptrdiff_t index = client - svs->clients;
    if (static_cast<size_t>(index) >= static_cast<size_t>(MAX_RECORDS))
        return nullptr; // a slot of 64 or more (or no element of the array)
    return &records[index];
}
client_t *GetClient(record_t *record);
client_t *ClientOfSlot(int slot); // slot 0 .. 63; null without a client array
int GetClientNumber(record_t *record);
// The client may be recorded: active in the host, and seen to connect by the
// game module, in a slot the recorder serves. Null (no client array) is not.
qboolean ClientIsRecordable(client_t *client);

// Server times and sequences are the host's ints, which wrap: `later -
// earlier` and `time + ms` in that wrapping 32-bit arithmetic.
inline int WrappedDiff(int later, int earlier) {
    return static_cast<int>(static_cast<unsigned>(later) - static_cast<unsigned>(earlier));
}
inline int WrappedAdd(int time, int ms) {
    return static_cast<int>(static_cast<unsigned>(time) + static_cast<unsigned>(ms));
}

// The two questions asked of the host's game phase (the gamestate variable).
// A game is running: play, warm-up countdown or warm-up; recordings may start.
inline qboolean GameIsRunning(int state) {
    return static_cast<qboolean>(state >= GS_PLAYING && state <= GS_WARMUP);
}
// Automatic recording may start now: play or warm-up countdown.
inline qboolean AutoRecordMayStart(int state) {
    return static_cast<qboolean>(state >= GS_PLAYING && state <= GS_WARMUP_COUNTDOWN);
}

// Demo file writer.
void SVR_Write(record_t *record, const void *buffer, size_t size);
// How a close treats a failure of the storage to take the last of the data.
enum closeMode_t {
    CLOSE_QUIETLY, // after a failure that has been reported: nothing more is said
    CLOSE_FINISH,  // the end of a recording: such a failure prints one line
};
// Closes the file and ends the recording (nothing when the record is not
// recording). A file the recorder created that received not a byte is
// removed. False when the storage failed to take the last of the data and
// that was said (CLOSE_FINISH only).
qboolean SVR_Close(record_t *record, closeMode_t mode = CLOSE_QUIETLY);
// One block: the sequence, the length, then `length` bytes of data.
void SVR_WriteBlock(record_t *record, int sequence, const void *data, int length);
// The game-state block that begins a file: as SVR_WriteBlock, but a gzip
// file stores it without compressing it, so that the many recordings that
// start in one frame do not all compress some 30 KB there or soon after.
void SVR_WriteGameStateBlock(record_t *record, int sequence, const void *data, int length);
// Data a gzip file stores without compressing it, between the two calls;
// the end hands it to the file (a failure prints one line and stops the
// recording). Nothing for a plain file.
void SVR_BeginStored(record_t *record);
void SVR_EndStored(record_t *record);
// The end marker of a recording that was stopped properly: eight 0xFF bytes.
void SVR_WriteEndMarker(record_t *record);
// Hands the descriptor of a file the recorder created to the C library
// (plain) or zlib (gzip), and sets up its bookkeeping. False with errno set
// when it cannot: the record is unchanged and the descriptor still open.
qboolean SVR_Open(record_t *record, int fd, qboolean compressed);
// Sets up the bookkeeping of a file just opened; `fd` is its descriptor when
// the recorder created the file (-1: a file it did not create).
void SVR_Opened(record_t *record, int fd = -1);
// In a child the server forked: what the record's file holds buffered is
// forgotten, so that the child never writes it a second time.
void SVR_DropInChild(record_t *record);
// The writer is using the record's file at this moment (for the finish at
// process exit, which may have interrupted it).
qboolean SVR_WriterIsUsing(const record_t *record);
// Hands this frame's share of the recordings' buffered data to the kernel:
// each recording once every FLUSH_EARLIEST_MS to FLUSH_CYCLE_MS of server
// time, in turn, as many a frame as keep the bytes handed over about the
// bytes the recordings took since the last frame.
void SVR_FlushTurn(int serverTime);

// The metadata file beside a demo (svr_metadata): written in a frame after
// the start, after a name or mark was added and after the stop (a few files
// a frame, each slot in its turn), and at once after a write failure.
void SVR_MetadataStart(record_t *record, client_t *client);
// The reason the record's next stop gives; a stop without one is the console's.
void SVR_EndReason(record_t *record, svrEndReason_t reason);
// The end after a stop (nothing after a failure or without metadata).
void SVR_MetadataEnd(record_t *record);
// Every pending write now (game shutdown, process exit).
void SVR_MetadataFlushAll(void);
// The end after a write failure, with the storage's reason.
void SVR_MetadataFailed(record_t *record, const char *reason);
// The demo file was removed (it held nothing): its metadata file goes too.
void SVR_MetadataRemove(record_t *record);
enum metaMarkResult_t : int { MARK_ADDED, MARK_NO_METADATA };
metaMarkResult_t SVR_MetadataMark(record_t *record, const char *text);
// A player's report of the recorded client that the limits kept from acting.
void SVR_MetadataReportIgnored(record_t *record);
// A keyframe of the recording (its full snapshot's time and sequence), listed
// at the file's next rewrite; beyond MAX_LISTED_KEYFRAMES only counted.
void SVR_MetadataKeyframe(record_t *record, int serverTime, int sequence);
// Each frame: the server time, name changes of recorded clients, rewrites.
void SVR_MetadataFrame(int serverTime);
// Forgets every slot's metadata (the table of records cleared).
void SVR_ClearMetadata(void);

// Text helpers and file naming.
qboolean SVR_SCatF(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
char *Q_CleanStr(char *string);
// The local time now as "YYYY-MM-DD-HHMMSS" (the %T and %t placeholders);
// empty when it cannot be converted. `size` is at least 18.
void SVR_LocalTime(char *out, size_t size);
// The name of the record's next demo file, of order `order` ((001) ...),
// with .gz when `compressed`.
qboolean SVR_DemoName(record_t *record, int order, qboolean compressed);
// svr_compress: non-zero records gzip. A value that is no number (a word
// such as "yes") records plain, with one line the first time it is seen.
qboolean SVR_CompressDemos(void);

// Starting and stopping one client's recording. A start from the console
// begins with the player's buffered seconds when there are any; any other
// start begins at its moment.
enum recordStart_t { START_NOW, START_EARLIER };
void SVR_Record(client_t *client, recordStart_t start = START_NOW);
// Around the starts of many players at once: between the two, the starts
// look names up in the demo directory held open.
void SVR_BeginStarts(void);
void SVR_EndStarts(void);
void SVR_StopRecord(client_t *client);
void SVR_StopRecording(record_t *record); // as SVR_StopRecord, for the slot's record
// Finishes every recording when the process exits: the end marker and the
// close of each, in slot order, with the failure lines of a stop. Runs once,
// and only in the process that registered it (never in a forked child).
void SVR_FinishAtExit(void);
void SVR_RegisterFinishAtExit(void); // with atexit, once; called at server start

// The game-state message a start writes (what a joining client receives,
// then the slot and the checksum feed), built with the host's writers into
// `msg`; returns the sequence of its block.
int SVR_BuildGameState(msg_t *msg, client_t *client, int slot);

// The buffer of each player's last seconds (svr_prerecord).
// Each frame: the setting, the keyframes dropped, the turns begun.
void SVR_PrerecordFrame(int serverTime);
// A message to a buffered client, as the block's sequence and data.
void SVR_PrerecordMessage(record_t *record, int sequence, const void *data, int length);
void SVR_PrerecordClear(record_t *record);
void SVR_PrerecordClearAll(void);
// The client entered the game: its buffer starts anew.
void SVR_PrerecordBegin(record_t *record);
// How far back the buffer's oldest keyframe lies, in server time; 0: none.
int SVR_PrerecordEarlierMs(record_t *record);
// A name in the history of a demo that begins with buffered messages.
struct prerecordName_t {
    char name[PLAYER_NAME_SIZE];
    int serverTime;
    int sequence;
};
// The names of a demo that would begin at the buffer's oldest keyframe: the
// name as its full snapshot went out (that snapshot's time and sequence),
// then each change noticed since, oldest first; how many, at most `max`.
int SVR_PrerecordNames(record_t *record, prerecordName_t *out, int max);
// Writes the oldest keyframe and everything buffered since into a
// recording just opened, which then captures on without waiting.
void SVR_WritePrerecorded(record_t *record);
// A demo still catching up gets the rest of its buffered part now (before
// its stop or at exit).
void SVR_PrerecordFinish(record_t *record);

// Keyframes of a recording (svr_keyframes) and their side file.
void SVR_KeyframesFrame(int serverTime);
// The demo's game state, as the start writes it.
void SVR_KeyframesStart(record_t *record, const void *state, int length);
// The demo's first message block, sent now or (from the buffer) at `time`:
// its start, the first keyframe.
void SVR_KeyframesBegin(record_t *record, int sequence, uint64_t position);
void SVR_KeyframesBeginAt(record_t *record, int time, int sequence, uint64_t position);
// The recording's next keyframe is due by `serverTime`.
qboolean SVR_KeyframeDue(const record_t *record, int serverTime);
int SVR_KeyframeIntervalMs(const record_t *record); // 0: no keyframes
// The next full snapshot is the recording's keyframe; the next is due K later.
void SVR_KeyframeWant(record_t *record, int serverTime);
qboolean SVR_KeyframeWanted(const record_t *record);
// The full snapshot of a keyframe's turn, of block `sequence` at `position`
// in the demo, and the game state a demo starting there begins with.
void SVR_KeyframeTaken(record_t *record, int sequence, uint64_t position, int stateSequence, const void *state,
                       int length);
// A keyframe of the buffer inside a demo's buffered part, as the catch-up
// writes its full snapshot's block at `position` in the demo; the bytes its
// entry may take.
size_t SVR_KeyframeBuffered(record_t *record, int time, int sequence, uint64_t position, int stateSequence,
                            const void *state, int length);
// A full snapshot after a keyframe's turn, before its block is written
// (`position`: where it goes in the demo): the game state is built once for
// the buffer and the recording.
void SVR_KeyframeSnapshot(record_t *record, client_t *client, uint64_t position);
void SVR_KeyframesClose(record_t *record); // the recording ended

// Replacements of the detoured host functions (host_table.h gives each its
// host function; the host's own is reached through the global of the host's
// name, which holds the trampoline).
void SVR_Init(void);
void SVR_Netchan_Transmit(client_t *client, msg_t *msg);
void SVR_ExecuteClientMessage(client_t *cl, msg_t *msg);
int SVR_VM_Call(vm_t *vm, int callnum, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                int a11, int a12);

// Game-module event handlers: the recorder's own, called from SVR_VM_Call.
// They share the host's SV_ prefix but are no host functions (those are all
// in host_table.h) and never reach the host.
void SV_InitGame(int levelTime, int randomSeed, int restart);
void SV_GameShutdown(qboolean restart);
void SV_ClientConnect(int clientNum, qboolean firstTime, qboolean isBot);
void SV_ClientBegin(int clientNum);
void SV_ClientDisconnect(int clientNum);
void SV_RunFrame(int serverTime);
// A client command (its words through Cmd_Argc/Cmd_Argv): the report
// command of svr_reportcmd, when it is set, is acted on; any other is not.
void SV_ClientCommand(int clientNum);
// Forgets the reports a slot's player made and received (a new player in
// the slot), every slot's (a new game).
void SVR_ReportsClear(int slot);
void SVR_ReportsClearAll(void);
void SV_StartRecordAll(void);
// Stops every recording, giving each `reason` in its metadata.
void SV_StopRecordAll(svrEndReason_t reason = END_CONSOLE);

// The player a console command names (argument 1). A text of digits (with
// an optional '-') is a slot, as ever; `all` is every player; any other text
// is a player by name (FindPlayer).
enum playerArgument_t {
    PLAYER_NONE, // nothing to do: a line saying why has been printed
    PLAYER_SLOT, // *slot holds an active player's slot
    PLAYER_ALL,  // the argument is `all`
};
playerArgument_t GetArgPlayer(const char *command, int *slot);
// The slot of the active player whose name, without colour codes and case,
// is `text`, else of the only one whose name contains it; -1 with one line
// printed when no player or several match.
int FindPlayer(const char *text);
// The same without a word: the slots of the exact matches if there are any,
// else of every name containing it, into `matches`; their number.
int MatchPlayers(const char *text, int matches[MAX_RECORDS]);
// Digits with an optional leading '-': a slot number, converted with atoi.
qboolean IsSlotNumber(const char *text);
// The slot's player is active: below sv_maxclients and recordable.
qboolean SlotIsActive(int slot);

// Console commands.
qboolean GetArgClientNum(const char *command, int *clientNum);
void SVR_Record_f(void);
void SVR_StopRecord_f(void);
void SVR_Mark_f(void);
