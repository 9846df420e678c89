/*
 * Gives names and messages to integer operations and errors, and folds constant integer
 * expressions to signed 64-bit values. Folding walks the tree recursively from depth 0, and a none
 * from an operand passes straight up, so one part that cannot be folded leaves the whole
 * expression without a value. Literals go through integer_literal and its range check, operators
 * through the checked primitives.
 */
#include "quarn_hir/analysis/integer_semantics.hpp"

#include <stdexcept>

#include "quarn_hir/analysis/integer_literal.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir::integer_semantics {

std::string_view name(IntegerOp value) {
    // The table is indexed by the operation's number, so its order must follow the IntegerOp
    // enumerators.
    static constexpr std::string_view kNames[] = {"Add", "Sub",    "Mul",   "Div", "Rem",
                                                  "BitAnd", "BitOr", "BitXor", "Shl", "Shr"};
    const auto index = static_cast<std::size_t>(value);
    if (index >= std::size(kNames)) throw std::logic_error("invalid IntegerOp");
    return kNames[index];
}

std::string_view name(IntegerError value) {
    switch (value) {
        case IntegerError::KindMismatch: return "KindMismatch";
        case IntegerError::DivisionByZero: return "DivisionByZero";
        case IntegerError::Overflow: return "Overflow";
    }
    // Reached only by a value that matches none of the enumerators, such as one cast from an
    // out-of-range number.
    throw std::logic_error("invalid IntegerError");
}

std::string_view message(IntegerError value) {
    switch (value) {
        case IntegerError::KindMismatch: return "integer type mismatch";
        case IntegerError::DivisionByZero: return "division by zero";
        case IntegerError::Overflow: return "integer overflow";
    }
    throw std::logic_error("invalid IntegerError");
}

}  // namespace quarn_hir::integer_semantics

namespace quarn_hir {

namespace {

using quarn_ast::BinOp;
using quarn_ast::Expr;
using quarn_ast::UnaryOp;

namespace integers = integer_semantics;

// A binary operator on two folded constants: the checked 64-bit primitives; a comparison folds
// to none.
std::optional<std::int64_t> fold_binary(BinOp op, std::int64_t a, std::int64_t b) {
    if (integers::is_comparison(op)) return std::nullopt;
    const auto result = integers::checked::arithmetic(op, a, b);
    if (!result) return std::nullopt;
    return *result;
}

std::optional<std::int64_t> fold(const Expr& expression, std::size_t depth) {
    // Trees from the parser stay far below this; a deeper one is not folded.
    if (depth > kMaxFoldDepth) return std::nullopt;
    // This must come before the unary case: -9223372036854775808 is taken whole, as magnitude 2^63
    // with a minus, whereas its operand alone is past the signed range and would fold to none.
    if (const auto literal = integer_literal(expression)) {
        // A literal outside the signed range has no signed value to fold with.
        if (!integer_literal_fits(*literal, IntegerType::I64, 8)) return std::nullopt;
        return literal->held();
    }
    if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expression.node)) {
        if (unary->op != UnaryOp::Neg && unary->op != UnaryOp::BitNot) return std::nullopt;
        const auto operand = fold(*unary->expr, depth + 1);
        if (!operand) return std::nullopt;
        if (unary->op == UnaryOp::BitNot) return integers::checked::complement(*operand);
        // The signed minimum has no 64-bit negation, so `-(-9223372036854775808)` folds to none.
        const auto negated = integers::checked::negate(*operand);
        if (!negated) return std::nullopt;
        return *negated;
    }
    if (const auto* binary = std::get_if<quarn_ast::BinaryExpr>(&expression.node)) {
        const auto left = fold(*binary->left, depth + 1);
        if (!left) return std::nullopt;
        const auto right = fold(*binary->right, depth + 1);
        if (!right) return std::nullopt;
        return fold_binary(binary->op, *left, *right);
    }
    if (const auto* cast = std::get_if<quarn_ast::CastExpr>(&expression.node)) {
        // The target type is not applied: 300 cast to u8 folds to 300, not 44.
        return fold(*cast->expr, depth + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> constant_integer_expression(const quarn_ast::Expr& expression) {
    return fold(expression, 0);
}

}  // namespace quarn_hir
