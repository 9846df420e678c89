#include "quarn_hir/modules/ctfe.hpp"

#include <limits>
#include <memory>
#include <iterator>

#include "quarn_hir/analysis/integer_arithmetic.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_hir::ctfe {

using namespace quarn_ast;
using quarn_support::quoted_text;
namespace integers = quarn_hir::integer_semantics;

namespace {

constexpr std::string_view kIncompatibleOperands =
    "comptime binary operation requires compatible string or integer operands";
constexpr std::string_view kNotSupported = "comptime expression is not supported by the bounded evaluator";
constexpr std::string_view kArithmeticOverflow = "comptime i64 arithmetic overflow";
// The magnitude of the smallest i64, written as a literal under a minus sign (the literal alone
// is past i64).
constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
constexpr std::string_view kPureCapability =
    "pure comptime functions admit only local let/assignment, if and value return";

Result<void> charge(Budget& budget, std::uint64_t bytes, Span span) {
    return budget.allocate(bytes, span.line, span.col);
}

// What every step of one pure-function activation shares: the block's functions, the budget and
// the call depth. Passed as one reference so that the recursive functions take few arguments.
struct Context {
    const FunctionTable& functions;
    Budget& budget;
    std::size_t call_depth;
};

// Evaluates `expr` into `out`. The recursive evaluation writes every result into a slot its
// caller provides instead of returning it, so that no level keeps a temporary result.
void eval(const Expr& expr, const Locals& locals, const Context& cx, std::size_t depth, Result<Value>& out);

// Frame size matters here: the evaluator recurses natively, and the deepest evaluation the
// limits admit (32 calls, each with 64 nested bodies around a 64-deep expression) must fit in
// 1 MiB of stack. So the functions on the recursive path keep little more than the values they
// must hold across a recursive call, and everything else (operators, conversions, messages) is
// done in helpers marked never to be inlined into them.
// The operator applied to two evaluated operands.
Result<Value> combine_binary(const BinaryExpr& binary, const Value& left, const Value& right,
                                                 Budget& budget) {
    if (!left.same_kind(right)) return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);

    if (const auto* a = left.as_int()) {
        // The bit operators and shifts, the last five operators, are not evaluated.
        if (binary.op >= BinOp::BitAnd) {
            return fail("E_CTFE_UNSUPPORTED", binary.span, "comptime integer operator is not supported");
        }
        // Exact i64 arithmetic: division truncates toward zero and the remainder takes the
        // dividend's sign; the minimum divided by -1 does not fit, for the remainder as well.
        const auto result = integers::checked::arithmetic(binary.op, *a, *right.as_int());
        if (!result) {
            if (result.error() == integers::IntegerFault::DivisionByZero) {
                return fail("E_CTFE_DIVISION_BY_ZERO", binary.span, "comptime integer division/remainder by zero");
            }
            return fail("E_CTFE_INTEGER_OVERFLOW", binary.span, kArithmeticOverflow);
        }
        if (integers::is_comparison(binary.op)) return Value::of_bool(*result != 0);
        return Value::of_int(*result);
    }
    if (const auto* a = left.as_bool()) {
        const bool b = *right.as_bool();
        if (binary.op == BinOp::EqEq) return Value::of_bool(*a == b);
        if (binary.op == BinOp::NotEq) return Value::of_bool(*a != b);
        return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);
    }
    // Two strings: only concatenation.
    if (binary.op != BinOp::Add) return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);
    const std::string& a = *left.as_str();
    const std::string& b = *right.as_str();
    // Both lengths are bounded by the string budget, so the sum cannot wrap.
    if (auto charged = charge(budget, static_cast<std::uint64_t>(a.size()) + b.size(), binary.span); !charged) {
        return std::unexpected(std::move(charged.error()));
    }
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a);
    joined.append(b);
    return Value::of_str(std::move(joined));
}

// `out` holds the left operand and receives the outcome.
[[gnu::noinline]] void combine_into(const BinaryExpr& binary, Result<Value>& out, const Value& right, Budget& budget) {
    out = combine_binary(binary, *out, right, budget);
}

[[gnu::noinline]] void evaluate_binary(const BinaryExpr& binary, const Locals& locals, const Context& cx,
                                         std::size_t depth, Result<Value>& out) {
    // The left operand is evaluated straight into the result, which then becomes the outcome.
    eval(*binary.left, locals, cx, depth + 1, out);
    if (!out) return;
    Result<Value> right{std::in_place};
    eval(*binary.right, locals, cx, depth + 1, right);
    if (!right) {
        out = std::move(right);
        return;
    }
    combine_into(binary, out, *right, cx.budget);
}

// The operator applied to an evaluated operand.
Result<Value> combine_unary(const UnaryExpr& unary, const Value& operand) {
    if (unary.op == UnaryOp::Neg) {
        const auto* v = operand.as_int();
        if (v == nullptr) return fail("E_CTFE_TYPE", unary.span, "comptime negation requires an integer");
        const auto negated = integers::checked::negate(*v);
        if (!negated) return fail("E_CTFE_INTEGER_OVERFLOW", unary.span, "comptime i64 negation overflow");
        return Value::of_int(*negated);
    }
    const auto* b = operand.as_bool();
    if (b == nullptr) return fail("E_CTFE_TYPE", unary.span, "comptime logical negation requires bool");
    return Value::of_bool(!*b);
}

[[gnu::noinline]] void combine_unary_into(const UnaryExpr& unary, Result<Value>& out) {
    out = combine_unary(unary, *out);
}

[[gnu::noinline]] void unsupported_unary(const UnaryExpr& unary, Result<Value>& out) {
    out = fail("E_CTFE_UNSUPPORTED", unary.span, kNotSupported);
}

[[gnu::noinline]] void evaluate_unary(const UnaryExpr& unary, const Locals& locals, const Context& cx,
                                        std::size_t depth, Result<Value>& out) {
    if (unary.op != UnaryOp::Neg && unary.op != UnaryOp::Not) {
        unsupported_unary(unary, out);
        return;
    }
    // The negated literal 2^63 is the smallest i64, though the literal alone is past i64.
    if (const auto* literal = std::get_if<IntLitExpr>(&unary.expr->node);
        unary.op == UnaryOp::Neg && literal != nullptr && static_cast<std::uint64_t>(literal->value) == kMinMagnitude) {
        out = Value::of_int(std::numeric_limits<std::int64_t>::min());
        return;
    }
    eval(*unary.expr, locals, cx, depth + 1, out);
    if (out) combine_unary_into(unary, out);
}

// `str(n)` and `chr(n)` once their argument has been evaluated into `out`, which receives the
// text or the failure.
[[gnu::noinline]] void finish_str(const CallExpr& call, Result<Value>& out, Budget& budget) {
    const auto* n = out->as_int();
    if (n == nullptr) {
        out = fail("E_CTFE_TYPE", call.span, "comptime str() requires an integer");
        return;
    }
    std::string text = std::to_string(*n);
    if (auto charged = charge(budget, text.size(), call.span); !charged) {
        out = std::unexpected(std::move(charged.error()));
        return;
    }
    out = Value::of_str(std::move(text));
}

[[gnu::noinline]] void finish_chr(const CallExpr& call, Result<Value>& out, Budget& budget) {
    const auto* n = out->as_int();
    if (n == nullptr) {
        out = fail("E_CTFE_TYPE", call.span, "comptime chr() requires an integer Unicode scalar value");
        return;
    }
    const std::int64_t c = *n;
    const bool scalar = (c >= 0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0x10FFFF);
    if (!scalar) {
        out = fail("E_CTFE_CHAR_RANGE", call.span, "comptime chr() requires a valid Unicode scalar value");
        return;
    }
    std::string text;
    quarn_support::append_utf8(text, static_cast<char32_t>(c));
    if (auto charged = charge(budget, text.size(), call.span); !charged) {
        out = std::unexpected(std::move(charged.error()));
        return;
    }
    out = Value::of_str(std::move(text));
}

// `str(n)` or `chr(n)`: exactly one integer argument.
[[gnu::noinline]] void conversion_arity(const CallExpr& call, bool is_str, Result<Value>& out) {
    out = fail("E_CTFE_UNSUPPORTED", call.span,
               is_str ? "comptime str() requires exactly one integer argument"
                      : "comptime chr() requires exactly one integer argument");
}

[[gnu::noinline]] void evaluate_conversion(const CallExpr& call, bool is_str, const Locals& locals,
                                             const Context& cx, std::size_t depth, Result<Value>& out) {
    if (call.args.size() != 1) {
        conversion_arity(call, is_str, out);
        return;
    }
    eval(call.args[0], locals, cx, depth + 1, out);
    if (out) {
        if (is_str) {
            finish_str(call, out, cx.budget);
        } else {
            finish_chr(call, out, cx.budget);
        }
    }
}

// A failure of a call whose message names something: `before`, the name (quoted, so that a long
// name is cut before the rest of the message), `after`.
[[gnu::noinline]] Result<Value> call_failure(const CallExpr& call, std::string_view code, std::string_view before,
                                             std::string_view name = {}, std::string_view after = {}) {
    std::string message(before);
    message.append(quoted_text(name));
    message.append(after);
    return fail(code, call.span, message);
}

// Checks an evaluated argument against its parameter and binds it; on failure `arg` receives
// the failure and false is returned.
[[gnu::noinline]] bool bind_parameter(const CallExpr& call, const FnDefStmt& function, std::size_t index,
                                      Result<Value>& arg, Locals& call_locals, Budget& budget) {
    const Param& param = function.params[index];
    if (!fits_signature_type(param.ty, *arg)) {
        arg = fail("E_CTFE_TYPE", call.span,
                   "comptime function " + quoted_text(function.name) + " argument type mismatch");
        return false;
    }
    if (const auto* s = arg->as_str()) {
        if (auto charged = charge(budget, s->size(), call.span); !charged) {
            arg = std::unexpected(std::move(charged.error()));
            return false;
        }
    }
    // Registration made the parameter names distinct.
    call_locals.insert_or_assign(param.name, std::move(*arg));
    return true;
}

// Runs the body of a called function with its bound parameters and checks what it returns.
[[gnu::noinline]] Result<Value> call_body_result(const CallExpr& call, const FnDefStmt& function,
                                                 Locals& call_locals, const Context& cx) {
    auto returned = execute_pure_function_body(function.body, call_locals, cx.functions, cx.budget, 0,
                                               cx.call_depth + 1);
    if (!returned) return std::unexpected(std::move(returned.error()));
    if (!returned->has_value()) {
        return fail("E_CTFE_RETURN", call.span,
                    "comptime function " + quoted_text(function.name) + " did not return a value");
    }
    if (!fits_signature_type(function.ret_ty, **returned)) {
        return fail("E_CTFE_TYPE", call.span,
                    "comptime function " + quoted_text(function.name) + " return type mismatch");
    }
    return std::move(**returned);
}

[[gnu::noinline]] void run_call_body(const CallExpr& call, const FnDefStmt& function, Locals& call_locals,
                                     const Context& cx, Result<Value>& out) {
    out = call_body_result(call, function, call_locals, cx);
}

[[gnu::noinline]] const FnDefStmt* find_function(const FunctionTable& functions, std::string_view name) {
    auto found = functions.find(name);
    return found == functions.end() ? nullptr : &found->second;
}

// The checks before a pure function's arguments are evaluated: the function exists, the call
// depth allows one more, the argument count matches. Gives the function, or null with the
// failure in `out`.
[[gnu::noinline]] const FnDefStmt* callee(const CallExpr& call, const Context& cx, Result<Value>& out) {
    const FnDefStmt* function = find_function(cx.functions, call.name);
    if (function == nullptr) {
        out = call_failure(call, "E_CTFE_CAPABILITY", "comptime call `", call.name,
                           "` is outside the allowed capability set");
    } else if (cx.call_depth >= kCallDepthLimit) {
        out = call_failure(call, "E_CTFE_RECURSION", "comptime pure function recursion depth exceeds 32");
        function = nullptr;
    } else if (call.args.size() != function->params.size()) {
        out = call_failure(call, "E_CTFE_ARITY", "comptime function ", function->name, " argument count mismatch");
        function = nullptr;
    }
    return function;
}

// A call of `str`, `chr` or a pure function of the block. This frame stays pending while each
// argument is evaluated, and arguments may be calls nested as deeply as expressions go, so it
// holds only the argument being evaluated; the callee's locals live on the heap.
[[gnu::noinline]] void evaluate_call(const CallExpr& call, const Locals& locals, const Context& cx,
                                       std::size_t depth, Result<Value>& out) {
    if (call.name == "str" || call.name == "chr") {
        evaluate_conversion(call, call.name == "str", locals, cx, depth, out);
        return;
    }
    const FnDefStmt* function = callee(call, cx, out);
    if (function == nullptr) return;
    auto call_locals = std::make_unique<Locals>();
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        eval(call.args[i], locals, cx, depth + 1, out);
        if (!out || !bind_parameter(call, *function, i, out, *call_locals, cx.budget)) return;
    }
    run_call_body(call, *function, *call_locals, cx, out);
}

}  // namespace

std::unexpected<std::vector<Diagnostic>> fail(std::string_view code, Span span, std::string_view message) {
    return std::unexpected(std::vector<Diagnostic>{make_diagnostic(code, span, std::string(message))});
}

LocalNames local_names(const Locals& locals) {
    LocalNames names;
    for (const auto& [name, value] : locals) names.insert(names.end(), name);
    return names;
}

void drop_locals_since(Locals& locals, const LocalNames& before) {
    for (auto it = locals.begin(); it != locals.end();) {
        it = before.contains(it->first) ? std::next(it) : locals.erase(it);
    }
}

std::string position_text(std::uint64_t line, std::uint64_t column) {
    return std::to_string(line) + ":" + std::to_string(column);
}

Result<void> Budget::take_step(Span span) {
    if (fuel_used >= kFuelLimit) return fail("E_CTFE_FUEL", span, "comptime evaluator fuel exhausted");
    ++fuel_used;
    return {};
}

Result<void> Budget::allocate(std::uint64_t bytes, std::uint64_t line, std::uint64_t column) {
    std::uint64_t total = 0;
    if (__builtin_add_overflow(string_bytes, bytes, &total) || total > kStringByteLimit) {
        return fail("E_CTFE_MEMORY", Span{line, column}, "comptime string allocation limit exceeded");
    }
    string_bytes = total;
    return {};
}

bool fits_signature_type(const TypeAnnotation& type, const Value& value) {
    switch (type.kind()) {
        case TypeKind::Int:
        case TypeKind::I64: return value.kind() == ValueKind::Int;
        case TypeKind::Bool: return value.kind() == ValueKind::Bool;
        case TypeKind::Str: return value.kind() == ValueKind::Str;
        default: return false;
    }
}

bool fits_local_type(const TypeAnnotation& type, const Value& value) {
    return type.kind() == TypeKind::Inferred || fits_signature_type(type, value);
}

namespace {

[[gnu::noinline]] Result<Value> evaluate_leaf(const Expr& expr, const Locals& locals, Budget& budget) {
    const Span span = expr.span();
    switch (expr.kind()) {
        case ExprKind::IntLit: {
            // The tree holds a literal's unsigned 64 bits; one past i64 reads as negative.
            const auto value = static_cast<std::uint64_t>(std::get<IntLitExpr>(expr.node).value);
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail("E_CTFE_INTEGER_OVERFLOW", span,
                            "comptime integer literal " + std::to_string(value) + " is outside i64");
            }
            return Value::of_int(static_cast<std::int64_t>(value));
        }
        case ExprKind::BoolLit: return Value::of_bool(std::get<BoolLitExpr>(expr.node).value);
        case ExprKind::StrLit: {
            const auto& text = std::get<StrLitExpr>(expr.node).value;
            if (auto charged = charge(budget, text.size(), span); !charged) {
                return std::unexpected(std::move(charged.error()));
            }
            return Value::of_str(text);
        }
        case ExprKind::Ident: {
            const auto& name = std::get<IdentExpr>(expr.node).name;
            auto found = locals.find(name);
            if (found == locals.end()) {
                return fail("E_CTFE_UNKNOWN_IDENT", span, "unknown comptime local `" + quoted_text(name) + "`");
            }
            if (const auto* s = found->second.as_str()) {
                if (auto charged = charge(budget, s->size(), span); !charged) {
                    return std::unexpected(std::move(charged.error()));
                }
            }
            return found->second;
        }
        default: return fail("E_CTFE_UNSUPPORTED", span, kNotSupported);
    }
}

[[gnu::noinline]] void expression_too_deep(const Expr& expr, Result<Value>& out) {
    out = fail("E_CTFE_EVALUATION_DEPTH", expr.span(), "comptime expression depth exceeds 64");
}

[[gnu::noinline]] void expression_out_of_fuel(const Expr& expr, Result<Value>& out) {
    out = fail("E_CTFE_FUEL", expr.span(), "comptime evaluator fuel exhausted");
}

[[gnu::noinline]] void evaluate_leaf_into(const Expr& expr, const Locals& locals, Budget& budget,
                                          Result<Value>& out) {
    out = evaluate_leaf(expr, locals, budget);
}

}  // namespace

namespace {

void eval(const Expr& expr, const Locals& locals, const Context& cx, std::size_t depth, Result<Value>& out) {
    if (depth >= kExpressionDepthLimit) return expression_too_deep(expr, out);
    // One step of fuel, as Budget::take_step takes it.
    if (cx.budget.fuel_used >= kFuelLimit) return expression_out_of_fuel(expr, out);
    ++cx.budget.fuel_used;

    switch (expr.kind()) {
        case ExprKind::Binary: return evaluate_binary(std::get<BinaryExpr>(expr.node), locals, cx, depth, out);
        case ExprKind::Unary: return evaluate_unary(std::get<UnaryExpr>(expr.node), locals, cx, depth, out);
        case ExprKind::Call: return evaluate_call(std::get<CallExpr>(expr.node), locals, cx, depth, out);
        default: return evaluate_leaf_into(expr, locals, cx.budget, out);
    }
}

}  // namespace

Result<Value> evaluate(const Expr& expr, const Locals& locals, const FunctionTable& functions, Budget& budget,
                       std::size_t expression_depth, std::size_t call_depth) {
    const Context cx{functions, budget, call_depth};
    Result<Value> out{std::in_place};
    eval(expr, locals, cx, expression_depth, out);
    return out;
}

namespace {

using BodyResult = Result<std::optional<Value>>;

// One statement of a pure function's body other than the descent into a branch: binds, assigns
// or returns, or for `if` names the body to run next (`enter`, left null when no branch is
// taken). False stops the body: `out` then holds the returned value or the failure.
[[gnu::noinline]] bool pure_statement(const Stmt& stmt, Locals& locals, const Context& cx, BodyResult& out,
                                      const std::vector<Stmt>*& enter) {
    const auto stop = [&](Result<void> failed) {
        out = std::unexpected(std::move(failed.error()));
        return false;
    };
    const Span span = stmt.span();
    if (auto step = cx.budget.take_step(span); !step) return stop(std::move(step));

    if (const auto* let = std::get_if<LetStmt>(&stmt.node); let != nullptr && !let->is_pub) {
        if (locals.contains(let->name)) {
            return stop(
                fail("E_CTFE_DUPLICATE_LOCAL", span, "duplicate pure function local " + quoted_text(let->name)));
        }
        Result<Value> value{std::in_place};
        eval(let->value, locals, cx, 0, value);
        if (!value) return stop(std::unexpected(std::move(value.error())));
        if (!fits_local_type(let->ty, *value)) {
            return stop(fail("E_CTFE_TYPE", span, "pure function local declaration type mismatch"));
        }
        locals.emplace(let->name, std::move(*value));
    } else if (const auto* assign = std::get_if<AssignStmt>(&stmt.node)) {
        auto slot = locals.find(assign->name);
        if (slot == locals.end()) {
            return stop(fail("E_CTFE_UNKNOWN_IDENT", span, "unknown pure function local " + quoted_text(assign->name)));
        }
        Result<Value> value{std::in_place};
        eval(assign->value, locals, cx, 0, value);
        if (!value) return stop(std::unexpected(std::move(value.error())));
        // The evaluation cannot add or remove locals, so `slot` is still valid.
        if (!slot->second.same_kind(*value)) {
            return stop(fail("E_CTFE_TYPE", span, "pure function assignment changes type"));
        }
        slot->second = std::move(*value);
    } else if (const auto* ret = std::get_if<ReturnStmt>(&stmt.node); ret != nullptr && ret->value) {
        Result<Value> value{std::in_place};
        eval(*ret->value, locals, cx, 0, value);
        if (!value) return stop(std::unexpected(std::move(value.error())));
        out = std::optional<Value>(std::move(*value));
        return false;
    } else if (const auto* branch = std::get_if<IfStmt>(&stmt.node)) {
        Result<Value> cond{std::in_place};
        eval(branch->cond, locals, cx, 0, cond);
        if (!cond) return stop(std::unexpected(std::move(cond.error())));
        const auto* taken = cond->as_bool();
        if (taken == nullptr) return stop(fail("E_CTFE_TYPE", span, "pure function if condition must be bool"));
        enter = *taken ? &branch->then_body : (branch->else_body ? &*branch->else_body : nullptr);
    } else {
        return stop(fail("E_CTFE_CAPABILITY", span, kPureCapability));
    }
    return true;
}

[[gnu::noinline]] void pure_nesting_too_deep(const std::vector<Stmt>& body, BodyResult& out) {
    const Span at = body.empty() ? Span{1, 1} : body.front().span();
    out = fail("E_CTFE_EVALUATION_DEPTH", at, "comptime pure function statement nesting exceeds 64");
}

// Runs one body at nesting `nesting`; a branch taken inside it runs as a scope, so the locals it
// declares are gone afterwards. False stops the whole function: `out` holds the returned value or
// the failure. One `out` serves the whole descent, which keeps each level's frame small.
bool run_pure_body(const std::vector<Stmt>& body, Locals& locals, const Context& cx, std::size_t nesting,
                   BodyResult& out) {
    if (nesting >= kNestingLimit) {
        pure_nesting_too_deep(body, out);
        return false;
    }
    for (const Stmt& stmt : body) {
        const std::vector<Stmt>* enter = nullptr;
        if (!pure_statement(stmt, locals, cx, out, enter)) return false;
        if (enter != nullptr) {
            // Held on the heap, like everything else this recursion keeps across a level.
            const auto before = std::make_unique<const LocalNames>(local_names(locals));
            if (!run_pure_body(*enter, locals, cx, nesting + 1, out)) return false;
            drop_locals_since(locals, *before);
        }
    }
    return true;
}

}  // namespace

Result<std::optional<Value>> execute_pure_function_body(const std::vector<Stmt>& body, Locals& locals,
                                                        const FunctionTable& functions, Budget& budget,
                                                        std::size_t nesting, std::size_t call_depth) {
    BodyResult out{std::optional<Value>()};
    const Context cx{functions, budget, call_depth};
    run_pure_body(body, locals, cx, nesting, out);
    return out;
}

}  // namespace quarn_hir::ctfe
