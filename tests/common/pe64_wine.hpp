// Running PE32+ programs under wine: one prefix under the build directory, made once (slowly) by
// `wineboot -i` under a lock so that parallel test processes share it, and every run bounded by
// `timeout`. A missing wine fails the test naming the Debian packages.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/file.hpp"
#include "support/process.hpp"
#include "test_support.hpp"

namespace quarn_test::wine {

// The 64-bit wine loader: `wine64` on PATH, Debian's loader, or else `wine`.
inline std::optional<std::filesystem::path> loader() {
    if (auto found = quarn_support::find_program_on_path("wine64")) return *found;
    const std::filesystem::path debian = "/usr/lib/wine/wine64";
    if (::access(debian.c_str(), X_OK) == 0) return debian;
    if (auto found = quarn_support::find_program_on_path("wine")) return *found;
    return std::nullopt;
}

// The wine server that goes with `loader`: beside it, or else `wineserver` on PATH.
inline std::optional<std::filesystem::path> server_program(const std::filesystem::path& loader) {
    for (const char* name : {"wineserver64", "wineserver"}) {
        const auto beside = loader.parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    if (auto found = quarn_support::find_program_on_path("wineserver")) return *found;
    return std::nullopt;
}

inline std::filesystem::path prefix() { return std::filesystem::path(QUARN_BIN_DIR).parent_path() / "wineprefix"; }

// The caller's environment with the wine settings in place of any inherited ones.
inline std::vector<std::string> environment(const std::filesystem::path& wine) {
    const std::vector<std::string> settings = {
        "WINEPREFIX=" + prefix().string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
        "WINELOADER=" + wine.string()};
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (name != "WINEPREFIX" && name != "WINEDEBUG" && name != "WINEDLLOVERRIDES" && name != "WINELOADER" &&
            name != "DISPLAY" && name != "WAYLAND_DISPLAY") {
            out.push_back(text);
        }
    }
    out.insert(out.end(), settings.begin(), settings.end());
    return out;
}

// Runs `args` with the wine loader under `timeout`, the prefix made first when missing. The test
// programs run in about a second idle; the 120-second limit only ends a hang.
inline std::optional<quarn_support::ProcessResult> run(std::vector<std::string> args, unsigned seconds = 120) {
    const auto wine = loader();
    const auto timeout = quarn_support::find_program_on_path("timeout");
    if (!wine || !timeout) {
        ADD_FAILURE() << "wine is not installed: install the Debian packages wine and wine64 (scripts/setup.sh)";
        return std::nullopt;
    }
    // The wine server outlives the program that started it and keeps the standard streams it was
    // given, so a program run with pipes for its output would only be heard out once the server
    // ends, which another test's wine run can put off. The streams go to files instead (the shell
    // sets them up and execs `timeout`, so no process of ours holds the pipes) and are read back
    // when `timeout` has ended.
    const auto start_program = [&](const std::filesystem::path& program, std::vector<std::string> words,
                                   unsigned limit) -> std::expected<quarn_support::ProcessResult, std::string> {
        const auto streams = quarn_test::fresh_temp_dir("quarn_wine_streams");
        const auto out_file = streams / "out";
        const auto err_file = streams / "err";
        quarn_support::ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "out=$1; err=$2; shift 2; exec \"$@\" </dev/null >\"$out\" 2>\"$err\"", "sh",
                     out_file.string(), err_file.string(), timeout->string(), "-k", "5", std::to_string(limit),
                     program.string()};
        spec.args.insert(spec.args.end(), words.begin(), words.end());
        spec.environment = environment(*wine);
        auto ran = quarn_support::run_process(spec);
        if (!ran) {
            std::filesystem::remove_all(streams);
            return std::unexpected(ran.error().error.message());
        }
        const auto read_back = [](const std::filesystem::path& path, std::size_t bound) {
            quarn_support::BoundedOutput kept;
            auto bytes = quarn_support::read_file_bounded(path, bound);
            if (bytes) {
                kept.bytes = std::move(*bytes);
            } else if (bytes.error().kind == quarn_support::ReadFileError::Kind::TooLarge) {
                kept.overflowed = true;
            }
            return kept;
        };
        ran->out = read_back(out_file, spec.stdout_bound);
        ran->err = read_back(err_file, spec.stderr_bound);
        std::filesystem::remove_all(streams);
        return std::move(*ran);
    };
    const auto start = [&](std::vector<std::string> words, unsigned limit) {
        return start_program(*wine, std::move(words), limit);
    };
    {
        std::filesystem::create_directories(prefix().parent_path());
        const std::string lock_path = prefix().string() + ".lock";
        const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            ADD_FAILURE() << "cannot lock " << lock_path;
            if (lock >= 0) ::close(lock);
            return std::nullopt;
        }
        bool ready = std::filesystem::exists(prefix() / "system.reg");
        if (!ready) {
            // Idle, a new prefix takes about 15 seconds; the 600-second limits only end a hang.
            std::string failure;
            const auto boot = start({"wineboot", "-i"}, 600);
            if (!boot || !boot->status.success()) {
                failure = "wineboot -i: " + (boot ? boot->status.text() + "\n" + boot->err.bytes : boot.error());
            } else if (const auto server = server_program(*wine); !server) {
                failure = "no wineserver beside " + wine->string() + " nor on PATH";
            } else {
                // wineboot can return before the wine server has written the registry files, which
                // it does as it ends: wait for the server to end before looking for them.
                const auto settled = start_program(*server, {"-w"}, 600);
                if (!settled || !settled->status.success()) {
                    failure = "wineserver -w: " +
                              (settled ? settled->status.text() + "\n" + settled->err.bytes : settled.error());
                }
            }
            ready = failure.empty() && std::filesystem::exists(prefix() / "system.reg");
            if (!ready) {
                ADD_FAILURE() << "cannot make the wine prefix " << prefix() << ": "
                              << (failure.empty() ? std::string("no system.reg after wineboot -i") : failure);
            }
        }
        ::close(lock);
        if (!ready) return std::nullopt;
    }
    auto result = start(std::move(args), seconds);
    if (!result) {
        ADD_FAILURE() << "cannot run wine: " << result.error();
        return std::nullopt;
    }
    return std::move(*result);
}

}  // namespace quarn_test::wine
