// RuntimeError: the failure that ends a run of the tree interpreter, with the source position of
// the expression or statement that failed. Failures that have no position carry line 1, column 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarn_ast/ast.hpp"

namespace quarn_interp {

struct RuntimeError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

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
