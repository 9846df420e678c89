// Seeded generator of programs in which a value that points at an owner leaves the place where
// it was made, or outlives its owner in place: a carrier (a view of a value with a drop function;
// a struct, an array or an enum holding one; a closure capturing by `borrow` or by `move`) goes
// by a route (returned directly, through a local, an `if`, a `match`, a loop left by `break`, a
// helper declared before or after, a generic, a field, an element, a match binding, a closure;
// stored into a global, a parameter's place or a binding of an outer block) away from an owner
// (a local of the function, a binding of an inner block, a parameter taken by value, a global).
// Further routes keep the owner in place: a view taken through a call, a generic, a store into a
// field, a call or a closure storing through a mutable view, or a borrowing `match`, while the
// owner is dropped, moved (into a call or a closure) or assigned; a closure's parameter stored
// into a binding it captured; a closure that took a view by `move` called with a mutable view;
// a call receiving a mutable view inside a struct, through a view of one, or two levels down.
//
// The oracle is the owner's lifetime. When the owner dies (or is replaced) before the carrier is
// used, `check` must refuse the program (E_BORROW_ESCAPE or E_CLOSURE_ESCAPE; for an owner moved,
// dropped or assigned under a live view E_MOVE_WHILE_BORROWED or E_ASSIGN_WHILE_BORROWED, or
// E_CAPTURE_CONFLICT for a `move` capture of it; nothing else). Its sound twin keeps the owner alive (the caller owns it, or a global does; a
// closure is made by the frame that uses it and passed down; the view is read in a block that
// ends before the owner does), must be accepted, and must print the same lines on the tree
// interpreter, the VM and native x86-64 code at O0 and O1, drop lines included. A sound twin
// that `check` refuses is counted under the language rule that refuses it; one that no rule
// refuses fails the test. The twins of a run are gathered into one program, so that native code
// is built twice per run.
//
// QUARN_ESCAPE_GEN_SEED and QUARN_ESCAPE_GEN_COUNT choose the seed and the number of cases (each
// case writes the refused program and, where it has one, its twin); every seed is fixed, so a
// failure names a program that can be written out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/common/hir_support.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarn_test::differential;

enum class Carrier { View, Struct, Array, Enum, ClosureBorrow, ClosureMove };
enum class Route {
    Direct, Local, If, Match, LoopBreak, HelperBefore, HelperAfter, Generic, Field, Element, MatchBinding,
    Closure, StoreGlobal, StoreParam, StoreOuterLocal,
    // The owner is moved, dropped or replaced while a view of it taken by the route is used.
    LoanCall, LoanGeneric, LoanStore, LoanCallStore, LoanClosureParameter, LoanMatchBorrow,
    // A closure's parameter stored into a captured binding; a `move` capture stored by a call.
    ClosureParameterIntoCapture, MoveCaptureByCall,
    // A call receiving a mutable view inside a struct, through a view of one, two levels down.
    MutableInStruct, MutableThroughView, MutableTwoLevels,
};
enum class Owner { Local, Inner, Param, Global };
// What happens to the owner of a loan route while the view is live.
enum class Event { Drop, Move, MoveIntoClosure, Assign };

constexpr Carrier kCarriers[] = {Carrier::View, Carrier::Struct, Carrier::Array,
                                 Carrier::Enum, Carrier::ClosureBorrow, Carrier::ClosureMove};
constexpr Route kRoutes[] = {Route::Direct,      Route::Local,        Route::If,          Route::Match,
                             Route::LoopBreak,   Route::HelperBefore, Route::HelperAfter, Route::Generic,
                             Route::Field,       Route::Element,      Route::MatchBinding, Route::Closure,
                             Route::StoreGlobal, Route::StoreParam,   Route::StoreOuterLocal,
                             Route::LoanCall,    Route::LoanGeneric,  Route::LoanStore,   Route::LoanCallStore,
                             Route::LoanClosureParameter,             Route::LoanMatchBorrow,
                             Route::ClosureParameterIntoCapture,      Route::MoveCaptureByCall,
                             Route::MutableInStruct, Route::MutableThroughView, Route::MutableTwoLevels};
constexpr Event kEvents[] = {Event::Drop, Event::Move, Event::MoveIntoClosure, Event::Assign};

const char* name_of(Carrier c) {
    constexpr const char* names[] = {"view", "struct", "array", "enum", "closure-borrow", "closure-move"};
    return names[static_cast<int>(c)];
}
const char* name_of(Route r) {
    constexpr const char* names[] = {"direct", "local", "if", "match", "loop-break", "helper-before",
                                     "helper-after", "generic", "field", "element", "match-binding",
                                     "closure", "store-global", "store-param", "store-outer-local",
                                     "loan-call", "loan-generic", "loan-store", "loan-call-store",
                                     "loan-closure-parameter", "loan-match-borrow", "closure-parameter-into-capture",
                                     "move-capture-by-call", "mutable-in-struct", "mutable-through-view",
                                     "mutable-two-levels"};
    return names[static_cast<int>(r)];
}
const char* name_of(Event e) {
    constexpr const char* names[] = {"dropped", "moved", "moved into a closure", "assigned"};
    return names[static_cast<int>(e)];
}

bool is_loan(Route r) { return r >= Route::LoanCall && r <= Route::LoanMatchBorrow; }
bool is_new_store(Route r) { return r >= Route::ClosureParameterIntoCapture; }
const char* name_of(Owner o) {
    constexpr const char* names[] = {"local", "inner-block", "parameter", "global"};
    return names[static_cast<int>(o)];
}

bool is_closure(Carrier c) { return c == Carrier::ClosureBorrow || c == Carrier::ClosureMove; }

// Types and helpers every program shares; `emit` comes from the route's own text.
const char* const kPrelude = R"(struct H:
    id: i64

drop fn dh(h: borrow mut H):
    emit(0 - h.id)

struct VB:
    r: borrow H

struct WV:
    v: borrow H

struct WA:
    v: array[borrow H, 1]

struct WE:
    v: Option[borrow H]

struct WS:
    v: VB

fn take_h(h: H) -> i64:
    return h.id

fn take_o(o: Option[H]) -> i64:
    match o:
        case Option.Some(p):
            return p.id
        case _:
            return 0 - 7

fn read_opt_h(o: borrow Option[H]) -> i64:
    match borrow *o:
        case Option.Some(p):
            return p.id
        case _:
            return 0 - 7

fn read_opt(o: Option[borrow H]) -> i64:
    match o:
        case Option.Some(p):
            return p.id
        case _:
            return 0 - 7

fn ident[T](c: T) -> T:
    return c

fn clobber() -> i64:
    let a: array[i64, 8] = [9, 9, 9, 9, 9, 9, 9, 9]
    return a[0] + a[7]

)";

std::string pad(int indent) { return std::string(static_cast<std::size_t>(indent), ' '); }

// Indents every line after the first of a multi-line expression by `indent` more.
std::string shifted(const std::string& text, int indent) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '\n') out += pad(indent);
    }
    return out;
}

// One case: the carrier, the route, the owner and the value the owner holds.
struct Case {
    int n = 0;
    Carrier carrier = Carrier::View;
    Route route = Route::Direct;
    Owner owner = Owner::Local;
    Event event = Event::Drop;
    int value = 0;

    std::string suffix() const { return std::to_string(n); }

    std::string type() const {
        switch (carrier) {
            case Carrier::View: return "borrow H";
            case Carrier::Struct: return "VB";
            case Carrier::Array: return "array[borrow H, 1]";
            case Carrier::Enum: return "Option[borrow H]";
            default: return "closure() -> i64";
        }
    }
    std::string wrapper() const {
        switch (carrier) {
            case Carrier::View: return "WV";
            case Carrier::Struct: return is_loan(route) || is_new_store(route) ? "WS" : "";
            case Carrier::Array: return "WA";
            case Carrier::Enum: return "WE";
            default: return "";
        }
    }

    // The carrier made from the owner `h` (a view of it when `h_is_view`); a closure's body is
    // written at `indent` + 4.
    std::string make(const std::string& h, bool h_is_view, int indent) const {
        const std::string view = h_is_view ? h : "borrow " + h;
        switch (carrier) {
            case Carrier::View: return view;
            case Carrier::Struct: return "VB(r=" + view + ")";
            case Carrier::Array: return "[" + view + "]";
            case Carrier::Enum: return "Option[borrow H].Some(" + view + ")";
            case Carrier::ClosureBorrow:
                return "fn[borrow " + h + "]() -> i64:\n" + pad(indent + 4) + "return " + h + ".id";
            case Carrier::ClosureMove:
                return "fn[move " + h + "]() -> i64:\n" + pad(indent + 4) + "return " + h + ".id";
        }
        return "";
    }

    std::string read(const std::string& e) const {
        switch (carrier) {
            case Carrier::View: return e + ".id";
            case Carrier::Struct: return e + ".r.id";
            case Carrier::Array: return e + "[0].id";
            case Carrier::Enum: return "read_opt(" + e + ")";
            default: return e + "()";
        }
    }
};

// Where a route ends: the returned expression of a maker (`return e`), or the value a closure's
// user reads (`return read(e)`); and what a path that does not take the route returns.
struct Exit {
    bool reads = false;
    std::string fallback;  // a complete expression, possibly spanning lines
};

class Writer {
public:
    explicit Writer(const Case& c) : c_(c) {}

    // The refused program's text (without `emit` and the entry), or "" when the combination has
    // no program.
    std::string refused() {
        if (c_.owner == Owner::Global) return "";
        if (is_loan(c_.route)) return loaned(false);
        switch (c_.route) {
            case Route::ClosureParameterIntoCapture: return closure_parameter(false);
            case Route::MoveCaptureByCall: return move_capture(false);
            case Route::MutableInStruct:
            case Route::MutableThroughView:
            case Route::MutableTwoLevels: return mutable_inside(false);
            case Route::StoreGlobal: return store_global(false);
            case Route::StoreParam: return store_param(false);
            case Route::StoreOuterLocal: return store_outer_local(false);
            default: return returned(false);
        }
    }

    // The sound twin, or "" when the combination has none.
    std::string twin() {
        // A closure that owns a value with a drop function has no twin here: where such a closure
        // is dropped when it is passed by value to a callee, or replaced through `*out`, differs
        // between the engines and native code, which is a question of drops, not of escapes.
        if (c_.carrier == Carrier::ClosureMove) return "";
        if (is_loan(c_.route)) return loaned(true);
        switch (c_.route) {
            case Route::ClosureParameterIntoCapture: return closure_parameter(true);
            case Route::MoveCaptureByCall: return move_capture(true);
            case Route::MutableInStruct:
            case Route::MutableThroughView:
            case Route::MutableTwoLevels: return mutable_inside(true);
            case Route::StoreGlobal: return is_closure(c_.carrier) ? "" : store_global(true);
            case Route::StoreParam: return store_param(true);
            case Route::StoreOuterLocal: return store_outer_local(true);
            // A function whose result is a view itself answers the older rule that such a result
            // derive directly from its one borrowed parameter; the view is passed down instead.
            default:
                return is_closure(c_.carrier) || c_.carrier == Carrier::View ? passed_down() : returned(true);
        }
    }

private:
    std::string s() const { return c_.suffix(); }
    std::string val() const { return std::to_string(c_.value); }
    std::string val2() const { return std::to_string(c_.value + 500); }

    void line(int indent, const std::string& text) { out_ += pad(indent) + text + "\n"; }

    // Leaves by the exit with `e`: returns it, or binds it and returns what it reads.
    void give(int indent, const Exit& exit, const std::string& e) {
        if (!exit.reads) {
            line(indent, "return " + e);
            return;
        }
        line(indent, "let got: " + c_.type() + " = " + e);
        line(indent, "return " + c_.read("got"));
    }

    // The route from `c0` to the exit, at `indent`.
    void route(int indent, const Exit& exit) {
        const std::string T = c_.type();
        const auto ret = [&](const std::string& e) { give(indent, exit, e); };
        const auto fallback = [&](int at) { line(at, "return " + shifted(exit.fallback, at)); };
        switch (c_.route) {
            case Route::Local:
                line(indent, "let c1: " + T + " = c0");
                ret("c1");
                break;
            case Route::If:
                line(indent, "let c1: " + T + " = c0");
                line(indent, "if n > 0:");
                give(indent + 4, exit, "c1");
                fallback(indent);
                break;
            case Route::Match:
                line(indent, "let o = Option[i64].Some(n)");
                line(indent, "match o:");
                line(indent + 4, "case Option.Some(v):");
                give(indent + 8, exit, "c0");
                line(indent + 4, "case _:");
                fallback(indent + 8);
                break;
            case Route::LoopBreak:
                line(indent, "let c1: " + T + " = c0");
                line(indent, "let i: i64 = 0");
                line(indent, "while true:");
                line(indent + 4, "i = i + 1");
                line(indent + 4, "if i > 2:");
                line(indent + 8, "break");
                ret("c1");
                break;
            case Route::HelperBefore: ret("before_" + s() + "(c0)"); break;
            case Route::HelperAfter: ret("after_" + s() + "(c0)"); break;
            case Route::Generic: ret("ident[" + T + "](c0)"); break;
            case Route::Field:
                line(indent, "let w = " + c_.wrapper() + "(v=c0)");
                ret("w.v");
                break;
            case Route::Element:
                line(indent, "let a: array[" + T + ", 1] = [c0]");
                ret("a[0]");
                break;
            case Route::MatchBinding:
                line(indent, "let o = Option[" + T + "].Some(c0)");
                line(indent, "match o:");
                line(indent + 4, "case Option.Some(p):");
                give(indent + 8, exit, "p");
                line(indent + 4, "case _:");
                fallback(indent + 8);
                break;
            case Route::Closure:
                line(indent, "let g = fn[move c0]() -> " + T + ":");
                line(indent + 4, "return c0");
                ret("g()");
                break;
            default:
                ret("c0");
                break;
        }
    }

    // A helper of this case's type declared before the maker (`before_N`) or after it (`after_N`).
    void helper(const std::string& name) {
        line(0, "fn " + name + "_" + s() + "(c: " + c_.type() + ") -> " + c_.type() + ":");
        line(4, "return c");
        out_ += "\n";
    }

    // What a maker returns on a path that does not take the route: the carrier made again of an
    // owner that is still there (a closure that took its owner by move gives a closure of its own).
    std::string fallback_make(const std::string& h, bool h_is_view) const {
        if (c_.carrier == Carrier::ClosureMove) return "fn[]() -> i64:\n    return 0 - 5";
        return c_.make(h, h_is_view, 0);
    }

    // A maker returns the carrier it made (twin: of the caller's owner, or of a global); its
    // caller reads it after the maker's frame is gone.
    std::string returned(bool sound) {
        out_.clear();
        const bool global = sound && c_.owner == Owner::Global;
        const bool from_caller = sound && !global;
        if (global) out_ += "static GH_" + s() + ": H = H(id=" + val() + ")\n\n";
        if (c_.route == Route::HelperBefore) helper("before");
        std::string params = "n: i64";
        if (from_caller) params += ", h: borrow H";
        if (!sound && c_.owner == Owner::Param) params += ", h: H";
        line(0, "fn mk_" + s() + "(" + params + ") -> " + c_.type() + ":");
        const std::string h = global ? "GH_" + s() : "h";
        const bool h_is_view = from_caller;
        const auto body = [&](int indent) {
            if (!sound && c_.owner != Owner::Param) line(indent, "let h = H(id=" + val() + ")");
            if (c_.route == Route::Direct) {
                line(indent, "return " + c_.make(h, h_is_view, indent));
                return;
            }
            line(indent, "let c0: " + c_.type() + " = " + c_.make(h, h_is_view, indent));
            route(indent, Exit{false, fallback_make(h, h_is_view)});
        };
        if (!sound && c_.owner == Owner::Inner) {
            line(4, "if n > 0:");
            body(8);
            line(4, "else:");
            body(8);
        } else {
            body(4);
        }
        out_ += "\n";
        if (c_.route == Route::HelperAfter) helper("after");
        line(0, "fn case_" + s() + "():");
        std::string args = "1";
        if (from_caller) {
            line(4, "let h = H(id=" + val() + ")");
            args += ", borrow h";
        }
        if (!sound && c_.owner == Owner::Param) args += ", H(id=" + val() + ")";
        line(4, "let c = mk_" + s() + "(" + args + ")");
        line(4, "clobber()");
        line(4, "emit(" + c_.read("c") + ")");
        out_ += "\n";
        return out_;
    }

    // The twin of a closure (or a bare view) that leaves by a return route: the frame that makes
    // it keeps it and passes it down to a user that takes the route and reads it.
    std::string passed_down() {
        out_.clear();
        if (c_.route == Route::HelperBefore) helper("before");
        line(0, "fn use_" + s() + "(n: i64, c0: " + c_.type() + ") -> i64:");
        route(4, Exit{true, "0 - 5"});
        out_ += "\n";
        if (c_.route == Route::HelperAfter) helper("after");
        line(0, "fn case_" + s() + "():");
        line(4, "let h = H(id=" + val() + ")");
        line(4, "let k: " + c_.type() + " = " + c_.make("h", false, 4));
        line(4, "clobber()");
        line(4, "emit(use_" + s() + "(1, k))");
        out_ += "\n";
        return out_;
    }

    // The maker stores the carrier into a global; its caller reads the global afterwards.
    std::string store_global(bool sound) {
        out_.clear();
        const std::string g = "GS_" + s();
        if (sound) out_ += "static GH_" + s() + ": H = H(id=" + val() + ")\n";
        out_ += "static mut " + g + ": " + c_.type() + "\n\n";
        line(0, std::string("fn mk_") + s() + "(n: i64" + (!sound && c_.owner == Owner::Param ? ", h: H" : "") + "):");
        const auto body = [&](int indent) {
            if (sound) {
                line(indent, g + " = " + c_.make("GH_" + s(), false, indent));
                return;
            }
            if (c_.owner != Owner::Param) line(indent, "let h = H(id=" + val() + ")");
            line(indent, g + " = " + c_.make("h", false, indent));
        };
        if (!sound && c_.owner == Owner::Inner) {
            line(4, "if n > 0:");
            body(8);
        } else {
            body(4);
        }
        out_ += "\n";
        line(0, "fn case_" + s() + "():");
        line(4, std::string("mk_") + s() + "(1" + (!sound && c_.owner == Owner::Param ? ", H(id=" + val() + ")" : "") + ")");
        line(4, "clobber()");
        // A global closure is not called by its name; the store is what matters.
        line(4, "emit(" + (is_closure(c_.carrier) ? val() : c_.read(g)) + ")");
        out_ += "\n";
        return out_;
    }

    // The maker stores the carrier through its `borrow mut` parameter into the caller's binding.
    std::string store_param(bool sound) {
        out_.clear();
        const bool closure = is_closure(c_.carrier);
        std::string params = "n: i64, out: borrow mut " + c_.type();
        if (sound) params += closure ? ", c0: " + c_.type() : ", h: borrow H";
        if (!sound && c_.owner == Owner::Param) params += ", h: H";
        line(0, "fn mk_" + s() + "(" + params + "):");
        const auto body = [&](int indent) {
            if (sound) {
                line(indent, "*out = " + (closure ? std::string("c0") : c_.make("h", true, indent)));
                return;
            }
            if (c_.owner != Owner::Param) line(indent, "let h = H(id=" + val() + ")");
            line(indent, "*out = " + c_.make("h", false, indent));
        };
        if (!sound && c_.owner == Owner::Inner) {
            line(4, "if n > 0:");
            body(8);
        } else {
            body(4);
        }
        out_ += "\n";
        line(0, "fn case_" + s() + "():");
        std::string args = "1, borrow mut slot";
        if (sound) {
            line(4, "let h = H(id=" + val() + ")");
            if (closure) {
                line(4, "let k: " + c_.type() + " = " + c_.make("h", false, 4));
                args += ", k";
            } else {
                args += ", borrow h";
            }
        }
        if (!sound && c_.owner == Owner::Param) args += ", H(id=" + val() + ")";
        line(4, "let g = H(id=" + val2() + ")");
        line(4, "let slot: " + c_.type() + " = " + c_.make("g", false, 4));
        line(4, "mk_" + s() + "(" + args + ")");
        line(4, "clobber()");
        line(4, "emit(" + c_.read("slot") + ")");
        out_ += "\n";
        return out_;
    }

    // A binding of the function takes a carrier made in an inner block; the twin's owner lives
    // outside the block.
    std::string store_outer_local(bool sound) {
        out_.clear();
        line(0, "fn case_" + s() + "():");
        line(4, "let g = H(id=" + val2() + ")");
        if (sound) line(4, "let h = H(id=" + val() + ")");
        line(4, "let c: " + c_.type() + " = " + c_.make("g", false, 4));
        line(4, "if true:");
        if (!sound) line(8, "let h = H(id=" + val() + ")");
        line(8, "c = " + c_.make("h", false, 8));
        line(4, "clobber()");
        line(4, "emit(" + c_.read("c") + ")");
        out_ += "\n";
        return out_;
    }

    // What happens to the owner `owner` (an `H`, or an `Option[H]` when `option`) at `indent`.
    void event(const std::string& owner, bool option, int indent) {
        switch (c_.event) {
            case Event::Drop: line(indent, "drop(" + owner + ")"); break;
            // What the callee returns is printed by a statement of its own, and the closure is
            // called where it was made: where a value passed by value is dropped, in the callee
            // or after the call, is a question of drops.
            case Event::Move:
                line(indent, "let moved = " + std::string(option ? "take_o(" : "take_h(") + owner + ")");
                line(indent, "emit(moved)");
                break;
            case Event::MoveIntoClosure:
                line(indent, "let f = fn[move " + owner + "]() -> i64:");
                line(indent + 4, "return " + (option ? "read_opt_h(borrow " + owner + ")" : owner + ".id"));
                line(indent, "let ran = f()");
                line(indent, "emit(ran)");
                break;
            case Event::Assign:
                line(indent, owner + " = " + (option ? "Option[H].Some(H(id=" + val2() + "))" : "H(id=" + val2() + ")"));
                break;
        }
    }

    // A view of the owner goes by the route into a binding; the owner is then moved, dropped or
    // replaced while that binding is still used. The twin reads the view in a block of its own
    // and ends the owner after it.
    std::string loaned(bool sound) {
        out_.clear();
        const std::string T = c_.type();
        const std::string W = c_.wrapper();
        const bool option = c_.route == Route::LoanMatchBorrow;
        if (c_.route == Route::LoanCall) helper("pass");
        if (c_.route == Route::LoanCallStore) {
            line(0, "fn set_" + s() + "(w: borrow mut " + W + ", c: " + T + "):");
            line(4, "w.v = c");
            out_ += "\n";
        }
        line(0, "fn case_" + s() + "():");
        line(4, "let g = H(id=" + val2() + ")");
        line(4, option ? "let o = Option[H].Some(H(id=" + val() + "))" : "let h = H(id=" + val() + ")");
        const int at = sound ? 8 : 4;
        if (sound) line(4, "if true:");
        const std::string view = c_.make("h", false, at);
        std::string read = "w.v";
        if (c_.route != Route::LoanCall && c_.route != Route::LoanGeneric) {
            line(at, "let w = " + W + "(v=" + c_.make("g", false, at) + ")");
        }
        switch (c_.route) {
            case Route::LoanCall:
                line(at, "let c: " + T + " = pass_" + s() + "(" + view + ")");
                read = "c";
                break;
            case Route::LoanGeneric:
                line(at, "let c: " + T + " = ident[" + T + "](" + view + ")");
                read = "c";
                break;
            case Route::LoanStore: line(at, "w.v = " + view); break;
            case Route::LoanCallStore: line(at, "set_" + s() + "(borrow mut w, " + view + ")"); break;
            case Route::LoanClosureParameter:
                line(at, "let keep = fn[](x: borrow mut " + W + ", c: " + T + "):");
                line(at + 4, "x.v = c");
                line(at, "keep(borrow mut w, " + view + ")");
                break;
            default:
                line(at, "match borrow o:");
                line(at + 4, "case Option.Some(q):");
                line(at + 8, "w.v = " + c_.make("q", true, at + 8));
                line(at + 4, "case _:");
                line(at + 8, "emit(0 - 9)");
                break;
        }
        if (!sound) event(option ? "o" : "h", option, 4);
        line(at, "emit(" + c_.read(read) + ")");
        if (sound) event(option ? "o" : "h", option, 4);
        out_ += "\n";
        return out_;
    }

    // A closure stores its parameter into a binding it captured from an inner block's owner.
    // The twin's closure stores another capture, older than the binding, instead.
    std::string closure_parameter(bool sound) {
        out_.clear();
        const std::string T = c_.type();
        line(0, "fn case_" + s() + "():");
        line(4, "let g = H(id=" + val2() + ")");
        if (sound) line(4, "let h = H(id=" + val() + ")");
        line(4, "let c: " + T + " = " + c_.make("g", false, 4));
        if (sound) {
            line(4, "let setc = fn[borrow mut c, borrow h]():");
            line(8, "c = " + c_.make("h", false, 8));
            line(4, "setc()");
        } else {
            line(4, "let setc = fn[borrow mut c](x: " + T + "):");
            line(8, "c = x");
            line(4, "if true:");
            line(8, "let h = H(id=" + val() + ")");
            line(8, "setc(" + c_.make("h", false, 8) + ")");
        }
        line(4, "emit(" + c_.read("c") + ")");
        out_ += "\n";
        return out_;
    }

    // A closure that took a view by `move` is called with a mutable view of an older holder and
    // stores the view there; the twin's owner is as old as the holder.
    std::string move_capture(bool sound) {
        out_.clear();
        const std::string T = c_.type();
        const std::string W = c_.wrapper();
        line(0, "fn case_" + s() + "():");
        line(4, "let g = H(id=" + val2() + ")");
        if (sound) line(4, "let h = H(id=" + val() + ")");
        line(4, "let w = " + W + "(v=" + c_.make("g", false, 4) + ")");
        line(4, "if true:");
        if (!sound) line(8, "let h = H(id=" + val() + ")");
        line(8, "let c: " + T + " = " + c_.make("h", false, 8));
        line(8, "let k = fn[move c](x: borrow mut " + W + "):");
        line(12, "x.v = c");
        line(8, "k(borrow mut w)");
        line(4, "emit(" + c_.read("w.v") + ")");
        out_ += "\n";
        return out_;
    }

    // A call receives a mutable view of a binding inside a struct (or a view of such a struct,
    // or a struct holding it) and stores a view of an inner block's owner through it; the
    // twin's owner is older than the binding.
    std::string mutable_inside(bool sound) {
        out_.clear();
        const std::string T = c_.type();
        const std::string ms = "MS_" + s();
        line(0, "struct " + ms + ":");
        line(4, "slot: borrow mut " + T);
        out_ += "\n";
        switch (c_.route) {
            case Route::MutableInStruct:
                line(0, "fn fill_" + s() + "(o: " + ms + ", c: " + T + "):");
                line(4, "*o.slot = c");
                break;
            case Route::MutableThroughView:
                line(0, "fn fill_" + s() + "(o: borrow " + ms + ", c: " + T + "):");
                line(4, "*o.slot = c");
                break;
            default:
                line(0, "struct MT_" + s() + ":");
                line(4, "o: " + ms);
                out_ += "\n";
                line(0, "fn fill_" + s() + "(p: MT_" + s() + ", c: " + T + "):");
                line(4, "*p.o.slot = c");
                break;
        }
        out_ += "\n";
        line(0, "fn case_" + s() + "():");
        line(4, "let g = H(id=" + val2() + ")");
        if (sound) line(4, "let h = H(id=" + val() + ")");
        line(4, "let c: " + T + " = " + c_.make("g", false, 4));
        line(4, "if true:");
        if (!sound) line(8, "let h = H(id=" + val() + ")");
        const std::string view = c_.make("h", false, 8);
        switch (c_.route) {
            case Route::MutableInStruct: line(8, "fill_" + s() + "(" + ms + "(slot=borrow mut c), " + view + ")"); break;
            case Route::MutableThroughView:
                line(8, "let o = " + ms + "(slot=borrow mut c)");
                line(8, "fill_" + s() + "(borrow o, " + view + ")");
                break;
            default: line(8, "fill_" + s() + "(MT_" + s() + "(o=" + ms + "(slot=borrow mut c)), " + view + ")"); break;
        }
        line(4, "emit(" + c_.read("c") + ")");
        out_ += "\n";
        return out_;
    }

    const Case& c_;
    std::string out_;
};

// Whether the combination is written: routes that need a wrapper or a closure body of the
// carrier's type, and owners a route has no place for, are left out.
bool written(const Case& c) {
    // The loan, closure and mutable-view routes carry views of a local owner; a closure that
    // took a view by `move` holds a view of its own.
    if (is_loan(c.route) || is_new_store(c.route)) {
        if (c.owner != Owner::Local || is_closure(c.carrier)) return false;
        return c.route != Route::MoveCaptureByCall || c.carrier == Carrier::View;
    }
    if (c.route == Route::Field && c.wrapper().empty()) return false;
    if (c.route == Route::Closure && is_closure(c.carrier)) return false;
    if (c.route == Route::StoreOuterLocal && c.owner != Owner::Inner && c.owner != Owner::Global) return false;
    if (c.owner == Owner::Global && (is_closure(c.carrier) || c.route == Route::StoreOuterLocal)) return false;
    // A closure that took its owner by move owns it: stored into an outer binding it is sound,
    // and where a closure made in a block drops what it owns is another question.
    if (c.carrier == Carrier::ClosureMove && c.route == Route::StoreOuterLocal) return false;
    return true;
}

// The texts of the chosen cases, one after another.
std::string joined(const std::map<int, std::string>& texts, const std::vector<int>& cases) {
    std::string out;
    for (const int n : cases) out += texts.at(n);
    return out;
}

// The case whose text holds `line` of a program written by native_text from `cases`.
int case_at_line(const std::map<int, std::string>& texts, const std::vector<int>& cases, std::uint64_t line) {
    std::uint64_t first = static_cast<std::uint64_t>(std::count(kPrelude, kPrelude + std::strlen(kPrelude), '\n')) + 1;
    for (const int n : cases) {
        const auto lines = static_cast<std::uint64_t>(std::count(texts.at(n).begin(), texts.at(n).end(), '\n'));
        if (line >= first && line < first + lines) return n;
        first += lines;
    }
    return -1;
}

std::string engine_text(const std::string& body, const std::vector<int>& cases) {
    std::string out = std::string(kPrelude) + body + kEngineEmit + "fn run_all():\n";
    for (const int n : cases) out += "    case_" + std::to_string(n) + "()\n";
    if (cases.empty()) out += "    return\n";
    return out + "\nrun_all()\n";
}

std::string native_text(const std::string& body, const std::vector<int>& cases) {
    std::string out = std::string(kPrelude) + body + kNativeEmit + "fn run_all():\n";
    for (const int n : cases) out += "    case_" + std::to_string(n) + "()\n";
    if (cases.empty()) out += "    return\n";
    return out + "\npub fn main() -> i32:\n    run_all()\n    return 0\n";
}

std::string diagnostics_text(const quarn_hir::AnalysisResult& result) {
    if (result) return "";
    std::string out;
    for (const auto& d : result.error()) out += quarn_hir::to_string(d) + "\n";
    return out;
}

std::string describe(const Case& c) {
    std::string text = std::string(name_of(c.carrier)) + " by " + name_of(c.route) + " from " + name_of(c.owner);
    if (is_loan(c.route)) text += std::string(", the owner ") + name_of(c.event);
    return text;
}

// The findings that refuse the program that lets its carrier outlive its owner: an escape, or,
// where the owner is moved, dropped or replaced under a live view, the loan's.
bool expected_refusal(const Case& c, const std::string& code) {
    // A closure has one owner: the array that holds it keeps it (it is called where it lies).
    if (c.route == Route::Element && code == "E_USE_AFTER_MOVE") return true;
    if (!is_loan(c.route)) return code == "E_BORROW_ESCAPE" || code == "E_CLOSURE_ESCAPE";
    // A `move` capture of an owner that a plain `borrow` still views has a code of its own.
    if (c.event == Event::MoveIntoClosure && code == "E_CAPTURE_CONFLICT") return true;
    return code == (c.event == Event::Assign ? "E_ASSIGN_WHILE_BORROWED" : "E_MOVE_WHILE_BORROWED");
}

// The language rule that refuses a sound program with this finding, if any rule does: a
// refusal that no rule prescribes is a fault of the check.
std::optional<std::string> rule_behind(const quarn_hir::Diagnostic& d) {
    if (d.code == "E_BORROW_ESCAPE" && d.message == "borrowed return must derive directly from one borrowed parameter") {
        return "a function's borrowed result derives directly from its one borrowed parameter";
    }
    if (d.code == "E_AMBIGUOUS_BORROWED_RETURN") return "a function with a borrowed result has exactly one borrowed parameter";
    if (d.code == "E_USE_AFTER_MOVE" && d.message.starts_with("cannot move an element out of")) {
        return "a closure has one owner: it is not moved out of an element that another owner holds";
    }
    if (d.code == "E_MOVE_WHILE_BORROWED" || d.code == "E_ASSIGN_WHILE_BORROWED") {
        return "a borrowed owner is neither moved nor assigned while its loan lasts (to the end of its holders' scopes)";
    }
    if (d.code == "E_BORROW_CONFLICT" || d.code == "E_CAPTURE_CONFLICT") {
        return "a mutable borrow is the only borrow of its owner";
    }
    return std::nullopt;
}

// What one route wrote and what the check made of it.
struct RouteCount {
    int unsound = 0, unsound_accepted = 0, sound = 0, sound_refused = 0;
};

TEST(EscapeGenerator, RefusesWhatOutlivesItsOwnerAndRunsItsSoundTwinAlike) {
    const std::uint64_t seed = env_number("QUARN_ESCAPE_GEN_SEED", 1);
    const std::uint64_t count = env_number("QUARN_ESCAPE_GEN_COUNT", 320);
    Random random{seed};
    std::vector<Case> cases;
    while (cases.size() < count) {
        Case c;
        c.n = static_cast<int>(cases.size());
        c.carrier = kCarriers[random.below(std::size(kCarriers))];
        c.route = kRoutes[random.below(std::size(kRoutes))];
        c.owner = static_cast<Owner>(random.below(4));
        c.event = kEvents[random.below(std::size(kEvents))];
        c.value = random.between(1, 400);
        if (written(c)) cases.push_back(c);
    }

    int programs = 0, refused = 0, accepted = 0;
    std::map<std::string, int> wrongly_accepted;  // by combination
    std::map<std::string, int> refused_by_rule;   // sound programs, by the rule that refuses them
    std::map<std::string, RouteCount> by_route;
    std::map<int, std::string> twins;  // case -> its twin's text
    std::vector<int> run;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.n) + " (seed " + std::to_string(seed) + "): " + describe(c));
        Writer writer(c);
        RouteCount& counts = by_route[name_of(c.route)];
        if (const std::string text = writer.refused(); !text.empty()) {
            ++programs;
            ++counts.unsound;
            const std::string source = engine_text(text, {c.n});
            const auto result = quarn_test::analyze_source(source);
            const std::string found = diagnostics_text(result);
            std::set<std::string> codes;
            if (!result) {
                for (const auto& d : result.error()) codes.insert(d.code);
            }
            const bool as_expected = !codes.empty() && std::all_of(codes.begin(), codes.end(), [&](const std::string& code) {
                return expected_refusal(c, code);
            });
            if (as_expected) {
                ++refused;
            } else if (codes.empty()) {
                ++wrongly_accepted[describe(c)];
                ++counts.unsound_accepted;
                ADD_FAILURE() << "accepted, though its owner dies or is replaced before the use:\n" << source;
            } else {
                ADD_FAILURE() << "refused for another reason:\n" << found << source;
            }
        }
        if (const std::string text = writer.twin(); !text.empty()) {
            ++programs;
            ++counts.sound;
            const std::string source = engine_text(text, {c.n});
            const auto result = quarn_test::analyze_source(source);
            if (result) {
                ++accepted;
                twins.emplace(c.n, text);
                run.push_back(c.n);
                continue;
            }
            ++counts.sound_refused;
            for (const auto& d : result.error()) {
                if (const auto rule = rule_behind(d)) {
                    ++refused_by_rule[*rule];
                } else {
                    ADD_FAILURE() << "sound twin refused, by no rule of the language:\n" << diagnostics_text(result) << source;
                }
            }
        }
    }
    int wrong = 0;
    for (const auto& [combination, times] : wrongly_accepted) wrong += times;
    int sound_refused = 0;
    for (const auto& [route, counts] : by_route) sound_refused += counts.sound_refused;
    std::printf("escape generator, seed %llu: %d programs, %d refused, %d accepted and run on the tree interpreter "
                "and the VM, %d unsound programs accepted, %d sound programs refused\n",
                static_cast<unsigned long long>(seed), programs, refused, accepted, wrong, sound_refused);
    for (const auto& [route, counts] : by_route) {
        std::printf("  %-32s unsound %3d (accepted %d), sound %3d (refused %d)\n", route.c_str(), counts.unsound,
                    counts.unsound_accepted, counts.sound, counts.sound_refused);
    }
    for (const auto& [combination, times] : wrongly_accepted) std::printf("  accepted: %s x%d\n", combination.c_str(), times);
    for (const auto& [rule, times] : refused_by_rule) std::printf("  sound, refused by the rule that %s: x%d\n", rule.c_str(), times);
    ASSERT_FALSE(run.empty());

    // Every twin of the run in one program on both engines.
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_escape_generator");
    const fs::path engine_source = dir / "engine.qrn";
    std::ofstream(engine_source) << engine_text(joined(twins, run), run);
    SCOPED_TRACE("the twins: " + engine_source.string());
    const Outcome tree = run_engine(engine_source, false);
    ASSERT_EQ(tree.failure, "") << "tree";
    // Each case prints its owner's value, and each owner's drop prints its negation.
    std::multiset<std::string> lines;
    for (std::size_t at = 0, end; at < tree.out.size(); at = end + 1) {
        end = tree.out.find('\n', at);
        if (end == std::string::npos) end = tree.out.size();
        lines.insert(tree.out.substr(at, end - at));
    }
    for (const int n : run) {
        const Case& c = cases[static_cast<std::size_t>(n)];
        const std::string value = std::to_string(c.value);
        EXPECT_GE(lines.count(value), 1u) << "case " << n << " does not print " << value;
        const bool global = c.owner == Owner::Global || c.route == Route::StoreGlobal;  // never dropped
        if (!global) {
            EXPECT_GE(lines.count("-" + value), 1u) << "case " << n << " does not drop its owner";
        }
    }
    const Outcome vm = run_engine(engine_source, true);
    EXPECT_EQ(vm.failure, "") << "vm";
    EXPECT_EQ(vm.out, tree.out) << "vm against tree";

    // Natively, the same program without the cases whose forms native code generation does not
    // represent yet (it refuses them at build time, naming the line), against the tree
    // interpreter on that same program.
    std::vector<int> native_run = run;
    const fs::path native_source = dir / "native.qrn";
    const fs::path subset_source = dir / "subset.qrn";
    Outcome native;
    while (!native_run.empty()) {
        std::ofstream(native_source, std::ios::trunc) << native_text(joined(twins, native_run), native_run);
        native = run_native(native_source, dir, 0);
        const std::size_t unsupported = native.failure.find("E_NATIVE_MIR_UNSUPPORTED");
        if (unsupported == std::string::npos) break;
        const std::size_t at = native.failure.find(" at ", unsupported);
        const int n = at == std::string::npos ? -1
                                              : case_at_line(twins, native_run,
                                                             std::strtoull(native.failure.c_str() + at + 4, nullptr, 10));
        ASSERT_GE(n, 0) << native.failure;
        native_run.erase(std::find(native_run.begin(), native_run.end(), n));
    }
    std::printf("  run natively at O0 and O1: %zu (native code generation refuses the forms of the other %zu)\n",
                native_run.size(), run.size() - native_run.size());
    ASSERT_FALSE(native_run.empty());
    std::ofstream(subset_source) << engine_text(joined(twins, native_run), native_run);
    const Outcome subset_tree = run_engine(subset_source, false);
    ASSERT_EQ(subset_tree.failure, "") << "tree, native subset";
    for (const int level : {0, 1}) {
        if (level == 1) native = run_native(native_source, dir, level);
        EXPECT_EQ(native.failure, "") << "native O" << level;
        EXPECT_EQ(native.out, subset_tree.out) << "native O" << level << " against tree";
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
