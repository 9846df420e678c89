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
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::expected<std::uint32_t, NativeMirError> prepare_sysv64_arguments(Selector& s,
                                                                      std::span<const VirtualRegister> arguments,
                                                                      std::span<const Register> table) {
    if (table.size() != std::size(kSysV64ArgumentRegisters)) {
        throw std::logic_error("System V placement needs the six-register table");
    }
    const std::size_t n = arguments.size();
    if (n <= table.size()) {
        auto placed = prepare_register_arguments(s, arguments, table.first(n));
        if (!placed) return std::unexpected(placed.error());
        return 0;
    }

    // Arguments 7..n on the stack, [rsp+0] upwards at the call, in an area of a multiple of 16.
    const std::uint64_t stacked = n - table.size();
    if (stacked > kU32Max) return std::unexpected(codegen_error("SysV64 argument count exceeds u32"));
    if (8 * stacked > kU32Max) return std::unexpected(codegen_error("SysV64 stack arguments overflow"));
    const std::uint64_t area = (8 * stacked + 15) & ~std::uint64_t{15};
    if (area > kU32Max) return std::unexpected(codegen_error("stack alignment exceeds u32"));
    // RSP moves by a signed 32-bit immediate.
    if (area > kI32Max) return std::unexpected(codegen_error("SysV64 stack arguments overflow"));
    const auto reserve = static_cast<std::int32_t>(area);
    if (auto r = s.emit([reserve](Encoder& e) { return e.sub_imm32(Register::RSP, reserve); }); !r) {
        return std::unexpected(r.error());
    }
    for (std::uint64_t i = 0; i < stacked; ++i) {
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
