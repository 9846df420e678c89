# Twin of benchmarks/fn_values.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def double(x):
    return x * 2 % 1000003


def bump(x):
    return (x + 7) % 1000003


def apply_twice(f, x):
    return f(f(x))


def work():
    s = 1
    for i in range(0, 500000):
        if i % 2 == 0:
            s = apply_twice(double, s + i % 11)
        else:
            s = apply_twice(bump, s)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 984824, result
print(f"{elapsed:.3f}")
