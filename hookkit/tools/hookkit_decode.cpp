// hookkit-decode: the kit's decoder and detour preparation, driven from text,
// so that an independent disassembler can check them.
//
//   hookkit-decode decode          stdin: one hex byte string a line
//                                  stdout: the decoded length, 0 for unknown
//   hookkit-decode hook LIB        stdin: one hex offset into LIB a line
//                                  (LIB "self" is this program); stdout, a line each:
//                                    OFF hooked LEN TRAMP_ADDR TRAMP_HEX ORIG_HEX
//                                    OFF refused REASON
//                                    OFF null
//                                  after a first line "base ADDR PATH" (the file loaded)
//   hookkit-decode resolve LIB     stdin: one function name a line; stdout, a line
//                                  each: "NAME OFF", OFF the offset into LIB of what
//                                  the dynamic linker gives for NAME (for an IFUNC,
//                                  the implementation chosen for this CPU), or "-"
// Nothing is ever installed: the handles are prepared and freed.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "x86_decode.h"

static int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int run_decode() {
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        uint8_t bytes[64];
        size_t n = 0;
        for (size_t k = 0; line[k] && line[k + 1] && n < sizeof bytes; k += 2) {
            const int hi = hexval(line[k]), lo = hexval(line[k + 1]);
            if (hi < 0 || lo < 0)
                break;
            bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        }
        hookkit::insn_t insn;
        printf("%d\n", hookkit::decode(bytes, n, &insn));
    }
    return 0;
}

static void print_hex(const uint8_t *p, int n) {
    for (int k = 0; k < n; k++)
        printf("%02x", p[k]);
}

static int run_hook(const char *lib) {
    void *handle = dlopen(strcmp(lib, "self") == 0 ? nullptr : lib, RTLD_NOW);
    if (handle == nullptr) {
        fprintf(stderr, "hookkit-decode: cannot load %s: %s\n", lib, dlerror());
        return 2;
    }
    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        fprintf(stderr, "hookkit-decode: no link map for %s\n", lib);
        return 2;
    }
    const uintptr_t base = map->l_addr;
    printf("base %#lx %s\n", static_cast<unsigned long>(base), map->l_name[0] ? map->l_name : "self");
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        const unsigned long off = strtoul(line, nullptr, 16);
        uint8_t *src = reinterpret_cast<uint8_t *>(base + off);
        subhook_t h = subhook_new(src, reinterpret_cast<void *>(&run_hook), 0);
        printf("%lx ", off);
        if (h == nullptr) {
            printf("null\n");
            continue;
        }
        const uint8_t *tramp = static_cast<const uint8_t *>(subhook_get_trampoline(h));
        if (tramp == nullptr) {
            printf("refused %s\n", hookkit::refusal_name(hookkit::refusal_of(h)));
        } else {
            printf("hooked %d %#lx ", hookkit::stolen_length(h), reinterpret_cast<unsigned long>(tramp));
            print_hex(tramp, hookkit::trampoline_length(h));
            printf(" ");
            print_hex(src, hookkit::stolen_length(h));
            printf("\n");
        }
        subhook_free(h);
    }
    return 0;
}

static int run_resolve(const char *lib) {
    void *handle = dlopen(lib, RTLD_NOW);
    struct link_map *map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        fprintf(stderr, "hookkit-decode: cannot load %s\n", lib);
        return 2;
    }
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        void *sym = dlsym(handle, line);
        Dl_info info;
        // Only what lies in LIB itself: a name may also resolve elsewhere.
        if (sym != nullptr && dladdr(sym, &info) != 0 && info.dli_fbase == reinterpret_cast<void *>(map->l_addr))
            printf("%s %lx\n", line, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sym) - map->l_addr));
        else
            printf("%s -\n", line);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "decode") == 0)
        return run_decode();
    if (argc == 3 && strcmp(argv[1], "hook") == 0)
        return run_hook(argv[2]);
    if (argc == 3 && strcmp(argv[1], "resolve") == 0)
        return run_resolve(argv[2]);
    fprintf(stderr, "usage: hookkit-decode decode | hookkit-decode hook LIB|self | hookkit-decode resolve LIB\n");
    return 2;
}
