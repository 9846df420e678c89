// Source programs all the way to a running i686 process: analysis for the i686 user profile,
// lowering, selection into an object, a link with GNU ld behind the test's own start stub, and a
// run under qemu-i386 whose exit status is the number of failed checks.
#include <gtest/gtest.h>

#include "disassembly.hpp"
#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_codegen/i686/selector.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "tests/common/pipeline.hpp"

namespace quarn_codegen_test {
namespace {

namespace nm = quarn_native::native_mir;
namespace sel = quarn_native::native_select_i686;

// Calls user_main, then exits with status 200: a user_main that returns shows as 200.
constexpr std::string_view kStartStub = R"(
    .text
    .globl _start
_start:
    call user_main
    movl $1, %eax
    movl $200, %ebx
    int $0x80
)";

// The C functions named in `c_names` link under their own names.
std::expected<nm::NativeMirProject, std::string> lowered(std::string_view source, quarn_hir::Profile profile,
                                                        const std::set<std::string>& c_names = {}) {
    // The diagnostics come back as a list, and the branch below joins them into one string, a line
    // each as code and message. A test that asserts on the result can then print the whole cause
    // of a bad source program.
    auto project = quarn_test::concrete_project_of(source, "main.qrn", profile, quarn_hir::TargetDataLayout{4, 4, 4, 4});
    if (!project) {
        std::string text = "analysis failed:";
        for (const auto& d : project.error()) text += "\n" + d.code + ": " + d.message;
        return std::unexpected(text);
    }
    // The lowering takes link names by symbol, not by source name, so the names in c_names are
    // looked up among the program's functions first. A name that matches no function adds nothing,
    // and with the default empty set the map stays empty.
    std::map<quarn_hir::SymbolId, std::string> link_names;
    for (const auto& definition : project->program.program.functions) {
        if (c_names.contains(definition.name)) link_names.emplace(definition.symbol, definition.name);
    }
    auto native = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(project->program, link_names);
    if (!native) return std::unexpected(native.error().code + ": " + native.error().message);
    return std::move(*native);
}

// The program built at `level`, linked and run; the run's exit status.
std::expected<quarn_support::ExitStatus, std::string> run_user_program(std::string_view source, nm::NativeOptimizationLevel level,
                                                                       std::string_view stem) {
    auto native = lowered(source, quarn_hir::Profile::I686User);
    if (!native) return std::unexpected(native.error());
    auto object = sel::select_project_object_with_metadata_and_locals(*native, level, {}, {});
    if (!object) return std::unexpected(object.error().code + ": " + object.error().message);
    // The level is part of the directory name, such as i686_checks_o0 and i686_checks_o1, because
    // both builds write the same file names (start.s, main.o, program) and would otherwise share
    // them.
    const auto dir = scratch_directory(std::string(stem) + (level == nm::NativeOptimizationLevel::O0 ? "_o0" : "_o1"));
    write_file(dir / "start.s", kStartStub);
    write_file(dir / "main.o", object->object);
    auto as = run_tool("as", "binutils", {"--32", "-o", (dir / "start.o").string(), (dir / "start.s").string()});
    // Two kinds of failure are told apart for each tool: run_tool has no result at all, or the
    // tool ran and ended with a failing status, in which case its error output is passed on.
    if (!as) return std::unexpected(as.error());
    if (!as->status.success()) return std::unexpected("as failed: " + as->err);
    // The stub's object supplies _start, which -e makes the entry point, and its call to user_main
    // resolves against main.o. No C library or startup code is linked, so the program can rely
    // only on system calls.
    auto ld = run_tool("ld", "binutils", {"-m", "elf_i386", "-e", "_start", "-o", (dir / "program").string(),
                                          (dir / "start.o").string(), (dir / "main.o").string()});
    if (!ld) return std::unexpected(ld.error());
    if (!ld->status.success()) return std::unexpected("ld failed: " + ld->err);
    auto run = run_tool("qemu-i386", "qemu-user", {(dir / "program").string()});
    if (!run) return std::unexpected(run.error());
    // A failing status is returned as a value and not as an error, because the bounds test expects
    // the process to die. An error from this function means that the program could not be built or
    // started.
    return run->status;
}

// On i386 Linux, system call 20 is getpid and 1 is exit, so the program normally ends inside
// user_main with the failure count as its status. The operands are picked so that wrong widths or
// signs show: less8(-1, 0) fails if the bytes compare as unsigned (255 < 0), shr8(-128, 1) gives
// -64 only with an arithmetic shift, and mul64(4294967296, 3) has its whole result above the low
// 32 bits. mix(7, 5000000000, -3) is 7000 + 5000000000 - 3 = 5000006997, and odd_sum_below(9) is 1
// + 3 + 5 + 7 + 9 = 25.
constexpr std::string_view kChecks = R"(struct Pair:
    a: i32
    b: i64

enum Shape:
    Circle(i32)
    Rect(i32, i32)
    Empty

fn div8(a: i8, b: i8) -> i8:
    return a / b

fn rem8(a: i8, b: i8) -> i8:
    return a % b

fn less8(a: i8, b: i8) -> bool:
    return a < b

fn shr8(a: i8, n: i8) -> i8:
    return a >> n

fn widen8(a: i8) -> i32:
    return a as i32

fn widen_twice(a: i8) -> i64:
    let w = a as i16
    return w as i64

fn same_low_byte(a: i64, b: i8) -> bool:
    return (a as i8) == b

fn less16(a: i16, b: i16) -> bool:
    return a < b

fn rem64(a: i64, b: i64) -> i64:
    return a % b

fn div64(a: i64, b: i64) -> i64:
    return a / b

fn mul64(a: i64, b: i64) -> i64:
    return a * b

fn mix(a: i32, b: i64, c: i8) -> i64:
    return (a as i64) * 1000 + b + (c as i64)

fn swap(p: Pair) -> Pair:
    return Pair(a=p.b as i32, b=p.a as i64)

fn area(s: Shape) -> i32:
    match s:
        case Shape.Circle(r):
            return 3 * r * r
        case Shape.Rect(w, h):
            return w * h
        case _:
            return 0

fn total(s: slice[i32]) -> i32:
    let sum: i32 = 0
    let i: usize = 0
    while i < len(s):
        sum = sum + s[i]
        i = i + 1
    return sum

fn odd_sum_below(limit: i32) -> i32:
    let sum: i32 = 0
    let i: i32 = 0
    while true:
        i = i + 1
        if i > limit:
            break
        if i % 2 == 0:
            continue
        sum = sum + i
    return sum

fn fails(ok: bool) -> i32:
    if ok:
        return 0
    return 1

pub fn user_main() -> i32:
    let failures: i32 = 0
    failures = failures + fails(div8(-4, 2) == -2)
    failures = failures + fails(rem8(-4, 3) == -1)
    failures = failures + fails(less8(-1, 0))
    failures = failures + fails(shr8(-128, 1) == -64)
    failures = failures + fails(widen8(-1) == -1)
    failures = failures + fails(widen_twice(-1) == -1)
    failures = failures + fails(same_low_byte(-1, -1))
    failures = failures + fails(less16(-32768, 1))
    failures = failures + fails(rem64(-4, 2) == 0)
    failures = failures + fails(div64(-4294967296, 2) == -2147483648)
    failures = failures + fails(mul64(4294967296, 3) == 12884901888)
    failures = failures + fails(mix(7, 5000000000, -3) == 5000006997)
    let p = swap(Pair(a=11, b=22))
    failures = failures + fails(p.a == 22)
    failures = failures + fails(p.b == 11)
    failures = failures + fails(area(Shape.Circle(2)) == 12)
    failures = failures + fails(area(Shape.Rect(3, 4)) == 12)
    failures = failures + fails(area(Shape.Empty()) == 0)
    let numbers: array[i32, 4] = [1, 2, 3, 4]
    failures = failures + fails(total(borrow numbers) == 10)
    failures = failures + fails(odd_sum_below(9) == 25)
    let base: i32 = 10
    let add_base = fn[borrow base](x: i32) -> i32:
        return x + base
    failures = failures + fails(add_base(5) == 15)
    let kept: i32 = 1234 + failures
    let pid = user.syscall1(20, 0)
    failures = failures + fails(pid > 0)
    failures = failures + fails(kept == 1234 + failures)
    user.syscall1(1, failures as usize)
    return 100
)";

TEST(I686ObjectRun, ChecksPassAtBothLevels) {
    for (auto level : {nm::NativeOptimizationLevel::O0, nm::NativeOptimizationLevel::O1}) {
        SCOPED_TRACE(nm::name(level));
        auto status = run_user_program(kChecks, level, "i686_checks");
        // This assertion leaves the whole test, not just the current round, so a build failure at
        // O0 means that O1 is not tried.
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->success()) << status->text() << " (the status counts the failed checks)";
    }
}

// The array has two elements and the index is 5, so the bounds check has to stop the program
// before the load in at. Were the load to go ahead, the program would exit normally with a status
// taken from v, which the test can tell from a trap.
constexpr std::string_view kOutOfBounds = R"(fn at(s: slice[i32], i: usize) -> i32:
    return s[i]

pub fn user_main() -> i32:
    let numbers: array[i32, 2] = [1, 2]
    let v = at(borrow numbers, 5)
    user.syscall1(1, v as usize)
    return 0
)";

TEST(I686ObjectRun, SliceIndexOutOfBoundsTraps) {
    auto status = run_user_program(kOutOfBounds, nm::NativeOptimizationLevel::O1, "i686_bounds");
    ASSERT_TRUE(status) << status.error();
    // The process must have been ended by a signal. An ordinary exit, whatever its status, means
    // that execution got past the bad index.
    EXPECT_FALSE(status->exited) << status->text();
    EXPECT_EQ(status->signal, 4) << status->text();  // SIGILL from ud2
}


// The run above keeps values across getpid; at O1 one of them lives in EBX, which the system call
// sequence overwrites and restores.
TEST(I686ObjectRun, AValueInEbxLivesAcrossTheSystemCall) {
    auto native = lowered(kChecks, quarn_hir::Profile::I686User);
    ASSERT_TRUE(native) << native.error();
    // The optimizer changes the project in place and has to run before the function is searched,
    // numbered and allocated. All positions and registers below belong to the optimized form.
    ASSERT_TRUE(nm::optimize(*native, nm::NativeOptimizationLevel::O1));
    const auto main = std::find_if(native->functions.begin(), native->functions.end(),
                                   [](const nm::NativeMirFunction& f) { return f.name == "user_main"; });
    ASSERT_NE(main, native->functions.end());
    std::optional<std::uint32_t> syscall;
    // Positions count through the blocks in order, one for each instruction and one for each
    // block's terminator, and must agree with the numbering of the live intervals they are
    // compared with. A first block with three instructions takes 0 to 2, its terminator 3, and the
    // next block starts at 4.
    std::uint32_t position = 0;
    for (const auto& block : main->blocks) {
        for (const auto& spanned : block.instructions) {
            const auto* call = spanned.inst.get_if<nm::NativeMirInst::Intrinsic>();
            // Only the first match is kept. In the source that is the getpid call, while the later
            // one is the exit call, after which no value matters. The position still advances for
            // every instruction.
            if (!syscall && call != nullptr && call->intrinsic == nm::HirIntrinsic::UserSyscall1) syscall = position;
            ++position;
        }
        ++position;
    }
    ASSERT_TRUE(syscall);
    auto allocation = nm::allocate_registers(*main, sel::quarn32_register_policy(), nm::NativeOptimizationLevel::O1);
    ASSERT_TRUE(allocation) << allocation.error().message;
    const auto intervals = nm::live_intervals(*main, nm::block_liveness(main->blocks));
    bool across = false;
    for (const nm::LiveInterval& interval : intervals) {
        const auto home = allocation->locations.find(interval.reg);
        if (home == allocation->locations.end()) continue;
        const auto* reg = home->second.get_if<nm::RegisterLocation::Register>();
        // Register number 3 is EBX in the x86 encoding. Both comparisons are strict, so a value
        // that starts or ends at the call itself does not count: with the call at 10, an interval
        // from 4 to 15 does, but 4 to 10 or 10 to 15 does not.
        if (reg != nullptr && reg->reg == 3 && interval.start < *syscall && interval.end > *syscall) across = true;
    }
    // This protects the premise of the run test: with no value in EBX over the call, that test
    // could pass without showing that the register is restored.
    EXPECT_TRUE(across) << "no value kept in EBX across the system call";
}

// The C convention both ways against gcc: C calls exported Quarn functions with narrow, 32-bit and
// 64-bit parameters and results, and Quarn calls a C function returning a negative signed char.
constexpr std::string_view kCSide = R"(pub extern "C" fn c_negative() -> i8

pub extern "C" fn q_mix(a: i8, b: i64, c: i32) -> i64:
    return (a as i64) * 1000000 + b + (c as i64)

pub extern "C" fn q_negate8(a: i8) -> i8:
    return 0 - a

pub extern "C" fn q_half8(a: i8) -> i8:
    return a / 2

pub extern "C" fn q_from_c() -> i32:
    let v = c_negative()
    if v == -5:
        return 1
    return 0
)";

// Each check owns one bit, so a status of 6 means that both q_negate8 checks failed, and all five
// together give 31. Negating -128 yields 128, which wraps back to -128 in eight bits. The q_mix
// call puts a 64-bit argument between two narrower ones, so a wrong argument offset or a lost sign
// changes the sum.
constexpr std::string_view kCMain = R"(
signed char c_negative(void) { return -5; }
long long q_mix(signed char a, long long b, int c);
signed char q_negate8(signed char a);
signed char q_half8(signed char a);
int q_from_c(void);
int main(void) {
    int failures = 0;
    if (q_mix(-3, 10000000000LL, -7) != 10000000000LL - 3000000 - 7) failures |= 1;
    if (q_negate8(5) != -5) failures |= 2;
    if (q_negate8(-128) != -128) failures |= 4;
    if (q_half8(-4) != -2) failures |= 8;
    if (q_from_c() != 1) failures |= 16;
    return failures;
}
)";

TEST(I686ObjectRun, CConventionAgainstGcc) {
    for (auto level : {nm::NativeOptimizationLevel::O0, nm::NativeOptimizationLevel::O1}) {
        SCOPED_TRACE(nm::name(level));
        // c_negative is declared in the Quarn source and defined in the C file, so it needs its
        // plain name for gcc's link to find it.
        auto native = lowered(kCSide, quarn_hir::Profile::I686None, {"c_negative"});
        ASSERT_TRUE(native) << native.error();
        auto object = sel::select_project_object_with_metadata_and_locals(*native, level, {}, {});
        ASSERT_TRUE(object) << object.error().message;
        const auto dir = scratch_directory(level == nm::NativeOptimizationLevel::O0 ? "i686_c_o0" : "i686_c_o1");
        write_file(dir / "main.c", kCMain);
        write_file(dir / "quarn.o", object->object);
        // The C runtime provides the entry point here, so the start stub is not used. A static
        // program needs no 32-bit dynamic loader when qemu starts it, and -no-pie gives it a fixed
        // address, which suits absolute relocations.
        auto gcc = run_tool("gcc", "gcc-multilib", {"-m32", "-no-pie", "-static", "-o", (dir / "program").string(),
                                                    (dir / "main.c").string(), (dir / "quarn.o").string()});
        ASSERT_TRUE(gcc) << gcc.error();
        ASSERT_TRUE(gcc->status.success()) << gcc->err;
        auto run = run_tool("qemu-i386", "qemu-user", {(dir / "program").string()});
        ASSERT_TRUE(run) << run.error();
        EXPECT_TRUE(run->status.success()) << run->status.text() << " (bits name the failed checks)";
    }
}

}  // namespace
}  // namespace quarn_codegen_test
