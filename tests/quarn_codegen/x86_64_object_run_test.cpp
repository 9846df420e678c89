// Source programs all the way to a running x86-64 Linux process: analysis for the Linux profile,
// lowering, selection into an ELF64 object at O0 and O1, readelf on the object, a static link by
// ld.lld behind a start stub from the GNU assembler, and a run on this machine.
#include <gtest/gtest.h>

#include "tests/common/x64drv_x86_64_pipeline.hpp"

namespace {

using x64drv_test::nm::NativeOptimizationLevel;

struct Program {
    const char* name;
    std::string_view source;
    int exit_code;
    std::string_view output;
};

constexpr std::string_view kFib = R"(fn fib(n: i64) -> i64:
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)

pub fn main() -> i32:
    return fib(10) as i32
)";

constexpr std::string_view kLoop = R"(pub fn main() -> i32:
    let sum: i32 = 0
    let i: i32 = 0
    while i < 12:
        i = i + 1
        if i % 3 == 0:
            continue
        sum = sum + i
    return sum
)";

constexpr std::string_view kStruct = R"(struct Pair:
    a: i64
    b: i64
    c: i32

fn swap(p: Pair, bias: i64) -> Pair:
    return Pair(a=p.b + bias, b=p.a, c=p.c * 2)

pub fn main() -> i32:
    let p = swap(Pair(a=3, b=40, c=5), 100)
    return (p.a - p.b + (p.c as i64)) as i32
)";

constexpr std::string_view kClosure = R"(fn apply(f: closure(i32) -> i32, x: i32) -> i32:
    return f(x)

pub fn main() -> i32:
    let base: i32 = 10
    let add_base = fn[borrow base](x: i32) -> i32:
        return x + base
    return add_base(20) + apply(add_base, 2)
)";

// A string literal is no pointer-sized scalar to the analysis, so the bytes live in a static.
constexpr std::string_view kWrite = R"(static mut HELLO: array[u8, 6] = [104, 101, 108, 108, 111, 10]

fn linux_write_raw() -> i64:
    return linux.write(1, &HELLO, 6)

pub fn main() -> i32:
    return linux_write_raw() as i32
)";

constexpr std::string_view kExit = R"(fn linux_exit_raw(code: i32):
    linux.exit(code)

pub fn main() -> i32:
    linux_exit_raw(7)
    return 1
)";

TEST(X86_64ObjectRun, ProgramsRunAtBothLevels) {
    const std::vector<Program> programs = {
        {"fib", kFib, 55, ""},
        {"loop", kLoop, 1 + 2 + 4 + 5 + 7 + 8 + 10 + 11, ""},
        {"struct", kStruct, 100 + 40 - 3 + 10, ""},
        {"closure", kClosure, 30 + 12, ""},
        {"write", kWrite, 6, "hello\n"},
        {"exit", kExit, 7, ""},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        auto native = x64drv_test::x86_64_native_program_of(program.source);
        ASSERT_TRUE(native.has_value()) << native.error();
        for (auto level : {NativeOptimizationLevel::O0, NativeOptimizationLevel::O1}) {
            SCOPED_TRACE(x64drv_test::nm::name(level));
            auto run = x64drv_test::run_linux_program(*native, level, std::string("x86_64_run_") + program.name);
            ASSERT_TRUE(run.has_value()) << run.error();
            EXPECT_EQ(run->readelf_complaints, "");
            EXPECT_TRUE(run->status.exited) << run->status.text();
            EXPECT_EQ(run->status.code, program.exit_code) << run->status.text();
            EXPECT_EQ(run->out, program.output);
        }
    }
}

}  // namespace
