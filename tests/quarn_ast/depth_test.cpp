// Trees nested far deeper than the parser admits still copy, print, compare and destroy.
#include "quarn_ast/text.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace quarn_ast;

namespace {

// The one-line forms, copies and comparisons go to four times the parser's bound. The multi-line
// dump indents every level, so its size grows with the square of the depth; it is checked just
// past the bound.
constexpr std::size_t kDepth = 4 * kMaxNestingDepth;
constexpr std::size_t kDumpDepth = kMaxNestingDepth + 8;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

// a + (a + (a + ...)) alternating with -x, x.f, closures returning the rest, and x?.
Expr deep_expr(std::size_t depth) {
    Expr e = IdentExpr{"a", {1, 1}};
    for (std::size_t i = 0; i < depth; ++i) {
        const Span s{1, i + 2};
        switch (i % 5) {
            case 0: e = BinaryExpr{IdentExpr{"a", s}, BinOp::Add, std::move(e), s}; break;
            case 1: e = UnaryExpr{UnaryOp::Neg, std::move(e), s}; break;
            case 2: e = MemberExpr{std::move(e), "f", s}; break;
            case 3: e = ClosureExpr{{}, {}, InferredType{}, {Stmt{ReturnStmt{std::move(e), s}}}, s}; break;
            default: e = TryExpr{std::move(e), s}; break;
        }
    }
    return e;
}

TypeAnnotation deep_type(std::size_t depth) {
    TypeAnnotation t = IntType{};
    for (std::size_t i = 0; i < depth; ++i) {
        if (i % 2 == 0) {
            t = ListType{std::move(t)};
        } else {
            t = FunctionType{CallConvention::Quarn, {}, std::move(t)};
        }
    }
    return t;
}

}  // namespace

// How many of the `depth` wrappers of deep_expr use wrapper number `kind` (0 to 4).
std::size_t wrappers(std::size_t depth, std::size_t kind) {
    return depth / 5 + (depth % 5 > kind ? 1 : 0);
}

TEST(Depth, DeepExpressionCopiesPrintsAndDestroys) {
    auto source = std::make_unique<Expr>(deep_expr(kDepth));
    const std::string line = debug_text(*source);
    EXPECT_EQ(count(line, "Binary {"), wrappers(kDepth, 0));
    EXPECT_EQ(count(line, "Closure {"), wrappers(kDepth, 3));
    Expr copy = *source;
    source.reset();
    EXPECT_EQ(debug_text(copy), line);
}

TEST(Depth, DumpJustPastTheParserBound) {
    auto source = std::make_unique<Expr>(deep_expr(kDumpDepth));
    const std::string text = dump(*source);
    EXPECT_EQ(count(text, "Binary {"), wrappers(kDumpDepth, 0));
    EXPECT_EQ(count(text, "Try {"), wrappers(kDumpDepth, 4));
    const Expr copy = *source;
    source.reset();
    EXPECT_EQ(dump(copy), text);
}

TEST(Depth, DeepTypeComparesAndPrints) {
    const TypeAnnotation a = deep_type(kDepth);
    TypeAnnotation b = a;
    EXPECT_EQ(a, b);
    const std::string form = surface(a);
    EXPECT_EQ(count(form, "list["), kDepth / 2);
    EXPECT_EQ(count(form, "fn() -> "), kDepth / 2);
    EXPECT_EQ(debug_text(b), debug_text(a));
    // Change the innermost type: the two must now differ.
    TypeAnnotation* inner = &b;
    while (inner->kind() != TypeKind::Int) {
        if (auto* l = std::get_if<ListType>(&inner->node)) {
            inner = l->element.get();
        } else {
            inner = std::get<FunctionType>(inner->node).ret.get();
        }
    }
    *inner = BoolType{};
    EXPECT_NE(a, b);
}
