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

FUNC(fxa_ret_int3)
        ret
        .byte   0xcc, 0xcc, 0xcc, 0xcc

FUNC(fxa_ret_nop)
        ret
        .byte   0x90, 0x0f, 0x1f, 0x00  # nop; nopl (%eax)

FUNC(fxa_ret_lea)
        ret
        .byte   0x8d, 0x74, 0x26, 0x00  # lea 0(%esi,%eiz,1), %esi

FUNC(fxr_unknown)
        mov     %eax, %ds               # a segment register move: unknown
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
        mov     %eax, %ds
        add     $8, %esp
        pop     %ebx
        pop     %ebp
        ret

FUNC(fxend_asm)
        ret
        .section .note.GNU-stack, "", @progbits
