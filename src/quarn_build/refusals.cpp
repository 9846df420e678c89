/*
 * Holds a constant table of refused constructs and hands it out as a read-only span. Each row
 * pairs a diagnostic code and its reason with the source forms that lead to it, and often with a
 * nearby form that builds. The code here only stores the rows: it neither detects a construct nor
 * raises a diagnostic, so a reason worded differently elsewhere would no longer match its row.
 */
#include "quarn_build/refusals.hpp"

namespace quarn_native::modern_native {
namespace {

// Most rows share one code, so the reason is what tells them apart, and a lookup by code alone
// would be ambiguous. The fields are filled by position: code, reason, forms. Adjacent string
// literals join into one field with nothing between them, so each piece that continues needs its
// own trailing space; a comma dropped between two fields would merge them. The order matters too:
// the last row's forms say only "the same" and depend on the row before it.
constexpr NativeRefusal kRefusals[] = {
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent non-scalar HIR expression",
     "`print(x)` and every other call of the hosted library: native code has no hosted output"},
    {"E_LAYOUT_UNAVAILABLE", "open or hosted compatibility type has no native object layout",
     "a local, parameter or static of a list or another hosted container: `let xs: list[int] = [1]`"},
    {"E_LEGACY_TEXT", "formatted strings retain legacy str semantics and are hosted-only",
     "a string literal with an interpolation: `\"n is {n}\"`"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent aggregate HIR expression",
     "a static struct or array used whole as a value: `let c = ORIGIN`, `sum(ORIGIN)`, `let t = TABLE`, and a "
     "`match` of a static enum in every mode: `match S:`, `match borrow S:`, `match borrow mut S:`; its fields "
     "and elements (`ORIGIN.x`, `TABLE[1]`) and `borrow ORIGIN` build"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent aggregate call result layout",
     "a `let` of a scalar call result into a local whose address the function takes: `let b = gid(5)`, then "
     "`borrow b`; declared first (`let b: i32 = 0`, then `b = gid(5)`) it builds. A pointer result read through "
     "(`let n = first()`, then `n.val`) builds"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent non-scalar static initializer",
     "a `static` or `const` whose initializer is not a literal, `null`, a constant or a cast of one: "
     "`const K: i64 = 2 + 3`, `static S: i32 = 40 + 2`"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent length of non-view value",
     "`len(xs)` of an array or of a borrowed array (`len(borrow xs)`); `len` of a slice or a text view builds"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent aggregate/place control flow",
     "a `for` loop, `for x in xs:` (loop with `while` and an index)"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent closure environment that outlives its loop iteration",
     "a closure with captures made in a loop body and moved to a local, parameter or array element declared outside "
     "the loop, itself or captured by another closure: `keep = c` after `let c = fn[move n]() -> i64:` in the loop "
     "body, or `keep = fn[move c]() -> i64:`. A closure expression stored straight into the outer local in the "
     "loop (`keep = fn[move n]() -> i64:`), a move after the loop and a closure without captures build"},
    {"E_NATIVE_MIR_UNSUPPORTED", "native MIR does not yet represent closure that owns values held by a field, an element or a payload",
     "a closure that can own what it captured by `move` of a type with a drop (or a closure it captured by move), "
     "moved into a struct literal's field, an enum payload, an array literal's element or stored into a field or "
     "element: `Keeper(run=c)`, `k.run = c`, `[c]` after `let c = fn[move r]() -> i64:`, or `Keeper(run=c)` of a "
     "parameter `c` when some closure of its type owns such values. Callbacks without captures, with captures by "
     "borrow or of values without a drop build there"},
    {"E_NATIVE_MIR_UNSUPPORTED", "QUARN64 selector does not yet support stack native call arguments",
     "x86-64 targets: a call that needs more than six registers, one for each scalar argument, one more for a "
     "struct or enum result and one more for a closure's environment: `sum7(1, 2, 3, 4, 5, 6, 7)`, "
     "`corner(1, 2, 3, 4, 5, 6)` returning a struct"},
    {"E_NATIVE_MIR_UNSUPPORTED", "QUARN32 selector does not yet support explicit float, which requires the x86_64 SSE2 selector",
     "i686 targets: a value of type `f32` or `f64`: `keep(RATIO)` of a `static mut RATIO: f64`"},
    {"E_NATIVE_MIR_UNSUPPORTED", "QUARN32 selector does not yet support aggregate zero larger than 4096 bytes",
     "i686 targets: a struct or array literal of more than 4096 bytes"},
    {"E_NATIVE_MIR_UNSUPPORTED", "QUARN64 selector does not yet support aggregate zero larger than 4096 bytes",
     "x86-64 targets: the same"},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed. The array and the
// literals its views point to have static storage, so callers may keep the span or a row's views
// for the whole run.
std::span<const NativeRefusal> native_refusals() { return kRefusals; }

}  // namespace quarn_native::modern_native
