// The embedding runtime in process: fragments joined into one growing program, their atomicity,
// positions over the accumulated text, import rewriting, the runtime's own directory, and the
// text forms of its errors.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn_embed/runtime.hpp"

namespace fs = std::filesystem;
using quarn_embed::QuarnError;
using quarn_embed::QuarnRuntime;

namespace {

// A fresh directory (canonical) removed after the test.
class TempDir {
public:
    // mkdtemp replaces the six X characters in place, so the pattern has to be a mutable string.
    // The path is then made canonical because tests compare it directly with cwd(), root_file()
    // and error texts, and a symlink in the temporary path would make equal directories look
    // different.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quarn_embed_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = fs::canonical(pattern);
    }
    // The overload that takes an error code is used so that a failed removal does not throw out of
    // the destructor.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Parent directories are created first, so a relative path such as "sub/lib.qrn" works in an
    // empty directory. The stream is a temporary, so it is flushed and closed at the end of the
    // statement, before a runtime can read the file.
    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << text;
    }

private:
    fs::path path_;
};

// ASSERT macros cannot be used in a function that returns a value, so a refused directory is
// recorded as a non-fatal failure. The unchecked factory then supplies a runtime so that there is
// still something to return.
QuarnRuntime runtime_in(const fs::path& dir) {
    auto runtime = QuarnRuntime::with_current_dir(dir);
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().text());
    return runtime ? std::move(*runtime) : QuarnRuntime::from_current_dir_unchecked(dir);
}

// Runs a fragment that has to succeed and returns what that fragment alone printed. The fragment
// stays in the runtime, so the order of calls in a test builds up one program. A failing fragment
// yields an empty string, but it is also recorded, so a test that expects "" cannot pass by
// accident.
std::string captured(QuarnRuntime& runtime, const std::string& source) {
    auto ran = runtime.run_source_capture("<repl>", source);
    EXPECT_TRUE(ran.has_value()) << source << " failed: " << (ran ? "" : ran.error().text());
    return ran ? ran->output : std::string();
}

// The counterpart of captured(): the fragment has to fail, and its error text is returned. Tests
// call it several times in a row on one runtime, which relies on a failed fragment being dropped:
// otherwise the line numbers they expect would shift.
std::string failure(QuarnRuntime& runtime, const std::string& source) {
    auto ran = runtime.run_source_capture("<repl>", source);
    EXPECT_FALSE(ran.has_value()) << source << " succeeded";
    return ran ? std::string() : ran.error().text();
}

TEST(AppendSource, JoinsWithExactlyOneLineFeedBetweenAndAtTheEnd) {
    struct Case {
        std::string accumulated, fragment, joined;
    };
    const std::vector<Case> cases = {
        {"", "", "\n"},
        {"", "print(1)", "print(1)\n"},
        {"let a = 1", "print(a)", "let a = 1\nprint(a)\n"},
        {"let a = 1\n", "print(a)", "let a = 1\nprint(a)\n"},
        {"let a = 1\n", "print(a)\n", "let a = 1\nprint(a)\n"},
        {"let a = 1\n", "", "let a = 1\n"},
        {"let a = 1", "", "let a = 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quarn_embed::append_source(c.accumulated, c.fragment), c.joined)
            << "'" << c.accumulated << "' + '" << c.fragment << "'";
    }
}

TEST(Fragments, DefinitionsVariablesAndGlobalsStayVisible) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    EXPECT_EQ(captured(runtime, "fn twice(x: i64) -> i64:\n    return x * 2\n"), "");
    // The variable is initialised through a function from the previous fragment, so this call
    // needs both the earlier text and the state it left.
    EXPECT_EQ(captured(runtime, "let a = twice(21)"), "");
    EXPECT_EQ(captured(runtime, "print(a)"), "42\n");
    // Earlier output is not repeated.
    EXPECT_EQ(captured(runtime, "print(twice(a))"), "84\n");
    // The cursor counts executed entry statements, not fragments: four fragments ran, but the
    // function definition is not a statement, which leaves the let and the two prints.
    EXPECT_EQ(runtime.cursor(), 3u);
}

TEST(Fragments, AnEmptyFragmentOnANewRuntimeLeavesOneLineFeed) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    EXPECT_EQ(captured(runtime, ""), "");
    EXPECT_EQ(runtime.accumulated_source(), "\n");
    // The text has grown by a line feed, but there was no statement to run, so the cursor does not
    // move.
    EXPECT_EQ(runtime.cursor(), 0u);
}

TEST(Fragments, RunSourceDiscardsOutputWhileCaptureReturnsIt) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    ASSERT_TRUE(runtime.run_source("<repl>", "print(7)").has_value());
    EXPECT_EQ(runtime.accumulated_source(), "print(7)\n");
    // The discarded "7" must not turn up here; a capture starts with its own fragment and does not
    // pick up output from an earlier run_source.
    EXPECT_EQ(captured(runtime, "print(8)"), "8\n");
}

TEST(Fragments, ErrorsCountLinesOverTheAccumulatedText) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    captured(runtime, "let a = 1");
    captured(runtime, "let b = 0");
    EXPECT_EQ(failure(runtime, "let c = a / b"), "RuntimeError: <repl> at 3:11: division by zero");
    EXPECT_TRUE(failure(runtime, "let = 1").starts_with("ParseError: <repl> at 3:")) << failure(runtime, "let = 1");
    EXPECT_TRUE(failure(runtime, "print(nope)").starts_with("TypeError: <repl> at 3:"));
}

TEST(Fragments, AFailingFragmentLeavesNoTrace) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    captured(runtime, "let kept = 1");
    // Saved as text, so that the comparison after the failure covers every character and not just
    // the outcome of later fragments.
    const std::string before = runtime.accumulated_source();

    // Its first statement printed and defined a variable, its third failed.
    const std::string error = failure(runtime, "fn lost() -> i64:\n    return 5\nlet gone = 2\nprint(gone)\nlet z = gone / 0");
    EXPECT_TRUE(error.starts_with("RuntimeError: <repl> at 6:")) << error;
    EXPECT_EQ(runtime.accumulated_source(), before);
    // Only "let kept = 1" counts; the let and the print that ran before the division are taken
    // back with the rest.
    EXPECT_EQ(runtime.cursor(), 1u);

    EXPECT_TRUE(failure(runtime, "print(gone)").starts_with("TypeError: <repl> at 2:"));
    EXPECT_TRUE(failure(runtime, "print(lost())").starts_with("TypeError: <repl> at 2:"));
    // A syntax error is forgotten as well; a corrected fragment goes on from the kept state.
    failure(runtime, "let = 3");
    EXPECT_EQ(captured(runtime, "print(kept + 1)"), "2\n");
    // The text holds the two accepted fragments and none of the failed ones, so later positions
    // count as if the failures had never been typed.
    EXPECT_EQ(runtime.accumulated_source(), "let kept = 1\nprint(kept + 1)\n");
}

TEST(Fragments, FailuresOfEveryStepHaveTheirKind) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    struct Case {
        std::string source, prefix;
    };
    // One source for each step that can refuse a fragment, in the order of the steps: an
    // unterminated string, a malformed definition, a bool given to an i64, and a remainder by
    // zero, which is well typed and fails only when it runs.
    const std::vector<Case> cases = {
        {"let s = \"open", "LexError: <repl> at 1:"},
        {"fn (:", "ParseError: <repl> at 1:"},
        {"let x: i64 = true", "TypeError: <repl> at 1:"},
        {"print(1 % 0)", "RuntimeError: <repl> at 1:"},
    };
    for (const auto& c : cases) {
        const std::string text = failure(runtime, c.source);
        EXPECT_TRUE(text.starts_with(c.prefix)) << c.source << " gave " << text;
    }
    // Not even the line feed that an accepted empty fragment would leave is present.
    EXPECT_EQ(runtime.accumulated_source(), "");
}

TEST(HirError, KeepsTheFirstDiagnosticAndShowsItsCodeUnlessUnknownSymbol) {
    using quarn_hir::Diagnostic;
    struct Case {
        std::vector<Diagnostic> diagnostics;
        std::string text;
    };
    // First means first in the list, not in the source: the second case reports 4:1 although the
    // later diagnostic points to 1:1. The code is put before the message except for
    // E_UNKNOWN_SYMBOL, and an empty list still gives a complete error, with the position 1:1 and
    // the code E_HIR.
    const std::vector<Case> cases = {
        {{{"unknown symbol `x`", "E_UNKNOWN_SYMBOL", {2, 7}}}, "TypeError: <shell> at 2:7: unknown symbol `x`"},
        {{{"expected i64, found bool", "E_TYPE_MISMATCH", {4, 1}}, {"second", "E_OTHER", {1, 1}}},
         "TypeError: <shell> at 4:1: E_TYPE_MISMATCH: expected i64, found bool"},
        {{}, "TypeError: <shell> at 1:1: E_HIR: canonical analysis failed without a diagnostic"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_embed::hir_error("<shell>", c.diagnostics).text(), c.text);
}

TEST(QuarnErrorText, EachKindHasItsForm) {
    // An IoError carries a path and a reason but no position. The other kinds carry a label, which
    // may be a file name or a name in angle brackets, followed by line and column.
    const std::vector<std::pair<QuarnError, std::string>> cases = {
        {QuarnError{quarn_embed::IoError{"/d/f.qrn", "not a directory"}}, "IoError: /d/f.qrn: not a directory"},
        {QuarnError{quarn_embed::LexError{"<repl>", "bad", {3, 5}}}, "LexError: <repl> at 3:5: bad"},
        {QuarnError{quarn_embed::ParseError{"<repl>", "bad", {1, 2}}}, "ParseError: <repl> at 1:2: bad"},
        {QuarnError{quarn_embed::TypeError{"f.qrn", "bad", {9, 1}}}, "TypeError: f.qrn at 9:1: bad"},
        {QuarnError{quarn_embed::RuntimeError{"<shell>", "bad", {1, 1}}}, "RuntimeError: <shell> at 1:1: bad"},
        // A byte outside UTF-8 in a path is written as an escape, as in every message.
        {QuarnError{quarn_embed::IoError{"/d/\xff.qrn", "x"}}, "IoError: /d/\\xff.qrn: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(Imports, QuotedPathsAreRewrittenRelativeToTheCreationDirectory) {
    TempDir dir;
    dir.write("sub/lib.qrn", "pub fn seven() -> i64:\n    return 7\n");
    dir.write("up.qrn", "pub fn one() -> i64:\n    return 1\n");
    auto runtime = runtime_in(dir.path());
    // From here the current directory and the creation directory differ, which is what makes
    // rewriting necessary: the user writes paths relative to "sub", but the accumulated program is
    // resolved from the directory the runtime was created in.
    ASSERT_TRUE(runtime.set_current_dir("sub").has_value());
    EXPECT_EQ(runtime.cwd(), dir.path() / "sub");
    // The root file stays in the creation directory when the current directory moves. If it moved
    // as well, imports accepted earlier would suddenly point to other files.
    EXPECT_EQ(runtime.root_file(), dir.path() / "<embed>");

    struct Case {
        std::string fragment, rewritten;
    };
    // Only the quoted path changes: the indentation, the alias, a trailing comment and a missing
    // final line feed are kept. Seen from "sub", "lib.qrn" becomes "sub/lib.qrn" and "../up.qrn"
    // becomes "up.qrn". The last case shows that two spaces after import are enough for the line
    // to be passed through untouched.
    const std::vector<Case> cases = {
        {"  import \"lib.qrn\" as lib\n", "  import \"sub/lib.qrn\" as lib\n"},
        {"\timport \"../up.qrn\" as up # note", "\timport \"up.qrn\" as up # note"},
        {"print(1)\nimport \"lib.qrn\" as lib\nprint(2)\n", "print(1)\nimport \"sub/lib.qrn\" as lib\nprint(2)\n"},
        // Not import lines: no closing quote, a dotted name, import not first.
        {"import \"lib.qrn as lib\n", "import \"lib.qrn as lib\n"},
        {"import std.math as math\n", "import std.math as math\n"},
        {"x import \"lib.qrn\" as lib\n", "x import \"lib.qrn\" as lib\n"},
        {"import  \"lib.qrn\" as lib\n", "import  \"lib.qrn\" as lib\n"},
    };
    for (const auto& c : cases) {
        // The function gets both directories as arguments, the one paths are written against and
        // the one they are rewritten for, so it can be checked without running the fragment.
        auto rewritten = quarn_embed::normalize_fragment_imports(c.fragment, runtime.cwd(), dir.path());
        ASSERT_TRUE(rewritten.has_value()) << c.fragment << ": " << rewritten.error().text();
        EXPECT_EQ(*rewritten, c.rewritten);
    }
    // From the root upwards the path climbs with "..".
    auto climbing = quarn_embed::normalize_fragment_imports("import \"up.qrn\" as up\n", dir.path(), dir.path() / "sub");
    // Here the two directories are swapped, with the program rooted in "sub" and the fragment
    // written one level above it.
    ASSERT_TRUE(climbing.has_value());
    EXPECT_EQ(*climbing, "import \"../up.qrn\" as up\n");

    // The rewritten import loads and runs.
    EXPECT_EQ(captured(runtime, "import \"lib.qrn\" as lib\nprint(lib.seven())"), "7\n");
    // The accumulated text keeps the rewritten import, not the typed one, so it still finds the
    // file after another change of directory.
    EXPECT_NE(runtime.accumulated_source().find("import \"sub/lib.qrn\" as lib"), std::string::npos);
}

TEST(Imports, AMissingTargetIsAnIoErrorAndLeavesNoTrace) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    auto runtime = runtime_in(dir.path());
    ASSERT_TRUE(runtime.set_current_dir("sub").has_value());
    const std::string text = failure(runtime, "import \"missing.qrn\" as m");
    // The message names the place the user meant, under "sub", not the path relative to the
    // creation directory.
    const std::string expected = "IoError: " + (dir.path() / "sub" / "missing.qrn").string() + ": ";
    EXPECT_TRUE(text.starts_with(expected)) << text;
    // The reason after the path is only required to be present; its wording is not fixed here.
    EXPECT_GT(text.size(), expected.size());
    EXPECT_EQ(runtime.accumulated_source(), "");
}

TEST(CurrentDir, MovesOnlyToExistingDirectories) {
    TempDir dir;
    dir.write("f.qrn", "print(1)\n");
    fs::create_directories(dir.path() / "a" / "b");
    auto runtime = runtime_in(dir.path());

    // An existing path that is not a directory has its own fixed reason, whereas for a missing
    // path only the start of the message is checked. In both cases the path is shown absolute
    // although it was given relative.
    auto into_file = runtime.set_current_dir("f.qrn");
    ASSERT_FALSE(into_file.has_value());
    EXPECT_EQ(into_file.error().text(), "IoError: " + (dir.path() / "f.qrn").string() + ": not a directory");
    // A refused move leaves the current directory alone, so relative paths in later fragments keep
    // their meaning.
    EXPECT_EQ(runtime.cwd(), dir.path());

    auto missing = runtime.set_current_dir("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text().starts_with("IoError: " + (dir.path() / "nope").string() + ": "));
    EXPECT_EQ(runtime.cwd(), dir.path());

    // Relative steps are taken from the runtime's directory and canonicalised.
    ASSERT_TRUE(runtime.set_current_dir("a/b/..").has_value());
    EXPECT_EQ(runtime.cwd(), dir.path() / "a");
    // An absolute path is taken as it stands and not joined to the current directory, which is "a"
    // at this point.
    ASSERT_TRUE(runtime.set_current_dir(dir.path() / "a" / "b").has_value());
    EXPECT_EQ(runtime.cwd(), dir.path() / "a" / "b");
    EXPECT_EQ(runtime.root_file(), dir.path() / "<embed>");

    // Creating a runtime applies the same rule as moving one: a regular file is refused.
    EXPECT_FALSE(QuarnRuntime::with_current_dir(dir.path() / "f.qrn").has_value());
}

TEST(Files, RunAppendsTheFileWithItsArgumentsAndLabel) {
    TempDir dir;
    dir.write("tool/args.qrn", "import std.env as env\nprint(env.args())\n");
    dir.write("tool/bad.qrn", "print(1)\nprint(1 / 0)\n");
    auto runtime = runtime_in(dir.path());
    // The arguments reach the program exactly as given, without the file name in front, and "--vm"
    // is passed through like any other word.
    auto ran = runtime.run_file_inner_with_args("tool/args.qrn", true, {"a", "--vm"});
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    EXPECT_EQ(ran->output, "[a, --vm]\n");

    // A runtime with nothing accumulated, so the program from the first run plays no part in the
    // positions below.
    auto fresh = runtime_in(dir.path());
    auto bad = fresh.run_file_inner_with_args("tool/bad.qrn", true, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "RuntimeError: " + (dir.path() / "tool/bad.qrn").string() + " at 2:9: division by zero");

    auto missing = fresh.run_file_inner_with_args("none.qrn", true, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text().starts_with("IoError: " + (dir.path() / "none.qrn").string() + ": "));
}

TEST(Files, CheckFileChangesNothing) {
    TempDir dir;
    dir.write("good.qrn", "let a = 1\nprint(a)\n");
    dir.write("bad.qrn", "let a: i64 = true\n");
    auto runtime = runtime_in(dir.path());
    // Gives the runtime some state first; with an empty one, a check that wrongly reset or
    // extended it could go unnoticed.
    captured(runtime, "let kept = 1");
    EXPECT_TRUE(runtime.check_file("good.qrn").has_value());
    auto bad = runtime.check_file(dir.path() / "bad.qrn");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().text().starts_with("TypeError: " + (dir.path() / "bad.qrn").string() + " at 1:"))
        << bad.error().text();
    EXPECT_EQ(runtime.accumulated_source(), "let kept = 1\n");
    // good.qrn has two statements, and neither is counted, because checking does not run them.
    EXPECT_EQ(runtime.cursor(), 1u);
    EXPECT_EQ(captured(runtime, "print(kept)"), "1\n");
}

// ---------------------------------------------------------------------------------------------
// What ran is remembered by place: a later analysis may turn a variable into a static or number
// the entry differently, and still every statement runs once.

TEST(Sessions, ALetBecomingAStaticTakesTheVariablesValueAndRunsNoInitialiserAgain) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    // The function prints when called, so running the initialiser a second time would show up in
    // the output of a later fragment.
    EXPECT_EQ(captured(runtime, "fn noisy() -> int:\n    print(\"init\")\n    return 3\n"), "");
    EXPECT_EQ(captured(runtime, "let q: int = noisy()"), "init\n");
    EXPECT_EQ(captured(runtime, "let r = 20"), "");
    EXPECT_EQ(captured(runtime, "q = 10"), "");
    // A function now reads q, so q can no longer be just a variable of the entry. The empty output
    // shows that the change did not call noisy() again.
    EXPECT_EQ(captured(runtime, "fn f() -> int:\n    return q\n"), "");
    // f() returns 10, the value assigned last, and not the 3 from the initialiser. r was not
    // affected by the change and keeps 20.
    EXPECT_EQ(captured(runtime, "print(f(), q, r)"), "10 10 20\n");
    // The function and the top level share the one cell.
    EXPECT_EQ(captured(runtime, "q = 11"), "");
    EXPECT_EQ(captured(runtime, "print(f(), r)"), "11 20\n");
    // let r, q = 10, print, q = 11, print: the let that became a static is no entry statement.
    EXPECT_EQ(runtime.cursor(), 5u);
}

TEST(Sessions, AFragmentThatWouldTurnAVariableIntoAStaticAndFailsLeavesTheVariable) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    captured(runtime, "let p = 2");
    const std::string error = failure(runtime, "fn g() -> int:\n    return p\np = 9\nprint(g())\nprint(1 / 0)");
    EXPECT_TRUE(error.starts_with("RuntimeError: <repl> at 6:")) << error;
    // 2 and not 9: the assignment went to the static, which is discarded together with the
    // fragment.
    EXPECT_EQ(captured(runtime, "print(p)"), "2\n");
    EXPECT_TRUE(failure(runtime, "print(g())").starts_with("TypeError: <repl> at 3:"));
    // Defined for real now, the static starts from the variable's value.
    EXPECT_EQ(captured(runtime, "fn g() -> int:\n    return p\n"), "");
    EXPECT_EQ(captured(runtime, "print(g())"), "2\n");
}

TEST(Sessions, EndingRunsTheBlockEndWorkOnceAndEmptiesTheRuntime) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    EXPECT_EQ(captured(runtime, "print(\"a\")"), "a\n");
    // The raw string leaves the backslash escapes for Quarn to read, so the emitted text is a
    // defer block of two lines. Nothing is printed yet, as the block only registers work for the
    // end of the program.
    EXPECT_EQ(captured(runtime, R"(comptime { emit_source("defer []:\n    print(\"D\")\n") })"), "");
    // The deferred block never runs in place of a later statement.
    EXPECT_EQ(captured(runtime, "print(\"b\")"), "b\n");
    EXPECT_EQ(captured(runtime, "print(\"c\")"), "c\n");
    // Ending the session is the point where the top-level block ends, so the pending defer runs
    // here and its output is returned.
    auto ended = runtime.end_session();
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_EQ(ended->output, "D\n");
    EXPECT_EQ(runtime.accumulated_source(), "");
    EXPECT_EQ(runtime.cursor(), 0u);

    // Ending an already empty runtime succeeds and prints nothing, so the deferred block has not
    // been kept for a second run.
    ended = runtime.end_session();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->output, "");
    // A new program in the same runtime knows nothing of the old one.
    EXPECT_EQ(captured(runtime, "print(\"again\")"), "again\n");
    EXPECT_EQ(runtime.accumulated_source(), "print(\"again\")\n");
}

// A top-level statement the builder puts work around (a discarded value kept and dropped, a
// store whose index is computed once before it, an operand made before a later `?`) runs in a
// session as in a file: once, in its own fragment, and never again in a later one.
TEST(Sessions, StatementsWithBuilderWorkAroundThemRunOnceInTheirOwnFragment) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    // The helpers make repeated work visible. next() prints AT, flips it and returns the old
    // value, so its first call prints "next 0" and returns 0, and a second call would print "next
    // 1" and return 1. The drop function prints the id of the value that goes away.
    EXPECT_EQ(captured(runtime, "struct R:\n    id: int\n\n"
                                "drop fn rel(r: borrow mut R):\n    print(\"drop\", r.id)\n\n"
                                "static mut AT: int = 0\n\n"
                                "fn next() -> int:\n    print(\"next\", AT)\n    AT = 1 - AT\n    return 1 - AT\n\n"
                                "fn mk(id: int) -> R:\n    return R(id=id)\n"),
              "");
    // Nobody keeps the result, so it is dropped within this fragment and not at the end of the
    // session.
    EXPECT_EQ(captured(runtime, "mk(3)"), "drop 3\n");
    EXPECT_EQ(captured(runtime, "let a: array[R, 2] = [R(id=4), R(id=5)]"), "");
    // A single "next 0" shows that the index was computed once. The store into a[0] then drops the
    // old element, id 4; the new one, id 7, stays alive.
    EXPECT_EQ(captured(runtime, "a[next()] = mk(7)"), "next 0\ndrop 4\n");
    EXPECT_EQ(captured(runtime, "print(a[0].id, a[1].id)"), "7 5\n");
    auto ended = runtime.end_session();
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    // What is left is dropped from the last element to the first: a[1] with id 5, then a[0] with
    // id 7. Ids 3 and 4 are gone already and must not appear again.
    EXPECT_EQ(ended->output, "drop 5\ndrop 7\n");
}

TEST(Sessions, AFailingEndIsReportedAndTheSessionEndsAnyway) {
    TempDir dir;
    auto runtime = runtime_in(dir.path());
    // The fragment itself succeeds, because the division sits in the deferred block and waits for
    // the end of the session.
    EXPECT_EQ(captured(runtime, "print(1)\ndefer []:\n    print(1 / 0)\n"), "1\n");
    const auto ended = runtime.end_session();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().text().starts_with("RuntimeError: <repl> at 3:")) << ended.error().text();
    EXPECT_TRUE(ended.error().text().ends_with("division by zero")) << ended.error().text();
    EXPECT_EQ(runtime.accumulated_source(), "");
    // The failing block is gone with the old program; otherwise this fragment could meet it again.
    EXPECT_EQ(captured(runtime, "print(2)"), "2\n");
}

}  // namespace
