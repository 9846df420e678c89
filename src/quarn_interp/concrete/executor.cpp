// Construction, the instance index, and expression evaluation.
#include "quarn_interp/concrete/executor.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/deferred.hpp"
#include "quarn_interp/concrete/arithmetic.hpp"
#include "quarn_interp/concrete/host_bridge.hpp"
#include "quarn_interp/concrete/host_fast.hpp"
#include "quarn_interp/concrete/sequences.hpp"
#include "quarn_interp/host_library.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_interp/text_form.hpp"
#include "quarn_interp/value_copies.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_ast::Span;
using quarn_hir::CanonicalType;
using quarn_hir::HirIntrinsic;
using quarn_hir::executable::HirExprKind;
using quarn_hir::executable::HirFormatPart;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;
using quarn_hir::FieldId;
using quarn_hir::VariantId;

// Marked cold and kept out of line, so that building an error message adds little code to the
// evaluators that call it. The result converts to whatever expected type the caller returns.
[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

// How deep the element types of a printed list are followed to the integers they hold.
constexpr std::size_t kMaxListNesting = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Executor::Executor(const ConcreteHirProject& project, std::vector<std::string> program_args,
                   memory::DeterministicMemory heap)
    : memory(std::move(heap)),
      args(std::move(program_args)),
      project_(project),
      program_(project.program.program),
      deferred_(quarn_hir::executable::deferred_blocks(project.program)),
      active_deferred_(&deferred_) {
    // Entries hold a position in the project's function list, not a pointer, and find_instance
    // turns it back into a function. The list must therefore keep its order for the executor's
    // whole life.
    const auto& functions = project.program.functions;
    instances_.reserve(functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
        instances_.push_back(InstanceEntry{functions[i].symbol, static_cast<std::uint32_t>(i)});
    }
    // Stable, so that instances of one symbol keep their list order and the first match wins.
    std::stable_sort(instances_.begin(), instances_.end(),
                     [](const InstanceEntry& a, const InstanceEntry& b) { return a.symbol < b.symbol; });
    // Both tables get one entry per type in the order of the type table, so a type's number
    // indexes either of them directly. A type that is not an integer still gets an entry
    // (kNotInteger and an empty shape); skipping it would shift the entries of the types after it.
    integer_kinds_.reserve(program_.types.size());
    for (const CanonicalType& type : program_.types) {
        const auto* integer = type.get_if<CanonicalType::Integer>();
        integer_kinds_.push_back(integer ? static_cast<std::uint8_t>(integer->kind) : kNotInteger);
        integer_shapes_.push_back(integer ? integer_shape(integer->kind, program_.layout) : IntegerShape{});
    }
    // With room reserved for the deepest call chain, pushing a frame does not move the others, so
    // a pointer or reference to a frame stays good while calls nest. The reservation has to come
    // before the first frame is pushed.
    frames_.reserve(kMaxCallDepth + 2);
    // Reserved in full, so that keeping a spare cell when a frame is popped never allocates.
    spare_cells_.reserve(kSpareCells);
    // Puts a frame in place before anything is evaluated.
    push_empty_frame();
}

// Cells are emptied by hand because they can hold each other in a ring: a closure stored in a
// local may have captured that same local's cell. Counted handles alone would not release such a
// ring. The frames and the globals are both starting points, so both are cleared.
Executor::~Executor() {
    for (Frame& frame : frames_) frame.empty_cells();
    for (const auto& [symbol, cell] : globals) {
        if (cell) cell->clear();
    }
}

// Binary search for the first entry of the symbol, then a walk over its neighbours until the type
// arguments match in number and order. With symbols 2, 5, 5, 9 and key 5, the walk starts at
// position 1 and tries two instances. It relies on the sort done in the constructor. Answers null
// when no instance fits; otherwise the pointer leads into the project, which owns the function.
const ConcreteHirFunction* Executor::find_instance(SymbolId symbol, std::span<const TypeId> type_args) const {
    auto it = std::lower_bound(instances_.begin(), instances_.end(), symbol,
                               [](const InstanceEntry& entry, SymbolId key) { return entry.symbol < key; });
    const auto& functions = project_.program.functions;
    for (; it != instances_.end() && it->symbol == symbol; ++it) {
        const ConcreteHirFunction& function = functions[it->index];
        // Ranges of different length compare unequal, so an instance with fewer or more type
        // arguments is passed over.
        if (std::ranges::equal(function.type_args, type_args)) return &function;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Expressions

std::expected<std::vector<ConcreteValue>, RuntimeError> Executor::arguments(std::span<const HirExpr> expressions) {
    // These values get a vector of their own, apart from the args_ stack that calls of program
    // functions use. execute_host_call reads them from it.
    return evaluate_in_order(expressions, [this](const HirExpr& expr) { return execute_hir_expr(expr); });
}

ValueResult Executor::execute_hir_expr(const HirExpr& expr) {
    // The hot kinds stay in this small function; the rest go to evaluate_kind, whose large frame
    // is paid only by the expressions that need it.
    ConcreteValue leaf;
    // A false answer means that the expression is not a leaf or that the leaf could not be read
    // here. The expression is then evaluated from the start by the routes below, which also report
    // the failure.
    if (evaluate_leaf(expr, leaf)) return leaf;
    if (expr.tag() == HirExprKind::Tag::Binary) return evaluate_binary(expr, *std::get_if<HirExprKind::Binary>(&expr.kind.node));
    if (expr.tag() == HirExprKind::Tag::Call) return evaluate_call(expr, *std::get_if<HirExprKind::Call>(&expr.kind.node));
    if (expr.tag() == HirExprKind::Tag::CallIndirect) {
        return evaluate_call_indirect(expr, *std::get_if<HirExprKind::CallIndirect>(&expr.kind.node));
    }
    return evaluate_kind(expr);
}

// Tries the integer route first and falls back to a real call. The fallback evaluates the
// arguments from the beginning, so an integer attempt that answers false must not have had an
// effect.
ValueResult Executor::evaluate_call(const HirExpr& expr, const HirExprKind::Call& call_expr) {
    const ConcreteHirFunction* function = call_target(expr, call_expr);
    // An integer call site needs a callee with a call program; without one it is never taken.
    if (function != nullptr && function_plan(function).program < kNotDecoded) {
        if (ScalarOutcome outcome; integer_call(expr, outcome)) {
            return outcome.is_bool ? ConcreteValue::make_bool(outcome.bits != 0)
                                   : ConcreteValue::make_int(static_cast<std::int64_t>(outcome.bits));
        }
    }
    // The height of args_ before this call's arguments are pushed marks where they begin. It is
    // kept as a number because the stack may grow, and so move, while an argument that is itself a
    // call is evaluated.
    const std::size_t first = args_.size();
    // An argument is shared only when the callee's plan and the call site both allow it, hence the
    // intersection of two bit masks: 0b011 from the plan and 0b110 from the site leave 0b010. The
    // call site is not examined when the plan allows nothing.
    std::uint64_t shared = function != nullptr ? function_plan(function).shared_params : 0;
    if (shared != 0) shared &= shareable_arguments(expr);
    if (auto pushed = push_arguments(call_expr.args, shared); !pushed) return std::unexpected(std::move(pushed.error()));
    return call_instance_from_stack(function, first, expr.span);
}

// The complete evaluator, one case per kind of expression. Kinds that execute_hir_expr handles
// earlier have a case here too, so the switch covers each tag whichever way it is reached. Errors
// of operands are passed up unchanged, and the operands after a failed one are not evaluated.
ValueResult Executor::evaluate_kind(const HirExpr& expr) {
    using Tag = HirExprKind::Tag;
    const auto& node = expr.kind.node;
    switch (expr.tag()) {
        case Tag::Unit: return ConcreteValue::make_unit();
        case Tag::Int: return ConcreteValue::make_int(std::get_if<HirExprKind::Int>(&node)->value);
        case Tag::Layout: return evaluate_layout(expr, *std::get_if<HirExprKind::Layout>(&node));
        case Tag::Length: {
            // Measuring a value needs no copy of its own.
            const HirExpr& measured = *std::get_if<HirExprKind::Length>(&node)->operand;
            // Only a copying read of a local or a place may take the shared route. A moving read
            // has to empty its cell, and other expressions produce a value of their own anyway, so
            // both go through the normal evaluator.
            const bool place = measured.ownership == quarn_hir::OwnershipAction::Copy &&
                               (measured.tag() == Tag::Local || measured.tag() == Tag::Read);
            auto operand = place ? read_shared(measured) : execute_hir_expr(measured);
            if (!operand) return operand;
            return evaluate_length(expr, std::move(*operand));
        }
        case Tag::Float: return ConcreteValue::make_float(std::get_if<HirExprKind::Float>(&node)->value);
        case Tag::Bool: return ConcreteValue::make_bool(std::get_if<HirExprKind::Bool>(&node)->value);
        case Tag::String: return text_literal(expr);
        case Tag::Bytes: {
            const auto& bytes = std::get_if<HirExprKind::Bytes>(&node)->bytes;
            return ConcreteValue::make_bytes(SharedBytes(std::span<const std::uint8_t>(bytes)));
        }
        case Tag::Null: return ConcreteValue::make_null();
        case Tag::Local: {
            const Frame* frame = current_frame();
            ConcreteCell* cell = frame ? frame->find(std::get_if<HirExprKind::Local>(&node)->local) : nullptr;
            if (cell == nullptr) return fail("canonical local slot is missing", expr.span);
            // The common case, a copy of a full cell, without taking a handle to the cell.
            if (expr.ownership == quarn_hir::OwnershipAction::Copy) {
                if (const ConcreteValue* value = cell->get()) return copied(expr, *value);
                return fail("use after move", expr.span);
            }
            // The lookup above already found a cell for this local in the same frame, so the
            // handle is present and can be dereferenced. read_slot gets the handle and the
            // ownership because this read is not a plain copy.
            const ConcreteCellRef* ref = frame->find_ref(std::get_if<HirExprKind::Local>(&node)->local);
            return read_slot(*ref, expr.ownership, expr.span.line, expr.span.col);
        }
        // The order matters: the cell is found first, then checked for having been set, and only
        // then read. Reading first would report an unset global as some other failure.
        case Tag::Global: {
            const SymbolId symbol = std::get_if<HirExprKind::Global>(&node)->symbol;
            auto cell = global_cell(symbol, expr.span);
            if (!cell) return std::unexpected(std::move(cell.error()));
            if (auto set = global_is_set(symbol, **cell, expr.span); !set) return std::unexpected(std::move(set.error()));
            return read_place_cell(expr, *cell);
        }
        // A constant is its value expression, evaluated again at each use; no result is kept here.
        case Tag::Constant: return execute_hir_expr(*std::get_if<HirExprKind::Constant>(&node)->value);
        case Tag::Function: {
            const auto& function = *std::get_if<HirExprKind::Function>(&node);
            return ConcreteValue::make_function(function.symbol, function.type_args);
        }
        case Tag::List: {
            // Each element gets a cell, so that a later borrow or index can reach one element
            // without touching the rest of the list.
            auto cells = evaluate_into_cells(std::get_if<HirExprKind::List>(&node)->elements,
                                             [this](const HirExpr& element) { return execute_hir_expr(element); });
            if (!cells) return std::unexpected(std::move(cells.error()));
            return ConcreteValue::make_list(std::move(*cells));
        }
        case Tag::Binary: return evaluate_binary(expr, *std::get_if<HirExprKind::Binary>(&node));
        case Tag::Unary: {
            const auto& unary_expr = *std::get_if<HirExprKind::Unary>(&node);
            auto operand = execute_hir_expr(*unary_expr.operand);
            if (!operand) return operand;
            // The operator works in the operand's integer type, not the result's. The shape is
            // null for an operand that is not an integer, such as the operand of a logical
            // negation.
            return unary(unary_expr.op, std::move(*operand), expr.span, integer_shape_of(unary_expr.operand->ty));
        }
        case Tag::Cast: {
            const auto& cast_expr = *std::get_if<HirExprKind::Cast>(&node);
            auto operand = execute_hir_expr(*cast_expr.operand);
            if (!operand) return operand;
            return cast(std::move(*operand), program_.type(cast_expr.ty), program_.layout, expr.span);
        }
        case Tag::Bitcast: {
            const auto& bitcast_expr = *std::get_if<HirExprKind::Bitcast>(&node);
            auto operand = execute_hir_expr(*bitcast_expr.operand);
            if (!operand) return operand;
            // Unlike a cast, a bitcast needs the type it comes from as well as the one it goes to,
            // since the same bits are read under both. The size of usize is passed along because
            // it depends on the target layout.
            return bitcast(std::move(*operand), program_.type(bitcast_expr.operand->ty), program_.type(bitcast_expr.ty),
                           program_.layout.usize_size, expr.span);
        }
        case Tag::Call: return evaluate_call(expr, *std::get_if<HirExprKind::Call>(&node));
        case Tag::CallIndirect: return evaluate_call_indirect(expr, *std::get_if<HirExprKind::CallIndirect>(&node));
        case Tag::Intrinsic: return evaluate_intrinsic(expr, *std::get_if<HirExprKind::Intrinsic>(&node));
        case Tag::HostCall: {
            const auto& host = *std::get_if<HirExprKind::HostCall>(&node);
            return execute_host_call(host.capability, host.args, expr.span);
        }
        case Tag::Format: return evaluate_format(*std::get_if<HirExprKind::Format>(&node));
        case Tag::InterruptAddress:
        case Tag::TaskAddress: return fail("target intrinsic is unavailable in hosted Concrete HIR execution", expr.span);
        case Tag::StructInit: return evaluate_struct_init(*std::get_if<HirExprKind::StructInit>(&node));
        case Tag::Variant: {
            const auto& variant = *std::get_if<HirExprKind::Variant>(&node);
            auto cells = evaluate_into_cells(variant.payloads,
                                             [this](const HirExpr& payload) { return execute_hir_expr(payload); });
            if (!cells) return std::unexpected(std::move(cells.error()));
            return ConcreteValue::make_enum(variant.enum_symbol, variant.variant, variant.discriminant,
                                            std::move(*cells));
        }
        case Tag::Read: return evaluate_read(expr, std::get_if<HirExprKind::Read>(&node)->place);
        case Tag::Borrow: {
            // A borrow of an unset global, or of a part of one, fails where the borrow stands.
            const HirPlace& place = std::get_if<HirExprKind::Borrow>(&node)->place;
            // The check comes before the place is resolved, so the failure is reported at the
            // borrow's own position and no borrow of an unset global is ever handed out from here.
            if (auto set = global_base_is_set(place, expr.span); !set) return std::unexpected(std::move(set.error()));
            return evaluate_borrow(place);
        }
        case Tag::Try: return evaluate_try(expr, *std::get_if<HirExprKind::Try>(&node));
        case Tag::Drop: return evaluate_drop(*std::get_if<HirExprKind::Drop>(&node));
        case Tag::Closure: return evaluate_closure(expr, *std::get_if<HirExprKind::Closure>(&node));
    }
    // The switch has no default, so that a compiler can warn when a new tag lacks a case. This
    // line is reached only by a tag outside the enumeration.
    throw std::logic_error("expression kind out of range");
}

// Asks the type table itself instead of the integer_kinds_ table built in the constructor. A type
// that is not an integer gives no kind.
std::optional<quarn_hir::IntegerType> Executor::integer_kind_slow(TypeId type) const {
    if (const auto* integer = program_.type(type).get_if<CanonicalType::Integer>()) return integer->kind;
    return std::nullopt;
}

namespace {

// The value of a successful integer operation: a Bool for a comparison, an Int otherwise.
[[gnu::always_inline]] inline ConcreteValue outcome_value(const ScalarOutcome& outcome) {
    // The bits are unsigned 64-bit storage for both forms. As a number they are read back as
    // signed, so a word of all ones becomes -1; whether it prints as unsigned is settled later
    // from the type.
    return outcome.is_bool ? ConcreteValue::make_bool(outcome.bits != 0)
                           : ConcreteValue::make_int(static_cast<std::int64_t>(outcome.bits));
}

}  // namespace

// Follows a place to its cell without copying a value or reporting an error. Null means that the
// general resolver has to decide, not that the place is wrong. The pointer leads into the frame or
// into the aggregate that holds the cell, so it must be used before either can change. An index
// operand goes through try_integer, which may call back here for a nested place.
[[gnu::flatten]] const ConcreteCellRef* Executor::peek_place(const HirPlace& place) const {
    const auto* local = place.base.get_if<HirPlaceBase::Local>();
    if (local == nullptr || active_frames_ == 0) return nullptr;
    const ConcreteCellRef* current = frames_[active_frames_ - 1].find_ref(local->local);
    // A bare local is returned even when its cell is empty. The loop below likewise checks a
    // cell's content only before stepping through it, so the last cell may also be empty. Callers
    // that read must check; a borrow needs only the cell.
    if (current == nullptr || place.projections.empty()) return current;
    for (const HirProjection& projection : place.projections) {
        const ConcreteValue* content = (*current)->get();
        // An empty cell (a field place makes a struct of it) and a step through a pointer or a
        // view (a memory place) are left to the general resolvers.
        if (content == nullptr) return nullptr;
        switch (projection.tag()) {
            case HirProjection::Tag::Field: {
                if (!content->is(Kind::Struct)) return nullptr;
                // The field is found by its id, not by its position in the initializer.
                current = content->struct_value().find(projection.get_if<HirProjection::Field>()->field);
                if (current == nullptr) return nullptr;
                break;
            }
            case HirProjection::Tag::EnumPayload: {
                const auto& payload = *projection.get_if<HirProjection::EnumPayload>();
                if (!content->is(Kind::Enum)) return nullptr;
                const ConcreteEnum& value = content->enum_value();
                // A payload exists only while its variant is the active one, so the variant is
                // compared before the index is trusted to mean anything. Another active variant
                // leads to the general route, which reports it.
                if (value.variant != payload.variant || payload.index >= value.payloads.size()) return nullptr;
                current = &value.payloads[payload.index];
                break;
            }
            case HirProjection::Tag::Index: {
                if (!content->is(Kind::List)) return nullptr;
                std::int64_t at = 0;
                // The index is computed without effects, so when a later step gives up, the
                // general resolver can evaluate the same index again and get the same number.
                if (!try_integer(*projection.get_if<HirProjection::Index>()->index, at)) return nullptr;
                const auto& cells = content->list().cells;
                // A negative index (from the end when signed, out of range when unsigned) is
                // left to the general resolver, which knows the index's type.
                if (static_cast<std::uint64_t>(at) >= cells.size()) return nullptr;
                // Narrowing to size_t is sound here because the comparison above has bounded the
                // index by the list's size.
                current = &cells[static_cast<std::size_t>(at)];
                break;
            }
        }
    }
    return current;
}

// Computes an integer expression by walking its tree, with no effect and no error. `out` is
// written only just before a true answer, so on false the caller's number is unchanged.
// evaluate_binary uses this walk when an expression is too deep to be decoded; peek_place uses it
// for index operands.
[[gnu::flatten]] bool Executor::try_integer(const HirExpr& expr, std::int64_t& out) const {
    switch (expr.tag()) {
        case HirExprKind::Tag::Int: out = std::get_if<HirExprKind::Int>(&expr.kind.node)->value; return true;
        case HirExprKind::Tag::Local: {
            if (expr.ownership != quarn_hir::OwnershipAction::Copy || active_frames_ == 0) return false;
            const ConcreteCell* cell = frames_[active_frames_ - 1].find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
            const ConcreteValue* value = cell ? cell->get() : nullptr;
            if (value == nullptr || !value->is(Kind::Int)) return false;
            out = value->int_value();
            return true;
        }
        case HirExprKind::Tag::Read: {
            if (expr.ownership != quarn_hir::OwnershipAction::Copy) return false;
            const ConcreteCellRef* cell = peek_place(std::get_if<HirExprKind::Read>(&expr.kind.node)->place);
            const ConcreteValue* value = cell ? (*cell)->get() : nullptr;
            if (value == nullptr || !value->is(Kind::Int)) return false;
            out = value->int_value();
            return true;
        }
        case HirExprKind::Tag::Binary: {
            const auto& binary_expr = *std::get_if<HirExprKind::Binary>(&expr.kind.node);
            // The type of the left operand sets the range and signedness for the whole operation.
            // Without an integer shape the operator is not integer arithmetic and the walk stops
            // here.
            const IntegerShape* shape = integer_shape_of(binary_expr.lhs->ty);
            if (shape == nullptr) return false;
            std::int64_t a = 0;
            std::int64_t b = 0;
            if (!try_integer(*binary_expr.lhs, a) || !try_integer(*binary_expr.rhs, b)) return false;
            const ScalarResult result = integer_fast_op(*shape, a, binary_expr.op, b);
            // An operation that fails, such as one that leaves the range of a checked type, is
            // refused so that the general route can report it. A comparison succeeds but gives a
            // truth value, which cannot serve as an integer operand.
            if (!result || result->is_bool) return false;
            out = static_cast<std::int64_t>(result->bits);
            return true;
        }
        default: return false;
    }
}

namespace {

namespace integers = quarn_hir::integer_semantics;
using quarn_ast::BinOp;

// The deepest expression decode_integer follows.
constexpr std::size_t kDecodeDepth = 64;

// The top two entries of an integer program's stack replaced by `operation` of them (the lower
// one on the left); false when the operation fails.
template <class Operation>
[[gnu::always_inline]] inline bool pop_checked(std::int64_t* stack, std::size_t& top, Operation operation) {
    // After the decrement, `top` names the right operand and `top - 1` the left one, whose slot
    // takes the result. For 7 - 2 the stack 7, 2 with top 2 becomes 5 with top 1. On failure the
    // stack has already shrunk, so the caller must abandon the program.
    --top;
    const auto result = operation(stack[top - 1], stack[top]);
    if (!result) return false;
    stack[top - 1] = *result;
    return true;
}

// A plain `int` comparison that ends an integer program, of its two operands.
[[gnu::always_inline]] inline ScalarOutcome legacy_truth(BinOp op, const std::int64_t* stack) {
    // The operands sit at the fixed positions 0 and 1, because a comparison decoded this way is
    // the last step and exactly two numbers are left by then.
    return ScalarOutcome::truth(integers::checked::compare(op, stack[0], stack[1]));
}

// The step of a plain `int` operator decoded on its own, or Root when it has none (it then runs
// as the general Binary or Root step). Comparisons end a program, so only the last step has one.
IntOp::Code legacy_code(quarn_ast::BinOp op, bool last) {
    using quarn_ast::BinOp;
    // Operators without a case of their own return Root, which the callers read as a sign to keep
    // the general step. A comparison that is not last does the same: its truth value would end the
    // program too early.
    switch (op) {
        case BinOp::Add: return IntOp::Code::IntAdd;
        case BinOp::Sub: return IntOp::Code::IntSub;
        case BinOp::Mul: return IntOp::Code::IntMul;
        case BinOp::Rem: return IntOp::Code::IntRem;
        case BinOp::Lt: return last ? IntOp::Code::IntLt : IntOp::Code::Root;
        case BinOp::LtEq: return last ? IntOp::Code::IntLtEq : IntOp::Code::Root;
        case BinOp::Gt: return last ? IntOp::Code::IntGt : IntOp::Code::Root;
        case BinOp::GtEq: return last ? IntOp::Code::IntGtEq : IntOp::Code::Root;
        case BinOp::EqEq: return last ? IntOp::Code::IntEq : IntOp::Code::Root;
        case BinOp::NotEq: return last ? IntOp::Code::IntNotEq : IntOp::Code::Root;
        default: return IntOp::Code::Root;
    }
}

// `op` made into the step that reads `local` in a call program: the last parameter of that id,
// else the closure's capture of it; false for any other local (a fresh local of the call is
// empty, so try_integer would refuse it).
bool call_local(LocalId local, const CallLocals& locals, IntOp& op) {
    // Searching from the back makes the last parameter of an id win: with parameter ids 4, 7, 4, a
    // read of local 4 becomes argument 2. Parameters are searched before captures, so a parameter
    // hides a capture of the same id.
    for (std::size_t i = locals.params.size(); i-- > 0;) {
        if (locals.params[i].id == local) {
            op.code = IntOp::Code::Arg;
            op.index = static_cast<std::uint32_t>(i);
            return true;
        }
    }
    if (locals.closure == nullptr) return false;
    const auto& captures = locals.closure->captures;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        if (captures[i].local == local) {
            op.code = IntOp::Code::Capture;
            op.index = static_cast<std::uint32_t>(i);
            // The position alone would not prove that the closure met at run time has the same
            // capture there, so the id is stored beside it and compared when the step runs.
            op.value = local.value;
            return true;
        }
    }
    return false;
}


}  // namespace

// The outcome is stored under the expression's address whether decoding worked or not. A refused
// expression is thus also decided once, and later evaluations find kNotDecoded or kNeverInteger in
// the table.
std::uint32_t Executor::decode_binary(const HirExpr& expr) {
    const std::uint32_t entry = decode_root(*std::get_if<HirExprKind::Binary>(&expr.kind.node), nullptr);
    binary_programs_.insert(&expr, entry);
    return entry;
}

// Decodes both operands and then adds the step that ends the program. It answers a program number,
// or one of two refusals that evaluate_binary treats differently. `locals` is null for an
// expression in an ordinary frame and describes parameters and captures for a returned value of a
// call.
std::uint32_t Executor::decode_root(const HirExprKind::Binary& binary_expr, const CallLocals* locals) {
    const IntegerShape* shape = integer_shape_of(binary_expr.lhs->ty);
    // The sizes of the three shared arrays are remembered, since a refused operand may have
    // appended steps before it was refused. Cutting back to these sizes removes exactly what this
    // attempt added.
    const std::size_t ops_before = int_ops_.size();
    const std::size_t places_before = decoded_places_.size();
    const std::size_t steps_before = place_steps_.size();
    std::size_t height = 0;
    std::size_t max_height = 0;
    const bool lhs_decoded = shape != nullptr && decode_integer(*binary_expr.lhs, 1, height, max_height, locals);
    if (lhs_decoded && decode_integer(*binary_expr.rhs, 1, height, max_height, locals)) {
        IntOp root;
        root.code = IntOp::Code::Root;
        root.op = binary_expr.op;
        root.shape = shape;
        if (shape->kind == quarn_hir::IntegerType::LegacyInt) {
            // An arithmetic operator is followed by Done; a comparison ends the program itself.
            root.code = legacy_code(binary_expr.op, true);
            // Relies on the order of the codes: the four arithmetic steps stand before IntLt and
            // the comparisons from IntLt on. A new arithmetic code placed after the comparisons
            // would be left without the Done step that ends its program.
            if (root.code != IntOp::Code::Root && root.code < IntOp::Code::IntLt) {
                int_ops_.push_back(root);
                root.code = IntOp::Code::Done;
            }
        }
        int_ops_.push_back(root);
        // The steps of both operands and the ending lie side by side in int_ops_, so a start and a
        // count describe the program. Numbers are kept instead of pointers because int_ops_ grows
        // as more expressions are decoded.
        int_programs_.push_back(IntProgram{static_cast<std::uint32_t>(ops_before),
                                           static_cast<std::uint32_t>(int_ops_.size() - ops_before)});
        return static_cast<std::uint32_t>(int_programs_.size() - 1);
    }
    // Nothing refers to the removed tail, because a program number is handed out only on success.
    int_ops_.resize(ops_before);
    decoded_places_.resize(places_before);
    place_steps_.resize(steps_before);
    // A refused operand may still be one that try_integer accepts when only the depth bounds
    // stopped the decoding; try_integer then decides at every evaluation.
    if (shape != nullptr && max_height > kIntStackDepth) return kNotDecoded;
    // No evaluation can turn this expression into an integer program, so evaluate_binary goes
    // straight to the general route without trying try_integer each time.
    return kNeverInteger;
}

// Appends the steps that leave the value of `expr` on the stack. `height` follows how many numbers
// the steps so far would leave there, and `max_height` keeps the peak. On false, steps may remain
// in the arrays; decode_root cuts them off.
bool Executor::decode_integer(const HirExpr& expr, std::size_t depth, std::size_t& height, std::size_t& max_height,
                              const CallLocals* locals) {
    // Too deep: recorded as too high a stack, so that the caller leaves the decision to try_integer.
    if (depth > kDecodeDepth || height + 1 > kIntStackDepth) {
        max_height = kIntStackDepth + 1;
        return false;
    }
    const auto push = [&] {
        ++height;
        if (height > max_height) max_height = height;
    };
    IntOp op;
    switch (expr.tag()) {
        case HirExprKind::Tag::Int:
            op.code = IntOp::Code::Const;
            op.value = std::get_if<HirExprKind::Int>(&expr.kind.node)->value;
            int_ops_.push_back(op);
            push();
            return true;
        case HirExprKind::Tag::Local: {
            if (expr.ownership != quarn_hir::OwnershipAction::Copy) return false;
            const LocalId local = std::get_if<HirExprKind::Local>(&expr.kind.node)->local;
            op.code = IntOp::Code::Local;
            op.index = local.value;
            // In a call program a local must be a parameter or a capture. On success call_local
            // has replaced the Local step with an Arg or Capture step, and the frame is then not
            // consulted for it.
            if (locals != nullptr && !call_local(local, *locals, op)) return false;
            // The argument's own steps take the place of the parameter. They are decoded with null
            // locals because they read the caller's frame. A parameter read twice is decoded
            // twice, which gives the same number since the steps have no effect. The mask has 32
            // bits, one per parameter position.
            if (op.code == IntOp::Code::Arg && !locals->args.empty()) {
                *locals->used |= std::uint32_t{1} << op.index;
                return decode_integer(locals->args[op.index], depth + 1, height, max_height, nullptr);
            }
            int_ops_.push_back(op);
            push();
            return true;
        }
        case HirExprKind::Tag::Read: {
            // A Read step starts from the current frame, but the locals of a call program come
            // from arguments and captures instead. Reads of places are therefore refused there.
            if (expr.ownership != quarn_hir::OwnershipAction::Copy || locals != nullptr) return false;
            const HirPlace& place = std::get_if<HirExprKind::Read>(&expr.kind.node)->place;
            const auto* local = place.base.get_if<HirPlaceBase::Local>();
            if (local == nullptr) return false;
            // A single field is common enough to get its own step, which carries the local and the
            // field id in itself and needs no entry in decoded_places_.
            if (place.projections.size() == 1 && place.projections.front().tag() == HirProjection::Tag::Field) {
                op.code = IntOp::Code::ReadField;
                op.index = local->local.value;
                op.value = place.projections.front().get_if<HirProjection::Field>()->field.value;
                int_ops_.push_back(op);
                push();
                return true;
            }
            std::uint32_t decoded = 0;
            // This appends the steps of the index operands, so they run first and their numbers
            // are on the stack when the Read step added below is reached.
            if (!decode_place(place, depth, height, max_height, decoded)) return false;
            op.code = IntOp::Code::Read;
            op.index = decoded;
            int_ops_.push_back(op);
            // The Read step takes its index operands off and puts one value on. With one number
            // already waiting, grid[i][j] goes from height 1 to 3 through the two indexes, then
            // down to 1 and up to 2 with the value.
            height -= decoded_places_[decoded].indexes;
            push();
            return true;
        }
        case HirExprKind::Tag::Binary: {
            const auto& binary_expr = *std::get_if<HirExprKind::Binary>(&expr.kind.node);
            const IntegerShape* shape = integer_shape_of(binary_expr.lhs->ty);
            if (shape == nullptr) return false;
            // Left before right, so that at run time the right operand is on top of the stack. The
            // subtraction and remainder steps depend on this order.
            if (!decode_integer(*binary_expr.lhs, depth + 1, height, max_height, locals)) return false;
            if (!decode_integer(*binary_expr.rhs, depth + 1, height, max_height, locals)) return false;
            op.code = IntOp::Code::Binary;
            op.op = binary_expr.op;
            op.shape = shape;
            // Plain `int` arithmetic gets the step made for its operator, which saves looking at
            // the shape on each run. Other types, and operators without such a step, keep the
            // general Binary step.
            if (shape->kind == quarn_hir::IntegerType::LegacyInt) {
                const IntOp::Code code = legacy_code(binary_expr.op, false);
                if (code != IntOp::Code::Root) op.code = code;
            }
            int_ops_.push_back(op);
            // Two operands are replaced by one result, so the stack loses one number. The peak was
            // already recorded when the right operand was pushed.
            --height;
            return true;
        }
        default: return false;
    }
}

// Turns a place into a run of steps in place_steps_ and hands its entry back in `number`. The base
// must be a local, which decode_integer has checked; it is dereferenced here without a test.
bool Executor::decode_place(const HirPlace& place, std::size_t depth, std::size_t& height, std::size_t& max_height,
                            std::uint32_t& number) {
    DecodedPlace decoded;
    decoded.local = place.base.get_if<HirPlaceBase::Local>()->local.value;
    // The steps are gathered first: an index operand may itself read a place.
    std::vector<PlaceStep> steps;
    steps.reserve(place.projections.size());
    for (const HirProjection& projection : place.projections) {
        PlaceStep step;
        switch (projection.tag()) {
            case HirProjection::Tag::Field:
                step.code = PlaceStep::Code::Field;
                step.id = projection.get_if<HirProjection::Field>()->field.value;
                break;
            case HirProjection::Tag::EnumPayload: {
                const auto& payload = *projection.get_if<HirProjection::EnumPayload>();
                step.code = PlaceStep::Code::Payload;
                step.id = payload.variant.value;
                step.number = payload.index;
                break;
            }
            case HirProjection::Tag::Index:
                step.code = PlaceStep::Code::Index;
                // Index operands are decoded with null locals, since a place is decoded only for
                // the ordinary frame. Their steps are appended in source order, and the run takes
                // them in that order again.
                if (!decode_integer(*projection.get_if<HirProjection::Index>()->index, depth + 1, height,
                                    max_height, nullptr)) {
                    return false;
                }
                ++decoded.indexes;
                break;
        }
        steps.push_back(step);
    }
    // The start is read only now, after the index operands. For a[b[i][j]] the two steps of the
    // inner place are already stored, and the step of the outer one follows them. Taking the start
    // earlier would point the outer place at the inner steps.
    decoded.first = static_cast<std::uint32_t>(place_steps_.size());
    decoded.count = static_cast<std::uint32_t>(steps.size());
    place_steps_.insert(place_steps_.end(), steps.begin(), steps.end());
    decoded_places_.push_back(decoded);
    number = static_cast<std::uint32_t>(decoded_places_.size() - 1);
    return true;
}

// Runs a decoded program on a small local stack. For the plain `int` sum a + b * 2 with a = 3 and
// b = 4, the steps push 3, 4 and 2, IntMul leaves 3 and 8, IntAdd leaves 11, and Done answers 11.
// False means that the caller must take the general route. `args` and `closure` are needed only by
// programs with Arg or Capture steps.
[[gnu::noinline]] bool Executor::run_integer_program(std::uint32_t number, ScalarOutcome& out, const std::int64_t* args,
                                                     const ConcreteClosure* closure) const {
    if (active_frames_ == 0) return false;
    const Frame& frame = frames_[active_frames_ - 1];
    const IntProgram program = int_programs_[number];
    const IntOp* op = int_ops_.data() + program.first;
    // There is no bounds check when a number is pushed: decode_integer refuses an expression that
    // would need more than kIntStackDepth slots. Raising one bound without the other breaks this.
    std::int64_t stack[kIntStackDepth];
    std::size_t top = 0;
    // The loop has no counter. It ends at a step that returns, so a program must finish with Done,
    // Root or one of the plain `int` comparisons, as decode_root arranges.
    for (;; ++op) {
        switch (op->code) {
            case IntOp::Code::Const: stack[top++] = op->value; break;
            case IntOp::Code::Local: {
                const ConcreteCell* cell = frame.find(LocalId{op->index});
                const ConcreteValue* value = cell ? cell->get() : nullptr;
                // A decoded step names the local but does not promise its content: the local may
                // have been moved from since the last run. So the cell and the kind of value are
                // checked each time.
                if (value == nullptr || !value->is(Kind::Int)) return false;
                stack[top++] = value->int_value();
                break;
            }
            case IntOp::Code::Read: {
                const DecodedPlace& place = decoded_places_[op->index];
                const ConcreteCellRef* current = frame.find_ref(LocalId{place.local});
                if (current == nullptr) return false;
                // Points at the first index operand, the deepest of those this place uses. With
                // top 5 and two indexes it starts at slot 3, and each Index step moves it one up,
                // which matches the order of decoding.
                const std::int64_t* index = stack + (top - place.indexes);
                const PlaceStep* step = place_steps_.data() + place.first;
                for (const PlaceStep* end = step + place.count; step != end; ++step) {
                    const ConcreteValue* content = (*current)->get();
                    if (content == nullptr) return false;
                    switch (step->code) {
                        case PlaceStep::Code::Field:
                            if (!content->is(Kind::Struct)) return false;
                            current = content->struct_value().find(FieldId{step->id});
                            if (current == nullptr) return false;
                            break;
                        case PlaceStep::Code::Payload: {
                            if (!content->is(Kind::Enum)) return false;
                            const ConcreteEnum& value = content->enum_value();
                            // The same test as in peek_place: the active variant may change
                            // between two runs of one program, so it cannot be settled while
                            // decoding.
                            if (value.variant != VariantId{step->id} || step->number >= value.payloads.size()) return false;
                            current = &value.payloads[step->number];
                            break;
                        }
                        case PlaceStep::Code::Index: {
                            if (!content->is(Kind::List)) return false;
                            const std::int64_t at = *index++;
                            const auto& cells = content->list().cells;
                            // A negative index goes the general route, as in peek_place.
                            if (static_cast<std::uint64_t>(at) >= cells.size()) return false;
                            current = &cells[static_cast<std::size_t>(at)];
                            break;
                        }
                    }
                }
                const ConcreteValue* value = (*current)->get();
                if (value == nullptr || !value->is(Kind::Int)) return false;
                // The operands are dropped only after the value is read, and then the value takes
                // the first of their slots. With no index operand this is a plain push.
                top -= place.indexes;
                stack[top++] = value->int_value();
                break;
            }
            case IntOp::Code::Binary: {
                const std::int64_t b = stack[--top];
                const ScalarResult result = integer_fast_op(*op->shape, stack[top - 1], op->op, b);
                // A truth value is refused here because a later step would use it as a number.
                // Only the last step may produce one.
                if (!result || result->is_bool) return false;
                stack[top - 1] = static_cast<std::int64_t>(result->bits);
                break;
            }
            case IntOp::Code::ReadField: {
                const ConcreteCell* cell = frame.find(LocalId{op->index});
                const ConcreteValue* content = cell ? cell->get() : nullptr;
                if (content == nullptr || !content->is(Kind::Struct)) return false;
                // The narrowing loses nothing: the step's 64-bit value was filled from the field's
                // id when the step was decoded.
                const ConcreteCellRef* field = content->struct_value().find(FieldId{static_cast<std::uint32_t>(op->value)});
                const ConcreteValue* value = field ? (*field)->get() : nullptr;
                if (value == nullptr || !value->is(Kind::Int)) return false;
                stack[top++] = value->int_value();
                break;
            }
            // No check is made on the argument: the caller must have computed as many integers as
            // the program reads.
            case IntOp::Code::Arg: stack[top++] = args[op->index]; break;
            case IntOp::Code::Capture: {
                // Every closure of one code captures the same locals; a different one (never made
                // by the executor) takes the general route.
                const auto& captures = closure->captures;
                if (op->index >= captures.size() || captures[op->index].local.value != op->value) return false;
                const ConcreteValue* value = captures[op->index].cell->get();
                if (value == nullptr || !value->is(Kind::Int)) return false;
                stack[top++] = value->int_value();
                break;
            }
            // The plain `int` operators decoded on their own, by the checked primitives.
            case IntOp::Code::IntAdd:
                if (!pop_checked(stack, top, integers::checked::add)) return false;
                break;
            case IntOp::Code::IntSub:
                if (!pop_checked(stack, top, integers::checked::sub)) return false;
                break;
            case IntOp::Code::IntMul:
                if (!pop_checked(stack, top, integers::checked::mul)) return false;
                break;
            case IntOp::Code::IntRem:
                if (!pop_checked(stack, top, integers::checked::rem)) return false;
                break;
            case IntOp::Code::IntLt: out = legacy_truth(BinOp::Lt, stack); return true;
            case IntOp::Code::IntLtEq: out = legacy_truth(BinOp::LtEq, stack); return true;
            case IntOp::Code::IntGt: out = legacy_truth(BinOp::Gt, stack); return true;
            case IntOp::Code::IntGtEq: out = legacy_truth(BinOp::GtEq, stack); return true;
            case IntOp::Code::IntEq: out = legacy_truth(BinOp::EqEq, stack); return true;
            case IntOp::Code::IntNotEq: out = legacy_truth(BinOp::NotEq, stack); return true;
            // Done follows an arithmetic step with nothing left waiting, so the one remaining
            // number is at the bottom of the stack.
            case IntOp::Code::Done: out = ScalarOutcome::number(static_cast<std::uint64_t>(stack[0])); return true;
            case IntOp::Code::Root: {
                // As the last step, Root finds its left operand at slot 0 and its right one at
                // slot 1. It is the one general step that may answer a truth value, for instance
                // for a comparison of a type other than plain `int`.
                const ScalarResult result = integer_fast_op(*op->shape, stack[0], op->op, stack[1]);
                if (!result) return false;
                // Field by field: a copy of the whole outcome would read back as one wide load
                // what was just stored as two narrow ones, which the processor cannot forward.
                out.is_bool = result->is_bool;
                out.bits = result->bits;
                return true;
            }
        }
    }
}

// Tries routes from cheapest to most general. The quick ones read operands without effects and
// report nothing, so after any of them gives up, evaluate_binary_general can evaluate both
// operands from the beginning.
ValueResult Executor::evaluate_binary(const HirExpr& expr, const HirExprKind::Binary& binary_expr) {
    const IntegerShape* shape = integer_shape_of(binary_expr.lhs->ty);
    // Integer arithmetic and comparisons of integer operands, computed without making a value per
    // step: two leaves directly, anything larger by the expression's decoded program. A failing
    // operation is left to the general path, which reports it.
    if (shape != nullptr) [[likely]] {
        std::int64_t a = 0;
        std::int64_t b = 0;
        // When both leaves were read but the operation fails, the else branch is skipped: a
        // decoded program would fail in the same way, so the general path is next.
        if (leaf_integer(*binary_expr.lhs, a) && leaf_integer(*binary_expr.rhs, b)) {
            const ScalarResult result = integer_fast_op(*shape, a, binary_expr.op, b);
            if (result) [[likely]] return outcome_value(*result);
        } else {
            const std::uint32_t entry = binary_program(expr);
            // Numbers below kNotDecoded are programs. kNotDecoded itself means too deep to decode,
            // where a tree walk may still succeed. The remaining mark, kNeverInteger, matches
            // neither branch and falls through to the general path.
            if (entry < kNotDecoded) {
                ScalarOutcome outcome;
                if (run_integer_program(entry, outcome)) return outcome_value(outcome);
            } else if (entry == kNotDecoded) {
                if (try_integer(*binary_expr.lhs, a) && try_integer(*binary_expr.rhs, b)) {
                    const ScalarResult result = integer_fast_op(*shape, a, binary_expr.op, b);
                    if (result) return outcome_value(*result);
                }
            }
        }
    } else if (bool truth = false; text_equality(binary_expr, truth)) {
        return ConcreteValue::make_bool(truth);
    }
    return evaluate_binary_general(expr, binary_expr, shape);
}

// Computes a literal, a copied local or an integer or text operator straight into a ScalarOutcome,
// without making a value. False has no effect on the program being run, so evaluate_struct_init
// can then evaluate the initializer in full. It is not const because a first visit may decode the
// expression.
bool Executor::scalar_fast(const HirExpr& expr, ScalarOutcome& out) {
    switch (expr.tag()) {
        case HirExprKind::Tag::Int:
            out = ScalarOutcome::number(static_cast<std::uint64_t>(std::get_if<HirExprKind::Int>(&expr.kind.node)->value));
            return true;
        case HirExprKind::Tag::Bool: out = ScalarOutcome::truth(std::get_if<HirExprKind::Bool>(&expr.kind.node)->value); return true;
        case HirExprKind::Tag::Local: {
            if (expr.ownership != quarn_hir::OwnershipAction::Copy || active_frames_ == 0) return false;
            const ConcreteCell* cell = frames_[active_frames_ - 1].find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
            const ConcreteValue* value = cell ? cell->get() : nullptr;
            if (value == nullptr) return false;
            if (value->is(Kind::Int)) {
                out = ScalarOutcome::number(static_cast<std::uint64_t>(value->int_value()));
                return true;
            }
            // Unlike try_integer, a Bool is accepted here, because the outcome records which of
            // the two kinds it holds.
            if (value->is(Kind::Bool)) {
                out = ScalarOutcome::truth(value->bool_value());
                return true;
            }
            return false;
        }
        case HirExprKind::Tag::Binary: {
            const auto& binary_expr = *std::get_if<HirExprKind::Binary>(&expr.kind.node);
            const IntegerShape* shape = integer_shape_of(binary_expr.lhs->ty);
            if (shape == nullptr) {
                bool truth = false;
                if (!text_equality(binary_expr, truth)) return false;
                out = ScalarOutcome::truth(truth);
                return true;
            }
            std::int64_t a = 0;
            std::int64_t b = 0;
            if (leaf_integer(*binary_expr.lhs, a) && leaf_integer(*binary_expr.rhs, b)) {
                const ScalarResult result = integer_fast_op(*shape, a, binary_expr.op, b);
                if (!result) return false;
                // Field by field: a copy of the whole outcome would read back as one wide load
                // what was just stored as two narrow ones, which the processor cannot forward.
                out.is_bool = result->is_bool;
                out.bits = result->bits;
                return true;
            }
            const std::uint32_t entry = binary_program(expr);
            // Expressions too deep to decode are refused as well. The tree walk for them is left
            // to evaluate_binary, which the caller reaches through execute_hir_expr.
            if (entry >= kNotDecoded) return false;
            return run_integer_program(entry, out);
        }
        default: return false;
    }
}

ValueResult Executor::evaluate_binary_general(const HirExpr& expr, const HirExprKind::Binary& binary_expr,
                                              const IntegerShape* shape) {
    // Leaves (literals, locals) are taken here, and calls (`f(n - 1) + f(n - 2)`) go to the call
    // route, without a round through the general evaluator.
    const auto operand = [this](const HirExpr& operand_expr) -> ValueResult {
        if (operand_expr.tag() == HirExprKind::Tag::Call) {
            return evaluate_call(operand_expr, *std::get_if<HirExprKind::Call>(&operand_expr.kind.node));
        }
        ValueResult value{std::in_place};
        if (evaluate_leaf(operand_expr, *value)) return value;
        return execute_hir_expr(operand_expr);
    };
    ValueResult left = operand(*binary_expr.lhs);
    // A failure on the left ends the operation before the right operand is evaluated, so the
    // effects of the right side do not happen.
    if (!left) return left;
    ValueResult right = operand(*binary_expr.rhs);
    if (!right) return right;
    // The operands may have come from calls, which the quick routes do not cover, so the integer
    // operation is tried once more on the finished values. If it fails, `binary` below repeats it
    // and produces the error with its position.
    if (shape != nullptr && left->is(Kind::Int) && right->is(Kind::Int)) {
        const ScalarResult result = integer_fast_op(*shape, left->int_value(), binary_expr.op, right->int_value());
        if (result) return outcome_value(*result);
    }
    const std::optional<quarn_hir::IntegerType> integer_type = integer_kind(binary_expr.lhs->ty);
    return binary(std::move(*left), binary_expr.op, std::move(*right), integer_type, program_.layout, expr.span);
}

// The bytes of a literal are made at its first evaluation and shared by later ones, so a literal
// inside a loop does not allocate its text on each pass. The table keeps an entry number, which
// stays right when literal_texts_ grows.
ConcreteValue Executor::text_literal(const HirExpr& expr) {
    std::uint32_t entry = text_literals_.find(&expr);
    if (entry == DecodedTable::kMissing) [[unlikely]] {
        entry = static_cast<std::uint32_t>(literal_texts_.size());
        literal_texts_.emplace_back(std::get_if<HirExprKind::String>(&expr.kind.node)->text);
        text_literals_.insert(&expr, entry);
    }
    return ConcreteValue::make_string(literal_texts_[entry]);
}

ConcreteValue Executor::character_text(std::string_view character) {
    // Longer characters, such as one of two bytes in UTF-8, and an empty text have no slot in the
    // table and get a string of their own.
    if (character.size() != 1) return ConcreteValue::make_string(character);
    SharedBytes& shared = ascii_texts_[static_cast<unsigned char>(character.front()) & 0x7F];
    // An empty slot means not made yet, which is unambiguous because a filled one holds exactly
    // one byte.
    if (shared.empty()) [[unlikely]] shared = SharedBytes(character);
    return ConcreteValue::make_string(shared);
}

namespace {

// The bytes of a copied local holding a text, or null.
[[gnu::always_inline]] inline const SharedBytes* text_operand(const HirExpr& expr, const Frame* frame) {
    // The returned pointer leads into the value held by the local's cell. It must be used before
    // anything can change that cell, which holds for text_equality since it evaluates nothing in
    // between.
    if (expr.tag() != HirExprKind::Tag::Local || expr.ownership != quarn_hir::OwnershipAction::Copy || frame == nullptr) {
        return nullptr;
    }
    const ConcreteCell* cell = frame->find(std::get_if<HirExprKind::Local>(&expr.kind.node)->local);
    const ConcreteValue* value = cell ? cell->get() : nullptr;
    return value != nullptr && value->is(Kind::String) ? &value->bytes() : nullptr;
}

// The bytes of `expr` as a view when it is a text literal or a copied local holding a text.
[[gnu::always_inline]] inline bool text_view(const HirExpr& expr, const Frame* frame, std::string_view& out) {
    if (expr.tag() == HirExprKind::Tag::String) {
        // A view of the literal's own text in the expression, so comparing with a literal makes no
        // string.
        out = std::get_if<HirExprKind::String>(&expr.kind.node)->text;
        return true;
    }
    const SharedBytes* bytes = text_operand(expr, frame);
    if (bytes == nullptr) return false;
    out = bytes->view();
    return true;
}

}  // namespace

// Compares two texts in place, without copying either. It covers equality and inequality of
// literals and copied locals; false means not handled here, and the answer itself is in `truth`.
bool Executor::text_equality(const HirExprKind::Binary& binary_expr, bool& truth) const {
    if (binary_expr.op != quarn_ast::BinOp::EqEq && binary_expr.op != quarn_ast::BinOp::NotEq) return false;
    const Frame* frame = active_frames_ == 0 ? nullptr : &frames_[active_frames_ - 1];
    std::string_view left;
    std::string_view right;
    if (!text_view(*binary_expr.lhs, frame, left) || !text_view(*binary_expr.rhs, frame, right)) return false;
    // One expression serves both operators. For "a" != "b" the texts differ (false) and the
    // operator is not EqEq (false), and false == false makes the result true.
    truth = (left == right) == (binary_expr.op == quarn_ast::BinOp::EqEq);
    return true;
}

ValueResult Executor::evaluate_layout(const HirExpr& expr, const HirExprKind::Layout& layout) {
    auto computed = quarn_hir::layout_of(program_, layout.ty);
    // A type whose layout cannot be computed fails where the expression stands, with the layout's
    // own error text as the message.
    if (!computed) return fail(quarn_hir::to_string(computed.error()), expr.span);
    return ConcreteValue::make_int(layout.align ? computed->align : computed->size);
}

namespace {
// Longer chains of borrows than any program writes end the look-through.
constexpr std::size_t kMaxBorrowChain = 4096;
}  // namespace

ValueResult Executor::evaluate_length(const HirExpr& expr, ConcreteValue operand) {
    const auto measure = [](const ConcreteValue& value) -> std::optional<std::int64_t> {
        switch (value.kind()) {
            case Kind::String:
            // Texts are measured in bytes, not characters, so a character of two bytes counts as
            // 2.
            case Kind::Bytes: return static_cast<std::int64_t>(value.bytes().size());
            case Kind::Buffer: return static_cast<std::int64_t>(value.buffer().size());
            case Kind::List: return static_cast<std::int64_t>(value.list().cells.size());
            default: return std::nullopt;
        }
    };
    if (operand.is(Kind::View)) return ConcreteValue::make_int(static_cast<std::int64_t>(operand.view().length));
    // Borrows are looked through (a borrow of a borrow as well); a view behind one is measured too.
    const ConcreteValue* target = &operand;
    // Each step replaces a borrow by the content of its cell. An empty cell gives null and ends
    // the loop. A chain still on a borrow at the bound, as a ring of borrows would be, also ends;
    // in both cases nothing can be measured and the failure below is reported.
    for (std::size_t step = 0; target != nullptr && target->is(Kind::Borrow) && step < kMaxBorrowChain; ++step) {
        target = target->borrowed_cell()->get();
    }
    if (target != nullptr && target->is(Kind::View)) return ConcreteValue::make_int(static_cast<std::int64_t>(target->view().length));
    const std::optional<std::int64_t> length = target != nullptr ? measure(*target) : std::nullopt;
    if (!length) return fail("len operand is not a bounded value", expr.span);
    return ConcreteValue::make_int(*length);
}

// The callee is evaluated before the arguments, so its effects come first. As in evaluate_call,
// the integer attempt must have no effect when it answers false, because everything is evaluated
// again after it.
ValueResult Executor::evaluate_call_indirect(const HirExpr& expr, const HirExprKind::CallIndirect& call_expr) {
    if (ScalarOutcome outcome; integer_call(expr, outcome)) return outcome_value(outcome);
    ValueResult callee{std::in_place};
    if (!evaluate_leaf(*call_expr.callee, *callee)) {
        callee = execute_hir_expr(*call_expr.callee);
        if (!callee) return callee;
    }
    const std::size_t first = args_.size();
    if (auto pushed = push_arguments(call_expr.args); !pushed) return std::unexpected(std::move(pushed.error()));
    // A function value carries its symbol and type arguments, from which the instance is found; a
    // closure carries its code and captures instead, so the two take different calls.
    if (callee->is(Kind::Function)) {
        return call_from_stack(callee->function_symbol(), callee->function_type_args(), first, expr.span);
    }
    if (callee->is(Kind::Closure)) return call_closure_from_stack(callee->closure(), first, expr.span);
    // No callee takes the pushed arguments over on this path, so they are removed here. Left
    // behind, they would stay on the stack beneath those of later calls.
    args_.resize(first);
    return fail("indirect callee is not callable", expr.span);
}

ValueResult Executor::evaluate_intrinsic(const HirExpr& expr, const HirExprKind::Intrinsic& intrinsic) {
    switch (intrinsic.intrinsic.value) {
        case HirIntrinsic::RuntimeSliceFromRaw:
        case HirIntrinsic::RuntimeMutSliceFromRaw:
        case HirIntrinsic::RuntimeStringViewFromRaw:
            // The type of the whole expression is passed on because the arguments alone do not say
            // what kind of view to make or what its elements are.
            return execute_runtime_view(intrinsic.args, expr.ty, expr.span);
        case HirIntrinsic::RuntimeMemoryAlloc:
        case HirIntrinsic::RuntimeMemoryResize:
        case HirIntrinsic::RuntimeMemoryFree:
        case HirIntrinsic::RuntimeMemoryRead8:
        case HirIntrinsic::RuntimeMemoryWrite8:
            return execute_runtime_memory(intrinsic.intrinsic, intrinsic.args, expr.ty, expr.span);
        default: break;
    }
    return fail("target intrinsic is unavailable in hosted Concrete HIR execution", expr.span);
}

// An Int holds 64 bits without a sign rule of its own, so the static type decides how it prints: a
// word of all ones is -1 for a signed type and 18446744073709551615 for an unsigned 64-bit one.
// Other kinds print the same whatever the type.
void Executor::append_typed_display(std::string& out, const ConcreteValue& value, TypeId type) const {
    if (value.is(Kind::Int)) {
        if (const IntegerShape* shape = integer_shape_of(type);
            shape != nullptr && integer_prints_unsigned(shape->kind, program_.layout)) {
            append_decimal(out, static_cast<std::uint64_t>(value.int_value()));
            return;
        }
    }
    if (value.is(Kind::List)) {
        // The integers inside a list (of lists) are of its innermost element type.
        TypeId element = type;
        for (std::size_t depth = 0; depth < kMaxListNesting; ++depth) {
            // A type number outside the table cannot be looked up, so the descent stops and keeps
            // what it has reached.
            if (element.value >= program_.types.size()) break;
            const CanonicalType& canonical = program_.type(element);
            if (const auto* list = canonical.get_if<CanonicalType::LegacyList>()) {
                // One level per pass: for a list of arrays of an integer type, the first pass
                // reaches the array, the second the integer, and the third stops there.
                element = list->element;
            } else if (const auto* array = canonical.get_if<CanonicalType::Array>()) {
                element = array->element;
            } else {
                break;
            }
        }
        const IntegerShape* shape = integer_shape_of(element);
        append_display(out, value, shape != nullptr && integer_prints_unsigned(shape->kind, program_.layout));
        return;
    }
    append_display(out, value);
}

ValueResult Executor::execute_host_call(HostCapabilityId id, std::span<const HirExpr> argument_exprs, Span position) {
    // Answered from the executor's own arguments before anything is evaluated.
    if (id == HostCapabilityId::EnvArgs) return program_argument_list(args);
    // An engaged result, value or error, is final. An empty one means the capability has no direct
    // form; the arguments are then evaluated below, so the direct route must not have evaluated
    // them already.
    if (auto direct = execute_direct_host_call(*this, id, argument_exprs, position)) return std::move(*direct);
    auto values = arguments(argument_exprs);
    if (!values) return std::unexpected(std::move(values.error()));
    // By now the arguments have been evaluated, so a failing one prints nothing of this call.
    // Printing 1 and 2 appends "1 2" and a line break. Each value is shown by the type of its own
    // argument expression.
    if (id == HostCapabilityId::Print) {
        for (std::size_t i = 0; i < values->size(); ++i) {
            if (i != 0) output.push_back(' ');
            append_typed_display(output, (*values)[i], argument_exprs[i].ty);
        }
        output.push_back('\n');
        return ConcreteValue::make_unit();
    }
    return call_host_function(id, *values, position);
}

// Parts are handled from left to right. If an expression fails, the text gathered so far is
// dropped with the failure, but the effects of earlier parts remain.
ValueResult Executor::evaluate_format(const HirExprKind::Format& format) {
    std::string text;
    for (const HirFormatPart& part : format.parts) {
        if (const auto* literal = part.get_if<HirFormatPart::Literal>()) {
            text += literal->text;
            continue;
        }
        const HirExpr& expr = *part.get_if<HirFormatPart::Expr>()->expr;
        auto value = execute_hir_expr(expr);
        if (!value) return value;
        append_typed_display(text, *value, expr.ty);
    }
    return ConcreteValue::make_string(SharedBytes(text));
}

// Initializers run in the order they are written in the expression, whatever order the fields have
// in the finished struct. Each value goes into a new cell, so a field can be borrowed or moved on
// its own.
ValueResult Executor::evaluate_struct_init(const HirExprKind::StructInit& init) {
    std::vector<StructField> fields;
    fields.reserve(init.fields.size());
    for (const auto& [field, initializer] : init.fields) {
        // Leaves and integer operators are computed without a round through the general
        // evaluator.
        ConcreteValue value;
        if (!evaluate_leaf(initializer, value)) {
            // A false answer here covers both an unsuitable initializer and an operation that
            // would fail, so the full evaluation that follows is also what reports an error.
            if (ScalarOutcome outcome; scalar_fast(initializer, outcome)) {
                value = outcome_value(outcome);
            } else {
                auto computed = execute_hir_expr(initializer);
                if (!computed) return computed;
                value = std::move(*computed);
            }
        }
        fields.push_back(StructField{field, make_cell(std::move(value))});
    }
    // make_struct orders the fields and keeps the later cell of a field given twice.
    return ConcreteValue::make_struct(init.symbol, std::move(fields));
}

ConcreteValue Executor::copied_aggregate(const HirExpr& expr, const ConcreteValue& value) const {
    // The expression's type decides whether the read gets a copy made apart by copy_apart or a
    // plain copy of the value.
    return reads_apart(program_, expr.ty) ? copy_apart(value) : value;
}

ValueResult Executor::read_place_cell(const HirExpr& expr, const ConcreteCellRef& cell) const {
    // A full cell that is copied is handled here. An empty cell, or a read with other ownership,
    // goes on to read_slot, which receives the position for its report.
    if (expr.ownership == quarn_hir::OwnershipAction::Copy) {
        if (const ConcreteValue* value = cell->get()) return copied(expr, *value);
    }
    return read_slot(cell, expr.ownership, expr.span.line, expr.span.col);
}

// Like evaluate_read, but a read cell goes directly to read_slot, without the copy that `copied`
// may make apart for an aggregate. The result may share parts with the original, so it suits a
// caller that only looks at it, as the length measurement does. The expression must be a local or
// a place read.
ValueResult Executor::read_shared(const HirExpr& expr) {
    const HirPlace* place = nullptr;
    if (const auto* read = expr.kind.get_if<HirExprKind::Read>()) place = &read->place;
    if (place == nullptr) {
        const Frame* frame = current_frame();
        const auto* local = expr.kind.get_if<HirExprKind::Local>();
        const ConcreteCellRef* cell = frame != nullptr && local != nullptr ? frame->find_ref(local->local) : nullptr;
        if (cell == nullptr) return fail("canonical local slot is missing", expr.span);
        return read_slot(*cell, expr.ownership, expr.span.line, expr.span.col);
    }
    // The fast path comes before the check for unset globals, which is possible because peek_place
    // answers only for places that start at a local.
    if (const ConcreteCellRef* cell = peek_place(*place)) return read_slot(*cell, expr.ownership, expr.span.line, expr.span.col);
    if (auto set = whole_global_is_set(*place); !set) return std::unexpected(std::move(set.error()));
    auto resolved = resolve_place(*place);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // A resolved place is either an address in the program's memory or a cell, and `memory` tells
    // which. The cell is used only when `memory` is empty.
    if (resolved->memory) {
        return read_memory_value(resolved->memory->address, resolved->memory->type, expr.ownership, expr.span);
    }
    return read_slot(resolved->cell, expr.ownership, expr.span.line, expr.span.col);
}

ValueResult Executor::evaluate_read(const HirExpr& expr, const HirPlace& place) {
    // A cell found here may be empty, for example after a move; read_place_cell deals with that,
    // so no check is needed before the call.
    if (const ConcreteCellRef* cell = peek_place(place)) return read_place_cell(expr, *cell);
    if (auto set = whole_global_is_set(place); !set) return std::unexpected(std::move(set.error()));
    auto resolved = resolve_place(place);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->memory) {
        return read_memory_value(resolved->memory->address, resolved->memory->type, expr.ownership, expr.span);
    }
    return read_place_cell(expr, resolved->cell);
}

// A place made of cells gives a borrow that holds the cell, and a place in program memory gives a
// typed pointer. The content is not read, so peek_place may hand over an empty cell.
ValueResult Executor::evaluate_borrow(const HirPlace& place) {
    if (const ConcreteCellRef* cell = peek_place(place)) return ConcreteValue::make_borrow(*cell);
    if (auto set = whole_global_is_set(place); !set) return std::unexpected(std::move(set.error()));
    auto resolved = resolve_place(place);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->memory) return ConcreteValue::make_pointer(resolved->memory->address, resolved->memory->type);
    return ConcreteValue::make_borrow(std::move(resolved->cell));
}

// An Ok gives its payload as the value of the expression, and an Err leaves the whole function.
// Leaving uses the error channel: the Err is stored in returning_, a failure unwinds the
// evaluators in between, and leaving_call turns it back into a value.
ValueResult Executor::evaluate_try(const HirExpr& expr, const HirExprKind::Try& try_expr) {
    auto operand = execute_hir_expr(*try_expr.operand);
    if (!operand) return operand;
    if (!operand->is(Kind::Enum)) return fail("? operand is not Result", expr.span);
    const ConcreteEnum& value = operand->enum_value();
    if (value.variant == try_expr.ok) {
        if (value.payloads.empty()) return ConcreteValue::make_unit();
        // The payload is moved out of its cell, not copied. An Ok without payloads was answered
        // above with the unit value.
        auto payload = value.payloads.front()->take();
        if (!payload) return fail("Result.Ok payload was moved", expr.span);
        return std::move(*payload);
    }
    if (value.variant != try_expr.err) return fail("Result contains an invalid tag", expr.span);
    // Cleanup runs after the operand is evaluated and before returning_ is set. A failure inside
    // the cleanup is therefore passed up as a real error and is not mistaken for a return.
    if (auto cleaned = execute_cleanup_blocks(try_expr.cleanups); !cleaned) return std::unexpected(std::move(cleaned.error()));
    const auto* enum_type = program_.type(try_expr.operand->ty).get_if<CanonicalType::Enum>();
    if (enum_type == nullptr) return fail("Result type is not enum", expr.span);
    auto discriminant = variant_discriminant(try_expr.operand->ty, try_expr.err, expr.span);
    if (!discriminant) return std::unexpected(std::move(discriminant.error()));
    // The function returns from here, wherever the `?` stands: nothing around it is evaluated
    // further, and the cleanup code above is the only one that runs on the way out.
    returning_ = ConcreteValue::make_enum(enum_type->symbol, try_expr.err, *discriminant, value.payloads);
    return fail("return outside function", expr.span);
}

// Tells a return by `?` from a true failure at the edge of a call. A success passes unchanged, and
// so does a failure with nothing stored in returning_; otherwise the stored value becomes the
// call's result.
ValueResult Executor::leaving_call(ValueResult outcome) {
    if (outcome || !returning_) [[likely]] return outcome;
    ConcreteValue value = std::move(*returning_);
    // The mark is cleared at once. If it stayed set, the next real error to reach a call's edge
    // would be replaced by this old value.
    returning_.reset();
    return value;
}

ValueResult Executor::evaluate_drop(const HirExprKind::Drop& drop) {
    // The glue runs while the place still holds its value, since it may need to read the parts it
    // drops. Emptying the place first would leave it nothing to work on.
    for (const HirStatement& statement : drop.glue) {
        auto flow = execute_hir_stmt(statement);
        if (!flow) return std::unexpected(std::move(flow.error()));
        // A jump ends the glue; the place is emptied all the same.
        if (!flow->is_normal()) break;
    }
    auto resolved = resolve_place(drop.place);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (resolved->memory) {
        // A place in program memory has no cell to clear, so its value is dropped by address.
        if (auto dropped = drop_memory_value(resolved->memory->address); !dropped) {
            return std::unexpected(std::move(dropped.error()));
        }
        return ConcreteValue::make_unit();
    }
    resolved->cell->clear();
    // A closure that died here drops what it owned here.
    if (!closure_drops_->pending.empty()) {
        if (auto dropped = run_closure_drops(drop.place.span); !dropped) return std::unexpected(std::move(dropped.error()));
    }
    return ConcreteValue::make_unit();
}

}  // namespace quarn_interp::concrete
