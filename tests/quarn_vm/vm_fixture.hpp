// Hand-assembled bytecode for the machine's tests: short constructors for the opcodes, bodies,
// and a small program builder with a type table, plus runners that execute a program both with
// and without the fast path and require the two to agree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_vm/machine.hpp"

namespace quarn_vm {
// Declared in the namespace of VmError because GoogleTest finds PrintTo by argument-dependent
// lookup; elsewhere a failed comparison would not print the message and position.
inline void PrintTo(const VmError& e, std::ostream* os) { *os << '"' << e.message << "\" at " << e.line << ':' << e.column; }
}  // namespace quarn_vm

namespace vm_test {

using namespace quarn_bytecode::canonical;
using quarn_ast::BinOp;
using quarn_ast::UnaryOp;
using quarn_bytecode::LocalKind;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::OwnershipAction;
using quarn_hir::executable::HostCapabilityId;
using quarn_vm::VmError;
using quarn_vm::canonical::VmValue;
using Op = CanonicalOpcode;
using Ins = CanonicalInstruction;

// The default position 1:1 matches that of at_pos, so a test which does not care about positions
// can leave them out on both sides.
inline Ins at(CanonicalOpcode opcode, std::uint64_t line = 1, std::uint64_t column = 1) {
    return Ins{std::move(opcode), line, column};
}

// ---- Opcodes.
inline Ins unit() { return at(Op::ConstUnit{}); }
inline Ins cint(std::int64_t value) { return at(Op::ConstI64{value}); }
inline Ins cfloat(double value) { return at(Op::ConstF64{value}); }
inline Ins cbool(bool value) { return at(Op::ConstBool{value}); }
inline Ins cstr(std::string_view text) { return at(Op::ConstString{SharedBytes(text)}); }
// A plain literal converted to string_view ends at its first zero byte, so bytes that contain
// zeros need a view with an explicit length.
inline Ins cbytes(std::string_view bytes) { return at(Op::ConstBytes{SharedBytes(bytes)}); }
inline Ins cnull() { return at(Op::ConstNull{}); }
inline Ins load(std::uint32_t local, OwnershipAction action = OwnershipAction::Copy) {
    return at(Op::LoadLocal{LocalId{local}, action});
}
inline Ins store(std::uint32_t local) { return at(Op::StoreLocal{LocalId{local}}); }
inline Ins load_global(std::uint32_t symbol, OwnershipAction action = OwnershipAction::Copy) {
    return at(Op::LoadGlobal{SymbolId{symbol}, action});
}
inline Ins store_global(std::uint32_t symbol) { return at(Op::StoreGlobal{SymbolId{symbol}}); }
inline CanonicalOperandType legacy() { return CanonicalOperandType::of_integer(IntegerType::LegacyInt); }
inline Ins bin(BinOp op, CanonicalOperandType type = legacy()) { return at(Op::Binary{type, op}); }
// The operand type is fixed to Other; a test that needs another type for a unary operator has to
// build the opcode itself.
inline Ins un(UnaryOp op) { return at(Op::Unary{CanonicalOperandType::of_kind(CanonicalOperandType::Kind::Other), op}); }
inline Ins print(std::uint32_t count) { return at(Op::HostCall{count, HostCapabilityId::Print}); }
inline Ins host(HostCapabilityId id, std::uint32_t count) { return at(Op::HostCall{count, id}); }
inline Ins pop() { return at(Op::Pop{}); }
// Jump targets are stored as given. There are no labels here, so the test works out every target
// itself.
inline Ins jump(std::uint64_t target) { return at(Op::Jump{target}); }
inline Ins jump_if_false(std::uint64_t target) { return at(Op::JumpIfFalse{target}); }
inline Ins make_list(std::uint32_t count) { return at(Op::MakeList{count}); }
// The variant number is stored twice, once as a VariantId and once as a plain number, and passing
// it once keeps the two equal. `payloads` is a count, not a list of values.
inline Ins make_enum(std::uint32_t variant, std::uint32_t payloads) {
    return at(Op::MakeEnum{payloads, SymbolId{}, VariantId{variant}, variant});
}
inline Ins make_struct(std::vector<FieldId> fields) { return at(Op::MakeStruct{std::move(fields), SymbolId{}}); }
// `instance` is the number that Program::fn gave the function: 0 for the first one added, 1 for
// the next.
inline Ins call(std::uint32_t instance, std::uint32_t argc) {
    return at(Op::CallDirect{CanonicalCallSite{}, FunctionInstanceId{instance}, argc});
}
inline Ins call_indirect(std::uint32_t argc) { return at(Op::CallIndirect{argc}); }
inline Ins function(std::uint32_t instance) { return at(Op::Function{{}, SymbolId{}, FunctionInstanceId{instance}}); }
inline Ins ret() { return at(Op::Return{}); }
inline Ins halt() { return at(Op::Halt{}); }
inline Ins length() { return at(Op::Length{}); }
// Type numbers are those returned by Program::type, so the types have to be added before the code
// that names them is assembled.
inline Ins cast(std::uint32_t type) { return at(Op::Cast{TypeId{type}}); }
inline Ins bitcast(std::uint32_t from, std::uint32_t to) { return at(Op::Bitcast{TypeId{from}, TypeId{to}}); }
inline Ins read_place(OwnershipAction action = OwnershipAction::Copy) { return at(Op::ReadPlace{action}); }
inline Ins borrow_place() { return at(Op::BorrowPlace{false}); }
inline Ins store_place() { return at(Op::StorePlace{}); }
inline Ins clear_place() { return at(Op::ClearPlace{}); }
inline CanonicalProjection field(std::uint32_t id) { return CanonicalProjection::Field{FieldId{id}, TypeId{}, 0}; }
inline CanonicalProjection payload(std::uint32_t variant, std::uint32_t index) {
    return CanonicalProjection::Payload{VariantId{variant}, index, TypeId{}, 0};
}
// The step carries a type and a size but no index, unlike `payload`, which has its index built in.
inline CanonicalProjection index_step(std::uint32_t size = 8) { return CanonicalProjection::StackIndex{TypeId{}, size}; }
// With no steps the place is the local itself; otherwise the steps are kept in the order given.
inline Ins place_local(std::uint32_t local, std::vector<CanonicalProjection> steps = {}) {
    return at(Op::ResolvePlace{std::move(steps), CanonicalPlaceBase::Local{LocalId{local}}});
}
inline Ins place_global(std::uint32_t symbol, std::vector<CanonicalProjection> steps = {}) {
    return at(Op::ResolvePlace{std::move(steps), CanonicalPlaceBase::Global{SymbolId{symbol}}});
}
inline Ins place_stack(std::vector<CanonicalProjection> steps = {}) {
    return at(Op::ResolvePlace{std::move(steps), CanonicalPlaceBase::Stack{}});
}
// The local comes first here and the target second, the reverse of the opcode's own field order.
inline Ins iter_begin(std::uint32_t local, std::uint64_t target = 0) { return at(Op::IterBegin{target, LocalId{local}}); }
inline Ins iter_next(std::uint32_t local, std::uint64_t target) { return at(Op::IterNext{target, LocalId{local}}); }
inline Ins iter_end(std::uint32_t local) { return at(Op::IterEnd{LocalId{local}}); }
inline HirLocal local_at(std::uint32_t id, std::uint64_t line = 1, std::uint64_t column = 1) {
    HirLocal local;
    local.id = LocalId{id};
    local.span = quarn_ast::Span{line, column};
    return local;
}
// Passing std::nullopt leaves the arm without a variant; any number, 0 included, sets one.
inline CanonicalMatchTarget arm(std::optional<std::uint32_t> variant, std::uint64_t target,
                                std::vector<HirLocal> bindings = {}) {
    CanonicalMatchTarget out;
    out.bindings = std::move(bindings);
    if (variant) out.variant = VariantId{*variant};
    out.target = target;
    return out;
}
inline Ins match(std::vector<CanonicalMatchTarget> arms, quarn_ast::MatchMode mode = quarn_ast::MatchMode::Move) {
    return at(Op::MatchDispatch{std::move(arms), mode});
}
inline Ins match_restore() { return at(Op::MatchRestore{}); }
// The defaults take variant 0 as the ok case and 1 as the error case, so enums built with
// make_enum for this opcode must use the same numbers or pass their own.
inline Ins unwrap(std::uint64_t target, std::uint32_t ok = 0, std::uint32_t err = 1) {
    return at(Op::ResultUnwrap{target, VariantId{ok}, VariantId{err}});
}
inline HirCapture capture(std::uint32_t local, quarn_ast::CaptureMode mode, std::uint64_t line = 1,
                          std::uint64_t column = 1) {
    HirCapture out;
    out.local = LocalId{local};
    out.mode = mode;
    out.span = quarn_ast::Span{line, column};
    return out;
}
// `code` is the number given by Program::closure. Closures and functions are counted separately,
// so closure 0 and function 0 can both exist.
inline Ins make_closure(std::uint32_t code, std::vector<HirCapture> captures) {
    return at(Op::MakeClosure{std::move(captures), ClosureId{code}});
}
// The count is not worked out from `parts`; the caller states it, so {lit("a"), val()} goes with
// 1.
inline Ins format(std::vector<CanonicalFormatPart> parts, std::uint32_t values) {
    return at(Op::Format{std::move(parts), values});
}
inline CanonicalFormatPart lit(std::string_view text) { return CanonicalFormatPart::Literal{SharedBytes(text)}; }
inline CanonicalFormatPart val() { return CanonicalFormatPart::Value{}; }

// A position given to one instruction.
inline Ins pos(Ins instruction, std::uint64_t line, std::uint64_t column) {
    // Works on its own copy and replaces the 1:1 set by `at`, so it can wrap any of the helpers
    // above to check where an error is reported.
    instruction.line = line;
    instruction.column = column;
    return instruction;
}

// A body with `slots` plain slots, the listed ones shared.
inline CanonicalBytecodeBody body(std::vector<Ins> instructions, std::uint64_t slots = 0,
                                  std::vector<std::uint32_t> shared = {}) {
    CanonicalBytecodeBody out;
    out.instructions = std::move(instructions);
    out.slots = slots;
    // Every slot gets a kind, so local_kinds is exactly as long as `slots`. For example, 2 slots
    // with {1} shared gives Plain, Shared. A shared slot outside the range makes at() throw
    // instead of writing past the end.
    out.local_kinds.assign(slots, LocalKind::Plain);
    for (auto slot : shared) out.local_kinds.at(slot) = LocalKind::Shared;
    return out;
}

// A program: an entry body, functions and closures added in order, a small type table.
struct Program {
    CanonicalBytecodeProject project;

    explicit Program(CanonicalBytecodeBody entry) { project.entry = std::move(entry); }

    // Function instance number = position; `params` are the parameter slots.
    Program& fn(CanonicalBytecodeBody code, std::vector<std::uint32_t> params) {
        CanonicalBytecodeFunction function;
        // The number is the size of the list before the push, which keeps it equal to the
        // function's position; pushing first would shift it by one.
        function.instance = FunctionInstanceId{static_cast<std::uint32_t>(project.functions.size())};
        for (auto slot : params) function.params.push_back(local_at(slot));
        function.body = std::move(code);
        project.functions.push_back(std::move(function));
        return *this;
    }
    Program& closure(CanonicalBytecodeBody code, std::vector<std::uint32_t> params) {
        CanonicalBytecodeClosure closure;
        // Numbered from the closure list alone, by the same rule as functions: the first closure
        // is 0 however many functions exist.
        closure.closure = ClosureId{static_cast<std::uint32_t>(project.closures.size())};
        for (auto slot : params) closure.params.push_back(local_at(slot));
        closure.body = std::move(code);
        project.closures.push_back(std::move(closure));
        return *this;
    }
    // Unlike functions and closures, a global keeps the symbol number that the caller picks, and
    // load_global and store_global must use that same number.
    Program& global(std::uint32_t symbol) {
        project.globals.push_back(CanonicalGlobal{SymbolId{symbol}, {}});
        return *this;
    }
    // Appends a type and returns its id.
    std::uint32_t type(CanonicalType type) {
        // The id is the position after the push, so the first type is 0. Since this returns the id
        // and not the program, it cannot be chained like the other builders and needs a named
        // Program.
        project.program.types.push_back(std::move(type));
        return static_cast<std::uint32_t>(project.program.types.size() - 1);
    }
};

using RunResult = std::expected<quarn_interp::concrete::ExecutionOutput, VmError>;

// Runs the program with the fast path and without it; both must give the same outcome.
inline RunResult run(const CanonicalBytecodeProject& project, std::vector<std::string> args = {}) {
    auto fast = quarn_vm::canonical::execute_canonical_bytecode_with_args(project, args, {.fast_path = true});
    auto slow = quarn_vm::canonical::execute_canonical_bytecode_with_args(project, args, {.fast_path = false});
    // EXPECT is used because GoogleTest's ASSERT macros need a function returning void. When only
    // one run succeeds, this is the check that reports it, as neither branch below applies.
    EXPECT_EQ(fast.has_value(), slow.has_value());
    if (fast && slow) {
        EXPECT_EQ(fast->output, slow->output);
    } else if (!fast && !slow) {
        EXPECT_EQ(fast.error(), slow.error());
    }
    // Callers check the fast run directly; the slow run is covered through the comparisons above,
    // which look at the output or the error.
    return fast;
}

// The printed output of a run that must succeed.
inline std::string output_of(const CanonicalBytecodeProject& project, std::vector<std::string> args = {}) {
    auto result = run(project, std::move(args));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    // A failed run has already been recorded as a test failure, so the empty string only lets the
    // caller go on without reading a missing result.
    return result ? result->output : std::string();
}

// The failure of a run that must fail.
inline VmError error_of(const CanonicalBytecodeProject& project) {
    auto result = run(project);
    EXPECT_FALSE(result.has_value()) << "the run succeeded with output: " << (result ? result->output : "");
    // Calling error() on a successful result is undefined, so an unexpected success gives a
    // default VmError after the failure is recorded.
    return result ? VmError{} : result.error();
}

inline VmError at_pos(std::string message, std::uint64_t line = 1, std::uint64_t column = 1) {
    return VmError{std::move(message), line, column};
}

// An entry that runs `code`, prints the top value, and halts.
inline CanonicalBytecodeProject prints(std::vector<Ins> code, std::uint64_t slots = 0,
                                       std::vector<std::uint32_t> shared = {}) {
    // The closing instructions go at the end, so those in `code` keep their positions. `code` must
    // leave the value to print on top.
    code.push_back(print(1));
    code.push_back(pop());
    code.push_back(halt());
    // The project holds just the entry body; code that calls functions or names types needs a
    // Program built by the test.
    return Program(body(std::move(code), slots, std::move(shared))).project;
}

}  // namespace vm_test
