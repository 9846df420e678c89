// The drop generator's run: every case the model says is sound runs on the tree interpreter, the
// VM and (unless its form is one native code leaves out) as an x86_64-quarn-linux executable built
// at O0 and O1, and the cases of every fourth batch also as typed at the REPL and at the shell,
// item by item; each route must write exactly the output the generator wrote down beforehand,
// drop lines in order; every case the model says would own a value twice must be refused by
// `check`. The run prints the owner × event coverage table, and for each route the table of the
// cases that went wrong.
//
// Cases are placed many to a file (QUARN_DROP_GEN_BATCH, default 40) and told apart by markers; a
// file that stops early or that a route refuses is run again without the case that stopped it.
// QUARN_DROP_GEN_SEED and QUARN_DROP_GEN_COUNT choose the seeds (one case per seed: the seed
// chooses the template, so QUARN_DROP_GEN_SEED=<seed> QUARN_DROP_GEN_COUNT=1 writes a failing case
// again); QUARN_DROP_GEN_OWNER and QUARN_DROP_GEN_EVENT keep only the templates of one owner or one
// event (the names of the tables' rows and columns); QUARN_DROP_GEN_SHOW=1 prints every case and
// QUARN_DROP_GEN_PRINT the number of failing cases printed in full (default 12).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "tests/quarn_vm/drop_generator.hpp"
#include "tests/quarn_vm/session_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;
using namespace quarn_test::drop_generator;

enum class Route { Tree, Vm, NativeO0, NativeO1, Repl, Shell, Count };
constexpr const char* kRouteNames[] = {"tree", "vm", "native O0", "native O1", "repl", "shell"};
constexpr int kRoutes = static_cast<int>(Route::Count);

bool is_native(Route r) { return r == Route::NativeO0 || r == Route::NativeO1; }

// A session types the program item by item; it runs the cases of every fourth batch (the REPL
// the first of each four, the shell the third), since a session costs more than a file.
constexpr std::size_t kSessionStride = 4;
bool batch_on_route(Route r, std::size_t batch_index) {
    if (r == Route::Repl) return batch_index % kSessionStride == 0;
    if (r == Route::Shell) return batch_index % kSessionStride == 2;
    return true;
}

std::string env_text(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? "" : text;
}

// A file of cases: its text, and the first line of each case's items.
struct File {
    std::string text;
    std::vector<std::pair<int, const Case*>> starts;  // (first line, case), in order
};

int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

File file_of(const std::vector<const Case*>& cases, bool native) {
    File f;
    bool engine_items = false;
    for (const Case* c : cases) engine_items = engine_items || !c->native;
    // `emit` comes first for the engines: a session checks each item as it is typed, and the drop
    // functions of the prelude call it.
    if (native) f.text = std::string(kPrelude) + (engine_items ? kEnginePrelude : "") + kNativeEmit;
    else f.text = std::string(kEngineEmit) + kPrelude + (engine_items ? kEnginePrelude : "");
    for (const Case* c : cases) {
        f.starts.emplace_back(count_lines(f.text) + 1, c);
        f.text += c->items;
    }
    std::string calls;
    for (const Case* c : cases) {
        calls += "    emit(" + std::to_string(kProgramMarker - c->number) + ")\n    " + c->run_name() + "()\n";
    }
    if (native) f.text += "pub fn main() -> i32:\n" + calls + "    return 0\n";
    else f.text += "fn run_all():\n" + calls + "\nrun_all()\n";
    return f;
}

// The case whose items hold `line`, or null.
const Case* case_at(const File& f, int line) {
    const Case* found = nullptr;
    for (const auto& [first, c] : f.starts)
        if (line >= first) found = c;
    return line > 0 && !f.starts.empty() && line >= f.starts.front().first ? found : nullptr;
}

// The first line number a diagnostic names in `err` for the file `name` (`name:LINE:`), else the
// number after " at " (native code's refusals), else 0.
int line_named(const std::string& err, const std::string& name) {
    const std::string tag = name + ":";
    for (std::size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
        if (const int line = std::atoi(err.c_str() + at + tag.size()); line > 0) return line;
    }
    if (const std::size_t at = err.find(" at "); at != std::string::npos) return std::atoi(err.c_str() + at + 4);
    return 0;
}

// What a route wrote for one case: its lines, or why it stopped.
struct Actual {
    std::vector<std::string> lines;
    std::string failure;
    bool ran = false;
    bool native_refused = false;  // native code generation refused its form (E_NATIVE_MIR_UNSUPPORTED)
};

Outcome run_on(Route r, const fs::path& source, const fs::path& dir) {
    switch (r) {
        case Route::Tree: return run_engine(source, false);
        case Route::Vm: return run_engine(source, true);
        case Route::NativeO0: return run_native(source, dir, 0);
        case Route::Repl: return quarn_test::session::run_session("repl", quarn_test::session::repl_input(quarn_test::read_fixture(source)), dir);
        case Route::Shell: return quarn_test::session::run_session("shell", quarn_test::session::shell_input(quarn_test::read_fixture(source)), dir);
        default: return run_native(source, dir, 1);
    }
}

// Runs `pending` on route `r` in one file. A case that stops the file is recorded with the failure:
// the last case that began (its marker written), else the case a diagnostic names; the file then
// runs again without it. When neither tells (an engine that stops writes nothing), the cases are
// halved until each failing one stands alone.
void run_group(Route r, std::vector<const Case*> pending, const fs::path& dir, std::map<int, Actual>& actual, bool show) {
    const fs::path source = dir / (is_native(r) ? "native.qrn" : "engine.qrn");
    while (!pending.empty()) {
        const File f = file_of(pending, is_native(r));
        std::ofstream(source, std::ios::trunc) << f.text;
        if (show && r == Route::Tree) std::cout << f.text << "\n";
        const Outcome o = run_on(r, source, dir);
        // The output of each case, by its marker.
        auto seen = marker_segments(o.out);
        std::size_t next = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!seen.contains(pending[i]->number)) continue;
            actual[pending[i]->number] = Actual{seen[pending[i]->number], "", true};
            next = i + 1;
        }
        if (o.failure.empty()) return;
        if (next > 0) {
            actual[pending[next - 1]->number].failure = o.failure;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(next));
            continue;
        }
        if (const Case* culprit = case_at(f, line_named(o.failure, source.filename().string())); culprit != nullptr) {
            actual[culprit->number] =
                Actual{{}, o.failure, false, o.failure.find("E_NATIVE_MIR_UNSUPPORTED") != std::string::npos};
            pending.erase(std::find(pending.begin(), pending.end(), culprit));
            continue;
        }
        if (pending.size() == 1) {
            actual[pending.front()->number] = Actual{{}, o.failure, false};
            return;
        }
        const auto half = pending.begin() + static_cast<long>(pending.size() / 2);
        run_group(r, std::vector<const Case*>(pending.begin(), half), dir, actual, show);
        run_group(r, std::vector<const Case*>(half, pending.end()), dir, actual, show);
        return;
    }
}

// Runs `cases` on route `r`, `batch` to a file; returns the cases the route ran.
std::set<int> run_route(Route r, const std::vector<const Case*>& cases, std::size_t batch, const fs::path& dir,
                        std::map<int, Actual>& actual, bool show) {
    std::set<int> routed;
    for (std::size_t at = 0; at < cases.size(); at += batch) {
        if (!batch_on_route(r, at / batch)) continue;
        for (std::size_t i = at; i < std::min(cases.size(), at + batch); ++i) routed.insert(cases[i]->number);
        run_group(r,
                  std::vector<const Case*>(cases.begin() + static_cast<long>(at),
                                           cases.begin() + static_cast<long>(std::min(cases.size(), at + batch))),
                  dir, actual, show);
    }
    return routed;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> expected_lines(const Case& c) {
    std::vector<std::string> out;
    for (const std::int64_t v : c.expected) out.push_back(v == kPrintedStruct ? "<struct" : std::to_string(v));
    return out;
}

// Whether the lines written are the lines expected ("<struct" stands for the engine's text of a
// struct value).
bool lines_match(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool ok = want[i] == "<struct" ? got[i].starts_with("<struct") : got[i] == want[i];
        if (!ok) return false;
    }
    return true;
}

// The case alone, as the engines run it.
std::string alone(const Case& c) { return file_of({&c}, false).text; }

using Table = std::array<std::array<long, kEvents>, kOwners>;

void print_table(std::ostringstream& out, const std::string& title, const Table& t) {
    out << title << "\n" << std::string(15, ' ');
    for (int e = 0; e < kEvents; ++e) {
        char head[16];
        std::snprintf(head, sizeof head, "%11.10s", kEventNames[e]);
        out << head;
    }
    out << "\n";
    for (int o = 0; o < kOwners; ++o) {
        char name[32];
        std::snprintf(name, sizeof name, "%-15.15s", kOwnerNames[o]);
        out << name;
        for (int e = 0; e < kEvents; ++e) {
            char cell[16];
            if (t[o][e] == 0) std::snprintf(cell, sizeof cell, "%11s", ".");
            else std::snprintf(cell, sizeof cell, "%11ld", t[o][e]);
            out << cell;
        }
        out << "\n";
    }
}

struct Settings {
    std::uint64_t first = 1;
    std::uint64_t count = 0;
    std::size_t batch = 40;
    std::string owner, event;
    bool show = false;
    std::size_t print = 12;
};

Settings settings_from_environment() {
    Settings s;
    s.first = env_number("QUARN_DROP_GEN_SEED", 1);
#if defined(__SANITIZE_ADDRESS__)
    s.count = env_number("QUARN_DROP_GEN_COUNT", 110);
#else
    s.count = env_number("QUARN_DROP_GEN_COUNT", 330);
#endif
    s.batch = static_cast<std::size_t>(std::max<std::uint64_t>(1, env_number("QUARN_DROP_GEN_BATCH", 40)));
    s.owner = env_text("QUARN_DROP_GEN_OWNER");
    s.event = env_text("QUARN_DROP_GEN_EVENT");
    s.show = env_number("QUARN_DROP_GEN_SHOW", 0) != 0;
    s.print = static_cast<std::size_t>(env_number("QUARN_DROP_GEN_PRINT", 12));
    return s;
}

// The same seed writes the same case; consecutive seeds reach every template; a case ends with its
// bystander's drop; every owner and every event has a template, and a run can keep one owner's or
// one event's alone.
TEST(DropGenerator, CasesAreDeterministicAndReachEveryTemplate) {
    const auto all = templates_for("", "");
    ASSERT_EQ(all.size(), std::size(kTemplates));
    std::set<std::string> forms;
    for (std::uint64_t seed = 1; seed <= all.size(); ++seed) {
        const Case a = write_case(seed, 5, all);
        const Case b = write_case(seed, 5, all);
        EXPECT_EQ(a.items, b.items) << "seed " << seed;
        EXPECT_EQ(a.expected, b.expected) << "seed " << seed;
        forms.insert(a.form);
        // `c5_run` holds the bystander, made first and dropped last.
        const std::string head = "fn c5_run():\n    let by = R(id=";
        const std::size_t at = a.items.find(head);
        ASSERT_NE(at, std::string::npos) << a.items;
        if (a.verdict == Verdict::Refused) continue;
        ASSERT_FALSE(a.expected.empty()) << a.form;
        EXPECT_EQ(a.expected.back(), std::atoll(a.items.c_str() + at + head.size())) << a.form;
    }
    EXPECT_EQ(forms.size(), all.size());
    std::set<int> owners, events;
    for (const Template& t : kTemplates) {
        owners.insert(static_cast<int>(t.owner));
        events.insert(static_cast<int>(t.event));
    }
    EXPECT_EQ(owners.size(), static_cast<std::size_t>(kOwners));
    EXPECT_EQ(events.size(), static_cast<std::size_t>(kEvents));
    // One owner's or one event's templates alone.
    for (const Template* t : templates_for("static", "")) EXPECT_EQ(t->owner, Owner::Static);
    for (const Template* t : templates_for("", "store")) EXPECT_EQ(t->event, Event::StoredOver);
    EXPECT_TRUE(templates_for("no-such-owner", "").empty());
}

TEST(DropGenerator, EveryValueIsDroppedOnceWhenItsOwnerEndsOnEveryRoute) {
    const Settings s = settings_from_environment();
    const auto from = templates_for(s.owner, s.event);
    ASSERT_FALSE(from.empty()) << "no template for owner '" << s.owner << "' and event '" << s.event << "'";
    std::vector<Case> cases;
    cases.reserve(s.count);
    for (std::uint64_t i = 0; i < s.count; ++i) cases.push_back(write_case(s.first + i, static_cast<int>(i), from));

    const fs::path dir = quarn_test::fresh_temp_dir("quarn_drop_generator");
    Table coverage{};
    Table refused_cells{};
    std::array<Table, kRoutes> failed{};
    Table failed_any{};
    Table native_refusals{};  // counted once per native route
    std::map<std::string, long> left_out_natively;
    std::array<long, kRoutes> ran{};
    long refusals_expected = 0, refusals_missing = 0, sound_refused = 0, optional_refused = 0;
    std::vector<std::string> reports;  // one per failing case
    std::vector<std::string> short_reports;

    // `check` first, alone, for every case the model lets `check` refuse.
    std::vector<const Case*> to_run;
    std::map<int, std::string> check_failure;  // a case `check` should have refused
    for (const Case& c : cases) {
        ++coverage[static_cast<int>(c.owner)][static_cast<int>(c.event)];
        if (c.verdict == Verdict::Runs) {
            to_run.push_back(&c);
            continue;
        }
        const fs::path source = dir / "check.qrn";
        std::ofstream(source, std::ios::trunc) << alone(c);
        const auto checked = quarn_test::run_quarn({"check", source.string()});
        const bool refused = checked.status.exited && checked.status.code != 0 && checked.err.bytes.find("E_") != std::string::npos;
        if (c.verdict == Verdict::Refused) {
            ++refusals_expected;
            if (refused) {
                ++refused_cells[static_cast<int>(c.owner)][static_cast<int>(c.event)];
            } else {
                ++refusals_missing;
                check_failure[c.number] = "check accepted it (status " + checked.status.text() + "):\n" + checked.err.bytes;
            }
        } else if (refused) {
            ++optional_refused;
        } else {
            to_run.push_back(&c);
        }
    }

    std::array<std::map<int, Actual>, kRoutes> actual;
    std::array<std::set<int>, kRoutes> routed;
    std::vector<const Case*> native_cases;
    for (const Case* c : to_run) {
        if (c->native) native_cases.push_back(c);
        else ++left_out_natively[c->native_reason];
    }
    for (int r = 0; r < kRoutes; ++r) {
        const Route route = static_cast<Route>(r);
        const auto& list = is_native(route) ? native_cases : to_run;
        routed[r] = run_route(route, list, s.batch, dir, actual[r], s.show);
        ran[r] = static_cast<long>(routed[r].size());
    }

    for (const Case& c : cases) {
        const int o = static_cast<int>(c.owner), e = static_cast<int>(c.event);
        std::string why;
        std::string per_route;
        if (const auto found = check_failure.find(c.number); found != check_failure.end()) {
            why = found->second;
        }
        const bool was_run = std::find(to_run.begin(), to_run.end(), &c) != to_run.end();
        bool any = !why.empty();
        if (was_run) {
            const auto want = expected_lines(c);
            for (int r = 0; r < kRoutes; ++r) {
                if (!routed[r].contains(c.number)) continue;
                const auto found = actual[r].find(c.number);
                const Actual got = found == actual[r].end() ? Actual{} : found->second;
                if (got.native_refused) {
                    // Left out of native routes, as native code does not represent the form yet.
                    ++native_refusals[o][e];
                    per_route += "--- " + std::string(kRouteNames[r]) + ": refused by native code generation\n";
                    continue;
                }
                const bool ok = got.ran && got.failure.empty() && lines_match(got.lines, want);
                per_route += "--- " + std::string(kRouteNames[r]) + (ok ? "" : " (wrong)") +
                             (got.failure.empty() ? "" : " (failed: " + got.failure + ")") + ":\n" + joined_lines(got.lines);
                if (ok) continue;
                any = true;
                ++failed[r][o][e];
                if (got.failure.find("E_") != std::string::npos && got.lines.empty()) ++sound_refused;
            }
        }
        if (!any) continue;
        ++failed_any[o][e];
        const std::string head = "seed " + std::to_string(c.seed) + " (QUARN_DROP_GEN_SEED=" + std::to_string(c.seed) +
                                 " QUARN_DROP_GEN_COUNT=1" + (s.owner.empty() ? "" : " QUARN_DROP_GEN_OWNER=" + s.owner) +
                                 (s.event.empty() ? "" : " QUARN_DROP_GEN_EVENT=" + s.event) + "), " + c.form + " (" +
                                 kOwnerNames[o] + " × " + kEventNames[e] + ")";
        short_reports.push_back(head);
        reports.push_back(head + ": " + (c.verdict == Verdict::Refused ? "must be refused by check; " + why : "") + "\n" +
                          alone(c) + "--- expected" +
                          (c.verdict == Verdict::RunsOrRefused ? " (or a refusal by check)" : "") + ":\n" +
                          joined_lines(expected_lines(c)) + per_route);
    }
    fs::remove_all(dir);

    std::ostringstream out;
    out << "drop generator, seeds " << s.first << " .. " << s.first + s.count - 1 << ": " << cases.size()
        << " programs (" << refusals_expected << " must be refused by check, " << to_run.size()
        << " run; refusals missing " << refusals_missing << ", optional refusals taken " << optional_refused << ")\n";
    print_table(out, "owner × event (programs)", coverage);
    print_table(out, "owner × event (of those, programs check refused, as the model requires)", refused_cells);
    out << "programs per route:";
    for (int r = 0; r < kRoutes; ++r) out << " " << kRouteNames[r] << " " << ran[r] << (r + 1 < kRoutes ? "," : "");
    out << "\nleft out of native routes:";
    if (left_out_natively.empty()) out << " none";
    for (const auto& [why, n] : left_out_natively) out << " " << why << " " << n << ";";
    out << "\n";
    long native_refused = 0;
    for (const auto& row : native_refusals)
        for (const long v : row) native_refused += v;
    out << "refused by native code generation (E_NATIVE_MIR_UNSUPPORTED, O0 and O1 counted apart): " << native_refused << "\n";
    if (native_refused > 0) print_table(out, "owner × event (native refusals)", native_refusals);
    long failing = 0;
    for (const auto& row : failed_any)
        for (const long v : row) failing += v;
    out << "failing programs: " << failing << " of " << cases.size() << " (runs of a sound program refused with an E_ code: "
        << sound_refused << ")\n";
    if (failing > 0) {
        print_table(out, "owner × event (failing programs, any route or check)", failed_any);
        for (int r = 0; r < kRoutes; ++r) {
            long n = 0;
            for (const auto& row : failed[r])
                for (const long v : row) n += v;
            out << kRouteNames[r] << ": " << n << " failing\n";
            if (n > 0) print_table(out, std::string("owner × event (failing on ") + kRouteNames[r] + ")", failed[r]);
        }
    }
    std::cout << out.str();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i < s.print) ADD_FAILURE() << reports[i];
    }
    if (reports.size() > s.print) {
        std::string rest;
        for (std::size_t i = s.print; i < short_reports.size(); ++i) rest += short_reports[i] + "\n";
        ADD_FAILURE() << reports.size() - s.print << " more failing programs (QUARN_DROP_GEN_PRINT=<n> prints them):\n"
                      << rest;
    }
    EXPECT_GT(ran[static_cast<int>(Route::NativeO1)], 0);
}

}  // namespace
