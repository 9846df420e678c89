#include "quarn_hir/modules/ctfe.hpp"

#include <limits>
#include <iterator>

#include "support/utf8.hpp"

namespace quarn_hir::ctfe {

using namespace quarn_ast;

namespace {

constexpr std::string_view kIncompatibleOperands =
    "comptime binary operation requires compatible string or integer operands";
constexpr std::string_view kNotSupported = "comptime expression is not supported by the bounded evaluator";
constexpr std::string_view kArithmeticOverflow = "comptime i64 arithmetic overflow";
constexpr std::string_view kPureCapability =
    "pure comptime functions admit only local let/assignment, if and value return";

Result<void> charge(Budget& budget, std::uint64_t bytes, Span span) {
    return budget.allocate(bytes, span.line, span.col);
}

Result<Value> evaluate_binary(const BinaryExpr& binary, const Locals& locals, const FunctionTable& functions,
                              Budget& budget, std::size_t depth, std::size_t call_depth) {
    auto left = evaluate(*binary.left, locals, functions, budget, depth + 1, call_depth);
    if (!left) return left;
    auto right = evaluate(*binary.right, locals, functions, budget, depth + 1, call_depth);
    if (!right) return right;
    if (!left->same_kind(*right)) return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);

    if (const auto* a_ptr = left->as_int()) {
        const std::int64_t a = *a_ptr;
        const std::int64_t b = *right->as_int();
        std::int64_t out = 0;
        switch (binary.op) {
            case BinOp::Add:
                if (__builtin_add_overflow(a, b, &out)) {
                    return fail("E_CTFE_INTEGER_OVERFLOW", binary.span, kArithmeticOverflow);
                }
                return Value::of_int(out);
            case BinOp::Sub:
                if (__builtin_sub_overflow(a, b, &out)) {
                    return fail("E_CTFE_INTEGER_OVERFLOW", binary.span, kArithmeticOverflow);
                }
                return Value::of_int(out);
            case BinOp::Mul:
                if (__builtin_mul_overflow(a, b, &out)) {
                    return fail("E_CTFE_INTEGER_OVERFLOW", binary.span, kArithmeticOverflow);
                }
                return Value::of_int(out);
            case BinOp::Div:
            case BinOp::Rem:
                if (b == 0) {
                    return fail("E_CTFE_DIVISION_BY_ZERO", binary.span,
                                   "comptime integer division/remainder by zero");
                }
                // The quotient of the minimum by -1 does not fit, and the hardware traps on the
                // remainder as well, so both are refused.
                if (a == std::numeric_limits<std::int64_t>::min() && b == -1) {
                    return fail("E_CTFE_INTEGER_OVERFLOW", binary.span, kArithmeticOverflow);
                }
                // C++ division truncates toward zero and the remainder takes the dividend's sign.
                return Value::of_int(binary.op == BinOp::Div ? a / b : a % b);
            case BinOp::EqEq: return Value::of_bool(a == b);
            case BinOp::NotEq: return Value::of_bool(a != b);
            case BinOp::Lt: return Value::of_bool(a < b);
            case BinOp::Gt: return Value::of_bool(a > b);
            case BinOp::LtEq: return Value::of_bool(a <= b);
            case BinOp::GtEq: return Value::of_bool(a >= b);
            case BinOp::BitAnd:
            case BinOp::BitOr:
            case BinOp::BitXor:
            case BinOp::Shl:
            case BinOp::Shr:
                return fail("E_CTFE_UNSUPPORTED", binary.span, "comptime integer operator is not supported");
        }
        return fail("E_CTFE_UNSUPPORTED", binary.span, "comptime integer operator is not supported");
    }
    if (const auto* a = left->as_bool()) {
        const bool b = *right->as_bool();
        if (binary.op == BinOp::EqEq) return Value::of_bool(*a == b);
        if (binary.op == BinOp::NotEq) return Value::of_bool(*a != b);
        return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);
    }
    // Two strings: only concatenation.
    if (binary.op != BinOp::Add) return fail("E_CTFE_TYPE", binary.span, kIncompatibleOperands);
    const std::string& a = *left->as_str();
    const std::string& b = *right->as_str();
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

Result<Value> evaluate_unary(const UnaryExpr& unary, const Locals& locals, const FunctionTable& functions,
                             Budget& budget, std::size_t depth, std::size_t call_depth) {
    if (unary.op != UnaryOp::Neg && unary.op != UnaryOp::Not) {
        return fail("E_CTFE_UNSUPPORTED", unary.span, kNotSupported);
    }
    auto operand = evaluate(*unary.expr, locals, functions, budget, depth + 1, call_depth);
    if (!operand) return operand;
    if (unary.op == UnaryOp::Neg) {
        const auto* v = operand->as_int();
        if (v == nullptr) return fail("E_CTFE_TYPE", unary.span, "comptime negation requires an integer");
        if (*v == std::numeric_limits<std::int64_t>::min()) {
            return fail("E_CTFE_INTEGER_OVERFLOW", unary.span, "comptime i64 negation overflow");
        }
        return Value::of_int(-*v);
    }
    const auto* b = operand->as_bool();
    if (b == nullptr) return fail("E_CTFE_TYPE", unary.span, "comptime logical negation requires bool");
    return Value::of_bool(!*b);
}

// `str(n)` and `chr(n)`: exactly one integer argument.
Result<std::int64_t> single_int_argument(const CallExpr& call, const Locals& locals, const FunctionTable& functions,
                                         Budget& budget, std::size_t depth, std::size_t call_depth,
                                         std::string_view arity_message, std::string_view type_message) {
    if (call.args.size() != 1) return fail("E_CTFE_UNSUPPORTED", call.span, arity_message);
    auto arg = evaluate(call.args[0], locals, functions, budget, depth + 1, call_depth);
    if (!arg) return std::unexpected(std::move(arg.error()));
    const auto* v = arg->as_int();
    if (v == nullptr) return fail("E_CTFE_TYPE", call.span, type_message);
    return *v;
}

Result<Value> call_pure_function(const CallExpr& call, const FnDefStmt& function, const Locals& locals,
                                 const FunctionTable& functions, Budget& budget, std::size_t depth,
                                 std::size_t call_depth) {
    if (call_depth >= kCallDepthLimit) {
        return fail("E_CTFE_RECURSION", call.span, "comptime pure function recursion depth exceeds 32");
    }
    if (call.args.size() != function.params.size()) {
        return fail("E_CTFE_ARITY", call.span, "comptime function " + function.name + " argument count mismatch");
    }
    Locals call_locals;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        auto arg = evaluate(call.args[i], locals, functions, budget, depth + 1, call_depth);
        if (!arg) return arg;
        const Param& param = function.params[i];
        if (!fits_signature_type(param.ty, *arg)) {
            return fail("E_CTFE_TYPE", call.span, "comptime function " + function.name + " argument type mismatch");
        }
        if (const auto* s = arg->as_str()) {
            if (auto charged = charge(budget, s->size(), call.span); !charged) {
                return std::unexpected(std::move(charged.error()));
            }
        }
        // Registration made the parameter names distinct.
        call_locals.insert_or_assign(param.name, std::move(*arg));
    }
    auto returned = execute_pure_function_body(function.body, call_locals, functions, budget, 0, call_depth + 1);
    if (!returned) return std::unexpected(std::move(returned.error()));
    if (!returned->has_value()) {
        return fail("E_CTFE_RETURN", call.span, "comptime function " + function.name + " did not return a value");
    }
    if (!fits_signature_type(function.ret_ty, **returned)) {
        return fail("E_CTFE_TYPE", call.span, "comptime function " + function.name + " return type mismatch");
    }
    return std::move(**returned);
}

Result<Value> evaluate_call(const CallExpr& call, const Locals& locals, const FunctionTable& functions, Budget& budget,
                            std::size_t depth, std::size_t call_depth) {
    if (call.name == "str") {
        auto n = single_int_argument(call, locals, functions, budget, depth, call_depth,
                                     "comptime str() requires exactly one integer argument",
                                     "comptime str() requires an integer");
        if (!n) return std::unexpected(std::move(n.error()));
        std::string text = std::to_string(*n);
        if (auto charged = charge(budget, text.size(), call.span); !charged) {
            return std::unexpected(std::move(charged.error()));
        }
        return Value::of_str(std::move(text));
    }
    if (call.name == "chr") {
        auto n = single_int_argument(call, locals, functions, budget, depth, call_depth,
                                     "comptime chr() requires exactly one integer argument",
                                     "comptime chr() requires an integer Unicode scalar value");
        if (!n) return std::unexpected(std::move(n.error()));
        const std::int64_t c = *n;
        const bool scalar = (c >= 0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0x10FFFF);
        if (!scalar) {
            return fail("E_CTFE_CHAR_RANGE", call.span, "comptime chr() requires a valid Unicode scalar value");
        }
        std::string text;
        quarn_support::append_utf8(text, static_cast<char32_t>(c));
        if (auto charged = charge(budget, text.size(), call.span); !charged) {
            return std::unexpected(std::move(charged.error()));
        }
        return Value::of_str(std::move(text));
    }
    auto found = functions.find(call.name);
    if (found == functions.end()) {
        return fail("E_CTFE_CAPABILITY", call.span,
                    "comptime call `" + call.name + "` is outside the allowed capability set");
    }
    return call_pure_function(call, found->second, locals, functions, budget, depth, call_depth);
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

Result<Value> evaluate(const Expr& expr, const Locals& locals, const FunctionTable& functions, Budget& budget,
                       std::size_t expression_depth, std::size_t call_depth) {
    const Span span = expr.span();
    if (expression_depth >= kExpressionDepthLimit) {
        return fail("E_CTFE_EVALUATION_DEPTH", span, "comptime expression depth exceeds 64");
    }
    if (auto step = budget.take_step(span); !step) return std::unexpected(std::move(step.error()));

    switch (expr.kind()) {
        case ExprKind::IntLit: return Value::of_int(std::get<IntLitExpr>(expr.node).value);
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
                return fail("E_CTFE_UNKNOWN_IDENT", span, "unknown comptime local `" + name + "`");
            }
            if (const auto* s = found->second.as_str()) {
                if (auto charged = charge(budget, s->size(), span); !charged) {
                    return std::unexpected(std::move(charged.error()));
                }
            }
            return found->second;
        }
        case ExprKind::Binary:
            return evaluate_binary(std::get<BinaryExpr>(expr.node), locals, functions, budget, expression_depth,
                                   call_depth);
        case ExprKind::Unary:
            return evaluate_unary(std::get<UnaryExpr>(expr.node), locals, functions, budget, expression_depth,
                                  call_depth);
        case ExprKind::Call:
            return evaluate_call(std::get<CallExpr>(expr.node), locals, functions, budget, expression_depth,
                                 call_depth);
        default: return fail("E_CTFE_UNSUPPORTED", span, kNotSupported);
    }
}

Result<std::optional<Value>> execute_pure_function_body(const std::vector<Stmt>& body, Locals& locals,
                                                        const FunctionTable& functions, Budget& budget,
                                                        std::size_t nesting, std::size_t call_depth) {
    if (nesting >= kNestingLimit) {
        const Span at = body.empty() ? Span{1, 1} : body.front().span();
        return fail("E_CTFE_EVALUATION_DEPTH", at, "comptime pure function statement nesting exceeds 64");
    }
    for (const Stmt& stmt : body) {
        const Span span = stmt.span();
        if (auto step = budget.take_step(span); !step) return std::unexpected(std::move(step.error()));

        if (const auto* let = std::get_if<LetStmt>(&stmt.node); let != nullptr && !let->is_pub) {
            if (locals.contains(let->name)) {
                return fail("E_CTFE_DUPLICATE_LOCAL", span, "duplicate pure function local " + let->name);
            }
            auto value = evaluate(let->value, locals, functions, budget, 0, call_depth);
            if (!value) return std::unexpected(std::move(value.error()));
            if (!fits_local_type(let->ty, *value)) {
                return fail("E_CTFE_TYPE", span, "pure function local declaration type mismatch");
            }
            locals.emplace(let->name, std::move(*value));
        } else if (const auto* assign = std::get_if<AssignStmt>(&stmt.node)) {
            auto slot = locals.find(assign->name);
            if (slot == locals.end()) {
                return fail("E_CTFE_UNKNOWN_IDENT", span, "unknown pure function local " + assign->name);
            }
            auto value = evaluate(assign->value, locals, functions, budget, 0, call_depth);
            if (!value) return std::unexpected(std::move(value.error()));
            // The evaluation cannot add or remove locals, so `slot` is still valid.
            if (!slot->second.same_kind(*value)) {
                return fail("E_CTFE_TYPE", span, "pure function assignment changes type");
            }
            slot->second = std::move(*value);
        } else if (const auto* ret = std::get_if<ReturnStmt>(&stmt.node); ret != nullptr && ret->value) {
            auto value = evaluate(*ret->value, locals, functions, budget, 0, call_depth);
            if (!value) return std::unexpected(std::move(value.error()));
            return std::optional<Value>(std::move(*value));
        } else if (const auto* branch = std::get_if<IfStmt>(&stmt.node)) {
            auto cond = evaluate(branch->cond, locals, functions, budget, 0, call_depth);
            if (!cond) return std::unexpected(std::move(cond.error()));
            const auto* taken = cond->as_bool();
            if (taken == nullptr) return fail("E_CTFE_TYPE", span, "pure function if condition must be bool");
            const std::vector<Stmt>* chosen = *taken ? &branch->then_body
                                                     : (branch->else_body ? &*branch->else_body : nullptr);
            if (chosen == nullptr) continue;
            const auto before = local_names(locals);
            auto returned = execute_pure_function_body(*chosen, locals, functions, budget, nesting + 1, call_depth);
            if (!returned) return returned;
            drop_locals_since(locals, before);
            if (returned->has_value()) return returned;
        } else {
            return fail("E_CTFE_CAPABILITY", span, kPureCapability);
        }
    }
    return std::optional<Value>();
}

}  // namespace quarn_hir::ctfe
