// The comptime evaluator's deepest evaluation within its limits (32 active calls, each inside 63
// nested bodies around a 61-deep expression, the whole under 63 nested comptime bodies) runs in
// 1 MiB of stack: the real program is run under that stack limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

std::string indent(int levels) { return std::string(static_cast<std::size_t>(4 * levels), ' '); }

// A recursive pure function whose recursive call sits `expression` levels deep in the returned
// expression (built by `wrap`), inside `ifs` nested branches; called with 31 from inside `top`
// nested comptime bodies, and its result emitted as `let y`.
std::string deep_program(int ifs, int expression, int top, std::string (*wrap)(const std::string&)) {
    std::string text = "comptime {\n    fn f(n: int) -> int:\n        if n == 0:\n            return 0\n";
    for (int i = 0; i < ifs; ++i) text += indent(2 + i) + "if true:\n";
    std::string e = "f(n - 1)";
    for (int i = 0; i < expression; ++i) e = wrap(e);
    text += indent(2 + ifs) + "return " + e + "\n";
    for (int i = 0; i < top; ++i) text += indent(1 + i) + "if true:\n";
    text += indent(1 + top) + "let x = f(31)\n";
    text += indent(1 + top) + "emit_source(\"let y = \" + str(x) + \"\\n\")\n}\n";
    return text;
}

std::string add_one(const std::string& e) { return "1 + (" + e + ")"; }
std::string call_f(const std::string& e) { return "f(" + e + ")"; }

struct DeepCase {
    const char* name;
    std::string (*wrap)(const std::string&);
    const char* y;  // the value f(31) gives, as the dump of `let y` shows it
};

TEST(ComptimeStack, DeepestEvaluationRunsInOneMebibyteOfStack) {
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "frame sizes are only meaningful in an optimised build without sanitizers";
#endif
    const fs::path dir = fs::temp_directory_path() / ("quarn-comptime-stack-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const DeepCase cases[] = {
        {"operators", add_one, "1891,"},  // 61 additions of 1 per level, 31 levels
        {"nested_calls", call_f, "0,"},   // f(f(...f(n - 1)...)) is 0 throughout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / (std::string(c.name) + ".qrn");
        std::ofstream(source) << deep_program(63, 61, 63, c.wrap);
        quarn_support::ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "ulimit -s 1024 && exec \"$0\" ast \"$1\"", std::string(QUARN_BIN_DIR) + "/quarn",
                     source.string()};
        spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 24;
        auto result = quarn_support::run_process(spec);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(result->status.success()) << result->status.text() << "\n" << result->err.bytes.substr(0, 400);
        const auto at = result->out.bytes.find("name: \"y\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(result->out.bytes.find(c.y, at), std::string::npos);
    }
    fs::remove_all(dir);
}

}  // namespace
