// The native passes over a generated project of 10,000 functions: the O1 optimiser, then register
// allocation of every function, under the i686 policy (4-byte pointers) and the x86-64 policy
// (8-byte pointers). Each function is a counting loop with straight-line arithmetic before, inside
// and after it, 30 to 60 instructions in all. Reported as functions per second (items).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"

namespace {

using namespace quarn_native::native_mir;
using I = NativeMirInst;
using T = NativeTerminator;

// The number of functions built and also the factor in the item count, so the two cannot drift
// apart.
constexpr std::size_t kFunctions = 10'000;

// Builds loop functions from a pseudo-random stream. `make` works on member state: `function_` is
// the function under construction, `block_` the block receiving instructions and `values_` the
// registers open to use as operands. The random state carries on from one `make` to the next, so a
// function's content depends on the calls before it as well as on its index.
class FunctionMaker {
public:
    // Unsigned arithmetic wraps, so any seed is valid; 0 starts the state at 1.
    explicit FunctionMaker(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}

    NativeMirFunction make(std::uint32_t index) {
        // Starting from an empty function also restarts register numbering, so `limit` is register
        // 0 and `seed` register 1.
        function_ = NativeMirFunction{};
        function_.name = "f" + std::to_string(index);
        function_.result = MachineType::I32;
        const VirtualRegister limit = fresh(MachineType::I32);
        const VirtualRegister seed = fresh(MachineType::I32);
        function_.params = {limit, seed};
        function_.param_aggregates = {std::nullopt, std::nullopt};
        values_ = {limit, seed};

        // b0: arithmetic before the loop, then i = 0 and a running total.
        block_ = &add_block(0);
        // 12 to 25 instructions: index 27 gives 12 + 13 = 25. With the other two runs and nine
        // fixed instructions, a function has 32 to 60, not counting terminators.
        straight_line(12 + index % 14);
        const VirtualRegister i = fresh(MachineType::I32);
        emit(I::Const{i, 0, MachineType::I32});
        // Takes over the last value computed above as the running total. `i` was not added to
        // `values_`, so it cannot be picked here by mistake.
        const VirtualRegister total = values_.back();
        // A block has to be complete before the next `add_block`, which may move the blocks and
        // leave `block_` dangling.
        block_->terminator = T::Jump{BlockId{1}};

        // b1: the loop test.
        block_ = &add_block(1);
        const VirtualRegister more = fresh(MachineType::Bool);
        // The test comes before the body, so a `limit` of 0 or less skips b2 entirely.
        emit(I::Compare{more, NativeCompareOp::SignedLess, NativeValue(i), NativeValue(limit), MachineType::I32});
        block_->terminator = T::Branch{NativeValue(more), BlockId{2}, BlockId{3}};

        // b2: the body folds new values into the total, then i = i + 1.
        block_ = &add_block(2);
        // Restarts the operand pool from the loop's own values, so the body's arithmetic tends to
        // depend on what changes from turn to turn.
        values_ = {i, total, seed};
        straight_line(5 + index % 5);
        const VirtualRegister sum = fresh(MachineType::I32);
        emit(I::Binary{sum, NativeBinaryOp::Add, NativeValue(total), NativeValue(values_.back()), MachineType::I32});
        // Copying back into `total`, and into `i` below, is what carries values around the loop.
        // `straight_line` writes only fresh registers, so these copies are the only changes to the
        // two inside the body.
        emit(I::Copy{total, sum, MachineType::I32});
        const VirtualRegister next = fresh(MachineType::I32);
        emit(I::Binary{next, NativeBinaryOp::Add, NativeValue(i), NativeValue::immediate(1), MachineType::I32});
        emit(I::Copy{i, next, MachineType::I32});
        block_->terminator = T::Jump{BlockId{1}};

        // b3: arithmetic after the loop, one 64-bit step, and the result.
        block_ = &add_block(3);
        // Registers made in b2 must be left out, because they have no value when the loop runs
        // zero times. These three are set on every path to b3.
        values_ = {total, i, limit};
        straight_line(6 + index % 12);
        // Puts a 64-bit value in each function: two registers on i686, one on x86-64. A last value
        // of 5 is doubled to 10 and narrowed back.
        const VirtualRegister wide = fresh(MachineType::I64);
        emit(I::Cast{wide, values_.back(), MachineType::I32, MachineType::I64, true});
        const VirtualRegister doubled = fresh(MachineType::I64);
        emit(I::Binary{doubled, NativeBinaryOp::Add, NativeValue(wide), NativeValue(wide), MachineType::I64});
        const VirtualRegister result = fresh(MachineType::I32);
        emit(I::Cast{result, doubled, MachineType::I64, MachineType::I32, false});
        block_->terminator = T::Return{result};
        // Returns a copy of the member, so the next `make` can reset it without touching functions
        // already handed out.
        return function_;
    }

private:
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat after short cycles in a generator that wraps at a
        // power of two. Results are below 2^24.
        return state_ >> 8;
    }

    NativeMirBlock& add_block(std::uint32_t id) {
        // `Unreachable` only fills the place until `make` sets the real terminator. The reference
        // returned is good until the next block is added.
        function_.blocks.push_back(NativeMirBlock{{}, T::Unreachable{}, BlockId{id}});
        return function_.blocks.back();
    }

    VirtualRegister fresh(MachineType type) {
        function_.register_types.push_back(type);
        // A register's number is its index in `register_types`, so the type has to be added first:
        // the first call returns 0.
        return VirtualRegister{static_cast<std::uint32_t>(function_.register_types.size() - 1)};
    }

    void emit(NativeMirInst inst) { block_->instructions.push_back({std::move(inst), Span{1, 1}}); }

    NativeValue operand() {
        // About one operand in four is a constant from 0 to 4. The others come from the last four
        // values, or from fewer when the pool is smaller. The pool must not be empty, as the
        // remainder would then divide by zero.
        if (next() % 4 == 0) return NativeValue::immediate(next() % 5);
        return NativeValue(values_[values_.size() - 1 - next() % std::min<std::size_t>(values_.size(), 4)]);
    }

    // `count` instructions, each value usually built from recent ones; some go through a temporary
    // and a Copy, as lowering writes assignments.
    void straight_line(std::uint32_t count) {
        // The draws below use `% 6`, so that divisor has to change along with the length of this
        // table.
        static constexpr NativeBinaryOp kOps[] = {NativeBinaryOp::Add, NativeBinaryOp::Sub, NativeBinaryOp::Mul,
                                                  NativeBinaryOp::BitXor, NativeBinaryOp::ShiftLeft,
                                                  NativeBinaryOp::BitAnd};
        for (std::uint32_t n = 0; n < count; ++n) {
            const VirtualRegister destination = fresh(MachineType::I32);
            switch (next() % 6) {
                case 0: emit(I::Const{destination, next() % 100, MachineType::I32}); break;
                case 1:
                    // This form emits two instructions, so it needs room for both: with count 5
                    // and n 4 it falls through to a single `Binary`. The extra `++n` keeps the
                    // total at exactly `count`.
                    if (n + 1 < count) {
                        const VirtualRegister temp = fresh(MachineType::I32);
                        emit(I::Binary{temp, kOps[next() % 6], operand(), operand(), MachineType::I32});
                        emit(I::Copy{destination, temp, MachineType::I32});
                        ++n;
                        break;
                    }
                    [[fallthrough]];
                default: emit(I::Binary{destination, kOps[next() % 6], operand(), operand(), MachineType::I32}); break;
            }
            // Added only after the instruction is emitted, so no instruction can read its own
            // destination. The temporary is left out and is read only by its copy.
            values_.push_back(destination);
        }
    }

    std::uint32_t state_;
    NativeMirFunction function_;
    NativeMirBlock* block_ = nullptr;
    std::vector<VirtualRegister> values_;
};

NativeMirProject generated_project(std::uint8_t pointer_bytes) {
    NativeMirProject project;
    project.pointer_bytes = pointer_bytes;
    // The fixed seed gives the same functions on every run and for both pointer sizes, so the two
    // benchmarks differ only in pointer size and policy.
    FunctionMaker maker(7);
    for (std::uint32_t i = 0; i < kFunctions; ++i) project.functions.push_back(maker.make(i));
    if (!project.validate()) throw std::logic_error("the generated project does not validate");
    return project;
}

void optimise_and_allocate(benchmark::State& state, std::uint8_t pointer_bytes, const RegisterPolicy& policy) {
    const NativeMirProject input = generated_project(pointer_bytes);
    // Counted on the input, so the reported average is the size before optimisation, without
    // terminators.
    std::size_t instructions = 0;
    for (const auto& function : input.functions) {
        for (const auto& block : function.blocks) instructions += block.instructions.size();
    }
    std::uint64_t slots = 0;
    for (auto _ : state) {
        // The optimiser changes the project in place, so each iteration needs a fresh copy of
        // `input`. The pause keeps the copying out of the time.
        state.PauseTiming();
        NativeMirProject project = input;
        state.ResumeTiming();
        if (!optimize(project, NativeOptimizationLevel::O1)) {
            state.SkipWithError("optimisation failed");
            break;
        }
        for (const auto& function : project.functions) {
            const auto allocation = allocate_registers(function, policy, NativeOptimizationLevel::O1);
            // Adding up the slots makes the final value depend on the allocations, so the compiler
            // cannot discard them.
            if (allocation) slots += allocation->stack_slots;
        }
        benchmark::DoNotOptimize(slots);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFunctions));
    state.counters["instructions_per_function"] = static_cast<double>(instructions) / kFunctions;
}

void BM_NativePasses_I686(benchmark::State& state) {
    // ESI and EDI serve both as single registers and as the one pair, so a 64-bit value takes two
    // of the three registers. In the loop, `limit`, `i` and `total` already compete for them with
    // the body's temporaries.
    optimise_and_allocate(state, 4, RegisterPolicy{{3, 6, 7}, {{6, 7}}, {}, 4, 4});
}
BENCHMARK(BM_NativePasses_I686)->Unit(benchmark::kMillisecond);

void BM_NativePasses_X86_64(benchmark::State& state) {
    // The generator emits no calls, so the clobber list takes no register away from a value here.
    optimise_and_allocate(state, 8, RegisterPolicy{{7, 6, 8, 9, 3, 12, 13, 14, 15}, {}, {7, 6, 8, 9}, 8, 8});
}
BENCHMARK(BM_NativePasses_X86_64)->Unit(benchmark::kMillisecond);

}  // namespace
