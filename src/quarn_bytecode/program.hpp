// The bytecode program: what the bytecode compiler makes of a concrete program, what the listing
// prints and what the virtual machine runs. One instruction body for the entry (the global
// initialisers, then the top-level statements, ending in HALT), one per function instance and
// one per closure; each body is a flat list of instructions whose jumps name positions in the
// same list. The program exists in memory only, is built once by the compiler and is never
// changed afterwards: readers borrow it.
//
// Instruction shape. The machine dispatches on an instruction in place, by reference, so every
// instruction is one fixed-size record: the opcode with its operands (a std::variant whose
// alternative index is the opcode number, 0 to 42), then the source line and column. The
// operands of the frequent opcodes (constants, local loads and stores, BINARY, jumps, calls) sit
// inline; the wide, rarely executed ones (type-argument lists, call-site names, match targets,
// captures, format parts, field lists, place projections) are held out of line, one pointer
// each, and cost no allocation when empty. Byte strings are shared, immutable byte storage, so
// that a string constant becomes a value without copying its bytes. Every operand payload is at
// most 16 bytes, which keeps an opcode at 24 bytes and an instruction at 40.
//
// Widths: LocalId, SymbolId, TypeId, FieldId, VariantId, ClosureId and FunctionInstanceId are
// 32-bit; jump targets are 64-bit instruction positions; argument, element, payload and value
// counts are 32-bit (a program's source is far too small to need more; the compiler refuses a
// count that does not fit).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_bytecode/out_of_line.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/host_capability.hpp"
#include "quarn_interp/shared_bytes.hpp"

namespace quarn_bytecode {

// How a frame holds one local slot: Plain slots hold their value directly; Shared slots (a
// closure captures the local, or a borrow takes it) start as a shared, mutable value cell.
enum class LocalKind : std::uint8_t { Plain = 0, Shared = 1 };

std::string_view name(LocalKind value);

}  // namespace quarn_bytecode

namespace quarn_bytecode::canonical {

using quarn_hir::ClosureId;
using quarn_hir::FieldId;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::VariantId;
using quarn_hir::executable::HirCapture;
using quarn_hir::executable::HirLocal;
using quarn_hir::executable::LocalId;
using quarn_interp::SharedBytes;

// The number of a function instance: its position in the concrete program's function list, and
// so in CanonicalBytecodeProject::functions.
using quarn_hir::executable::FunctionInstanceId;

// The target a jump holds while its body is being compiled; a finished program holds none.
inline constexpr std::uint64_t kTargetPlaceholder = ~std::uint64_t{0};

// ---------------------------------------------------------------------------------------------
// Small operand records

// The type word of BINARY and UNARY: what kind of value the operator works on. `integer` is
// meaningful only for Integer and `type` only for Other; the constructors keep the unused field
// at zero, so two equal operand types compare equal.
struct CanonicalOperandType {
    enum class Kind : std::uint8_t {
        Integer = 0,
        Bool = 1,
        Float = 2,        // the language's 64-bit `float`
        F32 = 3,
        F64Explicit = 4,  // the explicitly sized `f64`
        Pointer = 5,      // pointers and borrows
        String = 6,       // legacy strings and string views
        Other = 7,
    };

    Kind kind = Kind::Other;
    quarn_hir::IntegerType integer = quarn_hir::IntegerType::I8;
    TypeId type;

    static constexpr CanonicalOperandType of_integer(quarn_hir::IntegerType integer_type) {
        return {Kind::Integer, integer_type, TypeId{}};
    }
    static constexpr CanonicalOperandType of_kind(Kind kind) {
        return {kind, quarn_hir::IntegerType::I8, TypeId{}};
    }
    static constexpr CanonicalOperandType of_other(TypeId id) {
        return {Kind::Other, quarn_hir::IntegerType::I8, id};
    }

    // The operand type of a value of canonical type `type`, whose id is `id`: Integer, Bool,
    // Float, F32 and F64 map to their kinds, Pointer and Borrow to Pointer, LegacyStr and
    // StringView to String, and every other type to Other with `id`.
    static CanonicalOperandType from_type(const quarn_hir::CanonicalType& type, TypeId id);

    friend bool operator==(const CanonicalOperandType&, const CanonicalOperandType&) = default;
};

// The printed form: the integer type's name in upper case (I8 ... USIZE, LEGACYINT), BOOL, F64,
// F32, F64_EXPLICIT, PTR, STRING, or TYPE followed by the TypeId.
void append_operand_type_text(std::string& out, CanonicalOperandType type);
std::string operand_type_text(CanonicalOperandType type);

// Where a place starts: a local, a global, or a value that the code before RESOLVE_PLACE left
// on the stack.
struct CanonicalPlaceBase {
    struct Local {
        LocalId local;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Global {
        SymbolId symbol;
        friend bool operator==(const Global&, const Global&) = default;
    };
    struct Stack {
        // The value is a borrow of a borrow: the place is the inner borrow's own cell, not the
        // cell at the end of the chain.
        bool to_borrow = false;
        friend bool operator==(const Stack&, const Stack&) = default;
    };

    enum class Tag : std::uint8_t { Local, Global, Stack };

    using Node = std::variant<Local, Global, Stack>;
    Node node;

    CanonicalPlaceBase() = default;
    template <class T>
        requires quarn_hir::executable::detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    CanonicalPlaceBase(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const CanonicalPlaceBase&, const CanonicalPlaceBase&) = default;
};

// One step of a place, with the values of the executable projection it was made from.
struct CanonicalProjection {
    // A struct field at byte offset `offset`.
    struct Field {
        FieldId field;
        TypeId ty;
        std::uint32_t offset = 0;
        friend bool operator==(const Field&, const Field&) = default;
    };
    // Payload `index` of the enum variant `variant`, at byte offset `offset`.
    struct Payload {
        VariantId variant;
        std::uint32_t index = 0;
        TypeId ty;
        std::uint32_t offset = 0;
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    // An element whose index is taken from the stack; `size` is the element size (the stride).
    // `is_signed`: the index is of a signed type, so a negative one counts from the end of a list
    // (an unsigned one is its bits read as a number, out of range past the length). `line` and
    // `column` are the index expression's position, where an index out of range is reported (0
    // when unknown: the instruction's position).
    struct StackIndex {
        TypeId element;
        std::uint32_t size = 0;
        bool is_signed = true;
        std::uint64_t line = 0;
        std::uint64_t column = 0;
        friend bool operator==(const StackIndex&, const StackIndex&) = default;
    };

    enum class Tag : std::uint8_t { Field, Payload, StackIndex };

    using Node = std::variant<Field, Payload, StackIndex>;
    Node node;

    CanonicalProjection() = default;
    template <class T>
        requires quarn_hir::executable::detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    CanonicalProjection(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const CanonicalProjection&, const CanonicalProjection&) = default;
};

// One part of an interpolated string: literal text, or the next of the values that the parts'
// expressions pushed.
struct CanonicalFormatPart {
    struct Literal {
        SharedBytes text;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    // `as_unsigned`: the value is of a type whose numbers reach 2^63 and above (u64, a 64-bit
    // usize): its Int is written as an unsigned number.
    struct Value {
        bool as_unsigned = false;
        friend bool operator==(const Value&, const Value&) = default;
    };

    enum class Tag : std::uint8_t { Literal, Value };

    using Node = std::variant<Literal, Value>;
    Node node;

    CanonicalFormatPart() = default;
    template <class T>
        requires quarn_hir::executable::detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    CanonicalFormatPart(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const CanonicalFormatPart&, const CanonicalFormatPart&) = default;
};

// One arm of MATCH_DISPATCH: the locals bound to the payloads (in payload order), the variant
// matched (none: the arm matches every variant) and the position of the arm's first instruction.
struct CanonicalMatchTarget {
    std::vector<HirLocal> bindings;
    std::optional<VariantId> variant;
    std::uint64_t target = kTargetPlaceholder;
    friend bool operator==(const CanonicalMatchTarget&, const CanonicalMatchTarget&) = default;
};

// The names and type arguments of a direct call, which only the listing reads.
struct CanonicalCallSite {
    std::vector<TypeId> type_args;
    SymbolId symbol;
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    friend bool operator==(const CanonicalCallSite&, const CanonicalCallSite&) = default;
};

// ---------------------------------------------------------------------------------------------
// Opcodes

// The 43 operations with their operands. The alternative index of `node` is the opcode number
// (`Tag`); the listing and the machine dispatch on it.
struct CanonicalOpcode {
    // 0: the unit value; the implicit end value of every body.
    struct ConstUnit {
        friend bool operator==(const ConstUnit&, const ConstUnit&) = default;
    };
    // 1: an integer literal or a folded result.
    struct ConstI64 {
        std::int64_t value = 0;
        friend bool operator==(const ConstI64&, const ConstI64&) = default;
    };
    // 2: CONST_SIZE (align false) or CONST_ALIGN (align true) of a type.
    struct ConstLayout {
        TypeId type;
        bool align = false;
        friend bool operator==(const ConstLayout&, const ConstLayout&) = default;
    };
    // 3: a float literal; compared by its bits, so a copied NaN equals its original.
    struct ConstF64 {
        double value = 0.0;
        friend bool operator==(const ConstF64& a, const ConstF64& b) {
            return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
        }
    };
    // 4: a bool literal or a folded comparison.
    struct ConstBool {
        bool value = false;
        friend bool operator==(const ConstBool&, const ConstBool&) = default;
    };
    // 5: a string literal.
    struct ConstString {
        SharedBytes bytes;
        friend bool operator==(const ConstString&, const ConstString&) = default;
    };
    // 6: a byte-string literal.
    struct ConstBytes {
        SharedBytes bytes;
        friend bool operator==(const ConstBytes&, const ConstBytes&) = default;
    };
    // 7: `null`.
    struct ConstNull {
        friend bool operator==(const ConstNull&, const ConstNull&) = default;
    };
    // 8: a read of a local.
    struct LoadLocal {
        LocalId local;
        quarn_hir::OwnershipAction action = quarn_hir::OwnershipAction::Copy;
        friend bool operator==(const LoadLocal&, const LoadLocal&) = default;
    };
    // 9: a read of a global.
    struct LoadGlobal {
        SymbolId symbol;
        quarn_hir::OwnershipAction action = quarn_hir::OwnershipAction::Copy;
        friend bool operator==(const LoadGlobal&, const LoadGlobal&) = default;
    };
    // 10: a function instance used as a value.
    struct Function {
        OutOfLine<std::vector<TypeId>> type_args;
        SymbolId symbol;
        FunctionInstanceId instance;
        friend bool operator==(const Function&, const Function&) = default;
    };
    // 11: a list of the top `count` values.
    struct MakeList {
        std::uint32_t count = 0;
        friend bool operator==(const MakeList&, const MakeList&) = default;
    };
    // 12: a binary operator on two values of the operand type.
    struct Binary {
        CanonicalOperandType operand_type;
        quarn_ast::BinOp op = quarn_ast::BinOp::Add;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    // 13: a unary operator.
    struct Unary {
        CanonicalOperandType operand_type;
        quarn_ast::UnaryOp op = quarn_ast::UnaryOp::Neg;
        friend bool operator==(const Unary&, const Unary&) = default;
    };
    // 14: a numeric conversion to `target`.
    struct Cast {
        TypeId target;
        friend bool operator==(const Cast&, const Cast&) = default;
    };
    // 15: the bits of a `from` value reinterpreted as `to`.
    struct Bitcast {
        TypeId from;
        TypeId to;
        friend bool operator==(const Bitcast&, const Bitcast&) = default;
    };
    // 16: the length of a bounded value.
    struct Length {
        friend bool operator==(const Length&, const Length&) = default;
    };
    // 17: a call of function instance `instance` with the top `argument_count` values; `site`
    // names the callee for the listing.
    struct CallDirect {
        OutOfLine<CanonicalCallSite> site;
        FunctionInstanceId instance;
        std::uint32_t argument_count = 0;
        friend bool operator==(const CallDirect&, const CallDirect&) = default;
    };
    // 18: a call of the callable value below the top `argument_count` values.
    struct CallIndirect {
        std::uint32_t argument_count = 0;
        quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
        friend bool operator==(const CallIndirect&, const CallIndirect&) = default;
    };
    // 19: an intrinsic call; `result` is the call's type.
    struct Intrinsic {
        std::uint32_t argument_count = 0;
        TypeId result;
        quarn_hir::HirIntrinsic intrinsic;
        friend bool operator==(const Intrinsic&, const Intrinsic&) = default;
    };
    // 20: a call of a host capability.
    struct HostCall {
        std::uint32_t argument_count = 0;
        quarn_hir::executable::HostCapabilityId capability;
        friend bool operator==(const HostCall&, const HostCall&) = default;
    };
    // 21: an interpolated string; `value_count` is the number of value parts.
    struct Format {
        OutOfLine<std::vector<CanonicalFormatPart>> parts;
        std::uint32_t value_count = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };
    // 22: a struct from the top values, one per field id, in initialiser order.
    struct MakeStruct {
        OutOfLine<std::vector<FieldId>> fields;
        SymbolId symbol;
        friend bool operator==(const MakeStruct&, const MakeStruct&) = default;
    };
    // 23: an enum value of `variant` with the top `payload_count` values; `tag` is the
    // variant's discriminant.
    struct MakeEnum {
        std::uint32_t payload_count = 0;
        SymbolId symbol;
        VariantId variant;
        std::uint32_t tag = 0;
        friend bool operator==(const MakeEnum&, const MakeEnum&) = default;
    };
    // 24: the place of a read, borrow, store or drop.
    struct ResolvePlace {
        OutOfLine<std::vector<CanonicalProjection>> projections;
        CanonicalPlaceBase base;
        friend bool operator==(const ResolvePlace&, const ResolvePlace&) = default;
    };
    // 25: a read of the resolved place; `apart` (with Copy) makes the struct, enum or array read
    // a value of its own, with new cells (quarn_interp/value_copies.hpp).
    struct ReadPlace {
        quarn_hir::OwnershipAction action = quarn_hir::OwnershipAction::Copy;
        bool apart = false;
        friend bool operator==(const ReadPlace&, const ReadPlace&) = default;
    };
    // 26: BORROW_PLACE, or BORROW_MUT_PLACE when `is_mutable`.
    struct BorrowPlace {
        bool is_mutable = false;
        friend bool operator==(const BorrowPlace&, const BorrowPlace&) = default;
    };
    // 27: an assignment to the resolved place.
    struct StorePlace {
        friend bool operator==(const StorePlace&, const StorePlace&) = default;
    };
    // 28: a drop of the resolved place.
    struct ClearPlace {
        friend bool operator==(const ClearPlace&, const ClearPlace&) = default;
    };
    // 29: a `let` binding.
    struct StoreLocal {
        LocalId local;
        friend bool operator==(const StoreLocal&, const StoreLocal&) = default;
    };
    // 30: the end of a global initialiser.
    struct StoreGlobal {
        SymbolId symbol;
        friend bool operator==(const StoreGlobal&, const StoreGlobal&) = default;
    };
    // 31: the value of an expression statement, dropped.
    struct Pop {
        friend bool operator==(const Pop&, const Pop&) = default;
    };
    // 32
    struct Jump {
        std::uint64_t target = kTargetPlaceholder;
        friend bool operator==(const Jump&, const Jump&) = default;
    };
    // 33
    struct JumpIfFalse {
        std::uint64_t target = kTargetPlaceholder;
        friend bool operator==(const JumpIfFalse&, const JumpIfFalse&) = default;
    };
    // 34: the `?` operator; `target` is the error path.
    struct ResultUnwrap {
        std::uint64_t target = kTargetPlaceholder;
        VariantId ok;
        VariantId err;
        friend bool operator==(const ResultUnwrap&, const ResultUnwrap&) = default;
    };
    // 35: the start of a `for` loop over the value on top; `target` is the loop's end. `apart`:
    // the items are structs, enums or arrays, each taken as a value of its own, with new cells
    // (quarn_interp/value_copies.hpp).
    struct IterBegin {
        std::uint64_t target = kTargetPlaceholder;
        LocalId local;
        bool apart = false;
        friend bool operator==(const IterBegin&, const IterBegin&) = default;
    };
    // 36: the next item of a `for` loop into `local`, or on to `target` when none is left.
    struct IterNext {
        std::uint64_t target = kTargetPlaceholder;
        LocalId local;
        friend bool operator==(const IterNext&, const IterNext&) = default;
    };
    // 37: the end of a `for` loop.
    struct IterEnd {
        LocalId local;
        friend bool operator==(const IterEnd&, const IterEnd&) = default;
    };
    // 38: a `match` statement: one target per arm, and how the payloads are bound.
    // `copies` (with Move): the value on top still shares its cells with a place, and each
    // payload is bound as a value of its own instead of being taken.
    struct MatchDispatch {
        OutOfLine<std::vector<CanonicalMatchTarget>> targets;
        quarn_ast::MatchMode mode = quarn_ast::MatchMode::Move;
        bool copies = false;
        friend bool operator==(const MatchDispatch&, const MatchDispatch&) = default;
    };
    // 39: the end of a match arm.
    struct MatchRestore {
        friend bool operator==(const MatchRestore&, const MatchRestore&) = default;
    };
    // 40: a closure over `captures` running the code of `closure`.
    struct MakeClosure {
        OutOfLine<std::vector<HirCapture>> captures;
        ClosureId closure;
        friend bool operator==(const MakeClosure&, const MakeClosure&) = default;
    };
    // 41: the end of a function or closure body; the error path of `?`.
    struct Return {
        friend bool operator==(const Return&, const Return&) = default;
    };
    // 42: the end of the entry body.
    struct Halt {
        friend bool operator==(const Halt&, const Halt&) = default;
    };

    enum class Tag : std::uint8_t {
        ConstUnit = 0,
        ConstI64 = 1,
        ConstLayout = 2,
        ConstF64 = 3,
        ConstBool = 4,
        ConstString = 5,
        ConstBytes = 6,
        ConstNull = 7,
        LoadLocal = 8,
        LoadGlobal = 9,
        Function = 10,
        MakeList = 11,
        Binary = 12,
        Unary = 13,
        Cast = 14,
        Bitcast = 15,
        Length = 16,
        CallDirect = 17,
        CallIndirect = 18,
        Intrinsic = 19,
        HostCall = 20,
        Format = 21,
        MakeStruct = 22,
        MakeEnum = 23,
        ResolvePlace = 24,
        ReadPlace = 25,
        BorrowPlace = 26,
        StorePlace = 27,
        ClearPlace = 28,
        StoreLocal = 29,
        StoreGlobal = 30,
        Pop = 31,
        Jump = 32,
        JumpIfFalse = 33,
        ResultUnwrap = 34,
        IterBegin = 35,
        IterNext = 36,
        IterEnd = 37,
        MatchDispatch = 38,
        MatchRestore = 39,
        MakeClosure = 40,
        Return = 41,
        Halt = 42,
    };
    static constexpr std::size_t kCount = 43;

    using Node = std::variant<ConstUnit, ConstI64, ConstLayout, ConstF64, ConstBool, ConstString,
                              ConstBytes, ConstNull, LoadLocal, LoadGlobal, Function, MakeList,
                              Binary, Unary, Cast, Bitcast, Length, CallDirect, CallIndirect,
                              Intrinsic, HostCall, Format, MakeStruct, MakeEnum, ResolvePlace,
                              ReadPlace, BorrowPlace, StorePlace, ClearPlace, StoreLocal,
                              StoreGlobal, Pop, Jump, JumpIfFalse, ResultUnwrap, IterBegin,
                              IterNext, IterEnd, MatchDispatch, MatchRestore, MakeClosure, Return,
                              Halt>;
    Node node;

    CanonicalOpcode() = default;
    template <class T>
        requires quarn_hir::executable::detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    CanonicalOpcode(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const noexcept { return static_cast<Tag>(node.index()); }
    std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(node.index()); }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&node);
    }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(node);
    }

    // The target of JUMP, JUMP_IF_FALSE, RESULT_UNWRAP, ITER_BEGIN and ITER_NEXT; null for every
    // other opcode (the arm targets of MATCH_DISPATCH are in its match targets).
    std::uint64_t* jump_target() noexcept;
    const std::uint64_t* jump_target() const noexcept;

    friend bool operator==(const CanonicalOpcode&, const CanonicalOpcode&) = default;
};

// The opcode's word in the operation table: "CONST_UNIT" ... "HALT", with "CONST_SIZE" for 2,
// "BINARY" for 12, "UNARY" for 13 and "BORROW_PLACE" for 26 (the listing refines these four).
std::string_view name(CanonicalOpcode::Tag tag);

// The number of each alternative is its tag: every reader's contract.
namespace detail {
template <class T, class Variant>
struct alternative_index;
template <class T, class... Ts>
struct alternative_index<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
            if (matches[i]) return i;
        }
        return sizeof...(Ts);
    }();
};
template <class T>
constexpr bool numbered(CanonicalOpcode::Tag tag) {
    return alternative_index<T, CanonicalOpcode::Node>::value == static_cast<std::size_t>(tag);
}
}  // namespace detail

static_assert(std::variant_size_v<CanonicalOpcode::Node> == CanonicalOpcode::kCount);
static_assert(detail::numbered<CanonicalOpcode::ConstUnit>(CanonicalOpcode::Tag::ConstUnit));
static_assert(detail::numbered<CanonicalOpcode::ConstI64>(CanonicalOpcode::Tag::ConstI64));
static_assert(detail::numbered<CanonicalOpcode::ConstLayout>(CanonicalOpcode::Tag::ConstLayout));
static_assert(detail::numbered<CanonicalOpcode::ConstF64>(CanonicalOpcode::Tag::ConstF64));
static_assert(detail::numbered<CanonicalOpcode::ConstBool>(CanonicalOpcode::Tag::ConstBool));
static_assert(detail::numbered<CanonicalOpcode::ConstString>(CanonicalOpcode::Tag::ConstString));
static_assert(detail::numbered<CanonicalOpcode::ConstBytes>(CanonicalOpcode::Tag::ConstBytes));
static_assert(detail::numbered<CanonicalOpcode::ConstNull>(CanonicalOpcode::Tag::ConstNull));
static_assert(detail::numbered<CanonicalOpcode::LoadLocal>(CanonicalOpcode::Tag::LoadLocal));
static_assert(detail::numbered<CanonicalOpcode::LoadGlobal>(CanonicalOpcode::Tag::LoadGlobal));
static_assert(detail::numbered<CanonicalOpcode::Function>(CanonicalOpcode::Tag::Function));
static_assert(detail::numbered<CanonicalOpcode::MakeList>(CanonicalOpcode::Tag::MakeList));
static_assert(detail::numbered<CanonicalOpcode::Binary>(CanonicalOpcode::Tag::Binary));
static_assert(detail::numbered<CanonicalOpcode::Unary>(CanonicalOpcode::Tag::Unary));
static_assert(detail::numbered<CanonicalOpcode::Cast>(CanonicalOpcode::Tag::Cast));
static_assert(detail::numbered<CanonicalOpcode::Bitcast>(CanonicalOpcode::Tag::Bitcast));
static_assert(detail::numbered<CanonicalOpcode::Length>(CanonicalOpcode::Tag::Length));
static_assert(detail::numbered<CanonicalOpcode::CallDirect>(CanonicalOpcode::Tag::CallDirect));
static_assert(detail::numbered<CanonicalOpcode::CallIndirect>(CanonicalOpcode::Tag::CallIndirect));
static_assert(detail::numbered<CanonicalOpcode::Intrinsic>(CanonicalOpcode::Tag::Intrinsic));
static_assert(detail::numbered<CanonicalOpcode::HostCall>(CanonicalOpcode::Tag::HostCall));
static_assert(detail::numbered<CanonicalOpcode::Format>(CanonicalOpcode::Tag::Format));
static_assert(detail::numbered<CanonicalOpcode::MakeStruct>(CanonicalOpcode::Tag::MakeStruct));
static_assert(detail::numbered<CanonicalOpcode::MakeEnum>(CanonicalOpcode::Tag::MakeEnum));
static_assert(detail::numbered<CanonicalOpcode::ResolvePlace>(CanonicalOpcode::Tag::ResolvePlace));
static_assert(detail::numbered<CanonicalOpcode::ReadPlace>(CanonicalOpcode::Tag::ReadPlace));
static_assert(detail::numbered<CanonicalOpcode::BorrowPlace>(CanonicalOpcode::Tag::BorrowPlace));
static_assert(detail::numbered<CanonicalOpcode::StorePlace>(CanonicalOpcode::Tag::StorePlace));
static_assert(detail::numbered<CanonicalOpcode::ClearPlace>(CanonicalOpcode::Tag::ClearPlace));
static_assert(detail::numbered<CanonicalOpcode::StoreLocal>(CanonicalOpcode::Tag::StoreLocal));
static_assert(detail::numbered<CanonicalOpcode::StoreGlobal>(CanonicalOpcode::Tag::StoreGlobal));
static_assert(detail::numbered<CanonicalOpcode::Pop>(CanonicalOpcode::Tag::Pop));
static_assert(detail::numbered<CanonicalOpcode::Jump>(CanonicalOpcode::Tag::Jump));
static_assert(detail::numbered<CanonicalOpcode::JumpIfFalse>(CanonicalOpcode::Tag::JumpIfFalse));
static_assert(detail::numbered<CanonicalOpcode::ResultUnwrap>(CanonicalOpcode::Tag::ResultUnwrap));
static_assert(detail::numbered<CanonicalOpcode::IterBegin>(CanonicalOpcode::Tag::IterBegin));
static_assert(detail::numbered<CanonicalOpcode::IterNext>(CanonicalOpcode::Tag::IterNext));
static_assert(detail::numbered<CanonicalOpcode::IterEnd>(CanonicalOpcode::Tag::IterEnd));
static_assert(detail::numbered<CanonicalOpcode::MatchDispatch>(CanonicalOpcode::Tag::MatchDispatch));
static_assert(detail::numbered<CanonicalOpcode::MatchRestore>(CanonicalOpcode::Tag::MatchRestore));
static_assert(detail::numbered<CanonicalOpcode::MakeClosure>(CanonicalOpcode::Tag::MakeClosure));
static_assert(detail::numbered<CanonicalOpcode::Return>(CanonicalOpcode::Tag::Return));
static_assert(detail::numbered<CanonicalOpcode::Halt>(CanonicalOpcode::Tag::Halt));

// ---------------------------------------------------------------------------------------------
// Instructions, bodies and the program

// One instruction: the opcode with its operands and the source position of the expression or
// statement it was emitted for (line 1, column 1 when it stands for none). A run-time error
// raised while executing it reports this position.
struct CanonicalInstruction {
    CanonicalOpcode opcode;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    friend bool operator==(const CanonicalInstruction&, const CanonicalInstruction&) = default;
};

// The size the machine's dispatch relies on: keep the operands that make an opcode bigger out of
// line.
static_assert(sizeof(CanonicalOpcode) == 24);
static_assert(sizeof(CanonicalInstruction) == 40);
static_assert(sizeof(OutOfLine<std::vector<TypeId>>) == sizeof(void*));
// Growing an instruction list moves the instructions instead of copying their operands.
static_assert(std::is_nothrow_move_constructible_v<CanonicalInstruction>);

// One body: instructions (jump targets are positions in this list) and one local slot per
// LocalId below `slots`. `local_kinds` always has `slots` entries.
struct CanonicalBytecodeBody {
    std::vector<CanonicalInstruction> instructions;
    std::vector<LocalKind> local_kinds;
    std::uint64_t slots = 0;
    friend bool operator==(const CanonicalBytecodeBody&, const CanonicalBytecodeBody&) = default;
};

// One function instance. `instance` equals its position in the program's `functions`;
// `external` marks a function declared without a body in this program (the machine refuses to
// enter it); `convention` is the function's calling convention, copied from the concrete
// function (the machine enters only functions of the language's own convention).
struct CanonicalBytecodeFunction {
    FunctionInstanceId instance;
    SymbolId symbol;
    std::vector<TypeId> type_args;
    std::vector<HirLocal> params;
    CanonicalBytecodeBody body;
    bool external = false;
    quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
    quarn_ast::Span span;
    friend bool operator==(const CanonicalBytecodeFunction&,
                           const CanonicalBytecodeFunction&) = default;
};

// One closure expression's code, or the drop code of one. `closure` equals its position in the
// program's `closures`;
// `params` are the declared parameters only (captures are not among them).
struct CanonicalBytecodeClosure {
    ClosureId closure;
    std::vector<HirLocal> params;
    CanonicalBytecodeBody body;
    quarn_ast::Span span;
    // The position of the code that drops what this closure owns (its `move` captures of types
    // with a drop), run over its captures when the closure dies; none when it owns nothing so.
    std::optional<std::uint32_t> drops;
    // True for such a drop code itself (after every closure in the table): the machine enters it
    // only when a closure dies, and its result goes nowhere.
    bool is_drop_code = false;
    friend bool operator==(const CanonicalBytecodeClosure&,
                           const CanonicalBytecodeClosure&) = default;
};

// One global of the executable program, with or without an initialiser.
struct CanonicalGlobal {
    SymbolId symbol;
    quarn_ast::Span span;
    friend bool operator==(const CanonicalGlobal&, const CanonicalGlobal&) = default;
};

// Names of symbols, read only by the listing.
using SymbolNames = std::map<SymbolId, std::string>;

// The whole program.
struct CanonicalBytecodeProject {
    // The global initialisers followed by the entry statements; ends with HALT.
    CanonicalBytecodeBody entry;
    // Position i holds instance i.
    std::vector<CanonicalBytecodeFunction> functions;
    // Position k holds ClosureId k; the id of a closure inside a function without an instance
    // holds an empty entry (no parameters, no instructions).
    std::vector<CanonicalBytecodeClosure> closures;
    // In the program's global table order; the machine makes one cell per entry.
    std::vector<CanonicalGlobal> globals;
    // The checked program: types, definitions and data layout, for the machine's casts and
    // layouts.
    quarn_hir::HirProgram program;
    SymbolNames symbol_names;
};

}  // namespace quarn_bytecode::canonical
