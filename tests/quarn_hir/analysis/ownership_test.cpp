// Ownership state, closure captures and the borrow and allocator origins of expressions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Capture;
using quarn_ast::CaptureMode;
using quarn_ast::Expr;
using quarn_ast::Span;

Analyzer declared(std::string_view declarations) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    auto program = quarn_test::parse_source(declarations);
    if (!program) {
        ADD_FAILURE() << "source does not parse";
        return analyzer;
    }
    analyzer.collect(program->stmts);
    analyzer.check_type_definitions();
    return analyzer;
}

Expr expr_of(std::string_view text) {
    auto program = quarn_test::parse_source("let e = " + std::string(text) + "\n");
    if (!program || program->stmts.size() != 1) {
        ADD_FAILURE() << "expression does not parse: " << text;
        return quarn_ast::UnitLitExpr{};
    }
    return std::get<quarn_ast::LetStmt>(program->stmts[0].node).value;
}

std::vector<std::string> texts(const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(to_string(d));
    return out;
}

TEST(OwnershipScopes, NamesEndWithTheirScopeAndMovesStay) {
    Ownership ownership;
    ownership.push_scope();
    ownership.bind("x", Binding{Span{1, 5}, TypeId{1}});
    ownership.push_scope();
    ownership.bind("inner", Binding{Span{2, 5}, TypeId{1}});
    ownership.find("x")->moved = true;
    ownership.pop_scope();
    EXPECT_EQ(ownership.find("inner"), nullptr);
    EXPECT_TRUE(ownership.find("x")->moved);
    ownership.pop_scope();
    EXPECT_TRUE(ownership.scopes.empty());
    EXPECT_EQ(ownership.find("x"), nullptr);
    ownership.pop_scope();  // no scope: nothing to end
    EXPECT_TRUE(ownership.scopes.empty());
    ownership.bind("late", Binding{Span{3, 1}, TypeId{1}});  // no scope: one is opened
    EXPECT_EQ(ownership.scopes.size(), 1u);
    EXPECT_NE(ownership.find("late"), nullptr);
}

// The same seen through whole programs: a view taken in a block ends there, so the owner may be
// moved after it; a view still used after the move is the loan check's refusal; a move in a
// block is not undone when the block ends.
TEST(OwnershipScopes, ProgramsSeeBorrowsEndAndMovesStay) {
    const std::string declarations =
        "struct Handle:\n    fd: int\n"
        "drop fn close(h: borrow mut Handle):\n    return\n"
        "fn take(h: Handle):\n    return\n";
    EXPECT_TRUE(quarn_test::analyze_source(declarations +
                                           "fn f(c: bool):\n    let x = Handle(fd=1)\n    if c:\n        let r = borrow x\n"
                                           "    take(x)\n")
                    .has_value());
    EXPECT_EQ(quarn_test::diagnostics_of(declarations +
                                         "fn f(c: bool):\n    let x = Handle(fd=1)\n    let r = borrow x\n    take(x)\n"
                                         "    let n = (*r).fd\n"),
              std::vector<std::string>{
                  "E_MOVE_WHILE_BORROWED at 10:11: cannot move `x` while borrowed (borrowed at line 9)"});
    EXPECT_EQ(quarn_test::diagnostics_of(declarations +
                                         "fn f(c: bool):\n    let x = Handle(fd=1)\n    if c:\n        take(x)\n"
                                         "    else:\n        take(x)\n    take(x)\n"),
              std::vector<std::string>{"E_USE_AFTER_MOVE at 13:11: binding `x` was moved"});
}

// Whether a capture conflicts with another view of its binding is the loan check's, which sees
// when the views are used (tests/data/escape_loans); the captures themselves refuse only what is
// wrong whatever comes after: a repeated or unknown name, a view of a moved binding, a second move.
TEST(OwnershipCaptures, EachModeAgainstTheEnclosingState) {
    Analyzer analyzer = declared("");
    // Closures are not Copy; integers are.
    const TypeId closure = analyzer.interner.intern(CanonicalType::ClosureShape{{}, TypeId{0}});
    const TypeId integer = analyzer.interner.intern(integer_type(IntegerType::LegacyInt));
    Ownership ownership;
    ownership.push_scope();
    ownership.bind("owned", Binding{Span{1, 1}, closure});
    ownership.bind("n", Binding{Span{1, 1}, integer});
    ownership.bind("gone", Binding{Span{1, 1}, closure, true});
    ownership.bind("held", Binding{Span{1, 1}, closure});
    ownership.bind("pinned", Binding{Span{1, 1}, closure});
    const std::vector<Capture> captures = {
        {CaptureMode::Move, "owned", Span{2, 1}},      {CaptureMode::Move, "owned", Span{2, 2}},
        {CaptureMode::Move, "n", Span{2, 3}},          {CaptureMode::Borrow, "gone", Span{2, 4}},
        {CaptureMode::BorrowMut, "pinned", Span{2, 5}}, {CaptureMode::BorrowMut, "gone", Span{2, 6}},
        {CaptureMode::Borrow, "nowhere", Span{2, 7}},  {CaptureMode::Move, "pinned", Span{2, 8}},
        {CaptureMode::BorrowMut, "held", Span{2, 9}},  {CaptureMode::Borrow, "held", Span{2, 10}},
    };
    analyzer.check_captures(captures, ownership);
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{
                  "E_DUPLICATE_CAPTURE at 2:2: duplicate capture `owned`",
                  "E_USE_AFTER_MOVE at 2:4: cannot borrow moved binding `gone`",
                  "E_DUPLICATE_CAPTURE at 2:6: duplicate capture `gone`",
                  "E_UNKNOWN_SYMBOL at 2:7: unknown capture `nowhere`",
                  "E_DUPLICATE_CAPTURE at 2:8: duplicate capture `pinned`",
                  "E_DUPLICATE_CAPTURE at 2:10: duplicate capture `held`",
              }));
    EXPECT_TRUE(ownership.find("owned")->moved);
    EXPECT_FALSE(ownership.find("n")->moved);  // Copy stays usable
    EXPECT_FALSE(ownership.find("pinned")->moved);
    EXPECT_FALSE(ownership.find("held")->moved);

    // A `move` capture of a moved binding, or of a view of one, is refused; a binding that other
    // views see is moved here, and the loan check judges whether such a view is still used
    // (OwnershipCaptures.MoveOfABorrowedBindingIsTheLoanChecks).
    Ownership moved;
    moved.push_scope();
    moved.bind("v", Binding{Span{1, 1}, closure, true});
    moved.bind("w", Binding{Span{1, 1}, closure, true});
    moved.bind("seen", Binding{Span{1, 1}, closure});
    analyzer.diagnostics.clear();
    analyzer.check_captures({{CaptureMode::Move, "v", Span{4, 1}},
                             {CaptureMode::BorrowMut, "w", Span{4, 2}},
                             {CaptureMode::Move, "seen", Span{4, 3}}},
                            moved);
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{"E_CAPTURE_CONFLICT at 4:1: cannot move capture `v`",
                                        "E_USE_AFTER_MOVE at 4:2: cannot borrow moved binding `w`"}));
    EXPECT_TRUE(moved.find("seen")->moved);
    moved.pop_scope();
    EXPECT_TRUE(moved.scopes.empty());
}

// A `move` capture of a binding that a mutable view sees: refused only while the view is still
// used after the capture.
TEST(OwnershipCaptures, MoveOfABorrowedBindingIsTheLoanChecks) {
    const std::string declarations =
        "struct Handle:\n    fd: int\n"
        "drop fn close(h: borrow mut Handle):\n    return\n"
        "fn f():\n    let seen = Handle(fd=1)\n    let r = borrow mut seen\n";
    const std::string capture = "    let c = fn [move seen](v: int) -> int:\n        return v\n";
    const std::string use = "    let n = (*r).fd\n";
    EXPECT_EQ(quarn_test::diagnostics_of(declarations + capture + use),
              std::vector<std::string>{
                  "E_MOVE_WHILE_BORROWED at 8:18: cannot move `seen` while borrowed (borrowed at line 7)"});
    EXPECT_TRUE(quarn_test::analyze_source(declarations + use + capture).has_value());
}

TEST(OwnershipOrigins, InterningSharesEqualOrigins) {
    Analyzer analyzer = declared("");
    const BorrowOriginId first = analyzer.intern_borrow_origin(BorrowOrigin::Static{});
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Lexical{SymbolId{3}, Span{4, 5}}), BorrowOriginId{1});
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Static{}), first);
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Lexical{SymbolId{3}, Span{4, 5}}), BorrowOriginId{1});
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Lexical{SymbolId{3}, Span{4, 6}}), BorrowOriginId{2});
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{3}, 0}), BorrowOriginId{3});
    EXPECT_EQ(analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{3}, 0}), BorrowOriginId{3});
    EXPECT_EQ(analyzer.borrow_origins.size(), 4u);

    EXPECT_EQ(analyzer.intern_allocator_origin(AllocatorOrigin::StaticSystem{}), AllocatorOriginId{0});
    EXPECT_EQ(analyzer.intern_allocator_origin(AllocatorOrigin::StaticSystem{}), AllocatorOriginId{0});
    EXPECT_EQ(analyzer.intern_allocator_origin(AllocatorOrigin::Lexical{SymbolId{3}, Span{1, 1}}), AllocatorOriginId{1});
    EXPECT_EQ(analyzer.intern_allocator_origin(AllocatorOrigin::Lexical{SymbolId{3}, Span{1, 1}}), AllocatorOriginId{1});
}

TEST(OwnershipOrigins, BorrowExpressionsAndNamingConventions) {
    Analyzer analyzer = declared("static G: int = 1\n");
    analyzer.current_function = SymbolId{5};
    // A borrow of a plain local: lexical at the borrow; of a global: static.
    const Expr local_borrow = expr_of("borrow x");
    const Origins local = analyzer.expression_origins(local_borrow);
    ASSERT_TRUE(local.borrow.has_value());
    EXPECT_EQ(analyzer.borrow_origins[local.borrow->value], BorrowOrigin(BorrowOrigin::Lexical{SymbolId{5}, Span{1, 10}}));
    EXPECT_EQ(analyzer.expression_origins(local_borrow).borrow, local.borrow);
    const Origins global = analyzer.expression_origins(expr_of("borrow G"));
    EXPECT_EQ(analyzer.borrow_origins[global.borrow->value], BorrowOrigin(BorrowOrigin::Static{}));

    // An undeclared `as_slice` call views its first argument: here the borrow written in it.
    const Origins view = analyzer.expression_origins(expr_of("buffer_as_slice(borrow x)"));
    ASSERT_TRUE(view.borrow.has_value());
    EXPECT_EQ(analyzer.borrow_origins[view.borrow->value],
              BorrowOrigin(BorrowOrigin::Lexical{SymbolId{5}, Span{1, 26}}));
    EXPECT_FALSE(view.allocator.has_value());

    // Locals carry their recorded origins into names, clones and with_allocator calls.
    analyzer.local_allocator_origins["alloc"] = analyzer.intern_allocator_origin(AllocatorOrigin::StaticSystem{});
    analyzer.local_borrow_origins["v"] = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{5}, 1});
    EXPECT_EQ(analyzer.expression_origins(expr_of("vec_with_allocator(4, alloc)")).allocator, AllocatorOriginId{0});
    EXPECT_EQ(analyzer.expression_origins(expr_of("text_clone(alloc)")).allocator, AllocatorOriginId{0});
    EXPECT_FALSE(analyzer.expression_origins(expr_of("text_copy(alloc)")).allocator.has_value());
    EXPECT_EQ(analyzer.expression_origins(expr_of("borrow v")).borrow, analyzer.local_borrow_origins["v"]);
    // Raw views with exactly one borrowed parameter in the map carry it.
    EXPECT_EQ(analyzer.expression_origins(expr_of("slice_from_raw(p, 3)")).borrow, analyzer.local_borrow_origins["v"]);
    analyzer.local_borrow_origins["w"] = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{5}, 2});
    EXPECT_FALSE(analyzer.expression_origins(expr_of("slice_from_raw(p, 3)")).borrow.has_value());
    // A computed callee has no origins.
    EXPECT_FALSE(analyzer.expression_origins(expr_of("fs[0](alloc)")).allocator.has_value());
}

TEST(OwnershipOrigins, AllocatorInitialisersAndDeclaredFunctions) {
    Analyzer analyzer = declared(
        "static POOL: int = 0\nfn make(a: int, b: borrow int) -> borrow int:\n    return b\n");
    const std::size_t before = analyzer.allocator_origins.size();
    const Origins global = analyzer.expression_origins(expr_of("pool_arena_initialize(&POOL, 64)"));
    const Origins again = analyzer.expression_origins(expr_of("pool_fixed_initialize(&POOL)"));
    EXPECT_EQ(global.allocator, again.allocator);
    EXPECT_EQ(analyzer.allocator_origins.size(), before + 1);
    EXPECT_EQ(analyzer.allocator_origins[global.allocator->value], AllocatorOrigin(AllocatorOrigin::StaticSystem{}));
    const Origins local = analyzer.expression_origins(expr_of("kernel_initialize(&buffer)"));
    EXPECT_EQ(analyzer.allocator_origins[local.allocator->value],
              AllocatorOrigin(AllocatorOrigin::Lexical{SymbolId{0xFFFFFFFFu}, Span{1, 10}}));

    // `make` returns a view of its parameter 1: the call views its second argument.
    SymbolId make{};
    for (const auto& f : analyzer.functions) {
        if (f.name == "make") make = f.symbol;
    }
    analyzer.function_borrow_origins[make] = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{make, 1});
    // `L` is no global: the borrow written in the call is the origin.
    const Origins call = analyzer.expression_origins(expr_of("make(1, borrow L)"));
    ASSERT_TRUE(call.borrow.has_value());
    EXPECT_EQ(analyzer.borrow_origins[call.borrow->value],
              BorrowOrigin(BorrowOrigin::Lexical{SymbolId{0xFFFFFFFFu}, Span{1, 18}}));
    const Origins global_arg = analyzer.expression_origins(expr_of("make(1, POOL)"));
    EXPECT_EQ(analyzer.borrow_origins[global_arg.borrow->value], BorrowOrigin(BorrowOrigin::Static{}));
    EXPECT_FALSE(analyzer.expression_origins(expr_of("make(1)")).borrow.has_value());
}


// Where paths meet, a view may have either path's origin: a lexical one wins, a parameter wins
// over a static one, and two parameters give a lexical origin at the join.
TEST(OwnershipOrigins, JoinsKeepTheOriginThatEndsFirst) {
    Analyzer analyzer = declared("");
    analyzer.current_function = SymbolId{3};
    const BorrowOriginId statik = analyzer.intern_borrow_origin(BorrowOrigin::Static{});
    const BorrowOriginId first = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{3}, 0});
    const BorrowOriginId second = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{3}, 1});
    const BorrowOriginId outer = analyzer.intern_borrow_origin(BorrowOrigin::Lexical{SymbolId{3}, Span{2, 9}});
    const BorrowOriginId inner = analyzer.intern_borrow_origin(BorrowOrigin::Lexical{SymbolId{3}, Span{5, 9}});
    analyzer.lexical_owners[Span{2, 9}] = LexicalOwner{"x", Span{1, 5}};
    analyzer.lexical_owners[Span{5, 9}] = LexicalOwner{"y", Span{4, 9}};
    const Span at{7, 5};
    struct Case {
        std::optional<BorrowOriginId> a, b, joined;
    };
    const Case cases[] = {
        {std::nullopt, first, first}, {first, std::nullopt, first}, {first, first, first},
        {statik, first, first},       {first, statik, first},       {first, outer, outer},
        {outer, statik, outer},       {outer, inner, inner},        {inner, outer, inner},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(analyzer.join_borrow_origin(c.a, c.b, at), c.joined)
            << (c.a ? c.a->value : 99) << " with " << (c.b ? c.b->value : 99);
    }
    const auto both = analyzer.join_borrow_origin(first, second, at);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(analyzer.borrow_origins[both->value], BorrowOrigin(BorrowOrigin::Lexical{SymbolId{3}, at}));
}

// An aggregate holds the origins of the views it is made of.
TEST(OwnershipOrigins, AggregatesHoldTheirPartsOrigins) {
    Analyzer analyzer = declared("struct V:\n    r: borrow int\n    n: int\n");
    analyzer.current_function = SymbolId{9};
    analyzer.local_borrow_origins["q"] = analyzer.intern_borrow_origin(BorrowOrigin::Parameter{SymbolId{9}, 0});
    EXPECT_EQ(analyzer.expression_origins(expr_of("V(r=q, n=1)")).borrow, analyzer.local_borrow_origins["q"]);
    EXPECT_EQ(analyzer.expression_origins(expr_of("[q, q]")).borrow, analyzer.local_borrow_origins["q"]);
    const auto local = analyzer.expression_origins(expr_of("[q, borrow x]")).borrow;
    ASSERT_TRUE(local.has_value());
    EXPECT_TRUE(std::holds_alternative<BorrowOrigin::Lexical>(analyzer.borrow_origins[local->value].node));
    EXPECT_EQ(analyzer.expression_origins(expr_of("Option[borrow int].Some(q)")).borrow,
              analyzer.local_borrow_origins["q"]);
    EXPECT_FALSE(analyzer.expression_origins(expr_of("V(r=G, n=1)")).borrow.has_value());
    EXPECT_FALSE(analyzer.expression_origins(expr_of("[1, 2]")).borrow.has_value());
}

// Moves out of places that another owner drops, one case per kind of place, and the moves that
// hand a value on from an owner left holding nothing.
TEST(OwnershipMoveSources, DataFiles) { quarn_test::run_analysis_cases("tests/data/analysis/moves"); }

}  // namespace
}  // namespace quarn_hir
