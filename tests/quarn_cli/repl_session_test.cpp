// The REPL loop in process: `.reset` when the session's directory has vanished, and the loop
// reading on from a borrowed reader.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quarn_cli/repl.hpp"

namespace fs = std::filesystem;

namespace {

struct LoopOutput {
    std::string out, err;
    std::string rest;  // what the reader still held after the loop returned
};

LoopOutput run_loop(quarn::InteractiveSession& session, const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    quarn::LineReader reader(fds[0]);
    LoopOutput output;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quarn::repl_loop(session, reader);
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    for (auto line = reader.read_line(); line && *line; line = reader.read_line()) output.rest += **line;
    ::close(fds[0]);
    return output;
}

TEST(ReplLoop, ResetKeepsTheOldRuntimeWhenItsDirectoryIsGone) {
    std::string pattern = (fs::temp_directory_path() / "quarn_repl_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = fs::canonical(pattern);
    auto session = quarn::InteractiveSession::create(dir);
    ASSERT_TRUE(session.has_value());
    auto first = run_loop(*session, "let kept = 3\n");
    EXPECT_EQ(first.err, "");

    // The directory becomes a file: the runtime cannot be rebuilt there.
    fs::remove_all(dir);
    std::ofstream(dir) << "x";
    auto after = run_loop(*session, ".reset\n.help\n");
    EXPECT_EQ(after.err, "ReplError: IoError: " + dir.string() + ": not a directory\n");
    EXPECT_EQ(after.out, quarn::kReplHelpText);
    EXPECT_EQ(session->runtime.accumulated_source(), "let kept = 3\n");
    fs::remove(dir);
}

TEST(ReplLoop, StopsAtQuitAndLeavesTheFollowingLinesToTheCaller) {
    const fs::path dir = fs::canonical(fs::temp_directory_path());
    auto session = quarn::InteractiveSession::create(dir);
    ASSERT_TRUE(session.has_value());
    auto output = run_loop(*session, "print(1)\n.exit\npwd\nls\n");
    EXPECT_EQ(output.out, "1\n");
    EXPECT_EQ(output.rest, "pwd\nls\n");
}

TEST(StripShellDirectives, KeepsCodeLinesOnly) {
    struct Case {
        std::string rc;
        std::vector<std::string> code;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"@shell alias a = b\n  @shell quarnos_prompt on\n", {}},
        {"let a = 1\r\n@shell alias x = y\n@shell\n\nprint(a)", {"let a = 1", "@shell", "", "print(a)"}},
        {"\t@shell x\n@shellx\n @shell", {"@shellx", " @shell"}},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn::strip_shell_directives(c.rc), c.code) << c.rc;
}

}  // namespace
