// Throughput of the x86-64 encoder on a function-shaped mix of forms: a prologue, register moves
// and ALU operations at every width, frame loads and stores, compares with conditional jumps that
// are patched afterwards, calls through placeholders, and an epilogue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quarn_codegen/x86_64/encoder.hpp"

namespace {

using namespace quarn_native::x86_64;
using R = Register;
using W = OperandWidth;

// Encodes one block of about forty instructions; returns the number of instructions.
std::int64_t encode_block(Encoder& e, std::vector<std::uint64_t>& fields, unsigned seed) {
    const auto reg = [seed](unsigned i) { return static_cast<R>((seed + i * 5) & 15); };
    std::int64_t count = 0;
    const auto ok = [&count](const auto& result) {
        if (!result) std::abort();
        ++count;
    };
    ok(e.push(R::RBP));
    ok(e.mov_reg(R::RBP, R::RSP, W::Qword));
    ok(e.sub_imm32(R::RSP, 64));
    for (unsigned i = 0; i < 4; ++i) {
        const W w = static_cast<W>(i);
        ok(e.mov_reg_from_base_disp32(reg(i), R::RBP, -8 * static_cast<std::int32_t>(i + 1), W::Qword));
        ok(e.binary_reg(0x00, 0x01, reg(i), reg(i + 1), w));
        ok(e.alu_reg_imm(reg(i + 2), 0x1234, w, 7));
        ok(e.mov_base_disp32_from_reg(R::RSP, 8 * static_cast<std::int32_t>(i), reg(i + 3), w));
        ok(e.test_reg(reg(i), reg(i), w));
        auto jump = e.jump_if_placeholder(static_cast<Condition>(i));
        ok(jump);
        fields.push_back(*jump);
        ok(e.mov_imm64(reg(i + 4), 0x1122334455667788ull + i));
        ok(e.imul_reg(reg(i), reg(i + 5), W::Qword));
    }
    auto call = e.call_relative_placeholder();
    ok(call);
    ok(e.movzx_byte_to_qword(reg(7), R::RCX));
    ok(e.setcc(Condition::NE, reg(3)));
    ok(e.lea_base_disp32(R::RAX, R::R12, 16));
    ok(e.add_imm32(R::RSP, 64));
    ok(e.pop(R::RBP));
    ok(e.ret());
    for (const std::uint64_t field : fields) ok(e.patch_rel32(field, e.length()));
    fields.clear();
    return count;
}

void BM_X86_64EncoderFunctionMix(benchmark::State& state) {
    std::vector<std::uint64_t> fields;
    std::int64_t instructions = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Encoder e = Encoder::make(0x400000);
        for (unsigned block = 0; block < 256; ++block) instructions += encode_block(e, fields, block);
        bytes += static_cast<std::int64_t>(e.length());
        benchmark::DoNotOptimize(e.bytes.data());
    }
    state.SetItemsProcessed(instructions);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_X86_64EncoderFunctionMix);

}  // namespace
