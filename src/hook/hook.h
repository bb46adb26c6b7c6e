// Load-time binding of the recorder to the host.
#pragma once

#include "subhook.h"

// Prepares the detour of the host function at `address` to `func` and stores
// its handle through `hook`, null included. Returns the trampoline, or null
// when no detour or no trampoline could be made. Nothing is patched yet.
void *hook_function(subhook_t *hook, unsigned long address, void *func);

// The library's one entry, run once when it is loaded into the host.
void Construct(void);
