// A seeded generator of programs about who owns a value with a drop function, and when it is
// dropped. Each program puts one value (or a few) in one kind of owner (a local, a parameter, a
// field, a nested field, an element, an enum, Option or Result payload, a generic `T` and a generic
// struct's field, a closure's `move` capture and a closure's parameter, a `defer` capture, a static,
// a temporary) and lets one thing happen to it (moved into a call, moved out, assigned from itself,
// assigned after `drop`, assigned in a branch, an arm or a loop, stored over, discarded, left by `?`
// in the middle of an expression, `return`, `break` or `continue` through a `defer`, matched by
// move with a binding or with `_`, returned, passed through generic code, held by a closure that is
// reassigned, dropped or returned).
//
// The oracle is the model "made once, dropped exactly once when its owner ends": every value has
// an id of its own and its drop function writes that id, so the whole output of a program, drop
// lines in order, is written down by the generator together with the program, before it runs. A
// form that the model says would own a value twice (a move out of an element, through a borrow,
// out of a static, a closure moving its capture out and called twice, ...) is written as a program
// that `check` must refuse.
//
// One program is a "case": a few items whose names carry the case's number, and `cN_run`, which
// holds a bystander value of its own (dropped last) and does the case's work. Cases are placed many
// to a file; the output of each is found between markers.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/quarn_vm/differential_support.hpp"

namespace quarn_test::drop_generator {

using quarn_test::differential::Random;

// The last rows and columns are a closure that owns the value, held by something else: a struct's
// field, an array's element, an Option's payload, a match's arm binding, an aggregate discarded
// by its statement, a closure made in a generic function's instance; the closure is read and
// called twice, read through a borrow of its holder, or its holder is dropped, given another value
// or moved to a callee.
enum class Owner {
    // The value of each enumerator is its index in kOwnerNames, so the two lists must keep the
    // same order. A new owner goes in front of Count, which has to stay last because kOwners takes
    // its value as the number of owners.
    Local, Param, Field, NestedField, Element, Payload, GenericT, GenericField, Capture, ClosureParam, DeferCapture,
    Static, Temporary,
    ClosureInField, ClosureInElement, ClosureInPayload, ClosureInArm, ClosureInDiscarded, ClosureInGeneric,
    StaticEmpty, DropEnum,  // a static without an initialiser; an enum with a drop function of its own
    Count
};
// Read by position through static_cast<int>(owner), and also the exact texts that templates_for
// compares a filter with. The array takes its length from this list, so an owner added to the enum
// without a name at the same position here would be looked up past the end.
inline constexpr const char* kOwnerNames[] = {"local", "param", "field", "field.field", "element", "payload",
                                              "generic-T", "G[T].v", "capture", "closure-param", "defer-capture",
                                              "static", "temporary",
                                              "clo@field", "clo@element", "clo@payload", "clo@arm", "clo@discard",
                                              "clo@generic",
                                              "static-no-init", "enum-own-drop"};

enum class Event {
    // Each enumerator's value is its index in kEventNames, with Count last as in Owner. An event
    // says what happens to the value, not how: several templates may share one owner and event,
    // and the closure helpers further down also switch on the event to choose the program they
    // write.
    IntoCall, MovedOut, SelfAssign, AssignAfterDrop, AssignBranch, AssignArm, AssignLoop, StoredOver, Discarded,
    TryMid, ExitDefer, MatchBind, MatchWild, Returned, Generic, ClosureReassigned, ClosureDropped, ClosureReturned,
    CalledTwice, ReadThroughBorrow, HolderDropped, HolderReassigned, HolderMovedToCallee,
    HostCall, DropFnStore,  // a temporary given to a host call; a store made by a drop function
    Count
};
// Same order as Event, one name for each enumerator before Count. The names hold characters such
// as `=`, `;` and `?`, and a filter handed to templates_for has to spell them exactly, for example
// "drop;=" for AssignAfterDrop or "?-mid" for TryMid.
inline constexpr const char* kEventNames[] = {"call", "move-out", "x=f(x)", "drop;=", "=branch", "=arm",
                                              "=loop", "store", "discard", "?-mid", "exit-defer", "match-bind",
                                              "match-_", "return", "generic", "clo-re=", "clo-drop", "clo-ret",
                                              "call-twice", "via-borrow", "holder-drop", "holder-re=",
                                              "holder-move",
                                              "host-call", "drop-fn-store"};

// Count stands after the real enumerators, so its value is how many there are: 21 owners and 25
// events. Both follow the enums without being edited.
inline constexpr int kOwners = static_cast<int>(Owner::Count);
inline constexpr int kEvents = static_cast<int>(Event::Count);

// An expected line that is the engine's text of a struct value: "<struct" and the rest of the
// line, which differs between the engines.
inline constexpr std::int64_t kPrintedStruct = INT64_MIN;

// What `check` must do with a program.
enum class Verdict {
    Runs,           // accepted, and every route writes `expected`
    Refused,        // refused with an E_ code
    RunsOrRefused,  // either; when it runs, it writes `expected`
};

// One generated program together with the answer worked out for it. The seed and the number are
// kept so that a case can be traced back: the seed decides its contents, the number only the
// prefix of its names. For a Refused case `expected` says nothing useful, since Writer::write
// still appends the bystander's id to it.
struct Case {
    std::uint64_t seed = 0;
    int number = 0;
    Owner owner = Owner::Local;
    Event event = Event::IntoCall;
    // Taken from Template::name, for example "local-call". It is finer than the owner and event
    // pair, which several templates can share.
    std::string form;                    // the template's name
    // Source text ready to be pasted into a file after the shared prelude. Helper items come first
    // in the order the template wrote them, and each item ends with a blank line.
    std::string items;                   // the case's items, `cN_run` last
    // One number per output line, in order. Drop lines carry a bare id, reads carry 1000 plus an
    // id, markers carry an id that belongs to no value, and kPrintedStruct stands for a line of
    // struct text.
    std::vector<std::int64_t> expected;  // what `cN_run` writes
    Verdict verdict = Verdict::Runs;
    bool native = true;                  // false: left out of native routes
    std::string native_reason;           // why, when it is left out

    // The name a file has to call to run the case, for example "c12_run" for number 12. It is
    // built from the same "c" and number as Writer's prefix, so it cannot meet a name made by nm()
    // in a case with another number.
    std::string run_name() const { return "c" + std::to_string(number) + "_run"; }
};

// The types and functions every file shares. `emit` comes from the route.
inline const char* const kPrelude = R"(struct R:
    id: i64

drop fn rel(r: borrow mut R):
    emit(r.id)

struct Pair:
    a: R
    n: i64

struct Nest:
    p: Pair
    m: i64

struct G[T]:
    v: T
    n: i64

enum K:
    One(R)
    Zero

enum KD:
    Held(R)
    Empty

drop fn rel_kd(k: borrow mut KD):
    emit(999)

fn take(r: R) -> i64:
    return 0

fn bump(r: R, id: i64) -> R:
    return R(id=id)

fn mk(id: i64) -> R:
    return R(id=id)

fn mk_opt(id: i64, some: bool) -> Option[R]:
    if some:
        return Option[R].Some(R(id=id))
    return Option[R].None()

fn mk_pair(id: i64) -> Pair:
    return Pair(a=R(id=id), n=1)

fn mk_nest(id: i64) -> Nest:
    return Nest(p=Pair(a=R(id=id), n=1), m=2)

fn mk_g(id: i64) -> G[R]:
    return G[R](v=R(id=id), n=1)

struct OptBox:
    o: Option[R]
    n: i64

fn mk_optbox(id: i64) -> OptBox:
    return OptBox(o=mk_opt(id, true), n=1)

fn mk_res(id: i64, ok: bool) -> Result[R, i64]:
    if ok:
        return Result[R, i64].Ok(R(id=id))
    return Result[R, i64].Err(0)

fn fails(fail: bool) -> Result[i64, i64]:
    if fail:
        return Result[i64, i64].Err(1)
    return Result[i64, i64].Ok(0)

fn both(r: R, n: i64) -> i64:
    return n

fn g_id[T](x: T) -> T:
    return x

fn g_sink[T](x: T) -> i64:
    return 0

fn g_second[T](x: T, y: T) -> T:
    return y

)";

// A struct with a closure field: engine-only (native code has no closure field).
inline const char* const kEnginePrelude = R"(struct Keeper:
    run: closure() -> i64
    n: i64

)";

inline constexpr const char* kNoClosureField = "a struct with a closure field";
inline constexpr const char* kNoForOverArray = "`for` over an array";

// Template holds a pointer to a function taking a Writer, and Writer::write takes a Template, so
// one of the two must be declared ahead of the other.
class Writer;
// One row of kTemplates. The writer is a plain function pointer, so a template function can take
// nothing but the Writer: whatever varies has to be drawn from it, and a function shared by
// several events needs one small wrapper for each.
struct Template {
    Owner owner;
    Event event;
    const char* name;
    void (*write)(Writer&);
};

// Builds one case. A template draws ids and choices from it, adds items and lines of the case's
// run function, and states the expected output as it goes; write() then joins the parts. The parts
// only ever grow, so a Writer serves a single case and a second write() would repeat the first
// one's text.
class Writer {
public:
    // The seed is scrambled and passed through one generator step before it becomes the state, so
    // that neighbouring seeds do not start from neighbouring states. The number takes no part in
    // the draws: the same seed under another number gives the same ids and branches, and differs
    // only in its names.
    Writer(std::uint64_t seed, int number) : random_{Random{seed * 0x2545F4914F6CDD1Dull + 7}.next()} {
        case_.seed = seed;
        case_.number = number;
        prefix_ = "c" + std::to_string(number) + "_";
    }

    // Runs the template and wraps what it collected. With number 12, a bystander id of 5 and a
    // template that wrote `c12_f()` and expects 31, 10, 32, the run function is `let by = R(id=5)`
    // followed by the call, and the expected output is 31, 10, 32, 5.
    Case write(const Template& t) {
        case_.owner = t.owner;
        case_.event = t.event;
        case_.form = t.name;
        // Drawn before the template runs, which reserves it: no value or marker of the template
        // can get the same id and be mistaken for the bystander's drop. Drawing it later would
        // also shift every choice the template makes for a given seed.
        const std::int64_t by = id();
        t.write(*this);
        // `by` is the first local of the run function, and locals end in the reverse of the order
        // they were made, so it outlives whatever the template's lines create there. Its line at
        // the very end shows that the function came to its normal end and that nothing before it
        // was dropped late.
        std::string run = "fn " + case_.run_name() + "():\n    let by = R(id=" + num(by) + ")\n";
        for (const std::string& l : run_) run += "    " + l + "\n";
        case_.items = items_ + run + "\n";
        // Appended only after the template has stated its own lines, because the bystander goes
        // last. This happens whatever the verdict is, so a refused case is left with this single
        // number or with numbers that nobody should compare.
        case_.expected.push_back(by);
        return case_;
    }

    // --- what templates use ---
    static std::string num(std::int64_t v) { return std::to_string(v); }
    // Names carry the case's prefix because many cases share one file: nm("f") in case 12 is
    // "c12_f". Statics put a capital C in front of it, as in "Cc12_S".
    std::string nm(std::string_view stem) const { return prefix_ + std::string(stem); }
    // A fresh id, distinct from every other of the case.
    std::int64_t id() {
        // Ids lie between 1 and 898. That keeps them below the 999 which the prelude's rel_kd
        // writes and below 1001, the smallest read of an R, so a line of output tells by its size
        // what it is. A number already used by the case is drawn again; a case needs far fewer
        // than 898.
        for (;;) {
            const std::int64_t v = random_.between(1, 898);
            if (used_.insert(v).second) return v;
        }
    }
    // `count` consecutive fresh ids; the first is returned.
    std::int64_t ids(int count) {
        // Consecutive ids let a generated loop compute them as a base plus its counter: if ids(3)
        // returns 40, the passes make 40, 41 and 42. The upper bound leaves room for the whole
        // run, whose last id is at most 897.
        for (;;) {
            const std::int64_t v = random_.between(1, 898 - count);
            // The whole run is checked before any of it is reserved, so an attempt that meets a
            // used id leaves nothing behind in used_ and simply draws a new start.
            bool free = true;
            for (int i = 0; i < count; ++i) free = free && !used_.contains(v + i);
            if (!free) continue;
            for (int i = 0; i < count; ++i) used_.insert(v + i);
            return v;
        }
    }
    // Each call uses up one draw. Adding, removing or reordering draws in a template therefore
    // changes every later id and branch it gets from the same seed, which is why many templates
    // draw an id or a flag even on paths that do not need it.
    bool flag() { return random_.chance(50); }
    int between(int low, int high) { return random_.between(low, high); }
    // The spelling of a bool in the generated language, for arguments written into a call.
    static const char* b(bool v) { return v ? "true" : "false"; }

    // Adds one top-level item, already indented by the caller, and the blank line that ends it.
    // Items keep the order in which they are added, so helper types and functions are normally
    // written before the function that uses them.
    void item(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) items_ += l + "\n";
        items_ += "\n";
    }
    void item_text(const std::string& text) { items_ += text + "\n"; }
    // Takes a line without indentation; write() puts it four spaces deep into the run function,
    // after `let by`. Nothing here adds to the expected output, so each line that writes something
    // needs its own expect().
    void run(const std::string& l) { run_.push_back(l); }
    void expect(std::int64_t v) { case_.expected.push_back(v); }
    void expect(std::initializer_list<std::int64_t> vs) {
        for (const std::int64_t v : vs) case_.expected.push_back(v);
    }
    // Only the verdict changes; the program is still written out in full, because `check` has to
    // see it to refuse it.
    void refused() { case_.verdict = Verdict::Refused; }
    void runs_or_refused() { case_.verdict = Verdict::RunsOrRefused; }
    // Independent of the verdict: a case may be both refused and left out of native routes, as
    // element_for_item is. The reason is copied into the case, so the text passed in need not
    // outlive the call.
    void engine_only(const char* why) {
        case_.native = false;
        case_.native_reason = why;
    }

private:
    Random random_;
    Case case_;
    std::string prefix_;
    std::string items_;
    std::vector<std::string> run_;
    std::set<std::int64_t> used_;
};

// ---------------------------------------------------------------------------------------------
// The templates. Each writes one program of its owner × event and the output the model gives it;
// the seed chooses the ids, the branches taken and the loop counts. Reads of a value write 1000 +
// its id, so that they never look like its drop.

inline std::string S(std::int64_t v) { return std::to_string(v); }
// The literal that makes an R, such as "R(id=42)". Making one writes nothing; only its drop does,
// which is why the templates put markers around the places where a drop is due.
inline std::string mkR(std::int64_t v) { return "R(id=" + S(v) + ")"; }
// A struct holding an R made by a literal or by a call: native code builds a `let` of a literal
// that holds a struct only through a call, so either form reaches every route.
inline std::string pair_of(Writer& w, std::int64_t v) { return w.flag() ? "Pair(a=" + mkR(v) + ", n=1)" : "mk_pair(" + S(v) + ")"; }
// The flag is drawn when the text is built, so a call to this function or to pair_of is part of
// the template's sequence of draws. Both forms own exactly one R with the given id and give the
// same expected output.
inline std::string nest_of(Writer& w, std::int64_t v) {
    return w.flag() ? "Nest(p=Pair(a=" + mkR(v) + ", n=1), m=2)" : "mk_nest(" + S(v) + ")";
}

// --- a local ---

inline void local_call(Writer& w) {
    // The parameter of `take` becomes the owner and ends when `take` returns, so the drop falls
    // between the two markers. With a=10, m1=31 and m2=32 the lines are 31, 10, 32, and nothing
    // more is written when x's scope ends, since x is empty by then.
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    emit(" + S(m1) + ")", "    take(x)", "    emit(" + S(m2) + ")"});
    w.run(f + "()");
    w.expect({m1, a, m2});
}

// The move itself writes nothing. Only y owns the value when the function ends, so the id comes
// once, after m1 and before the m2 written by the caller; a second line would mean that x had been
// dropped too.
inline void local_moved_out(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let y = x", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, a, m2});
}

// `bump` takes the old value and drops it when it returns, so x is empty at the store and the
// store drops nothing. With a=10 and b=20: 10 from inside `bump`, the marker, 1020 from the read,
// and 20 at the end.
inline void local_self_assign(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    x = bump(x, " + S(b) + ")", "    emit(" + S(m1) + ")",
            "    emit(x.id + 1000)"});
    w.run(f + "()");
    w.expect({a, m1, 1000 + b, b});
}

// Each pass hands the previous value to `bump`, which drops it. With k=3 and c=40 the passes write
// a, 40 and 41; the last value, 42, is still in x after the loop and goes after the marker. That
// is why the expected loop stops one short of k.
inline void local_self_assign_loop(Writer& w) {
    const int k = w.between(1, 3);
    const auto a = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let i: i64 = 0", "    while i < " + S(k) + ":",
            "        x = bump(x, " + S(c) + " + i)", "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    w.expect({m1, c + k - 1});
}

// Whether x is emptied by `drop` or by a call, the id a is written at that point and the
// assignment finds an empty local. A store that dropped its target regardless would write a twice.
inline void local_assign_after_drop(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool by_call = w.flag();
    w.item({"fn " + f + "():", "    let x = " + mkR(a), by_call ? "    take(x)" : "    drop(x)", "    x = " + mkR(b),
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1, b});
}

// Both branches empty x and fill it again, so it surely holds a value at the join. Only the value
// of the branch taken is ever made, and the id of the other must not appear. With the flag set,
// a=10 and b=20: 10, 1020, m1, 20.
inline void local_assign_branch(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    if flag:", "        drop(x)",
            "        x = " + mkR(b), "    else:", "        take(x)", "        x = " + mkR(c),
            "    emit(x.id + 1000)", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    const auto now = fl ? b : c;
    w.expect({a, 1000 + now, m1, now});
}

// Only one branch moves and assigns again: the state after the `if` is the state before it.
inline void local_assign_one_branch(Writer& w) {
    // When the flag is false nothing is dropped or stored and x still holds a, so the lines are
    // 1000 + a, m1, a. The function must treat x as owned after the `if` on both paths, although
    // one of them replaced the value.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    if flag:", "        drop(x)",
            "        x = " + mkR(b), "    emit(x.id + 1000)", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    if (fl) w.expect({a, 1000 + b, m1, b});
    else w.expect({1000 + a, m1, a});
}

// The new value's id travels in as the Option's payload, so `case Option.Some(v)` makes an R with
// id b. The wildcard arm either leaves x alone and writes m1, or takes and replaces it with c. A
// path that never makes b or c leaves that id out of the expected lines.
inline void local_assign_arm(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    const bool one_arm = w.flag();
    std::vector<std::string> lines{"fn " + f + "(o: Option[i64]):", "    let x = " + mkR(a), "    match o:",
                                   "        case Option.Some(v):", "            drop(x)",
                                   "            x = R(id=v)", "        case _:"};
    if (one_arm) {
        lines.push_back("            emit(" + S(m1) + ")");
    } else {
        lines.push_back("            take(x)");
        lines.push_back("            x = " + mkR(c));
    }
    lines.push_back("    emit(x.id + 1000)");
    w.item(lines);
    w.run(f + "(" + (fl ? "Option[i64].Some(" + S(b) + ")" : std::string("Option[i64].None()")) + ")");
    if (fl) w.expect({a, 1000 + b, b});
    else if (one_arm) w.expect({m1, 1000 + a, a});
    else w.expect({a, 1000 + c, c});
}

// k may be 0, and then the loop body never runs and a is both read and dropped at the end. With
// k=2 and c=50 the lines are a, 50, 1051, m1, 51: each pass drops what x held before, and the last
// value outlives the loop.
inline void local_assign_loop(Writer& w) {
    const int k = w.between(0, 3);
    // At least one id is asked for even when k is 0: a run of length zero would return a number
    // that is not reserved and could be drawn again for the marker.
    const auto a = w.id(), c = w.ids(std::max(k, 1)), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(k: i64):", "    let x = " + mkR(a), "    let i: i64 = 0", "    while i < k:",
            "        drop(x)", "        x = R(id=" + S(c) + " + i)", "        i = i + 1", "    emit(x.id + 1000)",
            "    emit(" + S(m1) + ")"});
    w.run(f + "(" + S(k) + ")");
    if (k > 0) w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    const auto last = k == 0 ? a : c + k - 1;
    w.expect({1000 + last, m1, last});
}

// Here the store alone is responsible for the drop, since nothing empties x first. With k=2 and
// c=40 the first store drops a and the second drops 40; 41 is left for the end of the function,
// after the marker.
inline void local_stored_over(Writer& w) {
    const int k = w.between(1, 3);
    const auto a = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let i: i64 = 0", "    while i < " + S(k) + ":",
            "        x = R(id=" + S(c) + " + i)", "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    w.expect({m1, c + k - 1});
}

// `?` leaves the function in the middle of an expression: the local is dropped on the way out.
inline void local_try(Writer& w) {
    // On failure the function leaves before its marker, x ends on that exit, and only then does
    // the caller's `show` write m3. On success m1 comes first, x ends at the `return`, and `show`
    // writes m2, because the result is complete before `show` is called.
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    w.item({"fn " + f + "(fail: bool) -> Result[i64, i64]:", "    let x = " + mkR(a),
            "    let v = x.id + fails(fail)?", "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(v)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(fail) + "))");
    if (fail) w.expect({a, m3});
    else w.expect({m1, a, m2});
}

inline void local_return_defer(Writer& w) {
    // Scopes unwind backwards: x was made before the `defer`, so the deferred block runs first and
    // x is dropped after it, on the early `return` as well as at the normal end. With the flag
    // set: m2, m1, a.
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    defer []:", "        emit(" + S(m1) + ")",
            "    if flag:", "        emit(" + S(m2) + ")", "        return", "    emit(" + S(m3) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    w.expect({fl ? m2 : m3, m1, a});
}

inline void local_break_continue_defer(Writer& w) {
    // The counter is raised before x is made, so the base is c - 1 and the first pass makes c.
    // Pass 1 writes m2, m1, c. Pass 2 leaves early and writes only m1, c + 1. With `continue` a
    // third full pass follows, with `break` none, and m3 closes the function.
    const auto c = w.ids(3), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool use_break = w.flag();
    w.item({"fn " + f + "():", "    let i: i64 = 0", "    while i < 3:", "        i = i + 1",
            "        let x = R(id=" + S(c - 1) + " + i)", "        defer []:", "            emit(" + S(m1) + ")",
            "        if i == 2:", std::string("            ") + (use_break ? "break" : "continue"),
            "        emit(" + S(m2) + ")", "    emit(" + S(m3) + ")"});
    w.run(f + "()");
    w.expect({m2, m1, c, m1, c + 1});
    if (!use_break) w.expect({m2, m1, c + 2});
    w.expect(m3);
}

// Returning x moves it to the caller, while y ends inside the function although it was made later.
// The caller's m2 comes before a because `r` lives until the run function ends, just before the
// bystander.
inline void local_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> R:", "    let x = " + mkR(a), "    let y = " + mkR(b), "    emit(" + S(m1) + ")",
            "    return x"});
    w.run("let r = " + f + "()");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, b, m2, a});
}

// g_sink ends its parameter, so a goes at once. g_id hands its parameter back, which must not drop
// it: b is written only at the end, when y ends, and z is empty by then.
inline void local_generic(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let z = " + mkR(b), "    g_sink[R](x)",
            "    let y = g_id[R](z)", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1, b});
}

// Moving out of a local that a view still reads is refused; so is a use after a move.
inline void local_use_after_move(Writer& w) {
    // The read of x.id after `take(x)` is what `check` must refuse. No output is stated, since a
    // refused program never runs.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    take(x)", "    emit(x.id)"});
    w.run(f + "()");
    w.refused();
}

// Moved in one branch only and not assigned again: maybe moved at the join.
inline void local_maybe_moved(Writer& w) {
    // With the flag true x would be empty after the `if`, with it false still full, so no single
    // answer to who drops it exists at the end. The argument in the run line has no bearing on the
    // refusal, which comes before anything runs.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    if flag:", "        take(x)",
            "    emit(1)"});
    w.run(f + "(true)");
    w.refused();
}

// --- a parameter ---

inline void param_call(Writer& w) {
    // A parameter is an owner like a local: once it has been passed on to `take`, it is empty, and
    // the function's end after m2 drops nothing.
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    emit(" + S(m1) + ")", "    take(x)", "    emit(" + S(m2) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.expect({m1, a, m2});
}

inline void param_moved_out(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    let y = x", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, a, m2});
}

// m2 is written by the caller right after the call. Having b before it shows that a parameter
// given a new value ends with the callee and not with the caller's scope.
inline void param_self_assign(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    x = bump(x, " + S(b) + ")", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.run("emit(" + S(m2) + ")");
    w.expect({a, m1, b, m2});
}

inline void param_assign_after_drop(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    drop(x)", "    x = " + mkR(b), "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.expect({a, m1, b});
}

// The number returned is computed while x is still alive, then x ends, and only then does the
// caller print it. With the flag set and b=20 the end of the output is 20, 1020: the drop line
// comes before the read line.
inline void param_assign_branch(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(x: R, flag: bool) -> i64:", "    if flag:", "        take(x)", "        x = " + mkR(b),
            "    else:", "        drop(x)", "        x = " + mkR(c), "    emit(" + S(m1) + ")", "    return x.id + 1000"});
    w.run("emit(" + f + "(" + mkR(a) + ", " + w.b(fl) + "))");
    const auto now = fl ? b : c;
    w.expect({a, m1, now, 1000 + now});
}

// As in the loop over a local, but the first value comes from the caller. Each `bump` drops the
// value passed to it; with k=1 only a is dropped in the loop and the single new value goes after
// the marker.
inline void param_assign_loop(Writer& w) {
    const int k = w.between(1, 3);
    const auto a = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R, k: i64):", "    let i: i64 = 0", "    while i < k:", "        x = bump(x, " + S(c) + " + i)",
            "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ", " + S(k) + ")");
    w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    w.expect({m1, c + k - 1});
}

inline void param_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    x = " + mkR(b), "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.expect({a, m1, b});
}

// The `?` is the left operand here, so on failure x.id is never read and x has not been touched
// when the function leaves. It still has to be dropped on that exit, before `show` writes m3.
inline void param_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    w.item({"fn " + f + "(x: R, fail: bool) -> Result[i64, i64]:", "    let v = fails(fail)? + x.id",
            "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(v)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + mkR(a) + ", " + w.b(fail) + "))");
    if (fail) w.expect({a, m3});
    else w.expect({m1, a, m2});
}

// The order of an exit is deferred block, then locals, then parameters: m1, b, a. Both exits must
// give it, and the early `return` only skips m2.
inline void param_return_defer(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(x: R, flag: bool):", "    let y = " + mkR(b), "    defer []:", "        emit(" + S(m1) + ")",
            "    if flag:", "        return", "    emit(" + S(m2) + ")"});
    w.run(f + "(" + mkR(a) + ", " + w.b(fl) + ")");
    if (!fl) w.expect(m2);
    w.expect({m1, b, a});
}

// Returning one of two parameters: y goes to the caller and x ends with the call, before the
// caller's marker.
inline void param_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R, y: R) -> R:", "    return y"});
    w.run("let r = " + f + "(" + mkR(a) + ", " + mkR(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

inline void param_generic(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R):", "    g_sink[R](x)", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + mkR(a) + ")");
    w.expect({a, m1});
}

// Through a borrow: the value belongs to the caller.
inline void param_borrow_moved_out(Writer& w) {
    // Three ways to move the value out from behind a borrow: into a local, into `drop`, into a
    // call. In each one both the function and the caller's x would end up owning it, so all must
    // be refused.
    const auto a = w.id();
    const auto f = w.nm("f");
    const int form = w.between(0, 2);
    std::vector<std::string> lines{"fn " + f + "(p: borrow R) -> i64:"};
    if (form == 0) lines.push_back("    let k = *p");
    if (form == 1) lines.push_back("    drop(*p)");
    if (form == 2) lines.push_back("    take(*p)");
    lines.push_back("    return 0");
    w.item(lines);
    w.run("let x = " + mkR(a));
    w.run(f + "(borrow x)");
    w.refused();
}

inline void param_borrow_returned(Writer& w) {
    // Even a mutable borrow does not own what it points to. If this were accepted, x and y in the
    // run function would each drop the same value.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(p: borrow mut R) -> R:", "    return *p"});
    w.run("let x = " + mkR(a));
    w.run("let y = " + f + "(borrow mut x)");
    w.refused();
}

// --- a field, a nested field ---

inline void field_stored_over(Writer& w) {
    // A store to a field drops what the field held, once per pass. The value left in the field
    // after the last pass ends with the struct, after the marker; with k=1 and c=40: a, m1, 40.
    const int k = w.between(1, 2);
    const auto a = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let s = " + pair_of(w, a), "    let i: i64 = 0",
            "    while i < " + S(k) + ":", "        s.a = R(id=" + S(c) + " + i)", "        i = i + 1",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    w.expect({m1, c + k - 1});
}

// Stored over through a `borrow mut` view of the caller's struct.
inline void field_stored_through_view(Writer& w) {
    // The old value is dropped by the store inside the callee, before the call returns and the
    // marker is written. The new one belongs to the caller's struct and so lives until the end of
    // the run function.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("set");
    w.item({"fn " + f + "(p: borrow mut Pair, id: i64):", "    p.a = R(id=id)"});
    w.run("let s = " + pair_of(w, a));
    w.run(f + "(borrow mut s, " + S(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

// Stored over through a view that a call gives (`(*view(borrow mut s)).a = v`, `*view(borrow mut
// x) = v`): the view is taken once, after the value is made, and the value it reached is dropped
// at the store.
inline void field_stored_through_call_view(Writer& w) {
    // The markers pin the order of the parts: mw when the value comes from a call, then mv from
    // the one call of `view`, then the drop of a at the store. A second mv would mean that the
    // place had been evaluated twice, once to drop and once to write.
    const auto a = w.id(), c = w.id(), mv = w.id(), mw = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool whole = w.flag();
    const bool made = w.flag();
    const std::string view = w.nm("view");
    if (whole) {
        w.item({"fn " + view + "(r: borrow mut R) -> borrow mut R:", "    emit(" + S(mv) + ")", "    return r"});
    } else {
        w.item({"fn " + view + "(p: borrow mut Pair) -> borrow mut Pair:", "    emit(" + S(mv) + ")", "    return p"});
    }
    w.item({"fn " + w.nm("made") + "(id: i64) -> R:", "    emit(" + S(mw) + ")", "    return R(id=id)"});
    // A literal makes the value without any output, so mw is expected only in the form that goes
    // through the call.
    const std::string value = made ? w.nm("made") + "(" + S(c) + ")" : mkR(c);
    const std::string store = whole ? "    *" + view + "(borrow mut s.a) = " + value
                                     : "    (*" + view + "(borrow mut s)).a = " + value;
    // The struct is a call's result: native code builds a `let` of a literal holding a struct only
    // through a call.
    w.item({"fn " + w.nm("pair") + "(id: i64) -> Pair:", "    return Pair(a=R(id=id), n=1)"});
    w.item({"fn " + f + "():", "    let s = " + w.nm("pair") + "(" + S(a) + ")", store, "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    if (made) w.expect(mw);
    w.expect({mv, a, m1, c});
}

// Stores over the whole value behind a borrow. The table lists it under Param, as the place
// written to is reached through the callee's parameter. The old value goes at the store and the
// new one with the caller's x.
inline void field_view_store_whole(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("set");
    w.item({"fn " + f + "(p: borrow mut R, id: i64):", "    *p = R(id=id)"});
    w.run("let x = " + mkR(a));
    w.run(f + "(borrow mut x, " + S(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

// Taking s.a out would leave a struct with a hole in it, whose end would then drop the same R
// again. The model allows no partly moved struct, whether the value goes to a local or into a
// call.
inline void field_moved_out(Writer& w) {
    const auto a = w.id();
    const auto f = w.nm("f");
    const bool call = w.flag();
    w.item({"fn " + f + "():", "    let s = " + pair_of(w, a), call ? "    take(s.a)" : "    let y = s.a",
            "    emit(s.n)"});
    w.run(f + "()");
    w.refused();
}

// For a local the same statement is fine, because a local can be empty for a while. A field
// cannot, so passing s.a by value is refused even though the store would fill it again at once.
inline void field_self_assign(Writer& w) {
    const auto a = w.id(), b = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let s = " + pair_of(w, a), "    s.a = bump(s.a, " + S(b) + ")"});
    w.run(f + "()");
    w.refused();
}

// The R is dropped through the struct that holds it, after the deferred block and on both exits,
// just as a bare local would be.
inline void field_return_defer(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let s = " + pair_of(w, a), "    defer []:",
            "        emit(" + S(m1) + ")", "    if flag:", "        return", "    emit(" + S(m2) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    if (!fl) w.expect(m2);
    w.expect({m1, a});
}

// The store drops a and moves the parameter into the field, so the parameter ends empty. The
// struct then leaves with b inside, which is dropped in the caller after the marker.
inline void field_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R) -> Pair:", "    let s = " + pair_of(w, a), "    s.a = x", "    return s"});
    w.run("let p = " + f + "(" + mkR(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

// The generic function knows only a type T; its instance for Pair has to find the R inside the
// struct and drop it when the parameter ends. The work is done in the run function itself, so no
// item is needed.
inline void field_generic(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    w.run("let s = " + pair_of(w, a));
    w.run("g_sink[Pair](s)");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1});
}

// Replacing the inner struct as a whole and replacing only its R drop the same single value, so
// one expected list covers both. The second store then drops b, and c ends with the function.
inline void nested_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool whole = w.flag();
    w.item({"fn " + f + "():", "    let s = " + nest_of(w, a),
            whole ? "    s.p = Pair(a=" + mkR(b) + ", n=3)" : "    s.p.a = " + mkR(b), "    emit(" + S(m1) + ")",
            "    s.p.a = " + mkR(c)});
    w.run(f + "()");
    w.expect({a, m1, b, c});
}

// Same order as for a single field behind a view, with the store reaching two levels down. The
// owner at the end is the Nest in the run function.
inline void nested_stored_through_view(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("set");
    w.item({"fn " + f + "(v: borrow mut Nest, id: i64):", "    v.p.a = R(id=id)"});
    w.run("let s = " + nest_of(w, a));
    w.run(f + "(borrow mut s, " + S(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

inline void nested_moved_out(Writer& w) {
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let s = " + nest_of(w, a), "    let y = s.p.a",
            "    emit(s.m)"});
    w.run(f + "()");
    w.refused();
}

// Two depths of the same move: out of the struct behind the view, or out of that struct's own
// field. The caller still owns all of it, so both are refused.
inline void nested_moved_through_view(Writer& w) {
    const auto a = w.id();
    const auto f = w.nm("f");
    const bool whole = w.flag();
    w.item({"fn " + f + "(v: borrow mut Nest) -> i64:", whole ? "    let k = v.p" : "    let k = v.p.a",
            "    return 0"});
    w.run("let s = " + nest_of(w, a));
    w.run(f + "(borrow mut s)");
    w.refused();
}

// The struct is returned after one of its inner values was replaced. Only the replaced value may
// be dropped inside the function; returning the struct must not drop what it now holds.
inline void nested_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> Nest:", "    let s = " + nest_of(w, a), "    s.p.a = " + mkR(b),
            "    return s"});
    w.run("let t = " + f + "()");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

// --- an element ---

inline void element_moved_out(Writer& w) {
    // The forms cover an index known from the text, an index known only when the program runs, a
    // move into a call, and a move that the same statement would undo. Each would leave an array
    // with an empty element, so none is accepted.
    const auto a = w.id(), b = w.id();
    const auto f = w.nm("f");
    const int form = w.between(0, 3);
    std::vector<std::string> lines{"fn " + f + "(i: i64):", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]"};
    if (form == 0) lines.push_back("    let y = xs[1]");
    if (form == 1) lines.push_back("    let y = xs[i]");
    if (form == 2) lines.push_back("    take(xs[0])");
    if (form == 3) lines.push_back("    xs[0] = bump(xs[0], 5)");
    w.item(lines);
    w.run(f + "(1)");
    w.refused();
}

// Moving the loop's item would take it out of the array, which still owns it. The case is refused
// and is also left out of native routes, since it uses a `for` over an array.
inline void element_for_item(Writer& w) {
    const auto a = w.id(), b = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]", "    for e in xs:",
            "        let k = e"});
    w.run(f + "()");
    w.refused();
    w.engine_only(kNoForOverArray);
}

// An array drops its elements from last to first. Storing at 0 drops a and leaves c and b in
// place, so the end writes b, c; storing at 1 drops b and leaves a and c, so the end writes c, a.
inline void element_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const int at = w.between(0, 1);
    w.item({"fn " + f + "(i: i64):", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]",
            "    xs[i] = " + mkR(c), "    emit(" + S(m1) + ")"});
    w.run(f + "(" + S(at) + ")");
    if (at == 0) w.expect({a, m1, b, c});
    else w.expect({b, m1, c, a});
}

// Both elements are replaced in index order, which drops a and then b. The array's own end goes
// the other way round: c + 1 from index 1, then c.
inline void element_stored_loop(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.ids(2), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]", "    let i: i64 = 0",
            "    while i < 2:", "        xs[i] = R(id=" + S(c) + " + i)", "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, b, m1, c + 1, c});
}

// Returning the array drops nothing, so the marker comes first. The elements go when `ys` ends in
// the caller, last one first.
inline void element_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> array[R, 2]:", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]", "    return xs"});
    w.run("let ys = " + f + "()");
    w.run("emit(" + S(m1) + ")");
    w.expect({m1, b, a});
}

inline void element_return_defer(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]", "    defer []:",
            "        emit(" + S(m1) + ")", "    if flag:", "        return", "    emit(" + S(m2) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    if (!fl) w.expect(m2);
    w.expect({m1, b, a});
}

// The instance of g_sink for an array type drops both elements when its parameter ends, b before
// a, and leaves nothing for the run function to drop.
inline void element_generic(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    w.run("let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]");
    w.run("g_sink[array[R, 2]](xs)");
    w.run("emit(" + S(m1) + ")");
    w.expect({b, a, m1});
}

// --- an enum, Option or Result payload ---

inline void payload_match_bind(Writer& w) {
    // The match takes the Option apart and the arm's binding becomes the owner. If the arm hands
    // it on, a is written by `take` before m1; if it only reads it, a is written when the arm
    // ends, after m1. In both cases o is empty afterwards and m3 comes last.
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool some = w.flag();
    const bool moved_on = w.flag();
    w.item({"fn " + f + "(some: bool):", "    let o = mk_opt(" + S(a) + ", some)", "    match o:",
            "        case Option.Some(r):", moved_on ? "            take(r)" : "            emit(r.id + 1000)",
            "            emit(" + S(m1) + ")", "        case _:", "            emit(" + S(m2) + ")",
            "    emit(" + S(m3) + ")"});
    w.run(f + "(" + w.b(some) + ")");
    if (!some) w.expect({m2, m3});
    else if (moved_on) w.expect({a, m1, m3});
    else w.expect({1000 + a, m1, a, m3});
}

// The scrutinee is a temporary with no name, so the binding is the one place that can drop it, at
// the end of its arm. The Err side carries a plain number, and there no drop line is expected at
// all.
inline void payload_result_bind(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool ok = w.flag();
    w.item({"fn " + f + "(ok: bool):", "    match mk_res(" + S(a) + ", ok):", "        case Result.Ok(r):",
            "            emit(r.id + 1000)", "        case Result.Err(e):", "            emit(" + S(m1) + ")",
            "    emit(" + S(m2) + ")"});
    w.run(f + "(" + w.b(ok) + ")");
    if (ok) w.expect({1000 + a, a, m2});
    else w.expect({m1, m2});
}

// The binding is moved once more, into a local of the arm, so that local is the one dropped when
// the arm ends. The variant is fixed, which is why m2 is never expected.
inline void payload_enum_bind(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let k = K.One(" + mkR(a) + ")", "    match k:", "        case K.One(r):",
            "            let y = r", "            emit(" + S(m1) + ")", "        case K.Zero:",
            "            emit(" + S(m2) + ")"});
    w.run(f + "()");
    w.expect({m1, a});
}

// Matched by move with arms that bind nothing: the scrutinee's value is still dropped once.
inline void payload_match_wild(Writer& w) {
    // Form 0 has only a wildcard, form 1 tests an Option's variant first, form 2 does so for an
    // enum of the prelude. The arms write nothing, so the forms share one answer: a before the
    // marker after the match.
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const int form = w.between(0, 2);
    std::vector<std::string> lines{"fn " + f + "():"};
    if (form == 0) {
        lines.insert(lines.end(), {"    match mk_opt(" + S(a) + ", true):", "        case _:", "            let z = 0"});
    } else if (form == 1) {
        lines.insert(lines.end(), {"    match mk_opt(" + S(a) + ", true):", "        case Option.None:",
                                   "            let z = 0", "        case _:", "            let z = 1"});
    } else {
        lines.insert(lines.end(), {"    match K.One(" + mkR(a) + "):", "        case K.Zero:", "            let z = 0",
                                   "        case _:", "            let z = 1"});
    }
    lines.push_back("    emit(" + S(m1) + ")");
    w.item(lines);
    w.run(f + "()");
    w.expect({a, m1});
}

// Replacing a payload drops the old one even when the new value is None. In that case nothing is
// left to drop at the end, so b is expected only for the Some form.
inline void payload_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool none = w.flag();
    w.item({"fn " + f + "():", "    let o = mk_opt(" + S(a) + ", true)",
            none ? "    o = Option[R].None()" : "    o = Option[R].Some(" + mkR(b) + ")", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1});
    if (!none) w.expect(b);
}

// The same two replacements with the Option inside a struct, so that the store has to look into a
// field's variant to know whether there is an R to drop.
inline void payload_field_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool none = w.flag();
    w.item({"fn " + f + "():", "    let s = mk_optbox(" + S(a) + ")",
            none ? "    s.o = Option[R].None()" : "    s.o = Option[R].Some(" + mkR(b) + ")", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1});
    if (!none) w.expect(b);
}

// The first payload is dropped by the store, the second leaves with the returned Option and ends
// in the caller. The parameter x was moved into the Option and ends empty.
inline void payload_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(x: R) -> Option[R]:", "    let o = Option[R].Some(" + mkR(a) + ")", "    o = Option[R].Some(x)",
            "    return o"});
    w.run("let got = " + f + "(" + mkR(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

// The drop depends on which variant the value has at run time: the instance must drop an R for Ok,
// while the Err type, a number, needs nothing.
inline void payload_generic(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    w.run("let o = Result[R, i64].Ok(" + mkR(a) + ")");
    w.run("g_sink[Result[R, i64]](o)");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1});
}

// On success the `?` moves the payload into r, which lives until the `return`. On failure mk_res
// never makes an R, so the only line besides the bystander's is m3.
inline void payload_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool ok = w.flag();
    w.item({"fn " + f + "(ok: bool) -> Result[i64, i64]:", "    let r = mk_res(" + S(a) + ", ok)?",
            "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(r.id)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(ok) + "))");
    if (ok) w.expect({m1, a, m2});
    else w.expect(m3);
}

// By move through a borrow: the scrutinee belongs to the caller.
inline void payload_match_through_borrow(Writer& w) {
    // Binding r by move would take the payload out of an Option that the caller still owns and
    // will drop.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "(p: borrow Option[R]) -> i64:", "    match *p:", "        case Option.Some(r):",
            "            let k = r", "            return 1", "        case _:", "            return 0"});
    w.run("let o = mk_opt(" + S(a) + ", true)");
    w.run(f + "(borrow o)");
    w.refused();
}

// An enum with a drop function of its own is not taken apart by move.
inline void payload_destructure_dropped_enum(Writer& w) {
    // KD's drop function has to see a whole value. If the arm took the R out, that function would
    // run on an enum without its payload, or not at all, so `check` must refuse the match.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let k = KD.Held(" + mkR(a) + ")", "    match k:", "        case KD.Held(r):",
            "            let y = r", "        case _:", "            let z = 0"});
    w.run(f + "()");
    w.refused();
}

// --- generic code: a `T` and a field of `G[T]` ---

inline void generic_call(Writer& w) {
    // The generic function passes its T on to another generic function. Ownership has to move
    // along with it: the inner call drops the value between the two markers and the outer
    // parameter ends empty.
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T):", "    emit(" + S(m1) + ")", "    g_sink[T](x)", "    emit(" + S(m2) + ")"});
    w.run(f + "[R](" + mkR(a) + ")");
    w.expect({m1, a, m2});
}

inline void generic_moved_out(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T):", "    let y = x", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ")");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, a, m2});
}

// g_second drops its first parameter and returns its second. So a is written during the call, b is
// stored into the empty x, and b is written when the generic function ends, before the caller's
// m2.
inline void generic_self_assign(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T, y: T):", "    x = g_second[T](x, y)", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + mkR(b) + ")");
    w.run("emit(" + S(m2) + ")");
    w.expect({a, m1, b, m2});
}

// `x = y` moves between two parameters of type T. The store drops a, y is left empty, and b ends
// once, through x.
inline void generic_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T, y: T):", "    x = y", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + mkR(b) + ")");
    w.expect({a, m1, b});
}

inline void generic_assign_after_drop(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T, y: T):", "    drop(x)", "    x = y", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + mkR(b) + ")");
    w.expect({a, m1, b});
}

// Of two values of the same unknown type, the one not returned ends with the call, before the
// caller's marker.
inline void generic_returned(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T, y: T) -> T:", "    return y"});
    w.run("let r = " + f + "[R](" + mkR(a) + ", " + mkR(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

inline void generic_return_defer(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("g");
    const bool fl = w.flag();
    w.item({"fn " + f + "[T](x: T, flag: bool):", "    defer []:", "        emit(" + S(m1) + ")", "    if flag:",
            "        return", "    emit(" + S(m2) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + w.b(fl) + ")");
    if (!fl) w.expect(m2);
    w.expect({m1, a});
}

// The value has already been moved from the parameter into y when the `?` is reached. The exit
// must drop y and skip x; dropping both would write a twice before m3.
inline void generic_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("g");
    const bool fail = w.flag();
    w.item({"fn " + f + "[T](x: T, fail: bool) -> Result[i64, i64]:", "    let y = x", "    let v = 1 + fails(fail)?",
            "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(v)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "[R](" + mkR(a) + ", " + w.b(fail) + "))");
    if (fail) w.expect({a, m3});
    else w.expect({m1, a, m2});
}

// A struct with a field of type T: the store to w.v has to drop an R in this instance, although
// the body is written without knowing that T needs it.
inline void generic_field_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T, y: T):", "    let w = G[T](v=x, n=1)", "    w.v = y", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + mkR(b) + ")");
    w.expect({a, m1, b});
}

// The same store outside generic code, on the concrete G[R]. The struct comes from a literal or
// from a call, as with the other struct holders.
inline void generic_field_concrete_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    w.run("let w = " + (w.flag() ? "G[R](v=" + mkR(a) + ", n=1)" : "mk_g(" + S(a) + ")"));
    w.run("w.v = " + mkR(b));
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1, b});
}

inline void generic_field_returned(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T) -> G[T]:", "    return G[T](v=x, n=0)"});
    w.run("let w = " + f + "[R](" + mkR(a) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({m1, a});
}

// The parameter goes into a generic struct, which goes into g_sink. m2 is there to show that
// nothing more is dropped once the generic function has ended.
inline void generic_field_generic(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T):", "    let w = G[T](v=x, n=1)", "    g_sink[G[T]](w)", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ")");
    w.run("emit(" + S(m2) + ")");
    w.expect({a, m1, m2});
}

// The rule for fields holds inside generic code as well: T may need dropping, so w.v cannot be
// moved out of w.
inline void generic_field_moved_out(Writer& w) {
    const auto a = w.id();
    const auto f = w.nm("g");
    w.item({"fn " + f + "[T](x: T):", "    let w = G[T](v=x, n=1)", "    let y = w.v"});
    w.run(f + "[R](" + mkR(a) + ")");
    w.refused();
}

// --- a closure's `move` capture ---

inline void capture_reassigned(Writer& w) {
    // The closure owns x from the moment it is made. Giving c another closure ends the first one,
    // and its capture goes with it, before m1. The second closure captures nothing, so its last
    // call is the final line before the bystander.
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c: closure() -> i64 = fn[move x]() -> i64:",
            "        return x.id + 1000", "    emit(c())", "    c = fn[]() -> i64:", "        return " + S(m2),
            "    emit(" + S(m1) + ")", "    emit(c())"});
    w.run(f + "()");
    w.expect({1000 + a, a, m1, m2});
}

// `c = d` ends the closure c held, which drops a, and moves the other one in. d is empty from then
// on, so b is dropped once, through c, after it has been read.
inline void capture_reassigned_from_other(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let y = " + mkR(b),
            "    let c: closure() -> i64 = fn[move x]() -> i64:", "        return x.id + 1000", "    let d: closure() -> i64 = fn[move y]() -> i64:",
            "        return y.id + 1000", "    c = d", "    emit(" + S(m1) + ")", "    emit(c())"});
    w.run(f + "()");
    w.expect({a, m1, 1000 + b, b});
}

// The closure is moved into a struct's field and then replaced there, which drops a. The 1 after
// the marker is the value of k.n, a sign that the rest of the struct was left as it was. Keeper
// comes from the engines' own prelude, so the case does not go to native routes.
inline void capture_in_struct_reassigned(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:",
            "        return x.id + 1000", "    let k = Keeper(run=c, n=1)", "    k.run = fn[]() -> i64:", "        return " + S(m2),
            "    emit(" + S(m1) + ")", "    emit(k.n)"});
    w.run(f + "()");
    w.expect({a, m1, 1});
    w.engine_only(kNoClosureField);
}

inline void capture_dropped(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:", "        return x.id + 1000",
            "    emit(c())", "    drop(c)", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({1000 + a, a, m1});
}

// The closure ends with the parameter of the called function. Its result is computed before that
// and printed by the caller after it, so a comes ahead of 1000 + a.
inline void capture_into_call(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const auto call = w.nm("call");
    w.item({"fn " + call + "(c: closure() -> i64) -> i64:", "    return c()"});
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:", "        return x.id + 1000",
            "    emit(" + call + "(c))", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, 1000 + a, m1});
}

inline void capture_generic(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:", "        return x.id + 1000",
            "    g_sink[closure() -> i64](c)", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1});
}

// The capture is a closure's, and that closure is captured by move by another, which owns it then:
// when the owner ends (a `drop`, a new closure for its local) its own capture goes first, then the
// closure it owns with its capture, before anything after it runs.
inline void capture_owned_by_closure(Writer& w, bool reassigned) {
    // With a=10 and b=20 the call of k gives 1010 + 20, that is 1030. When k ends, its captures go
    // in the reverse of their list: y first, which writes 20, then the closure c with its own
    // capture, which writes 10. Only then comes the marker.
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    std::vector<std::string> lines{"fn " + f + "():", "    let x = " + mkR(a), "    let y = " + mkR(b),
                                   "    let c = fn[move x]() -> i64:", "        return x.id + 1000",
                                   "    let k = fn[move c, move y]() -> i64:", "        return c() + y.id",
                                   "    emit(k())"};
    if (reassigned) {
        // The replacement closure owns nothing, so the call made after the marker adds m2 and no
        // further drop.
        lines.insert(lines.end(), {"    k = fn[]() -> i64:", "        return " + S(m2)});
    } else {
        lines.push_back("    drop(k)");
    }
    lines.push_back("    emit(" + S(m1) + ")");
    if (reassigned) lines.push_back("    emit(k())");
    w.item(lines);
    w.run(f + "()");
    w.expect({1000 + a + b, b, a, m1});
    if (reassigned) w.expect(m2);
}

inline void capture_owner_reassigned(Writer& w) { capture_owned_by_closure(w, true); }
inline void capture_owner_dropped(Writer& w) { capture_owned_by_closure(w, false); }

// Made in an inner block and called after it: the closure, not the block, owns the capture.
inline void capture_assigned_in_branch(Writer& w) {
    // The number passed in takes the place of the usual 1000, so the read still gives 1000 + a. If
    // the block had dropped n at its end, a would come before the read instead of last.
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let c: closure(i64) -> i64 = fn[](v: i64) -> i64:", "        return v",
            "    if true:", "        let n = " + mkR(a), "        c = fn[move n](v: i64) -> i64:",
            "            return n.id + v", "    emit(c(1000))", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({1000 + a, m1, a});
}

// A capture must be dropped even if the closure's body never ran. It goes when the function ends,
// between m1 and the caller's m2.
inline void capture_never_called(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:", "        return x.id",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, a, m2});
}

// A closure that moves its capture out may run once at most.
inline void capture_moved_out_twice(Writer& w) {
    // The first call would give the R to `take`, and the second would find the capture empty. The
    // program has to be refused before it runs.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:", "        return take(x)",
            "    c()", "    c()"});
    w.run(f + "()");
    w.refused();
}

inline void capture_moved_out_once(Writer& w) {
    // If the closure is called, `take` drops the value before the marker; if not, the closure
    // still owns it and drops it after the marker. `check` may also refuse the form, so the stated
    // output counts only when the program runs.
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool called = w.flag();
    std::vector<std::string> lines{"fn " + f + "():", "    let x = " + mkR(a), "    let c = fn[move x]() -> i64:",
                                   "        return take(x)"};
    if (called) lines.push_back("    c()");
    lines.push_back("    emit(" + S(m1) + ")");
    w.item(lines);
    w.run(f + "()");
    if (called) w.expect({a, m1});
    else w.expect({m1, a});
    w.runs_or_refused();
}

inline void capture_returned(Writer& w) {
    // The closure carries a capture out of the frame that made it, and that is refused even though
    // the capture is owned by move. A closure without captures may leave, as
    // closure_param_returned_closure shows.
    const auto a = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> closure() -> i64:", "    let x = " + mkR(a), "    return fn[move x]() -> i64:",
            "        return x.id"});
    w.run("let c = " + f + "()");
    w.run("emit(c())");
    w.refused();
}

// --- a closure's parameter ---

inline void closure_param_ends(Writer& w) {
    // The parameter belongs to the call of the closure. Its id is written when the body returns,
    // ahead of the result that the caller prints: a, 1000 + a, m1.
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let c = fn[](r: R) -> i64:", "        return r.id + 1000", "    emit(c(" + mkR(a) + "))",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, 1000 + a, m1});
}

inline void closure_param_call(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let c = fn[](r: R) -> i64:", "        emit(" + S(m1) + ")", "        take(r)",
            "        return " + S(m2), "    emit(c(mk(" + S(a) + ")))"});
    w.run(f + "()");
    w.expect({m1, a, m2});
}

// The parameter is handed back as the result, so the call drops nothing and the value ends with k,
// after the marker.
inline void closure_param_returned(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let c = fn[](r: R) -> R:", "        return r", "    let k = c(" + mkR(a) + ")",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({m1, a});
}

// Two ways to replace a closure's parameter. With `bump` the old value is dropped inside that
// call, with a plain literal by the store; both come before the marker, and the new value ends
// with the closure's call.
inline void closure_param_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool self = w.flag();
    w.item({"fn " + f + "():", "    let c = fn[](r: R) -> i64:",
            self ? "        r = bump(r, " + S(b) + ")" : "        r = " + mkR(b), "        emit(" + S(m1) + ")",
            "        return 0", "    c(" + mkR(a) + ")"});
    w.run(f + "()");
    w.expect({a, m1, b});
}

// The closure's own `?` returns from the closure, not from the function around it. Its parameter
// is dropped on either way out, so a comes first in both cases and only the arm's marker differs.
inline void closure_param_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    w.item({"fn " + f + "(fail: bool):", "    let c = fn[](r: R, fail: bool) -> Result[i64, i64]:",
            "        let v = fails(fail)? + r.id", "        return Result[i64, i64].Ok(v)", "    match c(" + mkR(a) + ", fail):",
            "        case Result.Ok(v):", "            emit(" + S(m1) + ")", "        case _:",
            "            emit(" + S(m2) + ")"});
    w.run(f + "(" + w.b(fail) + ")");
    w.expect({a, fail ? m2 : m1});
}

// --- a `defer` capture ---

inline void defer_capture_stored_over(Writer& w) {
    // The `defer` took the first value, so the assignment to x fills an empty local and drops
    // nothing. At the end the local's new value goes first, then the block runs and reads the
    // captured one, then the capture is dropped: m1, b, 1000 + a, a.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    defer [move x]:", "        emit(x.id + 1000)",
            "    x = " + mkR(b), "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({m1, b, 1000 + a, a});
}

// The capture lives exactly as long as the deferred block needs it: it is read by the block and
// dropped right after, whether the function returns early or runs to its end.
inline void defer_capture_return(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    defer [move x]:", "        emit(x.id + 1000)",
            "    if flag:", "        return", "    emit(" + S(m1) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    if (!fl) w.expect(m1);
    w.expect({1000 + a, a});
}

// Every pass makes its own deferred block with its own capture. Pass 1 writes m1, 1000 + c, c;
// pass 2 leaves early and skips m1 but still runs the block; a third pass exists only with
// `continue`.
inline void defer_capture_loop_exit(Writer& w) {
    const auto c = w.ids(3), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool use_break = w.flag();
    w.item({"fn " + f + "():", "    let i: i64 = 0", "    while i < 3:", "        i = i + 1",
            "        let x = R(id=" + S(c - 1) + " + i)", "        defer [move x]:", "            emit(x.id + 1000)",
            "        if i == 2:", std::string("            ") + (use_break ? "break" : "continue"),
            "        emit(" + S(m1) + ")", "    emit(" + S(m2) + ")"});
    w.run(f + "()");
    w.expect({m1, 1000 + c, c, 1000 + c + 1, c + 1});
    if (!use_break) w.expect({m1, 1000 + c + 2, c + 2});
    w.expect(m2);
}

// The block gives its capture to `take`, so the exit must not drop it a second time. A deferred
// block runs once, so the form can be accepted, but a refusal is allowed too.
inline void defer_capture_moved_out(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    defer [move x]:", "        take(x)",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({m1, a});
    w.runs_or_refused();
}

// With a borrow the local keeps its value. The block has to run before the local is dropped,
// otherwise it would read a value that is already gone.
inline void defer_capture_borrow(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = " + mkR(a), "    defer [borrow x]:", "        emit(x.id + 1000)",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({m1, 1000 + a, a});
}

// --- a static ---

inline void static_stored_over(Writer& w) {
    // A static is not dropped when the program ends, so the new value b shows up only through its
    // read. The first value is dropped by the store.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto g = "C" + w.nm("S");
    w.item({"static mut " + g + ": R = " + mkR(a)});
    w.run(g + " = " + mkR(b));
    w.run("emit(" + S(m1) + ")");
    w.run("emit(" + g + ".id + 1000)");
    w.expect({a, m1, 1000 + b});
}

// Replaces the R inside a static struct. Nothing is expected for b: it stays in the static, which
// has no end of its own.
inline void static_field_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto g = "C" + w.nm("P");
    w.item({"static mut " + g + ": Pair = Pair(a=" + mkR(a) + ", n=0)"});
    w.run(g + ".a = " + mkR(b));
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1});
}

inline void static_moved_out(Writer& w) {
    // A static can be read by any function at any time, so it may not be left empty. The three
    // forms move it into a local, a call and `drop`, and all are refused.
    const auto a = w.id();
    const auto g = "C" + w.nm("S");
    const int form = w.between(0, 2);
    w.item({"static mut " + g + ": R = " + mkR(a)});
    if (form == 0) w.run("let x = " + g);
    if (form == 1) w.run("take(" + g + ")");
    if (form == 2) w.run("drop(" + g + ")");
    w.refused();
}

// --- a temporary ---

inline void temporary_discarded(Writer& w) {
    // A value nobody takes ends with its statement, be it a call's result or a bare literal. In
    // the loop each pass drops its own at once, so all k ids come before the marker.
    const int k = w.between(1, 2);
    const auto a = w.id(), b = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    mk(" + S(a) + ")", "    " + mkR(b), "    let i: i64 = 0", "    while i < " + S(k) + ":",
            "        mk(" + S(c) + " + i)", "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, b});
    for (int i = 0; i < k; ++i) w.expect(c + i);
    w.expect(m1);
}

// The discarded value comes from a closure and from a generic function, whose results need the
// same drop at the end of the statement as those of a plain call.
inline void temporary_discarded_call(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let c = fn[](v: i64) -> R:", "        return R(id=v)", "    c(" + S(a) + ")",
            "    g_id[R](mk(" + S(b) + "))", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, b, m1});
}

// On success the `?` unwraps an R that nothing receives, so it is dropped at once, before m1. On
// failure no R was made and only m3 is expected.
inline void temporary_discarded_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool ok = w.flag();
    w.item({"fn " + f + "(ok: bool) -> Result[i64, i64]:", "    mk_res(" + S(a) + ", ok)?", "    emit(" + S(m1) + ")",
            "    return Result[i64, i64].Ok(0)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(ok) + "))");
    if (ok) w.expect({a, m1, m2});
    else w.expect(m3);
}

// `?` leaves while the expression already made a temporary.
inline void temporary_try_mid(Writer& w) {
    // The R exists before the `?` is evaluated, but the struct or the call it was made for does
    // not yet. On failure the exit itself has to drop it. On success its end depends on who got
    // it: the struct drops it at the function's end, after m1, and the callee when it returns,
    // before m1.
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    const bool in_struct = w.flag();
    w.item({"fn " + f + "(fail: bool) -> Result[i64, i64]:",
            in_struct ? "    let p = Pair(a=" + mkR(a) + ", n=fails(fail)?)" : "    let v = both(" + mkR(a) + ", fails(fail)?)",
            "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(0)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(fail) + "))");
    if (fail) w.expect({a, m3});
    else if (in_struct) w.expect({m1, a, m2});
    else w.expect({a, m1, m2});
}

inline void temporary_into_call(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    w.run("take(mk(" + S(a) + "))");
    w.run("g_sink[R](" + mkR(b) + ")");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, b, m1});
}

// The R made by a call goes straight into a field, with no drop at the end of the statement that
// made it. q was made last and ends first: b, then a.
inline void temporary_moved_into_struct(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let p = Pair(a=mk(" + S(a) + "), n=1)", "    let q = Pair(a=g_id[R](" + mkR(b) + "), n=2)",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({m1, b, a});
}

// The first value passes through two generic calls and ends with x. The second is dropped inside
// g_sink, which is why b comes before the marker and a after it.
inline void temporary_generic(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let x = g_id[R](g_id[R](mk(" + S(a) + ")))", "    g_sink[Option[R]](mk_opt(" + S(b) + ", true))",
            "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({b, m1, a});
}

inline void temporary_returned(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> R:", "    return g_id[R](mk(" + S(a) + "))"});
    w.run("let r = " + f + "()");
    w.run("emit(" + S(m1) + ")");
    w.expect({m1, a});
}

// The arm for Err names the payload of the other variant and is not taken. The R in the Ok payload
// is bound by nobody and still has to be dropped once, before the marker.
inline void temporary_match_wild(Writer& w) {
    const auto a = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    match mk_res(" + S(a) + ", true):", "        case Result.Err(e):",
            "            let z = e", "        case _:", "            let z = 0", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect({a, m1});
}

// --- more events on the same owners ---

inline void param_assign_arm(Writer& w) {
    // Only the Some arm empties and refills the parameter; the other one leaves the caller's value
    // in place. After the match x holds a value on both paths, and the final read shows which.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(x: R, o: Option[i64]):", "    match o:", "        case Option.Some(v):", "            take(x)",
            "            x = R(id=v)", "        case _:", "            emit(" + S(m1) + ")", "    emit(x.id + 1000)"});
    w.run(f + "(" + mkR(a) + ", " + (fl ? "Option[i64].Some(" + S(b) + ")" : std::string("Option[i64].None()")) + ")");
    if (fl) w.expect({a, 1000 + b, b});
    else w.expect({m1, 1000 + a, a});
}

// The store sits in one branch only. The old value goes at the store, if that branch runs, and the
// struct ends with whichever value is in the field by then.
inline void field_store_in_branch(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let s = " + pair_of(w, a), "    if flag:",
            "        s.a = " + mkR(b), "        emit(" + S(m1) + ")", "    emit(s.a.id + 1000)"});
    w.run(f + "(" + w.b(fl) + ")");
    if (fl) w.expect({a, m1, 1000 + b, b});
    else w.expect({1000 + a, a});
}

// The arm replaces the last element. With Some the store drops b, and the array then ends with c
// before a; without it the array is untouched and ends with b before a.
inline void element_store_in_arm(Writer& w) {
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(o: Option[i64]):", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]", "    match o:",
            "        case Option.Some(v):", "            xs[1] = R(id=v)", "        case _:", "            emit(" + S(m1) + ")",
            "    emit(xs[1].id + 1000)"});
    w.run(f + "(" + (fl ? "Option[i64].Some(" + S(c) + ")" : std::string("Option[i64].None()")) + ")");
    if (fl) w.expect({b, 1000 + c, c, a});
    else w.expect({m1, 1000 + b, b, a});
}

// Every pass replaces the whole Option, which drops the payload of the one before. With k=2 and
// c=40: a, 40, m1, 41.
inline void payload_assign_loop(Writer& w) {
    const int k = w.between(1, 3);
    const auto a = w.id(), c = w.ids(k), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    let o = mk_opt(" + S(a) + ", true)", "    let i: i64 = 0", "    while i < " + S(k) + ":",
            "        o = mk_opt(" + S(c) + " + i, true)", "        i = i + 1", "    emit(" + S(m1) + ")"});
    w.run(f + "()");
    w.expect(a);
    for (int i = 0; i + 1 < k; ++i) w.expect(c + i);
    w.expect({m1, c + k - 1});
}

// The Option belongs to the loop's body, so the `break` out of an endless loop has to run the
// deferred block and then drop the Option before control reaches m2.
inline void payload_break_defer(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "():", "    while true:", "        let o = mk_opt(" + S(a) + ", true)", "        defer []:",
            "            emit(" + S(m1) + ")", "        break", "    emit(" + S(m2) + ")"});
    w.run(f + "()");
    w.expect({m1, a, m2});
}

// In one branch y replaces x, in the other y is dropped. Both leave x full and y empty at the
// join, which lets the end of the function drop x alone. With the flag set a goes first and b
// last, otherwise the reverse.
inline void generic_assign_branch(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("g");
    const bool fl = w.flag();
    w.item({"fn " + f + "[T](x: T, y: T, flag: bool):", "    if flag:", "        drop(x)", "        x = y", "    else:",
            "        drop(y)", "    emit(" + S(m1) + ")"});
    w.run(f + "[R](" + mkR(a) + ", " + mkR(b) + ", " + w.b(fl) + ")");
    if (fl) w.expect({a, m1, b});
    else w.expect({b, m1, a});
}

// The parameter has already been moved into a struct that is not finished when the `?` leaves. It
// must be dropped once, neither lost with the unfinished struct nor dropped again through x.
inline void generic_field_try(Writer& w) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("g");
    const bool fail = w.flag();
    w.item({"fn " + f + "[T](x: T, fail: bool) -> Result[i64, i64]:", "    let w = G[T](v=x, n=fails(fail)?)",
            "    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(w.n)"});
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "[R](" + mkR(a) + ", " + w.b(fail) + "))");
    if (fail) w.expect({a, m3});
    else w.expect({m1, a, m2});
}

// `?` leaves after an earlier operand of the same call made its value: a call's result, a
// struct built, a payload taken by an earlier `?`, passed to a plain, a generic or a closure
// callee. An operand with an effect of its own, written before, keeps its place in the order.
inline void temporary_operand_try(Writer& w) {
    // Three choices are combined: how the earlier operand is made, which kind of callee it is for,
    // and whether an operand with an effect stands before it. `noted` wins over the callee choice,
    // since only `three` has a place in front for that operand.
    const auto a = w.id(), m0 = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    const int made_by = w.between(0, 2);
    const int callee = w.between(0, 2);
    const bool noted = w.flag();
    const std::string made = made_by == 0   ? "mk(" + S(a) + ")"
                             : made_by == 1 ? mkR(a)
                                            : "mk_res(" + S(a) + ", true)?";
    w.item({"fn " + w.nm("note") + "(v: i64) -> i64:", "    emit(v)", "    return 0"});
    w.item({"fn " + w.nm("three") + "[T](n: i64, x: T, m: i64) -> i64:", "    return n + m"});
    std::vector<std::string> body{"fn " + f + "(fail: bool) -> Result[i64, i64]:"};
    // Holds the tail of the argument list together with the closing parenthesis, so each form
    // below needs only its callee, an opening parenthesis and, for `three`, a first argument.
    const std::string rest = made + ", fails(fail)?)";
    if (noted) {
        body.push_back("    let v = " + w.nm("three") + "[R](" + w.nm("note") + "(" + S(m0) + "), " + rest);
    } else if (callee == 0) {
        body.push_back("    let v = both(" + rest);
    } else if (callee == 1) {
        body.push_back("    let v = " + w.nm("three") + "[R](0, " + rest);
    } else {
        body.push_back("    let c = fn[](r: R, n: i64) -> i64:");
        body.push_back("        return n");
        body.push_back("    let v = c(" + rest);
    }
    body.insert(body.end(), {"    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(v)"});
    w.item(body);
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(fail) + "))");
    // `note` is the first argument and runs before the R is made and before the `?`, so its line
    // is expected even when the call never takes place.
    if (noted) w.expect(m0);
    // The callee owns the value once it is called, and drops it when it returns.
    if (fail) w.expect({a, m3});
    else w.expect({a, m1, m2});
}

// A store whose index has an effect: the index is computed once, after the value; the element it
// names is dropped once, at the store. The element may be a struct's field reached through the
// index of an array that is itself a field.
inline void element_stored_effect_index(Writer& w) {
    // The value is made first, then the index is computed, then the element is dropped. So mv, if
    // there is one, precedes mi, and mi appears exactly once. With index 0, a literal value and
    // a=10, b=20, c=30: mi, 10, m1, 20, 30.
    const auto a = w.id(), b = w.id(), c = w.id(), mv = w.id(), mi = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const int at = w.between(0, 1);
    const bool made = w.flag();
    const bool nested = w.flag();
    w.item({"fn " + w.nm("at") + "(i: i64) -> i64:", "    emit(" + S(mi) + ")", "    return i"});
    w.item({"fn " + w.nm("made") + "(id: i64) -> R:", "    emit(" + S(mv) + ")", "    return R(id=id)"});
    const std::string value = made ? w.nm("made") + "(" + S(c) + ")" : mkR(c);
    const std::string index = w.nm("at") + "(i)";
    // The nested form reaches the R through a field, an index and another field. The array still
    // ends from last to first, so the expected list is the same as for a plain array.
    if (nested) {
        w.item({"struct " + w.nm("Shelf") + ":", "    items: array[Pair, 2]", "    n: i64"});
        w.item({"fn " + f + "(i: i64):",
                "    let s = " + w.nm("Shelf") + "(items=[Pair(a=" + mkR(a) + ", n=0), Pair(a=" + mkR(b) + ", n=1)], n=2)",
                "    s.items[" + index + "].a = " + value, "    emit(" + S(m1) + ")"});
    } else {
        w.item({"fn " + f + "(i: i64):", "    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]",
                "    xs[" + index + "] = " + value, "    emit(" + S(m1) + ")"});
    }
    w.run(f + "(" + S(at) + ")");
    if (made) w.expect(mv);
    w.expect(mi);
    if (at == 0) w.expect({a, m1, b, c});
    else w.expect({b, m1, c, a});
}

// A store whose index leaves by `?`: the value was made first (a call's result, a struct built, a
// local moved in) and is dropped once on that exit with the array; when the index succeeds, the
// element stored over is dropped once at the store. The index's own operand may make a value
// before its `?` (handed to the call it was made for when the `?` passes). The element may be a
// struct's field reached through the index of an array that is itself a field.
inline void element_store_try_index(Writer& w) {
    // Five choices are drawn in all: the index, whether the `?` fails, how the value is made,
    // whether the place is nested, and whether the index makes an R of its own. The expected lines
    // are put together from the same flags, in the order the program evaluates its parts.
    const auto a = w.id(), b = w.id(), c = w.id(), d = w.id(), mv = w.id(), mi = w.id(), m1 = w.id(), m2 = w.id(),
               m3 = w.id();
    const auto f = w.nm("f");
    const int at = w.between(0, 1);
    const bool fail = w.flag();
    const int value_by = w.between(0, 2);  // a call, a struct built, a local
    const bool nested = w.flag();
    const bool index_made = w.flag();
    w.item({"fn " + w.nm("pick") + "(i: i64, fail: bool) -> Result[i64, i64]:", "    emit(" + S(mi) + ")",
            "    if fail:", "        return Result[i64, i64].Err(1)", "    return Result[i64, i64].Ok(i)"});
    w.item({"fn " + w.nm("made") + "(id: i64) -> R:", "    emit(" + S(mv) + ")", "    return R(id=id)"});
    const std::string picked = w.nm("pick") + "(i, fail)?";
    // With index_made an R is created as the first argument of `both`, before `pick` runs. It is
    // thus alive when the `?` inside the second argument leaves.
    const std::string index = index_made ? "both(mk(" + S(d) + "), " + picked + ")" : picked;
    const std::string value = value_by == 0 ? w.nm("made") + "(" + S(c) + ")" : value_by == 1 ? mkR(c) : std::string("x");
    std::vector<std::string> body{"fn " + f + "(i: i64, fail: bool) -> Result[i64, i64]:"};
    if (nested) {
        w.item({"struct " + w.nm("Shelf") + ":", "    items: array[Pair, 2]", "    n: i64"});
        body.push_back("    let s = " + w.nm("Shelf") + "(items=[Pair(a=" + mkR(a) + ", n=0), Pair(a=" + mkR(b) + ", n=1)], n=2)");
    } else {
        body.push_back("    let xs: array[R, 2] = [" + mkR(a) + ", " + mkR(b) + "]");
    }
    // Made after the array, so on the failing exit its value goes before the elements. That is the
    // same place where a temporary value would be dropped, which lets the three forms share one
    // list.
    if (value_by == 2) body.push_back("    let x = " + mkR(c));
    body.push_back(nested ? "    s.items[" + index + "].a = " + value : "    xs[" + index + "] = " + value);
    body.insert(body.end(), {"    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(0)"});
    w.item(body);
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + S(at) + ", " + w.b(fail) + "))");
    // Only the call writes a line when it makes the value. It comes before mi because the value is
    // evaluated ahead of the index.
    if (value_by == 0) w.expect(mv);
    w.expect(mi);
    if (fail) {
        // Most recent first: the index's operand, the value, then the array's elements.
        if (index_made) w.expect(d);
        // The store never happened, so both old elements are still in the array and go last to
        // first after the new value. The element named by the index makes no difference here,
        // which is why `at` is not consulted.
        w.expect({c, b, a, m3});
        return;
    }
    if (index_made) w.expect(d);  // `both` ends with its parameter
    // After the store the picture is that of element_stored_over, with m2 added by `show` once the
    // function has returned.
    if (at == 0) w.expect({a, m1, b, c, m2});
    else w.expect({b, m1, c, a, m2});
}

// A binary operator's right operand leaves by `?` after an operand of its own made a value; the
// left operand did something first (a call with an effect, a call that took a value of its own, a
// binary of such calls). The value is dropped once: by the `?`, or by the call it was made for.
inline void temporary_binary_left_try(Writer& w) {
    // The left operand does its work and ends its own values before the right one starts. The `?`
    // must neither repeat nor undo that: m0 and d are expected on both outcomes, in the order the
    // operands are written.
    const auto a = w.id(), d = w.id(), m0 = w.id(), m4 = w.id(), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool fail = w.flag();
    const int left_by = w.between(0, 2);
    const bool right_nested = w.flag();
    const bool returned = w.flag();
    w.item({"fn " + w.nm("note") + "(v: i64) -> i64:", "    emit(v)", "    return 0"});
    const std::string note0 = w.nm("note") + "(" + S(m0) + ")";
    // The third form multiplies two calls, so the left side is itself a binary with an effect and
    // a value of its own: it writes m0 and then d.
    const std::string left = left_by == 0   ? note0
                             : left_by == 1 ? "take(mk(" + S(d) + "))"
                                            : note0 + " * both(mk(" + S(d) + "), 1)";
    const std::string inner = "both(mk(" + S(a) + "), fails(fail)?)";
    const std::string right = right_nested ? "(" + w.nm("note") + "(" + S(m4) + ") - " + inner + ")" : inner;
    std::vector<std::string> body{"fn " + f + "(fail: bool) -> Result[i64, i64]:"};
    // The whole expression stands either in a `let` or directly in the returned Ok. In the second
    // form no statement follows it, so m1 is not part of the program.
    if (returned) {
        body.push_back("    return Result[i64, i64].Ok(" + left + " + " + right + ")");
    } else {
        body.insert(body.end(), {"    let v = " + left + " + " + right, "    emit(" + S(m1) + ")",
                                 "    return Result[i64, i64].Ok(v)"});
    }
    w.item(body);
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + w.b(fail) + "))");
    if (left_by != 1) w.expect(m0);
    if (left_by != 0) w.expect(d);  // the call it was made for ends with it
    if (right_nested) w.expect(m4);
    // `both` owns the value once it is called, and drops it when it returns.
    w.expect(a);
    // The line for a has been stated already, because it comes at this point either way. What
    // differs is what follows: m3 after the exit, or the rest of the function and m2.
    if (fail) {
        w.expect(m3);
        return;
    }
    if (!returned) w.expect(m1);
    w.expect(m2);
}

// A `while` condition whose later operand leaves by `?` after an earlier one made a value: the
// condition runs before each pass, and the value of the pass that leaves is dropped once on that
// exit; the values of the other passes end in the call they were made for. The body may own a
// value of its own each pass, and may go on by `continue`.
inline void temporary_while_condition_try(Writer& w) {
    // k is the number of passes through the body, stop the pass whose condition fails. stop may be
    // greater than k, and then the `?` never leaves; when they are equal, it leaves in the very
    // evaluation that would have ended the loop.
    const int k = w.between(0, 3);
    const int stop = w.between(0, 4);
    // The condition is evaluated once more than the body, so it needs k + 1 ids. The limit written
    // into the program is c + k: the test r.id < c + k holds for the first k values and fails for
    // the last.
    const auto c = w.ids(k + 1), e = w.ids(std::max(k, 1)), m1 = w.id(), m2 = w.id(), m3 = w.id();
    const auto f = w.nm("f");
    const bool made = w.flag();
    const bool body_owns = w.flag();
    // Drawn only when the body owns a value, since the short-circuit skips the second flag
    // otherwise. The `continue` is meant to leave a scope that has something to drop.
    const bool go_on = body_owns && w.flag();
    w.item({"fn " + w.nm("under") + "(r: R, n: i64, limit: i64) -> bool:", "    return r.id < limit"});
    const std::string value = made ? "mk(" + S(c) + " + i)" : "R(id=" + S(c) + " + i)";
    std::vector<std::string> body{"fn " + f + "(stop: i64) -> Result[i64, i64]:", "    let i: i64 = 0",
                                  "    while " + w.nm("under") + "(" + value + ", fails(i == stop)?, " + S(c + k) + "):"};
    if (body_owns) body.push_back("        let x = R(id=" + S(e) + " + i)");
    body.push_back("        i = i + 1");
    // i has just been raised, so the test holds in every pass and `continue` is always taken. The
    // emit(0) after it is not expected anywhere; a 0 in the output would show that the pass went
    // on.
    if (go_on) body.insert(body.end(), {"        if i > 0:", "            continue", "        emit(0)"});
    body.insert(body.end(), {"    emit(" + S(m1) + ")", "    return Result[i64, i64].Ok(i)"});
    w.item(body);
    w.item({"fn " + w.nm("show") + "(r: Result[i64, i64]):", "    match r:", "        case Result.Ok(v):",
            "            emit(" + S(m2) + ")", "        case _:", "            emit(" + S(m3) + ")"});
    w.run(w.nm("show") + "(" + f + "(" + S(stop) + "))");
    // Walks through the evaluations of the condition as the program does. With k=2, stop=1, c=30
    // and a body that owns e=50: 30, 50, 31, m3. With stop=4 instead: 30, 50, 31, 51, 32, m1, m2.
    for (int j = 0;; ++j) {
        w.expect(c + j);  // by the `?`, or at the end of `under`
        if (j == stop) {
            w.expect(m3);
            return;
        }
        if (j >= k) break;
        if (body_owns) w.expect(e + j);
    }
    w.expect({m1, m2});
}

// The closure computes its result, ends its parameter, and the caller prints. With the flag set,
// a=10 and b=20: 10 from the `drop`, 20 from the parameter's end, then 1020 and the marker.
inline void closure_param_assign_branch(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let c = fn[](r: R, flag: bool) -> i64:", "        if flag:",
            "            drop(r)", "            r = " + mkR(b), "        return r.id + 1000", "    emit(c(" + mkR(a) + ", flag))",
            "    emit(" + S(m1) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    if (fl) w.expect({a, b, 1000 + b, m1});
    else w.expect({a, 1000 + a, m1});
}

// A closure without captures may leave the frame that made it; its parameter ends with each call.
inline void closure_param_returned_closure(Writer& w) {
    // The two calls show that the closure keeps nothing between them: each value is dropped by the
    // end of its own call and before its result is printed.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> closure(R) -> i64:", "    return fn[](r: R) -> i64:", "        return r.id + 1000"});
    w.run("let c = " + f + "()");
    w.run("emit(c(" + mkR(a) + "))");
    w.run("emit(c(mk(" + S(b) + ")))");
    w.run("emit(" + S(m1) + ")");
    w.expect({a, 1000 + a, b, 1000 + b, m1});
}

// After `defer [move x]` the local holds nothing; a value assigned to it in every branch is its
// own, dropped before the deferred block runs.
inline void defer_capture_assign_branch(Writer& w) {
    // The read after the `if` sees the newly assigned value and the deferred block still sees the
    // first one. With the flag set, a=10 and b=20 the lines are 1020, m1, 20, 1010, 10.
    const auto a = w.id(), b = w.id(), c = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const bool fl = w.flag();
    w.item({"fn " + f + "(flag: bool):", "    let x = " + mkR(a), "    defer [move x]:", "        emit(x.id + 1000)",
            "    if flag:", "        x = " + mkR(b), "    else:", "        x = " + mkR(c), "    emit(x.id + 1000)",
            "    emit(" + S(m1) + ")"});
    w.run(f + "(" + w.b(fl) + ")");
    const auto now = fl ? b : c;
    w.expect({1000 + now, m1, now, 1000 + a, a});
}

// The result is fully computed before the exit begins: `both` returns and drops b, then the
// deferred block runs, then x is dropped. The number read from x was taken before that and is
// printed by the caller afterwards.
inline void temporary_return_defer(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    w.item({"fn " + f + "() -> i64:", "    let x = " + mkR(a), "    defer []:", "        emit(" + S(m1) + ")",
            "    return both(mk(" + S(b) + "), x.id + 1000)"});
    w.run("emit(" + f + "())");
    w.run("emit(" + S(m2) + ")");
    w.expect({b, m1, a, 1000 + a, m2});
}

// --- a static without an initialiser, an enum with a drop function of its own; a temporary given
// to a host call, a store made by a drop function ---

// The first store finds the static empty and drops nothing; a later one drops what it replaces,
// made at the top or in a function, over the whole static or over a field of it.
inline void static_empty_stored_over(Writer& w) {
    // With a=10 and b=20 the lines are m1, 10, m2, 1020. A drop line before m1 would mean that the
    // first store had treated the empty static as if it held a value. The last value stays in the
    // static and is only read.
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto g = "C" + w.nm("U");
    const auto set = w.nm("set");
    w.item({"static mut " + g + ": R"});
    w.item({"fn " + set + "(v: i64):", "    " + g + " = R(id=v)"});
    // The flag is drawn on each call, so the two stores of one program may take different routes:
    // one at the top of the run function, the other through the setter. They must agree on whether
    // the static is empty.
    const auto store = [&](std::int64_t v) { return w.flag() ? g + " = " + mkR(v) : set + "(" + S(v) + ")"; };
    w.run(store(a));
    w.run("emit(" + S(m1) + ")");
    w.run(store(b));
    w.run("emit(" + S(m2) + ")");
    w.run("emit(" + g + ".id + 1000)");
    w.expect({m1, a, m2, 1000 + b});
}

// The first store fills the whole struct, the second replaces only its R. The first must drop
// nothing, the second exactly a.
inline void static_empty_field_stored_over(Writer& w) {
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto g = "C" + w.nm("P");
    w.item({"static mut " + g + ": Pair"});
    w.run(g + " = " + pair_of(w, a));
    w.run(g + ".a = " + mkR(b));
    w.run("emit(" + S(m1) + ")");
    w.expect({a, m1});
}

// The drop function of the replaced value stores into the same static: it finds the new value
// there (so it never meets the value being dropped again).
inline void static_drop_fn_store_impl(Writer& w, bool initialised) {
    // The store of None ends the first value, whose drop function writes a and puts a new value,
    // with id a + 1, into the static. That one is never dropped, as statics have no end, so its id
    // is not expected and need not be reserved.
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto t = w.nm("T"), g = "C" + w.nm("K"), d = w.nm("dt");
    // The case has a struct of its own instead of R, because its drop function must name this
    // case's static. The struct, the static and the drop function are written in that order.
    w.item({"struct " + t + ":", "    id: i64"});
    const std::string some = "Option[" + t + "].Some(" + t + "(id=" + S(a) + "))";
    w.item({initialised ? "static mut " + g + ": Option[" + t + "] = " + some : "static mut " + g + ": Option[" + t + "]"});
    w.item({"drop fn " + d + "(v: borrow mut " + t + "):", "    emit(v.id)",
            "    " + g + " = Option[" + t + "].Some(" + t + "(id=v.id + 1))"});
    // Without an initialiser the first value is stored here, ahead of m1. Nothing is dropped by
    // it, so both forms have the same output.
    if (!initialised) w.run(g + " = " + some);
    w.run("emit(" + S(m1) + ")");
    w.run(g + " = Option[" + t + "].None()");
    w.run("emit(" + S(m2) + ")");
    w.expect({m1, a, m2});
}
inline void static_empty_drop_fn_store(Writer& w) { static_drop_fn_store_impl(w, false); }
inline void static_drop_fn_store(Writer& w) { static_drop_fn_store_impl(w, true); }

// Matched by value where the arm binds only a copy of a payload (or nothing): the arm drops the
// value when it ends, by its end or by its `return`.
inline void drop_enum_match(Writer& w, bool bind) {
    // Here a is not the id of a value but the number that the enum's drop function writes, and k
    // is the enum's payload. The payload is a plain number, so an arm may copy it out without
    // taking the enum apart.
    const auto a = w.id(), k = w.id(), m1 = w.id(), m2 = w.id();
    const auto e = w.nm("E"), d = w.nm("de"), f = w.nm("f");
    w.item({"enum " + e + ":", "    X(i64)", "    Y"});
    w.item({"drop fn " + d + "(v: borrow mut " + e + "):", "    emit(" + S(a) + ")"});
    const std::string arm = bind ? "        case " + e + ".X(n):" : "        case _:";
    // With a binding the arm uses the payload it got, otherwise the same number as a literal. Both
    // give k, so one expected list serves both kinds of arm.
    const std::string value = bind ? "n" : S(k);
    switch (w.between(0, 2)) {
        case 0:  // a parameter, left by `return` in the arm
            w.item({"fn " + f + "(v: " + e + ") -> i64:", "    match v:", "        case " + e + ".Y:",
                    "            return 0", arm, "            emit(" + S(m1) + ")", "            return " + value,
                    "    return 0"});
            // Its run line prints a result, unlike the other two forms, so this form finishes
            // here. The arm's m1 comes first, then the enum is dropped on the `return`, then the
            // caller prints 1000 + k.
            w.run("emit(" + f + "(" + e + ".X(" + S(k) + ")) + 1000)");
            w.expect({m1, a, 1000 + k});
            return;
        case 1:  // a local
            w.item({"fn " + f + "():", "    let v = " + e + ".X(" + S(k) + ")", "    match v:",
                    "        case " + e + ".Y:", "            emit(0)", arm, "            emit(" + value + " + 1000)",
                    "    emit(" + S(m2) + ")"});
            break;
        default:  // a value made for the match
            w.item({"fn " + f + "():", "    match " + e + ".X(" + S(k) + "):", "        case " + e + ".Y:",
                    "            emit(0)", arm, "            emit(" + value + " + 1000)", "    emit(" + S(m2) + ")"});
            break;
    }
    w.run(f + "()");
    // The arm reads first and the enum is dropped when the arm ends, before the marker that
    // follows the match. The Y arm would write 0, which is never expected.
    w.expect({1000 + k, a, m2});
}
inline void drop_enum_match_bind(Writer& w) { drop_enum_match(w, true); }
inline void drop_enum_match_wild(Writer& w) { drop_enum_match(w, false); }

// A value made for `print` is dropped right after the call.
inline void temporary_host_call(Writer& w) {
    // `print` puts all its arguments on one line, so a single struct line is expected even for two
    // values. The values made for the call are dropped after it, last one first: b, then a.
    const auto a = w.id(), m1 = w.id();
    const bool twice = w.flag();
    const auto b = w.id();
    w.run(twice ? "print(mk(" + S(a) + "), mk(" + S(b) + "))" : "print(mk(" + S(a) + "))");
    w.run("emit(" + S(m1) + ")");
    w.expect(kPrintedStruct);
    if (twice) w.expect(b);
    w.expect({a, m1});
    w.engine_only("`print`");
}

// ---------------------------------------------------------------------------------------------
// A closure that owns an R (`fn[move x]`, reading 1000 + its id), held by something else. The
// holder owns the closure and with it the R: the R is dropped once, when the holder ends. Reading
// the closure out of a holder another owner keeps is refused by `check`; it is called where it
// lies instead.

// `fn[move NAME]() -> i64:` returning 1000 + the R's id, as lines indented by `indent`.
inline std::vector<std::string> owning_closure(const std::string& head, const std::string& name, const std::string& indent) {
    // Returns two lines, the head and the body one level deeper. The head decides what is done
    // with the closure, for example "let c = " to name it.
    return {indent + head + "fn[move " + name + "]() -> i64:", indent + "    return " + name + ".id + 1000"};
}

// Lets a braced list of lines be appended in one call, which keeps the generated function readable
// in the switches below.
inline void add_lines(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

// The struct holding a closure, the case's own.
inline std::string closure_keeper(Writer& w) {
    // Adds the struct to the items at once and returns its name, for example "c12_CK". It has to
    // be called before the function that uses the struct is added, and once per case, or the
    // struct would be declared twice.
    const std::string k = w.nm("CK");
    w.item({"struct " + k + ":", "    run: closure() -> i64", "    n: i64"});
    return k;
}

// Each event adds its lines to a common beginning: an R, a closure that owns it, and a struct k
// that owns the closure. Helper functions are added inside the switch and the function itself
// after it, so the helpers come first in the source.
inline void held_in_field(Writer& w, Event event) {
    const auto a = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const std::string k = closure_keeper(w);
    // Chosen for every event but used only by the two that read the closure. Reading it out into a
    // local would give it a second owner and is refused; calling it in place leaves the struct as
    // its owner.
    const bool read_out = w.flag();
    std::vector<std::string> body{"fn " + f + "():", "    let x = " + mkR(a)};
    add_lines(body, owning_closure("let c = ", "x", "    "));
    body.push_back("    let k = " + k + "(run=c, n=1)");
    switch (event) {
        case Event::CalledTwice:
            if (read_out) {
                add_lines(body, {"    let g = k.run", "    emit(g())", "    emit(g())"});
                w.refused();
            } else {
                add_lines(body, {"    emit(k.run())", "    emit(k.run())", "    emit(" + S(m1) + ")"});
                // Calling a closure does not use it up: it reads its capture twice, and the R goes
                // when k ends, after the marker.
                w.expect({1000 + a, 1000 + a, m1, a});
            }
            break;
        case Event::ReadThroughBorrow:
            if (read_out) w.item({"fn " + w.nm("use") + "(k: borrow " + k + ") -> i64:", "    let g = k.run", "    return g()"});
            else w.item({"fn " + w.nm("use") + "(k: borrow " + k + ") -> i64:", "    return k.run()"});
            add_lines(body, {"    emit(" + w.nm("use") + "(borrow k))", "    emit(" + w.nm("use") + "(borrow k))",
                             "    emit(" + S(m1) + ")"});
            if (read_out) w.refused();
            else w.expect({1000 + a, 1000 + a, m1, a});
            break;
        case Event::HolderDropped:
            add_lines(body, {"    emit(k.run())", "    drop(k)", "    emit(" + S(m1) + ")"});
            w.expect({1000 + a, a, m1});
            break;
        case Event::HolderReassigned:
            // A closure's body takes lines of its own, so the struct literal is spread over three
            // lines and goes on with a comma after the body. The store ends the old struct with
            // its closure, which writes a before the marker.
            add_lines(body, {"    k = " + k + "(run=fn[]() -> i64:", "        return " + S(m2), "    , n=2)",
                             "    emit(" + S(m1) + ")", "    emit(k.run())"});
            w.expect({a, m1, m2});
            break;
        // HolderMovedToCallee. The callee's parameter owns the struct, so the closure is called
        // and its R dropped inside the call, both before the marker.
        default:
            w.item({"fn " + w.nm("sink") + "(k: " + k + "):", "    emit(k.run())"});
            add_lines(body, {"    " + w.nm("sink") + "(k)", "    emit(" + S(m1) + ")"});
            w.expect({1000 + a, a, m1});
            break;
    }
    w.item(body);
    w.run(f + "()");
}

// Two closures in one array, so that the order of their ends can be seen: the second element goes
// first, which writes b before a in every accepted form.
inline void held_in_element(Writer& w, Event event) {
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const bool read_out = w.flag();
    const std::string array = "array[closure() -> i64, 2]";
    std::vector<std::string> body{"fn " + f + "():", "    let x = " + mkR(a), "    let y = " + mkR(b)};
    add_lines(body, owning_closure("let c = ", "x", "    "));
    add_lines(body, owning_closure("let d = ", "y", "    "));
    body.push_back("    let cs: " + array + " = [c, d]");
    switch (event) {
        case Event::CalledTwice:
            if (read_out) {
                add_lines(body, {"    let g = cs[1]", "    emit(g())", "    emit(g())"});
                w.refused();
            } else {
                // The calls go back and forth between the elements to show that an index picks the
                // right closure and that a call leaves its neighbour alone.
                add_lines(body, {"    emit(cs[1]())", "    emit(cs[0]())", "    emit(cs[1]())", "    emit(" + S(m1) + ")"});
                w.expect({1000 + b, 1000 + a, 1000 + b, m1, b, a});
            }
            break;
        case Event::ReadThroughBorrow:
            if (read_out) w.item({"fn " + w.nm("use") + "(cs: borrow " + array + ") -> i64:", "    let g = (*cs)[0]", "    return g()"});
            else w.item({"fn " + w.nm("use") + "(cs: borrow " + array + ") -> i64:", "    return (*cs)[0]()"});
            add_lines(body, {"    emit(" + w.nm("use") + "(borrow cs))", "    emit(" + w.nm("use") + "(borrow cs))",
                             "    emit(" + S(m1) + ")"});
            if (read_out) w.refused();
            else w.expect({1000 + a, 1000 + a, m1, b, a});
            break;
        case Event::HolderDropped:
            add_lines(body, {"    drop(cs)", "    emit(" + S(m1) + ")"});
            w.expect({b, a, m1});
            break;
        case Event::HolderReassigned:
            // The literal is spread over lines for the same reason as in held_in_field. Replacing
            // the array drops both old closures before the marker; of the new ones only the first
            // is called, and neither owns anything.
            add_lines(body, {"    cs = [fn[]() -> i64:", "        return " + S(m2), "    , fn[]() -> i64:",
                             "        return 0", "    ]", "    emit(" + S(m1) + ")", "    emit(cs[0]())"});
            w.expect({b, a, m1, m2});
            break;
        default:
            w.item({"fn " + w.nm("sink") + "(cs: " + array + "):", "    emit(cs[0]())"});
            add_lines(body, {"    " + w.nm("sink") + "(cs)", "    emit(" + S(m1) + ")"});
            w.expect({1000 + a, b, a, m1});
            break;
    }
    w.item(body);
    w.run(f + "()");
}

// `fn F():` making an R of id `a`, a closure that owns it, and `o`, an Option holding the closure.
inline std::vector<std::string> closure_in_option(const std::string& f, std::int64_t a) {
    // The returned body is left open: the caller appends the lines for its event and adds the
    // item. The closure c is moved into the Option, so from then on o is the only owner.
    std::vector<std::string> body{"fn " + f + "():", "    let x = " + mkR(a)};
    add_lines(body, owning_closure("let c = ", "x", "    "));
    body.push_back("    let o = Option[closure() -> i64].Some(c)");
    return body;
}

// m2 stands in the arm that cannot be reached, as o always holds a closure when it is passed on.
// It is therefore missing from every expected list.
inline void held_in_payload(Writer& w, Event event) {
    const auto a = w.id(), m0 = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    const std::string opt = "Option[closure() -> i64]";
    std::vector<std::string> body = closure_in_option(f, a);
    switch (event) {
        case Event::HolderDropped:
            // By `drop`, or by a match whose arms bind nothing.
            if (w.flag()) {
                add_lines(body, {"    drop(o)", "    emit(" + S(m1) + ")"});
                w.expect({a, m1});
            } else {
                // The arm binds nothing, so the Option stays whole until the arm ends: m0 first,
                // then the closure's R, then the marker after the match.
                add_lines(body, {"    match o:", "        case _:", "            emit(" + S(m0) + ")", "    emit(" + S(m1) + ")"});
                w.expect({m0, a, m1});
            }
            break;
        case Event::HolderReassigned:
            add_lines(body, {"    o = " + opt + ".None()", "    emit(" + S(m1) + ")"});
            w.expect({a, m1});
            break;
        // HolderMovedToCallee. The callee's match binds the closure to g, which becomes its owner
        // and ends with the arm, still inside the call.
        default:
            w.item({"fn " + w.nm("sink") + "(o: " + opt + "):", "    match o:", "        case Option.Some(g):",
                    "            emit(g())", "        case _:", "            emit(" + S(m2) + ")"});
            add_lines(body, {"    " + w.nm("sink") + "(o)", "    emit(" + S(m1) + ")"});
            w.expect({1000 + a, a, m1});
            break;
    }
    w.item(body);
    w.run(f + "()");
}

// The match is opened before the switch and closed after it, so each event only writes the lines
// of the Some arm, twelve spaces deep. The binding g owns the closure there, and m0 at the end of
// the arm shows whether the R went before the arm's end or at it.
inline void held_in_arm(Writer& w, Event event) {
    const auto a = w.id(), m0 = w.id(), m1 = w.id(), m2 = w.id();
    const auto f = w.nm("f");
    std::vector<std::string> body = closure_in_option(f, a);
    add_lines(body, {"    match o:", "        case Option.Some(g):"});
    switch (event) {
        case Event::CalledTwice:
            add_lines(body, {"            emit(g())", "            emit(g())", "            emit(" + S(m0) + ")"});
            w.expect({1000 + a, 1000 + a, m0, a});
            break;
        case Event::HolderDropped:
            add_lines(body, {"            emit(g())", "            drop(g)", "            emit(" + S(m0) + ")"});
            w.expect({1000 + a, a, m0});
            break;
        default:
            w.item({"fn " + w.nm("sink") + "(g: closure() -> i64):", "    emit(g())"});
            add_lines(body, {"            " + w.nm("sink") + "(g)", "            emit(" + S(m0) + ")"});
            w.expect({1000 + a, a, m0});
            break;
    }
    add_lines(body, {"        case _:", "            emit(" + S(m2) + ")", "    emit(" + S(m1) + ")"});
    // Stated after the event's own lines, because the marker follows the match in every form.
    w.expect(m1);
    w.item(body);
    w.run(f + "()");
}

// A struct, an Option or an array made and discarded by its statement: the closures go at once.
inline void held_in_discarded(Writer& w, Event) {
    // Only one event uses this, so the parameter has no name; it is there to match the other
    // helpers. The three forms discard a struct, an Option, and an array returned from a call.
    const auto a = w.id(), b = w.id(), m1 = w.id();
    const auto f = w.nm("f");
    const int form = w.between(0, 2);
    std::vector<std::string> body{"fn " + f + "():", "    let x = " + mkR(a), "    let y = " + mkR(b)};
    add_lines(body, owning_closure("let c = ", "x", "    "));
    add_lines(body, owning_closure("let d = ", "y", "    "));
    if (form == 0) {
        const std::string k = closure_keeper(w);
        body.push_back("    " + k + "(run=c, n=1)");
        w.expect(a);
    } else if (form == 1) {
        body.push_back("    Option[closure() -> i64].Some(c)");
        w.expect(a);
    } else {
        // An array a call gives back, discarded.
        const std::string array = "array[closure() -> i64, 2]";
        w.item({"fn " + w.nm("pass") + "(cs: " + array + ") -> " + array + ":", "    return cs"});
        body.push_back("    " + w.nm("pass") + "([c, d])");
        // Both closures were moved into the array, which ends with the statement from last to
        // first. In the other forms d was never moved, and its R goes only when the function ends,
        // after the marker.
        w.expect({b, a});
    }
    body.push_back("    emit(" + S(m1) + ")");
    w.expect(m1);
    if (form != 2) w.expect(b);  // `d` ends with the function
    w.item(body);
    w.run(f + "()");
}

// A closure made in a generic function, for instances of several types in a row: each instance
// has its own closure, which drops what it owns of its own type.
inline void held_in_generic(Writer& w, Event event) {
    // The closure captures x but never reads it, so the only trace of x is its drop. What the
    // closure returns is n, a fresh id passed in for each instance, which ties the output lines to
    // the instance that wrote them.
    const auto a = w.id(), b = w.id(), m1 = w.id(), m2 = w.id();
    const auto g = w.nm("hold");
    std::vector<std::string> body{"fn " + g + "[T](x: T, n: i64) -> i64:", "    let c = fn[move x, move n]() -> i64:",
                                  "        return n"};
    switch (event) {
        case Event::CalledTwice: add_lines(body, {"    emit(c())", "    emit(c())"}); break;
        case Event::HolderDropped: add_lines(body, {"    emit(c())", "    drop(c)", "    emit(" + S(m2) + ")"}); break;
        // The first closure is replaced before it was ever called, so the number passed as n never
        // appears; the drop of x and the result m2 of the new closure do.
        case Event::HolderReassigned:
            add_lines(body, {"    c = fn[]() -> i64:", "        return " + S(m2), "    emit(c())"});
            break;
        default:
            w.item({"fn " + w.nm("sink") + "(c: closure() -> i64):", "    emit(c())"});
            add_lines(body, {"    " + w.nm("sink") + "(c)", "    emit(" + S(m2) + ")"});
            break;
    }
    body.push_back("    return 0");
    w.item(body);
    // Each instance in turn: an R, a u8, an Option[R], each dropping its own.
    const auto one = [&](const std::string& type, const std::string& value, std::int64_t id) {
        // Drawn inside the lambda, so each instance gets a number of its own. It is drawn for the
        // reassigned event as well, where the program takes it as an argument but does not print
        // it.
        const std::int64_t read = w.id();
        w.run(g + "[" + type + "](" + value + ", " + S(read) + ")");
        // Mirrors the switch that wrote the body. An id of 0 stands for a type with nothing to
        // drop, which is clear of real ids as they start at 1; for such an instance the drop line
        // is simply left out.
        switch (event) {
            case Event::CalledTwice:
                w.expect({read, read});
                if (id > 0) w.expect(id);
                break;
            case Event::HolderDropped:
                w.expect(read);
                if (id > 0) w.expect(id);
                w.expect(m2);
                break;
            case Event::HolderReassigned:
                if (id > 0) w.expect(id);
                w.expect(m2);
                break;
            default:
                w.expect(read);
                if (id > 0) w.expect(id);
                w.expect(m2);
                break;
        }
    };
    one("R", mkR(a), a);
    // The instance for u8 sits between two that do own an R, so a closure of one instance that
    // used its neighbour's drop would either add a line here or lose one next to it.
    one("u8", "7", 0);
    one("Option[R]", "Option[R].Some(" + mkR(b) + ")", b);
    w.run("emit(" + S(m1) + ")");
    w.expect(m1);
}

// Template::write accepts a function of a Writer alone, so each event of the shared helpers gets a
// wrapper with its event fixed. The helpers treat any event they do not name as their last form,
// so a wrapper must pass only events that its helper covers.
inline void field_called_twice(Writer& w) { held_in_field(w, Event::CalledTwice); }
inline void field_via_borrow(Writer& w) { held_in_field(w, Event::ReadThroughBorrow); }
inline void field_holder_dropped(Writer& w) { held_in_field(w, Event::HolderDropped); }
inline void field_holder_reassigned(Writer& w) { held_in_field(w, Event::HolderReassigned); }
inline void field_holder_moved(Writer& w) { held_in_field(w, Event::HolderMovedToCallee); }
inline void element_called_twice(Writer& w) { held_in_element(w, Event::CalledTwice); }
inline void element_via_borrow(Writer& w) { held_in_element(w, Event::ReadThroughBorrow); }
inline void element_holder_dropped(Writer& w) { held_in_element(w, Event::HolderDropped); }
inline void element_holder_reassigned(Writer& w) { held_in_element(w, Event::HolderReassigned); }
inline void element_holder_moved(Writer& w) { held_in_element(w, Event::HolderMovedToCallee); }
inline void payload_holder_dropped(Writer& w) { held_in_payload(w, Event::HolderDropped); }
inline void payload_holder_reassigned(Writer& w) { held_in_payload(w, Event::HolderReassigned); }
inline void payload_holder_moved(Writer& w) { held_in_payload(w, Event::HolderMovedToCallee); }
inline void arm_called_twice(Writer& w) { held_in_arm(w, Event::CalledTwice); }
inline void arm_holder_dropped(Writer& w) { held_in_arm(w, Event::HolderDropped); }
inline void arm_holder_moved(Writer& w) { held_in_arm(w, Event::HolderMovedToCallee); }
inline void discarded_holder(Writer& w) { held_in_discarded(w, Event::HolderDropped); }
inline void generic_called_twice(Writer& w) { held_in_generic(w, Event::CalledTwice); }
inline void generic_holder_dropped(Writer& w) { held_in_generic(w, Event::HolderDropped); }
inline void generic_holder_reassigned(Writer& w) { held_in_generic(w, Event::HolderReassigned); }
inline void generic_holder_moved(Writer& w) { held_in_generic(w, Event::HolderMovedToCallee); }

// ---------------------------------------------------------------------------------------------
// Every template, by owner and event.

using O = Owner;
using E = Event;
// write_case picks a row by the seed modulo the number of rows, so adding or removing a row
// anywhere changes which template most seeds lead to. A seed repeats a case only with the same
// table and the same filter. A template function that has no row here is never run.
inline const Template kTemplates[] = {
    {O::Local, E::IntoCall, "local-call", local_call},
    {O::Local, E::MovedOut, "local-moved-out", local_moved_out},
    {O::Local, E::MovedOut, "local-use-after-move", local_use_after_move},
    {O::Local, E::MovedOut, "local-maybe-moved", local_maybe_moved},
    {O::Local, E::SelfAssign, "local-self-assign", local_self_assign},
    {O::Local, E::SelfAssign, "local-self-assign-loop", local_self_assign_loop},
    {O::Local, E::AssignAfterDrop, "local-assign-after-drop", local_assign_after_drop},
    {O::Local, E::AssignBranch, "local-assign-branch", local_assign_branch},
    {O::Local, E::AssignBranch, "local-assign-one-branch", local_assign_one_branch},
    {O::Local, E::AssignArm, "local-assign-arm", local_assign_arm},
    {O::Local, E::AssignLoop, "local-assign-loop", local_assign_loop},
    {O::Local, E::StoredOver, "local-stored-over", local_stored_over},
    {O::Local, E::TryMid, "local-try", local_try},
    {O::Local, E::ExitDefer, "local-return-defer", local_return_defer},
    {O::Local, E::ExitDefer, "local-break-continue-defer", local_break_continue_defer},
    {O::Local, E::Returned, "local-returned", local_returned},
    {O::Local, E::Generic, "local-generic", local_generic},
    {O::Param, E::IntoCall, "param-call", param_call},
    {O::Param, E::IntoCall, "param-borrow-moved-out", param_borrow_moved_out},
    {O::Param, E::MovedOut, "param-moved-out", param_moved_out},
    {O::Param, E::SelfAssign, "param-self-assign", param_self_assign},
    {O::Param, E::AssignAfterDrop, "param-assign-after-drop", param_assign_after_drop},
    {O::Param, E::AssignBranch, "param-assign-branch", param_assign_branch},
    {O::Param, E::AssignLoop, "param-assign-loop", param_assign_loop},
    {O::Param, E::StoredOver, "param-stored-over", param_stored_over},
    {O::Param, E::StoredOver, "param-view-store", field_view_store_whole},
    {O::Param, E::TryMid, "param-try", param_try},
    {O::Param, E::ExitDefer, "param-return-defer", param_return_defer},
    {O::Param, E::Returned, "param-returned", param_returned},
    {O::Param, E::Returned, "param-borrow-returned", param_borrow_returned},
    {O::Param, E::Generic, "param-generic", param_generic},
    {O::Field, E::StoredOver, "field-stored-over", field_stored_over},
    {O::Field, E::StoredOver, "field-stored-through-view", field_stored_through_view},
    {O::Field, E::StoredOver, "field-stored-through-call-view", field_stored_through_call_view},
    {O::Field, E::MovedOut, "field-moved-out", field_moved_out},
    {O::Field, E::SelfAssign, "field-self-assign", field_self_assign},
    {O::Field, E::ExitDefer, "field-return-defer", field_return_defer},
    {O::Field, E::Returned, "field-returned", field_returned},
    {O::Field, E::Generic, "field-generic", field_generic},
    {O::NestedField, E::StoredOver, "nested-stored-over", nested_stored_over},
    {O::NestedField, E::StoredOver, "nested-stored-through-view", nested_stored_through_view},
    {O::NestedField, E::MovedOut, "nested-moved-out", nested_moved_out},
    {O::NestedField, E::MovedOut, "nested-moved-through-view", nested_moved_through_view},
    {O::NestedField, E::Returned, "nested-returned", nested_returned},
    {O::Element, E::MovedOut, "element-moved-out", element_moved_out},
    {O::Element, E::MovedOut, "element-for-item", element_for_item},
    {O::Element, E::StoredOver, "element-stored-over", element_stored_over},
    {O::Element, E::AssignLoop, "element-stored-loop", element_stored_loop},
    {O::Element, E::Returned, "element-returned", element_returned},
    {O::Element, E::ExitDefer, "element-return-defer", element_return_defer},
    {O::Element, E::Generic, "element-generic", element_generic},
    {O::Payload, E::MatchBind, "payload-match-bind", payload_match_bind},
    {O::Payload, E::MatchBind, "payload-result-bind", payload_result_bind},
    {O::Payload, E::MatchBind, "payload-enum-bind", payload_enum_bind},
    {O::Payload, E::MatchBind, "payload-match-through-borrow", payload_match_through_borrow},
    {O::Payload, E::MatchBind, "payload-destructure-dropped-enum", payload_destructure_dropped_enum},
    {O::Payload, E::MatchWild, "payload-match-wild", payload_match_wild},
    {O::Payload, E::StoredOver, "payload-stored-over", payload_stored_over},
    {O::Payload, E::StoredOver, "payload-field-stored-over", payload_field_stored_over},
    {O::Payload, E::Returned, "payload-returned", payload_returned},
    {O::Payload, E::Generic, "payload-generic", payload_generic},
    {O::Payload, E::TryMid, "payload-try", payload_try},
    {O::GenericT, E::IntoCall, "generic-call", generic_call},
    {O::GenericT, E::MovedOut, "generic-moved-out", generic_moved_out},
    {O::GenericT, E::SelfAssign, "generic-self-assign", generic_self_assign},
    {O::GenericT, E::StoredOver, "generic-stored-over", generic_stored_over},
    {O::GenericT, E::AssignAfterDrop, "generic-assign-after-drop", generic_assign_after_drop},
    {O::GenericT, E::Returned, "generic-returned", generic_returned},
    {O::GenericT, E::ExitDefer, "generic-return-defer", generic_return_defer},
    {O::GenericT, E::TryMid, "generic-try", generic_try},
    {O::GenericField, E::StoredOver, "generic-field-stored-over", generic_field_stored_over},
    {O::GenericField, E::StoredOver, "generic-field-concrete-stored-over", generic_field_concrete_stored_over},
    {O::GenericField, E::Returned, "generic-field-returned", generic_field_returned},
    {O::GenericField, E::Generic, "generic-field-generic", generic_field_generic},
    {O::GenericField, E::MovedOut, "generic-field-moved-out", generic_field_moved_out},
    {O::Capture, E::ClosureReassigned, "capture-reassigned", capture_reassigned},
    {O::Capture, E::ClosureReassigned, "capture-reassigned-from-other", capture_reassigned_from_other},
    {O::Capture, E::ClosureReassigned, "capture-in-struct-reassigned", capture_in_struct_reassigned},
    {O::Capture, E::ClosureDropped, "capture-dropped", capture_dropped},
    {O::Capture, E::ClosureReassigned, "capture-owner-reassigned", capture_owner_reassigned},
    {O::Capture, E::ClosureDropped, "capture-owner-dropped", capture_owner_dropped},
    {O::Capture, E::ClosureReturned, "capture-returned", capture_returned},
    {O::Capture, E::IntoCall, "capture-into-call", capture_into_call},
    {O::Capture, E::Generic, "capture-generic", capture_generic},
    {O::Capture, E::AssignBranch, "capture-assigned-in-branch", capture_assigned_in_branch},
    {O::Capture, E::Discarded, "capture-never-called", capture_never_called},
    {O::Capture, E::MovedOut, "capture-moved-out-twice", capture_moved_out_twice},
    {O::Capture, E::MovedOut, "capture-moved-out-once", capture_moved_out_once},
    {O::ClosureParam, E::IntoCall, "closure-param-ends", closure_param_ends},
    {O::ClosureParam, E::MovedOut, "closure-param-call", closure_param_call},
    {O::ClosureParam, E::Returned, "closure-param-returned", closure_param_returned},
    {O::ClosureParam, E::StoredOver, "closure-param-stored-over", closure_param_stored_over},
    {O::ClosureParam, E::TryMid, "closure-param-try", closure_param_try},
    {O::DeferCapture, E::StoredOver, "defer-capture-stored-over", defer_capture_stored_over},
    {O::DeferCapture, E::ExitDefer, "defer-capture-return", defer_capture_return},
    {O::DeferCapture, E::ExitDefer, "defer-capture-loop-exit", defer_capture_loop_exit},
    {O::DeferCapture, E::MovedOut, "defer-capture-moved-out", defer_capture_moved_out},
    {O::DeferCapture, E::ExitDefer, "defer-capture-borrow", defer_capture_borrow},
    {O::Static, E::StoredOver, "static-stored-over", static_stored_over},
    {O::Static, E::StoredOver, "static-field-stored-over", static_field_stored_over},
    {O::Static, E::MovedOut, "static-moved-out", static_moved_out},
    {O::Temporary, E::Discarded, "temporary-discarded", temporary_discarded},
    {O::Temporary, E::Discarded, "temporary-discarded-call", temporary_discarded_call},
    {O::Temporary, E::Discarded, "temporary-discarded-try", temporary_discarded_try},
    {O::Temporary, E::TryMid, "temporary-try-mid", temporary_try_mid},
    {O::Temporary, E::IntoCall, "temporary-into-call", temporary_into_call},
    {O::Temporary, E::Generic, "temporary-generic", temporary_generic},
    {O::Temporary, E::MovedOut, "temporary-moved-into-struct", temporary_moved_into_struct},
    {O::Temporary, E::Returned, "temporary-returned", temporary_returned},
    {O::Temporary, E::MatchWild, "temporary-match-wild", temporary_match_wild},
    {O::Param, E::AssignArm, "param-assign-arm", param_assign_arm},
    {O::Field, E::AssignBranch, "field-store-in-branch", field_store_in_branch},
    {O::Element, E::AssignArm, "element-store-in-arm", element_store_in_arm},
    {O::Payload, E::AssignLoop, "payload-assign-loop", payload_assign_loop},
    {O::Payload, E::ExitDefer, "payload-break-defer", payload_break_defer},
    {O::GenericT, E::AssignBranch, "generic-assign-branch", generic_assign_branch},
    {O::GenericField, E::TryMid, "generic-field-try", generic_field_try},
    {O::ClosureParam, E::AssignBranch, "closure-param-assign-branch", closure_param_assign_branch},
    {O::ClosureParam, E::ClosureReturned, "closure-param-returned-closure", closure_param_returned_closure},
    {O::DeferCapture, E::AssignBranch, "defer-capture-assign-branch", defer_capture_assign_branch},
    {O::Temporary, E::ExitDefer, "temporary-return-defer", temporary_return_defer},
    {O::Temporary, E::TryMid, "temporary-operand-try", temporary_operand_try},
    {O::Element, E::StoredOver, "element-stored-effect-index", element_stored_effect_index},
    {O::Element, E::TryMid, "element-store-try-index", element_store_try_index},
    {O::Temporary, E::TryMid, "temporary-binary-left-try", temporary_binary_left_try},
    {O::Temporary, E::TryMid, "temporary-while-condition-try", temporary_while_condition_try},
    {O::ClosureInField, E::CalledTwice, "clo-field-called-twice", field_called_twice},
    {O::ClosureInField, E::ReadThroughBorrow, "clo-field-via-borrow", field_via_borrow},
    {O::ClosureInField, E::HolderDropped, "clo-field-holder-dropped", field_holder_dropped},
    {O::ClosureInField, E::HolderReassigned, "clo-field-holder-reassigned", field_holder_reassigned},
    {O::ClosureInField, E::HolderMovedToCallee, "clo-field-holder-moved", field_holder_moved},
    {O::ClosureInElement, E::CalledTwice, "clo-element-called-twice", element_called_twice},
    {O::ClosureInElement, E::ReadThroughBorrow, "clo-element-via-borrow", element_via_borrow},
    {O::ClosureInElement, E::HolderDropped, "clo-element-holder-dropped", element_holder_dropped},
    {O::ClosureInElement, E::HolderReassigned, "clo-element-holder-reassigned", element_holder_reassigned},
    {O::ClosureInElement, E::HolderMovedToCallee, "clo-element-holder-moved", element_holder_moved},
    {O::ClosureInPayload, E::HolderDropped, "clo-payload-holder-dropped", payload_holder_dropped},
    {O::ClosureInPayload, E::HolderReassigned, "clo-payload-holder-reassigned", payload_holder_reassigned},
    {O::ClosureInPayload, E::HolderMovedToCallee, "clo-payload-holder-moved", payload_holder_moved},
    {O::ClosureInArm, E::CalledTwice, "clo-arm-called-twice", arm_called_twice},
    {O::ClosureInArm, E::HolderDropped, "clo-arm-holder-dropped", arm_holder_dropped},
    {O::ClosureInArm, E::HolderMovedToCallee, "clo-arm-holder-moved", arm_holder_moved},
    {O::ClosureInDiscarded, E::HolderDropped, "clo-discarded-holder", discarded_holder},
    {O::ClosureInGeneric, E::CalledTwice, "clo-generic-called-twice", generic_called_twice},
    {O::ClosureInGeneric, E::HolderDropped, "clo-generic-holder-dropped", generic_holder_dropped},
    {O::ClosureInGeneric, E::HolderReassigned, "clo-generic-holder-reassigned", generic_holder_reassigned},
    {O::ClosureInGeneric, E::HolderMovedToCallee, "clo-generic-holder-moved", generic_holder_moved},
    // A static without an initialiser, an enum with its own drop function, a host call, a drop
    // function's store.
    {O::StaticEmpty, E::StoredOver, "static-no-init-stored-over", static_empty_stored_over},
    {O::StaticEmpty, E::StoredOver, "static-no-init-field-stored-over", static_empty_field_stored_over},
    {O::StaticEmpty, E::DropFnStore, "static-no-init-drop-fn-store", static_empty_drop_fn_store},
    {O::Static, E::DropFnStore, "static-drop-fn-store", static_drop_fn_store},
    {O::DropEnum, E::MatchBind, "enum-own-drop-match-bind", drop_enum_match_bind},
    {O::DropEnum, E::MatchWild, "enum-own-drop-match-wild", drop_enum_match_wild},
    {O::Temporary, E::HostCall, "temporary-host-call", temporary_host_call},
};

// The templates a run draws from: all, or those of one owner and/or one event (by their table
// names; empty for any).
inline std::vector<const Template*> templates_for(std::string_view owner, std::string_view event) {
    // An empty name lets everything through, and two names must both match. A misspelt name, or a
    // pair that no row covers, gives an empty list, which must not be passed on to write_case.
    std::vector<const Template*> out;
    for (const Template& t : kTemplates) {
        if (!owner.empty() && owner != kOwnerNames[static_cast<int>(t.owner)]) continue;
        if (!event.empty() && event != kEventNames[static_cast<int>(t.event)]) continue;
        // Points into kTemplates, which lives as long as the program, so the list may be kept and
        // reused for any number of cases.
        out.push_back(&t);
    }
    return out;
}

// The case of `seed`, numbered `number` in its file: the seed chooses the template (every template
// is reached by consecutive seeds) and its ids, branches and counts.
inline Case write_case(std::uint64_t seed, int number, const std::vector<const Template*>& from) {
    // The list must not be empty, as its size is the divisor. With 10 templates, seeds 20 to 29
    // reach each of them once; seeds 20 and 30 share a template but draw other ids and branches,
    // because the Writer is seeded with the whole seed.
    const Template& t = *from[seed % from.size()];
    // A new Writer for every case, so that no ids, items or expected lines of one case can reach
    // the next.
    return Writer(seed, number).write(t);
}

}  // namespace quarn_test::drop_generator
