// Closures made in a loop iteration: a closure expression builds its environment in the same
// stack object on every iteration, so a closure that would still be used after the next one is
// made there is refused at the read or capture that moves it out of its iteration; a closure
// stored whole into the local it is made for, one moved out after the loop, one without captures
// and one that ends within its iteration lower.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarn_native/lower/lower_support.hpp"

namespace {

using quarn_hir::Profile;
using quarn_test::lower_source;

// Ends with "at " because each row's LINE:COL is appended to make the full text that lower_source
// returns.
constexpr const char* kRefused =
    "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent closure environment that outlives its loop "
    "iteration at ";

const std::string kTake = "fn take(c: closure() -> i64) -> i64:\n    return c()\n";

// Shared by both tests; the rows that must lower leave `refused_at` null, and their test does not
// read it.
struct Row {
    const char* what;
    // May go on past `f`: an unindented `fn` ends it and defines another function, as the row with
    // a by-value parameter does with `g`.
    std::string body;          // the body of `pub fn f() -> i64`, after kTake
    const char* refused_at;    // "LINE:COL" of the refusal (lines count kTake's two), or nothing
};

TEST(NativeLowerLoopEscape, ClosuresLeavingTheirIterationAreRefusedWhereTheyLeave) {
    // The row with `kept` is refused on a line before the closure expression. In the second
    // iteration `kept = keep` saves the first iteration's closure, and the next statement builds a
    // new one in the same place, so both would be live. Where a closure is captured, the position
    // is that of the capture `move c`, not of the assignment around it. In the last row the inner
    // move is fine, as `keep` is overwritten whole; the outer loop's next iteration is what `kept`
    // would outlive.
    const std::vector<Row> rows{
        {"a local of the iteration moved to an outer local",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        let c = fn[move n]() -> i64:\n            return n\n        keep = c\n        n = n + 1\n"
         "    return keep()\n",
         "10:17"},
        {"through a second local of the iteration",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        let c = fn[move n]() -> i64:\n            return n\n        let d = c\n        keep = d\n"
         "        n = n + 1\n    return keep()\n",
         "11:17"},
        {"an outer local given a closure in the loop, moved to another outer local before the next",
         "    let keep = fn[]() -> i64:\n        return 0\n    let kept = fn[]() -> i64:\n        return 0\n"
         "    let n: i64 = 0\n    while n < 2:\n        kept = keep\n        keep = fn[move n]() -> i64:\n"
         "            return n\n        n = n + 1\n    return keep() + kept()\n",
         "10:17"},
        {"captured by a closure that an outer local holds",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        let c = fn[move n]() -> i64:\n            return n\n        keep = fn[move c]() -> i64:\n"
         "            return c() + 1\n        n = n + 1\n    return keep()\n",
         "10:20"},
        {"a by-value parameter outlives every loop",
         "    let z = fn[]() -> i64:\n        return 0\n    return g(z)\n"
         "fn g(keep: closure() -> i64) -> i64:\n    let n: i64 = 0\n    while n < 2:\n"
         "        let c = fn[move n]() -> i64:\n            return n\n        keep = c\n        n = n + 1\n"
         "    return keep()\n",
         "12:17"},
        {"an element of an outer array",
         "    let z = fn[]() -> i64:\n        return 0\n    let a: array[closure() -> i64, 1] = [z]\n"
         "    let n: i64 = 0\n    while n < 2:\n        let c = fn[move n]() -> i64:\n            return n\n"
         "        a[0] = c\n        n = n + 1\n    let g = a[0]()\n    return g\n",
         "11:17"},
        {"a local of an outer loop's body given a closure of the inner loop",
         "    let m: i64 = 0\n    while m < 2:\n        let keep = fn[]() -> i64:\n            return 0\n"
         "        let n: i64 = 0\n        while n < 2:\n            let c = fn[move n]() -> i64:\n"
         "                return n\n            keep = c\n            n = n + 1\n        take(keep)\n"
         "        m = m + 1\n    return m\n",
         "12:21"},
        {"a local of a deferred block of the loop body moved to an outer local",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        defer [borrow mut keep, borrow n]:\n            let c = fn[move n]() -> i64:\n"
         "                return n\n            keep = c\n        n = n + 1\n    return keep()\n",
         "11:21"},
        {"moved out of an inner loop's holder within the outer loop, to a local outside both",
         "    let kept = fn[]() -> i64:\n        return 0\n    let m: i64 = 0\n    while m < 2:\n"
         "        let keep = fn[]() -> i64:\n            return 0\n        let n: i64 = 0\n        while n < 2:\n"
         "            keep = fn[move n]() -> i64:\n                return n\n            n = n + 1\n"
         "        kept = keep\n        m = m + 1\n    return kept()\n",
         "15:17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto project = lower_source(kTake + "pub fn f() -> i64:\n" + row.body, Profile::X86_64Linux, 8);
        // Reading error() needs a failed lowering, so a row that lowers ends the test here and the
        // rows after it are not tried.
        ASSERT_FALSE(project.has_value());
        // The whole text is compared, so a refusal for another reason or at another place fails
        // the row too.
        EXPECT_EQ(project.error(), std::string(kRefused) + row.refused_at);
    }
}

// These rows stay close to the refused ones, so a check that grows too strict shows up here. Only
// the success of the lowering is tested; the programs are not run.
TEST(NativeLowerLoopEscape, ClosuresThatEndInTimeLower) {
    // In the first two rows `keep` is overwritten by each new closure, so just the latest one is
    // used, and `let d = keep` comes when no further iteration can rebuild it. The row without
    // captures makes the same moves as the refused one with a second local, but has no captured
    // value to lose. The fourth captures `c` in `k`, and `take(k)` uses it before the iteration
    // ends. In the last, `d` belongs to the outer loop's body, so it ends before the inner loop
    // starts again.
    const std::vector<Row> rows{
        {"a closure expression stored whole into an outer local",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        keep = fn[move n]() -> i64:\n            return n\n        n = n + 1\n    return keep()\n",
         nullptr},
        {"moved to another local after the loop",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        keep = fn[move n]() -> i64:\n            return n\n        n = n + 1\n    let d = keep\n"
         "    return d()\n",
         nullptr},
        {"closures without captures moved out of the loop",
         "    let keep = fn[]() -> i64:\n        return 0\n    let n: i64 = 0\n    while n < 2:\n"
         "        let c = fn[]() -> i64:\n            return 7\n        let d = c\n        keep = d\n"
         "        n = n + 1\n    return keep()\n",
         nullptr},
        {"used and ended within the iteration",
         "    let t: i64 = 0\n    let n: i64 = 0\n    while n < 2:\n        let c = fn[move n]() -> i64:\n"
         "            return n\n        let k = fn[move c]() -> i64:\n            return c() + 1\n"
         "        t = t + take(k)\n        n = n + 1\n    return t\n",
         nullptr},
        {"a local of an outer loop's body given the inner loop's closure expression whole",
         "    let m: i64 = 0\n    while m < 2:\n        let keep = fn[]() -> i64:\n            return 0\n"
         "        let n: i64 = 0\n        while n < 2:\n            keep = fn[move n]() -> i64:\n"
         "                return n\n            n = n + 1\n        let d = keep\n        take(d)\n"
         "        m = m + 1\n    return m\n",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // lower_source also fails the test when analysis rejects the text, so a mistyped row
        // cannot pass without a real program to lower.
        auto project = lower_source(kTake + "pub fn f() -> i64:\n" + row.body, Profile::X86_64Linux, 8);
        // EXPECT lets the remaining rows run after a failure, and the error is streamed only when
        // the check fails, when there is one to read.
        EXPECT_TRUE(project.has_value()) << project.error();
    }
}

}  // namespace
