// The tree interpreter's values: ConcreteValue (19 kinds), the value cells that hold every
// variable, element, field, payload and capture, the outcome of a statement (Flow), reading a
// cell under an ownership action, the deep copy with its identity memo, and the text form.
//
// Shape. A ConcreteValue is 16 bytes: a one-byte kind, a 32-bit side field and an 8-byte payload
// that is either a scalar or one counted handle:
//
//   kind          side field      payload
//   Unit, Null    -               -
//   Int           -               signed 64-bit number
//   Float         -               binary64 (its bits)
//   F32, F64      -               the raw bit pattern (F32 zero-extended)
//   Bool          -               0 or 1
//   String, Bytes -               SharedBytes (immutable, shared until changed)
//   Buffer        -               Buffer (the same bytes for every holder)
//   List          -               Rc<ConcreteList>
//   Struct        -               Rc<ConcreteStruct>
//   Enum          -               Rc<ConcreteEnum>
//   Function      SymbolId        Rc<FunctionTypeArgs>, null when there are none
//   Pointer       pointee TypeId  address
//   View          -               Rc<ConcreteView> (the rare wide payload, boxed)
//   Borrow        -               the borrowed cell (ConcreteCellRef)
//   Closure       -               Rc<ConcreteClosure>
//   EarlyReturn   -               Rc<ConcreteValue>, the value the function is to return
//
// Copying a value is the shallow copy: scalars are copied; texts and byte strings share their
// immutable bytes (indistinguishable from copying them); lists, structs and enums share their
// containers until one holder changes the container itself (list_mut, struct_mut, enum_mut
// copy it first), so a copy is one count increment and the element cells are the same cells, as
// the language requires; buffers, borrows and closures are shared; views, function type lists
// and early-return values never change once made, so sharing them is the same as copying.
// Nothing here is atomic and nothing is a std::shared_ptr: values belong to the thread that runs
// the program.
//
// Copying and moving are inline (a handle's copy is one count increment); dropping a scalar is
// inline and dropping a handle is one call. Dropping a value never recurses once per nesting
// level (see rc.hpp), and neither display nor the deep copy does: both walk nested values with a
// stack of their own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_interp/buffer.hpp"
#include "quarn_interp/cell.hpp"
#include "quarn_interp/rc.hpp"
#include "quarn_interp/runtime_error.hpp"
#include "quarn_interp/shared_bytes.hpp"

namespace quarn_interp::concrete {
class ConcreteValue;
}  // namespace quarn_interp::concrete

// A cell keeps a bare ConcreteValue and marks "empty" with a kind number no value has.
template <>
struct quarn_interp::CellNiche<quarn_interp::concrete::ConcreteValue> {
    static constexpr bool enabled = true;
    static quarn_interp::concrete::ConcreteValue empty() noexcept;
    static bool is_empty(const quarn_interp::concrete::ConcreteValue& value) noexcept;
};

namespace quarn_interp::concrete {

using quarn_hir::FieldId;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::VariantId;

// The shared, mutable holder of at most one value, and the handle by which it is shared.
using ConcreteCell = ValueCell<ConcreteValue>;
using ConcreteCellRef = CellRef<ConcreteValue>;

struct ConcreteClosure;  // closure.hpp
struct ClosureDropQueue;  // closure.hpp

// The elements of a list, one cell each.
struct ConcreteList {
    std::vector<ConcreteCellRef> cells;
};

struct StructField {
    FieldId id;
    ConcreteCellRef cell;
};

// A struct value: its fields in ascending FieldId order, each id at most once.
struct ConcreteStruct {
    SymbolId symbol;
    std::vector<StructField> fields;

    // The cell of a field, or null when the struct has no such field. Field ids are usually
    // dense from 0, so the field is first looked for at the position its id names.
    const ConcreteCellRef* find(FieldId id) const noexcept;
    ConcreteCellRef* find(FieldId id) noexcept;
    // Stores `cell` under `id`, replacing the cell already there.
    void set(FieldId id, ConcreteCellRef cell);
    // The cell under `id`; a new, empty cell is inserted when there is none.
    ConcreteCellRef& find_or_insert_empty(FieldId id);

private:
    const ConcreteCellRef* find_sorted(FieldId id) const noexcept;
};

// An enum value: the variant, its declared tag value and the payload cells in order.
struct ConcreteEnum {
    SymbolId symbol;
    VariantId variant;
    std::uint32_t discriminant = 0;
    std::vector<ConcreteCellRef> payloads;
};

// A slice or string view over heap memory: the length counts elements of a slice and bytes of a
// string view.
struct ConcreteView {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    TypeId element;
    bool is_mutable = false;
    bool is_string_view = false;
    friend bool operator==(const ConcreteView&, const ConcreteView&) = default;
};

// The type arguments of a function value.
struct FunctionTypeArgs {
    std::vector<TypeId> types;
};

class ConcreteValue {
public:
    // The 19 kinds, in their fixed order.
    enum class Kind : std::uint8_t {
        Unit, Int, Float, F32, F64, Bool, String, Bytes, Buffer, Null, List, Struct, Enum, Function,
        Pointer, View, Borrow, Closure, EarlyReturn,
    };
    static constexpr std::size_t kKindCount = 19;

    // Unit.
    ConcreteValue() noexcept : tag_(Kind::Unit) {}

    ConcreteValue(const ConcreteValue& other) noexcept : tag_(other.tag_), aux_(other.aux_) {
        if (holds_handle(tag_)) {
            copy_handle(other);
        } else {
            payload_.bits = other.payload_.bits;
        }
    }
    ConcreteValue(ConcreteValue&& other) noexcept { steal(other); }
    ConcreteValue& operator=(const ConcreteValue& other) noexcept {
        if (this != &other) {
            ConcreteValue copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    // The old content is dropped only after the new one is in place, so dropping it may release
    // the last holder of `other`'s container without harm.
    ConcreteValue& operator=(ConcreteValue&& other) noexcept {
        if (this != &other) {
            if (!holds_handle(tag_)) {
                steal(other);  // nothing to drop
            } else {
                ConcreteValue old(std::move(*this));
                steal(other);
            }
        }
        return *this;
    }
    ~ConcreteValue() {
        if (holds_handle(tag_)) drop_handle();
    }

    // ---- Making values.
    static ConcreteValue make_unit() noexcept { return ConcreteValue(); }
    static ConcreteValue make_int(std::int64_t value) noexcept {
        return scalar(Kind::Int, static_cast<std::uint64_t>(value));
    }
    static ConcreteValue make_float(double value) noexcept {
        return scalar(Kind::Float, std::bit_cast<std::uint64_t>(value));
    }
    static ConcreteValue make_f32(std::uint32_t bits) noexcept { return scalar(Kind::F32, bits); }
    static ConcreteValue make_f64(std::uint64_t bits) noexcept { return scalar(Kind::F64, bits); }
    static ConcreteValue make_bool(bool value) noexcept { return scalar(Kind::Bool, value ? 1 : 0); }
    static ConcreteValue make_null() noexcept { return scalar(Kind::Null, 0); }
    static ConcreteValue make_string(SharedBytes bytes) noexcept;
    static ConcreteValue make_string(std::string_view text) { return make_string(SharedBytes(text)); }
    static ConcreteValue make_bytes(SharedBytes bytes) noexcept;
    static ConcreteValue make_buffer(Buffer buffer) noexcept;
    static ConcreteValue make_list(std::vector<ConcreteCellRef> cells);
    static ConcreteValue make_list(Rc<ConcreteList> list) noexcept;
    // The fields may come in any order; for an id given twice the later cell is kept.
    static ConcreteValue make_struct(SymbolId symbol, std::vector<StructField> fields);
    // A struct whose fields are already in ascending order, each id once.
    static ConcreteValue make_struct(Rc<ConcreteStruct> structure) noexcept;
    static ConcreteValue make_enum(SymbolId symbol, VariantId variant, std::uint32_t discriminant,
                                   std::vector<ConcreteCellRef> payloads);
    static ConcreteValue make_enum(Rc<ConcreteEnum> enumeration) noexcept;
    static ConcreteValue make_function(SymbolId symbol, std::vector<TypeId> type_args = {});
    static ConcreteValue make_pointer(std::uint64_t address, TypeId pointee) noexcept {
        ConcreteValue value = scalar(Kind::Pointer, address);
        value.aux_ = pointee.value;
        return value;
    }
    static ConcreteValue make_view(const ConcreteView& view);
    static ConcreteValue make_borrow(ConcreteCellRef cell) noexcept;
    static ConcreteValue make_closure(Rc<ConcreteClosure> closure) noexcept;
    static ConcreteValue make_early_return(ConcreteValue inner);

    // ---- Inspecting values. Each accessor requires its kind; asking a value of another kind is
    // a broken invariant of the interpreter (std::logic_error).
    Kind kind() const noexcept { return tag_; }
    bool is(Kind kind) const noexcept { return tag_ == kind; }

    std::int64_t int_value() const {
        expect(Kind::Int);
        return static_cast<std::int64_t>(payload_.bits);
    }
    double float_value() const {
        expect(Kind::Float);
        return std::bit_cast<double>(payload_.bits);
    }
    std::uint32_t f32_bits() const {
        expect(Kind::F32);
        return static_cast<std::uint32_t>(payload_.bits);
    }
    std::uint64_t f64_bits() const {
        expect(Kind::F64);
        return payload_.bits;
    }
    bool bool_value() const {
        expect(Kind::Bool);
        return payload_.bits != 0;
    }
    // The bytes of a String or a Bytes value.
    const SharedBytes& bytes() const {
        expect_bytes();
        return payload_.bytes;
    }
    // The same, for moving the bytes out or appending to them (SharedBytes copies shared
    // storage before it changes it).
    SharedBytes& bytes_mut() {
        expect_bytes();
        return payload_.bytes;
    }
    const Buffer& buffer() const {
        expect(Kind::Buffer);
        return payload_.buffer;
    }
    const ConcreteList& list() const {
        expect(Kind::List);
        return *payload_.list;
    }
    const Rc<ConcreteList>& list_handle() const {
        expect(Kind::List);
        return payload_.list;
    }
    // The container for changing its cells (not their contents: those are changed through the
    // cells). A container shared with a copy of this value is copied first.
    ConcreteList& list_mut() {
        expect(Kind::List);
        return payload_.list.unshare();
    }
    const ConcreteStruct& struct_value() const {
        expect(Kind::Struct);
        return *payload_.structure;
    }
    ConcreteStruct& struct_mut() {
        expect(Kind::Struct);
        return payload_.structure.unshare();
    }
    const ConcreteEnum& enum_value() const {
        expect(Kind::Enum);
        return *payload_.enumeration;
    }
    ConcreteEnum& enum_mut() {
        expect(Kind::Enum);
        return payload_.enumeration.unshare();
    }
    SymbolId function_symbol() const {
        expect(Kind::Function);
        return SymbolId{aux_};
    }
    std::span<const TypeId> function_type_args() const {
        expect(Kind::Function);
        return payload_.type_args ? std::span<const TypeId>(payload_.type_args->types) : std::span<const TypeId>();
    }
    std::uint64_t pointer_address() const {
        expect(Kind::Pointer);
        return payload_.bits;
    }
    TypeId pointer_pointee() const {
        expect(Kind::Pointer);
        return TypeId{aux_};
    }
    const ConcreteView& view() const {
        expect(Kind::View);
        return *payload_.view;
    }
    const ConcreteCellRef& borrowed_cell() const {
        expect(Kind::Borrow);
        return payload_.cell;
    }
    const Rc<ConcreteClosure>& closure() const {
        expect(Kind::Closure);
        return payload_.closure;
    }
    const ConcreteValue& early_return_value() const {
        expect(Kind::EarlyReturn);
        return *payload_.inner;
    }
    // Makes this value the Int `number` (or the Bool `truth`), as assigning make_int(number)
    // (make_bool(truth)) does, without a temporary when the old value holds no handle.
    void assign_int(std::int64_t number) noexcept {
        if (holds_handle(tag_)) [[unlikely]] {
            *this = make_int(number);
            return;
        }
        tag_ = Kind::Int;
        aux_ = 0;
        payload_.bits = static_cast<std::uint64_t>(number);
    }
    void assign_bool(bool truth) noexcept {
        if (holds_handle(tag_)) [[unlikely]] {
            *this = make_bool(truth);
            return;
        }
        tag_ = Kind::Bool;
        aux_ = 0;
        payload_.bits = truth ? 1 : 0;
    }

    // The value an EarlyReturn carries, moved out when this is its only holder (else a shallow
    // copy); this value becomes Unit.
    ConcreteValue take_early_return_value();

    // The text form (print, interpolated strings, host functions). Never fails.
    std::string display() const;

private:
    friend struct quarn_interp::CellNiche<ConcreteValue>;
    friend void empty_cell(ConcreteCell& cell) noexcept;

    // Kinds whose payload is a counted handle. The cell's empty mark (kEmptyMark) is not one.
    static constexpr std::uint32_t kHandleKinds =
        (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) |
        (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18);
    static constexpr Kind kEmptyMark = static_cast<Kind>(kKindCount);

    static constexpr bool holds_handle(Kind kind) noexcept {
        return ((kHandleKinds >> static_cast<unsigned>(kind)) & 1u) != 0;
    }

    static ConcreteValue scalar(Kind kind, std::uint64_t bits) noexcept {
        ConcreteValue value;
        value.tag_ = kind;
        value.payload_.bits = bits;
        return value;
    }

    void expect(Kind kind) const {
        if (tag_ != kind) [[unlikely]]
            wrong_kind(kind);
    }
    void expect_bytes() const {
        if (tag_ != Kind::String && tag_ != Kind::Bytes) [[unlikely]]
            wrong_kind(Kind::String);
    }
    [[noreturn, gnu::cold]] void wrong_kind(Kind wanted) const;

    // Takes `other`'s content; a handle leaves `other` as Unit. Requires this value to hold no
    // handle. Every handle is one pointer with no tie to where it is stored, so handing it over
    // is copying its bytes and forgetting them in `other`.
    [[gnu::always_inline]] void steal(ConcreteValue& other) noexcept {
        tag_ = other.tag_;
        aux_ = other.aux_;
        std::memcpy(static_cast<void*>(&payload_), static_cast<const void*>(&other.payload_), sizeof(Payload));
        if (holds_handle(tag_)) {
            std::construct_at(&other.payload_.bits, std::uint64_t{0});
            other.tag_ = Kind::Unit;
        }
    }
    void copy_handle(const ConcreteValue& other) noexcept;
    void drop_handle() noexcept;
    // A closure's count can only be changed where ConcreteClosure is complete (value.cpp).
    void copy_closure(const ConcreteValue& other) noexcept;
    void drop_closure() noexcept;

    union Payload {
        std::uint64_t bits;  // every scalar kind; 0 for Unit and Null
        SharedBytes bytes;   // String, Bytes
        Buffer buffer;
        Rc<ConcreteList> list;
        Rc<ConcreteStruct> structure;
        Rc<ConcreteEnum> enumeration;
        Rc<FunctionTypeArgs> type_args;  // Function; null without type arguments
        Rc<ConcreteView> view;
        ConcreteCellRef cell;  // Borrow
        Rc<ConcreteClosure> closure;
        Rc<ConcreteValue> inner;  // EarlyReturn

        Payload() noexcept : bits(0) {}
        ~Payload() {}
    };

    Kind tag_;
    std::uint32_t aux_ = 0;  // Function: SymbolId; Pointer: pointee TypeId
    Payload payload_;
};

static_assert(sizeof(ConcreteValue) == 16, "a value is a kind, a side field and one 8-byte payload");
static_assert(sizeof(ConcreteCell) == sizeof(ConcreteValue), "a cell needs no flag beside its value");

// The name of a kind: "Unit", "Int", ..., "EarlyReturn".
std::string_view kind_name(ConcreteValue::Kind kind);

// Appends the text form of `value` to `out`:
//   Unit ""   Int decimal   Float shortest positional digits ("3", "0.1", "-0", "NaN", "-inf")
//   F32 "<f32 bits=0x3f800000>"   F64 "<f64 bits=0x3ff0000000000000>"   Bool "true"/"false"
//   String its UTF-8 (U+FFFD for each maximal invalid sequence)   Bytes lower-case hex "00ab"
//   Buffer "<buffer>"   Null "null"   List "[1, [2, 3], x]" (an empty element cell "<moved>")
//   Struct "<struct s7>"   Enum "<enum s7 v2>"   Function "<fn s3>"   Pointer "0x00001000"
//   View "<StringView n bytes>" / "<mut_slice n elements>" / "<slice n elements>"
//   Borrow "<borrow>"   Closure "<closure>"   EarlyReturn the text of the value it carries.
// A list that contains itself (through an element cell holding a copy of it) shows the inner
// occurrence as "[...]" instead of never ending. With `unsigned_ints`, every Int (a list's elements
// at any depth) is written as the unsigned number its bits make (a list of u64).
void append_display(std::string& out, const ConcreteValue& value, bool unsigned_ints = false);

// ---------------------------------------------------------------------------------------------
// The outcome of one statement.

struct Flow {
    enum class Kind : std::uint8_t { Normal, Return, Break, Continue };

    Kind kind = Kind::Normal;
    ConcreteValue value;  // the returned value of Return; Unit otherwise

    static Flow normal() noexcept { return Flow{}; }
    static Flow return_with(ConcreteValue value) noexcept { return Flow{Kind::Return, std::move(value)}; }
    static Flow break_loop() noexcept { return Flow{Kind::Break, ConcreteValue()}; }
    static Flow continue_loop() noexcept { return Flow{Kind::Continue, ConcreteValue()}; }

    bool is_normal() const noexcept { return kind == Kind::Normal; }
};

// ---------------------------------------------------------------------------------------------
// Writing a cell.

// Fills `cell` with `value`, replacing what it held, like ValueCell::set: the old value is
// dropped only after the new one is in place. A full cell takes the value where it lies.
[[gnu::always_inline]] inline void store(ConcreteCell& cell, ConcreteValue&& value) noexcept {
    if (ConcreteValue* current = cell.get()) {
        *current = std::move(value);
    } else {
        cell.set(std::move(value));
    }
}

// Empties `cell` as ValueCell::clear does (the cell is empty before its old value is dropped),
// without a temporary when the value holds no handle.
[[gnu::always_inline]] inline void empty_cell(ConcreteCell& cell) noexcept {
    ConcreteValue* value = cell.get();
    if (value == nullptr) return;
    if (!ConcreteValue::holds_handle(value->tag_)) [[likely]] {
        value->tag_ = ConcreteValue::kEmptyMark;
        value->aux_ = 0;
        value->payload_.bits = 0;
        return;
    }
    ConcreteValue old(std::move(*value));
    value->tag_ = ConcreteValue::kEmptyMark;
    value->aux_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Reading a cell.

// Reads `cell` as the ownership action says:
//   Copy       the shallow copy of the content; the cell keeps it
//   Move       the content, taken out; the cell is left empty
//   Borrow,
//   BorrowMut  a Borrow of this very cell (an empty cell can be borrowed)
// Copy and Move of an empty cell fail with "use after move" at the given position.
inline std::expected<ConcreteValue, RuntimeError> read_slot(const ConcreteCellRef& cell,
                                                           quarn_hir::OwnershipAction action,
                                                           std::uint64_t line, std::uint64_t column) {
    switch (action) {
        case quarn_hir::OwnershipAction::Copy:
            if (const ConcreteValue* value = cell->get()) return *value;
            break;
        case quarn_hir::OwnershipAction::Move:
            if (auto value = cell->take()) return std::move(*value);
            break;
        case quarn_hir::OwnershipAction::Borrow:
        case quarn_hir::OwnershipAction::BorrowMut:
            return ConcreteValue::make_borrow(cell);
    }
    return std::unexpected(runtime_error("use after move", line, column));
}

// Moves `current` from a cell holding a borrow to the borrowed cell, through borrows of borrows.
inline void follow_borrows(ConcreteCellRef& current) {
    while (const ConcreteValue* inner = current->get()) {
        if (!inner->is(ConcreteValue::Kind::Borrow)) break;
        ConcreteCellRef next = inner->borrowed_cell();
        current = std::move(next);
    }
}

// ---------------------------------------------------------------------------------------------
// Deep copy.

// The identity memo of one deep copy: for every source cell already copied, its copy. One memo
// is passed through all the steps of one copy operation (a session copy passes the same memo
// through every cell and typed memory value it copies), so cells shared inside the source are
// shared the same way inside the copy, and a value that contains its own cell copies finitely.
// Buffers are remembered the same way: a buffer held twice in the source is one new buffer held
// twice in the copy.
//
// The memo keeps its source cells alive while it exists, so an identity can never be reused by a
// different cell during the copy.
class CloneMemo {
public:
    CloneMemo() = default;
    CloneMemo(const CloneMemo&) = delete;
    CloneMemo& operator=(const CloneMemo&) = delete;
    CloneMemo(CloneMemo&&) = default;
    CloneMemo& operator=(CloneMemo&&) = default;

    // The copy made of `source` during this copy, or null when it has not been copied.
    const ConcreteCellRef* copy_of(const ConcreteCellRef& source) const;
    // Number of distinct cells copied so far.
    std::size_t copied_cells() const noexcept { return cells_.size(); }
    // The copies of closures that own values with a drop leave their drops on `queue` when they
    // die (the run that goes on with the copy runs them); `queue` outlives the memo.
    void send_closure_drops_to(const Rc<ClosureDropQueue>& queue) noexcept { closure_drops_ = &queue; }

private:
    friend class DeepCopier;

    struct CellEntry {
        ConcreteCellRef source;
        ConcreteCellRef copy;
    };
    struct BufferEntry {
        Buffer source;
        Buffer copy;
    };

    std::unordered_map<const void*, CellEntry> cells_;
    std::unordered_map<const void*, BufferEntry> buffers_;
    // Copies made but not filled yet (source cell, its copy), the explicit stack of the copy.
    std::vector<std::pair<const ConcreteCell*, ConcreteCell*>> pending_;
    const Rc<ClosureDropQueue>* closure_drops_ = nullptr;
};

// A deep copy of `value` that shares nothing changeable with it: every reachable cell is copied
// once (through the memo), lists, structs and enums get new containers, buffers new bytes,
// closures new capture maps. Parts that never change (text bytes, a closure's code, views, type
// lists) may stay shared, which cannot be told from copying them. Pointers and views are copied
// as numbers; the heap memory they refer to is not copied. Never fails (a host that runs out of
// memory while copying buffer bytes throws std::bad_alloc).
ConcreteValue clone_value(const ConcreteValue& value, CloneMemo& memo);

// The copy of one cell: the copy made earlier in this deep copy if there is one; otherwise a new
// cell, recorded in the memo before its content is copied, that is empty when the source is
// empty and otherwise holds clone_value of the content.
ConcreteCellRef clone_slot(const ConcreteCellRef& cell, CloneMemo& memo);

// A value of its own made of `value` (see quarn_interp/value_copies.hpp): structs, enums and
// lists inside it get new containers and new cells, all the way down; every other kind is the
// shallow copy (texts are immutable; buffers, borrows and closures stay shared). Uses no native
// recursion.
ConcreteValue copy_apart(const ConcreteValue& value);

// ---------------------------------------------------------------------------------------------
// Definitions that need the complete class.

inline const ConcreteCellRef* ConcreteStruct::find(FieldId id) const noexcept {
    if (id.value < fields.size() && fields[id.value].id == id) [[likely]]
        return &fields[id.value].cell;
    return find_sorted(id);
}

inline ConcreteCellRef* ConcreteStruct::find(FieldId id) noexcept {
    return const_cast<ConcreteCellRef*>(std::as_const(*this).find(id));
}

inline ConcreteValue ConcreteValue::make_string(SharedBytes bytes) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::String;
    std::construct_at(&value.payload_.bytes, std::move(bytes));
    return value;
}

inline ConcreteValue ConcreteValue::make_bytes(SharedBytes bytes) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Bytes;
    std::construct_at(&value.payload_.bytes, std::move(bytes));
    return value;
}

inline ConcreteValue ConcreteValue::make_buffer(Buffer buffer) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Buffer;
    std::construct_at(&value.payload_.buffer, std::move(buffer));
    return value;
}

inline ConcreteValue ConcreteValue::make_list(Rc<ConcreteList> list) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::List;
    std::construct_at(&value.payload_.list, std::move(list));
    return value;
}

inline ConcreteValue ConcreteValue::make_list(std::vector<ConcreteCellRef> cells) {
    return make_list(Rc<ConcreteList>::make(ConcreteList{std::move(cells)}));
}

inline ConcreteValue ConcreteValue::make_struct(Rc<ConcreteStruct> structure) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Struct;
    std::construct_at(&value.payload_.structure, std::move(structure));
    return value;
}

inline ConcreteValue ConcreteValue::make_enum(Rc<ConcreteEnum> enumeration) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Enum;
    std::construct_at(&value.payload_.enumeration, std::move(enumeration));
    return value;
}

inline ConcreteValue ConcreteValue::make_borrow(ConcreteCellRef cell) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Borrow;
    std::construct_at(&value.payload_.cell, std::move(cell));
    return value;
}

inline ConcreteValue ConcreteValue::make_closure(Rc<ConcreteClosure> closure) noexcept {
    ConcreteValue value;
    value.tag_ = Kind::Closure;
    std::construct_at(&value.payload_.closure, std::move(closure));
    return value;
}

// Moving a value copies its handle's bytes (ConcreteValue::steal): every handle is one pointer.
static_assert(sizeof(SharedBytes) == sizeof(void*) && sizeof(Buffer) == sizeof(void*) &&
              sizeof(Rc<ConcreteList>) == sizeof(void*) && sizeof(ConcreteCellRef) == sizeof(void*));

[[gnu::always_inline]] inline void ConcreteValue::copy_handle(const ConcreteValue& other) noexcept {
    switch (tag_) {
        case Kind::String:
        case Kind::Bytes: std::construct_at(&payload_.bytes, other.payload_.bytes); break;
        case Kind::Buffer: std::construct_at(&payload_.buffer, other.payload_.buffer); break;
        case Kind::List: std::construct_at(&payload_.list, other.payload_.list); break;
        case Kind::Struct: std::construct_at(&payload_.structure, other.payload_.structure); break;
        case Kind::Enum: std::construct_at(&payload_.enumeration, other.payload_.enumeration); break;
        case Kind::Function: std::construct_at(&payload_.type_args, other.payload_.type_args); break;
        case Kind::View: std::construct_at(&payload_.view, other.payload_.view); break;
        case Kind::Borrow: std::construct_at(&payload_.cell, other.payload_.cell); break;
        case Kind::Closure: copy_closure(other); break;
        case Kind::EarlyReturn: std::construct_at(&payload_.inner, other.payload_.inner); break;
        default: break;
    }
}

[[gnu::noinline]] inline void ConcreteValue::drop_handle() noexcept {
    switch (tag_) {
        case Kind::String:
        case Kind::Bytes: std::destroy_at(&payload_.bytes); break;
        case Kind::Buffer: std::destroy_at(&payload_.buffer); break;
        case Kind::List: std::destroy_at(&payload_.list); break;
        case Kind::Struct: std::destroy_at(&payload_.structure); break;
        case Kind::Enum: std::destroy_at(&payload_.enumeration); break;
        case Kind::Function: std::destroy_at(&payload_.type_args); break;
        case Kind::View: std::destroy_at(&payload_.view); break;
        case Kind::Borrow: std::destroy_at(&payload_.cell); break;
        case Kind::Closure: drop_closure(); break;
        case Kind::EarlyReturn: std::destroy_at(&payload_.inner); break;
        default: break;
    }
}

}  // namespace quarn_interp::concrete

inline quarn_interp::concrete::ConcreteValue
quarn_interp::CellNiche<quarn_interp::concrete::ConcreteValue>::empty() noexcept {
    concrete::ConcreteValue value;
    value.tag_ = concrete::ConcreteValue::kEmptyMark;
    return value;
}

inline bool quarn_interp::CellNiche<quarn_interp::concrete::ConcreteValue>::is_empty(
    const concrete::ConcreteValue& value) noexcept {
    return value.tag_ == concrete::ConcreteValue::kEmptyMark;
}
