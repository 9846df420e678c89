// Intrinsic calls: the profile, target and capability gates, argument counts of the three
// operand groups, the context and constant rules, and the result each row yields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace {

using quarn_ast::InterruptClass;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::Profile;

// Where a call is written: its calling function (none at top level) and that function's
// interrupt class.
struct Caller {
    // A null name means the call stands at top level. check_call then leaves the analyzer's
    // current function name untouched instead of setting it to an empty string.
    const char* function = nullptr;
    std::optional<InterruptClass> interrupt;
};

// What one checked call produced. When check_call gives up early it returns a default Outcome
// after recording a test failure, so `type` is empty and `diagnostics` holds nothing.
struct Outcome {
    quarn_hir::CheckResult result;
    // Rendered texts in the order the analyzer reported them. The tests compare whole lists, so an
    // extra report or a swapped pair fails as surely as a wrong message.
    std::vector<std::string> diagnostics;
    // Set only when the check succeeded. An empty value compares unequal to any expected type.
    std::optional<CanonicalType> type;
};

// Checks the one member call that `source` holds (`module.function(args)` on a line of its own)
// as an intrinsic call under `profile` from `caller`.
Outcome check_call(std::string_view source, Profile profile, const Caller& caller = {}) {
    // `statement`, `call` and `module` below are references into this parsed program, so it has to
    // stay alive until check_intrinsic_call has returned.
    auto program = quarn_test::parse_source(source);
    if (!program) {
        ADD_FAILURE() << "the call does not parse: " << source;
        return {};
    }
    // Only the first statement is looked at. A source of another shape throws from `at` or
    // `std::get` here instead of going through the ADD_FAILURE paths.
    const auto& statement = std::get<quarn_ast::ExprStmt>(program->stmts.at(0).node);
    const auto& call = std::get<quarn_ast::MemberCallExpr>(statement.expr.node);
    const auto& module = std::get<quarn_ast::IdentExpr>(call.object->node).name;
    // The pair of module word and function name is resolved before any analyzer exists, so an
    // unknown name is an error in the test case and not a diagnostic to compare.
    const auto intrinsic = quarn_hir::HirIntrinsic::resolve(module, call.property);
    if (!intrinsic) {
        ADD_FAILURE() << "no intrinsic: " << source;
        return {};
    }

    // The data layout is the hosted one under every profile, so cases that share a source and a
    // caller differ in the profile alone.
    quarn_hir::Analyzer analyzer(profile, quarn_hir::kHostedDataLayout);
    analyzer.install_prelude();
    // The capability gate reads the calling function's name and the context rule reads its
    // interrupt class. Both must be in place before the call is checked.
    if (caller.function != nullptr) analyzer.current_function_name = std::string(caller.function);
    analyzer.current_interrupt = caller.interrupt;
    // The call is checked directly and not through a function body, so the helper supplies the
    // ownership state with one open scope.
    quarn_hir::Ownership ownership;
    ownership.push_scope();
    Outcome outcome;
    outcome.result =
        analyzer.check_intrinsic_call(module, *intrinsic, call.args, call.span, quarn_hir::GenericEnv{}, ownership);
    // Copies everything the analyzer has collected, including whatever install_prelude might have
    // reported. A case that expects an empty list therefore also relies on a quiet prelude.
    for (const auto& d : analyzer.diagnostics) outcome.diagnostics.push_back(quarn_hir::to_string(d));
    // `ty` refers to an entry of this analyzer's interner, which ends with the function. The type
    // itself is copied out so that callers can still compare it.
    if (outcome.result.ok) outcome.type = analyzer.interner.at(outcome.result.ty);
    return outcome;
}

CanonicalType integer(IntegerType kind) { return quarn_hir::integer_type(kind); }

using Lines = std::vector<std::string>;

// One row of the gate test: a call, where it is written, and the full list of reports it must
// give. An empty list means that the call is admitted.
struct GateCase {
    std::string_view name;
    std::string_view source;
    Profile profile;
    Caller caller;
    Lines expected;
};

// Shows that one gate's refusal does not hide another's. `native.cpu_rdmsr(16)` gets one report
// under I686None, which admits `native` but is the wrong target, two under Hosted with the profile
// report first, and none under X86_64None.
TEST(IntrinsicCallGates, ProfileTargetAndCapabilityGatesReportIndependently) {
    // The column in each report is that of the dot after the module word: 7 for `native`, 5 for
    // `user`, 6 for `linux`, 8 for `windows` and 16 for `__quarn_runtime`. Where a case aims at
    // one gate, its caller or profile satisfies the others: `linux.write` under X86_64Windows is
    // called from `linux_write_raw`, so only the profile gate speaks.
    const GateCase cases[] = {
        {"hlt admitted by a freestanding profile", "native.cpu_hlt()", Profile::I686None, {}, {}},
        {"hlt refused when hosted", "native.cpu_hlt()", Profile::Hosted, {},
         {"E_PROFILE_CAPABILITY at 1:7: profile Hosted does not admit `native` intrinsics"}},
        {"native refused under a user profile", "native.cpu_cli()", Profile::X86_64User, {},
         {"E_PROFILE_CAPABILITY at 1:7: profile X86_64User does not admit `native` intrinsics"}},
        {"rdmsr on 32-bit freestanding", "native.cpu_rdmsr(16)", Profile::I686None, {},
         {"E_PROFILE_CAPABILITY at 1:7: QUARN64 machine-control intrinsic requires x86_64-quarn-none"}},
        {"rdmsr hosted: profile and machine-control", "native.cpu_rdmsr(16)", Profile::Hosted, {},
         {"E_PROFILE_CAPABILITY at 1:7: profile Hosted does not admit `native` intrinsics",
          "E_PROFILE_CAPABILITY at 1:7: QUARN64 machine-control intrinsic requires x86_64-quarn-none"}},
        {"rdmsr on x86_64-quarn-none", "native.cpu_rdmsr(16)", Profile::X86_64None, {}, {}},
        {"cr4 needs x86_64-quarn-none", "native.cpu_read_cr4()", Profile::I686None, {},
         {"E_PROFILE_CAPABILITY at 1:7: QUARN64 machine-control intrinsic requires x86_64-quarn-none"}},
        {"64-bit volatile on i686", "native.volatile_load64(4096)", Profile::I686None, {},
         {"E_PROFILE_CAPABILITY at 1:7: 64-bit volatile intrinsic requires x86_64-quarn-none"}},
        {"32-bit volatile on i686", "native.volatile_load32(4096)", Profile::I686None, {}, {}},
        {"syscall in a user program", "user.syscall0(1)", Profile::I686User, {}, {}},
        {"syscall in a kernel", "user.syscall0(1)", Profile::I686None, {},
         {"E_PROFILE_CAPABILITY at 1:5: profile I686None does not admit `user` intrinsics"}},
        {"linux write from its runtime function", "linux.write(1, 2, 3)", Profile::X86_64Linux,
         {"__quarn_m2_linux_write_raw", {}}, {}},
        {"linux write from another runtime function", "linux.write(1, 2, 3)", Profile::X86_64Linux,
         {"linux_read_raw", {}},
         {"E_RUNTIME_CAPABILITY_PRIVATE at 1:6: raw Linux syscalls are reserved for versioned runtime functions"}},
        {"linux write at top level", "linux.write(1, 2, 3)", Profile::X86_64Linux, {},
         {"E_RUNTIME_CAPABILITY_PRIVATE at 1:6: raw Linux syscalls are reserved for versioned runtime functions"}},
        {"linux write on windows", "linux.write(1, 2, 3)", Profile::X86_64Windows, {"linux_write_raw", {}},
         {"E_PROFILE_CAPABILITY at 1:6: profile X86_64Windows does not admit `linux` intrinsics"}},
        {"windows handle outside the runtime", "windows.get_std_handle(1)", Profile::X86_64Windows,
         {"main", {}},
         {"E_RUNTIME_CAPABILITY_PRIVATE at 1:8: raw Windows APIs are reserved for versioned runtime functions"}},
        {"memory outside hosted profiles", "__quarn_runtime.memory_alloc(8, 8)", Profile::I686None,
         {"system_alloc_raw", {}},
         {"E_PROFILE_CAPABILITY at 1:16: profile I686None does not admit `__quarn_runtime` intrinsics"}},
        {"memory outside the runtime", "__quarn_runtime.memory_alloc(8, 8)", Profile::Vm, {"alloc", {}},
         {"E_RUNTIME_CAPABILITY_PRIVATE at 1:16: host memory operations are reserved for the versioned runtime "
          "module"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_call(c.source, c.profile, c.caller).diagnostics, c.expected);
    }
}

// A refusal by a gate adds a diagnostic but leaves the result usable, so the code around the call
// can still be typed.
TEST(IntrinsicCallGates, AGatedCallStillYieldsItsRowsResult) {
    const auto hosted = check_call("native.cpu_read_cr2()", Profile::Hosted);
    ASSERT_TRUE(hosted.result.ok);
    EXPECT_EQ(hosted.type, integer(IntegerType::Usize));
    // Exactly one report, because cpu_read_cr2 has no target gate and so only the profile gate
    // refuses it.
    EXPECT_EQ(hosted.diagnostics.size(), 1u);

    const auto hlt = check_call("native.cpu_hlt()", Profile::Hosted);
    ASSERT_TRUE(hlt.result.ok);
    EXPECT_EQ(hlt.type, CanonicalType(CanonicalType::Unit{}));
}

// Runs each call under a profile that admits it, so a wrong type cannot be confused with the
// effect of a gate. cpu_read_cr4 needs X86_64None for that and still yields U32.
TEST(IntrinsicCallResults, EachRowYieldsItsResultType) {
    struct Case {
        std::string_view source;
        Profile profile;
        CanonicalType type;
    };
    const Case cases[] = {
        {"native.cpu_read_eflags()", Profile::I686None, integer(IntegerType::U32)},
        {"native.kernel_image_end()", Profile::I686None, integer(IntegerType::Usize)},
        {"native.cpu_read_cr4()", Profile::X86_64None, integer(IntegerType::U32)},
        {"native.task_trampoline_address()", Profile::X86_64None, integer(IntegerType::Usize)},
        {"native.cpu_sti()", Profile::I686None, CanonicalType::Unit{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto outcome = check_call(c.source, c.profile);
        // A failed ASSERT leaves the whole test, so the cases after it are not run.
        ASSERT_TRUE(outcome.result.ok);
        EXPECT_TRUE(outcome.diagnostics.empty());
        EXPECT_EQ(outcome.type, c.type);
    }
}

// Scalar rows report a wrong count and still succeed with the row's type, while view and memory
// rows fail the check. Code that relies on `result.ok` sees that difference.
TEST(IntrinsicCallArity, ScalarRowsReportAndGoOnViewAndMemoryRowsFail) {
    const auto io = check_call("native.io_out8(1016, 65, 3)", Profile::I686None);
    EXPECT_TRUE(io.result.ok);
    EXPECT_EQ(io.type, CanonicalType(CanonicalType::Unit{}));
    EXPECT_EQ(io.diagnostics, Lines{"E_ARGUMENT_COUNT at 1:7: resolved intrinsic expects 2 arguments, found 3"});

    const auto hlt = check_call("native.cpu_hlt(1)", Profile::I686None);
    EXPECT_TRUE(hlt.result.ok);
    EXPECT_EQ(hlt.diagnostics, Lines{"E_ARGUMENT_COUNT at 1:7: resolved intrinsic expects 0 arguments, found 1"});

    // The caller name ends in `as_view` and the profile admits views, so both gates pass and the
    // count is the only thing left to report. The memory case below does the same with
    // `system_free_raw`.
    const auto view = check_call("__quarn_runtime.string_view_from_raw(1)", Profile::Hosted, {"text_as_view", {}});
    EXPECT_FALSE(view.result.ok);
    EXPECT_EQ(view.diagnostics, Lines{"E_ARGUMENT_COUNT at 1:16: raw view construction expects pointer and length"});

    const auto memory = check_call("__quarn_runtime.memory_free(1)", Profile::Hosted, {"system_free_raw", {}});
    EXPECT_FALSE(memory.result.ok);
    EXPECT_EQ(memory.diagnostics,
              Lines{"E_ARGUMENT_COUNT at 1:16: runtime memory operation expects 3 arguments, found 1"});

    // The gates run before the count: a misplaced view call reports both.
    const auto misplaced = check_call("__quarn_runtime.slice_from_raw()", Profile::X86_64None, {"f", {}});
    EXPECT_FALSE(misplaced.result.ok);
    // X86_64None admits view rows, so the profile gate is silent, but `f` lacks the reserved
    // ending. The outer parentheses keep the macro from splitting its argument at the comma
    // between the two list entries.
    EXPECT_EQ(misplaced.diagnostics,
              (Lines{"E_RUNTIME_CAPABILITY_PRIVATE at 1:16: raw view construction is reserved for the versioned "
                     "runtime module",
                     "E_ARGUMENT_COUNT at 1:16: raw view construction expects pointer and length"}));
}

// Varies only the interrupt class. interrupt_resume is refused in the two error-code classes, and
// task_block_trap is refused in the handler class tried here.
TEST(IntrinsicCallContext, InterruptResumeAndTaskBlockTrapDependOnTheHandlerClass) {
    struct Case {
        std::string_view source;
        std::optional<InterruptClass> interrupt;
        Lines expected;
    };
    const std::string resume_refused =
        "E_PROFILE_CAPABILITY at 1:7: interrupt_resume is forbidden in error-code interrupt functions";
    const std::string trap_refused = "E_PROFILE_CAPABILITY at 1:7: task_block_trap is only valid in normal functions";
    const Case cases[] = {
        {"native.interrupt_resume(0)", InterruptClass::NoErrorCode, {}},
        {"native.interrupt_resume(0)", InterruptClass::NoErrorCodeCpl3Transition, {}},
        {"native.interrupt_resume(0)", std::nullopt, {}},
        {"native.interrupt_resume(0)", InterruptClass::ErrorCode, {resume_refused}},
        {"native.interrupt_resume(0)", InterruptClass::ErrorCodeCpl3Transition, {resume_refused}},
        {"native.task_block_trap(2, 0)", std::nullopt, {}},
        {"native.task_block_trap(2, 0)", InterruptClass::NoErrorCode, {trap_refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.interrupt ? " in a handler" : " in a function"));
        // The name `handler` has no influence, since neither intrinsic has a capability gate. As
        // with the gates, a refused context still gives a successful result.
        const auto outcome = check_call(c.source, Profile::I686None, {"handler", c.interrupt});
        EXPECT_TRUE(outcome.result.ok);
        EXPECT_EQ(outcome.diagnostics, c.expected);
    }
}

// Covers operands that must be known at compile time. The nested calls return the operand's own
// type, u32 for kinds and MSR indices and u16 for selectors, so the constant rule is the only one
// they break.
TEST(IntrinsicCallConstants, TrapKindsMsrIndicesAndSelectorsMustFold) {
    struct Case {
        std::string_view source;
        Profile profile;
        Lines expected;
    };
    const std::string kind = "task_block_trap kind must be the constant 1, 2, or 3";
    // Folding comes before the range check: `1 + 1` becomes 2 and passes, while 0 and 4 lie just
    // outside the range 1 to 3. In the nested kind case the inner call starts at column 24 and its
    // dot is at 30, which is the column reported. With no arguments there is no operand to point
    // at, so the report falls back to the call's own column 7, after the count report.
    const Case cases[] = {
        {"native.task_block_trap(1, 0)", Profile::I686None, {}},
        {"native.task_block_trap(3, 0)", Profile::I686None, {}},
        {"native.task_block_trap(1 + 1, 0)", Profile::I686None, {}},
        // At the kind's own position.
        {"native.task_block_trap(0, 0)", Profile::I686None, {"E_INTRINSIC_CONSTANT at 1:25: " + kind}},
        {"native.task_block_trap(4, 0)", Profile::I686None, {"E_INTRINSIC_CONSTANT at 1:25: " + kind}},
        {"native.task_block_trap(native.cpu_read_eflags(), 0)", Profile::I686None,
         {"E_INTRINSIC_CONSTANT at 1:30: " + kind}},
        {"native.task_block_trap()", Profile::I686None,
         {"E_ARGUMENT_COUNT at 1:7: resolved intrinsic expects 2 arguments, found 0",
          "E_INTRINSIC_CONSTANT at 1:7: " + kind}},
        {"native.cpu_rdmsr(0x1B)", Profile::X86_64None, {}},
        {"native.cpu_rdmsr(native.cpu_read_eflags())", Profile::X86_64None,
         {"E_INTRINSIC_CONSTANT at 1:24: MSR index must be a compile-time constant"}},
        {"native.cpu_wrmsr(native.cpu_read_eflags(), 0)", Profile::X86_64None,
         {"E_INTRINSIC_CONSTANT at 1:24: MSR index must be a compile-time constant"}},
        {"native.cpu_ltr(40)", Profile::I686None, {}},
        {"native.cpu_ltr(native.io_in16(96))", Profile::I686None,
         {"E_INTRINSIC_CONSTANT at 1:7: selector operands must be compile-time constants"}},
        // One report for the call, however many selectors are not constant.
        {"native.cpu_reload_segments(native.io_in16(96), native.io_in16(98))", Profile::I686None,
         {"E_INTRINSIC_CONSTANT at 1:7: selector operands must be compile-time constants"}},
        {"native.cpu_reload_segments(8, 16)", Profile::I686None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The caller carries no interrupt class, because task_block_trap would otherwise add a
        // context report to its cases.
        EXPECT_EQ(check_call(c.source, c.profile, {"kernel_main", {}}).diagnostics, c.expected);
    }
}

}  // namespace
