// What a session keeps, bound to each new analysis of its growing program by identity.
//
// Every fragment is analysed again together with all the text before it, and the new analysis
// numbers everything afresh: an import placed before the session's own module, a new type, a
// new static or a new generic instance shifts symbol ids, type ids, field and variant ids,
// function instance indices and local ids alike. What the session holds was made under the
// earlier analysis, so before a fragment runs, each kept thing is found again in the new analysis
// by what it is:
//   - a variable or a global by its declaration (the declaring module's path and the index of
//     the top-level statement there; the text only grows, so the statement keeps its index);
//   - a type, a function, a field or a variant by its declaring module's path and name (types
//     built of others, by their parts);
//   - a closure by the expression that made it: the function instance (function and type
//     arguments), global initialiser or top-level statement it stands in, and its place among
//     the closure expressions there; it then runs the new analysis's code of that expression, and
//     its captures are that expression's locals.
// Nothing is bound by number.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/closure.hpp"
#include "quarn_interp/concrete/session.hpp"

namespace quarn_embed {

// Where kept state was declared: a module (its canonical path), the index of the top-level
// statement there after comptime expansion, and which of the variables that statement keeps
// (0 for the one it declares; 1, 2, ... for the hidden ones the program keeps for it, such as
// what a deferred block took by `move`, in order).
struct DeclarationKey {
    std::string module;
    std::size_t statement = 0;
    std::size_t part = 0;
    friend auto operator<=>(const DeclarationKey&, const DeclarationKey&) = default;
};

// How one analysis of the accumulated program lines up with what has already run.
struct EntryLayout {
    // The declaration of every global of the project.
    std::map<quarn_hir::SymbolId, DeclarationKey> globals;
    // The declaration of every variable the top-level block keeps (its lets and the hidden
    // variables its statements keep).
    std::map<quarn_hir::executable::LocalId, DeclarationKey> variables;
    // The hidden variables of deferred blocks that ran before, each with the variable its value
    // was taken from: a block deferred while the program had no drop function kept none of its
    // own, and reads that variable's cell.
    std::map<quarn_hir::executable::LocalId, quarn_hir::executable::LocalId> held_from;
    // The entry statements not run yet, ascending.
    std::vector<std::size_t> fresh;
    // The number of entry statements that stand for top-level statements (with the work the
    // builder put around them); the rest of the entry is the block's end work.
    std::size_t statements = 0;
    // For each of those entry statements, the top-level statement it stands for (part 0).
    std::vector<DeclarationKey> entry_statements;
    // Each module's canonical path, by ModuleId.
    std::vector<std::string> modules;
    // Each module's number of top-level statements, by path: once the run succeeds, how many of
    // each module's statements have run.
    std::map<std::string, std::size_t> module_statements;
};

// One analysis of the accumulated program and how its entry lines up with the source.
struct BoundAnalysis {
    const quarn_hir::executable::ConcreteHirProject& project;
    const EntryLayout& layout;
};

// Gives every value of `session` (cells, typed heap values) made under `before` the numbering of
// `after`: struct, enum and function values their symbols, fields, variants and type arguments;
// pointers and views their types; closures the code `after` made of their expressions and its
// locals for their captures. A closure whose code gains a drop there (a type it owns was given a
// drop function since) has its drops left on `drops`. The session must share no cell and no
// closure with any other (a deep copy).
void rebind_session(quarn_interp::concrete::ConcreteSession& session, const BoundAnalysis& before,
                    const BoundAnalysis& after, const quarn_interp::Rc<quarn_interp::concrete::ClosureDropQueue>& drops);

}  // namespace quarn_embed
