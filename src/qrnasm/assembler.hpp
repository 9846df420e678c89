// QRNASM64: a small line-oriented assembly language for hand-written x86-64 code of the
// freestanding target x86_64-quarn-none, assembled into one canonical ELF64 relocatable object.
//
// One statement per line; `;` outside double quotes starts a comment. Statements: labels
// (`NAME:`), `global NAME`, `extern NAME`, `call NAME`, `jmp NAME`, `je NAME`, `jne NAME`,
// `cmp eax, IMM`, `cli`, `hlt`, `ret` and `debug "text"` (the text written byte by byte to I/O
// port 0xE9).
//
// Two passes: the first collects every declaration, so declarations may stand anywhere; the
// second encodes the statements. A call of an `extern` name becomes a PC32 relocation; every other
// call or jump is patched to its label after the second pass, in source order.
//
// Every error text is "E_QRNASM64: line {n}: {message}" or "E_QRNASM64: {message}"; the object
// writer's own errors pass through unchanged. Names and statements echoed in messages are made
// printable first (control bytes as \xNN).
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_codegen/x86_64/encoder.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::qrnasm64 {

// Largest source in bytes, largest number of lines, largest code in bytes, and the text of a
// source over the byte bound (also given by a reader that stops at the bound).
inline constexpr std::uint64_t kMaxSourceBytes = 0x100000;
inline constexpr std::uint64_t kMaxLines = 65536;
inline constexpr std::uint64_t kMaxCodeBytes = 0x100000;
inline constexpr std::string_view kSourceSizeError = "E_QRNASM64: source exceeds the 1 MiB bound";

// One pending rel32 patch: the 4-byte field at `offset` gets `name`'s label offset.
struct Fixup {
    std::string name;
    std::uint32_t line = 0;
    std::uint64_t offset = 0;
    bool operator==(const Fixup&) const = default;
};

// "E_QRNASM64: line {line}: {message}".
std::string error(std::uint32_t line, std::string_view message);

// The encoder error's text as a line error; line 0 gives "E_QRNASM64: {text}".
std::string encode_error(std::uint32_t line, const x86_64::EncodeError& error);

// A nonempty ASCII identifier: [A-Za-z_][A-Za-z0-9_]*; else "invalid identifier `{name}`".
std::expected<void, std::string> validate_identifier(std::string_view name, std::uint32_t line);

// Validates `name` and adds it to `set`; a repeat gives "duplicate {kind} `{name}`".
std::expected<void, std::string> insert_declaration(std::set<std::string>& set,
                                                    std::string_view name, std::uint32_t line,
                                                    std::string_view kind);

// A u32 immediate: decimal, or hexadecimal after "0x"/"0X", one optional "+" (after the prefix
// for hexadecimal); else "expected a u32 immediate".
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text, std::uint32_t line);

// The bytes of a `debug` operand: a double-quoted string of printable ASCII with the escapes
// \" \\ \n \r \t.
std::expected<std::vector<std::uint8_t>, std::string> parse_string(std::string_view text,
                                                                   std::uint32_t line);

// Assembles `source` for `target` (which must be x86_64-quarn-none) into object bytes.
std::expected<std::vector<std::uint8_t>, std::string> assemble(
    std::string_view source, const quarn_native::target::TargetSpec& target);

}  // namespace quarn_native::qrnasm64
