// Text forms of the executable records, for tests and diagnosis (not a user-facing format).
//
// Both forms print the analyser's uniform debug text (a plain name for a value without payload;
// Name(x) for one unnamed payload and for every id; Name { field: value, ... } in declared field
// order; [a, b] for lists; None or Some(x)), with the analyser's own writers for ids, types,
// spans and enumerations:
//   one line    append_debug / debug_text
//                 HirExpr { kind: Int { value: 7 }, ty: TypeId(1), category: RValue, ... }
//   indented    pretty_debug_text: a value whose one-line text would pass kDebugLineWidth
//               columns is broken up, one field, element or payload per line, each line ending
//               in a comma, nested levels indented by 4 spaces; shorter values stay on one line:
//                 Return {
//                     value: Some(HirExpr { kind: Unit, ty: TypeId(0), ... }),
//                     cleanups: [],
//                     span: Span { line: 3, col: 5 },
//                 }
// Fields print under their record names (`mutable`, `public`, `class`), the intrinsic and host
// capability of a call by their variant names (CpuHlt, FsReadText).
//
// Both forms are rendered from one DebugDoc tree, which callers can extend: a printer of a record
// that holds executable records (a function with its body) builds a DebugDoc record whose fields
// are the debug_doc of its members and renders it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/host_capability.hpp"

namespace quarn_hir::executable {

using quarn_hir::append_debug;
using quarn_hir::debug_text;

// Lines of the indented form stay within this many columns where the nesting allows.
inline constexpr std::size_t kDebugLineWidth = 100;

// One value of the debug text, before it is laid out: an atom (text printed as it is), a record
// (Name { field: value, ... }), a tuple (Name(a, b), or (a, b) with an empty name) or a list.
class DebugDoc {
public:
    enum class Shape : std::uint8_t { Atom, Record, Tuple, List };

    static DebugDoc atom(std::string text);
    static DebugDoc record(std::string_view name);
    static DebugDoc tuple(std::string_view name);
    static DebugDoc list();

    // Appends a named field to a record.
    DebugDoc& field(std::string_view name, DebugDoc value);
    // Appends an element to a tuple or a list.
    DebugDoc& item(DebugDoc value);

    Shape shape() const { return shape_; }
    // The length of the one-line form.
    std::size_t width() const { return width_; }

    // The one-line form.
    void append_line(std::string& out) const;
    // The indented form, as if written at column `indent` (no leading spaces are written for
    // the first line) after `used` other characters on that line. No newline at the end.
    void append_indented(std::string& out, std::size_t indent = 0, std::size_t used = 0) const;

private:
    Shape shape_ = Shape::Atom;
    std::string text_;               // atom text, or the record's or tuple's name
    std::vector<std::string> names_;  // field names of a record, parallel to items_
    std::vector<DebugDoc> items_;
    std::size_t width_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Documents of values. Every overload is declared before the list and optional templates so
// that they find each other.

DebugDoc debug_doc(bool value);
DebugDoc debug_doc(std::uint8_t value);
DebugDoc debug_doc(std::uint32_t value);
DebugDoc debug_doc(std::int64_t value);
DebugDoc debug_doc(double value);
DebugDoc debug_doc(const std::string& value);
DebugDoc debug_doc(std::string_view value);
DebugDoc debug_doc(const char* value);
// A byte string prints on one line: [0, 10, 255].
DebugDoc debug_doc(const std::vector<std::uint8_t>& value);

DebugDoc debug_doc(TypeId value);
DebugDoc debug_doc(SymbolId value);
DebugDoc debug_doc(FieldId value);
DebugDoc debug_doc(VariantId value);
DebugDoc debug_doc(GenericDefId value);
DebugDoc debug_doc(ClosureId value);
DebugDoc debug_doc(AllocatorOriginId value);
DebugDoc debug_doc(BorrowOriginId value);
DebugDoc debug_doc(LocalId value);
DebugDoc debug_doc(DeferId value);
DebugDoc debug_doc(const quarn_ast::Span& value);
DebugDoc debug_doc(const CanonicalType& value);
DebugDoc debug_doc(ValueCategory value);
DebugDoc debug_doc(OwnershipAction value);
DebugDoc debug_doc(quarn_ast::BinOp value);
DebugDoc debug_doc(quarn_ast::UnaryOp value);
DebugDoc debug_doc(quarn_ast::CaptureMode value);
DebugDoc debug_doc(quarn_ast::MatchMode value);
DebugDoc debug_doc(quarn_ast::CallConvention value);
DebugDoc debug_doc(quarn_ast::InterruptClass value);
DebugDoc debug_doc(quarn_ast::FunctionKind value);
DebugDoc debug_doc(HirIntrinsic value);
DebugDoc debug_doc(HostCapabilityId value);

DebugDoc debug_doc(const HirLocal& value);
DebugDoc debug_doc(const HirCapture& value);
DebugDoc debug_doc(const HirPlaceBase& value);
DebugDoc debug_doc(const HirPlace& value);
DebugDoc debug_doc(const HirProjection& value);
DebugDoc debug_doc(const HirBlock& value);
DebugDoc debug_doc(const HirExprKind& value);
DebugDoc debug_doc(const HirExpr& value);
DebugDoc debug_doc(const HirFormatPart& value);
DebugDoc debug_doc(const HirVariantPattern& value);
DebugDoc debug_doc(const HirStatement& value);
DebugDoc debug_doc(const HirMatchArm& value);
DebugDoc debug_doc(const HirGlobal& value);

template <class T>
DebugDoc debug_doc(const std::vector<T>& value);
template <class T>
DebugDoc debug_doc(const std::optional<T>& value);
template <class A, class B>
DebugDoc debug_doc(const std::pair<A, B>& value);

// [a, b]
template <class T>
DebugDoc debug_doc(const std::vector<T>& value) {
    DebugDoc doc = DebugDoc::list();
    for (const T& element : value) doc.item(debug_doc(element));
    return doc;
}

// None or Some(x)
template <class T>
DebugDoc debug_doc(const std::optional<T>& value) {
    if (!value) return DebugDoc::atom("None");
    DebugDoc doc = DebugDoc::tuple("Some");
    doc.item(debug_doc(*value));
    return doc;
}

// (a, b)
template <class A, class B>
DebugDoc debug_doc(const std::pair<A, B>& value) {
    DebugDoc doc = DebugDoc::tuple("");
    doc.item(debug_doc(value.first));
    doc.item(debug_doc(value.second));
    return doc;
}

// ---------------------------------------------------------------------------------------------
// The one-line form.

void append_debug(std::string& out, LocalId value);
// The variant name, also for a bare enumerator given to quarn_hir::debug_text.
void append_debug(std::string& out, HostCapabilityId value);
void append_debug(std::string& out, const HirLocal& value);
void append_debug(std::string& out, const HirCapture& value);
void append_debug(std::string& out, const HirPlaceBase& value);
void append_debug(std::string& out, const HirPlace& value);
void append_debug(std::string& out, const HirProjection& value);
void append_debug(std::string& out, const HirBlock& value);
void append_debug(std::string& out, const HirExprKind& value);
void append_debug(std::string& out, const HirExpr& value);
void append_debug(std::string& out, const HirFormatPart& value);
void append_debug(std::string& out, const HirVariantPattern& value);
void append_debug(std::string& out, const HirStatement& value);
void append_debug(std::string& out, const HirMatchArm& value);
void append_debug(std::string& out, const HirGlobal& value);

// ---------------------------------------------------------------------------------------------
// The indented form (no newline at the end).

std::string pretty_debug_text(const DebugDoc& doc);

template <class T>
    requires requires(const T& value) { debug_doc(value); }
std::string pretty_debug_text(const T& value) {
    return pretty_debug_text(debug_doc(value));
}

}  // namespace quarn_hir::executable
