/*
 * Holds the small helpers the rest of the selector builds on: creating a selector, merging
 * counters, mapping machine types to operand widths and wrapping failures as NativeMirError.
 * Ordinary selector and encoder failures share one error code, while unsupported features carry
 * their own, so callers can tell them apart.
 */
#include "quarn_codegen/x86_64/selector.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "support/text.hpp"

namespace quarn_native::native_select_x86_64 {

std::expected<void, NativeMirError> add_statistics(CodegenStatistics& total,
                                                   const CodegenStatistics& part) {
    // The sums go into a copy that is assigned back only after every counter fitted, so a failed
    // merge leaves no half-added totals.
    CodegenStatistics sum = total;
    bool overflow = false;
    const auto add = [&](std::uint32_t& into, std::uint32_t value) {
        // Adding in 64 bits makes the overflow visible: 0xFFFFFFFF + 1 gives 0x100000000, which is
        // above the u32 limit. The truncated value stored next is discarded with the copy.
        const std::uint64_t wide = std::uint64_t{into} + value;
        if (wide > std::numeric_limits<std::uint32_t>::max()) overflow = true;
        into = static_cast<std::uint32_t>(wide);
    };
    add(sum.mir, part.mir);
    add(sum.selected, part.selected);
    add(sum.text, part.text);
    sum.frame_max = std::max(sum.frame_max, part.frame_max);
    add(sum.vregs, part.vregs);
    add(sum.assigned, part.assigned);
    add(sum.spills, part.spills);
    add(sum.reloads, part.reloads);
    add(sum.loads, part.loads);
    add(sum.stores, part.stores);
    add(sum.calls, part.calls);
    add(sum.branches, part.branches);
    if (overflow) return std::unexpected(codegen_error("native codegen statistic exceeds u32"));
    total = sum;
    return {};
}

// Keeps only the address of `function` but takes over the allocation. saved_registers and
// frame_size stay at their defaults here, so spill displacements are not meaningful until the
// frame is laid out.
Selector Selector::make(const target::TargetSpec& target, const NativeMirFunction& function,
                        RegisterAllocation allocation) {
    Selector selector;
    selector.target = target;
    selector.function = &function;
    selector.allocation = std::move(allocation);
    return selector;
}

// Floats get the width of their bit pattern, the same as integers of equal size.
x86_64::OperandWidth operand_width(MachineType type) {
    using W = x86_64::OperandWidth;
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8: return W::Byte;
        case MachineType::I16: return W::Word;
        case MachineType::I32:
        case MachineType::F32: return W::Dword;
        case MachineType::I64:
        case MachineType::F64:
        case MachineType::Pointer: return W::Qword;
    }
    throw std::logic_error("x86-64 selector: unknown machine type");
}

NativeMirError codegen_error(std::string_view message) {
    return NativeMirError::make(std::string(message), std::string(kSelectErrorCode));
}

NativeMirError encode_error(const x86_64::EncodeError& error) {
    return NativeMirError::make(x86_64::display(error), std::string(kSelectErrorCode));
}

NativeMirError unsupported(std::string_view feature) {
    return NativeMirError::make(
        quarn_support::concat("QUARN64 selector does not yet support ", feature),
        std::string(kUnsupportedErrorCode));
}

}  // namespace quarn_native::native_select_x86_64
