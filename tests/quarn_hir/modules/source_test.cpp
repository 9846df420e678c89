// The source project loader against real files in temporary directories. Every module load runs
// the real front-end program (found beside this test program) and the real parser.
#include "quarn_hir/modules/source.hpp"
#include "quarn_hir/modules/shift.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = quarn_hir::source;
using quarn_hir::Diagnostics;
using quarn_hir::executable::ProjectInput;

using test_support::TempDir;
// "code at line:col: message", the diagnostic's text form.
std::string describe(const Diagnostics& diagnostics) {
    // Joins several diagnostics with " | ", and an empty list gives an empty string. A test that
    // expects one message therefore also fails when a second diagnostic appears, because the
    // joined text no longer matches.
    std::string out;
    for (const auto& d : diagnostics) {
        if (!out.empty()) out += " | ";
        out += d.code + " at " + std::to_string(d.span.line) + ":" + std::to_string(d.span.col) +
               ": " + d.message;
    }
    return out;
}

// One line per module, "id name [alias->id, ...]", followed by "root id".
std::string describe(const ProjectInput& project) {
    std::string out;
    // Walks the modules in vector order but prints each module's own id, so the expected texts
    // check two things at once: that the order is right and that every id equals its position.
    for (std::size_t i = 0; i < project.modules.size(); ++i) {
        const auto& module = project.modules[i];
        out += std::to_string(module.id) + " " + module.name + " [";
        for (std::size_t j = 0; j < module.imports.size(); ++j) {
            if (j > 0) out += ", ";
            // The pairs are printed in their stored order, without sorting here, so the
            // expectations also pin down the order of the import list.
            out += module.imports[j].first + "->" + std::to_string(module.imports[j].second);
        }
        out += "]\n";
    }
    out += "root " + std::to_string(project.root);
    return out;
}

// Returns text on failure as well, so a load that fails shows up as a readable mismatch in the
// caller's EXPECT_EQ, with its diagnostics, and the empty result is never dereferenced.
std::string load_ok(const fs::path& path) {
    auto project = source::load_source_project(path);
    if (!project) return "unexpected failure: " + describe(project.error());
    return describe(*project);
}

// The counterpart of load_ok for loads that must fail. A load that succeeds returns the project's
// text behind a marker, which cannot equal an expected diagnostic.
std::string load_error(const fs::path& path) {
    auto project = source::load_source_project(path);
    if (project) return "unexpected success:\n" + describe(*project);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
    // only compile in functions returning void.
    EXPECT_EQ(project.error().size(), 1u);
    return describe(project.error());
}

// ---------------------------------------------------------------------------------------------
// Numbering, sharing and import lists

TEST(SourceLoader, ModulesAreNumberedInPathOrderAndTheRootNeedNotBeFirst) {
    TempDir dir;
    dir.write("a.qrn", "pub fn helper() -> int:\n    return 1\n");
    const auto main = dir.write("main.qrn", "import a as a\nprint(a.helper())\n");
    // "a.qrn" sorts before "main.qrn", so the imported module gets id 0 and the root id 1. Code
    // that uses the project must go through `root` and not assume index 0.
    EXPECT_EQ(load_ok(main), "0 a []\n1 main [a->0]\nroot 1");

    auto project = source::load_source_project(main);
    // A fatal check, since the lines below dereference the result. The same pattern guards every
    // direct use of a loaded project in these tests.
    ASSERT_TRUE(project) << describe(project.error());
    // Statements are carried over: a's one function, main's import and call.
    ASSERT_EQ(project->modules[0].statements.size(), 1u);
    EXPECT_EQ(project->modules[0].statements[0].kind(), quarn_ast::StmtKind::FnDef);
    ASSERT_EQ(project->modules[1].statements.size(), 2u);
    // The import remains in the statement list although it is also recorded in the module's
    // `imports`, so later stages see both.
    EXPECT_EQ(project->modules[1].statements[0].kind(), quarn_ast::StmtKind::Import);
}

// Both b and c import d, under different aliases. The alias belongs to the importer's list, while
// both entries point to the same id 2, so d appears once in the project.
TEST(SourceLoader, DiamondLoadsTheSharedModuleOnce) {
    TempDir dir;
    dir.write("d.qrn", "pub let value = 4\n");
    dir.write("b.qrn", "import d as d\n");
    dir.write("c.qrn", "import d as shared\n");
    const auto main = dir.write("main.qrn", "import b as b\nimport c as c\n");
    EXPECT_EQ(load_ok(main), "0 b [d->2]\n1 c [shared->2]\n2 d []\n3 main [b->0, c->1]\nroot 3");

    // The paths come back in the same order as the module ids: index 0 is b, 1 is c, 2 is d and 3
    // is the root. Comparing full paths also shows which files were loaded, which names alone
    // cannot.
    auto paths = source::load_source_project_paths(main);
    ASSERT_TRUE(paths) << describe(paths.error());
    EXPECT_EQ(*paths,
              (std::vector<fs::path>{dir / "b.qrn", dir / "c.qrn", dir / "d.qrn", dir / "main.qrn"}));
}

// Small projects written to a fresh directory and loaded from `root`: the numbered modules with
// their import lists, or the one diagnostic. "{dir}" in the expectation stands for the
// directory's path.
struct ProjectCase {
    // Shown through SCOPED_TRACE when a case fails, since all cases run in one test body.
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative path, text
    const char* root;
    // Holds either a project's text or one diagnostic. The two forms cannot be confused: a
    // project's text ends in a "root N" line, a diagnostic starts with its code.
    const char* expected;
};

// Each row is a whole project, so a new rule about numbering, import lists or failures can be
// covered by adding a row. Module names in the expectations are only the file's stem: "p/a/b.qrn"
// shows as "b".
TEST(SourceLoader, SmallProjectsLoadOrFailAsExpected) {
    // In the first row the paths sort as main 0, x 1, y 2, z 3, while the import list sorts by
    // alias: alpha (x) gives 1, first (z) gives 3, second (y) gives 2. In the deep failure row the
    // position 2:2 belongs to b.qrn, whose import follows an empty line, and not to the root. The
    // cycle rows repeat the first module at the end, so a cycle of two modules names three paths.
    const ProjectCase cases[] = {
        {"import list sorted by alias, then by path",
         {{"z.qrn", ""}, {"y.qrn", ""}, {"x.qrn", ""},
          {"main.qrn", "import z as first\nimport y as second\nimport x as alpha\n"}},
         "main.qrn",
         "0 main [alpha->1, first->3, second->2]\n1 x []\n2 y []\n3 z []\nroot 0"},
        // "a" is a prefix of "a-b", so a/b.qrn comes first, although '-' sorts before '/'.
        {"path order compares components, not the whole text",
         {{"p/a/b.qrn", ""}, {"p/a-b.qrn", ""},
          {"p/main.qrn", "import \"a-b\" as ab\nimport a.b as b\n"}},
         "p/main.qrn",
         "0 b []\n1 a-b []\n2 main [ab->1, b->0]\nroot 2"},
        {"a repeated identical import is ignored, local or standard",
         {{"a.qrn", ""},
          {"main.qrn", "import a as a\nimport a as a\nimport std.fs as fs\nimport std.fs as fs\n"}},
         "main.qrn",
         "0 a []\n1 main [a->0]\nroot 1"},
        {"imports generated by comptime are resolved",
         {{"gen.qrn", ""},
          {"main.qrn", "comptime {\n    emit_source(\"import gen as generated\\n\")\n}\n"}},
         "main.qrn",
         "0 gen []\n1 main [generated->0]\nroot 1"},
        {"a failure in a deep module ends the whole load",
         {{"b.qrn", "\nimport missing as m\n"}, {"a.qrn", "import b as b\n"},
          {"main.qrn", "import a as a\n"}},
         "main.qrn",
         "E_UNRESOLVED_IMPORT at 2:2: ImportError: local module not found: missing"},
        {"a comptime failure passes through unchanged",
         {{"main.qrn", "comptime {\n    let x = y\n}\n"}},
         "main.qrn",
         "E_CTFE_UNKNOWN_IDENT at 2:14: unknown comptime local `y`"},
        {"a self-import is a cycle naming the module twice",
         {{"main.qrn", "import main as me\n"}},
         "main.qrn",
         "E_MODULE_CYCLE at 1:1: ImportError: circular import detected; local module cycle: "
         "{dir}/main.qrn -> {dir}/main.qrn"},
        // r imports a, a imports b, b imports a: r stands above the cycle and is not named.
        {"a cycle names only the modules in it",
         {{"r.qrn", "import a as a\n"}, {"a.qrn", "import b as b\n"}, {"b.qrn", "import a as a\n"}},
         "r.qrn",
         "E_MODULE_CYCLE at 1:1: ImportError: circular import detected; local module cycle: "
         "{dir}/a.qrn -> {dir}/b.qrn -> {dir}/a.qrn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory. Files left over from an earlier row could satisfy an
        // import that a later row expects to be missing.
        TempDir dir;
        for (const auto& [path, text] : c.files) dir.write(path, text);
        std::string expected = c.expected;
        const std::string root = dir.root().string();
        // A cycle message holds the placeholder two or three times, so all of them are replaced.
        // The search goes on behind the inserted path, so text inside the directory's own path is
        // not searched again.
        for (auto at = expected.find("{dir}"); at != std::string::npos;
             at = expected.find("{dir}", at + root.size())) {
            // 5 is the length of "{dir}".
            expected.replace(at, 5, root);
        }
        auto project = source::load_source_project(dir / c.root);
        // Either outcome is compared with the same expected text, so a case that succeeds where it
        // should fail, or the reverse, is reported as a plain mismatch.
        if (project) {
            EXPECT_EQ(describe(*project), expected);
        } else {
            EXPECT_EQ(project.error().size(), 1u);
            EXPECT_EQ(describe(project.error()), expected);
        }
    }
}

// Tests the ordering behind the module numbers directly, in both directions for the case where it
// differs from comparing text.
TEST(SourceLoader, ComparePathsTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // -1, 0, 1
    };
    // For "/p/a/b.qrn" and "/p/a-b.qrn" the first differing components are "a" and "a-b", and the
    // shorter prefix sorts first. Comparing whole texts would give the opposite, since '-' (0x2d)
    // is below '/' (0x2f). A doubled separator adds no component, and a path sorts before anything
    // beneath it. Upper case 'Z' (0x5a) comes before 'a' (0x61). The byte 0xc3 is 195 and sorts
    // after 'z' (122); as a signed char it would be -61 and sort first.
    const Case cases[] = {
        {"/p/a/b.qrn", "/p/a-b.qrn", -1},
        {"/p/a-b.qrn", "/p/a/b.qrn", 1},
        {"/p/a.qrn", "/p/a.qrn", 0},
        {"/p/a.qrn", "/p//a.qrn", 0},
        {"/p", "/p/a.qrn", -1},
        {"/p/Z.qrn", "/p/a.qrn", -1},
        {"/p/\xc3\xa9.qrn", "/p/z.qrn", 1},  // bytes compare unsigned
        {"/p/ab", "/p/a", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto order = source::compare_paths(c.a, c.b);
        // Reduces the ordering to its sign, so the table can hold plain integers.
        const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(got, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Resolving import texts

TEST(SourceLoader, ImportTextsResolveToFilesBesideTheImporter) {
    // Eight imports reach five different files: lib/util.qrn is imported twice and lib.qrn three
    // times. With the root that makes six modules.
    TempDir dir;
    dir.write("proj/lib/util.qrn", "");
    dir.write("proj/lib/data.txt", "");
    dir.write("proj/lib.qrn", "");
    dir.write("proj/util.qrn", "");
    dir.write("shared/x.qrn", "");
    // A trailing separator (written, or made from a trailing '.' of a dotted name) does not
    // keep the added extension from naming the file lib.qrn beside the directory lib.
    const auto main = dir.write("proj/main.qrn",
                                "import lib.util as dotted\n"
                                "import \"lib/util.qrn\" as written\n"
                                "import \"util.qrn\" as plain\n"
                                "import \"../shared/x\" as up\n"
                                "import \"lib/data.txt\" as data\n"
                                "import \"lib/\" as trailing\n"
                                "import \"lib.\" as trailing_dot\n"
                                "import \"lib/./\" as trailing_here\n");
    // proj/lib/data.txt and proj/lib/util.qrn come before proj/lib.qrn, because the component
    // "lib" is a prefix of "lib.qrn". The path that went through ".." is listed in its resolved
    // form.
    auto paths = source::load_source_project_paths(main);
    ASSERT_TRUE(paths) << describe(paths.error());
    EXPECT_EQ(*paths, (std::vector<fs::path>{dir / "proj/lib/data.txt", dir / "proj/lib/util.qrn",
                                             dir / "proj/lib.qrn", dir / "proj/main.qrn",
                                             dir / "proj/util.qrn", dir / "shared/x.qrn"}));
    // Two modules are both named "util", ids 1 and 4, so a name does not identify a module; the id
    // does. The import of data.txt shows that a file can be named with an extension of its own,
    // which the module name then drops.
    EXPECT_EQ(load_ok(main),
              "0 data []\n1 util []\n2 lib []\n"
              "3 main [data->0, dotted->1, plain->4, trailing->2, trailing_dot->2, "
              "trailing_here->2, up->5, written->1]\n"
              "4 util []\n5 x []\nroot 3");
}

// The same import text can mean different files in different modules, because the search starts in
// the importer's directory and not in the root's.
TEST(SourceLoader, NestedModulesResolveRelativeToTheirOwnDirectory) {
    TempDir dir;
    dir.write("lib/helper.qrn", "");
    dir.write("lib/util.qrn", "import helper as h\n");
    dir.write("helper.qrn", "");  // must not be picked for lib/util's import
    const auto main = dir.write("main.qrn", "import lib.util as util\n");
    // Paths are checked here because the text form could not show the mistake: with the wrong
    // helper.qrn the modules would still be helper 0, util 1 and main 2.
    auto paths = source::load_source_project_paths(main);
    ASSERT_TRUE(paths) << describe(paths.error());
    EXPECT_EQ(*paths, (std::vector<fs::path>{dir / "lib/helper.qrn", dir / "lib/util.qrn",
                                             dir / "main.qrn"}));
}

// Files are identified by their resolved path. Both aliases point to id 1, and the module is named
// after the link's target, "real", not after the link.
TEST(SourceLoader, SymbolicLinksAreResolvedSoOneFileIsOneModule) {
    TempDir dir;
    dir.write("real.qrn", "");
    fs::create_symlink(dir / "real.qrn", dir / "link.qrn");
    const auto main = dir.write("main.qrn", "import real as r\nimport link as l\n");
    EXPECT_EQ(load_ok(main), "0 main [l->1, r->1]\n1 real []\nroot 0");
}

// Standard imports add neither a module nor an entry in the import list. They survive only as
// statements, so whatever handles them later has to read them from there.
TEST(SourceLoader, StandardModuleImportsLoadNothingAndStayAsStatements) {
    TempDir dir;
    const auto main = dir.write("main.qrn", "import std.fs as fs\nimport std.math as math\n");
    auto project = source::load_source_project(main);
    ASSERT_TRUE(project) << describe(project.error());
    EXPECT_EQ(describe(*project), "0 main []\nroot 0");
    ASSERT_EQ(project->modules[0].statements.size(), 2u);
    // A statement's node is a variant, and get_if gives null for any other kind of statement, so
    // the pointer is checked before its fields are read.
    const auto* import = std::get_if<quarn_ast::ImportStmt>(&project->modules[0].statements[0].node);
    ASSERT_NE(import, nullptr);
    EXPECT_EQ(import->path, "std.fs");
    EXPECT_EQ(import->alias, "fs");
}

// Failures of single imports: (source of main.qrn, expected diagnostic). `import` is a keyword,
// whose position is the character after its first one.
struct ImportFailure {
    const char* name;
    // Written to main.qrn as it stands. The blank lines in some rows are there so that the
    // expected line number differs from 1.
    const char* source;
    const char* expected;  // "{main}" stands for the display form of main.qrn's path
};

// Single import failures name no importing file as a prefix; only the duplicate alias message
// contains the module's path.
TEST(SourceLoader, ImportFailuresReportTheirCodeMessageAndPosition) {
    const ImportFailure cases[] = {
        {"missing", "let x = 1\nimport nothere as n\n",
         "E_UNRESOLVED_IMPORT at 2:2: ImportError: local module not found: nothere"},
        {"missing dotted, named as written", "\n\nimport lib.gone as g\n",
         "E_UNRESOLVED_IMPORT at 3:2: ImportError: local module not found: lib.gone"},
        {"directory", "import sub as s\n",
         "E_UNRESOLVED_IMPORT at 1:2: ImportError: local module not found: sub"},
        {"network", "import \"https://example.com/x\" as x\n",
         "E_NETWORK_IMPORT at 1:2: network and URL imports are forbidden"},
        {"network wins over absolute", "import \"/x://y\" as x\n",
         "E_NETWORK_IMPORT at 1:2: network and URL imports are forbidden"},
        {"absolute", "import \"/etc/x\" as x\n",
         "E_ABSOLUTE_IMPORT at 1:2: module imports must be relative"},
        {"dotted name turning into a rooted path", "import \".etc.passwd\" as x\n",
         "E_ABSOLUTE_IMPORT at 1:2: module imports must be relative"},
        {"unknown standard module", "import std.nope as n\n",
         "E_HOST_MODULE at 1:2: ImportError: standard module not found: std.nope"},
        {"standard module with wrong case", "import \"std.Fs\" as n\n",
         "E_HOST_MODULE at 1:2: ImportError: standard module not found: std.Fs"},
        {"duplicate alias", "import a as x\n  \nimport b as x\n",
         "E_DUPLICATE_IMPORT_ALIAS at 3:2: ImportError: duplicate import alias: x; duplicate "
         "import alias `x` in `{main}`"},
        {"duplicate alias with a standard module", "import std.fs as x\nimport a as x\n",
         "E_DUPLICATE_IMPORT_ALIAS at 2:2: ImportError: duplicate import alias: x; duplicate "
         "import alias `x` in `{main}`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // a and b exist so that the duplicate alias rows can fail only because of the alias and
        // not because a file is missing.
        dir.write("a.qrn", "");
        dir.write("b.qrn", "");
        // A directory that carries the exact file name `import sub` looks for. It exists but is no
        // regular file, and the import is reported as not found.
        fs::create_directories(dir / "sub.qrn");
        const auto main = dir.write("main.qrn", c.source);
        std::string expected = c.expected;
        // One replacement is enough, since no row holds "{main}" more than once; 6 is the
        // placeholder's length. Rows without it stay as they are.
        if (auto at = expected.find("{main}"); at != std::string::npos) {
            expected.replace(at, 6, main.string());
        }
        EXPECT_EQ(load_error(main), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Where imports can stand

TEST(SourceLoader, ImportsInsideBodiesAreCollectedInSourceOrder) {
    TempDir dir;
    // One file for each place an import can stand, so that a missing alias in the result tells
    // which kind of body was skipped.
    for (const char* name : {"f", "t", "e", "w", "l", "d", "m1", "m2", "after"}) {
        dir.write(std::string(name) + ".qrn", "");
    }
    // The names x, v and A are not defined anywhere in this source, and the load still succeeds:
    // loading parses and follows imports but does not resolve other names.
    const auto main = dir.write("main.qrn",
                                "fn run():\n"
                                "    import f as f\n"
                                "if true:\n"
                                "    import t as t\n"
                                "else:\n"
                                "    import e as e\n"
                                "while false:\n"
                                "    import w as w\n"
                                "for i in range(0, 1):\n"
                                "    import l as l\n"
                                "defer [borrow x]:\n"
                                "    import d as d\n"
                                "match v:\n"
                                "    case A:\n"
                                "        import m1 as m1\n"
                                "    case _:\n"
                                "        import m2 as m2\n"
                                "import after as after\n");
    auto project = source::load_source_project(main);
    ASSERT_TRUE(project) << describe(project.error());
    // The root has to be looked up through its id. Here it is 7, because after, d, e, f, l, m1 and
    // m2 sort before main, while t and w sort behind it.
    const auto& root = project->modules[project->root];
    std::vector<std::string> aliases;
    // Asks collect_imports for the sites in source order. The module's own `imports` list could
    // not show that order, since it is sorted by alias.
    for (const auto& site : source::collect_imports(root.statements)) {
        aliases.emplace_back(site.alias);
    }
    EXPECT_EQ(aliases, (std::vector<std::string>{"f", "t", "e", "w", "l", "d", "m1", "m2", "after"}));
    // Every collected import also became an entry of the root's list, and with the root itself the
    // project has ten modules.
    EXPECT_EQ(root.imports.size(), 9u);
    EXPECT_EQ(project->modules.size(), 10u);
}

// No hidden.qrn is written. If the closure's import were collected, the load would fail with an
// unresolved import, so success alone already proves the point.
TEST(SourceLoader, ImportsInsideClosuresAreNotCollected) {
    TempDir dir;
    const auto main = dir.write("main.qrn",
                                "let f = fn[]() -> int:\n"
                                "    import hidden as h\n"
                                "    return 1\n"
                                "print(f())\n");
    auto project = source::load_source_project(main);
    ASSERT_TRUE(project) << describe(project.error());
    EXPECT_EQ(describe(*project), "0 main []\nroot 0");
}

// A comptime block nested inside another statement is left unexpanded, and its imports are not
// the module's. (The parser only builds comptime blocks at the top level, so the tree is built
// by hand.)
TEST(SourceLoader, CollectImportsDoesNotEnterNestedComptime) {
    quarn_ast::ComptimeStmt nested;
    // The two imports differ in text, alias and position, so the checks below can tell exactly
    // which of them was returned.
    nested.body.push_back(quarn_ast::ImportStmt{"hidden", "h", {3, 2}});
    quarn_ast::FnDefStmt function;
    function.name = "g";
    function.body.push_back(std::move(nested));
    function.body.push_back(quarn_ast::ImportStmt{"seen", "s", {5, 2}});
    std::vector<quarn_ast::Stmt> statements;
    statements.push_back(std::move(function));
    const auto sites = source::collect_imports(statements);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].text, "seen");
    EXPECT_EQ(sites[0].alias, "s");
    EXPECT_EQ(sites[0].span, (quarn_ast::Span{5, 2}));
}

// ---------------------------------------------------------------------------------------------
// Cycles and the module limit

std::string numbered(const char* prefix, int i) {
    char buf[32];
    // The zero padding makes path order equal to numeric order: "m0002" sorts before "m0010",
    // whereas "m10" would sort before "m2". The tests rely on this to predict ids from the loop
    // counter, which holds for numbers up to 9999.
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    return buf;
}

// Runs both sides of the limit. With 256 imports the project holds 257 modules, the root included,
// and still loads; one more import makes it fail.
TEST(SourceLoader, RootWith256DirectImportsLoadsAnd257Fail) {
    for (int count : {256, 257}) {
        SCOPED_TRACE(count);
        TempDir dir;
        std::string main_text;
        for (int i = 0; i < count; ++i) {
            dir.write(numbered("m", i) + ".qrn", "");
            main_text += "import " + numbered("m", i) + " as " + numbered("m", i) + "\n";
        }
        const auto main = dir.write("main.qrn", main_text);
        auto project = source::load_source_project(main);
        if (count == 256) {
            ASSERT_TRUE(project) << describe(project.error());
            EXPECT_EQ(project->modules.size(), 257u);
            // "main" sorts behind "m0255" because 'a' is greater than any digit, so the root takes
            // the last id.
            EXPECT_EQ(project->root, 256u);
            EXPECT_EQ(project->modules[255].name, "m0255");
        } else {
            ASSERT_FALSE(project);
            // The limit concerns the whole graph, so the diagnostic stands at 1:1 and not at the
            // import that went over it.
            EXPECT_EQ(describe(project.error()), "E_MODULE_LIMIT at 1:1: module graph exceeds 256 modules");
        }
    }
}

// Only finished modules count, so a chain far longer than the limit loads; it also must not
// exhaust the native stack.
TEST(SourceLoader, LongImportChainLoadsWithoutRecursion) {
    constexpr int kChain = 5000;
    TempDir dir;
    for (int i = 0; i < kChain; ++i) {
        // Each file imports the next one, and the last file, c4999, imports nothing. Without that
        // exception the chain would end in a missing module.
        const std::string text =
            i + 1 < kChain ? "import " + numbered("c", i + 1) + " as next\n" : std::string("let end = 1\n");
        dir.write(numbered("c", i) + ".qrn", text);
    }
    auto project = source::load_source_project(dir / "c0000.qrn");
    ASSERT_TRUE(project) << describe(project.error());
    ASSERT_EQ(project->modules.size(), static_cast<std::size_t>(kChain));
    // The root is c0000, the first in path order, so here it gets id 0 and module i imports id i +
    // 1.
    EXPECT_EQ(project->root, 0u);
    for (int i = 0; i < kChain; ++i) {
        const auto& module = project->modules[static_cast<std::size_t>(i)];
        ASSERT_EQ(module.name, numbered("c", i));
        if (i + 1 < kChain) {
            // Fatal checks inside the loop: the size is verified before imports[0] is read, and
            // the first wrong module ends the test instead of thousands of failures being printed.
            ASSERT_EQ(module.imports.size(), 1u);
            ASSERT_EQ(module.imports[0].second, static_cast<quarn_hir::ModuleId>(i + 1));
        } else {
            EXPECT_TRUE(module.imports.empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading module files

TEST(SourceLoader, SizeLimitAcceptsExactly4194304Bytes) {
    TempDir dir;
    // One comment line of the exact size.
    const auto fits = dir.write("fits.qrn", "#" + std::string(4194304 - 1, 'x'));
    EXPECT_EQ(load_ok(fits), "0 fits []\nroot 0");
    const auto over = dir.write("over.qrn", "#" + std::string(4194305 - 1, 'x'));
    EXPECT_EQ(load_error(over), "E_MODULE_SIZE at 1:1: `" + over.string() + "` exceeds 4194304 bytes");
}

// The line limit is separate from the size limit: both files here are about one million bytes,
// well below 4194304.
TEST(SourceLoader, ModulesOfAMillionLinesAreRefused) {
    TempDir dir;
    const auto fits = dir.write("fits.qrn", std::string(999999, '\n'));
    EXPECT_EQ(load_ok(fits), "0 fits []\nroot 0");
    const auto over = dir.write("over.qrn", std::string(999999, '\n') + "let x = 1");
    EXPECT_EQ(load_error(over), "E_MODULE_SIZE at 1:1: `" + over.string() + "` exceeds 999999 lines");
}

TEST(SourceLoader, GeneratedCodeHasLinesOfItsOwnBeyondTheModuleLimit) {
    TempDir dir;
    // The module file has four lines; the text it generates holds 999,999 line feeds (as escapes
    // in one string literal) before its statement, which so stands on line 1,000,000 of that
    // text. Generated code stands at its block's line with its own line in its column, so it
    // neither overlaps the next module's lines nor counts against the file's.
    std::string escapes;
    // Each escape is two characters in the file, a backslash and an n, so this adds 1,999,998
    // bytes. That keeps main.qrn below the size limit, and none of it counts as a line of the
    // file.
    for (int i = 0; i < 999999; ++i) escapes += "\\n";
    const auto main =
        dir.write("main.qrn", "comptime {\n    emit_source(\"" + escapes + "let x = 1\\n\")\n}\n");
    auto project = source::load_source_project(main);
    ASSERT_TRUE(project) << describe(project.error());
    // The comptime block is gone from the module's statements; the one statement left is the `let`
    // that it generated.
    ASSERT_EQ(project->modules[0].statements.size(), 1u);
    // A generated statement's span packs several values together, so its line and column are not
    // read directly but taken apart by split_generated.
    const auto at = quarn_hir::project::split_generated(project->modules[0].statements[0].span());
    ASSERT_TRUE(at);
    EXPECT_EQ(at->line, 1000000u);
    // The origin is the line of the module file on which the comptime block starts.
    EXPECT_EQ(at->origin, 1u);
    EXPECT_EQ(at->expansion, 1u);
}

// The byte 0xff cannot occur in UTF-8. It sits inside a string literal, yet the file is refused as
// a whole with a read error at 1:1, not with a lexer error at the byte's position.
TEST(SourceLoader, BytesThatAreNotUtf8AreRefused) {
    TempDir dir;
    const auto main = dir.write("main.qrn", "let s = \"\xff\"\n");
    EXPECT_EQ(load_error(main), "E_MODULE_READ at 1:1: cannot read `" + main.string() + "` as UTF-8: InvalidData");
}

TEST(SourceLoader, UnreadableFileReportsPermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
    TempDir dir;
    const auto main = dir.write("main.qrn", "let x = 1\n");
    // Finding the file needs only the rights of its directory, so resolving still succeeds and the
    // failure comes from reading. Removing the file later depends on the directory too, so the
    // missing permissions do not hinder the cleanup.
    fs::permissions(main, fs::perms::none);
    EXPECT_EQ(load_error(main), "E_MODULE_READ at 1:1: cannot read `" + main.string() + "` as UTF-8: PermissionDenied");
}

// A regular file whose reading fails for any user, the superuser included: the process's own
// memory file cannot be read at offset 0, where nothing is mapped.
TEST(SourceLoader, FailingReadReportsItsKindName) {
    // The process id is written out because "/proc/self" is a symbolic link, and the loader
    // resolves links; this way the path given is also the resolved one.
    const fs::path memory = fs::path("/proc") / std::to_string(::getpid()) / "mem";
    std::error_code error;
    // The overload with an error code returns false where there is no /proc, so the test is
    // skipped there instead of ending in an exception.
    if (!fs::is_regular_file(memory, error)) GTEST_SKIP() << "no process memory file here";
    EXPECT_EQ(load_error(memory), "E_MODULE_READ at 1:1: cannot read `" + memory.string() +
                                      "` as UTF-8: Uncategorized");
}

// No import statement leads to the root, so its failures all stand at 1:1 and name the path and
// the system's reason.
TEST(SourceLoader, RootFailures) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    EXPECT_EQ(load_error(dir / "missing.qrn"),
              "E_UNRESOLVED_IMPORT at 1:1: cannot resolve `" + (dir / "missing.qrn").string() + "`: NotFound");
    // The folder exists, so resolving works and the later check for a regular file reports it
    // under a code of its own. An imported directory, in contrast, is reported as not found.
    EXPECT_EQ(load_error(dir / "folder"),
              "E_MODULE_NOT_FILE at 1:1: `" + (dir / "folder").string() + "` is not a file");
    // The path as given is named, not its canonical form.
    EXPECT_EQ(load_error(dir / "folder/../missing.qrn"),
              "E_UNRESOLVED_IMPORT at 1:1: cannot resolve `" + (dir / "folder/../missing.qrn").string() +
                  "`: NotFound");
    dir.write("file.qrn", "");
    // file.qrn is a regular file used as if it were a directory, which is a different reason from
    // a missing file and keeps its own name in the message.
    EXPECT_EQ(load_error(dir / "file.qrn/x.qrn"),
              "E_UNRESOLVED_IMPORT at 1:1: cannot resolve `" + (dir / "file.qrn/x.qrn").string() +
                  "`: NotADirectory");
}

// A diagnostic's position holds only line and column, so these messages begin with the path to say
// which module they belong to.
TEST(SourceLoader, LexAndParseErrorsCarryThePathAndTheirPosition) {
    TempDir dir;
    const auto lex = dir.write("lex.qrn", "let x = 1\nlet y = $\n");
    // Columns count from 1: in "let y = $" the '$' is the ninth character.
    EXPECT_EQ(load_error(lex), "E_LEX at 2:9: " + lex.string() + ": unexpected character '$'");

    const auto parse = dir.write("parse.qrn", "let x = 1\nimport a\n");
    // "import a" is eight characters long, so the missing `as` is noticed at the line end in
    // column 9.
    EXPECT_EQ(load_error(parse),
              "E_PARSE at 2:9: " + parse.string() + ": expected `as`, found `<newline>`");
}

// The import text cannot contain the byte 0xff, because main.qrn itself has to be UTF-8. The file
// is therefore reached through a link with a plain name. Since links are resolved, the module name
// comes from the target, and the message shows the byte in escaped form.
TEST(SourceLoader, ModuleWithoutUtf8NameIsRefused) {
    TempDir dir;
    dir.write("\xff.qrn", "");
    fs::create_symlink(dir / "\xff.qrn", dir / "named.qrn");
    const auto main = dir.write("main.qrn", "import named as n\n");
    EXPECT_EQ(load_error(main),
              "E_MODULE_NAME at 1:1: `" + dir.root().string() + "/\\xff.qrn` has no UTF-8 module name");
}

// ---------------------------------------------------------------------------------------------
// Loading from an already parsed root program

quarn_ast::Program program_importing(std::string text, std::string alias) {
    quarn_ast::Program program;
    // The position 4:2 belongs to no real text. It lets a test see that an import failure is
    // reported at the position stored in the given tree.
    program.stmts.push_back(quarn_ast::ImportStmt{std::move(text), std::move(alias), {4, 2}});
    return program;
}

// Restores the working directory at the end of a test that changes it.
class WorkingDirectory {
public:
    // saved_ is initialised before the constructor body runs, so it holds the directory from
    // before the change.
    explicit WorkingDirectory(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(SourceLoader, ProgramWithRelativePathResolvesAgainstTheCurrentDirectory) {
    TempDir dir;
    dir.write("lib.qrn", "");
    // Declared after `dir`, so it is destroyed first: the process leaves the temporary directory
    // before that directory is removed.
    WorkingDirectory cwd(dir.root());
    // The root file does not exist; only its directory matters.
    auto project = source::load_source_project_from_program("repl.qrn", program_importing("lib", "lib"));
    ASSERT_TRUE(project) << describe(project.error());
    // The root module takes its name from the given path, "repl", and is numbered by path like any
    // other module, here behind lib.
    EXPECT_EQ(describe(*project), "0 lib []\n1 repl [lib->0]\nroot 1");
    EXPECT_EQ(project->modules[1].statements.size(), 1u);
}

// The given path names no existing file and has no extension. It still supplies the root's name,
// "shell", and the directory in which its imports are looked up.
TEST(SourceLoader, ProgramWithAbsolutePathIsUsedAsGiven) {
    TempDir dir;
    dir.write("sub/lib.qrn", "");
    auto project = source::load_source_project_from_program(dir / "sub/shell",
                                                            program_importing("lib", "l"));
    ASSERT_TRUE(project) << describe(project.error());
    EXPECT_EQ(describe(*project), "0 lib []\n1 shell [l->0]\nroot 1");

    // The same program placed one directory higher no longer finds lib.qrn, which exists only in
    // sub. The failure is reported at 4:2, the position set by program_importing.
    auto missing = source::load_source_project_from_program(dir / "shell",
                                                            program_importing("lib", "l"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe(missing.error()), "E_UNRESOLVED_IMPORT at 4:2: ImportError: local module not found: lib");
}

// ---------------------------------------------------------------------------------------------
// Display form of paths

TEST(SourceLoader, DisplayFormEscapesBadBytesAndTurnsBackslashes) {
    // Having the right length does not make a sequence valid. C0 AF is a two-byte form of '/',
    // which fits in one byte, and ED A0 80 would be the surrogate U+D800; UTF-8 forbids both, so
    // each of their bytes is escaped separately. The complete three-byte euro sign is left as it
    // is.
    struct Case {
        std::string path;
        std::string expected;
    };
    // A byte outside UTF-8 is written as `\xNN`, each on its own, as in every message.
    const Case cases[] = {
        {"/p/main.qrn", "/p/main.qrn"},
        {"dir\\sub\\x.qrn", "dir/sub/x.qrn"},
        {"/p/\xff.qrn", "/p/\\xff.qrn"},
        {"/p/\xe2\x82.qrn", "/p/\\xe2\\x82.qrn"},          // one truncated sequence
        {"/p/\xe2\x82\xac.qrn", "/p/\xe2\x82\xac.qrn"},    // a whole euro sign
        {"/p/\xc0\xaf", "/p/\\xc0\\xaf"},                  // overlong
        {"/p/\xed\xa0\x80", "/p/\\xed\\xa0\\x80"},      // surrogate
        {"/p/\x1b\xff", "/p/\\x1b\\xff"},                  // a control beside a stray byte: one rule
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(source::display(c.path), c.expected);
    }
}

// On POSIX systems a backslash is an ordinary character in a file name, so this writes a single
// file, not a directory `odd`. The expected path is built by hand because the message shows a '/'
// that the real name does not have.
TEST(SourceLoader, BackslashesInPathsAppearAsForwardSlashesInMessages) {
    TempDir dir;
    const auto odd = dir.write("odd\\name.qrn", "let = 1\n");
    EXPECT_EQ(load_error(odd), "E_PARSE at 1:5: " + dir.root().string() +
                                   "/odd/name.qrn: expected identifier after `let`");
}

// Covers the reason words that end the resolve and read messages. EACCES and EPERM share one name,
// and EIO has none of its own and becomes "Uncategorized", the word FailingReadReportsItsKindName
// expects.
TEST(SourceLoader, ErrorKindNamesTable) {
    const std::pair<int, std::string_view> cases[] = {
        {ENOENT, "NotFound"},        {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
        {ENOTDIR, "NotADirectory"},  {EISDIR, "IsADirectory"},     {ELOOP, "FilesystemLoop"},
        {ENAMETOOLONG, "InvalidFilename"}, {EINVAL, "InvalidInput"}, {ENOMEM, "OutOfMemory"},
        {EIO, "Uncategorized"},
    };
    for (const auto& [value, name] : cases) {
        // The generic category makes the values plain errno numbers, independent of the system's
        // own error category.
        EXPECT_EQ(source::error_kind_name(std::error_code(value, std::generic_category())), name);
    }
}

}  // namespace
