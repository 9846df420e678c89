# Twin of benchmarks/fib_branch.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def work():
    s = 0
    for i in range(0, 700):
        s = (s + fib(15) + i) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 671650, result
print(f"{elapsed:.3f}")
