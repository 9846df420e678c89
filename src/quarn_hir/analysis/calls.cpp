// Calls by name: the built-ins, callable locals, struct initialisers and functions with their
// generic instances and resolved addresses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "support/text.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_hir/analysis/layout.hpp"

namespace quarn_hir {

namespace {

using quarn_ast::Expr;
using quarn_ast::NamedArgument;
using quarn_ast::Span;
using quarn_ast::TypeAnnotation;

// Built-in results go through here so that their types come from the same interner as those of
// ordinary expressions and can be compared by TypeId.
TypeId integer(Analyzer& a, IntegerType kind) { return a.interner.intern(integer_type(kind)); }

// A null result means the argument is something other than a bare name. The address built-ins and
// the size queries rely on that to tell a symbol from a computed value, since they look at the
// name itself and never check it as an expression.
const quarn_ast::IdentExpr* as_ident(const Expr& expr) { return std::get_if<quarn_ast::IdentExpr>(&expr.node); }

// The parameter types and result of a callable local's type, if it is callable.
struct CallableShape {
    // The parameter list is an owned copy, so the shape does not depend on the interner's storage
    // while call_local checks arguments, which may intern further types.
    std::vector<TypeId> params;
    TypeId result;
};
std::optional<CallableShape> callable_shape(const CanonicalType& type) {
    // Plain function types and closure shapes reduce to the same two parts, so call_local needs no
    // knowledge of which it is calling. Any other type gives nullopt, which check_named_call reads
    // as "this local is not callable, keep looking".
    if (const auto* f = type.get_if<CanonicalType::Function>()) return CallableShape{f->params, f->result};
    if (const auto* c = type.get_if<CanonicalType::ClosureShape>()) return CallableShape{c->params, c->result};
    return std::nullopt;
}

// Binds the first names to the types, in order, stopping at the shorter list.
GenericEnv pair_names(const std::vector<std::string>& names, const std::vector<TypeId>& types) {
    GenericEnv env;
    // With names [T, U] and one type, only T is bound and U stays absent from the environment.
    // Callers report a wrong count themselves; this loop only has to avoid reading past either
    // list. If a name occurs twice, the later type wins.
    for (std::size_t i = 0; i < std::min(names.size(), types.size()); ++i) env.insert_or_assign(names[i], types[i]);
    return env;
}

// Resolves type arguments in the caller's environment; those that fail are left out.
std::vector<TypeId> resolve_type_args(Analyzer& a, const std::vector<TypeAnnotation>& type_args, const GenericEnv& env,
                                      Span span) {
    std::vector<TypeId> out;
    for (const auto& arg : type_args) {
        // A result shorter than type_args is the only sign of a failed resolution here.
        // call_function compares the sizes before it builds a specialization key for that reason.
        if (const auto id = a.resolve_type(arg, env, span)) out.push_back(*id);
    }
    return out;
}

TypeAnnotation written_nominal(std::string_view name, const std::vector<TypeAnnotation>& type_args) {
    // A name without type arguments becomes a NamedType and not a GenericType with an empty list,
    // the same form check_size_query builds for a bare name.
    if (type_args.empty()) return quarn_ast::NamedType{std::string(name)};
    return quarn_ast::GenericType{std::string(name), type_args};
}

// ---- Built-ins ------------------------------------------------------------------------------

CheckResult check_len(Analyzer& a, const std::vector<TypeAnnotation>& type_args, const std::vector<Expr>& args,
                      const std::vector<NamedArgument>& named_args, const GenericEnv& env, Ownership& ownership,
                      Span span) {
    // A wrong shape is reported but does not stop the check: the first argument, if there is one,
    // is still examined, and the call still has an integer type. The enclosing expression can then
    // be checked without a second error caused by this one.
    if (args.size() != 1 || !type_args.empty() || !named_args.empty()) {
        a.diagnostic("E_ARGUMENT_COUNT", span, "len expects one argument");
    }
    if (!args.empty()) {
        // NonMoving leaves the argument usable after the call, so measuring a value does not
        // consume it.
        const CheckResult first = a.check_expr(args[0], env, ownership, UseMode::NonMoving);
        if (first.ok) {
            switch (a.interner[first.ty].kind()) {
                // The result type depends on the operand. The four legacy containers give
                // LegacyInt, while every other type, and an argument that failed its own check,
                // falls through to Usize. Adding a legacy container kind means adding it to this
                // list, or its length changes type.
                case CanonicalType::Kind::LegacyStr:
                case CanonicalType::Kind::LegacyBytes:
                case CanonicalType::Kind::LegacyBuffer:
                case CanonicalType::Kind::LegacyList:
                    return CheckResult::typed(integer(a, IntegerType::LegacyInt));
                default:
                    break;
            }
        }
    }
    return CheckResult::typed(integer(a, IntegerType::Usize));
}

CheckResult check_print(Analyzer& a, const std::vector<TypeAnnotation>& type_args, const std::vector<Expr>& args,
                        const std::vector<NamedArgument>& named_args, const GenericEnv& env, Ownership& ownership,
                        Span span) {
    if (!type_args.empty() || !named_args.empty()) {
        a.diagnostic("E_ARGUMENT_COUNT", span, "print does not accept type or named arguments");
    }
    // Every argument is checked for its own errors and its type is then ignored, so print puts no
    // constraint on argument types here. NonMoving keeps printed values usable afterwards, and an
    // empty argument list is accepted.
    for (const Expr& arg : args) (void)a.check_expr(arg, env, ownership, UseMode::NonMoving);
    return CheckResult::typed(a.interner.intern(CanonicalType::Unit{}));
}

// size_of and align_of. The layout is computed over the analyser's state as it stands, read
// through a view (nothing is copied per query).
CheckResult check_size_query(Analyzer& a, std::string_view name, const std::vector<TypeAnnotation>& type_args,
                             const std::vector<Expr>& args, const std::vector<NamedArgument>& named_args,
                             const GenericEnv& env, Span span) {
    const TypeId usize = integer(a, IntegerType::Usize);
    // The type is written in the place of an ordinary argument, as in size_of(Name), so one
    // positional argument is required and type_args must be empty. With a wrong count but at least
    // one argument the check goes on with the first. The early return for an empty list is what
    // makes reading args[0] below valid.
    if (args.size() != 1 || !type_args.empty() || !named_args.empty()) {
        a.diagnostic("E_ARGUMENT_COUNT", span, quarn_support::concat(name, " expects exactly one type argument expression"));
        if (args.empty()) {
            a.diagnostic("E_TYPE_EXPECTED", span, quarn_support::concat(name, " expects a canonical type name"));
            return CheckResult::typed(usize);
        }
    }
    std::optional<TypeAnnotation> annotation;
    // The argument is turned back into a type annotation instead of being checked as an
    // expression, because a type name is not a value. A bare name becomes a NamedType, and a name
    // applied to type arguments becomes a GenericType. Anything else leaves the annotation empty
    // and is reported below.
    if (const auto* ident = as_ident(args[0])) {
        annotation = quarn_ast::NamedType{ident->name};
    } else if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&args[0].node)) {
        if (const auto* base = as_ident(*apply->target)) annotation = quarn_ast::GenericType{base->name, apply->args};
    }
    if (!annotation) {
        a.diagnostic("E_TYPE_EXPECTED", span, quarn_support::concat(name, " expects a canonical type name"));
        return CheckResult::typed(usize);
    }
    if (const auto ty = a.resolve_type(*annotation, env, span)) {
        std::set<TypeId> visited;
        // A type that still mentions a generic parameter has no fixed layout, so inside a generic
        // body size_of(T) is accepted without computing one. For concrete types the layout is
        // computed only to surface its error; the size itself is not stored or returned here.
        if (!a.type_contains_generic(*ty, visited)) {
            const auto laid_out = layout_of(layout_view(a), *ty);
            if (!laid_out) a.diagnostic(laid_out.error().code, span, laid_out.error().message);
        }
    }
    return CheckResult::typed(usize);
}

// This tests the annotation as written, before any resolution, so a result passes only when its
// annotation kind is Int or I32. Another spelling that resolves to the same type would not pass.
bool declares_int_result(const TypeAnnotation& result) {
    return result.kind() == quarn_ast::TypeKind::Int || result.kind() == quarn_ast::TypeKind::I32;
}

const FunctionDef* function_named(const Analyzer& a, std::string_view name) { return a.first_function_named(name); }

CheckResult check_task_address(Analyzer& a, const std::vector<Expr>& args, Span span) {
    if (args.size() != 1) {
        a.diagnostic("E_ARGUMENT_COUNT", span, "task_address expects one function");
        return CheckResult::failed();
    }
    // The argument is never handed to check_expr: it must be a name that can be looked up directly
    // among the functions. A local, a call or a closure expression cannot stand for a task.
    const auto* ident = as_ident(args[0]);
    if (ident == nullptr) {
        a.diagnostic("E_TASK_ADDRESS", args[0].span(), "task_address requires a resolved function symbol");
        return CheckResult::failed();
    }
    const FunctionDef* target = function_named(a, ident->name);
    if (target == nullptr) {
        a.diagnostic("E_UNKNOWN_SYMBOL", args[0].span(), quarn_support::concat("unknown task function `", ident->name, "`"));
        return CheckResult::failed();
    }
    // The target has to satisfy every condition at once: public, not an interrupt function, no
    // parameters, not named kernel_main, and an int or i32 result. One message covers all of
    // these, so a new condition needs the text of the diagnostic extended too.
    if (!target->is_public || target->interrupt || !target->params.empty() || target->name == "kernel_main" ||
        !declares_int_result(target->result)) {
        a.diagnostic("E_TASK_ADDRESS", args[0].span(), "task target must be a public non-interrupt fn() -> int");
        return CheckResult::failed();
    }
    // The resolved symbol is filed under the span of the call, which is how the address is tied to
    // this expression. Checking the same call again replaces the entry with an equal one. Nothing
    // is recorded on the failure paths above, so an entry exists only for a call that passed.
    a.addresses.insert_or_assign(span, ResolvedAddress::Task{target->symbol});
    return CheckResult::typed(integer(a, IntegerType::Usize));
}

// The answer must agree with the handler's class in check_interrupt_address. Vector 14 yields true
// and so needs one of the ErrorCode classes, while vector 32 yields false and needs one of the
// NoErrorCode classes.
bool is_error_code_vector(std::uint64_t vector) {
    switch (vector) {
        case 8: case 10: case 11: case 12: case 13: case 14: case 17:
            return true;
        default:
            return false;
    }
}

CheckResult check_interrupt_address(Analyzer& a, const std::vector<Expr>& args, Span span) {
    if (args.size() != 2) {
        a.diagnostic("E_ARGUMENT_COUNT", span, "interrupt_address expects vector and handler");
        return CheckResult::failed();
    }
    // The vector has to be known during analysis, because both the range check and the class check
    // below depend on its value.
    const auto folded = constant_integer_expression(args[0]);
    if (!folded) {
        a.diagnostic("E_INTERRUPT_VECTOR", args[0].span(), "interrupt vector must be a compile-time integer");
        return CheckResult::failed();
    }
    // The conversion to unsigned lets one comparison cover both ends of the range: -1 becomes 2^64
    // - 1 and fails the test against 256 just as 300 does. It must stay ahead of the narrowing to
    // eight bits further down, which would turn 300 into 44.
    const auto vector = static_cast<std::uint64_t>(*folded);
    if (vector >= 256) {
        a.diagnostic("E_INTERRUPT_VECTOR", args[0].span(), "interrupt vector must be in 0..255");
        return CheckResult::failed();
    }
    const auto* ident = as_ident(args[1]);
    if (ident == nullptr) {
        a.diagnostic("E_INTERRUPT_HANDLER", args[1].span(), "interrupt_address requires a resolved interrupt function");
        return CheckResult::failed();
    }
    const FunctionDef* handler = function_named(a, ident->name);
    if (handler == nullptr) {
        a.diagnostic("E_UNKNOWN_SYMBOL", args[1].span(), quarn_support::concat("unknown interrupt handler `", ident->name, "`"));
        return CheckResult::failed();
    }
    // The interrupt field is optional, and this test is what allows it to be dereferenced just
    // below.
    if (!handler->interrupt) {
        a.diagnostic("E_INTERRUPT_HANDLER", args[1].span(), quarn_support::concat("`", ident->name, "` is not an interrupt function"));
        return CheckResult::failed();
    }
    const quarn_ast::InterruptClass cls = *handler->interrupt;
    // The class carries two independent facts, split here: whether an error code is expected and
    // whether the handler is for a CPL3 transition. A new InterruptClass value has to be placed in
    // both conditions, or it counts as having neither.
    const bool wants_error_code =
        cls == quarn_ast::InterruptClass::ErrorCode || cls == quarn_ast::InterruptClass::ErrorCodeCpl3Transition;
    const bool cpl3 = cls == quarn_ast::InterruptClass::NoErrorCodeCpl3Transition ||
                      cls == quarn_ast::InterruptClass::ErrorCodeCpl3Transition;
    // Vector 14 with a NoErrorCode handler fails because false differs from true. Vector 128
    // carries no error code, so it passes the first half only with a NoErrorCode class, and the
    // second half then insists on the CPL3 form. For other vectors the CPL3 half is not
    // restricted: either form is accepted if the error code part agrees.
    if (wants_error_code != is_error_code_vector(vector) || (vector == 128 && !cpl3)) {
        a.diagnostic("E_INTERRUPT_CLASS_MISMATCH", span,
                     quarn_support::concat("vector ", vector, " is incompatible with handler class ", quarn_ast::surface(cls)));
        return CheckResult::failed();
    }
    // The cast to eight bits loses nothing because values of 256 and above were rejected earlier.
    // The class is kept beside the symbol, so a reader of the entry has no need to look the
    // handler up again.
    a.addresses.insert_or_assign(
        span, ResolvedAddress::Interrupt{handler->symbol, static_cast<std::uint8_t>(vector), cls});
    return CheckResult::typed(integer(a, IntegerType::Usize));
}

CheckResult check_address_builtin(Analyzer& a, std::string_view name, const std::vector<TypeAnnotation>& type_args,
                                  const std::vector<Expr>& args, const std::vector<NamedArgument>& named_args,
                                  Span span) {
    // The profile is tested before anything else, so a user-profile program gets this single error
    // whatever its arguments look like, and no address is ever recorded for it.
    if (a.profile == Profile::I686User) {
        a.diagnostic("E_PROFILE_CAPABILITY", span, quarn_support::concat("user profile does not admit `", name, "`"));
        return CheckResult::failed();
    }
    if (!type_args.empty() || !named_args.empty()) {
        a.diagnostic("E_ARGUMENT_COUNT", span, quarn_support::concat(name, " does not accept type or named arguments"));
        return CheckResult::failed();
    }
    // Any name other than task_address is treated as interrupt_address. That holds because
    // check_named_call passes only those two names; a third address built-in needs its own branch
    // here.
    return name == "task_address" ? check_task_address(a, args, span) : check_interrupt_address(a, args, span);
}

// ---- Callable locals, struct initialisers, functions ----------------------------------------

CheckResult call_local(Analyzer& a, std::string_view name, const CallableShape& shape,
                       const std::vector<TypeAnnotation>& type_args, const std::vector<Expr>& args,
                       const std::vector<NamedArgument>& named_args, const GenericEnv& env, Ownership& ownership,
                       Span span) {
    // A wrong count is reported and the arguments are still checked, so mistakes inside them show
    // up in the same run.
    if (!type_args.empty() || !named_args.empty() || args.size() != shape.params.size()) {
        a.diagnostic("E_ARGUMENT_COUNT", span,
                     quarn_support::concat("callable `", name, "` expects ", shape.params.size(), " arguments"));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<TypeId> expected;
        // Arguments beyond the parameter list have no expected type. With two parameters and three
        // arguments, the third is checked on its own and cannot raise a type mismatch on top of
        // the count error.
        if (i < shape.params.size()) expected = shape.params[i];
        const CheckResult arg = a.check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        // The comparison needs both a successful check and an expected type, so an argument that
        // already failed is not reported twice. The message counts from one: index 0 is "argument
        // 1".
        if (arg.ok && expected && !a.types_compatible(arg.ty, *expected)) {
            a.diagnostic("E_TYPE_MISMATCH", args[i].span(),
                         quarn_support::concat("argument ", i + 1, " to `", name, "` has the wrong canonical type"));
        }
    }
    // The declared result is returned even after an error above, because the type of the call is
    // known whatever its arguments were.
    return CheckResult::typed(shape.result);
}

CheckResult call_struct(Analyzer& a, const TypeDef& def, const std::vector<TypeAnnotation>& type_args,
                        const std::vector<Expr>& args, const std::vector<NamedArgument>& named_args,
                        const GenericEnv& env, Ownership& ownership, Span span) {
    // The definition lists are complete before any body is checked; nothing below changes them.
    const auto& fields = def.kind.as_struct()->fields;
    if (!args.empty()) {
        a.diagnostic("E_STRUCT_INITIALIZER", span, quarn_support::concat("struct `", def.name, "` accepts named fields only"));
    }
    // Two environments are at work. The struct's type arguments were written by the caller and
    // resolve in env, while the field annotations use the struct's own parameter names and resolve
    // in the substitution built next. For a struct with parameter T initialised with i32, a field
    // written as T is expected to be i32.
    const auto struct_type = a.resolve_type(written_nominal(def.name, type_args), env, span);
    const GenericEnv substitution = pair_names(def.generic_params, resolve_type_args(a, type_args, env, span));

    // The set holds views into the names in named_args, which outlive it. Unknown names enter it
    // too, without effect, because the final loop looks up only declared fields.
    std::set<std::string_view> seen;
    for (const NamedArgument& named : named_args) {
        // The first initialiser of a field counts. A repeat is reported and its value is checked
        // without an expected type, so errors and moves inside that value are still noticed even
        // though it fills no field.
        if (!seen.insert(named.name).second) {
            a.diagnostic("E_DUPLICATE_FIELD_INITIALIZER", named.span,
                         quarn_support::concat("field `", named.name, "` is initialized more than once"));
            (void)a.check_expr_expected(named.value, std::nullopt, env, ownership, UseMode::Moving);
            continue;
        }
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const FieldDef& f) { return f.name == named.name; });
        if (field == fields.end()) {
            a.diagnostic("E_UNKNOWN_FIELD", named.span,
                         quarn_support::concat("struct `", def.name, "` has no field `", named.name, "`"));
            (void)a.check_expr_expected(named.value, std::nullopt, env, ownership, UseMode::Moving);
            continue;
        }
        // If the annotation does not resolve, expected is empty: the value is still checked, and
        // the comparison below is skipped.
        const auto expected = a.resolve_type(field->annotation, substitution, span);
        const CheckResult value = a.check_expr_expected(named.value, expected, env, ownership, UseMode::Moving);
        if (value.ok && expected && !a.types_compatible(value.ty, *expected)) {
            a.diagnostic("E_TYPE_MISMATCH", named.span,
                         quarn_support::concat("field `", named.name, "` has the wrong canonical type"));
        }
    }
    // This runs after all initialisers so that they may come in any order. The missing fields are
    // reported in the order of their declaration, one diagnostic each.
    for (const FieldDef& field : fields) {
        if (!seen.contains(field.name)) {
            a.diagnostic("E_MISSING_FIELD", span,
                         quarn_support::concat("struct `", def.name, "` is missing field `", field.name, "`"));
        }
    }
    // Field errors do not spoil the type: as long as the struct type itself resolved, the
    // expression has that type and its users can be checked normally.
    return struct_type ? CheckResult::typed(*struct_type) : CheckResult::failed();
}

CheckResult call_function(Analyzer& a, std::string_view name, std::size_t index,
                          const std::vector<TypeAnnotation>& type_args, const std::vector<Expr>& args,
                          const std::vector<NamedArgument>& named_args, const GenericEnv& env, Ownership& ownership,
                          Span span) {
    // The definition lists are complete before any body is checked; nothing below changes them.
    const FunctionDef& callee = a.functions[index];
    // Drop functions are turned away before any generic or argument matching. The arguments are
    // checked as NonMoving, so a rejected call does not also mark its arguments as moved and cause
    // follow-on errors.
    if (callee.kind == quarn_ast::FunctionKind::Drop) {
        a.diagnostic("E_DROP_DIRECT_CALL", span, "drop functions can only be invoked by compiler destruction glue");
        for (const Expr& arg : args) (void)a.check_expr(arg, env, ownership, UseMode::NonMoving);
        return CheckResult::failed();
    }
    if (type_args.size() != callee.generic_params.size()) {
        a.diagnostic("E_GENERIC_ARGUMENT_COUNT", span,
                     quarn_support::concat("function `", name, "` expects ", callee.generic_params.size(), " type arguments, found ", type_args.size()));
    }
    const std::vector<TypeId> resolved = resolve_type_args(a, type_args, env, span);
    if (callee.generic) {
        // Inside a generic function's own body, a call to itself may only pass its own parameters,
        // in order. In f<T, U>, calling f<T, U> gives indices 0 and 1 and is accepted. Calling
        // f<U, T> fails at position 0, and passing a type built from T fails because it is not a
        // bare parameter. Each such call would otherwise ask for yet another instance.
        bool own_parameters = a.current_generic_owner == callee.generic && resolved.size() == callee.generic_params.size();
        for (std::size_t i = 0; own_parameters && i < resolved.size(); ++i) {
            const auto* param = a.interner[resolved[i]].get_if<CanonicalType::GenericParam>();
            own_parameters = param != nullptr && param->owner == *callee.generic && param->index == i;
        }
        if (a.current_generic_owner == callee.generic && !own_parameters) {
            a.diagnostic("E_GENERIC_INSTANTIATION_RECURSION", span,
                         quarn_support::concat("recursive call to `", name, "` expands its canonical type arguments"));
        }
        // A key is only meaningful with one type per parameter; a short list has been reported.
        if (resolved.size() == callee.generic_params.size()) {
            // The key uses the types as resolved in the caller's environment, so a call from
            // within another generic may record a key that still contains that function's
            // parameters.
            a.specializations.insert(SpecializationKey{*callee.generic, resolved});
            // try_emplace keeps the span of the first call that asked for this instance, and later
            // calls with equal types leave it alone.
            a.specialization_sites.try_emplace(SpecializationKey{*callee.generic, resolved}, span);
        }
    }
    if (args.size() != callee.params.size() || !named_args.empty()) {
        a.diagnostic("E_ARGUMENT_COUNT", span,
                     quarn_support::concat("function `", display_function_name(name), "` expects ", callee.params.size(), " args, got ", args.size()));
    }
    // Parameter and result annotations use the callee's own generic names, so they are resolved
    // through this substitution and not through env, which belongs to the caller. For a callee
    // that is not generic the substitution is empty.
    const GenericEnv substitution = pair_names(callee.generic_params, resolved);
    const auto result = a.resolve_type(callee.result, substitution, span);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<TypeId> expected;
        if (i < callee.params.size()) expected = a.resolve_type(callee.params[i], substitution, span);
        const CheckResult arg = a.check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        if (arg.ok && expected && !a.types_compatible(arg.ty, *expected)) {
            a.diagnostic("E_TYPE_MISMATCH", args[i].span(),
                         quarn_support::concat("argument ", i + 1, " to `", name, "` has the wrong canonical type"));
        }
    }
    // Only an unresolvable result type makes the call fail. Count and type errors have been
    // reported, and the caller still receives the declared result.
    return result ? CheckResult::typed(*result) : CheckResult::failed();
}

}  // namespace

// The lookup order below is the language's name resolution for calls, and the first match ends it.
// Each step either returns a result or falls through untouched, so moving a step changes which
// declaration a name refers to. Arguments are checked by the step that accepts the name, not
// before, because their expected types come from there.
CheckResult Analyzer::check_named_call(std::string_view name, const std::vector<quarn_ast::TypeAnnotation>& type_args,
                                       const std::vector<quarn_ast::Expr>& args,
                                       const std::vector<quarn_ast::NamedArgument>& named_args, const GenericEnv& env,
                                       Ownership& ownership, quarn_ast::Span span) {
    // 1. Built-ins: nothing shadows them.
    if (name == "len") return check_len(*this, type_args, args, named_args, env, ownership, span);
    if (name == "print") return check_print(*this, type_args, args, named_args, env, ownership, span);
    if (name == "size_of" || name == "align_of") {
        return check_size_query(*this, name, type_args, args, named_args, env, span);
    }
    if (name == "task_address" || name == "interrupt_address") {
        return check_address_builtin(*this, name, type_args, args, named_args, span);
    }

    // 2. The innermost local of that name, when it holds something callable. A call merging gave a
    // private function's merged name was written with the function's own spelling, which a local
    // may share: that local takes it only when it holds something callable.
    const std::string_view spelled = written_call_spelling(name);
    // Only the local lookup uses the stripped spelling. For a call named __quarn_m3_run a local
    // called run is considered, while the type and function lookups further down use the full
    // merged name.
    if (const Binding* local = ownership.find(spelled)) {
        const auto shape = callable_shape(interner[local->ty]);
        // A moved local blocks the call if it is callable, or if the call was written with exactly
        // its name. When the name was merged and a moved local run holds an integer, the call
        // still reaches the function __quarn_m3_run. A local that is neither moved nor callable is
        // passed over in both cases.
        if (local->moved && (shape || spelled == name)) {
            diagnostic("E_USE_AFTER_MOVE", span, quarn_support::concat("callable `", spelled, "` was moved"));
            return CheckResult::failed();
        }
        if (shape) return call_local(*this, spelled, *shape, type_args, args, named_args, env, ownership, span);
    }

    // 3. Types: an enum needs a variant, a struct is initialised by its fields.
    if (const TypeDef* type_def = first_type_named(name)) {
        if (type_def->kind.as_enum() != nullptr) {
            diagnostic("E_NOT_CALLABLE", span, "enum type requires a qualified variant");
            return CheckResult::failed();
        }
        return call_struct(*this, *type_def, type_args, args, named_args, env, ownership, span);
    }

    // 4. Functions.
    if (const FunctionDef* function = first_function_named(name)) {
        // The index is found by pointer subtraction, which is valid only while
        // first_function_named returns a pointer into the functions vector.
        const auto index = static_cast<std::size_t>(function - functions.data());
        return call_function(*this, name, index, type_args, args, named_args, env, ownership, span);
    }

    // 5. Nothing of that name.
    for (const Expr& arg : args) (void)check_expr(arg, env, ownership, UseMode::Moving);
    diagnostic("E_UNKNOWN_SYMBOL", span, quarn_support::concat("undefined function `", name, "`"));
    return CheckResult::failed();
}

// This list must match the names tested at the top of check_named_call. A built-in added to one
// and not the other would be dispatched without being recognised here, or the reverse.
bool is_builtin_call_name(std::string_view name) {
    return name == "len" || name == "print" || name == "size_of" || name == "align_of" || name == "task_address" ||
           name == "interrupt_address";
}

// The name __quarn_m12_foo_bar becomes foo_bar: the text before the first underscore after the
// prefix must be all digits, and only that underscore is a separator. A name that does not fit,
// such as __quarn_mx_foo, comes back whole. The public form __quarn_pub_m does not start with this
// prefix and is also left as it is. The result is a view into name and lives no longer than it.
std::string_view written_call_spelling(std::string_view name) {
    constexpr std::string_view prefix = "__quarn_m";
    if (!name.starts_with(prefix)) return name;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos) return name;
    if (rest.substr(0, underscore).find_first_not_of("0123456789") != std::string_view::npos) return name;
    return rest.substr(underscore + 1);
}

// Unlike written_call_spelling this also strips the public prefix, so __quarn_pub_m3_open is shown
// as open. It serves message text, not lookup, and returns its own string. No name can start with
// both prefixes, so their order in the loop does not matter.
std::string display_function_name(std::string_view name) {
    for (const std::string_view prefix : {std::string_view("__quarn_pub_m"), std::string_view("__quarn_m")}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        const std::size_t underscore = rest.find('_');
        if (underscore == std::string_view::npos) continue;
        if (rest.substr(0, underscore).find_first_not_of("0123456789") != std::string_view::npos) continue;
        return std::string(rest.substr(underscore + 1));
    }
    return std::string(name);
}

}  // namespace quarn_hir
