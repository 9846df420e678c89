# Twin of benchmarks/struct_fields.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


class Point:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def work():
    p = Point(0, 0)
    for i in range(0, 2000000):
        p.x = (p.x + i) % 1000003
        p.y = (p.y + p.x) % 1000003
    return p.x + p.y


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 999989, result
print(f"{elapsed:.3f}")
