// The qrnasm program run as users run it: exact standard error and exit status per case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../quarn_codegen/disassembly.hpp"
#include "qrnasm/assembler.hpp"
#include "quarn_build/cli_error.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// -1 stands for a run that did not end in a normal exit. The tests expect 0, 1, 2 or 101, so such
// a run fails its status check.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The scratch directory is the working directory, so bare names such as k.s resolve there and
// appear unchanged in messages. Failing to run the program throws, which gtest reports as a test
// failure; a non-zero exit is an ordinary result.
ProgramRun run_qrnasm(const fs::path& dir, std::vector<std::string> args) {
    quarn_support::ProcessSpec spec;
    spec.program = fs::path(QUARN_BIN_DIR) / "qrnasm";
    spec.args = std::move(args);
    spec.working_directory = dir;
    auto result = quarn_support::run_process(spec);
    if (!result) throw std::runtime_error("could not run qrnasm");
    return {result->status.exited ? result->status.code : -1, result->out.bytes, result->err.bytes};
}

// Binary mode and an explicit length keep bytes such as 0xff as given. The temporary stream closes
// at the end of the statement, so the data is written out before the program starts.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Taking the usage text from kUsage lets its wording change without touching the cases.
std::string usage_error(std::string_view message) {
    return "error[cli]: " + std::string(message) + "\n" + std::string(quarn_native::cli::kUsage) + "\n";
}

class QrnasmProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir = quarn_codegen_test::scratch_directory("qrnasm_program");
        write_file(dir / "k.s", "global start\nstart:\nret\n");
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(QrnasmProgram, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string none = "x86_64-quarn-none";
    // The rows also fix which error wins when several apply: `k.s` alone lacks output and target
    // and reports the output, while `--target` with a value but no source reports the source. In
    // `--target -o k.o` the option is not taken as the value, but an empty string is, and then
    // fails as a target. `assemble` is the command only as the first word; after k.s it counts as
    // a second source.
    const std::vector<Case> cases = {
        {{}, "assemble requires a source input"},
        {{"assemble"}, "assemble requires a source input"},
        {{"--target", none}, "assemble requires a source input"},
        {{"-o", "k.o"}, "assemble requires a source input"},
        {{"k.s", "--target", none}, "missing required -o/--output"},
        {{"k.s", "-o", "k.o"}, "assemble requires --target"},
        {{"k.s"}, "missing required -o/--output"},
        {{"k.s", "--target", "x86_64-quarn-linux", "-o", "k.o"}, "assemble currently supports only x86_64-quarn-none"},
        {{"k.s", "--target", "X86_64-quarn-none", "-o", "k.o"}, "unsupported assemble target 'X86_64-quarn-none'"},
        {{"k.s", "--target", "", "-o", "k.o"}, "unsupported assemble target ''"},
        {{"k.s", "--target", "-o", "k.o"}, "option '--target' requires a value"},
        {{"k.s", "--target", none, "-o"}, "option '-o/--output' requires a value"},
        {{"k.s", "--target", none, "--target", none}, "option '--target' specified more than once"},
        {{"k.s", "-o", "a", "--output", "b"}, "option '-o/--output' specified more than once"},
        {{"k.s", "--target=x86_64-quarn-none", "-o", "k.o"}, "unknown option '--target=x86_64-quarn-none'"},
        {{"k.s", "-", "-o", "k.o"}, "unknown option '-'"},
        {{"k.s", "assemble", "--target", none, "-o", "k.o"}, "assemble accepts exactly one source input"},
        {{"assemble", "k.s", "j.s", "--target", none, "-o", "k.o"}, "assemble accepts exactly one source input"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_qrnasm(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err, usage_error(c.message));
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(QrnasmProgram, SuccessWritesTheAssemblersBytesAndPrintsNothing) {
    const ProgramRun run = run_qrnasm(dir, {"assemble", "k.s", "--output", "k.o", "--target", "x86_64-quarn-none"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // Assembling the same source in this process gives the expected bytes, so no object file has
    // to be kept with the tests.
    auto expected = quarn_native::qrnasm64::assemble(read_file(dir / "k.s"),
                                                     *quarn_native::target::parse_target("x86_64-quarn-none"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(read_file(dir / "k.o"), std::string(expected->begin(), expected->end()));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "k.o").c_str(), &info), 0);
    // 0111 selects the execute bits of owner, group and others: mode 0644 gives 0 and passes, 0755
    // gives 0111 and fails.
    EXPECT_EQ(info.st_mode & 0111, 0u);
}

// Failures past the argument checks exit with 1, not 2, and print no usage text.
TEST_F(QrnasmProgram, InputAndCompileFailures) {
    const std::vector<std::string> tail = {"--target", "x86_64-quarn-none", "-o", "out.o"};
    auto run_on = [&](std::string source) {
        std::vector<std::string> args = {std::move(source)};
        args.insert(args.end(), tail.begin(), tail.end());
        return run_qrnasm(dir, args);
    };
    // 0xff never occurs in valid UTF-8, so reading fails although the first line is a valid
    // statement.
    write_file(dir / "bad.s", "ret\n\xff\n");
    ProgramRun run = run_on("bad.s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error[input]: could not read 'bad.s': InvalidData\n");

    run = run_on("missing.s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error[input]: could not read 'missing.s': NotFound\n");

    // Too long and not UTF-8: the size is what is reported.
    write_file(dir / "big.s", std::string(0x100001, '\xff'));
    // 0x100001 is 1,048,577 bytes, one more than 1 MiB (1,048,576).
    run = run_on("big.s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "big.s: E_QRNASM64: source exceeds the 1 MiB bound\n");

    // A FIFO without a writer is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo.s").c_str(), 0600), 0);
    run = run_on("fifo.s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error[input]: could not read 'fifo.s': InvalidInput\n");

    write_file(dir / "e.s", "nop\n");
    run = run_on("e.s");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "e.s: E_QRNASM64: line 1: unsupported statement `nop`\n");
    // The runs above share the output name out.o, so this one check covers them together: none may
    // leave an object file.
    EXPECT_FALSE(fs::exists(dir / "out.o"));
}

TEST_F(QrnasmProgram, SourceAsOutputIsRefusedBeforeReading) {
    // Unreadable bytes: had the source been read, the error would be InvalidData.
    write_file(dir / "same.s", "\xff");
    // The link gives the source a second name, so comparing the two path texts would not be enough
    // to refuse it.
    fs::create_symlink("same.s", dir / "link.o");
    for (const char* output : {"same.s", "link.o"}) {
        const ProgramRun run = run_qrnasm(dir, {"same.s", "--target", "x86_64-quarn-none", "-o", output});
        EXPECT_EQ(run.status, 2) << output;
        EXPECT_EQ(run.err, usage_error("source and output paths must be different")) << output;
    }
    EXPECT_EQ(read_file(dir / "same.s"), "\xff");
}

TEST_F(QrnasmProgram, NonUtf8ArgumentIsAnInternalFailure) {
    const ProgramRun run = run_qrnasm(dir, {"k\xff.s", "--target", "x86_64-quarn-none", "-o", "k.o"});
    EXPECT_EQ(run.status, 101);
    // The wording is left open: standard error must only hold exactly one line feed.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
