global start
start:
ret
