// Helpers shared by the test programs: reading fixture files and running the built `quarn`.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file.hpp"
#include "support/process.hpp"

namespace quarn_test {

// The whole of a fixture file (at most 64 MiB); a missing or unreadable file fails the test.
inline std::string read_fixture(const std::filesystem::path& path) {
    auto bytes = quarn_support::read_file_bounded(path, std::size_t{64} << 20);
    if (!bytes) ADD_FAILURE() << "cannot read fixture " << path;
    return bytes ? std::move(*bytes) : std::string();
}

// A new empty directory under the system's temporary directory, named after `stem`, that no other
// test process shares (the same test may run in several builds at once); fails the test if it
// cannot be made.
inline std::filesystem::path fresh_temp_dir(std::string_view stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory from " << pattern;
        return std::filesystem::temp_directory_path() / std::string(stem);
    }
    return pattern;
}

// Runs build/bin/quarn (or another program of build/bin) with `args`, writing `input` to its
// standard input. A program that ends without reading all of its input (a command that stops on
// an error first) ends the run as it did: its status and output are the result, whether or not
// its input still fitted into the pipe. The child sees this process's environment without any
// front-end override, plus the "NAME=value" entries of `extra_env`, which replace inherited
// variables of the same name.
inline quarn_support::ProcessResult run_quarn(std::vector<std::string> args,
                                              const std::vector<std::string>& extra_env = {},
                                              std::optional<std::filesystem::path> cwd = std::nullopt,
                                              std::string_view input = {},
                                              std::string_view program = "quarn") {
    quarn_support::ProcessSpec spec;
    spec.program = std::filesystem::path(QUARN_BIN_DIR) / program;
    spec.args = std::move(args);
    spec.working_directory = std::move(cwd);
    spec.input = input;
    spec.input_may_go_unread = true;
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 24;
    std::vector<std::string> environment;
    // A variable the caller sets replaces the inherited one (a child reading its environment
    // would otherwise see whichever entry comes first).
    const auto overridden = [&](std::string_view text) {
        const std::string_view name = text.substr(0, text.find('='));
        return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& set) {
            return std::string_view(set).substr(0, set.find('=')) == name;
        });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("QUARN_FRONTEND_EXPLICIT_") && !overridden(text)) environment.emplace_back(text);
    }
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    spec.environment = std::move(environment);
    auto result = quarn_support::run_process(spec);
    EXPECT_TRUE(result.has_value()) << "cannot run " << program << ": " << (result ? "" : result.error().error.message());
    return result ? std::move(*result) : quarn_support::ProcessResult{};
}

// A top-level comptime block that emits `text`, spelled as a module's source writes it.
inline std::string emitting(std::string_view text) {
    std::string literal;
    for (const char c : text) {
        if (c == '\n') {
            literal += "\\n";
        } else if (c == '"') {
            literal += "\\\"";
        } else {
            literal += c;
        }
    }
    return "comptime { emit_source(\"" + literal + "\") }\n";
}

}  // namespace quarn_test
