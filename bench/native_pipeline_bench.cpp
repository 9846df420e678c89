// The whole x86-64 native pipeline on one generated source file: loading (through the front-end
// program), analysis, monomorphisation, the entry check, lowering, selection and the Linux link
// route with its four links, as `quarn build` runs them for x86_64-quarn-linux.
//
// The program is about 10,000 lines in one module: 900 functions of integer locals, a `while`
// loop with an `if`/`else`, and a call to the previous function, plus `main`. It is written once
// to a temporary file. The counter is source lines per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_native/mir/target.hpp"

namespace {

constexpr int kFunctions = 900;

struct GeneratedSource {
    std::filesystem::path directory;
    std::filesystem::path path;
    std::uint64_t lines = 0;

    GeneratedSource() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn_native_pipeline_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        directory = pattern;
        path = directory / "generated.qrn";
        std::string text;
        for (int n = 0; n < kFunctions; ++n) {
            const std::string name = "f" + std::to_string(n);
            text += "fn " + name + "(a: u64) -> u64:\n";
            text += "    let s: u64 = a\n";
            text += "    let i: u64 = 0\n";
            text += "    while i < 10:\n";
            text += "        if i % 2 == 0:\n";
            text += "            s = s + i * 3\n";
            text += "        else:\n";
            text += "            s = (s * 7 + i) % 1000003\n";
            text += "        i = i + 1\n";
            text += n == 0 ? "    return s\n" : "    return s + f" + std::to_string(n - 1) + "(s % 13)\n";
            text += "\n";
        }
        text += "pub fn main() -> i32:\n";
        text += "    return (f" + std::to_string(kFunctions - 1) + "(1) % 256) as i32\n";
        for (char c : text) lines += c == '\n';
        std::ofstream(path, std::ios::binary) << text;
    }
    ~GeneratedSource() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

const GeneratedSource& generated() {
    static const GeneratedSource source;
    return source;
}

void BM_NativePipelineLinux(benchmark::State& state) {
    const auto& source = generated();
    const auto target = *quarn_native::target::parse_target("x86_64-quarn-linux");
    const auto level = static_cast<std::uint8_t>(state.range(0));
    for (auto _ : state) {
        auto built = quarn_native::modern_native::compile_mir_source(source.path, target, level);
        if (!built) {
            state.SkipWithError(built.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(built->image.bytes.data());
    }
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(source.lines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["lines"] = static_cast<double>(source.lines);
}
BENCHMARK(BM_NativePipelineLinux)->ArgName("level")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
