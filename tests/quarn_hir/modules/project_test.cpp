// Project merging: merged names, live root lets, host imports, name rewriting with its scope
// rules and diagnostics, and position shifting. Most trees are built by hand so that each case
// shows exactly the shape it feeds in; the last sections parse small sources, and merge projects
// on disk against expected dumps in tests/data/merge/<case>/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_ast/text.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"
#include "support/file.hpp"
#include "tests/common/test_support.hpp"

namespace {

using namespace quarn_ast;
using quarn_hir::Diagnostic;
using quarn_hir::ModuleId;
using quarn_hir::executable::ProjectInput;
using quarn_hir::executable::ProjectModuleInput;
namespace project = quarn_hir::project;

// The largest line or column a position can hold. Tests use it to show that moving a position past
// the end stops at this value and does not wrap round to a small number.
constexpr std::uint64_t kMaxLine = std::numeric_limits<std::uint64_t>::max();

// ---- tree builders ------------------------------------------------------------------------

Span at(std::uint64_t line, std::uint64_t col = 1) { return Span{line, col}; }

// The builders place a node at 1:1 unless told otherwise. Trees are compared through debug_text,
// which prints positions, so an expected tree has to repeat each explicit span of its input, or
// the shifted one after a merge.
Expr id(std::string name, Span span = at(1)) { return IdentExpr{std::move(name), span}; }
Expr num(std::int64_t value, Span span = at(1)) { return IntLitExpr{value, span}; }
Expr call(std::string name, std::vector<Expr> args, Span span = at(1)) {
    return CallExpr{std::move(name), std::move(args), span};
}
Expr member(Expr object, std::string property, Span span = at(1)) {
    return MemberExpr{std::move(object), std::move(property), span};
}
Expr member_call(Expr object, std::string property, std::vector<Expr> args, Span span = at(1)) {
    return MemberCallExpr{std::move(object), std::move(property), std::move(args), span};
}
Expr binary(Expr left, BinOp op, Expr right, Span span = at(1)) {
    return BinaryExpr{std::move(left), op, std::move(right), span};
}
// The positional list stays empty and the arguments go in by name. This is the shape a struct
// construction takes after rewriting, so it mostly builds expected trees.
Expr invoke(Expr callee, std::vector<NamedArgument> named, Span span = at(1)) {
    return InvokeExpr{std::move(callee), {}, std::move(named), span};
}
// Stands for `target[args]`, the form in which the parser hands over an index such as
// `handlers[i]` as well. The Rewriter tests feed it in and check when it turns into an IndexExpr.
Expr generic_apply(Expr target, std::vector<TypeAnnotation> args, Span span = at(1)) {
    return GenericApplyExpr{std::move(target), std::move(args), span};
}
// The capture list, first in the initialiser, is empty and the return type is left to inference.
// Tests that need captures parse them from source instead.
Expr closure(std::vector<Param> params, std::vector<Stmt> body, Span span = at(1)) {
    return ClosureExpr{{}, std::move(params), InferredType{}, std::move(body), span};
}
TypeAnnotation named(std::string name) { return NamedType{std::move(name)}; }
Param param(std::string name, TypeAnnotation ty = IntType{}, Span span = at(1)) {
    return Param{std::move(name), std::move(ty), span};
}

Stmt expr_stmt(Expr expr) { return ExprStmt{std::move(expr)}; }
// The public flag comes last here so that it can be defaulted, although LetStmt takes it first.
Stmt let(std::string name, Expr value, Span span = at(1), bool is_pub = false) {
    return LetStmt{is_pub, std::move(name), InferredType{}, std::move(value), span};
}
Stmt ret(Expr value, Span span = at(1)) { return ReturnStmt{std::move(value), span}; }
Stmt import(std::string path, std::string alias, Span span = at(1)) {
    return ImportStmt{std::move(path), std::move(alias), span};
}
// Fills the definition field by field, so what is not set here, such as the type parameters, keeps
// its default. generic_fn builds on that and adds the type parameters afterwards.
Stmt fn(std::string name, std::vector<Param> params, std::vector<Stmt> body, bool is_pub = false,
        Span span = at(1), TypeAnnotation ret_ty = UnitType{}) {
    FnDefStmt def;
    def.is_pub = is_pub;
    def.name = std::move(name);
    def.params = std::move(params);
    def.ret_ty = std::move(ret_ty);
    def.body = std::move(body);
    def.span = span;
    return def;
}
Stmt generic_fn(std::string name, std::vector<std::string> generic_params,
                std::vector<Param> params, std::vector<Stmt> body) {
    Stmt stmt = fn(std::move(name), std::move(params), std::move(body));
    // std::get throws if the statement holds another alternative, so this depends on fn returning
    // an FnDefStmt.
    std::get<FnDefStmt>(stmt.node).generic_params = std::move(generic_params);
    return stmt;
}
// Gives each field the type int and the struct's own span. The order of `fields` matters: a call
// such as `Point(1, 2)` is rewritten by matching its arguments to the fields from left to right.
Stmt structure(std::string name, std::vector<std::string> fields, bool is_pub = false,
               Span span = at(1)) {
    StructDefStmt def;
    def.is_pub = is_pub;
    def.name = std::move(name);
    for (std::string& field : fields) {
        def.fields.push_back(StructField{std::move(field), IntType{}, span});
    }
    def.span = span;
    return def;
}
// The variants carry no payload. Tests that bind a payload in a pattern parse their enumeration
// from source.
Stmt enumeration(std::string name, std::vector<std::string> variants, bool is_pub = false) {
    EnumDefStmt def;
    def.is_pub = is_pub;
    def.name = std::move(name);
    for (std::string& variant : variants) {
        def.variants.push_back(EnumVariant{std::move(variant), {}, at(1)});
    }
    def.span = at(1);
    return def;
}
Stmt constant(std::string name, Expr value, bool is_pub = false) {
    return ConstStmt{is_pub, std::move(name), IntType{}, std::move(value), at(1)};
}
Stmt while_loop(Expr cond, std::vector<Stmt> body) {
    return WhileStmt{std::move(cond), std::move(body), at(1)};
}

// The id has to equal the module's index in ProjectInput::modules, and each import must name an
// existing index, or the merge throws std::logic_error. The name becomes "m0", "m1" and so on,
// which is how a diagnostic about a private member names the module.
ProjectModuleInput module(ModuleId id, std::vector<Stmt> statements,
                          std::vector<std::pair<std::string, ModuleId>> imports = {}) {
    return ProjectModuleInput{id, "m" + std::to_string(id), std::move(statements),
                              std::move(imports)};
}

// ---- helpers over results -----------------------------------------------------------------

project::MergedProject merge_ok(const ProjectInput& input) {
    // A failed merge is recorded as a test failure with its diagnostics, one to a line, and an
    // empty project is returned. ADD_FAILURE does not leave the test, so the caller's own
    // comparisons still run.
    auto result = project::resolve_project_ast(input);
    if (!result) {
        std::string texts;
        for (const Diagnostic& d : result.error()) {
            texts += quarn_hir::to_string(d) + "\n";
        }
        ADD_FAILURE() << "merge failed:\n" << texts;
        return {};
    }
    return std::move(*result);
}

// The counterpart of merge_ok: here a merge that succeeds is the failure. The texts keep the order
// in which the merge returned them, so comparing the whole vector also checks the sorting of
// diagnostics.
std::vector<std::string> merge_errors(const ProjectInput& input) {
    auto result = project::resolve_project_ast(input);
    std::vector<std::string> texts;
    if (result) {
        ADD_FAILURE() << "merge succeeded unexpectedly";
        return texts;
    }
    for (const Diagnostic& d : result.error()) {
        texts.push_back(quarn_hir::to_string(d));
    }
    return texts;
}

// The declared names of the merged statements, in order ("" for a statement without a name),
// with the variant of the statement, e.g. "Fn __quarn_m0_f".
std::vector<std::string> outline(const std::vector<Stmt>& stmts) {
    std::vector<std::string> out;
    for (const Stmt& stmt : stmts) {
        // The visitor looks at the type of the alternative at compile time, so each branch touches
        // just the members its statement kind has. Imports also show path, alias and position,
        // because the merge makes new ones at 1:1 and tests must tell those from the ones in the
        // source.
        std::visit(
            [&out](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, FnDefStmt>) {
                    out.push_back("Fn " + s.name);
                } else if constexpr (std::is_same_v<S, LetStmt>) {
                    out.push_back("Let " + s.name);
                } else if constexpr (std::is_same_v<S, StaticStmt>) {
                    out.push_back(std::string(s.is_mut ? "StaticMut " : "Static ") + s.name);
                } else if constexpr (std::is_same_v<S, ConstStmt>) {
                    out.push_back("Const " + s.name);
                } else if constexpr (std::is_same_v<S, StructDefStmt>) {
                    out.push_back("Struct " + s.name);
                } else if constexpr (std::is_same_v<S, EnumDefStmt>) {
                    out.push_back("Enum " + s.name);
                } else if constexpr (std::is_same_v<S, ImportStmt>) {
                    out.push_back("Import " + s.path + " as " + s.alias + " at " + surface(s.span));
                } else {
                    // debug_text wants a Stmt, so the bare alternative is copied back into one. An
                    // expression statement therefore appears with its full text, positions
                    // included.
                    out.push_back(debug_text(Stmt{s}));
                }
            },
            stmt.node);
    }
    return out;
}

using Symbols = std::map<std::string, std::pair<ModuleId, std::string>>;

project::DeclTable table(std::vector<project::Decl> decls) {
    project::DeclTable out;
    for (project::Decl& decl : decls) {
        // The name is copied out before the declaration is moved, since the table needs it twice:
        // as the key and inside the stored Decl.
        std::string name = decl.declared_name;
        out.emplace(std::move(name), std::move(decl));
    }
    return out;
}
// `fields` is set for structs alone and gives the names that constructor arguments are matched to;
// nullopt means a call of the name stays a call. `is_value` marks lets, constants and statics, so
// that `total[i]` on a value can be read as an index while `helper[Point]` on a function stays a
// type application.
project::Decl decl(std::string merged, std::string declared, bool is_pub, bool is_value,
                   std::optional<std::vector<std::string>> fields = std::nullopt) {
    return project::Decl{std::move(merged), std::move(declared), std::move(fields), is_pub,
                         is_value};
}

// Module 0 (the one being rewritten) declares a private fn `area`, a private let `total`, a
// private struct `Point {x, y}`, a private const `LIMIT` and a private fn `helper`; module 1
// (imported as `m`) declares a public fn `area`, a private `p`, a public struct `Pair {a, b}`, a
// public enum `Shape` and a public static `counter`.
std::vector<project::DeclTable> sample_tables() {
    // The position in the vector is the module id, so the first table belongs to module 0. Both
    // modules declare `area`, which makes a lookup in the wrong table show up as `__quarn_m0_area`
    // in place of `__quarn_pub_m1_area`.
    return {
        table({decl("__quarn_m0_area", "area", false, false),
               decl("__quarn_m0_total", "total", false, true),
               decl("__quarn_m0_Point", "Point", false, false,
                    std::vector<std::string>{"x", "y"}),
               decl("__quarn_m0_LIMIT", "LIMIT", false, true),
               decl("__quarn_m0_helper", "helper", false, false)}),
        table({decl("__quarn_pub_m1_area", "area", true, false), decl("__quarn_m1_p", "p", false, true),
               decl("Pair", "Pair", true, false, std::vector<std::string>{"a", "b"}),
               decl("Shape", "Shape", true, false), decl("counter", "counter", true, true)}),
    };
}

// After the tables come the module aliases, the host aliases with their merged spelling, the
// module being rewritten and the root module. Here the last two are both 0, so the code is treated
// as the root's. The callers keep the tables in a local that outlives the rewriter.
project::Rewriter sample_rewriter(const std::vector<project::DeclTable>& tables) {
    return project::Rewriter(tables, {{"m", 1}}, {{"fs", "__quarn_host_m0_fs"}}, 0, 0);
}

// ===========================================================================================
// Merged names and the symbol map

TEST(ProjectMerge, OneModuleNamesPrivatesAndKeepsPublicsAndEntryPoints) {
    ProjectInput input;
    // A private name gets the prefix `__quarn_m<id>_`, so `f` of module 0 becomes `__quarn_m0_f`.
    // `api` and `Color` are public and no other module declares them, so they need no prefix;
    // `user_main` and `kernel_main` are private yet stay plain because module 0 is the root.
    input.modules.push_back(module(0, {
        fn("f", {}, {}),
        fn("user_main", {}, {expr_stmt(call("f", {}))}),
        fn("kernel_main", {}, {}),
        fn("api", {}, {}, /*is_pub=*/true),
        structure("Point", {"x", "y"}),
        enumeration("Color", {"Red"}, /*is_pub=*/true),
        constant("LIMIT", num(3)),
    }));
    input.root = 0;
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{"Fn __quarn_m0_f", "Fn user_main", "Fn kernel_main",
                                        "Fn api", "Struct __quarn_m0_Point", "Enum Color",
                                        "Const __quarn_m0_LIMIT"}));
    // The map leads from the merged name back to the module and the name as written. Names that
    // did not change, such as `user_main`, have an entry too, so a reader of the map needs no
    // special case for them.
    EXPECT_EQ(merged.symbols,
              (Symbols{{"__quarn_m0_f", {0, "f"}},
                       {"user_main", {0, "user_main"}},
                       {"kernel_main", {0, "kernel_main"}},
                       {"api", {0, "api"}},
                       {"__quarn_m0_Point", {0, "Point"}},
                       {"Color", {0, "Color"}},
                       {"__quarn_m0_LIMIT", {0, "LIMIT"}}}));
    // The call inside user_main names the private function by its merged name.
    const auto& body = std::get<FnDefStmt>(merged.program.stmts[1].node).body;
    EXPECT_EQ(debug_text(body[0]), debug_text(expr_stmt(call("__quarn_m0_f", {}))));
}

// Modules 0 and 1 are empty and there only to give the tested module the id 2, which then shows in
// the prefix. With root 2 the private `user_main` stays plain; with root 0 or 1 it is an ordinary
// private function and becomes `__quarn_m2_user_main`.
TEST(ProjectMerge, EntryPointNamesAreKeptOnlyInTheRootModule) {
    struct Case {
        ModuleId root;
        bool is_pub;
        std::string expected_in_module_2;
    };
    const std::vector<Case> cases = {
        {2, false, "user_main"},
        {0, false, "__quarn_m2_user_main"},
        {1, false, "__quarn_m2_user_main"},
        {0, true, "user_main"},  // public and unique: plain anyway
    };
    for (const Case& c : cases) {
        ProjectInput input;
        input.modules.push_back(module(0, {}));
        input.modules.push_back(module(1, {}));
        input.modules.push_back(module(2, {fn("user_main", {}, {}, c.is_pub)}));
        input.root = c.root;
        project::MergedProject merged = merge_ok(input);
        EXPECT_EQ(outline(merged.program.stmts),
                  std::vector<std::string>{"Fn " + c.expected_in_module_2})
            << "root " << c.root;
        // Whatever the merged spelling, the entry still leads to module 2 and the written name
        // `user_main`.
        EXPECT_EQ(merged.symbols, (Symbols{{c.expected_in_module_2, {2, "user_main"}}}));
    }
}

// `area` is public in modules 0 and 1, so both declarations are qualified, not just the later one.
// `only_here` is public in one module and stays plain. The alias decides which module is meant:
// `m.area` goes to module 1 and `a.only_here` to module 0, although module 2 lists `a` first.
TEST(ProjectMerge, SharedPublicNamesAreQualifiedAndAliasesResolveToTheAliasedModule) {
    ProjectInput input;
    input.modules.push_back(module(0, {fn("area", {}, {}, true), fn("only_here", {}, {}, true)}));
    input.modules.push_back(module(1, {fn("area", {}, {}, true)}));
    input.modules.push_back(module(
        2,
        {fn("user_main", {},
            {expr_stmt(member_call(id("m"), "area", {num(3)}, at(4, 5))),
             let("g", member(id("m"), "area", at(5, 9))),
             expr_stmt(member_call(id("a"), "only_here", {}, at(6, 5)))})},
        {{"a", 0}, {"m", 1}}));
    input.root = 2;
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{"Fn __quarn_pub_m0_area", "Fn only_here",
                                        "Fn __quarn_pub_m1_area", "Fn user_main"}));
    EXPECT_EQ(merged.symbols, (Symbols{{"__quarn_pub_m0_area", {0, "area"}},
                                       {"__quarn_pub_m1_area", {1, "area"}},
                                       {"only_here", {0, "only_here"}},
                                       {"user_main", {2, "user_main"}}}));
    // Modules 0 and 1 contribute three functions before this one, which puts `user_main` at index
    // 3.
    const auto& body = std::get<FnDefStmt>(merged.program.stmts[3].node).body;
    ASSERT_EQ(body.size(), 3u);
    // Module 2's lines are shifted by 2,000,000.
    EXPECT_EQ(debug_text(body[0]),
              debug_text(expr_stmt(call("__quarn_pub_m1_area", {num(3, at(2000001))},
                                        at(2000004, 5)))));
    EXPECT_EQ(debug_text(body[1]),
              debug_text(let("g", id("__quarn_pub_m1_area", at(2000005, 9)), at(2000001))));
    EXPECT_EQ(debug_text(body[2]), debug_text(expr_stmt(call("only_here", {}, at(2000006, 5)))));
}

TEST(ProjectMerge, LaterDeclarationOfANameWinsInTablesAndSymbolMap) {
    ProjectInput input;
    input.modules.push_back(module(0, {structure("T", {"a"}), fn("T", {}, {}, true),
                                       expr_stmt(call("T", {num(1)}))}));
    input.root = 0;
    project::MergedProject merged = merge_ok(input);
    // Both declarations stay in the list for analysis to judge; the table holds the function,
    // so the call is no structure construction.
    EXPECT_EQ(outline(merged.program.stmts)[0], "Struct T");
    EXPECT_EQ(outline(merged.program.stmts)[1], "Fn T");
    EXPECT_EQ(debug_text(merged.program.stmts[2]), debug_text(expr_stmt(call("T", {num(1)}))));
    // The private struct and the public function have different merged names, so both keep an
    // entry, and both lead back to module 0 and `T`. Going from the written name to a merged name
    // is therefore not unique.
    EXPECT_EQ(merged.symbols, (Symbols{{"__quarn_m0_T", {0, "T"}}, {"T", {0, "T"}}}));
}

// ===========================================================================================
// Root lets

TEST(ProjectMerge, RootLetsUsedByFunctionsBecomeMutableStaticsThroughTheFixedPoint) {
    ProjectInput input;
    // `f` reads `twice`, which makes `twice` a static; its initialiser reads `limit`, so `limit`
    // has to follow although no function mentions it. That second step is why one pass over the
    // functions is not enough. `in_loop` counts through a loop condition. `unused` is read by
    // top-level code alone, and the reads in `h` and `k` reach a parameter and a local, so these
    // cause no promotion.
    input.modules.push_back(module(0, {
        let("limit", num(10)),
        let("twice", binary(id("limit"), BinOp::Mul, num(2))),
        let("unused", num(7)),
        let("in_loop", num(1)),
        let("shadowed", num(2)),
        fn("f", {}, {ret(id("twice"))}),
        fn("g", {}, {while_loop(id("in_loop"), {})}),
        fn("h", {param("shadowed")}, {ret(id("shadowed"))}),
        fn("k", {}, {let("unused2", num(1)), ret(id("unused2"))}),
        expr_stmt(call("print", {id("unused")})),
    }));
    input.root = 0;
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{
                  "StaticMut __quarn_m0_limit", "StaticMut __quarn_m0_twice", "Let unused",
                  "StaticMut __quarn_m0_in_loop", "Let shadowed", "Fn __quarn_m0_f",
                  "Fn __quarn_m0_g", "Fn __quarn_m0_h", "Fn __quarn_m0_k",
                  debug_text(expr_stmt(call("print", {id("unused")})))}));
    // A root let that stays local has no global name, so it must be missing from the symbol map
    // both in its plain and in its prefixed spelling.
    EXPECT_FALSE(merged.symbols.contains("unused"));
    EXPECT_FALSE(merged.symbols.contains("__quarn_m0_unused"));
    EXPECT_FALSE(merged.symbols.contains("__quarn_m0_shadowed"));
    EXPECT_EQ(merged.symbols.at("__quarn_m0_limit"), (std::pair<ModuleId, std::string>{0, "limit"}));
    // The promoted initialiser refers to the promoted `limit`.
    const auto& twice = std::get<StaticStmt>(merged.program.stmts[1].node);
    // A static may come without a value, so the optional is checked before it is read below.
    ASSERT_TRUE(twice.value.has_value());
    EXPECT_EQ(debug_text(*twice.value),
              debug_text(binary(id("__quarn_m0_limit"), BinOp::Mul, num(2))));
}

// In a module that is not the root, a let becomes a mutable static even when nothing reads it, as
// `local` shows. The root's `shared` stays a let with its plain name, because no function of the
// root reads it.
TEST(ProjectMerge, NonRootLetsAlwaysBecomeStaticsAndRootPublicLetsCountAsPublic) {
    ProjectInput input;
    // The root's public `shared` is not live, yet it counts, so module 1's public `shared` is
    // qualified.
    input.modules.push_back(module(0, {let("shared", num(1), at(1), /*is_pub=*/true)}));
    input.modules.push_back(
        module(1, {let("shared", num(2), at(1), true), let("local", num(3))}));
    input.root = 0;
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{"Let shared", "StaticMut __quarn_pub_m1_shared",
                                        "StaticMut __quarn_m1_local"}));
    // The root's `shared` is public but still a local let, so it has no entry. Just the two
    // statics of module 1 appear.
    EXPECT_EQ(merged.symbols, (Symbols{{"__quarn_pub_m1_shared", {1, "shared"}},
                                       {"__quarn_m1_local", {1, "local"}}}));
}

// ===========================================================================================
// Host imports and module order

TEST(ProjectMerge, HostImportsGoToEachModulesHeadAtOneOne) {
    ProjectInput input;
    // `std.io` is a host import and is replaced by one at the head of the module's statements,
    // while `util` names a project module and disappears, its alias having been resolved through
    // the import list. The call on `io` must then use the merged host alias `__quarn_host_m0_io`.
    input.modules.push_back(module(0, {import("std.io", "io", at(1)), import("util", "u", at(2)),
                                       expr_stmt(member_call(id("io"), "print", {}, at(3)))},
                                   {{"u", 1}}));
    input.modules.push_back(module(1, {}));
    // The three imports sit at different depths: in the body, in the `if` branch and in the `else`
    // branch. Each is still found and lifted to the module's head. The alias `fs` appears twice
    // with different paths, so that the test shows which path the head import takes.
    input.modules.push_back(module(
        2, {fn("load", {},
               {import("std.fs", "fs", at(4, 5)),
                expr_stmt(member_call(id("fs"), "read_text", {}, at(5, 5))),
                IfStmt{id("c"), {import("std.time", "clock", at(7, 9))},
                       std::vector<Stmt>{import("std.os", "fs", at(9, 9))}, at(6, 5)}})}));
    input.root = 0;
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{
                  "Import std.io as __quarn_host_m0_io at 1:1",
                  debug_text(expr_stmt(member_call(id("__quarn_host_m0_io"), "print", {}, at(3)))),
                  // Module 2: sorted by alias; the first path of `fs` wins.
                  "Import std.time as __quarn_host_m2_clock at 1:1",
                  "Import std.fs as __quarn_host_m2_fs at 1:1", "Fn __quarn_m2_load"}));
    // The imports inside the function are not removed when the head import is added. They keep
    // their place and shifted position, and their alias is renamed to match the uses around them.
    const auto& body = std::get<FnDefStmt>(merged.program.stmts.back().node).body;
    EXPECT_EQ(debug_text(body[0]), debug_text(import("std.fs", "__quarn_host_m2_fs", at(2000004, 5))));
    EXPECT_EQ(debug_text(body[1]),
              debug_text(expr_stmt(
                  member_call(id("__quarn_host_m2_fs", at(2000001)), "read_text", {}, at(2000005, 5)))));
    const auto& branch = std::get<IfStmt>(body[2].node);
    EXPECT_EQ(debug_text(branch.then_body[0]),
              debug_text(import("std.time", "__quarn_host_m2_clock", at(2000007, 9))));
    // This import keeps its own path `std.os` while sharing the merged alias with the head import
    // of `std.fs`: the rule that the first path wins applies to the head import, not to the nested
    // statement.
    EXPECT_EQ(debug_text((*branch.else_body)[0]),
              debug_text(import("std.os", "__quarn_host_m2_fs", at(2000009, 9))));
}

// No module imports another here, so nothing overrides the order of the ids. The root's part is to
// keep `user_main` plain; it does not move the module. Tests further down show how imports change
// the order.
TEST(ProjectMerge, ModulesAppearInIdOrderWhateverTheRoot) {
    ProjectInput input;
    input.modules.push_back(module(0, {fn("a", {}, {})}));
    input.modules.push_back(module(1, {fn("b", {}, {})}));
    input.modules.push_back(module(2, {fn("user_main", {}, {})}));
    input.root = 2;
    EXPECT_EQ(outline(merge_ok(input).program.stmts),
              (std::vector<std::string>{"Fn __quarn_m0_a", "Fn __quarn_m1_b", "Fn user_main"}));

    // A project without modules is valid input: it merges into an empty program and an empty
    // symbol map, without a diagnostic.
    ProjectInput empty;
    project::MergedProject merged = merge_ok(empty);
    EXPECT_TRUE(merged.program.stmts.empty());
    EXPECT_TRUE(merged.symbols.empty());
}

// A root id beyond the last module is accepted, unlike a wrong module number or import target.
// Each module then counts as a non-root one.
TEST(ProjectMerge, RootIdNamingNoModuleLeavesEveryRootLetLocal) {
    ProjectInput input;
    input.modules.push_back(module(0, {let("x", num(1)), fn("user_main", {}, {ret(id("x"))})}));
    input.root = 7;
    // Module 0 is not the root: its let is a static and user_main is qualified.
    EXPECT_EQ(outline(merge_ok(input).program.stmts),
              (std::vector<std::string>{"StaticMut __quarn_m0_x", "Fn __quarn_m0_user_main"}));
}

// These are errors of the calling code and not of the user's program, so they throw
// std::logic_error and yield no diagnostic. The first project has a module with id 1 at index 0;
// the second imports module 1 although module 0 is the only one.
TEST(ProjectMerge, BrokenCallerGuaranteesAreInvariantViolations) {
    ProjectInput misnumbered;
    misnumbered.modules.push_back(module(1, {}));
    EXPECT_THROW((void)project::resolve_project_ast(misnumbered), std::logic_error);

    ProjectInput outside;
    outside.modules.push_back(module(0, {}, {{"x", 1}}));
    EXPECT_THROW((void)project::resolve_project_ast(outside), std::logic_error);

    // With a single table the valid module ids end at 0. The first constructor call names module 1
    // as the one to rewrite, the second maps an alias to module 3; both must be refused before any
    // tree is touched.
    std::vector<project::DeclTable> tables(1);
    EXPECT_THROW(project::Rewriter(tables, {}, {}, 1, 0), std::logic_error);
    EXPECT_THROW(project::Rewriter(tables, {{"m", 3}}, {}, 0, 0), std::logic_error);
}

// ===========================================================================================
// Diagnostics

TEST(ProjectMerge, PrivateAndMissingMembersAreReportedSortedAcrossModules) {
    // Diagnostics are ordered by their position within their own module and not by module id: 3:7
    // from module 2 comes before 5:13 from module 1. The two errors at 5:13 must both survive, so
    // equal positions are not merged. The call of the undeclared `g` adds nothing here, because
    // the merge passes unknown names through.
    ProjectInput input;
    input.modules.push_back(module(0, {let("p", num(1)), fn("q", {}, {}, true)}));
    input.modules.push_back(module(
        1, {fn("user_main", {},
               {let("a", member(id("m"), "p", at(5, 13))),
                let("b", member(id("m"), "nope", at(5, 13))),
                expr_stmt(call("g", {}, at(9, 1)))})},
        {{"m", 0}}));
    input.modules.push_back(module(2, {let("c", member(id("m"), "nope", at(3, 7)))}, {{"m", 0}}));
    input.root = 1;
    EXPECT_EQ(merge_errors(input),
              (std::vector<std::string>{
                  "E_UNRESOLVED_IMPORT_SYMBOL at 3:7: module alias `m` has no symbol `nope`",
                  "E_PRIVATE_IMPORT at 5:13: TypeError: module 'm' has no public member 'p' "
                  "(`m.p` is module-private)",
                  "E_UNRESOLVED_IMPORT_SYMBOL at 5:13: module alias `m` has no symbol `nope`",
              }));
}

// Constructor arguments are matched to field names from the left, so a third argument of `Point
// {x, y}` has no field to go to. Dropping it would also drop its evaluation, here the call of `f`.
// The message repeats the name as the user wrote it, `Point` or `geo.Point`, and not the merged
// one.
TEST(ProjectMerge, SurplusConstructorArgumentsAreReportedNotDropped) {
    ProjectInput input;
    input.modules.push_back(module(0, {structure("Point", {"x", "y"}, true)}));
    input.modules.push_back(module(
        1, {structure("Point", {"x", "y"}),
            expr_stmt(call("Point", {num(1), num(2), call("f", {})}, at(4, 9))),
            expr_stmt(member_call(id("geo"), "Point", {num(1), num(2), num(3), num(4)}, at(6, 2)))},
        {{"geo", 0}}));
    input.root = 1;
    EXPECT_EQ(merge_errors(input),
              (std::vector<std::string>{
                  "E_ARGUMENT_COUNT at 4:9: struct `Point` has 2 fields, got 3 arguments",
                  "E_ARGUMENT_COUNT at 6:2: struct `geo.Point` has 2 fields, got 4 arguments"}));
}

// ===========================================================================================
// The Rewriter's rules, one module at a time

struct ExprCase {
    // Printed when a comparison fails, since one loop runs many cases.
    std::string what;
    Expr input;
    Expr expected;
};

// No scope is open here, so a name is looked up straight in the tables. A call whose name is a
// struct becomes an invocation with named fields: `Point(1, 2)` turns into `Point(x = 1, y = 2)`
// under the merged name. With one argument just `x` is filled; too few arguments are not reported
// at this stage.
TEST(Rewriter, RewritesExpressionsInTheModulesTopLevelCode) {
    // A bracket with one plain name on a value is an index, and its index expression is placed one
    // column after the target: 2:7 gives 2:8. At the largest column it stays where it is, because
    // adding one would wrap to 0. On a function, or with two arguments, the form remains a type
    // application and the names inside are resolved as types.
    const std::vector<ExprCase> cases = {
        {"own declaration", id("area"), id("__quarn_m0_area")},
        {"unknown name passes through", id("print"), id("print")},
        {"host alias", id("fs"), id("__quarn_host_m0_fs")},
        {"call of own function", call("helper", {id("total")}),
         call("__quarn_m0_helper", {id("__quarn_m0_total")})},
        {"struct construction, two args", call("Point", {num(1), num(2, at(1, 9))}, at(3, 4)),
         invoke(id("__quarn_m0_Point", at(3, 4)),
                {NamedArgument{"x", num(1), at(1)}, NamedArgument{"y", num(2, at(1, 9)), at(1, 9)}},
                at(3, 4))},
        {"struct construction, one arg", call("Point", {id("total")}),
         invoke(id("__quarn_m0_Point"), {NamedArgument{"x", id("__quarn_m0_total"), at(1)}})},
        {"member of alias", member(id("m"), "area"), id("__quarn_pub_m1_area")},
        {"field of a value keeps its name", member(id("total"), "area"),
         member(id("__quarn_m0_total"), "area")},
        {"three-part expression path", member(member(id("m"), "Shape"), "Circle"),
         member(id("Shape"), "Circle")},
        {"member call through alias", member_call(id("m"), "area", {id("total")}),
         call("__quarn_pub_m1_area", {id("__quarn_m0_total")})},
        {"other module's struct", member_call(id("m"), "Pair", {num(1), num(2)}),
         invoke(id("Pair"), {NamedArgument{"a", num(1), at(1)}, NamedArgument{"b", num(2), at(1)}})},
        {"method call on a value", member_call(id("total"), "area", {id("area")}),
         member_call(id("__quarn_m0_total"), "area", {id("__quarn_m0_area")})},
        {"index of own let", generic_apply(id("total"), {named("LIMIT")}, at(2, 7)),
         IndexExpr{id("__quarn_m0_total"), id("__quarn_m0_LIMIT", at(2, 8)), at(2, 7)}},
        {"index of another module's public value",
         generic_apply(member(id("m"), "counter"), {named("i")}, at(2, 7)),
         IndexExpr{id("counter"), id("i", at(2, 8)), at(2, 7)}},
        {"index column saturates", generic_apply(id("total"), {named("i")}, at(2, kMaxLine)),
         IndexExpr{id("__quarn_m0_total"), id("i", at(2, kMaxLine)), at(2, kMaxLine)}},
        {"application of a function stays", generic_apply(id("helper"), {named("Point")}),
         generic_apply(id("__quarn_m0_helper"), {named("__quarn_m0_Point")})},
        {"two type arguments stay",
         generic_apply(id("total"), {named("Point"), named("Point")}),
         generic_apply(id("__quarn_m0_total"), {named("__quarn_m0_Point"), named("__quarn_m0_Point")})},
        {"drop of a global", DropExpr{id("total"), at(1)}, DropExpr{id("__quarn_m0_total"), at(1)}},
        {"cast type resolved", CastExpr{id("total"), named("m.Pair"), at(1)},
         CastExpr{id("__quarn_m0_total"), named("Pair"), at(1)}},
        {"interpolated name read as the bare name",
         FStrExpr{{FStrLiteral{"t="}, FStrInterp{"total"}, FStrInterp{" area "}}, at(1)},
         FStrExpr{{FStrLiteral{"t="}, FStrInterp{"__quarn_m0_total"}, FStrInterp{"__quarn_m0_area"}}, at(1)}},
        {"interpolation of an unknown name or of other text kept",
         FStrExpr{{FStrInterp{"print"}, FStrInterp{"total + 1"}, FStrLiteral{"total"}}, at(1)},
         FStrExpr{{FStrInterp{"print"}, FStrInterp{"total + 1"}, FStrLiteral{"total"}}, at(1)}},
        {"closure parameters shadow",
         closure({param("area", named("Point"))}, {ret(binary(id("area"), BinOp::Add, id("total")))}),
         closure({param("area", named("__quarn_m0_Point"))},
                 {ret(binary(id("area"), BinOp::Add, id("__quarn_m0_total")))})},
    };
    // Interpolated text is resolved when, with surrounding spaces removed, it is a single name: "
    // area " becomes `__quarn_m0_area`. Other text, such as "total + 1", stays as it was, and
    // literal parts are not looked at even if they spell a declared name.
    std::vector<project::DeclTable> tables = sample_tables();
    for (const ExprCase& c : cases) {
        // A fresh rewriter for each case, since it collects diagnostics and keeps track of scopes;
        // sharing one would let an earlier case influence a later one.
        project::Rewriter rewriter = sample_rewriter(tables);
        EXPECT_EQ(debug_text(rewriter.expression(c.input)), debug_text(c.expected)) << c.what;
        // An unexpected diagnostic fails the case even when the tree came out right.
        EXPECT_TRUE(rewriter.diagnostics().empty()) << c.what;
    }
}

struct StmtCase {
    // Printed when a comparison fails, like the label in ExprCase.
    std::string what;
    Stmt input;
    Stmt expected;
};

// Locals hide module names from the point where they are bound until their block ends. The
// initialiser of `let total = total + 1` therefore reads the module's `total`, and the `return
// total` after it reads the local. For the same reason the iterable of a `for` is resolved before
// the loop variable exists, and a let inside an `if` is gone after it.
TEST(Rewriter, ScopesShadowModuleNames) {
    // Calls have a rule of their own. `helper(helper)` beside a parameter `helper` calls the
    // module's function and passes the parameter, while `Point(1, 2)` beside a parameter `Point`
    // stays a call and is not turned into a construction. In brackets the argument decides:
    // `helper[Point]` names a type, so the function is meant; `helper[i]` names a local, so it is
    // an index into the parameter. An import alias wins over a local of the same spelling.
    const std::vector<StmtCase> cases = {
        {"parameter shadows a top-level name",
         fn("f", {param("area")}, {ret(id("area"))}),
         fn("f", {param("area")}, {ret(id("area"))})},
        {"nested let shadows only after its initialiser",
         fn("f", {}, {let("total", binary(id("total"), BinOp::Add, num(1))), ret(id("total"))}),
         fn("f", {},
            {let("total", binary(id("__quarn_m0_total"), BinOp::Add, num(1))), ret(id("total"))})},
        {"a let in a branch does not leak",
         fn("f", {},
            {IfStmt{id("c"), {let("total", num(1))}, std::nullopt, at(1)}, ret(id("total"))}),
         fn("f", {},
            {IfStmt{id("c"), {let("total", num(1))}, std::nullopt, at(1)},
             ret(id("__quarn_m0_total"))})},
        {"call of a private function beside a local of its spelling takes the merged name",
         fn("f", {param("helper")}, {ret(call("helper", {id("helper")}))}),
         fn("f", {param("helper")}, {ret(call("__quarn_m0_helper", {id("helper")}))})},
        {"call of a name no function of the module bears stays with the local",
         fn("f", {param("apply")}, {ret(call("apply", {num(1)}))}),
         fn("f", {param("apply")}, {ret(call("apply", {num(1)}))})},
        {"struct call with a parameter of that name stays a call",
         fn("f", {param("Point")}, {ret(call("Point", {num(1), num(2)}))}),
         fn("f", {param("Point")}, {ret(call("Point", {num(1), num(2)}))})},
        {"import alias wins over a local of the same name",
         fn("f", {param("m")}, {ret(member(id("m"), "area"))}),
         fn("f", {param("m")}, {ret(id("__quarn_pub_m1_area"))})},
        {"index of a local",
         fn("f", {param("v"), param("i")}, {ret(generic_apply(id("v"), {named("i")}, at(3, 12)))}),
         fn("f", {param("v"), param("i")},
            {ret(IndexExpr{id("v"), id("i", at(3, 13)), at(3, 12)})})},
        {"for: iterable outside the loop variable's scope",
         fn("f", {},
            {ForStmt{"total", id("total"), {expr_stmt(id("total"))}, at(1)}}),
         fn("f", {},
            {ForStmt{"total", id("__quarn_m0_total"), {expr_stmt(id("total"))}, at(1)}})},
        {"a type parameter binds in its function, signature and body",
         generic_fn("f", {"Point"}, {param("a", named("Point"))}, {expr_stmt(call("size_of", {id("Point")}))}),
         generic_fn("f", {"Point"}, {param("a", named("Point"))}, {expr_stmt(call("size_of", {id("Point")}))})},
        {"outside the generic function the type keeps its merged name",
         fn("f", {param("a", named("Point"))}, {expr_stmt(call("size_of", {id("Point")}))}),
         fn("f", {param("a", named("__quarn_m0_Point"))}, {expr_stmt(call("size_of", {id("__quarn_m0_Point")}))})},
        {"a generic call beside a local of a private function's spelling names the function",
         fn("f", {param("helper")}, {ret(generic_apply(id("helper"), {named("Point")}))}),
         fn("f", {param("helper")}, {ret(generic_apply(id("__quarn_m0_helper"), {named("__quarn_m0_Point")}))})},
        {"an index by a local beside a private function's spelling stays an index",
         fn("f", {param("helper"), param("i")}, {ret(generic_apply(id("helper"), {named("i")}, at(3, 12)))}),
         fn("f", {param("helper"), param("i")}, {ret(IndexExpr{id("helper"), id("i", at(3, 13)), at(3, 12)})})},
        {"nested function keeps its name",
         fn("f", {}, {fn("helper", {}, {}), expr_stmt(call("helper", {}))}),
         fn("f", {}, {fn("helper", {}, {}), expr_stmt(call("__quarn_m0_helper", {}))})},
        {"assignment to a global",
         fn("f", {}, {AssignStmt{"total", num(1), at(1)}}),
         fn("f", {}, {AssignStmt{"__quarn_m0_total", num(1), at(1)}})},
        {"nested host import gets its host alias; local import kept",
         fn("f", {}, {import("std.fs", "fs"), import("std.fs2", "other"), import("m", "m")}),
         fn("f", {}, {import("std.fs", "__quarn_host_m0_fs"), import("std.fs2", "other"),
                      import("m", "m")})},
    };
    // Built once for the loop. The cases differ in their input trees and share the same module
    // declarations.
    std::vector<project::DeclTable> tables = sample_tables();
    for (const StmtCase& c : cases) {
        // Scopes opened by one case must not reach the next, hence a new rewriter for each.
        project::Rewriter rewriter = sample_rewriter(tables);
        // Nested: the function's own name stays (its top-level naming is tested elsewhere).
        EXPECT_EQ(debug_text(rewriter.statement(c.input, false)), debug_text(c.expected)) << c.what;
        EXPECT_TRUE(rewriter.diagnostics().empty()) << c.what;
    }
}

TEST(Rewriter, MatchPatternsResolveTheirEnumerationPath) {
    auto arm = [](Pattern pattern, std::vector<Stmt> body) {
        return MatchArm{std::move(pattern), std::move(body), at(1)};
    };
    std::vector<project::DeclTable> tables = sample_tables();
    project::Rewriter rewriter = sample_rewriter(tables);
    // The path before the variant is resolved like any type name: `m.Shape.Circle` loses its alias
    // and becomes `Shape.Circle`, since `Shape` is public and plain. A bare `Circle` has no path
    // to resolve, and `Other` is neither an alias nor a declaration, so both patterns stay. The
    // name `area` bound by the first arm hides the function in that arm; the second arm sees
    // `__quarn_m0_area` again.
    Stmt input = MatchStmt{
        MatchMode::Move, id("total"),
        {arm(VariantPattern{"m.Shape.Circle", {"area"}, at(2)}, {ret(id("area"))}),
         arm(VariantPattern{"Circle", {}, at(3)}, {ret(id("area"))}),
         arm(VariantPattern{"Other.Circle", {}, at(4)}, {}),
         arm(WildcardPattern{at(5)}, {ret(id("total"))})},
        at(1)};
    Stmt expected = MatchStmt{
        MatchMode::Move, id("__quarn_m0_total"),
        {arm(VariantPattern{"Shape.Circle", {"area"}, at(2)}, {ret(id("area"))}),
         arm(VariantPattern{"Circle", {}, at(3)}, {ret(id("__quarn_m0_area"))}),
         arm(VariantPattern{"Other.Circle", {}, at(4)}, {}),
         arm(WildcardPattern{at(5)}, {ret(id("__quarn_m0_total"))})},
        at(1)};
    // One rewriter handles the whole match, so the comparison also shows that the bindings of an
    // arm are removed when the arm ends.
    EXPECT_EQ(debug_text(rewriter.statement(std::move(input), false)), debug_text(expected));
    EXPECT_TRUE(rewriter.diagnostics().empty());
}

TEST(Rewriter, TopLevelDeclarationsTakeTheirMergedNames) {
    // In the root, a let found in the module's table is a live one and becomes a static; a let
    // missing from the table stays local. `total` is in the table of module 0 and `local` is not,
    // which is the whole difference between the second and third case. In a non-root module the
    // let becomes a static.
    std::vector<project::DeclTable> tables = sample_tables();
    struct Case {
        std::string what;
        ModuleId root;
        Stmt input;
        Stmt expected;
    };
    // The result expected for both the non-root let and the live root let: a mutable static under
    // the merged name, with the type still left to inference.
    StaticStmt promoted{false, true, "__quarn_m0_total", InferredType{}, num(1), at(1)};
    const std::vector<Case> cases = {
        {"let of a non-root module", 1, let("total", num(1)), promoted},
        {"live let of the root", 0, let("total", num(1)), promoted},
        {"other let of the root", 0, let("local", id("total")), let("local", id("__quarn_m0_total"))},
        {"struct with field type", 0,
         StructDefStmt{false, false, Repr::Quarn, "Point", {}, {StructField{"x", named("m.Pair"), at(2)}}, at(1)},
         StructDefStmt{false, false, Repr::Quarn, "__quarn_m0_Point", {},
                       {StructField{"x", named("Pair"), at(2)}}, at(1)}},
        {"const", 0, constant("LIMIT", id("total")), constant("__quarn_m0_LIMIT", id("__quarn_m0_total"))},
        {"function with return type", 0,
         fn("helper", {param("p", named("Point"))}, {}, false, at(1), named("m.Shape")),
         fn("__quarn_m0_helper", {param("p", named("__quarn_m0_Point"))}, {}, false, at(1),
            named("Shape"))},
    };
    for (const Case& c : cases) {
        // The module being rewritten stays 0, and the last argument varies the root. With root 1,
        // module 0 is an ordinary module; with root 0 it is the root itself.
        project::Rewriter rewriter(tables, {{"m", 1}}, {}, 0, c.root);
        // The flag `true` says the statement stands at the top level, so the declaration itself
        // takes its merged name. The tests that pass `false` keep the declared name and change
        // just what is inside.
        EXPECT_EQ(debug_text(rewriter.statement(c.input, true)), debug_text(c.expected)) << c.what;
        EXPECT_TRUE(rewriter.diagnostics().empty()) << c.what;
    }
}

TEST(Rewriter, ReportsPrivateAndMissingMembersAndLeavesTheGeneralForm) {
    // When a member cannot be resolved, the expression keeps its original form, so rewriting goes
    // on and can report more errors in one run. The parts around it are still processed: in
    // `m.q(total)` the argument becomes `__quarn_m0_total`. A type name has no position of its
    // own, so the error for `m.q` in a cast is reported at the cast, 7:1.
    std::vector<project::DeclTable> tables = sample_tables();
    struct Case {
        std::string what;
        Expr input;
        Expr expected;
        std::string diagnostic;
    };
    const std::vector<Case> cases = {
        {"private member", member(id("m"), "p", at(4, 3)), member(id("m"), "p", at(4, 3)),
         "E_PRIVATE_IMPORT at 4:3: TypeError: module 'm' has no public member 'p' (`m.p` is "
         "module-private)"},
        {"missing member", member(id("m"), "q", at(4, 3)), member(id("m"), "q", at(4, 3)),
         "E_UNRESOLVED_IMPORT_SYMBOL at 4:3: module alias `m` has no symbol `q`"},
        {"missing member call", member_call(id("m"), "q", {id("total")}, at(2, 2)),
         member_call(id("m"), "q", {id("__quarn_m0_total")}, at(2, 2)),
         "E_UNRESOLVED_IMPORT_SYMBOL at 2:2: module alias `m` has no symbol `q`"},
        {"dotted type name", CastExpr{num(1), named("m.q"), at(7, 1)},
         CastExpr{num(1), named("m.q"), at(7, 1)},
         "E_UNRESOLVED_IMPORT_SYMBOL at 7:1: module alias `m` has no symbol `q`"},
    };
    for (const Case& c : cases) {
        project::Rewriter rewriter = sample_rewriter(tables);
        EXPECT_EQ(debug_text(rewriter.expression(c.input)), debug_text(c.expected)) << c.what;
        // Takes the collected diagnostics out of the rewriter, where the other tests just look at
        // them through diagnostics().
        std::vector<Diagnostic> diagnostics = rewriter.take_diagnostics();
        // Stops the test unless there is exactly one diagnostic, because the next line reads the
        // first element.
        ASSERT_EQ(diagnostics.size(), 1u) << c.what;
        EXPECT_EQ(quarn_hir::to_string(diagnostics[0]), c.diagnostic) << c.what;
    }
    // A dotted name whose first part is no alias is left alone without a word.
    project::Rewriter rewriter = sample_rewriter(tables);
    EXPECT_EQ(rewriter.resolve_type_name("other.Type", at(1)), "other.Type");
    EXPECT_EQ(rewriter.resolve_type_name("Point", at(1)), "__quarn_m0_Point");
    // An unknown alias gives nullopt without a diagnostic. An unknown member of a known alias does
    // give one, so the caller can tell "not an import" from "a bad import".
    EXPECT_EQ(rewriter.imported_name("nope", "area", at(1)), std::nullopt);
    EXPECT_TRUE(rewriter.diagnostics().empty());
}

// ===========================================================================================
// Collectors

TEST(ProjectCollectors, DeclaredAndReferencedNames) {
    // Each name is used for one purpose, so a missing or surplus entry in a result points straight
    // at the construct that caused it. Longer spellings such as `not_a_name`, `NotVisited` and the
    // argument label `name` mark places that must not be collected.
    std::vector<Stmt> body = {
        let("a", binary(id("b"), BinOp::Add, call("c", {id("d")}))),
        AssignStmt{"e", member(id("f"), "not_a_name"), at(1)},
        ForStmt{"g", id("h"), {constant("i", id("j"))}, at(1)},
        MatchStmt{MatchMode::Move, id("k"),
                  {MatchArm{VariantPattern{"E.V", {"l"}, at(1)}, {expr_stmt(id("m"))}, at(1)}},
                  at(1)},
        fn("n", {param("o")}, {ret(closure({param("p")}, {expr_stmt(id("p"))}))}),
        import("std.io", "q"),
        expr_stmt(FStrExpr{{FStrInterp{" shown "}, FStrInterp{"not + a_name"}, FStrLiteral{"text"}}, at(1)}),
        expr_stmt(generic_apply(id("r"), {named("NotVisited")})),
        expr_stmt(InvokeExpr{id("s"), {id("t")}, {NamedArgument{"name", id("u"), at(1)}}, at(1)}),
    };
    std::set<std::string> declared;
    // Loop variables, names bound by patterns and parameters of nested functions count as
    // declared, as does the alias of an import. The closure's parameter `p` is absent: this
    // collector does not report what a closure declares.
    project::collect_declared_names_in_statements(body, declared);
    EXPECT_EQ(declared, (std::set<std::string>{"a", "g", "i", "l", "n", "o", "q"}));

    std::set<std::string> referenced;
    // The collector does not subtract local bindings, so `p` is listed although the closure binds
    // it. The target of an assignment, `e`, counts as a reference. Member names, argument labels
    // and type arguments do not, and of the interpolations just the one that is a single name is
    // taken, without its spaces.
    project::collect_referenced_names_in_statements(body, referenced);
    EXPECT_EQ(referenced, (std::set<std::string>{"b", "c", "d", "e", "f", "h", "j", "k", "m", "p",
                                                 "r", "s", "shown", "t", "u"}));
}

// A host path starts with `std.` followed by more text, so `std` alone and `lib.std.x` are passed
// over. The search enters functions, loops and defer blocks, and stops at closures and comptime
// blocks.
TEST(ProjectCollectors, HostImportsAreFoundInBodiesButNotInClosuresOrComptime) {
    std::vector<Stmt> statements = {
        import("std", "short"),  // too short to be a host path
        import("std.io", "io"),
        import("lib.std.x", "local"),
        fn("f", {}, {WhileStmt{id("c"), {import("std.fs", "fs")}, at(1)},
                     DeferStmt{{}, {import("std.time", "time")}, at(1)},
                     import("std.os", "io")}),  // the first `io` wins
        ComptimeStmt{{import("std.math", "math")}, at(1)},
        expr_stmt(closure({}, {import("std.process", "process")})),
    };
    // Maps each alias to its path. An alias has one entry, so the later `std.os` under `io` leaves
    // the earlier `std.io` in place.
    std::map<std::string, std::string> imports;
    project::collect_host_imports(statements, imports);
    EXPECT_EQ(imports, (std::map<std::string, std::string>{
                           {"fs", "std.fs"}, {"io", "std.io"}, {"time", "std.time"}}));
}

// ===========================================================================================
// Position shifting

TEST(ProjectShift, ShiftsEveryPositionOfATreeOnceAndSaturates) {
    // Builds a tree with all its nodes on one line, so the expected tree is the same call with the
    // shifted line. A node that was skipped would keep the old line, and one moved twice would be
    // an offset too far; either shows in the dump. The columns must come through unchanged.
    auto nested = [](std::uint64_t line) {
        Expr inner = invoke(id("f", at(line, 3)), {NamedArgument{"x", num(1, at(line, 5)), at(line, 4)}},
                            at(line, 2));
        return fn("g", {param("p", IntType{}, at(line, 6))},
                  {MatchStmt{MatchMode::Move, id("v", at(line, 7)),
                             {MatchArm{WildcardPattern{at(line, 8)},
                                       {expr_stmt(closure({param("q", IntType{}, at(line, 9))},
                                                          {ret(std::move(inner), at(line, 10))},
                                                          at(line, 11)))},
                                       at(line, 12)}},
                             at(line, 13)}},
                  false, at(line, 5));
    };
    struct Case {
        std::uint64_t line;
        std::uint64_t offset;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {12, 0, 12},
        {12, project::module_line_offset(3), 3000012},
        {kMaxLine - 999999, project::module_line_offset(1), kMaxLine},
        {kMaxLine, project::module_line_offset(4294967295u), kMaxLine},
    };
    for (const Case& c : cases) {
        Stmt stmt = nested(c.line);
        // Changes the statement in place, which is why each case builds its own tree just before.
        project::shift_statement_span(stmt, c.offset);
        EXPECT_EQ(debug_text(stmt), debug_text(nested(c.expected))) << c.line << " + " << c.offset;
    }
    // The product of the highest 32-bit number and 1,000,000 needs more than 32 bits, so the
    // multiplication has to be done in 64 bits.
    EXPECT_EQ(project::module_line_offset(4294967295u), 4294967295000000u);

    // An expression statement has no span of its own: its expression moves exactly once.
    Stmt statement = expr_stmt(binary(num(1, at(2, 1)), BinOp::Add, num(2, at(2, 5)), at(2, 3)));
    project::shift_statement_span(statement, 1000000);
    EXPECT_EQ(debug_text(statement),
              debug_text(expr_stmt(binary(num(1, at(1000002, 1)), BinOp::Add,
                                          num(2, at(1000002, 5)), at(1000002, 3)))));
}

}  // namespace

namespace {

// ===========================================================================================
// Depth: trees as deep as the parser accepts merge without trouble.

TEST(ProjectMerge, TreesAtTheParsersNestingBoundMerge) {
    // Shifting, name collection and rewriting all have to reach the bottom of these trees. Using
    // the parser's own constant keeps the test at the real limit if that limit changes.
    const std::size_t depth = quarn_ast::kMaxNestingDepth;
    // An operator chain, nested blocks and nested closures, each `depth` levels deep, with a
    // reference to a private global at the bottom.
    Expr chain = id("g", at(9, 9));
    // Wraps the chain from the inside out in a loop, so building the tree needs no recursion.
    for (std::size_t i = 0; i < depth; ++i) {
        chain = UnaryExpr{UnaryOp::Neg, std::move(chain), at(9, 1)};
    }
    std::vector<Stmt> blocks = {expr_stmt(id("g", at(9, 9)))};
    for (std::size_t i = 0; i < depth; ++i) {
        // The current blocks are moved into a new `if`, which goes into a fresh vector; that
        // vector then becomes the next level. Afterwards `blocks` holds a single statement again.
        std::vector<Stmt> outer;
        outer.push_back(IfStmt{id("c"), std::move(blocks), std::nullopt, at(9, 1)});
        blocks = std::move(outer);
    }
    Expr closures = id("g", at(9, 9));
    for (std::size_t i = 0; i < depth; ++i) {
        closures = closure({}, {ret(std::move(closures))});
    }

    ProjectInput input;
    // An empty module 0 comes first so that the deep trees belong to module 1. In module 0 the
    // line offset would be zero, and a reference that was not shifted would look correct.
    input.modules.push_back(module(0, {}));
    input.modules.push_back(module(1, {constant("g", num(1)), fn("a", {}, {expr_stmt(std::move(chain))}),
                                       fn("b", {}, std::move(blocks)),
                                       fn("c", {}, {expr_stmt(std::move(closures))})}));
    project::MergedProject merged = merge_ok(input);
    // One constant and three functions. The check comes before the indexing below, which would
    // read past the end of a shorter list.
    ASSERT_EQ(merged.program.stmts.size(), 4u);

    // Walk down each tree to its bottom and find the rewritten, shifted reference.
    const Expr* e = &std::get<ExprStmt>(std::get<FnDefStmt>(merged.program.stmts[1].node).body[0].node).expr;
    while (const auto* unary = std::get_if<UnaryExpr>(&e->node)) {
        e = unary->expr.get();
    }
    EXPECT_EQ(debug_text(*e), debug_text(id("__quarn_m1_g", at(1000009, 9))));

    const std::vector<Stmt>* body = &std::get<FnDefStmt>(merged.program.stmts[2].node).body;
    // Each level holds one `if` whose body is the next level, so the first statement is the way
    // down. The loop ends at the expression statement.
    while (const auto* branch = std::get_if<IfStmt>(&body->front().node)) {
        body = &branch->then_body;
    }
    EXPECT_EQ(debug_text(body->front()), debug_text(expr_stmt(id("__quarn_m1_g", at(1000009, 9)))));

    e = &std::get<ExprStmt>(std::get<FnDefStmt>(merged.program.stmts[3].node).body[0].node).expr;
    while (const auto* fn_expr = std::get_if<ClosureExpr>(&e->node)) {
        // The returned value is optional, so it is unwrapped first and its address taken after
        // that, to move the pointer one closure deeper.
        e = &*std::get<ReturnStmt>(fn_expr->body.front().node).value;
    }
    EXPECT_EQ(debug_text(*e), debug_text(id("__quarn_m1_g", at(1000009, 9))));
}

}  // namespace

namespace {

// ===========================================================================================
// Parsed sources

std::vector<Stmt> parse(std::string_view source) {
    // Lexing and parsing errors are reported with their position and the source text, and an empty
    // list is returned. The test then goes on and fails visibly in place of reading a missing
    // result.
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        ADD_FAILURE() << "lex error " << tokens.error().line << ":" << tokens.error().column << " "
                      << tokens.error().message << " in:\n" << source;
        return {};
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        ADD_FAILURE() << "parse error " << program.error().line << ":" << program.error().col << " "
                      << program.error().message << " in:\n" << source;
        return {};
    }
    return std::move(program->stmts);
}

// The one-line text of statements with every position blanked, to compare shapes only.
std::string shape(const std::vector<Stmt>& stmts) {
    // Replaces a position such as `Span { line: 12, col: 3 }` with `_`. Expected sources can then
    // be parsed on their own, although the merged lines are shifted and longer names move the
    // columns. Positions have to be checked by other tests. The pattern is compiled once, as it is
    // the same for each call.
    static const std::regex span(R"(Span \{ line: \d+, col: \d+ \})");
    return std::regex_replace(debug_text(stmts), span, "_");
}

ProjectInput parsed_project(std::vector<std::string_view> sources, ModuleId root,
                            std::vector<std::vector<std::pair<std::string, ModuleId>>> imports = {}) {
    ProjectInput input;
    // The index becomes the module id, which keeps the numbering the merge demands. The import
    // lists may be fewer than the sources: a module without a list imports nothing, so a test can
    // leave them out.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        input.modules.push_back(module(static_cast<ModuleId>(i), parse(sources[i]),
                                       i < imports.size() ? imports[i] : decltype(imports)::value_type{}));
    }
    input.root = root;
    return input;
}

// The merged statements of one module: those whose lines fall into its range, host imports
// (at 1:1) excluded.
std::vector<Stmt> module_part(const project::MergedProject& merged, ModuleId id) {
    std::vector<Stmt> out;
    for (const Stmt& stmt : merged.program.stmts) {
        Span span = stmt.span();
        if (span != Span{1, 1} && span.line / project::kModuleLineStride == id) {
            out.push_back(stmt);
        }
    }
    return out;
}

TEST(ProjectSource, MergedModulesReadLikeTheirRenamedSources) {
    struct Case {
        std::string what;
        std::vector<std::string_view> sources;
        ModuleId root;
        std::vector<std::vector<std::pair<std::string, ModuleId>>> imports;
        ModuleId checked;
        std::string_view expected;
    };
    // The expected text is what a user would have written by hand with the merged names in place.
    // In the second case `m.area(2) + a.area(3)` must give module 1 first and module 0 second. In
    // the third, `Point(total, 2)` gains its field names, and `total` stays plain because it is a
    // local of `make`.
    const std::vector<Case> cases = {
        {"private, entry and public names",
         {"fn f():\n    return\nfn user_main():\n    f()\npub fn api(n: int) -> int:\n    return n\n"},
         0, {}, 0,
         "fn __quarn_m0_f():\n    return\nfn user_main():\n    __quarn_m0_f()\n"
         "pub fn api(n: int) -> int:\n    return n\n"},
        {"shared public names through aliases",
         {"pub fn area(s: int) -> int:\n    return s\n", "pub fn area(s: int) -> int:\n    return s\n",
          "fn user_main() -> int:\n    return m.area(2) + a.area(3)\n"},
         2, {{}, {}, {{"a", 0}, {"m", 1}}}, 2,
         "fn user_main() -> int:\n    return __quarn_pub_m1_area(2) + __quarn_pub_m0_area(3)\n"},
        {"struct construction and scopes",
         {"struct Point:\n    x: int\n    y: int\nfn make(v: int) -> Point:\n"
          "    let total = v + 1\n    return Point(total, 2)\n"},
         0, {}, 0,
         "struct __quarn_m0_Point:\n    x: int\n    y: int\nfn __quarn_m0_make(v: int) -> __quarn_m0_Point:\n"
         "    let total = v + 1\n    return __quarn_m0_Point(x = total, y = 2)\n"},
        {"enumeration through an alias in patterns and expressions",
         {"pub enum Kind:\n    Big(int)\n    Small\n",
          "fn user_main(v: int) -> int:\n    match k.Kind.Small:\n        case k.Kind.Big(n):\n"
          "            return n\n        case _:\n            return v\n"},
         1, {{}, {{"k", 0}}}, 1,
         "fn user_main(v: int) -> int:\n    match Kind.Small:\n        case Kind.Big(n):\n"
         "            return n\n        case _:\n            return v\n"},
    };
    for (const Case& c : cases) {
        // Just one module of the result is compared, so a case can concentrate on the importing
        // module without repeating the library.
        project::MergedProject merged = merge_ok(parsed_project(c.sources, c.root, c.imports));
        EXPECT_EQ(shape(module_part(merged, c.checked)), shape(parse(c.expected))) << c.what;
    }
}

// alias.member names the member whatever the importing module binds itself: a public name that
// is unique keeps its plain spelling unless a module importing its module binds that spelling
// (then it takes the module's public merged name); a module that does not import it, or binds
// nothing of that spelling, leaves it plain.
TEST(ProjectSource, MembersTakeAQualifiedNameWhereAnImporterBindsTheirSpelling) {
    // Module 0 of each case. `f` reads `v` itself, so when `v` is qualified the change must also
    // appear inside its own module and not just at the importer.
    const std::string_view member = "pub let v: int = 9\npub fn f() -> int:\n    return v\npub struct T:\n    n: int\n";
    struct Case {
        std::string what;
        std::string_view importer;
        bool qualified;
    };
    // If `v` stayed plain, `v + a.v` in a function with a parameter `v` would be rewritten to `v +
    // v` and read the parameter twice. The cases go through the ways of binding a name, inside
    // functions and in top-level code. The last case binds `w`, so `v` can remain as it is.
    const std::vector<Case> cases = {
        {"a local", "fn g() -> int:\n    let v = 1\n    return v + a.v\n", true},
        {"a parameter", "fn g(v: int) -> int:\n    return v + a.v\n", true},
        {"a closure parameter", "fn g() -> int:\n    let c = fn [](v: int) -> int:\n        return v + a.v\n    return c(1)\n", true},
        {"a closure capture", "fn g(k: int) -> int:\n    let c = fn [move v](y: int) -> int:\n        return y + a.v\n    return c(1)\n", true},
        {"a loop variable", "fn g() -> int:\n    for v in [1]:\n        print(a.v)\n    return 0\n", true},
        {"a loop variable of top-level code", "for v in [1]:\n    print(a.v)\n", true},
        {"a match-arm binding", "enum E:\n    Some(int)\n    No\nfn g(e: E) -> int:\n    match e:\n        case E.Some(v):\n"
         "            return v + a.v\n        case _:\n            return a.v\n", true},
        {"a match-arm binding of top-level code", "enum E:\n    Some(int)\n    No\nmatch E.No:\n    case E.Some(v):\n"
         "        print(v + a.v)\n    case _:\n        print(a.v)\n", true},
        {"a defer capture", "fn g(k: int) -> int:\n    defer [borrow v]:\n        print(a.v)\n    return k\n", true},
        {"a type parameter", "fn g[v](x: int) -> int:\n    return a.v\n", true},
        {"a nested function", "fn g() -> int:\n    fn v() -> int:\n        return 1\n    return a.v\n", true},
        {"a root let that stays local", "let v = 3\nprint(a.v)\n", true},
        {"nothing of that spelling", "fn g(w: int) -> int:\n    return w + a.v\n", false},
    };
    for (const Case& c : cases) {
        // Module 1, the importer, is the root, and its alias `a` stands for module 0.
        project::MergedProject merged = merge_ok(parsed_project({member, c.importer}, 1, {{}, {{"a", 0}}}));
        const std::string name = c.qualified ? "__quarn_pub_m0_v" : "v";
        EXPECT_TRUE(merged.symbols.contains(name)) << c.what;
        // Looks at the declaring module, where `f` and `T` keep their plain names in both
        // outcomes: the decision is made name by name, not for the module as a whole. The public
        // let has become a public mutable static, as module 0 is not the root.
        EXPECT_EQ(shape(module_part(merged, 0)),
                  shape(parse(c.qualified ? "pub static mut __quarn_pub_m0_v: int = 9\npub fn f() -> int:\n"
                                            "    return __quarn_pub_m0_v\npub struct T:\n    n: int\n"
                                          : "pub static mut v: int = 9\npub fn f() -> int:\n    return v\n"
                                            "pub struct T:\n    n: int\n")))
            << c.what;
    }
    // A function and a type are named the same way; a module that binds `f` without importing
    // module 0 leaves its `f` plain.
    project::MergedProject merged = merge_ok(parsed_project(
        {member, "fn g(f: int, T: int) -> int:\n    return f + a.f() + a.T(1).n\n", "fn h(f: int) -> int:\n    return f\n"},
        1, {{}, {{"a", 0}}, {}}));
    // Module 1 imports module 0 and binds both `f` and `T`, so the two are qualified, while its
    // own parameter `f` is left alone. The construction `a.T(1)` gains the field name `n` at the
    // same time.
    EXPECT_EQ(shape(module_part(merged, 1)),
              shape(parse("fn __quarn_m1_g(f: int, T: int) -> int:\n"
                          "    return f + __quarn_pub_m0_f() + __quarn_pub_m0_T(n = 1).n\n")));
    merged = merge_ok(parsed_project({member, "fn g(w: int) -> int:\n    return a.f()\n", "fn h(f: int) -> int:\n    return f\n"},
                                     1, {{}, {{"a", 0}}, {}}));
    // Here the importing module binds `w` alone. Module 2 does bind `f`, but it does not import
    // module 0 and cannot write `a.f`, so no clash can arise and `f` stays plain.
    EXPECT_TRUE(merged.symbols.contains("f"));
}

// A name the user writes in one of the forms merging gives its declarations would take the
// declaration it spells (or be taken by it): it is refused wherever it is written, at the node
// that writes it, in the module's own lines. Names that only look alike stay the user's.
TEST(ProjectSource, NamesInAMergedFormAreRefusedWhereverWritten) {
    // Module 0 of each case. Merging turns its private `secret` into `__quarn_m0_secret`, so a
    // user who wrote that spelling would reach a private function.
    const std::string_view lib = "fn secret() -> int:\n    return 1\npub fn f() -> int:\n    return secret()\n";
    const std::string message =
        ": names of the forms __quarn_m<n>_*, __quarn_pub_m<n>_* and __quarn_host_m<n>_* are reserved for the "
        "declarations of merged modules";
    struct Case {
        std::string what;
        std::string_view user;
        std::string at;
    };
    // Positions count from a word's second character: in `print(__quarn_m0_secret())` the name
    // starts at column 7 and is reported at 1:8. Where the written name has no position of its
    // own, the enclosing node's is used, so a type parameter is reported at its function, 1:2, and
    // a parameter's type at the parameter, 1:7. The dotted type is refused although `b` is no
    // alias.
    const std::vector<Case> cases = {
        {"a call of another module's private function", "print(__quarn_m0_secret())\n", "1:8"},
        {"an identifier", "let x = 1\nlet y = __quarn_m0_secret\n", "2:10"},
        {"a let", "let __quarn_m1_helper = 99\n", "1:2"},
        {"a function", "fn __quarn_pub_m0_f() -> int:\n    return 1\n", "1:2"},
        {"a parameter", "fn g(__quarn_m1_x: int) -> int:\n    return 1\n", "1:7"},
        {"a type parameter", "fn g[__quarn_m1_T](x: int) -> int:\n    return x\n", "1:2"},
        {"a written type", "fn g(x: __quarn_m0_T) -> int:\n    return 1\n", "1:7"},
        {"a struct field", "struct S:\n    __quarn_m1_v: int\n", "2:6"},
        {"a loop variable", "for __quarn_m5_i in [1]:\n    print(1)\n", "1:2"},
        {"a match binding", "enum E:\n    A(int)\nmatch E.A(1):\n    case E.A(__quarn_m5_x):\n        print(1)\n", "4:11"},
        {"a host import's alias", "import std.math as __quarn_host_m1_math\n", "1:2"},
        {"an interpolation", "print(\"{__quarn_m0_secret()}\")\n", "1:8"},
        {"a dotted type", "fn g(x: b.__quarn_pub_m0_T) -> int:\n    return 1\n", "1:7"},
    };
    for (const Case& c : cases) {
        // Exactly one diagnostic is expected in each case, so a name must not be reported both by
        // this check and by a later one.
        EXPECT_EQ(merge_errors(parsed_project({lib, c.user}, 1, {{}, {{"a", 0}}})),
                  (std::vector<std::string>{"E_MODULE_RESERVED_NAME at " + c.at + message}))
            << c.what;
    }
    // Every occurrence is reported, in order.
    EXPECT_EQ(merge_errors(parsed_project({lib, "let __quarn_m1_a = 1\nprint(__quarn_m1_a + __quarn_m0_secret())\n"},
                                          1, {{}, {{"a", 0}}})),
              (std::vector<std::string>{"E_MODULE_RESERVED_NAME at 1:2" + message,
                                        "E_MODULE_RESERVED_NAME at 2:8" + message,
                                        "E_MODULE_RESERVED_NAME at 2:23" + message}));
    // Alike but not of the forms: no digits, no underscore after them, not at a name's start,
    // another word after the prefix.
    for (const std::string_view alike : {"let __quarn_m_x = 1\n", "let __quarn_m5x = 1\n", "let x__quarn_m0_y = 1\n",
                                         "let __quarn_mono_x = 1\n", "let __quarn_runtime_x = 1\n"}) {
        const project::MergedProject merged = merge_ok(parsed_project({lib, alike}, 1, {{}, {{"a", 0}}}));
        // The two functions of the library and the let under test, so the statement was kept and
        // nothing was added.
        EXPECT_EQ(merged.program.stmts.size(), 3u) << alike;
    }
}

// Every module after the modules it imports, otherwise in id (path) order.
TEST(ProjectMerge, InitializationOrderPutsImportsFirstAndKeepsIdOrderOtherwise) {
    struct Case {
        std::string what;
        std::vector<std::vector<std::pair<std::string, ModuleId>>> imports;
        std::vector<ModuleId> order;
    };
    // In the diamond, module 2 imports 1 and 3, and 1 imports 3 as well. Module 0 is free and
    // comes first by id, then 3, which 1 waits for, then 1 and at last 2. In the chain, 0 needs 1
    // and 1 needs 2, so the order is reversed completely. A cycle has no valid order; the function
    // still returns each module once, here by id, and does not loop.
    const std::vector<Case> cases = {
        {"no imports", {{}, {}, {}}, {0, 1, 2}},
        {"already in order", {{}, {{"a", 0}}, {{"b", 1}}}, {0, 1, 2}},
        {"a chain against id order", {{{"m", 1}}, {{"z", 2}}, {}}, {2, 1, 0}},
        {"the root between", {{{"z", 2}}, {{"a", 0}}, {}}, {2, 0, 1}},
        {"a diamond", {{}, {{"d", 3}}, {{"b", 1}, {"c", 3}}, {}}, {0, 3, 1, 2}},
        {"a cycle the loader would refuse", {{{"b", 1}}, {{"a", 0}}}, {0, 1}},
    };
    for (const Case& c : cases) {
        ProjectInput input;
        // Empty modules are enough, as the order depends on ids and import lists and not on
        // statements.
        for (std::size_t i = 0; i < c.imports.size(); ++i) input.modules.push_back(module(static_cast<ModuleId>(i), {}, c.imports[i]));
        EXPECT_EQ(project::initialization_order(input), c.order) << c.what;
    }
}

TEST(ProjectSource, RootLetsAndHostImportsFromSource) {
    // `twice` is read by `user_main` and pulls in `limit` through its initialiser, while `unused`
    // is read by top-level code alone and stays a let. Module 1 is an empty source: it adds no
    // statement but still takes up an id, so the last module is number 2.
    ProjectInput input = parsed_project(
        {"let limit = 10\nlet twice = limit * 2\nlet unused = 3\nfn user_main() -> int:\n"
         "    return twice\nprint(unused)\n",
         "", "fn load() -> str:\n    import std.fs as fs\n    return fs.read_text(\"a\")\n"},
        0);
    project::MergedProject merged = merge_ok(input);
    EXPECT_EQ(outline(merged.program.stmts),
              (std::vector<std::string>{
                  "StaticMut __quarn_m0_limit", "StaticMut __quarn_m0_twice", "Let unused",
                  "Fn user_main",
                  debug_text(expr_stmt(call("print", {id("unused", at(6, 8))}, at(6, 2)))),
                  "Import std.fs as __quarn_host_m2_fs at 1:1", "Fn __quarn_m2_load"}));
    EXPECT_EQ(shape({merged.program.stmts[3]}),
              shape(parse("fn user_main() -> int:\n    return __quarn_m0_twice\n")));
    // The head import sits at 1:1 and is left out by module_part, so the comparison sees the
    // function with its own nested import, which has the renamed alias too.
    EXPECT_EQ(shape(module_part(merged, 2)),
              shape(parse("fn __quarn_m2_load() -> str:\n    import std.fs as __quarn_host_m2_fs\n"
                          "    return __quarn_host_m2_fs.read_text(\"a\")\n")));
    EXPECT_EQ(merged.symbols, (Symbols{{"__quarn_m0_limit", {0, "limit"}},
                                       {"__quarn_m0_twice", {0, "twice"}},
                                       {"__quarn_m2_load", {2, "load"}},
                                       {"user_main", {0, "user_main"}}}));
}

// A root `let` is promoted when a root function reads it where no local of its name is in scope:
// a local declared later in a nested block, or in another block, hides it only there.
TEST(ProjectSource, RootLetsArePromotedByReadsOutsideTheScopeOfALocal) {
    struct Case {
        const char* what;
        const char* source;
        // The names as written in the source, before any prefix is added.
        std::set<std::string> promoted;
    };
    // Whether a read counts depends on the place of the read and not on whether the function
    // declares the name somewhere. In the first case `let a = limit` comes before the nested `let
    // limit`, so it reads the root's. In the last, the loop variable `k` has ended before the
    // closure reads `k`.
    const std::vector<Case> cases = {
        {"read before a nested local of its name",
         "let limit = 10\nfn f() -> int:\n    let a = limit\n    if a > 0:\n        let limit = 3\n        return limit\n"
         "    return a\n",
         {"limit"}},
        {"read after a block whose local ended",
         "let limit = 10\nfn f() -> int:\n    while true:\n        let limit = 3\n        break\n    return limit\n",
         {"limit"}},
        {"read only inside the local's scope", "let limit = 10\nfn f() -> int:\n    let limit = 3\n    return limit\n", {}},
        {"a parameter of the name", "let limit = 10\nfn f(limit: int) -> int:\n    return limit\n", {}},
        {"read in a closure beside a loop variable of the name",
         "let k = 1\nfn f() -> int:\n    for k in [1]:\n        print(k)\n    let c = fn [](x: int) -> int:\n        return x + k\n"
         "    return c(1)\n",
         {"k"}},
    };
    for (const Case& c : cases) {
        const ProjectInput input = parsed_project({c.source}, 0);
        // Asks the analysis directly on the unmerged module, so a wrong set is seen here and not
        // through its effect on the merged names.
        EXPECT_EQ(project::root_lets_made_static(input.modules[0]), c.promoted) << c.what;
        (void)merge_ok(input);
    }
}

// A public declaration spelled like a built-in takes its module's public merged name, so that a
// call through the module's alias reaches it; other public names stay plain.
TEST(ProjectSource, PublicDeclarationsSpelledLikeBuiltInsTakeTheirModulesName) {
    // With plain names, `m.print(1)` would be rewritten to `print(1)` and reach the built-in,
    // losing the `x + 1` of the module's own function. `size` is no built-in and shows the
    // ordinary case. Inside module 1, `len` calls the module's `print`.
    const ProjectInput input = parsed_project(
        {"let a = m.print(1)\nlet b = m.len(2)\nlet c = m.size(3)\n",
         "pub fn print(x: int) -> int:\n    return x + 1\npub fn len(x: int) -> int:\n    return print(x)\n"
         "pub fn size(x: int) -> int:\n    return x\n"},
        0, {{{"m", 1}}, {}});
    const project::MergedProject merged = merge_ok(input);
    // The lets `a`, `b` and `c` have no entry: no function of the root reads them, so they stay
    // local.
    EXPECT_EQ(merged.symbols, (Symbols{{"__quarn_pub_m1_len", {1, "len"}},
                                       {"__quarn_pub_m1_print", {1, "print"}},
                                       {"size", {1, "size"}}}));
    EXPECT_EQ(shape(module_part(merged, 0)),
              shape(parse("let a = __quarn_pub_m1_print(1)\nlet b = __quarn_pub_m1_len(2)\nlet c = size(3)\n")));
}

// The modules' top-level statements stand in the order their globals are set: each module's after
// those of the modules it imports, whatever their ids.
TEST(ProjectSource, TopLevelStatementsFollowTheInitializationOrder) {
    // Module 1 imports 0 and 3, and 3 imports 2, so 2 has to run before 3 and 3 before 1. Each
    // module prints its own id, which makes the order of the merged statements readable from the
    // literals.
    const ProjectInput input =
        parsed_project({"print(0)\n", "print(1)\n", "print(2)\n", "print(3)\n"}, 1,
                       {{}, {{"a", 0}, {"z", 3}}, {}, {{"c", 2}}});
    const project::MergedProject merged = merge_ok(input);
    std::vector<std::int64_t> printed;
    // Takes the integer out of each `print(<literal>)` statement. Each step passes on a null
    // pointer when the shape does not fit, so other statements are skipped and not misread.
    for (const Stmt& stmt : merged.program.stmts) {
        const auto* statement = std::get_if<ExprStmt>(&stmt.node);
        const auto* printing = statement ? std::get_if<CallExpr>(&statement->expr.node) : nullptr;
        const auto* value = printing && printing->args.size() == 1 ? std::get_if<IntLitExpr>(&printing->args[0].node) : nullptr;
        if (value != nullptr) printed.push_back(static_cast<std::int64_t>(value->value));
    }
    EXPECT_EQ(project::initialization_order(input), (std::vector<ModuleId>{0, 2, 3, 1}));
    // The same sequence as the line above: the merged program must follow the order the function
    // computes, not just contain the right statements.
    EXPECT_EQ(printed, (std::vector<std::int64_t>{0, 2, 3, 1}));
}

TEST(ProjectSource, IndexReadAsTypeApplicationAndShiftedPositions) {
    // Module 3; the call sits at line 12. The lexer places a word at its second character.
    std::string source = "fn run(handlers: list[int], i: int) -> int:\n";
    for (int line = 2; line < 12; ++line) {
        source += "    let pad" + std::to_string(line) + " = 0\n";
    }
    source += "    return handlers[i](i)\n";
    // Three empty modules give the source the id 3, and with it an offset of 3,000,000 lines.
    ProjectInput input = parsed_project({"", "", "", source}, 0);
    project::MergedProject merged = merge_ok(input);
    ASSERT_EQ(merged.program.stmts.size(), 1u);
    const auto& run = std::get<FnDefStmt>(merged.program.stmts[0].node);
    EXPECT_EQ(run.name, "__quarn_m3_run");
    EXPECT_EQ(run.span, at(3000001, 2));
    const auto& ret_stmt = std::get<ReturnStmt>(run.body.back().node);
    EXPECT_EQ(ret_stmt.span, at(3000012, 6));
    // handlers[i](i): the parser's type application of a local becomes an index whose index sits
    // one column after the target.
    EXPECT_EQ(debug_text(*ret_stmt.value),
              debug_text(InvokeExpr{IndexExpr{id("handlers", at(3000012, 13)), id("i", at(3000012, 14)),
                                              at(3000012, 13)},
                                    {id("i", at(3000012, 25))},
                                    {},
                                    at(3000012, 13)}));
}

TEST(ProjectSource, MemberDiagnosticsCarryModuleLocalPositions) {
    ProjectInput input = parsed_project(
        {"let p = 1\npub fn q() -> int:\n    return p\n",
         "fn user_main():\n    let a = m.p\n    let b = m.r\n    let c = Pair(1, 2, 3)\n"
         "struct Pair:\n    a: int\n    b: int\n"},
        1, {{}, {{"m", 0}}});
    EXPECT_EQ(merge_errors(input),
              (std::vector<std::string>{
                  "E_PRIVATE_IMPORT at 2:14: TypeError: module 'm' has no public member 'p' "
                  "(`m.p` is module-private)",
                  "E_UNRESOLVED_IMPORT_SYMBOL at 3:14: module alias `m` has no symbol `r`",
                  "E_ARGUMENT_COUNT at 4:14: struct `Pair` has 2 fields, got 3 arguments"}));
}

}  // namespace

namespace {

// ===========================================================================================
// Projects on disk: tests/data/merge/<case>/main.qrn and the modules it imports, merged and
// compared with tests/data/merge/<case>/merged.txt (the symbol map and the merged program's
// dump, or the diagnostics). With QUARN_UPDATE_GOLDEN=1 the expected files are rewritten
// instead; review the diff before committing.

// The case's root file main.qrn, loaded with every module it imports, as the driver loads it:
// through the front-end program, the parser and comptime expansion.
ProjectInput load_case(const std::filesystem::path& dir) {
    // Each loading error is recorded with the case's directory. An empty project is returned then,
    // so the remaining cases still get their turn.
    auto loaded = quarn_hir::source::load_source_project(dir / "main.qrn");
    if (!loaded) {
        for (const Diagnostic& d : loaded.error()) {
            ADD_FAILURE() << dir << ": " << quarn_hir::to_string(d);
        }
        return {};
    }
    return std::move(*loaded);
}

// Gives either the diagnostics or the symbols with the program, so a case may expect a failed
// merge just as well as a successful one. The symbols are listed by merged name, which keeps the
// text the same from run to run.
std::string merged_report(const ProjectInput& input) {
    auto result = project::resolve_project_ast(input);
    std::string out;
    if (!result) {
        out += "# diagnostics\n";
        for (const Diagnostic& d : result.error()) {
            out += quarn_hir::to_string(d) + "\n";
        }
        return out;
    }
    out += "# symbols\n";
    for (const auto& [merged_name, origin] : result->symbols) {
        out += merged_name + " = module " + std::to_string(origin.first) + ", " + origin.second + "\n";
    }
    out += "# program\n" + dump(result->program) + "\n";
    return out;
}

TEST(ProjectOnDisk, MergedProgramsMatchTheirExpectedDumps) {
    const std::filesystem::path root = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/merge";
    // The variable just has to exist; its value is not read, so setting it to 0 also rewrites the
    // files.
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::vector<std::filesystem::path> cases;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_directory()) {
            cases.push_back(entry.path());
        }
    }
    // A directory is listed in no particular order. Sorting makes the cases run, and fail, in the
    // same order on each machine.
    std::sort(cases.begin(), cases.end());
    // Without this check a wrong directory or an empty one would let the test pass without
    // comparing anything.
    ASSERT_FALSE(cases.empty());
    for (const std::filesystem::path& dir : cases) {
        std::string actual = merged_report(load_case(dir));
        const std::filesystem::path expected_file = dir / "merged.txt";
        if (update) {
            // Binary mode keeps the line ends as they are, so the file holds exactly the text that
            // is compared later. The temporary stream is closed at the end of the statement.
            std::ofstream(expected_file, std::ios::binary) << actual;
            continue;
        }
        // A case without its expected file is an error, not a reason to skip it. The assertion
        // leaves the whole test, so the cases after it are not run.
        ASSERT_TRUE(std::filesystem::exists(expected_file)) << expected_file;
        auto expected = quarn_support::read_text_file(expected_file);
        ASSERT_TRUE(expected) << expected_file << ": " << expected.error();
        EXPECT_EQ(actual, *expected) << dir.filename();
    }
}

}  // namespace

namespace {

// ===========================================================================================
// Late modules: chains of 300 modules, long enough that module numbers pass what a generated
// position's block line could once hold (269 and later). Code generated at the same place of
// the same texts in late modules keeps positions of its own, so analysis gives each piece its
// own types, a drop function belongs to the module of its type, and an error in generated code
// names its own module and block.

std::string late_module_name(int i) { return "m" + std::to_string(1000 + i).substr(1); }

using quarn_test::emitting;

// Writes m000.qrn to m299.qrn, where each file imports the next, then `main`, and loads the lot.
// The padding comes from cutting the leading 1: for 7, "1007" becomes "007" and the name "m007",
// so sorting by name matches sorting by number. Text from `extra` is appended to the file with
// that number.
ProjectInput load_late_chain(const std::filesystem::path& dir, const std::map<int, std::string>& extra,
                             const std::string& main) {
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        std::string text;
        if (i + 1 < kCount) text += "import " + late_module_name(i + 1) + " as next\n";
        text += "pub fn f" + std::to_string(i) + "(x: int) -> int:\n    return x + " + std::to_string(i) + "\n";
        if (const auto found = extra.find(i); found != extra.end()) text += found->second;
        // The temporary stream writes and closes the file at the end of this statement, so the
        // file is complete before the project is loaded.
        std::ofstream(dir / (late_module_name(i) + ".qrn")) << text;
    }
    std::ofstream(dir / "main.qrn") << main;
    auto loaded = quarn_hir::source::load_source_project(dir / "main.qrn");
    if (!loaded) {
        // Shows the first error alone; a broken chain could otherwise print hundreds of them.
        ADD_FAILURE() << quarn_hir::to_string(loaded.error().front());
        return {};
    }
    return std::move(*loaded);
}

TEST(LateModules, GeneratedTwinsOfOtherTypesAndADropBesideItsTypeCheck) {
    const std::filesystem::path dir = quarn_test::fresh_temp_dir("quarn_late_twins");
    // Modules 269 and 270 get their text from the same line on, with the same function and struct
    // names but int in one and str in the other. If the two generated pieces shared positions, the
    // types found for `x + 269` could be applied to `x + "!"`. `Res` is generated while its drop
    // function is written out, so the check also has to see both as parts of one module.
    const ProjectInput input = load_late_chain(
        dir,
        {{269, emitting("pub fn g(x: int) -> int:\n    return x + 269\n") +
                   emitting("pub struct Cell:\n    v: int\npub fn cell(x: int) -> int:\n    let c = Cell(v=x)\n"
                            "    return c.v + 1\n")},
         {270, emitting("pub fn g(x: str) -> str:\n    return x + \"!\"\n") +
                   emitting("pub struct Cell:\n    v: str\npub fn cell(x: str) -> str:\n    let c = Cell(v=x)\n"
                            "    return c.v + \"?\"\n") +
                   emitting("pub struct Res:\n    id: int\n") +
                   "drop fn release(r: borrow mut Res):\n    print(\"released\")\n"
                   "pub fn use_res() -> int:\n    let r = Res(id=7)\n    return r.id\n"}},
        "import m000 as first\nimport m269 as a\nimport m270 as b\nprint(a.g(1000))\nprint(b.g(\"hi\"))\n"
        "print(a.cell(5))\nprint(b.cell(\"ab\"))\nprint(b.use_res())\n");
    // The 300 modules of the chain and main.qrn.
    ASSERT_EQ(input.modules.size(), 301u);
    const auto analysed =
        quarn_hir::executable::analyze_project(input, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    ASSERT_TRUE(analysed) << quarn_hir::to_string(analysed.error().front());
    // Goes one step beyond analysis, so that the types recorded for the generated code are also
    // used and not just computed.
    EXPECT_TRUE(quarn_hir::executable::monomorphize_project(*analysed));
    // A failing assertion above returns before this point and leaves the written modules on disk.
    std::filesystem::remove_all(dir);
}

TEST(LateModules, GeneratedCodeIsOwnedAndLocatedByItsOwnModule) {
    const std::filesystem::path dir = quarn_test::fresh_temp_dir("quarn_late_owned");
    // Two mistakes are planted in generated code. Module 280 defines a drop function for a type
    // that belongs to module 290, and module 299 returns a name that does not exist. `Owned` is
    // generated too, so its owner must be worked out from a generated position.
    const ProjectInput input = load_late_chain(
        dir,
        {{290, emitting("pub struct Owned:\n    id: int\n")},
         {280, "import m290 as o\n" + emitting("drop fn foreign(x: borrow mut o.Owned):\n    print(\"x\")\n")},
         {299, emitting("pub fn broken() -> int:\n    let t = 1\n    return missing\n")}},
        "import m000 as first\nimport m299 as z\nprint(z.broken())\n");
    const auto analysed =
        quarn_hir::executable::analyze_project(input, quarn_hir::Profile::Hosted, quarn_hir::kHostedDataLayout);
    ASSERT_FALSE(analysed);
    // The parts of a diagnostic the test compares, with the module's number already turned into
    // its name.
    struct Where {
        std::string code;
        std::string module;
        std::uint64_t line;
    };
    std::vector<Where> found;
    for (const Diagnostic& d : analysed.error()) {
        // Turns the shifted position back into a module and a line within it. The number of
        // modules is passed along with the span.
        const auto at = project::source_position(d.span, input.modules.size());
        // Both parts are needed: the position has to belong to a module and has to be recognised
        // as generated code. The check also guards the dereference of `at.module` below.
        ASSERT_TRUE(at.module && at.generated) << quarn_hir::to_string(d);
        found.push_back({d.code, input.modules[*at.module].name, at.line});
    }
    // Stops here on any other count, as the lines below read two elements.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].code, "E_DROP_FOREIGN_TYPE");
    EXPECT_EQ(found[0].module, "m280");
    EXPECT_EQ(found[0].line, 5u);
    EXPECT_EQ(found[1].code, "E_UNKNOWN_SYMBOL");
    EXPECT_EQ(found[1].module, "m299");
    EXPECT_EQ(found[1].line, 3u);
    std::filesystem::remove_all(dir);
}

}  // namespace
