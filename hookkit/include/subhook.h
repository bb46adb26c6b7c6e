// hookkit: inline detours of 32-bit x86 functions.
//
// A detour overwrites the first instructions of a function with a jump to a
// replacement; the trampoline runs those instructions, relocated, and jumps
// back into the function, so the replacement can still call the original.
//
// Threads: none of this is safe against another thread running the code being
// patched. The recorder installs its detours from its load-time constructor,
// before the host has started any thread, and that is the only use intended.
#pragma once

typedef struct subhook_struct *subhook_t;

// Prepares a detour of the function at `src` to `dst` (flags must be 0).
// Nothing is patched yet. Gives null, with nothing changed, when `src` is not
// in mapped executable memory or memory for the handle cannot be had. Gives a
// handle without trampoline when the function's first instructions cannot be
// moved safely (the function is "refused"); such a handle cannot be installed.
subhook_t subhook_new(void *src, void *dst, int flags);

// Writes the jump at the source. 0 on success; negative for a null handle, a
// handle without trampoline, one already installed, source bytes that changed
// since subhook_new, or a failing page protection change (nothing is left
// patched then). Page protections are put back exactly as they were.
int subhook_install(subhook_t hook);

// Puts the original bytes back. 0 on success; negative for a null handle, one
// not installed, a source no longer holding our jump, or a failing page
// protection change.
int subhook_remove(subhook_t hook);

// The entry that runs the original function; null for a null handle or when
// no trampoline could be made.
void *subhook_get_trampoline(subhook_t hook);

// Releases a handle, removing the detour first when it is installed. When the
// removal fails the handle's memory is kept, since the jump still leads to code
// that may call the trampoline. Null is fine.
void subhook_free(subhook_t hook);
