# Twin of benchmarks/enum_state.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

class Idle:
    __slots__ = ("n",)
    __match_args__ = ("n",)

    def __init__(self, n):
        self.n = n


class Run(Idle):
    __slots__ = ()


class Halt(Idle):
    __slots__ = ()


def next_state(s, c):
    match s:
        case Run(m):
            if c % 5 == 0:
                return Halt(m * 2 % 1000003)
            return Run(m + c % 7)
        case Halt(h):
            return Idle(h + 1)
        case Idle(n):
            if c % 3 == 0:
                return Run(n + 1)
            return Idle(n)


def work():
    st = Idle(0)
    for i in range(0, 500000):
        st = next_state(st, i)
    match st:
        case Run(m):
            return 2 * m
        case Halt(h):
            return 3 * h
        case Idle(n):
            return n


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 1951000, result
print(f"{elapsed:.3f}")
