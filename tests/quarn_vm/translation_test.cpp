// The register form's invariants on every body of the engine corpus and of the benchmark kernels:
// one instruction per position and the end mark, every register operand inside the frame, every
// jump target an instruction of the body, every span and path inside its table, and every form
// standing only at the canonical instructions its row names (General at any of them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn_vm/register_form.hpp"
#include "source_support.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_vm::canonical::check_register_form;
using quarn_vm::canonical::Instr;
using quarn_vm::canonical::kRegOpInfo;
using quarn_vm::canonical::PathStep;
using quarn_vm::canonical::RegOp;
using quarn_vm::canonical::translate_body;

// The programs of a directory that compile (a corpus case the analyser rejects has no bytecode).
std::vector<std::pair<std::string, CanonicalBytecodeProject>> compiled(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, CanonicalBytecodeProject>> out;
    for (const fs::path& file : files) {
        auto concrete = quarn_test::concrete_project_of(quarn_test::read_fixture(file));
        if (!concrete) continue;
        auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
        if (bytecode) out.emplace_back(file.filename().string(), std::move(*bytecode));
    }
    return out;
}

// Every body of `project`, named for the messages.
std::vector<std::pair<std::string, const CanonicalBytecodeBody*>> bodies(const CanonicalBytecodeProject& project) {
    std::vector<std::pair<std::string, const CanonicalBytecodeBody*>> out{{"entry", &project.entry}};
    for (std::size_t i = 0; i < project.functions.size(); ++i) {
        out.emplace_back("function " + std::to_string(i), &project.functions[i].body);
    }
    for (std::size_t i = 0; i < project.closures.size(); ++i) {
        out.emplace_back("closure " + std::to_string(i), &project.closures[i].body);
    }
    return out;
}

// Translates every body of every program in `dir` and checks the invariants; gives how many
// positions hold a fast form and how many the general routine, over the whole directory.
std::pair<std::size_t, std::size_t> check_directory(const fs::path& dir) {
    const auto programs = compiled(dir);
    EXPECT_FALSE(programs.empty()) << dir;
    std::size_t fast = 0;
    std::size_t general = 0;
    for (const auto& [name, project] : programs) {
        std::vector<PathStep> paths;
        for (const auto& [which, body] : bodies(project)) {
            const std::vector<Instr> code = translate_body(project, *body, true, paths);
            EXPECT_EQ(check_register_form(*body, code, paths), "") << name << ", " << which;
            for (std::size_t i = 0; i + 1 < code.size(); ++i) (code[i].op == RegOp::General ? general : fast) += 1;
            // The canonical route: General at every position.
            std::vector<PathStep> no_paths;
            const std::vector<Instr> slow = translate_body(project, *body, false, no_paths);
            EXPECT_EQ(check_register_form(*body, slow, no_paths), "") << name << ", " << which;
            EXPECT_TRUE(std::all_of(slow.begin(), slow.end() - 1, [](const Instr& i) { return i.op == RegOp::General; }));
        }
    }
    return {fast, general};
}

TEST(VmRegisterForm, EngineCorpusBodiesKeepTheInvariants) {
    const auto [fast, general] = check_directory(fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "engines" / "tests");
    EXPECT_GT(fast, general);  // most positions of ordinary programs have a fast form
}

TEST(VmRegisterForm, BenchmarkKernelBodiesKeepTheInvariants) {
    const auto [fast, general] = check_directory(fs::path(QUARN_SOURCE_DIR) / "benchmarks");
    EXPECT_GT(fast, general);
}

// The property table names only canonical opcodes where forms may stand, and General stands at
// every one of them.
TEST(VmRegisterForm, PropertyTableNamesCanonicalOpcodes) {
    using quarn_bytecode::canonical::CanonicalOpcode;
    std::vector<std::string> names;
    for (std::size_t t = 0; t < CanonicalOpcode::kCount; ++t) {
        names.emplace_back(quarn_bytecode::canonical::name(static_cast<CanonicalOpcode::Tag>(t)));
    }
    EXPECT_EQ(kRegOpInfo[static_cast<std::size_t>(RegOp::General)].starts, "*");
    for (const auto& info : kRegOpInfo) {
        if (info.starts == "*") continue;
        std::string_view words = info.starts;
        while (!words.empty()) {
            const std::size_t end = std::min(words.find(' '), words.size());
            EXPECT_NE(std::find(names.begin(), names.end(), words.substr(0, end)), names.end()) << info.name;
            words.remove_prefix(std::min(end + 1, words.size()));
        }
    }
}

// The check catches a broken form: a register outside the frame, a jump outside the body, a
// span past the end, a form standing at an instruction its row does not name.
TEST(VmRegisterForm, CheckFindsBrokenForms) {
    const auto form = vm_source::first_function_form(
        "fn count(n: int) -> int:\n"
        "    let i = 0\n"
        "    while i < n:\n"
        "        i = i + 1\n"
        "    return i\n"
        "print(count(5))\n");
    ASSERT_TRUE(form.has_value());
    ASSERT_EQ(check_register_form(form->body(), form->code, form->paths), "");
    const std::size_t head = form->first_loop_head();
    ASSERT_EQ(form->code[head].op, RegOp::IntRRJump);
    struct Breakage {
        const char* name;
        void (*apply)(Instr&);
        const char* found;
    };
    const Breakage breakages[] = {
        {"a register outside the frame", [](Instr& i) { i.a = 1000; }, "register outside the frame"},
        {"a jump outside the body", [](Instr& i) { i.c = 1000; }, "jump target outside the body"},
        {"a span past the end", [](Instr& i) { i.span = 200; }, "span outside the body"},
        {"a form at the wrong instruction", [](Instr& i) { i.op = RegOp::Call; }, "Call stands at LOAD_LOCAL"},
    };
    for (const Breakage& b : breakages) {
        std::vector<Instr> code = form->code;
        b.apply(code[head]);
        EXPECT_NE(check_register_form(form->body(), code, form->paths).find(b.found), std::string::npos) << b.name;
    }
}

}  // namespace
