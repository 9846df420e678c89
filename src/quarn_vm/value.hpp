// The virtual machine's values: VmValue (19 kinds), the value cells behind every shared local,
// global, list element, struct field, enum payload, borrow and capture, the failure record
// VmError, and the value operations the machine shares: truthiness, integer operands, the text
// form, the host bridge and the items of a `for` loop.
//
// Shape. A VmValue is 16 bytes: a one-byte kind, a one-byte side tag, a 32-bit side field and an
// 8-byte payload that is either a scalar or one counted handle:
//
//   kind          side tag     side field       payload
//   Unit, Null    -            -                -
//   Int           -            -                signed 64-bit number
//   Float         -            -                binary64 (its bits)
//   F32, F64      -            -                the raw bit pattern (F32 zero-extended)
//   Bool          -            -                0 or 1
//   String, Bytes -            -                SharedBytes (immutable, shared until changed)
//   Buffer        -            -                Buffer (the same bytes for every holder)
//   List          -            -                Rc<VmList>
//   Struct        -            -                Rc<VmStruct>
//   Enum          -            variant number   Rc<VmEnum>
//   Function      -            instance id      -
//   Pointer       -            pointee TypeId   address
//   View          -            -                Rc<VmView> (the rare wide payload, boxed)
//   Borrow        -            -                the borrowed cell
//   Closure       -            -                Rc<VmClosure>
//   Place         place kind   see ResolvedPlace (a local, a global, a cell or a heap address)
//
// Copying is the shallow copy: scalars are copied, texts share their immutable bytes, lists,
// structs and enums share their containers until a holder changes the container itself (the
// *_mut accessors copy it first), so the element cells are the same cells in every copy.
// Nothing is atomic: values belong to the one thread that runs the machine.
//
// Two more kind numbers exist only inside the machine: the empty mark of a value cell and of an
// empty local slot, and the mark of a local slot that holds a shared cell (see LocalSlot in
// machine.hpp). No program value ever carries them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/types.hpp"
#include "quarn_interp/buffer.hpp"
#include "quarn_interp/cell.hpp"
#include "quarn_interp/host_value.hpp"
#include "quarn_interp/rc.hpp"
#include "quarn_interp/shared_bytes.hpp"

namespace quarn_vm {

// The failure of a run of the machine: the message and the source position of the instruction
// that failed (line 1, column 1 where there is none).
struct VmError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    friend bool operator==(const VmError&, const VmError&) = default;
};

}  // namespace quarn_vm

namespace quarn_vm::canonical {
class VmValue;
class LocalSlot;
}  // namespace quarn_vm::canonical

// A cell keeps a bare VmValue and marks "empty" with a kind number no value has.
template <>
struct quarn_interp::CellNiche<quarn_vm::canonical::VmValue> {
    static constexpr bool enabled = true;
    static quarn_vm::canonical::VmValue empty() noexcept;
    static bool is_empty(const quarn_vm::canonical::VmValue& value) noexcept;
};

namespace quarn_vm::canonical {

using quarn_hir::FieldId;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::VariantId;
using quarn_interp::Buffer;
using quarn_interp::Rc;
using quarn_interp::SharedBytes;

// A failure at a position; built only on the failure path.
[[gnu::cold, gnu::noinline]] VmError error(std::string_view message, std::uint64_t line, std::uint64_t column);

using VmCell = quarn_interp::ValueCell<VmValue>;
using VmCellRef = quarn_interp::CellRef<VmValue>;

VmCellRef make_cell(VmValue value);
VmCellRef make_empty_cell();

// The record behind a closure value: the captured cells, each under the LocalId of the closure
// body's slot that receives it, and the index of the closure's code in the program's closures.
struct VmCapture {
    std::uint32_t local = 0;
    VmCellRef cell;
};
// What a closure that owned values with a drop leaves behind when it dies: its captured cells
// and the position of its drop code (none when all it owned with a drop were closures it
// captured by move, which its captures release in turn).
struct PendingVmDrop {
    std::vector<VmCapture> captures;
    std::optional<std::uint32_t> code;
};
// Where dying closures leave their drops for the machine to run (when a call returns, or when
// the run ends). Every closure counted in `owners` has room kept in `pending`, so that a
// closure's release never allocates.
struct VmClosureDrops {
    std::vector<PendingVmDrop> pending;
    std::size_t owners = 0;
};
struct VmClosure {
    VmClosure() = default;
    VmClosure(const VmClosure&) = delete;
    VmClosure& operator=(const VmClosure&) = delete;
    ~VmClosure();

    std::vector<VmCapture> captures;
    std::uint32_t code = 0;
    // Set when the closure owns values with a drop, or a closure captured by move that does: its
    // captures go there when it dies, for the drop code at `drops` if it has one.
    Rc<VmClosureDrops> drop_queue;
    std::optional<std::uint32_t> drops;
};

struct VmList;

struct VmStructField {
    FieldId id;
    VmCellRef cell;
};

// A struct: its fields in ascending FieldId order, each id at most once.
struct VmStruct {
    std::vector<VmStructField> fields;

    VmCellRef* find(FieldId id) noexcept;
    // The cell under `id`; a new, empty cell is inserted when there is none.
    VmCellRef& find_or_insert_empty(FieldId id);
};

// The payload cells of an enum value, in order: the first two inline (so that making an enum of
// up to two payloads allocates its record and its cells only), the rest in a vector.
class VmPayloads {
public:
    VmPayloads() noexcept = default;
    explicit VmPayloads(std::vector<VmCellRef> cells);

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Requires index < size().
    const VmCellRef& operator[](std::size_t index) const noexcept {
        return index < kInline ? inline_[index] : more_[index - kInline];
    }
    const VmCellRef& front() const noexcept { return inline_[0]; }
    void push_back(VmCellRef cell);

private:
    static constexpr std::size_t kInline = 2;
    std::size_t size_ = 0;
    VmCellRef inline_[kInline];
    std::vector<VmCellRef> more_;
};

struct VmEnum {
    VmPayloads payloads;
};

struct VmView {
    std::uint64_t address = 0;
    std::uint64_t length = 0;  // elements of a slice, bytes of a string view
    TypeId element;
    bool is_mutable = false;
    bool is_string_view = false;
    friend bool operator==(const VmView&, const VmView&) = default;
};

// Where a resolved place lives.
enum class PlaceKind : std::uint8_t { Local, Global, Cell, Memory };

class VmValue {
public:
    enum class Kind : std::uint8_t {
        Unit, Int, Float, F32, F64, Bool, String, Bytes, Buffer, Null, List, Struct, Enum, Function,
        Pointer, View, Borrow, Closure, Place,
    };
    static constexpr std::size_t kKindCount = 19;

    [[gnu::always_inline]] VmValue() noexcept : tag_(Kind::Unit) {}
    [[gnu::always_inline]] VmValue(const VmValue& other) noexcept {
        copy_bits(other);
        if (holds_handle(tag_)) add_handle_count();
    }
    [[gnu::always_inline]] VmValue(VmValue&& other) noexcept { steal(other); }
    VmValue& operator=(const VmValue& other) noexcept {
        if (this != &other) {
            VmValue copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    // The old content is dropped after the new one is in place.
    [[gnu::always_inline]] VmValue& operator=(VmValue&& other) noexcept {
        if (this != &other) {
            if (holds_handle(tag_)) {
                VmValue old(std::move(*this));
                steal(other);
            } else {
                steal(other);
            }
        }
        return *this;
    }
    [[gnu::always_inline]] ~VmValue() {
        if (holds_handle(tag_)) release_handle();
    }

    // ---- Making values.
    static VmValue unit() noexcept { return VmValue(); }
    static VmValue make_int(std::int64_t value) noexcept { return scalar(Kind::Int, static_cast<std::uint64_t>(value)); }
    static VmValue make_float(double value) noexcept { return scalar(Kind::Float, std::bit_cast<std::uint64_t>(value)); }
    static VmValue make_f32(std::uint32_t bits) noexcept { return scalar(Kind::F32, bits); }
    static VmValue make_f64(std::uint64_t bits) noexcept { return scalar(Kind::F64, bits); }
    static VmValue make_bool(bool value) noexcept { return scalar(Kind::Bool, value ? 1 : 0); }
    static VmValue make_null() noexcept { return scalar(Kind::Null, 0); }
    static VmValue make_string(SharedBytes bytes) noexcept { return with_bytes(Kind::String, std::move(bytes)); }
    static VmValue make_string(std::string_view text) { return make_string(SharedBytes(text)); }
    static VmValue make_bytes(SharedBytes bytes) noexcept { return with_bytes(Kind::Bytes, std::move(bytes)); }
    static VmValue make_buffer(Buffer buffer) noexcept;
    static VmValue make_list(Rc<VmList> list) noexcept;
    static VmValue make_list(std::vector<LocalSlot> elements);
    static VmValue make_struct(Rc<VmStruct> structure) noexcept;
    // Fields in any order; for an id given twice the later cell is kept.
    static VmValue make_struct(std::vector<VmStructField> fields);
    static VmValue make_enum(VariantId variant, std::vector<VmCellRef> payloads);
    static VmValue make_enum_of(VariantId variant, VmPayloads payloads);
    // An enum value over a record made already (its payloads filled in place by the caller).
    static VmValue make_enum_record(VariantId variant, Rc<VmEnum> record) noexcept;
    static VmValue make_function(std::uint32_t instance) noexcept {
        VmValue value = scalar(Kind::Function, 0);
        value.aux_ = instance;
        return value;
    }
    static VmValue make_pointer(std::uint64_t address, TypeId pointee) noexcept {
        VmValue value = scalar(Kind::Pointer, address);
        value.aux_ = pointee.value;
        return value;
    }
    static VmValue make_view(const VmView& view);
    static VmValue make_borrow(VmCellRef cell) noexcept;
    static VmValue make_closure(Rc<VmClosure> closure) noexcept;
    // Places: a local (frame position, slot), a global, a cell, a heap address with its type.
    static VmValue make_local_place(std::uint32_t frame, std::uint64_t slot) noexcept {
        VmValue value = scalar(Kind::Place, slot);
        value.sub_ = static_cast<std::uint8_t>(PlaceKind::Local);
        value.aux_ = frame;
        return value;
    }
    static VmValue make_global_place(SymbolId symbol) noexcept {
        VmValue value = scalar(Kind::Place, symbol.value);
        value.sub_ = static_cast<std::uint8_t>(PlaceKind::Global);
        return value;
    }
    static VmValue make_cell_place(VmCellRef cell) noexcept;
    static VmValue make_memory_place(std::uint64_t address, TypeId type) noexcept {
        VmValue value = scalar(Kind::Place, address);
        value.sub_ = static_cast<std::uint8_t>(PlaceKind::Memory);
        value.aux_ = type.value;
        return value;
    }

    // Becomes a copy of `other`, written straight over this value (no temporary value between).
    [[gnu::always_inline]] void assign_copy(const VmValue& other) noexcept {
        if (holds_handle(other.tag_)) other.add_handle_count();
        if (holds_handle(tag_)) release_handle();  // after the increment: `other` may share it
        copy_bits(other);
    }

    // Overwrites a value that holds no counted handle (a scalar, Unit included) with the scalar
    // `kind` with payload `bits`.
    [[gnu::always_inline]] void set_scalar(Kind kind, std::uint64_t bits) noexcept {
        // The kind, no side tag and no side field: one word (the spare bytes become 0).
        const std::uint64_t head = static_cast<std::uint8_t>(kind);
        std::memcpy(static_cast<void*>(this), &head, sizeof head);
        payload_.bits = bits;
    }

    // `to` (raw storage) becomes a bit copy of the value at `from`, counts untouched (`from` may
    // be a value abandoned afterwards: a relocation). See copy_bits for why two words.
    [[gnu::always_inline]] static void copy_value_bits(void* to, const void* from) noexcept {
        std::uint64_t head = 0;
        std::uint64_t bits = 0;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&bits, static_cast<const char*>(from) + sizeof head, sizeof bits);
        asm("" : "+r"(head), "+r"(bits));
        std::memcpy(to, &head, sizeof head);
        std::memcpy(static_cast<char*>(to) + sizeof head, &bits, sizeof bits);
    }

    // The storage of a slot or a cell (a holder) holds a value or the empty mark. The value of a
    // full holder, which becomes empty.
    [[gnu::always_inline]] VmValue take_held() noexcept {
        VmValue out(std::move(*this));
        tag_ = kEmptyMark;
        return out;
    }

    // Whether the value holds no counted handle (a scalar, Unit included, or the empty mark):
    // overwriting it needs no release.
    [[gnu::always_inline]] bool plain_bits() const noexcept { return !holds_handle(tag_); }
    // This holder takes the value at `top` (left raw storage): its bits are simply moved in over
    // a value without a counted handle, else the old value is replaced and dropped.
    [[gnu::always_inline]] void take_from(VmValue* top) noexcept {
        if (plain_bits()) [[likely]] {
            copy_value_bits(this, top);
            return;
        }
        *this = std::move(*top);
        std::destroy_at(top);
    }

    // ---- Inspecting values. Each accessor requires its kind (a broken invariant otherwise).
    Kind kind() const noexcept { return tag_; }
    bool is(Kind kind) const noexcept { return tag_ == kind; }

    std::int64_t int_value() const noexcept { return static_cast<std::int64_t>(payload_.bits); }
    double float_value() const noexcept { return std::bit_cast<double>(payload_.bits); }
    std::uint32_t f32_bits() const noexcept { return static_cast<std::uint32_t>(payload_.bits); }
    std::uint64_t f64_bits() const noexcept { return payload_.bits; }
    bool bool_value() const noexcept { return payload_.bits != 0; }
    const SharedBytes& bytes() const noexcept { return payload_.bytes; }
    SharedBytes& bytes_mut() noexcept { return payload_.bytes; }
    const Buffer& buffer() const noexcept { return payload_.buffer; }
    const VmList& list() const noexcept { return *payload_.list; }
    // The list's container, shared with every holder: its elements change in place for all.
    VmList& list_elements() const noexcept { return *payload_.list; }
    const VmStruct& struct_value() const noexcept { return *payload_.structure; }
    // The container for changing its cells: copied first when shared with another value.
    VmStruct& struct_mut() { return payload_.structure.unshare(); }
    const VmEnum& enum_value() const noexcept { return *payload_.enumeration; }
    VariantId enum_variant() const noexcept { return VariantId{aux_}; }
    std::uint32_t function_instance() const noexcept { return aux_; }
    std::uint64_t pointer_address() const noexcept { return payload_.bits; }
    TypeId pointer_pointee() const noexcept { return TypeId{aux_}; }
    const VmView& view() const noexcept { return *payload_.view; }
    const VmCellRef& borrowed_cell() const noexcept { return payload_.cell; }
    const Rc<VmClosure>& closure() const noexcept { return payload_.closure; }
    PlaceKind place_kind() const noexcept { return static_cast<PlaceKind>(sub_); }
    std::uint32_t place_frame() const noexcept { return aux_; }
    std::uint64_t place_slot() const noexcept { return payload_.bits; }
    SymbolId place_symbol() const noexcept { return SymbolId{static_cast<std::uint32_t>(payload_.bits)}; }
    const VmCellRef& place_cell() const noexcept { return payload_.cell; }
    std::uint64_t place_address() const noexcept { return payload_.bits; }
    TypeId place_type() const noexcept { return TypeId{aux_}; }

    // `Bool` gives its value, `Int` is true when not 0; anything else fails with "condition is
    // not bool".
    std::expected<bool, VmError> truthy(std::uint64_t line, std::uint64_t column) const {
        if (tag_ == Kind::Bool || tag_ == Kind::Int) [[likely]]
            return payload_.bits != 0;
        return std::unexpected(error("condition is not bool", line, column));
    }
    // An index operand: `Int` its value, a `Pointer` its address below 2^63 ("pointer does not
    // fit integer" otherwise); anything else "expected integer".
    std::expected<std::int64_t, VmError> integer(std::uint64_t line, std::uint64_t column) const;

    // The text form (print and interpolated strings). Never fails.
    std::string display() const;

private:
    friend struct quarn_interp::CellNiche<VmValue>;
    friend class LocalSlot;

    // The two machine-internal marks: an empty cell or slot, and a slot holding a shared cell.
    static constexpr Kind kEmptyMark = static_cast<Kind>(kKindCount);
    static constexpr Kind kSlotCellMark = static_cast<Kind>(kKindCount + 1);

    // Kinds whose payload is a counted handle (a cell place holds one too; see sub_).
    static constexpr std::uint32_t kHandleKinds = (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10) | (1u << 11) |
                                                  (1u << 12) | (1u << 15) | (1u << 16) | (1u << 17) | (1u << 20);
    [[gnu::always_inline]] bool holds_handle(Kind kind) const noexcept {
        // One bit test for the common kinds; a Place holds one only as a cell place.
        constexpr std::uint32_t kMaybe = kHandleKinds | (1u << static_cast<unsigned>(Kind::Place));
        if (((kMaybe >> static_cast<unsigned>(kind)) & 1u) == 0) [[likely]]
            return false;
        return kind != Kind::Place || sub_ == static_cast<std::uint8_t>(PlaceKind::Cell);
    }

    [[gnu::always_inline]] static VmValue scalar(Kind kind, std::uint64_t bits) noexcept {
        VmValue value;
        value.set_scalar(kind, bits);
        return value;
    }
    static VmValue with_bytes(Kind kind, SharedBytes bytes) noexcept {
        VmValue value;
        value.tag_ = kind;
        std::construct_at(&value.payload_.bytes, std::move(bytes));
        return value;
    }

    // Takes `other`'s content, which becomes Unit. Requires this value to hold no handle.
    [[gnu::always_inline]] void steal(VmValue& other) noexcept {
        copy_bits(other);  // every handle is one pointer: moving it is a copy
        other.tag_ = Kind::Unit;
        other.sub_ = 0;
        other.payload_.bits = 0;
    }
    // The 16 bytes of `other`, counts untouched, moved as two 8-byte words. Values are mostly
    // written as two words (set_scalar), and a 16-byte load of two fresh 8-byte stores cannot take
    // its data from the store buffer: it stalls until both stores reach the cache. Two 8-byte
    // loads always can. The empty asm keeps the compiler from joining them into one 16-byte load.
    [[gnu::always_inline]] void copy_bits(const VmValue& other) noexcept { copy_value_bits(this, &other); }

    // Every counted handle (SharedBytes, Buffer, Rc<...>, VmCellRef) is one pointer, null or
    // pointing at a block whose first word is the handle count (see value.cpp, where the tests
    // of the handle counts hold this to each handle type). Copying is therefore one increment
    // whatever the kind, and dropping a handle that is not the last one is one decrement; only
    // the last handle goes through the handle type's own release, which frees the block.
    [[gnu::always_inline]] std::size_t* handle_count() const noexcept {
        return reinterpret_cast<std::size_t*>(payload_.bits);
    }
    [[gnu::always_inline]] void add_handle_count() const noexcept {
        if (std::size_t* count = handle_count()) ++*count;
    }
    [[gnu::always_inline]] void release_handle() noexcept {
        std::size_t* count = handle_count();
        if (count == nullptr) return;
        if (*count > 1) [[likely]] {
            --*count;
            return;
        }
        drop_handle();
    }
    void drop_handle() noexcept;

    union Payload {
        std::uint64_t bits;
        SharedBytes bytes;
        Buffer buffer;
        Rc<VmList> list;
        Rc<VmStruct> structure;
        Rc<VmEnum> enumeration;
        Rc<VmView> view;
        VmCellRef cell;  // Borrow, a cell Place, and the machine's shared slot
        Rc<VmClosure> closure;

        Payload() noexcept : bits(0) {}
        ~Payload() {}
    };

    Kind tag_;
    std::uint8_t sub_ = 0;
    std::uint32_t aux_ = 0;
    Payload payload_;
};

static_assert(sizeof(VmValue) == 16, "a value is a kind, a side field and one 8-byte payload");
static_assert(std::endian::native == std::endian::little, "set_scalar writes the kind as the low byte of a word");
static_assert(sizeof(VmCell) == sizeof(VmValue), "a cell needs no flag beside its value");
static_assert(sizeof(SharedBytes) == 8 && sizeof(Buffer) == 8 && sizeof(VmCellRef) == 8);

// The storage of one local or one list element: empty, a value owned by the slot alone, or a
// shared value cell (which may itself be empty). 16 bytes, the size of a value. A slot becomes a
// cell only when a place of it must outlive the step that made it (a borrow, a capture, a place
// on the stack); until then its value sits in the slot itself.
class LocalSlot {
public:
    LocalSlot() noexcept { v_.tag_ = VmValue::kEmptyMark; }
    static LocalSlot of_value(VmValue value) noexcept {
        LocalSlot slot;
        slot.v_ = std::move(value);
        return slot;
    }
    static LocalSlot of_cell(VmCellRef cell) noexcept {
        LocalSlot slot;
        slot.v_.tag_ = VmValue::kSlotCellMark;
        std::construct_at(&slot.v_.payload_.cell, std::move(cell));
        return slot;
    }

    bool is_empty() const noexcept { return v_.tag_ == VmValue::kEmptyMark; }
    bool is_cell() const noexcept { return v_.tag_ == VmValue::kSlotCellMark; }
    bool is_value() const noexcept { return static_cast<std::size_t>(v_.tag_) < VmValue::kKindCount; }

    // The value a read finds: the slot's own value or its cell's content; null when empty.
    [[gnu::always_inline]] const VmValue* readable() const noexcept { return const_cast<LocalSlot*>(this)->content(); }
    // The value a read finds when it is of kind `kind`, else null.
    [[gnu::always_inline]] const VmValue* readable_as(VmValue::Kind kind) const noexcept {
        if (v_.tag_ == kind) [[likely]]
            return &v_;
        const VmValue* found = const_cast<LocalSlot*>(this)->content_slowly();
        return found != nullptr && found->is(kind) ? found : nullptr;
    }
    // The same value, to change in place (it may be replaced or taken, see VmValue::take_held).
    [[gnu::always_inline]] VmValue* content() noexcept {
        if (is_value()) [[likely]]
            return &v_;
        return content_slowly();
    }
    // The storage of the content, the slot's own or its cell's: a value or the empty mark (see
    // VmValue::take_held).
    [[gnu::always_inline]] VmValue* holder() noexcept { return is_cell() ? &v_.payload_.cell->raw() : &v_; }
    // The slot's shared cell, made now (holding what the slot held) when it has none.
    VmCellRef share() {
        if (is_cell()) return cell();
        VmCellRef made = is_value() ? make_cell(std::move(v_)) : make_empty_cell();
        *this = of_cell(made);
        return made;
    }

    // Requires is_value().
    const VmValue& value() const noexcept { return v_; }
    VmValue& value() noexcept { return v_; }
    // Requires is_cell().
    const VmCellRef& cell() const noexcept { return v_.payload_.cell; }

    // The slot becomes Value (or Empty for no value); a Cell slot is overwritten, not written
    // through (see replace_local_slot for that).
    void set(VmValue value) noexcept { v_ = std::move(value); }
    // Gives the local `value`: into its shared cell when it has one, else into the slot itself.
    void assign(VmValue&& value) noexcept {
        if (is_cell()) {
            cell()->set(std::move(value));
        } else {
            set(std::move(value));
        }
    }
    // Gives the local the value at `top`, as assign does; `top` is left raw storage.
    [[gnu::always_inline]] void take_from(VmValue* top) noexcept {
        if (!v_.plain_bits() && is_cell()) [[unlikely]] {  // a plain value is never a cell's mark
            cell()->set(std::move(*top));
            std::destroy_at(top);
            return;
        }
        v_.take_from(top);
    }
    // Gives the local a copy of `value`, as assign does, without a temporary value between.
    [[gnu::always_inline]] void assign_copy(const VmValue& value) noexcept {
        if (is_cell()) [[unlikely]] {
            cell()->set(VmValue(value));
        } else {
            v_.assign_copy(value);  // an Empty slot holds no handle either
        }
    }
    // Gives the local the scalar `kind` with payload `bits` (an Int or a Bool), as assign does.
    [[gnu::always_inline]] void assign_scalar(VmValue::Kind kind, std::uint64_t bits) noexcept {
        // An Int, a Bool or an empty slot holds no handle: the new bits simply replace it.
        constexpr std::uint32_t kReplaced = (1u << static_cast<unsigned>(VmValue::Kind::Int)) |
                                            (1u << static_cast<unsigned>(VmValue::Kind::Bool)) |
                                            (1u << static_cast<unsigned>(VmValue::kEmptyMark));
        if ((kReplaced >> static_cast<unsigned>(v_.tag_)) & 1u) [[likely]] {
            v_.set_scalar(kind, bits);
        } else {
            assign_scalar_slowly(kind, bits);
        }
    }
    [[gnu::noinline]] void assign_scalar_slowly(VmValue::Kind kind, std::uint64_t bits) noexcept {
        assign(kind == VmValue::Kind::Bool ? VmValue::make_bool(bits != 0)
                                           : VmValue::make_int(static_cast<std::int64_t>(bits)));
    }
    void clear() noexcept { *this = LocalSlot(); }
    // Requires an Empty slot: the slot becomes a Cell slot sharing `cell`.
    [[gnu::always_inline]] void share_cell(const VmCellRef& cell) noexcept {
        v_.tag_ = VmValue::kSlotCellMark;
        std::construct_at(&v_.payload_.cell, cell);
    }
    // Requires an Empty slot: takes `value`'s content bit for bit. `value` keeps its bits and
    // is not dropped afterwards: its storage is abandoned (a relocation, for the call path).
    [[gnu::always_inline]] void relocate_from(VmValue& value) noexcept {
        VmValue::copy_value_bits(&v_, &value);
    }
    // The value of a Value slot, which becomes Empty; nothing for an Empty or Cell slot.
    std::optional<VmValue> take_value() noexcept {
        if (!is_value()) return std::nullopt;
        std::optional<VmValue> out(std::move(v_));
        v_.tag_ = VmValue::kEmptyMark;
        return out;
    }

private:
    VmValue* content_slowly() noexcept { return is_cell() ? v_.payload_.cell->get() : nullptr; }

    VmValue v_;
};

static_assert(sizeof(LocalSlot) == 16);

// A list: its elements, each a slot. The container is shared by every holder of the list (no
// holder copies it), so a change of an element is seen by all of them.
struct VmList {
    std::vector<LocalSlot> elements;
};

// Appends the text form of `value`:
//   Unit ""   Int decimal   Float shortest positional digits ("3", "0.1", "NaN", "-inf")
//   F32 "<f32 bits=0x3f800000>"   F64 "<f64 bits=0x3ff0000000000000>"   Bool "true"/"false"
//   String its UTF-8 (U+FFFD for each maximal invalid sequence)   Bytes lower-case hex
//   Buffer "<buffer>"   Null "null"   List "<list>"   Struct "<struct>"   Enum "<enum>"
//   Function "<fn>"   Pointer "0x00001000"   View "<StringView n bytes>", "<mut_slice n
//   elements>" or "<slice n elements>"   Borrow "<borrow>"   Closure "<closure>"   Place "<place>"
void append_display(std::string& out, const VmValue& value);

// A value of its own made of `value` (see quarn_interp/value_copies.hpp): structs, enums and
// lists inside it get new containers and new cells, all the way down; every other kind is the
// shallow copy (texts are immutable; buffers, borrows and closures stay shared). Uses no native
// recursion.
VmValue copy_apart(const VmValue& value);

// The name of a kind: "Unit", "Int", ..., "Place".
std::string_view kind_name(VmValue::Kind kind);

// ---- The host bridge. Every failure carries line 1, column 1.

// `value` as a host value (consumed): Unit -> Void; Int, Float, Bool, Null the same; String ->
// Str ("host string is not UTF-8"); Bytes -> Bytes; Buffer -> the same shared buffer; List ->
// the converted copies of its elements ("host list item moved" for an empty cell); Borrow ->
// the converted copy of the borrowed content ("host borrow is dead" for an empty cell); every
// other kind "host capability argument is unsupported".
std::expected<quarn_interp::Value, VmError> to_host_value(VmValue value);

// A host value as a machine value (consumed): Void -> Unit, Str -> String, Buffer -> the same
// shared buffer, List -> a List of fresh cells, every other kind the same kind.
std::expected<VmValue, VmError> from_host_value(quarn_interp::Value value);

// Whether two texts have the same bytes; short texts (a character) without a library call.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() <= 4) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The one-character texts that `for` over a text hands out. Each character's text is made at its
// first use and shared by every later item of that character, so an item costs one count
// increment instead of an allocation: ASCII characters in a table of their own, the others
// (two to four bytes) in a direct-mapped table of kWide entries keyed by their bytes, where a
// character that meets a different one in its entry replaces it. Texts never change in place
// while shared, so a holder of an item sees exactly the text a fresh one would give.
class CharTexts {
public:
    // The text of the character `ch` (1 to 4 bytes).
    [[gnu::always_inline]] const VmValue& get(std::string_view ch) {
        if (ch.size() == 1) [[likely]] {
            const auto first = static_cast<unsigned char>(ch[0]);
            if (first < 0x80) [[likely]] {
                VmValue& shared = ascii_[first];
                if (!shared.is(VmValue::Kind::String)) [[unlikely]]
                    shared = VmValue::make_string(ch);
                return shared;
            }
        }
        return get_wide(ch);
    }

private:
    static constexpr std::size_t kWideBits = 10;
    static constexpr std::size_t kWide = std::size_t{1} << kWideBits;
    const VmValue& get_wide(std::string_view ch);

    std::array<VmValue, 128> ascii_;
    std::vector<VmValue> wide_;  // kWide entries once the first wide character came
};

// ---------------------------------------------------------------------------------------------
// Definitions that need the complete class.

inline VmValue VmValue::make_buffer(Buffer buffer) noexcept {
    VmValue value;
    value.tag_ = Kind::Buffer;
    std::construct_at(&value.payload_.buffer, std::move(buffer));
    return value;
}

inline VmValue VmValue::make_list(Rc<VmList> list) noexcept {
    VmValue value;
    value.tag_ = Kind::List;
    std::construct_at(&value.payload_.list, std::move(list));
    return value;
}

inline VmValue VmValue::make_list(std::vector<LocalSlot> elements) {
    return make_list(Rc<VmList>::make(VmList{std::move(elements)}));
}

inline VmValue VmValue::make_struct(Rc<VmStruct> structure) noexcept {
    VmValue value;
    value.tag_ = Kind::Struct;
    std::construct_at(&value.payload_.structure, std::move(structure));
    return value;
}

inline VmPayloads::VmPayloads(std::vector<VmCellRef> cells) {
    for (auto& cell : cells) push_back(std::move(cell));
}

inline void VmPayloads::push_back(VmCellRef cell) {
    if (size_ < kInline) {
        inline_[size_] = std::move(cell);
    } else {
        more_.push_back(std::move(cell));
    }
    ++size_;
}

inline VmValue VmValue::make_enum(VariantId variant, std::vector<VmCellRef> payloads) {
    return make_enum_of(variant, VmPayloads(std::move(payloads)));
}

inline VmValue VmValue::make_enum_of(VariantId variant, VmPayloads payloads) {
    VmValue value;
    value.tag_ = Kind::Enum;
    value.aux_ = variant.value;
    std::construct_at(&value.payload_.enumeration, Rc<VmEnum>::make(VmEnum{std::move(payloads)}));
    return value;
}

inline VmValue VmValue::make_enum_record(VariantId variant, Rc<VmEnum> record) noexcept {
    VmValue value;
    value.tag_ = Kind::Enum;
    value.aux_ = variant.value;
    std::construct_at(&value.payload_.enumeration, std::move(record));
    return value;
}

inline VmValue VmValue::make_view(const VmView& view) {
    VmValue value;
    value.tag_ = Kind::View;
    std::construct_at(&value.payload_.view, Rc<VmView>::make(view));
    return value;
}

inline VmValue VmValue::make_borrow(VmCellRef cell) noexcept {
    VmValue value;
    value.tag_ = Kind::Borrow;
    std::construct_at(&value.payload_.cell, std::move(cell));
    return value;
}

inline VmValue VmValue::make_cell_place(VmCellRef cell) noexcept {
    VmValue value;
    value.tag_ = Kind::Place;
    value.sub_ = static_cast<std::uint8_t>(PlaceKind::Cell);
    std::construct_at(&value.payload_.cell, std::move(cell));
    return value;
}

// The address-or-size of a value that has one (a pointer or a non-negative Int), for the runtime
// memory fast paths; false for everything else, which the general routine then reports.
[[gnu::always_inline]] inline bool plain_number(const VmValue& value, std::uint64_t& out) noexcept {
    if (value.is(VmValue::Kind::Pointer)) {
        out = value.pointer_address();
        return true;
    }
    if (value.is(VmValue::Kind::Int) && value.int_value() >= 0) {
        out = static_cast<std::uint64_t>(value.int_value());
        return true;
    }
    return false;
}

}  // namespace quarn_vm::canonical

inline quarn_vm::canonical::VmValue quarn_interp::CellNiche<quarn_vm::canonical::VmValue>::empty() noexcept {
    quarn_vm::canonical::VmValue value;
    value.tag_ = quarn_vm::canonical::VmValue::kEmptyMark;
    return value;
}

inline bool quarn_interp::CellNiche<quarn_vm::canonical::VmValue>::is_empty(
    const quarn_vm::canonical::VmValue& value) noexcept {
    return value.tag_ == quarn_vm::canonical::VmValue::kEmptyMark;
}
