# Defines f for the i686 link test: returns 42.
    .text
    .globl f
    .type f, @function
f:
    movl $42, %eax
    ret
    .size f, .-f
