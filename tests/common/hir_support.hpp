// Test support for the analysis: a source text becomes a checked program or diagnostics in this
// process (reference lexer, parser, comptime expansion, `analyze`), and the data-file cases of
// tests/data/analysis run through one helper.
//
// Data-file convention: a case is a `.qrn` source whose leading comment lines may choose the
// profile and the data layout,
//     # profile: I686None
//     # layout: 8            (all four fields; or "pointer/pointer_align/usize/usize_align")
// (defaults: Hosted, 4/4/4/4). Its expected `.out` file beside it holds the "HIR v12" dump, or the
// sorted diagnostics in their text form, one per line. QUARN_UPDATE_GOLDEN=1 rewrites the
// expected files instead of comparing (review the diff before committing).
//
// Comptime blocks that call emit_source still start the front-end program for the generated
// text, as expansion always does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"
#include "tests/common/test_support.hpp"

namespace quarn_test {

struct AnalysisSetup {
    quarn_hir::Profile profile = quarn_hir::Profile::Hosted;
    quarn_hir::TargetDataLayout layout = quarn_hir::kHostedDataLayout;
};

inline std::optional<quarn_hir::Profile> profile_named(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(quarn_hir::Profile::X86_64User); ++i) {
        const auto profile = static_cast<quarn_hir::Profile>(i);
        if (quarn_hir::name(profile) == name) return profile;
    }
    return std::nullopt;
}

// "8" (all four fields) or "4/4/8/8".
inline std::optional<quarn_hir::TargetDataLayout> layout_named(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        numbers.push_back(static_cast<std::uint32_t>(std::stoul(std::string(part))));
        start = slash + 1;
    }
    if (numbers.size() == 1) return quarn_hir::TargetDataLayout{numbers[0], numbers[0], numbers[0], numbers[0]};
    if (numbers.size() == 4) return quarn_hir::TargetDataLayout{numbers[0], numbers[1], numbers[2], numbers[3]};
    return std::nullopt;
}

// The setup chosen by the leading comment lines of `source`; an unknown profile or a malformed
// layout fails the test.
inline AnalysisSetup setup_from_header(std::string_view source) {
    AnalysisSetup setup;
    std::size_t pos = 0;
    while (pos < source.size() && source[pos] == '#') {
        const std::size_t end = std::min(source.find('\n', pos), source.size());
        std::string_view line = source.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view kProfile = "# profile: ";
        constexpr std::string_view kLayout = "# layout: ";
        if (line.starts_with(kProfile)) {
            const auto profile = profile_named(line.substr(kProfile.size()));
            if (profile) setup.profile = *profile;
            else ADD_FAILURE() << "unknown profile in `" << line << "`";
        } else if (line.starts_with(kLayout)) {
            const auto layout = layout_named(line.substr(kLayout.size()));
            if (layout) setup.layout = *layout;
            else ADD_FAILURE() << "malformed layout in `" << line << "`";
        }
        pos = end + 1;
    }
    return setup;
}

// The statements of `source` after lexing, parsing and comptime expansion, or the one failure as
// a diagnostic (E_LEX, E_PARSE, or the expansion's own).
inline std::expected<quarn_ast::Program, std::vector<quarn_hir::Diagnostic>> parse_source(std::string_view source) {
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        const auto& e = tokens.error();
        return std::unexpected(std::vector<quarn_hir::Diagnostic>{
            quarn_hir::make_diagnostic("E_LEX", quarn_ast::Span{e.line, e.column}, e.message)});
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        const auto& e = program.error();
        return std::unexpected(std::vector<quarn_hir::Diagnostic>{
            quarn_hir::make_diagnostic("E_PARSE", quarn_ast::Span{e.line, e.col}, e.message)});
    }
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(program->stmts));
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    return quarn_ast::Program{std::move(*expanded)};
}

// The checked program of `source`, or its diagnostics.
inline quarn_hir::AnalysisResult analyze_source(std::string_view source, const AnalysisSetup& setup = {}) {
    auto program = parse_source(source);
    if (!program) return std::unexpected(std::move(program.error()));
    return quarn_hir::analyze(*program, setup.profile, setup.layout);
}

// The dump, or the diagnostics' text forms one per line.
inline std::string analysis_text(const quarn_hir::AnalysisResult& result) {
    if (result) return result->dump();
    std::string out;
    for (const auto& d : result.error()) {
        out += quarn_hir::to_string(d);
        out += '\n';
    }
    return out;
}

// The diagnostics of `source` in their text form; a source that analyses cleanly fails the test.
inline std::vector<std::string> diagnostics_of(std::string_view source, const AnalysisSetup& setup = {}) {
    const auto result = analyze_source(source, setup);
    std::vector<std::string> lines;
    if (result) {
        ADD_FAILURE() << "expected diagnostics, got a checked program";
        return lines;
    }
    for (const auto& d : result.error()) lines.push_back(quarn_hir::to_string(d));
    return lines;
}

// The `.qrn` files of `relative_dir` (relative to the source tree), sorted by path.
inline std::vector<std::filesystem::path> qrn_cases(const std::filesystem::path& relative_dir) {
    std::vector<std::filesystem::path> sources;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUARN_SOURCE_DIR) / relative_dir)) {
        if (entry.path().extension() == ".qrn") sources.push_back(entry.path());
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

// Runs every `.qrn` case of `dir` (relative to the source tree) against its `.out` file.
inline void run_analysis_cases(const std::filesystem::path& relative_dir) {
    namespace fs = std::filesystem;
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    const std::vector<fs::path> sources = qrn_cases(relative_dir);
    ASSERT_FALSE(sources.empty()) << "no .qrn files in " << relative_dir;
    for (const fs::path& source_path : sources) {
        SCOPED_TRACE(source_path.filename().string());
        const std::string source = read_fixture(source_path);
        const std::string actual = analysis_text(analyze_source(source, setup_from_header(source)));
        fs::path expected_path = source_path;
        expected_path.replace_extension(".out");
        if (update) {
            std::ofstream(expected_path, std::ios::binary) << actual;
            continue;
        }
        ASSERT_TRUE(fs::exists(expected_path)) << expected_path << " is missing (QUARN_UPDATE_GOLDEN=1 writes it)";
        EXPECT_EQ(actual, read_fixture(expected_path));
    }
}

}  // namespace quarn_test
