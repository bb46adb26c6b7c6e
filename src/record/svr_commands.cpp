// The operator's side: server start-up registers the console commands
// "record" and "stoprecord" and fetches the console variables.
#include <cstdlib>

#include "record.h"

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

void SVR_Init(void) {
    SV_Init();

    Cmd_AddCommand("record", SVR_Record_f);
    Cmd_AddCommand("stoprecord", SVR_StopRecord_f);

    // The host's flag bits, passed through as the host expects them.
    sv_maxclients = Cvar_Get("sv_maxclients", "20", 0x24);
    fs_basegame = Cvar_Get("fs_basegame", "", 0x10);
    fs_basepath = Cvar_Get("fs_basepath", "", 0x10);
    fs_homepath = Cvar_Get("fs_homepath", "", 0x10);
    fs_gamedirvar = Cvar_Get("fs_game", "", 0x18);
    gamestate = Cvar_Get("gamestate", "-1", 0x840);
    mapname = Cvar_Get("mapname", "nomap", 0x44);
    svr_autoRecord = Cvar_Get("svr_autorecord", "0", 1);
    svr_demoName = Cvar_Get("svr_demoname", "%T-%m-%g-%n", 1);
    svr_compress = Cvar_Get("svr_compress", "0", 1);
    svr_noPrint = Cvar_Get("svr_noprint", "0", 1);
}

qboolean GetArgClientNum(const char *command, int *clientNum) {
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: %s <slot>\n", command);
        return qfalse;
    }
    *clientNum = atoi(Cmd_Argv(1));
    const int slot = *clientNum;
    // No client array yet (before the first map): no client is active.
    if (slot < 0 || slot >= sv_maxclients->integer || slot >= MAX_RECORDS || svs->clients == nullptr ||
        svs->clients[slot].state != CS_ACTIVE || !records[slot].connected) {
        Com_Printf("Client %d is not active.\n", slot);
        return qfalse;
    }
    return qtrue;
}

void SVR_Record_f(void) {
    if (gamestate->integer < GS_PLAYING || gamestate->integer > GS_WARMUP) {
        Com_Printf("Game is not running.\n");
        return;
    }
    int slot;
    if (!GetArgClientNum("record", &slot))
        return;
    if (records[slot].recording) {
        Com_Printf("Already recording.\n");
        return;
    }
    SVR_Record(GetClient(&records[slot]));
}

void SVR_StopRecord_f(void) {
    int slot;
    if (!GetArgClientNum("stoprecord", &slot))
        return;
    if (!records[slot].recording) {
        Com_Printf("Not recording a demo.\n");
        return;
    }
    SVR_StopRecord(GetClient(&records[slot]));
}
