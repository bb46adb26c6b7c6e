// Detours that run: compiled fixtures of every variant, hand-written starts,
// C library functions with a pc thunk call; refusals; memory and protections.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "internal.h"
#include "maps.h"
#include "steal.h"
#include "testutil.h"

namespace {

// The trampoline of the detour in place and how often its replacement ran.
// One detour at a time.
void *g_tramp;
int g_entered;

template <typename F>
F *tramp() {
    return reinterpret_cast<F *>(g_tramp);
}

extern "C" {
int repl_add(int a, int b) {
    g_entered++;
    return tramp<int(int, int)>()(a, b);
}
int repl_sum(const int *p, int n) {
    g_entered++;
    return tramp<int(const int *, int)>()(p, n);
}
void repl_store(int v) {
    g_entered++;
    tramp<void(int)>()(v);
}
int repl_int(int x) {
    g_entered++;
    return tramp<int(int)>()(x);
}
int repl_void_int(void) {
    g_entered++;
    return tramp<int(void)>()();
}
void repl_void(void) {
    g_entered++;
    tramp<void(void)>()();
}
double repl_scale(double x, int k) {
    g_entered++;
    return tramp<double(double, int)>()(x, k);
}
size_t repl_length(const char *s) {
    g_entered++;
    return tramp<size_t(const char *)>()(s);
}
typedef __attribute__((regparm(1))) int regparm_fn(int);
__attribute__((regparm(1))) int repl_regparm(int x) {
    g_entered++;
    return tramp<regparm_fn>()(x);
}
}

// Hooks `fn` with `repl`, checks that a call enters the replacement and gives
// what the unhooked function gave (`call` makes the call and returns what to
// compare, effects included), and that removing puts back bytes and
// protections exactly.
template <typename F, typename Call>
void expect_detour(const char *what, F *fn, F *repl, Call call) {
    SCOPED_TRACE(what);
    const auto expected = call(fn);
    const std::vector<uint8_t> before = bytes_at(vp(fn), hookkit::kMaxStolen);
    const std::string perms = perms_at(vp(fn));

    subhook_t h = subhook_new(vp(fn), vp(repl), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(subhook_get_trampoline(h), nullptr) << hookkit::refusal_name(hookkit::refusal_of(h));
    g_tramp = subhook_get_trampoline(h);
    g_entered = 0;
    ASSERT_EQ(subhook_install(h), 0);
    EXPECT_EQ(bytes_at(vp(fn), 1)[0], 0xE9);
    EXPECT_EQ(perms_at(vp(fn)), perms);
    EXPECT_EQ(writable_executable_mappings(), "");

    g_entered = 0; // fopen in the checks above runs open too
    const auto got = call(fn);
    EXPECT_EQ(g_entered, 1);
    EXPECT_EQ(got, expected);

    ASSERT_EQ(subhook_remove(h), 0);
    EXPECT_EQ(bytes_at(vp(fn), hookkit::kMaxStolen), before);
    EXPECT_EQ(perms_at(vp(fn)), perms);
    g_entered = 0;
    EXPECT_EQ(call(fn), expected);
    EXPECT_EQ(g_entered, 0);
    subhook_free(h);
}

struct variant_t {
    const char *name;
    int (*add)(int, int);
    int (*sum)(const int *, int);
    void (*store)(int);
    int *stored;
    int (*calls)(int);
    int (*tail)(int);
    double (*scale)(double, int);
    size_t (*length)(const char *);
};

#define FX_ROW(v)                                                                                                      \
    variant_t{#v,                                                                                                      \
              fx_##v##_add,                                                                                            \
              fx_##v##_sum,                                                                                            \
              fx_##v##_store,                                                                                          \
              &fx_##v##_stored,                                                                                        \
              fx_##v##_calls,                                                                                          \
              fx_##v##_tail,                                                                                           \
              fx_##v##_scale,                                                                                          \
              fx_##v##_length},
const variant_t kVariants[] = {FX_VARIANTS(FX_ROW)};

const int kSumData[] = {3, 1, 4, 1, 5, 9};

class CompiledFixtures : public ::testing::TestWithParam<variant_t> {};

// -O0 / -O2 / -Os, with and without -fPIC, with -fcf-protection (endbr32).
TEST_P(CompiledFixtures, DetoursRunTheOriginalThroughTheTrampoline) {
    const variant_t &v = GetParam();
    expect_detour("add", v.add, repl_add, [](auto f) { return f(4, 5); });
    expect_detour("sum", v.sum, repl_sum, [](auto f) { return f(kSumData, 6); });
    int *stored = v.stored;
    expect_detour("store", v.store, repl_store, [stored](auto f) {
        *stored = 0;
        f(20);
        return *stored;
    });
    expect_detour("calls", v.calls, repl_int, [](auto f) { return f(6); });
    expect_detour("tail", v.tail, repl_int, [](auto f) { return f(6); });
    expect_detour("scale", v.scale, repl_scale, [](auto f) { return f(1.5, 3); });
    expect_detour("length", v.length, repl_length, [](auto f) { return f("four"); });
}

INSTANTIATE_TEST_SUITE_P(Variants, CompiledFixtures, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<variant_t> &info) { return std::string(info.param.name); });

TEST(HandWrittenStarts, DetoursRunTheOriginalThroughTheTrampoline) {
    expect_detour("call first", fxa_call_first, repl_void_int, [](auto f) { return f(); });
    expect_detour("jmp rel32 first", fxa_jmp_first, repl_int, [](auto f) { return f(5); });
    expect_detour("jmp rel8 first", fxa_jmp8_first, repl_int, [](auto f) { return f(5); });
    expect_detour("jcc rel8, taken", fxa_jcc8, repl_regparm, [](auto f) { return f(-3); });
    expect_detour("jcc rel8, not taken", fxa_jcc8, repl_regparm, [](auto f) { return f(3); });
    expect_detour("jcc rel32, taken", fxa_jcc32, repl_regparm, [](auto f) { return f(-3); });
    expect_detour("jcc rel32, not taken", fxa_jcc32, repl_regparm, [](auto f) { return f(3); });
    expect_detour("call $+5", fxa_call_next, repl_void_int, [](auto f) { return f(); });
    expect_detour("pc thunk", fxa_thunk, repl_void_int, [](auto f) { return f(); });
    expect_detour("endbr32", fxa_endbr, repl_int, [](auto f) { return f(5); });
    expect_detour("ret, int3 padding", fxa_ret_int3, repl_void, [](auto f) { return f(), 0; });
    expect_detour("ret, nop padding", fxa_ret_nop, repl_void, [](auto f) { return f(), 0; });
    expect_detour("ret, lea padding", fxa_ret_lea, repl_void, [](auto f) { return f(), 0; });
    // The hand-written results themselves, so that a fixture that went wrong shows.
    EXPECT_EQ(fxa_call_first(), 42);
    EXPECT_EQ(fxa_call_next(), 5);
    EXPECT_EQ(fxa_thunk(), 0x01234567);
}

// C library functions whose first bytes hold a call to a pc thunk.
int repl_puts(const char *s) {
    g_entered++;
    return tramp<int(const char *)>()(s);
}
int repl_open(const char *path, int flags, ...) {
    g_entered++;
    int mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    return tramp<int(const char *, int, ...)>()(path, flags, mode);
}
time_t repl_time(time_t *t) {
    g_entered++;
    return tramp<time_t(time_t *)>()(t);
}

// Whether the first bytes the kit steals at `fn` hold a call to a pc thunk.
bool steals_pc_thunk_call(void *fn) {
    hookkit::plan_t plan;
    hookkit::mapping_t code;
    if (!hookkit::find_mapping(reinterpret_cast<uintptr_t>(fn), &code))
        return false;
    if (hookkit::plan_detour(
            reinterpret_cast<uintptr_t>(fn), code.hi, [](uintptr_t, size_t) { return true; }, &plan) !=
        hookkit::REFUSE_NONE)
        return false;
    for (int k = 0; k < plan.count; k++)
        if (plan.insns[k].thunk_reg >= 0)
            return true;
    return false;
}

// The C library's own entry of `name`: this program's `puts` would be its PLT
// stub (a jump), which the kit would detour as it is.
template <typename F>
F *libc_entry(const char *name) {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *sym = libc != nullptr ? dlsym(libc, name) : nullptr;
    if (libc != nullptr)
        dlclose(libc);
    return reinterpret_cast<F *>(sym);
}

TEST(CLibrary, FunctionsStartingWithAPcThunkCall) {
    auto puts_fn = libc_entry<int(const char *)>("puts");
    auto open_fn = libc_entry<int(const char *, int, ...)>("open");
    auto time_fn = libc_entry<time_t(time_t *)>("time");
    ASSERT_TRUE(puts_fn && open_fn && time_fn);
    ASSERT_TRUE(steals_pc_thunk_call(vp(puts_fn)));
    ASSERT_TRUE(steals_pc_thunk_call(vp(open_fn)));
    ASSERT_TRUE(steals_pc_thunk_call(vp(time_fn)));

    expect_detour("puts", puts_fn, repl_puts, [](auto f) { return f("hookkit: puts through its trampoline"); });
    expect_detour("time", time_fn, repl_time, [](auto f) {
        time_t t = 0;
        const time_t r = f(&t);
        return r == t && r > 1600000000 ? 1 : 0;
    });
    // open: the file opened through the trampoline must be the one asked for.
    expect_detour("open", open_fn, repl_open, [](auto f) {
        const int fd = f("/proc/self/cmdline", O_RDONLY);
        char buf[64] = {};
        const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
        if (fd >= 0)
            close(fd);
        return n > 0 && strstr(buf, "hookkit-tests") != nullptr ? 1 : 0;
    });
}

struct refusal_case {
    const char *what;
    void (*fn)(void);
    hookkit::refusal_t reason;
};

TEST(Refusal, HandleWithoutTrampolineAndNothingPatched) {
    const refusal_case cases[] = {
        {"an unknown opcode (mov ds, eax)", fxr_unknown, hookkit::REFUSE_UNKNOWN_OPCODE},
        {"jecxz among the first bytes", fxr_loop, hookkit::REFUSE_LOOP},
        {"a branch among them back to the entry", fxr_within, hookkit::REFUSE_BRANCH_WITHIN},
        {"ret, then another function at once", fxr_ends_early, hookkit::REFUSE_ENDS_EARLY},
        {"a later loop back into them", fxr_into, hookkit::REFUSE_BRANCH_INTO},
        {"the scan meets mov ds, eax", fxr_scan_unknown, hookkit::REFUSE_SCAN_UNKNOWN},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = bytes_at(vp(c.fn), 32);
        subhook_t h = subhook_new(vp(c.fn), vp(repl_void), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(subhook_get_trampoline(h), nullptr);
        EXPECT_STREQ(hookkit::refusal_name(hookkit::refusal_of(h)), hookkit::refusal_name(c.reason));
        EXPECT_LT(subhook_install(h), 0);
        EXPECT_LT(subhook_remove(h), 0);
        EXPECT_EQ(bytes_at(vp(c.fn), 32), before);
        subhook_free(h);
    }
}

int g_data = 1234;

TEST(Memory, SourceNotInExecutableMemoryGivesNull) {
    const long page = sysconf(_SC_PAGESIZE);
    void *unmapped = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unmapped, MAP_FAILED);
    ASSERT_EQ(munmap(unmapped, page), 0);
    void *readonly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readonly, MAP_FAILED);

    EXPECT_EQ(subhook_new(&g_data, vp(repl_void), 0), nullptr);
    EXPECT_EQ(g_data, 1234);
    EXPECT_EQ(subhook_new(unmapped, vp(repl_void), 0), nullptr);
    EXPECT_EQ(subhook_new(readonly, vp(repl_void), 0), nullptr);
    EXPECT_EQ(perms_at(readonly), "r--p");
    EXPECT_EQ(subhook_new(nullptr, vp(repl_void), 0), nullptr);
    munmap(readonly, page);
}

TEST(Memory, NullAndMisusedHandles) {
    EXPECT_LT(subhook_install(nullptr), 0);
    EXPECT_LT(subhook_remove(nullptr), 0);
    EXPECT_EQ(subhook_get_trampoline(nullptr), nullptr);
    subhook_free(nullptr);

    subhook_t h = subhook_new(vp(fx_O2_add), vp(repl_add), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    EXPECT_LT(subhook_remove(h), 0); // not installed
    ASSERT_EQ(subhook_install(h), 0);
    EXPECT_LT(subhook_install(h), 0); // already
    // Freeing an installed handle takes the detour out first.
    const std::vector<uint8_t> patched = bytes_at(vp(fx_O2_add), 5);
    subhook_free(h);
    EXPECT_NE(bytes_at(vp(fx_O2_add), 5), patched);
    g_entered = 0;
    EXPECT_EQ(fx_O2_add(1, 2), 7);
    EXPECT_EQ(g_entered, 0);
}

// A function copied so that its first instructions straddle two pages.
class Straddle : public ::testing::Test {
  protected:
    // push ebp; mov ebp, esp; mov eax, [ebp+8]; inc eax; pop ebp; ret
    static constexpr uint8_t kBody[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x40, 0x5D, 0xC3};
    void SetUp() override {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mem =
            static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(mem, MAP_FAILED);
        fn = mem + page - 2;
        memcpy(fn, kBody, sizeof kBody);
        protect(PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
    }
    void TearDown() override { munmap(mem, 2 * page); }
    void protect(int first, int second) {
        ASSERT_EQ(mprotect(mem, page, first), 0);
        ASSERT_EQ(mprotect(mem + page, page, second), 0);
    }
    int call(int x) { return reinterpret_cast<int (*)(int)>(fn)(x); }
    size_t page = 0;
    uint8_t *mem = nullptr;
    uint8_t *fn = nullptr;
};

TEST_F(Straddle, InstallAndRemoveKeepEachPagesProtection) {
    subhook_t h = subhook_new(fn, vp(repl_int), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    ASSERT_EQ(hookkit::stolen_length(h), 6);
    // Pages that differ show that each gets its own protection back.
    protect(PROT_READ | PROT_EXEC, PROT_READ);
    ASSERT_EQ(subhook_install(h), 0);
    EXPECT_EQ(fn[0], 0xE9);
    EXPECT_EQ(fn[5], 0x90); // the rest of the stolen bytes, on the second page
    EXPECT_EQ(fn[6], 0x40);
    EXPECT_EQ(perms_at(mem), "r-xp");
    EXPECT_EQ(perms_at(mem + page), "r--p");
    EXPECT_EQ(writable_executable_mappings(), "");
    ASSERT_EQ(subhook_remove(h), 0);
    EXPECT_EQ(bytes_at(fn, sizeof kBody), bytes_at(kBody, sizeof kBody));
    EXPECT_EQ(perms_at(mem), "r-xp");
    EXPECT_EQ(perms_at(mem + page), "r--p");

    // And it runs, once both pages may.
    protect(PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
    g_tramp = subhook_get_trampoline(h);
    g_entered = 0;
    ASSERT_EQ(subhook_install(h), 0);
    EXPECT_EQ(call(41), 42);
    EXPECT_EQ(g_entered, 1);
    subhook_free(h);
    EXPECT_EQ(bytes_at(fn, sizeof kBody), bytes_at(kBody, sizeof kBody));
    EXPECT_EQ(call(41), 42);
    EXPECT_EQ(g_entered, 1);
}

TEST_F(Straddle, SourceChangedSinceNewIsNotPatched) {
    subhook_t h = subhook_new(fn, vp(repl_int), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    protect(PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC);
    fn[0] = 0x53; // push ebx instead of push ebp
    protect(PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC);
    EXPECT_LT(subhook_install(h), 0);
    EXPECT_EQ(fn[0], 0x53);
    subhook_free(h);
}

} // namespace
