# Twin of benchmarks/loop_int.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def work():
    # `int` is 32 bits wide and wraps; its remainder takes the sign of the dividend.
    s = 0
    for i in range(0, 3000000):
        t = (s + ((i * i) & 0xFFFFFFFF)) & 0xFFFFFFFF
        if t >= 0x80000000:
            t -= 0x100000000
        s = t % 1000003 if t >= 0 else -((-t) % 1000003)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 737117, result
print(f"{elapsed:.3f}")
