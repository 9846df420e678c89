/*
 * Computes SHA-256 over memory, descriptors and paths, and renders digests as hexadecimal text. A
 * path is opened and handed to the descriptor reader, which feeds each block it reads to the
 * incremental hash; that buffers partial blocks and passes whole 64-byte ones to one of two
 * compression routines. The routine is picked at construction, and both leave the state as the
 * same eight words between calls. Finishing adds the padding and uses the state up, so each digest
 * needs a fresh object.
 */
#include "support/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "support/process.hpp"

namespace quarn_support {

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed, and a negative value shifted right would index before kDigits. Byte
        // 0xAF gives 10 and 15, hence "af".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string to_hex(const Sha256Digest& digest) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

namespace {

// Both compression routines index this table; the hardware one loads four neighbouring entries at
// a time, so order and contiguity matter.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must stay within 1 to 31: a shift by 32, which n = 0 would cause, is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
    // Assembling the word bytewise works at any alignment and host byte order: 00 00 01 02 gives
    // 258.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        // Each word needs those 2, 7, 15 and 16 places back, so the schedule is filled upwards;
        // w[16] draws on w[14], w[9], w[1] and w[0].
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // t1 and t2 are taken from the old values before anything moves, and the shifting
            // below runs from h down to a so that no value is overwritten before it is copied.
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// The SHA extensions: the state lives in two registers as (A, B, E, F) and (C, D, G, H); each
// sha256rnds2 runs two rounds, and msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_hardware(std::uint32_t* state, const std::uint8_t* blocks,
                                                                    std::size_t count) {
    // Reverses the bytes within each 32-bit lane, as the message words are big-endian and the
    // lanes little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // C D A B
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // E F G H
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // A B E F
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // C D G H

    for (; count > 0; --count, blocks += 64) {
        const __m128i saved0 = state0;
        const __m128i saved1 = state1;
        __m128i w[4];
#pragma GCC unroll 16
        // Each pass does four rounds, and w is a ring of four groups of message words: pass i uses
        // w[i % 4]. Only the first four groups come straight from the block.
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
            }
            __m128i msg = _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * i)));
            // sha256rnds2 uses just the low two words of msg and returns the new A, B, E, F, while
            // the old ones serve as the new C, D, G, H. So the registers swap roles here, and the
            // second call, given the upper two words by the 0x0E shuffle, swaps them back.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (i >= 3 && i <= 14) {
                // The words of the group after next: finish what msg1 prepared three groups ago.
                const __m128i next = _mm_add_epi32(w[(i + 1) % 4], _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4));
                w[(i + 1) % 4] = _mm_sha256msg2_epu32(next, w[i % 4]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // This overwrites the group before i, so it must follow the alignr above that still
            // reads it. At i = 1 it prepares w[0], which i = 3 completes as words 16 to 19; i = 12
            // prepares the last group, words 60 to 63, for i = 14.
            if (i >= 1 && i <= 12) w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
        }
        state0 = _mm_add_epi32(state0, saved0);
        state1 = _mm_add_epi32(state1, saved1);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);     // F E B A
    state1 = _mm_shuffle_epi32(state1, 0xB1);  // D C H G
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // D C B A
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

bool detect_hardware() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 may be read only where the processor reports it. All three features are required
    // because the hardware routine is compiled for all of them.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid(1, eax, ebx, ecx, edx);
    const bool ssse3 = (ecx >> 9) & 1;
    const bool sse41 = (ecx >> 19) & 1;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool sha = (ebx >> 29) & 1;
    return sha && ssse3 && sse41;
}
#else
// Lets Sha256::compress build unchanged on other processors; with detection false, hardware_ never
// becomes true.
void compress_hardware(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    compress_portable(state, blocks, count);
}
bool detect_hardware() { return false; }
#endif

}  // namespace

bool sha256_hardware_available() {
    // Probed on the first call only; initialising a function-local static is thread-safe.
    static const bool available = detect_hardware();
    return available;
}

Sha256::Sha256(Sha256Engine engine)
    : state_(kInitial), hardware_(engine == Sha256Engine::Auto && sha256_hardware_available()) {}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) {
    if (hardware_) {
        compress_hardware(state_.data(), blocks, count);
    } else {
        compress_portable(state_.data(), blocks, count);
    }
}

// Between calls block_used_ stays below 64, so finish has room for its marker byte. With 10 bytes
// waiting, an update of 100 takes 54 to fill and compress the block, and the remaining 46 wait.
void Sha256::update(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    total_ += size;
    if (block_used_ > 0) {
        const std::size_t take = std::min(size, block_.size() - block_used_);
        std::memcpy(block_.data() + block_used_, data, take);
        block_used_ += take;
        data += take;
        size -= take;
        if (block_used_ < block_.size()) return;
        compress(block_.data(), 1);
        block_used_ = 0;
    }
    if (size >= 64) {
        compress(data, size / 64);
        data += size / 64 * 64;
        size %= 64;
    }
    if (size > 0) {
        std::memcpy(block_.data(), data, size);
        block_used_ = size;
    }
}

Sha256Digest Sha256::finish() {
    const std::uint64_t bits = total_ * 8;
    block_[block_used_++] = 0x80;
    // The length needs the last 8 bytes, so a marker ending past 56 pushes it into an extra block:
    // 55 waiting bytes fit in one block, 56 need two.
    if (block_used_ > 56) {
        std::memset(block_.data() + block_used_, 0, block_.size() - block_used_);
        compress(block_.data(), 1);
        block_used_ = 0;
    }
    std::memset(block_.data() + block_used_, 0, 56 - block_used_);
    // Big-endian bit count: three bytes hashed give 24, so the last byte is 0x18.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress(block_.data(), 1);
    block_used_ = 0;
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return to_hex(hash.finish());
}

std::expected<std::string, std::error_code> sha256_fd(int fd) {
    // Left uninitialised: only the pages a read fills are ever touched, which for a file smaller
    // than one block saves faulting in the rest.
    const std::unique_ptr<char[]> block(new char[kHashBlockSize]);
    return sha256_fd(fd, std::span<char>(block.get(), kHashBlockSize));
}

std::expected<std::string, std::error_code> sha256_fd(int fd, std::span<char> block) {
    // A zero-size read returns 0, which the loop would take for the end and so give the digest of
    // no data.
    if (block.empty()) throw std::logic_error("sha256_fd needs a non-empty block");
    Sha256 hash;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return to_hex(hash.finish());
}

std::expected<std::string, HashFileError> sha256_file(const std::filesystem::path& path) {
    // UniqueFd closes the descriptor on each return, as sha256_fd leaves it open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(HashFileError{HashFileError::Stage::Open, std::error_code(errno, std::generic_category())});
    }
    auto digest = sha256_fd(fd.get());
    if (!digest) return std::unexpected(HashFileError{HashFileError::Stage::Read, digest.error()});
    return std::move(*digest);
}

}  // namespace quarn_support
