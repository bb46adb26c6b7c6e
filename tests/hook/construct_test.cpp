// The load-time binding never leaves the host half bound: either all four
// detours are in place with their trampolines and every host operation is
// bound, or nothing is patched and nothing is bound.
#include <gtest/gtest.h>

#include "fake_subhook.h"
#include "hook.h"
#include "host/host.h"
#include "record/record.h"

namespace {

// Holds the addresses of the globals, not their values, so that TrampolineCount sees what they
// contain at the time it is called.
void *const kTrampolineGlobals[] = {&SV_Init, &SV_Netchan_Transmit, &SV_ExecuteClientMessage, &VM_Call};

// Counts the host globals that are not null: 12 operations plus svs and sv, so 14 when fully
// bound. A new entry here also changes the 14 expected below.
int BoundCount() {
    const void *bound[] = {reinterpret_cast<void *>(Cmd_AddCommand),
                           reinterpret_cast<void *>(Com_Printf),
                           reinterpret_cast<void *>(Cvar_Get),
                           reinterpret_cast<void *>(Cmd_Argc),
                           reinterpret_cast<void *>(Cmd_Argv),
                           reinterpret_cast<void *>(Info_ValueForKey),
                           reinterpret_cast<void *>(MSG_Init),
                           reinterpret_cast<void *>(MSG_WriteLong),
                           reinterpret_cast<void *>(MSG_WriteByte),
                           reinterpret_cast<void *>(MSG_WriteShort),
                           reinterpret_cast<void *>(MSG_WriteBigString),
                           reinterpret_cast<void *>(MSG_WriteDeltaEntity),
                           svs,
                           sv};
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
    // FakeInstalled lists hooks in the order they were created, so this also fixes the order in
    // which the detours are prepared; the failure tests below build on it.
    EXPECT_EQ((std::vector<unsigned long>{ADDR_SV_Init, ADDR_SV_Netchan_Transmit, ADDR_SV_ExecuteClientMessage,
                                          ADDR_VM_Call}),
              FakeInstalled());
    // The fake kit clears this flag if it finds a host global it samples still null during an
    // install. A detour can be entered as soon as it is in place, so binding has to come first.
    EXPECT_TRUE(fakeKit.boundAtEveryInstall);
    EXPECT_EQ(reinterpret_cast<void *>(SV_Init), FakeTrampoline(ADDR_SV_Init));
    EXPECT_EQ(reinterpret_cast<void *>(SV_Netchan_Transmit), FakeTrampoline(ADDR_SV_Netchan_Transmit));
    EXPECT_EQ(reinterpret_cast<void *>(SV_ExecuteClientMessage), FakeTrampoline(ADDR_SV_ExecuteClientMessage));
    EXPECT_EQ(reinterpret_cast<void *>(VM_Call), FakeTrampoline(ADDR_VM_Call));

    // The operations are only compared with their fixed addresses, never called: in this program
    // no host code lies there.
    EXPECT_EQ(reinterpret_cast<unsigned long>(Cmd_AddCommand), ADDR_Cmd_AddCommand);
    EXPECT_EQ(reinterpret_cast<unsigned long>(Com_Printf), ADDR_Com_Printf);
    EXPECT_EQ(reinterpret_cast<unsigned long>(Cvar_Get), ADDR_Cvar_Get);
    EXPECT_EQ(reinterpret_cast<unsigned long>(Cmd_Argc), ADDR_Cmd_Argc);
    EXPECT_EQ(reinterpret_cast<unsigned long>(Cmd_Argv), ADDR_Cmd_Argv);
    EXPECT_EQ(reinterpret_cast<unsigned long>(Info_ValueForKey), ADDR_Info_ValueForKey);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_Init), ADDR_MSG_Init);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_WriteLong), ADDR_MSG_WriteLong);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_WriteByte), ADDR_MSG_WriteByte);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_WriteShort), ADDR_MSG_WriteShort);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_WriteBigString), ADDR_MSG_WriteBigString);
    EXPECT_EQ(reinterpret_cast<unsigned long>(MSG_WriteDeltaEntity), ADDR_MSG_WriteDeltaEntity);
    EXPECT_EQ(reinterpret_cast<unsigned long>(svs), ADDR_svs);
    EXPECT_EQ(reinterpret_cast<unsigned long>(sv), ADDR_sv);
}

// A detour that cannot be prepared, or prepared without a trampoline, at any
// of the four positions: nothing is installed, nothing bound, every
// trampoline global null, and the handles already made are given back.
TEST_F(Binding, FailureWhilePreparingPatchesAndBindsNothing) {
    const unsigned long addresses[] = {ADDR_SV_Init, ADDR_SV_Netchan_Transmit, ADDR_SV_ExecuteClientMessage,
                                       ADDR_VM_Call};
    // Two kinds of failure at four positions make eight cases. In the first kind subhook_new gives
    // no handle; in the second the handle exists, but its trampoline is null.
    for (bool withoutTrampoline : {false, true}) {
        for (unsigned long address : addresses) {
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
            // The kit logs an install before deciding whether it succeeds, so this rules out even
            // a failed attempt.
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
