// Programs whose meaning once depended on the route: each runs on the tree interpreter, the VM
// and as an x86_64-quarn-linux executable built at O0 and O1, and every route must write the same
// values, or every route must refuse the program with the same diagnostic. One table per
// behaviour: generic code instantiated with scalars and with aggregates, calls of a function whose
// spelling a local shares, constants and statics declared inside a block, static initialisers
// with bit casts, the order of a store's value and place, value functions that can reach their
// end, and a legacy `int` taken as a narrower integer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

// A program body defining `run_all`, which writes values through `emit`, and the lines it must
// write.
struct Case {
    const char* name;
    const char* body;
    const char* expected;
};

std::string engine_program(const std::string& body) { return body + "\n" + kEngineEmit + "run_all()\n"; }
std::string native_program(const std::string& body) {
    return body + "\n" + kNativeEmit + "pub fn main() -> i32:\n    run_all()\n    return 0\n";
}

void expect_same_values_on_every_route(const std::vector<Case>& cases, const char* dir_name) {
    const fs::path dir = quarn_test::fresh_temp_dir(dir_name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path engine_source = dir / (std::string(c.name) + "_engine.qrn");
        const fs::path native_source = dir / (std::string(c.name) + "_native.qrn");
        std::ofstream(engine_source) << engine_program(c.body);
        std::ofstream(native_source) << native_program(c.body);
        for (const bool vm : {false, true}) {
            const Outcome engine = run_engine(engine_source, vm);
            EXPECT_EQ(engine.failure, "") << (vm ? "vm" : "tree");
            EXPECT_EQ(engine.out, c.expected) << (vm ? "vm" : "tree");
        }
        for (const int level : {0, 1}) {
            const Outcome native = run_native(native_source, dir, level);
            EXPECT_EQ(native.failure, "") << "native O" << level;
            EXPECT_EQ(native.out, c.expected) << "native O" << level;
        }
    }
    fs::remove_all(dir);
}

// The text a person reads, without the colours of a terminal.
std::string without_colours(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A program `check` refuses, and the diagnostic: its code and message, and where it points.
struct Refused {
    const char* name;
    const char* body;
    const char* code;
    const char* message;
    const char* position;  // "line:column"
};

// `check`, both engines and the native build refuse the program with the diagnostic, and nothing
// runs.
void expect_refused_on_every_route(const std::vector<Refused>& cases, const char* dir_name) {
    const fs::path dir = quarn_test::fresh_temp_dir(dir_name);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path engine_source = dir / (std::string(c.name) + ".qrn");
        const fs::path native_source = dir / (std::string(c.name) + "_native.qrn");
        std::ofstream(engine_source) << engine_program(c.body);
        std::ofstream(native_source) << native_program(c.body);
        const fs::path image = dir / (std::string(c.name) + "_image");
        struct Route {
            const char* what;
            std::vector<std::string> args;
            const char* program;
            fs::path source;
        };
        const std::vector<Route> routes = {
            {"check", {"check", engine_source.string()}, "quarn", engine_source},
            {"tree", {"run", engine_source.string()}, "quarn", engine_source},
            {"vm", {"run", "--vm", engine_source.string()}, "quarn", engine_source},
            {"native",
             {"build", native_source.string(), "--target", "x86_64-quarn-linux", "--emit", "elf", "-o", image.string()},
             "quarnc",
             native_source},
        };
        for (const Route& route : routes) {
            const auto result = quarn_test::run_quarn(route.args, {}, std::nullopt, {}, route.program);
            const std::string err = without_colours(result.err.bytes);
            EXPECT_TRUE(result.status.exited && result.status.code != 0) << route.what << ": " << result.status.text();
            EXPECT_EQ(result.out.bytes, "") << route.what;
            // The engines draw the diagnostic with its source line; the build writes one line.
            const std::vector<std::string> wanted =
                route.program == std::string("quarnc")
                    ? std::vector<std::string>{route.source.filename().string() + ": " + c.code + " at " + c.position +
                                               ": " + c.message}
                    : std::vector<std::string>{std::string(c.code) + ": " + c.message,
                                               route.source.filename().string() + ":" + c.position};
            for (const std::string& text : wanted) {
                EXPECT_NE(err.find(text), std::string::npos) << route.what << ":\n" << err;
            }
            EXPECT_FALSE(fs::exists(image)) << route.what;
        }
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Generic code instantiated with a scalar runs as the same code written for that scalar:
// reassigned locals, equality and accumulators.

TEST(OneMeaningOnEveryRoute, GenericCodeOverScalarsRunsAsItsPlainTwin) {
    const std::vector<Case> cases = {
        {"reassigned_local", R"(fn pick[T](x: T, y: T) -> T:
    let z = x
    z = y
    return z

fn run_all():
    emit(pick[i64](1, 2))
    emit(pick[i32](7, 0 - 3) as i64)
    emit(pick[u8](250, 9) as i64)
)",
         "2\n-3\n9\n"},
        {"equality_on_scalars", R"(fn same[T](x: T, y: T) -> i64:
    if x == y:
        return 1
    return 0

fn differ[T](x: T, y: T) -> i64:
    if x != y:
        return 1
    return 0

fn run_all():
    emit(same[i64](3, 3))
    emit(same[i64](3, 4))
    emit(same[bool](true, true))
    emit(differ[u8](200, 200))
    emit(differ[i32](1, 2))
)",
         "1\n0\n1\n0\n1\n"},
    };
    expect_same_values_on_every_route(cases, "quarn_one_meaning_generic");
}

// `==` and `!=` in generic code mean what they mean in plain code: an instantiation with a type
// they are not defined for is refused with plain code's error, at the call that instantiates it,
// also when the type reaches the comparison through another generic function.
TEST(OneMeaningOnEveryRoute, GenericEqualityOnAnAggregateIsRefusedAsInPlainCode) {
    const std::vector<Refused> cases = {
        {"plain_struct", R"(struct P:
    x: i64
    y: i64

fn run_all():
    let a = P(x=1, y=2)
    let b = P(x=1, y=2)
    if a == b:
        emit(1)
)",
         "E_BINARY_TYPE", "operator `==` is not defined for P", "8:10"},
        {"generic_struct", R"(struct P:
    x: i64
    y: i64

fn same[T](x: T, y: T) -> i64:
    if x == y:
        return 1
    return 0

fn run_all():
    emit(same[P](P(x=1, y=2), P(x=1, y=2)))
)",
         "E_BINARY_TYPE", "operator `==` is not defined for P", "11:11"},
        {"generic_enum_not_equal", R"(enum Sh:
    A(i64)
    N

fn differ[T](x: T, y: T) -> i64:
    if x != y:
        return 1
    return 0

fn run_all():
    emit(differ[Sh](Sh.A(1), Sh.N()))
)",
         "E_BINARY_TYPE", "operator `!=` is not defined for Sh", "11:11"},
        {"generic_array", R"(fn same[T](x: T, y: T) -> i64:
    if x == y:
        return 1
    return 0

fn run_all():
    let a: array[i64, 2] = [1, 2]
    emit(same[array[i64, 2]](a, a))
)",
         "E_BINARY_TYPE", "operator `==` is not defined for array", "8:11"},
        {"through_another_generic", R"(struct P:
    x: i64

fn same[T](x: T, y: T) -> i64:
    if x == y:
        return 1
    return 0

fn twice_same[T](x: T, y: T) -> i64:
    return same[T](x, y) + same[T](y, x)

fn run_all():
    emit(twice_same[i64](1, 1))
    emit(twice_same[P](P(x=1), P(x=1)))
)",
         "E_BINARY_TYPE", "operator `==` is not defined for P", "14:11"},
    };
    expect_refused_on_every_route(cases, "quarn_one_meaning_equality");
}

// ---------------------------------------------------------------------------------------------
// A call names the function of its spelling unless a local of that spelling holds something
// callable: a local of another type (a parameter, a `let`, a loop variable, a match binding) is
// passed over, and a closure or a function value takes the call.

TEST(OneMeaningOnEveryRoute, ALocalNamedLikeAFunctionHidesItOnlyWhenCallable) {
    const std::vector<Case> cases = {
        {"let_of_the_result", R"(fn total(n: i64) -> i64:
    return n * 2 + 1

fn run_all():
    let a: i64 = 1
    let b: i64 = 3
    let total = total(a)
    emit(total)
    emit(total(b))
)",
         "3\n7\n"},
        {"annotated_let_as_argument", R"(fn g0(n: i64) -> i64:
    return n + 100

fn use_it() -> i64:
    let g0: i64 = 5
    return g0(g0)

fn run_all():
    emit(use_it())
)",
         "105\n"},
        {"parameter", R"(fn step(n: i64) -> i64:
    return n * 10

fn by_param(step: i64) -> i64:
    return step(step + 1)

fn run_all():
    emit(by_param(4))
)",
         "50\n"},
        {"match_binding", R"(fn grow(n: i64) -> i64:
    return n + 1000

fn opened(o: Option[i64]) -> i64:
    match o:
        case Option.Some(grow):
            return grow(grow)
        case _:
            return 0

fn run_all():
    emit(opened(Option[i64].Some(7)))
)",
         "1007\n"},
        {"closure_takes_the_call", R"(fn twice(n: i64) -> i64:
    return n * 2

fn by_closure() -> i64:
    let k: i64 = 3
    let twice = fn [move k](n: i64) -> i64:
        return n + k
    return twice(10)

fn by_function_value() -> i64:
    let other: fn(i64) -> i64 = twice
    let twice: fn(i64) -> i64 = negate
    return twice(5) + other(5)

fn negate(n: i64) -> i64:
    return 0 - n

fn run_all():
    emit(by_closure())
    emit(by_function_value())
    emit(twice(4))
)",
         "13\n5\n8\n"},
    };
    expect_same_values_on_every_route(cases, "quarn_one_meaning_shadowing");
}

// ---------------------------------------------------------------------------------------------
// A constant or static inside a block is refused as nested functions and types are, rather than
// passed over for what its name means outside.

TEST(OneMeaningOnEveryRoute, AConstantOrStaticInsideABlockIsRefused) {
    const std::vector<Refused> cases = {
        {"const_in_function", R"(static v: i64 = 7

fn nested() -> i64:
    const v: i64 = 9
    return v

fn run_all():
    emit(nested())
)",
         "E_NESTED_DECLARATION", "constant and static declarations are module-level only", "4:6"},
        {"static_in_branch", R"(static W: i64 = 1

fn run_all():
    if W > 0:
        static W: i64 = 2
        emit(W)
)",
         "E_NESTED_DECLARATION", "constant and static declarations are module-level only", "5:10"},
        {"const_in_closure", R"(fn run_all():
    let f = fn []() -> i64:
        const K: i64 = 4
        return K
    emit(f())
)",
         "E_NESTED_DECLARATION", "constant and static declarations are module-level only", "3:10"},
    };
    expect_refused_on_every_route(cases, "quarn_one_meaning_nested");
}

// ---------------------------------------------------------------------------------------------
// A static or global initialiser means what the same expression means in a function, bit casts
// between integers of one size included.

TEST(OneMeaningOnEveryRoute, StaticInitialisersWithBitCastsMeanWhatFunctionsCompute) {
    const std::vector<Case> cases = {
        {"bit_cast_chains", R"(static B: i64 = 255 as u8 as! i8 as i64
static C: i64 = 65535 as u16 as! i16 as i64
static D: i64 = 200 as u8 as! i8 as i64
static E: i64 = 65535 as i16 as! u16 as i64
static F: i32 = 4294967295 as u32 as! i32
static G: u8 = 255 as i8 as! u8
let GI: u16 = 65535 as i8 as! u8 as u16

fn computed() -> i64:
    let b = 255 as u8 as! i8 as i64
    let c = 65535 as u16 as! i16 as i64
    let gi: u16 = 65535 as i8 as! u8 as u16
    return b * 1000000 + c * 1000 + gi as i64

fn run_all():
    emit(B)
    emit(C)
    emit(D)
    emit(E)
    emit(F as i64)
    emit(G as i64)
    emit(GI as i64)
    emit(B * 1000000 + C * 1000 + GI as i64)
    emit(computed())
)",
         "-1\n-1\n-56\n65535\n-1\n255\n255\n-1000745\n-1000745\n"},
    };
    expect_same_values_on_every_route(cases, "quarn_one_meaning_statics");
}

// ---------------------------------------------------------------------------------------------
// A store evaluates its value before its place on every route: `note` writes its argument, so the
// value's call comes first; a `?` in the index that leaves the function does so after the value
// was evaluated; an aggregate value is stored as it was when evaluated, even when the index's call
// then changes its source through a borrow.

TEST(OneMeaningOnEveryRoute, AStoreEvaluatesItsValueBeforeItsPlace) {
    const std::vector<Case> cases = {
        {"index_call", R"(fn note(n: i64) -> i64:
    emit(n)
    return n

fn idx() -> i64:
    return note(1) - 1

fn run_all():
    let xs: array[i64, 3] = [0, 0, 0]
    xs[idx()] = note(2)
    emit(xs[0])
)",
         "2\n1\n2\n"},
        {"failing_try_in_index", R"(fn note(n: i64) -> i64:
    emit(n)
    return n

fn pick(n: i64) -> Result[i64, i64]:
    note(1)
    if n > 2:
        return Result[i64, i64].Err(n)
    return Result[i64, i64].Ok(n)

fn store(n: i64) -> Result[i64, i64]:
    let xs: array[i64, 3] = [0, 0, 0]
    xs[pick(n)?] = note(2)
    return Result[i64, i64].Ok(xs[n])

fn run_all():
    match store(5):
        case Result.Ok(v):
            emit(v)
        case Result.Err(e):
            emit(1000 + e)
    match store(1):
        case Result.Ok(v):
            emit(v)
        case Result.Err(e):
            emit(1000 + e)
)",
         "2\n1\n1005\n2\n1\n2\n"},
        {"field_of_element_and_global", R"(struct P:
    x: i64
    y: i64

static mut GS: array[i64, 2] = [0, 0]

fn note(n: i64) -> i64:
    emit(n)
    return n

fn run_all():
    let ps: array[P, 2] = [P(x=1, y=2), P(x=3, y=4)]
    ps[note(1)].y = note(2)
    GS[note(0)] = note(3)
    emit(ps[1].y * 10 + GS[0])
)",
         "2\n1\n3\n0\n23\n"},
        {"aggregate_value", R"(struct P:
    x: i64
    y: i64

fn note(n: i64) -> i64:
    emit(n)
    return n

fn bump(r: borrow mut P) -> i64:
    r.x = 99
    return note(0)

fn run_all():
    let ps: array[P, 2] = [P(x=1, y=2), P(x=3, y=4)]
    ps[note(1)] = P(x=note(5), y=note(6))
    let q = P(x=7, y=8)
    ps[bump(borrow mut q)] = q
    emit(ps[0].x * 1000 + ps[1].x * 100 + ps[1].y * 10 + q.x)
)",
         "5\n6\n1\n0\n7659\n"},
    };
    expect_same_values_on_every_route(cases, "quarn_one_meaning_store_order");
}

// ---------------------------------------------------------------------------------------------
// A value function (or closure) whose body can reach its end without `return` is refused at the
// function, naming it, on every route, rather than giving its caller no value.

TEST(OneMeaningOnEveryRoute, AValueFunctionThatCanReachItsEndIsRefused) {
    const std::vector<Refused> cases = {
        {"if_without_else", R"(fn sign(x: i32) -> i32:
    if x > 0:
        return 1

fn run_all():
    emit((sign(-4) + 10) as i64)
)",
         "E_MISSING_RETURN", "function `sign` can reach the end of its body without returning a value", "1:2"},
        {"loop_left_by_break", R"(fn first(n: i64) -> i64:
    while true:
        if n > 3:
            return n
        break

fn run_all():
    emit(first(2))
)",
         "E_MISSING_RETURN", "function `first` can reach the end of its body without returning a value", "1:2"},
        {"arm_that_ends", R"(fn kind(o: Option[i64]) -> i64:
    match o:
        case Option.Some(v):
            return v
        case _:
            emit(0)

fn run_all():
    emit(kind(Option[i64].None()))
)",
         "E_MISSING_RETURN", "function `kind` can reach the end of its body without returning a value", "1:2"},
        {"closure", R"(fn run_all():
    let c = fn [](x: i64) -> i64:
        if x > 0:
            return x
    emit(c(1))
)",
         "E_MISSING_RETURN", "closure can reach the end of its body without returning a value", "2:14"},
    };
    expect_refused_on_every_route(cases, "quarn_one_meaning_function_end");
}

// ---------------------------------------------------------------------------------------------
// A legacy `int` taken where a u8 (or a u16, an i32) is expected is converted there as a cast
// converts it: a u8 never holds 300, whether the int is an argument (of generic code or not), an
// initialiser, a returned value or a field.

TEST(OneMeaningOnEveryRoute, ALegacyIntTakenAsANarrowerIntegerIsConverted) {
    const std::vector<Case> cases = {
        {"generic_argument", R"(fn g[T](x: T) -> T:
    return x

fn run_all():
    let a: int = 300
    let b: u8 = g[u8](a)
    emit(b as i64)
    if b == 44:
        emit(1)
)",
         "44\n1\n"},
        {"every_boundary", R"(struct B:
    v: u16

fn narrow(x: u8) -> u8:
    return x

fn back(x: int) -> u8:
    return x

fn run_all():
    let a: int = 300
    let d: u8 = a
    let big: int = 70300
    let f = B(v=big)
    emit(narrow(a) as i64)
    emit(d as i64)
    emit(back(a) as i64)
    emit(f.v as i64)
)",
         "44\n44\n44\n4764\n"},
    };
    expect_same_values_on_every_route(cases, "quarn_one_meaning_int_to_narrow");
}

}  // namespace
