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

#ifndef SVR_VERSION
#define SVR_VERSION "(no release)" // a build of the tests, without the version
#endif

struct detour_t {
    const char *name;
    unsigned long address;
    void *replacement;
    void **trampoline; // the global that holds it
};

// Every host operation and record at its address (host_table.h).
static void BindHostOperations(void) {
#define HOST_BIND(name, ...) name = reinterpret_cast<name##_t>(ADDR_##name);
#define HOST_BIND_RECORD(name, type, ...) name = reinterpret_cast<type *>(ADDR_##name);
#define HOST_NOT_BOUND(...)
    HOST_FUNCTIONS(HOST_NOT_BOUND, HOST_BIND)
    HOST_RECORDS(HOST_BIND_RECORD)
#undef HOST_BIND
#undef HOST_BIND_RECORD
#undef HOST_NOT_BOUND
}

// Gives back every handle made (null ones included) and every binding, so
// that the host runs as it would without the library.
static void Abandon(const subhook_t handles[], int count) {
    for (int i = 0; i < count; i++)
        subhook_free(handles[i]);
    UnbindHost();
}

// SVR_DEBUG is set to anything but "" or "0".
static bool Debugging(void) {
    const char *debug = getenv("SVR_DEBUG");
    return debug != nullptr && debug[0] != '\0' && !(debug[0] == '0' && debug[1] == '\0');
}

static void Refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void Refuse(const char *format, ...) {
    if (!Debugging())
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
    if (!InstallDetours(reason, sizeof(reason))) {
        Refuse("%s", reason);
        return;
    }
    // So that an operator can tell "loaded and active" from "not loaded".
    if (Debugging())
        fprintf(stderr,
                "svr: installed: the detours of SV_Init, SV_Netchan_Transmit, SV_ExecuteClientMessage and "
                "VM_Call are in place; svr " SVR_VERSION ", %s\n",
                HOST_PIN_COUNT > 0 ? "pinned to its server build" : "not pinned to a server build");
}

bool InstallDetours(char *reason, size_t reasonSize) {
    // The detoured functions of host_table.h: the host's name and entry, the
    // recorder's replacement, and the host's global that gets the trampoline.
#define HOST_DETOUR(name, address, replacement)                                                                        \
    {#name, ADDR_##name, reinterpret_cast<void *>(&replacement), reinterpret_cast<void **>(&name)},
#define HOST_NOT_DETOURED(...)
    const detour_t detours[] = {HOST_FUNCTIONS(HOST_DETOUR, HOST_NOT_DETOURED)};
#undef HOST_DETOUR
#undef HOST_NOT_DETOURED
    constexpr int count = sizeof(detours) / sizeof(detours[0]);
    subhook_t handles[count] = {};

    // Prepare them all, in order, stopping at the first that yields no trampoline.
    int prepared = 0;
    for (; prepared < count; prepared++) {
        *detours[prepared].trampoline =
            hook_function(&handles[prepared], detours[prepared].address, detours[prepared].replacement);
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
        if (subhook_install(handles[installed]) >= 0)
            continue;
        // Take out what is already in place. Should that fail too, keep
        // everything bound, so that the detours left in place stay sound.
        bool removed = true;
        for (int i = installed - 1; i >= 0; i--) {
            if (subhook_remove(handles[i]) < 0)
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
