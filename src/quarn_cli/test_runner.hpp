// `quarn test`: every test source under the project's "tests" directory runs in a child
// `quarn run` (or `quarn run --vm`), and what it printed is compared with the expectation file
// beside it (test_expectation picks it).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_cli/terminal.hpp"

namespace quarn {

enum class TestEngine { Tree, Vm };

// "tree" or "vm", as the report names the engine.
std::string_view engine_name(TestEngine engine);

// Appends every ".qrn" file under `directory` (subdirectories included, linked directories
// followed, no directory entered twice) to `tests`, in listing order. Each folder is reached from
// the open folder above it, so a folder whose whole path passes the system's limit is walked too.
// A directory that does not exist adds nothing; one that cannot be listed is an error with its
// report text.
std::expected<void, TerminalText> collect_tests(const std::filesystem::path& directory,
                                                std::vector<std::filesystem::path>& tests);

// Ascending by path, comparing components one by one as byte strings (so "a/b.qrn" comes before
// "a.qrn"); stable.
bool path_components_less(const std::filesystem::path& left, const std::filesystem::path& right);
void sort_test_paths(std::vector<std::filesystem::path>& tests);

// `text` without its complete terminal colour sequences (the escape character, "[", digits and
// ";", then "m"); every other escape character, and a sequence never closed, stays.
std::string strip_ansi(std::string_view text);

// A child's stream as compared: decoded as UTF-8 with replacement, colour sequences removed,
// CRLF turned into LF, trimmed.
std::string normalize_output(std::string_view bytes);

// An expectation file's text as compared: as `normalize_output`, but its colour sequences stay.
std::string normalize_expectation(std::string_view text);

// The file a test's output is compared with, and how: the exact standard output (`is_output`),
// or a text its standard error contains.
struct TestExpectation {
    std::filesystem::path path;
    bool is_output = false;
};

// The expectation of `test` (a ".qrn" file) on `engine`, the first that exists of: on the VM,
// "<test>.vm.out" then "<test>.vm.err" (where the VM is known to differ from the tree
// interpreter); on both engines, "<test>.out" then "<test>.err". None: the test is passed over.
std::optional<TestExpectation> test_expectation(TestEngine engine, const std::filesystem::path& test);

// The words after the program for the child that runs one test: the test named by its path
// relative to `base` (the child's working directory), so that only the project's own names reach
// the child, whatever the folders above the project are called.
std::vector<std::string> test_child_arguments(TestEngine engine, const std::filesystem::path& base,
                                              const std::filesystem::path& test);

// Most bytes kept of each of a child's streams; more fails that test.
inline constexpr std::size_t kTestCaptureBound = std::size_t{16} << 20;

// The `test` command: header, one line per test, the summary; status 1 when a test failed or
// nothing could run.
int cmd_test(TestEngine engine);

}  // namespace quarn
