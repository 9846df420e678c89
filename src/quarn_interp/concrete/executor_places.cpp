// Frames, places (cell places and memory places), local cells and enum discriminants.
#include <limits>
#include <string_view>
#include <utility>

#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/value_copies.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_ast::Span;
using quarn_hir::CanonicalType;
using quarn_hir::executable::HirPlaceBase;
using quarn_hir::executable::HirProjection;

[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

// The struct symbol of a struct that a field place makes out of an empty cell.
constexpr SymbolId kAnonymousStruct{std::numeric_limits<std::uint32_t>::max()};

// An index value: an Int, or a pointer whose address serves as the index.
std::expected<std::int64_t, RuntimeError> index_number(const ConcreteValue& value, Span position) {
    if (value.is(Kind::Int)) return value.int_value();
    if (value.is(Kind::Pointer)) {
        const std::uint64_t address = value.pointer_address();
        if (address > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("pointer does not fit hosted integer", position);
        }
        return static_cast<std::int64_t>(address);
    }
    return fail("expected integer value", position);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Frames

const ConcreteCellRef* Frame::find_ref_sparse(LocalId local) const noexcept {
    const auto it = sparse_.find(local.value);
    return it == sparse_.end() ? nullptr : &it->second;
}

ConcreteCell* Frame::find_sparse(LocalId local) const noexcept {
    const auto it = sparse_.find(local.value);
    return it == sparse_.end() ? nullptr : it->second.get();
}

void Frame::set_growing(LocalId local, ConcreteCellRef cell) {
    if (local.value < kDenseLocals) {
        if (local.value >= dense_.size()) dense_.resize(local.value + 1);
        dense_[local.value] = std::move(cell);
    } else {
        sparse_[local.value] = std::move(cell);
    }
}

ConcreteCellRef& Frame::ensure_slow(LocalId local) {
    if (local.value < kDenseLocals) {
        if (local.value >= dense_.size()) dense_.resize(local.value + 1);
        ConcreteCellRef& slot = dense_[local.value];
        if (!slot) slot = make_empty_cell<ConcreteValue>();
        return slot;
    }
    ConcreteCellRef& slot = sparse_[local.value];
    if (!slot) slot = make_empty_cell<ConcreteValue>();
    return slot;
}

std::map<LocalId, ConcreteCellRef> Frame::to_map() const {
    std::map<LocalId, ConcreteCellRef> locals;
    for (std::size_t i = 0; i < dense_.size(); ++i) {
        if (dense_[i]) locals.emplace(LocalId{static_cast<std::uint32_t>(i)}, dense_[i]);
    }
    for (const auto& [id, cell] : sparse_) locals.emplace(LocalId{id}, cell);
    return locals;
}

Frame Frame::from_map(const std::map<LocalId, ConcreteCellRef>& locals) {
    Frame frame;
    for (const auto& [id, cell] : locals) frame.set(id, cell);
    return frame;
}

void Frame::clear() noexcept {
    // Cells are released one by one; a cell's value may hold the last handle of another cell of
    // this frame, which is then released here too, never touched afterwards. The slots stay (all
    // empty handles), so the next call on this frame fills them without growing the vector.
    for (ConcreteCellRef& cell : dense_) cell.reset();
    sparse_.clear();
}

void Frame::empty_cells() noexcept {
    // Each slot keeps its handle, so a value dropped here frees no cell of this frame.
    for (const ConcreteCellRef& cell : dense_) {
        if (cell) cell->clear();
    }
    for (const auto& [id, cell] : sparse_) {
        if (cell) cell->clear();
    }
}

void Frame::clear_keeping(std::vector<ConcreteCellRef>& spare, std::size_t limit) {
    for (ConcreteCellRef& cell : dense_) {
        if (!cell) continue;
        if (cell.unique() && spare.size() < limit) {
            // Emptying may release other cells (of this frame too); none of them is this one,
            // which only this slot holds.
            cell->clear();
            spare.push_back(std::move(cell));
        } else {
            cell.reset();
        }
    }
    sparse_.clear();
}

void Frame::record_cells() noexcept {
    std::size_t count = sparse_.size();
    for (const ConcreteCellRef& cell : dense_) count += cell ? 1 : 0;
    cells_at_start_ = count;
}

bool Frame::keep_for(const void* owner) {
    kept_for_ = nullptr;
    if (!sparse_.empty()) return false;
    // Cells held by this frame alone are emptied as they are met (emptying one cannot release
    // another); a frame that turns out not to qualify is then cleared by the caller, for which
    // an emptied cell of its own is the same as a full one.
    std::size_t count = 0;
    for (ConcreteCellRef& cell : dense_) {
        if (!cell) continue;
        if (!cell.unique()) return false;
        empty_cell(*cell);
        ++count;
    }
    if (count != cells_at_start_) return false;
    kept_for_ = owner;
    return true;
}

bool Frame::empty() const noexcept {
    for (const ConcreteCellRef& cell : dense_) {
        if (cell) return false;
    }
    return sparse_.empty();
}

Frame& Executor::push_empty_frame() {
    if (active_frames_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[active_frames_++];
    if (frame.kept_for() != nullptr) {
        frame.forget_owner();
        frame.clear_keeping(spare_cells_, kSpareCells);
    }
    return frame;
}

void Executor::push_frame(Frame frame) { push_empty_frame() = std::move(frame); }

void Executor::pop_frame() noexcept {
    if (active_frames_ == 0) return;
    frames_[--active_frames_].clear_keeping(spare_cells_, kSpareCells);
}

void Executor::pop_function_frame(const ConcreteHirFunction* function) noexcept {
    if (active_frames_ == 0) return;
    Frame& frame = frames_[--active_frames_];
    if (!frame.keep_for(function)) frame.clear_keeping(spare_cells_, kSpareCells);
}

void Executor::pop_closure_frame(const ConcreteClosure& closure) noexcept {
    if (active_frames_ == 0) return;
    Frame& frame = frames_[--active_frames_];
    // A captured slot still holding the closure's cell is emptied: the closure keeps the cell.
    for (const ClosureCapture& capture : closure.captures) {
        const ConcreteCellRef* cell = frame.find_ref(capture.local);
        if (cell != nullptr && cell->get() == capture.cell.get()) frame.set(capture.local, ConcreteCellRef());
    }
    if (!frame.keep_for(closure.code.get())) frame.clear_keeping(spare_cells_, kSpareCells);
}

Frame Executor::take_frame() {
    if (active_frames_ == 0) return Frame();
    Frame frame = std::move(frames_[active_frames_ - 1]);
    frames_[--active_frames_] = Frame();
    return frame;
}

// ---------------------------------------------------------------------------------------------
// Local and global cells

std::expected<ConcreteCellRef, RuntimeError> Executor::ensure_local_slot(LocalId local, Span position) {
    Frame* frame = current_frame();
    if (frame == nullptr) return fail("canonical execution frame is missing", position);
    return frame->ensure(local);
}

std::expected<ConcreteCellRef, RuntimeError> Executor::local_cell(LocalId local, Span position) {
    const Frame* frame = current_frame();
    const ConcreteCellRef* cell = frame ? frame->find_ref(local) : nullptr;
    if (cell == nullptr) return fail("canonical local slot is missing", position);
    return *cell;
}

std::expected<ConcreteCellRef, RuntimeError> Executor::global_cell(SymbolId symbol, Span position) {
    const auto it = globals.find(symbol);
    if (it == globals.end()) return fail("canonical global slot is missing", position);
    return it->second;
}

std::expected<void, RuntimeError> Executor::global_is_set(SymbolId symbol, const ConcreteCell& cell,
                                                          Span position) const {
    if (cell.empty() && unset_globals.contains(symbol)) {
        return fail(global_used_before_set(project_.symbol_names, symbol), position);
    }
    return {};
}

std::expected<void, RuntimeError> Executor::whole_global_is_set(const HirPlace& place) const {
    if (!place.projections.empty()) return {};
    return global_base_is_set(place, place.span);
}

std::expected<void, RuntimeError> Executor::global_base_is_set(const HirPlace& place, Span position) const {
    const auto* global = place.base.get_if<HirPlaceBase::Global>();
    if (global == nullptr) return {};
    const auto it = globals.find(global->symbol);
    if (it == globals.end()) return {};  // resolving the place reports the missing slot
    return global_is_set(global->symbol, *it->second, position);
}

// ---------------------------------------------------------------------------------------------
// Places

std::expected<std::optional<MemoryPlace>, RuntimeError> Executor::memory_place(const HirPlace& place) {
    std::optional<ConcreteValue> base;
    return memory_place_keeping_base(place, base);
}

std::expected<ConcreteCellRef, RuntimeError> Executor::execute_hir_place(const HirPlace& place) {
    return cell_place(place, std::nullopt);
}

std::expected<Executor::ResolvedPlace, RuntimeError> Executor::resolve_place(const HirPlace& place) {
    std::optional<ConcreteValue> base;
    auto memory = memory_place_keeping_base(place, base);
    if (!memory) return std::unexpected(std::move(memory.error()));
    if (*memory) return ResolvedPlace{*memory, ConcreteCellRef()};
    auto cell = cell_place(place, std::move(base));
    if (!cell) return std::unexpected(std::move(cell.error()));
    return ResolvedPlace{std::nullopt, std::move(*cell)};
}

std::expected<std::optional<MemoryPlace>, RuntimeError> Executor::memory_place_keeping_base(
    const HirPlace& place, std::optional<ConcreteValue>& base) {
    // A variable named without projections is the variable itself, whatever it holds: assigning
    // a new pointer to a pointer variable changes the variable and writes nothing through the
    // old pointer; borrowing it borrows the variable. Only a step through a pointer or view (a
    // projection, or a dereferenced expression) reaches the heap.
    if (place.projections.empty() && place.base.tag() != HirPlaceBase::Tag::Expr) {
        switch (place.base.tag()) {
            case HirPlaceBase::Tag::Local: {
                const Frame* frame = current_frame();
                if (frame == nullptr || frame->find(place.base.get_if<HirPlaceBase::Local>()->local) == nullptr) {
                    return fail("canonical local slot is missing", place.span);
                }
                break;
            }
            default:
                if (!globals.contains(place.base.get_if<HirPlaceBase::Global>()->symbol)) {
                    return fail("canonical global slot is missing", place.span);
                }
                break;
        }
        return std::optional<MemoryPlace>();
    }

    // The base value; only its kind and, for a pointer or a view, its numbers matter, so a local
    // or global is looked at where it lies instead of being copied.
    std::optional<ConcreteValue> expression_value;
    const ConcreteValue* value = nullptr;
    switch (place.base.tag()) {
        case HirPlaceBase::Tag::Local: {
            const Frame* frame = current_frame();
            const ConcreteCell* cell = frame ? frame->find(place.base.get_if<HirPlaceBase::Local>()->local) : nullptr;
            if (cell == nullptr) return fail("canonical local slot is missing", place.span);
            value = cell->get();
            break;
        }
        case HirPlaceBase::Tag::Global: {
            const SymbolId symbol = place.base.get_if<HirPlaceBase::Global>()->symbol;
            const auto it = globals.find(symbol);
            if (it == globals.end()) return fail("canonical global slot is missing", place.span);
            // A part of a global (a field, an element, at any depth) exists only once the
            // global is set.
            if (auto set = global_is_set(symbol, *it->second, place.span); !set) return std::unexpected(std::move(set.error()));
            value = it->second->get();
            break;
        }
        case HirPlaceBase::Tag::Expr: {
            auto computed = execute_hir_expr(*place.base.get_if<HirPlaceBase::Expr>()->expr);
            if (!computed) return std::unexpected(std::move(computed.error()));
            expression_value = std::move(*computed);
            value = &*expression_value;
            break;
        }
    }
    const bool is_pointer = value != nullptr && value->is(Kind::Pointer);
    const bool is_view = value != nullptr && value->is(Kind::View);
    if (!is_pointer && !is_view) {
        // Not a memory place: an expression base's value goes on to the cell resolver, so the
        // expression is evaluated once.
        if (expression_value) base = std::move(expression_value);
        return std::optional<MemoryPlace>();
    }

    std::uint64_t address = is_pointer ? value->pointer_address() : value->view().address;
    TypeId type = is_pointer ? value->pointer_pointee() : value->view().element;
    // A view's length bounds the index step right after the base.
    const std::uint64_t limit = is_view ? value->view().length : 0;

    for (std::size_t step = 0; step < place.projections.size(); ++step) {
        const HirProjection& projection = place.projections[step];
        std::uint64_t offset = 0;
        if (const auto* field = projection.get_if<HirProjection::Field>()) {
            offset = field->offset;
            type = field->ty;
        } else if (const auto* payload = projection.get_if<HirProjection::EnumPayload>()) {
            offset = payload->offset;
            type = payload->ty;
        } else {
            const auto& index = *projection.get_if<HirProjection::Index>();
            const Span index_position = index.index->span;
            auto index_value = execute_hir_expr(*index.index);
            if (!index_value) return std::unexpected(std::move(index_value.error()));
            auto number = index_number(*index_value, index_position);
            if (!number) return std::unexpected(std::move(number.error()));
            // An unsigned index with the top bit set is a large number, past any view and beyond
            // the address space of any pointer.
            if (*number < 0 && index_is_signed(index.index->ty)) {
                return fail("negative runtime memory index", index_position);
            }
            // Only the step right after a view's base indexes the view itself; later steps index
            // element storage, whose own length the projections do not carry.
            if (is_view && step == 0 && static_cast<std::uint64_t>(*number) >= limit) {
                return fail("view index out of bounds", index_position);
            }
            std::uint64_t scaled = 0;
            if (__builtin_mul_overflow(static_cast<std::uint64_t>(*number), std::uint64_t{index.stride}, &scaled)) {
                return fail("runtime memory index overflow", index_position);
            }
            if (__builtin_add_overflow(address, scaled, &address)) {
                return fail("runtime memory address overflow", index_position);
            }
            type = index.element;
            continue;
        }
        if (__builtin_add_overflow(address, offset, &address)) return fail("runtime memory address overflow", place.span);
    }
    return std::optional<MemoryPlace>(MemoryPlace{address, type});
}

std::expected<ConcreteCellRef, RuntimeError> Executor::cell_place(const HirPlace& place,
                                                                  std::optional<ConcreteValue> base) {
    ConcreteCellRef current;
    switch (place.base.tag()) {
        case HirPlaceBase::Tag::Local: {
            auto cell = local_cell(place.base.get_if<HirPlaceBase::Local>()->local, place.span);
            if (!cell) return cell;
            current = std::move(*cell);
            break;
        }
        case HirPlaceBase::Tag::Global: {
            auto cell = global_cell(place.base.get_if<HirPlaceBase::Global>()->symbol, place.span);
            if (!cell) return cell;
            current = std::move(*cell);
            break;
        }
        case HirPlaceBase::Tag::Expr: {
            if (!base) {
                auto computed = execute_hir_expr(*place.base.get_if<HirPlaceBase::Expr>()->expr);
                if (!computed) return std::unexpected(std::move(computed.error()));
                base = std::move(*computed);
            }
            if (base->is(Kind::String) || base->is(Kind::Bytes)) {
                // A text indexed where it stands: its bytes are read from a cell of its own.
                current = make_cell(std::move(*base));
                break;
            }
            if (!base->is(Kind::Borrow)) return fail("canonical pointer place is invalid", place.span);
            current = base->borrowed_cell();
            // A dereference of a borrow of a borrow is the inner borrow's cell, which a further
            // dereference follows; any other reaches the innermost cell.
            if (!quarn_interp::dereferences_to_borrow(program_, place.base.get_if<HirPlaceBase::Expr>()->expr->ty)) {
                follow_borrows(current);
            }
            break;
        }
    }

    for (const HirProjection& projection : place.projections) {
        switch (projection.tag()) {
            case HirProjection::Tag::Field: {
                const FieldId field = projection.get_if<HirProjection::Field>()->field;
                // A field through a borrow is the field of the borrowed struct.
                follow_borrows(current);
                if (current->empty()) current->set(ConcreteValue::make_struct(kAnonymousStruct, {}));
                ConcreteValue* content = current->get();
                if (!content->is(Kind::Struct)) return fail("field place is not a struct", place.span);
                if (const ConcreteCellRef* found = content->struct_value().find(field)) {
                    ConcreteCellRef next = *found;
                    current = std::move(next);
                } else {
                    ConcreteCellRef next = content->struct_mut().find_or_insert_empty(field);
                    current = std::move(next);
                }
                break;
            }
            case HirProjection::Tag::EnumPayload: {
                const auto& payload = *projection.get_if<HirProjection::EnumPayload>();
                const ConcreteValue* content = current->get();
                if (content == nullptr || !content->is(Kind::Enum)) return fail("payload place is not an enum", place.span);
                const ConcreteEnum& value = content->enum_value();
                if (value.variant != payload.variant) return fail("inactive enum payload access", place.span);
                if (payload.index >= value.payloads.size()) return fail("canonical payload slot is missing", place.span);
                ConcreteCellRef next = value.payloads[payload.index];
                current = std::move(next);
                break;
            }
            case HirProjection::Tag::Index: {
                const auto& index = *projection.get_if<HirProjection::Index>();
                const Span index_position = index.index->span;
                auto index_value = execute_hir_expr(*index.index);
                if (!index_value) return std::unexpected(std::move(index_value.error()));
                auto number = index_number(*index_value, index_position);
                if (!number) return std::unexpected(std::move(number.error()));
                // An element through a borrow (a borrowed array passed for a slice) is the
                // element of the borrowed value.
                follow_borrows(current);
                const ConcreteValue* content = current->get();
                std::int64_t length = 0;
                if (content != nullptr) {
                    if (content->is(Kind::List)) {
                        length = static_cast<std::int64_t>(content->list().cells.size());
                    } else if (content->is(Kind::String) || content->is(Kind::Bytes)) {
                        length = static_cast<std::int64_t>(content->bytes().size());
                    }
                }
                // Only a signed index counts from the end; an unsigned one is its bits read as a
                // number, so one with the top bit set is past any length.
                std::int64_t at = *number;
                if (at < 0 && index_is_signed(index.index->ty)) at += length;
                if (at < 0 || at >= length) return fail("index out of range", index_position);
                if (content->is(Kind::List)) {
                    ConcreteCellRef next = content->list().cells[static_cast<std::size_t>(at)];
                    current = std::move(next);
                } else {
                    // A byte of a text is a new cell, not connected to the text.
                    current = make_cell(ConcreteValue::make_int(content->bytes()[static_cast<std::size_t>(at)]));
                }
                break;
            }
        }
    }
    return current;
}

// ---------------------------------------------------------------------------------------------
// Discriminants

std::expected<std::uint32_t, RuntimeError> Executor::variant_discriminant(TypeId enum_type, VariantId variant,
                                                                          Span position) const {
    const auto* type = program_.type(enum_type).get_if<CanonicalType::Enum>();
    if (type == nullptr) return fail("variant owner is not enum", position);
    const quarn_hir::TypeDef* definition = program_.find_type_def(type->symbol);
    const auto* variants = definition ? definition->kind.as_enum() : nullptr;
    if (variants != nullptr) {
        for (const auto& candidate : variants->variants) {
            if (candidate.id == variant) return candidate.discriminant;
        }
    }
    return fail("canonical variant is missing", position);
}

}  // namespace quarn_interp::concrete
