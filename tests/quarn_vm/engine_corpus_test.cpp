// The engine corpus on the bytecode VM, through `quarn run --vm`, and the command line's VM words.
//
// tests/data/engines/tests/<case>.qrn has <case>.out (exact standard output of a successful run)
// or <case>.err (text that standard error of a failed run contains); both engines must meet it.
// Where the engines are documented to differ, <case>.vm.out or <case>.vm.err states what the VM
// gives instead, and the plain file stays the tree interpreter's expectation (`quarn test --engine
// vm` inside the corpus picks its file by the same rule).
//
// Also here: every case compiled in process runs identically with the main loop's fast path and
// without it, and a seeded fuzz of mutated corpus programs through `run --vm` ends with status 0
// or 1, never a signal or an internal failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "source_support.hpp"
#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "engines";

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kRoot / "tests")) {
        if (entry.path().extension() == ".qrn") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The VM's expected file of a case: its own when the engines differ, else the shared one.
struct Expectation {
    fs::path path;
    bool is_output = false;
};

std::optional<Expectation> vm_expectation(const std::string& name) {
    const fs::path dir = kRoot / "tests";
    for (const auto& [suffix, is_output] : std::vector<std::pair<std::string, bool>>{
             {".vm.out", true}, {".vm.err", false}, {".out", true}, {".err", false}}) {
        if (fs::exists(dir / (name + suffix))) return Expectation{dir / (name + suffix), is_output};
    }
    return std::nullopt;
}

class VmEngineCorpus : public testing::TestWithParam<std::string> {};

TEST_P(VmEngineCorpus, RunVm) {
    const std::string name = GetParam();
    const auto expectation = vm_expectation(name);
    ASSERT_TRUE(expectation.has_value()) << name << " has no expected file";
    const auto result = quarn_test::run_quarn({"run", "--vm", "tests/" + name + ".qrn"}, {}, kRoot);
    ASSERT_TRUE(result.status.exited) << result.status.text();
    const std::string expected = quarn_test::read_fixture(expectation->path);
    if (expectation->is_output) {
        EXPECT_EQ(result.status.code, 0) << result.err.bytes;
        EXPECT_EQ(result.out.bytes, expected);
        EXPECT_EQ(result.err.bytes, "");
        return;
    }
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.bytes.find(expected), std::string::npos) << "stderr:\n" << result.err.bytes;
    EXPECT_EQ(result.out.bytes, "");  // what the program printed before failing is discarded
}

INSTANTIATE_TEST_SUITE_P(Cases, VmEngineCorpus, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The machine's fast path and its general routine give the same result for every case that
// builds (a case that the analyser rejects never reaches either).
TEST(VmEngineCorpusFastPath, FastPathAndGeneralRoutineAgree) {
    for (const std::string& name : case_names()) {
        const std::string source = quarn_test::read_fixture(kRoot / "tests" / (name + ".qrn"));
        if (!quarn_test::concrete_project_of(source).has_value()) continue;
        EXPECT_EQ(vm_source::on_vm(source, {.fast_path = true}), vm_source::on_vm(source, {.fast_path = false})) << name;
    }
}

TEST(VmEngineCorpusFiles, EveryOverrideStandsBesideASharedExpectation) {
    for (const auto& entry : fs::directory_iterator(kRoot / "tests")) {
        const std::string file = entry.path().filename().string();
        for (const std::string suffix : {".vm.out", ".vm.err"}) {
            if (!file.ends_with(suffix)) continue;
            const std::string name = file.substr(0, file.size() - suffix.size());
            EXPECT_TRUE(fs::exists(kRoot / "tests" / (name + ".qrn"))) << file;
            EXPECT_TRUE(fs::exists(kRoot / "tests" / (name + ".out")) || fs::exists(kRoot / "tests" / (name + ".err")))
                << file << " overrides nothing: the tree interpreter's expectation is missing";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST(VmCommandLine, ExamplesPrintWhatTheTreePrints) {
    for (const char* name : {"hello.qrn", "loop.qrn", "shapes.qrn", "comptime.qrn"}) {
        const std::string path = (fs::path(QUARN_SOURCE_DIR) / "examples" / name).string();
        const auto tree = quarn_test::run_quarn({"run", path});
        const auto vm = quarn_test::run_quarn({"run", "--vm", path});
        EXPECT_EQ(tree.status.code, 0) << name << tree.err.bytes;
        EXPECT_EQ(vm.status.code, 0) << name << vm.err.bytes;
        EXPECT_EQ(vm.out.bytes, tree.out.bytes) << name;
        EXPECT_EQ(vm.err.bytes, "") << name;
    }
}

TEST(VmCommandLine, TraceListsFirstRunsOnTheVmAndPassesTheWordsAfterTheFile) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_vm_trace");
    fs::create_directories(dir);
    {
        std::ofstream(dir / "x.qrn") << "import std.env as env\nfor a in env.args():\n    print(a)\nprint([1])\n";
    }
    const auto result = quarn_test::run_quarn({"run", "--trace", "x.qrn", "a", "--vm"}, {}, dir);
    ASSERT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 0) << result.err.bytes;
    // The program sees both words; the list prints as the VM prints it.
    EXPECT_EQ(result.out.bytes, "a\n--vm\n<list>\n");
    EXPECT_TRUE(result.err.bytes.starts_with("== x.qrn ==\nentry slots=")) << result.err.bytes;
    EXPECT_TRUE(result.err.bytes.ends_with("HALT\n")) << result.err.bytes;
    // --vm alone lists nothing.
    const auto plain = quarn_test::run_quarn({"run", "--vm", "x.qrn"}, {}, dir);
    EXPECT_EQ(plain.out.bytes, "<list>\n");
    EXPECT_EQ(plain.err.bytes, "");
}

TEST(VmCommandLine, ARuntimeFailureIsDrawnWithItsPosition) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_vm_failure");
    fs::create_directories(dir);
    {
        std::ofstream(dir / "f.qrn") << "print(\"before\")\nlet xs = [1, 2, 3]\nprint(xs[-4])\n";
    }
    const auto result = quarn_test::run_quarn({"run", "--vm", "f.qrn"}, {}, dir);
    EXPECT_EQ(result.status.code, 1);
    EXPECT_EQ(result.out.bytes, "");
    EXPECT_NE(result.err.bytes.find("RuntimeError"), std::string::npos) << result.err.bytes;
    EXPECT_NE(result.err.bytes.find("index out of range: index=-4 length=3"), std::string::npos) << result.err.bytes;
    EXPECT_NE(result.err.bytes.find("f.qrn:3:"), std::string::npos) << result.err.bytes;
}

// ---------------------------------------------------------------------------------------------
// Hostile input

// One random edit of a program's bytes: delete, duplicate or swap a span, or put in a byte that
// often changes meaning.
std::string mutate(std::string text, std::mt19937& random) {
    static const std::string kBytes = "0123456789()[]{}:,.-+*/%<>=!\"'\n _abcxyz";
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const std::size_t span = 1 + random() % std::min<std::size_t>(8, text.size() - at);
        switch (random() % 4) {
            case 0: text.erase(at, span); break;
            case 1: text.insert(at, text.substr(at, span)); break;
            case 2: {
                const std::size_t other = random() % text.size();
                const std::size_t length = std::min(span, text.size() - std::max(at, other));
                for (std::size_t i = 0; i < length; ++i) std::swap(text[at + i], text[other + i]);
                break;
            }
            default: text[at] = kBytes[random() % kBytes.size()]; break;
        }
    }
    return text;
}

TEST(VmHostileInput, MutatedCorpusProgramsEndWithStatusZeroOrOne) {
    std::mt19937 random(20261214);
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_vm_fuzz");
    fs::create_directories(dir);
    const auto names = case_names();
    for (int round = 0; round < 40; ++round) {
        const std::string& name = names[random() % names.size()];
        const std::string text = mutate(quarn_test::read_fixture(kRoot / "tests" / (name + ".qrn")), random);
        {
            std::ofstream(dir / "m.qrn", std::ios::binary | std::ios::trunc) << text;
        }
        const auto result = quarn_test::run_quarn({"run", "--vm", "m.qrn"}, {}, dir);
        ASSERT_TRUE(result.status.exited) << result.status.text() << "\n" << text;
        EXPECT_TRUE(result.status.code == 0 || result.status.code == 1)
            << "status " << result.status.code << "\n" << text << "\n" << result.err.bytes;
    }
}

// A program of functions, plain and generic, each holding a closure, of which only some are
// called, with top-level closures between them; and the output it must print. Functions nobody
// calls get no instance, so their closures are never compiled: the closures that are compiled
// keep identities with gaps between them.
struct GeneratedProgram {
    std::string text;
    std::string output;
};

GeneratedProgram closures_of_uncalled_functions(std::mt19937& random) {
    GeneratedProgram program;
    std::string calls;
    const int functions = 2 + static_cast<int>(random() % 5);
    for (int f = 0; f < functions; ++f) {
        const std::string name = "f" + std::to_string(f);
        const long k = 1 + static_cast<long>(random() % 9);
        const long arg = static_cast<long>(random() % 50);
        const bool generic = random() % 2 == 0;
        const bool called = random() % 2 == 0;
        if (generic) {
            program.text += "fn " + name + "[T](v: T, n: int) -> int:\n";
            program.text += "    let c = fn [](x: int) -> int:\n        return x + " + std::to_string(k) + "\n";
            program.text += "    return c(n)\n";
            if (called) {
                calls += "print(" + name + "[int](" + std::to_string(arg) + ", " + std::to_string(arg) + "))\n";
                program.output += std::to_string(arg + k) + "\n";
            }
        } else {
            program.text += "fn " + name + "(n: int) -> int:\n";
            program.text += "    let c = fn [move n](x: int) -> int:\n        return x * " + std::to_string(k) +
                            " + n\n";
            program.text += "    return c(" + std::to_string(k) + ")\n";
            if (called) {
                calls += "print(" + name + "(" + std::to_string(arg) + "))\n";
                program.output += std::to_string(k * k + arg) + "\n";
            }
        }
        if (random() % 2 == 0) {
            // A top-level closure, called at once.
            const std::string top = "t" + std::to_string(f);
            calls += "let " + top + " = fn [](x: int) -> int:\n    return x - " + std::to_string(k) + "\n";
            calls += "print(" + top + "(" + std::to_string(arg) + "))\n";
            program.output += std::to_string(arg - k) + "\n";
        }
    }
    program.text += calls;
    return program;
}

TEST(EngineHostileInput, ClosuresOfFunctionsThatAreNeverCalledRunAlikeOnBothEngines) {
    std::mt19937 random(20261215);
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_closure_fuzz");
    for (int round = 0; round < 12; ++round) {
        const GeneratedProgram program = closures_of_uncalled_functions(random);
        {
            std::ofstream(dir / "g.qrn", std::ios::binary | std::ios::trunc) << program.text;
        }
        for (const bool vm : {false, true}) {
            std::vector<std::string> args = {"run"};
            if (vm) args.emplace_back("--vm");
            args.emplace_back("g.qrn");
            const auto result = quarn_test::run_quarn(args, {}, dir);
            EXPECT_EQ(result.status.code, 0) << (vm ? "vm" : "tree") << "\n" << program.text << result.err.bytes;
            EXPECT_EQ(result.out.bytes, program.output) << (vm ? "vm" : "tree") << "\n" << program.text;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
