// The process's memory map, read from /proc/self/maps without the heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hookkit {

struct mapping_t {
    uintptr_t lo, hi; // [lo, hi)
    int prot;         // PROT_READ | PROT_WRITE | PROT_EXEC as listed
};

// Calls `visit` for each mapping in address order until it returns false.
// Returns false when the map cannot be read.
bool for_each_mapping(bool (*visit)(const mapping_t &m, void *ctx), void *ctx);

// The mapping that contains `addr`; false when there is none or the map
// cannot be read.
bool find_mapping(uintptr_t addr, mapping_t *out);

// Whether [addr, addr + len) lies in readable (or executable) mappings.
bool is_readable(uintptr_t addr, size_t len);

} // namespace hookkit
