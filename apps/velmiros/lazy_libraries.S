/* The daemon's own definitions of the TLS, crypto and zip functions it calls (x86-64, System V).
   Each is one indirect jump through its slot. A slot first holds the function's resolver entry,
   which saves the argument registers, asks velmiros_lazy_resolve for the real function (the
   library is opened then), puts the registers back and jumps there as if it had been called
   directly; from then on the slot holds the real function. Arguments on the stack and the
   return address are left where they are. */

#define VELMIROS_LAZY_FUNCTION(library, name) velmiros_lazy_function name, __COUNTER__

        .macro velmiros_lazy_function name, index
        .text
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        jmp *velmiros_lazy_slots+8*\index(%rip)
        .size \name, .-\name
\name\()_velmiros_resolve:
        pushq $\index
        jmp velmiros_lazy_enter
        .data
        .quad \name\()_velmiros_resolve
        .endm

        .data
        .p2align 3
        .globl velmiros_lazy_slots
        .hidden velmiros_lazy_slots
        .type velmiros_lazy_slots, @object
velmiros_lazy_slots:

#include "lazy_libraries.def"

        .size velmiros_lazy_slots, .-velmiros_lazy_slots

        .text
        .p2align 4
        .type velmiros_lazy_enter, @function
/* On entry: the function's number on top of the stack, the caller's return address above it. */
velmiros_lazy_enter:
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        subq $136, %rsp
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        movq 192(%rsp), %rdi
        call velmiros_lazy_resolve@PLT
        movq %rax, %r11
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $136, %rsp
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        addq $8, %rsp
        jmp *%r11
        .size velmiros_lazy_enter, .-velmiros_lazy_enter

        .section .note.GNU-stack,"",@progbits
