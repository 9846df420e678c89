// The native commands' one error record: exact texts, exit statuses, and the conversions from
// back-end and analysis diagnostics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../common/test_support.hpp"
#include "quarn_build/cli_error.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/shift.hpp"
#include "quarn_hir/modules/source.hpp"

namespace {

using namespace quarn_native::cli;
using quarn_native::diagnostics::Diagnostic;
using quarn_native::diagnostics::DiagnosticCategory;

// The path starts at the source directory, so the fixture is found whatever the working directory
// is. Three tests share the text: the usage itself, the argument error and the printed report.
std::string usage_fixture() {
    return quarn_test::read_fixture(std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/native/usage.txt");
}

// Ten line feeds separate eleven lines. The last line has none because `report` adds it; one here
// would leave an empty line at the end of the output. `x86_64-quarn-user` must stay out of the
// text although `quarn build` accepts that target.
TEST(CliError, UsageIsElevenLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(kUsage, usage_fixture());
    EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 10);
    EXPECT_NE(kUsage.back(), '\n');
    EXPECT_EQ(kUsage.find("x86_64-quarn-user"), std::string_view::npos);
}

TEST(CliError, EveryVariantHasItsTextAndStatus) {
    // `text` is a std::string because the argument row joins its message with the usage read at
    // run time.
    struct Case {
        const char* name;
        CliError error;
        std::string text;
        int status;
    };
    // Only the argument error has status 2, the others have 1. A compile error puts its path in
    // front unless the path is empty or the message already contains it. That search uses the
    // printed form, where a byte that is not UTF-8 reads as `\xff`, while a real backslash is not
    // doubled. The literal "\xc0" "a.qrn" is split because `a` would otherwise be read as another
    // hex digit.
    const Case cases[] = {
        {"argument", CliError::argument("missing source file"), "error[cli]: missing source file\n" + usage_fixture(), 2},
        {"input", {CliError::Input{"nope.qrn", IoErrorKind::NotFound}}, "error[input]: could not read 'nope.qrn': NotFound", 1},
        {"input, not UTF-8", {CliError::Input{"src/bad.qrn", IoErrorKind::InvalidData}},
         "error[input]: could not read 'src/bad.qrn': InvalidData", 1},
        {"output", {CliError::Output{"replace", "outdir", IoErrorKind::IsADirectory}},
         "error[output]: could not replace 'outdir': IsADirectory", 1},
        {"output, short write", {CliError::Output{"write and flush temporary output for", "k.elf", IoErrorKind::WriteZero}},
         "error[output]: could not write and flush temporary output for 'k.elf': WriteZero", 1},
        {"dump", {CliError::Dump{IoErrorKind::BrokenPipe}}, "error[output]: could not write dump: BrokenPipe", 1},
        {"message", {CliError::Message{"E_LINK: undefined symbol `main`"}}, "E_LINK: undefined symbol `main`", 1},
        {"compile, path in message", {CliError::Compile{"proj/main.qrn", "Link: bad --> proj/main.qrn:3:4"}},
         "Link: bad --> proj/main.qrn:3:4", 1},
        {"compile, path not in message", {CliError::Compile{"proj/main.qrn", "E_TYPE at 1:2: mismatch"}},
         "proj/main.qrn: E_TYPE at 1:2: mismatch", 1},
        {"compile, invalid UTF-8 path", {CliError::Compile{"dir/\xff" "x.qrn", "E_TYPE at 1:2: m"}},
         "dir/\\xffx.qrn: E_TYPE at 1:2: m", 1},
        {"compile, invalid UTF-8 path inside", {CliError::Compile{"dir/\xff" "x.qrn", "seen dir/\\xffx.qrn"}},
         "seen dir/\\xffx.qrn", 1},
        {"compile, empty path", {CliError::Compile{"", "anything"}}, "anything", 1},
        // Names were mapped where the message was made; a name written with a merged prefix stays.
        {"compile, names as made", {CliError::Compile{"proj/main.qrn", "E_X at 1:2: struct `__quarn_m0_S`"}},
         "proj/main.qrn: E_X at 1:2: struct `__quarn_m0_S`", 1},
        {"input, invalid UTF-8 path", {CliError::Input{"\xc0" "a.qrn", IoErrorKind::PermissionDenied}},
         "error[input]: could not read '\\xc0" "a.qrn': PermissionDenied", 1},
        {"output, backslash kept", {CliError::Output{"replace", "a\\b", IoErrorKind::NotFound}},
         "error[output]: could not replace 'a\\b': NotFound", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_string(c.error), c.text);
        EXPECT_EQ(exit_status(c.error), c.status);
    }
}

TEST(CliError, ReportPrintsTheTextWithOneLineFeedAndReturnsTheStatus) {
    // Both reports are written before anything is read, by the same thread, so the whole text has
    // to fit into the pipe's buffer. Two short records and the usage do.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The stream takes over the write end, so fclose closes it and only `fds[0]` is closed by
    // hand.
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(report(CliError{CliError::Input{"nope.qrn", IoErrorKind::NotFound}}, out), 1);
    EXPECT_EQ(report(CliError::argument("bad"), out), 2);
    // Closing flushes the buffered text and shuts the last write end. Without it the loop below
    // would wait for more input and never see the end.
    std::fclose(out);
    std::string text;
    char buffer[4096];
    // Both the end of the data (0) and a read error (-1) end the loop.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The first record carries no usage, the second does. Each ends with exactly one line feed,
    // added by `report`, since neither text has its own.
    EXPECT_EQ(text, "error[input]: could not read 'nope.qrn': NotFound\nerror[cli]: bad\n" + usage_fixture() + "\n");
}

TEST(CliError, IoErrorKindsKeepOnlyTheKindAndTheLoaderNamesAgree) {
    // EIO stands for the errors without a name of their own, which all read "Uncategorized".
    const std::pair<int, std::string_view> cases[] = {
        {ENOENT, "NotFound"}, {EISDIR, "IsADirectory"}, {ENOTDIR, "NotADirectory"}, {EEXIST, "AlreadyExists"},
        {EPIPE, "BrokenPipe"}, {ENOSPC, "StorageFull"}, {EROFS, "ReadOnlyFilesystem"}, {EINTR, "Interrupted"},
        {ENAMETOOLONG, "InvalidFilename"}, {EINVAL, "InvalidInput"}, {EIO, "Uncategorized"},
    };
    for (const auto& [value, name] : cases) {
        const std::error_code error(value, std::generic_category());
        EXPECT_EQ(io_error_kind_name(io_error_kind(error)), name);
        // The module loader has its own naming function. It must agree with the command's, so that
        // the same failure reads alike whether the command or the loader met it.
        EXPECT_EQ(quarn_hir::source::error_kind_name(error), name);
    }
    // These two kinds have no errno row above, so their names are checked from the kind itself.
    // The variants test uses them for input that is not UTF-8 and for a short write.
    EXPECT_EQ(io_error_kind_name(IoErrorKind::InvalidData), "InvalidData");
    EXPECT_EQ(io_error_kind_name(IoErrorKind::WriteZero), "WriteZero");
}

TEST(CliError, BackEndDiagnosticsBecomeCompileErrors) {
    // The byte 0xFE cannot occur in UTF-8, so every text below must show it as the four characters
    // `\xfe`.
    const std::filesystem::path source = "work/kern\xfe.qrn";
    // Without a path the diagnostic gets the source's text, so the message names the file and
    // stands alone.
    const auto with = compile_diagnostic(source, Diagnostic::make(DiagnosticCategory::Link, "undefined symbol `f`"));
    const auto* compile = std::get_if<CliError::Compile>(&with.value);
    ASSERT_NE(compile, nullptr);
    // The stored path keeps its raw byte; only the message holds the escaped form.
    EXPECT_EQ(compile->path, source);
    EXPECT_NE(compile->message.find("work/kern\\xfe.qrn"), std::string::npos) << compile->message;
    // The message already names the file, so the text must not get the path a second time.
    EXPECT_EQ(to_string(with), compile->message);
    // `rfind` with position 0 matches only at the start, so the category and the message come
    // first and the path follows them.
    EXPECT_EQ(compile->message.rfind("Link: undefined symbol `f`", 0), 0u) << compile->message;

    // A path it already has is kept.
    const auto kept = compile_diagnostic(
        source, Diagnostic::make(DiagnosticCategory::InvalidObject, "bad header").with_path("lib/start.o"));
    // `std::get` throws when another variant is held, which also fails the test.
    EXPECT_NE(std::get<CliError::Compile>(kept.value).message.find("lib/start.o"), std::string::npos);

    // Taken as it is, the text form gets the source path in front.
    const auto plain = compile_diagnostic_without_path(source, Diagnostic::make(DiagnosticCategory::Elf, "too big"));
    // This conversion adds no path to the message, so the rule for compile errors puts the source
    // in front. In the first case above, the path stands inside the message instead.
    EXPECT_EQ(to_string(plain), "work/kern\\xfe.qrn: Elf: too big");

    const auto text = compile_text(source, "E_NATIVE_X: failed");
    EXPECT_EQ(to_string(text), "work/kern\\xfe.qrn: E_NATIVE_X: failed");
}

TEST(CliError, AnalysisDiagnosticsRenderOnePerLine) {
    // An entry holds message, code and position, in that order, while the text gives code,
    // position, message.
    const quarn_hir::Diagnostics two = {{"m1", "C1", {1, 2}}, {"m2", "C2", {3, 4}}};
    EXPECT_EQ(render_hir_diagnostics(two), "C1 at 1:2: m1\nC2 at 3:4: m2");
    EXPECT_EQ(render_hir_diagnostics({}), "");
    // The source path goes in front of the whole list once, so the second line starts with its
    // code.
    EXPECT_EQ(to_string(CliError{CliError::Compile{"proj/main.qrn", render_hir_diagnostics(two)}}),
              "proj/main.qrn: C1 at 1:2: m1\nC2 at 3:4: m2");
}

TEST(CliError, AnalysisDiagnosticsNameMergedSymbolsAsWritten) {
    // The prefix is removed only where a name begins with it: `__quarn_m0_GA` becomes `GA`, but in
    // `x__quarn_m1_y` it stands in the middle and stays.
    const quarn_hir::Diagnostics merged = {{"global `__quarn_m0_GA` is immutable", "E_IMMUTABLE_GLOBAL", {8, 11}},
                                           {"`x__quarn_m1_y` stays", "E_X", {1, 1}}};
    EXPECT_EQ(render_hir_diagnostics(merged),
              "E_IMMUTABLE_GLOBAL at 8:11: global `GA` is immutable\nE_X at 1:1: `x__quarn_m1_y` stays");

    // A name the program wrote with a merged prefix of its own is mapped once on the whole way to
    // the command's text, with and without module locations.
    const quarn_hir::Diagnostics written = {{"struct `__quarn_m0___quarn_m0_S` is missing field `a`", "E_MISSING_FIELD", {4, 10}}};
    // One mapping turns `__quarn_m0___quarn_m0_S` into `__quarn_m0_S`, the name the program wrote.
    // A second one anywhere on the way would leave `S`, so `compile_text` and `to_string` must
    // pass names through untouched.
    const std::string expected = "proj/main.qrn: E_MISSING_FIELD at 4:10: struct `__quarn_m0_S` is missing field `a`";
    EXPECT_EQ(to_string(compile_text("proj/main.qrn", render_hir_diagnostics(written))), expected);
    EXPECT_EQ(to_string(compile_text("proj/main.qrn", render_hir_diagnostics(written, ModuleLocations{{"proj/main.qrn"}, 0}))),
              expected);
}

TEST(CliError, MergedPositionsRenderInTheirOwnModule) {
    // Module 0 is an import, module 1 the root: the root's lines are shifted by a million.
    const ModuleLocations modules{{"proj/m.qrn", "proj/main.qrn"}, 1};
    const quarn_hir::Diagnostics list = {
        {"division in root", "E_A", {1000003, 9}},
        {"type error in import", "E_B", {2, 14}},
        {"hand-built position", "E_C", {5000001, 1}},
    };
    EXPECT_EQ(render_hir_diagnostics(list, modules),
              "E_A at 3:9: division in root\n"
              "E_B at proj/m.qrn:2:14: type error in import\n"
              "E_C at 5000001:1: hand-built position");
}

TEST(CliError, FailuresAfterAnalysisNameTheModuleTheyLieIn) {
    // Module 0 is an import, module 1 the root, module 2 is past the table.
    const ModuleLocations modules{{"proj/m.qrn", "proj/main.qrn"}, 1};
    const auto at = [](quarn_hir::ModuleId module, std::uint64_t line, std::uint64_t column) {
        return quarn_ast::Span{quarn_hir::project::module_line_offset(module) + line, column};
    };
    const auto generated = [](quarn_hir::ModuleId module, std::uint64_t block, std::uint64_t line, std::uint64_t column) {
        const std::uint64_t origin = quarn_hir::project::module_line_offset(module) + block;
        return quarn_hir::project::generated_span({origin, 1, line, column});
    };
    struct Case {
        std::string name;
        quarn_ast::Span span;
        std::string position;  // as a back-end message ends with it
        std::string stage;     // a monomorphisation or profile-gate failure
    };
    // The two renderings order things differently. `position_text` gives the place in the
    // generated text first and its origin second. The stage text gives the origin first and the
    // generated place in brackets, and it leaves the position out altogether when the failure lies
    // in the root or past the table.
    const std::vector<Case> cases = {
        {"in an import", at(0, 5, 6), "proj/m.qrn:5:6", "E_X at proj/m.qrn:5:6: `x` fails"},
        {"in the root", at(1, 3, 9), "3:9", "E_X: `x` fails"},
        {"generated in an import", generated(0, 2, 3, 13), "3:13 of the code generated at proj/m.qrn:2:1",
         "E_X at proj/m.qrn:2:1: `x` fails (in the code generated here, at 3:13 of the generated text)"},
        {"generated in the root", generated(1, 4, 2, 5), "2:5 of the code generated at 4:1", "E_X: `x` fails"},
        {"past the known modules", at(2, 1, 1), "2000001:1", "E_X: `x` fails"},
        // 1:1 is where a stage puts a failure of no position, which names no module.
        {"no position", quarn_ast::Span{1, 1}, "", "E_X: `x` fails"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without a position has no text to compare here. Its 1:1 would otherwise count as
        // the first line of module 0, the import, so the stage check below proves that
        // `proj/m.qrn` is not blamed for it.
        if (!c.position.empty()) {
            EXPECT_EQ(position_text(c.span, modules), c.position);
        }
        // Merged names read as written.
        EXPECT_EQ(render_stage_diagnostic({"`__quarn_m0_x` fails", "E_X", c.span}, modules), c.stage);
    }
}

}  // namespace
