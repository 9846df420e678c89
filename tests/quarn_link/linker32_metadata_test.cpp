// The whole-program marker checks of the i686 linker.
#include <gtest/gtest.h>

#include <optional>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/metadata.hpp"

namespace {

using namespace linker32_test;
using linker::EntryContract;
using linker::LinkKind;
using object::SymbolKind;

// One table row for run_cases. Without a category the row expects success and its message is not
// read; with one, category and message both go to expect_failure.
struct Case {
    const char* label;
    std::vector<linker::ParsedInput> inputs;
    std::optional<DiagnosticCategory> category;  // none: the check passes
    std::string message;
};

// Check is a template parameter because the callers pass lambdas, each with its own unnamed type,
// and auto lets the result type follow the check. A check is called with the inputs alone, so a
// caller whose check needs more arguments has to bind them in its lambda.
template <class Check>
void run_cases(const std::vector<Case>& cases, Check check) {
    for (const Case& c : cases) {
        // The label is attached to failures raised in this iteration, since the rows share the
        // same assertion lines and could not be told apart otherwise.
        SCOPED_TRACE(c.label);
        const auto result = check(c.inputs);
        if (!c.category) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            expect_failure(result, *c.category, c.message);
        }
    }
}

TEST(Linker32Metadata, DecimalReaderAcceptsDigitsWithinBoundAndNeverWraps) {
    using linker::parse_marker_decimal;
    EXPECT_EQ(parse_marker_decimal("32", 255), 32u);
    // One leading plus sign is accepted, while the list of bad inputs below has both a lone "+"
    // and "++1".
    EXPECT_EQ(parse_marker_decimal("+32", 255), 32u);
    // A leading zero does not switch to octal: 032 gives 32, where an octal reading would give 26.
    EXPECT_EQ(parse_marker_decimal("032", 255), 32u);
    // Leading zeros do not count against the bound. The limit is on the value, not on the number
    // of digits, so a length check would break this case.
    EXPECT_EQ(parse_marker_decimal("0000000000000000000032", 255), 32u);
    // The bound is inclusive: 255 passes with bound 255, and 256 fails with the same bound.
    EXPECT_EQ(parse_marker_decimal("255", 255), 255u);
    EXPECT_EQ(parse_marker_decimal("4294967295", 0xFFFFFFFFu), 0xFFFFFFFFu);
    // The last two entries guard against wrapping. 4294967296 is 2^32 and would become 0 in 32
    // bits, and 99999999999999999999 is too large even for 64 bits, so a reader that accumulates
    // first and compares at the end would miss it.
    for (const char* bad : {"256", "-1", "", "+", "++1", "1a", " 1", "99999999999999999999", "4294967296"}) {
        SCOPED_TRACE(bad);
        // "256" is well formed and fails just because of the bound, so it gets 255. The other
        // entries get the largest 32-bit bound, which shows that they fail by their form or by
        // exceeding 32 bits.
        EXPECT_FALSE(parse_marker_decimal(bad, std::string_view(bad) == "256" ? 255u : 0xFFFFFFFFu).has_value());
    }
    EXPECT_FALSE(parse_marker_decimal("256", 255).has_value());
}

TEST(Linker32Metadata, SplittingKeepsEmptyPieces) {
    // Four colons give five pieces, as the text before the first colon and after the last one
    // counts even when empty. An empty field therefore keeps its place, and the fields after it do
    // not shift.
    const auto pieces = linker::split_marker(":a::b:");
    // This has to be an ASSERT: with fewer pieces, the indexing below would read past the end.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], "");
    EXPECT_EQ(pieces[1], "a");
    EXPECT_EQ(pieces[2], "");
    EXPECT_EQ(pieces[3], "b");
    EXPECT_EQ(pieces[4], "");
}

TEST(Linker32Metadata, Profiles) {
    // The link kind is bound here because run_cases passes nothing but the inputs.
    const auto kernel = [](const auto& inputs) { return linker::check_profiles(inputs, LinkKind::Kernel); };
    const auto user = [](const auto& inputs) { return linker::check_profiles(inputs, LinkKind::User); };
    // In a kernel link the mere presence of a profile marker is an error. The rest "x" is rejected
    // like "user", and an undefined symbol counts as much as a local function. The second failing
    // row puts the marker in b.o to show that the message names the offending input and not the
    // first one.
    run_cases({{"kernel plain", {input("a.o")}, std::nullopt, ""},
               {"kernel user profile", {input("a.o", {local_function("__quarn_profile:user")})},
                DiagnosticCategory::InvalidObject, "kernel link rejects user-profile object 'a.o'"},
               {"kernel other profile", {input("a.o"), input("b.o", {undefined("__quarn_profile:x")})},
                DiagnosticCategory::InvalidObject, "kernel link rejects user-profile object 'b.o'"}},
              kernel);
    // A user link wants one marker with the rest "user" in the object. None, two equal ones, or a
    // different rest give the same message, so the message alone does not tell these cases apart.
    run_cases({{"user ok", {input("a.o", {local_function("__quarn_profile:user")})}, std::nullopt, ""},
               {"user without profile", {input("a.o")}, DiagnosticCategory::InvalidObject,
                "user link requires canonical user profile metadata in 'a.o'"},
               {"user twice",
                {input("a.o", {local_function("__quarn_profile:user"), local_function("__quarn_profile:user")})},
                DiagnosticCategory::InvalidObject, "user link requires canonical user profile metadata in 'a.o'"},
               {"user other rest", {input("a.o", {local_function("__quarn_profile:kernel")})},
                DiagnosticCategory::InvalidObject, "user link requires canonical user profile metadata in 'a.o'"}},
              user);
}

// After the prefix a drop marker has four pieces: type, function, and two numbers. For "T:f:1:0"
// the last number is 0, so f must be defined in the inputs, and an undefined symbol of that name
// is not enough. With a last number of 7 the function is not looked for, which lets rows about
// other rules omit it.
TEST(Linker32Metadata, DropContracts) {
    const auto check = [](const auto& inputs) { return linker::check_drop_contracts(inputs); };
    // Duplicates are found by type alone: the two markers for T name different functions, f and g,
    // and still clash across inputs. Markers must be local, so a global one fails although its
    // text is well formed. The bare "__quarn_drop" has no colon and is ignored, which is why its
    // global binding does no harm. Numbers follow the decimal reader's rules: "+7" passes, while
    // "-1" and 4294967296 fail. In the last row the raw escape byte must come out as the visible
    // text \x1b; the colon after it ends the hex escape in the literal.
    run_cases(
        {{"function present", {input("a.o", {local_function("__quarn_drop:T:f:1:0"), defined("f")})}, std::nullopt, ""},
         {"function missing", {input("a.o", {local_function("__quarn_drop:T:f:1:0")})},
          DiagnosticCategory::InvalidObject, "drop contract for 'T' lacks function 'f'"},
         {"function only undefined", {input("a.o", {local_function("__quarn_drop:T:f:1:0"), undefined("f")})},
          DiagnosticCategory::InvalidObject, "drop contract for 'T' lacks function 'f'"},
         {"non-zero identity needs no function", {input("a.o", {local_function("__quarn_drop:T:f:1:+7")})},
          std::nullopt, ""},
         {"duplicate type across inputs",
          {input("a.o", {local_function("__quarn_drop:T:f:1:7")}), input("b.o", {local_function("__quarn_drop:T:g:1:7")})},
          DiagnosticCategory::DuplicateSymbol, "duplicate drop contract for type 'T'"},
         {"global marker", {input("a.o", {defined("__quarn_drop:T:f:1:7")})}, DiagnosticCategory::InvalidObject,
          "invalid drop metadata symbol contract '__quarn_drop:T:f:1:7'"},
         {"three pieces", {input("a.o", {local_function("__quarn_drop:T:f:1")})}, DiagnosticCategory::InvalidObject,
          "malformed drop metadata symbol '__quarn_drop:T:f:1'"},
         {"bad third piece", {input("a.o", {local_function("__quarn_drop:T:f:-1:7")})},
          DiagnosticCategory::InvalidObject, "malformed drop metadata identity '__quarn_drop:T:f:-1:7'"},
         {"fourth piece too large", {input("a.o", {local_function("__quarn_drop:T:f:1:4294967296")})},
          DiagnosticCategory::InvalidObject, "malformed drop metadata identity '__quarn_drop:T:f:1:4294967296'"},
         {"twelve bytes are not a marker", {input("a.o", {defined("__quarn_drop")})}, std::nullopt, ""},
         {"escape in type", {input("a.o", {local_function("__quarn_drop:T\x1b:f:1:0")})},
          DiagnosticCategory::InvalidObject, "drop contract for 'T\\x1b' lacks function 'f'"}},
        check);
}

// A "use" marker ties a vector to a handler class and a handler name, and a "def" marker declares
// that handler's class. The check matches the two by metadata alone: no row defines a symbol h,
// and the passing rows pass without it.
TEST(Linker32Metadata, InterruptMarkers) {
    const auto check = [](const auto& inputs) { return linker::check_interrupt_markers(inputs); };
    const auto marker = [](std::string rest) { return local_function("__quarn_interrupt:" + rest); };
    // For example, def("no_error_code", "h") gives "__quarn_interrupt:def:no_error_code:h". A
    // class such as "no_error_code,cpl3_transition" holds a comma but no colon, so it stays a
    // single piece.
    const auto def = [&](std::string cls, std::string handler) { return marker("def:" + cls + ":" + handler); };
    // Vectors 8 and 14 need error_code, 9 needs no_error_code, and 128 needs the cpl3_transition
    // class too. Vector 32 accepts the class with or without the transition. The mismatch rows
    // have no def marker, so the class must be checked before the search for a definition, or they
    // would report UndefinedSymbol. "014" is read as decimal and printed as 14. A def may sit in
    // another input and serve several uses, but a second def for the same handler is an error even
    // when it is identical.
    run_cases(
        {{"vector 014 without error code", {input("a.o", {marker("use:014:no_error_code:h")})},
          DiagnosticCategory::InterruptClassMismatch,
          "vector 14 requires error_code handler, metadata names no_error_code"},
         {"vector 128 plain", {input("a.o", {marker("use:128:no_error_code:h")})},
          DiagnosticCategory::InterruptClassMismatch,
          "vector 128 requires no_error_code,cpl3_transition handler, metadata names no_error_code"},
         {"vector 32 with transition",
          {input("a.o", {marker("use:32:no_error_code,cpl3_transition:h"), def("no_error_code,cpl3_transition", "h")})},
          std::nullopt, ""},
         {"vector 8 error code", {input("a.o", {marker("use:8:error_code:h"), def("error_code", "h")})}, std::nullopt, ""},
         {"vector 9 wants no error code", {input("a.o", {marker("use:9:error_code:h")})},
          DiagnosticCategory::InterruptClassMismatch, "vector 9 requires no_error_code handler, metadata names error_code"},
         {"vector 256", {input("a.o", {marker("use:256:no_error_code:h")})}, DiagnosticCategory::InvalidObject,
          "invalid interrupt vector metadata '__quarn_interrupt:use:256:no_error_code:h'"},
         {"vector -1", {input("a.o", {marker("use:-1:no_error_code:h")})}, DiagnosticCategory::InvalidObject,
          "invalid interrupt vector metadata '__quarn_interrupt:use:-1:no_error_code:h'"},
         {"vector empty", {input("a.o", {marker("use::no_error_code:h")})}, DiagnosticCategory::InvalidObject,
          "invalid interrupt vector metadata '__quarn_interrupt:use::no_error_code:h'"},
         {"leading plus and zeros",
          {input("a.o", {marker("use:+32:no_error_code:h"), marker("use:032:no_error_code:h"),
                         marker("use:0000000000000000000032:no_error_code:h"), def("no_error_code", "h")})},
          std::nullopt, ""},
         {"use without def", {input("a.o", {marker("use:32:no_error_code:h")})}, DiagnosticCategory::UndefinedSymbol,
          "interrupt vector 32 references no_error_code handler 'h' without matching metadata"},
         {"def in another input",
          {input("a.o", {marker("use:32:no_error_code:h")}), input("b.o", {def("no_error_code", "h")})}, std::nullopt,
          ""},
         {"duplicate def", {input("a.o", {def("no_error_code", "h")}), input("b.o", {def("no_error_code", "h")})},
          DiagnosticCategory::DuplicateSymbol, "duplicate interrupt definition metadata for h"},
         {"unknown class", {input("a.o", {marker("use:32:other:h")})}, DiagnosticCategory::InvalidObject,
          "malformed interrupt metadata symbol '__quarn_interrupt:use:32:other:h'"},
         {"empty handler", {input("a.o", {def("no_error_code", "")})}, DiagnosticCategory::InvalidObject,
          "malformed interrupt metadata symbol '__quarn_interrupt:def:no_error_code:'"},
         {"other shape", {input("a.o", {marker("xyz")})}, DiagnosticCategory::InvalidObject,
          "malformed interrupt metadata symbol '__quarn_interrupt:xyz'"},
         {"several uses of one vector",
          {input("a.o", {marker("use:40:no_error_code:h"), marker("use:40:no_error_code:h"), def("no_error_code", "h")})},
          std::nullopt, ""}},
        check);
}

TEST(Linker32Metadata, EntryMarkers) {
    const auto entry = [](std::string rest) { return local_function("__quarn_entry:" + rest); };
    // The error side holds just the message; its category is worked out from the text in the loop
    // below.
    struct EntryCase {
        const char* label;
        std::vector<linker::ParsedInput> inputs;
        std::expected<EntryContract, std::string> expected;
    };
    // No marker is a valid outcome and gives None. Two records fail even though both say "legacy",
    // because their number is what counts, not whether they agree.
    const std::vector<EntryCase> cases = {
        {"none", {input("a.o")}, EntryContract::None},
        {"legacy", {input("a.o", {entry("legacy")})}, EntryContract::Legacy},
        {"multiboot", {input("a.o", {entry("multiboot_v1")})}, EntryContract::MultibootV1},
        {"two legacy", {input("a.o", {entry("legacy")}), input("b.o", {entry("legacy")})},
         std::unexpected("multiple native entry metadata records")},
        {"other", {input("a.o", {entry("other")})}, std::unexpected("unsupported native entry metadata ABI 'other'")},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = linker::check_entry_markers(c.inputs);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *c.expected);
        } else {
            // The category hangs on the word "multiple" at the start of the message. A new row for
            // a duplicate whose message starts differently would be compared with InvalidObject.
            expect_failure(result,
                           c.expected.error().starts_with("multiple") ? DiagnosticCategory::DuplicateSymbol
                                                                      : DiagnosticCategory::InvalidObject,
                           c.expected.error());
        }
    }
}

TEST(Linker32Metadata, TaskMarkers) {
    const auto task = [](std::string rest) { return local_function("__quarn_task:" + rest); };
    // The trampoline is referred to through an undefined symbol, so that a relocation in the input
    // has something to point at.
    const auto trampoline_ref = undefined("__quarn_task_trampoline");
    struct TaskCase {
        const char* label;
        std::vector<linker::ParsedInput> inputs;
        // The value is true when the inputs hold a task reference or a trampoline record, and
        // false when they hold definitions only.
        std::expected<bool, std::pair<DiagnosticCategory, std::string>> expected;
    };
    // The number given to abs32_to or pc32_to is a position in that input's symbol list. With
    // use:w at 0, def:w at 1 and w at 2, abs32_to(2) points at w. A reference needs a function
    // symbol, an R_386_32 relocation to it and a def marker. The symbol may be undefined: that row
    // gets past the first two conditions and fails on the third. A def marker needs a global
    // function, so a local w does not do. The name "a:b" is malformed but is reported as
    // DuplicateSymbol, a category shared with real duplicates.
    const std::vector<TaskCase> cases = {
        {"definitions only", {input("a.o", {task("def:w"), defined("w")})}, false},
        {"reference with definition", {input("a.o", {task("use:w"), task("def:w"), defined("w")}, {abs32_to(2)})}, true},
        {"trampoline record", {input("a.o", {task("trampoline"), trampoline_ref}, {abs32_to(1)})}, true},
        {"second trampoline record",
         {input("a.o", {task("trampoline"), trampoline_ref}, {abs32_to(1)}),
          input("b.o", {task("trampoline"), trampoline_ref}, {abs32_to(1)})},
         std::unexpected(std::pair{DiagnosticCategory::DuplicateSymbol, std::string("duplicate task trampoline metadata")})},
        {"trampoline without symbol", {input("a.o", {task("trampoline")})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject,
                                   std::string("task trampoline metadata lacks its undefined function symbol")})},
        {"trampoline without abs32", {input("a.o", {task("trampoline"), trampoline_ref}, {pc32_to(1)})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject, std::string("task trampoline metadata lacks R_386_32")})},
        {"reference name with colon", {input("a.o", {task("use:a:b")})},
         std::unexpected(std::pair{DiagnosticCategory::DuplicateSymbol,
                                   std::string("duplicate or malformed task reference metadata for 'a:b'")})},
        {"reference only through pc32", {input("a.o", {task("use:w"), task("def:w"), defined("w")}, {pc32_to(2)})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject, std::string("task reference metadata for 'w' lacks R_386_32")})},
        {"reference without function", {input("a.o", {task("use:w")})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject,
                                   std::string("task reference metadata for 'w' lacks a function symbol")})},
        {"reference without definition", {input("a.o", {task("use:w"), undefined("w")}, {abs32_to(1)})},
         std::unexpected(std::pair{DiagnosticCategory::UndefinedSymbol,
                                   std::string("task entry 'w' has no checked task definition metadata")})},
        {"duplicate definition", {input("a.o", {task("def:w"), defined("w")}), input("b.o", {task("def:w"), defined("w")})},
         std::unexpected(std::pair{DiagnosticCategory::DuplicateSymbol,
                                   std::string("duplicate or malformed task definition metadata for 'w'")})},
        {"definition without global function", {input("a.o", {task("def:w"), local_function("w")})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject,
                                   std::string("task definition metadata for 'w' lacks a global function")})},
        {"global marker", {input("a.o", {defined("__quarn_task:def:w")})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject,
                                   std::string("invalid task metadata symbol contract '__quarn_task:def:w'")})},
        {"other rest", {input("a.o", {task("run")})},
         std::unexpected(std::pair{DiagnosticCategory::InvalidObject, std::string("malformed task metadata symbol '__quarn_task:run'")})},
    };
    for (const TaskCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = linker::check_task_markers(c.inputs);
        // This asks whether the row expects success, not whether the expected bool is true. The
        // "definitions only" row holds false and still belongs in this branch.
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *c.expected);
        } else {
            expect_failure(result, c.expected.error().first, c.expected.error().second);
        }
    }
}

TEST(Linker32Metadata, UserLinksRunOnlyProfileAndDropChecks) {
    // The entry, interrupt and task markers here are ones the tests above show to be rejected by
    // their own checks. The link can pass only if a user link skips those checks; the profile
    // marker is there because a user link demands it.
    const std::vector<linker::ParsedInput> inputs = {input(
        "a.o", {local_function("__quarn_profile:user"), local_function("__quarn_entry:other"),
                local_function("__quarn_interrupt:xyz"), local_function("__quarn_task:run")})};
    const auto user = linker::check_link_metadata(inputs, LinkKind::User);
    ASSERT_TRUE(user.has_value()) << user.error().message;
    // As the entry marker is not read, the contract stays None instead of producing an error for
    // "other".
    EXPECT_EQ(user->entry_contract, EntryContract::None);
    EXPECT_FALSE(user->task_trampoline);

    // The kernel order: interrupts fail before the entry marker is read.
    const std::vector<linker::ParsedInput> kernel_inputs = {
        input("a.o", {local_function("__quarn_entry:other"), local_function("__quarn_interrupt:xyz")})};
    // Both markers are bad, so the message reveals which check ran first. Swapping the two checks
    // would report the unsupported entry ABI instead.
    expect_failure(linker::check_link_metadata(kernel_inputs, LinkKind::Kernel), DiagnosticCategory::InvalidObject,
                   "malformed interrupt metadata symbol '__quarn_interrupt:xyz'");
    // A valid marker must also reach the returned facts, not merely pass its check.
    const std::vector<linker::ParsedInput> multiboot = {input("a.o", {local_function("__quarn_entry:multiboot_v1")})};
    const auto facts = linker::check_link_metadata(multiboot, LinkKind::Kernel);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->entry_contract, EntryContract::MultibootV1);
}

}  // namespace
