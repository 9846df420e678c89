ret
mov eax, 1
