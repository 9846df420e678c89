// Seeded differential test of what `check` accepts about borrows: a generator writes small
// programs that take borrows of locals and of their parts (fields, elements, rows, whole
// locals), write and read through them, replace whole values and rows, keep views in structs and
// arrays, return views from helpers through branches and loops, and leave branches holding values
// with drop functions by `return`, `break` and `continue`. Many of them are unsound on purpose;
// `quarn check` decides. Every program it accepts must mean one thing: `quarn run`,
// `quarn run --vm` and the x86-64 Linux executable (at O0 and O1, run directly) write the same
// lines, drop lines included. A view that outlives its owner shows as a native run that reads a
// dead frame (the helpers' callers overwrite it), a whole value replaced under a borrow of its
// part as a native write that reaches the new value where the engines keep the old cell.
//
// The programs are checked and run in batches, one file per batch: refused programs are taken
// out by the lines of their diagnostics until the batch checks clean.
// QUARN_BORROW_DIFF_SEED and QUARN_BORROW_DIFF_COUNT choose other seeds; QUARN_BORROW_DIFF_KEEP
// keeps the files of the last batch (the first batch checked whole is `all.qrn`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

// The types every batch shares; `clobber` overwrites the stack a returned view may point into.
const char* const kPrelude = R"(struct P:
    x: i64
    y: i64

struct V:
    r: borrow i64

struct H:
    id: i64

drop fn dh(h: borrow mut H):
    emit(1000 + h.id)

fn clobber(a: i64, b: i64, c: i64) -> i64:
    let u: i64 = a * 3
    let v: i64 = b * 5
    let w: i64 = c * 7
    return u + v + w

fn maxof[T](a: T, b: T) -> T:
    if a > b:
        return a
    return b

)";

// One program: helpers and a function `g<k>() -> i64` whose result is emitted.
class BorrowProgram {
public:
    BorrowProgram(std::uint64_t seed, int k) : random_{seed * 0x2545F4914F6CDD1Dull + 7}, name_("g" + std::to_string(k)) {
        helpers();
        line("fn " + name_ + "() -> i64:");
        ++indent_;
        line("let s = P(x=" + number() + ", y=" + number() + ")");
        line("let a: array[i64, 3] = [" + number() + ", " + number() + ", " + number() + "]");
        line("let m: array[array[i64, 2], 2] = [[" + number() + ", " + number() + "], [" + number() + ", " + number() +
             "]]");
        line("let v: i64 = " + number());
        line("let acc: i64 = 0");
        const int count = 3 + random_.below(6);
        for (int i = 0; i < count; ++i) statement(0, false);
        line("return acc + s.x + s.y * 3 + a[0] + a[1] * 5 + a[2] * 7 + m[0][0] + m[0][1] * 11 + m[1][0] * 13 + "
             "m[1][1] * 17 + v");
        --indent_;
        line("");
    }

    const std::string& text() const { return text_; }
    const std::string& name() const { return name_; }

private:
    struct View {
        std::string name;
        bool is_mutable;
        int depth;
    };

    std::string number() { return std::to_string(random_.below(50)); }
    std::string fresh(const char* stem) { return stem + std::to_string(counter_++); }
    void line(const std::string& text) { text_ += std::string(static_cast<std::size_t>(indent_) * 4, ' ') + text + "\n"; }

    // A place of the locals: a scalar field, an element, an element of a row, or `v`.
    std::string place() {
        switch (random_.below(4)) {
            case 0: return random_.chance(50) ? "s.x" : "s.y";
            case 1: return "a[" + std::to_string(random_.below(3)) + "]";
            case 2: return "m[" + std::to_string(random_.below(2)) + "][" + std::to_string(random_.below(2)) + "]";
            default: return "v";
        }
    }

    // A view returned through a branch or a loop, of the parameter on some paths and maybe of a
    // local on others; one kept in a struct or an array; a view of a whole that a callee replaces.
    void helpers() {
        line("fn " + name_ + "_pick(q: borrow i64, c: bool) -> borrow i64:");
        ++indent_;
        line("let x: i64 = " + number());
        // Sound on most seeds: every path leaves `r` a view of `q`.
        const bool sound = random_.chance(80);
        const bool start_local = random_.chance(50);
        const bool loop = random_.chance(40) && !(sound && start_local);
        line(start_local ? "let r = borrow x" : "let r = q");
        line(loop ? "let go = c" : "let go = true");
        line(loop ? "while go:" : "if c:");
        ++indent_;
        line(sound || start_local ? "r = q" : "r = borrow x");
        if (loop) line("go = false");
        --indent_;
        if (!loop && (start_local ? sound : random_.chance(30))) {
            line("else:");
            ++indent_;
            line(random_.chance(50) ? "r = q" : "return q");
            --indent_;
        }
        line("return r");
        --indent_;
        line("");

        line("fn " + name_ + "_wrap(q: borrow i64) -> V:");
        ++indent_;
        line("let x: i64 = " + number());
        line(random_.chance(93) ? "return V(r=q)" : "return V(r=borrow x)");
        --indent_;
        line("");

        line("fn " + name_ + "_row(q: borrow i64) -> array[borrow i64, 2]:");
        ++indent_;
        line("let x: i64 = " + number());
        line(random_.chance(93) ? "return [q, q]" : "return [q, borrow x]");
        --indent_;
        line("");

        line("fn " + name_ + "_reset(p: borrow mut P, d: i64) -> i64:");
        ++indent_;
        if (random_.chance(50)) {
            line("let r = borrow mut p.x");
            line(random_.chance(25) ? "*p = P(x=d, y=d + 1)" : "p.y = d");
            line("*r = *r + 7");
        } else {
            line("*p = P(x=d, y=d + 1)");
        }
        line("return p.x * 3 + p.y");
        --indent_;
        line("");
    }

    void use_view(const View& view) {
        if (view.is_mutable && random_.chance(50)) {
            line("*" + view.name + " = *" + view.name + " + " + number());
        } else {
            line("acc = acc + *" + view.name);
        }
    }

    void block(int depth, bool in_loop) {
        ++indent_;
        const int count = 1 + random_.below(3);
        for (int i = 0; i < count; ++i) statement(depth + 1, in_loop);
        --indent_;
        while (!views_.empty() && views_.back().depth > depth) views_.pop_back();
    }

    void statement(int depth, bool in_loop) {
        const int choice = random_.below(depth >= 2 ? 11 : 14);
        switch (choice) {
            case 0:
            case 1: {
                if (depth == 0 && random_.chance(60)) {
                    line("if acc >= 0:");  // always taken: the borrow ends with the block
                    block(depth, in_loop);
                    break;
                }
                const bool is_mutable = random_.chance(60);
                const View view{fresh("r"), is_mutable, depth};
                line("let " + view.name + " = borrow " + (is_mutable ? "mut " : "") + place());
                views_.push_back(view);
                use_view(view);
                break;
            }
            case 2:
                if (views_.empty()) {
                    line("acc = acc + " + place());
                } else {
                    use_view(views_[static_cast<std::size_t>(random_.below(static_cast<int>(views_.size())))]);
                }
                break;
            case 3:
                switch (random_.below(5)) {
                    case 0: line("s = P(x=" + number() + ", y=" + number() + ")"); break;
                    case 1: line("a = [" + number() + ", " + number() + ", " + number() + "]"); break;
                    case 2: line("m[" + std::to_string(random_.below(2)) + "] = [" + number() + ", " + number() + "]"); break;
                    case 3: line("v = " + number()); break;
                    default: line("m = [[" + number() + ", " + number() + "], [" + number() + ", " + number() + "]]"); break;
                }
                break;
            case 4: line(place() + " = acc % 97 + " + number()); break;
            case 5: {
                // A view from a helper, then a call that overwrites the stack the view may point into.
                const std::string p = fresh("p");
                line("let " + p + " = " + name_ + "_pick(borrow " + place() + ", " + (random_.chance(50) ? "true" : "false") + ")");
                line("acc = acc + clobber(1, 2, 3) % 5");
                line("acc = acc + *" + p);
                break;
            }
            case 6: {
                const std::string w = fresh("w");
                if (random_.chance(50)) {
                    line("let " + w + " = " + name_ + "_wrap(borrow " + place() + ")");
                    line("acc = acc + clobber(4, 5, 6) % 5");
                    line("acc = acc + *" + w + ".r");
                } else {
                    line("let " + w + " = " + name_ + "_row(borrow " + place() + ")");
                    line("acc = acc + clobber(4, 5, 6) % 5");
                    line("acc = acc + *" + w + "[0] + *" + w + "[1]");
                }
                break;
            }
            case 7: {
                // A view stored into a struct or an array that lives in this block, or into an
                // outer view from an inner block.
                const std::string w = fresh("w");
                if (random_.chance(50)) {
                    line("let " + w + " = V(r=borrow " + place() + ")");
                    line("acc = acc + *" + w + ".r");
                } else {
                    line("let " + w + ": array[borrow i64, 2] = [borrow " + place() + ", borrow " + place() + "]");
                    line("acc = acc + *" + w + "[0] * 2 + *" + w + "[1]");
                }
                break;
            }
            case 8: {
                const std::string o = fresh("o");
                line("let " + o + " = borrow v");
                line("if acc % 2 == 0:");
                ++indent_;
                const std::string x = fresh("x");
                line("let " + x + ": i64 = " + number());
                line(o + " = borrow " + (random_.chance(50) ? x : "v"));
                --indent_;
                line("acc = acc + clobber(7, 8, 9) % 5");
                line("acc = acc + *" + o);
                break;
            }
            case 9:
                // A callee that replaces the whole value; usually while no part of it is borrowed.
                if (!views_.empty() && random_.chance(70)) {
                    line("acc = acc + " + place());
                } else {
                    line("acc = acc + " + name_ + "_reset(borrow mut s, " + number() + ")");
                }
                break;
            case 10: {
                // A value with a drop function and a branch that leaves with it or without it.
                const std::string h = fresh("h");
                line("let " + h + " = H(id=" + number() + ")");
                line("if acc % 3 == " + std::to_string(random_.below(3)) + ":");
                ++indent_;
                if (in_loop && random_.chance(50)) {
                    line(random_.chance(50) ? "break" : "continue");
                } else {
                    line(random_.chance(50) ? "return acc + " + h + ".id" : "return acc");
                }
                --indent_;
                if (random_.chance(40)) {
                    line("else:");
                    ++indent_;
                    line("acc = acc + " + h + ".id");
                    --indent_;
                }
                break;
            }
            case 11:
            case 12: {
                line("if acc % 2 == " + std::to_string(random_.below(2)) + ":");
                block(depth, in_loop);
                if (random_.chance(40)) {
                    line("else:");
                    block(depth, in_loop);
                }
                break;
            }
            default: {
                const std::string i = fresh("i");
                line("let " + i + ": i64 = 0");
                line("while " + i + " < 3:");
                ++indent_;
                line(i + " = " + i + " + 1");
                --indent_;
                block(depth, true);
                break;
            }
        }
        if (random_.chance(10)) line("acc = maxof[i64](acc, " + number() + ")");
    }

    Random random_;
    std::string name_;
    std::string text_;
    int indent_ = 0;
    int counter_ = 0;
    std::vector<View> views_;
};

// A batch of programs in one file, with the line range of each.
struct Batch {
    std::vector<const BorrowProgram*> programs;

    std::string text(const char* emit, bool engine, std::vector<std::pair<std::size_t, std::size_t>>* ranges) const {
        std::string out = kPrelude;
        out += emit;
        for (const BorrowProgram* program : programs) {
            const auto first = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
            out += program->text();
            const auto last = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
            if (ranges != nullptr) ranges->emplace_back(first, last);
        }
        out += "fn run_all():\n";
        for (const BorrowProgram* program : programs) out += "    emit(" + program->name() + "())\n";
        if (programs.empty()) out += "    emit(0)\n";
        out += engine ? "\nrun_all()\n" : "\npub fn main() -> i32:\n    run_all()\n    return 0\n";
        return out;
    }
};

// The lines `quarn check` reports diagnostics at.
std::set<std::size_t> diagnostic_lines(const std::string& report, const std::string& file) {
    std::set<std::size_t> lines;
    const std::regex at(std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + R"(:([0-9]+):[0-9]+)");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), at); it != std::sregex_iterator(); ++it) {
        lines.insert(std::stoull((*it)[1].str()));
    }
    return lines;
}

TEST(BorrowDifferential, ProgramsCheckAcceptsMeanOneThingOnEnginesAndNativeCode) {
    const std::uint64_t first = env_number("QUARN_BORROW_DIFF_SEED", 1);
    const std::uint64_t count = env_number("QUARN_BORROW_DIFF_COUNT", 400);
    constexpr std::uint64_t kBatch = 50;
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_borrow_differential");
    std::size_t accepted = 0;
    for (std::uint64_t start = first; start < first + count; start += kBatch) {
        std::vector<BorrowProgram> programs;
        for (std::uint64_t seed = start; seed < std::min(first + count, start + kBatch); ++seed) {
            programs.emplace_back(seed, static_cast<int>(seed));
        }
        Batch batch;
        for (const BorrowProgram& program : programs) batch.programs.push_back(&program);
        const fs::path checked = dir / "checked.qrn";
        std::ofstream(dir / "all.qrn") << batch.text(kEngineEmit, true, nullptr);
        // Take refused programs out until the rest checks clean (a long report is cut short, so
        // this may take a few rounds).
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 50) << "the batch from seed " << start << " never checks clean";
            std::vector<std::pair<std::size_t, std::size_t>> ranges;
            std::ofstream(checked) << batch.text(kEngineEmit, true, &ranges);
            const auto report = quarn_test::run_quarn({"check", checked.string()});
            if (report.status.exited && report.status.code == 0) break;
            const std::set<std::size_t> lines = diagnostic_lines(report.out.bytes + report.err.bytes, checked.string());
            Batch kept;
            for (std::size_t i = 0; i < batch.programs.size(); ++i) {
                const auto [low, high] = ranges[i];
                if (lines.lower_bound(low) == lines.end() || *lines.lower_bound(low) > high) {
                    kept.programs.push_back(batch.programs[i]);
                }
            }
            ASSERT_LT(kept.programs.size(), batch.programs.size())
                << "check refuses the batch outside its programs:\n" << report.err.bytes << report.out.bytes;
            batch = std::move(kept);
        }
        accepted += batch.programs.size();
        const fs::path engine_source = dir / "engine.qrn";
        const fs::path native_source = dir / "native.qrn";
        std::ofstream(engine_source) << batch.text(kEngineEmit, true, nullptr);
        std::ofstream(native_source) << batch.text(kNativeEmit, false, nullptr);
        SCOPED_TRACE("batch from seed " + std::to_string(start) + ":\n" + batch.text(kEngineEmit, true, nullptr));
        const Outcome tree = run_engine(engine_source, false);
        ASSERT_EQ(tree.failure, "") << "tree";
        const Outcome vm = run_engine(engine_source, true);
        EXPECT_EQ(vm.failure, "") << "vm";
        EXPECT_EQ(vm.out, tree.out) << "vm against tree";
        for (const int level : {0, 1}) {
            const Outcome native = run_native(native_source, dir, level);
            EXPECT_EQ(native.failure, "") << "native O" << level;
            EXPECT_EQ(native.out, tree.out) << "native O" << level << " against tree";
        }
        if (::testing::Test::HasFailure()) break;  // the first batch that differs is the one to read
    }
    if (std::getenv("QUARN_BORROW_DIFF_KEEP") == nullptr) fs::remove_all(dir);
    std::cout << "borrow programs: " << count << " generated, " << accepted
              << " accepted by check and run on the tree, the VM and native code\n";
    // A generator whose programs check always refuses (or always accepts) tests nothing.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, count);
}

}  // namespace
