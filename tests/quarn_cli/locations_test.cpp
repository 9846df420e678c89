/*
 * Checks how positions and names of a merged program are turned back into what the user wrote. A
 * merged line number holds both a module's index and a line of that module, and a position in
 * generated text is packed into a span as well. The drawings of quarn::locate and the text of
 * render_hir_diagnostics have to unpack both in the same way and take the merged prefixes off
 * names. The tests start at the splitting and renaming functions, go on to their two users, and
 * end with how a module's path is shown.
 */
#include "quarn_cli/locations.hpp"

#include <gtest/gtest.h>

#include "quarn_build/cli_error.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/modules/locations.hpp"

namespace {

TEST(SplitModuleLine, TellsTheModuleAndItsOwnLine) {
    using quarn_hir::project::split_module_line;
    struct Case {
        std::uint64_t merged;
        std::size_t modules;
        bool found;
        std::uint32_t module;
        std::uint64_t line;
    };
    const Case cases[] = {
        {3, 1, true, 0, 3},
        {1000003, 2, true, 1, 3},
        {1999999, 2, true, 1, 999999},
        {2000001, 2, false, 0, 0},  // a module past the table
        {0, 2, false, 0, 0},        // a hand-built position
        {1000000, 2, false, 0, 0},  // line 0 of module 1
        {5, 0, false, 0, 0},        // no table at all
    };
    for (const Case& c : cases) {
        const auto split = split_module_line(c.merged, c.modules);
        // Rows that expect no value leave the loop just after this; their module and line are
        // fillers and are not compared.
        ASSERT_EQ(split.has_value(), c.found) << c.merged;
        if (!split) continue;
        EXPECT_EQ(split->module, c.module) << c.merged;
        EXPECT_EQ(split->line, c.line) << c.merged;
    }
}

TEST(NamesAsWritten, RemovesTheMergedPrefixOfNamesOnly) {
    using quarn_hir::project::names_as_written;
    // A prefix is `__quarn_m`, `__quarn_pub_m` or `__quarn_host_m`, then digits and an underscore,
    // with a name after it. The near misses break one part each: no digits, no underscore after
    // the digits, or a prefix that starts in the middle of a longer identifier, as in
    // `my__quarn_m0_x`.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"function `__quarn_m0_identity` expects 1 type arguments, found 0",
         "function `identity` expects 1 type arguments, found 0"},
        {"struct `__quarn_m12_Pair` is missing field `b`", "struct `Pair` is missing field `b`"},
        {"`__quarn_m1_a` and `__quarn_m2_b`", "`a` and `b`"},
        {"__quarn_m3_start", "start"},
        // Shared public names and host aliases read as their modules write them.
        {"`__quarn_pub_m1_div`", "`div`"},
        {"undefined variable `__quarn_host_m0_binary`", "undefined variable `binary`"},
        {"`__quarn_host_m12_fs` and `__quarn_pub_m3_f`", "`fs` and `f`"},
        // Near misses are kept.
        {"`__quarn_m_x` `__quarn_m1x` `__quarn_m1`", "`__quarn_m_x` `__quarn_m1x` `__quarn_m1`"},
        {"`__quarn_pub_m_x` `__quarn_host_mx_y` `__quarn_host_m2`", "`__quarn_pub_m_x` `__quarn_host_mx_y` `__quarn_host_m2`"},
        {"`my__quarn_m0_x` `a__quarn_host_m0_fs`", "`my__quarn_m0_x` `a__quarn_host_m0_fs`"},
        {"", ""},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(names_as_written(message), expected) << message;
}

// A diagnostic cuts each name it quotes as the user wrote it: once the merged prefix is taken off,
// a name of up to 63 bytes is whole and a longer one keeps its first 60, whatever the module.
TEST(NamesAsWritten, ADiagnosticCutsANameAfterItsMergedPrefix) {
    using quarn_hir::project::names_as_written;
    struct Case {
        std::string name;
        std::string shown;
    };
    // The limit counts the bytes left without the prefix: `__quarn_m12_` is 12 bytes, so the
    // second name has 75 in all and is still shown whole. With 64 bytes left, 60 are kept and
    // three dots bring the result to 63.
    const Case cases[] = {
        {"__quarn_m0_" + std::string(58, 'S'), std::string(58, 'S')},
        {"__quarn_m12_" + std::string(63, 'S'), std::string(63, 'S')},
        {"__quarn_m123456_" + std::string(58, 'S'), std::string(58, 'S')},
        {"__quarn_pub_m10_" + std::string(63, 'f'), std::string(63, 'f')},
        {"__quarn_host_m10_" + std::string(64, 'h'), std::string(60, 'h') + "..."},
        {"__quarn_m12_" + std::string(1000, 'S'), std::string(60, 'S') + "..."},
        {std::string(64, 'S'), std::string(60, 'S') + "..."},
    };
    for (const auto& c : cases) {
        // The message is built with the merged name in it and the prefix comes off afterwards, so
        // a cut that counted the prefix would show up here as a name shortened too early.
        const auto diagnostic =
            quarn_hir::make_diagnostic("E_MISSING_FIELD", quarn_ast::Span{1, 1}, "struct `" + c.name + "` is missing field `a`");
        EXPECT_EQ(names_as_written(diagnostic.message), "struct `" + c.shown + "` is missing field `a`") << c.name;
    }
}

TEST(Locate, DrawsAgainstTheModuleFileOrTheRootAsItIs) {
    quarn::ProjectSources sources;
    sources.root_path = "main.qrn";
    sources.root_text = "import m as m\nprint(m.f())\nprint(1 / 0)\n";
    sources.modules = {{"m.qrn", "pub fn f() -> int:\n    return 1 / 0\n"}, {"main.qrn", sources.root_text}};

    auto at = quarn::locate(sources, {2, 12}, "m");
    EXPECT_EQ(at.path, "m.qrn");
    EXPECT_EQ(at.line, 2u);
    EXPECT_EQ(at.column, 12u);
    EXPECT_EQ(at.message, "m");
    EXPECT_EQ(quarn::source_line(at.text, at.line), "    return 1 / 0");

    at = quarn::locate(sources, {1000003, 7}, "m");
    EXPECT_EQ(at.path, "main.qrn");
    EXPECT_EQ(at.line, 3u);
    EXPECT_EQ(quarn::source_line(at.text, at.line), "print(1 / 0)");

    // Positions of no module are drawn against the root unchanged.
    for (const std::uint64_t line : {std::uint64_t{0}, std::uint64_t{5000001}}) {
        at = quarn::locate(sources, {line, 4}, "m");
        EXPECT_EQ(at.path, "main.qrn");
        EXPECT_EQ(at.line, line);
        EXPECT_EQ(at.column, 4u);
    }
}

// Generated code is drawn at the line of the block that generated it, in its module, the message
// naming the place in the generated text; the same mapping gives the native build's text form.
TEST(Locate, GeneratedCodeIsDrawnAtItsBlock) {
    using quarn_hir::project::GeneratedPosition;
    using quarn_hir::project::generated_span;
    quarn::ProjectSources sources;
    sources.root_path = "main.qrn";
    sources.root_text = "import m as m\ncomptime { emit_source(\"let a = 1\\n\") }\n";
    sources.modules = {{"m.qrn", "# m\ncomptime { emit_source(\"let b = 2\\n\") }\n"}, {"main.qrn", sources.root_text}};

    // The first number is the merged line of the block and the last two are the line and column in
    // the generated text. The second is not the drawn column: further down, a position with 2
    // there still prints as 2:1.
    auto at = quarn::locate(sources, generated_span(GeneratedPosition{1000002, 1, 1, 5}), "undefined `__quarn_m1_x`");
    EXPECT_EQ(at.path, "main.qrn");
    EXPECT_EQ(at.line, 2u);
    EXPECT_EQ(at.column, 1u);
    EXPECT_EQ(at.message, "undefined `x` (in the code generated here, at 1:5 of the generated text)");

    at = quarn::locate(sources, generated_span(GeneratedPosition{2, 3, 4, 9}), "m");
    EXPECT_EQ(at.path, "m.qrn");
    EXPECT_EQ(at.line, 2u);
    EXPECT_EQ(at.message, "m (in the code generated here, at 4:9 of the generated text)");

    // The module at index 1 is the one whose positions print without a path; those of the other
    // module are led by its path.
    const quarn_native::cli::ModuleLocations modules{{"proj/m.qrn", "proj/main.qrn"}, 1};
    EXPECT_EQ(quarn_native::cli::render_hir_diagnostics(
                  {{"in root", "E_A", generated_span(GeneratedPosition{1000002, 1, 1, 5})},
                   {"in m", "E_B", generated_span(GeneratedPosition{2, 2, 3, 6})}},
                  modules),
              "E_A at 2:1: in root (in the code generated here, at 1:5 of the generated text)\n"
              "E_B at proj/m.qrn:2:1: in m (in the code generated here, at 3:6 of the generated text)");
}

}  // namespace

namespace {

// The native build's text form of analysis diagnostics maps positions with the same rule as the
// drawings above.
TEST(NativeDiagnosticText, UsesTheSharedModuleMapping) {
    using quarn_native::cli::ModuleLocations;
    using quarn_native::cli::render_hir_diagnostics;
    const ModuleLocations modules{{"proj/m.qrn", "proj/main.qrn"}, 1};
    const quarn_hir::Diagnostics list = {
        {"in root", "E_A", {1000003, 9}},
        {"function `__quarn_m0_identity` expects 1 type arguments, found 0", "E_B", {2, 14}},
        {"line 0 of the root module", "E_C", {1000000, 1}},
        {"past the table", "E_D", {2000001, 1}},
    };
    // Positions that cannot be split keep their merged number and get no path, so 1000000 and
    // 2000001 appear as they are. Entries are joined by line feeds, with none after the last.
    EXPECT_EQ(render_hir_diagnostics(list, modules),
              "E_A at 3:9: in root\n"
              "E_B at proj/m.qrn:2:14: function `identity` expects 1 type arguments, found 0\n"
              "E_C at 1000000:1: line 0 of the root module\n"
              "E_D at 2000001:1: past the table");
}

}  // namespace

namespace {

TEST(ModuleDisplayPath, RelativeToTheUsersDirectoryElseAbsolute) {
    using quarn_hir::project::module_display_path;
    struct Case {
        const char* canonical;
        const char* base;
        const char* shown;
    };
    // The shared leading folders are dropped and each folder left in the base becomes one `..`:
    // from /p/docs, /p/src/main.qrn shares /p, which gives ../src/main.qrn.
    const Case cases[] = {
        {"/p/src/lib/util.qrn", "/p/src", "lib/util.qrn"},
        {"/p/src/main.qrn", "/p/docs", "../src/main.qrn"},
        {"/p/lib/k.qrn", "/p/w", "../lib/k.qrn"},
        {"/p/m.qrn", "", "/p/m.qrn"},  // no directory: absolute
    };
    for (const Case& c : cases) EXPECT_EQ(module_display_path(c.canonical, c.base), c.shown) << c.canonical;
}

}  // namespace
