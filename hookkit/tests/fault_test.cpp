// Failing system calls (injected into the kit's own: hookkit::injected_faults):
// null or a negative result that tells what happened, every page either as it
// was or patched and executable, and no crash.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "internal.h"
#include "testutil.h"

namespace {

void *g_tramp;
int g_entered;
extern "C" int repl_fault_add(int a, int b) {
    g_entered++;
    return reinterpret_cast<int (*)(int, int)>(g_tramp)(a, b);
}

enum op_t { OP_NEW, OP_INSTALL, OP_REMOVE };

struct fault_case {
    const char *what;
    op_t op;
    hookkit::injected_faults_t faults; // which call of each kind fails, from the operation's start
    int result;                        // of install / remove
};

class Faults : public ::testing::TestWithParam<fault_case> {
  protected:
    void TearDown() override { hookkit::injected_faults = {}; }
};

TEST_P(Faults, FailIsReportedAndChangesNothing) {
    const fault_case &c = GetParam();
    int (*fn)(int, int) = fx_Os_add;
    const std::vector<uint8_t> original = bytes_at(vp(fn), 16);
    const std::string perms = perms_at(vp(fn));

    if (c.op == OP_NEW) {
        hookkit::injected_faults = c.faults;
        EXPECT_EQ(subhook_new(vp(fn), vp(repl_fault_add), 0), nullptr);
        EXPECT_EQ(bytes_at(vp(fn), 16), original);
        return;
    }

    subhook_t h = subhook_new(vp(fn), vp(repl_fault_add), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    g_tramp = subhook_get_trampoline(h);
    if (c.op == OP_REMOVE) {
        ASSERT_EQ(subhook_install(h), 0);
    }
    const std::vector<uint8_t> before = bytes_at(vp(fn), 16);

    hookkit::injected_faults = c.faults;
    EXPECT_EQ(c.op == OP_INSTALL ? subhook_install(h) : subhook_remove(h), c.result);
    hookkit::injected_faults = {};
    EXPECT_EQ(bytes_at(vp(fn), 16), before);
    EXPECT_EQ(perms_at(vp(fn)), perms);
    EXPECT_EQ(writable_executable_mappings(), "");

    // The detour is in place exactly when it was before the failed call.
    g_entered = 0;
    EXPECT_EQ(fn(1, 2), 7);
    EXPECT_EQ(g_entered, c.op == OP_REMOVE ? 1 : 0);

    // The same call goes through once the system allows it again.
    EXPECT_EQ(c.op == OP_INSTALL ? subhook_install(h) : subhook_remove(h), 0);
    subhook_free(h);
    EXPECT_EQ(bytes_at(vp(fn), 16), original);
}

constexpr int kMemory = SUBHOOK_ERROR_MEMORY;
INSTANTIATE_TEST_SUITE_P(
    SystemCalls, Faults,
    ::testing::Values(fault_case{"new_mmap", OP_NEW, {1, 0, 0, false}, 0},
                      fault_case{"new_mprotect_of_trampoline", OP_NEW, {0, 1, 0, false}, 0},
                      fault_case{"install_mmap_of_the_copy", OP_INSTALL, {1, 0, 0, false}, kMemory},
                      fault_case{"install_protecting_the_copy", OP_INSTALL, {0, 1, 0, false}, kMemory},
                      fault_case{"install_never_executable_again", OP_INSTALL, {0, 1, 0, true}, kMemory},
                      fault_case{"install_replacing_the_page", OP_INSTALL, {0, 0, 1, false}, kMemory},
                      fault_case{"install_replacing_forbidden", OP_INSTALL, {0, 0, 1, true}, kMemory},
                      fault_case{"remove_mmap_of_the_copy", OP_REMOVE, {1, 0, 0, false}, kMemory},
                      fault_case{"remove_protecting_the_copy", OP_REMOVE, {0, 1, 0, false}, kMemory},
                      fault_case{"remove_never_executable_again", OP_REMOVE, {0, 1, 0, true}, kMemory},
                      fault_case{"remove_replacing_the_page", OP_REMOVE, {0, 0, 1, false}, kMemory},
                      fault_case{"remove_replacing_forbidden", OP_REMOVE, {0, 0, 1, true}, kMemory}),
    [](const ::testing::TestParamInfo<fault_case> &info) { return std::string(info.param.what); });

// A function whose first instructions straddle two pages, with failures
// injected into the kit's system calls.
class FaultsStraddling : public Straddle {
  protected:
    void TearDown() override {
        hookkit::injected_faults = {};
        Straddle::TearDown();
    }
};

// Fails each call of an install in turn: the result names what happened, and
// each page is as it was or patched, with its protection.
TEST_F(FaultsStraddling, EachPageAsItWasOrPatched) {
    struct step {
        const char *what;
        hookkit::injected_faults_t faults;
        int result;
        bool first_patched;
    };
    const step steps[] = {
        {"the second page's copy cannot be protected", {0, 2, 0, false}, SUBHOOK_ERROR_MEMORY, false},
        {"the first page's old copy cannot be protected", {0, 3, 0, false}, SUBHOOK_ERROR_MEMORY, false},
        {"the first page cannot be replaced", {0, 0, 1, false}, SUBHOOK_ERROR_MEMORY, false},
        {"the second page cannot be replaced: the first is put back", {0, 0, 2, false}, SUBHOOK_ERROR_MEMORY, false},
        {"nor the first put back", {0, 0, 2, true}, SUBHOOK_ERROR_TORN, true},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        protect(PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE);
        memcpy(fn, kBody, sizeof kBody);
        protect(PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
        subhook_t h = subhook_new(fn, vp(repl_fault_add), 0);
        ASSERT_NE(subhook_get_trampoline(h), nullptr);
        // Pages that differ need a move each.
        protect(PROT_READ | PROT_EXEC, PROT_READ);
        hookkit::injected_faults = s.faults;
        EXPECT_EQ(subhook_install(h), s.result) << subhook_result_text(s.result);
        hookkit::injected_faults = {};
        EXPECT_EQ(perms_at(mem), "r-xp");
        EXPECT_EQ(perms_at(mem + page), "r--p");
        EXPECT_EQ(writable_executable_mappings(), "");
        EXPECT_EQ(bytes_at(fn + 2, 7), bytes_at(kBody + 2, 7)); // the second page as it was
        if (s.first_patched)
            EXPECT_EQ(fn[0], 0xE9);
        else
            EXPECT_EQ(bytes_at(fn, 2), bytes_at(kBody, 2));
        subhook_free(h);
    }
}

// Both pages executable: one move replaces both, so there is nothing between.
TEST_F(FaultsStraddling, OneMoveForPagesAlike) {
    protect(PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
    subhook_t h = subhook_new(fn, vp(repl_fault_add), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    hookkit::injected_faults = {0, 0, 1, true};
    EXPECT_EQ(subhook_install(h), SUBHOOK_ERROR_MEMORY);
    hookkit::injected_faults = {};
    EXPECT_EQ(bytes_at(fn, sizeof kBody), bytes_at(kBody, sizeof kBody));
    EXPECT_EQ(perms_at(mem), "r-xp");
    EXPECT_EQ(perms_at(mem + page), "r-xp");
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(fn)(1), 2);
    ASSERT_EQ(subhook_install(h), SUBHOOK_OK);
    EXPECT_EQ(fn[0], 0xE9);
    subhook_free(h);
    EXPECT_EQ(bytes_at(fn, sizeof kBody), bytes_at(kBody, sizeof kBody));
}

} // namespace
