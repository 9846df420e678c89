// Expression checking: types, operators, casts, ownership actions and the fact of each
// expression.
//
// Every form has its own function, so that the frame of the dispatching function stays small:
// nested expressions recurse once per level (the parser bounds the nesting).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <type_traits>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/integer_literal.hpp"
#include "quarn_hir/analysis/drop_needs.hpp"
#include "quarn_hir/analysis/messages.hpp"
#include "quarn_hir/modules/rewrite.hpp"
#include "support/text.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::BinOp;
using quarn_ast::Expr;
using quarn_ast::Span;
using quarn_ast::UnaryOp;
using Kind = CanonicalType::Kind;

// The escape check builds its look-up key from the same variant index, so both sides must keep
// deriving the kind this way.
std::uint8_t kind_index(const Expr& expr) { return static_cast<std::uint8_t>(expr.node.index()); }

// Equality counts as a comparison here. Code that treats `==` and `!=` differently from the
// ordered operators has to test for them first, as the capability choice in check_binary does.
bool is_comparison(BinOp op) {
    return op == BinOp::EqEq || op == BinOp::NotEq || op == BinOp::Lt || op == BinOp::Gt || op == BinOp::LtEq ||
           op == BinOp::GtEq;
}

TypeId intern_integer(Analyzer& a, IntegerType kind) { return a.interner.intern(integer_type(kind)); }

const CanonicalType::Integer* as_integer(const Analyzer& a, TypeId id) {
    return a.interner[id].get_if<CanonicalType::Integer>();
}

// Does nothing for a type that is not a generic parameter. For one, the need is gathered instead
// of being judged, since the concrete type is unknown while the generic body is checked. The same
// need met twice is kept once.
void add_capability(Analyzer& a, TypeId id, BuiltinCapability capability) {
    if (const auto* param = a.interner[id].get_if<CanonicalType::GenericParam>()) {
        a.capabilities[{param->owner, param->index}].insert(capability);
    }
}

// Appends the fact of a typed expression: the value category, the ownership action (with the
// drop-function and move-source rules) and the origins.
void record_fact(Analyzer& a, const Expr& expr, TypeId ty, UseMode mode, std::uint32_t depth, Ownership& ownership) {
    HirExpression fact;
    fact.span = expr.span();
    fact.ty = ty;
    // A dereference is recorded as an RValue although it can be written to. Code that must know
    // whether a place can be written walks it with place_chain and does not rely on this category
    // alone.
    const auto kind = expr.kind();
    fact.category = (kind == quarn_ast::ExprKind::Ident || kind == quarn_ast::ExprKind::Index ||
                     kind == quarn_ast::ExprKind::Member)
                        ? ValueCategory::LValue
                        : ValueCategory::RValue;
    if (const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&expr.node)) {
        // A borrow has its action whatever the mode. For the rest, Copy also covers a non-Copy
        // value that is merely read: the object of `v.x` is checked as NonMoving, so `v` gets Copy
        // and stays usable.
        fact.ownership = borrow->is_mutable ? OwnershipAction::BorrowMut : OwnershipAction::Borrow;
    } else if (mode == UseMode::NonMoving || a.is_copy(ty)) {
        fact.ownership = OwnershipAction::Copy;
    } else {
        fact.ownership = OwnershipAction::Move;
    }
    // Set when the move has already been reported here, so that check_move_source does not report
    // the same move again.
    bool refused = false;
    if (fact.ownership == OwnershipAction::Move) {
        // Walk down the fields moved out of.
        const Expr* base = &expr;
        while (const auto* member = std::get_if<quarn_ast::MemberExpr>(&base->node)) base = member->object.get();
        // For `(*v).a.b` the walk above ends at `*v`. The move is refused if `v` is the name in
        // `drop_context`: the value is being destroyed, and its parts must still be there for
        // that.
        if (a.drop_context) {
            const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&base->node);
            if (unary != nullptr && unary->op == UnaryOp::Deref) {
                const auto* ident = std::get_if<quarn_ast::IdentExpr>(&unary->expr->node);
                if (ident != nullptr && ident->name == *a.drop_context) {
                    a.diagnostic("E_DROP_FIELD_MOVE", fact.span,
                                 "drop function cannot move a non-Copy field out of the value being destroyed");
                    refused = true;
                }
            }
        }
    }
    const Origins origins = a.expression_origins(expr);
    fact.allocator = origins.allocator;
    fact.borrow = origins.borrow;
    fact.expr_kind = kind_index(expr);
    fact.callee_depth = depth;
    // The fact goes in before the move source is checked. place_chain expects the fact of the
    // place it walks to be the last one in the list.
    a.expressions.push_back(fact);
    if (fact.ownership == OwnershipAction::Move && !refused) a.check_move_source(expr, ty, ownership);
}

// A fact without origins for a form typed by its expected type.
void record_expected_fact(Analyzer& a, const Expr& expr, TypeId ty, std::uint32_t depth) {
    // The action is Copy and no move source is checked, because the value is made by the
    // expression itself. Elements and operands have recorded their own facts, moves included,
    // before this one is added.
    HirExpression fact;
    fact.span = expr.span();
    fact.ty = ty;
    fact.category = ValueCategory::RValue;
    fact.ownership = OwnershipAction::Copy;
    fact.expr_kind = kind_index(expr);
    fact.callee_depth = depth;
    a.expressions.push_back(fact);
}

// The look-up of a name used as a value: locals, globals, functions. `report` false keeps the
// look-up quiet about what it finds (an f-string interpolation has no type to give).
CheckResult lookup_name(Analyzer& a, const std::string& name, Span span, Ownership& ownership, UseMode mode) {
    // A local hides a global of the same name, and a global hides a function.
    if (Binding* binding = ownership.find(name)) {
        if (binding->moved) {
            // Whether a generic value may be used after a move depends on its type argument. The
            // use therefore asks for the Copy capability instead of being an error, and the
            // binding is made usable again so that later uses are treated alike.
            if (a.interner[binding->ty].is<CanonicalType::GenericParam>()) {
                add_capability(a, binding->ty, BuiltinCapability::Copy);
                binding->moved = false;
            } else {
                // The name still gets its type after this error, so that the expressions around it
                // are checked as usual.
                a.diagnostic("E_USE_AFTER_MOVE", span, message_of("binding `{}` was moved", name));
            }
        } else if (mode == UseMode::Moving && !a.is_copy(binding->ty)) {
            binding->moved = true;  // whether a live view forbids the move is the loan check's
        }
        return CheckResult::typed(binding->ty);
    }
    if (const GlobalDef* found = a.first_global_named(name)) {
        const GlobalDef& global = *found;
        // A global's annotation is outside any generic definition, hence the empty environment. No
        // move is marked here, since a global has no Binding to carry the mark.
        const auto ty = a.resolve_type(global.annotation, GenericEnv{}, global.span);
        return ty ? CheckResult::typed(*ty) : CheckResult::failed();
    }
    if (const FunctionDef* found = a.first_function_named(name)) {
        const FunctionDef& function = *found;
        if (!function.generic_params.empty()) {
            a.diagnostic("E_GENERIC_FUNCTION_POINTER", span,
                         "generic functions require specialization before address use");
            return CheckResult::failed();
        }
        // The calling convention is part of the type. convert_to_expected compares it when a
        // closure is to stand for a function.
        CanonicalType::Function type;
        type.convention = function.convention;
        for (const auto& param : function.params) {
            if (const auto ty = a.resolve_type(param, GenericEnv{}, span)) type.params.push_back(*ty);
        }
        const auto result = a.resolve_type(function.result, GenericEnv{}, span);
        if (!result) return CheckResult::failed();
        type.result = *result;
        return CheckResult::typed(a.interner.intern(std::move(type)));
    }
    a.diagnostic("E_UNKNOWN_SYMBOL", span, message_of("TypeError: undefined variable `{}`", name));
    return CheckResult::failed();
}

CheckResult check_fstr(Analyzer& a, const quarn_ast::FStrExpr& fstr, Ownership& ownership) {
    // The profile error does not end the check: the interpolations are still looked up and the
    // string still gets its type.
    if (a.profile != Profile::Hosted && a.profile != Profile::Vm) {
        a.diagnostic("E_LEGACY_TEXT", fstr.span, "formatted strings retain legacy str semantics and are hosted-only");
    }
    // Each interpolation names a live binding, read without being moved; the executor formats
    // what the name holds. Any other text (an expression, a field, a call) is refused at the string.
    for (const auto& part : fstr.parts) {
        const auto* interp = std::get_if<quarn_ast::FStrInterp>(&part.node);
        if (interp == nullptr) continue;
        // The name is looked up directly and not through check_expr, so an interpolation records
        // no fact of its own.
        const auto name = project::interpolated_name(interp->text);
        if (!name) {
            a.diagnostic("E_INTERPOLATION_NOT_A_NAME", fstr.span,
                         quarn_support::concat("interpolation `",
                                               quarn_support::quoted_text(quarn_support::concat("{", interp->text, "}")),
                                               "` must name a variable"));
            continue;
        }
        (void)lookup_name(a, std::string(*name), fstr.span, ownership, UseMode::NonMoving);
    }
    return CheckResult::typed(a.interner.intern(CanonicalType::LegacyStr{}));
}

CheckResult check_list(Analyzer& a, const quarn_ast::ListExpr& list, const GenericEnv& env, Ownership& ownership) {
    // An empty list has no element to take a type from. Where an array or list type is expected,
    // check_with_expected has typed it already and this function is not reached.
    if (list.elements.empty()) return CheckResult::failed();
    const CheckResult first = a.check_expr(list.elements.front(), env, ownership, UseMode::Moving);
    if (!first.ok) return CheckResult::failed();
    // Later elements take the first one's type as their expected type, so that a literal among
    // them is typed as the list's elements are (`[3000000000, 1]` is a list of i64).
    for (std::size_t i = 1; i < list.elements.size(); ++i) {
        const CheckResult element = a.check_expr_expected(list.elements[i], first.ty, env, ownership, UseMode::Moving);
        // In `[1, 3000000000]` the first element is an i32, so the second is checked as one and
        // reported as out of range. It still types as i32, so no mismatch is added to that error.
        if (element.ok && element.ty != first.ty) {
            a.diagnostic("E_TYPE_MISMATCH", list.elements[i].span(), "aggregate initializer element types differ");
        }
    }
    return CheckResult::typed(a.interner.intern(CanonicalType::LegacyList{first.ty}));
}

// These operands can take their type from the other side, so check_binary checks the other side
// first. With `x` a u8, `1 + x` checks `x` and then types `1` as u8. A negated integer literal
// counts as one literal.
bool is_literal_operand(const Expr& expr) {
    if (expr.kind() == quarn_ast::ExprKind::IntLit || expr.kind() == quarn_ast::ExprKind::StrLit) return true;
    const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
    return unary != nullptr && unary->op == UnaryOp::Neg && unary->expr->kind() == quarn_ast::ExprKind::IntLit;
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// an operator is added. The last return serves a value outside the enumeration.
std::string_view operator_text(BinOp op) {
    switch (op) {
        case BinOp::Add: return "+";
        case BinOp::Sub: return "-";
        case BinOp::Mul: return "*";
        case BinOp::Div: return "/";
        case BinOp::Rem: return "%";
        case BinOp::EqEq: return "==";
        case BinOp::NotEq: return "!=";
        case BinOp::Lt: return "<";
        case BinOp::Gt: return ">";
        case BinOp::LtEq: return "<=";
        case BinOp::GtEq: return ">=";
        case BinOp::BitAnd: return "&";
        case BinOp::BitOr: return "|";
        case BinOp::BitXor: return "^";
        case BinOp::Shl: return "<<";
        case BinOp::Shr: return ">>";
    }
    return "?";
}

// Whether the engines and native code compute `op` on two operands of this type (the operand
// rule has made the two alike). Integers take every operator; `float` the four arithmetic
// operators and the comparisons; `bool` the comparisons and `&`, `|`, `^`; `str` `+`, `==` and
// `!=`; pointers the comparisons (`+` and `-` with a `usize` offset are the exempt form);
// borrows and functions `==` and `!=` (the same place, the same function). A generic parameter
// takes what its capabilities allow, checked where it is instantiated; `f32` and `f64` have
// their own rule. Nothing else has operators: lists, bytes, buffers, string views, slices,
// structs, enums, arrays, closures and unit.
bool binary_operator_defined(const Analyzer& a, BinOp op, TypeId ty) {
    // `%` is not in `arithmetic`, which is how `float` comes to refuse it. `f32` and `f64` pass
    // here for every operator because check_binary reports their restricted operators under a code
    // of their own, and would otherwise report them twice.
    const bool arithmetic = op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul || op == BinOp::Div;
    const bool equality = op == BinOp::EqEq || op == BinOp::NotEq;
    switch (a.interner[ty].kind()) {
        case Kind::Integer:
        case Kind::GenericParam:
        case Kind::F32:
        case Kind::F64: return true;
        case Kind::Float: return arithmetic || is_comparison(op);
        case Kind::Bool: return is_comparison(op) || op == BinOp::BitAnd || op == BinOp::BitOr || op == BinOp::BitXor;
        case Kind::LegacyStr: return op == BinOp::Add || equality;
        case Kind::Pointer: return is_comparison(op);
        case Kind::Borrow:
        case Kind::Function: return equality;
        default: return false;
    }
}

// The fact that the check of `operand` just recorded (its own fact comes last), or none when the
// check failed.
std::optional<std::size_t> operand_fact(const Analyzer& a, const Expr& operand, const CheckResult& result) {
    // An index is returned and not a pointer, because checking the other operand appends facts and
    // can move the vector's storage.
    if (!result.ok || a.expressions.empty()) return std::nullopt;
    const HirExpression& last = a.expressions.back();
    // Position, kind and type must all agree with the result just returned. Otherwise the last
    // fact may belong to something else, and a conversion would be attached to the wrong
    // expression.
    if (last.span != operand.span() || last.expr_kind != kind_index(operand) || last.ty != result.ty) return std::nullopt;
    return a.expressions.size() - 1;
}

// The one meaning of an integer operator whose operands differ in kind (the operand rule admits a
// legacy `int` beside an i32, u8 or u16): the operator computes at its operation type (for `+ - *
// / % & | ^ << >>` the type the binary expression is checked as, its slot's type under an
// expected integer type and else its left operand's; for a comparison the left operand's), and
// an operand of another kind is converted to that type where it is used, as a cast converts it.
// So a narrow result never holds a value outside its type, and every route reads the operation
// type from the operands' facts. The conversion is a second fact for the operand with
// `converted_from` set, as for a legacy `int` taken where a narrower integer is expected.
void convert_operand(Analyzer& a, std::optional<std::size_t> fact, TypeId operation) {
    if (!fact) return;
    const HirExpression& operand = a.expressions[*fact];
    // One conversion per operand is enough: a fact that is itself a conversion is left alone, as
    // is an operand already of the operation type.
    if (operand.ty == operation || operand.converted_from) return;
    if (as_integer(a, operand.ty) == nullptr || as_integer(a, operation) == nullptr) return;
    if (!a.types_compatible(operand.ty, operation)) return;
    // `operand` refers into the vector, so the new fact is built as a separate copy before
    // push_back can move the storage. Span, kind, ownership and callee depth carry over from the
    // original fact.
    HirExpression converted = operand;
    converted.converted_from = operand.ty;
    converted.ty = operation;
    a.expressions.push_back(converted);
}

CheckResult check_binary(Analyzer& a, const quarn_ast::BinaryExpr& binary, const GenericEnv& env,
                         Ownership& ownership) {
    // Operands are read, not moved. The side that is not a literal is checked first and lends its
    // type to the other. In `1 + 3000000000` the right side types as i64, and the left literal is
    // then checked as an i64 too, where it would be an i32 by itself.
    CheckResult left;
    CheckResult right;
    std::optional<std::size_t> left_fact;
    std::optional<std::size_t> right_fact;
    if (is_literal_operand(*binary.left)) {
        right = a.check_expr(*binary.right, env, ownership, UseMode::NonMoving);
        right_fact = operand_fact(a, *binary.right, right);
        // Marks the operand that convert_to_expected must leave unconverted, because
        // convert_operand does that below once the operation type is known. The old mark is put
        // back afterwards, since this expression may itself be an operand of another one.
        const auto saved = std::exchange(a.unconverted_operand, binary.left.get());
        left = a.check_expr_expected(*binary.left, right.ok ? std::optional<TypeId>(right.ty) : std::nullopt, env,
                                     ownership, UseMode::NonMoving);
        left_fact = operand_fact(a, *binary.left, left);
        a.unconverted_operand = saved;
    } else {
        left = a.check_expr(*binary.left, env, ownership, UseMode::NonMoving);
        left_fact = operand_fact(a, *binary.left, left);
        const auto saved = std::exchange(a.unconverted_operand, binary.right.get());
        right = a.check_expr_expected(*binary.right, left.ok ? std::optional<TypeId>(left.ty) : std::nullopt, env,
                                      ownership, UseMode::NonMoving);
        right_fact = operand_fact(a, *binary.right, right);
        a.unconverted_operand = saved;
    }
    if (left.ok && right.ok) {
        // With a u8 on the left and a legacy `int` on the right, the right operand gets a second
        // fact of type u8 whose `converted_from` is the legacy type. The operation type is the
        // left operand's even when the right one was checked first.
        convert_operand(a, left_fact, left.ty);
        convert_operand(a, right_fact, left.ty);
    }
    bool exempt = false;
    if ((binary.op == BinOp::Add || binary.op == BinOp::Sub) && left.ok && right.ok) {
        // The exemption needs the pointer on the left and a `usize` on the right. An offset of
        // another integer type, or one written before the pointer, falls under the ordinary
        // operand rule.
        const auto* integer = as_integer(a, right.ty);
        exempt = a.interner[left.ty].is<CanonicalType::Pointer>() && integer != nullptr &&
                 integer->kind == IntegerType::Usize;
        // The engines keep a place's address as a reference to its cell, not as a number: an
        // address moved by arithmetic names nothing they could read or write.
        if (exempt && (a.profile == Profile::Hosted || a.profile == Profile::Vm)) {
            a.diagnostic("E_PROFILE_CAPABILITY", binary.span,
                         std::string(name(a.profile)) + " profile does not admit pointer arithmetic");
        }
    }
    // Compatibility in either direction is enough. An operand whose check failed is also reported
    // here. Whether the operator exists for the type is asked only when the operands agree, so the
    // two errors do not appear together.
    if (!exempt && (!left.ok || !right.ok ||
                    (!a.types_compatible(left.ty, right.ty) && !a.types_compatible(right.ty, left.ty)))) {
        a.diagnostic("E_TYPE_MISMATCH", binary.span, "binary operands require identical canonical types");
    } else if (!exempt) {
        if (auto refused = a.undefined_operator(binary.op, left.ty)) {
            a.diagnostic("E_BINARY_TYPE", binary.span, std::move(*refused));
        }
    }
    // This part needs the left type alone, so it also runs when the right operand failed.
    if (left.ok) {
        const Kind kind = a.interner[left.ty].kind();
        const bool float_restricted = binary.op == BinOp::Rem || binary.op == BinOp::BitAnd ||
                                      binary.op == BinOp::BitOr || binary.op == BinOp::BitXor ||
                                      binary.op == BinOp::Shl || binary.op == BinOp::Shr;
        if ((kind == Kind::F32 || kind == Kind::F64) && float_restricted) {
            a.diagnostic("E_FLOAT_OPERATION_UNSUPPORTED", binary.span,
                         "explicit f32/f64 supports arithmetic and ordered comparisons only");
        }
        // Numeric stands for the arithmetic, bitwise and shift operators. Equality is tested
        // before Ordering, because is_comparison is also true for `==` and `!=`, which would
        // otherwise demand an ordering.
        if (kind == Kind::GenericParam) {
            BuiltinCapability capability = BuiltinCapability::Numeric;
            if (binary.op == BinOp::EqEq || binary.op == BinOp::NotEq) {
                capability = BuiltinCapability::Equality;
            } else if (is_comparison(binary.op)) {
                capability = BuiltinCapability::Ordering;
            }
            add_capability(a, left.ty, capability);
            if (capability == BuiltinCapability::Equality) {
                const auto& param = *a.interner[left.ty].get_if<CanonicalType::GenericParam>();
                // try_emplace keeps the first equality operator used on the parameter; later ones
                // do not replace it.
                a.equality_operators.try_emplace(CapabilityKey{param.owner, param.index}, binary.op);
            }
        }
    }
    // A comparison is a bool even when its operands were refused, so a condition built on it does
    // not fail as well. Other operators have the left operand's type, which for pointer arithmetic
    // is the pointer's.
    if (is_comparison(binary.op)) return CheckResult::typed(a.interner.intern(CanonicalType::Bool{}));
    return left.ok ? CheckResult::typed(left.ty) : CheckResult::failed();
}

CheckResult check_unary(Analyzer& a, const quarn_ast::UnaryExpr& unary, const GenericEnv& env, Ownership& ownership) {
    // The operand is not moved by any of these operators. Apart from a failed dereference, an
    // error below still leaves the expression with a type, so that the code around it is checked.
    const CheckResult operand = a.check_expr(*unary.expr, env, ownership, UseMode::NonMoving);
    if (!operand.ok) return CheckResult::failed();
    const CanonicalType& type = a.interner[operand.ty];
    const Kind kind = type.kind();
    switch (unary.op) {
        case UnaryOp::Neg:
            // A negated integer literal does not come here: check_form types it whole through
            // check_bare_literal.
            if (kind != Kind::Integer && kind != Kind::Float && kind != Kind::F32 && kind != Kind::F64) {
                a.diagnostic("E_UNARY_TYPE", unary.span, "numeric negation requires a numeric operand");
            }
            return operand;
        case UnaryOp::Not:
            if (kind != Kind::Bool) a.diagnostic("E_UNARY_TYPE", unary.span, "logical not requires bool");
            return CheckResult::typed(a.interner.intern(CanonicalType::Bool{}));
        case UnaryOp::BitNot:
            if (kind != Kind::Integer) a.diagnostic("E_UNARY_TYPE", unary.span, "bitwise not requires an integer");
            return operand;
        case UnaryOp::AddressOf:
            // A mutable pointer to a place must not open a way to write a read-only one.
            a.check_place_writable(*unary.expr, ownership, unary.span, true);
            // The pointer type made here is mutable in every case, which is why the place was
            // checked as for a mutable borrow.
            return CheckResult::typed(a.interner.intern(CanonicalType::Pointer{true, operand.ty}));
        case UnaryOp::Deref:
            // A dereference removes one level, through a raw pointer or a borrow alike. Of any
            // other type there is no pointee to give, so the check fails.
            if (const auto* pointer = type.get_if<CanonicalType::Pointer>()) return CheckResult::typed(pointer->pointee);
            if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) return CheckResult::typed(borrow->pointee);
            a.diagnostic("E_DEREFERENCE_TYPE", unary.span, "dereference requires a raw pointer or borrow");
            return CheckResult::failed();
    }
    return CheckResult::failed();
}

CheckResult check_index(Analyzer& a, const quarn_ast::IndexExpr& index, const GenericEnv& env, Ownership& ownership) {
    // The index is checked before the target, and the order matters. For `v[i]` the facts come as
    // `i`, `v`, `v[i]`, so the target's fact lies directly before the whole expression's, where
    // place_chain looks for it.
    const CheckResult position = a.check_expr(*index.index, env, ownership, UseMode::NonMoving);
    if (position.ok && !a.interner[position.ty].is<CanonicalType::Integer>()) {
        a.diagnostic("E_INDEX_TYPE", index.index->span(),
                     message_of("TypeError: index must be int, found {}", a.type_name(position.ty)));
    }
    const CheckResult target = a.check_expr(*index.target, env, ownership, UseMode::NonMoving);
    if (!target.ok) return CheckResult::failed();
    const CanonicalType& type = a.interner[target.ty];
    // The element type follows from the kind of the target. Slices, arrays, lists and pointers
    // give their own element or pointee type, while text and byte kinds give a fixed integer type.
    switch (type.kind()) {
        case Kind::LegacyStr:
            // Native code loads the byte by its own type, u8, which the executable form names.
            if (a.profile != Profile::Hosted && a.profile != Profile::Vm) (void)intern_integer(a, IntegerType::U8);
            return CheckResult::typed(intern_integer(a, IntegerType::I32));
        case Kind::LegacyBytes:
        case Kind::LegacyBuffer: return CheckResult::typed(intern_integer(a, IntegerType::LegacyInt));
        case Kind::LegacyList: return CheckResult::typed(type.get_if<CanonicalType::LegacyList>()->element);
        case Kind::Pointer: return CheckResult::typed(type.get_if<CanonicalType::Pointer>()->pointee);
        case Kind::Slice: return CheckResult::typed(type.get_if<CanonicalType::Slice>()->element);
        case Kind::Array: return CheckResult::typed(type.get_if<CanonicalType::Array>()->element);
        case Kind::StringView: return CheckResult::typed(intern_integer(a, IntegerType::U8));
        default: break;
    }
    a.diagnostic("E_NOT_INDEXABLE", index.span, message_of("TypeError: cannot index {}", a.type_name(target.ty)));
    return CheckResult::failed();
}

CheckResult check_member(Analyzer& a, const quarn_ast::MemberExpr& member, const GenericEnv& env,
                         Ownership& ownership) {
    // The object is the only operand, so its fact lies directly before the member's own, as
    // place_chain needs.
    const CheckResult object = a.check_expr(*member.object, env, ownership, UseMode::NonMoving);
    if (!object.ok) return CheckResult::failed();
    TypeId base = object.ty;
    // Field access goes through one pointer or borrow without a written dereference. A second
    // level is not removed, so a borrow of a borrow of a struct is refused below.
    if (const auto* pointer = a.interner[base].get_if<CanonicalType::Pointer>()) {
        base = pointer->pointee;
    } else if (const auto* borrow = a.interner[base].get_if<CanonicalType::Borrow>()) {
        base = borrow->pointee;
    }
    const auto* structure = a.interner[base].get_if<CanonicalType::Struct>();
    if (structure == nullptr) {
        a.diagnostic("E_FIELD_BASE_TYPE", member.span, "field access requires a struct lvalue");
        return CheckResult::failed();
    }
    const CanonicalType::Struct copy = *structure;  // the table may grow below
    const TypeDef* definition = a.find_type_def(copy.symbol);
    const StructDefKind* fields = definition != nullptr ? definition->kind.as_struct() : nullptr;
    if (fields != nullptr) {
        for (const FieldDef& field : fields->fields) {
            if (field.name != member.property) continue;
            GenericEnv bindings;
            // The definition's parameters are paired with the type's arguments by position. For
            // parameters T, U and arguments i32, bool, a field written as `U` resolves to bool.
            // The field is resolved under these bindings and not under `env`, because its
            // annotation belongs to the definition's scope.
            for (std::size_t i = 0; i < definition->generic_params.size() && i < copy.args.size(); ++i) {
                bindings[definition->generic_params[i]] = copy.args[i];
            }
            const auto ty = a.resolve_type(field.annotation, bindings, field.span);
            return ty ? CheckResult::typed(*ty) : CheckResult::failed();
        }
    }
    a.diagnostic("E_UNKNOWN_FIELD", member.span,
                 message_of("struct `{}` has no field `{}`",
                             definition != nullptr ? definition->name : a.type_name(base), member.property));
    return CheckResult::failed();
}

// A call of a callable value: its Function or ClosureShape type gives the parameters.
CheckResult check_computed_call(Analyzer& a, const quarn_ast::Expr& callee_expr, const std::vector<quarn_ast::Expr>& args,
                                bool named, quarn_ast::Span span, const GenericEnv& env, Ownership& ownership,
                                std::uint32_t depth) {
    // Consumed by the very next check_expr_expected, so it reaches the callee but not what is
    // nested in it. In `f(1)(2)(3)` the whole call has depth 0, `f(1)(2)` has 1 and `f(1)` has 2.
    // All three begin at the same position, and the depth tells their facts apart.
    a.pending_callee_depth = depth + 1;
    const CheckResult callee = a.check_expr(callee_expr, env, ownership, UseMode::NonMoving);
    if (!callee.ok) {
        // The arguments are still checked, as moves, so that errors in them are reported and the
        // bindings they use up are marked.
        for (const Expr& arg : args) (void)a.check_expr(arg, env, ownership, UseMode::Moving);
        return CheckResult::failed();
    }
    // Copied out of the type, because checking the arguments can intern new types and move the
    // table that `type` refers into.
    std::vector<TypeId> params;
    TypeId result;
    const CanonicalType& type = a.interner[callee.ty];
    if (const auto* function = type.get_if<CanonicalType::Function>()) {
        params = function->params;
        result = function->result;
    } else if (const auto* shape = type.get_if<CanonicalType::ClosureShape>()) {
        params = shape->params;
        result = shape->result;
    } else {
        a.diagnostic("E_NOT_CALLABLE", span, message_of("value of type `{}` is not callable", a.type_name(callee.ty)));
        return CheckResult::failed();
    }
    // A callable value's type has no parameter names, so named arguments are refused under the
    // same code as a wrong count.
    if (named || args.size() != params.size()) {
        a.diagnostic("E_ARGUMENT_COUNT", span, message_of("callable value expects {} arguments", params.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Arguments beyond the parameter count are checked without an expected type, so their own
        // errors are still found.
        const std::optional<TypeId> expected = i < params.size() ? std::optional<TypeId>(params[i]) : std::nullopt;
        const CheckResult arg = a.check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        if (arg.ok && expected && !a.types_compatible(arg.ty, *expected)) {
            a.diagnostic("E_TYPE_MISMATCH", args[i].span(),
                         message_of("argument {} to callable value has the wrong canonical type", i + 1));
        }
    }
    return CheckResult::typed(result);
}

CheckResult check_member_call(Analyzer& a, const quarn_ast::MemberCallExpr& call, const GenericEnv& env,
                              Ownership& ownership, std::uint32_t depth) {
    // `a.b(...)` has several readings, tried in this order: a host module's function, an
    // intrinsic, an enum's variant constructor, and at last a field holding a callable value. The
    // first two apply only when the object is a plain name.
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&call.object->node)) {
        const auto alias = a.host_aliases.find(ident->name);
        if (alias != a.host_aliases.end()) {
            const std::string module = alias->second;
            return a.check_host_call(module, call.property, call.args, env, ownership, call.span);
        }
        if (const auto intrinsic = HirIntrinsic::resolve(ident->name, call.property)) {
            return a.check_intrinsic_call(ident->name, *intrinsic, call.args, call.span, env, ownership);
        }
    }
    const CheckResult variant = a.check_variant_constructor(*call.object, call.property, call.args, env, ownership,
                                                            call.span);
    if (variant.ok) return variant;
    // The object names an enum, but the variant was not accepted. The call ends here, so that it
    // is not also read as a call of a struct's field.
    if (const TypeDef* named = a.aggregate_named(*call.object); named != nullptr && named->kind.as_enum() != nullptr) {
        return a.check_expr(*call.object, env, ownership, UseMode::NonMoving);
    }
    // A field that holds a callable value, called where it lies: the field is read, not moved.
    const quarn_ast::Expr field(quarn_ast::MemberExpr{*call.object, call.property, call.span});
    return check_computed_call(a, field, call.args, false, call.span, env, ownership, depth);
}

// An invocation of a computed callee: typed through its Function or ClosureShape type.
CheckResult check_computed_invoke(Analyzer& a, const quarn_ast::InvokeExpr& invoke, const GenericEnv& env,
                                  Ownership& ownership, std::uint32_t depth) {
    return check_computed_call(a, *invoke.callee, invoke.args, !invoke.named_args.empty(), invoke.span, env, ownership,
                               depth);
}

CheckResult check_invoke(Analyzer& a, const quarn_ast::InvokeExpr& invoke, const GenericEnv& env,
                         Ownership& ownership, std::uint32_t depth) {
    // A plain name is left to check_named_call, which also receives the written type arguments in
    // the generic case below. The target is taken out of the generic application here because
    // check_form refuses one that is checked by itself.
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&invoke.callee->node)) {
        return a.check_named_call(ident->name, {}, invoke.args, invoke.named_args, env, ownership, invoke.span);
    }
    if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&invoke.callee->node)) {
        if (const auto* target = std::get_if<quarn_ast::IdentExpr>(&apply->target->node)) {
            return a.check_named_call(target->name, apply->args, invoke.args, invoke.named_args, env, ownership,
                                      invoke.span);
        }
        a.diagnostic("E_NOT_CALLABLE", invoke.span, "unsupported generic call target");
        return CheckResult::failed();
    }
    return check_computed_invoke(a, invoke, env, ownership, depth);
}

// Notes which local a borrow of `place` views when its origin is lexical: the local itself when
// the place lies in it, the owner of the view the place is reached through otherwise.
void note_lexical_owner(Analyzer& a, const quarn_ast::BorrowExpr& borrow, const CheckedPlace& place,
                        const Ownership& ownership) {
    // Finds the first dereference on the way from the root. For `&v.items[0]` with `v` a struct
    // there is none, so the owner is `v`. For `&r.x` with `r` a view of `v`, the steps are a
    // dereference and a field, so the owner recorded for the origin of `r` is used.
    const auto through = std::ranges::find(place.steps, PlaceStep::Kind::Deref, &PlaceStep::kind);
    const auto viewed = a.local_borrow_origins.find(place.root);
    if (through == place.steps.end()) {
        if (place.steps.empty() && viewed != a.local_borrow_origins.end()) return;  // the view's own origin
        const Binding* binding = ownership.find(place.root);
        // The binding's span is kept beside its name, which tells two locals of the same name
        // apart.
        if (binding != nullptr) a.lexical_owners.insert_or_assign(borrow.span, LexicalOwner{place.root, binding->span});
    } else if (viewed != a.local_borrow_origins.end()) {
        if (const LexicalOwner* owner = a.lexical_owner(viewed->second)) {
            a.lexical_owners.insert_or_assign(borrow.span, LexicalOwner(*owner));
        }
    }
}

CheckResult check_borrow(Analyzer& a, const quarn_ast::BorrowExpr& borrow, const GenericEnv& env,
                         Ownership& ownership) {
    // Places with a path, and globals, are checked as expressions first. A local named by itself
    // is looked up directly, so no fact is recorded for the operand. Everything else is a
    // temporary.
    const Expr& operand = *borrow.expr;
    const auto kind = operand.kind();
    const bool deref = kind == quarn_ast::ExprKind::Unary &&
                       std::get_if<quarn_ast::UnaryExpr>(&operand.node)->op == UnaryOp::Deref;
    // A global named by itself is a place as its fields and elements are: it has no binding whose
    // borrows are counted, and a mutable borrow of it needs a `static mut`.
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&operand.node);
    const bool global =
        ident != nullptr && ownership.find(ident->name) == nullptr && a.first_global_named(ident->name) != nullptr;
    if (kind == quarn_ast::ExprKind::Index || kind == quarn_ast::ExprKind::Member || deref || global) {
        const CheckResult place = a.check_expr(operand, env, ownership, UseMode::NonMoving);
        if (!place.ok) return CheckResult::failed();
        // checked_place and check_place_writable read the place from the end of the fact list, so
        // they have to run before anything else is checked. A place rooted in a global gives no
        // result here and notes no owner.
        if (auto part = a.checked_place(operand, ownership); part && !part->steps.empty()) {
            note_lexical_owner(a, borrow, *part, ownership);
        }
        if (borrow.is_mutable) a.check_place_writable(operand, ownership, borrow.span, true);
        return CheckResult::typed(a.interner.intern(CanonicalType::Borrow{borrow.is_mutable, place.ty}));
    }
    if (ident != nullptr) {
        Binding* binding = ownership.find(ident->name);
        if (binding == nullptr) {
            a.diagnostic("E_UNKNOWN_SYMBOL", borrow.span, message_of("TypeError: undefined variable `{}`", ident->name));
            return CheckResult::failed();
        }
        // Whether a live view conflicts with a borrow is the loan check's.
        if (binding->moved) {
            // The borrow is still typed after this error, so that the code using it is checked.
            a.diagnostic("E_USE_AFTER_MOVE", borrow.span, message_of("cannot borrow moved binding `{}`", ident->name));
        }
        const TypeId pointee = binding->ty;
        note_lexical_owner(a, borrow, CheckedPlace{ident->name, {}}, ownership);
        return CheckResult::typed(a.interner.intern(CanonicalType::Borrow{borrow.is_mutable, pointee}));
    }
    // What reaches this point has no storage with a name, such as the result of a call or of `a +
    // b`.
    a.diagnostic("E_BORROW_TEMPORARY", borrow.span, "v12.0 does not extend temporary lifetimes");
    return CheckResult::failed();
}

CheckResult check_try(Analyzer& a, const quarn_ast::TryExpr& attempt, const GenericEnv& env, Ownership& ownership) {
    // The exits are noted before the operand is checked, so they are there even when the operand
    // fails.
    if (a.deferred_block_depth != 0) {
        // A deferred block runs at every exit of its scope; an early exit from it has no target.
        a.diagnostic("E_RETURN_OUTSIDE_FUNCTION", attempt.span, "`?` cannot leave a deferred block");
    } else {
        // Only the deferred blocks of the body being checked run on this exit (a closure's `?`
        // leaves the closure, not the function around it).
        for (std::size_t i = a.cleanup_scopes.size(); i > a.closure_cleanup_base; --i) {
            // Runs from the innermost scope outwards. With three scopes open and a base of 1, it
            // notes the scopes at index 2 and 1; the one at index 0 was opened outside the
            // closure. The countdown uses `i - 1` because the index is unsigned.
            const CleanupScope& scope = a.cleanup_scopes[i - 1];
            a.cleanup_edges.push_back(CleanupEdge{scope.span, attempt.span, CleanupExit::PropagateError, scope.depth});
        }
    }
    const CheckResult operand = a.check_expr(*attempt.expr, env, ownership, UseMode::Moving);
    if (!operand.ok) return CheckResult::failed();
    const auto* enumeration = a.interner[operand.ty].get_if<CanonicalType::Enum>();
    if (enumeration == nullptr) {
        a.diagnostic("E_TRY_TYPE", attempt.span, "`?` requires Result[T, E]");
        return CheckResult::failed();
    }
    const TypeDef* definition = a.find_type_def(enumeration->symbol);
    // Both the name and the number of arguments are tested, so another enum that happens to have
    // two type arguments is not accepted.
    if (definition == nullptr || definition->name != "Result" || enumeration->args.size() != 2) {
        a.diagnostic("E_TRY_TYPE", attempt.span, "`?` requires canonical Result[T, E]");
        return CheckResult::failed();
    }
    const TypeId value = enumeration->args[0];
    const TypeId error = enumeration->args[1];
    bool returns_same = false;
    // The enclosing result must be the same enum with the same error type; the success types may
    // differ. A Result[i32, E] can be propagated from a function that returns Result[bool, E].
    // Outside a function the flag stays false and the error below is reported.
    if (a.function_context.in_function) {
        const auto* ret = a.interner[a.function_context.result].get_if<CanonicalType::Enum>();
        returns_same = ret != nullptr && ret->symbol == enumeration->symbol && ret->args.size() == 2 &&
                       ret->args[1] == error;
    }
    if (!returns_same) {
        a.diagnostic("E_TRY_RETURN_TYPE", attempt.span,
                     "`?` requires the enclosing function to return Result with the identical error type");
    }
    // The success type is given even after a return type error, so that the rest of the expression
    // is checked.
    return CheckResult::typed(value);
}

// The profiles in which check_cast also admits a cast between `usize` and a legacy str.
bool native_kernel_profile(Profile profile) {
    return profile == Profile::I686None || profile == Profile::I686User || profile == Profile::X86_64None ||
           profile == Profile::X86_64User;
}

CheckResult check_cast(Analyzer& a, const quarn_ast::CastExpr& cast, const GenericEnv& env, Ownership& ownership) {
    const CheckResult operand = a.check_expr(*cast.expr, env, ownership, UseMode::NonMoving);
    const auto target = a.resolve_type(cast.ty, env, cast.span);
    if (!operand.ok || !target) return CheckResult::failed();
    // These references into the type table are taken after the operand and the target type have
    // been resolved, as both can add types to it.
    const CanonicalType& source = a.interner[operand.ty];
    const CanonicalType& destination = a.interner[*target];
    const auto* source_int = source.get_if<CanonicalType::Integer>();
    const auto* destination_int = destination.get_if<CanonicalType::Integer>();
    const bool source_usize = source_int != nullptr && source_int->kind == IntegerType::Usize;
    const bool destination_usize = destination_int != nullptr && destination_int->kind == IntegerType::Usize;
    // Integers convert to each other freely, but a pointer converts only to and from `usize`. An
    // i32 therefore needs two casts to become a pointer, the first one to `usize`. A cast to the
    // type the value already has is accepted for every type.
    bool accepted = (source_int != nullptr && destination_int != nullptr) ||
                    (source_usize && destination.is<CanonicalType::Pointer>()) ||
                    (source.is<CanonicalType::Pointer>() && destination_usize) || source == destination;
    if (!accepted && native_kernel_profile(a.profile)) {
        accepted = (source_usize && destination.is<CanonicalType::LegacyStr>()) ||
                   (source.is<CanonicalType::LegacyStr>() && destination_usize);
    }
    if (!accepted) {
        a.diagnostic("E_INVALID_CAST", cast.span, "cast is outside the canonical checked conversion set");
    }
    // The target type is used even for a refused cast, since it is what the code around the cast
    // was written for.
    return CheckResult::typed(*target);
}

CheckResult check_bitcast(Analyzer& a, const quarn_ast::BitcastExpr& cast, const GenericEnv& env,
                          Ownership& ownership) {
    const CheckResult operand = a.check_expr(*cast.expr, env, ownership, UseMode::NonMoving);
    const auto target = a.resolve_type(cast.ty, env, cast.span);
    if (!operand.ok || !target) return CheckResult::failed();
    // A type without a size here cannot be reinterpreted at all, which is a different error from
    // two sizes that differ. An f32 as a u32 passes with 4 bytes each; an f64 as an i32 is refused
    // with 8 against 4.
    const auto source_size = a.bitcast_size(operand.ty);
    const auto target_size = a.bitcast_size(*target);
    if (!source_size || !target_size) {
        a.diagnostic("E_BITCAST_TYPE_UNSUPPORTED", cast.span,
                     message_of("exact bitcast does not support {} as! {}", a.type_name(operand.ty),
                                 a.type_name(*target)));
    } else if (*source_size != *target_size) {
        a.diagnostic("E_BITCAST_SIZE_MISMATCH", cast.span,
                     message_of("exact bitcast requires equal representation widths: {} is {} bytes, {} is {} bytes",
                                 a.type_name(operand.ty), *source_size, a.type_name(*target), *target_size));
    }
    return CheckResult::typed(*target);
}

CheckResult check_closure(Analyzer& a, const quarn_ast::ClosureExpr& closure, const GenericEnv& env,
                          Ownership& ownership) {
    // The captures are checked against the surrounding bindings first. The body then gets an
    // environment made from the captures, to which the parameters are added.
    a.check_captures(closure.captures, ownership);
    Ownership inner = a.capture_environment(closure.captures, ownership);
    std::vector<TypeId> params;
    for (const auto& param : closure.params) {
        const auto ty = a.resolve_type(param.ty, env, param.span);
        if (!ty) continue;
        params.push_back(*ty);
        inner.bind(param.name, Binding{param.span, *ty});
    }
    TypeId result{0};
    if (const auto ty = a.resolve_type(closure.ret_ty, env, closure.span)) result = *ty;
    ++a.closure_count;
    // The body is a function body of its own: its returns and `?` leave only the closure, and
    // no deferred block of the enclosing body runs on them.
    const FunctionContext saved_context = a.function_context;
    // With a deferred depth of 0, `?` is allowed in a closure written inside a deferred block.
    // With the base at the current number of scopes, check_try stops before the outer ones: if two
    // are open and the closure opens none, its loop runs zero times.
    const std::uint32_t saved_deferred = std::exchange(a.deferred_block_depth, 0);
    const std::size_t saved_base = std::exchange(a.closure_cleanup_base, a.cleanup_scopes.size());
    a.function_context = FunctionContext{true, result};
    a.check_block(closure.body, env, inner, false);
    // A closure that returns unit may reach the end of its body; any other must return on every
    // path that completes.
    if (!a.interner.at(result).is<CanonicalType::Unit>() && block_can_complete(closure.body)) {
        a.diagnostic("E_MISSING_RETURN", closure.span, "closure can reach the end of its body without returning a value");
    }
    // All three values are put back before the enclosing body is checked further. A return added
    // between the saving and this point would leave that body with the closure's context.
    a.function_context = saved_context;
    a.deferred_block_depth = saved_deferred;
    a.closure_cleanup_base = saved_base;
    return CheckResult::typed(a.interner.intern(CanonicalType::ClosureShape{std::move(params), result}));
}

// A literal (or negated literal) that no context types: the first of i32 and i64 that holds it.
// A negated literal is typed whole, so that `-2147483648` is an i32 though `2147483648` is not;
// one fact is recorded for it, as under an expected type. Past i64 the literal is refused and
// still types as i64.
CheckResult check_bare_literal(Analyzer& a, const Expr& expr) {
    // The dereference relies on the callers: check_form comes here for an integer literal, or for
    // a unary expression that integer_literal has accepted.
    const IntegerLiteral literal = *integer_literal(expr);
    // `3000000000` is past the largest i32, 2147483647, and so becomes an i64.
    const std::optional<IntegerType> kind = bare_integer_literal_type(literal);
    if (!kind) {
        a.diagnostic("E_INTEGER_LITERAL_RANGE", expr.span(),
                     message_of("integer literal `{}` is outside `{}`", literal.text(), name(IntegerType::I64)));
    }
    return CheckResult::typed(intern_integer(a, kind.value_or(IntegerType::I64)));
}

// The form's own rules; the fact is recorded by the caller.
CheckResult check_form(Analyzer& a, const Expr& expr, const GenericEnv& env, Ownership& ownership, UseMode mode,
                       std::uint32_t depth) {
    return std::visit(
        [&](const auto& node) -> CheckResult {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, quarn_ast::UnitLitExpr>) {
                return CheckResult::typed(a.interner.intern(CanonicalType::Unit{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::IntLitExpr>) {
                return check_bare_literal(a, expr);
            } else if constexpr (std::is_same_v<T, quarn_ast::FloatLitExpr>) {
                return CheckResult::typed(a.interner.intern(CanonicalType::Float{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::BoolLitExpr>) {
                return CheckResult::typed(a.interner.intern(CanonicalType::Bool{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::StrLitExpr>) {
                // The type of a text literal that no context types depends on the profile. An
                // expected legacy str or StringView has been taken by check_with_expected before
                // this.
                if (a.profile == Profile::Hosted || a.profile == Profile::Vm) {
                    return CheckResult::typed(a.interner.intern(CanonicalType::LegacyStr{}));
                }
                return CheckResult::typed(a.interner.intern(CanonicalType::StringView{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::BytesLitExpr>) {
                return CheckResult::typed(a.interner.intern(CanonicalType::LegacyBytes{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::FStrExpr>) {
                return check_fstr(a, node, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::NullLitExpr>) {
                // A null with an expected pointer type was typed by check_with_expected, so
                // reaching this line means that nothing gives it a type.
                a.diagnostic("E_NULL_INFERENCE", node.span, "null requires an expected raw-pointer type");
                return CheckResult::failed();
            } else if constexpr (std::is_same_v<T, quarn_ast::IdentExpr>) {
                return lookup_name(a, node.name, node.span, ownership, mode);
            } else if constexpr (std::is_same_v<T, quarn_ast::ListExpr>) {
                return check_list(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::BinaryExpr>) {
                return check_binary(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::UnaryExpr>) {
                // Tested before the operand is checked, because `2147483648` by itself would be
                // typed as i64 and the negated literal would get that type as well.
                if (integer_literal(expr)) return check_bare_literal(a, expr);
                return check_unary(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::CallExpr>) {
                return a.check_named_call(node.name, {}, node.args, {}, env, ownership, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::IndexExpr>) {
                return check_index(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberExpr>) {
                return check_member(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberCallExpr>) {
                return check_member_call(a, node, env, ownership, depth);
            } else if constexpr (std::is_same_v<T, quarn_ast::GenericApplyExpr>) {
                a.diagnostic("E_NOT_CALLABLE", node.span, "generic application must be invoked");
                return CheckResult::failed();
            } else if constexpr (std::is_same_v<T, quarn_ast::InvokeExpr>) {
                return check_invoke(a, node, env, ownership, depth);
            } else if constexpr (std::is_same_v<T, quarn_ast::BorrowExpr>) {
                return check_borrow(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::TryExpr>) {
                return check_try(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::DropExpr>) {
                // The operand is checked as a move, so a dropped binding counts as moved and a
                // later use of it is reported.
                const CheckResult operand = a.check_expr(*node.expr, env, ownership, UseMode::Moving);
                if (!operand.ok) return CheckResult::failed();
                return CheckResult::typed(a.interner.intern(CanonicalType::Unit{}));
            } else if constexpr (std::is_same_v<T, quarn_ast::ClosureExpr>) {
                return check_closure(a, node, env, ownership);
            } else if constexpr (std::is_same_v<T, quarn_ast::CastExpr>) {
                return check_cast(a, node, env, ownership);
            } else {
                // A form added to the variant without a branch above fails to compile here instead
                // of being checked as a bitcast.
                static_assert(std::is_same_v<T, quarn_ast::BitcastExpr>);
                return check_bitcast(a, node, env, ownership);
            }
        },
        expr.node);
}

// The elements of a list under an expected element type, each compared with it.
void check_elements(Analyzer& a, const quarn_ast::ListExpr& list, TypeId element, const GenericEnv& env,
                    Ownership& ownership) {
    // The elements are moved into the aggregate. Unlike check_list, which compares exact types,
    // this accepts any element type compatible with the expected one.
    for (const Expr& item : list.elements) {
        const CheckResult result = a.check_expr_expected(item, element, env, ownership, UseMode::Moving);
        if (result.ok && !a.types_compatible(result.ty, element)) {
            a.diagnostic("E_TYPE_MISMATCH", item.span(), "aggregate initializer element types differ");
        }
    }
}

// The forms that take their type from the expected one; nothing when none applies.
std::optional<CheckResult> check_with_expected(Analyzer& a, const Expr& expr, TypeId expected, const GenericEnv& env,
                                               Ownership& ownership, std::uint32_t depth) {
    // Each branch that gives a type records the fact itself, since check_expr_expected returns at
    // once on a result. A branch that returns nothing must not have checked any part of the
    // expression, or check_form would check it a second time.
    const CanonicalType& type = a.interner[expected];
    if (const auto* integer = type.get_if<CanonicalType::Integer>()) {
        const IntegerType kind = integer->kind;
        const auto* binary = std::get_if<quarn_ast::BinaryExpr>(&expr.node);
        // A comparison is left out: its result is a bool, so the expected integer type says
        // nothing about its operands.
        if (binary != nullptr && !is_comparison(binary->op)) {
            // Both operands are marked in turn as unconverted, because their conversion is done
            // below in one place. When two legacy `int` operands are added for a u8 slot, each
            // gets a conversion fact to u8, and the addition itself is recorded as u8.
            const auto saved = std::exchange(a.unconverted_operand, binary->left.get());
            const CheckResult left = a.check_expr_expected(*binary->left, expected, env, ownership, UseMode::NonMoving);
            const auto left_fact = operand_fact(a, *binary->left, left);
            a.unconverted_operand = binary->right.get();
            const CheckResult right =
                a.check_expr_expected(*binary->right, expected, env, ownership, UseMode::NonMoving);
            const auto right_fact = operand_fact(a, *binary->right, right);
            a.unconverted_operand = saved;
            convert_operand(a, left_fact, expected);
            convert_operand(a, right_fact, expected);
            if (!left.ok || !right.ok || !a.types_compatible(left.ty, expected) ||
                !a.types_compatible(right.ty, expected)) {
                a.diagnostic("E_TYPE_MISMATCH", binary->span, "binary operands require identical canonical types");
            }
            // Recorded after the operands' facts and their conversions, so the binary expression's
            // own fact comes last, where operand_fact looks for it when this is an operand of a
            // larger expression.
            record_expected_fact(a, expr, expected, depth);
            return CheckResult::typed(expected);
        }
        if (const auto literal = integer_literal(expr)) {
            // A negated literal is judged whole, so -128 fits an i8 although 128 does not. For a
            // u8, 300 is reported but still typed as u8, which avoids a second error from the code
            // around it. The range of `usize` depends on the layout.
            if (!integer_literal_fits(*literal, kind, a.layout.usize_size)) {
                a.diagnostic("E_INTEGER_LITERAL_RANGE", expr.span(),
                             message_of("integer literal `{}` is outside `{}`", literal->text(), name(kind)));
            }
            record_expected_fact(a, expr, expected, depth);
            return CheckResult::typed(expected);
        }
        return std::nullopt;
    }
    if (type.is<CanonicalType::Pointer>() && expr.kind() == quarn_ast::ExprKind::NullLit) {
        record_expected_fact(a, expr, expected, depth);
        return CheckResult::typed(expected);
    }
    // The expected text type wins over the one the profile would choose for a literal without
    // context.
    if ((type.is<CanonicalType::LegacyStr>() || type.is<CanonicalType::StringView>()) &&
        expr.kind() == quarn_ast::ExprKind::StrLit) {
        record_expected_fact(a, expr, expected, depth);
        return CheckResult::typed(expected);
    }
    const auto* list = std::get_if<quarn_ast::ListExpr>(&expr.node);
    if (list == nullptr) return std::nullopt;
    if (const auto* array = type.get_if<CanonicalType::Array>()) {
        // Element type and length are copied first, because checking the elements can add types
        // and move the table that `array` refers into.
        const TypeId element = array->element;
        const std::uint32_t length = array->length;
        // A wrong length does not stop the check. The elements are still compared with the
        // expected type, and the list is typed as the array.
        if (list->elements.size() != length) {
            a.diagnostic("E_ARRAY_LENGTH", list->span,
                         message_of("array initializer expects {} elements, found {}", length, list->elements.size()));
        }
        check_elements(a, *list, element, env, ownership);
        record_expected_fact(a, expr, expected, depth);
        return CheckResult::typed(expected);
    }
    if (const auto* legacy = type.get_if<CanonicalType::LegacyList>()) {
        check_elements(a, *list, legacy->element, env, ownership);
        record_expected_fact(a, expr, expected, depth);
        return CheckResult::typed(expected);
    }
    return std::nullopt;
}

// The conversions a checked value may take under its expected type.
CheckResult convert_to_expected(Analyzer& a, const Expr& expr, TypeId actual, TypeId expected, std::uint32_t depth) {
    const CanonicalType& want = a.interner[expected];
    const CanonicalType& have = a.interner[actual];
    // A borrowed array can stand for a slice of the same element type. A mutable slice needs a
    // mutable borrow, whereas a shared slice takes either. The slice's fact is added after the
    // borrow's own fact.
    if (const auto* borrow = have.get_if<CanonicalType::Borrow>()) {
        const auto* slice = want.get_if<CanonicalType::Slice>();
        const auto* array = a.interner[borrow->pointee].get_if<CanonicalType::Array>();
        if (slice != nullptr && array != nullptr && array->element == slice->element &&
            (!slice->is_mutable || borrow->is_mutable)) {
            record_expected_fact(a, expr, expected, depth);
            return CheckResult::typed(expected);
        }
    }
    // A legacy `int` taken where an i32, u8 or u16 is expected is converted there as a cast
    // converts it, so that a value of the narrower type never lies outside its range.
    const auto* from = have.get_if<CanonicalType::Integer>();
    const auto* to = want.get_if<CanonicalType::Integer>();
    // `unconverted_operand` is left out because its operation type may differ from the type
    // expected here. The last fact must be this expression's own, since it is the one copied for
    // the conversion.
    if (from != nullptr && to != nullptr && from->kind == IntegerType::LegacyInt && actual != expected &&
        &expr != a.unconverted_operand && a.types_compatible(actual, expected) &&
        !a.expressions.empty() && a.expressions.back().span == expr.span()) {
        HirExpression converted = a.expressions.back();
        converted.converted_from = actual;
        converted.ty = expected;
        a.expressions.push_back(converted);
        return CheckResult::typed(expected);
    }
    const auto* closure = std::get_if<quarn_ast::ClosureExpr>(&expr.node);
    // A closure with captures needs an environment that a function value has no room for, so only
    // one without captures converts. Convention, parameters and result must match exactly.
    if (closure != nullptr && closure->captures.empty()) {
        const auto* shape = have.get_if<CanonicalType::ClosureShape>();
        const auto* function = want.get_if<CanonicalType::Function>();
        if (shape != nullptr && function != nullptr && function->convention == quarn_ast::CallConvention::Quarn &&
            function->params == shape->params && function->result == shape->result) {
            // Typed as the function it stands for, so that native code makes plain code of it.
            record_expected_fact(a, expr, expected, depth);
            return CheckResult::typed(expected);
        }
    }
    // Nothing is reported when no conversion applies. The caller gets the actual type back and
    // compares it with what it wanted.
    return CheckResult::typed(actual);
}

// Where a write through a place is refused: (code, the thing written through or the global).
struct Refusal {
    // Selects the error that check_place_writable reports. For a global, `what` is its name;
    // otherwise it is the phrase that follows "through" in the message.
    bool global = false;
    std::string what;
};

// No refusal can mean a mutable pointer or borrow, or a type that is neither. A caller that must
// tell these apart has to look at the type first.
std::optional<Refusal> through_pointer_like(const CanonicalType& type) {
    if (const auto* pointer = type.get_if<CanonicalType::Pointer>()) {
        if (pointer->is_mutable) return std::nullopt;
        return Refusal{false, "a const_ptr"};
    }
    if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) {
        if (borrow->is_mutable) return std::nullopt;
        return Refusal{false, "a shared borrow"};
    }
    return std::nullopt;
}

}  // namespace

// No text means that the operator is defined for the type. check_binary passes the left operand's
// type, after finding the two operands compatible.
std::optional<std::string> Analyzer::undefined_operator(quarn_ast::BinOp op, TypeId ty) const {
    if (binary_operator_defined(*this, op, ty)) return std::nullopt;
    return message_of("operator `{}` is not defined for {}", operator_text(op), type_name(ty));
}

CheckResult Analyzer::check_expr(const quarn_ast::Expr& expr, const GenericEnv& env, Ownership& ownership,
                                 UseMode mode) {
    return check_expr_expected(expr, std::nullopt, env, ownership, mode);
}

CheckResult Analyzer::check_expr_expected(const quarn_ast::Expr& expr, std::optional<TypeId> expected,
                                          const GenericEnv& env, Ownership& ownership, UseMode mode) {
    // Taken and cleared before anything nested is checked, so the depth belongs to this expression
    // and its operands start again at 0.
    const std::uint32_t depth = std::exchange(pending_callee_depth, 0);
    if (expected) {
        // A form typed here has recorded its own fact. Going on to check_form would check its
        // parts and record it again.
        if (auto typed = check_with_expected(*this, expr, *expected, env, ownership, depth)) return *typed;
    }
    const CheckResult result = check_form(*this, expr, env, ownership, mode, depth);
    if (!result.ok) return result;
    // An expression's fact follows those of its parts, and a failed expression has none.
    // convert_to_expected comes last, since it copies the fact just recorded and adds the
    // converted one behind it.
    record_fact(*this, expr, result.ty, mode, depth, ownership);
    if (!expected) return result;
    return convert_to_expected(*this, expr, result.ty, *expected, depth);
}

// The size in bytes, or nothing for a type that cannot be bitcast, pointers and bool among them.
// The size of `usize` comes from the layout, so whether a bitcast with it is accepted depends on
// the target.
std::optional<std::uint32_t> Analyzer::bitcast_size(TypeId id) const {
    const CanonicalType& type = interner[id];
    if (type.is<CanonicalType::F64>()) return 8;
    if (type.is<CanonicalType::F32>()) return 4;
    const auto* integer = type.get_if<CanonicalType::Integer>();
    if (integer == nullptr) return std::nullopt;
    switch (integer->kind) {
        case IntegerType::I8:
        case IntegerType::U8: return 1;
        case IntegerType::I16:
        case IntegerType::U16: return 2;
        case IntegerType::I32:
        case IntegerType::U32:
        case IntegerType::LegacyInt: return 4;
        case IntegerType::I64:
        case IntegerType::U64: return 8;
        case IntegerType::Usize: return layout.usize_size;
    }
    return std::nullopt;
}

// One step from a place towards its root: the object of a field, the target of an index, or the
// operand of a dereference. Other forms, a name among them, end the walk with nullptr.
const Expr* sub_place(const Expr& node) {
    if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&node.node)) return member->object.get();
    if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&node.node)) return element->target.get();
    if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&node.node)) {
        return unary->op == UnaryOp::Deref ? unary->expr.get() : nullptr;
    }
    return nullptr;
}

// The fact of the sub-place each node contains was recorded just before the node's own (it is
// the last operand checked).
std::vector<PlaceLink> place_chain(const Analyzer& a, const Expr& place) {
    std::vector<PlaceLink> chain;
    // For `v.items[i]` the list ends with `i`, `v`, `v.items`, `v.items[i]`. Read backwards it
    // gives the last three, outermost first, and stops at the name. A fact that does not match
    // cuts the chain short. The links point into the fact list, so they are valid only until
    // another fact is added.
    std::size_t index = a.expressions.size();
    for (const Expr* node = &place; node != nullptr && index > 0; node = sub_place(*node)) {
        const HirExpression& fact = a.expressions[--index];
        if (fact.expr_kind != kind_index(*node) || fact.span != node->span()) break;
        chain.push_back(PlaceLink{node, &fact});
    }
    return chain;
}

std::optional<CheckedPlace> Analyzer::checked_place(const quarn_ast::Expr& place, const Ownership& ownership) const {
    const std::vector<PlaceLink> chain = place_chain(*this, place);
    if (chain.empty()) return std::nullopt;
    // A chain that was cut short does not end in a name and gives nothing, as does a place rooted
    // in a global.
    const auto* root = std::get_if<quarn_ast::IdentExpr>(&chain.back().node->node);
    if (root == nullptr || ownership.find(root->name) == nullptr) return std::nullopt;
    CheckedPlace out{root->name, {}};
    // Starts at the link next to the root and ends at link 0, so the steps come out from the root
    // outwards. A bare name has one link, so the loop does not run and the steps are empty.
    for (std::size_t k = chain.size() - 1; k-- > 0;) {
        const Expr& node = *chain[k].node;
        const CanonicalType& inner = interner[chain[k + 1].fact->ty];
        // Field access and indexing can go through a pointer or view without a written
        // dereference. It is made a step of its own: `r.x` with `r` a borrow becomes a dereference
        // and then the field `x`, just as `(*r).x` does.
        const bool indirect = inner.is<CanonicalType::Pointer>() || inner.is<CanonicalType::Borrow>() ||
                              inner.is<CanonicalType::Slice>() || inner.is<CanonicalType::StringView>();
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&node.node)) {
            if (indirect) out.steps.push_back(PlaceStep{PlaceStep::Kind::Deref, {}, {}});
            out.steps.push_back(PlaceStep{PlaceStep::Kind::Field, member->property, {}});
        } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&node.node)) {
            if (indirect) out.steps.push_back(PlaceStep{PlaceStep::Kind::Deref, {}, {}});
            // The value is kept for a literal index only, so `a[0]` and `a[1]` can be told apart
            // while `a[i]` has an element step without a value.
            const auto* literal = std::get_if<quarn_ast::IntLitExpr>(&element->index->node);
            out.steps.push_back(PlaceStep{PlaceStep::Kind::Element, {},
                                          literal ? std::optional(literal->value) : std::nullopt});
        } else {
            out.steps.push_back(PlaceStep{PlaceStep::Kind::Deref, {}, {}});
        }
    }
    return out;
}

// Walks from the outermost part towards the root and lets the first indirection decide, since a
// write goes to what that points at. With `p` an immutable global holding a mutable pointer, `p.x`
// is accepted, because the global itself is not changed. The root matters only if no indirection
// is met.
bool Analyzer::check_place_writable(const quarn_ast::Expr& place, const Ownership& ownership, quarn_ast::Span span,
                                    bool for_borrow) {
    const std::vector<PlaceLink> chain = place_chain(*this, place);
    std::optional<Refusal> refusal;
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const Expr* node = chain[k].node;
        if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node->node)) {
            // Only a local or a global is a place of its own; a function is not written anyway.
            if (chain[k].fact->category != ValueCategory::LValue) return true;
            if (ownership.find(ident->name) != nullptr) break;  // a local
            if (const GlobalDef* global = first_global_named(ident->name)) {
                // Writing a global needs it to be mutable and not a constant.
                if (!global->is_mutable || global->constant) refusal = Refusal{true, ident->name};
            }
            break;
        }
        // A value that is no place, or a chain without a fact for the inner part, leaves nothing
        // to judge, and no error is reported.
        if (sub_place(*node) == nullptr || k + 1 == chain.size()) return true;
        const CanonicalType& inner_type = interner[chain[k + 1].fact->ty];
        // sub_place gave an inner part, so a unary node here is a dereference.
        if (std::holds_alternative<quarn_ast::UnaryExpr>(node->node)) {
            refusal = through_pointer_like(inner_type);
            break;
        }
        if (std::holds_alternative<quarn_ast::MemberExpr>(node->node)) {
            if (inner_type.is<CanonicalType::Pointer>() || inner_type.is<CanonicalType::Borrow>()) {
                refusal = through_pointer_like(inner_type);
                break;
            }
            // A field that lies in the struct itself is as writable as the struct, so the walk
            // goes on inwards.
            continue;
        }
        // `break` inside the switch leaves the switch alone, so `stop` carries the decision to the
        // loop. Arrays, lists and the other kinds of the default case are judged by the place that
        // holds them. A string view, legacy str or legacy bytes refuses the write whatever its
        // root is.
        bool stop = true;
        switch (inner_type.kind()) {
            case Kind::Pointer: refusal = through_pointer_like(inner_type); break;
            case Kind::Slice:
                if (!inner_type.get_if<CanonicalType::Slice>()->is_mutable) {
                    refusal = Refusal{false, "an immutable slice"};
                }
                break;
            case Kind::StringView: refusal = Refusal{false, "a StringView"}; break;
            case Kind::LegacyStr: refusal = Refusal{false, "a legacy str"}; break;
            case Kind::LegacyBytes: refusal = Refusal{false, "legacy bytes"}; break;
            default: stop = false; break;
        }
        if (stop) break;
    }
    // At most one error is reported for a place. The result is false exactly when one was, so a
    // caller can go on without reporting it again.
    if (!refusal) return true;
    if (refusal->global) {
        diagnostic("E_IMMUTABLE_GLOBAL", span, message_of("global `{}` is immutable", refusal->what));
    } else {
        diagnostic("E_IMMUTABLE_PLACE", span,
                   message_of("{} {}", for_borrow ? "cannot borrow mutably through" : "cannot write through",
                               refusal->what));
    }
    return false;
}

}  // namespace quarn_hir
