// Integer literals and the types that hold them: the one rule by which analysis types a literal,
// read by every later route (the executable form, both engines and native code) through the
// checked program's facts, never decided again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/integer_arithmetic.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir {

// An integer literal as written: a literal, or the negation of one (`-3000000000` is one literal,
// not the negation of a value). The magnitude is the literal's unsigned 64-bit value; the syntax
// tree keeps those 64 bits in its signed field, so a literal past 2^63 - 1 reads as negative there.
struct IntegerLiteral {
    bool negative = false;
    std::uint64_t magnitude = 0;

    friend constexpr bool operator==(const IntegerLiteral&, const IntegerLiteral&) = default;

    // The literal in decimal, with its sign (`-9223372036854775809`; no `-0`).
    std::string text() const;
    // The value as the engines hold it in 64 bits: the two's complement of a negative literal, and
    // the unsigned bits of one past the signed range (meaningful only where its type holds it).
    std::int64_t held() const noexcept {
        return static_cast<std::int64_t>(negative ? integer_semantics::sized::negate(magnitude, 64) : magnitude);
    }
};

// The literal an expression spells: an integer literal or a `-` applied directly to one.
std::optional<IntegerLiteral> integer_literal(const quarn_ast::Expr& expression);

// Whether an integer type holds the literal, under the target's usize width. Every kind is bounded
// by its range; `int` (the legacy integer) takes any value of the signed 64-bit range.
bool integer_literal_fits(IntegerLiteral literal, IntegerType kind, std::uint32_t usize_size);

// The type of a literal that no context gives a type: the first of i32 and i64 that holds it, as
// C types a decimal constant; none when not even i64 holds it.
std::optional<IntegerType> bare_integer_literal_type(IntegerLiteral literal);

}  // namespace quarn_hir
