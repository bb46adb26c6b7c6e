// The public calls: handles and trampolines in memory of their own, and the
// patching of the source under a temporary writable (never executable) page.
#include "internal.h"
#include "maps.h"

#include <sys/mman.h>
#include <unistd.h>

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

namespace {

constexpr uintptr_t kPage = 4096;
// One page for the handle (read+write), one for the trampoline (read+execute).
constexpr size_t kHandleMapping = 2 * kPage;

bool readable(uintptr_t addr, size_t len) {
    return is_readable(addr, len);
}

bool same(const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t k = 0; k < n; k++)
        if (a[k] != b[k])
            return false;
    return true;
}

struct pages_t {
    uintptr_t page[2];
    int prot[2];
    int count;
};

bool protect_all(const pages_t &p, int prot_or_original) {
    bool ok = true;
    for (int k = 0; k < p.count; k++) {
        const int prot = prot_or_original >= 0 ? prot_or_original : p.prot[k];
        if (mprotect(reinterpret_cast<void *>(p.page[k]), kPage, prot) != 0)
            ok = false;
    }
    return ok;
}

void write_bytes(uintptr_t at, const uint8_t *bytes, size_t n) {
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(at);
    for (size_t k = 0; k < n; k++)
        p[k] = bytes[k];
}

bool page_holds(const pages_t &p, uintptr_t addr) {
    for (int k = 0; k < p.count; k++)
        if (addr - p.page[k] < kPage)
            return true;
    return false;
}

int patch_code(uintptr_t at, const uint8_t *bytes, const uint8_t *expect, size_t n);

// Replaces `expect` at `at` with `bytes`. The pages are made read+write only
// for the write and then given back exactly the protection they had. On any
// failure the code is left as it was and the result is negative.
int patch_code(uintptr_t at, const uint8_t *bytes, const uint8_t *expect, size_t n) {
    if (!same(reinterpret_cast<const uint8_t *>(at), expect, n))
        return -1;
    pages_t p;
    p.page[0] = at & ~(kPage - 1);
    p.page[1] = (at + n - 1) & ~(kPage - 1);
    p.count = p.page[1] == p.page[0] ? 1 : 2;
    for (int k = 0; k < p.count; k++) {
        mapping_t m;
        if (!find_mapping(p.page[k], &m))
            return -1;
        p.prot[k] = m.prot;
    }
    // While the pages are not executable nothing on them may run: not this
    // code, nor mprotect, which runs between the two changes.
    if (page_holds(p, reinterpret_cast<uintptr_t>(&patch_code)) ||
        page_holds(p, reinterpret_cast<uintptr_t>(&mprotect)))
        return -1;

    for (int k = 0; k < p.count; k++) {
        if (mprotect(reinterpret_cast<void *>(p.page[k]), kPage, PROT_READ | PROT_WRITE) != 0) {
            pages_t done = p;
            done.count = k;
            protect_all(done, -1);
            return -1;
        }
    }
    write_bytes(at, bytes, n);
    if (protect_all(p, -1))
        return 0;
    // The code cannot run with its old protection: undo the write and try again.
    if (protect_all(p, PROT_READ | PROT_WRITE))
        write_bytes(at, expect, n);
    protect_all(p, -1);
    return -1;
}

} // namespace

subhook_t subhook_new(void *src, void *dst, int flags) {
    if (src == nullptr || dst == nullptr || flags != 0)
        return nullptr;
    const uintptr_t from = reinterpret_cast<uintptr_t>(src);
    mapping_t code;
    if (!find_mapping(from, &code) || !(code.prot & PROT_EXEC))
        return nullptr;

    void *mem = mmap(nullptr, kHandleMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    subhook_t h = static_cast<subhook_t>(mem);
    h->src = from;
    h->dst = reinterpret_cast<uintptr_t>(dst);
    h->installed = false;
    h->trampoline = nullptr;
    h->trampoline_length = 0;
    h->length = 0;

    plan_t plan;
    h->refusal = plan_detour(from, code.hi, readable, &plan);
    if (h->refusal != REFUSE_NONE)
        return h;

    uint8_t *tramp = static_cast<uint8_t *>(mem) + kPage;
    h->trampoline_length = static_cast<int>(build_trampoline(plan, from, tramp, reinterpret_cast<uintptr_t>(tramp)));
    if (mprotect(tramp, kPage, PROT_READ | PROT_EXEC) != 0) {
        munmap(mem, kHandleMapping);
        return nullptr;
    }
    h->trampoline = tramp;
    h->length = plan.length;
    for (int k = 0; k < plan.length; k++)
        h->original[k] = reinterpret_cast<const uint8_t *>(from)[k];
    const uint32_t rel = static_cast<uint32_t>(h->dst - (from + kJumpLength));
    h->patch[0] = 0xE9;
    for (int k = 0; k < 4; k++)
        h->patch[1 + k] = static_cast<uint8_t>(rel >> (8 * k));
    for (int k = kJumpLength; k < plan.length; k++)
        h->patch[k] = 0x90;
    return h;
}

int subhook_install(subhook_t hook) {
    if (hook == nullptr)
        return -1;
    if (hook->trampoline == nullptr)
        return -2;
    if (hook->installed)
        return -3;
    if (patch_code(hook->src, hook->patch, hook->original, hook->length) != 0)
        return -4;
    hook->installed = true;
    return 0;
}

int subhook_remove(subhook_t hook) {
    if (hook == nullptr)
        return -1;
    if (!hook->installed)
        return -2;
    if (patch_code(hook->src, hook->original, hook->patch, hook->length) != 0)
        return -4;
    hook->installed = false;
    return 0;
}

void *subhook_get_trampoline(subhook_t hook) {
    return hook != nullptr ? hook->trampoline : nullptr;
}

void subhook_free(subhook_t hook) {
    if (hook == nullptr)
        return;
    if (hook->installed && subhook_remove(hook) != 0)
        return; // the jump still leads to code that may use the trampoline
    munmap(hook, kHandleMapping);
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
