/*
 * Gives structurally equal canonical types one shared 32-bit TypeId and renders ids, enums and
 * types as debug text. The interner keeps the types in a vector whose positions are the ids, a
 * parallel vector of their hashes, and an open-addressed slot table that leads from a hash back to
 * a position. Interning and finding both hash the type and probe the slots, while lookup by id
 * indexes the vector directly. The text half is a set of append_debug overloads that add to a
 * caller's string and build on the name functions. Compile-time checks at the top pin the enum
 * numbers, id sizes and variant order.
 */
#include "quarn_hir/analysis/types.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "quarn_ast/text.hpp"

namespace quarn_hir {

// Every numbering against its table.
static_assert(static_cast<int>(IntegerType::I8) == 0 && static_cast<int>(IntegerType::U8) == 1 &&
              static_cast<int>(IntegerType::I16) == 2 && static_cast<int>(IntegerType::U16) == 3 &&
              static_cast<int>(IntegerType::I32) == 4 && static_cast<int>(IntegerType::U32) == 5 &&
              static_cast<int>(IntegerType::I64) == 6 && static_cast<int>(IntegerType::U64) == 7 &&
              static_cast<int>(IntegerType::Usize) == 8 &&
              static_cast<int>(IntegerType::LegacyInt) == 9);
static_assert(static_cast<int>(Profile::Hosted) == 0 && static_cast<int>(Profile::Vm) == 1 &&
              static_cast<int>(Profile::I686None) == 2 && static_cast<int>(Profile::I686User) == 3 &&
              static_cast<int>(Profile::X86_64None) == 4 &&
              static_cast<int>(Profile::X86_64Linux) == 5 &&
              static_cast<int>(Profile::X86_64Windows) == 6 &&
              static_cast<int>(Profile::X86_64User) == 7);
static_assert(static_cast<int>(BuiltinCapability::Numeric) == 0 &&
              static_cast<int>(BuiltinCapability::Equality) == 1 &&
              static_cast<int>(BuiltinCapability::Ordering) == 2 &&
              static_cast<int>(BuiltinCapability::Copy) == 3);
// The three enums must stay one byte wide, so giving one a wider underlying type stops the build
// here.
static_assert(sizeof(IntegerType) == 1 && sizeof(Profile) == 1 && sizeof(BuiltinCapability) == 1);
// Each id wrapper is exactly one 32-bit number; adding a second member to any of them fails this
// check.
static_assert(sizeof(TypeId) == 4 && sizeof(SymbolId) == 4 && sizeof(GenericDefId) == 4 &&
              sizeof(FieldId) == 4 && sizeof(VariantId) == 4 && sizeof(AllocatorOriginId) == 4 &&
              sizeof(BorrowOriginId) == 4 && sizeof(ClosureId) == 4);

namespace {
using CT = CanonicalType;
template <std::size_t I, class T>
constexpr bool alternative_is = std::is_same_v<std::variant_alternative_t<I, CT::Node>, T>;
}  // namespace
// Alternative order matters because hash_canonical_type seeds from the variant index and the kind
// name table is laid out in the same order. Moving or inserting an alternative means updating this
// list, the Kind enum and kNames together.
static_assert(alternative_is<0, CT::Unit> && alternative_is<1, CT::Integer> &&
              alternative_is<2, CT::Float> && alternative_is<3, CT::F32> &&
              alternative_is<4, CT::F64> && alternative_is<5, CT::Bool> &&
              alternative_is<6, CT::LegacyStr> && alternative_is<7, CT::LegacyBytes> &&
              alternative_is<8, CT::LegacyBuffer> && alternative_is<9, CT::LegacyList> &&
              alternative_is<10, CT::Pointer> && alternative_is<11, CT::Borrow> &&
              alternative_is<12, CT::Slice> && alternative_is<13, CT::StringView> &&
              alternative_is<14, CT::Array> && alternative_is<15, CT::Struct> &&
              alternative_is<16, CT::Enum> && alternative_is<17, CT::Function> &&
              alternative_is<18, CT::ClosureShape> && alternative_is<19, CT::GenericParam>);
// Samples the Kind numbering at its end and at two inner points, so an enumerator inserted before
// Pointer shifts all three values and is caught.
static_assert(static_cast<int>(CT::Kind::GenericParam) == 19 &&
              static_cast<int>(CT::Kind::Struct) == 15 && static_cast<int>(CT::Kind::Pointer) == 10);

// ---------------------------------------------------------------------------------------------
// Hashing

namespace {

// Folds v into the running hash h. The result depends on order, so callers must feed fields in a
// fixed sequence. For one given h, two different v never give the same result, because the xor,
// the addition and the multiplication by an odd constant can each be undone modulo 2^64.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdULL;
}

std::uint64_t mix_ids(std::uint64_t h, const std::vector<TypeId>& ids) {
    // The length goes in before the elements, so an empty list still changes the hash and lists of
    // different lengths diverge from the first step.
    h = mix(h, ids.size());
    for (const TypeId id : ids) h = mix(h, id.value);
    return h;
}

}  // namespace

// Equal types must hash alike, because slot_of rejects an entry on a hash mismatch before it
// compares types. A collision between unequal types costs only an extra comparison. Nested types
// contribute their TypeId numbers, so the work never recurses into them, and the ids must come
// from the same interner for hashes to be comparable.
std::uint64_t hash_canonical_type(const CanonicalType& type) {
    // Seeding with the alternative index gives a Pointer and a Borrow with identical fields
    // different starting states.
    std::uint64_t h = mix(0x243f6a8885a308d3ULL, type.node.index());
    return std::visit(
        [h](const auto& t) -> std::uint64_t {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, CT::Integer>) {
                return mix(h, static_cast<std::uint64_t>(t.kind));
            } else if constexpr (std::is_same_v<T, CT::LegacyList>) {
                return mix(h, t.element.value);
            } else if constexpr (std::is_same_v<T, CT::Pointer> || std::is_same_v<T, CT::Borrow>) {
                return mix(mix(h, t.is_mutable), t.pointee.value);
            } else if constexpr (std::is_same_v<T, CT::Slice>) {
                return mix(mix(h, t.is_mutable), t.element.value);
            } else if constexpr (std::is_same_v<T, CT::Array>) {
                return mix(mix(h, t.element.value), t.length);
            } else if constexpr (std::is_same_v<T, CT::Struct> || std::is_same_v<T, CT::Enum>) {
                return mix_ids(mix(h, t.symbol.value), t.args);
            } else if constexpr (std::is_same_v<T, CT::Function>) {
                return mix(mix_ids(mix(h, static_cast<std::uint64_t>(t.convention)), t.params),
                           t.result.value);
            } else if constexpr (std::is_same_v<T, CT::ClosureShape>) {
                return mix(mix_ids(h, t.params), t.result.value);
            } else if constexpr (std::is_same_v<T, CT::GenericParam>) {
                return mix(mix(h, t.owner.value), t.index);
            } else {
                // The remaining alternatives are told apart by their index alone.
                return h;
            }
        },
        type.node);
}

// ---------------------------------------------------------------------------------------------
// Interner

Interner::Interner(std::vector<CanonicalType> types) {
    // Interning in input order gives the element at position i the id i, so TypeIds already stored
    // inside the table keep their meaning.
    types_.reserve(types.size());
    for (auto& type : types) {
        const std::size_t before = types_.size();
        intern(std::move(type));
        // An unchanged size means intern found an existing entry. For Unit, Bool, Unit the third
        // call returns id 0 and the size stays 2; accepting that would shift the id of every later
        // type down by one.
        if (types_.size() == before) {
            throw std::logic_error("type table holds one canonical type twice");
        }
    }
}

// Returns the slot holding an equal type, or else the empty slot where it belongs; the caller
// tells them apart by testing for zero. The table must not be empty, since size() - 1 would wrap
// and the first read would be out of bounds.
std::size_t Interner::slot_of(const CanonicalType& type, std::uint64_t hash) const {
    // Masking replaces a modulo and works only because the capacity is a power of two: 64, then
    // doubled.
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (true) {
        // Slots store the index plus one, which leaves zero free to mean empty.
        const std::uint32_t entry = slots_[slot];
        if (entry == 0) return slot;
        const std::size_t index = entry - 1;
        // The stored hash is compared first, so the full type comparison runs only when all 64
        // bits agree.
        if (hashes_[index] == hash && types_[index] == type) return slot;
        // Linear probing, wrapping at the end. It terminates because intern keeps at least half of
        // the slots empty.
        slot = (slot + 1) & mask;
    }
}

// Serves as both first allocation and doubling. Slots are rebuilt from the stored hashes, so no
// type is hashed again, and no equality test is needed because the entries in types_ are already
// distinct. Any slot number computed earlier is stale afterwards.
void Interner::grow() {
    const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t index = 0; index < types_.size(); ++index) {
        std::size_t slot = static_cast<std::size_t>(hashes_[index]) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(index + 1);
    }
}

// Returns the existing id for an equal type, or appends the type and returns its new position. The
// first type gets id 0 and its slot holds 1; interning it again reads that 1 and returns 0 without
// growing the table.
TypeId Interner::intern(CanonicalType type) {
    const std::uint64_t hash = hash_canonical_type(type);
    if (slots_.empty()) grow();
    std::size_t slot = slot_of(type, hash);
    if (slots_[slot] != 0) return TypeId{slots_[slot] - 1};
    // Checked before anything is appended, so a full table is left unchanged. The limit also keeps
    // id + 1 within 32 bits.
    if (types_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("type table exceeds 2^32 entries");
    }
    const auto id = static_cast<std::uint32_t>(types_.size());
    types_.push_back(std::move(type));
    hashes_.push_back(hash);
    // Keep the load at most one half.
    if ((types_.size() * 2) > slots_.size()) {
        // The new type and its hash are already appended, so the rebuild places it too. With 64
        // slots, the 33rd type triggers this, as 66 exceeds 64.
        grow();
    } else {
        // Without a rebuild, the empty slot found by the probe is still the right one.
        slots_[slot] = id + 1;
    }
    return TypeId{id};
}

// Looks up without inserting, so asking about an unknown type leaves the table as it was. The
// empty check must come first because slot_of needs at least one slot.
std::optional<TypeId> Interner::find(const CanonicalType& type) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t slot = slot_of(type, hash_canonical_type(type));
    if (slots_[slot] == 0) return std::nullopt;
    return TypeId{slots_[slot] - 1};
}

// The reference points into the type vector, so a later intern that reallocates it, or take_types,
// invalidates it. Copy the value if it must outlive such a call.
const CanonicalType& Interner::at(TypeId id) const {
    if (id.value >= types_.size()) {
        throw std::out_of_range("TypeId(" + std::to_string(id.value) + ") outside a type table of " +
                                std::to_string(types_.size()) + " entries");
    }
    return types_[id.value];
}

// Hands over the types in id order, so building a new Interner from the result reproduces the same
// ids. All three containers are cleared together, which leaves this one as an empty interner that
// restarts at id 0.
std::vector<CanonicalType> Interner::take_types() {
    std::vector<CanonicalType> out = std::move(types_);
    types_.clear();
    hashes_.clear();
    slots_.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string_view name(IntegerType value) {
    switch (value) {
        case IntegerType::I8: return "I8";
        case IntegerType::U8: return "U8";
        case IntegerType::I16: return "I16";
        case IntegerType::U16: return "U16";
        case IntegerType::I32: return "I32";
        case IntegerType::U32: return "U32";
        case IntegerType::I64: return "I64";
        case IntegerType::U64: return "U64";
        case IntegerType::Usize: return "Usize";
        case IntegerType::LegacyInt: return "LegacyInt";
    }
    // Reached only when the value is not one of the named enumerators, for example after a cast
    // from an out-of-range number.
    throw std::logic_error("invalid IntegerType");
}

std::string_view name(Profile value) {
    switch (value) {
        case Profile::Hosted: return "Hosted";
        case Profile::Vm: return "Vm";
        case Profile::I686None: return "I686None";
        case Profile::I686User: return "I686User";
        case Profile::X86_64None: return "X86_64None";
        case Profile::X86_64Linux: return "X86_64Linux";
        case Profile::X86_64Windows: return "X86_64Windows";
        case Profile::X86_64User: return "X86_64User";
    }
    throw std::logic_error("invalid Profile");
}

std::string_view name(BuiltinCapability value) {
    switch (value) {
        case BuiltinCapability::Numeric: return "Numeric";
        case BuiltinCapability::Equality: return "Equality";
        case BuiltinCapability::Ordering: return "Ordering";
        case BuiltinCapability::Copy: return "Copy";
    }
    throw std::logic_error("invalid BuiltinCapability");
}

std::string_view name(CanonicalType::Kind value) {
    // Indexed by the numeric Kind, so the entries must follow the enum order: index 10 gives
    // Pointer and index 19 gives GenericParam.
    static constexpr std::string_view kNames[] = {
        "Unit",       "Integer", "Float",      "F32",          "F64",
        "Bool",       "LegacyStr", "LegacyBytes", "LegacyBuffer", "LegacyList",
        "Pointer",    "Borrow",  "Slice",      "StringView",   "Array",
        "Struct",     "Enum",    "Function",   "ClosureShape", "GenericParam",
    };
    const auto index = static_cast<std::size_t>(value);
    // Guards the array read against a cast value outside the table.
    if (index >= std::size(kNames)) throw std::logic_error("invalid CanonicalType kind");
    return kNames[index];
}

// ---------------------------------------------------------------------------------------------
// Debug text

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
    // The longest 64-bit unsigned value has 20 digits, so the conversion always fits. to_chars
    // writes no terminator, hence the append by pointer range.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Produces forms such as TypeId(7).
void append_id(std::string& out, std::string_view type_name, std::uint32_t value) {
    out += type_name;
    out += '(';
    append_decimal(out, value);
    out += ')';
}

}  // namespace

void append_debug(std::string& out, bool value) { out += value ? "true" : "false"; }
// Going through the decimal path prints a byte as a number; appending it directly would add a
// character.
void append_debug(std::string& out, std::uint8_t value) { append_decimal(out, value); }
void append_debug(std::string& out, std::uint32_t value) { append_decimal(out, value); }
void append_debug(std::string& out, std::uint64_t value) { append_decimal(out, value); }
void append_debug(std::string& out, std::int64_t value) {
    // Room for a minus sign and 19 digits, the longest signed 64-bit value.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}
void append_debug(std::string& out, std::string_view value) { out += quarn_ast::quote_text(value); }

void append_debug(std::string& out, TypeId value) { append_id(out, "TypeId", value.value); }
void append_debug(std::string& out, SymbolId value) { append_id(out, "SymbolId", value.value); }
void append_debug(std::string& out, GenericDefId value) {
    append_id(out, "GenericDefId", value.value);
}
void append_debug(std::string& out, FieldId value) { append_id(out, "FieldId", value.value); }
void append_debug(std::string& out, VariantId value) { append_id(out, "VariantId", value.value); }
void append_debug(std::string& out, AllocatorOriginId value) {
    append_id(out, "AllocatorOriginId", value.value);
}
void append_debug(std::string& out, BorrowOriginId value) {
    append_id(out, "BorrowOriginId", value.value);
}
void append_debug(std::string& out, ClosureId value) { append_id(out, "ClosureId", value.value); }
// Takes the number from the value itself, not from a value member as the id wrappers do, and has
// its own name, so callers that want the ModuleId(3) form must call it explicitly.
void append_module_id_debug(std::string& out, ModuleId value) { append_id(out, "ModuleId", value); }

void append_debug(std::string& out, IntegerType value) { out += name(value); }
void append_debug(std::string& out, Profile value) { out += name(value); }
void append_debug(std::string& out, BuiltinCapability value) { out += name(value); }

void append_debug(std::string& out, const TargetDataLayout& value) {
    DebugRecord(out, "TargetDataLayout")
        .field("pointer_size", value.pointer_size)
        .field("pointer_align", value.pointer_align)
        .field("usize_size", value.usize_size)
        .field("usize_align", value.usize_align)
        .finish();
}

// Prints one level only: nested types appear as ids, so no interner is needed and the text cannot
// recurse. An Integer of kind I32 gives Integer(I32), a list of type 4 gives
// LegacyList(TypeId(4)), and alternatives without a branch here give just their name. A new
// alternative with fields needs its own branch, or they are silently left out.
void append_debug(std::string& out, const CanonicalType& value) {
    const std::string_view variant = name(value.kind());
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, CT::Integer>) {
                out += variant;
                out += '(';
                append_debug(out, t.kind);
                out += ')';
            } else if constexpr (std::is_same_v<T, CT::LegacyList>) {
                out += variant;
                out += '(';
                append_debug(out, t.element);
                out += ')';
            } else if constexpr (std::is_same_v<T, CT::Pointer> || std::is_same_v<T, CT::Borrow>) {
                DebugRecord(out, variant).field("mutable", t.is_mutable).field("pointee", t.pointee).finish();
            } else if constexpr (std::is_same_v<T, CT::Slice>) {
                DebugRecord(out, variant).field("mutable", t.is_mutable).field("element", t.element).finish();
            } else if constexpr (std::is_same_v<T, CT::Array>) {
                DebugRecord(out, variant).field("element", t.element).field("length", t.length).finish();
            } else if constexpr (std::is_same_v<T, CT::Struct> || std::is_same_v<T, CT::Enum>) {
                DebugRecord(out, variant).field("symbol", t.symbol).field("args", t.args).finish();
            } else if constexpr (std::is_same_v<T, CT::Function>) {
                DebugRecord(out, variant)
                    .field("convention", t.convention)
                    .field("params", t.params)
                    .field("result", t.result)
                    .finish();
            } else if constexpr (std::is_same_v<T, CT::ClosureShape>) {
                DebugRecord(out, variant).field("params", t.params).field("result", t.result).finish();
            } else if constexpr (std::is_same_v<T, CT::GenericParam>) {
                DebugRecord(out, variant).field("owner", t.owner).field("index", t.index).finish();
            } else {
                out += variant;
            }
        },
        value.node);
}

// Written out by hand in a record layout, for example Span { line: 3, col: 7 }.
void append_debug(std::string& out, const quarn_ast::Span& value) {
    out += "Span { line: ";
    append_decimal(out, value.line);
    out += ", col: ";
    append_decimal(out, value.col);
    out += " }";
}
// Syntax tree values are rendered by quarn_ast itself, so their format is decided there.
void append_debug(std::string& out, const quarn_ast::TypeAnnotation& value) {
    out += quarn_ast::debug_text(value);
}
void append_debug(std::string& out, const quarn_ast::Expr& value) {
    out += quarn_ast::debug_text(value);
}
void append_debug(std::string& out, quarn_ast::CallConvention value) { out += quarn_ast::name(value); }
void append_debug(std::string& out, quarn_ast::FunctionKind value) { out += quarn_ast::name(value); }
void append_debug(std::string& out, quarn_ast::Repr value) { out += quarn_ast::name(value); }
void append_debug(std::string& out, quarn_ast::InterruptClass value) {
    out += quarn_ast::name(value);
}

}  // namespace quarn_hir
