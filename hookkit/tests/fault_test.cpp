// A failing mmap or mprotect: null or a negative result, the code and its page
// protections as they were, and no crash. The failures come from the
// interposed mmap / mprotect of this program (interpose.cpp).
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
    int fail_mmap;     // which mmap call from the operation's start fails, 0 none
    int fail_mprotect; // the same for mprotect
};

class Faults : public ::testing::TestWithParam<fault_case> {
  protected:
    void TearDown() override { hk_fail_mmap = hk_fail_mprotect = 0; }
};

TEST_P(Faults, FailIsReportedAndChangesNothing) {
    const fault_case &c = GetParam();
    int (*fn)(int, int) = fx_Os_add;
    const std::vector<uint8_t> original = bytes_at(vp(fn), 16);
    const std::string perms = perms_at(vp(fn));

    if (c.op == OP_NEW) {
        hk_fail_mmap = c.fail_mmap;
        hk_fail_mprotect = c.fail_mprotect;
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

    hk_fail_mprotect = c.fail_mprotect;
    EXPECT_LT(c.op == OP_INSTALL ? subhook_install(h) : subhook_remove(h), 0);
    hk_fail_mprotect = 0;
    EXPECT_EQ(bytes_at(vp(fn), 16), before);
    EXPECT_EQ(perms_at(vp(fn)), perms);
    EXPECT_EQ(writable_executable_mappings(), "");

    // The detour is in place exactly when it was before the failed call.
    g_entered = 0;
    EXPECT_EQ(fn(1, 2), 7);
    EXPECT_EQ(g_entered, c.op == OP_REMOVE ? 1 : 0);

    // The same call goes through once mprotect works again.
    EXPECT_EQ(c.op == OP_INSTALL ? subhook_install(h) : subhook_remove(h), 0);
    subhook_free(h);
    EXPECT_EQ(bytes_at(vp(fn), 16), original);
}

INSTANTIATE_TEST_SUITE_P(MmapMprotect, Faults,
                         ::testing::Values(fault_case{"new_mmap", OP_NEW, 1, 0},
                                           fault_case{"new_mprotect_of_trampoline", OP_NEW, 0, 1},
                                           fault_case{"install_making_source_writable", OP_INSTALL, 0, 1},
                                           fault_case{"install_restoring_protection", OP_INSTALL, 0, 2},
                                           fault_case{"remove_making_source_writable", OP_REMOVE, 0, 1},
                                           fault_case{"remove_restoring_protection", OP_REMOVE, 0, 2}),
                         [](const ::testing::TestParamInfo<fault_case> &info) { return std::string(info.param.what); });

// A patch over two pages: the second page's change fails, the first is put back.
TEST(FaultsStraddling, SecondPageFailingRestoresTheFirst) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t *mem =
        static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    static const uint8_t body[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x40, 0x5D, 0xC3};
    uint8_t *fn = mem + page - 2;
    memcpy(fn, body, sizeof body);
    ASSERT_EQ(mprotect(mem, 2 * page, PROT_READ | PROT_EXEC), 0);

    subhook_t h = subhook_new(fn, vp(repl_fault_add), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    hk_fail_mprotect = 2; // the first page is made writable, the second is not
    EXPECT_LT(subhook_install(h), 0);
    hk_fail_mprotect = 0;
    EXPECT_EQ(bytes_at(fn, sizeof body), bytes_at(body, sizeof body));
    EXPECT_EQ(perms_at(mem), "r-xp");
    EXPECT_EQ(perms_at(mem + page), "r-xp");
    EXPECT_EQ(reinterpret_cast<int (*)(int)>(fn)(1), 2);
    subhook_free(h);
    munmap(mem, 2 * page);
}

} // namespace
