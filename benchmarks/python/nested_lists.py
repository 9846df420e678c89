# Twin of benchmarks/nested_lists.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


def work():
    grid = [[0] * 8 for _ in range(8)]
    s = 0
    for round in range(0, 30000):
        for r in range(0, 8):
            for c in range(0, 8):
                grid[r][c] = (grid[r][c] + r * c + round) % 1000003
                s = (s + grid[r][c]) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 384162, result
print(f"{elapsed:.3f}")
