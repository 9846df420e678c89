// The profile walk: interrupt functions and C linkage by profile, unexpanded comptime blocks,
// machine-level built-ins in user programs, constant kernel pointers in 32-bit user programs,
// and which parts of the tree the walk enters.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"
#include "tests/common/hir_support.hpp"

namespace {

using quarn_hir::Profile;
using Lines = std::vector<std::string>;

// The walk's diagnostics for every top-level statement of `source` under `profile`. Comptime
// blocks are kept (not expanded), so that the walk meets them.
Lines walk(std::string_view source, Profile profile) {
    // Only lexing, parsing and the walk run here. Nothing is collected or type checked, so the
    // sources may use undeclared names such as `f` and `n`, and a refusal can come from the walk
    // alone.
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        // A source that doesn't lex returns no lines, which would look like an accepted program;
        // the recorded failure still fails a test that expects an empty list.
        ADD_FAILURE() << "does not lex: " << source;
        return {};
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        ADD_FAILURE() << "does not parse: " << source;
        return {};
    }
    // A new analyzer for each call keeps diagnostics of one profile or source out of the next.
    // They come back in the order the walk adds them, and the tests compare that order.
    quarn_hir::Analyzer analyzer(profile, quarn_hir::kHostedDataLayout);
    for (const auto& statement : program->stmts) analyzer.validate_profile_statement(statement);
    Lines lines;
    for (const auto& d : analyzer.diagnostics) lines.push_back(quarn_hir::to_string(d));
    return lines;
}

// The loops over all profiles use this list, so a profile missing here is missing from those
// tests.
constexpr Profile kAllProfiles[] = {Profile::Hosted,     Profile::Vm,          Profile::I686None,
                                    Profile::I686User,   Profile::X86_64None,  Profile::X86_64Linux,
                                    Profile::X86_64Windows, Profile::X86_64User};

TEST(ProfileWalkFunctions, InterruptFunctionsAndCLinkageFollowTheProfile) {
    constexpr std::string_view interrupt = "interrupt(no_error_code) fn tick():\n    return\n";
    constexpr std::string_view c_function = "extern \"C\" fn exported(x: i32) -> i32:\n    return x\n";
    for (Profile profile : kAllProfiles) {
        const std::string name(quarn_hir::name(profile));
        SCOPED_TRACE(name);
        // The two capabilities are separate sets: X86_64None admits interrupt functions but no C
        // linkage, while I686None and the Linux and Windows profiles admit both. Hosted, Vm and
        // the two user profiles admit neither.
        const bool interrupts = profile == Profile::I686None || profile == Profile::X86_64None ||
                                profile == Profile::X86_64Linux || profile == Profile::X86_64Windows;
        const bool c_linkage =
            profile == Profile::I686None || profile == Profile::X86_64Linux || profile == Profile::X86_64Windows;
        // Words are reported one column past their first letter: `fn` starts at column 26 here and
        // the diagnostic says 1:27. A member call is reported at its dot instead.
        EXPECT_EQ(walk(interrupt, profile),
                  interrupts ? Lines{}
                             : Lines{"E_PROFILE_CAPABILITY at 1:27: " + name +
                                     " profile does not admit interrupt functions"});
        EXPECT_EQ(walk(c_function, profile),
                  c_linkage ? Lines{}
                            : Lines{"E_PROFILE_CAPABILITY at 1:13: " + name +
                                    " profile does not admit extern C linkage"});
    }
}

// A refused signature doesn't end the walk of that function: its own diagnostic comes first, then
// those of its body. The signature rule names the exact profile, while the built-in rule says just
// "user profile".
TEST(ProfileWalkFunctions, BothFunctionRulesApplyAndTheBodyIsStillWalked) {
    EXPECT_EQ(walk("interrupt(error_code) fn handler():\n    let a = task_address(f)\n", Profile::X86_64User),
              (Lines{"E_PROFILE_CAPABILITY at 1:24: X86_64User profile does not admit interrupt functions",
                     "E_PROFILE_CAPABILITY at 2:14: user profile does not admit `task_address`"}));
    EXPECT_EQ(walk("extern \"C\" fn handler():\n    native.cpu_hlt()\n", Profile::I686User),
              (Lines{"E_PROFILE_CAPABILITY at 1:13: I686User profile does not admit extern C linkage",
                     "E_PROFILE_CAPABILITY at 2:11: user profile does not admit `native.cpu_hlt`"}));
}

// The body holds a call that user profiles refuse. Getting only the 1:2 diagnostic under those
// profiles too shows that the walk stops at the block itself.
TEST(ProfileWalkComptime, AnUnexpandedBlockIsReportedUnderEveryProfileAndNotEntered) {
    constexpr std::string_view source =
        "comptime {\n"
        "    let a = task_address(f)\n"
        "}\n";
    for (Profile profile : kAllProfiles) {
        SCOPED_TRACE(std::string(quarn_hir::name(profile)));
        EXPECT_EQ(walk(source, profile),
                  Lines{"E_CTFE_UNEXPANDED at 1:2: comptime must expand before canonical analysis"});
    }
}

TEST(ProfileWalkUser, MachineLevelBuiltInsAreRefusedOnlyInUserPrograms) {
    constexpr std::string_view source =
        "fn f():\n"
        "    let a = task_address(f)\n"
        "    let b = interrupt_address(3, f)\n"
        "    native.cpu_hlt()\n"
        "    let c = native.io_in8(96)\n"
        "    let d = task_addresses(f)\n";
    const Lines user = {
        "E_PROFILE_CAPABILITY at 2:14: user profile does not admit `task_address`",
        "E_PROFILE_CAPABILITY at 3:14: user profile does not admit `interrupt_address`",
        "E_PROFILE_CAPABILITY at 4:11: user profile does not admit `native.cpu_hlt`",
        "E_PROFILE_CAPABILITY at 5:19: user profile does not admit `native.io_in8`",
    };
    EXPECT_EQ(walk(source, Profile::I686User), user);
    EXPECT_EQ(walk(source, Profile::X86_64User), user);
    // No diagnostic here means only that this walk has no objection. A whole-program analysis
    // under Hosted still refuses `native` calls, as KernelFixtureUnderEachProfile shows.
    for (Profile profile : {Profile::Hosted, Profile::Vm, Profile::I686None, Profile::X86_64None,
                            Profile::X86_64Linux, Profile::X86_64Windows}) {
        SCOPED_TRACE(std::string(quarn_hir::name(profile)));
        EXPECT_TRUE(walk(source, profile).empty());
    }
}

TEST(ProfileWalkUser, ConstantPointersIntoTheKernelRangeAreRefusedOnI686User) {
    struct Case {
        std::string_view source;
        bool refused;
    };
    // The bound is 3221225472, which is 0xC0000000: that value is refused and 3221225471 passes.
    // An intermediate `as usize` doesn't hide the constant. `as` binds tighter than `+`, so
    // `0xC0000000 + 16 as ptr[u8]` casts only 16 and passes, while the parenthesised sum is
    // computed as 3221225488 and refused. A cast that ends at `usize`, or one of a name, isn't
    // refused.
    const Case cases[] = {
        {"let p = 3221225472 as usize as ptr[u8]\n", true},
        {"let p = 3221225472 as ptr[u8]\n", true},
        {"let p = 3221225472 as const_ptr[u8]\n", true},
        {"let p = 0xC0000000 + 16 as ptr[u8]\n", false},
        {"let p = (0xC0000000 + 16) as ptr[u8]\n", true},
        {"let p = 3221225471 as usize as ptr[u8]\n", false},
        {"let p = -1 as ptr[u8]\n", false},
        {"let p = 3221225472 as usize\n", false},
        {"let p = n as ptr[u8]\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Lines lines = walk(c.source, Profile::I686User);
        if (c.refused) {
            // Must be fatal, since `lines[0]` is read next. The column is left out of the
            // comparison because it varies with the shape of the expression.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("E_PROFILE_CAPABILITY at 1:"), std::string::npos);
            EXPECT_NE(lines[0].find(": i686 user profile rejects constant pointers into the kernel range"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The same constants pass under the 64-bit user profile, so the rule belongs to I686User
        // and not to user programs in general.
        EXPECT_TRUE(walk(c.source, Profile::X86_64User).empty());
    }
}

// Each refused call sits on its own source line, so a line number identifies the place that was
// reached. To cover a new kind of statement, add a line and its number to the expected rows.
TEST(ProfileWalkChildren, TheWalkEntersEveryBlockAndExpressionButNotFormatStrings) {
    // One refused call in each place the walk must reach, under a user profile.
    constexpr std::string_view source =
        "fn f(n: int):\n"
        "    if task_address(f) > 0:\n"
        "        print(task_address(f))\n"
        "    else:\n"
        "        let a = [task_address(f)]\n"
        "    while n < task_address(f):\n"
        "        n = -task_address(f)\n"
        "    for i in range(task_address(f)):\n"
        "        defer []:\n"
        "            print(task_address(f))\n"
        "    let g = fn[]() -> int:\n"
        "        return task_address(f)\n"
        "    let v = task_address(f).value\n"
        "    print(\"{task_address(f)}\")\n"
        "    return\n";
    const Lines lines = walk(source, Profile::X86_64User);
    std::vector<std::uint64_t> rows;
    for (const auto& line : lines) {
        EXPECT_NE(line.find("user profile does not admit `task_address`"), std::string::npos) << line;
        // Skips the four characters of " at "; `stoull` then stops at the colon, so "2:8" gives 2.
        const auto at = line.find(" at ");
        rows.push_back(std::stoull(line.substr(at + 4)));
    }
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{2, 3, 5, 6, 7, 8, 10, 12, 13}));
}

// The static's initialiser lies outside any function and is walked too; the other call is inside a
// match arm, two blocks deep.
TEST(ProfileWalkChildren, MatchArmsStoresAndStaticsAreWalked) {
    constexpr std::string_view source =
        "static mut S: usize = task_address(f)\n"
        "fn f(o: Option[int]):\n"
        "    match o:\n"
        "        case Option.Some(v):\n"
        "            native.cpu_hlt()\n"
        "        case _:\n"
        "            return\n";
    EXPECT_EQ(walk(source, Profile::I686User),
              (Lines{"E_PROFILE_CAPABILITY at 1:24: user profile does not admit `task_address`",
                     "E_PROFILE_CAPABILITY at 5:19: user profile does not admit `native.cpu_hlt`"}));
}

}  // namespace

namespace {

// A kernel entry with an interrupt handler, port output and a 64-bit volatile store, analysed as a
// whole program under several profiles.
constexpr std::string_view kKernelFixture =
    "interrupt(error_code) fn on_page_fault():\n"
    "    native.cpu_hlt()\n"
    "\n"
    "pub fn kernel_main() -> int:\n"
    "    let good = interrupt_address(14, on_page_fault)\n"
    "    let bad = interrupt_address(3, on_page_fault)\n"
    "    native.io_out8(1016, 65)\n"
    "    native.volatile_store64(753664, 0)\n"
    "    return 0\n";

TEST(ProfileWholeProgram, KernelFixtureUnderEachProfile) {
    const std::string mismatch = "E_INTERRUPT_CLASS_MISMATCH at 6:16: vector 3 is incompatible with handler class error_code";
    // Only the 64-bit store depends on the machine's width, so I686None reports it and X86_64None
    // doesn't.
    const std::string wide = "E_PROFILE_CAPABILITY at 8:11: 64-bit volatile intrinsic requires x86_64-quarn-none";
    const std::string native = "profile Hosted does not admit `native` intrinsics";
    EXPECT_EQ(quarn_test::diagnostics_of(kKernelFixture, {Profile::I686None, quarn_hir::kHostedDataLayout}),
              (Lines{mismatch, wide}));
    EXPECT_EQ(quarn_test::diagnostics_of(kKernelFixture, {Profile::X86_64None, quarn_hir::kHostedDataLayout}),
              (Lines{mismatch}));
    const Lines hosted = quarn_test::diagnostics_of(kKernelFixture, {Profile::Hosted, quarn_hir::kHostedDataLayout});
    ASSERT_EQ(hosted.size(), 6u) << ::testing::PrintToString(hosted);
    EXPECT_EQ(hosted[0], "E_PROFILE_CAPABILITY at 1:24: Hosted profile does not admit interrupt functions");
    EXPECT_EQ(hosted[1], "E_PROFILE_CAPABILITY at 2:11: " + native);
    EXPECT_EQ(hosted[2], mismatch);
    EXPECT_EQ(hosted[3], "E_PROFILE_CAPABILITY at 7:11: " + native);
    EXPECT_EQ(hosted[4], "E_PROFILE_CAPABILITY at 8:11: " + native);
    EXPECT_EQ(hosted[5], wide);
    const Lines user = quarn_test::diagnostics_of(kKernelFixture, {Profile::I686User, quarn_hir::kHostedDataLayout});
    std::size_t refused = 0;
    for (const auto& line : user) {
        // Whole-program analysis reports this call twice under a user profile, where the walk
        // alone reports such a call once. Only these lines are counted; the other diagnostics are
        // not compared, but are printed if the count is wrong.
        if (line.ends_with("at 5:17: user profile does not admit `interrupt_address`")) ++refused;
    }
    EXPECT_EQ(refused, 2u) << ::testing::PrintToString(user);
}

// Address arithmetic: native code computes it; the engines keep a place's address as a reference
// to its cell, so the hosted profiles refuse it where it is written instead of failing at run time.
TEST(ProfileWholeProgram, PointerArithmeticIsRefusedUnderTheHostedProfilesOnly) {
    const std::string source = "fn f() -> i64:\n"
                               "    let xs: array[i64, 3] = [10, 20, 30]\n"
                               "    let p = &xs[0]\n"
                               "    let q = p + (2 as usize)\n"
                               "    let r = q - (1 as usize)\n"
                               "    *q = 33\n"
                               "    return xs[0] + *r\n";
    for (const Profile profile : kAllProfiles) {
        const quarn_test::AnalysisSetup setup{profile, quarn_hir::kHostedDataLayout};
        if (profile == Profile::Hosted || profile == Profile::Vm) {
            const std::string name(quarn_hir::name(profile));
            const Lines expected = {"E_PROFILE_CAPABILITY at 4:15: " + name + " profile does not admit pointer arithmetic",
                                    "E_PROFILE_CAPABILITY at 5:15: " + name + " profile does not admit pointer arithmetic"};
            EXPECT_EQ(quarn_test::diagnostics_of(source, setup), expected) << quarn_hir::name(profile);
        } else {
            // The other six profiles, both user ones included, must accept the whole program; the
            // analysis text is printed if one doesn't.
            const auto checked = quarn_test::analyze_source(source, setup);
            EXPECT_TRUE(checked.has_value()) << quarn_hir::name(profile) << quarn_test::analysis_text(checked);
        }
    }
}

}  // namespace
