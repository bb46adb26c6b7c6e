/* The kit's header from C: it compiles as C, and a C program links the kit
 * and detours one of its own functions (which may share a page with the
 * kit's code: the page is replaced whole, never left unexecutable). */
#include <stdio.h>

#include "subhook.h"

static int (*original)(int);
static int entered;

__attribute__((noinline)) int times_three(int x) {
    return x * 3;
}

static int replacement(int x) {
    entered++;
    return original(x) + 1;
}

int main(void) {
    int (*volatile fn)(int) = times_three;
    subhook_t hook = subhook_new((void *)times_three, (void *)replacement, 0);
    int failed = 0;
    if (hook == NULL || subhook_get_trampoline(hook) == NULL) {
        fprintf(stderr, "times_three cannot be detoured\n");
        return 1;
    }
    original = (int (*)(int))subhook_get_trampoline(hook);
    const int r = subhook_install(hook);
    if (r != SUBHOOK_OK) {
        fprintf(stderr, "install: %s\n", subhook_result_text(r));
        return 1;
    }
    failed |= fn(5) != 16 || entered != 1;
    failed |= subhook_remove(hook) != SUBHOOK_OK;
    failed |= fn(5) != 15 || entered != 1;
    failed |= subhook_remove(hook) != SUBHOOK_ERROR_NOT_INSTALLED;
    subhook_free(hook);
    printf("%s\n", failed ? "FAILED" : "ok: the header is C, and a C program detours through it");
    return failed;
}
