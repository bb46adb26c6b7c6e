// Length decoder for 32-bit x86. The opcodes it knows are listed in the tables
// below, one row per opcode or opcode range; anything not listed is unknown.
// The few irregular encodings (prefix rules, x87, endbr32) are spelled out in
// decode() itself.
#include "x86_decode.h"

#include <array>

namespace hookkit {
namespace {

// Operand shape and prefix rules of an opcode.
enum : uint16_t {
    M = 1 << 0,      // a ModRM byte follows (with SIB and displacement as it says)
    I8 = 1 << 1,     // 8-bit immediate
    I16 = 1 << 2,    // 16-bit immediate
    IZ = 1 << 3,     // 32-bit immediate, 16-bit with the 66 prefix
    MOFFS = 1 << 4,  // 32-bit absolute address (mov al/eax <-> moffs)
    OPSZ = 1 << 5,   // the 66 prefix is allowed (16-bit operands)
    LOCK = 1 << 6,   // the F0 prefix is allowed with a memory operand (see lock_regs)
    REP = 1 << 7,    // F2/F3 allowed (string instructions)
    MEM = 1 << 8,    // the ModRM must address memory
    SEG = 1 << 9,    // a segment prefix is allowed without a ModRM memory operand
    END = 1 << 10,   // control never falls through
    NOP = 1 << 11,   // does nothing (padding)
    G3 = 1 << 12,    // F6/F7: the immediate (I8/IZ) is there only for /0 (test)
    F3ONLY = 1 << 13 // valid only with the F3 prefix (popcnt)
};

constexpr uint8_t ALL = 0xFF;
constexpr uint8_t R(int r) {
    return static_cast<uint8_t>(1u << r);
}

struct op_row {
    uint8_t first, last; // opcode range
    uint16_t shape;
    uint8_t regs;      // allowed values of ModRM.reg (bit n for /n)
    uint8_t lock_regs; // which of those take F0
    insn_kind kind;
    const char *what;
};

// One-byte opcodes.
constexpr op_row kOneByte[] = {
    // The eight ALU operations: r/m,r / r,r/m (8 and 32 bit), al,imm8, eax,imm32.
    {0x00, 0x01, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "add r/m, r"},
    {0x02, 0x03, M | OPSZ, ALL, 0, INSN_PLAIN, "add r, r/m"},
    {0x04, 0x04, I8, ALL, 0, INSN_PLAIN, "add al, imm8"},
    {0x05, 0x05, IZ | OPSZ, ALL, 0, INSN_PLAIN, "add eax, imm32"},
    {0x08, 0x09, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "or r/m, r"},
    {0x0A, 0x0B, M | OPSZ, ALL, 0, INSN_PLAIN, "or r, r/m"},
    {0x0C, 0x0C, I8, ALL, 0, INSN_PLAIN, "or al, imm8"},
    {0x0D, 0x0D, IZ | OPSZ, ALL, 0, INSN_PLAIN, "or eax, imm32"},
    {0x10, 0x11, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "adc r/m, r"},
    {0x12, 0x13, M | OPSZ, ALL, 0, INSN_PLAIN, "adc r, r/m"},
    {0x14, 0x14, I8, ALL, 0, INSN_PLAIN, "adc al, imm8"},
    {0x15, 0x15, IZ | OPSZ, ALL, 0, INSN_PLAIN, "adc eax, imm32"},
    {0x18, 0x19, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "sbb r/m, r"},
    {0x1A, 0x1B, M | OPSZ, ALL, 0, INSN_PLAIN, "sbb r, r/m"},
    {0x1C, 0x1C, I8, ALL, 0, INSN_PLAIN, "sbb al, imm8"},
    {0x1D, 0x1D, IZ | OPSZ, ALL, 0, INSN_PLAIN, "sbb eax, imm32"},
    {0x20, 0x21, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "and r/m, r"},
    {0x22, 0x23, M | OPSZ, ALL, 0, INSN_PLAIN, "and r, r/m"},
    {0x24, 0x24, I8, ALL, 0, INSN_PLAIN, "and al, imm8"},
    {0x25, 0x25, IZ | OPSZ, ALL, 0, INSN_PLAIN, "and eax, imm32"},
    {0x28, 0x29, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "sub r/m, r"},
    {0x2A, 0x2B, M | OPSZ, ALL, 0, INSN_PLAIN, "sub r, r/m"},
    {0x2C, 0x2C, I8, ALL, 0, INSN_PLAIN, "sub al, imm8"},
    {0x2D, 0x2D, IZ | OPSZ, ALL, 0, INSN_PLAIN, "sub eax, imm32"},
    {0x30, 0x31, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "xor r/m, r"},
    {0x32, 0x33, M | OPSZ, ALL, 0, INSN_PLAIN, "xor r, r/m"},
    {0x34, 0x34, I8, ALL, 0, INSN_PLAIN, "xor al, imm8"},
    {0x35, 0x35, IZ | OPSZ, ALL, 0, INSN_PLAIN, "xor eax, imm32"},
    {0x38, 0x3B, M | OPSZ, ALL, 0, INSN_PLAIN, "cmp r/m, r / r, r/m"},
    {0x3C, 0x3C, I8, ALL, 0, INSN_PLAIN, "cmp al, imm8"},
    {0x3D, 0x3D, IZ | OPSZ, ALL, 0, INSN_PLAIN, "cmp eax, imm32"},
    // 26 2E 36 3E 64 65 66 67 F0 F2 F3 are prefixes, handled in decode().
    {0x40, 0x47, OPSZ, ALL, 0, INSN_PLAIN, "inc r32"},
    {0x48, 0x4F, OPSZ, ALL, 0, INSN_PLAIN, "dec r32"},
    {0x50, 0x57, OPSZ, ALL, 0, INSN_PLAIN, "push r32"},
    {0x58, 0x5F, OPSZ, ALL, 0, INSN_PLAIN, "pop r32"},
    {0x60, 0x61, OPSZ, ALL, 0, INSN_PLAIN, "pusha / popa"},
    {0x68, 0x68, IZ | OPSZ, ALL, 0, INSN_PLAIN, "push imm32"},
    {0x69, 0x69, M | IZ | OPSZ, ALL, 0, INSN_PLAIN, "imul r, r/m, imm32"},
    {0x6A, 0x6A, I8, ALL, 0, INSN_PLAIN, "push imm8"},
    {0x6B, 0x6B, M | I8 | OPSZ, ALL, 0, INSN_PLAIN, "imul r, r/m, imm8"},
    {0x70, 0x7F, I8, ALL, 0, INSN_JCC_REL8, "jcc rel8"},
    {0x80, 0x80, M | I8 | LOCK, ALL, 0x7F, INSN_PLAIN, "alu r/m8, imm8"},
    {0x81, 0x81, M | IZ | OPSZ | LOCK, ALL, 0x7F, INSN_PLAIN, "alu r/m32, imm32"},
    {0x83, 0x83, M | I8 | OPSZ | LOCK, ALL, 0x7F, INSN_PLAIN, "alu r/m32, imm8"},
    {0x84, 0x85, M | OPSZ, ALL, 0, INSN_PLAIN, "test r/m, r"},
    {0x86, 0x87, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "xchg r/m, r"},
    {0x88, 0x8B, M | OPSZ, ALL, 0, INSN_PLAIN, "mov r/m, r / r, r/m"},
    {0x8D, 0x8D, M | MEM | OPSZ, ALL, 0, INSN_PLAIN, "lea r, m"},
    {0x8F, 0x8F, M | OPSZ, R(0), 0, INSN_PLAIN, "pop r/m"},
    {0x90, 0x90, OPSZ | NOP, ALL, 0, INSN_PLAIN, "nop"},
    {0x91, 0x97, OPSZ, ALL, 0, INSN_PLAIN, "xchg eax, r32"},
    {0x98, 0x99, OPSZ, ALL, 0, INSN_PLAIN, "cwde / cdq"},
    {0x9C, 0x9D, OPSZ, ALL, 0, INSN_PLAIN, "pushf / popf"},
    {0x9E, 0x9F, 0, ALL, 0, INSN_PLAIN, "sahf / lahf"},
    {0xA0, 0xA3, MOFFS | OPSZ | SEG, ALL, 0, INSN_PLAIN, "mov al/eax <-> [moffs32]"},
    {0xA4, 0xA7, OPSZ | REP | SEG, ALL, 0, INSN_PLAIN, "movs / cmps"},
    {0xA8, 0xA8, I8, ALL, 0, INSN_PLAIN, "test al, imm8"},
    {0xA9, 0xA9, IZ | OPSZ, ALL, 0, INSN_PLAIN, "test eax, imm32"},
    {0xAA, 0xAF, OPSZ | REP | SEG, ALL, 0, INSN_PLAIN, "stos / lods / scas"},
    {0xB0, 0xB7, I8, ALL, 0, INSN_PLAIN, "mov r8, imm8"},
    {0xB8, 0xBF, IZ | OPSZ, ALL, 0, INSN_PLAIN, "mov r32, imm32"},
    {0xC0, 0xC0, M | I8, 0xBF, 0, INSN_PLAIN, "shift r/m8, imm8"},
    {0xC1, 0xC1, M | I8 | OPSZ, 0xBF, 0, INSN_PLAIN, "shift r/m32, imm8"},
    {0xC2, 0xC2, I16 | END, ALL, 0, INSN_PLAIN, "ret imm16"},
    {0xC3, 0xC3, END | REP, ALL, 0, INSN_PLAIN, "ret"},
    {0xC6, 0xC6, M | I8, R(0), 0, INSN_PLAIN, "mov r/m8, imm8"},
    {0xC7, 0xC7, M | IZ | OPSZ, R(0), 0, INSN_PLAIN, "mov r/m32, imm32"},
    {0xC8, 0xC8, I16 | I8, ALL, 0, INSN_PLAIN, "enter imm16, imm8"},
    {0xC9, 0xC9, 0, ALL, 0, INSN_PLAIN, "leave"},
    {0xCC, 0xCC, END | NOP, ALL, 0, INSN_PLAIN, "int3"},
    {0xCD, 0xCD, I8, ALL, 0, INSN_PLAIN, "int imm8"},
    {0xD0, 0xD0, M, 0xBF, 0, INSN_PLAIN, "shift r/m8, 1"},
    {0xD1, 0xD1, M | OPSZ, 0xBF, 0, INSN_PLAIN, "shift r/m32, 1"},
    {0xD2, 0xD2, M, 0xBF, 0, INSN_PLAIN, "shift r/m8, cl"},
    {0xD3, 0xD3, M | OPSZ, 0xBF, 0, INSN_PLAIN, "shift r/m32, cl"},
    // D8-DF (x87) are decoded in decode_x87().
    {0xE0, 0xE3, I8, ALL, 0, INSN_LOOP_REL8, "loopne / loope / loop / jecxz"},
    {0xE8, 0xE8, 0, ALL, 0, INSN_CALL_REL32, "call rel32"},
    {0xE9, 0xE9, END, ALL, 0, INSN_JMP_REL32, "jmp rel32"},
    {0xEB, 0xEB, I8 | END, ALL, 0, INSN_JMP_REL8, "jmp rel8"},
    {0xF4, 0xF4, END, ALL, 0, INSN_PLAIN, "hlt"},
    {0xF5, 0xF5, 0, ALL, 0, INSN_PLAIN, "cmc"},
    {0xF6, 0xF6, M | I8 | G3 | LOCK, 0xFD, R(2) | R(3), INSN_PLAIN, "test/not/neg/mul/div r/m8"},
    {0xF7, 0xF7, M | IZ | G3 | OPSZ | LOCK, 0xFD, R(2) | R(3), INSN_PLAIN, "test/not/neg/mul/div r/m32"},
    {0xF8, 0xFD, 0, ALL, 0, INSN_PLAIN, "clc / stc / cli / sti / cld / std"},
    {0xFE, 0xFE, M | LOCK, R(0) | R(1), R(0) | R(1), INSN_PLAIN, "inc / dec r/m8"},
    // FF /3 and /5 are far call/jmp (unknown); /7 does not exist.
    {0xFF, 0xFF, M | OPSZ | LOCK, R(0) | R(1) | R(2) | R(4) | R(6), R(0) | R(1), INSN_PLAIN,
     "inc / dec / call / jmp / push r/m32"},
};

// Two-byte opcodes, after 0F. SSE, AVX and system instructions are not here.
constexpr op_row kTwoByte[] = {
    {0x0B, 0x0B, END, ALL, 0, INSN_PLAIN, "ud2"},
    {0x18, 0x18, M | MEM, R(0) | R(1) | R(2) | R(3), 0, INSN_PLAIN, "prefetch m8"},
    {0x1F, 0x1F, M | OPSZ | NOP, R(0), 0, INSN_PLAIN, "nop r/m (multi-byte nop)"},
    {0x31, 0x31, 0, ALL, 0, INSN_PLAIN, "rdtsc"},
    {0x40, 0x4F, M | OPSZ, ALL, 0, INSN_PLAIN, "cmovcc r, r/m"},
    {0x80, 0x8F, 0, ALL, 0, INSN_JCC_REL32, "jcc rel32"},
    {0x90, 0x9F, M, R(0), 0, INSN_PLAIN, "setcc r/m8"},
    {0xA2, 0xA2, 0, ALL, 0, INSN_PLAIN, "cpuid"},
    {0xA3, 0xA3, M | OPSZ, ALL, 0, INSN_PLAIN, "bt r/m, r"},
    {0xA4, 0xA4, M | I8 | OPSZ, ALL, 0, INSN_PLAIN, "shld r/m, r, imm8"},
    {0xA5, 0xA5, M | OPSZ, ALL, 0, INSN_PLAIN, "shld r/m, r, cl"},
    {0xAB, 0xAB, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "bts r/m, r"},
    {0xAC, 0xAC, M | I8 | OPSZ, ALL, 0, INSN_PLAIN, "shrd r/m, r, imm8"},
    {0xAD, 0xAD, M | OPSZ, ALL, 0, INSN_PLAIN, "shrd r/m, r, cl"},
    {0xAF, 0xAF, M | OPSZ, ALL, 0, INSN_PLAIN, "imul r, r/m"},
    {0xB0, 0xB1, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "cmpxchg r/m, r"},
    {0xB3, 0xB3, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "btr r/m, r"},
    {0xB6, 0xB7, M | OPSZ, ALL, 0, INSN_PLAIN, "movzx r, r/m8 / r/m16"},
    {0xB8, 0xB8, M | OPSZ | F3ONLY, ALL, 0, INSN_PLAIN, "popcnt r, r/m (F3)"},
    {0xBA, 0xBA, M | I8 | OPSZ | LOCK, R(4) | R(5) | R(6) | R(7), R(5) | R(6) | R(7), INSN_PLAIN,
     "bt / bts / btr / btc r/m, imm8"},
    {0xBB, 0xBB, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "btc r/m, r"},
    {0xBC, 0xBD, M | OPSZ, ALL, 0, INSN_PLAIN, "bsf / bsr (tzcnt / lzcnt with F3)"},
    {0xBE, 0xBF, M | OPSZ, ALL, 0, INSN_PLAIN, "movsx r, r/m8 / r/m16"},
    {0xC0, 0xC1, M | OPSZ | LOCK, ALL, ALL, INSN_PLAIN, "xadd r/m, r"},
    {0xC7, 0xC7, M | MEM | LOCK, R(1), R(1), INSN_PLAIN, "cmpxchg8b m64"},
    {0xC8, 0xCF, 0, ALL, 0, INSN_PLAIN, "bswap r32"},
};

struct op_info {
    bool known;
    uint16_t shape;
    uint8_t regs;
    uint8_t lock_regs;
    insn_kind kind;
};

template <size_t N>
constexpr std::array<op_info, 256> build(const op_row (&rows)[N]) {
    std::array<op_info, 256> table{};
    for (size_t i = 0; i < N; i++)
        for (int op = rows[i].first; op <= rows[i].last; op++)
            table[op] = op_info{true, rows[i].shape, rows[i].regs, rows[i].lock_regs, rows[i].kind};
    return table;
}

constexpr std::array<op_info, 256> kOneByteTable = build(kOneByte);
constexpr std::array<op_info, 256> kTwoByteTable = build(kTwoByte);

// x87 register forms (ModRM C0-FF) that exist, one bit per ModRM value, for
// D8..DF. The undocumented aliases are left out.
constexpr uint64_t bits(int from, int to) {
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
    bool opsize = false;
    bool lock = false;
    uint8_t rep = 0; // F2 or F3
    uint8_t seg = 0; // 26 2E 36 3E 64 65
};

// Length of ModRM, SIB and displacement for 32-bit addressing, or 0 when
// `avail` is too short.
int modrm_length(const uint8_t *p, size_t avail) {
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
bool is_lea_nop(const uint8_t *m, int mlen) {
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

int unknown() {
    return 0;
}

} // namespace

int decode(const uint8_t *code, size_t avail, insn_t *out) {
    if (avail > 15)
        avail = 15;
    prefixes_t pre;
    size_t i = 0;
    // Prefixes, each group at most once.
    for (;; i++) {
        if (i >= avail)
            return unknown();
        const uint8_t b = code[i];
        if (b == 0x66) {
            if (pre.opsize)
                return unknown();
            pre.opsize = true;
        } else if (b == 0xF0) {
            if (pre.lock)
                return unknown();
            pre.lock = true;
        } else if (b == 0xF2 || b == 0xF3) {
            if (pre.rep)
                return unknown();
            pre.rep = b;
        } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65) {
            if (pre.seg)
                return unknown();
            pre.seg = b;
        } else {
            break; // 67 (16-bit addressing) is not a prefix we take: unknown below
        }
    }
    const size_t prefix_len = i;
    const bool any_prefix = prefix_len > 0;

    insn_t insn{};
    uint8_t op = code[i++];
    op_info info{};
    bool two_byte = false;

    if (op >= 0xD8 && op <= 0xDF) {
        // x87: a ModRM and nothing else. No prefix but a segment override.
        if (pre.opsize || pre.lock || pre.rep)
            return unknown();
        const int mlen = modrm_length(code + i, avail - i);
        if (mlen == 0)
            return unknown();
        const uint8_t m = code[i];
        if (m >= 0xC0) {
            if (pre.seg || !(kX87RegForms[op - 0xD8] >> (m - 0xC0) & 1))
                return unknown();
        } else if (!(kX87MemForms[op - 0xD8] >> ((m >> 3) & 7) & 1)) {
            return unknown();
        }
        i += mlen;
        insn.length = static_cast<uint8_t>(i);
        insn.kind = INSN_PLAIN;
        *out = insn;
        return insn.length;
    }

    if (op == 0x0F) {
        if (i >= avail)
            return unknown();
        op = code[i++];
        two_byte = true;
        // endbr32 / endbr64: F3 0F 1E FB / FA.
        if (op == 0x1E) {
            if (pre.rep != 0xF3 || pre.opsize || pre.lock || pre.seg || prefix_len != 1 || i >= avail ||
                (code[i] != 0xFB && code[i] != 0xFA))
                return unknown();
            insn.length = static_cast<uint8_t>(i + 1);
            insn.kind = INSN_PLAIN;
            *out = insn;
            return insn.length;
        }
        // Memory fences: 0F AE E8 / F0 / F8.
        if (op == 0xAE) {
            if (any_prefix || i >= avail || (code[i] != 0xE8 && code[i] != 0xF0 && code[i] != 0xF8))
                return unknown();
            insn.length = static_cast<uint8_t>(i + 1);
            insn.kind = INSN_PLAIN;
            *out = insn;
            return insn.length;
        }
        info = kTwoByteTable[op];
    } else {
        info = kOneByteTable[op];
    }
    if (!info.known)
        return unknown();

    // pause (F3 90) and rep ret (F3 C3, F2 C3 "bnd ret") take F2/F3 as well.
    bool rep_ok = (info.shape & REP) != 0;
    if (!two_byte && op == 0x90 && pre.rep == 0xF3 && !pre.opsize)
        rep_ok = true;
    if (two_byte && (op == 0xB8 || op == 0xBC || op == 0xBD) && pre.rep == 0xF3)
        rep_ok = true;
    if (pre.rep && !rep_ok)
        return unknown();
    if ((info.shape & F3ONLY) && pre.rep != 0xF3)
        return unknown();
    if (pre.opsize && !(info.shape & OPSZ))
        return unknown();
    if (pre.opsize && pre.rep && !(info.shape & REP) && !two_byte)
        return unknown();

    int mod = -1, reg = 0, mlen = 0;
    if (info.shape & M) {
        mlen = modrm_length(code + i, avail - i);
        if (mlen == 0)
            return unknown();
        mod = code[i] >> 6;
        reg = (code[i] >> 3) & 7;
        if (!(info.regs >> reg & 1))
            return unknown();
        if ((info.shape & MEM) && mod == 3)
            return unknown();
    }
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
    if (info.kind != INSN_PLAIN && any_prefix)
        return unknown();

    const size_t modrm_at = i;
    i += mlen;

    size_t imm = 0;
    const bool has_imm = !(info.shape & G3) || reg == 0;
    if (has_imm) {
        if (info.shape & I8)
            imm += 1;
        if (info.shape & I16)
            imm += 2;
        if (info.shape & IZ)
            imm += pre.opsize ? 2 : 4;
    }
    if (info.shape & MOFFS)
        imm += 4;
    if (info.kind == INSN_CALL_REL32 || info.kind == INSN_JMP_REL32 || info.kind == INSN_JCC_REL32)
        imm += 4;
    if (i + imm > avail)
        return unknown();

    insn.kind = info.kind;
    switch (info.kind) {
    case INSN_JCC_REL8:
    case INSN_JMP_REL8:
    case INSN_LOOP_REL8: insn.rel = static_cast<int8_t>(code[i]); break;
    case INSN_CALL_REL32:
    case INSN_JMP_REL32:
    case INSN_JCC_REL32: {
        uint32_t v = 0;
        for (int k = 3; k >= 0; k--)
            v = (v << 8) | code[i + k];
        insn.rel = static_cast<int32_t>(v);
        break;
    }
    default: break;
    }
    if (info.kind == INSN_JCC_REL8 || info.kind == INSN_JCC_REL32)
        insn.cond = op & 0x0F;
    i += imm;

    insn.length = static_cast<uint8_t>(i);
    insn.ends = (info.shape & END) != 0;
    if (!two_byte && op == 0xFF && reg == 4)
        insn.ends = true; // jmp r/m
    insn.padding = (info.shape & NOP) != 0 && !pre.rep && !pre.lock && !pre.seg;
    if (!two_byte && op == 0x8D && !any_prefix)
        insn.padding = is_lea_nop(code + modrm_at, mlen);
    if (!two_byte && (op == 0x89 || op == 0x8B) && !any_prefix && mod == 3 && reg == (code[modrm_at] & 7))
        insn.padding = true; // mov r, r
    *out = insn;
    return insn.length;
}

} // namespace hookkit
