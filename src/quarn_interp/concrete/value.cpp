/*
 * Builds, looks into, prints and copies the interpreter's values. Struct fields and closure
 * captures must stay in ascending id order, because their lookups are binary searches.
 * append_display walks nested lists with its own stack and leaves the other kinds to append_leaf.
 * clone_value and clone_slot run a DeepCopier over a CloneMemo, which keeps shared cells shared
 * and ends cycles, while copy_apart keeps no record and gives each position a cell of its own.
 * Both kinds of copy make containers with empty cells first and fill them from a work list.
 */
#include "quarn_interp/concrete/value.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/text_form.hpp"
#include "support/float_text.hpp"
#include "support/text.hpp"

namespace quarn_interp {

std::string global_used_before_set(const std::map<quarn_hir::SymbolId, std::string>& names,
                                   quarn_hir::SymbolId global) {
    const auto found = names.find(global);
    // A global without a recorded name is shown by its number, so symbol 7 appears as `#7`.
    const std::string name = found != names.end() ? found->second : quarn_support::concat("#", global.value);
    return quarn_support::concat("global `", quarn_support::quoted_text(name), "` is used before it is set");
}

}  // namespace quarn_interp

namespace quarn_interp::concrete {

RuntimeError runtime_error(std::string_view message, std::uint64_t line, std::uint64_t column) {
    return RuntimeError{std::string(message), line, column};
}

std::string_view kind_name(ConcreteValue::Kind kind) {
    // Indexed by the enumerator's number, so the names must stay in the order of Kind, and a new
    // kind needs its name at the matching position.
    static constexpr std::string_view kNames[ConcreteValue::kKindCount] = {
        "Unit", "Int", "Float", "F32", "F64", "Bool", "String", "Bytes", "Buffer", "Null", "List",
        "Struct", "Enum", "Function", "Pointer", "View", "Borrow", "Closure", "EarlyReturn",
    };
    const auto index = static_cast<std::size_t>(kind);
    // A tag outside the table gets a fixed text instead of an out-of-range read, so this can be
    // called on the tag of an empty cell while building an error message.
    return index < ConcreteValue::kKindCount ? kNames[index] : std::string_view("<empty cell mark>");
}

// A wrong kind is a mistake in the interpreter, not in the program it runs, so it is thrown
// instead of returned as a RuntimeError. guard_memory in session.cpp does not catch it.
void ConcreteValue::wrong_kind(Kind wanted) const {
    throw std::logic_error("ConcreteValue: expected " + std::string(kind_name(wanted)) + ", found " +
                           std::string(kind_name(tag_)));
}

// construct_at begins the life of the payload member, so the destination must hold no live payload
// when this is called. The tag is left to the caller.
void ConcreteValue::copy_closure(const ConcreteValue& other) noexcept {
    std::construct_at(&payload_.closure, other.payload_.closure);
}

// Ends the payload's life but leaves the tag as it was, so the caller must retag the value or be
// done with it.
void ConcreteValue::drop_closure() noexcept { std::destroy_at(&payload_.closure); }

// Establishes the strictly ascending field order that find_sorted, set and find_or_insert_empty
// search by. Fields given as 3, 1, 3 are sorted to 1, 3, 3 and stored as 1, 3, with the cell of
// the last 3.
ConcreteValue ConcreteValue::make_struct(SymbolId symbol, std::vector<StructField> fields) {
    // Fields listed in ascending order, each once (a struct literal written in declaration
    // order), are taken as they are.
    const auto ascending = [&fields] {
        for (std::size_t i = 1; i < fields.size(); ++i) {
            // The comparison is strict, so two equal neighbouring ids also count as out of order
            // and reach the step that merges duplicates.
            if (!(fields[i - 1].id < fields[i].id)) return false;
        }
        return true;
    };
    if (ascending()) return make_struct(Rc<ConcreteStruct>::make(ConcreteStruct{symbol, std::move(fields)}));
    // Stable, so that of two fields with one id the later stays last; then keep the last of each.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const StructField& a, const StructField& b) { return a.id < b.id; });
    std::vector<StructField> unique;
    unique.reserve(fields.size());
    for (auto& field : fields) {
        if (!unique.empty() && unique.back().id == field.id) {
            unique.back().cell = std::move(field.cell);
        } else {
            unique.push_back(std::move(field));
        }
    }
    return make_struct(Rc<ConcreteStruct>::make(ConcreteStruct{symbol, std::move(unique)}));
}

ConcreteValue ConcreteValue::make_enum(SymbolId symbol, VariantId variant, std::uint32_t discriminant,
                                       std::vector<ConcreteCellRef> payloads) {
    return make_enum(Rc<ConcreteEnum>::make(ConcreteEnum{symbol, variant, discriminant, std::move(payloads)}));
}

ConcreteValue ConcreteValue::make_function(SymbolId symbol, std::vector<TypeId> type_args) {
    ConcreteValue value;
    value.tag_ = Kind::Function;
    value.aux_ = symbol.value;
    // Without type arguments the handle stays null and nothing is allocated, so readers of
    // type_args must expect a null handle.
    std::construct_at(&value.payload_.type_args, type_args.empty()
                                                     ? Rc<FunctionTypeArgs>()
                                                     : Rc<FunctionTypeArgs>::make(FunctionTypeArgs{std::move(type_args)}));
    return value;
}

ConcreteValue ConcreteValue::make_view(const ConcreteView& view) {
    ConcreteValue value;
    value.tag_ = Kind::View;
    std::construct_at(&value.payload_.view, Rc<ConcreteView>::make(view));
    return value;
}

ConcreteValue ConcreteValue::make_early_return(ConcreteValue inner) {
    // The holder is allocated before the tag changes, so a failing allocation cannot leave a value
    // tagged EarlyReturn without its payload.
    auto holder = Rc<ConcreteValue>::make(std::move(inner));
    ConcreteValue value;
    value.tag_ = Kind::EarlyReturn;
    std::construct_at(&value.payload_.inner, std::move(holder));
    return value;
}

// Unwraps one level and leaves this value as a default-constructed one. Throws through expect when
// the value is not an EarlyReturn.
ConcreteValue ConcreteValue::take_early_return_value() {
    expect(Kind::EarlyReturn);
    // A sole owner gives its value away. When other values share the holder it is copied, since
    // they must still find it there. This has to come before the reset below, which releases the
    // holder.
    ConcreteValue result = payload_.inner.unique() ? std::move(*payload_.inner) : *payload_.inner;
    *this = ConcreteValue();
    return result;
}

std::string ConcreteValue::display() const {
    std::string out;
    append_display(out, *this);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Containers

const ConcreteCellRef* ConcreteStruct::find_sorted(FieldId id) const noexcept {
    // lower_bound stops at the first id not below the wanted one, so the equality test decides.
    // With ids 2, 5, 9 a search for 6 stops at 9 and gives null. The returned pointer leads into
    // `fields` and is invalid once a field is inserted.
    const auto it = std::lower_bound(fields.begin(), fields.end(), id,
                                     [](const StructField& field, FieldId key) { return field.id < key; });
    return it != fields.end() && it->id == id ? &it->cell : nullptr;
}

// Replaces the cell itself, not its content, so other holders of the old cell keep what they had.
// A new id goes in at its sorted place.
void ConcreteStruct::set(FieldId id, ConcreteCellRef cell) {
    const auto it = std::lower_bound(fields.begin(), fields.end(), id,
                                     [](const StructField& field, FieldId key) { return field.id < key; });
    if (it != fields.end() && it->id == id) {
        // The old cell is released only after the new one is in place.
        ConcreteCellRef old = std::exchange(it->cell, std::move(cell));
        (void)old;
    } else {
        fields.insert(it, StructField{id, std::move(cell)});
    }
}

// The reference leads into `fields`, so it must be used before another field is inserted. An
// inserted cell is empty until the caller sets it.
ConcreteCellRef& ConcreteStruct::find_or_insert_empty(FieldId id) {
    const auto it = std::lower_bound(fields.begin(), fields.end(), id,
                                     [](const StructField& field, FieldId key) { return field.id < key; });
    if (it != fields.end() && it->id == id) return it->cell;
    return fields.insert(it, StructField{id, make_empty_cell<ConcreteValue>()})->cell;
}

// Destroying a closure does not run the drops of what it owned; it hands the captures and the drop
// list to the queue, and the executor runs them later, as session.cpp does through
// run_closure_drops. A closure without a queue just releases its captures.
ConcreteClosure::~ConcreteClosure() {
    if (!drop_queue) return;
    ClosureDropQueue& queue = *drop_queue;
    // The closure's reserved place turns from an owner into a pending entry, so pending plus
    // owners stays the same: 2 pending and 3 owners become 3 and 2. That is why the push_back
    // below needs no allocation, which a destructor could not report.
    --queue.owners;
    // The room was kept when the closure was made.
    queue.pending.push_back(PendingClosureDrop{std::move(captures), code->drops});
}

const ConcreteCellRef* ConcreteClosure::find_capture(LocalId local) const noexcept {
    // Needs the captures in ascending order of local, which set_capture maintains. The pointer is
    // valid until a capture is inserted.
    const auto it = std::lower_bound(captures.begin(), captures.end(), local,
                                     [](const ClosureCapture& capture, LocalId key) { return capture.local < key; });
    return it != captures.end() && it->local == local ? &it->cell : nullptr;
}

void ConcreteClosure::set_capture(LocalId local, ConcreteCellRef cell) {
    const auto it = std::lower_bound(captures.begin(), captures.end(), local,
                                     [](const ClosureCapture& capture, LocalId key) { return capture.local < key; });
    if (it != captures.end() && it->local == local) {
        // The old cell is held until the new one is stored, because releasing it may destroy the
        // values it owns, including another closure.
        ConcreteCellRef old = std::exchange(it->cell, std::move(cell));
        (void)old;
    } else {
        captures.insert(it, ClosureCapture{local, std::move(cell)});
    }
}

// ---------------------------------------------------------------------------------------------
// Text form

namespace {

// Everything except lists and early returns, which the walk below takes apart.
void append_leaf(std::string& out, const ConcreteValue& value, bool unsigned_ints) {
    using Kind = ConcreteValue::Kind;
    switch (value.kind()) {
        case Kind::Unit: break;
        case Kind::Int:
            // The flag changes only how the same bits are read: -1 prints as 18446744073709551615
            // when it is set.
            if (unsigned_ints) {
                append_decimal(out, static_cast<std::uint64_t>(value.int_value()));
            } else {
                append_decimal(out, value.int_value());
            }
            break;
        case Kind::Float: quarn_support::append_shortest_float_text(out, value.float_value()); break;
        case Kind::F32: append_f32_bits_text(out, value.f32_bits()); break;
        case Kind::F64: append_f64_bits_text(out, value.f64_bits()); break;
        case Kind::Bool: out += value.bool_value() ? "true" : "false"; break;
        case Kind::String: append_lossy_utf8(out, value.bytes().view()); break;
        case Kind::Bytes: append_hex_bytes(out, value.bytes().view()); break;
        case Kind::Buffer: out += "<buffer>"; break;
        case Kind::Null: out += "null"; break;
        // Structs and enums print their ids and not their contents. So a cycle through a field or
        // payload cannot trap the printer, and only lists need to be tracked by append_display.
        case Kind::Struct:
            out += "<struct s";
            append_decimal(out, std::uint64_t{value.struct_value().symbol.value});
            out += '>';
            break;
        case Kind::Enum:
            out += "<enum s";
            append_decimal(out, std::uint64_t{value.enum_value().symbol.value});
            out += " v";
            append_decimal(out, std::uint64_t{value.enum_value().variant.value});
            out += '>';
            break;
        case Kind::Function:
            out += "<fn s";
            append_decimal(out, std::uint64_t{value.function_symbol().value});
            out += '>';
            break;
        case Kind::Pointer: append_pointer_text(out, value.pointer_address()); break;
        case Kind::View: {
            const ConcreteView& view = value.view();
            append_view_text(out, view.length, view.is_mutable, view.is_string_view);
            break;
        }
        case Kind::Borrow: out += "<borrow>"; break;
        case Kind::Closure: out += "<closure>"; break;
        case Kind::List:
        case Kind::EarlyReturn: break;  // handled by the caller
    }
}

// Lists nested this deep are checked against a set instead of by scanning the path.
constexpr std::size_t kPathScanLimit = 32;

}  // namespace

// Each turn prints one value and then finds the next, with `path` taking the place of recursion,
// so deep nesting does not use up the native stack. For [1, [2]] it writes "[", "1", ", ", "[",
// "2" and then both closing brackets. unsigned_ints applies to the integers at every depth.
void append_display(std::string& out, const ConcreteValue& root, bool unsigned_ints) {
    using Kind = ConcreteValue::Kind;
    struct Open {
        // The list is held by plain pointer, so the root must stay alive and unchanged during the
        // walk.
        const ConcreteList* list;
        std::size_t next;
    };
    std::vector<Open> path;                        // the lists being printed, outermost first
    std::unordered_set<const ConcreteList*> deep;  // the same lists, once the path is long

    const ConcreteValue* value = &root;
    while (true) {
        while (value->kind() == Kind::EarlyReturn) value = &value->early_return_value();
        if (value->kind() == Kind::List) {
            const ConcreteList* list = &value->list();
            bool cycle = false;
            if (path.size() < kPathScanLimit) {
                // Only lists still open are compared, by address. A list that appears twice side
                // by side is printed in full both times; one met inside itself becomes "[...]".
                cycle = std::any_of(path.begin(), path.end(), [&](const Open& open) { return open.list == list; });
            } else {
                if (deep.empty()) {
                    // The set is filled from the path when the limit is first reached. From then
                    // on each push and pop updates both, so a non-empty set holds exactly the open
                    // lists, even after the path has become short again.
                    for (const Open& open : path) deep.insert(open.list);
                }
                cycle = deep.contains(list);
            }
            if (cycle) {
                out += "[...]";
            } else {
                out += '[';
                path.push_back(Open{list, 0});
                if (!deep.empty()) deep.insert(list);
            }
        } else {
            append_leaf(out, *value, unsigned_ints);
        }

        // The next element to print, closing the lists that are done.
        value = nullptr;
        // One pass may close several lists, as after the last element of [[1]]. An empty list is
        // opened above and closed here at once, giving "[]".
        while (value == nullptr && !path.empty()) {
            Open& top = path.back();
            if (top.next == top.list->cells.size()) {
                out += ']';
                if (!deep.empty()) deep.erase(top.list);
                path.pop_back();
                continue;
            }
            if (top.next != 0) out += ", ";
            // The index moves on before the element is printed, so when a nested list closes, its
            // parent continues with the following element.
            const ConcreteValue* element = top.list->cells[top.next++]->get();
            if (element == nullptr) {
                // `value` stays null here, so the loop goes on to the next element without another
                // turn of the outer loop.
                out += "<moved>";
            } else {
                value = element;
            }
        }
        // No list is open any more. A root that is not a list ends here after its one leaf.
        if (value == nullptr) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Deep copy

const ConcreteCellRef* CloneMemo::copy_of(const ConcreteCellRef& source) const {
    // Gives null when the cell has not been copied through this memo. A cell that is found may
    // still be empty if its copier has not finished.
    const auto it = cells_.find(source.identity());
    return it == cells_.end() ? nullptr : &it->second.copy;
}

// One deep-copy operation over a memo. Containers are copied at once with new, empty cells in
// place of the source cells; each new cell is queued and filled later from the work stack, so
// the copy of arbitrarily deep values uses no native recursion.
class DeepCopier {
public:
    // Remembers how much work was already queued on the memo, so finish() handles only the entries
    // added after this point.
    explicit DeepCopier(CloneMemo& memo) : memo_(memo), level_(memo.pending_.size()) {}

    // Gives the one copy that belongs to a source cell, making it on first sight. The copy may be
    // empty until finish() has run.
    ConcreteCellRef cell(const ConcreteCellRef& source) {
        const auto it = memo_.cells_.find(source.identity());
        if (it != memo_.cells_.end()) return it->second.copy;
        ConcreteCellRef copy = make_empty_cell<ConcreteValue>();
        // The pair is recorded before any content is copied. A cell that contains itself is
        // therefore found in the memo on the second visit, which ends the cycle.
        memo_.cells_.emplace(source.identity(), CloneMemo::CellEntry{source, copy});
        // An empty source is not queued, so a moved element stays moved in the copy.
        if (source->full()) memo_.pending_.emplace_back(source.get(), copy.get());
        return copy;
    }

    ConcreteValue value(const ConcreteValue& source) {
        // Early returns own their value directly; unwrap the chain and wrap the copy again.
        std::size_t wrappers = 0;
        const ConcreteValue* inner = &source;
        while (inner->kind() == ConcreteValue::Kind::EarlyReturn) {
            inner = &inner->early_return_value();
            ++wrappers;
        }
        ConcreteValue result = unwrapped(*inner);
        // One wrapper is put back for each one removed, so a doubly wrapped value comes out doubly
        // wrapped.
        for (; wrappers != 0; --wrappers) result = ConcreteValue::make_early_return(std::move(result));
        return result;
    }

    // Fills every cell queued since this copier started.
    void finish() {
        // Filling a cell can queue the cells of its content, so the size is tested afresh on each
        // turn, until the queue is back at its starting level.
        while (memo_.pending_.size() > level_) {
            // The pair is copied out before the pop, because value() below may append to the same
            // queue and overwrite or reallocate its storage.
            const auto [source, copy] = memo_.pending_.back();
            memo_.pending_.pop_back();
            if (const ConcreteValue* content = source->get()) copy->set(value(*content));
        }
    }

private:
    std::vector<ConcreteCellRef> cells(const std::vector<ConcreteCellRef>& sources) {
        std::vector<ConcreteCellRef> copies;
        copies.reserve(sources.size());
        for (const auto& source : sources) copies.push_back(cell(source));
        return copies;
    }

    // Values sharing one buffer must share one copy, so that a write through one of them is still
    // seen by the others. The memo ensures this across the whole clone.
    Buffer buffer(const Buffer& source) {
        const auto it = memo_.buffers_.find(source.identity());
        if (it != memo_.buffers_.end()) return it->second.copy;
        Buffer copy = source.deep_copy();
        memo_.buffers_.emplace(source.identity(), CloneMemo::BufferEntry{source, copy});
        return copy;
    }

    ConcreteValue unwrapped(const ConcreteValue& source) {
        using Kind = ConcreteValue::Kind;
        switch (source.kind()) {
            case Kind::Buffer: return ConcreteValue::make_buffer(buffer(source.buffer()));
            case Kind::List: return ConcreteValue::make_list(cells(source.list().cells));
            case Kind::Struct: {
                const ConcreteStruct& from = source.struct_value();
                // The fields are already in ascending order and are copied in that order, so the
                // sorting form of make_struct is not needed.
                auto copy = Rc<ConcreteStruct>::make(ConcreteStruct{from.symbol, {}});
                copy->fields.reserve(from.fields.size());
                for (const auto& field : from.fields) copy->fields.push_back(StructField{field.id, cell(field.cell)});
                return ConcreteValue::make_struct(std::move(copy));
            }
            case Kind::Enum: {
                const ConcreteEnum& from = source.enum_value();
                return ConcreteValue::make_enum(from.symbol, from.variant, from.discriminant, cells(from.payloads));
            }
            // The borrow goes through the same memo as everything else, so a borrow of a cell that
            // is also cloned points at the clone's cell and not at the original.
            case Kind::Borrow: return ConcreteValue::make_borrow(cell(source.borrowed_cell()));
            case Kind::Closure: {
                const ConcreteClosure& from = *source.closure();
                auto copy = Rc<ConcreteClosure>::make();
                copy->captures.reserve(from.captures.size());
                for (const auto& capture : from.captures) {
                    copy->captures.push_back(ClosureCapture{capture.local, cell(capture.cell)});
                }
                copy->code = from.code;  // never changed, so sharing it is copying it
                // Without a queue in the memo the copy gets none either, and its destructor then
                // queues no drops.
                if (memo_.closure_drops_ != nullptr && from.drop_queue) {
                    // Room for the copy's drops is kept now, as when a closure is made.
                    ClosureDropQueue& queue = **memo_.closure_drops_;
                    // Keeps a place for the entries waiting now, for each living owner and for
                    // this copy: 2 pending and 3 owners need room for 6. Reserving comes before
                    // the count and the handle change, so a failed allocation leaves the queue's
                    // count correct.
                    queue.pending.reserve(queue.pending.size() + queue.owners + 1);
                    ++queue.owners;
                    copy->drop_queue = *memo_.closure_drops_;
                }
                return ConcreteValue::make_closure(std::move(copy));
            }
            default:
                // Scalars, texts and byte strings (immutable), functions, pointers and views.
                return source;
        }
    }

    CloneMemo& memo_;
    std::size_t level_;
};

namespace {

// Tells copy_apart whether a value needs new cells. Borrows, closures, buffers and early returns
// answer false and are copied as plain values, without following what they refer to.
bool has_cells(const ConcreteValue& value) noexcept {
    using Kind = ConcreteValue::Kind;
    switch (value.kind()) {
        case Kind::List: return !value.list().cells.empty();
        case Kind::Struct: return !value.struct_value().fields.empty();
        case Kind::Enum: return !value.enum_value().payloads.empty();
        default: return false;
    }
}

// The new container of `source` (a list, struct or enum with cells), its new cells empty; each
// pair (source cell, new cell) is queued on `pending` to be filled.
ConcreteValue container_apart(const ConcreteValue& source,
                              std::vector<std::pair<const ConcreteCell*, ConcreteCell*>>& pending) {
    using Kind = ConcreteValue::Kind;
    // A scalar or shallow content is copied at once; an aggregate with cells is filled later.
    const auto fresh = [&pending](const ConcreteCellRef& from) {
        const ConcreteValue* content = from->get();
        // A moved element stays moved in the copy.
        if (content == nullptr) return make_empty_cell<ConcreteValue>();
        if (!has_cells(*content)) return make_cell(ConcreteValue(*content));
        ConcreteCellRef cell = make_empty_cell<ConcreteValue>();
        // Only content with cells is queued, which is what lets the loop in copy_apart read the
        // source without a null check.
        pending.emplace_back(from.get(), cell.get());
        return cell;
    };
    switch (source.kind()) {
        case Kind::List: {
            std::vector<ConcreteCellRef> cells;
            cells.reserve(source.list().cells.size());
            for (const auto& cell : source.list().cells) cells.push_back(fresh(cell));
            return ConcreteValue::make_list(std::move(cells));
        }
        case Kind::Struct: {
            const ConcreteStruct& from = source.struct_value();
            auto copy = Rc<ConcreteStruct>::make(ConcreteStruct{from.symbol, {}});
            copy->fields.reserve(from.fields.size());
            for (const auto& field : from.fields) copy->fields.push_back(StructField{field.id, fresh(field.cell)});
            return ConcreteValue::make_struct(std::move(copy));
        }
        // Both callers pass only values for which has_cells is true, so what is left here is an
        // Enum. A new kind with cells needs its own case above.
        default: {
            const ConcreteEnum& from = source.enum_value();
            std::vector<ConcreteCellRef> cells;
            cells.reserve(from.payloads.size());
            for (const auto& cell : from.payloads) cells.push_back(fresh(cell));
            return ConcreteValue::make_enum(from.symbol, from.variant, from.discriminant, std::move(cells));
        }
    }
}

}  // namespace

// Separates the value from its source cell by cell. Unlike clone_value it does not preserve
// sharing: when two elements hold the same inner list, the result has two independent inner lists.
ConcreteValue copy_apart(const ConcreteValue& value) {
    if (!has_cells(value)) return value;
    std::vector<std::pair<const ConcreteCell*, ConcreteCell*>> pending;
    ConcreteValue result = container_apart(value, pending);
    while (!pending.empty()) {
        // Taken out by value before the pop, since container_apart appends to the same vector.
        const auto [source, copy] = pending.back();
        pending.pop_back();
        copy->set(container_apart(*source->get(), pending));
    }
    return result;
}

// The memo may carry over from earlier calls. clone_session passes one memo through globals,
// variables and heap values, so a cell reachable from several of them is copied once and stays
// shared.
ConcreteValue clone_value(const ConcreteValue& value, CloneMemo& memo) {
    DeepCopier copier(memo);
    ConcreteValue result = copier.value(value);
    copier.finish();
    return result;
}

ConcreteCellRef clone_slot(const ConcreteCellRef& cell, CloneMemo& memo) {
    DeepCopier copier(memo);
    ConcreteCellRef result = copier.cell(cell);
    // Fills the new cells before the slot is handed out. If the memo already knew the cell, its
    // recorded copy is returned and nothing new is queued.
    copier.finish();
    return result;
}

}  // namespace quarn_interp::concrete
