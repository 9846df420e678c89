/*
 * Builds diagnostics and renders them as text: the category's name and the message, followed by a
 * location when one is known. A diagnostic starts without a path, which a caller can add
 * afterwards, and rendering reads both path and span as optional parts. The message is shortened
 * and escaped when the diagnostic is made, the path only when it is printed.
 */
#include "quarn_native/mir/diagnostics.hpp"

#include <array>
#include <utility>

#include "quarn_hir/modules/locations.hpp"
#include "support/text.hpp"

namespace quarn_native::diagnostics {

std::string_view name(DiagnosticCategory category) {
    // Indexed by the enumerator's value, so the entries must keep the order of DiagnosticCategory;
    // a category inserted in the middle needs its name at the same place.
    static constexpr std::array<std::string_view, 36> names = {
        "Lex",
        "Parse",
        "UnknownSymbol",
        "DuplicateLocal",
        "DuplicateFunction",
        "WrongArity",
        "InvalidReturn",
        "InvalidType",
        "UnsupportedFeature",
        "InvalidEntryPoint",
        "InvalidIntrinsic",
        "InterruptClassMismatch",
        "UnresolvedFunction",
        "IntegerOutOfRange",
        "InvalidNarrowing",
        "InvalidPointerOperation",
        "BadDereference",
        "InvalidField",
        "DuplicateField",
        "BadArrayLength",
        "InvalidModuleImport",
        "DuplicateModule",
        "DuplicateModuleSymbol",
        "UnknownType",
        "DuplicateType",
        "Encoder",
        "Elf",
        "Object",
        "Link",
        "DuplicateSymbol",
        "UndefinedSymbol",
        "InvalidObject",
        "UnsupportedMachine",
        "InvalidRelocation",
        "RelocationOutOfRange",
        "LayoutOverflow",
    };
    // `at` throws std::out_of_range for a value of 36 or more instead of reading past the table.
    return names.at(static_cast<std::size_t>(category));
}

Diagnostic Diagnostic::make(DiagnosticCategory category, std::string_view message,
                            std::optional<quarn_ast::Span> span) {
    // The names a message quotes between backticks come from the source: each is cut here, once,
    // as the user wrote it (a merged prefix does not count), and escaped.
    return Diagnostic{category, quarn_support::bounded_message(message, quarn_hir::project::merged_prefix_length), span,
                      std::nullopt};
}

// Callable only on an rvalue, whose contents move into the result.
Diagnostic Diagnostic::with_path(std::string_view new_path) && {
    path = std::string(new_path);
    return std::move(*this);
}

std::string to_string(const Diagnostic& diagnostic) {
    std::string out(name(diagnostic.category));
    out += ": ";
    out += diagnostic.message;
    if (!diagnostic.path && !diagnostic.span) return out;
    out += "\n --> ";
    if (diagnostic.path) {
        out += quarn_support::quoted_path(*diagnostic.path);
        if (diagnostic.span) out += ':';
    }
    if (diagnostic.span) {
        out += std::to_string(diagnostic.span->line);
        out += ':';
        out += std::to_string(diagnostic.span->col);
    }
    return out;
}

}  // namespace quarn_native::diagnostics
