// A hook kit that patches nothing and can be told to fail at any step, for
// the tests of the load-time binding.
#pragma once

#include <string>
#include <vector>

#include "subhook.h"

struct FakeKit {
    bool armed = false;             // unarmed, subhook_new refuses everything
    unsigned long failNew = 0;      // subhook_new gives null for this address
    unsigned long noTrampoline = 0; // a handle without trampoline for this address
    unsigned long failInstall = 0;  // subhook_install fails for this address
    bool failRemove = false;        // every subhook_remove fails
    std::vector<std::string> calls; // "new 0x...", "install 0x...", ...
    // Checked at every install: were the host operations bound by then?
    bool boundAtEveryInstall = true;
};

extern FakeKit fakeKit;

// Addresses whose detour is in place right now.
std::vector<unsigned long> FakeInstalled();
// Forgets every handle made so far.
void FakeReset();
// The trampoline the fake made for an address.
void *FakeTrampoline(unsigned long address);
