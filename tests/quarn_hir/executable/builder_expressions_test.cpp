// Expression, call and place lowering: each syntax form's executable kind and payload, the
// analyser's fact on every node, the three rewrites (negative literals, pointer scaling, `?`
// cleanups), calls resolved by name in the analyser's order, and places with their steps and
// writability.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_support.hpp"

namespace {

using namespace quarn_test::builder;
using quarn_ast::Span;
using quarn_test::AnalysisSetup;

// Returns a reference into `body`, so the lowered program must outlive the result; the tests keep
// it in a named local for that reason. An index past the end throws from `at`, and a statement of
// another kind throws `logic_error`, so a changed statement order ends the test with a message and
// not with a null dereference.
const HirExpr& let_value(const std::vector<HirStatement>& body, std::size_t index) {
    const auto* let = body.at(index).get_if<HirStatement::Let>();
    if (let == nullptr) throw std::logic_error("not a let");
    return let->value;
}

// The first argument of the `print` expression statement at `index`.
const HirExpr& printed(const std::vector<HirStatement>& body, std::size_t index) {
    const auto* statement = body.at(index).get_if<HirStatement::Expr>();
    if (statement == nullptr) throw std::logic_error("not an expression statement");
    // A `print` is recognised only as a host call with at least one argument. Which host call it
    // is does not get checked, so an index that lands on another host call statement would return
    // that call's first argument.
    const auto* call = statement->expr.kind.get_if<HirExprKind::HostCall>();
    if (call == nullptr || call->args.empty()) throw std::logic_error("not a print");
    return call->args.front();
}

// ---------------------------------------------------------------------------------------------
// Literals and operators

TEST(BuilderExpressions, NegativeLiteralFoldsWithTheUnaryFact) {
    // Statement 0 is the `let`, so the two prints sit at indices 1 and 2.
    const auto program = lowered("let n = 3\nprint(-5)\nprint(-n)\n");
    const HirExpr& folded = printed(program.entry, 1);
    EXPECT_EQ(untyped(sketch(folded)), "Int(-5)");
    // `print(` fills columns 1 to 6, so the minus is at column 7 and the digit at column 8. Span
    // 2:7 therefore shows that the folded literal stands at the unary expression and not at its
    // operand.
    EXPECT_EQ(folded.span, (Span{2, 7}));
    EXPECT_EQ(folded.ty, type_id(program, integer_type(IntegerType::I32)));
    // Only a literal operand folds. With a local operand the negation stays a `Unary` node around
    // the read of `n`.
    EXPECT_EQ(untyped(sketch(printed(program.entry, 2))), "Unary(Neg, L0)");
}

// Both functions share one expected shape, because the index is the right operand in `p + i` and
// in `p - i` alike. The builder leaves the pointer on the left and replaces the right operand `i`
// with `i * SizeOf(Pair)`. The size stays a layout query naming the pointee type, so no byte count
// appears in the expectation.
TEST(BuilderExpressions, PointerPlusUsizeIsScaledByThePointeeSize) {
    const auto program = lowered(
        "struct Pair:\n    a: u8\n    b: i64\n"
        "fn walk(p: ptr[Pair], i: usize) -> ptr[Pair]:\n    return p + i\n"
        "fn back(p: ptr[Pair], i: usize) -> ptr[Pair]:\n    return p - i\n",
        AnalysisSetup{Profile::I686None, quarn_hir::kHostedDataLayout});
    // A type's id is its index in the `types` table, so the scan turns the position of the first
    // struct into a `TypeId`. This finds `Pair` because it is the only struct declared; a second
    // struct in the source could make the scan return the wrong one.
    const TypeId pair = program.program.functions.empty() ? TypeId{} : [&] {
        for (std::size_t i = 0; i < program.program.types.size(); ++i) {
            if (program.program.types[i].is<CanonicalType::Struct>()) return TypeId{static_cast<std::uint32_t>(i)};
        }
        return TypeId{};
    }();
    const TypeId usize = type_id(program, integer_type(IntegerType::Usize));
    for (const char* name : {"walk", "back"}) {
        SCOPED_TRACE(name);
        const HirFunction* function = function_named(program, name);
        ASSERT_NE(function, nullptr);
        const auto& ret = *function->body.at(0).get_if<HirStatement::Return>();
        const auto& sum = *ret.value->kind.get_if<HirExprKind::Binary>();
        // The scaled index is read from the right operand, while the operator of the outer node is
        // left unchecked. The subtraction case thus proves the scaling, not the `Sub`.
        const HirExpr& scaled = *sum.rhs;
        EXPECT_EQ(untyped(sketch(scaled)), "Binary(Mul, L1, SizeOf(t" + std::to_string(pair.value) + "))");
        // The invented factor and product: usize, RValue, Copy, at the index, without origins.
        const HirExpr& factor = *scaled.kind.get_if<HirExprKind::Binary>()->rhs;
        // The multiplication and its `SizeOf` factor do not occur in the source, so there is no
        // written expression to take facts from. Both nodes must still carry a complete set, since
        // each expression node has a type, category, ownership and span.
        for (const HirExpr* invented : {&scaled, &factor}) {
            EXPECT_EQ(invented->ty, usize);
            EXPECT_EQ(invented->category, ValueCategory::RValue);
            EXPECT_EQ(invented->ownership, OwnershipAction::Copy);
            // The left operand of the product is the written index `i`, and both invented nodes
            // must repeat its span.
            EXPECT_EQ(invented->span, sum.rhs->kind.get_if<HirExprKind::Binary>()->lhs->span);
            EXPECT_FALSE(invented->allocator_origin || invented->borrow_origin);
        }
    }
}

// Scaling depends on a pointer operand, not on the `usize` type of the right one. Here both
// operands are `usize`, so the sum must keep its plain operands; a rule that looked at the right
// side alone would wrongly multiply the second `i`.
TEST(BuilderExpressions, IntegerArithmeticIsNotScaled) {
    EXPECT_EQ(entry_shape("let i: usize = 2\nlet j = i + i\n"), "Let L0 = Int(2)\nLet L1 = Binary(Add, L0, L0)\n");
}

// A name inside the braces is text within a string literal, yet it has to become a full expression
// node. The literal splits into part 0, the text `n is `, and part 1, the read of `n`.
TEST(BuilderExpressions, InterpolationReadsTheValueWithItsOwnType) {
    const auto program = lowered("let n: u8 = 7\nprint(\"n is {n}\")\n");
    const HirExpr& format = printed(program.entry, 1);
    EXPECT_EQ(untyped(sketch(format)), "Format[\"n is \", L0]");
    const auto& parts = format.kind.get_if<HirExprKind::Format>()->parts;
    const HirExpr& value = *parts.at(1).get_if<HirFormatPart::Expr>()->expr;
    // The part keeps the local's own `u8`; it takes neither the type of the whole string nor a
    // widened integer type.
    EXPECT_EQ(value.ty, type_id(program, integer_type(IntegerType::U8)));
    // The part names a local, hence an lvalue, and it is copied, so printing `n` does not consume
    // it.
    EXPECT_EQ(value.category, ValueCategory::LValue);
    EXPECT_EQ(value.ownership, OwnershipAction::Copy);
    // The read has no position of its own and borrows that of the whole literal.
    EXPECT_EQ(value.span, format.span);
    EXPECT_FALSE(value.allocator_origin || value.borrow_origin);
}

TEST(BuilderExpressions, InterpolationOfGlobalsConstantsAndFunctions) {
    const auto program = lowered(
        "const K: int = 4\nstatic G: bool = true\nfn f() -> int:\n    return 1\nprint(\"{K} {G} {f}\")\n");
    // The constant, the static and the function leave no statements in the entry body, which puts
    // the print at index 0.
    const HirExpr& format = printed(program.entry, 0);
    const auto& parts = format.kind.get_if<HirExprKind::Format>()->parts;
    // The two spaces between the braces are parts of their own: `K`, space, `G`, space, `f`. That
    // gives five parts with the expressions at 0, 2 and 4. The check must stop the test on
    // failure, because the lines below index without bounds checks.
    ASSERT_EQ(parts.size(), 5u);
    const HirExpr& constant = *parts[0].get_if<HirFormatPart::Expr>()->expr;
    const HirExpr& global = *parts[2].get_if<HirFormatPart::Expr>()->expr;
    const HirExpr& function = *parts[4].get_if<HirFormatPart::Expr>()->expr;
    EXPECT_TRUE(constant.kind.is<HirExprKind::Constant>());
    EXPECT_EQ(constant.ty, type_id(program, integer_type(IntegerType::LegacyInt)));
    EXPECT_TRUE(global.kind.is<HirExprKind::Global>());
    EXPECT_EQ(global.ty, type_id(program, CanonicalType::Bool{}));
    EXPECT_TRUE(function.kind.is<HirExprKind::Function>());
    EXPECT_TRUE(program.program.type(function.ty).is<CanonicalType::Function>());
}

// A constant is expanded at each use. The two operands look alike in the sketch but must own
// separate initializer nodes, so the tree never shares a child between two parents.
TEST(BuilderExpressions, EachConstantUseIsItsOwnNode) {
    const auto program = lowered("const K: int = 4\nprint(K + K)\n");
    const auto& sum = *printed(program.entry, 0).kind.get_if<HirExprKind::Binary>();
    EXPECT_EQ(untyped(sketch(*sum.lhs)), untyped(sketch(*sum.rhs)));
    EXPECT_TRUE(sum.lhs->kind.is<HirExprKind::Constant>());
    // This compares the addresses of the initializer nodes, since their contents are equal by
    // design.
    EXPECT_NE(&*sum.lhs->kind.get_if<HirExprKind::Constant>()->value,
              &*sum.rhs->kind.get_if<HirExprKind::Constant>()->value);
    EXPECT_NE(sum.lhs->span, sum.rhs->span);
}

TEST(BuilderExpressions, ConstantInitializerIgnoresLocalsOfThePlaceOfUse) {
    // The constant's `B` is the global, not the local `B` visible where `A` is used.
    const auto program = lowered("static B: int = 1\nconst A: int = B\nfn f() -> int:\n    let B = 9\n    return A\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // Index 0 of the body is `let B = 9`, so the return is at index 1.
    const auto& ret = *f->body.at(1).get_if<HirStatement::Return>();
    // If the initializer were resolved in the scope of the use, the inner node would be a read of
    // the local holding 9 and not a `Global`.
    EXPECT_TRUE(ret.value->kind.get_if<HirExprKind::Constant>()->value->kind.is<HirExprKind::Global>());
}

// ---------------------------------------------------------------------------------------------
// Member calls

TEST(BuilderExpressions, MemberCallsResolveToHostCallsIntrinsicsAndVariants) {
    // The import produces no statement. The module alias disappears too: `fs.read_text` becomes
    // the host call itself, with `s` as its only argument and no receiver.
    EXPECT_EQ(entry_shape("import std.fs as fs\nlet s = \"a\"\nlet t = fs.read_text(s)\n"),
              "Let L0 = String(\"a\")\nLet L1 = HostCall FsReadText[L0]\n");
    // The `native` call is lowered under the `I686None` profile, where the code lives in
    // `kernel_main` and not in entry statements. That is why this half uses `body_shape` and the
    // other `entry_shape`.
    AnalysisSetup native;
    native.profile = Profile::I686None;
    EXPECT_EQ(body_shape("pub fn kernel_main() -> int:\n    native.cpu_hlt()\n    return 0\n", "kernel_main", native),
              "Expr Intrinsic CpuHlt[]\nReturn Int(0) cleanups []\n");
}

// A member call on a struct value calls the field of that name where it lies: the callee reads
// the field without taking it. A struct without such a field is refused by the analysis.
TEST(BuilderExpressions, MemberCallOnAStructCallsItsCallableField) {
    const auto errors = lowering_errors("struct P:\n    x: int\nlet p = P(x=1)\nlet y = p.size()\n");
    ASSERT_EQ(errors.size(), 1u);
    // Only the error code in front of ` at ` is compared, so the position and wording can change
    // without touching this test.
    EXPECT_EQ(errors[0].substr(0, errors[0].find(" at ")), "E_UNKNOWN_FIELD");
    const char* source = "struct P:\n    f: fn(int) -> int\nfn g(p: borrow P) -> int:\n    return p.f(2)\n";
    // The callee is a read of a place: local 0, field 0 at byte offset 0. The `t7` is a type id,
    // so a change to the types this source uses can shift that number.
    EXPECT_EQ(body_shape(source, "g"), "Return CallIndirect(Read(L0.f0@0<t7>), [Int(2)]) cleanups []\n");
    const ExecutableHirProgram program = lowered(source);
    const HirFunction* g = function_named(program, "g");
    ASSERT_TRUE(g != nullptr && !g->body.empty());
    const auto* ret = g->body[0].get_if<HirStatement::Return>();
    ASSERT_TRUE(ret != nullptr && ret->value);
    const auto* call = ret->value->kind.get_if<HirExprKind::CallIndirect>();
    ASSERT_NE(call, nullptr);
    // `p` is only borrowed, so moving the callable out would take a field from a value that `g`
    // does not own. The check excludes just `Move` and leaves the exact non-moving action open.
    EXPECT_NE(call->callee->ownership, OwnershipAction::Move);
}

TEST(BuilderExpressions, VariantsCarryTheirEnumVariantAndDiscriminant) {
    const auto program = lowered("enum Color:\n    Red\n    Green(int)\nlet a = Option[int].Some(1)\nlet b = Color.Red()\n"
                                 "let c = Color.Green(5)\n");
    // The lambda returns a copy of the variant payload, and its index counts entry statements: 0
    // is `a`, 1 is `b`, 2 is `c`. The enum declaration takes no index.
    const auto variant = [&](std::size_t index) { return *let_value(program.entry, index).kind.get_if<HirExprKind::Variant>(); };
    const TypeDef* option = nullptr;
    const TypeDef* color = nullptr;
    // `Option` has an entry in the definition table although the source does not declare it, so
    // both enums can be looked up by name. The pointers refer into `program`.
    for (const TypeDef& def : program.program.type_defs) {
        if (def.name == "Option") option = &def;
        if (def.name == "Color") color = &def;
    }
    ASSERT_TRUE(option != nullptr && color != nullptr);
    // `Some` is the second variant of `Option`. Its id and discriminant are read from the table
    // and not written out here, so the test checks that the node agrees with the definition.
    const auto& some = option->kind.as_enum()->variants.at(1);
    EXPECT_EQ(some.name, "Some");
    EXPECT_EQ(variant(0).enum_symbol, option->symbol);
    EXPECT_EQ(variant(0).variant, some.id);
    EXPECT_EQ(variant(0).discriminant, some.discriminant);
    EXPECT_EQ(variant(0).payloads.size(), 1u);
    const auto& red = color->kind.as_enum()->variants.at(0);
    const auto& green = color->kind.as_enum()->variants.at(1);
    EXPECT_EQ(variant(1).enum_symbol, color->symbol);
    EXPECT_EQ(variant(1).variant, red.id);
    // The discriminants of `Color` follow declaration order: `Red` is 0 and `Green` is 1.
    EXPECT_EQ(variant(1).discriminant, 0u);
    EXPECT_TRUE(variant(1).payloads.empty());
    EXPECT_EQ(variant(2).variant, green.id);
    EXPECT_EQ(variant(2).discriminant, 1u);
}

// ---------------------------------------------------------------------------------------------
// Facts of nodes that share a position

TEST(BuilderFacts, ChainedInvocationsKeepTheirOwnFacts) {
    // All three calls in `f(1)(2)(3)` start at the same place, so a position alone cannot tell
    // their facts apart. If the builder looked facts up by span only, the nodes would end up with
    // the same type. The expected types peel off one arrow per call: `f(1)` is a function
    // returning a function, `f(1)(2)` is `fn(int) -> int`, and the whole is `int`.
    const auto program = lowered(
        "fn g(x: int) -> int:\n    return x\n"
        "fn h(x: int) -> fn(int) -> int:\n    return g\n"
        "fn f(x: int) -> fn(int) -> fn(int) -> int:\n    return h\n"
        "let r = f(1)(2)(3)\n");
    const HirExpr& outer = let_value(program.entry, 0);
    const HirExpr& middle = *outer.kind.get_if<HirExprKind::CallIndirect>()->callee;
    const HirExpr& inner = *middle.kind.get_if<HirExprKind::CallIndirect>()->callee;
    // Only the innermost call names a function and is direct. The other two call the result of an
    // expression and are indirect.
    EXPECT_EQ(untyped(sketch(outer)), "CallIndirect(CallIndirect(Call(s4, [Int(1)]), [Int(2)]), [Int(3)])");
    const TypeId integer = type_id(program, integer_type(IntegerType::LegacyInt));
    // The inner function type needs its id first, because the curried type refers to it by id.
    const TypeId int_to_int = type_id(program, CanonicalType::Function{quarn_ast::CallConvention::Quarn, {integer}, integer});
    const TypeId curried =
        type_id(program, CanonicalType::Function{quarn_ast::CallConvention::Quarn, {integer}, int_to_int});
    EXPECT_EQ(inner.ty, curried);
    EXPECT_EQ(middle.ty, int_to_int);
    EXPECT_EQ(outer.ty, integer);
    // The equal spans are the premise of this test; without them the type checks above would prove
    // nothing about shared positions.
    EXPECT_EQ(inner.span, outer.span);
    EXPECT_EQ(outer.kind.get_if<HirExprKind::CallIndirect>()->convention, quarn_ast::CallConvention::Quarn);
}

TEST(BuilderFacts, MissingFactListsTheRecordedColumnsOfItsLine) {
    // Column 7 is the opening bracket of the empty list, for which no fact is recorded. The
    // builder reports this as an error and names the columns that do have facts on that line, so a
    // wrong lookup position can be told from an absent fact.
    EXPECT_EQ(lowering_errors("print([])\n"),
              std::vector<std::string>{"E_HIR_MISSING_EXPRESSION at 1:7: canonical expression fact is missing "
                                       "(recorded columns on line: [2])"});
}

// ---------------------------------------------------------------------------------------------
// Calls by name

TEST(BuilderCalls, BuiltInsLocalsTypesAndFunctions) {
    struct Case {
        std::string source;  // the last statement is `let r = ...`
        std::string expected;
    };
    // The expected strings depend on this prelude. Symbols are numbered in declaration order, with
    // `Point` as `s2`, `Pair` as `s3` and `f` as `s4`, so a declaration inserted before `f`
    // changes the `Call(s4, [])` case.
    const std::string prelude =
        "struct Point:\n    x: int\n    y: int\nstruct Pair:\n    a: u8\n    b: i64\n"
        "fn f() -> int:\n    return 1\n";
    const std::vector<Case> cases = {
        {"let r = len([1, 2])\n", "Length(List[Int(1), Int(2)])"},
        {"let r = size_of(Pair)\n", "SizeOf(t"},
        {"let r = align_of(Pair)\n", "AlignOf(t"},
        // Named arguments pair up in field declaration order, whatever order they are written in.
        {"let r = Point(y=2, x=1)\n", "StructInit(s2, {f0: Int(1), f1: Int(2)})"},
        // An int local named like the function does not hide the function from a call.
        {"let f = 3\nlet r = f()\n", "Call(s4, [])"},
        {"let k = fn[](x: int) -> int:\n    return x\nlet r = k(2)\n", "CallIndirect(L1, [Int(2)])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto program = lowered(prelude + c.source);
        ASSERT_FALSE(program.entry.empty());
        // Some cases need a helper statement first, so the statement under test is the last one
        // and not the one at index 0.
        const auto* let = program.entry.back().get_if<HirStatement::Let>();
        ASSERT_NE(let, nullptr);
        // Only the start of the sketch is compared. This lets `SizeOf(t` and `AlignOf(t` leave the
        // type number open, and it also means that text after any expected string goes unnoticed.
        // In the closure case `k` is `L1`, because the closure's parameter `x` already took `L0`.
        EXPECT_EQ(untyped(sketch(let->value)).substr(0, c.expected.size()), c.expected);
    }
}

TEST(BuilderCalls, CallableLocalsCarryTheirConventionAndAnLValueCallee) {
    AnalysisSetup native;
    native.profile = Profile::I686None;
    const auto program = lowered(
        "extern \"C\" fn ext(x: i32) -> i32\n"
        "pub fn kernel_main() -> int:\n"
        "    let h = ext\n    let a = h(1)\n"
        "    let k = fn[](x: int) -> int:\n        return x\n"
        "    let b = k(2)\n    return 0\n",
        native);
    const HirFunction* main = function_named(program, "kernel_main");
    ASSERT_NE(main, nullptr);
    // `h` holds an `extern "C"` function, and the call goes through the local. The C convention
    // must therefore reach the call by way of the local's type, since the call itself names no
    // extern function.
    const auto& c_call = *let_value(main->body, 1).kind.get_if<HirExprKind::CallIndirect>();
    EXPECT_EQ(c_call.convention, quarn_ast::CallConvention::C);
    // Index 3 here counts statements, where 3 is `let b`. The `locals.at(3)` further down counts
    // locals, where 3 is `k`, as the closure's parameter takes a slot but no statement.
    const auto& closure_call = *let_value(main->body, 3).kind.get_if<HirExprKind::CallIndirect>();
    EXPECT_EQ(closure_call.convention, quarn_ast::CallConvention::Quarn);
    EXPECT_EQ(closure_call.callee->category, ValueCategory::LValue);
    EXPECT_EQ(closure_call.callee->ownership, OwnershipAction::Copy);
    // The callee is a bare name with no node of its own in the written call, so it gets the
    // position of the call.
    EXPECT_EQ(closure_call.callee->span, let_value(main->body, 3).span);
    // h, a, the closure's parameter, then k.
    EXPECT_EQ(main->locals.at(3).name, "k");
    EXPECT_EQ(closure_call.callee->ty, main->locals.at(3).ty);
}

TEST(BuilderCalls, TaskAddressComesFromTheResolvedAddress) {
    AnalysisSetup native;
    native.profile = Profile::I686None;
    const auto program = lowered(
        "pub fn worker() -> int:\n    return 0\n"
        "pub fn kernel_main() -> int:\n    let t = task_address(worker)\n    return 0\n",
        native);
    const HirFunction* main = function_named(program, "kernel_main");
    ASSERT_NE(main, nullptr);
    // The argument names a function and is not evaluated: the node holds the symbol of `worker`,
    // and no call or function value appears. The type arguments are empty because `worker` is not
    // generic.
    const auto& address = *let_value(main->body, 0).kind.get_if<HirExprKind::TaskAddress>();
    EXPECT_EQ(address.symbol, function_named(program, "worker")->symbol);
    EXPECT_TRUE(address.type_args.empty());
}

TEST(BuilderCalls, LenLowersOnlyItsFirstArgument) {
    // Analysis refuses a second argument; the builder on its own still reads only the first. The
    // second argument stands where no fact is recorded, so lowering it would fail.
    auto source = quarn_test::parse_source("let a = [1]\nprint(len(a))\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    ExecutableBuilder b(*checked);
    // A scope must be open before the locals are defined. `a` is defined first and becomes `L0`,
    // `b` becomes `L1`, which is how the final check tells the two arguments apart.
    b.push_scope();
    const TypeId list = checked->expressions.front().ty;
    b.define_local("a", list, false, Span{1, 5});
    b.define_local("b", list, false, Span{1, 5});
    // The written argument `a`, then a `b` where nothing was recorded.
    const auto& print = std::get<quarn_ast::CallExpr>(std::get<quarn_ast::ExprStmt>(source->stmts.back().node).expr.node);
    const auto& len = std::get<quarn_ast::CallExpr>(print.args.at(0).node);
    std::vector<quarn_ast::Expr> args;
    args.push_back(len.args.at(0));
    args.push_back(quarn_ast::IdentExpr{"b", Span{40, 1}});
    auto kind = b.call("len", {}, args, {}, len.span);
    ASSERT_TRUE(kind.has_value()) << to_string(kind.error());
    const auto* length = kind->get_if<HirExprKind::Length>();
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(untyped(sketch(*length->operand)), "L0");
}

TEST(BuilderCalls, LayoutQueryNeedsATypeName) {
    auto source = quarn_test::parse_source("struct Pair:\n    a: int\nprint(size_of(Pair))\nlet o = Option[int].Some(1)\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    ExecutableBuilder b(*checked);
    b.push_scope();
    std::vector<quarn_ast::Expr> literal;
    literal.push_back(quarn_ast::IntLitExpr{4, Span{3, 15}});
    // The literal 4 takes the position of `Pair` at 3:15, but the error is expected at 3:7, the
    // start of the `size_of` call.
    auto kind = b.call("size_of", {}, literal, {}, Span{3, 7});
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(to_string(kind.error()), "E_HIR_LAYOUT_TYPE at 3:7: validated layout query lost its canonical type");
    // A generic application of a struct name is read as the written instance.
    std::vector<quarn_ast::Expr> applied;
    // `Option[int]` is the instance used in the last line of the source.
    applied.push_back(quarn_ast::GenericApplyExpr{quarn_ast::IdentExpr{"Option", {}}, {quarn_ast::IntType{}}, {}});
    auto option = b.call("align_of", {}, applied, {}, Span{3, 7});
    ASSERT_TRUE(option.has_value()) << to_string(option.error());
    const auto* layout = option->get_if<HirExprKind::Layout>();
    ASSERT_NE(layout, nullptr);
    // `size_of` and `align_of` share one node kind, and this flag separates them.
    EXPECT_TRUE(layout->align);
    const auto* enumeration = checked->type(layout->ty).get_if<CanonicalType::Enum>();
    ASSERT_NE(enumeration, nullptr);
    // One type argument shows that the query refers to the instance `Option[int]` and not to the
    // bare enum.
    EXPECT_EQ(enumeration->args.size(), 1u);
}

TEST(BuilderCalls, StructInitializerWithoutAFieldFails) {
    auto source = quarn_test::parse_source("struct P:\n    x: int\n    y: int\nlet p = P(x=1, y=2)\n");
    ASSERT_TRUE(source.has_value());
    auto checked = quarn_hir::analyze(*source, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(checked.has_value());
    ExecutableBuilder b(*checked);
    b.push_scope();
    // The written call with its `y` argument left out.
    const auto& let = std::get<quarn_ast::LetStmt>(source->stmts.back().node);
    const auto& invoke = std::get<quarn_ast::InvokeExpr>(let.value.node);
    std::vector<quarn_ast::NamedArgument> named;
    // The source itself is complete and passes analysis; only the argument list handed to the
    // builder is cut down to `x=1`. This reaches the builder's own field check, which a written
    // call without `y` would not get to.
    named.push_back(invoke.named_args.at(0));
    auto kind = b.call("P", {}, {}, named, Span{4, 9});
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(to_string(kind.error()), "E_HIR_MISSING_FIELD at 4:9: validated struct initializer lost a field");
    // The name matches no built-in, local, type or function, so the lookup runs out of candidates
    // and must report an error rather than produce a node.
    auto unknown = b.call("nothing", {}, {}, {}, Span{4, 9});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(to_string(unknown.error()), "E_HIR_UNRESOLVED_CALL at 4:9: call `nothing` has no resolved canonical identity");
}

// ---------------------------------------------------------------------------------------------
// Places

TEST(BuilderPlaces, StepsOffsetsStridesAndWritability) {
    struct Case {
        std::string function;
        std::string expected;  // the place read by the function's return value
    };
    // The offsets follow from a layout where `i64` is aligned to 4: `a` is at 0, `b` at 4, and
    // `Pair` takes 12 bytes. In `Outer`, `q` starts at 12, so `o.q.b` lies at 12 + 4 = 16. For
    // `p[i].b` with `i` = 2 the offset is 2 * 12 + 4 = 28.
    const std::string source =
        "struct Pair:\n    a: u8\n    b: i64\n"
        "struct Outer:\n    p: Pair\n    q: Pair\n"
        "fn chain(o: Outer) -> i64:\n    return o.q.b\n"
        "fn element(p: ptr[Pair], i: usize) -> u8:\n    return p[i].a\n"
        "fn constant(p: const_ptr[Pair], i: usize) -> i64:\n    return p[i].b\n"
        "fn through(p: ptr[Pair]) -> i64:\n    return p.b\n"
        "fn through_const(p: const_ptr[Pair]) -> i64:\n    return p.b\n"
        "fn deref(p: ptr[i64]) -> i64:\n    return *p\n"
        "fn deref_const(p: const_ptr[i64]) -> i64:\n    return *p\n"
        "fn text(s: str) -> int:\n    return s[0]\n"
        "fn view(s: slice[u8]) -> u8:\n    return s[0]\n"
        "fn mut_view(s: mut_slice[u8]) -> u8:\n    return s[0]\n"
        "fn text_view(s: StringView) -> u8:\n    return s[0]\n"
        "fn array(a: array[Pair, 3], i: usize) -> u8:\n    return a[i].a\n";
    const auto program = lowered(source);
    // In the expected text a bare `L0` is a local as base and `(L0)` an expression as base, `@`
    // gives a field's byte offset, `*` an index stride, and a trailing `mut` marks a writable
    // place. Field ids run on across structs: `Pair` has `f0` and `f1`, so the fields of `Outer`
    // are `f2` and `f3`.
    const std::vector<Case> cases = {
        // A local base with two field steps in source order.
        {"chain", "L0.f3@12<t>.f1@4<t> mut"},
        // An expression base, the pointee's stride, writable through a mutable pointer.
        {"element", "(L0)[L1]*12<t>.f0@0<t> mut"},
        {"constant", "(L0)[L1]*12<t>.f1@4<t>"},
        // A field through a pointer: the pointer type is the owner, no dereference step.
        {"through", "L0.f1@4<t> mut"},
        {"through_const", "L0.f1@4<t>"},
        {"deref", "(L0) mut"},
        {"deref_const", "(L0)"},
        // A legacy string byte: U8 of size 1, not writable.
        {"text", "(L0)[Int(0)]*1<t>"},
        // An element of an immutable slice is not writable.
        {"view", "L0[Int(0)]*1<t>"},
        {"mut_view", "L0[Int(0)]*1<t> mut"},
        // A view's bytes are never written.
        {"text_view", "L0[Int(0)]*1<t>"},
        {"array", "L0[L1]*12<t>.f0@0<t> mut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const HirFunction* function = function_named(program, c.function);
        ASSERT_NE(function, nullptr);
        const auto& ret = *function->body.at(0).get_if<HirStatement::Return>();
        const auto* read = ret.value->kind.get_if<HirExprKind::Read>();
        ASSERT_NE(read, nullptr);
        std::string shape = untyped(sketch(read->place));
        // Owner and element types are checked below; here only their presence.
        std::string normalised;
        // Each type in angle brackets is reduced to `<t>`, so `L0.f1@4<t9>` becomes `L0.f1@4<t>`.
        // The inner loop stops just before the closing bracket, which the next round of the outer
        // loop then copies.
        for (std::size_t i = 0; i < shape.size(); ++i) {
            normalised += shape[i];
            if (shape[i] == '<') {
                normalised += 't';
                while (i + 1 < shape.size() && shape[i + 1] != '>') ++i;
            }
        }
        EXPECT_EQ(normalised, c.expected);
    }
    // Owners: the struct for a field of a struct value, the pointer type through a pointer.
    const auto field_owner = [&](const char* name, std::size_t step) {
        // `step` counts projections from the base outwards: in `chain`, step 0 is the access to
        // `q`, whose owner is `Outer`.
        const auto& ret = *function_named(program, name)->body.at(0).get_if<HirStatement::Return>();
        return ret.value->kind.get_if<HirExprKind::Read>()->place.projections.at(step).get_if<HirProjection::Field>()->owner;
    };
    EXPECT_EQ(field_owner("through", 0), function_named(program, "through")->params.at(0).ty);
    EXPECT_TRUE(program.program.type(field_owner("chain", 0)).is<CanonicalType::Struct>());
    const auto& text = *function_named(program, "text")->body.at(0).get_if<HirStatement::Return>();
    const auto& byte = *text.value->kind.get_if<HirExprKind::Read>()->place.projections.at(0).get_if<HirProjection::Index>();
    EXPECT_EQ(byte.element, type_id(program, integer_type(IntegerType::U8)));
    // The read keeps the fact's type, while the place's element is the byte.
    EXPECT_EQ(text.value->ty, type_id(program, integer_type(IntegerType::I32)));
}

TEST(BuilderPlaces, StoresThroughPlacesCarryNoCleanup) {
    const auto program = lowered(
        "struct Pair:\n    a: u8\n    b: i64\n"
        "fn set(p: ptr[Pair], i: usize):\n    p[i].b = 4\n    *p = Pair(a=1, b=2)\n");
    const HirFunction* set = function_named(program, "set");
    ASSERT_NE(set, nullptr);
    // The two stores cover both kinds of target: `p[i].b` has an index and a field step, while
    // `*p` writes the whole struct through the pointer without any step.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* assign = set->body.at(i).get_if<HirStatement::Assign>();
        ASSERT_NE(assign, nullptr);
        // A store through a raw pointer replaces the old value without cleaning it up first, for
        // the single field and for the whole `Pair` alike.
        EXPECT_FALSE(assign->cleanup.has_value());
        EXPECT_TRUE(assign->place.is_mutable);
    }
}

}  // namespace
