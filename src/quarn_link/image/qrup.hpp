// QRUP1 bundles: between 1 and 16 named quarnos user programs in one flat little-endian file of
// at most 64 KiB. A 64-byte header, one 64-byte entry per program in byte-wise name order (name,
// payload place and length, SHA-256 digest), then the payloads at 16-byte boundaries. The writer
// checks names and sizes only; it never looks inside a payload.
//
//   header   0  "QRUP1" and three zeros     entry  0  name length
//            8  version 1                          4  payload offset (a multiple of 16)
//           12  entry count n                      8  payload length (1..4096)
//           16  64 (header length)                12  SHA-256 digest of the payload
//           20  64 (entry length)                 44  name, zero-filled to 16 bytes
//           24  64 + 64 * n (first payload)       60  zero
//           28  total file length
//           32  32 zero bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quarn_native/mir/diagnostics.hpp"

namespace quarn_native::qrup {

using diagnostics::Diagnostic;

inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::size_t kEntryBytes = 64;
inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::size_t kMaxNameBytes = 16;
inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::uint64_t kMaxBundleBytes = 0x10000;

struct BundleInput {
    std::string name;
    std::vector<std::uint8_t> elf;
};

// The bundle of `inputs`, given in any order; every failure is an InvalidObject diagnostic
// without span or path.
std::expected<std::vector<std::uint8_t>, Diagnostic> pack_user_bundle(std::span<const BundleInput> inputs);

// The FIPS 180-4 SHA-256 digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// Writes `value` as 4 little-endian bytes at `offset`; outside the buffer nothing is written and
// the result is "QRUP1 write outside bundle".
std::expected<void, Diagnostic> put_u32(std::vector<std::uint8_t>& buffer, std::uint64_t offset, std::uint32_t value);

}  // namespace quarn_native::qrup
