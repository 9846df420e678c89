# Twin of benchmarks/closure_calls.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def work():
    base = 7

    def f(x):
        return (x * base + 1) % 1000003

    s = 0
    for i in range(0, 2000000):
        s = f(s + i)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 874506, result
print(f"{elapsed:.3f}")
