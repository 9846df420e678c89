# Twin of benchmarks/collatz_calls.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def steps(n):
    c = 0
    x = n
    while x != 1:
        if x % 2 == 0:
            x = x // 2
        else:
            x = 3 * x + 1
        c = c + 1
    return c


def work():
    s = 0
    for i in range(1, 30001):
        s = s + steps(i)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 2864311, result
print(f"{elapsed:.3f}")
