// Test harness of the x86-64 selector: hand-made native functions, their selection with the real
// register allocator, a disassembly check by objdump, and execution of the selected code on this
// machine.
//
// Execution copies a function without relocations into an mmap'ed page, makes it read+execute
// and calls it through a small thunk:
//     mov r11, rdi; mov rax, rsi; sub rsp, 8; call r11; add rsp, 8; ret
// A SysV call thunk(fn, a, b, c, d, e) already holds b..e in RDX, RCX, R8 and R9, the 2nd to 5th
// argument registers of the language's convention, and the thunk puts a into RAX, the 1st. The
// language's convention preserves every register SysV callers expect preserved.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disassembly.hpp"
#include "quarn_codegen/x86_64/frame.hpp"
#include "quarn_codegen/x86_64/selector.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_native/opt/legalize.hpp"
#include "quarn_native/opt/regalloc.hpp"

namespace quarn_x86_64_test {

namespace mir = quarn_native::native_mir;
namespace sel = quarn_native::native_select_x86_64;
using mir::BlockId;
using mir::MachineType;
using mir::NativeMirFunction;
using mir::NativeMirInst;
using mir::NativeTerminator;
using mir::NativeValue;
using mir::VirtualRegister;

inline quarn_native::target::TargetSpec target_of(std::string_view triple) {
    auto target = quarn_native::target::parse_target(triple);
    if (!target) throw std::logic_error("unknown test target");
    return *target;
}
inline quarn_native::target::TargetSpec linux_target() { return target_of("x86_64-quarn-linux"); }

// A small builder of hand-made functions: registers are numbered in the order they are made,
// blocks get the ids 0, 1, 2, ... in the order they are added.
struct FunctionBuilder {
    NativeMirFunction function;

    explicit FunctionBuilder(std::string name = "f") { function.name = std::move(name); }

    VirtualRegister reg(MachineType type) {
        function.register_types.push_back(type);
        return VirtualRegister{static_cast<std::uint32_t>(function.register_types.size() - 1)};
    }
    VirtualRegister param(MachineType type) {
        const VirtualRegister r = reg(type);
        function.params.push_back(r);
        function.param_aggregates.push_back(std::nullopt);
        return r;
    }
    VirtualRegister aggregate_param(std::uint32_t bytes, std::uint32_t alignment) {
        const VirtualRegister r = reg(MachineType::Pointer);
        function.params.push_back(r);
        function.param_aggregates.push_back(mir::NativeAggregateLayout{bytes, alignment});
        return r;
    }
    mir::StackObjectId stack_object(std::uint32_t bytes, std::uint32_t alignment) {
        const mir::StackObjectId id{static_cast<std::uint32_t>(function.stack_objects.size())};
        function.stack_objects.push_back(mir::NativeStackObject{id, bytes, alignment, true});
        return id;
    }
    // Adds an empty block ending in Unreachable; returns its id.
    BlockId block() {
        mir::NativeMirBlock b;
        b.id = BlockId{static_cast<std::uint32_t>(function.blocks.size())};
        function.blocks.push_back(std::move(b));
        return function.blocks.back().id;
    }
    void add(BlockId block, NativeMirInst inst) {
        function.blocks.at(block.value).instructions.push_back(mir::SpannedNativeInst{std::move(inst), {}});
    }
    // A Return of a value also sets the function's scalar result type.
    void end(BlockId block, NativeTerminator terminator) {
        if (const auto* ret = terminator.get_if<NativeTerminator::Return>(); ret != nullptr && ret->value) {
            function.result = function.register_types.at(ret->value->value);
        }
        function.blocks.at(block.value).terminator = std::move(terminator);
    }
};

inline NativeValue imm(std::uint64_t value) { return NativeValue::immediate(value); }

// An allocation made by hand: each entry a register number or a stack slot.
struct HandAllocation {
    mir::RegisterAllocation allocation;
    HandAllocation& in(VirtualRegister reg, quarn_native::x86_64::Register physical) {
        allocation.locations[reg] = mir::RegisterLocation::Register{static_cast<std::uint8_t>(physical)};
        return *this;
    }
    HandAllocation& spill(VirtualRegister reg, std::uint32_t slot) {
        allocation.locations[reg] = mir::RegisterLocation::Stack{slot};
        if (slot + 1 > allocation.stack_slots) allocation.stack_slots = slot + 1;
        return *this;
    }
};

// A selector for a function with a hand-made allocation, frame laid out.
inline sel::Selector make_selector(const NativeMirFunction& function, mir::RegisterAllocation allocation,
                                   const quarn_native::target::TargetSpec& target = linux_target()) {
    auto saved = sel::saved_registers(allocation);
    auto selector = sel::Selector::make(target, function, std::move(allocation), std::move(saved));
    if (!selector) throw std::logic_error("test frame layout failed: " + selector.error().message);
    return std::move(*selector);
}

// A selected function with the offsets that its jumps may land on.
struct Selection {
    sel::SelectedNativeFunction function;
    std::set<std::uint64_t> jump_targets;  // block starts and the epilogue
};

// Selects with a given selector and keeps the block starts and the epilogue start.
inline std::expected<Selection, mir::NativeMirError> run_selection(sel::Selector selector) {
    sel::Selector& s = selector;
    auto result = std::move(s).select();
    if (!result) return std::unexpected(result.error());
    Selection selection{std::move(*result), {}};
    for (const auto& [block, offset] : s.block_offsets) selection.jump_targets.insert(offset);
    // The epilogue: add rsp (7 bytes, with a frame), the pops, pop rbp and ret.
    std::uint64_t epilogue_length = (s.frame_size != 0 ? 7 : 0) + 2;
    for (auto reg : s.saved_registers) epilogue_length += static_cast<int>(reg) >= 8 ? 2 : 1;
    selection.jump_targets.insert(selection.function.code.size() - epilogue_length);
    return selection;
}

// Selects a function as the driver does: legalised (as part of a one-function project), checked,
// allocated with the x86-64 policy at `level`, laid out and selected.
inline std::expected<Selection, mir::NativeMirError> select_function(NativeMirFunction function,
                                                                      mir::NativeOptimizationLevel level,
                                                                      NativeMirFunction* legalized = nullptr) {
    const auto target = linux_target();
    mir::NativeMirProject project;
    project.pointer_bytes = 8;
    project.functions.push_back(std::move(function));
    if (auto r = mir::legalize_project(project, target); !r) return std::unexpected(r.error());
    NativeMirFunction& fn = project.functions.front();
    if (auto r = fn.validate(); !r) return std::unexpected(r.error());
    auto allocation = mir::allocate_registers(fn, sel::quarn64_register_policy(), level);
    if (!allocation) return std::unexpected(allocation.error());
    auto saved = sel::saved_registers(*allocation);
    auto selector = sel::Selector::make(target, fn, std::move(*allocation), std::move(saved));
    if (!selector) return std::unexpected(selector.error());
    auto selection = run_selection(std::move(*selector));
    if (legalized != nullptr) *legalized = fn;
    return selection;
}

// objdump's Intel listing of the bytes, or a failure text.
inline std::expected<std::string, std::string> disassemble(const std::vector<std::uint8_t>& code) {
    const auto dir = quarn_codegen_test::scratch_directory("x86_64_select");
    const auto path = dir / "code.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
    auto run = quarn_codegen_test::run_tool("objdump", "binutils",
                                            {"-D", "-b", "binary", "-m", "i386:x86-64", "-M", "intel", path.string()});
    std::filesystem::remove_all(dir);
    if (!run) return std::unexpected(run.error());
    if (!run->status.success()) return std::unexpected("objdump failed: " + run->err);
    return run->out;
}

// objdump must decode every byte, with no (bad), and every jump must land on a block start or
// the epilogue.
inline void expect_sound_disassembly(const Selection& selection) {
    auto listing = disassemble(selection.function.code);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(listing->find("(bad)"), std::string::npos) << *listing;
    static const std::regex line(R"(^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$)");
    static const std::regex jump(R"(^j[a-z]+\s+0x([0-9a-f]+))");
    std::uint64_t covered = 0;
    std::istringstream lines(*listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        const std::uint64_t at = std::stoull(m[1].str(), nullptr, 16);
        EXPECT_EQ(at, covered) << "instruction boundary lost in\n" << *listing;
        covered = at + m[2].str().size() / 3;
        const std::string mnemonic = m[3].str();
        std::smatch j;
        if (std::regex_search(mnemonic, j, jump)) {
            const std::uint64_t target = std::stoull(j[1].str(), nullptr, 16);
            EXPECT_TRUE(selection.jump_targets.contains(target)) << "jump to 0x" << j[1].str() << " in\n" << *listing;
        }
    }
    EXPECT_EQ(covered, selection.function.code.size()) << *listing;
}

// Executable copy of one selected function and the thunk that calls it.
class ExecutableCode {
public:
    explicit ExecutableCode(const std::vector<std::uint8_t>& code) {
        static constexpr std::uint8_t kThunk[] = {
            0x49, 0x89, 0xFB,        // mov r11, rdi
            0x48, 0x89, 0xF0,        // mov rax, rsi
            0x48, 0x83, 0xEC, 0x08,  // sub rsp, 8
            0x41, 0xFF, 0xD3,        // call r11
            0x48, 0x83, 0xC4, 0x08,  // add rsp, 8
            0xC3,                    // ret
        };
        size_ = ((sizeof(kThunk) + 16 + code.size()) + 4095) & ~std::size_t{4095};
        void* page = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<std::uint8_t*>(page);
        std::memcpy(base_, kThunk, sizeof(kThunk));
        std::memcpy(base_ + 32, code.data(), code.size());
        if (mprotect(page, size_, PROT_READ | PROT_EXEC) != 0) throw std::runtime_error("mprotect failed");
    }
    ExecutableCode(const ExecutableCode&) = delete;
    ExecutableCode& operator=(const ExecutableCode&) = delete;
    ~ExecutableCode() { munmap(base_, size_); }

    std::uint64_t call(std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0, std::uint64_t d = 0,
                       std::uint64_t e = 0) const {
        using Thunk = std::uint64_t (*)(const void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                        std::uint64_t);
        const auto thunk = reinterpret_cast<Thunk>(base_);
        return thunk(base_ + 32, a, b, c, d, e);
    }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quarn_x86_64_test
