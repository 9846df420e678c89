// The x86-64 selector's shared state: emission through Selector::emit, statistics, widths and
// the selector's errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quarn_codegen/x86_64/selector.hpp"

namespace {

using namespace quarn_native::native_select_x86_64;
using quarn_native::x86_64::Condition;
using quarn_native::x86_64::Encoder;
using quarn_native::x86_64::EncodeResult;
using quarn_native::x86_64::OperandWidth;
using quarn_native::x86_64::Register;

// The selector keeps the address of `function` (the next test checks this), so each caller passes
// a named local that outlives the returned selector. The allocation is default-constructed, which
// is enough for tests that only drive `emit`.
Selector linux_selector(const NativeMirFunction& function) {
    const auto target = quarn_native::target::parse_target("x86_64-quarn-linux");
    EXPECT_TRUE(target.has_value());
    return Selector::make(*target, function, RegisterAllocation{});
}

TEST(X86_64Selector, MakeHoldsTheFunctionTargetAndAnEmptyBoundedEncoder) {
    NativeMirFunction function;
    function.name = "f";
    RegisterAllocation allocation;
    allocation.stack_slots = 3;
    const auto target = quarn_native::target::parse_target("x86_64-quarn-none");
    ASSERT_TRUE(target.has_value());
    const Selector selector = Selector::make(*target, function, allocation);
    // Identity is compared here, not contents: the selector refers to the caller's function and
    // holds no copy of it. The target and allocation below are compared by value.
    EXPECT_EQ(selector.function, &function);
    EXPECT_EQ(selector.target, *target);
    EXPECT_EQ(selector.allocation, allocation);
    // The limit is a length in bytes, 0x400000 being 4 MiB. Capacity is a separate matter: it is
    // storage reserved up front, so it is checked with "at least", and the buffer must still be
    // empty.
    EXPECT_EQ(selector.encoder.limit, 0x400000u);
    EXPECT_GE(selector.encoder.bytes.capacity(), 4096u);
    EXPECT_TRUE(selector.encoder.bytes.empty());
    EXPECT_EQ(selector.statistics, CodegenStatistics{});
    EXPECT_EQ(selector.frame_size, 0u);
    EXPECT_FALSE(selector.hidden_result_slot.has_value());
}

TEST(X86_64Selector, EmitCountsOneInstructionPerSuccessfulOperation) {
    NativeMirFunction function;
    Selector selector = linux_selector(function);
    ASSERT_TRUE(selector.emit([](Encoder& e) { return e.cpuid(); }).has_value());
    EXPECT_EQ(selector.statistics.selected, 1u);
    EXPECT_EQ(selector.encoder.bytes, (std::vector<std::uint8_t>{0x0F, 0xA2}));

    // A placeholder's field offset comes back through emit.
    const auto field = selector.emit([](Encoder& e) { return e.jump_if_placeholder(Condition::E); });
    // CPUID took offsets 0 and 1, and the near conditional jump has a two-byte opcode at 2 and 3,
    // so its four-byte displacement field starts at 4. The buffer is now 8 bytes long.
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(*field, 4u);
    EXPECT_EQ(selector.statistics.selected, 2u);

    // A short sequence written as one operation counts once.
    const auto pair = selector.emit([](Encoder& e) -> EncodeResult {
        // The lambda has to hand on a failed push itself, because `emit` sees only the one result
        // that the lambda returns.
        if (auto pushed = e.push(Register::RBP); !pushed) return pushed;
        return e.mov_reg(Register::RBP, Register::RSP, OperandWidth::Qword);
    });
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(selector.statistics.selected, 3u);
    // 8 bytes so far, plus 1 for `push rbp` and 3 for `mov rbp, rsp`, gives 12. The counter
    // follows calls to `emit`, not machine instructions, so it rose by one for the two.
    EXPECT_EQ(selector.encoder.length(), 12u);
}

TEST(X86_64Selector, EncoderFailuresBecomeSelectorErrorsAndCountNothing) {
    NativeMirFunction function;
    Selector selector = linux_selector(function);
    ASSERT_TRUE(selector.emit([](Encoder& e) { return e.hlt(); }).has_value());
    // Full: the length has reached the limit.
    selector.encoder.limit = selector.encoder.length();
    // HLT filled the single byte allowed, so CLI, also one byte long, finds 0 remaining. The
    // message reports both numbers.
    const auto full = selector.emit([](Encoder& e) { return e.cli(); });
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, "E_NATIVE_SELECT_X86_64");
    EXPECT_EQ(full.error().message, "encoder capacity needs 1 bytes but only 0 remain");
    // The count and the bytes must both stay as HLT left them, so a refused operation leaves
    // neither a statistic nor a partial encoding behind.
    EXPECT_EQ(selector.statistics.selected, 1u);
    EXPECT_EQ(selector.encoder.bytes, (std::vector<std::uint8_t>{0xF4}));

    // Room is restored so that the next failure can only come from the operand check and not from
    // capacity.
    selector.encoder.limit = 64;
    const auto refused = selector.emit([](Encoder& e) { return e.ucomis(0, 1, OperandWidth::Word); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), NativeMirError::make("UCOMIS requires f32 or f64", "E_NATIVE_SELECT_X86_64"));
    EXPECT_EQ(selector.statistics.selected, 1u);
}

TEST(X86_64Selector, StatisticsAddUpAndKeepTheLargestFrame) {
    // The initialisers are positional, and the fourth one is `frame_max`. It stays at 40 against
    // 16, while the other fields are summed, such as 1 + 10 = 11. Reordering the struct's fields
    // would silently change what these lists mean.
    CodegenStatistics total{1, 2, 3, 40, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(add_statistics(total, {10, 20, 30, 16, 50, 60, 70, 80, 90, 100, 110, 120}).has_value());
    EXPECT_EQ(total, (CodegenStatistics{11, 22, 33, 40, 55, 66, 77, 88, 99, 110, 121, 132}));
    ASSERT_TRUE(add_statistics(total, {0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0}).has_value());
    EXPECT_EQ(total.frame_max, 64u);

    // A frame never overflows (it is a maximum); any sum past u32 does, and changes nothing.
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    CodegenStatistics big{};
    big.frame_max = max;
    // Both sides hold the largest u32, so adding them would overflow; success shows that this
    // field is compared and not summed.
    ASSERT_TRUE(add_statistics(big, {0, 0, 0, max, 0, 0, 0, 0, 0, 0, 0, 0}).has_value());
    big.branches = max;
    const CodegenStatistics before = big;
    CodegenStatistics one{};
    // Only `branches` overflows, as max + 1. `mir` would fit on its own, so comparing with the
    // snapshot also catches an update that stored some sums before failing.
    one.branches = 1;
    one.mir = 5;
    const auto overflow = add_statistics(big, one);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), NativeMirError::make("native codegen statistic exceeds u32", "E_NATIVE_SELECT_X86_64"));
    EXPECT_EQ(big, before);
}

TEST(X86_64Selector, WidthsErrorsAndRelocationTypes) {
    const std::pair<MachineType, OperandWidth> widths[] = {
        {MachineType::Bool, OperandWidth::Byte},   {MachineType::I8, OperandWidth::Byte},
        {MachineType::I16, OperandWidth::Word},    {MachineType::I32, OperandWidth::Dword},
        {MachineType::F32, OperandWidth::Dword},   {MachineType::I64, OperandWidth::Qword},
        {MachineType::F64, OperandWidth::Qword},   {MachineType::Pointer, OperandWidth::Qword},
    };
    // The enum value is printed as an integer so that a failure tells which row of the table
    // broke.
    for (const auto& [type, width] : widths) EXPECT_EQ(operand_width(type), width) << static_cast<int>(type);

    EXPECT_EQ(codegen_error("bad frame"), NativeMirError::make("bad frame", "E_NATIVE_SELECT_X86_64"));
    EXPECT_EQ(encode_error({quarn_native::x86_64::EncodeError::DisplacementOverflow{}}),
              NativeMirError::make("relative displacement does not fit i32", "E_NATIVE_SELECT_X86_64"));
    // The caller supplies only the subject and the helper wraps it in the sentence. The code
    // differs from the other selector errors, which lets a construct that is not handled be told
    // apart from a failed selection.
    EXPECT_EQ(unsupported("i128 values"),
              NativeMirError::make("QUARN64 selector does not yet support i128 values", "E_NATIVE_MIR_UNSUPPORTED"));

    // These are the ELF numbers for x86-64: 2 is R_X86_64_PC32 and 4 is R_X86_64_PLT32.
    EXPECT_EQ((NativeRelocation{"f", 1, NativeRelocation::kPcRelative}).elf_type(), 2u);
    EXPECT_EQ((NativeRelocation{"f", 1, NativeRelocation::kCall}).elf_type(), 4u);
}

}  // namespace
