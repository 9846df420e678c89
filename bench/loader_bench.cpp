// Loading a project from disk: one front-end child process per module dominates, so the figure
// per module is the thing to watch. Import collection is measured on its own as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarn_hir/modules/source.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary project of `count` modules m0000 ... each importing the next, with a few
// declarations per module; removed at the end.
class ChainProject {
public:
    explicit ChainProject(int count) {
        std::string pattern = (fs::temp_directory_path() / "quarn-loader-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        for (int i = 0; i < count; ++i) {
            std::string text;
            if (i + 1 < count) text += "import " + name(i + 1) + " as next\n";
            text += "import std.math as math\n"
                    "pub fn f" + std::to_string(i) + "(x: int) -> int:\n"
                    "    if x > 0:\n"
                    "        return math.max(x, " + std::to_string(i) + ")\n"
                    "    return 0\n"
                    "pub let value = " + std::to_string(i) + "\n";
            std::ofstream(dir_ / (name(i) + ".qrn")) << text;
        }
    }
    ~ChainProject() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path root() const { return dir_ / (name(0) + ".qrn"); }

private:
    static std::string name(int i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "m%04d", i);
        return buf;
    }
    fs::path dir_;
};

void BM_LoadSourceProjectChain(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    ChainProject project(count);
    for (auto _ : state) {
        auto loaded = quarn_hir::source::load_source_project(project.root());
        if (!loaded) {
            state.SkipWithError(loaded.error().front().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded->modules.data());
    }
    state.counters["modules"] = count;
    state.counters["per_module"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * count,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadSourceProjectChain)->Arg(16)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Import collection over a module of many functions, each hiding imports in nested bodies.
void BM_CollectImports(benchmark::State& state) {
    std::vector<quarn_ast::Stmt> statements;
    for (int i = 0; i < 10000; ++i) {
        quarn_ast::IfStmt branch;
        branch.then_body.push_back(quarn_ast::ImportStmt{"lib.a", "a", {2, 5}});
        branch.else_body.emplace();
        branch.else_body->push_back(quarn_ast::ImportStmt{"lib.b", "b", {4, 5}});
        quarn_ast::FnDefStmt function;
        function.name = "f";
        function.body.push_back(std::move(branch));
        statements.push_back(std::move(function));
    }
    for (auto _ : state) {
        auto sites = quarn_hir::source::collect_imports(statements);
        benchmark::DoNotOptimize(sites.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_CollectImports)->Unit(benchmark::kMicrosecond);

}  // namespace
