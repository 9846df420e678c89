// Seeded differential test of the two engines: a small generator writes random well-typed programs
// (plain and sized integers, branches, `while` and `for` loops, calls with locals, bounded
// recursion, lists, structs, enums with `match`, closures, texts; `for` over lists of structs,
// `for` over slices of arrays (held in a local, handed to a function, also a generic one, and a
// `mut_slice` written through inside its own loop), `borrow mut` arguments beside by-value ones,
// `move` captures of lists, unsigned indices and elements, globals read by functions and
// interpolation, string indexing, `bool` operators, a global without an initializer, deferred
// blocks and drops left by `break`, `continue` and `return`, enums carrying a value with a drop)
// and each runs through `quarn run` and `quarn run --vm`. Both engines must print the same output
// and end with the same status, also when the program fails (division by zero, index out of
// range, call depth), with the same message. Every seed is fixed, so a failure names a program
// that can be written out again and run by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using quarn_test::differential::Random;

// Types, globals and functions every program shares: a struct whose drop prints, an enum that
// carries it, a global read by a function and by interpolation, a global without an initializer
// (its zero value), and a function taking a by-value struct beside a `borrow mut` of one.
const char* const kPrelude = R"(struct Handle:
    fd: int

drop fn close(h: borrow mut Handle):
    print("close", h.fd)

enum Slot:
    Full(Handle)
    Empty

struct Grid:
    cells: array[int, 3]
    corner: Pair

static mut ZG: Grid

let gk: int = 7

fn read_gk(n: int) -> int:
    return gk + n

fn peek(p: Pair, q: borrow mut Pair) -> int:
    q.x = q.x + 100
    return p.x * 1000 + q.x

fn slice_sum(s: slice[int]) -> int:
    let t = 0
    for v in s:
        t = t * 3 + v % 1000
    return t

fn slice_count[T](s: slice[T]) -> int:
    let n = 0
    for v in s:
        n = n + 1
    return n

fn slice_bump(s: mut_slice[int], k: int) -> int:
    let t = 0
    for v in s:
        s[0] = s[0] + k
        s[len(s) - 1] = v
        if v > 900:
            break
        t = t * 7 + v % 1000
    return t

)";

// The program being written: its text and the names in scope where the next line goes.
class ProgramWriter {
public:
    explicit ProgramWriter(std::uint64_t seed) : random_{seed} {}

    std::string program() {
        text_ += "struct Pair:\n    x: int\n    y: int\n\n";
        text_ += "enum Shape:\n    Dot(int)\n    Bar(int)\n\n";
        text_ += kPrelude;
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
        const int kind = random_.below(28);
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
            case 15: slice_items(scope, depth, in_function); return;
            case 16: struct_items(scope); return;
            case 17: shared_argument(scope); return;
            case 18: moved_list(scope); return;
            case 19: unsigned_index(scope); return;
            case 20: unsigned_list(scope); return;
            case 21: line("print(\"g{gk}\", read_gk(" + expr(scope, 1) + "))"); return;
            case 22: {
                const std::string text = fresh("t");
                line("let " + text + " = \"hello\"");
                line("print(" + text + "[" + expr(scope, 1) + " % 6])");  // may be out of range
                return;
            }
            case 23: {
                const std::string flag = fresh("b");
                static const char* const kOps[] = {" & ", " | ", " ^ "};
                line("let " + flag + ": bool = (" + condition(scope) + ")" + kOps[random_.below(3)] + "(" +
                     condition(scope) + ")");
                line("print(" + flag + ", " + flag + " | (" + condition(scope) + "), " + flag + " ^ true, " + flag +
                     " & false)");
                return;
            }
            case 24:
                line("ZG.cells[" + std::to_string(random_.below(3)) + "] = " + expr(scope, 1));
                line("ZG.corner.y = ZG.corner.y + " + expr(scope, 1));
                line("print(ZG.cells[0], ZG.cells[1], ZG.cells[2], ZG.corner.x, ZG.corner.y)");
                return;
            case 25:
                if (depth > 0) return loop_with_cleanups(scope, depth, in_function);
                print_something(scope);
                return;
            case 26: {
                const std::string slot = fresh("o");
                line("let " + slot + " = Slot.Full(Handle(fd=" + expr(scope, 1) + "))");
                line("if " + condition(scope) + ":");
                line("    " + slot + " = Slot.Empty()");
                if (random_.chance(50)) {
                    line("if " + condition(scope) + ":");
                    line("    " + slot + " = Slot.Full(Handle(fd=" + expr(scope, 1) + "))");
                }
                return;
            }
            default:
                line("print(" + expr(scope, 2) + ")");
                return;
        }
    }

    // A `for` over a list of structs (or of arrays) whose item is changed: the item is a copy.
    void struct_items(Scope& scope) {
        const std::string items = fresh("ps");
        const std::string item = fresh("pi");
        if (random_.chance(60)) {
            line("let " + items + ": list[Pair] = [Pair(x=" + expr(scope, 1) + ", y=" + expr(scope, 1) + "), Pair(x=" +
                 expr(scope, 1) + ", y=" + expr(scope, 1) + ")]");
            line("for " + item + " in " + items + ":");
            line("    " + item + ".x = " + item + ".x + " + expr(scope, 1));
            line("    print(" + item + ".x, " + item + ".y)");
            line("print(" + items + "[0].x, " + items + "[1].x)");
            return;
        }
        line("let " + items + ": list[array[int, 2]] = [[" + expr(scope, 1) + ", 1], [" + expr(scope, 1) + ", 2]]");
        line("for " + item + " in " + items + ":");
        line("    " + item + "[0] = " + item + "[1] + " + expr(scope, 1));
        line("    print(" + item + "[0])");
        line("print(" + items + "[0][0], " + items + "[1][0])");
    }

    // A `for` over a slice of an array: handed to a function taking a slice (of a generic
    // element type too) or a `mut_slice` that the loop writes through, or held in a local and
    // looped over at the spot.
    void slice_items(Scope& scope, int depth, bool in_function) {
        const std::string array = fresh("sa");
        line("let " + array + ": array[int, 3] = [" + expr(scope, 1) + ", " + expr(scope, 1) + ", " + expr(scope, 1) +
             "]");
        const int kind = random_.below(3);
        if (kind == 0) {
            line("print(slice_sum(borrow " + array + "), slice_count[int](borrow " + array + "))");
            return;
        }
        if (kind == 1 || depth <= 0) {
            line("print(slice_bump(borrow mut " + array + ", " + expr(scope, 1) + "))");
            line("print(" + array + "[0], " + array + "[1], " + array + "[2])");
            return;
        }
        const std::string slice = fresh("sl");
        const std::string item = fresh("si");
        line("let " + slice + ": slice[int] = borrow " + array);
        line("for " + item + " in " + slice + ":");
        ++indent_;
        Scope inner = scope;
        inner.readonly.push_back(item);
        block(inner, depth - 1, 1 + random_.below(2), in_function);
        --indent_;
    }

    // A struct passed by value while the callee changes the caller's struct through a `borrow
    // mut`: the by-value parameter keeps the value it was given.
    void shared_argument(Scope& scope) {
        if (!scope.has_pair) return print_something(scope);
        line("print(peek(p, borrow mut p))");
        line("print(p.x, p.y)");
    }

    // A list captured by `move` is shared as `let` shares it: a store inside the closure is seen
    // outside.
    void moved_list(Scope& scope) {
        if (!scope.has_list) return print_something(scope);
        const std::string closure = fresh("mv");
        line("let " + closure + " = fn [move xs](i: int) -> int:");
        line("    xs[0] = i");
        line("    return xs[1]");
        line("print(" + closure + "(" + expr(scope, 1) + "))");
        line("print(xs[0], len(xs))");
    }

    // An unsigned index: small ones read, a wrapped one is out of range (never counted from the
    // end).
    void unsigned_index(Scope& scope) {
        const std::string index = fresh("u");
        line("let " + index + ": u64 = " + std::to_string(random_.below(4)));
        line(index + " = " + index + " - " + std::to_string(random_.below(5)));
        if (scope.has_list && random_.chance(50)) {
            line("print(xs[" + index + "])");
            return;
        }
        const std::string array = fresh("ar");
        line("let " + array + ": array[int, 3] = [" + expr(scope, 1) + ", " + expr(scope, 1) + ", 5]");
        line("print(" + array + "[" + index + "])");
    }

    // Unsigned elements print as their values, alone and interpolated.
    void unsigned_list(Scope& scope) {
        static const char* const kTypes[] = {"u64", "u32", "u8"};
        const std::string type = kTypes[random_.below(3)];
        const std::string items = fresh("un");
        line("let " + items + ": list[" + type + "] = [" + std::to_string(random_.below(3)) + ", 3]");
        line(items + "[0] = " + items + "[0] - " + std::to_string(random_.below(4)));
        // The VM shows a list whole as `<list>`: its elements are printed one by one.
        const std::string first = fresh("e");
        line("let " + first + " = " + items + "[0]");
        line("print(" + items + "[0], " + items + "[1], len(" + items + "))");
        line("print(\"{" + first + "}\")");
        (void)scope;
    }

    // A loop whose body registers a deferred block and owns a value with a drop, and leaves
    // early by `continue`, `break` or `return`: every exit runs both, innermost first.
    void loop_with_cleanups(Scope& scope, int depth, bool in_function) {
        const std::string counter = fresh("w");
        const std::string handle = fresh("h");
        const bool as_for = random_.chance(40);
        if (as_for) {
            line("for " + counter + " in [1, 2, 3]:");
        } else {
            line("let " + counter + ": int = 0");
            line("while " + counter + " < " + std::to_string(2 + random_.below(3)) + ":");
            line("    " + counter + " = " + counter + " + 1");
        }
        ++indent_;
        line("let " + handle + " = Handle(fd=" + counter + " * 10)");
        line("defer [borrow " + counter + "]:");
        line("    print(\"end\", " + counter + ")");
        Scope inner = scope;
        inner.readonly.push_back(counter);
        line("if " + counter + " == " + std::to_string(1 + random_.below(3)) + ":");
        line("    continue");
        if (random_.chance(60)) {
            line("if " + condition(inner) + ":");
            if (random_.chance(50)) {
                line("    if " + counter + " > 1:");
                line("        defer [borrow " + handle + "]:");
                line("            print(\"inner\", " + handle + ".fd)");
                line("        break");
            } else {
                line("    break");
            }
        }
        if (in_function && random_.chance(40)) {
            line("if " + condition(inner) + ":");
            line("    return " + expr(inner, 1));
        }
        block(inner, depth - 1, 1 + random_.below(2), in_function);
        line("print(\"body\", " + counter + ")");
        --indent_;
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

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// QUARN_SEEDED_DIFF_SEED and QUARN_SEEDED_DIFF_COUNT choose other seeds
// (scripts/engine_differential.sh runs many).
TEST(SeededDifferential, GeneratedProgramsRunAlikeOnTreeAndVm) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_seeded_differential");
    fs::create_directories(dir);
    const std::uint64_t first = env_number("QUARN_SEEDED_DIFF_SEED", 1);
    const std::uint64_t count = env_number("QUARN_SEEDED_DIFF_COUNT", 60);
    std::uint64_t failing = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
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
        if (::testing::Test::HasFailure()) break;  // the first program that differs is the one to read
    }
    fs::remove_all(dir);
    // The seeds cover both ends: programs that finish and programs that fail.
    if (count >= 20) {
        EXPECT_GT(failing, 0u);
        EXPECT_LT(failing, count);
    }
}

}  // namespace
