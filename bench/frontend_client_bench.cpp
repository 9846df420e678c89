// Cost of one front-end request and of its parts: the identity check (manifest read and parse,
// hashing the program file), and the whole round trip (check, process start, frame, response,
// decode) for a small and a larger source. Uses the program built in the binary directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "quarn_frontend/client.hpp"
#include "quarn_frontend/manifest.hpp"

namespace {

// QUARN_BIN_DIR is a macro that the build must define as a string literal; without it the file
// does not compile.
const std::filesystem::path kProgram = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend";
const std::filesystem::path kManifest = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend.json";

// On false the benchmark is already marked as skipped, so the caller only has to return before
// entering its loop. Both files must exist, as the configuration names the two together.
bool have_program(benchmark::State& state) {
    if (std::filesystem::exists(kProgram) && std::filesystem::exists(kManifest)) return true;
    state.SkipWithError("the front-end program is not built");
    return false;
}

// `lines` counts functions, and each adds three lines of text: an argument of 10000 gives 30,000
// source lines. The index in the name keeps the functions distinct.
std::string source_of_lines(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        out += "fn f" + std::to_string(i) + "(a: i64, b: i64) -> i64:\n    let s = \"text\"\n    return a * " +
               std::to_string(i) + " + b\n";
    }
    return out;
}

void BM_ManifestParse(benchmark::State& state) {
    // The manifest is held in memory, so this times parsing alone, without the file read that
    // BM_ResolveAndValidate includes.
    const std::string text = R"({"schema": "quarn-frontend-manifest-v1", "quarn_version": "13.5.0",
 "host_triple": "x86_64-unknown-linux-gnu", "executable": "quarn-frontend",
 "executable_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
 "source_protocol": "QRNSRC1", "token_protocol": "QRNTOK1", "bootstrap_tag": "v13.5.0",
 "bootstrap_commit": "5f0c6b2e8a9d4c1b7e3f2a6d9c0b8e7f1a2d3c4b",
 "source_sha256": {"decimal64": "00", "lexer": "00", "platform": "00", "unicode": "00"}})";
    for (auto _ : state) benchmark::DoNotOptimize(quarn_frontend::manifest::parse(text));
}
BENCHMARK(BM_ManifestParse);

void BM_ResolveAndValidate(benchmark::State& state) {
    if (!have_program(state)) return;
    // The configuration holds just the two paths and is built once; resolving and validating them
    // is repeated in each iteration.
    const quarn_frontend::FrontendConfig config{kProgram, kManifest};
    for (auto _ : state) {
        auto resolved = quarn_frontend::resolve_and_validate(config);
        if (!resolved) state.SkipWithError(resolved.error().display().c_str());
        benchmark::DoNotOptimize(resolved);
    }
}
BENCHMARK(BM_ResolveAndValidate)->Unit(benchmark::kMicrosecond);

void BM_TokenizeRequest(benchmark::State& state) {
    if (!have_program(state)) return;
    const quarn_frontend::FrontendConfig config{kProgram, kManifest};
    // The source is built before timing starts, so the loop measures requests and not string
    // building.
    const std::string source = source_of_lines(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto tokens = quarn_frontend::tokenize_with_config(source, config);
        if (!tokens) state.SkipWithError(tokens.error().display().c_str());
        benchmark::DoNotOptimize(tokens);
    }
    // The rate counts source bytes sent, not the size of the response.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(source.size()));
}
// The one-function source shows mostly the fixed cost of a request; the large one shows the cost
// that grows with the text.
BENCHMARK(BM_TokenizeRequest)->Arg(1)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
