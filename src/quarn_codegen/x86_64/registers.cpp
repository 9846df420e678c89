/*
 * Turns the allocator's location for each virtual register into the moves that instruction
 * selection needs. An operand is read from its own register, or reloaded from its spill slot into
 * a scratch register. A result is computed in the register that destination_register names, and
 * finish_destination then writes it to the slot if there is one. Loads and stores refuse a
 * register pair, since values here are single scalars. Failures of lookup, displacement or
 * encoding come back as errors, while an impossible register number or machine type throws.
 */
#include "quarn_codegen/x86_64/registers.hpp"

#include <stdexcept>

#include "quarn_codegen/x86_64/frame.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

// The cast takes the allocator's number as the encoder's register value unchanged, so both
// numberings must agree.
Register physical(native_mir::PhysicalRegister number) {
    // The policy lists only the sixteen general registers.
    if (number > 15) throw std::logic_error("x86-64 allocation names a register above 15");
    return static_cast<Register>(number);
}

NativeMirError omitted() { return codegen_error("register allocation omitted a virtual register"); }
NativeMirError scalar_pair() { return codegen_error("x86_64 scalar has register-pair allocation"); }

}  // namespace

// Narrow types always give a result, because the bits above their width are dropped: 0x1FF at I8
// gives 0xFF. Only 64-bit types can give nothing, and the caller then needs another way to supply
// the value.
std::optional<std::uint32_t> immediate_u32(std::uint64_t value, MachineType type) {
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8: return static_cast<std::uint32_t>(value & 0xFF);
        case MachineType::I16: return static_cast<std::uint32_t>(value & 0xFFFF);
        case MachineType::I32:
        case MachineType::F32: return static_cast<std::uint32_t>(value);
        case MachineType::I64:
        case MachineType::F64:
        case MachineType::Pointer: {
            const auto low = static_cast<std::uint32_t>(value);
            // Widens the low half as the processor would, by copying bit 31 upwards.
            // 0xFFFFFFFFFFFFFFFF survives the round trip and gives 0xFFFFFFFF, but 0x80000000
            // becomes 0xFFFFFFFF80000000 and is refused.
            const auto extended = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(low)));
            if (extended == value) return low;
            return std::nullopt;
        }
    }
    throw std::logic_error("x86-64 selector: unknown machine type");
}

std::expected<RegisterLocation, NativeMirError> Selector::location_of(VirtualRegister reg) const {
    const auto found = allocation.locations.find(reg);
    if (found == allocation.locations.end()) return std::unexpected(omitted());
    return found->second;
}

// Emits nothing. RAX stands in for a spill slot, so without the later finish_destination call the
// result would never reach the slot.
std::expected<Register, NativeMirError> Selector::destination_register(VirtualRegister reg) const {
    auto location = location_of(reg);
    if (!location) return std::unexpected(location.error());
    if (const auto* in_register = location->get_if<RegisterLocation::Register>()) return physical(in_register->reg);
    if (location->is<RegisterLocation::Pair>()) return std::unexpected(scalar_pair());
    return Register::RAX;
}

// For a register destination `computed` is not looked at, so the value must already be in the
// register destination_register returned.
Selector::Status Selector::finish_destination(VirtualRegister reg, Register computed) {
    auto location = location_of(reg);
    if (!location) return std::unexpected(location.error());
    if (location->is<RegisterLocation::Stack>()) return store_register(reg, computed);
    return {};
}

Selector::Status Selector::load_register(VirtualRegister reg, Register destination) {
    auto location = location_of(reg);
    if (!location) return std::unexpected(location.error());
    if (const auto* in_register = location->get_if<RegisterLocation::Register>()) {
        const Register source = physical(in_register->reg);
        // The value is already in place, so no instruction is written or counted.
        if (source == destination) return {};
        return emit([&](Encoder& e) { return e.mov_reg(destination, source, OperandWidth::Qword); });
    }
    if (location->is<RegisterLocation::Pair>()) return std::unexpected(scalar_pair());
    const auto slot = location->get_if<RegisterLocation::Stack>()->slot;
    // The displacement depends on how many callee-saved registers are pushed, so saved_registers
    // must be final before the first spill access. A later change would make loads and stores of
    // one slot disagree.
    auto displacement = spill_displacement(static_cast<std::uint32_t>(saved_registers.size()), slot);
    if (!displacement) return std::unexpected(displacement.error());
    auto loaded = emit([&](Encoder& e) {
        return e.mov_reg_from_base_disp32(destination, Register::RBP, *displacement, OperandWidth::Qword);
    });
    if (!loaded) return loaded;
    // A reload is also a memory load, so it raises both counters, and only once the instruction
    // was written.
    ++statistics.reloads;
    ++statistics.loads;
    return {};
}

Selector::Status Selector::store_register(VirtualRegister reg, Register source) {
    auto location = location_of(reg);
    if (!location) return std::unexpected(location.error());
    if (const auto* in_register = location->get_if<RegisterLocation::Register>()) {
        const Register destination = physical(in_register->reg);
        if (source == destination) return {};
        return emit([&](Encoder& e) { return e.mov_reg(destination, source, OperandWidth::Qword); });
    }
    if (location->is<RegisterLocation::Pair>()) return std::unexpected(scalar_pair());
    const auto slot = location->get_if<RegisterLocation::Stack>()->slot;
    auto displacement = spill_displacement(static_cast<std::uint32_t>(saved_registers.size()), slot);
    if (!displacement) return std::unexpected(displacement.error());
    auto stored = emit([&](Encoder& e) {
        return e.mov_base_disp32_from_reg(Register::RBP, *displacement, source, OperandWidth::Qword);
    });
    if (!stored) return stored;
    ++statistics.stores;
    return {};
}

// Each call overwrites R11, so an earlier operand loaded this way must be moved or used before the
// next call.
Selector::Status Selector::load_value(const NativeValue& operand) {
    if (const auto* immediate = operand.get_if<NativeValue::Immediate>()) {
        return emit_immediate(Register::R11, immediate->value);
    }
    return load_register(*operand.as_register(), Register::R11);
}

Selector::Status Selector::emit_immediate(Register destination, std::uint64_t value) {
    // Writing a 32-bit register clears its upper half, so 0xFFFFFFFF still fits the short form
    // while 0x100000000 needs the 64-bit one. This is zero extension, unlike the sign-extended
    // fields immediate_u32 checks.
    if (value <= 0xFFFFFFFFu) {
        return emit([&](Encoder& e) { return e.mov_imm32(destination, static_cast<std::uint32_t>(value)); });
    }
    return emit([&](Encoder& e) { return e.mov_imm64(destination, value); });
}

// The result may be the operand's home register, so the caller should only read it; writing to it
// would change the virtual register. Two operands of one comparison need different scratch
// registers, or the second load would overwrite the first.
std::expected<Register, NativeMirError> Selector::comparison_register(const NativeValue& operand, Register scratch) {
    if (const auto* immediate = operand.get_if<NativeValue::Immediate>()) {
        if (auto r = emit_immediate(scratch, immediate->value); !r) return std::unexpected(r.error());
        return scratch;
    }
    const VirtualRegister reg = *operand.as_register();
    auto location = location_of(reg);
    if (!location) return std::unexpected(location.error());
    if (const auto* in_register = location->get_if<RegisterLocation::Register>()) return physical(in_register->reg);
    if (auto r = load_register(reg, scratch); !r) return std::unexpected(r.error());
    return scratch;
}

Selector::Status Selector::normalize(Register reg, MachineType type) {
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8:
            // The instruction below names RAX as both source and destination, so a value held
            // elsewhere would be left unnormalized.
            if (reg != Register::RAX) return std::unexpected(codegen_error("byte normalization requires selector scratch RAX"));
            return emit([](Encoder& e) { return e.movzx_byte_to_qword(Register::RAX, Register::RAX); });
        // Shifting left and then right by 64 - 16 = 48 drops the upper bits and fills with zeros:
        // 0x12345 becomes 0x2345. The shift count travels in RCX, so `reg` must be another
        // register.
        case MachineType::I16: return shift_pair(reg, 48, x86_64::ShiftKind::Shr);
        case MachineType::I32:
        // Not a redundant move: a 32-bit write to a register clears bits 32 to 63, so it must not
        // be dropped like the self-moves in load_register.
        case MachineType::F32: return emit([&](Encoder& e) { return e.mov_reg(reg, reg, OperandWidth::Dword); });
        case MachineType::I64:
        case MachineType::F64:
        case MachineType::Pointer: return {};
    }
    throw std::logic_error("x86-64 selector: unknown machine type");
}

}  // namespace quarn_native::native_select_x86_64
