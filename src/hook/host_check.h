// What the load-time binding confirms about the running program before it
// patches anything: that it is a 32-bit x86 non-PIE executable, that every
// host function the recorder detours or calls lies in the program's own code,
// that the host records lie in its own writable data, and, in a library
// pinned to one server build, that the code at those addresses is that
// build's.
#pragma once

#include <cstddef>
#include <elf.h>

// The running program's program headers, as the dynamic loader mapped it.
struct program_t {
    const Elf32_Phdr *phdr;
    int phnum;
    Elf32_Addr bias; // load address minus link address: 0 for an executable
};

struct hostCode_t {
    const char *name;
    unsigned long address;
};

struct hostRecord_t {
    const char *name;
    unsigned long address;
    unsigned long size;
};

// Where the host keeps what the recorder uses.
struct hostLayout_t {
    const hostCode_t *code;
    int codeCount;
    const hostRecord_t *records;
    int recordCount;
};

constexpr int HOST_PIN_BYTES = 32;

// The first bytes (up to 32) of one host function in the build the library
// was pinned to, read from its executable file when the library was built.
struct hostPin_t {
    const char *name;
    unsigned long address;
    int length;
    unsigned char bytes[HOST_PIN_BYTES];
};

// The host's layout: the four detoured functions, the twelve host operations
// and the records svs and sv.
extern const hostLayout_t HOST_LAYOUT;

// The program the library was loaded into: the first object the dynamic
// loader lists. False when there is none.
bool GetRunningProgram(program_t *program);

// Checks the program against the layout and the pins (none in a library that
// is not pinned). True when every check holds; otherwise false, with one line
// of text (no newline) in `reason` saying which check failed. Reads only
// memory that the program's own load segments map.
bool CheckHost(const program_t &program, const hostLayout_t &layout, const hostPin_t *pins, int pinCount, char *reason,
               size_t reasonSize);
