// The road of `quarn check` on sources full of errors, read through the front-end program: load,
// analyse, then draw the report (the first diagnostics with a window of their line, the rest
// counted). Two shapes, each at growing sizes, so that the time per use shows whether the road is
// linear: one line of `a a a ...` (unknown names side by side) and a file of `print(a)` lines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarn_cli/locations.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/source.hpp"
#include "support/report_bounds.hpp"

namespace fs = std::filesystem;

namespace {

std::string one_line(std::size_t uses) {
    std::string text;
    for (std::size_t i = 0; i < uses; ++i) text += "a ";
    return text + '\n';
}

std::string many_lines(std::size_t uses) {
    std::string text;
    for (std::size_t i = 0; i < uses; ++i) text += "print(a)\n";
    return text;
}

// state.range(0): the number of uses of the unknown name.
void check_report(benchmark::State& state, std::string (*generate)(std::size_t)) {
    const std::size_t uses = static_cast<std::size_t>(state.range(0));
    const fs::path path = fs::temp_directory_path() / ("quarn-report-bench-" + std::to_string(::getpid()) + ".qrn");
    const std::string text = generate(uses);
    std::ofstream(path, std::ios::binary) << text;
    std::size_t diagnostics = 0;
    std::size_t report_bytes = 0;
    for (auto _ : state) {
        auto loaded = quarn_hir::source::load_source_project(path);
        if (!loaded) {
            state.SkipWithError("the source did not load");
            break;
        }
        auto analysed = quarn_hir::executable::analyze_project(*loaded, quarn_hir::Profile::Hosted,
                                                               quarn_hir::kHostedDataLayout);
        if (analysed) {
            state.SkipWithError("the source was accepted");
            break;
        }
        // The report as `quarn check` draws it, kept in memory instead of written.
        const auto& list = analysed.error();
        const quarn::ProjectSources sources{path.string(), text, {{path.string(), text}}, std::nullopt};
        std::string report;
        for (std::size_t i = 0; i < std::min(list.size(), quarn_support::kShownDiagnosticLimit); ++i) {
            const auto at = quarn::locate(sources, list[i].span, list[i].message);
            report += quarn::render_error(list[i].code, at.message, at.line, at.column, at.path, at.text);
        }
        if (list.size() > quarn_support::kShownDiagnosticLimit) {
            report += quarn_support::more_diagnostics_line(list.size() - quarn_support::kShownDiagnosticLimit);
        }
        diagnostics = list.size();
        report_bytes = report.size();
        benchmark::DoNotOptimize(report);
    }
    fs::remove(path);
    state.counters["source_bytes"] = static_cast<double>(text.size());
    state.counters["diagnostics"] = static_cast<double>(diagnostics);
    state.counters["report_bytes"] = static_cast<double>(report_bytes);
    state.counters["uses_per_second"] =
        benchmark::Counter(static_cast<double>(uses), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CheckReportOneLine(benchmark::State& state) { check_report(state, one_line); }
void BM_CheckReportManyLines(benchmark::State& state) { check_report(state, many_lines); }

BENCHMARK(BM_CheckReportOneLine)->Arg(5000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckReportManyLines)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
