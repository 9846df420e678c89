// The one traversal of the executable program: a body that holds every statement kind and every
// expression kind with children, whose leaves are numbered integer literals, is walked by
// visitors that record what they meet; the order is the one the walk promises, the hooks come
// where they belong, an observer sees each node before and after its children, and a failing
// visitor ends the walk at its first failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <expected>
#include <string>
#include <vector>

#include "quarn_hir/executable/walk.hpp"
#include "tests/quarn_hir/executable/monomorph_support.hpp"

namespace quarn_test::mono {
namespace {

const TypeId kInt{1};

HirExpr leaf(std::int64_t n) { return int_lit(n, kInt); }

Box<HirExpr> boxed(HirExpr e) { return Box<HirExpr>(std::move(e)); }

HirBlock cleanup(std::int64_t n) { return HirBlock{{expr_statement(leaf(n))}}; }

// A place with an expression base and an index projection between two field projections.
HirPlace indexed_place(std::int64_t base, std::int64_t index) {
    HirPlace place;
    place.base = HirPlaceBase::Expr{boxed(leaf(base))};
    place.projections.push_back(HirProjection::Field{FieldId{1}, kInt, kInt, 0});
    place.projections.push_back(HirProjection::Index{boxed(leaf(index)), kInt, 0});
    place.projections.push_back(HirProjection::EnumPayload{VariantId{2}, 0, kInt, 0});
    place.ty = kInt;
    return place;
}

// Every expression kind that has children, leaves numbered in the walk's order from `n` on.
std::vector<HirExpr> expressions(std::int64_t& n) {
    using K = HirExprKind;
    std::vector<HirExpr> out;
    out.push_back(make_expr(K::Length{boxed(leaf(n++))}, kInt));
    out.push_back(make_expr(K::Unary{quarn_ast::UnaryOp::Neg, boxed(leaf(n++))}, kInt));
    out.push_back(make_expr(K::Cast{boxed(leaf(n++)), kInt}, kInt));
    out.push_back(make_expr(K::Bitcast{boxed(leaf(n++)), kInt}, kInt));
    out.push_back(make_expr(K::Constant{boxed(leaf(n++)), SymbolId{9}}, kInt));
    {
        HirExpr lhs = leaf(n++);
        HirExpr rhs = leaf(n++);
        out.push_back(make_expr(K::Binary{quarn_ast::BinOp::Add, boxed(std::move(lhs)), boxed(std::move(rhs))}, kInt));
    }
    {
        HirExpr a = leaf(n++);
        HirExpr b = leaf(n++);
        out.push_back(call_expr(SymbolId{3}, {kInt}, {std::move(a), std::move(b)}, kInt));
    }
    {
        HirExpr callee = leaf(n++);
        HirExpr arg = leaf(n++);
        out.push_back(make_expr(K::CallIndirect{boxed(std::move(callee)), {std::move(arg)}, quarn_ast::CallConvention::Quarn},
                                kInt));
    }
    out.push_back(make_expr(K::List{{leaf(n), leaf(n + 1)}}, kInt));
    n += 2;
    out.push_back(make_expr(K::Intrinsic{HirIntrinsic{}, {leaf(n++)}}, kInt));
    out.push_back(make_expr(K::HostCall{HostCapabilityId{}, {leaf(n++)}}, kInt));
    out.push_back(make_expr(K::Variant{{leaf(n++)}, SymbolId{4}, VariantId{1}, 0}, kInt));
    {
        K::Format format;
        format.parts.push_back(HirFormatPart::Literal{"x="});
        format.parts.push_back(HirFormatPart::Expr{boxed(leaf(n++))});
        out.push_back(make_expr(std::move(format), kInt));
    }
    {
        K::StructInit init;
        init.fields.emplace_back(FieldId{1}, leaf(n++));
        init.fields.emplace_back(FieldId{2}, leaf(n++));
        out.push_back(make_expr(std::move(init), kInt));
    }
    out.push_back(make_expr(K::Read{indexed_place(n, n + 1)}, kInt));
    n += 2;
    out.push_back(make_expr(K::Borrow{indexed_place(n, n + 1), true}, kInt));
    n += 2;
    {
        HirExpr operand = leaf(n++);
        HirBlock first = cleanup(n++);
        HirBlock second = cleanup(n++);
        out.push_back(make_expr(K::Try{boxed(std::move(operand)), {std::move(first), std::move(second)}, VariantId{}, VariantId{}},
                                kInt));
    }
    {
        HirPlace place = indexed_place(n, n + 1);
        n += 2;
        out.push_back(make_expr(K::Drop{std::move(place), {expr_statement(leaf(n++))}}, kInt));
    }
    {
        K::Closure closure;
        closure.captures.push_back(HirCapture{at(1, 1), LocalId{7}, kInt, quarn_ast::CaptureMode::Move});
        closure.params.push_back(make_local("p", 8, kInt, true));
        closure.result = kInt;
        closure.body.push_back(expr_statement(leaf(n++)));
        closure.drops.push_back(expr_statement(leaf(n++)));
        out.push_back(make_expr(std::move(closure), kInt));
    }
    return out;
}

// Every statement kind, then an expression statement of every expression kind.
std::vector<HirStatement> body(std::int64_t& n) {
    using S = HirStatement;
    std::vector<HirStatement> out;
    out.push_back(S::Let{LocalId{0}, leaf(n++), at(1, 1)});
    {
        HirPlace place = indexed_place(n, n + 1);
        n += 2;
        HirExpr value = leaf(n++);
        out.push_back(S::Assign{std::move(place), std::move(value), cleanup(n++), at(1, 1)});
    }
    {
        HirExpr value = leaf(n++);
        HirBlock first = cleanup(n++);
        out.push_back(S::Return{std::move(value), {std::move(first)}, at(1, 1)});
    }
    {
        HirExpr condition = leaf(n++);
        std::vector<HirStatement> then_body{expr_statement(leaf(n++))};
        std::vector<HirStatement> else_body{expr_statement(leaf(n++))};
        out.push_back(S::If{std::move(condition), std::move(then_body), std::move(else_body), at(1, 1)});
    }
    {
        HirExpr condition = leaf(n++);
        out.push_back(S::While{std::move(condition), {expr_statement(leaf(n++))}, at(1, 1)});
    }
    {
        HirExpr iterable = leaf(n++);
        out.push_back(S::For{make_local("item", 1, kInt, false), std::move(iterable), {expr_statement(leaf(n++))}, at(1, 1)});
    }
    {
        S::Match match;
        match.scrutinee = leaf(n++);
        for (int arm = 0; arm < 2; ++arm) {
            HirMatchArm each;
            each.bindings.push_back(make_local("b", 2 + static_cast<std::uint32_t>(arm), kInt, false));
            each.body.push_back(expr_statement(leaf(n++)));
            match.arms.push_back(std::move(each));
        }
        out.push_back(std::move(match));
    }
    {
        S::Defer defer;
        defer.captures.push_back(HirCapture{at(1, 1), LocalId{5}, kInt, quarn_ast::CaptureMode::Borrow});
        defer.body.push_back(expr_statement(leaf(n++)));
        out.push_back(std::move(defer));
    }
    out.push_back(S::Break{{cleanup(n++)}, at(1, 1)});
    out.push_back(S::Continue{{cleanup(n++)}, at(1, 1)});
    for (HirExpr& e : expressions(n)) out.push_back(expr_statement(std::move(e)));
    return out;
}

// Records the integer literals, and the hooks as negative marks: -1000 - local id for a local,
// -2000 - local id for a capture, -3000 for a closure's result type, -4000 - projection tag for a
// step.
struct Recorder {
    std::vector<std::int64_t> seen;

    void expr(const HirExpr& e) {
        if (const auto* literal = e.kind.get_if<HirExprKind::Int>()) seen.push_back(literal->value);
        walk_expr_children(e, *this);
    }
    void place(const HirPlace& p) { walk_place_children(p, *this); }
    void block(const std::vector<HirStatement>& statements) { walk_statements(statements, *this); }
    void local(const HirLocal& local) { seen.push_back(-1000 - static_cast<std::int64_t>(local.id.value)); }
    void capture(const HirCapture& capture) { seen.push_back(-2000 - static_cast<std::int64_t>(capture.local.value)); }
    void type(const TypeId&, Span) { seen.push_back(-3000); }
    void step(const HirProjection& projection, const HirPlace&) {
        seen.push_back(-4000 - static_cast<std::int64_t>(projection.tag()));
    }
};

// Only the literals: a visitor without hooks.
struct Literals {
    std::vector<std::int64_t> seen;
    void expr(const HirExpr& e) {
        if (const auto* literal = e.kind.get_if<HirExprKind::Int>()) seen.push_back(literal->value);
        walk_expr_children(e, *this);
    }
    void place(const HirPlace& p) { walk_place_children(p, *this); }
    void block(const std::vector<HirStatement>& statements) { walk_statements(statements, *this); }
};

TEST(HirWalk, EntersEveryChildInOrder) {
    std::int64_t n = 0;
    const std::vector<HirStatement> statements = body(n);
    Literals literals;
    literals.block(statements);
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < n; ++i) expected.push_back(i);
    EXPECT_EQ(literals.seen, expected);
}

TEST(HirWalk, HooksComeWhereTheyBelong) {
    std::int64_t n = 0;
    const std::vector<HirStatement> statements = body(n);
    Recorder recorder;
    recorder.block(statements);
    // Each hook mark, with the literal just before it (or the first literal after it, for the
    // hooks that come before every child of their node).
    const auto before = [&](std::int64_t mark) {
        for (std::size_t i = 0; i + 1 < recorder.seen.size(); ++i) {
            if (recorder.seen[i] == mark) return recorder.seen[i + 1];
        }
        return std::int64_t{-1};
    };
    const auto after = [&](std::int64_t mark) {
        for (std::size_t i = 1; i < recorder.seen.size(); ++i) {
            if (recorder.seen[i] == mark) return recorder.seen[i - 1];
        }
        return std::int64_t{-1};
    };
    // The assignment's place: base 1, field step, index 2, index step, payload step; then value 3.
    const std::vector<std::int64_t> assign(recorder.seen.begin() + 1, recorder.seen.begin() + 8);
    EXPECT_EQ(assign, (std::vector<std::int64_t>{1, -4000, 2, -4002, -4001, 3, 4}));
    // The for item comes before its iterable (12); the arm bindings before their bodies (15, 16).
    EXPECT_EQ(before(-1001), 12);
    EXPECT_EQ(before(-1002), 15);
    EXPECT_EQ(before(-1003), 16);
    EXPECT_EQ(after(-1003), 15);
    // The defer's capture before its block (17).
    EXPECT_EQ(before(-2005), 17);
    // The closure: capture, parameter, result type, then body and drops (the last two literals).
    const std::vector<std::int64_t> closure(recorder.seen.end() - 5, recorder.seen.end());
    EXPECT_EQ(closure, (std::vector<std::int64_t>{-2007, -1008, -3000, n - 2, n - 1}));
}

// Shown by the observer walk: literals, each binary expression's entry (-1) and exit (-2), each
// statement's entry (-3) and exit (-4). It keeps the walk out of every `?`.
struct Observer {
    std::vector<std::int64_t> seen;
    bool expr(const HirExpr& e) {
        if (const auto* literal = e.kind.get_if<HirExprKind::Int>()) seen.push_back(literal->value);
        if (e.tag() == HirExprKind::Tag::Binary) seen.push_back(-1);
        return e.tag() != HirExprKind::Tag::Try;
    }
    void after_expr(const HirExpr& e) {
        if (e.tag() == HirExprKind::Tag::Binary) seen.push_back(-2);
    }
    void statement(const HirStatement&) { seen.push_back(-3); }
    void after_statement(const HirStatement&) { seen.push_back(-4); }
};

TEST(HirWalk, AnObserverSeesEachNodeBeforeAndAfterItsChildrenAndMayStayOut) {
    std::int64_t n = 0;
    const std::vector<HirStatement> statements = body(n);
    Observer observer;
    visit_each_node(statements, observer);
    const std::vector<std::int64_t>& seen = observer.seen;

    // Every literal in the walk's order but the three of the `?` (its operand and two cleanups).
    const auto attempt = std::ranges::find_if(statements, [](const HirStatement& s) {
        const auto* statement = s.get_if<HirStatement::Expr>();
        return statement != nullptr && statement->expr.tag() == HirExprKind::Tag::Try;
    });
    ASSERT_NE(attempt, statements.end());
    Literals inside;
    inside.block(std::vector<HirStatement>{*attempt});
    ASSERT_EQ(inside.seen.size(), 3u);
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::ranges::find(inside.seen, i) == inside.seen.end()) expected.push_back(i);
    }
    std::vector<std::int64_t> literals;
    std::ranges::copy_if(seen, std::back_inserter(literals), [](std::int64_t v) { return v >= 0; });
    EXPECT_EQ(literals, expected);

    // The binary expression around its two operands; the first statement (a `let`) around its value.
    const auto binary = std::ranges::find(seen, -1);
    ASSERT_GE(seen.end() - binary, 4);
    EXPECT_EQ(binary[1] + 1, binary[2]);
    EXPECT_EQ(binary[3], -2);
    EXPECT_EQ(std::vector<std::int64_t>(seen.begin(), seen.begin() + 3), (std::vector<std::int64_t>{-3, 0, -4}));
    EXPECT_EQ(std::ranges::count(seen, -3), std::ranges::count(seen, -4));
    EXPECT_EQ(seen.back(), -4);

    // A place alone: its base, then its index.
    Observer of_place;
    visit_each_node(indexed_place(1, 2), of_place);
    EXPECT_EQ(of_place.seen, (std::vector<std::int64_t>{1, 2}));
}

// Fails at the first literal of a given value; the walk goes no further.
struct StopAt {
    std::int64_t stop;
    std::vector<std::int64_t> seen;
    using Result = std::expected<void, std::string>;

    Result expr(HirExpr& e) {
        if (const auto* literal = e.kind.get_if<HirExprKind::Int>()) {
            seen.push_back(literal->value);
            if (literal->value == stop) return std::unexpected("stopped at " + std::to_string(stop));
        }
        return walk_expr_children(e, *this);
    }
    Result place(HirPlace& p) { return walk_place_children(p, *this); }
    Result block(std::vector<HirStatement>& statements) { return walk_statements(statements, *this); }
};

TEST(HirWalk, TheFirstFailureEndsTheWalk) {
    std::int64_t n = 0;
    std::vector<HirStatement> statements = body(n);
    for (const std::int64_t stop : {std::int64_t{0}, std::int64_t{2}, std::int64_t{17}, n / 2, n - 1}) {
        SCOPED_TRACE(stop);
        StopAt visitor{stop, {}};
        const auto result = visitor.block(statements);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "stopped at " + std::to_string(stop));
        ASSERT_FALSE(visitor.seen.empty());
        EXPECT_EQ(visitor.seen.back(), stop);
        EXPECT_EQ(visitor.seen.size(), static_cast<std::size_t>(stop + 1));
    }
    StopAt none{n, {}};
    EXPECT_TRUE(none.block(statements).has_value());
    EXPECT_EQ(none.seen.size(), static_cast<std::size_t>(n));
}

}  // namespace
}  // namespace quarn_test::mono
