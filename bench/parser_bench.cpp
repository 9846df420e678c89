// Throughput of the parser on the token vector of a source of about 1 MiB, made by repeating the
// parser's data files (every statement, declaration and expression form). Lexing and copying the
// token vector happen outside the timed region.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string corpus() {
    const std::filesystem::path dir = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/parser";
    std::string unit;
    for (const char* name : {"bindings.qrn", "control.qrn", "functions.qrn", "data_types.qrn", "expressions.qrn"}) {
        unit += read_file(dir / name);
    }
    std::string text;
    while (text.size() < (1u << 20) && !unit.empty()) {
        text += unit;
    }
    return text;
}

void BM_ParseProgram(benchmark::State& state) {
    const std::string source = corpus();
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
