// The typed program generator's differential run: every generated program runs on the tree
// interpreter, the VM and in a REPL session fed one top-level item per fragment (a session means
// what the file means), and the native-eligible ones also as x86_64-quarn-linux executables built
// at O0 and O1. All routes must write the same lines, and every tracked value with a drop function
// must be dropped exactly once. The run prints its coverage: expression form × position, and kind
// of type argument × use in generic code, with counts, and how many programs ran on each route.
//
// Programs are placed many to a file (QUARN_TYPED_GEN_BATCH, default 24); a file that differs is
// taken apart and its first differing program printed alone, with its seed and its output on each
// route. QUARN_TYPED_GEN_SEED and QUARN_TYPED_GEN_COUNT choose the seeds (scripts/typed_differential.sh
// runs many); QUARN_TYPED_GEN_TALLY=1 lets each entry of kOnceWrong in alone (the others kept out)
// and counts the failing programs; QUARN_TYPED_GEN_SHOW=1 prints every program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"
#include "tests/quarn_vm/session_support.hpp"
#include "tests/quarn_vm/typed_program_generator.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;
using namespace quarn_test::typed_generator;

constexpr std::int64_t kMarker = kProgramMarker;

std::string file_text(const std::vector<const Unit*>& units, bool native) {
    std::string text = kSharedPrelude;
    bool engine_only = false;
    for (const Unit* u : units) engine_only = engine_only || !u->native;
    if (engine_only) text += kEngineOnlyPrelude;
    for (const Unit* u : units) text += u->items;
    std::string calls;
    for (const Unit* u : units) {
        const std::string number = u->run_name.substr(1, u->run_name.find('_') - 1);
        calls += "    emit(" + std::to_string(kMarker) + " - " + number + ")\n    " + u->run_name + "()\n";
    }
    if (native) return text + kNativeEmit + "pub fn main() -> i32:\n" + calls + "    return 0\n";
    return text + kEngineEmit + "fn run_all():\n" + calls + "\nrun_all()\n";
}

// The output lines of each unit, keyed by its marker number.
std::map<long, std::vector<std::string>> segments(const std::string& out) { return marker_segments(out); }

struct RouteRun {
    std::string name;
    Outcome outcome;
};

// The engine file typed at the REPL, one top-level item per fragment: a session means what the
// file means, so the REPL must write what the file writes.
Outcome run_repl_route(const std::vector<const Unit*>& units, const fs::path& dir) {
    std::vector<std::string> comptime_lines;
    for (const Unit* u : units) comptime_lines.push_back(u->comptime_line);
    // `emit` first: a session analyses each fragment with what came before it only.
    std::string text = file_text(units, false);
    text.erase(text.find(kEngineEmit), std::string_view(kEngineEmit).size());
    return quarn_test::session::run_session("repl", quarn_test::session::repl_input(kEngineEmit + text, comptime_lines), dir);
}
struct Tally {
    long tree = 0, vm = 0, repl = 0, native_o0 = 0, native_o1 = 0, engine_only = 0, native_refused = 0, probes = 0, probes_refused = 0;
    long ending_files = 0, endings_refused = 0;
};

// A session analyses the whole program again for every fragment, so the REPL route runs on every
// `repl_stride`-th batch (QUARN_TYPED_GEN_REPL_STRIDE, 1 for every batch) and on every program run
// alone.
std::vector<RouteRun> run_routes(const std::vector<const Unit*>& units, bool native, const fs::path& dir, Tally* tally,
                                 bool repl = true) {
    const fs::path engine_source = dir / "engine.qrn";
    std::ofstream(engine_source) << file_text(units, false);
    std::vector<RouteRun> runs;
    runs.push_back({"tree", run_engine(engine_source, false)});
    runs.push_back({"vm", run_engine(engine_source, true)});
    if (repl) runs.push_back({"repl", run_repl_route(units, dir)});
    if (tally) {
        if (repl) tally->repl += static_cast<long>(units.size());
        tally->tree += static_cast<long>(units.size());
        tally->vm += static_cast<long>(units.size());
        if (!native) tally->engine_only += static_cast<long>(units.size());
    }
    if (native) {
        const fs::path native_source = dir / "native.qrn";
        std::ofstream(native_source) << file_text(units, true);
        for (const int level : {0, 1}) {
            Outcome o = run_native(native_source, dir, level);
            if (tally) {
                (level == 0 ? tally->native_o0 : tally->native_o1) += static_cast<long>(units.size());
                if (o.failure.find("E_NATIVE_MIR_UNSUPPORTED") != std::string::npos) tally->native_refused += static_cast<long>(units.size());
            }
            runs.push_back({"native O" + std::to_string(level), std::move(o)});
        }
    }
    return runs;
}

// Why the runs of `units` do not agree (empty when they do).
std::string disagreement(const std::vector<const Unit*>& units, const std::vector<RouteRun>& runs) {
    for (const RouteRun& r : runs)
        if (!r.outcome.failure.empty()) return r.name + " failed: " + r.outcome.failure;
    for (const RouteRun& r : runs)
        if (r.outcome.out != runs.front().outcome.out) return r.name + " differs from " + runs.front().name;
    const auto parts = segments(runs.front().outcome.out);
    for (const Unit* u : units) {
        const long number = std::stol(u->run_name.substr(1, u->run_name.find('_') - 1));
        const auto found = parts.find(number);
        const std::vector<std::string> lines = found == parts.end() ? std::vector<std::string>{} : found->second;
        // The values whose results the generator computed: each after its mark.
        for (std::size_t i = 0; i < u->modelled.size(); ++i) {
            const std::string mark = std::to_string(kModelMark + static_cast<std::int64_t>(i));
            const auto at = std::ranges::find(lines, mark);
            const std::string written = at == lines.end() || at + 1 == lines.end() ? "nothing" : *(at + 1);
            if (written != std::to_string(u->modelled[i])) {
                return "seed " + std::to_string(u->seed) + ": mixed-width value " + std::to_string(i) + " should be " +
                       std::to_string(u->modelled[i]) + ", the routes wrote " + written;
            }
        }
        for (const std::int64_t key : u->tracked) {
            long drops = 0;
            for (const std::string& l : lines) drops += l == std::to_string(7000000 + key) ? 1 : 0;
            if (drops != 1) {
                return "seed " + std::to_string(u->seed) + ": the value with key " + std::to_string(key) + " was dropped " +
                       std::to_string(drops) + " times";
            }
        }
    }
    return "";
}

std::string show_runs(const std::vector<RouteRun>& runs) {
    std::string text;
    for (const RouteRun& r : runs) {
        text += "--- " + r.name + (r.outcome.failure.empty() ? "" : " (failed: " + r.outcome.failure + ")") + ":\n" + r.outcome.out;
    }
    return text;
}

struct Settings {
    std::uint64_t first = 1;
    std::uint64_t count = 0;
    std::size_t batch = 24;
    std::size_t repl_stride = 4;
    Exclusions exclusions;
    bool show = false;
};

struct RunResult {
    Coverage coverage;
    Tally tally;
    std::vector<std::string> failures;   // one text per failing program
    std::vector<const Unit*> failing;    // kept alive in `units`
    std::vector<Unit> units;
};

// The units' probes, in one program: either check refuses it, and only where a probe's nested
// declaration stands, or every route writes each probe's expected value.
std::string probe_disagreement(const std::vector<const Unit*>& units, const fs::path& dir, Tally& tally) {
    std::string items = kSharedPrelude;
    std::string calls;
    std::string expected;
    for (const Unit* u : units) {
        items += u->probe;
        calls += "    emit(" + u->probe_call + ")\n";
        expected += std::to_string(u->probe_expected) + "\n";
    }
    const fs::path engine_source = dir / "probe.qrn";
    const fs::path native_source = dir / "probe_native.qrn";
    const std::string engine_text = items + kEngineEmit + "fn run_all():\n" + calls + "\nrun_all()\n";
    std::ofstream(engine_source) << engine_text;
    std::ofstream(native_source) << items + kNativeEmit + "pub fn main() -> i32:\n" + calls + "    return 0\n";
    ++tally.probes;
    const auto checked = quarn_test::run_quarn({"check", engine_source.string()});
    if (!checked.status.exited || checked.status.code != 0) {
        // Refused: each diagnostic must point at a nested declaration.
        std::set<std::string> declared;
        std::istringstream in(engine_text);
        std::string text;
        for (int number = 1; std::getline(in, text); ++number)
            if (text.starts_with("    const ")) declared.insert(std::to_string(number));
        const std::string& err = checked.err.bytes;
        const std::string tag = engine_source.filename().string() + ":";
        bool located = false;
        for (std::size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
            const std::size_t start = at + tag.size();
            const std::string number = err.substr(start, err.find(':', start) - start);
            if (!declared.contains(number)) return "check refused the probes outside a nested declaration:\n" + err;
            located = true;
        }
        if (!located) return "check refused the probes without a position:\n" + err;
        ++tally.probes_refused;
        return "";
    }
    std::vector<RouteRun> runs;
    runs.push_back({"tree", run_engine(engine_source, false)});
    runs.push_back({"vm", run_engine(engine_source, true)});
    for (const int level : {0, 1}) runs.push_back({"native O" + std::to_string(level), run_native(native_source, dir, level)});
    for (const RouteRun& r : runs) {
        if (!r.outcome.failure.empty() || r.outcome.out != expected) {
            return "probes: " + r.name + " wrote\n" + r.outcome.out + r.outcome.failure + "\nwhere each nested constant gives\n" +
                   expected + engine_text;
        }
    }
    return "";
}

// The units' value functions whose bodies can reach their end, in one file: check refuses each at
// its first line, naming it, with E_MISSING_RETURN, and refuses nothing else.
std::string refused_ending_disagreement(const std::vector<const Unit*>& units, const fs::path& dir, Tally& tally) {
    std::string text = std::string(kSharedPrelude) + kEngineEmit;
    std::map<std::string, std::string> expected;  // line number to the function's name
    for (const Unit* u : units) {
        expected[std::to_string(std::count(text.begin(), text.end(), '\n') + 1)] = u->refused_end_name;
        text += u->refused_end;
    }
    const fs::path source = dir / "endings.qrn";
    std::ofstream(source) << text;
    ++tally.ending_files;
    const auto checked = quarn_test::run_quarn({"check", source.string()});
    const std::string& err = checked.err.bytes;
    if (!checked.status.exited || checked.status.code != 1) return "check did not refuse the endings:\n" + err + text;
    // Each diagnostic is its code and message on one line, then its position on the next.
    const std::string tag = source.filename().string() + ":";
    std::set<std::string> refused;
    std::istringstream in(err);
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line) {
        const std::size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        const std::size_t start = at + tag.size();
        const std::string number = line.substr(start, line.find(':', start) - start);
        const auto found = expected.find(number);
        if (found == expected.end() || previous.find("E_MISSING_RETURN") == std::string::npos ||
            previous.find("`" + found->second + "`") == std::string::npos) {
            return "check refused the endings elsewhere or otherwise:\n" + err + text;
        }
        refused.insert(number);
    }
    if (refused.size() != expected.size()) return "check passed over an ending that reaches its end:\n" + err + text;
    tally.endings_refused += static_cast<long>(refused.size());
    return "";
}

// Runs every program, batched; a batch that disagrees is run again a program at a time.
void run_programs(const Settings& s, RunResult& result, bool stop_at_first) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_typed_differential");
    result.units.reserve(s.count);
    for (std::uint64_t i = 0; i < s.count; ++i) {
        result.units.push_back(UnitWriter(s.first + i, static_cast<int>(i), s.exclusions).write());
        result.coverage.add(result.units.back().coverage);
    }
    for (const bool native : {true, false}) {
        std::vector<const Unit*> pending;
        for (const Unit& u : result.units)
            if (u.native == native) pending.push_back(&u);
        for (std::size_t at = 0; at < pending.size(); at += s.batch) {
            const std::vector<const Unit*> batch(pending.begin() + static_cast<long>(at),
                                                 pending.begin() + static_cast<long>(std::min(pending.size(), at + s.batch)));
            if (s.show) std::cout << file_text(batch, false) << "\n";
            const bool repl = (at / s.batch) % s.repl_stride == 0;
            const auto runs = run_routes(batch, native, dir, &result.tally, repl);
            if (disagreement(batch, runs).empty()) continue;
            for (const Unit* u : batch) {
                // Counting one once-wrong entry: the programs that do not use it are those the suite runs.
                if (s.exclusions.only >= 0 && u->known_wrong.empty()) continue;
                const std::vector<const Unit*> alone{u};
                const auto again = run_routes(alone, native, dir, nullptr);
                const std::string why = disagreement(alone, again);
                if (why.empty()) continue;
                result.failing.push_back(u);
                const std::string list =
                    s.exclusions.only >= 0 ? " with entry " + std::to_string(s.exclusions.only) + " of the once-wrong list let in" : "";
                result.failures.push_back("seed " + std::to_string(u->seed) + " (QUARN_TYPED_GEN_SEED=" + std::to_string(u->seed) +
                                          " QUARN_TYPED_GEN_COUNT=1" + list + "): " + why + "\n" + file_text(alone, false) +
                                          show_runs(again));
                if (stop_at_first) break;
            }
            if (stop_at_first && !result.failures.empty()) break;
        }
        if (stop_at_first && !result.failures.empty()) break;
    }
    std::vector<const Unit*> open_ended;
    for (const Unit& u : result.units)
        if (!u.refused_end.empty()) open_ended.push_back(&u);
    for (std::size_t at = 0; at < open_ended.size(); at += s.batch) {
        const std::vector<const Unit*> batch(open_ended.begin() + static_cast<long>(at),
                                             open_ended.begin() + static_cast<long>(std::min(open_ended.size(), at + s.batch)));
        const std::string why = refused_ending_disagreement(batch, dir, result.tally);
        if (why.empty()) continue;
        result.failing.push_back(batch.front());
        result.failures.push_back("seeds from " + std::to_string(batch.front()->seed) + ": " + why);
        if (stop_at_first) break;
    }
    std::vector<const Unit*> probed;
    for (const Unit& u : result.units)
        if (!u.probe.empty()) probed.push_back(&u);
    if (!probed.empty()) {
        const std::string why = probe_disagreement(probed, dir, result.tally);
        if (!why.empty()) {
            result.failing.push_back(probed.front());
            result.failures.push_back(why);
        }
    }
    fs::remove_all(dir);
}

void print_coverage(const Coverage& c, const Tally& t) {
    std::ostringstream out;
    out << "form × position (count of placements)\n" << std::string(14, ' ');
    for (int p = 0; p < kPositions; ++p) {
        char head[16];
        std::snprintf(head, sizeof head, "%10.9s", kPosNames[p]);
        out << head;
    }
    out << "\n";
    for (int f = 0; f < kForms; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "%-14.14s", kFormNames[f]);
        out << name;
        for (int p = 0; p < kPositions; ++p) {
            char cell[16];
            if (c.forms[f][p] == 0) std::snprintf(cell, sizeof cell, "%10s", ".");
            else std::snprintf(cell, sizeof cell, "%10ld", c.forms[f][p]);
            out << cell;
        }
        out << "\n";
    }
    out << "\nkind of type argument × use in generic code\n" << std::string(16, ' ');
    for (int u = 0; u < kUses; ++u) {
        char head[16];
        std::snprintf(head, sizeof head, "%8.7s", kUseNames[u]);
        out << head;
    }
    out << "\n";
    for (int k = 0; k < kKinds; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "%-16.16s", kKindNames[k]);
        out << name;
        for (int u = 0; u < kUses; ++u) {
            char cell[16];
            if (c.generics[k][u] == 0) std::snprintf(cell, sizeof cell, "%8s", ".");
            else std::snprintf(cell, sizeof cell, "%8ld", c.generics[k][u]);
            out << cell;
        }
        out << "\n";
    }
    out << "\nhow value functions end (functions written)\n";
    for (int e = 0; e < kEndings; ++e) {
        char cell[48];
        std::snprintf(cell, sizeof cell, "%-14.14s%8ld%s\n", kEndingNames[e], c.endings[e],
                      ending_reaches_end(static_cast<Ending>(e)) ? "  (refused by check)" : "");
        out << cell;
    }
    out << "\nprograms per route: tree " << t.tree << ", vm " << t.vm << ", repl " << t.repl << ", native x86-64 O0 " << t.native_o0
        << ", native x86-64 O1 " << t.native_o1 << " (engine-only programs " << t.engine_only
        << ", native refusals " << t.native_refused << "; probe programs " << t.probes << ", refused by check "
        << t.probes_refused << "; endings refused by check " << t.endings_refused << " in " << t.ending_files
        << " files)\n";
    std::cout << out.str();
}

Settings settings_from_environment() {
    Settings s;
    s.first = env_number("QUARN_TYPED_GEN_SEED", 1);
#if defined(__SANITIZE_ADDRESS__)
    s.count = env_number("QUARN_TYPED_GEN_COUNT", 60);
#else
    s.count = env_number("QUARN_TYPED_GEN_COUNT", 300);
#endif
    s.batch = static_cast<std::size_t>(std::max<std::uint64_t>(1, env_number("QUARN_TYPED_GEN_BATCH", 24)));
    s.repl_stride = static_cast<std::size_t>(std::max<std::uint64_t>(1, env_number("QUARN_TYPED_GEN_REPL_STRIDE", 4)));
    s.exclusions.active = false;  // every combination runs
    s.show = env_number("QUARN_TYPED_GEN_SHOW", 0) != 0;
    return s;
}

// The same seed writes the same program, and the seeds write different ones.
TEST(TypedDifferential, GeneratorIsDeterministicAndVaried) {
    std::set<std::string> texts;
    int native = 0, engine_only = 0;
    std::array<long, kEndings> endings{};
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const Unit a = UnitWriter(seed, 3, Exclusions{}).write();
        const Unit b = UnitWriter(seed, 3, Exclusions{}).write();
        EXPECT_EQ(a.items, b.items) << "seed " << seed;
        EXPECT_EQ(a.refused_end, b.refused_end) << "seed " << seed;
        texts.insert(a.items);
        (a.native ? native : engine_only) += 1;
    }
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const Unit a = UnitWriter(seed, 3, Exclusions{}).write();
        for (int e = 0; e < kEndings; ++e) endings[e] += a.coverage.endings[e];
    }
    EXPECT_EQ(texts.size(), 20u);
    // Both kinds of program, and every way a body ends, among a few seeds.
    EXPECT_GT(native, 0);
    EXPECT_GT(engine_only, 0);
    for (int e = 0; e < kEndings; ++e) EXPECT_GT(endings[e], 0) << kEndingNames[e];
}

// With the once-wrong list active no program uses a listed combination; without it, some program
// among a few hundred reaches every entry of the list, so every run exercises each mended fault.
TEST(TypedDifferential, KnownFaultListKeepsItsFormsOutAndEveryEntryIsReachable) {
    Exclusions all_out;
    Exclusions all_in;
    all_in.active = false;
    std::set<std::size_t> reached;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        EXPECT_TRUE(UnitWriter(seed, 0, all_out).write().known_wrong.empty()) << "seed " << seed;
        for (const std::size_t i : UnitWriter(seed, 0, all_in).write().known_wrong) reached.insert(i);
    }
    for (std::size_t i = 0; i < std::size(kOnceWrong); ++i) EXPECT_TRUE(reached.contains(i)) << kOnceWrong[i].fault;
}

// Each entry of kOnceWrong let in alone (the others kept out): how many programs use it and how
// many of them fail (QUARN_TYPED_GEN_TALLY=1).
void tally_known_faults(const Settings& s) {
    for (std::size_t i = 0; i < std::size(kOnceWrong); ++i) {
        Settings one = s;
        one.exclusions.active = true;
        one.exclusions.only = static_cast<int>(i);
        RunResult result;
        run_programs(one, result, false);
        long using_entry = 0;
        for (const Unit& u : result.units) using_entry += u.known_wrong.contains(i) ? 1 : 0;
        std::cout << "entry " << i << " (" << kOnceWrong[i].fault << "): " << result.failures.size() << " of "
                  << using_entry << " programs using it fail\n";
        if (!result.failures.empty()) std::cout << "  first: " << result.failures.front().substr(0, 6000) << "\n";
        EXPECT_TRUE(result.failures.empty()) << kOnceWrong[i].fault;
    }
}

TEST(TypedDifferential, GeneratedProgramsAgreeOnEveryRoute) {
    const Settings s = settings_from_environment();
    if (env_number("QUARN_TYPED_GEN_TALLY", 0) != 0) return tally_known_faults(s);
    RunResult result;
    run_programs(s, result, true);
    print_coverage(result.coverage, result.tally);
    // Every program ran on each route its kind takes (a run of one program is a valid run).
    if (result.failures.empty()) {
        const auto units = static_cast<long>(result.units.size());
        const auto native = static_cast<long>(std::ranges::count_if(result.units, [](const Unit& u) { return u.native; }));
        EXPECT_EQ(result.tally.tree, units);
        EXPECT_EQ(result.tally.vm, units);
        EXPECT_EQ(result.tally.native_o0, native);
        EXPECT_EQ(result.tally.native_o1, native);
        EXPECT_EQ(result.tally.engine_only, units - native);
    }
    EXPECT_EQ(result.tally.native_refused, 0);
    for (const std::string& f : result.failures) ADD_FAILURE() << f;
}

}  // namespace
