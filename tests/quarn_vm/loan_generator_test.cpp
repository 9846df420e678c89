// Seeded generator of programs that view an owner and then reach the owner by another access
// while the view may still be used. Its oracle is the loan rule itself, not the agreement of two
// routes: every view makes a loan on the place it points at, whatever route made it; the loan is
// live while a value carrying it may still be used (the implicit uses at a scope's end included:
// a holder's drop function, a `defer` that captured the holder); a shared loan conflicts with a
// write, a move and a drop of an overlapping place (the place, a part of it, a whole holding it).
//
// A cell of the generator is an access and the route that made the view. The accesses: an
// assignment of the owner's binding (the view of all of it, or of a field or element of it); a
// store into a part of the viewed place; a store over the field or element that is the viewed
// place; `borrow mut` and a write through it, or handed to a generic setter; a move into a call;
// the drop at a scope's end, read by the drop function of a holder (a local, or the earlier
// parameter of a function) or by a `defer` that captured the holder; a `defer [move]`; a call of
// a closure that captured the owner by `borrow mut`; a store to a static. The routes: a direct
// `borrow`, a call's result, a generic call, a struct field, an `Option` payload, a binding of a
// borrowing `match`, a closure's capture, a `for` item, a slice, a view of a static. Each case
// writes two programs:
// - the view is used after the access: `check` must refuse it, with the access's code
//   (E_ASSIGN_WHILE_BORROWED for assignments and stores, E_BORROW_CONFLICT for `borrow mut` and
//   the call of a closure with a `borrow mut` capture, E_MOVE_WHILE_BORROWED for a move and a
//   `defer [move]`, E_BORROW_ESCAPE for a drop at a scope's end under a holder that outlives the
//   owner), on the access's line (for a drop at a scope's end, a line where the view was made or
//   stored into the holder), in a message that names the owner in backticks. A few other
//   findings are the same rule's: E_CAPTURE_CONFLICT where the closure's `borrow mut` capture or
//   the `defer [move]` is made, E_CLOSURE_ESCAPE for a closure holder, and E_ASSIGN_WHILE_BORROWED
//   naming the holder when a `defer` captured the holder before the view was stored into it;
// - its sound twin, the view not used after the access (read before it, in the same block or in a
//   block that ends before it; for a drop at a scope's end, the holder declared after the owner):
//   it must be accepted and print the values the generator wrote down with the program (the
//   view's value, then what the access left in the owner) on the tree interpreter, the VM and
//   native x86-64 code at O0 and O1. The twins of a run are gathered into one program, so native
//   code is built twice per run; the forms native code generation does not represent yet (a `for`
//   loop, a `let` of a struct literal with a struct or enum field, a closure or a slice held by a
//   field, a static `Option` matched whole) run on the engines only.
//
// A cell the language cannot express is left out and shown empty in the coverage table;
// `empty_because` says why for each.
//
// QUARN_LOAN_GEN_SEED and QUARN_LOAN_GEN_COUNT choose the seed and the number of cases (two
// programs each); every seed is fixed, so a failure names a program that can be written out
// again. QUARN_LOAN_GEN_WRITE=<dir> writes every program of the run there, named by case and cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/hir_support.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

enum class Access { Assign, StorePart, StoreWhole, BorrowMut, Move, ScopeEndDrop, DeferMove, ClosureMut, StoreStatic };
enum class Route { Direct, Call, Generic, Field, Payload, MatchBorrow, Capture, ForItem, Slice, Static };

constexpr Access kAccesses[] = {Access::Assign,       Access::StorePart, Access::StoreWhole,
                                Access::BorrowMut,    Access::Move,      Access::ScopeEndDrop,
                                Access::DeferMove,    Access::ClosureMut, Access::StoreStatic};
constexpr Route kRoutes[] = {Route::Direct,      Route::Call,    Route::Generic, Route::Field, Route::Payload,
                             Route::MatchBorrow, Route::Capture, Route::ForItem, Route::Slice, Route::Static};

const char* name_of(Access a) {
    constexpr const char* names[] = {"assign", "store-part", "store-whole", "borrow-mut", "move",
                                     "scope-end-drop", "defer-move", "closure-mut", "store-static"};
    return names[static_cast<int>(a)];
}
const char* name_of(Route r) {
    constexpr const char* names[] = {"direct", "call", "generic", "field", "payload",
                                     "match-borrow", "capture", "for-item", "slice", "static"};
    return names[static_cast<int>(r)];
}

// Why a cell has no program, or nullptr when it has.
const char* empty_because(Route r, Access a) {
    // The view of a static is the `static` route; every other route reaches a static too.
    if (r == Route::Direct && a == Access::StoreStatic) return "a direct `borrow` of a static is the static route";
    if (r == Route::Static) {
        switch (a) {
            case Access::Assign: return "an assignment to a static is the store-to-a-static column";
            case Access::Move:
            case Access::DeferMove: return "a static is never moved";
            case Access::ScopeEndDrop: return "a static is never dropped";
            case Access::ClosureMut: return "a closure names a static, it does not capture it";
            default: return nullptr;
        }
    }
    if (r == Route::Capture && a == Access::StoreStatic) return "a closure names a static, it does not capture it";
    // A payload is reached only through a match: it has no place expression of its own to store into.
    if (r == Route::MatchBorrow && a == Access::StorePart) return "an `Option` payload has no place to store into";
    return nullptr;
}

// Types and helpers every program shares; `emit` comes from the route's own text. A `Box` that is
// dropped reads -1, so a view that outlives its owner shows it.
const char* const kPrelude = R"(struct Box:
    v: i64

drop fn drop_box(b: borrow mut Box):
    b.v = 0 - 1

struct Cell:
    b: Box

struct Slot:
    o: Option[Box]

struct Holder:
    r: borrow Box

struct Peek:
    r: borrow Box

drop fn peek_drop(p: borrow mut Peek):
    emit(p.r.v)

struct PeekH:
    h: Holder

drop fn peekh_drop(p: borrow mut PeekH):
    emit(p.h.r.v)

struct PeekQ:
    q: Option[borrow Box]

drop fn peekq_drop(p: borrow mut PeekQ):
    emit(opt_v(p.q))

struct PeekK:
    k: closure() -> i64

drop fn peekk_drop(p: borrow mut PeekK):
    emit(p.k())

struct PeekS:
    s: slice[Box]

drop fn peeks_drop(p: borrow mut PeekS):
    emit(p.s[0].v)

fn idb(b: borrow Box) -> borrow Box:
    return b

fn gid[T](x: T) -> T:
    return x

fn setg[T](p: borrow mut T, x: T):
    *p = x

fn consume(b: Box) -> i64:
    return b.v

fn consume_arr(a: array[Box, 1]) -> i64:
    return a[0].v

fn take_o(o: Option[Box]) -> i64:
    match o:
        case Option.Some(p):
            return p.v
        case _:
            return 0 - 7

fn opt_v(q: Option[borrow Box]) -> i64:
    match q:
        case Option.Some(r):
            return r.v
        case _:
            return 0 - 7

fn payload_v(o: borrow Option[Box]) -> i64:
    match borrow *o:
        case Option.Some(p):
            return p.v
        case _:
            return 0 - 7

fn mk_cell(v: i64) -> Cell:
    return Cell(b=Box(v=v))

fn mk_slot(v: i64) -> Slot:
    return Slot(o=Option[Box].Some(Box(v=v)))

)";

std::string pad(int indent) { return std::string(static_cast<std::size_t>(indent), ' '); }

// What reads the holder of a view when its scope ends: its drop function (the holder a local, or
// a parameter), or a `defer` that captured it.
enum class Reader { DropFn, Params, Defer };

// One case: a cell, the form of its twin and reader, and the values it stores.
struct Case {
    int n = 0;
    Access access = Access::Assign;
    Route route = Route::Direct;
    bool scoped = false;       // the twin reads the view in a block that ends before the access
    Reader reader = Reader::DropFn;  // what reads a holder at its scope's end
    bool part = false;          // an assignment replaces a whole that holds the viewed place
    bool through_call = false;  // a `borrow mut` is handed to a call
    int x = 0, y = 0, z = 0;    // the owner's value, the value the access stores, a bystander's

    std::string cell() const { return std::string(name_of(access)) + " x " + name_of(route); }
    std::string s() const { return std::to_string(n); }
};

// What kind of value owns the viewed place.
enum class Kind { Box, Option, Array };

// The owner of a case: its root binding (or static), the viewed place inside it, and how it is
// declared.
struct Owner {
    Kind kind = Kind::Box;
    bool is_static = false;
    std::string root, place;
    std::string decl;  // a `let` in the case's function, or a top-level `static mut`

    // A new value of the root: of the viewed place, or of the field or element that holds it.
    std::string make_root(int v) const {
        if (place == root) return make(v);
        switch (kind) {
            case Kind::Box: return "mk_cell(" + std::to_string(v) + ")";
            case Kind::Option: return "mk_slot(" + std::to_string(v) + ")";
            case Kind::Array: return "[" + make(v) + "]";
        }
        return make(v);
    }
    // A new value of the viewed place.
    std::string make(int v) const {
        const std::string b = "Box(v=" + std::to_string(v) + ")";
        switch (kind) {
            case Kind::Box: return b;
            case Kind::Option: return "Option[Box].Some(" + b + ")";
            case Kind::Array: return "[" + b + "]";
        }
        return b;
    }
    // The viewed place's value read from an expression of its type.
    static std::string value(Kind k, const std::string& e) {
        switch (k) {
            case Kind::Box: return e + ".v";
            case Kind::Option: return "payload_v(borrow " + e + ")";
            case Kind::Array: return e + "[0].v";
        }
        return e;
    }
    std::string value() const { return value(kind, place); }
};

Owner owner_of(const Case& c) {
    Owner o;
    o.kind = c.route == Route::MatchBorrow ? Kind::Option : c.route == Route::Slice ? Kind::Array : Kind::Box;
    o.is_static = c.route == Route::Static || c.access == Access::StoreStatic;
    // The view is of a field or element of the root.
    const bool whole = c.access == Access::StoreWhole || (c.access == Access::Assign && c.part);
    const std::string x = std::to_string(c.x);
    // Only the static route views a field of a static; the other routes view a static whole.
    if (o.is_static) {
        const std::string prefix = "static mut ";
        switch (o.kind) {
            case Kind::Box:
                o.root = (whole ? "GC_" : "G_") + c.s();
                o.place = whole ? o.root + ".b" : o.root;
                o.decl = prefix + o.root + (whole ? ": Cell = Cell(b=Box(v=" + x + "))" : ": Box = Box(v=" + x + ")");
                break;
            case Kind::Option:
                o.root = "GO_" + c.s();
                o.place = o.root;
                o.decl = prefix + o.root + ": Option[Box] = Option[Box].Some(Box(v=" + x + "))";
                break;
            case Kind::Array:
                o.root = "GA_" + c.s();
                o.place = o.root;
                o.decl = prefix + o.root + ": array[Box, 1] = [Box(v=" + x + ")]";
                break;
        }
        return o;
    }
    switch (o.kind) {
        case Kind::Box:
            o.root = whole ? "c" : "t";
            o.place = whole ? "c.b" : "t";
            o.decl = whole ? "let c = mk_cell(" + x + ")" : "let t = Box(v=" + x + ")";
            break;
        case Kind::Option:
            o.root = whole ? "s" : "o";
            o.place = whole ? "s.o" : "o";
            o.decl = whole ? "let s = mk_slot(" + x + ")" : "let o = Option[Box].Some(Box(v=" + x + "))";
            break;
        case Kind::Array:
            o.root = whole ? "w" : "arr";
            o.place = whole ? "w[0]" : "arr";
            o.decl = whole ? "let w: array[array[Box, 1], 1] = [[Box(v=" + x + ")]]"
                           : "let arr: array[Box, 1] = [Box(v=" + x + ")]";
            break;
    }
    return o;
}

// One written program: its text (the case's items), and what the oracle expects of it.
struct Program {
    std::string text;
    std::vector<std::string> expected;  // the twin's printed lines
    std::set<int> lines;                 // the lines (of `text`, from 1) a refusal may be on
    std::map<std::string, std::string> codes;  // the codes a refusal may have, and the name each quotes
    bool native = true;                  // native code generation represents its forms
};

class Writer {
public:
    explicit Writer(const Case& c) : c_(c), o_(owner_of(c)) {}

    Program write(bool used_after) {
        p_ = Program{};
        out_.clear();
        deferred_.clear();
        count_ = 0;
        if (o_.is_static) top(o_.decl);
        // A static `Option` is matched whole, which native code does not represent.
        if (o_.is_static && o_.kind == Kind::Option) p_.native = false;
        if (c_.access == Access::ScopeEndDrop) {
            drop_at_end(used_after);
        } else {
            access_under_view(used_after);
        }
        p_.text = out_ + "\n";
        return p_;
    }

private:
    std::string val(int v) const { return std::to_string(v); }

    void top(const std::string& text) {
        out_ += text + "\n\n";
        count_ += 2;
    }
    int line(int indent, const std::string& text) {
        out_ += pad(indent) + text + "\n";
        return ++count_;
    }
    void emit(int indent, const std::string& e) { line(indent, "emit(" + e + ")"); }

    // Makes the view by the case's route at `at`; returns the expression that reads it.
    std::string view(int at) {
        switch (c_.route) {
            case Route::Field: made_view(at, "let h = Holder(r=", ")", nullptr); return "h.r.v";
            case Route::Payload: made_view(at, "let q = ", "", nullptr); return "opt_v(q)";
            case Route::Capture: made_view(at, "let k2 = ", "", nullptr); return "k2()";
            case Route::Slice: made_view(at, "let sl: slice[Box] = ", "", nullptr); return "sl[0].v";
            case Route::ForItem:
            case Route::MatchBorrow:
                // The item or binding is stored into a holder of the function.
                line(at, "let z = Box(v=" + val(c_.z) + ")");
                line(at, "let r: borrow Box = borrow z");
                made_view(at, "r = ", "", nullptr);
                return "r.v";
            default: made_view(at, "let r = ", "", nullptr); return "r.v";
        }
    }

    // The access at `at`; the lines that make it go to the program's refusal lines, and what the
    // twin prints after it to p_.expected.
    void access(int at) {
        const std::string R = o_.root, P = o_.place, y = val(c_.y);
        const Kind k = o_.kind;
        switch (c_.access) {
            case Access::Assign:
            case Access::StoreStatic:
                // A static array is stored into by its element.
                p_.lines.insert(line(at, k == Kind::Array && o_.is_static ? P + "[0] = Box(v=" + y + ")"
                                                                          : R + " = " + o_.make_root(c_.y)));
                emit(at, o_.value());
                p_.expected.push_back(y);
                break;
            case Access::StorePart:
                p_.lines.insert(line(at, k == Kind::Array ? P + "[0] = Box(v=" + y + ")" : P + ".v = " + y));
                emit(at, o_.value());
                p_.expected.push_back(y);
                break;
            case Access::StoreWhole:
                p_.lines.insert(line(at, P + " = " + o_.make(c_.y)));
                emit(at, o_.value());
                p_.expected.push_back(y);
                break;
            case Access::BorrowMut:
                if (c_.through_call) {
                    // The mutable view is handed to a generic setter that stores a new value.
                    const std::string T = k == Kind::Box ? "Box" : k == Kind::Option ? "Option[Box]" : "array[Box, 1]";
                    p_.lines.insert(line(at, "setg[" + T + "](borrow mut " + R + ", " + o_.make(c_.y) + ")"));
                    emit(at, o_.value());
                } else if (k == Kind::Array) {
                    p_.lines.insert(line(at, "let m: mut_slice[Box] = borrow mut " + R));
                    line(at, "m[0] = Box(v=" + y + ")");
                    emit(at, "m[0].v");
                } else if (k == Kind::Option) {
                    p_.lines.insert(line(at, "let m = borrow mut " + R));
                    line(at, "*m = " + o_.make(c_.y));
                    emit(at, "payload_v(borrow *m)");
                } else {
                    p_.lines.insert(line(at, "let m = borrow mut " + R));
                    line(at, "m.v = " + y);
                    emit(at, "m.v");
                }
                p_.expected.push_back(y);
                break;
            case Access::Move: {
                const char* take = k == Kind::Box ? "consume(" : k == Kind::Option ? "take_o(" : "consume_arr(";
                p_.lines.insert(line(at, "let moved = " + std::string(take) + R + ")"));
                emit(at, "moved");
                p_.expected.push_back(val(c_.x));
                break;
            }
            case Access::DeferMove:
                p_.lines.insert(line(at, "defer [move " + R + "]:"));
                emit(at + 4, o_.value());
                deferred_ = val(c_.x);
                break;
            case Access::ClosureMut: {
                // The capture is made, then the closure called: a refusal may name either line.
                p_.lines.insert(line(at, "let k = fn[borrow mut " + R + "]() -> i64:"));
                if (k == Kind::Array) {
                    line(at + 4, R + "[0] = Box(v=" + y + ")");
                } else if (k == Kind::Option) {
                    line(at + 4, R + " = " + o_.make(c_.y));
                } else {
                    line(at + 4, R + ".v = " + y);
                }
                line(at + 4, "return " + o_.value());
                p_.lines.insert(line(at, "let got = k()"));
                emit(at, "got");
                p_.expected.push_back(y);
                break;
            }
            case Access::ScopeEndDrop: break;
        }
    }

    // The view is made, read, and the owner reached by the access; the refused program reads the
    // view once more after it. The twin reads it in the same block before the access, or in a
    // block of its own that ends before the access.
    void access_under_view(bool used_after) {
        for (const char* code : codes_of(c_.access)) p_.codes[code] = o_.root;
        line(0, "fn case_" + c_.s() + "():");
        if (!o_.is_static) line(4, o_.decl);
        const bool scoped = !used_after && c_.scoped;
        int at = 4;
        if (scoped) {
            line(4, "if true:");
            at = 8;
        }
        const std::string read = view(at);
        emit(at, read);
        p_.expected.push_back(val(c_.x));
        access(4);
        if (used_after) emit(4, read);
        if (!deferred_.empty()) p_.expected.push_back(deferred_);
        out_ += "\n";
        ++count_;
    }

    // A holder of a view of the bystander `z` (or `za`), into which the case's view is stored.
    struct Holder {
        std::string root, type, decl;  // its name, its type when it is a parameter, and its `let`
        std::string reader;            // what a `defer` prints of it
        std::string store;             // what a view is stored by, followed by the view
        bool native = true;
    };

    // The holder of the case's route. A drop function reads a holder of a struct type with one;
    // native code does not represent a `let` of a struct literal with a struct or enum field, nor a
    // closure or a slice held by a field.
    Holder holder() const {
        const bool drop_fn = c_.reader != Reader::Defer;
        switch (c_.route) {
            case Route::Field:
                if (drop_fn) return Holder{"p", "PeekH", "let p = PeekH(h=Holder(r=borrow z))", "", "p.h.r = ", false};
                return Holder{"h", "Holder", "let h = Holder(r=borrow z)", "h.r.v", "h.r = "};
            case Route::Payload:
                if (drop_fn) {
                    const std::string decl = "let p = PeekQ(q=Option[borrow Box].Some(borrow z))";
                    return Holder{"p", "PeekQ", decl, "", "p.q = ", false};
                }
                return Holder{"q", "", "let q = Option[borrow Box].Some(borrow z)", "opt_v(q)", "q = "};
            case Route::Capture: {
                const std::string closure = "fn[borrow z]() -> i64:\n" + pad(8) + "return z.v";
                if (drop_fn) {
                    const std::string decl = "let k0 = " + closure + "\n" + pad(4) + "let p = PeekK(k=k0)";
                    return Holder{"p", "PeekK", decl, "", "p.k = ", false};
                }
                return Holder{"k2", "", "let k2 = " + closure, "k2()", "k2 = "};
            }
            case Route::Slice:
                if (drop_fn) return Holder{"p", "PeekS", "let p = PeekS(s=borrow za)", "", "p.s = ", false};
                return Holder{"sl", "", "let sl: slice[Box] = borrow za", "sl[0].v", "sl = "};
            default:
                if (drop_fn) return Holder{"p", "Peek", "let p = Peek(r=borrow z)", "", "p.r = "};
                return Holder{"r", "", "let r: borrow Box = borrow z", "r.v", "r = "};
        }
    }

    // Writes the view of the owner that the case's route makes, stored by `prefix` and `suffix`
    // around it, at `at`; the lines that make or store it go to `lines`, unless it is null.
    void made_view(int at, const std::string& prefix, const std::string& suffix, std::set<int>* lines) {
        const std::string P = o_.place;
        const auto mark = [&](int n) {
            if (lines != nullptr) lines->insert(n);
        };
        const auto store = [&](int indent, const std::string& v) { mark(line(indent, prefix + v + suffix)); };
        switch (c_.route) {
            case Route::Direct:
            case Route::Field:
            case Route::Slice:
            case Route::Static: store(at, "borrow " + P); break;
            case Route::Call: store(at, "idb(borrow " + P + ")"); break;
            case Route::Generic: store(at, "gid[borrow Box](borrow " + P + ")"); break;
            case Route::Payload: store(at, "Option[borrow Box].Some(borrow " + P + ")"); break;
            case Route::Capture:
                store(at, "fn[borrow " + o_.root + "]() -> i64:");
                line(at + 4, "return " + o_.value());
                break;
            case Route::ForItem:
                mark(line(at, "let vs: array[borrow Box, 1] = [borrow " + P + "]"));
                mark(line(at, "for x in vs:"));
                store(at + 4, "x");
                p_.native = false;  // native code has no `for` loops
                break;
            case Route::MatchBorrow:
                mark(line(at, "match borrow " + P + ":"));
                mark(line(at + 4, "case Option.Some(e):"));
                store(at + 8, "e");
                line(at + 4, "case _:");
                emit(at + 8, "0 - 9");
                break;
        }
    }

    // The view is stored into a holder that a drop function or a `defer` reads when the holder's
    // scope ends. The refused program declares the holder (and the `defer`) before the owner, or
    // takes the holder as the earlier parameter, so the owner is dropped first; the twin declares
    // the owner first.
    void drop_at_end(bool used_after) {
        p_.codes["E_BORROW_ESCAPE"] = o_.root;
        // A closure that outlives what it captured has a code of its own.
        if (c_.route == Route::Capture) p_.codes["E_CLOSURE_ESCAPE"] = o_.root;
        const Holder h = holder();
        if (!h.native) p_.native = false;
        const std::string bystander = o_.kind == Kind::Array ? "let za: array[Box, 1] = [Box(v=" + val(c_.z) + ")]"
                                                             : "let z = Box(v=" + val(c_.z) + ")";
        p_.expected.push_back(val(c_.x));
        if (c_.reader == Reader::Params) {
            // The owner and the holder are parameters of a function of their own.
            const std::string owner_param = o_.root + ": " + (o_.kind == Kind::Option ? "Option[Box]" : "Box");
            const std::string holder_param = h.root + ": " + h.type;
            const auto in_order = [&](const std::string& holder, const std::string& owner) {
                return used_after ? holder + ", " + owner : owner + ", " + holder;
            };
            line(0, "fn keep_" + c_.s() + "(" + in_order(holder_param, owner_param) + "):");
            made_view(4, h.store, "", &p_.lines);
            out_ += "\n";
            ++count_;
            const std::string holder_arg = h.decl.substr(h.decl.find('=') + 2);
            line(0, "fn case_" + c_.s() + "():");
            line(4, bystander);
            line(4, "keep_" + c_.s() + "(" + in_order(holder_arg, o_.make(c_.x)) + ")");
            out_ += "\n";
            ++count_;
            return;
        }
        line(0, "fn case_" + c_.s() + "():");
        if (!used_after) line(4, o_.decl);
        line(4, bystander);
        line(4, h.decl);
        count_ += static_cast<int>(std::count(h.decl.begin(), h.decl.end(), '\n'));
        const auto deferred = [&] {
            line(4, "defer [borrow " + h.root + "]:");
            emit(8, h.reader);
        };
        if (used_after) {
            // The `defer` captured the holder before the view is stored into it: that store
            // writes a borrowed holder, which the rule refuses too.
            if (c_.reader == Reader::Defer) {
                deferred();
                p_.codes["E_ASSIGN_WHILE_BORROWED"] = h.root;
            }
            line(4, o_.decl);
        }
        made_view(4, h.store, "", &p_.lines);
        if (!used_after && c_.reader == Reader::Defer) deferred();
        out_ += "\n";
        ++count_;
    }

    static std::vector<const char*> codes_of(Access a) {
        switch (a) {
            case Access::Assign:
            case Access::StorePart:
            case Access::StoreWhole:
            case Access::StoreStatic: return {"E_ASSIGN_WHILE_BORROWED"};
            // A closure's `borrow mut` capture of a viewed owner is refused where it is made with
            // the code of capture conflicts, or where the closure is called.
            case Access::ClosureMut: return {"E_BORROW_CONFLICT", "E_CAPTURE_CONFLICT"};
            case Access::BorrowMut: return {"E_BORROW_CONFLICT"};
            // A `defer [move]` moves the owner into the deferred block, as a `move` capture does.
            case Access::Move: return {"E_MOVE_WHILE_BORROWED"};
            case Access::DeferMove: return {"E_MOVE_WHILE_BORROWED", "E_CAPTURE_CONFLICT"};
            case Access::ScopeEndDrop: return {"E_BORROW_ESCAPE"};
        }
        return {};
    }

    const Case& c_;
    Owner o_;
    Program p_;
    std::string out_;
    std::string deferred_;  // what a `defer [move]` prints when the function ends
    int count_ = 0;
};

// The lines of the prelude, which comes before every case's text.
int prelude_lines() { return static_cast<int>(std::count(kPrelude, kPrelude + std::strlen(kPrelude), '\n')); }

std::string marker(int n) { return "emit(" + std::to_string(kProgramMarker - n) + ")"; }

// The texts of `cases`, one after another, with the entry that runs each after its marker.
std::string program_text(const std::map<int, std::string>& texts, const std::vector<int>& cases, bool native) {
    std::string out = kPrelude;
    for (const int n : cases) out += texts.at(n);
    out += std::string(native ? kNativeEmit : kEngineEmit) + "fn run_all():\n";
    for (const int n : cases) out += "    " + marker(n) + "\n    case_" + std::to_string(n) + "()\n";
    if (cases.empty()) out += "    return\n";
    return out + (native ? "\npub fn main() -> i32:\n    run_all()\n    return 0\n" : "\nrun_all()\n");
}

// The case whose text holds `line` of a program written by program_text from `cases`.
int case_at_line(const std::map<int, std::string>& texts, const std::vector<int>& cases, long line) {
    long first = prelude_lines() + 1;
    for (const int n : cases) {
        const auto lines = static_cast<long>(std::count(texts.at(n).begin(), texts.at(n).end(), '\n'));
        if (line >= first && line < first + lines) return n;
        first += lines;
    }
    return -1;
}

// Whether a message quotes `name` as the owner: the name itself, or a place rooted at it.
bool quotes(const std::string& message, const std::string& name) {
    for (const char* end : {"`", ".", "["}) {
        if (message.find("`" + name + end) != std::string::npos) return true;
    }
    return false;
}

// Why the findings of a program that uses its view after the access are not the refusal the rule
// asks for, or "" when they are.
std::string judge_refusal(const Program& p, const quarn_hir::AnalysisResult& result) {
    if (result) return "accepted, though the view is used after the access";
    bool found = false;
    for (const auto& d : result.error()) {
        const auto code = p.codes.find(d.code);
        if (code == p.codes.end()) return "refused with " + d.code;
        const int line = static_cast<int>(d.span.line) - prelude_lines();
        if (p.lines.contains(line) && quotes(d.message, code->second)) found = true;
    }
    if (found) return "";
    std::string lines;
    for (const int l : p.lines) lines += " " + std::to_string(l + prelude_lines());
    return "refused, but not on the access's line (one of" + lines + ") naming the owner";
}

// What went wrong in one cell: how often, and the first program it happened to.
struct Wrong {
    int times = 0;
    std::string first;
};

TEST(LoanGenerator, RefusesEveryAccessUnderALiveViewAndRunsItsSoundTwin) {
    const std::uint64_t seed = env_number("QUARN_LOAN_GEN_SEED", 1);
    const std::uint64_t count = env_number("QUARN_LOAN_GEN_COUNT", 300);
    const char* write_dir = std::getenv("QUARN_LOAN_GEN_WRITE");
    Random random{seed};

    // Every cell that has programs, in an order the seed shuffles; the cases go round them.
    std::vector<std::pair<Route, Access>> cells;
    for (const Route r : kRoutes) {
        for (const Access a : kAccesses) {
            if (empty_because(r, a) == nullptr) cells.emplace_back(r, a);
        }
    }
    for (std::size_t i = cells.size(); i > 1; --i) {
        std::swap(cells[i - 1], cells[static_cast<std::size_t>(random.below(static_cast<int>(i)))]);
    }
    std::vector<Case> cases;
    for (std::uint64_t i = 0; i < count; ++i) {
        Case c;
        c.n = static_cast<int>(i);
        c.route = cells[i % cells.size()].first;
        c.access = cells[i % cells.size()].second;
        c.scoped = random.chance(50);
        // Parameters hold a `Peek` of a view made by a plain `borrow`, a call, a match or a loop.
        const bool peek = c.route == Route::Direct || c.route == Route::Call || c.route == Route::Generic ||
                          c.route == Route::ForItem || c.route == Route::MatchBorrow;
        const int pick = random.below(peek ? 3 : 2);
        c.reader = pick == 0 ? Reader::DropFn : pick == 1 ? Reader::Defer : Reader::Params;
        c.part = random.chance(50);
        c.through_call = random.chance(50);
        c.x = random.between(1, 400);
        c.y = random.between(401, 800);
        c.z = random.between(801, 999);
        cases.push_back(c);
    }

    std::map<std::pair<Route, Access>, std::pair<int, int>> coverage;  // programs used after / not
    std::map<std::string, Wrong> wrong;                                 // by cell and what went wrong
    const auto fail = [&](const Case& c, const std::string& what, const std::string& text) {
        Wrong& w = wrong[c.cell() + ": " + what];
        if (w.times++ == 0) w.first = "case " + std::to_string(c.n) + " (seed " + std::to_string(seed) + ")\n" + text;
    };
    std::map<int, std::string> twins;
    std::map<int, Program> twin_programs;
    std::vector<int> run;
    int programs = 0;
    for (const Case& c : cases) {
        Writer writer(c);
        const Program refused = writer.write(true);
        const Program twin = writer.write(false);
        programs += 2;
        ++coverage[{c.route, c.access}].first;
        ++coverage[{c.route, c.access}].second;
        const std::string refused_source = program_text({{c.n, refused.text}}, {c.n}, false);
        const std::string twin_source = program_text({{c.n, twin.text}}, {c.n}, false);
        if (write_dir != nullptr) {
            const std::string stem = "case_" + std::to_string(c.n) + "." + name_of(c.access) + "." + name_of(c.route);
            std::ofstream(fs::path(write_dir) / (stem + ".used_after.qrn")) << refused_source;
            std::ofstream(fs::path(write_dir) / (stem + ".twin.qrn")) << twin_source;
        }
        const auto refused_result = quarn_test::analyze_source(refused_source);
        if (const std::string why = judge_refusal(refused, refused_result); !why.empty()) {
            const std::string found = refused_result ? "" : quarn_test::analysis_text(refused_result);
            fail(c, "used after: " + why, found + refused_source);
        }
        const auto twin_result = quarn_test::analyze_source(twin_source);
        if (!twin_result) {
            fail(c, "not used after: refused", quarn_test::analysis_text(twin_result) + twin_source);
            continue;
        }
        twins.emplace(c.n, twin.text);
        twin_programs.emplace(c.n, twin);
        run.push_back(c.n);
    }

    // The accepted twins in one program on each route; each prints what the generator expects.
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_loan_generator");
    const auto compare = [&](const std::string& route, const Outcome& outcome, const std::vector<int>& ran) {
        if (!outcome.failure.empty()) {
            ADD_FAILURE() << route << " did not run the twins to their end: " << outcome.failure;
            return;
        }
        const auto seen = marker_segments(outcome.out);
        for (const int n : ran) {
            const auto at = seen.find(n);
            const std::vector<std::string> got = at == seen.end() ? std::vector<std::string>{} : at->second;
            const Program& p = twin_programs.at(n);
            if (got == p.expected) continue;
            std::string text = "expected:";
            for (const auto& l : p.expected) text += " " + l;
            text += "; printed:";
            for (const auto& l : got) text += " " + l;
            fail(cases[static_cast<std::size_t>(n)], "not used after: wrong output on " + route,
                 text + "\n" + program_text(twins, {n}, false));
        }
    };
    // The case at the line a failure names after `marker` (a runtime error's position, or a form
    // native code generation refuses), or -1.
    const auto case_named = [&](const std::string& failure, const std::string& marker, const std::vector<int>& ran) {
        const std::size_t at = failure.find(marker);
        return at == std::string::npos
                   ? -1
                   : case_at_line(twins, ran, std::strtol(failure.c_str() + at + marker.size(), nullptr, 10));
    };
    int native_refused = 0;
    std::vector<int> native_run;
    if (!run.empty()) {
        // A twin that stops an engine (the error names its line) is taken out, and the rest run again.
        for (const bool vm : {false, true}) {
            const std::string route = vm ? "vm" : "tree";
            const fs::path source = dir / (route + ".qrn");
            std::vector<int> ran = run;
            while (!ran.empty()) {
                std::ofstream(source, std::ios::trunc) << program_text(twins, ran, false);
                const Outcome outcome = run_engine(source, vm);
                const int n =
                    outcome.failure.empty() ? -1 : case_named(outcome.failure, source.filename().string() + ":", ran);
                if (n < 0) {
                    compare(route, outcome, ran);
                    break;
                }
                fail(cases[static_cast<std::size_t>(n)], "not used after: stops on " + route,
                     outcome.failure + "\n" + program_text(twins, {n}, false));
                ran.erase(std::find(ran.begin(), ran.end(), n));
            }
        }

        // Natively, the twins whose forms native code generation represents; a form it refuses
        // that the generator did not mark takes its case out, named by the line it reports.
        for (const int n : run) {
            if (twin_programs.at(n).native) native_run.push_back(n);
        }
        const fs::path native_source = dir / "native.qrn";
        Outcome native;
        while (!native_run.empty()) {
            std::ofstream(native_source, std::ios::trunc) << program_text(twins, native_run, true);
            native = run_native(native_source, dir, 0);
            const std::size_t unsupported = native.failure.find("E_NATIVE_MIR_UNSUPPORTED");
            if (unsupported == std::string::npos) break;
            const int n = case_named(native.failure.substr(unsupported), " at ", native_run);
            ASSERT_GE(n, 0) << native.failure;
            ++native_refused;
            native_run.erase(std::find(native_run.begin(), native_run.end(), n));
        }
        if (!native_run.empty()) {
            compare("native O0", native, native_run);
            compare("native O1", run_native(native_source, dir, 1), native_run);
        }
    }

    // The coverage table: programs whose view is used after the access / not, by cell.
    std::printf("loan generator, seed %llu: %d programs (%zu cases), %zu twins accepted and run on the tree "
                "interpreter and the VM, %zu natively at O0 and O1 (%d more refused by native code generation)\n",
                static_cast<unsigned long long>(seed), programs, cases.size(), run.size(), native_run.size(),
                native_refused);
    std::printf("  %-13s", "used after/not");
    for (const Access a : kAccesses) std::printf(" %14s", name_of(a));
    std::printf("\n");
    for (const Route r : kRoutes) {
        std::printf("  %-13s", name_of(r));
        for (const Access a : kAccesses) {
            const auto at = coverage.find({r, a});
            const std::string entry = empty_because(r, a) != nullptr ? "-"
                                      : at == coverage.end()         ? "0/0"
                                                                     : std::to_string(at->second.first) + "/" +
                                                                           std::to_string(at->second.second);
            std::printf(" %14s", entry.c_str());
        }
        std::printf("\n");
    }
    for (const Route r : kRoutes) {
        for (const Access a : kAccesses) {
            if (const char* why = empty_because(r, a)) std::printf("  - %s x %s: %s\n", name_of(a), name_of(r), why);
        }
    }
    int wrong_programs = 0;
    for (const auto& [what, w] : wrong) wrong_programs += w.times;
    std::printf("  wrong: %d programs in %zu cells\n", wrong_programs, wrong.size());
    for (const auto& [what, w] : wrong) std::printf("    %-70s x%d\n", what.c_str(), w.times);
    for (const auto& [what, w] : wrong) ADD_FAILURE() << what << " (x" << w.times << "), first: " << w.first;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
