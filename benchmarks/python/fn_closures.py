# Twin of benchmarks/fn_closures.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def triple(x):
    return x * 3 % 1000003


def halve(x):
    return x // 2


def apply(f, x):
    return f(x)


def pick(i):
    if i % 2 == 0:
        return triple
    return halve


def work():
    s = 1
    for i in range(0, 200000):
        k = i % 13
        shift = lambda x, k=k: (x + k) % 1000003
        s = apply(shift, s)
        s = apply(pick(i), s) + 1
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 120611, result
print(f"{elapsed:.3f}")
