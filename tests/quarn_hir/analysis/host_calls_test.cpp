// Host-module calls: unknown members, argument counts (surplus arguments are never checked),
// and the result type each export yields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/host_capability.hpp"
#include "tests/common/hir_support.hpp"

namespace {

using quarn_hir::CanonicalType;
using quarn_hir::executable::HostCapabilityId;
using Lines = std::vector<std::string>;

// `type` is set only when `result.ok` holds, so a failed call compares unequal to every expected
// type. Diagnostics can be present even when the call succeeds.
struct Outcome {
    quarn_hir::CheckResult result;
    Lines diagnostics;
    std::optional<CanonicalType> type;
};

// Checks the one member call that `source` holds (`alias.member(args)`) as a call of the standard
// module `module_path`.
Outcome check_call(std::string_view module_path, std::string_view source) {
    // The source must parse to a program whose first statement is a bare member call. With any
    // other shape `at` or `std::get` throws, which fails the running test.
    auto program = quarn_test::parse_source(source);
    if (!program) {
        // ADD_FAILURE records the failure and carries on. The ASSERT macros cannot be used here,
        // because they return without a value and this function returns an `Outcome`.
        ADD_FAILURE() << "the call does not parse: " << source;
        return {};
    }
    const auto& statement = std::get<quarn_ast::ExprStmt>(program->stmts.at(0).node);
    const auto& call = std::get<quarn_ast::MemberCallExpr>(statement.expr.node);
    // Each call gets its own analyzer, so the diagnostics collected below come from this one
    // source alone.
    quarn_hir::Analyzer analyzer(quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    analyzer.install_prelude();
    quarn_hir::Ownership ownership;
    ownership.push_scope();
    Outcome outcome;
    // The module is taken from `module_path`, not from the alias in the source, so the alias needs
    // no import and may be any name.
    outcome.result = analyzer.check_host_call(module_path, call.property, call.args, quarn_hir::GenericEnv{},
                                              ownership, call.span);
    for (const auto& d : analyzer.diagnostics) outcome.diagnostics.push_back(quarn_hir::to_string(d));
    // The type is copied out by value, because the interner that `result.ty` refers to is
    // destroyed with the analyzer on return.
    if (outcome.result.ok) outcome.type = analyzer.interner.at(outcome.result.ty);
    return outcome;
}

TEST(HostCallMembers, AMemberThatIsNoCapabilityFailsWithoutCheckingItsArguments) {
    // `missing` is an undefined name: checking it would add a diagnostic of its own.
    const auto misspelt = check_call("std.fs", "fs.read_txt(missing)");
    EXPECT_FALSE(misspelt.result.ok);
    // Comparing the whole list proves that `missing` added nothing. The position is that of the
    // dot: in `fs.read_txt` it is column 3. The module is named by the last segment of its path.
    EXPECT_EQ(misspelt.diagnostics, Lines{"E_HOST_CAPABILITY at 1:3: TypeError: module 'fs' has no public member "
                                          "'read_txt'"});

    // Members are matched exactly; a path without a dot is named whole.
    EXPECT_EQ(check_call("std.fs", "fs.Read_text(missing)").diagnostics,
              Lines{"E_HOST_CAPABILITY at 1:3: TypeError: module 'fs' has no public member 'Read_text'"});
    // The alias is `m` but the message says `math`, so the name comes from the path. The shorter
    // alias also moves the dot to column 2.
    EXPECT_EQ(check_call("std.math", "m.print(missing)").diagnostics,
              Lines{"E_HOST_CAPABILITY at 1:2: TypeError: module 'math' has no public member 'print'"});
    // `read_text` does exist under `std.fs`, yet the bare path `fs` does not reach it.
    EXPECT_EQ(check_call("fs", "fs.read_text(missing)").diagnostics,
              Lines{"E_HOST_CAPABILITY at 1:3: TypeError: module 'fs' has no public member 'read_text'"});
}

TEST(HostCallArity, SurplusArgumentsAreReportedAndLeftUncheckedMissingOnesReported) {
    // One argument is expected, so the undefined name in second place is surplus. Were it checked,
    // a second diagnostic would break the exact comparison.
    const auto surplus = check_call("std.fs", "fs.read_text(\"a\", missing)");
    EXPECT_EQ(surplus.diagnostics,
              Lines{"E_ARGUMENT_COUNT at 1:3: resolved host capability expects 1 arguments, found 2"});
    // The count does not make the call fail.
    ASSERT_TRUE(surplus.result.ok);
    EXPECT_EQ(surplus.type, CanonicalType(CanonicalType::LegacyStr{}));

    EXPECT_EQ(check_call("std.fs", "fs.write_text(\"a\")").diagnostics,
              Lines{"E_ARGUMENT_COUNT at 1:3: resolved host capability expects 2 arguments, found 1"});
    // The dot after `buffer` is at column 7, and an empty argument list is counted as 0.
    EXPECT_EQ(check_call("std.buffer", "buffer.new()").diagnostics,
              Lines{"E_ARGUMENT_COUNT at 1:7: resolved host capability expects 1 arguments, found 0"});
}

TEST(HostCallResults, TheExportsResultTypeOrUnit) {
    struct Case {
        std::string_view module;
        std::string_view source;
        CanonicalType type;
    };
    const Case cases[] = {
        {"std.fs", "fs.read_text(\"a\")", CanonicalType::LegacyStr{}},
        {"std.fs", "fs.read_bytes(\"a\")", CanonicalType::LegacyBytes{}},
        {"std.buffer", "buffer.new(4)", CanonicalType::LegacyBuffer{}},
        {"std.math", "math.abs(4)", quarn_hir::integer_type(quarn_hir::IntegerType::LegacyInt)},
    };
    for (const auto& c : cases) {
        // The trace adds the call's source to a failure message, since all cases share the same
        // assertion lines.
        SCOPED_TRACE(c.source);
        const auto outcome = check_call(c.module, c.source);
        // A failed ASSERT leaves the whole test, so the cases after it in the table do not run.
        ASSERT_TRUE(outcome.result.ok);
        EXPECT_TRUE(outcome.diagnostics.empty());
        EXPECT_EQ(outcome.type, c.type);
    }
}

TEST(HostCallResolve, CapabilitiesAreFoundByFullModulePathAndExactName) {
    EXPECT_EQ(HostCapabilityId::resolve("std.fs", "read_text"), HostCapabilityId(HostCapabilityId::FsReadText));
    // The numbers are pinned along with the names, so reordering or renumbering the capabilities
    // fails here.
    EXPECT_EQ(HostCapabilityId::resolve("std.fs", "read_text")->number(), 4);
    EXPECT_EQ(HostCapabilityId::resolve("std.binary", "write_u32_be")->number(), 44);
    // These three lookups yield an empty result: wrong letter case, a path without `std.`, and a
    // member that `std.math` does not have. They match the failing calls in the member test above.
    EXPECT_FALSE(HostCapabilityId::resolve("std.fs", "Read_text"));
    EXPECT_FALSE(HostCapabilityId::resolve("fs", "read_text"));
    EXPECT_FALSE(HostCapabilityId::resolve("std.math", "print"));
}

}  // namespace
