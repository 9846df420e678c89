/*
 * Recognizes integer literals in the syntax tree and decides which integer types can hold them. A
 * literal travels as a sign and an unsigned magnitude, so range checks compare magnitudes and need
 * no signed value that might not exist. The default type comes from running the same range check
 * on i32, then i64.
 */
#include "quarn_hir/analysis/integer_literal.hpp"

namespace quarn_hir {

using quarn_ast::UnaryOp;

std::string IntegerLiteral::text() const {
    std::string digits = std::to_string(magnitude);
    return negative && magnitude != 0 ? "-" + digits : digits;
}

std::optional<IntegerLiteral> integer_literal(const quarn_ast::Expr& expression) {
    if (const auto* literal = std::get_if<quarn_ast::IntLitExpr>(&expression.node)) {
        // The cast recovers the unsigned value: 9223372036854775808 sits in the signed field as
        // the minimum and comes back as 2^63.
        return IntegerLiteral{false, static_cast<std::uint64_t>(literal->value)};
    }
    const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expression.node);
    // Only one minus is absorbed: in `-(-5)` the operand is itself a unary node, so the result is
    // none.
    if (unary == nullptr || unary->op != UnaryOp::Neg) return std::nullopt;
    const auto* literal = std::get_if<quarn_ast::IntLitExpr>(&unary->expr->node);
    if (literal == nullptr) return std::nullopt;
    return IntegerLiteral{true, static_cast<std::uint64_t>(literal->value)};
}

bool integer_literal_fits(IntegerLiteral literal, IntegerType kind, std::uint32_t usize_size) {
    // Largest magnitude below zero and above it, by width in bits and signedness.
    const auto fits = [&](unsigned width, bool is_signed) {
        const std::uint64_t largest = integer_semantics::largest_value(width, is_signed);
        // Negative zero still fits an unsigned type, while -1 does not.
        if (!is_signed) return (!literal.negative || literal.magnitude == 0) && literal.magnitude <= largest;
        // The smallest signed value's magnitude is one past the largest value.
        return literal.magnitude <= (literal.negative ? largest + 1 : largest);
    };
    switch (kind) {
        case IntegerType::I8: return fits(8, true);
        case IntegerType::I16: return fits(16, true);
        case IntegerType::I32: return fits(32, true);
        case IntegerType::I64:
        case IntegerType::LegacyInt: return fits(64, true);
        case IntegerType::U8: return fits(8, false);
        case IntegerType::U16: return fits(16, false);
        case IntegerType::U32: return fits(32, false);
        case IntegerType::U64: return fits(64, false);
        case IntegerType::Usize:
            switch (usize_size) {
                case 1:
                case 2:
                case 4:
                case 8: return fits(usize_size * 8, false);
                // With any other usize size no literal fits, not even 0.
                default: return false;
            }
    }
    return false;
}

// 2147483648 exceeds i32 and becomes i64, while -2147483648 stays i32; the usize size passed here
// does not affect either kind.
std::optional<IntegerType> bare_integer_literal_type(IntegerLiteral literal) {
    if (integer_literal_fits(literal, IntegerType::I32, 8)) return IntegerType::I32;
    if (integer_literal_fits(literal, IntegerType::I64, 8)) return IntegerType::I64;
    return std::nullopt;
}

}  // namespace quarn_hir
