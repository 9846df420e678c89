# Twin of benchmarks/runtime_memory.qrn: the same work, checked against the same checksum; prints
# only the milliseconds spent in the work. A bytearray is the block, and the program's four
# runtime-memory functions are functions here too: allocate a zeroed block, write and read one
# byte, free (drop) the block.
import time


def mem_system_alloc_raw(size, align):
    return bytearray(size)


def mem_system_free_raw(p, size, align):
    p.clear()
    return True


def mem_system_read8_raw(p, offset):
    return p[offset]


def mem_system_write8_raw(p, offset, byte):
    p[offset] = byte


def work():
    s = 0
    for round in range(0, 6000):
        size = 64 + round % 64
        p = mem_system_alloc_raw(size, 8)
        for i in range(0, size):
            mem_system_write8_raw(p, i, (i * 7 + round) % 256)
        for i in range(0, size):
            s = (s + mem_system_read8_raw(p, i) * (i + 1)) % 1000003
        mem_system_free_raw(p, size, 8)
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 401129, result
print(f"{elapsed:.3f}")
