#include "quarn_vm/expression_steps.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <iterator>
#include <span>
#include <string_view>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_interp/host_fast.hpp"
#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/host_fast.hpp"

namespace quarn_vm::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using Op = CanonicalOpcode;
using OpKind = ExprOp::Kind;
using Kind = VmValue::Kind;
namespace host_fast = quarn_interp::host_fast;

// The most values a statement holds at once, its most operations, and a path's most projections.
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxOps = 32;
constexpr std::size_t kMaxPath = 8;
// The most paths of a statement or loop round whose cells are kept for later reads and stores
// of the same path (a place more is spare: never looked at again).
constexpr std::uint8_t kMaxCached = 8;
// The most paths whose cells a loop remembers.
constexpr std::size_t kMaxRemembered = 32;
// The most lists whose cells a loop remembers.
constexpr std::size_t kMaxRememberedLists = 8;
// The most operations of a whole loop.
constexpr std::size_t kMaxLoopOps = 256;

// ---- Decoding.

// A value the statement has pushed, as the decoder follows it.
struct Entry {
    std::size_t producer = 0;  // the operation that pushes it
    bool local = false;        // pushed by a Local operation (which a host argument may take over)
    bool truth = false;        // a comparison's result
    // For `local + constant` or `local - constant` of `int` pushed by a Local operation and the
    // operator right after it: the Local operation (a list index reads both itself); else npos.
    std::size_t offset_local = kNone;
    static constexpr std::size_t kNone = ~std::size_t{0};
};

// Whether a direct call of `instance` with `argc` arguments passes every check of a function
// entry but the nesting limit.
bool enterable(const CanonicalBytecodeProject& project, std::uint32_t instance, std::uint32_t argc) {
    if (instance >= project.functions.size()) return false;
    const auto& function = project.functions[instance];
    if (function.instance.value != instance || function.external ||
        function.convention == quarn_ast::CallConvention::C || function.params.size() != argc) {
        return false;
    }
    return std::all_of(function.params.begin(), function.params.end(),
                       [&](const auto& param) { return param.id.value < function.body.slots; });
}

struct Decoder {
    const CanonicalBytecodeProject& project;
    const CanonicalBytecodeBody& body;
    std::vector<ExprOp> ops;
    std::vector<bool> dropped;  // operations a host argument took over
    std::vector<Entry> stack;
    std::size_t work = 0;         // operators, paths, host and memory accesses
    bool reaches = false;         // a path, host or memory access among them

    bool push(ExprOp op, bool local = false, bool truth = false) {
        if (stack.size() >= kMaxDepth || ops.size() >= 2 * kMaxOps) return false;
        stack.push_back(Entry{ops.size(), local, truth});
        ops.push_back(op);
        dropped.push_back(false);
        return true;
    }
    void emit(ExprOp op) {
        ops.push_back(op);
        dropped.push_back(false);
    }
    // The top `n` entries are integers (not comparison results).
    bool integers(std::size_t n) const {
        if (stack.size() < n) return false;
        for (std::size_t i = stack.size() - n; i < stack.size(); ++i) {
            if (stack[i].truth) return false;
        }
        return true;
    }
    // The local slot of the entry `depth` below the top, pushed by a Local operation, which the
    // caller's host or memory access now reads itself; or -1.
    std::int64_t take_local_argument(std::size_t depth) {
        const Entry& entry = stack[stack.size() - 1 - depth];
        if (!entry.local || dropped[entry.producer]) return -1;
        dropped[entry.producer] = true;
        return ops[entry.producer].slot;
    }

    // Whether a RESOLVE_PLACE is of a local's fields and stack indices (none for a bare local),
    // with `indices` set to the number of its stack indices.
    bool plain_path(const Op::ResolvePlace& place, std::size_t& indices) const {
        const auto* base = place.base.get_if<CanonicalPlaceBase::Local>();
        const auto& projections = place.projections.get();
        if (base == nullptr || base->local.value >= body.slots || projections.size() > kMaxPath) return false;
        indices = 0;
        for (const auto& projection : projections) {
            if (projection.get_if<CanonicalProjection::StackIndex>() != nullptr) {
                ++indices;
            } else if (projection.get_if<CanonicalProjection::Field>() == nullptr) {
                return false;
            }
        }
        return true;
    }

    // The path operation `kind` of `place` and its projections, the stack indices taken off the
    // decoder's stack: an index a Local operation pushed is read from its local by the path
    // itself, the others are taken from the scratch values in order.
    void emit_path(OpKind kind, const Op::ResolvePlace& place, std::size_t indices) {
        const auto& projections = place.projections.get();
        std::vector<ExprOp> elements;
        std::size_t next_index = stack.size() - indices;
        std::uint8_t from_scratch = 0;
        for (const auto& projection : projections) {
            if (const auto* field = projection.get_if<CanonicalProjection::Field>()) {
                elements.push_back(ExprOp{OpKind::PathField, 0, 0, 0, field->field.value, 0});
                continue;
            }
            const Entry& entry = stack[next_index++];
            if (entry.local && !dropped[entry.producer]) {
                dropped[entry.producer] = true;
                elements.push_back(ExprOp{OpKind::PathLocalIndex, 0, 0, 0, ops[entry.producer].slot, 0});
            } else if (entry.offset_local != Entry::kNone && !dropped[entry.producer] &&
                       !dropped[entry.offset_local]) {
                // `local ± constant`: the index adds the constant itself (`value`), checked for
                // `int`, wrapped to `width` bits for a sized type (`op` the spare bits above).
                dropped[entry.producer] = true;
                dropped[entry.offset_local] = true;
                const ExprOp& plus = ops[entry.producer];
                const auto constant = static_cast<std::uint64_t>(plus.value);
                const auto offset =
                    static_cast<std::int64_t>(static_cast<BinOp>(plus.op) == BinOp::Add ? constant : 0 - constant);
                const auto spare = static_cast<std::uint8_t>(plus.width == 0 ? 0 : 64 - plus.width);
                elements.push_back(ExprOp{OpKind::PathLocalIndex, spare, plus.width, plus.is_signed,
                                          ops[entry.offset_local].slot, offset});
            } else {
                elements.push_back(ExprOp{OpKind::PathStackIndex, 0, 0, 0, 0, 0});
                ++from_scratch;
            }
        }
        stack.resize(stack.size() - indices);
        const std::uint32_t base = place.base.get_if<CanonicalPlaceBase::Local>()->local.value;
        emit(ExprOp{kind, from_scratch, static_cast<std::uint8_t>(projections.size()), kMaxCached, base, 0});
        for (const ExprOp& element : elements) emit(element);
    }

    // Follows the instructions from `start`: the index after the statement's last instruction,
    // or 0 when they do not form a statement.
    std::size_t run(std::size_t start) {
        const auto& code = body.instructions;
        const std::size_t count = code.size();
        for (std::size_t j = start; j < count; ++j) {
            const auto& node = code[j].opcode;
            if (const auto* load = node.get_if<Op::LoadLocal>()) {
                if (load->action != OwnershipAction::Copy || load->local.value >= body.slots) return 0;
                if (!push(ExprOp{OpKind::Local, 0, 0, 0, load->local.value, 0}, true)) return 0;
                continue;
            }
            if (const auto* constant = node.get_if<Op::ConstI64>()) {
                if (!push(ExprOp{OpKind::Const, 0, 0, 0, 0, constant->value})) return 0;
                continue;
            }
            if (const auto* binary = node.get_if<Op::Binary>()) {
                if (binary->operand_type.kind != CanonicalOperandType::Kind::Integer || !integer_bits_covers(binary->op) ||
                    !integers(2)) {
                    return 0;
                }
                const quarn_hir::IntegerType type = binary->operand_type.integer;
                ExprOp op{OpKind::Binary, static_cast<std::uint8_t>(binary->op), 0, 0, 0, 0};
                if (type != quarn_hir::IntegerType::LegacyInt) {
                    op.width = static_cast<std::uint8_t>(
                        quarn_hir::integer_semantics::integer_width(type, project.program.layout));
                    op.is_signed = quarn_hir::integer_semantics::integer_is_signed(type) ? 1 : 0;
                }
                // A constant or local right operand pushed just before is read by the operator.
                const Entry right = stack.back();
                if (right.producer + 1 == ops.size() && !dropped[right.producer]) {
                    const ExprOp& pushed = ops[right.producer];
                    if (pushed.kind == OpKind::Const || pushed.kind == OpKind::Local) {
                        op.kind = pushed.kind == OpKind::Const ? OpKind::BinaryConst : OpKind::BinaryLocal;
                        op.slot = pushed.slot;
                        op.value = pushed.value;
                        ops.pop_back();
                        dropped.pop_back();
                    }
                }
                // `local ± constant` of `int`, the local pushed just before: a list index may
                // read it as one.
                const Entry left = stack[stack.size() - 2];
                const bool offset = op.kind == OpKind::BinaryConst && left.local && left.producer + 1 == ops.size() &&
                                    !dropped[left.producer] &&
                                    (binary->op == BinOp::Add ||
                                     (binary->op == BinOp::Sub &&
                                      (op.width != 0 || op.value != std::numeric_limits<std::int64_t>::min())));
                stack.pop_back();
                stack.pop_back();
                ++work;
                const bool truth = is_comparison(binary->op);
                if (!push(op, false, truth)) return 0;
                if (offset) stack.back().offset_local = left.producer;
                if (!truth) continue;
                // A comparison only ends the statement, with the conditional jump after it.
                if (stack.size() != 1 || j + 1 >= count) return 0;
                const auto* jump = code[j + 1].opcode.get_if<Op::JumpIfFalse>();
                if (jump == nullptr || jump->target >= count ||
                    jump->target > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return 0;
                }
                emit(ExprOp{OpKind::JumpIfFalse, 0, 0, 0, 0, static_cast<std::int64_t>(jump->target)});
                return j + 2;
            }
            if (const auto* place = node.get_if<Op::ResolvePlace>()) {
                std::size_t indices = 0;
                if (j + 1 >= count || !plain_path(*place, indices)) return 0;
                const std::uint32_t base = place->base.get_if<CanonicalPlaceBase::Local>()->local.value;
                const bool bare = place->projections.get().empty();
                if (const auto* read = code[j + 1].opcode.get_if<Op::ReadPlace>()) {
                    if (read->action != OwnershipAction::Copy || !integers(indices)) return 0;
                    if (bare) {
                        if (!push(ExprOp{OpKind::Local, 0, 0, 0, base, 0}, true)) return 0;
                    } else {
                        if (stack.size() - indices >= kMaxDepth || ops.size() >= 2 * kMaxOps) return 0;
                        emit_path(OpKind::PathRead, *place, indices);
                        stack.push_back(Entry{ops.size(), false, false});  // the value, after the projections
                        ++work;
                        reaches = true;
                    }
                    ++j;
                    continue;
                }
                if (!code[j + 1].opcode.is<Op::StorePlace>() || stack.size() != indices + 1 || !integers(indices + 1)) {
                    return 0;
                }
                if (bare) {
                    emit(ExprOp{OpKind::StoreLocal, 0, 0, 0, base, 0});
                } else {
                    emit_path(OpKind::StorePath, *place, indices);
                    reaches = true;
                }
                return j + 2;
            }
            if (const auto* store = node.get_if<Op::StoreLocal>()) {
                if (store->local.value >= body.slots || stack.size() != 1 || !integers(1)) return 0;
                emit(ExprOp{OpKind::StoreLocal, 0, 0, 0, store->local.value, 0});
                return j + 1;
            }
            if (const auto* call = node.get_if<Op::HostCall>()) {
                const host_fast::DirectForm& form = host_fast::direct_form(call->capability);
                if (form.arity != call->argument_count) return 0;
                const auto capability = static_cast<std::int64_t>(call->capability.number());
                if (form.operation == host_fast::Operation::BufferGet || form.operation == host_fast::Operation::Read) {
                    if (stack.size() < 2 || !integers(1)) return 0;
                    const std::int64_t local = take_local_argument(1);
                    if (local < 0) return 0;
                    stack.resize(stack.size() - 2);
                    const OpKind kind = form.operation == host_fast::Operation::BufferGet ? OpKind::BufferGet
                                                                                          : OpKind::BytesRead;
                    ++work;
                    reaches = true;
                    if (!push(ExprOp{kind, 0, 0, 0, static_cast<std::uint32_t>(local), capability})) return 0;
                    continue;
                }
                if (form.operation == host_fast::Operation::BufferSet || form.operation == host_fast::Operation::Write) {
                    // The call's unit result is dropped by the POP after it.
                    if (stack.size() != 3 || !integers(2) || j + 1 >= count || !code[j + 1].opcode.is<Op::Pop>()) {
                        return 0;
                    }
                    const std::int64_t local = take_local_argument(2);
                    if (local < 0) return 0;
                    reaches = true;
                    emit(ExprOp{OpKind::BufferWrite, 0, 0, 0, static_cast<std::uint32_t>(local), capability});
                    return j + 2;
                }
                return 0;
            }
            if (const auto* call = node.get_if<Op::CallDirect>()) {
                if (!enterable(project, call->instance.value, call->argument_count)) return 0;
                const std::uint8_t which = memory_byte_function(project.functions[call->instance.value]);
                if (which == 1 && call->argument_count == 2) {
                    if (stack.size() < 2 || !integers(1)) return 0;
                    const std::int64_t local = take_local_argument(1);
                    if (local < 0) return 0;
                    stack.resize(stack.size() - 2);
                    ++work;
                    reaches = true;
                    if (!push(ExprOp{OpKind::MemoryRead8, 0, 0, 0, static_cast<std::uint32_t>(local), 0})) return 0;
                    continue;
                }
                if (which == 2 && call->argument_count == 3) {
                    if (stack.size() != 3 || !integers(2) || j + 1 >= count || !code[j + 1].opcode.is<Op::Pop>()) {
                        return 0;
                    }
                    const std::int64_t local = take_local_argument(2);
                    if (local < 0) return 0;
                    reaches = true;
                    emit(ExprOp{OpKind::MemoryWrite8, 0, 0, 0, static_cast<std::uint32_t>(local), 0});
                    return j + 2;
                }
                return 0;
            }
            return 0;
        }
        return 0;
    }
};

// ---- Running.

[[gnu::always_inline]] inline const VmValue* readable(const LocalSlot& slot) {
    if (slot.is_value()) return &slot.value();
    if (slot.is_cell()) return slot.cell()->get();
    return nullptr;
}

// The Int a Copy read of a local gives without failing: a plain Int slot first, else the Int in
// the slot's cell; false for anything else (the general route then reports or handles it).
[[gnu::always_inline]] inline bool load_int(const LocalSlot& slot, std::int64_t& out) {
    const VmValue& own = slot.value();  // the slot's own bits, whatever it holds
    if (own.is(Kind::Int)) [[likely]] {
        out = own.int_value();
        return true;
    }
    if (!slot.is_cell()) return false;
    const VmValue* value = slot.cell()->get();
    if (value == nullptr || !value->is(Kind::Int)) return false;
    out = value->int_value();
    return true;
}

// A sized result as the operation's type holds it: its `width` bits, sign-extended when
// `is_signed` is set, else zero-extended (held_integer).
[[gnu::always_inline]] inline std::int64_t held(const ExprOp& op, std::uint64_t bits) {
    return quarn_hir::integer_semantics::held_integer(bits, op.width, op.is_signed != 0);
}

// The index of a PathLocalIndex: its local with the constant `value` added (checked for `int`,
// `width` 0; else wrapped to the sized type's `width` bits and held as its value); false where
// reading the local or adding fails.
[[gnu::always_inline]] inline bool index_of(const LocalSlot* locals, const ExprOp& element, std::int64_t& out) {
    std::int64_t number = 0;
    if (!load_int(locals[element.slot], number)) return false;
    if (element.width == 0) return !__builtin_add_overflow(number, element.value, &out);
    out = held(element, static_cast<std::uint64_t>(number) + static_cast<std::uint64_t>(element.value));
    return true;
}

// The cell the path of `head` (its projections follow it) leads to from its local, its stack
// indices read from `index` on; null when the common case does not apply (as for the main loop's
// place paths: the local holds no struct or list, a field is missing, a cell on the way is empty,
// an index is not an Int or lies outside its list). The first projection makes the local a shared
// cell, as resolving the place does. A field's position in its struct is remembered in its
// projection, so the next walk usually finds it at once.
[[gnu::always_inline]] inline VmCell* walk(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index,
                                           const ExprOp& head, ExprOp* element, const std::int64_t* index) {
    ExprOp* const end = element + head.width;
    LocalSlot& slot = locals[head.slot];
    if (!slot.is_cell()) [[unlikely]] {
        const Kind wanted = element->kind == OpKind::PathField ? Kind::Struct : Kind::List;
        if (!slot.is_value() || !slot.value().is(wanted)) return nullptr;
        (void)vm.local_cell_at(frame_index, head.slot, 1, 1);
    }
    VmCell* cell = &*slot.cell();
    for (; element != end; ++element) {
        const VmValue* content = cell->get();
        if (content == nullptr) return nullptr;
        if (element->kind == OpKind::PathField) {
            if (!content->is(Kind::Struct)) return nullptr;
            const auto& fields = content->struct_value().fields;
            auto at = static_cast<std::size_t>(element->value);  // the position found last time
            if (at >= fields.size() || fields[at].id.value != element->slot) [[unlikely]] {
                const FieldId key{element->slot};
                const auto found = std::lower_bound(fields.begin(), fields.end(), key,
                                                    [](const VmStructField& f, FieldId id) { return f.id < id; });
                if (found == fields.end() || found->id != key) return nullptr;
                at = static_cast<std::size_t>(found - fields.begin());
                element->value = static_cast<std::int64_t>(at);
            }
            cell = &*fields[at].cell;
            continue;
        }
        if (!content->is(Kind::List)) return nullptr;
        std::int64_t position = 0;
        if (element->kind == OpKind::PathLocalIndex) {
            if (!index_of(locals, *element, position)) return nullptr;
        } else {
            position = *index++;
        }
        const auto& cells = content->list().cells;
        const auto length = static_cast<std::int64_t>(cells.size());
        if (position < 0) position += length;
        if (position < 0 || position >= length) return nullptr;
        cell = &*cells[static_cast<std::size_t>(position)];
    }
    return cell;
}

// The same for a path of one field (its projection `field` right after `head`), the common case
// checked first.
[[gnu::always_inline]] inline VmCell* field_cell(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index,
                                                 const ExprOp& head, ExprOp* field) {
    LocalSlot& slot = locals[head.slot];
    if (slot.is_cell()) [[likely]] {
        const VmValue* content = (*slot.cell()).get();
        if (content != nullptr && content->is(Kind::Struct)) [[likely]] {
            const auto& fields = content->struct_value().fields;
            const auto at = static_cast<std::size_t>(field->value);
            if (at < fields.size() && fields[at].id.value == field->slot) [[likely]] return &*fields[at].cell;
        }
    }
    return walk(vm, locals, frame_index, head, field, nullptr);
}

// The result of a wrapping Add, Sub or Mul of a 32-bit type: its low 32 bits, held as the type
// holds them, in one move.
[[gnu::always_inline]] inline std::int64_t held32(const ExprOp& op, std::uint64_t bits) {
    return op.is_signed != 0 ? static_cast<std::int64_t>(static_cast<std::int32_t>(bits))
                             : static_cast<std::int64_t>(static_cast<std::uint32_t>(bits));
}

// `a < b` under the operation's type (`width` 0 for `int`).
[[gnu::always_inline]] inline bool less(const ExprOp& op, std::int64_t a, std::int64_t b) {
    if (op.width == 0) return a < b;
    const unsigned spare = 64u - op.width;
    const std::uint64_t x = static_cast<std::uint64_t>(a) << spare;
    const std::uint64_t y = static_cast<std::uint64_t>(b) << spare;
    return op.is_signed != 0 ? static_cast<std::int64_t>(x) < static_cast<std::int64_t>(y) : x < y;
}

// The same from the cell `cell` on, holding the list that the projections from `element` to `end`
// index.
[[gnu::always_inline]] inline VmCell* list_cell_from(const LocalSlot* locals, VmCell* cell, const ExprOp* element,
                                                     const ExprOp* end) {
    for (; element != end; ++element) {
        const VmValue* content = cell->get();
        std::int64_t position = 0;
        if (content == nullptr || !content->is(Kind::List) || !index_of(locals, *element, position)) {
            return nullptr;
        }
        const auto& cells = content->list().cells;
        const auto length = static_cast<std::int64_t>(cells.size());
        if (position < 0) position += length;
        if (static_cast<std::uint64_t>(position) >= static_cast<std::uint64_t>(length)) return nullptr;
        cell = &*cells[static_cast<std::size_t>(position)];
    }
    return cell;
}

// The cell of a path whose projections (`element` on) are all list indices read from locals,
// with the checks of `walk`, which it leaves the uncommon cases to.
[[gnu::always_inline]] inline VmCell* list_cell(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index,
                                                const ExprOp& head, ExprOp* element) {
    const LocalSlot& slot = locals[head.slot];
    if (!slot.is_cell()) [[unlikely]] {
        return walk(vm, locals, frame_index, head, element, nullptr);
    }
    return list_cell_from(locals, &*slot.cell(), element, element + head.width);
}

// `a op b` for an operator known at compile time: `width` 0 for `int`, else the sized type's
// bits; false where the general routine must decide (see integer_bits).
template <BinOp kOp>
[[gnu::always_inline]] inline bool compute(const ExprOp& op, std::int64_t a, std::int64_t b, std::int64_t& out) {
    if (op.width == 0) {
        std::int64_t r = 0;
        if constexpr (kOp == BinOp::Add) {
            if (__builtin_add_overflow(a, b, &r)) return false;
        } else if constexpr (kOp == BinOp::Sub) {
            if (__builtin_sub_overflow(a, b, &r)) return false;
        } else if constexpr (kOp == BinOp::Mul) {
            if (__builtin_mul_overflow(a, b, &r)) return false;
        } else {
            if (b == 0 || b == -1) return false;
            r = a % b;
        }
        out = r;
        return true;
    }
    const std::uint64_t mask = ~std::uint64_t{0} >> (64 - op.width);
    const auto x = static_cast<std::uint64_t>(a) & mask;
    const auto y = static_cast<std::uint64_t>(b) & mask;
    if constexpr (kOp == BinOp::Add) {
        out = static_cast<std::int64_t>((x + y) & mask);
    } else if constexpr (kOp == BinOp::Sub) {
        out = static_cast<std::int64_t>((x - y) & mask);
    } else if constexpr (kOp == BinOp::Mul) {
        out = static_cast<std::int64_t>((x * y) & mask);
    } else {
        std::uint64_t bits = 0;
        if (!integer_bits(kOp, op.width, op.is_signed != 0, a, b, bits)) return false;
        out = static_cast<std::int64_t>(bits);
    }
    return true;
}

// Any covered operator, the operator read at run time.
[[gnu::always_inline]] inline bool compute_any(const ExprOp& op, std::int64_t a, std::int64_t b, std::int64_t& out) {
    std::uint64_t bits = 0;
    if (!integer_bits(static_cast<BinOp>(op.op), op.width, op.is_signed != 0, a, b, bits)) return false;
    out = static_cast<std::int64_t>(bits);
    return true;
}

// Stores an integer into a local's slot or cell (the store of STORE_LOCAL and STORE_PLACE).
// Stores an integer into a local's slot or cell (the store of STORE_LOCAL and STORE_PLACE): true
// when it only replaced an Int, so that no value was dropped and no container changed.
[[gnu::always_inline]] inline bool store_int(LocalSlot& slot, std::int64_t number) {
    VmValue& own = slot.value();  // the slot's own bits, whatever it holds
    if (own.is(Kind::Int) || slot.is_empty()) [[likely]] {
        // An Int or nothing is replaced: nothing is dropped (a local's first value, say).
        own.set_scalar(Kind::Int, static_cast<std::uint64_t>(number));
        return true;
    }
    if (slot.is_cell()) {
        if (VmValue* value = slot.cell()->get(); value != nullptr && value->is(Kind::Int)) {
            value->set_scalar(Kind::Int, static_cast<std::uint64_t>(number));
            return true;
        }
    }
    slot.assign(VmValue::make_int(number));
    return false;
}

// The same into a cell.
[[gnu::always_inline]] inline bool store_int(VmCell& cell, std::int64_t number) {
    VmValue* value = cell.get();
    if (value != nullptr && value->is(Kind::Int)) [[likely]] {
        value->set_scalar(Kind::Int, static_cast<std::uint64_t>(number));
        return true;
    }
    cell.set(VmValue::make_int(number));
    return false;
}

// The ExprOp kind of a binary operation: the operator (Add, Sub, Mul, Rem have their own) and
// where its right operand comes from (the scratch values, the constant, a local).
OpKind binary_kind(BinOp op, OpKind source) {
    const int family = op == BinOp::Add ? 1 : op == BinOp::Sub ? 2 : op == BinOp::Mul ? 3 : op == BinOp::Rem ? 4 : 0;
    const int column = source == OpKind::Binary ? 0 : source == OpKind::BinaryConst ? 1 : 2;
    if (family == 0) return source;
    return static_cast<OpKind>(static_cast<int>(OpKind::AddScratch) + (family - 1) * 3 + column);
}

// The operation decoded for its type where one exists: Add, Sub and Mul of `int` or of a sized
// type, a remainder by a constant that can never fail, and paths through list indices read
// from locals (`next` the operations after `op`, its projections first).
void specialize(ExprOp& op, const ExprOp* next, const ExprOp* end) {
    const auto offset = [&op](OpKind from) { return static_cast<int>(op.kind) - static_cast<int>(from); };
    if (op.kind >= OpKind::AddScratch && op.kind <= OpKind::MulLocal) {
        const OpKind base = op.width == 0 ? OpKind::IntAddScratch : OpKind::WrapAddScratch;
        op.kind = static_cast<OpKind>(static_cast<int>(base) + offset(OpKind::AddScratch));
        return;
    }
    if (op.kind == OpKind::RemConst) {
        if (op.width == 0) {
            if (op.value > 0 && std::has_single_bit(static_cast<std::uint64_t>(op.value))) {
                op.kind = OpKind::IntRemPow2;
                op.value -= 1;
            } else if (op.value != 0 && op.value != -1) {
                op.kind = OpKind::IntRemSafe;
            }
            return;
        }
        const unsigned spare = 64u - op.width;
        const std::uint64_t divisor = static_cast<std::uint64_t>(op.value) & (~std::uint64_t{0} >> spare);
        const std::int64_t as_signed = static_cast<std::int64_t>(divisor << spare) >> spare;
        if (divisor == 0 || (op.is_signed != 0 && as_signed == -1)) return;
        op.kind = op.is_signed != 0 ? OpKind::SignedRemSafe : OpKind::UnsignedRemSafe;
        op.value = op.is_signed != 0 ? as_signed : static_cast<std::int64_t>(divisor);
        return;
    }
    if (op.kind == OpKind::BinaryConst && static_cast<BinOp>(op.op) == BinOp::Div && op.width == 0) {
        if (op.value > 0 && std::has_single_bit(static_cast<std::uint64_t>(op.value))) {
            op.kind = OpKind::IntDivPow2;
            op.value = std::countr_zero(static_cast<std::uint64_t>(op.value));
        } else if (op.value != 0 && op.value != -1) {
            op.kind = OpKind::IntDivSafe;
        }
        return;
    }
    if ((op.kind == OpKind::PathRead || op.kind == OpKind::StorePath) && op.op == 0 && op.width == 2 &&
        end - next >= 2 && next[0].kind == OpKind::PathLocalIndex && next[1].kind == OpKind::PathField) {
        op.kind = op.kind == OpKind::PathRead ? OpKind::ElementFieldRead : OpKind::ElementFieldStore;
        op.value = 0;  // no remembered list (see remember_paths)
        return;
    }
    if ((op.kind == OpKind::PathRead || op.kind == OpKind::StorePath) && op.op == 0 &&
        end - next >= static_cast<std::ptrdiff_t>(op.width) &&
        std::all_of(next, next + op.width, [](const ExprOp& element) { return element.kind == OpKind::PathLocalIndex; })) {
        if (op.width == 1) {
            op.kind = op.kind == OpKind::PathRead ? OpKind::ElementRead : OpKind::ElementStore;
            op.value = 0;  // no remembered list (see remember_paths)
        } else {
            op.kind = op.kind == OpKind::PathRead ? OpKind::ListRead : OpKind::ListStore;
        }
    }
}

}  // namespace

namespace {

// One statement or condition decoded from instruction `index` on, its operations (the runnable
// ones) appended to `out`: the index after its last instruction, or 0 when the instructions from
// `index` do not form one. `condition` tells whether it ends in a comparison and its jump.
struct DecodedStatement {
    std::size_t next = 0;
    bool condition = false;
    bool worth = false;  // more than a single operator on locals and constants
};

DecodedStatement decode_statement(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body,
                                  std::size_t index, std::vector<ExprOp>& out) {
    const auto& code = body.instructions;
    if (index >= code.size()) return {};
    // Only a statement's first instruction can start one.
    if (!code[index].opcode.is<Op::LoadLocal>() && !code[index].opcode.is<Op::ConstI64>() &&
        !code[index].opcode.is<Op::ResolvePlace>()) {
        return {};
    }
    if (DecodedStep append; decode_direct_step(body, index, append) &&
                            static_cast<DirectStep>(append.op) == DirectStep::TextAppend) {
        // x = x + "constant": appended in place; on its own it stays the main loop's TextAppend step.
        const auto& constant = code[index + 1].opcode.get_if<Op::ConstString>()->bytes;
        if (constant.empty() || constant.size() > std::numeric_limits<std::uint8_t>::max()) return {};
        out.push_back(ExprOp{OpKind::AppendText, 0, static_cast<std::uint8_t>(constant.size()), 0, append.slot,
                             static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(constant.data()))});
        return DecodedStatement{index + 5, false, false};
    }
    Decoder decoder{project, body, {}, {}, {}, 0, false};
    const std::size_t next = decoder.run(index);
    if (next == 0 || next > std::numeric_limits<std::uint32_t>::max()) return {};
    std::vector<ExprOp> kept;
    for (std::size_t i = 0; i < decoder.ops.size(); ++i) {
        if (decoder.dropped[i]) continue;
        ExprOp op = decoder.ops[i];
        if (op.kind == OpKind::Binary || op.kind == OpKind::BinaryConst || op.kind == OpKind::BinaryLocal) {
            op.kind = binary_kind(static_cast<BinOp>(op.op), op.kind);
        }
        if ((op.kind == OpKind::PathRead || op.kind == OpKind::StorePath) && op.width == 1 &&
            decoder.ops[i + 1].kind == OpKind::PathField) {
            op.kind = op.kind == OpKind::PathRead ? OpKind::FieldRead : OpKind::FieldStore;
        }
        specialize(op, decoder.ops.data() + i + 1, decoder.ops.data() + decoder.ops.size());
        kept.push_back(op);
    }
    if (kept.size() > kMaxOps) return {};
    out.insert(out.end(), kept.begin(), kept.end());
    DecodedStatement statement;
    statement.next = next;
    statement.condition = out.back().kind == OpKind::JumpIfFalse;
    // A single operator on locals and constants is left to the smaller fused steps.
    statement.worth = decoder.work >= 2 || decoder.reaches;
    return statement;
}

// Whether two steps of paths lead the same way: the same base local, field, or index local with
// the same constant added.
bool same_step(const ExprOp& x, const ExprOp& y) {
    return x.kind == y.kind && x.slot == y.slot &&
           (x.kind != OpKind::PathLocalIndex || (x.value == y.value && x.width == y.width));
}

// Whether the path of `op` (at `at` in `ops`, its projections after it) reads or stores a local
// `local`: its base or one of its list indices.
bool path_uses(const std::vector<ExprOp>& path, std::uint32_t local) {
    if (path.front().slot == local) return true;
    return std::any_of(path.begin() + 1, path.end(), [local](const ExprOp& element) {
        return element.kind == OpKind::PathLocalIndex && element.slot == local;
    });
}

// Gives each path of a statement or loop round whose indices all come from locals a place among
// the cached cells. A later read or store of the same path, with none of its locals stored in
// between, becomes ReadCached or StoreCached of that place: it goes straight to the cell found
// before. (Between the two, only Ints were stored: a store that replaces anything else ends the
// loop step at its statement's end, see loop_resume.)
void share_paths(std::vector<ExprOp>& ops, const std::vector<std::uint32_t>& joins = {}) {
    struct Known {
        std::vector<ExprOp> path;  // the base (as a Local) and the projections
        std::uint8_t place;
    };
    std::vector<Known> known;
    std::uint8_t next_place = 0;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        ExprOp& op = ops[k];
        // A cell found before a place that a branch leads to may not have been found on the way
        // that gets there; after a Goto only a branch leads on. (Going on past a BranchIfFalse,
        // every operation before it has run.)
        if (op.kind == OpKind::Goto || std::find(joins.begin(), joins.end(), k) != joins.end()) {
            known.clear();
        }
        if (op.kind == OpKind::StoreLocal || op.kind == OpKind::CountLoop || op.kind == OpKind::CountLoopLocal ||
            op.kind == OpKind::AppendText || op.kind == OpKind::CountLoopInt || op.kind == OpKind::CountLoopSigned ||
            op.kind == OpKind::CountLoopUnsigned) {
            std::erase_if(known, [&op](const Known& entry) { return path_uses(entry.path, op.slot); });
            continue;
        }
        const bool read = op.kind == OpKind::PathRead || op.kind == OpKind::FieldRead || op.kind == OpKind::ListRead ||
                          op.kind == OpKind::ElementRead || op.kind == OpKind::ElementFieldRead;
        const bool store = op.kind == OpKind::StorePath || op.kind == OpKind::FieldStore ||
                           op.kind == OpKind::ListStore || op.kind == OpKind::ElementStore ||
                           op.kind == OpKind::ElementFieldStore;
        if (!read && !store) continue;
        if (k + 1 + op.width > ops.size()) return;
        const std::size_t projections = op.width;
        if (op.op == 0) {
            std::vector<ExprOp> path{ExprOp{OpKind::Local, 0, 0, 0, op.slot, 0}};
            path.insert(path.end(), ops.begin() + static_cast<std::ptrdiff_t>(k + 1),
                        ops.begin() + static_cast<std::ptrdiff_t>(k + 1 + projections));
            const auto same = [&path](const Known& entry) {
                return std::equal(path.begin(), path.end(), entry.path.begin(), entry.path.end(), same_step);
            };
            if (const auto found = std::find_if(known.begin(), known.end(), same); found != known.end()) {
                op.kind = read ? OpKind::ReadCached : OpKind::StoreCached;
                op.is_signed = found->place;
            } else if (next_place < kMaxCached) {
                op.is_signed = next_place;
                known.push_back(Known{std::move(path), next_place++});
            }
        }
        k += projections;
    }
}

// A loop whose condition is `x < constant` and whose last statement (from operation `last` on)
// is `x = x + constant` of the same type: that statement becomes one CountLoop, followed by a
// copy of the condition's test.
void count_loop(std::vector<ExprOp>& loop, std::size_t last) {
    if (last < 2 || loop.size() != last + 3 || loop[0].kind != OpKind::Local ||
        (loop[1].kind != OpKind::ExitLessConst && loop[1].kind != OpKind::ExitLessLocal)) {
        return;
    }
    // The bound is read before the counter moves on: it must be another local.
    if (loop[1].kind == OpKind::ExitLessLocal && loop[1].slot == loop[0].slot) return;
    const ExprOp& load = loop[last];
    const ExprOp& add = loop[last + 1];
    const ExprOp& store = loop[last + 2];
    const ExprOp& test = loop[1];
    const std::uint32_t counter = loop[0].slot;
    if (load.kind != OpKind::Local || load.slot != counter || store.kind != OpKind::StoreLocal ||
        store.slot != counter || (add.kind != OpKind::IntAddConst && add.kind != OpKind::WrapAddConst) ||
        add.width != test.width || (add.width != 0 && add.is_signed != test.is_signed)) {
        return;
    }
    const ExprOp count{test.kind == OpKind::ExitLessConst ? OpKind::CountLoop : OpKind::CountLoopLocal,
                       static_cast<std::uint8_t>(add.kind == OpKind::WrapAddConst ? 1 : 0),
                       add.width, add.is_signed, counter, add.value};
    const ExprOp exit = test;
    loop.resize(last);
    loop.push_back(count);
    if (count.kind == OpKind::CountLoop) {
        loop.back().kind = count.op == 0 ? OpKind::CountLoopInt
                           : count.is_signed != 0 ? OpKind::CountLoopSigned
                                                  : OpKind::CountLoopUnsigned;
    }
    loop.push_back(exit);
}

// Gives the one-field paths of a loop a place among the loop's remembered cells (`value` one
// more than it; the same place for the same path): the cell found once is used again for as
// long as the loop step runs and nothing but an Int was replaced. The same for the lists of the
// one-index element paths (and of their fields), by their local: the list's cells found once are
// indexed directly
// from then on (only the index changes from round to round; a list changes its cells only
// through instructions the loop step does not run, and a store that replaced anything but an
// Int ended the loop step).
void remember_paths(std::vector<ExprOp>& loop) {
    std::vector<std::vector<ExprOp>> known;  // the head and its projections, by place
    std::vector<std::uint32_t> lists;        // the locals of the remembered lists, by place
    for (std::size_t k = 0; k < loop.size(); ++k) {
        ExprOp& op = loop[k];
        if (op.kind == OpKind::ElementRead || op.kind == OpKind::ElementStore || op.kind == OpKind::ElementFieldRead ||
            op.kind == OpKind::ElementFieldStore) {
            const auto found = std::find(lists.begin(), lists.end(), op.slot);
            if (found != lists.end()) {
                op.value = (found - lists.begin()) + 1;
            } else if (lists.size() < kMaxRememberedLists) {
                lists.push_back(op.slot);
                op.value = static_cast<std::int64_t>(lists.size());
            }
            continue;
        }
        const bool field = op.kind == OpKind::FieldRead || op.kind == OpKind::FieldStore;
        if (!field || k + 1 + op.width > loop.size()) continue;
        std::vector<ExprOp> path{ExprOp{OpKind::Local, 0, 0, 0, op.slot, 0}};
        path.insert(path.end(), loop.begin() + static_cast<std::ptrdiff_t>(k + 1),
                    loop.begin() + static_cast<std::ptrdiff_t>(k + 1 + op.width));
        const auto same = [&path](const std::vector<ExprOp>& other) {
            return std::equal(path.begin(), path.end(), other.begin(), other.end(),
                              [](const ExprOp& x, const ExprOp& y) { return x.kind == y.kind && x.slot == y.slot; });
        };
        const auto found = std::find_if(known.begin(), known.end(), same);
        if (found != known.end()) {
            op.value = (found - known.begin()) + 1;
        } else if (known.size() < kMaxRemembered) {
            known.push_back(std::move(path));
            op.value = static_cast<std::int64_t>(known.size());
        }
    }
}

// A while loop from `head` on: a condition, then statements, then the jump back to `head`, the
// condition's jump leading just past it. Decoded as one list of operations that goes round until
// the condition is false; false when the instructions do not have that form.
bool decode_loop(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body, std::size_t head,
                 std::vector<ExprOp>& loop) {
    const auto& code = body.instructions;
    const DecodedStatement condition = decode_statement(project, body, head, loop);
    if (condition.next == 0 || !condition.condition) return false;
    const auto exit = static_cast<std::size_t>(loop.back().value);
    if (exit <= condition.next || exit > code.size()) return false;
    const auto* back = code[exit - 1].opcode.get_if<Op::Jump>();
    if (back == nullptr || back->target != head) return false;
    loop.back().kind = OpKind::LoopExit;
    // `value < constant` or `value < local` tests the exit itself.
    if (loop.size() >= 2 && static_cast<BinOp>(loop[loop.size() - 2].op) == BinOp::Lt &&
        exit <= std::numeric_limits<std::uint32_t>::max()) {
        ExprOp& less = loop[loop.size() - 2];
        if (less.kind == OpKind::BinaryConst) {
            less.kind = OpKind::ExitLessConst;
            less.slot = static_cast<std::uint32_t>(exit);
            loop.pop_back();
        } else if (less.kind == OpKind::BinaryLocal) {
            less.kind = OpKind::ExitLessLocal;
            less.value = static_cast<std::int64_t>(exit);
            loop.pop_back();
        }
    }
    // Where each statement starts, for the general route to take over there.
    std::vector<ExprOp> starts{ExprOp{OpKind::Begin, 0, 0, 0, 0, static_cast<std::int64_t>(head)}};
    // The body's statements; an `if` (a condition) and the jump over an `else` lead forward to the
    // start of a later statement of the body or to the jump back.
    std::size_t at = condition.next;
    while (at < exit - 1) {
        starts.push_back(ExprOp{OpKind::Begin, 0, 0, 0, static_cast<std::uint32_t>(loop.size()),
                                static_cast<std::int64_t>(at)});
        if (const auto* jump = code[at].opcode.get_if<Op::Jump>()) {
            if (jump->target <= at || jump->target > exit - 1 || loop.size() >= kMaxLoopOps) return false;
            loop.push_back(ExprOp{OpKind::Goto, 0, 0, 0, 0, static_cast<std::int64_t>(jump->target)});
            ++at;
            continue;
        }
        const DecodedStatement statement = decode_statement(project, body, at, loop);
        if (statement.next == 0 || statement.next > exit - 1 || loop.size() >= kMaxLoopOps) return false;
        if (statement.condition) {
            ExprOp& branch = loop.back();
            if (branch.value <= static_cast<std::int64_t>(at) || branch.value > static_cast<std::int64_t>(exit - 1)) {
                return false;
            }
            branch.kind = OpKind::BranchIfFalse;
        }
        at = statement.next;
    }
    count_loop(loop, starts.back().slot);
    starts.push_back(ExprOp{OpKind::Begin, 0, 0, 0, static_cast<std::uint32_t>(loop.size()),
                            static_cast<std::int64_t>(exit - 1)});
    // Each branch goes to the first operation of the statement it leads to.
    std::vector<std::uint32_t> joins;
    for (ExprOp& op : loop) {
        if (op.kind != OpKind::BranchIfFalse && op.kind != OpKind::Goto) continue;
        const auto target = std::find_if(starts.begin() + 1, starts.end(),
                                         [&op](const ExprOp& start) { return start.value == op.value; });
        if (target == starts.end()) return false;
        op.slot = target->slot;
        joins.push_back(target->slot);
    }
    share_paths(loop, joins);
    remember_paths(loop);
    loop.push_back(ExprOp{OpKind::LoopBack, 0, 0, 0, static_cast<std::uint32_t>(starts.size()), 0});
    loop.insert(loop.end(), starts.begin(), starts.end());
    return loop.size() <= kMaxLoopOps;
}

// Where the instructions go on when operation `stored` of a loop (starting at `first`) stored
// more than an Int (a value was dropped, so no cell found before may be used again): the first
// instruction of the next statement, or the jump back after the last one.
[[gnu::cold, gnu::noinline]] std::int64_t loop_resume(const ExprOp* first, const ExprOp* stored) {
    const ExprOp* back = stored;
    while (back->kind != OpKind::LoopBack) ++back;
    const auto offset = static_cast<std::uint32_t>(stored - first);
    for (std::uint32_t i = 0; i + 1 < back->slot; ++i) {
        if (back[1 + i].slot <= offset && back[2 + i].slot > offset) return back[2 + i].value;
    }
    return back[back->slot].value;
}

// Where the general route takes over when operation `failed` of a loop (starting at `first`)
// finds a check failing: the first instruction of the statement it belongs to.
[[gnu::cold, gnu::noinline]] std::int64_t loop_failure(const ExprOp* first, const ExprOp* failed) {
    const ExprOp* back = failed;
    while (back->kind != OpKind::LoopBack) ++back;
    const auto offset = static_cast<std::uint32_t>(failed - first);
    std::int64_t position = back[1].value;
    for (std::uint32_t i = 0; i < back->slot; ++i) {
        if (back[1 + i].slot <= offset) position = back[1 + i].value;
    }
    return -1 - position;
}

// The offset of a comparison among Lt, LtEq, Gt, GtEq, EqEq, NotEq (the order of the fused
// comparison heads), or -1.
int comparison_column(BinOp op) {
    switch (op) {
        case BinOp::Lt: return 0;
        case BinOp::LtEq: return 1;
        case BinOp::Gt: return 2;
        case BinOp::GtEq: return 3;
        case BinOp::EqEq: return 4;
        case BinOp::NotEq: return 5;
        default: return -1;
    }
}

// An integer as a comparison head (see fuse_heads) compares it: `op` the spare bits above the
// sized type's width (0 for `int`), `is_signed` 1 for an unsigned sized type. Signed keys compare
// as the type's values do.
[[gnu::always_inline]] inline std::int64_t compare_key(const ExprOp& op, std::int64_t number) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(number) << op.op) ^
                                     (static_cast<std::uint64_t>(op.is_signed) << 63));
}

// Turns the first operation of a few frequent neighbours into a head that does their work too
// (see ExprOp): the operations after it stay, unrun, so that every offset (branch targets, the
// starts of statements) stays valid. Each group lies inside one statement.
void fuse_heads(std::vector<ExprOp>& ops) {
    for (std::size_t k = 0; k + 1 < ops.size(); ++k) {
        ExprOp& op = ops[k];
        const ExprOp& after = ops[k + 1];
        if (op.kind == OpKind::Binary || op.kind == OpKind::BinaryConst) {
            const int column = comparison_column(static_cast<BinOp>(op.op));
            if (column < 0) continue;
            OpKind base = OpKind::Local;
            if (after.kind == OpKind::BranchIfFalse) {
                base = op.kind == OpKind::Binary ? OpKind::BranchLt : OpKind::BranchConstLt;
            } else if (after.kind == OpKind::LoopExit) {
                base = op.kind == OpKind::Binary ? OpKind::ExitLt : OpKind::ExitConstLt;
            } else {
                continue;
            }
            op.kind = static_cast<OpKind>(static_cast<int>(base) + column);
            // Compared as keys (see compare_key): the operands' bits moved to the top, the top bit
            // flipped for an unsigned sized type.
            op.op = static_cast<std::uint8_t>(op.width == 0 ? 0 : 64 - op.width);
            op.is_signed = op.width != 0 && op.is_signed == 0 ? 1 : 0;
            if (base == OpKind::BranchConstLt || base == OpKind::ExitConstLt) op.value = compare_key(op, op.value);
            ++k;
            continue;
        }
        if (op.kind == OpKind::Local && k + 2 < ops.size() && ops[k + 2].kind == OpKind::StoreLocal) {
            if (after.kind == OpKind::IntAddConst || after.kind == OpKind::IntSubConst) {
                op.kind = after.kind == OpKind::IntAddConst ? OpKind::LocalAddStore : OpKind::LocalSubStore;
                k += 2;
                continue;
            }
            const bool add = after.kind == OpKind::WrapAddConst || after.kind == OpKind::Wrap32AddConst;
            const bool sub = after.kind == OpKind::WrapSubConst || after.kind == OpKind::Wrap32SubConst;
            if (add || sub) {
                // The sum wraps to the type's bits: `value` the constant added (the negated one
                // for a subtraction), `width` and `is_signed` the type's, for held().
                const auto constant = static_cast<std::uint64_t>(after.value);
                op.kind = OpKind::LocalWrapStore;
                op.value = static_cast<std::int64_t>(add ? constant : 0 - constant);
                op.width = after.width;
                op.is_signed = after.is_signed;
                k += 2;
                continue;
            }
        }
        if (op.kind == OpKind::Local && after.kind == OpKind::Local) {
            op.kind = OpKind::LocalPair;
            ++k;
        }
    }
}

}  // namespace

bool decode_expression_step(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body,
                            std::size_t index, DecodedStep& step, std::vector<ExprOp>& ops) {
    if (index > std::numeric_limits<std::uint32_t>::max()) return false;
    std::vector<ExprOp> decoded;
    std::size_t next = 0;
    std::vector<ExprOp> loop;
    const bool is_loop = decode_loop(project, body, index, loop);
    if (is_loop) {
        decoded = std::move(loop);  // it leaves by its exit, never by `next`
    } else {
        const DecodedStatement statement = decode_statement(project, body, index, decoded);
        if (statement.next == 0 || !statement.worth) return false;
        share_paths(decoded);
        if (!statement.condition) decoded.push_back(ExprOp{OpKind::End, 0, 0, 0, 0, 0});
        next = statement.next;
    }
    // The wrapping operators of 32-bit types cut their results with one move.
    for (ExprOp& op : decoded) {
        if (op.kind >= OpKind::WrapAddScratch && op.kind <= OpKind::WrapMulLocal && op.width == 32) {
            op.kind = static_cast<OpKind>(static_cast<int>(OpKind::Wrap32AddScratch) +
                                          (static_cast<int>(op.kind) - static_cast<int>(OpKind::WrapAddScratch)));
        }
    }
    fuse_heads(decoded);
    step = DecodedStep{};
    step.kind = DecodedStep::Kind::Expression;
    step.slot = static_cast<std::uint32_t>(index);
    step.op = is_loop ? 1 : 0;
    step.value = static_cast<std::int64_t>(ops.size());
    step.target = next;
    ops.insert(ops.end(), decoded.begin(), decoded.end());
    return true;
}

std::int64_t run_expression_step(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index, const DecodedStep& step,
                                 ExprOp* ops) {
    std::int64_t scratch[kMaxDepth];
    std::int64_t* top = scratch;  // one past the top value
    const auto next = static_cast<std::int64_t>(step.target);
    // Direct threading: each operation jumps to the routine of the next one.
    static void* const kRoutines[] = {
        &&op_Local, &&op_Const, &&op_Binary, &&op_BinaryConst, &&op_BinaryLocal, &&op_PathRead, &&op_BufferGet,
        &&op_BytesRead, &&op_MemoryRead8, &&op_StoreLocal, &&op_StorePath, &&op_JumpIfFalse, &&op_BufferWrite,
        &&op_MemoryWrite8, &&op_PathField, &&op_PathStackIndex, &&op_PathLocalIndex,
        &&op_AddScratch, &&op_AddConst, &&op_AddLocal, &&op_SubScratch, &&op_SubConst, &&op_SubLocal,
        &&op_MulScratch, &&op_MulConst, &&op_MulLocal, &&op_RemScratch, &&op_RemConst, &&op_RemLocal,
        &&op_FieldRead, &&op_FieldStore,
        &&op_End, &&op_Begin, &&op_LoopExit, &&op_LoopBack, &&op_StoreCached, &&op_ReadCached,
        &&op_IntAddScratch, &&op_IntAddConst, &&op_IntAddLocal, &&op_IntSubScratch, &&op_IntSubConst,
        &&op_IntSubLocal, &&op_IntMulScratch, &&op_IntMulConst, &&op_IntMulLocal,
        &&op_WrapAddScratch, &&op_WrapAddConst, &&op_WrapAddLocal, &&op_WrapSubScratch, &&op_WrapSubConst,
        &&op_WrapSubLocal, &&op_WrapMulScratch, &&op_WrapMulConst, &&op_WrapMulLocal,
        &&op_IntRemSafe, &&op_SignedRemSafe, &&op_UnsignedRemSafe,
        &&op_ExitLessConst, &&op_ExitLessLocal,
        &&op_ListRead, &&op_ListStore,
        &&op_CountLoop, &&op_CountLoopLocal,
        &&op_AppendText, &&op_CountLoopInt, &&op_CountLoopSigned, &&op_CountLoopUnsigned,
        &&op_Wrap32AddScratch, &&op_Wrap32AddConst, &&op_Wrap32AddLocal, &&op_Wrap32SubScratch,
        &&op_Wrap32SubConst, &&op_Wrap32SubLocal, &&op_Wrap32MulScratch, &&op_Wrap32MulConst, &&op_Wrap32MulLocal,
        &&op_BranchIfFalse, &&op_Goto, &&op_ElementRead, &&op_ElementStore,
        &&op_BranchLt, &&op_BranchLe, &&op_BranchGt, &&op_BranchGe, &&op_BranchEq, &&op_BranchNe,
        &&op_BranchConstLt, &&op_BranchConstLe, &&op_BranchConstGt, &&op_BranchConstGe, &&op_BranchConstEq,
        &&op_BranchConstNe,
        &&op_ExitLt, &&op_ExitLe, &&op_ExitGt, &&op_ExitGe, &&op_ExitEq, &&op_ExitNe,
        &&op_LocalAddStore, &&op_LocalSubStore, &&op_LocalWrapStore, &&op_ElementFieldRead, &&op_ElementFieldStore,
        &&op_LocalPair,
        &&op_IntDivSafe, &&op_IntDivPow2, &&op_IntRemPow2,
        &&op_ExitConstLt, &&op_ExitConstLe, &&op_ExitConstGt, &&op_ExitConstGe, &&op_ExitConstEq, &&op_ExitConstNe,
    };
    static_assert(std::size(kRoutines) == static_cast<std::size_t>(OpKind::ExitConstNe) + 1);
    ExprOp* const first = ops + step.value;
    ExprOp* op = first;
    // The cells found by the path reads of the statement running now (the last place is spare).
    VmCell* cached[kMaxCached + 1];
    // The cells a loop's field paths found (see remember_paths); bit i of `remembered` tells that
    // place i holds one. (A store that replaces more than an Int ends the loop step.)
    VmCell* remembered_cells[kMaxRemembered];
    std::uint32_t remembered = 0;
    // The cells of the lists a loop's element paths found (see remember_paths); bit i of
    // `lists_known` tells that place i holds one.
    struct KnownList {
        const VmCellRef* cells;
        std::int64_t length;
    };
    KnownList known_lists[kMaxRememberedLists];
    std::uint32_t lists_known = 0;
#define QUARN_EXPR_STORED(store)                                       \
    do {                                                               \
        if (!(store) && step.op != 0) return loop_resume(first, op);   \
    } while (false)
// The cell of a one-field path (FieldRead, FieldStore), remembered in a loop.
#define QUARN_EXPR_FIELD_CELL(cell)                                                        \
    do {                                                                                   \
        const std::int64_t place = op->value - 1;                                          \
        if (place >= 0 && ((remembered >> place) & 1u) != 0) {                             \
            (cell) = remembered_cells[place];                                              \
        } else {                                                                           \
            (cell) = field_cell(vm, locals, frame_index, *op, op + 1);                     \
            if ((cell) == nullptr) QUARN_EXPR_FAIL();                                      \
            if (place >= 0) {                                                              \
                remembered_cells[place] = (cell);                                          \
                remembered |= 1u << place;                                                 \
            }                                                                              \
        }                                                                                  \
    } while (false)
// The cell of a path of list indices read from locals (ListRead, ListStore).
#define QUARN_EXPR_LIST_CELL(cell)                                   \
    do {                                                             \
        (cell) = list_cell(vm, locals, frame_index, *op, op + 1);    \
        if ((cell) == nullptr) QUARN_EXPR_FAIL();                    \
    } while (false)
// The cell of a one-index element path (ElementRead, ElementStore), through the list remembered
// in a loop.
#define QUARN_EXPR_ELEMENT_CELL(cell)                                                              \
    do {                                                                                           \
        const std::int64_t place = op->value - 1;                                                  \
        if (place >= 0 && ((lists_known >> place) & 1u) != 0) [[likely]] {                        \
            std::int64_t position = 0;                                                             \
            if (!index_of(locals, op[1], position)) QUARN_EXPR_FAIL();                             \
            const KnownList& list = known_lists[place];                                            \
            if (position < 0) position += list.length;                                             \
            if (static_cast<std::uint64_t>(position) >= static_cast<std::uint64_t>(list.length)) { \
                QUARN_EXPR_FAIL();                                                                 \
            }                                                                                      \
            (cell) = &*list.cells[position];                                                       \
        } else {                                                                                   \
            (cell) = list_cell(vm, locals, frame_index, *op, op + 1);                              \
            if ((cell) == nullptr) QUARN_EXPR_FAIL();                                              \
            if (place >= 0) {                                                                      \
                /* The walk left the local a shared cell holding the list. */                      \
                const auto& cells = (*locals[op->slot].cell()).get()->list().cells;               \
                known_lists[place] = KnownList{cells.data(), static_cast<std::int64_t>(cells.size())}; \
                lists_known |= 1u << place;                                                        \
            }                                                                                      \
        }                                                                                          \
    } while (false)
// The cell of a list element's field (ElementFieldRead, ElementFieldStore): the element through
// the list remembered in a loop, the field at its last known position; the walk for the rest.
#define QUARN_EXPR_ELEMENT_FIELD_CELL(cell)                                                        \
    do {                                                                                           \
        const std::int64_t place = op->value - 1;                                                  \
        (cell) = nullptr;                                                                          \
        if (place >= 0 && ((lists_known >> place) & 1u) != 0) [[likely]] {                        \
            std::int64_t position = 0;                                                             \
            const KnownList& list = known_lists[place];                                            \
            if (index_of(locals, op[1], position)) {                                               \
                if (position < 0) position += list.length;                                         \
                if (static_cast<std::uint64_t>(position) < static_cast<std::uint64_t>(list.length)) { \
                    const VmValue* element = (*list.cells[position]).get();                        \
                    if (element != nullptr && element->is(Kind::Struct)) [[likely]] {              \
                        const auto& fields = element->struct_value().fields;                       \
                        const auto at = static_cast<std::size_t>(op[2].value);                     \
                        if (at < fields.size() && fields[at].id.value == op[2].slot) [[likely]] {  \
                            (cell) = &*fields[at].cell;                                            \
                        }                                                                          \
                    }                                                                              \
                }                                                                                  \
            }                                                                                      \
        }                                                                                          \
        if ((cell) == nullptr) {                                                                   \
            (cell) = walk(vm, locals, frame_index, *op, op + 1, nullptr);                          \
            if ((cell) == nullptr) QUARN_EXPR_FAIL();                                              \
            if (place >= 0) {                                                                      \
                /* The walk left the local a shared cell holding the list. */                      \
                const auto& cells = (*locals[op->slot].cell()).get()->list().cells;               \
                known_lists[place] = KnownList{cells.data(), static_cast<std::int64_t>(cells.size())}; \
                lists_known |= 1u << place;                                                        \
            }                                                                                      \
        }                                                                                          \
    } while (false)
    // A failed check hands over to the general route at the first instruction of the statement
    // that holds it (nothing of that statement has changed anything yet).
#define QUARN_EXPR_FAIL() return step.op != 0 ? loop_failure(first, op) : -1 - static_cast<std::int64_t>(step.slot)
// The Int held by the path's cell `cell` is pushed and the cell kept for later paths like it;
// anything else in the cell (or no value) gives up.
#define QUARN_EXPR_PUSH_INT_OF(cell)                                    \
    do {                                                                \
        const VmValue* pushed = (cell)->get();                          \
        if (pushed == nullptr || !pushed->is(Kind::Int)) QUARN_EXPR_FAIL(); \
        cached[op->is_signed] = (cell);                                 \
        *top++ = pushed->int_value();                                   \
    } while (false)
// The statement's result goes into the path's cell `cell`, which is kept for later paths like
// it; the statement ends.
#define QUARN_EXPR_STORE_INT_TO(cell)                            \
    do {                                                         \
        cached[op->is_signed] = (cell);                          \
        QUARN_EXPR_STORED(store_int(*(cell), top[-1]));          \
        top = scratch;                                           \
    } while (false)
#define QUARN_EXPR_NEXT()                                          \
    do {                                                           \
        ++op;                                                      \
        goto* kRoutines[static_cast<std::size_t>(op->kind)];       \
    } while (false)
    goto* kRoutines[static_cast<std::size_t>(op->kind)];
    {
        {
            op_Local: {
                if (!load_int(locals[op->slot], *top)) QUARN_EXPR_FAIL();
                ++top;
                QUARN_EXPR_NEXT();
            }
            op_Const: *top++ = op->value; QUARN_EXPR_NEXT();
            op_LocalPair: {
                if (!load_int(locals[op->slot], top[0]) || !load_int(locals[op[1].slot], top[1])) QUARN_EXPR_FAIL();
                top += 2;
                op += 2;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
#define QUARN_EXPR_BINARY(kind_prefix, op_value)                                                    \
    op_##kind_prefix##Scratch:                                                             \
        if (!compute<op_value>(*op, top[-2], top[-1], top[-2])) QUARN_EXPR_FAIL();                         \
        --top;                                                                                     \
        QUARN_EXPR_NEXT();                                                                                     \
    op_##kind_prefix##Const:                                                               \
        if (!compute<op_value>(*op, top[-1], op->value, top[-1])) QUARN_EXPR_FAIL();                       \
        QUARN_EXPR_NEXT();                                                                                     \
    op_##kind_prefix##Local: {                                                             \
        std::int64_t right = 0;                                                                    \
        if (!load_int(locals[op->slot], right) || !compute<op_value>(*op, top[-1], right, top[-1])) { \
            QUARN_EXPR_FAIL();                                                                             \
        }                                                                                          \
        QUARN_EXPR_NEXT();                                                                                     \
    }
            QUARN_EXPR_BINARY(Add, BinOp::Add)
            QUARN_EXPR_BINARY(Sub, BinOp::Sub)
            QUARN_EXPR_BINARY(Mul, BinOp::Mul)
            QUARN_EXPR_BINARY(Rem, BinOp::Rem)
#undef QUARN_EXPR_BINARY
// `int` checked on 64 bits: `checked` is the overflow builtin.
#define QUARN_EXPR_INT(kind_prefix, checked)                                                        \
    op_Int##kind_prefix##Scratch:                                                                   \
        if (checked(top[-2], top[-1], &top[-2])) QUARN_EXPR_FAIL();                                \
        --top;                                                                                      \
        QUARN_EXPR_NEXT();                                                                          \
    op_Int##kind_prefix##Const:                                                                     \
        if (checked(top[-1], op->value, &top[-1])) QUARN_EXPR_FAIL();                              \
        QUARN_EXPR_NEXT();                                                                          \
    op_Int##kind_prefix##Local: {                                                                   \
        std::int64_t right = 0;                                                                     \
        if (!load_int(locals[op->slot], right) || checked(top[-1], right, &top[-1])) QUARN_EXPR_FAIL(); \
        QUARN_EXPR_NEXT();                                                                          \
    }
            QUARN_EXPR_INT(Add, __builtin_add_overflow)
            QUARN_EXPR_INT(Sub, __builtin_sub_overflow)
            QUARN_EXPR_INT(Mul, __builtin_mul_overflow)
#undef QUARN_EXPR_INT
// Sized types wrap: the 64-bit result cut to `width` bits and held as the type holds it.
#define QUARN_EXPR_WRAP(kind_prefix, symbol)                                                        \
    op_Wrap##kind_prefix##Scratch:                                                                  \
        top[-2] = held(*op, static_cast<std::uint64_t>(top[-2]) symbol static_cast<std::uint64_t>(top[-1])); \
        --top;                                                                                      \
        QUARN_EXPR_NEXT();                                                                          \
    op_Wrap##kind_prefix##Const:                                                                    \
        top[-1] = held(*op, static_cast<std::uint64_t>(top[-1]) symbol static_cast<std::uint64_t>(op->value)); \
        QUARN_EXPR_NEXT();                                                                          \
    op_Wrap##kind_prefix##Local: {                                                                  \
        std::int64_t right = 0;                                                                     \
        if (!load_int(locals[op->slot], right)) QUARN_EXPR_FAIL();                                 \
        top[-1] = held(*op, static_cast<std::uint64_t>(top[-1]) symbol static_cast<std::uint64_t>(right)); \
        QUARN_EXPR_NEXT();                                                                          \
    }
            QUARN_EXPR_WRAP(Add, +)
            QUARN_EXPR_WRAP(Sub, -)
            QUARN_EXPR_WRAP(Mul, *)
#undef QUARN_EXPR_WRAP
// 32-bit types: the result's low 32 bits, as held() gives them.
#define QUARN_EXPR_WRAP32(kind_prefix, symbol)                                                      \
    op_Wrap32##kind_prefix##Scratch:                                                                \
        top[-2] = held32(*op, static_cast<std::uint64_t>(top[-2]) symbol static_cast<std::uint64_t>(top[-1])); \
        --top;                                                                                      \
        QUARN_EXPR_NEXT();                                                                          \
    op_Wrap32##kind_prefix##Const:                                                                  \
        top[-1] = held32(*op, static_cast<std::uint64_t>(top[-1]) symbol static_cast<std::uint64_t>(op->value)); \
        QUARN_EXPR_NEXT();                                                                          \
    op_Wrap32##kind_prefix##Local: {                                                                \
        std::int64_t right = 0;                                                                     \
        if (!load_int(locals[op->slot], right)) QUARN_EXPR_FAIL();                                 \
        top[-1] = held32(*op, static_cast<std::uint64_t>(top[-1]) symbol static_cast<std::uint64_t>(right)); \
        QUARN_EXPR_NEXT();                                                                          \
    }
            QUARN_EXPR_WRAP32(Add, +)
            QUARN_EXPR_WRAP32(Sub, -)
            QUARN_EXPR_WRAP32(Mul, *)
#undef QUARN_EXPR_WRAP32
            op_IntRemSafe:
                top[-1] %= op->value;
                QUARN_EXPR_NEXT();
            op_IntRemPow2: {
                // The remainder takes the dividend's sign: a negative one is biased up by the mask.
                const std::int64_t bias = (top[-1] >> 63) & op->value;
                top[-1] = ((top[-1] + bias) & op->value) - bias;
                QUARN_EXPR_NEXT();
            }
            op_IntDivSafe:
                top[-1] /= op->value;
                QUARN_EXPR_NEXT();
            op_IntDivPow2: {
                // Rounds toward zero: a negative dividend is biased up by the divisor less one.
                const std::int64_t mask = static_cast<std::int64_t>((std::uint64_t{1} << op->value) - 1);
                top[-1] = (top[-1] + ((top[-1] >> 63) & mask)) >> op->value;
                QUARN_EXPR_NEXT();
            }
            op_SignedRemSafe: {
                const unsigned spare = 64u - op->width;
                const std::int64_t left = static_cast<std::int64_t>(static_cast<std::uint64_t>(top[-1]) << spare) >> spare;
                top[-1] = held(*op, static_cast<std::uint64_t>(left % op->value));
                QUARN_EXPR_NEXT();
            }
            op_UnsignedRemSafe:
                top[-1] = static_cast<std::int64_t>(
                    quarn_hir::integer_semantics::mask_to_width(static_cast<std::uint64_t>(top[-1]), op->width) %
                    static_cast<std::uint64_t>(op->value));
                QUARN_EXPR_NEXT();
            op_ExitLessConst:
                if (!less(*op, top[-1], op->value)) return op->slot;
                top = scratch;
                QUARN_EXPR_NEXT();
            op_ExitLessLocal: {
                std::int64_t right = 0;
                if (!load_int(locals[op->slot], right)) QUARN_EXPR_FAIL();
                if (!less(*op, top[-1], right)) return op->value;
                top = scratch;
                QUARN_EXPR_NEXT();
            }
            op_Binary:
                if (!compute_any(*op, top[-2], top[-1], top[-2])) QUARN_EXPR_FAIL();
                --top;
                QUARN_EXPR_NEXT();
            op_BinaryConst:
                if (!compute_any(*op, top[-1], op->value, top[-1])) QUARN_EXPR_FAIL();
                QUARN_EXPR_NEXT();
            op_BinaryLocal: {
                std::int64_t right = 0;
                if (!load_int(locals[op->slot], right) || !compute_any(*op, top[-1], right, top[-1])) {
                    QUARN_EXPR_FAIL();
                }
                QUARN_EXPR_NEXT();
            }
            op_FieldRead: {
                VmCell* cell = nullptr;
                QUARN_EXPR_FIELD_CELL(cell);
                QUARN_EXPR_PUSH_INT_OF(cell);
                ++op;
                QUARN_EXPR_NEXT();
            }
            op_FieldStore: {
                VmCell* cell = nullptr;
                QUARN_EXPR_FIELD_CELL(cell);
                QUARN_EXPR_STORE_INT_TO(cell);
                ++op;  // the field
                QUARN_EXPR_NEXT();
            }
            op_PathRead: {
                top -= op->op;
                VmCell* const cell = walk(vm, locals, frame_index, *op, op + 1, top);
                if (cell == nullptr) QUARN_EXPR_FAIL();
                QUARN_EXPR_PUSH_INT_OF(cell);
                op += op->width;
                QUARN_EXPR_NEXT();
            }
            op_ListRead: {
                VmCell* cell = nullptr;
                QUARN_EXPR_LIST_CELL(cell);
                QUARN_EXPR_PUSH_INT_OF(cell);
                op += op->width;
                QUARN_EXPR_NEXT();
            }
            op_ElementRead: {
                VmCell* cell = nullptr;
                QUARN_EXPR_ELEMENT_CELL(cell);
                QUARN_EXPR_PUSH_INT_OF(cell);
                ++op;  // the index
                QUARN_EXPR_NEXT();
            }
            op_ElementStore: {
                VmCell* cell = nullptr;
                QUARN_EXPR_ELEMENT_CELL(cell);
                QUARN_EXPR_STORE_INT_TO(cell);
                ++op;  // the index
                QUARN_EXPR_NEXT();
            }
// An `int` comparison with the BranchIfFalse or LoopExit after it (op[1]).
#define QUARN_EXPR_COMPARE(name, symbol)                                         \
    op_Branch##name:                                                             \
        op = compare_key(*op, top[-2]) symbol compare_key(*op, top[-1]) ? op + 2 \
                                                            : first + op[1].slot; \
        top = scratch;                                                           \
        goto* kRoutines[static_cast<std::size_t>(op->kind)];                     \
    op_BranchConst##name:                                                        \
        op = compare_key(*op, top[-1]) symbol op->value ? op + 2 : first + op[1].slot; \
        top = scratch;                                                           \
        goto* kRoutines[static_cast<std::size_t>(op->kind)];                     \
    op_Exit##name:                                                               \
        if (!(compare_key(*op, top[-2]) symbol compare_key(*op, top[-1]))) return op[1].value; \
        top = scratch;                                                           \
        op += 2;                                                                 \
        goto* kRoutines[static_cast<std::size_t>(op->kind)];                     \
    op_ExitConst##name:                                                          \
        if (!(compare_key(*op, top[-1]) symbol op->value)) return op[1].value;   \
        top = scratch;                                                           \
        op += 2;                                                                 \
        goto* kRoutines[static_cast<std::size_t>(op->kind)];
            QUARN_EXPR_COMPARE(Lt, <)
            QUARN_EXPR_COMPARE(Le, <=)
            QUARN_EXPR_COMPARE(Gt, >)
            QUARN_EXPR_COMPARE(Ge, >=)
            QUARN_EXPR_COMPARE(Eq, ==)
            QUARN_EXPR_COMPARE(Ne, !=)
#undef QUARN_EXPR_COMPARE
            op_LocalAddStore:
            op_LocalSubStore: {
                // op[1] the IntAddConst or IntSubConst, op[2] the StoreLocal.
                std::int64_t number = 0;
                if (!load_int(locals[op->slot], number)) QUARN_EXPR_FAIL();
                const bool overflow = op->kind == OpKind::LocalAddStore
                                          ? __builtin_add_overflow(number, op[1].value, &number)
                                          : __builtin_sub_overflow(number, op[1].value, &number);
                if (overflow) QUARN_EXPR_FAIL();
                QUARN_EXPR_STORED(store_int(locals[op[2].slot], number));
                op += 3;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_LocalWrapStore: {
                std::int64_t number = 0;
                if (!load_int(locals[op->slot], number)) QUARN_EXPR_FAIL();
                const std::uint64_t sum = static_cast<std::uint64_t>(number) + static_cast<std::uint64_t>(op->value);
                QUARN_EXPR_STORED(store_int(locals[op[2].slot], held(*op, sum)));
                op += 3;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_ElementFieldRead: {
                VmCell* cell = nullptr;
                QUARN_EXPR_ELEMENT_FIELD_CELL(cell);
                QUARN_EXPR_PUSH_INT_OF(cell);
                op += 2;  // the index and the field
                QUARN_EXPR_NEXT();
            }
            op_ElementFieldStore: {
                VmCell* cell = nullptr;
                QUARN_EXPR_ELEMENT_FIELD_CELL(cell);
                QUARN_EXPR_STORE_INT_TO(cell);
                op += 2;  // the index and the field
                QUARN_EXPR_NEXT();
            }
            op_ListStore: {
                VmCell* cell = nullptr;
                QUARN_EXPR_LIST_CELL(cell);
                QUARN_EXPR_STORE_INT_TO(cell);
                op += op->width;
                QUARN_EXPR_NEXT();
            }
            op_BufferGet: {
                const VmValue* buffer = readable(locals[op->slot]);
                if (buffer == nullptr || !buffer->is(Kind::Buffer)) QUARN_EXPR_FAIL();
                const auto byte = host_fast::buffer_get(buffer->buffer(), top[-1]);
                if (!byte) QUARN_EXPR_FAIL();
                top[-1] = *byte;
                QUARN_EXPR_NEXT();
            }
            op_BytesRead: {
                const VmValue* bytes = readable(locals[op->slot]);
                if (bytes == nullptr || !bytes->is(Kind::Bytes)) QUARN_EXPR_FAIL();
                const auto number =
                    host_fast::read(host_fast::kDirectForms[static_cast<std::size_t>(op->value)], bytes->bytes().view(),
                                    top[-1]);
                if (!number) QUARN_EXPR_FAIL();
                top[-1] = *number;
                QUARN_EXPR_NEXT();
            }
            op_MemoryRead8: {
                // The called function would read the byte; the call itself must be allowed too.
                const VmValue* pointer = readable(locals[op->slot]);
                std::uint64_t block = 0;
                if (vm.frames.size() >= kMaxFrames || pointer == nullptr || !plain_number(*pointer, block) ||
                    top[-1] < 0) {
                    QUARN_EXPR_FAIL();
                }
                const auto offset = static_cast<std::uint64_t>(top[-1]);
                std::uint8_t byte = 0;
                if (const std::uint8_t* hinted = vm.memory.hinted_byte(block, offset)) {
                    byte = *hinted;
                } else if (!vm.memory.read_into(block, offset, std::span<std::uint8_t>(&byte, 1))) {
                    QUARN_EXPR_FAIL();
                }
                top[-1] = byte;
                QUARN_EXPR_NEXT();
            }
            op_StoreLocal:
                QUARN_EXPR_STORED(store_int(locals[op->slot], top[-1]));
                top = scratch;
                QUARN_EXPR_NEXT();
            op_StorePath: {
                top -= op->op;
                VmCell* const cell = walk(vm, locals, frame_index, *op, op + 1, top);
                if (cell == nullptr) QUARN_EXPR_FAIL();
                QUARN_EXPR_STORE_INT_TO(cell);
                op += op->width;  // the projections
                QUARN_EXPR_NEXT();
            }
            op_JumpIfFalse: return top[-1] != 0 ? next : op->value;
            op_End: return next;
            op_BranchIfFalse:
                op = top[-1] != 0 ? op + 1 : first + op->slot;
                top = scratch;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            op_Goto:
                op = first + op->slot;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            op_LoopExit:
                if (top[-1] == 0) return op->value;
                top = scratch;
                QUARN_EXPR_NEXT();
            op_CountLoop: {
                std::int64_t counter = 0;
                if (!load_int(locals[op->slot], counter)) QUARN_EXPR_FAIL();
                std::int64_t moved = 0;
                if (op->op == 0) {
                    if (__builtin_add_overflow(counter, op->value, &moved)) QUARN_EXPR_FAIL();
                } else {
                    moved = held(*op, static_cast<std::uint64_t>(counter) + static_cast<std::uint64_t>(op->value));
                }
                QUARN_EXPR_STORED(store_int(locals[op->slot], moved));
                if (!less(op[1], moved, op[1].value)) return op[1].slot;
                op = first + 2;  // past the condition, which has just been tested
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_CountLoopLocal: {
                std::int64_t counter = 0;
                std::int64_t bound = 0;
                if (!load_int(locals[op->slot], counter) || !load_int(locals[op[1].slot], bound)) QUARN_EXPR_FAIL();
                std::int64_t moved = 0;
                if (op->op == 0) {
                    if (__builtin_add_overflow(counter, op->value, &moved)) QUARN_EXPR_FAIL();
                } else {
                    moved = held(*op, static_cast<std::uint64_t>(counter) + static_cast<std::uint64_t>(op->value));
                }
                QUARN_EXPR_STORED(store_int(locals[op->slot], moved));
                if (!less(op[1], moved, bound)) return op[1].value;
                op = first + 2;  // past the condition, which has just been tested
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_LoopBack:
                op = first;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            op_StoreCached:
                QUARN_EXPR_STORED(store_int(*cached[op->is_signed], top[-1]));
                top = scratch;
                op += op->width;  // the projections
                QUARN_EXPR_NEXT();
            op_ReadCached: {
                const VmValue* value = cached[op->is_signed]->get();
                if (value == nullptr || !value->is(Kind::Int)) QUARN_EXPR_FAIL();
                *top++ = value->int_value();
                op += op->width;  // the projections
                QUARN_EXPR_NEXT();
            }
            op_BufferWrite: {
                const VmValue* buffer = readable(locals[op->slot]);
                if (buffer == nullptr || !buffer->is(Kind::Buffer)) QUARN_EXPR_FAIL();
                const host_fast::DirectForm& form = host_fast::kDirectForms[static_cast<std::size_t>(op->value)];
                const bool done = form.operation == host_fast::Operation::BufferSet
                                      ? host_fast::buffer_set(buffer->buffer(), top[-2], top[-1])
                                      : host_fast::write(form, buffer->buffer(), top[-2], top[-1]);
                if (!done) QUARN_EXPR_FAIL();
                top = scratch;
                QUARN_EXPR_NEXT();
            }
            op_AppendText: {
                // The constant is borrowed from the program, which never changes while it runs.
                LocalSlot& slot = locals[op->slot];
                if (!slot.is_value() || !slot.value().is(Kind::String)) QUARN_EXPR_FAIL();
                slot.value().bytes_mut().append(
                    std::string_view(reinterpret_cast<const char*>(static_cast<std::intptr_t>(op->value)), op->width));
                QUARN_EXPR_NEXT();
            }
            op_CountLoopInt: {
                // The counter in its own slot, the bound a constant (the test copied after it).
                VmValue& own = locals[op->slot].value();  // the slot's own bits, whatever it holds
                std::int64_t moved = 0;
                if (!own.is(Kind::Int) || __builtin_add_overflow(own.int_value(), op->value, &moved)) [[unlikely]] {
                    goto op_CountLoop;
                }
                own.set_scalar(Kind::Int, static_cast<std::uint64_t>(moved));
                if (moved >= op[1].value) return op[1].slot;
                op = first + 2;  // past the condition, which has just been tested
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_CountLoopSigned: {
                VmValue& own = locals[op->slot].value();
                if (!own.is(Kind::Int)) [[unlikely]] goto op_CountLoop;
                const unsigned spare = 64u - op->width;
                const auto moved = static_cast<std::uint64_t>(
                    held(*op, static_cast<std::uint64_t>(own.int_value()) + static_cast<std::uint64_t>(op->value)));
                own.set_scalar(Kind::Int, moved);
                if (static_cast<std::int64_t>(moved << spare) >=
                    static_cast<std::int64_t>(static_cast<std::uint64_t>(op[1].value) << spare)) {
                    return op[1].slot;
                }
                op = first + 2;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_CountLoopUnsigned: {
                VmValue& own = locals[op->slot].value();
                if (!own.is(Kind::Int)) [[unlikely]] goto op_CountLoop;
                const unsigned spare = 64u - op->width;
                const auto moved = static_cast<std::uint64_t>(
                    held(*op, static_cast<std::uint64_t>(own.int_value()) + static_cast<std::uint64_t>(op->value)));
                own.set_scalar(Kind::Int, moved);
                if ((moved << spare) >= (static_cast<std::uint64_t>(op[1].value) << spare)) return op[1].slot;
                op = first + 2;
                goto* kRoutines[static_cast<std::size_t>(op->kind)];
            }
            op_Begin:
            op_PathField:
            op_PathStackIndex:
            op_PathLocalIndex: QUARN_EXPR_FAIL();  // never run: skipped by their loop or path
            op_MemoryWrite8: {
                const VmValue* pointer = readable(locals[op->slot]);
                std::uint64_t block = 0;
                if (vm.frames.size() >= kMaxFrames || pointer == nullptr || !plain_number(*pointer, block) ||
                    top[-2] < 0 || static_cast<std::uint64_t>(top[-1]) > 255) {
                    QUARN_EXPR_FAIL();
                }
                const auto offset = static_cast<std::uint64_t>(top[-2]);
                const auto byte = static_cast<std::uint8_t>(top[-1]);
                if (std::uint8_t* hinted = vm.memory.hinted_byte(block, offset)) {
                    *hinted = byte;
                } else if (!vm.memory.write(block, offset, std::span<const std::uint8_t>(&byte, 1))) {
                    QUARN_EXPR_FAIL();
                }
                top = scratch;
                QUARN_EXPR_NEXT();
            }
        }
    }
}
#undef QUARN_EXPR_NEXT
#undef QUARN_EXPR_PUSH_INT_OF
#undef QUARN_EXPR_STORE_INT_TO
#undef QUARN_EXPR_FAIL
#undef QUARN_EXPR_STORED
#undef QUARN_EXPR_FIELD_CELL
#undef QUARN_EXPR_LIST_CELL
#undef QUARN_EXPR_ELEMENT_CELL
#undef QUARN_EXPR_ELEMENT_FIELD_CELL
}  // namespace quarn_vm::canonical
