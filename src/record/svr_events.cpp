// Reaction to the host's calls into the game module: per-game state, the
// slots' connected flags, automatic starts, the stops at disconnect, after
// intermission and at game shutdown, and players' reports (client commands).
#include <cstring>

#include "record.h"

static qboolean ValidSlot(int clientNum) {
    return static_cast<qboolean>(clientNum >= 0 && clientNum < MAX_RECORDS);
}

void SV_InitGame(int /*levelTime*/, int /*randomSeed*/, int restart) {
    if (restart && svr.gameInitialized)
        return;
    svr.gameInitialized = qtrue;

    SVR_LocalTime(svr.gameTime, sizeof(svr.gameTime));

    // The game directory of the demo path, derived once: the metadata
    // files say the same name.
    char *gameDir = svr.gameDir;
    const char *game = fs_gamedirvar->string;
    if (game[0] != '\0') {
        strncpy(gameDir, game, sizeof(svr.gameDir) - 1);
        gameDir[sizeof(svr.gameDir) - 1] = '\0';
    } else {
        strcpy(gameDir, DEFAULT_GAME_DIR);
    }

    memset(svr.demoPath, 0, sizeof(svr.demoPath));
    // A directory cut short would send demos to the wrong place: remember
    // whether it fitted, so that no recording starts while it is incomplete.
    svr.demoPathComplete = SVR_SCatF(svr.demoPath, sizeof(svr.demoPath), "%s/%s/demos/", fs_homepath->string, gameDir);
    svr.demoCounter = 0;
    svr.gameState = GS_INITIALIZE;
}

void SV_GameShutdown(qboolean restart) {
    if (restart)
        return;
    SV_StopRecordAll(END_SHUTDOWN);
    SVR_MetadataFlushAll(); // before the records are cleared
    SVR_PrerecordClearAll();
    SVR_ReportsClearAll();
    memset(records, 0, sizeof(records));
    SVR_ClearMetadata();
}

void SV_ClientConnect(int clientNum, qboolean firstTime, qboolean /*isBot*/) {
    if (!ValidSlot(clientNum))
        return;
    record_t *record = &records[clientNum];
    if (firstTime) {
        SVR_EndReason(record, END_RECONNECT);
        SVR_StopRecording(record);
        SVR_ReportsClear(clientNum); // another player
    }
    record->connected = qtrue;
    SVR_PrerecordClear(record);
}

void SV_ClientBegin(int clientNum) {
    if (!ValidSlot(clientNum))
        return;
    SVR_PrerecordBegin(&records[clientNum]);
    // SVR_Record passes over a client that is not active or connected, a
    // slot already recording, and no client array at all, without a word.
    if (svr_autoRecord->integer && AutoRecordMayStart(gamestate->integer))
        SVR_Record(ClientOfSlot(clientNum));
}

void SV_ClientDisconnect(int clientNum) {
    if (!ValidSlot(clientNum))
        return;
    record_t *record = &records[clientNum];
    record->connected = qfalse;
    SVR_PrerecordClear(record);
    SVR_EndReason(record, END_DISCONNECT);
    SVR_StopRecording(record);
}

void SV_RunFrame(int serverTime) {
    svr.frameTime = serverTime;
    SVR_MetadataFrame(serverTime);
    SVR_KeyframesFrame(serverTime);
    const int current = gamestate->integer;
    if (current != svr.gameState) {
        if (AutoRecordMayStart(current)) {
            if (svr_autoRecord->integer)
                SV_StartRecordAll();
        } else if (current == GS_INTERMISSION) {
            svr.intermissionTime = serverTime;
        }
        svr.gameState = static_cast<gamestate_t>(current);
    }
    // The deadline wraps like the host's 32-bit server time does.
    const int deadline = WrappedAdd(svr.intermissionTime, INTERMISSION_STOP_MS);
    if (svr.intermissionTime && svr.gameState == GS_INTERMISSION && serverTime > deadline) {
        svr.intermissionTime = 0;
        SV_StopRecordAll(END_INTERMISSION);
    }
    SVR_FlushTurn(serverTime);
    SVR_PrerecordFrame(serverTime);
}

void SV_StartRecordAll(void) {
    SVR_BeginStarts();
    for (int slot = 0; slot < sv_maxclients->integer && slot < MAX_RECORDS; slot++) {
        if (AutoRecordMayStart(gamestate->integer))
            SVR_Record(ClientOfSlot(slot));
    }
    SVR_EndStarts();
}

void SV_StopRecordAll(svrEndReason_t reason) {
    for (record_t &record : records) {
        SVR_EndReason(&record, reason);
        SVR_StopRecording(&record);
    }
}

int SVR_VM_Call(vm_t *vm, int callnum, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                int a11, int a12) {
    // Loaded after the server started, the recorder never saw SV_Init and has
    // no settings: it stays out of the way.
    if (!settingsFetched)
        return VM_Call(vm, callnum, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
    // SV_InitGame ... SV_RunFrame are the recorder's own handlers (record.h);
    // VM_Call is the host's, through its trampoline (host_table.h).
    switch (static_cast<unsigned>(callnum)) {
    case GAME_INIT: SV_InitGame(a1, a2, a3); break;
    case GAME_SHUTDOWN: SV_GameShutdown(static_cast<qboolean>(a1)); break;
    case GAME_CLIENT_CONNECT: SV_ClientConnect(a1, static_cast<qboolean>(a2), static_cast<qboolean>(a3)); break;
    case GAME_CLIENT_BEGIN: SV_ClientBegin(a1); break;
    case GAME_CLIENT_DISCONNECT: SV_ClientDisconnect(a1); break;
    case GAME_CLIENT_COMMAND:
        // Only a set report command costs more than this test.
        if (svr_reportCmd->string[0] != '\0')
            SV_ClientCommand(a1);
        break;
    case GAME_RUN_FRAME: SV_RunFrame(a1); break;
    default: break;
    }
    return VM_Call(vm, callnum, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
}
