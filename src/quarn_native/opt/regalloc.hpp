// Register allocation: where every virtual register of one function lives while the function runs
// (one physical register, a pair of physical registers, or a numbered stack slot).
//
// The rules of a target come in a RegisterPolicy built by its code generator. At O1 the allocator
// runs a linear scan over the live intervals of the function; at O0 (or with no allocatable
// register) every interval gets its own stack slot. The allocator never rewrites the function and
// never inserts spill code: the code generator reads the locations and loads and stores stack-slot
// values itself. No interval is ever split and no active interval is ever evicted.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

// A register number in the target's own numbering: the x86 encoding numbers on i686 (EAX 0 to
// EDI 7), 0 to 15 on x86-64. Ordered by its byte value.
using PhysicalRegister = std::uint8_t;

// Where one virtual register lives; the alternative index is the fixed tag (0, 1, 2).
struct RegisterLocation {
    // 0: one physical register.
    struct Register {
        PhysicalRegister reg = 0;
        friend bool operator==(const Register&, const Register&) = default;
    };
    // 1: two physical registers: the low half of the value in `low`, the high half in `high`.
    struct Pair {
        PhysicalRegister low = 0;
        PhysicalRegister high = 0;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    // 2: a stack slot; the code generator decides its size and its place in the frame.
    struct Stack {
        std::uint32_t slot = 0;
        friend bool operator==(const Stack&, const Stack&) = default;
    };

    enum class Tag : std::uint8_t { Register, Pair, Stack };
    using Node = std::variant<Register, Pair, Stack>;
    // A default location is slot 0, so that maps can hold locations.
    Node node = Stack{};

    RegisterLocation() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    RegisterLocation(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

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

    friend bool operator==(const RegisterLocation&, const RegisterLocation&) = default;
};

// A (low, high) pair of a policy, in the shape of the location it becomes.
using RegisterPair = RegisterLocation::Pair;

// The rules of one target; the allocator only reads them. For orientation, i686: allocatable
// EBX, ESI, EDI (3, 6, 7), pairs (ESI, EDI), nothing clobbered, 4 and 4; x86-64: allocatable
// RDI, RSI, R8, R9, RBX, R12, R13, R14, R15 (7, 6, 8, 9, 3, 12, 13, 14, 15), clobbered
// {RDI, RSI, R8, R9}, no pairs, 8 and 8. The code generators own those values.
struct RegisterPolicy {
    // Registers for values that fit in one register, in order of preference.
    std::vector<PhysicalRegister> allocatable;
    // Pairs for values wider than one register, in order of preference.
    std::vector<RegisterPair> pairs;
    // Registers whose contents a Call or Intrinsic instruction may destroy.
    std::set<PhysicalRegister> call_clobbered;
    // Width of one physical register in bytes.
    std::uint8_t register_bytes = 0;
    // Size of a Pointer value in bytes.
    std::uint8_t pointer_bytes = 0;

    friend bool operator==(const RegisterPolicy&, const RegisterPolicy&) = default;
};

// The result of allocation.
struct RegisterAllocation {
    // Exactly the registers that have a live interval: a register that is not a parameter, not
    // the hidden result register, and occurs in no instruction, terminator or liveness set has no
    // entry.
    std::map<VirtualRegister, RegisterLocation> locations;
    // The number of distinct stack slots handed out, numbered 0 to stack_slots - 1.
    std::uint32_t stack_slots = 0;

    friend bool operator==(const RegisterAllocation&, const RegisterAllocation&) = default;
};

// Allocates the registers of one function (only borrowed) under `policy` at `level`:
//   1. validate the function; its error is returned unchanged;
//   2. block liveness, then the live intervals sorted by (start, end, register);
//   3. at O0, or with an empty `allocatable` list, the i-th interval gets Stack slot i;
//   4. otherwise a linear scan: registers and pairs expire after their holder's end, slots already
//      at it; an interval that crosses a Call or Intrinsic avoids `call_clobbered`; a value wider
//      than a register takes the first free pair; the first free register otherwise; and when
//      nothing fits the interval itself goes to the lowest free stack slot. Parameters and the
//      hidden result are stored on entry, before position 0, so a spilled one always takes a new
//      slot: any slot freed before it was held by a value live at position 0.
std::expected<RegisterAllocation, NativeMirError> allocate_registers(const NativeMirFunction& function,
                                                                     const RegisterPolicy& policy,
                                                                     NativeOptimizationLevel level);

}  // namespace quarn_native::native_mir
