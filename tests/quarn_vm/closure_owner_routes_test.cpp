// A closure is a value with one owner, on every route. The programs of tests/data/closures each
// define `run_all` and write through `emit`; the tree interpreter, the VM and x86_64-quarn-linux
// executables built at O0 and O1 must write the lines of the program's `.out`, or, where the
// program has a `.native` file, native code must refuse it at build time with that text (a
// reason of the README's native table):
//   field_called_in_place    a closure in a field is called where it lies, through a borrow too,
//                            and keeps what it captured from one call to the next;
//   element_called_in_place  closures in an array called by index in a loop; the array drops
//                            what they own when it ends, its last element first;
//   generic_instances        a closure in a generic function is made per instance: its size
//                            queries and the drops of what it owns follow the instance's types;
//   move_capture_order       a closure's `move` captures are dropped as locals are, the most
//                            recent first;
//   holders_drop             a closure held by a payload nobody binds, an arm binding, a
//                            discarded struct, an array (ended, given another value, moved to a
//                            callee) drops what it owns when that holder ends.
// The programs of tests/data/closures/refused read a closure out of a place another owner holds,
// or move a capture of a closure or deferred block on by `move`: `check` refuses each with the
// diagnostic of its `.err` file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_test::differential;

fs::path data_dir() { return fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "closures"; }

// The names of the programs of `dir` (their `.qrn` files), in order.
std::vector<std::string> programs_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The text without a terminal's colour sequences.
std::string plain(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            if (const std::size_t end = text.find('m', i); end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(ClosureOwnerRoutes, EveryRouteWritesTheSameOrNativeCodeRefusesWithItsReason) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_closure_owner_routes");
    const auto names = programs_in(data_dir());
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string body = quarn_test::read_fixture(data_dir() / (name + ".qrn"));
        const std::string expected = quarn_test::read_fixture(data_dir() / (name + ".out"));
        ASSERT_FALSE(expected.empty());
        const fs::path engine_source = dir / (name + "_engine.qrn");
        const fs::path native_source = dir / (name + "_native.qrn");
        std::ofstream(engine_source) << body << "\n" << kEngineEmit << "run_all()\n";
        std::ofstream(native_source) << body << "\n" << kNativeEmit << "pub fn main() -> i32:\n    run_all()\n    return 0\n";
        for (const bool vm : {false, true}) {
            const Outcome engine = run_engine(engine_source, vm);
            const char* route = vm ? "vm" : "tree";
            EXPECT_EQ(engine.failure, "") << route;
            EXPECT_EQ(engine.out, expected) << route;
        }
        const fs::path refusal = data_dir() / (name + ".native");
        const std::string reason = fs::exists(refusal) ? trimmed(quarn_test::read_fixture(refusal)) : "";
        for (const int level : {0, 1}) {
            const Outcome native = run_native(native_source, dir, level);
            if (reason.empty()) {
                EXPECT_EQ(native.failure, "") << "native O" << level;
                EXPECT_EQ(native.out, expected) << "native O" << level;
            } else {
                EXPECT_NE(native.failure.find("quarnc build failed"), std::string::npos) << "native O" << level;
                EXPECT_NE(native.failure.find(reason), std::string::npos) << "native O" << level << ": " << native.failure;
            }
        }
    }
    fs::remove_all(dir);
}

TEST(ClosureOwnerRoutes, CheckRefusesReadingAClosureOutOfAPlaceAnotherOwnerHolds) {
    const fs::path refused = data_dir() / "refused";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_closure_owner_refusals");
    const auto names = programs_in(refused);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path source = dir / (name + ".qrn");
        std::ofstream(source) << quarn_test::read_fixture(refused / (name + ".qrn")) << "\n" << kEngineEmit;
        const std::string want = trimmed(quarn_test::read_fixture(refused / (name + ".err")));
        const auto checked = quarn_test::run_quarn({"check", source.string()});
        EXPECT_TRUE(checked.status.exited && checked.status.code == 1) << checked.status.text();
        EXPECT_NE(plain(checked.err.bytes).find(want), std::string::npos) << checked.err.bytes;
    }
    fs::remove_all(dir);
}

}  // namespace
