// Expression lowering: operator and cast rows, call arguments, and the failures of hand-built
// programs that analysis would refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/quarn_native/lower/lower_support.hpp"

namespace {

using quarn_hir::Profile;
using quarn_test::function_named;
using quarn_test::instruction_texts;
using quarn_test::lower_source;

namespace lower = quarn_native::native_mir_lower;

// The instruction texts (without spans) of the entry block of function `f`.
std::vector<std::string> entry_of(std::string_view source, Profile profile, std::uint32_t width) {
    auto project = lower_source(source, profile, width);
    // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
    // with a result. The empty vector then fails the caller's comparison too, since no expected
    // list here is empty.
    if (!project) {
        ADD_FAILURE() << project.error();
        return {};
    }
    const auto* f = function_named(*project, "f");
    // function_named has already failed the test when `f` is missing, so nothing more is reported.
    if (f == nullptr) return {};
    std::vector<std::string> texts;
    // How the block ends is not among these texts: `return 5 as usize` on x86-64 gives a single
    // Const.
    for (const auto& inst : f->blocks.at(0).instructions) texts.push_back(quarn_native::native_mir::debug_text(inst.inst));
    return texts;
}

// The whole block is compared, so an extra or reordered instruction fails a row as a wrong one
// does. Parameters take the first registers: with `a` and `b` in 0 and 1, the result of `a < b`
// goes to 2.
TEST(NativeLowerExpression, OperatorAndCastRows) {
    // Nothing ties `profile` to `width`; the rows pair X86_64Linux with 8 and I686None with 4, and
    // a new row must keep to that.
    struct Row {
        const char* source;
        Profile profile;
        std::uint32_t width;
        std::vector<std::string> expected;  // the whole entry block, in order
    };
    // The sign of an operand shows in `op`, not in `ty`: u32 and i32 are both I32, but `<` on u32
    // is UnsignedLess and `>>` on i32 is SignedShiftRight. I8 and I16 operands are used at their
    // own width, without a cast. `5 as usize` is one Pointer constant at width 8, but an I32
    // constant and a Cast at width 4. `-1 as i64` is one constant holding the 64-bit pattern of
    // -1, 2^64 - 1. An exact bitcast between equal widths is a plain Copy.
    const std::vector<Row> rows{
        {"pub fn f() -> usize:\n    return 5 as usize\n", Profile::X86_64Linux, 8,
         {"Const { destination: VirtualRegister(0), value: 5, ty: Pointer }"}},
        {"pub fn f() -> usize:\n    return 5 as usize\n", Profile::I686None, 4,
         {"Const { destination: VirtualRegister(0), value: 5, ty: I32 }",
          "Cast { destination: VirtualRegister(1), value: VirtualRegister(0), from: I32, to: Pointer, signed: true }"}},
        {"pub fn f() -> i64:\n    return -1 as i64\n", Profile::I686None, 4,
         {"Const { destination: VirtualRegister(0), value: 18446744073709551615, ty: I64 }"}},
        {"pub fn f(a: u32, b: u32) -> bool:\n    return a < b\n", Profile::I686None, 4,
         {"Compare { destination: VirtualRegister(2), op: UnsignedLess, left: Register(VirtualRegister(0)), "
          "right: Register(VirtualRegister(1)), ty: I32 }"}},
        {"pub fn f(a: i8, b: i8) -> bool:\n    return a < b\n", Profile::I686None, 4,
         {"Compare { destination: VirtualRegister(2), op: SignedLess, left: Register(VirtualRegister(0)), "
          "right: Register(VirtualRegister(1)), ty: I8 }"}},
        {"pub fn f(a: i32, b: i32) -> i32:\n    return a >> b\n", Profile::I686None, 4,
         {"Binary { destination: VirtualRegister(2), op: SignedShiftRight, left: Register(VirtualRegister(0)), "
          "right: Register(VirtualRegister(1)), ty: I32 }"}},
        {"pub fn f(a: u16, b: u16) -> u16:\n    return a / b\n", Profile::I686None, 4,
         {"Binary { destination: VirtualRegister(2), op: UnsignedDiv, left: Register(VirtualRegister(0)), "
          "right: Register(VirtualRegister(1)), ty: I16 }"}},
        {"pub fn f(a: bool) -> bool:\n    return !a\n", Profile::I686None, 4,
         {"Unary { destination: VirtualRegister(1), op: BoolNot, value: Register(VirtualRegister(0)), ty: Bool }"}},
        {"pub fn f(a: i64) -> u64:\n    return a as !u64\n", Profile::X86_64Linux, 8,
         {"Copy { destination: VirtualRegister(1), source: VirtualRegister(0), ty: I64 }"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(entry_of(row.source, row.profile, row.width), row.expected);
    }
}

// The same two narrow parameters go to a function of each convention, so the two calls differ only
// by the casts before the C one. The cast's sign follows the source type: u8 is widened with
// `signed: false`, i16 with `signed: true`.
TEST(NativeLowerExpression, CArgumentsAreWidenedAndQuarnArgumentsAreNot) {
    const char* source =
        "extern \"C\" fn ext(a: u8, b: i16) -> i32\n"
        "fn own(a: u8, b: i16) -> i32:\n"
        "    return 0\n"
        "pub fn f(a: u8, b: i16) -> i32:\n"
        "    let x = own(a, b)\n"
        "    return ext(a, b)\n";
    // Registers 0 and 1 are the parameters and 2 is the local `x`. The first call writes its
    // result to 3, which is then copied to 2 although `x` is never read. The casts fill 4 and 5,
    // which the C call takes in place of 0 and 1.
    const std::vector<std::string> expected{
        "Call { destination: Some(VirtualRegister(3)), callee: Direct { symbol: \"__quarn_m0_own\" }, arguments: "
        "[VirtualRegister(0), VirtualRegister(1)], argument_aggregates: [None, None], convention: Quarn, result: "
        "Some(I32), aggregate_result: None }",
        "Copy { destination: VirtualRegister(2), source: VirtualRegister(3), ty: I32 }",
        "Cast { destination: VirtualRegister(4), value: VirtualRegister(0), from: I8, to: I32, signed: false }",
        "Cast { destination: VirtualRegister(5), value: VirtualRegister(1), from: I16, to: I32, signed: true }",
        "Call { destination: Some(VirtualRegister(6)), callee: Direct { symbol: \"__quarn_m0_ext\" }, arguments: "
        "[VirtualRegister(4), VirtualRegister(5)], argument_aggregates: [None, None], convention: C, result: "
        "Some(I32), aggregate_result: None }",
    };
    EXPECT_EQ(entry_of(source, Profile::I686None, 4), expected);
}

// A type's id in the program's table, appended when the table lacks it.
quarn_hir::TypeId type_id(quarn_hir::executable::ConcreteHirProgram& program, const quarn_hir::CanonicalType& type) {
    auto& types = program.program.types;
    const auto found = std::find(types.begin(), types.end(), type);
    // An id is the type's index in the table, so a type found at index 3 has id 3. Searching first
    // keeps the table free of a second entry for the same type.
    if (found != types.end()) return quarn_hir::TypeId{static_cast<std::uint32_t>(found - types.begin())};
    // Appending leaves the ids already held by the program valid; a table of five types gives the
    // new one id 5.
    types.push_back(type);
    return quarn_hir::TypeId{static_cast<std::uint32_t>(types.size() - 1)};
}

// Analysis accepts the source because `f` returns a Result. Only afterwards is the function's
// result changed to I32, which leaves `r?` with no Result to propagate into.
TEST(NativeLowerExpression, TryInAScalarFunctionIsUnsupported) {
    auto program = quarn_test::concrete_program_of(
        "pub fn f(r: Result[u8, u16]) -> Result[u8, u16]:\n    let x = r?\n    return r\n", Profile::X86_64Linux, 8);
    ASSERT_EQ(program.functions.size(), 1u);
    program.functions[0].result = type_id(program, quarn_hir::integer_type(quarn_hir::IntegerType::I32));
    // The lowering is called directly because lower_source analyses a text itself and leaves no
    // point at which to edit the program.
    auto project = lower::lower_program_to_native_mir_with_link_names(program, {});
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().code, "E_NATIVE_MIR_UNSUPPORTED");
    EXPECT_EQ(project.error().message,
              "native MIR does not yet represent Result propagation from scalar function at 2:14");
}

TEST(NativeLowerExpression, BitcastBetweenUnequalWidthsFails) {
    auto program = quarn_test::concrete_program_of("pub fn f(x: i64) -> u64:\n    return x as !u64\n", Profile::I686None, 4);
    ASSERT_EQ(program.functions.size(), 1u);
    // Retarget the bitcast (and the function's result) to a 4-byte pointer.
    const auto pointer = type_id(program, quarn_hir::integer_type(quarn_hir::IntegerType::Usize));
    auto& ret = *program.functions[0].body.at(0).get_if<quarn_hir::executable::HirStatement::Return>();
    ASSERT_TRUE(ret.value.has_value());
    // The edit below changes the type of this node, so it retargets a bitcast only if `as !u64`
    // really became one.
    ASSERT_EQ(ret.value->tag(), quarn_hir::executable::HirExprKind::Tag::Bitcast);
    // The operand `x` keeps its type i64, so 8 bytes now meet the 4 bytes of usize in this layout.
    ret.value->ty = pointer;
    // The signature changes along with the value, so the widths inside the bitcast are the only
    // mismatch left.
    program.functions[0].result = pointer;
    auto project = lower::lower_program_to_native_mir_with_link_names(program, {});
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error().code, "E_NATIVE_MIR_BITCAST_WIDTH");
    EXPECT_EQ(project.error().message, "canonical exact bitcast reached native MIR with unequal widths");
}

// A direct call needs the symbol of its callee. Here `g` is removed after analysis, while the call
// in `f` stays in the body.
TEST(NativeLowerExpression, CallWithoutLinkNameFails) {
    auto program = quarn_test::concrete_program_of(
        "fn g() -> i32:\n    return 1\npub fn f() -> i32:\n    return g()\n", Profile::I686None, 4);
    ASSERT_EQ(program.functions.size(), 2u);
    // Drop g's instance: the call keeps pointing at it.
    const auto g = std::find_if(program.functions.begin(), program.functions.end(),
                                [](const auto& function) { return function.name != "f"; });
    ASSERT_NE(g, program.functions.end());
    program.functions.erase(g);
    // `f` is now the only function, so its id is set to its new index.
    program.functions[0].id.value = 0;
    // The link-name map is empty, so it offers no symbol for `g` either.
    auto project = lower::lower_program_to_native_mir_with_link_names(program, {});
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(quarn_test::error_text(project.error()), "E_NATIVE_MIR_CALL: resolved HIR call has no native link symbol");
}

}  // namespace
