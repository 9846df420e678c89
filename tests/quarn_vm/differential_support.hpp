// What the seeded differential tests of the engines against native code share: the seeded
// random source, the `emit` routine of each route, and running a program on each route.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/native_tools.hpp"
#include "tests/common/test_support.hpp"

namespace quarn_test::differential {

// A small generator of its own (splitmix64), so that a seed gives the same program everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    int between(int low, int high) { return low + below(high - low + 1); }
};

// The engines print; native code writes the digits with linux.write, one byte at a time.
inline const char* const kEngineEmit = R"(fn emit(v: i64):
    print(v)

)";

inline const char* const kNativeEmit = R"(static mut OUT: array[u8, 1] = [0]

fn linux_write_raw() -> i64:
    return linux.write(1, &OUT, 1)

fn put(c: i64):
    OUT[0] = c as u8
    linux_write_raw()

fn digits(n: i64):
    if n <= -10:
        digits(n / 10)
    put(48 - n % 10)

fn emit(v: i64):
    if v < 0:
        put(45)
        digits(v)
    else:
        digits(0 - v)
    put(10)

)";

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// What one run wrote, or a text saying why it did not run to its end.
struct Outcome {
    std::string out;
    std::string failure;
};

inline Outcome outcome_of(const quarn_support::ProcessResult& result) {
    Outcome outcome{result.out.bytes, ""};
    if (!result.status.exited || result.status.code != 0) outcome.failure = result.status.text() + "\n" + result.err.bytes;
    return outcome;
}

inline Outcome run_engine(const std::filesystem::path& source, bool vm) {
    std::vector<std::string> args{"run"};
    if (vm) args.push_back("--vm");
    args.push_back(source.string());
    return outcome_of(quarn_test::run_quarn(args));
}

// Built as an x86_64-quarn-linux executable at `level` in `dir` and run directly.
inline Outcome run_native(const std::filesystem::path& source, const std::filesystem::path& dir, int level) {
    const std::filesystem::path image = dir / ("native_O" + std::to_string(level));
    const auto built = quarn_test::run_quarn({"build", source.string(), "--target", "x86_64-quarn-linux", "--emit", "elf",
                                              "-o", image.string(), "--opt-level", std::to_string(level)},
                                             {}, std::nullopt, {}, "quarnc");
    if (!built.status.exited || built.status.code != 0) return {"", "quarnc build failed: " + built.err.bytes};
    auto ran = quarn_test::native::run_process_at(image, image.filename().string(), {});
    if (!ran) return {"", ran.error()};
    return outcome_of(*ran);
}

// Many generated programs share one file: before each, the file writes kProgramMarker minus the
// program's number on a line of its own. The lines each program wrote, by its number (the lines
// before the first marker under -1).
inline constexpr std::int64_t kProgramMarker = -1000000000;

inline std::map<long, std::vector<std::string>> marker_segments(const std::string& out) {
    std::map<long, std::vector<std::string>> result;
    long current = -1;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string text = out.substr(at, end - at);
        at = end + 1;
        char* stop = nullptr;
        const long long value = std::strtoll(text.c_str(), &stop, 10);
        if (stop != text.c_str() && *stop == '\0' && value <= kProgramMarker && value > kProgramMarker - 100000000) {
            current = static_cast<long>(kProgramMarker - value);
            result[current];
            continue;
        }
        result[current].push_back(text);
    }
    return result;
}

}  // namespace quarn_test::differential
