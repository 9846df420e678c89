// The checked program: the result of a successful analysis, and its records.
//
// HirProgram is a plain owned value: the type table, every definition with its declared (written)
// types, one fact per checked expression, the ownership and borrow origins, the cleanup edges,
// the generic specialisations and capabilities, the resolved task and interrupt addresses and the
// public-interface fingerprint. Copying it copies every member deeply. Facts are fixed-size
// records (positions, ids, enumerations) so that a large program costs no per-expression
// allocation.
//
// `HirProgram::dump` writes the "HIR v12" text that `inspect` prints; `append_debug` writes the
// one-line debug text of every record, which the dump and the interface fingerprint are built
// from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir {

// ---------------------------------------------------------------------------------------------
// Enumerations of the facts. The numbers are part of dumps and listings.

// Whether an expression names a place.
enum class ValueCategory : std::uint8_t { LValue, RValue };
// What using an expression's value does.
enum class OwnershipAction : std::uint8_t { Copy, Move, Borrow, BorrowMut };
// How a scope is left.
enum class CleanupExit : std::uint8_t { Fallthrough, Return, Break, Continue, PropagateError };

std::string_view name(ValueCategory value);
std::string_view name(OwnershipAction value);
std::string_view name(CleanupExit value);

// ---------------------------------------------------------------------------------------------
// Definitions. Names are the merged names; types are kept as written. The field printed as
// `public` is `is_public`, `mutable` is `is_mutable`.

struct FieldDef {
    FieldId id;
    std::string name;
    quarn_ast::TypeAnnotation annotation;
    quarn_ast::Span span;
};

struct VariantDef {
    VariantId id;
    std::string name;
    std::vector<quarn_ast::TypeAnnotation> payload;
    // The value stored in the enum's tag for this variant: its position in its enum.
    std::uint32_t discriminant = 0;
    quarn_ast::Span span;
};

// The two kinds of type definition.
struct StructDefKind {
    quarn_ast::Repr repr = quarn_ast::Repr::Quarn;
    std::vector<FieldDef> fields;
};
struct EnumDefKind {
    std::vector<VariantDef> variants;
};

struct TypeDefKind {
    using Struct = StructDefKind;
    using Enum = EnumDefKind;
    std::variant<Struct, Enum> node;

    TypeDefKind() = default;
    TypeDefKind(Struct value) : node(std::move(value)) {}  // NOLINT: implicit by design
    TypeDefKind(Enum value) : node(std::move(value)) {}    // NOLINT: implicit by design

    const Struct* as_struct() const { return std::get_if<Struct>(&node); }
    const Enum* as_enum() const { return std::get_if<Enum>(&node); }
    Struct* as_struct() { return std::get_if<Struct>(&node); }
    Enum* as_enum() { return std::get_if<Enum>(&node); }
};

// A struct or enum definition.
struct TypeDef {
    SymbolId symbol;
    std::optional<GenericDefId> generic;  // present when the definition has type parameters
    std::string name;
    bool is_public = false;
    std::vector<std::string> generic_params;
    TypeDefKind kind;
    quarn_ast::Span span;
};

struct FunctionDef {
    SymbolId symbol;
    std::optional<GenericDefId> generic;
    std::string name;
    bool is_public = false;
    quarn_ast::FunctionKind kind = quarn_ast::FunctionKind::Normal;
    std::optional<SymbolId> drop_target;  // a drop function's nominal type
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    std::optional<quarn_ast::InterruptClass> interrupt;
    bool declaration_only = false;  // declared without a body
    std::vector<std::string> generic_params;
    std::vector<quarn_ast::TypeAnnotation> params;
    quarn_ast::TypeAnnotation result;
    quarn_ast::Span span;
};

// A const or static.
struct GlobalDef {
    SymbolId symbol;
    std::string name;
    bool is_public = false;
    bool is_mutable = false;
    bool constant = false;
    quarn_ast::TypeAnnotation annotation;
    std::optional<quarn_ast::Expr> initializer;
    quarn_ast::Span span;
};

// ---------------------------------------------------------------------------------------------
// Facts

// The analyser's fact about one checked expression, keyed by its position.
struct HirExpression {
    quarn_ast::Span span;
    TypeId ty;
    ValueCategory category = ValueCategory::RValue;
    OwnershipAction ownership = OwnershipAction::Copy;
    std::optional<AllocatorOriginId> allocator;
    std::optional<BorrowOriginId> borrow;
    // Not part of the dump: which syntax-tree expression the fact is for, so that nodes sharing
    // a position stay apart (in `f(1)(2)` a Call and an Invoke both stand at `f`). `expr_kind`
    // is the expression's variant index; `callee_depth` is the node's depth in the chain of
    // callees that share its position (0 for the outermost).
    std::uint8_t expr_kind = 0;
    std::uint32_t callee_depth = 0;
    // Not part of the dump either: set when the value is converted to `ty` where it is used (a
    // legacy `int` taken as an i32, u8 or u16); the expression itself has this type.
    std::optional<TypeId> converted_from;
    friend bool operator==(const HirExpression&, const HirExpression&) = default;
};

// Where an allocator comes from.
struct AllocatorOrigin {
    struct StaticSystem {
        friend auto operator<=>(const StaticSystem&, const StaticSystem&) = default;
    };
    struct Parameter {
        SymbolId function;
        std::uint32_t index = 0;
        friend auto operator<=>(const Parameter&, const Parameter&) = default;
    };
    struct Lexical {
        SymbolId function;
        quarn_ast::Span span;
        friend auto operator<=>(const Lexical&, const Lexical&) = default;
    };
    std::variant<StaticSystem, Parameter, Lexical> node;

    AllocatorOrigin() = default;
    AllocatorOrigin(StaticSystem value) : node(value) {}  // NOLINT: implicit by design
    AllocatorOrigin(Parameter value) : node(value) {}     // NOLINT: implicit by design
    AllocatorOrigin(Lexical value) : node(value) {}       // NOLINT: implicit by design
    friend bool operator==(const AllocatorOrigin&, const AllocatorOrigin&) = default;
    friend auto operator<=>(const AllocatorOrigin& a, const AllocatorOrigin& b) {
        return a.node <=> b.node;
    }
};

// Where a borrow comes from.
struct BorrowOrigin {
    struct Static {
        friend auto operator<=>(const Static&, const Static&) = default;
    };
    struct Parameter {
        SymbolId function;
        std::uint32_t index = 0;
        friend auto operator<=>(const Parameter&, const Parameter&) = default;
    };
    struct Lexical {
        SymbolId function;
        quarn_ast::Span span;
        friend auto operator<=>(const Lexical&, const Lexical&) = default;
    };
    std::variant<Static, Parameter, Lexical> node;

    BorrowOrigin() = default;
    BorrowOrigin(Static value) : node(value) {}     // NOLINT: implicit by design
    BorrowOrigin(Parameter value) : node(value) {}  // NOLINT: implicit by design
    BorrowOrigin(Lexical value) : node(value) {}    // NOLINT: implicit by design
    friend bool operator==(const BorrowOrigin&, const BorrowOrigin&) = default;
    friend auto operator<=>(const BorrowOrigin& a, const BorrowOrigin& b) { return a.node <=> b.node; }
};

// One pending deferred block on one way out of a scope.
struct CleanupEdge {
    quarn_ast::Span from;  // the `defer` statement
    quarn_ast::Span to;    // where the scope is left
    CleanupExit exit = CleanupExit::Fallthrough;
    std::uint32_t depth = 0;  // block depth at which the `defer` was registered
    friend bool operator==(const CleanupEdge&, const CleanupEdge&) = default;
};

// A generic definition with the type arguments it was used with; ordered by the definition,
// then the arguments lexicographically.
struct SpecializationKey {
    GenericDefId generic;
    std::vector<TypeId> args;
    friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
    friend auto operator<=>(const SpecializationKey&, const SpecializationKey&) = default;
};

// The resolved target of an `interrupt_address` or `task_address` call. The field printed as
// `class` is `interrupt_class`.
struct InterruptAddress {
    SymbolId function;
    std::uint8_t vector = 0;
    quarn_ast::InterruptClass interrupt_class = quarn_ast::InterruptClass::NoErrorCode;
    friend bool operator==(const InterruptAddress&, const InterruptAddress&) = default;
};
struct TaskAddress {
    SymbolId function;
    friend bool operator==(const TaskAddress&, const TaskAddress&) = default;
};
struct ResolvedAddress {
    using Interrupt = InterruptAddress;
    using Task = TaskAddress;
    std::variant<Interrupt, Task> node;

    ResolvedAddress() = default;
    ResolvedAddress(Interrupt value) : node(value) {}  // NOLINT: implicit by design
    ResolvedAddress(Task value) : node(value) {}       // NOLINT: implicit by design
    friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

// (GenericDefId, parameter index) -> the capabilities that parameter needs, in capability order.
using CapabilityKey = std::pair<GenericDefId, std::uint32_t>;
using CapabilitySet = std::set<BuiltinCapability>;
using CapabilityMap = std::map<CapabilityKey, CapabilitySet>;
// Call position (line, column) -> resolved address.
using AddressMap = std::map<quarn_ast::Span, ResolvedAddress>;

// ---------------------------------------------------------------------------------------------
// The checked program. Fields in the order of the dump.

struct HirProgram {
    ModuleId module = 0;
    Profile profile = Profile::Hosted;
    TargetDataLayout layout;
    std::vector<CanonicalType> types;  // position = TypeId
    std::vector<TypeDef> type_defs;    // prelude enums first
    std::vector<FunctionDef> functions;
    std::vector<GlobalDef> globals;
    std::set<SpecializationKey> specializations;
    CapabilityMap capabilities;
    std::uint32_t closure_count = 0;
    std::vector<HirExpression> expressions;
    std::vector<AllocatorOrigin> allocator_origins;  // position = AllocatorOriginId
    std::vector<BorrowOrigin> borrow_origins;        // position = BorrowOriginId
    std::map<SymbolId, AllocatorOriginId> function_allocator_origins;
    std::map<SymbolId, BorrowOriginId> function_borrow_origins;
    std::vector<CleanupEdge> cleanup_edges;
    AddressMap addresses;  // not part of the dump
    std::uint64_t interface_hash = 0;

    // The entry of the type table; an id outside it is a broken invariant (std::out_of_range).
    const CanonicalType& type(TypeId id) const;
    // The first type definition with this symbol, if any.
    const TypeDef* find_type_def(SymbolId symbol) const;

    // The "HIR v12" text dump.
    std::string dump() const;
    void append_dump(std::string& out) const;
};

// ---------------------------------------------------------------------------------------------
// The public-interface fingerprint: FNV-1a (64-bit) over, without separators, the debug texts of
// the public type definitions, then the public functions, then the public globals (each in list
// order), then for each public function the origin of its result: "allocator:" with Some(origin)
// or None, and "borrow:" in the same way, each only when the function has such an origin.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Continues an FNV-1a hash over `bytes`.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes);

// The fingerprint of a program's definitions and result origins (its interface_hash member is
// not read).
std::uint64_t interface_fingerprint(const HirProgram& program);

// ---------------------------------------------------------------------------------------------
// Debug text of the records (fields in declared order).

void append_debug(std::string& out, ValueCategory value);
void append_debug(std::string& out, OwnershipAction value);
void append_debug(std::string& out, CleanupExit value);
void append_debug(std::string& out, const FieldDef& value);
void append_debug(std::string& out, const VariantDef& value);
void append_debug(std::string& out, const TypeDefKind& value);
void append_debug(std::string& out, const TypeDef& value);
void append_debug(std::string& out, const FunctionDef& value);
void append_debug(std::string& out, const GlobalDef& value);
void append_debug(std::string& out, const HirExpression& value);
void append_debug(std::string& out, const AllocatorOrigin& value);
void append_debug(std::string& out, const BorrowOrigin& value);
void append_debug(std::string& out, const CleanupEdge& value);
void append_debug(std::string& out, const SpecializationKey& value);
void append_debug(std::string& out, const ResolvedAddress& value);
void append_debug(std::string& out, const HirProgram& value);

static_assert(static_cast<int>(ValueCategory::LValue) == 0 &&
              static_cast<int>(ValueCategory::RValue) == 1);
static_assert(static_cast<int>(OwnershipAction::Copy) == 0 &&
              static_cast<int>(OwnershipAction::Move) == 1 &&
              static_cast<int>(OwnershipAction::Borrow) == 2 &&
              static_cast<int>(OwnershipAction::BorrowMut) == 3);
static_assert(static_cast<int>(CleanupExit::Fallthrough) == 0 &&
              static_cast<int>(CleanupExit::Return) == 1 &&
              static_cast<int>(CleanupExit::Break) == 2 &&
              static_cast<int>(CleanupExit::Continue) == 3 &&
              static_cast<int>(CleanupExit::PropagateError) == 4);

}  // namespace quarn_hir
