// The analyser's vocabulary: strong ids, integer kinds, profiles, the target data layout, the
// built-in capabilities, the canonical types with their total order, the interner that numbers
// them, and the one-line debug text in which every value of the analysis prints.
//
// Debug text, one uniform form:
//   a value without payload          Unit, I32, Hosted, Copy
//   one unnamed payload, every id    Integer(I32), LegacyList(TypeId(2)), SymbolId(7)
//   named fields, in declared order  Pointer { mutable: true, pointee: TypeId(5) }
//   list / set                       [TypeId(1), TypeId(3)]  []  {Numeric, Copy}  {}
//   optional                         None  Some(GenericDefId(0))
//   bool, number, text               true  16  "quoted \"with\" escapes"
// Every writer appends to one std::string (`append_debug`); `debug_text` returns a new string
// for the rare caller that wants one. The checked-program dump and the public-interface
// fingerprint are built from these texts, so they are part of the record's contract.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir {

// ---------------------------------------------------------------------------------------------
// Strong 32-bit ids. Each kind is its own type so that ids of different kinds cannot be mixed.
// An id compares by its number; its debug text is the type name with the number in
// parentheses (TypeId(3)).

struct TypeId {
    std::uint32_t value = 0;
    friend bool operator==(const TypeId&, const TypeId&) = default;
    friend auto operator<=>(const TypeId&, const TypeId&) = default;
};
struct SymbolId {
    std::uint32_t value = 0;
    friend bool operator==(const SymbolId&, const SymbolId&) = default;
    friend auto operator<=>(const SymbolId&, const SymbolId&) = default;
};
struct GenericDefId {
    std::uint32_t value = 0;
    friend bool operator==(const GenericDefId&, const GenericDefId&) = default;
    friend auto operator<=>(const GenericDefId&, const GenericDefId&) = default;
};
struct FieldId {
    std::uint32_t value = 0;
    friend bool operator==(const FieldId&, const FieldId&) = default;
    friend auto operator<=>(const FieldId&, const FieldId&) = default;
};
struct VariantId {
    std::uint32_t value = 0;
    friend bool operator==(const VariantId&, const VariantId&) = default;
    friend auto operator<=>(const VariantId&, const VariantId&) = default;
};
struct AllocatorOriginId {
    std::uint32_t value = 0;
    friend bool operator==(const AllocatorOriginId&, const AllocatorOriginId&) = default;
    friend auto operator<=>(const AllocatorOriginId&, const AllocatorOriginId&) = default;
};
struct BorrowOriginId {
    std::uint32_t value = 0;
    friend bool operator==(const BorrowOriginId&, const BorrowOriginId&) = default;
    friend auto operator<=>(const BorrowOriginId&, const BorrowOriginId&) = default;
};
// One closure expression; the executable form numbers them densely from 0.
struct ClosureId {
    std::uint32_t value = 0;
    friend bool operator==(const ClosureId&, const ClosureId&) = default;
    friend auto operator<=>(const ClosureId&, const ClosureId&) = default;
};

// ---------------------------------------------------------------------------------------------
// Closed enumerations. The numbers are part of dumps and wire forms: never reorder.

// Integer kinds. Usize has the width of the target's usize_size; LegacyInt is the language's
// plain `int`, a 32-bit signed integer.
enum class IntegerType : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, Usize, LegacyInt };

// The target profile an analysis checks for; stored as one byte.
enum class Profile : std::uint8_t {
    Hosted, Vm, I686None, I686User, X86_64None, X86_64Linux, X86_64Windows, X86_64User,
};

// Capabilities a type parameter of a generic definition can be required to have.
enum class BuiltinCapability : std::uint8_t { Numeric, Equality, Ordering, Copy };

// Sizes and alignments of pointers and usize, in bytes. Callers build it; the hosted executors
// use 4 for all four fields, the i686 targets 4/4/4/4 and the x86-64 targets 8/8/8/8.
struct TargetDataLayout {
    std::uint32_t pointer_size = 4;
    std::uint32_t pointer_align = 4;
    std::uint32_t usize_size = 4;
    std::uint32_t usize_align = 4;
    friend bool operator==(const TargetDataLayout&, const TargetDataLayout&) = default;
};

// The layout every hosted run analyses with.
inline constexpr TargetDataLayout kHostedDataLayout{4, 4, 4, 4};

// ---------------------------------------------------------------------------------------------
// Canonical types.
//
// A CanonicalType is one of 20 variants; the variant index is the type's tag (Unit 0 ...
// GenericParam 19). Payload members are declared in their fixed order, so the defaulted
// comparison is the total order: tag first, then the payload fields one after the other (bools
// false first, ids and numbers numerically, calling conventions Quarn first, lists
// lexicographically with a proper prefix first). The field written `mutable` in debug text is
// `is_mutable` here.

struct CanonicalType {
    struct Unit {
        friend auto operator<=>(const Unit&, const Unit&) = default;
    };
    struct Integer {
        IntegerType kind = IntegerType::I8;
        friend auto operator<=>(const Integer&, const Integer&) = default;
    };
    struct Float {
        friend auto operator<=>(const Float&, const Float&) = default;
    };
    struct F32 {
        friend auto operator<=>(const F32&, const F32&) = default;
    };
    struct F64 {
        friend auto operator<=>(const F64&, const F64&) = default;
    };
    struct Bool {
        friend auto operator<=>(const Bool&, const Bool&) = default;
    };
    struct LegacyStr {
        friend auto operator<=>(const LegacyStr&, const LegacyStr&) = default;
    };
    struct LegacyBytes {
        friend auto operator<=>(const LegacyBytes&, const LegacyBytes&) = default;
    };
    struct LegacyBuffer {
        friend auto operator<=>(const LegacyBuffer&, const LegacyBuffer&) = default;
    };
    struct LegacyList {
        TypeId element;
        friend auto operator<=>(const LegacyList&, const LegacyList&) = default;
    };
    struct Pointer {
        bool is_mutable = false;
        TypeId pointee;
        friend auto operator<=>(const Pointer&, const Pointer&) = default;
    };
    struct Borrow {
        bool is_mutable = false;
        TypeId pointee;
        friend auto operator<=>(const Borrow&, const Borrow&) = default;
    };
    struct Slice {
        bool is_mutable = false;
        TypeId element;
        friend auto operator<=>(const Slice&, const Slice&) = default;
    };
    struct StringView {
        friend auto operator<=>(const StringView&, const StringView&) = default;
    };
    struct Array {
        TypeId element;
        std::uint32_t length = 0;
        friend auto operator<=>(const Array&, const Array&) = default;
    };
    struct Struct {
        SymbolId symbol;
        std::vector<TypeId> args;
        friend bool operator==(const Struct&, const Struct&) = default;
        friend auto operator<=>(const Struct&, const Struct&) = default;
    };
    struct Enum {
        SymbolId symbol;
        std::vector<TypeId> args;
        friend bool operator==(const Enum&, const Enum&) = default;
        friend auto operator<=>(const Enum&, const Enum&) = default;
    };
    struct Function {
        quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
        std::vector<TypeId> params;
        TypeId result;
        friend bool operator==(const Function&, const Function&) = default;
        friend auto operator<=>(const Function&, const Function&) = default;
    };
    struct ClosureShape {
        std::vector<TypeId> params;
        TypeId result;
        friend bool operator==(const ClosureShape&, const ClosureShape&) = default;
        friend auto operator<=>(const ClosureShape&, const ClosureShape&) = default;
    };
    struct GenericParam {
        GenericDefId owner;
        std::uint32_t index = 0;
        friend auto operator<=>(const GenericParam&, const GenericParam&) = default;
    };

    // Tags, equal to the variant index.
    enum class Kind : std::uint8_t {
        Unit, Integer, Float, F32, F64, Bool, LegacyStr, LegacyBytes, LegacyBuffer, LegacyList,
        Pointer, Borrow, Slice, StringView, Array, Struct, Enum, Function, ClosureShape,
        GenericParam,
    };

    using Node = std::variant<Unit, Integer, Float, F32, F64, Bool, LegacyStr, LegacyBytes,
                              LegacyBuffer, LegacyList, Pointer, Borrow, Slice, StringView, Array,
                              Struct, Enum, Function, ClosureShape, GenericParam>;
    Node node;

    CanonicalType() = default;
    template <class T>
        requires quarn_ast::detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    CanonicalType(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Kind kind() const { return static_cast<Kind>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(node);
    }

    friend bool operator==(const CanonicalType&, const CanonicalType&) = default;
    friend std::strong_ordering operator<=>(const CanonicalType& a, const CanonicalType& b) {
        return a.node <=> b.node;
    }
};

// Shorthands for the canonical integer type of a kind.
inline CanonicalType integer_type(IntegerType kind) { return CanonicalType::Integer{kind}; }

// ---------------------------------------------------------------------------------------------
// The interner: the type table and its reverse index. Each distinct CanonicalType is stored once
// and named by its position. Interning never fails on input and never changes an entry, so ids
// handed out stay valid for the life of the table; the numbering depends only on the order in
// which distinct types are first interned. A table that would pass 2^32 - 1 entries is a broken
// invariant (std::length_error); the analysis bounds on type nesting and instances keep it far
// out of reach.
class Interner {
public:
    Interner() = default;
    // An interner over an existing table (monomorphisation extends a copy of a program's
    // table with the same rule). Equal entries in `types` are a broken invariant.
    explicit Interner(std::vector<CanonicalType> types);

    // The id of `type`, appending it when it is new.
    TypeId intern(CanonicalType type);
    // The id of `type` if it is already in the table.
    std::optional<TypeId> find(const CanonicalType& type) const;

    // The entry for `id`; an id outside the table is a broken invariant (std::out_of_range).
    const CanonicalType& at(TypeId id) const;
    const CanonicalType& operator[](TypeId id) const { return at(id); }
    std::size_t size() const { return types_.size(); }

    // The table in TypeId order.
    const std::vector<CanonicalType>& types() const { return types_; }
    // Moves the table out (the interner is empty afterwards).
    std::vector<CanonicalType> take_types();

private:
    std::size_t slot_of(const CanonicalType& type, std::uint64_t hash) const;
    void grow();

    std::vector<CanonicalType> types_;
    std::vector<std::uint64_t> hashes_;  // hash of each entry, parallel to types_
    std::vector<std::uint32_t> slots_;   // open addressing: 0 empty, else TypeId + 1
};

// The hash the interner indexes by; equal types hash equally.
std::uint64_t hash_canonical_type(const CanonicalType& type);

// ---------------------------------------------------------------------------------------------
// Names of enumeration values ("I32", "Hosted", "Numeric", "Integer").

std::string_view name(IntegerType value);
std::string_view name(Profile value);
std::string_view name(BuiltinCapability value);
std::string_view name(CanonicalType::Kind value);

// ---------------------------------------------------------------------------------------------
// Debug text writers. Non-template overloads come first so that the list, set, map and optional
// writers below find them for every element type.

void append_debug(std::string& out, bool value);
void append_debug(std::string& out, std::uint8_t value);
void append_debug(std::string& out, std::uint32_t value);
void append_debug(std::string& out, std::uint64_t value);
void append_debug(std::string& out, std::int64_t value);
// A text in double quotes with escapes.
void append_debug(std::string& out, std::string_view value);
inline void append_debug(std::string& out, const std::string& value) {
    append_debug(out, std::string_view(value));
}
inline void append_debug(std::string& out, const char* value) {
    append_debug(out, std::string_view(value));
}

void append_debug(std::string& out, TypeId value);
void append_debug(std::string& out, SymbolId value);
void append_debug(std::string& out, GenericDefId value);
void append_debug(std::string& out, FieldId value);
void append_debug(std::string& out, VariantId value);
void append_debug(std::string& out, AllocatorOriginId value);
void append_debug(std::string& out, BorrowOriginId value);
void append_debug(std::string& out, ClosureId value);
// ModuleId is a plain 32-bit number; its debug text is ModuleId(n).
void append_module_id_debug(std::string& out, ModuleId value);

void append_debug(std::string& out, IntegerType value);
void append_debug(std::string& out, Profile value);
void append_debug(std::string& out, BuiltinCapability value);
void append_debug(std::string& out, const TargetDataLayout& value);
void append_debug(std::string& out, const CanonicalType& value);

// Syntax-tree values, in the tree's own debug text.
void append_debug(std::string& out, const quarn_ast::Span& value);
void append_debug(std::string& out, const quarn_ast::TypeAnnotation& value);
void append_debug(std::string& out, const quarn_ast::Expr& value);
void append_debug(std::string& out, quarn_ast::CallConvention value);
void append_debug(std::string& out, quarn_ast::FunctionKind value);
void append_debug(std::string& out, quarn_ast::Repr value);
void append_debug(std::string& out, quarn_ast::InterruptClass value);

template <class T>
void append_debug(std::string& out, const std::optional<T>& value);
template <class T>
void append_debug(std::string& out, const std::vector<T>& value);
template <class T, class C>
void append_debug(std::string& out, const std::set<T, C>& value);
template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& value);
template <class K, class V, class C>
void append_debug(std::string& out, const std::map<K, V, C>& value);

// None or Some(x).
template <class T>
void append_debug(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_debug(out, *value);
    out += ')';
}

// [a, b]
template <class T>
void append_debug(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out += ", ";
        append_debug(out, value[i]);
    }
    out += ']';
}

// {a, b}, in the set's order.
template <class T, class C>
void append_debug(std::string& out, const std::set<T, C>& value) {
    out += '{';
    bool first = true;
    for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, element);
    }
    out += '}';
}

// (a, b)
template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& value) {
    out += '(';
    append_debug(out, value.first);
    out += ", ";
    append_debug(out, value.second);
    out += ')';
}

// {k: v, k: v}, in key order.
template <class K, class V, class C>
void append_debug(std::string& out, const std::map<K, V, C>& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, key);
        out += ": ";
        append_debug(out, mapped);
    }
    out += '}';
}

// Writes a record with named fields: Name { a: 1, b: 2 }. A record without fields prints as
// its plain name.
class DebugRecord {
public:
    DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    template <class T>
    DebugRecord& field(std::string_view name, const T& value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        append_debug(out_, value);
        return *this;
    }
    void finish() {
        if (!first_) out_ += " }";
    }

private:
    std::string& out_;
    bool first_ = true;
};

// The debug text of any value with an append_debug writer, as a new string.
template <class T>
std::string debug_text(const T& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The numbering is part of dumps and wire forms.

static_assert(std::variant_size_v<CanonicalType::Node> == 20);
static_assert(static_cast<int>(IntegerType::LegacyInt) == 9);
static_assert(static_cast<int>(Profile::X86_64User) == 7);
static_assert(static_cast<int>(BuiltinCapability::Copy) == 3);

}  // namespace quarn_hir
