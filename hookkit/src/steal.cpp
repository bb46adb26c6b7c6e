#include "steal.h"

#include <cassert>

namespace hookkit {

constexpr int kJumpLength = 5; // E9 rel32
constexpr size_t kScanLimit = 64 * 1024;
constexpr uintptr_t kFunctionAlign = 16; // compilers start functions at 16-byte boundaries at most

// The opcodes the kit writes.
enum : uint8_t {
    OP_TWO_BYTE = 0x0F,      // first byte of the two-byte map
    OP_JCC_REL32 = 0x80,     // 0F 80+cc rel32
    OP_PUSH_IMM32 = 0x68,    // 68 imm32
    OP_MOV_R32_IMM32 = 0xB8, // B8+r imm32
    OP_NOP = 0x90,           // 90
    OP_XBEGIN = 0xC7,        // C7 F8 rel32
    OP_XBEGIN_MODRM = 0xF8,  // its ModRM byte
    OP_CALL_REL32 = 0xE8,    // E8 rel32
    OP_JMP_REL32 = 0xE9,     // E9 rel32
    OP_MOV_R32_RM32 = 0x8B,  // 8B /r
    OP_RET = 0xC3,           // C3
    MODRM_REG_AT_ESP = 0x04, // ModRM mod 00, rm 100 (SIB follows); reg in bits 3-5
    SIB_ESP = 0x24,          // SIB base esp, no index
};

const char *refusal_name(refusal_t r) {
    switch (r) {
    case REFUSE_NONE: return "none";
    case REFUSE_UNKNOWN_OPCODE: return "unknown-opcode";
    case REFUSE_LOOP: return "loop-or-jecxz";
    case REFUSE_BRANCH_WITHIN: return "branch-within-stolen";
    case REFUSE_ENDS_EARLY: return "ends-before-5-bytes";
    case REFUSE_BRANCH_INTO: return "branch-into-stolen";
    case REFUSE_SCAN_UNKNOWN: return "scan-unknown-opcode";
    default: return "?";
    }
}

static void put32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// One encoder per form the kit writes. `at` is where the instruction will run;
// each returns its length.
static size_t put_jmp_rel32(uint8_t *out, uintptr_t at, uintptr_t target) {
    out[0] = OP_JMP_REL32;
    put32(out + 1, static_cast<uint32_t>(target - (at + 5)));
    return 5;
}

static size_t put_call_rel32(uint8_t *out, uintptr_t at, uintptr_t target) {
    out[0] = OP_CALL_REL32;
    put32(out + 1, static_cast<uint32_t>(target - (at + 5)));
    return 5;
}

static size_t put_jcc_rel32(uint8_t *out, uintptr_t at, int cond, uintptr_t target) {
    out[0] = OP_TWO_BYTE;
    out[1] = static_cast<uint8_t>(OP_JCC_REL32 + cond);
    put32(out + 2, static_cast<uint32_t>(target - (at + 6)));
    return 6;
}

static size_t put_xbegin_rel32(uint8_t *out, uintptr_t at, uintptr_t target) {
    out[0] = OP_XBEGIN;
    out[1] = OP_XBEGIN_MODRM;
    put32(out + 2, static_cast<uint32_t>(target - (at + 6)));
    return 6;
}

static size_t put_push_imm32(uint8_t *out, uint32_t value) {
    out[0] = OP_PUSH_IMM32;
    put32(out + 1, value);
    return 5;
}

static size_t put_mov_r32_imm32(uint8_t *out, int reg, uint32_t value) {
    out[0] = static_cast<uint8_t>(OP_MOV_R32_IMM32 + reg);
    put32(out + 1, value);
    return 5;
}

void build_patch(uintptr_t src, uintptr_t dst, int length, uint8_t *out) {
    const int n = static_cast<int>(put_jmp_rel32(out, src, dst));
    for (int k = n; k < length; k++)
        out[k] = OP_NOP;
}

// Register loaded by a pc thunk at `t` (mov reg, [esp]; ret), or -1.
static int pc_thunk_register(const uint8_t *t) {
    if (t[0] != OP_MOV_R32_RM32 || (t[1] & 0xC7) != MODRM_REG_AT_ESP || t[2] != SIB_ESP || t[3] != OP_RET)
        return -1;
    const int reg = (t[1] >> 3) & 7;
    return reg == 4 ? -1 : reg; // mov esp, [esp] is no thunk
}

static bool is_branch(const insn_t &insn) {
    return insn.kind != INSN_PLAIN;
}

static uintptr_t target_of(uintptr_t at, const insn_t &insn) {
    return at + insn.length + static_cast<uintptr_t>(static_cast<intptr_t>(insn.rel));
}

// A jump, conditional jump or xbegin: a branch the rest of the function continues at.
static bool is_jump(const insn_t &insn) {
    return insn.kind != INSN_PLAIN && insn.kind != INSN_CALL_REL32;
}

static size_t avail_at(uintptr_t at, uintptr_t code_end) {
    return at < code_end ? static_cast<size_t>(code_end - at) : 0;
}

static int decode_at(uintptr_t at, const code_view_t &code, insn_t *insn) {
    return decode(reinterpret_cast<const uint8_t *>(at), avail_at(at, code.end), insn);
}

// The next 16-byte boundary at or after `end`, where the next function may start.
static uintptr_t boundary_after(uintptr_t end) {
    return (end + kFunctionAlign - 1) & ~(kFunctionAlign - 1);
}

// How far the bytes after an instruction `last` that ends a function at `end`
// must run as padding: to the next 16-byte boundary, where the next function
// may start; but after a short jump forward, to the jump's target, where the
// function goes on (the bytes it jumps over are its own).
static uintptr_t padding_limit(uintptr_t end, const insn_t &last) {
    const uintptr_t boundary = boundary_after(end);
    if (last.kind == INSN_JMP_REL8 || last.kind == INSN_JMP_REL32) {
        const uintptr_t target = end + static_cast<uintptr_t>(static_cast<intptr_t>(last.rel));
        if (target > end && target <= boundary)
            return target;
    }
    return boundary;
}

// Whether the bytes from `end` to `limit` are padding: padding-like
// instructions that end exactly at `limit`, and, with symbol information, no
// symbol starts among them. Padding-like bytes that stop short of it are the
// first instructions of a function that follows at once (nop; nop; ...).
static bool padding_to(uintptr_t end, uintptr_t limit, const code_view_t &code) {
    for (uintptr_t at = end; at < limit;) {
        insn_t insn;
        if (decode_at(at, code, &insn) == 0 || !insn.padding || at + insn.length > limit)
            return false;
        if (code.symbol_starts_at != nullptr)
            for (uintptr_t q = at; q < at + insn.length; q++)
                if (code.symbol_starts_at(q))
                    return false;
        at += insn.length;
    }
    return true;
}

// The instructions that go into the trampoline: whole ones covering the jump.
static refusal_t choose_stolen(uintptr_t src, const code_view_t &code, plan_t *plan, bool *ended, uintptr_t *furthest) {
    uintptr_t end = 0;   // where an instruction ended the function
    uintptr_t limit = 0; // and how far the padding after it runs
    int off = 0;
    while (off < kJumpLength) {
        const uintptr_t at = src + off;
        insn_t insn;
        const bool known = decode_at(at, code, &insn) != 0;
        // Only padding may follow the end of the function (padding_to has
        // decoded it), and the jump must end within it.
        if (end != 0 && (!known || at + insn.length > limit))
            return REFUSE_ENDS_EARLY;
        if (!known)
            return REFUSE_UNKNOWN_OPCODE;
        if (insn.kind == INSN_LOOP_REL8)
            return REFUSE_LOOP;
        assert(plan->count < kMaxStolen && off + insn.length <= kMaxStolen);
        stolen_t &s = plan->insns[plan->count++];
        s.offset = static_cast<uint8_t>(off);
        s.insn = insn;
        s.thunk_reg = -1;
        if (insn.kind == INSN_CALL_REL32 && insn.rel != 0) {
            const uintptr_t t = target_of(at, insn);
            if (code.readable(t, 4))
                s.thunk_reg = static_cast<int8_t>(pc_thunk_register(reinterpret_cast<const uint8_t *>(t)));
        }
        if (is_jump(insn) && target_of(at, insn) > *furthest)
            *furthest = target_of(at, insn);
        off += insn.length;
        if (insn.ends && end == 0) {
            end = src + off;
            limit = padding_limit(end, insn);
            if (off < kJumpLength && !padding_to(end, limit, code))
                return REFUSE_ENDS_EARLY;
        }
    }
    plan->length = static_cast<uint8_t>(off);
    *ended = end != 0;
    return REFUSE_NONE;
}

// The rest of the function, scanned for a branch landing inside the stolen
// bytes (other than at the entry itself), which would run our jump's tail.
// The function's flow ends, as far as the scan can see, at an instruction
// that ends it with no jump seen so far landing beyond, or that is followed by
// padding. Without a sized symbol the scan stops there; with one it covers
// the symbol, but an instruction it cannot decode past that point ends it
// rather than refusing (what lies there may be data, or code no flow seen
// reaches). Always at the end of the code region and at kScanLimit.
static refusal_t scan_rest(uintptr_t src, uintptr_t stolen_end, uintptr_t furthest, bool flow_ended,
                           const code_view_t &code) {
    const bool by_symbol = code.symbol_end != 0;
    const uintptr_t limit = by_symbol && code.symbol_end - src < kScanLimit ? code.symbol_end : src + kScanLimit;
    uintptr_t at = stolen_end;
    while (at < limit) {
        insn_t insn;
        if (decode_at(at, code, &insn) == 0) {
            if (avail_at(at, code.end) < 15 || flow_ended)
                break; // the end of the code region (nothing runs past it), or past the flow's end
            return REFUSE_SCAN_UNKNOWN;
        }
        if (is_branch(insn)) {
            const uintptr_t t = target_of(at, insn);
            if (t > src && t < stolen_end)
                return REFUSE_BRANCH_INTO;
            if (is_jump(insn) && t > furthest)
                furthest = t;
        }
        at += insn.length;
        if (!insn.ends || flow_ended)
            continue;
        insn_t next;
        flow_ended = at >= furthest || (decode_at(at, code, &next) != 0 && next.padding);
        if (flow_ended && !by_symbol)
            break;
    }
    return REFUSE_NONE;
}

refusal_t plan_detour(uintptr_t src, const code_view_t &code, plan_t *plan) {
    plan->length = 0;
    plan->count = 0;
    uintptr_t furthest = src; // furthest forward jump target seen so far
    bool ended = false;       // a stolen instruction ended the function
    const refusal_t r = choose_stolen(src, code, plan, &ended, &furthest);
    if (r != REFUSE_NONE)
        return r;
    const uintptr_t stolen_end = src + plan->length;

    // Branches among the stolen bytes must leave them (call $+5 is no branch:
    // it becomes a push).
    for (int k = 0; k < plan->count; k++) {
        const stolen_t &s = plan->insns[k];
        if (!is_branch(s.insn) || (s.insn.kind == INSN_CALL_REL32 && s.insn.rel == 0))
            continue;
        const uintptr_t t = target_of(src + s.offset, s.insn);
        if (t >= src && t < stolen_end)
            return REFUSE_BRANCH_WITHIN;
    }
    if (code.symbol_end != 0 ? code.symbol_end <= stolen_end : ended && furthest <= stolen_end)
        return REFUSE_NONE;
    return scan_rest(src, stolen_end, furthest, ended && furthest <= stolen_end, code);
}

// Relocation makes no instruction more than three times as long (jcc rel8,
// 2 bytes, becomes jcc rel32, 6), so the most that can be stolen, with the
// jump back, fits the room a trampoline has.
static_assert(3 * kMaxStolen + kJumpLength <= kMaxTrampoline, "the trampoline's bound");

size_t build_trampoline(const plan_t &plan, uintptr_t src, uint8_t *out, uintptr_t out_addr) {
    assert(plan.length >= kJumpLength && plan.length <= kMaxStolen && plan.count <= kMaxStolen);
    size_t n = 0;
    for (int k = 0; k < plan.count; k++) {
        const stolen_t &s = plan.insns[k];
        [[maybe_unused]] const size_t before = n;
        const uintptr_t at = src + s.offset;
        const uint8_t *orig = reinterpret_cast<const uint8_t *>(at);
        const uintptr_t next = at + s.insn.length;
        const uintptr_t target = target_of(at, s.insn);
        uint8_t *p = out + n;
        const uintptr_t here = out_addr + n;
        switch (s.insn.kind) {
        case INSN_CALL_REL32:
            if (s.insn.rel == 0)
                n += put_push_imm32(p, next); // call $+5: push the address it would have pushed
            else if (s.thunk_reg >= 0)
                n += put_mov_r32_imm32(p, s.thunk_reg, next); // the thunk's result, directly
            else
                n += put_call_rel32(p, here, target);
            break;
        case INSN_JMP_REL32:
        case INSN_JMP_REL8: n += put_jmp_rel32(p, here, target); break;
        case INSN_JCC_REL32:
        case INSN_JCC_REL8: n += put_jcc_rel32(p, here, s.insn.cond, target); break;
        case INSN_XBEGIN_REL32: n += put_xbegin_rel32(p, here, target); break;
        default:
            for (int b = 0; b < s.insn.length; b++)
                p[b] = orig[b];
            n += s.insn.length;
            break;
        }
        assert(n - before <= 3 * static_cast<size_t>(s.insn.length));
    }
    n += put_jmp_rel32(out + n, out_addr + n, src + plan.length);
    assert(n <= static_cast<size_t>(kMaxTrampoline));
    return n;
}

} // namespace hookkit
