// Signatures, globals and by-value containment: the drop rules and the drop target they record,
// the C convention's type subset, global initialisers, cycles and nesting depth by value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"
#include "tests/quarn_hir/analysis/calls_support.hpp"

namespace quarn_hir {
namespace {

using quarn_test::prepare;
using Lines = std::vector<std::string>;

// `recorded` is kept apart from the diagnostics because the two do not always go together: a
// mismatch in the generic parameters is reported and the drop target is still set, while the other
// refusals here leave it empty.
TEST(DropSignatures, RulesInOrder) {
    struct Case {
        const char* source;
        Lines diagnostics;
        bool recorded;
    };
    // Reported columns are one more than the usual count from 1, and the position is that of `fn`.
    // In `drop fn` that word starts at the sixth character, hence 3:7.
    const std::vector<Case> cases = {
        {"struct H:\n    fd: int\ndrop fn close(h: borrow mut H):\n    return\n", {}, true},
        {"struct H:\n    fd: int\ndrop fn close(h: borrow H):\n    return\n",
         {"E_DROP_SIGNATURE at 3:7: drop parameter must be `borrow mut T`"}, false},
        {"drop fn close(h: borrow mut int):\n    return\n",
         {"E_DROP_TARGET at 1:7: drop target must be a nominal struct or enum"}, false},
        {"struct H:\n    fd: int\ndrop fn close(a: borrow mut H, b: borrow mut H):\n    return\n",
         {"E_DROP_SIGNATURE at 3:7: drop function requires exactly one `borrow mut T` parameter"}, false},
        {"struct H[T]:\n    v: T\ndrop fn close[U](h: borrow mut H[U]):\n    return\n",
         {"E_DROP_GENERIC_MISMATCH at 3:7: generic drop parameters must exactly match the owning type"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source);
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
        const Analyzer& a = *prepared.analyzer;
        if (c.recorded) {
            // `back()` on an empty vector is undefined, so this has to stop the test first. The
            // prelude's definitions come first in the list, which makes the last entry the type
            // from the source.
            ASSERT_FALSE(a.type_defs.empty());
            EXPECT_EQ(a.functions.back().drop_target, a.type_defs.back().symbol);
        } else {
            EXPECT_FALSE(a.functions.back().drop_target.has_value());
        }
    }
}

TEST(DropSignatures, PublicCDropFunctionGetsEveryRuleThenTheCRules) {
    // The grammar has neither `pub drop fn` nor `extern "C" drop fn`; both are set on the collected
    // definition.
    auto prepared = prepare("struct H:\n    fd: int\ndrop fn close(h: borrow mut H) -> int:\n    return 0\n");
    Analyzer& a = *prepared.analyzer;
    // `prepare` has already run the signature rules on the source as written. Its diagnostics and
    // the target it may have recorded are removed so that what follows comes from the second pass
    // alone.
    a.diagnostics.clear();
    a.functions.back().drop_target.reset();
    a.functions.back().convention = quarn_ast::CallConvention::C;
    a.functions.back().is_public = true;
    // The `-> int` in the source breaks the unit rule and the two fields set above break the
    // others, so one pass has to go through all the drop rules without stopping at the first
    // failure.
    a.check_function_signatures();
    EXPECT_EQ(prepared.diagnostics(),
              (Lines{"E_DROP_PUBLIC at 3:7: drop functions are compiler-owned and cannot be public",
                     "E_DROP_SIGNATURE at 3:7: drop function must use the ordinary Quarn convention",
                     "E_DROP_SIGNATURE at 3:7: drop function must return unit",
                     // Every integer type crosses the C boundary, the borrow does not.
                     "E_C_ABI_TYPE at 3:7: type `Borrow { mutable: true, pointee: TypeId(5) }` is outside the Quarn "
                     "i686 C ABI subset"}));
    // The target is recorded in spite of four diagnostics: the parameter has the right form, and
    // the rules broken here do not prevent the recording.
    EXPECT_EQ(a.functions.back().drop_target, a.type_defs.back().symbol);
}

TEST(DropSignatures, SecondDropFunctionIsRefused) {
    auto prepared = prepare(
        "struct H:\n    fd: int\n"
        "drop fn first(h: borrow mut H):\n    return\n"
        "drop fn second(h: borrow mut H):\n    return\n");
    EXPECT_EQ(prepared.diagnostics(),
              Lines{"E_DUPLICATE_DROP at 5:7: nominal type has more than one drop function"});
    const Analyzer& a = *prepared.analyzer;
    EXPECT_EQ(a.functions[0].drop_target, a.type_defs.back().symbol);
    EXPECT_FALSE(a.functions[1].drop_target.has_value());
}

TEST(DropSignatures, ForeignModuleTypeIsReportedAndStillRecorded) {
    // Merged modules number their lines from module * 1,000,000: move the type into module 1.
    auto prepared = prepare("struct H:\n    fd: int\n");
    Analyzer& a = *prepared.analyzer;
    a.diagnostics.clear();
    a.type_defs.back().span.line += 1'000'000;
    // This source has no `H`, so its own analysis cannot resolve the parameter. Only the collected
    // definition is wanted from it; its diagnostics are not looked at.
    auto drop = prepare("drop fn close(h: borrow mut H):\n    return\n");
    FunctionDef fn = drop.analyzer->functions.back();
    // The symbol came from the other analyser's numbering and could equal one already used here,
    // so the copy gets a fresh one.
    fn.symbol = a.next_symbol_id();
    a.functions.push_back(fn);
    a.check_function_signatures();
    EXPECT_EQ(prepared.diagnostics(),
              Lines{"E_DROP_FOREIGN_TYPE at 1:7: drop function and nominal type must have the same module owner"});
    EXPECT_EQ(a.functions.back().drop_target, a.type_defs.back().symbol);
}

TEST(CConvention, TypesOutsideTheSubset) {
    struct Case {
        const char* source;
        Lines diagnostics;
    };
    // A pointer to a struct is accepted where the struct by value is refused, and `f64` passes as
    // a parameter. In the text of the refused struct its symbol is 2, because the prelude holds 0
    // and 1.
    const std::vector<Case> cases = {
        {"extern \"C\" fn f(b: bool) -> i32:\n    return 0\n",
         {"E_C_ABI_TYPE at 1:13: type `Bool` is outside the Quarn i686 C ABI subset"}},
        {"struct S:\n    x: i32\nextern \"C\" fn f(p: ptr[S], q: const_ptr[u8], x: f64) -> u32:\n    return 0\n", {}},
        {"struct S:\n    x: i32\nextern \"C\" fn f(s: S):\n    return\n",
         {"E_C_ABI_TYPE at 3:13: type `Struct { symbol: SymbolId(2), args: [] }` is outside the Quarn i686 C ABI "
          "subset"}},
        {"extern \"C\" fn f[T](x: i32):\n    return\n",
         {"E_C_ABI_GENERIC at 1:13: open generic functions cannot use extern C"}},
        // An unknown type is reported by the signature pass and again by the C rules.
        {"extern \"C\" fn f(x: Missing):\n    return\n",
         {"E_UNKNOWN_TYPE at 1:13: unknown type `Missing`", "E_UNKNOWN_TYPE at 1:13: unknown type `Missing`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source, Profile::I686None);
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
    }
}

TEST(ByValueCycles, ContainmentThroughArraysOnly) {
    struct Case {
        const char* source;
        Lines diagnostics;
    };
    // An array embeds its elements by value and so continues a cycle, while `ptr` and `list` end
    // it. Each definition from which a cycle can be reached gets its own line, in source order,
    // which is why two structs that contain each other give two reports.
    const std::vector<Case> cases = {
        {"struct Node:\n    next: array[Node, 2]\n",
         {"E_RECURSIVE_LAYOUT at 1:2: type `Node` is recursively embedded by value"}},
        {"struct Node:\n    next: ptr[Node]\n", {}},
        {"struct Node:\n    next: list[Node]\n", {}},
        {"struct A:\n    b: B\nstruct B:\n    a: array[array[A, 2], 3]\n",
         {"E_RECURSIVE_LAYOUT at 1:2: type `A` is recursively embedded by value",
          "E_RECURSIVE_LAYOUT at 3:2: type `B` is recursively embedded by value"}},
        // Holding a recursive type by value is itself refused.
        {"struct Outer:\n    n: Node\nstruct Node:\n    next: Node\n",
         {"E_RECURSIVE_LAYOUT at 1:2: type `Outer` is recursively embedded by value",
          "E_RECURSIVE_LAYOUT at 3:2: type `Node` is recursively embedded by value"}},
        // The user enum `E` is not the prelude `Result`'s parameter `E`.
        {"enum E:\n    Leaf\n    Pair(E, int)\n",
         {"E_RECURSIVE_LAYOUT at 1:2: type `E` is recursively embedded by value"}},
        {"struct T:\n    x: int\nstruct U[T]:\n    t: T\n", {}},
        // Type arguments are not followed.
        {"struct Box2[T]:\n    v: T\nstruct L:\n    b: Box2[L]\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source);
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
    }
}

TEST(ByValueCycles, SearchHonoursTheCallersPath) {
    auto prepared = prepare("struct A:\n    b: B\nstruct B:\n    x: int\n");
    Analyzer& a = *prepared.analyzer;
    // Indices 0 and 1 are the prelude's `Option` and `Result`, so `A` and `B` follow at 2 and 3.
    const SymbolId sym_a = a.type_defs[2].symbol;
    const SymbolId sym_b = a.type_defs[3].symbol;
    std::set<SymbolId> visiting;
    // `A` contains `B`, which holds only an `int`, so no cycle is found. The set must be empty
    // again afterwards: the search takes its own entries off the path when it returns.
    EXPECT_FALSE(a.definition_contains_by_value_cycle(sym_a, visiting));
    EXPECT_TRUE(visiting.empty());
    // With `B` marked as already on the path, reaching it from `A` counts as a cycle, and so does
    // starting from `B` itself.
    visiting.insert(sym_b);
    EXPECT_TRUE(a.definition_contains_by_value_cycle(sym_a, visiting));
    EXPECT_TRUE(a.definition_contains_by_value_cycle(sym_b, visiting));
    // The search removes only what it added. The caller's entry has to survive, or an outer search
    // would lose part of its path.
    EXPECT_EQ(visiting, (std::set<SymbolId>{sym_b}));
}

std::string chain_of_structs(std::size_t count) {
    std::string source;
    for (std::size_t i = 0; i < count; ++i) {
        source += "struct S" + std::to_string(i) + ":\n";
        source += i + 1 < count ? "    next: array[S" + std::to_string(i + 1) + ", 1]\n" : "    x: int\n";
    }
    return source;
}

TEST(ByValueCycles, NestingDepthIsBounded) {
    // 512 levels are admitted.
    EXPECT_TRUE(prepare(chain_of_structs(512)).diagnostics().empty());
    // Past 512, every definition that nests deeper is reported, and nothing overflows.
    auto deep = prepare(chain_of_structs(600));
    const Lines lines = deep.diagnostics();
    ASSERT_EQ(lines.size(), 88u);
    EXPECT_EQ(lines.front(), "E_TYPE_NESTING at 1:2: type `S0` nests more than 512 levels by value");
    EXPECT_EQ(lines.back(), "E_TYPE_NESTING at 175:2: type `S87` nests more than 512 levels by value");

    // A long chain that ends in a cycle reports the cycle, not the depth.
    std::string cyclic = chain_of_structs(1000);
    // `Loop` holds S0, and the replacement below makes the last struct hold `Loop`, which closes a
    // ring through all 1000 structs of the chain.
    cyclic += "struct Loop:\n    a: S0\n";
    // The replaced field is 11 characters long with its line break. It starts 34 characters before
    // the end of the source, so a search from 60 characters before the end finds it without
    // scanning the long chain.
    cyclic.replace(cyclic.find("    x: int\n", cyclic.size() - 60), 11, "    back: Loop\n");
    const Lines cyclic_lines = prepare(cyclic).diagnostics();
    // The 1000 structs of the chain and `Loop` itself are each reported once.
    ASSERT_EQ(cyclic_lines.size(), 1001u);
    for (const auto& line : cyclic_lines) EXPECT_NE(line.find("E_RECURSIVE_LAYOUT"), std::string::npos) << line;
}

}  // namespace
}  // namespace quarn_hir

namespace quarn_hir {
namespace {

TEST(CallsDataFiles, Cases) { quarn_test::run_analysis_cases("tests/data/analysis/calls"); }

// Moves through calls, generic capabilities, computed callees, enums, match, named calls, struct
// initialisers, generic recursion and globals, end to end.
TEST(NamedDataFiles, Cases) { quarn_test::run_analysis_cases("tests/data/analysis/named"); }

}  // namespace
}  // namespace quarn_hir
