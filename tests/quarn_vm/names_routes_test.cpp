// Names mean one thing on every route: the tree interpreter, the VM, x86_64-quarn-linux
// executables built at O0 and O1, and REPL and shell sessions fed the program item by item. The
// programs are tests/data/native/names/<case>.qrn (defining `run_all`, with <case>.out) and the
// projects of tests/data/native/names/projects/<case>/ (a root `main.qrn` beside its modules, with
// expected.out; a root without `run_all` writes through its top-level statements and runs on the
// engines and in sessions only).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"
#include "tests/quarn_vm/session_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;
using quarn_test::session::repl_input;
using quarn_test::session::run_session;
using quarn_test::session::shell_input;

const fs::path kData = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / "names";

// `emit` first: a session analyses each fragment with what came before it only.
std::string engine_program(const std::string& body) { return kEngineEmit + body + "\nrun_all()\n"; }
std::string native_program(const std::string& body) {
    return body + "\n" + kNativeEmit + "pub fn main() -> i32:\n    run_all()\n    return 0\n";
}

// `engine` (in `dir`, beside the modules it imports) on both engines and in both sessions, and
// `native`, when given, built at O0 and O1: each writes `expected`.
void expect_routes(const fs::path& dir, const std::string& engine, const std::string& native, const std::string& expected) {
    const fs::path engine_source = dir / "main.qrn";
    std::ofstream(engine_source) << engine;
    for (const bool vm : {false, true}) {
        const Outcome run = run_engine(engine_source, vm);
        EXPECT_EQ(run.failure, "") << (vm ? "vm" : "tree");
        EXPECT_EQ(run.out, expected) << (vm ? "vm" : "tree");
    }
    const Outcome repl = run_session("repl", repl_input(engine), dir);
    EXPECT_EQ(repl.failure, "") << "repl";
    EXPECT_EQ(repl.out, expected) << "repl";
    const Outcome shell = run_session("shell", shell_input(engine), dir);
    EXPECT_EQ(shell.failure, "") << "shell";
    EXPECT_EQ(shell.out, expected) << "shell";
    if (native.empty()) return;
    const fs::path native_source = dir / "main_native.qrn";
    std::ofstream(native_source) << native;
    for (const int level : {0, 1}) {
        const Outcome built = run_native(native_source, dir, level);
        EXPECT_EQ(built.failure, "") << "native O" << level;
        EXPECT_EQ(built.out, expected) << "native O" << level;
    }
}

void expect_programs(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path dir = quarn_test::fresh_temp_dir(std::string("quarn_names_") + name);
        const std::string body = quarn_test::read_fixture(kData / (std::string(name) + ".qrn"));
        const std::string expected = quarn_test::read_fixture(kData / (std::string(name) + ".out"));
        ASSERT_FALSE(expected.empty());
        expect_routes(dir, engine_program(body), native_program(body), expected);
        fs::remove_all(dir);
    }
}

void expect_projects(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path source = kData / "projects" / name;
        const fs::path dir = quarn_test::fresh_temp_dir(std::string("quarn_names_") + name);
        for (const auto& entry : fs::directory_iterator(source)) {
            const std::string file = entry.path().filename().string();
            if (file != "main.qrn" && entry.path().extension() == ".qrn") fs::copy_file(entry.path(), dir / file);
        }
        const std::string root = quarn_test::read_fixture(source / "main.qrn");
        const std::string expected = quarn_test::read_fixture(source / "expected.out");
        ASSERT_FALSE(expected.empty());
        if (root.find("fn run_all") != std::string::npos) {
            expect_routes(dir, engine_program(root), native_program(root), expected);
        } else {
            expect_routes(dir, root, "", expected);
        }
        fs::remove_all(dir);
    }
}

// A type parameter binds in its own declaration: spelled like a type of the module (or of the
// module that declares the generic function), it means the type argument in the signature and
// the body, and the type keeps its meaning everywhere else.
TEST(NamesOnEveryRoute, ATypeParameterSpelledLikeAModuleTypeMeansTheArgument) {
    expect_programs({"type_param_like_type"});
    expect_projects({"module_type_param"});
}

// A generic call passes over a local of its spelling that holds no function or closure, as a
// plain call does; a local array indexed by a local stays an index.
TEST(NamesOnEveryRoute, AGenericCallPassesOverALocalThatIsNotCallable) {
    expect_programs({"local_like_generic"});
}

// A call through a module's alias reaches that module's function, even when it is spelled like a
// built-in; the module's own calls of that spelling reach it too.
TEST(NamesOnEveryRoute, AnAliasReachesAModuleFunctionSpelledLikeABuiltIn) {
    expect_projects({"module_builtin_names"});
}

// An imported module's top-level statements run before its importer's, modules in the order their
// globals are set, whatever the file names' order.
TEST(NamesOnEveryRoute, ImportedModulesTopLevelStatementsRunBeforeTheImporters) {
    expect_projects({"module_top_level_order", "module_chain_order"});
}

// A function's local hides a root `let` of its spelling only where the local is in scope.
TEST(NamesOnEveryRoute, ALocalHidesARootLetOnlyWhereItIsInScope) {
    expect_programs({"root_let_beside_local"});
}

// A call beside a local closure of its spelling is resolved by the written spelling: the closure
// takes it and refuses the argument, on every route.
TEST(NamesOnEveryRoute, ACallBesideALocalClosureOfItsSpellingIsTheClosures) {
    const std::string body = quarn_test::read_fixture(kData / "call_beside_closure.qrn");
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_names_call_beside_closure");
    const fs::path engine_source = dir / "main.qrn";
    const fs::path native_source = dir / "main_native.qrn";
    const fs::path image = dir / "image";
    std::ofstream(engine_source) << engine_program(body);
    std::ofstream(native_source) << native_program(body);
    struct Route {
        const char* what;
        std::vector<std::string> args;
        const char* program;
    };
    const std::vector<Route> routes = {
        {"check", {"check", engine_source.string()}, "quarn"},
        {"tree", {"run", engine_source.string()}, "quarn"},
        {"vm", {"run", "--vm", engine_source.string()}, "quarn"},
        {"native",
         {"build", native_source.string(), "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", image.string()},
         "quarnc"},
    };
    for (const Route& route : routes) {
        const auto result = quarn_test::run_quarn(route.args, {}, std::nullopt, {}, route.program);
        EXPECT_TRUE(result.status.exited && result.status.code == 1) << route.what << ": " << result.status.text();
        EXPECT_EQ(result.out.bytes, "") << route.what;
        EXPECT_NE(result.err.bytes.find("E_TYPE_MISMATCH"), std::string::npos) << route.what << ":\n" << result.err.bytes;
        EXPECT_NE(result.err.bytes.find("argument 1 to `f` has the wrong canonical type"), std::string::npos)
            << route.what << ":\n" << result.err.bytes;
    }
    EXPECT_FALSE(fs::exists(image));
    const Outcome repl = run_session("repl", repl_input(engine_program(body)), dir);
    EXPECT_NE(repl.failure.find("E_TYPE_MISMATCH"), std::string::npos) << repl.failure;
    fs::remove_all(dir);
}

}  // namespace
