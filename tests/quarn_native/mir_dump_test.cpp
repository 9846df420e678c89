// The native MIR text dump, compared in full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mir_builder.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace {

using namespace mir_test;

// Hand-builds MIR values and compares their printed text with literal strings, so a change in
// spelling, field order, spacing or number format fails a test. Two printers are exercised: dump()
// on a project or function, which adds headers, indentation and instruction positions, and
// debug_text() on a single instruction or terminator. The table tests tie them together by
// printing a row alone and then finding the same text inside a function made by FunctionBuilder.
// The tests share no state, and they set fields such as instance and entry directly on the built
// function before dumping it.
TEST(NativeMirDump, EmptyProjectIsTheHeaderAlone) {
    NativeMirProject project;
    project.pointer_bytes = 4;
    EXPECT_EQ(project.dump(), "native-mir pointer-bytes=4 globals=0\n");
    project.pointer_bytes = 8;
    EXPECT_EQ(project.dump(), "native-mir pointer-bytes=8 globals=0\n");
}

TEST(NativeMirDump, GlobalsFunctionsBlocksInstructionsAndTerminators) {
    NativeMirProject project;
    project.pointer_bytes = 4;
    // The initializer bytes are printed only as a count. This global has an empty list and a size
    // of 4, which gives initialized=0 beside size=4, while the next one holds a single zero byte
    // and gives initialized=1. The byte values themselves do not reach the dump.
    project.globals.push_back(NativeMirGlobal{"g", {}, 4, 4, true});
    project.globals.push_back(NativeMirGlobal{"str.0", {0}, 1, 1, false});

    // The two machine types give vregs=2, and the three block() calls number themselves b0, b1 and
    // b2. The last block gets no end() call, so it keeps the builder's default terminator and must
    // print as Unreachable.
    auto function = FunctionBuilder("f", {MT::I64, MT::Bool})
                        .block()
                        .inst(I::Const{v(0), ~std::uint64_t{0}, MT::I64}, Span{3, 5})
                        .inst(I::Compare{v(1), NativeCompareOp::UnsignedLess, r(0), imm(7), MT::I64}, Span{4, 12})
                        .end(T::Branch{r(1), b(1), b(2)})
                        .block()
                        .end(T::Trap{})
                        .block()
                        .build();
    // The instance must be set before push_back, because the project stores its own copy and a
    // later change to this local would not show in the dump.
    function.instance = 3;
    project.functions.push_back(function);
    auto second = FunctionBuilder("h", {}).block().end(T::Return{std::nullopt}).build();
    // Stack objects appear only as the count in the function header. The size, alignment and flag
    // given here have no counterpart in the expected text.
    second.stack_objects.push_back(NativeStackObject{StackObjectId{0}, 8, 4, true});
    project.functions.push_back(second);

    // Instructions end with their span as " @ 3:5", while terminators carry no position. Constants
    // print as unsigned decimals, so all 64 bits set read 18446744073709551615 and not -1.
    const std::string expected =
        "native-mir pointer-bytes=4 globals=2\n"
        "global g size=4 align=4 initialized=0 mutable=true\n"
        "global str.0 size=1 align=1 initialized=1 mutable=false\n"
        "function f instance=3 vregs=2 stack-objects=0 entry=b0\n"
        "  b0:\n"
        "    Const { destination: VirtualRegister(0), value: 18446744073709551615, ty: I64 } @ 3:5\n"
        "    Compare { destination: VirtualRegister(1), op: UnsignedLess, left: Register(VirtualRegister(0)), "
        "right: Immediate(7), ty: I64 } @ 4:12\n"
        "    Branch { condition: Register(VirtualRegister(1)), then_block: BlockId(1), else_block: BlockId(2) }\n"
        "  b1:\n"
        "    Trap\n"
        "  b2:\n"
        "    Unreachable\n"
        "function h instance=0 vregs=0 stack-objects=1 entry=b0\n"
        "  b0:\n"
        "    Return(None)\n";
    EXPECT_EQ(project.dump(), expected);

    // The project dump is the header, the globals and the function dumps appended.
    EXPECT_EQ(project.functions[1].dump(),
              "function h instance=0 vregs=0 stack-objects=1 entry=b0\n  b0:\n    Return(None)\n");
    // Passes only if the function dumps follow each other in list order with nothing between or
    // after them, so a blank line or separator added by the project dump would fail here.
    EXPECT_TRUE(expected.ends_with(project.functions[0].dump() + project.functions[1].dump()));
}

TEST(NativeMirDump, EveryInstructionKind) {
    using quarn_hir::HirIntrinsic;
    // Shared by the call rows below. It prints as bytes: 8, alignment: 4, wrapped in Some(...)
    // where the field is optional.
    const NativeAggregateLayout layout{8, 4};
    // The text is the bare instruction, without the indentation and position that a function dump
    // adds, so that one string can serve both checks in the loop.
    struct Row {
        NativeMirInst inst;
        std::string text;
    };
    // Operands that may be a register or a constant print their case, as in
    // Register(VirtualRegister(0)) or Immediate(1), while fields that can only be registers print
    // VirtualRegister(n) directly. Optional fields print Some(...) or None. Signedness shows in
    // the numbers: a displacement prints as -8, and a byte count of 4294967295 stays positive.
    const std::vector<Row> rows{
        {I::Const{v(0), 18446744073709551615ull, MT::I64},
         "Const { destination: VirtualRegister(0), value: 18446744073709551615, ty: I64 }"},
        {I::Copy{v(1), v(12), MT::Pointer}, "Copy { destination: VirtualRegister(1), source: VirtualRegister(12), ty: Pointer }"},
        {I::Binary{v(2), NativeBinaryOp::Add, r(0), imm(1), MT::I32},
         "Binary { destination: VirtualRegister(2), op: Add, left: Register(VirtualRegister(0)), right: Immediate(1), ty: I32 }"},
        {I::Unary{v(3), NativeUnaryOp::BoolNot, r(2), MT::Bool},
         "Unary { destination: VirtualRegister(3), op: BoolNot, value: Register(VirtualRegister(2)), ty: Bool }"},
        {I::Cast{v(4), v(3), MT::I8, MT::I32, true},
         "Cast { destination: VirtualRegister(4), value: VirtualRegister(3), from: I8, to: I32, signed: true }"},
        {I::Compare{v(5), NativeCompareOp::SignedGreaterEqual, imm(0), r(4), MT::I16},
         "Compare { destination: VirtualRegister(5), op: SignedGreaterEqual, left: Immediate(0), right: Register(VirtualRegister(4)), ty: I16 }"},
        {I::StackAddress{v(6), StackObjectId{2}}, "StackAddress { destination: VirtualRegister(6), object: StackObjectId(2) }"},
        {I::GlobalAddress{v(6), "counter"}, "GlobalAddress { destination: VirtualRegister(6), symbol: \"counter\" }"},
        {I::InterruptDefinition{InterruptClass::NoErrorCodeCpl3Transition},
         "InterruptDefinition { class: NoErrorCodeCpl3Transition }"},
        {I::InterruptAddress{v(1), 8, "isr", InterruptClass::ErrorCode},
         "InterruptAddress { destination: VirtualRegister(1), vector: 8, symbol: \"isr\", class: ErrorCode }"},
        {I::InterruptAddress{v(1), 255, "isr", InterruptClass::NoErrorCode},
         "InterruptAddress { destination: VirtualRegister(1), vector: 255, symbol: \"isr\", class: NoErrorCode }"},
        {I::TaskAddress{v(1), "worker"}, "TaskAddress { destination: VirtualRegister(1), symbol: \"worker\" }"},
        {I::AddressOffset{v(7), v(5), v(6), 4, -8},
         "AddressOffset { destination: VirtualRegister(7), base: VirtualRegister(5), index: Some(VirtualRegister(6)), scale: 4, displacement: -8 }"},
        {I::AddressOffset{v(7), v(5), std::nullopt, 1, 2147483647},
         "AddressOffset { destination: VirtualRegister(7), base: VirtualRegister(5), index: None, scale: 1, displacement: 2147483647 }"},
        {I::Load{v(4), v(3), MT::I32, false},
         "Load { destination: VirtualRegister(4), address: VirtualRegister(3), ty: I32, volatile: false }"},
        {I::Store{v(3), v(4), MT::F64, true},
         "Store { address: VirtualRegister(3), value: VirtualRegister(4), ty: F64, volatile: true }"},
        {I::AggregateCopy{v(1), v(2), 24, 8},
         "AggregateCopy { destination: VirtualRegister(1), source: VirtualRegister(2), bytes: 24, alignment: 8 }"},
        {I::AggregateZero{v(1), 4294967295u, 1},
         "AggregateZero { destination: VirtualRegister(1), bytes: 4294967295, alignment: 1 }"},
        {I::Call{v(9), NativeCallee::Direct{"f"}, {v(1)}, {std::nullopt}, CallConvention::Quarn, MT::I32, std::nullopt},
         "Call { destination: Some(VirtualRegister(9)), callee: Direct { symbol: \"f\" }, arguments: [VirtualRegister(1)], "
         "argument_aggregates: [None], convention: Quarn, result: Some(I32), aggregate_result: None }"},
        {I::Call{v(2), NativeCallee::Closure{v(0), v(1)}, {}, {}, CallConvention::C, std::nullopt, layout},
         "Call { destination: Some(VirtualRegister(2)), callee: Closure { code: VirtualRegister(0), environment: VirtualRegister(1) }, "
         "arguments: [], argument_aggregates: [], convention: C, result: None, aggregate_result: Some(NativeAggregateLayout { bytes: 8, alignment: 4 }) }"},
        {I::Call{std::nullopt, NativeCallee::Indirect{v(3)}, {v(4), v(5)}, {layout, std::nullopt}, CallConvention::Quarn,
                 std::nullopt, std::nullopt},
         "Call { destination: None, callee: Indirect { address: VirtualRegister(3) }, arguments: [VirtualRegister(4), VirtualRegister(5)], "
         "argument_aggregates: [Some(NativeAggregateLayout { bytes: 8, alignment: 4 }), None], convention: Quarn, result: None, aggregate_result: None }"},
        {I::Intrinsic{std::nullopt, HirIntrinsic::CpuHlt, {}, std::nullopt, true},
         "Intrinsic { destination: None, intrinsic: CpuHlt, arguments: [], result: None, volatile: true }"},
        {I::Intrinsic{v(2), HirIntrinsic::IoIn8, {v(1)}, MT::I8, true},
         "Intrinsic { destination: Some(VirtualRegister(2)), intrinsic: IoIn8, arguments: [VirtualRegister(1)], result: Some(I8), volatile: true }"},
    };
    for (const auto& row : rows) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run
        // reports every wrong kind.
        EXPECT_EQ(debug_text(row.inst), row.text);
        // The same text in a function dump, followed by the position.
        auto function = FunctionBuilder("f", {}).block().inst(row.inst, Span{12, 40}).build();
        const std::string dumped = function.dump();
        // The newline and four spaces in front and the position and newline behind pin the whole
        // line, so extra text on either side is caught. The function declares no registers
        // although the rows use numbers up to 12; the dump prints them without checking them
        // against the declared types.
        EXPECT_NE(dumped.find("\n    " + row.text + " @ 12:40\n"), std::string::npos) << dumped;
    }
}

TEST(NativeMirDump, EveryTerminatorKind) {
    // Jump and Return print their single value in parentheses, Branch and ReturnAggregate print
    // named fields in braces, and Trap and Unreachable print the bare name. A branch with equal
    // targets still prints both.
    const std::vector<std::pair<NativeTerminator, std::string>> rows{
        {T::Jump{b(1)}, "Jump(BlockId(1))"},
        {T::Branch{imm(1), b(1), b(2)}, "Branch { condition: Immediate(1), then_block: BlockId(1), else_block: BlockId(2) }"},
        {T::Branch{r(3), b(12), b(12)},
         "Branch { condition: Register(VirtualRegister(3)), then_block: BlockId(12), else_block: BlockId(12) }"},
        {T::Return{std::nullopt}, "Return(None)"},
        {T::Return{v(4)}, "Return(Some(VirtualRegister(4)))"},
        {T::ReturnAggregate{v(5), NativeAggregateLayout{8, 4}},
         "ReturnAggregate { source: VirtualRegister(5), layout: NativeAggregateLayout { bytes: 8, alignment: 4 } }"},
        {T::Trap{}, "Trap"},
        {T::Unreachable{}, "Unreachable"},
    };
    for (const auto& [terminator, text] : rows) {
        EXPECT_EQ(debug_text(terminator), text);
        const auto function = FunctionBuilder("f", {}).block().end(terminator).build();
        // The full comparison also proves that no position follows a terminator. The vregs count
        // comes from the declared types, not from use: Return{v(4)} still prints vregs=0.
        EXPECT_EQ(function.dump(), "function f instance=0 vregs=0 stack-objects=0 entry=b0\n  b0:\n    " + text + "\n");
    }
}

TEST(NativeMirDump, SymbolsAreQuotedWithEscapes) {
    // Each pair is the raw symbol and its printed form, surrounding quotes included. The third row
    // passes the length 5 explicitly because construction from the literal alone would stop at the
    // NUL and leave just "nul"; the NUL must come out as a backslash and a zero.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"", "\"\""},
    };
    for (const auto& [symbol, quoted] : rows) {
        // Symbols are printed both by instructions and by direct callees, so each is checked
        // through both; escaping in one place only would fail the other check.
        EXPECT_EQ(debug_text(I::GlobalAddress{v(0), symbol}),
                  "GlobalAddress { destination: VirtualRegister(0), symbol: " + quoted + " }");
        EXPECT_EQ(debug_text(I::Call{std::nullopt, NativeCallee::Direct{symbol}, {}, {}, CallConvention::C, std::nullopt,
                                     std::nullopt}),
                  "Call { destination: None, callee: Direct { symbol: " + quoted +
                      " }, arguments: [], argument_aggregates: [], convention: C, result: None, aggregate_result: None }");
    }
}

TEST(NativeMirDump, CountsEveryRegisterAndShowsTheEntry) {
    // Five types but two parameters: the header must show vregs=5, and the parameters are not
    // printed at all. The only block gets the explicit id 4 while standing at position 0, which
    // separates printing by id from printing by position.
    auto function = FunctionBuilder("closure.1", {MT::Pointer, MT::I32, MT::Pointer, MT::I32, MT::I64})
                        .params({0, 1})
                        .block(4)
                        .end(T::Return{std::nullopt})
                        .build();
    // The entry is a block id, not an index. It is set by hand because the other functions here
    // show b0 as the entry, and this one has no b0.
    function.entry = b(4);
    // The largest 32-bit unsigned value, which would print as -1 if the instance were treated as
    // signed.
    function.instance = 4294967295u;
    EXPECT_EQ(function.dump(),
              "function closure.1 instance=4294967295 vregs=5 stack-objects=0 entry=b4\n  b4:\n    Return(None)\n");
}

}  // namespace
