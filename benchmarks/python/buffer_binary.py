# Twin of benchmarks/buffer_binary.qrn: the same work, checked against the same checksum; prints only
# the milliseconds spent in the work.
import time


import struct


def work():
    buf = bytearray(1024)
    s = 0
    for round in range(0, 1000):
        for i in range(0, 256):
            struct.pack_into("<I", buf, i * 4, i * 2654435 + round)
        for i in range(0, 1024):
            s = (s + buf[i]) % 1000003
            buf[i] = (buf[i] + round) % 256
        data = bytes(buf)
        for i in range(0, 256):
            s = (s + struct.unpack_from("<H", data, i * 4)[0] + struct.unpack_from(">H", data, i * 4 + 2)[0]) % 1000003
        s = (s + struct.unpack_from(">H", struct.pack("<H", round), 0)[0]) % 1000003
    return s


start = time.perf_counter()
result = work()
elapsed = (time.perf_counter() - start) * 1000.0
assert result == 967172, result
print(f"{elapsed:.3f}")
