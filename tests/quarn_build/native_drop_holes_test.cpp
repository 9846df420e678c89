// Written programs of tests/data/native/drop_holes on every route: each defines `run_all` and
// writes through `emit`; both engines and native code at O0 and at O1 must write the lines of the
// program's `.out` file (the VM those of `.vm.out` where the engines print a value differently).
// Beside a program:
//   NAME.native  native code may refuse the program at build time, only with the code this file
//                names, and only with a code that the README's table of native refusals lists;
//   NAME.stop    the program stops after writing its lines: the engines with this file's text in
//                their message, native code by a trap (its lines written before).
// The programs: a static without an initialiser (the first store drops nothing, later ones drop
// what they replace, in functions and through fields and elements); values made for `print`; an
// enum with its own drop function matched by value; a drop function storing into the static being
// replaced; generic copies of lists and bytes; the smallest 8- and 16-bit value divided by -1;
// generic instances whose names could read alike. The narrow overflow is also run as i686 code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/common/build_command_tools.hpp"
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
        if (!refusal.empty()) {
            EXPECT_TRUE(readme_lists_refusal(refusal)) << refusal;
        }

        const fs::path engine_source = dir / (name + "_engine.qrn");
        const fs::path native_source = dir / (name + "_native.qrn");
        std::ofstream(engine_source) << body << kEngineEmit << "run_all()\n";
        std::ofstream(native_source) << body << kNativeEmit << "pub fn main() -> i32:\n    run_all()\n    return 0\n";
        for (const bool vm : {false, true}) {
            const Outcome engine = run_engine(engine_source, vm);
            const char* route = vm ? "vm" : "tree";
            if (stop.empty()) {
                EXPECT_EQ(engine.out, vm ? expected_vm : expected) << route;
                EXPECT_EQ(engine.failure, "") << route;
            } else {
                // What a stopped run had written is not compared: the engines write a program's
                // output at its end.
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

// The same narrow overflow in i686 code: an object linked with a `gcc -m32` harness that prints
// what `probe` gives, run natively or under qemu-i386. Dividing -5 by -1 goes on; the smallest
// value by -1 traps, at 8 and 16 bits, `/` and `%`, O0 and O1.
TEST(NativeDropHoles, NarrowDivisionOverflowTrapsInI686Code) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_native_drop_holes_i686");
    std::ofstream(dir / "harness.c") << "#include <stdio.h>\nextern long long probe(void);\n"
                                        "int main(void) {\n    printf(\"%lld\\n\", probe());\n    return 0;\n}\n";
    auto compiled = build_test::run_program("gcc", "gcc-multilib", {"-m32", "-c", "-o", "harness.o", "harness.c"}, dir);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    ASSERT_EQ(compiled->status, 0) << compiled->err;
    const struct {
        const char* type;
        const char* minimum;
        const char* op;
        const char* quiet;  // what -5 by -1 gives
    } cases[] = {{"i8", "-128", "/", "5"}, {"i8", "-128", "%", "0"}, {"i16", "-32768", "/", "5"}, {"i16", "-32768", "%", "0"}};
    for (const auto& c : cases) {
        for (const bool overflow : {false, true}) {
            const std::string t = c.type;
            const std::string left = overflow ? c.minimum : "-5";
            std::ofstream(dir / "core.qrn") << "fn apply(a: " << t << ", b: " << t << ") -> " << t << ":\n    return a "
                                            << c.op << " b\n\npub fn probe() -> i64:\n    return apply(" << left
                                            << " as " << t << ", -1 as " << t << ") as i64\n";
            for (const std::string level : {"0", "1"}) {
                SCOPED_TRACE(t + " " + c.op + (overflow ? " smallest" : " -5") + " O" + level);
                const build_test::ProgramRun built = build_test::quarn(
                    {"build", "core.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "core.o", "--opt-level", level},
                    dir);
                ASSERT_EQ(built.status, 0) << built.err;
                auto linked = build_test::run_program("gcc", "gcc-multilib",
                                                      {"-m32", "-no-pie", "-Wl,-z,noexecstack", "-o", "p32", "harness.o", "core.o"},
                                                      dir);
                ASSERT_TRUE(linked.has_value()) << linked.error();
                ASSERT_EQ(linked->status, 0) << linked->err;
                auto ran = quarn_test::native::run_program(dir / "p32", {});
                std::optional<build_test::ProgramRun> run;
                if (ran) {
                    run = build_test::ProgramRun{ran->status.exited ? ran->status.code : 128 + ran->status.signal, ran->out,
                                                 ran->err};
                } else {
                    auto emulated = build_test::run_program("qemu-i386", "qemu-user", {(dir / "p32").string()});
                    ASSERT_TRUE(emulated.has_value()) << emulated.error();
                    run = *emulated;
                }
                if (overflow) {
                    EXPECT_NE(run->status, 0) << "went on with " << run->out;
                    EXPECT_EQ(run->out, "");
                } else {
                    EXPECT_EQ(run->status, 0) << run->err;
                    EXPECT_EQ(run->out, std::string(c.quiet) + "\n");
                }
            }
        }
    }
    fs::remove_all(dir);
}

}  // namespace
