// The operator's side: server start-up registers the console commands
// "record", "stoprecord" and "mark" and fetches the console variables.
#include <cstdlib>
#include <cstring>

#include "record.h"

// The host's console variable flag bits.
constexpr int CVAR_ARCHIVE = 0x1;    // kept in the host's configuration
constexpr int CVAR_SERVERINFO = 0x4; // part of the server's info string
constexpr int CVAR_SYSTEMINFO = 0x8; // sent to clients as system information
constexpr int CVAR_INIT = 0x10;      // set only from the command line
constexpr int CVAR_LATCH = 0x20;     // a change applies at the next map
constexpr int CVAR_ROM = 0x40;       // read-only for the operator
constexpr int CVAR_GAMEINFO = 0x800; // the game module's state
static_assert((CVAR_SERVERINFO | CVAR_LATCH) == 0x24 && (CVAR_INIT | CVAR_SYSTEMINFO) == 0x18 &&
                  (CVAR_ROM | CVAR_GAMEINFO) == 0x840 && (CVAR_SERVERINFO | CVAR_ROM) == 0x44,
              "the host's flag combinations");

cvar_t *sv_maxclients;
cvar_t *fs_basegame;
cvar_t *fs_basepath;
cvar_t *fs_homepath;
cvar_t *fs_gamedirvar;
cvar_t *gamestate;
cvar_t *mapname;
cvar_t *svr_autoRecord;
cvar_t *svr_demoName;
cvar_t *svr_compress;
cvar_t *svr_noPrint;
cvar_t *svr_prerecord;
cvar_t *svr_metadata;
cvar_t *net_port;
cvar_t *svr_server;
cvar_t *svr_reportCmd;

qboolean settingsFetched;

void SVR_Init(void) {
    SV_Init();

    Cmd_AddCommand("record", SVR_Record_f);
    Cmd_AddCommand("stoprecord", SVR_StopRecord_f);
    Cmd_AddCommand("mark", SVR_Mark_f);

    // The host's own variables with the flags the host gives them; the
    // recorder's settings are kept in the host's configuration.
    sv_maxclients = Cvar_Get("sv_maxclients", "20", CVAR_SERVERINFO | CVAR_LATCH);
    fs_basegame = Cvar_Get("fs_basegame", "", CVAR_INIT);
    fs_basepath = Cvar_Get("fs_basepath", "", CVAR_INIT);
    fs_homepath = Cvar_Get("fs_homepath", "", CVAR_INIT);
    fs_gamedirvar = Cvar_Get("fs_game", "", CVAR_INIT | CVAR_SYSTEMINFO);
    gamestate = Cvar_Get("gamestate", "-1", CVAR_ROM | CVAR_GAMEINFO);
    mapname = Cvar_Get("mapname", "nomap", CVAR_SERVERINFO | CVAR_ROM);
    svr_autoRecord = Cvar_Get("svr_autorecord", "0", CVAR_ARCHIVE);
    svr_demoName = Cvar_Get("svr_demoname", DEFAULT_DEMO_NAME, CVAR_ARCHIVE);
    svr_compress = Cvar_Get("svr_compress", "0", CVAR_ARCHIVE);
    svr_prerecord = Cvar_Get("svr_prerecord", "0", CVAR_ARCHIVE);
    svr_noPrint = Cvar_Get("svr_noprint", "0", CVAR_ARCHIVE);
    svr_metadata = Cvar_Get("svr_metadata", "1", CVAR_ARCHIVE);
    // The server's identity in the metadata files: empty means the host
    // name and the port the server listens on (net_port, the host's).
    net_port = Cvar_Get("net_port", "27960", CVAR_LATCH);
    svr_server = Cvar_Get("svr_server", "", CVAR_ARCHIVE);
    svr_reportCmd = Cvar_Get("svr_reportcmd", "", CVAR_ARCHIVE);
    settingsFetched = qtrue;

    // A server that leaves through exit() without shutting its game down
    // (a signal, a fatal error) still leaves complete demos. Registered
    // here, after the host's own start-up, so that it runs before whatever
    // the host registered then.
    SVR_RegisterFinishAtExit();
}

qboolean GetArgClientNum(const char *command, int *clientNum) {
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: %s <slot|name|all>\n", command);
        return qfalse;
    }
    *clientNum = atoi(Cmd_Argv(1));
    if (!SlotIsActive(*clientNum)) {
        Com_Printf("Client %d is not active.\n", *clientNum);
        return qfalse;
    }
    return qtrue;
}

void SVR_Record_f(void) {
    if (!GameIsRunning(gamestate->integer)) {
        Com_Printf("Game is not running.\n");
        return;
    }
    int slot;
    switch (GetArgPlayer("record", &slot)) {
    case PLAYER_NONE: return;
    case PLAYER_ALL: {
        int started = 0;
        for (int each = 0; each < MAX_RECORDS; each++) {
            if (!SlotIsActive(each) || records[each].recording)
                continue;
            SVR_Record(ClientOfSlot(each), START_EARLIER);
            started++;
        }
        if (started == 0)
            Com_Printf("No active player left to record.\n");
        return;
    }
    case PLAYER_SLOT:
        if (records[slot].recording) {
            Com_Printf("Already recording.\n");
            return;
        }
        SVR_Record(ClientOfSlot(slot), START_EARLIER);
        return;
    }
}

void SVR_StopRecord_f(void) {
    int slot;
    switch (GetArgPlayer("stoprecord", &slot)) {
    case PLAYER_NONE: return;
    case PLAYER_ALL: {
        int stopped = 0;
        for (record_t &record : records) {
            if (!record.recording)
                continue;
            SVR_StopRecording(&record);
            stopped++;
        }
        if (stopped == 0)
            Com_Printf("Not recording a demo.\n");
        return;
    }
    case PLAYER_SLOT:
        if (!records[slot].recording) {
            Com_Printf("Not recording a demo.\n");
            return;
        }
        SVR_StopRecording(&records[slot]);
        return;
    }
}

// Adds the mark to the slot's running recording.
static void MarkRecording(record_t *record, const char *text) {
    if (SVR_MetadataMark(record, text) == MARK_NO_METADATA)
        Com_Printf("No metadata file for %s: svr_metadata was 0 at its start.\n", record->filename);
    else if (!svr_noPrint->integer)
        Com_Printf("Marked demo %s\n", record->filename);
}

void SVR_Mark_f(void) {
    if (Cmd_Argc() < 3) {
        Com_Printf("Usage: mark <slot|name|all> <text>\n");
        return;
    }
    // The words of the text joined by single spaces, at most 127 bytes.
    char text[MARK_TEXT_SIZE] = "";
    for (int i = 2; i < Cmd_Argc(); i++) {
        const size_t used = strlen(text);
        snprintf(text + used, sizeof(text) - used, i > 2 ? " %s" : "%s", Cmd_Argv(i));
    }

    int slot;
    switch (GetArgPlayer("mark", &slot)) {
    case PLAYER_NONE: return;
    case PLAYER_ALL: {
        bool any = false;
        for (record_t &record : records) {
            if (!record.recording)
                continue;
            MarkRecording(&record, text);
            any = true;
        }
        if (!any)
            Com_Printf("Not recording a demo.\n");
        return;
    }
    case PLAYER_SLOT: break;
    }
    if (!records[slot].recording) {
        Com_Printf("Not recording a demo.\n");
        return;
    }
    MarkRecording(&records[slot], text);
}
