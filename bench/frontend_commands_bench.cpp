// The in-process paths of `quarn tokens` and `quarn ast` on generated code (tokenise through the
// front-end program, decode as the records arrive, write the output through a fixed buffer), and
// the conversion of long float literals, whose cost must grow linearly with their length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "frontend/decimal64.hpp"
#include "quarn_ast/text.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace {

const std::filesystem::path kProgram = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend";
const std::filesystem::path kManifest = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend.json";

std::string code_of_size(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "enum Shape" + n + ":\n    Circle(i64)\n    Rect(i64, i64)\n\n"
               "fn area" + n + "(shape: Shape" + n + ") -> i64:\n    match shape:\n"
               "        case Shape" + n + ".Circle(r):\n            return 3 * r * r\n"
               "        case _:\n            return 0\n\n"
               "fn sum" + n + "(n: i64) -> i64:\n    let total: i64 = 0\n    let k: i64 = 1\n"
               "    while k <= n:\n        total = total + area" + n + "(Shape" + n + ".Rect(k, 2)) * k\n"
               "        k = k + 1\n    return total\n\nlet s" + n + " = sum" + n + "(" + n + ")\n";
    }
    return out;
}

// Discards the output, as a reader would not slow the command down.
void discard(std::string_view piece) { benchmark::DoNotOptimize(piece.data()); }

void BM_TokensCommandPath(benchmark::State& state) {
    const quarn_frontend::FrontendConfig config{kProgram, kManifest};
    const std::string source = code_of_size(static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        // As `quarn tokens` does: the checked records are printed without a token vector.
        auto records = quarn_frontend::tokenize_records_with_config(source, config);
        if (!records) {
            state.SkipWithError(records.error().display().c_str());
            return;
        }
        std::string out;
        records->for_each([&out](const quarn_frontend::protocol::TokenRecords::Record& record) {
            out += std::to_string(record.line);
            quarn_lexer::append_display(out, quarn_frontend::protocol::TokenRecords::kind_of(record));
            if (out.size() >= 65536) {
                discard(out);
                out.clear();
            }
        });
        discard(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TokensCommandPath)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_AstCommandPath(benchmark::State& state) {
    const quarn_frontend::FrontendConfig config{kProgram, kManifest};
    const std::string source = code_of_size(static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        auto tokens = quarn_frontend::tokenize_with_config(source, config);
        if (!tokens) {
            state.SkipWithError(tokens.error().display().c_str());
            return;
        }
        auto program = quarn_parser::parse_program(std::move(*tokens));
        if (!program) {
            state.SkipWithError(program.error().message.c_str());
            return;
        }
        quarn_ast::write_dump(*program, "\n", discard);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_AstCommandPath)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

// One literal of `range` KiB of digits (16 MiB at the top), in the front-end program's
// conversion: the time per byte stays flat as the literal grows.
void BM_OneLongFloatLiteral(benchmark::State& state) {
    const std::size_t digits = static_cast<std::size_t>(state.range(0)) << 10;
    std::string literal = "1.";
    for (std::size_t i = 0; i < digits; ++i) literal += static_cast<char>('0' + (i * 7 + 3) % 10);
    std::vector<std::uint32_t> scratch(6 * (literal.size() + 64));
    for (auto _ : state) {
        auto result = quarn_frontend_program::decimal_to_binary64(reinterpret_cast<const std::uint8_t*>(literal.data()),
                                                                  0, 1, digits, scratch.data());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * literal.size()));
}
BENCHMARK(BM_OneLongFloatLiteral)->Arg(1)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

// Many 10,000-digit literals through the whole front-end program and through the reference
// lexer: linear in the source's size.
std::string many_long_literals(std::size_t bytes) {
    std::string line = "let x = 3.";
    for (std::size_t i = 0; i < 10000; ++i) line += static_cast<char>('0' + (i * 7 + 3) % 10);
    line += "\n";
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
}

void BM_ManyLongLiteralsThroughTheProgram(benchmark::State& state) {
    const quarn_frontend::FrontendConfig config{kProgram, kManifest};
    const std::string source = many_long_literals(static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        auto tokens = quarn_frontend::tokenize_with_config(source, config);
        if (!tokens) state.SkipWithError(tokens.error().display().c_str());
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ManyLongLiteralsThroughTheProgram)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_ManyLongLiteralsThroughTheReferenceLexer(benchmark::State& state) {
    const std::string source = many_long_literals(static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) benchmark::DoNotOptimize(quarn_lexer::tokenize(source));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ManyLongLiteralsThroughTheReferenceLexer)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
