// The whole front-end round trip (request frame, child process, response decoding) next to the
// in-process reference lexer, on the same multi-MiB source.
#include <benchmark/benchmark.h>

#include <string>

#include "quarn_frontend/client.hpp"

namespace {

// Times two tokenizers over one shared source text, so that their byte rates can be compared
// directly. The text is built on the first call and handed out by reference afterwards. Each
// benchmark fetches it before its loop, which keeps the building untimed, then tokenizes the whole
// text once per iteration and reports text size times iterations as bytes processed.
const std::string& roundtrip_source() {
    static const std::string source = [] {
        const std::string unit =
            "fn checksum(data: ptr[u8], len: usize) -> u32:\n"
            "    let total: u32 = 0\n"
            "    let i: usize = 0\n"
            "    while i < len:\n"
            "        total = (total << 5) ^ (data[i] as u32) + 0x9E37\n"
            "        i = i + 1\n"
            "    return total\n"
            "\n"
            "struct Packet:\n"
            "    id: i64\n"
            "    name: str\n"
            "\n"
            "let scale = 2.5e3\n"
            "print(\"packet {scale} done\\n\")\n";
        // Whole units are appended until the size reaches 4 MiB, so the text ends on a complete
        // statement and overshoots by less than one unit.
        std::string text;
        while (text.size() < 4 * 1024 * 1024) text += unit;
        return text;
    }();
    return source;
}

void BM_FrontendRoundTrip(benchmark::State& state) {
    const std::string& source = roundtrip_source();
    for (auto _ : state) {
        auto tokens = quarn_frontend::tokenize(source);
        if (!tokens) {
            // SkipWithError marks the run as failed but does not leave the loop; the break keeps
            // the failed result from being dereferenced below.
            state.SkipWithError(tokens.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(tokens->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
// Wall time sets the rate, because CPU time spent in a child process is not counted in this
// process's own CPU time.
BENCHMARK(BM_FrontendRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceLexerSameSource(benchmark::State& state) {
    const std::string& source = roundtrip_source();
    for (auto _ : state) {
        auto tokens = quarn_frontend::stage0_tokenize(source);
        if (!tokens) {
            state.SkipWithError(tokens.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(tokens->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ReferenceLexerSameSource)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
