// The C conventions on x86-64: Windows x64 and floating-point argument placement (byte-exact), the
// indirect C callee held in R10, floating-point C parameters, the aggregate C return refusals, and
// the Windows import calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "execute.hpp"
#include "quarn_codegen/x86_64/c_abi.hpp"
#include "quarn_codegen/x86_64/calls.hpp"
#include "quarn_codegen/x86_64/intrinsics.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
using Call = NativeMirInst::Call;
using mir::CallConvention;
using mir::NativeCallee;
using I = quarn_hir::HirIntrinsic;

// Pins down the machine code for C calls and incoming C parameters on x86-64, byte by byte.
// Helpers build the expected bytes, while a fixture places values by hand, selects one instruction
// on a new selector and exposes its bytes, relocations and counters. The expected calls keep one
// order: push every argument through R11, lower RSP for shadow space, stack arguments and padding,
// reload the pushed copies into their final places, call, and release everything with one ADD. A
// second fixture does the same for parameters and passes on the error when a function is refused.
mir::NativeMirError unsupported_error(std::string feature) {
    return mir::NativeMirError::make("QUARN64 selector does not yet support " + feature, "E_NATIVE_MIR_UNSUPPORTED");
}

// Concatenates the parts in order. Because the list holds Bytes, a braced group of opcode bytes
// can stand next to the results of the helpers below.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// Lowest byte first, as x86 stores displacements and immediates: 40 becomes 28 00 00 00.
Bytes le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}
// The few forms these sequences are made of.
Bytes mov_r11_from_rsp(std::uint32_t d) { return join({{0x4C, 0x8B, 0x9C, 0x24}, le32(d)}); }
Bytes mov_rsp_from_r11(std::uint32_t d) { return join({{0x4C, 0x89, 0x9C, 0x24}, le32(d)}); }
// The displacement takes four bytes in these forms even when it is 0, so every such load has the
// same length and the expected offsets are easy to add up.
Bytes mov_rax_from_rsp(std::uint32_t d) { return join({{0x48, 0x8B, 0x84, 0x24}, le32(d)}); }
Bytes mov_rax_from_rbp(std::uint32_t d) { return join({{0x48, 0x8B, 0x85}, le32(d)}); }
// Takes a signed displacement, since slots lie below RBP; −8 is encoded as F8 FF FF FF.
Bytes mov_rbp_from_rax(std::int32_t d) { return join({{0x48, 0x89, 0x85}, le32(static_cast<std::uint32_t>(d))}); }
Bytes sub_rsp(std::uint32_t n) { return join({{0x48, 0x81, 0xEC}, le32(n)}); }
Bytes add_rsp(std::uint32_t n) { return join({{0x48, 0x81, 0xC4}, le32(n)}); }
// The XMM number goes into the middle field of the last byte, hence 8 * x: XMM3 gives C3 + 18 = DB
// in hex. The prefix has no bit for XMM8 and above, so x must be 0 to 7.
Bytes movq_xmm_from_r11(unsigned x) { return {0x66, 0x49, 0x0F, 0x6E, static_cast<std::uint8_t>(0xC3 + 8 * x)}; }
Bytes movq_rax_from_xmm(unsigned x) { return {0x66, 0x48, 0x0F, 0x7E, static_cast<std::uint8_t>(0xC0 + 8 * x)}; }
const Bytes kPushR11 = {0x41, 0x53};
// The four zero bytes are the distance to the callee, which is not known while a single
// instruction is selected.
const Bytes kCallRel32 = {0xE8, 0, 0, 0, 0};
// A call through a pointer in memory, addressed relative to RIP. The displacement starts 2 bytes
// in, which is where a relocation for it must point.
const Bytes kCallRip = {0xFF, 0x15, 0, 0, 0, 0};
const Bytes kMovRcxR11 = {0x4C, 0x89, 0xD9}, kMovRdxR11 = {0x4C, 0x89, 0xDA}, kMovR8R11 = {0x4D, 0x89, 0xD8},
            kMovR9R11 = {0x4D, 0x89, 0xD9}, kMovRdiR11 = {0x4C, 0x89, 0xDF}, kMovRsiR11 = {0x4C, 0x89, 0xDE};
// mov r11, reg for the registers the tests put arguments in.
const std::map<Register, Bytes> kMovR11From = {
    {Register::RBX, {0x49, 0x89, 0xDB}}, {Register::R12, {0x4D, 0x89, 0xE3}}, {Register::R13, {0x4D, 0x89, 0xEB}},
    {Register::R14, {0x4D, 0x89, 0xF3}}, {Register::R15, {0x4D, 0x89, 0xFB}}, {Register::RDI, {0x49, 0x89, 0xFB}},
    {Register::RSI, {0x49, 0x89, 0xF3}},
};
// Home registers by argument position. With six entries, a test can place at most six arguments
// this way; longer lists have to use spill slots. Each register here needs an entry in the map
// above.
const Register kHomes[] = {Register::RBX, Register::R12, Register::R13, Register::R14, Register::R15, Register::RDI};

// Matches at any byte position, not only at the start of an instruction, so a negative result also
// rules out the sequence inside an immediate.
bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Builds a call under the C convention with no aggregate arguments. Without a destination, the
// result of the call is dropped.
Call c_call(NativeCallee callee, std::vector<VirtualRegister> arguments, std::optional<VirtualRegister> destination = {}) {
    Call call;
    call.destination = destination;
    call.callee = std::move(callee);
    // The list of aggregates needs one entry per argument, so it has to be sized before
    // `arguments` is moved away on the next line.
    call.argument_aggregates.assign(arguments.size(), std::nullopt);
    call.arguments = std::move(arguments);
    call.convention = CallConvention::C;
    return call;
}

// One instruction selected on a fresh selector with a hand-made allocation.
struct Fixture {
    FunctionBuilder builder;
    HandAllocation allocation;
    quarn_native::target::TargetSpec target;
    // Empty until run() is called, because the selector is built from the finished function and
    // allocation. Reading bytes() earlier would dereference an empty optional.
    std::optional<sel::Selector> selector;

    explicit Fixture(std::string_view triple) : target(target_of(triple)) {}
    // Arguments of the given types, the i-th in kHomes[i].
    std::vector<VirtualRegister> arguments(std::initializer_list<MachineType> types) {
        std::vector<VirtualRegister> out;
        for (MachineType type : types) {
            out.push_back(builder.reg(type));
            // The value has already been appended, so its position is size − 1.
            allocation.in(out.back(), kHomes[out.size() - 1]);
        }
        return out;
    }
    sel::Selector::Status run(NativeMirInst inst) {
        // Each run replaces the selector, so the bytes and counters belong to this one
        // instruction.
        selector = make_selector(builder.function, allocation.allocation, target);
        return selector->select_instruction(inst);
    }
    const Bytes& bytes() const { return selector->encoder.bytes; }
};

// The snapshot of arguments living in kHomes.
Bytes snapshot(std::size_t n) {
    Bytes out;
    // Each argument is copied to R11 and pushed, 5 bytes of code and 8 bytes of stack. As all
    // copies are made before any argument register is written, no placement can overwrite a source
    // that is still needed. The last argument pushed ends up lowest.
    for (std::size_t i = 0; i < n; ++i) out = join({out, kMovR11From.at(kHomes[i]), kPushR11});
    return out;
}

// ---------------------------------------------------------------------------------------------
// Placements

TEST(X86_64CAbi, Win64IntegerPlacements) {
    {
        // One argument pushes 8 bytes. The 32 bytes of shadow space would make 40, so 8 bytes of
        // padding are added: RSP drops by 40, the copy is at RSP+40, and 48 bytes are released, a
        // multiple of 16.
        Fixture f("x86_64-quarn-windows");
        const auto a = f.arguments({MachineType::I64});
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        EXPECT_EQ(f.bytes(), join({snapshot(1), sub_rsp(40), mov_r11_from_rsp(40), kMovRcxR11, kCallRel32, add_rsp(48)}));
        // The reload from the pushed copy counts as a load.
        EXPECT_EQ(f.selector->statistics.loads, 1u);
        EXPECT_EQ(f.selector->statistics.calls, 1u);
    }
    {
        Fixture f("x86_64-quarn-windows");
        const auto a = f.arguments({MachineType::I64, MachineType::I64, MachineType::Pointer, MachineType::I32,
                                    MachineType::I64, MachineType::I8});
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        // Six pushes take 48 bytes, and shadow space plus two stack arguments take another 48, so
        // the total of 96 needs no padding. Copy i is at 48 + 8 * (5 − i), which gives 88 for the
        // first and 48 for the last. Arguments five and six go right above the shadow space, at
        // RSP+32 and RSP+40.
        EXPECT_EQ(f.bytes(), join({snapshot(6), sub_rsp(48),                       //
                                   mov_r11_from_rsp(88), kMovRcxR11,               //
                                   mov_r11_from_rsp(80), kMovRdxR11,               //
                                   mov_r11_from_rsp(72), kMovR8R11,                //
                                   mov_r11_from_rsp(64), kMovR9R11,                //
                                   mov_r11_from_rsp(56), mov_rsp_from_r11(32),     //
                                   mov_r11_from_rsp(48), mov_rsp_from_r11(40),     //
                                   kCallRel32, add_rsp(96)}));
        EXPECT_EQ(f.selector->statistics.loads, 6u);
        // Only the two writes of stack arguments count as stores; the six pushes do not.
        EXPECT_EQ(f.selector->statistics.stores, 2u);
    }
    {
        // No arguments: just the shadow area.
        Fixture f("x86_64-quarn-windows");
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, {})));
        EXPECT_EQ(f.bytes(), join({sub_rsp(32), kCallRel32, add_rsp(32)}));
    }
}

TEST(X86_64CAbi, FloatingPointPlacements) {
    using M = MachineType;
    {
        // SysV (int, double, int): RDI, XMM0, RSI; S = 24, so 8 bytes of padding.
        Fixture f("x86_64-quarn-linux");
        const auto a = f.arguments({M::I64, M::F64, M::I64});
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        // SysV numbers integer and vector registers separately, so the third argument takes the
        // second integer register. The copies are at 24, 16 and 8 once the padding is in place.
        EXPECT_EQ(f.bytes(), join({snapshot(3), sub_rsp(8), mov_r11_from_rsp(24), kMovRdiR11, mov_r11_from_rsp(16),
                                   movq_xmm_from_r11(0), mov_r11_from_rsp(8), kMovRsiR11, kCallRel32, add_rsp(32)}));
        EXPECT_EQ(f.selector->statistics.loads, 3u);
        EXPECT_EQ(f.selector->statistics.stores, 0u);
    }
    {
        // Win64 (int, double, int, double, int): RCX, XMM1, R8, XMM3 and stack slot 0 behind the shadow.
        Fixture f("x86_64-quarn-windows");
        const auto a = f.arguments({M::I64, M::F64, M::I64, M::F64, M::I64});
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        // Win64 numbers registers by argument position, whatever the type: the double in second
        // place uses XMM1 and leaves RDX unused. Five pushes, the shadow space and one stack
        // argument add up to 80 bytes, already a multiple of 16.
        EXPECT_EQ(f.bytes(), join({snapshot(5), sub_rsp(40), mov_r11_from_rsp(72), kMovRcxR11, mov_r11_from_rsp(64),
                                   movq_xmm_from_r11(1), mov_r11_from_rsp(56), kMovR8R11, mov_r11_from_rsp(48),
                                   movq_xmm_from_r11(3), mov_r11_from_rsp(40), mov_rsp_from_r11(32), kCallRel32,
                                   add_rsp(80)}));
        EXPECT_EQ(f.selector->statistics.stores, 1u);
    }
    {
        // Nine F64 under SysV: XMM0..XMM7 and stack slot 0 at [rsp+0]; S = 72 and one slot need no padding.
        Fixture f("x86_64-quarn-linux");
        std::vector<VirtualRegister> a;
        for (std::uint32_t i = 0; i < 9; ++i) {
            a.push_back(f.builder.reg(M::F64));
            // Nine values are more than kHomes can hold, so each gets a slot; the snapshot then
            // reads from memory instead of a register.
            f.allocation.spill(a.back(), i);
        }
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        Bytes expected;
        for (std::uint32_t i = 0; i < 9; ++i) {
            // mov r11, [rbp - 8(i+1)]; push r11
            expected = join({expected, {0x4C, 0x8B, 0x9D}, le32(static_cast<std::uint32_t>(-8 * std::int32_t(i + 1))), kPushR11});
        }
        expected = join({expected, sub_rsp(8)});
        for (std::uint32_t i = 0; i < 9; ++i) {
            // The 8 bytes reserved for the stack argument lie below the copies, so copy i is at 8
            // + 8 * (8 − i): 72 for the first and 8 for the ninth. The ninth no longer fits in
            // XMM0 to XMM7 and goes to RSP+0.
            expected = join({expected, mov_r11_from_rsp(8 + 8 * (8 - i)), i < 8 ? movq_xmm_from_r11(i) : mov_rsp_from_r11(0)});
        }
        EXPECT_EQ(f.bytes(), join({expected, kCallRel32, add_rsp(80)}));
    }
    {
        // An F32 travels by MOVD.
        Fixture f("x86_64-quarn-linux");
        const auto a = f.arguments({M::F32});
        ASSERT_TRUE(f.run(c_call(NativeCallee::Direct{"c"}, a)));
        // The prefix byte is 41 here instead of 49, which makes the move 32 bits wide and so
        // copies only the low half of R11.
        EXPECT_EQ(f.bytes(), join({snapshot(1), sub_rsp(8), mov_r11_from_rsp(8), {0x66, 0x41, 0x0F, 0x6E, 0xC3},
                                   kCallRel32, add_rsp(16)}));
    }
}

TEST(X86_64CAbi, ClassificationSharedByCallsAndParameters) {
    using K = sel::CFloatLocation::Kind;
    using M = MachineType;
    // Alternates the two kinds so that the conventions give different answers from the second
    // entry on. The flag passed to the classifier selects Win64 when true and SysV when false.
    const std::vector<M> types = {M::F64, M::I64, M::F32, M::I32, M::F64, M::Pointer};
    const auto win = sel::classify_c_float(types, true).value();
    // One shared position counts for both kinds, so four arguments use up the registers and the
    // last two go to stack slots 0 and 1, although neither kind has filled four registers by
    // itself.
    const std::vector<sel::CFloatLocation> win_expected = {{K::XmmRegister, 0}, {K::IntegerRegister, 1},
                                                           {K::XmmRegister, 2}, {K::IntegerRegister, 3},
                                                           {K::StackSlot, 0},   {K::StackSlot, 1}};
    const auto sysv = sel::classify_c_float(types, false).value();
    const std::vector<sel::CFloatLocation> sysv_expected = {{K::XmmRegister, 0}, {K::IntegerRegister, 0},
                                                            {K::XmmRegister, 1}, {K::IntegerRegister, 1},
                                                            {K::XmmRegister, 2}, {K::IntegerRegister, 2}};
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(win[i].first, win_expected[i]) << i;
        EXPECT_EQ(sysv[i].first, sysv_expected[i]) << i;
        EXPECT_EQ(win[i].second, types[i]);
    }
    // Past six integers and eight vectors, SysV counts stack slots across both kinds.
    std::vector<M> many(7, M::I64);
    // Entries 0 to 6 are integers and 7 to 15 are doubles. The seventh integer takes stack slot 0,
    // entry 14 is the eighth double and still gets XMM7, and entry 15 takes slot 1, not a slot 0
    // of its own.
    many.insert(many.end(), 9, M::F64);
    const auto spilled = sel::classify_c_float(many, false).value();
    EXPECT_EQ(spilled[6].first, (sel::CFloatLocation{K::StackSlot, 0}));
    EXPECT_EQ(spilled[14].first, (sel::CFloatLocation{K::XmmRegister, 7}));
    EXPECT_EQ(spilled[15].first, (sel::CFloatLocation{K::StackSlot, 1}));
}

TEST(X86_64CAbi, IndirectCCalleesWaitInR10) {
    using M = MachineType;
    // The callee lives in RSI, which SysV also uses for the second integer argument. R10 carries
    // no argument in either convention, and R11 is taken as the scratch register for the copies,
    // so the callee stays intact in R10 until the call.
    const Bytes kMovR10Rsi = {0x49, 0x89, 0xF2}, kCallR10 = {0x49, 0xFF, 0xD2};
    const auto indirect = [&](std::string_view triple, std::initializer_list<M> types) {
        Fixture f(triple);
        const auto a = f.arguments(types);
        const auto callee = f.builder.reg(M::Pointer);
        f.allocation.in(callee, Register::RSI);
        const auto d = f.builder.reg(M::I64);
        f.allocation.in(d, Register::R15);
        // An ASSERT would not compile here, as it returns without a value while this lambda
        // returns bytes.
        EXPECT_TRUE(f.run(c_call(NativeCallee::Indirect{callee}, a, d)));
        // The lambda returns a copy, so the bytes outlive the fixture that is destroyed on
        // leaving.
        return f.bytes();
    };
    // Win64: the callee to R10 before the placement, call r10 after it, no push or pop of R11.
    const Bytes win = indirect("x86_64-quarn-windows", {M::I64, M::I64});
    // Moving the callee comes first and uses no stack, so the offsets are those of a direct call:
    // two pushes and the shadow space make 48. The last three bytes move RAX into R15, the home of
    // the result.
    EXPECT_EQ(win, join({kMovR10Rsi, snapshot(2), sub_rsp(32), mov_r11_from_rsp(40), kMovRcxR11, mov_r11_from_rsp(32),
                         kMovRdxR11, kCallR10, add_rsp(48), {0x49, 0x89, 0xC7}}));
    // The bytes 41 5B would pop R11.
    EXPECT_FALSE(contains(win, {0x41, 0x5B}));
    // The SysV floating path too.
    const Bytes sysv_float = indirect("x86_64-quarn-linux", {M::F64});
    EXPECT_EQ(sysv_float, join({kMovR10Rsi, snapshot(1), sub_rsp(8), mov_r11_from_rsp(8), movq_xmm_from_r11(0), kCallR10,
                                add_rsp(16), {0x49, 0x89, 0xC7}}));
}

// ---------------------------------------------------------------------------------------------
// Windows imports

TEST(X86_64CAbi, WindowsImportCalls) {
    {
        Fixture f("x86_64-quarn-windows");
        const auto a = f.arguments({MachineType::I64});
        const auto d = f.builder.reg(MachineType::I64);
        f.allocation.in(d, Register::R12);
        ASSERT_TRUE(f.run(NativeMirInst::Intrinsic{d, I::WindowsGetStdHandle, a, {}, false}));
        // An import uses the same argument sequence as a direct Win64 call; only the call itself
        // differs, reading its target from a memory slot.
        EXPECT_EQ(f.bytes(), join({snapshot(1), sub_rsp(40), mov_r11_from_rsp(40), kMovRcxR11, kCallRip, add_rsp(48),
                                   {0x49, 0x89, 0xC4}}));
        // The relocation points at the displacement inside the call: 5 bytes of snapshot, 7 for
        // SUB, 8 for the reload, 3 for the move to RCX and 2 opcode bytes give 25.
        EXPECT_EQ(f.selector->relocations, (std::vector<sel::NativeRelocation>{
                                               {"__imp_GetStdHandle", 25, sel::NativeRelocation::kPcRelative}}));
        EXPECT_EQ(f.selector->statistics.calls, 1u);
    }
    {
        // A 32-bit BOOL result is zero-extended before its store.
        Fixture f("x86_64-quarn-windows");
        const auto a = f.arguments({MachineType::I64, MachineType::Pointer, MachineType::I32, MachineType::Pointer,
                                    MachineType::Pointer});
        const auto d = f.builder.reg(MachineType::I32);
        f.allocation.in(d, Register::R12);
        ASSERT_TRUE(f.run(NativeMirInst::Intrinsic{d, I::WindowsWriteFile, a, {}, false}));
        // Only the end is compared, since the placement of five arguments is covered above.
        // Writing EAX to itself clears the upper half of RAX before all 64 bits are copied to R12.
        // The 80 bytes are five pushes, the shadow space and one stack argument.
        const Bytes tail = join({kCallRip, add_rsp(80), {0x89, 0xC0}, {0x49, 0x89, 0xC4}});
        ASSERT_GE(f.bytes().size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.bytes().end() - static_cast<std::ptrdiff_t>(tail.size())));
        EXPECT_EQ(f.selector->relocations.at(0).symbol, "__imp_WriteFile");
    }
    {
        // Every import by its slot symbol; without a destination nothing is stored.
        const std::pair<I, const char*> rows[] = {
            {I::WindowsReadFile, "__imp_ReadFile"},       {I::WindowsCloseHandle, "__imp_CloseHandle"},
            {I::WindowsVirtualAlloc, "__imp_VirtualAlloc"}, {I::WindowsVirtualFree, "__imp_VirtualFree"},
            {I::WindowsQueryPerformanceCounter, "__imp_QueryPerformanceCounter"},
        };
        for (const auto& [intrinsic, symbol] : rows) {
            Fixture f("x86_64-quarn-windows");
            // The intrinsics get empty argument lists, which keeps the code to three instructions
            // and makes the slot symbol the only difference between the rows.
            ASSERT_TRUE(f.run(NativeMirInst::Intrinsic{std::nullopt, intrinsic, {}, {}, false}));
            EXPECT_EQ(f.bytes(), join({sub_rsp(32), kCallRip, add_rsp(32)})) << symbol;
            EXPECT_EQ(f.selector->relocations.at(0).symbol, symbol);
            // The 7 bytes of SUB and the 2 opcode bytes of the call.
            EXPECT_EQ(f.selector->relocations.at(0).offset, 9u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parameters

// A C function whose parameters are all spilled (slot i for parameter i), so that every store is
// mov [rbp - 8(i+1)], rax.
struct ParameterFixture {
    FunctionBuilder builder;
    HandAllocation allocation;
    std::vector<VirtualRegister> params;
    explicit ParameterFixture(std::initializer_list<MachineType> types) {
        // Must be set before the selector is built, because the convention decides where the
        // parameters arrive.
        builder.function.convention = CallConvention::C;
        for (MachineType type : types) {
            params.push_back(builder.param(type));
            // The slot number equals the parameter's position, so parameter 0 is stored at RBP−8
            // and parameter 1 at RBP−16.
            allocation.spill(params.back(), static_cast<std::uint32_t>(params.size() - 1));
        }
    }
    // Emits only the parameter moves, with no function body, and hands back either the selector
    // with its bytes or the error that refused the function.
    std::expected<sel::Selector, mir::NativeMirError> moved(std::string_view triple) {
        auto selector = make_selector(builder.function, allocation.allocation, target_of(triple));
        if (auto r = selector.move_parameters(); !r) return std::unexpected(r.error());
        return selector;
    }
};

Bytes store_param(std::size_t i) { return mov_rbp_from_rax(-8 * static_cast<std::int32_t>(i + 1)); }

TEST(X86_64CAbi, FloatingPointParameters) {
    using M = MachineType;
    {
        ParameterFixture p(std::initializer_list<M>(
            {M::F64, M::F64, M::F64, M::F64, M::F64, M::F64, M::F64, M::F64, M::F64}));
        auto s = p.moved("x86_64-quarn-linux");
        ASSERT_TRUE(s) << s.error().message;
        Bytes expected;
        // The registers are saved first, each vector through RAX because PUSH takes no XMM
        // register; 50 is push rax. The homes are written in a second pass.
        for (unsigned x = 0; x < 8; ++x) expected = join({expected, movq_rax_from_xmm(x), {0x50}});
        // With eight values pushed, parameter i is at 8 * (7 − i), so the first is at RSP+56.
        for (std::uint32_t i = 0; i < 8; ++i) expected = join({expected, mov_rax_from_rsp(8 * (7 - i)), store_param(i)});
        // The ninth double arrived on the stack and is read at RBP+16, above the saved RBP and the
        // return address. Only the eight pushed values, 64 bytes, are released.
        expected = join({expected, mov_rax_from_rbp(16), store_param(8), add_rsp(64)});
        EXPECT_EQ(s->encoder.bytes, expected);
        EXPECT_EQ(s->statistics.loads, 0u) << "parameter reads are not counted";
    }
    {
        ParameterFixture p({M::I64, M::F64, M::I64, M::F64, M::I64});
        auto s = p.moved("x86_64-quarn-windows");
        ASSERT_TRUE(s) << s.error().message;
        // The saved registers are RCX, XMM1, R8 and XMM3, following argument positions. The fifth
        // parameter is at RBP+48, since the caller's 32 bytes of shadow space lie between it and
        // the return address.
        EXPECT_EQ(s->encoder.bytes,
                  join({{0x51}, movq_rax_from_xmm(1), {0x50}, {0x41, 0x50}, movq_rax_from_xmm(3), {0x50},
                        mov_rax_from_rsp(24), store_param(0), mov_rax_from_rsp(16), store_param(1), mov_rax_from_rsp(8),
                        store_param(2), mov_rax_from_rsp(0), store_param(3), mov_rax_from_rbp(48), store_param(4),
                        add_rsp(32)}));
        EXPECT_EQ(s->statistics.loads, 0u);
    }
    {
        // An F32 comes out of XMM0 by MOVD and is normalised; an I8 after it from RDI.
        ParameterFixture p({M::F32, M::I8});
        auto s = p.moved("x86_64-quarn-linux");
        ASSERT_TRUE(s) << s.error().message;
        // Both values are pushed as full 8-byte words and narrowed after the reload: moving EAX to
        // itself clears the upper 32 bits for the F32, and a zero-extending byte move does the
        // same above the I8.
        EXPECT_EQ(s->encoder.bytes, join({{0x66, 0x0F, 0x7E, 0xC0}, {0x50}, {0x57}, mov_rax_from_rsp(8), {0x89, 0xC0},
                                          store_param(0), mov_rax_from_rsp(0), {0x48, 0x0F, 0xB6, 0xC0}, store_param(1),
                                          add_rsp(16)}));
    }
}

TEST(X86_64CAbi, AggregateCReturns) {
    using M = MachineType;
    // Gives the function an aggregate result of the chosen size and a hidden pointer in RBX for
    // where to write it, then emits the parameter moves.
    const auto with_return = [](std::string_view triple, std::uint32_t bytes, std::initializer_list<M> types) {
        ParameterFixture p(types);
        p.builder.function.aggregate_return = mir::NativeAggregateLayout{bytes, 8};
        const auto hidden = p.builder.reg(M::Pointer);
        p.builder.function.hidden_result = hidden;
        p.allocation.in(hidden, Register::RBX);
        return p.moved(triple);
    };
    const auto refused = unsupported_error("aggregate C return");
    struct Row {
        const char* triple;
        std::uint32_t bytes;
        bool float_param;
        bool accepted;
    };
    // Accepted rows are those where the convention returns the aggregate in memory: more than 16
    // bytes under SysV, and a size other than 1, 2, 4 or 8 under Win64. So 16 bytes are refused on
    // Linux and accepted on Windows. With a floating-point parameter, even sizes that need memory
    // are refused.
    const Row rows[] = {
        {"x86_64-quarn-linux", 16, false, false}, {"x86_64-quarn-linux", 1, false, false},
        {"x86_64-quarn-linux", 24, false, true},  {"x86_64-quarn-linux", 24, true, false},
        {"x86_64-quarn-windows", 8, false, false}, {"x86_64-quarn-windows", 4, false, false},
        {"x86_64-quarn-windows", 2, false, false}, {"x86_64-quarn-windows", 1, false, false},
        {"x86_64-quarn-windows", 12, false, true}, {"x86_64-quarn-windows", 3, false, true},
        {"x86_64-quarn-windows", 16, false, true}, {"x86_64-quarn-windows", 32, true, false},
    };
    for (const Row& row : rows) {
        auto s = row.float_param ? with_return(row.triple, row.bytes, {M::I64, M::F64})
                                 : with_return(row.triple, row.bytes, {M::I64});
        EXPECT_EQ(s.has_value(), row.accepted) << row.triple << " " << row.bytes;
        if (!row.accepted && !s) {
            EXPECT_EQ(s.error(), refused) << row.triple << " " << row.bytes;
        }
        // A wrong acceptance has already been recorded above; this keeps the checks below from
        // reading a selector that does not exist.
        if (!row.accepted || !s) continue;
        // The hidden pointer arrives in the first integer register and is kept in its slot; the
        // integer parameter comes from the second register.
        const bool win = std::string_view(row.triple) == "x86_64-quarn-windows";
        // The slot is a displacement from RBP taken from the selector, so the test checks the
        // register and the form of the store without fixing where the slot lies.
        const std::int32_t slot = *s->hidden_result_slot;
        const Bytes save = win ? join({{0x48, 0x89, 0x8D}, le32(static_cast<std::uint32_t>(slot))})   // mov [rbp+slot], rcx
                               : join({{0x48, 0x89, 0xBD}, le32(static_cast<std::uint32_t>(slot))});  // mov [rbp+slot], rdi
        const Bytes& code = s->encoder.bytes;
        ASSERT_GE(code.size(), save.size());
        EXPECT_TRUE(std::equal(save.begin(), save.end(), code.begin())) << row.triple << " " << row.bytes;
        // The byte after the store must push the second integer register, RDX or RSI, which shows
        // that the hidden pointer used up the first one and moved the visible parameter along.
        EXPECT_EQ(code[save.size()], win ? 0x52 : 0x56) << "push rdx / push rsi";
    }
}

}  // namespace
