# Twin of benchmarks/struct_list.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

class Particle:
    __slots__ = ("pos", "vel")

    def __init__(self, pos, vel):
        self.pos = pos
        self.vel = vel


def rem(a, b):
    # `int` remainder takes the sign of the dividend.
    r = abs(a) % b
    return r if a >= 0 else -r


def work():
    ps = [Particle(i * 3, i % 5) for i in range(0, 32)]
    for rnd in range(0, 20000):
        for j in range(0, 32):
            p = ps[j]
            p.pos = rem(p.pos + p.vel + rnd, 10007)
            if p.pos > 5000:
                p.vel = p.vel - 1
            else:
                p.vel = p.vel + 1
    s = 0
    for k in range(0, 32):
        s = rem(s * 31 + ps[k].pos * 7 + ps[k].vel, 1000003)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 719353, result
print(f"{elapsed:.3f}")
