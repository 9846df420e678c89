// The x86-64 register policy, frame layout, prologue and epilogue, and parameter moves.
#include <gtest/gtest.h>

#include "execute.hpp"
#include "quarn_codegen/x86_64/frame.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;

// Builds the expected error for a broken layout, limit or input. A feature the selector declines
// carries another code, from `unsupported_error`, so a new test must choose the helper by the kind
// of failure.
mir::NativeMirError select_error(std::string message) {
    return mir::NativeMirError::make(std::move(message), "E_NATIVE_SELECT_X86_64");
}
// The prefix is fixed here, so callers pass just the tail of the message that names the feature.
mir::NativeMirError unsupported_error(std::string feature) {
    return mir::NativeMirError::make("QUARN64 selector does not yet support " + feature, "E_NATIVE_MIR_UNSUPPORTED");
}

TEST(X86_64Frame, PolicyAllocatesNineRegistersAndClobbersTheFourArgumentOnes) {
    const auto policy = sel::quarn64_register_policy();
    // These are hardware register numbers: 7 is RDI, 6 is RSI, 3 is RBX, the rest R8, R9 and R12
    // to R15. Comparing vectors pins the order as well. RAX, RCX, RDX and R11 are absent because
    // the selector's own sequences use them as scratch; allocating one would let such a sequence
    // overwrite a live value.
    EXPECT_EQ(policy.allocatable, (std::vector<std::uint8_t>{7, 6, 8, 9, 3, 12, 13, 14, 15}));
    EXPECT_TRUE(policy.pairs.empty());
    // The five allocatable registers outside this set, RBX and R12 to R15, have to survive a call,
    // so they are the ones a function saves in its prologue.
    EXPECT_EQ(policy.call_clobbered, (std::set<std::uint8_t>{6, 7, 8, 9}));
    EXPECT_EQ(policy.register_bytes, 8);
    EXPECT_EQ(policy.pointer_bytes, 8);
}

TEST(X86_64Frame, SavedRegistersFollowThePushOrderWhateverTheAllocatorUsed) {
    FunctionBuilder b;
    const auto v0 = b.reg(MachineType::I64), v1 = b.reg(MachineType::I64), v2 = b.reg(MachineType::I64),
               v3 = b.reg(MachineType::I64);
    HandAllocation a;
    // The registers are handed over out of order and with one call-clobbered register among them.
    // RDI must drop out of the result, and R15, R12, RBX must come back as RBX, R12, R15, since
    // the epilogue pops in the reverse of this order.
    a.in(v0, Register::R15).in(v1, Register::RDI).in(v2, Register::R12).in(v3, Register::RBX);
    EXPECT_EQ(sel::saved_registers(a.allocation), (std::vector<Register>{Register::RBX, Register::R12, Register::R15}));
}

// Prologue and epilogue of a function with a one-block body `Return`.
struct FrameRow {
    const char* name;
    // Listed in the order the virtual registers are created, which need not be the push order.
    std::vector<Register> used;
    std::uint32_t slots;
    Bytes prologue;
    Bytes epilogue;
};

TEST(X86_64Frame, PrologueAndEpilogueBytes) {
    // The slot area is rounded up to 16 and 8 is added when the number of saved registers is odd,
    // which keeps RSP 16-byte aligned below the pushes. In the last row one slot gives 8, rounded
    // to 16, plus 8 for three registers: 24, or 0x18. Pushes and frame then take 24 + 24 = 48
    // bytes. A frame of zero drops both the `sub rsp` and the `add rsp`.
    const FrameRow rows[] = {
        {"nothing", {}, 0, {0x55, 0x48, 0x89, 0xE5}, {0x5D, 0xC3}},
        {"rbx", {Register::RBX}, 0,
         {0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x81, 0xEC, 0x08, 0x00, 0x00, 0x00},
         {0x48, 0x81, 0xC4, 0x08, 0x00, 0x00, 0x00, 0x5B, 0x5D, 0xC3}},
        {"r15 r12 rbx", {Register::R15, Register::R12, Register::RBX}, 1,
         {0x55, 0x48, 0x89, 0xE5, 0x53, 0x41, 0x54, 0x41, 0x57, 0x48, 0x81, 0xEC, 0x18, 0x00, 0x00, 0x00},
         {0x48, 0x81, 0xC4, 0x18, 0x00, 0x00, 0x00, 0x41, 0x5F, 0x41, 0x5C, 0x5B, 0x5D, 0xC3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FunctionBuilder b;
        HandAllocation a;
        for (Register reg : row.used) a.in(b.reg(MachineType::I64), reg);
        // Slots count from zero, so using slot `slots - 1` makes the frame hold `slots` of them.
        if (row.slots != 0) a.spill(b.reg(MachineType::I64), row.slots - 1);
        const auto block = b.block();
        b.end(block, NativeTerminator::Return{});
        auto selector = make_selector(b.function, a.allocation);
        ASSERT_TRUE(selector.emit_prologue().has_value());
        EXPECT_EQ(selector.encoder.bytes, row.prologue);
        // The fixed 2 are `push rbp` and `mov rbp, rsp`; then comes one push per saved register
        // and one `sub rsp` if there is a frame. The last row gives 2 + 3 + 1 = 6. The count is
        // read before the epilogue is emitted into the same selector.
        EXPECT_EQ(selector.statistics.selected, 2 + row.used.size() + (selector.frame_size != 0 ? 1 : 0));
        // The epilogue appends to the same buffer, so the prologue has to be cleared for the next
        // comparison to see the epilogue alone.
        selector.encoder.bytes.clear();
        ASSERT_TRUE(selector.emit_epilogue().has_value());
        EXPECT_EQ(selector.encoder.bytes, row.epilogue);
    }
}

TEST(X86_64Frame, LayoutOfSlotsHiddenResultAndStackObjects) {
    // RBX and R12 with three slots: frame 32, slot 0 at rbp-24, slot 2 at rbp-40.
    {
        FunctionBuilder b;
        // The slot count comes before the saved-register count. Three slots are 24 bytes, rounded
        // to 32, and two saved registers add no padding.
        auto layout = sel::layout_frame(b.function, 3, 2);
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(layout->frame_size, 32u);
        // The saved-register count comes first here, unlike in `layout_frame`. The result is -8 *
        // (saved + slot + 1), so slot 0 below two pushes is -8 * 3 = -24.
        EXPECT_EQ(sel::spill_displacement(2, 0), -24);
        EXPECT_EQ(sel::spill_displacement(2, 2), -40);
    }
    // An aggregate return with two saved registers and two slots: sret at rbp-40, objects after G = 24.
    {
        FunctionBuilder b;
        b.function.aggregate_return = mir::NativeAggregateLayout{16, 8};
        const auto object = b.stack_object(8, 8);
        auto layout = sel::layout_frame(b.function, 2, 2);
        ASSERT_TRUE(layout.has_value());
        // The hidden result slot follows the spill slots: 16 bytes of pushes, 16 of slots and 8
        // for the pointer itself give -40.
        EXPECT_EQ(layout->hidden_result_slot, -40);
        // Object offsets mark the far end of the object and leave out the pushes. G is 16 bytes of
        // slots plus the 8-byte hidden slot, and the 8-byte object ends at 24 + 8 = 32.
        EXPECT_EQ(layout->stack_object_offsets.at(object), 32u);
        EXPECT_EQ(layout->frame_size, 32u);
    }
    // Alignment 16 and size 1 after G = 8: end offset 17, address rbp - (8 saved + 17).
    {
        FunctionBuilder b;
        const auto object = b.stack_object(1, 16);
        HandAllocation a;
        a.in(b.reg(MachineType::I64), Register::RBX).spill(b.reg(MachineType::I64), 0);
        auto selector = make_selector(b.function, a.allocation);
        // The start is first aligned, from 8 up to 16, and the size of 1 is then added.
        EXPECT_EQ(selector.stack_object_offsets.at(object), 17u);
        EXPECT_EQ(selector.stack_object_displacement(object), -25);
        EXPECT_EQ(selector.frame_size, 40u);  // 17 rounded to 32, + 8 for one saved register
        // An unknown id is reported as an error, so a stale reference does not turn into a made-up
        // address.
        EXPECT_EQ(selector.stack_object_displacement(mir::StackObjectId{5}).error(),
                  select_error("selector references an unknown stack object"));
    }
    // Alignment 0 fails even when never addressed.
    {
        FunctionBuilder b;
        // No instruction refers to this object; `layout_frame` places the declared objects whether
        // or not they are used, so the bad alignment shows up there.
        b.stack_object(4, 0);
        EXPECT_EQ(sel::layout_frame(b.function, 0, 0).error(), select_error("zero stack alignment"));
    }
}

TEST(X86_64Frame, LayoutLimits) {
    FunctionBuilder b;
    // 0x20000000 slots of 8 bytes are exactly 2^32, one more than a u32 holds. With 0x1FFFFFFD
    // slots the size is 0xFFFFFFE8, which still rounds up to 0xFFFFFFF0. With 0x1FFFFFFF slots the
    // size 0xFFFFFFF8 fits, but rounding it to 16 reaches 2^32, so the alignment error appears
    // instead.
    EXPECT_EQ(sel::layout_frame(b.function, 0x20000000, 0).error(), select_error("native spill frame exceeds u32"));
    EXPECT_TRUE(sel::layout_frame(b.function, 0x1FFFFFFD, 0).has_value());
    EXPECT_EQ(sel::layout_frame(b.function, 0x1FFFFFFF, 0).error(), select_error("stack alignment exceeds u32"));
    FunctionBuilder big;
    // The first object ends at 0xFFFFFFF0, which is already aligned, so adding 0x20 overflows in
    // the size step. In the next case 0xFFFFFFF1 has to be aligned to 16 first, and that step
    // overflows, hence the different message.
    big.stack_object(0xFFFFFFF0u, 8);
    big.stack_object(0x20, 8);
    EXPECT_EQ(sel::layout_frame(big.function, 0, 0).error(), select_error("stack object layout exceeds u32"));
    FunctionBuilder aligned;
    aligned.stack_object(0xFFFFFFF1u, 1);
    aligned.stack_object(1, 16);
    EXPECT_EQ(sel::layout_frame(aligned.function, 0, 0).error(), select_error("stack alignment exceeds u32"));
    FunctionBuilder sret;
    sret.function.aggregate_return = mir::NativeAggregateLayout{8, 8};
    // The hidden slot lies at 8 * slots + 8 below the pushes. For 0x0FFFFFFF slots that is
    // 0x80000000, past the i32 limit; one slot fewer gives 0x7FFFFFF8, which fits.
    EXPECT_EQ(sel::layout_frame(sret.function, 0x0FFFFFFF, 0).error(), select_error("sret displacement exceeds i32"));
    EXPECT_TRUE(sel::layout_frame(sret.function, 0x0FFFFFFE, 0).has_value());
}

TEST(X86_64Frame, SpillAndStackObjectDisplacementLimits) {
    // The sum saved + slot + 1 is multiplied by 8, so a sum of 0x20000000 is the first to pass
    // u32. The calls reach it through the saved count, the slot index and both together.
    EXPECT_EQ(sel::spill_displacement(0x1FFFFFFF, 0).error(), select_error("spill displacement exceeds u32"));
    EXPECT_EQ(sel::spill_displacement(0x20000000, 0).error(), select_error("spill displacement exceeds u32"));
    EXPECT_EQ(sel::spill_displacement(0, 0x1FFFFFFF).error(), select_error("spill displacement exceeds u32"));
    EXPECT_EQ(sel::spill_displacement(0x10000000, 0x10000000 - 1).error(), select_error("spill displacement exceeds u32"));
    // The magnitude is 0x0FFFFFFF * 8 = 0x7FFFFFF8. One more slot or one more saved register makes
    // it 0x80000000, which is refused because the limit applies to the magnitude before it is
    // negated.
    EXPECT_EQ(sel::spill_displacement(0, 0x0FFFFFFE), -0x7FFFFFF8);
    EXPECT_EQ(sel::spill_displacement(0, 0x0FFFFFFF).error(), select_error("spill displacement exceeds i32"));
    EXPECT_EQ(sel::spill_displacement(1, 0x0FFFFFFE).error(), select_error("spill displacement exceeds i32"));

    FunctionBuilder b;
    const auto object = b.stack_object(8, 8);
    auto selector = make_selector(b.function, {});
    // Writing the offset straight into the selector reaches the limits without laying out a huge
    // frame.
    selector.stack_object_offsets[object] = 0x7FFFFFFF;
    EXPECT_EQ(selector.stack_object_displacement(object), -0x7FFFFFFF);
    selector.stack_object_offsets[object] = 0x80000000u;
    EXPECT_EQ(selector.stack_object_displacement(object).error(), select_error("stack object displacement exceeds i32"));
    // One saved register adds 8 to the offset. 0xFFFFFFF7 + 8 is 0xFFFFFFFF, which fits u32 but
    // not i32; 0xFFFFFFF8 + 8 is 2^32 and fails the earlier u32 check.
    selector.saved_registers = {Register::RBX};
    selector.stack_object_offsets[object] = 0xFFFFFFF7u;
    EXPECT_EQ(selector.stack_object_displacement(object).error(), select_error("stack object displacement exceeds i32"));
    selector.stack_object_offsets[object] = 0xFFFFFFF8u;
    EXPECT_EQ(selector.stack_object_displacement(object).error(), select_error("stack object displacement exceeds u32"));
}

// ---------------------------------------------------------------------------------------------
// Parameter moves

Bytes moves_of(const NativeMirFunction& function, mir::RegisterAllocation allocation,
               const quarn_native::target::TargetSpec& target = linux_target(), sel::Selector* out = nullptr) {
    auto selector = make_selector(function, std::move(allocation), target);
    // The prologue is not emitted here, so the returned bytes start with the first parameter move.
    auto moved = selector.move_parameters();
    // A non-fatal check is needed because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(moved.has_value()) << (moved ? "" : moved.error().message);
    if (out != nullptr) *out = selector;
    return selector.encoder.bytes;
}

TEST(X86_64Parameters, TwoNativeParametersThroughTheSnapshot) {
    FunctionBuilder b;
    const auto a = b.param(MachineType::I64), c = b.param(MachineType::I64);
    HandAllocation alloc;
    alloc.in(a, Register::RBX).in(c, Register::RDI);
    // This selector is a holder for the result: `moves_of` overwrites it with the one that did the
    // work, so its statistics can be read below.
    sel::Selector s = make_selector(b.function, {});
    const Bytes bytes = moves_of(b.function, alloc.allocation, linux_target(), &s);
    // The incoming registers are pushed before a destination is written, so a destination that is
    // itself an incoming register cannot destroy an unread parameter. The first of n parameters
    // then lies deepest, at 8 * (n - 1): here 8. RAX can carry each value because its own content
    // is already on the stack.
    EXPECT_EQ(bytes, (Bytes{0x50, 0x52,                                            // push rax; push rdx
                            0x48, 0x8B, 0x84, 0x24, 0x08, 0x00, 0x00, 0x00,        // mov rax, [rsp+8]
                            0x48, 0x89, 0xC3,                                      // mov rbx, rax
                            0x48, 0x8B, 0x84, 0x24, 0x00, 0x00, 0x00, 0x00,        // mov rax, [rsp+0]
                            0x48, 0x89, 0xC7,                                      // mov rdi, rax
                            0x48, 0x81, 0xC4, 0x10, 0x00, 0x00, 0x00}));           // add rsp, 16
    EXPECT_EQ(s.statistics.selected, 7u);
    EXPECT_EQ(s.statistics.loads, 2u);
}

TEST(X86_64Parameters, AggregateReturnStoresTheHiddenPointerAndShiftsTheRegisters) {
    FunctionBuilder b;
    const auto a = b.param(MachineType::I64), c = b.param(MachineType::I64);
    const auto hidden = b.reg(MachineType::Pointer);
    b.function.hidden_result = hidden;
    b.function.aggregate_return = mir::NativeAggregateLayout{16, 8};
    HandAllocation alloc;
    alloc.in(a, Register::RBX).in(c, Register::RDI).in(hidden, Register::RSI);
    sel::Selector s = make_selector(b.function, {});
    const Bytes bytes = moves_of(b.function, alloc.allocation, linux_target(), &s);
    // Saved RBX: the hidden slot is rbp-16.
    EXPECT_EQ(bytes, (Bytes{0x48, 0x89, 0x85, 0xF0, 0xFF, 0xFF, 0xFF,              // mov [rbp-16], rax
                            0x52, 0x51,                                            // push rdx; push rcx
                            0x48, 0x8B, 0x84, 0x24, 0x08, 0x00, 0x00, 0x00, 0x48, 0x89, 0xC3,
                            0x48, 0x8B, 0x84, 0x24, 0x00, 0x00, 0x00, 0x00, 0x48, 0x89, 0xC7,
                            0x48, 0x81, 0xC4, 0x10, 0x00, 0x00, 0x00,
                            0x48, 0x8B, 0x85, 0xF0, 0xFF, 0xFF, 0xFF,              // mov rax, [rbp-16]
                            0x48, 0x89, 0xC6}));                                   // mov rsi, rax
    // Pushes do not count as stores, so the hidden slot is the single one; the loads are two from
    // the snapshot and one from that slot.
    EXPECT_EQ(s.statistics.stores, 1u);
    EXPECT_EQ(s.statistics.loads, 3u);
}

TEST(X86_64Parameters, StackScalarsByConvention) {
    // Seven scalars in the language's convention are refused.
    FunctionBuilder native;
    HandAllocation a;
    for (int i = 0; i < 7; ++i) a.spill(native.param(MachineType::I64), i);
    auto selector = make_selector(native.function, a.allocation);
    EXPECT_EQ(selector.move_parameters().error(), unsupported_error("stack scalar native parameters"));

    // The seventh SysV64 scalar is at [rbp+16].
    FunctionBuilder sysv;
    sysv.function.convention = mir::CallConvention::C;
    HandAllocation s;
    for (int i = 0; i < 7; ++i) s.spill(sysv.param(MachineType::I64), i);
    const Bytes sysv_bytes = moves_of(sysv.function, s.allocation);
    // This is `mov rax, [rbp+16]`: the saved RBP and the return address take the 16 bytes below
    // the first stack argument. Spill slots have negative displacements, so the pattern can only
    // match an incoming argument.
    const Bytes from_rbp16 = {0x48, 0x8B, 0x85, 0x10, 0x00, 0x00, 0x00};
    EXPECT_NE(std::search(sysv_bytes.begin(), sysv_bytes.end(), from_rbp16.begin(), from_rbp16.end()), sysv_bytes.end());
    EXPECT_EQ(std::vector<std::uint8_t>(sysv_bytes.begin(), sysv_bytes.begin() + 6),
              (Bytes{0x57, 0x56, 0x52, 0x51, 0x41, 0x50}));  // push rdi, rsi, rdx, rcx, r8 ...

    // The fifth Win64 integer is at [rbp+48]; the snapshot is RCX, RDX, R8, R9.
    FunctionBuilder win;
    win.function.convention = mir::CallConvention::C;
    HandAllocation w;
    for (int i = 0; i < 5; ++i) w.spill(win.param(MachineType::I32), i);
    const Bytes win_bytes = moves_of(win.function, w.allocation, target_of("x86_64-quarn-windows"));
    EXPECT_EQ(std::vector<std::uint8_t>(win_bytes.begin(), win_bytes.begin() + 6),
              (Bytes{0x51, 0x52, 0x41, 0x50, 0x41, 0x51}));
    // On Win64 the caller also leaves 32 bytes of shadow space, so the first stack argument is at
    // 8 + 8 + 32 = 48.
    const Bytes from_rbp48 = {0x48, 0x8B, 0x85, 0x30, 0x00, 0x00, 0x00};
    EXPECT_NE(std::search(win_bytes.begin(), win_bytes.end(), from_rbp48.begin(), from_rbp48.end()), win_bytes.end());

    // A C function on a target without a C ABI.
    auto none = make_selector(sysv.function, s.allocation, target_of("x86_64-quarn-none"));
    EXPECT_EQ(none.move_parameters().error(), unsupported_error("C ABI on this target"));
}

TEST(X86_64Parameters, NarrowParametersAggregatesAndRefusals) {
    // An I8 parameter is zero-extended before the store.
    FunctionBuilder narrow;
    const auto p = narrow.param(MachineType::I8);
    HandAllocation n;
    // The load takes the full 8-byte snapshot, and `movzx rax, al` then clears whatever the caller
    // left above the low byte.
    n.in(p, Register::RDI);
    EXPECT_EQ(moves_of(narrow.function, n.allocation),
              (Bytes{0x50, 0x48, 0x8B, 0x84, 0x24, 0x00, 0x00, 0x00, 0x00, 0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x89, 0xC7,
                     0x48, 0x81, 0xC4, 0x08, 0x00, 0x00, 0x00}));

    // Aggregates {12,4} and {16,16} lie at rbp+16 and rbp+32; no snapshot.
    FunctionBuilder agg;
    // An aggregate parameter's register receives the address of the caller's copy, not its
    // contents. The first takes 12 bytes from 16 to 28, and the second's alignment of 16 moves it
    // up to 32.
    const auto x = agg.aggregate_param(12, 4), y = agg.aggregate_param(16, 16);
    HandAllocation g;
    g.in(x, Register::RDI).in(y, Register::RSI);
    EXPECT_EQ(moves_of(agg.function, g.allocation),
              (Bytes{0x4C, 0x8D, 0x9D, 0x10, 0x00, 0x00, 0x00, 0x4C, 0x89, 0xDF,     // lea r11,[rbp+16]; mov rdi,r11
                     0x4C, 0x8D, 0x9D, 0x20, 0x00, 0x00, 0x00, 0x4C, 0x89, 0xDE}));  // lea r11,[rbp+32]; mov rsi,r11

    // An aggregate C parameter and a metadata mismatch.
    FunctionBuilder c_agg;
    c_agg.function.convention = mir::CallConvention::C;
    c_agg.aggregate_param(8, 8);
    EXPECT_EQ(make_selector(c_agg.function, {}).move_parameters().error(), unsupported_error("aggregate by-value C parameter"));
    FunctionBuilder mismatch;
    mismatch.param(MachineType::I64);
    // The parameter list still has one entry while the aggregate list is now empty; the two must
    // run in parallel.
    mismatch.function.param_aggregates.clear();
    EXPECT_EQ(make_selector(mismatch.function, {}).move_parameters().error(),
              select_error("native parameter ABI metadata length mismatch"));
    FunctionBuilder bad;
    // Alignment 16 is accepted above, while 32 is refused.
    bad.aggregate_param(8, 32);
    HandAllocation bb;
    bb.in(bad.function.params[0], Register::RDI);
    EXPECT_EQ(make_selector(bad.function, bb.allocation).move_parameters().error(),
              select_error("aggregate ABI layout is invalid or over-aligned"));
}

}  // namespace
