/*
 * Imitates the subhook library with a fixed pool of records, so that detours can be prepared,
 * installed and removed without patching any code. The settings in fakeKit choose which address
 * fails and how, and its call log shows what was asked for. FakeReset only empties the pool:
 * fakeKit has to be reset separately, and older handles must not be used afterwards.
 */
#include "fake_subhook.h"

#include <cstdio>

#include "host/host.h"

FakeKit fakeKit;

struct subhook_struct {
    unsigned long source;
    bool installed;
    bool freed;
    char trampoline[16]; // never run: only its address matters
};

namespace {

subhook_struct pool[16];
int used;

std::string Call(const char *what, unsigned long address) {
    char text[64];
    snprintf(text, sizeof text, "%s 0x%lx", what, address);
    return text;
}

} // namespace

std::vector<unsigned long> FakeInstalled() {
    std::vector<unsigned long> result;
    for (int i = 0; i < used; i++)
        if (pool[i].installed && !pool[i].freed)
            result.push_back(pool[i].source);
    return result;
}

void *FakeTrampoline(unsigned long address) {
    // Newest first, so that an address hooked twice gives its latest trampoline; freed hooks count
    // too.
    for (int i = used - 1; i >= 0; i--)
        if (pool[i].source == address)
            return pool[i].trampoline;
    return nullptr;
}

subhook_t subhook_new(void *src, void * /*dst*/, int /*flags*/) {
    const unsigned long address = reinterpret_cast<unsigned long>(src);
    // The pool holds 16 hooks. A refused request is not logged.
    if (!fakeKit.armed || address == fakeKit.failNew || used == 16)
        return nullptr;
    fakeKit.calls.push_back(Call("new", address));
    subhook_struct *hook = &pool[used++];
    *hook = subhook_struct{address, false, false, {}};
    return hook;
}

int subhook_install(subhook_t hook) {
    if (hook == nullptr)
        return -1;
    fakeKit.calls.push_back(Call("install", hook->source));
    // Four globals serve as a sample of the whole binding.
    if (Com_Printf == nullptr || svs == nullptr || sv == nullptr || MSG_WriteDeltaEntity == nullptr)
        fakeKit.boundAtEveryInstall = false;
    if (hook->source == fakeKit.failInstall || hook->source == fakeKit.noTrampoline)
        return -1;
    hook->installed = true;
    return 0;
}

int subhook_remove(subhook_t hook) {
    if (hook == nullptr || !hook->installed)
        return -1;
    fakeKit.calls.push_back(Call("remove", hook->source));
    if (fakeKit.failRemove)
        return -1;
    hook->installed = false;
    return 0;
}

void *subhook_get_trampoline(subhook_t hook) {
    if (hook == nullptr || hook->source == fakeKit.noTrampoline)
        return nullptr;
    return hook->trampoline;
}

void subhook_free(subhook_t hook) {
    if (hook == nullptr)
        return;
    fakeKit.calls.push_back(Call("free", hook->source));
    // Only marks the record; its slot is not reused before FakeReset.
    hook->freed = true;
}

void FakeReset() {
    used = 0;
}
