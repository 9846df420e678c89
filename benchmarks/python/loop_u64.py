# Twin of benchmarks/loop_u64.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def work():
    s = 0
    i = 0
    while i < 3000000:
        s = (s + i * i) % 1000003
        i = i + 1
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 999718, result
print(f"{elapsed:.3f}")
