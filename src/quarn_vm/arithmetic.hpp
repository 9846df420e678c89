// The machine's operand-stack helpers and operators: pop and pop_many, the binary operators
// (typed integers through the shared integer arithmetic, the plain `int` type checked on 64
// bits, exact-width floats, texts, booleans, null and pointers), the unary operators, casts,
// exact-bit reinterpretation and the length operator.
//
// Integer operands are handled inline and allocate nothing; every message is built only on the
// failure path.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_bytecode/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_vm/stack.hpp"
#include "quarn_vm/value.hpp"

namespace quarn_vm::canonical {

using VmResult = std::expected<VmValue, VmError>;
using quarn_bytecode::canonical::CanonicalOperandType;

// The top value, or "canonical stack underflow".
inline VmResult pop(ValueStack& stack, std::uint64_t line, std::uint64_t column) {
    if (stack.empty()) [[unlikely]]
        return std::unexpected(error("canonical stack underflow", line, column));
    VmValue value = std::move(stack.back());
    stack.pop_back();
    return value;
}

// The top `count` values, deepest first, or "canonical stack underflow" (the stack unchanged).
std::expected<std::vector<VmValue>, VmError> pop_many(ValueStack& stack, std::uint64_t count,
                                                      std::uint64_t line, std::uint64_t column);

// The plain `int` type: "integer overflow", "division by zero", "invalid shift".
VmResult legacy_integer_binary(std::int64_t left, quarn_ast::BinOp op, std::int64_t right, std::uint64_t line,
                               std::uint64_t column);

// Everything of `binary` but two Int operands (out of line).
VmResult binary_other(VmValue left, quarn_ast::BinOp op, VmValue right, const quarn_hir::TargetDataLayout& layout,
                      std::uint64_t line, std::uint64_t column);

// The failure of integer arithmetic, as a message (cold).
[[gnu::cold, gnu::noinline]] VmError integer_failure(quarn_interp::ScalarFailure failure, std::uint64_t line,
                                                     std::uint64_t column);

// `left op right` under the operand type; `left` was pushed first. Both operands are consumed.
inline VmResult binary(VmValue left, quarn_ast::BinOp op, VmValue right, CanonicalOperandType type,
                       const quarn_hir::TargetDataLayout& layout, std::uint64_t line, std::uint64_t column) {
    if (left.is(VmValue::Kind::Int) && right.is(VmValue::Kind::Int)) [[likely]] {
        if (type.kind != CanonicalOperandType::Kind::Integer) [[unlikely]]
            return std::unexpected(error("integer opcode has non-integer type", line, column));
        const auto outcome =
            type.integer == quarn_hir::IntegerType::LegacyInt
                ? quarn_interp::legacy_integer_op(left.int_value(), op, right.int_value())
                : quarn_interp::typed_integer_op(static_cast<std::uint64_t>(left.int_value()), op,
                                                 static_cast<std::uint64_t>(right.int_value()), type.integer, layout);
        if (!outcome) [[unlikely]]
            return std::unexpected(integer_failure(outcome.error(), line, column));
        return outcome->is_bool ? VmValue::make_bool(outcome->bits != 0)
                                : VmValue::make_int(static_cast<std::int64_t>(outcome->bits));
    }
    return binary_other(std::move(left), op, std::move(right), layout, line, column);
}

// Whether `op` compares (its result a truth value).
[[gnu::always_inline]] inline bool is_comparison(quarn_ast::BinOp op) noexcept {
    return quarn_hir::integer_semantics::is_comparison(op);
}

// Whether the Int forms compute `op` by `integer_bits` (the arithmetic operators but the bit ones
// and shifts, and the comparisons).
inline bool integer_bits_covers(quarn_ast::BinOp op) noexcept {
    using quarn_ast::BinOp;
    switch (op) {
        case BinOp::Add:
        case BinOp::Sub:
        case BinOp::Mul:
        case BinOp::Div:
        case BinOp::Rem: return true;
        default: return is_comparison(op);
    }
}

// The integer operators the fast steps compute on raw operand bits: true with `out` set (0 or 1
// for a comparison) when `a op b` succeeds for the type (`width` 0 for the plain `int` type,
// checked on 64 bits by legacy_integer_op; else a sized type of `width` bits, signed or not, by
// sized_integer_op, its result held as the type holds it); false for every failure (overflow of
// `int`, division by zero, the smallest value divided by -1, an `int` shift count out of range),
// which the general routine then reports.
[[gnu::always_inline]] inline bool integer_bits(quarn_ast::BinOp op, unsigned width, bool is_signed, std::int64_t a,
                                                std::int64_t b, std::uint64_t& out) noexcept {
    namespace integers = quarn_hir::integer_semantics;
    integers::IntegerFault fault{};
    if (width == 0) {
        std::int64_t result = 0;
        if (!integers::checked::legacy_compute(op, a, b, result, fault)) return false;
        out = static_cast<std::uint64_t>(result);
        return true;
    }
    // i32, the type of unannotated integer literals, and the 64-bit types, with their width known
    // to the compiler: their cuts to the width then cost nothing or one instruction.
    const bool i32 = width == 32 && is_signed;
    const auto left = static_cast<std::uint64_t>(a);
    const auto right = static_cast<std::uint64_t>(b);
    if (!(i32            ? integers::sized::compute(op, left, right, 32, true, out, fault)
          : width == 64 ? integers::sized::compute(op, left, right, 64, is_signed, out, fault)
                        : integers::sized::compute(op, left, right, width, is_signed, out, fault))) {
        return false;
    }
    if (!is_comparison(op)) {
        out = static_cast<std::uint64_t>(i32            ? integers::held_integer(out, 32, true)
                                         : width == 64 ? out
                                                       : integers::held_integer(out, width, is_signed));
    }
    return true;
}

// `op value` (consumed). Under a sized integer operand type, Neg and BitNot of an Int wrap to
// its width and hold the result as a value of the type (sized_negate, sized_complement).
VmResult unary(quarn_ast::UnaryOp op, VmValue value, CanonicalOperandType type, const quarn_hir::TargetDataLayout& layout,
               std::uint64_t line, std::uint64_t column);

// `value as target`: an Int to an integer type by cast_integer (reduced to the target's width and
// held as its value), the other conversions as the tree interpreter makes them.
VmResult cast(VmValue value, const quarn_hir::CanonicalType& target, const quarn_hir::TargetDataLayout& layout,
              std::uint64_t line, std::uint64_t column);

// Exact-bit reinterpretation of a `source` value as `target`.
VmResult bitcast(VmValue value, const quarn_hir::CanonicalType& source, const quarn_hir::CanonicalType& target,
                 std::uint32_t usize_size, std::uint64_t line, std::uint64_t column);

// The length of a text, byte string, buffer, list, view or a borrow of one.
VmResult length(VmValue value, std::uint64_t line, std::uint64_t column);

}  // namespace quarn_vm::canonical
