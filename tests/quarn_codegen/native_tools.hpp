// The real tools that judge machine code in these tests: disassemblers, the 32-bit assembler,
// compiler and linker, and the i386 user-mode emulator. A missing tool is a failure naming the tool
// and its Debian package, never a skip.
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

#include "support/process.hpp"

namespace quarn_codegen_test {

// The path of `program`, or a message naming it and the Debian package that provides it.
inline std::expected<std::filesystem::path, std::string> find_tool(std::string_view program, std::string_view package) {
    auto found = quarn_support::find_program_on_path(program);
    if (!found) {
        return std::unexpected("required tool '" + std::string(program) + "' is not installed (Debian package " +
                               std::string(package) + ", installed by scripts/setup.sh)");
    }
    return *found;
}

struct ToolOutput {
    quarn_support::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `program` (found on PATH) with `args`; a missing tool or a failed start is an error message.
inline std::expected<ToolOutput, std::string> run_tool(std::string_view program, std::string_view package,
                                                       std::vector<std::string> args, std::string_view input = {}) {
    auto path = find_tool(program, package);
    if (!path) return std::unexpected(path.error());
    quarn_support::ProcessSpec process;
    process.program = *path;
    process.args = std::move(args);
    process.input = input;
    process.stdout_bound = 64u << 20;
    process.stderr_bound = 1u << 20;
    auto result = quarn_support::run_process(process);
    if (!result) return std::unexpected("could not run " + std::string(program) + ": " + result.error().error.message());
    return ToolOutput{result->status, std::move(result->out.bytes), std::move(result->err.bytes)};
}

// A fresh directory of its own for one test's files.
inline std::filesystem::path scratch_directory(std::string_view stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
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
