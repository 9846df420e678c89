// Register allocation: stack slots at O0, the linear scan at O1 under the i686 and x86-64 policies,
// call crossing, pairs, and spilling.
#include "quarn_native/opt/regalloc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mir_builder.hpp"

namespace {

using namespace mir_test;
using Op = NativeBinaryOp;
using Loc = RegisterLocation;
using Level = NativeOptimizationLevel;

constexpr PhysicalRegister EBX = 3, ESI = 6, EDI = 7;
constexpr PhysicalRegister RBX = 3, RSI = 6, RDI = 7, R8 = 8;

RegisterPolicy i686_policy() { return RegisterPolicy{{EBX, ESI, EDI}, {{ESI, EDI}}, {}, 4, 4}; }

RegisterPolicy x86_64_policy() {
    return RegisterPolicy{{7, 6, 8, 9, 3, 12, 13, 14, 15}, {}, {7, 6, 8, 9}, 8, 8};
}

Loc reg(PhysicalRegister r) { return Loc::Register{r}; }
Loc pair(PhysicalRegister low, PhysicalRegister high) { return Loc::Pair{low, high}; }
Loc slot(std::uint32_t s) { return Loc::Stack{s}; }

std::string describe(const RegisterAllocation& allocation) {
    std::string out;
    for (const auto& [vreg, location] : allocation.locations) {
        out += "v" + std::to_string(vreg.value) + "=";
        if (const auto* r = location.get_if<Loc::Register>()) out += "r" + std::to_string(r->reg);
        if (const auto* p = location.get_if<Loc::Pair>()) out += "p" + std::to_string(p->low) + ":" + std::to_string(p->high);
        if (const auto* s = location.get_if<Loc::Stack>()) out += "s" + std::to_string(s->slot);
        out += " ";
    }
    return out + "slots=" + std::to_string(allocation.stack_slots);
}

RegisterAllocation allocate(const NativeMirFunction& function, const RegisterPolicy& policy, Level level) {
    auto allocation = allocate_registers(function, policy, level);
    EXPECT_TRUE(allocation) << (allocation ? "" : allocation.error().message);
    return allocation ? *allocation : RegisterAllocation{};
}

// params [v0]; b0 v1 = 0; b1 v2 = v1 < v0, Branch v2 -> b2, b3; b2 v1 = v1 + 1; b3 Return v1.
NativeMirFunction counting_loop(MT type) {
    return FunctionBuilder("loop", {type, type, MT::Bool})
        .params({0})
        .result(type)
        .block()
        .inst(I::Const{v(1), 0, type})
        .end(T::Jump{b(1)})
        .block()
        .inst(I::Compare{v(2), NativeCompareOp::SignedLess, r(1), r(0), type})
        .end(T::Branch{r(2), b(2), b(3)})
        .block()
        .inst(I::Binary{v(1), Op::Add, r(1), imm(1), type})
        .end(T::Jump{b(1)})
        .block()
        .end(T::Return{v(1)})
        .build();
}

TEST(RegisterAllocation, LoopUnderBothPoliciesAndAtO0) {
    using Map = std::map<VirtualRegister, Loc>;
    const auto i686 = allocate(counting_loop(MT::I32), i686_policy(), Level::O1);
    EXPECT_EQ(i686.locations, (Map{{v(0), reg(EBX)}, {v(1), reg(ESI)}, {v(2), reg(EDI)}})) << describe(i686);
    EXPECT_EQ(i686.stack_slots, 0u);

    const auto x64 = allocate(counting_loop(MT::I64), x86_64_policy(), Level::O1);
    EXPECT_EQ(x64.locations, (Map{{v(0), reg(RDI)}, {v(1), reg(RSI)}, {v(2), reg(R8)}})) << describe(x64);

    // O0, and O1 without allocatable registers (even with pairs), put every interval in its own
    // slot, in sorted interval order: v0 (0,5), v1 (0,6), v2 (2,3).
    const Map on_stack{{v(0), slot(0)}, {v(1), slot(1)}, {v(2), slot(2)}};
    RegisterPolicy no_registers = i686_policy();
    no_registers.allocatable.clear();
    for (const auto& [policy, level] : {std::pair{i686_policy(), Level::O0}, std::pair{x86_64_policy(), Level::O0},
                                        std::pair{no_registers, Level::O1}}) {
        const auto allocation = allocate(counting_loop(MT::I32), policy, level);
        EXPECT_EQ(allocation.locations, on_stack) << describe(allocation);
        EXPECT_EQ(allocation.stack_slots, 3u);
    }
}

TEST(RegisterAllocation, ValuesLiveAcrossACallAvoidClobberedRegisters) {
    // params [v0 I64]; v1 = Call g(); v2 = v0 + v1; Return v2.
    I::Call call;
    call.destination = v(1);
    call.callee = NativeCallee::Direct{"g"};
    call.result = MT::I64;
    const auto function = FunctionBuilder("f", {MT::I64, MT::I64, MT::I64})
                              .params({0})
                              .result(MT::I64)
                              .block()
                              .inst(call)
                              .inst(I::Binary{v(2), Op::Add, r(0), r(1), MT::I64})
                              .end(T::Return{v(2)})
                              .build();
    const auto allocation = allocate(function, x86_64_policy(), Level::O1);
    // v0 is in place before the call at 0 and crosses it; the call's own result does not.
    EXPECT_EQ(allocation.locations,
              (std::map<VirtualRegister, Loc>{{v(0), reg(RBX)}, {v(1), reg(RDI)}, {v(2), reg(RSI)}}))
        << describe(allocation);
}

TEST(RegisterAllocation, IntrinsicsAreCallPointsAndArgumentsDoNotCross) {
    // v1 = v0 + 1 (0); Intrinsic(v1) (1); v2 = v0 + v1 ... v1 is read after the intrinsic: crosses.
    // v3 = Const (3) is last read as the argument of the intrinsic at 4: does not cross.
    const auto function =
        FunctionBuilder("f", {MT::I64, MT::I64, MT::I64, MT::I64})
            .params({0})
            .result(MT::I64)
            .block()
            .inst(I::Binary{v(1), Op::Add, r(0), imm(1), MT::I64})
            .inst(I::Intrinsic{std::nullopt, quarn_hir::HirIntrinsic::CpuHlt, {}, std::nullopt, true})
            .inst(I::Binary{v(2), Op::Add, r(1), imm(2), MT::I64})
            .inst(I::Const{v(3), 9, MT::I64})
            .inst(I::Intrinsic{std::nullopt, quarn_hir::HirIntrinsic::CpuHlt, {v(3)}, std::nullopt, true})
            .end(T::Return{v(2)})
            .build();
    const auto allocation = allocate(function, x86_64_policy(), Level::O1);
    // v0 (0,0) RDI; v1 (0,2) crosses 1: RBX; v2 (2,5) crosses 4: R12; v3 (3,4) ends at its call: RDI.
    EXPECT_EQ(allocation.locations, (std::map<VirtualRegister, Loc>{
                                        {v(0), reg(RDI)}, {v(1), reg(RBX)}, {v(2), reg(12)}, {v(3), reg(RDI)}}))
        << describe(allocation);
}

TEST(RegisterAllocation, WideValuesTakeThePairOnlyWhenBothHalvesAreFree) {
    // params [v0, v1 I32]; v2 = Const I64 (0); v3 = v0 + v1 (1); v4 = Cast v3 to I64 (2);
    // v5 = v2 + v4 (3); Return v5 (4).
    const auto function = FunctionBuilder("f", {MT::I32, MT::I32, MT::I64, MT::I32, MT::I64, MT::I64})
                              .params({0, 1})
                              .result(MT::I64)
                              .block()
                              .inst(I::Const{v(2), 1, MT::I64})
                              .inst(I::Binary{v(3), Op::Add, r(0), r(1), MT::I32})
                              .inst(I::Cast{v(4), v(3), MT::I32, MT::I64, false})
                              .inst(I::Binary{v(5), Op::Add, r(2), r(4), MT::I64})
                              .end(T::Return{v(5)})
                              .build();
    const auto allocation = allocate(function, i686_policy(), Level::O1);
    // v2 starts while v0 and v1 hold EBX and ESI: spilled although EDI is free. v5 starts when
    // ESI and EDI are free again: the pair. A slot is free again at the position its holder ends.
    EXPECT_EQ(allocation.locations, (std::map<VirtualRegister, Loc>{{v(0), reg(EBX)},
                                                                    {v(1), reg(ESI)},
                                                                    {v(2), slot(0)},
                                                                    {v(3), reg(EDI)},
                                                                    {v(4), slot(1)},
                                                                    {v(5), pair(ESI, EDI)}}))
        << describe(allocation);
    EXPECT_EQ(allocation.stack_slots, 2u);
}

TEST(RegisterAllocation, AFourthLive32BitValueIsSpilledAndNothingIsEvicted) {
    // Four parameters all read by the return value's chain at the end.
    const auto function = FunctionBuilder("f", {MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32})
                              .params({0, 1, 2, 3})
                              .result(MT::I32)
                              .block()
                              .inst(I::Binary{v(4), Op::Add, r(0), r(1), MT::I32})
                              .inst(I::Binary{v(5), Op::Add, r(2), r(3), MT::I32})
                              .inst(I::Binary{v(6), Op::Add, r(4), r(5), MT::I32})
                              .end(T::Return{v(6)})
                              .build();
    const auto allocation = allocate(function, i686_policy(), Level::O1);
    // v0 (0,0), v1 (0,0), v2 (0,1), v3 (0,1) sorted by end: v3 is the fourth and goes to the stack.
    // v4 (0,2) starts at 0 too: also spilled, to the next slot. v5 (1,2): v0 and v1 have expired.
    EXPECT_EQ(allocation.locations, (std::map<VirtualRegister, Loc>{{v(0), reg(EBX)},
                                                                    {v(1), reg(ESI)},
                                                                    {v(2), reg(EDI)},
                                                                    {v(3), slot(0)},
                                                                    {v(4), slot(1)},
                                                                    {v(5), reg(EBX)},
                                                                    {v(6), reg(ESI)}}))
        << describe(allocation);
    EXPECT_EQ(allocation.stack_slots, 2u);
}

// Parameters and the hidden result are all stored into their locations on entry, before position
// 0, so none of them may share a slot with another (the later store would overwrite the earlier
// value) nor with a value the first instruction writes while the parameter is still needed.
// Registers defined in the body may still reuse a parameter's slot where it ends.
TEST(RegisterAllocation, EntryStoredValuesNeverShareASlot) {
    using Map = std::map<VirtualRegister, Loc>;
    struct Case {
        std::string name;
        NativeMirFunction function;
        RegisterPolicy policy;
        Map expected;
        std::uint32_t slots = 0;
    };
    std::vector<Case> cases;

    // Five parameters, the fourth read at 1: v0, v1, v2, v4 (0,0), v3 (0,1). The fifth is spilled
    // first; the fourth must not take its slot although that interval ends at 0. v5, defined at 0,
    // may.
    cases.push_back({"fourth of five read",
                     FunctionBuilder("pick4", {MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32})
                         .params({0, 1, 2, 3, 4})
                         .result(MT::I32)
                         .block()
                         .inst(I::Const{v(5), 1, MT::I32})
                         .inst(I::Binary{v(6), Op::Add, r(3), r(5), MT::I32})
                         .end(T::Return{v(6)})
                         .build(),
                     i686_policy(),
                     Map{{v(0), reg(EBX)},
                         {v(1), reg(ESI)},
                         {v(2), reg(EDI)},
                         {v(3), slot(1)},
                         {v(4), slot(0)},
                         {v(5), slot(0)},
                         {v(6), reg(EBX)}},
                     2});

    // Two spilled parameters that are never read: both intervals end at 0.
    cases.push_back({"two unread spilled parameters",
                     FunctionBuilder("unread", {MT::I32, MT::I32, MT::I32, MT::I32, MT::I32})
                         .params({0, 1, 2, 3, 4})
                         .block()
                         .end(T::Return{})
                         .build(),
                     i686_policy(),
                     Map{{v(0), reg(EBX)}, {v(1), reg(ESI)}, {v(2), reg(EDI)}, {v(3), slot(0)}, {v(4), slot(1)}},
                     2});

    // The slot passes through a value defined at 0 (v4, never read) before the read parameter v5
    // asks for one: v4 may take v3's slot, v5 may not take it from v4.
    cases.push_back({"slot passed through a value defined at 0",
                     FunctionBuilder("through", {MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32})
                         .params({0, 1, 2, 3, 5})
                         .result(MT::I32)
                         .block()
                         .inst(I::Const{v(4), 7, MT::I32})
                         .end(T::Return{v(5)})
                         .build(),
                     i686_policy(),
                     Map{{v(0), reg(EBX)},
                         {v(1), reg(ESI)},
                         {v(2), reg(EDI)},
                         {v(3), slot(0)},
                         {v(4), slot(0)},
                         {v(5), slot(1)}},
                     2});

    // A value defined at 0 and never read, sorted before the parameter read at 1: the first
    // instruction writes it after the entry code has stored the parameter, so the parameter may
    // not take its slot either.
    cases.push_back({"value defined at 0 before a read parameter",
                     FunctionBuilder("defined", {MT::I32, MT::I32, MT::I32, MT::I32, MT::I32, MT::I32})
                         .params({0, 1, 2, 3})
                         .result(MT::I32)
                         .block()
                         .inst(I::Const{v(4), 5, MT::I32})
                         .inst(I::Binary{v(5), Op::Add, r(3), imm(1), MT::I32})
                         .end(T::Return{v(5)})
                         .build(),
                     i686_policy(),
                     Map{{v(0), reg(EBX)},
                         {v(1), reg(ESI)},
                         {v(2), reg(EDI)},
                         {v(3), slot(1)},
                         {v(4), slot(0)},
                         {v(5), reg(EBX)}},
                     2});

    // The hidden result is stored on entry too: read at 1, it keeps a slot of its own beside an
    // unread spilled parameter, although the slot passed through v5 in between.
    {
        FunctionBuilder builder("hidden", {MT::I32, MT::I32, MT::I32, MT::I32, MT::Pointer, MT::I32});
        builder.params({0, 1, 2, 3})
            .block()
            .inst(I::Const{v(5), 0, MT::I32})
            .end(T::ReturnAggregate{v(4), NativeAggregateLayout{8, 4}});
        builder.function().hidden_result = v(4);
        builder.function().aggregate_return = NativeAggregateLayout{8, 4};
        cases.push_back({"hidden result", builder.build(), i686_policy(),
                         Map{{v(0), reg(EBX)},
                             {v(1), reg(ESI)},
                             {v(2), reg(EDI)},
                             {v(3), slot(0)},
                             {v(4), slot(1)},
                             {v(5), slot(0)}},
                         2});
    }

    // x86-64: nine registers, so the tenth of ten unread parameters is spilled; v11, defined at 0,
    // may take its slot, the first parameter, read at 1, may not.
    {
        std::vector<MT> types(12, MT::I64);
        std::vector<std::uint32_t> params;
        for (std::uint32_t n = 0; n < 11; ++n) params.push_back(n);
        Map expected;
        const PhysicalRegister order[] = {7, 6, 8, 9, 3, 12, 13, 14, 15};
        for (std::uint32_t n = 1; n <= 9; ++n) expected[v(n)] = reg(order[n - 1]);
        expected[v(10)] = slot(0);
        expected[v(11)] = slot(0);
        expected[v(0)] = slot(1);
        cases.push_back({"x86-64 first of eleven read",
                         FunctionBuilder("first", types)
                             .params(params)
                             .result(MT::I64)
                             .block()
                             .inst(I::Const{v(11), 1, MT::I64})
                             .end(T::Return{v(0)})
                             .build(),
                         x86_64_policy(), expected, 2});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto allocation = allocate(c.function, c.policy, Level::O1);
        EXPECT_EQ(allocation.locations, c.expected) << describe(allocation);
        EXPECT_EQ(allocation.stack_slots, c.slots);
    }
}

TEST(RegisterAllocation, OnlyRegistersWithIntervalsAreLocated) {
    // v1 is typed but never used.
    const auto function = FunctionBuilder("f", {MT::I32, MT::I32}).params({0}).block().end(T::Return{}).build();
    const auto allocation = allocate(function, i686_policy(), Level::O1);
    EXPECT_EQ(allocation.locations, (std::map<VirtualRegister, Loc>{{v(0), reg(EBX)}}));
}

TEST(RegisterAllocation, ReturnsTheCheckersErrorUnchanged) {
    auto function = FunctionBuilder("f", {MT::I32}).block().inst(I::Const{v(3), 0, MT::I32}).end(T::Return{}).build();
    const auto allocation = allocate_registers(function, i686_policy(), Level::O1);
    ASSERT_FALSE(allocation);
    EXPECT_EQ(allocation.error(), function.validate().error());
    EXPECT_EQ(allocation.error().code, "E_NATIVE_MIR_REGISTER");
    EXPECT_EQ(allocation.error().message, "function 'f' references unknown v3");
}

}  // namespace
