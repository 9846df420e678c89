// Project merging on a generated project: 32 modules of 200 functions each, every function
// calling into the previous module through an import alias, building a structure, reading
// module-level lets and indexing a local. The project is parsed once; each iteration merges it
// (one copy of every statement, rewriting and shifting).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

using quarn_hir::ModuleId;
using quarn_hir::executable::ProjectInput;
using quarn_hir::executable::ProjectModuleInput;

// `functions` must be the same for all modules of a project, since the calls through `prev` assume
// that the previous module has the same function numbers.
std::string module_source(ModuleId id, int functions) {
    std::string out;
    if (id > 0) {
        out += "import m" + std::to_string(id - 1) + " as prev\n";
    }
    out += "import std.fs as fs\n";
    out += "struct Point:\n    x: int\n    y: int\n";
    // Every module declares these same names, as it does Point and f0 onwards, so the merge has to
    // keep equal names of different modules apart.
    out += "let limit = 10\nlet twice = limit * 2\n";
    for (int f = 0; f < functions; ++f) {
        std::string name = "f" + std::to_string(f);
        out += (f % 2 == 0 ? "pub fn " : "fn ") + name + "(a: int, xs: list[int]) -> int:\n";
        out += "    let p = Point(a, twice)\n";
        out += "    let total = p.x + xs[a] + limit\n";
        if (id > 0) {
            // Rounds down to an even number because only even functions are `pub`: both f4 and f5
            // call prev.f4.
            out += "    total = total + prev.f" + std::to_string(f - f % 2) + "(total, xs)\n";
        }
        out += "    if total > 100:\n        return fs.exists(\"x\")\n";
        out += "    return total\n";
    }
    out += "fn user_main() -> int:\n    return 0\n";
    return out;
}

ProjectInput generated_project(int modules, int functions) {
    ProjectInput input;
    for (int m = 0; m < modules; ++m) {
        const ModuleId id = static_cast<ModuleId>(m);
        auto tokens = quarn_lexer::tokenize(module_source(id, functions));
        // Broken generated text is a mistake in this benchmark, not a result to report, so setup
        // stops at once.
        if (!tokens) std::abort();
        auto program = quarn_parser::parse_program(std::move(*tokens));
        if (!program) std::abort();
        ProjectModuleInput module{id, "m" + std::to_string(m), std::move(program->stmts), {}};
        if (m > 0) {
            // The alias and target must match the import line written by module_source; module 0
            // has neither.
            module.imports.emplace_back("prev", id - 1);
        }
        input.modules.push_back(std::move(module));
    }
    // The last module is the root, since imports run downwards: with 32 modules, 31 reaches 30 and
    // so on to 0. `modules` must therefore be at least 1.
    input.root = static_cast<ModuleId>(modules - 1);
    return input;
}

void BM_ResolveProject(benchmark::State& state) {
    // Const, so each iteration merges the same unchanged input, and lexing and parsing stay
    // untimed.
    const ProjectInput input = generated_project(32, 200);
    std::size_t statements = 0;
    for (auto _ : state) {
        auto merged = quarn_hir::project::resolve_project_ast(input);
        if (!merged) {
            state.SkipWithError("merge failed");
            return;
        }
        statements = merged->program.stmts.size();
        benchmark::DoNotOptimize(merged);
    }
    state.counters["top_level_statements"] = static_cast<double>(statements);
    // An item is one top-level statement of the merged program, so the rate covers structs and
    // lets as well as the 6,400 generated functions.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(statements));
}
BENCHMARK(BM_ResolveProject)->Unit(benchmark::kMillisecond);

}  // namespace
