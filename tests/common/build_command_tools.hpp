// Running `quarn build` and, through native_tools.hpp, the real tools that judge its products. A
// missing tool is a failure naming its Debian package (scripts/setup.sh installs them all), never
// a skip.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/common/native_tools.hpp"
#include "tests/common/test_support.hpp"

namespace build_test {

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

inline ProgramRun program_run(const quarn_support::ProcessResult& result) {
    return ProgramRun{result.status.exited ? result.status.code : 128 + result.status.signal, result.out.bytes,
                      result.err.bytes};
}

// build/bin/quarn with `words`, in `cwd`.
inline ProgramRun quarn(const std::vector<std::string>& words, const std::filesystem::path& cwd) {
    return program_run(quarn_test::run_quarn(words, {}, cwd));
}

// `program` found on PATH, with `args`; a missing program is an error naming `package`.
inline std::expected<ProgramRun, std::string> run_program(const std::string& program, std::string_view package,
                                                          std::vector<std::string> args,
                                                          std::optional<std::filesystem::path> cwd = std::nullopt) {
    quarn_test::native::RunOptions options;
    if (cwd) options.working_directory = std::move(*cwd);
    auto run = quarn_test::native::run_tool(program, package, std::move(args), options);
    if (!run) return std::unexpected(run.error());
    return ProgramRun{run->status.exited ? run->status.code : 128 + run->status.signal, std::move(run->out),
                      std::move(run->err)};
}

// The standard output of a tool that must succeed.
inline std::expected<std::string, std::string> tool(const std::vector<std::string>& words, std::string_view package) {
    auto run = run_program(words[0], package, std::vector<std::string>(words.begin() + 1, words.end()));
    if (!run) return std::unexpected(run.error());
    if (run->status != 0) return std::unexpected(words[0] + " failed with status " + std::to_string(run->status) + ": " + run->err);
    return std::move(run->out);
}

// `quarn` with `words` in `cwd`, ended by `timeout` after `seconds` (status 124 then).
inline ProgramRun quarn_with_timeout(int seconds, const std::vector<std::string>& words, const std::filesystem::path& cwd) {
    std::vector<std::string> args{std::to_string(seconds), std::string(QUARN_BIN_DIR) + "/quarn"};
    args.insert(args.end(), words.begin(), words.end());
    auto run = run_program("timeout", "coreutils", std::move(args), cwd);
    if (!run) {
        ADD_FAILURE() << run.error();
        return {};
    }
    return std::move(*run);
}

// Boots a Multiboot kernel under qemu-system-i386 (at most 60 seconds) with the debug console in
// `debug_file` and the exit device at port 0xF4: a kernel writing v there ends QEMU with status
// (v << 1) | 1. Idle a boot takes under half a second; the limit only ends a kernel that hangs.
inline std::expected<ProgramRun, std::string> boot_i686_kernel(const std::filesystem::path& kernel,
                                                               const std::filesystem::path& debug_file) {
    if (auto qemu = quarn_test::native::find_tool("qemu-system-i386", "qemu-system-x86"); !qemu) {
        return std::unexpected(qemu.error());
    }
    return run_program("timeout", "coreutils",
                       {"60", "qemu-system-i386", "-kernel", kernel.string(), "-display", "none", "-no-reboot", "-m", "64",
                        "-debugcon", "file:" + debug_file.string(), "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
}

}  // namespace build_test
