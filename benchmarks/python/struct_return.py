# Twin of benchmarks/struct_return.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

class Vec:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def step(v, k):
    return Vec((v.x + k) % 1000003, (v.y + v.x * 3) % 1000003)


def work():
    v = Vec(1, 2)
    for i in range(0, 1000000):
        v = step(v, i)
    return v.x + v.y


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 999973, result
print(f"{elapsed:.3f}")
