// The escape check: what outlives its owner is refused at the statement that lets it go, by
// every route (data files under tests/data/analysis/escape), and sound programs stay accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/hir_support.hpp"

namespace {

// Programs that let a view out are data files in this directory, while programs the check must
// leave alone are the inline table below, so a change to the escape rules has to keep both tests
// passing.
TEST(EscapeCases, DataFiles) { quarn_test::run_analysis_cases("tests/data/analysis/escape"); }

// Both members point at string literals, which live for the whole run, so the table owns nothing.
// Each entry is a complete program analysed by itself, which lets different entries reuse names
// such as `V` and `outer`.
struct SoundCase {
    // Says which way of passing a view is covered; the trace prints it when the program is
    // refused.
    const char* name;
    const char* source;
};

// Views returned from borrowed parameters, closures passed down, called and kept in the frame
// that made them, and owners that outlive the bindings their views are stored in.
const SoundCase kSound[] = {
    {"a view of one borrowed parameter in a struct", R"(struct V:
    r: borrow i64
fn wrap(q: borrow i64) -> V:
    return V(r=q)
)"},
    {"views of two borrowed parameters in one struct", R"(struct W:
    p: borrow i64
    q: borrow i64
fn both(a: borrow i64, b: borrow i64) -> W:
    return W(p=a, q=b)
fn either(a: borrow i64, b: borrow i64, c: bool) -> W:
    if c:
        return W(p=a, q=a)
    return W(p=b, q=a)
)"},
    {"a view of a parameter through a field, an element, a match and a generic", R"(struct V:
    r: borrow i64
fn id[T](v: T) -> T:
    return v
fn field(v: V) -> V:
    return V(r=v.r)
fn element(q: borrow i64) -> array[borrow i64, 1]:
    let a = [q]
    return [a[0]]
fn binding(o: Option[borrow i64], q: borrow i64) -> V:
    match o:
        case Option.Some(p):
            return V(r=p)
        case _:
            return V(r=q)
fn generic(q: borrow i64) -> V:
    return id[V](V(r=q))
)"},
    {"a view of a global", R"(struct V:
    r: borrow i64
static K: i64 = 5
static mut G: borrow i64
fn keep() -> V:
    G = borrow K
    return V(r=borrow K)
)"},
    {"a view stored through a parameter from another parameter", R"(struct V:
    r: borrow i64
fn set(out: borrow mut V, q: borrow i64):
    out.r = q
fn caller() -> i64:
    let x: i64 = 1
    let y: i64 = 2
    let v = V(r=borrow x)
    set(borrow mut v, borrow y)
    return *v.r
)"},
    {"closures passed down, called and kept in local arrays and structs", R"(struct K:
    run: closure() -> i64
fn call(k: closure() -> i64) -> i64:
    return k()
fn pass(k: closure() -> i64) -> closure() -> i64:
    return k
fn user() -> i64:
    let x: i64 = 4
    let k = fn[borrow x]() -> i64:
        return x
    let k1 = fn[borrow x]() -> i64:
        return x + 1
    let k2 = fn[borrow x]() -> i64:
        return x + 2
    let a = [k1]
    let s = K(run=k2)
    let back = pass(k)
    return call(back) + a[0]()
)"},
    {"a closure stored into an outer binding capturing only outer owners", R"(fn outer() -> i64:
    let x: i64 = 3
    let k = fn[]() -> i64:
        return 0
    if true:
        let y: i64 = 4
        k = fn[borrow x]() -> i64:
            return x
        let inner = fn[borrow y]() -> i64:
            return y
        inner()
    return k()
)"},
    {"an inner closure capturing an outer local that does not leave", R"(fn outer() -> i64:
    let x: i64 = 3
    let f = fn[borrow x]() -> i64:
        let y: i64 = x
        let g = fn[borrow y]() -> i64:
            return y * 2
        return g()
    return f()
)"},
    {"a capture-free closure returned", R"(fn mk() -> closure(i64) -> i64:
    return fn[](d: i64) -> i64:
        return d * 4
)"},
    {"a block's shadowing binding gives the outer one back at its end", R"(struct V:
    r: borrow i64
fn back(q: borrow i64) -> V:
    let r = q
    if true:
        let x: i64 = 1
        let r = borrow x
        let v = V(r=r)
    return V(r=r)
)"},
};

TEST(EscapeSoundPrograms, StayAccepted) {
    for (const SoundCase& c : kSound) {
        // The trace lasts for one pass of the loop, so a failure names just the program it belongs
        // to.
        SCOPED_TRACE(c.name);
        const auto result = quarn_test::analyze_source(c.source);
        // EXPECT rather than ASSERT lets the loop go on to the remaining programs after a refusal.
        // The message gives the diagnostics followed by the source, so a reported position can be
        // looked up directly.
        EXPECT_TRUE(result.has_value()) << quarn_test::analysis_text(result) << c.source;
    }
}

}  // namespace
