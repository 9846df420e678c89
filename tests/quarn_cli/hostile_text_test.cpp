// Whatever a source file holds, the reports of every command that reads it stay short and safe
// for a terminal: user text inside a message is quoted bounded and escaped, a drawn source line
// shows control characters as visible characters, and no byte of the file reaches the output raw.
// The sources are generated here (some are megabytes long), not kept in the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/text.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_frontend/sidecar_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// A report of one failing source is read by a person: a few tens of kilobytes at most.
constexpr std::size_t kReportBound = 64 * 1024;

struct HostileSource {
    const char* name;
    std::string text;
    // A piece the report of `check` must hold (the quoted form of the hostile text).
    std::string quoted;
    // Whether the fault lies in the file itself, so that the commands which read no imports
    // (`inspect`) fail too.
    bool fails_alone = true;
};

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::vector<HostileSource> hostile_sources() {
    std::vector<HostileSource> sources;
    sources.push_back({"control_bytes_in_a_token", "print(1 \"\x1b]0;pwned\x07\x1b[2J\")\n",
                       "expected `)`, found `\"\\x1b]0;pwned\\x07\\x1b[2J\"`"});
    sources.push_back({"line_break_in_a_token", "print(1 \"line\\nbreak\")\n", "found `\"line\\x0abreak\"`"});
    sources.push_back({"megabyte_token", "print(1 \"" + std::string(1000000, 'A') + "\")\n",
                       "found `\"" + std::string(59, 'A') + "...`"});
    sources.push_back({"megabyte_name", "print(" + std::string(1000000, 'v') + ")\n",
                       "undefined variable `" + std::string(60, 'v') + "...`"});
    // 30 characters of two bytes fill the 60 bytes; the cut never splits one.
    sources.push_back({"multibyte_name", "print(" + repeat("\xC3\xA9", 1000) + ")\n",
                       "undefined variable `" + repeat("\xC3\xA9", 30) + "...`"});
    std::string names;
    for (int i = 0; i < 60; ++i) names += "print(" + std::string(20000, 'w') + std::to_string(i) + ")\n";
    sources.push_back({"sixty_long_names", names, "undefined variable `" + std::string(60, 'w') + "...`"});
    sources.push_back({"megabyte_module_member", "import std.math as m\nprint(m." + std::string(1000000, 'z') + "(1))\n",
                       std::string(60, 'z') + "..."});
    // A module path is cut in its middle, so that its end shows.
    sources.push_back({"hostile_import_path", "import \"\x1b]0;x\x07" + std::string(100000, 'd') + "\" as m\n",
                       "local module not found: \\x1b]0;x\\x07" + std::string(66, 'd') + "..." + std::string(79, 'd'), false});
    const std::string alias(1000000, 'a');
    sources.push_back({"duplicate_long_alias", "import std.math as " + alias + "\nimport std.io as " + alias + "\n",
                       "duplicate import alias `" + std::string(60, 'a') + "...`", false});
    sources.push_back({"control_bytes_on_the_drawn_line", "let s = \"\x1b[2J\x07\" + missing\n",
                       "let s = \"\xE2\x90\x9B[2J\xE2\x90\x87\" + missing"});
    return sources;
}

// What each kind of command that analyses a source makes of one: the arguments (with {} for the
// source path and {out} for an output path), the program, and the standard input.
struct Command {
    const char* name;
    std::vector<std::string> args;
    const char* program = "quarn";
    bool takes_source_as_input = false;  // the REPL and the shell read the program's first line
};

std::vector<Command> commands() {
    return {
        {"check", {"check", "{}"}},
        {"run", {"run", "{}"}},
        {"run_vm", {"run", "--vm", "{}"}},
        {"disasm", {"disasm", "{}"}},
        {"inspect", {"inspect", "{}"}},
        {"quarn_build", {"build", "{}", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", "{out}"}},
        {"quarnc_build", {"build", "{}", "--target", "i686-quarn-none", "--emit", "obj", "-o", "{out}"}, "quarnc"},
        {"quarnc_check_portable", {"check-portable", "{}"}, "quarnc"},
        {"repl", {"repl"}, "quarn", true},
        {"shell", {"shell", "--no-rc"}, "quarn", true},
    };
}

// The output with the colour sequences of the report (ESC [ digits and semicolons m) taken out.
std::string without_colours(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with("\x1b[")) {
            std::size_t end = at + 2;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
            if (end < text.size() && text[end] == 'm') {
                at = end + 1;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

// The first byte that could drive a terminal (a control byte other than the line feed, or a C1
// control in its UTF-8 form), or npos.
std::size_t first_raw_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return i;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class HostileText : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fs::canonical(quarn_test::fresh_temp_dir("quarn_hostile_text")); }
    void TearDown() override { fs::remove_all(dir_); }

    quarn_support::ProcessResult run(const Command& command, const HostileSource& source) {
        const fs::path path = dir_ / (std::string(source.name) + ".qrn");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << source.text;
        std::vector<std::string> args;
        for (const std::string& word : command.args) {
            if (word == "{}") args.push_back(path.string());
            else if (word == "{out}") args.push_back((dir_ / "out.bin").string());
            else args.push_back(word);
        }
        // The interactive commands take the source's first line (all the sources fail there);
        // the shell runs a line of the language after a colon.
        std::string input;
        if (command.takes_source_as_input) {
            const std::string line = first_line(source.text);
            input = std::string(command.args[0] == "shell" ? ":" : "") + line + "\n" +
                    (command.args[0] == "shell" ? "exit\n" : ".quit\n");
        }
        return quarn_test::run_quarn(args, {}, dir_, input, command.program);
    }

    fs::path dir_;
};

TEST_F(HostileText, EveryAnalysingCommandReportsBoundedAndEscapedText) {
    for (const Command& command : commands()) {
        for (const HostileSource& source : hostile_sources()) {
            // The REPL and the shell read one line: the sources whose fault lies on a later line
            // tell them nothing new.
            if (command.takes_source_as_input && std::string_view(source.name) == "megabyte_module_member") continue;
            SCOPED_TRACE(std::string(command.name) + " on " + source.name);
            const auto result = run(command, source);
            EXPECT_TRUE(result.status.exited) << result.status.text();
            if (!command.takes_source_as_input && (source.fails_alone || command.args[0] != "inspect")) {
                EXPECT_NE(result.status.code, 0);
            }
            const std::string output = result.out.bytes + result.err.bytes;
            EXPECT_LT(output.size(), kReportBound);
            const std::string plain = without_colours(output);
            const std::size_t raw = first_raw_control(plain);
            EXPECT_EQ(raw, std::string::npos)
                << "a raw byte " << (raw == std::string::npos ? 0 : static_cast<int>(static_cast<unsigned char>(plain[raw])))
                << " in: " << plain.substr(raw == std::string::npos ? 0 : (raw > 200 ? raw - 200 : 0), 400);
            // No line of the report grows with the source.
            std::size_t longest = 0;
            for (std::size_t start = 0; start < plain.size();) {
                const std::size_t end = std::min(plain.find('\n', start), plain.size());
                longest = std::max(longest, end - start);
                start = end + 1;
            }
            EXPECT_LT(longest, 1200u);
        }
    }
}

TEST_F(HostileText, CheckQuotesTheHostileTextAndDrawsItsLineVisibly) {
    for (const HostileSource& source : hostile_sources()) {
        SCOPED_TRACE(source.name);
        const auto result = run(commands()[0], source);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_NE(result.err.bytes.find(source.quoted), std::string::npos) << result.err.bytes.substr(0, 2000);
    }
}

TEST_F(HostileText, ARawControlByteOnTheLineOfAParseErrorIsDrawnAsItsPicture) {
    const auto result = run(commands()[0], hostile_sources()[0]);
    EXPECT_NE(result.err.bytes.find("print(1 \"\xE2\x90\x9B]0;pwned\xE2\x90\x87\xE2\x90\x9B[2J\")\n"), std::string::npos)
        << result.err.bytes;
}

// The lines of `text` without the colour sequences.
std::vector<std::string> plain_lines(std::string_view text) {
    std::vector<std::string> lines;
    const std::string plain = without_colours(text);
    for (std::size_t start = 0; start < plain.size();) {
        const std::size_t end = std::min(plain.find('\n', start), plain.size());
        lines.push_back(plain.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// `levels` folders below `dir`, each named with `length` copies of `letter`, made.
fs::path deep_folder(const fs::path& dir, int levels, std::size_t length, char letter) {
    fs::path folder = dir;
    for (int i = 0; i < levels; ++i) folder /= std::string(length, letter);
    fs::create_directories(folder);
    return folder;
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(HostileText, ALongPathLeavesTheCodeTheReasonAndTheFileNameOnTheLine) {
    // Four folders of 250 letters: a path of more than a kilobyte.
    const fs::path folder = deep_folder(dir_, 4, 250, 'd');
    const fs::path source = folder / "m.qrn";
    const fs::path assembly = folder / "a.qrnasm";
    write_text(source, "let x: i64 = \"s\"\n");
    write_text(assembly, "bogus_statement rax\n");
    const std::string shown_source = quarn_support::quoted_path(source.string());
    const std::string shown_assembly = quarn_support::quoted_path(assembly.string());
    ASSERT_TRUE(shown_source.ends_with("/m.qrn"));
    ASSERT_LT(shown_source.size(), source.string().size());
    const std::string out = (dir_ / "out").string();
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string line;  // the report's line, whole
    };
    const std::string mismatch = ": E_TYPE_MISMATCH at 1:2: initializer has type t5, expected t4";
    const Case cases[] = {
        {"quarn", {"build", source.string(), "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", out},
         shown_source + mismatch},
        {"quarn", {"build", source.string(), "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", out},
         shown_source + mismatch},
        {"quarnc", {"build", source.string(), "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", out},
         shown_source + mismatch},
        {"quarnc", {"check-portable", source.string()},
         shown_source + ": E_PORTABLE_LEGACY_REPRESENTATION at 1:15: string/bytes literals are outside the strict "
                        "portable representation set"},
        {"qrnasm", {"assemble", assembly.string(), "--target", "x86_64-quarn-none", "-o", out},
         shown_assembly + ": E_QRNASM64: line 1: unsupported statement `bogus_statement rax`"},
        {"quarn", {"check", source.string()}, " --> " + shown_source + ":1:2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        const auto result = quarn_test::run_quarn(c.args, {}, dir_, {}, c.program);
        EXPECT_EQ(result.status.code, 1);
        const auto lines = plain_lines(result.err.bytes);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << result.err.bytes.substr(0, 3000);
        for (const std::string& line : lines) EXPECT_LE(line.size(), quarn_support::kMessageLimit) << line;
    }
    // The drawing keeps the code and the reason above the path.
    const auto check = quarn_test::run_quarn({"check", source.string()}, {}, dir_);
    EXPECT_EQ(plain_lines(check.err.bytes).at(0), "E_TYPE_MISMATCH: initializer has type t5, expected t4");
}

TEST_F(HostileText, TheDrawingOfAnErrorInADeepFolderKeepsTheFileName) {
    // Five folders of 230 letters.
    const fs::path source = deep_folder(dir_, 5, 230, 'f') / "module_name.qrn";
    write_text(source, "let x: i64 = \"s\"\n");
    const auto result = quarn_test::run_quarn({"check", source.string()}, {}, dir_);
    EXPECT_EQ(result.status.code, 1);
    const auto lines = plain_lines(result.err.bytes);
    ASSERT_GE(lines.size(), 2u) << result.err.bytes;
    EXPECT_EQ(lines[0], "E_TYPE_MISMATCH: initializer has type t5, expected t4");
    EXPECT_TRUE(lines[1].starts_with(" --> " + dir_.string().substr(0, 20))) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("ffffffffff/module_name.qrn:1:2")) << lines[1];
    EXPECT_NE(lines[1].find("..."), std::string::npos) << lines[1];
    EXPECT_LE(lines[1].size(), quarn_support::kQuotedPathLimit + 20);
}

// Names of up to 63 bytes are quoted whole; a longer one is cut as the user wrote it, whatever the
// number of the module that declares it (the merged prefix does not count).
TEST_F(HostileText, ANameIsCutAsTheUserWroteIt) {
    struct Case {
        const char* name;
        std::size_t length;  // of the struct's name
        bool in_module;      // declared in the twelfth module of a project
        std::string quoted;  // as the reports quote it
    };
    const Case cases[] = {
        {"fifty_eight_letters", 58, false, std::string(58, 'S')},
        {"sixty_three_letters", 63, false, std::string(63, 'S')},
        {"sixty_four_letters", 64, false, std::string(60, 'S') + "..."},
        {"fifty_eight_letters_in_module_twelve", 58, true, std::string(58, 'S')},
        {"seventy_letters_in_module_twelve", 70, true, std::string(60, 'S') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_ / c.name;
        fs::create_directories(root);
        const std::string name(c.length, 'S');
        const std::string faulty = "struct " + name + ":\n    a: i32\n\nfn g() -> i64:\n    let s = " + name + "()\n    return 1\n";
        std::string main;
        if (c.in_module) {
            // Eleven modules sort before `zz`, so that it is the twelfth (the root comes among them).
            for (int i = 0; i <= 10; ++i) {
                write_text(root / ("a" + std::to_string(i) + ".qrn"), "pub fn f() -> i64:\n    return 1\n");
                main += "import a" + std::to_string(i) + " as a" + std::to_string(i) + "\n";
            }
            write_text(root / "zz.qrn", faulty);
            main += "import zz as zz\nprint(1)\n";
        } else {
            main = faulty;
        }
        write_text(root / "main.qrn", main);
        const std::string message = "struct `" + c.quoted + "` is missing field `a`";
        const std::string out = (root / "out").string();
        const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
            {"quarn", {"check", "main.qrn"}},
            {"quarn", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", out}},
            {"quarnc", {"build", "main.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", out}},
        };
        for (const auto& [program, args] : commands) {
            SCOPED_TRACE(std::string(program) + " " + args[0]);
            const auto result = quarn_test::run_quarn(args, {}, root, {}, program);
            EXPECT_EQ(result.status.code, 1);
            EXPECT_NE(result.err.bytes.find(message), std::string::npos) << result.err.bytes;
            EXPECT_EQ(result.err.bytes.find("__quarn"), std::string::npos) << result.err.bytes;
        }
    }
}

TEST_F(HostileText, ADuplicateNameUnderTheLimitIsQuotedWhole) {
    const std::string name(55, 'a');
    write_text(dir_ / "dup.qrn", "fn " + name + "() -> i64:\n    return 1\n\nfn " + name + "() -> i64:\n    return 2\n");
    const std::string message = "duplicate module symbol `" + name + "`";
    const std::string out = (dir_ / "out").string();
    const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
        {"quarn", {"check", "dup.qrn"}},
        {"quarn", {"build", "dup.qrn", "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", out}},
        {"quarnc", {"build", "dup.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", out}},
    };
    for (const auto& [program, args] : commands) {
        SCOPED_TRACE(std::string(program) + " " + args[0]);
        const auto result = quarn_test::run_quarn(args, {}, dir_, {}, program);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_NE(result.err.bytes.find(message), std::string::npos) << result.err.bytes;
    }
}

// A front end that fails with a long message (its path, a manifest field, its standard error)
// gives one message line on every route that draws it, under the one line cap as `frontend status`
// has it: escaped, its kind and beginning kept and its end kept.
TEST_F(HostileText, AFailingFrontEndsMessageIsCappedOnEveryDrawnRoute) {
    const quarn_test::Sidecar sidecar;
    write_text(dir_ / "x.qrn", "print(1)\n");
    // A long path to the same program, through folders named "d...d" linked to its folder.
    fs::path long_dir = dir_ / "long";
    fs::create_directories(long_dir);
    std::string long_path = long_dir.string();
    for (int i = 0; i < 15; ++i) long_path += "/" + std::string(240, 'd') + "/..";
    long_path += "/" + std::string(240, 'd');
    fs::create_directories(long_dir / std::string(240, 'd'));
    quarn_test::ManifestSpec wide = quarn_test::ManifestSpec::valid(sidecar.digest);
    wide.field("schema") = std::string(60000, 't');
    const fs::path wide_manifest = dir_ / "wide.json";
    quarn_test::write_file(wide_manifest, wide.render());
    struct Failure {
        const char* label;
        std::vector<std::string> env;
        std::string kind;    // the message's beginning
        char filler;         // the byte the long part repeats
    };
    const Failure failures[] = {
        {"standard error",
         {"QUARN_FRONTEND_EXPLICIT_PATH=" + sidecar.program.string(),
          "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + sidecar.manifest.string(), "FAKE_FRONTEND_MODE=fail-flood"},
         "E_FRONTEND_EXECUTION: self-hosted frontend exited with exit status: 2: <eee", 'e'},
        {"path",
         {"QUARN_FRONTEND_EXPLICIT_PATH=" + long_path + "/missing-frontend",
          "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + sidecar.manifest.string()},
         "E_FRONTEND_", 'd'},
        {"manifest field",
         {"QUARN_FRONTEND_EXPLICIT_PATH=" + sidecar.program.string(),
          "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + wide_manifest.string()},
         "E_FRONTEND_", 't'},
    };
    const std::vector<std::vector<std::string>> routes = {
        {"run", "x.qrn"}, {"run", "--vm", "x.qrn"}, {"check", "x.qrn"}, {"tokens", "x.qrn"},
        {"ast", "x.qrn"}, {"disasm", "x.qrn"},      {"inspect", "x.qrn"},
    };
    for (const Failure& failure : failures) {
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(failure.label) + ": " + route[0] + " " + route[1]);
            const auto result = quarn_test::run_quarn(route, failure.env, dir_);
            EXPECT_EQ(result.status.code, 1);
            const std::string& err = result.err.bytes;
            EXPECT_NE(err.find(failure.kind), std::string::npos) << err.substr(0, 300);
            EXPECT_NE(err.find(std::string(40, failure.filler)), std::string::npos) << err.substr(0, 300);
            EXPECT_NE(err.find(quarn_support::kCutMark), std::string::npos) << err.substr(0, 300);
            std::size_t start = 0;
            while (start < err.size()) {
                const std::size_t end = std::min(err.find('\n', start), err.size());
                EXPECT_LE(end - start, quarn_support::kMessageLimit) << err.substr(start, 200);
                start = end + 1;
            }
        }
    }
}

// A substituted front end that names an identifier with control bytes and 60,000 letters: `tokens`
// shows its bytes escaped, and `frontend compare` shows it on one line under the cap.
TEST_F(HostileText, ASubstitutedFrontEndsIdentifierIsEscapedAndBounded) {
    const quarn_test::Sidecar sidecar;
    // A comment long enough that the answer fits in the bound the source's length sets.
    write_text(dir_ / "x.qrn", "x  # " + std::string(4000, 'c') + "\n");
    const std::vector<std::string> env = {
        "QUARN_FRONTEND_EXPLICIT_PATH=" + sidecar.program.string(),
        "QUARN_FRONTEND_EXPLICIT_MANIFEST=" + sidecar.manifest.string(),
        "FAKE_FRONTEND_MODE=hostile-ident",
    };
    const auto tokens = quarn_test::run_quarn({"tokens", "x.qrn"}, env, dir_);
    EXPECT_EQ(tokens.status.code, 0) << tokens.err.bytes.substr(0, 300);
    EXPECT_TRUE(tokens.out.bytes.starts_with("1:2 a\\x1b]0;t\\x07iiii")) << tokens.out.bytes.substr(0, 100);
    EXPECT_NE(tokens.out.bytes.find("iiiiz\n"), std::string::npos);

    const auto compare = quarn_test::run_quarn({"frontend", "compare", "x.qrn"}, env, dir_);
    EXPECT_EQ(compare.status.code, 1);
    EXPECT_TRUE(compare.err.bytes.starts_with("QUARN FRONTEND COMPARE: FAIL index=0 self_hosted=")) << compare.err.bytes.substr(0, 200);
    EXPECT_TRUE(compare.err.bytes.ends_with("\n")) << compare.err.bytes.substr(0, 200);
    EXPECT_EQ(std::count(compare.err.bytes.begin(), compare.err.bytes.end(), '\n'), 1);
    EXPECT_LE(compare.err.bytes.size(), quarn_support::kMessageLimit + 1);
    EXPECT_NE(compare.err.bytes.find(quarn_support::kCutMark), std::string::npos);
    for (const auto* result : {&tokens, &compare}) {
        for (const std::string_view raw : {"\x1b]", "\x07"}) {
            EXPECT_EQ(result->out.bytes.find(raw), std::string::npos);
            EXPECT_EQ(result->err.bytes.find(raw), std::string::npos);
        }
    }
}

}  // namespace
