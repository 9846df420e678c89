# Twin of benchmarks/string_build.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def work():
    total = 0
    for r in range(0, 60000):
        t = ""
        for i in range(0, 50):
            t = t + "ab"
        total = total + len(t)
    return total


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 6000000, result
print(f"{elapsed:.3f}")
