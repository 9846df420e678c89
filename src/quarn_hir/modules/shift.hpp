// The layout of source positions, and the moves that give each piece of code positions of its
// own: no two pieces of code share a position, so facts kept by position belong to one piece only.
//
// Merging moves every source position of module n into the module's own line range: line + n *
// 1,000,000, saturating at the largest line, columns unchanged. A shifted line below the next
// module's offset therefore tells both the module (line / 1,000,000) and the line in its file
// (line % 1,000,000).
//
// Code that a `comptime` block generates is counted from line 1 of its own text, so it gets lines
// of its own: the top bit set, then the number of the `emit_source` call that produced the text
// (counted over the module's whole expansion), the line in the generated text, and, in the low bits,
// the line of the top-level `comptime` block in the module's file (0 until the block is done). The
// low bits are where merging adds the module's offset, so such a line also tells its module.
#pragma once

#include <optional>

#include <cstdint>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir::project {

inline constexpr std::uint64_t kModuleLineStride = 1000000;

// The line offset of a module; cannot overflow (a 32-bit id times 10^6 fits 64 bits).
constexpr std::uint64_t module_line_offset(ModuleId module) {
    return static_cast<std::uint64_t>(module) * kModuleLineStride;
}

// Generated lines. A module has fewer than 1,000,000 lines and at most 256 modules load, so a
// merged block line fits kOriginBits; generated text is at most 1 MiB, so its lines fit
// kGeneratedLineBits; a module's expansion makes at most 1024 `emit_source` calls.
// The three bits below the flag stay clear, so a hand-built line near the largest one is no
// generated line.
inline constexpr std::uint64_t kGeneratedFlag = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kGeneratedMark = std::uint64_t{0xF} << 60;
inline constexpr unsigned kOriginBits = 28;
inline constexpr unsigned kGeneratedLineBits = 21;
inline constexpr unsigned kExpansionBits = 11;
inline constexpr std::uint64_t kMaxOrigin = (std::uint64_t{1} << kOriginBits) - 1;
inline constexpr std::uint64_t kMaxGeneratedLine = (std::uint64_t{1} << kGeneratedLineBits) - 1;
inline constexpr std::uint64_t kMaxExpansion = (std::uint64_t{1} << kExpansionBits) - 1;

constexpr bool is_generated_line(std::uint64_t line) { return (line & kGeneratedMark) == kGeneratedFlag; }

// One generated line taken apart.
struct GeneratedLine {
    std::uint64_t origin = 0;     // the (merged) line of the top-level block; 0 while unplaced
    std::uint64_t expansion = 0;  // the emit_source call, from 1
    std::uint64_t line = 0;       // in the generated text, from 1
};

constexpr std::uint64_t generated_line(const GeneratedLine& at) {
    return kGeneratedFlag | (at.expansion << (kOriginBits + kGeneratedLineBits)) | (at.line << kOriginBits) |
           at.origin;
}

constexpr std::optional<GeneratedLine> split_generated_line(std::uint64_t line) {
    if (!is_generated_line(line)) return std::nullopt;
    return GeneratedLine{line & kMaxOrigin, (line >> (kOriginBits + kGeneratedLineBits)) & kMaxExpansion,
                         (line >> kOriginBits) & kMaxGeneratedLine};
}

// The line of the file a position stands in: its own, or for generated code the line of the
// block that generated it.
constexpr std::uint64_t file_line(std::uint64_t line) { return is_generated_line(line) ? line & kMaxOrigin : line; }

// The module a merged position belongs to (its line range), generated code included.
constexpr std::uint64_t module_of_line(std::uint64_t merged_line) { return file_line(merged_line) / kModuleLineStride; }

// Gives every position of generated text (counted from line 1 of the text) its generated line for
// the `expansion`-th emit_source call; a position that is generated already (code that a nested
// block generated) keeps its line. Lines past kMaxGeneratedLine share the last one.
void place_generated_statement(quarn_ast::Stmt& stmt, std::uint64_t expansion);

// Sets the block line of every generated position that has none yet.
void set_generated_origin(quarn_ast::Stmt& stmt, std::uint64_t origin);
void set_generated_origin(quarn_ast::Span& span, std::uint64_t origin);

// Gives every generated position back the line of its own text, as a dump of the tree as the
// texts wrote it shows it.
void unplace_generated_statement(quarn_ast::Stmt& stmt);

// One line moved by `offset`, saturating; a generated line moves its block line.
std::uint64_t shifted_line(std::uint64_t line, std::uint64_t offset);

// Adds `offset` to the line of every position in the tree, once each. Type annotations hold no
// positions and are not visited.
void shift_statement_span(quarn_ast::Stmt& stmt, std::uint64_t offset);
void shift_expression_span(quarn_ast::Expr& expr, std::uint64_t offset);

}  // namespace quarn_hir::project
