// The front-end program's entry and system interface: start code, the five raw system calls it
// uses (read, write, mmap, munmap, exit), the request reader, the up-front memory reservation
// and the buffered response sink. There is no C library underneath: this file also supplies the
// memory primitives that the compiler may call on its own.
//
// One run serves one request: read the 16-byte head, map the three buffers sized from the
// source length, read the source, then let the lexer's response writer lex it twice and write
// the response. Every failure ends the run with its own exit status and nothing on stderr.
#include <stddef.h>
#include <stdint.h>

#include "frontend/lexer.hpp"

extern "C" {

// The compiler may emit calls to these for copies and clears, so they must exist. The loops are
// kept from being turned back into calls to themselves by -fno-tree-loop-distribute-patterns.
void* memcpy(void* destination, const void* source, size_t size) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < size; ++i) {
        d[i] = s[i];
    }
    return destination;
}

void* memmove(void* destination, const void* source, size_t size) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    if (d < s) {
        for (size_t i = 0; i < size; ++i) {
            d[i] = s[i];
        }
    } else {
        for (size_t i = size; i > 0; --i) {
            d[i - 1] = s[i - 1];
        }
    }
    return destination;
}

void* memset(void* destination, int value, size_t size) {
    auto* d = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < size; ++i) {
        d[i] = static_cast<uint8_t>(value);
    }
    return destination;
}

int memcmp(const void* left, const void* right, size_t size) {
    const auto* a = static_cast<const uint8_t*>(left);
    const auto* b = static_cast<const uint8_t*>(right);
    for (size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

uint64_t quarn_frontend_main();

}  // extern "C"

// Start code: align the stack as the calling convention requires, run main, pass its value to
// the exit system call.
asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xor %ebp, %ebp
    and $-16, %rsp
    call quarn_frontend_main
    mov %rax, %rdi
    mov $60, %eax
    syscall
    hlt
    .size _start, . - _start
)");

namespace quarn_frontend_program {

namespace {

int64_t syscall3(uint64_t number, uint64_t a, uint64_t b, uint64_t c) {
    int64_t result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c)
                 : "rcx", "r11", "memory");
    return result;
}

int64_t syscall6(uint64_t number, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
    int64_t result;
    register uint64_t r10 asm("r10") = d;
    register uint64_t r8 asm("r8") = e;
    register uint64_t r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

int64_t sys_read(uint32_t fd, void* address, uint64_t count) {
    return syscall3(0, fd, reinterpret_cast<uint64_t>(address), count);
}

int64_t sys_write(uint32_t fd, const void* address, uint64_t count) {
    return syscall3(1, fd, reinterpret_cast<uint64_t>(address), count);
}

// The mapping's address, or 0 on failure.
void* sys_map(uint64_t size) {
    const int64_t result = syscall6(9, 0, size, 3, 0x22, static_cast<uint64_t>(-1), 0);
    if (result < 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(result);
}

bool sys_unmap(void* address, uint64_t size) {
    return syscall3(11, reinterpret_cast<uint64_t>(address), size, 0) == 0;
}

// Short transfers are completed by further calls; a result of 0 or less fails at once (end of
// input, a closed pipe, any error, an interrupted call: there is no retry).
bool read_exact(uint32_t fd, uint8_t* destination, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
        const int64_t n = sys_read(fd, destination + done, count - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_all(uint32_t fd, const uint8_t* source, uint64_t count) {
    uint64_t done = 0;
    while (done < count) {
        const int64_t n = sys_write(fd, source + done, count - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool write_stdout(void*, const uint8_t* data, uint64_t size) {
    return write_all(1, data, size);
}

enum : uint64_t {
    kStatusShortHead = 11,
    kStatusBadMagic = 12,
    kStatusNoMemory = 13,
    kStatusShortSource = 14,
};

constexpr uint64_t kMax = ~0ull;
constexpr uint64_t kOutputBufferSize = 1ull << 16;

// All state is static and zero-initialised: no constructors run before main.
struct Mapping {
    uint8_t* address;
    uint64_t size;
};

struct Program {
    uint8_t head[16];
    Mapping source;
    Mapping indentation;
    Mapping scratch;
    LexerState scan_state;
    LexerState token_state;
    uint8_t output[kOutputBufferSize];
};

Program program;

bool map(Mapping& m, uint64_t size) {
    m.size = size;
    m.address = static_cast<uint8_t*>(sys_map(size));
    return m.address != nullptr;
}

void release(Mapping& m) {
    if (m.address != nullptr) {
        sys_unmap(m.address, m.size);
        m.address = nullptr;
    }
}

void release_buffers() {
    release(program.source);
    release(program.indentation);
    release(program.scratch);
}

uint64_t run() {
    if (!read_exact(0, program.head, 16)) {
        return kStatusShortHead;
    }
    static constexpr uint8_t kMagic[8] = {'Q', 'R', 'N', 'S', 'R', 'C', '1', 0};
    for (int i = 0; i < 8; ++i) {
        if (program.head[i] != kMagic[i]) {
            return kStatusBadMagic;
        }
    }
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
        length |= static_cast<uint64_t>(program.head[8 + i]) << (8 * i);
    }

    // Every buffer is reserved before any source byte is read, so an impossible length costs no
    // reading: the source, one indentation width per source byte plus the base level, and six
    // big integers of length + 64 limbs for the decimal conversion.
    program.source = Mapping{nullptr, length};
    program.indentation = Mapping{nullptr, 0};
    program.scratch = Mapping{nullptr, 0};
    if (length > 0 && !map(program.source, length)) {
        return kStatusNoMemory;
    }
    if (length == kMax || length + 1 > kMax / 8 || !map(program.indentation, (length + 1) * 8)) {
        release_buffers();
        return kStatusNoMemory;
    }
    if (length > kMax - 64 || length + 64 > kMax / 24 || !map(program.scratch, (length + 64) * 24)) {
        release_buffers();
        return kStatusNoMemory;
    }
    if (length > 0 && !read_exact(0, program.source.address, length)) {
        release_buffers();
        return kStatusShortSource;
    }

    ResponseBuffer out{program.output, kOutputBufferSize, 0, ResponseSink{nullptr, write_stdout}};
    const uint8_t status =
        write_response(program.source.address, length, reinterpret_cast<uint64_t*>(program.indentation.address),
                       reinterpret_cast<uint32_t*>(program.scratch.address), program.scan_state,
                       program.token_state, out);
    release_buffers();
    return status;
}

}  // namespace

}  // namespace quarn_frontend_program

extern "C" uint64_t quarn_frontend_main() {
    return quarn_frontend_program::run();
}
