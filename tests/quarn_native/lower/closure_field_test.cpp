// Closures moved into fields, elements and payloads: nothing releases a closure an aggregate
// holds, so a closure that can own values with a drop (a `move` capture of a type with a drop, or
// a closure captured by move) is refused at the value moved there, whether it comes from the
// closure expression itself, a local, a parameter that some closure of its type could be given,
// or a call result. Closures that own nothing (no captures, captures by borrow, captures of
// values without a drop, or a type no owning closure has) still lower into aggregates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarn_native/lower/lower_support.hpp"

namespace {

using quarn_hir::Profile;
using quarn_test::lower_source;

constexpr const char* kRefused =
    "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent closure that owns values held by a field, an "
    "element or a payload at ";

// Eighteen lines: a value with a drop, a struct and an enum that hold a closure, and helpers.
const std::string kPrelude =
    "struct R:\n    id: i64\n"
    "drop fn rel(r: borrow mut R):\n    r.id = 0\n"
    "struct Keeper:\n    run: closure() -> i64\n    n: i64\n"
    "enum Slot:\n    Full(closure() -> i64)\n    Empty\n"
    "fn run(k: Keeper) -> i64:\n    let r = k.run()\n    return r\n"
    "fn pass(c: closure() -> i64) -> closure() -> i64:\n    return c\n"
    "fn call(c: closure() -> i64) -> i64:\n    return c()\n"
    "fn id(n: i64) -> i64:\n";

struct Row {
    const char* what;
    std::string items;       // after kPrelude (whose last line `id`'s body completes)
    const char* refused_at;  // "LINE:COL" of the refusal, or nothing
};

const std::string kOwner =
    "    let x = R(id=5)\n    let c = fn[move x]() -> i64:\n        return x.id\n";

std::string program(const Row& row) { return kPrelude + "    return n\n" + row.items; }

TEST(NativeLowerClosureField, OwningClosuresMovedIntoAggregatesAreRefusedAtTheMovedValue) {
    const std::vector<Row> rows{
        {"a local moved into a struct literal's field",
         "pub fn f() -> i64:\n" + kOwner + "    return run(Keeper(run=c, n=1))\n", "24:28"},
        {"the closure expression written straight into a field",
         "pub fn f() -> i64:\n    let x = R(id=5)\n    return run(Keeper(run=fn[move x]() -> i64:\n"
         "        return x.id\n    , n=1))\n",
         "22:28"},
        {"a parameter moved into a field, while the program has an owning closure of its type",
         "fn keep(c: closure() -> i64) -> Keeper:\n    return Keeper(run=c, n=1)\n"
         "pub fn f() -> i64:\n" + kOwner + "    return run(keep(c))\n",
         "21:24"},
        {"a store into a field of an older local",
         "fn blank() -> Keeper:\n    return Keeper(run=fn[]() -> i64:\n        return 0\n    , n=1)\n"
         "pub fn f() -> i64:\n    let k = blank()\n    if true:\n"
         "        let x = R(id=5)\n        let c = fn[move x]() -> i64:\n            return x.id\n"
         "        k.run = c\n    return run(k)\n",
         "30:18"},
        {"an array literal's element",
         "pub fn f() -> i64:\n" + kOwner + "    let a: array[closure() -> i64, 1] = [c]\n    let g = a[0]()\n"
         "    return g\n",
         "24:43"},
        {"a store into an array element",
         "pub fn f() -> i64:\n    let a: array[closure() -> i64, 1] = [fn[]() -> i64:\n        return 0\n    ]\n"
         + kOwner + "    a[0] = c\n    let g = a[0]()\n    return g\n",
         "27:13"},
        {"an enum variant's payload",
         "pub fn f() -> i64:\n" + kOwner + "    let s = Slot.Full(c)\n    match s:\n        case Slot.Full(g):\n"
         "            return g()\n        case _:\n            return 0\n",
         "24:24"},
        {"through a second local",
         "pub fn f() -> i64:\n" + kOwner + "    let d = c\n    return run(Keeper(run=d, n=1))\n", "25:28"},
        {"a closure that captured an owning closure by move",
         "pub fn f() -> i64:\n" + kOwner + "    let k = fn[move c]() -> i64:\n        return c() + 1\n"
         "    return run(Keeper(run=k, n=1))\n",
         "26:28"},
        {"a call result that can be any closure of its type",
         "pub fn f() -> i64:\n" + kOwner + "    return run(Keeper(run=pass(c), n=1))\n", "24:28"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto project = lower_source(program(row), Profile::X86_64Linux, 8);
        ASSERT_FALSE(project.has_value());
        EXPECT_EQ(project.error(), std::string(kRefused) + row.refused_at);
    }
}

TEST(NativeLowerClosureField, ClosuresThatOwnNothingLowerIntoAggregates) {
    // Each program also makes an owning closure of the aggregate's closure type, which it uses
    // without moving it into an aggregate.
    const std::string owner_used = kOwner + "    let t = call(c)\n";
    const std::vector<Row> rows{
        {"a callback without captures",
         "pub fn f() -> i64:\n" + owner_used + "    return t + run(Keeper(run=fn[]() -> i64:\n        return 3\n"
         "    , n=1))\n",
         nullptr},
        {"a capture by move of a value without a drop",
         "pub fn f() -> i64:\n" + owner_used + "    let m: i64 = 4\n    let g = fn[move m]() -> i64:\n"
         "        return m\n    return t + run(Keeper(run=g, n=1))\n",
         nullptr},
        {"a capture by borrow of a value with a drop",
         "pub fn f() -> i64:\n" + owner_used + "    let y = R(id=6)\n    let g = fn[borrow y]() -> i64:\n"
         "        return y.id\n    let a: array[closure() -> i64, 1] = [g]\n    let h = a[0]()\n    return t + h\n",
         nullptr},
        {"a parameter of a closure type no owning closure has",
         "struct Step:\n    go: closure(i64) -> i64\n"
         "fn step(s: Step) -> i64:\n    let g = s.go(1)\n    return g\n"
         "fn wrap(g: closure(i64) -> i64) -> Step:\n    return Step(go=g)\n"
         "pub fn f() -> i64:\n" + owner_used + "    let m: i64 = 2\n    let g = fn[move m](v: i64) -> i64:\n"
         "        return v + m\n    return t + step(wrap(g))\n",
         nullptr},
        {"an aggregate's closure called in place while it builds another",
         "fn again(k: Keeper) -> Keeper:\n    return Keeper(run=fn[]() -> i64:\n        return 4\n    , n=k.run())\n"
         "pub fn f() -> i64:\n" + owner_used + "    return t + run(again(Keeper(run=fn[]() -> i64:\n"
         "        return 3\n    , n=1)))\n",
         nullptr},
        {"an owning closure moved into a local, a call and a capture",
         "pub fn f() -> i64:\n" + kOwner + "    let d = c\n    let k = fn[move d]() -> i64:\n"
         "        return d() + 1\n    return call(k)\n",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto project = lower_source(program(row), Profile::X86_64Linux, 8);
        EXPECT_TRUE(project.has_value()) << project.error();
    }
}

}  // namespace
