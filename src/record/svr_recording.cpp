// Starting and stopping one client's recording: the free-name search, the
// demo directory, the exclusive open with 32768-byte buffering, and the
// game-state block that every demo file begins with.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "record.h"

constexpr int MAX_DEMO_ORDER = 1000; // orders 0 .. 999 are tried

// Each slot's plain file buffer. Without a buffer of its own the C library
// ignores the size asked of setvbuf and buffers a block (4 KiB).
static char plainBuffers[MAX_RECORDS][DEMO_BUFFER_SIZE];

int SVR_BuildGameState(msg_t *msg, client_t *client, int slot) {
    entityState_t nullState;
    memset(&nullState, 0, sizeof(nullState));

    MSG_WriteLong(msg, client->lastClientCommand);
    MSG_WriteByte(msg, svc_gamestate);
    MSG_WriteLong(msg, client->reliableSequence);

    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        const char *text = sv->configstrings[i];
        if (!text[0])
            continue;
        MSG_WriteByte(msg, svc_configstring);
        MSG_WriteShort(msg, i);
        MSG_WriteBigString(msg, text);
    }

    for (int i = 0; i < MAX_GENTITIES; i++) {
        entityState_t *baseline = &sv->svEntities[i].baseline;
        if (!baseline->number)
            continue;
        MSG_WriteByte(msg, svc_baseline);
        MSG_WriteDeltaEntity(msg, &nullState, baseline, qtrue);
    }

    MSG_WriteByte(msg, svc_EOF);
    MSG_WriteLong(msg, slot);
    MSG_WriteLong(msg, sv->checksumFeed);
    MSG_WriteByte(msg, svc_EOF);
    return client->reliableSequence - 1;
}

static void WriteGameState(record_t *record, client_t *client) {
    unsigned char buffer[DEMO_BUFFER_SIZE];
    msg_t msg;
    MSG_Init(&msg, buffer, sizeof(buffer));
    const int sequence = SVR_BuildGameState(&msg, client, GetClientNumber(record));
    SVR_WriteGameStateBlock(record, sequence, msg.data, msg.cursize);
}

// Opens the demo file with exclusive creation, so that an existing file is
// never truncated, and sets its buffering. False with errno set on failure.
static qboolean OpenDemoFile(record_t *record, const char *path) {
    record->compressed = static_cast<qboolean>(svr_compress->integer);
    if (record->compressed) {
        record->gzHandle = gzopen(path, "wbx");
        if (!record->gzHandle)
            return qfalse;
        gzbuffer(record->gzHandle, DEMO_BUFFER_SIZE);
    } else {
        record->handle = fopen(path, "wbx");
        if (!record->handle)
            return qfalse;
        setvbuf(record->handle, plainBuffers[GetClientNumber(record)], _IOFBF, DEMO_BUFFER_SIZE);
    }
    return qtrue;
}

void SVR_Record(client_t *client, recordStart_t start) {
    // Null: the host has no client array yet (GetClient).
    if (client == nullptr || client->state != CS_ACTIVE)
        return;
    if (!GameIsRunning(gamestate->integer))
        return;
    record_t *record = GetRecord(client);
    if (!record || record->recording)
        return;
    if (!record->connected)
        return;

    if (!svr.demoPathComplete) {
        Com_Printf("Not recording: the demo directory does not fit into 255 characters.\n");
        return;
    }

    char path[MAX_PATH_TEXT];
    char directory[MAX_PATH_TEXT];
    int order = 0;
    for (;;) {
        if (order >= MAX_DEMO_ORDER) {
            Com_Printf("Could not find a non-existent demo file %s\n", record->filename);
            return;
        }

        memset(path, 0, sizeof(path));
        if (!SVR_DemoName(record, order++))
            return;
        if (!SVR_SCatF(path, sizeof(path), "%s", svr.demoPath))
            return;
        if (!SVR_SCatF(path, sizeof(path), "%s", record->filename))
            return;

        // The exclusive open is the test for a free name: no file is ever
        // truncated, and a name taken (also since an earlier attempt) makes
        // the search go on. Only a missing directory makes it create one.
        const qboolean compressed = record->compressed;
        if (OpenDemoFile(record, path))
            break;
        if (errno == EEXIST)
            continue;
        if (errno == ENOENT) {
            // The directory that holds the file: the path up to its last '/'.
            memcpy(directory, path, sizeof(directory));
            char *slash = strrchr(directory, '/');
            if (slash)
                *slash = '\0';
            if (mkdir(directory, 0700) != 0 && errno != EEXIST) {
                record->compressed = compressed; // nothing was opened
                Com_Printf("Failed to create %s: %s\n", path, strerror(errno));
                return;
            }
            if (OpenDemoFile(record, path))
                break;
            if (errno == EEXIST)
                continue;
        }
        Com_Printf("Could not open demo file: %s\n", record->filename);
        return;
    }

    SVR_Opened(record);
    record->recording = qtrue;
    record->waiting = qtrue;
    // A start from the console begins at the oldest keyframe of the
    // player's buffer, when there is one.
    record->prerecordMs = start == START_EARLIER ? SVR_PrerecordEarlierMs(record) : 0;
    if (!svr_noPrint->integer && record->prerecordMs > 0)
        Com_Printf("Recording to %s (from %d s earlier)\n", record->filename, (record->prerecordMs + 500) / 1000);
    else if (!svr_noPrint->integer)
        Com_Printf("Recording to %s\n", record->filename);

    if (record->prerecordMs > 0)
        SVR_WritePrerecorded(record);
    else
        WriteGameState(record, client);
}

void SVR_StopRecord(client_t *client) {
    if (client == nullptr)
        return;
    record_t *record = GetRecord(client);
    if (!record || !record->recording)
        return;

    SVR_WriteEndMarker(record);
    // A failure to store the last of the data is said instead of the stop.
    if (!SVR_Finish(record))
        return;

    if (!svr_noPrint->integer)
        Com_Printf("Stopped demo %s\n", record->filename);
}
