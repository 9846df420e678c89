/*
 * Runs the `comptime` blocks of a statement list and replaces each with the statements its emitted
 * texts parse to. Expansion and execution are mutually recursive: a block's body runs statement by
 * statement, an emitted text is parsed and its own blocks are expanded one level deeper, and the
 * results are appended to the output that the outer block is filling. One Budget travels through
 * the whole recursion, so fuel, emitted bytes, calls and declarations add up over all blocks,
 * while locals and the function table belong to a single block. A block's functions are registered
 * before its first statement runs.
 */
#include "quarn_hir/modules/comptime.hpp"

#include <set>
#include <string>
#include <utility>

#include "quarn_frontend/client.hpp"
#include "quarn_hir/modules/shift.hpp"
#include "quarn_parser/parser.hpp"
#include "support/text.hpp"

namespace quarn_hir::ctfe {

using namespace quarn_ast;
using quarn_support::quoted_text;

namespace {

// Every generated text gets lines of its own (shift.hpp): the calls and the lines of a text must
// fit their fields.
static_assert(kEmitCallLimit <= project::kMaxExpansion);
// The extra one covers the end of a text: a text made only of newlines has one more line than it
// has bytes, and the position after the last byte of a one-line text is one column past its
// length.
static_assert(kSourceByteLimit + 1 <= project::kMaxGeneratedLine);
static_assert(kSourceByteLimit + 1 <= project::kMaxGeneratedColumn);

constexpr std::string_view kNotAdmitted = "comptime admits local let/assignment, if/while, and emit_source";
constexpr std::string_view kSignatureUnsupported = "comptime pure function signature is unsupported";

// The types a pure function may take and return. They are the ones fits_signature_type can match
// to a value; an inferred type is refused here, although a local `let` may have one.
bool is_value_type(const TypeAnnotation& type) {
    switch (type.kind()) {
        case TypeKind::Int:
        case TypeKind::I64:
        case TypeKind::Bool:
        case TypeKind::Str: return true;
        default: return false;
    }
}

// These names are recognised by comparison before or instead of a table lookup: evaluate_call
// takes `str` and `chr` first, execute_for looks for `range`, and a call statement must be
// `emit_source`. A user function under such a name would be hidden by the built-in one.
bool is_reserved_name(std::string_view name) {
    return name == "emit_source" || name == "range" || name == "str" || name == "chr";
}

// "generated source at L:C failed; emitted at L:C: message"; a call in generated text is named by
// its place in that text.
std::string generated_failure(std::uint64_t line, std::uint64_t column, Span call, std::string_view message) {
    const auto generated = project::split_generated(call);
    std::string text = "generated source at " + position_text(line, column) + " failed; emitted at " +
                       (generated ? position_text(generated->line, generated->column)
                                  : position_text(call.line, call.col)) +
                       ": ";
    text.append(message);
    return text;
}

// `emit_source(text)`: the text becomes statements spliced into `output`.
Result<void> emit_source(const CallExpr& call, Locals& locals, const FunctionTable& functions, std::size_t depth,
                         Budget& budget, std::vector<Stmt>& output) {
    if (call.args.size() != 1) {
        return fail("E_CTFE_UNSUPPORTED", call.span, "emit_source requires exactly one string argument");
    }
    // Expression depth and call depth both start at 0 for each expression of a statement; the
    // nesting of statements has its own limit.
    auto value = evaluate(call.args[0], locals, functions, budget, 0, 0);
    if (!value) return std::unexpected(std::move(value.error()));
    const std::string* text = value->as_str();
    if (text == nullptr) return fail("E_CTFE_UNSUPPORTED", call.span, "emit_source requires a string argument");

    // Each call may start one front-end process; their number is bounded like every other
    // resource, so that a loop of calls ends in a diagnostic rather than hours of processes.
    if (budget.emit_calls >= kEmitCallLimit) {
        return fail("E_CTFE_EMIT_CALLS", call.span, "emit_source calls exceed 1024");
    }
    // Counted before the text is looked at, so an empty text uses up a call too. The first call
    // gets number 1, and no number is reused within one budget, which the placement below depends
    // on.
    ++budget.emit_calls;

    // The limit applies to the sum of all texts, not to each one: after 1,000,000 bytes, a text of
    // 48,576 bytes still fits in 1 MiB and one of 48,577 does not. The budget is updated only once
    // the sum has passed.
    std::uint64_t source_total = 0;
    if (__builtin_add_overflow(budget.source_bytes, static_cast<std::uint64_t>(text->size()), &source_total) ||
        source_total > kSourceByteLimit) {
        return fail("E_CTFE_SOURCE_SIZE", call.span, "generated source exceeds 1 MiB");
    }
    budget.source_bytes = source_total;

    // The empty text generates nothing; its tokens (a lone Eof) need no front-end process.
    if (text->empty()) return {};

    auto tokens = quarn_frontend::tokenize(*text);
    if (!tokens) {
        // The position inside the text goes into the message, and the diagnostic itself points at
        // the call.
        const auto& error = tokens.error();
        return fail("E_CTFE_GENERATED_LEX", call.span,
                    generated_failure(error.line, error.column, call.span, error.message));
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        const auto& error = program.error();
        return fail("E_CTFE_GENERATED_PARSE", call.span,
                    generated_failure(error.line, error.col, call.span, error.message));
    }

    // The text's own positions count from its line 1: they move to lines of this call's own, so
    // that no two pieces of code share a position. budget.emit_calls numbers the call.
    for (Stmt& stmt : program->stmts) {
        // Must happen before the expansion below: expand_statements recognises a nested block by
        // its generated span, and failures of nested emit_source calls read their place in the
        // text from it.
        if (auto placed = project::place_generated_statement(stmt, budget.emit_calls); !placed) {
            return fail("E_CTFE_SOURCE_SIZE", call.span,
                        "generated source at " + position_text(placed.error().line, placed.error().col) +
                            " lies past the positions generated code can hold");
        }
    }
    // Blocks inside the text run with locals and functions of their own, so they see nothing of
    // the emitting block; only the budget is shared.
    auto expanded = expand_statements(std::move(program->stmts), depth + 1, budget);
    if (!expanded) return std::unexpected(std::move(expanded.error()));

    // Counts the statements left after expansion, so nested output is charged at each level: if
    // the text is one block that emits 3 statements, the inner call charges 3 and this one 3 more.
    std::uint64_t declaration_total = 0;
    if (__builtin_add_overflow(budget.declarations, static_cast<std::uint64_t>(expanded->size()),
                               &declaration_total) ||
        declaration_total > kDeclarationLimit) {
        return fail("E_CTFE_DECLARATIONS", call.span, "generated declarations exceed 1024");
    }
    budget.declarations = declaration_total;

    // Reached only when every check has passed, so a failing call appends nothing.
    for (Stmt& stmt : *expanded) output.push_back(std::move(stmt));
    return {};
}

// `for var in range(start, end):`
[[gnu::noinline]] Result<void> execute_for(const ForStmt& loop, Locals& locals, const FunctionTable& functions, std::size_t depth,
                         std::size_t nesting, Budget& budget, std::vector<Stmt>& output) {
    const Span span = loop.span;
    // The index is erased after the loop, which would destroy an outer local of the same name.
    if (locals.contains(loop.var)) {
        return fail("E_CTFE_DUPLICATE_LOCAL", span,
                    "comptime for index `" + quoted_text(loop.var) + "` conflicts with an existing local");
    }
    // `range` is not a function the evaluator knows; it is matched by its syntax here, and its two
    // arguments are evaluated once, start first, before any iteration.
    const auto* range = std::get_if<CallExpr>(&loop.iterable.node);
    if (range == nullptr) return fail("E_CTFE_UNSUPPORTED", span, "comptime for requires range(start, end)");
    if (range->name != "range") {
        return fail("E_CTFE_CAPABILITY", span, "comptime for iterable is outside the allowed capability set");
    }
    if (range->args.size() != 2) {
        return fail("E_CTFE_ARITY", span, "comptime range() requires exactly two integer arguments");
    }
    auto start_value = evaluate(range->args[0], locals, functions, budget, 0, 0);
    if (!start_value) return std::unexpected(std::move(start_value.error()));
    const auto* start = start_value->as_int();
    if (start == nullptr) return fail("E_CTFE_TYPE", span, "comptime range() start must be an integer");
    auto end_value = evaluate(range->args[1], locals, functions, budget, 0, 0);
    if (!end_value) return std::unexpected(std::move(end_value.error()));
    const auto* end = end_value->as_int();
    if (end == nullptr) return fail("E_CTFE_TYPE", span, "comptime range() end must be an integer");

    // Each iteration costs at least one step, so a range longer than the remaining fuel is refused
    // before its body runs. For range(-2, 3) the unsigned subtraction wraps to 5. With start >=
    // end the loop runs zero times.
    if (*start < *end) {
        // end - start can exceed the i64 range (range(-9e18, 9e18)); the difference of the two
        // values as unsigned 64-bit numbers is exact whenever start < end.
        const std::uint64_t count = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
        if (count > budget.remaining_fuel()) {
            return fail("E_CTFE_FUEL", span, "comptime range() exceeds the remaining evaluation fuel");
        }
    }
    // i < end keeps i + 1 within range, also for end = i64::MAX.
    for (std::int64_t i = *start; i < *end; ++i) {
        if (auto step = budget.take_step(span); !step) return step;
        // Bound before the scope opens, so the index counts as an outer local and survives the
        // scope's cleanup. An assignment to it in the body lasts until the next iteration, which
        // overwrites it from `i`; the number of iterations does not change.
        locals.insert_or_assign(loop.var, Value::of_int(i));
        // A new scope for each iteration: without it, a `let` in the body would be a duplicate the
        // second time round.
        if (auto ran = execute_ctfe_scope(loop.body, locals, functions, depth, nesting + 1, budget, output); !ran) {
            return ran;
        }
    }
    locals.erase(loop.var);
    return {};
}

// The statements that run no body of their own: let, assignment, definitions and emit_source.
// Kept apart from the bodies' recursion so that each level of nesting costs a small frame.
[[gnu::noinline]] Result<void> execute_simple_statement(const Stmt& stmt, Locals& locals,
                                                        const FunctionTable& functions, std::size_t depth,
                                                        Budget& budget, std::vector<Stmt>& output) {
    const Span span = stmt.span();
    switch (stmt.kind()) {
        case StmtKind::Let: {
            const auto& let = std::get<LetStmt>(stmt.node);
            if (let.is_pub) return fail("E_CTFE_UNSUPPORTED", span, kNotAdmitted);
            // Locals of enclosing scopes are in the same map, so an inner `let` cannot shadow an
            // outer one.
            if (locals.contains(let.name)) {
                return fail("E_CTFE_DUPLICATE_LOCAL", span, "duplicate comptime local " + quoted_text(let.name));
            }
            auto value = evaluate(let.value, locals, functions, budget, 0, 0);
            if (!value) return std::unexpected(std::move(value.error()));
            if (!fits_local_type(let.ty, *value)) {
                return fail("E_CTFE_TYPE", span, "comptime local declaration type does not match its value");
            }
            locals.emplace(let.name, std::move(*value));
            return {};
        }
        case StmtKind::Assign: {
            const auto& assign = std::get<AssignStmt>(stmt.node);
            // The slot stays valid across the evaluation below, which gets the locals as const and
            // cannot add or remove any.
            auto slot = locals.find(assign.name);
            if (slot == locals.end()) {
                return fail("E_CTFE_UNKNOWN_IDENT", span, "unknown comptime local " + quoted_text(assign.name));
            }
            auto value = evaluate(assign.value, locals, functions, budget, 0, 0);
            if (!value) return std::unexpected(std::move(value.error()));
            if (!slot->second.same_kind(*value)) {
                return fail("E_CTFE_TYPE", span, "comptime assignment cannot change a local's type");
            }
            slot->second = std::move(*value);
            return {};
        }
        // The definition was registered before the block ran, so reaching it does nothing, and
        // calls may stand above it. One in a nested body was not registered; comparing spans
        // catches it even when a registered function has the same name.
        case StmtKind::FnDef: {
            const auto& function = std::get<FnDefStmt>(stmt.node);
            auto found = functions.find(function.name);
            if (found == functions.end() || found->second.span != function.span) {
                return fail("E_CTFE_FUNCTION", span, "pure function declaration must be directly inside comptime");
            }
            return {};
        }
        case StmtKind::Expr: {
            const auto& expr = std::get<ExprStmt>(stmt.node).expr;
            const auto* call = std::get_if<CallExpr>(&expr.node);
            if (call == nullptr) return fail("E_CTFE_UNSUPPORTED", span, kNotAdmitted);
            // Pure functions can be called only inside expressions; as a statement of its own, the
            // one call admitted is emit_source.
            if (call->name != "emit_source") {
                return fail("E_CTFE_CAPABILITY", call->span, "comptime call is outside the allowed capability set");
            }
            return emit_source(*call, locals, functions, depth, budget, output);
        }
        default: return fail("E_CTFE_UNSUPPORTED", span, kNotAdmitted);
    }
}

Result<void> execute_statement(const Stmt& stmt, Locals& locals, const FunctionTable& functions, std::size_t depth,
                               std::size_t nesting, Budget& budget, std::vector<Stmt>& output) {
    const Span span = stmt.span();
    switch (stmt.kind()) {
        case StmtKind::If: {
            const auto& branch = std::get<IfStmt>(stmt.node);
            auto cond = evaluate(branch.cond, locals, functions, budget, 0, 0);
            if (!cond) return std::unexpected(std::move(cond.error()));
            const auto* taken = cond->as_bool();
            if (taken == nullptr) return fail("E_CTFE_TYPE", span, "comptime if condition requires bool");
            if (*taken) return execute_ctfe_scope(branch.then_body, locals, functions, depth, nesting + 1, budget, output);
            if (branch.else_body) {
                return execute_ctfe_scope(*branch.else_body, locals, functions, depth, nesting + 1, budget, output);
            }
            return {};
        }
        case StmtKind::While: {
            const auto& loop = std::get<WhileStmt>(stmt.node);
            for (;;) {
                // Paid on every round, before the condition, so `while true` with an empty body
                // still ends when the fuel runs out.
                if (auto step = budget.take_step(span); !step) return step;
                auto cond = evaluate(loop.cond, locals, functions, budget, 0, 0);
                if (!cond) return std::unexpected(std::move(cond.error()));
                const auto* again = cond->as_bool();
                if (again == nullptr) return fail("E_CTFE_TYPE", span, "comptime while condition requires bool");
                if (!*again) return {};
                if (auto ran = execute_ctfe_scope(loop.body, locals, functions, depth, nesting + 1, budget, output);
                    !ran) {
                    return ran;
                }
            }
        }
        case StmtKind::For:
            return execute_for(std::get<ForStmt>(stmt.node), locals, functions, depth, nesting, budget, output);
        default: return execute_simple_statement(stmt, locals, functions, depth, budget, output);
    }
}

// Registration scan of one block: every definition standing directly in its body, in order.
Result<FunctionTable> register_block_functions(const ComptimeStmt& block) {
    FunctionTable functions;
    // Looks only at direct children, and finishes before execution starts, so functions can call
    // one another whatever their order.
    for (const Stmt& stmt : block.body) {
        if (const auto* function = std::get_if<FnDefStmt>(&stmt.node)) {
            if (auto entered = register_pure_function(*function, functions); !entered) {
                return std::unexpected(std::move(entered.error()));
            }
        }
    }
    return functions;
}

}  // namespace

Result<void> register_pure_function(const FnDefStmt& function, FunctionTable& functions) {
    const Span span = function.span;
    bool supported = !function.is_pub && function.kind == FunctionKind::Normal && !function.interrupt &&
                     function.call_convention == CallConvention::Quarn && function.generic_params.empty() &&
                     function.params.size() <= kParameterLimit && is_value_type(function.ret_ty) &&
                     !is_reserved_name(function.name);
    for (const Param& param : function.params) supported = supported && is_value_type(param.ty);
    if (!supported) return fail("E_CTFE_FUNCTION", span, kSignatureUnsupported);

    // bind_parameter stores arguments by name, so a repeated name would let the later argument
    // replace the earlier one.
    std::set<std::string_view> names;
    for (const Param& param : function.params) {
        if (!names.insert(param.name).second) {
            return fail("E_CTFE_FUNCTION", span, "duplicate comptime function parameter");
        }
    }
    if (functions.contains(function.name)) {
        return fail("E_CTFE_DUPLICATE_FUNCTION", span, "duplicate comptime function " + quoted_text(function.name));
    }
    functions.emplace(function.name, function);
    // Checked after the insertion, so exactly kFunctionLimit functions are accepted. The oversized
    // table is dropped by the caller along with the failure.
    if (functions.size() > kFunctionLimit) {
        return fail("E_CTFE_FUNCTION", span, "too many comptime pure functions");
    }
    return {};
}

Result<void> execute_comptime_body(const std::vector<Stmt>& body, Locals& locals, const FunctionTable& functions,
                                   std::size_t depth, std::size_t nesting, Budget& budget, std::vector<Stmt>& output) {
    // The block's own body is level 0 and each branch or loop body adds one. This bounds the
    // native recursion through execute_statement. An empty body has no statement to point at, so
    // the failure is placed at 1:1.
    if (nesting >= kNestingLimit) {
        const Span at = body.empty() ? Span{1, 1} : body.front().span();
        return fail("E_CTFE_EVALUATION_DEPTH", at, "comptime statement nesting exceeds 64");
    }
    for (const Stmt& stmt : body) {
        if (auto step = budget.take_step(stmt.span()); !step) return step;
        if (auto ran = execute_statement(stmt, locals, functions, depth, nesting, budget, output); !ran) return ran;
    }
    return {};
}

Result<void> execute_ctfe_scope(const std::vector<Stmt>& body, Locals& locals, const FunctionTable& functions,
                                std::size_t depth, std::size_t nesting, Budget& budget, std::vector<Stmt>& output) {
    // Only the names are remembered, not the values, which is why assignments to outer locals
    // outlast the scope. On failure the cleanup is skipped, as the whole expansion ends there.
    const LocalNames before = local_names(locals);
    if (auto ran = execute_comptime_body(body, locals, functions, depth, nesting, budget, output); !ran) return ran;
    drop_locals_since(locals, before);
    return {};
}

Result<std::vector<Stmt>> expand_statements(std::vector<Stmt> statements, std::size_t depth, Budget& budget) {
    // At the limit only a further block is an error. Text emitted at depth 15 arrives here with
    // depth 16: plain statements pass through unchanged, a `comptime` block among them fails.
    if (depth >= kExpansionDepthLimit) {
        for (const Stmt& stmt : statements) {
            if (stmt.kind() == StmtKind::Comptime) {
                return fail("E_CTFE_EXPANSION_DEPTH", stmt.span(), "comptime expansion depth exceeds 16");
            }
        }
        return statements;
    }
    std::vector<Stmt> output;
    output.reserve(statements.size());
    for (Stmt& stmt : statements) {
        const auto* block = std::get_if<ComptimeStmt>(&stmt.node);
        if (block == nullptr) {
            output.push_back(std::move(stmt));
            continue;
        }
        auto functions = register_block_functions(*block);
        if (!functions) return std::unexpected(std::move(functions.error()));
        Locals locals;
        // Marks where this block's output begins, so that the origin is set on its statements
        // alone and not on those already in the list.
        const std::size_t before = output.size();
        auto ran = execute_comptime_body(block->body, locals, *functions, depth, 0, budget, output);
        // A block of the file itself: what it generated, also through nested blocks, and any
        // failure inside that code, are placed at its line.
        const bool in_file = !project::is_generated(block->span);
        if (!ran) {
            if (in_file) {
                for (Diagnostic& diagnostic : ran.error()) project::set_generated_origin(diagnostic.span, block->span.line);
            }
            return std::unexpected(std::move(ran.error()));
        }
        if (in_file) {
            for (std::size_t i = before; i < output.size(); ++i) project::set_generated_origin(output[i], block->span.line);
        }
    }
    return output;
}

Result<std::vector<Stmt>> expand_comptime_program(std::vector<Stmt> statements) {
    // One budget for the whole list: blocks that stand side by side draw on the same limits, so an
    // early block can use up what a later one needs.
    Budget budget;
    return expand_statements(std::move(statements), 0, budget);
}

}  // namespace quarn_hir::ctfe
