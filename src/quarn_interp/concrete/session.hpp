// The ways into the tree interpreter: a whole run of a project, and incremental runs that keep
// globals, top-level variables and the heap in a ConcreteSession from one source fragment to the
// next (the embedding runtime behind the REPL and the shell uses them).
//
// Nothing is printed: a run returns what the program printed. A run that fails returns only its
// RuntimeError; what the program printed before is discarded with the executor. Memory running
// out during a run (std::bad_alloc) becomes the runtime error "out of memory" at 1:1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/execution.hpp"
#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/memory.hpp"
#include "quarn_interp/runtime_error.hpp"

namespace quarn_interp::concrete {

// The interpreter state kept between incremental runs. A default-constructed session is the
// empty one: a fresh memory, no globals, no variables, no typed heap values.
struct ConcreteSession {
    memory::DeterministicMemory memory = memory::DeterministicMemory::system();
    // Each global's cell; empty while the global has no value.
    std::map<SymbolId, ConcreteCellRef> globals;
    // The variables of the top-level block.
    std::map<LocalId, ConcreteCellRef> top_locals;
    // Globals whose initialiser has run (or that have none).
    std::set<SymbolId> initialized_globals;
    // The typed values stored in the heap, by address.
    std::map<std::uint64_t, MemoryValue> memory_values;

    // The empty session (the same as a default-constructed one).
    static ConcreteSession make_default() { return ConcreteSession(); }

    // A copy sharing no cell with this session. One identity memo serves the whole copy (globals,
    // then top-level variables, then typed heap values), so cells shared inside the session are
    // shared the same way inside the copy.
    ConcreteSession deep_clone() const;
    // The same, whose closures that own values with a drop leave their drops on `queue`.
    ConcreteSession deep_clone(const Rc<ClosureDropQueue>& queue) const;
};

// What an incremental run returns: the text printed by this run alone, and the new cursor (the
// number of entry statements of the project).
struct IncrementalOutput {
    std::string output;
    std::size_t cursor = 0;
};

// Runs the whole project once with the program arguments on a fresh memory.
std::expected<ExecutionOutput, RuntimeError> execute_concrete_project_with_args(
    const quarn_hir::executable::ConcreteHirProject& project, std::vector<std::string> args);

// The same on the given memory.
std::expected<ExecutionOutput, RuntimeError> execute_concrete_project_inner(
    const quarn_hir::executable::ConcreteHirProject& project, std::vector<std::string> args,
    memory::DeterministicMemory memory);

// Runs the entry statements from `cursor` on inside `session`, after initialising the globals
// not yet initialised. On success the session becomes the run's final state; on failure it stays
// exactly as it was.
std::expected<IncrementalOutput, RuntimeError> execute_concrete_project_incremental(
    ConcreteSession& session, const quarn_hir::executable::ConcreteHirProject& project, std::size_t cursor,
    std::vector<std::string> args);

// The same for the entry statements at `statements` (indices into the project's entry, ascending,
// each below its size): the caller chooses which statements are new, so that a statement keeps
// running once however the entry of a later analysis is numbered. The output's cursor is the
// number of entry statements of the project.
std::expected<IncrementalOutput, RuntimeError> execute_concrete_entry_statements(
    ConcreteSession& session, const quarn_hir::executable::ConcreteHirProject& project,
    const std::vector<std::size_t>& statements, std::vector<std::string> args);

}  // namespace quarn_interp::concrete
