// Seeded differential test of the two engines: a small generator writes random well-typed programs
// (plain and sized integers, branches, `while` and `for` loops, calls with locals, bounded
// recursion, lists, structs, enums with `match`, closures, texts) and each runs through `quarn run`
// and `quarn run --vm`. Both engines must print the same output and end with the same status, also
// when the program fails (division by zero, index out of range, call depth), with the same message.
// Every seed is fixed, so a failure names a program that can
// be written out again and run by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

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
};

// The program being written: its text and the names in scope where the next line goes.
class ProgramWriter {
public:
    explicit ProgramWriter(std::uint64_t seed) : random_{seed} {}

    std::string program() {
        text_ += "struct Pair:\n    x: int\n    y: int\n\n";
        text_ += "enum Shape:\n    Dot(int)\n    Bar(int)\n\n";
        // Recursion whose depth the caller chooses; a large depth goes past the call limit.
        text_ += "fn rec(n: int, k: int) -> int:\n    if n <= 0:\n        return k\n"
                 "    return rec(n - 1, (k * 3 + n) % 10007)\n\n";
        const int functions = 1 + random_.below(3);
        for (int f = 0; f < functions; ++f) function(f);
        // The top level: a few statements and prints, then a call of every function.
        Scope top;
        top.ints = {};
        indent_ = 0;
        block(top, 0, 3 + random_.below(4), /*in_function=*/false);
        for (int f = 0; f < functions; ++f) {
            line("print(f" + std::to_string(f) + "(" + std::to_string(random_.below(50) - 10) + ", " +
                 std::to_string(random_.below(50)) + "))");
        }
        return text_;
    }

private:
    struct Scope {
        std::vector<std::string> ints;      // readable and assignable int locals
        std::vector<std::string> readonly;  // loop counters and items: readable only
        bool has_list = false;
        bool has_pair = false;
    };

    void line(const std::string& s) { text_ += std::string(static_cast<std::size_t>(indent_) * 4, ' ') + s + "\n"; }
    std::string fresh(const char* stem) { return stem + std::to_string(counter_++); }

    std::string leaf(const Scope& scope) {
        const int total = static_cast<int>(scope.ints.size() + scope.readonly.size());
        if (total > 0 && random_.chance(70)) {
            const int pick = random_.below(total);
            if (pick < static_cast<int>(scope.ints.size())) return scope.ints[static_cast<std::size_t>(pick)];
            return scope.readonly[static_cast<std::size_t>(pick) - scope.ints.size()];
        }
        if (scope.has_pair && random_.chance(20)) return random_.chance(50) ? "p.x" : "p.y";
        return std::to_string(random_.below(20));
    }

    std::string expr(const Scope& scope, int depth) {
        if (depth <= 0 || random_.chance(35)) return leaf(scope);
        const int kind = random_.below(10);
        const std::string a = expr(scope, depth - 1);
        const std::string b = expr(scope, depth - 1);
        switch (kind) {
            case 0: case 1: return "(" + a + " + " + b + ")";
            case 2: return "(" + a + " - " + b + ")";
            case 3: return "(" + a + " * " + b + " % 1000)";
            case 4: return "(" + a + " / " + b + ")";  // may divide by zero
            case 5: return "(" + a + " % " + b + ")";
            case 6:
                if (scope.has_list) return "xs[" + a + " % 5]";  // may be out of range
                return "(" + a + " + 1)";
            default: return "(" + a + " % 97 + " + b + " % 89)";
        }
    }

    std::string condition(const Scope& scope) {
        static const char* const kOps[] = {"<", "<=", "==", "!=", ">", ">="};
        return expr(scope, 1) + " " + kOps[random_.below(6)] + " " + expr(scope, 1);
    }

    std::string call(const Scope& scope) {
        if (functions_done_ > 0 && random_.chance(60)) {
            return "f" + std::to_string(random_.below(functions_done_)) + "(" + expr(scope, 1) + ", " +
                   expr(scope, 1) + ")";
        }
        // Nearly always within the depth limit; now and then far past it.
        const int depth = random_.chance(8) ? 20 + random_.below(5) : random_.below(6);
        return "rec(" + std::to_string(depth) + ", " + expr(scope, 1) + ")";
    }

    void print_something(const Scope& scope) { line("print(" + expr(scope, 1) + ")"); }

    void assign(Scope& scope) {
        if (scope.ints.empty()) return print_something(scope);
        const std::string& target = scope.ints[static_cast<std::size_t>(random_.below(static_cast<int>(scope.ints.size())))];
        line(target + " = " + expr(scope, 2));
    }

    void statement(Scope& scope, int depth, bool in_function) {
        const int kind = random_.below(16);
        switch (kind) {
            case 0: case 1: {
                const std::string name = fresh("v");
                line("let " + name + ": int = " + expr(scope, 2));
                scope.ints.push_back(name);
                return;
            }
            case 2: case 3: assign(scope); return;
            case 4:
                if (depth > 0) {
                    line("if " + condition(scope) + ":");
                    nested(scope, depth, in_function);
                    if (random_.chance(50)) {
                        line("else:");
                        nested(scope, depth, in_function);
                    }
                    return;
                }
                assign(scope);
                return;
            case 5:
                if (depth > 0) {
                    const std::string counter = fresh("w");
                    line("let " + counter + ": int = 0");
                    line("while " + counter + " < " + std::to_string(1 + random_.below(4)) + ":");
                    ++indent_;
                    Scope inner = scope;
                    inner.readonly.push_back(counter);
                    block(inner, depth - 1, 1 + random_.below(3), in_function);
                    line(counter + " = " + counter + " + 1");
                    --indent_;
                    return;
                }
                assign(scope);
                return;
            case 6:
                if (depth > 0) {
                    const std::string items = fresh("l");
                    const std::string item = fresh("it");
                    line("let " + items + ": list[int] = [" + expr(scope, 1) + ", " + expr(scope, 1) + ", " +
                         expr(scope, 1) + "]");
                    line("for " + item + " in " + items + ":");
                    ++indent_;
                    Scope inner = scope;
                    inner.readonly.push_back(item);
                    block(inner, depth - 1, 1 + random_.below(2), in_function);
                    --indent_;
                    return;
                }
                assign(scope);
                return;
            case 7: case 8: {
                const std::string name = fresh("c");
                line("let " + name + ": int = " + call(scope));
                scope.ints.push_back(name);
                return;
            }
            case 9:
                if (!scope.has_list) {
                    line("let xs: list[int] = [" + expr(scope, 1) + ", " + expr(scope, 1) + ", " + expr(scope, 1) + ", 7]");
                    scope.has_list = true;
                } else {
                    line("xs[" + expr(scope, 1) + " % 5] = " + expr(scope, 1));
                }
                return;
            case 10:
                if (!scope.has_pair) {
                    line("let p = Pair(x=" + expr(scope, 1) + ", y=" + expr(scope, 1) + ")");
                    scope.has_pair = true;
                } else {
                    line(std::string(random_.chance(50) ? "p.x" : "p.y") + " = " + expr(scope, 2));
                }
                return;
            case 11: {
                if (scope.ints.empty()) return print_something(scope);
                const std::string shape = fresh("e");
                const std::string target = scope.ints.back();
                line("let " + shape + " = Shape.Dot(" + expr(scope, 1) + ")");
                line("if " + condition(scope) + ":");
                line("    " + shape + " = Shape.Bar(" + expr(scope, 1) + ")");
                const std::string a = fresh("m");
                const std::string b = fresh("m");
                line("match " + shape + ":");
                line("    case Shape.Dot(" + a + "):");
                line("        " + target + " = " + target + " + " + a);
                line("    case Shape.Bar(" + b + "):");
                line("        " + target + " = " + target + " - " + b + " * 2");
                return;
            }
            case 12: {
                if (scope.ints.empty()) return print_something(scope);
                const std::string captured = fresh("k");
                const std::string closure = fresh("g");
                const std::string target = scope.ints.back();
                line("let " + captured + ": int = " + expr(scope, 1));
                line("let " + closure + " = fn [move " + captured + "](y: int) -> int:");
                line("    return y * 3 + " + captured);
                line(target + " = " + closure + "(" + expr(scope, 1) + ") % 10007");
                return;
            }
            case 13: {
                if (scope.ints.empty()) return print_something(scope);
                const std::string text = fresh("t");
                const std::string target = scope.ints.back();
                const std::string shown = scope.ints.front();
                line("let " + text + " = \"a{" + shown + "}b1\"");
                line("for ch in " + text + ":");
                line("    if ch == \"1\":");
                line("        " + target + " = " + target + " + 1");
                line("print(" + text + ", len(" + text + "))");
                return;
            }
            case 14: {
                if (scope.ints.empty()) return print_something(scope);
                line("let " + fresh("s") + ": u8 = " + std::to_string(random_.below(256)));
                const std::string sized = "s" + std::to_string(counter_ - 1);
                line(sized + " = " + sized + " + " + std::to_string(random_.below(256)));
                const std::string wide = fresh("q");
                line("let " + wide + ": i64 = 3000000000");
                line(wide + " = " + wide + " * " + std::to_string(1 + random_.below(5)));
                line("print(" + sized + ", " + wide + ")");
                return;
            }
            default:
                line("print(" + expr(scope, 2) + ")");
                return;
        }
    }

    void nested(Scope& scope, int depth, bool in_function) {
        ++indent_;
        Scope inner = scope;
        block(inner, depth - 1, 1 + random_.below(2), in_function);
        // Assignments reach the outer scope's variables; new names stay inside.
        --indent_;
    }

    void block(Scope& scope, int depth, int statements, bool in_function) {
        for (int i = 0; i < statements; ++i) statement(scope, depth, in_function);
    }

    void function(int index) {
        text_ += "fn f" + std::to_string(index) + "(a: int, b: int) -> int:\n";
        indent_ = 1;
        Scope scope;
        scope.ints = {"a", "b"};
        block(scope, 2, 2 + random_.below(4), /*in_function=*/true);
        line("return " + expr(scope, 2));
        text_ += "\n";
        indent_ = 0;
        functions_done_ = index + 1;
    }

    Random random_;
    std::string text_;
    int indent_ = 0;
    int counter_ = 0;
    int functions_done_ = 0;
};

// The first line of a failure report ("RuntimeError: <message>"), without colour codes.
std::string message_line(const std::string& err) {
    std::string plain;
    for (std::size_t i = 0; i < err.size() && err[i] != '\n'; ++i) {
        if (err[i] == '\x1b') {
            while (i < err.size() && err[i] != 'm') ++i;
            continue;
        }
        plain += err[i];
    }
    return plain;
}

// The second line of a failure report (" --> <file>:<line>:<column>"), without colour codes.
std::string position_line(const std::string& err) {
    const std::size_t end = err.find('\n');
    return end == std::string::npos ? std::string() : message_line(err.substr(end + 1));
}

TEST(SeededDifferential, GeneratedProgramsRunAlikeOnTreeAndVm) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_seeded_differential");
    fs::create_directories(dir);
    int failing = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        const std::string source = ProgramWriter(seed).program();
        const fs::path path = dir / ("seed" + std::to_string(seed) + ".qrn");
        std::ofstream(path) << source;
        const auto tree = quarn_test::run_quarn({"run", path.string()});
        const auto vm = quarn_test::run_quarn({"run", "--vm", path.string()});
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + source);
        ASSERT_TRUE(tree.status.exited && vm.status.exited) << tree.status.text() << " / " << vm.status.text();
        // A generated program is well typed: it runs, or it fails at run time (status 1).
        ASSERT_TRUE(tree.status.code == 0 || tree.err.bytes.find("RuntimeError") != std::string::npos)
            << tree.err.bytes;
        EXPECT_EQ(tree.status.code, vm.status.code) << "tree:\n" << tree.err.bytes << "vm:\n" << vm.err.bytes;
        EXPECT_EQ(tree.out.bytes, vm.out.bytes);
        // The same failure: the VM's message is the tree's, at times with the values added
        // ("index out of range: index=-4 length=3").
        EXPECT_TRUE(message_line(vm.err.bytes).starts_with(message_line(tree.err.bytes)))
            << message_line(tree.err.bytes) << " / " << message_line(vm.err.bytes);
        // An index out of range is reported at the index expression on both.
        if (message_line(tree.err.bytes).find("index out of range") != std::string::npos) {
            EXPECT_EQ(position_line(tree.err.bytes), position_line(vm.err.bytes));
        }
        if (tree.status.code != 0) ++failing;
    }
    fs::remove_all(dir);
    // The seeds cover both ends: programs that finish and programs that fail.
    EXPECT_GT(failing, 0);
    EXPECT_LT(failing, 60);
}

}  // namespace
