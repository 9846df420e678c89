# Twin of benchmarks/struct_pairs.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

class Pair:
    __slots__ = ("re", "im")

    def __init__(self, re, im):
        self.re = re
        self.im = im


def add(a, b):
    return Pair((a.re + b.re) % 10007, (a.im + b.im) % 10007)


def mul(a, b):
    return Pair((a.re * b.re + 100140049 - a.im * b.im) % 10007, (a.re * b.im + a.im * b.re) % 10007)


def norm(a):
    return (a.re * a.re + a.im * a.im) % 10007


def work():
    z = Pair(1, 0)
    c = Pair(3, 5)
    s = 0
    for i in range(0, 200000):
        z = add(mul(z, z), c)
        s = (s + norm(z)) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 761965, result
print(f"{elapsed:.3f}")
