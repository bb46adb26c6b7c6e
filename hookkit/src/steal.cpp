#include "steal.h"

namespace hookkit {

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

int pc_thunk_register(const uint8_t *t) {
    // 8B /r with [esp] (ModRM 00 reg 100, SIB 24), then C3.
    if (t[0] != 0x8B || (t[1] & 0xC7) != 0x04 || t[2] != 0x24 || t[3] != 0xC3)
        return -1;
    const int reg = (t[1] >> 3) & 7;
    return reg == 4 ? -1 : reg; // mov esp, [esp] is no thunk
}

namespace {

uintptr_t target_of(uintptr_t at, const insn_t &insn) {
    return at + insn.length + static_cast<uintptr_t>(static_cast<intptr_t>(insn.rel));
}

// A jump or conditional jump: a branch the rest of the function continues at.
bool is_jump(const insn_t &insn) {
    return insn.kind != INSN_PLAIN && insn.kind != INSN_CALL_REL32;
}

size_t avail_at(uintptr_t at, uintptr_t code_end) {
    return at < code_end ? static_cast<size_t>(code_end - at) : 0;
}

void put32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<uint8_t>(v >> (8 * k));
}

} // namespace

refusal_t plan_detour(uintptr_t src, uintptr_t code_end, bool (*readable)(uintptr_t, size_t), plan_t *plan) {
    plan->length = 0;
    plan->count = 0;
    uintptr_t furthest = src; // furthest forward jump target seen so far
    bool ended = false;       // a stolen instruction ended the function
    int off = 0;
    while (off < kJumpLength) {
        const uintptr_t at = src + off;
        insn_t insn;
        const bool known = decode(reinterpret_cast<const uint8_t *>(at), avail_at(at, code_end), &insn) != 0;
        if (ended && !(known && insn.padding))
            return REFUSE_ENDS_EARLY; // only padding may follow the end of the function
        if (!known)
            return REFUSE_UNKNOWN_OPCODE;
        if (insn.kind == INSN_LOOP_REL8)
            return REFUSE_LOOP;
        stolen_t &s = plan->insns[plan->count++];
        s.offset = static_cast<uint8_t>(off);
        s.insn = insn;
        s.thunk_reg = -1;
        if (insn.kind == INSN_CALL_REL32 && insn.rel != 0) {
            const uintptr_t t = target_of(at, insn);
            if (readable(t, 4))
                s.thunk_reg = static_cast<int8_t>(pc_thunk_register(reinterpret_cast<const uint8_t *>(t)));
        }
        if (is_jump(insn)) {
            const uintptr_t t = target_of(at, insn);
            if (t > furthest)
                furthest = t;
        }
        if (insn.ends)
            ended = true;
        off += insn.length;
    }
    plan->length = static_cast<uint8_t>(off);
    const uintptr_t stolen_end = src + off;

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

    // The rest of the function, as far as it reaches: up to an instruction that
    // ends it with no jump seen so far landing beyond. A branch landing inside
    // the stolen bytes (other than at the entry itself) would run our jump's
    // tail.
    if (ended && furthest <= stolen_end)
        return REFUSE_NONE;
    uintptr_t at = stolen_end;
    while (at - src < kScanLimit) {
        insn_t insn;
        if (decode(reinterpret_cast<const uint8_t *>(at), avail_at(at, code_end), &insn) == 0) {
            if (avail_at(at, code_end) < 15)
                break; // the end of the code mapping: nothing runs past it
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
        if (insn.ends && at >= furthest)
            break;
    }
    return REFUSE_NONE;
}

size_t build_trampoline(const plan_t &plan, uintptr_t src, uint8_t *out, uintptr_t out_addr) {
    size_t n = 0;
    for (int k = 0; k < plan.count; k++) {
        const stolen_t &s = plan.insns[k];
        const uintptr_t at = src + s.offset;
        const uint8_t *orig = reinterpret_cast<const uint8_t *>(at);
        const uintptr_t next = at + s.insn.length;
        const uintptr_t target = target_of(at, s.insn);
        switch (s.insn.kind) {
        case INSN_CALL_REL32:
            if (s.insn.rel == 0) {
                out[n] = 0x68; // call $+5 -> push the address it would have pushed
                put32(out + n + 1, next);
                n += 5;
            } else if (s.thunk_reg >= 0) {
                out[n] = static_cast<uint8_t>(0xB8 + s.thunk_reg); // the thunk's result, directly
                put32(out + n + 1, next);
                n += 5;
            } else {
                out[n] = 0xE8;
                put32(out + n + 1, target - (out_addr + n + 5));
                n += 5;
            }
            break;
        case INSN_JMP_REL32:
        case INSN_JMP_REL8:
            out[n] = 0xE9;
            put32(out + n + 1, target - (out_addr + n + 5));
            n += 5;
            break;
        case INSN_JCC_REL32:
        case INSN_JCC_REL8:
            out[n] = 0x0F;
            out[n + 1] = static_cast<uint8_t>(0x80 + s.insn.cond);
            put32(out + n + 2, target - (out_addr + n + 6));
            n += 6;
            break;
        default:
            for (int b = 0; b < s.insn.length; b++)
                out[n + b] = orig[b];
            n += s.insn.length;
            break;
        }
    }
    out[n] = 0xE9;
    put32(out + n + 1, (src + plan.length) - (out_addr + n + 5));
    return n + 5;
}

} // namespace hookkit
