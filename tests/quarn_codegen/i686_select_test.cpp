// Instruction selection on i686: the bytes, relocations and counters of each instruction kind,
// selected on its own right after the selector is made (no prologue in front of it).
#include <gtest/gtest.h>

#include "i686_functions.hpp"

namespace quarn_codegen_test {
namespace {

using I = nm::NativeMirInst;
using nm::MachineType;
using nm::NativeValue;
using Intrinsic = nm::HirIntrinsic::Value;

// Hardware register numbers as they appear in the ModRM byte: 89 D8 is mov eax, ebx because D8 is
// 11 011 000, with 3 (EBX) as source and 0 (EAX) as target. The tests place values in these
// registers because the selected sequences use EAX, ECX and EDX as scratch.
constexpr std::uint8_t kEbx = 3, kEsi = 6, kEdi = 7;

// A snapshot copied out of the selector, which is a local of select_one and is gone by the time a
// test looks at the result.
struct Selected {
    // Upper-case byte pairs joined by one space. Expected strings are compared as text, so
    // literals split over several source lines need the space at the end of each piece but the
    // last.
    std::string hex;
    std::vector<sel::PendingRelocation> relocations;
    sel::SelectionStatistics statistics;
};

// The function `f` with `locations`; selects `inst` alone.
std::expected<Selected, nm::NativeMirError> select_one(const nm::NativeMirFunction& f,
                                                       std::map<std::uint32_t, nm::RegisterLocation> locations,
                                                       const nm::NativeMirInst& inst) {
    // A new selector for every call means code offsets start at 0 and the counters cover this one
    // instruction, so a test can state both as absolute numbers.
    auto made = sel::Selector::make(f, allocation(std::move(locations)));
    if (!made) return std::unexpected(made.error());
    // Failures of make and of select_instruction come back through the same channel; a test that
    // expects an error tells them apart by message and code.
    if (auto ok = made->select_instruction(inst); !ok) return std::unexpected(ok.error());
    return Selected{hex_bytes(made->encoder.bytes()), made->relocations, made->statistics};
}

// The position in types is the virtual register number: types[2] is the type of vr(2). The body is
// not selected here; it matters to instructions that look up the constant behind a register, such
// as CpuReloadSegments.
nm::NativeMirFunction with_registers(std::vector<MachineType> types, std::vector<nm::NativeMirInst> body = {}) {
    return make_function("f", nm::CallConvention::Quarn, {}, std::move(types), std::move(body), nm::NativeTerminator::Return{});
}

NativeValue reg(std::uint32_t n) {
    return NativeValue::Register{vr(n)};
}

// The value is passed on at full 64-bit width. Reducing it to the operand type is left to the
// selector: all ones compared as I8 must come out as BA FF 00 00 00.
NativeValue imm(std::uint64_t value) {
    return NativeValue::Immediate{value};
}

// The ASSERT inside leaves this helper, not the calling test, so later expectations in the test
// still run. result->hex is evaluated only when the assertion fails, which is when a value exists.
void expect_error(const std::expected<Selected, nm::NativeMirError>& result, const std::string& message,
                  const std::string& code = "E_NATIVE_SELECT_I686") {
    ASSERT_FALSE(result.has_value()) << result->hex;
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().code, code);
}

// Refusals of unsupported input share a fixed message prefix and their own error code, which keeps
// them distinct from the malformed input reported under the default code of expect_error.
void expect_unsupported(const std::expected<Selected, nm::NativeMirError>& result, const std::string& what) {
    expect_error(result, "QUARN32 selector does not yet support " + what, "E_NATIVE_MIR_UNSUPPORTED");
}

// Adds an empty aggregate entry for each argument, because the selector rejects a call whose two
// lists differ in length. The destination stays unset, so the result is dropped unless the test
// sets one.
I::Call call_to(std::string symbol, std::vector<std::uint32_t> arguments, nm::CallConvention convention) {
    I::Call call;
    call.callee = nm::NativeCallee::Direct{std::move(symbol)};
    for (std::uint32_t a : arguments) {
        call.arguments.push_back(vr(a));
        call.argument_aggregates.push_back(std::nullopt);
    }
    call.convention = convention;
    return call;
}

// ---- Calls ----

TEST(I686SelectCall, DirectCallWithoutArgumentsIsOneCallWithItsRelocation) {
    const auto f = with_registers({});
    auto r = select_one(f, {}, call_to("g", {}, nm::CallConvention::Quarn));
    ASSERT_TRUE(r) << r.error().message;
    // E8 takes a 32-bit displacement counted from the end of its field, hence the -4 (FC FF FF FF)
    // already stored in the code. With no arguments there is no stack adjustment after the call.
    EXPECT_EQ(r->hex, "E8 FC FF FF FF");
    ASSERT_EQ(r->relocations.size(), 1u);
    // Offset 1 is the field just behind the E8 opcode. The addend repeats the -4 that is stored in
    // the bytes.
    EXPECT_EQ(r->relocations[0], (sel::PendingRelocation{1, "g", -4, quarn_native::object::RelocationKind::Pc32}));
    EXPECT_EQ(r->statistics.calls, 1u);
    EXPECT_EQ(r->statistics.selected, 1u);
}

// Quarn pushes arguments left to right and C right to left. The call, the clean-up by the caller
// and the move of the result are the same for both, so the two expected strings differ only in the
// order of the pushes.
TEST(I686SelectCall, ArgumentOrderOfTheTwoConventions) {
    const auto f = with_registers({MachineType::I32, MachineType::I32, MachineType::I32});
    const std::map<std::uint32_t, nm::RegisterLocation> homes{{0, in_register(kEbx)}, {1, in_register(kEsi)}, {2, in_register(kEdi)}};
    auto quarn = call_to("g", {0, 1}, nm::CallConvention::Quarn);
    quarn.destination = vr(2);
    auto r = select_one(f, homes, quarn);
    ASSERT_TRUE(r) << r.error().message;
    // mov eax, ebx; push eax; mov eax, esi; push eax; call; add esp, 8; mov edi, eax
    EXPECT_EQ(r->hex, "89 D8 50 89 F0 50 E8 FC FF FF FF 81 C4 08 00 00 00 89 C7");
    // Two 2-byte moves and two 1-byte pushes take offsets 0 to 5, E8 sits at 6, and its field
    // therefore starts at 7.
    EXPECT_EQ(r->relocations[0].offset, 7u);

    auto c = quarn;
    c.convention = nm::CallConvention::C;
    r = select_one(f, homes, c);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex, "89 F0 50 89 D8 50 E8 FC FF FF FF 81 C4 08 00 00 00 89 C7");
}

// The stack grows down, so pushing the high half first leaves the low half at the lower address,
// the little-endian layout of a 64-bit value. The result comes back in EDX:EAX and goes to slot 0
// with its low half at ebp-16 and its high half at ebp-12.
TEST(I686SelectCall, WideArgumentPushesItsHighHalfFirstAndWideResultFillsThePair) {
    const auto f = with_registers({MachineType::I64, MachineType::I64});
    auto call = call_to("g", {0}, nm::CallConvention::Quarn);
    call.destination = vr(1);
    auto r = select_one(f, {{0, in_pair()}, {1, in_slot(0)}}, call);
    ASSERT_TRUE(r) << r.error().message;
    // mov eax, esi; mov edx, edi; push edx; push eax; call; add esp, 8; the pair into slot 0.
    EXPECT_EQ(r->hex, "89 F0 89 FA 52 50 E8 FC FF FF FF 81 C4 08 00 00 00 89 45 F0 89 55 F4");
}

TEST(I686SelectCall, AggregateArgumentsAreCopiedIntoTheirPaddedArea) {
    const auto f = with_registers({MachineType::Pointer});
    auto call = call_to("g", {0}, nm::CallConvention::Quarn);
    // The layout is size, then alignment. The register argument now counts as a pointer to the
    // aggregate: its 12 bytes are copied through ECX as three dwords into space reserved below
    // ESP, giving three loads and three stores.
    call.argument_aggregates[0] = nm::NativeAggregateLayout{12, 4};
    auto r = select_one(f, {{0, in_register(kEbx)}}, call);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex,
              "89 D8 81 EC 0C 00 00 00 "
              "8B 08 89 0C 24 8B 48 04 89 4C 24 04 8B 48 08 89 4C 24 08 "
              "E8 FC FF FF FF 81 C4 0C 00 00 00");
    EXPECT_EQ(r->statistics.loads, 3u);
    EXPECT_EQ(r->statistics.stores, 3u);

    // Seven bytes are padded to eight to keep the stack in whole dwords. They are copied as 4 + 2
    // + 1 bytes, and byte 7 is cleared from a zeroed ECX, so there is one store more than there
    // are loads.
    call.argument_aggregates[0] = nm::NativeAggregateLayout{7, 1};
    r = select_one(f, {{0, in_register(kEbx)}}, call);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex,
              "89 D8 81 EC 08 00 00 00 "
              "8B 08 89 0C 24 0F B7 48 04 66 89 4C 24 04 0F B6 48 06 88 4C 24 06 "
              "31 C9 88 4C 24 07 "
              "E8 FC FF FF FF 81 C4 08 00 00 00");
    EXPECT_EQ(r->statistics.loads, 3u);
    EXPECT_EQ(r->statistics.stores, 4u);
}

TEST(I686SelectCall, AggregateResultsAndClosures) {
    const auto f = with_registers({MachineType::Pointer, MachineType::Pointer, MachineType::Pointer, MachineType::I32});
    const std::map<std::uint32_t, nm::RegisterLocation> homes{
        {0, in_register(kEbx)}, {1, in_register(kEsi)}, {2, in_register(kEdi)}, {3, in_slot(0)}};

    auto missing = call_to("g", {}, nm::CallConvention::Quarn);
    missing.aggregate_result = nm::NativeAggregateLayout{8, 4};
    expect_error(select_one(f, homes, missing), "aggregate call has no result storage");
    // The call still has no result storage, yet the message changes: for a C call the refusal of
    // by-value aggregates is reported ahead of the missing storage.
    missing.convention = nm::CallConvention::C;
    expect_unsupported(select_one(f, homes, missing), "aggregate by-value C call on i686");

    // The hidden result pointer (v0), then the environment (v2), then the argument (v3); call edx.
    I::Call closure;
    // The first register is the code address, loaded into EDX just before the call; the second is
    // the environment, pushed as a hidden argument. The target is known only at run time, so no
    // relocation is recorded.
    closure.callee = nm::NativeCallee::Closure{vr(1), vr(2)};
    closure.arguments = {vr(3)};
    closure.argument_aggregates = {std::nullopt};
    // With an aggregate result the destination is read, not written: it holds the address of the
    // result storage and is pushed first. That is why no move follows the call, and why the
    // clean-up is 12 bytes for three pushed dwords.
    closure.destination = vr(0);
    closure.aggregate_result = nm::NativeAggregateLayout{8, 4};
    auto r = select_one(f, homes, closure);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex, "89 D8 50 89 F8 50 8B 45 F0 50 89 F2 FF D2 81 C4 0C 00 00 00");
    EXPECT_TRUE(r->relocations.empty());
    EXPECT_EQ(r->statistics.calls, 1u);

    closure.convention = nm::CallConvention::C;
    // The aggregate result is removed as well, so that the refusal can come only from the closure
    // being called with the C convention.
    closure.aggregate_result.reset();
    closure.destination.reset();
    expect_unsupported(select_one(f, homes, closure), "i686 C closure call ABI");

    auto mismatch = call_to("g", {3}, nm::CallConvention::Quarn);
    // Breaks the pairing that call_to sets up: one argument remains, with no aggregate entry to
    // describe it.
    mismatch.argument_aggregates.clear();
    expect_error(select_one(f, homes, mismatch), "native call ABI metadata length mismatch");
}

// A C callee may leave garbage above AL when it returns an 8-bit value, so the selector adds movzx
// eax, al (0F B6 C0) before storing. A Quarn callee's result is taken as already reduced, and the
// extension is absent.
TEST(I686SelectCall, NarrowResultOfACCalleeIsZeroExtended) {
    const auto f = with_registers({MachineType::I8});
    auto call = call_to("c_function", {}, nm::CallConvention::C);
    call.destination = vr(0);
    auto r = select_one(f, {{0, in_register(kEbx)}}, call);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex, "E8 FC FF FF FF 0F B6 C0 89 C3");
    call.convention = nm::CallConvention::Quarn;
    r = select_one(f, {{0, in_register(kEbx)}}, call);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->hex, "E8 FC FF FF FF 89 C3");
}

// ---- Arithmetic, comparisons, casts ----

struct BytesCase {
    // Serves as the trace label and also as a key: the loop below picks the expected bytes of
    // "cast i64 to i8" and "stack address" by name, so renaming either row makes it compare
    // against an empty string.
    const char* name;
    nm::NativeMirInst inst;
    // Indexed by virtual register number. The count and the types at positions 0 and 1 also decide
    // which registers the loop assigns.
    std::vector<MachineType> types;
    std::string hex;
};

// Narrow values are held zero-extended in 32-bit registers. Signed operations therefore
// sign-extend their operands first and reduce the result afterwards; equality can compare the
// registers directly, provided an immediate is reduced in the same way.
TEST(I686SelectScalar, InstructionBytes) {
    // Most rows load the left operand into EAX and the right into EDX, then store EAX in EBX.
    // Division and shifts move EDX to ECX first: division needs EDX for the upper half of the
    // dividend, and a variable shift takes its count from CL. For the signed remainder, idiv
    // leaves the answer in EDX, hence the extra 89 D0. The address row folds everything into one
    // lea: base + index * 4 + 8. The block operations save EDI, and ESI for a copy, because rep
    // stosb and rep movsb advance them.
    const std::vector<BytesCase> cases = {
        {"const i32", I::Const{vr(0), 0x12345678, MachineType::I32}, {MachineType::I32}, "B8 78 56 34 12 89 C3"},
        {"const i8 -1 is stored reduced", I::Const{vr(0), 0xFFFFFFFFFFFFFFFF, MachineType::I8}, {MachineType::I8}, "B8 FF 00 00 00 89 C3"},
        {"const bool 2 is one", I::Const{vr(0), 2, MachineType::Bool}, {MachineType::Bool}, "B8 01 00 00 00 89 C3"},
        {"copy", I::Copy{vr(0), vr(1), MachineType::I32}, {MachineType::I32, MachineType::I32}, "89 F0 89 C3"},
        {"unsigned less", I::Compare{vr(0), nm::NativeCompareOp::UnsignedLess, reg(1), reg(2), MachineType::I32},
         {MachineType::Bool, MachineType::I32, MachineType::I32}, "89 F0 89 FA 39 D0 0F 92 C0 0F B6 C0 89 C3"},
        {"signed greater equal", I::Compare{vr(0), nm::NativeCompareOp::SignedGreaterEqual, reg(1), reg(2), MachineType::I32},
         {MachineType::Bool, MachineType::I32, MachineType::I32}, "89 F0 89 FA 39 D0 0F 9D C0 0F B6 C0 89 C3"},
        {"signed less on i8 sign-extends both", I::Compare{vr(0), nm::NativeCompareOp::SignedLess, reg(1), imm(0), MachineType::I8},
         {MachineType::Bool, MachineType::I8, MachineType::I8}, "89 F0 BA 00 00 00 00 0F BE C0 0F BE D2 39 D0 0F 9C C0 0F B6 C0 89 C3"},
        {"equal on i8 compares the reduced immediate", I::Compare{vr(0), nm::NativeCompareOp::Equal, reg(1), imm(0xFFFFFFFFFFFFFFFF), MachineType::I8},
         {MachineType::Bool, MachineType::I8, MachineType::I8}, "89 F0 BA FF 00 00 00 39 D0 0F 94 C0 0F B6 C0 89 C3"},
        {"signed less on i16", I::Compare{vr(0), nm::NativeCompareOp::SignedLess, reg(1), reg(2), MachineType::I16},
         {MachineType::Bool, MachineType::I16, MachineType::I16}, "89 F0 89 FA 0F BF C0 0F BF D2 39 D0 0F 9C C0 0F B6 C0 89 C3"},
        {"signed rem", I::Binary{vr(0), nm::NativeBinaryOp::SignedRem, reg(1), reg(2), MachineType::I32},
         {MachineType::I32, MachineType::I32, MachineType::I32}, "89 F0 89 FA 89 D1 99 F7 F9 89 D0 89 C3"},
        {"signed div on i8", I::Binary{vr(0), nm::NativeBinaryOp::SignedDiv, reg(1), reg(2), MachineType::I8},
         {MachineType::I8, MachineType::I8, MachineType::I8}, "89 F0 89 FA 0F BE C0 0F BE D2 89 D1 99 F7 F9 0F B6 C0 89 C3"},
        {"unsigned div", I::Binary{vr(0), nm::NativeBinaryOp::UnsignedDiv, reg(1), reg(2), MachineType::I32},
         {MachineType::I32, MachineType::I32, MachineType::I32}, "89 F0 89 FA 89 D1 31 D2 F7 F1 89 C3"},
        {"arithmetic shift on i8", I::Binary{vr(0), nm::NativeBinaryOp::SignedShiftRight, reg(1), imm(1), MachineType::I8},
         {MachineType::I8, MachineType::I8, MachineType::I8}, "89 F0 BA 01 00 00 00 0F BE C0 0F BE D2 89 D1 D3 F8 0F B6 C0 89 C3"},
        {"add i16 normalises", I::Binary{vr(0), nm::NativeBinaryOp::Add, reg(1), reg(2), MachineType::I16},
         {MachineType::I16, MachineType::I16, MachineType::I16}, "89 F0 89 FA 01 D0 0F B7 C0 89 C3"},
        {"mul", I::Binary{vr(0), nm::NativeBinaryOp::Mul, reg(1), reg(2), MachineType::I32},
         {MachineType::I32, MachineType::I32, MachineType::I32}, "89 F0 89 FA 0F AF C2 89 C3"},
        {"shift left", I::Binary{vr(0), nm::NativeBinaryOp::ShiftLeft, reg(1), reg(2), MachineType::I32},
         {MachineType::I32, MachineType::I32, MachineType::I32}, "89 F0 89 FA 89 D1 D3 E0 89 C3"},
        {"bool not", I::Unary{vr(0), nm::NativeUnaryOp::BoolNot, reg(1), MachineType::Bool},
         {MachineType::Bool, MachineType::Bool}, "89 F0 85 C0 0F 94 C0 0F B6 C0 0F B6 C0 89 C3"},
        {"negate", I::Unary{vr(0), nm::NativeUnaryOp::Negate, reg(1), MachineType::I32},
         {MachineType::I32, MachineType::I32}, "89 F0 F7 D8 89 C3"},
        {"cast i8 to i32 signed", I::Cast{vr(0), vr(1), MachineType::I8, MachineType::I32, true},
         {MachineType::I32, MachineType::I8}, "89 F0 0F BE C0 89 C3"},
        {"cast i8 to i16 signed keeps the word zero-extended", I::Cast{vr(0), vr(1), MachineType::I8, MachineType::I16, true},
         {MachineType::I16, MachineType::I8}, "89 F0 0F BE C0 0F B7 C0 89 C3"},
        {"cast i32 to i8 signed truncates unsigned", I::Cast{vr(0), vr(1), MachineType::I32, MachineType::I8, true},
         {MachineType::I8, MachineType::I32}, "89 F0 0F B6 C0 89 C3"},
        {"cast i8 to i64 signed", I::Cast{vr(0), vr(1), MachineType::I8, MachineType::I64, true},
         {MachineType::I64, MachineType::I8}, "89 D8 0F BE C0 99 89 C6 89 D7"},
        {"cast i64 to i8", I::Cast{vr(0), vr(1), MachineType::I64, MachineType::I8, true},
         {MachineType::I8, MachineType::I64}, ""},
        {"stack address", I::StackAddress{vr(0), nm::StackObjectId{0}}, {MachineType::Pointer}, ""},
        {"address offset", I::AddressOffset{vr(0), vr(1), vr(2), 4, 8},
         {MachineType::Pointer, MachineType::Pointer, MachineType::I32}, "89 F0 89 FA 8D 44 90 08 89 C3"},
        {"load i16", I::Load{vr(0), vr(1), MachineType::I16, false}, {MachineType::I16, MachineType::Pointer}, "89 F2 0F B7 02 89 C3"},
        {"store i8", I::Store{vr(1), vr(2), MachineType::I8, false},
         {MachineType::I32, MachineType::Pointer, MachineType::I8}, "89 F2 89 F8 88 02"},
        {"aggregate zero", I::AggregateZero{vr(1), 16, 4}, {MachineType::I32, MachineType::Pointer},
         "57 89 F7 31 C0 B9 10 00 00 00 F3 AA 5F"},
        {"aggregate copy of 4096 bytes", I::AggregateCopy{vr(1), vr(2), 4096, 4},
         {MachineType::I32, MachineType::Pointer, MachineType::Pointer}, "56 57 89 F0 89 FE 89 C7 B9 00 10 00 00 F3 A4 5F 5E"},
        {"copy of an f32 is a move", I::Copy{vr(0), vr(1), MachineType::F32}, {MachineType::F32, MachineType::F32}, "89 F0 89 C3"},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = with_registers(c.types);
        // Added to every row, although just the stack address row refers to it. The other rows
        // keep their values in registers, so no frame offset shows in their bytes.
        f.stack_objects.push_back(nm::NativeStackObject{nm::StackObjectId{0}, 8, 4, true});
        std::map<std::uint32_t, nm::RegisterLocation> homes{{0, in_register(kEbx)}};
        if (c.types.size() > 1) homes[1] = in_register(kEsi);
        if (c.types.size() > 2) homes[2] = in_register(kEdi);
        // A 64-bit result occupies both ESI and EDI, so the whole map is replaced and the operand
        // moves to EBX; leaving it in ESI would make it overlap its own result.
        if (c.types[0] == MachineType::I64) homes = {{0, in_pair()}, {1, in_register(kEbx)}};
        // The mirror case: a 64-bit operand takes the pair, and the narrow result stays in EBX.
        if (c.types.size() > 1 && c.types[1] == MachineType::I64) homes = {{0, in_register(kEbx)}, {1, in_pair()}};
        auto r = select_one(f, homes, c.inst);
        ASSERT_TRUE(r) << r.error().message;
        if (std::string(c.name) == "cast i64 to i8") {
            // Both halves of the pair are loaded, but movzx eax, al keeps only the lowest byte, so
            // the high half in EDX has no effect on the result.
            EXPECT_EQ(r->hex, "89 F0 89 FA 0F B6 C0 89 C3");
        } else if (std::string(c.name) == "stack address") {
            EXPECT_EQ(r->hex, "8D 45 F4 89 C3");  // saved EBX at -4, the object of 8 bytes below it
        } else {
            EXPECT_EQ(r->hex, c.hex);
        }
        // Counts selected MIR instructions, not machine instructions: a signed division that
        // expands to several of the latter still adds one.
        EXPECT_EQ(r->statistics.mir, 1u);
    }
}

TEST(I686SelectScalar, RefusalsAndLimits) {
    // Each type that matters here has one register: v0 Bool, v1 F32, v2 F64, v3 I32, v4 Pointer.
    // The F64 lives in a stack slot.
    const auto f = with_registers({MachineType::Bool, MachineType::F32, MachineType::F64, MachineType::I32, MachineType::Pointer});
    const std::map<std::uint32_t, nm::RegisterLocation> homes{
        {0, in_register(kEbx)}, {1, in_register(kEsi)}, {2, in_slot(0)}, {3, in_register(kEdi)}, {4, in_slot(1)}};
    const std::string floats = "explicit float, which requires the x86_64 SSE2 selector";
    // Float operations are refused for both widths, and even moving an F64 is. A plain copy of an
    // F32 is accepted in the table above, because it is an ordinary 32-bit move.
    expect_unsupported(select_one(f, homes, I::Compare{vr(0), nm::NativeCompareOp::SignedLess, reg(1), reg(1), MachineType::F32}), floats);
    expect_unsupported(select_one(f, homes, I::Compare{vr(0), nm::NativeCompareOp::Equal, reg(2), reg(2), MachineType::F64}), floats);
    expect_unsupported(select_one(f, homes, I::Cast{vr(3), vr(1), MachineType::F32, MachineType::I32, true}), floats);
    expect_unsupported(select_one(f, homes, I::Cast{vr(1), vr(3), MachineType::I32, MachineType::F32, true}), floats);
    expect_unsupported(select_one(f, homes, I::Copy{vr(2), vr(2), MachineType::F64}), floats);
    expect_unsupported(select_one(f, homes, I::Const{vr(2), 0, MachineType::F64}), floats);
    expect_unsupported(select_one(f, homes, I::Load{vr(2), vr(4), MachineType::F64, false}), floats);
    expect_unsupported(select_one(f, homes, I::Binary{vr(1), nm::NativeBinaryOp::Add, reg(1), reg(1), MachineType::F32}), floats);
    // Calls are checked on both sides: first an F64 as an argument, then an F64 as the result of a
    // call without arguments.
    auto call = call_to("g", {2}, nm::CallConvention::Quarn);
    expect_unsupported(select_one(f, homes, call), floats);
    call = call_to("g", {}, nm::CallConvention::C);
    call.destination = vr(2);
    expect_unsupported(select_one(f, homes, call), floats);

    // One byte past the limit; a copy of exactly 4096 bytes is accepted in the table above.
    expect_unsupported(select_one(f, homes, I::AggregateCopy{vr(4), vr(4), 4097, 1}), "aggregate copy larger than 4096 bytes");
    expect_unsupported(select_one(f, homes, I::AggregateZero{vr(4), 4097, 1}), "aggregate zero larger than 4096 bytes");
    // The scale field of an x86 address has two bits and can express 1, 2, 4 or 8, so a scale of 3
    // has no encoding in a single lea.
    expect_error(select_one(f, homes, I::AddressOffset{vr(4), vr(4), vr(3), 3, 0}), "i686 address scale must be 1, 2, 4, or 8");
}

TEST(I686SelectScalar, SymbolAddressesAreAbsoluteRelocations) {
    const auto f = with_registers({MachineType::Pointer, MachineType::Pointer});
    // The three kinds differ only in what the symbol names, so they must give identical code: mov
    // eax, imm32 with a zero field for the linker to fill. The interrupt number 8 and its class
    // leave no trace in the bytes.
    for (const nm::NativeMirInst& inst : {nm::NativeMirInst(I::GlobalAddress{vr(1), "table"}),
                                          nm::NativeMirInst(I::TaskAddress{vr(1), "table"}),
                                          nm::NativeMirInst(I::InterruptAddress{vr(1), 8, "table", nm::InterruptClass::ErrorCode})}) {
        auto made = sel::Selector::make(f, allocation({{0, in_register(kEbx)}, {1, in_register(kEsi)}}));
        ASSERT_TRUE(made);
        // A copy is selected first so that the relocation is not at the start of the code. Its
        // four bytes put the B8 opcode at offset 4 and the field at 5, which shows that offsets
        // count from the start of the buffer and not from the current instruction.
        ASSERT_TRUE(made->select_instruction(I::Copy{vr(0), vr(1), MachineType::Pointer}));
        ASSERT_TRUE(made->select_instruction(inst));
        EXPECT_EQ(hex_bytes(made->encoder.bytes()), "89 F0 89 C3 B8 00 00 00 00 89 C6");
        ASSERT_EQ(made->relocations.size(), 1u);
        EXPECT_EQ(made->relocations[0], (sel::PendingRelocation{5, "table", 0, quarn_native::object::RelocationKind::Abs32}));
    }
    // An interrupt definition produces no code, so it needs no register locations either.
    auto r = select_one(f, {}, I::InterruptDefinition{nm::InterruptClass::NoErrorCode});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hex, "");
}

// ---- Intrinsics ----

I::Intrinsic intrinsic(Intrinsic which, std::vector<std::uint32_t> arguments, std::optional<std::uint32_t> destination) {
    I::Intrinsic inst;
    inst.intrinsic = which;
    for (std::uint32_t a : arguments) inst.arguments.push_back(vr(a));
    if (destination) inst.destination = vr(*destination);
    return inst;
}

// Pointers and ports of the volatile and port rows go to EDX and the value to EAX, since in and
// out take the port in DX. Narrow reads are zero-extended before being stored, as for any other
// narrow value.
TEST(I686SelectIntrinsic, TableRows) {
    const auto f = with_registers({MachineType::I32, MachineType::I32, MachineType::I32, MachineType::I32});
    const std::map<std::uint32_t, nm::RegisterLocation> homes{
        {0, in_register(kEbx)}, {1, in_register(kEsi)}, {2, in_register(kEdi)}, {3, in_slot(0)}};
    struct Row {
        Intrinsic which;
        std::vector<std::uint32_t> arguments;
        std::optional<std::uint32_t> destination;
        std::string hex;
    };
    // The system call rows push every argument before popping any into its register. In the
    // UserSyscall3 row v0 lives in EBX, which is also a target; loading the targets one by one
    // could overwrite v0 before it was read. Popping in reverse puts the first argument in EAX and
    // the last in EDX. EBX is restored before the result is stored from EAX.
    const std::vector<Row> rows = {
        {Intrinsic::VolatileLoad8, {1}, 0, "89 F2 0F B6 02 89 C3"},
        {Intrinsic::VolatileStore16, {1, 2}, std::nullopt, "89 F2 89 F8 66 89 02"},
        {Intrinsic::IoOut8, {1, 2}, std::nullopt, "89 F2 89 F8 EE"},
        {Intrinsic::IoIn16, {1}, 0, "89 F2 66 ED 0F B7 C0 89 C3"},
        {Intrinsic::CpuHlt, {}, std::nullopt, "F4"},
        {Intrinsic::CpuReadEflags, {}, 0, "9C 58 89 C3"},
        {Intrinsic::CpuWriteCr3, {1}, std::nullopt, "89 F0 0F 22 D8"},
        {Intrinsic::CpuLidt, {1}, std::nullopt, "89 F0 0F 01 18"},
        {Intrinsic::TaskBlockTrap, {1, 2}, std::nullopt, "89 F0 89 FA CD 81"},
        {Intrinsic::InterruptResume, {1}, std::nullopt, "89 F0 89 C4 61 CF"},
        {Intrinsic::UserSyscall0, {1}, 0, "89 F0 50 58 CD 80 89 C3"},
        // EBX is saved around the call: push ebx, the four arguments, pop edx, ecx, ebx, eax.
        {Intrinsic::UserSyscall3, {1, 2, 3, 0}, 3,
         "53 89 F0 50 89 F8 50 8B 45 F0 50 89 D8 50 5A 59 5B 58 CD 80 5B 89 45 F0"},
        {Intrinsic::UserSyscall2, {1, 2, 3}, std::nullopt, "53 89 F0 50 89 F8 50 8B 45 F0 50 59 5B 58 CD 80 5B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.which));
        auto r = select_one(f, homes, intrinsic(row.which, row.arguments, row.destination));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->hex, row.hex);
    }
}

TEST(I686SelectIntrinsic, Failures) {
    // The body gives v1 and v2 known constants and leaves v0 without one, which the
    // CpuReloadSegments checks at the end rely on.
    const auto f = with_registers({MachineType::I32, MachineType::I32, MachineType::I32},
                                  {I::Const{vr(1), 0x10000, MachineType::I32}, I::Const{vr(2), 0x10, MachineType::I32}});
    const std::map<std::uint32_t, nm::RegisterLocation> homes{{0, in_register(kEbx)}, {1, in_register(kEsi)}, {2, in_register(kEdi)}};
    const std::string capability = "resolved i686 intrinsic capability";
    for (Intrinsic which : {Intrinsic::CpuReadCr4, Intrinsic::VolatileLoad64, Intrinsic::CpuRdmsr, Intrinsic::TaskTrampolineAddress,
                            Intrinsic::RuntimeMemoryAlloc, Intrinsic::LinuxExit}) {
        expect_unsupported(select_one(f, homes, intrinsic(which, {0}, 0)), capability);
    }
    // The digit in the name leaves out the call number: UserSyscall2 takes three arguments, as in
    // the table above, and gets two here.
    expect_error(select_one(f, homes, intrinsic(Intrinsic::UserSyscall2, {0, 1}, 0)), "resolved user syscall arity mismatch");
    expect_error(select_one(f, homes, intrinsic(Intrinsic::VolatileStore8, {0}, std::nullopt)), "resolved intrinsic argument is missing");
    // v1 is 0x10000, one more than the largest 16-bit value 0xFFFF.
    expect_error(select_one(f, homes, intrinsic(Intrinsic::CpuReloadSegments, {1, 2}, std::nullopt)), "i686 intrinsic constant exceeds u16");
    // v0 has a register but no defining constant. A far jump carries its segment selector inside
    // the instruction, so a value known only at run time cannot be used.
    expect_unsupported(select_one(f, homes, intrinsic(Intrinsic::CpuReloadSegments, {0, 2}, std::nullopt)),
                       "i686 intrinsic requires a compile-time u16 argument");
}

TEST(I686SelectIntrinsic, ReloadSegmentsJumpsToTheNextInstructionOfItsOwnCode) {
    const auto f = with_registers({MachineType::I32, MachineType::I32},
                                  {I::Const{vr(0), 0x08, MachineType::I32}, I::Const{vr(1), 0x10, MachineType::I32}});
    // The selector is made directly because the test needs the raw bytes and their count, which
    // select_one turns into text.
    auto made = sel::Selector::make(f, allocation({{0, in_register(kEbx)}, {1, in_register(kEsi)}}));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->select_instruction(intrinsic(Intrinsic::CpuReloadSegments, {0, 1}, std::nullopt)));
    const auto& bytes = made->encoder.bytes();
    // Must stop the test when it fails: the next check steps back seven bytes from the end, which
    // is valid only if that many exist.
    ASSERT_GE(bytes.size(), 11u);
    // The far jump EA imm32 sel16 ends the code; its field lies 6 bytes before the end.
    EXPECT_EQ(hex_bytes({bytes.end() - 7, bytes.end()}), "EA 00 00 00 00 08 00");
    ASSERT_EQ(made->relocations.size(), 1u);
    const auto end = static_cast<std::uint32_t>(bytes.size());
    // The jump targets the function's own symbol plus the code size so far, which is the address
    // right behind the jump. If the code were 24 bytes long, the field would be at 18 and the
    // addend 24. The addend is carried in the relocation while the field itself stays zero.
    EXPECT_EQ(made->relocations[0], (sel::PendingRelocation{end - 6, "f", static_cast<std::int32_t>(end),
                                                             quarn_native::object::RelocationKind::Abs32}));
}

}  // namespace
}  // namespace quarn_codegen_test
