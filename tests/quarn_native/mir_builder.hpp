// A tiny builder of native MIR fixtures for the tests: functions block by block, and short names
// for registers, blocks and operands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"

namespace mir_test {

using namespace quarn_native::native_mir;
using I = NativeMirInst;
using T = NativeTerminator;
using MT = MachineType;

inline VirtualRegister v(std::uint32_t n) { return VirtualRegister{n}; }
inline BlockId b(std::uint32_t n) { return BlockId{n}; }
inline NativeValue r(std::uint32_t n) { return NativeValue(VirtualRegister{n}); }
inline NativeValue imm(std::uint64_t value) { return NativeValue::immediate(value); }

// Builds one function: registers typed up front, then blocks in order, each with its
// instructions (spans counting lines from 1 unless given) and its terminator.
class FunctionBuilder {
public:
    FunctionBuilder(std::string name, std::vector<MachineType> register_types) {
        function_.name = std::move(name);
        function_.register_types = std::move(register_types);
    }

    // Scalar parameters (no aggregate layouts).
    FunctionBuilder& params(std::vector<std::uint32_t> regs) {
        for (const auto n : regs) {
            function_.params.push_back(v(n));
            function_.param_aggregates.push_back(std::nullopt);
        }
        return *this;
    }
    FunctionBuilder& result(MachineType type) {
        function_.result = type;
        return *this;
    }
    FunctionBuilder& stack_object(std::uint32_t bytes, std::uint32_t alignment, bool address_taken = true) {
        const auto id = StackObjectId{static_cast<std::uint32_t>(function_.stack_objects.size())};
        function_.stack_objects.push_back(NativeStackObject{id, bytes, alignment, address_taken});
        return *this;
    }
    // Starts a new block (id defaults to its position); it ends in Unreachable until `end`.
    FunctionBuilder& block(std::optional<std::uint32_t> id = std::nullopt) {
        NativeMirBlock block;
        block.id = BlockId{id.value_or(static_cast<std::uint32_t>(function_.blocks.size()))};
        function_.blocks.push_back(std::move(block));
        return *this;
    }
    FunctionBuilder& inst(NativeMirInst instruction, Span span = {}) {
        auto& block = function_.blocks.back();
        if (span == Span{}) span = Span{block.instructions.size() + 1, 1};
        block.instructions.push_back(SpannedNativeInst{std::move(instruction), span});
        return *this;
    }
    FunctionBuilder& end(NativeTerminator terminator) {
        function_.blocks.back().terminator = std::move(terminator);
        return *this;
    }

    NativeMirFunction& function() { return function_; }
    NativeMirFunction build() const { return function_; }

private:
    NativeMirFunction function_;
};

// A project holding the given functions.
inline NativeMirProject project_of(std::vector<NativeMirFunction> functions, std::uint8_t pointer_bytes = 4) {
    NativeMirProject project;
    project.functions = std::move(functions);
    project.pointer_bytes = pointer_bytes;
    return project;
}

}  // namespace mir_test
