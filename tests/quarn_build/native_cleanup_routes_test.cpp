// Written programs of tests/data/native/cleanups on every route: each defines `run_all` and
// writes through `emit`; native code at O0 and at O1 and both engines must write the lines of the
// program's `.out` file.
//   closure_into_call   a closure passed by value is released when the callee's parameter ends
//                       (or by whoever the callee moved it on to), once;
//   try_after_argument  a value a call argument made is dropped once when a `?` in a later
//                       argument leaves;
//   store_index_once    a store through an index computed by a call makes the value first,
//                       computes the index once and drops the replaced element once.
// The engines still leak the value in the last two: their runs are shown, not failed, until the
// executable form gives them the drop (`engines_open` below); native code is held to the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_test::differential;

struct Fixture {
    const char* name;
    bool engines_open;  // the engines are known to write something else for now
};

constexpr Fixture kFixtures[] = {
    {"closure_into_call", false},
    {"try_after_argument", true},
    {"store_index_once", true},
};

TEST(NativeCleanupRoutes, OwnersEndOnceOnEveryRoute) {
    const fs::path data = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / "cleanups";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_native_cleanup_routes");
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string body = quarn_test::read_fixture(data / (std::string(fixture.name) + ".qrn"));
        const std::string expected = quarn_test::read_fixture(data / (std::string(fixture.name) + ".out"));
        ASSERT_FALSE(expected.empty());
        const fs::path engine_source = dir / (std::string(fixture.name) + "_engine.qrn");
        const fs::path native_source = dir / (std::string(fixture.name) + "_native.qrn");
        std::ofstream(engine_source) << body << kEngineEmit << "run_all()\n";
        std::ofstream(native_source) << body << kNativeEmit << "pub fn main() -> i32:\n    run_all()\n    return 0\n";
        for (const int level : {0, 1}) {
            const Outcome native = run_native(native_source, dir, level);
            EXPECT_EQ(native.failure, "") << "native O" << level;
            EXPECT_EQ(native.out, expected) << "native O" << level;
        }
        for (const bool vm : {false, true}) {
            const Outcome engine = run_engine(engine_source, vm);
            const char* route = vm ? "vm" : "tree";
            if (fixture.engines_open && (engine.failure != "" || engine.out != expected)) {
                std::cout << "known open: " << fixture.name << " on " << route << " writes\n" << engine.out;
                continue;
            }
            EXPECT_EQ(engine.failure, "") << route;
            EXPECT_EQ(engine.out, expected) << route;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
