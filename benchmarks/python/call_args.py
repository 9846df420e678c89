# Twin of benchmarks/call_args.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def mix(a, b, c, d):
    return (a * 31 + b * 17 + c * 7 + d) % 1000003


def work():
    s = 0
    for i in range(0, 1000000):
        s = mix(s, i, i % 13, 5)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 264167, result
print(f"{elapsed:.3f}")
