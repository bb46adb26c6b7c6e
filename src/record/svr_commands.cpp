// The operator's side: server start-up registers the console commands
// "record", "stoprecord" and "mark" and fetches the console variables.
#include <cstdlib>
#include <cstring>

#include "record.h"
#include "svr_settings.h"

// The loop in SVR_Init stores the handles by way of the SETTINGS table, so a handle is null until
// that loop has reached its entry.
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
cvar_t *svr_keyframes;

// Set only after the loop over SETTINGS has ended. SVR_VM_Call tests it before it touches
// svr_reportCmd or runs a handler that reads the other handles.
qboolean settingsFetched;

void SVR_Init(void) {
    SV_Init();

    Cmd_AddCommand("record", SVR_Record_f);
    Cmd_AddCommand("stoprecord", SVR_StopRecord_f);
    Cmd_AddCommand("mark", SVR_Mark_f);

    for (const setting_t &setting : SETTINGS)
        *setting.handle = Cvar_Get(setting.name, setting.defaultValue, setting.flags);
    settingsFetched = qtrue;

    // A server that leaves through exit() without shutting its game down
    // (a signal, a fatal error) still leaves complete demos. Registered
    // here, after the host's own start-up, so that it runs before whatever
    // the host registered then.
    SVR_RegisterFinishAtExit();
}

// The number is stored before the slot is checked, so a caller may use *clientNum only after
// qtrue.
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
    // The slot is read only under PLAYER_SLOT; the other two results leave it unused.
    switch (GetArgPlayer("record", &slot)) {
    case PLAYER_NONE: return;
    case PLAYER_ALL: {
        int started = 0;
        // Brackets the whole batch of starts, as SV_StartRecordAll does. The loop has no early
        // return, so SVR_EndStarts is reached even when nothing was started.
        SVR_BeginStarts();
        for (int each = 0; each < MAX_RECORDS; each++) {
            if (!SlotIsActive(each) || records[each].recording)
                continue;
            // START_EARLIER is passed for starts by command only; the automatic ones call
            // SVR_Record without it. The count is of slots asked to start: with five active and
            // two already recording, it ends at 3.
            SVR_Record(ClientOfSlot(each), START_EARLIER);
            started++;
        }
        SVR_EndStarts();
        if (started == 0)
            Com_Printf("No active player left to record.\n");
        return;
    }
    case PLAYER_SLOT:
        // Tested here because SVR_Record would pass over such a slot silently and leave the
        // operator without an answer.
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
            // SV_StopRecordAll stops without this test; here it keeps the count to recordings that
            // were running, on which the message below depends.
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
    // svr_noPrint silences the confirmation only; a mark that found no metadata file is still
    // reported.
    if (SVR_MetadataMark(record, text) == MARK_NO_METADATA)
        Com_Printf("No metadata file for %s: svr_metadata was 0 at its start.\n", record->filename);
    else if (!svr_noPrint->integer)
        Com_Printf("Marked demo %s\n", record->filename);
}

void SVR_Mark_f(void) {
    // The command itself counts as an argument, so fewer than three means the text or the player
    // is missing.
    if (Cmd_Argc() < 3) {
        Com_Printf("Usage: mark <slot|name|all> <text>\n");
        return;
    }
    // The words of the text joined by single spaces, at most 127 bytes.
    char text[MARK_TEXT_SIZE] = "";
    for (int i = 2; i < Cmd_Argc(); i++) {
        const size_t used = strlen(text);
        // For "mark 3 nice shot" the first pass writes "nice" and the second appends " shot" at
        // offset 4. Once the text is full, the remaining size is 1, so later words add only the
        // terminator.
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
