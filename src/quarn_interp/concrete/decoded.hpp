// Decoded forms of hot expressions for the tree interpreter, made once per expression per run.
//
// An integer expression (the shape that Executor::try_integer accepts: integer literals, copies of
// locals, copies of places reached from a local by fields, active payloads and indexes, and the
// integer operators of a type the type table knows) is decoded into a short postfix program over
// a stack of 64-bit numbers. Running the program gives exactly what try_integer gives, and like
// try_integer it has no effect: a program that meets an operand it does not expect (an empty
// cell, a value that is not an Int, an index out of range, an operation that would fail) simply
// answers false and the caller takes the general route, which reports the failure.
//
// The decoded forms are found by the address of their expression in DecodedTable. The program
// never changes while it runs and closure code stays alive for the whole run, so the address of
// an expression names the same expression for the executor's whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_interp/concrete/arithmetic.hpp"
#include "quarn_interp/concrete/closure.hpp"

namespace quarn_interp::concrete {

// One step of an integer program.
struct IntOp {
    enum class Code : std::uint8_t {
        Const,   // push `value`
        Local,   // push the Int held by local `index` of the current frame
        Read,    // push the Int at decoded place `index`; its index operands are on the stack
        Binary,  // pop b, a; push a op b (a number, not a truth value)
        Root,    // the last step: a op b, a truth value allowed
        // Only in the program of a call's sole returned value, whose locals are its parameters
        // and captures:
        Arg,      // push the Int argument `index`
        Capture,  // push the Int in capture `index` of the closure, whose LocalId is `value`
        // The checked operators of the plain `int` type, decoded per operator: pop b, a; push
        // a op b (IntAdd .. IntRem), or end with the truth of a op b (IntLt .. IntNe, only last).
        IntAdd, IntSub, IntMul, IntRem,
        IntLt, IntLtEq, IntGt, IntGtEq, IntEq, IntNotEq,
        Done,  // the last step after a number: end with the number on the stack
        ReadField,  // push the Int in field `value` of the struct in local `index` (a Read of one step)
    };
    Code code = Code::Const;
    quarn_ast::BinOp op = quarn_ast::BinOp::Add;
    std::uint32_t index = 0;
    union {
        std::int64_t value;
        const IntegerShape* shape;
    };
    IntOp() noexcept : value(0) {}
};

// One step of a decoded place, applied to the content of the current cell.
struct PlaceStep {
    enum class Code : std::uint8_t { Field, Payload, Index };
    Code code = Code::Field;
    std::uint32_t id = 0;      // Field: the FieldId; Payload: the VariantId
    std::uint32_t number = 0;  // Payload: the payload index
};

// A place starting at a local: its steps are place_steps[first, first + count); the Index steps
// take their index operands, in order, from the top `indexes` numbers of the stack.
struct DecodedPlace {
    std::uint32_t local = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t indexes = 0;
};

// A decoded integer program: int_ops[first, first + count).
struct IntProgram {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// The locals of a call's sole returned value: the parameters (the last one of an id wins, as
// in the frame), then the captures of the closure when there is one.
struct CallLocals {
    std::span<const HirLocal> params;
    const ConcreteClosure* closure = nullptr;
    // When not empty: the argument expressions of one call, decoded (in the caller's frame) where
    // the body reads their parameters, which are then marked in `used` (bit i for parameter i).
    std::span<const quarn_hir::executable::HirExpr> args = {};
    std::uint32_t* used = nullptr;
};

// The deepest stack an integer program may need; deeper expressions are not decoded.
inline constexpr std::size_t kIntStackDepth = 24;

// A map from an expression's (or other node's) address to a 32-bit entry number, open
// addressing with linear probing. Entries are never removed.
class DecodedTable {
public:
    static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;

    DecodedTable() { slots_.resize(kInitialSlots); }

    [[gnu::always_inline]] std::uint32_t find(const void* key) const noexcept {
        std::size_t at = slot_of(key);
        while (true) {
            const Slot& slot = slots_[at];
            if (slot.key == key) return slot.entry;
            if (slot.key == nullptr) return kMissing;
            at = (at + 1) & (slots_.size() - 1);
        }
    }
    void insert(const void* key, std::uint32_t entry);

private:
    struct Slot {
        const void* key = nullptr;
        std::uint32_t entry = kMissing;
    };
    static constexpr std::size_t kInitialSlots = 64;

    std::size_t slot_of(const void* key) const noexcept {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 40) & (slots_.size() - 1);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

inline void DecodedTable::insert(const void* key, std::uint32_t entry) {
    if ((used_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        used_ = 0;
        for (const Slot& slot : old) {
            if (slot.key != nullptr) insert(slot.key, slot.entry);
        }
    }
    std::size_t at = slot_of(key);
    while (slots_[at].key != nullptr && slots_[at].key != key) at = (at + 1) & (slots_.size() - 1);
    if (slots_[at].key == nullptr) ++used_;
    slots_[at] = Slot{key, entry};
}

}  // namespace quarn_interp::concrete
