# Twin of benchmarks/calls_deep.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def leaf(a, b):
    t = a * 3 + b
    return t % 1009


def mid(a):
    u = leaf(a, 7)
    v = leaf(u, a)
    return u + v


def top(a):
    w = mid(a)
    z = w * 2 + a
    return z % 1000003


def work():
    s = 0
    for i in range(0, 400000):
        s = (s + top(i % 5000)) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 519557, result
print(f"{elapsed:.3f}")
