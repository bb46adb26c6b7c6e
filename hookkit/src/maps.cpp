#include "maps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hookkit {
namespace {

bool parse_hex(const char *&p, uintptr_t *out) {
    uintptr_t v = 0;
    int digits = 0;
    for (;; p++, digits++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else
            break;
        v = v * 16 + static_cast<uintptr_t>(d);
    }
    *out = v;
    return digits > 0;
}

// "lo-hi perms ..." -> mapping. Lines are cut to the buffer; only the start matters.
bool parse_line(const char *line, mapping_t *m) {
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
    return true;
}

} // namespace

bool for_each_mapping(bool (*visit)(const mapping_t &m, void *ctx), void *ctx) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    char line[128];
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

namespace {
struct find_ctx {
    uintptr_t addr;
    mapping_t *out;
    bool found;
};
bool find_visit(const mapping_t &m, void *p) {
    find_ctx *c = static_cast<find_ctx *>(p);
    if (c->addr >= m.lo && c->addr < m.hi) {
        *c->out = m;
        c->found = true;
        return false;
    }
    return true;
}
} // namespace

bool find_mapping(uintptr_t addr, mapping_t *out) {
    find_ctx c{addr, out, false};
    return for_each_mapping(find_visit, &c) && c.found;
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

} // namespace hookkit
