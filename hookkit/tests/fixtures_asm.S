# Hand-written fixtures: function starts that compilers make rarely or never,
# and the starts the kit must refuse. Each detoured one starts a page of its own.
        .text

#define FUNC(name) .p2align 12; .globl name; .type name, @function; name:

FUNC(fxa_call_first)
        call    fxa_helper41
        add     $1, %eax
        ret
fxa_helper41:
        mov     $41, %eax
        ret

FUNC(fxa_jmp_first)
        .byte   0xe9                    # jmp rel32, even where rel8 would do
        .long   fxa_jmp_body - . - 4
        int3
fxa_jmp_body:
        mov     4(%esp), %eax
        imul    $3, %eax, %eax
        ret

FUNC(fxa_jmp8_first)
        .byte   0xeb, 0x03              # jmp rel8 over three bytes of padding
        nop
        nop
        nop
        mov     4(%esp), %eax
        add     $7, %eax
        ret

FUNC(fxa_jcc8)
        test    %eax, %eax
        .byte   0x78, 0x02              # js rel8 to the negation
        inc     %eax
        ret
        neg     %eax
        ret

FUNC(fxa_jcc32)
        test    %eax, %eax
        .byte   0x0f, 0x88              # js rel32 to the negation
        .long   2
        inc     %eax
        ret
        neg     %eax
        ret

FUNC(fxa_call_next)
        call    1f
1:      pop     %eax
        sub     $fxa_call_next, %eax
        ret

FUNC(fxa_thunk)
        call    fxa_pc_thunk_cx
1:      mov     (fxa_thunk_data - 1b)(%ecx), %eax
        ret
fxa_pc_thunk_cx:
        mov     (%esp), %ecx
        ret
        .p2align 2
fxa_thunk_data:
        .long   0x01234567

FUNC(fxa_endbr)
        endbr32
        mov     4(%esp), %eax
        not     %eax
        ret

# ret, then padding of each kind up to the next 16-byte boundary.
FUNC(fxa_ret_int3)
        ret
        .p2align 4, 0xcc

FUNC(fxa_ret_nop)
        ret
        .byte   0x90, 0x0f, 0x1f, 0x00  # nop; nopl (%eax)
        .p2align 4, 0x90

FUNC(fxa_ret_lea)
        ret
        .byte   0x8d, 0x74, 0x26, 0x00  # lea 0(%esi,%eiz,1), %esi
        .p2align 4, 0x90

FUNC(fxa_xbegin)                        # relocated, never run (no RTM needed)
        xbegin  1f
        xend
        ret
1:      mov     $-1, %eax
        ret

FUNC(fxr_unknown)
        sldt    %eax                    # a system instruction: unknown
        ret

FUNC(fxr_loop)
        jecxz   1f
        mov     %ecx, %eax
1:      ret

FUNC(fxr_within)
1:      dec     %ecx
        jnz     1b
        mov     %ecx, %eax
        ret

FUNC(fxr_ends_early)
        ret
fxr_next:
        mov     $1, %eax
        ret

FUNC(fxr_into)
        push    %ebp
        mov     %esp, %ebp
        push    %ebx
1:      mov     8(%ebp), %eax
        dec     %eax
        jnz     1b
        pop     %ebx
        pop     %ebp
        ret

FUNC(fxr_scan_unknown)
        push    %ebp
        mov     %esp, %ebp
        push    %ebx
        sub     $8, %esp
        sldt    %eax
        add     $8, %esp
        pop     %ebx
        pop     %ebp
        ret

FUNC(fxa_tail_out)                      # a tail jump, padding, then no code of its own
        mov     4(%esp), %eax
        add     $1, %eax
        jmp     fxt_tail_target
        nop
        nop
        sldt    %eax                    # unknown: the scan must not get here
        ret

FUNC(fxt_tail_target)
        add     $2, %eax
        ret

FUNC(fxa_ret_long_nop)
        ret
        .byte   0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00 # nopw %cs:0(%eax,%eax,1)
        .p2align 4, 0xcc

# Functions whose code runs across a page boundary, each after a neighbour on
# its first page: detouring the neighbour makes that page a mapping of its own.
FUNC(fxm_neighbour_a)
        mov     4(%esp), %eax
        add     $1, %eax
        ret
        .fill   4096 - 8 - (. - fxm_neighbour_a), 1, 0xcc
        .globl  fxm_into
        .type   fxm_into, @function
fxm_into:                               # 8 bytes before the page end
        push    %ebp
        mov     %esp, %ebp
        push    %ebx
1:      mov     8(%ebp), %eax           # the stolen bytes end here
        nop
        dec     %eax                    # the next page
        jnz     1b                      # back into the stolen bytes
        pop     %ebx
        pop     %ebp
        ret

FUNC(fxm_neighbour_b)
        mov     4(%esp), %eax
        add     $2, %eax
        ret
        .fill   4096 - 2 - (. - fxm_neighbour_b), 1, 0xcc
        .globl  fxm_cross
        .type   fxm_cross, @function
fxm_cross:                              # its second instruction crosses the page end
        push    %ebp
        mov     %esp, %ebp
        mov     8(%ebp), %eax
        add     $5, %eax
        pop     %ebp
        ret

# A function shorter than the jump followed at once by another that starts
# with a padding-like instruction; both are dynamic symbols (the test program
# exports fxp_*), so the second is known to start there.
        .p2align 12
        .globl  fxp_short
        .type   fxp_short, @function
fxp_short:
        ret
        .size   fxp_short, . - fxp_short
        .globl  fxp_next
        .type   fxp_next, @function
fxp_next:
        .byte   0x8d, 0x74, 0x26, 0x00  # lea 0(%esi,%eiz,1), %esi
        mov     4(%esp), %eax
        add     $3, %eax
        ret
        .size   fxp_next, . - fxp_next

# A sized symbol that holds bytes past its flow's end that are no code.
        .p2align 12
        .globl  fxp_data_after
        .type   fxp_data_after, @function
fxp_data_after:
        mov     4(%esp), %eax
        add     $4, %eax
        ret
        sldt    %eax                    # unknown, and never reached
        .size   fxp_data_after, . - fxp_data_after

# Without symbol information: padding-like bytes after a ret run past the next
# 16-byte boundary, where another function may start.
        .p2align 12
        .fill   12, 1, 0xcc
        .globl  fxq_boundary
        .type   fxq_boundary, @function
fxq_boundary:                           # 4 bytes before a 16-byte boundary
        ret
        .byte   0x90, 0x90, 0x90, 0x90

# Without symbol information: a 3-byte function, and at once (not at a 16-byte
# boundary) another whose first instructions look like padding. The bytes
# after the ret do not run as padding to the boundary: they are code.
        .p2align 12
        .globl  fxq_short3
        .type   fxq_short3, @function
fxq_short3:
        xor     %eax, %eax
        ret
        .globl  fxq_after_short3
        .type   fxq_after_short3, @function
fxq_after_short3:
        nop
        nop
        mov     4(%esp), %eax
        add     $5, %eax
        ret

FUNC(fxend_asm)
        ret
        .section .note.GNU-stack, "", @progbits
