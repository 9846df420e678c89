// A zeroed global larger than the bound of the executable's file: it lives in .bss, which takes
// no file bytes, so the Linux program builds small at both optimisation levels, and writes and
// reads the global's last byte when it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/build_project.hpp"

namespace {

constexpr std::string_view kBigGlobal = R"(static mut BIG: array[u8, 68000000]

pub fn main() -> i32:
    BIG[67999999] = 42
    BIG[0] = 1
    return (BIG[67999999] as i32) + (BIG[0] as i32) + (BIG[33999999] as i32)
)";

TEST(NativeZeroedGlobal, ALinuxProgramWithA68MBGlobalBuildsAndRuns) {
    build_test::TempDir dir("quarn-zeroed-global");
    dir.write("big.qrn", kBigGlobal);
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("O" + level);
        const std::string program = "big_" + level;
        const build_test::ProgramRun built = build_test::quarn(
            {"build", "big.qrn", "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", program, "--opt-level", level},
            dir.root());
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_LT(std::filesystem::file_size(dir.root() / program), std::uintmax_t{1} << 20);
        auto ran = quarn_test::native::run_program(dir.root() / program, {});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_TRUE(ran->status.exited && ran->status.code == 43) << ran->status.text();
    }
}

}  // namespace
