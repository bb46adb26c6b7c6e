// Which instructions at the start of a function are moved into the trampoline,
// whether that can be done safely, and the trampoline itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "x86_decode.h"

namespace hookkit {

constexpr int kMaxStolen = 4 + 15; // up to 4 bytes short of the jump, then one instruction
constexpr int kMaxTrampoline = 64; // relocation at most triples a short branch, plus the jump back

// Why a function cannot be detoured. Each refused function still gets a handle.
enum refusal_t {
    REFUSE_NONE = 0,
    REFUSE_UNKNOWN_OPCODE, // an instruction among the first bytes the decoder does not know
    REFUSE_LOOP,           // loop / loopcc / jecxz among them: no 32-bit form to relocate to
    REFUSE_BRANCH_WITHIN,  // a branch among them whose target lies among them
    REFUSE_ENDS_EARLY,     // the function ends before 5 bytes and no padding follows
    REFUSE_BRANCH_INTO,    // a branch further into the function lands inside the stolen bytes
    REFUSE_SCAN_UNKNOWN,   // the scan of the function met an instruction it cannot decode
};

const char *refusal_name(refusal_t r);

// What is known of the code a function lies in.
struct code_view_t {
    uintptr_t end;        // the end of its code region: nothing at or past it is read
    uintptr_t symbol_end; // where its symbol says it ends; 0 without symbol information
    bool (*readable)(uintptr_t addr, size_t len);
    bool (*symbol_starts_at)(uintptr_t addr); // null without symbol information
};

struct stolen_t {
    uint8_t offset; // from the source address
    insn_t insn;
    int8_t thunk_reg; // call to a pc thunk loading this register, or -1
};

struct plan_t {
    uint8_t length; // bytes stolen, 5..19
    uint8_t count;
    stolen_t insns[kMaxStolen];
};

// Decides what to steal at `src`.
refusal_t plan_detour(uintptr_t src, const code_view_t &code, plan_t *plan);

// Writes the trampoline for `plan` into `out`, which will run at `out_addr`:
// the stolen instructions relocated, then a jump back to src + length.
// Returns its length (at most kMaxTrampoline, the room the caller gives).
size_t build_trampoline(const plan_t &plan, uintptr_t src, uint8_t *out, uintptr_t out_addr);

// Writes the patch for a detour of `src` to `dst` that replaces `length`
// stolen bytes: `E9 rel32`, then nops.
void build_patch(uintptr_t src, uintptr_t dst, int length, uint8_t *out);

} // namespace hookkit
