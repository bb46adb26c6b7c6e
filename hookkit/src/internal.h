// What the kit knows about a handle beyond the public calls, for its tests and
// its decoding tool.
#pragma once

#include <stdint.h>

#include "../include/subhook.h"
#include "steal.h"

namespace hookkit {

// Why the handle has no trampoline (REFUSE_NONE when it has one).
refusal_t refusal_of(subhook_t hook);

// Bytes taken from the source into the trampoline, and the trampoline's length.
int stolen_length(subhook_t hook);
int trampoline_length(subhook_t hook);

} // namespace hookkit
