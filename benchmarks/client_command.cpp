// A client command that is not the report command (svr_reportcmd), through
// the detour of VM_Call, against the same call through the trampoline the
// library keeps, with the setting empty and set.
#include <cstring>

#include "timing.h"

typedef int (*vmCall_t)(vm_t *vm, int callnum, ...);

static __attribute__((noinline)) double TimeCommands(vmCall_t fn, int slot, int n) {
    const double t0 = WallSeconds();
    for (int i = 0; i < n; i++)
        fn(&gvm, GAME_CLIENT_COMMAND, slot, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return (WallSeconds() - t0) / n * 1e9;
}

void RunClientCommands(int round, clientCommand_t *c) {
    volatile vmCall_t detoured = &VM_Call; // the host's entry, detoured
    const int n = 10 * opt.microMessages;
    Cmd_TokenizeString("say \"good game\" all");
    for (int block = 0; block < opt.microBlocks; block++) {
        double direct = 0, unset = 0, set = 0;
        for (int k = 0; k < 3; k++) {
            switch ((k + round + block) % 3) {
            case 0: direct = TimeCommands(vmTrampoline, 1, n); break;
            case 1:
                Cvar_Set("svr_reportcmd", "");
                unset = TimeCommands(detoured, 1, n);
                break;
            default:
                Cvar_Set("svr_reportcmd", "report");
                set = TimeCommands(detoured, 1, n);
                break;
            }
        }
        c->unset.push_back(unset - direct);
        c->set.push_back(set - direct);
    }
    // The report command itself takes the detour's other way: one report
    // must start a recording, or the figures above timed a path that does
    // not see the command.
    if (round == 0) {
        Cvar_Set("svr_reportcmd", "report");
        Cvar_Set("svr_autorecord", "0"); // only the report's recording, also in the frames after its stop
        Cvar_Set("gamestate", "0");
        Cmd_TokenizeString("report 2 bench");
        RemoveTree(demos);
        detoured(&gvm, GAME_CLIENT_COMMAND, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        const size_t started = ListFiles(demos).size();
        Cmd_ExecuteString("stoprecord 2");
        if (started != 1)
            Fail("the report command through the detour of VM_Call started %zu recordings, not 1", started);
        SettleMetadata(); // its metadata file, before the next match clears the folder
    }
    Cvar_Set("svr_reportcmd", "");
}
