// The native MIR value types: numbering, variant names, widths, errors.
#include "quarn_native/mir/native_mir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quarn_native::native_mir;

// Each loop casts a list index to the enumeration and compares the printed name, so a list pins
// number and spelling together: "I64" stands at index 4, so MachineType value 4 must print as I64.
// Moving or inserting a variant shifts the names after it and fails here. The lists are written by
// hand, so a new variant needs its name added too.
TEST(NativeMirModel, EnumerationsAreOneBytePositionsWithVariantNames) {
    // A scoped enumeration is an int by default, so a size of 1 holds only while a one-byte
    // underlying type is declared.
    EXPECT_EQ(sizeof(MachineType), 1u);
    EXPECT_EQ(sizeof(NativeBinaryOp), 1u);
    EXPECT_EQ(sizeof(NativeUnaryOp), 1u);
    EXPECT_EQ(sizeof(NativeCompareOp), 1u);
    EXPECT_EQ(sizeof(NativeOptimizationLevel), 1u);

    const std::vector<std::string_view> types{"Bool", "I8", "I16", "I32", "I64", "F32", "F64", "Pointer"};
    for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(name(static_cast<MachineType>(i)), types[i]);

    const std::vector<std::string_view> binary{
        "Add", "Sub", "Mul", "SignedDiv", "UnsignedDiv", "SignedRem", "UnsignedRem",
        "BitAnd", "BitOr", "BitXor", "ShiftLeft", "SignedShiftRight", "UnsignedShiftRight"};
    for (std::size_t i = 0; i < binary.size(); ++i) EXPECT_EQ(name(static_cast<NativeBinaryOp>(i)), binary[i]);

    const std::vector<std::string_view> unary{"Negate", "BitNot", "BoolNot"};
    for (std::size_t i = 0; i < unary.size(); ++i) EXPECT_EQ(name(static_cast<NativeUnaryOp>(i)), unary[i]);

    const std::vector<std::string_view> compare{
        "Equal", "NotEqual", "SignedLess", "SignedLessEqual", "SignedGreater", "SignedGreaterEqual",
        "UnsignedLess", "UnsignedLessEqual", "UnsignedGreater", "UnsignedGreaterEqual"};
    for (std::size_t i = 0; i < compare.size(); ++i) EXPECT_EQ(name(static_cast<NativeCompareOp>(i)), compare[i]);

    EXPECT_EQ(name(NativeOptimizationLevel::O0), "O0");
    EXPECT_EQ(name(NativeOptimizationLevel::O1), "O1");

    // A value outside the numbering is a broken invariant, never an out-of-range read.
    EXPECT_THROW((void)name(static_cast<MachineType>(8)), std::logic_error);
    // The last comparison sits at position 9. The value 200 still fits in the single byte, so the
    // cast keeps it and name() itself has to refuse it.
    EXPECT_THROW((void)name(static_cast<NativeCompareOp>(200)), std::logic_error);
}

TEST(NativeMirModel, InstructionAndTerminatorKindsKeepTheirOrder) {
    const std::vector<std::string_view> kinds{
        "Const", "Copy", "Binary", "Unary", "Cast", "Compare", "StackAddress", "GlobalAddress",
        "InterruptDefinition", "InterruptAddress", "TaskAddress", "AddressOffset", "Load", "Store",
        "AggregateCopy", "AggregateZero", "Call", "Intrinsic"};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(name(static_cast<NativeMirInst::Tag>(i)), kinds[i]);

    // Wrapping a payload struct picks the tag from its type. Const, Load and Intrinsic sit at
    // positions 0, 12 and 17, so the first, a middle and the last kind are checked against what an
    // instruction really holds, not just against the name table.
    EXPECT_EQ(NativeMirInst(NativeMirInst::Load{}).tag(), NativeMirInst::Tag::Load);
    EXPECT_EQ(NativeMirInst(NativeMirInst::Intrinsic{}).tag(), NativeMirInst::Tag::Intrinsic);
    EXPECT_EQ(NativeMirInst(NativeMirInst::Const{}).tag(), NativeMirInst::Tag::Const);

    const std::vector<std::string_view> terminators{"Jump", "Branch", "Return", "ReturnAggregate", "Trap",
                                                    "Unreachable"};
    for (std::size_t i = 0; i < terminators.size(); ++i)
        EXPECT_EQ(name(static_cast<NativeTerminator::Tag>(i)), terminators[i]);

    // A new block ends in Unreachable.
    EXPECT_TRUE(NativeMirBlock{}.terminator.is<NativeTerminator::Unreachable>());
    EXPECT_EQ(NativeTerminator(NativeTerminator::Trap{}).tag(), NativeTerminator::Tag::Trap);
}

TEST(NativeMirModel, IdentifiersOrderAsNumbers) {
    // The registers go in unsorted, and the set puts them in order with their own less-than.
    // Ordering by decimal text would put 12 before 3, so the expected 3, 7, 12 shows a numeric
    // comparison.
    const std::set<VirtualRegister> regs{VirtualRegister{12}, VirtualRegister{3}, VirtualRegister{7}};
    std::vector<std::uint32_t> order;
    for (const auto r : regs) order.push_back(r.value);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 7, 12}));
    EXPECT_LT(BlockId{1}, BlockId{2});
    EXPECT_EQ(StackObjectId{4}, StackObjectId{4});
}

TEST(NativeMirModel, OperandsHoldRegistersOrImmediateBitPatterns) {
    // A register converts to an operand implicitly, while an immediate has to go through the named
    // function, so a bare integer is not used as an operand here.
    const NativeValue reg = VirtualRegister{3};
    EXPECT_EQ(reg.tag(), NativeValue::Tag::Register);
    EXPECT_EQ(reg.as_register(), VirtualRegister{3});

    // All 64 bits are set to show that the immediate is kept as an unsigned pattern, neither
    // narrowed nor read as -1.
    const NativeValue imm = NativeValue::immediate(~std::uint64_t{0});
    EXPECT_EQ(imm.tag(), NativeValue::Tag::Immediate);
    EXPECT_EQ(imm.as_register(), std::nullopt);
    // The fatal ASSERT form ends the test on a null pointer, before the next line dereferences it.
    ASSERT_NE(imm.get_if<NativeValue::Immediate>(), nullptr);
    EXPECT_EQ(imm.get_if<NativeValue::Immediate>()->value, 18446744073709551615ull);
    EXPECT_NE(reg, imm);
}

TEST(NativeMirModel, ValueWidths) {
    // The pointer width is an input because only the Pointer rows depend on it: 4 gives 4 bytes
    // and 8 gives 8. I64 and F64 are paired with 4 to show that they stay 8 bytes wide on a narrow
    // target.
    struct Row {
        MachineType type;
        std::uint8_t pointer_bytes;
        std::uint32_t bytes;
    };
    const std::vector<Row> rows{
        {MachineType::Bool, 4, 1}, {MachineType::I8, 8, 1},      {MachineType::I16, 4, 2},
        {MachineType::I32, 8, 4},  {MachineType::F32, 8, 4},     {MachineType::I64, 4, 8},
        {MachineType::F64, 4, 8},  {MachineType::Pointer, 4, 4}, {MachineType::Pointer, 8, 8},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(value_bytes(row.type, row.pointer_bytes), row.bytes) << name(row.type);
    }
}

TEST(NativeMirModel, ErrorsCarryMessageAndCodeOnly) {
    // The position is ordinary message text here; make() stores both strings as given.
    const auto error = NativeMirError::make("native MIR does not yet represent x at 3:5", "E_NATIVE_MIR_UNSUPPORTED");
    EXPECT_EQ(error.message, "native MIR does not yet represent x at 3:5");
    EXPECT_EQ(error.code, "E_NATIVE_MIR_UNSUPPORTED");
    // A layout failure's own code passes through unchanged.
    EXPECT_EQ(NativeMirError::make("m", "E_LAYOUT_OVERFLOW").code, "E_LAYOUT_OVERFLOW");
}

TEST(NativeMirModel, OptimizationLevelTextIsExact) {
    EXPECT_EQ(parse_optimization_level("0"), NativeOptimizationLevel::O0);
    EXPECT_EQ(parse_optimization_level("1"), NativeOptimizationLevel::O1);
    // These near misses rule out a lenient parse: "01" would pass as a number, " 1" and "1 " would
    // pass after trimming, and "O1" is the level's printed name rather than its option text.
    for (const std::string_view bad : {"2", "", "01", "O1", " 1", "1 "}) {
        const auto level = parse_optimization_level(bad);
        // The error may be read only when no value is held, so this check must be fatal.
        ASSERT_FALSE(level.has_value()) << bad;
        EXPECT_EQ(level.error().code, "E_NATIVE_OPT_LEVEL");
        EXPECT_EQ(level.error().message,
                  "unsupported native optimization level '" + std::string(bad) + "'; expected 0 or 1");
    }
    // The explicit length makes a one-byte view of a control character. The message must show it
    // as the four visible characters \x01 rather than emit the raw byte.
    EXPECT_EQ(parse_optimization_level(std::string_view("\x01", 1)).error().message,
              "unsupported native optimization level '\\x01'; expected 0 or 1");
}

// A refusal gains the position of its construct once; other errors, and a span of line 0 (no
// position known), leave the error as it was.
TEST(NativeMirModel, RefusalsGainTheirSourcePositionOnce) {
    // The span is the position offered to the error, and the message is the full text expected
    // afterwards.
    struct Case {
        std::string name;
        NativeMirError error;
        Span span;
        std::string message;
    };
    const std::string refusal = "QUARN64 selector does not yet support stack native call arguments";
    // Only E_NATIVE_MIR_UNSUPPORTED counts as a refusal. A message already ending in " at 3:5"
    // keeps that position although 7:12 is offered, so a second call further out cannot replace
    // the first position. The endings "4096" and "ratio 4:3" guard the detection: digits, or even
    // a number pair, are not a position without the " at " before them.
    const std::vector<Case> cases = {
        {"a refusal", NativeMirError::make(refusal, "E_NATIVE_MIR_UNSUPPORTED"), Span{7, 12}, refusal + " at 7:12"},
        {"a refusal with a position",
         NativeMirError::make(refusal + " at 3:5", "E_NATIVE_MIR_UNSUPPORTED"), Span{7, 12}, refusal + " at 3:5"},
        {"a refusal ending in a number",
         NativeMirError::make("QUARN32 selector does not yet support aggregate zero larger than 4096",
                              "E_NATIVE_MIR_UNSUPPORTED"),
         Span{2, 1}, "QUARN32 selector does not yet support aggregate zero larger than 4096 at 2:1"},
        {"a refusal ending in a ratio",
         NativeMirError::make("QUARN32 selector does not yet support ratio 4:3", "E_NATIVE_MIR_UNSUPPORTED"),
         Span{2, 1}, "QUARN32 selector does not yet support ratio 4:3 at 2:1"},
        {"no position known", NativeMirError::make(refusal, "E_NATIVE_MIR_UNSUPPORTED"), Span{0, 0}, refusal},
        {"another code", NativeMirError::make("branch references an unselected block", "E_NATIVE_SELECT_X86_64"),
         Span{7, 12}, "branch references an unselected block"},
    };
    for (const auto& c : cases) {
        // The result is a separate error, so the code can be compared with the untouched input:
        // adding a position must not change it.
        const NativeMirError located = at_source_position(c.error, c.span);
        EXPECT_EQ(located.message, c.message) << c.name;
        EXPECT_EQ(located.code, c.error.code) << c.name;
    }
}

}  // namespace
