// Monomorphisation of whole projects: source text through analyze_project and
// monomorphize_project. The data cases in tests/data/executable/mono show each concrete program
// as a sketch (one block per instance); the tests below check the properties that a sketch only
// shows in passing.
//
// Data-file convention: a `.qrn` case (optional leading `# profile:` / `# layout:` lines, as for
// the analysis cases) and its `.out` file: for each instance its id, name, symbol, type
// arguments, public flag, parameters, locals, result and body; or the one diagnostic.
// QUARN_UPDATE_GOLDEN=1 rewrites the expected files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder_support.hpp"
#include "quarn_hir/executable/monomorph.hpp"
#include "quarn_hir/modules/source.hpp"

namespace {

using namespace quarn_test::builder;
using quarn_test::AnalysisSetup;

// A one-module project of `source`.
ProjectInput project_of(std::string_view source) {
    ProjectInput input;
    ProjectModuleInput module;
    // The only module has id 0. In the tests below its non-public functions appear with the prefix
    // __quarn_m0_, while public ones keep their plain name.
    module.id = 0;
    module.name = "main";
    auto parsed = quarn_test::parse_source(source);
    // Not fatal, because a fatal assertion needs a function that returns void. After a parse
    // failure the module stays without statements and the caller still gets a project, so later
    // failures in the same test may only follow from this one.
    EXPECT_TRUE(parsed.has_value()) << source;
    if (parsed) module.statements = std::move(parsed->stmts);
    input.modules.push_back(std::move(module));
    return input;
}

// The concrete project of `source`, or the diagnostics of the step that failed.
std::expected<ConcreteHirProject, Diagnostics> concrete_of(std::string_view source, const AnalysisSetup& setup = {}) {
    // The order is fixed, as monomorphisation works on the canonical project that analysis
    // returns. A source that fails analysis never reaches the second step.
    auto canonical = analyze_project(project_of(source), setup.profile, setup.layout);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto concrete = monomorphize_project(*canonical);
    // Analysis reports a list of diagnostics but monomorphisation a single one. Wrapping it in a
    // list gives callers one error type for both steps.
    if (!concrete) return std::unexpected(Diagnostics{concrete.error()});
    return std::move(*concrete);
}

// For tests that expect success. On failure it records all diagnostics and returns an empty
// project; the test itself goes on, now with zero functions, until one of its own fatal checks
// stops it.
ConcreteHirProject must_build(std::string_view source, const AnalysisSetup& setup = {}) {
    auto concrete = concrete_of(source, setup);
    if (!concrete) {
        std::string text;
        for (const Diagnostic& d : concrete.error()) text += to_string(d) + "\n";
        ADD_FAILURE() << "no concrete project:\n" << text;
        return {};
    }
    return std::move(*concrete);
}

// Writes name, local id and type id, separated by blanks: a local a with id 0 and type 5 becomes
// "a=L0:t5".
std::string locals_text(const std::vector<HirLocal>& locals) {
    std::string out;
    for (const HirLocal& local : locals) {
        if (!out.empty()) out += " ";
        out += local.name + "=L" + std::to_string(local.id.value) + ":t" + std::to_string(local.ty.value);
    }
    return out;
}

// Produces the text kept in the .out files, so a change of wording, spacing or order here changes
// the expected file of each case that builds. Symbols and types appear as plain numbers, which
// makes the text depend on the order in which they are numbered.
std::string concrete_text(const ConcreteHirProgram& program) {
    std::string out;
    for (const ConcreteHirFunction& f : program.functions) {
        out += "instance " + std::to_string(f.id.value) + " " + f.name + " s" + std::to_string(f.symbol.value) +
               ids(f.type_args) + (f.is_public ? " public" : "") + "\n";
        out += "  params " + locals_text(f.params) + "\n";
        out += "  locals " + locals_text(f.locals) + "\n";
        out += "  result t" + std::to_string(f.result.value) + "\n";
        out += sketch_statements(f.body, 1);
    }
    out += "entry\n" + sketch_statements(program.entry, 1);
    return out;
}

std::string case_text(std::string_view source, const AnalysisSetup& setup) {
    auto concrete = concrete_of(source, setup);
    if (concrete) return concrete_text(concrete->program);
    std::string out;
    for (const Diagnostic& d : concrete.error()) out += to_string(d) + "\n";
    return out;
}

// Returns a pointer into program.functions, or null if no instance has that name. The pointer
// holds only while the program lives and its function list is unchanged, so callers keep the
// project in a local variable.
const ConcreteHirFunction* instance_named(const ConcreteHirProgram& program, std::string_view name) {
    for (const ConcreteHirFunction& f : program.functions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Keeps the order of program.functions, so comparing the result with a list checks order and count
// along with the names.
std::vector<std::string> names_of(const ConcreteHirProgram& program) {
    std::vector<std::string> names;
    for (const ConcreteHirFunction& f : program.functions) names.push_back(f.name);
    return names;
}

TEST(MonomorphizeProjectCases, ExpectedConcretePrograms) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(QUARN_SOURCE_DIR) / "tests/data/executable/mono";
    // Only the presence of the variable counts; setting it to 0 rewrites the files as well.
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") sources.push_back(entry.path());
    }
    // directory_iterator yields entries in an unspecified order, so sorting keeps the reports the
    // same from run to run.
    std::sort(sources.begin(), sources.end());
    // With no case found, the loop below would compare nothing and the test would still pass.
    ASSERT_FALSE(sources.empty());
    for (const fs::path& path : sources) {
        SCOPED_TRACE(path.filename().string());
        const std::string source = quarn_test::read_fixture(path);
        const std::string actual = case_text(source, quarn_test::setup_from_header(source));
        fs::path expected = path;
        expected.replace_extension(".out");
        if (update) {
            // Binary mode keeps the newlines as they are on every platform. Nothing is compared in
            // this mode, so the rewritten files need to be read before they are kept.
            std::ofstream(expected, std::ios::binary) << actual;
            continue;
        }
        ASSERT_TRUE(fs::exists(expected)) << expected << " is missing (QUARN_UPDATE_GOLDEN=1 writes it)";
        EXPECT_EQ(actual, quarn_test::read_fixture(expected));
    }
}

// ---------------------------------------------------------------------------------------------
// Instances and their names

TEST(MonomorphizeProject, OneGenericCallIsOneInstanceNamedAfterItsArgument) {
    const ConcreteHirProject project =
        must_build("fn add3[T](a: T, b: T, c: T) -> T:\n    return a + b + c\nprint(add3[int](1, 2, 3))\n");
    const auto& functions = project.program.functions;
    // One call with one type argument gives exactly one function; the generic declaration itself
    // must not appear in the list.
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].id.value, 0u);
    ASSERT_EQ(functions[0].type_args.size(), 1u);
    const TypeId arg = functions[0].type_args[0];
    EXPECT_EQ(project.program.program.types.at(arg.value), CanonicalType{integer_type(IntegerType::LegacyInt)});
    // This expectation derives the suffix from the type id that was found, and the next one fixes
    // that id as 5. If only the next one fails, the type numbering has moved while the naming
    // scheme still holds.
    EXPECT_EQ(functions[0].name, "__quarn_mono___quarn_m0_add3_t" + std::to_string(arg.value));
    EXPECT_EQ(functions[0].name, "__quarn_mono___quarn_m0_add3_t5");
    for (const HirLocal& param : functions[0].params) EXPECT_EQ(param.ty, arg);
    EXPECT_EQ(functions[0].result, arg);
    EXPECT_FALSE(functions[0].is_public);
}

// The public functions a and c are present without a caller, and the private b is called from a.
// The function alone is public too, but it is generic and never called, so there is no type
// argument to build it for and it is absent from the names.
TEST(MonomorphizeProject, DeclarationOrderAndCallsDecideTheIds) {
    const ConcreteHirProject project = must_build(
        "pub fn a() -> int:\n    return b()\nfn b() -> int:\n    return 2\npub fn c() -> int:\n    return 3\n"
        "pub fn alone[T](x: T) -> T:\n    return x\n");
    EXPECT_EQ(names_of(project.program),
              (std::vector<std::string>{"a", "__quarn_m0_b", "c"}));
    // An instance's id equals its index in the function list.
    for (std::uint32_t id = 0; id < project.program.functions.size(); ++id) {
        EXPECT_EQ(project.program.functions[id].id.value, id);
    }
    EXPECT_TRUE(project.program.functions[0].is_public);
    EXPECT_FALSE(project.program.functions[1].is_public);
    EXPECT_TRUE(project.program.functions[2].is_public);
}

// Each callee occurs in one special place only: cleanup inside a defer block, position inside an
// index expression, and parse under the `?` operator. A search for calls that skipped one of these
// places would leave its instance missing.
TEST(MonomorphizeProject, CallsInCleanupsAndIndicesGetInstances) {
    const ConcreteHirProject project = must_build(
        "fn cleanup() -> int:\n    return 0\nfn position() -> int:\n    return 1\n"
        "fn parse(x: int) -> Result[int, str]:\n    if x > 0:\n        return Result[int, str].Ok(x)\n"
        "    return Result[int, str].Err(\"no\")\n"
        "pub fn f(xs: list[int]) -> Result[int, str]:\n    defer []:\n        cleanup()\n"
        "    let v = parse(xs[position()])?\n    return Result[int, str].Ok(v)\n");
    EXPECT_NE(instance_named(project.program, "__quarn_m0_cleanup"), nullptr);
    EXPECT_NE(instance_named(project.program, "__quarn_m0_position"), nullptr);
    EXPECT_NE(instance_named(project.program, "__quarn_m0_parse"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Folded layout queries

TEST(MonomorphizeProject, SizeOfInAGenericBodyFollowsTheLayout) {
    const char* source = "struct Pair:\n    a: u8\n    b: i64\nfn sz[T]() -> usize:\n    return size_of(T)\n"
                         "print(sz[Pair]())\nprint(size_of(Pair))\n";
    // The u8 takes offset 0 and the layout decides where the i64 starts. At offset 4 the size is 4
    // + 8 = 12, at offset 8 it is 8 + 8 = 16.
    for (auto [layout, size] : {std::pair{"4", 12}, std::pair{"8", 16}}) {
        SCOPED_TRACE(layout);
        AnalysisSetup setup;
        setup.layout = *quarn_test::layout_named(layout);
        const ConcreteHirProject project = must_build(source, setup);
        ASSERT_EQ(project.program.functions.size(), 1u);
        const auto& body = project.program.functions[0].body;
        ASSERT_EQ(body.size(), 1u);
        // The type id in the expected text is read from the statement itself, because this test is
        // about the folded number and not about how types are numbered.
        EXPECT_EQ(sketch_statements(body), "Return Int(" + std::to_string(size) + "):t" +
                                               std::to_string(body[0].get_if<HirStatement::Return>()->value->ty.value) +
                                               " cleanups []\n");
        // The top-level query stays a query.
        EXPECT_NE(sketch_statements(project.program.entry).find("SizeOf("), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Drop glue

constexpr const char* kHandle = "struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n    return\n";

// keep is written once, but whether its parameter needs a drop call depends on T: Handle has the
// drop function close, while int has none. The two calls therefore have to give two different
// bodies.
TEST(MonomorphizeProject, OpenDropsAreFilledPerInstance) {
    const ConcreteHirProject project = must_build(std::string(kHandle) +
                                                  "fn keep[T](x: T):\n    return\nkeep[Handle](Handle(fd=1))\n"
                                                  "keep[int](2)\n");
    const ConcreteHirProgram& program = project.program;
    // A sketch shows a callee by its symbol number, so close has to be found first to build the
    // text to search for.
    const ConcreteHirFunction* close = instance_named(program, "__quarn_m0_close");
    ASSERT_NE(close, nullptr);
    int filled = 0;
    int empty = 0;
    for (const ConcreteHirFunction& f : program.functions) {
        // The list also holds close, so the name prefix selects the instances of keep, whose order
        // does not matter here.
        if (!f.name.starts_with("__quarn_mono___quarn_m0_keep")) continue;
        const std::string text = sketch_statements(f.body);
        const bool handle = program.program.types.at(f.type_args[0].value).is<CanonicalType::Struct>();
        SCOPED_TRACE(text);
        if (handle) {
            // L0 is the parameter x, passed as a mutable borrow to match the parameter of close.
            EXPECT_NE(text.find("Call(s" + std::to_string(close->symbol.value) + ", [BorrowMut(L0"), std::string::npos);
            ++filled;
        } else {
            EXPECT_EQ(text.find("Call(s"), std::string::npos);
            ++empty;
        }
    }
    // The counters show that each branch ran exactly once. Without them, a prefix that no longer
    // matched any name would let the loop pass unchecked.
    EXPECT_EQ(filled, 1);
    EXPECT_EQ(empty, 1);
}

// No source line calls close; the need for it comes from the local array, whose two elements are
// dropped when pair ends. pair is not generic, so this covers drops whose type is already known
// before any instance is built.
TEST(MonomorphizeProject, GlueCallsOfClosedTypesGetTheirInstances) {
    const ConcreteHirProject project = must_build(std::string(kHandle) +
                                                  "pub fn pair() -> int:\n"
                                                  "    let hs: array[Handle, 2] = [Handle(fd=1), Handle(fd=2)]\n"
                                                  "    return 0\n");
    EXPECT_NE(instance_named(project.program, "__quarn_m0_close"), nullptr)
        << testing::PrintToString(names_of(project.program));
}

// ---------------------------------------------------------------------------------------------
// Limits and gates

TEST(MonomorphizeProject, MutualPolymorphicRecursionEndsPromptly) {
    // Taken before the first step, so the time includes parsing and analysis. steady_clock is not
    // moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    // f[int] calls g[list[int]], which calls f[list[list[int]]], and so on. Each step adds a list
    // layer, so no instance ever repeats and reusing existing ones cannot end the chain; only the
    // nesting limit of 256 can.
    auto concrete = concrete_of("fn f[T]() -> int:\n    return g[list[T]]()\nfn g[U]() -> int:\n"
                                "    return f[list[U]]()\nprint(f[int]())\n");
    ASSERT_FALSE(concrete.has_value());
    ASSERT_EQ(concrete.error().size(), 1u);
    // The whole text is compared, so the position, the reported function and the limit are all
    // fixed. It names f although the cycle also runs through g.
    EXPECT_EQ(to_string(concrete.error()[0]),
              "E_HIR_INSTANTIATION_LIMIT at 1:2: generic instantiation of `f` nests deeper than 256 "
              "instances");
    // Not a timed assertion: a guard against a run that only ends at the type-table bound. Idle it
    // ends in well under a second, so 60 seconds holds on a machine many times slower.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// The default setup analyses for the hosted profile, so the first check succeeds. The same project
// must then be refused for another profile.
TEST(MonomorphizeProject, ProfileGate) {
    const ConcreteHirProject project = must_build("pub fn one() -> int:\n    return 1\n");
    EXPECT_TRUE(validate_project_profile(project, Profile::Hosted).has_value());
    auto other = validate_project_profile(project, Profile::X86_64Linux);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(to_string(other.error()),
              "E_PROFILE_MISMATCH at 1:1: concrete HIR profile differs from the requested backend profile");
}

TEST(MonomorphizeProject, ProjectMapsAreCarriedOver) {
    auto input = project_of("pub fn one() -> int:\n    return 1\n");
    // Calls both steps directly, because concrete_of gives up the canonical project, which is
    // needed here for the comparison.
    auto canonical = analyze_project(input, Profile::Hosted, kHostedDataLayout);
    ASSERT_TRUE(canonical.has_value());
    auto concrete = monomorphize_project(*canonical);
    ASSERT_TRUE(concrete.has_value()) << to_string(concrete.error());
    EXPECT_EQ(concrete->modules, canonical->modules);
    EXPECT_EQ(concrete->module_names, canonical->module_names);
    EXPECT_EQ(concrete->symbol_modules, canonical->symbol_modules);
    EXPECT_EQ(concrete->symbol_names, canonical->symbol_names);
    EXPECT_EQ(concrete->root, canonical->root);
    // The source has no top-level statement and nothing generic, so globals and entry are compared
    // here only in their simplest form.
    EXPECT_EQ(concrete->program.globals, canonical->program.globals);
    EXPECT_EQ(concrete->program.entry, canonical->program.entry);
}

TEST(MonomorphizeProject, EveryExampleBuildsAConcreteProject) {
    namespace fs = std::filesystem;
    const fs::path examples = fs::path(QUARN_SOURCE_DIR) / "examples";
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() == ".qrn") roots.push_back(entry.path());
    }
    // directory_iterator does not descend into subdirectories, so this root is added by hand. It
    // also means that the list is never empty.
    roots.push_back(examples / "modules" / "main.qrn");
    std::sort(roots.begin(), roots.end());
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string());
        auto input = quarn_hir::source::load_source_project(root);
        // Loading and analysis are checked fatally, since the next step dereferences their result;
        // the first example to fail there ends the test. Monomorphisation comes last and is not
        // fatal, so the remaining examples still run after a failure.
        ASSERT_TRUE(input.has_value()) << to_string(input.error().front());
        auto canonical = analyze_project(*input, Profile::Hosted, kHostedDataLayout);
        ASSERT_TRUE(canonical.has_value()) << to_string(canonical.error().front());
        auto concrete = monomorphize_project(*canonical);
        EXPECT_TRUE(concrete.has_value()) << to_string(concrete.error());
    }
}

}  // namespace
