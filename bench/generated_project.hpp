// The generated multi-module project the front-door benchmarks read: each module declares structs,
// a generic enum, generic functions used with several type arguments, loops, matches, closures,
// defers and host calls, and the next module calls into the previous one through an import alias.
// The project checks clean.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "quarn_hir/executable/project.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"

namespace quarn_bench {

using quarn_hir::ModuleId;
using quarn_hir::executable::ProjectInput;
using quarn_hir::executable::ProjectModuleInput;

// One group of declarations and functions; `g` keeps the names of groups apart.
inline std::string group_source(ModuleId module, int g) {
    // The suffix comes from g alone, so m0 and m1 both declare Point0 and work0. The module alias
    // in prev.work0 is what tells them apart.
    const std::string n = std::to_string(g);
    std::string out;
    out += "pub struct Point" + n + ":\n    x: int\n    y: int\n\n";
    out += "pub struct Pair" + n + "[A, B]:\n    first: A\n    second: B\n\n";
    out += "pub enum Shape" + n + ":\n    Circle(int)\n    Rect(int, int)\n    Empty\n\n";
    out += "pub fn pick" + n + "[A, B](a: A, b: B) -> A:\n    return a\n\n";
    out += "pub fn area" + n + "(shape: Shape" + n + ") -> int:\n";
    out += "    match shape:\n";
    out += "        case Shape" + n + ".Circle(r):\n            return 3 * r * r\n";
    out += "        case Shape" + n + ".Rect(w, h):\n            return w * h\n";
    out += "        case _:\n            return 0\n\n";
    out += "pub fn work" + n + "(limit: int, path: str) -> int:\n";
    out += "    let total = 0\n";
    out += "    let i = 0\n";
    out += "    defer []:\n        print(\"done\")\n";
    out += "    while i < limit:\n";
    // With limit 3 this loop adds 0, 1 and 2, since pick returns its first argument, and leaves
    // total at 3 and i at 3. The first pass of the for loop then adds the area of Rect(3, 2),
    // which is 6.
    out += "        total = total + pick" + n + "[int, str](i, path)\n";
    out += "        i = i + 1\n";
    out += "    for j in [i, total, i]:\n";
    out += "        if j > 10:\n            break\n";
    out += "        total = total + area" + n + "(Shape" + n + ".Rect(j, 2))\n";
    out += "    let flag = pick" + n + "[bool, int](true, total)\n";
    // This is the third type argument list for the same pick: [int, str], [bool, int] and now
    // [str, bool].
    out += "    let word = pick" + n + "[str, bool](path, flag)\n";
    out += "    let p = Point" + n + "(x=total, y=limit)\n";
    out += "    let q = Pair" + n + "[int, str](first=p.x, second=word)\n";
    out += "    if fs.exists(path) != 0:\n";
    out += "        let text = fs.read_text(path)\n";
    out += "        total = total + len(text)\n";
    out += "    let hex = encoding.hex_encode(hash.sha256(b\"abc\"))\n";
    // The first module has no prev alias, so this call is left out there. The callee has the same
    // group number, which exists because generated_project gives each module the same number of
    // groups.
    if (module > 0) out += "    total = total + prev.work" + n + "(q.first, path)\n";
    out += "    let add = fn[borrow total](x: int) -> int:\n        return x + total\n";
    out += "    return add(1)\n\n";
    return out;
}

inline std::string module_source(ModuleId module, int groups, std::uint64_t& lines) {
    std::string out;
    // The alias must stay equal to the one group_source calls through and the one
    // generated_project records in the import list. Module 2, for example, starts with "import m1
    // as prev".
    if (module > 0) out += "import m" + std::to_string(module - 1) + " as prev\n";
    out += "import std.fs as fs\nimport std.encoding as encoding\nimport std.hash as hash\n\n";
    for (int g = 0; g < groups; ++g) out += group_source(module, g);
    // Adds one per newline to the caller's counter without resetting it, so the count runs on
    // across modules.
    for (char c : out) lines += c == '\n';
    return out;
}

// Holds the parsed statements rather than the source text; lines is the newline total over the
// text of all modules.
struct GeneratedProject {
    ProjectInput input;
    std::uint64_t lines = 0;
};

inline GeneratedProject generated_project(int modules, int groups) {
    GeneratedProject project;
    for (int m = 0; m < modules; ++m) {
        const ModuleId id = static_cast<ModuleId>(m);
        auto tokens = quarn_lexer::tokenize(module_source(id, groups, project.lines));
        // A text the lexer or parser refuses ends the process, so no benchmark runs on a partly
        // built project.
        if (!tokens) std::abort();
        auto program = quarn_parser::parse_program(std::move(*tokens));
        if (!program) std::abort();
        // The name must match the one module_source writes in the next module's import line.
        ProjectModuleInput module{id, "m" + std::to_string(m), std::move(program->stmts), {}};
        // Records the import by id next to its textual form: for m3, prev maps to id 2. The guard
        // mirrors the one in module_source and keeps id - 1 from being formed for module 0.
        if (m > 0) module.imports.emplace_back("prev", id - 1);
        project.input.modules.push_back(std::move(module));
    }
    // Imports point only to the module before, so the last one reaches all the others: with three
    // modules, m2 leads to m1 and m1 to m0. This needs modules to be at least 1.
    project.input.root = static_cast<ModuleId>(modules - 1);
    return project;
}

}  // namespace quarn_bench
