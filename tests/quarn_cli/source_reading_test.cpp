// The commands that take one source path read it with a bound and only from a regular file:
// a FIFO or a device is reported as unreadable with status 1, at once (an oversized file gets the
// front end's own size error: see hostile_input_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

class SourceReading : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quarn-source-reading-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A sparse file of `size` zero bytes: valid UTF-8, and nothing a lexer accepts.
    fs::path sparse_file(const std::string& name, off_t size) {
        const fs::path path = dir_ / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }

    fs::path dir_;
};

struct Refusal {
    fs::path path;
    std::string reason;
};

// What each command prints for a source it cannot read.
std::vector<std::pair<std::vector<std::string>, std::string>> reports(const Refusal& r) {
    const std::string p = r.path.string();
    return {
        {{"tokens", p}, "\x1b[1;31merror\x1b[0m: cannot read `" + p + "`: " + r.reason + "\n"},
        {{"ast", p}, "\x1b[1;31merror\x1b[0m: cannot read `" + p + "`: " + r.reason + "\n"},
        {{"frontend", "compare", p}, "FrontendCompareError: cannot read " + p + ": " + r.reason + "\n"},
    };
}

TEST_F(SourceReading, NonRegularAndOversizedSourcesAreUnreadable) {
    const fs::path fifo = dir_ / "pipe.qrn";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir_ / "zero.qrn";
    fs::create_symlink("/dev/zero", zero);
    const std::vector<Refusal> cases = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {dir_, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        for (const auto& [args, stderr_text] : reports(c)) {
            SCOPED_TRACE(args.front() + " " + c.path.string());
            const auto result = quarn_test::run_quarn(args);
            EXPECT_EQ(result.status.code, 1);
            EXPECT_EQ(result.out.bytes, "");
            EXPECT_EQ(result.err.bytes, stderr_text);
        }
    }
}

TEST_F(SourceReading, ExactlySixtyFourMebibytesIsReadAndLexed) {
    // The limit itself is accepted: the bytes reach the lexer, which rejects the NUL at 1:1 (the
    // first line is that NUL alone, so the drawing of the error stays short).
    const fs::path path = sparse_file("limit.qrn", off_t{64} << 20);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "\0\n", 2, 0), 2);
        ::close(fd);
    }
    const auto result = quarn_test::run_quarn({"tokens", path.string()});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out.bytes, "");
    EXPECT_NE(result.err.bytes.find("LexError"), std::string::npos) << result.err.bytes.substr(0, 200);
    EXPECT_EQ(result.err.bytes.find("cannot read"), std::string::npos);
}

// `quarn` of a million statements `a` under 200 MB of address space (the front-end program, which
// needs about 33 bytes per source byte, still fits).
quarn_support::ProcessResult run_limited(const char* command, const fs::path& path) {
    quarn_support::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "ulimit -v 200000 && exec \"$0\" \"$1\" \"$2\"", std::string(QUARN_BIN_DIR) + "/quarn",
                 command, path.string()};
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 24;
    auto result = quarn_support::run_process(spec);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : quarn_support::ProcessResult{};
}

TEST_F(SourceReading, RunningOutOfMemoryIsAnErrorWithStatusOne) {
    const fs::path path = dir_ / "names.qrn";
    {
        std::string text;
        for (int i = 0; i < (1 << 20); ++i) text += "a ";
        std::ofstream(path) << text << "\n";
    }
    // The syntax tree of a million statements cannot be held: wherever the allocation fails, the
    // report is the same.
    const auto ast = run_limited("ast", path);
    EXPECT_EQ(ast.status.code, 1) << ast.status.text();
    EXPECT_EQ(ast.err.bytes, "\x1b[1;31merror\x1b[0m: out of memory\n");
    // The token listing keeps the records in their wire form only, and fits.
    const auto tokens = run_limited("tokens", path);
    EXPECT_EQ(tokens.status.code, 0) << tokens.status.text() << tokens.err.bytes;
    EXPECT_EQ(tokens.out.bytes.substr(0, 12), "1:2 a\n1:4 a\n");
}

}  // namespace
