// Differential runs of the native back ends on generated programs (native_program_generator.hpp).
//
// Each program is built four ways: for i686-quarn-none as an object linked with a small
// `gcc -m32` harness and run (natively, or under qemu-i386 where this machine cannot run 32-bit
// programs), and for x86_64-quarn-linux as a program run here, each at O0 and O1. The four
// printed checksums must be equal. Every function of every program is also allocated in-process
// as both code generators allocate it, and no value stored on entry (a parameter or the hidden
// result) may share a location with another entry value, or with a value written before its
// last use.
//
// The suite runs a few programs from a fixed seed; QUARN_DIFFERENTIAL_SEED and
// QUARN_DIFFERENTIAL_COUNT choose others (scripts/native_differential.sh runs long series).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "native_program_generator.hpp"
#include "quarn_codegen/i686/selector.hpp"
#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_native/opt/legalize.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace nm = quarn_native::native_mir;
namespace target = quarn_native::target;
using build_test::ProgramRun;

constexpr std::uint64_t kDefaultSeed = 20261215;
constexpr std::uint64_t kDefaultCount = 20;

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The i686 harness: prints the checksum the way the x86-64 program does.
constexpr std::string_view kHarness = R"(#include <stdio.h>
extern long long qd_checksum(void);
int main(void) {
    printf("%016llx\n", (unsigned long long)qd_checksum());
    return 0;
}
)";

// What the x86-64 program adds: a main that writes the checksum as 16 hexadecimal digits and a
// line feed.
constexpr std::string_view kLinuxMain = R"(
static mut QD_OUT: array[u8, 17] = [48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 10]

fn qd_linux_write_raw() -> i64:
    return linux.write(1, &QD_OUT, 17)

pub fn main() -> i32:
    let h: u64 = qd_checksum() as u64
    let i: i32 = 15
    while i >= 0:
        let d: u64 = h & 15
        if d < 10:
            QD_OUT[i as usize] = (d + 48) as u8
        else:
            QD_OUT[i as usize] = (d + 87) as u8
        h = h >> 4
        i = i - 1
    if qd_linux_write_raw() != 17:
        return 1
    return 0
)";

std::string level_word(nm::NativeOptimizationLevel level) { return level == nm::NativeOptimizationLevel::O0 ? "0" : "1"; }

// The run's standard output, or a description of how it ended otherwise.
std::string outcome(const ProgramRun& run) {
    if (run.status != 0) return "status " + std::to_string(run.status) + " out '" + run.out + "' err '" + run.err + "'";
    return run.out;
}

ProgramRun quarn_build(const fs::path& dir, const std::vector<std::string>& words) {
    std::vector<std::string> all{"build"};
    all.insert(all.end(), words.begin(), words.end());
    return build_test::quarn(all, dir);
}

// Runs an i686 program: natively where this machine can, else under qemu-i386.
std::expected<ProgramRun, std::string> run_i686(const fs::path& program) {
    auto direct = quarn_test::native::run_program(program, {});
    if (direct) {
        return ProgramRun{direct->status.exited ? direct->status.code : 128 + direct->status.signal, direct->out,
                          direct->err};
    }
    return build_test::run_program("qemu-i386", "qemu-user", {program.string()});
}

// The printed checksum of the i686 build at `level`, or how it failed.
std::expected<std::string, std::string> i686_result(const fs::path& dir, nm::NativeOptimizationLevel level) {
    const std::string object = "q" + level_word(level) + ".o";
    const std::string program = "p32_" + level_word(level);
    const ProgramRun built = quarn_build(dir, {"core.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", object,
                                              "--opt-level", level_word(level)});
    if (built.status != 0) return std::unexpected("i686 build failed: " + built.err);
    auto linked = build_test::run_program("gcc", "gcc-multilib",
                                          {"-m32", "-no-pie", "-Wl,-z,noexecstack", "-o", program, "harness.o", object}, dir);
    if (!linked) return std::unexpected(linked.error());
    if (linked->status != 0) return std::unexpected("gcc -m32 link failed: " + linked->err);
    auto ran = run_i686(dir / program);
    if (!ran) return std::unexpected(ran.error());
    return outcome(*ran);
}

// The printed checksum of the x86-64 program at `level`, or how it failed.
std::expected<std::string, std::string> x86_64_result(const fs::path& dir, nm::NativeOptimizationLevel level) {
    const std::string program = "p64_" + level_word(level);
    const ProgramRun built = quarn_build(dir, {"linux.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o",
                                              program, "--opt-level", level_word(level)});
    if (built.status != 0) return std::unexpected("x86-64 build failed: " + built.err);
    auto ran = quarn_test::native::run_program(dir / program, {});
    if (!ran) return std::unexpected(ran.error());
    return outcome(ProgramRun{ran->status.exited ? ran->status.code : 128 + ran->status.signal, ran->out, ran->err});
}

// The values a function stores on entry (its parameters and hidden result) whose locations
// another value overwrites while they are needed: another entry value in the same place, or a
// value defined at a position before the entry value's last use. One line per clash, empty when
// there is none.
std::string entry_clashes(const nm::NativeMirFunction& function, const nm::RegisterAllocation& allocation) {
    std::set<nm::VirtualRegister> entry(function.params.begin(), function.params.end());
    if (function.hidden_result) entry.insert(*function.hidden_result);
    std::map<nm::VirtualRegister, nm::LiveInterval> intervals;
    for (const auto& interval : nm::live_intervals(function, nm::block_liveness(function.blocks))) {
        intervals.emplace(interval.reg, interval);
    }
    // The places (registers and slots) of every located value.
    const auto places = [](const nm::RegisterLocation& location) {
        std::vector<std::string> found;
        if (const auto* r = location.get_if<nm::RegisterLocation::Register>()) found.push_back("r" + std::to_string(r->reg));
        if (const auto* p = location.get_if<nm::RegisterLocation::Pair>()) {
            found.push_back("r" + std::to_string(p->low));
            found.push_back("r" + std::to_string(p->high));
        }
        if (const auto* s = location.get_if<nm::RegisterLocation::Stack>()) found.push_back("slot " + std::to_string(s->slot));
        return found;
    };
    std::map<std::string, std::vector<nm::VirtualRegister>> holders;
    for (const auto& [reg, location] : allocation.locations) {
        for (const auto& place : places(location)) holders[place].push_back(reg);
    }
    std::string clashes;
    for (const auto& [place, regs] : holders) {
        for (const auto first : regs) {
            if (!entry.contains(first)) continue;
            for (const auto other : regs) {
                if (other == first || (entry.contains(other) && other < first)) continue;
                const bool overwritten = entry.contains(other) || intervals.at(other).start < intervals.at(first).end;
                if (overwritten) {
                    clashes += function.name + ": v" + std::to_string(first.value) + " and v" +
                               std::to_string(other.value) + " share " + place + "\n";
                }
            }
        }
    }
    return clashes;
}

// Every function of `source` allocated as the code generator for `triple` allocates it at `level`;
// the clashes of all of them.
std::expected<std::string, std::string> program_clashes(const fs::path& source, std::string_view triple,
                                                        nm::NativeOptimizationLevel level) {
    const auto spec = target::parse_target(triple);
    if (!spec) return std::unexpected("unknown target " + std::string(triple));
    auto project = build_test::analyse(source, spec->profile, spec->layout);
    if (!project) return std::unexpected(project.error());
    nm::NativeMirProject native = std::move(project->native);
    const bool x86_64 = spec->machine == target::MachineTarget::X86_64;
    if (x86_64) {
        if (auto r = nm::legalize_project(native, *spec); !r) return std::unexpected(r.error().message);
    }
    if (auto r = nm::optimize(native, level); !r) return std::unexpected(r.error().message);
    std::string clashes;
    for (const auto& function : native.functions) {
        const nm::RegisterPolicy policy = x86_64 ? quarn_native::native_select_x86_64::register_policy_for(function, *spec)
                                                 : quarn_native::native_select_i686::quarn32_register_policy();
        auto allocation = nm::allocate_registers(function, policy, level);
        if (!allocation) return std::unexpected(allocation.error().message);
        clashes += entry_clashes(function, *allocation);
    }
    return clashes;
}

TEST(NativeDifferential, GeneratorIsDeterministicAndVaried) {
    EXPECT_EQ(native_generator::generate_program(5), native_generator::generate_program(5));
    EXPECT_NE(native_generator::generate_program(5), native_generator::generate_program(6));
    // Across a few seeds the programs use what the back ends must get right.
    std::string all;
    for (std::uint64_t seed = 0; seed < 8; ++seed) all += native_generator::generate_program(seed);
    for (const char* feature : {": i8", ": i16", ": i32", ": i64", ": u8", ": u16", ": u32", ": u64", "struct ", "enum ",
                                "match ", "while ", "break", "array[", "p5: ", "as i64))]", "as u64))]",
                                "defer [borrow mut ", "defer []:", "= QG(k="}) {
        EXPECT_NE(all.find(feature), std::string::npos) << feature;
    }
}

TEST(NativeDifferential, I686AndX86_64AgreeAtBothLevels) {
    const std::uint64_t seed = environment_number("QUARN_DIFFERENTIAL_SEED", kDefaultSeed);
    const std::uint64_t count = environment_number("QUARN_DIFFERENTIAL_COUNT", kDefaultCount);
    build_test::TempDir dir("quarn-differential");
    dir.write("harness.c", kHarness);
    auto compiled = build_test::run_program("gcc", "gcc-multilib", {"-m32", "-c", "-o", "harness.o", "harness.c"}, dir.root());
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_EQ(compiled->status, 0) << compiled->err;

    // Every failure is reported and the series goes on, so that a long run shows them all.
    std::uint64_t failed = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        const std::uint64_t program_seed = seed + n;
        SCOPED_TRACE("program seed " + std::to_string(program_seed));
        const std::string core = native_generator::generate_program(program_seed);
        dir.write("core.qrn", core);
        dir.write("linux.qrn", core + std::string(kLinuxMain));

        std::string problems;
        std::map<std::string, std::string> results;
        for (const auto level : {nm::NativeOptimizationLevel::O0, nm::NativeOptimizationLevel::O1}) {
            const std::string name(nm::name(level));
            auto i686 = i686_result(dir.root(), level);
            results["i686 " + name] = i686 ? *i686 : "failed: " + i686.error() + "\n";
            auto x64 = x86_64_result(dir.root(), level);
            results["x86-64 " + name] = x64 ? *x64 : "failed: " + x64.error() + "\n";

            for (const auto triple : {"i686-quarn-none", "x86_64-quarn-linux"}) {
                auto clashes = program_clashes(dir / (triple[0] == 'i' ? "core.qrn" : "linux.qrn"), triple, level);
                if (!clashes) {
                    problems += std::string(triple) + " " + name + " allocation failed: " + clashes.error() + "\n";
                } else if (!clashes->empty()) {
                    problems += std::string(triple) + " " + name + " entry values share a location:\n" + *clashes;
                }
            }
        }
        const std::string& expected = results.begin()->second;
        bool same = expected.size() == 17;
        for (const auto& [build, printed] : results) same = same && printed == expected;
        if (!same) {
            problems += "the four builds disagree:\n";
            for (const auto& [build, printed] : results) problems += build + ": " + printed;
        }
        if (!problems.empty()) {
            ++failed;
            ADD_FAILURE() << problems << "\n" << core;
        }
    }
    std::cout << "native differential: seed " << seed << ", " << count << " programs, " << failed << " failed\n";
}

}  // namespace
