// Uses, definitions, successors, block liveness and live intervals.
#include "quarn_native/mir/liveness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "mir_builder.hpp"

namespace {

using namespace mir_test;
using Regs = std::vector<VirtualRegister>;
using RegSet = std::set<VirtualRegister>;

// Checks the liveness analysis from the bottom up. The first tests fix which registers each
// instruction and terminator reads and writes and where control goes next; block_liveness combines
// those facts into live-in and live-out sets per block, and live_intervals turns the sets into one
// position range per register. Small functions have their answers worked out by hand, and random
// ones are compared with a plain solver built on the same read, write and target queries. The
// order of calls matters: live_intervals needs the liveness result computed from the same
// function, and the last tests show that inconsistent input throws.
std::string describe(const NativeMirInst& inst) { return std::string(name(inst.tag())); }

TEST(NativeMirUses, EveryKindReadsAndWritesItsTableRegisters) {
    // Uses are an ordered list, so the comparison also checks operand order and repeated reads. A
    // definition is at most one register, and nullopt means that nothing is written.
    struct Row {
        NativeMirInst inst;
        Regs uses;
        std::optional<VirtualRegister> definition;
    };
    // Immediates add nothing to the uses, and a register read twice is listed twice, as in the
    // multiply of v3 by v3, which yields {v3, v3}. Store, AggregateCopy and AggregateZero write to
    // memory through an address: the register holding that address is read, so it belongs to the
    // uses and there is no definition, even where the field is called destination.
    const std::vector<Row> rows{
        {I::Const{v(1), 5, MT::I32}, {}, v(1)},
        {I::Copy{v(1), v(2), MT::I32}, {v(2)}, v(1)},
        {I::Binary{v(2), NativeBinaryOp::Add, r(0), imm(1), MT::I32}, {v(0)}, v(2)},
        {I::Binary{v(2), NativeBinaryOp::Mul, r(3), r(3), MT::I32}, {v(3), v(3)}, v(2)},
        {I::Binary{v(2), NativeBinaryOp::Sub, imm(4), r(5), MT::I32}, {v(5)}, v(2)},
        {I::Unary{v(2), NativeUnaryOp::Negate, r(1), MT::I64}, {v(1)}, v(2)},
        {I::Unary{v(2), NativeUnaryOp::BitNot, imm(1), MT::I64}, {}, v(2)},
        {I::Cast{v(4), v(3), MT::I8, MT::I32, true}, {v(3)}, v(4)},
        {I::Compare{v(2), NativeCompareOp::SignedLess, r(1), r(0), MT::I32}, {v(1), v(0)}, v(2)},
        {I::StackAddress{v(1), StackObjectId{0}}, {}, v(1)},
        {I::GlobalAddress{v(1), "g"}, {}, v(1)},
        {I::InterruptDefinition{InterruptClass::ErrorCode}, {}, std::nullopt},
        {I::InterruptAddress{v(1), 8, "isr", InterruptClass::ErrorCode}, {}, v(1)},
        {I::TaskAddress{v(1), "task"}, {}, v(1)},
        {I::AddressOffset{v(7), v(5), v(6), 4, -8}, {v(5), v(6)}, v(7)},
        {I::AddressOffset{v(7), v(5), std::nullopt, 1, 0}, {v(5)}, v(7)},
        {I::Load{v(4), v(3), MT::I32, false}, {v(3)}, v(4)},
        {I::Store{v(3), v(4), MT::I32, true}, {v(3), v(4)}, std::nullopt},
        {I::AggregateCopy{v(1), v(2), 8, 4}, {v(1), v(2)}, std::nullopt},
        {I::AggregateZero{v(1), 8, 4}, {v(1)}, std::nullopt},
        {I::Intrinsic{v(3), quarn_hir::HirIntrinsic::IoIn8, {v(1), v(1)}, MT::I8, true}, {v(1), v(1)}, v(3)},
        {I::Intrinsic{std::nullopt, quarn_hir::HirIntrinsic::CpuHlt, {}, std::nullopt, true}, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        // The instruction kind is streamed into the message because a failing row in a loop would
        // otherwise be hard to identify.
        EXPECT_EQ(instruction_uses(row.inst), row.uses) << describe(row.inst);
        EXPECT_EQ(instruction_definition(row.inst), row.definition) << describe(row.inst);
    }
}

TEST(NativeMirUses, CallsReadTheResultStorageFirstThenCalleeThenArguments) {
    const NativeAggregateLayout layout{8, 4};
    struct Row {
        I::Call call;
        Regs uses;
        std::optional<VirtualRegister> definition;
    };
    // The destination of a call has two meanings. With a scalar result it is the register written;
    // with an aggregate result it holds the address where the callee's result goes, so it is an
    // input. Treating it as a definition would end the register's earlier live range too soon and
    // lose the address. In the closure row the order is storage v2, code v0, environment v1, then
    // arguments v3 and v0, with v0 listed twice.
    const std::vector<Row> rows{
        // A scalar result is written.
        {I::Call{v(9), NativeCallee::Direct{"f"}, {v(1)}, {std::nullopt}, CallConvention::Quarn, MT::I32, std::nullopt},
         {v(1)},
         v(9)},
        // An aggregate result's storage address is read, before everything else; nothing is written.
        {I::Call{v(2), NativeCallee::Closure{v(0), v(1)}, {v(3), v(0)}, {layout, std::nullopt}, CallConvention::C,
                 std::nullopt, layout},
         {v(2), v(0), v(1), v(3), v(0)},
         std::nullopt},
        {I::Call{std::nullopt, NativeCallee::Indirect{v(4)}, {v(5)}, {std::nullopt}, CallConvention::Quarn,
                 std::nullopt, std::nullopt},
         {v(4), v(5)},
         std::nullopt},
        // Without a destination an aggregate-result call reads only the callee and arguments.
        {I::Call{std::nullopt, NativeCallee::Direct{"g"}, {}, {}, CallConvention::Quarn, std::nullopt, layout},
         {},
         std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(instruction_uses(row.call), row.uses);
        EXPECT_EQ(instruction_definition(row.call), row.definition);
    }
}

TEST(NativeMirUses, TerminatorsReadAtMostOneRegisterAndListTheirTargets) {
    struct Row {
        NativeTerminator terminator;
        Regs uses;
        std::vector<BlockId> targets;
    };
    // Targets keep the order then, else and are not merged, so a branch with both arms on b2 lists
    // it twice. Returns, Trap and Unreachable have no targets, which makes their live-out sets
    // empty.
    const std::vector<Row> rows{
        {T::Jump{b(1)}, {}, {b(1)}},
        {T::Branch{r(3), b(1), b(2)}, {v(3)}, {b(1), b(2)}},
        {T::Branch{imm(1), b(2), b(2)}, {}, {b(2), b(2)}},
        {T::Return{v(4)}, {v(4)}, {}},
        {T::Return{std::nullopt}, {}, {}},
        {T::ReturnAggregate{v(5), NativeAggregateLayout{8, 4}}, {v(5)}, {}},
        {T::Trap{}, {}, {}},
        {T::Unreachable{}, {}, {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(terminator_uses(row.terminator), row.uses) << name(row.terminator.tag());
        EXPECT_EQ(terminator_targets(row.terminator), row.targets) << name(row.terminator.tag());
    }
}

// params [v0]; b0: v1 = 0, jump b1; b1: v2 = v1 < v0, branch v2 b2 b3; b2: v1 = v1 + 1, jump b1;
// b3: return v1.
NativeMirFunction counting_loop() {
    // v1 is written in both b0 and b2, so registers here are not limited to a single definition.
    // That makes v1 live around the loop, while v2 is made and consumed inside b1. The builder
    // numbers the blocks 0 to 3 in order, which the jump targets rely on.
    return FunctionBuilder("f", {MT::I32, MT::I32, MT::Bool})
        .params({0})
        .result(MT::I32)
        .block()
        .inst(I::Const{v(1), 0, MT::I32})
        .end(T::Jump{b(1)})
        .block()
        .inst(I::Compare{v(2), NativeCompareOp::SignedLess, r(1), r(0), MT::I32})
        .end(T::Branch{r(2), b(2), b(3)})
        .block()
        .inst(I::Binary{v(1), NativeBinaryOp::Add, r(1), imm(1), MT::I32})
        .end(T::Jump{b(1)})
        .block()
        .end(T::Return{v(1)})
        .build();
}

TEST(NativeMirLiveness, CountingLoopWorkedByHand) {
    const auto function = counting_loop();
    const auto liveness = block_liveness(function.blocks);

    // b2 never reads v0, yet v0 is live there because the comparison in b1 reads it again after
    // the back edge. b3 reads only v1, so v0 is dead on that exit. v2 appears in neither map
    // because it does not cross a block boundary.
    const std::map<BlockId, RegSet> live_in{
        {b(0), {v(0)}}, {b(1), {v(0), v(1)}}, {b(2), {v(0), v(1)}}, {b(3), {v(1)}}};
    const std::map<BlockId, RegSet> live_out{
        {b(0), {v(0), v(1)}}, {b(1), {v(0), v(1)}}, {b(2), {v(0), v(1)}}, {b(3), {}}};
    EXPECT_EQ(liveness.live_in, live_in);
    EXPECT_EQ(liveness.live_out, live_out);
    // The first sweep fills the maps, the second carries b1's needs across the back edge into b2,
    // the third changes nothing.
    EXPECT_EQ(liveness.sweeps, 3u);

    // Positions: b0 0..1, b1 2..3, b2 4..5, b3 6.
    const std::vector<LiveInterval> intervals{{v(0), 0, 5}, {v(1), 0, 6}, {v(2), 2, 3}};
    // Each instruction and each terminator takes one position. v0 is last read at 2 but ends at 5,
    // because it is live out of b2 and must survive to that block's jump. v1 runs from its first
    // write at 0 to the return at 6, and v2 from the comparison at 2 to the branch at 3.
    EXPECT_EQ(live_intervals(function, liveness), intervals);
}

TEST(NativeMirLiveness, EmptyFunctionHasEmptyMaps) {
    const auto liveness = block_liveness(std::vector<NativeMirBlock>{});
    EXPECT_TRUE(liveness.live_in.empty());
    EXPECT_TRUE(liveness.live_out.empty());
    // With no blocks there is nothing to visit, so not even the final sweep that confirms a stable
    // result is counted.
    EXPECT_EQ(liveness.sweeps, 0u);
}

TEST(NativeMirLiveness, EveryBlockGetsAnEntryAndUnknownTargetsContributeNothing) {
    // b0 jumps to b7, which does not exist; b1 is unreachable and reads v0.
    const auto function = FunctionBuilder("f", {MT::I32})
                              .params({0})
                              .block()
                              .end(T::Jump{b(7)})
                              .block()
                              .end(T::Return{v(0)})
                              .build();
    const auto liveness = block_liveness(function.blocks);
    // at() throws if the key is missing, so this also proves that a block with nothing live still
    // has an entry. live_intervals depends on that, as the last test in this group of checks
    // shows.
    EXPECT_EQ(liveness.live_out.at(b(0)), RegSet{});
    EXPECT_EQ(liveness.live_in.at(b(0)), RegSet{});
    // Unreachable blocks are analysed like the others: nothing jumps to b1, but its read of v0
    // still counts.
    EXPECT_EQ(liveness.live_in.at(b(1)), RegSet{v(0)});
    EXPECT_EQ(liveness.live_in.size(), 2u);
    EXPECT_EQ(liveness.live_out.size(), 2u);
    // The first sweep creates both entries and the second finds them unchanged. Creating an entry
    // counts as a change even when its set is empty.
    EXPECT_EQ(liveness.sweeps, 2u);
}

TEST(NativeMirLiveness, ReadBeforeWriteInOneInstructionIsUpwardExposed) {
    // v1 = v1 + 1 with no earlier definition in the block: v1 is live on entry; the same after a
    // definition is not.
    const auto exposed = FunctionBuilder("f", {MT::I32, MT::I32})
                             .block()
                             .inst(I::Binary{v(1), NativeBinaryOp::Add, r(1), imm(1), MT::I32})
                             .end(T::Return{v(1)})
                             .build();
    // An instruction reads its operands before it writes its result, so the read of v1 sees the
    // value from before the block. Recording the definition first would hide that read and leave
    // this set empty.
    EXPECT_EQ(block_liveness(exposed.blocks).live_in.at(b(0)), RegSet{v(1)});

    const auto defined = FunctionBuilder("f", {MT::I32, MT::I32})
                             .block()
                             .inst(I::Const{v(1), 3, MT::I32})
                             .inst(I::Binary{v(1), NativeBinaryOp::Add, r(1), imm(1), MT::I32})
                             .end(T::Return{v(1)})
                             .build();
    // The constant now supplies the value that the addition reads, so nothing is needed from
    // outside the block.
    EXPECT_EQ(block_liveness(defined.blocks).live_in.at(b(0)), RegSet{});
}

TEST(NativeMirLiveness, BranchToOneBlockTwiceIsStillOneSuccessorSet) {
    const auto function = FunctionBuilder("f", {MT::Bool, MT::I32})
                              .params({0, 1})
                              .block()
                              .end(T::Branch{r(0), b(1), b(1)})
                              .block()
                              .end(T::Return{v(1)})
                              .build();
    const auto liveness = block_liveness(function.blocks);
    EXPECT_EQ(liveness.live_out.at(b(0)), RegSet{v(1)});
    // v0 is needed by the branch itself, while v1 is only passed through to b1. Both must be
    // available on entry although b0 has no instructions.
    EXPECT_EQ(liveness.live_in.at(b(0)), (RegSet{v(0), v(1)}));
}

// The dataflow equations applied literally with ordered sets and maps, as a second opinion.
BlockLiveness reference_liveness(const std::vector<NativeMirBlock>& blocks) {
    std::map<BlockId, std::pair<RegSet, RegSet>> local;  // uses, definitions
    // First step: reduce each block to the registers it reads before writing them and the
    // registers it writes. These two sets do not change afterwards, so the loop below need not
    // look at the instructions again.
    for (const auto& block : blocks) {
        RegSet uses, defs;
        for (const auto& spanned : block.instructions) {
            for (const auto reg : instruction_uses(spanned.inst)) {
                if (!defs.contains(reg)) uses.insert(reg);
            }
            // Recorded after the uses of the same instruction, so that v1 = v1 + 1 exposes v1 as a
            // use.
            if (const auto def = instruction_definition(spanned.inst)) defs.insert(*def);
        }
        // The terminator runs last, so its reads count only for registers that no instruction in
        // the block has written.
        for (const auto reg : terminator_uses(block.terminator)) {
            if (!defs.contains(reg)) uses.insert(reg);
        }
        // Keyed by block id, so ids must be unique; a second block with the same id would replace
        // the first one's sets.
        local[block.id] = {uses, defs};
    }
    BlockLiveness result;
    // An empty function skips the loop and reports zero sweeps, as the implementation must too.
    bool changed = !blocks.empty();
    while (changed) {
        changed = false;
        // The last sweep, which changes nothing, is counted as well, so a function with blocks
        // needs at least two.
        ++result.sweeps;
        // Liveness flows backward, so visiting blocks from last to first lets a forward jump see
        // its target's result within the same sweep. Only back edges need further sweeps. The
        // visiting order also affects the sweep count, which the random test compares exactly.
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            RegSet out;
            for (const auto target : terminator_targets(it->terminator)) {
                // A target without an entry is either a block not yet visited in the first sweep
                // or an id that no block has. The first is picked up in a later sweep, and the
                // second contributes nothing for good.
                if (result.live_in.contains(target)) out.insert(result.live_in[target].begin(), result.live_in[target].end());
            }
            // Live-in is the block's own exposed reads plus whatever is live out and not written
            // here. With reads {v0}, writes {v1} and live-out {v1, v2}, the result is {v0, v2}.
            RegSet in = local[it->id].first;
            for (const auto reg : out) {
                if (!local[it->id].second.contains(reg)) in.insert(reg);
            }
            // The contains checks come first so that operator[] is reached only for existing keys,
            // and so that a first visit counts as a change even if both sets are empty.
            if (!result.live_out.contains(it->id) || result.live_out[it->id] != out || !result.live_in.contains(it->id) ||
                result.live_in[it->id] != in) {
                changed = true;
            }
            // Stored at once rather than after the sweep, so blocks visited later in this sweep
            // already use the new sets. The sets only grow and the registers are finite, so the
            // loop ends.
            result.live_out[it->id] = out;
            result.live_in[it->id] = in;
        }
    }
    return result;
}

TEST(NativeMirLiveness, AgreesWithTheEquationsOnRandomFunctions) {
    // The seed is fixed, so each run builds the same functions and a reported round can be
    // reproduced. The random draws sit inside braced initializers, which evaluate from left to
    // right, so their order is fixed too.
    std::mt19937_64 random(0x5eed41);
    // Yields a value from 0 to n - 1. n must not be zero, and the ranges passed below are at least
    // 1.
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t registers = 1 + pick(12);
        // Every third function numbers its registers sparsely, up to the top of the range.
        const std::uint32_t spread = round % 3 == 0 ? 357913941u : 1u;
        // The largest index is 11, and 11 * 357913941 = 3937053351 still fits in 32 bits, so the
        // scaled numbers stay distinct. A table sized by the highest register number would be
        // enormous in these rounds.
        auto reg = [&] { return v(pick(registers) * spread); };
        auto operand = [&] { return NativeValue(reg()); };
        const std::uint32_t block_count = 1 + pick(9);
        // The type list has one entry per register, not one per possible number, so in sparse
        // rounds most register numbers lie far beyond its end.
        FunctionBuilder builder("f", std::vector<MachineType>(registers, MT::I32));
        builder.params({pick(registers) * spread});
        // Ids stay unique: ordinary ones are at most 8 and shifted ones start at 20. Duplicates
        // would make block_liveness throw instead of giving a result to compare.
        for (std::uint32_t id = 0; id < block_count; ++id) {
            // Now and then a block id that is not its position, so some targets name no block.
            builder.block(pick(8) == 0 ? id + 20 : id);
            // Zero to five instructions, so blocks holding just a terminator occur too.
            const std::uint32_t length = pick(6);
            for (std::uint32_t i = 0; i < length; ++i) {
                // Registers are drawn without regard to earlier definitions, so reads before any
                // write are common and exercise the upward-exposed case.
                switch (pick(5)) {
                    case 0: builder.inst(I::Const{reg(), i, MT::I32}); break;
                    case 1:
                        builder.inst(I::Binary{reg(), NativeBinaryOp::Add, operand(),
                                               pick(2) ? operand() : imm(1), MT::I32});
                        break;
                    case 2: builder.inst(I::Store{reg(), reg(), MT::I32, false}); break;
                    case 3:
                        // Some calls carry an aggregate layout and some do not, so the destination
                        // can appear as storage that is read as well as a result that is written.
                        builder.inst(I::Call{reg(), NativeCallee::Indirect{reg()},
                                             {reg()}, {std::nullopt}, CallConvention::Quarn, MT::I32,
                                             pick(2) ? std::optional(NativeAggregateLayout{8, 4}) : std::nullopt});
                        break;
                    default: builder.inst(I::Copy{reg(), reg(), MT::I32}); break;
                }
            }
            switch (pick(4)) {
                // The range includes block_count itself, an id no block has: with three blocks the
                // draw gives 0 to 3, and b3 does not exist. Loops and self-jumps arise in the same
                // way.
                case 0: builder.end(T::Jump{b(pick(block_count + 1))}); break;
                case 1:
                    builder.end(T::Branch{pick(3) ? operand() : imm(0), b(pick(block_count + 1)),
                                          b(pick(block_count + 1))});
                    break;
                case 2: builder.end(T::Return{pick(2) ? std::optional(reg()) : std::nullopt}); break;
                default: break;  // left Unreachable
            }
        }
        const auto function = builder.build();
        const auto liveness = block_liveness(function.blocks);
        const auto expected = reference_liveness(function.blocks);
        // ASSERT stops at the first difference, and the message holds the round and the full
        // function text, enough to rebuild the case by hand.
        ASSERT_EQ(liveness.live_in, expected.live_in) << "round " << round << "\n" << function.dump();
        ASSERT_EQ(liveness.live_out, expected.live_out) << "round " << round << "\n" << function.dump();
        ASSERT_EQ(liveness.sweeps, expected.sweeps) << "round " << round << "\n" << function.dump();

        // Every interval is well formed, covers each of its register's appearances, and the list
        // is sorted.
        const auto intervals = live_intervals(function, liveness);
        for (std::size_t i = 0; i < intervals.size(); ++i) {
            EXPECT_LE(intervals[i].start, intervals[i].end);
            if (i > 0) {
                // The comparison is strict, so besides checking the order by start, end and
                // register it rules out two identical entries.
                EXPECT_TRUE(std::tie(intervals[i - 1].start, intervals[i - 1].end, intervals[i - 1].reg) <
                            std::tie(intervals[i].start, intervals[i].end, intervals[i].reg));
            }
        }
        // Recomputes the numbering independently: one position per instruction and one per
        // terminator, running on across blocks in list order, whatever their ids are.
        std::uint32_t position = 0;
        for (const auto& block : function.blocks) {
            auto covers = [&](VirtualRegister reg, std::uint32_t at) {
                const auto it = std::find_if(intervals.begin(), intervals.end(),
                                             [&](const LiveInterval& interval) { return interval.reg == reg; });
                // Inside the lambda a failed ASSERT returns from the lambda only, which is enough
                // to keep the following lines from dereferencing the end iterator; the test itself
                // goes on.
                ASSERT_NE(it, intervals.end());
                EXPECT_LE(it->start, at);
                EXPECT_GE(it->end, at);
            };
            for (const auto& spanned : block.instructions) {
                for (const auto reg : instruction_uses(spanned.inst)) covers(reg, position);
                if (const auto def = instruction_definition(spanned.inst)) covers(*def, position);
                ++position;
            }
            for (const auto reg : terminator_uses(block.terminator)) covers(reg, position);
            // A register that leaves the block alive must reach the terminator's position even if
            // nothing near the end reads it. Without this, a value kept across a back edge could
            // lose its register inside the loop.
            for (const auto reg : liveness.live_out.at(block.id)) covers(reg, position);
            ++position;
        }
    }
}

TEST(NativeMirIntervals, ParametersStartAtZeroEvenWhenUnread) {
    // v0 is never read; v1 is read at position 7; v2 is the hidden result, never touched.
    FunctionBuilder builder("f", {MT::I32, MT::I32, MT::Pointer, MT::I32});
    // Both parameters arrive at function entry, so their intervals begin at 0 whatever the
    // position of their first read.
    builder.params({0, 1}).block();
    for (std::uint32_t i = 0; i < 7; ++i) builder.inst(I::Const{v(3), i, MT::I32});
    // The seven constants take positions 0 to 6, which puts this copy at 7 and the return at 8.
    builder.inst(I::Copy{v(3), v(1), MT::I32}).end(T::Return{v(3)});
    auto function = builder.build();
    // The hidden result also arrives from the caller, so it gets the interval 0 to 0 although no
    // instruction or parameter list mentions it.
    function.hidden_result = v(2);
    function.aggregate_return = NativeAggregateLayout{8, 4};

    const std::vector<LiveInterval> expected{{v(0), 0, 0}, {v(2), 0, 0}, {v(1), 0, 7}, {v(3), 0, 8}};
    EXPECT_EQ(live_intervals(function, block_liveness(function.blocks)), expected);
}

TEST(NativeMirIntervals, SingleEmptyBlockReturningAParameter) {
    const auto function = FunctionBuilder("f", {MT::I32}).params({0}).block().end(T::Return{v(0)}).build();
    // With no instructions the return itself is position 0, so arrival and last read coincide in a
    // range of one position; both ends are inclusive.
    const std::vector<LiveInterval> expected{{v(0), 0, 0}};
    EXPECT_EQ(live_intervals(function, block_liveness(function.blocks)), expected);
}

TEST(NativeMirIntervals, SortedByStartThenEndThenRegister) {
    // Parameters v9 and v4 are both read at position 0 only: equal intervals, ordered by register.
    // v1 is made later and v2 is live across nothing, so the register order of the map is not the
    // answer.
    std::vector<MachineType> types(10, MT::I32);
    const auto function = FunctionBuilder("f", types)
                              .params({9, 4})
                              .block()
                              .inst(I::Store{v(9), v(4), MT::I32, false})
                              .inst(I::Const{v(1), 1, MT::I32})
                              .inst(I::Const{v(2), 1, MT::I32})
                              .inst(I::Copy{v(0), v(1), MT::I32})
                              .end(T::Return{v(2)})
                              .build();
    // The store is at 0, the constants at 1 and 2, the copy at 3 and the return at 4. v0 is
    // written but never read, so it covers just its definition at 3 and comes last despite having
    // the lowest number.
    const std::vector<LiveInterval> expected{{v(4), 0, 0}, {v(9), 0, 0}, {v(1), 1, 3}, {v(2), 2, 4}, {v(0), 3, 3}};
    EXPECT_EQ(live_intervals(function, block_liveness(function.blocks)), expected);
}

TEST(NativeMirLiveness, DuplicateBlockIdsAreABrokenInvariantNotAnEndlessFixedPoint) {
    // Two blocks b1 with different needs would overwrite one entry in turn in every sweep.
    const auto function = FunctionBuilder("f", {MT::I32, MT::I32})
                              .params({0, 1})
                              .block()
                              .end(T::Jump{b(1)})
                              .block(1)
                              .end(T::Return{v(0)})
                              .block(1)
                              .end(T::Jump{b(0)})
                              .build();
    // The exception is the required outcome because each block id owns exactly one entry in the
    // maps. The cast to void discards the result, which is of no interest here.
    EXPECT_THROW((void)block_liveness(function.blocks), std::logic_error);
}

TEST(NativeMirIntervals, MissingBlockInLivenessIsABrokenInvariant) {
    const auto function = counting_loop();
    auto liveness = block_liveness(function.blocks);
    // Only the live-out entry of b2 goes; its live-in entry stays. A lookup that treated the gap
    // as an empty set would end v0 at position 2 instead of 5, a wrong answer with no sign of
    // trouble.
    liveness.live_out.erase(b(2));
    EXPECT_THROW((void)live_intervals(function, liveness), std::logic_error);
    // A default-made liveness has no entries at all, so it does not match a function that has
    // blocks.
    EXPECT_THROW((void)live_intervals(function, BlockLiveness{}), std::logic_error);
}

}  // namespace
