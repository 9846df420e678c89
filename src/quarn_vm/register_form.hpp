// The register form: what the main loop runs. When the run starts, each body's stack bytecode is
// translated once (translate.cpp) into one Instr per instruction position, and the main loop
// (main_loop.cpp) dispatches on them with threaded jumps.
//
// Operands. `a`, `b` and `c` name frame registers (the body's local slots, r[x] below) or, where
// the formula says so, an instance, a count or a jump target; `k` is the one immediate (a
// constant, a jump target, a table index); `d` ("next") is the position the loop goes on at
// after the form, or, for a branch, when its condition holds. Temporaries stay where the stack bytecode keeps them,
// on top of the frame's operand stack: `s0` is the top one, `s1` the one below, and "push"/"pop"
// add or remove one. The translator picks, once, the form of each operation from the operands'
// forms (a register, a constant, a temporary) and where its result goes (a temporary, a register,
// a branch), and fixes the operator, width and signedness of integer operations from the
// instruction's static type; the loop never decides those again.
//
// Positions. The Instr at position i stands for the instruction at i and, when it is a fused
// form, for the `span` instructions from i on; positions i+1 .. i+span-1 still hold their own
// translation, so every jump target, `--trace` line and failure stays where the instructions say.
// A JUMP holds a copy of the form at its target when that form depends on nothing but its
// operands and goes on at `d` (jumps_copy), so a loop's jump back runs its test, and a jump to a
// statement runs the statement, in one dispatch; when the copy's checks fail, the JUMP itself runs
// and the form at its target follows.
//
// One slow path. Every fast case checks its operands before changing anything; when a check
// fails (a value of another kind, an overflow, a register that is empty or shared), it runs the
// first instruction it stands for through the general routine (`execute`), which gives every
// result and error text the instructions give, and the loop goes on at the next position.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_bytecode/program.hpp"

namespace quarn_vm::canonical {

// Each opcode with its formula. Operand roles: `slot` a frame register (`slot?` one when the form
// `x` names uses it), `target` an instruction position of the same body, `-` unused, anything
// else a number the formula names.
//
//  name             a        b        c         k         d       stands at                      formula
#define QUARN_REGISTER_OPS(X)                                                                                                                           \
    X(General,         "-",     "-",     "-",      "-",      "-",    "*",                           "run the canonical instruction at ip (the one slow path)")  \
    X(OffEnd,          "-",     "-",     "-",      "-",      "-",    "",                            "error: instruction pointer out of range")                  \
    X(PushUnit,        "-",     "-",     "-",      "-",      "next", "CONST_UNIT",                  "push ()")                                                  \
    X(PushInt,         "-",     "-",     "-",      "const",  "next", "CONST_I64",                   "push k")                                                   \
    X(PushBool,        "-",     "-",     "-",      "const",  "next", "CONST_BOOL",                  "push k != 0")                                              \
    X(PushFunction,    "inst",  "-",     "-",      "-",      "next", "FUNCTION",                    "push the function value of instance a")                    \
    X(PushText,        "-",     "-",     "-",      "text",   "next", "CONST_STRING",                "push text constant k (shared, built once)")                \
    X(Load,            "slot",  "-",     "-",      "-",      "next", "LOAD_LOCAL",                  "push r[a] (x 1: Copy, also of a shared register)")         \
    X(Move,            "slot",  "-",     "-",      "-",      "next", "LOAD_LOCAL",                  "push r[a]; r[a] := empty")                                 \
    X(Store,           "slot",  "-",     "-",      "-",      "next", "STORE_LOCAL RESOLVE_PLACE",   "r[a] := pop")                                              \
    X(Pop,             "-",     "-",     "-",      "-",      "next", "POP",                         "pop")                                                      \
    X(Jump,            "-",     "-",     "-",      "target", "-",    "JUMP",                        "ip := k")                                                  \
    X(JumpIfFalse,     "-",     "-",     "-",      "target", "next", "JUMP_IF_FALSE",               "if !pop: ip := k")                                         \
    X(IntSS,           "-",     "-",     "-",      "-",      "next", "BINARY",                      "s1 := s1 (x) s0; pop")                                     \
    X(IntSK,           "-",     "-",     "-",      "const",  "next", "CONST_I64",                   "s0 := s0 (x) k")                                           \
    X(IntSR,           "-",     "slot",  "-",      "-",      "next", "LOAD_LOCAL",                  "s0 := s0 (x) r[b]")                                        \
    X(IntRK,           "slot",  "-",     "-",      "const",  "next", "LOAD_LOCAL",                  "push r[a] (x) k")                                          \
    X(IntRR,           "slot",  "slot",  "-",      "offset", "next", "LOAD_LOCAL",                  "push r[a] (x) (r[b] + k)")                                 \
    X(IntSSTo,         "-",     "-",     "slot",   "-",      "next", "BINARY",                      "r[c] := s1 (x) s0; pop 2")                                 \
    X(IntSKTo,         "-",     "-",     "slot",   "const",  "next", "CONST_I64",                   "r[c] := s0 (x) k; pop")                                    \
    X(IntSRTo,         "-",     "slot",  "slot",   "-",      "next", "LOAD_LOCAL",                  "r[c] := s0 (x) r[b]; pop")                                 \
    X(IntRKTo,         "slot",  "-",     "slot",   "const",  "next", "LOAD_LOCAL",                  "r[c] := r[a] (x) k")                                       \
    X(IntRRTo,         "slot",  "slot",  "slot",   "offset", "next", "LOAD_LOCAL",                  "r[c] := r[a] (x) (r[b] + k)")                              \
    X(IntSSJump,       "-",     "-",     "target", "-",      "next", "BINARY",                      "if !(s1 (x) s0): ip := c else d; pop 2")                   \
    X(IntSKJump,       "-",     "-",     "target", "const",  "next", "CONST_I64",                   "if !(s0 (x) k): ip := c else d; pop")                      \
    X(IntSRJump,       "-",     "slot",  "target", "-",      "next", "LOAD_LOCAL",                  "if !(s0 (x) r[b]): ip := c else d; pop")                   \
    X(IntRKJump,       "slot",  "-",     "target", "const",  "next", "LOAD_LOCAL",                  "if !(r[a] (x) k): ip := c else d")                         \
    X(IntRRJump,       "slot",  "slot",  "target", "offset", "next", "LOAD_LOCAL",                  "if !(r[a] (x) (r[b] + k)): ip := c else d")                \
    X(LocalPlace,      "slot",  "-",     "-",      "-",      "next", "RESOLVE_PLACE",               "push the place of r[a]")                                   \
    X(StorePlace,      "-",     "-",     "-",      "-",      "next", "STORE_PLACE",                 "*s0 := s1; pop 2")                                         \
    X(ReadPlace,       "-",     "-",     "-",      "-",      "next", "READ_PLACE",                  "s0 := *s0 under action x")                                 \
    X(PathRead,        "slot",  "-",     "count",  "path",   "next", "RESOLVE_PLACE",               "push r[a].path (c indices popped first; x 1: Copy)")       \
    X(PathStore,       "slot",  "-",     "count",  "path",   "next", "RESOLVE_PLACE",               "r[a].path := s0 (the c indices below it); pop c + 1")      \
    X(PathReadLocals,  "slot",  "-",     "-",      "path",   "next", "LOAD_LOCAL",                  "push r[a].path, each index a register (+ offset) of the path")\
    X(PathStoreLocals, "slot",  "-",     "-",      "path",   "next", "LOAD_LOCAL",                  "r[a].path := pop, each index a register (+ offset)")       \
    X(ElemRead,        "slot",  "slot",  "-",      "offset", "next", "LOAD_LOCAL",                  "push r[a][r[b] + k] (x 1: Copy)")                          \
    X(ElemStore,       "slot",  "slot",  "-",      "offset", "next", "LOAD_LOCAL",                  "r[a][r[b] + k] := pop")                                    \
    X(Call,            "inst",  "count", "-",      "-",      "-",    "CALL_DIRECT",                 "call instance a on the top b values")                      \
    X(CallValue,       "-",     "count", "-",      "-",      "-",    "CALL_INDIRECT",               "call the value below the top b values on them")            \
    X(Return,          "-",     "-",     "-",      "-",      "-",    "RETURN",                      "return s0")                                                \
    X(ReturnRegister,  "slot",  "-",     "-",      "-",      "-",    "LOAD_LOCAL",                  "return a copy of r[a]")                                    \
    X(ReturnUnit,      "-",     "-",     "-",      "-",      "-",    "CONST_UNIT",                  "return ()")                                                \
    X(MakeEnum,        "vrnt",  "count", "-",      "-",      "next", "MAKE_ENUM",                   "push variant a of the top b values")                       \
    X(MakeStruct,      "-",     "count", "-",      "-",      "next", "MAKE_STRUCT",                 "push the struct of the top b values (fields ascending)")   \
    X(MatchDispatch,   "-",     "-",     "-",      "-",      "-",    "MATCH_DISPATCH",              "enter the arm that s0 matches; pop")                       \
    X(MatchRestore,    "-",     "-",     "-",      "-",      "next", "MATCH_RESTORE",               "leave the innermost arm")                                  \
    X(IterNext,        "slot",  "-",     "-",      "target", "next", "ITER_NEXT",                   "r[a] := the loop's next item, or ip := k")                 \
    X(TextCompare,     "-",     "-",     "-",      "-",      "next", "BINARY",                      "s1 := s1 == s0 (x 1: !=); pop")                            \
    X(TextAdd,         "slot?", "-",     "-",      "-",      "next", "BINARY",                      "s1 := s1 + s0; pop (x 1: then r[a] := pop, appending)")    \
    X(Intrinsic,       "-",     "-",     "-",      "-",      "next", "INTRINSIC",                   "run the intrinsic on its arguments in place (no frame change; x: a byte read or write)") \
    X(Direct,          "slot?", "slot?", "form",   "-",      "-",    "HOST_CALL LENGTH LOAD_LOCAL", "a host-call or text form of host_fast.hpp (x says which)")

enum class RegOp : std::uint8_t {
#define QUARN_REGISTER_ENUM(name, a, b, c, k, d, starts, formula) name,
    QUARN_REGISTER_OPS(QUARN_REGISTER_ENUM)
#undef QUARN_REGISTER_ENUM
};

// The property table, in opcode order: the name, each operand's role, the canonical instructions
// it may stand at and the formula.
struct RegOpInfo {
    std::string_view name;
    std::string_view a, b, c, k, d;
    std::string_view starts;  // the canonical opcodes it may stand at ("*" every one)
    std::string_view formula;
};
inline constexpr RegOpInfo kRegOpInfo[] = {
#define QUARN_REGISTER_INFO(name, a, b, c, k, d, starts, formula) {#name, a, b, c, k, d, starts, formula},
    QUARN_REGISTER_OPS(QUARN_REGISTER_INFO)
#undef QUARN_REGISTER_INFO
};
inline constexpr std::size_t kRegOpCount = std::size(kRegOpInfo);
static_assert(kRegOpCount == static_cast<std::size_t>(RegOp::Direct) + 1);
static_assert(kRegOpInfo[static_cast<std::size_t>(RegOp::IntRRJump)].name == "IntRRJump");

// Whether a copy of a form may stand at a JUMP to it: it reads nothing of the position it stands
// at (no call, return, match, text or host form, which find their canonical instruction, return
// address or next position there) and goes on at `d` or a target of its own.
constexpr bool jumps_copy(RegOp op) {
    switch (op) {
        case RegOp::PushText:
        case RegOp::TextAdd:
        case RegOp::General:
        case RegOp::OffEnd:
        case RegOp::Call:
        case RegOp::CallValue:
        case RegOp::Return:
        case RegOp::ReturnRegister:
        case RegOp::ReturnUnit:
        case RegOp::MakeEnum:
        case RegOp::MakeStruct:
        case RegOp::MatchDispatch:
        case RegOp::MatchRestore:
        case RegOp::Intrinsic:
        case RegOp::Direct: return false;
        default: return true;
    }
}

// The `x` of an Intrinsic form (byte_intrinsic): a byte read of the runtime heap (block, offset),
// a byte write (block, offset, byte), or 0 for any other intrinsic.
inline constexpr std::uint8_t kIntrinsicRead8 = 1;
inline constexpr std::uint8_t kIntrinsicWrite8 = 2;
inline std::uint8_t byte_intrinsic(const quarn_bytecode::canonical::CanonicalOpcode::Intrinsic& call) noexcept {
    using I = quarn_hir::HirIntrinsic;
    if (call.intrinsic == I::RuntimeMemoryRead8 && call.argument_count == 2) return kIntrinsicRead8;
    if (call.intrinsic == I::RuntimeMemoryWrite8 && call.argument_count == 3) return kIntrinsicWrite8;
    return 0;
}

// One register instruction. `x` is the integer operator (quarn_ast::BinOp) of the Int forms,
// the ownership action of ReadPlace, the Copy mark of Load, PathRead and ElemRead, the text operator of
// TextCompare and TextAdd and the form of Direct. `width` is a sized integer type's bit count (0
// for the checked `int`; for ElemRead and ElemStore, of the index's type) or a path's length;
// `sign` is 1 for a signed integer type.
struct Instr {
    const void* handler = nullptr;  // the main loop's routine for `op`, set when the loop starts
    RegOp op = RegOp::General;
    std::uint8_t x = 0;
    std::uint8_t width = 0;
    std::uint8_t sign = 0;
    std::uint8_t span = 1;  // the instructions it stands for
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;
    std::int64_t k = 0;
    // Set with `handler`: the form at position `d`, and the one at the form's `target` operand (c
    // or k, see target_position) when it has one.
    const Instr* next = nullptr;
    const Instr* target = nullptr;
    std::uint64_t spare = 0;  // a form is 64 bytes: a position is a shift of an address difference
};
static_assert(sizeof(Instr) == 64);

// The position a form's `target` operand names (its c or k, by the operand roles), or `none`.
inline std::uint64_t target_position(const Instr& instr, std::uint64_t none) noexcept {
    const RegOpInfo& info = kRegOpInfo[static_cast<std::size_t>(instr.op)];
    if (info.c == "target") return instr.c;
    if (info.k == "target") return static_cast<std::uint64_t>(instr.k);
    return none;
}

// One projection of a path (PathRead, PathStore and their Locals forms): a struct field, or a
// list element whose index is a temporary or, in the Locals forms, the register `local`. For a
// field, `local` remembers the field's position in the struct where the loop found it last.
struct PathStep {
    quarn_hir::FieldId field;
    bool index = false;
    std::uint32_t local = 0;
    // In the Locals forms an index may be `r[local] + offset`, computed as the integer BINARY that
    // wrote it computes (`width` and `sign` as an Instr's; a subtraction is an addition of -k).
    std::int32_t offset = 0;
    std::uint8_t width = 0;
    std::uint8_t sign = 0;
};

// Translates `body` of `project` into one Instr per instruction and one more at the end, the
// OffEnd mark; the paths' projections are appended to `paths`. With `fast` false every position
// holds General (the canonical route, instruction by instruction).
std::vector<Instr> translate_body(const quarn_bytecode::canonical::CanonicalBytecodeProject& project,
                                  const quarn_bytecode::canonical::CanonicalBytecodeBody& body, bool fast,
                                  std::vector<PathStep>& paths);

// The form's invariants for `body` (its translation `code`, the paths `paths`): every register
// operand inside the frame, every jump target the start of an instruction, every span inside the
// body, every path inside `paths`. Empty when they hold, else the first broken one, described.
std::string check_register_form(const quarn_bytecode::canonical::CanonicalBytecodeBody& body,
                                const std::vector<Instr>& code, const std::vector<PathStep>& paths);

}  // namespace quarn_vm::canonical
