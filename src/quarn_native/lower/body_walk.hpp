// The walk over a function body that native lowering's analyses share. It visits a body in one
// order:
//   let, expression statement        the expression
//   assignment                       the target place when the hooks ask for it, then value and
//                                    cleanup
//   return                           the value, then each cleanup block
//   if / while / for                 condition or iterable, then the bodies
//   match                            the scrutinee, then each arm's body
//   defer                            its block (once: a RunDeferred statement that runs it
//                                    adds nothing)
//   break, continue                  each cleanup block
//   expressions                      their operands in evaluation order; a place's base
//                                    expression, then its index expressions; a closure's body
#pragma once

#include <string>
#include <vector>

#include "quarn_native/lower/lower.hpp"

namespace quarn_native::native_mir_lower {

// One visitor drives the walks over a body; the hooks decide what each records. Every hook is
// optional:
//   expression(e), after_expression(e)   each expression, before and after its operands
//   string(text)                         a string literal
//   read(place), borrowed(place)         a place read or borrowed, before its own operands
//   assigned(place)                      an assignment's target, walked first when the hooks
//                                        set kVisitsAssignedPlace
//   let(let), assign(assign)             a `let` or an assignment, after its value
//   match(match)                         a match, before its scrutinee
//   closure(e, closure)                  a closure expression, before its body
template <class Hooks>
struct BodyWalk {
    Hooks& hooks;

    void statements(const std::vector<HirStatement>& list) {
        for (const HirStatement& statement : list) this->statement(statement);
    }
    void blocks(const std::vector<quarn_hir::executable::HirBlock>& list) {
        for (const quarn_hir::executable::HirBlock& block : list) statements(block.statements);
    }

    void place(const HirPlace& place) {
        if (const auto* base = place.base.get_if<quarn_hir::executable::HirPlaceBase::Expr>()) expr(*base->expr);
        for (const quarn_hir::executable::HirProjection& projection : place.projections) {
            if (const auto* index = projection.get_if<quarn_hir::executable::HirProjection::Index>()) expr(*index->index);
        }
    }

    void statement(const HirStatement& statement) {
        using S = HirStatement;
        switch (statement.tag()) {
            case S::Tag::Let: {
                const auto& let = *statement.get_if<S::Let>();
                expr(let.value);
                if constexpr (requires { hooks.let(let); }) hooks.let(let);
                break;
            }
            case S::Tag::Assign: {
                const auto& assign = *statement.get_if<S::Assign>();
                if constexpr (requires { Hooks::kVisitsAssignedPlace; }) {
                    if constexpr (Hooks::kVisitsAssignedPlace) {
                        if constexpr (requires { hooks.assigned(assign.place); }) hooks.assigned(assign.place);
                        place(assign.place);
                    }
                }
                expr(assign.value);
                if constexpr (requires { hooks.assign(assign); }) hooks.assign(assign);
                if (assign.cleanup) statements(assign.cleanup->statements);
                break;
            }
            case S::Tag::Expr: expr(statement.get_if<S::Expr>()->expr); break;
            case S::Tag::Return: {
                const auto& ret = *statement.get_if<S::Return>();
                if (ret.value) expr(*ret.value);
                blocks(ret.cleanups);
                break;
            }
            case S::Tag::If: {
                const auto& branch = *statement.get_if<S::If>();
                expr(branch.condition);
                statements(branch.then_body);
                if (branch.else_body) statements(*branch.else_body);
                break;
            }
            case S::Tag::While: {
                const auto& loop = *statement.get_if<S::While>();
                expr(loop.condition);
                statements(loop.body);
                break;
            }
            case S::Tag::For: {
                const auto& loop = *statement.get_if<S::For>();
                expr(loop.iterable);
                statements(loop.body);
                break;
            }
            case S::Tag::Match: {
                const auto& match = *statement.get_if<S::Match>();
                if constexpr (requires { hooks.match(match); }) hooks.match(match);
                expr(match.scrutinee);
                for (const auto& arm : match.arms) statements(arm.body);
                break;
            }
            case S::Tag::Defer: statements(statement.get_if<S::Defer>()->body); break;
            case S::Tag::Break: blocks(statement.get_if<S::Break>()->cleanups); break;
            case S::Tag::Continue: blocks(statement.get_if<S::Continue>()->cleanups); break;
            // Its body was walked at its Defer statement.
            case S::Tag::RunDeferred: break;
        }
    }

    void exprs(const std::vector<HirExpr>& list) {
        for (const HirExpr& e : list) expr(e);
    }

    void expr(const HirExpr& e) {
        if constexpr (requires { hooks.expression(e); }) hooks.expression(e);
        operands(e);
        if constexpr (requires { hooks.after_expression(e); }) hooks.after_expression(e);
    }

    void operands(const HirExpr& e) {
        using K = HirExprKind;
        switch (e.tag()) {
            case K::Tag::String:
                if constexpr (requires { hooks.string(std::string{}); }) hooks.string(e.kind.get_if<K::String>()->text);
                break;
            case K::Tag::Length: expr(*e.kind.get_if<K::Length>()->operand); break;
            case K::Tag::Constant: expr(*e.kind.get_if<K::Constant>()->value); break;
            case K::Tag::Unary: expr(*e.kind.get_if<K::Unary>()->operand); break;
            case K::Tag::Cast: expr(*e.kind.get_if<K::Cast>()->operand); break;
            case K::Tag::Bitcast: expr(*e.kind.get_if<K::Bitcast>()->operand); break;
            case K::Tag::Try: expr(*e.kind.get_if<K::Try>()->operand); break;
            case K::Tag::Binary: {
                const auto& binary = *e.kind.get_if<K::Binary>();
                expr(*binary.lhs);
                expr(*binary.rhs);
                break;
            }
            case K::Tag::List: exprs(e.kind.get_if<K::List>()->elements); break;
            case K::Tag::Variant: exprs(e.kind.get_if<K::Variant>()->payloads); break;
            case K::Tag::Call: exprs(e.kind.get_if<K::Call>()->args); break;
            case K::Tag::Intrinsic: exprs(e.kind.get_if<K::Intrinsic>()->args); break;
            case K::Tag::HostCall: exprs(e.kind.get_if<K::HostCall>()->args); break;
            case K::Tag::CallIndirect: {
                const auto& call = *e.kind.get_if<K::CallIndirect>();
                expr(*call.callee);
                exprs(call.args);
                break;
            }
            case K::Tag::Format:
                for (const quarn_hir::executable::HirFormatPart& part : e.kind.get_if<K::Format>()->parts) {
                    if (const auto* value = part.get_if<quarn_hir::executable::HirFormatPart::Expr>()) expr(*value->expr);
                }
                break;
            case K::Tag::StructInit:
                for (const auto& field : e.kind.get_if<K::StructInit>()->fields) expr(field.second);
                break;
            case K::Tag::Read: {
                const auto& read = *e.kind.get_if<K::Read>();
                if constexpr (requires { hooks.read(read.place); }) hooks.read(read.place);
                place(read.place);
                break;
            }
            case K::Tag::Borrow: {
                const auto& borrow = *e.kind.get_if<K::Borrow>();
                if constexpr (requires { hooks.borrowed(borrow.place); }) hooks.borrowed(borrow.place);
                place(borrow.place);
                break;
            }
            case K::Tag::Drop: statements(e.kind.get_if<K::Drop>()->glue); break;
            case K::Tag::Closure: {
                const auto& closure = *e.kind.get_if<K::Closure>();
                if constexpr (requires { hooks.closure(e, closure); }) hooks.closure(e, closure);
                statements(closure.body);
                break;
            }
            default: break;
        }
    }
};

}  // namespace quarn_native::native_mir_lower
