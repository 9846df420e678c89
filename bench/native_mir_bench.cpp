// The native MIR core over a generated project of 10,000 functions, each a loop of about 40
// instructions over 8 blocks: checking, dumping, and block liveness with live intervals, alone and
// together. Items are functions, so items_per_second reads as functions per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace {

using namespace quarn_native::native_mir;
using I = NativeMirInst;
using T = NativeTerminator;
using MT = MachineType;

// Used both to build the project and to report items, so the rates stay true to the number of
// functions actually processed.
constexpr int kFunctions = 10000;

// `v` names a register itself, as destinations need. `r` wraps the same number as a `NativeValue`,
// the operand form that can hold an immediate from `imm` instead.
VirtualRegister v(std::uint32_t n) { return VirtualRegister{n}; }
NativeValue r(std::uint32_t n) { return NativeValue(VirtualRegister{n}); }
NativeValue imm(std::uint64_t value) { return NativeValue::immediate(value); }

// fn loop_k(n: i32) -> i32: a counted loop over a stack slot with a two-way body, a call and
// address arithmetic; 40 instructions in 8 blocks.
NativeMirFunction loop_function(std::uint32_t k) {
    NativeMirFunction f;
    f.name = "loop_" + std::to_string(k);
    f.instance = k;
    f.params = {v(0)};
    // One entry for each parameter, empty because `n` is a plain I32 and not an aggregate.
    f.param_aggregates = {std::nullopt};
    f.result = MT::I32;
    // v0 n, v1 acc, v2 i, v3 cond, v4 slot, v5..v15 temporaries, v16 Bool, v17 I64, v18 Pointer.
    f.register_types = {MT::I32, MT::I32, MT::I32, MT::Bool, MT::Pointer, MT::I32, MT::I32, MT::I32,
                        MT::Bool, MT::I32, MT::I32, MT::Pointer, MT::I32, MT::I32, MT::I32, MT::I32,
                        MT::Bool, MT::I64, MT::Pointer};
    // The 64 bytes hold sixteen I32 elements. Block 4 indexes them with i % 16, so the highest
    // offset is 15 * 4 = 60 and a 4-byte access there still fits. Changing the size means changing
    // that divisor and the zeroing in block 0.
    f.stack_objects = {NativeStackObject{StackObjectId{0}, 64, 4, true}};
    // Shared by all the blocks through the lambda's reference capture, so each instruction gets
    // its own line: block 0 takes 1 to 5 and block 1 takes 6.
    std::uint64_t line = 1;
    // Appends a block. The calls below run in id order from 0 to 7, so a block's id is also its
    // position in `f.blocks`.
    auto block = [&](std::uint32_t id, std::vector<NativeMirInst> insts, NativeTerminator terminator) {
        NativeMirBlock b;
        b.id = BlockId{id};
        for (auto& inst : insts) b.instructions.push_back(SpannedNativeInst{std::move(inst), Span{line++, 5}});
        b.terminator = std::move(terminator);
        f.blocks.push_back(std::move(b));
    };
    const auto Add = NativeBinaryOp::Add;
    // Sets acc and i to 0 and clears the slot. v4 is computed only here but used in blocks 3, 4
    // and 7, so it stays live throughout the loop.
    block(0,
          {I::Const{v(1), 0, MT::I32}, I::Const{v(2), 0, MT::I32}, I::StackAddress{v(4), StackObjectId{0}},
           I::AggregateZero{v(4), 64, 4}, I::Store{v(4), v(1), MT::I32, false}},
          T::Jump{BlockId{1}});
    // The loop test. It is signed, so n of 0 or less goes straight to block 7 and the function
    // returns 0.
    block(1, {I::Compare{v(3), NativeCompareOp::SignedLess, r(2), r(0), MT::I32}},
          T::Branch{r(3), BlockId{2}, BlockId{7}});
    // Picks a side from the low 8 bits of i * 3 + acc. On the first turn both are 0, so v7 is 0
    // and block 3 runs. v7 is read again in blocks 3 and 5, v9 only in block 4.
    block(2,
          {I::Binary{v(5), NativeBinaryOp::Mul, r(2), imm(3), MT::I32}, I::Binary{v(6), Add, r(5), r(1), MT::I32},
           I::Binary{v(7), NativeBinaryOp::BitAnd, r(6), imm(255), MT::I32},
           I::Compare{v(8), NativeCompareOp::Equal, r(7), imm(0), MT::I32},
           I::Binary{v(9), NativeBinaryOp::UnsignedRem, r(2), imm(16), MT::I32}},
          T::Branch{r(8), BlockId{3}, BlockId{4}});
    // Adds v7 to the first slot element and mixes its complement into acc. On the first turn v10
    // is 0, v12 is -1 and acc becomes -1. v10 is written twice, so a register here may have
    // several definitions.
    block(3,
          {I::Load{v(10), v(4), MT::I32, false}, I::Binary{v(10), Add, r(10), r(7), MT::I32},
           I::Store{v(4), v(10), MT::I32, false}, I::Unary{v(12), NativeUnaryOp::BitNot, r(10), MT::I32},
           I::Binary{v(1), NativeBinaryOp::BitXor, r(1), r(12), MT::I32}},
          T::Jump{BlockId{5}});
    // Updates the element chosen by v9: i=18 gives index 2 and byte offset 8. The sum then goes
    // through a 64-bit register, which is wider than the project's 4-byte pointers.
    block(4,
          {I::AddressOffset{v(11), v(4), v(9), 4, 0}, I::Load{v(13), v(11), MT::I32, false},
           I::Binary{v(13), Add, r(13), r(2), MT::I32}, I::Store{v(11), v(13), MT::I32, false},
           I::Cast{v(17), v(13), MT::I32, MT::I64, true}, I::Binary{v(17), NativeBinaryOp::ShiftLeft, r(17), imm(1), MT::I64},
           I::Cast{v(14), v(17), MT::I64, MT::I32, false}},
          T::Jump{BlockId{5}});
    // v15 first holds the shifted acc and then the call's result, so the `BitOr` has to read it
    // before the call overwrites it. acc and i are both needed after the call, which gives
    // liveness values that cross it.
    block(5,
          {I::Binary{v(1), Add, r(1), r(7), MT::I32}, I::Binary{v(15), NativeBinaryOp::SignedShiftRight, r(1), imm(2), MT::I32},
           I::Binary{v(1), NativeBinaryOp::BitOr, r(15), r(1), MT::I32},
           I::Call{v(15), NativeCallee::Direct{"helper"}, {v(1), v(2)}, {std::nullopt, std::nullopt},
                   CallConvention::Quarn, MT::I32, std::nullopt},
           I::Binary{v(1), NativeBinaryOp::Sub, r(1), r(15), MT::I32},
           I::Compare{v(16), NativeCompareOp::UnsignedGreater, r(1), imm(1000000), MT::I32}},
          T::Branch{r(16), BlockId{6}, BlockId{6}});
    // Increments i in place and jumps back to the test. With no block parameters, n, acc, i and
    // the slot address reach the next turn simply by staying in their registers. The name
    // "counter" has to match the global added in `generated_project`.
    block(6,
          {I::Binary{v(2), Add, r(2), imm(1), MT::I32}, I::Copy{v(12), v(2), MT::I32},
           I::GlobalAddress{v(18), "counter"}, I::Load{v(13), v(18), MT::I32, true},
           I::Binary{v(13), Add, r(13), r(12), MT::I32}, I::Store{v(18), v(13), MT::I32, true}},
          T::Jump{BlockId{1}});
    // Adds the first slot element to acc and clears the sign bit, so the result is not negative: a
    // sum of -1 becomes 2147483647.
    block(7,
          {I::Load{v(10), v(4), MT::I32, false}, I::Binary{v(1), Add, r(1), r(10), MT::I32},
           I::Binary{v(1), NativeBinaryOp::BitAnd, r(1), imm(0x7fffffff), MT::I32}},
          T::Return{v(1)});
    return f;
}

const NativeMirProject& generated_project() {
    // Built on the first call and shared by the benchmarks below. Each of them fetches it before
    // its timed loop, so construction is not measured, and const access keeps the input the same
    // for all.
    static const NativeMirProject project = [] {
        NativeMirProject p;
        p.pointer_bytes = 4;
        p.globals.push_back(NativeMirGlobal{"counter", {}, 4, 4, true});
        p.functions.reserve(kFunctions);
        for (int k = 0; k < kFunctions; ++k) p.functions.push_back(loop_function(static_cast<std::uint32_t>(k)));
        // Checked once here, so the timed loops can ignore the validation result and measure the
        // successful path. A failure aborts the process, since timings of a malformed project
        // would mean nothing.
        if (auto ok = p.validate(); !ok) {
            std::fprintf(stderr, "generated project is invalid: %s: %s\n", ok.error().code.c_str(),
                         ok.error().message.c_str());
            std::abort();
        }
        return p;
    }();
    return project;
}

void BM_NativeMirValidate(benchmark::State& state) {
    const auto& project = generated_project();
    for (auto _ : state) {
        auto ok = project.validate();
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
}
BENCHMARK(BM_NativeMirValidate)->Unit(benchmark::kMillisecond);

void BM_NativeMirDump(benchmark::State& state) {
    const auto& project = generated_project();
    // Kept outside the loop so the size is still known afterwards. The project does not change, so
    // the last dump's size times the iteration count gives the total bytes.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = project.dump();
        bytes = text.size();
        // The string is destroyed inside the iteration, so releasing its memory is timed along
        // with writing it.
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NativeMirDump)->Unit(benchmark::kMillisecond);

// The same text one function at a time: the formatting alone. The project dump above also pays
// for first touching a fresh 50 MB string, which on a virtual machine costs as much again.
void BM_NativeMirFunctionDumps(benchmark::State& state) {
    const auto& project = generated_project();
    for (auto _ : state) {
        for (const auto& function : project.functions) {
            auto text = function.dump();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
}
BENCHMARK(BM_NativeMirFunctionDumps)->Unit(benchmark::kMillisecond);

void BM_NativeMirLiveness(benchmark::State& state) {
    const auto& project = generated_project();
    for (auto _ : state) {
        for (const auto& function : project.functions) {
            // Works on the blocks alone and has to come first, because the intervals are built
            // from its result together with the function.
            auto liveness = block_liveness(function.blocks);
            auto intervals = live_intervals(function, liveness);
            benchmark::DoNotOptimize(intervals);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
}
BENCHMARK(BM_NativeMirLiveness)->Unit(benchmark::kMillisecond);

// The whole core as a selector drives it: check, dump, then liveness and intervals per function.
void BM_NativeMirCore(benchmark::State& state) {
    const auto& project = generated_project();
    for (auto _ : state) {
        // Each stage reads the same const project and none uses another's result, so this time
        // should be near the sum of the validate, dump and liveness benchmarks.
        auto ok = project.validate();
        benchmark::DoNotOptimize(ok);
        auto text = project.dump();
        benchmark::DoNotOptimize(text);
        for (const auto& function : project.functions) {
            auto intervals = live_intervals(function, block_liveness(function.blocks));
            benchmark::DoNotOptimize(intervals);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
}
BENCHMARK(BM_NativeMirCore)->Unit(benchmark::kMillisecond);

}  // namespace
