// x86-64 legalisation of narrow multiplication, division and remainder.
#include "quarn_native/opt/legalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mir_builder.hpp"

namespace {

using namespace mir_test;
using Op = NativeBinaryOp;
namespace target = quarn_native::target;

// Throws on an unknown triple instead of dereferencing an empty result, so a mistyped name in a
// test ends that test at once.
target::TargetSpec target_of(std::string_view triple) {
    const auto spec = target::parse_target(triple);
    if (!spec) throw std::logic_error("unknown test target");
    return *spec;
}

// A function whose one block holds `binary` (span 7:3) over parameters v0, v1 of `types`.
NativeMirProject project_with(const std::vector<MT>& types, const I::Binary& binary, std::uint8_t pointer_bytes = 8) {
    // The Return carries no value, so the destination v2 is never read. The rewrite has to happen
    // whether or not its result is used.
    return project_of({FunctionBuilder("f", types)
                           .params({0, 1})
                           .block()
                           .inst(binary, Span{7, 3})
                           .end(T::Return{})
                           .build()},
                      pointer_bytes);
}

// Renders each instruction for comparison and checks its span on the way: one source instruction
// can become four, and each of them must still carry 7:3. EXPECT_EQ is used because the fatal
// ASSERT forms cannot appear in a function that returns a value.
std::vector<std::string> lines_of(const NativeMirBlock& block) {
    std::vector<std::string> lines;
    for (const auto& spanned : block.instructions) {
        EXPECT_EQ(spanned.span, (Span{7, 3})) << debug_text(spanned.inst);
        lines.push_back(debug_text(spanned.inst));
    }
    return lines;
}

// One rewrite: `binary` goes in, `expected` is the whole block afterwards, and `new_types` are the
// types of the registers the rewrite adds, numbered from v3 up.
struct Row {
    std::string what;
    std::vector<MT> types;  // v0, v1, v2 (v2 the destination)
    I::Binary binary;
    std::vector<std::string> expected;
    std::vector<MT> new_types;
};

TEST(Legalization, WidensNarrowMultiplicationDivisionAndRemainder) {
    // A register operand gets its own Cast to I32, sign-extended for the signed operations and
    // zero-extended for Mul and the unsigned ones. An immediate needs no Cast: it is cut to the
    // narrow width and then extended the same way. So 0xFFFF as I16 is -1, giving 4294967295;
    // 0x1FF as I8 is 0xFF, giving 255; and 0x180 as I8 is 0x80, or -128, giving 4294967168. The
    // last Cast narrows the I32 result into the original v2.
    const std::vector<Row> rows{
        {"I8 Mul of two registers",
         {MT::I8, MT::I8, MT::I8},
         I::Binary{v(2), Op::Mul, r(0), r(1), MT::I8},
         {"Cast { destination: VirtualRegister(3), value: VirtualRegister(0), from: I8, to: I32, signed: false }",
          "Cast { destination: VirtualRegister(4), value: VirtualRegister(1), from: I8, to: I32, signed: false }",
          "Binary { destination: VirtualRegister(5), op: Mul, left: Register(VirtualRegister(3)), right: "
          "Register(VirtualRegister(4)), ty: I32 }",
          "Cast { destination: VirtualRegister(2), value: VirtualRegister(5), from: I32, to: I8, signed: false }"},
         {MT::I32, MT::I32, MT::I32}},
        {"I16 SignedRem by an immediate",
         {MT::I16, MT::I16, MT::I16},
         I::Binary{v(2), Op::SignedRem, r(0), imm(0xFFFF), MT::I16},
         {"Cast { destination: VirtualRegister(3), value: VirtualRegister(0), from: I16, to: I32, signed: true }",
          "Binary { destination: VirtualRegister(4), op: SignedRem, left: Register(VirtualRegister(3)), right: "
          "Immediate(4294967295), ty: I32 }",
          "Cast { destination: VirtualRegister(2), value: VirtualRegister(4), from: I32, to: I16, signed: false }"},
         {MT::I32, MT::I32}},
        {"I8 UnsignedDiv of an immediate",
         {MT::I8, MT::I8, MT::I8},
         I::Binary{v(2), Op::UnsignedDiv, imm(0x1FF), r(1), MT::I8},
         {"Cast { destination: VirtualRegister(3), value: VirtualRegister(1), from: I8, to: I32, signed: false }",
          "Binary { destination: VirtualRegister(4), op: UnsignedDiv, left: Immediate(255), right: "
          "Register(VirtualRegister(3)), ty: I32 }",
          "Cast { destination: VirtualRegister(2), value: VirtualRegister(4), from: I32, to: I8, signed: false }"},
         {MT::I32, MT::I32}},
        {"I8 SignedDiv of a negative immediate",
         {MT::I8, MT::I8, MT::I8},
         I::Binary{v(2), Op::SignedDiv, imm(0x180), r(1), MT::I8},
         {"Cast { destination: VirtualRegister(3), value: VirtualRegister(1), from: I8, to: I32, signed: true }",
          "Binary { destination: VirtualRegister(4), op: SignedDiv, left: Immediate(4294967168), right: "
          "Register(VirtualRegister(3)), ty: I32 }",
          "Cast { destination: VirtualRegister(2), value: VirtualRegister(4), from: I32, to: I8, signed: false }"},
         {MT::I32, MT::I32}},
        {"one register as both operands",
         {MT::I16, MT::I16, MT::I16},
         I::Binary{v(2), Op::UnsignedRem, r(0), r(0), MT::I16},
         {"Cast { destination: VirtualRegister(3), value: VirtualRegister(0), from: I16, to: I32, signed: false }",
          "Cast { destination: VirtualRegister(4), value: VirtualRegister(0), from: I16, to: I32, signed: false }",
          "Binary { destination: VirtualRegister(5), op: UnsignedRem, left: Register(VirtualRegister(3)), right: "
          "Register(VirtualRegister(4)), ty: I32 }",
          "Cast { destination: VirtualRegister(2), value: VirtualRegister(5), from: I32, to: I16, signed: false }"},
         {MT::I32, MT::I32, MT::I32}},
    };
    // The project is built afresh for each row because legalize_project rewrites it in place.
    for (const auto& row : rows) {
        auto project = project_with(row.types, row.binary);
        ASSERT_TRUE(legalize_project(project, target_of("x86_64-quarn-linux"))) << row.what;
        EXPECT_EQ(lines_of(project.functions[0].blocks[0]), row.expected) << row.what;
        std::vector<MT> types = row.types;
        // The original entries must keep their places, with new ones only appended. Two register
        // operands add three entries (two widened operands and the wide result), and an immediate
        // operand saves one of them.
        types.insert(types.end(), row.new_types.begin(), row.new_types.end());
        EXPECT_EQ(project.functions[0].register_types, types) << row.what;
    }
}

// Covers both reasons for leaving an instruction: the operation is not Mul, division or remainder
// (Add, ShiftLeft), or the type is not I8 or I16 (I32, I64, Bool). Success is still reported when
// nothing changes.
TEST(Legalization, LeavesOtherOperationsAlone) {
    const std::vector<std::pair<std::vector<MT>, I::Binary>> cases{
        {{MT::I8, MT::I8, MT::I8}, I::Binary{v(2), Op::Add, r(0), r(1), MT::I8}},
        {{MT::I16, MT::I16, MT::I16}, I::Binary{v(2), Op::ShiftLeft, r(0), r(1), MT::I16}},
        {{MT::I32, MT::I32, MT::I32}, I::Binary{v(2), Op::Mul, r(0), r(1), MT::I32}},
        {{MT::I64, MT::I64, MT::I64}, I::Binary{v(2), Op::SignedDiv, r(0), r(1), MT::I64}},
        {{MT::Bool, MT::Bool, MT::Bool}, I::Binary{v(2), Op::Mul, r(0), r(1), MT::Bool}},
    };
    for (const auto& [types, binary] : cases) {
        auto project = project_with(types, binary);
        // A full copy is taken first, so that a change anywhere in the project shows up and not
        // just one in the instruction list.
        const NativeMirProject before = project;
        ASSERT_TRUE(legalize_project(project, target_of("x86_64-quarn-windows")));
        EXPECT_EQ(project, before) << debug_text(binary);
    }
}

// The project's pointer size must agree with the target: 8 bytes for x86_64, 4 for i686. Both
// mismatches are tried, then the matching i686 case.
TEST(Legalization, ChecksThePointerWidthAgainstTheTarget) {
    const I::Binary mul{v(2), Op::Mul, r(0), r(1), MT::I8};
    auto narrow = project_with({MT::I8, MT::I8, MT::I8}, mul, 4);
    const NativeMirProject before = narrow;
    const auto refused = legalize_project(narrow, target_of("x86_64-quarn-linux"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E_NATIVE_MIR_LAYOUT");
    EXPECT_EQ(refused.error().message, "native MIR pointer width does not match target legalization");
    // The I8 Mul would have been widened on this target, so equality shows that the refusal came
    // without a partial rewrite.
    EXPECT_EQ(narrow, before);

    auto wide = project_with({MT::I8, MT::I8, MT::I8}, mul, 8);
    EXPECT_FALSE(legalize_project(wide, target_of("i686-quarn-user")));

    // i686 targets are only checked: the narrow Mul stays.
    ASSERT_TRUE(legalize_project(narrow, target_of("i686-quarn-none")));
    // `narrow` can be used again here because the earlier refusal left it as built. Its 4-byte
    // pointers now match, so the call succeeds.
    EXPECT_EQ(narrow, before);
}

// Only v0 and v1 have types, while the Mul writes v2, one past the end of the table. The pointer
// width is right for the target, so the register error is the one reported.
TEST(Legalization, AMalformedProjectIsRefusedUntouched) {
    auto project = project_with({MT::I8, MT::I8}, I::Binary{v(2), Op::Mul, r(0), r(1), MT::I8});
    const NativeMirProject before = project;
    const auto refused = legalize_project(project, target_of("x86_64-quarn-linux"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E_NATIVE_MIR_REGISTER");
    EXPECT_EQ(project, before);
}

}  // namespace
