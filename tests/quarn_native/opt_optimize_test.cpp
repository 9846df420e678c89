// The optimiser: O0, unreachable blocks, bounds-check reuse, copy forwarding, folding inside the
// driver and dead-instruction removal; and the allocation of the optimised slice loop.
#include "quarn_native/opt/optimize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mir_builder.hpp"
#include "quarn_native/opt/regalloc.hpp"

namespace {

using namespace mir_test;
using Op = NativeBinaryOp;
using Level = NativeOptimizationLevel;

// Gives the whole function as text, so a comparison covers the header, block order, spans and
// terminators as well as the instructions.
std::string lines_of(const NativeMirFunction& function) { return function.dump(); }

// Wraps the function in a project of its own, runs O1 and returns a copy of the result. A failure
// is recorded with its message but does not stop the test, so the caller then goes on with
// whatever function the project still holds. Pointers default to 4 bytes, which fits the slice
// layout used below.
NativeMirFunction optimized(NativeMirFunction function, std::uint8_t pointer_bytes = 4) {
    auto project = project_of({std::move(function)}, pointer_bytes);
    const auto result = project.optimize(Level::O1);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return project.functions.at(0);
}

// Lists the ids in stored order. Blocks keep their ids when others are removed, so the list shows
// both which blocks survived and whether their order changed.
std::vector<std::uint32_t> block_ids(const NativeMirFunction& function) {
    std::vector<std::uint32_t> ids;
    for (const auto& block : function.blocks) ids.push_back(block.id.value);
    return ids;
}

// Address of the second word of a slice descriptor. The data pointer is at offset 0, where b4
// loads it, and the length follows at offset 4, so this holds only for 4-byte pointers.
I::AddressOffset length_word(std::uint32_t destination, std::uint32_t base) {
    return I::AddressOffset{v(destination), v(base), std::nullopt, 1, 4};
}

// The left side is fixed to v2, the loop index, so the checks in b1 and b2 test the same value and
// differ only in the register that holds the length.
I::Compare in_bounds(std::uint32_t destination, std::uint32_t length) {
    return I::Compare{v(destination), NativeCompareOp::UnsignedLess, r(2), r(length), MT::Pointer};
}

// `while i < len(v): total = total + v[i]` over a slice local v in stack object o0, as lowering
// gives it: v0 the slice parameter, v1 total, v2 i. `exact_check` false puts a fifth instruction
// into the repeated check of b2; `then_twice` makes b1's check branch to b2 on both sides.
NativeMirFunction slice_sum(bool exact_check = true, bool then_twice = false) {
    // One type for each of v0 to v20. v20 is written only when `exact_check` is false, but its
    // entry is there in both forms.
    std::vector<MT> types{MT::Pointer, MT::I32, MT::Pointer, MT::Pointer, MT::I32, MT::Pointer, MT::Pointer,
                          MT::Pointer, MT::Pointer, MT::Bool,  MT::Pointer, MT::Pointer, MT::Pointer, MT::Bool,
                          MT::Pointer, MT::Pointer, MT::I32,   MT::I32,     MT::Pointer, MT::Pointer, MT::I32};
    FunctionBuilder builder("sum", types);
    // Object o0 holds the 8-byte descriptor: data pointer and length, 4 bytes each.
    builder.params({0}).result(MT::I32).stack_object(8, 4);
    // b0 copies the descriptor into o0 and sets total and i to zero. Each zero goes through a
    // temporary (v4, v5) and a Copy, which gives copy forwarding something to collapse.
    builder.block()
        .inst(I::StackAddress{v(3), StackObjectId{0}})
        .inst(I::AggregateCopy{v(3), v(0), 8, 4})
        .inst(I::Const{v(4), 0, MT::I32})
        .inst(I::Copy{v(1), v(4), MT::I32})
        .inst(I::Const{v(5), 0, MT::Pointer})
        .inst(I::Copy{v(2), v(5), MT::Pointer})
        .end(T::Jump{b(1)});
    // b1 is the loop condition: it loads the length from o0 and compares i with it. In the normal
    // form b2 is entered only when i is below the length.
    builder.block()
        .inst(I::StackAddress{v(6), StackObjectId{0}})
        .inst(length_word(7, 6))
        .inst(I::Load{v(8), v(7), MT::Pointer, false})
        .inst(in_bounds(9, 8))
        .end(T::Branch{r(9), b(2), then_twice ? b(2) : b(3)});
    // b2 repeats b1's check with fresh registers v10 to v13. Nothing between the two writes i or
    // o0, so the second comparison must give the same answer as the first.
    builder.block();
    // The value is never read. It is there only to make the block five instructions long.
    if (!exact_check) builder.inst(I::Const{v(20), 7, MT::I32});
    builder.inst(I::StackAddress{v(10), StackObjectId{0}})
        .inst(length_word(11, 10))
        .inst(I::Load{v(12), v(11), MT::Pointer, false})
        .inst(in_bounds(13, 12))
        .end(T::Branch{r(13), b(4), b(5)});
    // b3 is the loop exit and returns the total.
    builder.block().end(T::Return{v(1)});
    // b4 is the loop body. It loads the data pointer through v10, which b2 defines, so b2 can be
    // skipped only if this use is redirected to an equal address such as v6. The total and i are
    // each computed into a temporary and then copied back.
    builder.block()
        .inst(I::Load{v(14), v(10), MT::Pointer, false})
        .inst(I::AddressOffset{v(15), v(14), v(2), 4, 0})
        .inst(I::Load{v(16), v(15), MT::I32, false})
        .inst(I::Binary{v(17), Op::Add, r(1), r(16), MT::I32})
        .inst(I::Copy{v(1), v(17), MT::I32})
        .inst(I::Const{v(18), 1, MT::Pointer})
        .inst(I::Binary{v(19), Op::Add, r(2), r(18), MT::Pointer})
        .inst(I::Copy{v(2), v(19), MT::Pointer})
        .end(T::Jump{b(1)});
    // b5 is the failure side of the repeated check. Once that check is gone, nothing reaches it.
    builder.block().end(T::Trap{});
    return builder.build();
}

// Runs the passes together on the full loop. b1 branches straight to b4, so b2 and b5 disappear,
// and b4's first Load uses v6 instead of v10. The adds write v1 and v2 directly, and the constant
// step v18 becomes Immediate(1). A collapsed pair keeps the span of the instruction that computes
// the value: total's zero is at 3:1, from the Const, not at 4:1, from its Copy.
TEST(Optimiser, ReusesTheImmediateSuccessorsBoundsCheckInTheSliceLoop) {
    const NativeMirFunction function = optimized(slice_sum());
    EXPECT_EQ(lines_of(function),
              "function sum instance=0 vregs=21 stack-objects=1 entry=b0\n"
              "  b0:\n"
              "    StackAddress { destination: VirtualRegister(3), object: StackObjectId(0) } @ 1:1\n"
              "    AggregateCopy { destination: VirtualRegister(3), source: VirtualRegister(0), bytes: 8, alignment: 4 } @ 2:1\n"
              "    Const { destination: VirtualRegister(1), value: 0, ty: I32 } @ 3:1\n"
              "    Const { destination: VirtualRegister(2), value: 0, ty: Pointer } @ 5:1\n"
              "    Jump(BlockId(1))\n"
              "  b1:\n"
              "    StackAddress { destination: VirtualRegister(6), object: StackObjectId(0) } @ 1:1\n"
              "    AddressOffset { destination: VirtualRegister(7), base: VirtualRegister(6), index: None, scale: 1, displacement: 4 } @ 2:1\n"
              "    Load { destination: VirtualRegister(8), address: VirtualRegister(7), ty: Pointer, volatile: false } @ 3:1\n"
              "    Compare { destination: VirtualRegister(9), op: UnsignedLess, left: Register(VirtualRegister(2)), right: Register(VirtualRegister(8)), ty: Pointer } @ 4:1\n"
              "    Branch { condition: Register(VirtualRegister(9)), then_block: BlockId(4), else_block: BlockId(3) }\n"
              "  b3:\n"
              "    Return(Some(VirtualRegister(1)))\n"
              "  b4:\n"
              "    Load { destination: VirtualRegister(14), address: VirtualRegister(6), ty: Pointer, volatile: false } @ 1:1\n"
              "    AddressOffset { destination: VirtualRegister(15), base: VirtualRegister(14), index: Some(VirtualRegister(2)), scale: 4, displacement: 0 } @ 2:1\n"
              "    Load { destination: VirtualRegister(16), address: VirtualRegister(15), ty: I32, volatile: false } @ 3:1\n"
              "    Binary { destination: VirtualRegister(1), op: Add, left: Register(VirtualRegister(1)), right: Register(VirtualRegister(16)), ty: I32 } @ 4:1\n"
              "    Binary { destination: VirtualRegister(2), op: Add, left: Register(VirtualRegister(2)), right: Immediate(1), ty: Pointer } @ 7:1\n"
              "    Jump(BlockId(1))\n");

    // The optimised loop under the i686 policy. Intervals: v0 (0,1), v3 (0,1), v1 (2,16),
    // v2 (3,16), v6 (5,11), v7 (6,7), v8 (7,8), v9 (8,9), v14 (11,12), v15 (12,13), v16 (13,14).
    const RegisterPolicy i686{{3, 6, 7}, {{6, 7}}, {}, 4, 4};
    // Three registers serve the loop. v1 and v2 live to the end and take ebx and esi once v0 and
    // v3 have ended at 1. v6 holds edi from 5 to 11, so v7, v8 and v9 go to the stack. v14 starts
    // at 11, where v6 is still ending, so it goes there too. v15 starts at 12 and gets edi, which
    // it holds through 13, and that sends v16 to the stack.
    const auto allocation = allocate_registers(function, i686, Level::O1);
    ASSERT_TRUE(allocation);
    using Loc = RegisterLocation;
    const Loc ebx = Loc::Register{3}, esi = Loc::Register{6}, edi = Loc::Register{7}, slot0 = Loc::Stack{0};
    // A slot is reused at the position where its holder ends; a register only after it.
    EXPECT_EQ(allocation->locations, (std::map<VirtualRegister, Loc>{{v(0), ebx},
                                                                     {v(1), ebx},
                                                                     {v(2), esi},
                                                                     {v(3), esi},
                                                                     {v(6), edi},
                                                                     {v(7), slot0},
                                                                     {v(8), slot0},
                                                                     {v(9), slot0},
                                                                     {v(14), slot0},
                                                                     {v(15), edi},
                                                                     {v(16), slot0}}));
    // Five registers share the one slot because their intervals at most touch: v7 ends at 7, just
    // where v8 begins.
    EXPECT_EQ(allocation->stack_slots, 1u);
}

// Both inputs come close to the reusable pattern. The fifth instruction is dead, yet it is enough
// to keep the second check. When both sides of b1's Branch lead to b2, arriving there says nothing
// about whether i was in bounds, so b2 must test it again.
TEST(Optimiser, LeavesBoundsChecksThatAreNotExactRepeats) {
    // A fifth instruction in the repeated check; a successor reached twice by one Branch.
    for (const auto& [what, input] : {std::pair{"five instructions", slice_sum(false)},
                                      std::pair{"both targets", slice_sum(true, true)}}) {
        const NativeMirFunction function = optimized(input);
        // The lines below index blocks 1 and 2 directly, so a shorter list has to stop the test
        // here.
        ASSERT_GE(function.blocks.size(), 3u) << what;
        const auto* branch = function.blocks[1].terminator.get_if<T::Branch>();
        ASSERT_NE(branch, nullptr) << what;
        // b1 must still enter b2 rather than jump past it to b4.
        EXPECT_EQ(branch->then_block, b(2)) << what;
        EXPECT_EQ(function.blocks[2].id, b(2)) << what;
        // b4 still loads the descriptor through b2's address.
        for (const auto& block : function.blocks) {
            // Looked up by id because the position varies: b4 is at index 4 in the first case and
            // at index 3 in the second, where b3 has been removed.
            if (block.id != b(4)) continue;
            const auto* first = block.instructions.front().inst.get_if<I::Load>();
            ASSERT_NE(first, nullptr) << what;
            // v10 is defined in b2, so this Load is valid only while b2 stays on the path. Seeing
            // v6 here would mean that the check had been reused after all.
            EXPECT_EQ(first->address, v(10)) << what;
        }
    }
    // Nothing is unreachable in the five-instruction form, so all six blocks remain.
    EXPECT_EQ(block_ids(optimized(slice_sum(false))), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    // With both sides to b2, b3 is unreachable; b2 stays.
    EXPECT_EQ(block_ids(optimized(slice_sum(true, true))), (std::vector<std::uint32_t>{0, 1, 2, 4, 5}));
}

// Tests the matcher on its own, on blocks no pass has touched. With `true` the block must consist
// of the four check instructions and nothing more; with `false` other instructions may come before
// them.
TEST(Optimiser, RecognisesBoundsChecksByShape) {
    const NativeMirFunction function = slice_sum();
    const auto check = stack_bounds_check(function.blocks[1], true);
    ASSERT_TRUE(check);
    // The match reports what a caller needs to compare two checks: the index v2, the address
    // register v6, the object o0 and the two branch targets.
    EXPECT_EQ(*check, (StackBoundsCheck{v(2), v(6), StackObjectId{0}, 4, b(2), b(3)}));
    EXPECT_FALSE(stack_bounds_check(function.blocks[4], false));  // b4 ends in a Jump
    // The same block is tried with both flag values. The extra Const in front makes it fail the
    // exact form and pass the loose one.
    const NativeMirFunction longer = slice_sum(false);
    EXPECT_FALSE(stack_bounds_check(longer.blocks[2], true));
    EXPECT_TRUE(stack_bounds_check(longer.blocks[2], false));
}

// Each part of the input is something O1 would act on: the Add could fold to 5, its result is
// never read, and the second block has no way in.
TEST(Optimiser, O0OnlyValidates) {
    // An unreachable block, foldable constants and a dead Add: all stay at O0.
    auto project = project_of({FunctionBuilder("f", {MT::I32, MT::I32})
                                   .result(MT::I32)
                                   .block()
                                   .inst(I::Const{v(0), 2, MT::I32})
                                   .inst(I::Binary{v(1), Op::Add, r(0), imm(3), MT::I32})
                                   .end(T::Return{v(0)})
                                   .block()
                                   .end(T::Jump{b(0)})
                                   .build()});
    const std::string before = project.dump();
    // Goes through the free function, while the other tests call the member `project.optimize`.
    ASSERT_TRUE(optimize(project, Level::O0));
    EXPECT_EQ(project.dump(), before);
}

// v7 has no entry in the type table, which holds v0 alone. The second block is unreachable and
// would be removed at O1, so equality shows that no pass left its mark on the project before the
// error was returned.
TEST(Optimiser, AFailedValidationLeavesTheProjectUntouched) {
    auto project = project_of({FunctionBuilder("f", {MT::I32})
                                   .block()
                                   .inst(I::Copy{v(0), v(7), MT::I32})
                                   .end(T::Return{})
                                   .block()
                                   .end(T::Trap{})
                                   .build()});
    const NativeMirProject before = project;
    const auto result = project.optimize(Level::O1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "E_NATIVE_MIR_REGISTER");
    EXPECT_EQ(project, before);
}

// Calls the pass directly, so folding and forwarding cannot change the graph first. Both sides of
// b3's Branch name b2, which must be kept once and not listed twice.
TEST(Optimiser, RemovesUnreachableBlocksKeepingTheirOrder) {
    // b3 is the entry; b0 is reached from b2, b1 never.
    auto function = FunctionBuilder("f", {MT::Bool})
                        .params({0})
                        .block(0)
                        .end(T::Return{})
                        .block(1)
                        .end(T::Jump{b(0)})
                        .block(2)
                        .end(T::Jump{b(0)})
                        .block(3)
                        .end(T::Branch{r(0), b(2), b(2)})
                        .build();
    // The entry is set by hand to the last block, so a pass that assumed the first stored block is
    // the entry would keep the wrong set.
    function.entry = b(3);
    remove_unreachable_blocks(function);
    // The walk meets the blocks as 3, 2, 0, but the result keeps stored order. b1 jumps to b0, yet
    // an edge out of a block does not make that block reachable.
    EXPECT_EQ(block_ids(function), (std::vector<std::uint32_t>{0, 2, 3}));
}

// The condition is the constant 0, so the Branch becomes a Jump to its else side, b2.
TEST(Optimiser, FoldsBranchesButKeepsTheOtherTarget) {
    const auto function = optimized(FunctionBuilder("f", {MT::Bool})
                                        .block()
                                        .inst(I::Const{v(0), 0, MT::Bool})
                                        .end(T::Branch{r(0), b(1), b(2)})
                                        .block()
                                        .end(T::Return{})
                                        .block()
                                        .end(T::Trap{})
                                        .build());
    EXPECT_EQ(debug_text(function.blocks[0].terminator), "Jump(BlockId(2))");
    // b1 has lost its only predecessor but is still present: unreachable blocks are not swept
    // again after a Branch folds. Code that reads O1 output must therefore accept blocks without
    // predecessors.
    EXPECT_EQ(block_ids(function), (std::vector<std::uint32_t>{0, 1, 2}));
    // The Const was read only by the folded Branch, and is not live out: it goes.
    EXPECT_TRUE(function.blocks[0].instructions.empty());
}

// One O1 run on a single-block function. Only the instructions of b0 are compared, not its
// terminator.
struct RowCase {
    std::string what;
    NativeMirFunction function;
    std::vector<std::string> expected;  // debug lines of b0 after O1
};

// The rows come in pairs that mark where a rewrite applies and where it must stop. A Copy is
// folded into the instruction before it by giving that instruction the Copy's destination, which
// works only if nobody else needs the old one.
TEST(Optimiser, ForwardsCopiesAndRemovesDeadInstructions) {
    // Only three fields are set; the rest keep their defaults, which the expected text spells out
    // as no arguments and the Quarn convention.
    I::Call call;
    call.destination = v(2);
    call.callee = NativeCallee::Direct{"g"};
    call.result = MT::I32;
    std::vector<RowCase> rows;
    // v1 and v2 are each read once, by the next Copy, so the whole chain collapses and the Mul
    // writes v3 itself.
    rows.push_back({"op, Copy, Copy collapse into the op",
                    FunctionBuilder("f", {MT::I32, MT::I32, MT::I32, MT::I32})
                        .params({0})
                        .result(MT::I32)
                        .block()
                        .inst(I::Binary{v(1), Op::Mul, r(0), r(0), MT::I32})
                        .inst(I::Copy{v(2), v(1), MT::I32})
                        .inst(I::Copy{v(3), v(2), MT::I32})
                        .end(T::Return{v(3)})
                        .build(),
                    {"Binary { destination: VirtualRegister(3), op: Mul, left: Register(VirtualRegister(0)), right: "
                     "Register(VirtualRegister(0)), ty: I32 }"}});
    // v0 has a single reader here too, so it is the kind of instruction, not the number of uses,
    // that keeps this Copy.
    rows.push_back({"a Copy after TaskAddress stays",
                    FunctionBuilder("f", {MT::Pointer, MT::Pointer})
                        .result(MT::Pointer)
                        .block()
                        .inst(I::TaskAddress{v(0), "task"})
                        .inst(I::Copy{v(1), v(0), MT::Pointer})
                        .end(T::Return{v(1)})
                        .build(),
                    {"TaskAddress { destination: VirtualRegister(0), symbol: \"task\" }",
                     "Copy { destination: VirtualRegister(1), source: VirtualRegister(0), ty: Pointer }"}});
    // A Load may be given a new destination, since it still reads the same address once. That is
    // separate from removing it, which a later row rules out.
    rows.push_back({"a Copy after a single-use Load is forwarded",
                    FunctionBuilder("f", {MT::Pointer, MT::I32, MT::I32})
                        .params({0})
                        .result(MT::I32)
                        .block()
                        .inst(I::Load{v(1), v(0), MT::I32, false})
                        .inst(I::Copy{v(2), v(1), MT::I32})
                        .end(T::Return{v(2)})
                        .build(),
                    {"Load { destination: VirtualRegister(2), address: VirtualRegister(0), ty: I32, volatile: false }"}});
    // The Mul reads v1 as well as the Copy. Making the Sub write v2 directly would leave v1
    // without a value when the Mul runs.
    rows.push_back({"a Copy of a register read twice stays",
                    FunctionBuilder("f", {MT::I32, MT::I32, MT::I32, MT::I32})
                        .params({0})
                        .result(MT::I32)
                        .block()
                        .inst(I::Binary{v(1), Op::Sub, r(0), imm(4), MT::I32})
                        .inst(I::Copy{v(2), v(1), MT::I32})
                        .inst(I::Binary{v(3), Op::Mul, r(1), r(2), MT::I32})
                        .end(T::Return{v(3)})
                        .build(),
                    {"Binary { destination: VirtualRegister(1), op: Sub, left: Register(VirtualRegister(0)), right: "
                     "Immediate(4), ty: I32 }",
                     "Copy { destination: VirtualRegister(2), source: VirtualRegister(1), ty: I32 }",
                     "Binary { destination: VirtualRegister(3), op: Mul, left: Register(VirtualRegister(1)), right: "
                     "Register(VirtualRegister(2)), ty: I32 }"}});
    // v1 is I64 and v2 is I32. Forwarding would leave a 64-bit Sub writing a register declared as
    // 32-bit, so the Copy must stay to do the narrowing.
    rows.push_back({"a Copy between types of different registers stays",
                    FunctionBuilder("f", {MT::I32, MT::I64, MT::I32})
                        .params({0})
                        .result(MT::I32)
                        .block()
                        .inst(I::Binary{v(1), Op::Sub, r(0), imm(4), MT::I64})
                        .inst(I::Copy{v(2), v(1), MT::I32})
                        .end(T::Return{v(2)})
                        .build(),
                    {"Binary { destination: VirtualRegister(1), op: Sub, left: Register(VirtualRegister(0)), right: "
                     "Immediate(4), ty: I64 }",
                     "Copy { destination: VirtualRegister(2), source: VirtualRegister(1), ty: I32 }"}});
    // A division can trap on x86, for a zero divisor or for the lowest I32 divided by -1, so
    // dropping it could change what the program does. An Add of two registers has no effect beyond
    // its result.
    rows.push_back({"an unread SignedDiv stays, an unread register Add goes",
                    FunctionBuilder("f", {MT::I32, MT::I32, MT::I32, MT::I32})
                        .params({0, 1})
                        .result(MT::I32)
                        .block()
                        .inst(I::Binary{v(2), Op::SignedDiv, r(0), r(1), MT::I32})
                        .inst(I::Binary{v(3), Op::Add, r(0), r(1), MT::I32})
                        .end(T::Return{v(0)})
                        .build(),
                    {"Binary { destination: VirtualRegister(2), op: SignedDiv, left: Register(VirtualRegister(0)), "
                     "right: Register(VirtualRegister(1)), ty: I32 }"}});
    // The Load is not volatile, so it is kept for being a memory access and not because of that
    // flag. The Call may have effects of its own whatever happens to v2.
    rows.push_back({"unread Load and Call results stay",
                    FunctionBuilder("f", {MT::Pointer, MT::I32, MT::I32})
                        .params({0})
                        .block()
                        .inst(I::Load{v(1), v(0), MT::I32, false})
                        .inst(call)
                        .end(T::Return{})
                        .build(),
                    {"Load { destination: VirtualRegister(1), address: VirtualRegister(0), ty: I32, volatile: false }",
                     "Call { destination: Some(VirtualRegister(2)), callee: Direct { symbol: \"g\" }, arguments: [], "
                     "argument_aggregates: [], convention: Quarn, result: Some(I32), aggregate_result: None }"}});
    // v0 is 6, v1 becomes 6 * 7 = 42 and v2 becomes 42 - 6 = 36. After that nobody reads v0 or v1,
    // so their constants are removed and one Const is left.
    rows.push_back({"constants fold through the block and the dead ones go",
                    FunctionBuilder("f", {MT::I32, MT::I32, MT::I32})
                        .result(MT::I32)
                        .block()
                        .inst(I::Const{v(0), 6, MT::I32})
                        .inst(I::Binary{v(1), Op::Mul, r(0), imm(7), MT::I32})
                        .inst(I::Binary{v(2), Op::Sub, r(1), r(0), MT::I32})
                        .end(T::Return{v(2)})
                        .build(),
                    {"Const { destination: VirtualRegister(2), value: 36, ty: I32 }"}});
    // EXPECT_EQ lets the remaining rows run after a mismatch, and `what` names the row that
    // failed.
    for (const auto& row : rows) {
        const auto function = optimized(row.function);
        std::vector<std::string> lines;
        for (const auto& spanned : function.blocks.at(0).instructions) lines.push_back(debug_text(spanned.inst));
        EXPECT_EQ(lines, row.expected) << row.what;
    }
}

}  // namespace
