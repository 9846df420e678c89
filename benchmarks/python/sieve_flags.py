# Twin of benchmarks/sieve_flags.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

def sieve(flags, n):
    for i in range(0, n):
        flags[i] = True
    count = 0
    p = 2
    while p < n:
        if flags[p]:
            count = count + 1
            m = p * p
            while m < n:
                flags[m] = False
                m = m + p
        p = p + 1
    return count


def work():
    flags = [True] * 240
    s = 0
    for round in range(0, 4000):
        s = (s * 31 + sieve(flags, 240 - round % 40)) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 311687, result
print(f"{elapsed:.3f}")
