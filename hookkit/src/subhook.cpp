// The public calls: handles and trampolines in memory of their own, and the
// patching of the source. A page of code is never written where it runs: its
// new contents are prepared in a fresh page, given the page's protection, and
// moved over it in one system call, so every page is at each moment either as
// it was or patched, and executable as before.
#include "internal.h"
#include "maps.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>

using namespace hookkit;

struct subhook_struct {
    uintptr_t src;
    uintptr_t dst;
    uint8_t length; // bytes stolen and patched
    bool installed;
    refusal_t refusal;
    uint8_t original[kMaxStolen];
    uint8_t patch[kMaxStolen];
    uint8_t *trampoline; // null for a refused function
    int trampoline_length;
};

namespace hookkit {
injected_faults_t injected_faults;
}

static constexpr uintptr_t kPage = 4096;
// One page for the handle (read+write), one for the trampoline (read+execute).
static constexpr size_t kHandleMapping = 2 * kPage;
static_assert(sizeof(subhook_struct) <= kPage && kMaxTrampoline <= kPage, "a page each");

// System calls are made from the kit's own code, not through the C library:
// the functions being patched may be the C library's own mprotect or mremap,
// and the kit must not depend on what is detoured.
static long raw_syscall(long nr, long a, long b, long c, long d, long e) {
    long ret;
    __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
    return ret;
}

static bool injected(int &countdown) {
    if (countdown > 0 && --countdown == 0) {
        if (injected_faults.sticky)
            countdown = 1; // fails again next time
        return true;
    }
    return false;
}

static void *sys_mmap(size_t len, int prot) {
    if (injected(injected_faults.map))
        return nullptr;
    // The old mmap call takes its six arguments from memory.
    const unsigned long args[6] = {
        0, len, static_cast<unsigned long>(prot), MAP_PRIVATE | MAP_ANONYMOUS, static_cast<unsigned long>(-1), 0};
    const long r = raw_syscall(SYS_mmap, reinterpret_cast<long>(args), 0, 0, 0, 0);
    return r < 0 && r > -4096 ? nullptr : reinterpret_cast<void *>(r);
}

static bool sys_mprotect(uintptr_t addr, size_t len, int prot) {
    if (injected(injected_faults.protect))
        return false;
    return raw_syscall(SYS_mprotect, static_cast<long>(addr), static_cast<long>(len), prot, 0, 0) == 0;
}

// Moves the pages at `from` over those at `to`, which they replace.
static bool sys_replace(uintptr_t from, uintptr_t to, size_t len) {
    if (injected(injected_faults.replace))
        return false;
    const long r = raw_syscall(SYS_mremap, static_cast<long>(from), static_cast<long>(len), static_cast<long>(len),
                               MREMAP_MAYMOVE | MREMAP_FIXED, static_cast<long>(to));
    return r == static_cast<long>(to);
}

static void sys_munmap(void *addr, size_t len) {
    raw_syscall(SYS_munmap, reinterpret_cast<long>(addr), static_cast<long>(len), 0, 0, 0);
}

const char *subhook_result_text(int result) {
    switch (result) {
    case SUBHOOK_OK: return "done";
    case SUBHOOK_ERROR_NULL_HANDLE: return "null handle";
    case SUBHOOK_ERROR_REFUSED: return "the function was refused: no trampoline";
    case SUBHOOK_ERROR_INSTALLED: return "the detour is installed already";
    case SUBHOOK_ERROR_NOT_INSTALLED: return "the detour is not installed";
    case SUBHOOK_ERROR_CHANGED: return "the code does not hold the bytes expected";
    case SUBHOOK_ERROR_MEMORY: return "the system refused a page change; nothing was changed";
    case SUBHOOK_ERROR_TORN: return "the patch is on the first of its two pages only";
    default: return "unknown result";
    }
}

static bool same(const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t k = 0; k < n; k++)
        if (a[k] != b[k])
            return false;
    return true;
}

static void copy(uint8_t *to, const uint8_t *from, size_t n) {
    for (size_t k = 0; k < n; k++)
        to[k] = from[k];
}

// Replaces `expect` at `at` with `bytes`, on the one or two pages they lie on.
// Each page gets a fresh copy with the change, under the page's protection,
// moved over it; for a patch over two pages of different protections (two
// moves) a copy of the first page as it was is kept to put back if the second
// move fails.
static int patch_code(uintptr_t at, const uint8_t *bytes, const uint8_t *expect, size_t n) {
    if (!same(reinterpret_cast<const uint8_t *>(at), expect, n))
        return SUBHOOK_ERROR_CHANGED;
    uintptr_t page[2];
    int prot[2];
    page[0] = at & ~(kPage - 1);
    page[1] = (at + n - 1) & ~(kPage - 1);
    const int count = page[1] == page[0] ? 1 : 2;
    for (int k = 0; k < count; k++) {
        mapping_t m;
        if (!find_mapping(page[k], &m) || !(m.prot & PROT_READ))
            return SUBHOOK_ERROR_MEMORY;
        prot[k] = m.prot;
    }
    // [new page 0][new page 1][page 0 as it was]
    uint8_t *mem = static_cast<uint8_t *>(sys_mmap(3 * kPage, PROT_READ | PROT_WRITE));
    if (mem == nullptr)
        return SUBHOOK_ERROR_MEMORY;
    uint8_t *const fresh = mem;
    uint8_t *const old_first = mem + 2 * kPage;
    copy(fresh, reinterpret_cast<const uint8_t *>(page[0]), count * kPage);
    copy(old_first, fresh, kPage);
    copy(fresh + (at - page[0]), bytes, n);

    int result = SUBHOOK_OK;
    const bool one_move = count == 1 || prot[0] == prot[1];
    bool ready = true;
    for (int k = 0; k < count && ready; k++)
        ready = sys_mprotect(reinterpret_cast<uintptr_t>(fresh) + k * kPage, kPage, prot[k]);
    if (ready && !one_move)
        ready = sys_mprotect(reinterpret_cast<uintptr_t>(old_first), kPage, prot[0]);
    if (!ready) {
        result = SUBHOOK_ERROR_MEMORY;
    } else if (one_move) {
        if (!sys_replace(reinterpret_cast<uintptr_t>(fresh), page[0], count * kPage))
            result = SUBHOOK_ERROR_MEMORY;
    } else if (!sys_replace(reinterpret_cast<uintptr_t>(fresh), page[0], kPage)) {
        result = SUBHOOK_ERROR_MEMORY;
    } else if (!sys_replace(reinterpret_cast<uintptr_t>(fresh) + kPage, page[1], kPage)) {
        const bool undone = sys_replace(reinterpret_cast<uintptr_t>(old_first), page[0], kPage);
        result = undone ? SUBHOOK_ERROR_MEMORY : SUBHOOK_ERROR_TORN;
    }
    sys_munmap(mem, 3 * kPage); // what was not moved
    return result;
}

subhook_t subhook_new(void *src, void *dst, int flags) {
    if (src == nullptr || dst == nullptr || flags != 0)
        return nullptr;
    const uintptr_t from = reinterpret_cast<uintptr_t>(src);
    mapping_t code;
    if (!find_mapping(from, &code) || !(code.prot & PROT_EXEC))
        return nullptr;

    void *mem = sys_mmap(kHandleMapping, PROT_READ | PROT_WRITE);
    if (mem == nullptr)
        return nullptr;
    subhook_t h = static_cast<subhook_t>(mem);
    h->src = from;
    h->dst = reinterpret_cast<uintptr_t>(dst);
    h->installed = false;
    h->trampoline = nullptr;
    h->trampoline_length = 0;
    h->length = 0;

    const uintptr_t region_end = code_region_end(from);
    const code_view_t view{region_end != 0 ? region_end : code.hi, symbol_end(from), is_readable, symbol_starts_at};
    plan_t plan;
    h->refusal = plan_detour(from, view, &plan);
    if (h->refusal != REFUSE_NONE)
        return h;

    uint8_t *tramp = static_cast<uint8_t *>(mem) + kPage;
    h->trampoline_length = static_cast<int>(build_trampoline(plan, from, tramp, reinterpret_cast<uintptr_t>(tramp)));
    if (!sys_mprotect(reinterpret_cast<uintptr_t>(tramp), kPage, PROT_READ | PROT_EXEC)) {
        sys_munmap(mem, kHandleMapping);
        return nullptr;
    }
    h->trampoline = tramp;
    h->length = plan.length;
    copy(h->original, reinterpret_cast<const uint8_t *>(from), plan.length);
    build_patch(from, h->dst, plan.length, h->patch);
    return h;
}

int subhook_install(subhook_t hook) {
    if (hook == nullptr)
        return SUBHOOK_ERROR_NULL_HANDLE;
    if (hook->trampoline == nullptr)
        return SUBHOOK_ERROR_REFUSED;
    if (hook->installed)
        return SUBHOOK_ERROR_INSTALLED;
    const int r = patch_code(hook->src, hook->patch, hook->original, hook->length);
    if (r == SUBHOOK_OK)
        hook->installed = true;
    return r;
}

int subhook_remove(subhook_t hook) {
    if (hook == nullptr)
        return SUBHOOK_ERROR_NULL_HANDLE;
    if (!hook->installed)
        return SUBHOOK_ERROR_NOT_INSTALLED;
    const int r = patch_code(hook->src, hook->original, hook->patch, hook->length);
    if (r == SUBHOOK_OK)
        hook->installed = false;
    return r;
}

void *subhook_get_trampoline(subhook_t hook) {
    return hook != nullptr ? hook->trampoline : nullptr;
}

void subhook_free(subhook_t hook) {
    if (hook == nullptr)
        return;
    if (hook->installed && subhook_remove(hook) != SUBHOOK_OK)
        return; // the jump still leads to code that may use the trampoline
    sys_munmap(hook, kHandleMapping);
}

namespace hookkit {
refusal_t refusal_of(subhook_t hook) {
    return hook != nullptr ? hook->refusal : REFUSE_NONE;
}
int stolen_length(subhook_t hook) {
    return hook != nullptr ? hook->length : 0;
}
int trampoline_length(subhook_t hook) {
    return hook != nullptr ? hook->trampoline_length : 0;
}
} // namespace hookkit
