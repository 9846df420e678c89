// Variant construction and match checking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"
#include "tests/quarn_hir/analysis/calls_support.hpp"

namespace quarn_hir {
namespace {

using quarn_test::prepare;
using quarn_test::PreparedAnalysis;
using Lines = std::vector<std::string>;

// Checks the member call of the last statement as a variant construction.
CheckResult construct_last(PreparedAnalysis& prepared) {
    // `std::get` throws when the last expression isn't a member call, so every source passed here
    // must end in one. The call is only borrowed from `prepared`, which has to outlive the check.
    const auto& call = std::get<quarn_ast::MemberCallExpr>(prepared.last_expr().node);
    // The state starts with one open scope and no bindings, so payload arguments are checked
    // without any locals.
    Ownership ownership;
    ownership.push_scope();
    return prepared.analyzer->check_variant_constructor(*call.object, call.property, call.args, {}, ownership,
                                                        call.span);
}

// The receivers are an unbound name, a struct type and a call result. Each gives not ok with no
// diagnostic, unlike a refused construction on a real enum, which is not ok and reports why.
TEST(VariantConstruction, NotAnEnumReceiverIsNoConstruction) {
    for (const char* source : {"x.Some(1)\n", "struct P:\n    x: int\nP.Some(1)\n", "f(1).Some(1)\n"}) {
        SCOPED_TRACE(source);
        auto prepared = prepare(source);
        EXPECT_FALSE(construct_last(prepared).ok);
        EXPECT_TRUE(prepared.diagnostics().empty());
    }
}

TEST(VariantConstruction, TypeArgumentsAndVariantNames) {
    struct Case {
        const char* source;
        bool ok;
        Lines diagnostics;
    };
    // `ok` and the diagnostics are separate answers: `Option[int].None(1, 2)` reports its arity,
    // yet stays ok and still yields the enum type. The column is that of the dot, so
    // `Result[int].Ok(1)` reports 1:12.
    const std::vector<Case> cases = {
        {"Option.Some(1)\n", false, {"E_GENERIC_ARGUMENT_COUNT at 1:7: enum `Option` expects 1 type arguments, found 0"}},
        {"Result[int].Ok(1)\n", false,
         {"E_GENERIC_ARGUMENT_COUNT at 1:12: enum `Result` expects 2 type arguments, found 1"}},
        {"Option[int].Maybe(1)\n", false, {"E_UNKNOWN_VARIANT at 1:12: enum `Option` has no variant `Maybe`"}},
        {"Option[int].None()\n", true, {}},
        {"Option[int].None(1, 2)\n", true, {"E_VARIANT_ARITY at 1:12: variant `Option.None` expects 0 payload values, found 2"}},
        {"enum Color:\n    Red\n    Green\nColor.Green()\n", true, {}},
        {"enum Color:\n    Red\nColor[int].Red()\n", false,
         {"E_GENERIC_ARGUMENT_COUNT at 3:11: enum `Color` expects 0 type arguments, found 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source);
        const CheckResult result = construct_last(prepared);
        EXPECT_EQ(result.ok, c.ok);
        // `result.ty` is read only after an ok result.
        if (result.ok) {
            EXPECT_TRUE(prepared.analyzer->interner[result.ty].is<CanonicalType::Enum>());
        }
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
    }
}

TEST(VariantConstruction, ResultTypeCarriesTheTypeArguments) {
    auto prepared = prepare("Result[int, str].Ok(1)\n");
    const CheckResult result = construct_last(prepared);
    ASSERT_TRUE(result.ok);
    const Analyzer& a = *prepared.analyzer;
    const auto& enum_type = std::get<CanonicalType::Enum>(a.interner[result.ty].node);
    // The source declares no type, so index 1 relies on the order in which the built-in enums are
    // registered; one registered earlier would shift it.
    EXPECT_EQ(enum_type.symbol, a.type_defs[1].symbol);
    ASSERT_EQ(enum_type.args.size(), 2u);
    // `Ok(1)` mentions no string, so the second argument can only come from the written `[int,
    // str]`.
    EXPECT_EQ(a.interner[enum_type.args[0]], CanonicalType(integer_type(IntegerType::LegacyInt)));
    EXPECT_TRUE(a.interner[enum_type.args[1]].is<CanonicalType::LegacyStr>());
}

}  // namespace
}  // namespace quarn_hir
