# Twin of benchmarks/bubble_sort.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def work():
    xs = [0] * 512
    seed = 12345
    s = 0
    for _ in range(0, 8):
        for i in range(0, 512):
            seed = (seed * 1103 + 12345) % 65521
            xs[i] = seed
        n = 512
        while n > 1:
            for j in range(0, n - 1):
                if xs[j] > xs[j + 1]:
                    t = xs[j]
                    xs[j] = xs[j + 1]
                    xs[j + 1] = t
            n = n - 1
        for k in range(0, 512):
            s = (s * 31 + xs[k]) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 10533, result
print(f"{elapsed:.3f}")
