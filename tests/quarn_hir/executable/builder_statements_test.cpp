// The builder's walk and statement lowering: function records, locals and closure numbering,
// deferred blocks and the cleanups each exit carries, retyping lets, loops, matches, and the
// completion of the type table with its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder_support.hpp"

namespace {

using namespace quarn_test::builder;
using quarn_ast::Span;
using quarn_test::AnalysisSetup;

// ---------------------------------------------------------------------------------------------
// Deferred blocks and exits

TEST(BuilderStatements, DeferredBlockRunsAtEveryReturnAndAfterTheLastOne) {
    // The return inside the `if` sits one block deeper than the `defer`, but it leaves the
    // enclosing function body too, so it has to name block 0 just as the final return does.
    const std::string source =
        "fn f(n: int) -> int:\n"
        "    defer []:\n"
        "        print(\"bye\")\n"
        "    if n > 0:\n"
        "        return n\n"
        "    return 0\n";
    // The program has no drop function: the block's deferred statements follow its final return.
    // The body is written once, in its Defer statement; each exit names it.
    EXPECT_EQ(body_shape(source, "f"),
              "Defer 0 captures 0\n"
              "  Expr HostCall Print[String(\"bye\")]\n"
              "If Binary(Gt, L0, Int(0))\n"
              "  Return L0 cleanups [{RunDeferred 0}]\n"
              "Return Int(0) cleanups [{RunDeferred 0}]\n"
              "RunDeferred 0\n");
}

// Each deferred block is written once however deeply blocks nest: level k's block end runs level
// k + 1 by naming it, so 40 levels are 40 Defer statements, one RunDeferred statement per exit and
// block end, and the one print (a copy per exit would be 2^40 statements).
TEST(BuilderStatements, NestedDeferredBlocksAreWrittenOnce) {
    constexpr int kDepth = 40;
    std::string source = "fn f() -> int:\n";
    // The indent grows with each level, so every `defer` is the only source statement of the one
    // around it, and the print ends up inside all forty.
    std::string indent = "    ";
    for (int i = 0; i < kDepth; ++i) {
        source += indent + "defer []:\n";
        indent += "    ";
    }
    // The print uses the deepest indent, while the return goes back to four spaces and so belongs
    // to the function body, outside every deferred block.
    source += indent + "print(1)\n    return 0\n";
    const auto program = lowered(source);
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    std::map<HirStatement::Tag, int> counts;
    std::vector<std::uint32_t> runs;
    // A worklist of statement lists takes the place of recursion. It visits lists in no useful
    // order, which does no harm: the counts are totals and the ids are sorted before they are
    // compared. The pointers stay valid because `program` is const and outlives the loop.
    std::vector<const std::vector<HirStatement>*> pending{&f->body};
    while (!pending.empty()) {
        const auto* list = pending.back();
        pending.pop_back();
        for (const HirStatement& statement : *list) {
            ++counts[statement.tag()];
            if (const auto* defer = statement.get_if<HirStatement::Defer>()) pending.push_back(&defer->body);
            // The deferred run of a return sits in its cleanup blocks and not in the statement
            // list around it, so without this step the count would be one short.
            if (const auto* ret = statement.get_if<HirStatement::Return>()) {
                for (const HirBlock& block : ret->cleanups) pending.push_back(&block.statements);
            }
            if (const auto* run = statement.get_if<HirStatement::RunDeferred>()) runs.push_back(run->id.value);
        }
    }
    EXPECT_EQ(counts[HirStatement::Tag::Defer], kDepth);
    // The return and the function's end (unreachable here) run the outermost block; each
    // block's end runs the block nested in it. Every block is named, the outermost twice.
    EXPECT_EQ(counts[HirStatement::Tag::RunDeferred], kDepth + 1);
    EXPECT_EQ(counts[HirStatement::Tag::Expr], 1);
    // Sorting comes first because `unique` drops only neighbouring duplicates. The 41 runs are 39
    // at the ends of levels 0 to 38, each naming the next level, plus two of block 0. Removing the
    // second 0 leaves the forty ids 0 to 39.
    std::ranges::sort(runs);
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kDepth));
    for (int i = 0; i < kDepth; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
}

TEST(BuilderStatements, BreakAndContinueCarryEveryBlockOfTheirLoopBodyInnermostFirst) {
    const std::string source =
        "fn f() -> int:\n"
        "    let i = 0\n"
        "    while i < 3:\n"
        "        defer []:\n"
        "            print(\"loop\")\n"
        "        if i == 1:\n"
        "            defer []:\n"
        "                print(\"if\")\n"
        "            break\n"
        "        i = i + 1\n"
        "        for x in [1, 2]:\n"
        "            defer []:\n"
        "                print(\"for\")\n"
        "            if x == 1:\n"
        "                continue\n"
        "    return i\n";
    const auto program = lowered(source);
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // Index 0 of the function body is `let i`. A `Defer` takes a place in its list like any other
    // statement, so the loop body holds the defer, the `if`, the assignment and the `for` at 0 to
    // 3.
    const auto& loop = *f->body.at(1).get_if<HirStatement::While>();
    const auto& branch = *loop.body.at(1).get_if<HirStatement::If>();
    const auto& brk = *branch.then_body.at(1).get_if<HirStatement::Break>();
    // This ties the ids to their printed texts, block 0 to "loop" and block 1 to "if", so that the
    // cleanup lists below can be read as an order of execution.
    EXPECT_EQ(untyped(sketch_statements({loop.body.at(0), branch.then_body.at(0)})),
              "Defer 0 captures 0\n  Expr HostCall Print[String(\"loop\")]\n"
              "Defer 1 captures 0\n  Expr HostCall Print[String(\"if\")]\n");
    // The `break` leaves the `if` body first and the `while` body after it, so block 1 must run
    // before block 0.
    EXPECT_EQ(untyped(sketch_blocks(brk.cleanups)), "[{RunDeferred 1}, {RunDeferred 0}]");
    // The inner loop's exits stop at its own body: the outer body's entries stay for its end.
    const auto& inner = *loop.body.at(3).get_if<HirStatement::For>();
    // The `continue` leaves the inner `if` and the body of the `for`, but the `while` body goes on
    // running, so block 0 must not appear in its cleanups.
    const auto& skip = *inner.body.at(1).get_if<HirStatement::If>()->then_body.at(0).get_if<HirStatement::Continue>();
    EXPECT_EQ(untyped(sketch_statements({inner.body.at(0)})),
              "Defer 2 captures 0\n  Expr HostCall Print[String(\"for\")]\n");
    EXPECT_EQ(untyped(sketch_blocks(skip.cleanups)), "[{RunDeferred 2}]");
}

TEST(BuilderStatements, ClosureExitsCarryOnlyTheClosuresOwnCleanups) {
    const std::string source =
        "fn f() -> int:\n"
        "    defer []:\n"
        "        print(\"outer\")\n"
        "    let k = fn[]() -> int:\n"
        "        defer []:\n"
        "            print(\"inner\")\n"
        "        return 1\n"
        "    return k()\n";
    const auto program = lowered(source);
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // The closure is the value of the `let` at index 1, after the `Defer` at index 0.
    const auto& closure = *f->body.at(1).get_if<HirStatement::Let>()->value.kind.get_if<HirExprKind::Closure>();
    // Deferred block numbers continue from the function into its closure, so the closure's block
    // is 1 and an id names one block within the whole of `f`.
    EXPECT_EQ(untyped(sketch_statements({f->body.at(0), closure.body.at(0)})),
              "Defer 0 captures 0\n  Expr HostCall Print[String(\"outer\")]\n"
              "Defer 1 captures 0\n  Expr HostCall Print[String(\"inner\")]\n");
    // Returning from the closure goes back into `f`, which is still running, so naming block 0
    // here would run the outer block too early.
    const auto& inner_return = *closure.body.at(1).get_if<HirStatement::Return>();
    EXPECT_EQ(untyped(sketch_blocks(inner_return.cleanups)), "[{RunDeferred 1}]");
    // Block 1 belongs to a call of the closure and is run by that call, so the return of `f` names
    // only its own block.
    const auto& outer_return = *f->body.at(2).get_if<HirStatement::Return>();
    EXPECT_EQ(untyped(sketch_blocks(outer_return.cleanups)), "[{RunDeferred 0}]");
}

TEST(BuilderStatements, TryInsideAClosureCarriesOnlyTheClosuresCleanups) {
    const std::string source =
        "fn parse(n: int) -> Result[int, int]:\n"
        "    return Result[int, int].Ok(n)\n"
        "fn f() -> int:\n"
        "    defer []:\n"
        "        print(\"outer\")\n"
        "    let k = fn[]() -> Result[int, int]:\n"
        "        defer []:\n"
        "            print(\"inner\")\n"
        "        let v = parse(1)?\n"
        "        return Result[int, int].Ok(v)\n"
        "    return 0\n";
    const auto program = lowered(source);
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    const auto& closure = *f->body.at(1).get_if<HirStatement::Let>()->value.kind.get_if<HirExprKind::Closure>();
    // The `?` can leave the closure early when the value is an error, so the `Try` expression
    // carries cleanups just as a return statement does.
    const auto& attempt = *closure.body.at(1).get_if<HirStatement::Let>()->value.kind.get_if<HirExprKind::Try>();
    EXPECT_EQ(untyped(sketch_statements({closure.body.at(0)})),
              "Defer 1 captures 0\n  Expr HostCall Print[String(\"inner\")]\n");
    EXPECT_EQ(untyped(sketch_blocks(attempt.cleanups)), "[{RunDeferred 1}]");
    const TypeDef* result = nullptr;
    // The enum is found by name in the type table, so that the variant ids can be compared with
    // the definition and need not be written as numbers.
    for (const TypeDef& def : program.program.type_defs) {
        if (def.name == "Result") result = &def;
    }
    ASSERT_NE(result, nullptr);
    // The `Try` holds the ids of both variants; the first variant of `Result` is its success case
    // and the second its error case.
    EXPECT_EQ(attempt.ok, result->kind.as_enum()->variants.at(0).id);
    EXPECT_EQ(attempt.err, result->kind.as_enum()->variants.at(1).id);
}

// ---------------------------------------------------------------------------------------------
// Bindings, loops and matches

// A legacy `int` taken where a narrower integer is expected is converted there as a cast converts
// it, so the local never holds a value outside its type's range.
TEST(BuilderStatements, AnnotatedLetConvertsALegacyIntInitializerAsACastDoes) {
    const auto program = lowered("fn f(n: int) -> u8:\n    let x: u8 = n\n    return x\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    const auto& let = *f->body.at(0).get_if<HirStatement::Let>();
    // A plain `Local` here would mean that the `int` went into the `u8` unconverted.
    const auto* cast = let.value.kind.get_if<HirExprKind::Cast>();
    ASSERT_NE(cast, nullptr);
    EXPECT_TRUE(cast->operand->kind.is<HirExprKind::Local>());
    EXPECT_EQ(let.value.ty, type_id(program, integer_type(IntegerType::U8)));
    // Local 0 is the parameter `n`, so `x` is local 1. Its type must agree with the type of the
    // converted value, not with that of the operand.
    EXPECT_EQ(f->locals.at(1).ty, let.value.ty);
}

TEST(BuilderStatements, RebindingANameMakesANewLocalFromTheOldOne) {
    const auto program = lowered("fn f(x: int) -> int:\n    let x = x + 1\n    let x = x * 2\n    return x\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // The initializer is resolved before the new name takes effect, so each `x` on the right is
    // the previous local. For an argument of 5, L1 becomes 6 and L2 becomes 12.
    EXPECT_EQ(untyped(sketch_statements(f->body)),
              "Let L1 = Binary(Add, L0, Int(1))\nLet L2 = Binary(Mul, L1, Int(2))\nReturn L2 cleanups []\n");
    // Every local stays in the list, in LocalId order.
    ASSERT_EQ(f->locals.size(), 3u);
    // The parameter and both rebindings share one name, so locals can be told apart only by id and
    // never by name.
    for (const HirLocal& local : f->locals) EXPECT_EQ(local.name, "x");
}

TEST(BuilderStatements, StatementsAfterAnExitAreKeptAndNestedScopesEnd) {
    const auto program = lowered(
        "fn f(n: int) -> int:\n    if n > 0:\n        let y = 1\n        return y\n    let y = 2\n    return y\n    print(3)\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // The `y` of the `if` is L1 and the later one is L2: the end of a scope hides the name but
    // does not free its number. The last return must therefore read L2. The print after it cannot
    // be reached and is lowered all the same.
    EXPECT_EQ(untyped(sketch_statements(f->body)),
              "If Binary(Gt, L0, Int(0))\n  Let L1 = Int(1)\n  Return L1 cleanups []\n"
              "Let L2 = Int(2)\nReturn L2 cleanups []\nExpr HostCall Print[Int(3)]\n");
}

TEST(BuilderStatements, ForOverAStringBindsAStringItem) {
    const auto program = lowered("let s = \"abc\"\nfor c in s:\n    print(c)\n");
    // The loop is at index 1 of the entry block, because the top-level `let s` comes first.
    const auto& loop = *program.entry.at(1).get_if<HirStatement::For>();
    // Iterating a string gives items of the string type itself; there is no separate character
    // type for `c` here.
    EXPECT_EQ(loop.item.ty, type_id(program, CanonicalType::LegacyStr{}));
    EXPECT_EQ(loop.item.name, "c");
    EXPECT_FALSE(loop.item.parameter);
}

TEST(BuilderStatements, QualifiedAndBareVariantPatternsFindTheSameArm) {
    const auto program = lowered(
        "let o = Option[int].Some(1)\n"
        "match o:\n    case Option.Some(x):\n        print(x)\n    case _:\n        print(0)\n"
        "match o:\n    case Some(y):\n        print(y)\n    case None:\n        print(0)\n");
    const auto& first = *program.entry.at(1).get_if<HirStatement::Match>();
    const auto& second = *program.entry.at(2).get_if<HirStatement::Match>();
    // Both patterns are checked for a value first, because the comparison below dereferences them.
    ASSERT_TRUE(first.arms.at(0).pattern && second.arms.at(0).pattern);
    // The two spellings must resolve to one and the same variant, so nothing of the qualifier may
    // remain in the pattern.
    EXPECT_EQ(*first.arms.at(0).pattern, *second.arms.at(0).pattern);
    // The `_` arm is stored as an arm with no pattern at all, not as a special pattern value.
    EXPECT_FALSE(first.arms.at(1).pattern.has_value());
    // The first match is exhaustive through its `_` arm, the second because it names both variants
    // of `Option`.
    EXPECT_TRUE(first.exhaustive && second.exhaustive);
    // The binding takes the payload type of the concrete `Option[int]`, so it is `int` and not the
    // enum's type parameter.
    EXPECT_EQ(first.arms.at(0).bindings.at(0).ty, type_id(program, integer_type(IntegerType::LegacyInt)));
}

TEST(BuilderStatements, TerminalBlocks) {
    // The nodes below are left almost empty, since only the kind of a statement and the way it
    // nests bear on the answer.
    const auto ret = HirStatement(HirStatement::Return{});
    const auto expr = HirStatement(HirStatement::Expr{});
    // `nullopt` stands for an `if` with no else at all, which differs from an else with an empty
    // body.
    const auto branch = [](std::vector<HirStatement> then_body, std::optional<std::vector<HirStatement>> else_body) {
        return HirStatement(HirStatement::If{HirExpr{}, std::move(then_body), std::move(else_body), {}});
    };
    const auto match = [](std::vector<std::vector<HirStatement>> bodies) {
        HirStatement::Match m;
        for (auto& body : bodies) m.arms.push_back(HirMatchArm{{}, std::move(body), std::nullopt, {}});
        return HirStatement(std::move(m));
    };
    struct Case {
        const char* what;
        std::vector<HirStatement> statements;
        bool terminal;
    };
    // The last statement decides, so an exit followed by another statement does not count. An `if`
    // needs both branches to leave. A `match` needs every arm to leave and at least one arm, so
    // the empty one must not pass merely because no arm fails the test.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"return last", {expr, ret}, true},
        {"return before the last", {ret, expr}, false},
        {"break", {HirStatement(HirStatement::Break{})}, true},
        {"if/else both leave", {branch({ret}, std::vector<HirStatement>{ret})}, true},
        {"if without else", {branch({ret}, std::nullopt)}, false},
        {"if/else one leaves", {branch({ret}, std::vector<HirStatement>{expr})}, false},
        {"match all arms leave", {match({{ret}, {ret}})}, true},
        {"match one arm falls through", {match({{ret}, {expr}})}, false},
        {"match without arms", {match({})}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(block_is_terminal(c.statements), c.terminal) << c.what;
}

// ---------------------------------------------------------------------------------------------
// The walk: records, numbering, globals

TEST(BuilderWalk, LocalsRestartPerSequenceAndClosureIdsDoNot) {
    // There is one closure in each of `a`, `b` and the entry block, so the closure ids show the
    // order of the walk while the locals show where a sequence restarts.
    const auto program = lowered(
        "static G: int = 1\n"
        "fn a(x: int) -> int:\n    let k = fn[](y: int) -> int:\n        return y\n    return k(x)\n"
        "fn b(x: int) -> int:\n    let z = 2\n    let k = fn[](y: int) -> int:\n        return y\n    return k(z)\n"
        "let top = 3\nlet k = fn[]() -> int:\n    return 5\n");
    const HirFunction* a = function_named(program, "a");
    const HirFunction* b = function_named(program, "b");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Parameters first; a closure's parameter draws from its function's sequence.
    EXPECT_EQ(a->params.at(0).id, LocalId{0});
    EXPECT_TRUE(a->params.at(0).parameter);
    EXPECT_EQ(b->params.at(0).id, LocalId{0});
    std::vector<std::string> names;
    for (const HirLocal& local : b->locals) names.push_back(local.name + std::to_string(local.id.value));
    // The closure's parameter `y` takes 2 and `k` takes 3: a `let` gets its local only after its
    // initializer has been lowered, and that initializer is the closure.
    EXPECT_EQ(names, (std::vector<std::string>{"x0", "z1", "y2", "k3"}));
    // The id doubles as the index into the list, so a local can be looked up directly by its id.
    for (std::size_t i = 0; i < b->locals.size(); ++i) EXPECT_EQ(b->locals[i].id.value, i);
    const auto closure_id = [](const std::vector<HirStatement>& body, std::size_t index) {
        return body.at(index).get_if<HirStatement::Let>()->value.kind.get_if<HirExprKind::Closure>()->id.value;
    };
    // Closure ids run through the whole program: the functions take 0 and 1 in source order, and
    // the entry block comes after them with 2, although locals start again in each.
    EXPECT_EQ(closure_id(a->body, 0), 0u);
    EXPECT_EQ(closure_id(b->body, 1), 1u);
    EXPECT_EQ(closure_id(program.entry, 1), 2u);
    // The entry block's own sequence starts at 0 too.
    EXPECT_EQ(program.entry.at(0).get_if<HirStatement::Let>()->local, LocalId{0});
}

TEST(BuilderWalk, FunctionAndGlobalRecords) {
    const auto program = lowered(
        "pub static mut COUNT: int = 0\nconst LIMIT: int = 9\n"
        "pub fn add(a: int, b: int) -> int:\n    return a + b\n"
        "fn hidden():\n    return\n");
    ASSERT_EQ(program.globals.size(), 2u);
    EXPECT_EQ(program.globals[0].name, "COUNT");
    // Publicity, mutability and constness are separate flags; a `static mut` sets the second and
    // must leave the third clear.
    EXPECT_TRUE(program.globals[0].is_public && program.globals[0].is_mutable && !program.globals[0].constant);
    EXPECT_TRUE(program.globals[1].constant);
    EXPECT_EQ(untyped(sketch(*program.globals[1].initializer)), "Int(9)");
    ASSERT_EQ(program.functions.size(), 2u);
    const HirFunction& add = program.functions[0];
    EXPECT_EQ(add.name, "add");
    EXPECT_TRUE(add.is_public);
    EXPECT_EQ(add.params.size(), 2u);
    // The parameters are part of the local list too, so a function with two parameters and no
    // `let` has two locals.
    EXPECT_EQ(add.locals.size(), 2u);
    EXPECT_EQ(add.result, type_id(program, integer_type(IntegerType::LegacyInt)));
    EXPECT_EQ(add.span.line, 3u);
    EXPECT_FALSE(program.functions[1].is_public);
    // `hidden` declares no result, and such a function gets type 0 as its result.
    EXPECT_EQ(program.functions[1].result, TypeId{0});
}

TEST(BuilderWalk, GenericParametersResolveThroughTheirBindings) {
    const auto program = lowered(
        "fn sz[T](x: T) -> usize:\n    let y: T = x\n    return size_of(T)\n"
        "print(sz[int](1))\n");
    const HirFunction* sz = function_named(program, "sz");
    ASSERT_NE(sz, nullptr);
    ASSERT_TRUE(sz->generic.has_value());
    // The function is generic and is kept in that form: its parameter has the type parameter as
    // its type, although the program calls it with `int`.
    const TypeId param = sz->params.at(0).ty;
    EXPECT_TRUE(program.program.type(param).is<CanonicalType::GenericParam>());
    // The annotation `T` on `y` must resolve to the very same type id as the parameter's, or the
    // two would count as different types.
    EXPECT_EQ(sz->locals.at(1).ty, param);
    const auto& ret = *sz->body.at(1).get_if<HirStatement::Return>();
    // `size_of(T)` cannot become a number while `T` is open, so it stays a layout query on the
    // type parameter.
    EXPECT_EQ(ret.value->kind.get_if<HirExprKind::Layout>()->ty, param);
    // The call names its explicit type argument.
    const auto& call = *program.entry.at(0).get_if<HirStatement::Expr>()->expr.kind.get_if<HirExprKind::HostCall>();
    // `print` is the outer host call, and the generic call is its first argument. The concrete
    // `int` is recorded there, at the call, and not in the function.
    EXPECT_EQ(call.args.at(0).kind.get_if<HirExprKind::Call>()->type_args,
              std::vector<TypeId>{type_id(program, integer_type(IntegerType::LegacyInt))});
}

TEST(BuilderWalk, SelfExpandingTypeEndsAtTheNestingBound) {
    // Each step makes the argument larger: `Node[T]` leads to `Node[Wrap[T]]`, then to
    // `Node[Wrap[Wrap[T]]]`, and so on, so no repeated type ever ends the expansion. The pointer
    // does not stop it, and the declarations alone are enough to cause the error.
    EXPECT_EQ(lowering_errors("struct Wrap[T]:\n    v: T\nstruct Node[T]:\n    next: ptr[Node[Wrap[T]]]\n"),
              std::vector<std::string>{
                  "E_HIR_INSTANTIATION_LIMIT at 3:2: type `Node` expands without bound through its fields"});
}

TEST(BuilderWalk, CompletionInternsTheOwnedTypesOfInstantiatedFields) {
    // `Outer[int]` names `Inner[int]` through its field, which analysis never needed.
    const auto program = lowered(
        "struct Inner[T]:\n    v: T\nstruct Outer[T]:\n    i: Inner[T]\n"
        "fn f(o: ptr[Outer[int]]) -> int:\n    return 0\n");
    SymbolId inner{0};
    // A struct type is identified by its definition's symbol and its arguments, so the symbol of
    // `Inner` is needed before `Inner[int]` can be looked up.
    for (const TypeDef& def : program.program.type_defs) {
        if (def.name == "Inner") inner = def.symbol;
    }
    const TypeId integer = type_id(program, integer_type(IntegerType::LegacyInt));
    (void)type_id(program, CanonicalType::Struct{inner, {integer}});
    // The flag records that completion had to extend the type table: only `Outer[int]` is written
    // in the source, and `Inner[int]` follows from its field.
    EXPECT_TRUE(program.instance_types_added);
    // A program whose instances are all known already adds none.
    EXPECT_FALSE(lowered("struct Pair:\n    a: int\nlet p = Pair(a=1)\n").instance_types_added);
}

// ---------------------------------------------------------------------------------------------
// The fact index

TEST(BuilderFacts, IndexKeepsKindsAndDepthsApartAndOrdersDuplicates) {
    // Only the four parts of the lookup key are filled in; the type number is a marker that shows
    // which fact a lookup returned.
    const auto fact = [](std::uint64_t line, std::uint64_t col, std::uint8_t kind, std::uint32_t depth, std::uint32_t ty) {
        HirExpression f;
        f.span = Span{line, col};
        f.expr_kind = kind;
        f.callee_depth = depth;
        f.ty = TypeId{ty};
        return f;
    };
    // The facts are not in line order, so the index cannot rely on the order it is given, except
    // between duplicates, where position decides which is earlier.
    const std::vector<HirExpression> facts = {
        fact(3, 5, 12, 2, 1), fact(3, 5, 17, 1, 2), fact(3, 5, 17, 0, 3),
        fact(3, 5, 17, 0, 4),  // recorded again: the later one answers `latest`
        fact(3, 9, 1, 0, 5),   fact(2, 4, 1, 0, 6), fact(4, 1, 1, 0, 7),
    };
    const FactIndex index(facts);
    // The key is line, column, kind and callee depth. This kind and the two lookups after it share
    // one position and differ only in the last two parts.
    EXPECT_EQ(index.latest({3, 5, 12, 2})->ty, TypeId{1});
    EXPECT_EQ(index.latest({3, 5, 17, 1})->ty, TypeId{2});
    // Facts 3 and 4 have the same key; the later one does not replace the earlier, and both can
    // still be reached.
    EXPECT_EQ(index.latest({3, 5, 17, 0})->ty, TypeId{4});
    EXPECT_EQ(index.earliest({3, 5, 17, 0})->ty, TypeId{3});
    // Kind 12 exists at this position with depth 2, and depth 0 exists with kind 17, but the parts
    // must match together.
    EXPECT_EQ(index.latest({3, 5, 12, 0}), nullptr);
    // Column 6 lies between the recorded 5 and 9; a lookup does not fall back to a near position.
    EXPECT_EQ(index.latest({3, 6, 17, 0}), nullptr);
    // Four facts share column 5 but give it once, and the columns come out in ascending order.
    EXPECT_EQ(index.columns_on_line(3), (std::vector<std::uint64_t>{5, 9}));
    EXPECT_TRUE(index.columns_on_line(7).empty());
}

TEST(BuilderFacts, MissingFactOnAnEmptyLineListsNoColumns) {
    auto source = quarn_test::parse_source("print(1)\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    const ExecutableBuilder b(*checked);
    auto missing = b.fact(quarn_ast::IntLitExpr{1, Span{9, 3}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_string(missing.error()),
              "E_HIR_MISSING_EXPRESSION at 9:3: canonical expression fact is missing (recorded columns on line: [])");
}

TEST(BuilderWalk, AnnotationResolution) {
    auto source = quarn_test::parse_source("struct Pair:\n    a: int\nlet p = Pair(a=1)\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    const ExecutableBuilder b(*checked);
    const quarn_ast::TypeAnnotation pair = quarn_ast::NamedType{"Pair"};
    auto resolved = b.resolve_annotation(pair, {}, Span{1, 1});
    ASSERT_TRUE(resolved.has_value());
    // The annotation holds only a name, so the result has to come from the types the analysis
    // recorded.
    EXPECT_TRUE(checked->type(*resolved).is<CanonicalType::Struct>());
    // A bound name gives its binding; an unbound one is looked up in the table.
    GenericBindings bindings{{"Pair", TypeId{0}}};
    // `Pair` is also a struct in the table, so getting type 0 shows that the bindings are
    // consulted first and can hide a declared type.
    EXPECT_EQ(b.resolve_annotation(pair, bindings, Span{1, 1}).value(), TypeId{0});
    // The annotation made here has no position of its own; the error is placed at the span the
    // caller passes in.
    auto missing = b.resolve_annotation(quarn_ast::NamedType{"Nothing"}, {}, Span{4, 2});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_string(missing.error()), "E_HIR_UNRESOLVED_TYPE at 4:2: type `Nothing` has no canonical TypeId");
}

TEST(BuilderWalk, ResultVariantsAndCallConventionFailures) {
    auto source = quarn_test::parse_source("let n = 1\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    // The literal 1 is the only expression of the source, so the first fact gives a type that is
    // neither an enum nor callable.
    const TypeId integer = checked->expressions.front().ty;
    auto not_enum = result_variants(*checked, integer, Span{2, 3});
    ASSERT_FALSE(not_enum.has_value());
    EXPECT_EQ(to_string(not_enum.error()), "E_HIR_TRY_TYPE at 2:3: try value is not Result");
    const FactIndex facts(checked->expressions);
    const auto& let = std::get<quarn_ast::LetStmt>(source->stmts.front().node);
    // At depth 0 the literal has a fact, so the lookup succeeds and the failure comes from its
    // type.
    auto not_callable = call_convention(*checked, facts, let.value, 0);
    ASSERT_FALSE(not_callable.has_value());
    EXPECT_EQ(not_callable.error().code, "E_HIR_NOT_CALLABLE");
    // At depth 1 no fact is recorded for the same expression, so this fails one step earlier, at
    // the lookup and before any type is examined.
    auto missing = call_convention(*checked, facts, let.value, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "callee expression fact is missing");
}

TEST(BuilderWalk, GenericTargets) {
    EXPECT_EQ(generic_target(quarn_ast::IdentExpr{"f", {}})->name, "f");
    // The form `g[int]`: the target is the name inside, and the type arguments are handed on with
    // it.
    quarn_ast::GenericApplyExpr apply{quarn_ast::IdentExpr{"g", {}}, {quarn_ast::IntType{}}, {}};
    const auto applied = generic_target(apply);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->name, "g");
    EXPECT_EQ(applied->type_args.size(), 1u);
    // A literal names no function, so the result is empty and not an error.
    EXPECT_FALSE(generic_target(quarn_ast::IntLitExpr{1, {}}).has_value());
}

}  // namespace
