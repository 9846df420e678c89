// The bytecode machine on loop kernels, with the instruction sequences the bytecode compiler
// emits for them (a `let` is STORE_LOCAL, an assignment RESOLVE_PLACE and STORE_PLACE):
//
//   let s = 0; let i = 0;
//   while i < 3000000 { s = (s + i * i) % 1000003; i = i + 1; }
//   print(s)
//
// once with the plain `int` type and once with `u64`, and a loop of 3-argument calls:
//
//   fn add3(a, b, c) { return a + b + c; }
//   while i < 1000000 { s = (s + add3(i, i, 1)) % 1000003; i = i + 1; }
//
// Each iteration of the benchmark is one whole run of the program (state, frames, output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_vm/machine.hpp"

namespace {

using namespace quarn_bytecode::canonical;
using quarn_ast::BinOp;
using quarn_hir::IntegerType;
using Ins = CanonicalInstruction;
using Op = CanonicalOpcode;

Ins cint(std::int64_t value) { return Ins{Op::ConstI64{value}, 1, 1}; }
Ins load(std::uint32_t local) { return Ins{Op::LoadLocal{LocalId{local}, quarn_hir::OwnershipAction::Copy}, 1, 1}; }
Ins let(std::uint32_t local) { return Ins{Op::StoreLocal{LocalId{local}}, 1, 1}; }
Ins bin(BinOp op, IntegerType type) { return Ins{Op::Binary{CanonicalOperandType::of_integer(type), op}, 1, 1}; }
// `local = <value on the stack>` as an assignment statement.
std::vector<Ins> assign(std::uint32_t local) {
    return {Ins{Op::ResolvePlace{{}, CanonicalPlaceBase::Local{LocalId{local}}}, 1, 1}, Ins{Op::StorePlace{}, 1, 1}};
}

CanonicalBytecodeBody body(std::vector<Ins> code, std::uint64_t slots) {
    CanonicalBytecodeBody out;
    out.instructions = std::move(code);
    out.slots = slots;
    out.local_kinds.assign(slots, quarn_bytecode::LocalKind::Plain);
    return out;
}

// The loop around `step` (which leaves the new s on the stack), for i below `count`.
CanonicalBytecodeBody counting_loop(std::int64_t count, IntegerType type, const std::vector<Ins>& step) {
    std::vector<Ins> code = {cint(0), let(0), cint(0), let(1)};
    const std::uint64_t head = code.size();
    code.insert(code.end(), {load(1), cint(count), bin(BinOp::Lt, type), Ins{Op::JumpIfFalse{0}, 1, 1}});
    const std::size_t exit_jump = code.size() - 1;
    code.insert(code.end(), step.begin(), step.end());
    for (auto& ins : assign(0)) code.push_back(ins);
    code.insert(code.end(), {load(1), cint(1), bin(BinOp::Add, type)});
    for (auto& ins : assign(1)) code.push_back(ins);
    code.push_back(Ins{Op::Jump{head}, 1, 1});
    code[exit_jump] = Ins{Op::JumpIfFalse{code.size()}, 1, 1};
    code.push_back(load(0));
    code.push_back(Ins{Op::HostCall{1, quarn_hir::executable::HostCapabilityId::Print}, 1, 1});
    code.push_back(Ins{Op::Halt{}, 1, 1});
    return body(std::move(code), 2);
}

CanonicalBytecodeProject square_sum(IntegerType type) {
    CanonicalBytecodeProject project;
    project.program.layout = quarn_hir::kHostedDataLayout;
    project.entry = counting_loop(3'000'000, type,
                                  {load(0), load(1), load(1), bin(BinOp::Mul, type), bin(BinOp::Add, type),
                                   cint(1'000'003), bin(BinOp::Rem, type)});
    return project;
}

CanonicalBytecodeProject call_loop() {
    const IntegerType type = IntegerType::LegacyInt;
    CanonicalBytecodeProject project;
    project.program.layout = quarn_hir::kHostedDataLayout;
    project.entry = counting_loop(1'000'000, type,
                                  {load(0), load(1), load(1), cint(1),
                                   Ins{Op::CallDirect{CanonicalCallSite{}, FunctionInstanceId{0}, 3}, 1, 1},
                                   bin(BinOp::Add, type), cint(1'000'003), bin(BinOp::Rem, type)});
    CanonicalBytecodeFunction add3;
    add3.instance = FunctionInstanceId{0};
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        quarn_hir::executable::HirLocal param;
        param.id = LocalId{slot};
        add3.params.push_back(param);
    }
    add3.body = body({load(0), load(1), bin(BinOp::Add, type), load(2), bin(BinOp::Add, type), Ins{Op::Return{}, 1, 1},
                      Ins{Op::ConstUnit{}, 1, 1}, Ins{Op::Return{}, 1, 1}},
                     3);
    project.functions.push_back(std::move(add3));
    return project;
}

void run_program(benchmark::State& state, const CanonicalBytecodeProject& project, const char* expected) {
    for (auto _ : state) {
        auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(project, {});
        if (!result || result->output != expected) {
            state.SkipWithError(result ? "unexpected output" : result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
}

// The checksums are those of the same loops in Python.
void BM_VmSquareSumLegacyInt(benchmark::State& state) { run_program(state, square_sum(IntegerType::LegacyInt), "999718\n"); }
BENCHMARK(BM_VmSquareSumLegacyInt)->Unit(benchmark::kMillisecond);

void BM_VmSquareSumU64(benchmark::State& state) { run_program(state, square_sum(IntegerType::U64), "999718\n"); }
BENCHMARK(BM_VmSquareSumU64)->Unit(benchmark::kMillisecond);

void BM_VmThreeArgumentCalls(benchmark::State& state) { run_program(state, call_loop(), "9\n"); }
BENCHMARK(BM_VmThreeArgumentCalls)->Unit(benchmark::kMillisecond);

}  // namespace
