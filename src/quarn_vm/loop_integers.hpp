// The main loop's handlers for the Int forms: an integer operator on two operands (temporaries,
// registers or a constant) whose result goes to a new temporary, to a register or to a branch.
//
// Each form has one handler per operator class: one per operator of `integer_bits` that programs
// use most (Add, Sub, Mul, Div, Rem and the six comparisons), the same eleven again for `i32` (the
// type of unannotated integer literals), and one reading the operator from `x` for the rest. So
// the operator (and for `i32` the width) is fixed when the program is threaded, and each handler's
// branches see one case. The result is computed by the shared integer helper (checked for `int`,
// wrapping for the sized types); a failure (an overflow, a division by zero) goes the general
// route, which reports it at the operator.
#pragma once

#include <array>

#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

// Where an Int form takes its operands from: two temporaries; a temporary and a constant; a
// temporary and a register; a register and a constant; two registers (the right one plus an
// offset).
enum class IntIn : std::uint8_t { SS, SK, SR, RK, RR };
// Where its result goes: a new temporary, register `c`, or a branch.
enum class IntOut : std::uint8_t { Push, To, Jump };

// The operator classes, in the order of the handlers of each form (QUARN_VM_INT_CLASSES in
// main_loop.cpp): 0 reads the operator from `x`, then the eleven operators for every integer type,
// then the same eleven for `i32`.
inline constexpr std::size_t kIntClasses = 23;
inline constexpr std::array<quarn_ast::BinOp, 12> kClassOperators = {
    quarn_ast::BinOp::Add,  // unused: class 0 reads `x`
    quarn_ast::BinOp::Add,  quarn_ast::BinOp::Sub, quarn_ast::BinOp::Mul,  quarn_ast::BinOp::Lt,
    quarn_ast::BinOp::LtEq, quarn_ast::BinOp::Gt,  quarn_ast::BinOp::GtEq, quarn_ast::BinOp::EqEq,
    quarn_ast::BinOp::NotEq, quarn_ast::BinOp::Div, quarn_ast::BinOp::Rem,
};

// The operator class of an Int form's instruction.
inline std::size_t int_class(const Instr& instr) {
    const auto op = static_cast<quarn_ast::BinOp>(instr.x);
    std::size_t operator_class = 0;
    for (std::size_t i = 1; i < kClassOperators.size(); ++i) {
        if (kClassOperators[i] == op) operator_class = i;
    }
    return operator_class != 0 && instr.width == 32 && instr.sign != 0 ? operator_class + 11 : operator_class;
}

// The operands of the form `kIn`, or false (for the general route) when one is missing or no
// Int. `pops` is the number of temporaries they take.
template <IntIn kIn>
inline constexpr std::size_t kPops = kIn == IntIn::SS ? 2 : kIn == IntIn::SK || kIn == IntIn::SR ? 1 : 0;

template <IntIn kIn>
[[gnu::always_inline]] inline bool int_operands(const Registers& r, std::int64_t& lhs, std::int64_t& rhs) {
    const Instr& pc = *r.pc;
    if constexpr (kIn == IntIn::SS) {
        if (height(r) < 2 || !r.sp[-2].is(Kind::Int) || !r.sp[-1].is(Kind::Int)) return false;
        lhs = r.sp[-2].int_value();
        rhs = r.sp[-1].int_value();
    } else if constexpr (kIn == IntIn::SK) {
        if (r.sp == r.bottom || !r.sp[-1].is(Kind::Int)) return false;
        lhs = r.sp[-1].int_value();
        rhs = pc.k;
    } else if constexpr (kIn == IntIn::SR) {
        const VmValue* const right = r.locals[pc.b].readable_as(Kind::Int);
        if (right == nullptr || r.sp == r.bottom || !r.sp[-1].is(Kind::Int)) return false;
        lhs = r.sp[-1].int_value();
        rhs = right->int_value();
    } else if constexpr (kIn == IntIn::RK) {
        const VmValue* const left = r.locals[pc.a].readable_as(Kind::Int);
        if (left == nullptr) return false;
        lhs = left->int_value();
        rhs = pc.k;
    } else {
        const VmValue* const left = r.locals[pc.a].readable_as(Kind::Int);
        const VmValue* const right = left == nullptr ? nullptr : r.locals[pc.b].readable_as(Kind::Int);
        if (right == nullptr) return false;
        lhs = left->int_value();
        rhs = right->int_value();
        if (pc.k != 0) [[unlikely]] {
            std::uint64_t sum = 0;
            if (!integer_bits(quarn_ast::BinOp::Add, pc.width, pc.sign != 0, rhs, pc.k, sum)) return false;
            rhs = static_cast<std::int64_t>(sum);
        }
    }
    return true;
}

// The Int form `kIn` to `kOut` of operator class `kClass`.
template <IntIn kIn, IntOut kOut, std::size_t kClass>
[[gnu::always_inline]] inline Go int_form(CanonicalVm& vm, Registers& r) {
    static_assert(kClass < kIntClasses);
    std::int64_t lhs = 0;
    std::int64_t rhs = 0;
    if (!int_operands<kIn>(r, lhs, rhs)) return Go::General;
    constexpr bool kI32 = kClass > 11;
    const quarn_ast::BinOp op =
        kClass == 0 ? static_cast<quarn_ast::BinOp>(r.pc->x) : kClassOperators[kI32 ? kClass - 11 : kClass];
    const unsigned width = kI32 ? 32 : r.pc->width;
    const bool sign = kI32 || r.pc->sign != 0;
    std::uint64_t bits = 0;
    if (!integer_bits(op, width, sign, lhs, rhs, bits)) return Go::General;
    r.sp -= kPops<kIn>;  // Ints: nothing to drop
    if constexpr (kOut == IntOut::Jump) {
        return branch(bits != 0);
    } else {
        const Kind kind = is_comparison(op) ? Kind::Bool : Kind::Int;
        if constexpr (kOut == IntOut::Push) {
            room(vm, r, 1);
            push_scalar(r, kind, bits);
        } else {
            r.locals[r.pc->c].assign_scalar(kind, bits);
        }
        return Go::Next;
    }
}

}  // namespace quarn_vm::canonical::loop
