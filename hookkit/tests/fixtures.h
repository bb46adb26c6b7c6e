// The fixture functions that the tests detour. fixtures.c is built once for
// each variant below; fixtures_asm.S holds the hand-written ones.
#pragma once

#include <stddef.h>

#define FX_VARIANTS(X) X(O0) X(O2) X(Os) X(O0_pic) X(O2_pic) X(Os_pic) X(O2_cet) X(O2_pic_cet)

#define FX_DECLARE(v)                                                                                                  \
    int fx_##v##_add(int a, int b);                                                                                    \
    int fx_##v##_sum(const int *p, int n);                                                                             \
    void fx_##v##_store(int value);                                                                                    \
    extern int fx_##v##_stored;                                                                                        \
    int fx_##v##_calls(int x);                                                                                         \
    int fx_##v##_tail(int x);                                                                                          \
    double fx_##v##_scale(double x, int k);                                                                            \
    size_t fx_##v##_length(const char *s);

#ifdef __cplusplus
extern "C" {
#endif
FX_VARIANTS(FX_DECLARE)

// Hand-written starts (fixtures_asm.S). "regparm" ones take their argument in eax.
int fxa_call_first(void);                         // call helper; add 1 -> 42
int fxa_jmp_first(int x);                         // jmp rel32 to the body -> 3x
int fxa_jmp8_first(int x);                        // jmp rel8 over padding -> x + 7
__attribute__((regparm(1))) int fxa_jcc8(int x);  // test; js rel8 -> x >= 0 ? x + 1 : -x
__attribute__((regparm(1))) int fxa_jcc32(int x); // same with js rel32
int fxa_call_next(void);                          // call $+5; pop -> own offset 5
int fxa_thunk(void);                              // pc thunk into ecx, loads a constant
int fxa_endbr(int x);                             // endbr32 first -> ~x
void fxa_ret_int3(void);                          // ret, then int3 padding
void fxa_ret_nop(void);                           // ret, then nop forms
void fxa_ret_lea(void);                           // ret, then lea esi,[esi+0]
void fxa_xbegin(void);                            // xbegin first (relocated only: needs RTM to run)
int fxa_tail_out(int x);                          // tail jump, padding, no code -> x + 3
void fxa_ret_long_nop(void);                      // ret, then nopw %cs:0(%eax,%eax,1)

// Page boundaries: each follows a neighbour on its first page.
int fxm_neighbour_a(int x); // x + 1
void fxm_into(void);        // 8 bytes before the page end; the next page branches back into its first bytes
int fxm_neighbour_b(int x); // x + 2
int fxm_cross(int x);       // its second instruction crosses the page end -> x + 5
// Padding and the next function.
void fxp_short(void);        // ret, and at once fxp_next (both exported)
int fxp_next(int x);         // lea esi, [esi+0] first -> x + 3
int fxp_data_after(int x);   // ret, then bytes of its symbol that are no code -> x + 4
void fxq_boundary(void);     // ret, then nops past the 16-byte boundary (no symbol information)
int fxq_short3(void);        // xor eax,eax; ret -> 0, and at once fxq_after_short3 (no symbol information)
int fxq_after_short3(int x); // nop; nop first -> x + 5

// Refused starts, one for each reason.
void fxr_unknown(void);      // a system instruction (sldt) first
void fxr_loop(void);         // jecxz among the first bytes
void fxr_within(void);       // a loop back to the entry among the first bytes
void fxr_ends_early(void);   // ret, then another function at once
void fxr_into(void);         // a later loop back into the stolen bytes
void fxr_scan_unknown(void); // an instruction the scan cannot decode
#ifdef __cplusplus
}
#endif
