# Twin of benchmarks/text_scan.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def work():
    t = ""
    for _ in range(0, 2000):
        t = t + "pack my box with five dozen liquor jugs, "
    n = 0
    for _ in range(0, 12):
        for ch in t:
            if ch == "o":
                n = n + 1
    return n + len(t)


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 154000, result
print(f"{elapsed:.3f}")
