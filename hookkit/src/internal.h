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

// Failures for the tests to inject into the kit's system calls: a countdown
// n > 0 makes the n-th call of that kind from now fail; with `sticky`, every
// later call of that kind fails as well (as under a policy that forbids it).
struct injected_faults_t {
    int map;     // mmap of new memory
    int protect; // mprotect
    int replace; // mremap of a prepared page over the code
    bool sticky;
};
extern injected_faults_t injected_faults;

} // namespace hookkit
