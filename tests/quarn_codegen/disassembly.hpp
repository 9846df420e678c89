// The machine-code tests' view of the real tools (tests/common/native_tools.hpp): the names
// these tests use for running them, and the i386 disassemblers' output as decoded instructions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/native_tools.hpp"

namespace quarn_codegen_test {

using ToolOutput = quarn_test::native::ToolRun;
using quarn_test::native::find_tool;

// Runs `program` (found on PATH) with `args` and `input`; a missing tool or a failed start is an
// error message.
inline std::expected<ToolOutput, std::string> run_tool(std::string_view program, std::string_view package,
                                                       std::vector<std::string> args, std::string_view input = {}) {
    quarn_test::native::RunOptions options;
    options.input = input;
    return quarn_test::native::run_tool(program, package, std::move(args), options);
}

// A fresh directory of its own for one test's files (the caller removes it).
inline std::filesystem::path scratch_directory(std::string_view stem) {
    return quarn_test::native::make_scratch_directory(stem);
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    quarn_test::native::write_bytes(path, bytes);
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    quarn_test::native::write_text(path, text);
}

// One decoded instruction: its offset and its text with runs of blanks folded into one.
struct Decoded {
    std::uint64_t offset = 0;
    std::string text;
};

inline std::string fold_blanks(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// `objdump -D -b binary -m i386 -M intel` over the bytes, one entry per instruction.
inline std::expected<std::vector<Decoded>, std::string> objdump_i386(std::span<const std::uint8_t> bytes) {
    const auto dir = scratch_directory("quarn_objdump");
    const auto file = dir / "code.bin";
    write_file(file, bytes);
    auto run = run_tool("objdump", "binutils", {"-D", "-b", "binary", "-m", "i386", "-M", "intel", file.string()});
    std::filesystem::remove_all(dir);
    if (!run) return std::unexpected(run.error());
    if (!run->status.success()) return std::unexpected("objdump failed: " + run->err);
    std::vector<Decoded> decoded;
    std::istringstream lines(run->out);
    std::string line;
    while (std::getline(lines, line)) {
        // "   8:\tc7 84 90 00 10 00 00 \tmov    DWORD PTR [...],0x1"; continuation lines hold bytes only.
        const auto colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        const auto second_tab = line.find('\t', colon + 2);
        if (second_tab == std::string::npos) continue;
        Decoded entry;
        entry.offset = std::stoull(line.substr(0, colon), nullptr, 16);
        entry.text = fold_blanks(line.substr(second_tab + 1));
        decoded.push_back(std::move(entry));
    }
    return decoded;
}

// `llvm-mc --disassemble -triple=i386` (Intel syntax) over the bytes: the instruction texts, and
// the diagnostics it printed (empty when every byte decoded).
struct LlvmDisassembly {
    std::vector<std::string> texts;
    std::string diagnostics;
};

inline std::expected<LlvmDisassembly, std::string> llvm_mc_i386(std::span<const std::uint8_t> bytes) {
    std::string input;
    char hex[8];
    for (std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, "0x%02x ", byte);
        input += hex;
    }
    input += '\n';
    auto run = run_tool("llvm-mc", "llvm", {"--disassemble", "-triple=i386", "-output-asm-variant=1"}, input);
    if (!run) return std::unexpected(run.error());
    LlvmDisassembly result;
    result.diagnostics = run->err;
    std::istringstream lines(run->out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = fold_blanks(line);
        if (text.empty() || text.starts_with(".")) continue;
        result.texts.push_back(text);
    }
    return result;
}

}  // namespace quarn_codegen_test
