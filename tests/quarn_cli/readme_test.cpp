// The README's "Using `quarn`" section, tried as a new user would: every line of its shell
// blocks runs as written, in order, in a fresh folder that holds `build/bin` and `examples` as the
// repository does; a `cd` line moves the following lines into that folder. Each line must succeed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    }
    fs::remove_all(top);
}

}  // namespace
