/*
 * Computes the results of operators, casts and length queries on machine values, one result or one
 * positioned error per call. Operands are passed by value, so apart from the popping helper
 * nothing here touches the operand stack, and no state is kept between calls. Code picks a branch
 * from the run-time kinds, hands number work to the shared scalar routines, and wraps the raw bits
 * they return back into a value. Integer pairs normally take the inline path in the header; other
 * pairs arrive here. Combinations that no branch accepts reach the error at the end of their
 * function.
 */
#include "quarn_vm/arithmetic.hpp"

#include "quarn_hir/analysis/integer_semantics.hpp"

namespace quarn_vm::canonical {

namespace integers = quarn_hir::integer_semantics;
using quarn_ast::BinOp;
using quarn_ast::UnaryOp;
using Kind = VmValue::Kind;

std::expected<std::vector<VmValue>, VmError> pop_many(ValueStack& stack, std::uint64_t count,
                                                      std::uint64_t line, std::uint64_t column) {
    // This must come before the subtraction below: with 2 values and a count of 3, the unsigned
    // difference would wrap to a huge index.
    if (count > stack.size()) return std::unexpected(error("canonical stack underflow", line, column));
    // With 5 values and a count of 2, `first` is 3: slots 3 and 4 are moved out in that order and
    // the stack is cut back to 3.
    const std::size_t first = stack.size() - count;
    std::vector<VmValue> values;
    values.reserve(count);
    for (std::size_t i = first; i < stack.size(); ++i) values.push_back(std::move(stack[i]));
    stack.truncate(first);
    return values;
}

VmError integer_failure(quarn_interp::ScalarFailure failure, std::uint64_t line, std::uint64_t column) {
    switch (failure) {
        case quarn_interp::ScalarFailure::IntegerOverflow: return error("integer overflow", line, column);
        case quarn_interp::ScalarFailure::DivisionByZero: return error("division by zero", line, column);
        case quarn_interp::ScalarFailure::InvalidShift: return error("invalid shift", line, column);
        // An operator that integers do not define shares the operand mismatch message below with
        // failures of no listed kind.
        case quarn_interp::ScalarFailure::NotDefined: break;
    }
    return error("binary operand mismatch", line, column);
}

VmResult legacy_integer_binary(std::int64_t left, BinOp op, std::int64_t right, std::uint64_t line,
                               std::uint64_t column) {
    const auto outcome = quarn_interp::legacy_integer_op(left, op, right);
    if (!outcome) return std::unexpected(integer_failure(outcome.error(), line, column));
    // The outcome carries truth values and numbers in the same `bits` field, so `is_bool` must be
    // consulted before choosing the value's kind.
    return outcome->is_bool ? VmValue::make_bool(outcome->bits != 0)
                            : VmValue::make_int(static_cast<std::int64_t>(outcome->bits));
}

namespace {

// Shared by both exact-width float kinds. A comparison gives a Bool whichever kind was compared;
// only a numeric result needs `number_kind` to decide how many of the bits count.
VmValue scalar_result(const quarn_interp::ScalarOutcome& outcome, Kind number_kind) {
    if (outcome.is_bool) return VmValue::make_bool(outcome.bits != 0);
    return number_kind == Kind::F32 ? VmValue::make_f32(static_cast<std::uint32_t>(outcome.bits))
                                    : VmValue::make_f64(outcome.bits);
}

bool is_equality(BinOp op) { return op == BinOp::EqEq || op == BinOp::NotEq; }

VmValue equality(bool equal, BinOp op) { return VmValue::make_bool(op == BinOp::EqEq ? equal : !equal); }

}  // namespace

// Pairs of one kind are tried first and return from their own block, so a bad operator there gets
// a message naming the kind. Borrow, function and pointer pairs instead fall through to the
// general mismatch when their operator does not fit.
VmResult binary_other(VmValue left, BinOp op, VmValue right, const quarn_hir::TargetDataLayout& layout,
                      std::uint64_t line, std::uint64_t column) {
    const Kind lk = left.kind();
    const Kind rk = right.kind();
    if (lk == Kind::Float && rk == Kind::Float) {
        const auto outcome = quarn_interp::legacy_float_op(left.float_value(), op, right.float_value());
        if (!outcome) return std::unexpected(error("invalid float operation", line, column));
        if (outcome->is_bool) return VmValue::make_bool(outcome->bits != 0);
        // The double comes back as its bit pattern, so it is reinterpreted; a numeric conversion
        // would turn the pattern of 1.0 into an enormous number.
        return VmValue::make_float(std::bit_cast<double>(outcome->bits));
    }
    if (lk == Kind::F32 && rk == Kind::F32) {
        // Exact-width floats go in and come out as bit patterns, so no host float conversion takes
        // place in this function.
        const auto outcome = quarn_interp::ieee_float_op(left.f32_bits(), op, right.f32_bits());
        if (!outcome) return std::unexpected(error("invalid f32 operation", line, column));
        return scalar_result(*outcome, Kind::F32);
    }
    if (lk == Kind::F64 && rk == Kind::F64) {
        const auto outcome = quarn_interp::ieee_float_op(left.f64_bits(), op, right.f64_bits());
        if (!outcome) return std::unexpected(error("invalid f64 operation", line, column));
        return scalar_result(*outcome, Kind::F64);
    }
    if (lk == Kind::Bool && rk == Kind::Bool) {
        const auto outcome = quarn_interp::bool_op(left.bool_value(), op, right.bool_value());
        if (!outcome) return std::unexpected(error("invalid bool operation", line, column));
        // No `is_bool` test is needed, since every successful result on two booleans is stored as
        // a Bool.
        return VmValue::make_bool(outcome->bits != 0);
    }
    if (lk == Kind::String && rk == Kind::String) {
        if (op == BinOp::Add) {
            // The left text is moved out, so `left` must not be read after this line.
            SharedBytes bytes = std::move(left.bytes_mut());
            bytes.append(right.bytes().view());  // in place when the left text is not shared
            return VmValue::make_string(std::move(bytes));
        }
        if (is_equality(op)) return equality(left.bytes().view() == right.bytes().view(), op);
        return std::unexpected(error("invalid string operation", line, column));
    }
    // Only == and != are accepted for borrows and functions; an ordering such as < on them ends as
    // an operand mismatch.
    if (is_equality(op)) {
        // The same place is the same cell, as in native code it is the same address; one
        // function instance has one address.
        if (lk == Kind::Borrow && rk == Kind::Borrow) {
            return equality(left.borrowed_cell().get() == right.borrowed_cell().get(), op);
        }
        if (lk == Kind::Function && rk == Kind::Function) {
            return equality(left.function_instance() == right.function_instance(), op);
        }
    }
    // Pointers compare by address, null as address 0, ordered as native code orders them.
    if (quarn_interp::is_comparison(op) && (lk == Kind::Null || lk == Kind::Pointer) &&
        (rk == Kind::Null || rk == Kind::Pointer)) {
        // A null has no address to read, so 0 stands in for it: null < pointer at 16 is decided as
        // 0 < 16.
        const std::uint64_t a = lk == Kind::Null ? 0 : left.pointer_address();
        const std::uint64_t b = rk == Kind::Null ? 0 : right.pointer_address();
        return VmValue::make_bool(quarn_interp::compare_scalars(a, op, b));
    }
    // The pointer has to be the left operand; `int + pointer` is a mismatch.
    if (lk == Kind::Pointer && rk == Kind::Int && (op == BinOp::Add || op == BinOp::Sub)) {
        // The address moves by that many bytes, wrapped to the width of usize.
        const auto n = static_cast<std::uint64_t>(right.int_value());
        const unsigned width = integers::integer_width(quarn_hir::IntegerType::Usize, layout);
        const std::uint64_t moved = op == BinOp::Add ? integers::sized::add(left.pointer_address(), n, width)
                                                     : integers::sized::sub(left.pointer_address(), n, width);
        return VmValue::make_pointer(moved, left.pointer_pointee());
    }
    return std::unexpected(error("binary operand mismatch", line, column));
}

VmResult unary(UnaryOp op, VmValue value, CanonicalOperandType type, const quarn_hir::TargetDataLayout& layout,
               std::uint64_t line, std::uint64_t column) {
    const Kind kind = value.kind();
    // The operand type matters only when the value really is an Int. Plain `int` is left out so
    // that it reaches the checked routines below instead of the wrapping ones.
    const bool is_sized = kind == Kind::Int && type.kind == CanonicalOperandType::Kind::Integer &&
                          type.integer != quarn_hir::IntegerType::LegacyInt;
    const unsigned width = is_sized ? integers::integer_width(type.integer, layout) : 64;
    const bool is_signed = is_sized && integers::integer_is_signed(type.integer);
    switch (op) {
        case UnaryOp::Neg:
            if (is_sized) return VmValue::make_int(quarn_interp::sized_negate(value.int_value(), width, is_signed));
            if (kind == Kind::Int) {
                // The smallest 64-bit integer has no positive counterpart, so negating it is an
                // overflow error. A sized type wraps above instead: -128 as an 8-bit signed value
                // stays -128.
                const auto negated = integers::checked::negate(value.int_value());
                if (!negated) return std::unexpected(error("integer overflow", line, column));
                return VmValue::make_int(*negated);
            }
            if (kind == Kind::Float) return VmValue::make_float(-value.float_value());
            // Flipping the top bit changes the sign alone, so zeros get a signed counterpart and a
            // NaN keeps its payload. The F64 case does the same with bit 63.
            if (kind == Kind::F32) return VmValue::make_f32(value.f32_bits() ^ 0x8000'0000u);
            if (kind == Kind::F64) return VmValue::make_f64(value.f64_bits() ^ (std::uint64_t{1} << 63));
            break;
        case UnaryOp::Not:
            if (kind == Kind::Bool) return VmValue::make_bool(!value.bool_value());
            // Not on an integer is a zero test that yields a Bool, not a bit operation: 5 gives
            // false and 0 gives true.
            if (kind == Kind::Int) return VmValue::make_bool(value.int_value() == 0);
            return std::unexpected(error("condition is not bool", line, column));
        case UnaryOp::BitNot:
            if (is_sized) return VmValue::make_int(quarn_interp::sized_complement(value.int_value(), width, is_signed));
            if (kind == Kind::Int) return VmValue::make_int(integers::checked::complement(value.int_value()));
            break;
        case UnaryOp::AddressOf:
            // A borrow already stands for the place, so taking its address hands back the same
            // value.
            if (kind == Kind::Borrow) return value;
            break;
        case UnaryOp::Deref:
            if (kind == Kind::Borrow) {
                // An empty cell gives null here, which is reported; otherwise the content is
                // copied out and the cell keeps its own.
                const VmValue* content = value.borrowed_cell()->get();
                if (content == nullptr) return std::unexpected(error("dead dereference", line, column));
                return *content;
            }
            break;
    }
    return std::unexpected(error("invalid unary operand", line, column));
}

VmResult cast(VmValue value, const quarn_hir::CanonicalType& target, const quarn_hir::TargetDataLayout& layout,
              std::uint64_t line, std::uint64_t column) {
    using T = quarn_hir::CanonicalType;
    // These lookups return null when the target is another type, so they serve both as tests and
    // as access to the details.
    const auto* integer = target.get_if<T::Integer>();
    const bool to_integer = integer != nullptr;
    const auto* to_pointer = target.get_if<T::Pointer>();
    switch (value.kind()) {
        case Kind::Int:
            if (to_integer) return VmValue::make_int(quarn_interp::cast_integer(value.int_value(), integer->kind, layout));
            if (target.get_if<T::Bool>() != nullptr) return VmValue::make_bool(value.int_value() != 0);
            if (to_pointer != nullptr) {
                // Addresses are unsigned, so -1 is refused as an unsupported cast. Zero becomes
                // Null rather than a pointer, and 4096 becomes a pointer at 4096 with the target's
                // pointee.
                if (value.int_value() < 0) break;
                if (value.int_value() == 0) return VmValue::make_null();
                return VmValue::make_pointer(static_cast<std::uint64_t>(value.int_value()), to_pointer->pointee);
            }
            break;
        case Kind::Bool:
            if (to_integer) return VmValue::make_int(value.bool_value() ? 1 : 0);
            break;
        case Kind::Null:
            if (to_pointer != nullptr) return VmValue::make_null();
            break;
        case Kind::Pointer:
            if (to_integer) return VmValue::make_int(static_cast<std::int64_t>(value.pointer_address()));
            if (to_pointer != nullptr) return VmValue::make_pointer(value.pointer_address(), to_pointer->pointee);
            break;
        case Kind::Borrow:
            if (to_integer) return VmValue::make_int(1);
            break;
        default: break;
    }
    return std::unexpected(error("unsupported cast", line, column));
}

// Works in two stages: the source is reduced to raw bits in a 64-bit word, then that word is read
// as the target. A source stage needs both the declared type and the run-time kind to agree.
VmResult bitcast(VmValue value, const quarn_hir::CanonicalType& source, const quarn_hir::CanonicalType& target,
                 std::uint32_t usize_size, std::uint64_t line, std::uint64_t column) {
    using T = quarn_hir::CanonicalType;
    quarn_hir::TargetDataLayout layout;
    layout.usize_size = usize_size;
    std::uint64_t bits = 0;
    if (const auto* integer = source.get_if<T::Integer>(); integer != nullptr && value.is(Kind::Int)) {
        // A negative integer is held sign-extended to 64 bits, and the mask removes the extension:
        // a 32-bit -1 becomes 0xFFFFFFFF, the pattern a 32-bit target expects.
        bits = integers::mask_to_width(static_cast<std::uint64_t>(value.int_value()),
                                       integers::integer_width(integer->kind, layout));
    } else if (source.get_if<T::F32>() != nullptr && value.is(Kind::F32)) {
        bits = value.f32_bits();
    } else if (source.get_if<T::F64>() != nullptr && value.is(Kind::F64)) {
        bits = value.f64_bits();
    } else {
        return std::unexpected(error("invalid exact-bit source representation", line, column));
    }
    if (const auto* integer = target.get_if<T::Integer>()) {
        return VmValue::make_int(quarn_interp::bitcast_integer(bits, integer->kind, layout));
    }
    if (target.get_if<T::F32>() != nullptr) return VmValue::make_f32(static_cast<std::uint32_t>(bits));
    if (target.get_if<T::F64>() != nullptr) return VmValue::make_f64(bits);
    return std::unexpected(error("invalid exact-bit target representation", line, column));
}

VmResult length(VmValue value, std::uint64_t line, std::uint64_t column) {
    // Borrows are followed without recursion; a borrow cycle ends as a dead operand.
    for (std::size_t hops = 0;; ++hops) {
        switch (value.kind()) {
            case Kind::String:
            // Text length is counted in bytes, so a character that takes two bytes in UTF-8 counts
            // as 2.
            case Kind::Bytes: return VmValue::make_int(static_cast<std::int64_t>(value.bytes().size()));
            case Kind::Buffer: return VmValue::make_int(static_cast<std::int64_t>(value.buffer().size()));
            case Kind::List: return VmValue::make_int(static_cast<std::int64_t>(value.list().elements.size()));
            case Kind::View: return VmValue::make_int(static_cast<std::int64_t>(value.view().length));
            case Kind::Borrow: {
                const VmValue* content = value.borrowed_cell()->get();
                // `hops` counts the borrows already followed. A borrow of a list needs one round
                // to reach the list and a second to measure it, while a cycle never leaves this
                // case and stops once `hops` passes 65536.
                if (content == nullptr || hops > (1u << 16)) {
                    return std::unexpected(error("len operand moved", line, column));
                }
                // The content lives in the cell that `value` refers to, so it is copied before
                // `value` is overwritten; replacing the borrow first could release the cell being
                // read.
                VmValue copy = *content;
                value = std::move(copy);
                break;
            }
            default: return std::unexpected(error("len operand invalid", line, column));
        }
    }
}

}  // namespace quarn_vm::canonical
