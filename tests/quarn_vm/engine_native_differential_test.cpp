// Seeded differential test of the engines against native code: a generator writes random
// well-typed programs over 64-bit integers, structs (copied, assigned, passed, returned, stored in
// arrays and in enums), arrays (copied, written by element, passed), enums with `match` (by value,
// and `match borrow mut` writing through its bindings into a local, an array element or a
// borrowed parameter), generic functions matching generic enums (a user enum, Option, Result) by
// value and in `borrow` mode, closures that capture by `move` and calls, and each runs through `quarn run`, `quarn run --vm` and as an
// x86_64-quarn-linux executable built at O0 and at O1. All four must write the same values.
//
// The program is the same for every target except the routine that writes one value (`print`
// on the engines, a `linux.write` of its decimal digits natively) and the entry (top-level
// statements on the engines, `main` natively). Sized integers and integer casts are written
// unless QUARN_ENGINE_DIFF_SIZED=0.
//
// The generator keeps away from what the targets are meant to do differently: the plain `int`
// type (its width differs between targets), `usize` (32 bits on i686), the order of evaluation
// of the two sides of an assignment to an element (`a[f()] = g()`; every index it writes is a
// constant), failures at run time (no division by zero, no index out of range, no unbounded
// recursion), and `list`, text and printing of anything but integers (the native targets have
// none of them). Native code does not yet lower a struct inside a struct, so the programs have
// none (the engine corpus covers them).
//
// Value meaning across calls: aggregate globals are passed as arguments beside later arguments
// whose calls change them, and parameters and locals of struct and array type are assigned whole
// and then changed through the source (see kValuePrelude and value_statement). Also: a struct
// passed by value beside a `borrow mut` of it, unsigned indices, `bool` operators, a global read
// by a function beside one without an initializer, loops whose deferred blocks are left by
// `break` and `continue`, and returns of locals, parameters and global elements (integers,
// structs, arrays) that deferred blocks and drops change on the way out, in and out of loops
// (returner): the value returned is the one read at the `return`. Native code has no `for` over an array of structs (the engine corpus
// and the tree-against-VM generator cover its copies).
//
// The same generator, with more enums and their matches, also checks that functions emitted by
// `comptime` run as the same functions written plainly (QUARN_COMPTIME_DIFF_SEED and
// QUARN_COMPTIME_DIFF_COUNT choose its seeds).
//
// A second generator writes projects of three modules whose members share their spellings with
// the root's locals, parameters, closure captures and root `let`s (module_project).
//
// QUARN_ENGINE_DIFF_SEED and QUARN_ENGINE_DIFF_COUNT choose other seeds
// (scripts/engine_native_differential.sh runs many); every seed is fixed, so a failure names a
// program that can be written out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "tests/common/native_tools.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

struct GenOptions {
    bool sized = false;  // sized integers below 64 bits, u64 and integer casts
    bool enums = false;  // more enums, sharing variant names in different orders, each with a match
};

constexpr int kArrayLength = 4;

// The types and helpers every program shares.
const char* const kPrelude = R"(struct P:
    x: i64
    y: i64

enum Sh:
    A(i64)
    B(i64, i64)
    N

enum Slot:
    Full(P)
    Empty

fn shifted(p: P, d: i64) -> P:
    p.x = (p.x + d) % 100003
    return p

fn sum4(v: array[i64, 4]) -> i64:
    v[0] = v[0] + 1
    return v[0] + v[1] * 2 + v[2] * 3 + v[3] * 4

fn second_y(v: array[P, 2], d: i64) -> i64:
    v[1].y = (v[1].y + d) % 100003
    return v[1].y

fn measure(s: Sh) -> i64:
    match s:
        case Sh.A(a):
            return a
        case Sh.B(b, c):
            return b * 3 - c
        case Sh.N():
            return 7

fn opened(s: Slot, d: i64) -> i64:
    match s:
        case Slot.Full(p):
            p.x = (p.x + d) % 100003
            return p.x
        case Slot.Empty():
            return 0

fn peek_both(p: P, q: borrow mut P) -> i64:
    q.x = (q.x + 100) % 100003
    return p.x * 7 + q.x

fn bump_slot(s: borrow mut Slot, d: i64):
    match borrow mut *s:
        case Slot.Full(p):
            p.x = (p.x + d) % 100003
            p.y = (p.y * 3 + 1) % 100003
        case Slot.Empty():
            return

fn set_shape(s: borrow mut Sh, d: i64):
    match borrow mut *s:
        case Sh.A(a):
            *a = (*a * 5 + d) % 100003
        case Sh.B(b, c):
            *b = (*c - d) % 100003
            *c = (*c + 7) % 100003
        case Sh.N():
            return

enum Maybe[T]:
    Some(T)
    No

fn maybe_weight[T](m: Maybe[T], w: i64) -> i64:
    match m:
        case Maybe.Some(v):
            return w
        case _:
            return 0 - w

fn maybe_held[T](m: borrow Maybe[T], w: i64) -> i64:
    match borrow *m:
        case Maybe.Some(v):
            return w * 2
        case _:
            return w + 1

fn option_or[T](o: Option[T], w: i64) -> i64:
    match o:
        case Option.Some(v):
            return w * 3
        case _:
            return w - 4

fn result_code[T, E](r: borrow Result[T, E], w: i64) -> i64:
    match borrow *r:
        case Result.Ok(v):
            return w + 5
        case Result.Err(e):
            return w * 6

static KG: i64 = 11

fn read_kg(n: i64) -> i64:
    return KG + n

static mut ZG: array[i64, 3]

)";

// Globals of aggregate type and the functions that change them or take aggregates beside them.
const char* const kValuePrelude = R"(static mut GR: array[P, 2] = [P(x=11, y=12), P(x=13, y=14)]

fn bump_gp(d: i64) -> i64:
    GR[0].x = (GR[0].x + d) % 100003
    GR[0].y = (GR[0].y - d) % 100003
    return d

fn bump_gr(d: i64) -> i64:
    GR[1].y = (GR[1].y + d) % 100003
    GR[0] = P(x=d, y=d)
    return d

fn weigh(p: P, d: i64) -> i64:
    return p.x * 3 + p.y * 5 + d

fn weigh2(a: P, d: i64, b: P) -> i64:
    return (a.x - b.x) * 7 + (a.y - b.y) + d

fn replaced(p: P, q: P, d: i64) -> i64:
    p = q
    q.x = (q.x + d) % 100003
    p.y = (p.y + 1) % 100003
    return p.x * 3 + p.y + q.x * 7

fn replaced_from_local(p: P, d: i64) -> i64:
    let l = P(x=d, y=d + 1)
    p = l
    l.x = 50
    return p.x * 3 + l.x + p.y

fn rotated(v: array[i64, 4], n: i64) -> i64:
    let i: i64 = 0
    while i < n:
        v = [v[1], v[2], v[3], v[0]]
        i = i + 1
    return v[0] + v[1] * 2 + v[2] * 3 + v[3] * 4

fn refilled(v: array[i64, 4], n: i64) -> i64:
    let i: i64 = 0
    while i < n:
        v = [v[0], v[0], (v[2] + 3) % 100003, 9]
        i = i + 1
    return v[0] + v[1] * 2 + v[2] * 3 + v[3] * 4

fn swap_shape(s: Sh, t: Sh) -> i64:
    s = t
    t = Sh.N()
    return measure(s) * 3 + measure(t)

struct Guard:
    k: i64

drop fn release(g: borrow mut Guard):
    GR[1].x = (GR[1].x + g.k) % 100003
    ZG[2] = (ZG[2] * 3 + g.k) % 100003

)";

class ProgramWriter {
public:
    ProgramWriter(std::uint64_t seed, GenOptions options) : random_{seed}, options_(options) {}

    // The program's shared part: the prelude, the generated functions and `run_all`.
    std::string body() {
        text_ += kPrelude;
        text_ += kValuePrelude;
        const int enums = options_.enums ? 2 + random_.below(3) : 0;
        for (int e = 0; e < enums; ++e) enum_and_match(e);
        const int functions = 1 + random_.below(3);
        for (int f = 0; f < functions; ++f) function(f);
        const int returners = random_.below(3);
        for (int r = 0; r < returners; ++r) returner(r);
        text_ += "fn run_all():\n";
        indent_ = 1;
        Scope top;
        line("let base: i64 = " + number());
        top.ints.push_back("base");
        for (int e = 0; e < enums; ++e) matched_values(top, e);
        block(top, 2, 6 + random_.below(6));
        for (int f = 0; f < functions; ++f) {
            line("emit(g" + std::to_string(f) + "(" + std::to_string(random_.between(-30, 60)) + ", " +
                 std::to_string(random_.between(-30, 60)) + "))");
        }
        for (int r = 0; r < returners; ++r) returned_value(top, r);
        text_ += "\n";
        return text_;
    }

private:
    struct Scope {
        std::vector<std::string> ints;      // assignable i64 locals
        std::vector<std::string> readonly;  // readable only (loop counters)
        std::vector<std::string> points;    // P locals
        std::vector<std::string> rows;      // array[P, 2] locals
        std::vector<std::string> arrays;    // array[i64, 4] locals
        std::vector<std::string> shapes;    // Sh locals
    };

    void line(const std::string& s) { text_ += std::string(static_cast<std::size_t>(indent_) * 4, ' ') + s + "\n"; }
    std::string fresh(const char* stem) { return stem + std::to_string(counter_++); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(random_.below(static_cast<int>(items.size())))];
    }
    std::string number() { return std::to_string(random_.between(-20, 40)); }

    // A readable value; `literal` tells whether it is a number alone.
    std::string leaf(const Scope& scope, bool& literal) {
        literal = false;
        const int kind = random_.below(10);
        if (kind < 4 && !scope.ints.empty()) return pick(scope.ints);
        if (kind == 4 && !scope.readonly.empty()) return pick(scope.readonly);
        if (kind == 5 && !scope.points.empty()) return pick(scope.points) + (random_.chance(50) ? ".x" : ".y");
        if (kind == 6 && !scope.arrays.empty()) return pick(scope.arrays) + "[" + std::to_string(random_.below(kArrayLength)) + "]";
        if (kind == 7 && !scope.rows.empty()) {
            return pick(scope.rows) + "[" + std::to_string(random_.below(2)) + "]." + (random_.chance(50) ? "x" : "y");
        }
        literal = true;
        return number();
    }
    std::string leaf(const Scope& scope) {
        bool literal = false;
        return leaf(scope, literal);
    }

    // Numbers alone have the plain `int` type, which meets an i64 operand on its right only: a
    // left operand of numbers alone is given the i64 type through a local times zero.
    std::string typed(const Scope& scope, const std::string& operand, bool literal) {
        return literal ? "(" + scope.ints.front() + " * 0 + " + operand + ")" : operand;
    }

    // An i64 expression whose value stays far from overflow: every stored value is reduced below
    // 100003 in magnitude, and each operator at most multiplies by a small constant.
    std::string expr(const Scope& scope, int depth, bool& literal) {
        if (depth <= 0 || random_.chance(30)) return leaf(scope, literal);
        bool left_literal = false;
        bool right_literal = true;
        std::string a = expr(scope, depth - 1, left_literal);
        std::string b;
        std::string result;
        switch (random_.below(9)) {
            case 0: case 1: b = expr(scope, depth - 1, right_literal); result = " + "; break;
            case 2: b = expr(scope, depth - 1, right_literal); result = " - "; break;
            case 3: b = std::to_string(random_.between(-9, 9)); result = " * "; break;
            case 4: {
                b = "(" + expr(scope, depth - 1, right_literal) + " % 7 + 8)";
                result = " / ";
                break;
            }
            case 5: b = std::to_string(random_.between(2, 97)); result = " % "; break;
            case 6: {
                static const char* const kBits[] = {" & ", " | ", " ^ "};
                b = expr(scope, depth - 1, right_literal);
                result = kBits[random_.below(3)];
                break;
            }
            case 7: b = std::to_string(random_.below(6)); result = random_.chance(50) ? " << " : " >> "; break;
            default:
                if (functions_done_ > 0 && random_.chance(50)) {
                    literal = false;
                    return "g" + std::to_string(random_.below(functions_done_)) + "(" + a + ", " + leaf(scope) + ")";
                }
                b = leaf(scope, right_literal);
                result = " + ";
                break;
        }
        literal = left_literal && right_literal;
        if (!right_literal) a = typed(scope, a, left_literal);
        return "(" + a + result + b + ")";
    }
    std::string expr(const Scope& scope, int depth) {
        bool literal = false;
        return expr(scope, depth, literal);
    }
    std::string value(const Scope& scope) { return "(" + expr(scope, 2) + ") % 100003"; }

    // A comparison; its left side is never of numbers alone (see typed).
    std::string condition(const Scope& scope) {
        static const char* const kOps[] = {"<", "<=", "==", "!=", ">", ">="};
        bool literal = false;
        const std::string left = expr(scope, 1, literal);
        return typed(scope, left, literal) + " " + kOps[random_.below(6)] + " " + expr(scope, 1);
    }

    std::string point(const Scope& scope) { return "P(x=" + value(scope) + ", y=" + value(scope) + ")"; }

    void emit(const std::string& what) { line("emit(" + what + ")"); }

    void statement(Scope& scope, int depth) {
        switch (random_.below(26)) {
            case 0: {
                const std::string name = fresh("v");
                line("let " + name + ": i64 = " + value(scope));
                scope.ints.push_back(name);
                return;
            }
            case 1:
                if (scope.ints.empty()) return statement(scope, depth);
                line(pick(scope.ints) + " = " + value(scope));
                return;
            case 2: {
                // A struct, then a copy of it written through one name.
                const std::string a = scope.points.empty() || random_.chance(30) ? fresh("p") : pick(scope.points);
                if (std::find(scope.points.begin(), scope.points.end(), a) == scope.points.end()) {
                    line("let " + a + " = " + point(scope));
                    scope.points.push_back(a);
                }
                const std::string b = fresh("p");
                line("let " + b + " = " + a);
                line(b + (random_.chance(50) ? ".x" : ".y") + " = " + value(scope));
                emit(a + ".x");
                emit(a + ".y");
                emit(b + ".x");
                scope.points.push_back(b);
                return;
            }
            case 3: {
                if (scope.points.size() < 2) return statement(scope, depth);
                // Assignment of a whole struct, then a write through the target.
                const std::string& a = pick(scope.points);
                const std::string& b = pick(scope.points);
                line(a + " = " + b);
                line(a + ".y = " + value(scope));
                emit(b + ".y");
                emit(a + ".y");
                return;
            }
            case 4: {
                if (scope.points.empty()) return statement(scope, depth);
                // A struct passed to a function that changes its parameter and returns it.
                const std::string& a = pick(scope.points);
                const std::string c = fresh("p");
                line("let " + c + " = shifted(" + a + ", " + value(scope) + ")");
                emit(a + ".x");
                emit(c + ".x");
                scope.points.push_back(c);
                return;
            }
            case 5: {
                if (scope.points.empty()) return statement(scope, depth);
                // A struct stored into an array of structs, the array copied, and elements of
                // both changed in place and through a function.
                const std::string& a = pick(scope.points);
                const std::string q = fresh("q");
                line("let " + q + ": array[P, 2] = [" + a + ", " + point(scope) + "]");
                line(q + "[0].x = " + value(scope));
                emit(a + ".x");
                emit(q + "[0].x");
                const std::string t = fresh("q");
                line("let " + t + " = " + q);
                line(t + "[1].y = " + value(scope));
                emit(q + "[1].y");
                emit(t + "[1].y");
                emit("second_y(" + q + ", " + leaf(scope) + ")");
                emit(q + "[1].y");
                if (random_.chance(50)) {
                    line(a + " = " + q + "[1]");
                    line(a + ".y = " + value(scope));
                    emit(q + "[1].y");
                }
                scope.rows.push_back(q);
                scope.rows.push_back(t);
                return;
            }
            case 6: {
                // An array, a copy of it written by element, and a copy passed to a function.
                const std::string a = fresh("r");
                std::string init = "[";
                for (int i = 0; i < kArrayLength; ++i) init += (i ? ", " : "") + value(scope);
                line("let " + a + ": array[i64, 4] = " + init + "]");
                const std::string b = fresh("r");
                const std::string at = std::to_string(random_.below(kArrayLength));
                line("let " + b + " = " + a);
                line(b + "[" + at + "] = " + value(scope));
                emit(a + "[" + at + "]");
                emit(b + "[" + at + "]");
                emit("sum4(" + a + ")");
                emit(a + "[0]");
                scope.arrays.push_back(a);
                scope.arrays.push_back(b);
                return;
            }
            case 7: {
                if (scope.arrays.empty()) return statement(scope, depth);
                line(pick(scope.arrays) + "[" + std::to_string(random_.below(kArrayLength)) + "] = " + value(scope));
                return;
            }
            case 8: {
                // An enum, a copy of it, and a match that binds its payloads.
                const std::string s = fresh("s");
                switch (random_.below(3)) {
                    case 0: line("let " + s + " = Sh.A(" + value(scope) + ")"); break;
                    case 1: line("let " + s + " = Sh.B(" + value(scope) + ", " + value(scope) + ")"); break;
                    default: line("let " + s + " = Sh.N()"); break;
                }
                if (random_.chance(50)) line(s + " = Sh.B(" + value(scope) + ", " + leaf(scope) + ")");
                const std::string t = fresh("s");
                line("let " + t + " = " + s);
                emit("measure(" + s + ")");
                const std::string m = fresh("m");
                line("let " + m + ": i64 = 0");
                const std::string a = fresh("a");
                const std::string b = fresh("a");
                const std::string c = fresh("a");
                line("match " + t + ":");
                line("    case Sh.A(" + a + "):");
                line("        " + m + " = " + a + " + 1");
                line("    case Sh.B(" + b + ", " + c + "):");
                line("        " + m + " = " + b + " - " + c);
                line("    case Sh.N():");
                line("        " + m + " = 99");
                emit(m);
                emit("measure(" + t + ")");
                scope.ints.push_back(m);
                scope.shapes.push_back(s);
                return;
            }
            case 9: {
                // A closure that takes its own copy of an integer; the local stays usable.
                const std::string k = fresh("k");
                const std::string g = fresh("c");
                line("let " + k + ": i64 = " + value(scope));
                line("let " + g + " = fn [move " + k + "](y: i64) -> i64:");
                line("    return y * 3 + " + k);
                line(k + " = " + k + " + 5");
                emit(k);
                emit(g + "(" + leaf(scope) + ")");
                scope.ints.push_back(k);
                return;
            }
            case 10:
                if (depth > 0) {
                    const std::string counter = fresh("w");
                    line("let " + counter + ": i64 = 0");
                    line("while " + counter + " < " + std::to_string(random_.between(1, 4)) + ":");
                    ++indent_;
                    Scope inner = scope;
                    inner.readonly.push_back(counter);
                    block(inner, depth - 1, 1 + random_.below(3));
                    line(counter + " = " + counter + " + 1");
                    --indent_;
                    return;
                }
                return statement(scope, depth);
            case 11:
                if (depth > 0) {
                    line("if " + condition(scope) + ":");
                    nested(scope, depth);
                    if (random_.chance(50)) {
                        line("else:");
                        nested(scope, depth);
                    }
                    return;
                }
                return statement(scope, depth);
            case 12: {
                if (scope.points.empty()) return statement(scope, depth);
                // A struct inside an enum, opened and changed by a function twice.
                const std::string& a = pick(scope.points);
                const std::string slot = fresh("l");
                line("let " + slot + " = Slot.Full(" + a + ")");
                line(a + ".x = " + value(scope));
                emit("opened(" + slot + ", " + leaf(scope) + ")");
                emit("opened(" + slot + ", 1)");
                emit(a + ".x");
                return;
            }
            case 14: return value_statement(scope);
            case 19: shared_argument(scope); return;
            case 20:
                if (depth > 0) return loop_with_cleanups(scope, depth);
                return statement(scope, depth);
            case 21: unsigned_index(scope); return;
            case 22: {
                // `bool` operators, and a global read by a function beside one without an
                // initializer (its zero value).
                const std::string flag = fresh("f");
                static const char* const kOps[] = {" & ", " | ", " ^ "};
                line("let " + flag + ": bool = (" + condition(scope) + ")" + kOps[random_.below(3)] + "(" +
                     condition(scope) + ")");
                line("if " + flag + " ^ (" + condition(scope) + "):");
                line("    emit(1)");
                line("else:");
                line("    emit(0)");
                const std::string at = std::to_string(random_.below(3));
                line("ZG[" + at + "] = ZG[" + at + "] + read_kg(" + value(scope) + ")");
                emit("ZG[0] * 3 + ZG[1] * 5 + ZG[2]");
                return;
            }
            case 23: returned_value(scope); return;
            case 24: match_borrow_mut(scope); return;
            case 25: generic_match(scope); return;
            case 13:
                if (options_.sized) {
                    sized(scope);
                    return;
                }
                emit(expr(scope, 2));
                return;
            default: emit(expr(scope, 2)); return;
        }
    }

    // Value meaning across calls and whole assignments: an aggregate global passed beside a later
    // argument that changes it, parameters and locals assigned whole and then changed through the
    // source.
    void value_statement(Scope& scope) {
        switch (random_.below(8)) {
            case 0:
                emit("weigh(GR[0], bump_gp(" + value(scope) + "))");
                emit("GR[0].x");
                return;
            case 1:
                emit("weigh2(GR[0], bump_gp(" + value(scope) + "), GR[0])");
                return;
            case 2: {
                const std::string at = std::to_string(random_.below(2));
                emit("weigh(GR[" + at + "], bump_gr(" + value(scope) + "))");
                emit("GR[1].y");
                return;
            }
            case 3:
                emit("weigh2(GR[1], bump_gr(" + value(scope) + "), GR[1])");
                return;
            case 4: {
                if (scope.points.empty()) return value_statement(scope);
                const std::string& a = pick(scope.points);
                const std::string& b = pick(scope.points);
                emit("replaced(" + a + ", " + b + ", " + leaf(scope) + ")");
                emit("replaced_from_local(" + a + ", " + leaf(scope) + ")");
                emit(a + ".x");
                emit(b + ".y");
                return;
            }
            case 5: {
                if (scope.arrays.empty()) return value_statement(scope);
                const std::string& a = pick(scope.arrays);
                const std::string n = std::to_string(random_.between(0, 5));
                emit((random_.chance(50) ? "rotated(" : "refilled(") + a + ", " + n + ")");
                emit(a + "[0]");
                return;
            }
            case 6: {
                // A local assigned a global whole, then the global changed: the local keeps its copy.
                if (scope.points.empty()) return value_statement(scope);
                const std::string& a = pick(scope.points);
                line(a + " = GR[" + std::to_string(random_.below(2)) + "]");
                line("GR[0].x = " + value(scope));
                line("GR[1] = " + point(scope));
                emit(a + ".x");
                emit(a + ".y");
                return;
            }
            default: {
                if (scope.shapes.size() < 1) return value_statement(scope);
                const std::string& a = pick(scope.shapes);
                const std::string& b = pick(scope.shapes);
                emit("swap_shape(" + a + ", " + b + ")");
                emit("measure(" + b + ")");
                return;
            }
        }
    }

    // `match borrow mut` writes through its bindings into the matched place itself: a local, an
    // array element or a borrowed parameter (bump_slot, set_shape). Native code does not match a
    // global enum in place yet (the engine corpus does).
    void match_borrow_mut(Scope& scope) {
        const std::string d = leaf(scope);
        switch (random_.below(4)) {
            case 0: case 1: {
                const std::string slot = fresh("l");
                line("let " + slot + " = Slot.Full(" + point(scope) + ")");
                const std::string p = fresh("b");
                line("match borrow mut " + slot + ":");
                line("    case Slot.Full(" + p + "):");
                line("        " + p + ".x = " + value(scope));
                line("        " + p + ".y = (" + p + ".y + " + p + ".x) % 100003");
                line("    case Slot.Empty():");
                line("        emit(0)");
                emit("opened(" + slot + ", 0)");
                line("bump_slot(borrow mut " + slot + ", " + d + ")");
                emit("opened(" + slot + ", 0)");
                const std::string q = fresh("b");
                line("match borrow " + slot + ":");
                line("    case Slot.Full(" + q + "):");
                line("        emit(" + q + ".y)");
                line("    case Slot.Empty():");
                line("        emit(1)");
                return;
            }
            default: {
                const std::string e = fresh("e");
                line("let " + e + ": array[Sh, 2] = [Sh.A(" + value(scope) + "), Sh.B(" + value(scope) + ", " + d + ")]");
                const std::string at = std::to_string(random_.below(2));
                const std::string a = fresh("b");
                const std::string b = fresh("b");
                const std::string c = fresh("b");
                line("match borrow mut " + e + "[" + at + "]:");
                line("    case Sh.A(" + a + "):");
                line("        *" + a + " = (*" + a + " + " + d + ") % 100003");
                line("    case Sh.B(" + b + ", " + c + "):");
                line("        *" + b + " = (*" + c + " * 2) % 100003");
                line("    case Sh.N():");
                line("        emit(2)");
                emit("measure(" + e + "[0])");
                emit("measure(" + e + "[1])");
                line("set_shape(borrow mut " + e + "[" + std::to_string(random_.below(2)) + "], " + d + ")");
                emit("measure(" + e + "[0]) * 7 + measure(" + e + "[1])");
                return;
            }
        }
    }

    // A generic function matching a generic enum, by value and in `borrow` mode: a user enum and
    // the prelude's Option and Result, at several payload types.
    void generic_match(Scope& scope) {
        static const char* const kTypes[] = {"i64", "u8", "i32"};
        const std::string type = kTypes[random_.below(3)];
        const std::string payload = type == "i64" ? value(scope) : std::to_string(random_.between(0, 90));
        const std::string m = fresh("g");
        if (random_.chance(60)) {
            line("let " + m + " = Maybe[" + type + "].Some(" + payload + ")");
        } else {
            line("let " + m + " = Maybe[" + type + "].No()");
        }
        emit("maybe_held[" + type + "](borrow " + m + ", " + leaf(scope) + ")");
        emit("maybe_weight[" + type + "](" + m + ", " + leaf(scope) + ")");
        const std::string option = random_.chance(50) ? "Option[" + type + "].Some(" + payload + ")"
                                                      : "Option[" + type + "].None()";
        emit("option_or[" + type + "](" + option + ", " + leaf(scope) + ")");
        const std::string r = fresh("g");
        if (random_.chance(50)) {
            line("let " + r + " = Result[" + type + ", i64].Ok(" + payload + ")");
        } else {
            line("let " + r + " = Result[" + type + ", i64].Err(" + value(scope) + ")");
        }
        emit("result_code[" + type + ", i64](borrow " + r + ", " + leaf(scope) + ")");
    }

    // A struct passed by value while the callee changes the caller's struct through a `borrow
    // mut`: the by-value parameter keeps the value it was given.
    void shared_argument(Scope& scope) {
        if (scope.points.empty()) return statement(scope, 0);
        const std::string& a = pick(scope.points);
        emit("peek_both(" + a + ", borrow mut " + a + ")");
        emit(a + ".x");
    }

    // An unsigned index within the bounds (native code traps past them).
    void unsigned_index(Scope& scope) {
        if (scope.arrays.empty()) return statement(scope, 0);
        const std::string index = fresh("u");
        line("let " + index + ": u64 = " + std::to_string(random_.below(kArrayLength) + 2) + " as u64");
        line(index + " = " + index + " - 2");
        emit(pick(scope.arrays) + "[" + index + "]");
    }

    // A loop whose body registers a deferred block and leaves early by `continue` or `break`:
    // every exit runs the deferred blocks of every block it leaves, innermost first.
    void loop_with_cleanups(Scope& scope, int depth) {
        const std::string counter = fresh("w");
        line("let " + counter + ": i64 = 0");
        line("while " + counter + " < " + std::to_string(random_.between(2, 4)) + ":");
        ++indent_;
        line(counter + " = " + counter + " + 1");
        line("defer [borrow " + counter + "]:");
        line("    emit(" + counter + " + 1000)");
        Scope inner = scope;
        inner.readonly.push_back(counter);
        line("if " + counter + " == " + std::to_string(random_.between(1, 3)) + ":");
        line("    continue");
        if (random_.chance(60)) {
            line("if " + condition(inner) + ":");
            if (random_.chance(50)) {
                line("    if " + counter + " > 1:");
                line("        defer []:");
                line("            emit(2000)");
                line("        break");
            } else {
                line("    break");
            }
        }
        block(inner, depth - 1, 1 + random_.below(2));
        emit(counter);
        --indent_;
    }

    // ----- Values returned while cleanups change their source -----

    enum class Returned { Int, Point, Array };

    // A change made on the way out: a deferred block that changes a local, a parameter or a global
    // element the function may return, or a guard whose drop changes global elements. A variable
    // is captured `borrow mut` by one deferred block of a function at most (captures are
    // exclusive); `captured` holds those already taken.
    void changing_defer(const std::vector<std::string>& ints, std::set<std::string>& captured) {
        const std::string k = std::to_string(random_.below(kArrayLength));
        const std::string d = std::to_string(random_.between(1, 90));
        int roll = random_.below(7);
        std::string n;
        if (roll <= 1) n = pick(ints);
        if (roll == 2) n = random_.chance(50) ? "rq" : "p";
        if (roll == 3) n = random_.chance(50) ? "rw" : "v";
        if (!n.empty() && !captured.insert(n).second) roll = 4;
        switch (roll) {
            case 0: case 1: {
                line("defer [borrow mut " + n + "]:");
                line("    " + n + " = (" + n + " * 3 + " + d + ") % 100003");
                return;
            }
            case 2: {
                line("defer [borrow mut " + n + "]:");
                if (random_.chance(50)) {
                    line("    " + n + ".x = (" + n + ".x + " + d + ") % 100003");
                } else {
                    line("    " + n + " = P(x=" + d + ", y=" + n + ".x)");
                }
                return;
            }
            case 3: {
                line("defer [borrow mut " + n + "]:");
                line("    " + n + "[" + k + "] = (" + n + "[" + k + "] + " + d + ") % 100003");
                return;
            }
            case 4: {
                const std::string at = std::to_string(random_.below(2));
                line("defer []:");
                if (random_.chance(50)) {
                    line("    GR[" + at + "].x = (GR[" + at + "].x * 2 + " + d + ") % 100003");
                } else {
                    line("    GR[" + at + "] = P(x=" + d + ", y=GR[" + at + "].y)");
                }
                return;
            }
            case 5: {
                const std::string at = std::to_string(random_.below(3));
                line("defer []:");
                line("    ZG[" + at + "] = (ZG[" + at + "] + " + d + ") % 100003");
                return;
            }
            default:
                // A guard whose drop changes GR[1] and ZG[2].
                line("let " + fresh("gd") + " = Guard(k=" + d + ")");
                return;
        }
    }

    // The value a returner gives: a bare local, parameter or global element mostly, which the
    // cleanups may change after it is read.
    std::string returned_expr(Returned kind, const std::vector<std::string>& ints) {
        const std::string k = std::to_string(random_.below(kArrayLength));
        switch (kind) {
            case Returned::Int:
                switch (random_.below(8)) {
                    case 0: case 1: return pick(ints);
                    case 2: return random_.chance(50) ? "rq.x" : "p.y";
                    case 3: return (random_.chance(50) ? "rw[" : "v[") + k + "]";
                    case 4: return "GR[" + std::to_string(random_.below(2)) + "].x";
                    case 5: return "ZG[" + std::to_string(random_.below(3)) + "]";
                    case 6: return "(" + pick(ints) + " + rq.y)";
                    default: return pick(ints);
                }
            case Returned::Point: {
                const int which = random_.below(4);
                if (which == 0) return "rq";
                if (which == 1) return "p";
                return "GR[" + std::to_string(random_.below(2)) + "]";
            }
            case Returned::Array: return random_.chance(50) ? "rw" : "v";
        }
        return "0";
    }

    // `h<index>`: locals and parameters of each kind, deferred blocks and guards that change them
    // (and global elements) on the way out, and returns of them, some inside a loop whose body
    // defers changes too. Every return must give the value it read, before the cleanups ran.
    void returner(int index) {
        const Returned kind = static_cast<Returned>(random_.below(3));
        returners_.push_back(kind);
        static const char* const kResult[] = {"i64", "P", "array[i64, 4]"};
        text_ += "fn h" + std::to_string(index) + "(a: i64, p: P, v: array[i64, 4]) -> " + kResult[static_cast<int>(kind)] +
                 ":\n";
        indent_ = 1;
        line("let rx: i64 = (a * 7 + " + number() + ") % 100003");
        line("let rq = P(x=(a + " + number() + ") % 100003, y=" + number() + ")");
        line("let rw: array[i64, 4] = [a, " + number() + ", " + number() + ", (a * 2) % 100003]");
        std::vector<std::string> ints{"a", "rx"};
        std::set<std::string> captured;
        const int before = random_.below(3);
        for (int i = 0; i < before; ++i) changing_defer(ints, captured);
        if (random_.chance(60)) {
            const std::string counter = fresh("i");
            const int rounds = random_.between(1, 4);
            line("let " + counter + ": i64 = 0");
            line("while " + counter + " < " + std::to_string(rounds) + ":");
            ++indent_;
            line(counter + " = " + counter + " + 1");
            const int inside = 1 + random_.below(2);
            for (int i = 0; i < inside; ++i) changing_defer(ints, captured);
            line("if " + counter + " == " + std::to_string(random_.between(1, rounds)) + ":");
            line("    return " + returned_expr(kind, ints));
            // A variable borrowed by a deferred block is not assigned.
            if (!captured.contains("rx")) line("rx = (rx + " + counter + ") % 100003");
            --indent_;
        }
        if (random_.chance(50)) changing_defer(ints, captured);
        line("return " + returned_expr(kind, ints));
        text_ += "\n";
        indent_ = 0;
    }

    // A call of a returner (each is called once at the end of run_all, and more often from its
    // statements), its value written out, then the globals its cleanups change.
    void returned_value(Scope& scope) {
        if (returners_.empty()) return statement(scope, 0);
        returned_value(scope, random_.below(static_cast<int>(returners_.size())));
    }

    void returned_value(Scope& scope, int index) {
        const std::string p = !scope.points.empty() && random_.chance(50) ? pick(scope.points) : point(scope);
        std::string v = "[" + value(scope) + ", " + value(scope) + ", " + number() + ", " + number() + "]";
        if (!scope.arrays.empty() && random_.chance(50)) v = pick(scope.arrays);
        const std::string call = "h" + std::to_string(index) + "(" + value(scope) + ", " + p + ", " + v + ")";
        switch (returners_[static_cast<std::size_t>(index)]) {
            case Returned::Int: emit(call); break;
            case Returned::Point: {
                const std::string r = fresh("t");
                line("let " + r + " = " + call);
                emit(r + ".x");
                emit(r + ".y");
                break;
            }
            case Returned::Array: {
                const std::string r = fresh("t");
                line("let " + r + " = " + call);
                emit(r + "[0] + " + r + "[1] * 3 + " + r + "[2] * 5 + " + r + "[3] * 7");
                break;
            }
        }
        emit("GR[0].x * 7 + GR[1].x * 3 + GR[1].y");
        emit("ZG[0] + ZG[1] * 5 + ZG[2] * 9");
    }

    // A sized integer: a value converted into it, a wrapping operation in its width, and the
    // result converted back.
    void sized(Scope& scope) {
        static const char* const kTypes[] = {"i8", "u8", "i16", "u16", "i32", "u32", "u64"};
        const std::string type = kTypes[random_.below(7)];
        const std::string name = fresh("z");
        line("let " + name + ": " + type + " = (" + expr(scope, 2) + ") as " + type);
        static const char* const kOps[] = {" + ", " - ", " * "};
        line(name + " = " + name + kOps[random_.below(3)] + "(" + expr(scope, 1) + ") as " + type);
        emit(name + " as i64");
        const std::string other = kTypes[random_.below(7)];
        emit("(" + name + " as " + other + ") as i64");
    }

    void nested(Scope& scope, int depth) {
        ++indent_;
        Scope inner = scope;
        block(inner, depth - 1, 1 + random_.below(2));
        --indent_;
    }

    void block(Scope& scope, int depth, int statements) {
        for (int i = 0; i < statements; ++i) statement(scope, depth);
    }

    void function(int index) {
        text_ += "fn g" + std::to_string(index) + "(a: i64, b: i64) -> i64:\n";
        indent_ = 1;
        Scope scope;
        scope.ints = {"a", "b"};
        block(scope, 1, 2 + random_.below(3));
        line("return " + value(scope));
        text_ += "\n";
        indent_ = 0;
        functions_done_ = index + 1;
    }

    // One variant of a generated enum: its name and how many i64 values it carries.
    struct Variant {
        std::string name;
        int payload = 0;
    };

    // Enum `En` takes some of the variant names A to D in an order of its own, and `mn` matches
    // it with its arms in another order, some variants left to a wildcard arm.
    void enum_and_match(int index) {
        std::vector<Variant> variants;
        for (const char* name : {"A", "B", "C", "D"}) {
            if (variants.size() < 2 || random_.chance(60)) variants.push_back({name, random_.below(3)});
        }
        shuffle(variants);
        const std::string type = "E" + std::to_string(index);
        text_ += "enum " + type + ":\n";
        for (const Variant& variant : variants) {
            std::string payload;
            for (int i = 0; i < variant.payload; ++i) payload += i == 0 ? "i64" : ", i64";
            text_ += "    " + variant.name + (variant.payload > 0 ? "(" + payload + ")" : "") + "\n";
        }
        text_ += "\n";
        text_ += "fn m" + std::to_string(index) + "(e: " + type + ", k: i64) -> i64:\n";
        indent_ = 1;
        std::vector<Variant> arms = variants;
        shuffle(arms);
        const bool wildcard = random_.chance(50);
        if (wildcard) arms.pop_back();
        line("match e:");
        for (const Variant& arm : arms) {
            std::vector<std::string> bound;
            for (int i = 0; i < arm.payload; ++i) bound.push_back(fresh("v"));
            std::string bindings;
            for (const std::string& name : bound) bindings += (bindings.empty() ? "" : ", ") + name;
            line("    case " + type + "." + arm.name + "(" + bindings + "):");
            std::string result = "k * " + std::to_string(random_.between(2, 9)) + " + " + std::to_string(random_.between(1, 99));
            for (const std::string& name : bound) result += " + " + name + " * " + std::to_string(random_.between(1, 7));
            line("        return " + result);
        }
        if (wildcard) {
            line("    case _:");
            line("        return k - " + std::to_string(random_.between(1, 99)));
        }
        line("return 0");
        text_ += "\n";
        indent_ = 0;
        enums_.push_back(variants);
    }

    // Every variant of enum `En`, built in run_all and matched by `mn`.
    void matched_values(const Scope& scope, int index) {
        const std::string type = "E" + std::to_string(index);
        for (const Variant& variant : enums_[static_cast<std::size_t>(index)]) {
            std::string args;
            for (int i = 0; i < variant.payload; ++i) args += (i == 0 ? "" : ", ") + leaf(scope);
            emit("m" + std::to_string(index) + "(" + type + "." + variant.name + "(" + args + "), " + leaf(scope) + ")");
        }
    }

    template <class T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            std::swap(items[i - 1], items[static_cast<std::size_t>(random_.below(static_cast<int>(i)))]);
        }
    }

    Random random_;
    GenOptions options_;
    std::vector<std::vector<Variant>> enums_;
    std::string text_;
    int indent_ = 0;
    int counter_ = 0;
    int functions_done_ = 0;
    std::vector<Returned> returners_;
};

std::string engine_program(const std::string& body) { return body + kEngineEmit + "run_all()\n"; }
std::string native_program(const std::string& body) {
    return body + kNativeEmit + "pub fn main() -> i32:\n    run_all()\n    return 0\n";
}

// The same program with every function emitted by a `comptime` block of its own: the function's
// text, from line 1, as the string literal of one emit_source call where the function stood.
std::string emitted_by_comptime(const std::string& program) {
    std::string out;
    std::size_t at = 0;
    while (at < program.size()) {
        // One top-level item: its first line, then every indented or empty line after it.
        std::size_t end = program.find('\n', at);
        end = end == std::string::npos ? program.size() : end + 1;
        while (end < program.size() && (program[end] == ' ' || program[end] == '\n')) {
            const std::size_t next = program.find('\n', end);
            end = next == std::string::npos ? program.size() : next + 1;
        }
        const std::string item = program.substr(at, end - at);
        at = end;
        if (!item.starts_with("fn ") && !item.starts_with("pub fn ") && !item.starts_with("drop fn ")) {
            out += item;
            continue;
        }
        std::string literal;
        for (const char c : item) {
            if (c == '\n') {
                literal += "\\n";
            } else {
                if (c == '"' || c == '\\') literal += '\\';
                literal += c;
            }
        }
        out += "comptime { emit_source(\"" + literal + "\") }\n";
    }
    return out;
}

// Native code built at O0 and at O1 runs to its end and writes `expected`.
void expect_native_writes(const fs::path& native_source, const fs::path& dir, const std::string& expected) {
    for (const int level : {0, 1}) {
        const Outcome native = run_native(native_source, dir, level);
        EXPECT_EQ(native.failure, "") << "native O" << level;
        EXPECT_EQ(native.out, expected) << "native O" << level;
    }
}

// Both engines and native code at O0 and O1 run to their end and write `expected`.
void expect_on_every_route(const fs::path& engine_source, const fs::path& native_source, const fs::path& dir,
                           const std::string& expected) {
    for (const bool vm : {false, true}) {
        const Outcome engine = run_engine(engine_source, vm);
        EXPECT_EQ(engine.failure, "") << (vm ? "vm" : "tree");
        EXPECT_EQ(engine.out, expected) << (vm ? "vm" : "tree");
    }
    expect_native_writes(native_source, dir, expected);
}

void run_seeds(std::uint64_t first, std::uint64_t count, GenOptions options) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_engine_native_differential");
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const std::string body = ProgramWriter(seed, options).body();
        const fs::path engine_source = dir / "engine.qrn";
        const fs::path native_source = dir / "native.qrn";
        std::ofstream(engine_source) << engine_program(body);
        std::ofstream(native_source) << native_program(body);
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + engine_program(body));
        const Outcome tree = run_engine(engine_source, false);
        ASSERT_EQ(tree.failure, "") << "tree";
        ASSERT_FALSE(tree.out.empty());
        const Outcome vm = run_engine(engine_source, true);
        EXPECT_EQ(vm.failure, "") << "vm";
        EXPECT_EQ(vm.out, tree.out) << "vm against tree";
        expect_native_writes(native_source, dir, tree.out);
        if (::testing::Test::HasFailure()) break;  // the first program that differs is the one to read
    }
    fs::remove_all(dir);
}

// A by-value argument is the caller's value as it was at the call, even when the call changes the
// caller's variable through a `borrow mut` of it, or of a part, among its arguments: 1 and 2 on
// every target, where an argument sharing the caller's cells would read 100 and 200.
TEST(EngineNativeDifferential, ByValueArgumentKeepsItsValueWhileTheCallChangesTheCaller) {
    const std::string body = std::string(kPrelude) + R"(fn peek(p: P, q: borrow mut P) -> i64:
    q.x = 100
    return p.x

fn peek_part(p: P, r: borrow mut i64) -> i64:
    *r = 200
    return p.y

fn run_all():
    let a = P(x=1, y=2)
    emit(peek(a, borrow mut a))
    emit(a.x)
    let b = P(x=1, y=2)
    emit(peek_part(b, borrow mut b.y))
    emit(b.y)

)";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_engine_native_argument");
    const fs::path engine_source = dir / "engine.qrn";
    const fs::path native_source = dir / "native.qrn";
    std::ofstream(engine_source) << engine_program(body);
    std::ofstream(native_source) << native_program(body);
    const std::string expected = "1\n100\n2\n200\n";
    expect_on_every_route(engine_source, native_source, dir, expected);
    fs::remove_all(dir);
}

// Written programs of tests/data/native/<folder>: each defines `run_all` and writes through
// `emit`; the engines and native code at O0 and O1 must all write the expected lines.
void expect_written_programs_agree(const char* folder, std::initializer_list<const char*> names) {
    const fs::path data = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "native" / folder;
    const fs::path dir = quarn_test::fresh_temp_dir(std::string("quarn_engine_native_") + folder);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string body = quarn_test::read_fixture(data / (std::string(name) + ".qrn"));
        const std::string expected = quarn_test::read_fixture(data / (std::string(name) + ".out"));
        ASSERT_FALSE(expected.empty());
        const fs::path engine_source = dir / (std::string(name) + "_engine.qrn");
        const fs::path native_source = dir / (std::string(name) + "_native.qrn");
        std::ofstream(engine_source) << engine_program(body);
        std::ofstream(native_source) << native_program(body);
        expect_on_every_route(engine_source, native_source, dir, expected);
    }
    fs::remove_all(dir);
}

TEST(EngineNativeDifferential, CleanupProgramsAgreeOnEnginesAndNativeCode) {
    expect_written_programs_agree(
        "cleanups", {"loop_exits", "enum_payload_drop", "branch_leaves", "closure_owned_drops", "closure_fn_values"});
}

// Every owned value is dropped once, when its owner ends: an owned local or parameter assigned
// again, generic ones included, also from a call that takes its old value (reassign_drops); a
// closure owns what it captured by move, dropped when the closure's holder ends, is given another
// closure or is dropped (closure_owner).
TEST(EngineNativeDifferential, OwnersEndingProgramsAgreeOnEnginesAndNativeCode) {
    expect_written_programs_agree("cleanups", {"reassign_drops", "closure_owner"});
}

// `?` in every position of an expression leaves its function at once with its cleanup code run
// once (try_positions); `?` in a closure's body leaves only the closure (closure_try); a Copy type
// argument read twice in generic code (generic_copy_reads); a value holding a type argument that
// needs a drop is dropped once inside generic code (generic_drops).
TEST(EngineNativeDifferential, TryAndGenericProgramsAgreeOnEnginesAndNativeCode) {
    expect_written_programs_agree("routes", {"try_positions", "closure_try", "generic_copy_reads", "generic_drops"});
}

// A project of three modules whose public members share their spellings with what the root and
// the other module bind themselves: a global, a function and a struct of `zlib`, read through an
// alias beside a local, a parameter, a closure capture and a root `let` of the same spelling.
// `alib` sorts before the root and `zlib` after it. The generator knows every value, so the
// engines and native code must all write the values the aliases name, not only agree.
struct ModuleProject {
    std::string zlib;
    std::string alib;
    std::string body;  // the root's definitions, with run_all
    std::string expected;
};

ModuleProject module_project(std::uint64_t seed) {
    Random random{seed};
    static const char* const kGlobals[] = {"v", "total", "w"};
    static const char* const kFunctions[] = {"f", "step", "grow"};
    static const char* const kTypes[] = {"T", "Pt", "Q"};
    const std::string g = kGlobals[random.below(3)];
    const std::string f = kFunctions[random.below(3)];
    const std::string t = kTypes[random.below(3)];
    const std::int64_t global = random.between(1, 99);
    const std::int64_t scale = random.between(2, 9);
    const std::int64_t local = random.between(1, 50);
    const std::int64_t root = random.between(1, 50);
    const std::int64_t other = random.between(1, 50);
    const auto n = [](std::int64_t value) { return std::to_string(value); };

    ModuleProject project;
    project.zlib = "pub let " + g + ": i64 = " + n(global) + "\n\npub fn " + f + "(x: i64) -> i64:\n    return x * " +
                   n(scale) + " + " + g + "\n\npub struct " + t + ":\n    a: i64\n    b: i64\n";
    project.alib = "import zlib as z\n\npub fn twice(x: i64) -> i64:\n    let " + g + ": i64 = " + n(local) +
                   "\n    return " + g + " + z." + f + "(x) + z." + g + "\n";
    project.body = "import zlib as z\nimport alib as a\n\nlet " + g + ": i64 = " + n(root) + "\n\n" +
                   "fn by_param(" + g + ": i64, " + f + ": i64) -> i64:\n    return " + g + " * 2 + " + f + " + z." + g +
                   " + z." + f + "(1)\n\n" +
                   "fn by_local() -> i64:\n    let " + g + ": i64 = " + n(local) + "\n    let " + t + ": i64 = " + n(other) +
                   "\n    let made = z." + t + "(" + g + ", " + t + ")\n    return made.a + made.b + z." + g + "\n\n" +
                   "fn by_capture() -> i64:\n    let " + g + ": i64 = " + n(local) + "\n    let c = fn [move " + g +
                   "](y: i64) -> i64:\n        return y + " + g + " + z." + g + "\n    return c(" + n(other) + ")\n\n" +
                   "fn by_root_name() -> i64:\n    return " + g + " + z." + g + "\n\n" +
                   "fn run_all():\n    emit(by_param(" + n(root) + ", " + n(local) + "))\n    emit(by_local())\n" +
                   "    emit(by_capture())\n    emit(by_root_name())\n    emit(a.twice(" + n(other) + "))\n\n";
    const std::int64_t values[] = {
        root * 2 + local + global + (scale + global),
        local + other + global,
        other + local + global,
        root + global,
        local + (other * scale + global) + global,
    };
    for (const std::int64_t value : values) project.expected += std::to_string(value) + "\n";
    return project;
}

TEST(EngineNativeDifferential, ModuleMembersKeepTheirMeaningBesideBindingsOfTheSameSpelling) {
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_engine_native_modules");
    const std::uint64_t first = env_number("QUARN_ENGINE_DIFF_SEED", 1);
    for (std::uint64_t seed = first; seed < first + env_number("QUARN_ENGINE_DIFF_MODULE_COUNT", 6); ++seed) {
        const ModuleProject project = module_project(seed);
        std::ofstream(dir / "zlib.qrn") << project.zlib;
        std::ofstream(dir / "alib.qrn") << project.alib;
        std::ofstream(dir / "engine.qrn") << engine_program(project.body);
        std::ofstream(dir / "native.qrn") << native_program(project.body);
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + project.zlib + "---\n" + project.alib + "---\n" +
                     engine_program(project.body));
        expect_on_every_route(dir / "engine.qrn", dir / "native.qrn", dir, project.expected);
        if (::testing::Test::HasFailure()) break;
    }
    fs::remove_all(dir);
}

TEST(EngineNativeDifferential, GeneratedProgramsAgreeOnEnginesAndNativeCode) {
    GenOptions options;
    options.sized = env_number("QUARN_ENGINE_DIFF_SIZED", 1) != 0;
    run_seeds(env_number("QUARN_ENGINE_DIFF_SEED", 1), env_number("QUARN_ENGINE_DIFF_COUNT", 40), options);
}

// Code that `comptime` emits means what the same code written in the file means: generated
// programs (several enums sharing variant names in different orders, each matched by a function of
// its own, beside struct fields, loops, closures and sized integers) written plainly, and again with
// every function emitted by a `comptime` block, its text counted from line 1, so that many of the
// generated functions hold expressions at the same line and column of their texts. The emitted form
// must write what the plain one writes on the tree interpreter, on the VM and, for a quarter of the
// seeds, natively at O0 and O1.
TEST(EngineNativeDifferential, FunctionsEmittedByComptimeRunAsWrittenPlainly) {
    GenOptions options;
    options.sized = true;
    options.enums = true;
    const std::uint64_t first = env_number("QUARN_COMPTIME_DIFF_SEED", 1);
    const std::uint64_t count = env_number("QUARN_COMPTIME_DIFF_COUNT", 300);
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_comptime_differential");
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        const std::string body = ProgramWriter(seed, options).body();
        const fs::path plain_source = dir / "plain.qrn";
        const fs::path engine_source = dir / "emitted.qrn";
        const fs::path native_source = dir / "emitted_native.qrn";
        std::ofstream(plain_source) << engine_program(body);
        std::ofstream(engine_source) << emitted_by_comptime(engine_program(body));
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + emitted_by_comptime(engine_program(body)));
        const Outcome plain = run_engine(plain_source, false);
        ASSERT_EQ(plain.failure, "") << "plain, tree";
        ASSERT_FALSE(plain.out.empty());
        for (const bool vm : {false, true}) {
            const Outcome emitted = run_engine(engine_source, vm);
            EXPECT_EQ(emitted.failure, "") << (vm ? "vm" : "tree");
            EXPECT_EQ(emitted.out, plain.out) << (vm ? "vm" : "tree") << " against the plain program";
        }
        if (seed % 4 == 0) {
            std::ofstream(native_source) << emitted_by_comptime(native_program(body));
            expect_native_writes(native_source, dir, plain.out);
        }
        if (::testing::Test::HasFailure()) break;  // the first program that differs is the one to read
    }
    fs::remove_all(dir);
}

}  // namespace
