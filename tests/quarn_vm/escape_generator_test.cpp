// Seeded generator of programs in which a value that points at an owner leaves the place where
// it was made: a carrier (a view of a value with a drop function; a struct, an array or an enum
// holding one; a closure capturing by `borrow` or by `move`) goes by a route (returned directly,
// through a local, an `if`, a `match`, a loop left by `break`, a helper declared before or after,
// a generic, a field, an element, a match binding, a closure; stored into a global, a
// parameter's place or a binding of an outer block) away from an owner (a local of the function,
// a binding of an inner block, a parameter taken by value, a global).
//
// The oracle is the owner's lifetime. When the owner dies before the carrier is used, `check`
// must refuse the program (E_BORROW_ESCAPE or E_CLOSURE_ESCAPE, nothing else). Its sound twin
// keeps the owner alive (the caller owns it, or a global does; a closure is made by the frame
// that uses it and passed down), must be accepted, and must print the same lines on the tree
// interpreter, the VM and native x86-64 code at O0 and O1, drop lines included. The twins of a
// run are gathered into one program, so that native code is built twice per run.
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
};
enum class Owner { Local, Inner, Param, Global };

constexpr Carrier kCarriers[] = {Carrier::View, Carrier::Struct, Carrier::Array,
                                 Carrier::Enum, Carrier::ClosureBorrow, Carrier::ClosureMove};
constexpr Route kRoutes[] = {Route::Direct,      Route::Local,        Route::If,          Route::Match,
                             Route::LoopBreak,   Route::HelperBefore, Route::HelperAfter, Route::Generic,
                             Route::Field,       Route::Element,      Route::MatchBinding, Route::Closure,
                             Route::StoreGlobal, Route::StoreParam,   Route::StoreOuterLocal};

const char* name_of(Carrier c) {
    constexpr const char* names[] = {"view", "struct", "array", "enum", "closure-borrow", "closure-move"};
    return names[static_cast<int>(c)];
}
const char* name_of(Route r) {
    constexpr const char* names[] = {"direct", "local", "if", "match", "loop-break", "helper-before",
                                     "helper-after", "generic", "field", "element", "match-binding",
                                     "closure", "store-global", "store-param", "store-outer-local"};
    return names[static_cast<int>(r)];
}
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
        switch (c_.route) {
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
        switch (c_.route) {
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

    const Case& c_;
    std::string out_;
};

// Whether the combination is written: routes that need a wrapper or a closure body of the
// carrier's type, and owners a route has no place for, are left out.
bool written(const Case& c) {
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
    return std::string(name_of(c.carrier)) + " by " + name_of(c.route) + " from " + name_of(c.owner);
}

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
        c.value = random.between(1, 400);
        if (written(c)) cases.push_back(c);
    }

    int programs = 0, refused = 0, accepted = 0;
    std::map<std::string, int> wrongly_accepted;  // by combination
    std::map<int, std::string> twins;  // case -> its twin's text
    std::vector<int> run;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.n) + " (seed " + std::to_string(seed) + "): " + describe(c));
        Writer writer(c);
        if (const std::string text = writer.refused(); !text.empty()) {
            ++programs;
            const std::string source = engine_text(text, {c.n});
            const auto result = quarn_test::analyze_source(source);
            const std::string found = diagnostics_text(result);
            std::set<std::string> codes;
            if (!result) {
                for (const auto& d : result.error()) codes.insert(d.code);
            }
            const bool escape_only =
                !codes.empty() && std::all_of(codes.begin(), codes.end(), [](const std::string& code) {
                    return code == "E_BORROW_ESCAPE" || code == "E_CLOSURE_ESCAPE";
                });
            if (escape_only) {
                ++refused;
            } else if (codes.empty()) {
                ++wrongly_accepted[describe(c)];
                ADD_FAILURE() << "accepted, though its owner dies before the use:\n" << source;
            } else {
                ADD_FAILURE() << "refused for another reason:\n" << found << source;
            }
        }
        if (const std::string text = writer.twin(); !text.empty()) {
            ++programs;
            const std::string source = engine_text(text, {c.n});
            const std::string found = diagnostics_text(quarn_test::analyze_source(source));
            if (found.empty()) {
                ++accepted;
                twins.emplace(c.n, text);
                run.push_back(c.n);
            } else {
                ADD_FAILURE() << "sound twin refused:\n" << found << source;
            }
        }
    }
    int wrong = 0;
    for (const auto& [combination, times] : wrongly_accepted) wrong += times;
    std::printf("escape generator, seed %llu: %d programs, %d refused, %d accepted and run on the tree interpreter "
                "and the VM, %d unsound programs accepted\n",
                static_cast<unsigned long long>(seed), programs, refused, accepted, wrong);
    for (const auto& [combination, times] : wrongly_accepted) std::printf("  accepted: %s x%d\n", combination.c_str(), times);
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
