// The bytecode machine on the kernels of benchmarks/ (the programs that `quarn bench` times),
// measured as `quarn bench` measures them: the program is loaded and analysed once, and each
// iteration compiles it to bytecode and runs it. The output is checked against the kernel's
// recorded checksum (benchmarks/<name>.out).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_cli/commands.hpp"
#include "quarn_vm/machine.hpp"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void run_kernel(benchmark::State& state, const char* name) {
    const std::string base = std::string(QUARN_SOURCE_DIR) + "/benchmarks/" + name;
    auto project = quarn::concrete_project(base + ".qrn", quarn_hir::Profile::Hosted);
    if (!project) {
        state.SkipWithError("the kernel does not build");
        return;
    }
    const std::string expected = read_text(base + ".out");
    for (auto _ : state) {
        auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*project);
        if (!bytecode) {
            state.SkipWithError("the kernel does not compile");
            return;
        }
        auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, {});
        if (!result || result->output != expected) {
            state.SkipWithError("the kernel did not print its checksum");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
}

#define QUARN_VM_KERNEL(name)                                                  \
    void BM_VmKernel_##name(benchmark::State& state) { run_kernel(state, #name); } \
    BENCHMARK(BM_VmKernel_##name)->Unit(benchmark::kMillisecond)

QUARN_VM_KERNEL(loop_int);
QUARN_VM_KERNEL(loop_u64);
QUARN_VM_KERNEL(struct_fields);
QUARN_VM_KERNEL(nested_lists);
QUARN_VM_KERNEL(enum_match);
QUARN_VM_KERNEL(call_args);
QUARN_VM_KERNEL(closure_calls);
QUARN_VM_KERNEL(string_build);
QUARN_VM_KERNEL(buffer_binary);
QUARN_VM_KERNEL(runtime_memory);

}  // namespace
