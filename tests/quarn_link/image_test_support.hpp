// Shared by the image writer tests: little-endian reads, file writing and running real tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"
#include "tests/common/native_tools.hpp"

namespace quarn_test::image {

// Provides the byte-level reads and writes, the file output and the tool runs that the image tests
// build on. A test usually takes bytes from an image writer, checks fields with le or saves them
// with write_file, and hands the path to run_tool. Offsets outside the buffer throw from at()
// instead of reading stray memory.
inline std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t offset, unsigned width) {
    if (width > 8) throw std::logic_error("le reads at most 8 bytes");
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes.at(offset + i)} << (8 * i);
    return value;
}

// The width must not exceed 8, since shifting a 64-bit value by 64 or more is undefined. Higher
// bytes of the value are dropped.
inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::filesystem::path write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                                        bool executable = false) {
    {
        // The inner scope closes the stream, so the bytes are flushed before the mode changes and
        // before another program opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (executable) ::chmod(path.c_str(), 0755);
    return path;
}

// Runs a program found on PATH (or a path); a missing program fails the test naming the package.
inline std::optional<quarn_support::ProcessResult> run_tool(const std::string& tool, std::vector<std::string> args,
                                                            const std::string& package) {
    quarn_test::native::RunOptions options;  // run_process's own bounds
    options.stdout_bound = std::size_t{1} << 20;
    options.stderr_bound = std::size_t{1} << 16;
    auto result = quarn_test::native::run_tool_process(tool, package, std::move(args), options);
    if (!result) {
        // The failure is recorded without ending the test, so callers must check the optional
        // before they use it. A tool that runs but exits with an error still comes back as a
        // result.
        ADD_FAILURE() << result.error();
        return std::nullopt;
    }
    return std::move(*result);
}

}  // namespace quarn_test::image
