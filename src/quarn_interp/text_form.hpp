// The text forms of runtime values that both engines print the same way: texts with invalid
// UTF-8, byte strings, raw float bit patterns, heap pointers and views. Each writer appends to
// one output text so that `print` and interpolated strings build their line in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_interp {

// The bytes decoded as UTF-8, each maximal invalid subsequence (the longest prefix of a
// well-formed sequence that breaks off, or else a single byte) replaced by U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Two lower-case hexadecimal digits per byte, high nibble first, no separators: "00ab".
void append_hex_bytes(std::string& out, std::string_view bytes);

// "<f32 bits=0x3f800000>" and "<f64 bits=0x3ff0000000000000>".
void append_f32_bits_text(std::string& out, std::uint32_t bits);
void append_f64_bits_text(std::string& out, std::uint64_t bits);

// "0x" and the address in lower-case hexadecimal, zero-padded to at least 8 digits.
void append_pointer_text(std::string& out, std::uint64_t address);

// "<StringView 5 bytes>", "<mut_slice 5 elements>" or "<slice 5 elements>" (the string-view flag
// is tested first).
void append_view_text(std::string& out, std::uint64_t length, bool is_mutable, bool is_string_view);

// Decimal, with a leading "-" for negative values.
void append_decimal(std::string& out, std::int64_t value);
void append_decimal(std::string& out, std::uint64_t value);

}  // namespace quarn_interp
