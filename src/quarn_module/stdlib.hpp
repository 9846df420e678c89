// The standard host-module export table: which standard modules exist and, for each, the
// functions a program may call through an import of it, with their parameter and result types.
// It holds no behaviour; the executors carry the functions out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"

namespace quarn_module::stdlib {

// The signature of one exported function. A result of InferredType marks a function that
// returns no value.
struct StdlibExport {
    std::vector<quarn_ast::TypeAnnotation> params;
    quarn_ast::TypeAnnotation result;
};

// Whether an import text names a standard host module rather than a local file: it begins
// "std." (whether such a module exists is the table's business).
constexpr bool is_standard_module_path(std::string_view text) {
    return text.size() >= 4 && text.starts_with("std.");
}

// The module's functions in table order, as a new list owned by the caller; nothing unless
// `module` is exactly one of the module names (byte for byte, case-sensitive).
std::optional<std::vector<std::pair<std::string, StdlibExport>>> stdlib_exports(
    std::string_view module);

}  // namespace quarn_module::stdlib
