// The layout of source positions, and the moves that give each piece of code positions of its
// own: no two pieces of code share a position, so facts kept by position belong to one piece only.
//
// Merging moves every source position of module n into the module's own line range: line + n *
// 1,000,000, saturating at the largest line, columns unchanged. A shifted line below the next
// module's offset therefore tells both the module (line / 1,000,000) and the line in its file
// (line % 1,000,000).
//
// Code that a `comptime` block generates is counted from line 1 of its own text, so it gets
// positions of its own. Its line is the line of the top-level `comptime` block in the module's file
// (0 until the block is done), so merging moves it with the module like any other line and the
// line alone tells the module. Its column holds where the code came from, in fields of their own:
// the top bit set, then the number of the `emit_source` call that produced the text (counted over
// the module's whole expansion), the line and the column in the generated text. Such a column
// orders after every column of a written line, and generated columns order by call, line and
// column.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir::project {

inline constexpr std::uint64_t kModuleLineStride = 1000000;

// The line offset of a module; cannot overflow (a 32-bit id times 10^6 fits 64 bits).
constexpr std::uint64_t module_line_offset(ModuleId module) {
    return static_cast<std::uint64_t>(module) * kModuleLineStride;
}

// Generated columns. Generated text is at most 1 MiB, so its lines and columns fit
// kGeneratedLineBits and kGeneratedColumnBits; a module's expansion makes at most 1024
// `emit_source` calls. The bits between the call and the flag stay clear, so a hand-built column
// near the largest one is no generated column.
inline constexpr std::uint64_t kGeneratedFlag = std::uint64_t{1} << 63;
inline constexpr unsigned kGeneratedColumnBits = 21;
inline constexpr unsigned kGeneratedLineBits = 21;
inline constexpr unsigned kExpansionBits = 11;
inline constexpr unsigned kGeneratedFieldBits = kGeneratedColumnBits + kGeneratedLineBits + kExpansionBits;
inline constexpr std::uint64_t kGeneratedMark = ~((std::uint64_t{1} << kGeneratedFieldBits) - 1);
inline constexpr std::uint64_t kMaxGeneratedColumn = (std::uint64_t{1} << kGeneratedColumnBits) - 1;
inline constexpr std::uint64_t kMaxGeneratedLine = (std::uint64_t{1} << kGeneratedLineBits) - 1;
inline constexpr std::uint64_t kMaxExpansion = (std::uint64_t{1} << kExpansionBits) - 1;

constexpr bool is_generated_column(std::uint64_t column) { return (column & kGeneratedMark) == kGeneratedFlag; }
constexpr bool is_generated(quarn_ast::Span span) { return is_generated_column(span.col); }

// One generated position taken apart.
struct GeneratedPosition {
    std::uint64_t origin = 0;     // the (merged) line of the top-level block; 0 while unplaced
    std::uint64_t expansion = 0;  // the emit_source call, from 1
    std::uint64_t line = 0;       // in the generated text, from 1
    std::uint64_t column = 0;     // in the generated text, from 1
};

// Whether the fields of a generated position fit their bits (the block line always fits).
constexpr bool fits_generated(const GeneratedPosition& at) {
    return at.expansion <= kMaxExpansion && at.line <= kMaxGeneratedLine && at.column <= kMaxGeneratedColumn;
}

// The position of `at`; its fields must fit (fits_generated).
constexpr quarn_ast::Span generated_span(const GeneratedPosition& at) {
    return quarn_ast::Span{at.origin, kGeneratedFlag | (at.expansion << (kGeneratedColumnBits + kGeneratedLineBits)) |
                                          (at.line << kGeneratedColumnBits) | at.column};
}

constexpr std::optional<GeneratedPosition> split_generated(quarn_ast::Span span) {
    if (!is_generated(span)) return std::nullopt;
    return GeneratedPosition{span.line, (span.col >> (kGeneratedColumnBits + kGeneratedLineBits)) & kMaxExpansion,
                             (span.col >> kGeneratedColumnBits) & kMaxGeneratedLine, span.col & kMaxGeneratedColumn};
}

// The module a merged line belongs to (its line range), generated code included.
constexpr std::uint64_t module_of_line(std::uint64_t merged_line) { return merged_line / kModuleLineStride; }

// Gives every position of generated text (counted from line 1 of the text) its generated position
// for the `expansion`-th emit_source call; a position that is generated already (code that a nested
// block generated) keeps its own. Fails with the first position whose fields do not fit, as the
// text counts it; the statement is then only partly placed.
std::expected<void, quarn_ast::Span> place_generated_statement(quarn_ast::Stmt& stmt, std::uint64_t expansion);

// Sets the block line of every generated position that has none yet.
void set_generated_origin(quarn_ast::Stmt& stmt, std::uint64_t origin);
void set_generated_origin(quarn_ast::Span& span, std::uint64_t origin);

// Gives every generated position back the line and column of its own text, as a dump of the tree
// as the texts wrote it shows it.
void unplace_generated_statement(quarn_ast::Stmt& stmt);

// One line moved by `offset`, saturating (a generated position's line is its block's line).
std::uint64_t shifted_line(std::uint64_t line, std::uint64_t offset);

// Adds `offset` to the line of every position in the tree, once each. Type annotations hold no
// positions and are not visited.
void shift_statement_span(quarn_ast::Stmt& stmt, std::uint64_t offset);
void shift_expression_span(quarn_ast::Expr& expr, std::uint64_t offset);

}  // namespace quarn_hir::project
