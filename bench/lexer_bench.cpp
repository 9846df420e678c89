// Throughput of the reference lexer on a generated source of several MiB whose token mix
// resembles ordinary programs: nested blocks, declarations, calls, arithmetic, literals of every
// kind, comments and a few non-ASCII identifiers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "quarn_lexer/lexer.hpp"

namespace {

// A small deterministic generator so that every run lexes the same text.
struct Rng {
    // Each Rng starts from this same fixed state, and generate_source makes a fresh one, so the
    // pick sequence restarts with each call. The unsigned 64-bit arithmetic in next() wraps, which
    // is well defined.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the upper 31 bits, because the low bits of a generator with a
        // power-of-two modulus repeat with short periods.
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Gives 0 to n - 1; n must not be 0, as the remainder would divide by zero.
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const kNames[] = {"count", "total", "buffer", "index", "value", "node", "left", "right",
                              "result", "offset", "len", "item", "acc", "x", "y", "z", "name",
                              "größe", "données", "πλάτος"};
// The spaces belong to each entry, so joined operands cannot fuse with the operator. " -> " may
// stand here because the text is only tokenized, never parsed.
const char* const kOps[] = {" + ", " - ", " * ", " / ", " % ", " == ", " != ", " < ", " <= ",
                            " >> ", " << ", " & ", " | ", " ^ ", " -> "};

std::string pick_name(Rng& rng) { return kNames[rng.below(sizeof kNames / sizeof kNames[0])]; }

// Cases 0 to 4 take one pick in eight each; the remaining three (5, 6, 7) give a plain name, which
// makes names the commonest operand.
std::string operand(Rng& rng) {
    switch (rng.below(8)) {
        case 0: return std::to_string(rng.below(100000));
        case 1: return "0x" + std::to_string(rng.below(9)) + "F" + std::to_string(rng.below(10));
        case 2: return std::to_string(rng.below(1000)) + "." + std::to_string(rng.below(100000));
        case 3: return pick_name(rng) + "." + pick_name(rng);
        case 4: return pick_name(rng) + "[" + std::to_string(rng.below(64)) + "]";
        default: return pick_name(rng);
    }
}

std::string expression(Rng& rng) {
    std::string e = operand(rng);
    // Zero to three further terms, so an expression has one to four operands.
    const std::uint32_t terms = rng.below(4);
    for (std::uint32_t i = 0; i < terms; ++i) e += kOps[rng.below(sizeof kOps / sizeof kOps[0])] + operand(rng);
    return e;
}

// Picks 7 to 9 open a nested block, and below(7) cannot yield them at depth 3, which ends the
// recursion. Functions start at depth 1, so blocks open at depths 1 and 2 and the deepest line is
// indented by 12 spaces.
void statement(Rng& rng, std::string& out, const std::string& indent, int depth) {
    switch (rng.below(depth < 3 ? 10 : 7)) {
        case 0: out += indent + "let " + pick_name(rng) + " = " + expression(rng) + "\n"; break;
        case 1: out += indent + pick_name(rng) + " = " + expression(rng) + "  # update\n"; break;
        // The doubled backslash puts an escape sequence, not a real line break, into the generated
        // literal.
        case 2: out += indent + "print(\"value: {" + pick_name(rng) + "}\\n\", " + expression(rng) + ")\n"; break;
        case 3: out += indent + "return " + expression(rng) + "\n"; break;
        case 4: out += indent + "let data = b\"\\x00\\x7fhead\\n\"\n"; break;
        case 5: out += indent + "# " + pick_name(rng) + " keeps the running state\n"; break;
        case 6: out += indent + pick_name(rng) + "(" + expression(rng) + ", " + expression(rng) + ")\n"; break;
        default: {
            const char* heads[] = {"if ", "while ", "for i in "};
            out += indent + heads[rng.below(3)] + expression(rng) + ":\n";
            const std::uint32_t n = 1 + rng.below(4);
            for (std::uint32_t i = 0; i < n; ++i) statement(rng, out, indent + "    ", depth + 1);
            break;
        }
    }
}

std::string generate_source(std::size_t target_bytes) {
    Rng rng;
    std::string out;
    out.reserve(target_bytes + 4096);
    // The size is tested between functions only, so the text ends with a whole function and may
    // pass the target; the reserved slack merely saves a reallocation when that overshoot is
    // small.
    while (out.size() < target_bytes) {
        out += "pub fn " + pick_name(rng) + "_" + std::to_string(rng.below(100000)) + "(a: i64, b: i64) -> i64:\n";
        const std::uint32_t n = 2 + rng.below(8);
        for (std::uint32_t i = 0; i < n; ++i) statement(rng, out, "    ", 1);
        out += "\n";
    }
    return out;
}

void BM_ReferenceLexer(benchmark::State& state) {
    const std::string source = generate_source(8u << 20);  // 8 MiB
    std::size_t tokens = 0;
    // Generation stays outside the timed loop, but destroying `result` at the end of each pass is
    // timed along with the lexing.
    for (auto _ : state) {
        auto result = quarn_lexer::tokenize(source);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        tokens = result->size();
        benchmark::DoNotOptimize(result);
    }
    // Uses the real size of the text, which is at least the 8 MiB asked for.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["source_MiB"] = static_cast<double>(source.size()) / (1 << 20);
}
BENCHMARK(BM_ReferenceLexer)->Unit(benchmark::kMillisecond);

}  // namespace
