// Selected x86-64 code run on this machine: every integer operation at every integer machine
// type against the shared integer semantics, parameters whose allocated registers collide with
// the argument registers, and a loop, each at O0 and O1 with the real register allocator.
#include <gtest/gtest.h>

#include "execute.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"

namespace {

using namespace quarn_x86_64_test;
using Op = mir::NativeBinaryOp;
using Cmp = mir::NativeCompareOp;
using Un = mir::NativeUnaryOp;
namespace is = quarn_hir::integer_semantics;
using quarn_hir::IntegerType;

// Each test builds a small machine-level function with FunctionBuilder, hands it to compile, and
// calls the resulting code with raw 64-bit arguments. The expected result is worked out beside the
// call in plain C++ or by the shared integer semantics, from operands masked to the tested width.
// Because the code gets operands with junk above that width while the reference does not, the
// parameter clean-up is tested along with the operation. A null from compile means the failure is
// already recorded, so the loops assert on the pointer before calling through it.
constexpr mir::NativeOptimizationLevel kLevels[] = {mir::NativeOptimizationLevel::O0, mir::NativeOptimizationLevel::O1};

// Bool counts as a byte here, so expectations for it are masked to 8 bits and not to one. The
// default covers I64 and Pointer, but would also report 64 for a type such as F32, so pass integer
// types here.
unsigned bits_of(MachineType type) {
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8: return 8;
        case MachineType::I16: return 16;
        case MachineType::I32: return 32;
        default: return 64;
    }
}

// The machine type carries no signedness, so the caller supplies it from the operation. The choice
// goes by width alone: Bool shares I8 or U8, and Pointer shares I64 or U64.
IntegerType kind_of(MachineType type, bool is_signed) {
    switch (bits_of(type)) {
        case 8: return is_signed ? IntegerType::I8 : IntegerType::U8;
        case 16: return is_signed ? IntegerType::I16 : IntegerType::U16;
        case 32: return is_signed ? IntegerType::I32 : IntegerType::U32;
        default: return is_signed ? IntegerType::I64 : IntegerType::U64;
    }
}

// Bits above a narrow width, which canonical form must remove.
std::uint64_t stray_bits(unsigned width) { return width < 64 ? 0xA5A5A5A5A5A5A5A5ull << width : 0; }

// Selects one function, checks its disassembly and makes it executable.
std::unique_ptr<ExecutableCode> compile(const NativeMirFunction& function, mir::NativeOptimizationLevel level) {
    auto selection = select_function(function, level);
    // ADD_FAILURE records the error without leaving the test, and a non-void function cannot use
    // ASSERT macros. The null result lets the caller stop instead.
    if (!selection) {
        ADD_FAILURE() << "selection failed: " << selection.error().message;
        return nullptr;
    }
    // The bytes are made executable without a link step, so nothing would patch a relocated
    // displacement. Functions compiled here must therefore refer to no symbols.
    EXPECT_TRUE(selection->function.relocations.empty());
    // Every distinct code is judged by objdump once (I64 and Pointer often select alike).
    static std::set<std::vector<std::uint8_t>> judged;
    // insert yields true just for a byte sequence not seen before. The set is static, so it also
    // spares repeats across levels and across tests in the same process.
    if (judged.insert(selection->function.code).second) expect_sound_disassembly(*selection);
    return std::make_unique<ExecutableCode>(selection->function.code);
}

// f(x, y) = x op y, the right operand a register or an immediate.
NativeMirFunction binary_function(Op op, MachineType type, std::optional<std::uint64_t> right_immediate) {
    FunctionBuilder f;
    const auto x = f.param(type);
    // y is declared even when the right operand is an immediate. Both forms then have the same
    // two-parameter signature and can be called in the same way.
    const auto y = f.param(type);
    const auto d = f.reg(type);
    const auto b0 = f.block();
    f.add(b0, NativeMirInst::Binary{d, op, x, right_immediate ? imm(*right_immediate) : NativeValue(y), type});
    f.end(b0, NativeTerminator::Return{d});
    return f.function;
}

// The machine operation has signedness in its name, while the reference takes it from the operand
// kind, so is_signed picks that kind. Add, Sub, Mul, the bitwise operations and ShiftLeft can be
// listed as unsigned because their low bits do not depend on it: at 8 bits 0xFF + 2 is 1 under
// either reading.
struct BinaryCase {
    Op op;
    is::IntegerOp reference;
    bool is_signed;
};

// The values sit around the sign and carry edges of 8, 16, 32 and 64 bits. After masking several
// of them coincide at narrow types: at I8 the values 0xFF, 0xFFFF and ~0 are all 0xFF. The raw
// forms still differ, so they test different upper bits.
const std::uint64_t kValues[] = {0, 1, 2, 3, 7, 0x7F, 0x80, 0xFF, 0x1234, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u,
                                 0xFFFFFFFFu, 0x123456789ABCDEFull, 0x8000000000000000ull, ~0ull};
// 64-bit x86 instructions sign-extend a 32-bit immediate. At I64, ~0 fits that form as -1 but
// 0x80000000 does not, so the list reaches both the short encoding and the detour through a
// register.
const std::uint64_t kImmediates[] = {3, 0x80, 0xFFFF, 0x80000000u, ~0ull};
// Bool is left out because the arithmetic test does not cover it. The comparison, unary and cast
// tests append it to their own copy of this list.
const MachineType kIntegerTypes[] = {MachineType::I8, MachineType::I16, MachineType::I32, MachineType::I64,
                                     MachineType::Pointer};

// The register form is compiled once for an operation and then called with 17 x 17 operand pairs.
// The immediate form has its right operand inside the code, so it needs a new function for each
// right value.
TEST(X86_64SelectRun, BinaryOperationsMatchTheIntegerSemantics) {
    const BinaryCase cases[] = {
        {Op::Add, is::IntegerOp::Add, false},         {Op::Sub, is::IntegerOp::Sub, false},
        {Op::Mul, is::IntegerOp::Mul, false},         {Op::SignedDiv, is::IntegerOp::Div, true},
        {Op::UnsignedDiv, is::IntegerOp::Div, false}, {Op::SignedRem, is::IntegerOp::Rem, true},
        {Op::UnsignedRem, is::IntegerOp::Rem, false}, {Op::BitAnd, is::IntegerOp::BitAnd, false},
        {Op::BitOr, is::IntegerOp::BitOr, false},     {Op::BitXor, is::IntegerOp::BitXor, false},
        {Op::ShiftLeft, is::IntegerOp::Shl, false},   {Op::SignedShiftRight, is::IntegerOp::Shr, true},
        {Op::UnsignedShiftRight, is::IntegerOp::Shr, false},
    };
    const auto layout = linux_target().layout;
    for (const auto level : kLevels) {
        for (const MachineType type : kIntegerTypes) {
            const unsigned width = bits_of(type);
            for (const auto& c : cases) {
                // Shift counts are reduced modulo the width instead of masked, which keeps them
                // inside the defined range. For I32 a right value of 0xFF becomes a count of 31,
                // and masking would have left it at 255.
                const bool shift = c.op == Op::ShiftLeft || c.op == Op::SignedShiftRight || c.op == Op::UnsignedShiftRight;
                const auto kind = kind_of(type, c.is_signed);
                // raw_left arrives unmasked and is masked just for the reference, while y is
                // already reduced by the caller. At I8 a raw_left of 0x1234 must therefore behave
                // as 0x34.
                const auto check = [&](const ExecutableCode& code, std::uint64_t raw_left, std::uint64_t y, bool immediate) {
                    const std::uint64_t x = is::mask_to_width(raw_left, width);
                    const auto expected = is::IntegerValue::binary(x, kind, c.reference, y, kind, layout);
                    // The return has to come before the call, since executing a division by zero
                    // would bring down the whole test process.
                    if (!expected) return;  // zero divisors and MIN / -1 trap
                    // Arguments carry stray upper bits: parameters are brought to canonical form.
                    EXPECT_EQ(code.call(raw_left, y | stray_bits(width)), expected->bits)
                        << mir::name(c.op) << ' ' << mir::name(type) << " x=" << x << " y=" << y << " imm=" << immediate
                        << " level=" << mir::name(level);
                };
                const auto registers = compile(binary_function(c.op, type, std::nullopt), level);
                ASSERT_NE(registers, nullptr);
                for (const std::uint64_t left : kValues) {
                    for (const std::uint64_t right : kValues) {
                        check(*registers, left, shift ? right % width : is::mask_to_width(right, width), false);
                    }
                }
                for (const std::uint64_t right : kImmediates) {
                    // The constant built into the function is the reduced y, so the reference and
                    // the code agree on it, and a shift count stays below the width.
                    const std::uint64_t y = shift ? right % width : is::mask_to_width(right, width);
                    const auto immediate = compile(binary_function(c.op, type, y), level);
                    ASSERT_NE(immediate, nullptr);
                    for (const std::uint64_t left : kValues) check(*immediate, left, y, true);
                }
            }
        }
    }
}

// f(x, y) = x op y as a Bool, register or immediate right operand.
NativeMirFunction compare_function(Cmp op, MachineType type, std::optional<std::uint64_t> right_immediate) {
    FunctionBuilder f;
    const auto x = f.param(type);
    const auto y = f.param(type);
    // The result register is a Bool whatever the operand type, while the instruction's own type
    // stays that of the operands and sets the width compared.
    const auto d = f.reg(MachineType::Bool);
    const auto b0 = f.block();
    f.add(b0, NativeMirInst::Compare{d, op, x, right_immediate ? imm(*right_immediate) : NativeValue(y), type});
    f.end(b0, NativeTerminator::Return{d});
    return f.function;
}

// x and y must already be masked to width, because the equality and unsigned cases compare them as
// they are. The signed cases first extend from the top bit of that width: at 8 bits 0xFF becomes
// -1.
bool compare_reference(Cmp op, std::uint64_t x, std::uint64_t y, unsigned width) {
    const std::int64_t sx = is::sign_extend(x, width), sy = is::sign_extend(y, width);
    switch (op) {
        case Cmp::Equal: return x == y;
        case Cmp::NotEqual: return x != y;
        case Cmp::SignedLess: return sx < sy;
        case Cmp::SignedLessEqual: return sx <= sy;
        case Cmp::SignedGreater: return sx > sy;
        case Cmp::SignedGreaterEqual: return sx >= sy;
        case Cmp::UnsignedLess: return x < y;
        case Cmp::UnsignedLessEqual: return x <= y;
        case Cmp::UnsignedGreater: return x > y;
        case Cmp::UnsignedGreaterEqual: return x >= y;
    }
    // The switch handles the ten operations the test uses, and this line gives the function a
    // value for anything outside them.
    return false;
}

TEST(X86_64SelectRun, ComparisonsMatchTheObviousExpressions) {
    const Cmp ops[] = {Cmp::Equal, Cmp::NotEqual, Cmp::SignedLess, Cmp::SignedLessEqual, Cmp::SignedGreater,
                       Cmp::SignedGreaterEqual, Cmp::UnsignedLess, Cmp::UnsignedLessEqual, Cmp::UnsignedGreater,
                       Cmp::UnsignedGreaterEqual};
    std::vector<MachineType> types(std::begin(kIntegerTypes), std::end(kIntegerTypes));
    types.push_back(MachineType::Bool);
    for (const auto level : kLevels) {
        for (const MachineType type : types) {
            const unsigned width = bits_of(type);
            for (const Cmp op : ops) {
                const auto registers = compile(compare_function(op, type, std::nullopt), level);
                ASSERT_NE(registers, nullptr);
                for (const std::uint64_t left : kValues) {
                    for (const std::uint64_t right : kValues) {
                        const std::uint64_t x = is::mask_to_width(left, width), y = is::mask_to_width(right, width);
                        // The raw values go to the code and the masked ones to the reference. At
                        // I8, left 0xFFFF and right 0xFF must compare equal.
                        EXPECT_EQ(registers->call(left, right), compare_reference(op, x, y, width) ? 1u : 0u)
                            << mir::name(op) << ' ' << mir::name(type) << " x=" << x << " y=" << y;
                    }
                }
                for (const std::uint64_t right : kImmediates) {
                    const std::uint64_t y = is::mask_to_width(right, width);
                    // Unlike in the binary test, the immediate is built in unmasked, so narrowing
                    // the constant is left to the code under test. At I8 an immediate of 0xFFFF
                    // has to act as 0xFF.
                    const auto immediate = compile(compare_function(op, type, right), level);
                    ASSERT_NE(immediate, nullptr);
                    for (const std::uint64_t left : kValues) {
                        const std::uint64_t x = is::mask_to_width(left, width);
                        // The second argument is left out because the compare reads x and the
                        // built-in constant; y is declared but has no use in the body.
                        EXPECT_EQ(immediate->call(left), compare_reference(op, x, y, width) ? 1u : 0u)
                            << mir::name(op) << ' ' << mir::name(type) << " x=" << x << " imm y=" << y;
                    }
                }
            }
        }
        // The named rows.
        EXPECT_EQ(compile(compare_function(Cmp::SignedLess, MachineType::I8, std::nullopt), level)->call(255, 1), 1u);
        // Read unsigned, 255 is not below 1. The row above gives the same bytes to the signed
        // operation, where 255 is -1 and the answer is 1.
        EXPECT_EQ(compile(compare_function(Cmp::UnsignedLess, MachineType::I8, std::nullopt), level)->call(255, 1), 0u);
    }
}

// One type serves as operand and result, so BoolNot on I64 delivers its 0 or 1 in an I64 register.
NativeMirFunction unary_function(Un op, MachineType type) {
    FunctionBuilder f;
    const auto x = f.param(type);
    const auto d = f.reg(type);
    const auto b0 = f.block();
    f.add(b0, NativeMirInst::Unary{d, op, x, type});
    f.end(b0, NativeTerminator::Return{d});
    return f.function;
}

TEST(X86_64SelectRun, UnaryOperations) {
    std::vector<MachineType> types(std::begin(kIntegerTypes), std::end(kIntegerTypes));
    types.push_back(MachineType::Bool);
    for (const auto level : kLevels) {
        for (const MachineType type : types) {
            const unsigned width = bits_of(type);
            for (const Un op : {Un::Negate, Un::BitNot, Un::BoolNot}) {
                const auto code = compile(unary_function(op, type), level);
                ASSERT_NE(code, nullptr);
                for (const std::uint64_t value : kValues) {
                    const std::uint64_t x = is::mask_to_width(value, width);
                    // Negation is done as a wrapping 64-bit subtraction and then cut to the width,
                    // so 0x80 at I8 negates to itself. BitNot on a Bool flips the whole byte,
                    // turning 1 into 0xFE. BoolNot asks whether the masked value is zero, so a raw
                    // 0x8000 at I8 gives 1.
                    const std::uint64_t expected = op == Un::Negate   ? is::mask_to_width(0 - x, width)
                                                   : op == Un::BitNot ? is::mask_to_width(~x, width)
                                                                      : (x == 0 ? 1 : 0);
                    EXPECT_EQ(code->call(value), expected) << mir::name(op) << ' ' << mir::name(type) << " x=" << x;
                }
            }
        }
        EXPECT_EQ(compile(unary_function(Un::Negate, MachineType::I8), level)->call(1), 255u);
        // The operand 2 is nonzero and so counts as true. An implementation that just flipped the
        // low bit would return 3 here.
        EXPECT_EQ(compile(unary_function(Un::BoolNot, MachineType::Bool), level)->call(2), 0u);
    }
}

// The flag tells how to read the source value, so it makes a difference when the target is wider
// than the source.
NativeMirFunction cast_function(MachineType from, MachineType to, bool is_signed) {
    FunctionBuilder f;
    const auto x = f.param(from);
    const auto d = f.reg(to);
    const auto b0 = f.block();
    f.add(b0, NativeMirInst::Cast{d, x, from, to, is_signed});
    f.end(b0, NativeTerminator::Return{d});
    return f.function;
}

TEST(X86_64SelectRun, CastsBetweenEveryIntegerType) {
    std::vector<MachineType> types(std::begin(kIntegerTypes), std::end(kIntegerTypes));
    types.push_back(MachineType::Bool);
    for (const auto level : kLevels) {
        for (const MachineType from : types) {
            for (const MachineType to : types) {
                for (const bool is_signed : {false, true}) {
                    const auto code = compile(cast_function(from, to, is_signed), level);
                    ASSERT_NE(code, nullptr);
                    for (const std::uint64_t value : kValues) {
                        const unsigned from_width = bits_of(from);
                        const std::uint64_t x = is::mask_to_width(value, from_width);
                        // The reference extends to 64 bits first and then masks to the target,
                        // which covers widening and narrowing with one rule. Signed I8 0x80 to I16
                        // becomes 0xFF80. A cast to Bool keeps the low byte instead of testing for
                        // nonzero: I16 0x1234 gives 0x34.
                        const std::uint64_t widened =
                            is_signed ? static_cast<std::uint64_t>(is::sign_extend(x, from_width)) : x;
                        EXPECT_EQ(code->call(value), is::mask_to_width(widened, bits_of(to)))
                            << mir::name(from) << "->" << mir::name(to) << " signed=" << is_signed << " x=" << x;
                    }
                }
            }
        }
        EXPECT_EQ(compile(cast_function(MachineType::I8, MachineType::I64, true), level)->call(0x80), 0xFFFFFFFFFFFFFF80u);
        EXPECT_EQ(compile(cast_function(MachineType::I8, MachineType::I64, false), level)->call(0x80), 0x80u);
        // Narrowing drops the upper bits: 70000 - 65536 = 4464, which is below 0x8000 and so has
        // no sign bit set at 16 bits.
        EXPECT_EQ(compile(cast_function(MachineType::I64, MachineType::I16, true), level)->call(70000), 4464u);
    }
}

TEST(X86_64SelectRun, FiveParametersArriveIntactWhateverTheirRegisters) {
    // ((((a*31 + b)*31 + c)*31 + d)*31 + e): at O1 the parameters live in RDI, RSI, R8, R9 and
    // RBX, which overlap the argument registers R8 and R9.
    FunctionBuilder f;
    std::vector<VirtualRegister> params;
    for (int i = 0; i < 5; ++i) params.push_back(f.param(MachineType::I64));
    const auto b0 = f.block();
    VirtualRegister acc = params[0];
    // A fresh pair of registers is used per step, and params[4] is not read until the last one, so
    // its register must stay untouched through the earlier steps. Multiplying by 31 gives each
    // parameter a different weight, so swapped arguments change the result.
    for (int i = 1; i < 5; ++i) {
        const auto scaled = f.reg(MachineType::I64), next = f.reg(MachineType::I64);
        f.add(b0, NativeMirInst::Binary{scaled, Op::Mul, acc, imm(31), MachineType::I64});
        f.add(b0, NativeMirInst::Binary{next, Op::Add, scaled, params[static_cast<std::size_t>(i)], MachineType::I64});
        acc = next;
    }
    f.end(b0, NativeTerminator::Return{acc});
    // The five values differ, and b is larger than 32 bits, so a parameter move that kept just the
    // lower half would show up in the sum.
    const std::uint64_t a = 11, b = 0x2200000000ull, c = 33, d = 0x4400, e = 55;
    const std::uint64_t expected = (((a * 31 + b) * 31 + c) * 31 + d) * 31 + e;
    for (const auto level : kLevels) {
        const auto code = compile(f.function, level);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->call(a, b, c, d, e), expected) << mir::name(level);
    }
}

// This has to mirror the machine-level loop step by step: signed comparison, signed remainder, and
// the remainder taken inside the loop. For n = 3 the sum goes 0, 1, 5.
std::uint64_t c_loop(std::uint64_t n) {
    std::int64_t s = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) s = (s + i * i) % 1000003;
    return static_cast<std::uint64_t>(s);
}

TEST(X86_64SelectRun, LoopMatchesTheSameLoopInC) {
    FunctionBuilder f;
    const auto n = f.param(MachineType::I64);
    // These registers are not single-assignment: s and i are set in the entry block and again in
    // the body, and they carry the loop state over the back edge. The others are recomputed before
    // use in an iteration.
    const auto s = f.reg(MachineType::I64), i = f.reg(MachineType::I64), more = f.reg(MachineType::Bool),
               square = f.reg(MachineType::I64), sum = f.reg(MachineType::I64), rem = f.reg(MachineType::I64),
               next = f.reg(MachineType::I64);
    const auto entry = f.block(), head = f.block(), body = f.block(), exit = f.block();
    f.add(entry, NativeMirInst::Const{s, 0, MachineType::I64});
    f.add(entry, NativeMirInst::Const{i, 0, MachineType::I64});
    f.end(entry, NativeTerminator::Jump{head});
    // The test stands before the body, so a count of 0 goes straight to the exit with s still 0.
    f.add(head, NativeMirInst::Compare{more, Cmp::SignedLess, i, n, MachineType::I64});
    f.end(head, NativeTerminator::Branch{more, body, exit});
    f.add(body, NativeMirInst::Binary{square, Op::Mul, i, i, MachineType::I64});
    f.add(body, NativeMirInst::Binary{sum, Op::Add, s, square, MachineType::I64});
    f.add(body, NativeMirInst::Binary{rem, Op::SignedRem, sum, imm(1000003), MachineType::I64});
    f.add(body, NativeMirInst::Copy{s, rem, MachineType::I64});
    // The increment comes after the square, so the body squares the old i, as the C loop does.
    f.add(body, NativeMirInst::Binary{next, Op::Add, i, imm(1), MachineType::I64});
    f.add(body, NativeMirInst::Copy{i, next, MachineType::I64});
    f.end(body, NativeTerminator::Jump{head});
    f.end(exit, NativeTerminator::Return{s});
    for (const auto level : kLevels) {
        const auto code = compile(f.function, level);
        ASSERT_NE(code, nullptr);
        // Count 0 skips the body and count 1 runs it once with i = 0. With 123457 the largest
        // square is 123456 squared, about 15.2 billion, which no longer fits in 32 bits and so
        // needs the 64-bit multiply.
        for (const std::uint64_t count : {0ull, 1ull, 2ull, 10ull, 1000ull, 123457ull}) {
            EXPECT_EQ(code->call(count), c_loop(count)) << count << ' ' << mir::name(level);
        }
    }
}

}  // namespace
