// The shell's configurable side in process: word splitting, alias definitions and expansion,
// command names, command-script roots and the prompt preference file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn_cli/shell.hpp"

namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// A scratch directory that lasts as long as the object. Construction creates it, write() fills it,
// and destruction removes the whole tree, so a test can leave files behind even when an assertion
// ends it early.
class TempTree {
public:
    TempTree() {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "quarn_shell_XXXXXX").string();
        // A fatal ASSERT_ macro returns from its function, which does not compile in a
        // constructor, hence the non-fatal form.
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        // canonical resolves symbolic links, so paths built from root() stay the same even where
        // the temp directory is itself reached through a link.
        root_ = fs::canonical(pattern);
    }
    ~TempTree() {
        // The overload taking an error code reports failure without throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }
    void write(const fs::path& relative, const std::string& text) const {
        fs::create_directories((root_ / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next call reads it. An existing file is truncated, which the tests use to replace a
        // configuration, and binary mode leaves "\r\n" untouched.
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }

private:
    fs::path root_;
};

// The session starts with an empty optional, an empty collection and a false flag, so whatever a
// test later finds set came from its own calls. The arguments go by position.
quarn::ShellSession session_in(const fs::path& dir) {
    return quarn::ShellSession{quarn_embed::QuarnRuntime::from_current_dir_unchecked(dir), std::nullopt, {}, false};
}

TEST(SplitShellCommand, QuotesGroupWithoutEscapes) {
    struct Case {
        std::string line;
        Words words;
    };
    // Blank input gives no words, but a quoted nothing gives one empty word. Quotes do not end a
    // word: a"b c"d is the single word "ab cd", and two empty pairs side by side make one empty
    // word. Backslashes and single quotes are ordinary characters.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"run \"a b.qrn\" x", {"run", "a b.qrn", "x"}},
        {"say \"\"", {"say", ""}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"\"\"", {""}},
        {"back\\slash 'single quoted'", {"back\\slash", "'single", "quoted'"}},
        // Non-ASCII white space separates words too; other characters are kept whole.
        {"a\u00A0b\u3000c\u2028\"d\u00A0e\"", {"a", "b", "c", "d\u00A0e"}},
        {"é  ü", {"é", "ü"}},
    };
    for (const auto& c : cases) {
        auto words = quarn::split_shell_command(c.line);
        ASSERT_TRUE(words.has_value()) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
    // One unclosed quote fails the whole line, even after a closed pair: in the last case "b" is
    // complete and the third quote opens a group that never ends.
    for (const std::string open : {"say \"open", "\"", "a \"b\" \"c"}) {
        auto words = quarn::split_shell_command(open);
        ASSERT_FALSE(words.has_value()) << open;
        EXPECT_EQ(words.error(), "unterminated quote");
    }
}

TEST(Aliases, DefinitionsAndNames) {
    // The input is already split into words. Those after "=" are joined with single spaces, so the
    // grouping of "my file.qrn" is lost in the stored text.
    auto definition = quarn::parse_alias_definition({"g", "=", "run", "my file.qrn"});
    ASSERT_TRUE(definition.has_value());
    EXPECT_EQ(definition->first, "g");
    EXPECT_EQ(definition->second, "run my file.qrn");

    // The number of words is checked first, then the "=", then the command. A command whose words
    // join to nothing but blanks counts as empty.
    const std::vector<std::pair<Words, std::string>> bad = {
        {{"g"}, "alias expects: alias <name> = <command>"},
        {{"g", "="}, "alias expects: alias <name> = <command>"},
        {{"g", "x", "y"}, "alias expects `=` between name and command"},
        {{"g", "=", ""}, "alias command cannot be empty"},
        {{"g", "=", " ", ""}, "alias command cannot be empty"},
    };
    for (const auto& [words, message] : bad) {
        auto parsed = quarn::parse_alias_definition(words);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), message);
    }

    auto session = session_in("/");
    for (const std::string name : {"a/b", "x\"y", "cd", "é"}) EXPECT_TRUE(session.set_alias(name, "pwd")) << name;
    // A leading dot, colon or at sign is refused, and so is white space, including the non-ASCII
    // no-break space.
    for (const std::string name : {".x", ":x", "@x", "a b", "a\u00A0b"}) {
        auto set = session.set_alias(name, "pwd");
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), "invalid alias name: " + name);
    }
    EXPECT_EQ(session.set_alias("", "pwd").error(), "alias name cannot be empty");
    // Defining a name again replaces it.
    ASSERT_TRUE(session.set_alias("cd", "ls"));
    EXPECT_EQ(session.aliases.at("cd"), "ls");
}

TEST(Aliases, ExpansionFollowsChainsAndStopsAtCyclesAndTheLimit) {
    auto session = session_in("/");
    // The expansion is split again at each use: a stored definition has lost its quotes, so
    // its words come back apart.
    auto definition = quarn::parse_alias_definition({"g", "=", "run", "my file.qrn"});
    ASSERT_TRUE(definition && session.set_alias(definition->first, definition->second));
    ASSERT_TRUE(session.set_alias("h", "g extra"));
    // The trace is h last, then g extra last, then run my file.qrn extra last. Words after the
    // alias are carried along, and expansion ends at "run", which is not an alias.
    EXPECT_EQ(*session.expand_aliases({"h", "last"}), (Words{"run", "my", "file.qrn", "extra", "last"}));
    // Only the first word is looked up, so the alias g stays as it is when it is an argument.
    EXPECT_EQ(*session.expand_aliases({"run", "g"}), (Words{"run", "g"}));

    ASSERT_TRUE(session.set_alias("a", "b"));
    ASSERT_TRUE(session.set_alias("b", "c"));
    ASSERT_TRUE(session.set_alias("c", "b"));
    // The reported cycle begins at the name that repeats; "a" only leads into it and is left out.
    EXPECT_EQ(session.expand_aliases({"a"}).error(), "alias expansion cycle detected: b -> c -> b");
    ASSERT_TRUE(session.set_alias("x", "x y"));
    // An alias whose command starts with its own name is an error, not a single expansion.
    EXPECT_EQ(session.expand_aliases({"x"}).error(), "alias expansion cycle detected: x -> x");

    // Sixteen expansions are allowed, a seventeenth is not.
    auto chain = session_in("/");
    // Each of s1 to s15 names the next and s16 gives "pwd", so starting at s1 takes exactly
    // sixteen expansions.
    for (int i = 1; i <= 16; ++i) {
        ASSERT_TRUE(chain.set_alias("s" + std::to_string(i), i == 16 ? "pwd" : "s" + std::to_string(i + 1)));
    }
    EXPECT_EQ(*chain.expand_aliases({"s1"}), Words{"pwd"});
    // One more link in front makes seventeen. No name repeats, so the limit is reported and not a
    // cycle.
    ASSERT_TRUE(chain.set_alias("s0", "s1"));
    EXPECT_EQ(chain.expand_aliases({"s0"}).error(), "alias expansion limit exceeded");
}

TEST(CommandNames, TheAutopathRules) {
    for (const std::string ok : {"my-tool", "a.b", "x@y", "é"}) EXPECT_TRUE(quarn::validate_autopath_command_name(ok));
    EXPECT_EQ(quarn::validate_autopath_command_name("").error(), "command name cannot be empty");
    // These characters are refused anywhere in the name, while a dot, colon or at sign is refused
    // at the start. The rule is stricter than for aliases, which accept "a/b" and a double quote.
    for (const std::string bad : {"../x", ".x", ":x", "@x", "a/b", "a b", "a\"b", "a&b", "a'b", "a(b", "a)b", "a;b",
                                  "a<b", "a>b", "a\\b", "a|b", "a\u3000b"}) {
        auto checked = quarn::validate_autopath_command_name(bad);
        ASSERT_FALSE(checked.has_value()) << bad;
        EXPECT_EQ(checked.error(), "invalid command name: " + bad);
    }
}

// The steps share one tree and each write changes what later lookups find, so their order matters.
TEST(CommandScripts, RootsFilesAndCandidates) {
    TempTree tree;
    const fs::path& dir = tree.root();
    // Without any roots file: the defaults, found through the example quarnos tree.
    EXPECT_EQ(quarn::command_script_roots(dir), (Words{"bin", "tmp", "home/vellmoor"}));
    tree.write("examples/quarnos/bin/my_tool.qrn", "print(1)\n");
    // The dash in the command name also matches an underscore in the file name.
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "my-tool"), dir / "examples/quarnos/bin/my_tool.qrn");
    // The exact name wins over the underscore form; a later root only when earlier ones miss.
    tree.write("home/vellmoor/my-tool.qrn", "print(2)\n");
    // The new file has the exact name but sits under the last root; "bin" comes earlier, and its
    // underscore match in the example tree still wins.
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "my-tool"), dir / "examples/quarnos/bin/my_tool.qrn");
    tree.write("bin/my-tool.qrn", "print(3)\n");
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "my-tool"), dir / "bin/my-tool.qrn");
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "a/b"), std::nullopt);
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "none"), std::nullopt);

    // The example tree's roots file, then the directory's own, which wins.
    tree.write("examples/quarnos/etc/cmd_path_roots.txt", "# roots\n\n  home/vellmoor  \n");
    // Comment lines and blank lines are skipped, and blanks around a root are trimmed.
    EXPECT_EQ(quarn::command_script_roots(dir), Words{"home/vellmoor"});
    // "bin" is no longer a root, so bin/my-tool.qrn is passed over although it still exists.
    EXPECT_EQ(quarn::resolve_quarnos_command_script(dir, "my-tool"), dir / "home/vellmoor/my-tool.qrn");
    tree.write("etc/cmd_path_roots.txt", "#only comments\n\n");
    // The directory's own file takes precedence even when it names no root: the result is the
    // defaults, not the example tree's list.
    EXPECT_EQ(quarn::command_script_roots(dir), (Words{"bin", "tmp", "home/vellmoor"}));
    tree.write("etc/cmd_path_roots.txt", "tools\r\nbin\n");
    // The carriage return is dropped and the roots keep the order of the file.
    EXPECT_EQ(quarn::command_script_roots(dir), (Words{"tools", "bin"}));
}

TEST(RunScripts, ResolveNextToTheShellThenInTheExampleTree) {
    TempTree tree;
    const fs::path& dir = tree.root();
    tree.write("here.qrn", "");
    tree.write("examples/quarnos/there.qrn", "");
    EXPECT_EQ(quarn::resolve_shell_run_script(dir, "here.qrn"), dir / "here.qrn");
    EXPECT_EQ(quarn::resolve_shell_run_script(dir, "there.qrn"), dir / "examples/quarnos/there.qrn");
    // A script found in neither place still yields a path, the one next to the shell, not an empty
    // result.
    EXPECT_EQ(quarn::resolve_shell_run_script(dir, "none.qrn"), dir / "none.qrn");
    EXPECT_EQ(quarn::resolve_shell_run_script(dir, "/abs/x.qrn"), fs::path("/abs/x.qrn"));
}

TEST(Prompt, ThePreferenceFileChoosesAnAcceptedPrompt) {
    TempTree tree;
    EXPECT_EQ(quarn::shell_prompt_text(std::nullopt), "quarn-shell>");
    EXPECT_EQ(quarn::shell_prompt_text(tree.root()), "quarn-shell>");  // no file
    struct Case {
        std::string file, prompt;
    };
    // The declaration may be indented and followed by blanks, but a trailing comment, a missing
    // space after "=", an unclosed string or a prompt that is not accepted gives the default
    // prompt without an error.
    const std::vector<Case> cases = {
        {"pub let system_prompt: str = \"quarnos>\"\n", "quarnos>"},
        {"# x\n   pub let system_prompt: str = \"vellmoor>\"  \n", "vellmoor>"},
        {"pub let system_prompt: str = \"quarnos>\" # comment\n", "quarn-shell>"},
        {"pub let system_prompt: str = \"other>\"\n", "quarn-shell>"},
        {"pub let system_prompt: str = \"\"\n", "quarn-shell>"},
        {"pub let system_prompt: str = \"quarnos>\n", "quarn-shell>"},
        {"pub let system_prompt: str =\"quarnos>\"\n", "quarn-shell>"},
        // Only the first declaration counts.
        {"pub let system_prompt: str = \"bad\"\npub let system_prompt: str = \"quarnos>\"\n", "quarn-shell>"},
    };
    for (const auto& c : cases) {
        tree.write("home/vellmoor/preferences.qrn", c.file);
        EXPECT_EQ(quarn::shell_prompt_text(tree.root()), c.prompt) << c.file;
    }
}

TEST(Directives, ApplyInOrderAndRefuseUnknownText) {
    auto session = session_in("/");
    const fs::path rc_dir = "/rc/dir";
    ASSERT_TRUE(quarn::apply_shell_directive(session, "quarnos_autopath on", rc_dir));
    ASSERT_TRUE(quarn::apply_shell_directive(session, "quarnos_prompt on", rc_dir));
    ASSERT_TRUE(quarn::apply_shell_directive(session, "alias g = run \"a b\"", rc_dir));
    EXPECT_TRUE(session.autopath);
    // Turning the prompt on records the directory passed with the directive; turning it off below
    // clears it again.
    EXPECT_EQ(session.prompt_root, rc_dir);
    // The directive's text is split with quotes honoured and then joined, so "a b" is stored
    // without its quotes.
    EXPECT_EQ(session.aliases.at("g"), "run a b");
    ASSERT_TRUE(quarn::apply_shell_directive(session, "quarnos_autopath off", rc_dir));
    ASSERT_TRUE(quarn::apply_shell_directive(session, "quarnos_prompt off", rc_dir));
    EXPECT_FALSE(session.autopath);
    EXPECT_EQ(session.prompt_root, std::nullopt);
    // The match is exact: a doubled space, another value, a longer word beginning with "alias" and
    // empty text are all unknown.
    for (const std::string bad : {"quarnos_prompt  on", "quarnos_autopath yes", "aliases", ""}) {
        auto applied = quarn::apply_shell_directive(session, bad, rc_dir);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error(), "unknown shell directive: " + bad);
    }
    // Once a line is taken as an alias definition, the alias's own error is returned unchanged,
    // not the unknown-directive message.
    EXPECT_EQ(quarn::apply_shell_directive(session, "alias .x = pwd", rc_dir).error(), "invalid alias name: .x");
}

}  // namespace
