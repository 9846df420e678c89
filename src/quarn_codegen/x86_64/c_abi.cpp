/*
 * Emits the code that puts a call's arguments where the Windows x64 or System V convention expects
 * them. The Win64 path and the path for calls with floats first save every argument on the stack,
 * lower RSP by a call area, and then copy each one through R11 to its register or slot, so filling
 * a register can't destroy an argument still to be read. The plain System V path instead writes
 * the stack arguments first and then fills the registers. Each path returns how many bytes RSP is
 * still lowered by, which must be released after the call.
 */
#include "quarn_codegen/x86_64/c_abi.hpp"

#include <limits>
#include <stdexcept>

#include "quarn_codegen/x86_64/calls.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Stack displacements and the amount taken from RSP are signed 32-bit fields, so each value is
// compared with this bound before it is narrowed.
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

// The displacement must already be at most kI32Max, as the cast doesn't check it. R11 carries no
// argument in either convention, so it can be overwritten between moves. The load is counted only
// if it was emitted.
Selector::Status move_r11_from_stack(Selector& s, std::uint64_t displacement) {
    const auto at = static_cast<std::int32_t>(displacement);
    auto r = s.emit([at](Encoder& e) { return e.mov_reg_from_base_disp32(Register::R11, Register::RSP, at, OperandWidth::Qword); });
    if (r) ++s.statistics.loads;
    return r;
}

// The counterpart of move_r11_from_stack, with the same bound on the displacement. It always
// writes 8 bytes, a whole argument slot.
Selector::Status store_r11_to_stack(Selector& s, std::uint64_t displacement) {
    const auto at = static_cast<std::int32_t>(displacement);
    auto r = s.emit([at](Encoder& e) { return e.mov_base_disp32_from_reg(Register::RSP, at, Register::R11, OperandWidth::Qword); });
    if (r) ++s.statistics.stores;
    return r;
}

// Once this has run, RSP-relative offsets count from the lowered RSP, so the snapshot lies `bytes`
// higher than before.
Selector::Status reserve(Selector& s, std::uint64_t bytes) {
    const auto amount = static_cast<std::int32_t>(bytes);
    return s.emit([amount](Encoder& e) { return e.sub_imm32(Register::RSP, amount); });
}

}  // namespace

// Entry i of the result belongs to types[i]. Win64 numbers registers by argument position, while
// System V counts general and vector registers separately. For I64, F64, I64, Win64 gives integer
// 0, XMM 1, integer 2, and System V gives integer 0, XMM 0, integer 1.
std::expected<std::vector<std::pair<CFloatLocation, MachineType>>, NativeMirError> classify_c_float(
    std::span<const MachineType> types, bool win64) {
    using Kind = CFloatLocation::Kind;
    std::vector<std::pair<CFloatLocation, MachineType>> out;
    out.reserve(types.size());
    std::uint64_t general = 0;
    std::uint64_t vector = 0;
    std::uint64_t stack = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const MachineType type = types[i];
        CFloatLocation location;
        if (win64) {
            // A position is used up in both register files at once, so only the first four
            // arguments get registers, whatever their types.
            if (i < 4) {
                location = {is_float(type) ? Kind::XmmRegister : Kind::IntegerRegister, static_cast<std::uint32_t>(i)};
            } else {
                location = {Kind::StackSlot, static_cast<std::uint32_t>(stack++)};
            }
        } else if (is_float(type) && vector <= 7) {
            // Running out of one kind doesn't affect the other: a ninth float goes to the stack
            // while a later integer may still get a register.
            location = {Kind::XmmRegister, static_cast<std::uint32_t>(vector++)};
        } else if (!is_float(type) && general <= 5) {
            location = {Kind::IntegerRegister, static_cast<std::uint32_t>(general++)};
        } else {
            // Both kinds share one run of stack slots, numbered in argument order.
            location = {Kind::StackSlot, static_cast<std::uint32_t>(stack++)};
        }
        if (stack > kU32Max) return std::unexpected(codegen_error("C ABI stack argument count exceeds u32"));
        out.emplace_back(location, type);
    }
    return out;
}

// RSP is taken to be 16-byte aligned on entry. With six arguments the snapshot is 48 bytes and the
// area 32 + 16 = 48, so RSP drops by 96 and stays aligned.
std::expected<std::uint32_t, NativeMirError> prepare_win64_arguments(Selector& s,
                                                                     std::span<const VirtualRegister> arguments,
                                                                     std::span<const Register> table) {
    // A table of another size is a programming error, so it throws instead of returning an error.
    if (table.size() != std::size(kWin64ArgumentRegisters)) {
        throw std::logic_error("Windows x64 placement needs the four-register table");
    }
    // 1. Every argument onto the stack, in order: S bytes.
    auto snapshot = snapshot_arguments(s, arguments);
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::uint64_t n = arguments.size();

    // 2. Shadow area, stack arguments and the padding that keeps RSP 16-byte aligned at the call.
    const std::uint64_t stacked = n > 4 ? n - 4 : 0;
    if (stacked > kU32Max) return std::unexpected(codegen_error("Win64 argument count exceeds u32"));
    if (8 * stacked > kU32Max) return std::unexpected(codegen_error("Win64 stack arguments overflow"));
    // The 32 bytes are the shadow space that Win64 callers must provide. Snapshot and stack
    // arguments together fill n + stacked slots of 8 bytes, and an odd number needs 8 more. Three
    // arguments give 32 + 8 = 40, which with the 24-byte snapshot makes 64.
    const std::uint64_t area = 32 + 8 * stacked + ((n + stacked) % 2 == 1 ? 8 : 0);
    if (area > kI32Max) return std::unexpected(codegen_error("Win64 call area overflows"));
    if (auto r = reserve(s, area); !r) return std::unexpected(r.error());

    // 3. Each argument from the snapshot through R11 into its register or its stack slot.
    for (std::uint64_t i = 0; i < n; ++i) {
        // The first argument was pushed first and so lies highest. With n = 6 and an area of 48,
        // argument 0 is read at [rsp+88] and argument 5 at [rsp+48].
        const std::uint64_t back = 8 * (n - 1 - i);
        if (back > kU32Max) return std::unexpected(codegen_error("Win64 snapshot offset exceeds u32"));
        const std::uint64_t from = area + back;
        if (from > kU32Max) return std::unexpected(codegen_error("Win64 snapshot offset overflows"));
        if (from > kI32Max) return std::unexpected(codegen_error("Win64 snapshot offset exceeds i32"));
        if (auto r = move_r11_from_stack(s, from); !r) return std::unexpected(r.error());
        if (i < 4) {
            const Register target = table[i];
            if (auto r = s.emit([target](Encoder& e) { return e.mov_reg(target, Register::R11, OperandWidth::Qword); }); !r) {
                return std::unexpected(r.error());
            }
            continue;
        }
        // Stack arguments start right above the shadow space: the fifth at [rsp+32], the sixth at
        // [rsp+40]. These slots lie below the snapshot, so storing one never overwrites an
        // argument still to be read.
        const std::uint64_t slot = 8 * (i - 4);
        if (slot > kI32Max) return std::unexpected(codegen_error("Win64 argument offset exceeds i32"));
        if (32 + slot > kI32Max) return std::unexpected(codegen_error("Win64 argument offset overflows"));
        if (auto r = store_r11_to_stack(s, 32 + slot); !r) return std::unexpected(r.error());
    }

    // 4. The snapshot and the area stay until after the call.
    const std::uint64_t cleanup = std::uint64_t{*snapshot} + area;
    if (cleanup > kU32Max) return std::unexpected(codegen_error("Win64 call cleanup overflows"));
    return static_cast<std::uint32_t>(cleanup);
}

// Classification needs each argument's machine type, which is looked up in the function. Float
// values pass through the snapshot and R11 as plain bits and reach an XMM register only in the
// last move.
std::expected<std::uint32_t, NativeMirError> prepare_c_float_arguments(Selector& s,
                                                                       std::span<const VirtualRegister> arguments,
                                                                       bool win64) {
    // 1. Every argument onto the stack, in order: S bytes.
    auto snapshot = snapshot_arguments(s, arguments);
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::uint64_t n = arguments.size();

    // 2. Where each argument goes.
    std::vector<MachineType> types;
    types.reserve(arguments.size());
    for (VirtualRegister argument : arguments) {
        auto type = s.function->register_type(argument);
        if (!type) return std::unexpected(type.error());
        types.push_back(*type);
    }
    auto classes = classify_c_float(types, win64);
    if (!classes) return std::unexpected(classes.error());
    std::uint64_t slots = 0;
    // The comparison adds 1 for each argument that goes to the stack.
    for (const auto& [location, type] : *classes) slots += location.kind == CFloatLocation::Kind::StackSlot;

    // 3. Shadow, stack slots and padding so that S + t is a multiple of 16.
    const std::uint64_t shadow = win64 ? 32 : 0;
    // The shadow space is itself a multiple of 16 and can be left out. The outer remainder turns
    // 16 into 0 when the sum is already aligned. Three System V register arguments give a 24-byte
    // snapshot and 8 bytes of padding.
    const std::uint64_t padding = (16 - (8 * slots + *snapshot) % 16) % 16;
    const std::uint64_t area = shadow + 8 * slots + padding;
    if (area > kI32Max) return std::unexpected(codegen_error("C ABI call area overflows"));
    // The area can be empty, as with two System V register arguments whose 16-byte snapshot is
    // already aligned; no instruction is emitted then.
    if (area != 0) {
        if (auto r = reserve(s, area); !r) return std::unexpected(r.error());
    }

    // 4. Each argument from the snapshot through R11 to its place.
    const std::span<const Register> table =
        win64 ? std::span<const Register>(kWin64ArgumentRegisters) : std::span<const Register>(kSysV64ArgumentRegisters);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t back = 8 * (n - 1 - i);
        if (back > kU32Max) return std::unexpected(codegen_error("C ABI snapshot offset exceeds u32"));
        const std::uint64_t from = area + back;
        if (from > kU32Max) return std::unexpected(codegen_error("C ABI snapshot offset overflows"));
        if (from > kI32Max) return std::unexpected(codegen_error("C ABI snapshot offset exceeds i32"));
        if (auto r = move_r11_from_stack(s, from); !r) return std::unexpected(r.error());
        const auto& [location, type] = (*classes)[i];
        switch (location.kind) {
            case CFloatLocation::Kind::IntegerRegister: {
                const Register target = table[location.index];
                if (auto r = s.emit([target](Encoder& e) { return e.mov_reg(target, Register::R11, OperandWidth::Qword); });
                    !r) {
                    return std::unexpected(r.error());
                }
                break;
            }
            case CFloatLocation::Kind::XmmRegister: {
                if (location.index > 7) return std::unexpected(codegen_error("x86_64 C ABI XMM slot exceeds XMM7"));
                const auto xmm = static_cast<x86_64::Xmm>(location.index);
                // The width follows the argument's type, so an F32 moves only the low 32 bits of
                // R11 and an F64 all 64.
                const OperandWidth width = operand_width(type);
                if (auto r = s.emit([xmm, width](Encoder& e) { return e.mov_xmm_from_gpr(xmm, Register::R11, width); });
                    !r) {
                    return std::unexpected(r.error());
                }
                break;
            }
            case CFloatLocation::Kind::StackSlot: {
                const std::uint64_t slot = 8 * std::uint64_t{location.index};
                if (slot > kU32Max) return std::unexpected(codegen_error("C ABI stack slot exceeds u32"));
                // Slot 0 is at [rsp+32] on Win64, above the shadow space, and at [rsp+0] on System
                // V.
                if (shadow + slot > kI32Max) return std::unexpected(codegen_error("C ABI stack offset exceeds i32"));
                if (auto r = store_r11_to_stack(s, shadow + slot); !r) return std::unexpected(r.error());
                break;
            }
        }
    }

    // 5. The snapshot and the area stay until after the call.
    const std::uint64_t cleanup = std::uint64_t{*snapshot} + area;
    if (cleanup > kU32Max) return std::unexpected(codegen_error("C ABI call cleanup overflows"));
    return static_cast<std::uint32_t>(cleanup);
}

// No snapshot is taken here. Stack arguments are loaded before the registers are filled, because
// filling those could overwrite a register that still holds one of them.
std::expected<std::uint32_t, NativeMirError> prepare_sysv64_arguments(Selector& s,
                                                                      std::span<const VirtualRegister> arguments,
                                                                      std::span<const Register> table) {
    if (table.size() != std::size(kSysV64ArgumentRegisters)) {
        throw std::logic_error("System V placement needs the six-register table");
    }
    const std::size_t n = arguments.size();
    // With up to six arguments everything goes into registers and nothing is left to release, so
    // the result is 0.
    if (n <= table.size()) {
        auto placed = prepare_register_arguments(s, arguments, table.first(n));
        if (!placed) return std::unexpected(placed.error());
        return 0;
    }

    // Arguments 7..n on the stack, [rsp+0] upwards at the call, in an area of a multiple of 16.
    const std::uint64_t stacked = n - table.size();
    if (stacked > kU32Max) return std::unexpected(codegen_error("SysV64 argument count exceeds u32"));
    if (8 * stacked > kU32Max) return std::unexpected(codegen_error("SysV64 stack arguments overflow"));
    // Rounds up to a multiple of 16 so that the call sees RSP aligned. Nine arguments leave three
    // for the stack: 24 bytes become 32.
    const std::uint64_t area = (8 * stacked + 15) & ~std::uint64_t{15};
    if (area > kU32Max) return std::unexpected(codegen_error("stack alignment exceeds u32"));
    // RSP moves by a signed 32-bit immediate.
    if (area > kI32Max) return std::unexpected(codegen_error("SysV64 stack arguments overflow"));
    const auto reserve = static_cast<std::int32_t>(area);
    if (auto r = s.emit([reserve](Encoder& e) { return e.sub_imm32(Register::RSP, reserve); }); !r) {
        return std::unexpected(r.error());
    }
    for (std::uint64_t i = 0; i < stacked; ++i) {
        // The seventh argument goes to [rsp+0] and the eighth to [rsp+8]; padding, if there is
        // some, ends up above the last one.
        if (auto r = s.load_register(arguments[table.size() + i], Register::R11); !r) return std::unexpected(r.error());
        if (8 * i > kI32Max) return std::unexpected(codegen_error("SysV64 argument offset exceeds i32"));
        const auto at = static_cast<std::int32_t>(8 * i);
        if (auto r = s.emit([at](Encoder& e) {
                return e.mov_base_disp32_from_reg(Register::RSP, at, Register::R11, OperandWidth::Qword);
            });
            !r) {
            return std::unexpected(r.error());
        }
        ++s.statistics.stores;
    }

    // Then the six register arguments; the stack stays as the area left it.
    auto placed = prepare_register_arguments(s, arguments.first(table.size()), table);
    if (!placed) return std::unexpected(placed.error());
    return static_cast<std::uint32_t>(area);
}

}  // namespace quarn_native::native_select_x86_64
