// Source text to a runnable ConcreteHirProject in this process, for the engines' tests and
// benchmarks: the reference lexer, the parser, comptime expansion, the module loader (imports are
// resolved next to `root_path`), analyze_project with the hosted profile and data layout (4/4/4/4),
// then monomorphize_project. No child process is started (comptime blocks that generate source
// still use the front end, as expansion always does).
//
// Free of the test framework, so that benchmarks can use it as well.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace quarn_test {

// The concrete project of `source`, or the diagnostics of the step that failed (E_LEX and E_PARSE
// for the lexer and the parser). `root_path` names the root file the text stands for; it need not
// exist.
inline std::expected<quarn_hir::executable::ConcreteHirProject, std::vector<quarn_hir::Diagnostic>> concrete_project_of(
    std::string_view source, const std::filesystem::path& root_path = "main.qrn") {
    using Diagnostics = std::vector<quarn_hir::Diagnostic>;
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        const auto& e = tokens.error();
        return std::unexpected(Diagnostics{quarn_hir::make_diagnostic("E_LEX", quarn_ast::Span{e.line, e.column}, e.message)});
    }
    auto parsed = quarn_parser::parse_program(std::move(*tokens));
    if (!parsed) {
        const auto& e = parsed.error();
        return std::unexpected(Diagnostics{quarn_hir::make_diagnostic("E_PARSE", quarn_ast::Span{e.line, e.col}, e.message)});
    }
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(parsed->stmts));
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    auto loaded = quarn_hir::source::load_source_project_from_program(root_path, quarn_ast::Program{std::move(*expanded)});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto canonical = quarn_hir::executable::analyze_project(*loaded, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) return std::unexpected(Diagnostics{std::move(concrete.error())});
    return std::move(*concrete);
}

// The same for a chosen profile and data layout, as a native build analyses the program (the
// native lowering's tests and benchmarks use it).
inline std::expected<quarn_hir::executable::ConcreteHirProject, std::vector<quarn_hir::Diagnostic>> concrete_project_of(
    std::string_view source, const std::filesystem::path& root_path, quarn_hir::Profile profile,
    const quarn_hir::TargetDataLayout& layout) {
    using Diagnostics = std::vector<quarn_hir::Diagnostic>;
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        const auto& e = tokens.error();
        return std::unexpected(Diagnostics{quarn_hir::make_diagnostic("E_LEX", quarn_ast::Span{e.line, e.column}, e.message)});
    }
    auto parsed = quarn_parser::parse_program(std::move(*tokens));
    if (!parsed) {
        const auto& e = parsed.error();
        return std::unexpected(Diagnostics{quarn_hir::make_diagnostic("E_PARSE", quarn_ast::Span{e.line, e.col}, e.message)});
    }
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(parsed->stmts));
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    auto loaded = quarn_hir::source::load_source_project_from_program(root_path, quarn_ast::Program{std::move(*expanded)});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto canonical = quarn_hir::executable::analyze_project(*loaded, profile, layout);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) return std::unexpected(Diagnostics{std::move(concrete.error())});
    return std::move(*concrete);
}

// The diagnostics of a failed concrete_project_of, one text form per line.
inline std::string diagnostics_text(const std::vector<quarn_hir::Diagnostic>& diagnostics) {
    std::string text;
    for (const auto& d : diagnostics) {
        text += quarn_hir::to_string(d);
        text += '\n';
    }
    return text;
}

// What running a source text on the tree interpreter gives: the printed text, or the error text
// "message at line:column" (or the diagnostics when the text does not build).
struct TreeRun {
    bool built = false;
    bool ok = false;
    std::string output;  // printed text, or the error / diagnostics
};

inline TreeRun run_tree(std::string_view source, std::vector<std::string> args = {}) {
    auto project = concrete_project_of(source);
    if (!project) return TreeRun{false, false, diagnostics_text(project.error())};
    auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, std::move(args));
    if (!result) {
        const auto& e = result.error();
        return TreeRun{true, false, e.message + " at " + std::to_string(e.line) + ":" + std::to_string(e.column)};
    }
    return TreeRun{true, true, std::move(result->output)};
}

}  // namespace quarn_test
