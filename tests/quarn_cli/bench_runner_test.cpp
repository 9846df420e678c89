// The benchmark runner's parts: its option words, the reading of a Python twin's output, the
// table lines and their widths, the ratio, the collection of benchmarks and the timing of one.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn_cli/bench_runner.hpp"

namespace fs = std::filesystem;

namespace {

// Exercises the benchmark runner from its text and number helpers up to real runs of small
// programs. The parsing and collecting functions return a result that may hold no value, so the
// tests assert has_value() before they dereference it. NaN stands for a benchmark without a time:
// run_benchmark returns it, and the row and ratio helpers are checked for how they show it. Tests
// that need files create a TempDir first and fill it with write(); the folder goes when that
// object leaves scope.
class TempDir {
public:
    // create_directory() returns false when the folder already exists, so the loop draws another
    // name until it has made a new one; other failures throw. The base is made canonical first, so
    // the paths built on it hold no symbolic links.
    TempDir() {
        std::random_device seed;
        const fs::path base = fs::canonical(fs::temp_directory_path());
        do {
            path_ = base / ("quarn_bench_" + std::to_string(seed()) + std::to_string(seed()));
        } while (!fs::create_directory(path_));
    }
    // The overload taking an error code is needed here: a failed removal that threw from a
    // destructor would end the whole test program.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The reference lives only as long as the TempDir, so tests keep the object in a named
    // variable.
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Missing parent folders are created and existing ones accepted, so several files can go into one
// folder. Binary mode keeps the bytes as given.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using quarn::BenchEngine;

// No words at all is valid and leaves the engine unset, which differs from choosing one. For "vm"
// followed by "tree" the result is Tree, and repeating the comparison flag changes nothing.
TEST(BenchOptions, AcceptsEngineAndCompareInAnyOrderLastEngineWins) {
    struct Case {
        std::vector<std::string> words;
        std::optional<BenchEngine> engine;
        bool compare;
    };
    const Case cases[] = {
        {{}, std::nullopt, false},
        {{"--engine", "tree"}, BenchEngine::Tree, false},
        {{"--engine", "vm"}, BenchEngine::Vm, false},
        {{"--engine", "vm", "--engine", "tree"}, BenchEngine::Tree, false},
        {{"--compare-python", "--engine", "vm"}, BenchEngine::Vm, true},
        {{"--compare-python", "--compare-python"}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const auto options = quarn::parse_bench_options(c.words);
        ASSERT_TRUE(options.has_value()) << testing::PrintToString(c.words);
        EXPECT_EQ(options->engine, c.engine) << testing::PrintToString(c.words);
        EXPECT_EQ(options->compare_python, c.compare) << testing::PrintToString(c.words);
    }
}

// One bad word refuses the whole list, even after a valid pair, as with "extra". Engine names are
// case-sensitive, an option cannot be shortened to "--compare", and "--engine" at the end lacks
// its value.
TEST(BenchOptions, RefusesEveryOtherWord) {
    const std::vector<std::vector<std::string>> refused = {
        {"foo"},
        {"--engine"},
        {"--compare-python", "--engine"},
        {"--engine", "native"},
        {"--engine", "VM"},
        {"--engine", "tree", "extra"},
        {""},
        {"--compare"},
    };
    for (const auto& words : refused) {
        EXPECT_FALSE(quarn::parse_bench_options(words).has_value()) << testing::PrintToString(words);
    }
}

// A leading plus is allowed, and digits may be missing on one side of the point: "7." is 7 and
// ".5" is 0.5.
TEST(PythonTime, ReadsDecimalAndExponentForms) {
    const std::pair<std::string, double> cases[] = {
        {"12.5", 12.5}, {"0", 0.0},         {"+3", 3.0},      {"+1.25", 1.25},  {"1e3", 1000.0},
        {"2.5E-1", 0.25}, {"7.", 7.0},      {".5", 0.5},      {"1e+2", 100.0},  {"123456.789", 123456.789},
    };
    for (const auto& [text, value] : cases) {
        const auto parsed = quarn::parse_python_time(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_DOUBLE_EQ(*parsed, value) << text;
    }
}

// The whole text must be a number, so "12.5ms" and "12 5" fail. A minus sign is refused even in
// "-0", and "9e308" is refused because the largest double is about 1.8e308. Empty text has its own
// message.
TEST(PythonTime, RefusesEverythingElseWithItsReason) {
    EXPECT_EQ(quarn::parse_python_time("").error(), "cannot parse float from empty string");
    // A time is never negative nor infinite: numbers beyond binary64 and below zero are refused
    // like the words "NaN" and "inf".
    const std::string refused[] = {"12.5ms", "inf", "nan", "NaN", "infinity", "-inf", "12,5", "1e", "1e+",
                                   ".",      "-",   "+",   "0x10", "1_000",   "12 5", "e3",   "--1",
                                   "-5",     "-1.25", "-0", "1e400", "-1e400", "9e308"};
    for (const std::string& text : refused) {
        const auto parsed = quarn::parse_python_time(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "invalid float literal") << text;
    }
}

TEST(BenchTables, FixedTwoDecimalsWritesNaNCapitalised) {
    EXPECT_EQ(quarn::fixed2(std::nan("")), "NaN");
    EXPECT_EQ(quarn::fixed2(12.5), "12.50");
    EXPECT_EQ(quarn::fixed2(0.004), "0.00");
    // The double nearest to 0.005 lies slightly above it, so it rounds up to 0.01, while 0.004
    // rounds down.
    EXPECT_EQ(quarn::fixed2(0.005), "0.01");
    EXPECT_EQ(quarn::fixed2(std::numeric_limits<double>::infinity()), "inf");
}

// The lengths of the rules, 45 and 60, are fixed numbers and not the lengths of the titles above
// them.
TEST(BenchTables, HeadersHaveTheirWidthsAndDashes) {
    EXPECT_EQ(quarn::timing_header(), "Benchmark            Engine        Time (ms)\n" + std::string(45, '-') + "\n");
    EXPECT_EQ(quarn::comparison_header(),
              "Benchmark                  Python     Quarn VM      Ratio\n" + std::string(60, '-') + "\n");
}

// The name is padded to 20 characters and the engine to 10, both on the right and followed by a
// space; the time is padded on the left to 12, and then comes " ms". NaN is padded like a number,
// which keeps the columns aligned.
TEST(BenchTables, TimingRowsPadNameEngineAndTime) {
    EXPECT_EQ(quarn::timing_row("loop_int", "tree", 12.345), "loop_int             tree              12.35 ms\n");
    EXPECT_EQ(quarn::timing_row("broken", "vm", std::nan("")), "broken               vm                  NaN ms\n");
    // A field longer than its width is written whole.
    EXPECT_EQ(quarn::timing_row("a_benchmark_with_a_long_name", "vm", 1234567890123.0),
              "a_benchmark_with_a_long_name vm         1234567890123.00 ms\n");
    // Widths count characters, not bytes.
    EXPECT_EQ(quarn::timing_row("\xC3\xA9t\xC3\xA9", "tree", 1.0), "\xC3\xA9t\xC3\xA9                  tree               1.00 ms\n");
}

TEST(BenchTables, ComparisonRowIsNarrowerThanItsRule) {
    const std::string row = quarn::comparison_row("loop_int", 12.5, 2.5);
    EXPECT_EQ(row, "loop_int                 12.50 ms      2.50 ms      5.00x\n");
    // The row has 57 characters and a newline, so size() is 58, just under 60.
    EXPECT_LT(row.size(), std::string(60, '-').size());
    // Without a usable time the cell still shows NaN, but the ratio falls back to 0.00x.
    EXPECT_EQ(quarn::comparison_row("broken", 12.5, std::nan("")),
              "broken                   12.50 ms       NaN ms      0.00x\n");
    EXPECT_EQ(quarn::comparison_row("instant", 12.5, 0.0), "instant                  12.50 ms      0.00 ms      0.00x\n");
}

// The ratio is the first time divided by the second, 300 / 100 = 3. Plain division would give
// infinity for 0, NaN for NaN and -300 for -1; all three come back as 0.
TEST(BenchTables, RatioIsZeroWithoutAPositiveVmTime) {
    EXPECT_DOUBLE_EQ(quarn::bench_ratio(300.0, 100.0), 3.0);
    EXPECT_EQ(quarn::bench_ratio(300.0, 0.0), 0.0);
    EXPECT_EQ(quarn::bench_ratio(300.0, std::nan("")), 0.0);
    EXPECT_EQ(quarn::bench_ratio(300.0, -1.0), 0.0);
}

// Paths are ordered component by component, so a/z.qrn comes before a.qrn because "a" is shorter
// than "a.qrn". Compared as plain strings they would swap, since '.' sorts before '/'.
TEST(BenchCollection, SkipsNativeAndNonSourcesAndSortsByComponents) {
    TempDir dir;
    const fs::path root = dir.path() / "benchmarks";
    // The name "nativ" guards against matching by prefix, and native/deep shows that the exclusion
    // covers everything below that folder.
    for (const char* name : {"b.qrn", "a.qrn", "a/z.qrn", "native/n.qrn", "native/deep/m.qrn", "nativ/k.qrn",
                             "python/a.py", "notes.txt", "sub/native/kept.qrn"}) {
        write(root / name, "print(1)\n");
    }
    const auto collected = quarn::collect_benchmarks(root);
    ASSERT_TRUE(collected.has_value());
    // Only the folder "native" directly under the benchmarks folder is left out.
    const std::vector<fs::path> expected = {root / "a" / "z.qrn", root / "a.qrn", root / "b.qrn",
                                            root / "nativ" / "k.qrn", root / "sub" / "native" / "kept.qrn"};
    EXPECT_EQ(*collected, expected);
}

// A missing folder is a success with an empty list, not an error, so the caller has to handle
// having nothing to run.
TEST(BenchCollection, MissingFolderGivesNothing) {
    TempDir dir;
    const auto collected = quarn::collect_benchmarks(dir.path() / "benchmarks");
    ASSERT_TRUE(collected.has_value());
    EXPECT_TRUE(collected->empty());
}

// Three outcomes are tried on both engines: a program that finishes, one that builds but divides
// by zero on its second line, and one whose declared type does not fit its value.
TEST(RunBenchmark, TimesAProgramOnBothEnginesAndGivesNaNWhenItDoesNotBuildOrFails) {
    TempDir dir;
    write(dir.path() / "ok.qrn", "let s = 0\nlet i = 0\nwhile i < 1000:\n    s = s + i\n    i = i + 1\nprint(s)\n");
    write(dir.path() / "fails.qrn", "let zero = 0\nprint(1 / zero)\n");
    write(dir.path() / "broken.qrn", "let x: i64 = \"text\"\n");
    for (bool vm : {false, true}) {
        const double ok = quarn::run_benchmark(dir.path() / "ok.qrn", vm);
        // Zero is allowed, since a short run may measure as no time at all; isfinite() rules out
        // NaN and infinity.
        EXPECT_TRUE(std::isfinite(ok) && ok >= 0.0) << ok;
        // A failing run has no time: its error is drawn as `run` draws it.
        testing::internal::CaptureStderr();
        const double fails = quarn::run_benchmark(dir.path() / "fails.qrn", vm);
        const std::string drawn = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isnan(fails)) << fails;
        EXPECT_NE(drawn.find("RuntimeError"), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("fails.qrn:2:"), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("print(1 / zero)"), std::string::npos) << drawn;
        // The first capture has been read and closed by now. Captures cannot overlap, and a
        // separate one keeps the two programs' messages apart.
        testing::internal::CaptureStderr();
        const double broken = quarn::run_benchmark(dir.path() / "broken.qrn", vm);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isnan(broken));
        EXPECT_NE(diagnostics.find("broken.qrn"), std::string::npos) << diagnostics;
    }
}

}  // namespace
