# A _Bool false whose upper bits of RAX are not zero.
    .text
    .globl dirty_false
    .type dirty_false, @function
dirty_false:
    movl $0x100, %eax
    ret
