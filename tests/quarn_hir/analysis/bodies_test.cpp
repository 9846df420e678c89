// Body checking: which bodies run, the per-function context with parameter origins, the
// kernel_main rule, generic capabilities and the stability of the interface fingerprint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_test::analysis_text;
using quarn_test::analyze_source;
using quarn_test::AnalysisSetup;
using quarn_test::diagnostics_of;

// Feeds short source texts to the analyser and compares the outcome with exact strings, either
// parts of the text dump of a checked program or the full list of diagnostics of a refused one.
// dump_of produces that text, and interface_of and line_starting cut out the part a test cares
// about, so the expectations depend on the dump's line layout and on its symbol and origin
// numbering. The generic capability test takes another path: it fills an Analyzer's tables by hand
// and runs a single check on them. No state passes from one test to the next.
std::string dump_of(std::string_view source, const AnalysisSetup& setup = {}) {
    const auto result = analyze_source(source, setup);
    // ADD_FAILURE marks the test as failed without leaving the function, which a fatal assertion
    // could not do here because the function returns a value. The text of the failed analysis
    // still goes back to the caller.
    if (!result) ADD_FAILURE() << "expected a checked program:\n" << analysis_text(result);
    return analysis_text(result);
}

std::string interface_of(std::string_view source) {
    const std::string dump = dump_of(source);
    // The leading newline ties the match to the start of a line, and the + 1 below drops it again.
    // The result runs from that line to the end of the dump, not just to the end of the line; a
    // dump without such a line gives an empty string.
    const std::size_t at = dump.find("\ninterface ");
    return at == std::string::npos ? std::string() : dump.substr(at + 1);
}

std::string line_starting(const std::string& dump, std::string_view prefix) {
    // The first line has no newline before it, so it needs its own test. For a later line the
    // match lands on the preceding newline, which is why the start is moved on by one.
    const std::size_t at = dump.starts_with(prefix) ? 0 : dump.find("\n" + std::string(prefix));
    if (at == std::string::npos) return {};
    const std::size_t start = dump.starts_with(prefix) ? 0 : at + 1;
    // If the line is the last one and has no newline, find gives npos; npos minus start is still
    // far larger than the rest of the text, and substr then stops at the end of the dump.
    return dump.substr(start, dump.find('\n', start) - start);
}

TEST(KernelMain, RefusedWithABodyUnderTheUserProfilesOnly) {
    const std::string source = "fn kernel_main():\n    let a = 1\n";
    for (const Profile profile : {Profile::I686User, Profile::X86_64User}) {
        // The data layout stays the hosted one for all profiles, so the profile is the one thing
        // that varies between the refused and the accepted runs.
        EXPECT_EQ(diagnostics_of(source, AnalysisSetup{profile, kHostedDataLayout}),
                  std::vector<std::string>{"E_PROFILE_CAPABILITY at 1:2: user profiles do not admit kernel_main"})
            << name(profile);
    }
    for (const Profile profile : {Profile::Hosted, Profile::Vm, Profile::I686None, Profile::X86_64None,
                                  Profile::X86_64Linux, Profile::X86_64Windows}) {
        EXPECT_TRUE(analyze_source(source, AnalysisSetup{profile, kHostedDataLayout}).has_value()) << name(profile);
    }
    const AnalysisSetup user{Profile::X86_64User, kHostedDataLayout};
    // The rule compares the whole name: kernel_main2 begins with the reserved name and is accepted
    // under a profile that refuses kernel_main.
    EXPECT_TRUE(analyze_source("fn kernel_main2():\n    let a = 1\n", user).has_value());
}

TEST(FunctionBodies, AllocatorHandleParameterGetsAnAllocatorOrigin) {
    const std::string dump = dump_of("struct PoolAllocatorRef:\n"
                                     "    id: int\n"
                                     "fn f(a: PoolAllocatorRef, b: int):\n"
                                     "    let c = 1\n");
    // The struct is declared before f and takes a symbol id of its own, so f is SymbolId(3) here,
    // while in the next test, where f stands alone, it is SymbolId(2).
    EXPECT_EQ(line_starting(dump, "allocator-origin "),
              "allocator-origin a0 = Parameter { function: SymbolId(3), index: 0 }");
    // line_starting returns an empty string when no line matches, so this states that neither the
    // handle nor the plain int gave rise to a borrow origin.
    EXPECT_EQ(line_starting(dump, "borrow-origin "), "");
}

TEST(FunctionBodies, ViewParametersGetBorrowOrigins) {
    const std::string dump = dump_of("fn f(n: int, s: StringView, b: borrow int):\n"
                                     "    let c = 1\n");
    // Origins and parameters are counted separately. The int n has parameter index 0 and no
    // origin, so the first origin, b0, belongs to index 1 and b1 to index 2.
    EXPECT_NE(dump.find("borrow-origin b0 = Parameter { function: SymbolId(2), index: 1 }"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("borrow-origin b1 = Parameter { function: SymbolId(2), index: 2 }"), std::string::npos)
        << dump;
}

TEST(FunctionBodies, OnlyStatementsOutsideDeclarationsRunAtTopLevel) {
    // A program of declarations only has no top-level block: a bare return in a function body
    // is fine, and no edge or diagnostic comes from declarations.
    EXPECT_TRUE(analyze_source("struct S:\n    a: int\nfn f():\n    return\nconst C: int = 1\n").has_value());
    // Each body is checked against its own result type.
    EXPECT_EQ(diagnostics_of("fn f():\n    return\nfn g() -> int:\n    return\n"),
              std::vector<std::string>{"E_RETURN_TYPE at 4:6: value-returning function requires a return value"});
}

TEST(FunctionBodies, ContextDoesNotLeakOutOfABody) {
    // The top-level block runs first; a return there is outside any function even though
    // function bodies follow.
    EXPECT_EQ(diagnostics_of("fn f() -> int:\n    return 1\nreturn\n"),
              std::vector<std::string>{"E_RETURN_OUTSIDE_FUNCTION at 3:2: TypeError: return outside function"});
    // A bare return in a unit function, after a value-returning one, is accepted.
    EXPECT_TRUE(analyze_source("fn f() -> int:\n    return 1\nfn g():\n    return\n").has_value());
}

TEST(GenericCapabilities, EachMissingCapabilityReportedAtTheStart) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    const TypeId boolean = analyzer.interner.intern(CanonicalType::Bool{});
    const TypeId integer = analyzer.interner.intern(integer_type(IntegerType::I32));
    const TypeId list = analyzer.interner.intern(CanonicalType::LegacyList{integer});
    // The generic id and both argument lists are made up; no source declares them. The check reads
    // them from the analyser's tables, so these must be filled before it is called.
    analyzer.specializations.insert(SpecializationKey{GenericDefId{2}, {boolean, list}});
    analyzer.specializations.insert(SpecializationKey{GenericDefId{2}, {integer, integer}});
    // Capabilities are keyed by generic and argument position. For the first specialisation bool
    // has Copy but not Numeric, which gives one line, and the list has neither Equality nor
    // Ordering, which gives two. I32 meets all four requirements, so three lines are expected in
    // total.
    analyzer.capabilities[{GenericDefId{2}, 0}] = {BuiltinCapability::Numeric, BuiltinCapability::Copy};
    analyzer.capabilities[{GenericDefId{2}, 1}] = {BuiltinCapability::Equality, BuiltinCapability::Ordering};
    analyzer.check_generic_capabilities();
    std::vector<std::string> lines;
    for (const auto& d : analyzer.diagnostics) lines.push_back(to_string(d));
    // In the set's order (bool was interned first); the all-integer specialisation passes.
    const std::vector<std::string> expected = {
        "E_GENERIC_CAPABILITY at 1:1: specialization g2 argument 0 does not satisfy Numeric",
        "E_GENERIC_CAPABILITY at 1:1: specialization g2 argument 1 does not satisfy Equality",
        "E_GENERIC_CAPABILITY at 1:1: specialization g2 argument 1 does not satisfy Ordering",
    };
    EXPECT_EQ(lines, expected);
}

// A value function (or closure) whose body can run to its end is refused at the function, naming
// it; a body that ends in `return`, in an `if`/`else` or a match none of whose branches ends, or in
// a `while true` that no `break` leaves, never reaches its end. Unit functions may end anywhere.
TEST(FunctionBodies, AValueFunctionThatCanReachItsEndIsRefusedAtTheFunction) {
    // Only the line varies because the functions in the table start at the left margin, which the
    // parser reports as column 2. Columns run one ahead of a count from one: the closure after `
    // let c = ` is expected at 14.
    const auto refused = [](std::string_view name, int line) {
        return std::vector<std::string>{"E_MISSING_RETURN at " + std::to_string(line) + ":2: function `" +
                                        std::string(name) + "` can reach the end of its body without returning a value"};
    };
    const std::vector<std::string> none;
    const std::string e = "enum E:\n    A(i64)\n    B(i64)\n";
    struct Case {
        const char* what;
        std::string source;
        std::vector<std::string> expected;
    };
    // The check follows the shape of the code and does not reason about values. In the nested case
    // any x that fails x > 0 satisfies x < 5, so a value is returned in practice, yet the missing
    // else is enough for a refusal. A literal `while true` is treated specially: a break of its
    // own makes the end reachable, while the break in the accepted loop leaves just the inner
    // loop. A statement after a return does not make the end reachable again.
    const Case cases[] = {
        {"if without else", "fn sign(x: i32) -> i32:\n    if x > 0:\n        return 1\n", refused("sign", 1)},
        {"empty-ended body", "fn f(x: i64) -> i64:\n    let y = x\n", refused("f", 1)},
        {"else branch ends", "fn f(x: i64) -> i64:\n    if x > 0:\n        return 1\n    else:\n        let y = 2\n",
         refused("f", 1)},
        {"nested if without else",
         "fn f(x: i64) -> i64:\n    if x > 0:\n        return 1\n    else:\n        if x < 5:\n            return 2\n",
         refused("f", 1)},
        {"while with a condition", "fn f(x: i64) -> i64:\n    while x < 3:\n        return 1\n", refused("f", 1)},
        {"while true left by break",
         "fn f(x: i64) -> i64:\n    while true:\n        if x > 0:\n            break\n        return 2\n", refused("f", 1)},
        {"while false", "fn f(x: i64) -> i64:\n    while false:\n        return 1\n", refused("f", 1)},
        {"match arm ends",
         e + "fn f(v: E) -> i64:\n    match v:\n        case E.A(a):\n            return a\n        case _:\n            let b = 1\n",
         refused("f", 4)},
        {"generic result", "fn g[T](x: T) -> T:\n    let y = 1\n", refused("g", 1)},
        {"closure", "fn f() -> i64:\n    let c = fn [](x: i64) -> i64:\n        let y = x\n    return c(1)\n",
         {"E_MISSING_RETURN at 2:14: closure can reach the end of its body without returning a value"}},
        {"final return", "fn f(x: i64) -> i64:\n    let y = x\n    return y\n", none},
        {"if and else return", "fn f(x: i64) -> i64:\n    if x > 0:\n        return 1\n    else:\n        return 2\n", none},
        {"every arm returns",
         e + "fn f(v: E) -> i64:\n    match v:\n        case E.A(a):\n            return a\n        case E.B(b):\n            return b\n",
         none},
        {"while true left by return only",
         "fn f(x: i64) -> i64:\n    while true:\n        while true:\n            break\n        if x > 0:\n            return x\n", none},
        {"return before the end", "fn f(x: i64) -> i64:\n    return x\n    let y = 1\n", none},
        {"unit function", "fn f(x: i64):\n    if x > 0:\n        return\n", none},
        {"unit closure", "fn f():\n    let c = fn [](x: i64):\n        let y = x\n    c(1)\n", none},
    };
    for (const Case& c : cases) {
        // An empty list means the whole analysis has to succeed. Otherwise the lists must be
        // equal, so a refused function may not cause any further diagnostics.
        if (c.expected.empty()) {
            const auto checked = quarn_test::analyze_source(c.source);
            EXPECT_TRUE(checked.has_value()) << c.what << "\n" << c.source << quarn_test::analysis_text(checked);
        } else {
            EXPECT_EQ(diagnostics_of(c.source), c.expected) << c.what << "\n" << c.source;
        }
    }
}

TEST(InterfaceFingerprint, PrivateBodyEditsKeepItPublicMovesChangeIt) {
    const std::string base = interface_of("pub fn area(n: int) -> int:\n    return n\nfn helper():\n    let a = 1\n");
    // The edited body has a different name, value and length, but helper is private and stands
    // after area, so area's own text and position stay as they were.
    EXPECT_EQ(base, interface_of("pub fn area(n: int) -> int:\n    return n\nfn helper():\n    let b = 22\n"));
    EXPECT_NE(base, interface_of("\npub fn area(n: int) -> int:\n    return n\nfn helper():\n    let a = 1\n"));
    EXPECT_NE(base, interface_of("pub fn area(n: i64) -> i64:\n    return n\nfn helper():\n    let a = 1\n"));
}

}  // namespace
}  // namespace quarn_hir
