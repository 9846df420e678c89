// The REPL loop in process: `.reset` when the session's directory has vanished, and the loop
// reading on from a borrowed reader. Then whole sessions of `quarn repl` and of the shell's code
// lines, each judged against the same lines run as one file by `quarn run`.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "quarn_cli/repl.hpp"
#include "tests/common/test_support.hpp"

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

// ---------------------------------------------------------------------------------------------
// Sessions against files: every line runs once, in order, as it would in a file. A line that
// fails is reported and leaves no trace, so the file is the session's lines without it.

struct SessionCase {
    std::string name;
    // Code of an rc file run before the lines; none when empty.
    std::string rc;
    // What is typed, one entry per line or block; a block ends with a blank line at the REPL.
    std::vector<std::string> fragments;
    // The fragments that fail.
    std::set<std::size_t> failing;
    // What both print.
    std::string expected;
};

enum class Front { Repl, Shell };

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The case as a file: the rc code, then every fragment that does not fail.
std::string as_file(const SessionCase& c) {
    std::string text = c.rc;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
        if (!c.failing.contains(i)) text += c.fragments[i] + "\n";
    }
    return text;
}

// The case as typed: at the REPL a block is closed by a blank line; a shell code line is one line
// after a colon.
std::string as_input(const SessionCase& c, Front front) {
    std::string input;
    for (const auto& fragment : c.fragments) {
        if (front == Front::Shell) {
            input += ":" + fragment + "\n";
        } else {
            input += fragment + (fragment.find('\n') != std::string::npos ? "\n\n" : "\n");
        }
    }
    return input;
}

// Lines of `err`, each checked to be an error reported for a typed fragment.
std::size_t fragment_errors(const std::string& err, std::string_view label) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        const std::string line = err.substr(start, end - start);
        EXPECT_NE(line.find(std::string(label) + " at "), std::string::npos) << line;
        ++count;
        start = end == std::string::npos ? err.size() : end + 1;
    }
    return count;
}

void expect_session_matches_file(const SessionCase& c, Front front) {
    SCOPED_TRACE(c.name + (front == Front::Repl ? " (repl)" : " (shell)"));
    const fs::path dir = fs::canonical(quarn_test::fresh_temp_dir("quarn_session"));
    write_file(dir / "program.qrn", as_file(c));
    const auto file = quarn_test::run_quarn({"run", "program.qrn"}, {}, dir);
    EXPECT_EQ(file.err.bytes, "");
    EXPECT_EQ(file.status.code, 0);
    EXPECT_EQ(file.out.bytes, c.expected);

    std::vector<std::string> args = {front == Front::Repl ? "repl" : "shell"};
    if (c.rc.empty()) {
        args.push_back("--no-rc");
    } else {
        write_file(dir / "session.rc", c.rc);
        args.insert(args.end(), {"--rc", "session.rc"});
    }
    const auto session = quarn_test::run_quarn(args, {}, dir, as_input(c, front));
    EXPECT_EQ(session.status.code, 0);
    EXPECT_EQ(session.out.bytes, file.out.bytes);
    EXPECT_EQ(fragment_errors(session.err.bytes, front == Front::Repl ? "<repl>" : "<shell>"), c.failing.size())
        << session.err.bytes;
    fs::remove_all(dir);
}

const std::string kFnUsingQ = "fn f() -> int:\n    return q";
// A deferred block at the top level, made by comptime code (a line cannot hold the block itself).
const std::string kEmittedDefer = R"(comptime { emit_source("defer []:\n    print(\"D\")\n") })";

// Two enums whose variants share names, each matched by a function that comptime code emits (a line
// cannot hold an enum or a match): the functions' texts both count from line 1.
const std::string kEmittedEnums = R"(comptime { emit_source("enum E:\n    A(int)\n    B(int)\nenum F:\n    B(int)\n    A(int)\n") })";
const std::string kEmittedVal =
    R"(comptime { emit_source("fn val(e: E) -> int:\n    match e:\n        case E.B(b):\n            return b\n        case _:\n            return 0 - 1\n") })";
const std::string kEmittedValf =
    R"(comptime { emit_source("fn valf(e: F) -> int:\n    match e:\n        case F.A(a):\n            return a\n        case _:\n            return 0 - 1\n") })";

// A value with a drop, and closures that own one or nothing, made by comptime code (a line
// cannot hold a closure's block).
const std::string kDroppedH = "struct H:\n    id: int\ndrop fn dh(h: borrow mut H):\n    print(\"drop\", h.id)\n";
const std::string kClosureOwningH =
    R"(comptime { emit_source("let k = fn[move h]() -> int:\n    return h.id\n") })";
const std::string kClosureOwningNothing = R"(comptime { emit_source("k = fn[]() -> int:\n    return 0\n") })";

// Closures made by an earlier fragment, and what later fragments add: a function with a new
// parameter type, a type, a new instance of a generic function.
const std::string kU8Closure = R"(comptime { emit_source("let c = fn [](x: u8) -> u8:\n    return x + 200\n") })";
const std::string kGenericIdentity = R"(comptime { emit_source("fn idg[T](x: T) -> T:\n    return x\n") })";
const std::string kClosureOverInstance =
    R"(comptime { emit_source("let k = fn [](x: u8) -> u8:\n    return idg[u8](x) + 1\n") })";
const std::string kCapturingClosure =
    R"(comptime { emit_source("let add = fn [move base](x: u8) -> u8:\n    return x + base\n") })";
const std::string kLaterType = R"(comptime { emit_source("struct Later:\n    a: u8\n    b: i64\n") })";
const std::string kLaterFunction = R"(comptime { emit_source("fn g(a: borrow mut int):\n    return\n") })";

// What the REPL runs: lines, blocks, an rc file.
// A value with a drop, and a holder of a view of one whose drop function reads the view.
const std::string kPeekRc =
    "struct Box:\n    v: int\ndrop fn db(b: borrow mut Box):\n    b.v = 0 - 1\n"
    "struct Peek:\n    r: borrow Box\ndrop fn dp(p: borrow mut Peek):\n    print(\"peek\", p.r.v)\n";

const std::vector<SessionCase> kReplCases = {
    {"a view of a later variable kept by an earlier holder that reads it when dropped is refused",
     kPeekRc,
     {"let a = Box(v=1)", "let p = Peek(r=borrow a)", "let t = Box(v=5)", "p.r = borrow t", "print(\"end\")"},
     {3},
     "end\npeek 1\n"},
    {"a view of a variable declared before its holder is kept",
     kPeekRc,
     {"let a = Box(v=1)", "let t = Box(v=5)", "let p = Peek(r=borrow a)", "p.r = borrow t", "print(\"end\")"},
     {},
     "end\npeek 5\n"},
    {"a closure keeps its meaning after a later function adds a type",
     "",
     {kU8Closure, "fn g(a: borrow mut int):\n    return", "print(c(100))", kLaterType, "let lt = Later(a=1, b=2)",
      "print(c(60), lt.b)"},
     {},
     "44\n4 2\n"},
    {"a closure keeps its meaning after a later instance of the generic function it calls",
     "",
     {kGenericIdentity, kClosureOverInstance, "print(k(5))", "fn g(a: borrow mut int):\n    return",
      "print(idg[i32](3), idg[bool](true))", "print(k(6))"},
     {},
     "6\n3 true\n7\n"},
    {"a closure keeps its captures after later fragments",
     "",
     {"let base: u8 = 250", kCapturingClosure, "print(add(3))", kLaterType, "fn h(a: borrow mut u8):\n    return",
      "print(add(10))"},
     {},
     "253\n4\n"},
    {"a top-level closure drops what it owns at the end",
     kDroppedH,
     {"let h = H(id=1)", kClosureOwningH, "print(k())", "print(\"end\")"},
     {},
     "1\nend\ndrop 1\n"},
    {"a top-level closure drops what it owns when its variable is given another closure",
     kDroppedH,
     {"let h = H(id=1)", kClosureOwningH, "print(k())", kClosureOwningNothing, "print(\"after\", k())"},
     {},
     "1\ndrop 1\nafter 0\n"},
    {"a variable read by a later function keeps its current value",
     "",
     {"let q = 3", "q = 10", "print(q)", kFnUsingQ, "print(\"x\")", "print(\"y\")", "print(f())", "print(\"after\", q)"},
     {},
     "10\nx\ny\n10\nafter 10\n"},
    {"a function over an earlier variable",
     "",
     {"let q = 3", kFnUsingQ, "print(f())", "q = q + 1", "print(f(), q)"},
     {},
     "3\n4 4\n"},
    {"the initialiser of a variable that becomes a static is not run again",
     "",
     {"fn noisy() -> int:\n    print(\"init\")\n    return 3", "let q: int = noisy()", "q = 5", kFnUsingQ, "print(f())"},
     {},
     "init\n5\n"},
    {"two variables, one reaching the other, and one the function never reaches",
     "",
     {"let a = 2", "let b: int = a * 10", "let c = 7", "a = 5", "fn g() -> int:\n    return b + 1", "print(g(), a, b, c)",
      "b = 100", "print(g(), c)"},
     {},
     "21 5 20 7\n101 7\n"},
    {"a static declared after a variable that becomes a static keeps its value",
     "",
     {"let q = 1", "static mut total: int = 5", "total = 8", kFnUsingQ, "print(f(), total)"},
     {},
     "1 8\n"},
    {"a variable of the rc file",
     "let base = 40\nprint(\"rc\")\n",
     {"fn h() -> int:\n    return base + 2", "print(h())", "base = 1", "print(h())"},
     {},
     "rc\n42\n3\n"},
    {"a top-level defer made by comptime runs once, at the end",
     "",
     {"print(\"a\")", kEmittedDefer, "print(\"b\")", "print(\"c\")"},
     {},
     "a\nb\nc\nD\n"},
    {"a top-level defer of the rc file runs at the end",
     "print(\"r\")\ndefer []:\n    print(\"D\")\n",
     {"print(\"b\")", "print(\"c\")"},
     {},
     "r\nb\nc\nD\n"},
    {"an owned top-level value is dropped once, at the end",
     "struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n    print(\"close\", h.fd)\n",
     {"let h = Handle(fd=7)", "print(h.fd)", "let g = Handle(fd=8)", "print(\"end\")"},
     {},
     "7\nend\nclose 8\nclose 7\n"},
    {"functions emitted one after the other keep their own matches",
     "",
     {kEmittedEnums, kEmittedVal, "print(val(E.B(240)))", kEmittedValf, "print(val(E.B(240)), valf(F.A(6)))"},
     {},
     "240\n240 6\n"},
    {"failing lines between leave no trace",
     "",
     {"let n = 1", "print(n / 0)", "if n > 0:\n    n = 50\n    print(n / 0)", "fn k() -> int:\n    return n",
      "print(missing)", "print(k())", "n = 2", "print(1 / 0)", "print(k(), n)"},
     {1, 2, 4, 7},
     "1\n2 2\n"},
};

// What the shell runs: one code line at a time, so functions come from comptime code.
const std::vector<SessionCase> kShellCases = {
    {"a closure keeps its meaning after a later function adds a type",
     "",
     {kU8Closure, kLaterFunction, "print(c(100))", kLaterType, "let lt = Later(a=1, b=2)", "print(c(60), lt.b)"},
     {},
     "44\n4 2\n"},
    {"a closure keeps its meaning after a later instance of the generic function it calls",
     "",
     {kGenericIdentity, kClosureOverInstance, "print(k(5))", kLaterFunction, "print(idg[i32](3), idg[bool](true))",
      "print(k(6))"},
     {},
     "6\n3 true\n7\n"},
    {"a top-level closure drops what it owns at the end",
     kDroppedH,
     {"let h = H(id=2)", kClosureOwningH, "print(k())", "let g = H(id=3)", "print(\"end\")"},
     {},
     "2\nend\ndrop 3\ndrop 2\n"},
    {"a top-level closure drops what it owns when its variable is given another closure",
     kDroppedH,
     {"let h = H(id=1)", kClosureOwningH, kClosureOwningNothing, "print(\"after\", k())"},
     {},
     "drop 1\nafter 0\n"},
    {"a variable read by a later function",
     "",
     {"let q = 3", "q = 10", R"(comptime { emit_source("fn f() -> int:\n    return q\n") })", "print(\"x\")",
      "print(f())", "print(\"after\", q)"},
     {},
     "x\n10\nafter 10\n"},
    {"a top-level defer runs once, at the end",
     "",
     {"print(\"a\")", kEmittedDefer, "print(\"b\")", "print(1 / 0)", "print(\"c\")"},
     {3},
     "a\nb\nc\nD\n"},
    {"functions emitted one after the other keep their own matches",
     "",
     {kEmittedEnums, kEmittedVal, "print(val(E.B(240)))", kEmittedValf, "print(val(E.B(240)), valf(F.A(6)))"},
     {},
     "240\n240 6\n"},
    {"a variable and a defer of the rc file",
     "let base = 40\ndefer []:\n    print(\"D\")\n",
     {R"(comptime { emit_source("fn h() -> int:\n    return base + 2\n") })", "print(h())", "base = 1", "print(h())"},
     {},
     "42\n3\nD\n"},
};

TEST(SessionsAgainstFiles, TheReplRunsEveryLineOnceInOrder) {
    for (const auto& c : kReplCases) expect_session_matches_file(c, Front::Repl);
}

TEST(SessionsAgainstFiles, TheShellsCodeLinesRunEveryLineOnceInOrder) {
    for (const auto& c : kShellCases) expect_session_matches_file(c, Front::Shell);
}

// `.reset` ends the session as its end does: a closure kept at the top level drops what it owns
// then, once, and the new session starts empty.
TEST(ReplLoop, ResetDropsWhatTopLevelClosuresOwn) {
    const fs::path dir = fs::canonical(quarn_test::fresh_temp_dir("quarn_repl_reset"));
    auto session = quarn::InteractiveSession::create(dir);
    ASSERT_TRUE(session.has_value());
    testing::internal::CaptureStdout();
    const bool declared = session->eval("<repl>", kDroppedH);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(declared);
    auto ran = run_loop(*session, "let h = H(id=5)\n" + kClosureOwningH + "\nprint(k())\n.reset\nprint(\"after\")\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, "5\ndrop 5\nreset\nafter\n");
    testing::internal::CaptureStdout();
    session->end();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fs::remove_all(dir);
}

}  // namespace
