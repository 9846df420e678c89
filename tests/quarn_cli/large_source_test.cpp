// A generated source of 16 MiB (functions, structs, enums, match, loops, calls, strings, floats)
// gives, byte for byte, the `tokens` and `ast` output that was recorded for it: the digests of
// both outputs are fixed below (recorded before the output path was made to stream).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

std::string unit(std::size_t i) {
    const std::string n = std::to_string(i);
    const std::string m = std::to_string(i % 97 + 1);
    return "struct Point" + n + ":\n    x: i64\n    y: i64\n\n"
           "enum Shape" + n + ":\n    Circle(i64)\n    Rect(i64, i64)\n    Empty\n\n"
           "fn area" + n + "(shape: Shape" + n + ") -> i64:\n"
           "    match shape:\n"
           "        case Shape" + n + ".Circle(r):\n            return 3 * r * r\n"
           "        case Shape" + n + ".Rect(w, h):\n            return w * h\n"
           "        case _:\n            return 0\n\n"
           "fn sum" + n + "(n: i64) -> i64:\n"
           "    let total: i64 = 0\n    let k: i64 = 1\n"
           "    while k <= n:\n"
           "        if k % 3 == 0:\n"
           "            total = total + area" + n + "(Shape" + n + ".Rect(k, " + m + "))\n"
           "        else:\n            total = total + k * 2\n"
           "        k = k + 1\n"
           "    for j in range(0, n):\n        total = total - j\n"
           "    let label = \"sum \\t" + n + " \\\"q\\\" \\u{e9}\"\n"
           "    let ratio = " + m + ".25 * 0.000" + n + "\n"
           "    print(\"{label}: {total} {ratio}\")\n"
           "    return total\n\n"
           "let p" + n + " = Point" + n + "(1, 2)\n"
           "let s" + n + " = sum" + n + "(p" + n + ".x + " + n + ")\n";
}

// SHA-256 of what `quarn <command> <path>` writes on standard output, and its exit status.
std::pair<std::string, int> output_digest(const std::string& command, const fs::path& path) {
    quarn_support::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "\"$0\" \"$1\" \"$2\" | sha256sum", std::string(QUARN_BIN_DIR) + "/quarn",
                 command, path.string()};
    auto result = quarn_support::run_process(spec);
    EXPECT_TRUE(result.has_value());
    if (!result) return {"", -1};
    return {result->out.bytes.substr(0, 64), result->status.code};
}

TEST(LargeSource, SixteenMebibytesGiveTheRecordedOutput) {
    const fs::path dir = fs::temp_directory_path() / ("quarn-large-source-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "large.qrn";
    {
        std::string text;
        for (std::size_t i = 0; text.size() < (std::size_t{16} << 20); ++i) text += unit(i);
        std::ofstream(path, std::ios::binary) << text;
    }
    const auto tokens = output_digest("tokens", path);
    const auto ast = output_digest("ast", path);
    EXPECT_EQ(tokens.first, "cf385a9585a2232bba04939f6f1af855c32f79098749e3a1f6f0354814197b7e") << "source kept at " << path;
    EXPECT_EQ(ast.first, "d7b4e812f5ccf6e2816c0d2abb3832d0b460ff4c6eb8dfd5818ff034240aa88d") << "source kept at " << path;
    if (!HasFailure()) fs::remove_all(dir);
}

// Degenerate but valid sources and one with every kind of literal, each about 1 MiB, give the
// output recorded for them before tokens kept their payload behind one word and the listing was
// printed from the checked records.
TEST(LargeSource, DegenerateSourcesGiveTheRecordedOutput) {
    const std::string fstring_line = "print(\"value {a} and {b + 1} then {c.d}\")\n";
    const std::string mixed_unit =
        "let b = b\"\\x00\\xff\" + b\"\" \nlet f = 1.5 * 0.000001 + 12345678901234567890.0\n"
        "let s = \"tab\\t \\\"q\\\" \\u{1F600}\" \nlet n = 0x7fffffffffffffff - 0b101\n"
        "if a[1] >= b:\n    x = [1, -2]\n";
    const auto repeated = [](const std::string& unit) {
        std::string text;
        for (std::size_t i = 0; i < (std::size_t{1} << 20) / unit.size() + 1; ++i) text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        const char* tokens;
        const char* ast;
    };
    const Case cases[] = {
        {"blank lines", std::string(std::size_t{1} << 20, '\n'),
         "35e53afbda7badc2ef5347a3f73e485057692ac66b2e71bbf3e757edc6e68e88",
         "a22b809efe337e8a19ecaa99a30c8d52e23afdd3be2cfdfd0fdeed18ff19a883"},
        {"f-strings", repeated(fstring_line), "7ddc35e15b64b9dd7809a462673d68de04663492eb031cc534e68f2c9aad2e30",
         "7c555471b96aa9efc80166a96344416487840908c4d0bb33b268c7303f4e5f0a"},
        {"every literal", repeated(mixed_unit), "b24488ec44dea21afc9b652313e3666a8125c297963a8e60ca387ba83949bda6",
         "b24a77eea42c17dbda1a8ec14141c08243012bdbfd32d3f223609f47864afd4d"},
    };
    const fs::path dir = fs::temp_directory_path() / ("quarn-degenerate-source-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const Case& c : cases) {
        const fs::path path = dir / "source.qrn";
        std::ofstream(path, std::ios::binary) << c.text;
        EXPECT_EQ(output_digest("tokens", path), std::make_pair(std::string(c.tokens), 0)) << c.name;
        EXPECT_EQ(output_digest("ast", path), std::make_pair(std::string(c.ast), 0)) << c.name;
    }
    fs::remove_all(dir);
}

}  // namespace
