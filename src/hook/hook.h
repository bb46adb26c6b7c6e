// Load-time binding of the recorder to the host.
#pragma once

#include <cstddef>

#include "subhook.h"

// Prepares the detour of the host function at `address` to `func` and stores
// its handle through `hook`, null included. Returns the trampoline, or null
// when no detour or no trampoline could be made. Nothing is patched yet.
void *hook_function(subhook_t *hook, unsigned long address, void *func);

// The library's one entry, run once when it is loaded: checks that the
// program is the host (host_check.h), then installs the detours.
void Construct(void);

// Prepares and installs the four detours and binds the host operations and
// records; all or nothing. False when that failed, with one line of text in
// `reason` (nothing is then patched or bound, unless a detour could not be
// taken out again).
bool InstallDetours(char *reason, size_t reasonSize);
