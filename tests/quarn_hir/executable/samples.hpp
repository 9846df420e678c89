// Hand-built executable records for the record and text tests: one expression of every kind,
// each with child expressions nested at least three boxes deep where the kind has children and
// with an empty list wherever the kind has one, and a body with every kind of statement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_hir/executable/hir.hpp"

namespace quarn_test::hir {

using namespace quarn_hir;
using namespace quarn_hir::executable;
using quarn_ast::Span;
using Tag = HirExprKind::Tag;

inline Span at(std::uint64_t line, std::uint64_t col) { return {line, col}; }

// An rvalue expression of type t{ty}, copied, without origins.
inline HirExpr ex(HirExprKind kind, std::uint32_t ty, Span span) {
    // The default-constructed record supplies category, ownership and both origins. Helpers that
    // need other values, such as local_read, set them on the result afterwards.
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = TypeId{ty};
    e.span = span;
    return e;
}

inline HirExpr lit(std::int64_t value, std::uint64_t col = 1) {
    return ex(HirExprKind::Int{value}, 1, at(9, col));
}

// -(!(~value)): three boxes deep; the middle level carries origins and the other fact fields, so
// that copies are compared on them too.
inline HirExpr deep(std::int64_t value) {
    HirExpr inner = ex(HirExprKind::Unary{quarn_ast::UnaryOp::BitNot, lit(value, 4)}, 1, at(9, 3));
    // This level has type 5 while its neighbours have type 1, so a copy that mixed up the levels
    // would not compare equal.
    HirExpr middle = ex(HirExprKind::Unary{quarn_ast::UnaryOp::Not, inner}, 5, at(9, 2));
    middle.category = ValueCategory::LValue;
    middle.ownership = OwnershipAction::Move;
    middle.allocator_origin = AllocatorOriginId{2};
    middle.borrow_origin = BorrowOriginId{3};
    return ex(HirExprKind::Unary{quarn_ast::UnaryOp::Neg, middle}, 1, at(9, 1));
}

inline HirExpr local_read(std::uint32_t local) {
    HirExpr e = ex(HirExprKind::Local{LocalId{local}}, 1, at(8, 1));
    e.category = ValueCategory::LValue;
    return e;
}

// The column is the id plus one, so local 0 sits at column 1 and locals with different ids have
// different spans.
inline HirLocal local(std::string name, std::uint32_t id, bool parameter = false) {
    return HirLocal{std::move(name), at(7, id + 1), LocalId{id}, TypeId{1}, true, parameter};
}

// A place with an expression base, one step of each kind, and the index nested three deep.
inline HirPlace deref_place() {
    // The tests address the three steps by position: 0 is the field, 1 the index and 2 the enum
    // payload. Reordering them breaks those lookups and the expected texts.
    HirPlace place;
    place.base = HirPlaceBase::Expr{deep(40)};
    place.projections.push_back(HirProjection::Field{FieldId{2}, TypeId{6}, TypeId{7}, 8});
    // The index holds 41 and the base 40, so the two otherwise equal trees cannot be exchanged
    // unnoticed.
    place.projections.push_back(HirProjection::Index{deep(41), TypeId{7}, 12});
    place.projections.push_back(HirProjection::EnumPayload{VariantId{3}, 1, TypeId{1}, 4});
    place.span = at(6, 2);
    place.ty = TypeId{1};
    place.is_mutable = true;
    return place;
}

// A place without any expression inside: the walk finds nothing in it, in contrast to deref_place.
inline HirPlace local_place(std::uint32_t id) {
    HirPlace place;
    place.base = HirPlaceBase::Local{LocalId{id}};
    place.span = at(6, 5);
    place.ty = TypeId{1};
    place.is_mutable = true;
    return place;
}

// The payload converts implicitly to a statement. It takes no span, because the position comes
// from the expression itself.
inline HirStatement expr_statement(HirExpr e) { return HirStatement::Expr{std::move(e)}; }

// One expression of the given kind.
inline HirExpr sample_expr(Tag tag) {
    using K = HirExprKind;
    using quarn_ast::BinOp;
    using quarn_ast::CallConvention;
    // The usual root position. Nested nodes take other columns on the same line, so their spans
    // differ from the root's. Local and Unary come from helpers and keep the positions given
    // there.
    const Span span = at(3, 5);
    // There is no default label, so a compiler can warn when a kind is added without a sample.
    switch (tag) {
        case Tag::Unit:
            return ex(K::Unit{}, 0, span);
        case Tag::Int:
            return ex(K::Int{-42}, 1, span);
        case Tag::Layout:
            return ex(K::Layout{TypeId{7}, true}, 2, span);
        case Tag::Length:
            // Three Length nodes at columns 5, 6 and 7 wrap a local read, so the depth is 4 with a
            // single child at each level.
            return ex(K::Length{ex(K::Length{ex(K::Length{local_read(0)}, 2, at(3, 7))}, 2,
                                   at(3, 6))},
                      2, span);
        case Tag::Float:
            // Negative zero checks that the sign survives copying: compared by value it would
            // equal 0.0, compared by bits it does not.
            return ex(K::Float{-0.0}, 3, span);
        case Tag::Bool:
            return ex(K::Bool{true}, 4, span);
        case Tag::String:
            // A tab, double quotes and a newline are characters that a quoted, one-line text form
            // has to escape.
            return ex(K::String{"tab\t\"quoted\" line\n"}, 5, span);
        case Tag::Bytes:
            // The list includes 0 and 255, both ends of the range of a byte.
            return ex(K::Bytes{{0, 10, 255}}, 6, span);
        case Tag::Null:
            return ex(K::Null{}, 7, span);
        case Tag::Local:
            return local_read(3);
        case Tag::Global:
            return ex(K::Global{SymbolId{4}}, 1, span);
        case Tag::Constant:
            // The symbols count up from 1 at the innermost constant to 3 at the root, so each
            // level can be recognised.
            return ex(K::Constant{ex(K::Constant{ex(K::Constant{lit(1), SymbolId{1}}, 1, at(3, 7)),
                                                 SymbolId{2}},
                                     1, at(3, 6)),
                                  SymbolId{3}},
                      1, span);
        case Tag::Function:
            return ex(K::Function{{TypeId{1}, TypeId{4}}, SymbolId{9}}, 8, span);
        case Tag::List:
            // The three elements are a deep tree, an empty list and a plain literal, so one sample
            // covers a filled and an empty element list.
            return ex(K::List{{deep(1), ex(K::List{{}}, 9, at(3, 9)), lit(2)}}, 9, span);
        case Tag::Binary:
            // The left side nests Add, Mul and Shl down to literals at depth 4. The right side is
            // deep(4), whose literal is at depth 5, so it is the node that the copy test changes.
            return ex(K::Binary{BinOp::Add,
                                ex(K::Binary{BinOp::Mul,
                                             ex(K::Binary{BinOp::Shl, lit(1), lit(2)}, 1, at(3, 7)),
                                             lit(3)},
                                   1, at(3, 6)),
                                deep(4)},
                      1, span);
        case Tag::Unary:
            return deep(5);
        case Tag::Cast:
            // Each node's own type equals the target type of its cast: 2 for the innermost, then
            // 3, then 1 at the root.
            return ex(K::Cast{ex(K::Cast{ex(K::Cast{lit(6), TypeId{2}}, 2, at(3, 7)), TypeId{3}}, 3,
                                 at(3, 6)),
                              TypeId{1}},
                      1, span);
        case Tag::Bitcast:
            return ex(K::Bitcast{ex(K::Bitcast{ex(K::Bitcast{lit(7), TypeId{2}}, 2, at(3, 7)),
                                               TypeId{3}},
                                    3, at(3, 6)),
                                 TypeId{1}},
                      1, span);
        case Tag::Call:
            // The outer call has arguments but no type arguments, the nested one a type argument
            // but no arguments, so each list occurs both empty and filled.
            // EqualityComparesEveryField relies on the outer call having the Quarn convention and
            // at least one argument.
            return ex(K::Call{{},
                              SymbolId{10},
                              {deep(8), ex(K::Call{{TypeId{1}}, SymbolId{11}, {}, CallConvention::C},
                                           1, at(3, 9))},
                              CallConvention::Quarn},
                      1, span);
        case Tag::CallIndirect: {
            // The nesting runs through the callee. Only the middle call has an argument, and its
            // deep(9) begins at depth 3, so the literal 9 ends up at depth 6.
            HirExpr innermost = ex(K::CallIndirect{local_read(1), {}, CallConvention::Quarn}, 8,
                                   at(3, 7));
            HirExpr middle =
                ex(K::CallIndirect{innermost, {deep(9)}, CallConvention::C}, 8, at(3, 6));
            return ex(K::CallIndirect{middle, {}, CallConvention::Quarn}, 1, span);
        }
        case Tag::Intrinsic:
            // The nested call has no arguments, so an empty argument list is copied and printed
            // too.
            return ex(K::Intrinsic{HirIntrinsic::CpuHlt,
                                   {deep(10), ex(K::Intrinsic{HirIntrinsic::CpuCli, {}}, 0, at(3, 9))}},
                      1, span);
        case Tag::HostCall:
            return ex(K::HostCall{HostCapabilityId::Print,
                                  {deep(11), ex(K::HostCall{HostCapabilityId::EnvArgs, {}}, 10, at(3, 9))}},
                      0, span);
        case Tag::Format:
            // Literal parts hold no expression. The walk therefore sees the root, the four nodes
            // of deep(12) and the empty nested format, six in all.
            return ex(K::Format{{HirFormatPart::Literal{"x = "}, HirFormatPart::Expr{deep(12)},
                                 HirFormatPart::Literal{""},
                                 HirFormatPart::Expr{ex(K::Format{{}}, 5, at(3, 9))}}},
                      5, span);
        case Tag::InterruptAddress:
            return ex(K::InterruptAddress{{}, SymbolId{12},
                                          quarn_ast::InterruptClass::ErrorCodeCpl3Transition, 14},
                      2, span);
        case Tag::TaskAddress:
            return ex(K::TaskAddress{{TypeId{1}}, SymbolId{13}}, 2, span);
        case Tag::StructInit:
            // Each field is a pair of field number and value; the second value is an initialiser
            // without fields.
            return ex(K::StructInit{{{FieldId{0}, deep(13)},
                                     {FieldId{1}, ex(K::StructInit{{}, SymbolId{15}}, 12, at(3, 9))}},
                                    SymbolId{14}},
                      11, span);
        case Tag::Variant:
            // The nested variant has no payloads, while the outer one has two, the first of them a
            // deep tree.
            return ex(K::Variant{{deep(14), ex(K::Variant{{}, SymbolId{0}, VariantId{1}, 1}, 13,
                                               at(3, 9))},
                                 SymbolId{1},
                                 VariantId{2},
                                 0},
                      14, span);
        case Tag::Read:
            // A read has no direct operand; its children come from the place. The base and the
            // index start at depth 2 with four nodes each, so the walk visits nine expressions.
            return ex(K::Read{deref_place()}, 1, span);
        case Tag::Borrow: {
            // Ownership and borrow origin are set on the root as well, and the origin number is 0,
            // which must be kept apart from having no origin.
            HirExpr e = ex(K::Borrow{deref_place(), true}, 15, span);
            e.ownership = OwnershipAction::BorrowMut;
            e.borrow_origin = BorrowOriginId{0};
            return e;
        }
        case Tag::Try: {
            // The three levels have zero, one and two cleanup blocks. Of the outer two, the first
            // has a statement and the second is empty.
            HirExpr innermost = ex(K::Try{local_read(2), {}, VariantId{2}, VariantId{3}}, 1,
                                   at(3, 7));
            HirExpr middle = ex(K::Try{innermost, {HirBlock{}}, VariantId{2}, VariantId{3}}, 1,
                                at(3, 6));
            std::vector<HirBlock> cleanups;
            cleanups.push_back(HirBlock{{expr_statement(deep(15))}});
            cleanups.push_back(HirBlock{});
            return ex(K::Try{middle, cleanups, VariantId{2}, VariantId{3}}, 1, span);
        }
        case Tag::Drop: {
            // The dropped place is a global, so it adds no expression to the walk and all children
            // come from the glue.
            HirPlace global;
            global.base = HirPlaceBase::Global{SymbolId{16}};
            global.span = at(4, 1);
            global.ty = TypeId{16};
            HirExpr inner_drop = ex(K::Drop{local_place(4), {}}, 0, at(4, 3));
            std::vector<HirStatement> glue;
            glue.push_back(expr_statement(ex(
                K::Call{{}, SymbolId{17}, {ex(K::Borrow{global, true}, 17, at(4, 2))},
                        CallConvention::Quarn},
                0, at(4, 2))));
            glue.push_back(expr_statement(inner_drop));
            // The call with its borrow reaches only depth 3 and the nested drop only depth 2.
            // deep(16) brings the tree to depth 5, past the 4 that ExprCopy requires.
            glue.push_back(expr_statement(deep(16)));
            return ex(K::Drop{global, glue}, 0, span);
        }
        case Tag::Closure: {
            // All child expressions are in the first statement: the Let holds deep(17), and the
            // Return has neither a value nor cleanups.
            std::vector<HirStatement> body;
            body.push_back(HirStatement::Let{LocalId{7}, deep(17), at(5, 3)});
            body.push_back(HirStatement::Return{std::nullopt, {}, at(5, 4)});
            // The captures use BorrowMut and Move; the third mode, Borrow, appears in the Defer
            // statement of sample_body. The parameter is the one local in these samples that has
            // the parameter flag set.
            return ex(K::Closure{ClosureId{5},
                                 {HirCapture{at(5, 1), LocalId{0}, TypeId{1},
                                             quarn_ast::CaptureMode::BorrowMut},
                                  HirCapture{at(5, 2), LocalId{1}, TypeId{5},
                                             quarn_ast::CaptureMode::Move}},
                                 {local("p", 6, true)},
                                 body,
                                 TypeId{0},
                                 {}},
                      18, span);
        }
    }
    // Every enumerator returns inside the switch, so this is reached only for a number that was
    // cast to Tag without being a kind.
    return HirExpr{};
}

inline std::vector<Tag> all_expr_tags() {
    std::vector<Tag> tags;
    // Casting the loop counter works because the kinds are numbered 0 to 31 without gaps, which
    // records_test.cpp asserts at compile time.
    for (int i = 0; i < 32; ++i) tags.push_back(static_cast<Tag>(i));
    return tags;
}

// A body with every kind of statement, in numbering order, nested where statements nest.
inline std::vector<HirStatement> sample_body() {
    using S = HirStatement;
    // The record tests use positions in this list: 3 is the expression statement, 10 and 11 the
    // matches, 12 the Defer, and the last one is Continue. Inserting a statement shifts these.
    std::vector<HirStatement> body;
    body.push_back(S::Let{LocalId{0}, deep(1), at(10, 5)});

    // This block is copied into the first assignment, the first return and the nested break, so
    // each of them owns a separate block with equal content.
    HirBlock drop_old{{expr_statement(ex(HirExprKind::Drop{local_place(1), {}}, 0, at(11, 5)))}};
    body.push_back(S::Assign{deref_place(), lit(2), drop_old, at(11, 5)});
    // The assignment above has a cleanup block and this one has none, so both states of the
    // optional field are covered.
    body.push_back(S::Assign{local_place(0), lit(3), std::nullopt, at(12, 5)});
    body.push_back(expr_statement(sample_expr(Tag::Call)));
    // Two cleanup blocks, the second empty, next to a return below that has no blocks at all.
    body.push_back(S::Return{lit(4), {drop_old, HirBlock{}}, at(13, 5)});
    body.push_back(S::Return{std::nullopt, {}, at(14, 5)});

    std::vector<HirStatement> then_body;
    then_body.push_back(S::Break{{drop_old}, at(15, 9)});
    body.push_back(S::If{ex(HirExprKind::Bool{true}, 4, at(15, 8)), then_body, std::nullopt,
                         at(15, 5)});
    // The else body is present but empty, while the If above has none. The two states are
    // distinct, and a copy must not turn one into the other.
    body.push_back(S::If{local_read(0), {}, std::vector<HirStatement>{}, at(16, 5)});

    // The same body is copied into the While and the For statement.
    std::vector<HirStatement> loop_body;
    loop_body.push_back(S::Continue{{}, at(17, 9)});
    body.push_back(S::While{ex(HirExprKind::Bool{false}, 4, at(17, 11)), loop_body, at(17, 5)});
    body.push_back(S::For{local("item", 2), local_read(1), loop_body, at(18, 5)});

    // The arm binds local 3 and its body reads local 3, so the numbers agree.
    // StatementListsCopyDeeplyAndOutliveTheOriginal changes this read.
    HirMatchArm some{{local("x", 3)},
                     {expr_statement(local_read(3))},
                     HirVariantPattern{SymbolId{0}, VariantId{0}, 0},
                     at(19, 9)};
    HirMatchArm wildcard{{}, {}, std::nullopt, at(20, 9)};
    // The two matches differ in their arms, in the flag after the span and in the mode, so they
    // cover two of the three match modes.
    body.push_back(S::Match{local_read(1), {some, wildcard}, at(19, 5), true,
                            quarn_ast::MatchMode::Borrow});
    body.push_back(S::Match{local_read(1), {wildcard}, at(21, 5), false,
                            quarn_ast::MatchMode::Move});

    std::vector<HirStatement> deferred;
    deferred.push_back(expr_statement(sample_expr(Tag::HostCall)));
    body.push_back(S::Defer{{HirCapture{at(22, 12), LocalId{0}, TypeId{1},
                                        quarn_ast::CaptureMode::Borrow}},
                            deferred,
                            at(22, 5), DeferId{0}});
    body.push_back(S::Break{{}, at(23, 5)});
    // The exit runs the deferred block by naming it.
    std::vector<HirStatement> run;
    run.push_back(S::RunDeferred{DeferId{0}, at(22, 5)});
    body.push_back(S::Continue{{HirBlock{run}}, at(24, 5)});
    return body;
}

inline HirGlobal sample_global(bool with_initializer) {
    // The global starts without an initialiser; the optional is filled only on request, so both
    // results agree in every other field.
    HirGlobal global{"COUNTER", std::nullopt, at(1, 1), SymbolId{3}, TypeId{1}, true, true, false};
    if (with_initializer) global.initializer = deep(0);
    return global;
}

// Calls `visit` on `expr` and on every expression inside it: operands, arguments, place bases,
// index expressions, statement and cleanup bodies, format parts and field initialisers, each
// with its nesting depth (the root has depth 1).
inline void for_each_expr(HirExpr& expr, const std::function<void(HirExpr&, int)>& visit,
                          int depth = 1);
// Expressions contain statements and statements contain expressions, so the walkers call each
// other. This one has to be declared before the list overload below that uses it.
inline void for_each_expr(HirStatement& statement,
                          const std::function<void(HirExpr&, int)>& visit, int depth);

// A place is not an expression and adds no level: its base and its index expressions are visited
// at the depth passed in. Local and global bases have nothing to visit.
inline void for_each_expr(HirPlace& place, const std::function<void(HirExpr&, int)>& visit,
                          int depth) {
    if (auto* base = place.base.get_if<HirPlaceBase::Expr>()) for_each_expr(*base->expr, visit, depth);
    for (HirProjection& projection : place.projections) {
        if (auto* index = projection.get_if<HirProjection::Index>()) {
            for_each_expr(*index->index, visit, depth);
        }
    }
}

// Lists and blocks add no depth either, so all the expressions directly in one body share the same
// depth.
inline void for_each_expr(std::vector<HirStatement>& body,
                          const std::function<void(HirExpr&, int)>& visit, int depth) {
    for (HirStatement& statement : body) for_each_expr(statement, visit, depth);
}

inline void for_each_expr(std::vector<HirBlock>& blocks,
                          const std::function<void(HirExpr&, int)>& visit, int depth) {
    for (HirBlock& block : blocks) for_each_expr(block.statements, visit, depth);
}

inline void for_each_expr(HirExpr& expr, const std::function<void(HirExpr&, int)>& visit,
                          int depth) {  // NOLINT: default argument on the declaration
    // The node is visited before its children. A callback that replaces the kind therefore decides
    // which children are walked next.
    visit(expr, depth);
    const int next = depth + 1;
    auto each = [&](std::vector<HirExpr>& list) {
        for (HirExpr& e : list) for_each_expr(e, visit, next);
    };
    // Each branch is compiled only for the payload types it names, so it may use members that
    // others lack. A kind without a branch is treated as having no children and raises no error,
    // so a new kind with child expressions needs its own branch here.
    std::visit(
        [&](auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            using K = HirExprKind;
            if constexpr (std::is_same_v<T, K::Length> || std::is_same_v<T, K::Unary> ||
                          std::is_same_v<T, K::Cast> || std::is_same_v<T, K::Bitcast>) {
                for_each_expr(*kind.operand, visit, next);
            } else if constexpr (std::is_same_v<T, K::Constant>) {
                for_each_expr(*kind.value, visit, next);
            } else if constexpr (std::is_same_v<T, K::List>) {
                each(kind.elements);
            } else if constexpr (std::is_same_v<T, K::Binary>) {
                // The left operand comes first. Where both sides are equally deep, a search that
                // keeps the first deepest node ends on the left.
                for_each_expr(*kind.lhs, visit, next);
                for_each_expr(*kind.rhs, visit, next);
            } else if constexpr (std::is_same_v<T, K::Call> || std::is_same_v<T, K::Intrinsic> ||
                                 std::is_same_v<T, K::HostCall>) {
                each(kind.args);
            } else if constexpr (std::is_same_v<T, K::CallIndirect>) {
                for_each_expr(*kind.callee, visit, next);
                each(kind.args);
            } else if constexpr (std::is_same_v<T, K::Format>) {
                for (HirFormatPart& part : kind.parts) {
                    // The pointer is null for literal parts, which are skipped.
                    if (auto* e = part.get_if<HirFormatPart::Expr>()) for_each_expr(*e->expr, visit, next);
                }
            } else if constexpr (std::is_same_v<T, K::StructInit>) {
                for (auto& field : kind.fields) for_each_expr(field.second, visit, next);
            } else if constexpr (std::is_same_v<T, K::Variant>) {
                each(kind.payloads);
            } else if constexpr (std::is_same_v<T, K::Read> || std::is_same_v<T, K::Borrow>) {
                // The place gets the child depth, which makes its base and index children of the
                // read or borrow.
                for_each_expr(kind.place, visit, next);
            } else if constexpr (std::is_same_v<T, K::Try>) {
                for_each_expr(*kind.operand, visit, next);
                for_each_expr(kind.cleanups, visit, next);
            } else if constexpr (std::is_same_v<T, K::Drop>) {
                for_each_expr(kind.place, visit, next);
                for_each_expr(kind.glue, visit, next);
            } else if constexpr (std::is_same_v<T, K::Closure>) {
                // Only the body is walked; the captures and parameters of a closure are records
                // without expressions.
                for_each_expr(kind.body, visit, next);
            }
        },
        expr.kind.node);
}

inline void for_each_expr(HirStatement& statement,
                          const std::function<void(HirExpr&, int)>& visit, int depth) {
    // A statement passes its depth on unchanged: only going from an expression into its parts adds
    // one. The literal of a top-level deep(1) in a Let is thus at depth 4 when the list is walked
    // from 1.
    std::visit(
        [&](auto& s) {
            using T = std::decay_t<decltype(s)>;
            using S = HirStatement;
            if constexpr (std::is_same_v<T, S::Let>) {
                for_each_expr(s.value, visit, depth);
            } else if constexpr (std::is_same_v<T, S::Assign>) {
                for_each_expr(s.place, visit, depth);
                for_each_expr(s.value, visit, depth);
                // The cleanup is optional and must be tested before it is dereferenced; the return
                // value and the else body below are handled alike.
                if (s.cleanup) for_each_expr(s.cleanup->statements, visit, depth);
            } else if constexpr (std::is_same_v<T, S::Expr>) {
                for_each_expr(s.expr, visit, depth);
            } else if constexpr (std::is_same_v<T, S::Return>) {
                if (s.value) for_each_expr(*s.value, visit, depth);
                for_each_expr(s.cleanups, visit, depth);
            } else if constexpr (std::is_same_v<T, S::If>) {
                for_each_expr(s.condition, visit, depth);
                for_each_expr(s.then_body, visit, depth);
                if (s.else_body) for_each_expr(*s.else_body, visit, depth);
            } else if constexpr (std::is_same_v<T, S::While>) {
                for_each_expr(s.condition, visit, depth);
                for_each_expr(s.body, visit, depth);
            } else if constexpr (std::is_same_v<T, S::For>) {
                for_each_expr(s.iterable, visit, depth);
                for_each_expr(s.body, visit, depth);
            } else if constexpr (std::is_same_v<T, S::Match>) {
                for_each_expr(s.scrutinee, visit, depth);
                // Arms contribute only their bodies, since bindings and patterns hold numbers and
                // no expressions.
                for (HirMatchArm& arm : s.arms) for_each_expr(arm.body, visit, depth);
            } else if constexpr (std::is_same_v<T, S::Defer>) {
                for_each_expr(s.body, visit, depth);
            } else if constexpr (std::is_same_v<T, S::RunDeferred>) {
                // names its block; nothing of its own
            } else {
                // Break and Continue arrive here, and both have a list of cleanups. A new kind of
                // statement without that member would fail to compile in this branch, so it cannot
                // be overlooked.
                for_each_expr(s.cleanups, visit, depth);
            }
        },
        statement.node);
}

}  // namespace quarn_test::hir
