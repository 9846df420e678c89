// A bare integer literal has one type on every route: the first of i32 and i64 that holds it,
// decided by analysis and read from the checked program by both engines and by native code. One
// program of small functions, each returning a value computed from literals written without a
// type (and a few under one), is run by `quarn run`, `quarn run --vm`, as an x86_64-quarn-linux
// executable and as an i686-quarn-none object linked with a `gcc -m32` harness, each native build
// at O0 and O1. Every route must print the values this test states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/build_command_tools.hpp"
#include "tests/common/native_tools.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

struct LiteralCase {
    std::string name;
    std::string result;  // "i64" or "u64"
    std::string body;    // the function's body, indented by four spaces
    std::string expected;
};

// Each case would show a literal typed i32 (and cut to 32 bits) where it must be i64, or the
// other way round.
const std::vector<LiteralCase> kCases = {
    {"wide_plus_zero", "i64", "    let x = 3000000000\n    let y = x + 0\n    return y\n", "3000000000"},
    {"wide_cast", "i64", "    let x = 3000000000\n    return x as i64\n", "3000000000"},
    {"largest_divided", "i64", "    let z = 9223372036854775807\n    let q = z / 3\n    return q\n",
     "3074457345618258602"},
    {"negative_wide", "i64", "    let n = -3000000000\n    let m = n - 1\n    return m\n", "-3000000001"},
    {"negative_i32_edge_wraps", "i64", "    let m = -2147483648\n    let k = m - 1\n    return k as i64\n",
     "2147483647"},
    {"i32_edge_wraps", "i64", "    let s = 2147483647\n    let t = s + 1\n    return t as i64\n", "-2147483648"},
    {"just_past_i32", "i64", "    let w = 2147483648\n    let v = w + w\n    return v\n", "4294967296"},
    {"smallest_i64", "i64", "    let c = -9223372036854775808\n    let d = c + 1\n    return d\n",
     "-9223372036854775807"},
    {"literal_times_literal", "i64", "    let p = 3 * 4294967296\n    return p\n", "12884901888"},
    {"negative_wide_to_u64", "u64", "    let u: u64 = (-3000000000 as u64)\n    return u\n", "18446744070709551616"},
    {"largest_u64", "u64", "    let u: u64 = 18446744073709551615\n    return u\n", "18446744073709551615"},
    {"wide_argument", "i64", "    return twice(5000000000)\n", "10000000000"},
};

std::string program_core() {
    std::string text = "fn twice(v: i64) -> i64:\n    return v + v\n\n";
    for (const LiteralCase& c : kCases) text += "pub fn lit_" + c.name + "() -> " + c.result + ":\n" + c.body + "\n";
    return text;
}

std::vector<std::string> expected_lines() {
    std::vector<std::string> lines;
    for (const LiteralCase& c : kCases) lines.push_back(c.expected);
    return lines;
}

// The engines print each value.
std::string hosted_program() {
    std::string text = program_core();
    for (const LiteralCase& c : kCases) text += "print(lit_" + c.name + "())\n";
    return text;
}

// The x86-64 program writes each value's eight bytes through linux_write_raw.
std::string linux_program() {
    std::string text = program_core();
    text += "static mut CELL: i64 = 0\n\n"
            "fn linux_write_raw() -> i64:\n    return linux.write(1, &CELL, 8)\n\n"
            "fn emit(v: i64):\n    CELL = v\n    if linux_write_raw() != 8:\n        CELL = 0\n\n"
            "pub fn main() -> i32:\n";
    for (const LiteralCase& c : kCases) text += "    emit(lit_" + c.name + "() as i64)\n";
    return text + "    return 0\n";
}

// The i686 harness calls every function and prints its value.
std::string i686_harness() {
    std::string text = "#include <stdio.h>\n";
    for (const LiteralCase& c : kCases) text += "extern long long lit_" + c.name + "(void);\n";
    text += "int main(void) {\n";
    for (const LiteralCase& c : kCases) {
        text += c.result == "u64" ? "    printf(\"%llu\\n\", (unsigned long long)lit_" + c.name + "());\n"
                                  : "    printf(\"%lld\\n\", lit_" + c.name + "());\n";
    }
    return text + "    return 0;\n}\n";
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The x86-64 program's eight-byte words, read as each case's type.
std::vector<std::string> native_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        const std::size_t index = at / 8;
        const bool is_u64 = index < kCases.size() && kCases[index].result == "u64";
        lines.push_back(is_u64 ? std::to_string(word) : std::to_string(static_cast<std::int64_t>(word)));
    }
    return lines;
}

TEST(IntegerLiteralsNative, BareLiteralsHaveOneTypeOnBothEnginesAndInNativeCode) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_literals_native");
    write_file(dir / "hosted.qrn", hosted_program());
    write_file(dir / "linux.qrn", linux_program());
    write_file(dir / "core.qrn", program_core());
    write_file(dir / "harness.c", i686_harness());
    const std::vector<std::string> expected = expected_lines();

    for (const bool vm : {false, true}) {
        SCOPED_TRACE(vm ? "quarn run --vm" : "quarn run");
        std::vector<std::string> args = {"run"};
        if (vm) args.push_back("--vm");
        args.push_back((dir / "hosted.qrn").string());
        const auto ran = quarn_test::run_quarn(args);
        ASSERT_TRUE(ran.status.success()) << ran.err.bytes;
        EXPECT_EQ(lines_of(ran.out.bytes), expected);
    }

    const auto compiled = build_test::run_program("gcc", "gcc-multilib", {"-m32", "-c", "-o", "harness.o", "harness.c"}, dir);
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_EQ(compiled->status, 0) << compiled->err;
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("x86-64 at O" + level);
        const fs::path image = dir / ("p64_" + level);
        const auto built = quarn_test::run_quarn({"build", (dir / "linux.qrn").string(), "--target", "x86_64-quarn-linux",
                                                  "--emit", "exe", "-o", image.string(), "--opt-level", level});
        ASSERT_TRUE(built.status.success()) << built.err.bytes;
        const auto ran = quarn_test::native::run_program(image, {});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        ASSERT_TRUE(ran->status.success()) << ran->status.text();
        EXPECT_EQ(native_lines(ran->out), expected);
    }
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("i686 at O" + level);
        const std::string object = "q" + level + ".o";
        const std::string program = "p32_" + level;
        const auto built = quarn_test::run_quarn({"build", (dir / "core.qrn").string(), "--target", "i686-quarn-none",
                                                  "--emit", "obj", "-o", (dir / object).string(), "--opt-level", level});
        ASSERT_TRUE(built.status.success()) << built.err.bytes;
        const auto linked = build_test::run_program(
            "gcc", "gcc-multilib", {"-m32", "-no-pie", "-Wl,-z,noexecstack", "-o", program, "harness.o", object}, dir);
        ASSERT_TRUE(linked) << linked.error();
        ASSERT_EQ(linked->status, 0) << linked->err;
        // Natively where this machine runs 32-bit programs, else under qemu-i386.
        std::string out;
        if (const auto direct = quarn_test::native::run_program(dir / program, {})) {
            ASSERT_TRUE(direct->status.success()) << direct->status.text();
            out = direct->out;
        } else {
            const auto emulated = build_test::run_program("qemu-i386", "qemu-user", {(dir / program).string()});
            ASSERT_TRUE(emulated) << emulated.error();
            ASSERT_EQ(emulated->status, 0) << emulated->err;
            out = emulated->out;
        }
        EXPECT_EQ(lines_of(out), expected);
    }
    fs::remove_all(dir);
}

}  // namespace
