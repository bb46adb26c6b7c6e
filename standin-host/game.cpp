// The game module: a small in-process stand-in for the game code, reached
// only through VM_Call, and the game log of every call it receives.
#include <cstdarg>

#include "standin.h"

FILE *gameLog;
FILE *commandLog;

namespace {

// What the game module keeps between calls.
struct gameState_t {
    qboolean initialized;
    int levelStartTime;
    int framesRun;
    int connected[256];
};
gameState_t game;

int Checksum(int callnum, const int *args) {
    unsigned int sum = static_cast<unsigned int>(callnum) * 1000u;
    for (int i = 0; i < VM_CALL_ARGS; i++)
        sum += static_cast<unsigned int>(args[i]) * static_cast<unsigned int>(i + 1);
    return static_cast<int>(sum);
}

// The results are deterministic: 0 for the calls the host only announces,
// the number of frames run for GAME_RUN_FRAME, 1 for a client command, and a
// checksum of the call number and arguments for every other call.
// A client command as the game module reads it, through the host's
// Cmd_Argc and Cmd_Argv: one JSON object a line, each byte outside printable
// ASCII (and '"', '\\') escaped, so a reader recovers the exact bytes.
void LogClientCommand(int slot) {
    if (commandLog == nullptr)
        return;
    std::fprintf(commandLog, "{\"slot\": %d, \"words\": [", slot);
    for (int i = 0; i < Cmd_Argc(); i++) {
        std::fputs(i ? ", \"" : "\"", commandLog);
        for (const char *c = Cmd_Argv(i); *c; c++) {
            const unsigned char byte = static_cast<unsigned char>(*c);
            if (byte == '"' || byte == '\\')
                std::fprintf(commandLog, "\\%c", byte);
            else if (byte >= 0x20 && byte <= 0x7e)
                std::fputc(byte, commandLog);
            else
                std::fprintf(commandLog, "\\u%04x", byte);
        }
        std::fputs("\"", commandLog);
    }
    std::fputs("]}\n", commandLog);
}

int GameMain(int callnum, const int *args) {
    int slot = args[0];
    bool slotOk = slot >= 0 && slot < 256;
    switch (callnum) {
    case GAME_INIT:
        game.initialized = qtrue;
        game.levelStartTime = args[0];
        game.framesRun = 0;
        return 0;
    case GAME_SHUTDOWN: game.initialized = qfalse; return 0;
    case GAME_CLIENT_CONNECT:
        if (slotOk)
            game.connected[slot] = 1;
        return 0; // no refusal text: the client is let in
    case GAME_CLIENT_BEGIN: return 0;
    case GAME_CLIENT_DISCONNECT:
        if (slotOk)
            game.connected[slot] = 0;
        return 0;
    case GAME_CLIENT_COMMAND: LogClientCommand(slot); return 1;
    case GAME_RUN_FRAME:
        if (!pendingFatal.empty())
            Sys_Fatal(pendingFatal); // the game module's error ends the process inside the frame
        return ++game.framesRun;
    default: return Checksum(callnum, args);
    }
}

int GameEntry(int callnum, const int *args) {
    int result = GameMain(callnum, args);
    if (gameLog != nullptr) {
        std::fprintf(gameLog, "%d", callnum);
        for (int i = 0; i < VM_CALL_ARGS; i++)
            std::fprintf(gameLog, " %d", args[i]);
        std::fprintf(gameLog, " -> %d\n", result);
    }
    return result;
}

} // namespace

vm_t gvm = {"qagame", GameEntry};

extern "C" {

// Every call into the game module comes here with 12 argument words.
HOST_FUNCTION(VM_Call) int VM_Call(vm_t *vm, int callnum, ...) {
    int args[VM_CALL_ARGS];
    va_list ap;
    va_start(ap, callnum);
    for (int i = 0; i < VM_CALL_ARGS; i++)
        args[i] = va_arg(ap, int);
    va_end(ap);
    if (vm == nullptr || vm->entryPoint == nullptr) {
        Com_Printf("VM_Call with no game module\n");
        return 0;
    }
    return vm->entryPoint(callnum, args);
}

} // extern "C"

int GameCallWords(int callnum, const int a[VM_CALL_ARGS]) {
    return VM_Call(&gvm, callnum, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
}

int GameCall(int callnum, int a1, int a2, int a3) {
    const int args[VM_CALL_ARGS] = {a1, a2, a3};
    return GameCallWords(callnum, args);
}
