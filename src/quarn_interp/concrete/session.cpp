#include "quarn_interp/concrete/session.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include "quarn_hir/executable/zero_values.hpp"

namespace quarn_interp::concrete {

namespace {

using quarn_hir::executable::ConcreteHirProject;

RuntimeError out_of_memory() { return runtime_error("out of memory", 1, 1); }

// A runaway program must not take the process down with it: the host running out of memory
// (or a request too large to make at all) ends the run with an ordinary runtime error.
template <class Run>
auto guard_memory(Run&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory());
    }
}

// The value of each initialiser, stored into its global's cell, for every global that has one.
std::expected<void, RuntimeError> store_initializer(Executor& executor, const quarn_hir::executable::HirGlobal& global) {
    auto value = executor.execute_hir_expr(*global.initializer);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto it = executor.globals.find(global.symbol);
    if (it == executor.globals.end()) {
        return std::unexpected(runtime_error("canonical global slot is missing", global.span));
    }
    it->second->set(std::move(*value));
    executor.unset_globals.erase(global.symbol);
    return {};
}

// The zero value of a global without an initialiser (zero_values.hpp), stored into its cell:
// what native code's zero-filled storage holds before anything runs. A global whose type has
// none keeps its empty cell.
std::expected<void, RuntimeError> store_zero_value(Executor& executor, const ConcreteHirProject& project,
                                                   const quarn_hir::executable::HirGlobal& global) {
    const auto zero = quarn_hir::executable::zero_value(project.program.program, global.ty, global.span);
    if (!zero) return {};
    auto value = executor.execute_hir_expr(*zero);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto it = executor.globals.find(global.symbol);
    if (it == executor.globals.end()) return std::unexpected(runtime_error("canonical global slot is missing", global.span));
    it->second->set(std::move(*value));
    executor.unset_globals.erase(global.symbol);
    return {};
}

// Empties the cells of a session that a successful run has replaced: the run worked on a copy
// sharing no cell with it, so nothing needs their values any more, and a cell holding itself
// through its value is freed too (see ~Executor).
void empty_replaced_cells(ConcreteSession& session) noexcept {
    for (const auto& [symbol, cell] : session.globals) {
        if (cell) cell->clear();
    }
    for (const auto& [local, cell] : session.top_locals) {
        if (cell) cell->clear();
    }
}

ExecutionOutput finish(Executor& executor) {
    return ExecutionOutput{std::move(executor.output), executor.memory.events(), executor.memory.live_allocations()};
}

}  // namespace

namespace {

ConcreteSession clone_session(const ConcreteSession& session, CloneMemo& memo) {
    ConcreteSession copy;
    copy.memory = session.memory;
    copy.initialized_globals = session.initialized_globals;
    for (const auto& [symbol, cell] : session.globals) copy.globals.emplace(symbol, clone_slot(cell, memo));
    for (const auto& [local, cell] : session.top_locals) copy.top_locals.emplace(local, clone_slot(cell, memo));
    for (const auto& [address, stored] : session.memory_values) {
        copy.memory_values.emplace(address, MemoryValue{stored.type, clone_value(stored.value, memo)});
    }
    return copy;
}

}  // namespace

ConcreteSession ConcreteSession::deep_clone() const {
    CloneMemo memo;
    return clone_session(*this, memo);
}

ConcreteSession ConcreteSession::deep_clone(const Rc<ClosureDropQueue>& queue) const {
    CloneMemo memo;
    memo.send_closure_drops_to(queue);
    return clone_session(*this, memo);
}

std::expected<ExecutionOutput, RuntimeError> execute_concrete_project_with_args(const ConcreteHirProject& project,
                                                                                std::vector<std::string> args) {
    return execute_concrete_project_inner(project, std::move(args), memory::DeterministicMemory::system());
}

std::expected<ExecutionOutput, RuntimeError> execute_concrete_project_inner(const ConcreteHirProject& project,
                                                                            std::vector<std::string> args,
                                                                            memory::DeterministicMemory memory) {
    return guard_memory([&]() -> std::expected<ExecutionOutput, RuntimeError> {
        Executor executor(project, std::move(args), std::move(memory));
        const auto& program = project.program;

        // Every global's cell exists before any initialiser runs, so an initialiser may name any
        // global; one not set yet is reported as such when read.
        for (const auto& global : program.globals) {
            executor.globals.insert_or_assign(global.symbol, make_empty_cell<ConcreteValue>());
            executor.unset_globals.insert(global.symbol);
        }
        // Globals without an initialiser hold their zero values before any initialiser runs.
        for (const auto& global : program.globals) {
            if (global.initializer) continue;
            if (auto stored = store_zero_value(executor, project, global); !stored) {
                return std::unexpected(std::move(stored.error()));
            }
        }
        for (const auto& global : program.globals) {
            if (!global.initializer) continue;
            if (auto stored = store_initializer(executor, global); !stored) return std::unexpected(std::move(stored.error()));
        }

        for (const auto& statement : program.entry) {
            auto flow = executor.execute_hir_stmt(statement);
            if (!flow) return std::unexpected(std::move(flow.error()));
            switch (flow->kind) {
                case Flow::Kind::Normal: break;
                case Flow::Kind::Return: return std::unexpected(runtime_error("return outside function", 1, 1));
                case Flow::Kind::Break: return std::unexpected(runtime_error("break outside loop", 1, 1));
                case Flow::Kind::Continue: return std::unexpected(runtime_error("continue outside loop", 1, 1));
            }
        }
        if (auto ended = executor.end_top_level(); !ended) return std::unexpected(std::move(ended.error()));
        return finish(executor);
    });
}

std::expected<IncrementalOutput, RuntimeError> execute_concrete_project_incremental(ConcreteSession& session,
                                                                                   const ConcreteHirProject& project,
                                                                                   std::size_t cursor,
                                                                                   std::vector<std::string> args) {
    const std::size_t count = project.program.entry.size();
    if (cursor > count) {
        return std::unexpected(runtime_error("canonical execution cursor is outside the project", 1, 1));
    }
    std::vector<std::size_t> statements;
    statements.reserve(count - cursor);
    for (std::size_t i = cursor; i < count; ++i) statements.push_back(i);
    return execute_concrete_entry_statements(session, project, statements, std::move(args));
}

std::expected<IncrementalOutput, RuntimeError> execute_concrete_entry_statements(
    ConcreteSession& session, const ConcreteHirProject& project, const std::vector<std::size_t>& statements,
    std::vector<std::string> args) {
    const auto& program = project.program;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (statements[i] >= program.entry.size() || (i > 0 && statements[i] <= statements[i - 1])) {
            throw std::logic_error("incremental run given entry statements out of order or outside the project");
        }
    }
    return guard_memory([&]() -> std::expected<IncrementalOutput, RuntimeError> {
        // The run works on a copy; the session changes only when every step has succeeded.
        // Closures kept from earlier runs leave their drops where this run finds them.
        const auto closure_drops = Rc<ClosureDropQueue>::make();
        ConcreteSession copy = session.deep_clone(closure_drops);
        Executor executor(project, std::move(args), std::move(copy.memory));
        executor.adopt_closure_drops(closure_drops);
        executor.globals = std::move(copy.globals);
        executor.memory_values = std::move(copy.memory_values);
        executor.pop_frame();
        executor.push_frame(Frame::from_map(copy.top_locals));
        copy.top_locals.clear();
        std::set<SymbolId> initialized = std::move(copy.initialized_globals);

        // The new globals' cells first, then each new global's value in order: an initialiser
        // that reads a global not set yet (kept from no earlier run and declared after it) is
        // reported as such.
        for (const auto& global : program.globals) {
            executor.globals.try_emplace(global.symbol, make_empty_cell<ConcreteValue>());
            if (!initialized.contains(global.symbol)) executor.unset_globals.insert(global.symbol);
        }
        for (const auto& global : program.globals) {
            if (initialized.contains(global.symbol)) continue;
            if (global.initializer) {
                if (auto stored = store_initializer(executor, global); !stored) {
                    return std::unexpected(std::move(stored.error()));
                }
            } else if (auto stored = store_zero_value(executor, project, global); !stored) {
                return std::unexpected(std::move(stored.error()));
            }
            initialized.insert(global.symbol);
        }

        for (const std::size_t i : statements) {
            auto flow = executor.execute_hir_stmt(program.entry[i]);
            if (!flow) return std::unexpected(std::move(flow.error()));
            if (!flow->is_normal()) {
                return std::unexpected(runtime_error("control flow escaped incremental top level", 1, 1));
            }
        }
        // A closure that a statement let go of (a variable given another value) drops what it
        // owned before the run ends.
        if (auto dropped = executor.run_closure_drops(quarn_ast::Span{}); !dropped) {
            return std::unexpected(std::move(dropped.error()));
        }

        IncrementalOutput result{std::move(executor.output), program.entry.size()};
        ConcreteSession next;
        next.memory = std::move(executor.memory);
        next.globals = std::move(executor.globals);
        next.memory_values = std::move(executor.memory_values);
        next.top_locals = executor.take_frame().to_map();
        next.initialized_globals = std::move(initialized);
        empty_replaced_cells(session);
        session = std::move(next);
        return result;
    });
}

}  // namespace quarn_interp::concrete
