// i686 frames: the register policy, the frame layout, the prologue and epilogue, parameter moves
// under both conventions, terminators, 32-bit value access and the selector's failures.
#include <gtest/gtest.h>

#include <functional>

#include "i686_functions.hpp"

namespace {

using namespace quarn_codegen_test;
using nm::MachineType;
namespace enc = quarn_native::x86;
using Bytes = std::vector<std::uint8_t>;
using MT = MachineType;

// Builds a selector for tests whose layout is expected to succeed. A failed layout throws, so a
// broken setup stops the test with the selector's own message; tests of layout failures call
// Selector::make themselves.
sel::Selector make_selector(const nm::NativeMirFunction& f, nm::RegisterAllocation a) {
    auto s = sel::Selector::make(f, std::move(a));
    if (!s) throw std::runtime_error("selector: " + s.error().message);
    return std::move(*s);
}

// The bytes the selector appended since `from`.
Bytes appended(const sel::Selector& s, std::size_t from) {
    // `from` must be a size of the same encoder's buffer taken earlier and so no larger than the
    // present one. Callers note it just before a step, which keeps the prologue and earlier steps
    // out of the comparison.
    return Bytes(s.encoder.bytes().begin() + static_cast<std::ptrdiff_t>(from), s.encoder.bytes().end());
}

// The default code is the one for invalid or unplaceable input. Cases for constructs the selector
// does not handle pass E_NATIVE_MIR_UNSUPPORTED instead, so a mix-up of the two kinds fails even
// when the message is right.
void expect_error(const nm::NativeMirError& error, const std::string& message, const std::string& code = "E_NATIVE_SELECT_I686") {
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.code, code);
}

TEST(I686Policy, EbxEsiEdiAndOnePair) {
    // The numbers are the hardware encodings: 3 is EBX, 6 is ESI, 7 is EDI. EAX, ECX and EDX stay
    // out of the list because the selector uses them as scratch registers, as the expected bytes
    // in the tests below show.
    const nm::RegisterPolicy policy = sel::quarn32_register_policy();
    EXPECT_EQ(policy.allocatable, (std::vector<nm::PhysicalRegister>{3, 6, 7}));
    ASSERT_EQ(policy.pairs.size(), 1u);
    // A 64-bit value takes ESI for its low half and EDI for its high half, so the pair overlaps
    // two of the three single registers.
    EXPECT_EQ(policy.pairs[0].low, 6);
    EXPECT_EQ(policy.pairs[0].high, 7);
    // The allocatable registers are all callee-saved, so a value may stay in its register across a
    // call.
    EXPECT_TRUE(policy.call_clobbered.empty());
    EXPECT_EQ(policy.register_bytes, 4);
    EXPECT_EQ(policy.pointer_bytes, 4);
}

// ---- Layout ----

TEST(I686Frame, WithoutSpillsObjectsOrAggregateResultTheFrameIsEmpty) {
    // The parameter is read at [ebp+8] because the saved EBP lies at [ebp] and the return address
    // at [ebp+4]. EBX is pushed since v0 lives there, and with no frame there is neither a sub nor
    // an add of ESP.
    const auto f = make_function("plain", nm::CallConvention::Quarn, {MT::I32}, {}, {}, nm::NativeTerminator::Return{vr(0)});
    auto selected = select_function(f, allocation({{0, in_register(3)}}));
    ASSERT_TRUE(selected.has_value()) << selected.error().message;
    EXPECT_EQ(hex_bytes(selected->code),
              "55 89 E5 53 "           // push ebp; mov ebp, esp; push ebx
              "8B 85 08 00 00 00 "     // mov eax, [ebp+8]
              "89 C3 "                 // mov ebx, eax
              "89 D8 "                 // mov eax, ebx
              "E9 00 00 00 00 "        // jmp epilogue
              "5B 5D C3");             // pop ebx; pop ebp; ret
    const sel::SelectionStatistics& st = selected->statistics;
    // Prologue and epilogue count too: 3 instructions before the body, 4 in it (two for the
    // parameter, two for the return) and 3 after it make 10. Their bytes add up to 4 + 15 + 3 =
    // 22.
    EXPECT_EQ(st.selected, 10u);
    EXPECT_EQ(st.text, 22u);
    EXPECT_EQ(st.frame, 0u);
    EXPECT_EQ(st.vregs, 1u);
    EXPECT_EQ(st.assigned, 1u);
    EXPECT_EQ(st.spills, 0u);
    EXPECT_EQ(st.branches, 1u);
    // Reading the parameter from the caller's stack area is not counted as a load.
    EXPECT_EQ(st.loads, 0u);
    EXPECT_EQ(st.stores, 0u);
}

TEST(I686Frame, SpillSlotsTakeTheWidestTypeAndLieBelowTheSavedRegisters) {
    const auto f = make_function("slots", nm::CallConvention::Quarn, {}, {MT::I32, MT::I64, MT::I32, MT::I32}, {},
                                 nm::NativeTerminator::Return{});
    // v0 (4 bytes) and v1 (8 bytes) share slot 0, so the slot must be 8 bytes wide; slot 1 holds
    // one I32 and takes 4.
    sel::Selector s = make_selector(f, allocation({{0, in_slot(0)}, {1, in_slot(0)}, {2, in_slot(1)}, {3, in_register(3)}}));
    EXPECT_EQ(s.saved_registers, (std::vector<enc::Register>{enc::Register::Ebx}));
    // A spill offset is the end of its slot, counted down from the saved registers: slot 0 ends at
    // 8, slot 1 at 8 + 4 = 12.
    EXPECT_EQ(s.spill_offsets, (std::map<std::uint32_t, std::uint32_t>{{0, 8}, {1, 12}}));
    // The displacement from EBP adds the 4 bytes of the pushed EBX: -(4 + 8) = -12 and -(4 + 12) =
    // -16. Leaving them out would let a spill overwrite the saved register.
    EXPECT_EQ(*s.spill_displacement(0), -12);
    EXPECT_EQ(*s.spill_displacement(1), -16);
    // The frame size excludes the saved registers, as their pushes have already moved ESP.
    EXPECT_EQ(s.frame_size, 12u);
    EXPECT_FALSE(s.sret_slot.has_value());
    // A slot that was not laid out gives the same error as an overflow.
    expect_error(s.spill_displacement(2).error(), "spill displacement exceeds u32");

    ASSERT_TRUE(s.emit_prologue());
    // The pushes come before sub esp, 12, so the epilogue has to undo them in reverse: add esp, 12
    // first, then pop ebx, pop ebp and ret. The 12 is encoded as a 32-bit immediate although it
    // would fit in a byte.
    EXPECT_EQ(hex_bytes(s.encoder.bytes()), "55 89 E5 53 81 EC 0C 00 00 00");
    const std::size_t body = s.encoder.bytes().size();
    ASSERT_TRUE(s.emit_epilogue());
    EXPECT_EQ(hex_bytes(appended(s, body)), "81 C4 0C 00 00 00 5B 5D C3");
}

TEST(I686Frame, StackObjectsFollowTheSpillAreaAlignedAndTheFrameIsRoundedToFour) {
    auto f = make_function("objects", nm::CallConvention::Quarn, {}, {MT::I32}, {}, nm::NativeTerminator::Return{});
    f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{0}, 1, 1, true});
    sel::Selector s = make_selector(f, allocation({{0, in_slot(0)}}));
    // Nothing is saved here, so the spill slot covers the first 4 bytes below EBP and the one-byte
    // object ends at 5. The frame rounds those 5 bytes up to 8.
    EXPECT_EQ(*s.stack_object_displacement(nm::StackObjectId{0}), -5);
    EXPECT_EQ(s.frame_size, 8u);
    expect_error(s.stack_object_displacement(nm::StackObjectId{1}).error(), "unknown stack object");

    // A second object aligned to 8 after the 5 bytes so far ends at 8 + 16.
    f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{1}, 16, 8, true});
    // v1 is placed in ESI just to add a saved register, which moves both objects 4 bytes further
    // down: -(4 + 5) = -9 and -(4 + 24) = -28.
    sel::Selector t = make_selector(f, allocation({{0, in_slot(0)}, {1, in_register(6)}}));
    EXPECT_EQ(*t.stack_object_displacement(nm::StackObjectId{0}), -9);
    EXPECT_EQ(*t.stack_object_displacement(nm::StackObjectId{1}), -28);
    // Object alignment is applied to the offset below the saved registers; 24 is already a
    // multiple of 4 and needs no rounding.
    EXPECT_EQ(t.frame_size, 24u);
}

TEST(I686Frame, AggregateResultAddressIsSavedRightBelowTheSpillArea) {
    auto f = make_function("sret", nm::CallConvention::Quarn, {}, {MT::Pointer, MT::Pointer},
                           {}, nm::NativeTerminator::ReturnAggregate{vr(0), {8, 4}});
    // The hidden result names the register that receives the caller's result address; the
    // aggregate layout is what makes the frame reserve a slot for it.
    f.hidden_result = vr(0);
    f.aggregate_return = nm::NativeAggregateLayout{8, 4};
    sel::Selector s = make_selector(f, allocation({{0, in_register(3)}, {1, in_register(6)}}));
    ASSERT_TRUE(s.sret_slot.has_value());
    // EBX and ESI take 8 bytes and there are no spills, so the 4-byte slot lies at -(8 + 4) = -12
    // and is the whole frame.
    EXPECT_EQ(*s.sret_slot, -12);
    EXPECT_EQ(s.frame_size, 4u);

    // The caller's result address (above the parameters: none here) is saved, then loaded into the
    // hidden result register.
    ASSERT_TRUE(s.emit_prologue());
    const std::size_t params = s.encoder.bytes().size();
    ASSERT_TRUE(s.move_parameters());
    EXPECT_EQ(hex_bytes(appended(s, params)),
              "8B 85 08 00 00 00 89 85 F4 FF FF FF "  // mov eax, [ebp+8]; mov [ebp-12], eax
              "8B 85 F4 FF FF FF 89 C3");             // mov eax, [ebp-12]; mov ebx, eax
    // Two instructions here read memory through EBP, but the counter rises by one.
    EXPECT_EQ(s.statistics.loads, 1u);

    // Returning the hidden result copies nothing.
    ASSERT_TRUE(s.bind_block(nm::BlockId{0}));
    std::size_t at = s.encoder.bytes().size();
    ASSERT_TRUE(s.select_terminator(nm::NativeTerminator::ReturnAggregate{vr(0), {8, 4}}));
    // The result address goes back to the caller in EAX. The jump's displacement is still zero
    // because no epilogue has been emitted in this test.
    EXPECT_EQ(hex_bytes(appended(s, at)), "89 D8 E9 00 00 00 00");

    // Returning another aggregate copies it to the result address.
    at = s.encoder.bytes().size();
    // rep movsb takes its source in ESI, its destination in EDI and its count in ECX, and changes
    // all three. ESI and EDI may hold live values, so they are pushed around the copy and popped
    // in reverse order. The result address is read from its slot again for EAX, since EDI has
    // moved past the copied bytes. The slot is addressed from EBP, so the pushes do not shift it.
    ASSERT_TRUE(s.select_terminator(nm::NativeTerminator::ReturnAggregate{vr(1), {8, 4}}));
    EXPECT_EQ(hex_bytes(appended(s, at)),
              "56 57 "                // push esi; push edi (the source is already in esi)
              "8B BD F4 FF FF FF "    // mov edi, [ebp-12]
              "B9 08 00 00 00 "       // mov ecx, 8
              "F3 A4 "                // rep movsb
              "8B 85 F4 FF FF FF "    // mov eax, [ebp-12]
              "5F 5E "                // pop edi; pop esi
              "E9 00 00 00 00");
    // One jump to the epilogue for each of the two returns.
    EXPECT_EQ(s.statistics.branches, 2u);
}

TEST(I686Frame, LayoutFailures) {
    {
        const auto f = make_function("unused", nm::CallConvention::Quarn, {}, {MT::I32}, {}, nm::NativeTerminator::Return{});
        nm::RegisterAllocation a = allocation({{0, in_slot(0)}});
        // The allocation claims two slots but v0 uses slot 0 alone. Slot 1 then has no register
        // type to take its width from, and the layout must refuse it rather than assume a size.
        a.stack_slots = 2;
        auto s = sel::Selector::make(f, a);
        ASSERT_FALSE(s.has_value());
        expect_error(s.error(), "allocated spill slot has no virtual register");
    }
    {
        auto f = make_function("zero", nm::CallConvention::Quarn, {}, {}, {}, nm::NativeTerminator::Return{});
        // No offset can be rounded up to a multiple of zero, so this has to be an error and not a
        // division by zero.
        f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{0}, 4, 0, true});
        auto s = sel::Selector::make(f, {});
        ASSERT_FALSE(s.has_value());
        expect_error(s.error(), "zero alignment");
    }
    {
        auto f = make_function("huge", nm::CallConvention::Quarn, {}, {}, {}, nm::NativeTerminator::Return{});
        // The first object fits by itself, ending at 0xFFFFFFF0. Adding 0x20 for the second gives
        // 0x100000010, which no longer fits in 32 bits.
        f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{0}, 0xFFFFFFF0u, 4, true});
        f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{1}, 0x20, 4, true});
        auto s = sel::Selector::make(f, {});
        ASSERT_FALSE(s.has_value());
        expect_error(s.error(), "stack object layout exceeds u32");
    }
    {
        auto f = make_function("edge", nm::CallConvention::Quarn, {}, {}, {}, nm::NativeTerminator::Return{});
        // The object ends at 0xFFFFFFFE, which still fits; the failure comes from the final
        // rounding of the frame to 4, which would give 0x100000000. That is why the message
        // differs from the case above.
        f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{0}, 0xFFFFFFFEu, 1, true});
        auto s = sel::Selector::make(f, {});
        ASSERT_FALSE(s.has_value());
        expect_error(s.error(), "alignment exceeds u32");
    }
}

TEST(I686Frame, NumericHelpers) {
    // The result is the exponent of the scale, as the address encoding stores it: 8 is 2 to the
    // power 3, giving 3.
    EXPECT_EQ(*sel::scale_value(1), 0);
    EXPECT_EQ(*sel::scale_value(2), 1);
    EXPECT_EQ(*sel::scale_value(4), 2);
    EXPECT_EQ(*sel::scale_value(8), 3);
    for (std::uint32_t bad : {0u, 3u, 16u}) expect_error(sel::scale_value(bad).error(), "i686 address scale must be 1, 2, 4, or 8");
    // A value that is already a multiple is left alone, and so is zero.
    EXPECT_EQ(*sel::align_up(5, 4), 8u);
    EXPECT_EQ(*sel::align_up(8, 8), 8u);
    EXPECT_EQ(*sel::align_up(0, 16), 0u);
    // The next multiple of 4 after 0xFFFFFFFD is 0x100000000, one past the largest 32-bit value;
    // wrapping round to 0 would yield a tiny frame.
    expect_error(sel::align_up(0xFFFFFFFDu, 4).error(), "alignment exceeds u32");
    // The largest 32-bit value passes and the next one fails. The second argument becomes the
    // start of the error message.
    EXPECT_EQ(*sel::checked_u32(4294967295u, "code"), 4294967295u);
    expect_error(sel::checked_u32(4294967296u, "function code").error(), "function code exceeds u32");
    // The first number is the limit and the second the length that broke it; the conversion must
    // keep that order.
    const nm::NativeMirError e = sel::encode_error(enc::EncoderError{enc::encoder_error::BufferOverflow{4194304, 4194305}});
    expect_error(e, "machine-code buffer limit 4194304 exceeded by length 4194305");
}

// ---- Parameters ----

struct ParameterCase {
    const char* name;
    nm::CallConvention convention;
    // The name is part of the input: kernel_main with the types I32 and Pointer is read in C order
    // even under the language convention.
    const char* function_name;
    std::vector<MT> params;
    std::map<std::uint32_t, nm::RegisterLocation> locations;
    // Expected output of move_parameters alone, without the prologue.
    const char* bytes;
};

TEST(I686Parameters, EachConventionReadsItsOwnOrder) {
    // With the types I32, I64, I32 the slots end at 4, 12 and 16 below EBP, as no register is
    // saved. The wide value's low half goes to [ebp-12] and its high half to [ebp-8].
    const std::map<std::uint32_t, nm::RegisterLocation> three_slots = {{0, in_slot(0)}, {1, in_slot(1)}, {2, in_slot(2)}};
    // Parameters and spill slots are told apart by their encoding: parameters use 32-bit
    // displacements (8B 85), spill slots 8-bit ones (89 45). The wide parameter in the middle sits
    // at +12 under both conventions, so the outer two show the order. Narrow parameters still take
    // 4 stack bytes each, hence +8, +12 and +16.
    const ParameterCase cases[] = {
        {"language convention: the last parameter is nearest", nm::CallConvention::Quarn, "f", {MT::I32, MT::I64, MT::I32},
         three_slots,
         "8B 85 14 00 00 00 89 45 FC "                          // first at +20 → [ebp-4]
         "8B 85 0C 00 00 00 8B 95 10 00 00 00 89 45 F4 89 55 F8 "  // wide at +12/+16 → [ebp-12]/[ebp-8]
         "8B 85 08 00 00 00 89 45 F0"},                         // last at +8 → [ebp-16]
        {"C convention: the first parameter is nearest", nm::CallConvention::C, "f", {MT::I32, MT::I64, MT::I32}, three_slots,
         "8B 85 08 00 00 00 89 45 FC "
         "8B 85 0C 00 00 00 8B 95 10 00 00 00 89 45 F4 89 55 F8 "
         "8B 85 14 00 00 00 89 45 F0"},
        {"Multiboot entry reads in C order", nm::CallConvention::Quarn, "kernel_main", {MT::I32, MT::Pointer},
         {{0, in_slot(0)}, {1, in_slot(1)}},
         "8B 85 08 00 00 00 89 45 FC 8B 85 0C 00 00 00 89 45 F8"},
        {"another name with the same types keeps the language order", nm::CallConvention::Quarn, "kernel_mains",
         {MT::I32, MT::Pointer}, {{0, in_slot(0)}, {1, in_slot(1)}},
         "8B 85 0C 00 00 00 89 45 FC 8B 85 08 00 00 00 89 45 F8"},
        {"narrow parameters are zero-extended", nm::CallConvention::C, "f", {MT::I8, MT::I16, MT::Bool},
         {{0, in_register(3)}, {1, in_register(6)}, {2, in_register(7)}},
         "8B 85 08 00 00 00 0F B6 C0 89 C3 "
         "8B 85 0C 00 00 00 0F B7 C0 89 C6 "
         "8B 85 10 00 00 00 0F B6 C0 89 C7"},
        {"a wide parameter into the pair", nm::CallConvention::C, "f", {MT::I64}, {{0, in_pair()}},
         "8B 85 08 00 00 00 8B 95 0C 00 00 00 89 C6 89 D7"},
    };
    for (const ParameterCase& c : cases) {
        const auto f = make_function(c.function_name, c.convention, c.params, {}, {}, nm::NativeTerminator::Return{});
        // A new selector for each case keeps frame, labels and bytes of one case out of the next.
        sel::Selector s = make_selector(f, allocation(c.locations));
        ASSERT_TRUE(s.emit_prologue()) << c.name;
        const std::size_t start = s.encoder.bytes().size();
        auto ok = s.move_parameters();
        ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message;
        EXPECT_EQ(hex_bytes(appended(s, start)), c.bytes) << c.name;
    }
}

TEST(I686Parameters, AggregateParametersPassTheirAddress) {
    // An aggregate of 6 bytes takes 8 on the stack: the language convention reads the I32 at +8
    // and the aggregate's copy at +12, whose address the register receives.
    auto f = make_function("agg", nm::CallConvention::Quarn, {MT::Pointer, MT::I32}, {}, {}, nm::NativeTerminator::Return{});
    // The 6 bytes round up to 8, so the parameters take 4 + 8 = 12 bytes in all and the hidden
    // result address follows them at 8 + 12 = 20, or 0x14.
    f.param_aggregates[0] = nm::NativeAggregateLayout{6, 2};
    f.hidden_result = vr(2);
    f.aggregate_return = nm::NativeAggregateLayout{4, 4};
    // The function was made with two registers, so v2, the hidden result, needs its type added
    // here.
    f.register_types.push_back(MT::Pointer);
    // All three registers are saved, 12 bytes, which puts the result address slot at -(12 + 4) =
    // -16.
    sel::Selector s = make_selector(f, allocation({{0, in_register(3)}, {1, in_register(6)}, {2, in_register(7)}}));
    ASSERT_TRUE(s.emit_prologue());
    const std::size_t start = s.encoder.bytes().size();
    ASSERT_TRUE(s.move_parameters());
    EXPECT_EQ(hex_bytes(appended(s, start)),
              "8B 85 14 00 00 00 89 85 F0 FF FF FF "  // result address at +8+12 → sret slot [ebp-16]
              "8D 45 0C 89 C3 "                       // lea eax, [ebp+12]; mov ebx, eax
              "8B 85 08 00 00 00 89 C6 "              // mov eax, [ebp+8]; mov esi, eax
              "8B 85 F0 FF FF FF 89 C7");             // the hidden result register
}

TEST(I686Parameters, Failures) {
    struct Case {
        const char* name;
        // Applied to a fresh valid function with a Pointer and an I32 parameter, so that each case
        // differs from a working one by a single problem.
        std::function<void(nm::NativeMirFunction&)> change;
        const char* message;
        const char* code;
    };
    // These faults leave the frame layout unaffected and must surface in move_parameters. The v5
    // case gives the register a type but no place in the allocation. The huge aggregate fails when
    // its size 0xFFFFFFFF is rounded up to 4.
    const Case cases[] = {
        {"metadata length", [](nm::NativeMirFunction& f) { f.param_aggregates.pop_back(); },
         "native parameter ABI metadata length mismatch", "E_NATIVE_SELECT_I686"},
        {"C aggregate parameter",
         [](nm::NativeMirFunction& f) {
             f.convention = nm::CallConvention::C;
             f.param_aggregates[0] = nm::NativeAggregateLayout{8, 4};
         },
         "QUARN32 selector does not yet support aggregate by-value C parameter on i686", "E_NATIVE_MIR_UNSUPPORTED"},
        {"C aggregate return",
         [](nm::NativeMirFunction& f) {
             f.convention = nm::CallConvention::C;
             f.aggregate_return = nm::NativeAggregateLayout{8, 4};
         },
         "QUARN32 selector does not yet support aggregate return C ABI on i686", "E_NATIVE_MIR_UNSUPPORTED"},
        {"float parameter", [](nm::NativeMirFunction& f) { f.register_types[0] = MT::F32; },
         "QUARN32 selector does not yet support explicit float, which requires the x86_64 SSE2 selector", "E_NATIVE_MIR_UNSUPPORTED"},
        {"parameter without a home", [](nm::NativeMirFunction& f) { f.params[0] = vr(5); f.register_types.resize(6, MT::I32); },
         "v5 has no register allocation", "E_NATIVE_SELECT_I686"},
        {"huge aggregate", [](nm::NativeMirFunction& f) { f.param_aggregates[0] = nm::NativeAggregateLayout{0xFFFFFFFFu, 1}; },
         "alignment exceeds u32", "E_NATIVE_SELECT_I686"},
        {"parameters beyond i32",
         [](nm::NativeMirFunction& f) {
             // This size is a multiple of 4, so rounding succeeds. As the last parameter it starts
             // at +8, which puts the first one at 8 + 0x7FFFFFF8 = 0x80000000, one more than a
             // signed 32-bit displacement can hold.
             f.param_aggregates[1] = nm::NativeAggregateLayout{0x7FFFFFF8u, 4};
         },
         "parameter displacement exceeds i32", "E_NATIVE_SELECT_I686"},
    };
    for (const Case& c : cases) {
        auto f = make_function("f", nm::CallConvention::Quarn, {MT::Pointer, MT::I32}, {}, {}, nm::NativeTerminator::Return{});
        c.change(f);
        // The change must come before this call, as the selector is made from the altered
        // function. Making it has to succeed, or the case would test the layout instead.
        auto s = sel::Selector::make(f, allocation({{0, in_slot(0)}, {1, in_slot(1)}}));
        ASSERT_TRUE(s.has_value()) << c.name;
        ASSERT_TRUE(s->emit_prologue());
        auto ok = s->move_parameters();
        ASSERT_FALSE(ok.has_value()) << c.name;
        EXPECT_EQ(ok.error().message, c.message) << c.name;
        EXPECT_EQ(ok.error().code, c.code) << c.name;
    }
}

// ---- Terminators and value access ----

TEST(I686Terminators, BranchJumpTrapAndReturn) {
    auto f = make_function("t", nm::CallConvention::Quarn, {}, {MT::Bool, MT::I32, MT::F32, MT::F64}, {},
                           nm::NativeTerminator::Return{});
    // The second block gives the branches and the jump another target to name.
    f.blocks.push_back(nm::NativeMirBlock{{}, nm::NativeTerminator::Return{}, nm::BlockId{1}});
    // EDI is saved, so slot 0 is at -(4 + 4) = -8 and slot 1 at -12, which appear as F8 and F4 in
    // the bytes below.
    sel::Selector s = make_selector(f, allocation({{0, in_slot(0)}, {1, in_register(7)}, {2, in_slot(1)}, {3, in_slot(2)}}));
    // Blocks take the label numbers in order and the epilogue takes the next free one.
    EXPECT_EQ(s.block_labels.at(nm::BlockId{0}).number, 0u);
    EXPECT_EQ(s.block_labels.at(nm::BlockId{1}).number, 1u);
    EXPECT_EQ(s.epilogue_label.number, 2u);

    struct Case {
        const char* name;
        nm::NativeTerminator terminator;
        const char* bytes;
        std::uint32_t branches;
    };
    // Only the low 32 bits of the immediate are loaded, so 0x100000001 becomes 1. A branch is a
    // test, a jne to the first target and a plain jmp to the second, which makes 2 branches; every
    // displacement is zero because no label is bound in this test. Trap and unreachable both
    // become ud2, which does not count as a branch.
    const Case cases[] = {
        {"branch on an immediate still tests it", nm::NativeTerminator::Branch{nm::NativeValue::immediate(0x100000001), nm::BlockId{1}, nm::BlockId{0}},
         "B8 01 00 00 00 85 C0 0F 85 00 00 00 00 E9 00 00 00 00", 2},
        {"branch on a spilled register", nm::NativeTerminator::Branch{vr(0), nm::BlockId{0}, nm::BlockId{1}},
         "8B 45 F8 85 C0 0F 85 00 00 00 00 E9 00 00 00 00", 2},
        {"jump", nm::NativeTerminator::Jump{nm::BlockId{1}}, "E9 00 00 00 00", 1},
        {"return a register", nm::NativeTerminator::Return{vr(1)}, "89 F8 E9 00 00 00 00", 1},
        {"return a 32-bit float moves its bits", nm::NativeTerminator::Return{vr(2)}, "8B 45 F4 E9 00 00 00 00", 1},
        {"return nothing", nm::NativeTerminator::Return{}, "E9 00 00 00 00", 1},
        {"trap", nm::NativeTerminator::Trap{}, "0F 0B", 0},
        {"unreachable", nm::NativeTerminator::Unreachable{}, "0F 0B", 0},
    };
    for (const Case& c : cases) {
        const std::size_t start = s.encoder.bytes().size();
        // The counter runs on over all cases, so the difference is compared.
        const std::uint32_t branches = s.statistics.branches;
        auto ok = s.select_terminator(c.terminator);
        ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message;
        EXPECT_EQ(hex_bytes(appended(s, start)), c.bytes) << c.name;
        EXPECT_EQ(s.statistics.branches - branches, c.branches) << c.name;
    }

    // A 64-bit float is not selected on i686.
    auto f64 = s.select_terminator(nm::NativeTerminator::Return{vr(3)});
    ASSERT_FALSE(f64.has_value());
    expect_error(f64.error(), "QUARN32 selector does not yet support explicit float, which requires the x86_64 SSE2 selector",
                 "E_NATIVE_MIR_UNSUPPORTED");
    // An aggregate return needs the saved result address.
    auto aggregate = s.select_terminator(nm::NativeTerminator::ReturnAggregate{vr(1), {4, 4}});
    ASSERT_FALSE(aggregate.has_value());
    expect_error(aggregate.error(), "aggregate return has no saved sret pointer");
}

TEST(I686ValueAccess, LoadsStoresAndNormalisation) {
    const auto f = make_function("v", nm::CallConvention::Quarn, {}, {MT::I32, MT::I32, MT::I64, MT::I32}, {},
                                 nm::NativeTerminator::Return{});
    // The pair and EBX make 12 saved bytes, putting slot 0 at -16 (F0). v3 has a type but is
    // deliberately left without a location for the failures below.
    sel::Selector s = make_selector(f, allocation({{0, in_slot(0)}, {1, in_register(3)}, {2, in_pair()}}));
    struct Case {
        const char* name;
        std::function<sel::Status(sel::Selector&)> op;
        const char* bytes;
    };
    // store_register takes its value from EAX, and extend_or_truncate works on EAX in place.
    // Moving a register to itself and normalising a 32-bit type emit nothing.
    const Case cases[] = {
        {"load an immediate's low half", [](sel::Selector& t) { return t.load_value(nm::NativeValue::immediate(0x1234567800000009), enc::Register::Ecx); },
         "B9 09 00 00 00"},
        {"reload from a slot", [](sel::Selector& t) { return t.load_register(vr(0), enc::Register::Edx); }, "8B 55 F0"},
        {"register to register", [](sel::Selector& t) { return t.load_register(vr(1), enc::Register::Ecx); }, "89 D9"},
        {"register to itself", [](sel::Selector& t) { return t.load_register(vr(1), enc::Register::Ebx); }, ""},
        {"store to a slot", [](sel::Selector& t) { return t.store_register(vr(0)); }, "89 45 F0"},
        {"store to a register", [](sel::Selector& t) { return t.store_register(vr(1)); }, "89 C3"},
        {"signed byte", [](sel::Selector& t) { return t.extend_or_truncate(MT::I8, true); }, "0F BE C0"},
        {"unsigned bool", [](sel::Selector& t) { return t.extend_or_truncate(MT::Bool, false); }, "0F B6 C0"},
        {"signed word", [](sel::Selector& t) { return t.extend_or_truncate(MT::I16, true); }, "0F BF C0"},
        {"unsigned word", [](sel::Selector& t) { return t.extend_or_truncate(MT::I16, false); }, "0F B7 C0"},
        {"dword", [](sel::Selector& t) { return t.extend_or_truncate(MT::I32, true); }, ""},
        {"pointer", [](sel::Selector& t) { return t.extend_or_truncate(MT::Pointer, false); }, ""},
    };
    for (const Case& c : cases) {
        const std::size_t start = s.encoder.bytes().size();
        auto ok = c.op(s);
        ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message;
        EXPECT_EQ(hex_bytes(appended(s, start)), c.bytes) << c.name;
    }
    // A reload from a spill slot counts both as a reload and as a load, while moves between
    // registers count as neither.
    EXPECT_EQ(s.statistics.reloads, 1u);
    EXPECT_EQ(s.statistics.loads, 1u);
    EXPECT_EQ(s.statistics.stores, 1u);
    // Of the 12 cases three emit no bytes and the other nine emit one instruction each. No
    // prologue was emitted, so nothing else adds to the count.
    EXPECT_EQ(s.statistics.selected, 9u);

    // A pair cannot pass through one 32-bit register; taking just the low half would silently lose
    // the upper 32 bits.
    expect_error(s.load_register(vr(2), enc::Register::Eax).error(), "scalar i686 value has register-pair location");
    expect_error(s.store_register(vr(2)).error(), "scalar i686 value has register-pair location");
    expect_error(s.load_register(vr(3), enc::Register::Eax).error(), "v3 has no register allocation");
    // v7 has neither a type nor a location and gives the same error as v3, which has only the
    // type.
    expect_error(s.store_register(vr(7)).error(), "v7 has no register allocation");
    expect_error(s.extend_or_truncate(MT::I64, false).error(),
                 "QUARN32 selector does not yet support wide normalization in one i686 register", "E_NATIVE_MIR_UNSUPPORTED");
    expect_error(s.extend_or_truncate(MT::F64, false).error(),
                 "QUARN32 selector does not yet support explicit float, which requires the x86_64 SSE2 selector",
                 "E_NATIVE_MIR_UNSUPPORTED");
}

TEST(I686ValueAccess, ConstantU16) {
    // Wraps plain instructions in a block with empty source spans, as the search needs only the
    // constants.
    auto block = [](std::vector<nm::NativeMirInst> instructions) {
        nm::NativeMirBlock b;
        for (auto& inst : instructions) b.instructions.push_back(nm::SpannedNativeInst{std::move(inst), {}});
        return b;
    };
    using C = nm::NativeMirInst::Const;
    // v3 is defined in the second block, so the search has to go past the first. Its value 65535
    // is the largest allowed, and v1 with 0x10000 is one above it.
    const std::vector<nm::NativeMirBlock> blocks = {
        block({C{vr(0), 0x3F8, MT::I16}, C{vr(1), 0x10000, MT::I32}}),
        block({C{vr(2), 7, MT::I32}, C{vr(2), 8, MT::I32}, C{vr(3), 65535, MT::I32}}),
    };
    EXPECT_EQ(*sel::Selector::constant_u16(blocks, vr(0)), 0x3F8);
    EXPECT_EQ(*sel::Selector::constant_u16(blocks, vr(3)), 65535);
    expect_error(sel::Selector::constant_u16(blocks, vr(1)).error(), "i686 intrinsic constant exceeds u16");
    // Two definitions are refused even though both values fit, because no single constant is then
    // known for the register.
    expect_error(sel::Selector::constant_u16(blocks, vr(2)).error(), "virtual register has multiple constant definitions");
    // v4 has no constant definition at all. That counts as an unsupported construct, not as
    // invalid input, hence the other error code.
    expect_error(sel::Selector::constant_u16(blocks, vr(4)).error(),
                 "QUARN32 selector does not yet support i686 intrinsic requires a compile-time u16 argument",
                 "E_NATIVE_MIR_UNSUPPORTED");
}

}  // namespace
