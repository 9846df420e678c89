// x86-64 legalisation of narrow multiplication, division and remainder.
#include "quarn_native/opt/legalize.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace quarn_native::native_mir {
namespace {

using Inst = NativeMirInst;

enum class Extension : std::uint8_t { Zero, Sign };

// The widening a narrow Binary needs, or nothing when it stays as it is.
std::optional<Extension> widening(const Inst::Binary& binary) {
    if (binary.ty != MachineType::I8 && binary.ty != MachineType::I16) return std::nullopt;
    switch (binary.op) {
        case NativeBinaryOp::Mul:
        case NativeBinaryOp::UnsignedDiv:
        case NativeBinaryOp::UnsignedRem: return Extension::Zero;
        case NativeBinaryOp::SignedDiv:
        case NativeBinaryOp::SignedRem: return Extension::Sign;
        default: return std::nullopt;
    }
}

// An immediate extended from the narrow type to 32 bits, kept as a 32-bit pattern.
std::uint64_t extend_immediate(std::uint64_t value, MachineType narrow, Extension extension) {
    if (narrow == MachineType::I8) {
        if (extension == Extension::Zero) return value & 0xFF;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(value & 0xFF)));
    }
    if (extension == Extension::Zero) return value & 0xFFFF;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFF)));
}

VirtualRegister new_i32_register(NativeMirFunction& function) {
    const VirtualRegister reg{static_cast<std::uint32_t>(function.register_types.size())};
    function.register_types.push_back(MachineType::I32);
    return reg;
}

// The widened operand: an extended immediate, or a new register filled by a Cast.
NativeValue widen_operand(const NativeValue& operand, MachineType narrow, Extension extension,
                          NativeMirFunction& function, std::vector<SpannedNativeInst>& out, const Span& span) {
    if (const auto* imm = operand.get_if<NativeValue::Immediate>()) {
        return NativeValue::immediate(extend_immediate(imm->value, narrow, extension));
    }
    const VirtualRegister source = *operand.as_register();
    const VirtualRegister wide = new_i32_register(function);
    out.push_back({Inst::Cast{wide, source, narrow, MachineType::I32, extension == Extension::Sign}, span});
    return NativeValue(wide);
}

void legalize_function(NativeMirFunction& function) {
    for (auto& block : function.blocks) {
        std::vector<SpannedNativeInst> rebuilt;
        rebuilt.reserve(block.instructions.size());
        for (auto& spanned : block.instructions) {
            const auto* binary = spanned.inst.get_if<Inst::Binary>();
            const auto extension = binary ? widening(*binary) : std::nullopt;
            if (!extension) {
                rebuilt.push_back(std::move(spanned));
                continue;
            }
            const Inst::Binary narrow = *binary;
            const Span span = spanned.span;
            // New registers in the order left, right, result.
            const NativeValue left = widen_operand(narrow.left, narrow.ty, *extension, function, rebuilt, span);
            const NativeValue right = widen_operand(narrow.right, narrow.ty, *extension, function, rebuilt, span);
            const VirtualRegister result = new_i32_register(function);
            rebuilt.push_back({Inst::Binary{result, narrow.op, left, right, MachineType::I32}, span});
            rebuilt.push_back({Inst::Cast{narrow.destination, result, MachineType::I32, narrow.ty, false}, span});
        }
        block.instructions = std::move(rebuilt);
    }
}

}  // namespace

std::expected<void, NativeMirError> legalize_project(NativeMirProject& project, const target::TargetSpec& target) {
    // Rewrites rely on a well-formed project; a malformed one is left untouched.
    if (auto valid = project.validate(); !valid) return valid;
    if (project.pointer_bytes != static_cast<std::uint8_t>(target.layout.pointer_size & 0xFF)) {
        return std::unexpected(NativeMirError::make("native MIR pointer width does not match target legalization",
                                                     "E_NATIVE_MIR_LAYOUT"));
    }
    // Only the x86-64 code generator needs narrow arithmetic widened.
    if (target.machine == target::MachineTarget::X86_64) {
        for (auto& function : project.functions) legalize_function(function);
    }
    // The rewrites must leave a well-formed project.
    return project.validate();
}

}  // namespace quarn_native::native_mir
