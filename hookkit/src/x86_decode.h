// Length decoder for 32-bit x86 code, just enough to move a function's first
// instructions and to scan a function for branches. It knows a fixed set of
// opcodes (the tables in x86_decode.cpp) and says "unknown" for everything
// else, rather than guess a length.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hookkit {

enum insn_kind : uint8_t {
    INSN_PLAIN,        // position-independent: copied as it is
    INSN_CALL_REL32,   // E8 rel32
    INSN_JMP_REL32,    // E9 rel32
    INSN_JCC_REL32,    // 0F 80+cc rel32
    INSN_JMP_REL8,     // EB rel8
    INSN_JCC_REL8,     // 70+cc rel8
    INSN_LOOP_REL8,    // E0-E2 loop/loopcc, E3 jecxz: no rel32 form exists
    INSN_XBEGIN_REL32, // C7 F8 rel32: the abort path is a relative branch
};

struct insn_t {
    uint8_t length; // 1..15
    insn_kind kind;
    uint8_t cond; // condition code 0..15 of a jcc
    bool ends;    // control never falls through (ret, jmp, int3, ud2, hlt)
    bool padding; // does nothing: nop forms, int3, lea reg,[reg+0], mov reg,reg
    int32_t rel;  // displacement of a relative branch, from the next instruction
};

// Decodes the instruction at `code`, reading at most `avail` bytes. Returns its
// length, or 0 when the instruction is not one the decoder knows.
int decode(const uint8_t *code, size_t avail, insn_t *out);

} // namespace hookkit
