// Text forms of the syntax tree.
//
// - dump: the structural listing the `ast` command prints; every variant, field and value on
//   its own line, nested levels indented by 4 spaces. Records print as `Name {` ... `}` with
//   `field: value,` lines; positional variants as `Name(` ... `)`; lists as `[` ... `]` (an empty
//   list as `[]`); optional values as `None` or `Some(` ... `)`; texts quoted with escapes.
// - debug_text: the same values in the same order with the same escapes, on one line
//   (`Return { value: Some(IntLit(7, Span { line: 3, col: 12 })), span: Span { line: 3, col: 5 } }`).
//   Later stages hash it, so it is as stable as the dump.
// - surface: the source-like form of a type annotation (`Map[str, list[int]]`) and the short
//   texts of spans (`12:5`), interrupt classes and calling conventions.
// - name: the variant name of a payload-less enumeration (`Add`, `Deref`, `Quarn`, ...).
//
// None of these can fail; the caller writes the returned text wherever it goes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"

namespace quarn_ast {

std::string dump(const Program& value);

// Receives a dump piece by piece, in order; the pieces joined are exactly the dump's text.
using TextSink = std::function<void(std::string_view)>;
// The dump of `value` followed by `tail`, handed to `sink` in pieces of about 64 KiB as it is
// produced, so that the whole text is never held at once.
void write_dump(const Program& value, std::string_view tail, const TextSink& sink);
std::string dump(const Stmt& value);
std::string dump(const std::vector<Stmt>& value);
std::string dump(const Expr& value);
std::string dump(const TypeAnnotation& value);
std::string dump(const Pattern& value);
std::string dump(const Param& value);
std::string dump(const StructField& value);
std::string dump(const EnumVariant& value);
std::string dump(const Capture& value);
std::string dump(const MatchArm& value);
std::string dump(const NamedArgument& value);
std::string dump(const FStrPart& value);
std::string dump(const Span& value);

std::string debug_text(const Program& value);
std::string debug_text(const Stmt& value);
std::string debug_text(const std::vector<Stmt>& value);
std::string debug_text(const Expr& value);
std::string debug_text(const TypeAnnotation& value);
std::string debug_text(const Pattern& value);
std::string debug_text(const Param& value);
std::string debug_text(const StructField& value);
std::string debug_text(const EnumVariant& value);
std::string debug_text(const Capture& value);
std::string debug_text(const MatchArm& value);
std::string debug_text(const NamedArgument& value);
std::string debug_text(const FStrPart& value);
std::string debug_text(const Span& value);

// Source-like form of a type: "list[int]", "borrow mut Foo", "extern \"C\" fn(i32) -> i32",
// "closure() -> bool", "<inferred>".
std::string surface(const TypeAnnotation& type);
// "line:col", e.g. "12:5".
std::string surface(Span span);
// "no_error_code", "error_code", "no_error_code,cpl3_transition", "error_code,cpl3_transition".
std::string_view surface(InterruptClass value);
// "Quarn" or "C".
std::string_view surface(CallConvention value);

// Variant names of the payload-less enumerations, as the dump prints them.
std::string_view name(BinOp value);
std::string_view name(UnaryOp value);
std::string_view name(FunctionKind value);
std::string_view name(CallConvention value);
std::string_view name(Repr value);
std::string_view name(InterruptClass value);
std::string_view name(CaptureMode value);
std::string_view name(MatchMode value);

// A text between double quotes with the dump's escapes: \" \\ \n \r \t \0 by name, every other
// control, format, surrogate, private-use, unassigned or separator character (except the space)
// and every grapheme extender as \u{hex}. A byte that is not part of well-formed UTF-8 (trees
// built outside the lexer may hold any bytes) is written as \x{hex}, so no input is lost or
// confused with a character.
std::string quote_text(std::string_view text);

// A binary64 value as the dump writes it: positional with at least one fraction digit for zero
// and magnitudes in [1e-4, 1e16) ("1.0", "-0.0", "0.0001"), otherwise shortest exponential
// ("1e16", "1.5e-5"); "inf", "-inf", "NaN".
std::string float_text(double value);

}  // namespace quarn_ast
