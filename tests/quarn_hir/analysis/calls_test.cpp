// Calls by name: the user-facing form of merged names, the built-ins, resolved task and interrupt
// addresses, struct initialisers, callable locals and function calls with their generic instances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"
#include "tests/quarn_hir/analysis/calls_support.hpp"

namespace quarn_hir {
namespace {

using quarn_test::prepare;
using quarn_test::PreparedAnalysis;
using Lines = std::vector<std::string>;

// Checks the call written as the last statement of the prepared source: a plain call, or an
// invocation of a name with type and named arguments.
CheckResult check_last_call(PreparedAnalysis& prepared, Ownership& ownership, const GenericEnv& env = {}) {
    // The syntax tree has two shapes for a call. The plain one holds the name directly and has no
    // place for type or named arguments, so empty lists are passed for them.
    const quarn_ast::Expr& expr = prepared.last_expr();
    if (const auto* call = std::get_if<quarn_ast::CallExpr>(&expr.node)) {
        return prepared.analyzer->check_named_call(call->name, {}, call->args, {}, env, ownership, call->span);
    }
    // Anything but the two call forms makes std::get throw, which fails the test at once instead
    // of checking some other expression.
    const auto& invoke = std::get<quarn_ast::InvokeExpr>(expr.node);
    // Static, so that type_args can point to a valid empty list when the call has no type
    // arguments.
    static const std::vector<quarn_ast::TypeAnnotation> kNone;
    const std::vector<quarn_ast::TypeAnnotation>* type_args = &kNone;
    const quarn_ast::Expr* callee = invoke.callee.get();
    // Type arguments wrap the callee in one more node. For `task_address[int](worker)` this takes
    // the list holding int from the wrapper and moves on to the name inside it; without this step
    // the std::get below would throw.
    if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&callee->node)) {
        type_args = &apply->args;
        callee = apply->target.get();
    }
    const auto& name = std::get<quarn_ast::IdentExpr>(callee->node).name;
    return prepared.analyzer->check_named_call(name, *type_args, invoke.args, invoke.named_args, env, ownership,
                                               invoke.span);
}

// For calls that need no locals and no type parameters: the ownership state has one empty scope
// and the generic environment is empty.
CheckResult check_last_call(PreparedAnalysis& prepared) {
    Ownership ownership;
    ownership.push_scope();
    return check_last_call(prepared, ownership);
}

// Ids come from one analyser's interner, so an expected id has to be made with the same analyser
// that checked the call.
TypeId integer_id(Analyzer& a, IntegerType kind) { return a.interner.intern(integer_type(kind)); }

// A merged name is `__quarn_m` or `__quarn_pub_m`, then digits, then an underscore. A name that
// departs from this comes back whole, not partly stripped.
TEST(DisplayFunctionName, StripsOnlyWellFormedMergedPrefixes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"__quarn_m3_scale", "scale"},
        {"__quarn_pub_m12_scale", "scale"},
        {"__quarn_m_scale", "scale"},          // zero digits still match
        {"__quarn_m3_a_b", "a_b"},             // only the first "_" after the prefix counts
        {"__quarn_m3x_scale", "__quarn_m3x_scale"},
        {"__quarn_pub_mx_y", "__quarn_pub_mx_y"},
        {"__quarn_m3", "__quarn_m3"},          // no "_" after the digits
        {"scale", "scale"},
        {"", ""},
    };
    for (const auto& [merged, shown] : cases) EXPECT_EQ(display_function_name(merged), shown) << merged;
}

TEST(NamedCallBuiltins, LenAndPrintWithoutArgumentsStillType) {
    auto len = prepare("len()\n");
    const CheckResult len_result = check_last_call(len);
    // ok says that the call has a type, not that it is free of errors. len() is reported for its
    // missing argument and still yields usize, so code around the call can go on being checked.
    ASSERT_TRUE(len_result.ok);
    EXPECT_EQ(len_result.ty, integer_id(*len.analyzer, IntegerType::Usize));
    EXPECT_EQ(len.diagnostics(), Lines{"E_ARGUMENT_COUNT at 1:2: len expects one argument"});

    auto print = prepare("print()\n");
    const CheckResult print_result = check_last_call(print);
    ASSERT_TRUE(print_result.ok);
    // Unlike len, print accepts an empty argument list without a diagnostic.
    EXPECT_EQ(print_result.ty, TypeId{0});
    EXPECT_TRUE(print.diagnostics().empty());
}

TEST(NamedCallBuiltins, SizeOfForms) {
    struct Case {
        const char* source;
        Lines diagnostics;
    };
    // The count and the type name are checked one after the other, so size_of() is reported twice.
    // A name that resolves to no type is reported once, and the result is usize in all four cases.
    const std::vector<Case> cases = {
        {"size_of()\n",
         {"E_ARGUMENT_COUNT at 1:2: size_of expects exactly one type argument expression",
          "E_TYPE_EXPECTED at 1:2: size_of expects a canonical type name"}},
        {"struct P:\n    x: int\nsize_of(P)\n", {}},
        {"size_of(Option[int])\n", {}},
        {"size_of(Missing)\n", {"E_UNKNOWN_TYPE at 1:2: unknown type `Missing`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source);
        const CheckResult result = check_last_call(prepared);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.ty, integer_id(*prepared.analyzer, IntegerType::Usize));
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
    }
}

// Forms the grammar does not produce, built as syntax trees.
TEST(NamedCallBuiltins, SizeOfArgumentsThatAreNoTypeName) {
    auto prepared = prepare("struct P:\n    x: int\n");
    Analyzer& a = *prepared.analyzer;
    // Drops whatever the preparation may have reported, so the list compared at the end holds just
    // the messages of the three calls below.
    a.diagnostics.clear();
    Ownership ownership;
    // A made-up position that is not in the source. It comes back unchanged as 7:3 in the
    // messages, which shows that they use the span handed to the call.
    const quarn_ast::Span at{7, 3};
    const quarn_ast::Expr literal = quarn_ast::IntLitExpr{1, at};
    const quarn_ast::Expr type_name = quarn_ast::IdentExpr{"P", at};
    // One argument is the right number, so the literal is faulted for its kind alone.
    CheckResult result = a.check_named_call("align_of", {}, {literal}, {}, {}, ownership, at);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(a, IntegerType::Usize));
    // The first argument is a valid type name, so the surplus second one leads to the count error
    // and nothing else.
    result = a.check_named_call("size_of", {}, {type_name, literal}, {}, {}, ownership, at);
    ASSERT_TRUE(result.ok);
    // A type argument in brackets counts as a wrong form even next to a valid type name; it gets
    // the same count message as a surplus argument.
    result = a.check_named_call("size_of", {quarn_ast::IntType{}}, {type_name}, {}, {}, ownership, at);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(prepared.diagnostics(),
              (Lines{"E_TYPE_EXPECTED at 7:3: align_of expects a canonical type name",
                     "E_ARGUMENT_COUNT at 7:3: size_of expects exactly one type argument expression",
                     "E_ARGUMENT_COUNT at 7:3: size_of expects exactly one type argument expression"}));
}

TEST(NamedCallBuiltins, SizeOfTypeParameterIsNotLaidOut) {
    auto prepared = prepare("fn f[T](x: T) -> int:\n    return 0\nsize_of(T)\n");
    Analyzer& a = *prepared.analyzer;
    // The call stands outside f, where T has no meaning. Building the environment from f's own
    // parameters lets the name resolve, as it would inside f's body.
    const GenericEnv env = a.generic_environment(a.functions[0].generic, a.functions[0].generic_params);
    Ownership ownership;
    const CheckResult result = check_last_call(prepared, ownership, env);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(a, IntegerType::Usize));
    EXPECT_TRUE(prepared.diagnostics().empty());
}

constexpr const char* kHandlers =
    "interrupt(error_code) fn page_fault():\n"
    "    return\n"
    "interrupt(no_error_code) fn timer():\n"
    "    return\n"
    "interrupt(no_error_code, cpl3_transition) fn syscall():\n"
    "    return\n"
    "interrupt(error_code, cpl3_transition) fn gp_user():\n"
    "    return\n"
    "pub fn worker() -> int:\n"
    "    return 0\n"
    "pub fn kernel_main() -> int:\n"
    "    return 0\n"
    "fn helper() -> int:\n"
    "    return 0\n";

TEST(ResolvedAddresses, InterruptVectorsAgainstHandlerClasses) {
    struct Case {
        std::string call;
        std::string diagnostic;  // empty: accepted
    };
    // On x86 the processor pushes an error code for exceptions 13 and 14 but not for vectors such
    // as 32, 128 or 255, and a handler's class has to agree. Vector 128 also demands
    // cpl3_transition: timer lacks it, gp_user has it but expects an error code, and syscall fits
    // on both counts. Vector 13 accepts gp_user with its transition. A mismatch is reported at the
    // call, a bad vector at the first argument and a bad handler at the second.
    const std::vector<Case> cases = {
        {"interrupt_address(14, page_fault)", ""},
        {"interrupt_address(14, timer)",
         "E_INTERRUPT_CLASS_MISMATCH at 15:2: vector 14 is incompatible with handler class no_error_code"},
        {"interrupt_address(32, timer)", ""},
        {"interrupt_address(32, page_fault)",
         "E_INTERRUPT_CLASS_MISMATCH at 15:2: vector 32 is incompatible with handler class error_code"},
        {"interrupt_address(128, syscall)", ""},
        {"interrupt_address(128, timer)",
         "E_INTERRUPT_CLASS_MISMATCH at 15:2: vector 128 is incompatible with handler class no_error_code"},
        {"interrupt_address(128, gp_user)",
         "E_INTERRUPT_CLASS_MISMATCH at 15:2: vector 128 is incompatible with handler class "
         "error_code,cpl3_transition"},
        {"interrupt_address(13, gp_user)", ""},
        {"interrupt_address(255, timer)", ""},
        {"interrupt_address(-1, timer)", "E_INTERRUPT_VECTOR at 15:19: interrupt vector must be in 0..255"},
        {"interrupt_address(256, timer)", "E_INTERRUPT_VECTOR at 15:20: interrupt vector must be in 0..255"},
        // The vector is refused before the handler is looked at.
        {"interrupt_address(helper(), nothing)",
         "E_INTERRUPT_VECTOR at 15:20: interrupt vector must be a compile-time integer"},
        {"interrupt_address(14, nothing)", "E_UNKNOWN_SYMBOL at 15:24: unknown interrupt handler `nothing`"},
        {"interrupt_address(14, helper)", "E_INTERRUPT_HANDLER at 15:24: `helper` is not an interrupt function"},
        {"interrupt_address(14, 3)",
         "E_INTERRUPT_HANDLER at 15:24: interrupt_address requires a resolved interrupt function"},
        {"interrupt_address(14)", "E_ARGUMENT_COUNT at 15:2: interrupt_address expects vector and handler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto prepared = prepare(std::string(kHandlers) + c.call + "\n");
        const CheckResult result = check_last_call(prepared);
        const Analyzer& a = *prepared.analyzer;
        if (c.diagnostic.empty()) {
            EXPECT_TRUE(result.ok);
            EXPECT_TRUE(prepared.diagnostics().empty());
            // An accepted call leaves exactly one record, keyed by the span of the call, by which
            // the resolved target can be found again.
            ASSERT_EQ(a.addresses.size(), 1u);
            const auto& address = std::get<InterruptAddress>(a.addresses.begin()->second.node);
            EXPECT_EQ(a.addresses.begin()->first, (quarn_ast::Span{15, 2}));
            // The record names its function by symbol, not by position, so the definition has to
            // be searched for before its declared interrupt class can be compared with the
            // recorded one.
            const auto handler = std::find_if(a.functions.begin(), a.functions.end(), [&](const FunctionDef& f) {
                return f.symbol == address.function;
            });
            ASSERT_NE(handler, a.functions.end());
            EXPECT_EQ(handler->interrupt, address.interrupt_class);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(prepared.diagnostics(), Lines{c.diagnostic});
            // A refused call must leave no record behind, or a target that failed the checks would
            // still count as resolved.
            EXPECT_TRUE(a.addresses.empty());
        }
    }
}

TEST(ResolvedAddresses, TaskTargets) {
    struct Case {
        std::string call;
        std::string diagnostic;
    };
    // worker passes because it is public, takes nothing and returns int. kernel_main has the same
    // form and is refused all the same; helper fails for not being public and timer for being an
    // interrupt function. These three share one message.
    const std::vector<Case> cases = {
        {"task_address(worker)", ""},
        {"task_address(kernel_main)", "E_TASK_ADDRESS at 15:15: task target must be a public non-interrupt fn() -> int"},
        {"task_address(helper)", "E_TASK_ADDRESS at 15:15: task target must be a public non-interrupt fn() -> int"},
        {"task_address(timer)", "E_TASK_ADDRESS at 15:15: task target must be a public non-interrupt fn() -> int"},
        {"task_address(nothing)", "E_UNKNOWN_SYMBOL at 15:15: unknown task function `nothing`"},
        {"task_address(1)", "E_TASK_ADDRESS at 15:15: task_address requires a resolved function symbol"},
        {"task_address(worker, worker)", "E_ARGUMENT_COUNT at 15:2: task_address expects one function"},
        {"task_address[int](worker)",
         "E_ARGUMENT_COUNT at 15:2: task_address does not accept type or named arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto prepared = prepare(std::string(kHandlers) + c.call + "\n");
        const CheckResult result = check_last_call(prepared);
        const Analyzer& a = *prepared.analyzer;
        if (c.diagnostic.empty()) {
            ASSERT_TRUE(result.ok);
            // The analyser is const in this loop and integer_id needs a mutable one to intern, so
            // the canonical type is compared instead of its id.
            EXPECT_EQ(a.interner[result.ty], CanonicalType(integer_type(IntegerType::Usize)));
            EXPECT_TRUE(prepared.diagnostics().empty());
            ASSERT_EQ(a.addresses.size(), 1u);
            // Index 4 is worker, the fifth function of kHandlers.
            EXPECT_EQ(std::get<TaskAddress>(a.addresses.begin()->second.node).function, a.functions[4].symbol);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(prepared.diagnostics(), Lines{c.diagnostic});
            EXPECT_TRUE(a.addresses.empty());
        }
    }
}

TEST(ResolvedAddresses, UserProfileRefusesBothBuiltinsAndNothingElse) {
    // The second call is wrong in three more ways: 300 is out of range, the handler is unknown and
    // there is one argument too many. That just the profile message appears shows that the profile
    // is tested before the arguments.
    for (const char* call : {"task_address(worker)", "interrupt_address(300, nothing, 1)"}) {
        SCOPED_TRACE(call);
        auto prepared = prepare(std::string(kHandlers) + call + "\n", Profile::I686User);
        EXPECT_FALSE(check_last_call(prepared).ok);
        // The text up to the first parenthesis is the built-in's name, which the message quotes.
        const std::string name = std::string(call).substr(0, std::string(call).find('('));
        EXPECT_EQ(prepared.diagnostics(),
                  Lines{"E_PROFILE_CAPABILITY at 15:2: user profile does not admit `" + name + "`"});
        EXPECT_TRUE(prepared.analyzer->addresses.empty());
    }
}

TEST(NamedCallResolution, UnknownNamesEnumsAndDropFunctions) {
    struct Case {
        const char* source;
        Lines diagnostics;
    };
    // In the drop case the integer is no handle to H, but the direct call is refused before the
    // argument would be reported.
    const std::vector<Case> cases = {
        {"nothing(1)\n", {"E_UNKNOWN_SYMBOL at 1:2: undefined function `nothing`"}},
        {"enum E:\n    A\nE()\n", {"E_NOT_CALLABLE at 3:2: enum type requires a qualified variant"}},
        {"struct H:\n    fd: int\ndrop fn close(h: borrow mut H):\n    return\nclose(1)\n",
         {"E_DROP_DIRECT_CALL at 5:2: drop functions can only be invoked by compiler destruction glue"}},
        // A global is no candidate for a call by name.
        {"const G: int = 1\nG()\n", {"E_UNKNOWN_SYMBOL at 2:2: undefined function `G`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto prepared = prepare(c.source);
        // Preparing the source may itself report something, so the count is taken first and just
        // the messages added by the call are compared.
        const std::size_t before = prepared.analyzer->diagnostics.size();
        EXPECT_FALSE(check_last_call(prepared).ok);
        const Lines all = prepared.diagnostics();
        EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.diagnostics);
    }
}

TEST(NamedCallResolution, StructInitialisers) {
    struct Case {
        const char* call;
        Lines diagnostics;
    };
    const char* decl = "struct P:\n    x: int\n    y: int\n";
    // Positional values fill no field: P(1, 2) is reported once for its form and then for both
    // fields. In the second call x counts as given despite the duplicate, so y alone is missing.
    // Problems with the written arguments come first, at their own positions, and missing fields
    // follow at the position of the call.
    const std::vector<Case> cases = {
        {"P(1, 2)",
         {"E_STRUCT_INITIALIZER at 4:2: struct `P` accepts named fields only",
          "E_MISSING_FIELD at 4:2: struct `P` is missing field `x`",
          "E_MISSING_FIELD at 4:2: struct `P` is missing field `y`"}},
        {"P(x=1, x=2, z=3)",
         {"E_DUPLICATE_FIELD_INITIALIZER at 4:9: field `x` is initialized more than once",
          "E_UNKNOWN_FIELD at 4:14: struct `P` has no field `z`",
          "E_MISSING_FIELD at 4:2: struct `P` is missing field `y`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto prepared = prepare(std::string(decl) + c.call + "\n");
        const CheckResult result = check_last_call(prepared);
        // The struct's type whatever the fields said.
        ASSERT_TRUE(result.ok);
        EXPECT_TRUE(prepared.analyzer->interner[result.ty].is<CanonicalType::Struct>());
        EXPECT_EQ(prepared.diagnostics(), c.diagnostics);
    }
}

TEST(NamedCallResolution, StructBeatsFunctionOfTheSameName) {
    auto prepared = prepare("struct P:\n    x: int\nfn P() -> int:\n    return 1\nP()\n");
    // Struct and function share a name, which earlier passes may have reported. The test therefore
    // looks at the last message and at a growth of exactly one.
    const std::size_t before = prepared.analyzer->diagnostics.size();
    const CheckResult result = check_last_call(prepared);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(prepared.analyzer->interner[result.ty].is<CanonicalType::Struct>());
    // Calling the function P with no arguments would be correct, so a complaint about a missing
    // field shows that the name was taken as the struct.
    EXPECT_EQ(prepared.diagnostics().back(), "E_MISSING_FIELD at 5:2: struct `P` is missing field `x`");
    EXPECT_EQ(prepared.analyzer->diagnostics.size(), before + 1);
}

TEST(NamedCallResolution, LocalsDoNotShadowBuiltinsOrFunctionsUnlessCallable) {
    auto prepared = prepare("fn f() -> bool:\n    return true\nf()\n");
    Analyzer& a = *prepared.analyzer;
    Ownership ownership;
    ownership.push_scope();
    // An int local named like the function: the call still reaches the function.
    ownership.bind("f", Binding{{1, 1}, integer_id(a, IntegerType::LegacyInt)});
    CheckResult result = check_last_call(prepared, ownership);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(a.interner[result.ty].is<CanonicalType::Bool>());

    // A callable local of that name wins over the function.
    const TypeId callable = a.interner.intern(CanonicalType::ClosureShape{{}, integer_id(a, IntegerType::U8)});
    ownership.bind("f", Binding{{1, 1}, callable});
    result = check_last_call(prepared, ownership);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(a, IntegerType::U8));

    // A moved callable cannot be called.
    ownership.find("f")->moved = true;
    EXPECT_FALSE(check_last_call(prepared, ownership).ok);
    // This compares all messages so far, so it also shows that the two calls before the move
    // reported nothing.
    EXPECT_EQ(prepared.diagnostics(), Lines{"E_USE_AFTER_MOVE at 3:2: callable `f` was moved"});

    // A closure local named `len` does not shadow the built-in.
    auto len = prepare("len()\n");
    Ownership with_len;
    with_len.bind("len", Binding{{1, 1}, callable});
    result = check_last_call(len, with_len);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(*len.analyzer, IntegerType::Usize));
    // Both the type and the message equal those of len() without any local, so the binding had no
    // influence on the call.
    EXPECT_EQ(len.diagnostics(), Lines{"E_ARGUMENT_COUNT at 1:2: len expects one argument"});
}

TEST(NamedCallResolution, CallableLocalArgumentCount) {
    // No function f is declared; the name is known just through the binding made below.
    auto prepared = prepare("f[int](1, x=2)\n");
    Analyzer& a = *prepared.analyzer;
    Ownership ownership;
    const TypeId fn_type = a.interner.intern(CanonicalType::Function{
        quarn_ast::CallConvention::Quarn, {integer_id(a, IntegerType::LegacyInt)}, TypeId{0}});
    ownership.bind("f", Binding{{1, 1}, fn_type});
    const CheckResult result = check_last_call(prepared, ownership);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, TypeId{0});
    // One positional argument matches the one parameter, yet the call is refused for its count: a
    // callable local takes neither type arguments nor named ones. Both slips together give a
    // single message, and the call still has the callable's result type.
    EXPECT_EQ(prepared.diagnostics(), Lines{"E_ARGUMENT_COUNT at 1:2: callable `f` expects 1 arguments"});
}

TEST(NamedCallFunctions, ArgumentCountUsesTheUserFacingName) {
    // The merged name is used in the declaration and in the call; the message has to show `scale`,
    // the name without its prefix.
    auto prepared = prepare("fn __quarn_m3_scale(x: int) -> int:\n    return x\n__quarn_m3_scale(1, 2)\n");
    const std::size_t before = prepared.analyzer->diagnostics.size();
    const CheckResult result = check_last_call(prepared);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(*prepared.analyzer, IntegerType::LegacyInt));
    const Lines all = prepared.diagnostics();
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              Lines{"E_ARGUMENT_COUNT at 3:2: function `scale` expects 1 args, got 2"});
}

TEST(NamedCallFunctions, GenericArgumentsAndSpecialisations) {
    auto prepared = prepare("fn add3[T](a: T, b: T, c: T) -> T:\n    return a\nadd3(1, 2, 3)\n");
    Analyzer& a = *prepared.analyzer;
    const std::size_t before = a.specializations.size();
    EXPECT_FALSE(check_last_call(prepared).ok);  // the result T cannot be resolved without T
    // Type arguments are not inferred from the values 1, 2 and 3. Just the first message is
    // compared, so others that follow from the unresolved result do not matter here.
    EXPECT_EQ(prepared.diagnostics().front(),
              "E_GENERIC_ARGUMENT_COUNT at 3:2: function `add3` expects 1 type arguments, found 0");
    // The failed call must not record an instance, as there is no complete argument list to
    // record.
    EXPECT_EQ(a.specializations.size(), before);

    auto typed = prepare("fn add3[T](a: T, b: T, c: T) -> T:\n    return a\nadd3[int](1, 2, 3)\n");
    const CheckResult result = check_last_call(typed);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.ty, integer_id(*typed.analyzer, IntegerType::LegacyInt));
    EXPECT_TRUE(typed.diagnostics().empty());
    // A specialisation is identified by its generic and the ids of its type arguments. Both must
    // come from this second analyser, since the first has its own interner.
    const SpecializationKey key{*typed.analyzer->functions[0].generic,
                                {integer_id(*typed.analyzer, IntegerType::LegacyInt)}};
    EXPECT_TRUE(typed.analyzer->specializations.contains(key));
}

TEST(NamedCallFunctions, SelfRecursionKeepsItsOwnParameters) {
    struct Case {
        const char* call;
        bool recursive;
    };
    // Repeating the parameters in their own order asks for the instance already being checked.
    // Swapping them or putting int in place of T asks for another instance of f from within f,
    // which is refused as expanding recursion.
    const std::vector<Case> cases = {
        {"f[T, U]()", false},
        {"f[U, T]()", true},
        {"f[int, U]()", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto prepared = prepare(std::string("fn f[T, U]() -> int:\n    return 0\n") + c.call + "\n");
        Analyzer& a = *prepared.analyzer;
        const FunctionDef& f = a.functions[0];
        const GenericEnv env = a.generic_environment(f.generic, f.generic_params);
        // The call is written after f, not in it. Naming f as the current owner makes the check
        // treat it as a call from f's own body, which the recursion rule depends on.
        a.current_generic_owner = f.generic;
        Ownership ownership;
        // The recursion message does not take the type away from the call: the result is ok for
        // all three argument lists.
        EXPECT_TRUE(check_last_call(prepared, ownership, env).ok);
        const Lines expected = c.recursive
            ? Lines{"E_GENERIC_INSTANTIATION_RECURSION at 3:2: recursive call to `f` expands its canonical type "
                    "arguments"}
            : Lines{};
        EXPECT_EQ(prepared.diagnostics(), expected);
        // Recorded either way.
        bool found = false;
        // Looks just for some instance of f and leaves its arguments open, as they differ from
        // case to case.
        for (const auto& key : a.specializations) found = found || key.generic == *f.generic;
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace quarn_hir
