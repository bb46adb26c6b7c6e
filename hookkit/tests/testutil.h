// Helpers shared by the kit's tests: the process's page protections and code bytes.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

// The permission field ("r-xp") of the mapping holding `addr`, or "" if none.
inline std::string perms_at(const void *addr) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    FILE *f = fopen("/proc/self/maps", "r");
    if (f == nullptr)
        return "";
    char line[512];
    std::string found;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) {
            found = perms;
            break;
        }
    }
    fclose(f);
    return found;
}

// Mappings that are both writable and executable, as lines of /proc/self/maps.
inline std::string writable_executable_mappings() {
    FILE *f = fopen("/proc/self/maps", "r");
    std::string out;
    char line[512];
    while (f != nullptr && fgets(line, sizeof line, f)) {
        char perms[8];
        if (sscanf(line, "%*x-%*x %7s", perms) == 1 && perms[1] == 'w' && perms[2] == 'x')
            out += line;
    }
    if (f != nullptr)
        fclose(f);
    return out;
}

inline std::vector<uint8_t> bytes_at(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

template <typename F>
void *vp(F *f) {
    return reinterpret_cast<void *>(f);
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
