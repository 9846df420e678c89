// Parameters that are never read beside ones that are, so many that some live in stack slots:
// every parameter keeps a location of its own through the entry code at both optimisation levels.
// i686 kernels boot under qemu-system-i386 and write what they picked to the debug console; an
// x86-64 C function with more parameters than the allocator has registers is called from C here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

using build_test::ProgramRun;
using build_test::quarn;

// Writes the fourth of five parameters.
constexpr std::string_view kPickFourth = R"(fn pick4(p0: i32, p1: i32, p2: i32, p3: i32, p4: i32) -> i32:
    return p3
pub fn kernel_main(magic: u32, info: usize) -> u32:
    let r: i32 = pick4(1, 2, 3, 4, 5)
    native.io_out8(233, (r + 48) as u8)
    native.io_out8(244, 0)
    return 0
)";

// Six parameters with 64-bit ones among them; one digit per function.
constexpr std::string_view kPickMany = R"(fn pick_last(p0: i32, p1: i32, p2: i32, p3: i32, p4: i32, p5: i32) -> i32:
    return p5
fn pick_wide(p0: i64, p1: i32, p2: i64, p3: i32, p4: i64, p5: i32) -> i64:
    return p2
fn pick_pair(p0: i32, p1: i32, p2: i32, p3: i32, p4: i64, p5: i32) -> i32:
    return p3 - (p4 as i32)
fn pick_first(p0: u8, p1: i16, p2: i32, p3: i64, p4: u32, p5: i8) -> u8:
    return p0
pub fn kernel_main(magic: u32, info: usize) -> u32:
    native.io_out8(233, (pick_last(1, 2, 3, 4, 5, 6) + 48) as u8)
    native.io_out8(233, (pick_wide(1, 2, 7, 4, 5, 6) + 48) as u8)
    native.io_out8(233, (pick_pair(1, 2, 3, 9, 1, 6) + 48) as u8)
    native.io_out8(233, pick_first(51, 2, 3, 4, 5, 6))
    native.io_out8(244, 0)
    return 0
)";

// A constant defined by the first instruction and never read, beside by-value struct and enum
// parameters read later: the constant must not be written over the enum's address.
constexpr std::string_view kConstantBesideAggregates = R"(struct Pair:
    a: u32
    b: i32

enum Choice:
    One(u32)
    Two(u64, i32)
    Neither

fn pick(p0: i32, p1: Pair, p2: Choice, p3: u8, p4: u64) -> i32:
    let kept: i32 = 5
    match p2:
        case Choice.One(m):
            kept = kept
            return (m as i32) + (p3 as i32) - p1.b
        case _:
            kept = kept * kept
    return 0
pub fn kernel_main(magic: u32, info: usize) -> u32:
    let r: i32 = pick(8, Pair(a=1, b=2), Choice.One(5), 57, 3)
    native.io_out8(233, r as u8)
    native.io_out8(244, 0)
    return 0
)";

TEST(ParameterLocations, I686KernelsWriteThePickedParameters) {
    struct Case {
        std::string_view name;
        std::string_view source;
        std::string written;
    };
    const Case cases[] = {
        {"fourth of five", kPickFourth, "4"},
        {"six with 64-bit ones", kPickMany, "6783"},
        {"constant beside aggregates", kConstantBesideAggregates, "<"},
    };
    for (const auto& c : cases) {
        for (const std::string level : {"0", "1"}) {
            SCOPED_TRACE(std::string(c.name) + " at O" + level);
            build_test::TempDir dir("quarn-parameter-slots");
            dir.write("kernel.qrn", c.source);
            const ProgramRun built = quarn({"build", "kernel.qrn", "--target", "i686-quarn-none", "--emit", "elf", "-o",
                                            "k.elf", "--opt-level", level},
                                           dir.root());
            ASSERT_EQ(built.status, 0) << built.err;
            const auto boot = build_test::boot_i686_kernel(dir / "k.elf", dir / "debug.txt");
            ASSERT_TRUE(boot) << boot.error();
            // A write of 0 to the exit device ends QEMU with status 1.
            EXPECT_EQ(boot->status, 1) << boot->err;
            EXPECT_EQ(build_test::read_file(dir / "debug.txt"), c.written);
        }
    }
}

// A C function of eleven parameters, the first read after the entry and the ten others never:
// with nine allocatable registers the last is spilled, and the first, read at position 1, must not
// share its slot. A C program calls it with the System V convention and prints the result.
constexpr std::string_view kPickAmongEleven = R"(pub extern "C" fn pick(x: i64, b0: i64, b1: i64, b2: i64, b3: i64, b4: i64, b5: i64, b6: i64, b7: i64, b8: i64, b9: i64) -> i64:
    let y: i64 = x * 3
    return y - (x + x)
)";

constexpr std::string_view kPickCaller = R"(#include <stdio.h>
long long pick(long long, long long, long long, long long, long long, long long, long long, long long, long long,
               long long, long long);
int main(void) {
    printf("%lld\n", pick(4, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19));
    return 0;
}
)";

TEST(ParameterLocations, X86_64CFunctionCalledFromCReturnsItsFirstParameter) {
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("O" + level);
        build_test::TempDir dir("quarn-parameter-slots");
        dir.write("pick.qrn", kPickAmongEleven);
        dir.write("main.c", kPickCaller);
        const ProgramRun built = quarn({"build", "pick.qrn", "--target", "x86_64-quarn-linux", "--emit", "obj", "-o",
                                        "pick.o", "--opt-level", level},
                                       dir.root());
        ASSERT_EQ(built.status, 0) << built.err;
        auto linked = build_test::run_program("gcc", "gcc", {"-no-pie", "-Wl,-z,noexecstack", "-o", "pick", "main.c", "pick.o"},
                                              dir.root());
        ASSERT_TRUE(linked) << linked.error();
        ASSERT_EQ(linked->status, 0) << linked->err;
        auto ran = quarn_test::native::run_program(dir / "pick", {});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(ran->status.success()) << ran->status.text();
        EXPECT_EQ(ran->out, "4\n");
    }
}

}  // namespace
