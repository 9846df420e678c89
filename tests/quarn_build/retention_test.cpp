// Cutting one analysed kernel project down to each module's object: ownership (generic instances
// with the root), the private-call closure, globals kept by declaration or by reference, and the
// names each object binds locally.
#include "quarn_build/retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/common/build_project.hpp"

namespace {

namespace mn = quarn_native::modern_native;
namespace nm = quarn_native::native_mir;
using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

// Module 0 (a_lib.qrn): a private helper chain, a public and a private global, a string literal.
// Module 1 (b_lib.qrn): a private drop function and a public function reading the string and a
// public global of module 0 (through a function of module 0).
// Module 2 (kernel_src.qrn, the root): a generic instance of a_lib.pick, a string literal of its
// own equal to module 0's.
constexpr std::string_view kLibA = R"(pub static counter: u32 = 5
static hidden: u32 = 3
fn deeper() -> u32:
    return hidden + 1
fn helper() -> u32:
    return deeper() + 1
pub fn pick[T](t: T) -> u32:
    return helper()
pub fn text() -> str:
    return "shared text"
pub fn read_counter() -> u32:
    return counter
)";

constexpr std::string_view kLibB = R"(import a_lib as a
pub struct Res:
    n: u32
drop fn release(r: borrow mut Res):
    r.n = 0
pub fn both() -> u32:
    let r = Res(n=1)
    return a.read_counter()
)";

constexpr std::string_view kRoot = R"(import a_lib as a
import b_lib as b
fn own_private() -> u32:
    return 2
pub fn kernel_main() -> u32:
    let s = "shared text"
    return a.pick[u32](1 as u32) + b.both() + own_private()
)";

class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("a_lib.qrn", kLibA);
        dir_.write("b_lib.qrn", kLibB);
        auto analysed = build_test::analyse(dir_.write("kernel_src.qrn", kRoot));
        ASSERT_TRUE(analysed) << analysed.error();
        project_ = std::move(*analysed);
    }

    // Module `module`'s cut of the whole program.
    nm::NativeMirProject cut(quarn_hir::ModuleId module) const {
        nm::NativeMirProject copy = project_.native;
        mn::retain_module_mir_definitions(project_.concrete, module, copy);
        return copy;
    }

    static Names function_names(const nm::NativeMirProject& program) {
        Names names;
        for (const auto& f : program.functions) names.push_back(f.name);
        return names;
    }
    static Names global_names(const nm::NativeMirProject& program) {
        Names names;
        for (const auto& g : program.globals) names.push_back(g.name);
        return names;
    }

    // The native name of the string literal "shared text".
    std::string string_name() const {
        for (const auto& g : project_.native.globals) {
            if (g.name.starts_with("__quarn_string_") && std::string(g.bytes.begin(), g.bytes.end()) == "shared text") {
                return g.name;
            }
        }
        return "?";
    }

    build_test::TempDir dir_{"quarn-retention"};
    build_test::AnalysedProject project_;
};

TEST_F(Retention, GenericInstanceInTheRootPullsPrivateFunctionsOfItsModuleInTwoPasses) {
    ASSERT_EQ(project_.concrete.root, 2u);
    const auto root = cut(2);
    const Names functions = function_names(root);
    const auto instance = std::find_if(functions.begin(), functions.end(),
                                       [](const std::string& n) { return n.starts_with("__quarn_mono_"); });
    ASSERT_NE(instance, functions.end()) << ::testing::PrintToString(functions);
    for (const char* name : {"__quarn_m0_helper", "__quarn_m0_deeper", "kernel_main", "__quarn_m2_own_private"}) {
        EXPECT_NE(std::find(functions.begin(), functions.end(), name), functions.end()) << name;
    }
    // Module 0's public functions stay with module 0.
    EXPECT_EQ(std::find(functions.begin(), functions.end(), "read_counter"), functions.end());
    const NameSet locals = mn::i686_local_object_symbols_for_module(project_.concrete, root);
    for (const std::string& name : {*instance, std::string("__quarn_m0_helper"), std::string("__quarn_m0_deeper"),
                                   std::string("__quarn_m2_own_private"), string_name(), std::string("__quarn_m0_hidden")}) {
        EXPECT_TRUE(locals.contains(name)) << name << " in " << ::testing::PrintToString(locals);
    }
    // The private global that deeper reads is kept with it; kernel_main is local too until the
    // pipeline takes the entry out (the root's private functions and the entry are both here).
    const Names globals = global_names(root);
    EXPECT_NE(std::find(globals.begin(), globals.end(), "__quarn_m0_hidden"), globals.end());
}

TEST_F(Retention, TheOwningModuleKeepsItsPrivateFunctionsAsWell) {
    const auto lib = cut(0);
    const Names functions = function_names(lib);
    for (const char* name : {"__quarn_m0_helper", "__quarn_m0_deeper", "text", "read_counter"}) {
        EXPECT_NE(std::find(functions.begin(), functions.end(), name), functions.end()) << name;
    }
    // The generic definition has no instance of its own here; the root owns pick's instances.
    EXPECT_TRUE(std::none_of(functions.begin(), functions.end(),
                             [](const std::string& n) { return n.starts_with("__quarn_mono_"); }));
    EXPECT_TRUE(std::find(functions.begin(), functions.end(), "kernel_main") == functions.end());
    const NameSet locals = mn::i686_local_object_symbols_for_module(project_.concrete, lib);
    EXPECT_EQ(locals, (NameSet{"__quarn_m0_deeper", "__quarn_m0_helper", "__quarn_m0_hidden", string_name()}));
    EXPECT_EQ(global_names(lib), (Names{"counter", "__quarn_m0_hidden", string_name()}));
}

TEST_F(Retention, StringLiteralsAreKeptLocallyByEveryModuleThatUsesThem) {
    const std::string literal = string_name();
    ASSERT_NE(literal, "?");
    for (quarn_hir::ModuleId module : {0u, 2u}) {
        const auto program = cut(module);
        const Names globals = global_names(program);
        EXPECT_NE(std::find(globals.begin(), globals.end(), literal), globals.end()) << "module " << module;
        EXPECT_TRUE(mn::i686_local_object_symbols_for_module(project_.concrete, program).contains(literal));
    }
    const Names b_globals = global_names(cut(1));
    EXPECT_EQ(std::find(b_globals.begin(), b_globals.end(), literal), b_globals.end());
}

TEST_F(Retention, PublicGlobalsOfOtherModulesAndPrivateDropFunctions) {
    const auto b = cut(1);
    // b_lib reads counter only through a_lib.read_counter; neither is kept here.
    EXPECT_EQ(global_names(b), Names{});
    const Names functions = function_names(b);
    EXPECT_NE(std::find(functions.begin(), functions.end(), "both"), functions.end());
    const auto release = std::find_if(functions.begin(), functions.end(),
                                      [](const std::string& n) { return n.find("release") != std::string::npos; });
    ASSERT_NE(release, functions.end()) << ::testing::PrintToString(functions);
    EXPECT_FALSE(mn::i686_local_object_symbols_for_module(project_.concrete, b).contains(*release));
    // The drop function is owned by b_lib only.
    for (quarn_hir::ModuleId module : {0u, 2u}) {
        const Names other = function_names(cut(module));
        EXPECT_EQ(std::find(other.begin(), other.end(), *release), other.end()) << "module " << module;
    }
}

TEST_F(Retention, KeptDefinitionsKeepTheirOrder) {
    for (quarn_hir::ModuleId module : {0u, 1u, 2u}) {
        const auto program = cut(module);
        // Each cut is a subsequence of the whole program.
        std::size_t at = 0;
        for (const auto& f : program.functions) {
            while (at < project_.native.functions.size() && project_.native.functions[at].name != f.name) ++at;
            EXPECT_LT(at, project_.native.functions.size()) << f.name << " out of order in module " << module;
        }
        ASSERT_TRUE(program.validate()) << "module " << module;
    }
}

TEST(RetentionInvariant, AFunctionWithoutModuleIsABrokenInvariant) {
    quarn_hir::executable::ConcreteHirProject project;
    quarn_hir::executable::ConcreteHirFunction f;
    f.symbol = quarn_hir::SymbolId{4};
    f.name = "orphan";
    project.program.functions.push_back(f);
    nm::NativeMirProject program;
    EXPECT_THROW(mn::retain_module_mir_definitions(project, 0, program), std::logic_error);
}

}  // namespace

namespace {

// A private function whose address the root's generic instance takes is kept beside it, local,
// just as a called one: otherwise the root's object would refer to a symbol that the owning
// module's object binds locally, and the kernel would not link.
TEST(RetentionAddressTaken, APrivateFunctionUsedAsAValueIsKeptWhereItIsReferenced) {
    build_test::TempDir dir("quarn-retention-address");
    dir.write("lib_b.qrn", R"(fn hidden(x: u32) -> u32:
    return x + 1
pub fn apply[T](t: T) -> u32:
    let f = hidden
    return f(3)
)");
    auto analysed = build_test::analyse(dir.write("kernel_src.qrn", R"(import lib_b as b
pub fn kernel_main() -> u32:
    return b.apply[u32](1 as u32)
)"));
    ASSERT_TRUE(analysed) << analysed.error();
    nm::NativeMirProject root = analysed->native;
    mn::retain_module_mir_definitions(analysed->concrete, analysed->concrete.root, root);
    Names functions;
    for (const auto& f : root.functions) functions.push_back(f.name);
    EXPECT_NE(std::find(functions.begin(), functions.end(), "__quarn_m1_hidden"), functions.end())
        << ::testing::PrintToString(functions);
    EXPECT_TRUE(mn::i686_local_object_symbols_for_module(analysed->concrete, root).contains("__quarn_m1_hidden"));
}

}  // namespace

namespace {

// Another module's static that the root reads, assigns and borrows is data the root's object
// uses without defining; a static of the module itself, a function of another module and a
// global that kept code does not address are not.
TEST(RetentionExternalObjects, TheStaticsOfOtherModulesThatKeptCodeAddresses) {
    build_test::TempDir dir("quarn-retention-external");
    dir.write("lc.qrn", R"(pub static mut base: u32 = 3
pub static mut unused: u32 = 4
pub fn next_of_base() -> u32:
    return base + 1
)");
    auto analysed = build_test::analyse(dir.write("kernel_src.qrn", R"(import lc as m
static mut own: u32 = 1
fn read(p: borrow u32) -> u32:
    return *p
pub fn kernel_main() -> u32:
    m.base = 7
    own = read(borrow m.base)
    return m.base + m.next_of_base() + own
)"));
    ASSERT_TRUE(analysed) << analysed.error();
    nm::NativeMirProject root = analysed->native;
    mn::retain_module_mir_definitions(analysed->concrete, analysed->concrete.root, root);
    EXPECT_EQ(mn::i686_external_object_symbols_for_module(analysed->concrete, root), NameSet{"base"});
    nm::NativeMirProject lib = analysed->native;
    mn::retain_module_mir_definitions(analysed->concrete, analysed->concrete.root == 0 ? 1 : 0, lib);
    EXPECT_EQ(mn::i686_external_object_symbols_for_module(analysed->concrete, lib), NameSet{});
}

}  // namespace
