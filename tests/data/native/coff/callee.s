# The callee the COFF object of the real-tool test calls: f returns 40.
	.text
	.globl f
	.p2align 4
f:
	movl $40, %eax
	retq
