// File names, folder entries, paths and typed words that hold terminal escapes, C1 controls, line
// feeds or bytes outside UTF-8 reach the output of every command escaped: the only escape
// sequences a person's terminal receives are the colours `quarn` itself adds. Long words and
// names stay on short lines that keep their reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The first byte of `bytes` that could drive a terminal, described, or nothing when there is none:
// an escape character that does not start a colour sequence (ESC [ digits and semicolons m), any
// other C0 control than tab and line feed, DEL, a C1 control (U+0080 to U+009F) or a byte outside
// well-formed UTF-8.
std::optional<std::string> first_stray_control(std::string_view bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto where = [&](std::size_t i, std::string_view what) {
        return std::string(what) + " at byte " + std::to_string(i) + " in: " + std::string(bytes);
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char byte = at(i);
        if (byte == 0x1B) {
            std::size_t end = i + 1;
            if (end < bytes.size() && bytes[end] == '[') {
                ++end;
                while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
                if (end < bytes.size() && bytes[end] == 'm') {
                    i = end + 1;
                    continue;
                }
            }
            return where(i, "an escape that is no colour");
        }
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) return where(i, "a control byte");
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, continuation bytes, no overlong or
        // surrogate form, nothing past U+10FFFF.
        std::size_t length = 0;
        char32_t value = 0;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
            value = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            value = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            value = byte & 0x07;
        } else {
            return where(i, "a byte outside UTF-8");
        }
        if (i + length > bytes.size()) return where(i, "a cut UTF-8 sequence");
        for (std::size_t k = 1; k < length; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) return where(i, "a byte outside UTF-8");
            value = (value << 6) | (at(i + k) & 0x3F);
        }
        if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
            (value >= 0xD800 && value <= 0xDFFF)) {
            return where(i, "a byte outside UTF-8");
        }
        if (value >= 0x80 && value <= 0x9F) return where(i, "a C1 control");
        i += length;
    }
    return std::nullopt;
}

TEST(StrayControls, TheCheckerFindsEveryKindAndLetsColoursTabsAndLineFeedsThrough) {
    EXPECT_EQ(first_stray_control("\x1b[1;31merror\x1b[0m: a\tb\nc \xC3\xA9 \xE2\x90\x9B \xF0\x9F\x98\x80\n"),
              std::nullopt);
    const std::vector<std::string> stray = {"x\x1b]0;PWNED\x07",
                                            "y\x1b[2J",
                                            "\x1b[31",
                                            "\x1b",
                                            "a\x07",
                                            "a\rb",
                                            "a\x7f",
                                            "a\xC2\x9B"
                                            "31m",
                                            "a\xC2\x80",
                                            "a\xff",
                                            "a\xC3",
                                            "a\xC0\xAF",
                                            "a\xED\xA0\x80",
                                            "a\xF4\x90\x80\x80"};
    for (const std::string& text : stray) EXPECT_NE(first_stray_control(text), std::nullopt) << text;
}

struct HostileName {
    const char* label;
    std::string name;     // a file name
    std::string escaped;  // how a report shows the part that is no plain text
};

std::vector<HostileName> hostile_names() {
    return {
        {"window title", "x\x1b]0;PWNED\x07.qrn", "x\\x1b]0;PWNED\\x07.qrn"},
        {"clear screen", "y\x1b[2J.qrn", "y\\x1b[2J.qrn"},
        {"C1 introducer",
         "z\xC2\x9B"
         "31m.qrn",
         "z\\xc2\\x9b31m.qrn"},
        {"line feed", "w\nv.qrn", "w\\x0av.qrn"},
    };
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string stem_of(const std::string& name) { return name.substr(0, name.size() - 4); }

class HostileNames : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fs::canonical(quarn_test::fresh_temp_dir("quarn_hostile_names")); }
    void TearDown() override { fs::remove_all(dir_); }

    // Both streams free of stray controls, and the escaped name shown somewhere.
    static void expect_escaped(const quarn_support::ProcessResult& result, const std::string& escaped) {
        EXPECT_EQ(first_stray_control(result.out.bytes), std::nullopt);
        EXPECT_EQ(first_stray_control(result.err.bytes), std::nullopt);
        EXPECT_NE((result.out.bytes + result.err.bytes).find(escaped), std::string::npos)
            << "out: " << result.out.bytes << "\nerr: " << result.err.bytes;
    }

    fs::path dir_;
};

TEST_F(HostileNames, TestReportsEveryLineOfTheirTestsEscaped) {
    for (const HostileName& hostile : hostile_names()) {
        SCOPED_TRACE(hostile.label);
        const fs::path root = dir_ / hostile.label;
        const std::string stem = stem_of(hostile.name);
        // One that passes, one that fails, one whose expectation is no regular file.
        write(root / "tests" / "a" / hostile.name, "print(1)\n");
        write(root / "tests" / "a" / (stem + ".out"), "1\n");
        write(root / "tests" / "b" / hostile.name, "print(1)\n");
        write(root / "tests" / "b" / (stem + ".out"), "2\n");
        write(root / "tests" / "c" / hostile.name, "print(1)\n");
        fs::create_directories(root / "tests" / "c" / (stem + ".out"));
        const auto result = quarn_test::run_quarn({"test"}, {}, root);
        EXPECT_EQ(result.status.code, 1);
        expect_escaped(result, "a/" + hostile.escaped + " ... \x1b[32mok\x1b[0m\n");
        expect_escaped(result, "b/" + hostile.escaped + " ... \x1b[31mFAILED\x1b[0m\nExpected stdout:\n2\nGot:\n1\n");
        expect_escaped(result, "cannot read expectation `" + (root / "tests" / "c").string() + "/" +
                                   stem_of(hostile.escaped) + ".out`: not a regular file\n");
        // Every line that names a test is a report line of its own.
        std::size_t reports = 0;
        for (std::size_t at = 0; (at = result.out.bytes.find(".qrn", at)) != std::string::npos; ++at) ++reports;
        EXPECT_EQ(reports, 3u) << result.out.bytes;
        EXPECT_EQ(result.out.bytes.find("\nv.qrn"), std::string::npos) << result.out.bytes;
    }
}

TEST_F(HostileNames, BenchRowsAndThePythonComparisonsReportsAreEscaped) {
    for (const HostileName& hostile : hostile_names()) {
        SCOPED_TRACE(hostile.label);
        const fs::path root = dir_ / hostile.label;
        write(root / "benchmarks" / hostile.name, "print(1)\n");
        const auto timed = quarn_test::run_quarn({"bench", "--engine", "vm"}, {}, root);
        EXPECT_EQ(timed.status.code, 0);
        expect_escaped(timed, stem_of(hostile.escaped) + " ");
        EXPECT_NE(timed.out.bytes.find("\n" + stem_of(hostile.escaped) + " "), std::string::npos) << timed.out.bytes;

        // A Python that is found but whose twin fails, writing escapes of its own.
        write(root / "bin" / "python",
              "#!/bin/sh\nif [ \"$1\" = --version ]; then exit 0; fi\n"
              "printf 'boom \\302\\23331m \\033]0;t\\007 \\033[2J end\\n' >&2\nexit 1\n");
        fs::permissions(root / "bin" / "python", fs::perms::owner_all);
        const std::vector<std::string> env = {"PATH=" + (root / "bin").string()};
        const auto missing = quarn_test::run_quarn({"bench", "--compare-python"}, env, root);
        EXPECT_EQ(missing.status.code, 1);
        expect_escaped(
            missing, "BenchError: python benchmark not found: benchmarks/python/" + stem_of(hostile.escaped) + ".py\n");
        write(root / "benchmarks" / "python" / (stem_of(hostile.name) + ".py"), "");
        const auto failed = quarn_test::run_quarn({"bench", "--compare-python"}, env, root);
        EXPECT_EQ(failed.status.code, 1);
        expect_escaped(failed, "BenchError: python benchmark `benchmarks/python/" + stem_of(hostile.escaped) +
                                   ".py` failed: boom \\xc2\\x9b31m \\x1b]0;t\\x07 \\x1b[2J end\n");
    }
}

TEST_F(HostileNames, InspectDisasmTraceAndCheckShowThePathEscaped) {
    for (const HostileName& hostile : hostile_names()) {
        SCOPED_TRACE(hostile.label);
        const fs::path file = dir_ / hostile.name;
        const std::string shown = dir_.string() + "/" + hostile.escaped;
        const auto inspected = quarn_test::run_quarn({"inspect", (dir_ / ("missing-" + hostile.name)).string()});
        EXPECT_EQ(inspected.status.code, 1);
        expect_escaped(inspected, "InspectError: cannot read `" + dir_.string() + "/missing-" + hostile.escaped +
                                      "`: No such file or directory (os error 2)\n");

        // A string of the program holding the same escape: the listing shows it escaped too.
        write(file, "let s = \"\x1b]0;text\x07\"\nprint(s)\n");
        const auto listed = quarn_test::run_quarn({"disasm", file.string()});
        EXPECT_EQ(listed.status.code, 0);
        const std::string title = hostile.escaped;
        expect_escaped(listed, "== " + title + " ==\n");
        EXPECT_EQ(first_stray_control(listed.out.bytes), std::nullopt);
        const auto traced = quarn_test::run_quarn({"run", "--trace", file.string()});
        EXPECT_EQ(traced.status.code, 0);
        EXPECT_EQ(first_stray_control(traced.err.bytes), std::nullopt);
        EXPECT_TRUE(traced.err.bytes.starts_with("== " + title + " ==\n")) << traced.err.bytes;
        // The program's own output is never escaped.
        EXPECT_EQ(traced.out.bytes, "\x1b]0;text\x07\n");
        const auto checked = quarn_test::run_quarn({"check", file.string()});
        EXPECT_EQ(checked.status.code, 0);
        expect_escaped(checked, "\x1b[1;32mok\x1b[0m: no type errors found in `" + shown + "`\n");
    }
}

TEST_F(HostileNames, RcFilesOfTheReplAndTheShellAreNamedEscaped) {
    for (const HostileName& hostile : hostile_names()) {
        SCOPED_TRACE(hostile.label);
        const std::string shown = dir_.string() + "/" + hostile.escaped;
        const std::string missing = (dir_ / ("missing-" + hostile.name)).string();
        const std::string shown_missing = dir_.string() + "/missing-" + hostile.escaped;
        for (const char* program : {"repl", "shell"}) {
            SCOPED_TRACE(program);
            const auto absent = quarn_test::run_quarn({program, "--rc", missing}, {}, dir_, "");
            EXPECT_EQ(absent.status.code, 1);
            expect_escaped(absent, "RcError: --rc file not found: " + shown_missing + "\n");
        }
        write(dir_ / hostile.name, "let x: i64 = \"s\"\n");
        const auto repl = quarn_test::run_quarn({"repl", "--rc", hostile.name}, {}, dir_, "");
        EXPECT_EQ(repl.status.code, 1);
        expect_escaped(repl, "RcError: failed to load " + shown + "\n");
        const auto shell = quarn_test::run_quarn({"shell", "--rc", hostile.name}, {}, dir_, "");
        EXPECT_EQ(shell.status.code, 1);
        expect_escaped(shell, "RcError: failed to load " + shown + ": TypeError: " + shown + " at 1:");
        write(dir_ / hostile.name, "@shell no_such \x1b[2J directive\n");
        const auto directive = quarn_test::run_quarn({"shell", "--rc", hostile.name}, {}, dir_, "");
        EXPECT_EQ(directive.status.code, 1);
        expect_escaped(directive, "ShellError: " + shown +
                                      " line 1: unknown shell directive: no_such \\x1b[2J directive\n"
                                      "  @shell no_such \\x1b[2J directive\n");
    }
}

TEST_F(HostileNames, TheShellsListingsAndAnswersAreEscaped) {
    for (const HostileName& hostile : hostile_names()) {
        SCOPED_TRACE(hostile.label);
        // The shell runs in a folder whose own name is hostile, holding a hostile entry.
        const fs::path home = dir_ / ("d" + stem_of(hostile.name));
        write(home / hostile.name, "print(1)\n");
        // An entry whose name is no UTF-8 (no command takes such a word, but a folder may hold it).
        write(home / "u\xff.qrn", "");
        const std::string home_shown = dir_.string() + "/d" + stem_of(hostile.escaped);
        std::string input = "pwd\nls\n";
        // A name with a line feed cannot be typed on one line.
        const bool typed = hostile.name.find('\n') == std::string::npos;
        if (typed) {
            input += "which " + hostile.name + "\n";
            input += "alias " + hostile.name + " = run " + hostile.name + "\n";
            input += "aliases\nwhich " + hostile.name + "\n";
            input += "unalias " + hostile.name + "\nunalias " + hostile.name + "\n";
            input += "check " + hostile.name + "\n";
            input += "cd missing-" + hostile.name + "\n";
            input += hostile.name + "\n";
        }
        input += "exit\n";
        const auto result = quarn_test::run_quarn({"shell", "--no-rc"}, {}, home, input);
        EXPECT_EQ(result.status.code, 0);
        expect_escaped(result, home_shown + "\n" + "u\\xff.qrn\n" + hostile.escaped + "\n");
        if (!typed) continue;
        expect_escaped(result, hostile.escaped + ": not found\n");
        expect_escaped(result, hostile.escaped + " = run " + hostile.escaped + "\n");
        expect_escaped(result, hostile.escaped + ": alias -> run " + hostile.escaped + "\n");
        expect_escaped(result, "ShellError: alias not found: " + hostile.escaped + "\n");
        expect_escaped(result,
                       "\x1b[1;32mok\x1b[0m: no type errors found in `" + home_shown + "/" + hostile.escaped + "`\n");
        expect_escaped(result, "ShellError: failed to cd `missing-" + hostile.escaped + "`: IoError: " + home_shown +
                                   "/missing-" + hostile.escaped + ": No such file or directory (os error 2)\n");
        expect_escaped(result, "ShellError: unknown command: " + hostile.escaped + "\n");
    }
}

// Every line of `text` at most `bound` bytes long.
void expect_short_lines(const std::string& text, std::size_t bound) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, bound) << text.substr(start, end - start);
        start = end + 1;
    }
}

TEST_F(HostileNames, LongWordsStayOnShortLinesThatKeepTheirReason) {
    const std::string word(1000, 'p');
    const std::string cut = std::string(60, 'p') + "...";
    const auto result =
        quarn_test::run_quarn({"shell", "--no-rc"}, {}, dir_,
                              word + "\ncd " + word + "\nunalias " + word + "\nalias a = " + word + "\na\nexit\n");
    EXPECT_EQ(result.status.code, 0);
    expect_short_lines(result.err.bytes, 400);
    EXPECT_NE(result.err.bytes.find("ShellError: unknown command: " + cut + "\n"), std::string::npos)
        << result.err.bytes;
    EXPECT_NE(result.err.bytes.find("ShellError: failed to cd `" + cut + "`: IoError: "), std::string::npos)
        << result.err.bytes;
    // The folder name is longer than a file system allows: that is the reason, and it stays.
    EXPECT_NE(result.err.bytes.find("ppp: File name too long (os error 36)\n"), std::string::npos) << result.err.bytes;
    EXPECT_NE(result.err.bytes.find("ShellError: alias not found: " + cut + "\n"), std::string::npos)
        << result.err.bytes;
    // The alias expands to the long word, which is then no known command either.
    std::size_t unknown = 0;
    for (std::size_t at = 0;
         (at = result.err.bytes.find("ShellError: unknown command: " + cut + "\n", at)) != std::string::npos; ++at) {
        ++unknown;
    }
    EXPECT_EQ(unknown, 2u) << result.err.bytes;

    // A project name as long as a folder name may be.
    const std::string name(200, 'n');
    const auto created = quarn_test::run_quarn({"new", name}, {}, dir_);
    EXPECT_EQ(created.status.code, 0) << created.err.bytes;
    EXPECT_EQ(created.out.bytes, "created Quarn project `" + std::string(60, 'n') + "...`\n");
    EXPECT_TRUE(fs::exists(dir_ / name / "Quarn.toml"));
}

}  // namespace
