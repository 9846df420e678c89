// Running the real tools that judge x86-64 images in the build tests (binutils, GRUB, QEMU), and
// the scratch files they read. A missing tool is a failure that names the tool and its Debian
// package, never a skip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace quarn_test::x64img {

struct ToolRun {
    quarn_support::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `program` found on PATH with `args` (no shell); a missing program or a failed start is
// an error text naming the program and the package that provides it.
inline std::expected<ToolRun, std::string> run_tool(std::string_view program, std::string_view package,
                                                    std::vector<std::string> args,
                                                    const std::filesystem::path& working_directory = {}) {
    auto path = quarn_support::find_program_on_path(program);
    if (!path) {
        return std::unexpected("required tool '" + std::string(program) + "' is not installed (Debian package " +
                               std::string(package) + ", installed by scripts/setup.sh)");
    }
    quarn_support::ProcessSpec spec;
    spec.program = *path;
    spec.args = std::move(args);
    if (!working_directory.empty()) spec.working_directory = working_directory;
    spec.stdout_bound = std::size_t{16} << 20;
    spec.stderr_bound = std::size_t{1} << 20;
    auto result = quarn_support::run_process(spec);
    if (!result) return std::unexpected("could not run " + std::string(program) + ": " + result.error().error.message());
    return ToolRun{result->status, std::move(result->out.bytes), std::move(result->err.bytes)};
}

// Runs a program given by path (a product under test) with `args`.
inline std::expected<ToolRun, std::string> run_program(const std::filesystem::path& program,
                                                       std::vector<std::string> args) {
    quarn_support::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto result = quarn_support::run_process(spec);
    if (!result) return std::unexpected("could not run " + program.string() + ": " + result.error().error.message());
    return ToolRun{result->status, std::move(result->out.bytes), std::move(result->err.bytes)};
}

// A new directory of its own under the temporary directory, removed with the object.
struct ScratchDirectory {
    std::filesystem::path path;

    explicit ScratchDirectory(std::string_view stem) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    write_bytes(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quarn_test::x64img
