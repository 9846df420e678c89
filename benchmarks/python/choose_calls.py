# Twin of benchmarks/choose_calls.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def choose(n, k, m):
    if k == 0:
        return m % 1009
    if k == n:
        return (m + n) % 1009
    return (choose(n - 1, k - 1, m + k) + choose(n - 1, k, m * 3 % 1009)) % 1000003


def work():
    s = 0
    for i in range(0, 60):
        s = (s * 7 + choose(14 + i % 2, 6 + i % 3, i)) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 635965, result
print(f"{elapsed:.3f}")
