// The x86 encoder: a few million mixed operations appended to one encoder, then finished.
#include <benchmark/benchmark.h>

#include "quarn_codegen/x86/encoder.hpp"

namespace {

using namespace quarn_native::x86;

// One round of eight operations: moves, arithmetic, memory operands of each displacement size, a
// byte store, an extending load and a forward jump.
void EncoderMixedOperations(benchmark::State& state) {
    const auto rounds = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Encoder e = Encoder::make(1u << 30);
        for (std::size_t i = 0; i < rounds; ++i) {
            const Label label = *e.new_label();
            const auto reg = static_cast<Register>(i & 7);
            (void)e.mov_reg_imm32(reg, static_cast<std::uint32_t>(i));
            (void)e.add_reg_reg(Register::Eax, reg);
            (void)e.mov_reg_from_memory(Register::Eax, MemoryOperand{Register::Ebp, std::nullopt, -8}, OperandWidth::Dword,
                                        std::nullopt);
            (void)e.mov_memory_from_reg(MemoryOperand{Register::Esp, std::nullopt, 0x1000}, Register::Ecx,
                                        OperandWidth::Byte);
            (void)e.mov_reg_from_memory(Register::Edx, MemoryOperand{Register::Eax, ScaledIndex{Register::Ebx, 2}, 4},
                                        OperandWidth::Word, Extension::Sign);
            (void)e.cmp_reg_imm32(Register::Eax, 32);
            (void)e.jump_if(3, label);
            (void)e.push_reg(reg);
            (void)e.bind_label(label);
        }
        auto code = std::move(e).finish();
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rounds * 8));
}
BENCHMARK(EncoderMixedOperations)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
