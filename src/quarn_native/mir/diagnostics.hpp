// The categorised error record of the back end's object, archive and link layers: a category, a
// message, and optionally the source position and the path it concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_ast/ast.hpp"

namespace quarn_native::diagnostics {

// The order is the value; `name` gives the text form.
enum class DiagnosticCategory : std::uint8_t {
    Lex,
    Parse,
    UnknownSymbol,
    DuplicateLocal,
    DuplicateFunction,
    WrongArity,
    InvalidReturn,
    InvalidType,
    UnsupportedFeature,
    InvalidEntryPoint,
    InvalidIntrinsic,
    InterruptClassMismatch,
    UnresolvedFunction,
    IntegerOutOfRange,
    InvalidNarrowing,
    InvalidPointerOperation,
    BadDereference,
    InvalidField,
    DuplicateField,
    BadArrayLength,
    InvalidModuleImport,
    DuplicateModule,
    DuplicateModuleSymbol,
    UnknownType,
    DuplicateType,
    Encoder,
    Elf,
    Object,
    Link,
    DuplicateSymbol,
    UndefinedSymbol,
    InvalidObject,
    UnsupportedMachine,
    InvalidRelocation,
    RelocationOutOfRange,
    LayoutOverflow,
};

// The category's name exactly as written above ("UndefinedSymbol").
std::string_view name(DiagnosticCategory category);

struct Diagnostic {
    DiagnosticCategory category = DiagnosticCategory::Object;
    std::string message;
    std::optional<quarn_ast::Span> span;
    std::optional<std::string> path;

    // A diagnostic without a path.
    static Diagnostic make(DiagnosticCategory category, std::string_view message,
                           std::optional<quarn_ast::Span> span = std::nullopt);

    // The same diagnostic with `path` replacing any path it had.
    Diagnostic with_path(std::string_view new_path) &&;

    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// "Category: message", then " --> path:line:col", " --> line:col" or " --> path" on a second line
// when a location is known; no trailing line break.
std::string to_string(const Diagnostic& diagnostic);

}  // namespace quarn_native::diagnostics
