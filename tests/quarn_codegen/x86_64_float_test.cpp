// x86-64 scalar floating point: the SSE2 byte sequences of Binary, Unary and Compare at F32 and
// F64, and the same operations run on this machine, bit for bit against the host's own
// arithmetic and comparisons over zeros, infinities, NaNs and subnormals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <regex>

#include "execute.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
using Op = mir::NativeBinaryOp;
using Cmp = mir::NativeCompareOp;
using Un = mir::NativeUnaryOp;

// Appends the parts in the order given, which is the order the instructions are emitted, so a
// table row needs to hold just the bytes that differ from its neighbours.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One instruction selected on a fresh selector with a hand-made allocation.
struct One {
    // Registers are created here and placed in the allocation before run, because run builds the
    // selector from both. The selector is declared last, so it is destroyed before the two objects
    // it was made from.
    FunctionBuilder builder;
    HandAllocation allocation;
    std::optional<sel::Selector> selector;

    VirtualRegister reg(MachineType type) { return builder.reg(type); }
    // Replaces any earlier selector, so the bytes and statistics read afterwards belong to this
    // one instruction. The status is returned rather than asserted, which lets a test expect a
    // failure.
    sel::Selector::Status run(const NativeMirInst& inst) {
        selector = make_selector(builder.function, allocation.allocation);
        return selector->select_instruction(inst);
    }
    // Valid only after run: before it the optional is empty and dereferencing it is undefined.
    // After a failed run it still gives the bytes emitted up to the failure.
    const Bytes& bytes() const { return selector->encoder.bytes; }
};

// The left operand travels through rax and the right one through r11, whatever registers the
// allocation gave them. The tables below rely on this fixed pair, so after these moves the code no
// longer depends on the allocation until the result is stored.
const Bytes kLoadsRbxR12 = {0x48, 0x89, 0xD8,   // mov rax, rbx
                            0x4D, 0x89, 0xE3};  // mov r11, r12
// The REX byte 0x48 sets W for a 64-bit move; 0x49 also sets B, which is what reaches r11.
const Bytes kMovqIn = {0x66, 0x48, 0x0F, 0x6E, 0xC0,   // movq xmm0, rax
                       0x66, 0x49, 0x0F, 0x6E, 0xCB};  // movq xmm1, r11
// Without REX.W the move takes the low 32 bits of the source. The second instruction still needs
// the prefix 0x41 for r11d.
const Bytes kMovdIn = {0x66, 0x0F, 0x6E, 0xC0,         // movd xmm0, eax
                       0x66, 0x41, 0x0F, 0x6E, 0xCB};  // movd xmm1, r11d
// The displacement is four bytes, low byte first: E8 FF FF FF is 0xFFFFFFE8, or -24. Saved RBX and
// R12 take the 16 bytes below rbp, so the eight bytes of spill slot 0 start at rbp-24. Saving
// another register would move the slot and change this constant.
const Bytes kStoreRbpMinus24 = {0x48, 0x89, 0x85, 0xE8, 0xFF, 0xFF, 0xFF};  // mov [rbp-24], rax

// The prefix picks the width, F2 for double and F3 for single, the third byte picks the operation,
// and C1 names xmm0 as destination and xmm1 as source. Both division operators expect 5E at F64,
// since floats have no separate unsigned division. The F32 rows end in mov eax, eax, a 32-bit
// write that leaves the upper half of rax zero.
TEST(X86_64Float, BinaryFormsByOperatorAndWidth) {
    struct Row {
        Op op;
        MachineType type;
        Bytes tail;  // after the operand moves, up to the store
    };
    const Row rows[] = {
        {Op::Add, MachineType::F64, {0xF2, 0x0F, 0x58, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0}},  // addsd; movq rax, xmm0
        {Op::Sub, MachineType::F64, {0xF2, 0x0F, 0x5C, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0}},
        {Op::Mul, MachineType::F64, {0xF2, 0x0F, 0x59, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0}},
        {Op::SignedDiv, MachineType::F64, {0xF2, 0x0F, 0x5E, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0}},
        {Op::UnsignedDiv, MachineType::F64, {0xF2, 0x0F, 0x5E, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0}},
        // addss ...; movd eax, xmm0; mov eax, eax
        {Op::Add, MachineType::F32, {0xF3, 0x0F, 0x58, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x89, 0xC0}},
        {Op::Sub, MachineType::F32, {0xF3, 0x0F, 0x5C, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x89, 0xC0}},
        {Op::Mul, MachineType::F32, {0xF3, 0x0F, 0x59, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x89, 0xC0}},
        {Op::UnsignedDiv, MachineType::F32, {0xF3, 0x0F, 0x5E, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x89, 0xC0}},
    };
    for (const auto& row : rows) {
        One o;
        const auto a = o.reg(row.type), b = o.reg(row.type), d = o.reg(row.type);
        // Spilling the destination makes the result end in a memory write, which is the single
        // store counted below. The operands sit in registers, so their moves touch no memory.
        o.allocation.in(a, Register::RBX).in(b, Register::R12).spill(d, 0);  // saved RBX, R12
        ASSERT_TRUE(o.run(NativeMirInst::Binary{d, row.op, a, b, row.type}).has_value());
        const Bytes& moves = row.type == MachineType::F64 ? kMovqIn : kMovdIn;
        EXPECT_EQ(o.bytes(), join({kLoadsRbxR12, moves, row.tail, kStoreRbpMinus24}))
            << mir::name(row.op) << ' ' << mir::name(row.type);
        EXPECT_EQ(o.selector->statistics.stores, 1u);
    }
}

TEST(X86_64Float, AnImmediateOperandComesThroughAnImmediateMove) {
    // 1.0 * x at F64 into RDI: the immediate through mov rax, imm64.
    One o;
    const auto x = o.reg(MachineType::F64), d = o.reg(MachineType::F64);
    o.allocation.in(x, Register::RSI).in(d, Register::RDI);
    // The constant is the left operand, so it is loaded into rax while x goes to r11. Its bytes
    // appear low byte first: 0x3FF0000000000000 becomes six zero bytes, then F0 3F.
    ASSERT_TRUE(o.run(NativeMirInst::Binary{d, Op::Mul, imm(0x3FF0000000000000ull), x, MachineType::F64}).has_value());
    EXPECT_EQ(o.bytes(), join({{0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F},  // mov rax, 1.0
                               {0x49, 0x89, 0xF3},                                          // mov r11, rsi
                               kMovqIn,
                               {0xF2, 0x0F, 0x59, 0xC1, 0x66, 0x48, 0x0F, 0x7E, 0xC0},
                               {0x48, 0x89, 0xC7}}));                                       // mov rdi, rax
}

// The operator is rejected after the operands have been moved, so a failed selection leaves
// partial code in the encoder. A caller that gets an error must not treat the emitted bytes as a
// finished instruction.
TEST(X86_64Float, UnsupportedOperatorsFailAfterTheFourMoves) {
    for (const Op op : {Op::SignedRem, Op::UnsignedRem, Op::BitAnd, Op::ShiftLeft}) {
        One o;
        const auto a = o.reg(MachineType::F32), b = o.reg(MachineType::F32), d = o.reg(MachineType::F32);
        o.allocation.in(a, Register::RBX).in(b, Register::R12).in(d, Register::R13);
        const auto status = o.run(NativeMirInst::Binary{d, op, a, b, MachineType::F32});
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(),
                  mir::NativeMirError::make("unsupported scalar SSE arithmetic operation", "E_NATIVE_SELECT_X86_64"));
        // Four instructions are counted: two moves into rax and r11, then two movd into xmm0 and
        // xmm1. Nothing follows them, so the destination R13 is not written.
        EXPECT_EQ(o.selector->statistics.selected, 4u) << mir::name(op);
        EXPECT_EQ(o.bytes(), join({kLoadsRbxR12, kMovdIn}));
    }
}

// These operations work on the bit pattern in rax and never enter an xmm register. A 32-bit xor
// can hold its mask as an immediate, but a 64-bit xor accepts only a sign-extended 32-bit one, so
// 1 << 63 has to go through r11. BoolNot tests all 64 bits for zero with test, sete and movzx, so
// the pattern of -0.0 counts as nonzero and gives 0.
TEST(X86_64Float, UnaryFlipsTheSignBitOrUsesTheIntegerCode) {
    struct Row {
        Un op;
        MachineType type;
        Bytes code;  // between mov rax, rbx and mov r12, rax
    };
    const Row rows[] = {
        {Un::Negate, MachineType::F32, {0x81, 0xF0, 0x00, 0x00, 0x00, 0x80, 0x89, 0xC0}},  // xor eax, 0x80000000
        {Un::Negate, MachineType::F64,
         {0x49, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,   // mov r11, 1 << 63
          0x4C, 0x31, 0xD8}},                                           // xor rax, r11
        {Un::BitNot, MachineType::F32, {0xF7, 0xD0, 0x89, 0xC0}},        // not eax; mov eax, eax
        {Un::BitNot, MachineType::F64, {0x48, 0xF7, 0xD0}},              // not rax
        {Un::BoolNot, MachineType::F64, {0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC0, 0x48, 0x0F, 0xB6, 0xC0}},
    };
    for (const auto& row : rows) {
        One o;
        const auto v = o.reg(row.type), d = o.reg(row.type);
        o.allocation.in(v, Register::RBX).in(d, Register::R12);
        ASSERT_TRUE(o.run(NativeMirInst::Unary{d, row.op, v, row.type}).has_value());
        EXPECT_EQ(o.bytes(), join({{0x48, 0x89, 0xD8}, row.code, {0x49, 0x89, 0xC4}}))
            << mir::name(row.op) << ' ' << mir::name(row.type);
    }
}

// An unordered ucomis sets ZF, PF and CF together. For NaN == NaN, sete gives 1 and setnp gives 0,
// so the and yields 0; for NaN != NaN, setne gives 0 and setp gives 1, so the or yields 1. setb
// and setbe would also report true on a NaN because CF is set, hence the same and. seta and setae
// require CF clear and are already false, so they need no parity check.
TEST(X86_64Float, ComparisonsCombineTheParityFlag) {
    const Bytes kSetnpAnd = {0x0F, 0x9B, 0xC1, 0x20, 0xC8};  // setnp cl; and al, cl
    const Bytes kSetpOr = {0x0F, 0x9A, 0xC1, 0x08, 0xC8};    // setp cl; or al, cl
    struct Row {
        Cmp op;
        Bytes test;
    };
    const Row rows[] = {
        {Cmp::Equal, join({{0x0F, 0x94, 0xC0}, kSetnpAnd})},            // sete al
        {Cmp::NotEqual, join({{0x0F, 0x95, 0xC0}, kSetpOr})},           // setne al
        {Cmp::SignedLess, join({{0x0F, 0x92, 0xC0}, kSetnpAnd})},       // setb al
        {Cmp::UnsignedLess, join({{0x0F, 0x92, 0xC0}, kSetnpAnd})},
        {Cmp::SignedLessEqual, join({{0x0F, 0x96, 0xC0}, kSetnpAnd})},  // setbe al
        {Cmp::UnsignedLessEqual, join({{0x0F, 0x96, 0xC0}, kSetnpAnd})},
        {Cmp::SignedGreater, {0x0F, 0x97, 0xC0}},                       // seta al
        {Cmp::UnsignedGreater, {0x0F, 0x97, 0xC0}},
        {Cmp::SignedGreaterEqual, {0x0F, 0x93, 0xC0}},                  // setae al
        {Cmp::UnsignedGreaterEqual, {0x0F, 0x93, 0xC0}},
    };
    for (const MachineType type : {MachineType::F32, MachineType::F64}) {
        for (const auto& row : rows) {
            One o;
            const auto a = o.reg(type), b = o.reg(type), d = o.reg(MachineType::Bool);
            o.allocation.in(a, Register::RBX).in(b, Register::R12).spill(d, 0);
            ASSERT_TRUE(o.run(NativeMirInst::Compare{d, row.op, a, b, type}).has_value());
            // The two compares differ by the 66 prefix alone: with it ucomisd reads doubles,
            // without it ucomiss reads singles. The flag tests after it are the same for both
            // widths.
            const Bytes ucomis = type == MachineType::F64 ? Bytes{0x66, 0x0F, 0x2E, 0xC1} : Bytes{0x0F, 0x2E, 0xC1};
            EXPECT_EQ(o.bytes(), join({kLoadsRbxR12, type == MachineType::F64 ? kMovqIn : kMovdIn, ucomis, row.test,
                                       {0x48, 0x0F, 0xB6, 0xC0},  // movzx rax, al
                                       kStoreRbpMinus24}))
                << mir::name(row.op) << ' ' << mir::name(type);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Run on this machine

constexpr mir::NativeOptimizationLevel kLevels[] = {mir::NativeOptimizationLevel::O0, mir::NativeOptimizationLevel::O1};

// Selects a whole function and makes it callable. A failed selection is recorded as a test failure
// and gives null, so callers must check the pointer before calling through it.
std::unique_ptr<ExecutableCode> compile(const NativeMirFunction& function, mir::NativeOptimizationLevel level) {
    auto selection = select_function(function, level);
    if (!selection) {
        ADD_FAILURE() << "selection failed: " << selection.error().message;
        return nullptr;
    }
    // The set lives for the whole process and is keyed by the code bytes, so identical code
    // reached from another operator, level or test is disassembled once. insert reports true in
    // second just for a sequence not seen before.
    static std::set<Bytes> judged;
    if (judged.insert(selection->function.code).second) expect_sound_disassembly(*selection);
    return std::make_unique<ExecutableCode>(selection->function.code);
}

// The values of both widths: zeros, ones, infinities, a NaN of each sign, the smallest and a
// larger subnormal, the largest finite value and a few ordinary ones.
template <class T>
std::vector<T> special_values() {
    using L = std::numeric_limits<T>;
    // Negating T(0) flips its sign and gives -0.0, whereas 0 - T(0) would give +0.0. L::min() is
    // the smallest normal value, so a third of it falls in the subnormal range.
    return {T(0),         -T(0),          T(1),           T(-1),        T(0.5),        T(-2.75),
            T(3),         L::infinity(),  -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(),
            L::denorm_min(), -L::denorm_min(), L::min() / T(3), L::min(), L::max(), -L::max(), L::epsilon()};
}

// A float is cast to 32 bits and then widened, so the upper half of the result is zero. Comparing
// a returned F32 with this value therefore also checks that the generated code cleared the upper
// half of rax.
template <class T>
std::uint64_t bits_of(T value) {
    if constexpr (sizeof(T) == 4) {
        return std::bit_cast<std::uint32_t>(value);
    } else {
        return std::bit_cast<std::uint64_t>(value);
    }
}

template <class T>
constexpr MachineType machine_type() {
    // Decided by size alone: a four-byte type is F32 and everything else is F64, so T has to be
    // float or double.
    return sizeof(T) == 4 ? MachineType::F32 : MachineType::F64;
}

// The host's result of a comparison, through volatile operands so that nothing is folded.
template <class T>
bool host_compare(Cmp op, T left, T right) {
    volatile T a = left, b = right;
    // Signed and unsigned operators share a case because floating-point order has no unsigned
    // variant. On a NaN operand != is true and the other five host operators are false, which is
    // the result the parity code has to reproduce.
    switch (op) {
        case Cmp::Equal: return a == b;
        case Cmp::NotEqual: return a != b;
        case Cmp::SignedLess:
        case Cmp::UnsignedLess: return a < b;
        case Cmp::SignedLessEqual:
        case Cmp::UnsignedLessEqual: return a <= b;
        case Cmp::SignedGreater:
        case Cmp::UnsignedGreater: return a > b;
        case Cmp::SignedGreaterEqual:
        case Cmp::UnsignedGreaterEqual: return a >= b;
    }
    return false;
}

// Both divisions fall to the default, and so would any other operator, so callers should pass only
// add, subtract, multiply or a division.
template <class T>
T host_binary(Op op, T left, T right) {
    // Volatile keeps the operation at run time. A folded 0/0 or inf - inf could give a NaN with
    // another sign than the processor's, and the results are compared bit for bit.
    volatile T a = left, b = right;
    switch (op) {
        case Op::Add: return a + b;
        case Op::Sub: return a - b;
        case Op::Mul: return a * b;
        default: return a / b;
    }
}

// Compiles one function per operator and level and runs it on every ordered pair of the 18 special
// values, 324 calls each. A fatal assertion returns from this helper and not from the test, so the
// other width still runs.
template <class T>
void check_comparisons() {
    const Cmp ops[] = {Cmp::Equal,         Cmp::NotEqual,          Cmp::SignedLess,         Cmp::SignedLessEqual,
                       Cmp::SignedGreater, Cmp::SignedGreaterEqual, Cmp::UnsignedLess,      Cmp::UnsignedLessEqual,
                       Cmp::UnsignedGreater, Cmp::UnsignedGreaterEqual};
    constexpr MachineType type = machine_type<T>();
    const auto values = special_values<T>();
    for (const auto level : kLevels) {
        for (const Cmp op : ops) {
            FunctionBuilder f;
            const auto x = f.param(type), y = f.param(type);
            const auto d = f.reg(MachineType::Bool);
            const auto b0 = f.block();
            f.add(b0, NativeMirInst::Compare{d, op, x, y, type});
            f.end(b0, NativeTerminator::Return{d});
            const auto code = compile(f.function, level);
            ASSERT_NE(code, nullptr);
            for (const T left : values) {
                for (const T right : values) {
                    // The whole returned value must be exactly 1 or 0, so bits left above al by a
                    // missing widening would show up as a mismatch.
                    EXPECT_EQ(code->call(bits_of(left), bits_of(right)), host_compare(op, left, right) ? 1u : 0u)
                        << mir::name(op) << ' ' << mir::name(type) << ' ' << left << ' ' << right << ' '
                        << mir::name(level);
                }
            }
        }
    }
}

// Follows the same scheme as the comparisons, but the function returns a float of the operand
// width, so results are judged as bit patterns.
template <class T>
void check_arithmetic() {
    constexpr MachineType type = machine_type<T>();
    const auto values = special_values<T>();
    for (const auto level : kLevels) {
        for (const Op op : {Op::Add, Op::Sub, Op::Mul, Op::SignedDiv, Op::UnsignedDiv}) {
            FunctionBuilder f;
            const auto x = f.param(type), y = f.param(type);
            const auto d = f.reg(type);
            const auto b0 = f.block();
            f.add(b0, NativeMirInst::Binary{d, op, x, y, type});
            f.end(b0, NativeTerminator::Return{d});
            const auto code = compile(f.function, level);
            ASSERT_NE(code, nullptr);
            for (const T left : values) {
                for (const T right : values) {
                    // Stray bits above an F32 argument are cleared by the parameter moves.
                    const std::uint64_t stray = sizeof(T) == 4 ? 0xA5A5A5A500000000ull : 0;
                    // Bits are compared because == would reject equal NaNs and accept +0.0 for
                    // -0.0. For F32 the left argument carries the stray half, so 1.0f is passed as
                    // 0xA5A5A5A53F800000, while the expected result has a zero upper half.
                    EXPECT_EQ(code->call(bits_of(left) | stray, bits_of(right)), bits_of(host_binary(op, left, right)))
                        << mir::name(op) << ' ' << mir::name(type) << ' ' << left << ' ' << right << ' '
                        << mir::name(level);
                }
            }
        }
    }
}

TEST(X86_64FloatRun, ComparisonsMatchTheHostOperatorsIncludingNaNs) {
    check_comparisons<float>();
    check_comparisons<double>();
}

TEST(X86_64FloatRun, ArithmeticMatchesTheHostBitForBit) {
    check_arithmetic<float>();
    check_arithmetic<double>();
}

// Negation has to be a flip of the top bit: computing 0 - x would turn +0.0 into +0.0 instead of
// -0.0. Inputs and outputs are raw patterns, for example 0x7FC00001 xor 0x80000000 is 0xFFC00001,
// which keeps the NaN payload.
TEST(X86_64FloatRun, NegateFlipsOnlyTheSignBit) {
    struct Row {
        MachineType type;
        std::uint64_t in;
        std::uint64_t out;
    };
    const Row rows[] = {
        {MachineType::F32, 0x3F800000, 0xBF800000},                      // 1.0
        {MachineType::F32, 0x00000000, 0x80000000},                      // +0.0
        {MachineType::F32, 0x80000000, 0x00000000},                      // -0.0
        {MachineType::F32, 0x7F800000, 0xFF800000},                      // inf
        {MachineType::F32, 0x7FC00001, 0xFFC00001},                      // NaN, payload kept
        {MachineType::F64, 0x3FF0000000000000, 0xBFF0000000000000},      // 1.0
        {MachineType::F64, 0x0000000000000000, 0x8000000000000000},      // +0.0
        {MachineType::F64, 0x7FF0000000000000, 0xFFF0000000000000},      // inf
        {MachineType::F64, 0xFFF8000000000123, 0x7FF8000000000123},      // NaN
        {MachineType::F64, 0x0000000000000001, 0x8000000000000001},      // subnormal
    };
    for (const auto level : kLevels) {
        for (const MachineType type : {MachineType::F32, MachineType::F64}) {
            FunctionBuilder f;
            const auto x = f.param(type), d = f.reg(type);
            const auto b0 = f.block();
            f.add(b0, NativeMirInst::Unary{d, Un::Negate, x, type});
            f.end(b0, NativeTerminator::Return{d});
            const auto code = compile(f.function, level);
            ASSERT_NE(code, nullptr);
            for (const auto& row : rows) {
                // The table holds both widths, while the function just compiled takes one of them.
                if (row.type != type) continue;
                EXPECT_EQ(code->call(row.in), row.out) << std::hex << row.in << ' ' << mir::name(level);
            }
        }
    }
}

// objdump reads the SSE2 forms and a closure call of one selected function as intended.
TEST(X86_64FloatRun, ObjdumpAgreesWithTheSelectedForms) {
    // The function built here is disassembled and never executed, so its pointer parameters need
    // no real targets.
    FunctionBuilder f;
    const auto x = f.param(MachineType::F64), y = f.param(MachineType::F32), code = f.param(MachineType::Pointer);
    const auto environment = f.param(MachineType::Pointer);
    const auto sum = f.reg(MachineType::F64), less = f.reg(MachineType::Bool), negated = f.reg(MachineType::F32);
    const auto difference = f.reg(MachineType::F32);
    const auto result = f.reg(MachineType::I64);
    const auto b0 = f.block();
    // Each result is used later: sum feeds the compare and the call, negated feeds the
    // subtraction, and less and difference go to the call. This gives O1 no unused instruction to
    // drop.
    f.add(b0, NativeMirInst::Binary{sum, Op::Add, x, x, MachineType::F64});
    f.add(b0, NativeMirInst::Compare{less, Cmp::SignedLess, sum, x, MachineType::F64});
    f.add(b0, NativeMirInst::Unary{negated, Un::Negate, y, MachineType::F32});
    f.add(b0, NativeMirInst::Binary{difference, Op::Sub, negated, y, MachineType::F32});
    NativeMirInst::Call call;
    call.destination = result;
    call.callee = mir::NativeCallee::Closure{code, environment};
    call.arguments = {sum, less, difference};
    // One entry per argument, in step with the three listed above; empty entries because all of
    // them are scalars.
    call.argument_aggregates.assign(3, std::nullopt);
    call.result = MachineType::I64;
    f.add(b0, call);
    f.end(b0, NativeTerminator::Return{result});
    auto selection = select_function(f.function, mir::NativeOptimizationLevel::O1);
    ASSERT_TRUE(selection.has_value()) << selection.error().message;
    auto listing = disassemble(selection->function.code);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    std::vector<std::string> texts;
    // Matches an address, a colon, a tab, hex byte pairs and a tab, and captures the instruction
    // text after it. Headers do not match, nor do the continuation lines objdump prints for long
    // encodings, which have bytes but no text.
    static const std::regex line(R"(^\s*[0-9a-f]+:\t(?:[0-9a-f]{2} )+\s*\t(.*)$)");
    std::istringstream lines(*listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) texts.push_back(quarn_codegen_test::fold_blanks(m[1].str()));
    }
    // Returns the index of the first exact match at or after from. The whole text must be equal,
    // so a changed operand counts as not found.
    const auto position = [&](const std::string& wanted, std::size_t from) {
        for (std::size_t i = from; i < texts.size(); ++i) {
            if (texts[i] == wanted) return i;
        }
        ADD_FAILURE() << "'" << wanted << "' not found after instruction " << from << " in\n" << *listing;
        // The caller adds one to this, giving a start past the end. The loop above then does not
        // run, so later searches fail cleanly without reading outside texts.
        return texts.size();
    };
    // In order: the F64 add, the compare, the F32 negation and subtraction, the closure call
    // (objdump names the redundant REX.W of 49 FF D3).
    std::size_t at = 0;
    for (const char* wanted : {"movq xmm0,rax", "movq xmm1,r11", "addsd xmm0,xmm1", "movq rax,xmm0",
                               "ucomisd xmm0,xmm1", "setb al", "setnp cl", "and al,cl", "movzx rax,al",
                               "xor eax,0x80000000", "movd xmm0,eax", "movd xmm1,r11d", "subss xmm0,xmm1",
                               "movd eax,xmm0", "push r11", "pop r11", "rex.WB call r11"}) {
        // Starting one past the match enforces the order but lets other instructions stand in
        // between. If addsd is found at index 7, the search for movq rax,xmm0 begins at 8, so one
        // instruction cannot satisfy two entries.
        at = position(wanted, at) + 1;
    }
}

}  // namespace
