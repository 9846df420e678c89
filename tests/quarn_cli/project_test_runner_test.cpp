// Projects through the `quarn` program (new, then check, run and test inside what it made), and
// the test runner's parts: collecting through linked directories, ordering, colour removal,
// normalisation and the child's command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn_cli/test_runner.hpp"
#include "support/file.hpp"
#include "support/text.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
// Tests that loop over cases make one inside the loop, so no files carry over from one case to the
// next.
class TempDir {
public:
    TempDir() {
        std::random_device seed;
        // The base is made canonical because tests compare whole printed paths; a temporary
        // directory reached through a link could otherwise be printed under another name than the
        // one expected.
        const fs::path base = fs::canonical(fs::temp_directory_path());
        do {
            // create_directory returns false when the name is already taken, and the loop then
            // draws another one. A real failure throws instead, so the loop does not spin on it.
            path_ = base / ("quarn_projects_" + std::to_string(seed()) + std::to_string(seed()));
        } while (!fs::create_directory(path_));
    }
    ~TempDir() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor, which would end the whole test program. Links inside the tree are removed as
        // links, not followed.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes the missing parent folders first, so a test can lay out a tree by writing its files alone.
// Text already in the file is replaced, and binary mode keeps the bytes as given, which the tests
// with invalid UTF-8 and control bytes need.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read(const fs::path& path) { return quarn_test::read_fixture(path); }

// The first line of a report when no engine is chosen, which means the tree engine. Tests that
// pass `--engine` build this line themselves with the engine's name in it.
constexpr std::string_view kHeader = "\x1b[1mRunning Quarn Tests [engine=tree]...\x1b[0m\n";

TEST(NewProject, CreatesAProjectThatChecksRunsAndPassesItsTest) {
    TempDir dir;
    const auto created = quarn_test::run_quarn({"new", "demo"}, {}, dir.path());
    EXPECT_EQ(created.status.code, 0) << created.err.bytes;
    EXPECT_EQ(created.out.bytes, "created Quarn project `demo`\n");
    const fs::path demo = dir.path() / "demo";
    EXPECT_EQ(read(demo / "Quarn.toml"),
              "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\"\n");
    EXPECT_EQ(read(demo / "src" / "main.qrn"), "print(\"hello from demo\")\n");
    EXPECT_EQ(read(demo / "tests" / "smoke.qrn"), "print(\"hello from demo\")\n");
    EXPECT_EQ(read(demo / "tests" / "smoke.out"), "hello from demo\n");

    // The commands are given no file, yet the report must name the entry by its full path, which
    // shows that it was found through the manifest.
    const std::string ok_line =
        "\x1b[1;32mok\x1b[0m: no type errors found in `" + (demo / "src" / "main.qrn").string() + "`\n";
    const std::string test_report = std::string(kHeader) + "test " + (demo / "tests" / "smoke.qrn").string() +
                                    " ... \x1b[32mok\x1b[0m\n\nTest result: 1 passed, 0 failed\n";
    // Running from `src` as well checks that the project is found from a folder inside it; the
    // output has to be the same to the byte, paths included.
    for (const fs::path& where : {demo, demo / "src"}) {
        const auto check = quarn_test::run_quarn({"check"}, {}, where);
        EXPECT_EQ(check.status.code, 0) << where << check.err.bytes;
        EXPECT_EQ(check.out.bytes, ok_line) << where;
        const auto run = quarn_test::run_quarn({"run"}, {}, where);
        EXPECT_EQ(run.status.code, 0) << where << run.err.bytes;
        EXPECT_EQ(run.out.bytes, "hello from demo\n") << where;
        const auto test = quarn_test::run_quarn({"test"}, {}, where);
        EXPECT_EQ(test.status.code, 0) << where << test.err.bytes;
        EXPECT_EQ(test.out.bytes, test_report) << where;
    }

    // A second `new demo` refuses and leaves the project as it was.
    write(demo / "src" / "main.qrn", "print(\"changed\")\n");
    // The source was changed just before this, so a second `new` that wrote its template again
    // would be caught by the reads below, even if it also reported the error.
    const auto again = quarn_test::run_quarn({"new", "demo"}, {}, dir.path());
    EXPECT_EQ(again.status.code, 1);
    EXPECT_EQ(again.out.bytes, "");
    EXPECT_EQ(again.err.bytes, "ProjectError: project already exists: " + demo.string() + "\n");
    EXPECT_EQ(read(demo / "src" / "main.qrn"), "print(\"changed\")\n");
    EXPECT_EQ(read(demo / "tests" / "smoke.out"), "hello from demo\n");
}

TEST(NewProject, NamesNeedingEscapesStillMakeAWorkingProject) {
    TempDir dir;
    // The quote and the backslash would each break a quoted string if written out unescaped, so
    // the run and the test below succeed only if the generated files escape them.
    const std::string name = "a\"b\\c";
    const auto created = quarn_test::run_quarn({"new", " " + name + " "}, {}, dir.path());
    EXPECT_EQ(created.status.code, 0) << created.err.bytes;
    // The line shows the name as typed; the directory is the trimmed name.
    EXPECT_EQ(created.out.bytes, "created Quarn project ` " + name + " `\n");
    const fs::path project = dir.path() / name;
    const auto run = quarn_test::run_quarn({"run"}, {}, project);
    EXPECT_EQ(run.status.code, 0) << run.err.bytes;
    EXPECT_EQ(run.out.bytes, "hello from " + name + "\n");
    const auto test = quarn_test::run_quarn({"test"}, {}, project);
    EXPECT_EQ(test.status.code, 0) << test.out.bytes;
}

// Covers braces, a name that is blank once trimmed, and a control character. Each name gets its
// own directory, so the emptiness check shows that the refusal came before anything was created.
TEST(NewProject, RefusedNamesCreateNothing) {
    for (const std::string name : {"x{1}", "   ", "{print(1)}", "a\tb"}) {
        TempDir dir;
        const auto created = quarn_test::run_quarn({"new", name}, {}, dir.path());
        EXPECT_EQ(created.status.code, 1) << name;
        EXPECT_EQ(created.out.bytes, "") << name;
        EXPECT_TRUE(created.err.bytes.starts_with("ProjectError: ")) << created.err.bytes;
        EXPECT_TRUE(fs::is_empty(dir.path())) << name;
    }
}

TEST(TestCommand, ALinkBackUpTheTreeEndsAndEachTestRunsOnce) {
    TempDir dir;
    write(dir.path() / "tests" / "one.qrn", "print(1)\n");
    write(dir.path() / "tests" / "one.out", "1\n");
    write(dir.path() / "tests" / "deep" / "two.qrn", "print(2)\n");
    write(dir.path() / "tests" / "deep" / "two.out", "2\n");
    // A relative link target is resolved from the folder holding the link, so `loop` leads from
    // tests/deep back to tests, and `self` leads from tests to itself. Both files can thus be
    // reached by endlessly many paths, but each may appear in the report only once, under its path
    // without links.
    fs::create_directory_symlink("..", dir.path() / "tests" / "deep" / "loop");
    fs::create_directory_symlink(".", dir.path() / "tests" / "self");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 0) << test.err.bytes;
    const std::string base = (dir.path() / "tests").string();
    EXPECT_EQ(test.out.bytes, std::string(kHeader) + "test " + base + "/deep/two.qrn ... \x1b[32mok\x1b[0m\ntest " +
                                  base + "/one.qrn ... \x1b[32mok\x1b[0m\n\nTest result: 2 passed, 0 failed\n");
}

TEST(TestCommand, LinkedDirectoriesAreFollowed) {
    TempDir dir;
    write(dir.path() / "shared" / "linked.qrn", "print(\"linked\")\n");
    write(dir.path() / "shared" / "linked.out", "linked\n");
    // This file is no test; writing it creates the `tests` folder, which must exist before the
    // link can be placed in it.
    write(dir.path() / "tests" / "placeholder.txt", "");
    fs::create_directory_symlink(dir.path() / "shared", dir.path() / "tests" / "via");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 0) << test.err.bytes;
    // The test is reported by the path through the link, `tests/via`, and not by the place in
    // `shared` the link points to.
    EXPECT_NE(test.out.bytes.find("test " + (dir.path() / "tests" / "via" / "linked.qrn").string() + " ... "),
              std::string::npos)
        << test.out.bytes;
}

TEST(TestCommand, OutputBeyondTheCaptureBoundFailsTheTest) {
    TempDir dir;
    // 16 bytes doubled 20 times, plus the line feed: one byte more than is kept.
    write(dir.path() / "tests" / "flood.qrn",
          "let s = \"xxxxxxxxxxxxxxxx\"\nlet i = 0\nwhile i < 20:\n    s = s + s\n    i = i + 1\nprint(s)\n");
    // The expectation is empty, so an ordinary mismatch would fail the test too; the check on the
    // report's text is what proves that the capture limit was the reason.
    write(dir.path() / "tests" / "flood.out", "");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    EXPECT_NE(test.out.bytes.find("FAILED\x1b[0m\nTest output exceeds the capture limit of 16 MiB on standard output\n"),
              std::string::npos)
        << test.out.bytes.substr(0, 400);
}

TEST(TestCommand, UnreadableExpectationStopsTheRun) {
    TempDir dir;
    write(dir.path() / "tests" / "a.qrn", "print(1)\n");
    write(dir.path() / "tests" / "a.out", "\xff\xfe\n");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    // The heading is already out when the expectation is read, but no line for the test follows:
    // this is an error of the run as a whole, told on standard error, and not one failed test in
    // the count.
    EXPECT_EQ(test.out.bytes, kHeader);
    EXPECT_EQ(test.err.bytes, "TestError: cannot read expectation `" + (dir.path() / "tests" / "a.out").string() +
                                  "`: stream did not contain valid UTF-8\n");
}

// A project in a folder whose name is not UTF-8: the child is given the test's path from the
// project, so every test runs on both engines; the report shows the whole path, escaped.
TEST(TestCommand, AProjectInAFolderWhoseNameIsNotUtf8RunsEveryTest) {
    TempDir dir;
    const fs::path project = dir.path() / "proj\xff";
    write(project / "tests" / "a.qrn", "print(\"hi\")\n");
    write(project / "tests" / "a.out", "hi\n");
    write(project / "tests" / "sub" / "b.qrn", "print(1 / 0)\n");
    write(project / "tests" / "sub" / "b.err", "division by zero\n");
    // The report writes the byte 0xFF as the four characters \xff, while the folder itself holds
    // the raw byte.
    const std::string shown = dir.path().string() + "/proj\\xff/tests/";
    for (const std::string engine : {"tree", "vm"}) {
        SCOPED_TRACE(engine);
        const auto test = quarn_test::run_quarn({"test", "--engine", engine}, {}, project);
        EXPECT_EQ(test.status.code, 0) << test.out.bytes << test.err.bytes;
        EXPECT_EQ(test.out.bytes, "\x1b[1mRunning Quarn Tests [engine=" + engine + "]...\x1b[0m\n" + "test " + shown +
                                      "a.qrn ... \x1b[32mok\x1b[0m\ntest " + shown +
                                      "sub/b.qrn ... \x1b[32mok\x1b[0m\n\nTest result: 2 passed, 0 failed\n");
        EXPECT_EQ(test.err.bytes, "");
    }
}

// A child that fails internally never passes, and what it said is shown: here a test whose own
// name is not UTF-8, which `quarn run` does not take as an argument.
TEST(TestCommand, AnInternalFailureOfTheChildFailsTheTestAndShowsWhy) {
    TempDir dir;
    write(dir.path() / "tests" / "\xff.qrn", "print(1)\n");
    // An empty `.err` accepts any ordinary failure, because every text contains the empty one. The
    // test therefore fails only because exit status 101 is told apart from the status 1 of a
    // program that failed.
    write(dir.path() / "tests" / "\xff.err", "");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    EXPECT_EQ(test.out.bytes, std::string(kHeader) + "test " + dir.path().string() +
                                  "/tests/\\xff.qrn ... \x1b[31mFAILED\x1b[0m\n"
                                  "Test process failed internally (exit status: 101):\n"
                                  "error: argument 2 is not valid UTF-8\n"
                                  "\nTest result: 0 passed, 1 failed\n");
}

// A chain of folders made and removed through open folders, so that its whole path may pass the
// system's limit: `depth` folders of `width` characters below `top`, with files in the last.
class DeepFolder {
public:
    // Each folder is made and opened relative to the descriptor of the one before, so a system
    // call sees one short name and never the whole path. The failures are EXPECT checks because
    // gtest's ASSERT macros return from the function, which a constructor does not allow; the
    // loop's own test of `fd` stops the chain instead.
    DeepFolder(const fs::path& top, std::size_t depth, std::size_t width,
               std::vector<std::pair<std::string, std::string>> files)
        : files_(std::move(files)) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << top;
        fds_.push_back(fd);
        path_ = top;
        for (std::size_t i = 0; i < depth && fd >= 0; ++i) {
            std::string name = std::to_string(i);
            // The number leads and the rest is filled with `d`, so the first folder is `0ddd...`.
            // The width must leave room for all the digits, since resize would also cut a longer
            // number.
            name.resize(width, 'd');
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << name;
            fd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << name;
            // The top folder's descriptor was stored before the loop, so `fds_` is always one
            // longer than `names_`, and `fds_[i]` is the folder that contains `names_[i]`. The
            // destructor relies on this pairing.
            fds_.push_back(fd);
            names_.push_back(name);
            path_ /= name;
        }
        // After the loop `fd` is the deepest folder, so the files land there, again by their bare
        // names.
        for (const auto& [name, text] : files_) {
            const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            EXPECT_GE(file, 0) << name;
            EXPECT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(file);
        }
    }
    // The order matters: a folder can be removed only when empty, so the files go first and then
    // the folders from the deepest up, each through its parent's descriptor. The descriptors are
    // closed last because the removals need them.
    ~DeepFolder() {
        for (const auto& [name, text] : files_) ::unlinkat(fds_.back(), name.c_str(), 0);
        for (std::size_t i = names_.size(); i-- > 0;) ::unlinkat(fds_[i], names_[i].c_str(), AT_REMOVEDIR);
        for (const int fd : fds_) ::close(fd);
    }
    // A copy would remove the same folders and close the same descriptors a second time.
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;
    // The deepest folder's whole path.
    const fs::path& path() const { return path_; }

private:
    std::vector<std::pair<std::string, std::string>> files_;
    // The open folders from the top down; the last one holds the files.
    std::vector<int> fds_;
    std::vector<std::string> names_;
    fs::path path_;
};

// A failing test 18 folders of 240 characters deep, its whole path past the system's limit, is
// found (the folders are walked through open folders) and stops the run with a TestError, on both
// engines: never a pass, never passed over.
TEST(TestCommand, ATestPastThePathLimitStopsTheRunAndNeverPasses) {
    TempDir dir;
    write(dir.path() / "tests" / "ok.qrn", "print(\"ok\")\n");
    write(dir.path() / "tests" / "ok.out", "ok\n");
    // Each folder adds 240 characters and a slash, so 18 of them add 4338, more than the 4096 of
    // PATH_MAX on Linux, while a single name stays under the 255 bytes allowed there. Declared
    // after `dir`, this object is destroyed first, so the long chain is gone before TempDir
    // removes the rest.
    const DeepFolder deep(dir.path() / "tests", 18, 240, {{"bad.qrn", "print(\"bad\")\n"}, {"bad.out", "good\n"}});
    ASSERT_GE(deep.path().native().size(), std::size_t{PATH_MAX});
    for (const std::string engine : {"tree", "vm"}) {
        SCOPED_TRACE(engine);
        const auto test = quarn_test::run_quarn({"test", "--engine", engine}, {}, dir.path());
        EXPECT_EQ(test.status.code, 1) << test.out.bytes << test.err.bytes;
        // Not even `ok.qrn` is reported: the deep folder's name begins with `0`, which sorts
        // before `o`, so the run stops at the deep test first.
        EXPECT_EQ(test.out.bytes, "\x1b[1mRunning Quarn Tests [engine=" + engine + "]...\x1b[0m\n");
        EXPECT_TRUE(test.err.bytes.starts_with("TestError: cannot run test `" + (dir.path() / "tests" / "0").string()))
            << test.err.bytes;
        // The message says 4095 because PATH_MAX also counts the NUL that ends a path.
        EXPECT_TRUE(test.err.bytes.ends_with("/bad.qrn`: its path is longer than 4095 bytes\n")) << test.err.bytes;
    }
}

// As the README shows it: `quarn test` on either engine, from inside the corpus project.
TEST(TestCommand, TheEngineCorpusPassesAsAProjectOnBothEngines) {
    const fs::path corpus = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "engines";
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"test"}, std::vector<std::string>{"test", "--engine", "vm"}}) {
        SCOPED_TRACE(words.back());
        // Started one level below the project, in its `tests` folder. Only the absence of FAILED
        // and the ending of the summary are checked, so the corpus can grow without a change here.
        const auto test = quarn_test::run_quarn(words, {}, corpus / "tests");
        EXPECT_EQ(test.status.code, 0) << test.out.bytes << test.err.bytes;
        EXPECT_EQ(test.out.bytes.find("FAILED"), std::string::npos) << test.out.bytes;
        EXPECT_NE(test.out.bytes.find(" passed, 0 failed\n"), std::string::npos) << test.out.bytes;
    }
}

// Which file each engine compares with, for every mix of expectation files beside a test.
TEST(TestExpectation, TheVmTakesItsOwnFileFirstTheTreeNeverDoes) {
    struct Case {
        std::vector<std::string> present;
        std::string tree, vm;  // the chosen file's extension, "out"/"err" marking how it is compared
    };
    // The VM looks for `vm.out`, then `vm.err`, then `out`, then `err`: its own `vm.err` wins even
    // over a shared `out`. The tree engine knows only the last two, so a test with nothing but VM
    // files gives it no expectation, written here as an empty string.
    const Case cases[] = {
        {{}, "", ""},
        {{"out"}, "out", "out"},
        {{"err"}, "err", "err"},
        {{"out", "err"}, "out", "out"},
        {{"out", "vm.out"}, "out", "vm.out"},
        {{"out", "vm.err"}, "out", "vm.err"},
        {{"err", "vm.out"}, "err", "vm.out"},
        {{"out", "err", "vm.out", "vm.err"}, "out", "vm.out"},
        {{"vm.out"}, "", "vm.out"},
        {{"vm.err"}, "", "vm.err"},
    };
    // Turns the chosen file into its extension by cutting off the stem and the dot: for `t.vm.out`
    // the first two characters go and `vm.out` is left. On the way it checks that `is_output`
    // agrees with the extension and that the file lies beside the test.
    const auto chosen = [](const std::optional<quarn::TestExpectation>& expectation, const fs::path& test) {
        if (!expectation) return std::string();
        const std::string name = expectation->path.filename().string();
        const std::string extension = name.substr(test.stem().string().size() + 1);
        EXPECT_EQ(expectation->is_output, extension.ends_with("out")) << name;
        EXPECT_EQ(expectation->path.parent_path(), test.parent_path());
        return extension;
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path test = dir.path() / "t.qrn";
        write(test, "print(1)\n");
        std::string label;
        for (const std::string& extension : c.present) {
            write(dir.path() / ("t." + extension), "1\n");
            label += extension + " ";
        }
        SCOPED_TRACE(label);
        EXPECT_EQ(chosen(quarn::test_expectation(quarn::TestEngine::Tree, test), test), c.tree);
        EXPECT_EQ(chosen(quarn::test_expectation(quarn::TestEngine::Vm, test), test), c.vm);
    }
}

// A project whose expectations differ by engine: `quarn test --engine vm` compares with the VM's
// own files where they exist, plain `quarn test` never looks at them.
TEST(TestCommand, EachEngineIsComparedWithItsOwnExpectations) {
    TempDir dir;
    const fs::path tests = dir.path() / "tests";
    write(tests / "both.qrn", "print(1)\n");
    write(tests / "both.out", "1\n");
    write(tests / "printed.qrn", "print(2)\n");
    // The shared file is wrong on purpose: the VM run can pass only by taking `printed.vm.out`,
    // and the tree run must fail. The `stopped` files do the same for standard error.
    write(tests / "printed.out", "tree two\n");
    write(tests / "printed.vm.out", "2\n");
    write(tests / "stopped.qrn", "let xs = [1]\nprint(xs[3])\n");
    write(tests / "stopped.err", "tree text\n");
    write(tests / "stopped.vm.err", "index\n");
    write(tests / "vm_only.qrn", "print(3)\n");
    write(tests / "vm_only.vm.out", "3\n");
    const std::string base = tests.string();
    const auto line = [&](std::string_view name, bool ok) {
        return "test " + base + "/" + std::string(name) + " ... " +
               (ok ? "\x1b[32mok\x1b[0m\n" : "\x1b[31mFAILED\x1b[0m\n");
    };

    const auto vm = quarn_test::run_quarn({"test", "--engine", "vm"}, {}, dir.path());
    EXPECT_EQ(vm.status.code, 0) << vm.out.bytes << vm.err.bytes;
    EXPECT_EQ(vm.out.bytes, "\x1b[1mRunning Quarn Tests [engine=vm]...\x1b[0m\n" + line("both.qrn", true) +
                                line("printed.qrn", true) + line("stopped.qrn", true) + line("vm_only.qrn", true) +
                                "\nTest result: 4 passed, 0 failed\n");

    const auto tree = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(tree.status.code, 1);
    // Only the start is compared, because the report goes on with the child's own error text. The
    // two failures show the two ways of comparing: standard output has to be equal, while standard
    // error has to contain the expected text.
    EXPECT_TRUE(tree.out.bytes.starts_with(std::string(kHeader) + line("both.qrn", true) + line("printed.qrn", false) +
                                           "Expected stdout:\ntree two\nGot:\n2\n" + line("stopped.qrn", false) +
                                           "Test process failed (exit status: 1)\nExpected stderr to contain:\ntree text\nGot:\n"))
        << tree.out.bytes;
    // One passed and two failed make three of the four tests: `vm_only` has no expectation for the
    // tree engine, so it is left out rather than counted as a failure.
    EXPECT_TRUE(tree.out.bytes.ends_with("\nTest result: 1 passed, 2 failed\n")) << tree.out.bytes;
    EXPECT_EQ(tree.out.bytes.find("vm_only"), std::string::npos) << tree.out.bytes;
}

TEST(StripAnsi, RemovesOnlyCompleteColourSequences) {
    // What is removed is ESC, `[`, any run of digits and semicolons, even an empty one, and a
    // closing `m`. In the row with two ESC characters the first begins no such sequence and stays,
    // while the second one's sequence still goes.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"plain", "plain"},
        {"\x1b[1;31merror\x1b[0m: x", "error: x"},
        {"a\x1b[32mb\x1b[0mc", "abc"},
        {"\x1b[mreset", "reset"},
        {"keep m outside", "keep m outside"},
        {"\x1b[1;34m-->\x1b[0m é", "--> é"},
        // Everything else stays: an unclosed sequence, other escapes, other final characters.
        {"unclosed \x1b[31 and the rest", "unclosed \x1b[31 and the rest"},
        {"\x1bmx", "\x1bmx"},
        {"\x1b(B totally wrong output", "\x1b(B totally wrong output"},
        {"expected\n\x1bXjunk", "expected\n\x1bXjunk"},
        {"\x1b[2J\x1b[?25l", "\x1b[2J\x1b[?25l"},
        {"\x1b[1;x31m", "\x1b[1;x31m"},
        {"end\x1b", "end\x1b"},
        {"\x1b\x1b[0mx", "\x1bx"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn::strip_ansi(c.in), c.out) << c.in;
}

TEST(Normalisation, OutputLosesColourCrLfAndSurroundingSpaceExpectationsKeepColour) {
    EXPECT_EQ(quarn::normalize_output("  \x1b[32mok\x1b[0m\r\nnext\r\n\n"), "ok\nnext");
    // A lone carriage return is kept, since only the pair with a line feed is turned into a line
    // feed. The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(quarn::normalize_output("a\rb\xff"), "a\rb\xef\xbf\xbd");
    EXPECT_EQ(quarn::normalize_expectation("\x1b[32mok\x1b[0m\r\n"), "\x1b[32mok\x1b[0m");
    EXPECT_EQ(quarn::normalize_expectation("\n\t x \n"), "x");
}

TEST(TestOrder, ComparesPathComponentsAsBytes) {
    std::vector<fs::path> tests{"/p/tests/a.qrn", "/p/tests/b.qrn", "/p/tests/a/b.qrn", "/p/tests/B.qrn",
                                "/p/tests/a/a.qrn", "/p/tests/\xc3\xa9.qrn", "/p/tests/z.qrn"};
    quarn::sort_test_paths(tests);
    // The files of folder `a` come before `a.qrn` because the component `a` is a prefix of
    // `a.qrn`. Compared as whole strings they would follow it, since `.` (0x2E) is less than `/`
    // (0x2F). Bytes also put `B` before `a`, and é, which starts with 0xC3, after `z`.
    const std::vector<fs::path> expected{"/p/tests/B.qrn", "/p/tests/a/a.qrn", "/p/tests/a/b.qrn", "/p/tests/a.qrn",
                                         "/p/tests/b.qrn", "/p/tests/z.qrn", "/p/tests/\xc3\xa9.qrn"};
    EXPECT_EQ(tests, expected);
    // Equal paths are not less than each other, as std::sort demands of its comparison, and a path
    // that runs out first comes before the longer one.
    EXPECT_FALSE(quarn::path_components_less("/p/a", "/p/a"));
    EXPECT_TRUE(quarn::path_components_less("/p", "/p/a"));
}

TEST(TestChild, RunsTheTestOnTheChosenEngineByItsPathFromTheProject) {
    // The project's folder holds a byte that is not UTF-8, which must not reach the child's
    // arguments; taking the path from the project leaves it out.
    const fs::path base = "/root \xff of project";
    const fs::path test = base / "tests" / "sub" / "t.qrn";
    EXPECT_EQ(quarn::test_child_arguments(quarn::TestEngine::Tree, base, test),
              (std::vector<std::string>{"run", "tests/sub/t.qrn"}));
    EXPECT_EQ(quarn::test_child_arguments(quarn::TestEngine::Vm, base, test),
              (std::vector<std::string>{"run", "--vm", "tests/sub/t.qrn"}));
    EXPECT_EQ(quarn::engine_name(quarn::TestEngine::Tree), "tree");
    EXPECT_EQ(quarn::engine_name(quarn::TestEngine::Vm), "vm");
}

TEST(CollectTests, FindsQrnFilesOnlyAndToleratesAMissingDirectory) {
    TempDir dir;
    write(dir.path() / "t" / "a.qrn", "");
    write(dir.path() / "t" / "b.QRN", "");
    // A file named just `.qrn` has no extension in std::filesystem's terms, as the leading dot
    // belongs to the stem, so it is not collected. The other decoys are an upper-case extension, a
    // further extension after `.qrn`, and a directory with a fitting name.
    write(dir.path() / "t" / ".qrn", "");
    write(dir.path() / "t" / "c.qrn.txt", "");
    write(dir.path() / "t" / "sub" / "d.qrn", "");
    fs::create_directory(dir.path() / "t" / "dir.qrn");
    std::vector<fs::path> found;
    ASSERT_TRUE(quarn::collect_tests(dir.path() / "t", found).has_value());
    quarn::sort_test_paths(found);
    EXPECT_EQ(found, (std::vector<fs::path>{dir.path() / "t" / "a.qrn", dir.path() / "t" / "sub" / "d.qrn"}));

    std::vector<fs::path> none;
    // A missing directory counts as success with nothing found, not as an error.
    ASSERT_TRUE(quarn::collect_tests(dir.path() / "missing", none).has_value());
    EXPECT_TRUE(none.empty());
}

}  // namespace

namespace {

// A test passes only when its program ran to its end, or failed as its `.err` expects; a failed
// program's report shows its status and what it said on standard error.
TEST(TestCommand, AProgramThatFailsPassesOnlyATestExpectingItsFailure) {
    struct Case {
        const char* name;
        const char* program;
        const char* expectation;  // file name extension and text
        const char* text;
        bool passes;
    };
    // The first two rows have an empty `.out`: the type error prints nothing on standard output,
    // so the outputs agree, and still the test must fail because the program did. An empty `.err`
    // passes on a failure because every text contains it; the unmet one fails although its program
    // failed too, but for another reason.
    const Case cases[] = {
        {"type_error_empty_out", "let x: int = \"text\"\n", "out", "", false},
        {"runtime_error_prefix_out", "print(1)\nprint(1 / 0)\n", "out", "", false},
        {"runtime_error_met_err", "print(1 / 0)\n", "err", "division by zero\n", true},
        {"runtime_error_empty_err", "print(1 / 0)\n", "err", "", true},
        {"type_error_unmet_err", "let x: int = \"text\"\n", "err", "division by zero\n", false},
        {"runs_to_its_end", "print(2)\n", "out", "2\n", true},
    };
    for (const std::string engine : {"tree", "vm"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(engine + " " + c.name);
            TempDir dir;
            write(dir.path() / "tests" / (std::string(c.name) + ".qrn"), c.program);
            write(dir.path() / "tests" / (std::string(c.name) + "." + c.expectation), c.text);
            const auto test = quarn_test::run_quarn({"test", "--engine", engine}, {}, dir.path());
            EXPECT_EQ(test.status.code, c.passes ? 0 : 1) << test.out.bytes;
            const std::string line = "test " + (dir.path() / "tests" / c.name).string() + ".qrn ... ";
            if (c.passes) {
                EXPECT_NE(test.out.bytes.find(line + "\x1b[32mok\x1b[0m\n"), std::string::npos) << test.out.bytes;
                continue;
            }
            EXPECT_NE(test.out.bytes.find(line + "\x1b[31mFAILED\x1b[0m\nTest process failed (exit status: 1)\n"),
                      std::string::npos)
                << test.out.bytes;
            // The child's own words, escaped: its colour sequences are not passed on.
            const std::string said = std::string(c.program).find('/') != std::string::npos ? "division by zero"
                                                                                             : "E_TYPE_MISMATCH";
            // Of the failing rows, those whose source has a `/` divide by zero and the others have
            // a type error, which decides the words looked for.
            EXPECT_NE(test.out.bytes.find(said), std::string::npos) << test.out.bytes;
            EXPECT_TRUE(test.out.bytes.ends_with("\nTest result: 0 passed, 1 failed\n")) << test.out.bytes;
        }
    }
}

TEST(TestCommand, AFailedProgramsStandardErrorIsShownBounded) {
    TempDir dir;
    std::string program;
    // Each line is a type error of its own, so the child writes far more on standard error than a
    // block may show.
    for (int i = 0; i < 60; ++i) program += "let v" + std::to_string(i) + ": int = \"text\"\n";
    write(dir.path() / "tests" / "many.qrn", program);
    write(dir.path() / "tests" / "many.out", "");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    const std::string& out = test.out.bytes;
    const std::size_t from = out.find("Standard error:\n");
    const std::size_t to = out.find("\nTest result:");
    ASSERT_NE(from, std::string::npos) << out;
    ASSERT_NE(to, std::string::npos) << out;
    const std::string shown = out.substr(from, to - from);
    // The 42 line feeds are the heading, 40 lines of the child's text and the line that counts the
    // rest. The slice stops before the blank line that leads to the summary.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 42) << shown;
    EXPECT_NE(shown.find("\n... and "), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with(" more lines\n")) << shown;
}

// An expectation file is a file of the project: its bytes reach the terminal through the escape
// rule on every route that shows it, whatever it holds.
TEST(TestCommand, ExpectationFilesReachTheTerminalEscaped) {
    TempDir dir;
    write(dir.path() / "Quarn.toml", "[package]\nname = \"p\"\nversion = \"0.1.0\"\nentry = \"main.qrn\"\n");
    write(dir.path() / "main.qrn", "print(1)\n");
    // The literal is split before `1m` because a hex escape takes every hex digit that follows, so
    // `\x9b1` would be read as one number too big for a char.
    const std::string hostile = "\x1b]0;pwned\x07\x1b[2J\xc2\x9b" "1m\n";
    const std::string shown = "\\x1b]0;pwned\\x07\\x1b[2J\\xc2\\x9b1m";
    write(dir.path() / "tests" / "t.qrn", "print(\"x\")\n");
    write(dir.path() / "tests" / "t.out", hostile);
    write(dir.path() / "tests" / "e.qrn", "print(1 / 0)\n");
    write(dir.path() / "tests" / "e.err", hostile);
    struct Route {
        std::vector<std::string> args;
        std::string input;
    };
    // The shell reads its `test` command from standard input, so the same report is checked on a
    // third way to the terminal.
    const Route routes[] = {
        {{"test"}, ""},
        {{"test", "--engine", "vm"}, ""},
        {{"shell", "--no-rc"}, "test\nexit\n"},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.args[0] + " " + route.args.back());
        const auto test = quarn_test::run_quarn(route.args, {}, dir.path(), route.input);
        const std::string& out = test.out.bytes;
        EXPECT_NE(out.find("Expected stdout:\n" + shown + "\nGot:\nx\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Expected stderr to contain:\n" + shown + "\nGot:\n"), std::string::npos) << out;
        // The report prints colour sequences of its own, so a plain search for ESC would always
        // find one. These are the sequences that can come only from the files.
        for (const std::string_view raw : {"\x1b]", "\x07", "\x1b[2J", "\xc2\x9b"}) {
            EXPECT_EQ(out.find(raw), std::string::npos) << out;
            EXPECT_EQ(test.err.bytes.find(raw), std::string::npos) << test.err.bytes;
        }
    }
}

// A test passes only by what its program really printed: an escape that is no complete colour
// sequence stays in the text compared, so it cannot hide the output from the comparison.
TEST(TestCommand, ATestCannotPassByAnEscapeItPrints) {
    TempDir dir;
    // The escape character stands in the source itself: a string literal has no escape for it.
    write(dir.path() / "tests" / "a.qrn", "print(\"\x1b(B totally wrong output\")\n");
    // If an escape that is no colour sequence were dropped along with the text after it, the
    // output would be empty and would match this file. In the second test the line `junk` would
    // vanish in the same way and leave just `expected`.
    write(dir.path() / "tests" / "a.out", "");
    write(dir.path() / "tests" / "b.qrn", "print(\"expected\")\nprint(\"\x1bXjunk\")\n");
    write(dir.path() / "tests" / "b.out", "expected\n");
    // The counterpart: complete colour sequences are taken out before comparing, so this one
    // passes against plain text.
    write(dir.path() / "tests" / "c.qrn", "print(\"\x1b[1;32mcoloured\x1b[0m\")\n");
    write(dir.path() / "tests" / "c.out", "coloured\n");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    const std::string& out = test.out.bytes;
    for (const char* failing : {"a.qrn", "b.qrn"}) {
        EXPECT_NE(out.find(std::string(failing) + " ... \x1b[31mFAILED"), std::string::npos) << failing << out;
    }
    EXPECT_NE(out.find("c.qrn ... \x1b[32mok"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\nTest result: 1 passed, 2 failed\n")) << out;
    // What the program printed is shown escaped, the hidden part included.
    EXPECT_NE(out.find("Got:\n\\x1b(B totally wrong output\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Got:\nexpected\n\\x1bXjunk\n"), std::string::npos) << out;
}

// What a test printed reaches the terminal through the same escape rule as its expectation.
TEST(TestCommand, WhatATestPrintedIsShownEscaped) {
    TempDir dir;
    // BEL, DEL, U+009B, CR and U+202E, each inside a line (the controls stand in the source).
    write(dir.path() / "tests" / "t.qrn", "print(\"a\x07" "b\x7f" "c\xc2\x9b" "d\\re\xe2\x80\xae" "f\")\n");
    // The expectation differs on purpose, as the printed text is shown only in a failure's report.
    write(dir.path() / "tests" / "t.out", "x\n");
    const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
    EXPECT_EQ(test.status.code, 1);
    const std::string& out = test.out.bytes;
    EXPECT_NE(out.find("Got:\na\\x07b\\x7fc\\xc2\\x9bd\\x0de\\xe2\\x80\\xaef\n"), std::string::npos) << out;
    // Here each byte is searched for alone, which works because none of them is part of the
    // report's own colouring. The carriage return is printed through the escape in the Quarn
    // source and has to come out as \x0d.
    for (const std::string_view raw : {"\x07", "\x7f", "\xc2\x9b", "\r", "\xe2\x80\xae"}) {
        EXPECT_EQ(out.find(raw), std::string::npos) << out;
    }
}

// No block of a report grows with what a test printed or what its expectation holds: each line
// is capped and each block shows its first lines and counts the rest.
TEST(TestCommand, ReportBlocksAreBoundedWhateverTheTestPrints) {
    struct Case {
        const char* name;
        std::string program;
        std::string expected;
    };
    const std::string long_line(100000, 'A');
    std::string many_lines;
    for (int i = 0; i < 700000; ++i) many_lines += "line\n";  // 3.5 MB
    // The rows grow one side at a time, by line length or by number of lines, and every pair
    // differs, so each report has to show both blocks.
    const Case cases[] = {
        {"three long printed lines", "let s = \"" + long_line + "\"\nprint(s)\nprint(s)\nprint(s)\n", "x\n"},
        {"one long expected line", "print(\"x\")\n", std::string(750000, 'B') + "\n"},
        {"many expected lines", "print(\"x\")\n", many_lines},
        {"many printed lines", "let i: i64 = 0\nwhile i < 5000:\n    print(\"p\")\n    i = i + 1\n", "x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path() / "tests" / "t.qrn", c.program);
        write(dir.path() / "tests" / "t.out", c.expected);
        const auto test = quarn_test::run_quarn({"test"}, {}, dir.path());
        EXPECT_EQ(test.status.code, 1);
        const std::string& out = test.out.bytes;
        ASSERT_NE(out.find("Expected stdout:\n"), std::string::npos) << out.substr(0, 2000);
        std::size_t longest = 0;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < out.size();) {
            // Without a further line feed `find` gives npos, which is cut down to the text's size,
            // so a last line without one is measured too and the loop ends after it.
            const std::size_t end = std::min(out.find('\n', at), out.size());
            longest = std::max(longest, end - at);
            ++lines;
            at = end + 1;
        }
        EXPECT_LE(longest, quarn_support::kMessageLimit) << c.name;
        // Two blocks of at most 40 lines and their counts, the headings, the test's and the
        // summary's lines.
        EXPECT_LE(lines, 100u) << out.substr(0, 4000);
        // The bound does not depend on the input: a fixed number of lines, each at most
        // kMessageLimit long, even where the expectation file holds 3.5 MB.
        EXPECT_LE(out.size(), std::size_t{100} * quarn_support::kMessageLimit);
    }
}

}  // namespace
