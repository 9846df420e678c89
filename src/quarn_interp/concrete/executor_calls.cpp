// Function calls, closure calls and closure creation.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quarn_hir/executable/deferred.hpp"
#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/concrete/host_fast.hpp"
#include "quarn_interp/value_copies.hpp"

namespace quarn_interp::concrete {

namespace {

using quarn_ast::Span;

[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

// The value expression of a body that is a single `return <value>` without cleanup code, or null.
// Such a call's value is the expression's value.
const HirExpr* sole_return_value(std::span<const HirStatement> body) noexcept {
    if (body.size() != 1 || body.front().tag() != HirStatement::Tag::Return) return nullptr;
    const auto& ret = *std::get_if<HirStatement::Return>(&body.front().node);
    if (!ret.value || !ret.cleanups.empty()) return nullptr;
    return &*ret.value;
}

}  // namespace

// Keeps the call depth and the frame stack balanced on every way out of a call, exceptions
// included.
class CallGuard {
public:
    explicit CallGuard(Executor& executor) : executor_(executor) { ++executor_.depth; }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() {
        --executor_.depth;
        executor_.pop_frame();
    }

private:
    Executor& executor_;
};

// The same for a function call, whose frame may keep its cells for the next call.
class FunctionCallGuard {
public:
    FunctionCallGuard(Executor& executor, const ConcreteHirFunction* function)
        : executor_(executor), function_(function) {
        ++executor_.depth;
    }
    FunctionCallGuard(const FunctionCallGuard&) = delete;
    FunctionCallGuard& operator=(const FunctionCallGuard&) = delete;
    // The call ends with a runtime error, which ends the run: the frame's cells are emptied as
    // it goes, shared ones too (see ~Executor).
    void failed() noexcept { failed_ = true; }
    ~FunctionCallGuard() {
        --executor_.depth;
        if (failed_) [[unlikely]] executor_.current_frame()->empty_cells();
        executor_.pop_function_frame(function_);
    }

private:
    Executor& executor_;
    const ConcreteHirFunction* function_;
    bool failed_ = false;
};

// The same for a closure call: the captured cells leave the frame first (the closure holds
// them), so that the frame can keep the parameters' cells for the next call of the same code.
class ClosureCallGuard {
public:
    ClosureCallGuard(Executor& executor, const ConcreteClosure& closure) : executor_(executor), closure_(closure) {
        ++executor_.depth;
    }
    ClosureCallGuard(const ClosureCallGuard&) = delete;
    ClosureCallGuard& operator=(const ClosureCallGuard&) = delete;
    // As FunctionCallGuard::failed; the captured cells are emptied too.
    void failed() noexcept { failed_ = true; }
    ~ClosureCallGuard() {
        --executor_.depth;
        if (failed_) [[unlikely]] executor_.current_frame()->empty_cells();
        executor_.pop_closure_frame(closure_);
    }

private:
    Executor& executor_;
    const ConcreteClosure& closure_;
    bool failed_ = false;
};

ValueResult Executor::run_call_body(std::span<const HirStatement> body, Span position, bool closure) {
    bool ended = false;
    return run_body_statements(body, position, closure, ended);
}

ValueResult Executor::run_body_statements(std::span<const HirStatement> statements, Span position, bool closure,
                                          bool& ended) {
    ended = true;
    for (const HirStatement& statement : statements) {
        // A `return` without cleanup code gives the call's value directly.
        if (statement.tag() == HirStatement::Tag::Return) {
            const auto& ret = *std::get_if<HirStatement::Return>(&statement.node);
            if (ret.cleanups.empty()) {
                if (!ret.value) return ConcreteValue::make_unit();
                return execute_hir_expr(*ret.value);
            }
        }
        // An `if` whose condition needs no value runs its branch here, so that a `return` in the
        // branch gives the call's value directly as well.
        if (statement.tag() == HirStatement::Tag::If) {
            const auto& branch = *std::get_if<HirStatement::If>(&statement.node);
            if (bool truth = false; condition_fast(branch.condition, truth)) {
                const std::vector<HirStatement>* chosen = truth ? &branch.then_body
                                                          : branch.else_body ? &*branch.else_body
                                                                             : nullptr;
                if (chosen == nullptr) continue;
                ValueResult value = run_body_statements(*chosen, position, closure, ended);
                if (ended) return value;
                ended = true;
                continue;
            }
        }
        auto flow = execute_hir_stmt(statement);
        if (!flow) return std::unexpected(std::move(flow.error()));
        switch (flow->kind) {
            case Flow::Kind::Normal: continue;
            case Flow::Kind::Return: return std::move(flow->value);
            case Flow::Kind::Break:
                if (closure) return fail("loop control escaped a closure", position);
                return fail("break escaped a function", position);
            case Flow::Kind::Continue:
                if (closure) return fail("loop control escaped a closure", position);
                return fail("continue escaped a function", position);
        }
    }
    // The statements ran to their end: a body that does gives Unit.
    ended = false;
    return ConcreteValue::make_unit();
}

// Cuts the argument stack back to where a call's values began, on every way out.
class ArgumentsGuard {
public:
    ArgumentsGuard(std::vector<ConcreteValue>& stack, std::size_t first) : stack_(stack), first_(first) {}
    ArgumentsGuard(const ArgumentsGuard&) = delete;
    ArgumentsGuard& operator=(const ArgumentsGuard&) = delete;
    ~ArgumentsGuard() {
        if (stack_.size() > first_) stack_.resize(first_);
    }

private:
    std::vector<ConcreteValue>& stack_;
    std::size_t first_;
};

std::expected<void, RuntimeError> Executor::push_arguments(std::span<const HirExpr> expressions, std::uint64_t shared) {
    const std::size_t first = args_.size();
    for (const HirExpr& expression : expressions) {
        if ((shared & 1) != 0 && expression.tag() == HirExprKind::Tag::Local &&
            expression.ownership == quarn_hir::OwnershipAction::Copy && active_frames_ != 0) {
            const ConcreteCell* cell = frames_[active_frames_ - 1].find(std::get_if<HirExprKind::Local>(&expression.kind.node)->local);
            if (const ConcreteValue* value = cell ? cell->get() : nullptr) {
                args_.push_back(*value);
                shared >>= 1;
                continue;
            }
        }
        shared >>= 1;
        ConcreteValue leaf;
        if (evaluate_leaf(expression, leaf)) {
            args_.push_back(std::move(leaf));
            continue;
        }
        // An integer operator of leaves or a decoded program, without a round through the
        // general evaluator.
        if (expression.tag() == HirExprKind::Tag::Binary) {
            if (ScalarOutcome outcome; scalar_fast(expression, outcome)) {
                args_.push_back(outcome.is_bool ? ConcreteValue::make_bool(outcome.bits != 0)
                                                : ConcreteValue::make_int(static_cast<std::int64_t>(outcome.bits)));
                continue;
            }
        }
        auto value = execute_hir_expr(expression);
        if (!value) {
            args_.resize(first);
            return std::unexpected(std::move(value.error()));
        }
        args_.push_back(std::move(*value));
    }
    return {};
}

ValueResult Executor::call(SymbolId symbol, std::span<const TypeId> type_args, std::vector<ConcreteValue> values,
                           Span position) {
    const std::size_t first = args_.size();
    for (ConcreteValue& value : values) args_.push_back(std::move(value));
    return call_from_stack(symbol, type_args, first, position);
}

ValueResult Executor::call_from_stack(SymbolId symbol, std::span<const TypeId> type_args, std::size_t first,
                                      Span position) {
    return call_instance_from_stack(find_instance(symbol, type_args), first, position);
}

std::uint64_t Executor::shareable_arguments(const HirExpr& expr) {
    if (!shareable_found_) [[unlikely]] find_shareable_arguments();
    const std::uint32_t entry = shareable_sites_.find(&expr);
    return entry == DecodedTable::kMissing ? 0 : shareable_masks_[entry];
}

void Executor::find_shareable_arguments() {
    shareable_found_ = true;
    const auto record = [this](const std::vector<quarn_interp::ClosedArgumentCall>& calls) {
        for (const auto& call : calls) {
            shareable_sites_.insert(call.call, static_cast<std::uint32_t>(shareable_masks_.size()));
            shareable_masks_.push_back(call.arguments);
        }
    };
    const auto& concrete = project_.program;
    for (const ConcreteHirFunction& function : concrete.functions) {
        quarn_interp::OpenLocalSet open;
        open.add_body(function.body);
        record(quarn_interp::calls_passing_closed_locals(open, function.body));
    }
    // The entry and the global initialisers run in one frame.
    quarn_interp::OpenLocalSet open;
    open.add_body(concrete.entry);
    for (const auto& global : concrete.globals) {
        if (global.initializer) open.add_expr(*global.initializer);
    }
    record(quarn_interp::calls_passing_closed_locals(open, concrete.entry));
    for (const auto& global : concrete.globals) {
        if (global.initializer) record(quarn_interp::calls_passing_closed_locals(open, *global.initializer));
    }
}

const ConcreteHirFunction* Executor::call_target(const HirExpr& expr, const HirExprKind::Call& call) {
    const auto& functions = project_.program.functions;
    std::uint32_t entry = call_targets_.find(&expr);
    if (entry == DecodedTable::kMissing) [[unlikely]] {
        const ConcreteHirFunction* function = find_instance(call.symbol, call.type_args);
        entry = function == nullptr ? kNoInstance : static_cast<std::uint32_t>(function - functions.data());
        call_targets_.insert(&expr, entry);
    }
    return entry == kNoInstance ? nullptr : &functions[entry];
}

ValueResult Executor::call_instance_from_stack(const ConcreteHirFunction* function, std::size_t first,
                                               Span position) {
    ValueResult result = call_instance_framed(function, first, position);
    if (!closure_drops_->pending.empty() && result) [[unlikely]] {
        if (auto dropped = run_closure_drops(position); !dropped) return std::unexpected(std::move(dropped.error()));
    }
    return result;
}

ValueResult Executor::call_instance_framed(const ConcreteHirFunction* function, std::size_t first, Span position) {
    ArgumentsGuard arguments(args_, first);
    const std::size_t count = args_.size() - first;
    if (function == nullptr) return fail("canonical function instance is missing", position);
    if (function->declaration_only) return fail("hosted execution cannot enter an external declaration", position);
    if (count != function->params.size()) return fail("canonical call arity mismatch", position);
    if (depth >= kMaxCallDepth) return fail("maximum call depth exceeded", position);
    const FunctionPlan& plan = function_plan(function);
    if (plan.byte_intrinsic) {
        if (auto done = memory_byte_call(*plan.byte_intrinsic, std::span<const ConcreteValue>(args_.data() + first, count))) {
            return std::move(*done);
        }
    }
    if (plan.program < kNotDecoded) {
        if (ConcreteValue value; run_pure_program(plan.program, nullptr, first, value)) return value;
    }
    const HirExpr* sole = plan.sole;
    // The guard decided without a frame: its value when it holds, else the body goes on after
    // the `if` (the condition has no effect, so it is not computed again).
    std::span<const HirStatement> body = function->body;
    if (plan.guard < kNotDecoded) {
        bool taken = false;
        if (ConcreteValue value; run_guard(plan, first, taken, value)) {
            if (taken) return value;
            body = body.subspan(1);
            sole = plan.rest_sole;
        }
    }

    // Every local exists, empty, from the start of the call: the cells a returned call of this
    // function left at this depth, or new ones.
    Frame* frame = nullptr;
    if (active_frames_ < frames_.size() && frames_[active_frames_].kept_for() == function) {
        frame = &frames_[active_frames_++];
        frame->forget_owner();
    } else {
        frame = &push_empty_frame();
        for (const HirLocal& local : function->locals) frame->set(local.id, fresh_cell());
        for (std::size_t i = 0; i < count; ++i) frame->ensure(function->params[i].id);
        frame->record_cells();
    }
    FunctionCallGuard guard(*this, function);
    for (std::size_t i = 0; i < count; ++i) store(*frame->find(function->params[i].id), std::move(args_[first + i]));
    args_.resize(first);

    if (sole != nullptr) {
        ValueResult value = leaving_call(execute_hir_expr(*sole));
        if (!value) guard.failed();
        return value;
    }
    const auto* outer_deferred = std::exchange(active_deferred_, &deferred_);
    ValueResult result = leaving_call(run_call_body(body, position, false));
    active_deferred_ = outer_deferred;
    if (!result) guard.failed();
    return result;
}

ValueResult Executor::call_closure(const Rc<ConcreteClosure>& closure, std::vector<ConcreteValue> values,
                                   Span position) {
    // The closure stays alive while its body runs, even when the body drops the last value
    // holding it.
    const Rc<ConcreteClosure> held = closure;
    const std::size_t first = args_.size();
    for (ConcreteValue& value : values) args_.push_back(std::move(value));
    return call_closure_from_stack(held, first, position);
}

ValueResult Executor::call_closure_from_stack(const Rc<ConcreteClosure>& closure, std::size_t first,
                                              Span position) {
    ValueResult result = call_closure_framed(closure, first, position);
    if (!closure_drops_->pending.empty() && result) [[unlikely]] {
        if (auto dropped = run_closure_drops(position); !dropped) return std::unexpected(std::move(dropped.error()));
    }
    return result;
}

ValueResult Executor::call_closure_framed(const Rc<ConcreteClosure>& closure, std::size_t first, Span position) {
    ArgumentsGuard arguments(args_, first);
    // The caller keeps the closure alive; its code never changes, so the closure keeps that
    // alive too.
    const ConcreteClosure& held = *closure;
    const ClosureCode& code = *held.code;
    const std::size_t count = args_.size() - first;
    if (count != code.params.size()) return fail("closure call arity mismatch", position);
    if (depth >= kMaxCallDepth) return fail("maximum call depth exceeded", position);
    if (ConcreteValue value; pure_integer_call(&code, code.body, code.params, &held, first, value)) return value;

    // The parameters' cells a returned call of this closure code left at this depth, or new
    // ones; the captured cells are the closure's own and are put in every time.
    Frame* frame = nullptr;
    if (active_frames_ < frames_.size() && frames_[active_frames_].kept_for() == &code) {
        frame = &frames_[active_frames_++];
        frame->forget_owner();
        for (std::size_t i = 0; i < count; ++i) store(*frame->find(code.params[i].id), std::move(args_[first + i]));
    } else {
        frame = &push_empty_frame();
        for (std::size_t i = 0; i < count; ++i) {
            ConcreteCellRef cell = fresh_cell();
            cell->set(std::move(args_[first + i]));
            frame->set(code.params[i].id, std::move(cell));
        }
        frame->record_cells();
    }
    ClosureCallGuard guard(*this, held);
    // A parameter's cell wins over a capture of the same local.
    for (const ClosureCapture& capture : held.captures) {
        if (frame->find(capture.local) == nullptr) frame->set(capture.local, capture.cell);
    }
    args_.resize(first);

    if (const HirExpr* sole = sole_return_value(code.body)) {
        ValueResult value = leaving_call(execute_hir_expr(*sole));
        if (!value) guard.failed();
        return value;
    }
    const auto* outer_deferred = std::exchange(active_deferred_, &deferred_of(held.code));
    ValueResult result = leaving_call(run_call_body(code.body, position, true));
    active_deferred_ = outer_deferred;
    if (!result) guard.failed();
    return result;
}

const std::vector<const HirStatement::Defer*>& Executor::deferred_of(const Rc<const ClosureCode>& code) {
    auto found = closure_deferred_.find(&*code);
    if (found == closure_deferred_.end()) {
        found = closure_deferred_
                    .emplace(&*code, std::make_pair(code, quarn_hir::executable::deferred_blocks(code->body)))
                    .first;
    }
    return found->second.second;
}

std::uint32_t Executor::call_program(const void* owner, std::span<const HirStatement> body,
                                    std::span<const HirLocal> params, const ConcreteClosure* closure) {
    std::uint32_t entry = call_programs_.find(owner);
    if (entry != DecodedTable::kMissing) [[likely]] return entry;
    entry = kNeverInteger;
    const HirExpr* sole = sole_return_value(body);
    if (sole != nullptr && sole->tag() == HirExprKind::Tag::Binary && params.size() <= kMaxIntegerArgs) {
        const CallLocals locals{params, closure};
        entry = decode_root(*std::get_if<HirExprKind::Binary>(&sole->kind.node), &locals);
        // Too deep for a program: such a body is left to the general call.
        if (entry == kNotDecoded) entry = kNeverInteger;
    }
    call_programs_.insert(owner, entry);
    if (closure != nullptr) decoded_codes_.push_back(closure->code);
    return entry;
}

std::uint32_t Executor::fused_call_program(std::span<const HirStatement> body, std::span<const HirLocal> params,
                                          const ConcreteClosure* closure, std::span<const HirExpr> args) {
    const HirExpr* sole = sole_return_value(body);
    if (sole == nullptr || sole->tag() != HirExprKind::Tag::Binary || params.size() > kMaxIntegerArgs ||
        args.size() != params.size()) {
        return kNeverInteger;
    }
    std::uint32_t used = 0;
    const CallLocals locals{params, closure, args, &used};
    const std::uint32_t entry = decode_root(*std::get_if<HirExprKind::Binary>(&sole->kind.node), &locals);
    const std::uint32_t every = (std::uint32_t{1} << params.size()) - 1;
    if (entry >= kNotDecoded || used != every) return kNeverInteger;
    return entry;
}

void Executor::decode_guard(const ConcreteHirFunction& function, FunctionPlan& plan) {
    const std::span<const HirStatement> body = function.body;
    if (body.size() < 2 || body.front().tag() != HirStatement::Tag::If ||
        function.params.size() > kMaxIntegerArgs) {
        return;
    }
    const auto& branch = *std::get_if<HirStatement::If>(&body.front().node);
    if (branch.else_body || branch.condition.tag() != HirExprKind::Tag::Binary) return;
    const HirExpr* value = sole_return_value(branch.then_body);
    if (value == nullptr) return;
    const CallLocals locals{function.params, nullptr};
    std::uint32_t param = kNoGuardParam;
    std::uint32_t value_program = kNeverInteger;
    if (value->tag() == HirExprKind::Tag::Binary) {
        value_program = decode_root(*std::get_if<HirExprKind::Binary>(&value->kind.node), &locals);
        if (value_program >= kNotDecoded) return;
    } else if (const auto* local = value->kind.get_if<HirExprKind::Local>();
               local != nullptr && value->ownership == quarn_hir::OwnershipAction::Copy) {
        // The last parameter of the id is the one the frame holds.
        for (std::size_t i = 0; i < function.params.size(); ++i) {
            if (function.params[i].id == local->local) param = static_cast<std::uint32_t>(i);
        }
        if (param == kNoGuardParam) return;
    } else {
        return;
    }
    const std::uint32_t condition = decode_root(*std::get_if<HirExprKind::Binary>(&branch.condition.kind.node), &locals);
    if (condition >= kNotDecoded) return;
    plan.guard = condition;
    const IntProgram& program = int_programs_[condition];
    if (program.count == 3) {
        const IntOp* ops = int_ops_.data() + program.first;
        if (ops[0].code == IntOp::Code::Arg && ops[1].code == IntOp::Code::Const &&
            ops[2].code >= IntOp::Code::IntLt && ops[2].code <= IntOp::Code::IntNotEq) {
            plan.guard_compare = ops[2].code;
            plan.guard_arg = ops[0].index;
            plan.guard_bound = ops[1].value;
        }
    }
    plan.guard_value = value_program;
    plan.guard_param = param;
    plan.rest_sole = sole_return_value(body.subspan(1));
}

bool Executor::integer_arguments(std::size_t first, std::int64_t* numbers) const {
    for (std::size_t i = first; i < args_.size(); ++i) {
        const ConcreteValue& value = args_[i];
        if (!value.is(ConcreteValue::Kind::Int)) return false;
        numbers[i - first] = value.int_value();
    }
    return true;
}

bool Executor::run_guard(const FunctionPlan& plan, std::size_t first, bool& taken, ConcreteValue& out) {
    std::int64_t numbers[kMaxIntegerArgs];
    if (!integer_arguments(first, numbers)) return false;
    if (plan.guard_compare != IntOp::Code::Const) {
        const std::int64_t a = numbers[plan.guard_arg];
        const std::int64_t b = plan.guard_bound;
        switch (plan.guard_compare) {
            case IntOp::Code::IntLt: taken = a < b; break;
            case IntOp::Code::IntLtEq: taken = a <= b; break;
            case IntOp::Code::IntGt: taken = a > b; break;
            case IntOp::Code::IntGtEq: taken = a >= b; break;
            case IntOp::Code::IntEq: taken = a == b; break;
            case IntOp::Code::IntNotEq: taken = a != b; break;
            default: throw std::logic_error("guard comparison out of range");
        }
    } else {
        ScalarOutcome condition;
        if (!run_integer_program(plan.guard, condition, numbers) || !condition.is_bool) return false;
        taken = condition.bits != 0;
    }
    if (!taken) return true;
    if (plan.guard_param != kNoGuardParam) {
        out = ConcreteValue::make_int(numbers[plan.guard_param]);
        return true;
    }
    ScalarOutcome value;
    if (!run_integer_program(plan.guard_value, value, numbers)) return false;
    out = value.is_bool ? ConcreteValue::make_bool(value.bits != 0)
                        : ConcreteValue::make_int(static_cast<std::int64_t>(value.bits));
    return true;
}

const Executor::FunctionPlan& Executor::make_function_plan(const ConcreteHirFunction* function, std::size_t index) {
    if (function_plans_.size() <= index) function_plans_.resize(project_.program.functions.size());
    FunctionPlan plan;
    plan.byte_intrinsic = byte_intrinsic_of(*function);
    plan.program = call_program(function, function->body, function->params, nullptr);
    plan.sole = sole_return_value(function->body);
    decode_guard(*function, plan);
    const std::vector<bool> changed = parameters_changed_in_place(function->params, function->body);
    for (std::size_t i = 0; i < changed.size() && i < 64; ++i) {
        if (!changed[i]) plan.shared_params |= std::uint64_t{1} << i;
    }
    plan.ready = true;
    function_plans_[index] = plan;
    return function_plans_[index];
}

bool Executor::pure_integer_call(const void* owner, std::span<const HirStatement> body,
                                 std::span<const HirLocal> params, const ConcreteClosure* closure, std::size_t first,
                                 ConcreteValue& out) {
    const std::uint32_t entry = call_program(owner, body, params, closure);
    if (entry >= kNotDecoded) return false;
    return run_pure_program(entry, closure, first, out);
}

bool Executor::run_pure_program(std::uint32_t entry, const ConcreteClosure* closure, std::size_t first,
                                ConcreteValue& out) {
    // The body's frame would hold exactly the arguments and the captures, and the expression reads
    // nothing else and changes nothing, so no frame is needed.
    std::int64_t numbers[kMaxIntegerArgs];
    if (!integer_arguments(first, numbers)) return false;
    ScalarOutcome outcome;
    if (!run_integer_program(entry, outcome, numbers, closure)) return false;
    out = outcome.is_bool ? ConcreteValue::make_bool(outcome.bits != 0)
                          : ConcreteValue::make_int(static_cast<std::int64_t>(outcome.bits));
    return true;
}

namespace {

// Calls decoded inside the arguments of an integer call site, one in another.
constexpr std::size_t kSiteNesting = 8;

// The local that a callee expression copies: a Local, or a Read of a plain local.
std::optional<LocalId> copied_local(const HirExpr& expr) {
    if (expr.ownership != quarn_hir::OwnershipAction::Copy) return std::nullopt;
    if (const auto* local = expr.kind.get_if<HirExprKind::Local>()) return local->local;
    if (const auto* read = expr.kind.get_if<HirExprKind::Read>()) {
        const auto* base = read->place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>();
        if (base != nullptr && read->place.projections.empty()) return base->local;
    }
    return std::nullopt;
}

}  // namespace

bool Executor::call_shape(const HirExpr& expr, std::size_t nesting) const {
    std::span<const HirExpr> args;
    if (const auto* call = expr.kind.get_if<HirExprKind::Call>()) {
        const ConcreteHirFunction* function = find_instance(call->symbol, call->type_args);
        if (function == nullptr || function->declaration_only || call->args.size() != function->params.size() ||
            function->params.size() > kMaxIntegerArgs) {
            return false;
        }
        const HirExpr* sole = sole_return_value(function->body);
        if (sole == nullptr || sole->tag() != HirExprKind::Tag::Binary) return false;
        args = call->args;
    } else if (const auto* indirect = expr.kind.get_if<HirExprKind::CallIndirect>()) {
        if (!copied_local(*indirect->callee)) return false;
        args = indirect->args;
    } else {
        return false;
    }
    if (args.size() > kMaxIntegerArgs) return false;
    for (const HirExpr& arg : args) {
        switch (arg.tag()) {
            case HirExprKind::Tag::Int: break;
            case HirExprKind::Tag::Local:
            case HirExprKind::Tag::Read:
                if (arg.ownership != quarn_hir::OwnershipAction::Copy) return false;
                break;
            case HirExprKind::Tag::Binary:
                if (integer_shape_of(std::get_if<HirExprKind::Binary>(&arg.kind.node)->lhs->ty) == nullptr) return false;
                break;
            case HirExprKind::Tag::Call:
            case HirExprKind::Tag::CallIndirect:
                if (nesting + 1 >= kSiteNesting || !call_shape(arg, nesting + 1)) return false;
                break;
            default: return false;
        }
    }
    return true;
}

std::uint32_t Executor::call_site(const HirExpr& expr, std::size_t nesting) {
    const std::uint32_t entry = call_sites_.find(&expr);
    if (entry != DecodedTable::kMissing) [[likely]] return entry;
    const std::uint32_t decoded = decode_call_site(expr, nesting);
    call_sites_.insert(&expr, decoded);
    return decoded;
}

std::uint32_t Executor::decode_call_site(const HirExpr& expr, std::size_t nesting) {
    CallSite site;
    std::span<const HirExpr> args;
    if (const auto* call = expr.kind.get_if<HirExprKind::Call>()) {
        // The callee is fixed: the instance the general call finds, checked as it checks it.
        const ConcreteHirFunction* function = find_instance(call->symbol, call->type_args);
        if (function == nullptr || function->declaration_only || call->args.size() != function->params.size()) {
            return kNeverInteger;
        }
        site.code = function;
        site.program = call_program(function, function->body, function->params, nullptr);
        if (site.program >= kNotDecoded) return kNeverInteger;
        args = call->args;
        const std::uint32_t fused = fused_call_program(function->body, function->params, nullptr, args);
        if (fused != kNeverInteger) {
            site.program = fused;
            site.fused = true;
        }
    } else if (const auto* indirect = expr.kind.get_if<HirExprKind::CallIndirect>()) {
        const std::optional<LocalId> callee = copied_local(*indirect->callee);
        if (!callee) return kNeverInteger;
        site.indirect = true;
        site.callee = *callee;
        args = indirect->args;
    } else {
        return kNeverInteger;
    }
    if (args.size() > kMaxIntegerArgs) return kNeverInteger;

    std::vector<SiteArg> decoded;
    decoded.reserve(args.size());
    for (const HirExpr& arg : args) {
        SiteArg step;
        switch (arg.tag()) {
            case HirExprKind::Tag::Int:
                step.code = SiteArg::Code::Const;
                step.value = std::get_if<HirExprKind::Int>(&arg.kind.node)->value;
                break;
            case HirExprKind::Tag::Local:
                if (arg.ownership != quarn_hir::OwnershipAction::Copy) return kNeverInteger;
                step.code = SiteArg::Code::Local;
                step.index = std::get_if<HirExprKind::Local>(&arg.kind.node)->local.value;
                break;
            case HirExprKind::Tag::Read:
                if (arg.ownership != quarn_hir::OwnershipAction::Copy) return kNeverInteger;
                step.code = SiteArg::Code::Expr;
                step.expr = &arg;
                break;
            case HirExprKind::Tag::Binary: {
                const std::uint32_t program = binary_program(arg);
                if (program == kNeverInteger) return kNeverInteger;
                if (program == kNotDecoded) {
                    step.code = SiteArg::Code::Expr;
                    step.expr = &arg;
                } else {
                    step.code = SiteArg::Code::Program;
                    step.index = program;
                }
                break;
            }
            case HirExprKind::Tag::Call:
            case HirExprKind::Tag::CallIndirect:
                if (nesting + 1 >= kSiteNesting || call_site(arg, nesting + 1) == kNeverInteger) return kNeverInteger;
                step.code = SiteArg::Code::Call;
                step.expr = &arg;
                break;
            default: return kNeverInteger;
        }
        decoded.push_back(step);
    }
    site.first = static_cast<std::uint32_t>(site_args_.size());
    site.count = static_cast<std::uint32_t>(decoded.size());
    site_args_.insert(site_args_.end(), decoded.begin(), decoded.end());
    sites_.push_back(site);
    return static_cast<std::uint32_t>(sites_.size() - 1);
}

bool Executor::integer_call_at(const HirExpr& expr, ScalarOutcome& out, std::size_t nesting) {
    const std::uint32_t entry = call_site(expr, nesting);
    if (entry >= kNotDecoded) return false;
    return run_call_site(entry, expr, out, nesting);
}

bool Executor::run_call_site(std::uint32_t entry, const HirExpr& expr, ScalarOutcome& out, std::size_t nesting) {
    // The general call would fail here: it reports that itself.
    if (depth >= kMaxCallDepth || active_frames_ == 0) return false;
    const Frame& frame = frames_[active_frames_ - 1];

    // The callee of an indirect site: a closure whose code has a call program taking exactly
    // these arguments, or a function value whose instance has one. The closure stays where it
    // is: nothing below can drop it.
    const ConcreteClosure* closure = nullptr;
    CallSite* site = &sites_[entry];
    std::uint32_t program = site->program;
    if (site->indirect) {
        const ConcreteCell* cell = frame.find(site->callee);
        const ConcreteValue* callee = cell ? cell->get() : nullptr;
        if (callee == nullptr) return false;
        if (callee->is(ConcreteValue::Kind::Function)) {
            // The instance the general call finds, checked as it checks it; its arguments are
            // computed here.
            const ConcreteHirFunction* function = find_instance(callee->function_symbol(), callee->function_type_args());
            if (function == nullptr || function->declaration_only || function->params.size() != site->count) return false;
            program = function_plan(function).program;
            if (program >= kNotDecoded) return false;
        } else {
            if (!callee->is(ConcreteValue::Kind::Closure)) return false;
            closure = callee->closure().get();
            const ClosureCode* code = closure->code.get();
            if (code != site->code) [[unlikely]] {
                // The first closure code met gets a program with the arguments decoded into it; a
                // site that meets another one computes the arguments and runs that code's program.
                std::uint32_t code_program = kNeverInteger;
                bool fused = false;
                if (code->params.size() == site->count) {
                    // call_program first: it also keeps the code (and so its address) alive.
                    code_program = call_program(code, code->body, code->params, closure);
                    if (site->code == nullptr && code_program < kNotDecoded) {
                        const std::uint32_t with_arguments = fused_call_program(
                            code->body, code->params, closure, expr.kind.get_if<HirExprKind::CallIndirect>()->args);
                        if (with_arguments != kNeverInteger) {
                            code_program = with_arguments;
                            fused = true;
                        }
                    }
                }
                site = &sites_[entry];
                site->code = code;
                site->program = code_program;
                site->fused = fused;
            }
            program = site->program;
            if (program >= kNotDecoded) return false;
            if (site->fused) return run_integer_program(program, out, nullptr, closure);
        }
    } else if (site->fused) {
        return run_integer_program(program, out, nullptr, closure);
    }

    std::int64_t numbers[kMaxIntegerArgs];
    const SiteArg* arg = site_args_.data() + site->first;
    for (std::uint32_t i = 0; i < site->count; ++i, ++arg) {
        switch (arg->code) {
            case SiteArg::Code::Const: numbers[i] = arg->value; break;
            case SiteArg::Code::Local: {
                const ConcreteCell* cell = frame.find(LocalId{arg->index});
                const ConcreteValue* value = cell ? cell->get() : nullptr;
                if (value == nullptr || !value->is(ConcreteValue::Kind::Int)) return false;
                numbers[i] = value->int_value();
                break;
            }
            case SiteArg::Code::Program: {
                ScalarOutcome outcome;
                if (!run_integer_program(arg->index, outcome) || outcome.is_bool) return false;
                numbers[i] = static_cast<std::int64_t>(outcome.bits);
                break;
            }
            case SiteArg::Code::Expr:
                if (!try_integer(*arg->expr, numbers[i])) return false;
                break;
            case SiteArg::Code::Call: {
                // An inner site may be decoded now and grow site_args_ and sites_.
                const HirExpr& inner = *arg->expr;
                const std::uint32_t at = static_cast<std::uint32_t>(arg - site_args_.data());
                ScalarOutcome outcome;
                if (!integer_call_at(inner, outcome, nesting + 1) || outcome.is_bool) return false;
                numbers[i] = static_cast<std::int64_t>(outcome.bits);
                site = &sites_[entry];
                arg = site_args_.data() + at;
                break;
            }
        }
    }
    return run_integer_program(program, out, numbers, closure);
}

const Rc<const ClosureCode>& Executor::closure_code(const HirExprKind::Closure& closure) {
    auto [it, inserted] = closure_codes_.try_emplace(&closure);
    if (inserted) it->second = closure_code_of(closure);
    return it->second;
}

std::expected<void, RuntimeError> Executor::run_closure_drops(Span position) {
    // A drop that lets another closure die adds that one's drops; the loop below reaches them.
    if (running_closure_drops_) return {};
    running_closure_drops_ = true;
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running{running_closure_drops_};
    ClosureDropQueue& queue = *closure_drops_;
    // A dead closure is dropped whole before the next one: the values it owns first (its drop
    // code), then each closure it captured by move, in the order of their locals, each whole in
    // turn. The closures that die while one is dropped are put at the head of what is left.
    std::size_t next = 0;
    while (next < queue.pending.size()) {
        PendingClosureDrop dead = std::move(queue.pending[next]);
        queue.pending.erase(queue.pending.begin() + static_cast<std::ptrdiff_t>(next));
        const std::size_t waiting = queue.pending.size();
        auto dropper = Rc<ConcreteClosure>::make();
        dropper->captures = std::move(dead.captures);
        dropper->code = std::move(dead.code);
        // The drop code's own frame comes and goes inside; its result is the unit value.
        if (dropper->code) {
            if (auto done = call_closure(dropper, {}, position); !done) {
                queue.pending.clear();
                return std::unexpected(std::move(done.error()));
            }
        }
        // One capture at a time, so that each closure among them dies before the next.
        for (ClosureCapture& capture : dropper->captures) capture.cell = ConcreteCellRef();
        std::rotate(queue.pending.begin() + static_cast<std::ptrdiff_t>(next),
                    queue.pending.begin() + static_cast<std::ptrdiff_t>(waiting), queue.pending.end());
    }
    queue.pending.clear();
    return {};
}

std::expected<void, RuntimeError> Executor::end_top_level() {
    // Only closures that own values with a drop make the end of the top level observable.
    if (closure_drops_->owners == 0 && closure_drops_->pending.empty()) return {};
    if (Frame* frame = current_frame()) frame->empty_cells();
    return run_closure_drops(Span{});
}

bool Executor::move_capture_copies(TypeId type) {
    if (type.value >= capture_copies_.size()) capture_copies_.resize(type.value + 1, kCaptureUnknown);
    std::int8_t& known = capture_copies_[type.value];
    if (known == kCaptureUnknown) known = quarn_interp::move_capture_copies(program_, type) ? 1 : 0;
    return known == 1;
}

ValueResult Executor::evaluate_closure(const HirExpr&, const HirExprKind::Closure& closure) {
    auto made = Rc<ConcreteClosure>::make();
    bool owns_drops = false;
    Frame* frame = current_frame();
    for (const auto& capture : closure.captures) {
        const ConcreteCellRef* cell = frame ? frame->find_ref(capture.local) : nullptr;
        if (cell == nullptr) return fail("canonical local slot is missing", capture.span);
        if (capture.mode == quarn_ast::CaptureMode::Move) {
            // A value without a drop is read as `let` reads it (a struct, enum or array apart, a
            // list shared) and the local keeps its own; one with a drop is taken, so that it is
            // dropped once.
            if (move_capture_copies(capture.ty)) {
                const ConcreteValue* value = (*cell)->get();
                if (value == nullptr) return fail("closure capture uses moved value", capture.span);
                made->set_capture(capture.local,
                                  make_cell(reads_apart(program_, capture.ty) ? copy_apart(*value) : *value));
                continue;
            }
            auto value = (*cell)->take();
            if (!value) return fail("closure capture uses moved value", capture.span);
            // A closure that owns values with a drop is now owned by this one, which drops it
            // when it ends (run_closure_drops), after the values it owns itself.
            if (value->kind() == ConcreteValue::Kind::Closure && value->closure()->drop_queue) owns_drops = true;
            made->set_capture(capture.local, make_cell(std::move(*value)));
        } else {
            made->set_capture(capture.local, *cell);
        }
    }
    made->code = closure_code(closure);
    if (made->code->drops || owns_drops) {
        // Room for this closure's drops is kept now: its release must not allocate.
        ClosureDropQueue& queue = *closure_drops_;
        queue.pending.reserve(queue.pending.size() + queue.owners + 1);
        ++queue.owners;
        made->drop_queue = closure_drops_;
    }
    return ConcreteValue::make_closure(std::move(made));
}

}  // namespace quarn_interp::concrete
