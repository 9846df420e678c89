// Runtime memory on both engines, analysis and compilation outside the timed loop:
//
//   BM_*AllocWriteReadFree/N  N rounds of: allocate 64 bytes, write each byte, read each byte back,
//                             free the block (runtime-memory functions called per byte)
//   BM_*GrowingResizes/N      one block resized N times, 8 bytes bigger each time, with a text
//                             stored in it that every resize carries along
//
// Items per second count the rounds and the resizes. The resize benchmark runs at two sizes: the
// time per resize must stay flat as N grows (the heap keeps every record it ever made, so a
// resize that copied or scanned the whole heap would show as a growing cost per resize). The
// bytes moved by a growing resize grow with the block, so the block is kept small.
#include <benchmark/benchmark.h>

#include <string>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_vm/machine.hpp"
#include "tests/common/pipeline.hpp"

namespace {

constexpr std::string_view kFunctions = R"(fn mem_system_alloc_raw(size: usize, align: usize) -> ptr[u8]:
    return __quarn_runtime.memory_alloc(size, align)

fn mem_system_free_raw(p: ptr[u8], size: usize, align: usize) -> bool:
    return __quarn_runtime.memory_free(p, size, align)

fn mem_system_resize_raw(p: ptr[u8], old: usize, new: usize, align: usize) -> ptr[u8]:
    return __quarn_runtime.memory_resize(p, old, new, align)

fn mem_system_read8_raw(p: ptr[u8], offset: usize) -> u8:
    return __quarn_runtime.memory_read8(p, offset)

fn mem_system_write8_raw(p: ptr[u8], offset: usize, byte: u8):
    __quarn_runtime.memory_write8(p, offset, byte)

)";

std::string alloc_loop(std::int64_t rounds) {
    return std::string(kFunctions) + "let s: u64 = 0\nlet round: usize = 0\nwhile round < " + std::to_string(rounds) +
           R"(:
    let p = mem_system_alloc_raw(64, 8)
    let i: usize = 0
    while i < 64:
        mem_system_write8_raw(p, i, ((i + round) % 256) as u8)
        i = i + 1
    let i: usize = 0
    while i < 64:
        s = s + (mem_system_read8_raw(p, i) as u64)
        i = i + 1
    mem_system_free_raw(p, 64, 8)
    round = round + 1
print(s)
)";
}

// The block stays between 8 and 512 bytes: it grows by 8 each time and starts over at 8.
std::string resize_loop(std::int64_t resizes) {
    return std::string(kFunctions) + "let size: usize = 8\nlet p = mem_system_alloc_raw(size, 8)\n" +
           "let slot = (p as usize) as ptr[str]\nslot[0] = \"carried\"\nlet n = 0\nwhile n < " +
           std::to_string(resizes) + R"(:
    let next: usize = size + 8
    if next > 512:
        next = 8
    p = mem_system_resize_raw(p, size, next, 8)
    size = next
    n = n + 1
let slot = (p as usize) as ptr[str]
print(slot[0])
)";
}

std::string expected_alloc_output(std::int64_t rounds) {
    std::uint64_t s = 0;
    for (std::int64_t round = 0; round < rounds; ++round) {
        for (std::int64_t i = 0; i < 64; ++i) s += static_cast<std::uint64_t>((i + round) % 256);
    }
    return std::to_string(s) + "\n";
}

void run_tree(benchmark::State& state, const std::string& source, const std::string& expected) {
    auto project = quarn_test::concrete_project_of(source);
    if (!project) {
        state.SkipWithError(quarn_test::diagnostics_text(project.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, {});
        if (!result || result->output != expected) {
            state.SkipWithError(result ? "unexpected output" : result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void run_vm(benchmark::State& state, const std::string& source, const std::string& expected) {
    auto project = quarn_test::concrete_project_of(source);
    if (!project) {
        state.SkipWithError(quarn_test::diagnostics_text(project.error()).c_str());
        return;
    }
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*project);
    if (!bytecode) {
        state.SkipWithError(bytecode.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, {});
        if (!result || result->output != expected) {
            state.SkipWithError(result ? "unexpected output" : result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TreeAllocWriteReadFree(benchmark::State& state) {
    run_tree(state, alloc_loop(state.range(0)), expected_alloc_output(state.range(0)));
}
void BM_VmAllocWriteReadFree(benchmark::State& state) {
    run_vm(state, alloc_loop(state.range(0)), expected_alloc_output(state.range(0)));
}
void BM_TreeGrowingResizes(benchmark::State& state) { run_tree(state, resize_loop(state.range(0)), "carried\n"); }
void BM_VmGrowingResizes(benchmark::State& state) { run_vm(state, resize_loop(state.range(0)), "carried\n"); }

BENCHMARK(BM_TreeAllocWriteReadFree)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmAllocWriteReadFree)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeGrowingResizes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmGrowingResizes)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
