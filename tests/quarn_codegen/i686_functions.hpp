// Small native functions and a by-hand register allocation for the i686 selector tests, and the
// selection of a whole function through the frame and the 64-bit entries (the instruction kinds
// the 64-bit entries take, nothing else).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "quarn_codegen/i686/selector.hpp"

namespace quarn_codegen_test {

namespace nm = quarn_native::native_mir;
namespace sel = quarn_native::native_select_i686;

inline nm::VirtualRegister vr(std::uint32_t n) {
    return nm::VirtualRegister{n};
}

inline nm::RegisterLocation in_register(std::uint8_t reg) {
    return nm::RegisterLocation::Register{reg};
}

inline nm::RegisterLocation in_pair() {
    return nm::RegisterLocation::Pair{6, 7};  // ESI low, EDI high
}

inline nm::RegisterLocation in_slot(std::uint32_t slot) {
    return nm::RegisterLocation::Stack{slot};
}

// A function with the given parameter types (registers 0 … k−1), further register types, and one
// block holding `instructions` and `terminator`.
inline nm::NativeMirFunction make_function(std::string name, nm::CallConvention convention,
                                           std::vector<nm::MachineType> params, std::vector<nm::MachineType> others,
                                           std::vector<nm::NativeMirInst> instructions, nm::NativeTerminator terminator) {
    nm::NativeMirFunction f;
    f.name = std::move(name);
    f.convention = convention;
    for (std::uint32_t i = 0; i < params.size(); ++i) {
        f.params.push_back(vr(i));
        f.param_aggregates.push_back(std::nullopt);
        f.register_types.push_back(params[i]);
    }
    f.register_types.insert(f.register_types.end(), others.begin(), others.end());
    nm::NativeMirBlock block;
    block.id = nm::BlockId{0};
    for (auto& inst : instructions) block.instructions.push_back(nm::SpannedNativeInst{std::move(inst), {}});
    block.terminator = std::move(terminator);
    f.blocks.push_back(std::move(block));
    return f;
}

// A by-hand allocation: the locations, and as many stack slots as the highest slot used + 1.
inline nm::RegisterAllocation allocation(std::map<std::uint32_t, nm::RegisterLocation> locations) {
    nm::RegisterAllocation a;
    for (const auto& [v, location] : locations) {
        a.locations.insert_or_assign(vr(v), location);
        if (const auto* stack = location.get_if<nm::RegisterLocation::Stack>()) {
            a.stack_slots = std::max(a.stack_slots, stack->slot + 1);
        }
    }
    return a;
}

// The 64-bit entries for the instruction kinds they take.
inline sel::Status select_wide_instruction(sel::Selector& s, const nm::NativeMirInst& inst) {
    using I = nm::NativeMirInst;
    if (const auto* x = inst.get_if<I::Const>()) return s.select_wide_const(*x);
    if (const auto* x = inst.get_if<I::Copy>()) return s.select_wide_copy(*x);
    if (const auto* x = inst.get_if<I::Load>()) return s.select_wide_load(*x);
    if (const auto* x = inst.get_if<I::Store>()) return s.select_wide_store(*x);
    if (const auto* x = inst.get_if<I::Binary>()) return s.select_wide_binary(*x);
    if (const auto* x = inst.get_if<I::Compare>()) return s.select_wide_compare(*x);
    if (const auto* x = inst.get_if<I::Unary>()) return s.select_wide_unary(*x);
    throw std::logic_error("not a 64-bit instruction kind");
}

struct SelectedFunction {
    std::vector<std::uint8_t> code;
    sel::SelectionStatistics statistics;
};

// Prologue, parameter moves, each block (label, instructions, terminator), epilogue, finish.
inline std::expected<SelectedFunction, nm::NativeMirError> select_function(const nm::NativeMirFunction& f,
                                                                           nm::RegisterAllocation a) {
    auto made = sel::Selector::make(f, std::move(a));
    if (!made) return std::unexpected(made.error());
    sel::Selector& s = *made;
    if (auto ok = s.emit_prologue(); !ok) return std::unexpected(ok.error());
    if (auto ok = s.move_parameters(); !ok) return std::unexpected(ok.error());
    for (const nm::NativeMirBlock& block : f.blocks) {
        if (auto ok = s.bind_block(block.id); !ok) return std::unexpected(ok.error());
        for (const nm::SpannedNativeInst& spanned : block.instructions) {
            ++s.statistics.mir;
            if (auto ok = select_wide_instruction(s, spanned.inst); !ok) return std::unexpected(ok.error());
        }
        if (auto ok = s.select_terminator(block.terminator); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = s.emit_epilogue(); !ok) return std::unexpected(ok.error());
    sel::SelectionStatistics statistics = s.statistics;
    auto code = std::move(s.encoder).finish();
    if (!code) return std::unexpected(sel::encode_error(code.error()));
    statistics.text = static_cast<std::uint32_t>(code->bytes.size());
    return SelectedFunction{std::move(code->bytes), statistics};
}

inline std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char text[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(text, sizeof text, "%02X ", byte);
        out += text;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace quarn_codegen_test
