// Projects long enough that module numbers pass what a generated position's block line could once
// hold (module 269 and later): the code that `comptime` blocks generate at the same place of
// their texts in late modules keeps positions of its own, so every route runs each piece with
// its own types, a drop function belongs to the module of its type, and an error in generated
// code is drawn in its own module.
//
// The projects are chains m00000 -> m00001 -> ... of 300 modules; QUARN_LARGE_PROJECT_MODULES=<n>
// runs the same projects with n modules (several thousand take minutes: the front end runs once
// per module).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

int module_count() {
    const char* wanted = std::getenv("QUARN_LARGE_PROJECT_MODULES");
    if (wanted == nullptr) return 300;
    const int count = std::atoi(wanted);
    EXPECT_GE(count, 300) << "QUARN_LARGE_PROJECT_MODULES must be at least 300";
    return count < 300 ? 300 : count;
}

std::string module_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%05d", i);
    return buf;
}

using quarn_test::emitting;

// Writes the chain of `count` modules, each importing the next, with `extra` appended to the
// modules it names, and main.qrn.
void write_chain(const fs::path& dir, int count, const std::map<int, std::string>& extra, const std::string& main) {
    for (int i = 0; i < count; ++i) {
        std::string text;
        if (i + 1 < count) text += "import " + module_name(i + 1) + " as next\n";
        text += "pub fn f" + std::to_string(i) + "(x: int) -> int:\n    return x + " + std::to_string(i) + "\n";
        if (const auto found = extra.find(i); found != extra.end()) text += found->second;
        std::ofstream(dir / (module_name(i) + ".qrn")) << text;
    }
    std::ofstream(dir / "main.qrn") << main;
}

// Removes the terminal's colour sequences from a report.
std::string plain(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i < text.size() && text[i] != 'm') ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

struct Route {
    std::string what;
    std::vector<std::string> args;
};

// Two late modules generate functions, a struct with a field and a function using it, of the
// same texts but other types; the later one also generates a type whose drop function it writes
// itself. (Text values keep these programs on the engines.)
TEST(LateModules, GeneratedCodeOfEachModuleKeepsItsOwnTypesOnEveryRoute) {
    const int count = module_count();
    const int a = count - 31;  // 269 in a chain of 300
    const int b = count - 30;
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_late_modules");
    const std::map<int, std::string> extra = {
        {a, emitting("pub fn g(x: int) -> int:\n    return x + " + std::to_string(a) + "\n") +
                emitting("pub struct Cell:\n    v: int\npub fn cell(x: int) -> int:\n    let c = Cell(v=x)\n"
                         "    return c.v + 1\n")},
        {b, emitting("pub fn g(x: str) -> str:\n    return x + \"!\"\n") +
                emitting("pub struct Cell:\n    v: str\npub fn cell(x: str) -> str:\n    let c = Cell(v=x)\n"
                         "    return c.v + \"?\"\n") +
                emitting("pub struct Res:\n    id: int\n") +
                "drop fn release(r: borrow mut Res):\n    print(\"released\")\n"
                "pub fn use_res() -> int:\n    let r = Res(id=7)\n    return r.id\n"},
    };
    write_chain(dir, count, extra,
                "import " + module_name(0) + " as first\nimport " + module_name(a) + " as a\nimport " +
                    module_name(b) + " as b\nprint(a.g(1000))\nprint(b.g(\"hi\"))\nprint(a.cell(5))\n"
                    "print(b.cell(\"ab\"))\nprint(b.use_res())\n");
    const std::string want = std::to_string(1000 + a) + "\nhi!\n6\nab?\nreleased\n7\n";

    const std::vector<Route> routes = {
        {"check", {"check", "main.qrn"}},
        {"tree", {"run", "main.qrn"}},
        {"vm", {"run", "--vm", "main.qrn"}},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.what);
        const auto result = quarn_test::run_quarn(route.args, {}, dir);
        EXPECT_TRUE(result.status.exited && result.status.code == 0) << result.status.text() << "\n" << result.err.bytes;
        EXPECT_EQ(result.err.bytes, "");
        if (route.what == "check") {
            EXPECT_EQ(plain(result.out.bytes), "ok: no type errors found in `main.qrn`\n");
        } else {
            EXPECT_EQ(result.out.bytes, want);
        }
    }
    fs::remove_all(dir);
}

// A drop function generated in one late module for a type generated in another is refused, and
// an error in code generated by a late module is drawn at that module's block.
TEST(LateModules, GeneratedCodeIsOwnedAndDrawnByItsOwnModule) {
    const int count = module_count();
    const int foreign = count - 20;  // 280 in a chain of 300
    const int owner = count - 10;
    const int last = count - 1;
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_late_modules");
    const std::map<int, std::string> extra = {
        {owner, emitting("pub struct Owned:\n    id: int\n")},
        {foreign, "import " + module_name(owner) + " as o\n" +
                      emitting("drop fn foreign(x: borrow mut o.Owned):\n    print(\"x\")\n")},
        {last, emitting("pub fn broken() -> int:\n    let t = 1\n    return missing\n")},
    };
    write_chain(dir, count, extra,
                "import " + module_name(0) + " as first\nimport " + module_name(last) + " as z\nprint(z.broken())\n");
    const std::string want =
        "E_DROP_FOREIGN_TYPE: drop function and nominal type must have the same module owner (in the code "
        "generated here, at 1:7 of the generated text)\n"
        " --> " + module_name(foreign) + ".qrn:5:1\n"
        "  |\n"
        "  5 | comptime { emit_source(\"drop fn foreign(x: borrow mut o.Owned):\\n    print(\\\"x\\\")\\n\") }\n"
        "  | ^\n"
        "\n"
        "E_UNKNOWN_SYMBOL: TypeError: undefined variable `missing` (in the code generated here, at 3:13 of the "
        "generated text)\n"
        " --> " + module_name(last) + ".qrn:3:1\n"
        "  |\n"
        "  3 | comptime { emit_source(\"pub fn broken() -> int:\\n    let t = 1\\n    return missing\\n\") }\n"
        "  | ^\n"
        "\n";
    for (const Route& route : std::vector<Route>{{"check", {"check", "main.qrn"}},
                                                 {"tree", {"run", "main.qrn"}},
                                                 {"vm", {"run", "--vm", "main.qrn"}}}) {
        SCOPED_TRACE(route.what);
        const auto result = quarn_test::run_quarn(route.args, {}, dir);
        EXPECT_TRUE(result.status.exited && result.status.code == 1) << result.status.text();
        EXPECT_EQ(result.out.bytes, "");
        EXPECT_EQ(plain(result.err.bytes), want);
    }
    fs::remove_all(dir);
}

}  // namespace
