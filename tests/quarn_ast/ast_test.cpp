/*
 * Checks that syntax tree nodes behave as plain values: they report their kind and source
 * position, types compare by structure, copies own their subtrees, and positions sort by line and
 * column. The two span tests build nodes in the order of their kind numbers and derive each
 * expected column from the row index, so one loop can check kind and position together. The copy
 * tests change one tree and then look at the other, which would show a child shared between them.
 */
#include "quarn_ast/ast.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace quarn_ast;

namespace {

Expr ident(const char* name, std::uint64_t line, std::uint64_t col) {
    return IdentExpr{name, {line, col}};
}

TypeAnnotation int_ty() { return IntType{}; }

}  // namespace

// Every expression variant reports its own span, never one of its children's.
TEST(ExprSpan, EachVariantGivesItsOwnSpan) {
    const Expr inner = ident("inner", 99, 99);
    std::vector<Stmt> body{Stmt{ExprStmt{ident("in_body", 98, 98)}}};
    // Row order must follow the alternatives of Expr::Node, and the column must equal the row
    // index: the unit literal is row 0 at column 0, the bitcast row 23 at column 23. A variant
    // inserted in the middle needs its row there and new columns for the rows after it.
    const std::vector<Expr> cases = {
        UnitLitExpr{{1, 0}},
        IntLitExpr{7, {1, 1}},
        FloatLitExpr{1.5, {1, 2}},
        BoolLitExpr{true, {1, 3}},
        StrLitExpr{"s", {1, 4}},
        BytesLitExpr{{1, 2}, {1, 5}},
        FStrExpr{{FStrLiteral{"a"}}, {1, 6}},
        NullLitExpr{{1, 7}},
        IdentExpr{"x", {1, 8}},
        ListExpr{{inner}, {1, 9}},
        BinaryExpr{inner, BinOp::Add, inner, {1, 10}},
        UnaryExpr{UnaryOp::Neg, inner, {1, 11}},
        CallExpr{"f", {inner}, {1, 12}},
        IndexExpr{inner, inner, {1, 13}},
        MemberExpr{inner, "p", {1, 14}},
        MemberCallExpr{inner, "m", {inner}, {1, 15}},
        GenericApplyExpr{inner, {int_ty()}, {1, 16}},
        InvokeExpr{inner, {inner}, {NamedArgument{"n", inner, {97, 97}}}, {1, 17}},
        BorrowExpr{true, inner, {1, 18}},
        TryExpr{inner, {1, 19}},
        DropExpr{inner, {1, 20}},
        ClosureExpr{{}, {}, InferredType{}, body, {1, 21}},
        CastExpr{inner, int_ty(), {1, 22}},
        BitcastExpr{inner, int_ty(), {1, 23}},
    };
    // A new expression variant without a row fails here, before the loop compares kinds with
    // shifted indexes.
    ASSERT_EQ(cases.size(), std::variant_size_v<Expr::Node>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].kind()), i);
        EXPECT_EQ(cases[i].span(), (Span{1, i})) << "variant " << i;
    }
}

// An expression statement takes its expression's position; every other statement its own.
TEST(StmtSpan, ExpressionStatementUsesItsExpression) {
    const Expr e = ident("x", 5, 9);
    // ExprStmt is given no position of its own, so {5, 9} can only come from the expression inside
    // it.
    const Stmt s = ExprStmt{e};
    EXPECT_EQ(s.span(), (Span{5, 9}));
    EXPECT_EQ(s.kind(), StmtKind::Expr);

    const std::vector<Stmt> own = {
        ComptimeStmt{{}, {2, 1}},
        LetStmt{false, "a", InferredType{}, e, {2, 2}},
        AssignStmt{"a", e, {2, 3}},
        StoreStmt{e, e, {2, 4}},
        FnDefStmt{false, FunctionKind::Normal, std::nullopt, CallConvention::Quarn, "f", {}, {},
                  UnitType{}, {}, {2, 5}},
        ReturnStmt{std::nullopt, {2, 6}},
        IfStmt{e, {}, std::nullopt, {2, 7}},
        WhileStmt{e, {}, {2, 8}},
        ForStmt{"i", e, {}, {2, 9}},
        ImportStmt{"m", "m", {2, 10}},
        StructDefStmt{false, false, Repr::Quarn, "S", {}, {}, {2, 11}},
        EnumDefStmt{false, "E", {}, {}, {2, 12}},
        MatchStmt{MatchMode::Move, e, {}, {2, 13}},
        DeferStmt{{}, {}, {2, 14}},
        BreakStmt{{2, 15}},
        ContinueStmt{{2, 16}},
        ConstStmt{false, "C", int_ty(), e, {2, 17}},
        StaticStmt{false, true, "S", int_ty(), std::nullopt, {2, 18}},
    };
    for (std::size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(own[i].kind()), i);
        EXPECT_EQ(own[i].span(), (Span{2, i + 1})) << "variant " << i;
    }
}

// Equality looks at the variant and its contents as written. The name "int" does not equal
// IntType, "Foo" differs from "foo" and from "Foo " with a trailing blank, and an empty argument
// list on a generic type does not turn it into a named type.
TEST(TypeAnnotationEq, StructuralWithoutCanonicalisation) {
    const auto list_of = [](TypeAnnotation t) { return TypeAnnotation{ListType{std::move(t)}}; };
    const auto fn = [](CallConvention c, std::vector<TypeAnnotation> ps, TypeAnnotation r) {
        return TypeAnnotation{FunctionType{c, std::move(ps), std::move(r)}};
    };
    struct Case {
        TypeAnnotation a;
        TypeAnnotation b;
        bool equal;
    };
    // Unequal rows mostly differ in one respect, such as mutability, argument order, calling
    // convention or return type, so a failure points to the part that was not compared. 4294967295
    // is the largest 32-bit unsigned value and checks array lengths at both ends of that range.
    const Case cases[] = {
        {IntType{}, IntType{}, true},
        {IntType{}, I64Type{}, false},
        {InferredType{}, InferredType{}, true},
        {NamedType{"int"}, IntType{}, false},
        {NamedType{"Foo"}, NamedType{"Foo"}, true},
        {NamedType{"Foo"}, NamedType{"foo"}, false},
        {NamedType{"Foo"}, NamedType{"Foo "}, false},
        {GenericType{"M", {}}, NamedType{"M"}, false},
        {GenericType{"M", {}}, GenericType{"M", {}}, true},
        {GenericType{"M", {int_ty()}}, GenericType{"M", {int_ty(), int_ty()}}, false},
        {GenericType{"M", {int_ty(), BoolType{}}}, GenericType{"M", {int_ty(), BoolType{}}}, true},
        {GenericType{"M", {int_ty(), BoolType{}}}, GenericType{"M", {BoolType{}, int_ty()}}, false},
        {list_of(int_ty()), list_of(int_ty()), true},
        {list_of(int_ty()), list_of(list_of(int_ty())), false},
        {list_of(int_ty()), SliceType{int_ty()}, false},
        {PointerType{U8Type{}}, ConstPointerType{U8Type{}}, false},
        {SliceType{U8Type{}}, MutSliceType{U8Type{}}, false},
        {BorrowType{false, int_ty()}, BorrowType{false, int_ty()}, true},
        {BorrowType{false, int_ty()}, BorrowType{true, int_ty()}, false},
        {ArrayType{U8Type{}, 0}, ArrayType{U8Type{}, 4294967295u}, false},
        {ArrayType{U8Type{}, 4294967295u}, ArrayType{U8Type{}, 4294967295u}, true},
        {ArrayType{U8Type{}, 4}, ArrayType{I8Type{}, 4}, false},
        {fn(CallConvention::Quarn, {int_ty()}, UnitType{}),
         fn(CallConvention::C, {int_ty()}, UnitType{}), false},
        {fn(CallConvention::C, {int_ty()}, UnitType{}),
         fn(CallConvention::C, {int_ty()}, UnitType{}), true},
        {fn(CallConvention::C, {int_ty()}, UnitType{}),
         fn(CallConvention::C, {int_ty()}, BoolType{}), false},
        {fn(CallConvention::C, {}, UnitType{}), fn(CallConvention::C, {int_ty()}, UnitType{}),
         false},
        {ClosureType{{int_ty()}, BoolType{}}, ClosureType{{int_ty()}, BoolType{}}, true},
        {ClosureType{{}, BoolType{}}, ClosureType{{int_ty()}, BoolType{}}, false},
        {ClosureType{{int_ty()}, BoolType{}}, fn(CallConvention::Quarn, {int_ty()}, BoolType{}),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << "variants " << c.a.node.index() << " and " << c.b.node.index();
        // Equality must be symmetric, so the operands are also compared the other way round.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// A copy owns its own subtree: changing it leaves the source alone and the reverse.
TEST(DeepCopy, CopiesAreIndependent) {
    Expr source = BinaryExpr{IntLitExpr{std::numeric_limits<std::int64_t>::min(), {1, 1}},
                             BinOp::Sub, ident("y", 1, 5), {1, 3}};
    Expr copy = clone(source);
    auto& copy_bin = std::get<BinaryExpr>(copy.node);
    // Two kinds of change are tried on the copy: editing a node in place and replacing a whole
    // child.
    std::get<IntLitExpr>(copy_bin.left->node).value = 5;
    copy_bin.right = Expr{ident("z", 2, 2)};

    const auto& src_bin = std::get<BinaryExpr>(source.node);
    EXPECT_EQ(std::get<IntLitExpr>(src_bin.left->node).value, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<IdentExpr>(src_bin.right->node).name, "y");
    // Different addresses show that the children are separate objects, not merely equal ones.
    EXPECT_NE(src_bin.left.get(), copy_bin.left.get());

    TypeAnnotation t = FunctionType{CallConvention::C, {PointerType{U8Type{}}}, UnitType{}};
    // Plain copy construction must be as deep as clone().
    TypeAnnotation u = t;
    EXPECT_EQ(t, u);
    std::get<FunctionType>(u.node).ret = TypeAnnotation{BoolType{}};
    EXPECT_NE(t, u);
    EXPECT_EQ(std::get<FunctionType>(t.node).ret->kind(), TypeKind::Unit);
}

// A Box child can be replaced by a payload, by a node, or by a part of its own subtree.
TEST(DeepCopy, ReplacingBoxedChildren) {
    // Builds -(!x), with the outer operator at column 1, the inner at 2 and the name at 3.
    Expr e = UnaryExpr{UnaryOp::Neg, UnaryExpr{UnaryOp::Not, IdentExpr{"x", {1, 3}}, {1, 2}}, {1, 1}};
    auto& outer = std::get<UnaryExpr>(e.node);
    // Hoist the grandchild over the child: the source of the assignment lives inside the target.
    outer.expr = std::get<UnaryExpr>(outer.expr->node).expr;
    // The tree is now -x. ASSERT is used because std::get in the next check would throw on another
    // variant.
    ASSERT_EQ(outer.expr->kind(), ExprKind::Ident);
    EXPECT_EQ(std::get<IdentExpr>(outer.expr->node).name, "x");
    outer.expr = IntLitExpr{4, {2, 2}};
    EXPECT_EQ(outer.expr->span(), (Span{2, 2}));
    const Expr replacement = BoolLitExpr{true, {3, 3}};
    outer.expr = replacement;
    EXPECT_EQ(outer.expr->kind(), ExprKind::BoolLit);
    // Assigning from a named node copies it, so the replacement still holds its value.
    EXPECT_EQ(replacement.kind(), ExprKind::BoolLit);
}

TEST(SpanOrder, LineFirstThenColumn) {
    EXPECT_LT((Span{1, 9}), (Span{2, 1}));
    EXPECT_LT((Span{2, 1}), (Span{2, 2}));
    // The positions compare as numbers: as text, "1000001" would sort before "999999".
    EXPECT_GT((Span{1000001, 1}), (Span{999999, 80}));
    EXPECT_EQ((Span{3, 4}), (Span{3, 4}));
    EXPECT_NE((Span{3, 4}), (Span{4, 3}));
}
