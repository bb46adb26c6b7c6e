/* hookkit: inline detours of 32-bit x86 functions.
 *
 * A detour overwrites the first instructions of a function with a jump to a
 * replacement; the trampoline runs those instructions, relocated, and jumps
 * back into the function, so the replacement can still call the original.
 *
 * Threads: none of this is safe against another thread running the code being
 * patched. The recorder installs its detours from its load-time constructor,
 * before the host has started any thread, and that is the only use intended.
 */
#ifndef HOOKKIT_SUBHOOK_H
#define HOOKKIT_SUBHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct subhook_struct *subhook_t;

/* Results of subhook_install and subhook_remove: 0, or one of the negative
 * values below; subhook_result_text names each. */
enum subhook_result {
    SUBHOOK_OK = 0,
    SUBHOOK_ERROR_NULL_HANDLE = -1,   /* a null handle */
    SUBHOOK_ERROR_REFUSED = -2,       /* no trampoline: the function was refused */
    SUBHOOK_ERROR_INSTALLED = -3,     /* install: the detour is in place already */
    SUBHOOK_ERROR_NOT_INSTALLED = -4, /* remove: the detour is not in place */
    SUBHOOK_ERROR_CHANGED = -5,       /* the source does not hold the bytes expected */
    SUBHOOK_ERROR_MEMORY = -6,        /* the system refused to map, protect or replace a page; nothing changed */
    SUBHOOK_ERROR_TORN = -7           /* a patch over two pages could be put on the first only and not taken
                                         back: that page holds it (and runs), the second is as it was */
};

/* A short text for a result of subhook_install or subhook_remove. */
const char *subhook_result_text(int result);

/* Prepares a detour of the function at `src` to `dst` (flags must be 0).
 * Nothing is patched yet. Gives null, with nothing changed, when `src` is not
 * in mapped executable memory or memory for the handle cannot be had. Gives a
 * handle without trampoline when the function's first instructions cannot be
 * moved safely (the function is "refused"); such a handle cannot be installed. */
subhook_t subhook_new(void *src, void *dst, int flags);

/* Writes the jump at the source. 0 on success, else a negative result (see
 * above); on failure nothing is left patched but as SUBHOOK_ERROR_TORN says.
 * Each page keeps the protection it had and is executable throughout. */
int subhook_install(subhook_t hook);

/* Puts the original bytes back. 0 on success, else a negative result; on
 * failure the detour stays in place but as SUBHOOK_ERROR_TORN says. */
int subhook_remove(subhook_t hook);

/* The entry that runs the original function; null for a null handle or when
 * no trampoline could be made. */
void *subhook_get_trampoline(subhook_t hook);

/* Releases a handle, removing the detour first when it is installed. When the
 * removal fails the handle's memory is kept, since the jump still leads to code
 * that may call the trampoline. Null is fine. */
void subhook_free(subhook_t hook);

#ifdef __cplusplus
}
#endif

#endif
