# Twin of benchmarks/matrix_mul.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time

N = 10


def multiply(a, b, c, n):
    for i in range(0, n):
        for j in range(0, n):
            sum = 0
            for k in range(0, n):
                sum = sum + a[i][k] * b[k][j]
            c[i][j] = sum % 1009


def matrix(seed):
    return [[(r * 7 + c * 3 + seed) % 10 for c in range(0, N)] for r in range(0, N)]


def work():
    a = matrix(1)
    b = matrix(2)
    c = matrix(0)
    s = 0
    for round in range(0, 300):
        multiply(a, b, c, N)
        for i in range(0, N):
            for j in range(0, N):
                a[i][j] = c[i][j]
                s = (s + c[i][j]) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 866358, result
print(f"{elapsed:.3f}")
