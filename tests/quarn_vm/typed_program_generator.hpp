// A typed program generator of the whole language. It knows a grammar of expression forms (literals
// of every type, names, globals, fields, elements, plain, generic and indirect calls, closures, `?` on
// Result, casts and exact bitcasts, the operators, `borrow` and `*`, constructors,
// interpolation, values made by `comptime`) and places each form, by its type, into every position
// where that type fits: initialisers, both sides of assignments, operands, argument slots, fields,
// payloads, elements, indexes, conditions, `return`, output, casts, deferred and closure bodies,
// match scrutinees and arms, global initialisers. Generic functions and types are instantiated with
// every kind of type argument (Copy and not, with and without a drop function, aggregates, enums,
// borrows, function pointers), and functions are shadowed by locals of the same spelling: plain
// functions by locals, generic ones by locals that hold no function, and shared types by the type
// parameters of a generic function.
//
// One seed gives one program (a "unit": a few functions whose names carry the unit's number, and
// `uN_run`, which writes the unit's values). Units are placed many to a file so that one run of
// each route covers many programs. A unit is either native-eligible (it writes only 64-bit integers
// through `emit`, and uses only what native code represents) or engine-only (texts, f64, `print` of
// any value, interpolation); which one follows from its seed.
//
// Every value of the struct `D` has a drop function that writes 7000000 + its key. The keys of the
// values a unit makes on its straight-line path are "tracked": each must be dropped exactly once.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/quarn_vm/differential_support.hpp"

namespace quarn_test::typed_generator {

using quarn_test::differential::Random;

// ---------------------------------------------------------------------------------------------
// The vocabulary of the coverage tables.

enum class Form {
    // The order of the enumerators is the row order of the coverage table and the index into
    // kFormNames, so a new form goes before Count together with its label at the same place. The
    // label array has no stated size: a form without a label would compile and then be read past
    // the end when the table is printed.
    Literal, Local, Global, Field, Element, BorrowDeref, CallPlain, CallGeneric, CallIndirect, CallClosure,
    TryResult, Cast, Bitcast, Arithmetic, Bitwise, Shift, Unary, Compare, Logic, Construct,
    Interpolation, Comptime, ShadowedCall, NestedConst, TypeParamLikeType, LocalLikeGeneric, IntInNarrow,
    NarrowInInt, Count
};
inline constexpr const char* kFormNames[] = {
    "literal", "local", "global", "field", "element", "*borrow", "call", "call[T]", "call fn-ptr", "closure call",
    "? Result", "as", "as!", "+ - * / %", "& | ^", "<< >>", "unary", "compare", "logic", "constructor",
    "interpolation", "comptime", "shadowed call", "nested const", "T like type", "local like f[T]", "int op narrow",
    "narrow op int"};

enum class Pos {
    // Same contract as Form: these values index the columns of Coverage::forms and the labels in
    // kPosNames, and Count has to stay last because kPositions is taken from it.
    Init, AssignRhs, AssignLhs, Operand, Arg, Field, Payload, Element, Index, Condition, Return, Print, CastOperand,
    Defer, Closure, Scrutinee, Arm, GlobalInit, Count
};
inline constexpr const char* kPosNames[] = {"init", "assign=", "=assign", "operand", "arg", "field", "payload",
                                            "element", "index", "cond", "return", "print", "cast", "defer",
                                            "closure", "scrutinee", "arm", "global"};

// The kinds of type argument given to generic code.
enum class Kind { I64, I32, U8, Bool, F64, Str, Struct, Enum, Drop, Array, Option, Result, GenericStruct, Borrow, FnPtr, BoxDrop, Count };
// Labels for the printed table, in the order of Kind. They are not the texts written into
// programs: those come from type_name, where for instance Kind::Struct is spelled `P` rather than
// `struct P`.
inline constexpr const char* kKindNames[] = {"i64", "i32", "u8", "bool", "float", "str", "struct P", "enum E",
                                             "drop D", "array", "Option[i64]", "Result[i64,i32]", "Two[i64]",
                                             "borrow i64", "fn ptr", "Box[D]"};

// What generic code does with a value of its type parameter.
enum class Use { Identity, ReadTwice, Pair, ArrayOf, Boxed, OptionLocal, ResultLocal, MaybeLocal, OptionParam,
                 // What generic_use writes for each of these is a call of one shared prelude
                 // function (g_twice, g_pair, g_optre and so on), so a new use needs a prelude
                 // function, a case in generic_use, a label in kUseNames and, where not every kind
                 // can take it, a rule in use_fits.
                 OptionReassigned, Equal, Reassign, MatchTwice, Sink, Count };
inline constexpr const char* kUseNames[] = {"id", "twice", "Two[T]", "[x,x]", "Box[T]", "Opt loc", "Res loc",
                                            "Maybe", "Opt par", "Opt re=", "==", "re=", "match2", "sink"};

// The table sizes follow from the Count enumerators, so a form, position, kind or use added before
// Count widens Coverage and the loops over it without further changes.
inline constexpr int kForms = static_cast<int>(Form::Count);
inline constexpr int kPositions = static_cast<int>(Pos::Count);
inline constexpr int kKinds = static_cast<int>(Kind::Count);
inline constexpr int kUses = static_cast<int>(Use::Count);

// ---------------------------------------------------------------------------------------------
// Combinations that once gave wrong results on some route. Every run lets them in; the list keeps
// the generator honest about its reach (some program among a few hundred uses each entry) and lets
// QUARN_TYPED_GEN_TALLY=1 count, entry by entry, the programs that use one and fail. `any` stands
// for every position or every kind.
inline constexpr int kAny = -1;
// One combination of the list. The numbers in `a` and `b` have a meaning only together with
// `generic`: 10 in `a` is Form::TryResult when the flag is false and Kind::Option when it is true.
struct OnceWrong {
    bool generic;  // false: form × position; true: kind × use
    // May be kAny as well as `b`; the entries for a Copy type argument read twice use it to cover
    // every kind.
    int a;         // Form or Kind
    int b;         // Pos or Use (or kAny)
    const char* fault;
};
inline constexpr const char* kTryInside = "`?` inside an expression: wrong value and cleanups run twice on the tree";
inline constexpr const char* kNotDropped = "a value holding a drop-typed T is not dropped in generic code";
// An entry is known elsewhere by its index in this array: Exclusions::only and Unit::known_wrong
// hold such indexes, and the tally prints them. Adding an entry in the middle renumbers those
// after it. `?` is not listed for initialisers, conditions or `return`, so it stays in use there
// even when the list is active.
inline constexpr OnceWrong kOnceWrong[] = {
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Operand), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Arg), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Field), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Payload), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Element), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Index), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Print), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::CastOperand), kTryInside},
    {false, static_cast<int>(Form::TryResult), static_cast<int>(Pos::Arm), kTryInside},
    {true, kAny, static_cast<int>(Use::ReadTwice), "a Copy type argument read twice: use after move on both engines"},
    {true, kAny, static_cast<int>(Use::Pair), "a Copy type argument read twice: use after move on both engines"},
    {true, kAny, static_cast<int>(Use::ArrayOf), "a Copy type argument read twice: use after move on both engines"},
    {true, kAny, static_cast<int>(Use::MatchTwice), "a Copy type argument read twice: use after move on both engines"},
    {true, static_cast<int>(Kind::Drop), static_cast<int>(Use::OptionLocal), kNotDropped},
    {true, static_cast<int>(Kind::BoxDrop), static_cast<int>(Use::OptionLocal), kNotDropped},
    {true, static_cast<int>(Kind::Drop), static_cast<int>(Use::ResultLocal), kNotDropped},
    {true, static_cast<int>(Kind::BoxDrop), static_cast<int>(Use::ResultLocal), kNotDropped},
    {true, static_cast<int>(Kind::Drop), static_cast<int>(Use::MaybeLocal), kNotDropped},
    {true, static_cast<int>(Kind::BoxDrop), static_cast<int>(Use::MaybeLocal), kNotDropped},
    {true, static_cast<int>(Kind::Drop), static_cast<int>(Use::OptionParam), kNotDropped},
    {true, static_cast<int>(Kind::BoxDrop), static_cast<int>(Use::OptionParam), kNotDropped},
    {true, kAny, static_cast<int>(Use::OptionReassigned), "a generic local reassigned: refused by native code"},
    {true, kAny, static_cast<int>(Use::Reassign), "a generic local reassigned: refused by native code"},
    {false, static_cast<int>(Form::ShadowedCall), kAny, "a local named like a function hides it from calls"},
    {false, static_cast<int>(Form::NestedConst), kAny, "a nested `const` passed over for an outer name"},
    {false, static_cast<int>(Form::Bitcast), static_cast<int>(Pos::GlobalInit), "`as!` dropped in global initialisers natively"},
    {false, static_cast<int>(Form::IntInNarrow), kAny,
     "a legacy `int` operand in a narrow slot: left unconverted on the engines, divided as signed natively"},
    {false, static_cast<int>(Form::NarrowInInt), kAny, "narrow operands in an `int` slot: wrapped at their width on the engines"},
};

// Which combinations a run leaves out: every entry of kOnceWrong, or none.
struct Exclusions {
    // A default-constructed Exclusions keeps the whole list out; a run that wants every
    // combination has to clear this flag.
    bool active = true;
    // Only this entry of kOnceWrong is let in (the others stay out); -1 for none.
    int only = -1;

    // kAny is a wildcard on the entry's side; the arguments are expected to be a concrete form and
    // position or kind and use. The entry for ShadowedCall with kAny thus applies both to the
    // `let` and to the later output. Neither `active` nor `only` is consulted, which lets
    // note_wrong use the same test to record what a unit contains in any mode.
    bool entry_applies(std::size_t i, bool generic, int a, int b) const {
        const OnceWrong& w = kOnceWrong[i];
        return w.generic == generic && (w.a == kAny || w.a == a) && (w.b == kAny || w.b == b);
    }
    // A combination is out when at least one entry other than `only` covers it. With `only` at 9,
    // the entry for ReadTwice, that use opens for all kinds while Pair, ArrayOf and MatchTwice
    // stay closed, since they have entries of their own.
    bool excluded(bool generic, int a, int b) const {
        if (!active) return false;
        for (std::size_t i = 0; i < std::size(kOnceWrong); ++i) {
            if (static_cast<int>(i) == only) continue;
            if (entry_applies(i, generic, a, b)) return true;
        }
        return false;
    }
    // form_out and use_out supply the `generic` flag, so a Form number cannot be matched against a
    // Kind entry by mistake. Callers should come through these two rather than excluded().
    bool form_out(Form f, Pos p) const { return excluded(false, static_cast<int>(f), static_cast<int>(p)); }
    bool use_out(Kind k, Use u) const { return excluded(true, static_cast<int>(k), static_cast<int>(u)); }
};

// How a value function's body ends. The first four never reach the body's end; the others can,
// and check must refuse them at the function.
enum class Ending { Return, IfElse, Match, WhileTrue, IfWithoutElse, BranchFalls, ArmFalls, LoopBreaks, LoopCondition,
                    Statement, Count };
inline constexpr const char* kEndingNames[] = {"return", "if/else", "match", "while true", "if no else",
                                               "branch ends", "arm ends", "true+break", "while cond", "statement"};
inline constexpr int kEndings = static_cast<int>(Ending::Count);
// True from IfWithoutElse (4) to Statement (9), false for Return, IfElse, Match and WhileTrue (0
// to 3).
inline constexpr bool ending_reaches_end(Ending e) { return static_cast<int>(e) >= static_cast<int>(Ending::IfWithoutElse); }

// Counts what was written into programs, not what was executed: a form inside a branch that is not
// taken is counted like any other. Each unit carries its own tables and a run sums them with add.
struct Coverage {
    // The braces matter: std::array leaves numbers unset without them, and the counts are only
    // ever incremented from zero.
    std::array<std::array<long, kPositions>, kForms> forms{};
    std::array<std::array<long, kUses>, kKinds> generics{};
    std::array<long, kEndings> endings{};
    // Adds element by element, so the sum does not depend on the order in which units are added.
    void add(const Coverage& other) {
        for (int f = 0; f < kForms; ++f)
            for (int p = 0; p < kPositions; ++p) forms[f][p] += other.forms[f][p];
        for (int k = 0; k < kKinds; ++k)
            for (int u = 0; u < kUses; ++u) generics[k][u] += other.generics[k][u];
        for (int e = 0; e < kEndings; ++e) endings[e] += other.endings[e];
    }
};

// ---------------------------------------------------------------------------------------------
// The types and functions every file shares.

inline const char* const kSharedPrelude = R"(struct P:
    x: i64
    y: i64

struct D:
    k: i64

drop fn release(d: borrow mut D):
    emit(7000000 + d.k)

enum E:
    A(i64)
    B(i64, i64)
    N

struct Two[T]:
    a: T
    b: T

struct Box[T]:
    v: T

enum Maybe[T]:
    Some(T)
    No

static GK: i64 = 41

fn half(n: i64) -> Result[i64, i32]:
    if n % 2 != 0:
        return Result[i64, i32].Err(7)
    return Result[i64, i32].Ok(n / 2)

fn small(n: i64) -> Result[i64, i32]:
    if n % 5 == 0:
        return Result[i64, i32].Err(5)
    return Result[i64, i32].Ok((n % 3 + 3) % 3)

fn odd(n: i64) -> Result[bool, i32]:
    if n % 7 == 0:
        return Result[bool, i32].Err(3)
    return Result[bool, i32].Ok(n % 2 != 0)

fn shape(n: i64) -> Result[E, i32]:
    if n % 4 == 0:
        return Result[E, i32].Err(4)
    if n % 4 == 1:
        return Result[E, i32].Ok(E.A(n))
    return Result[E, i32].Ok(E.B(n, 2))

fn pos(n: i64) -> Option[i64]:
    if n < 0:
        return Option[i64].None()
    return Option[i64].Some(n % 1000 + 1)

fn add2(a: i64, b: i64) -> i64:
    return a * 2 + b

fn inc(n: i64) -> i64:
    return n + 1

fn dbl(n: i64) -> i64:
    return n * 2

fn div8(a: i8, b: i8) -> i64:
    return (a / b) as i64

fn rem8(a: i8, b: i8) -> i64:
    return (a % b) as i64

fn div16(a: i16, b: i16) -> i64:
    return (a / b) as i64

fn rem16(a: i16, b: i16) -> i64:
    return (a % b) as i64

fn div32(a: i32, b: i32) -> i64:
    return (a / b) as i64

fn rem32(a: i32, b: i32) -> i64:
    return (a % b) as i64

fn div64(a: i64, b: i64) -> i64:
    return a / b

fn rem64(a: i64, b: i64) -> i64:
    return a % b

fn b2i(b: bool) -> i64:
    if b:
        return 1
    return 0

fn p_sum(p: P) -> i64:
    return p.x * 3 + p.y

fn shifted(p: P, d: i64) -> P:
    p.x = (p.x + d) % 100003
    return p

fn e_val(e: E) -> i64:
    match e:
        case E.A(a):
            return a + 1
        case E.B(b, c):
            return b * 3 - c
        case E.N():
            return 77

fn opt_val(o: Option[i64]) -> i64:
    match o:
        case Option.Some(v):
            return v + 5
        case _:
            return -5

fn res_val(r: Result[i64, i32]) -> i64:
    match r:
        case Result.Ok(v):
            return v * 2
        case Result.Err(e):
            return 0 - 1000 - (e as i64)

fn arr_sum(a: array[i64, 3]) -> i64:
    return a[0] + a[1] * 2 + a[2] * 3

fn two_sum(t: Two[i64]) -> i64:
    return t.a * 5 + t.b

fn d_take(d: D) -> i64:
    return d.k

fn bd_take(b: Box[D]) -> i64:
    return b.v.k + 1

fn call_fn(f: fn(i64) -> i64) -> i64:
    return f(5)

fn g_id[T](x: T) -> T:
    return x

fn g_twice[T](x: T) -> T:
    let first = x
    return x

fn g_pair[T](x: T) -> Two[T]:
    return Two[T](a=x, b=x)

fn g_arr[T](x: T) -> array[T, 2]:
    return [x, x]

fn g_box[T](x: T) -> Box[T]:
    return Box[T](v=x)

fn g_opt[T](x: T) -> i64:
    let o = Option[T].Some(x)
    return 8

fn g_res[T](x: T) -> i64:
    let r = Result[T, i32].Ok(x)
    return 9

fn g_maybe[T](x: T) -> i64:
    let m = Maybe[T].Some(x)
    return 10

fn g_optp[T](o: Option[T]) -> i64:
    return 11

fn g_optre[T](x: T, y: T) -> i64:
    let o = Option[T].Some(x)
    o = Option[T].Some(y)
    return 12

fn g_same[T](x: T, y: T) -> i64:
    if x == y:
        return 1
    return 0

fn g_pick[T](x: T, y: T) -> T:
    let z = x
    z = y
    return z

fn g_mt[T](m: Maybe[T], d: T) -> T:
    match m:
        case Maybe.Some(v):
            let first = v
            return v
        case _:
            return d

fn g_sink[T](x: T) -> i64:
    return 13

fn seen(n: i64) -> i64:
    emit(n)
    return n

)";

inline const char* const kEngineOnlyPrelude = R"(fn s_len(s: str) -> i64:
    return len(s) as i64

)";

// ---------------------------------------------------------------------------------------------

enum class Ty { I64, I32, U8, Bool, F64, Str, P, E, D, Arr, Opt, Res, Closure, FnPtr };

// Before each value whose result the generator computes, a unit writes this plus the value's index.
inline constexpr std::int64_t kModelMark = 880000000000;

// An i64 expression on its way into a program: its source text and the magnitude the generator
// reckons with. Expressions of the other types are passed around as plain strings, since nothing
// reduces them.
struct Ex {
    std::string text;
    // Compared by tame with its limit and combined by the operators: a sum adds the bounds of its
    // operands, a product with a constant multiplies by 9. The literal -40 has the bound 40.
    std::int64_t bound = 0;  // for i64 values: a bound of their magnitude
};

// What the expression writers know of a name in scope. locals_of selects by type, so a name that
// is left out of scope_ cannot turn up in later expressions or assignments; several statements
// rely on that to protect their loop counters and copies.
struct Local {
    std::string name;
    Ty ty;
    // Meaningful for i64 locals, where assign_statement raises it. Locals of other types carry a
    // filler.
    std::int64_t bound;
    // For an i64, false also makes the local a candidate for `*(borrow x)`, see fixed_ints.
    bool mut_ok;  // may be assigned
};

// The finished result of one UnitWriter. `items` goes into the shared file, while `probe` and
// `refused_end` are kept out of it because check may refuse or must refuse them, and a refusal
// would take down all the programs in that file.
struct Unit {
    std::uint64_t seed = 0;
    // Decides which routes the program takes and which vocabulary the writer may use, so it is set
    // before anything is written.
    bool native = true;
    std::string items;                   // the unit's top-level items, its run function last
    // The run reads the unit's number back out of this name, as the digits between the leading `u`
    // and the first `_`: `u12_run` gives 12. A change of the spelling has to be made on both
    // sides.
    std::string run_name;                // `uN_run`
    std::set<std::int64_t> tracked;      // drop keys that must be dropped exactly once
    Coverage coverage;
    // Filled by note_wrong whatever the exclusions say, so with the list fully active an empty set
    // shows that nothing listed slipped through.
    std::set<std::size_t> known_wrong;   // entries of kOnceWrong this unit uses
    // Items that check may refuse where they stand, run apart from the unit: a call that writes
    // `probe_expected` if they are accepted.
    std::string probe;
    std::string probe_call;
    // The value of the nested constant, which differs from the outer global by construction.
    std::int64_t probe_expected = 0;
    // The unit's comptime item written on one line, as a session (REPL or shell) takes it.
    std::string comptime_line;
    // A value function whose body can reach its end: check refuses it at its first line (a
    // line of `refused_end`, counted from 1) naming `refused_end_name`. Empty when the unit has none.
    std::string refused_end;
    // Values the unit writes whose result the generator computes itself: the line
    // kModelMark + i is followed by the line modelled[i].
    std::vector<std::int64_t> modelled;
    // Check's diagnostic is expected to contain this name between backquotes.
    std::string refused_end_name;
};

// Writes one unit by drawing from a seeded stream. Statements are appended line by line to body_
// through line(), while expressions are built as strings and returned. The mode flags (in_const_,
// no_calls_, in_result_, closure_depth_, tracking_) narrow what the shared expression and
// statement writers may choose at a point, so one grammar serves globals, helpers, closures and
// the run function. A writer accumulates its state and is meant for a single call of write().
class UnitWriter {
public:
    // The seed chooses the contents and `number` chooses the names. Two units of one file
    // therefore need different numbers, even if their seeds differ. Both random streams depend on
    // the seed alone.
    UnitWriter(std::uint64_t seed, int number, Exclusions exclusions)
        : random_{Random{seed}.next()}, mix_{Random{seed ^ 0x6d69786564}.next()}, number_(number), ex_(exclusions) {
        unit_.seed = seed;
        // One seed in three gives an engine-only unit: of the seeds 1 to 24, these are 2, 5, 8 and
        // so on to 23, which makes 8, and the other 16 are native-eligible.
        unit_.native = seed % 3 != 2;
        prefix_ = "u" + std::to_string(number) + "_";
        // Set here rather than in globals() because expressions name it as soon as the first one
        // is written.
        gm_ = "U" + std::to_string(number) + "_GM";
        unit_.run_name = prefix_ + "run";
    }

    // The order of the calls is the order of dependence. globals and comptime_value come first
    // because expressions refer to what they define; the helpers come before run_function, which
    // calls them by the names they stored. top_ is placed ahead of body_ so that functions and
    // structs added while a body is being written still precede their use, as a session needs,
    // which knows only the earlier fragments.
    Unit write() {
        globals();
        comptime_value();
        const int helpers = 1 + random_.below(2);
        for (int i = 0; i < helpers; ++i) plain_helper();
        // Skipped only if `?` is excluded in all positions. The name of the helper then stays
        // empty and run_function leaves out its call.
        if (!try_out(Form::TryResult)) result_helper();
        option_helper();
        borrow_helper();
        if (!ex_.form_out(Form::NestedConst, Pos::Return)) nested_const();
        type_param_helper();
        ending_helpers();
        run_function();
        unit_.items = top_ + body_;
        return unit_;
    }

private:
    // --- text helpers ---
    void line(const std::string& s) { body_ += std::string(static_cast<std::size_t>(indent_) * 4, ' ') + s + "\n"; }
    // One counter serves all stems, so names are unique within the unit whatever the stem:
    // `u3_v0`, then `u3_w1`. The stem is there for the reader of the program.
    std::string fresh(const char* stem) { return prefix_ + stem + std::to_string(counter_++); }
    // The vector must not be empty. The result refers into it, so a caller that goes on to change
    // the vector has to copy first, as shadowing_statement does before it erases the picked
    // helper. Picking from a temporary vector of pointers is fine, because the pointer is copied
    // out before the temporary goes.
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(random_.below(static_cast<int>(items.size())))];
    }
    static std::string n(std::int64_t v) { return std::to_string(v); }
    // Records a placement in the coverage table and in known_wrong. A form must be counted at the
    // position that was checked with allowed(), otherwise the exclusion test and the record would
    // disagree.
    void count(Form f, Pos p) {
        if (in_const_) p = Pos::GlobalInit;  // every part of a global's initialiser
        ++unit_.coverage.forms[static_cast<int>(f)][static_cast<int>(p)];
        note_wrong(false, static_cast<int>(f), static_cast<int>(p));
    }
    // One combination may match several entries, so the loop does not stop at the first.
    void note_wrong(bool generic, int a, int b) {
        for (std::size_t i = 0; i < std::size(kOnceWrong); ++i)
            if (ex_.entry_applies(i, generic, a, b)) unit_.known_wrong.insert(i);
    }
    bool try_out(Form f) const {
        // A form left out in every position.
        for (int p = 0; p < kPositions; ++p)
            if (!ex_.form_out(f, static_cast<Pos>(p))) return false;
        return true;
    }
    bool allowed(Form f, Pos p) const { return !ex_.form_out(f, p); }

    // The pointers refer into scope_ and are good until a local is added or removed. The
    // expression writers do not touch scope_, which is why a caller may hold a result while it
    // writes an operand; a caller that pushes a local copies the name beforehand.
    std::vector<const Local*> locals_of(Ty ty, bool assignable = false) const {
        std::vector<const Local*> out;
        for (const Local& l : scope_)
            if (l.ty == ty && (!assignable || l.mut_ok)) out.push_back(&l);
        return out;
    }

    // Besides the `let` made for this purpose, names bound by match arms and loop variables
    // qualify, as they too are entered as not assignable.
    std::vector<const Local*> fixed_ints() const {
        std::vector<const Local*> out;
        for (const Local& l : scope_)
            if (l.ty == Ty::I64 && !l.mut_ok) out.push_back(&l);
        return out;
    }

    // Keeps an i64 value within range: larger bounds are reduced.
    // `/` or `%` at 8, 16, 32 or 64 bits on the edges of the signed range: the smallest value,
    // one above it and -1 on the left, -1, 1, 2, -3 and the smallest value on the right, through
    // a function so that the division runs. The smallest value by -1 overflows and stops every
    // route; a program that runs on must not hold it, so that pair divides by 2 instead.
    Ex signed_edge_division() {
        static constexpr int kBits[] = {8, 16, 32, 64};
        const int bits = kBits[random_.below(4)];
        const bool rem = random_.chance(50);
        // At 8 bits this gives (1 << 7) - 1 = 127. The 64-bit maximum is written out because the
        // same computation would leave the signed range in the generator itself.
        const std::string max = bits == 64 ? "9223372036854775807" : n((std::int64_t{1} << (bits - 1)) - 1);
        // Built from the maximum so that each literal fits the type: at 8 bits it is `(-127 - 1)`,
        // where 128 would already be too large.
        const std::string min = "(-" + max + " - 1)";
        const std::string lefts[] = {min, "-" + max, "-1", n(random_.between(-99, 99))};
        const std::string rights[] = {"-1", "1", "2", "-3", min};
        const int l = random_.below(4);
        int r = random_.below(5);
        // Index 0 on both sides is the overflowing pair; index 2 on the right is the divisor 2, so
        // at 8 bits the call becomes -128 by 2, which gives -64 or the remainder 0.
        if (l == 0 && r == 0) r = 2;
        // Stating the largest i64 as the bound makes tame wrap the call in `% 100003`. That is
        // needed because a 64-bit quotient can be close to the limit, and a sum around it would
        // overflow.
        return tame({std::string(rem ? "rem" : "div") + n(bits) + "(" + lefts[l] + ", " + rights[r] + ")",
                     std::numeric_limits<std::int64_t>::max()});
    }

    // Up to a bound of 1000000 the text is left as it is; above it the remainder brings the value
    // below 100003 in magnitude, keeping its sign. A value of bound 100003 times 9 (900027) passes
    // unchanged, and times 9 again it is reduced. Writers call this before a value is stored or
    // passed on, so that growth does not build up from one statement to the next.
    Ex tame(Ex e) {
        if (e.bound > 1000000) return {"((" + e.text + ") % 100003)", 100003};
        return e;
    }

    // --- expressions ---

    // An i64 expression at `pos`.
    Ex i64_expr(Pos pos, int depth, bool plain = false) {
        // The list is built from what is possible here, then narrowed by the mode flags, and one
        // form is drawn in proportion to its weight. Literal is in the list in all modes, so the
        // draw has something to choose from.
        struct Choice { Form form; int weight; };
        // CallGeneric is offered at depth 0 too, and its argument is then written at depth 0
        // again. The nesting at that level ends by chance, not by the depth counter.
        std::vector<Choice> choices{{Form::Literal, 3}, {Form::Global, 1}, {Form::Comptime, 1}, {Form::CallGeneric, 1}};
        if (!locals_of(Ty::I64).empty()) choices.push_back({Form::Local, 5});
        if (!fixed_ints().empty()) choices.push_back({Form::BorrowDeref, 1});
        if (!locals_of(Ty::P).empty() || !locals_of(Ty::D).empty()) choices.push_back({Form::Field, 2});
        if (!locals_of(Ty::Arr).empty()) choices.push_back({Form::Element, 2});
        if (!locals_of(Ty::FnPtr).empty()) choices.push_back({Form::CallIndirect, 1});
        if (!locals_of(Ty::Closure).empty()) choices.push_back({Form::CallClosure, 1});
        // `?` needs an enclosing function that returns Result. A closure here returns i64 and a
        // deferred block returns nothing, so both are ruled out even inside such a function.
        if (in_result_ && allowed(Form::TryResult, pos) && closure_depth_ == 0 && !in_const_)
            choices.push_back({Form::TryResult, 4});
        // The forms that take operands of any type; with depth 0 they are out, which bounds the
        // size of an expression.
        if (depth > 0) {
            choices.push_back({Form::CallPlain, 3});
            choices.push_back({Form::Arithmetic, 4});
            choices.push_back({Form::Bitwise, 1});
            choices.push_back({Form::Shift, 1});
            choices.push_back({Form::Unary, 1});
            choices.push_back({Form::Cast, 2});
            choices.push_back({Form::Bitcast, 1});
        }
        // Discards all that was gathered above, as locals and calls have no place in a global's
        // initialiser.
        if (in_const_) {
            // Constant expressions only.
            choices.clear();
            choices.push_back({Form::Literal, 2});
            if (depth > 0) {
                // Native code folds casts in a global initialiser, not operators.
                if (!unit_.native) choices.push_back({Form::Arithmetic, 2});
                choices.push_back({Form::Cast, 2});
                if (!unit_.native) choices.push_back({Form::Unary, 1});
                if (allowed(Form::Bitcast, Pos::GlobalInit)) choices.push_back({Form::Bitcast, 3});
            }
        }
        // Set for a native local that will be read through a borrow. Comptime is among the removed
        // forms because its text is a call of the generated function.
        if (no_calls_) {
            std::erase_if(choices, [](const Choice& c) {
                return c.form == Form::CallPlain || c.form == Form::CallGeneric || c.form == Form::CallIndirect ||
                       c.form == Form::CallClosure || c.form == Form::Comptime || c.form == Form::TryResult;
            });
        }
        if (closure_depth_ > 0) {
            // Only names a closure or deferred block captured, and no locals beyond them.
            std::erase_if(choices, [](const Choice& c) {
                // These forms name locals of the enclosing function, which a closure sees only if
                // it captured them. Captured names come back as Form::Local just below.
                return c.form == Form::Local || c.form == Form::BorrowDeref || c.form == Form::Field ||
                       c.form == Form::Element || c.form == Form::CallIndirect || c.form == Form::CallClosure;
            });
            if (!captured_.empty()) choices.push_back({Form::Local, 5});
        }
        // With Literal 3, Global 1, Comptime 1 and CallGeneric 1 the total is 6. A draw of 4
        // passes Literal (4 - 3 = 1) and Global (1 - 1 = 0) and stops at Comptime.
        int total = 0;
        for (const Choice& c : choices) total += c.weight;
        int r = random_.below(total);
        Form form = choices.front().form;
        for (const Choice& c : choices) {
            if (r < c.weight) { form = c.form; break; }
            r -= c.weight;
        }
        count(form, pos);
        switch (form) {
            case Form::Literal: {
                // Without a place that expects a type, a literal alone is the plain `int`.
                const std::int64_t v = random_.between(-40, 90);
                // `plain` is passed for operands of comparisons and casts, where the surroundings
                // do not say that an i64 is meant; the cast in the text fixes the type there.
                if (plain) return {"(" + n(v) + " as i64)", v < 0 ? -v : v};
                return {n(v), v < 0 ? -v : v};
            }
            case Form::Local: {
                if (closure_depth_ > 0) return {pick(captured_), 100003};
                const Local* l = pick(locals_of(Ty::I64));
                return {l->name, l->bound};
            }
            case Form::Global:
                return random_.chance(50) ? Ex{"GK", 41} : Ex{gm_, 100003};
            case Form::Comptime:
                // The bound is the exact value, since the generator works out the same product
                // that the comptime block does.
                return {comptime_fn_ + "()", comptime_value_};
            case Form::BorrowDeref: {
                // `*(borrow x)` leaves `x` borrowed for the checker: only locals never assigned.
                const Local* l = pick(fixed_ints());
                // Remembered so that closure_statement does not later capture this local by `move`
                // while the checker still sees it as borrowed.
                borrowed_names_.insert(l->name);
                return {"*(borrow " + l->name + ")", l->bound};
            }
            case Form::Field: {
                auto ps = locals_of(Ty::P);
                auto ds = locals_of(Ty::D);
                // The field of a D is read when no P is in scope, and otherwise in 30 of 100
                // draws. The form was offered because at least one of the two lists has an entry,
                // so the pick below finds a P.
                if (!ds.empty() && (ps.empty() || random_.chance(30))) return {pick(ds)->name + ".k", 100003};
                return {pick(ps)->name + (random_.chance(50) ? ".x" : ".y"), 100003};
            }
            case Form::Element: {
                const Local* a = pick(locals_of(Ty::Arr));
                return {a->name + "[" + index_expr(depth) + "]", 100003};
            }
            case Form::CallIndirect: {
                Ex a = tame(i64_expr(Pos::Arg, depth - 1 < 0 ? 0 : depth - 1));
                // The pointer holds `inc` or `dbl`, and the bound covers both: for an argument up
                // to 90, `inc` gives at most 91 and `dbl` at most 180, under the 181 stated.
                return {pick(locals_of(Ty::FnPtr))->name + "(" + a.text + ")", a.bound * 2 + 1};
            }
            case Form::CallClosure: {
                Ex a = tame(i64_expr(Pos::Arg, depth - 1 < 0 ? 0 : depth - 1));
                return {pick(locals_of(Ty::Closure))->name + "(" + a.text + ")", a.bound * 3 + 100003};
            }
            case Form::CallGeneric: {
                Ex a = i64_expr(Pos::Arg, depth - 1 < 0 ? 0 : depth - 1);
                note_generic(Kind::I64, Use::Identity);
                return {"g_id[i64](" + a.text + ")", a.bound};
            }
            case Form::TryResult: {
                const int d = depth - 1 < 0 ? 0 : depth - 1;
                // As an index the value must lie within an array of three, so `small` is used: 7
                // gives (7 % 3 + 3) % 3 = 1. A multiple of 5 makes it fail and leaves the function
                // through `?`.
                if (pos == Pos::Index) {
                    Ex a = tame(i64_expr(Pos::Arg, d));
                    return {"small(" + a.text + ")?", 2};
                }
                Ex a = tame(i64_expr(Pos::Arg, d));
                // An even argument gives its half; an odd one makes `half` return an error, so the
                // function is left at this point. half(8) continues with 4, half(9) returns
                // Err(7).
                return {"half(" + a.text + ")?", a.bound / 2 + 1};
            }
            case Form::CallPlain: {
                switch (random_.below(7)) {
                    case 0: {
                        Ex a = tame(i64_expr(Pos::Arg, depth - 1));
                        Ex b = tame(i64_expr(Pos::Arg, depth - 1));
                        return {"add2(" + a.text + ", " + b.text + ")", a.bound * 2 + b.bound};
                    }
                    // The bounds in these cases come from the shared functions with their members
                    // taken at 100003: p_sum is x * 3 + y, hence 400012; opt_val adds 5, hence
                    // 100008; arr_sum weighs the elements 1, 2 and 3, hence 600018. Changing one
                    // of those functions in the prelude means changing its number here.
                    case 1: return {"p_sum(" + p_expr(Pos::Arg, depth - 1) + ")", 400012};
                    case 2: return {"e_val(" + e_expr(Pos::Arg, depth - 1) + ")", 400012};
                    case 3: return {"opt_val(" + opt_expr(Pos::Arg, depth - 1) + ")", 100008};
                    case 4: return {"res_val(" + res_expr(Pos::Arg, depth - 1) + ")", 300000};
                    case 5: return {"arr_sum(" + arr_expr(Pos::Arg, depth - 1) + ")", 600018};
                    default: {
                        // No plain helper can be called while the first one is being written, or
                        // once the finished ones have all been shadowed.
                        if (helpers_.empty()) return {"b2i(" + bool_expr(Pos::Arg, depth - 1) + ")", 1};
                        const std::string h = pick(helpers_);
                        Ex a = tame(i64_expr(Pos::Arg, depth - 1));
                        Ex b = tame(i64_expr(Pos::Arg, depth - 1));
                        // plain_helper returns a value that went through tame, so 1000000 covers
                        // what comes back.
                        return {h + "(" + a.text + ", " + b.text + ")", 1000000};
                    }
                }
            }
            case Form::Arithmetic: {
                Ex a = i64_expr(Pos::Operand, depth - 1, plain);
                switch (random_.below(5)) {
                    case 0: {
                        Ex b = i64_expr(Pos::Operand, depth - 1, plain);
                        return tame({"(" + a.text + " + " + b.text + ")", a.bound + b.bound});
                    }
                    case 1: {
                        Ex b = i64_expr(Pos::Operand, depth - 1, plain);
                        return tame({"(" + a.text + " - " + b.text + ")", a.bound + b.bound});
                    }
                    case 2: {
                        const std::int64_t k = random_.between(-9, 9);
                        // The factor is a constant from -9 to 9, so the bound grows ninefold at
                        // most before tame looks at it.
                        return tame({"(" + a.text + " * " + n(k) + ")", a.bound * 9});
                    }
                    case 3: {
                        Ex b = i64_expr(Pos::Operand, depth - 1, plain);
                        if (random_.chance(25)) return signed_edge_division();
                        // The divisor cannot be 0 or -1: the remainder by 7 lies between -6 and 6,
                        // and adding 8 gives 2 to 14. Division by zero and overflow are thus kept
                        // out whatever the operand is.
                        return {"(" + a.text + " / (" + b.text + " % 7 + 8))", a.bound};
                    }
                    default:
                        return {"(" + a.text + " % " + n(random_.between(2, 97)) + ")", 97};
                }
            }
            case Form::Bitwise: {
                Ex a = tame(i64_expr(Pos::Operand, depth - 1, plain));
                Ex b = tame(i64_expr(Pos::Operand, depth - 1, plain));
                static const char* const kOps[] = {" & ", " | ", " ^ "};
                // An `|` or `^` can exceed both operands but sets no bit above their highest: 4 |
                // 3 is 7, within the 2 * 4 + 1 = 9 stated here.
                return {"(" + a.text + kOps[random_.below(3)] + b.text + ")", 2 * std::max(a.bound, b.bound) + 1};
            }
            case Form::Shift: {
                Ex a = tame(i64_expr(Pos::Operand, depth - 1, plain));
                // A left shift by at most 3 multiplies by at most 8, and the operand went through
                // tame, so no bits are lost. The counts are literals and stay far below the width
                // of 64.
                if (random_.chance(50)) return {"(" + a.text + " << " + n(random_.between(0, 3)) + ")", a.bound * 8};
                return {"(" + a.text + " >> " + n(random_.between(0, 5)) + ")", a.bound};
            }
            case Form::Unary: {
                // A negated literal takes the type its place expects; any other operand its own.
                if (!plain && random_.chance(30)) {
                    // This literal is written without going through i64_expr, so it has to be
                    // counted by hand; the negation itself was counted before the switch.
                    count(Form::Literal, Pos::Operand);
                    const std::int64_t v = random_.between(1, 90);
                    return {"-" + n(v), v};
                }
                Ex a = i64_expr(Pos::Operand, depth - 1, true);
                return {"-(" + a.text + ")", a.bound};
            }
            case Form::Cast: {
                if (random_.chance(50)) return {"(" + i32_expr(Pos::CastOperand, depth - 1) + " as i64)", 100003};
                // A u8 widened to i64 is at most 255.
                return {"(" + u8_expr(Pos::CastOperand, depth - 1) + " as i64)", 255};
            }
            case Form::Bitcast: {
                // A chain through a signed byte or half-word, read back as i64.
                if (in_const_ || random_.chance(50)) {
                    // The first cast narrows, the second reinterprets the bits and the last
                    // widens: 200 goes through `as u8 as! i8` to -56, and -1 through `as i8 as!
                    // u8` to 255. The bound 65536 covers the widest case, a u16 read back as at
                    // most 65535.
                    static const char* const kChains[] = {" as u8 as! i8 as i64", " as u16 as! i16 as i64",
                                                          " as i8 as! u8 as i64", " as i16 as! u16 as i64"};
                    Ex a = tame(i64_expr(Pos::CastOperand, depth - 1, true));
                    return {"(" + a.text + kChains[random_.below(4)] + ")", 65536};
                }
                // Reading a u8 as i8 gives -128 to 127.
                return {"((" + u8_expr(Pos::CastOperand, depth - 1) + " as! i8) as i64)", 128};
            }
            default:
                return {"0", 0};
        }
    }

    // An index of an array of three elements, always within range.
    std::string index_expr(int depth) {
        // All three ways of writing an index end in 0 to 2, which fits the arrays of three
        // elements that arr_expr makes. An array of another length would need its own index
        // writer.
        const int d = depth - 1 < 0 ? 0 : depth - 1;
        if (in_result_ && !no_calls_ && allowed(Form::TryResult, Pos::Index) && random_.chance(40)) {
            count(Form::TryResult, Pos::Index);
            return "small(" + tame(i64_expr(Pos::Arg, d)).text + ")?";
        }
        if (random_.chance(40)) {
            count(Form::Literal, Pos::Index);
            return n(random_.below(3));
        }
        count(Form::Arithmetic, Pos::Index);
        // The second `+ 3) % 3` is there for negative values: -7 % 3 is -1, plus 3 is 2, and 2 % 3
        // is 2.
        return "(" + tame(i64_expr(Pos::Operand, d, true)).text + " % 3 + 3) % 3";
    }

    std::string bool_expr(Pos pos, int depth) {
        const int d = depth - 1 < 0 ? 0 : depth - 1;
        // At depth 0 the draw does not matter for the form, since the next test sends everything
        // to a local or a literal. Above that, 0 is a leaf, 1 to 3 a comparison (1 is `?` where
        // that is allowed), 4 a negation, 5 a generic call, and 6 and 7 a logical operator.
        const int kind = random_.below(depth > 0 ? 8 : 3);
        if (kind == 0 || depth <= 0) {
            if (!locals_of(Ty::Bool).empty() && random_.chance(50) && closure_depth_ == 0) {
                count(Form::Local, pos);
                return pick(locals_of(Ty::Bool))->name;
            }
            count(Form::Literal, pos);
            return random_.chance(50) ? "true" : "false";
        }
        if (in_result_ && allowed(Form::TryResult, pos) && closure_depth_ == 0 && kind == 1) {
            count(Form::TryResult, pos);
            return "odd(" + tame(i64_expr(Pos::Arg, d)).text + ")?";
        }
        if (kind <= 3) {
            count(Form::Compare, pos);
            static const char* const kOps[] = {" < ", " <= ", " == ", " != ", " > ", " >= "};
            // Both sides are written as plain, because a comparison yields bool and so gives its
            // operands no expected type.
            return "(" + i64_expr(Pos::Operand, d, true).text + kOps[random_.below(6)] + i64_expr(Pos::Operand, d, true).text + ")";
        }
        if (kind == 4) {
            count(Form::Unary, pos);
            return "(!" + bool_expr(Pos::Operand, d) + ")";
        }
        if (kind == 5) {
            count(Form::CallGeneric, pos);
            note_generic(Kind::Bool, Use::Identity);
            return "g_id[bool](" + bool_expr(Pos::Arg, d) + ")";
        }
        count(Form::Logic, pos);
        static const char* const kOps[] = {" & ", " | ", " ^ "};
        return "(" + bool_expr(Pos::Operand, d) + kOps[random_.below(3)] + bool_expr(Pos::Operand, d) + ")";
    }

    std::string i32_expr(Pos pos, int depth) {
        const int d = depth - 1 < 0 ? 0 : depth - 1;
        // Case 1 is a generic call. Where calls are barred, the draw is doubled to give 0 or 2,
        // which skips that case and leaves the literal and the cast; at depth 0 it gives just the
        // literal. Otherwise 0 to 3 are drawn, and 2 and 3 both mean the cast.
        switch (in_const_ || no_calls_ ? 2 * random_.below(depth > 0 ? 2 : 1) : random_.below(depth > 0 ? 4 : 1)) {
            case 0:
                count(Form::Literal, pos);
                return "(" + n(random_.between(-50, 50)) + " as i32)";
            case 1:
                count(Form::CallGeneric, pos);
                note_generic(Kind::I32, Use::Identity);
                return "g_id[i32](" + i32_expr(Pos::Arg, d) + ")";
            default:
                count(Form::Cast, pos);
                // After tame the operand is at most 1000000 in magnitude by its bound, which fits
                // in 32 bits, so this cast is meant to keep the value.
                return "(" + tame(i64_expr(Pos::CastOperand, d, true)).text + " as i32)";
        }
    }

    std::string u8_expr(Pos pos, int depth) {
        const int d = depth - 1 < 0 ? 0 : depth - 1;
        // The same draw as in i32_expr; the case it skips is here the `as!` of a signed byte.
        switch (in_const_ || no_calls_ ? 2 * random_.below(depth > 0 ? 2 : 1) : random_.below(depth > 0 ? 4 : 1)) {
            case 0:
                count(Form::Literal, pos);
                return "(" + n(random_.between(0, 255)) + " as u8)";
            case 1:
                count(Form::Bitcast, pos);
                return "((" + n(random_.between(-128, 127)) + " as i8) as! u8)";
            default:
                count(Form::Cast, pos);
                // Unlike the cast to i32, this one can lose upper bits: 300 becomes 44.
                return "(" + tame(i64_expr(Pos::CastOperand, d, true)).text + " as u8)";
        }
    }

    std::string p_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        // Kind 0 falls through to the constructor when no P is in scope or a closure body is being
        // written, so a call always yields some text. Kinds 2 and 3 take another P as an argument
        // and are open above depth 0 only.
        const int kind = random_.below(depth > 0 ? 4 : 2);
        if (kind == 0 && !locals_of(Ty::P).empty() && closure_depth_ == 0) {
            count(Form::Local, pos);
            return pick(locals_of(Ty::P))->name;
        }
        if (kind == 2) {
            count(Form::CallPlain, pos);
            return "shifted(" + p_expr(Pos::Arg, d) + ", " + tame(i64_expr(Pos::Arg, d)).text + ")";
        }
        if (kind == 3) {
            count(Form::CallGeneric, pos);
            note_generic(Kind::Struct, Use::Identity);
            return "g_id[P](" + p_expr(Pos::Arg, d) + ")";
        }
        count(Form::Construct, pos);
        return "P(x=" + tame(i64_expr(Pos::Field, d)).text + ", y=" + tame(i64_expr(Pos::Field, d)).text + ")";
    }

    std::string e_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (!locals_of(Ty::E).empty() && random_.chance(30) && closure_depth_ == 0) {
            count(Form::Local, pos);
            return pick(locals_of(Ty::E))->name;
        }
        if (in_result_ && allowed(Form::TryResult, pos) && closure_depth_ == 0 && random_.chance(30)) {
            count(Form::TryResult, pos);
            // `shape` picks the variant from the argument: 5 gives E.A(5), 6 gives E.B(6, 2), and
            // 4 is an error that leaves the function.
            return "shape(" + tame(i64_expr(Pos::Arg, d)).text + ")?";
        }
        count(Form::Construct, pos);
        switch (random_.below(3)) {
            case 0: return "E.A(" + tame(i64_expr(Pos::Payload, d)).text + ")";
            case 1: return "E.B(" + tame(i64_expr(Pos::Payload, d)).text + ", " + tame(i64_expr(Pos::Payload, d)).text + ")";
            default: return "E.N()";
        }
    }

    std::string opt_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (random_.chance(30)) {
            count(Form::CallPlain, pos);
            // The call can yield either case: `pos` returns None for a negative argument, and for
            // 1234 it returns Some(235).
            return "pos(" + tame(i64_expr(Pos::Arg, d)).text + ")";
        }
        count(Form::Construct, pos);
        if (random_.chance(25)) return "Option[i64].None()";
        return "Option[i64].Some(" + tame(i64_expr(Pos::Payload, d)).text + ")";
    }

    std::string res_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (random_.chance(30)) {
            count(Form::CallPlain, pos);
            return "half(" + tame(i64_expr(Pos::Arg, d)).text + ")";
        }
        count(Form::Construct, pos);
        // The error payload is an i32, so it comes from i32_expr; the success payload is an i64.
        if (random_.chance(25)) return "Result[i64, i32].Err(" + i32_expr(Pos::Payload, d) + ")";
        return "Result[i64, i32].Ok(" + tame(i64_expr(Pos::Payload, d)).text + ")";
    }

    std::string arr_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (!locals_of(Ty::Arr).empty() && random_.chance(30) && closure_depth_ == 0) {
            count(Form::Local, pos);
            return pick(locals_of(Ty::Arr))->name;
        }
        count(Form::Construct, pos);
        // Three elements, matching the type array[i64, 3] in the `let` statements and what
        // index_expr and arr_sum assume.
        return "[" + tame(i64_expr(Pos::Element, d)).text + ", " + tame(i64_expr(Pos::Element, d)).text + ", " +
               tame(i64_expr(Pos::Element, d)).text + "]";
    }

    std::string str_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (random_.chance(40)) {
            count(Form::Literal, pos);
            static const char* const kTexts[] = {"\"ab\"", "\"\"", "\"x y\"", "\"q\""};
            return kTexts[random_.below(4)];
        }
        // Interpolation names a local or a global.
        (void)d;
        count(Form::Interpolation, pos);
        // The two globals are readable from any body, so there is something to interpolate even
        // inside a closure, where the locals are left out.
        std::vector<std::string> names{"GK", gm_};
        if (closure_depth_ == 0) {
            for (const Local& l : scope_)
                if (l.ty == Ty::I64 || l.ty == Ty::Bool || l.ty == Ty::Str || l.ty == Ty::F64) names.push_back(l.name);
        }
        return "\"v={" + pick(names) + "} w={" + pick(names) + "}\"";
    }

    std::string f64_expr(Pos pos, int depth) {
        const int d = depth < 1 ? 0 : depth - 1;
        if (depth <= 0 || random_.chance(40)) {
            count(Form::Literal, pos);
            // Literals end in `.5`, so at the depths used here (at most 2) sums and products are
            // exact in binary floating point, and the printed text does not depend on rounding.
            // Literals such as 0.1 would give that up.
            return n(random_.between(0, 9)) + ".5";
        }
        count(Form::Arithmetic, pos);
        static const char* const kOps[] = {" + ", " - ", " * "};
        return "(" + f64_expr(Pos::Operand, d) + kOps[random_.below(3)] + f64_expr(Pos::Operand, d) + ")";
    }

    // A statement-level i64 value written out.
    void emit_i64(Pos pos = Pos::Print) { line("emit(" + tame(i64_expr(pos, 2)).text + ")"); }

    // --- generic code ---

    void note_generic(Kind k, Use u) {
        ++unit_.coverage.generics[static_cast<int>(k)][static_cast<int>(u)];
        note_wrong(true, static_cast<int>(k), static_cast<int>(u));
    }

    // D has a drop function and Box[D] holds a D, so a value of either moves when it is read. The
    // other kinds may be read more than once, as g_twice, g_pair and g_arr do.
    static bool copyable(Kind k) { return k != Kind::Drop && k != Kind::BoxDrop; }
    // Native units write through `emit`, which takes an i64, while observe needs `print` for these
    // two kinds.
    static bool engine_only(Kind k) { return k == Kind::F64 || k == Kind::Str; }
    static bool plain_equal(Kind k) {
        return k == Kind::I64 || k == Kind::I32 || k == Kind::U8 || k == Kind::Bool || k == Kind::F64 || k == Kind::Str;
    }

    // The text goes inside the brackets of a generic call and into `let` annotations, so it must
    // be a complete type as the language spells it. Kind::F64 is written `float`.
    static std::string type_name(Kind k) {
        switch (k) {
            case Kind::I64: return "i64";
            case Kind::I32: return "i32";
            case Kind::U8: return "u8";
            case Kind::Bool: return "bool";
            case Kind::F64: return "float";
            case Kind::Str: return "str";
            case Kind::Struct: return "P";
            case Kind::Enum: return "E";
            case Kind::Drop: return "D";
            case Kind::Array: return "array[i64, 3]";
            case Kind::Option: return "Option[i64]";
            case Kind::Result: return "Result[i64, i32]";
            case Kind::GenericStruct: return "Two[i64]";
            case Kind::Borrow: return "borrow i64";
            case Kind::FnPtr: return "fn(i64) -> i64";
            case Kind::BoxDrop: return "Box[D]";
            default: return "i64";
        }
    }

    // A fresh value of kind `k` (drop keys are tracked).
    std::string value_of(Kind k, int variant) {
        const std::int64_t v = random_.between(1, 60) + variant * 0;
        switch (k) {
            case Kind::I64: return tame(i64_expr(Pos::Arg, 1)).text;
            case Kind::I32: return i32_expr(Pos::Arg, 1);
            case Kind::U8: return u8_expr(Pos::Arg, 1);
            case Kind::Bool: return bool_expr(Pos::Arg, 1);
            case Kind::F64: return f64_expr(Pos::Arg, 1);
            case Kind::Str: return str_expr(Pos::Arg, 1);
            case Kind::Struct: return p_expr(Pos::Arg, 1);
            case Kind::Enum: return e_expr(Pos::Arg, 1);
            // Each call takes a new key, so writing a value twice gives two values that are
            // followed separately. The text must be placed in the program once; repeating it would
            // create two values with one key.
            case Kind::Drop: return "D(k=" + n(track()) + ")";
            case Kind::Array: return arr_expr(Pos::Arg, 1);
            case Kind::Option: return opt_expr(Pos::Arg, 1);
            case Kind::Result: return res_expr(Pos::Arg, 1);
            case Kind::GenericStruct: return "Two[i64](a=" + n(v) + ", b=" + tame(i64_expr(Pos::Field, 1)).text + ")";
            // The local belongs to the run function and is not in scope_, so nothing assigns to it
            // while it is borrowed. Generic uses are for this reason not written in helpers, which
            // have no such local.
            case Kind::Borrow: return "borrow " + borrowed_;
            case Kind::FnPtr: return random_.chance(50) ? "inc" : "dbl";
            case Kind::BoxDrop: return "Box[D](v=D(k=" + n(track()) + "))";
            default: return "0";
        }
    }
    // Keys from 1000 are tracked (made once on the run function's straight-line path); others
    // count from 500.
    std::int64_t track() {
        // Inside a branch, a loop or an arm a value may be made several times or not at all, so
        // exactly one drop cannot be asked for. Such values get keys that are not recorded.
        if (!tracking_) return 500 + untracked_++;
        // The size of the set serves as the counter: the first key is 1000, the second 1001.
        const std::int64_t key = 1000 + static_cast<std::int64_t>(unit_.tracked.size());
        unit_.tracked.insert(key);
        return key;
    }

    // Writes an observation of a value of kind `k`.
    void observe(Kind k, const std::string& e) {
        // Turns a value of any kind into one output line, mostly by passing it to a shared
        // function that reduces it to an i64. The expression is placed in the text once, so its
        // effects happen once and a value that moves is consumed here.
        switch (k) {
            case Kind::I64: line("emit(" + e + ")"); return;
            case Kind::I32: case Kind::U8: line("emit(" + e + " as i64)"); return;
            case Kind::Bool: line("emit(b2i(" + e + "))"); return;
            case Kind::F64: case Kind::Str: line("print(" + e + ")"); return;
            case Kind::Struct: line("emit(p_sum(" + e + "))"); return;
            case Kind::Enum: line("emit(e_val(" + e + "))"); return;
            case Kind::Drop: line("emit(d_take(" + e + "))"); return;
            case Kind::Array: line("emit(arr_sum(" + e + "))"); return;
            case Kind::Option: line("emit(opt_val(" + e + "))"); return;
            case Kind::Result: line("emit(res_val(" + e + "))"); return;
            case Kind::GenericStruct: line("emit(two_sum(" + e + "))"); return;
            case Kind::Borrow: line("emit(*(" + e + "))"); return;
            case Kind::FnPtr: line("emit(call_fn(" + e + "))"); return;
            case Kind::BoxDrop: line("emit(bd_take(" + e + "))"); return;
            default: return;
        }
    }

    bool use_fits(Kind k, Use u) const {
        // The exclusions are asked first; the rules below are about what the language and native
        // code accept, and hold with or without the list.
        if (ex_.use_out(k, u)) return false;
        switch (u) {
            case Use::ReadTwice: case Use::Pair: case Use::ArrayOf: case Use::MatchTwice: return copyable(k);
            // `==` of an aggregate type argument is refused where it is instantiated, as in plain code.
            case Use::Equal: return plain_equal(k);
            // Native code refuses to overwrite a stack value that needs a drop, generic or not.
            case Use::OptionReassigned: case Use::Reassign: return copyable(k) || !unit_.native;
            default: return true;
        }
    }

    void generic_use() {
        std::vector<Kind> kinds;
        for (int k = 0; k < kKinds; ++k) {
            if (unit_.native && engine_only(static_cast<Kind>(k))) continue;
            kinds.push_back(static_cast<Kind>(k));
        }
        // The kind is drawn first and then a use among those that fit it, so kinds with few
        // possible uses, such as D, come up as often as the others.
        Kind k = pick(kinds);
        std::vector<Use> uses;
        for (int u = 0; u < kUses; ++u)
            if (use_fits(k, static_cast<Use>(u))) uses.push_back(static_cast<Use>(u));
        if (uses.empty()) return;
        const Use u = pick(uses);
        // Counts the pair that was chosen. The argument writers may call g_id themselves and add
        // Identity counts of their own.
        note_generic(k, u);
        const std::string t = type_name(k);
        switch (u) {
            case Use::Identity: observe(k, "g_id[" + t + "](" + value_of(k, 0) + ")"); return;
            case Use::ReadTwice: observe(k, "g_twice[" + t + "](" + value_of(k, 0) + ")"); return;
            case Use::Pair: {
                const std::string name = fresh("t");
                line("let " + name + " = g_pair[" + t + "](" + value_of(k, 0) + ")");
                // Both fields are read because they are two copies of one argument; a route that
                // gets just one of them right is then still caught.
                observe(k, name + ".a");
                observe(k, name + ".b");
                return;
            }
            case Use::ArrayOf: {
                const std::string name = fresh("t");
                line("let " + name + " = g_arr[" + t + "](" + value_of(k, 0) + ")");
                observe(k, name + "[0]");
                observe(k, name + "[1]");
                return;
            }
            case Use::Boxed:
                if (copyable(k)) {
                    const std::string name = fresh("t");
                    line("let " + name + " = g_box[" + t + "](" + value_of(k, 0) + ")");
                    observe(k, name + ".v");
                } else {
                    // A D or a Box[D] is not read out of the box through `.v`; the whole box is
                    // handed to g_sink. For Box[D] this also instantiates Box with another Box as
                    // its argument.
                    line("emit(g_sink[Box[" + t + "]](g_box[" + t + "](" + value_of(k, 0) + ")))");
                }
                return;
            case Use::OptionLocal: line("emit(g_opt[" + t + "](" + value_of(k, 0) + "))"); return;
            case Use::ResultLocal: line("emit(g_res[" + t + "](" + value_of(k, 0) + "))"); return;
            case Use::MaybeLocal: line("emit(g_maybe[" + t + "](" + value_of(k, 0) + "))"); return;
            case Use::OptionParam:
                line("emit(g_optp[" + t + "](Option[" + t + "].Some(" + value_of(k, 0) + ")))");
                return;
            case Use::OptionReassigned:
                // Two separate values: the first is overwritten by the second inside g_optre. For
                // a kind with a drop function both keys are expected to be released once, the
                // first by the overwriting.
                line("emit(g_optre[" + t + "](" + value_of(k, 0) + ", " + value_of(k, 1) + "))");
                return;
            case Use::Equal: {
                // The same value twice, or two values.
                if (copyable(k) && random_.chance(50)) {
                    const std::string name = fresh("q");
                    line("let " + name + ": " + t + " = " + value_of(k, 0));
                    line("emit(g_same[" + t + "](" + name + ", " + name + "))");
                } else {
                    line("emit(g_same[" + t + "](" + value_of(k, 0) + ", " + value_of(k, 1) + "))");
                }
                return;
            }
            case Use::Reassign: observe(k, "g_pick[" + t + "](" + value_of(k, 0) + ", " + value_of(k, 1) + ")"); return;
            case Use::MatchTwice:
                // The option is made with Some, so the arm that reads its binding twice runs, and
                // the second value is the default that the other arm would return.
                observe(k, "g_mt[" + t + "](Maybe[" + t + "].Some(" + value_of(k, 0) + "), " + value_of(k, 1) + ")");
                return;
            case Use::Sink: line("emit(g_sink[" + t + "](" + value_of(k, 0) + "))"); return;
            default: return;
        }
    }

    // --- statements ---

    void let_statement() {
        // Kinds 8 and 9 declare a str and a float, which only engine-only units may use.
        const int kind = random_.below(unit_.native ? 8 : 10);
        const std::string name = fresh("v");
        switch (kind) {
            case 0: case 1: case 2: {
                // A local never assigned may be read through `*(borrow x)`; native code does not
                // initialise a local whose address is taken from a call's result.
                no_calls_ = kind == 2 && unit_.native;
                Ex e = tame(i64_expr(Pos::Init, 2));
                // Has to be cleared right after this one initialiser, or the rest of the unit
                // would be written without calls.
                no_calls_ = false;
                line("let " + name + ": i64 = " + e.text);
                // Pushed after the initialiser has been written, so a local cannot appear in its
                // own definition. Kind 2 is entered as not assignable, which is what fixed_ints
                // looks for.
                scope_.push_back({name, Ty::I64, e.bound, kind != 2});
                return;
            }
            case 3:
                line("let " + name + ": bool = " + bool_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::Bool, 1, true});
                return;
            case 4:
                line("let " + name + ": P = " + p_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::P, 0, true});
                return;
            case 5:
                line("let " + name + ": array[i64, 3] = " + arr_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::Arr, 0, true});
                return;
            case 6:
                line("let " + name + ": E = " + e_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::E, 0, true});
                return;
            case 7: {
                count(Form::Construct, Pos::Init);
                // The remainder keeps the key below 1000 in magnitude, so the line its release
                // writes cannot be taken for that of a tracked key, which starts at 7001000.
                line("let " + name + " = D(k=" + tame(i64_expr(Pos::Field, 1)).text + " % 1000)");
                scope_.push_back({name, Ty::D, 0, false});
                return;
            }
            case 8:
                line("let " + name + ": str = " + str_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::Str, 0, false});
                return;
            default:
                line("let " + name + ": float = " + f64_expr(Pos::Init, 2));
                scope_.push_back({name, Ty::F64, 0, false});
                return;
        }
    }

    void assign_statement() {
        switch (random_.below(5)) {
            case 0: {
                auto ints = locals_of(Ty::I64, true);
                // Each case that needs a local of a certain type falls back to declaring a new
                // one, so a statement is written in any case and the next assignment has more to
                // choose from.
                if (ints.empty()) return let_statement();
                const Local* l = pick(ints);
                count(Form::Local, Pos::AssignLhs);
                Ex e = tame(i64_expr(Pos::AssignRhs, 2));
                line(l->name + " = " + e.text);
                // The larger of the two bounds is kept because the assignment may stand in a
                // branch: after `if c: v = e` the local can hold the old value or the new one.
                for (Local& s : scope_)
                    if (s.name == l->name) s.bound = std::max(s.bound, e.bound);
                return;
            }
            case 1: {
                auto ps = locals_of(Ty::P, true);
                if (ps.empty()) return let_statement();
                count(Form::Field, Pos::AssignLhs);
                line(pick(ps)->name + (random_.chance(50) ? ".x" : ".y") + " = " + tame(i64_expr(Pos::AssignRhs, 2)).text);
                return;
            }
            case 2: {
                auto as = locals_of(Ty::Arr, true);
                if (as.empty()) return let_statement();
                count(Form::Element, Pos::AssignLhs);
                line(pick(as)->name + "[" + index_expr(2) + "] = " + tame(i64_expr(Pos::AssignRhs, 2)).text);
                return;
            }
            case 3: {
                count(Form::Global, Pos::AssignLhs);
                line(gm_ + " = " + tame(i64_expr(Pos::AssignRhs, 2)).text);
                return;
            }
            default: {
                auto bs = locals_of(Ty::Bool, true);
                if (bs.empty()) return let_statement();
                count(Form::Local, Pos::AssignLhs);
                line(pick(bs)->name + " = " + bool_expr(Pos::AssignRhs, 2));
                return;
            }
        }
    }

    void output_statement() {
        if (!unit_.native && random_.chance(40)) {
            switch (random_.below(3)) {
                case 0: line("print(" + str_expr(Pos::Print, 2) + ")"); return;
                case 1: line("print(" + f64_expr(Pos::Print, 2) + ")"); return;
                // `print` takes any value and so does not tell the literal which type to have;
                // hence the plain form.
                default: line("print(" + bool_expr(Pos::Print, 2) + ", " + tame(i64_expr(Pos::Print, 2, true)).text + ")"); return;
            }
        }
        emit_i64();
    }

    void block(int depth, int statements) {
        // Locals declared in the block are cut off again at the end, as they are not visible after
        // it. Changes to the bounds of outer locals survive, because those entries lie below the
        // mark.
        const std::size_t mark = scope_.size();
        ++indent_;
        for (int i = 0; i < statements; ++i) statement(depth);
        if (statements == 0) emit_i64();
        --indent_;
        scope_.resize(mark);
    }

    void if_statement(int depth) {
        // The former value is restored at the end, not simply set to true, since this statement
        // may itself stand inside another branch or in a helper.
        const bool was = tracking_;
        tracking_ = false;
        line("if " + bool_expr(Pos::Condition, 2) + ":");
        block(depth - 1, 1 + random_.below(2));
        if (random_.chance(50)) {
            line("else:");
            block(depth - 1, 1 + random_.below(2));
        }
        tracking_ = was;
    }

    void while_statement(int depth) {
        const bool was = tracking_;
        tracking_ = false;
        const std::string w = fresh("w");
        // The counter is not entered in scope_, so no generated assignment can reset it and the
        // loop ends after at most three passes whatever the second half of its condition gives.
        line("let " + w + ": i64 = 0");
        count(Form::Logic, Pos::Condition);
        line("while (" + w + " < " + n(random_.between(1, 3)) + ") & " + bool_expr(Pos::Operand, 1) + ":");
        ++indent_;
        // Written as the first line of the body, ahead of the generated statements. block() raises
        // the indentation itself, so it is raised here for this one line only.
        line(w + " = " + w + " + 1");
        --indent_;
        block(depth - 1, 1 + random_.below(2));
        tracking_ = was;
    }

    void match_statement(int depth) {
        const bool was = tracking_;
        tracking_ = false;
        const int kind = random_.below(3);
        // Writes the body of one arm. The bound names are visible for this arm only and not
        // assignable. The `case` lines carry four spaces of their own, so the caller raises the
        // indentation once and the lambda once more.
        const auto arm = [&](const std::vector<std::string>& bound) {
            const std::size_t mark = scope_.size();
            for (const std::string& b : bound) scope_.push_back({b, Ty::I64, 100003, false});
            ++indent_;
            line("emit(" + tame(i64_expr(Pos::Arm, 2)).text + ")");
            if (depth > 1 && random_.chance(30)) statement(depth - 1);
            --indent_;
            scope_.resize(mark);
        };
        if (kind == 0) {
            line("match " + e_expr(Pos::Scrutinee, 2) + ":");
            const std::string a = fresh("m"), b = fresh("m"), c = fresh("m");
            line("    case E.A(" + a + "):");
            ++indent_; arm({a}); --indent_;
            line("    case E.B(" + b + ", " + c + "):");
            ++indent_; arm({b, c}); --indent_;
            line("    case E.N():");
            ++indent_; arm({}); --indent_;
        } else if (kind == 1) {
            line("match " + opt_expr(Pos::Scrutinee, 2) + ":");
            const std::string a = fresh("m");
            line("    case Option.Some(" + a + "):");
            ++indent_; arm({a}); --indent_;
            line("    case _:");
            ++indent_; arm({}); --indent_;
        } else {
            line("match " + res_expr(Pos::Scrutinee, 2) + ":");
            const std::string a = fresh("m"), b = fresh("m");
            line("    case Result.Ok(" + a + "):");
            ++indent_; arm({a}); --indent_;
            line("    case Result.Err(" + b + "):");
            ++indent_;
            // The error payload is an i32, so it is written here with a cast and not offered to
            // the arm as an i64 name.
            line("    emit(" + b + " as i64)");
            --indent_;
            ++indent_; arm({}); --indent_;
        }
        tracking_ = was;
    }

    // A deferred block reading a copy it borrows (the copy is not used again, so nothing else
    // conflicts with the borrow held until the function ends).
    void defer_statement() {
        auto ints = locals_of(Ty::I64);
        std::string captures;
        captured_.clear();
        if (!ints.empty()) {
            // The copy stays out of scope_, so no later statement can read or assign it.
            const std::string copy = fresh("d");
            line("let " + copy + ": i64 = " + pick(ints)->name);
            captures = "borrow " + copy;
            captured_.push_back(copy);
        }
        line("defer [" + captures + "]:");
        ++indent_;
        // While this is above zero, expressions keep to captured names, globals and calls that
        // need no local, and `?` is not written. Both this counter and captured_ must be put back
        // before the next ordinary statement.
        ++closure_depth_;
        line("emit(" + tame(i64_expr(Pos::Defer, 2)).text + ")");
        --closure_depth_;
        --indent_;
        captured_.clear();
    }

    void closure_statement() {
        auto ints = locals_of(Ty::I64);
        const std::string c = fresh("c");
        std::string captures;
        captured_.clear();
        // A local read through `*(borrow x)` stays borrowed for the checker: it is not moved.
        std::erase_if(ints, [&](const Local* l) { return borrowed_names_.contains(l->name); });
        if (!ints.empty() && random_.chance(70)) {
            const Local* l = pick(ints);
            captures = "move " + l->name;
            captured_.push_back(l->name);
        }
        const std::string y = fresh("y");
        // The parameter is listed with the captured names, so the body has a local to read even
        // when the capture list is empty.
        captured_.push_back(y);
        line("let " + c + " = fn [" + captures + "](" + y + ": i64) -> i64:");
        ++indent_;
        ++closure_depth_;
        line("return " + tame(i64_expr(Pos::Closure, 2)).text);
        --closure_depth_;
        --indent_;
        captured_.clear();
        // Entered after the body, so a closure does not call itself, and called straight away so
        // that its body runs at least once.
        scope_.push_back({c, Ty::Closure, 0, false});
        line("emit(" + c + "(" + tame(i64_expr(Pos::Arg, 1)).text + "))");
    }

    void fn_pointer_statement() {
        const std::string f = fresh("f");
        line("let " + f + ": fn(i64) -> i64 = " + (random_.chance(50) ? "inc" : "dbl"));
        scope_.push_back({f, Ty::FnPtr, 0, false});
    }

    void shadowing_statement() {
        // Where no helper is left or the form is excluded, a plain output takes the place of this
        // statement.
        if (helpers_.empty() || ex_.form_out(Form::ShadowedCall, Pos::Init)) return emit_i64();
        // A local named like a function: the function stays callable beside it.
        const std::string h = pick(helpers_);
        count(Form::ShadowedCall, Pos::Init);
        // The name on the right is still the function, the one on the left the new local.
        line("let " + h + " = " + h + "(" + tame(i64_expr(Pos::Arg, 1)).text + ", " + tame(i64_expr(Pos::Arg, 1)).text + ")");
        count(Form::ShadowedCall, Pos::Print);
        // In `f(f % 1000, e) + f` the first name has to resolve to the function, and the other two
        // to the local.
        line("emit(" + h + "(" + h + " % 1000, " + tame(i64_expr(Pos::Arg, 1)).text + ") + " + h + ")");
        shadowed_.insert(h);
        // Taken off the list for the rest of the unit, so each helper is shadowed at most once and
        // later calls are drawn from the others.
        std::erase(helpers_, h);
    }

    // A store whose place and value both have effects: `seen` writes its argument, in the index
    // and in the value. The value is evaluated first, then the place; a `?` in the index that
    // leaves the function does so after the value's output.
    void effect_store_statement() {
        auto arrays = locals_of(Ty::Arr, true);
        std::string target;
        if (arrays.empty()) {
            target = fresh("v");
            line("let " + target + ": array[i64, 3] = " + arr_expr(Pos::Init, 1));
            scope_.push_back({target, Ty::Arr, 0, true});
        } else {
            target = pick(arrays)->name;
        }
        // The two ranges do not meet, so the output shows which side was evaluated first. With 10
        // in the index and 150 in the value, the lines are 150 and then 10; and since 10 is a
        // multiple of 5, `small` then leaves the function before the store.
        const std::int64_t place_mark = random_.between(1, 60);
        const std::int64_t value_mark = random_.between(100, 199);
        std::string index;
        if (in_result_ && !no_calls_ && allowed(Form::TryResult, Pos::Index) && random_.chance(50)) {
            // `small` fails on a multiple of 5: the store is left with the value already evaluated.
            count(Form::TryResult, Pos::Index);
            index = "small(seen(" + n(place_mark) + "))?";
        } else {
            index = "(seen(" + n(place_mark) + ") % 3 + 3) % 3";
        }
        // Counted for both ways of writing the index, because `seen` is called in each.
        count(Form::CallPlain, Pos::Index);
        count(Form::Element, Pos::AssignLhs);
        count(Form::CallPlain, Pos::AssignRhs);
        std::string value = "seen(" + n(value_mark) + ")";
        if (random_.chance(40)) value = "(" + value + " + " + tame(i64_expr(Pos::Operand, 1)).text + ")";
        line(target + "[" + index + "] = " + value);
        // arr_sum gives the elements the weights 1, 2 and 3, so a store into the wrong element
        // generally changes this line.
        line("emit(arr_sum(" + target + "))");
    }

    // Copies keep their value: a struct or an array copied and the copy written, a struct given
    // to a function that changes its parameter.
    void copy_statement() {
        const bool was = tracking_;
        const std::string a = fresh("v"), b = fresh("v");
        switch (random_.below(3)) {
            case 0:
                line("let " + a + ": P = " + p_expr(Pos::Init, 2));
                count(Form::Local, Pos::Init);
                line("let " + b + " = " + a);
                count(Form::Field, Pos::AssignLhs);
                line(b + ".x = " + tame(i64_expr(Pos::AssignRhs, 1)).text);
                // The original has a weight of its own so that a write reaching it through the
                // copy shows. With a.x = 2 and b.x set to 5 the line is 19; if both names shared
                // one struct it would be 40.
                line("emit(" + a + ".x * 7 + " + b + ".x)");
                scope_.push_back({a, Ty::P, 0, true});
                break;
            case 1:
                line("let " + a + ": array[i64, 3] = " + arr_expr(Pos::Init, 2));
                count(Form::Local, Pos::Init);
                line("let " + b + " = " + a);
                count(Form::Element, Pos::AssignLhs);
                // Only the copy is written; the next line outputs both arrays, the original times
                // 3.
                line(b + "[" + index_expr(1) + "] = " + tame(i64_expr(Pos::AssignRhs, 1)).text);
                line("emit(arr_sum(" + a + ") * 3 + arr_sum(" + b + "))");
                scope_.push_back({a, Ty::Arr, 0, true});
                break;
            default:
                line("let " + a + ": P = " + p_expr(Pos::Init, 2));
                count(Form::CallPlain, Pos::Init);
                // `shifted` assigns to its parameter, so this checks that the caller's struct is
                // left alone.
                line("let " + b + " = shifted(" + a + ", " + tame(i64_expr(Pos::Arg, 1)).text + ")");
                line("emit(p_sum(" + a + ") * 5 + p_sum(" + b + "))");
                scope_.push_back({b, Ty::P, 0, true});
                break;
        }
        tracking_ = was;
    }

    // `match borrow mut` writes through its bindings into the matched local.
    void match_borrow_mut_statement() {
        const std::string s = fresh("s");
        // The matched local is not put in scope_, so nothing else reads it while its payload is
        // borrowed.
        line("let " + s + ": E = " + e_expr(Pos::Init, 2));
        const std::string a = fresh("m"), b = fresh("m"), c = fresh("m");
        count(Form::Local, Pos::Scrutinee);
        line("match borrow mut " + s + ":");
        line("    case E.A(" + a + "):");
        count(Form::BorrowDeref, Pos::AssignLhs);
        line("        *" + a + " = (*" + a + " + " + tame(i64_expr(Pos::Operand, 1)).text + ") % 100003");
        line("    case E.B(" + b + ", " + c + "):");
        // Reads both bindings and writes one. From E.B(3, 4) the first payload becomes (4 * 2 + 3)
        // % 100003 = 11, and the e_val after the match then gives 11 * 3 - 4 = 29.
        line("        *" + b + " = (*" + c + " * 2 + *" + b + ") % 100003");
        line("    case E.N():");
        line("        emit(3)");
        line("emit(e_val(" + s + "))");
    }

    // A loop whose body holds a deferred block and leaves early by `continue` and `break`.
    void loop_with_cleanups(int depth) {
        const bool was = tracking_;
        tracking_ = false;
        const std::string w = fresh("w");
        line("let " + w + ": i64 = 0");
        line("while " + w + " < " + n(random_.between(2, 4)) + ":");
        ++indent_;
        // Must come before the `continue` below: a pass that skipped the increment would repeat
        // with the same counter forever.
        line(w + " = " + w + " + 1");
        // Stands before both early exits, so a pass that leaves by `continue` or `break` has
        // already met the deferred block.
        line("defer [borrow " + w + "]:");
        line("    emit(" + w + " + 1000)");
        line("if " + w + " == " + n(random_.between(1, 3)) + ":");
        line("    continue");
        line("if " + bool_expr(Pos::Condition, 1) + ":");
        line("    break");
        --indent_;
        block(depth - 1, 1);
        tracking_ = was;
    }

    // An integer operator whose operands mix a legacy `int` with a narrow type, its result filling
    // a narrow slot (u8, u16, i32) or an `int` slot: the operator computes at its slot's type, and
    // each operand of another kind is converted to that type as a cast converts it. The operands
    // are locals of known values; the generator computes the result and the unit writes it after
    // a mark (see Unit::modelled).
    enum class Width { U8, U16, I32, Int };
    static const char* width_name(Width w) {
        switch (w) {
            case Width::U8: return "u8";
            case Width::U16: return "u16";
            case Width::I32: return "i32";
            default: return "int";
        }
    }
    // `v` converted to `w` as `as` converts it (a narrower `int` keeps its value).
    static std::int64_t converted(std::int64_t v, Width w) {
        switch (w) {
            // 300 becomes 44 and -1 becomes 255.
            case Width::U8: return v & 0xFF;
            case Width::U16: return v & 0xFFFF;
            // Through the unsigned type, so the value is reduced modulo 2^32 first and then read
            // as signed: 3000000000 becomes -1294967296.
            case Width::I32: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            default: return v;
        }
    }
    // `a op b` computed at `w` (both already of `w`); the operands are chosen so that nothing
    // divides by zero, overflows `int` or divides the smallest i32 by -1.
    static std::int64_t computed(std::int64_t a, char op, std::int64_t b, Width w) {
        // The operation is done in 64 bits and wrapped once at the end. For a u8 slot, 200 + 100
        // is 300 and comes out as 44. Even the largest i32 operands used here, 1000000000 each,
        // have a product that fits in 64 bits.
        std::int64_t r = 0;
        switch (op) {
            case '+': r = a + b; break;
            case '-': r = a - b; break;
            case '*': r = a * b; break;
            case '/': r = a / b; break;
            case '%': r = a % b; break;
            case '&': r = a & b; break;
            case '|': r = a | b; break;
            case '^': r = a ^ b; break;
            // Shifted as unsigned because the left operand may be negative.
            case '<': r = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b); break;
            default: r = a >> b; break;
        }
        return converted(r, w);
    }

    void mixed_width_statement() {
        // Both list entries cover all positions, so asking about Init answers for the whole
        // statement.
        const bool narrow_out = ex_.form_out(Form::IntInNarrow, Pos::Init);
        const bool int_out = ex_.form_out(Form::NarrowInInt, Pos::Init);
        if (narrow_out && int_out) return;
        // If one direction is excluded the other is used; if both are open, four in ten go into an
        // `int` slot.
        const bool into_int = narrow_out || (!int_out && mix_.chance(40));
        const Form form = into_int ? Form::NarrowInInt : Form::IntInNarrow;
        static constexpr Width kNarrow[] = {Width::U8, Width::U16, Width::I32};
        const Width narrow = kNarrow[mix_.below(3)];
        const Width slot = into_int ? Width::Int : narrow;
        // Which operand is the `int` (into a narrow slot) or the narrow one (into `int`); the
        // other is either kind.
        const int mixed = mix_.below(3);  // 0: left, 1: right, 2: both
        // `other` is the slot's own type and `special` the one that needs converting. For a u8
        // slot with the draw 0 the left operand is an `int` and the right a u8; with 2 both are
        // `int`.
        const Width other = into_int ? Width::Int : narrow;
        const Width special = into_int ? narrow : Width::Int;
        const Width left_width = mixed != 1 ? special : other;
        const Width right_width = mixed != 0 ? special : other;
        static constexpr char kOps[] = {'+', '-', '*', '/', '%', '&', '|', '^', '<', '>'};
        const char op = kOps[mix_.below(10)];
        // Values: a legacy `int` headed for a narrow slot takes values beyond it; everything in an
        // `int` slot stays small enough that no product leaves 32 bits.
        const auto value_of_width = [&](Width w) -> std::int64_t {
            // The largest product is 40000 * 40000 = 1600000000, below the 2147483647 that 32 bits
            // hold, so the result is the same whether `int` is computed in 32 bits or more.
            if (into_int) {
                switch (w) {
                    case Width::U8: return mix_.between(0, 255);
                    case Width::U16: return mix_.between(0, 40000);
                    default: return mix_.between(-40000, 40000);
                }
            }
            switch (w) {
                case Width::U8: return mix_.between(0, 255);
                case Width::U16: return mix_.between(0, 65535);
                case Width::I32: return mix_.between(-1000000000, 1000000000);
                default: return mix_.between(-3000000, 3000000);
            }
        };
        const std::int64_t a = value_of_width(left_width);
        std::int64_t b = value_of_width(right_width);
        if (op == '<' || op == '>') {
            // A count of 0 to 7 once converted; an `int` count for a narrow slot lies beyond it.
            const std::int64_t count = mix_.between(0, 7);
            b = count;
            // Adding a multiple of 256 leaves the converted count unchanged: 5 + 256 * 3 = 773 is
            // 5 as a u8. A route that shifts by the unconverted count gives another result.
            if (right_width == Width::Int && slot == Width::U8) b = count + 256 * mix_.between(0, 40);
            if (right_width == Width::Int && slot == Width::U16) b = count + 65536 * mix_.between(0, 10);
        }
        // The test is on the converted divisor, since that is what divides: 512 is 0 as a u8, and
        // with 3 added it becomes 515, which is 3.
        if ((op == '/' || op == '%') && converted(b, slot) == 0) b += 3;
        // Replaced whatever the left operand is, so the smallest i32 divided by -1 cannot come up.
        if ((op == '/' || op == '%') && slot == Width::I32 && converted(b, slot) == -1) b = 7;
        const std::int64_t expected = computed(converted(a, slot), op, converted(b, slot), slot);
        const std::string x = fresh("x"), y = fresh("x");
        const std::string ops = op == '<' ? " << " : op == '>' ? " >> " : std::string(" ") + op + " ";
        line("let " + x + ": " + width_name(left_width) + " = " + n(a));
        line("let " + y + ": " + width_name(right_width) + " = " + n(b));
        const std::string operation = x + ops + y;
        const std::string type = width_name(slot);
        // The index is taken before the expected value is pushed, so mark i belongs to
        // modelled[i]. The reader takes the line right after the mark as the result, so nothing
        // may be written between the two.
        const std::string mark = "emit(" + n(kModelMark + static_cast<std::int64_t>(unit_.modelled.size())) + ")";
        unit_.modelled.push_back(expected);
        static constexpr Pos kSlots[] = {Pos::Init, Pos::AssignRhs, Pos::Arg, Pos::Return, Pos::Field, Pos::Element};
        // The slot decides the type the operator computes at, so each case below must give `type`
        // explicitly: in an annotation, a parameter, a return type, a field or an element type.
        const Pos pos = kSlots[mix_.below(6)];
        count(form, pos);
        const std::string w = fresh("v");
        switch (pos) {
            case Pos::Init:
                line("let " + w + ": " + type + " = " + operation);
                line(mark);
                line("emit(" + w + " as i64)");
                return;
            case Pos::AssignRhs:
                // Given a value first, so that the operation fills an existing local through an
                // assignment and not an initialiser.
                line("let " + w + ": " + type + " = 1");
                line(w + " = " + operation);
                line(mark);
                line("emit(" + w + " as i64)");
                return;
            case Pos::Arg: {
                line(mark);
                if (mix_.chance(50)) {
                    line("emit(g_id[" + type + "](" + operation + ") as i64)");
                    return;
                }
                const std::string f = fresh("k");
                // Goes to top_ because body_ holds the half-written run function at this point.
                top_ += "fn " + f + "(v: " + type + ") -> i64:\n    return v as i64\n\n";
                line("emit(" + f + "(" + operation + "))");
                return;
            }
            case Pos::Return: {
                const std::string f = fresh("q");
                // The parameters are named like the two locals, so the text of the operation can
                // be used unchanged in the function's `return`.
                top_ += "fn " + f + "(" + x + ": " + width_name(left_width) + ", " + y + ": " + width_name(right_width) +
                        ") -> " + type + ":\n    return " + operation + "\n\n";
                line(mark);
                line("emit(" + f + "(" + x + ", " + y + ") as i64)");
                return;
            }
            case Pos::Field: {
                const std::string s = "U" + std::to_string(number_) + "W" + std::to_string(counter_++);
                top_ += "struct " + s + ":\n    v: " + type + "\n\n";
                line("let " + w + " = " + s + "(v=" + operation + ")");
                line(mark);
                line("emit(" + w + ".v as i64)");
                return;
            }
            default:
                // The second element is a filler; the first is the one read back.
                line("let " + w + ": array[" + type + ", 2] = [" + operation + ", 1]");
                line(mark);
                line("emit(" + w + "[0] as i64)");
                return;
        }
    }

    // `for` over an array (engine-only: native code has no `for`).
    void for_statement(int depth) {
        const bool was = tracking_;
        tracking_ = false;
        const std::string x = fresh("x"), a = fresh("v");
        // The array is not entered in scope_, so the body cannot store into what it iterates over.
        line("let " + a + ": array[i64, 3] = " + arr_expr(Pos::Init, 1));
        count(Form::Local, Pos::Scrutinee);
        line("for " + x + " in " + a + ":");
        scope_.push_back({x, Ty::I64, 100003, false});
        block(depth - 1, 1 + random_.below(2));
        // block() has already cut scope_ back to its own mark, so the last entry here is the loop
        // variable.
        scope_.pop_back();
        tracking_ = was;
    }

    // Draws one statement. Kinds 0 to 8 are simple ones; 9 to 19 are open only above depth 0 and
    // most of them nest, handing on a smaller depth, which ends the recursion. The conditions on
    // tracking_ and in_helper_ are the places where the same statement grammar is narrowed for
    // helpers and for the run function's straight-line path.
    void statement(int depth) {
        if (closure_depth_ == 0 && random_.chance(7)) return effect_store_statement();
        const int kind = random_.below(depth > 0 ? 20 : 9);
        switch (kind) {
            case 16: return copy_statement();
            case 17: return match_borrow_mut_statement();
            case 18: return loop_with_cleanups(depth);
            case 19: if (!unit_.native) return for_statement(depth); return copy_statement();
            case 0: case 1: let_statement(); return;
            case 2: assign_statement(); return;
            case 3: case 4: output_statement(); return;
            // Within this draw a generic use is written only inside nested blocks of the run
            // function. On the straight-line path run_function adds them itself, and helpers have
            // no local to borrow.
            case 5: if (tracking_ || in_helper_) return output_statement(); return generic_use();
            case 6: closure_statement(); return;
            case 7: fn_pointer_statement(); return;
            // Shadowing is kept to the run function; it takes the helper off the list, and a
            // helper body needs the earlier ones for its calls.
            case 8: if (!in_helper_) return shadowing_statement(); return emit_i64();
            case 9: case 10: return if_statement(depth);
            case 11: return while_statement(depth);
            case 12: case 13: return match_statement(depth);
            case 14: return defer_statement();
            default: return output_statement();
        }
    }

    // --- top-level items ---

    void globals() {
        top_ += "static mut " + gm_ + ": i64 = 5\n\n";
        const int count_globals = 1 + random_.below(2);
        for (int i = 0; i < count_globals; ++i) {
            const std::string g = "U" + std::to_string(number_) + "_G" + n(i);
            // Holds for this one expression and makes the writers use constant forms only, and
            // count() file them under the global position.
            in_const_ = true;
            // For a native unit the forms open here have bounds of at most 100003, so tame adds no
            // `%`, which native code would not fold in an initialiser.
            Ex e = tame(i64_expr(Pos::GlobalInit, 2));
            in_const_ = false;
            top_ += "static " + g + ": i64 = " + e.text + "\n\n";
            globals_.push_back(g);
        }
    }

    void comptime_value() {
        comptime_fn_ = prefix_ + "ct";
        const std::int64_t a = random_.between(2, 30), b = random_.between(2, 30);
        // With 4 and 5 the block computes k = 20 and emits a function that returns 23. The `+ 3`
        // appears here and in both texts below and has to stay the same in all of them.
        comptime_value_ = a * b + 3;
        top_ += "comptime {\n    let k = " + n(a) + " * " + n(b) + "\n    emit_source(\"fn " + comptime_fn_ +
                "() -> i64:\\n    return \" + str(k + 3) + \"\\n\")\n}\n\n";
        // Defines the same function with the same value as the block above, without the
        // intermediate `k`, so that it fits on one line.
        unit_.comptime_line = "comptime { emit_source(\"fn " + comptime_fn_ + "() -> i64:\\n    return \" + str(" + n(a) +
                              " * " + n(b) + " + 3) + \"\\n\") }";
    }

    // Clearing the scope keeps the locals of the previous function out of this one, so parameters
    // have to be pushed after this call.
    void begin_function(const std::string& header) {
        body_ += header + "\n";
        indent_ = 1;
        scope_.clear();
    }

    void plain_helper() {
        const std::string name = fresh("f");
        begin_function("fn " + name + "(a: i64, b: i64) -> i64:");
        in_helper_ = true;
        scope_.push_back({"a", Ty::I64, 100003, true});
        scope_.push_back({"b", Ty::I64, 100003, true});
        const int statements = 1 + random_.below(3);
        for (int i = 0; i < statements; ++i) statement(1);
        line("return " + tame(i64_expr(Pos::Return, 2)).text);
        body_ += "\n";
        in_helper_ = false;
        // Added once the body is complete, so a helper can call earlier helpers but not itself,
        // and the generated program has no recursion.
        helpers_.push_back(name);
    }

    // A function returning Result whose body applies `?` wherever an i64, bool or E value stands. It
    // holds a value with a drop function, dropped exactly once whichever way it leaves.
    void result_helper() {
        result_fn_ = fresh("r");
        begin_function("fn " + result_fn_ + "(t: i64, a: i64, b: i64) -> Result[i64, i32]:");
        in_helper_ = true;
        // Opens `?` in the expression writers for this body; it must be cleared before the next
        // function, which may not return Result.
        in_result_ = true;
        // `t` is a tracked key handed in by run_function, so the exactly-once rule is checked over
        // all the ways this function can leave, by an early error as well as by the final
        // `return`.
        line("let h = D(k=t)");
        scope_.push_back({"a", Ty::I64, 100003, true});
        scope_.push_back({"b", Ty::I64, 100003, true});
        scope_.push_back({"h", Ty::D, 0, false});
        const int statements = 2 + random_.below(4);
        for (int i = 0; i < statements; ++i) statement(1);
        count(Form::Construct, Pos::Return);
        line("return Result[i64, i32].Ok(" + tame(i64_expr(Pos::Payload, 2)).text + ")");
        body_ += "\n";
        in_result_ = false;
        in_helper_ = false;
    }

    void option_helper() {
        option_fn_ = fresh("o");
        begin_function("fn " + option_fn_ + "(t: i64, a: i64) -> Option[i64]:");
        in_helper_ = true;
        in_option_ = true;
        // As in result_helper, the key comes from the caller and is tracked, here in a function
        // that returns Option.
        line("let h = D(k=t)");
        scope_.push_back({"a", Ty::I64, 100003, true});
        scope_.push_back({"h", Ty::D, 0, false});
        const int statements = 1 + random_.below(3);
        for (int i = 0; i < statements; ++i) statement(1);
        count(Form::Construct, Pos::Return);
        line("return Option[i64].Some(" + tame(i64_expr(Pos::Payload, 2)).text + ")");
        body_ += "\n";
        in_option_ = false;
        in_helper_ = false;
    }

    // Writes through a `borrow mut` parameter and reads it back through `*`.
    void borrow_helper() {
        borrow_fn_ = fresh("m");
        begin_function("fn " + borrow_fn_ + "(r: borrow mut i64, a: i64):");
        in_helper_ = true;
        // The borrowed parameter is not entered in scope_, as it is no i64 and cannot stand where
        // one is expected.
        scope_.push_back({"a", Ty::I64, 100003, true});
        count(Form::BorrowDeref, Pos::AssignLhs);
        count(Form::BorrowDeref, Pos::Operand);
        // The remainder keeps the caller's cell small after the write.
        line("*r = (*r + " + tame(i64_expr(Pos::Operand, 2)).text + ") % 100003");
        body_ += "\n";
        in_helper_ = false;
    }

    // A nested constant beside a global of the same spelling. It is written into the unit's probe
    // (a program of its own): it either is refused where the constant stands, or reads the nested
    // constant, never the global.
    void nested_const() {
        const std::string name = prefix_ + "nv";
        // The ranges do not overlap, so the value that is written tells which of the two
        // declarations was read.
        const std::int64_t outer = random_.between(1, 40), inner = random_.between(41, 90);
        const std::string function = fresh("nc");
        // The declaration sits on a line of its own starting with `    const `; the run finds the
        // permitted places of a refusal by that beginning.
        unit_.probe = "static " + name + ": i64 = " + n(outer) + "\n\nfn " + function + "() -> i64:\n    const " + name +
                      ": i64 = " + n(inner) + "\n    return " + name + "\n\n";
        unit_.probe_call = function + "()";
        unit_.probe_expected = inner;
        count(Form::NestedConst, Pos::Return);
    }

    // Value functions whose bodies end each way a body ends. One that never reaches its end is
    // called from the run function; one that can reach it is kept apart for check to refuse.
    void ending_helpers() {
        static constexpr Ending kClosed[] = {Ending::Return, Ending::IfElse, Ending::Match, Ending::WhileTrue};
        const Ending closed = kClosed[random_.below(4)];
        ending_fn_ = fresh("e");
        // body_ is set aside so that the function, written by the usual means, can be moved to
        // top_. begin_function also resets scope_ and the indentation, so this has to happen while
        // no other function is being written.
        const std::string saved = std::exchange(body_, "");
        ending_body(ending_fn_, closed);
        top_ += body_;
        body_ = saved;
        if (random_.chance(50)) {
            // Six endings can fall through, so this draws 4 + (0 to 5).
            const Ending open = static_cast<Ending>(static_cast<int>(Ending::IfWithoutElse) +
                                                    random_.below(kEndings - static_cast<int>(Ending::IfWithoutElse)));
            unit_.refused_end_name = fresh("z");
            const std::string kept = std::exchange(body_, "");
            ending_body(unit_.refused_end_name, open);
            // The text starts with the function's header, so its first line is where check is
            // expected to report it.
            unit_.refused_end = body_;
            body_ = kept;
        }
    }

    // One value function `name(n: i64) -> i64` ending as `ending` says; its value depends on `n`.
    void ending_body(const std::string& name, Ending ending) {
        ++unit_.coverage.endings[static_cast<int>(ending)];
        begin_function("fn " + name + "(n: i64) -> i64:");
        const std::int64_t c = random_.between(1, 9);
        // Brings any argument into 0 to 6, negative ones included: for -3 the remainder is -3,
        // plus 7 is 4. The loops below rely on this small range.
        line("let t: i64 = (n % 7 + 7) % 7");
        const auto emit_line = [&] { line("emit(t + " + n(c) + ")"); };
        switch (ending) {
            case Ending::Return:
                line("return t * " + n(c) + " + 1");
                break;
            case Ending::IfElse:
                // The threshold lies between 0 and 4, so t = 0 takes the `else` and t = 6 the
                // first branch, whatever constant was drawn.
                line("if t > " + n(c % 5) + ":");
                if (random_.chance(50)) {
                    line("    if t > 5:");
                    line("        return t * 3");
                    line("    else:");
                    line("        return t + 40");
                } else {
                    line("    return t * 2");
                }
                line("else:");
                line("    return t - " + n(c));
                break;
            case Ending::Match:
            // Both endings share this text and differ in one arm, which either returns or writes a
            // line and falls out of the match.
            case Ending::ArmFalls: {
                line("let e: E = E.B(t, " + n(c) + ")");
                line("if t < 2:");
                line("    e = E.A(t)");
                line("match e:");
                line("    case E.A(a):");
                line("        return a + 100");
                if (random_.chance(50)) {
                    line("    case E.B(b, d):");
                    if (ending == Ending::ArmFalls) line("        emit(b - d)");
                    else line("        return b * 10 + d");
                    // The value is never E.N at run time, as `e` is made with B or A above; the
                    // arm is there so that all variants are covered without a wildcard.
                    line("    case E.N():");
                    line("        return 7");
                } else {
                    line("    case _:");
                    if (ending == Ending::ArmFalls) line("        emit(t + " + n(c) + ")");
                    else line("        return 9");
                }
                break;
            }
            case Ending::WhileTrue:
                line("let i: i64 = 0");
                line("while true:");
                // The counter rises by one per pass and the function returns when it exceeds t, so
                // there are at most seven passes. With t = 3 and a factor of 4 it returns at i = 4
                // with 16.
                line("    i = i + 1");
                if (random_.chance(50)) {
                    // A `break` of an inner loop does not leave this one.
                    line("    while true:");
                    line("        break");
                }
                line("    if i > t:");
                line("        return i * " + n(c));
                break;
            case Ending::IfWithoutElse:
                line("if t > " + n(c % 5) + ":");
                line("    return t * 2");
                break;
            case Ending::BranchFalls:
                line("if t > " + n(c % 5) + ":");
                line("    return t * 2");
                line("else:");
                // The inner `if` has no `else`, so with t at 1 or below control runs off the end
                // of this branch.
                line("    if t > 1:");
                line("        return t");
                break;
            case Ending::LoopBreaks:
                line("while true:");
                line("    if t > " + n(c % 5) + ":");
                line("        return t");
                line("    break");
                break;
            case Ending::LoopCondition:
                // In fact t stays below 100 and the loop returns on its first pass, yet check is
                // expected to refuse the function, because a condition other than a literal `true`
                // may be false.
                line("while t < 100:");
                line("    return t");
                break;
            default:
                emit_line();
                break;
        }
        body_ += "\n";
    }

    void run_function() {
        begin_function("fn " + unit_.run_name + "():");
        // From here values made at the top level of this function get tracked keys. That is sound
        // because the function writes no `return` and has no `?`, so each of these statements runs
        // once; nested blocks switch tracking off.
        tracking_ = true;
        // Declared first, as a generic use of the borrow kind may follow at any later point.
        borrowed_ = fresh("b");
        line("let " + borrowed_ + ": i64 = " + n(random_.between(1, 99)));
        // Values for every helper, tracked drops included.
        for (const std::string& g : globals_) {
            count(Form::Global, Pos::Print);
            line("emit(" + g + ")");
        }
        const int statements = 4 + random_.below(8);
        for (int i = 0; i < statements; ++i) {
            statement(2);
            if (random_.chance(35)) generic_use();
            // Drawn from the second stream, so the choice whether to write one takes nothing from
            // the stream of the other statements.
            if (mix_.chance(20)) mixed_width_statement();
        }
        if (!result_fn_.empty()) {
            count(Form::CallPlain, Pos::Arg);
            // The key is registered here, on the straight-line path, while the value that carries
            // it is made and dropped inside the helper.
            line("emit(res_val(" + result_fn_ + "(" + n(track()) + ", " + tame(i64_expr(Pos::Arg, 1)).text + ", " +
                 tame(i64_expr(Pos::Arg, 1)).text + ")))");
        }
        if (!option_fn_.empty()) {
            count(Form::CallPlain, Pos::Arg);
            line("emit(opt_val(" + option_fn_ + "(" + n(track()) + ", " + tame(i64_expr(Pos::Arg, 1)).text + ")))");
        }
        count(Form::CallPlain, Pos::Arg);
        line("emit(" + ending_fn_ + "(" + tame(i64_expr(Pos::Arg, 1)).text + "))");
        {
            const std::string cell = fresh("v");
            // Native code does not initialise a local whose address is taken from a call's
            // result; it is given its value by an assignment.
            line("let " + cell + ": i64 = 0");
            line(cell + " = " + tame(i64_expr(Pos::AssignRhs, 1)).text);
            line(borrow_fn_ + "(borrow mut " + cell + ", " + tame(i64_expr(Pos::Arg, 1)).text + ")");
            // Reads the cell back after the call, so the write through the `borrow mut` parameter
            // becomes visible in the output.
            line("emit(" + cell + ")");
        }
        // Stands last because it declares a local with the name of the generic helper, which is
        // then in the way of further uses of that name.
        type_param_uses();
        body_ += "\n";
        tracking_ = false;
    }

    // A generic function whose type parameter is spelled like one of the shared types (P, D or E):
    // inside it the name means the parameter, never the type, so `size_of` measures the argument.
    void type_param_helper() {
        type_param_fn_ = fresh("tp");
        type_param_ = pick(std::vector<std::string>{"P", "D", "E"});
        begin_function("fn " + type_param_fn_ + "[" + type_param_ + "](x: " + type_param_ + ", n: i64) -> i64:");
        line("let y: " + type_param_ + " = x");
        // With n = 5 the result is 15 plus the size of the argument's type. If the name were taken
        // for the shared struct P, the size would be that of two i64 fields for every argument.
        line("return n * 3 + (size_of(" + type_param_ + ") as i64)");
        body_ += "\n";
    }

    // Calls of that function with arguments of several sizes, and a local spelled like it: a local
    // that holds no function or closure is passed over by a generic call of its spelling.
    void type_param_uses() {
        struct Argument { const char* type; const char* value; };
        // Scalars of different sizes, none of which has the size of P, so taking the name for that
        // type would show in the result.
        static constexpr Argument kArguments[] = {{"i64", "5"}, {"i32", "6"}, {"u8", "7"}, {"bool", "true"}};
        const Argument& a = kArguments[random_.below(4)];
        count(Form::TypeParamLikeType, Pos::Print);
        line("emit(" + type_param_fn_ + "[" + a.type + "](" + a.value + ", " + tame(i64_expr(Pos::Arg, 1)).text + "))");
        count(Form::LocalLikeGeneric, Pos::Init);
        line("let " + type_param_fn_ + ": i64 = " + tame(i64_expr(Pos::Init, 1)).text);
        const Argument& b = kArguments[random_.below(4)];
        count(Form::LocalLikeGeneric, Pos::Print);
        // In `f[T](v, f) + f` the call with type arguments has to find the generic function, while
        // the two bare names read the i64 local declared just above.
        line("emit(" + type_param_fn_ + "[" + b.type + "](" + b.value + ", " + type_param_fn_ + ") + " + type_param_fn_ + ")");
    }

    Random random_;
    // The mixed-width statements draw from their own stream, so the rest of a unit is the same
    // with them or without them.
    Random mix_;
    int number_;
    Exclusions ex_;
    Unit unit_;
    std::string prefix_;
    std::string gm_;  // the unit's own global that it assigns
    // Items that must precede the functions of body_: globals, the comptime block, the closed
    // ending function, and the small functions and structs of the mixed-width statements.
    std::string top_;
    // The function being written, after those already finished; line() appends to it.
    std::string body_;
    // In levels of four spaces, not in characters.
    int indent_ = 0;
    int counter_ = 0;
    // Ordered by nesting, innermost last, so a block or an arm restores it by cutting it back to
    // its former length.
    std::vector<Local> scope_;
    // The names a closure or deferred body may read; empty while ordinary statements are written.
    std::vector<std::string> captured_;
    // Plain helpers that are finished and not yet shadowed, hence callable by name.
    std::vector<std::string> helpers_;
    std::vector<std::string> globals_;
    std::set<std::string> shadowed_;
    std::set<std::string> borrowed_names_;
    std::string borrowed_;
    // Filled by the function that writes each helper. run_function tests result_fn_ and option_fn_
    // for being empty before it writes their calls.
    std::string result_fn_, option_fn_, borrow_fn_, comptime_fn_, ending_fn_;
    std::string type_param_fn_, type_param_;
    std::int64_t comptime_value_ = 0;
    int closure_depth_ = 0;
    int untracked_ = 0;
    // Mode switches read by the shared writers. Each is set around the text it applies to and put
    // back afterwards; one left set would narrow or open the choices for the remainder of the
    // unit.
    bool in_const_ = false, no_calls_ = false, in_result_ = false, in_option_ = false, in_helper_ = false, tracking_ = false;
};

}  // namespace quarn_test::typed_generator
