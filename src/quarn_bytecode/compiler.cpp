// The bytecode compiler's front door, its per-body machinery (labels, patches, deferred error
// paths, slots) and the lowering of expressions, places and statements.
#include "quarn_bytecode/compiler.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "quarn_hir/executable/deferred.hpp"
#include "quarn_hir/executable/walk.hpp"
#include "quarn_hir/executable/zero_values.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_interp/value_copies.hpp"

namespace quarn_compiler::canonical {

namespace {

using Op = CanonicalOpcode;
using quarn_bytecode::canonical::CanonicalBytecodeFunction;
using quarn_bytecode::canonical::CanonicalFormatPart;
using quarn_bytecode::canonical::CanonicalGlobal;
using quarn_bytecode::canonical::CanonicalMatchTarget;
using quarn_bytecode::canonical::kTargetPlaceholder;
using quarn_bytecode::canonical::SharedBytes;
using quarn_hir::executable::HirExprKind;
using quarn_hir::executable::HirFormatPart;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;

Diagnostic failure(const char* code, quarn_ast::Span span, std::string message) {
    return quarn_hir::make_diagnostic(code, span, std::move(message));
}

Diagnostic failure_at(const char* code, std::uint64_t line, std::uint64_t column, std::string message) {
    return failure(code, quarn_ast::Span{line, column}, std::move(message));
}

// Stands in where an error has no source position to point at, such as a label or slot failure
// found after the body was emitted.
constexpr quarn_ast::Span kNoPosition{1, 1};

// The opcode a patch of each kind must find at its instruction.
bool patch_fits(PatchKind kind, const CanonicalOpcode& opcode) {
    // resolve_patches asks this before it writes a target, so a wrong instruction index ends as an
    // internal error and not as a jump address written into an unrelated instruction.
    switch (kind) {
        case PatchKind::Jump: return opcode.is<Op::Jump>();
        case PatchKind::JumpIfFalse: return opcode.is<Op::JumpIfFalse>();
        case PatchKind::ResultUnwrap: return opcode.is<Op::ResultUnwrap>();
        case PatchKind::IterBegin: return opcode.is<Op::IterBegin>();
        case PatchKind::IterNext: return opcode.is<Op::IterNext>();
        case PatchKind::MatchTarget: return opcode.is<Op::MatchDispatch>();
    }
    // Reached when `kind` holds no listed enumerator; the patch is then refused like any other
    // mismatch.
    return false;
}

// Counts in operands are 32-bit; a list longer than that cannot come from a source program.
std::expected<std::uint32_t, Diagnostic> count32(std::size_t count, quarn_ast::Span span) {
    // The largest count that passes is 4294967295; 4294967296 is refused here, where the cast
    // below would have turned it into 0.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(failure(kInternal, span, "bytecode operand count exceeds 32 bits"));
    }
    return static_cast<std::uint32_t>(count);
}

// The slot count follows the highest id, not the number of locals, because slots are indexed by
// id: ids 0, 3 and 7 need 8 slots. The sum is done in 64 bits, so the highest 32-bit id gives
// 4294967296 and does not wrap to 0. An empty list gives 0.
std::uint64_t slots_for(const std::vector<HirLocal>& locals) {
    std::uint64_t slots = 0;
    for (const HirLocal& local : locals) slots = std::max<std::uint64_t>(slots, std::uint64_t{local.id.value} + 1);
    return slots;
}

// Shows every body of the program (global initialisers, the entry, the function instances) to
// `observer`, closures' bodies included.
template <class Observer>
void visit_program(const quarn_hir::executable::ConcreteHirProgram& program, Observer& observer) {
    // Both closure_id_bound and deferred_run_counts gather their facts through this walk, so a
    // body left out here would make closure positions collide or let a shared block be taken for
    // one that runs once.
    for (const auto& function : program.functions) quarn_hir::executable::visit_each_node(function.body, observer);
    for (const auto& global : program.globals) {
        if (global.initializer) quarn_hir::executable::visit_each_node(*global.initializer, observer);
    }
    quarn_hir::executable::visit_each_node(program.entry, observer);
}

// One more than the highest ClosureId of the program's bodies (0 without closures).
std::uint32_t closure_id_bound(const quarn_hir::executable::ConcreteHirProgram& program) {
    struct Highest {
        std::uint32_t bound = 0;
        void expr(const quarn_hir::executable::HirExpr& e) {
            if (const auto* closure = e.kind.get_if<HirExprKind::Closure>()) {
                // With closures 0 and 4 in the program the bound is 5, so positions from 5 upwards
                // are free for further compilations of the same closures.
                bound = std::max(bound, closure->id.value + 1);
            }
        }
        void statement(const quarn_hir::executable::HirStatement&) {}
    } highest;
    visit_program(program, highest);
    return highest.bound;
}

// How many RunDeferred statements name each of the `count` DeferIds (2 stands for two or more).
std::vector<std::uint32_t> deferred_run_counts(const quarn_hir::executable::ConcreteHirProgram& program,
                                               std::size_t count) {
    struct Runs {
        std::vector<std::uint32_t> counts;
        void expr(const quarn_hir::executable::HirExpr&) {}
        void statement(const quarn_hir::executable::HirStatement& s) {
            const auto* run = s.get_if<HirStatement::RunDeferred>();
            // Counting stops at 2 because lower_run_deferred asks just whether a block has several
            // exits. Ids outside the table are passed over here and reported as an error when the
            // statement itself is lowered.
            if (run != nullptr && run->id.value < counts.size() && counts[run->id.value] < 2) ++counts[run->id.value];
        }
    } runs{std::vector<std::uint32_t>(count, 0)};
    visit_program(program, runs);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the vector would be copied.
    return std::move(runs.counts);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LoweringContext

LoweringContext::LoweringContext(const quarn_hir::HirProgram& program_,
                                 const std::vector<quarn_hir::executable::ConcreteHirFunction>& functions_,
                                 std::uint8_t level_)
    : program(program_), functions(functions_), level(level_) {
    // Call sites name a function by symbol and type arguments while the bytecode names it by
    // instance id. This index joins the two for instance(), and must be filled before any body is
    // lowered.
    for (const auto& function : functions) {
        instances.emplace(FunctionInstanceKey{function.symbol, function.type_args}, function.id);
    }
}

// The analysis of a callee's body runs on the first question about it and is then kept, since many
// call sites may ask about the same instance. The instance's value serves directly as its position
// in `functions`.
const std::vector<bool>& LoweringContext::parameters_changed(FunctionInstanceId instance) {
    auto found = changed_parameters.find(instance);
    if (found == changed_parameters.end()) {
        std::vector<bool> changed;
        // An instance outside the table gets an empty list. lower_call reads a missing entry as
        // "may be changed", so such a call falls back to ordinary copies of its arguments.
        if (instance.value < functions.size()) {
            const auto& function = functions[instance.value];
            changed = quarn_interp::parameters_changed_in_place(function.params, function.body);
        }
        found = changed_parameters.emplace(instance, std::move(changed)).first;
    }
    return found->second;
}

std::expected<CanonicalOperandType, Diagnostic> LoweringContext::operand_type(quarn_hir::TypeId type,
                                                                              quarn_ast::Span span) const {
    // Ids are positions in the type table, so the bound is tested before the lookup; an id equal
    // to the table's size is already outside.
    if (type.value >= program.types.size()) {
        return std::unexpected(failure(kInternal, span,
                                       "operand type#" + std::to_string(type.value) + " is outside the type table"));
    }
    return CanonicalOperandType::from_type(program.types[type.value], type);
}

// Used by lower_host_call and lower_format to choose the text form of a number. Types that are not
// integers, and ids outside the table, answer false and are printed in the ordinary way.
bool LoweringContext::prints_unsigned(quarn_hir::TypeId type) const {
    if (type.value >= program.types.size()) return false;
    const auto* integer = program.types[type.value].get_if<quarn_hir::CanonicalType::Integer>();
    return integer != nullptr && quarn_interp::integer_prints_unsigned(integer->kind, program.layout);
}

// Strips an integer-to-integer cast whose result is the type of the operation, because the Binary
// instruction names that type itself. For an operation on i64 with an operand cast from i32, the
// i32 expression is returned and no Cast is emitted. This holds only as long as Binary reads its
// operands in the type it names.
const quarn_hir::executable::HirExpr& LoweringContext::unconverted_operand(const quarn_hir::executable::HirExpr& operand,
                                                                          quarn_hir::TypeId operation) const {
    const auto* cast = operand.kind.get_if<quarn_hir::executable::HirExprKind::Cast>();
    if (cast == nullptr || operand.ty != operation || cast->operand->ty.value >= program.types.size() ||
        operand.ty.value >= program.types.size()) {
        return operand;
    }
    // Casts from or to something other than an integer are kept, since they change how the value
    // is represented. Just the outermost cast is looked at, so a cast inside a cast is still
    // lowered.
    const bool integers = program.types[cast->operand->ty.value].is<quarn_hir::CanonicalType::Integer>() &&
                          program.types[operand.ty.value].is<quarn_hir::CanonicalType::Integer>();
    return integers ? *cast->operand : operand;
}

// Tells a StackIndex projection how to read the index value. Unknown and non-integer types count
// as signed, the opposite default to prints_unsigned.
bool LoweringContext::index_is_signed(quarn_hir::TypeId type) const {
    if (type.value >= program.types.size()) return true;
    const auto* integer = program.types[type.value].get_if<quarn_hir::CanonicalType::Integer>();
    return integer == nullptr || quarn_hir::integer_semantics::integer_is_signed(integer->kind);
}

std::expected<FunctionInstanceId, Diagnostic> LoweringContext::instance(
    quarn_hir::SymbolId symbol, const std::vector<quarn_hir::TypeId>& type_args, quarn_ast::Span span) const {
    // The key is built once per lookup; lookups happen once per call site, not per run.
    const auto found = instances.find(FunctionInstanceKey{symbol, type_args});
    // A missing instance stops compilation at the call site, so an emitted CallDirect or Function
    // carries an instance id that was found in the index.
    if (found == instances.end()) {
        return std::unexpected(failure(kUnresolvedInstance, span,
                                       "concrete function instance is missing for symbol#" +
                                           std::to_string(symbol.value)));
    }
    return found->second;
}

// Each body gets a builder of its own, so labels, slots, loops and the unwind stack start empty,
// while the instance index, the caches and the closure table are shared through the context.
// Lowering a closure comes back here while the enclosing builder is still in the middle of its
// body.
std::expected<CanonicalBytecodeBody, Diagnostic> LoweringContext::lower_body(
    const std::vector<HirStatement>& statements, const std::vector<HirLocal>& locals,
    const CanonicalOpcode& final_opcode) {
    BodyBuilder builder(*this, locals);
    if (auto lowered = builder.lower_block(statements); !lowered) return std::unexpected(std::move(lowered.error()));
    return builder.finish(final_opcode);
}

// ---------------------------------------------------------------------------------------------
// BodyBuilder: emission, labels, slots

BodyBuilder::BodyBuilder(LoweringContext& context, const std::vector<HirLocal>& locals)
    : context_(context), local_kinds_(slots_for(locals), LocalKind::Plain) {
    // Most bodies are short; starting with room for a few dozen instructions saves the first
    // rounds of growth.
    instructions_.reserve(32);
    labels_.reserve(8);
    patches_.reserve(8);
}

// The returned index refers to the list as emitted. Folding in finish may move instructions, so an
// index kept beyond that point has to go through the index map.
std::uint64_t BodyBuilder::emit(CanonicalOpcode opcode, std::uint64_t line, std::uint64_t column) {
    instructions_.push_back(CanonicalInstruction{std::move(opcode), line, column});
    return instructions_.size() - 1;
}

// The instruction goes out with a placeholder target and a patch remembers where it stands, which
// lets code jump forward to a label that is not bound yet. The arm number is 0 here because it
// matters for match dispatches alone, whose patches lower_match adds itself.
std::uint64_t BodyBuilder::emit_to(PatchKind kind, Label label, CanonicalOpcode opcode, std::uint64_t line,
                                   std::uint64_t column) {
    const std::uint64_t index = emit(std::move(opcode), line, column);
    patches_.push_back(Patch{kind, 0, index, label});
    return index;
}

// A new label is unbound; it needs one mark() before finish, or resolve_patches fails on the first
// patch that uses it.
Label BodyBuilder::label() {
    labels_.emplace_back();
    return Label{static_cast<std::uint32_t>(labels_.size() - 1)};
}

// Binds the label to the next instruction to be emitted: with 12 instructions out, the target is
// index 12. A label marked after the last statement still has an instruction to land on, because
// finish adds two more.
void BodyBuilder::mark(Label label) {
    auto& slot = labels_.at(label.index);
    // Binding again would silently redirect the jumps already tied to this label, so it is treated
    // as a broken builder and not as an error of the source program.
    if (slot) throw std::logic_error("bytecode label bound twice");
    slot = instructions_.size();
}

// The list given to the constructor need not name each slot: loop items, match bindings and the
// entry's locals are added as they are met. Growing keeps the kinds already set. The sum is done
// in size_t so that it does not wrap in 32 bits.
void BodyBuilder::grow_slots(LocalId local) {
    if (local.value >= local_kinds_.size()) local_kinds_.resize(std::size_t{local.value} + 1, LocalKind::Plain);
}

// A slot's kind holds for the whole body, so a borrow or capture met late also covers instructions
// emitted earlier for the same local. Nothing in the builder turns a Shared slot back to Plain.
void BodyBuilder::mark_shared(LocalId local) {
    grow_slots(local);
    local_kinds_[local.value] = LocalKind::Shared;
}

// Emits the closing instructions for what stands above `depth`, innermost first, and leaves the
// stack itself alone, because the code after the exit is still compiled inside those constructs.
// In a match arm within a for loop the stack holds IterEnd, MatchRestore: depth 1 emits the
// MatchRestore, depth 0 emits both.
void BodyBuilder::emit_unwind(std::size_t depth, std::uint64_t line, std::uint64_t column) {
    if (depth > unwind_.size()) throw std::logic_error("unwind depth above the unwind stack");
    for (std::size_t i = unwind_.size(); i > depth; --i) {
        const UnwindAction& action = unwind_[i - 1];
        if (action.kind == UnwindAction::Kind::IterEnd) {
            emit(Op::IterEnd{action.local}, line, column);
        } else {
            emit(Op::MatchRestore{}, line, column);
        }
    }
}

// Call once, after the last statement: it adds the ending and the code set apart, fixes slots and
// targets, and then moves the builder's instructions and slot kinds out. `index_map` may be null;
// when given, it maps an index returned by emit to the index in the finished body.
std::expected<CanonicalBytecodeBody, Diagnostic> BodyBuilder::finish(const CanonicalOpcode& final_opcode,
                                                                     std::vector<std::uint64_t>* index_map) {
    // A body that runs off its end yields unit. The final opcode also keeps control from falling
    // into the error paths and shared blocks that follow, which are entered by jumps alone.
    emit(Op::ConstUnit{}, 1, 1);
    emit(final_opcode, 1, 1);

    // Error paths of `?` and the shared deferred blocks, each of which may queue more (an exit of
    // a cleanup, an inner block that several exits of an outer one run), handled after these.
    while (!deferred_.empty() || next_shared_ < shared_.size()) {
        // Shared blocks wait until no error path is left, since an error path's cleanups may run
        // the same block. Its exit then joins the copy still taking exits; had that copy been
        // finished first, a second one would be needed.
        if (deferred_.empty()) {
            if (auto lowered = lower_shared_deferred(next_shared_++); !lowered) return std::unexpected(std::move(lowered.error()));
            continue;
        }
        // The path is moved out and removed before its cleanups are lowered, because a `?` inside
        // them adds to the same queue.
        DeferredError path = std::move(deferred_.front());
        deferred_.pop_front();
        mark(path.label);
        if (auto lowered = lower_cleanups(*path.cleanups); !lowered) return std::unexpected(std::move(lowered.error()));
        // The unwind actions are those saved when the `?` was met. The builder's live stack has
        // since been popped, so emit_unwind cannot be used here, but the order is the same,
        // innermost first.
        for (auto action = path.unwind.rbegin(); action != path.unwind.rend(); ++action) {
            if (action->kind == UnwindAction::Kind::IterEnd) {
                emit(Op::IterEnd{action->local}, path.line, path.column);
            } else {
                emit(Op::MatchRestore{}, path.line, path.column);
            }
        }
        // No value is pushed before this Return, unlike in a return statement: the path relies on
        // what ResultUnwrap leaves behind when it jumps here, so the cleanups above must keep the
        // stack balanced.
        emit(Op::Return{}, path.line, path.column);
    }

    // The selector slots can be numbered now because the loop above has compiled the last code
    // that could add a local or another selector use.
    if (auto placed = place_selectors(); !placed) return std::unexpected(std::move(placed.error()));
    // Targets are filled in before folding, since labels and patches hold indexes into the list as
    // emitted and folding hands back a new list.
    if (auto resolved = resolve_patches(); !resolved) return std::unexpected(std::move(resolved.error()));

    CanonicalBytecodeBody body;
    // Level 0 keeps the instructions as emitted; any other level runs constant folding.
    if (context_.level != 0) {
        FoldedBody folded = fold_constants(std::move(instructions_), context_.program.layout);
        body.instructions = std::move(folded.instructions);
        if (index_map) *index_map = std::move(folded.index_map);
    } else {
        body.instructions = std::move(instructions_);
        if (index_map) {
            // The identity map has one more entry than there are instructions, so the position
            // just past the end can be looked up too.
            index_map->resize(body.instructions.size() + 1);
            for (std::size_t i = 0; i < index_map->size(); ++i) (*index_map)[i] = i;
        }
    }
    // A moved-from vector is left in an unspecified state, so it is cleared to a known empty one;
    // the same goes for the slot kinds below.
    instructions_.clear();
    body.local_kinds = std::move(local_kinds_);
    // Taken from the kinds after place_selectors has extended them, so the frame size includes the
    // selector slots and matches the kinds one for one.
    body.slots = body.local_kinds.size();
    local_kinds_.clear();
    return body;
}

Lowered BodyBuilder::resolve_patches() {
    for (const Patch& patch : patches_) {
        // Catches a label that was created and jumped to but never marked; its optional is still
        // empty.
        if (patch.label.index >= labels_.size() || !labels_[patch.label.index]) {
            return std::unexpected(failure(kInternal, kNoPosition, "bytecode label was not finalized"));
        }
        const std::uint64_t target = *labels_[patch.label.index];
        if (patch.instruction >= instructions_.size()) {
            return std::unexpected(failure(kInternal, kNoPosition, "bytecode label patch kind mismatch"));
        }
        CanonicalInstruction& instruction = instructions_[patch.instruction];
        const auto mismatch = [&] {
            return std::unexpected(failure_at(kInternal, instruction.line, instruction.column,
                                              "bytecode label patch kind mismatch"));
        };
        if (!patch_fits(patch.kind, instruction.opcode)) return mismatch();
        if (patch.kind == PatchKind::MatchTarget) {
            auto& dispatch = *instruction.opcode.get_if<Op::MatchDispatch>();
            // A dispatch has one target per arm and one patch per arm, so the arm number picks the
            // entry to fill. One past the end is reported and nothing is written.
            if (patch.arm >= dispatch.targets->size()) return mismatch();
            dispatch.targets.mutate()[patch.arm].target = target;
        } else {
            *instruction.opcode.jump_target() = target;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Expressions

Lowered BodyBuilder::lower_many(const std::vector<HirExpr>& exprs) {
    // Values are pushed left to right, so the last one ends on top, and the instruction that
    // follows uses its count to know how many belong to it. The first failure stops the list; the
    // instructions already emitted are dropped with the builder.
    for (const HirExpr& expr : exprs) {
        if (auto lowered = lower_expr(expr); !lowered) return lowered;
    }
    return {};
}

Lowered BodyBuilder::lower_expr(const HirExpr& expr) { return lower_expr_kind(expr); }

// Operands are lowered first and the instruction that consumes them last, at the position of the
// expression. Consumers count on one value being left per expression: an expression statement
// emits a single Pop, for instance. A kind that produces nothing useful must therefore still push
// unit.
Lowered BodyBuilder::lower_expr_kind(const HirExpr& expr) {
    const std::uint64_t line = expr.span.line;
    const std::uint64_t column = expr.span.col;
    // Emits at the expression's position and reports success, so that a case can end in a single
    // return.
    const auto here = [&](CanonicalOpcode opcode) -> Lowered {
        emit(std::move(opcode), line, column);
        return {};
    };
    const HirExprKind& kind = expr.kind;
    switch (kind.tag()) {
        case HirExprKind::Tag::Unit: return here(Op::ConstUnit{});
        case HirExprKind::Tag::Int: return here(Op::ConstI64{kind.get_if<HirExprKind::Int>()->value});
        case HirExprKind::Tag::Layout: {
            const auto& layout = *kind.get_if<HirExprKind::Layout>();
            return here(Op::ConstLayout{layout.ty, layout.align});
        }
        case HirExprKind::Tag::Length: {
            // Measuring a value needs no copy of its own.
            if (auto lowered = lower_shared(*kind.get_if<HirExprKind::Length>()->operand); !lowered) return lowered;
            return here(Op::Length{});
        }
        case HirExprKind::Tag::Float: return here(Op::ConstF64{kind.get_if<HirExprKind::Float>()->value});
        case HirExprKind::Tag::Bool: return here(Op::ConstBool{kind.get_if<HirExprKind::Bool>()->value});
        case HirExprKind::Tag::String:
            return here(Op::ConstString{SharedBytes(std::string_view(kind.get_if<HirExprKind::String>()->text))});
        case HirExprKind::Tag::Bytes: {
            const auto& bytes = kind.get_if<HirExprKind::Bytes>()->bytes;
            return here(Op::ConstBytes{SharedBytes(std::span<const std::uint8_t>(bytes))});
        }
        case HirExprKind::Tag::Null: return here(Op::ConstNull{});
        case HirExprKind::Tag::Local: {
            const LocalId local = kind.get_if<HirExprKind::Local>()->local;
            grow_slots(local);
            // A struct, enum or array copied out of a local is read as a place, apart.
            if (copies_apart(expr)) {
                // An empty projection list means the whole local. ReadPlace then gets its apart
                // flag set, which the shorter LoadLocal has no room for.
                emit(Op::ResolvePlace{std::vector<CanonicalProjection>{}, CanonicalPlaceBase::Local{local}}, line, column);
                return here(Op::ReadPlace{expr.ownership, true});
            }
            return here(Op::LoadLocal{local, expr.ownership});
        }
        case HirExprKind::Tag::Global: {
            const quarn_hir::SymbolId symbol = kind.get_if<HirExprKind::Global>()->symbol;
            // Globals follow the same rule as locals, but have no slot in the body, so nothing is
            // grown.
            if (copies_apart(expr)) {
                emit(Op::ResolvePlace{std::vector<CanonicalProjection>{}, CanonicalPlaceBase::Global{symbol}}, line, column);
                return here(Op::ReadPlace{expr.ownership, true});
            }
            return here(Op::LoadGlobal{symbol, expr.ownership});
        }
        // A constant leaves no trace of its own: its value is lowered as if written at this spot
        // and keeps the value's own position.
        case HirExprKind::Tag::Constant: return lower_expr(*kind.get_if<HirExprKind::Constant>()->value);
        case HirExprKind::Tag::Function: {
            const auto& function = *kind.get_if<HirExprKind::Function>();
            auto instance = context_.instance(function.symbol, function.type_args, expr.span);
            if (!instance) return std::unexpected(std::move(instance.error()));
            return here(Op::Function{function.type_args, function.symbol, *instance});
        }
        case HirExprKind::Tag::List: {
            const auto& elements = kind.get_if<HirExprKind::List>()->elements;
            if (auto lowered = lower_many(elements); !lowered) return lowered;
            // The count is taken from the element list and tells MakeList how far down the stack
            // its elements reach.
            auto count = count32(elements.size(), expr.span);
            if (!count) return std::unexpected(std::move(count.error()));
            return here(Op::MakeList{*count});
        }
        case HirExprKind::Tag::Binary: {
            const auto& binary = *kind.get_if<HirExprKind::Binary>();
            // The type of the operation is that of the left side as written, before any cast is
            // stripped, and not the type of the result: comparing two i32 values yields a bool but
            // the instruction names i32. A right side cast to some other type keeps its cast.
            const quarn_hir::TypeId operation = binary.lhs->ty;
            if (auto lowered = lower_expr(context_.unconverted_operand(*binary.lhs, operation)); !lowered) return lowered;
            if (auto lowered = lower_expr(context_.unconverted_operand(*binary.rhs, operation)); !lowered) return lowered;
            auto type = context_.operand_type(binary.lhs->ty, expr.span);
            if (!type) return std::unexpected(std::move(type.error()));
            return here(Op::Binary{*type, binary.op});
        }
        case HirExprKind::Tag::Unary: {
            const auto& unary = *kind.get_if<HirExprKind::Unary>();
            if (auto lowered = lower_expr(*unary.operand); !lowered) return lowered;
            auto type = context_.operand_type(unary.operand->ty, expr.span);
            if (!type) return std::unexpected(std::move(type.error()));
            return here(Op::Unary{*type, unary.op});
        }
        case HirExprKind::Tag::Cast: {
            const auto& cast = *kind.get_if<HirExprKind::Cast>();
            if (auto lowered = lower_expr(*cast.operand); !lowered) return lowered;
            return here(Op::Cast{cast.ty});
        }
        case HirExprKind::Tag::Bitcast: {
            const auto& cast = *kind.get_if<HirExprKind::Bitcast>();
            if (auto lowered = lower_expr(*cast.operand); !lowered) return lowered;
            // Both types are named, while Cast above names its destination alone.
            return here(Op::Bitcast{cast.operand->ty, cast.ty});
        }
        case HirExprKind::Tag::Call: return lower_call(expr);
        case HirExprKind::Tag::CallIndirect: {
            const auto& call = *kind.get_if<HirExprKind::CallIndirect>();
            // The callee is pushed before the arguments and so lies beneath them. CallIndirect
            // finds it below the number of values that its count gives.
            if (auto lowered = lower_expr(*call.callee); !lowered) return lowered;
            if (auto lowered = lower_many(call.args); !lowered) return lowered;
            auto count = count32(call.args.size(), expr.span);
            if (!count) return std::unexpected(std::move(count.error()));
            return here(Op::CallIndirect{*count, call.convention});
        }
        case HirExprKind::Tag::Intrinsic: {
            const auto& call = *kind.get_if<HirExprKind::Intrinsic>();
            if (auto lowered = lower_many(call.args); !lowered) return lowered;
            auto count = count32(call.args.size(), expr.span);
            if (!count) return std::unexpected(std::move(count.error()));
            // The type of the result travels with the instruction, since the count and the
            // intrinsic do not say what type this use expects.
            return here(Op::Intrinsic{*count, expr.ty, call.intrinsic});
        }
        case HirExprKind::Tag::HostCall: return lower_host_call(expr);
        case HirExprKind::Tag::Format: return lower_format(expr);
        case HirExprKind::Tag::InterruptAddress:
        case HirExprKind::Tag::TaskAddress:
            return std::unexpected(
                failure(kUnsupported, expr.span, "target address metadata is unavailable in VM bytecode"));
        case HirExprKind::Tag::StructInit: {
            const auto& init = *kind.get_if<HirExprKind::StructInit>();
            std::vector<quarn_hir::FieldId> fields;
            fields.reserve(init.fields.size());
            // Values are evaluated in the order they are listed, and the field ids are recorded in
            // that same order. For an initialiser that lists y and then x, the stack holds y's
            // value below x's and `fields` reads y, x, so MakeStruct can pair them.
            for (const auto& [field, value] : init.fields) {
                if (auto lowered = lower_expr(value); !lowered) return lowered;
                fields.push_back(field);
            }
            return here(Op::MakeStruct{std::move(fields), init.symbol});
        }
        case HirExprKind::Tag::Variant: {
            const auto& variant = *kind.get_if<HirExprKind::Variant>();
            if (auto lowered = lower_many(variant.payloads); !lowered) return lowered;
            auto count = count32(variant.payloads.size(), expr.span);
            if (!count) return std::unexpected(std::move(count.error()));
            return here(Op::MakeEnum{*count, variant.enum_symbol, variant.variant, variant.discriminant});
        }
        case HirExprKind::Tag::Read: {
            if (auto lowered = lower_resolve(kind.get_if<HirExprKind::Read>()->place, line, column); !lowered) {
                return lowered;
            }
            return here(Op::ReadPlace{expr.ownership, copies_apart(expr)});
        }
        case HirExprKind::Tag::Borrow: {
            const auto& borrow = *kind.get_if<HirExprKind::Borrow>();
            // Borrowing a field or an element also marks the local it belongs to, since the borrow
            // refers to cells inside that local. A place based on a global or on a pointer has no
            // slot here to mark.
            if (const auto* local = borrow.place.base.get_if<HirPlaceBase::Local>()) mark_shared(local->local);
            if (auto lowered = lower_resolve(borrow.place, line, column); !lowered) return lowered;
            return here(Op::BorrowPlace{borrow.is_mutable});
        }
        case HirExprKind::Tag::Try: return lower_try(expr);
        case HirExprKind::Tag::Drop: {
            const auto& drop = *kind.get_if<HirExprKind::Drop>();
            // The glue runs while the value is still in its place, and the place is resolved
            // afterwards, just before it is cleared. Clearing first would leave the glue nothing
            // to work on.
            if (auto lowered = lower_block(drop.glue); !lowered) return lowered;
            if (auto lowered = lower_resolve(drop.place, line, column); !lowered) return lowered;
            here(Op::ClearPlace{});
            // ClearPlace leaves no value, so unit is pushed to give the expression its one result.
            return here(Op::ConstUnit{});
        }
        case HirExprKind::Tag::Closure: return lower_closure(expr);
    }
    // A tag outside the listed kinds means a damaged tree and not a mistake in the source program,
    // hence an exception and no diagnostic.
    throw std::logic_error("invalid expression kind");
}

// A direct call of a function instance: its arguments, then the call.
Lowered BodyBuilder::lower_call(const HirExpr& expr) {
    const auto& call = *expr.kind.get_if<HirExprKind::Call>();
    // The callee is resolved before any argument is lowered, because the choice between sharing
    // and copying an argument depends on what that callee does with its parameters.
    auto instance = context_.instance(call.symbol, call.type_args, expr.span);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // A copied local passed for a parameter that the callee never changes in place keeps sharing
    // its cells for the call, unless the call can reach the local and change it.
    const std::vector<bool>& changed = context_.parameters_changed(*instance);
    // `changed` refers into the cache of the context, and a call nested in an argument may add
    // entries there while the loop runs. The cache must therefore be a container whose elements
    // stay put on insertion.
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const HirExpr& arg = call.args[i];
        const auto* local = arg.kind.get_if<HirExprKind::Local>();
        // Each argument is judged apart. For a call f(a, b) with changed = {false, true} and both
        // locals copied apart, `a` becomes one LoadLocal and `b` goes through ResolvePlace and
        // ReadPlace. A position beyond the list counts as changed, and a local in open_locals
        // takes the ordinary path.
        if (local != nullptr && i < changed.size() && !changed[i] && copies_apart(arg) &&
            !context_.open_locals.contains(local->local)) {
            // lower_expr would have grown the slots; this shortcut goes round it and must do so
            // itself.
            grow_slots(local->local);
            emit(Op::LoadLocal{local->local, arg.ownership}, arg.span.line, arg.span.col);
        } else if (auto lowered = lower_expr(arg); !lowered) {
            return lowered;
        }
    }
    auto count = count32(call.args.size(), expr.span);
    if (!count) return std::unexpected(std::move(count.error()));
    quarn_bytecode::canonical::CanonicalCallSite site{call.type_args, call.symbol, call.convention};
    emit(Op::CallDirect{std::move(site), *instance, *count}, expr.span.line, expr.span.col);
    return {};
}

// A call of a host capability: its arguments, then the call.
Lowered BodyBuilder::lower_host_call(const HirExpr& expr) {
    const auto& call = *expr.kind.get_if<HirExprKind::HostCall>();
    if (call.capability == quarn_hir::executable::HostCapabilityId::Print) {
        // An argument whose numbers reach 2^63 is printed through its unsigned text.
        for (const HirExpr& argument : call.args) {
            if (auto lowered = lower_expr(argument); !lowered) return lowered;
            if (context_.prints_unsigned(argument.ty)) {
                // The conversion has to follow its own value directly, while that value is on top
                // of the stack. It replaces one value by one text, so the argument count given to
                // HostCall stays the same.
                emit(Op::Format{std::vector<CanonicalFormatPart>{CanonicalFormatPart::Value{true}}, 1},
                     argument.span.line, argument.span.col);
            }
        }
    } else if (auto lowered = lower_many(call.args); !lowered) {
        return lowered;
    }
    auto count = count32(call.args.size(), expr.span);
    if (!count) return std::unexpected(std::move(count.error()));
    emit(Op::HostCall{*count, call.capability}, expr.span.line, expr.span.col);
    return {};
}

// A formatted text: its values in order, then the parts that join them.
Lowered BodyBuilder::lower_format(const HirExpr& expr) {
    // Literal parts emit no code and live in the instruction's part list; expressions are pushed
    // and leave a Value marker in the list. Text, value, text, value makes four parts but a count
    // of 2, which is why the values are counted apart from the parts.
    const auto& format = *expr.kind.get_if<HirExprKind::Format>();
    std::vector<CanonicalFormatPart> parts;
    parts.reserve(format.parts.size());
    std::size_t values = 0;
    for (const HirFormatPart& part : format.parts) {
        if (const auto* literal = part.get_if<HirFormatPart::Literal>()) {
            parts.emplace_back(CanonicalFormatPart::Literal{SharedBytes(std::string_view(literal->text))});
        } else {
            const HirExpr& value = *part.get_if<HirFormatPart::Expr>()->expr;
            if (auto lowered = lower_expr(value); !lowered) return lowered;
            // The flag is settled from the static type here, so nothing has to be emitted between
            // the values as lower_host_call does for printing.
            parts.emplace_back(CanonicalFormatPart::Value{context_.prints_unsigned(value.ty)});
            ++values;
        }
    }
    auto count = count32(values, expr.span);
    if (!count) return std::unexpected(std::move(count.error()));
    emit(Op::Format{std::move(parts), *count}, expr.span.line, expr.span.col);
    return {};
}

// `?`: the operand, then the unwrap that leaves for the error path, which runs the cleanups.
Lowered BodyBuilder::lower_try(const HirExpr& expr) {
    const auto& attempt = *expr.kind.get_if<HirExprKind::Try>();
    // The operand must be complete before the unwrap. On success execution simply goes on with the
    // next instruction; no jump round the error path is needed, because that path is emitted after
    // the end of the body.
    if (auto lowered = lower_expr(*attempt.operand); !lowered) return lowered;
    const Label error_path = label();
    emit_to(PatchKind::ResultUnwrap, error_path, Op::ResultUnwrap{kTargetPlaceholder, attempt.ok, attempt.err},
            expr.span.line, expr.span.col);
    // The unwind stack is copied, since it will have changed by the time finish emits the path.
    // The cleanups are held by pointer, so the tree being lowered must stay alive until finish has
    // run.
    deferred_.push_back(DeferredError{&attempt.cleanups, unwind_, error_path, expr.span.line, expr.span.col});
    return {};
}

Lowered BodyBuilder::lower_closure(const HirExpr& expr) {
    const auto& closure = *expr.kind.get_if<HirExprKind::Closure>();
    // The captured locals belong to the enclosing body, so they are marked on each lowering,
    // including when the closure's own code was compiled earlier and is reused.
    for (const auto& capture : closure.captures) mark_shared(capture.local);

    // The same closure can be lowered more than once within one instance, for example in cleanup
    // code repeated at several exits, and then shares one compiled body. In another instance of
    // the function its types may differ, so the instance is part of the key.
    const auto key = std::make_pair(context_.current_instance, closure.id);
    auto known = context_.closure_positions.find(key);
    if (known == context_.closure_positions.end()) {
        // The first compilation takes the closure's own id as its position and later ones take
        // numbers from the end. With a bound of 5, closure 2 is placed at 2 for the first
        // instance, at 5 for the second and at 6 for the third, if no other closure takes a number
        // in between.
        const bool id_taken = context_.closures.contains(closure.id.value);
        const std::uint32_t position = id_taken ? context_.next_extra_position++ : closure.id.value;
        known = context_.closure_positions.emplace(key, position).first;
        // Parameters come first and captures after them; the drop code below relies on this order
        // to cut the captures out by position. Captures keep the ids they have in the enclosing
        // body, so the closure's code can name them unchanged.
        std::vector<HirLocal> locals;
        locals.reserve(closure.params.size() + closure.captures.size());
        locals.insert(locals.end(), closure.params.begin(), closure.params.end());
        for (const auto& capture : closure.captures) {
            HirLocal local;
            local.name = "capture#" + std::to_string(capture.local.value);
            local.span = capture.span;
            local.id = capture.local;
            local.ty = capture.ty;
            // A capture can be changed from inside only when it was taken as a mutable borrow.
            local.is_mutable = capture.mode == quarn_ast::CaptureMode::BorrowMut;
            local.parameter = false;
            locals.push_back(std::move(local));
        }
        // Held before the body is compiled: a closure inside it takes the next position.
        context_.closures.emplace(position, CanonicalBytecodeClosure{quarn_hir::ClosureId{position}, closure.params, {},
                                                                     expr.span, {}, false});
        // The body ends in Return like that of a function. While it is compiled, the enclosing
        // builder stays as it is and goes on afterwards.
        auto body = context_.lower_body(closure.body, locals, Op::Return{});
        if (!body) return std::unexpected(std::move(body.error()));
        if (!closure.drops.empty()) {
            // The drop code sees the captures only.
            const std::vector<HirLocal> captured(locals.begin() + static_cast<std::ptrdiff_t>(closure.params.size()),
                                                 locals.end());
            auto drops = context_.lower_body(closure.drops, captured, Op::Return{});
            if (!drops) return std::unexpected(std::move(drops.error()));
            // Drop code is kept apart under its owner's position, because its own number in the
            // closure table is known only once every closure has been placed.
            context_.closure_drops.emplace(position, std::move(*drops));
        }
        // The entry is looked up again by position, since compiling the body may have added other
        // closures to the table.
        context_.closures.at(position).body = std::move(*body);
    }
    // This runs for reused closures too: the code is shared, but each evaluation creates its own
    // closure value. `known` dates from before the body was compiled and nested closures insert
    // into the same table, so that table must keep its iterators valid on insertion.
    emit(Op::MakeClosure{closure.captures, quarn_hir::ClosureId{known->second}}, expr.span.line, expr.span.col);
    return {};
}

// Does two things at once: it describes the place in `base` and `projections`, and it emits code
// for the parts known only at run time. The caller must emit the instruction that uses the
// description straight afterwards, while those values are on top of the stack.
Lowered BodyBuilder::lower_place_operands(const HirPlace& place, CanonicalPlaceBase& base,
                                          std::vector<CanonicalProjection>& projections) {
    switch (place.base.tag()) {
        case HirPlaceBase::Tag::Local: {
            const LocalId local = place.base.get_if<HirPlaceBase::Local>()->local;
            grow_slots(local);
            base = CanonicalPlaceBase::Local{local};
            break;
        }
        case HirPlaceBase::Tag::Global:
            base = CanonicalPlaceBase::Global{place.base.get_if<HirPlaceBase::Global>()->symbol};
            break;
        case HirPlaceBase::Tag::Expr: {
            // The pointer is pushed before any index, so it lies beneath them. The flag in the
            // Stack base says whether dereferencing it yields a borrow, which depends on the
            // pointer's type.
            const HirExpr& pointer = *place.base.get_if<HirPlaceBase::Expr>()->expr;
            if (auto lowered = lower_expr(pointer); !lowered) return lowered;
            base = CanonicalPlaceBase::Stack{quarn_interp::dereferences_to_borrow(context_.program, pointer.ty)};
            break;
        }
    }
    projections.clear();
    projections.reserve(place.projections.size());
    for (const HirProjection& projection : place.projections) {
        if (const auto* field = projection.get_if<HirProjection::Field>()) {
            projections.emplace_back(CanonicalProjection::Field{field->field, field->ty, field->offset});
        } else if (const auto* payload = projection.get_if<HirProjection::EnumPayload>()) {
            projections.emplace_back(
                CanonicalProjection::Payload{payload->variant, payload->index, payload->ty, payload->offset});
        } else {
            const auto& index = *projection.get_if<HirProjection::Index>();
            // Index values are pushed in the order of the projections, and each StackIndex stands
            // for one of them. For a pointer base p followed by [i], a field and [j], the stack
            // receives p, i, j, while the field needs no value. Changing either order alone would
            // pair indexes with the wrong step.
            if (auto lowered = lower_expr(*index.index); !lowered) return lowered;
            // The projection carries the index expression's own position, which can differ from
            // that of the ResolvePlace instruction holding it.
            projections.emplace_back(CanonicalProjection::StackIndex{index.element, index.stride,
                                                                     context_.index_is_signed(index.index->ty),
                                                                     index.index->span.line, index.index->span.col});
        }
    }
    return {};
}

// Place operands, then RESOLVE_PLACE at `line`:`column`.
Lowered BodyBuilder::lower_shared(const HirExpr& expr) {
    // Works like lower_expr, except that locals, globals and places are read without the apart
    // flag, so the result may share cells with its source. It suits consumers that merely look at
    // the value: Length, and a match that makes its own copies of the payloads.
    const std::uint64_t line = expr.span.line;
    const std::uint64_t column = expr.span.col;
    if (const auto* local = expr.kind.get_if<HirExprKind::Local>()) {
        grow_slots(local->local);
        emit(Op::LoadLocal{local->local, expr.ownership}, line, column);
        return {};
    }
    if (const auto* global = expr.kind.get_if<HirExprKind::Global>()) {
        emit(Op::LoadGlobal{global->symbol, expr.ownership}, line, column);
        return {};
    }
    if (const auto* read = expr.kind.get_if<HirExprKind::Read>()) {
        if (auto lowered = lower_resolve(read->place, line, column); !lowered) return lowered;
        emit(Op::ReadPlace{expr.ownership, false}, line, column);
        return {};
    }
    // Anything else is no direct read of a place, so there is no copy to save and the usual
    // lowering applies.
    return lower_expr(expr);
}

// Serves borrowing matches. The expression must be a local, a global or a Read; lower_match makes
// sure of that with reads_a_place before it calls.
Lowered BodyBuilder::lower_place_borrow(const HirExpr& expr, bool is_mutable) {
    const std::uint64_t line = expr.span.line;
    const std::uint64_t column = expr.span.col;
    if (const auto* local = expr.kind.get_if<HirExprKind::Local>()) {
        // mark_shared also grows the slots, so no separate grow_slots is needed on this branch.
        mark_shared(local->local);
        emit(Op::ResolvePlace{std::vector<CanonicalProjection>{}, CanonicalPlaceBase::Local{local->local}}, line, column);
    } else if (const auto* global = expr.kind.get_if<HirExprKind::Global>()) {
        emit(Op::ResolvePlace{std::vector<CanonicalProjection>{}, CanonicalPlaceBase::Global{global->symbol}}, line,
             column);
    } else {
        // The Read alternative is taken without a test, which rests on the precondition above:
        // another kind of expression would make this a null dereference.
        const HirPlace& place = expr.kind.get_if<HirExprKind::Read>()->place;
        if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) mark_shared(local->local);
        if (auto lowered = lower_resolve(place, line, column); !lowered) return lowered;
    }
    emit(Op::BorrowPlace{is_mutable}, line, column);
    return {};
}

// Both halves matter: a value that is moved out leaves no second owner to keep apart, and types
// for which reads_apart is false can take the plain load.
bool BodyBuilder::copies_apart(const HirExpr& expr) const {
    return expr.ownership == quarn_hir::OwnershipAction::Copy && quarn_interp::reads_apart(context_.program, expr.ty);
}

Lowered BodyBuilder::lower_resolve(const HirPlace& place, std::uint64_t line, std::uint64_t column) {
    CanonicalPlaceBase base;
    std::vector<CanonicalProjection> projections;
    // The operands have to be on the stack before ResolvePlace, and `base` gets its value inside
    // this call, so the two steps cannot be swapped.
    if (auto lowered = lower_place_operands(place, base, projections); !lowered) return lowered;
    emit(Op::ResolvePlace{std::move(projections), base}, line, column);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Statements

Lowered BodyBuilder::lower_block(const std::vector<HirStatement>& statements) {
    // A block opens no scope at this level: locals are told apart by id across the whole body, and
    // their cleanup stands as explicit statements in the tree.
    for (const HirStatement& statement : statements) {
        if (auto lowered = lower_statement(statement); !lowered) return lowered;
    }
    return {};
}

Lowered BodyBuilder::lower_cleanups(const std::vector<HirBlock>& cleanups) {
    // The blocks run in the order listed, which is part of what the tree says about this exit;
    // nothing is sorted or reversed here.
    for (const HirBlock& block : cleanups) {
        if (auto lowered = lower_block(block.statements); !lowered) return lowered;
    }
    return {};
}

// A block that one RunDeferred names is compiled where it stands; one that several name is
// compiled once, after the main code, and this exit goes there and comes back (SharedDeferred).
Lowered BodyBuilder::lower_run_deferred(const HirStatement::RunDeferred& run) {
    const std::uint32_t id = run.id.value;
    const auto& deferred = context_.deferred;
    // Tested before the run count is used, so a bad id is reported at the position of the
    // statement that names it.
    if (id >= deferred.size() || deferred[id] == nullptr) {
        return std::unexpected(failure(kInternal, run.span, "deferred block is not in the program"));
    }
    if (id >= context_.deferred_runs.size() || context_.deferred_runs[id] < 2) return lower_block(deferred[id]->body);
    // taking_exits_ maps a block's id to its copy in shared_ that is not finished yet. The first
    // exit creates that copy, and later ones join it until lower_shared_deferred removes the
    // entry.
    auto open = taking_exits_.find(id);
    if (open == taking_exits_.end()) {
        const auto selector = static_cast<std::uint32_t>(selectors_.size());
        // A block compiled a second time keeps the selector of its first copy: try_emplace returns
        // the existing number and ignores the new one. One slot per block is enough even with
        // several copies.
        const std::uint32_t number = selectors_.try_emplace(id, selector).first->second;
        shared_.push_back(SharedDeferred{id, number, label(), {}, deferred[id]->span});
        open = taking_exits_.emplace(id, shared_.size() - 1).first;
    }
    const std::size_t index = open->second;
    const Label back = label();
    shared_[index].continuations.push_back(back);
    // Exits are numbered by their place in the list, from 0: the third exit to join stores 2. The
    // dispatch relies on these numbers being the indexes of `continuations`.
    const auto number = static_cast<std::int64_t>(shared_[index].continuations.size() - 1);
    emit(Op::ConstI64{number}, run.span.line, run.span.col);
    emit_selector_use(Op::StoreLocal{LocalId{}}, shared_[index].selector, run.span);
    emit_to(PatchKind::Jump, shared_[index].entry, Op::Jump{}, run.span.line, run.span.col);
    // Bound right after the jump, so the dispatch returns to whatever follows this exit in the
    // main code.
    mark(back);
    return {};
}

// The statements of shared block `index`, then the dispatch back to its exits. An exit met
// after this point starts a new copy of the block.
Lowered BodyBuilder::lower_shared_deferred(std::size_t index) {
    // The id is copied and the entry is indexed anew after each step, since lowering the body may
    // append to shared_ and leave an earlier reference dangling.
    const std::uint32_t id = shared_[index].id;
    mark(shared_[index].entry);
    if (auto lowered = lower_block(context_.deferred[id]->body); !lowered) return lowered;
    // The copy closes only after its body is lowered, so an exit found inside the body is still
    // included. It must close before the dispatch is built, as a continuation added later would
    // have no branch leading to it.
    taking_exits_.erase(id);
    emit_selector_dispatch(shared_[index], 0, shared_[index].continuations.size());
    return {};
}

// Jumps to the continuation of the exit whose number, in [low, high), the selector holds: a
// binary search by `<`, so a block with n exits costs log n tests to leave.
void BodyBuilder::emit_selector_dispatch(const SharedDeferred& block, std::size_t low, std::size_t high) {
    const std::uint64_t line = block.span.line;
    const std::uint64_t column = block.span.col;
    // A range of one needs no test, so a block with a single exit ends in a plain jump. The range
    // is not empty at the start, because a shared block is created together with its first
    // continuation.
    if (high - low <= 1) {
        emit_to(PatchKind::Jump, block.continuations.at(low), Op::Jump{}, line, column);
        return;
    }
    // With three exits the first middle is 1: a selector below 1 goes to exit 0, otherwise the
    // range [1, 3) is split at 2, which leads to exit 1 or exit 2. Both halves are non-empty for a
    // range of two or more, so the recursion ends.
    const std::size_t middle = low + (high - low) / 2;
    const Label upper = label();
    emit_selector_use(Op::LoadLocal{LocalId{}, quarn_hir::OwnershipAction::Copy}, block.selector, block.span);
    emit(Op::ConstI64{static_cast<std::int64_t>(middle)}, line, column);
    emit(Op::Binary{CanonicalOperandType::of_integer(quarn_hir::IntegerType::I64), quarn_ast::BinOp::Lt}, line, column);
    // A false result means the selector is at or above `middle`, so that half lies behind the
    // label, while the lower half follows directly.
    emit_to(PatchKind::JumpIfFalse, upper, Op::JumpIfFalse{}, line, column);
    emit_selector_dispatch(block, low, middle);
    mark(upper);
    emit_selector_dispatch(block, middle, high);
}

void BodyBuilder::emit_selector_use(CanonicalOpcode opcode, std::uint32_t selector, quarn_ast::Span span) {
    // Remembers the instruction and the selector it stands for, so that place_selectors can find
    // each load and store again. A selector access emitted without this would keep the default
    // slot and hit a real local.
    selector_uses_.emplace_back(emit(std::move(opcode), span.line, span.col), selector);
}

// The selectors take the slots after every local of the body, known only once it is compiled.
Lowered BodyBuilder::place_selectors() {
    if (selectors_.empty()) return {};
    // With 5 local slots and two selectors, the selectors get slots 5 and 6 and the body has 7.
    // Running this any earlier could hand a selector a slot that a later local also claims.
    const std::uint64_t first = local_kinds_.size();
    if (first + selectors_.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(failure(kInternal, kNoPosition, "bytecode slot count exceeds 32 bits"));
    }
    // Selector slots are Plain because no source construct can borrow or capture them.
    local_kinds_.resize(first + selectors_.size(), LocalKind::Plain);
    for (const auto& [instruction, selector] : selector_uses_) {
        const LocalId slot{static_cast<std::uint32_t>(first + selector)};
        CanonicalOpcode& opcode = instructions_.at(instruction).opcode;
        if (auto* load = opcode.get_if<Op::LoadLocal>()) {
            load->local = slot;
        } else if (auto* store = opcode.get_if<Op::StoreLocal>()) {
            store->local = slot;
        } else {
            return std::unexpected(failure(kInternal, kNoPosition, "deferred block selector use is no local access"));
        }
    }
    return {};
}

Lowered BodyBuilder::lower_statement(const HirStatement& statement) {
    // Statements leave the operand stack as they found it; whatever their expressions push is
    // consumed by a store, a Pop, a test or a Return.
    switch (statement.tag()) {
        case HirStatement::Tag::Let: {
            const auto& let = *statement.get_if<HirStatement::Let>();
            grow_slots(let.local);
            if (auto lowered = lower_expr(let.value); !lowered) return lowered;
            emit(Op::StoreLocal{let.local}, let.span.line, let.span.col);
            return {};
        }
        case HirStatement::Tag::Assign: {
            const auto& assign = *statement.get_if<HirStatement::Assign>();
            // The new value is computed while the old one is still in place, so an assignment such
            // as x = f(x) can read it.
            if (auto lowered = lower_expr(assign.value); !lowered) return lowered;
            if (auto lowered = lower_resolve(assign.place, assign.place.span.line, assign.place.span.col); !lowered) {
                return lowered;
            }
            // The cleanup of the old value runs between resolving the place and storing into it.
            // It works with the new value and the resolved place both pending, so its statements
            // must leave them untouched.
            if (assign.cleanup) {
                if (auto lowered = lower_block(assign.cleanup->statements); !lowered) return lowered;
            }
            emit(Op::StorePlace{}, assign.span.line, assign.span.col);
            return {};
        }
        case HirStatement::Tag::Expr: {
            const auto& expr = statement.get_if<HirStatement::Expr>()->expr;
            if (auto lowered = lower_expr(expr); !lowered) return lowered;
            emit(Op::Pop{}, expr.span.line, expr.span.col);
            return {};
        }
        case HirStatement::Tag::Return: {
            const auto& ret = *statement.get_if<HirStatement::Return>();
            if (ret.value) {
                if (auto lowered = lower_expr(*ret.value); !lowered) return lowered;
            } else {
                // Return takes a value in each case, so a bare return supplies unit.
                emit(Op::ConstUnit{}, ret.span.line, ret.span.col);
            }
            // The result is computed before the cleanups, since it may read locals that they drop.
            // The iterations and matches still open are closed after the cleanups, which may use
            // the bindings of an arm.
            if (auto lowered = lower_cleanups(ret.cleanups); !lowered) return lowered;
            emit_unwind(0, ret.span.line, ret.span.col);
            emit(Op::Return{}, ret.span.line, ret.span.col);
            return {};
        }
        case HirStatement::Tag::If: return lower_if(*statement.get_if<HirStatement::If>());
        case HirStatement::Tag::While: return lower_while(*statement.get_if<HirStatement::While>());
        case HirStatement::Tag::For: return lower_for(*statement.get_if<HirStatement::For>());
        case HirStatement::Tag::Match: return lower_match(*statement.get_if<HirStatement::Match>());
        case HirStatement::Tag::Defer: return {};  // its body is compiled where it runs
        case HirStatement::Tag::RunDeferred: return lower_run_deferred(*statement.get_if<HirStatement::RunDeferred>());
        case HirStatement::Tag::Break: {
            const auto& jump = *statement.get_if<HirStatement::Break>();
            return lower_jump_out(true, jump.cleanups, jump.span);
        }
        case HirStatement::Tag::Continue: {
            const auto& jump = *statement.get_if<HirStatement::Continue>();
            return lower_jump_out(false, jump.cleanups, jump.span);
        }
    }
    throw std::logic_error("invalid statement kind");
}

Lowered BodyBuilder::lower_if(const HirStatement::If& statement) {
    const Label otherwise = label();
    const Label end = label();
    if (auto lowered = lower_expr(statement.condition); !lowered) return lowered;
    // Carries the position of the condition, while the jump over the else branch carries that of
    // the whole statement.
    emit_to(PatchKind::JumpIfFalse, otherwise, Op::JumpIfFalse{}, statement.condition.span.line,
            statement.condition.span.col);
    if (auto lowered = lower_block(statement.then_body); !lowered) return lowered;
    emit_to(PatchKind::Jump, end, Op::Jump{}, statement.span.line, statement.span.col);
    // Without an else branch both labels land on the same instruction, and the jump above simply
    // goes to the next one.
    mark(otherwise);
    if (statement.else_body) {
        if (auto lowered = lower_block(*statement.else_body); !lowered) return lowered;
    }
    mark(end);
    return {};
}

Lowered BodyBuilder::lower_while(const HirStatement::While& statement) {
    const Label top = label();
    const Label end = label();
    // The top lies before the condition, so the jump back and a `continue` both test it again.
    mark(top);
    if (auto lowered = lower_expr(statement.condition); !lowered) return lowered;
    emit_to(PatchKind::JumpIfFalse, end, Op::JumpIfFalse{}, statement.condition.span.line,
            statement.condition.span.col);
    // Both depths are the current height, because a while loop keeps nothing open that an exit
    // would have to close. A break inside a match within the loop therefore closes that match and
    // nothing further out.
    loops_.push_back(LoopRecord{top, end, unwind_.size(), unwind_.size()});
    auto lowered = lower_block(statement.body);
    // Popped before the result is checked, so the record goes away on failure as well.
    loops_.pop_back();
    if (!lowered) return lowered;
    emit_to(PatchKind::Jump, top, Op::Jump{}, statement.span.line, statement.span.col);
    mark(end);
    return {};
}

Lowered BodyBuilder::lower_for(const HirStatement::For& statement) {
    const std::uint64_t line = statement.span.line;
    const std::uint64_t column = statement.span.col;
    const LocalId item = statement.item.id;
    grow_slots(item);
    // The iterable is lowered before the loop is recorded, so an exit inside it does not try to
    // end an iteration that has not begun.
    if (auto lowered = lower_expr(statement.iterable); !lowered) return lowered;
    const Label head = label();
    const Label end = label();
    // An item that is a struct, enum or array is a copy of the element, like any other read.
    const bool apart = quarn_interp::reads_apart(context_.program, statement.item.ty);
    // Both IterBegin and IterNext leave for `end`, where the IterEnd stands, so a loop that is
    // over at once and one that runs out are closed by the same instruction.
    emit_to(PatchKind::IterBegin, end, Op::IterBegin{kTargetPlaceholder, item, apart}, line, column);
    unwind_.push_back(UnwindAction::iter_end(item));
    // The depth is taken after the push, so neither break nor continue emits an IterEnd. A
    // continue needs the iteration to go on, and a break lands on the IterEnd at `end`; taking the
    // depth before the push would end the iteration twice. A return inside the body does emit it,
    // through emit_unwind(0).
    loops_.push_back(LoopRecord{head, end, unwind_.size(), unwind_.size()});
    mark(head);
    emit_to(PatchKind::IterNext, end, Op::IterNext{kTargetPlaceholder, item}, line, column);
    if (auto lowered = lower_block(statement.body); !lowered) return lowered;
    emit_to(PatchKind::Jump, head, Op::Jump{}, line, column);
    loops_.pop_back();
    mark(end);
    emit(Op::IterEnd{item}, line, column);
    // Dropped after the closing IterEnd, from where on an exit has nothing of this loop left to
    // close.
    unwind_.pop_back();
    return {};
}

Lowered BodyBuilder::lower_match(const HirStatement::Match& statement) {
    // A match that would take the payloads of a value copied out of a place reads the value
    // still sharing its cells and binds copies of the payloads.
    const HirExpr& scrutinee = statement.scrutinee;
    // `copies` also goes into the MatchDispatch below. The two belong together: the unshared
    // reading of the value is given up only because the dispatch is told to copy the payloads it
    // binds.
    const bool copies = statement.mode == quarn_ast::MatchMode::Move && copies_apart(scrutinee);
    // A borrowing match of a place borrows the place itself, so that the arm's bindings borrow
    // the payload cells of the matched value, never those of a copy.
    const bool borrows = statement.mode != quarn_ast::MatchMode::Move && quarn_interp::reads_a_place(scrutinee);
    const auto lower_scrutinee = [&]() -> Lowered {
        if (borrows) return lower_place_borrow(scrutinee, statement.mode == quarn_ast::MatchMode::BorrowMut);
        return copies ? lower_shared(scrutinee) : lower_expr(scrutinee);
    };
    if (auto lowered = lower_scrutinee(); !lowered) return lowered;
    std::vector<Label> arms;
    arms.reserve(statement.arms.size());
    // The labels are made before the dispatch because its patches name them, although the arms are
    // emitted and marked after it.
    for (std::size_t i = 0; i < statement.arms.size(); ++i) arms.push_back(label());
    const Label end = label();

    auto arm_count = count32(statement.arms.size(), statement.span);
    if (!arm_count) return std::unexpected(std::move(arm_count.error()));
    std::vector<CanonicalMatchTarget> targets;
    targets.reserve(statement.arms.size());
    for (const auto& arm : statement.arms) {
        CanonicalMatchTarget target;
        target.bindings = arm.bindings;
        // An arm without a pattern leaves `variant` as it was initialised, which is how the
        // dispatch can tell it from an arm that names one.
        if (arm.pattern) target.variant = arm.pattern->variant;
        targets.push_back(std::move(target));
    }
    const std::uint64_t dispatch =
        emit(Op::MatchDispatch{std::move(targets), statement.mode, copies}, statement.span.line, statement.span.col);
    // One instruction needs a target per arm, so the patches are added by hand with the arm's
    // number, where emit_to would record a single one.
    for (std::uint32_t i = 0; i < *arm_count; ++i) {
        patches_.push_back(Patch{PatchKind::MatchTarget, i, dispatch, arms[i]});
    }

    for (std::size_t i = 0; i < statement.arms.size(); ++i) {
        const auto& arm = statement.arms[i];
        mark(arms[i]);
        for (const HirLocal& binding : arm.bindings) grow_slots(binding.id);
        // The entry exists for the length of one arm, so a return, break or `?` inside it restores
        // the match before leaving. It is pushed anew for each arm, as only one arm runs.
        unwind_.push_back(UnwindAction::match_restore());
        if (auto lowered = lower_block(arm.body); !lowered) return lowered;
        // The normal end of the arm restores the match itself; the entry is popped after that, so
        // the next arm starts at the same depth as this one.
        emit(Op::MatchRestore{}, arm.span.line, arm.span.col);
        unwind_.pop_back();
        emit_to(PatchKind::Jump, end, Op::Jump{}, arm.span.line, arm.span.col);
    }
    mark(end);
    return {};
}

Lowered BodyBuilder::lower_jump_out(bool is_break, const std::vector<HirBlock>& cleanups, quarn_ast::Span span) {
    if (loops_.empty()) {
        return std::unexpected(
            failure(kInternal, span, is_break ? "break has no loop target" : "continue has no loop target"));
    }
    // Copied, since the cleanups may contain loops of their own, whose records go into the same
    // container and could move this one.
    const LoopRecord loop = loops_.back();
    if (auto lowered = lower_cleanups(cleanups); !lowered) return lowered;
    // For a break in a match arm inside a for loop, the stack holds two actions and the loop's
    // depth is 1, so one MatchRestore is emitted and the jump follows. The cleanups come first
    // because they may still use the arm's bindings.
    emit_unwind(is_break ? loop.break_depth : loop.continue_depth, span.line, span.col);
    emit_to(PatchKind::Jump, is_break ? loop.break_label : loop.continue_label, Op::Jump{}, span.line, span.col);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The project

std::expected<CanonicalBytecodeProject, Diagnostic> lower_concrete_project_to_bytecode(
    const ConcreteHirProject& project) {
    // The default level is 1, which turns constant folding on.
    return lower_concrete_project_to_bytecode_at_level(project, 1);
}

std::expected<CanonicalBytecodeProject, Diagnostic> lower_concrete_project_to_bytecode_at_level(
    const ConcreteHirProject& project, std::uint8_t level) {
    const auto& concrete = project.program;
    LoweringContext context(concrete.program, concrete.functions, level);
    // Both tables must be ready before the first body is lowered, as lower_run_deferred reads them
    // to choose between inline code and a shared block.
    context.deferred = quarn_hir::executable::deferred_blocks(concrete);
    context.deferred_runs = deferred_run_counts(concrete, context.deferred.size());

    CanonicalBytecodeProject out;
    out.functions.reserve(concrete.functions.size());
    // Extra closure positions start above each id in use, so a closure compiled again cannot take
    // the place of one that has yet to be compiled.
    context.next_extra_position = closure_id_bound(concrete);
    for (const auto& function : concrete.functions) {
        // Shifting by one keeps 0 for the entry, so closures of the entry and of the first
        // function never share a key in closure_positions.
        context.current_instance = function.id.value + 1;
        std::vector<HirLocal> locals;
        locals.reserve(function.params.size() + function.locals.size());
        locals.insert(locals.end(), function.params.begin(), function.params.end());
        locals.insert(locals.end(), function.locals.begin(), function.locals.end());
        // Local ids have meaning within one body, so the set is rebuilt for each function; entries
        // left from the previous one would refer to unrelated locals.
        context.open_locals = quarn_interp::OpenLocalSet{};
        context.open_locals.add_body(function.body);
        auto body = context.lower_body(function.body, locals, Op::Return{});
        if (!body) return std::unexpected(std::move(body.error()));
        CanonicalBytecodeFunction compiled;
        compiled.instance = function.id;
        compiled.symbol = function.symbol;
        compiled.type_args = function.type_args;
        compiled.params = function.params;
        compiled.body = std::move(*body);
        // A declaration goes through the same steps as a definition and is told apart by this
        // flag, not by a missing body.
        compiled.external = function.declaration_only;
        compiled.convention = function.convention;
        compiled.span = function.span;
        out.functions.push_back(std::move(compiled));
    }

    // The entry: each initialiser as an expression statement, then the top-level statements.
    // The index of each initialiser's closing POP is recorded as it is emitted, so that exactly
    // that instruction becomes the global's store, whatever POPs the initialiser's own code
    // (drop glue, say) contains.
    context.current_instance = 0;
    context.open_locals = quarn_interp::OpenLocalSet{};
    context.open_locals.add_body(concrete.entry);
    // The initialisers are compiled into the entry's own body, so the locals they open count
    // together with those of the top-level statements.
    for (const auto& global : concrete.globals) {
        if (global.initializer) context.open_locals.add_expr(*global.initializer);
    }
    // No locals are passed in; the slots of the entry grow as its code names them.
    BodyBuilder entry(context, {});
    std::vector<std::pair<const quarn_hir::executable::HirGlobal*, std::uint64_t>> boundaries;
    // Globals without an initialiser hold their zero values before any initialiser runs.
    for (const auto& global : concrete.globals) {
        if (global.initializer) continue;
        const auto zero = quarn_hir::executable::zero_value(concrete.program, global.ty, global.span);
        // A type for which no zero value is available gets no code here, so its global has no
        // store among the boundaries either.
        if (!zero) continue;
        if (auto lowered = entry.lower_expr(*zero); !lowered) return std::unexpected(std::move(lowered.error()));
        // Pop and StoreGlobal each take one value from the stack, so this placeholder can be
        // exchanged later without disturbing anything around it.
        boundaries.emplace_back(&global, entry.emit(Op::Pop{}, global.span.line, global.span.col));
    }
    // Runs in the order of declaration, so the code of a later initialiser comes after the stores
    // of the earlier ones.
    for (const auto& global : concrete.globals) {
        if (!global.initializer) continue;
        if (auto lowered = entry.lower_expr(*global.initializer); !lowered) {
            return std::unexpected(std::move(lowered.error()));
        }
        boundaries.emplace_back(&global,
                                entry.emit(Op::Pop{}, global.initializer->span.line, global.initializer->span.col));
    }
    if (auto lowered = entry.lower_block(concrete.entry); !lowered) return std::unexpected(std::move(lowered.error()));
    std::vector<std::uint64_t> index_map;
    // The entry ends in Halt where the other bodies end in Return. It is also the one body that
    // asks for the index map, because its boundaries were noted before folding.
    auto entry_body = entry.finish(Op::Halt{}, &index_map);
    if (!entry_body) return std::unexpected(std::move(entry_body.error()));
    out.entry = std::move(*entry_body);

    for (const auto& [global, old_index] : boundaries) {
        const std::uint64_t index = old_index < index_map.size() ? index_map[old_index] : old_index;
        // Confirms that the mapped position still holds the Pop that was recorded; overwriting
        // something else would lose an instruction and leave a global unset.
        if (index >= out.entry.instructions.size() || !out.entry.instructions[index].opcode.is<Op::Pop>()) {
            return std::unexpected(failure(kInternal, global->span, "global initializer boundary missing"));
        }
        // One instruction replaces another at the same index, so the jump targets already resolved
        // stay right.
        out.entry.instructions[index].opcode = Op::StoreGlobal{global->symbol};
    }

    // The table is indexed by ClosureId. A closure inside a function that has no instance (one
    // nobody calls) is never compiled, so its id leaves a gap: that position holds an empty entry
    // (no instructions), which no MAKE_CLOSURE names and the listing leaves out.
    out.closures.reserve(context.closures.size());
    // Relies on the table handing out its positions in ascending order, because each closure has
    // to land at the index equal to its position.
    for (auto& [position, closure] : context.closures) {
        // With closures at 0 and 3, empty entries fill 1 and 2 before the second one is added.
        // Without them MakeClosure's number would pick the wrong entry.
        while (out.closures.size() < position) {
            CanonicalBytecodeClosure empty;
            empty.closure = quarn_hir::ClosureId{static_cast<std::uint32_t>(out.closures.size())};
            out.closures.push_back(std::move(empty));
        }
        out.closures.push_back(std::move(closure));
    }
    // The drop codes follow every closure, each named by the closure that owns the values.
    for (auto& [owner, drops] : context.closure_drops) {
        // The next free index is read before the push, and becomes both the code's own id and the
        // `drops` link in its owner. The owner is reached by index and not by reference, since the
        // push may move the entries.
        const auto position = static_cast<std::uint32_t>(out.closures.size());
        CanonicalBytecodeClosure code;
        code.closure = quarn_hir::ClosureId{position};
        code.body = std::move(drops);
        code.span = out.closures[owner].span;
        code.is_drop_code = true;
        out.closures[owner].drops = position;
        out.closures.push_back(std::move(code));
    }

    out.globals.reserve(concrete.globals.size());
    for (const auto& global : concrete.globals) out.globals.push_back(CanonicalGlobal{global.symbol, global.span});
    out.program = concrete.program;
    out.symbol_names = project.symbol_names;
    return out;
}

}  // namespace quarn_compiler::canonical
