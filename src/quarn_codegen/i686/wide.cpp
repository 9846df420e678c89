// 64-bit integers on i686: values kept in two 32-bit halves (the ESI:EDI pair or an 8-byte spill
// slot, low half first), moved through fixed working registers, and computed on them.
//
// Working registers: the left operand, the value, the dividend and the result in EDX:EAX
// (high:low); the right operand, the divisor and the shift count in EBX:ECX; the remainder of the
// division in EDI:ESI, with EBP as its loop counter. Sequences that need EBX, ESI or EDI save them
// around themselves; the operands' homes are read after those pushes, which leave them unchanged.
#include <limits>
#include <stdexcept>

#include "quarn_codegen/i686/selector.hpp"

namespace quarn_native::native_select_i686 {

namespace {

using x86::Register;
using native_mir::NativeBinaryOp;
using native_mir::NativeCompareOp;
using native_mir::NativeUnaryOp;

std::unexpected<NativeMirError> fail(std::string message) {
    return std::unexpected(NativeMirError::make(std::move(message), "E_NATIVE_SELECT_I686"));
}

std::uint8_t reg_number(Register reg) {
    return static_cast<std::uint8_t>(reg);
}

Register hardware(native_mir::PhysicalRegister reg) {
    auto converted = x86::register_from_number(reg);
    if (!converted) throw std::logic_error("register allocation holds " + x86::error_text(converted.error()));
    return *converted;
}

x86::MemoryOperand ebp(std::int32_t displacement) {
    return x86::MemoryOperand{Register::Ebp, std::nullopt, displacement};
}

std::uint32_t low_bits(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

std::uint32_t high_bits(std::uint64_t value) {
    return static_cast<std::uint32_t>(value >> 32);
}

// x86 condition codes.
constexpr std::uint8_t kBelow = 2, kAboveEqual = 3, kEqual = 4, kNotEqual = 5, kBelowEqual = 6, kAbove = 7,
                       kLess = 0xC, kGreaterEqual = 0xD, kGreater = 0xF;

}  // namespace

// ---- Homes and working registers ----

Status Selector::load_wide(VirtualRegister v, Register low, Register high) {
    auto home = location(v);
    if (!home) return std::unexpected(home.error());
    if (const auto* pair = home->get_if<RegisterLocation::Pair>()) {
        if (auto ok = move_reg(low, hardware(pair->low)); !ok) return ok;
        return move_reg(high, hardware(pair->high));
    }
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        if (std::int64_t{*d} + 4 > std::numeric_limits<std::int32_t>::max()) return fail("wide half displacement overflows");
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, low, ebp(*d), x86::OperandWidth::Dword, std::nullopt); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, high, ebp(*d + 4), x86::OperandWidth::Dword, std::nullopt); !ok) return ok;
        statistics.loads += 2;
        return {};
    }
    return fail("wide i686 value has scalar register location");
}

Status Selector::load_wide_value(const NativeValue& value, Register low, Register high) {
    if (const auto* imm = value.get_if<NativeValue::Immediate>()) {
        if (auto ok = emit(&x86::Encoder::mov_reg_imm32, low, low_bits(imm->value)); !ok) return ok;
        return emit(&x86::Encoder::mov_reg_imm32, high, high_bits(imm->value));
    }
    return load_wide(value.get_if<NativeValue::Register>()->reg, low, high);
}

Status Selector::load_wide_half_value(const NativeValue& value, WideHalf half, Register reg) {
    if (const auto* imm = value.get_if<NativeValue::Immediate>()) {
        return emit(&x86::Encoder::mov_reg_imm32, reg, half == WideHalf::Low ? low_bits(imm->value) : high_bits(imm->value));
    }
    auto home = location(value.get_if<NativeValue::Register>()->reg);
    if (!home) return std::unexpected(home.error());
    if (const auto* pair = home->get_if<RegisterLocation::Pair>()) {
        return move_reg(reg, hardware(half == WideHalf::Low ? pair->low : pair->high));
    }
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        std::int32_t displacement = *d;
        if (half == WideHalf::High) {
            if (displacement > 0x7FFFFFFB) return fail("wide half displacement overflows");
            displacement += 4;
        }
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, reg, ebp(displacement), x86::OperandWidth::Dword, std::nullopt); !ok) return ok;
        ++statistics.reloads;
        ++statistics.loads;
        return {};
    }
    return fail("wide i686 value has scalar register location");
}

Status Selector::store_wide_pair(VirtualRegister v) {
    auto home = location(v);
    if (!home) return std::unexpected(home.error());
    if (const auto* pair = home->get_if<RegisterLocation::Pair>()) {
        if (auto ok = move_reg(hardware(pair->low), Register::Eax); !ok) return ok;
        return move_reg(hardware(pair->high), Register::Edx);
    }
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        if (std::int64_t{*d} + 4 > std::numeric_limits<std::int32_t>::max()) return fail("wide half displacement overflows");
        if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, ebp(*d), Register::Eax, x86::OperandWidth::Dword); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, ebp(*d + 4), Register::Edx, x86::OperandWidth::Dword); !ok) return ok;
        statistics.stores += 2;
        return {};
    }
    return fail("wide i686 value has scalar register location");
}

Status Selector::copy_wide(VirtualRegister destination, VirtualRegister source) {
    if (auto ok = load_wide(source, Register::Eax, Register::Edx); !ok) return ok;
    return store_wide_pair(destination);
}

Status Selector::store_wide_immediate(VirtualRegister destination, std::uint64_t value) {
    auto home = location(destination);
    if (!home) return std::unexpected(home.error());
    if (const auto* pair = home->get_if<RegisterLocation::Pair>()) {
        if (auto ok = emit(&x86::Encoder::mov_reg_imm32, hardware(pair->low), low_bits(value)); !ok) return ok;
        return emit(&x86::Encoder::mov_reg_imm32, hardware(pair->high), high_bits(value));
    }
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        if (std::int64_t{*d} + 4 > std::numeric_limits<std::int32_t>::max()) return fail("wide half displacement overflows");
        if (auto ok = emit(&x86::Encoder::mov_memory_imm32, ebp(*d), low_bits(value)); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_memory_imm32, ebp(*d + 4), high_bits(value)); !ok) return ok;
        statistics.stores += 2;
        return {};
    }
    return fail("wide i686 value has scalar register location");
}

// ---- The 64-bit instruction kinds ----

Status Selector::select_wide_const(const NativeMirInst::Const& inst) {
    return store_wide_immediate(inst.destination, inst.value);
}

Status Selector::select_wide_copy(const NativeMirInst::Copy& inst) {
    return copy_wide(inst.destination, inst.source);
}

Status Selector::select_wide_load(const NativeMirInst::Load& inst) {
    if (auto ok = load_register(inst.address, Register::Ecx); !ok) return ok;
    const x86::MemoryOperand at{Register::Ecx, std::nullopt, 0};
    const x86::MemoryOperand above{Register::Ecx, std::nullopt, 4};
    if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, Register::Eax, at, x86::OperandWidth::Dword, std::nullopt); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, Register::Edx, above, x86::OperandWidth::Dword, std::nullopt); !ok) return ok;
    statistics.loads += 2;
    return store_wide_pair(inst.destination);
}

Status Selector::select_wide_store(const NativeMirInst::Store& inst) {
    if (auto ok = load_register(inst.address, Register::Ecx); !ok) return ok;
    if (auto ok = load_wide(inst.value, Register::Eax, Register::Edx); !ok) return ok;
    const x86::MemoryOperand at{Register::Ecx, std::nullopt, 0};
    const x86::MemoryOperand above{Register::Ecx, std::nullopt, 4};
    if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, at, Register::Eax, x86::OperandWidth::Dword); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, above, Register::Edx, x86::OperandWidth::Dword); !ok) return ok;
    statistics.stores += 2;
    return {};
}

Status Selector::select_wide_binary(const NativeMirInst::Binary& inst) {
    // Add, Sub and the bitwise operations: halves in order, so that the low half's carry or
    // borrow reaches the high one (only moves, which keep the flags, stand between them).
    std::optional<std::uint8_t> high_opcode;
    switch (inst.op) {
        case NativeBinaryOp::Add: high_opcode = 0x11; break;     // adc
        case NativeBinaryOp::Sub: high_opcode = 0x19; break;     // sbb
        case NativeBinaryOp::BitAnd: high_opcode = 0x21; break;  // and
        case NativeBinaryOp::BitOr: high_opcode = 0x09; break;   // or
        case NativeBinaryOp::BitXor: high_opcode = 0x31; break;  // xor
        default: break;
    }
    if (high_opcode) {
        if (auto ok = load_wide_half_value(inst.left, WideHalf::Low, Register::Eax); !ok) return ok;
        if (auto ok = load_wide_half_value(inst.right, WideHalf::Low, Register::Ecx); !ok) return ok;
        Status low;
        switch (inst.op) {
            case NativeBinaryOp::Add: low = emit(&x86::Encoder::add_reg_reg, Register::Eax, Register::Ecx); break;
            case NativeBinaryOp::Sub: low = emit(&x86::Encoder::sub_reg_reg, Register::Eax, Register::Ecx); break;
            case NativeBinaryOp::BitAnd: low = emit(&x86::Encoder::and_reg_reg, Register::Eax, Register::Ecx); break;
            case NativeBinaryOp::BitOr: low = emit(&x86::Encoder::or_reg_reg, Register::Eax, Register::Ecx); break;
            default: low = emit(&x86::Encoder::xor_reg_reg, Register::Eax, Register::Ecx); break;
        }
        if (!low) return low;
        if (auto ok = load_wide_half_value(inst.left, WideHalf::High, Register::Edx); !ok) return ok;
        if (auto ok = load_wide_half_value(inst.right, WideHalf::High, Register::Ecx); !ok) return ok;
        if (auto ok = emit_raw({*high_opcode, 0xCA}); !ok) return ok;  // op edx, ecx
        return store_wide_pair(inst.destination);
    }

    // The other operations run on EDX:EAX and EBX:ECX with EBX, ESI and EDI saved around them.
    for (Register reg : {Register::Ebx, Register::Esi, Register::Edi}) {
        if (auto ok = emit(&x86::Encoder::push_reg, reg); !ok) return ok;
    }
    if (auto ok = load_wide_value(inst.right, Register::Ecx, Register::Ebx); !ok) return ok;
    if (auto ok = load_wide_value(inst.left, Register::Eax, Register::Edx); !ok) return ok;
    Status computed;
    switch (inst.op) {
        case NativeBinaryOp::Mul: computed = emit_wide_multiply(); break;
        case NativeBinaryOp::ShiftLeft:
        case NativeBinaryOp::SignedShiftRight:
        case NativeBinaryOp::UnsignedShiftRight: computed = emit_wide_shift(inst.op); break;
        case NativeBinaryOp::SignedDiv:
        case NativeBinaryOp::UnsignedDiv:
        case NativeBinaryOp::SignedRem:
        case NativeBinaryOp::UnsignedRem: computed = emit_wide_division(inst.op); break;
        default: throw std::logic_error("64-bit binary operation without a sequence");
    }
    if (!computed) return computed;
    for (Register reg : {Register::Edi, Register::Esi, Register::Ebx}) {
        if (auto ok = emit(&x86::Encoder::pop_reg, reg); !ok) return ok;
    }
    return store_wide_pair(inst.destination);
}

Status Selector::select_wide_compare(const NativeMirInst::Compare& inst) {
    if (auto ok = load_wide_half_value(inst.left, WideHalf::High, Register::Edx); !ok) return ok;
    if (auto ok = load_wide_half_value(inst.right, WideHalf::High, Register::Ecx); !ok) return ok;
    auto is_true = new_label();
    if (!is_true) return std::unexpected(is_true.error());
    auto is_false = new_label();
    if (!is_false) return std::unexpected(is_false.error());
    auto end = new_label();
    if (!end) return std::unexpected(end.error());
    if (auto ok = emit_raw({0x39, 0xCA}); !ok) return ok;  // cmp edx, ecx

    auto low_halves = [&]() -> Status {
        if (auto ok = load_wide_half_value(inst.left, WideHalf::Low, Register::Eax); !ok) return ok;
        if (auto ok = load_wide_half_value(inst.right, WideHalf::Low, Register::Ecx); !ok) return ok;
        return emit_raw({0x39, 0xC8});  // cmp eax, ecx
    };
    auto jump_if = [&](std::uint8_t cc, x86::Label label) { return emit(&x86::Encoder::jump_if, cc, label); };
    auto jump = [&](x86::Label label) { return emit(&x86::Encoder::jump, label); };

    if (inst.op == NativeCompareOp::Equal || inst.op == NativeCompareOp::NotEqual) {
        const bool equal = inst.op == NativeCompareOp::Equal;
        // High halves differ: false for Equal, true for NotEqual; then the low halves decide.
        if (auto ok = jump_if(kNotEqual, equal ? *is_false : *is_true); !ok) return ok;
        if (auto ok = low_halves(); !ok) return ok;
        if (auto ok = jump_if(kEqual, equal ? *is_true : *is_false); !ok) return ok;
        if (auto ok = jump(equal ? *is_false : *is_true); !ok) return ok;
    } else {
        // The high halves judged with the operation's signedness, the low halves always unsigned.
        struct Conditions {
            std::uint8_t high_true, high_false, low_true;
        };
        Conditions c{};
        switch (inst.op) {
            case NativeCompareOp::SignedLess: c = {kLess, kGreater, kBelow}; break;
            case NativeCompareOp::SignedLessEqual: c = {kLess, kGreater, kBelowEqual}; break;
            case NativeCompareOp::SignedGreater: c = {kGreater, kLess, kAbove}; break;
            case NativeCompareOp::SignedGreaterEqual: c = {kGreater, kLess, kAboveEqual}; break;
            case NativeCompareOp::UnsignedLess: c = {kBelow, kAbove, kBelow}; break;
            case NativeCompareOp::UnsignedLessEqual: c = {kBelow, kAbove, kBelowEqual}; break;
            case NativeCompareOp::UnsignedGreater: c = {kAbove, kBelow, kAbove}; break;
            case NativeCompareOp::UnsignedGreaterEqual: c = {kAbove, kBelow, kAboveEqual}; break;
            default: throw std::logic_error("compare operation out of range");
        }
        if (auto ok = jump_if(c.high_true, *is_true); !ok) return ok;
        if (auto ok = jump_if(c.high_false, *is_false); !ok) return ok;
        if (auto ok = low_halves(); !ok) return ok;
        if (auto ok = jump_if(c.low_true, *is_true); !ok) return ok;
        if (auto ok = jump(*is_false); !ok) return ok;
    }

    if (auto ok = bind(*is_false); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Eax, 0u); !ok) return ok;
    if (auto ok = jump(*end); !ok) return ok;
    if (auto ok = bind(*is_true); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Eax, 1u); !ok) return ok;
    if (auto ok = bind(*end); !ok) return ok;
    return store_register(inst.destination);
}

Status Selector::select_wide_unary(const NativeMirInst::Unary& inst) {
    if (inst.op == NativeUnaryOp::BoolNot) throw std::logic_error("BoolNot is not a 64-bit operation");
    if (auto ok = load_wide_value(inst.value, Register::Eax, Register::Edx); !ok) return ok;
    if (inst.op == NativeUnaryOp::Negate) {
        if (auto ok = emit_negate_wide(Register::Eax, Register::Edx); !ok) return ok;
    } else {
        if (auto ok = emit_raw({0xF7, 0xD0}); !ok) return ok;  // not eax
        if (auto ok = emit_raw({0xF7, 0xD2}); !ok) return ok;  // not edx
    }
    return store_wide_pair(inst.destination);
}

// ---- Sequences on the working registers ----

// The low 64 bits of EDX:EAX × EBX:ECX into EDX:EAX.
Status Selector::emit_wide_multiply() {
    if (auto ok = emit_raw({0x89, 0xC6}); !ok) return ok;        // mov esi, eax
    if (auto ok = emit_raw({0x89, 0xD7}); !ok) return ok;        // mov edi, edx
    if (auto ok = emit_raw({0xF7, 0xE1}); !ok) return ok;        // mul ecx
    if (auto ok = emit_raw({0x0F, 0xAF, 0xF9}); !ok) return ok;  // imul edi, ecx
    if (auto ok = emit_raw({0x0F, 0xAF, 0xF3}); !ok) return ok;  // imul esi, ebx
    if (auto ok = emit_raw({0x01, 0xFA}); !ok) return ok;        // add edx, edi
    if (auto ok = emit_raw({0x01, 0xF2}); !ok) return ok;        // add edx, esi
    return {};
}

// EDX:EAX shifted by the low half of EBX:ECX, masked to 63; the count's high half is ignored.
Status Selector::emit_wide_shift(NativeBinaryOp op) {
    if (auto ok = emit(&x86::Encoder::and_reg_imm32, Register::Ecx, 63u); !ok) return ok;
    auto big = new_label();
    if (!big) return std::unexpected(big.error());
    auto done = new_label();
    if (!done) return std::unexpected(done.error());
    if (auto ok = emit(&x86::Encoder::cmp_reg_imm32, Register::Ecx, 32u); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump_if, kAboveEqual, *big); !ok) return ok;
    // Counts below 32.
    switch (op) {
        case NativeBinaryOp::ShiftLeft:
            if (auto ok = emit_raw({0x0F, 0xA5, 0xC2}); !ok) return ok;  // shld edx, eax, cl
            if (auto ok = emit_raw({0xD3, 0xE0}); !ok) return ok;        // shl eax, cl
            break;
        case NativeBinaryOp::SignedShiftRight:
            if (auto ok = emit_raw({0x0F, 0xAD, 0xD0}); !ok) return ok;  // shrd eax, edx, cl
            if (auto ok = emit_raw({0xD3, 0xFA}); !ok) return ok;        // sar edx, cl
            break;
        case NativeBinaryOp::UnsignedShiftRight:
            if (auto ok = emit_raw({0x0F, 0xAD, 0xD0}); !ok) return ok;  // shrd eax, edx, cl
            if (auto ok = emit_raw({0xD3, 0xEA}); !ok) return ok;        // shr edx, cl
            break;
        default: throw std::logic_error("not a shift");
    }
    if (auto ok = emit(&x86::Encoder::jump, *done); !ok) return ok;
    if (auto ok = bind(*big); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::sub_reg_imm32, Register::Ecx, 32u); !ok) return ok;
    // Counts 32 to 63: one half moves whole, then shifts by the rest.
    switch (op) {
        case NativeBinaryOp::ShiftLeft:
            if (auto ok = emit_raw({0x89, 0xC2}); !ok) return ok;  // mov edx, eax
            if (auto ok = emit_raw({0x31, 0xC0}); !ok) return ok;  // xor eax, eax
            if (auto ok = emit_raw({0xD3, 0xE2}); !ok) return ok;  // shl edx, cl
            break;
        case NativeBinaryOp::SignedShiftRight:
            if (auto ok = emit_raw({0x89, 0xD0}); !ok) return ok;        // mov eax, edx
            if (auto ok = emit_raw({0xC1, 0xFA, 0x1F}); !ok) return ok;  // sar edx, 31
            if (auto ok = emit_raw({0xD3, 0xF8}); !ok) return ok;        // sar eax, cl
            break;
        default:
            if (auto ok = emit_raw({0x89, 0xD0}); !ok) return ok;  // mov eax, edx
            if (auto ok = emit_raw({0x31, 0xD2}); !ok) return ok;  // xor edx, edx
            if (auto ok = emit_raw({0xD3, 0xE8}); !ok) return ok;  // shr eax, cl
            break;
    }
    return bind(*done);
}

// EDX:EAX divided by EBX:ECX; the quotient or the remainder into EDX:EAX. A zero divisor raises
// the processor's divide error, as the 32-bit division does.
Status Selector::emit_wide_division(NativeBinaryOp op) {
    auto nonzero = new_label();
    if (!nonzero) return std::unexpected(nonzero.error());
    if (auto ok = emit_raw({0x89, 0xCE}); !ok) return ok;  // mov esi, ecx
    if (auto ok = emit_raw({0x09, 0xDE}); !ok) return ok;  // or esi, ebx
    if (auto ok = emit_raw({0x85, 0xF6}); !ok) return ok;  // test esi, esi
    if (auto ok = emit(&x86::Encoder::jump_if, kNotEqual, *nonzero); !ok) return ok;
    if (auto ok = emit_raw({0x31, 0xD2}); !ok) return ok;  // xor edx, edx
    if (auto ok = emit_raw({0x31, 0xC0}); !ok) return ok;  // xor eax, eax
    if (auto ok = emit_raw({0xF7, 0xF6}); !ok) return ok;  // div esi: divide error
    if (auto ok = bind(*nonzero); !ok) return ok;

    const bool is_signed = op == NativeBinaryOp::SignedDiv || op == NativeBinaryOp::SignedRem;
    if (is_signed) {
        if (auto ok = emit_signed_wide_division_prelude(); !ok) return ok;
    }
    if (auto ok = emit_unsigned_wide_division(); !ok) return ok;
    if (is_signed) {
        if (auto ok = emit_signed_wide_division_finish(); !ok) return ok;
    }
    if (op == NativeBinaryOp::SignedRem || op == NativeBinaryOp::UnsignedRem) {
        if (auto ok = emit_raw({0x89, 0xF0}); !ok) return ok;  // mov eax, esi
        if (auto ok = emit_raw({0x89, 0xFA}); !ok) return ok;  // mov edx, edi
    }
    return {};
}

// Restoring shift-and-subtract division in 64 passes: quotient into EDX:EAX, remainder into
// EDI:ESI. Before pass i the partial remainder is below 2^(i−1), so it never needs a 65th bit.
Status Selector::emit_unsigned_wide_division() {
    auto loop = new_label();
    if (!loop) return std::unexpected(loop.error());
    auto subtract = new_label();
    if (!subtract) return std::unexpected(subtract.error());
    auto next = new_label();
    if (!next) return std::unexpected(next.error());
    if (auto ok = emit_raw({0x55}); !ok) return ok;  // push ebp
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Ebp, 64u); !ok) return ok;
    if (auto ok = emit_raw({0x31, 0xF6}); !ok) return ok;  // xor esi, esi
    if (auto ok = emit_raw({0x31, 0xFF}); !ok) return ok;  // xor edi, edi
    // The dividend's top bit moves into the remainder, a zero into the quotient's bottom.
    if (auto ok = bind(*loop); !ok) return ok;
    if (auto ok = emit_raw({0xC1, 0xE0, 0x01}); !ok) return ok;  // shl eax, 1
    if (auto ok = emit_raw({0xD1, 0xD2}); !ok) return ok;        // rcl edx, 1
    if (auto ok = emit_raw({0xD1, 0xD6}); !ok) return ok;        // rcl esi, 1
    if (auto ok = emit_raw({0xD1, 0xD7}); !ok) return ok;        // rcl edi, 1
    // Remainder below the divisor: no subtraction.
    if (auto ok = emit_raw({0x39, 0xDF}); !ok) return ok;  // cmp edi, ebx
    if (auto ok = emit(&x86::Encoder::jump_if, kAbove, *subtract); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump_if, kBelow, *next); !ok) return ok;
    if (auto ok = emit_raw({0x39, 0xCE}); !ok) return ok;  // cmp esi, ecx
    if (auto ok = emit(&x86::Encoder::jump_if, kBelow, *next); !ok) return ok;
    if (auto ok = bind(*subtract); !ok) return ok;
    if (auto ok = emit_raw({0x29, 0xCE}); !ok) return ok;  // sub esi, ecx
    if (auto ok = emit_raw({0x19, 0xDF}); !ok) return ok;  // sbb edi, ebx
    if (auto ok = emit(&x86::Encoder::add_reg_imm32, Register::Eax, 1u); !ok) return ok;
    if (auto ok = bind(*next); !ok) return ok;
    if (auto ok = emit_raw({0x4D}); !ok) return ok;  // dec ebp
    if (auto ok = emit(&x86::Encoder::jump_if, kNotEqual, *loop); !ok) return ok;
    return emit_raw({0x5D});  // pop ebp
}

// Signs saved on the stack and both operands made non-negative; the minimum divided by −1 raises
// the divide error.
Status Selector::emit_signed_wide_division_prelude() {
    auto proceed = new_label();
    if (!proceed) return std::unexpected(proceed.error());
    auto check = new_label();
    if (!check) return std::unexpected(check.error());
    if (auto ok = emit(&x86::Encoder::cmp_reg_imm32, Register::Edx, 0x80000000u); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump_if, kEqual, *check); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump, *proceed); !ok) return ok;
    if (auto ok = bind(*check); !ok) return ok;
    if (auto ok = emit_raw({0x85, 0xC0}); !ok) return ok;  // test eax, eax
    if (auto ok = emit(&x86::Encoder::jump_if, kNotEqual, *proceed); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::cmp_reg_imm32, Register::Ebx, 0xFFFFFFFFu); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump_if, kNotEqual, *proceed); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::cmp_reg_imm32, Register::Ecx, 0xFFFFFFFFu); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::jump_if, kNotEqual, *proceed); !ok) return ok;
    // The 32-bit quotient of this division overflows: the divide error.
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Eax, 0x80000000u); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Edx, 0xFFFFFFFFu); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Ecx, 0xFFFFFFFFu); !ok) return ok;
    if (auto ok = emit_raw({0xF7, 0xF9}); !ok) return ok;  // idiv ecx
    if (auto ok = bind(*proceed); !ok) return ok;
    if (auto ok = emit_raw({0x52}); !ok) return ok;        // push edx: the remainder's sign
    if (auto ok = emit_raw({0x89, 0xD6}); !ok) return ok;  // mov esi, edx
    if (auto ok = emit_raw({0x31, 0xDE}); !ok) return ok;  // xor esi, ebx
    if (auto ok = emit_raw({0x56}); !ok) return ok;        // push esi: the quotient's sign
    if (auto ok = emit_abs_wide(Register::Eax, Register::Edx); !ok) return ok;
    return emit_abs_wide(Register::Ecx, Register::Ebx);
}

// The quotient truncated toward zero, the remainder with the dividend's sign.
Status Selector::emit_signed_wide_division_finish() {
    for (auto [low, high] : {std::pair{Register::Eax, Register::Edx}, std::pair{Register::Esi, Register::Edi}}) {
        if (auto ok = emit_raw({0x59}); !ok) return ok;  // pop ecx: the sign word
        auto positive = new_label();
        if (!positive) return std::unexpected(positive.error());
        if (auto ok = emit_raw({0x85, 0xC9}); !ok) return ok;  // test ecx, ecx
        if (auto ok = emit(&x86::Encoder::jump_if, kGreaterEqual, *positive); !ok) return ok;
        if (auto ok = emit_negate_wide(low, high); !ok) return ok;
        if (auto ok = bind(*positive); !ok) return ok;
    }
    return {};
}

// |high:low|, with ESI as the zero register; the minimum stays 2^63, which the unsigned
// division reads correctly. The zero is made before the increment, so that the increment's
// carry reaches the high half.
Status Selector::emit_abs_wide(Register low, Register high) {
    auto done = new_label();
    if (!done) return std::unexpected(done.error());
    const std::uint8_t l = reg_number(low), h = reg_number(high);
    if (auto ok = emit_raw({0x85, static_cast<std::uint8_t>(0xC0 | h * 9)}); !ok) return ok;  // test high, high
    if (auto ok = emit(&x86::Encoder::jump_if, kGreaterEqual, *done); !ok) return ok;
    if (auto ok = emit_raw({0x31, 0xF6}); !ok) return ok;                                     // xor esi, esi
    if (auto ok = emit_raw({0xF7, static_cast<std::uint8_t>(0xD0 + l)}); !ok) return ok;      // not low
    if (auto ok = emit_raw({0xF7, static_cast<std::uint8_t>(0xD0 + h)}); !ok) return ok;      // not high
    if (auto ok = emit(&x86::Encoder::add_reg_imm32, low, 1u); !ok) return ok;
    if (auto ok = emit_raw({0x11, static_cast<std::uint8_t>(0xF0 + h)}); !ok) return ok;      // adc high, esi
    return bind(*done);
}

// −high:low, with ECX as the zero register, made before the increment so that its carry
// reaches the high half.
Status Selector::emit_negate_wide(Register low, Register high) {
    const std::uint8_t l = reg_number(low), h = reg_number(high);
    if (auto ok = emit_raw({0x31, 0xC9}); !ok) return ok;                                 // xor ecx, ecx
    if (auto ok = emit_raw({0xF7, static_cast<std::uint8_t>(0xD0 + l)}); !ok) return ok;  // not low
    if (auto ok = emit_raw({0xF7, static_cast<std::uint8_t>(0xD0 + h)}); !ok) return ok;  // not high
    if (auto ok = emit(&x86::Encoder::add_reg_imm32, low, 1u); !ok) return ok;
    return emit_raw({0x11, static_cast<std::uint8_t>(0xC8 + h)});                         // adc high, ecx
}

}  // namespace quarn_native::native_select_i686
