// `quarn bench`: times every benchmark program under "benchmarks" on the tree interpreter and
// the bytecode VM, or compares the VM with a Python twin of each benchmark.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_cli/terminal.hpp"

namespace quarn {

enum class BenchEngine { Tree, Vm };

// "tree" or "vm", as the table names the engine.
std::string_view bench_engine_name(BenchEngine engine);

// The options of `bench`: no engine means both, tree first.
struct BenchOptions {
    std::optional<BenchEngine> engine;
    bool compare_python = false;
};

// The words after `bench`; nothing for a usage error.
std::optional<BenchOptions> parse_bench_options(const std::vector<std::string>& words);

// Milliseconds spent running the program at `path` (loading, analysis and monomorphisation
// happen before the clock starts; on the VM the bytecode compilation is timed too). The
// program's output is dropped. NaN when the program does not build, when the VM cannot compile
// it, or when its run fails: its diagnostics, or its error drawn as `run` draws it, are then on
// standard error.
double run_benchmark(const std::filesystem::path& path, bool vm);

// The benchmarks under `directory`, without those under `directory`/native, sorted by path
// component by component.
std::expected<std::vector<std::filesystem::path>, TerminalText> collect_benchmarks(
    const std::filesystem::path& directory);

// "%.2f", except that NaN is written "NaN" (and infinities "inf" / "-inf").
std::string fixed2(double value);

// One line of the timing table and of the comparison table, line break included. The name is
// shown as given: the caller has made it printable.
std::string timing_header();
std::string timing_row(std::string_view name, std::string_view engine, double milliseconds);
std::string comparison_header();
std::string comparison_row(std::string_view name, double python_ms, double vm_ms);

// Python time over VM time; 0 when the VM time is 0 or not a number.
double bench_ratio(double python_ms, double vm_ms);

// A twin's standard output (already trimmed) read as milliseconds: an optional sign, digits
// with an optional fraction, an optional exponent. The error is the reason: "cannot parse float
// from empty string" or "invalid float literal".
std::expected<double, std::string> parse_python_time(std::string_view text);

// The `bench` command; the process status.
int cmd_bench(const BenchOptions& options);

}  // namespace quarn
