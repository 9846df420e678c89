// Written programs of tests/data/native/drop_holes on every route: each defines `run_all` and
// writes through `emit`; both engines and native code at O0 and at O1 must write the lines of the
// program's `.out` file (the VM those of `.vm.out` where the engines print a value differently).
// Beside a program:
//   NAME.native  native code may refuse the program at build time, only with the code this file
//                names, and only with a code that the README's table of native refusals lists;
//   NAME.stop    the program stops after writing its lines: the engines with this file's text in
//                their message, native code by a trap.
// The programs: a static without an initialiser (the first store drops nothing, later ones drop
// what they replace, in functions and through fields and elements); values made for `print`; an
// enum with its own drop function matched by value; a drop function storing into the static being
// replaced; generic copies of lists and bytes; the smallest 8- and 16-bit value divided by -1;
// generic instances whose names could read alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_test::differential;

std::string first_line(const fs::path& path) {
    std::string text = quarn_test::read_fixture(path);
    return text.substr(0, text.find('\n'));
}

// Whether the README's table of native refusals lists the code.
bool readme_lists_refusal(const std::string& code) {
    const std::string readme = quarn_test::read_fixture(fs::path(QUARN_SOURCE_DIR) / "README.md");
    return readme.find("| `" + code + "` |") != std::string::npos;
}

TEST(NativeDropHoles, EveryRouteWritesWhatTheOwnersSay) {
    const fs::path data = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / "drop_holes";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_native_drop_holes");
    int programs = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().extension() != ".qrn") continue;
        ++programs;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        const std::string body = quarn_test::read_fixture(entry.path());
        const std::string expected = quarn_test::read_fixture(data / (name + ".out"));
        const fs::path vm_out = data / (name + ".vm.out");
        const std::string expected_vm = fs::exists(vm_out) ? quarn_test::read_fixture(vm_out) : expected;
        const fs::path native_file = data / (name + ".native");
        const std::string refusal = fs::exists(native_file) ? first_line(native_file) : "";
        const fs::path stop_file = data / (name + ".stop");
        const std::string stop = fs::exists(stop_file) ? first_line(stop_file) : "";
        ASSERT_FALSE(expected.empty());
        if (!refusal.empty()) EXPECT_TRUE(readme_lists_refusal(refusal)) << refusal;

        const fs::path engine_source = dir / (name + "_engine.qrn");
        const fs::path native_source = dir / (name + "_native.qrn");
        std::ofstream(engine_source) << body << kEngineEmit << "run_all()\n";
        std::ofstream(native_source) << body << kNativeEmit << "pub fn main() -> i32:\n    run_all()\n    return 0\n";
        for (const bool vm : {false, true}) {
            const Outcome engine = run_engine(engine_source, vm);
            const char* route = vm ? "vm" : "tree";
            EXPECT_EQ(engine.out, vm ? expected_vm : expected) << route;
            if (stop.empty()) {
                EXPECT_EQ(engine.failure, "") << route;
            } else {
                EXPECT_NE(engine.failure.find(stop), std::string::npos) << route << ": " << engine.failure;
            }
        }
        for (const int level : {0, 1}) {
            const Outcome native = run_native(native_source, dir, level);
            const bool build_refused = native.failure.starts_with("quarnc build failed");
            if (build_refused && !refusal.empty()) {
                EXPECT_NE(native.failure.find(": " + refusal + ":"), std::string::npos) << native.failure;
                continue;
            }
            EXPECT_FALSE(build_refused) << "native O" << level << ": " << native.failure;
            EXPECT_EQ(native.out, expected) << "native O" << level;
            if (stop.empty()) {
                EXPECT_EQ(native.failure, "") << "native O" << level;
            } else {
                EXPECT_NE(native.failure, "") << "native O" << level << " went on past the overflow";
            }
        }
    }
    EXPECT_GT(programs, 0);
    fs::remove_all(dir);
}

}  // namespace
