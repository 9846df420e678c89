// The README's "Using `quarn`" section, tried as a new user would: every line of its shell
// blocks runs as written, in order, in a fresh folder that holds `build/bin` and `examples` as the
// repository does; a `cd` line moves the following lines into that folder. Each line must succeed,
// and print what tests/data/readme/using_quarn.txt says it prints: after a line "$ <command>", its
// exact standard output ("{top}" standing for the fresh folder; "<no final line feed>" after one
// that does not end with a line feed), or the one line "<not fixed: why>" for a command whose
// output changes from run to run. QUARN_UPDATE_GOLDEN=1 rewrites the fixed
// outputs (and adds a new command with the output it gave).
// Besides, each claim the README makes in a sentence of its own, tried on the programs of
// tests/data/readme/claims: the sentence stands in the README as quoted, and the toolchain does
// what it says.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The lines of the ```sh blocks between the heading `heading` and the next heading of its level,
// each without its comment (from the first "  #").
std::vector<std::string> shell_lines_of_section(std::string_view readme, std::string_view heading) {
    std::vector<std::string> lines;
    bool in_section = false;
    bool in_block = false;
    std::size_t start = 0;
    while (start < readme.size()) {
        const std::size_t end = std::min(readme.find('\n', start), readme.size());
        std::string_view line = readme.substr(start, end - start);
        start = end + 1;
        if (!in_block && line.starts_with("## ")) {
            in_section = line == heading;
            continue;
        }
        if (!in_section) continue;
        if (line.starts_with("```")) {
            in_block = !in_block && line == "```sh";
            continue;
        }
        if (!in_block) continue;
        if (const std::size_t comment = line.find("  #"); comment != std::string_view::npos) line = line.substr(0, comment);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

// The line after an output that does not end with a line feed.
constexpr std::string_view kNoFinalLineFeed = "<no final line feed>";

// One command of the transcript: its words and its expected output, or none when it is not fixed.
struct Expected {
    std::string command;
    std::optional<std::string> out;
    std::string marker;  // the "<not fixed: ...>" line of one that is not
};

std::vector<Expected> read_transcript(std::string_view text) {
    std::vector<Expected> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("$ ")) {
            out.push_back({std::string(line.substr(2)), std::string(), {}});
        } else if (!out.empty()) {
            if (line.starts_with("<not fixed") && out.back().out && out.back().out->empty()) {
                out.back().out.reset();
                out.back().marker = std::string(line);
            } else if (line == kNoFinalLineFeed && out.back().out && out.back().out->ends_with('\n')) {
                out.back().out->pop_back();
            } else if (out.back().out) {
                *out.back().out += std::string(line) + "\n";
            }
        }
    }
    return out;
}

std::string write_transcript(const std::vector<Expected>& expected) {
    std::string text;
    for (const Expected& e : expected) {
        text += "$ " + e.command + "\n";
        if (!e.out) {
            text += e.marker + "\n";
        } else if (!e.out->empty() && !e.out->ends_with('\n')) {
            text += *e.out + "\n" + std::string(kNoFinalLineFeed) + "\n";
        } else {
            text += *e.out;
        }
    }
    return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(Readme, EveryCommandOfUsingQuarnRunsAsWritten) {
    const std::string readme = quarn_test::read_fixture(fs::path(QUARN_SOURCE_DIR) / "README.md");
    const std::vector<std::string> lines = shell_lines_of_section(readme, "## Using `quarn`");
    ASSERT_FALSE(lines.empty()) << "no shell lines under \"## Using `quarn`\"";
    const auto bash = quarn_support::find_program_on_path("bash");
    ASSERT_TRUE(bash.has_value()) << "this test needs bash on the search path";

    const fs::path top = fs::canonical(quarn_test::fresh_temp_dir("quarn_readme"));
    fs::create_directory(top / "build");
    fs::create_directory_symlink(QUARN_BIN_DIR, top / "build" / "bin");
    fs::create_directory_symlink(fs::path(QUARN_SOURCE_DIR) / "examples", top / "examples");
    // The rc file the README's `repl --rc my.rc` stands for: one the user wrote.
    std::ofstream(top / "my.rc") << "let greeting = \"hi\"\n";

    const fs::path transcript_path = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "readme" / "using_quarn.txt";
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::vector<Expected> transcript = read_transcript(quarn_test::read_fixture(transcript_path));
    std::vector<Expected> seen;

    fs::path cwd = top;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line + "   (in " + cwd.lexically_relative(top).string() + ")");
        if (line.starts_with("cd ")) {
            cwd = (cwd / line.substr(3)).lexically_normal();
            ASSERT_TRUE(fs::is_directory(cwd));
            continue;
        }
        quarn_support::ProcessSpec spec;
        spec.program = *bash;
        spec.args = {"-c", line};
        spec.working_directory = cwd;
        spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 24;
        const auto run = quarn_support::run_process(spec);
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(run->status.success()) << run->status.text() << "\n" << run->out.bytes.substr(0, 2000) << "\n"
                                           << run->err.bytes.substr(0, 2000);
        const std::string printed = replace_all(run->out.bytes, top.string(), "{top}");
        const std::size_t at = seen.size();
        const Expected* expected = at < transcript.size() && transcript[at].command == line ? &transcript[at] : nullptr;
        if (update) {
            seen.push_back(expected != nullptr && !expected->out ? *expected : Expected{line, printed, {}});
            continue;
        }
        seen.push_back({line, printed, {}});
        ASSERT_NE(expected, nullptr) << "the transcript has no output for this command at place " << at;
        if (expected->out) {
            EXPECT_EQ(printed, *expected->out);
        }
    }
    if (update) {
        std::ofstream(transcript_path, std::ios::binary | std::ios::trunc) << write_transcript(seen);
    } else {
        EXPECT_EQ(seen.size(), transcript.size()) << "the transcript lists commands the README no longer has";
    }
    fs::remove_all(top);
}

// A fresh copy of tests/data/readme/claims/`name` (a folder or a file) in a fresh folder.
fs::path copy_of_claim(std::string_view name) {
    const fs::path top = quarn_test::fresh_temp_dir("quarn_readme_claim");
    const fs::path from = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "readme" / "claims" / std::string(name);
    fs::copy(from, fs::is_directory(from) ? top : top / from.filename(), fs::copy_options::recursive);
    return top;
}

bool readme_says(std::string_view text) {
    const std::string readme = quarn_test::read_fixture(fs::path(QUARN_SOURCE_DIR) / "README.md");
    return readme.find(text) != std::string::npos;
}

// "A test with both is judged by its `.out` alone": its `.err` neither fails a program that prints
// its `.out` nor passes a failing program whose standard error holds it; a test with only an
// `.err` passes such a program.
TEST(Readme, ATestWithBothOutAndErrIsJudgedByItsOutAlone) {
    ASSERT_TRUE(readme_says("A\ntest with both is judged by its `.out` alone: its `.err` is never read."));
    const fs::path top = copy_of_claim("out_and_err");
    const auto run = quarn_test::run_quarn({"test"}, {}, top);
    const std::string& report = run.out.bytes;
    EXPECT_NE(report.find("both_printing.qrn ... \x1b[32mok"), std::string::npos) << report;
    EXPECT_NE(report.find("both_failing.qrn ... \x1b[31mFAILED"), std::string::npos) << report;
    EXPECT_NE(report.find("err_only.qrn ... \x1b[32mok"), std::string::npos) << report;
    EXPECT_NE(report.find("Test result: 2 passed, 1 failed"), std::string::npos) << report;
    fs::remove_all(top);
}

// "`quarn bench` skips whatever lies under `benchmarks/native/` (this repository has no such
// folder)".
TEST(Readme, BenchSkipsTheNativeFolderWhichTheRepositoryDoesNotHave) {
    ASSERT_TRUE(readme_says("`quarn bench` skips whatever lies under `benchmarks/native/` (this repository has no such\nfolder)"));
    EXPECT_FALSE(fs::exists(fs::path(QUARN_SOURCE_DIR) / "benchmarks" / "native"));
    const fs::path top = copy_of_claim("bench_native");
    const auto run = quarn_test::run_quarn({"bench", "--engine", "tree"}, {}, top);
    EXPECT_TRUE(run.status.success()) << run.err.bytes;
    EXPECT_NE(run.out.bytes.find("kept"), std::string::npos) << run.out.bytes;
    EXPECT_EQ(run.out.bytes.find("skipped"), std::string::npos) << run.out.bytes;
    fs::remove_all(top);
}

// "`append` stands for a function of the program's own: lists have none".
TEST(Readme, AppendOfTheDropParagraphIsNoFunctionOfTheLanguage) {
    ASSERT_TRUE(readme_says("where `append` stands for a function of the program's own: lists have none"));
    const fs::path top = copy_of_claim("append_of_list.qrn");
    const auto run = quarn_test::run_quarn({"check", "append_of_list.qrn"}, {}, top);
    EXPECT_FALSE(run.status.success());
    EXPECT_NE(run.err.bytes.find("`append`"), std::string::npos) << run.err.bytes;
    fs::remove_all(top);
}

// "A native product runs its entry function only ...: the statements at the top level of a file
// (`N = 7`, `print(main())`) are not compiled and run only on the engines".
TEST(Readme, ANativeProductRunsItsEntryFunctionOnly) {
    ASSERT_TRUE(readme_says("A native product runs its entry function only, with what\nthat calls: the statements at the "
                            "top level of a file (`N = 7`, `print(main())`) are not compiled\nand run only on the engines"));
    const fs::path top = copy_of_claim("top_level_statements.qrn");
    for (const bool vm : {false, true}) {
        std::vector<std::string> args = {"run"};
        if (vm) args.push_back("--vm");
        args.push_back("top_level_statements.qrn");
        const auto run = quarn_test::run_quarn(args, {}, top);
        EXPECT_EQ(run.out.bytes, "7\n") << (vm ? "vm" : "tree") << run.err.bytes;
    }
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("O" + level);
        const auto built = quarn_test::run_quarn({"build", "top_level_statements.qrn", "--target", "x86_64-quarn-linux",
                                                  "--emit", "exe", "--opt-level", level, "-o", "top_level"},
                                                 {}, top);
        ASSERT_TRUE(built.status.success()) << built.err.bytes;
        quarn_support::ProcessSpec spec;
        spec.program = top / "top_level";
        const auto ran = quarn_support::run_process(spec);
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->out.bytes, "");
        EXPECT_TRUE(ran->status.exited && ran->status.code == 0) << ran->status.text();
    }
    fs::remove_all(top);
}

}  // namespace
