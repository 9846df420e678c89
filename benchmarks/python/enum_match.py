# Twin of benchmarks/enum_match.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


class Add:
    __slots__ = ("n",)
    __match_args__ = ("n",)

    def __init__(self, n):
        self.n = n


class Mul(Add):
    __slots__ = ()


class Flip(Add):
    __slots__ = ()


def work():
    s = 1
    for i in range(0, 300000):
        op = Add(i % 7)
        if i % 3 == 1:
            op = Mul(3)
        if i % 3 == 2:
            op = Flip(i % 5)
        match op:
            case Mul(n):
                s = s * n
            case Flip(n):
                s = 1000003 - s + n
            case Add(n):
                s = s + n
        s = s % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 562301, result
print(f"{elapsed:.3f}")
