#include "quarn_codegen/x86_64/calls.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "quarn_codegen/x86_64/c_abi.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;
using Call = NativeMirInst::Call;
using native_mir::NativeAggregateLayout;
using native_mir::NativeCallee;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

bool is_c(const Call& call) { return call.convention == native_mir::CallConvention::C; }

// The register argument table of the call's convention on the selector's target, or a refusal.
std::expected<std::span<const Register>, NativeMirError> argument_table(const Selector& s, const Call& call) {
    const bool has_aggregate_argument =
        std::any_of(call.argument_aggregates.begin(), call.argument_aggregates.end(),
                    [](const auto& layout) { return layout.has_value(); });
    if (is_c(call)) {
        if (call.aggregate_result || has_aggregate_argument) return std::unexpected(unsupported("aggregate by-value C call"));
        if (s.target.c_abi == target::CAbi::SysV64) return std::span<const Register>(kSysV64ArgumentRegisters);
        if (s.target.c_abi == target::CAbi::Win64) return std::span<const Register>(kWin64ArgumentRegisters);
        return std::unexpected(unsupported("C ABI on this target"));
    }
    std::size_t values = static_cast<std::size_t>(
        std::count(call.argument_aggregates.begin(), call.argument_aggregates.end(), std::nullopt));
    if (call.callee.tag() == NativeCallee::Tag::Closure) ++values;
    if (call.aggregate_result) ++values;
    if (values > std::size(kQuarnArgumentRegisters)) return std::unexpected(unsupported("stack native call arguments"));
    return std::span<const Register>(kQuarnArgumentRegisters);
}

// The slot of one by-value aggregate in the call area: its size rounded up to max(8, alignment).
std::expected<std::uint64_t, NativeMirError> aggregate_slot(const NativeAggregateLayout& layout) {
    const std::uint32_t a = layout.alignment;
    if (a > 16 || a == 0 || (a & (a - 1)) != 0 || layout.bytes == 0) {
        return std::unexpected(codegen_error("aggregate ABI layout is invalid or over-aligned"));
    }
    const std::uint64_t unit = std::max<std::uint32_t>(8, a);
    const std::uint64_t slot = (std::uint64_t{layout.bytes} + unit - 1) & ~(unit - 1);
    if (slot > kU32Max) return std::unexpected(codegen_error("stack alignment exceeds u32"));
    return slot;
}

// Copies `bytes` bytes from [rax] to [r11] in chunks of 8, 4, 2 and 1 bytes through R10.
Selector::Status copy_aggregate(Selector& s, std::uint32_t bytes) {
    std::uint64_t offset = 0;
    while (offset < bytes) {
        const std::uint64_t rest = bytes - offset;
        const std::uint64_t chunk = rest >= 8 ? 8 : rest >= 4 ? 4 : rest >= 2 ? 2 : 1;
        const OperandWidth width = chunk == 8   ? OperandWidth::Qword
                                   : chunk == 4 ? OperandWidth::Dword
                                   : chunk == 2 ? OperandWidth::Word
                                                : OperandWidth::Byte;
        if (offset > kI32Max) return std::unexpected(codegen_error("aggregate argument copy offset exceeds i32"));
        const auto at = static_cast<std::int32_t>(offset);
        auto loaded = chunk == 1 ? s.emit([at](Encoder& e) {
            return e.movzx_reg_from_base_disp32(Register::R10, Register::RAX, at, OperandWidth::Byte);
        })
                                 : s.emit([at, width](Encoder& e) {
                                       return e.mov_reg_from_base_disp32(Register::R10, Register::RAX, at, width);
                                   });
        if (!loaded) return loaded;
        if (auto r = s.emit([at, width](Encoder& e) {
                return e.mov_base_disp32_from_reg(Register::R11, at, Register::R10, width);
            });
            !r) {
            return r;
        }
        ++s.statistics.loads;
        ++s.statistics.stores;
        offset += chunk;
    }
    return {};
}

// Reserves the call area and copies every by-value aggregate argument into its slot. Returns the
// area's size (0 when there are no aggregate arguments).
std::expected<std::uint32_t, NativeMirError> copy_aggregate_arguments(Selector& s, const Call& call) {
    struct Placed {
        VirtualRegister address;
        std::uint32_t bytes;
        std::uint64_t offset;
    };
    std::vector<Placed> placed;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        const auto& layout = call.argument_aggregates[i];
        if (!layout) continue;
        auto slot = aggregate_slot(*layout);
        if (!slot) return std::unexpected(slot.error());
        placed.push_back(Placed{call.arguments[i], layout->bytes, total});
        total += *slot;
        if (total > kU32Max) return std::unexpected(codegen_error("aggregate call area overflows"));
    }
    if (total == 0) return 0;
    const std::uint64_t area = (total + 15) & ~std::uint64_t{15};
    if (area > kU32Max) return std::unexpected(codegen_error("stack alignment exceeds u32"));
    // RSP moves by a signed 32-bit immediate; a larger area could never be filled within the
    // code limit either.
    if (area > kI32Max) return std::unexpected(codegen_error("aggregate call area overflows"));
    const auto reserve = static_cast<std::int32_t>(area);
    if (auto r = s.emit([reserve](Encoder& e) { return e.sub_imm32(Register::RSP, reserve); }); !r) {
        return std::unexpected(r.error());
    }
    for (const Placed& aggregate : placed) {
        if (auto r = s.load_register(aggregate.address, Register::RAX); !r) return std::unexpected(r.error());
        if (aggregate.offset > kI32Max) return std::unexpected(codegen_error("aggregate call offset exceeds i32"));
        const auto at = static_cast<std::int32_t>(aggregate.offset);
        if (auto r = s.emit([at](Encoder& e) { return e.lea_base_disp32(Register::R11, Register::RSP, at); }); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = copy_aggregate(s, aggregate.bytes); !r) return std::unexpected(r.error());
    }
    return static_cast<std::uint32_t>(area);
}

// The values that travel in registers: the result address, a closure's environment, the scalars.
std::expected<std::vector<VirtualRegister>, NativeMirError> register_argument_list(const Call& call) {
    std::vector<VirtualRegister> list;
    if (call.aggregate_result) {
        if (!call.destination) return std::unexpected(codegen_error("aggregate call has no result storage"));
        list.push_back(*call.destination);
    }
    if (const auto* closure = call.callee.get_if<NativeCallee::Closure>()) list.push_back(closure->environment);
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        if (!call.argument_aggregates[i]) list.push_back(call.arguments[i]);
    }
    return list;
}

// Whether the C call's arguments go through a placement that leaves its snapshot and area on
// the stack until after the call (Windows x64, or any floating-point argument).
std::expected<bool, NativeMirError> leaves_stack_during_call(const Selector& s, const Call& call,
                                                             std::span<const VirtualRegister> list) {
    if (!is_c(call)) return false;
    if (s.target.c_abi == target::CAbi::Win64) return true;
    for (VirtualRegister value : list) {
        auto type = s.function->register_type(value);
        if (!type) return std::unexpected(type.error());
        if (is_float(*type)) return true;
    }
    return false;
}

// Puts the register argument list in place by the call's convention. Returns the stack bytes to
// release after the call.
std::expected<std::uint32_t, NativeMirError> place_arguments(Selector& s, const Call& call,
                                                             std::span<const VirtualRegister> list,
                                                             std::span<const Register> table) {
    if (!is_c(call)) return prepare_register_arguments(s, list, table.first(list.size()));
    const bool win64 = s.target.c_abi == target::CAbi::Win64;
    for (VirtualRegister value : list) {
        auto type = s.function->register_type(value);
        if (!type) return std::unexpected(type.error());
        if (is_float(*type)) return prepare_c_float_arguments(s, list, win64);
    }
    if (win64) return prepare_win64_arguments(s, list, table);
    return prepare_sysv64_arguments(s, list, table);
}

// The result from RAX (or XMM0 for a C float) into the destination.
Selector::Status store_result(Selector& s, const Call& call) {
    if (call.aggregate_result || !call.destination) return {};
    if (is_c(call)) {
        auto type = s.function->register_type(*call.destination);
        if (!type) return std::unexpected(type.error());
        if (is_float(*type)) {
            const OperandWidth width = operand_width(*type);
            if (auto r = s.emit([width](Encoder& e) { return e.mov_gpr_from_xmm(Register::RAX, 0, width); }); !r) {
                return r;
            }
        } else {
            // C leaves the bits above a narrow result undefined; canonical form needs them zero.
            if (auto r = s.normalize(Register::RAX, *type); !r) return r;
        }
    }
    return s.store_register(*call.destination, Register::RAX);
}

}  // namespace

Selector::Status select_call(Selector& s, const Call& call) {
    if (call.arguments.size() != call.argument_aggregates.size()) {
        return std::unexpected(codegen_error("native call ABI metadata length mismatch"));
    }
    // The convention decides the registers, or refuses the call.
    auto table = argument_table(s, call);
    if (!table) return std::unexpected(table.error());
    // By-value aggregates are copied into the call area before any register is placed.
    auto area = copy_aggregate_arguments(s, call);
    if (!area) return std::unexpected(area.error());
    auto list = register_argument_list(call);
    if (!list) return std::unexpected(list.error());

    // An indirect callee's address waits on the stack, so that R11 is free for the placement. A
    // C placement that leaves its snapshot on the stack until after the call would bury it there:
    // such a callee goes to R10 instead, which no placement touches and the allocator never uses.
    std::optional<VirtualRegister> callee_address;
    if (const auto* indirect = call.callee.get_if<NativeCallee::Indirect>()) callee_address = indirect->address;
    if (const auto* closure = call.callee.get_if<NativeCallee::Closure>()) callee_address = closure->code;
    auto through_r10 = leaves_stack_during_call(s, call, *list);
    if (!through_r10) return std::unexpected(through_r10.error());
    if (callee_address) {
        if (is_c(call) && s.target.c_abi == target::CAbi::SysV64 && list->size() > std::size(kSysV64ArgumentRegisters)) {
            return std::unexpected(unsupported("indirect SysV64 stack call arguments"));
        }
        if (*through_r10) {
            if (auto r = s.load_register(*callee_address, Register::R10); !r) return r;
        } else {
            if (auto r = s.load_register(*callee_address, Register::R11); !r) return r;
            if (auto r = s.emit([](Encoder& e) { return e.push(Register::R11); }); !r) return r;
        }
    }

    auto placed = place_arguments(s, call, *list, *table);
    if (!placed) return std::unexpected(placed.error());
    const std::uint64_t cleanup = std::uint64_t{*placed} + *area;
    // RSP moves back by a signed 32-bit immediate.
    if (cleanup > kI32Max) return std::unexpected(codegen_error("native call area overflows"));

    // Argument registers fixed; the call itself.
    if (callee_address && *through_r10) {
        if (auto r = s.emit([](Encoder& e) { return e.call_indirect(Register::R10); }); !r) return r;
    } else if (callee_address) {
        if (auto r = s.emit([](Encoder& e) { return e.pop(Register::R11); }); !r) return r;
        if (auto r = s.emit([](Encoder& e) { return e.call_indirect(Register::R11); }); !r) return r;
    } else {
        const auto& direct = *call.callee.get_if<NativeCallee::Direct>();
        auto field = s.emit([](Encoder& e) { return e.call_relative_placeholder(); });
        if (!field) return std::unexpected(field.error());
        if (*field > kU32Max) return std::unexpected(codegen_error("call relocation exceeds u32"));
        s.relocations.push_back(
            NativeRelocation{direct.symbol, static_cast<std::uint32_t>(*field), NativeRelocation::kCall});
    }
    // Bounded by the code limit, far below 2^32.
    ++s.statistics.calls;
    if (cleanup != 0) {
        const auto release = static_cast<std::int32_t>(cleanup);
        if (auto r = s.emit([release](Encoder& e) { return e.add_imm32(Register::RSP, release); }); !r) return r;
    }
    return store_result(s, call);
}

std::expected<std::uint32_t, NativeMirError> snapshot_arguments(Selector& s, std::span<const VirtualRegister> values) {
    if (values.size() > kU32Max) return std::unexpected(codegen_error("native argument count exceeds u32"));
    const std::uint64_t bytes = 8 * std::uint64_t{values.size()};
    if (bytes > kU32Max) return std::unexpected(codegen_error("native argument snapshot overflows"));
    for (VirtualRegister value : values) {
        if (auto r = s.load_register(value, Register::R11); !r) return std::unexpected(r.error());
        if (auto r = s.emit([](Encoder& e) { return e.push(Register::R11); }); !r) return std::unexpected(r.error());
    }
    return static_cast<std::uint32_t>(bytes);
}

std::expected<std::uint32_t, NativeMirError> prepare_register_arguments(Selector& s,
                                                                        std::span<const VirtualRegister> values,
                                                                        std::span<const Register> registers) {
    if (values.size() != registers.size()) return std::unexpected(codegen_error("register argument arity mismatch"));
    if (values.empty()) return 0;

    // A value that lives in one of the target registers could be overwritten before it is read.
    bool conflict = false;
    for (VirtualRegister value : values) {
        auto location = s.location_of(value);
        if (!location) return std::unexpected(location.error());
        if (const auto* in_register = location->get_if<native_mir::RegisterLocation::Register>()) {
            const auto reg = static_cast<Register>(in_register->reg);
            if (std::find(registers.begin(), registers.end(), reg) != registers.end()) conflict = true;
        }
    }
    if (!conflict) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (auto r = s.load_register(values[i], registers[i]); !r) return std::unexpected(r.error());
        }
        return 0;
    }

    auto pushed = snapshot_arguments(s, values);
    if (!pushed) return std::unexpected(pushed.error());
    const std::size_t n = values.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t offset = 8 * std::uint64_t{n - 1 - k};
        if (offset > kI32Max) return std::unexpected(codegen_error("argument snapshot offset exceeds i32"));
        const Register target = registers[k];
        const auto at = static_cast<std::int32_t>(offset);
        if (auto r = s.emit([target, at](Encoder& e) {
                return e.mov_reg_from_base_disp32(target, Register::RSP, at, OperandWidth::Qword);
            });
            !r) {
            return std::unexpected(r.error());
        }
        ++s.statistics.loads;
    }
    if (*pushed > kI32Max) return std::unexpected(codegen_error("native argument snapshot overflows"));
    const auto release = static_cast<std::int32_t>(*pushed);
    if (auto r = s.emit([release](Encoder& e) { return e.add_imm32(Register::RSP, release); }); !r) {
        return std::unexpected(r.error());
    }
    return 0;
}

}  // namespace quarn_native::native_select_x86_64
