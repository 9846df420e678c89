// Native code gives the values the language gives, program by program:
// - value_semantics: native code keeps the value meaning of structs, enums and arrays: a whole
//   assignment to an aggregate parameter copies the bytes, and an aggregate argument is the value
//   it had when it was evaluated, even when a later argument's call changes its storage; a
//   returned value is the one read at the `return`, even when a deferred block or a drop that
//   runs on the way out changes the local, parameter or global element it was read from (the
//   return_* programs);
// - global_borrows: a borrow of a whole global (an array as a slice, shared or mutable, or a
//   struct) reaches the global's own storage.
// - match_borrows: the bindings of `match borrow mut` (and `match borrow`) are borrows of the
//   payloads of the matched place itself (a local, an array element, a borrowed parameter), so
//   writes through them reach the value; a generic function matches a generic enum (a user enum,
//   Option, Result) by value and in `borrow` mode; `**rr` reaches the innermost cell.
// - built_forms: forms next to the native refusals that build and run: a pointer call result read
//   and written through, and the alternatives the README names beside each refusal.
// - evaluation_order: a store evaluates its value before its place (also when a `?` in the index
//   leaves the function); a legacy `int` taken where a u8, u16 or i32 is expected is converted as
//   a cast converts it; value functions whose bodies never reach their end.
//
// Each program of those folders of tests/data/native defines `qv_result() -> i64` and names the
// result it must give in a line "# expect: N". The program runs on both engines (the value the
// language gives it), as an x86_64-quarn-linux executable and as an i686-quarn-none object linked
// with a `gcc -m32` harness, each native build at O0 and at O1; all six must print N.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

namespace fs = std::filesystem;
using build_test::ProgramRun;

const fs::path kPrograms = fs::path(QUARN_SOURCE_DIR) / "tests/data/native";

// The i686 harness prints the result the way the x86-64 program does.
constexpr std::string_view kHarness = R"(#include <stdio.h>
extern long long qv_result(void);
int main(void) {
    printf("%016llx\n", (unsigned long long)qv_result());
    return 0;
}
)";

// What the x86-64 program adds: a main that writes the result as 16 hexadecimal digits and a line
// feed.
constexpr std::string_view kLinuxMain = R"(
static mut QV_OUT: array[u8, 17] = [48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 10]

fn linux_write_raw() -> i64:
    return linux.write(1, &QV_OUT, 17)

pub fn main() -> i32:
    let h: u64 = qv_result() as u64
    let i: i32 = 15
    while i >= 0:
        let d: u64 = h & 15
        if d < 10:
            QV_OUT[i as usize] = (d + 48) as u8
        else:
            QV_OUT[i as usize] = (d + 87) as u8
        h = h >> 4
        i = i - 1
    if linux_write_raw() != 17:
        return 1
    return 0
)";

struct Program {
    std::string name;
    std::string source;
    std::int64_t expected = 0;
};

std::vector<Program> programs(const std::string& folder) {
    std::vector<Program> found;
    for (const auto& entry : fs::directory_iterator(kPrograms / folder)) {
        if (entry.path().extension() != ".qrn") continue;
        Program program{entry.path().stem().string(), build_test::read_file(entry.path()), 0};
        const auto mark = program.source.find("# expect: ");
        if (mark == std::string::npos) throw std::runtime_error(entry.path().string() + " has no '# expect: ' line");
        program.expected = std::stoll(program.source.substr(mark + 10));
        found.push_back(std::move(program));
    }
    std::sort(found.begin(), found.end(), [](const Program& a, const Program& b) { return a.name < b.name; });
    return found;
}

std::string hex_line(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64 "\n", static_cast<std::uint64_t>(value));
    return text;
}

// The run's standard output, or a description of how it ended otherwise.
std::string outcome(const ProgramRun& run) {
    if (run.status != 0) return "status " + std::to_string(run.status) + " out '" + run.out + "' err '" + run.err + "'";
    return run.out;
}

// Runs an i686 program: natively where this machine can, else under qemu-i386.
std::string run_i686(const fs::path& program) {
    if (auto direct = quarn_test::native::run_program(program, {})) {
        return outcome(ProgramRun{direct->status.exited ? direct->status.code : 128 + direct->status.signal, direct->out,
                                  direct->err});
    }
    auto emulated = build_test::run_program("qemu-i386", "qemu-user", {program.string()});
    return emulated ? outcome(*emulated) : "failed: " + emulated.error();
}

class NativeValueSemantics : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dir_.write("harness.c", kHarness);
        auto compiled = build_test::run_program("gcc", "gcc-multilib", {"-m32", "-c", "-o", "harness.o", "harness.c"},
                                                dir_.root());
        ASSERT_TRUE(compiled) << compiled.error();
        ASSERT_EQ(compiled->status, 0) << compiled->err;
    }

    // What the i686 build at `level` prints.
    std::string i686(const std::string& level) {
        const std::string object = "q" + level + ".o";
        const std::string program = "p32_" + level;
        const ProgramRun built = build_test::quarn({"build", "core.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o",
                                                    object, "--opt-level", level},
                                                   dir_.root());
        if (built.status != 0) return "i686 build failed: " + built.err;
        auto linked = build_test::run_program(
            "gcc", "gcc-multilib", {"-m32", "-no-pie", "-Wl,-z,noexecstack", "-o", program, "harness.o", object}, dir_.root());
        if (!linked) return "failed: " + linked.error();
        if (linked->status != 0) return "gcc -m32 link failed: " + linked->err;
        return run_i686(dir_.root() / program);
    }

    // What the x86-64 program built at `level` prints.
    std::string x86_64(const std::string& level) {
        const std::string program = "p64_" + level;
        const ProgramRun built = build_test::quarn({"build", "linux.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe",
                                                    "-o", program, "--opt-level", level},
                                                   dir_.root());
        if (built.status != 0) return "x86-64 build failed: " + built.err;
        auto ran = quarn_test::native::run_program(dir_.root() / program, {});
        if (!ran) return "failed: " + ran.error();
        return outcome(ProgramRun{ran->status.exited ? ran->status.code : 128 + ran->status.signal, ran->out, ran->err});
    }

    // What an engine prints for the program (decimal).
    std::string engine(bool vm) {
        std::vector<std::string> words{"run"};
        if (vm) words.push_back("--vm");
        words.push_back("engine.qrn");
        return outcome(build_test::quarn(words, dir_.root()));
    }

    test_support::TempDir dir_{"quarn-value-semantics"};
};

TEST_P(NativeValueSemantics, EveryProgramGivesItsValueOnTheEnginesAndBothTargetsAtBothLevels) {
    const auto list = programs(GetParam());
    ASSERT_FALSE(list.empty());
    for (const Program& program : list) {
        SCOPED_TRACE(program.name);
        dir_.write("core.qrn", program.source);
        dir_.write("linux.qrn", program.source + std::string(kLinuxMain));
        dir_.write("engine.qrn", program.source + "\nprint(qv_result())\n");
        const std::string decimal = std::to_string(program.expected) + "\n";
        EXPECT_EQ(engine(false), decimal) << "tree interpreter";
        EXPECT_EQ(engine(true), decimal) << "VM";
        const std::string hex = hex_line(program.expected);
        for (const std::string level : {"0", "1"}) {
            EXPECT_EQ(x86_64(level), hex) << "x86-64 O" << level;
            EXPECT_EQ(i686(level), hex) << "i686 O" << level;
        }
    }
}

// `quarnc check-portable` accepts every program, except one with a line "# portable check: CODE",
// which it refuses with that code (indexing is outside the portable subset).
TEST_P(NativeValueSemantics, ProgramsPassThePortableCheckUnlessMarked) {
    const auto list = programs(GetParam());
    ASSERT_FALSE(list.empty());
    for (const Program& program : list) {
        SCOPED_TRACE(program.name);
        dir_.write("core.qrn", program.source);
        const auto checked = quarn_test::run_quarn({"check-portable", "core.qrn"}, {}, dir_.root(), {}, "quarnc");
        const auto mark = program.source.find("# portable check: ");
        if (mark == std::string::npos) {
            EXPECT_TRUE(checked.status.exited && checked.status.code == 0) << checked.err.bytes;
            EXPECT_NE(checked.out.bytes.find("QUARN STRICT PORTABLE: PASS"), std::string::npos) << checked.out.bytes;
        } else {
            const std::string code = program.source.substr(mark + 18, program.source.find(' ', mark + 18) - (mark + 18));
            EXPECT_FALSE(checked.status.exited && checked.status.code == 0);
            EXPECT_NE(checked.err.bytes.find(code), std::string::npos) << checked.err.bytes;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, NativeValueSemantics,
                         ::testing::Values("value_semantics", "global_borrows", "match_borrows", "built_forms",
                                           "evaluation_order"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
