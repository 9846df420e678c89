/*
 * Renders the executable HIR as debug text in two steps: the debug_doc overloads turn a value and
 * what it holds into a DebugDoc tree, then the tree is written out. Nodes keep the length of their
 * one-line form, summed from their children during building, so the indented writer can tell
 * whether a node fits without rendering it first. append_debug writes a value on one line, while
 * pretty_debug_text breaks a finished tree where it is too wide. Expressions, places, blocks and
 * statements contain one another, so their overloads recurse as deep as the value is nested.
 */
#include "quarn_hir/executable/hir_text.hpp"

#include <variant>

#include "quarn_ast/text.hpp"

namespace quarn_hir::executable {

// ---------------------------------------------------------------------------------------------
// DebugDoc

DebugDoc DebugDoc::atom(std::string text) {
    DebugDoc doc;
    doc.shape_ = Shape::Atom;
    // The size has to be read before the move, because text is left with an unspecified value
    // afterwards. Widths count bytes, not characters.
    doc.width_ = text.size();
    doc.text_ = std::move(text);
    return doc;
}

// A record without fields prints as its bare name, with no braces. The width therefore starts at
// the length of the name, and field() adds the share of the braces together with the first field.
DebugDoc DebugDoc::record(std::string_view name) {
    DebugDoc doc;
    doc.shape_ = Shape::Record;
    doc.text_ = std::string(name);
    doc.width_ = name.size();
    return doc;
}

// Unlike a record's braces, the parentheses are written even when there are no items, so they
// count from the start: a name of 5 bytes begins at width 7.
DebugDoc DebugDoc::tuple(std::string_view name) {
    DebugDoc doc;
    doc.shape_ = Shape::Tuple;
    doc.text_ = std::string(name);
    doc.width_ = name.size() + 2;  // "()"
    return doc;
}

DebugDoc DebugDoc::list() {
    DebugDoc doc;
    doc.shape_ = Shape::List;
    doc.width_ = 2;  // "[]"
    return doc;
}

// Meant for records: names_ and items_ must grow in step, because the writers pair names_[i] with
// items_[i]. The child's width is added once, here, so the child must be complete when it is
// passed in. A record HirBlock whose field statements holds an empty list goes from 8 to 8 + 5 +
// 10 + 2 + 2 = 27, the length of "HirBlock { statements: [] }".
DebugDoc& DebugDoc::field(std::string_view name, DebugDoc value) {
    // "Name" becomes "Name { a: x }", and every further field adds ", b: y".
    width_ += (items_.empty() ? 5 : 2) + name.size() + 2 + value.width_;
    // The width is updated before these two pushes because it asks whether items_ is still empty,
    // which is how the first field is told from later ones.
    names_.emplace_back(name);
    items_.push_back(std::move(value));
    return *this;
}

// Meant for tuples and lists. It adds no entry to names_, so calling it on a record would leave
// the writers without a name for that item. The brackets are already counted, so the first item
// adds its own width and each later one adds 2 more for the comma and space: a list of two atoms
// of width 3 is 2 + 3 + 2 + 3 = 10 wide.
DebugDoc& DebugDoc::item(DebugDoc value) {
    width_ += (items_.empty() ? 0 : 2) + value.width_;
    items_.push_back(std::move(value));
    return *this;
}

// Writes the whole subtree on one line, appending to whatever out already holds. The punctuation
// here has to match what the factories, field() and item() add to width_; if a separator changes
// in one place only, append_indented breaks lines at the wrong width.
void DebugDoc::append_line(std::string& out) const {
    switch (shape_) {
        case Shape::Atom:
            out += text_;
            return;
        case Shape::Record:
            out += text_;
            // Leaves the braces out for an empty record, in line with a width that counts the name
            // alone.
            if (items_.empty()) return;
            for (std::size_t i = 0; i < items_.size(); ++i) {
                out += i == 0 ? " { " : ", ";
                out += names_[i];
                out += ": ";
                items_[i].append_line(out);
            }
            out += " }";
            return;
        case Shape::Tuple:
        case Shape::List:
            out += shape_ == Shape::Tuple ? text_ + "(" : "[";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i != 0) out += ", ";
                items_[i].append_line(out);
            }
            out += shape_ == Shape::Tuple ? ')' : ']';
            return;
    }
}

// Writes the subtree in its broken form where needed. indent is the column at which the closing
// bracket goes, and used is the number of columns already taken on the current line, which is
// larger than indent when a field name comes first. Every child makes the decision again for
// itself, so a broken parent can still hold children that each stay on one line.
void DebugDoc::append_indented(std::string& out, std::size_t indent, std::size_t used) const {
    // Atoms and empty nodes have nothing to break, so they go on one line however wide they are.
    // For the others the test covers the text before the node too: with 8 columns used, a node of
    // width 27 needs a limit of at least 35.
    if (shape_ == Shape::Atom || items_.empty() || used + width_ <= kDebugLineWidth) {
        append_line(out);
        return;
    }
    const std::size_t inner = indent + 4;
    switch (shape_) {
        case Shape::Record:
            out += text_;
            out += " {\n";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                out.append(inner, ' ');
                out += names_[i];
                out += ": ";
                // The value starts after the indentation, the field name and ": ". For a field ty
                // at inner 4 that is column 4 + 2 + 2 = 8, while the value's own closing bracket
                // still lines up with the field name at column 4.
                items_[i].append_indented(out, inner, inner + names_[i].size() + 2);
                // The broken form puts a comma after the last entry as well, which the one-line
                // form does not.
                out += ",\n";
            }
            out.append(indent, ' ');
            out += '}';
            return;
        case Shape::Tuple:
        case Shape::List:
            out += shape_ == Shape::Tuple ? text_ + "(\n" : "[\n";
            for (const DebugDoc& item : items_) {
                out.append(inner, ' ');
                // Items have no name in front of them, so the indentation is all that is used on
                // the line.
                item.append_indented(out, inner, inner);
                out += ",\n";
            }
            out.append(indent, ' ');
            out += shape_ == Shape::Tuple ? ')' : ']';
            return;
        // Atoms have already returned through append_line above; the case keeps the switch
        // complete over Shape.
        case Shape::Atom:
            return;
    }
}

// The result has no trailing newline. A document that fits the line width gives exactly the text
// that append_line would.
std::string pretty_debug_text(const DebugDoc& doc) {
    std::string out;
    doc.append_indented(out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Documents of leaf values: the analyser's writers, or the syntax tree's names.

namespace {

// Wraps the text of an analyser value in an atom, so the layout treats it as one unbreakable piece
// even when it contains brackets of its own.
template <class T>
DebugDoc analysis_atom(const T& value) {
    std::string text;
    // The qualified name picks the writers of the outer namespace. An unqualified call would look
    // at the append_debug overloads of this namespace first, and those build documents themselves.
    quarn_hir::append_debug(text, value);
    return DebugDoc::atom(std::move(text));
}

}  // namespace

DebugDoc debug_doc(bool value) { return analysis_atom(value); }
DebugDoc debug_doc(std::uint8_t value) { return analysis_atom(value); }
DebugDoc debug_doc(std::uint32_t value) { return analysis_atom(value); }
DebugDoc debug_doc(std::int64_t value) { return analysis_atom(value); }
DebugDoc debug_doc(double value) { return DebugDoc::atom(quarn_ast::float_text(value)); }
// Goes through string_view so that owned strings, views and literals all reach the same writer and
// print alike.
DebugDoc debug_doc(const std::string& value) { return analysis_atom(std::string_view(value)); }
DebugDoc debug_doc(std::string_view value) { return analysis_atom(value); }
// Without this overload a string literal would choose the bool one, because pointer to bool is a
// standard conversion and ranks above the user-defined conversion to a string class. The pointer
// must be non-null and the text null-terminated.
DebugDoc debug_doc(const char* value) { return analysis_atom(std::string_view(value)); }
// The bytes become a single atom, not a list node, so a long byte string stays on one line even in
// the indented form.
DebugDoc debug_doc(const std::vector<std::uint8_t>& value) { return analysis_atom(value); }

DebugDoc debug_doc(TypeId value) { return analysis_atom(value); }
DebugDoc debug_doc(SymbolId value) { return analysis_atom(value); }
DebugDoc debug_doc(FieldId value) { return analysis_atom(value); }
DebugDoc debug_doc(VariantId value) { return analysis_atom(value); }
DebugDoc debug_doc(GenericDefId value) { return analysis_atom(value); }
DebugDoc debug_doc(ClosureId value) { return analysis_atom(value); }
DebugDoc debug_doc(AllocatorOriginId value) { return analysis_atom(value); }
DebugDoc debug_doc(BorrowOriginId value) { return analysis_atom(value); }
// This id and LocalId are spelled out here instead of through the analyser's writers; a value of 3
// gives DeferId(3).
DebugDoc debug_doc(DeferId value) { return DebugDoc::atom("DeferId(" + std::to_string(value.value) + ")"); }
DebugDoc debug_doc(LocalId value) {
    return DebugDoc::atom("LocalId(" + std::to_string(value.value) + ")");
}
DebugDoc debug_doc(const quarn_ast::Span& value) { return analysis_atom(value); }
DebugDoc debug_doc(const CanonicalType& value) { return analysis_atom(value); }
DebugDoc debug_doc(ValueCategory value) { return analysis_atom(value); }
DebugDoc debug_doc(OwnershipAction value) { return analysis_atom(value); }
// Operators and modes print as the bare name from the syntax tree, without quotes, which tells
// them apart from a string value run through the string writer.
DebugDoc debug_doc(quarn_ast::BinOp value) { return DebugDoc::atom(std::string(quarn_ast::name(value))); }
DebugDoc debug_doc(quarn_ast::UnaryOp value) {
    return DebugDoc::atom(std::string(quarn_ast::name(value)));
}
DebugDoc debug_doc(quarn_ast::CaptureMode value) {
    return DebugDoc::atom(std::string(quarn_ast::name(value)));
}
DebugDoc debug_doc(quarn_ast::MatchMode value) {
    return DebugDoc::atom(std::string(quarn_ast::name(value)));
}
DebugDoc debug_doc(quarn_ast::CallConvention value) { return analysis_atom(value); }
DebugDoc debug_doc(quarn_ast::InterruptClass value) { return analysis_atom(value); }
DebugDoc debug_doc(quarn_ast::FunctionKind value) { return analysis_atom(value); }
DebugDoc debug_doc(HirIntrinsic value) { return analysis_atom(value); }
DebugDoc debug_doc(HostCapabilityId value) {
    return DebugDoc::atom(std::string(executable::name(value)));
}

// ---------------------------------------------------------------------------------------------
// Documents of the records, fields in declared order.

DebugDoc debug_doc(const HirLocal& value) {
    // The labels are fixed strings that need not equal the member names, as with mutable for
    // is_mutable, so renaming a member leaves the output unchanged. The chain returns a reference
    // to doc; returning doc by name afterwards lets it be moved or elided, where returning the
    // chain itself would copy the tree.
    DebugDoc doc = DebugDoc::record("HirLocal");
    doc.field("name", debug_doc(value.name))
        .field("span", debug_doc(value.span))
        .field("id", debug_doc(value.id))
        .field("ty", debug_doc(value.ty))
        .field("mutable", debug_doc(value.is_mutable))
        .field("parameter", debug_doc(value.parameter));
    return doc;
}

DebugDoc debug_doc(const HirCapture& value) {
    DebugDoc doc = DebugDoc::record("HirCapture");
    doc.field("span", debug_doc(value.span))
        .field("local", debug_doc(value.local))
        .field("ty", debug_doc(value.ty))
        .field("mode", debug_doc(value.mode));
    return doc;
}

// The tuple is named after the active alternative and holds exactly one item. For a tag spelled
// Local and a local with id 3 the text is Local(LocalId(3)).
DebugDoc debug_doc(const HirPlaceBase& value) {
    DebugDoc doc = DebugDoc::tuple(name(value.tag()));
    std::visit(
        [&doc](const auto& base) {
            using T = std::decay_t<decltype(base)>;
            if constexpr (std::is_same_v<T, HirPlaceBase::Local>) {
                doc.item(debug_doc(base.local));
            } else if constexpr (std::is_same_v<T, HirPlaceBase::Global>) {
                doc.item(debug_doc(base.symbol));
            } else {
                // Takes every alternative other than Local and Global. It dereferences expr, so
                // the pointer must be set, and a new alternative without an expr member fails to
                // compile here.
                doc.item(debug_doc(*base.expr));
            }
        },
        value.node);
    return doc;
}

// The base and the index projections can hold whole expressions, so printing a place may lead back
// into debug_doc for HirExpr.
DebugDoc debug_doc(const HirPlace& value) {
    DebugDoc doc = DebugDoc::record("HirPlace");
    doc.field("base", debug_doc(value.base))
        .field("projections", debug_doc(value.projections))
        .field("span", debug_doc(value.span))
        .field("ty", debug_doc(value.ty))
        .field("mutable", debug_doc(value.is_mutable));
    return doc;
}

// The tag names the record and the matching branch adds the fields. An alternative that none of
// the branches handles has no fields and prints as its name alone.
DebugDoc debug_doc(const HirProjection& value) {
    DebugDoc doc = DebugDoc::record(name(value.tag()));
    if (const auto* field = value.get_if<HirProjection::Field>()) {
        doc.field("field", debug_doc(field->field))
            .field("owner", debug_doc(field->owner))
            .field("ty", debug_doc(field->ty))
            .field("offset", debug_doc(field->offset));
    } else if (const auto* payload = value.get_if<HirProjection::EnumPayload>()) {
        doc.field("variant", debug_doc(payload->variant))
            .field("index", debug_doc(payload->index))
            .field("ty", debug_doc(payload->ty))
            .field("offset", debug_doc(payload->offset));
    } else if (const auto* index = value.get_if<HirProjection::Index>()) {
        // The index is an expression held through a pointer, which must not be null; its complete
        // document is nested here.
        doc.field("index", debug_doc(*index->index))
            .field("element", debug_doc(index->element))
            .field("stride", debug_doc(index->stride));
    }
    return doc;
}

// Wraps the statements in a named record instead of returning the bare list, so a body shows up as
// HirBlock { statements: [...] } wherever it is nested.
DebugDoc debug_doc(const HirBlock& value) {
    DebugDoc doc = DebugDoc::record("HirBlock");
    doc.field("statements", debug_doc(value.statements));
    return doc;
}

namespace {

// The fields of one expression kind, appended to the record named after the kind.
struct ExprKindFields {
    // Refers to the caller's record, which must outlive the visitor. Because it is a reference,
    // the const call operators below can still append to it. std::visit needs a callable overload
    // for every alternative, so a new expression kind needs one here too.
    DebugDoc& doc;

    // Adds nothing, so the record keeps no fields and the kind prints as its name without braces.
    // Null works the same way.
    void operator()(const HirExprKind::Unit&) const {}
    void operator()(const HirExprKind::Int& e) const { doc.field("value", debug_doc(e.value)); }
    void operator()(const HirExprKind::Layout& e) const {
        doc.field("ty", debug_doc(e.ty)).field("align", debug_doc(e.align));
    }
    void operator()(const HirExprKind::Length& e) const {
        // Operands held through pointers are dereferenced without a check here and in the
        // overloads below, so a tree must be fully built before it is printed.
        doc.field("operand", debug_doc(*e.operand));
    }
    void operator()(const HirExprKind::Float& e) const { doc.field("value", debug_doc(e.value)); }
    void operator()(const HirExprKind::Bool& e) const { doc.field("value", debug_doc(e.value)); }
    void operator()(const HirExprKind::String& e) const { doc.field("text", debug_doc(e.text)); }
    void operator()(const HirExprKind::Bytes& e) const { doc.field("bytes", debug_doc(e.bytes)); }
    void operator()(const HirExprKind::Null&) const {}
    void operator()(const HirExprKind::Local& e) const { doc.field("local", debug_doc(e.local)); }
    void operator()(const HirExprKind::Global& e) const {
        doc.field("symbol", debug_doc(e.symbol));
    }
    void operator()(const HirExprKind::Constant& e) const {
        // The order of these calls is the order of the output. The nested value comes before the
        // symbol here, as type_args comes before symbol in the function and call kinds.
        doc.field("value", debug_doc(*e.value)).field("symbol", debug_doc(e.symbol));
    }
    void operator()(const HirExprKind::Function& e) const {
        doc.field("type_args", debug_doc(e.type_args)).field("symbol", debug_doc(e.symbol));
    }
    void operator()(const HirExprKind::List& e) const {
        doc.field("elements", debug_doc(e.elements));
    }
    void operator()(const HirExprKind::Binary& e) const {
        doc.field("op", debug_doc(e.op))
            .field("lhs", debug_doc(*e.lhs))
            .field("rhs", debug_doc(*e.rhs));
    }
    void operator()(const HirExprKind::Unary& e) const {
        doc.field("op", debug_doc(e.op)).field("operand", debug_doc(*e.operand));
    }
    void operator()(const HirExprKind::Cast& e) const {
        doc.field("operand", debug_doc(*e.operand)).field("ty", debug_doc(e.ty));
    }
    void operator()(const HirExprKind::Bitcast& e) const {
        doc.field("operand", debug_doc(*e.operand)).field("ty", debug_doc(e.ty));
    }
    void operator()(const HirExprKind::Call& e) const {
        doc.field("type_args", debug_doc(e.type_args))
            .field("symbol", debug_doc(e.symbol))
            .field("args", debug_doc(e.args))
            .field("convention", debug_doc(e.convention));
    }
    void operator()(const HirExprKind::CallIndirect& e) const {
        doc.field("callee", debug_doc(*e.callee))
            .field("args", debug_doc(e.args))
            .field("convention", debug_doc(e.convention));
    }
    void operator()(const HirExprKind::Intrinsic& e) const {
        doc.field("intrinsic", debug_doc(e.intrinsic)).field("args", debug_doc(e.args));
    }
    void operator()(const HirExprKind::HostCall& e) const {
        doc.field("capability", debug_doc(e.capability)).field("args", debug_doc(e.args));
    }
    void operator()(const HirExprKind::Format& e) const { doc.field("parts", debug_doc(e.parts)); }
    void operator()(const HirExprKind::InterruptAddress& e) const {
        doc.field("type_args", debug_doc(e.type_args))
            .field("symbol", debug_doc(e.symbol))
            .field("class", debug_doc(e.interrupt_class))
            .field("vector", debug_doc(e.vector));
    }
    void operator()(const HirExprKind::TaskAddress& e) const {
        doc.field("type_args", debug_doc(e.type_args)).field("symbol", debug_doc(e.symbol));
    }
    void operator()(const HirExprKind::StructInit& e) const {
        doc.field("fields", debug_doc(e.fields)).field("symbol", debug_doc(e.symbol));
    }
    void operator()(const HirExprKind::Variant& e) const {
        doc.field("payloads", debug_doc(e.payloads))
            .field("enum_symbol", debug_doc(e.enum_symbol))
            .field("variant", debug_doc(e.variant))
            .field("discriminant", debug_doc(e.discriminant));
    }
    void operator()(const HirExprKind::Read& e) const { doc.field("place", debug_doc(e.place)); }
    void operator()(const HirExprKind::Borrow& e) const {
        doc.field("place", debug_doc(e.place)).field("mutable", debug_doc(e.is_mutable));
    }
    void operator()(const HirExprKind::Try& e) const {
        doc.field("operand", debug_doc(*e.operand))
            .field("cleanups", debug_doc(e.cleanups))
            .field("ok", debug_doc(e.ok))
            .field("err", debug_doc(e.err));
    }
    void operator()(const HirExprKind::Drop& e) const {
        doc.field("place", debug_doc(e.place)).field("glue", debug_doc(e.glue));
        // Written only when set, so a drop without the flag shows no block_end field at all, not
        // block_end: false.
        if (e.block_end) doc.field("block_end", debug_doc(true));
    }
    void operator()(const HirExprKind::Closure& e) const {
        doc.field("id", debug_doc(e.id))
            .field("captures", debug_doc(e.captures))
            .field("params", debug_doc(e.params))
            .field("body", debug_doc(e.body))
            .field("result", debug_doc(e.result));
        // An empty list is left out instead of being printed as drops: [], so a missing field
        // means that there are no drops.
        if (!e.drops.empty()) doc.field("drops", debug_doc(e.drops));
    }
};

// The fields of one statement, appended to the record named after the statement.
struct StatementFields {
    // Works as in ExprKindFields: it borrows the caller's record and needs one overload per
    // statement alternative. No field is conditional here, so empty cleanups or bodies still
    // appear in the text.
    DebugDoc& doc;

    void operator()(const HirStatement::Let& s) const {
        doc.field("local", debug_doc(s.local))
            .field("value", debug_doc(s.value))
            .field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::Assign& s) const {
        doc.field("place", debug_doc(s.place))
            .field("value", debug_doc(s.value))
            .field("cleanup", debug_doc(s.cleanup))
            .field("span", debug_doc(s.span));
    }
    // The only statement written without a span of its own; the nested HirExpr record carries one.
    void operator()(const HirStatement::Expr& s) const { doc.field("expr", debug_doc(s.expr)); }
    void operator()(const HirStatement::Return& s) const {
        doc.field("value", debug_doc(s.value))
            .field("cleanups", debug_doc(s.cleanups))
            .field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::If& s) const {
        doc.field("condition", debug_doc(s.condition))
            .field("then_body", debug_doc(s.then_body))
            .field("else_body", debug_doc(s.else_body))
            .field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::While& s) const {
        doc.field("condition", debug_doc(s.condition))
            .field("body", debug_doc(s.body))
            .field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::For& s) const {
        doc.field("item", debug_doc(s.item))
            .field("iterable", debug_doc(s.iterable))
            .field("body", debug_doc(s.body))
            .field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::Match& s) const {
        doc.field("scrutinee", debug_doc(s.scrutinee))
            .field("arms", debug_doc(s.arms))
            .field("span", debug_doc(s.span))
            .field("exhaustive", debug_doc(s.exhaustive))
            .field("mode", debug_doc(s.mode));
    }
    void operator()(const HirStatement::Defer& s) const {
        doc.field("captures", debug_doc(s.captures))
            .field("body", debug_doc(s.body))
            .field("span", debug_doc(s.span))
            .field("id", debug_doc(s.id));
    }
    // Prints an id and no body. A Defer record shows its id together with its body, captures and
    // span.
    void operator()(const HirStatement::RunDeferred& s) const {
        doc.field("id", debug_doc(s.id)).field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::Break& s) const {
        doc.field("cleanups", debug_doc(s.cleanups)).field("span", debug_doc(s.span));
    }
    void operator()(const HirStatement::Continue& s) const {
        doc.field("cleanups", debug_doc(s.cleanups)).field("span", debug_doc(s.span));
    }
};

}  // namespace

DebugDoc debug_doc(const HirExprKind& value) {
    DebugDoc doc = DebugDoc::record(name(value.tag()));
    // The visitor is a temporary that writes into doc through its reference, so doc is complete
    // once the visit returns. Nested expressions are finished documents before field() attaches
    // them, which keeps the widths right from the leaves upwards.
    std::visit(ExprKindFields{doc}, value.node);
    return doc;
}

// The kind is a nested record of its own, and the properties common to all expressions follow it.
// An operand inside the kind is again a full HirExpr record, so each level of nesting in the
// source value adds two levels to the document.
DebugDoc debug_doc(const HirExpr& value) {
    DebugDoc doc = DebugDoc::record("HirExpr");
    doc.field("kind", debug_doc(value.kind))
        .field("ty", debug_doc(value.ty))
        .field("category", debug_doc(value.category))
        .field("ownership", debug_doc(value.ownership))
        .field("allocator_origin", debug_doc(value.allocator_origin))
        .field("borrow_origin", debug_doc(value.borrow_origin))
        .field("span", debug_doc(value.span));
    return doc;
}

// A tuple with one item, either the literal text or the document of the expression, whose pointer
// must be set. If neither branch matched, the text would be the name followed by empty
// parentheses.
DebugDoc debug_doc(const HirFormatPart& value) {
    DebugDoc doc = DebugDoc::tuple(name(value.tag()));
    if (const auto* literal = value.get_if<HirFormatPart::Literal>()) {
        doc.item(debug_doc(literal->text));
    } else if (const auto* expr = value.get_if<HirFormatPart::Expr>()) {
        doc.item(debug_doc(*expr->expr));
    }
    return doc;
}

DebugDoc debug_doc(const HirVariantPattern& value) {
    DebugDoc doc = DebugDoc::record("HirVariantPattern");
    doc.field("enum_symbol", debug_doc(value.enum_symbol))
        .field("variant", debug_doc(value.variant))
        .field("discriminant", debug_doc(value.discriminant));
    return doc;
}

// The record takes the name of the statement's tag, with no HirStatement wrapper around it, unlike
// HirExpr, which keeps its kind in a separate field.
DebugDoc debug_doc(const HirStatement& value) {
    DebugDoc doc = DebugDoc::record(name(value.tag()));
    std::visit(StatementFields{doc}, value.node);
    return doc;
}

// The bindings and the body come before the pattern, so in a long arm the pattern is found near
// the end of the record.
DebugDoc debug_doc(const HirMatchArm& value) {
    DebugDoc doc = DebugDoc::record("HirMatchArm");
    doc.field("bindings", debug_doc(value.bindings))
        .field("body", debug_doc(value.body))
        .field("pattern", debug_doc(value.pattern))
        .field("span", debug_doc(value.span));
    return doc;
}

DebugDoc debug_doc(const HirGlobal& value) {
    DebugDoc doc = DebugDoc::record("HirGlobal");
    doc.field("name", debug_doc(value.name))
        .field("initializer", debug_doc(value.initializer))
        .field("span", debug_doc(value.span))
        .field("symbol", debug_doc(value.symbol))
        .field("ty", debug_doc(value.ty))
        .field("public", debug_doc(value.is_public))
        .field("mutable", debug_doc(value.is_mutable))
        .field("constant", debug_doc(value.constant));
    return doc;
}

// ---------------------------------------------------------------------------------------------
// The one-line form.

void append_debug(std::string& out, LocalId value) { debug_doc(value).append_line(out); }
// Appends the name directly, which gives the same text as the atom from debug_doc without building
// a document.
void append_debug(std::string& out, HostCapabilityId value) { out += executable::name(value); }
// This and the overloads below build the complete document, write it with append_line and discard
// it. Line width plays no part, so even a large value stays on one line, and existing text in out
// is kept.
void append_debug(std::string& out, const HirLocal& value) { debug_doc(value).append_line(out); }
void append_debug(std::string& out, const HirCapture& value) { debug_doc(value).append_line(out); }
void append_debug(std::string& out, const HirPlaceBase& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirPlace& value) { debug_doc(value).append_line(out); }
void append_debug(std::string& out, const HirProjection& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirBlock& value) { debug_doc(value).append_line(out); }
void append_debug(std::string& out, const HirExprKind& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirExpr& value) { debug_doc(value).append_line(out); }
void append_debug(std::string& out, const HirFormatPart& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirVariantPattern& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirStatement& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirMatchArm& value) {
    debug_doc(value).append_line(out);
}
void append_debug(std::string& out, const HirGlobal& value) { debug_doc(value).append_line(out); }

}  // namespace quarn_hir::executable
