// The project manifest: reading and checking Quarn.toml, finding the root from inside the tree,
// loading the entry, and creating new projects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "quarn_project/project.hpp"
#include "support/file.hpp"

namespace fs = std::filesystem;
using quarn_project::ProjectError;
using Kind = quarn_project::ProjectError::Kind;

namespace {

// A fresh, canonical directory removed when the test ends.
class TempDir {
public:
    // create_directory returns false when the name is already taken, and then another random
    // number is tried, so the loop ends only with a directory that this object made itself. Other
    // failures throw.
    TempDir() {
        std::random_device seed;
        // The base is resolved because find_project_root follows links before it walks up. If the
        // temporary directory were reached through a link, its results would not equal dir.path()
        // in the tests below.
        const fs::path base = fs::canonical(fs::temp_directory_path());
        for (int attempt = 0;; ++attempt) {
            path_ = base / ("quarn_project_test_" + std::to_string(seed()));
            if (fs::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        // With an error_code a failed removal is dropped instead of thrown; a throw out of a
        // destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Makes missing parents first, so a test can name src/main.qrn in an empty directory. Binary mode
// keeps line feeds and bytes such as \xff as given. The stream is a temporary that closes at the
// end of its statement, so the text is written out before the code under test opens the file.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The bound is 1 << 20 = 1048576 bytes. A failed read is recorded with EXPECT, since ASSERT works
// only in functions that return void, and the caller goes on with an empty string.
std::string read(const fs::path& path) {
    auto bytes = quarn_support::read_file_bounded(path, 1 << 20);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? *bytes : std::string();
}

// The text ends inside the [package] table, so a key appended to it becomes one more key of
// package, while an appended header opens another table. create_project is expected to write this
// same text for the name demo.
constexpr std::string_view kGoodManifest =
    "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\"\n";

// Kinds without a detail have a fixed text; the others add their detail to it. Leading spaces of a
// detail are kept, so the entry " src/main.qrn" shows two spaces after the colon.
TEST(ProjectErrorText, EveryKindHasItsText) {
    const struct {
        // The detail with control bytes is built with its length of 8, since a string made from
        // the literal alone would stop at the NUL after the first byte.
        ProjectError error;
        std::string_view text;
    } cases[] = {
        {{Kind::ManifestNotFound, {}}, "Quarn.toml not found"},
        {{Kind::ManifestRead, {}}, "failed to read Quarn.toml"},
        {{Kind::ManifestParse, {}}, "failed to parse Quarn.toml"},
        {{Kind::PackageMissing, {}}, "package not found"},
        {{Kind::NameMissing, {}}, "package.name not found"},
        {{Kind::VersionMissing, {}}, "package.version not found"},
        {{Kind::EntryMissing, {}}, "package.entry not found"},
        {{Kind::EntryNotFound, " src/main.qrn"}, "entry file not found:  src/main.qrn"},
        {{Kind::ProjectExists, "/w/demo"}, "project already exists: /w/demo"},
        {{Kind::CreateFailed, "/w/demo"}, "failed to create project: /w/demo"},
        {{Kind::InvalidName, "\"x{1}\""}, "invalid project name: \"x{1}\""},
        {{Kind::EntryPathNul, {}}, "package.entry: path contains a NUL byte"},
        {{Kind::OptionLikeName, "\"--help\""}, "invalid project name: \"--help\": a name may not begin with `-`"},
        // Control bytes of a detail taken from a file are shown escaped, never written raw.
        {{Kind::EntryNotFound, std::string("a\0b\x1b[2J\n", 8)}, "entry file not found: a\\x00b\\x1b[2J\\x0a"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn_project::to_string(c.error), c.text);
    // A long detail is cut: a name after its first 60 bytes, a path in its middle, so that its
    // file name still shows.
    const std::string name = quarn_project::to_string({Kind::InvalidName, std::string(1000000, 'n')});
    EXPECT_EQ(name, "invalid project name: " + std::string(60, 'n') + "...");
    const std::string path = quarn_project::to_string({Kind::EntryNotFound, std::string(100000, 'd') + "/main.qrn"});
    // The path put in is 100009 bytes long. Only an upper limit and both ends are fixed here,
    // which leaves open where exactly the middle is cut.
    EXPECT_LT(path.size(), 200u);
    EXPECT_TRUE(path.starts_with("entry file not found: ddd"));
    EXPECT_TRUE(path.ends_with("dd/main.qrn")) << path;
}

// The error returned is the one the caller passed in, which lets one function serve several
// fields. Trimming is used only to decide whether the text is blank; the value comes back with its
// spaces.
TEST(RequiredField, MissingAndBlankGiveTheErrorOthersStayUntrimmed) {
    const ProjectError missing{Kind::VersionMissing, {}};
    EXPECT_EQ(quarn_project::required_field(std::nullopt, missing).error(), missing);
    EXPECT_EQ(quarn_project::required_field("", missing).error(), missing);
    // U+3000 is the ideographic space, three bytes in UTF-8. A blank check that knew only ASCII
    // spaces would accept this text as a value.
    EXPECT_EQ(quarn_project::required_field(" \t\n\u3000", missing).error(), missing);
    EXPECT_EQ(quarn_project::required_field("  1.0 ", missing).value(), "  1.0 ");
}

// One manifest text and the outcome of load_manifest on it.
struct ManifestCase {
    std::string_view label;
    std::string text;
    std::optional<Kind> error;  // none: loads
};

TEST(LoadManifest, ChecksTheDocumentThePackageAndItsFields) {
    const ManifestCase cases[] = {
        {"complete table", std::string(kGoodManifest), std::nullopt},
        {"three-string array", "package = [\"demo\", \"1\", \"src/main.qrn\"]\n", std::nullopt},
        {"array with more elements", "package = [\"demo\", \"1\", \"m.qrn\", 7]\n", std::nullopt},
        {"other keys ignored", "x = 1\n[package]\nname = \"a\"\nversion = \"1\"\nentry = \"m\"\nextra = 5\n",
         std::nullopt},
        {"name of three spaces", "[package]\nname = \"   \"\nversion = \"1\"\nentry = \"m\"\n", Kind::NameMissing},
        {"empty package", "[package]\n", Kind::NameMissing},
        {"no package", "[other]\nname = \"a\"\n", Kind::PackageMissing},
        {"empty document", "", Kind::PackageMissing},
        {"version missing", "[package]\nname = \"a\"\nentry = \"m\"\n", Kind::VersionMissing},
        {"entry blank", "[package]\nname = \"a\"\nversion = \"1\"\nentry = \"\"\n", Kind::EntryMissing},
        {"name checked before version", "[package]\nname = \" \"\nversion = \" \"\n", Kind::NameMissing},
        {"version a number", "[package]\nname = \"a\"\nversion = 1\nentry = \"m\"\n", Kind::ManifestParse},
        {"package a number", "package = 5\n", Kind::ManifestParse},
        {"package a string", "package = \"demo\"\n", Kind::ManifestParse},
        {"duplicate key", "[package]\nname = \"a\"\nname = \"b\"\nversion = \"1\"\nentry = \"m\"\n",
         Kind::ManifestParse},
        {"two-element array", "package = [\"demo\", \"1\"]\n", Kind::ManifestParse},
        {"array with a number", "package = [\"demo\", 1, \"m\"]\n", Kind::ManifestParse},
        {"not TOML", "[package\nname = \"a\"\n", Kind::ManifestParse},
        {"entry a table", "[package]\nname = \"a\"\nversion = \"1\"\n[package.entry]\n", Kind::ManifestParse},
        {"invalid UTF-8", "[package]\nname = \"a\xff\"\nversion = \"1\"\nentry = \"m\"\n", Kind::ManifestRead},
        // The system would take the entry cut at its NUL, and so another file.
        {"entry with a NUL", "[package]\nname = \"a\"\nversion = \"1\"\nentry = \"src/main.qrn\\u0000zz\"\n",
         Kind::EntryPathNul},
        {"entry of a NUL alone", "[package]\nname = \"a\"\nversion = \"1\"\nentry = \"\\u0000\"\n", Kind::EntryPathNul},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write(dir.path() / "Quarn.toml", c.text);
        const auto manifest = quarn_project::load_manifest(dir.path());
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a manifest that loaded.
            EXPECT_TRUE(manifest.has_value()) << c.label << ": " << quarn_project::to_string(manifest.error());
        } else {
            // ASSERT leaves the test at once, because the next line may call error() only on a
            // failed load.
            ASSERT_FALSE(manifest.has_value()) << c.label;
            EXPECT_EQ(manifest.error().kind, *c.error) << c.label;
        }
    }
}

std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Keys and headers of many dotted components and deeply nested values are refused before the TOML
// reader descends into them; the same shapes within the bounds still read.
TEST(LoadManifest, DeepKeysAndNestingAreParseFailuresWithinTheBoundsTheyRead) {
    const std::string package = std::string(kGoodManifest);
    // The first k and 299999 units make 300000 components. Over the size bound the failure would
    // be ManifestRead and would say nothing about depth.
    const std::string deep_header = "[k" + repeated(".k", 299999) + "]\n";  // 600 KB, under the size bound
    const struct {
        std::string label;
        // The limit is 64 for the components of a key and for nested arrays, tested from both
        // sides: k plus 63 units reads, k plus 64 does not. Depth counts, not the number of
        // brackets, so 5000 arrays side by side, only two levels deep, still read. The row of
        // strings and comments has at least 200 brackets in each, so a scan that counted them
        // would refuse it.
        std::string text;
        bool reads;
    } cases[] = {
        {"header of 300000 components", package + deep_header, false},
        {"header of 65 components", package + "[k" + repeated(".k", 64) + "]\n", false},
        {"header of 64 components", package + "[k" + repeated(".k", 63) + "]\n", true},
        {"array-of-tables header of 65", package + "[[k" + repeated(".k", 64) + "]]\n", false},
        {"dotted key of 65 with spaces and quotes", package + "k" + repeated(" . \"q\"", 64) + " = 1\n", false},
        {"dotted key of 64", package + "k" + repeated(". 'q'", 63) + " = 1\n", true},
        {"key of 65 inside an inline table", package + "t = { k" + repeated(".k", 64) + " = 1 }\n", false},
        {"arrays nested 65 deep", package + "a = " + repeated("[", 65) + repeated("]", 65) + "\n", false},
        {"arrays nested 64 deep", package + "a = " + repeated("[", 64) + repeated("]", 64) + "\n", true},
        {"inline tables nested 65 deep", package + "t = " + repeated("{a=", 65) + "1" + repeated("}", 65) + "\n",
         false},
        {"brackets and dots inside strings and comments count for nothing",
         package + "s = \"" + repeated("[.", 200) + "\"\nl = '" + repeated("{.", 200) + "'\nm = \"\"\"\n" +
             repeated("[[.\n", 200) + "\"\"\"\n# " + repeated("[.", 200) + "\n",
         true},
        {"many values side by side", package + "a = [" + repeated("[1.5, 2.5], ", 5000) + "]\n", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write(dir.path() / "Quarn.toml", c.text);
        const auto manifest = quarn_project::load_manifest(dir.path());
        if (c.reads) {
            EXPECT_TRUE(manifest.has_value()) << c.label << ": " << quarn_project::to_string(manifest.error());
        } else {
            ASSERT_FALSE(manifest.has_value()) << c.label;
            EXPECT_EQ(manifest.error().kind, Kind::ManifestParse) << c.label;
        }
    }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader that
// simply opened the path would hang the test run instead of returning an error.
TEST(LoadManifest, AManifestThatIsAFifoIsNotReadAndDoesNotBlock) {
    TempDir dir;
    // This has to succeed first: a missing manifest gives ManifestRead too, and the test would
    // then pass without any FIFO.
    ASSERT_EQ(::mkfifo((dir.path() / "Quarn.toml").c_str(), 0600), 0);
    const auto manifest = quarn_project::load_manifest(dir.path());
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error().kind, Kind::ManifestRead);
}

TEST(LoadManifest, KeepsValuesExactlyAsWritten) {
    TempDir dir;
    // The file holds a backslash and a t after 1.0, which TOML decodes to a tab. No entry file is
    // created, since load_manifest does not look for it; load_project does.
    write(dir.path() / "Quarn.toml", "[package]\nname = \" my app \"\nversion = \"1.0\\t\"\nentry = \" src/main.qrn\"\n");
    const auto manifest = quarn_project::load_manifest(dir.path());
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->name, " my app ");
    EXPECT_EQ(manifest->version, "1.0\t");
    EXPECT_EQ(manifest->entry, " src/main.qrn");

    // parse_manifest works on text alone and leaves package optional, so its absence is a separate
    // question from a failed parse. In the array form the position gives the meaning: name,
    // version, entry.
    const auto array = quarn_project::parse_manifest("package = [\"n\", \"v\", \"e\"]\n");
    ASSERT_TRUE(array.has_value() && array->package.has_value());
    EXPECT_EQ(array->package->name, "n");
    EXPECT_EQ(array->package->version, "v");
    EXPECT_EQ(array->package->entry, "e");
}

TEST(LoadManifest, UnreadableOrOversizedManifestIsAReadFailure) {
    TempDir missing;
    // The directory is given as the root here, so a missing file is a failed read.
    // ManifestNotFound comes from the search in find_project_root.
    EXPECT_EQ(quarn_project::load_manifest(missing.path()).error().kind, Kind::ManifestRead);
    TempDir huge;
    // The 2 << 20 = 2097152 bytes of x sit in a comment, so the text is valid TOML and only its
    // size can cause the failure.
    write(huge.path() / "Quarn.toml", std::string(kGoodManifest) + "# " + std::string(std::size_t{2} << 20, 'x') + "\n");
    EXPECT_EQ(quarn_project::load_manifest(huge.path()).error().kind, Kind::ManifestRead);
}

TEST(ParseManifest, DeepNestingIsAnErrorNotACrash) {
    // The brackets balance, so depth is the only reason to refuse the text. Calling parse_manifest
    // directly shows that the depth check also holds without load_manifest. A reader that recursed
    // 100000 levels could run out of stack.
    const std::string deep = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    EXPECT_EQ(quarn_project::parse_manifest(deep).error().kind, Kind::ManifestParse);
}

TEST(FindProjectRoot, WalksUpAndPassesOverADirectoryNamedLikeTheManifest) {
    TempDir dir;
    write(dir.path() / "Quarn.toml", kGoodManifest);
    // A search that only asked whether the name exists would stop at inner and return the wrong
    // root.
    fs::create_directories(dir.path() / "inner" / "Quarn.toml");
    fs::create_directories(dir.path() / "inner" / "deeper");
    EXPECT_EQ(quarn_project::find_project_root(dir.path() / "inner" / "deeper").value(), dir.path());
    EXPECT_EQ(quarn_project::find_project_root(dir.path() / "inner").value(), dir.path());
    EXPECT_EQ(quarn_project::find_project_root(dir.path()).value(), dir.path());
}

TEST(FindProjectRoot, ResolvesLinksAndFailsWithoutAManifest) {
    TempDir dir;
    write(dir.path() / "real" / "Quarn.toml", kGoodManifest);
    fs::create_directories(dir.path() / "real" / "src");
    // Going up from the unresolved link would lead to dir, which holds no manifest, and
    // real/Quarn.toml would be missed.
    fs::create_directory_symlink(dir.path() / "real" / "src", dir.path() / "link");
    // The link is resolved first, so the search walks up from the real directory.
    EXPECT_EQ(quarn_project::find_project_root(dir.path() / "link").value(), dir.path() / "real");
    EXPECT_EQ(quarn_project::find_project_root(dir.path() / "nowhere").error().kind, Kind::ManifestNotFound);

    TempDir empty;
    // The walk goes up to the root of the file system, so a manifest there would be found and the
    // expected failure could not happen.
    if (!fs::exists("/Quarn.toml")) {
        EXPECT_EQ(quarn_project::find_project_root(empty.path()).error().kind, Kind::ManifestNotFound);
    }
}

TEST(LoadProject, FromASubdirectoryTheEntryIsAbsolute) {
    TempDir dir;
    write(dir.path() / "Quarn.toml", kGoodManifest);
    write(dir.path() / "src" / "main.qrn", "print(1)\n");
    // The search starts in src, but the entry is joined to the root that was found. Joined to the
    // start it would be src/src/main.qrn, which does not exist.
    const auto project = quarn_project::load_project(dir.path() / "src");
    ASSERT_TRUE(project.has_value()) << quarn_project::to_string(project.error());
    EXPECT_EQ(project->root, dir.path());
    EXPECT_EQ(project->manifest_path, dir.path() / "Quarn.toml");
    EXPECT_EQ(project->entry, dir.path() / "src" / "main.qrn");
    EXPECT_TRUE(project->entry.is_absolute());
}

TEST(LoadProject, EntryMustBeARegularFileAndIsReportedAsWritten) {
    const struct {
        std::string_view label;
        // src/main.qrn exists in each case, so trimming the leading space in the second row would
        // let the project load. The third row names the directory src, which exists but is no
        // regular file.
        std::string entry;
        std::string_view reported;
    } cases[] = {
        {"missing file", "src/gone.qrn", "entry file not found: src/gone.qrn"},
        {"leading space kept", " src/main.qrn", "entry file not found:  src/main.qrn"},
        {"a directory", "src", "entry file not found: src"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write(dir.path() / "Quarn.toml", "[package]\nname = \"a\"\nversion = \"1\"\nentry = \"" + c.entry + "\"\n");
        write(dir.path() / "src" / "main.qrn", "print(1)\n");
        const auto project = quarn_project::load_project(dir.path());
        ASSERT_FALSE(project.has_value()) << c.label;
        EXPECT_EQ(quarn_project::to_string(project.error()), c.reported) << c.label;
    }
}

TEST(LoadProject, AbsoluteEntryStandsForItself) {
    TempDir dir;
    // The entry lies outside the project, so it is right only if an absolute path replaces the
    // root instead of being appended to it, as the / operator of std::filesystem::path does.
    TempDir elsewhere;
    write(elsewhere.path() / "main.qrn", "print(1)\n");
    write(dir.path() / "Quarn.toml",
          "[package]\nname = \"a\"\nversion = \"1\"\nentry = \"" + (elsewhere.path() / "main.qrn").string() + "\"\n");
    EXPECT_EQ(quarn_project::load_project(dir.path()).value().entry, elsewhere.path() / "main.qrn");
}

TEST(CreateProject, WritesTheFourFiles) {
    TempDir dir;
    // The name is trimmed before use, so both the directory and the texts written have plain demo.
    ASSERT_TRUE(quarn_project::create_project(dir.path(), "  demo ").has_value());
    const fs::path project = dir.path() / "demo";
    EXPECT_EQ(read(project / "Quarn.toml"),
              "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\"\n");
    EXPECT_EQ(read(project / "src" / "main.qrn"), "print(\"hello from demo\")\n");
    EXPECT_EQ(read(project / "tests" / "smoke.qrn"), "print(\"hello from demo\")\n");
    EXPECT_EQ(read(project / "tests" / "smoke.out"), "hello from demo\n");
    // What it wrote loads as a project.
    const auto loaded = quarn_project::load_project(project / "tests");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->entry, project / "src" / "main.qrn");
    EXPECT_EQ(quarn_project::load_manifest(project).value().name, "demo");
}

TEST(CreateProject, QuotesAndBackslashesAreEscapedInManifestAndSource) {
    TempDir dir;
    ASSERT_TRUE(quarn_project::create_project(dir.path(), "a\"b\\c").has_value());
    const fs::path project = dir.path() / "a\"b\\c";
    EXPECT_EQ(quarn_project::load_manifest(project).value().name, "a\"b\\c");
    // In the file the quote and the backslash each have one backslash before them. smoke.out and
    // the directory name carry the name raw, because neither is read as a quoted string.
    EXPECT_EQ(read(project / "src" / "main.qrn"), "print(\"hello from a\\\"b\\\\c\")\n");
    EXPECT_EQ(read(project / "tests" / "smoke.out"), "hello from a\"b\\c\n");
}

TEST(CreateProject, RefusesBlankAndUnsafeNamesBeforeCreatingAnything) {
    const struct {
        std::string_view label;
        // Names are trimmed first and judged after, so x{1} is reported without its outer spaces
        // and a dash behind spaces is still refused.
        std::string name;
        Kind kind;
        std::string_view text;
    } cases[] = {
        {"spaces", "   ", Kind::NameMissing, "package.name not found"},
        {"empty", "", Kind::NameMissing, "package.name not found"},
        {"braces", " x{1} ", Kind::InvalidName, "invalid project name: \"x{1}\""},
        {"closing brace", "x}", Kind::InvalidName, "invalid project name: \"x}\""},
        {"line feed inside", "a\nb", Kind::InvalidName, "invalid project name: \"a\\nb\""},
        {"tab inside", "a\tb", Kind::InvalidName, "invalid project name: \"a\\tb\""},
        {"delete", "a\x7f", Kind::InvalidName, "invalid project name: \"a\\u{7f}\""},
        {"C1 control", "a\u0085b", Kind::InvalidName, "invalid project name: \"a\\u{85}b\""},
        {"not UTF-8", "a\xff", Kind::InvalidName, "invalid project name: \"a\\x{ff}\""},
        {"right-to-left override", "p\u202eq", Kind::InvalidName, "invalid project name: \"p\\u{202e}q\""},
        {"left-to-right mark", "p\u200e", Kind::InvalidName, "invalid project name: \"p\\u{200e}\""},
        {"isolate", " \u2066p", Kind::InvalidName, "invalid project name: \"\\u{2066}p\""},
        {"an option", "--help", Kind::OptionLikeName, "invalid project name: \"--help\": a name may not begin with `-`"},
        {"a dash after spaces", "  -p", Kind::OptionLikeName, "invalid project name: \"-p\": a name may not begin with `-`"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto created = quarn_project::create_project(dir.path(), c.name);
        ASSERT_FALSE(created.has_value()) << c.label;
        EXPECT_EQ(created.error().kind, c.kind) << c.label;
        EXPECT_EQ(quarn_project::to_string(created.error()), c.text) << c.label;
        // A name refused only after the first directory was made would leave a partly built
        // project behind.
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.label;
    }
}

TEST(CreateProject, AnythingAlreadyThereIsProjectExistsAndStaysUntouched) {
    TempDir dir;
    write(dir.path() / "file", "keep");
    fs::create_directory(dir.path() / "dir");
    // The target does not exist, so fs::exists, which follows links, would call this name free.
    // The check has to see the link itself, or the project could be created at the target.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    for (const std::string name : {"file", "dir", "dangling"}) {
        const auto created = quarn_project::create_project(dir.path(), name);
        ASSERT_FALSE(created.has_value()) << name;
        EXPECT_EQ(created.error(), (ProjectError{Kind::ProjectExists, (dir.path() / name).string()})) << name;
    }
    EXPECT_EQ(read(dir.path() / "file"), "keep");
    EXPECT_TRUE(fs::is_empty(dir.path() / "dir"));
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(CreateProject, CreatesMissingParentsAndReportsFailures) {
    TempDir dir;
    ASSERT_TRUE(quarn_project::create_project(dir.path(), "outer/inner").has_value());
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "outer" / "inner" / "Quarn.toml"));

    // A parent that is a file cannot hold the project.
    write(dir.path() / "plain", "x");
    // The obstacle is a parent and not the project path itself, so the kind is CreateFailed and
    // not ProjectExists.
    const auto created = quarn_project::create_project(dir.path(), "plain/p");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), (ProjectError{Kind::CreateFailed, (dir.path() / "plain" / "p").string()}));

    if (::geteuid() != 0) {
        // A base directory without write permission (root ignores permissions).
        fs::create_directory(dir.path() / "locked");
        ::chmod((dir.path() / "locked").c_str(), 0555);
        // Mode 0555 lets the directory be listed and entered but takes no new entries, so p cannot
        // be made.
        EXPECT_EQ(quarn_project::create_project(dir.path() / "locked", "p").error().kind, Kind::CreateFailed);
        ::chmod((dir.path() / "locked").c_str(), 0755);
    }
}

}  // namespace
