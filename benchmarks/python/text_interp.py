# Twin of benchmarks/text_interp.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def work():
    s = 0
    for i in range(0, 200000):
        r = i % 7
        t = f"{i}:{s}-{r}"
        s = (s * 7 + len(t) + i) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 845067, result
print(f"{elapsed:.3f}")
