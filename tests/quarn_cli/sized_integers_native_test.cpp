// Sized integers mean the same on both engines as in native code: one program of casts between
// every pair of integer types, and of the arithmetic of each type, at the edge values of every
// width, run by `quarn run`, `quarn run --vm` and as an x86_64-quarn-linux executable built at O0
// and at O1. The engines print each result; the native program writes it as eight raw bytes
// through its linux_write_raw routine. All four must give the same numbers, and those numbers
// must be the ones this test computes on its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/common/native_tools.hpp"
#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

struct IntegerType {
    std::string name;
    unsigned width;
    bool is_signed;
};

// Every sized type whose width is the same on every target (usize is not: 32 bits in hosted runs).
const std::vector<IntegerType> kTypes = {
    {"i8", 8, true},   {"u8", 8, false},   {"i16", 16, true}, {"u16", 16, false},
    {"i32", 32, true}, {"u32", 32, false}, {"i64", 64, true}, {"u64", 64, false},
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// 0, -1, the smallest and largest value of each width, 300 and 2^32 - 1 (the largest u64 is -1's
// bits, reached by the casts themselves).
const std::vector<std::int64_t> kEdges = {0,      -1,     -128,        127,        255,   -32768, 32767,
                                          65535,  -2147483648, 2147483647, 4294967295, kI64Min, kI64Max, 300};

// A few operands for the arithmetic: the edges that matter for + - * / % and shifts.
const std::vector<std::int64_t> kOperands = {0, 1, -1, 7, -5, 300, 127, -128, 4294967295, kI64Min, kI64Max};

// `number` as a value of `type`: its low bits, read signed or not (the model the test checks by).
std::int64_t value_of(std::int64_t number, const IntegerType& type) {
    if (type.width == 64) return number;
    const std::uint64_t low = static_cast<std::uint64_t>(number) & ((std::uint64_t{1} << type.width) - 1);
    if (type.is_signed && (low >> (type.width - 1)) != 0) {
        return static_cast<std::int64_t>(low - (std::uint64_t{1} << type.width));
    }
    return static_cast<std::int64_t>(low);
}

// The decimal text of a value of `type` as `print` writes it.
std::string text_of(std::int64_t value, const IntegerType& type) {
    if (type.name == "u64") return std::to_string(static_cast<std::uint64_t>(value));
    return std::to_string(value);
}

std::string literal(std::int64_t number) {
    if (number == kI64Min) return "(-9223372036854775807 - 1)";
    return std::to_string(number);
}

struct Operator {
    std::string name;
    std::string symbol;
};
const std::vector<Operator> kOperators = {{"add", "+"}, {"sub", "-"}, {"mul", "*"}, {"div", "/"},
                                          {"rem", "%"}, {"shr", ">>"}, {"lt", "<"}};

// The model of `a op b` on values of `type`; false where the program skips the pair (division by
// zero, the smallest value divided by -1: a fault in native code).
bool model(const Operator& op, std::int64_t a, std::int64_t b, const IntegerType& type, std::int64_t& out) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    const std::int64_t smallest = type.is_signed ? value_of(std::int64_t{1} << (type.width - 1), type) : 0;
    if (op.name == "add") out = value_of(static_cast<std::int64_t>(ua + ub), type);
    if (op.name == "sub") out = value_of(static_cast<std::int64_t>(ua - ub), type);
    if (op.name == "mul") out = value_of(static_cast<std::int64_t>(ua * ub), type);
    if (op.name == "div" || op.name == "rem") {
        if (b == 0 || (type.is_signed && b == -1 && a == smallest)) return false;
        if (type.is_signed) {
            out = value_of(op.name == "div" ? a / b : a % b, type);
        } else {
            // Unsigned values are held zero-extended, except u64, whose bits are the number.
            out = value_of(static_cast<std::int64_t>(op.name == "div" ? ua / ub : ua % ub), type);
        }
    }
    if (op.name == "shr") {
        const unsigned count = static_cast<unsigned>(b);
        out = type.is_signed ? value_of(a >> count, type) : value_of(static_cast<std::int64_t>(ua >> count), type);
    }
    if (op.name == "lt") {
        if (type.name == "u64") {
            out = ua < ub ? 1 : 0;
        } else {
            out = a < b ? 1 : 0;
        }
    }
    return true;
}

// The program's shared body: one function per cast and per operator and type, and `run`, which
// emits every result in order through `emit_i` (an i64) or `emit_u` (a u64). Its expected
// lines, computed by the model, go to `expected`, and the call of each to `calls`.
std::string program_body(std::vector<std::string>& expected, std::vector<std::string>& calls) {
    std::string text;
    for (const IntegerType& from : kTypes) {
        for (const IntegerType& to : kTypes) {
            text += "fn cast_" + from.name + "_" + to.name + "(x: i64) -> " + to.name + ":\n";
            text += "    return (x as " + from.name + ") as " + to.name + "\n\n";
        }
    }
    for (const IntegerType& type : kTypes) {
        for (const Operator& op : kOperators) {
            const std::string result = op.name == "lt" ? "bool" : type.name;
            text += "fn " + op.name + "_" + type.name + "(x: i64, y: i64) -> " + result + ":\n";
            text += "    return (x as " + type.name + ") " + op.symbol + " (y as " + type.name + ")\n\n";
        }
    }
    const auto emit = [](const IntegerType& type, const std::string& expr) {
        return type.name == "u64" ? "    emit_u(" + expr + ")\n" : "    emit_i(" + expr + " as i64)\n";
    };
    // One function per value and per operator of a type keeps every body small.
    std::string run = "fn run():\n";
    int part = 0;
    const auto begin_part = [&] {
        const std::string name = "part_" + std::to_string(part++);
        run += "    " + name + "()\n";
        text += "fn " + name + "():\n";
    };
    for (const std::int64_t value : kEdges) {
        begin_part();
        for (const IntegerType& from : kTypes) {
            for (const IntegerType& to : kTypes) {
                calls.push_back("cast_" + from.name + "_" + to.name + "(" + literal(value) + ")");
                text += emit(to, calls.back());
                expected.push_back(text_of(value_of(value_of(value, from), to), to));
            }
        }
    }
    const IntegerType i64_type{"i64", 64, true};
    for (const IntegerType& type : kTypes) {
        for (const Operator& op : kOperators) {
            begin_part();
            for (const std::int64_t left : kOperands) {
                for (const std::int64_t right_number : kOperands) {
                    // Shift counts within the width; no other operator changes its right operand.
                    std::int64_t right = right_number;
                    if (op.name == "shr") {
                        if (right_number != 1 && right_number != 7) continue;
                        right = right_number == 1 ? 1 : static_cast<std::int64_t>(type.width) - 1;
                    }
                    std::int64_t out = 0;
                    if (!model(op, value_of(left, type), value_of(right, type), type, out)) continue;
                    const std::string call = op.name + "_" + type.name + "(" + literal(left) + ", " + literal(right) + ")";
                    calls.push_back(call);
                    if (op.name == "lt") {
                        text += "    if " + call + ":\n        emit_i(1)\n    else:\n        emit_i(0)\n";
                        expected.push_back(text_of(out, i64_type));
                    } else {
                        text += emit(type, call);
                        expected.push_back(text_of(out, type));
                    }
                }
            }
        }
    }
    return text + "\n" + run + "\n";
}

// The engines print; the native program writes each value's eight bytes through linux_write_raw.
const std::string kHostedEmit =
    "fn emit_i(v: i64):\n    print(v)\n\n"
    "fn emit_u(v: u64):\n    print(v)\n\n";
const std::string kNativeEmit =
    "static mut CELL: i64 = 0\n\n"
    "fn linux_write_raw() -> i64:\n    return linux.write(1, &CELL, 8)\n\n"
    "fn emit_i(v: i64):\n    CELL = v\n    if linux_write_raw() != 8:\n        CELL = 0\n\n"
    "fn emit_u(v: u64):\n    emit_i(v as i64)\n\n";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The native program's output: eight little-endian bytes per value. The kind of each value (u64
// or not) comes from the expected line, which the model wrote by its type: a u64 line is the only
// kind that can hold a number above the largest i64.
std::vector<std::string> native_lines(const std::string& bytes, const std::vector<std::string>& expected) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        const std::size_t index = at / 8;
        const bool is_u64_line = index < expected.size() && !expected[index].empty() && expected[index][0] != '-' &&
                                 std::stoull(expected[index]) > static_cast<std::uint64_t>(kI64Max);
        lines.push_back(is_u64_line ? std::to_string(word) : std::to_string(static_cast<std::int64_t>(word)));
    }
    return lines;
}

// The first line where two outputs differ, with the call that gave it, for a short failure message.
std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& expected,
                             const std::vector<std::string>& calls) {
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        const std::string a = i < got.size() ? got[i] : "<none>";
        const std::string b = i < expected.size() ? expected[i] : "<none>";
        if (a != b) return calls.at(i) + ": got " + a + ", expected " + b;
    }
    return "";
}

TEST(SizedIntegersNative, CastsAndArithmeticAgreeOnBothEnginesAndInNativeCode) {
    std::vector<std::string> expected;
    std::vector<std::string> calls;
    const std::string body = program_body(expected, calls);
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_sized_native");
    write_file(dir / "hosted.qrn", kHostedEmit + body + "run()\n");
    write_file(dir / "native.qrn", kNativeEmit + body + "pub fn main() -> i32:\n    run()\n    return 0\n");

    for (const bool vm : {false, true}) {
        SCOPED_TRACE(vm ? "quarn run --vm" : "quarn run");
        std::vector<std::string> args = {"run"};
        if (vm) args.push_back("--vm");
        args.push_back((dir / "hosted.qrn").string());
        const auto ran = quarn_test::run_quarn(args);
        ASSERT_TRUE(ran.status.success()) << ran.err.bytes;
        const auto got = lines_of(ran.out.bytes);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(first_difference(got, expected, calls), "");
    }
    for (const std::string level : {"0", "1"}) {
        SCOPED_TRACE("native at O" + level);
        const fs::path image = dir / ("native_" + level);
        const auto built = quarn_test::run_quarn({"build", (dir / "native.qrn").string(), "--target", "x86_64-quarn-linux",
                                                  "--emit", "elf", "-o", image.string(), "--opt-level", level});
        ASSERT_TRUE(built.status.success()) << built.err.bytes;
        const auto ran = quarn_test::native::run_program(image, {});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        ASSERT_TRUE(ran->status.success()) << ran->status.text();
        ASSERT_EQ(ran->out.size() % 8, 0u);
        const auto got = native_lines(ran->out, expected);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_EQ(first_difference(got, expected, calls), "");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
