// Deferred blocks run by several exits, in native code.
//
// The programs of tests/data/native/deferred_exits define `run_all` and write through `emit`:
//   loops              deferred blocks nested in loops inside deferred blocks, three levels,
//                      each run by `break`, `continue` and its block's end; two deferred blocks
//                      of one loop body;
//   returns            returns with a value from several depths past drops and deferred blocks
//                      that change the returned local; a struct returned from several exits,
//                      also from a loop;
//   closures_generics  deferred blocks with several exits in a closure's body and in the
//                      instances of a generic function; a closure passed by value released at
//                      each return of the callee, after its deferred blocks.
// Both engines (`quarn run`, `quarn run --vm`), an x86-64 Linux program and an i686 object linked
// with a `gcc -m32` harness, each native build at O0 and O1, must write the lines of the
// program's `.out` file.
//
// A body is lowered once per function however many exits run it: in a nest of deferred blocks
// two to a level (a loop's `break` and its body's end), each body's code is in the native MIR
// once, the MIR grows by the same amount with each level, and the checker and the optimiser take
// it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "tests/common/build_command_tools.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/quarn_native/lower/lower_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace mir = quarn_native::native_mir;
using quarn_hir::Profile;

// The i686 program calls the harness's `qd_emit`, which prints the number on a line.
constexpr const char* kI686Emit = R"(extern "C" fn qd_emit(v: i64)

fn emit(v: i64):
    qd_emit(v)

)";

constexpr const char* kI686Harness = R"(#include <stdio.h>
extern long long qd_run_all(void);
void qd_emit(long long v) { printf("%lld\n", v); }
int main(void) {
    qd_run_all();
    return 0;
}
)";

// What a run wrote, or how it ended otherwise.
std::string written(const build_test::ProgramRun& run) {
    if (run.status != 0) return "status " + std::to_string(run.status) + "\n" + run.out + run.err;
    return run.out;
}

// The i686 build of `core.qrn` in `dir` at `level`, linked with the harness object and run
// (natively where this machine can, else under qemu-i386).
std::string run_i686(const test_support::TempDir& dir, int level) {
    const std::string object = "q" + std::to_string(level) + ".o";
    const std::string program = "p32_" + std::to_string(level);
    const auto built = build_test::quarn({"build", "core.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o",
                                          object, "--opt-level", std::to_string(level)},
                                         dir.root());
    if (built.status != 0) return "i686 build failed: " + built.err;
    auto linked = build_test::run_program(
        "gcc", "gcc-multilib", {"-m32", "-no-pie", "-Wl,-z,noexecstack", "-o", program, "harness.o", object}, dir.root());
    if (!linked) return linked.error();
    if (linked->status != 0) return "gcc -m32 link failed: " + linked->err;
    if (auto direct = quarn_test::native::run_program(dir / program, {})) {
        return written(build_test::ProgramRun{direct->status.exited ? direct->status.code : 128 + direct->status.signal,
                                              direct->out, direct->err});
    }
    auto emulated = build_test::run_program("qemu-i386", "qemu-user", {(dir / program).string()});
    return emulated ? written(*emulated) : emulated.error();
}

TEST(NativeDeferredExits, EveryRouteWritesTheProgramsLines) {
    using namespace quarn_test::differential;
    const fs::path data = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / "deferred_exits";
    const test_support::TempDir dir("quarn-deferred-exits");
    dir.write("harness.c", kI686Harness);
    auto compiled = build_test::run_program("gcc", "gcc-multilib", {"-m32", "-c", "-o", "harness.o", "harness.c"},
                                            dir.root());
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_EQ(compiled->status, 0) << compiled->err;

    for (const std::string name : {"loops", "returns", "closures_generics"}) {
        SCOPED_TRACE(name);
        const std::string body = quarn_test::read_fixture(data / (name + ".qrn"));
        const std::string expected = quarn_test::read_fixture(data / (name + ".out"));
        ASSERT_FALSE(expected.empty());
        const fs::path engine = dir.write("engine.qrn", kEngineEmit + body + "run_all()\n");
        const fs::path native =
            dir.write("native.qrn", kNativeEmit + body + "pub fn main() -> i32:\n    run_all()\n    return 0\n");
        dir.write("core.qrn", kI686Emit + body + "pub fn qd_run_all() -> i64:\n    run_all()\n    return 0\n");
        for (const bool vm : {false, true}) {
            const Outcome run = run_engine(engine, vm);
            EXPECT_EQ(run.failure, "") << (vm ? "vm" : "tree");
            EXPECT_EQ(run.out, expected) << (vm ? "vm" : "tree");
        }
        for (const int level : {0, 1}) {
            const Outcome run = run_native(native, dir.root(), level);
            EXPECT_EQ(run.failure, "") << "x86-64 O" << level;
            EXPECT_EQ(run.out, expected) << "x86-64 O" << level;
            EXPECT_EQ(run_i686(dir, level), expected) << "i686 O" << level;
        }
    }
}

// `levels` deferred blocks, each in a loop inside the previous one's body and run by two exits of
// that loop's body: its `break` and its end. Level k adds 1000 + k to `hits`, a number no other
// code has.
std::string two_exit_nest(int levels) {
    std::string text = "static mut hits: i64 = 0\n\npub fn nest() -> i64:\n";
    for (int k = 0; k < levels; ++k) {
        const std::string loop(static_cast<std::size_t>(4 * (2 * k + 1)), ' ');
        text += loop + "while hits < 100:\n";
        text += loop + "    defer []:\n";
        text += loop + "        hits = hits + " + std::to_string(1000 + k) + "\n";
    }
    for (int k = levels; k-- > 0;) {
        const std::string loop(static_cast<std::size_t>(4 * (2 * k + 1)), ' ');
        text += loop + "    if hits > 50:\n" + loop + "        break\n";
    }
    return text + "    return hits\n";
}

std::size_t instruction_count(const mir::NativeMirFunction& function) {
    std::size_t count = 0;
    for (const auto& block : function.blocks) count += block.instructions.size();
    return count;
}

// How many instructions name `value`: constants, and operands of arithmetic (where the optimiser
// folds constants).
std::size_t mentions_of(const mir::NativeMirFunction& function, std::uint64_t value) {
    const auto is_value = [&](const mir::NativeValue& operand) {
        const auto* immediate = operand.get_if<mir::NativeValue::Immediate>();
        return immediate != nullptr && immediate->value == value;
    };
    std::size_t count = 0;
    for (const auto& block : function.blocks) {
        for (const auto& inst : block.instructions) {
            if (const auto* constant = inst.inst.get_if<mir::NativeMirInst::Const>()) {
                count += constant->value == value ? 1 : 0;
            } else if (const auto* binary = inst.inst.get_if<mir::NativeMirInst::Binary>()) {
                count += (is_value(binary->left) ? 1 : 0) + (is_value(binary->right) ? 1 : 0);
            }
        }
    }
    return count;
}

TEST(NativeDeferredExits, EachBodyIsLoweredOnceAndTheCodeGrowsLinearlyWithTheDepth) {
    std::vector<std::size_t> sizes;
    for (const int levels : {3, 6, 12}) {
        SCOPED_TRACE(levels);
        for (const std::uint32_t width : {8u, 4u}) {
            SCOPED_TRACE(width);
            auto project = quarn_test::lower_source(two_exit_nest(levels),
                                                    width == 8 ? Profile::X86_64Linux : Profile::I686None, width);
            ASSERT_TRUE(project.has_value()) << project.error();
            const mir::NativeMirFunction* nest = quarn_test::function_named(*project, "nest");
            ASSERT_NE(nest, nullptr);
            for (int k = 0; k < levels; ++k) EXPECT_EQ(mentions_of(*nest, 1000 + k), 1u) << "level " << k;
            if (width == 8) sizes.push_back(instruction_count(*nest));
            ASSERT_TRUE(project->validate().has_value());
            ASSERT_TRUE(project->optimize(mir::NativeOptimizationLevel::O1).has_value());
            const mir::NativeMirFunction* optimized = quarn_test::function_named(*project, "nest");
            ASSERT_NE(optimized, nullptr);
            for (int k = 0; k < levels; ++k) EXPECT_EQ(mentions_of(*optimized, 1000 + k), 1u) << "O1 level " << k;
        }
    }
    ASSERT_EQ(sizes.size(), 3u);
    // Every level adds the same code: twice the levels, twice the growth.
    EXPECT_GT(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[2] - sizes[1], 2 * (sizes[1] - sizes[0]));
}

}  // namespace
