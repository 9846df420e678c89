#include "quarn_cli/test_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "quarn_cli/terminal.hpp"
#include "quarn_project/project.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

// The status a quarn process ends with when it fails internally.
constexpr int kInternalFailureStatus = 101;

// Expectation files are small texts; one beyond this is refused like an unreadable one.
constexpr std::size_t kMaxExpectationBytes = std::size_t{64} << 20;

// A report that ends the run: "TestError: " and the message (built with its user text escaped).
int test_error(TerminalText message) {
    write_text(stderr, TerminalText().own("TestError: ").then(std::move(message)).end_line());
    return 1;
}

int test_error(std::string_view words) { return test_error(TerminalText().own(words)); }

std::string trimmed(std::string_view text) {
    return std::string(quarn_support::trim_whitespace(text));
}

std::string without_carriage_returns_before_line_feeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// One directory being walked: an open descriptor (entries are reached relative to it, so a
// folder deep enough that its whole path passes the system's limit is walked all the same), its
// path as reports and the collected tests show it, and its entry names in listing order.
struct OpenDirectory {
    quarn_support::UniqueFd fd;
    fs::path path;
    std::vector<std::string> names;
    std::size_t next = 0;
};

TerminalText cannot_list(const fs::path& path, int error) {
    return TerminalText().own("cannot list `").path(path).own("`: ").text(
        quarn_support::os_error_text(std::error_code(error, std::generic_category())));
}

// Opens the directory `name` of the directory open as `parent` (AT_FDCWD: the current one) and
// reads its entry names in the order the system lists them.
std::expected<OpenDirectory, TerminalText> open_directory(int parent, const std::string& name, fs::path path) {
    OpenDirectory directory{quarn_support::UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                            std::move(path), {}, 0};
    if (!directory.fd.valid()) return std::unexpected(cannot_list(directory.path, errno));
    // The listing gets a descriptor of its own, so closing it leaves `fd` open.
    const int listing_fd = ::fcntl(directory.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::unexpected(cannot_list(directory.path, errno));
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(listing_fd);
        return std::unexpected(cannot_list(directory.path, error));
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") directory.names.emplace_back(entry_name);
    }
    ::closedir(listing);
    if (error != 0) return std::unexpected(cannot_list(directory.path, error));
    return directory;
}

// Why an expectation file was not read: the report text, and whether it stops the whole run
// (an unreadable file) or fails only its test (one that is no regular file: a FIFO would block
// the run and a device never end).
struct ExpectationError {
    TerminalText message;
    bool stops_run = true;
};

// Reads an expectation file whole as UTF-8 text, within the runner's bound.
std::expected<std::string, ExpectationError> read_expectation(const fs::path& path) {
    auto bytes = quarn_support::read_regular_file_bounded(path, kMaxExpectationBytes);
    std::string reason;
    bool stops_run = true;
    if (!bytes) {
        reason = quarn_support::read_error_text(bytes.error(), kMaxExpectationBytes);
        stops_run = bytes.error().kind != quarn_support::ReadFileError::Kind::NotRegular;
    } else if (!quarn_support::is_valid_utf8(*bytes)) {
        reason = "stream did not contain valid UTF-8";
    } else {
        return std::move(*bytes);
    }
    return std::unexpected(ExpectationError{
        TerminalText().own("cannot read expectation `").path(path).own("`: ").text(reason), stops_run});
}

bool exists_followed(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// One test's verdict: nothing when it passed, else its failure message.
using Verdict = std::optional<TerminalText>;

// Most lines of a block (an expectation, what a child printed) that a report shows.
constexpr std::size_t kShownBlockLines = 40;

// A block of text as a report shows it: its first lines, each escaped and capped on its own, and
// a line counting the lines left out, so that no report grows with what a test printed.
TerminalText bounded_block(std::string_view text) {
    std::size_t end = 0;
    std::size_t shown = 0;
    while (end < text.size() && shown < kShownBlockLines) {
        const std::size_t feed = text.find('\n', end);
        end = feed == std::string::npos ? text.size() : feed + 1;
        ++shown;
    }
    const std::string_view kept = text.substr(0, end);
    TerminalText out;
    out.lines(kept.ends_with('\n') ? kept.substr(0, kept.size() - 1) : kept);
    if (end < text.size()) {
        const auto rest = static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), '\n') + 1);
        out.end_line().own("... and ").number(rest).own(rest == 1 ? " more line" : " more lines");
    }
    return out;
}

// A failed child's standard error as its report shows it: normalized and bounded.
TerminalText child_error_lines(std::string_view bytes) { return bounded_block(normalize_output(bytes)); }

// The failure message of an output that is not the one expected: the heading, the expected text
// and what the program gave, both bounded and escaped line by line (what a test printed reaches
// the terminal no more raw than the expectation does).
TerminalText mismatch(std::string_view heading, std::string_view want, std::string_view got) {
    return std::move(TerminalText()
                         .own(heading)
                         .end_line()
                         .then(bounded_block(want))
                         .end_line()
                         .own("Got:")
                         .end_line()
                         .then(bounded_block(got)));
}

}  // namespace

std::string_view engine_name(TestEngine engine) { return engine == TestEngine::Vm ? "vm" : "tree"; }

std::expected<void, TerminalText> collect_tests(const fs::path& directory, std::vector<fs::path>& tests) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return {};  // no test directory: nothing to add

    // Depth first in listing order, with an explicit stack of open directories: links to
    // directories are followed, but a directory already entered (by device and inode) is passed
    // over, so a link back up the tree ends.
    std::set<std::pair<dev_t, ino_t>> entered{{info.st_dev, info.st_ino}};
    auto first = open_directory(AT_FDCWD, directory.native(), directory);
    if (!first) return std::unexpected(std::move(first.error()));
    std::vector<OpenDirectory> stack;
    stack.push_back(std::move(*first));
    while (!stack.empty()) {
        OpenDirectory& current = stack.back();
        if (current.next == current.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = current.names[current.next++];
        fs::path entry = current.path / name;
        // What the entry names, links followed; one that cannot be read (a dangling link) is
        // taken as a file.
        struct stat entry_info {};
        if (::fstatat(current.fd.get(), name.c_str(), &entry_info, 0) == 0 && S_ISDIR(entry_info.st_mode)) {
            if (!entered.insert({entry_info.st_dev, entry_info.st_ino}).second) continue;
            auto opened = open_directory(current.fd.get(), name, std::move(entry));
            if (!opened) return std::unexpected(std::move(opened.error()));
            stack.push_back(std::move(*opened));  // `current` is not used after this
            continue;
        }
        if (entry.extension().native() == ".qrn") tests.push_back(std::move(entry));
    }
    return {};
}

bool path_components_less(const fs::path& left, const fs::path& right) {
    auto l = left.begin();
    auto r = right.begin();
    for (; l != left.end() && r != right.end(); ++l, ++r) {
        const std::string& a = l->native();
        const std::string& b = r->native();
        const std::size_t common = std::min(a.size(), b.size());
        const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
        if (order != 0) return order < 0;
        if (a.size() != b.size()) return a.size() < b.size();
    }
    return l == left.end() && r != right.end();
}

void sort_test_paths(std::vector<fs::path>& tests) {
    std::stable_sort(tests.begin(), tests.end(), path_components_less);
}

std::string strip_ansi(std::string_view text) {
    // Only a whole colour sequence goes: the escape character, "[", digits and ";", then "m".
    // Any other escape stays in the text compared, so a program cannot hide what it printed
    // behind an escape of its own. Byte-wise is character-wise here: none of these characters
    // occurs inside a multi-byte UTF-8 sequence.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
            if (end < text.size() && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string normalize_output(std::string_view bytes) {
    return trimmed(without_carriage_returns_before_line_feeds(strip_ansi(quarn_support::utf8_lossy(bytes))));
}

std::string normalize_expectation(std::string_view text) {
    return trimmed(without_carriage_returns_before_line_feeds(quarn_support::utf8_lossy(text)));
}

std::optional<TestExpectation> test_expectation(TestEngine engine, const fs::path& test) {
    struct Candidate {
        const char* extension;
        bool vm_only;
        bool is_output;
    };
    static constexpr Candidate kCandidates[] = {
        {"vm.out", true, true}, {"vm.err", true, false}, {"out", false, true}, {"err", false, false}};
    for (const Candidate& candidate : kCandidates) {
        if (candidate.vm_only && engine != TestEngine::Vm) continue;
        fs::path path = test;
        path.replace_extension(candidate.extension);
        if (exists_followed(path)) return TestExpectation{std::move(path), candidate.is_output};
    }
    return std::nullopt;
}

std::vector<std::string> test_child_arguments(TestEngine engine, const fs::path& base, const fs::path& test) {
    std::vector<std::string> args{"run"};
    if (engine == TestEngine::Vm) args.emplace_back("--vm");
    args.push_back(test.lexically_relative(base).native());
    return args;
}

int cmd_test(TestEngine engine) {
    write_text(stdout, TerminalText()
                           .own("\x1b[1mRunning Quarn Tests [engine=")
                           .own(engine_name(engine))
                           .own("]...\x1b[0m")
                           .end_line());

    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) {
        return test_error(
            TerminalText().own("failed to read current directory: ").text(quarn_support::os_error_text(error)));
    }
    // Outside a project the current directory stands for the root.
    const auto root = quarn_project::find_project_root(current);
    const fs::path base = root ? *root : current;

    std::vector<fs::path> tests;
    if (auto collected = collect_tests(base / "tests", tests); !collected) return test_error(collected.error());
    sort_test_paths(tests);
    if (tests.empty()) return test_error("no Quarn tests found");

    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return test_error(
            TerminalText().own("cannot find the quarn executable: ").text(quarn_support::os_error_text(error)));
    }

    std::int32_t passed = 0;
    std::int32_t failed = 0;
    for (const fs::path& test : tests) {
        // A test in a folder so deep that its whole path passes the system's limit can be found,
        // but neither its expectation files nor the test itself (which the child loads by its
        // whole path) can be opened: the run stops rather than passing over it.
        if (test.native().size() >= PATH_MAX) {
            return test_error(TerminalText()
                                  .own("cannot run test `")
                                  .path(test)
                                  .own("`: its path is longer than ")
                                  .number(std::uint64_t{PATH_MAX} - 1)
                                  .own(" bytes"));
        }
        const auto expectation = test_expectation(engine, test);
        if (!expectation) continue;

        quarn_support::ProcessSpec spec;
        spec.program = self;
        spec.args = test_child_arguments(engine, base, test);

        spec.working_directory = base;
        spec.input = {};
        spec.stdout_bound = spec.stderr_bound = kTestCaptureBound;
        spec.termination_grace = quarn_support::kToolchainChildTerminationGrace;
        const auto run = quarn_support::run_process(spec);
        if (!run) {
            const std::string reason = run.error().panicked ? std::string("a stream reader ended abnormally")
                                                            : quarn_support::os_error_text(run.error().error);
            return test_error(TerminalText().own("failed to run test `").path(test).own("`: ").text(reason));
        }

        Verdict verdict;
        if (run->out.overflowed || run->err.overflowed) {
            // Checked first: a child past the bound has been killed.
            verdict = TerminalText()
                          .own("Test output exceeds the capture limit of 16 MiB on standard ")
                          .own(run->out.overflowed ? "output" : "error");
        } else if (!run->status.exited) {
            // A crash never passes, whatever it printed before.
            verdict = TerminalText().own("Test process ended by ").text(run->status.text());
        } else if (run->status.code == kInternalFailureStatus) {
            // Nor does an internal failure: what the child said about it is shown.
            verdict = TerminalText()
                          .own("Test process failed internally (")
                          .text(run->status.text())
                          .own("):")
                          .end_line()
                          .then(child_error_lines(run->err.bytes));
        } else if (auto expected = read_expectation(expectation->path); !expected) {
            if (expected.error().stops_run) return test_error(std::move(expected.error().message));
            verdict = std::move(expected.error().message);
        } else if (run->status.code != 0) {
            // A program that failed (it did not check, or stopped at run time) passes only a test
            // that expects its failure: one whose standard error holds the `.err` text.
            const std::string want = normalize_expectation(*expected);
            const std::string got = normalize_output(run->err.bytes);
            TerminalText failed = TerminalText().own("Test process failed (").text(run->status.text()).own(")").end_line();
            if (expectation->is_output) {
                verdict = std::move(failed.own("Standard error:").end_line().then(child_error_lines(run->err.bytes)));
            } else if (!want.empty() && got.find(want) == std::string::npos) {
                verdict = std::move(failed.own("Expected stderr to contain:")
                                        .end_line()
                                        .then(bounded_block(want))
                                        .end_line()
                                        .own("Got:")
                                        .end_line()
                                        .then(child_error_lines(run->err.bytes)));
            }
        } else if (expectation->is_output) {
            const std::string want = normalize_expectation(*expected);
            const std::string got = normalize_output(run->out.bytes);
            if (want != got) verdict = mismatch("Expected stdout:", want, got);
        } else {
            const std::string want = normalize_expectation(*expected);
            const std::string got = normalize_output(run->err.bytes);
            if (!want.empty() && got.find(want) == std::string::npos) {
                verdict = mismatch("Expected stderr to contain:", want, got);
            }
        }

        if (!verdict) {
            write_text(stdout, TerminalText().own("test ").path(test).own(" ... \x1b[32mok\x1b[0m").end_line());
            ++passed;
        } else {
            write_text(stdout, TerminalText()
                                   .own("test ")
                                   .path(test)
                                   .own(" ... \x1b[31mFAILED\x1b[0m")
                                   .end_line()
                                   .then(std::move(*verdict))
                                   .end_line());
            ++failed;
        }
    }
    if (passed + failed == 0) return test_error("no Quarn tests found");
    write_text(stdout, TerminalText()
                           .end_line()
                           .own("Test result: ")
                           .number(static_cast<std::uint64_t>(passed))
                           .own(" passed, ")
                           .number(static_cast<std::uint64_t>(failed))
                           .own(" failed")
                           .end_line());
    return failed > 0 ? 1 : 0;
}

}  // namespace quarn
