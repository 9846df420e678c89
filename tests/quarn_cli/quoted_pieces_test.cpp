// A long piece of user text (a path given to the host library, a comptime name, a name or
// statement in assembly) is cut where its message quotes it, so every line a person reads stays a
// few hundred bytes long and still carries the message's code and reason. Run as users run the
// programs: `quarn run` on both engines, `quarn check` and `quarn run` for comptime, `qrnasm`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Longer than any line below needs: the quoted pieces are at most a path's 160 bytes.
constexpr std::size_t kLineBound = 300;

struct Outcome {
    int status = -1;
    std::string err;
};

Outcome run_in(const fs::path& dir, std::string_view program, std::vector<std::string> args) {
    auto result = quarn_test::run_quarn(std::move(args), {}, dir, {}, program);
    return Outcome{result.status.exited ? result.status.code : -1, std::move(result.err.bytes)};
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Every line of `err` is short, and `err` holds each of `pieces`.
void expect_short_lines_holding(const std::string& err, const std::vector<std::string>& pieces) {
    for (std::size_t start = 0; start < err.size();) {
        const std::size_t end = std::min(err.find('\n', start), err.size());
        EXPECT_LE(end - start, kLineBound) << err.substr(start, 200) << "...";
        start = end + 1;
    }
    for (const std::string& piece : pieces) EXPECT_NE(err.find(piece), std::string::npos) << piece << "\n" << err;
}

class QuotedPieces : public ::testing::Test {
protected:
    void SetUp() override { dir = quarn_test::fresh_temp_dir("quarn_quoted_pieces"); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// A path of a thousand bytes under a folder that does not exist, ending in a name that must stay.
const std::string kLongPath = "/nonexistent/" + std::string(1000, 'p') + "/end.txt";

TEST_F(QuotedPieces, HostFailuresKeepTheirReasonOnBothEngines) {
    struct Case {
        std::string call;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"import std.fs as fs\nprint(fs.read_text(\"" + kLongPath + "\"))\n",
         "`: No such file or directory (os error 2)"},
        {"import std.fs as fs\nfs.write_text(\"" + kLongPath + "\", \"x\")\n",
         "`: No such file or directory (os error 2)"},
        {"import std.fs as fs\nprint(fs.read_bytes(\"" + kLongPath + "\"))\n",
         "`: No such file or directory (os error 2)"},
        {"import std.process as process\nprint(process.run(\"" + kLongPath + "\", []))\n",
         "`: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        write_file(dir / "main.qrn", c.call);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "main.qrn"},
                                                     std::vector<std::string>{"run", "--vm", "main.qrn"}}) {
            SCOPED_TRACE(args.size() == 3 ? "vm" : "tree");
            SCOPED_TRACE(c.call.substr(0, 50));
            const Outcome outcome = run_in(dir, "quarn", args);
            EXPECT_EQ(outcome.status, 1);
            // The message begins with the path's start and ends with its file name, then the reason.
            expect_short_lines_holding(outcome.err, {"RuntimeError\x1b[0m: ", " failed for `/nonexistent/ppp",
                                                     "...", "ppp/end.txt" + c.reason});
        }
    }
}

TEST_F(QuotedPieces, ComptimeFailuresKeepTheirReasonInCheckAndRun) {
    const std::string name(2000, 'b');
    const std::string cut = std::string(60, 'b') + "...";
    struct Case {
        std::string source;
        std::string line;  // the first line of the report, colours included
    };
    const std::vector<Case> cases = {
        {"comptime {\n    " + name + " = 1\n}\n",
         "\x1b[1;31mE_CTFE_UNKNOWN_IDENT\x1b[0m: unknown comptime local " + cut},
        {"comptime {\n    let " + name + " = 1\n    let " + name + " = 2\n}\n",
         "\x1b[1;31mE_CTFE_DUPLICATE_LOCAL\x1b[0m: duplicate comptime local " + cut},
        {"comptime {\n    let y = " + name + "\n}\n",
         "\x1b[1;31mE_CTFE_UNKNOWN_IDENT\x1b[0m: unknown comptime local `" + cut + "`"},
        {"comptime {\n    fn " + name + "(x: i64) -> i64:\n        return x\n    let y = " + name + "()\n}\n",
         "\x1b[1;31mE_CTFE_ARITY\x1b[0m: comptime function " + cut + " argument count mismatch"},
        {"comptime {\n    fn " + name + "(x: i64) -> i64:\n        let z = x\n    let y = " + name + "(1)\n}\n",
         "\x1b[1;31mE_CTFE_RETURN\x1b[0m: comptime function " + cut + " did not return a value"},
        {"comptime {\n    fn " + name + "(x: i64) -> i64:\n        return x\n    fn " + name +
             "(x: i64) -> i64:\n        return x\n}\n",
         "\x1b[1;31mE_CTFE_DUPLICATE_FUNCTION\x1b[0m: duplicate comptime function " + cut},
    };
    for (const Case& c : cases) {
        write_file(dir / "ct.qrn", c.source);
        for (const char* command : {"check", "run"}) {
            SCOPED_TRACE(command);
            const Outcome outcome = run_in(dir, "quarn", {command, "ct.qrn"});
            EXPECT_EQ(outcome.status, 1);
            EXPECT_TRUE(outcome.err.starts_with(c.line + "\n")) << outcome.err.substr(0, 300);
            expect_short_lines_holding(outcome.err, {" \x1b[1;34m-->\x1b[0m ct.qrn:"});
        }
    }
}

TEST_F(QuotedPieces, AssemblerFailuresKeepTheirReason) {
    const std::string name(1000, 'n');
    const std::string cut = std::string(60, 'n') + "...";
    struct Case {
        std::string source;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"mov " + name + "\n", "a.s: E_QRNASM64: line 1: unsupported statement `mov " + std::string(56, 'n') + "...`"},
        {"call 9" + name + "\n", "a.s: E_QRNASM64: line 1: invalid identifier `9" + std::string(59, 'n') + "...`"},
        {"extern " + name + "\nextern " + name + "\n", "a.s: E_QRNASM64: line 2: duplicate extern `" + cut + "`"},
        {name + ":\n" + name + ":\n", "a.s: E_QRNASM64: line 2: duplicate label `" + cut + "`"},
        {"ret\njmp " + name + "\n", "a.s: E_QRNASM64: line 2: unresolved local symbol `" + cut + "`"},
        {"global " + name + "\nret\n", "a.s: E_QRNASM64: global `" + cut + "` has no label"},
    };
    for (const Case& c : cases) {
        write_file(dir / "a.s", c.source);
        const Outcome outcome =
            run_in(dir, "qrnasm", {"a.s", "--target", "x86_64-quarn-none", "-o", "a.o"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.line + "\n");
        EXPECT_FALSE(fs::exists(dir / "a.o"));
    }
}

}  // namespace
