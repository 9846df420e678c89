// Parameter moves: right after the prologue every incoming parameter goes to its virtual register.
//
// The argument registers overlap allocatable registers (R8, R9, and RDI, RSI under System V), so
// the register parameters are first pushed as a snapshot and then read back one by one from
// [rsp + 8(n-1-k)]; no argument register is overwritten before it has been read.
#include <cstdint>
#include <span>
#include <algorithm>
#include <vector>

#include "quarn_codegen/x86_64/c_abi.hpp"
#include "quarn_codegen/x86_64/registers.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

// The language's convention: the hidden result pointer, a closure environment, then the scalars.
constexpr Register kQuarnArguments[] = {Register::RAX, Register::RDX, Register::RCX,
                                        Register::R8,  Register::R9,  Register::R10};
// With an aggregate result the hidden pointer takes RDI, and the scalars start at RSI.
constexpr Register kSysV64Arguments[] = {Register::RDI, Register::RSI, Register::RDX,
                                         Register::RCX, Register::R8,  Register::R9};
// Only four registers: without a hidden pointer, the fifth scalar is the first one read from the
// stack.
constexpr Register kWin64Arguments[] = {Register::RCX, Register::RDX, Register::R8, Register::R9};

// One such parameter in a C function sends all its parameters through move_c_float_parameters.
bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

// The largest displacement an instruction can encode. It is 64 bits wide so that sums can be
// formed first and compared afterwards without wrapping.
constexpr std::int64_t kI32Max = 0x7FFFFFFF;

}  // namespace

// Picks the register table, refuses what it cannot pass, saves the hidden pointer, takes the
// snapshot, distributes the parameters and releases the snapshot. It needs RBP already set up by
// the prologue, since stack parameters, aggregates and the hidden slot are addressed from it.
Selector::Status Selector::move_parameters() {
    const NativeMirFunction& fn = *function;
    const bool is_c = fn.convention == native_mir::CallConvention::C;

    // The table of the convention.
    std::span<const Register> table = kQuarnArguments;
    // Above RBP lie the saved RBP and the return address, 8 bytes each, so the caller's area
    // starts at 16.
    std::int64_t stack_base = 16;
    if (is_c) {
        if (target.c_abi == target::CAbi::SysV64) {
            table = kSysV64Arguments;
            stack_base = 16;
        } else if (target.c_abi == target::CAbi::Win64) {
            table = kWin64Arguments;
            stack_base = 48;  // behind the 32-byte shadow area
        } else {
            return std::unexpected(unsupported("C ABI on this target"));
        }
    }
    // The two lists are parallel: entry i of param_aggregates describes parameter i, and the loop
    // below indexes both.
    if (fn.params.size() != fn.param_aggregates.size()) {
        return std::unexpected(codegen_error("native parameter ABI metadata length mismatch"));
    }
    if (is_c) {
        // From here on a C function has scalar parameters only, so the aggregate branch of the
        // main loop serves just the language's own convention.
        for (const auto& aggregate : fn.param_aggregates) {
            if (aggregate) return std::unexpected(unsupported("aggregate by-value C parameter"));
        }
        bool has_float = false;
        for (VirtualRegister param : fn.params) {
            auto type = fn.register_type(param);
            if (!type) return std::unexpected(type.error());
            has_float = has_float || is_float(*type);
        }
        // Aggregate results that a C caller expects in registers (System V up to 16 bytes, Windows
        // 1, 2, 4 or 8 bytes), and any aggregate result beside a floating-point parameter, would
        // reach a foreign caller as garbage. Larger ones take the hidden pointer in the first
        // integer register and hand it back in RAX, as both conventions do.
        if (fn.aggregate_return) {
            const std::uint32_t bytes = fn.aggregate_return->bytes;
            // Under System V a 16-byte result is refused and a 24-byte one goes on with the hidden
            // pointer; under Windows 8 bytes are refused, while 3 or 16 go on.
            const bool in_registers = target.c_abi == target::CAbi::SysV64
                                          ? bytes <= 16
                                          : bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8;
            if (has_float || in_registers) return std::unexpected(unsupported("aggregate C return"));
        }
        // The other path handles no hidden pointer and needs none, because an aggregate result
        // beside a floating-point parameter has just been refused.
        if (has_float) return move_c_float_parameters();
    }

    // The hidden result pointer arrives in the first register.
    const std::size_t first = fn.aggregate_return ? 1 : 0;
    // The pointer goes to its frame slot before the loop starts, because the loop uses RAX as
    // scratch, and RAX is where the language's convention delivers it.
    if (hidden_result_slot) {
        const std::int32_t slot = *hidden_result_slot;
        if (auto r = emit([&](Encoder& e) {
                return e.mov_base_disp32_from_reg(Register::RBP, slot, table[0], OperandWidth::Qword);
            });
            !r) {
            return r;
        }
        ++statistics.stores;
    }

    // Snapshot of the scalar registers.
    std::size_t scalars = 0;
    // By-value aggregates take no argument register, so only the others count.
    for (const auto& aggregate : fn.param_aggregates) {
        if (!aggregate) ++scalars;
    }
    const std::size_t room = table.size() > first ? table.size() - first : 0;
    // Captures no more registers than there are scalars to fill them. With a hidden pointer and
    // seven scalars in the language's convention, room is 5 and count is 5.
    const std::size_t count = std::min(room, scalars);
    if (count > 0xFFFFFFFFu) return std::unexpected(codegen_error("parameter snapshot count exceeds u32"));
    if (8 * std::uint64_t{count} > 0xFFFFFFFFu) return std::unexpected(codegen_error("parameter snapshot area overflows"));
    for (std::size_t k = 0; k < count; ++k) {
        const Register reg = table[first + k];
        if (auto r = emit([reg](Encoder& e) { return e.push(reg); }); !r) return r;
    }

    // Position of the next scalar in the argument order, registers first and stack after them. It
    // starts behind the hidden pointer, and aggregates do not advance it.
    std::size_t position = first;
    std::uint64_t aggregate_offset = 0;
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const VirtualRegister param = fn.params[i];
        const auto& aggregate = fn.param_aggregates[i];
        if (!aggregate) {
            auto type = fn.register_type(param);
            if (!type) return std::unexpected(type.error());
            if (position < table.size()) {
                if (position < first) return std::unexpected(codegen_error("parameter snapshot index underflows"));
                const std::size_t k = position - first;
                if (k >= count) return std::unexpected(codegen_error("parameter snapshot index exceeds captured registers"));
                // The first register pushed lies highest. With three captured, k = 0, 1, 2 are
                // read from offsets 16, 8 and 0. This holds only while RSP stays put, so nothing
                // in the loop may leave the stack changed.
                const std::uint64_t offset = 8 * std::uint64_t{count - 1 - k};
                if (offset > kI32Max) return std::unexpected(codegen_error("parameter snapshot offset exceeds i32"));
                if (auto r = emit([&](Encoder& e) {
                        return e.mov_reg_from_base_disp32(Register::RAX, Register::RSP,
                                                          static_cast<std::int32_t>(offset), OperandWidth::Qword);
                    });
                    !r) {
                    return r;
                }
            } else {
                // The language's convention has no stack form for scalars; its caller area, from
                // [rbp + 16] on, is addressed as aggregates below.
                if (!is_c) return std::unexpected(unsupported("stack scalar native parameters"));
                // Stack scalars are counted from the end of the register table. The seventh System
                // V integer has position 6, index 0, and lies at [rbp + 16]; the fifth Windows one
                // has position 4 and lies at [rbp + 48].
                const std::uint64_t index_bytes = 8 * std::uint64_t{position - table.size()};
                if (index_bytes > kI32Max) return std::unexpected(codegen_error("stack parameter offset exceeds i32"));
                const std::int64_t displacement = static_cast<std::int64_t>(index_bytes) + stack_base;
                if (displacement > kI32Max) {
                    return std::unexpected(codegen_error(target.c_abi == target::CAbi::Win64
                                                             ? "Win64 parameter offset overflows"
                                                             : "SysV64 parameter offset overflows"));
                }
                if (auto r = emit([&](Encoder& e) {
                        return e.mov_reg_from_base_disp32(Register::RAX, Register::RBP,
                                                          static_cast<std::int32_t>(displacement), OperandWidth::Qword);
                    });
                    !r) {
                    return r;
                }
            }
            ++statistics.loads;
            // A narrow value may arrive with undefined upper bits, so it is brought into its
            // type's form before the store.
            if (auto r = normalize(Register::RAX, *type); !r) return r;
            // The target may be an argument register whose parameter is still to come; that is
            // harmless, because the later read uses the snapshot.
            if (auto r = store_register(param, Register::RAX); !r) return r;
            ++position;
            continue;
        }
        // A by-value aggregate lies in the caller's outgoing area; the register gets its address.
        if (aggregate_offset > kI32Max) return std::unexpected(codegen_error("aggregate parameter offset exceeds i32"));
        // Aggregates are laid out one after another in parameter order. After a first one of 12
        // bytes aligned to 4, at [rbp + 16], the next lies at [rbp + 32].
        const std::uint64_t displacement = aggregate_offset + 16;
        if (displacement > kI32Max) return std::unexpected(codegen_error("aggregate parameter offset overflows"));
        if (auto r = emit([&](Encoder& e) {
                return e.lea_base_disp32(Register::R11, Register::RBP, static_cast<std::int32_t>(displacement));
            });
            !r) {
            return r;
        }
        const std::uint32_t alignment = aggregate->alignment;
        // A power of two has a single bit set, so and-ing it with itself minus one gives zero; 12
        // & 11 is 8 and is refused. The rounding below works only for powers of two.
        if (aggregate->bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 16) {
            return std::unexpected(codegen_error("aggregate ABI layout is invalid or over-aligned"));
        }
        // Slots are at least 8 bytes. A 12-byte aggregate aligned to 4 rounds to (12 + 7) & ~7 =
        // 16, a 20-byte one aligned to 16 to 32.
        const std::uint64_t unit = std::max<std::uint32_t>(8, alignment);
        const std::uint64_t slot_size = (std::uint64_t{aggregate->bytes} + unit - 1) & ~(unit - 1);
        if (slot_size > 0xFFFFFFFFu) return std::unexpected(codegen_error("stack alignment exceeds u32"));
        aggregate_offset += slot_size;
        if (aggregate_offset > 0xFFFFFFFFu) return std::unexpected(codegen_error("aggregate parameter area overflows"));
        if (auto r = store_register(param, Register::R11); !r) return r;
    }

    // The snapshot can go only after the last parameter has been read. The table bounds count at
    // 6, so at most 48 bytes are released.
    if (count != 0) {
        const auto bytes = static_cast<std::int32_t>(8 * count);
        if (auto r = emit([bytes](Encoder& e) { return e.add_imm32(Register::RSP, bytes); }); !r) return r;
    }

    // RAX has been overwritten many times by now, so the pointer comes back from its frame slot,
    // and only then goes to its virtual register.
    if (fn.hidden_result && hidden_result_slot) {
        const std::int32_t slot = *hidden_result_slot;
        if (auto r = emit([&](Encoder& e) {
                return e.mov_reg_from_base_disp32(Register::RAX, Register::RBP, slot, OperandWidth::Qword);
            });
            !r) {
            return r;
        }
        ++statistics.loads;
        if (auto r = store_register(*fn.hidden_result, Register::RAX); !r) return r;
    }
    return {};
}

// The C path for functions with at least one floating-point parameter. It relies on the checks of
// move_parameters: the target is System V or Win64, no parameter is an aggregate, and no hidden
// result pointer exists. The classification is computed once and walked twice, first to push and
// then to read back.
Selector::Status Selector::move_c_float_parameters() {
    const NativeMirFunction& fn = *function;
    const bool win64 = target.c_abi == target::CAbi::Win64;
    // The two tables differ in length and so in type; wrapping both as spans gives the conditional
    // one common type.
    const std::span<const Register> table =
        win64 ? std::span<const Register>(kWin64Arguments) : std::span<const Register>(kSysV64Arguments);
    const std::int64_t stack_base = win64 ? 48 : 16;

    // 1. Where each parameter arrives.
    std::vector<MachineType> types;
    types.reserve(fn.params.size());
    for (VirtualRegister param : fn.params) {
        auto type = fn.register_type(param);
        if (!type) return std::unexpected(type.error());
        types.push_back(*type);
    }
    // The conventions assign registers differently: Windows shares one position between both
    // register files, so a double in third place uses XMM2 and leaves R8 unused, while System V
    // counts integers and floats separately.
    auto classes = classify_c_float(types, win64);
    if (!classes) return std::unexpected(classes.error());

    // 2. Snapshot of the register parameters in order; XMM values through RAX.
    std::uint64_t count = 0;
    // Pushes follow parameter order, and the read loop below relies on that to find each slot by
    // counting.
    for (const auto& [location, type] : *classes) {
        switch (location.kind) {
            case CFloatLocation::Kind::IntegerRegister: {
                const Register reg = table[location.index];
                if (auto r = emit([reg](Encoder& e) { return e.push(reg); }); !r) return r;
                ++count;
                break;
            }
            case CFloatLocation::Kind::XmmRegister: {
                if (location.index > 7) return std::unexpected(codegen_error("x86_64 C ABI XMM slot exceeds XMM7"));
                const auto xmm = static_cast<x86_64::Xmm>(location.index);
                // The move is as wide as the type, but each pushed slot takes 8 bytes, so integers
                // and floats share one offset formula. RAX can serve as the bridge because neither
                // C table contains it.
                const OperandWidth width = operand_width(type);
                if (auto r = emit([xmm, width](Encoder& e) { return e.mov_gpr_from_xmm(Register::RAX, xmm, width); });
                    !r) {
                    return r;
                }
                if (auto r = emit([](Encoder& e) { return e.push(Register::RAX); }); !r) return r;
                ++count;
                break;
            }
            // Parameters already in memory stay there until they are read; they take no snapshot
            // slot and are not counted.
            case CFloatLocation::Kind::StackSlot: break;
        }
    }
    if (count > 0xFFFFFFFFu) return std::unexpected(codegen_error("C ABI snapshot count exceeds u32"));
    if (8 * count > 0xFFFFFFFFu) return std::unexpected(codegen_error("C ABI snapshot bytes overflow"));

    // 3. Each parameter from the snapshot or the caller's stack area into its register.
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        const auto& [location, type] = (*classes)[i];
        Register base = Register::RSP;
        std::int64_t displacement = 0;
        // Stack parameters are addressed from RBP, which the pushes do not move: index 1 lies at
        // [rbp + 24] under System V and at [rbp + 56] under Windows.
        if (location.kind == CFloatLocation::Kind::StackSlot) {
            const std::uint64_t slot = 8 * std::uint64_t{location.index};
            if (slot > kI32Max) return std::unexpected(codegen_error("C ABI stack parameter offset exceeds i32"));
            displacement = stack_base + static_cast<std::int64_t>(slot);
            if (displacement > kI32Max) return std::unexpected(codegen_error("C ABI stack parameter offset exceeds i32"));
            base = Register::RBP;
        } else {
            // For an integer register, a stack slot and an XMM register in turn, count is 2: the
            // first is read from [rsp + 8], the second from RBP, the third from [rsp + 0].
            const std::uint64_t offset = 8 * (count - 1 - k);
            if (offset > kI32Max) return std::unexpected(codegen_error("C ABI parameter snapshot offset exceeds i32"));
            displacement = static_cast<std::int64_t>(offset);
            ++k;
        }
        const auto at = static_cast<std::int32_t>(displacement);
        // One integer load serves all three origins; a floating-point value travels through RAX as
        // its bit pattern.
        if (auto r = emit([base, at](Encoder& e) {
                return e.mov_reg_from_base_disp32(Register::RAX, base, at, OperandWidth::Qword);
            });
            !r) {
            return r;
        }
        if (auto r = normalize(Register::RAX, type); !r) return r;
        if (auto r = store_register(fn.params[i], Register::RAX); !r) return r;
    }

    // 4. The snapshot released.
    if (count != 0) {
        // Only register parameters were pushed, so the release is 8 bytes for each of them; with
        // stack parameters alone nothing would be emitted.
        const auto bytes = static_cast<std::int32_t>(8 * count);
        if (auto r = emit([bytes](Encoder& e) { return e.add_imm32(Register::RSP, bytes); }); !r) return r;
    }
    return {};
}

}  // namespace quarn_native::native_select_x86_64
