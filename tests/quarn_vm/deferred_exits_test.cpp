// Nested deferred blocks left by several exits per level (`break`, `continue`, `return` with a
// value, `return` from nested loops and match arms, `?`, block ends, inside closures and generic
// instances): `quarn run` and `quarn run --vm` both print what tests/data/deferred_exits/<case>.out
// holds, and `quarn disasm` lists the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "deferred_exits";

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kCases)) {
        if (entry.path().extension() == ".qrn") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DeferredExits : public testing::TestWithParam<std::string> {};

TEST_P(DeferredExits, BothEnginesPrintTheExpectedOutput) {
    const std::string name = GetParam();
    const std::string expected = quarn_test::read_fixture(kCases / (name + ".out"));
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"run", name + ".qrn"}, {"run", "--vm", name + ".qrn"}}) {
        const auto result = quarn_test::run_quarn(words, {}, kCases);
        ASSERT_TRUE(result.status.exited) << result.status.text();
        EXPECT_EQ(result.status.code, 0) << words[1] << ": " << result.err.bytes;
        EXPECT_EQ(result.out.bytes, expected) << words[1];
        EXPECT_EQ(result.err.bytes, "") << words[1];
    }
}

TEST_P(DeferredExits, DisasmListsTheProgram) {
    const std::string name = GetParam();
    const auto result = quarn_test::run_quarn({"disasm", name + ".qrn"}, {}, kCases);
    ASSERT_TRUE(result.status.exited) << result.status.text();
    EXPECT_EQ(result.status.code, 0) << result.err.bytes;
    EXPECT_TRUE(result.out.bytes.starts_with("== " + name + ".qrn ==\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeferredExits, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
