// The native intermediate form ("native MIR"): the machine-level program that the back end works on
// between the monomorphised program and machine code.
//
// A NativeMirProject holds the globals and functions of one program for one pointer width (4 for
// the i686 targets, 8 for the x86-64 targets). A NativeMirFunction is a list of basic blocks of
// typed instructions over numbered virtual registers; memory that needs an address (address-taken
// locals, aggregates, temporaries) is described by numbered stack objects. Lowering builds it, the
// checker guards it (NativeMirProject::validate), the optimiser and the legaliser rewrite it, the
// register allocator maps its registers and the instruction selectors turn it into code.
//
// Shape (every sum type is a struct holding `node`, a std::variant whose alternative index is the
// variant's fixed number; consumers switch over `tag()` or use `get_if`):
//   NativeValue        Register | Immediate
//   NativeCallee       Direct | Indirect | Closure
//   NativeMirInst      18 kinds, Const ... Intrinsic
//   NativeTerminator   Jump | Branch | Return | ReturnAggregate | Trap | Unreachable
// and the plain records NativeAggregateLayout, SpannedNativeInst, NativeMirBlock,
// NativeStackObject, NativeMirFunction, NativeMirGlobal, NativeMirProject.
//
// Every value is plainly owned: a project owns its globals and functions, a function its blocks
// and tables, a block its instructions. Equality is structural, field by field. Every enumeration
// is one byte whose value is its position; `name()` gives the variant name, which is also the
// debug text the dump prints.
//
// Fields that the dump prints as `signed`, `volatile`, `class` and `mutable` are `is_signed`,
// `is_volatile`, `interrupt_class` and `is_mutable` here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"

namespace quarn_native::native_mir {

using quarn_ast::CallConvention;
using quarn_ast::InterruptClass;
using quarn_ast::Span;
using quarn_hir::HirIntrinsic;

namespace detail {
template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Identifiers: unsigned 32-bit numbers, compared and ordered as numbers.

// Index into the function's `register_types`; debug form VirtualRegister(7), "v7" in messages.
struct VirtualRegister {
    std::uint32_t value = 0;
    friend bool operator==(const VirtualRegister&, const VirtualRegister&) = default;
    friend auto operator<=>(const VirtualRegister&, const VirtualRegister&) = default;
};

// Identifier of a block, unique within its function; debug form BlockId(2), "b2" in the dump.
struct BlockId {
    std::uint32_t value = 0;
    friend bool operator==(const BlockId&, const BlockId&) = default;
    friend auto operator<=>(const BlockId&, const BlockId&) = default;
};

// Index into the function's `stack_objects`; debug form StackObjectId(0).
struct StackObjectId {
    std::uint32_t value = 0;
    friend bool operator==(const StackObjectId&, const StackObjectId&) = default;
    friend auto operator<=>(const StackObjectId&, const StackObjectId&) = default;
};

// ---------------------------------------------------------------------------------------------
// Enumerations

// The type of a virtual register's value. Integers carry no signedness: each operation chooses
// it (the operator, or the `is_signed` field of Cast).
enum class MachineType : std::uint8_t { Bool, I8, I16, I32, I64, F32, F64, Pointer };

enum class NativeBinaryOp : std::uint8_t {
    Add,
    Sub,
    Mul,
    SignedDiv,
    UnsignedDiv,
    SignedRem,
    UnsignedRem,
    BitAnd,
    BitOr,
    BitXor,
    ShiftLeft,
    SignedShiftRight,
    UnsignedShiftRight,
};

enum class NativeUnaryOp : std::uint8_t { Negate, BitNot, BoolNot };

enum class NativeCompareOp : std::uint8_t {
    Equal,
    NotEqual,
    SignedLess,
    SignedLessEqual,
    SignedGreater,
    SignedGreaterEqual,
    UnsignedLess,
    UnsignedLessEqual,
    UnsignedGreater,
    UnsignedGreaterEqual,
};

// O1 optimises; text form "O0" or "O1".
enum class NativeOptimizationLevel : std::uint8_t { O0, O1 };

std::string_view name(MachineType value);
std::string_view name(NativeBinaryOp value);
std::string_view name(NativeUnaryOp value);
std::string_view name(NativeCompareOp value);
std::string_view name(NativeOptimizationLevel value);

// Width of a value in bytes: Bool and I8 1, I16 2, I32 and F32 4, I64 and F64 8, Pointer the
// project's pointer width.
std::uint32_t value_bytes(MachineType type, std::uint8_t pointer_bytes);

// ---------------------------------------------------------------------------------------------
// Errors

// The failure of a native pass: a message and a code ("E_NATIVE_MIR_...", or a layout error's own
// code passed on from analysis). A message that needs a source position ends with it, written
// " at " and quarn_hir::project::position_in_message of the merged position, which `at` then
// keeps, so that a report can name the module it lies in. Printed as code, ": ", message.
struct NativeMirError {
    std::string message;
    std::string code;
    std::optional<Span> at;

    static NativeMirError make(std::string message, std::string code);

    friend bool operator==(const NativeMirError&, const NativeMirError&) = default;
};

// `error` with the source position of the construct it refuses: an E_NATIVE_MIR_UNSUPPORTED
// refusal whose message does not yet end in " at {line}:{col}" gets that ending; anything else,
// and any error for a span of line 0 (no position), is returned unchanged.
NativeMirError at_source_position(NativeMirError error, Span span);

// `error` with " at " and the position of `span` appended to its message, and `at` set.
NativeMirError with_position(NativeMirError error, Span span);

// The level named by the text of "--opt-level": "0" or "1" exactly; anything else is refused with
// "unsupported native optimization level '{}'; expected 0 or 1" (E_NATIVE_OPT_LEVEL).
std::expected<NativeOptimizationLevel, NativeMirError> parse_optimization_level(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Operands

// An operand: a register, or a 64-bit bit pattern read at the width of the operation (consumers
// use its low bits).
struct NativeValue {
    // 0: Register(VirtualRegister(3)).
    struct Register {
        VirtualRegister reg;
        friend bool operator==(const Register&, const Register&) = default;
    };
    // 1: Immediate(5).
    struct Immediate {
        std::uint64_t value = 0;
        friend bool operator==(const Immediate&, const Immediate&) = default;
    };

    enum class Tag : std::uint8_t { Register, Immediate };
    using Node = std::variant<Register, Immediate>;
    Node node;

    NativeValue() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    NativeValue(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design
    NativeValue(VirtualRegister reg) : node(Register{reg}) {}     // NOLINT: implicit by design

    static NativeValue immediate(std::uint64_t value) { return NativeValue(Immediate{value}); }

    Tag tag() const { return static_cast<Tag>(node.index()); }
    // The register, or nothing for an immediate.
    std::optional<VirtualRegister> as_register() const {
        if (const auto* r = std::get_if<Register>(&node)) return r->reg;
        return std::nullopt;
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const NativeValue&, const NativeValue&) = default;
};

// Size and alignment of an aggregate: `bytes` is never 0 in a valid function, `alignment` a power
// of two. Debug form NativeAggregateLayout { bytes: 8, alignment: 4 }.
struct NativeAggregateLayout {
    std::uint32_t bytes = 0;
    std::uint32_t alignment = 0;
    friend bool operator==(const NativeAggregateLayout&, const NativeAggregateLayout&) = default;
};

// The target of a call.
struct NativeCallee {
    // 0: a link name.
    struct Direct {
        std::string symbol;
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    // 1: a register holding a code address.
    struct Indirect {
        VirtualRegister address;
        friend bool operator==(const Indirect&, const Indirect&) = default;
    };
    // 2: a closure's code address and environment address; a closure function receives its
    // environment address as its first parameter.
    struct Closure {
        VirtualRegister code;
        VirtualRegister environment;
        friend bool operator==(const Closure&, const Closure&) = default;
    };

    enum class Tag : std::uint8_t { Direct, Indirect, Closure };
    using Node = std::variant<Direct, Indirect, Closure>;
    Node node;

    NativeCallee() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    NativeCallee(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const NativeCallee&, const NativeCallee&) = default;
};

// ---------------------------------------------------------------------------------------------
// Instructions

// One instruction: 18 kinds, their fields in the order of their debug form. Each comment says
// which register the kind defines (writes); every other register field is read.
struct NativeMirInst {
    // 0: defines destination := value.
    struct Const {
        VirtualRegister destination;
        std::uint64_t value = 0;
        MachineType ty = MachineType::I32;
        friend bool operator==(const Const&, const Const&) = default;
    };
    // 1: defines destination := source.
    struct Copy {
        VirtualRegister destination;
        VirtualRegister source;
        MachineType ty = MachineType::I32;
        friend bool operator==(const Copy&, const Copy&) = default;
    };
    // 2: defines destination := left op right at width ty.
    struct Binary {
        VirtualRegister destination;
        NativeBinaryOp op = NativeBinaryOp::Add;
        NativeValue left;
        NativeValue right;
        MachineType ty = MachineType::I32;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    // 3: defines destination := op value.
    struct Unary {
        VirtualRegister destination;
        NativeUnaryOp op = NativeUnaryOp::Negate;
        NativeValue value;
        MachineType ty = MachineType::I32;
        friend bool operator==(const Unary&, const Unary&) = default;
    };
    // 4: defines destination := value converted from `from` to `to`; when widening, is_signed
    // selects sign extension (true) or zero extension (false).
    struct Cast {
        VirtualRegister destination;
        VirtualRegister value;
        MachineType from = MachineType::I32;
        MachineType to = MachineType::I32;
        bool is_signed = false;
        friend bool operator==(const Cast&, const Cast&) = default;
    };
    // 5: defines destination (a Bool) := left op right compared at width ty.
    struct Compare {
        VirtualRegister destination;
        NativeCompareOp op = NativeCompareOp::Equal;
        NativeValue left;
        NativeValue right;
        MachineType ty = MachineType::I32;
        friend bool operator==(const Compare&, const Compare&) = default;
    };
    // 6: defines destination := address of the stack object.
    struct StackAddress {
        VirtualRegister destination;
        StackObjectId object;
        friend bool operator==(const StackAddress&, const StackAddress&) = default;
    };
    // 7: defines destination := address of the named global, string, function or closure.
    struct GlobalAddress {
        VirtualRegister destination;
        std::string symbol;
        friend bool operator==(const GlobalAddress&, const GlobalAddress&) = default;
    };
    // 8: marks the function as an interrupt handler of that class; defines nothing.
    struct InterruptDefinition {
        InterruptClass interrupt_class = InterruptClass::NoErrorCode;
        friend bool operator==(const InterruptDefinition&, const InterruptDefinition&) = default;
    };
    // 9: defines destination := address of the interrupt entry stub of `symbol` for `vector`.
    struct InterruptAddress {
        VirtualRegister destination;
        std::uint8_t vector = 0;
        std::string symbol;
        InterruptClass interrupt_class = InterruptClass::NoErrorCode;
        friend bool operator==(const InterruptAddress&, const InterruptAddress&) = default;
    };
    // 10: defines destination := address of the task entry of `symbol`.
    struct TaskAddress {
        VirtualRegister destination;
        std::string symbol;
        friend bool operator==(const TaskAddress&, const TaskAddress&) = default;
    };
    // 11: defines destination := base + index * scale + displacement (no index term when index is
    // absent); scale is 1, 2, 4 or 8.
    struct AddressOffset {
        VirtualRegister destination;
        VirtualRegister base;
        std::optional<VirtualRegister> index;
        std::uint32_t scale = 1;
        std::int32_t displacement = 0;
        friend bool operator==(const AddressOffset&, const AddressOffset&) = default;
    };
    // 12: defines destination := the ty-sized value at address.
    struct Load {
        VirtualRegister destination;
        VirtualRegister address;
        MachineType ty = MachineType::I32;
        bool is_volatile = false;
        friend bool operator==(const Load&, const Load&) = default;
    };
    // 13: writes value as ty at address; defines nothing.
    struct Store {
        VirtualRegister address;
        VirtualRegister value;
        MachineType ty = MachineType::I32;
        bool is_volatile = false;
        friend bool operator==(const Store&, const Store&) = default;
    };
    // 14: copies `bytes` bytes from the address in source to the address in destination; defines
    // nothing (both registers are read).
    struct AggregateCopy {
        VirtualRegister destination;
        VirtualRegister source;
        std::uint32_t bytes = 0;
        std::uint32_t alignment = 0;
        friend bool operator==(const AggregateCopy&, const AggregateCopy&) = default;
    };
    // 15: fills `bytes` bytes at the address in destination with zero; defines nothing.
    struct AggregateZero {
        VirtualRegister destination;
        std::uint32_t bytes = 0;
        std::uint32_t alignment = 0;
        friend bool operator==(const AggregateZero&, const AggregateZero&) = default;
    };
    // 16: calls the callee. An argument whose argument_aggregates entry is present is passed by
    // address (its register is a Pointer to the caller's copy). With aggregate_result present,
    // result is absent and destination is a Pointer to the result storage: read, not written.
    // Otherwise destination (defined) and result describe a scalar result, either may be absent.
    struct Call {
        std::optional<VirtualRegister> destination;
        NativeCallee callee;
        std::vector<VirtualRegister> arguments;
        std::vector<std::optional<NativeAggregateLayout>> argument_aggregates;
        CallConvention convention = CallConvention::Quarn;
        std::optional<MachineType> result;
        std::optional<NativeAggregateLayout> aggregate_result;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // 17: performs the intrinsic; defines destination when present. Lowering always sets
    // is_volatile.
    struct Intrinsic {
        std::optional<VirtualRegister> destination;
        HirIntrinsic intrinsic{};
        std::vector<VirtualRegister> arguments;
        std::optional<MachineType> result;
        bool is_volatile = false;
        friend bool operator==(const Intrinsic&, const Intrinsic&) = default;
    };

    enum class Tag : std::uint8_t {
        Const, Copy, Binary, Unary, Cast, Compare, StackAddress, GlobalAddress,
        InterruptDefinition, InterruptAddress, TaskAddress, AddressOffset, Load, Store,
        AggregateCopy, AggregateZero, Call, Intrinsic,
    };
    using Node = std::variant<Const, Copy, Binary, Unary, Cast, Compare, StackAddress, GlobalAddress,
                              InterruptDefinition, InterruptAddress, TaskAddress, AddressOffset,
                              Load, Store, AggregateCopy, AggregateZero, Call, Intrinsic>;
    Node node;

    NativeMirInst() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    NativeMirInst(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(node);
    }

    friend bool operator==(const NativeMirInst&, const NativeMirInst&) = default;
};

std::string_view name(NativeMirInst::Tag value);

// An instruction with the source position of the construct it was lowered from.
struct SpannedNativeInst {
    NativeMirInst inst;
    Span span;
    friend bool operator==(const SpannedNativeInst&, const SpannedNativeInst&) = default;
};

// ---------------------------------------------------------------------------------------------
// Terminators

// The last transfer of a block. A new block ends in Unreachable; it counts as terminated once its
// terminator is anything else.
struct NativeTerminator {
    // 0: Jump(BlockId(1)).
    struct Jump {
        BlockId target;
        friend bool operator==(const Jump&, const Jump&) = default;
    };
    // 1: a non-zero condition goes to then_block, zero to else_block.
    struct Branch {
        NativeValue condition;
        BlockId then_block;
        BlockId else_block;
        friend bool operator==(const Branch&, const Branch&) = default;
    };
    // 2: returns the register's value as the scalar result, or nothing.
    struct Return {
        std::optional<VirtualRegister> value;
        friend bool operator==(const Return&, const Return&) = default;
    };
    // 3: returns the aggregate at the address in source (a Pointer); layout equals the function's
    // aggregate_return.
    struct ReturnAggregate {
        VirtualRegister source;
        NativeAggregateLayout layout;
        friend bool operator==(const ReturnAggregate&, const ReturnAggregate&) = default;
    };
    // 4: stops with a machine trap (the failing side of run-time checks).
    struct Trap {
        friend bool operator==(const Trap&, const Trap&) = default;
    };
    // 5: control never reaches the end of the block.
    struct Unreachable {
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };

    enum class Tag : std::uint8_t { Jump, Branch, Return, ReturnAggregate, Trap, Unreachable };
    using Node = std::variant<Jump, Branch, Return, ReturnAggregate, Trap, Unreachable>;
    Node node = Unreachable{};

    NativeTerminator() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    NativeTerminator(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(node);
    }

    friend bool operator==(const NativeTerminator&, const NativeTerminator&) = default;
};

std::string_view name(NativeTerminator::Tag value);

// ---------------------------------------------------------------------------------------------
// Blocks, functions, globals, projects

// Lowering gives the n-th block the id n.
struct NativeMirBlock {
    std::vector<SpannedNativeInst> instructions;
    NativeTerminator terminator;
    BlockId id;
    friend bool operator==(const NativeMirBlock&, const NativeMirBlock&) = default;
};

// Memory with an address. `id` equals the object's position in the function's list; `bytes` is
// non-zero, `alignment` a power of two. `address_taken`: the object belongs to a local whose
// address the source takes, or is a lowering temporary (false for aggregate locals only used
// whole).
struct NativeStackObject {
    StackObjectId id;
    std::uint32_t bytes = 0;
    std::uint32_t alignment = 0;
    bool address_taken = false;
    friend bool operator==(const NativeStackObject&, const NativeStackObject&) = default;
};

// One function ready for selection.
struct NativeMirFunction {
    // Link name.
    std::string name;
    // Registers receiving the arguments in order; for a closure the environment register first.
    std::vector<VirtualRegister> params;
    // One per entry of params; present: an aggregate passed by address (the register a Pointer).
    std::vector<std::optional<NativeAggregateLayout>> param_aggregates;
    // Entry i is the type of virtual register i.
    std::vector<MachineType> register_types;
    std::vector<NativeStackObject> stack_objects;
    std::vector<NativeMirBlock> blocks;
    // Present exactly when aggregate_return is: a Pointer register receiving the address at which
    // the caller wants the aggregate result.
    std::optional<VirtualRegister> hidden_result;
    std::optional<NativeAggregateLayout> aggregate_return;
    // Index of the function instance lowered from (for a closure, of the function containing it).
    std::uint32_t instance = 0;
    // Lowering always uses block 0.
    BlockId entry;
    CallConvention convention = CallConvention::Quarn;
    // The scalar result; absent for unit and for an aggregate result.
    std::optional<MachineType> result;
    // Where the function (or closure) is written: refusals of its signature point here.
    Span span;

    // The function checks: nothing on success, the first failure otherwise.
    std::expected<void, NativeMirError> validate() const;
    // The type of `reg`; "function '{}' references unknown v{}" (E_NATIVE_MIR_REGISTER) when the
    // register does not exist.
    std::expected<MachineType, NativeMirError> register_type(VirtualRegister reg) const;
    // How many times `reg` is read in the whole function: every entry of every instruction's use
    // list (a register read twice by one instruction counts twice), plus one per terminator that
    // reads it.
    std::size_t register_use_count(VirtualRegister reg) const;
    // The same count for every register at once, indexed by register number (one walk of the
    // function, for passes that ask about many registers).
    std::vector<std::uint32_t> register_use_counts() const;
    // The text of this function alone, as the project dump writes it.
    std::string dump() const;

    friend bool operator==(const NativeMirFunction&, const NativeMirFunction&) = default;
};

// A global: `bytes` is the initialiser (empty for none, never longer than size), size non-zero,
// align a power of two.
struct NativeMirGlobal {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    std::uint32_t align = 0;
    bool is_mutable = false;
    friend bool operator==(const NativeMirGlobal&, const NativeMirGlobal&) = default;
};

// One program for one pointer width (4 or 8). Global and function names share one namespace.
struct NativeMirProject {
    std::vector<NativeMirGlobal> globals;
    std::vector<NativeMirFunction> functions;
    std::uint8_t pointer_bytes = 0;

    // The project checks, then each function's checks in order; the first failure wins.
    std::expected<void, NativeMirError> validate() const;
    // The whole text dump, beginning "native-mir pointer-bytes=".
    std::string dump() const;
    // Optimises in place at the given level (the passes live with the optimiser); on failure the
    // project is left as it was.
    std::expected<void, NativeMirError> optimize(NativeOptimizationLevel level);

    friend bool operator==(const NativeMirProject&, const NativeMirProject&) = default;
};

// Debug forms, as the dump prints them: a kind with named fields as `Name { field: value, ... }`,
// one unnamed field as `Name(value)`, a kind without fields as `Name`; registers as
// VirtualRegister(3), optional values as None or Some(...), lists in brackets, texts quoted with
// quarn_ast::quote_text.
void append_debug(std::string& out, const NativeMirInst& inst);
void append_debug(std::string& out, const NativeTerminator& terminator);
std::string debug_text(const NativeMirInst& inst);
std::string debug_text(const NativeTerminator& terminator);

// The numbering is fixed: dumps, selectors and tables index by these positions.
static_assert(std::variant_size_v<NativeMirInst::Node> == 18);
static_assert(static_cast<int>(NativeMirInst::Tag::Intrinsic) == 17);
static_assert(std::variant_size_v<NativeTerminator::Node> == 6);
static_assert(static_cast<int>(NativeTerminator::Tag::Unreachable) == 5);
static_assert(sizeof(MachineType) == 1 && static_cast<int>(MachineType::Pointer) == 7);
static_assert(static_cast<int>(NativeBinaryOp::UnsignedShiftRight) == 12);
static_assert(static_cast<int>(NativeCompareOp::UnsignedGreaterEqual) == 9);

}  // namespace quarn_native::native_mir
