/*
 * Times the programs under "benchmarks" and prints the results as a table. The command collects
 * the paths first, then gives them to one of two tables: one row per program and engine, or one
 * row per program with its Python twin beside the VM. Both tables get their engine times from the
 * same timing function and write each row once its measurement is done. A program that fails to
 * build or run yields NaN and the table goes on, while a missing Python or a failing twin ends the
 * comparison with status 1. The formatting and parsing helpers work on their arguments alone and
 * share no state.
 */
#include "quarn_cli/bench_runner.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "quarn_cli/commands.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_cli/test_runner.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_vm/machine.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

// A relative path, so the command has to be started from the folder that holds "benchmarks". The
// comparison also relies on collected paths starting with exactly this text.
const fs::path kBenchDirectory = "benchmarks";

// Most bytes kept of a Python child's standard output and standard error.
constexpr std::size_t kPythonCaptureBound = std::size_t{1} << 20;

// "BenchError: " and the report, whose texts from outside (paths, a child's output) were escaped
// as they were put in.
int bench_error(TerminalText report) {
    write_text(stderr, TerminalText().own("BenchError: ").then(std::move(report)).end_line());
    return 1;
}

// For reports made wholly of the program's own words; a report that quotes a path or a child's
// output is built piece by piece and goes to the overload above.
int bench_error(std::string_view words) { return bench_error(TerminalText().own(words)); }

// `text` padded with spaces to `width` characters (Unicode scalar values), on the right or the
// left; a longer text is kept whole.
std::string pad(std::string_view text, std::size_t width, bool left_align) {
    const std::size_t length = quarn_support::utf8_length(text);
    // This return also protects the subtraction below, which is unsigned and would wrap for a text
    // longer than the width. With width 10, "vm" gets 8 spaces.
    if (length >= width) return std::string(text);
    const std::string spaces(width - length, ' ');
    return left_align ? std::string(text) + spaces : spaces + std::string(text);
}

// Whether `path`, collected under `directory`, lies under its folder "native".
bool is_native_benchmark(const fs::path& directory, const fs::path& path) {
    // For "benchmarks/native/a" the relative path is "native/a", whose first component decides. A
    // folder "native" deeper down, as in "benchmarks/x/native/a", does not count. The relative
    // path is empty when none can be formed, and its first component must not be read then.
    const fs::path relative = path.lexically_relative(directory);
    return !relative.empty() && *relative.begin() == "native";
}

// The name a row shows: the file name without its extension, escaped and cut as any quoted piece.
std::string benchmark_name(const fs::path& path) { return quarn_support::quoted_text(path.stem().native()); }

// Whether `program --version` starts and ends with status 0.
bool python_usable(const std::string& program) {
    quarn_support::ProcessSpec spec;
    spec.program = program;
    spec.search_path = true;
    spec.args = {"--version"};
    auto result = quarn_support::run_process(spec);
    // A program that cannot be started gives no result, and that counts as unusable just like a
    // non-zero status.
    return result && result->status.success();
}

// Tries the names in order and takes the first that answers, so "py" is started only when "python"
// is unusable.
std::optional<std::string> choose_python() {
    for (const char* candidate : {"python", "py"}) {
        if (python_usable(candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

// The twin's time in milliseconds, or the report that stops the comparison.
std::expected<double, TerminalText> run_python_twin(const std::string& python, const fs::path& twin) {
    std::error_code error;
    // The error code overload does not throw; a path that cannot be examined is reported as not
    // found too.
    if (!fs::exists(twin, error)) {
        return std::unexpected(TerminalText().own("python benchmark not found: ").path(twin));
    }
    quarn_support::ProcessSpec spec;
    spec.program = python;
    spec.search_path = true;
    spec.args = {twin.string()};
    spec.stdout_bound = kPythonCaptureBound;
    spec.stderr_bound = kPythonCaptureBound;
    auto result = quarn_support::run_process(spec);
    if (!result) {
        return std::unexpected(TerminalText()
                                   .own("failed to run python benchmark `")
                                   .path(twin)
                                   .own("`: ")
                                   .text(quarn_support::os_error_text(result.error().error)));
    }
    // The status is checked before the output is read, so a number printed by a twin that then
    // failed is never used.
    if (!result->status.success()) {
        const std::string err = quarn_support::utf8_lossy(result->err.bytes);
        // Its standard error, line feeds included, stays on the report's one line.
        return std::unexpected(TerminalText()
                                   .own("python benchmark `")
                                   .path(twin)
                                   .own("` failed: ")
                                   .text(quarn_support::trim_whitespace(err)));
    }
    const std::string out = quarn_support::utf8_lossy(result->out.bytes);
    // The parser accepts no surrounding space, so the line break that print adds has to go first:
    // "12.5\n" becomes "12.5". The result is a view into `out`, which must stay alive until the
    // report below is built.
    const std::string_view trimmed = quarn_support::trim_whitespace(out);
    auto time = parse_python_time(trimmed);
    if (!time) {
        return std::unexpected(
            TerminalText().own("invalid python benchmark output `").quoted(trimmed).own("`: ").own(time.error()));
    }
    return *time;
}

// The status is 0 even when rows show NaN, because a failed program does not stop the others.
int timing_table(const std::vector<fs::path>& benchmarks, std::optional<BenchEngine> only) {
    write_text(stdout, TerminalText().own(timing_header()));
    for (const fs::path& path : benchmarks) {
        const std::string name = benchmark_name(path);
        for (BenchEngine engine : {BenchEngine::Tree, BenchEngine::Vm}) {
            if (only && *only != engine) continue;
            // The project is built anew for each engine, since the timing function takes a path
            // and keeps nothing between calls.
            const double ms = run_benchmark(path, engine == BenchEngine::Vm);
            write_text(stdout, TerminalText().own(timing_row(name, bench_engine_name(engine), ms)));
        }
    }
    return 0;
}

int comparison_table(std::vector<fs::path> benchmarks) {
    // Keeps only files directly in the benchmark folder: "benchmarks/a/b" has the parent
    // "benchmarks/a" and is dropped. Twins are looked up by stem in one flat folder, so programs
    // from subfolders could not be told apart there.
    std::erase_if(benchmarks, [](const fs::path& path) { return path.parent_path() != kBenchDirectory; });
    // Python is looked for before the header is written, so that its absence leaves no empty table
    // on standard output.
    const auto python = choose_python();
    if (!python) return bench_error("python executable not found");
    write_text(stdout, TerminalText().own(comparison_header()));
    for (const fs::path& path : benchmarks) {
        const std::string name = benchmark_name(path);
        auto python_ms = run_python_twin(*python, kBenchDirectory / "python" / (path.stem().string() + ".py"));
        // Rows already written stay on standard output when a later twin stops the comparison.
        if (!python_ms) return bench_error(std::move(python_ms.error()));
        const double vm_ms = run_benchmark(path, true);
        write_text(stdout, TerminalText().own(comparison_row(name, *python_ms, vm_ms)));
    }
    return 0;
}

}  // namespace

std::string_view bench_engine_name(BenchEngine engine) { return engine == BenchEngine::Tree ? "tree" : "vm"; }

std::optional<BenchOptions> parse_bench_options(const std::vector<std::string>& words) {
    BenchOptions options;
    for (std::size_t at = 0; at < words.size(); ++at) {
        // The next word is read as a value only if there is one; a trailing "--engine" falls
        // through to the last branch and is a usage error.
        if (words[at] == "--compare-python") {
            options.compare_python = true;
        } else if (words[at] == "--engine" && at + 1 < words.size()) {
            const std::string& value = words[++at];
            if (value == "tree") {
                options.engine = BenchEngine::Tree;
            } else if (value == "vm") {
                options.engine = BenchEngine::Vm;
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

double run_benchmark(const fs::path& path, bool vm) {
    // Building the program is not part of the measurement.
    const std::string source = path.string();
    auto project = concrete_project(source, quarn_hir::Profile::Hosted);
    if (!project) return std::nan("");
    // Where the run failed, if it did: a failing program has no time to show.
    struct Failure {
        std::string message;
        std::uint64_t line = 0;
        std::uint64_t column = 0;
    };
    std::optional<Failure> failure;
    // A steady clock never runs backwards, so a change of the system time cannot distort or negate
    // the result.
    const auto start = std::chrono::steady_clock::now();
    if (vm) {
        // Both the bytecode and the run's result live inside this branch, so releasing them falls
        // within the measured time as well.
        auto bytecode = vm_bytecode(*project);
        if (!bytecode) {
            // Only the message is moved out; the line and column are separate members and can
            // still be read afterwards.
            failure = Failure{std::move(bytecode.error().message), bytecode.error().line, bytecode.error().column};
        } else if (auto ran = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, {}); !ran) {
            failure = Failure{std::move(ran.error().message), ran.error().line, ran.error().column};
        }
    } else if (auto ran = quarn_interp::concrete::execute_concrete_project_with_args(*project, {}); !ran) {
        failure = Failure{std::move(ran.error().message), ran.error().line, ran.error().column};
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (failure) {
        // Drawn as `run` draws it, after the clock has stopped.
        print_runtime_error(source, failure->message, failure->line, failure->column);
        return std::nan("");
    }
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

std::expected<std::vector<fs::path>, TerminalText> collect_benchmarks(const fs::path& directory) {
    std::vector<fs::path> benchmarks;
    if (auto collected = collect_tests(directory, benchmarks); !collected) return std::unexpected(collected.error());
    // Must compare against the same `directory` the paths were collected under, or the relative
    // path would not start at "native".
    std::erase_if(benchmarks, [&](const fs::path& path) { return is_native_benchmark(directory, path); });
    sort_test_paths(benchmarks);
    return benchmarks;
}

std::string fixed2(double value) {
    // NaN and infinity are handled by hand because the text printf gives them varies between
    // platforms.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The longest finite value has 309 digits before the point; with a sign, the point, two
    // decimals and the terminator that is 314 bytes, so nothing is cut.
    char buffer[400];
    const int written = std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return std::string(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
}

std::string timing_header() {
    return pad("Benchmark", 20, true) + " " + pad("Engine", 10, true) + " " + pad("Time (ms)", 12, false) + "\n" +
           std::string(45, '-') + "\n";
}

// The number ends where the header's 12-wide column ends, and the unit follows to its right.
std::string timing_row(std::string_view name, std::string_view engine, double milliseconds) {
    return pad(name, 20, true) + " " + pad(engine, 10, true) + " " + pad(fixed2(milliseconds), 12, false) + " ms\n";
}

std::string comparison_header() {
    return pad("Benchmark", 20, true) + " " + pad("Python", 12, false) + " " + pad("Quarn VM", 12, false) + " " +
           pad("Ratio", 10, false) + "\n" + std::string(60, '-') + "\n";
}

// Each time takes 9 characters plus " ms", which fills the header's 12, and the ratio takes 9 plus
// "x", which fills its 10. Changing a width here means changing the header too.
std::string comparison_row(std::string_view name, double python_ms, double vm_ms) {
    return pad(name, 20, true) + " " + pad(fixed2(python_ms), 9, false) + " ms " + pad(fixed2(vm_ms), 9, false) +
           " ms " + pad(fixed2(bench_ratio(python_ms, vm_ms)), 9, false) + "x\n";
}

// A comparison with NaN is false, so a failed VM run takes the 0 branch and its row ends in
// "0.00x". Times of 30 and 12 give 2.5, shown as "2.50x".
double bench_ratio(double python_ms, double vm_ms) { return vm_ms > 0 ? python_ms / vm_ms : 0.0; }

std::expected<double, std::string> parse_python_time(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    const std::string invalid = "invalid float literal";
    std::size_t at = 0;
    if (text[at] == '+' || text[at] == '-') ++at;
    // Moves `at` past a run of digits and returns how many there were; zero is a valid answer that
    // the callers judge.
    auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - from;
    };
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    // Digits are counted on both sides of the point together, so "5." and ".5" pass while "." and
    // "-" do not. Words such as "nan" and "inf" stop here as well.
    if (mantissa == 0) return std::unexpected(invalid);
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (digits() == 0) return std::unexpected(invalid);
    }
    // Anything left over makes the whole text invalid, as in "12 ms" or "0x10", where reading
    // stops after the first digits.
    if (at != text.size()) return std::unexpected(invalid);
    // The form is checked; strtod reads it, giving infinity or zero beyond the range of binary64.
    // A time is finite and not negative: anything else is refused like a word that is no number.
    const std::string copy(text);
    // The copy supplies the terminating null that strtod needs and a view does not promise.
    const double value = std::strtod(copy.c_str(), nullptr);
    // The sign bit is tested rather than "less than zero", so "-0" is refused too; "1e400"
    // overflows to infinity and is refused by the first test.
    if (!std::isfinite(value) || std::signbit(value)) return std::unexpected(invalid);
    return value;
}

int cmd_bench(const BenchOptions& options) {
    std::error_code error;
    if (!fs::exists(kBenchDirectory, error)) return bench_error("benchmarks directory not found");
    auto benchmarks = collect_benchmarks(kBenchDirectory);
    if (!benchmarks) return bench_error(std::move(benchmarks.error()));
    // The comparison is between Python and the VM only, so a chosen engine has no effect on it.
    if (options.compare_python) return comparison_table(std::move(*benchmarks));
    return timing_table(*benchmarks, options.engine);
}

}  // namespace quarn
