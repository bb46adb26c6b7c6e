// The load-time binding never leaves the host half bound: either all four
// detours are in place with their trampolines and every host operation is
// bound, or nothing is patched and nothing is bound.
#include <gtest/gtest.h>

#include "fake_subhook.h"
#include "hook.h"
#include "host/host.h"
#include "record/record.h"

namespace {

// The host's functions and records, from the one table (host_table.h).
#define DETOURED_GLOBAL(name, address, replacement) reinterpret_cast<void *>(&name),
#define DETOURED_ADDRESS(name, address, replacement) ADDR_##name,
#define NOT_DETOURED(name, address)
#define NOT_BOUND(name, address, replacement)
#define BOUND_NOW(name, address) reinterpret_cast<void *>(name),
#define BOUND_ADDRESS(name, address) ADDR_##name,
#define RECORD_NOW(name, type, address, size) reinterpret_cast<void *>(name),
#define RECORD_ADDRESS(name, type, address, size) ADDR_##name,

void *const kTrampolineGlobals[] = {HOST_FUNCTIONS(DETOURED_GLOBAL, NOT_DETOURED)};
const std::vector<unsigned long> kDetouredAddresses = {HOST_FUNCTIONS(DETOURED_ADDRESS, NOT_DETOURED)};

// What the bound functions and records hold now, and their addresses.
std::vector<const void *> BoundNow() {
    return {HOST_FUNCTIONS(NOT_BOUND, BOUND_NOW) HOST_RECORDS(RECORD_NOW)};
}
const std::vector<unsigned long> kBoundAddresses = {HOST_FUNCTIONS(NOT_BOUND, BOUND_ADDRESS)
                                                        HOST_RECORDS(RECORD_ADDRESS)};

int BoundCount() {
    const std::vector<const void *> bound = BoundNow();
    int count = 0;
    for (const void *p : bound)
        count += p != nullptr;
    return count;
}

int TrampolineCount() {
    int count = 0;
    for (void *global : kTrampolineGlobals)
        count += *static_cast<void **>(global) != nullptr;
    return count;
}

// Installs as the constructor does once the program has passed the checks.
bool Install() {
    char reason[200];
    return InstallDetours(reason, sizeof(reason));
}

// Starts each test unbound, with a fresh kit and an empty pool. Tests that go through several
// cases call SetUp again between them, so it must undo all that an earlier case left.
class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        UnbindHost();
        fakeKit = FakeKit{};
        // Unless armed, the fake kit refuses every new hook.
        fakeKit.armed = true;
        FakeReset();
    }
    void TearDown() override { UnbindHost(); }
};

TEST_F(Binding, AllFourDetoursInPlaceWithEverythingBoundFirst) {
    EXPECT_TRUE(Install());
    EXPECT_EQ(kDetouredAddresses, FakeInstalled());
    ASSERT_EQ(kDetouredAddresses.size(), 4u);
    EXPECT_TRUE(fakeKit.boundAtEveryInstall);
    for (size_t i = 0; i < kDetouredAddresses.size(); i++)
        EXPECT_EQ(*static_cast<void **>(kTrampolineGlobals[i]), FakeTrampoline(kDetouredAddresses[i]))
            << std::hex << kDetouredAddresses[i];

    const std::vector<const void *> bound = BoundNow();
    ASSERT_EQ(bound.size(), kBoundAddresses.size());
    EXPECT_EQ(bound.size(), 14u); // twelve operations and two records
    for (size_t i = 0; i < bound.size(); i++)
        EXPECT_EQ(reinterpret_cast<unsigned long>(bound[i]), kBoundAddresses[i]) << std::hex << kBoundAddresses[i];
}

// A detour that cannot be prepared, or prepared without a trampoline, at any
// of the four positions: nothing is installed, nothing bound, every
// trampoline global null, and the handles already made are given back.
TEST_F(Binding, FailureWhilePreparingPatchesAndBindsNothing) {
    for (bool withoutTrampoline : {false, true}) {
        for (unsigned long address : kDetouredAddresses) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << address << (withoutTrampoline ? " no trampoline" : " no handle"));
            SetUp();
            if (withoutTrampoline)
                fakeKit.noTrampoline = address;
            else
                fakeKit.failNew = address;
            EXPECT_FALSE(Install());
            EXPECT_TRUE(FakeInstalled().empty());
            EXPECT_EQ(0, TrampolineCount());
            EXPECT_EQ(0, BoundCount());
            for (const std::string &call : fakeKit.calls)
                EXPECT_EQ(std::string::npos, call.find("install")) << call;
        }
    }
}

TEST_F(Binding, FailedInstallTakesOutTheDetoursAlreadyInPlace) {
    // The third of four: SV_Init and SV_Netchan_Transmit are already in place when this one fails,
    // and both have to come out again.
    fakeKit.failInstall = ADDR_SV_ExecuteClientMessage;
    EXPECT_FALSE(Install());
    EXPECT_TRUE(FakeInstalled().empty());
    EXPECT_EQ(0, TrampolineCount());
    EXPECT_EQ(0, BoundCount());
    EXPECT_TRUE(fakeKit.boundAtEveryInstall);
}

// Should a detour fail to come out again, it stays usable: its replacement
// still finds its trampoline and every host operation bound.
TEST_F(Binding, DetourThatCannotBeRemovedStaysSound) {
    // The last of four fails, so three are in place, and with failRemove none of them can be taken
    // out.
    fakeKit.failInstall = ADDR_VM_Call;
    fakeKit.failRemove = true;
    EXPECT_FALSE(Install());
    EXPECT_EQ(3u, FakeInstalled().size());
    // All four trampolines stay, that of VM_Call included, although its detour never went in:
    // nothing is unbound while a detour remains.
    EXPECT_EQ(4, TrampolineCount());
    EXPECT_EQ(14, BoundCount());
}

// Covers both stages, preparing and putting in place, as each has its own wording. The SetUp
// between them clears failNew, which would otherwise stop the second attempt at the first stage.
TEST_F(Binding, FailuresSayWhichDetour) {
    char reason[200];
    fakeKit.failNew = ADDR_SV_Netchan_Transmit;
    EXPECT_FALSE(InstallDetours(reason, sizeof(reason)));
    EXPECT_STREQ(reason, "the hook kit could not prepare the detour of SV_Netchan_Transmit (0x8059f70)");
    SetUp();
    fakeKit.failInstall = ADDR_VM_Call;
    EXPECT_FALSE(InstallDetours(reason, sizeof(reason)));
    EXPECT_STREQ(reason, "the hook kit could not put the detour of VM_Call (0x8087680) in place");
}

// This test program is not the host: the constructor asks the kit for
// nothing, binds nothing, and says why only when SVR_DEBUG is set.
TEST_F(Binding, ConstructorInAProgramThatIsNotTheHostTouchesNothing) {
    // Unset, empty and "0" mean quiet; "1" and "yes" stand for other values, which mean verbose.
    // The cast gives the list one element type, which a bare nullptr beside string literals would
    // not.
    for (const char *debug : {static_cast<const char *>(nullptr), "", "0", "1", "yes"}) {
        SCOPED_TRACE(debug ? debug : "unset");
        SetUp();
        if (debug)
            setenv("SVR_DEBUG", debug, 1);
        else
            unsetenv("SVR_DEBUG");
        testing::internal::CaptureStderr();
        Construct();
        const std::string err = testing::internal::GetCapturedStderr();
        // Cleared before the checks, so that the setting does not reach later tests.
        unsetenv("SVR_DEBUG");
        EXPECT_TRUE(fakeKit.calls.empty());
        EXPECT_EQ(0, TrampolineCount());
        EXPECT_EQ(0, BoundCount());
        const bool verbose = debug != nullptr && std::string(debug) != "" && std::string(debug) != "0";
        if (verbose) {
            EXPECT_EQ(err.rfind("svr: not installed: ", 0), 0u) << err;
            // The first newline is also the last character, so the message is exactly one line.
            // Empty text would pass this check alone, as both sides would be npos, but it fails
            // the one before.
            EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Does without the fixture, as hook_function is called directly, and so resets the kit itself.
TEST(BindingHelper, StoresTheHandleAtOnceNullIncluded) {
    fakeKit = FakeKit{};
    fakeKit.armed = true;
    FakeReset();
    // Starts as a non-null dummy, so that the null stored after a failed subhook_new can be told
    // from a handle left untouched.
    subhook_t handle = reinterpret_cast<subhook_t>(1);
    fakeKit.failNew = 0x1234;
    EXPECT_EQ(nullptr, hook_function(&handle, 0x1234, nullptr));
    EXPECT_EQ(nullptr, handle);

    fakeKit.noTrampoline = 0x2345;
    EXPECT_EQ(nullptr, hook_function(&handle, 0x2345, nullptr));
    // Without a trampoline the result is null, yet the handle is stored: the caller needs it to
    // free the hook.
    EXPECT_NE(nullptr, handle);

    EXPECT_EQ(FakeTrampoline(0x3456), nullptr);
    void *trampoline = hook_function(&handle, 0x3456, nullptr);
    EXPECT_NE(nullptr, trampoline);
    EXPECT_EQ(FakeTrampoline(0x3456), trampoline);
    EXPECT_TRUE(FakeInstalled().empty()); // preparing patches nothing
}

} // namespace
