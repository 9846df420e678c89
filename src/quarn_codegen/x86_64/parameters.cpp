// Parameter moves: right after the prologue every incoming parameter goes to its virtual register.
//
// The argument registers overlap allocatable registers (R8, R9, and RDI, RSI under System V), so
// the register parameters are first pushed as a snapshot and then read back one by one from
// [rsp + 8(n-1-k)]; no argument register is overwritten before it has been read.
#include <cstdint>
#include <span>
#include <algorithm>

#include "quarn_codegen/x86_64/registers.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

// The language's convention: the hidden result pointer, a closure environment, then the scalars.
constexpr Register kQuarnArguments[] = {Register::RAX, Register::RDX, Register::RCX,
                                        Register::R8,  Register::R9,  Register::R10};
constexpr Register kSysV64Arguments[] = {Register::RDI, Register::RSI, Register::RDX,
                                         Register::RCX, Register::R8,  Register::R9};
constexpr Register kWin64Arguments[] = {Register::RCX, Register::RDX, Register::R8, Register::R9};

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

constexpr std::int64_t kI32Max = 0x7FFFFFFF;

}  // namespace

Selector::Status Selector::move_parameters() {
    const NativeMirFunction& fn = *function;
    const bool is_c = fn.convention == native_mir::CallConvention::C;

    // The table of the convention.
    std::span<const Register> table = kQuarnArguments;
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
    if (fn.params.size() != fn.param_aggregates.size()) {
        return std::unexpected(codegen_error("native parameter ABI metadata length mismatch"));
    }
    if (is_c) {
        for (const auto& aggregate : fn.param_aggregates) {
            if (aggregate) return std::unexpected(unsupported("aggregate by-value C parameter"));
        }
        for (VirtualRegister param : fn.params) {
            auto type = fn.register_type(param);
            if (!type) return std::unexpected(type.error());
            if (is_float(*type)) return move_c_float_parameters();
        }
    }

    // The hidden result pointer arrives in the first register.
    const std::size_t first = fn.aggregate_return ? 1 : 0;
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
    for (const auto& aggregate : fn.param_aggregates) {
        if (!aggregate) ++scalars;
    }
    const std::size_t room = table.size() > first ? table.size() - first : 0;
    const std::size_t count = std::min(room, scalars);
    if (count > 0xFFFFFFFFu) return std::unexpected(codegen_error("parameter snapshot count exceeds u32"));
    if (8 * std::uint64_t{count} > 0xFFFFFFFFu) return std::unexpected(codegen_error("parameter snapshot area overflows"));
    for (std::size_t k = 0; k < count; ++k) {
        const Register reg = table[first + k];
        if (auto r = emit([reg](Encoder& e) { return e.push(reg); }); !r) return r;
    }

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
                if (!is_c) return std::unexpected(unsupported("stack scalar native parameters"));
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
            if (auto r = normalize(Register::RAX, *type); !r) return r;
            if (auto r = store_register(param, Register::RAX); !r) return r;
            ++position;
            continue;
        }
        // A by-value aggregate lies in the caller's outgoing area; the register gets its address.
        if (aggregate_offset > kI32Max) return std::unexpected(codegen_error("aggregate parameter offset exceeds i32"));
        const std::uint64_t displacement = aggregate_offset + 16;
        if (displacement > kI32Max) return std::unexpected(codegen_error("aggregate parameter offset overflows"));
        if (auto r = emit([&](Encoder& e) {
                return e.lea_base_disp32(Register::R11, Register::RBP, static_cast<std::int32_t>(displacement));
            });
            !r) {
            return r;
        }
        const std::uint32_t alignment = aggregate->alignment;
        if (aggregate->bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 16) {
            return std::unexpected(codegen_error("aggregate ABI layout is invalid or over-aligned"));
        }
        const std::uint64_t unit = std::max<std::uint32_t>(8, alignment);
        const std::uint64_t slot_size = (std::uint64_t{aggregate->bytes} + unit - 1) & ~(unit - 1);
        if (slot_size > 0xFFFFFFFFu) return std::unexpected(codegen_error("stack alignment exceeds u32"));
        aggregate_offset += slot_size;
        if (aggregate_offset > 0xFFFFFFFFu) return std::unexpected(codegen_error("aggregate parameter area overflows"));
        if (auto r = store_register(param, Register::R11); !r) return r;
    }

    if (count != 0) {
        const auto bytes = static_cast<std::int32_t>(8 * count);
        if (auto r = emit([bytes](Encoder& e) { return e.add_imm32(Register::RSP, bytes); }); !r) return r;
    }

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

Selector::Status Selector::move_c_float_parameters() {
    // Delivered with the C calling conventions; until then refused as a whole.
    return std::unexpected(unsupported("floating-point C parameters"));
}

}  // namespace quarn_native::native_select_x86_64
