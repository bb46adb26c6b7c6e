// The process's memory map, read from /proc/self/maps without the heap, and
// what the dynamic linker's symbols tell about the code at an address.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hookkit {

struct mapping_t {
    uintptr_t lo, hi; // [lo, hi)
    int prot;         // PROT_READ | PROT_WRITE | PROT_EXEC as listed
    uint64_t offset;  // into the file
    uint32_t dev;     // major << 16 | minor; 0 with inode 0 for anonymous memory
    uint32_t inode;
};

// The mapping that contains `addr`; false when there is none or the map
// cannot be read.
bool find_mapping(uintptr_t addr, mapping_t *out);

// The end of the code region that contains `addr`: the run of adjacent
// mappings with the protection of the one holding it, of the same file at
// following offsets or anonymous (the kernel keeps a page the kit replaced
// as an anonymous mapping of its own). 0 when `addr` is not mapped.
uintptr_t code_region_end(uintptr_t addr);

// Whether [addr, addr + len) lies in readable (or executable) mappings.
bool is_readable(uintptr_t addr, size_t len);

// The end of the function at `addr` by the size of the dynamic symbol that
// holds it; 0 when no sized symbol does.
uintptr_t symbol_end(uintptr_t addr);

// Whether a dynamic symbol starts at `addr`.
bool symbol_starts_at(uintptr_t addr);

} // namespace hookkit
