// The analysis entry: the state it starts from, the prelude, the diagnostic list and its final
// order, and the assembly of the checked program.
#include <gtest/gtest.h>

#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Span;

// With no statements, everything in the dump comes from the prelude. t1 is the parameter of Option
// (owner 0), while t2 and t3 are the two parameters of Result (owner 1, indexes 0 and 1).
TEST(AnalyzeEntry, EmptyProgramHoldsOnlyThePrelude) {
    auto result = analyze(quarn_ast::Program{}, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(result.has_value());
    const HirProgram& program = *result;
    // The dump is compared as one string, so a shifted id, an extra type or a changed line order
    // fails here.
    EXPECT_EQ(program.dump(),
              "HIR v12\n"
              "module m0 profile Hosted\n"
              "layout pointer=4/4 usize=4/4\n"
              "type t0 = Unit\n"
              "type t1 = GenericParam { owner: GenericDefId(0), index: 0 }\n"
              "type t2 = GenericParam { owner: GenericDefId(1), index: 0 }\n"
              "type t3 = GenericParam { owner: GenericDefId(1), index: 1 }\n"
              "def s0 Option generic=Some(GenericDefId(0)) public=true\n"
              "def s1 Result generic=Some(GenericDefId(1)) public=true\n"
              "closures 0\n"
              "interface 7240e62ec2c715b6\n");
    EXPECT_EQ(program.interface_hash, 0x7240e62ec2c715b6ULL);
    // An FNV hash that has taken in no bytes still equals its offset basis, so this shows that the
    // prelude definitions were really hashed.
    EXPECT_NE(program.interface_hash, kFnvOffsetBasis);
}
}  // namespace
}  // namespace quarn_hir

namespace quarn_hir {
namespace {

TEST(AnalyzeEntry, ProfileAndLayoutReachTheProgram) {
    // The hosted layout dumps as 4/4, so a layout of eights cannot pass by falling back to the
    // hosted one.
    auto result = analyze(quarn_ast::Program{}, Profile::X86_64User, TargetDataLayout{8, 8, 8, 8});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->profile, Profile::X86_64User);
    EXPECT_EQ(result->layout, (TargetDataLayout{8, 8, 8, 8}));
    EXPECT_EQ(result->module, 0u);
    // Unit, then the type parameters of the prelude enums.
    ASSERT_EQ(result->types.size(), 4u);
    EXPECT_EQ(result->types[0], CanonicalType(CanonicalType::Unit{}));
    // Owner 1 with index 1 is the second parameter of Result, the same entry as t3 in the dump
    // above.
    EXPECT_EQ(result->types[3], CanonicalType(CanonicalType::GenericParam{GenericDefId{1}, 1}));
    // The fingerprint covers definitions only, not the profile or layout.
    EXPECT_EQ(result->interface_hash, 0x7240e62ec2c715b6ULL);
}

// This is the state before install_prelude: the constructor alone has put Unit in the type table,
// which is why the size is 1 and not 0.
TEST(AnalyzerState, StartsEmptyAroundUnit) {
    Analyzer analyzer(Profile::I686None, kHostedDataLayout);
    EXPECT_EQ(analyzer.interner.size(), 1u);
    // Interning a type that is already in the table returns its existing id, so Unit stays 0.
    EXPECT_EQ(analyzer.interner.intern(CanonicalType::Unit{}), TypeId{0});
    EXPECT_TRUE(analyzer.type_defs.empty());
    EXPECT_TRUE(analyzer.diagnostics.empty());
    EXPECT_FALSE(analyzer.function_context.in_function);
    EXPECT_FALSE(analyzer.current_function.has_value());
    EXPECT_FALSE(analyzer.current_generic_owner.has_value());
    EXPECT_FALSE(analyzer.drop_context.has_value());
    EXPECT_EQ(analyzer.profile, Profile::I686None);
    EXPECT_EQ(analyzer.closure_count, 0u);
    EXPECT_EQ(analyzer.symbol_count, 0u);
}

TEST(AnalyzerState, PreludeTakesTheFirstIds) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    ASSERT_EQ(analyzer.type_defs.size(), 2u);
    const TypeDef& option = analyzer.type_defs[0];
    const TypeDef& result = analyzer.type_defs[1];
    EXPECT_EQ(option.name, "Option");
    EXPECT_EQ(option.symbol, SymbolId{0});
    EXPECT_EQ(option.generic, GenericDefId{0});
    EXPECT_EQ(result.name, "Result");
    EXPECT_EQ(result.symbol, SymbolId{1});
    EXPECT_EQ(result.generic, GenericDefId{1});
    EXPECT_EQ(result.generic_params, (std::vector<std::string>{"T", "E"}));
    // Variant ids run on across enums: Option takes 0 and 1, Result takes 2 and 3. Discriminants
    // start again in each enum, so Err has id 3 but discriminant 1.
    std::vector<std::uint32_t> variant_ids;
    for (const TypeDef* def : {&option, &result}) {
        ASSERT_NE(def->kind.as_enum(), nullptr);
        for (const VariantDef& v : def->kind.as_enum()->variants) variant_ids.push_back(v.id.value);
    }
    EXPECT_EQ(variant_ids, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(result.kind.as_enum()->variants[1].name, "Err");
    EXPECT_EQ(result.kind.as_enum()->variants[1].discriminant, 1u);
    EXPECT_EQ(analyzer.symbols.at("Result"), SymbolId{1});
    // The next numbers continue after the prelude.
    EXPECT_EQ(analyzer.next_generic_id(), GenericDefId{2});
    EXPECT_EQ(analyzer.next_variant_id(), VariantId{4});
    EXPECT_EQ(analyzer.next_field_id(), FieldId{0});
}

// A refused name must not use up a number. `main` gets 2 although `Option` was refused just before
// it, and `helper` gets 3 although the second `main` was refused.
TEST(AnalyzerState, DuplicateSymbolTakesNoId) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    EXPECT_EQ(analyzer.symbol("Option", Span{3, 1}), std::nullopt);
    EXPECT_EQ(analyzer.symbol("main", Span{4, 1}), SymbolId{2});
    EXPECT_EQ(analyzer.symbol("main", Span{9, 1}), std::nullopt);
    EXPECT_EQ(analyzer.symbol("helper", Span{12, 1}), SymbolId{3});
    ASSERT_EQ(analyzer.diagnostics.size(), 2u);
    EXPECT_EQ(to_string(analyzer.diagnostics[0]), "E_DUPLICATE_SYMBOL at 3:1: duplicate module symbol `Option`");
    EXPECT_EQ(to_string(analyzer.diagnostics[1]), "E_DUPLICATE_SYMBOL at 9:1: duplicate module symbol `main`");
}

TEST(AnalyzerDiagnostics, ReturnedSortedStablyInsteadOfAProgram) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    std::string owned = "owned message";
    // The largest line number goes in first and must come out last. This also shows that lines are
    // compared as numbers, since as text "2000003" would sort before "3".
    analyzer.diagnostic("E_TYPE_MISMATCH", Span{2000003, 5}, std::move(owned));
    analyzer.diagnostic("E_TYPE_MISMATCH", Span{3, 5}, "first mismatch");
    analyzer.diagnostic("E_DUPLICATE_FIELD", Span{3, 5}, std::string_view("field"));
    // This has the same position and code as "first mismatch", so only a stable sort is sure to
    // keep the two in the order they were added.
    analyzer.diagnostic("E_TYPE_MISMATCH", Span{3, 5}, "second mismatch");
    analyzer.diagnostic("E_GENERIC_CAPABILITY", Span{1, 1}, "capability");
    analyzer.diagnostic("E_DUPLICATE_SYMBOL", Span{1, 1}, "symbol");
    // At an equal position the code decides, and E_TYPE sorts before E_TYPE_MISMATCH because it is
    // a prefix of it.
    analyzer.diagnostic("E_TYPE", Span{3, 5}, "prefix sorts first");

    // Every pass runs over the statements and the collected diagnostics come back sorted.
    std::vector<quarn_ast::Stmt> statements;
    // A bare integer expression adds no diagnostic of its own: the seven lines expected below are
    // the seven added by hand above.
    statements.emplace_back(quarn_ast::ExprStmt{quarn_ast::IntLitExpr{1, Span{1, 1}}});
    auto result = std::move(analyzer).analyze(statements);
    // Diagnostics that were present before analyze was called are enough to make it return the
    // list in place of a program.
    ASSERT_FALSE(result.has_value());
    std::vector<std::string> lines;
    for (const auto& d : result.error()) lines.push_back(to_string(d));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E_DUPLICATE_SYMBOL at 1:1: symbol",
                         "E_GENERIC_CAPABILITY at 1:1: capability",
                         "E_DUPLICATE_FIELD at 3:5: field",
                         "E_TYPE at 3:5: prefix sorts first",
                         "E_TYPE_MISMATCH at 3:5: first mismatch",
                         "E_TYPE_MISMATCH at 3:5: second mismatch",
                         "E_TYPE_MISMATCH at 2000003:5: owned message",
                     }));
}

}  // namespace
}  // namespace quarn_hir
