// The load-time constructor: confirms that the program is the host, then
// detours the four host functions and binds the host operations and records.
//
// Nothing is patched in a program that is not the host build (host_check.h).
// A refusal is silent unless SVR_DEBUG is set in the environment (to anything
// but "" or "0"): then one line on standard error says which check failed, so
// that an operator can find out why the recorder is not active.
//
// The host must never be left half bound. So every detour is prepared, and
// every trampoline obtained, before any is put in place; the host operations
// are bound before the first detour takes effect; and if putting one in place
// fails, those already in place are taken out again. When anything fails the
// library stays silent (nothing is bound to print with) and the host runs as
// it would without it.
#include "hook.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "../host/host.h"
#include "../record/record.h"
#include "host_check.h"
#include "svr_pin.h"

struct detour_t {
    const char *name;
    unsigned long address;
    void *replacement;
    void **trampoline; // the global that holds it
};

static void BindHostOperations(void) {
    Cmd_AddCommand = reinterpret_cast<Cmd_AddCommand_t>(ADDR_Cmd_AddCommand);
    Com_Printf = reinterpret_cast<Com_Printf_t>(ADDR_Com_Printf);
    Cvar_Get = reinterpret_cast<Cvar_Get_t>(ADDR_Cvar_Get);
    Cmd_Argc = reinterpret_cast<Cmd_Argc_t>(ADDR_Cmd_Argc);
    Cmd_Argv = reinterpret_cast<Cmd_Argv_t>(ADDR_Cmd_Argv);
    Info_ValueForKey = reinterpret_cast<Info_ValueForKey_t>(ADDR_Info_ValueForKey);
    MSG_Init = reinterpret_cast<MSG_Init_t>(ADDR_MSG_Init);
    MSG_WriteLong = reinterpret_cast<MSG_WriteLong_t>(ADDR_MSG_WriteLong);
    MSG_WriteByte = reinterpret_cast<MSG_WriteByte_t>(ADDR_MSG_WriteByte);
    MSG_WriteShort = reinterpret_cast<MSG_WriteShort_t>(ADDR_MSG_WriteShort);
    MSG_WriteBigString = reinterpret_cast<MSG_WriteBigString_t>(ADDR_MSG_WriteBigString);
    MSG_WriteDeltaEntity = reinterpret_cast<MSG_WriteDeltaEntity_t>(ADDR_MSG_WriteDeltaEntity);
    svs = reinterpret_cast<serverStatic_t *>(ADDR_svs);
    sv = reinterpret_cast<server_t *>(ADDR_sv);
}

// Gives back every handle made (null ones included) and every binding, so
// that the host runs as it would without the library.
static void Abandon(subhook_t *const handles[], int count) {
    for (int i = 0; i < count; i++)
        subhook_free(*handles[i]);
    UnbindHost();
}

static void Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void Refuse(const char *format, ...) {
    const char *debug = getenv("SVR_DEBUG");
    if (debug == nullptr || debug[0] == '\0' || (debug[0] == '0' && debug[1] == '\0'))
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    fprintf(stderr, "svr: not installed: %s\n", line);
}

void *hook_function(subhook_t *hook, unsigned long address, void *func) {
    *hook = subhook_new(reinterpret_cast<void *>(address), func, 0);
    if (*hook == nullptr)
        return nullptr;
    return subhook_get_trampoline(*hook);
}

__attribute__((constructor)) void Construct(void) {
    char reason[200];
    program_t program;
    if (!GetRunningProgram(&program)) {
        Refuse("the program's headers cannot be found");
        return;
    }
    if (!CheckHost(program, HOST_LAYOUT, HOST_PINS, HOST_PIN_COUNT, reason, sizeof(reason))) {
        Refuse("%s", reason);
        return;
    }
    if (!InstallDetours(reason, sizeof(reason)))
        Refuse("%s", reason);
}

bool InstallDetours(char *reason, size_t reasonSize) {
    constexpr int count = 4;
    const detour_t detours[count] = {
        {"SV_Init", ADDR_SV_Init, reinterpret_cast<void *>(&SVR_Init), reinterpret_cast<void **>(&SV_Init)},
        {"SV_Netchan_Transmit", ADDR_SV_Netchan_Transmit, reinterpret_cast<void *>(&SVR_Netchan_Transmit),
         reinterpret_cast<void **>(&SV_Netchan_Transmit)},
        {"SV_ExecuteClientMessage", ADDR_SV_ExecuteClientMessage, reinterpret_cast<void *>(&SVR_ExecuteClientMessage),
         reinterpret_cast<void **>(&SV_ExecuteClientMessage)},
        {"VM_Call", ADDR_VM_Call, reinterpret_cast<void *>(&SVR_VM_Call), reinterpret_cast<void **>(&VM_Call)},
    };
    subhook_t subhook_sv_init = nullptr;
    subhook_t subhook_sv_netchan_transmit = nullptr;
    subhook_t subhook_sv_executeclientmessage = nullptr;
    subhook_t subhook_vm_call = nullptr;
    subhook_t *handles[count] = {&subhook_sv_init, &subhook_sv_netchan_transmit, &subhook_sv_executeclientmessage,
                                 &subhook_vm_call};

    // Prepare all four, in order, stopping at the first that yields no trampoline.
    int prepared = 0;
    for (; prepared < count; prepared++) {
        *detours[prepared].trampoline =
            hook_function(handles[prepared], detours[prepared].address, detours[prepared].replacement);
        if (*detours[prepared].trampoline == nullptr)
            break;
    }
    if (prepared < count) {
        Abandon(handles, count);
        snprintf(reason, reasonSize, "the hook kit could not prepare the detour of %s (%#lx)", detours[prepared].name,
                 detours[prepared].address);
        return false;
    }

    // Everything a replacement relies on is bound before the first one can run.
    BindHostOperations();

    for (int installed = 0; installed < count; installed++) {
        if (subhook_install(*handles[installed]) >= 0)
            continue;
        // Take out what is already in place. Should that fail too, keep
        // everything bound, so that the detours left in place stay sound.
        bool removed = true;
        for (int i = installed - 1; i >= 0; i--) {
            if (subhook_remove(*handles[i]) < 0)
                removed = false;
        }
        if (removed)
            Abandon(handles, count);
        snprintf(reason, reasonSize, "the hook kit could not put the detour of %s (%#lx) in place%s",
                 detours[installed].name, detours[installed].address,
                 removed ? "" : "; the detours already in place stay, with everything bound");
        return false;
    }
    // The handles are dropped here: the detours stay for the life of the process.
    return true;
}
