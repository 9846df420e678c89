// Marker names of modules and projects: hand-built projects pin the exact texts, the order and
// the choices between definitions; one analysed two-module project checks them end to end.
#include "quarn_build/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/build_project.hpp"

namespace {

using quarn_hir::FunctionDef;
using quarn_hir::GenericDefId;
using quarn_hir::SymbolId;
using quarn_hir::TypeDef;
using quarn_hir::executable::CanonicalHirProject;
using Names = std::vector<std::string>;
namespace sc = quarn_native::systems_compiler;
namespace mn = quarn_native::modern_native;

// Sets nothing about the module or the generic number: a function built here is an ordinary,
// non-generic one, and only the `placement` given to `project_of` puts it in a module.
FunctionDef function(std::uint32_t symbol, std::string name, bool is_public) {
    FunctionDef f;
    f.symbol = SymbolId{symbol};
    f.name = std::move(name);
    f.is_public = is_public;
    return f;
}

// Every parameter gets the same name "T", so the tests can depend only on how many there are:
// `params` 2 ends the marker of `map` in ":2".
FunctionDef generic_function(std::uint32_t symbol, std::string name, bool is_public, std::uint32_t generic,
                             std::size_t params) {
    FunctionDef f = function(symbol, std::move(name), is_public);
    f.generic = GenericDefId{generic};
    f.generic_params.assign(params, "T");
    return f;
}

// The tie to the type is `drop_target`, a symbol number, and not the name. The function is never
// public, so each expected drop marker also shows that a private drop function is enough.
FunctionDef drop_function(std::uint32_t symbol, std::string name, std::uint32_t target) {
    FunctionDef f = function(symbol, std::move(name), false);
    f.kind = quarn_ast::FunctionKind::Drop;
    f.drop_target = SymbolId{target};
    return f;
}

// `generic` and `params` are independent, so a generic type has to pass both; leaving both out
// gives a plain type with an empty parameter list.
TypeDef type(std::uint32_t symbol, std::string name, bool is_public, std::optional<std::uint32_t> generic = {},
             std::size_t params = 0) {
    TypeDef t;
    t.symbol = SymbolId{symbol};
    t.name = std::move(name);
    t.is_public = is_public;
    if (generic) t.generic = GenericDefId{*generic};
    t.generic_params.assign(params, "T");
    return t;
}

// Two modules; `placement` maps each symbol to its module.
CanonicalHirProject project_of(std::vector<TypeDef> types, std::vector<FunctionDef> functions,
                               std::map<std::uint32_t, quarn_hir::ModuleId> placement,
                               std::map<std::uint32_t, std::string> link_names = {}) {
    // A symbol missing from `placement` gets no module entry, and one missing from `link_names` no
    // link name; the tests use both gaps on purpose. With duplicate keys impossible in the maps,
    // each `emplace` inserts.
    CanonicalHirProject project;
    project.modules = {0, 1};
    project.program.program.type_defs = std::move(types);
    project.program.program.functions = std::move(functions);
    for (const auto& [symbol, module] : placement) project.symbol_modules.emplace(SymbolId{symbol}, module);
    for (const auto& [symbol, name] : link_names) project.symbol_names.emplace(SymbolId{symbol}, name);
    return project;
}

// Each rejected definition fails for one reason: "secret" and "Hidden" are not public, "plain" has
// no generic number, and "lost" (symbol 13) is public and generic but has no placement.
TEST(Markers, GenericFunctionsAndTypesOnlyWhenPublicAndInTheirModule) {
    const auto project = project_of({type(20, "Box", true, 5, 1), type(21, "Hidden", false, 6, 1)},
                                    {generic_function(10, "map", true, 3, 2), generic_function(11, "secret", false, 4, 1),
                                     function(12, "plain", true), generic_function(13, "lost", true, 7, 1)},
                                    {{10, 0}, {11, 0}, {12, 0}, {20, 1}, {21, 1}});
    // The numbers are the generic definition number and the parameter count; symbol 10 does not
    // appear in the text.
    EXPECT_EQ(sc::generic_metadata_markers(project, 0), (Names{"__quarn_generic:fn:map:3:2"}));
    EXPECT_EQ(sc::generic_metadata_markers(project, 1), (Names{"__quarn_generic:type:Box:5:1"}));
    // Module 2 is not among the project's modules {0, 1}, and the answer is an empty list rather
    // than a failure.
    EXPECT_EQ(sc::generic_metadata_markers(project, 2), Names{});
}

// Both 30 and 31 target Buf; 30 is listed first and wins, although 31 shares Buf's module and 30
// does not. Plain is public but has no drop function, so it yields nothing.
TEST(Markers, DropContractsUseTheFirstDropFunctionOfPublicTypes) {
    const auto project = project_of({type(17, "Buf", true), type(18, "Quiet", false), type(19, "Plain", true)},
                                    {drop_function(30, "drop_buf", 17), drop_function(31, "drop_again", 17),
                                     drop_function(32, "drop_quiet", 18)},
                                    {{17, 0}, {18, 0}, {19, 0}, {30, 1}, {31, 0}, {32, 0}});
    // The drop function need not be public nor in the type's module.
    EXPECT_EQ(sc::drop_metadata_markers(project, 0), (Names{"__quarn_drop:Buf:drop_buf:17:0"}));
    // Module 1 holds `drop_buf` itself, yet the marker follows the type's module, so nothing is
    // listed here.
    EXPECT_EQ(sc::drop_metadata_markers(project, 1), Names{});
}

// Every symbol has a link name that differs from its own name, so the expected texts show which
// one was used. Buf has one type parameter here, and its drop marker ends in 1 instead of 0.
TEST(Markers, LinkNamesForTheObjectFormOwnNamesForTheI686Drops) {
    const auto project = project_of({type(17, "__quarn_m0_Buf", true, 2, 1)},
                                    {drop_function(30, "__quarn_m0_drop_buf", 17),
                                     generic_function(10, "__quarn_pub_m0_map", true, 3, 2)},
                                    {{17, 0}, {30, 0}, {10, 0}},
                                    {{17, "Buf"}, {30, "drop_buf"}, {10, "map"}});
    // Drop markers sort before generic ones, byte by byte.
    EXPECT_EQ(sc::object_metadata_markers_for_module(project, 0),
              (Names{"__quarn_drop:Buf:drop_buf:17:1", "__quarn_generic:fn:map:3:2", "__quarn_generic:type:Buf:2:1"}));
    // Only the drop marker switches to own names; the generic markers keep the link names "map"
    // and "Buf".
    EXPECT_EQ(mn::i686_modern_metadata_markers_for_module(project, 0),
              (Names{"__quarn_drop:__quarn_m0_Buf:__quarn_m0_drop_buf:17:1", "__quarn_generic:fn:map:3:2",
                     "__quarn_generic:type:Buf:2:1"}));
}

// Symbols 10 and 11 differ, but generic markers carry no symbol, so both give "fn:map:3:2" and one
// is kept. "zip" has no link name and falls back to its own.
TEST(Markers, TheProjectListHoldsCoincidingMarkersOnce) {
    // Two modules whose generic functions share a link name and definition number.
    const auto project = project_of({}, {generic_function(10, "a_map", true, 3, 2), generic_function(11, "b_map", true, 3, 2),
                                         generic_function(12, "zip", true, 4, 1)},
                                    {{10, 0}, {11, 1}, {12, 1}}, {{10, "map"}, {11, "map"}});
    EXPECT_EQ(mn::i686_modern_metadata_markers(project),
              (Names{"__quarn_generic:fn:map:3:2", "__quarn_generic:fn:zip:4:1"}));
}

// The same facts read from a real analysed project of two modules.
TEST(Markers, AnalysedProject) {
    build_test::TempDir dir("quarn-markers");
    // `private_pick` is generic but not `pub`, so it must leave no marker.
    dir.write("lib_src.qrn", R"(pub struct Buf:
    size: u32
drop fn drop_buf(b: borrow mut Buf):
    b.size = 0
pub fn map[A, B](a: A, b: B) -> A:
    return a
fn private_pick[T](t: T) -> T:
    return t
)");
    // Module 0 only calls the generic `map`; using it with concrete types must not give this
    // module a marker.
    const auto root = dir.write("kernel_src.qrn", R"(import lib_src as lib
pub fn kernel_main() -> u32:
    return lib.map[u32, u32](1 as u32, 2 as u32)
)");
    auto analysed = build_test::analyse(root);
    ASSERT_TRUE(analysed) << analysed.error();
    // A reference into `analysed`, as are the `map` and `buf` pointers found through it, so
    // `analysed` has to outlive them all.
    const auto& project = analysed->canonical;
    // Modules are numbered in path order: kernel_src.qrn (0) before lib_src.qrn (1).
    const auto* map = [&]() -> const FunctionDef* {
        for (const auto& f : project.program.program.functions) {
            if (f.name == "map") return &f;
        }
        return nullptr;
    }();
    ASSERT_NE(map, nullptr);
    const auto* buf = project.program.program.find_type_def(
        [&] {
            for (const auto& t : project.program.program.type_defs) {
                if (t.name == "Buf") return t.symbol;
            }
            // If no type is called Buf, the lookup gets the largest 32-bit number, and the null
            // check below stops the test when nothing is found.
            return SymbolId{0xFFFFFFFF};
        }());
    ASSERT_NE(buf, nullptr);
    // Analysis assigns the definition and symbol numbers, so they are read back instead of written
    // out; the final 2 counts A and B.
    const std::string generic = "__quarn_generic:fn:map:" + std::to_string(map->generic->value) + ":2";
    // The private drop function's own name carries its module number, here `m1`, while its link
    // name, expected further down, is plain `drop_buf`.
    const std::string drop = "__quarn_drop:Buf:__quarn_m1_drop_buf:" + std::to_string(buf->symbol.value) + ":0";
    EXPECT_EQ(mn::i686_modern_metadata_markers_for_module(project, 0), Names{});
    EXPECT_EQ(mn::i686_modern_metadata_markers_for_module(project, 1), (Names{drop, generic}));
    EXPECT_EQ(sc::drop_metadata_markers(project, 1),
              (Names{"__quarn_drop:Buf:drop_buf:" + std::to_string(buf->symbol.value) + ":0"}));
    // Module 0 contributes nothing, so the project list equals that of module 1.
    EXPECT_EQ(mn::i686_modern_metadata_markers(project), (Names{drop, generic}));
}

}  // namespace
