// The checks of the running program before anything is patched. Each one
// holds for every build of the host server (a 32-bit x86 executable linked at
// fixed addresses, with its functions in its code and its records in its
// data), so none can refuse the real server; a pinned library also compares
// the code at the sixteen addresses with the build it was made for.
#include "host_check.h"

#include <cstdio>
#include <cstring>
#include <link.h>

#include "../host/host.h"

// Every function and record of host_table.h, by its name.
#define HOST_CODE(name, address, ...) {#name, ADDR_##name},
static const hostCode_t hostCode[] = {HOST_FUNCTIONS(HOST_CODE, HOST_CODE)};
#undef HOST_CODE

#define HOST_RECORD_AT(name, type, ...) {#name, ADDR_##name, sizeof(type)},
static const hostRecord_t hostRecords[] = {HOST_RECORDS(HOST_RECORD_AT)};
#undef HOST_RECORD_AT

const hostLayout_t HOST_LAYOUT = {hostCode, sizeof(hostCode) / sizeof(hostCode[0]), hostRecords,
                                  sizeof(hostRecords) / sizeof(hostRecords[0])};

// The page size of 32-bit x86 Linux: a segment is mapped from the start of
// the page that holds its first byte.
constexpr unsigned long PAGE_SIZE_X86 = 4096;

static int FirstObject(struct dl_phdr_info *info, size_t, void *data) {
    program_t *program = static_cast<program_t *>(data);
    program->phdr = info->dlpi_phdr;
    program->phnum = info->dlpi_phnum;
    program->bias = info->dlpi_addr;
    return 1; // the first object is the program itself; stop there
}

bool GetRunningProgram(program_t *program) {
    *program = program_t{};
    dl_iterate_phdr(FirstObject, program);
    return program->phdr != nullptr && program->phnum > 0;
}

// True when [address, address + size) lies inside one load segment that has
// all the `flags` (memsz counts: the zero-filled tail is mapped too).
static bool InSegment(const program_t &program, unsigned long address, unsigned long size, Elf32_Word flags) {
    for (int i = 0; i < program.phnum; i++) {
        const Elf32_Phdr &ph = program.phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & flags) != flags)
            continue;
        const unsigned long long start = static_cast<unsigned long long>(program.bias) + ph.p_vaddr;
        const unsigned long long end = start + ph.p_memsz;
        if (address >= start && static_cast<unsigned long long>(address) + size <= end)
            return true;
    }
    return false;
}

// The program's ELF header, where the load segment that begins in the file's
// first page maps it (a segment is mapped from the start of its first page);
// null when no readable segment maps it.
static const Elf32_Ehdr *MappedHeader(const program_t &program) {
    for (int i = 0; i < program.phnum; i++) {
        const Elf32_Phdr &ph = program.phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R) || ph.p_offset >= PAGE_SIZE_X86 ||
            ph.p_filesz < sizeof(Elf32_Ehdr) || ph.p_vaddr < ph.p_offset || ph.p_vaddr % PAGE_SIZE_X86 != ph.p_offset)
            continue;
        return reinterpret_cast<const Elf32_Ehdr *>(program.bias + ph.p_vaddr - ph.p_offset);
    }
    return nullptr;
}

bool CheckHost(const program_t &program, const hostLayout_t &layout, const hostPin_t *pins, int pinCount, char *reason,
               size_t reasonSize) {
    const Elf32_Ehdr *header = MappedHeader(program);
    if (header == nullptr) {
        snprintf(reason, reasonSize, "the program's ELF header is not mapped where its first segment says");
        return false;
    }
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS32 ||
        header->e_machine != EM_386) {
        snprintf(reason, reasonSize, "the program is not a 32-bit x86 executable (class %d, machine %d)",
                 header->e_ident[EI_CLASS], header->e_machine);
        return false;
    }
    if (header->e_type != ET_EXEC || program.bias != 0) {
        snprintf(reason, reasonSize,
                 "the program is not an executable at fixed addresses (ELF type %d, load bias %#lx)", header->e_type,
                 static_cast<unsigned long>(program.bias));
        return false;
    }
    for (int i = 0; i < layout.codeCount; i++) {
        const hostCode_t &code = layout.code[i];
        if (!InSegment(program, code.address, 1, PF_X)) {
            snprintf(reason, reasonSize, "%s (%#lx) is not in the program's executable segments", code.name,
                     code.address);
            return false;
        }
    }
    for (int i = 0; i < layout.recordCount; i++) {
        const hostRecord_t &record = layout.records[i];
        if (!InSegment(program, record.address, record.size, PF_W)) {
            snprintf(reason, reasonSize, "%s (%#lx, %lu bytes) is not in the program's writable segments", record.name,
                     record.address, record.size);
            return false;
        }
    }
    for (int i = 0; i < pinCount; i++) {
        const hostPin_t &pin = pins[i];
        const unsigned long length = static_cast<unsigned long>(pin.length);
        if (!InSegment(program, pin.address, length, PF_X) ||
            memcmp(reinterpret_cast<const void *>(pin.address), pin.bytes, length) != 0) {
            snprintf(reason, reasonSize,
                     "the code of %s (%#lx) is not that of the server build this library was made for", pin.name,
                     pin.address);
            return false;
        }
    }
    return true;
}
