// Running the real tools that judge native products (binutils, llvm, GRUB, QEMU, ...) and the
// products themselves, and the scratch files they read. A missing tool is a failure that names
// the tool and its Debian package (scripts/setup.sh installs them all), never a skip.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace quarn_test::native {

struct ToolRun {
    quarn_support::ExitStatus status;
    std::string out;
    std::string err;
};

// What a run may add to the program and its arguments.
struct RunOptions {
    std::filesystem::path working_directory;  // empty: the test's own
    std::string input;                        // the child's standard input
    std::size_t stdout_bound = std::size_t{64} << 20;
    std::size_t stderr_bound = std::size_t{1} << 20;
};

// The path of `program` on PATH, or a message naming it and the Debian package that provides it.
inline std::expected<std::filesystem::path, std::string> find_tool(std::string_view program, std::string_view package) {
    auto found = quarn_support::find_program_on_path(program);
    if (!found) {
        return std::unexpected("required tool '" + std::string(program) + "' is not installed (Debian package " +
                               std::string(package) + ", installed by scripts/setup.sh)");
    }
    return *found;
}

// Runs the program at `path` with `args` (no shell), through quarn_support::run_process; a failed
// start is an error text naming `name`. A program that ends without reading all of its input
// ends the run as it did (its status and output are the result).
inline std::expected<quarn_support::ProcessResult, std::string> run_process_at(const std::filesystem::path& path,
                                                                              std::string_view name,
                                                                              std::vector<std::string> args,
                                                                              const RunOptions& options = {}) {
    quarn_support::ProcessSpec spec;
    spec.program = path;
    spec.args = std::move(args);
    spec.input = options.input;
    spec.input_may_go_unread = true;
    if (!options.working_directory.empty()) spec.working_directory = options.working_directory;
    spec.stdout_bound = options.stdout_bound;
    spec.stderr_bound = options.stderr_bound;
    auto result = quarn_support::run_process(spec);
    if (!result) return std::unexpected("could not run " + std::string(name) + ": " + result.error().error.message());
    return std::move(*result);
}

// `program` found on PATH, run with `args`; the full process result, or an error text naming the
// program (and the package that provides it when it is missing).
inline std::expected<quarn_support::ProcessResult, std::string> run_tool_process(std::string_view program,
                                                                                std::string_view package,
                                                                                std::vector<std::string> args,
                                                                                const RunOptions& options = {}) {
    auto path = find_tool(program, package);
    if (!path) return std::unexpected(path.error());
    return run_process_at(*path, program, std::move(args), options);
}

inline ToolRun tool_run(quarn_support::ProcessResult result) {
    return ToolRun{result.status, std::move(result.out.bytes), std::move(result.err.bytes)};
}

// Runs `program` found on PATH with `args`; a missing program or a failed start is an error text
// naming the program (and the package that provides it).
inline std::expected<ToolRun, std::string> run_tool(std::string_view program, std::string_view package,
                                                    std::vector<std::string> args, const RunOptions& options = {}) {
    auto result = run_tool_process(program, package, std::move(args), options);
    if (!result) return std::unexpected(std::move(result.error()));
    return tool_run(std::move(*result));
}

// Runs a program given by path (a product under test) with `args`.
inline std::expected<ToolRun, std::string> run_program(const std::filesystem::path& program,
                                                       std::vector<std::string> args) {
    auto result = run_process_at(program, program.string(), std::move(args));
    if (!result) return std::unexpected(std::move(result.error()));
    return tool_run(std::move(*result));
}

// A fresh directory of its own under the temporary directory.
inline std::filesystem::path make_scratch_directory(std::string_view stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

// A scratch directory removed with the object.
struct ScratchDirectory {
    std::filesystem::path path;

    explicit ScratchDirectory(std::string_view stem) : path(make_scratch_directory(stem)) {}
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

}  // namespace quarn_test::native
