// Detours that run: compiled fixtures of every variant, hand-written starts,
// C library functions with a pc thunk call; refusals; memory and protections.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <set>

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
    expect_detour("ret, long nop padding", fxa_ret_long_nop, repl_void, [](auto f) { return f(), 0; });
    // The scan ends at the tail jump followed by padding: what follows is not its code.
    expect_detour("tail jump, padding", fxa_tail_out, repl_int, [](auto f) { return f(4); });
    // The hand-written results themselves, so that a fixture that went wrong shows.
    EXPECT_EQ(fxa_call_first(), 42);
    EXPECT_EQ(fxa_call_next(), 5);
    EXPECT_EQ(fxa_thunk(), 0x01234567);
    EXPECT_EQ(fxa_tail_out(4), 7);
}

// xbegin among the first bytes: its abort path is a relative branch, so the
// trampoline holds it with the displacement that reaches the same target.
TEST(HandWrittenStarts, XbeginIsRelocated) {
    subhook_t h = subhook_new(vp(fxa_xbegin), vp(repl_void), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr) << hookkit::refusal_name(hookkit::refusal_of(h));
    const uint8_t *src = reinterpret_cast<const uint8_t *>(fxa_xbegin);
    const uint8_t *t = static_cast<const uint8_t *>(subhook_get_trampoline(h));
    ASSERT_EQ(t[0], 0xC7);
    ASSERT_EQ(t[1], 0xF8);
    int32_t src_rel, t_rel;
    memcpy(&src_rel, src + 2, 4);
    memcpy(&t_rel, t + 2, 4);
    EXPECT_EQ(t + 6 + t_rel, src + 6 + src_rel);
    subhook_free(h);
}

// The longest relocation: jcc rel8 becomes jcc rel32, three times its
// length. Three of them at a function's start make a trampoline of 3 x 6
// bytes and the jump back, within the room the kit gives it (asserted in
// the kit, on in this build).
TEST(Trampoline, ShortBranchesGrowWithinTheBound) {
    // jz, jnz, jbe, each to the ret at 0x12; nops up to it; int3 after.
    alignas(16) uint8_t code[48];
    memset(code, 0xCC, sizeof(code));
    const uint8_t start[] = {0x74, 0x10, 0x75, 0x0E, 0x76, 0x0C};
    memcpy(code, start, sizeof(start));
    memset(code + sizeof(start), 0x90, 0x12 - sizeof(start));
    code[0x12] = 0xC3;
    const uintptr_t at = reinterpret_cast<uintptr_t>(code);
    const hookkit::code_view_t view{at + sizeof(code), 0, [](uintptr_t, size_t) { return true; }, nullptr};
    hookkit::plan_t plan;
    ASSERT_EQ(hookkit::plan_detour(at, view, &plan), hookkit::REFUSE_NONE);
    ASSERT_EQ(plan.length, 6);

    uint8_t out[hookkit::kMaxTrampoline + 8];
    memset(out, 0xAB, sizeof(out));
    const uint32_t runs_at = 0x10000000; // where it would run
    const size_t length = hookkit::build_trampoline(plan, at, out, runs_at);
    ASSERT_EQ(length, 3u * 6 + 5);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out[6 * k], 0x0F);
        EXPECT_EQ(out[6 * k + 1], 0x80 + (start[2 * k] & 0x0F));
        int32_t rel;
        memcpy(&rel, out + 6 * k + 2, 4);
        EXPECT_EQ(runs_at + 6 * (k + 1) + static_cast<uint32_t>(rel), static_cast<uint32_t>(at + 0x12));
    }
    EXPECT_EQ(out[18], 0xE9); // back to the first byte not stolen
    int32_t back;
    memcpy(&back, out + 19, 4);
    EXPECT_EQ(runs_at + 23 + static_cast<uint32_t>(back), static_cast<uint32_t>(at + 6));
    for (size_t i = length; i < sizeof(out); i++)
        EXPECT_EQ(out[i], 0xAB) << i;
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
    const uintptr_t at = reinterpret_cast<uintptr_t>(fn);
    const hookkit::code_view_t code{hookkit::code_region_end(at), hookkit::symbol_end(at), hookkit::is_readable,
                                    hookkit::symbol_starts_at};
    if (code.end == 0 || hookkit::plan_detour(at, code, &plan) != hookkit::REFUSE_NONE)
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

// The C library's string functions at this CPU's choice (dlsym gives the
// implementation the IFUNC selects): SSE2 / SSSE3 / SSE4 code among the first
// bytes, detoured and run through the trampoline.
size_t repl_strlen(const char *s) {
    g_entered++;
    return tramp<size_t(const char *)>()(s);
}
void *repl_memset(void *p, int c, size_t n) {
    g_entered++;
    return tramp<void *(void *, int, size_t)>()(p, c, n);
}
int repl_memcmp(const void *a, const void *b, size_t n) {
    g_entered++;
    return tramp<int(const void *, const void *, size_t)>()(a, b, n);
}
char *repl_strchr(const char *s, int c) {
    g_entered++;
    return tramp<char *(const char *, int)>()(s, c);
}
void *repl_memcpy(void *d, const void *s, size_t n) {
    g_entered++;
    return tramp<void *(void *, const void *, size_t)>()(d, s, n);
}
int repl_strcmp(const char *a, const char *b) {
    g_entered++;
    return tramp<int(const char *, const char *)>()(a, b);
}

TEST(CLibrary, IfuncStringFunctionsAtThisCpusChoice) {
    static const char kText[] = "hookkit detours the string functions of the C library, sixty-four bytes+";
    auto strlen_fn = libc_entry<size_t(const char *)>("strlen");
    auto memset_fn = libc_entry<void *(void *, int, size_t)>("memset");
    auto memcmp_fn = libc_entry<int(const void *, const void *, size_t)>("memcmp");
    auto strchr_fn = libc_entry<char *(const char *, int)>("strchr");
    auto memcpy_fn = libc_entry<void *(void *, const void *, size_t)>("memcpy");
    auto strcmp_fn = libc_entry<int(const char *, const char *)>("strcmp");
    ASSERT_TRUE(strlen_fn && memset_fn && memcmp_fn && strchr_fn && memcpy_fn && strcmp_fn);
    expect_detour("strlen", strlen_fn, repl_strlen, [](auto f) { return f(kText + 3); });
    expect_detour("memset", memset_fn, repl_memset, [](auto f) {
        static char buf[100];
        f(buf + 1, 'x', 77);
        return std::string(buf, sizeof buf);
    });
    expect_detour("memcmp", memcmp_fn, repl_memcmp, [](auto f) {
        static const char other[] = "hookkit detours the string functions of the C library, sixty-four bytes-";
        return f(kText, other, sizeof kText) < 0;
    });
    expect_detour("strchr", strchr_fn, repl_strchr, [](auto f) { return f(kText, '+') - kText; });
    // The copy is checked by hand: making a std::string of it would call
    // memcpy itself where the compiler does not inline that (-O0).
    expect_detour("memcpy", memcpy_fn, repl_memcpy, [](auto f) {
        static char buf[sizeof kText];
        for (volatile char &c : buf)
            c = 0;
        f(buf, kText, sizeof kText);
        int same = 1;
        for (size_t i = 0; i < sizeof kText; i++)
            same &= static_cast<volatile const char *>(buf)[i] == kText[i];
        return same;
    });
    expect_detour("strcmp", strcmp_fn, repl_strcmp, [](auto f) { return f(kText, "hookkit") > 0; });
}

// The functions the kit itself needs while patching (mprotect, mremap ...)
// and their neighbours: detouring them works, and so does the program's own
// PLT stub of mprotect (which &mprotect names in this program).
int repl_msync(void *p, size_t n, int f) {
    g_entered++;
    return tramp<int(void *, size_t, int)>()(p, n, f);
}
int repl_madvise(void *p, size_t n, int a) {
    g_entered++;
    return tramp<int(void *, size_t, int)>()(p, n, a);
}
int repl_munmap(void *p, size_t n) {
    g_entered++;
    return tramp<int(void *, size_t)>()(p, n);
}
int repl_mlock(const void *p, size_t n) {
    g_entered++;
    return tramp<int(const void *, size_t)>()(p, n);
}
int repl_mprotect(void *p, size_t n, int prot) {
    g_entered++;
    return tramp<int(void *, size_t, int)>()(p, n, prot);
}

TEST(CLibrary, MemoryCallsAndThePltStubOfMprotect) {
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto msync_fn = libc_entry<int(void *, size_t, int)>("msync");
    auto madvise_fn = libc_entry<int(void *, size_t, int)>("madvise");
    auto munmap_fn = libc_entry<int(void *, size_t)>("munmap");
    auto mlock_fn = libc_entry<int(const void *, size_t)>("mlock");
    auto mprotect_fn = libc_entry<int(void *, size_t, int)>("mprotect");
    ASSERT_TRUE(msync_fn && madvise_fn && munmap_fn && mlock_fn && mprotect_fn);
    expect_detour("msync", msync_fn, repl_msync, [page](auto f) { return f(page, 4096, MS_ASYNC); });
    expect_detour("madvise", madvise_fn, repl_madvise, [page](auto f) { return f(page, 4096, MADV_NORMAL); });
    // munmap of nothing mapped succeeds and unmaps nothing.
    expect_detour("munmap", munmap_fn, repl_munmap, [page](auto f) { return f(static_cast<char *>(page) + 8192, 0); });
    expect_detour("mlock", mlock_fn, repl_mlock, [](auto f) { return f(nullptr, 0); });
    expect_detour("mprotect", mprotect_fn, repl_mprotect, [page](auto f) { return f(page, 4096, PROT_READ); });
    int (*plt_mprotect)(void *, size_t, int) = &mprotect;
    ASSERT_NE(reinterpret_cast<void *>(plt_mprotect), reinterpret_cast<void *>(mprotect_fn));
    expect_detour("mprotect's PLT stub", plt_mprotect, repl_mprotect,
                  [page](auto f) { return f(page, 4096, PROT_READ | PROT_WRITE); });
    munmap(page, 4096);
}

struct refusal_case {
    const char *what;
    void (*fn)(void);
    hookkit::refusal_t reason;
};

TEST(Refusal, HandleWithoutTrampolineAndNothingPatched) {
    const refusal_case cases[] = {
        {"an unknown opcode (sldt)", fxr_unknown, hookkit::REFUSE_UNKNOWN_OPCODE},
        {"jecxz among the first bytes", fxr_loop, hookkit::REFUSE_LOOP},
        {"a branch among them back to the entry", fxr_within, hookkit::REFUSE_BRANCH_WITHIN},
        {"ret, then another function at once", fxr_ends_early, hookkit::REFUSE_ENDS_EARLY},
        {"a later loop back into them", fxr_into, hookkit::REFUSE_BRANCH_INTO},
        {"the scan meets sldt", fxr_scan_unknown, hookkit::REFUSE_SCAN_UNKNOWN},
        {"ret, and at once the next symbol (lea esi,[esi+0] first)", fxp_short, hookkit::REFUSE_ENDS_EARLY},
        {"ret, then nops past the 16-byte boundary", fxq_boundary, hookkit::REFUSE_ENDS_EARLY},
        {"xor eax,eax; ret, then nop; nop of the next function", reinterpret_cast<void (*)(void)>(fxq_short3),
         hookkit::REFUSE_ENDS_EARLY},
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
    EXPECT_EQ(subhook_install(nullptr), SUBHOOK_ERROR_NULL_HANDLE);
    EXPECT_EQ(subhook_remove(nullptr), SUBHOOK_ERROR_NULL_HANDLE);
    EXPECT_EQ(subhook_get_trampoline(nullptr), nullptr);
    subhook_free(nullptr);

    subhook_t refused = subhook_new(vp(fxr_loop), vp(repl_void), 0);
    EXPECT_EQ(subhook_install(refused), SUBHOOK_ERROR_REFUSED);
    subhook_free(refused);

    subhook_t h = subhook_new(vp(fx_O2_add), vp(repl_add), 0);
    ASSERT_NE(subhook_get_trampoline(h), nullptr);
    EXPECT_EQ(subhook_remove(h), SUBHOOK_ERROR_NOT_INSTALLED);
    ASSERT_EQ(subhook_install(h), SUBHOOK_OK);
    EXPECT_EQ(subhook_install(h), SUBHOOK_ERROR_INSTALLED);
    // Freeing an installed handle takes the detour out first.
    const std::vector<uint8_t> patched = bytes_at(vp(fx_O2_add), 5);
    subhook_free(h);
    EXPECT_NE(bytes_at(vp(fx_O2_add), 5), patched);
    g_entered = 0;
    EXPECT_EQ(fx_O2_add(1, 2), 7);
    EXPECT_EQ(g_entered, 0);
}

TEST(Memory, EveryResultHasItsText) {
    const int results[] = {SUBHOOK_OK,
                           SUBHOOK_ERROR_NULL_HANDLE,
                           SUBHOOK_ERROR_REFUSED,
                           SUBHOOK_ERROR_INSTALLED,
                           SUBHOOK_ERROR_NOT_INSTALLED,
                           SUBHOOK_ERROR_CHANGED,
                           SUBHOOK_ERROR_MEMORY,
                           SUBHOOK_ERROR_TORN};
    std::set<std::string> texts;
    for (int r : results) {
        EXPECT_LE(r, 0);
        texts.insert(subhook_result_text(r));
    }
    EXPECT_EQ(texts.size(), sizeof results / sizeof results[0]);
    EXPECT_EQ(texts.count(subhook_result_text(-100)), 0u);
}

// A detour of a neighbour on the same page leaves that page a mapping of its
// own; the code beyond it is still seen: a branch back into the first bytes
// from the next page is refused, and a first instruction across the page end
// decoded.
TEST(PageBoundaries, CodeRunsOnPastAPageAlreadyPatched) {
    subhook_t a = subhook_new(vp(fxm_neighbour_a), vp(repl_int), 0);
    subhook_t b = subhook_new(vp(fxm_neighbour_b), vp(repl_int), 0);
    ASSERT_EQ(subhook_install(a), SUBHOOK_OK);
    ASSERT_EQ(subhook_install(b), SUBHOOK_OK);

    subhook_t into = subhook_new(vp(fxm_into), vp(repl_void), 0);
    ASSERT_NE(into, nullptr);
    EXPECT_STREQ(hookkit::refusal_name(hookkit::refusal_of(into)), hookkit::refusal_name(hookkit::REFUSE_BRANCH_INTO));
    subhook_free(into);
    expect_detour("first instruction across the page end", fxm_cross, repl_int, [](auto f) { return f(1); });

    subhook_free(a);
    subhook_free(b);
    EXPECT_EQ(fxm_neighbour_a(1), 2);
    EXPECT_EQ(fxm_neighbour_b(1), 3);
}

// Where symbols tell, the bytes after a short function are the next one's:
// the short one is refused, and the next is detoured as any other.
TEST(PageBoundaries, TheNextFunctionIsNoPadding) {
    subhook_t h = subhook_new(vp(fxp_short), vp(repl_void), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(subhook_get_trampoline(h), nullptr);
    EXPECT_LT(subhook_install(h), 0);
    subhook_free(h);
    expect_detour("the next function", fxp_next, repl_int, [](auto f) { return f(4); });
    EXPECT_EQ(fxp_next(4), 7);
    // The scan of a symbol stops at what it cannot decode past the flow's end.
    expect_detour("bytes past the flow's end", fxp_data_after, repl_int, [](auto f) { return f(4); });
}

// Without symbols: after a function shorter than the jump, padding-like bytes
// that do not run as padding up to the 16-byte boundary are the next
// function's code. Detouring the short one must leave that function running.
TEST(PageBoundaries, PaddingLikeCodeAfterAShortFunctionIsNotTaken) {
    EXPECT_EXIT(
        {
            subhook_t h = subhook_new(vp(fxq_short3), vp(repl_int), 0);
            if (h != nullptr)
                subhook_install(h);
            std::exit(fxq_after_short3(4) == 9 && fxq_short3() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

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
