// RuntimeError: the failure that ends a run of the tree interpreter, with the source position of
// the expression or statement that failed. Failures that have no position carry line 1, column 1.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_interp {

struct RuntimeError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The failure of reading a global that nothing has been stored in yet: a module's globals are set
// in declaration order, after those of the modules it imports, so an initialiser (or a function it
// calls) can reach one whose own initialiser has not run. `name` is the global's name as its
// module writes it, found in `names` (a project's symbol names). Both engines use it, so they
// fail alike.
[[gnu::cold, gnu::noinline]] std::string global_used_before_set(
    const std::map<quarn_hir::SymbolId, std::string>& names, quarn_hir::SymbolId global);

}  // namespace quarn_interp

namespace quarn_interp::concrete {

using quarn_interp::RuntimeError;

// A failure at a position. Errors are built only on the failure path, so the function is kept out
// of line and marked cold: callers pay nothing for it while they succeed.
[[gnu::cold, gnu::noinline]] RuntimeError runtime_error(std::string_view message, std::uint64_t line,
                                                        std::uint64_t column);
[[gnu::cold, gnu::noinline]] inline RuntimeError runtime_error(std::string_view message,
                                                               quarn_ast::Span position) {
    return runtime_error(message, position.line, position.col);
}

}  // namespace quarn_interp::concrete
