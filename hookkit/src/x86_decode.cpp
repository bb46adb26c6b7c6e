// Length decoder for 32-bit x86. The opcodes it knows are listed in the tables
// below, one row per opcode or opcode range; anything not listed is unknown.
// decode() reads the prefixes, then hands the rest to the decoder of the
// opcode map that follows: one-byte, x87, the 0F two-byte map with its 0F 38 /
// 0F 3A three-byte maps, or VEX. The operands (ModRM, immediates) are measured
// by one function for all maps.
#include "x86_decode.h"

#include <array>

namespace hookkit {

// Operand shape and prefix rules of an opcode.
enum : uint32_t {
    M = 1 << 0,       // a ModRM byte follows (with SIB and displacement as it says)
    I8 = 1 << 1,      // 8-bit immediate
    I16 = 1 << 2,     // 16-bit immediate
    IZ = 1 << 3,      // 32-bit immediate, 16-bit with the 66 prefix
    MOFFS = 1 << 4,   // 32-bit absolute address (mov al/eax <-> moffs)
    OPSZ = 1 << 5,    // the 66 prefix is allowed (16-bit operands)
    LOCK = 1 << 6,    // the F0 prefix is allowed with a memory operand (see lock_regs)
    REP = 1 << 7,     // F2/F3 allowed (string instructions)
    MEM = 1 << 8,     // the ModRM must address memory
    SEG = 1 << 9,     // a segment prefix is allowed without a ModRM memory operand
    END = 1 << 10,    // control never falls through
    NOP = 1 << 11,    // does nothing (padding)
    G3 = 1 << 12,     // F6/F7: the immediate (I8/IZ) is there only for /0 (test)
    F3ONLY = 1 << 13, // valid only with the F3 prefix (popcnt)
    REG = 1 << 14,    // the ModRM must name a register
    // VEX rows only: fields that must have one value for the form to exist.
    NV = 1 << 15,  // VEX.vvvv unused (1111)
    NVM = 1 << 16, // VEX.vvvv unused with a memory operand
    L0 = 1 << 17,  // VEX.L = 0 (128-bit or scalar only)
    L1 = 1 << 18,  // VEX.L = 1 (256-bit only)
    W0 = 1 << 19,  // VEX.W = 0
    W1 = 1 << 20,  // VEX.W = 1
};

// Columns of the SSE and VEX rows: the mandatory prefix (or VEX.pp) selecting the form.
enum : uint8_t {
    C_NONE = 1 << 0,
    C_66 = 1 << 1,
    C_F3 = 1 << 2,
    C_F2 = 1 << 3,
    C_ALL = 0x0F,
    C_NP66 = C_NONE | C_66,
};

constexpr uint8_t ALL = 0xFF;
static constexpr uint8_t R(int r) {
    return static_cast<uint8_t>(1u << r);
}

struct op_row {
    uint8_t first, last; // opcode range
    uint32_t shape;
    uint8_t cols;      // SSE/VEX rows: the prefix columns the row holds; 0 for a general row
    uint8_t regs;      // allowed values of ModRM.reg (bit n for /n)
    uint8_t lock_regs; // which of those take F0
    insn_kind kind;
    const char *what;
};

// General rows (66 is the operand size, F2/F3 are rep prefixes).
static constexpr op_row G(uint8_t first, uint8_t last, uint32_t shape, const char *what, uint8_t regs = ALL,
                          uint8_t lock_regs = 0, insn_kind kind = INSN_PLAIN) {
    return op_row{first, last, shape, 0, regs, lock_regs, kind, what};
}
// SSE and VEX rows (66/F3/F2 choose the form and are part of the opcode).
static constexpr op_row S(uint8_t first, uint8_t last, uint8_t cols, uint32_t shape, const char *what,
                          uint8_t regs = ALL) {
    return op_row{first, last, shape | M, cols, regs, 0, INSN_PLAIN, what};
}

// One-byte opcodes.
constexpr op_row kOneByte[] = {
    // The eight ALU operations: r/m,r / r,r/m (8 and 32 bit), al,imm8, eax,imm32.
    G(0x00, 0x01, M | OPSZ | LOCK, "add r/m, r", ALL, ALL),
    G(0x02, 0x03, M | OPSZ, "add r, r/m"),
    G(0x04, 0x04, I8, "add al, imm8"),
    G(0x05, 0x05, IZ | OPSZ, "add eax, imm32"),
    G(0x08, 0x09, M | OPSZ | LOCK, "or r/m, r", ALL, ALL),
    G(0x0A, 0x0B, M | OPSZ, "or r, r/m"),
    G(0x0C, 0x0C, I8, "or al, imm8"),
    G(0x0D, 0x0D, IZ | OPSZ, "or eax, imm32"),
    G(0x10, 0x11, M | OPSZ | LOCK, "adc r/m, r", ALL, ALL),
    G(0x12, 0x13, M | OPSZ, "adc r, r/m"),
    G(0x14, 0x14, I8, "adc al, imm8"),
    G(0x15, 0x15, IZ | OPSZ, "adc eax, imm32"),
    G(0x18, 0x19, M | OPSZ | LOCK, "sbb r/m, r", ALL, ALL),
    G(0x1A, 0x1B, M | OPSZ, "sbb r, r/m"),
    G(0x1C, 0x1C, I8, "sbb al, imm8"),
    G(0x1D, 0x1D, IZ | OPSZ, "sbb eax, imm32"),
    G(0x20, 0x21, M | OPSZ | LOCK, "and r/m, r", ALL, ALL),
    G(0x22, 0x23, M | OPSZ, "and r, r/m"),
    G(0x24, 0x24, I8, "and al, imm8"),
    G(0x25, 0x25, IZ | OPSZ, "and eax, imm32"),
    G(0x28, 0x29, M | OPSZ | LOCK, "sub r/m, r", ALL, ALL),
    G(0x2A, 0x2B, M | OPSZ, "sub r, r/m"),
    G(0x2C, 0x2C, I8, "sub al, imm8"),
    G(0x2D, 0x2D, IZ | OPSZ, "sub eax, imm32"),
    G(0x30, 0x31, M | OPSZ | LOCK, "xor r/m, r", ALL, ALL),
    G(0x32, 0x33, M | OPSZ, "xor r, r/m"),
    G(0x34, 0x34, I8, "xor al, imm8"),
    G(0x35, 0x35, IZ | OPSZ, "xor eax, imm32"),
    G(0x38, 0x3B, M | OPSZ, "cmp r/m, r / r, r/m"),
    G(0x3C, 0x3C, I8, "cmp al, imm8"),
    G(0x3D, 0x3D, IZ | OPSZ, "cmp eax, imm32"),
    // 26 2E 36 3E 64 65 66 67 F0 F2 F3 are prefixes (read_prefixes); 0F leads
    // to the two-byte map, C4/C5 with a register ModRM are VEX.
    G(0x40, 0x47, OPSZ, "inc r32"),
    G(0x48, 0x4F, OPSZ, "dec r32"),
    G(0x50, 0x57, OPSZ, "push r32"),
    G(0x58, 0x5F, OPSZ, "pop r32"),
    G(0x60, 0x61, OPSZ, "pusha / popa"),
    G(0x68, 0x68, IZ | OPSZ, "push imm32"),
    G(0x69, 0x69, M | IZ | OPSZ, "imul r, r/m, imm32"),
    G(0x6A, 0x6A, I8, "push imm8"),
    G(0x6B, 0x6B, M | I8 | OPSZ, "imul r, r/m, imm8"),
    G(0x70, 0x7F, I8, "jcc rel8", ALL, 0, INSN_JCC_REL8),
    G(0x80, 0x80, M | I8 | LOCK, "alu r/m8, imm8", ALL, 0x7F),
    G(0x81, 0x81, M | IZ | OPSZ | LOCK, "alu r/m32, imm32", ALL, 0x7F),
    G(0x83, 0x83, M | I8 | OPSZ | LOCK, "alu r/m32, imm8", ALL, 0x7F),
    G(0x84, 0x85, M | OPSZ, "test r/m, r"),
    G(0x86, 0x87, M | OPSZ | LOCK, "xchg r/m, r", ALL, ALL),
    G(0x88, 0x8B, M | OPSZ, "mov r/m, r / r, r/m"),
    G(0x8C, 0x8C, M | OPSZ, "mov r/m16, sreg", R(0) | R(1) | R(2) | R(3) | R(4) | R(5)),
    G(0x8D, 0x8D, M | MEM | OPSZ, "lea r, m"),
    G(0x8E, 0x8E, M | OPSZ, "mov sreg, r/m16", R(0) | R(2) | R(3) | R(4) | R(5)),
    G(0x8F, 0x8F, M | OPSZ, "pop r/m", R(0)),
    G(0x90, 0x90, OPSZ | NOP, "nop"),
    G(0x91, 0x97, OPSZ, "xchg eax, r32"),
    G(0x98, 0x99, OPSZ, "cwde / cdq"),
    G(0x9B, 0x9B, 0, "fwait"),
    G(0x9C, 0x9D, OPSZ, "pushf / popf"),
    G(0x9E, 0x9F, 0, "sahf / lahf"),
    G(0xA0, 0xA3, MOFFS | OPSZ | SEG, "mov al/eax <-> [moffs32]"),
    G(0xA4, 0xA7, OPSZ | REP | SEG, "movs / cmps"),
    G(0xA8, 0xA8, I8, "test al, imm8"),
    G(0xA9, 0xA9, IZ | OPSZ, "test eax, imm32"),
    G(0xAA, 0xAF, OPSZ | REP | SEG, "stos / lods / scas"),
    G(0xB0, 0xB7, I8, "mov r8, imm8"),
    G(0xB8, 0xBF, IZ | OPSZ, "mov r32, imm32"),
    G(0xC0, 0xC0, M | I8, "shift r/m8, imm8", 0xBF),
    G(0xC1, 0xC1, M | I8 | OPSZ, "shift r/m32, imm8", 0xBF),
    G(0xC2, 0xC2, I16 | END, "ret imm16"),
    G(0xC3, 0xC3, END | REP, "ret"),
    // C6 F8 (xabort) and C7 F8 (xbegin) are read in decode_one_byte().
    G(0xC6, 0xC6, M | I8, "mov r/m8, imm8", R(0)),
    G(0xC7, 0xC7, M | IZ | OPSZ, "mov r/m32, imm32", R(0)),
    G(0xC8, 0xC8, I16 | I8, "enter imm16, imm8"),
    G(0xC9, 0xC9, 0, "leave"),
    G(0xCC, 0xCC, END | NOP, "int3"),
    G(0xCD, 0xCD, I8, "int imm8"),
    G(0xD0, 0xD0, M, "shift r/m8, 1", 0xBF),
    G(0xD1, 0xD1, M | OPSZ, "shift r/m32, 1", 0xBF),
    G(0xD2, 0xD2, M, "shift r/m8, cl", 0xBF),
    G(0xD3, 0xD3, M | OPSZ, "shift r/m32, cl", 0xBF),
    // D8-DF (x87) are decoded in decode_x87().
    G(0xE0, 0xE3, I8, "loopne / loope / loop / jecxz", ALL, 0, INSN_LOOP_REL8),
    G(0xE8, 0xE8, 0, "call rel32", ALL, 0, INSN_CALL_REL32),
    G(0xE9, 0xE9, END, "jmp rel32", ALL, 0, INSN_JMP_REL32),
    G(0xEB, 0xEB, I8 | END, "jmp rel8", ALL, 0, INSN_JMP_REL8),
    G(0xF4, 0xF4, END, "hlt"),
    G(0xF5, 0xF5, 0, "cmc"),
    G(0xF6, 0xF6, M | I8 | G3 | LOCK, "test/not/neg/mul/div r/m8", 0xFD, R(2) | R(3)),
    G(0xF7, 0xF7, M | IZ | G3 | OPSZ | LOCK, "test/not/neg/mul/div r/m32", 0xFD, R(2) | R(3)),
    G(0xF8, 0xFD, 0, "clc / stc / cli / sti / cld / std"),
    G(0xFE, 0xFE, M | LOCK, "inc / dec r/m8", R(0) | R(1), R(0) | R(1)),
    // FF /3 and /5 are far call/jmp (unknown); /7 does not exist.
    G(0xFF, 0xFF, M | OPSZ | LOCK, "inc / dec / call / jmp / push r/m32", R(0) | R(1) | R(2) | R(4) | R(6),
      R(0) | R(1)),
};

// Two-byte opcodes, after 0F: general rows, and the SSE rows by mandatory prefix.
// 0F 38 and 0F 3A lead to the three-byte maps; system instructions are not here.
constexpr op_row kTwoByte[] = {
    G(0x0B, 0x0B, END, "ud2"),
    G(0x0D, 0x0D, M | MEM, "prefetch / prefetchw m8", R(0) | R(1)),
    S(0x10, 0x11, C_ALL, 0, "movups / movupd / movss / movsd"),
    S(0x12, 0x12, C_ALL, 0, "movlps / movhlps / movlpd / movsldup / movddup"),
    S(0x13, 0x13, C_NP66, MEM, "movlps / movlpd m64, xmm"),
    S(0x14, 0x15, C_NP66, 0, "unpcklps / unpckhps (pd)"),
    S(0x16, 0x16, C_NONE | C_66 | C_F3, 0, "movhps / movlhps / movhpd / movshdup"),
    S(0x17, 0x17, C_NP66, MEM, "movhps / movhpd m64, xmm"),
    G(0x18, 0x18, M | MEM, "prefetch m8", R(0) | R(1) | R(2) | R(3)),
    // 0F 1E is endbr32 (decode_two_byte); 0F 1F /0 the multi-byte nop.
    G(0x1F, 0x1F, M | OPSZ | NOP, "nop r/m (multi-byte nop)", R(0)),
    S(0x28, 0x29, C_NP66, 0, "movaps / movapd"),
    S(0x2A, 0x2A, C_ALL, 0, "cvtpi2ps / cvtpi2pd / cvtsi2ss / cvtsi2sd"),
    S(0x2B, 0x2B, C_NP66, MEM, "movntps / movntpd"),
    S(0x2C, 0x2D, C_ALL, 0, "cvt(t)ps2pi / cvt(t)pd2pi / cvt(t)ss2si / cvt(t)sd2si"),
    S(0x2E, 0x2F, C_NP66, 0, "ucomiss / comiss (sd)"),
    G(0x31, 0x31, 0, "rdtsc"),
    G(0x40, 0x4F, M | OPSZ, "cmovcc r, r/m"),
    S(0x50, 0x50, C_NP66, REG, "movmskps / movmskpd"),
    S(0x51, 0x51, C_ALL, 0, "sqrtps / sqrtpd / sqrtss / sqrtsd"),
    S(0x52, 0x53, C_NONE | C_F3, 0, "rsqrtps / rsqrtss / rcpps / rcpss"),
    S(0x54, 0x57, C_NP66, 0, "andps / andnps / orps / xorps (pd)"),
    S(0x58, 0x59, C_ALL, 0, "add / mul (ps pd ss sd)"),
    S(0x5A, 0x5A, C_ALL, 0, "cvtps2pd / cvtpd2ps / cvtss2sd / cvtsd2ss"),
    S(0x5B, 0x5B, C_NONE | C_66 | C_F3, 0, "cvtdq2ps / cvtps2dq / cvttps2dq"),
    S(0x5C, 0x5F, C_ALL, 0, "sub / min / div / max (ps pd ss sd)"),
    S(0x60, 0x6B, C_NP66, 0, "punpck* / pack* / pcmpgt*"),
    S(0x6C, 0x6D, C_66, 0, "punpcklqdq / punpckhqdq"),
    S(0x6E, 0x6E, C_NP66, 0, "movd mm/xmm, r/m32"),
    S(0x6F, 0x6F, C_NONE | C_66 | C_F3, 0, "movq / movdqa / movdqu"),
    S(0x70, 0x70, C_ALL, I8, "pshufw / pshufd / pshufhw / pshuflw"),
    S(0x71, 0x72, C_NP66, I8 | REG, "psrlw/d / psraw/d / psllw/d imm8", R(2) | R(4) | R(6)),
    S(0x73, 0x73, C_NP66, I8 | REG, "psrlq / psllq imm8", R(2) | R(6)),
    S(0x73, 0x73, C_66, I8 | REG, "psrlq / psrldq / psllq / pslldq imm8", R(2) | R(3) | R(6) | R(7)),
    S(0x74, 0x76, C_NP66, 0, "pcmpeqb / w / d"),
    G(0x77, 0x77, 0, "emms"),
    S(0x7C, 0x7D, C_66 | C_F2, 0, "haddpd / haddps / hsubpd / hsubps"),
    S(0x7E, 0x7E, C_NONE | C_66 | C_F3, 0, "movd r/m32, mm/xmm / movq xmm, xmm/m64"),
    S(0x7F, 0x7F, C_NONE | C_66 | C_F3, 0, "movq / movdqa / movdqu"),
    G(0x80, 0x8F, 0, "jcc rel32", ALL, 0, INSN_JCC_REL32),
    G(0x90, 0x9F, M, "setcc r/m8", R(0)),
    G(0xA0, 0xA1, 0, "push fs / pop fs"),
    G(0xA2, 0xA2, 0, "cpuid"),
    G(0xA3, 0xA3, M | OPSZ, "bt r/m, r"),
    G(0xA4, 0xA4, M | I8 | OPSZ, "shld r/m, r, imm8"),
    G(0xA5, 0xA5, M | OPSZ, "shld r/m, r, cl"),
    G(0xA8, 0xA9, 0, "push gs / pop gs"),
    G(0xAB, 0xAB, M | OPSZ | LOCK, "bts r/m, r", ALL, ALL),
    G(0xAC, 0xAC, M | I8 | OPSZ, "shrd r/m, r, imm8"),
    G(0xAD, 0xAD, M | OPSZ, "shrd r/m, r, cl"),
    // The fences (0F AE E8 / F0 / F8) are read in decode_two_byte().
    S(0xAE, 0xAE, C_NONE, MEM, "fxsave / fxrstor / ldmxcsr / stmxcsr / xsave / xrstor / xsaveopt / clflush"),
    G(0xAF, 0xAF, M | OPSZ, "imul r, r/m"),
    G(0xB0, 0xB1, M | OPSZ | LOCK, "cmpxchg r/m, r", ALL, ALL),
    G(0xB3, 0xB3, M | OPSZ | LOCK, "btr r/m, r", ALL, ALL),
    G(0xB6, 0xB7, M | OPSZ, "movzx r, r/m8 / r/m16"),
    G(0xB8, 0xB8, M | OPSZ | F3ONLY, "popcnt r, r/m (F3)"),
    G(0xBA, 0xBA, M | I8 | OPSZ | LOCK, "bt / bts / btr / btc r/m, imm8", R(4) | R(5) | R(6) | R(7),
      R(5) | R(6) | R(7)),
    G(0xBB, 0xBB, M | OPSZ | LOCK, "btc r/m, r", ALL, ALL),
    G(0xBC, 0xBD, M | OPSZ, "bsf / bsr (tzcnt / lzcnt with F3)"),
    G(0xBE, 0xBF, M | OPSZ, "movsx r, r/m8 / r/m16"),
    G(0xC0, 0xC1, M | OPSZ | LOCK, "xadd r/m, r", ALL, ALL),
    S(0xC2, 0xC2, C_ALL, I8, "cmpps / cmppd / cmpss / cmpsd"),
    S(0xC3, 0xC3, C_NONE, MEM, "movnti m32, r32"),
    S(0xC4, 0xC4, C_NP66, I8, "pinsrw"),
    S(0xC5, 0xC5, C_NP66, I8 | REG, "pextrw"),
    S(0xC6, 0xC6, C_NP66, I8, "shufps / shufpd"),
    G(0xC7, 0xC7, M | MEM | LOCK, "cmpxchg8b m64", R(1), R(1)),
    G(0xC8, 0xCF, 0, "bswap r32"),
    S(0xD0, 0xD0, C_66 | C_F2, 0, "addsubpd / addsubps"),
    S(0xD1, 0xD5, C_NP66, 0, "psrlw / psrld / psrlq / paddq / pmullw"),
    S(0xD6, 0xD6, C_66, 0, "movq xmm/m64, xmm"),
    S(0xD7, 0xD7, C_NP66, REG, "pmovmskb"),
    S(0xD8, 0xE5, C_NP66, 0, "psubus* / pminub / pand / paddus* / pmaxub / pandn / pavg* / psra* / pmulh*"),
    S(0xE6, 0xE6, C_66 | C_F3 | C_F2, 0, "cvttpd2dq / cvtdq2pd / cvtpd2dq"),
    S(0xE7, 0xE7, C_NP66, MEM, "movntq / movntdq"),
    S(0xE8, 0xEF, C_NP66, 0, "psubs* / pminsw / por / padds* / pmaxsw / pxor"),
    S(0xF0, 0xF0, C_F2, MEM, "lddqu"),
    S(0xF1, 0xF6, C_NP66, 0, "psll* / pmuludq / pmaddwd / psadbw"),
    S(0xF7, 0xF7, C_NP66, REG, "maskmovq / maskmovdqu"),
    S(0xF8, 0xFE, C_NP66, 0, "psub* / padd*"),
};

// Three-byte opcodes after 0F 38 (ModRM, no immediate).
constexpr op_row kThreeByte38[] = {
    S(0x00, 0x0B, C_NP66, 0, "pshufb / phadd* / pmaddubsw / phsub* / psign* / pmulhrsw"),
    S(0x10, 0x10, C_66, 0, "pblendvb"),
    S(0x14, 0x15, C_66, 0, "blendvps / blendvpd"),
    S(0x17, 0x17, C_66, 0, "ptest"),
    S(0x1C, 0x1E, C_NP66, 0, "pabsb / pabsw / pabsd"),
    S(0x20, 0x25, C_66, 0, "pmovsx*"),
    S(0x28, 0x29, C_66, 0, "pmuldq / pcmpeqq"),
    S(0x2A, 0x2A, C_66, MEM, "movntdqa"),
    S(0x2B, 0x2B, C_66, 0, "packusdw"),
    S(0x30, 0x35, C_66, 0, "pmovzx*"),
    S(0x37, 0x41, C_66, 0, "pcmpgtq / pmin* / pmax* / pmulld / phminposuw"),
    S(0xDB, 0xDF, C_66, 0, "aesimc / aesenc / aesenclast / aesdec / aesdeclast"),
    S(0xF0, 0xF1, C_NP66, MEM, "movbe"),
    S(0xF0, 0xF1, C_F2, 0, "crc32"),
};

// Three-byte opcodes after 0F 3A (ModRM and an 8-bit immediate).
constexpr op_row kThreeByte3A[] = {
    S(0x08, 0x0E, C_66, I8, "roundps / roundpd / roundss / roundsd / blendps / blendpd / pblendw"),
    S(0x0F, 0x0F, C_NP66, I8, "palignr"),
    S(0x14, 0x17, C_66, I8, "pextrb / pextrw / pextrd / extractps"),
    S(0x20, 0x22, C_66, I8, "pinsrb / insertps / pinsrd"),
    S(0x40, 0x42, C_66, I8, "dpps / dppd / mpsadbw"),
    S(0x44, 0x44, C_66, I8, "pclmulqdq"),
    S(0x60, 0x63, C_66, I8, "pcmpestrm / pcmpestri / pcmpistrm / pcmpistri"),
    S(0xDF, 0xDF, C_66, I8, "aeskeygenassist"),
};

// VEX forms, by map (VEX.pp is the column), with the values of VEX.vvvv,
// VEX.L and VEX.W the form requires. Scalar forms are taken with L = 0 only.
constexpr op_row kVex0F[] = {
    S(0x10, 0x11, C_NP66, NV, "vmovups / vmovupd"),
    S(0x10, 0x11, C_F3 | C_F2, NVM | L0, "vmovss / vmovsd"),
    S(0x12, 0x12, C_NONE, L0, "vmovlps / vmovhlps"),
    S(0x12, 0x12, C_66, MEM | L0, "vmovlpd"),
    S(0x12, 0x12, C_F3 | C_F2, NV, "vmovsldup / vmovddup"),
    S(0x13, 0x13, C_NP66, MEM | NV | L0, "vmovlps / vmovlpd m64, xmm"),
    S(0x14, 0x15, C_NP66, 0, "vunpcklps / vunpckhps (pd)"),
    S(0x16, 0x16, C_NONE, L0, "vmovhps / vmovlhps"),
    S(0x16, 0x16, C_66, MEM | L0, "vmovhpd"),
    S(0x16, 0x16, C_F3, NV, "vmovshdup"),
    S(0x17, 0x17, C_NP66, MEM | NV | L0, "vmovhps / vmovhpd m64, xmm"),
    S(0x28, 0x29, C_NP66, NV, "vmovaps / vmovapd"),
    S(0x2A, 0x2A, C_F3 | C_F2, L0, "vcvtsi2ss / vcvtsi2sd"),
    S(0x2B, 0x2B, C_NP66, MEM | NV, "vmovntps / vmovntpd"),
    S(0x2C, 0x2D, C_F3 | C_F2, NV | L0, "vcvt(t)ss2si / vcvt(t)sd2si"),
    S(0x2E, 0x2F, C_NP66, NV | L0, "vucomiss / vcomiss (sd)"),
    S(0x50, 0x50, C_NP66, REG | NV, "vmovmskps / vmovmskpd"),
    S(0x51, 0x51, C_NP66, NV, "vsqrtps / vsqrtpd"),
    S(0x51, 0x51, C_F3 | C_F2, L0, "vsqrtss / vsqrtsd"),
    S(0x52, 0x53, C_NONE, NV, "vrsqrtps / vrcpps"),
    S(0x52, 0x53, C_F3, L0, "vrsqrtss / vrcpss"),
    S(0x54, 0x57, C_NP66, 0, "vand* / vandn* / vor* / vxor*"),
    S(0x58, 0x59, C_NP66, 0, "vaddps / vmulps (pd)"),
    S(0x58, 0x59, C_F3 | C_F2, L0, "vaddss / vmulss (sd)"),
    S(0x5A, 0x5A, C_NP66, NV, "vcvtps2pd / vcvtpd2ps"),
    S(0x5A, 0x5A, C_F3 | C_F2, L0, "vcvtss2sd / vcvtsd2ss"),
    S(0x5B, 0x5B, C_NONE | C_66 | C_F3, NV, "vcvtdq2ps / vcvtps2dq / vcvttps2dq"),
    S(0x5C, 0x5F, C_NP66, 0, "vsub / vmin / vdiv / vmax (ps pd)"),
    S(0x5C, 0x5F, C_F3 | C_F2, L0, "vsub / vmin / vdiv / vmax (ss sd)"),
    S(0x60, 0x6D, C_66, 0, "vpunpck* / vpack* / vpcmpgt*"),
    S(0x6E, 0x6E, C_66, NV | L0, "vmovd xmm, r/m32"),
    S(0x6F, 0x6F, C_66 | C_F3, NV, "vmovdqa / vmovdqu"),
    S(0x70, 0x70, C_66 | C_F3 | C_F2, I8 | NV, "vpshufd / vpshufhw / vpshuflw"),
    S(0x71, 0x72, C_66, I8 | REG, "vpsrlw/d / vpsraw/d / vpsllw/d imm8", R(2) | R(4) | R(6)),
    S(0x73, 0x73, C_66, I8 | REG, "vpsrlq / vpsrldq / vpsllq / vpslldq imm8", R(2) | R(3) | R(6) | R(7)),
    S(0x74, 0x76, C_66, 0, "vpcmpeqb / w / d"),
    // VEX 0F 77 (vzeroupper / vzeroall) has no ModRM: read in decode_vex().
    S(0x7C, 0x7D, C_66 | C_F2, 0, "vhaddpd / vhaddps / vhsubpd / vhsubps"),
    S(0x7E, 0x7E, C_66 | C_F3, NV | L0, "vmovd r/m32, xmm / vmovq xmm, xmm/m64"),
    S(0x7F, 0x7F, C_66 | C_F3, NV, "vmovdqa / vmovdqu"),
    S(0xAE, 0xAE, C_NONE, MEM | NV | L0, "vldmxcsr / vstmxcsr", R(2) | R(3)),
    S(0xC2, 0xC2, C_NP66, I8, "vcmpps / vcmppd"),
    S(0xC2, 0xC2, C_F3 | C_F2, I8 | L0, "vcmpss / vcmpsd"),
    S(0xC4, 0xC4, C_66, I8 | L0, "vpinsrw"),
    S(0xC5, 0xC5, C_66, I8 | REG | NV | L0, "vpextrw"),
    S(0xC6, 0xC6, C_NP66, I8, "vshufps / vshufpd"),
    S(0xD0, 0xD0, C_66 | C_F2, 0, "vaddsubpd / vaddsubps"),
    S(0xD1, 0xD5, C_66, 0, "vpsrlw / vpsrld / vpsrlq / vpaddq / vpmullw"),
    S(0xD6, 0xD6, C_66, NV | L0, "vmovq xmm/m64, xmm"),
    S(0xD7, 0xD7, C_66, REG | NV, "vpmovmskb"),
    S(0xD8, 0xE5, C_66, 0, "vpsubus* / vpminub / vpand / vpaddus* / vpmaxub / vpandn / vpavg* / vpsra* / vpmulh*"),
    S(0xE6, 0xE6, C_66 | C_F3 | C_F2, NV, "vcvttpd2dq / vcvtdq2pd / vcvtpd2dq"),
    S(0xE7, 0xE7, C_66, MEM | NV, "vmovntdq"),
    S(0xE8, 0xEF, C_66, 0, "vpsubs* / vpminsw / vpor / vpadds* / vpmaxsw / vpxor"),
    S(0xF0, 0xF0, C_F2, MEM | NV, "vlddqu"),
    S(0xF1, 0xF6, C_66, 0, "vpsll* / vpmuludq / vpmaddwd / vpsadbw"),
    S(0xF7, 0xF7, C_66, REG | NV | L0, "vmaskmovdqu"),
    S(0xF8, 0xFE, C_66, 0, "vpsub* / vpadd*"),
};

constexpr op_row kVex38[] = {
    S(0x00, 0x0B, C_66, 0, "vpshufb / vphadd* / vpmaddubsw / vphsub* / vpsign* / vpmulhrsw"),
    S(0x0C, 0x0D, C_66, W0, "vpermilps / vpermilpd"),
    S(0x0E, 0x0F, C_66, NV | W0, "vtestps / vtestpd"),
    S(0x13, 0x13, C_66, NV | W0, "vcvtph2ps"),
    S(0x16, 0x16, C_66, L1 | W0, "vpermps"),
    S(0x17, 0x17, C_66, NV, "vptest"),
    S(0x18, 0x18, C_66, NV | W0, "vbroadcastss"),
    S(0x19, 0x19, C_66, NV | L1 | W0, "vbroadcastsd"),
    S(0x1A, 0x1A, C_66, MEM | NV | L1 | W0, "vbroadcastf128"),
    S(0x1C, 0x1E, C_66, NV, "vpabsb / vpabsw / vpabsd"),
    S(0x20, 0x25, C_66, NV, "vpmovsx*"),
    S(0x28, 0x29, C_66, 0, "vpmuldq / vpcmpeqq"),
    S(0x2A, 0x2A, C_66, MEM | NV, "vmovntdqa"),
    S(0x2B, 0x2B, C_66, 0, "vpackusdw"),
    S(0x2C, 0x2F, C_66, MEM | W0, "vmaskmovps / vmaskmovpd"),
    S(0x30, 0x35, C_66, NV, "vpmovzx*"),
    S(0x36, 0x36, C_66, L1 | W0, "vpermd"),
    S(0x37, 0x40, C_66, 0, "vpcmpgtq / vpmin* / vpmax* / vpmulld"),
    S(0x41, 0x41, C_66, NV | L0, "vphminposuw"),
    S(0x45, 0x47, C_66, 0, "vpsrlv* / vpsrav* / vpsllv*"),
    S(0x58, 0x59, C_66, NV | W0, "vpbroadcastd / vpbroadcastq"),
    S(0x5A, 0x5A, C_66, MEM | NV | L1 | W0, "vbroadcasti128"),
    S(0x78, 0x79, C_66, NV | W0, "vpbroadcastb / vpbroadcastw"),
    S(0x8C, 0x8C, C_66, MEM, "vpmaskmovd / q load"),
    S(0x8E, 0x8E, C_66, MEM, "vpmaskmovd / q store"),
    S(0x96, 0x98, C_66, 0, "vfmaddsub132 / vfmsubadd132 / vfmadd132 (packed)"),
    S(0x99, 0x99, C_66, L0, "vfmadd132 (scalar)"),
    S(0x9A, 0x9A, C_66, 0, "vfmsub132 (packed)"),
    S(0x9B, 0x9B, C_66, L0, "vfmsub132 (scalar)"),
    S(0x9C, 0x9C, C_66, 0, "vfnmadd132 (packed)"),
    S(0x9D, 0x9D, C_66, L0, "vfnmadd132 (scalar)"),
    S(0x9E, 0x9E, C_66, 0, "vfnmsub132 (packed)"),
    S(0x9F, 0x9F, C_66, L0, "vfnmsub132 (scalar)"),
    S(0xA6, 0xA8, C_66, 0, "vfmaddsub213 / vfmsubadd213 / vfmadd213 (packed)"),
    S(0xA9, 0xA9, C_66, L0, "vfmadd213 (scalar)"),
    S(0xAA, 0xAA, C_66, 0, "vfmsub213 (packed)"),
    S(0xAB, 0xAB, C_66, L0, "vfmsub213 (scalar)"),
    S(0xAC, 0xAC, C_66, 0, "vfnmadd213 (packed)"),
    S(0xAD, 0xAD, C_66, L0, "vfnmadd213 (scalar)"),
    S(0xAE, 0xAE, C_66, 0, "vfnmsub213 (packed)"),
    S(0xAF, 0xAF, C_66, L0, "vfnmsub213 (scalar)"),
    S(0xB6, 0xB8, C_66, 0, "vfmaddsub231 / vfmsubadd231 / vfmadd231 (packed)"),
    S(0xB9, 0xB9, C_66, L0, "vfmadd231 (scalar)"),
    S(0xBA, 0xBA, C_66, 0, "vfmsub231 (packed)"),
    S(0xBB, 0xBB, C_66, L0, "vfmsub231 (scalar)"),
    S(0xBC, 0xBC, C_66, 0, "vfnmadd231 (packed)"),
    S(0xBD, 0xBD, C_66, L0, "vfnmadd231 (scalar)"),
    S(0xBE, 0xBE, C_66, 0, "vfnmsub231 (packed)"),
    S(0xBF, 0xBF, C_66, L0, "vfnmsub231 (scalar)"),
    S(0xDB, 0xDB, C_66, NV | L0, "vaesimc"),
    S(0xDC, 0xDF, C_66, L0, "vaesenc / vaesenclast / vaesdec / vaesdeclast"),
    S(0xF2, 0xF2, C_NONE, L0, "andn"),
    S(0xF3, 0xF3, C_NONE, L0, "blsr / blsmsk / blsi", R(1) | R(2) | R(3)),
    S(0xF5, 0xF5, C_NONE | C_F3 | C_F2, L0, "bzhi / pext / pdep"),
    S(0xF6, 0xF6, C_F2, L0, "mulx"),
    S(0xF7, 0xF7, C_ALL, L0, "bextr / shlx / sarx / shrx"),
};

// VEX 0F 3A: every form has an 8-bit immediate.
constexpr op_row kVex3A[] = {
    S(0x00, 0x01, C_66, I8 | NV | L1 | W1, "vpermq / vpermpd"),
    S(0x02, 0x02, C_66, I8 | W0, "vpblendd"),
    S(0x04, 0x05, C_66, I8 | NV | W0, "vpermilps / vpermilpd"),
    S(0x06, 0x06, C_66, I8 | L1 | W0, "vperm2f128"),
    S(0x08, 0x09, C_66, I8 | NV, "vroundps / vroundpd"),
    S(0x0A, 0x0B, C_66, I8 | L0, "vroundss / vroundsd"),
    S(0x0C, 0x0F, C_66, I8, "vblendps / vblendpd / vpblendw / vpalignr"),
    S(0x14, 0x17, C_66, I8 | NV | L0, "vpextrb / vpextrw / vpextrd / vextractps"),
    S(0x18, 0x18, C_66, I8 | L1 | W0, "vinsertf128"),
    S(0x19, 0x19, C_66, I8 | NV | L1 | W0, "vextractf128"),
    S(0x1D, 0x1D, C_66, I8 | NV | W0, "vcvtps2ph"),
    S(0x20, 0x22, C_66, I8 | L0, "vpinsrb / vinsertps / vpinsrd"),
    S(0x38, 0x38, C_66, I8 | L1 | W0, "vinserti128"),
    S(0x39, 0x39, C_66, I8 | NV | L1 | W0, "vextracti128"),
    S(0x40, 0x40, C_66, I8, "vdpps"),
    S(0x41, 0x41, C_66, I8 | L0, "vdppd"),
    S(0x42, 0x42, C_66, I8, "vmpsadbw"),
    S(0x44, 0x44, C_66, I8 | L0, "vpclmulqdq"),
    S(0x46, 0x46, C_66, I8 | L1 | W0, "vperm2i128"),
    S(0x4A, 0x4C, C_66, I8 | W0, "vblendvps / vblendvpd / vpblendvb"),
    S(0x60, 0x63, C_66, I8 | NV | L0, "vpcmpestrm / vpcmpestri / vpcmpistrm / vpcmpistri"),
    S(0xDF, 0xDF, C_66, I8 | NV | L0, "vaeskeygenassist"),
    S(0xF0, 0xF0, C_F2, I8 | NV | L0, "rorx"),
};

// What the decoder keeps of a row: one entry per opcode and prefix column.
struct op_info {
    bool known;
    bool sse; // the column is a mandatory prefix, not an operand size
    uint32_t shape;
    uint8_t regs;
    uint8_t lock_regs;
    insn_kind kind;
};

using op_table = std::array<op_info, 256 * 4>;

template <size_t N>
static constexpr op_table build(const op_row (&rows)[N]) {
    op_table table{};
    for (size_t i = 0; i < N; i++)
        for (int op = rows[i].first; op <= rows[i].last; op++)
            for (int col = 0; col < 4; col++)
                if (rows[i].cols == 0 || (rows[i].cols >> col & 1))
                    table[op * 4 + col] =
                        op_info{true, rows[i].cols != 0, rows[i].shape, rows[i].regs, rows[i].lock_regs, rows[i].kind};
    return table;
}

constexpr op_table kOneByteTable = build(kOneByte);
constexpr op_table kTwoByteTable = build(kTwoByte);
constexpr op_table kThreeByte38Table = build(kThreeByte38);
constexpr op_table kThreeByte3ATable = build(kThreeByte3A);
constexpr op_table kVexTables[3] = {build(kVex0F), build(kVex38), build(kVex3A)};

// x87 register forms (ModRM C0-FF) that exist, one bit per ModRM value, for
// D8..DF. The undocumented aliases are left out.
static constexpr uint64_t bits(int from, int to) {
    uint64_t m = 0;
    for (int i = from; i <= to; i++)
        m |= uint64_t(1) << i;
    return m;
}
constexpr uint64_t kX87RegForms[8] = {
    /* D8 */ bits(0x00, 0x3F),
    /* D9 fld, fxch, fnop, fchs, fabs, ftst, fxam, constants, F0-FF */
    bits(0x00, 0x10) | bits(0x20, 0x21) | bits(0x24, 0x25) | bits(0x28, 0x2E) | bits(0x30, 0x3F),
    /* DA fcmovcc, fucompp */ bits(0x00, 0x1F) | bits(0x29, 0x29),
    /* DB fcmovncc, fclex, finit, fucomi, fcomi */ bits(0x00, 0x1F) | bits(0x22, 0x23) | bits(0x28, 0x37),
    /* DC */ bits(0x00, 0x0F) | bits(0x20, 0x3F),
    /* DD ffree, fst, fstp, fucom, fucomp */ bits(0x00, 0x07) | bits(0x10, 0x2F),
    /* DE faddp, fmulp, fcompp, fsubrp.. */ bits(0x00, 0x0F) | bits(0x19, 0x19) | bits(0x20, 0x3F),
    /* DF fnstsw ax, fucomip, fcomip */ bits(0x20, 0x20) | bits(0x28, 0x37),
};
// x87 memory forms that exist: ModRM.reg values per opcode.
constexpr uint8_t kX87MemForms[8] = {ALL, 0xFD, ALL, 0xAF, ALL, 0xDF, ALL, ALL};

struct prefixes_t {
    int length = 0;
    bool opsize = false;
    bool lock = false;
    uint8_t rep = 0; // F2 or F3
    uint8_t seg = 0; // 26 2E 36 3E 64 65
};

// The bytes being decoded: the instruction so far ends at `at`.
struct cursor_t {
    const uint8_t *code;
    size_t avail;
    size_t at;
    bool has(size_t n) const { return at + n <= avail; }
};

static int unknown() {
    return 0;
}

// Legacy prefixes, each group at most once (66 may repeat, as in the long nop
// forms 66 66 2E 0F 1F 84 ...). False for an instruction made of prefixes only
// or with a prefix repeated. 67 (16-bit addressing) is no prefix we take: the
// opcode tables do not know it, so it stays unknown.
static bool read_prefixes(cursor_t &c, prefixes_t *pre) {
    for (;; c.at++) {
        if (!c.has(1))
            return false;
        const uint8_t b = c.code[c.at];
        if (b == 0x66) {
            pre->opsize = true;
        } else if (b == 0xF0) {
            if (pre->lock)
                return false;
            pre->lock = true;
        } else if (b == 0xF2 || b == 0xF3) {
            if (pre->rep)
                return false;
            pre->rep = b;
        } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65) {
            if (pre->seg)
                return false;
            pre->seg = b;
        } else {
            pre->length = static_cast<int>(c.at);
            return true;
        }
    }
}

// Length of ModRM, SIB and displacement for 32-bit addressing, or 0 when
// `avail` is too short.
static int modrm_length(const uint8_t *p, size_t avail) {
    if (avail < 1)
        return 0;
    const int mod = p[0] >> 6, rm = p[0] & 7;
    int len = 1;
    if (mod == 3)
        return len;
    if (rm == 4) {
        if (avail < 2)
            return 0;
        len++;
        if (mod == 0 && (p[1] & 7) == 5)
            len += 4;
    } else if (mod == 0 && rm == 5) {
        len += 4;
    }
    if (mod == 1)
        len += 1;
    else if (mod == 2)
        len += 4;
    return static_cast<size_t>(len) <= avail ? len : 0;
}

// lea r, [r + 0] in the forms assemblers use as padding (8D 76 00, 8D 74 26 00,
// 8D B6 00000000, 8D B4 26 00000000, 8D 3F...), which leave every register as it was.
static bool is_lea_nop(const uint8_t *m, int mlen) {
    const int mod = m[0] >> 6, reg = (m[0] >> 3) & 7, rm = m[0] & 7;
    int base = rm, at = 1;
    if (rm == 4) {
        if ((m[1] >> 3 & 7) != 4 || (m[1] >> 6) != 0) // an index register
            return false;
        base = m[1] & 7;
        at = 2;
    }
    if (base != reg || (mod == 0 && base == 5))
        return false;
    for (int i = at; i < mlen; i++)
        if (m[i] != 0)
            return false;
    return true;
}

// An instruction of fixed bytes that the tables cannot describe (endbr32, the
// fences, xend ...): `n` more bytes after the opcode.
static int fixed(cursor_t &c, size_t n, insn_t *out) {
    if (!c.has(n))
        return unknown();
    *out = insn_t{};
    out->length = static_cast<uint8_t>(c.at + n);
    return out->length;
}

static int32_t read_rel32(const uint8_t *p) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--)
        v = (v << 8) | p[k];
    return static_cast<int32_t>(v);
}

// The ModRM operand of `info` at the cursor, checked against its shape; `mod`
// and `reg` are its fields (mod -1 when there is no ModRM). False when the
// encoding is not one the row allows.
static bool read_modrm(cursor_t &c, const op_info &info, int *mod, int *reg) {
    *mod = -1;
    *reg = 0;
    if (!(info.shape & M))
        return true;
    const int mlen = modrm_length(c.code + c.at, c.avail - c.at);
    if (mlen == 0)
        return false;
    *mod = c.code[c.at] >> 6;
    *reg = (c.code[c.at] >> 3) & 7;
    if (!(info.regs >> *reg & 1))
        return false;
    if ((info.shape & MEM) && *mod == 3)
        return false;
    if ((info.shape & REG) && *mod != 3)
        return false;
    c.at += static_cast<size_t>(mlen);
    return true;
}

// Bytes of immediate (and branch displacement) that follow the ModRM.
static size_t immediate_length(const op_info &info, bool opsize, int reg) {
    size_t imm = 0;
    const bool has_imm = !(info.shape & G3) || reg == 0;
    if (has_imm) {
        if (info.shape & I8)
            imm += 1;
        if (info.shape & I16)
            imm += 2;
        if (info.shape & IZ)
            imm += opsize ? 2 : 4;
    }
    if (info.shape & MOFFS)
        imm += 4;
    if (info.kind == INSN_CALL_REL32 || info.kind == INSN_JMP_REL32 || info.kind == INSN_JCC_REL32)
        imm += 4;
    return imm;
}

// Whether the legacy prefixes fit a general (non-SSE) row. `two_byte` tells the
// map; `op` the opcode in it.
static bool general_prefixes_fit(const prefixes_t &pre, const op_info &info, bool two_byte, uint8_t op) {
    // pause (F3 90) and rep ret (F3 C3, F2 C3 "bnd ret") take F2/F3 as well;
    // popcnt / tzcnt / lzcnt are F3 forms.
    bool rep_ok = (info.shape & REP) != 0;
    if (!two_byte && op == 0x90 && pre.rep == 0xF3 && !pre.opsize)
        rep_ok = true;
    if (two_byte && (op == 0xB8 || op == 0xBC || op == 0xBD) && pre.rep == 0xF3)
        rep_ok = true;
    if (pre.rep && !rep_ok)
        return false;
    if ((info.shape & F3ONLY) && pre.rep != 0xF3)
        return false;
    if (pre.opsize && !(info.shape & OPSZ))
        return false;
    if (pre.opsize && pre.rep && !(info.shape & REP) && !two_byte)
        return false;
    return true;
}

// The operands of the opcode at c.at - 1, described by `info`, and the
// instruction's kind. `two_byte` is false for the one-byte map only.
static int decode_operands(cursor_t &c, const prefixes_t &pre, const op_info &info, bool two_byte, insn_t *out) {
    const uint8_t op = c.code[c.at - 1];
    if (info.sse) {
        if (pre.lock)
            return unknown();
    } else if (!general_prefixes_fit(pre, info, two_byte, op)) {
        return unknown();
    }
    const size_t modrm_at = c.at;
    int mod, reg;
    if (!read_modrm(c, info, &mod, &reg))
        return unknown();
    const int mlen = static_cast<int>(c.at - modrm_at);
    const bool mem_operand = mod >= 0 && mod != 3;
    if (pre.lock && !((info.shape & LOCK) && mem_operand && (info.lock_regs >> reg & 1)))
        return unknown();
    if (pre.seg && !mem_operand && !(info.shape & SEG)) {
        // notrack (3E) before an indirect call or jmp through a register.
        const bool notrack = pre.seg == 0x3E && !two_byte && op == 0xFF && (reg == 2 || reg == 4);
        if (!notrack)
            return unknown();
    }
    // Relative branches take no prefix at all: a prefixed one cannot be moved as it is.
    if (info.kind != INSN_PLAIN && pre.length > 0)
        return unknown();

    const size_t imm = immediate_length(info, pre.opsize && !info.sse, reg);
    if (!c.has(imm))
        return unknown();

    insn_t insn{};
    insn.kind = info.kind;
    const uint8_t *imm_at = c.code + c.at;
    switch (info.kind) {
    case INSN_JCC_REL8:
    case INSN_JMP_REL8:
    case INSN_LOOP_REL8: insn.rel = static_cast<int8_t>(imm_at[0]); break;
    case INSN_CALL_REL32:
    case INSN_JMP_REL32:
    case INSN_JCC_REL32: insn.rel = read_rel32(imm_at); break;
    default: break;
    }
    if (info.kind == INSN_JCC_REL8 || info.kind == INSN_JCC_REL32)
        insn.cond = op & 0x0F;
    c.at += imm;

    insn.length = static_cast<uint8_t>(c.at);
    insn.ends = (info.shape & END) != 0;
    if (!two_byte && op == 0xFF && reg == 4)
        insn.ends = true; // jmp r/m
    // Padding: the nop forms with no prefix but 66 and a segment override (as
    // in 66 2E 0F 1F 84 00 00000000), lea r,[r+0], mov r,r.
    insn.padding = (info.shape & NOP) != 0 && !pre.rep && !pre.lock;
    if (!two_byte && op == 0x8D && pre.length == 0)
        insn.padding = is_lea_nop(c.code + modrm_at, mlen);
    if (!two_byte && (op == 0x89 || op == 0x8B) && pre.length == 0 && mod == 3 && reg == (c.code[modrm_at] & 7))
        insn.padding = true;
    *out = insn;
    return insn.length;
}

// x87 (D8-DF): a ModRM and nothing else; no prefix but a segment override.
static int decode_x87(cursor_t &c, const prefixes_t &pre, insn_t *out) {
    const uint8_t op = c.code[c.at - 1];
    if (pre.opsize || pre.lock || pre.rep)
        return unknown();
    const int mlen = modrm_length(c.code + c.at, c.avail - c.at);
    if (mlen == 0)
        return unknown();
    const uint8_t m = c.code[c.at];
    if (m >= 0xC0) {
        if (pre.seg || !(kX87RegForms[op - 0xD8] >> (m - 0xC0) & 1))
            return unknown();
    } else if (!(kX87MemForms[op - 0xD8] >> ((m >> 3) & 7) & 1)) {
        return unknown();
    }
    c.at += static_cast<size_t>(mlen);
    *out = insn_t{};
    out->length = static_cast<uint8_t>(c.at);
    return out->length;
}

// The column of an SSE row that the prefixes select, or -1 when they select
// none (66 together with F2/F3).
static int sse_column(bool opsize, uint8_t rep) {
    if (rep)
        return opsize ? -1 : (rep == 0xF3 ? 2 : 3);
    return opsize ? 1 : 0;
}

// An entry of a two- or three-byte map: general rows ignore the column.
static const op_info &lookup(const op_table &table, uint8_t op, const prefixes_t &pre, bool *ok) {
    const op_info &general = table[op * 4];
    if (general.known && !general.sse) {
        *ok = true;
        return general;
    }
    const int col = sse_column(pre.opsize, pre.rep);
    *ok = col >= 0 && table[op * 4 + col].known;
    return table[op * 4 + (col >= 0 ? col : 0)];
}

// After 0F: the two-byte map, or after 0F 38 / 0F 3A a three-byte one.
static int decode_two_byte(cursor_t &c, const prefixes_t &pre, insn_t *out) {
    if (!c.has(1))
        return unknown();
    const uint8_t op = c.code[c.at++];
    const bool any_prefix = pre.length > 0;
    if (op == 0x38 || op == 0x3A) {
        if (!c.has(1))
            return unknown();
        const uint8_t op3 = c.code[c.at++];
        // crc32 r32, r/m16 is 66 F2 0F 38 F1: there 66 is the operand size.
        prefixes_t p = pre;
        if (op == 0x38 && op3 == 0xF1 && pre.rep == 0xF2)
            p.opsize = false;
        bool ok;
        const op_info &info = lookup(op == 0x38 ? kThreeByte38Table : kThreeByte3ATable, op3, p, &ok);
        if (!ok)
            return unknown();
        return decode_operands(c, p, info, true, out);
    }
    // endbr32 / endbr64: F3 0F 1E FB / FA.
    if (op == 0x1E) {
        if (pre.rep != 0xF3 || pre.opsize || pre.lock || pre.seg || pre.length != 1 || !c.has(1) ||
            (c.code[c.at] != 0xFB && c.code[c.at] != 0xFA))
            return unknown();
        return fixed(c, 1, out);
    }
    // The fences 0F AE E8 / F0 / F8; xgetbv, xend, xtest, rdpkru, wrpkru:
    // 0F 01 D0 / D5 / D6 / EE / EF.
    if ((op == 0xAE || op == 0x01) && c.has(1) && c.code[c.at] >= 0xC0) {
        const uint8_t m = c.code[c.at];
        const bool known = op == 0xAE ? (m == 0xE8 || m == 0xF0 || m == 0xF8)
                                      : (m == 0xD0 || m == 0xD5 || m == 0xD6 || m == 0xEE || m == 0xEF);
        if (any_prefix || !known)
            return unknown();
        return fixed(c, 1, out);
    }
    bool ok;
    const op_info &info = lookup(kTwoByteTable, op, pre, &ok);
    if (!ok)
        return unknown();
    return decode_operands(c, pre, info, true, out);
}

// VEX: C5 RvvvvLpp or C4 RXBmmmmm WvvvvLpp, then the opcode of map mmmmm
// (0F, 0F 38, 0F 3A) with VEX.pp as its column. In 32-bit code the byte after
// C4/C5 has its top bits set (else it is les/lds), and vvvv names xmm0-7.
static int decode_vex(cursor_t &c, const prefixes_t &pre, insn_t *out) {
    const bool three = c.code[c.at - 1] == 0xC4;
    if (pre.opsize || pre.rep || pre.lock || !c.has(three ? 3 : 2))
        return unknown();
    int map = 1;
    if (three) {
        map = c.code[c.at] & 0x1F;
        c.at++;
        if (map < 1 || map > 3)
            return unknown();
    }
    const uint8_t last = c.code[c.at++]; // [W] vvvv L pp
    if (!(last & 0x40))
        return unknown();
    const int col = last & 3;
    const uint8_t op = c.code[c.at++];
    if (map == 1 && op == 0x77) { // vzeroupper / vzeroall: no ModRM, no vvvv
        if ((last & 0x78) != 0x78)
            return unknown();
        return fixed(c, 0, out);
    }
    const op_info &info = kVexTables[map - 1][op * 4 + col];
    if (!info.known || !c.has(1))
        return unknown();
    const bool no_vvvv = (last & 0x78) == 0x78;
    const bool memory = c.code[c.at] < 0xC0;
    const int l = last >> 2 & 1, w = three ? last >> 7 : 0;
    const uint32_t f = info.shape;
    if (((f & NV) && !no_vvvv) || ((f & NVM) && memory && !no_vvvv) || ((f & L0) && l) || ((f & L1) && !l) ||
        ((f & W0) && w) || ((f & W1) && !w))
        return unknown();
    return decode_operands(c, pre, info, true, out);
}

// The one-byte map, with the few forms its table cannot tell: xabort (C6 F8
// ib) and xbegin (C7 F8 rel32).
static int decode_one_byte(cursor_t &c, const prefixes_t &pre, insn_t *out) {
    const uint8_t op = c.code[c.at - 1];
    if ((op == 0xC6 || op == 0xC7) && c.has(1) && c.code[c.at] == 0xF8) {
        if (pre.length > 0)
            return unknown();
        c.at++;
        if (op == 0xC6)
            return fixed(c, 1, out);
        if (!c.has(4))
            return unknown();
        const int32_t rel = read_rel32(c.code + c.at);
        fixed(c, 4, out);
        out->kind = INSN_XBEGIN_REL32;
        out->rel = rel;
        return out->length;
    }
    const op_info &info = kOneByteTable[op * 4];
    if (!info.known)
        return unknown();
    return decode_operands(c, pre, info, false, out);
}

int decode(const uint8_t *code, size_t avail, insn_t *out) {
    cursor_t c{code, avail > 15 ? 15 : avail, 0};
    prefixes_t pre;
    if (!read_prefixes(c, &pre))
        return unknown();
    const uint8_t op = code[c.at++];
    if (op >= 0xD8 && op <= 0xDF)
        return decode_x87(c, pre, out);
    if (op == 0x0F)
        return decode_two_byte(c, pre, out);
    if ((op == 0xC4 || op == 0xC5) && c.has(1) && (code[c.at] & 0xC0) == 0xC0)
        return decode_vex(c, pre, out);
    return decode_one_byte(c, pre, out);
}

} // namespace hookkit
