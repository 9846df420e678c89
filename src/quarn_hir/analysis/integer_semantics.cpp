#include "quarn_hir/analysis/integer_semantics.hpp"

#include <limits>
#include <stdexcept>

#include "quarn_hir/analysis/integer_literal.hpp"
#include "quarn_hir/analysis/limits.hpp"

namespace quarn_hir::integer_semantics {

std::string_view name(IntegerOp value) {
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

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> fold_binary(BinOp op, std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    switch (op) {
        case BinOp::Add:
            if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
            return result;
        case BinOp::Sub:
            if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
            return result;
        case BinOp::Mul:
            if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
            return result;
        case BinOp::Div:
        case BinOp::Rem:
            if (b == 0 || (a == kMin && b == -1)) return std::nullopt;
            return op == BinOp::Div ? a / b : a % b;
        case BinOp::BitAnd: return a & b;
        case BinOp::BitOr: return a | b;
        case BinOp::BitXor: return a ^ b;
        case BinOp::Shl:
            if (static_cast<std::uint64_t>(b) >= 64) return std::nullopt;
            // Bits shifted out are lost: shift the unsigned pattern.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b);
        case BinOp::Shr:
            if (static_cast<std::uint64_t>(b) >= 64) return std::nullopt;
            return a >> b;
        case BinOp::EqEq:
        case BinOp::NotEq:
        case BinOp::Lt:
        case BinOp::Gt:
        case BinOp::LtEq:
        case BinOp::GtEq: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> fold(const Expr& expression, std::size_t depth) {
    // Trees from the parser stay far below this; a deeper one is not folded.
    if (depth > kMaxFoldDepth) return std::nullopt;
    if (const auto literal = integer_literal(expression)) {
        // A literal outside the signed range has no signed value to fold with.
        if (!integer_literal_fits(*literal, IntegerType::I64, 8)) return std::nullopt;
        return literal->held();
    }
    if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expression.node)) {
        if (unary->op != UnaryOp::Neg && unary->op != UnaryOp::BitNot) return std::nullopt;
        const auto operand = fold(*unary->expr, depth + 1);
        if (!operand) return std::nullopt;
        if (unary->op == UnaryOp::BitNot) return ~*operand;
        if (*operand == kMin) return std::nullopt;
        return -*operand;
    }
    if (const auto* binary = std::get_if<quarn_ast::BinaryExpr>(&expression.node)) {
        const auto left = fold(*binary->left, depth + 1);
        if (!left) return std::nullopt;
        const auto right = fold(*binary->right, depth + 1);
        if (!right) return std::nullopt;
        return fold_binary(binary->op, *left, *right);
    }
    if (const auto* cast = std::get_if<quarn_ast::CastExpr>(&expression.node)) {
        return fold(*cast->expr, depth + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> constant_integer_expression(const quarn_ast::Expr& expression) {
    return fold(expression, 0);
}

}  // namespace quarn_hir
