// Programs that use up their memory end with the engines' "out of memory" error and status 1, on
// the tree interpreter and on the VM, wherever in their loop the allocation fails: never with a
// signal (a value released twice, an abort in the C library), never with a sanitizer report.
//
// The ordinary build runs `quarn run` under address-space limits a little apart, so that the
// allocation that fails lies in a different step of the loop from one limit to the next.
// AddressSanitizer reserves terabytes of address space and cannot start under such a limit; the
// sanitized build bounds the size of one allocation instead (allocator_may_return_null with
// max_allocation_size_mb): a block past the bound is refused, malloc gives null, and the text
// storage turns that into std::bad_alloc, so the run unwinds with the sanitizer watching every
// release (no double free, no use after free, no leak at exit). The sanitizer's operator new does
// not give null or throw when it is refused but reports and aborts, so there only the programs
// whose growth ends in a refused text block run; the closure chain and the texts of 256 KiB pieces,
// all of whose blocks are small, run under the address-space limits alone (under the sanitizer they
// would grow until the machine's memory ran out). So does the zeroed static, there for the VM
// running out while it compiles the program, before its run: the instructions grow in one block,
// which the sanitizer's operator new would refuse by aborting (and the tree interpreter's zero
// value of the static is all small blocks).
//
// scripts/out_of_memory_sweep.sh runs every program of tests/data/out_of_memory at many more
// limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kProgramDir = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "out_of_memory";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Program {
    std::string_view name;
    bool address_limits_only;  // not run under the sanitizer's bound on one block (see above)
};

constexpr Program kPrograms[] = {
    {"text_doubling", false}, {"closure_chain", true}, {"text_pieces", true},
    {"enum_struct_closures", false}, {"text_calls", false}, {"zeroed_static", true},
};

// Address-space limits in bytes (far enough above what `quarn` needs to start and load a
// program), 1.37 MB apart; and the sanitized build's bounds on one block, in MB.
constexpr std::size_t kLimitSteps = 4;
std::size_t address_limit(std::size_t step) { return 40'000'000 + step * 1'370'000; }
constexpr unsigned kBlockBoundsMb[] = {3, 5, 9, 17};

struct LimitedRun {
    std::string program;
    bool on_vm = false;
    std::size_t limit = 0;
    quarn_support::ProcessResult result;
    bool started = false;
};

std::string engine_word(bool on_vm) { return on_vm ? "vm" : "tree"; }

// `quarn run` of one program under one limit.
void run_limited(LimitedRun& run) {
    quarn_support::ProcessSpec spec;
    std::vector<std::string> words{"run"};
    if (run.on_vm) words.push_back("--vm");
    words.push_back((kProgramDir / (run.program + ".qrn")).string());
    if constexpr (kSanitized) {
        std::string options = "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(run.limit);
        if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited != '\0') {
            options = std::string(inherited) + ":" + options;
        }
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("ASAN_OPTIONS=")) environment.emplace_back(*entry);
        }
        environment.push_back("ASAN_OPTIONS=" + options);
        spec.environment = std::move(environment);
        spec.program = fs::path(QUARN_BIN_DIR) / "quarn";
        spec.args = std::move(words);
    } else {
        const auto prlimit = quarn_support::find_program_on_path("prlimit");
        if (!prlimit) return;
        spec.program = *prlimit;
        spec.args = {"--as=" + std::to_string(run.limit), (fs::path(QUARN_BIN_DIR) / "quarn").string()};
        spec.args.insert(spec.args.end(), words.begin(), words.end());
    }
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 20;
    auto result = quarn_support::run_process(spec);
    if (!result) return;
    run.result = std::move(*result);
    run.started = true;
}

// Every run of `runs`, a few at a time (each is a process of its own under its own limit).
void run_all(std::vector<LimitedRun>& runs) {
    constexpr std::size_t kWorkers = 4;
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&runs, w] {
            for (std::size_t i = w; i < runs.size(); i += kWorkers) run_limited(runs[i]);
        });
    }
    for (auto& worker : workers) worker.join();
}

TEST(OutOfMemory, EveryAllocatingProgramEndsWithTheCleanErrorOnBothEngines) {
    if constexpr (!kSanitized) {
        ASSERT_TRUE(quarn_support::find_program_on_path("prlimit").has_value())
            << "these runs need prlimit (util-linux) on the search path";
    }
    std::vector<LimitedRun> runs;
    for (const Program& program : kPrograms) {
        if (kSanitized && program.address_limits_only) continue;
        for (const bool on_vm : {false, true}) {
            for (std::size_t step = 0; step < kLimitSteps; ++step) {
                LimitedRun run;
                run.program = std::string(program.name);
                run.on_vm = on_vm;
                run.limit = kSanitized ? kBlockBoundsMb[step] : address_limit(step);
                runs.push_back(std::move(run));
            }
        }
    }
    run_all(runs);
    for (const LimitedRun& run : runs) {
        const std::string what = run.program + " on the " + engine_word(run.on_vm) + " under limit " +
                                 std::to_string(run.limit) + "\nstderr:\n" + run.result.err.bytes;
        ASSERT_TRUE(run.started) << "quarn did not start: " << what;
        EXPECT_TRUE(run.result.status.exited) << run.result.status.text() << ": " << what;
        EXPECT_EQ(run.result.status.code, 1) << what;
        // The engine's own error, drawn or (when the sources cannot be loaded again to draw
        // against) on one line.
        EXPECT_NE(run.result.err.bytes.find("RuntimeError\x1b[0m: out of memory"), std::string::npos) << what;
        EXPECT_EQ(run.result.out.bytes, "") << what;
        // The sanitizer notes each refused block ("WARNING: AddressSanitizer failed to allocate");
        // anything else it says is a report.
        std::string_view rest = run.result.err.bytes;
        while (!rest.empty()) {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            const bool sanitizer = line.find("Sanitizer") != std::string_view::npos ||
                                   line.find("runtime error:") != std::string_view::npos;
            if (sanitizer) {
                EXPECT_NE(line.find("WARNING: AddressSanitizer failed to allocate"), std::string_view::npos)
                    << "sanitizer report: " << what;
            }
        }
    }
}

}  // namespace
