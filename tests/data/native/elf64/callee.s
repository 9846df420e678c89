# The callee the x86-64 ELF64 object of the real-tool test calls: f returns 40.
	.text
	.globl f
	.type f, @function
f:
	movl $40, %eax
	ret
	.section .note.GNU-stack,"",@progbits
