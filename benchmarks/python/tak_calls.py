# Twin of benchmarks/tak_calls.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def tak(x, y, z):
    if y < x:
        return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
    return z


def work():
    s = 0
    for i in range(0, 12):
        s = s * 7 + tak(16 + i % 3, 10 + i % 2, 4)
    return s % 1000003


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 784031, result
print(f"{elapsed:.3f}")
