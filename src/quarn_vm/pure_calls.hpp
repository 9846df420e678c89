// Frameless calls of small pure integer functions.
//
// A function or closure whose body is only `return <integer expression>` over its parameters,
// its captured values and constants (LOAD_LOCAL, CONST_I64, integer BINARY and one RETURN),
// possibly after stores of such expressions into its locals, is decoded once into a PureProgram: a few operations on raw 64-bit integers. A call of it then
// computes the result without opening a frame:
//   - PureStatement: a whole statement whose value comes from such calls (the argument loads,
//     constants and integer operators before them, the calls themselves, direct ones with the
//     callee's operations copied in place, and the store of the result into a local, or the
//     result left on the operand stack) runs as one step;
//   - PureCall: a CALL_DIRECT of such a function with its arguments on the operand stack;
//   - the closure call step computes a pure closure's result the same way.
//
// Nothing changes until the result is known: every operand is checked when it is read (an Int
// where the instructions would compute on an integer), every operator is computed only where
// it cannot fail (integer_bits), the call depth is checked as a real call would check it, and a
// closure's captured values and parameters are checked to be plain integers in slots of their
// own. When any check fails the main loop runs the instructions as written, so every failure
// keeps its message and position. The machine has no step budget or instruction trace, so a
// frameless call is not observable apart from its speed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn_vm/value.hpp"

namespace quarn_vm::canonical {

class CanonicalVm;
class LocalSlot;

// The most local slots of a pure body (its registers) and the most values a pure program holds.
inline constexpr std::size_t kPureSlots = 16;
inline constexpr std::size_t kPureDepth = 32;

// One operation of a pure program.
struct PureOp {
    enum class Kind : std::uint8_t {
        Local,      // pushes the caller's local `slot`, which must hold an Int
        Const,      // pushes `value`
        Reg,        // pushes the callee's register `slot` (a parameter or a captured value)
        Arg,        // pushes the held value number `slot` (an argument of a call copied in place)
        Leave,      // ends a call copied in place: its result replaces its arguments from `slot` on
        CallLocal,  // calls the pure function or closure in the caller's local `slot` with the top `op`
                    // values, which its result replaces
        Return,     // the program's result is the top value
        // Ends a statement: stores the top value into the caller's local `slot`, a Bool when `op`
        // is 1, else an Int; the program's result is that value as well.
        StoreLocal,
        // Begins a closure call copied in place: the caller's local `slot` holds a closure of code
        // `value` (low 32 bits; its PureProgram in the high 32 bits) whose captured values the
        // program reads are Ints; pushes those values, in slot order, above the arguments.
        GuardClosure,
        InsertConst,  // puts `value` beneath the top value
        InsertLocal,  // puts the caller's local `slot`, which must hold an Int, beneath the top value
        SetReg,       // pops the top value into the callee's register `slot`
        CallPure,     // calls the pure function of PureProgram `slot` with its `op` arguments on top,
                      // which its result replaces; `value` is the program's first operation,
                      // `width` its register count, `is_signed` 1 when parameter i is slot i
        // The binary operators: Add, Sub, Mul and Rem of the plain `int` type, any other
        // (`op` says which, `width` and `is_signed` its type), each with its right operand taken
        // from the held values, the constant, a caller's local, a register or a held value
        // copied in place (`slot`), in this order; and then three forms that push
        // `<a caller's local, a register or a held value> op <the constant>` as one operation, and one
        // that pushes `<the caller's local slot> op <the caller's local value>`.
        AddScratch, AddConst, AddLocal, AddReg, AddArg, AddLocalConst, AddRegConst, AddArgConst, AddLocalLocal,
        SubScratch, SubConst, SubLocal, SubReg, SubArg, SubLocalConst, SubRegConst, SubArgConst, SubLocalLocal,
        MulScratch, MulConst, MulLocal, MulReg, MulArg, MulLocalConst, MulRegConst, MulArgConst, MulLocalLocal,
        RemScratch, RemConst, RemLocal, RemReg, RemArg, RemLocalConst, RemRegConst, RemArgConst, RemLocalLocal,
        AnyScratch, AnyConst, AnyLocal, AnyReg, AnyArg, AnyLocalConst, AnyRegConst, AnyArgConst, AnyLocalLocal,
        // Add, Sub and Mul of a sized type (wrapping to `width` bits) and Rem of a signed sized type.
        WrapAddScratch, WrapAddConst, WrapAddLocal, WrapAddReg, WrapAddArg, WrapAddLocalConst, WrapAddRegConst, WrapAddArgConst, WrapAddLocalLocal,
        WrapSubScratch, WrapSubConst, WrapSubLocal, WrapSubReg, WrapSubArg, WrapSubLocalConst, WrapSubRegConst, WrapSubArgConst, WrapSubLocalLocal,
        WrapMulScratch, WrapMulConst, WrapMulLocal, WrapMulReg, WrapMulArg, WrapMulLocalConst, WrapMulRegConst, WrapMulArgConst, WrapMulLocalLocal,
        SRemScratch, SRemConst, SRemLocal, SRemReg, SRemArg, SRemLocalConst, SRemRegConst, SRemArgConst, SRemLocalLocal,
    };
    Kind kind = Kind::Const;
    std::uint8_t op = 0;         // quarn_ast::BinOp; a CallLocal's argument count
    std::uint8_t width = 0;      // bits of a sized integer type (0 for `int`)
    std::uint8_t is_signed = 0;  // 1 for a signed integer type
    std::uint32_t slot = 0;
    std::int64_t value = 0;
};
static_assert(sizeof(PureOp) == 16);

// The decoded body of a pure function or closure: its operations from `first` on (ending in
// Return), the positions of its captured values, its parameters' slots (`argc` of them in the machine's pure_params from `params` on),
// the registers it reads and which of them are parameters (bit i for slot i), whether its
// result is a truth value, and the most values it holds.
struct PureProgram {
    std::uint32_t first = 0;
    // For a closure: what a capture into each slot means. A slot the body reads that is not a
    // parameter has its rank among those slots (where a guard pushes its value); a parameter's
    // slot, and one past the body's slots, kForbidden (the real call must run); any other kUnread.
    // `captured` counts the ranked slots.
    static constexpr std::uint8_t kUnread = 0xFE;
    static constexpr std::uint8_t kForbidden = 0xFF;
    std::uint8_t role[kPureSlots] = {};
    std::uint32_t captured = 0;
    std::uint32_t params = 0;
    std::uint32_t argc = 0;
    std::uint32_t slots = 0;
    std::uint64_t reads = 0;
    std::uint64_t stores = 0;  // the registers it stores into (such a program is never copied in place)
    std::uint64_t param_mask = 0;
    std::uint32_t depth = 0;
    bool truth = false;
};

// Runs the pure operations from `op` on: the caller's locals `locals` (for Local, CallLocal and
// StoreLocal),
// the callee's registers `regs` (for Reg). True with `result` set, or false when the
// instructions must run as written (an operand that is not an Int, an operator that would fail,
// a callee that is not a pure function or closure of the expected form).
bool run_pure(CanonicalVm& vm, const PureOp* op, std::int64_t* regs, LocalSlot* locals,
              std::int64_t& result);

// A pure call of the closure or function value `callee` with the integer arguments `args`: true
// with `result` set (`truth` when it is a Bool), false (nothing changed) when the real call must
// run. Requires the room for one more frame to have been checked.
bool run_pure_callee(CanonicalVm& vm, const VmValue& callee, const std::int64_t* args, std::size_t argc,
                     std::int64_t& result, bool& truth);

}  // namespace quarn_vm::canonical
