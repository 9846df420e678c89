// Throughput of the parser on the token vector of a source of about 1 MiB, made by repeating the
// parser's data files (every statement, declaration and expression form). Lexing and copying the
// token vector happen outside the timed region.
#include <benchmark/benchmark.h>

#include <string>

#include "parser_corpus.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

void BM_ParseProgram(benchmark::State& state) {
    const std::string source = quarn_bench::parser_corpus_source();
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        state.SkipWithError(("corpus does not lex: " + tokens.error().message).c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<quarn_lexer::Token> copy = *tokens;
        state.ResumeTiming();
        auto program = quarn_parser::parse_program(std::move(copy));
        if (!program) {
            state.SkipWithError(("corpus does not parse: " + program.error().message).c_str());
            return;
        }
        benchmark::DoNotOptimize(program->stmts.data());
        state.PauseTiming();
        program = {};  // destruction is not parsing
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(state.iterations() * tokens->size()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseProgram)->Unit(benchmark::kMillisecond);

}  // namespace
