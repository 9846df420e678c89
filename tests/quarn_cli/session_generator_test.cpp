// A generator of REPL and shell sessions that keep things across later fragments. A session
// first makes what it holds (struct and enum values whose types have a drop function now, later
// or never, lists and options of them, statics, closures of generic instances and closures that
// own values, top-level deferred blocks), then goes on with fragments that make a new analysis
// number everything afresh (imports of modules, from a subfolder and from a parent folder, new
// types, statics, generic instances and functions, drop functions for types that had none), uses
// of what it holds, and fragments that fail on purpose. Each session is compared with the file of
// its accepted fragments, run whole by the tree interpreter: the same output, the drops at the
// session's end included; and each failing fragment is reported once, labelled with the session
// (or with the module whose code failed).
//
// Sessions run in this process through the REPL's and the shell's own loops, alternately.
// QUARN_SESSION_GEN_SEED and QUARN_SESSION_GEN_COUNT choose the sessions (200 by default, 60 in a
// sanitized build); the coverage (what the sessions hold, what came later, how many failed by
// kind) is printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_cli/repl.hpp"
#include "quarn_cli/shell.hpp"
#include "quarn_embed/runtime.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/session_support.hpp"

namespace fs = std::filesystem;

namespace {

using quarn_test::differential::Random;

// ---------------------------------------------------------------------------------------------
// Sessions

struct Fragment {
    // Holds no final line break; whoever writes the fragment out adds the ending its reader needs.
    std::string text;
    // Empty for a fragment that succeeds; else what its error line holds (the label and " at ").
    std::string error;
};

struct Session {
    std::vector<Fragment> fragments;
    // Module files by path relative to the session's folder (whose `work` is the working directory).
    std::map<std::string, std::string> modules;
    // Both this and `later` are sets, so a kind counts once per session however often it was
    // drawn.
    std::set<std::string> holds;  // what the session held before the first later fragment
    std::set<std::string> later;  // what came later
};

// Later means that shift() may add the drop function in a fragment of its own. It is not promised:
// a session can end before that happens.
enum class Drop { Now, Later, Never };

struct Type {
    std::string name;
    bool is_enum = false;
    Drop drop = Drop::Never;
    // Keeps shift() from declaring a second drop function for the same type.
    bool drop_declared = false;
    // The field that reads and closures name after the value. It is `id` except for a module's P,
    // whose field is `x`.
    std::string field = "id";
};

struct Value {
    std::string name;
    // An index into the maker's types_, which stays right when that vector grows and moves its
    // elements.
    std::size_t type = 0;
    // Set when a closure or a deferred block takes the value. The name can no longer be read, so
    // use() passes over it.
    bool moved = false;
    bool borrowed = false;  // by a closure that may still be called: never moved from then on
    bool list = false;
    // Options are never read or moved by later fragments; they are held for what happens to them
    // at the session's end.
    bool option = false;
};

struct Callable {
    std::string name;
    std::string call;  // a call printing a value: "c3(2)"
};

struct Module {
    std::string alias;
};

// Builds one session by random choices while tracking what the fragments so far have declared,
// moved and borrowed. That record is what lets a fragment meant to succeed name only things that
// still exist. Each generating step appends its fragments in the order they will be entered, so a
// declaration has to be added before its first use.
class SessionMaker {
public:
    // The generator is shared with the test and runs on from one session to the next. One more or
    // one fewer draw anywhere here changes all that follows for the same seed.
    SessionMaker(Random& random, const char* label) : random_(random), label_(label) {}

    // Good for one call per maker, since the session is moved out at the end.
    Session make() {
        // A value first, so that closures and deferred blocks have one to take.
        make_value();
        const int holds = random_.between(2, 3);
        for (int i = 0; i < holds; ++i) hold();
        // From here on add() files its kinds under `later`, and some labels gain a "(new)".
        later_ = true;
        const int later = random_.between(3, 5);
        for (int i = 0; i < later; ++i) {
            if (random_.chance(18)) {
                failing();
            } else if (random_.chance(55)) {
                shift();
            } else {
                use();
            }
        }
        // Every session ends with a use of what it holds after everything that came later.
        use();
        return std::move(session_);
    }

private:
    // One counter serves all stems, so a number is used once per session: `S1`, `v2`, `c3`.
    // import_module() and shift() rely on names_ still holding the number just given out.
    std::string fresh(const std::string& stem) { return stem + std::to_string(++names_); }

    void add(std::string text, const std::string& kind) {
        session_.fragments.push_back({std::move(text), ""});
        (later_ ? session_.later : session_.holds).insert(kind);
    }
    // Files the kind under `later` without looking at later_, as failing() runs only in the second
    // half of a session.
    void add_failing(std::string text, std::string error, const std::string& kind) {
        session_.fragments.push_back({std::move(text), std::move(error)});
        session_.later.insert("fails: " + kind);
    }

    // ---- What a session holds.

    std::size_t declare_type(bool later) {
        Type type;
        type.is_enum = random_.chance(35);
        type.name = fresh(type.is_enum ? "E" : "S");
        // The number picks both the Drop value and the label in `kinds` below, so the two orders
        // must stay the same.
        const int drop = random_.below(3);
        type.drop = drop == 0 ? Drop::Now : drop == 1 ? Drop::Later : Drop::Never;
        std::string text = type.is_enum ? "enum " + type.name + ":\n    A(int)\n    B\n"
                                        : "struct " + type.name + ":\n    id: int\n";
        if (type.drop == Drop::Now) {
            // Added to the same fragment, so the type has its drop function from the moment it
            // exists.
            text += drop_function(type);
            type.drop_declared = true;
        }
        // An enum value is read through a function that matches a borrow of it.
        if (type.is_enum) {
            // Taking a borrow leaves the value in place for later reads. For `E1.A(7)` a call of
            // `valE1` gives 7; the other case gives 0.
            text += "fn val" + type.name + "(e: borrow " + type.name + ") -> int:\n    match borrow *e:\n        case " + type.name +
                    ".A(n):\n            return *n\n        case _:\n            return 0\n";
        }
        // Each piece above ends with a line break so that the next can follow it; the last one
        // goes, as a fragment holds none.
        if (text.ends_with('\n')) text.pop_back();
        types_.push_back(type);
        const char* kinds[] = {"type with a drop", "type gaining a drop later", "type without a drop"};
        add(text, std::string(type.is_enum ? "enum " : "struct ") + kinds[drop] + (later ? " (new)" : ""));
        return types_.size() - 1;
    }

    // The printed line makes a missing, doubled or misplaced drop show up as a difference in
    // output. A struct prints its `id`, while an enum prints 0 because it has no field to name.
    // The text ends with a line break, which a caller using it as the end of a fragment must
    // remove.
    std::string drop_function(const Type& type) {
        const std::string id = type.is_enum ? "0" : "x.id";
        return "drop fn d" + type.name + "(x: borrow mut " + type.name + "):\n    print(\"drop " + type.name + "\", " + id +
               ")\n";
    }

    // Writes the field as `id`, so it does not fit a module's P. Such types enter types_ only in
    // use(), and from then on modules_ gives use() something to read, so make_value() is not
    // called again.
    std::string make_value_of(const Type& type) {
        const std::string number = std::to_string(random_.between(1, 99));
        return type.is_enum ? type.name + ".A(" + number + ")" : type.name + "(id=" + number + ")";
    }

    // May add a fragment declaring a new type, so callers have to call it before they add text
    // that names the type. With no types yet it always declares one, which also keeps the random
    // index below in range.
    std::size_t some_type() {
        if (types_.empty() || random_.chance(25)) return declare_type(later_);
        return static_cast<std::size_t>(random_.below(static_cast<int>(types_.size())));
    }

    void make_value() {
        const std::size_t type = some_type();
        Value value{fresh("v"), type};
        const int form = random_.below(5);
        // Lists hold structs only, because use() reads their second element as `[1].id`. A list
        // drawn for an enum type falls to the plain value at the end.
        if (form == 0 && !types_[type].is_enum) {
            value.list = true;
            // Two elements, so that index 1 exists.
            add("let " + value.name + " = [" + make_value_of(types_[type]) + ", " + make_value_of(types_[type]) + "]",
                "list of values");
        } else if (form == 1) {
            value.option = true;
            const std::string& name = types_[type].name;
            add("let " + value.name + " = Option[" + name + "].Some(" + make_value_of(types_[type]) + ")", "option value");
        } else {
            add("let " + value.name + " = " + make_value_of(types_[type]), types_[type].is_enum ? "enum value" : "struct value");
        }
        values_.push_back(value);
    }

    void make_static() {
        const std::string name = fresh("G");
        const int form = random_.below(3);
        if (form == 0) {
            add("static mut " + name + ": int = " + std::to_string(random_.between(1, 50)), later_ ? "static (new)" : "static");
            // Only plain int statics are listed here, since use() adds 1 to them. The option
            // static below is held but never named again.
            statics_.push_back(name);
        } else if (form == 1) {
            add("static mut " + name + ": Option[int] = Option[int].None()", later_ ? "option static (new)" : "option static");
        } else {
            // A struct static of a type whose drop is known from the start.
            Type type;
            type.name = fresh("T");
            type.drop = Drop::Now;
            type.drop_declared = true;
            add("struct " + type.name + ":\n    id: int\n" + drop_function(type) + "static mut " + name + ": " + type.name +
                    " = " + type.name + "(id=" + std::to_string(random_.between(1, 50)) + ")",
                later_ ? "struct static with a drop (new)" : "struct static with a drop");
            // The type joins the others, so later values can be made from it too.
            types_.push_back(type);
            struct_statics_.push_back(name);
        }
    }

    // A generic function whose closures make a value with a drop, and closures of two instances.
    void make_generic_closures() {
        const std::string wrapper = fresh("W");
        const std::string maker = fresh("mk");
        // This drop function prints no value, as nothing is known here about what T can do.
        add("struct " + wrapper + "[T]:\n    v: T\ndrop fn d" + wrapper + "[T](w: borrow mut " + wrapper + "[T]):\n    print(\"drop " +
                wrapper + "\")",
            "generic type with a drop");
        // Each call of the returned closure makes a local `w`, so it should print a drop line as
        // well as give its fixed number. That needs the drop function of the instance the closure
        // was made for, even after later fragments.
        add("fn " + maker + "[T]() -> closure(T) -> int:\n    return fn[](x: T) -> int:\n        let w = " + wrapper +
                "[T](v=x)\n        return " + std::to_string(random_.between(1, 9)),
            "generic function making closures");
        // Kept so that shift() can ask for instances with other type arguments later.
        makers_.push_back(maker);
        closure_of_instance(maker, "int", "5");
        if (random_.chance(60)) closure_of_instance(maker, "bool", "true");
    }

    // For maker `mk4` and type `int` this adds `let c5 = mk4[int]()` and records the call `c5(5)`.
    // The argument must be a literal that the type accepts.
    void closure_of_instance(const std::string& maker, const std::string& type, const std::string& argument) {
        const std::string name = fresh("c");
        add("let " + name + " = " + maker + "[" + type + "]()", later_ ? "closure of a new generic instance" : "closure of a generic instance");
        callables_.push_back({name, name + "(" + argument + ")"});
    }

    void make_closure() {
        const std::string name = fresh("k");
        const int form = random_.below(3);
        // Candidates are structs still in place: a moved value is gone, a borrowed one must stay
        // for its closure, and lists, options and enums have no field for the closure's body to
        // read.
        std::vector<std::size_t> movable;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (!values_[i].moved && !values_[i].borrowed && !values_[i].list && !values_[i].option &&
                !types_[values_[i].type].is_enum) {
                movable.push_back(i);
            }
        }
        if (form != 2 && !movable.empty()) {
            // It owns the value, or borrows it (the value stays where it is, and the closure reads it there).
            Value& taken = values_[movable[static_cast<std::size_t>(random_.below(static_cast<int>(movable.size())))]];
            // An owned value leaves the reads in use(), while a borrowed one can still be read
            // there next to its closure.
            const bool owns = random_.chance(60);
            (owns ? taken.moved : taken.borrowed) = true;
            add("let " + name + " = fn[" + (owns ? "move " : "borrow ") + taken.name + "]() -> int:\n    return " + taken.name + "." +
                    types_[taken.type].field,
                owns ? "closure owning a value" : "closure borrowing a value");
            callables_.push_back({name, name + "()"});
        } else if (form == 1 || random_.chance(50)) {
            // The recorded call gives 100 / 4 = 25, while the call kept for failing() divides by
            // zero. The same kept closure can thus work in one fragment and fail in another.
            add("let " + name + " = fn[](x: int) -> int:\n    return 100 / x", "closure that can fail");
            callables_.push_back({name, name + "(4)"});
            failing_calls_.push_back(name + "(0)");
        } else {
            add("let " + name + " = fn[](x: int) -> int:\n    return x + " + std::to_string(random_.between(1, 9)), "closure");
            callables_.push_back({name, name + "(3)"});
        }
    }

    void make_defer() {
        // The same conditions as in make_closure(): the block moves the value and reads its field
        // when it runs.
        std::vector<std::size_t> movable;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (!values_[i].moved && !values_[i].borrowed && !values_[i].list && !values_[i].option &&
                !types_[values_[i].type].is_enum) {
                movable.push_back(i);
            }
        }
        if (!movable.empty() && random_.chance(80)) {
            Value& owned = values_[movable[static_cast<std::size_t>(random_.below(static_cast<int>(movable.size())))]];
            // Marked at once, so no later closure or block takes the value a second time.
            owned.moved = true;
            add("defer [move " + owned.name + "]:\n    print(\"deferred\", " + owned.name + "." + types_[owned.type].field + ")",
                "defer taking a value");
        } else {
            // The number tells several such blocks apart in the output, so the order in which they
            // run is compared too.
            add("defer []:\n    print(\"deferred " + std::to_string(++defers_) + "\")", "defer");
        }
    }

    void hold() {
        // Closures and deferred blocks each have two of the eight numbers, the other kinds one; 6
        // and 7 reach the default.
        switch (random_.below(8)) {
            case 0: declare_type(false); break;
            case 1: make_value(); break;
            case 2: make_static(); break;
            case 3: make_generic_closures(); break;
            case 4:
            case 5: make_closure(); break;
            default: make_defer();
        }
    }

    // ---- What comes later: fragments after which the analysis numbers things afresh.

    void import_module() {
        const bool parent = random_.chance(45);
        Module module{fresh(parent ? "p" : "a")};
        // Taken right after fresh(), so it is the alias's own number. Alias `a7` goes with
        // `work/m7/a.qrn`, and its `scaled(3)` gives 21, a result that tells which module was
        // called.
        const std::string index = std::to_string(names_);
        // Every module calls its type P: the modules' own paths tell them apart.
        const std::string text = "pub struct P:\n    x: int\n\ndrop fn dp(p: borrow mut P):\n    print(\"drop P" + index +
                                 "\", p.x)\n\npub fn scaled(x: int) -> int:\n    return x * " + index +
                                 "\n\npub fn broken(x: int) -> int:\n    return x / 0\n";
        // This path starts at the session's folder, where the test writes the files. The one in
        // module_paths_ starts at `work`, the form expected in an error line.
        std::string path;
        if (parent) {
            path = "lib" + index + ".qrn";
            add("import \"../" + path + "\" as " + module.alias, "import from a parent folder");
            module_paths_[module.alias] = "../" + path;
        } else {
            path = "work/m" + index + "/a.qrn";
            add("import m" + index + ".a as " + module.alias, "import from a subfolder");
            module_paths_[module.alias] = "m" + index + "/a.qrn";
        }
        session_.modules[path] = text;
        modules_.push_back(module);
    }

    void shift() {
        // Cases 4 and 5 fall through when there is nothing for them to work on, and the default
        // needs nothing, so each call adds at least one fragment.
        switch (random_.below(7)) {
            case 0:
            case 1: import_module(); break;
            case 2: declare_type(true); break;
            case 3: make_static(); break;
            case 4: {
                // A drop function for a type that had none, or a new generic instance.
                for (Type& type : types_) {
                    // Takes the first type still waiting and returns, so one call adds one drop
                    // function. Values of that type may have been made many fragments earlier.
                    if (type.drop == Drop::Later && !type.drop_declared) {
                        type.drop_declared = true;
                        std::string text = drop_function(type);
                        text.pop_back();
                        add(text, "drop function for an earlier type");
                        return;
                    }
                }
                [[fallthrough]];
            }
            case 5:
                if (!makers_.empty()) {
                    // The types `u8` and `i64` are not used by make_generic_closures(), so the
                    // first such closure of a maker needs a new instance. The argument 7 fits
                    // both.
                    closure_of_instance(makers_[static_cast<std::size_t>(random_.below(static_cast<int>(makers_.size())))],
                                        random_.chance(50) ? "u8" : "i64", "7");
                    return;
                }
                [[fallthrough]];
            default: {
                const std::string name = fresh("h");
                add("fn " + name + "[T](x: T) -> T:\n    return x", "generic function");
                // For `h9` this prints `true` and 9, which needs two instances of a function
                // declared one fragment before.
                add("print(" + name + "[bool](true), " + name + "[int](" + std::to_string(names_) + "))", "new instances");
            }
        }
    }

    // ---- Uses of what the session holds.

    void use() {
        // Each entry is an expression that can be printed again and again without using up what it
        // names.
        std::vector<std::string> reads;
        for (const Value& value : values_) {
            if (value.moved) continue;
            const Type& type = types_[value.type];
            if (value.list) {
                // The type is a struct with an `id`, as make_value() makes no lists of enums.
                reads.push_back(value.name + "[1].id");
            } else if (type.is_enum && !value.option) {
                reads.push_back("val" + type.name + "(borrow " + value.name + ")");
            } else if (!value.option) {
                reads.push_back(value.name + "." + type.field);
            }
        }
        for (const Callable& callable : callables_) reads.push_back(callable.call);
        for (const std::string& name : statics_) reads.push_back(name);
        for (const std::string& name : struct_statics_) reads.push_back(name + ".id");
        for (const Module& module : modules_) reads.push_back(module.alias + ".scaled(3)");
        // This happens when all values are moved or options and nothing else is held. The session
        // then gets a new value in place of a read.
        if (reads.empty()) {
            make_value();
            return;
        }
        const int form = random_.below(4);
        // A drawn form that has nothing to work on goes on to the printing at the end.
        if (form == 0 && !statics_.empty()) {
            const std::string& name = statics_[static_cast<std::size_t>(random_.below(static_cast<int>(statics_.size())))];
            // The change must last into later fragments, where a read of the static shows it.
            add(name + " = " + name + " + 1", "static changed");
            return;
        }
        if (form == 1 && !modules_.empty()) {
            const Module& module = modules_[static_cast<std::size_t>(random_.below(static_cast<int>(modules_.size())))];
            Value value{fresh("q")};
            add("let " + value.name + " = " + module.alias + ".P(x=" + module.alias + ".scaled(" + std::to_string(random_.between(1, 9)) +
                    "))",
                "value of a module's type");
            Type type;
            type.name = module.alias + ".P";
            type.field = "x";
            // The drop setting stays at Never although the module has a drop function for P. That
            // keeps shift() from declaring another one from the session.
            types_.push_back(type);
            value.type = types_.size() - 1;
            values_.push_back(value);
            return;
        }
        // Two or three reads in one line.
        std::string line = "print(";
        // The count can be one, and the picks are independent, so a line may hold the same read
        // twice, as in `print(v2.id, v2.id)`.
        const int count = random_.between(1, 3);
        for (int i = 0; i < count; ++i) {
            if (i > 0) line += ", ";
            line += reads[static_cast<std::size_t>(random_.below(static_cast<int>(reads.size())))];
        }
        add(line + ")", "use of what is held");
    }

    // ---- Fragments that fail on purpose: nothing of them stays.

    void failing() {
        const std::string at = label_ + " at ";
        switch (random_.below(5)) {
            // The first line would print before the second fails. The file leaves this fragment
            // out, so the session passes only if `lost` never reaches its output.
            case 0: add_failing("print(\"lost\")\nprint(1 / 0)", at, "runtime error after output"); break;
            case 1: add_failing("print(" + fresh("missing") + ")", at, "unknown name"); break;
            case 2:
                add_failing("fn " + fresh("bad") + "() -> int:\n    return true", at, "function that does not check");
                break;
            case 3:
                if (!failing_calls_.empty()) {
                    // The closure was written in the session, so the error is expected under the
                    // session's label.
                    add_failing("print(" + failing_calls_[static_cast<std::size_t>(random_.below(
                                               static_cast<int>(failing_calls_.size())))] +
                                    ")",
                                at, "kept closure failing");
                    break;
                }
                [[fallthrough]];
            default:
                if (!modules_.empty()) {
                    const Module& module = modules_[static_cast<std::size_t>(random_.below(static_cast<int>(modules_.size())))];
                    // Here the division by zero is in the module's own code, so the error line
                    // must name the module's file and not the session.
                    add_failing("print(" + module.alias + ".broken(1))", module_paths_[module.alias] + " at ",
                                "module function failing");
                } else {
                    add_failing("let " + fresh("t") + ": int = true", at, "value that does not check");
                }
        }
    }

    Random& random_;
    std::string label_;
    Session session_;
    bool later_ = false;
    int names_ = 0;
    int defers_ = 0;
    // Only ever appended to: values keep indexes into it, which removing or reordering types would
    // break.
    std::vector<Type> types_;
    std::vector<Value> values_;
    std::vector<Callable> callables_;
    std::vector<std::string> failing_calls_;
    std::vector<std::string> statics_;
    std::vector<std::string> struct_statics_;
    std::vector<std::string> makers_;
    std::vector<Module> modules_;
    std::map<std::string, std::string> module_paths_;
};

// ---------------------------------------------------------------------------------------------
// Running a session and its file

std::string file_of(const Session& session) {
    std::string text;
    for (const Fragment& fragment : session.fragments) {
        // Failing fragments are left out whole, so the file shows what the session should print if
        // they left nothing behind.
        if (fragment.error.empty()) text += fragment.text + "\n";
    }
    return text;
}

// The whole file run once by the tree interpreter, its top-level block's end work included.
std::string run_file(const fs::path& file) {
    auto project = quarn_embed::analyze_concrete_file(file, file.string());
    // Refusals and failures come back as text in place of the output. They then differ from what
    // the session printed, and the message appears in the report.
    if (!project) return "file refused: " + project.error().text() + "\n";
    auto ran = quarn_interp::concrete::execute_concrete_project_with_args(*project, {});
    if (!ran) return "file failed: " + ran.error().message + "\n";
    return ran->output;
}

struct Ran {
    std::string out, err;
};

// What the REPL or the shell's loop wrote for `input`, read from a pipe, with the session's end.
Ran run_front(bool shell, const fs::path& dir, const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // All the input is written before anything reads it, so a session's text has to fit in the
    // pipe's buffer or this call would block. The write end is closed next, which gives the loop
    // its end of input.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    quarn::LineReader reader(fds[0]);
    // Capturing starts before the session is created and stops after the blocks below have closed,
    // so output written while a session ends or is destroyed is included.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (shell) {
        auto runtime = quarn_embed::QuarnRuntime::with_current_dir(dir);
        EXPECT_TRUE(runtime.has_value());
        if (runtime) {
            quarn::ShellSession session{std::move(*runtime), std::nullopt, {}, false};
            quarn::run_shell_session(session, reader, false);
        }
    } else {
        auto session = quarn::InteractiveSession::create(dir);
        EXPECT_TRUE(session.has_value());
        if (session) {
            quarn::repl_loop(*session, reader);
            // Called while output is still captured, since the file's run has its end work in the
            // output too.
            session->end();
        }
    }
    Ran ran;
    ran.out = testing::internal::GetCapturedStdout();
    ran.err = testing::internal::GetCapturedStderr();
    ::close(fds[0]);
    return ran;
}

std::string repl_input(const Session& session) {
    std::string input;
    for (const Fragment& fragment : session.fragments) {
        // Functions are typed over several lines and closed by a blank line, so the REPL's reading
        // of continued input is used as well. Other fragments of several lines go through
        // emitted_on_one_line.
        if (fragment.text.starts_with("fn ")) {
            input += fragment.text + "\n\n";
        } else if (fragment.text.find('\n') == std::string::npos) {
            input += fragment.text + "\n";
        } else {
            input += quarn_test::session::emitted_on_one_line(fragment.text) + "\n";
        }
    }
    return input;
}

std::string shell_input(const Session& session) {
    std::string input;
    for (const Fragment& fragment : session.fragments) {
        const bool one_line = fragment.text.find('\n') == std::string::npos;
        // The colon goes before each fragment, and each takes a single input line, functions
        // included.
        input += ":" + (one_line ? fragment.text : quarn_test::session::emitted_on_one_line(fragment.text)) + "\n";
    }
    return input;
}

// Why the session's run differs from what it should be, or nothing.
std::string judge(const Session& session, const Ran& ran, const std::string& file_out) {
    std::ostringstream why;
    // The whole output must match exactly, so the order and number of drop lines count as much as
    // the values.
    if (ran.out != file_out) why << "session printed:\n" << ran.out << "file printed:\n" << file_out;
    std::vector<std::string> errors;
    std::istringstream lines(ran.err);
    for (std::string line; std::getline(lines, line);) errors.push_back(line);
    std::vector<std::string> wanted;
    for (const Fragment& fragment : session.fragments) {
        if (!fragment.error.empty()) wanted.push_back(fragment.error);
    }
    // The counts are compared first because the lines are then matched by position. One error too
    // many would otherwise shift all the following pairs.
    if (errors.size() != wanted.size()) {
        why << "errors reported: " << errors.size() << ", fragments failing on purpose: " << wanted.size() << "\n" << ran.err;
    } else {
        for (std::size_t i = 0; i < errors.size(); ++i) {
            // Only the label and " at " are looked for; the wording of the message and the
            // position are left open.
            if (errors[i].find(wanted[i]) == std::string::npos) why << "error " << errors[i] << " is not at " << wanted[i] << "\n";
        }
    }
    return why.str();
}

TEST(SessionGenerator, SessionsPrintWhatTheFilesOfTheirAcceptedFragmentsPrint) {
    const std::uint64_t seed = quarn_test::differential::env_number("QUARN_SESSION_GEN_SEED", 119);
#if defined(__SANITIZE_ADDRESS__)
    const std::uint64_t count = quarn_test::differential::env_number("QUARN_SESSION_GEN_COUNT", 60);
#else
    const std::uint64_t count = quarn_test::differential::env_number("QUARN_SESSION_GEN_COUNT", 200);
#endif
    // One generator serves all sessions, so session n depends on those before it. To see it again,
    // use the same seed and a count of at least n + 1.
    Random random{seed};
    const fs::path root = fs::canonical(quarn_test::fresh_temp_dir("quarn_session_gen"));

    std::map<std::string, long> holds, later, failed_holding, failed_later;
    long failed = 0, fragments = 0, failing_fragments = 0;
    std::map<std::string, long> failed_by_front;
    std::string first_failures;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Even numbers run in the REPL, odd ones in the shell.
        const bool shell = n % 2 == 1;
        const char* label = shell ? "<shell>" : "<repl>";
        Session session = SessionMaker(random, label).make();
        const fs::path dir = root / std::to_string(n);
        // The `work` folder lies one level down so that `../lib7.qrn` stays inside this session's
        // own folder.
        fs::create_directories(dir / "work");
        for (const auto& [path, text] : session.modules) {
            fs::create_directories((dir / path).parent_path());
            // The unnamed stream is closed at the end of the statement, so the file is complete
            // before anything reads it.
            std::ofstream(dir / path, std::ios::binary) << text;
        }
        // Placed in the folder that the session runs in, so the same import lines find the same
        // modules.
        std::ofstream(dir / "work/program.qrn", std::ios::binary) << file_of(session);
        const std::string file_out = run_file(dir / "work/program.qrn");
        const Ran ran = run_front(shell, dir / "work", shell ? shell_input(session) : repl_input(session));

        for (const auto& kind : session.holds) ++holds[kind];
        for (const auto& kind : session.later) ++later[kind];
        fragments += static_cast<long>(session.fragments.size());
        for (const Fragment& fragment : session.fragments) failing_fragments += fragment.error.empty() ? 0 : 1;
        const std::string why = judge(session, ran, file_out);
        if (why.empty()) {
            // Only a passing session's folder goes; that of a failing one stays on disk for a
            // closer look.
            fs::remove_all(dir);
            continue;
        }
        ++failed;
        ++failed_by_front[label];
        for (const auto& kind : session.holds) ++failed_holding[kind];
        for (const auto& kind : session.later) ++failed_later[kind];
        // The texts of the first three failures are kept, while the counts above cover all of
        // them.
        if (failed <= 3) {
            first_failures += "session " + std::to_string(n) + " (" + label + ", kept in " + dir.string() + "):\n";
            for (const Fragment& fragment : session.fragments) {
                // Fragments meant to fail are marked with `!`, the others with `|`.
                first_failures += (fragment.error.empty() ? "  | " : "  ! ") + fragment.text + "\n";
            }
            first_failures += why + "\n";
        }
    }

    std::ostringstream coverage;
    coverage << "sessions: " << count << " (seed " << seed << "), fragments " << fragments << ", failing on purpose "
             << failing_fragments << ", sessions failed " << failed << " (repl " << failed_by_front["<repl>"] << ", shell "
             << failed_by_front["<shell>"] << ")\nwhat sessions hold (sessions, failed):\n";
    // A kind that never failed has no entry in failed_holding; the lookup adds one with 0, which
    // is what gets printed.
    for (const auto& [kind, n] : holds) coverage << "  " << kind << ": " << n << ", " << failed_holding[kind] << "\n";
    coverage << "what comes later (sessions, failed):\n";
    for (const auto& [kind, n] : later) coverage << "  " << kind << ": " << n << ", " << failed_later[kind] << "\n";
    std::printf("%s", coverage.str().c_str());
    EXPECT_EQ(failed, 0) << first_failures;
    // After a failure the root has to stay, as it holds the folders named in the report.
    if (failed == 0) fs::remove_all(root);
}

}  // namespace
