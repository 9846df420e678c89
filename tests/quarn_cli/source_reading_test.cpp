// The commands that take one source path read it with a bound and only from a regular file:
// a FIFO, a device or an oversized file is reported as unreadable with status 1, at once.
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
        {sparse_file("huge.qrn", (off_t{64} << 20) + 1), "file too large"},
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
    // The limit itself is accepted: the bytes reach the lexer, which rejects the NUL at 1:1.
    const fs::path path = sparse_file("limit.qrn", off_t{64} << 20);
    const auto result = quarn_test::run_quarn({"tokens", path.string()});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out.bytes, "");
    EXPECT_NE(result.err.bytes.find("LexError"), std::string::npos) << result.err.bytes.substr(0, 200);
    EXPECT_EQ(result.err.bytes.find("cannot read"), std::string::npos);
}

TEST_F(SourceReading, RunningOutOfMemoryIsAnErrorWithStatusOne) {
    // A million statements `a` cannot be held in 200 MB of address space (the front-end
    // program, which needs about 33 bytes per source byte, still fits): wherever the allocation
    // fails, in the decoding reader or on the main thread, the report is the same.
    const fs::path path = dir_ / "names.qrn";
    {
        std::string text;
        for (int i = 0; i < (1 << 20); ++i) text += "a ";
        std::ofstream(path) << text << "\n";
    }
    for (const char* command : {"tokens", "ast"}) {
        SCOPED_TRACE(command);
        quarn_support::ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "ulimit -v 200000 && exec \"$0\" \"$1\" \"$2\"", std::string(QUARN_BIN_DIR) + "/quarn",
                     command, path.string()};
        spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 24;
        auto result = quarn_support::run_process(spec);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status.code, 1) << result->status.text();
        EXPECT_EQ(result->err.bytes, "\x1b[1;31merror\x1b[0m: out of memory\n");
    }
}

}  // namespace
