// The executable records: their fixed numbering, deep copies that share nothing with the
// original and outlive it, and structural equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/hir_text.hpp"
#include "samples.hpp"

using namespace quarn_test::hir;

namespace {

// ---------------------------------------------------------------------------------------------
// Numbering: each variant's number, and the payload that the variant index holds.

#define EXPECT_NUMBER(Sum, Variant, number)                                                    \
    static_assert(static_cast<int>(Sum::Tag::Variant) == (number));                             \
    static_assert(std::is_same_v<std::variant_alternative_t<(number), Sum::Node>, Sum::Variant>)

// Each row checks two things at compile time: the enumerator has the given value, and the payload
// struct sits at that same index in the node variant. Both are needed for a tag and a variant
// index to be interchangeable. Inserting a kind in the middle shifts the ones after it and stops
// the build at the first row that no longer fits.
EXPECT_NUMBER(HirExprKind, Unit, 0);
EXPECT_NUMBER(HirExprKind, Int, 1);
EXPECT_NUMBER(HirExprKind, Layout, 2);
EXPECT_NUMBER(HirExprKind, Length, 3);
EXPECT_NUMBER(HirExprKind, Float, 4);
EXPECT_NUMBER(HirExprKind, Bool, 5);
EXPECT_NUMBER(HirExprKind, String, 6);
EXPECT_NUMBER(HirExprKind, Bytes, 7);
EXPECT_NUMBER(HirExprKind, Null, 8);
EXPECT_NUMBER(HirExprKind, Local, 9);
EXPECT_NUMBER(HirExprKind, Global, 10);
EXPECT_NUMBER(HirExprKind, Constant, 11);
EXPECT_NUMBER(HirExprKind, Function, 12);
EXPECT_NUMBER(HirExprKind, List, 13);
EXPECT_NUMBER(HirExprKind, Binary, 14);
EXPECT_NUMBER(HirExprKind, Unary, 15);
EXPECT_NUMBER(HirExprKind, Cast, 16);
EXPECT_NUMBER(HirExprKind, Bitcast, 17);
EXPECT_NUMBER(HirExprKind, Call, 18);
EXPECT_NUMBER(HirExprKind, CallIndirect, 19);
EXPECT_NUMBER(HirExprKind, Intrinsic, 20);
EXPECT_NUMBER(HirExprKind, HostCall, 21);
EXPECT_NUMBER(HirExprKind, Format, 22);
EXPECT_NUMBER(HirExprKind, InterruptAddress, 23);
EXPECT_NUMBER(HirExprKind, TaskAddress, 24);
EXPECT_NUMBER(HirExprKind, StructInit, 25);
EXPECT_NUMBER(HirExprKind, Variant, 26);
EXPECT_NUMBER(HirExprKind, Read, 27);
EXPECT_NUMBER(HirExprKind, Borrow, 28);
EXPECT_NUMBER(HirExprKind, Try, 29);
EXPECT_NUMBER(HirExprKind, Drop, 30);
EXPECT_NUMBER(HirExprKind, Closure, 31);
// The rows above cannot notice a kind appended after Closure; this count does. The same 32 is
// written out in the loop over expr_names and in all_expr_tags, so these change together.
static_assert(std::variant_size_v<HirExprKind::Node> == 32);

EXPECT_NUMBER(HirStatement, Let, 0);
EXPECT_NUMBER(HirStatement, Assign, 1);
EXPECT_NUMBER(HirStatement, Expr, 2);
EXPECT_NUMBER(HirStatement, Return, 3);
EXPECT_NUMBER(HirStatement, If, 4);
EXPECT_NUMBER(HirStatement, While, 5);
EXPECT_NUMBER(HirStatement, For, 6);
EXPECT_NUMBER(HirStatement, Match, 7);
EXPECT_NUMBER(HirStatement, Defer, 8);
EXPECT_NUMBER(HirStatement, Break, 9);
EXPECT_NUMBER(HirStatement, Continue, 10);
EXPECT_NUMBER(HirStatement, RunDeferred, 11);
// Twelve kinds, the last being RunDeferred with number 11.
static_assert(std::variant_size_v<HirStatement::Node> == 12);

EXPECT_NUMBER(HirPlaceBase, Local, 0);
EXPECT_NUMBER(HirPlaceBase, Global, 1);
EXPECT_NUMBER(HirPlaceBase, Expr, 2);
static_assert(std::variant_size_v<HirPlaceBase::Node> == 3);

EXPECT_NUMBER(HirProjection, Field, 0);
EXPECT_NUMBER(HirProjection, EnumPayload, 1);
EXPECT_NUMBER(HirProjection, Index, 2);
static_assert(std::variant_size_v<HirProjection::Node> == 3);

EXPECT_NUMBER(HirFormatPart, Literal, 0);
EXPECT_NUMBER(HirFormatPart, Expr, 1);

#undef EXPECT_NUMBER

// The syntax tree's enumerations that the records carry.
static_assert(static_cast<int>(quarn_ast::CaptureMode::Borrow) == 0 &&
              static_cast<int>(quarn_ast::CaptureMode::BorrowMut) == 1 &&
              static_cast<int>(quarn_ast::CaptureMode::Move) == 2);
// The order differs from CaptureMode above: 0 is Move here but Borrow there, and 2 is BorrowMut
// here but Move there. A number of one enumeration must therefore not be cast to the other.
static_assert(static_cast<int>(quarn_ast::MatchMode::Move) == 0 &&
              static_cast<int>(quarn_ast::MatchMode::Borrow) == 1 &&
              static_cast<int>(quarn_ast::MatchMode::BorrowMut) == 2);
static_assert(static_cast<int>(quarn_ast::InterruptClass::NoErrorCode) == 0 &&
              static_cast<int>(quarn_ast::InterruptClass::ErrorCode) == 1 &&
              static_cast<int>(quarn_ast::InterruptClass::NoErrorCodeCpl3Transition) == 2 &&
              static_cast<int>(quarn_ast::InterruptClass::ErrorCodeCpl3Transition) == 3);
static_assert(static_cast<int>(quarn_ast::CallConvention::Quarn) == 0 &&
              static_cast<int>(quarn_ast::CallConvention::C) == 1);
// Only one enumerator of each of these two enumerations is pinned here, so the assertion fixes
// these two values and leaves the rest of the numbering open.
static_assert(static_cast<int>(ValueCategory::RValue) == 1 &&
              static_cast<int>(OwnershipAction::BorrowMut) == 3);
// One byte each on the wire.
static_assert(sizeof(HirExprKind::Tag) == 1 && sizeof(HirStatement::Tag) == 1);
// The engines walk these nodes at run time: the common steps stay small (an index expression
// and an interpolated value are boxed), and an expression is its kind plus a few fixed fields.
static_assert(sizeof(HirProjection) <= 32);
static_assert(sizeof(HirFormatPart) <= 48);
// The limit is relative to the kind: a larger payload raises both sides alike, while growth in the
// other fields, such as type, span, category, ownership and origins, counts against the 48 bytes.
static_assert(sizeof(HirExpr) <= sizeof(HirExprKind) + 48);

TEST(HirRecords, VariantNamesFollowTheNumbering) {
    // The position in this list is the kind's number, so the entries must stay in the order of the
    // assertions above.
    const std::vector<std::string> expr_names = {
        "Unit",       "Int",         "Layout",      "Length",  "Float",  "Bool",
        "String",     "Bytes",       "Null",        "Local",   "Global", "Constant",
        "Function",   "List",        "Binary",      "Unary",   "Cast",   "Bitcast",
        "Call",       "CallIndirect", "Intrinsic",  "HostCall", "Format", "InterruptAddress",
        "TaskAddress", "StructInit", "Variant",     "Read",    "Borrow", "Try",
        "Drop",       "Closure"};
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(name(static_cast<HirExprKind::Tag>(i)), expr_names[i]);
        // The sample of each kind really is of that kind, and its text starts with the name.
        const HirExpr sample = sample_expr(static_cast<HirExprKind::Tag>(i));
        // The tag is compared as well as the text because the text is checked by prefix only: a
        // text that starts with "HirExpr { kind: Intrinsic" also starts with the prefix expected
        // for Int.
        EXPECT_EQ(static_cast<int>(sample.tag()), i);
        EXPECT_TRUE(debug_text(sample).starts_with("HirExpr { kind: " + expr_names[i]))
            << debug_text(sample);
    }
    const std::vector<std::string> statement_names = {"Let",   "Assign", "Expr",  "Return",
                                                      "If",    "While",  "For",   "Match",
                                                      "Defer", "Break",  "Continue"};
    // The list has eleven names, so the loop ends at Continue, number 10. Raising the limit
    // without adding a name would index past the end of the vector.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(name(static_cast<HirStatement::Tag>(i)), statement_names[i]);
    }
    EXPECT_EQ(name(HirPlaceBase::Tag::Expr), "Expr");
    EXPECT_EQ(name(HirProjection::Tag::EnumPayload), "EnumPayload");
    EXPECT_EQ(name(HirFormatPart::Tag::Literal), "Literal");
    // The last valid number is 31, so 32 is the first value outside the range; name must throw for
    // it instead of returning some text.
    EXPECT_THROW((void)name(static_cast<HirExprKind::Tag>(32)), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Deep copies of every kind of expression.

struct Nodes {
    // The pointers refer into the tree that was walked, in visiting order with the root first.
    // They are valid only while that tree is alive and its boxes and lists are not replaced.
    std::vector<const HirExpr*> addresses;
    // The greatest depth met, counting the root as 1, so a lone expression has depth 1.
    int depth = 0;
};

// Takes a mutable reference because for_each_expr does, but changes nothing. For
// sample_expr(Tag::Unary) the walk meets Neg, Not, BitNot and the literal, which gives four
// addresses and depth 4.
Nodes nodes_of(HirExpr& expr) {
    Nodes nodes;
    for_each_expr(expr, [&](HirExpr& e, int depth) {
        nodes.addresses.push_back(&e);
        nodes.depth = std::max(nodes.depth, depth);
    });
    return nodes;
}

// Names the kinds whose samples hold no child expression. Function and TaskAddress belong here
// although they carry type arguments, since those are not expressions. A new kind falls into the
// default and so has to meet the depth check in ExprCopy until it is listed.
bool has_children(Tag tag) {
    switch (tag) {
        case Tag::Unit:
        case Tag::Int:
        case Tag::Layout:
        case Tag::Float:
        case Tag::Bool:
        case Tag::String:
        case Tag::Bytes:
        case Tag::Null:
        case Tag::Local:
        case Tag::Global:
        case Tag::Function:
        case Tag::InterruptAddress:
        case Tag::TaskAddress:
            return false;
        default:
            return true;
    }
}

// The fixture has no state of its own; it only makes the kind under test available through
// GetParam.
class ExprCopy : public ::testing::TestWithParam<Tag> {};

TEST_P(ExprCopy, EqualsTheOriginalSharesNothingAndOutlivesIt) {
    const Tag tag = GetParam();
    // The original lives on the heap so that the test can destroy it halfway through while the
    // copy stays in scope.
    auto original = std::make_unique<HirExpr>(sample_expr(tag));
    // The text is taken before any copying, so the later checks have a reference that does not
    // depend on the original still existing.
    const std::string original_text = debug_text(*original);

    HirExpr copy = *original;
    EXPECT_EQ(copy, *original);
    EXPECT_EQ(debug_text(copy), original_text);

    // Every expression node of the copy is its own allocation.
    Nodes original_nodes = nodes_of(*original);
    Nodes copy_nodes = nodes_of(copy);
    // Equal counts come first, as a fatal check: the address comparison below would also pass for
    // a copy that had lost nodes.
    ASSERT_EQ(copy_nodes.addresses.size(), original_nodes.addresses.size());
    const std::set<const HirExpr*> original_set(original_nodes.addresses.begin(),
                                                original_nodes.addresses.end());
    // Addresses are compared while both trees are alive. After the original is freed, the
    // allocator may hand out the same addresses again, and a match would then prove nothing.
    for (const HirExpr* node : copy_nodes.addresses) {
        EXPECT_FALSE(original_set.contains(node)) << "a node is shared with the original";
    }
    // With the root at depth 1, three nested boxes put the innermost expression at depth 4. Lists
    // and places may lead deeper: List holds deep(1) as an element, which reaches depth 5.
    if (has_children(tag)) {
        // The fixture nests boxes three deep below the root.
        EXPECT_GE(original_nodes.depth, 4) << original_text;
    }

    // Destroying the original leaves the copy whole.
    original.reset();
    EXPECT_EQ(debug_text(copy), original_text);
    // sample_expr builds an equal tree on each call, so a fresh one can stand in for the destroyed
    // original in a structural comparison.
    EXPECT_EQ(copy, sample_expr(tag));

    // A change at the deepest level is seen by the comparison and stays in the copy.
    HirExpr changed = copy;
    HirExpr* deepest = nullptr;
    int deepest_depth = 0;
    // The strict comparison keeps the first node found at the greatest depth. A childless kind
    // yields its root, because depth 1 already exceeds the initial 0, so the pointer is set for
    // every kind.
    for_each_expr(changed, [&](HirExpr& e, int depth) {
        if (depth > deepest_depth) {
            deepest = &e;
            deepest_depth = depth;
        }
    });
    ASSERT_NE(deepest, nullptr);
    // No sample uses type 999, so the assignment is certain to change the node.
    deepest->ty = TypeId{999};
    EXPECT_NE(changed, copy);
    EXPECT_EQ(debug_text(copy), original_text);
}

// Creates one test per kind and names it after the kind. Googletest needs these names to be unique
// and alphanumeric, which the kind names are.
INSTANTIATE_TEST_SUITE_P(AllKinds, ExprCopy, ::testing::ValuesIn(all_expr_tags()),
                         [](const ::testing::TestParamInfo<Tag>& info) {
                             return std::string(name(info.param));
                         });

// A moved-from expression can be assigned a new value and destroyed; the target has the whole
// tree.
TEST(HirRecords, MovesTransferTheWholeTree) {
    // Closure has captures, parameters and a statement body, so the move has to carry several
    // lists as well as nested boxes.
    HirExpr source = sample_expr(Tag::Closure);
    const std::string text = debug_text(source);
    HirExpr target = std::move(source);
    EXPECT_EQ(debug_text(target), text);
    // The moved-from expression is not read before this assignment, since its content after the
    // move is not something to rely on. Afterwards it must equal a fresh Int sample, with nothing
    // left of the closure.
    source = sample_expr(Tag::Int);
    EXPECT_EQ(source, sample_expr(Tag::Int));
}

// ---------------------------------------------------------------------------------------------
// Equality is field by field.

TEST(HirRecords, EqualityComparesEveryField) {
    const HirExpr base = sample_expr(Tag::Call);
    // Each entry starts as a fresh copy of the base and then has exactly one field changed. An
    // inequality that fails in the loop below thus points to the single field that the comparison
    // missed.
    std::vector<HirExpr> variants;
    variants.push_back(base);
    variants.back().category = ValueCategory::LValue;
    variants.push_back(base);
    variants.back().ownership = OwnershipAction::Move;
    variants.push_back(base);
    // The base has no allocator origin. Origin number 0 is a real origin and must not compare
    // equal to none; the borrow origin below is tested the same way.
    variants.back().allocator_origin = AllocatorOriginId{0};
    variants.push_back(base);
    variants.back().borrow_origin = BorrowOriginId{0};
    variants.push_back(base);
    variants.back().span.col += 1;
    variants.push_back(base);
    variants.back().ty = TypeId{2};
    variants.push_back(base);
    // The remaining three changes are inside the payload: the convention goes from Quarn to C, the
    // empty type argument list gains an entry, and the argument list shrinks from two to one.
    variants.back().kind.get_if<HirExprKind::Call>()->convention = quarn_ast::CallConvention::C;
    variants.push_back(base);
    variants.back().kind.get_if<HirExprKind::Call>()->type_args.push_back(TypeId{0});
    variants.push_back(base);
    variants.back().kind.get_if<HirExprKind::Call>()->args.pop_back();
    for (const HirExpr& changed : variants) {
        EXPECT_NE(changed, base) << debug_text(changed);
    }

    // Same payload numbers under different kinds differ.
    EXPECT_NE(HirExprKind(HirExprKind::Local{LocalId{1}}),
              HirExprKind(HirExprKind::Global{SymbolId{1}}));
    // Cast and Bitcast are built here from the same operand and target type, so only the kind can
    // tell them apart.
    EXPECT_NE(HirExprKind(HirExprKind::Cast{lit(1), TypeId{2}}),
              HirExprKind(HirExprKind::Bitcast{lit(1), TypeId{2}}));
}

TEST(HirRecords, FloatLiteralsCompareByTheirBits) {
    // NaN is unequal to itself under the usual floating-point comparison, so comparing values
    // would make a copy differ from its original. In the other direction, 0.0 == -0.0 holds for
    // values although the sign bit differs, and the literals must be told apart.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const HirExpr not_a_number = ex(HirExprKind::Float{nan}, 3, at(1, 1));
    const HirExpr copy = not_a_number;
    EXPECT_EQ(copy, not_a_number);
    EXPECT_NE(HirExprKind(HirExprKind::Float{0.0}), HirExprKind(HirExprKind::Float{-0.0}));
    EXPECT_EQ(HirExprKind(HirExprKind::Float{1.5}), HirExprKind(HirExprKind::Float{1.5}));
}

// ---------------------------------------------------------------------------------------------
// Places

TEST(HirRecords, PlaceWithAnExpressionBaseCopiesItsBoxedExpression) {
    const HirPlace original = deref_place();
    HirPlace copy = original;
    EXPECT_EQ(copy, original);

    // The base is reached through get_if, which gives null for another alternative; the assertions
    // stop the test before a null pointer is followed.
    const auto* original_base = original.base.get_if<HirPlaceBase::Expr>();
    auto* copy_base = copy.base.get_if<HirPlaceBase::Expr>();
    ASSERT_NE(original_base, nullptr);
    ASSERT_NE(copy_base, nullptr);
    EXPECT_NE(copy_base->expr.get(), original_base->expr.get());

    // The index expression travels with its projection.
    const auto* original_index = original.projections[1].get_if<HirProjection::Index>();
    // In deref_place the index step is the second of three projections, so position 1 is fixed by
    // that helper.
    auto* copy_index = copy.projections[1].get_if<HirProjection::Index>();
    ASSERT_NE(copy_index, nullptr);
    EXPECT_NE(copy_index->index.get(), original_index->index.get());

    // Both writes go through the boxes owned by the copy. Had either box been shared, the original
    // would no longer equal a freshly built place at the end.
    copy_base->expr->kind = HirExprKind::Null{};
    copy_index->index->ty = TypeId{77};
    EXPECT_NE(copy, original);
    EXPECT_EQ(original, deref_place());
}

TEST(HirRecords, LocalAndGlobalBasesCarryOnlyTheirNumber) {
    HirPlace local = local_place(4);
    // The global place starts as a copy of the local one and gets only a new base with the same
    // number 4. Span, type and mutability agree, so the inequality rests on the kind of base
    // alone.
    HirPlace global = local;
    global.base = HirPlaceBase::Global{SymbolId{4}};
    EXPECT_NE(local, global);
    EXPECT_EQ(local.base.tag(), HirPlaceBase::Tag::Local);
    EXPECT_EQ(global.base.tag(), HirPlaceBase::Tag::Global);
    EXPECT_EQ(debug_text(local.base), "Local(LocalId(4))");
    EXPECT_EQ(debug_text(global.base), "Global(SymbolId(4))");
}

TEST(HirRecords, ProjectionListsCopyDeeply) {
    const std::vector<HirProjection> original = deref_place().projections;
    std::vector<HirProjection> copy = HirProjection::to_vec(original);
    ASSERT_EQ(copy, original);
    // Field and enum-payload steps carry four numbers each.
    EXPECT_EQ(debug_text(copy[0]),
              "Field { field: FieldId(2), owner: TypeId(6), ty: TypeId(7), offset: 8 }");
    EXPECT_EQ(debug_text(copy[2]),
              "EnumPayload { variant: VariantId(3), index: 1, ty: TypeId(1), offset: 4 }");
    // Replaces the root of the copied index tree, a Neg, by a literal. The list must own its index
    // boxes for the original to stay as it was.
    copy[1].get_if<HirProjection::Index>()->index->kind = HirExprKind::Int{0};
    EXPECT_NE(copy, original);
    EXPECT_EQ(original, deref_place().projections);
}

// ---------------------------------------------------------------------------------------------
// Statements

TEST(HirRecords, StatementListsCopyDeeplyAndOutliveTheOriginal) {
    auto original = std::make_unique<std::vector<HirStatement>>(sample_body());
    const std::string text = debug_text(*original);
    std::vector<HirStatement> copy = HirStatement::to_vec(*original);
    EXPECT_EQ(copy, *original);

    // Every kind of statement is present, in numbering order from the first.
    std::set<HirStatement::Tag> tags;
    // Only top-level statements are collected. RunDeferred occurs just once, inside the cleanup
    // block of the final Continue, which is why 11 tags are expected and not 12.
    for (const HirStatement& statement : copy) tags.insert(statement.tag());
    EXPECT_EQ(tags.size(), 11u);

    std::set<const HirExpr*> original_nodes;
    for_each_expr(*original, [&](HirExpr& e, int) { original_nodes.insert(&e); }, 1);
    std::size_t copied = 0;
    // The overload for statement lists has no default depth, hence the explicit 1. The count is
    // compared with the size of the original's address set, so a node missing from the copy shows
    // up as well.
    for_each_expr(copy, [&](HirExpr& e, int) {
        ++copied;
        EXPECT_FALSE(original_nodes.contains(&e));
    }, 1);
    EXPECT_EQ(copied, original_nodes.size());

    original.reset();
    EXPECT_EQ(debug_text(copy), text);
    EXPECT_EQ(copy, sample_body());

    // A change inside a nested body (the match arm's statement) is a difference.
    std::vector<HirStatement> changed = copy;
    // Position 10 holds the match with two arms; its first arm has one statement, which reads
    // local 3. Changing that to local 9 alters a single number inside a nested body.
    auto* match = changed.at(10).get_if<HirStatement::Match>();
    ASSERT_NE(match, nullptr);
    match->arms.at(0).body.at(0).get_if<HirStatement::Expr>()->expr.kind = HirExprKind::Local{LocalId{9}};
    EXPECT_NE(changed, copy);
}

TEST(HirRecords, StatementsKnowTheirPosition) {
    const std::vector<HirStatement> body = sample_body();
    EXPECT_EQ(body[0].span(), at(10, 5));                   // Let
    EXPECT_EQ(body[3].span(), sample_expr(Tag::Call).span);  // Expr: its expression's
    EXPECT_EQ(body[11].span(), at(21, 5));                  // Match
    EXPECT_EQ(body[12].span(), at(22, 5));                  // Defer
    EXPECT_EQ(body.back().span(), at(24, 5));               // Continue
}

TEST(HirRecords, MinimalStatementsAreValidRecords) {
    // A return without value or cleanups, and a match with only a wildcard arm.
    const HirStatement bare_return = HirStatement::Return{std::nullopt, {}, at(2, 5)};
    EXPECT_EQ(debug_text(bare_return),
              "Return { value: None, cleanups: [], span: Span { line: 2, col: 5 } }");
    const HirStatement copy = bare_return;
    EXPECT_EQ(copy, bare_return);

    // The arm has no bindings, an empty body and no pattern; a missing pattern is what makes it
    // the wildcard.
    HirStatement::Match match{local_read(0), {HirMatchArm{{}, {}, std::nullopt, at(3, 9)}},
                              at(3, 5), true, quarn_ast::MatchMode::BorrowMut};
    const HirStatement statement = match;
    EXPECT_EQ(statement.tag(), HirStatement::Tag::Match);
    EXPECT_FALSE(statement.get_if<HirStatement::Match>()->arms[0].pattern.has_value());
    const HirStatement copied = statement;
    EXPECT_EQ(copied, statement);
}

TEST(HirRecords, GlobalsCopyTheirInitialiser) {
    const HirGlobal with = sample_global(true);
    HirGlobal copy = with;
    EXPECT_EQ(copy, with);
    // The initialiser is deep(0), whose root is Neg, so the operand reached here is the Not level;
    // its type changes from 5 to 50.
    copy.initializer->kind.get_if<HirExprKind::Unary>()->operand->ty = TypeId{50};
    EXPECT_NE(copy, with);
    EXPECT_EQ(with, sample_global(true));
    EXPECT_NE(sample_global(false), with);
}

TEST(HirRecords, ExpressionListsCopyDeeply) {
    std::vector<HirExpr> original = {deep(1), sample_expr(Tag::Try)};
    std::vector<HirExpr> copy = HirExpr::to_vec(original);
    EXPECT_EQ(copy, original);
    // The outer Try sample has two cleanup blocks, so clearing the list is a real change, and it
    // must not reach the original's list.
    copy[1].kind.get_if<HirExprKind::Try>()->cleanups.clear();
    EXPECT_NE(copy, original);
    EXPECT_EQ(original[1], sample_expr(Tag::Try));
}

}  // namespace
