// 64-bit indices into arrays and slices, called from C on both native targets at both
// optimisation levels: an i686 object linked with a `gcc -m32` harness (run natively, or under
// qemu-i386 where this machine cannot run 32-bit programs) and an x86-64 object linked with a
// `gcc` harness. An index is checked at its full width: on i686 a slice index past 2^32 traps as it
// does on x86-64 instead of reading the element its low word names, and an array index whose high
// word is not the extension of its low word traps instead of being truncated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

namespace fs = std::filesystem;
using build_test::ProgramRun;

constexpr std::string_view kIndexing = R"(fn get(s: slice[i32], i: u64) -> i32:
    return s[i]

fn get_signed(s: slice[i32], i: i64) -> i32:
    return s[i]

fn put(s: mut_slice[i32], i: u64, v: i32) -> i32:
    s[i] = v
    return 0

pub extern "C" fn q_array_read(i: i64) -> i64:
    let a: array[i64, 4] = [10, 11, 12, 13]
    return a[i]

pub extern "C" fn q_array_mod(k: i64) -> i64:
    let a: array[i64, 2] = [20, 21]
    return a[k % 2]

pub extern "C" fn q_array_write(i: u64, v: i32) -> i32:
    let a: array[i32, 4] = [1, 2, 3, 4]
    a[i] = v
    return a[0] * 1000 + a[1] * 100 + a[2] * 10 + a[3]

pub extern "C" fn q_slice_read(i: u64) -> i32:
    let a: array[i32, 4] = [30, 31, 32, 33]
    return get(borrow a, i)

pub extern "C" fn q_slice_read_signed(i: i64) -> i32:
    let a: array[i32, 4] = [30, 31, 32, 33]
    return get_signed(borrow a, i)

pub extern "C" fn q_slice_write(i: u64, v: i32) -> i32:
    let a: array[i32, 4] = [1, 2, 3, 4]
    put(borrow mut a, i, v)
    return a[0] * 1000 + a[1] * 100 + a[2] * 10 + a[3]
)";

// `harness FUNCTION INDEX VALUE` prints what the function returned.
constexpr std::string_view kHarness = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
long long q_array_read(long long);
long long q_array_mod(long long);
int q_array_write(unsigned long long, int);
int q_slice_read(unsigned long long);
int q_slice_read_signed(long long);
int q_slice_write(unsigned long long, int);
int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const char* f = argv[1];
    unsigned long long i = strtoull(argv[2], 0, 0);
    int v = (int)strtol(argv[3], 0, 0);
    long long r;
    if (!strcmp(f, "array_read")) r = q_array_read((long long)i);
    else if (!strcmp(f, "array_mod")) r = q_array_mod((long long)i);
    else if (!strcmp(f, "array_write")) r = q_array_write(i, v);
    else if (!strcmp(f, "slice_read")) r = q_slice_read(i);
    else if (!strcmp(f, "slice_read_signed")) r = q_slice_read_signed((long long)i);
    else if (!strcmp(f, "slice_write")) r = q_slice_write(i, v);
    else return 3;
    printf("%lld\n", r);
    return 0;
}
)";

constexpr std::string_view kTrap = "trap";

struct Case {
    std::string_view function;
    std::string_view index;
    std::string_view value;
    std::string_view expected;  // the printed result, or kTrap
    bool i686_only = false;     // x86-64 does not bound array indices: what it reads there is undefined
};

const Case kCases[] = {
    {"array_read", "0", "0", "10"},
    {"array_read", "3", "0", "13"},
    {"array_read", "0x100000002", "0", kTrap, true},
    {"array_read", "-4294967296", "0", kTrap, true},
    {"array_mod", "7", "0", "21"},
    {"array_mod", "0x100000004", "0", "20"},
    {"array_write", "1", "9", "1934"},
    {"array_write", "0x100000001", "9", kTrap, true},
    {"slice_read", "2", "0", "32"},
    {"slice_read", "4", "0", kTrap},
    {"slice_read", "0x100000002", "0", kTrap},
    {"slice_read", "0xFFFFFFFF00000000", "0", kTrap},
    {"slice_read_signed", "3", "0", "33"},
    {"slice_read_signed", "-1", "0", kTrap},
    {"slice_read_signed", "-4294967294", "0", kTrap},
    {"slice_write", "2", "7", "1274"},
    {"slice_write", "0x100000002", "7", kTrap},
    {"slice_write", "4", "7", kTrap},
};

// Runs an i686 program: natively where this machine can, else under qemu-i386.
std::expected<ProgramRun, std::string> run_i686(const fs::path& program, std::vector<std::string> args) {
    auto direct = quarn_test::native::run_program(program, args);
    if (direct) {
        return ProgramRun{direct->status.exited ? direct->status.code : 128 + direct->status.signal, direct->out,
                          direct->err};
    }
    args.insert(args.begin(), program.string());
    return build_test::run_program("qemu-i386", "qemu-user", std::move(args));
}

std::expected<ProgramRun, std::string> run_x86_64(const fs::path& program, std::vector<std::string> args) {
    auto ran = quarn_test::native::run_program(program, std::move(args));
    if (!ran) return std::unexpected(ran.error());
    return ProgramRun{ran->status.exited ? ran->status.code : 128 + ran->status.signal, ran->out, ran->err};
}

TEST(NativeWideIndex, SixtyFourBitIndicesAreCheckedAtTheirFullWidth) {
    build_test::TempDir dir("quarn-wide-index");
    dir.write("indexing.qrn", kIndexing);
    dir.write("harness.c", kHarness);
    struct Target {
        std::string_view triple;
        std::vector<std::string> gcc_flags;
        bool i686;
    };
    const Target targets[] = {{"i686-quarn-none", {"-m32"}, true}, {"x86_64-quarn-linux", {}, false}};
    for (const Target& target : targets) {
        for (const std::string level : {"0", "1"}) {
            SCOPED_TRACE(std::string(target.triple) + " O" + level);
            const std::string object = std::string(target.i686 ? "i686" : "x86_64") + "_" + level + ".o";
            const std::string program = std::string(target.i686 ? "p32_" : "p64_") + level;
            const ProgramRun built = build_test::quarn({"build", "indexing.qrn", "--target", std::string(target.triple),
                                                        "--emit", "obj", "-o", object, "--opt-level", level},
                                                       dir.root());
            ASSERT_EQ(built.status, 0) << built.err;
            std::vector<std::string> gcc = target.gcc_flags;
            gcc.insert(gcc.end(), {"-no-pie", "-Wl,-z,noexecstack", "-o", program, "harness.c", object});
            auto linked = build_test::run_program("gcc", target.i686 ? "gcc-multilib" : "gcc", gcc, dir.root());
            ASSERT_TRUE(linked) << linked.error();
            ASSERT_EQ(linked->status, 0) << linked->err;
            for (const Case& c : kCases) {
                if (c.i686_only && !target.i686) continue;
                SCOPED_TRACE(std::string(c.function) + " " + std::string(c.index) + " " + std::string(c.value));
                std::vector<std::string> args{std::string(c.function), std::string(c.index), std::string(c.value)};
                auto ran = target.i686 ? run_i686(dir.root() / program, args) : run_x86_64(dir.root() / program, args);
                ASSERT_TRUE(ran) << ran.error();
                if (c.expected == kTrap) {
                    // Ended by the trap: neither a normal exit nor anything printed.
                    EXPECT_GE(ran->status, 128) << "status " << ran->status << " printed '" << ran->out << "'";
                    EXPECT_EQ(ran->out, "");
                } else {
                    EXPECT_EQ(ran->status, 0) << ran->err;
                    EXPECT_EQ(ran->out, std::string(c.expected) + "\n");
                }
            }
        }
    }
}

}  // namespace
