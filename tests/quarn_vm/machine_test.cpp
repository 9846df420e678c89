// The main loop and the value-building, global, host-call, format and jump instructions.
#include "quarn_vm/machine.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;

TEST(VmEntry, AnEmptyProgramReturnsEmptyOutputAndHeapRecord) {
    auto result = run(Program(body({unit(), halt()})).project);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, "");
    EXPECT_TRUE(result->memory_events.empty());
    EXPECT_EQ(result->live_allocations, 0u);
}

TEST(VmEntry, ValuesLeftOnTheStackAtHaltAreDiscarded) {
    EXPECT_EQ(output_of(Program(body({cint(1), cint(2), cstr("left"), halt()})).project), "");
}

TEST(VmEntry, RunningOffTheEndIsReportedAtLineOne) {
    EXPECT_EQ(error_of(Program(body({pos(cint(1), 5, 5), pos(pop(), 5, 6)})).project),
              at_pos("instruction pointer out of range"));
}

TEST(VmEntry, AFailedRunReturnsOnlyTheError) {
    auto result = run(Program(body({cstr("printed"), print(1), pop(), cnull(), pos(jump_if_false(0), 2, 7), halt()})).project);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), at_pos("condition is not bool", 2, 7));
}

TEST(VmPrint, JoinsWithSpacesAndEndsTheLine) {
    EXPECT_EQ(output_of(Program(body({print(0), pop(), cint(1), cint(2), print(2), pop(), halt()})).project), "\n1 2\n");
    EXPECT_EQ(output_of(prints({cint(1), cint(2), make_list(2)})), "<list>\n");
    EXPECT_EQ(output_of(prints({cint(1), make_struct({FieldId{0}})})), "<struct>\n");
    EXPECT_EQ(output_of(prints({make_enum(2, 0)})), "<enum>\n");
    EXPECT_EQ(output_of(prints({function(0)})), "<fn>\n");
    EXPECT_EQ(output_of(prints({cfloat(3.0)})), "3\n");
    EXPECT_EQ(output_of(prints({cbytes("")})), "\n");
    EXPECT_EQ(output_of(prints({cnull()})), "null\n");
    EXPECT_EQ(output_of(prints({print(0)})), "\n\n");  // print returns unit, which prints as nothing
}

TEST(VmHostCalls, ProgramArgumentsAreFreshListsEveryCall) {
    // The first list's element is changed through a place; a second call is untouched by it.
    Program program(body({
        host(HostCapabilityId::EnvArgs, 0), store(0),
        cstr("changed"), cint(0), place_local(0, {index_step()}), store_place(),
        cint(0), place_local(0, {index_step()}), read_place(), print(1), pop(),
        host(HostCapabilityId::EnvArgs, 0), store(1),
        cint(0), place_local(1, {index_step()}), read_place(), print(1), pop(),
        load(1), length(), print(1), pop(), halt(),
    }, 2));
    EXPECT_EQ(output_of(program.project, {"a", "--vm"}), "changed\na\n2\n");
}

TEST(VmHostCalls, LibraryFunctionsGoThroughTheBridge) {
    EXPECT_EQ(output_of(prints({cint(-5), host(HostCapabilityId::MathAbs, 1)})), "5\n");
    EXPECT_EQ(output_of(prints({cbytes("\x01\xff"), host(HostCapabilityId::EncodingHexEncode, 1)})), "01ff\n");
    // The host function's own failure is reported at the call.
    auto failure = error_of(prints({pos(host(HostCapabilityId::MathAbs, 0), 4, 9)}));
    EXPECT_EQ(failure.line, 4u);
    EXPECT_EQ(failure.column, 9u);
    EXPECT_FALSE(failure.message.empty());
    // A conversion failure of an argument stays at line 1, column 1.
    Program program(body({}));
    const auto i32 = program.type(CanonicalType::Integer{IntegerType::I32});
    const auto f32 = program.type(CanonicalType::F32{});
    program.project.entry = body({cint(1), bitcast(i32, f32), pos(host(HostCapabilityId::MathAbs, 1), 4, 9), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("host capability argument is unsupported"));
    program.project.entry = body({cstr("\xff"), pos(host(HostCapabilityId::EncodingHexEncode, 1), 4, 9), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("host string is not UTF-8"));
}

TEST(VmValuesBuilt, ListsStructsAndEnumsTakeTheirValuesInPushOrder) {
    // MAKE_LIST 3 over 1 2 3, then the middle element.
    EXPECT_EQ(output_of(prints({cint(1), cint(2), cint(3), make_list(3), store(0), cint(1),
                                place_local(0, {index_step()}), read_place()}, 1)), "2\n");
    EXPECT_EQ(output_of(prints({make_list(0), length()})), "0\n");
    EXPECT_EQ(error_of(prints({cint(1), cint(2), pos(make_list(3), 2, 2)})), at_pos("canonical stack underflow", 2, 2));
    // Fields pair with values in initialiser order, whatever the field numbers.
    EXPECT_EQ(output_of(prints({cstr("a"), cstr("b"), make_struct({FieldId{5}, FieldId{2}}), store(0),
                                place_local(0, {field(5)}), read_place()}, 1)), "a\n");
    EXPECT_EQ(error_of(prints({cint(1), pos(make_struct({FieldId{0}, FieldId{1}}), 3, 1)})),
              at_pos("canonical stack underflow", 3, 1));
    // Enum payloads in order, under the variant number.
    EXPECT_EQ(output_of(prints({cint(7), cint(8), make_enum(3, 2), store(0), place_local(0, {payload(3, 1)}),
                                read_place()}, 1)), "8\n");
    EXPECT_EQ(error_of(prints({pos(make_enum(0, 1), 3, 3)})), at_pos("canonical stack underflow", 3, 3));
}

TEST(VmFormat, PartsTakeTheValuesInOrder) {
    EXPECT_EQ(output_of(prints({cint(1), cstr("x"), format({lit("a="), val(), lit(", b="), val(), lit("!")}, 2)})),
              "a=1, b=x!\n");
    // Two value parts and three values: the third is dropped.
    EXPECT_EQ(output_of(prints({cint(1), cint(2), cint(3), format({val(), val()}, 3)})), "12\n");
    EXPECT_EQ(error_of(prints({cint(1), cint(2), pos(format({val(), val(), val()}, 2), 4, 4)})),
              at_pos("format stack underflow", 4, 4));
    EXPECT_EQ(error_of(prints({cint(1), pos(format({val()}, 2), 4, 5)})), at_pos("canonical stack underflow", 4, 5));
    EXPECT_EQ(output_of(prints({cint(1), cint(2), make_list(2), format({lit("["), val(), lit("]")}, 1)})), "[<list>]\n");
}

TEST(VmJumps, ConditionsAndTargets) {
    struct Case {
        Ins condition;
        std::string expected;  // "jumped", "fell through", or the failure message
    };
    const std::vector<Case> cases = {
        {cint(0), "jumped"}, {cint(-3), "fell through"}, {cbool(false), "jumped"}, {cbool(true), "fell through"},
        {cstr("x"), "condition is not bool"}, {cnull(), "condition is not bool"},
    };
    for (const auto& c : cases) {
        auto project = Program(body({c.condition, pos(jump_if_false(5), 2, 9), cstr("fell through"), print(1), halt(),
                                     cstr("jumped"), print(1), halt()}))
                           .project;
        auto result = run(project);
        if (result) {
            EXPECT_EQ(result->output, c.expected + "\n");
        } else {
            EXPECT_EQ(result.error(), at_pos(c.expected, 2, 9));
        }
    }
    EXPECT_EQ(error_of(Program(body({pos(jump(2), 3, 1), halt()})).project), at_pos("branch target out of range", 3, 1));
    EXPECT_EQ(error_of(Program(body({cbool(false), pos(jump_if_false(9), 3, 2), halt()})).project),
              at_pos("branch target out of range", 3, 2));
    EXPECT_EQ(error_of(Program(body({pos(jump_if_false(0), 3, 3), halt()})).project),
              at_pos("canonical stack underflow", 3, 3));
    EXPECT_EQ(error_of(Program(body({pos(pop(), 3, 4), halt()})).project), at_pos("canonical stack underflow", 3, 4));
}

TEST(VmJumps, ALoopCountsDown) {
    // i = 3; while i { print(i); i = i - 1 }
    auto project = Program(body({cint(3), store(0), load(0), jump_if_false(12), load(0), print(1), pop(), load(0),
                                 cint(1), bin(BinOp::Sub), store(0), jump(2), halt()}, 1)).project;
    EXPECT_EQ(output_of(project), "3\n2\n1\n");
}

TEST(VmGlobals, CellsExistBeforeTheInitialisersRun) {
    Program program(body({cint(4), store_global(2), load_global(2), print(1), pop(), halt()}));
    program.global(2).global(0);
    EXPECT_EQ(output_of(program.project), "4\n");
    // A read before the initialiser, as a copy, a move or a borrow, is a read before the global is
    // set (named by its symbol in a project without names).
    program.project.entry = body({pos(load_global(2), 5, 1), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global `#2` is used before it is set", 5, 1));
    program.project.entry = body({pos(load_global(2, OwnershipAction::Move), 5, 2), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global `#2` is used before it is set", 5, 2));
    program.project.entry = body({pos(load_global(2, OwnershipAction::Borrow), 5, 3), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global `#2` is used before it is set", 5, 3));
    // A global moved out is empty afterwards; one beyond the table has no cell.
    program.project.entry = body({cint(1), store_global(0), load_global(0, OwnershipAction::Move), pop(),
                                  pos(load_global(0), 6, 1), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("use after move", 6, 1));
    program.project.entry = body({pos(load_global(1), 6, 2), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global slot missing", 6, 2));
    program.project.entry = body({cint(1), pos(store_global(9), 6, 3), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global slot missing", 6, 3));
}

TEST(VmIntrinsics, TargetIntrinsicsAreRefusedAndRuntimeMemoryChecksItsResultType) {
    EXPECT_EQ(error_of(Program(body({pos(at(Op::Intrinsic{0, TypeId{}, quarn_hir::HirIntrinsic::IoOut8}), 2, 3),
                                     halt()})).project),
              at_pos("target intrinsic in hosted VM bytecode", 2, 3));
    Program program(body({}));
    const auto i32 = program.type(CanonicalType::Integer{IntegerType::I32});
    program.project.entry = body({cint(8), cint(8), pos(at(Op::Intrinsic{2, TypeId{i32}, quarn_hir::HirIntrinsic::RuntimeMemoryAlloc}), 2, 4),
                                  halt()});
    EXPECT_EQ(error_of(program.project), at_pos("runtime allocation result is not a pointer", 2, 4));
    EXPECT_EQ(error_of(Program(body({pos(at(Op::Intrinsic{2, TypeId{}, quarn_hir::HirIntrinsic::RuntimeSliceFromRaw}), 2, 5),
                                     halt()})).project),
              at_pos("canonical stack underflow", 2, 5));
}

TEST(VmLayouts, SizeAndAlignmentOfATypeAndTheirFailure) {
    Program program(body({}));
    const auto i16 = program.type(CanonicalType::Integer{IntegerType::I16});
    const auto missing = program.type(CanonicalType::Struct{SymbolId{99}, {}});
    program.project.entry = body({at(Op::ConstLayout{TypeId{i16}, false}), at(Op::ConstLayout{TypeId{i16}, true}),
                                  print(2), halt()});
    EXPECT_EQ(output_of(program.project), "2 2\n");
    program.project.entry = body({pos(at(Op::ConstLayout{TypeId{missing}, false}), 7, 7), halt()});
    const auto failure = error_of(program.project);
    EXPECT_EQ(failure.line, 7u);
    EXPECT_TRUE(failure.message.starts_with("E_")) << failure.message;
}

}  // namespace

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vm_test;

TEST(VmEntry, ARunawayProgramEndsWithOutOfMemory) {
    // s = "x"; 40 times s = s + s. Run in a child whose address space is capped at 1 GiB, so the
    // host's allocation fails long before the machine could exhaust the real memory.
    auto project = Program(body({cstr("x"), store(0), cint(0), store(1), load(1), cint(40), bin(BinOp::Lt),
                                 jump_if_false(17), load(0), load(0), bin(BinOp::Add), store(0), load(1), cint(1),
                                 bin(BinOp::Add), store(1), jump(4), halt()}, 2)).project;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        setrlimit(RLIMIT_AS, &limit);
        auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(project, {});
        _exit(!result && result.error() == at_pos("out of memory") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

using namespace vm_test;

// The main loop fuses some neighbouring instructions; these programs reach each fused step's
// fallback and jump into the middle of fused pairs. `run` checks each against the plain route.
TEST(VmFusedSteps, FallbacksAndJumpsIntoThePairKeepTheInstructionsMeaning) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A constant and an operator: the operator's failure keeps its position.
    EXPECT_EQ(error_of(prints({cint(kMax), cint(1), pos(bin(BinOp::Add), 2, 5)})), at_pos("integer overflow", 2, 5));
    EXPECT_EQ(error_of(prints({cstr("a"), cint(1), pos(bin(BinOp::Add), 2, 6)})), at_pos("binary operand mismatch", 2, 6));
    EXPECT_EQ(output_of(prints({cint(7), cint(0), bin(BinOp::Add, CanonicalOperandType::of_integer(IntegerType::U8))})),
              "7\n");
    // A jump to the operator of a fused constant-operator pair runs the operator alone.
    EXPECT_EQ(output_of(prints({cint(1), cint(2), jump(4), cint(100), bin(BinOp::Add)})), "3\n");
    // A comparison with its jump: operands that are not integers, and a jump to the branch alone.
    EXPECT_EQ(output_of(Program(body({cstr("a"), cstr("a"), bin(BinOp::EqEq), jump_if_false(6), cstr("same"), print(1),
                                      halt()})).project),
              "same\n");
    const std::vector<Ins> tail = {cint(2), bin(BinOp::Lt), jump_if_false(9), cstr("less"), print(1), halt(),
                                   cstr("not less"), print(1), halt()};
    auto with_tail = [&](std::vector<Ins> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return Program(body(std::move(head))).project;
    };
    EXPECT_EQ(output_of(with_tail({cint(1), cint(5), cint(0)})), "less\n");
    EXPECT_EQ(output_of(with_tail({cint(5), cint(1), jump(4)})), "not less\n");       // into the comparison
    EXPECT_EQ(output_of(with_tail({cbool(false), cint(0), jump(5)})), "not less\n");  // onto the branch
    EXPECT_EQ(error_of(Program(body({cnull(), cint(2), pos(bin(BinOp::Lt), 3, 3), jump_if_false(0), halt()})).project),
              at_pos("binary operand mismatch", 3, 3));
    // A local with the operator after it, with a constant between them, and with a branch after.
    EXPECT_EQ(output_of(prints({cint(6), store(0), cint(7), load(0), bin(BinOp::Mul)}, 1)), "42\n");
    EXPECT_EQ(error_of(prints({cint(kMax), store(0), cint(1), load(0), pos(bin(BinOp::Add), 4, 1)}, 1)),
              at_pos("integer overflow", 4, 1));
    EXPECT_EQ(error_of(prints({cstr("s"), store(0), cint(1), load(0), pos(bin(BinOp::Add), 4, 2)}, 1)),
              at_pos("binary operand mismatch", 4, 2));
    EXPECT_EQ(output_of(prints({cint(6), store(0), load(0), cint(7), bin(BinOp::Sub)}, 1)), "-1\n");
    EXPECT_EQ(error_of(prints({cint(kMax), store(0), load(0), cint(1), pos(bin(BinOp::Add), 4, 3)}, 1)),
              at_pos("integer overflow", 4, 3));
    EXPECT_EQ(error_of(prints({pos(load(0), 4, 4), cint(1), bin(BinOp::Add)}, 1)), at_pos("value already moved", 4, 4));
    const std::vector<Ins> branch = {load(0), cint(3), bin(BinOp::Lt), jump_if_false(8), cstr("below"), print(1), pop(),
                                     halt(), cstr("not below"), print(1), halt()};
    auto with_local = [&](std::vector<Ins> head) {
        const auto shift = static_cast<std::uint64_t>(head.size());
        for (auto ins : branch) {
            if (auto* jump = ins.opcode.get_if<Op::JumpIfFalse>()) jump->target += shift;
            head.push_back(ins);
        }
        return Program(body(std::move(head), 1)).project;
    };
    EXPECT_EQ(output_of(with_local({cint(2), store(0)})), "below\n");
    EXPECT_EQ(output_of(with_local({cint(3), store(0)})), "not below\n");
    EXPECT_EQ(error_of(with_local({cstr("x"), store(0)})).message, "binary operand mismatch");
    // The local is shared: the plain route reads its cell.
    EXPECT_EQ(output_of(with_local({cint(1), store(0), place_local(0), borrow_place(), pop()})), "below\n");
    // A local's place and a store: into a shared slot, the store goes through its cell.
    EXPECT_EQ(output_of(prints({place_local(0), borrow_place(), store(1), cint(4), place_local(0), store_place(), load(1),
                                un(UnaryOp::Deref)}, 2)),
              "4\n");
    EXPECT_EQ(error_of(prints({place_local(0), pos(store_place(), 3, 4)}, 1)), at_pos("canonical stack underflow", 3, 4));
    // A read of a local's place under Move empties the local.
    EXPECT_EQ(output_of(prints({cint(3), store(0), place_local(0), read_place(OwnershipAction::Move)}, 1)), "3\n");
    EXPECT_EQ(error_of(prints({cint(3), store(0), place_local(0), read_place(OwnershipAction::Move), pop(),
                               pos(load(0), 3, 5)}, 1)),
              at_pos("value already moved", 3, 5));
}

}  // namespace
