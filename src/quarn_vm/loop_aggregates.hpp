// The main loop's handlers for aggregates: reading and storing a register's fields and list
// elements along a decoded path (RESOLVE_PLACE with the READ_PLACE or STORE_PLACE after it) or by
// one index register, and making enum and struct values.
#pragma once

#include <algorithm>

#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/loop_registers.hpp"

namespace quarn_vm::canonical::loop {

// The value of element `index` + `offset` of the list `content` (the sum computed as an integer of
// `width` bits, signed when `sign`, computes it), to read or replace in place. Null when either
// value is missing or of another kind, the sum fails, the position lies outside the list or the
// element is empty. A negative position is left to the general route: whether it counts from the
// end depends on the index's type, which only the place's projection records.
[[gnu::always_inline]] inline VmValue* element_value(const VmValue* content, const VmValue* index, std::int64_t offset,
                                                   unsigned width, bool sign) {
    if (content == nullptr || index == nullptr || !content->is(Kind::List) || !index->is(Kind::Int)) return nullptr;
    std::int64_t position = index->int_value();
    if (offset != 0) {
        std::uint64_t bits = 0;
        if (!integer_bits(quarn_ast::BinOp::Add, width, sign, position, offset, bits)) return nullptr;
        position = static_cast<std::int64_t>(bits);
    }
    auto& elements = content->list_elements().elements;
    const std::size_t length = elements.size();
    const auto at = static_cast<std::size_t>(position);
    if (at >= length) [[unlikely]] return nullptr;
    return elements[at].content();
}

// The value a decoded path leads to from its local (to read or replace in place), or null when
// the common case does not apply: the local holds no struct or list, a field is missing, a field
// or element on the way or at the end is empty, an index is not an Int or lies outside its list,
// or the way passes a pointer, a view or a text. An index of the locals form is its register plus
// the path's offset, computed as the type computes it. Both a read and a store walk from a plain
// slot's own value: the cells they reach are the ones that resolving the place (which makes the
// local a shared cell) reaches, and no place of the local outlives the step, so the local may stay
// plain. Stack indices start at `index`; the locals form reads them from the locals its path
// names. A field's position in its struct is remembered in the path, so the next walk usually
// finds it at once.
template <bool kFromLocals>
[[gnu::always_inline]] inline VmValue* walk_path(LocalSlot* locals, const Instr& step, PathStep* paths,
                                                const VmValue* index) {
    PathStep* path = paths + step.k;
    PathStep* const end = path + step.width;
    const VmValue* content = locals[step.a].readable();
    VmValue* held = nullptr;
    for (; path != end; ++path) {
        if (path->index) {
            const VmValue* operand = index;
            std::int64_t offset = 0;
            if constexpr (kFromLocals) {
                operand = locals[path->local].readable_as(Kind::Int);
                offset = path->offset;
            } else {
                ++index;
            }
            held = element_value(content, operand, offset, path->width, path->sign != 0);
            if (held == nullptr) return nullptr;
        } else {
            if (content == nullptr || !content->is(Kind::Struct)) return nullptr;
            const auto& fields = content->struct_value().fields;
            std::size_t at = path->local;  // the position found last time
            if (at >= fields.size() || fields[at].id != path->field) [[unlikely]] {
                const auto found = std::lower_bound(fields.begin(), fields.end(), path->field,
                                                    [](const VmStructField& f, FieldId key) { return f.id < key; });
                if (found == fields.end() || found->id != path->field) return nullptr;
                at = static_cast<std::size_t>(found - fields.begin());
                path->local = static_cast<std::uint32_t>(at);
            }
            held = fields[at].cell->get();
            if (held == nullptr) return nullptr;
        }
        content = held;
    }
    return held;
}

// A value reached in place pushed as a copy (`x` 1) or taken out of its place.
[[gnu::always_inline]] inline void push_held(CanonicalVm& vm, Registers& r, VmValue* held) {
    room(vm, r, 1);
    if (r.pc->x != 0) {
        push(r, *held);
    } else {
        push(r, held->take_held());
    }
}

// RESOLVE_PLACE of a register's fields and elements with the READ_PLACE or STORE_PLACE after it,
// walking the cells directly. Every check comes before any change, so a path that leaves the
// common case (an empty or missing field, an index out of range, a pointer, a view, a text) goes
// the general route instruction by instruction, which reports it.
template <bool kStore, bool kFromLocals>
[[gnu::always_inline]] inline Go path(CanonicalVm& vm, Registers& r, PathStep* paths) {
    const std::size_t indices = kFromLocals ? 0 : r.pc->c;
    if (height(r) < indices + (kStore ? 1 : 0)) return Go::General;
    VmValue* const held = walk_path<kFromLocals>(r.locals, *r.pc, paths, r.sp - indices);
    if (held == nullptr) return Go::General;
    if constexpr (kStore) {
        r.sp -= indices + 1;  // the indices are Ints
        held->take_from(r.sp);
        return Go::Stored;
    } else {
        r.sp -= indices;
        push_held(vm, r, held);
        return Go::Next;
    }
}

// The value of element r[b] + k of the list in register a, or null. The register may stay
// plain, as in walk_path.
[[gnu::always_inline]] inline VmValue* element_of(const Registers& r) {
    const Instr& pc = *r.pc;
    return element_value(r.locals[pc.a].readable_as(Kind::List), r.locals[pc.b].readable_as(Kind::Int), pc.k,
                         pc.width, pc.sign != 0);
}

[[gnu::always_inline]] inline Go element_read(CanonicalVm& vm, Registers& r) {
    VmValue* const held = element_of(r);
    if (held == nullptr) return Go::General;
    push_held(vm, r, held);
    return Go::Next;
}

[[gnu::always_inline]] inline Go element_store(Registers& r) {
    if (r.sp == r.bottom) return Go::General;
    VmValue* const held = element_of(r);
    if (held == nullptr) return Go::General;
    --r.sp;
    held->take_from(r.sp);
    return Go::Stored;
}

// The payloads become the cells of a new enum value, in push order.
[[gnu::always_inline]] inline Go make_enum(CanonicalVm& vm, Registers& r) {
    const std::size_t count = r.pc->b;
    if (height(r) < count) return Go::General;
    room(vm, r, 1);
    sync(vm, r);  // the payloads stay counted while their cells are made (moved ones hold nothing)
    r.sp -= count;
    CanonicalVm::make_enum_over(r.sp, count, VariantId{r.pc->a});
    ++r.sp;
    return Go::Next;
}

// The fields' values become the cells of a new struct value, in push order.
[[gnu::always_inline]] inline Go make_struct(CanonicalVm& vm, Registers& r) {
    const std::size_t count = r.pc->b;
    if (height(r) < count) return Go::General;
    room(vm, r, 1);
    sync(vm, r);  // as for an enum
    r.sp -= count;
    const CanonicalInstruction& instruction = r.frame->code->instructions[r.pc - r.code];
    CanonicalVm::make_struct_over(r.sp, instruction.opcode.get_if<CanonicalOpcode::MakeStruct>()->fields.get());
    ++r.sp;
    return Go::Next;
}

}  // namespace quarn_vm::canonical::loop
