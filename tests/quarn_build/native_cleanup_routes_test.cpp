// Written programs of tests/data/native/cleanups on every route: each defines `run_all` and
// writes through `emit`; native code at O0 and at O1 and both engines must write the lines of the
// program's `.out` file.
//   closure_into_call   a closure passed by value is released when the callee's parameter ends
//                       (or by whoever the callee moved it on to), once;
//   try_after_argument  a value a call argument made is dropped once when a `?` in a later
//                       argument leaves;
//   store_index_once    a store through an index computed by a call makes the value first,
//                       computes the index once and drops the replaced element once;
//   closure_moved_then_reassigned
//                       a closure local moved out (to a local, a call, a capture;
//                       in a branch, in a loop) and given another closure, or dropped, releases
//                       only the new one: the moved closure is released once, by its new holder
//                       (a closure that captured it: when that one ends);
//   closure_made_in_loop
//                       closures made in a loop body that native code builds (stored straight
//                       into an outer local, moved on after the loop, ended within the
//                       iteration, made without captures) drop what they own where the engines do;
//   store_through_call_view
//                       a store through a view a call gives takes the view once and drops the
//                       value it replaces at the store;
//   closure_owns_closure
//                       a closure that captured another by move drops what that one owns where
//                       it ends itself (a `drop`, its block's end, a new closure for its local, a
//                       by-value parameter's end), its own values first, then its closures in
//                       the order of their locals;
//   nested_defers       deferred blocks nested in deferred blocks run once per exit that leaves
//                       them, innermost first (block ends, return, break, continue, `?`, a
//                       closure's return, generic instances), a moved capture dropped after its
//                       block.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_test::differential;

constexpr const char* kFixtures[] = {"closure_into_call", "try_after_argument", "store_index_once",
                                     "closure_moved_then_reassigned", "closure_made_in_loop",
                                     "store_through_call_view", "closure_owns_closure", "nested_defers"};

TEST(NativeCleanupRoutes, OwnersEndOnceOnEveryRoute) {
    const fs::path data = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / "cleanups";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_native_cleanup_routes");
    for (const std::string name : kFixtures) {
        SCOPED_TRACE(name);
        const std::string body = quarn_test::read_fixture(data / (name + ".qrn"));
        const std::string expected = quarn_test::read_fixture(data / (name + ".out"));
        ASSERT_FALSE(expected.empty());
        const fs::path engine_source = dir / (name + "_engine.qrn");
        const fs::path native_source = dir / (name + "_native.qrn");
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
            EXPECT_EQ(engine.failure, "") << route;
            EXPECT_EQ(engine.out, expected) << route;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
