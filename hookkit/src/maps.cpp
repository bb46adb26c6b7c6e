#include "maps.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hookkit {

// The hex number at p (lower case, as the kernel writes it), read past;
// false when there is no digit. Wider numbers wrap, as the end of the last
// page of the 32-bit space does (below).
template <typename T>
static bool parse_hex(const char *&p, T *out) {
    T v = 0;
    int digits = 0;
    for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++, digits++)
        v = static_cast<T>(v * 16 + static_cast<T>(*p <= '9' ? *p - '0' : *p - 'a' + 10));
    *out = v;
    return digits > 0;
}

// "lo-hi perms offset major:minor inode ..." -> mapping. Lines are cut to the
// buffer; only the start matters.
static bool parse_line(const char *line, mapping_t *m) {
    const char *p = line;
    if (!parse_hex(p, &m->lo) || *p++ != '-' || !parse_hex(p, &m->hi) || *p++ != ' ')
        return false;
    m->prot = 0;
    if (p[0] == 'r')
        m->prot |= PROT_READ;
    if (p[0] && p[1] == 'w')
        m->prot |= PROT_WRITE;
    if (p[0] && p[1] && p[2] == 'x')
        m->prot |= PROT_EXEC;
    // The last page of the 32-bit space ends at 0 after wrapping.
    if (m->hi == 0)
        m->hi = ~static_cast<uintptr_t>(0);
    for (int k = 0; k < 4 && *p; k++)
        p++;
    uintptr_t major = 0, minor = 0, inode = 0;
    if (*p++ != ' ' || !parse_hex(p, &m->offset) || *p++ != ' ' || !parse_hex(p, &major) || *p++ != ':' ||
        !parse_hex(p, &minor) || *p++ != ' ')
        return false;
    for (; *p >= '0' && *p <= '9'; p++)
        inode = inode * 10 + static_cast<uintptr_t>(*p - '0');
    m->dev = static_cast<uint32_t>(major << 16 | minor);
    m->inode = static_cast<uint32_t>(inode);
    return true;
}

// Calls `visit` for each mapping in address order until it returns false.
// Returns false when the map cannot be read.
static bool for_each_mapping(bool (*visit)(const mapping_t &m, void *ctx), void *ctx) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    char line[160];
    size_t used = 0;
    bool more = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t k = 0; k < n; k++) {
            if (buf[k] != '\n') {
                if (used < sizeof line - 1)
                    line[used++] = buf[k];
                continue;
            }
            line[used] = '\0';
            used = 0;
            mapping_t m;
            if (more && parse_line(line, &m) && !visit(m, ctx))
                more = false;
        }
    }
    close(fd);
    return true;
}

struct find_ctx {
    uintptr_t addr;
    mapping_t *out;
    bool found;
};

static bool find_visit(const mapping_t &m, void *p) {
    find_ctx *c = static_cast<find_ctx *>(p);
    if (c->addr >= m.lo && c->addr < m.hi) {
        *c->out = m;
        c->found = true;
        return false;
    }
    return true;
}

bool find_mapping(uintptr_t addr, mapping_t *out) {
    find_ctx c{addr, out, false};
    return for_each_mapping(find_visit, &c) && c.found;
}

struct region_ctx {
    uintptr_t addr;
    bool started;
    mapping_t last;      // the region's last mapping so far
    uint32_t dev, inode; // the region's file, 0 while only anonymous memory was seen
};

static bool anonymous(const mapping_t &m) {
    return m.inode == 0 && m.dev == 0;
}

static bool region_visit(const mapping_t &m, void *p) {
    region_ctx *c = static_cast<region_ctx *>(p);
    if (!c->started) {
        if (c->addr < m.lo || c->addr >= m.hi)
            return true;
        c->started = true;
        c->last = m;
        c->dev = m.dev;
        c->inode = m.inode;
        return true;
    }
    if (m.lo != c->last.hi || m.prot != c->last.prot)
        return false;
    if (!anonymous(m)) {
        const bool same_file = m.dev == c->dev && m.inode == c->inode;
        const bool follows = anonymous(c->last) || m.offset == c->last.offset + (c->last.hi - c->last.lo);
        if (c->inode != 0 && !(same_file && follows))
            return false;
        c->dev = m.dev;
        c->inode = m.inode;
    }
    c->last = m;
    return true;
}

uintptr_t code_region_end(uintptr_t addr) {
    region_ctx c{addr, false, {}, 0, 0};
    if (!for_each_mapping(region_visit, &c) || !c.started)
        return 0;
    return c.last.hi;
}

bool is_readable(uintptr_t addr, size_t len) {
    // Adjacent mappings are looked up one by one until the range is covered.
    uintptr_t at = addr;
    const uintptr_t end = addr + len;
    if (end < addr)
        return false;
    while (at < end) {
        mapping_t m;
        if (!find_mapping(at, &m) || !(m.prot & (PROT_READ | PROT_EXEC)))
            return false;
        if (m.hi <= at)
            return false;
        at = m.hi;
    }
    return true;
}

uintptr_t symbol_end(uintptr_t addr) {
    Dl_info info;
    ElfW(Sym) *sym = nullptr; // points into the object's symbol table
    if (dladdr1(reinterpret_cast<void *>(addr), &info, reinterpret_cast<void **>(&sym), RTLD_DL_SYMENT) == 0 ||
        sym == nullptr || info.dli_saddr == nullptr || sym->st_size == 0)
        return 0;
    const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    const uintptr_t end = start + sym->st_size;
    return addr >= start && addr < end ? end : 0;
}

bool symbol_starts_at(uintptr_t addr) {
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(addr), &info) != 0 && info.dli_saddr != nullptr &&
           reinterpret_cast<uintptr_t>(info.dli_saddr) == addr;
}

} // namespace hookkit
