/*
 * Builds, searches, copies, releases, prints and converts the machine's values, the parts too
 * large or too rare to be inline. Structs keep their fields sorted by id, which both lookups
 * depend on. Nested containers are copied one level at a time from a work list, while conversion
 * to host values recurses under a depth limit and follows borrows in a loop. A dying closure does
 * not run its drop code; it moves its captures to a queue shared with other closures. Failures in
 * integer operands and host conversion come back as VmError.
 */
#include "quarn_vm/value.hpp"

#include <algorithm>

#include "quarn_interp/text_form.hpp"
#include "support/float_text.hpp"
#include "support/utf8.hpp"

namespace quarn_vm::canonical {

VmError error(std::string_view message, std::uint64_t line, std::uint64_t column) {
    return VmError{std::string(message), line, column};
}

VmClosure::~VmClosure() {
    // Without a queue there is nothing to run later, and the captures are released as ordinary
    // members.
    if (!drop_queue) return;
    // The reference holds for the whole body, since the `drop_queue` member is released only after
    // the body ends.
    VmClosureDrops& queue = *drop_queue;
    // The closure passes from `owners` to `pending`: one count goes down as one entry is added, so
    // their sum, and the room needed for it, stays the same.
    --queue.owners;
    // The room was kept when the closure was made.
    queue.pending.push_back(PendingVmDrop{std::move(captures), drops});
}

VmCellRef make_cell(VmValue value) { return VmCellRef::make(std::move(value)); }
// An empty cell differs from a cell that holds Unit: reading its content gives null.
VmCellRef make_empty_cell() { return VmCellRef::make(); }

// The result points into the `fields` vector, so a later insertion may invalidate it.
VmCellRef* VmStruct::find(FieldId id) noexcept {
    auto it = std::lower_bound(fields.begin(), fields.end(), id,
                               [](const VmStructField& field, FieldId key) { return field.id < key; });
    // The search stops at the first id not below the key, which need not be the key: with ids 2,
    // 5, 9 a search for 4 stops at 5 and gives null.
    return it != fields.end() && it->id == id ? &it->cell : nullptr;
}

VmCellRef& VmStruct::find_or_insert_empty(FieldId id) {
    auto it = std::lower_bound(fields.begin(), fields.end(), id,
                               [](const VmStructField& field, FieldId key) { return field.id < key; });
    if (it != fields.end() && it->id == id) return it->cell;
    // Inserting at the search position keeps the order: 5 goes between 2 and 9. The reference is
    // good until the vector changes again.
    return fields.insert(it, VmStructField{id, make_empty_cell()})->cell;
}

VmValue VmValue::make_struct(std::vector<VmStructField> fields) {
    // The sort must be stable, so that cells with the same id keep the order they were given in
    // and the loop below can let the last one win. Fields (7,a), (3,b), (7,c) sort to (3,b),
    // (7,a), (7,c) and end as (3,b), (7,c).
    std::stable_sort(fields.begin(), fields.end(),
                     [](const VmStructField& a, const VmStructField& b) { return a.id < b.id; });
    std::vector<VmStructField> unique;
    unique.reserve(fields.size());
    for (auto& field : fields) {
        if (!unique.empty() && unique.back().id == field.id) {
            unique.back().cell = std::move(field.cell);
        } else {
            unique.push_back(std::move(field));
        }
    }
    return make_struct(Rc<VmStruct>::make(VmStruct{std::move(unique)}));
}

namespace {

// Decides whether copy_apart rebuilds a value or shares it. It is true for lists, structs and
// enums only, and the `default` case of container_apart relies on that.
bool has_cells(const VmValue& value) noexcept {
    switch (value.kind()) {
        case VmValue::Kind::List: return !value.list().elements.empty();
        case VmValue::Kind::Struct: return !value.struct_value().fields.empty();
        case VmValue::Kind::Enum: return !value.enum_value().payloads.empty();
        default: return false;
    }
}

// The new container of `source` (a list, struct or enum with cells). A scalar or shallow content
// is copied into its new place at once; an aggregate with cells is queued on `pending` (source
// content, the new place's storage, still empty) to be filled.
using PendingCopies = std::vector<std::pair<const VmValue*, VmValue*>>;

// Builds one level only. Whatever still needs its own container is left on `pending` for the loop
// in copy_apart, so the depth of the value costs heap space and not native stack.
VmValue container_apart(const VmValue& source, PendingCopies& pending) {
    const auto fresh = [&pending](const VmCellRef& from) {
        const VmValue* content = from->get();
        if (content == nullptr) return make_empty_cell();
        if (!has_cells(*content)) return make_cell(VmValue(*content));
        VmCellRef cell = make_empty_cell();
        // The queued pointer leads to storage inside the cell, not to the local handle, so it
        // survives the handle being moved into a field or payload.
        pending.emplace_back(content, &cell->raw());
        return cell;
    };
    switch (source.kind()) {
        case VmValue::Kind::List: {
            // The new elements stay where they are put: the vector is reserved whole and its
            // storage moves into the list.
            const auto& from = source.list().elements;
            std::vector<LocalSlot> elements;
            elements.reserve(from.size());
            for (const LocalSlot& slot : from) {
                // A shared cell is read through, so the copy gets a plain value slot and is cut
                // off from borrows of the original element.
                const VmValue* content = slot.readable();
                if (content != nullptr && !has_cells(*content)) {
                    elements.push_back(LocalSlot::of_value(*content));
                    continue;
                }
                // An element without content still takes a slot, which keeps the later elements at
                // their index.
                elements.emplace_back();
                if (content != nullptr) pending.emplace_back(content, elements.back().holder());
            }
            return VmValue::make_list(std::move(elements));
        }
        case VmValue::Kind::Struct: {
            const VmStruct& from = source.struct_value();
            auto copy = Rc<VmStruct>::make();
            // Here the reserve only saves reallocation, as `pending` points into the cells and not
            // into this vector. Copying in order also keeps the ids sorted.
            copy->fields.reserve(from.fields.size());
            for (const auto& field : from.fields) copy->fields.push_back(VmStructField{field.id, fresh(field.cell)});
            return VmValue::make_struct(std::move(copy));
        }
        default: {
            const VmPayloads& from = source.enum_value().payloads;
            VmPayloads payloads;
            for (std::size_t i = 0; i < from.size(); ++i) payloads.push_back(fresh(from[i]));
            return VmValue::make_enum_of(source.enum_variant(), std::move(payloads));
        }
    }
}

}  // namespace

VmValue copy_apart(const VmValue& value) {
    if (!has_cells(value)) return value;
    PendingCopies pending;
    VmValue result = container_apart(value, pending);
    while (!pending.empty()) {
        // The pair is copied out, not referenced: it is popped next, and container_apart may then
        // grow the vector. For [[1],[2]] the first call queues both inner lists; the loop fills
        // [2], then [1], and neither queues more.
        const auto [source, place] = pending.back();
        pending.pop_back();
        *place = container_apart(*source, pending);
    }
    return result;
}

VmValue VmValue::make_closure(Rc<VmClosure> closure) noexcept {
    VmValue value;
    value.tag_ = Kind::Closure;
    // The union holds plain bits at this point, so the handle is constructed in place; there is no
    // closure handle to assign over.
    std::construct_at(&value.payload_.closure, std::move(closure));
    return value;
}

// Called by release_handle for the last handle only. The tag stays as it was, so the caller must
// overwrite the value or end its life.
void VmValue::drop_handle() noexcept {
    switch (tag_) {
        case Kind::String:
        case Kind::Bytes: std::destroy_at(&payload_.bytes); break;
        case Kind::Buffer: std::destroy_at(&payload_.buffer); break;
        case Kind::List: std::destroy_at(&payload_.list); break;
        case Kind::Struct: std::destroy_at(&payload_.structure); break;
        case Kind::Enum: std::destroy_at(&payload_.enumeration); break;
        case Kind::View: std::destroy_at(&payload_.view); break;
        case Kind::Closure: std::destroy_at(&payload_.closure); break;
        // Scalars never come here, because release_handle is called only after holds_handle has
        // said yes.
        default: std::destroy_at(&payload_.cell); break;  // Borrow, cell Place, slot cell
    }
}

std::expected<std::int64_t, VmError> VmValue::integer(std::uint64_t line, std::uint64_t column) const {
    if (tag_ == Kind::Int) return int_value();
    if (tag_ == Kind::Pointer) {
        // Addresses below 2^63 keep their value in the cast; from 2^63 on they would turn
        // negative, so they fail instead.
        if (payload_.bits < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(payload_.bits);
        return std::unexpected(error("pointer does not fit integer", line, column));
    }
    return std::unexpected(error("expected integer", line, column));
}

std::string VmValue::display() const {
    std::string out;
    append_display(out, *this);
    return out;
}

std::string_view kind_name(VmValue::Kind kind) {
    // Indexed by the kind's number, so the order must match the Kind enum.
    static constexpr std::string_view kNames[VmValue::kKindCount] = {
        "Unit", "Int",  "Float",  "F32",  "F64",      "Bool",    "String", "Bytes",   "Buffer", "Null",
        "List", "Struct", "Enum", "Function", "Pointer", "View", "Borrow", "Closure", "Place",
    };
    const auto index = static_cast<std::size_t>(kind);
    // The empty mark (19) and the slot cell mark (20) lie past the table and get the fallback
    // text.
    return index < VmValue::kKindCount ? kNames[index] : std::string_view("<machine mark>");
}

void append_display(std::string& out, const VmValue& value) {
    using Kind = VmValue::Kind;
    switch (value.kind()) {
        case Kind::Unit: break;
        case Kind::Int: quarn_interp::append_decimal(out, value.int_value()); break;
        case Kind::Float: quarn_support::append_shortest_float_text(out, value.float_value()); break;
        case Kind::F32: quarn_interp::append_f32_bits_text(out, value.f32_bits()); break;
        case Kind::F64: quarn_interp::append_f64_bits_text(out, value.f64_bits()); break;
        case Kind::Bool: out += value.bool_value() ? "true" : "false"; break;
        // Strings may hold invalid UTF-8. Printing replaces the bad parts, whereas to_host_value
        // refuses such a string.
        case Kind::String: quarn_interp::append_lossy_utf8(out, value.bytes().view()); break;
        case Kind::Bytes: quarn_interp::append_hex_bytes(out, value.bytes().view()); break;
        case Kind::Buffer: out += "<buffer>"; break;
        case Kind::Null: out += "null"; break;
        case Kind::List: out += "<list>"; break;
        case Kind::Struct: out += "<struct>"; break;
        case Kind::Enum: out += "<enum>"; break;
        case Kind::Function: out += "<fn>"; break;
        case Kind::Pointer: quarn_interp::append_pointer_text(out, value.pointer_address()); break;
        case Kind::View: {
            const VmView& view = value.view();
            quarn_interp::append_view_text(out, view.length, view.is_mutable, view.is_string_view);
            break;
        }
        case Kind::Borrow: out += "<borrow>"; break;
        case Kind::Closure: out += "<closure>"; break;
        case Kind::Place: out += "<place>"; break;
    }
}

// ---------------------------------------------------------------------------------------------
// The host bridge

namespace {

// A chain of 65536 borrows is still followed; the next hop fails with the same message as an empty
// cell.
constexpr std::size_t kMaxBorrowChain = 1u << 16;

}  // namespace

namespace {

// Lists nested deeper than this are refused instead of being converted by a recursion as deep as
// the program made them.
constexpr std::size_t kMaxHostNesting = 4096;

std::expected<quarn_interp::Value, VmError> to_host_value_at(VmValue value, std::size_t depth);

}  // namespace

std::expected<quarn_interp::Value, VmError> to_host_value(VmValue value) { return to_host_value_at(std::move(value), 0); }

namespace {

std::expected<quarn_interp::Value, VmError> to_host_value_at(VmValue value, std::size_t depth) {
    using quarn_interp::Value;
    using Kind = VmValue::Kind;
    // Borrows are followed without recursion; a cycle of borrows is cut after a long chain.
    std::size_t hops = 0;
    while (value.is(Kind::Borrow)) {
        const VmValue* content = value.borrowed_cell()->get();
        if (content == nullptr || ++hops > kMaxBorrowChain) return std::unexpected(error("host borrow is dead", 1, 1));
        // `value` may hold the last handle to the cell that `content` points into, so the content
        // is copied before `value` is overwritten.
        VmValue copy = *content;
        value = std::move(copy);
    }
    switch (value.kind()) {
        case Kind::Unit: return Value(Value::Void{});
        case Kind::Int: return Value::make_int(value.int_value());
        case Kind::Float: return Value(Value::Float{value.float_value()});
        case Kind::Bool: return Value(Value::Bool{value.bool_value()});
        case Kind::Null: return Value(Value::Null{});
        case Kind::String:
            if (!quarn_support::is_valid_utf8(value.bytes().view())) {
                return std::unexpected(error("host string is not UTF-8", 1, 1));
            }
            return Value::make_str(value.bytes().str());
        case Kind::Bytes: return Value::make_bytes(value.bytes().str());
        case Kind::Buffer: return Value::make_buffer(value.buffer());
        case Kind::List: {
            std::vector<Value> items;
            items.reserve(value.list().elements.size());
            for (const LocalSlot& slot : value.list().elements) {
                const VmValue* element = slot.readable();
                if (element == nullptr) return std::unexpected(error("host list item moved", 1, 1));
                // Tested per element, so an empty list at depth 4096 still converts, but one with
                // an item fails. Following a borrow does not reset the depth, so a list that
                // reaches itself through borrows is stopped here too.
                if (depth >= kMaxHostNesting) {
                    return std::unexpected(error("host capability argument is unsupported", 1, 1));
                }
                auto converted = to_host_value_at(*element, depth + 1);
                // One failed element fails the whole list, and the items converted so far are
                // discarded.
                if (!converted) return std::unexpected(std::move(converted.error()));
                items.push_back(std::move(*converted));
            }
            return Value::make_list(std::move(items));
        }
        default: return std::unexpected(error("host capability argument is unsupported", 1, 1));
    }
}

}  // namespace

std::expected<VmValue, VmError> from_host_value(quarn_interp::Value value) {
    using quarn_interp::Value;
    switch (value.kind()) {
        case Value::Kind::Int: return VmValue::make_int(value.get_if<Value::Int>()->value);
        case Value::Kind::Float: return VmValue::make_float(value.get_if<Value::Float>()->value);
        case Value::Kind::Bool: return VmValue::make_bool(value.get_if<Value::Bool>()->value);
        case Value::Kind::Str: return VmValue::make_string(value.get_if<Value::Str>()->text);
        case Value::Kind::Bytes: return VmValue::make_bytes(SharedBytes(value.get_if<Value::Bytes>()->bytes));
        case Value::Kind::Buffer: return VmValue::make_buffer(std::move(value.get_if<Value::Buffer>()->buffer));
        case Value::Kind::List: {
            auto& items = value.get_if<Value::List>()->items;
            std::vector<LocalSlot> elements;
            elements.reserve(items.size());
            for (auto& item : items) {
                auto converted = from_host_value(std::move(item));
                if (!converted) return std::unexpected(std::move(converted.error()));
                // The element sits directly in its slot; a shared cell is made only when something
                // calls `share` on it.
                elements.push_back(LocalSlot::of_value(std::move(*converted)));
            }
            return VmValue::make_list(std::move(elements));
        }
        case Value::Kind::Null: return VmValue::make_null();
        case Value::Kind::Void: return VmValue::unit();
    }
    return VmValue::unit();
}

// The reference is to a table entry, which a later character with the same index may replace; a
// caller that keeps the text must copy the value.
const VmValue& CharTexts::get_wide(std::string_view ch) {
    if (wide_.empty()) wide_.resize(kWide);
    // Starting from zero gives short characters fixed upper bytes: the two bytes C3 A9 make the
    // key 0x0000A9C3.
    std::uint32_t key = 0;
    std::memcpy(&key, ch.data(), std::min(ch.size(), sizeof key));
    // The product wraps at 32 bits and the shift by 22 keeps its top 10 bits, so the index is
    // always 0 to 1023, inside the table.
    const std::size_t at = (key * std::uint32_t{2654435761u}) >> (32 - kWideBits);
    VmValue& entry = wide_[at];
    // The kind is tested first because an unused entry is Unit and has no bytes to compare.
    // Replacing an entry drops only the table's own handle, so copies handed out earlier keep
    // their text.
    if (!entry.is(VmValue::Kind::String) || entry.bytes().view() != ch) entry = VmValue::make_string(ch);
    return entry;
}

}  // namespace quarn_vm::canonical
