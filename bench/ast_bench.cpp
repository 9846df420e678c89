// Cost of the syntax tree's whole-tree operations on the program parsed from about 1 MiB of
// source (the parser's data files repeated): the multi-line dump the `ast` command prints, the
// one-line debug text later stages hash, and the deep copy the loader and merging take.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "parser_corpus.hpp"
#include "quarn_ast/text.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

// Either program is set or error says which step failed. source_bytes is filled before lexing, so
// it is set in both cases.
struct Corpus {
    std::size_t source_bytes = 0;
    std::optional<quarn_ast::Program> program;
    std::string error;
};

const Corpus& corpus() {
    // The static initialiser runs once, on the first call, so the benchmarks here share one parsed
    // program and must only read it.
    static const Corpus c = [] {
        Corpus out;
        const std::string text = quarn_bench::parser_corpus_source();
        out.source_bytes = text.size();
        auto tokens = quarn_lexer::tokenize(text);
        if (!tokens) {
            out.error = "corpus does not lex: " + tokens.error().message;
            return out;
        }
        auto program = quarn_parser::parse_program(std::move(*tokens));
        if (!program) {
            out.error = "corpus does not parse: " + program.error().message;
            return out;
        }
        out.program = std::move(*program);
        return out;
    }();
    return c;
}

// Times op on the shared program. op returns the size of the text it produced, which is reported
// as a counter.
template <class F>
void run(benchmark::State& state, F&& op) {
    const Corpus& c = corpus();
    // Without a program the benchmark is skipped before its loop starts, so op never dereferences
    // an empty optional.
    if (!c.program) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        out_bytes = op(*c.program);
    }
    // The rate counts source bytes, not output bytes, which keeps the dump, the debug text and the
    // copy comparable although their outputs differ in size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.source_bytes));
    state.counters["output_bytes"] = static_cast<double>(out_bytes);
}

void BM_AstDump(benchmark::State& state) {
    run(state, [](const quarn_ast::Program& p) {
        const std::string text = quarn_ast::dump(p);
        benchmark::DoNotOptimize(text.data());
        return text.size();
    });
}
BENCHMARK(BM_AstDump)->Unit(benchmark::kMillisecond);

void BM_AstDebugText(benchmark::State& state) {
    run(state, [](const quarn_ast::Program& p) {
        const std::string text = quarn_ast::debug_text(p);
        benchmark::DoNotOptimize(text.data());
        return text.size();
    });
}
BENCHMARK(BM_AstDebugText)->Unit(benchmark::kMillisecond);

void BM_AstDeepCopy(benchmark::State& state) {
    run(state, [](const quarn_ast::Program& p) {
        // The copy is local to the lambda, so each iteration pays for destroying the tree as well
        // as for cloning it.
        const quarn_ast::Program copy = quarn_ast::clone(p);
        benchmark::DoNotOptimize(copy.stmts.data());
        // A copy produces no text, so output_bytes reads 0 for this benchmark.
        return std::size_t{0};
    });
}
BENCHMARK(BM_AstDeepCopy)->Unit(benchmark::kMillisecond);

}  // namespace
