/*
 * Turns syntax-tree values into text in three forms: an indented multi-line dump, a one-line debug
 * text with the same content, and the spelling of types as source text. For the first two, each
 * value reaches a put overload, which drives one shared Writer through open, item or field, and
 * close, and recurses into its children; only a flag on the Writer tells the two layouts apart. A
 * dump can also stream, in which case the Writer passes its buffer to a sink as it fills. Type
 * spellings bypass the Writer and append straight to a string. Several tables are indexed by a
 * variant index or an enumerator value, so their order must follow the declarations of those
 * types.
 */
#include "quarn_ast/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "quarn_ast/escape_tables.hpp"
#include "support/utf8.hpp"

namespace quarn_ast {

namespace {

// ---------------------------------------------------------------------------------------------
// The one writer behind both the multi-line dump and the one-line debug text. Values open a
// container (record, positional variant or list), write items into it and close it; the writer
// alone decides separators, line breaks and indentation.

enum class Shape { Record, Tuple, List };

// Declared ahead because Writer::quoted calls it; the body stands in a later unnamed-namespace
// block, which is the same namespace within this source.
void append_quoted(std::string& out, std::string_view text);

// Indentation is copied from one prebuilt block of spaces.
constexpr std::size_t kIndentBlock = 256;
constexpr std::string_view kSpaces =
    "                                                                                                "
    "                                                                                                "
    "                                                                ";
static_assert(kSpaces.size() == kIndentBlock);

// Text is gathered in one buffer; a writer with a sink hands the buffer over whenever it holds
// kFlushBytes or more (at the end of an item), so that a dump of any size needs a fixed buffer.
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

// Calls must nest: open pushes a frame, each item or field is followed by exactly one value, and
// close pops the frame. The values themselves write no separators, so a value written without item
// or field before it would run into its neighbour.
class Writer {
public:
    // The sink is kept by pointer and must outlive the writer. Twice the flush limit is reserved
    // because the size is tested only when an item starts, so the text usually overshoots the
    // limit before it is handed over.
    explicit Writer(bool pretty, const TextSink* sink = nullptr) : pretty_(pretty), sink_(sink) {
        if (sink_ != nullptr) out_.reserve(2 * kFlushBytes);
    }

    void atom(std::string_view text) { out_ += text; }
    void quoted(std::string_view text) { append_quoted(out_, text); }

    // An empty head is allowed and gives a bare bracket, which is how lists are printed. The space
    // before the brace belongs to the record opening, so a record without fields would read "Name
    // {}".
    void open(std::string_view head, Shape shape) {
        out_ += head;
        switch (shape) {
            case Shape::Record: out_ += " {"; break;
            case Shape::Tuple: out_ += '('; break;
            case Shape::List: out_ += '['; break;
        }
        frames_.push_back({shape, 0});
    }

    // Starts the next positional item or list element of the innermost container.
    void item() {
        // Needs an open container, since back() on an empty stack is undefined.
        Frame& frame = frames_.back();
        if (pretty_) {
            // The comma is written ahead of the next item rather than after the last one, because
            // the writer doesn't know here whether more items follow.
            out_ += frame.count == 0 ? "\n" : ",\n";
            // The stack already includes the container itself, so items of the outermost one are
            // indented by one level, four spaces.
            indent(frames_.size());
        } else if (frame.count > 0) {
            out_ += ", ";
        } else if (frame.shape == Shape::Record) {
            // Only one-line records are padded inside their braces: "Span { line: 3, col: 7 }"
            // against "Some(5)" and "[1, 2]".
            out_ += ' ';
        }
        ++frame.count;
        // The test comes after the separator and before the value, so a chunk may end in the
        // middle of a line, just before a value or a field name. Nothing is lost by emptying the
        // buffer here, as the nesting and the counts live in frames_.
        if (sink_ != nullptr && out_.size() >= kFlushBytes) flush();
    }

    // Starts the next named field of the innermost record.
    void field(std::string_view name) {
        item();
        out_ += name;
        out_ += ": ";
    }

    void close() {
        // Copied, not referenced, because the pop that follows destroys the element. Popping
        // before the indentation puts the closing bracket at the level of the line that opened the
        // container.
        const Frame frame = frames_.back();
        frames_.pop_back();
        // An empty container closes directly behind its opening bracket, as in "[]", even in the
        // multi-line layout.
        if (frame.count > 0) {
            if (pretty_) {
                // In the multi-line layout the last item gets a comma too; the one-line layout has
                // none.
                out_ += ",\n";
                indent(frames_.size());
            } else if (frame.shape == Shape::Record) {
                out_ += ' ';
            }
        }
        switch (frame.shape) {
            case Shape::Record: out_ += '}'; break;
            case Shape::Tuple: out_ += ')'; break;
            case Shape::List: out_ += ']'; break;
        }
    }

    // Meant for a writer without a sink; with one, the result would lack every chunk already
    // handed over. The buffer is moved from, so nothing more should be written afterwards.
    std::string take() { return std::move(out_); }

    // Hands what is left to the sink.
    void finish(std::string_view tail) {
        // The tail joins the remaining text, so both reach the sink in one call. This needs a
        // writer built with a sink, because flush() uses the pointer without testing it.
        out_ += tail;
        flush();
    }

private:
    // One open container: its shape selects the closing bracket, and its count tells whether a
    // separator and a closing line break are needed.
    struct Frame {
        Shape shape;
        std::size_t count;
    };

    // Copies whole blocks while the width exceeds one block. For 70 levels the width is 280,
    // written as 256 and then 24 spaces; for level 0 nothing is written.
    void indent(std::size_t levels) {
        for (std::size_t width = levels * 4; width > 0;) {
            const std::size_t step = width < kIndentBlock ? width : kIndentBlock;
            out_.append(kSpaces.data(), step);
            width -= step;
        }
    }

    // The buffer is cleared as soon as the sink returns, so a sink that wants to keep the text
    // must copy it rather than hold a view. An empty buffer causes no call.
    void flush() {
        if (!out_.empty()) (*sink_)(out_);
        out_.clear();
    }

    bool pretty_;
    // Null when the whole text is gathered for take(); otherwise item() and finish() pass text on
    // through it.
    const TextSink* sink_;
    std::string out_;
    // Open containers, innermost last. The size is the current depth, from which the indentation
    // is computed.
    std::vector<Frame> frames_;
};

// ---------------------------------------------------------------------------------------------
// put: one overload per kind of value. All are declared first so that the generic helpers below
// (lists, optionals, records) find every one of them.

void put(Writer& w, bool value);
// Integer fields must have exactly one of the types listed here. A plain int would convert equally
// well to several of them, to bool and to double, and the call would be ambiguous.
void put(Writer& w, std::int64_t value);
void put(Writer& w, std::uint64_t value);
void put(Writer& w, std::uint32_t value);
void put(Writer& w, std::uint8_t value);
void put(Writer& w, double value);
// Text has to arrive as std::string. A char pointer would prefer the built-in conversion to bool
// over the one to std::string and print as "true".
void put(Writer& w, const std::string& value);
void put(Writer& w, const Span& value);
void put(Writer& w, BinOp value);
void put(Writer& w, UnaryOp value);
void put(Writer& w, FunctionKind value);
void put(Writer& w, CallConvention value);
void put(Writer& w, Repr value);
void put(Writer& w, InterruptClass value);
void put(Writer& w, CaptureMode value);
void put(Writer& w, MatchMode value);
void put(Writer& w, const TypeAnnotation& value);
void put(Writer& w, const Pattern& value);
void put(Writer& w, const FStrPart& value);
void put(Writer& w, const Expr& value);
void put(Writer& w, const NamedArgument& value);
void put(Writer& w, const Param& value);
void put(Writer& w, const StructField& value);
void put(Writer& w, const EnumVariant& value);
void put(Writer& w, const Capture& value);
void put(Writer& w, const MatchArm& value);
void put(Writer& w, const Stmt& value);
void put(Writer& w, const Program& value);

// A box leaves no trace in the text: a boxed value prints just as the value would. It is
// dereferenced without a test, so it must hold something.
template <class T>
void put(Writer& w, const Box<T>& value) {
    put(w, *value);
}

// Elements are written in order with no head in front, so a vector of 1 and 2 gives "[1, 2]" on
// one line.
template <class T>
void put(Writer& w, const std::vector<T>& values) {
    w.open("", Shape::List);
    for (const T& v : values) {
        w.item();
        put(w, v);
    }
    w.close();
}

// An absent value stays visible as "None" instead of its field being left out, so a record shows
// the same fields whatever its optionals hold. A present 5 gives "Some(5)".
template <class T>
void put(Writer& w, const std::optional<T>& value) {
    if (!value) {
        w.atom("None");
        return;
    }
    w.open("Some", Shape::Tuple);
    w.item();
    put(w, *value);
    w.close();
}

// A named field of a record: F("name", value).
template <class T>
struct F {
    std::string_view name;
    const T& value;
};
// Lets callers write F("line", value.line) and have T deduced. F keeps only a reference to the
// value, which suits its use as a temporary argument of record(); it must not be stored beyond the
// life of that value.
template <class T>
F(std::string_view, const T&) -> F<T>;

// The fold over the comma operator runs strictly left to right, so fields appear in argument
// order. Labels are free text and may differ from the member they show.
template <class... T>
void record(Writer& w, std::string_view head, const F<T>&... fields) {
    w.open(head, Shape::Record);
    ((w.field(fields.name), put(w, fields.value)), ...);
    w.close();
}

// Prints values by position without labels, which leaves their order as the only clue to their
// meaning.
template <class... T>
void tuple(Writer& w, std::string_view head, const T&... values) {
    w.open(head, Shape::Tuple);
    ((w.item(), put(w, values)), ...);
    w.close();
}

// ---------------------------------------------------------------------------------------------
// Scalars

void put(Writer& w, bool value) { w.atom(value ? "true" : "false"); }
// The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the buffer can't
// be too small and the error code needs no test. to_chars writes no terminator, hence the explicit
// length.
template <class Int>
void put_decimal(Writer& w, Int value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    w.atom(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void put(Writer& w, std::int64_t value) { put_decimal(w, value); }
void put(Writer& w, std::uint64_t value) { put_decimal(w, value); }
void put(Writer& w, std::uint32_t value) { put_decimal(w, value); }
void put(Writer& w, std::uint8_t value) { put_decimal(w, static_cast<unsigned>(value)); }
// float_text writes a decimal point or an exponent for every finite value, so a float 1 prints as
// "1.0" and can't be mistaken for the integer 1.
void put(Writer& w, double value) { w.atom(float_text(value)); }
// Strings are quoted and escaped, whereas enumerator names below go out bare. A named type Foo
// therefore dumps as Named("Foo").
void put(Writer& w, const std::string& value) { w.quoted(value); }

void put(Writer& w, const Span& value) {
    record(w, "Span", F("line", value.line), F("col", value.col));
}

// name() throws std::logic_error for a value outside the enumeration. In a streamed dump this can
// happen after earlier chunks have already gone to the sink.
void put(Writer& w, BinOp value) { w.atom(name(value)); }
void put(Writer& w, UnaryOp value) { w.atom(name(value)); }
void put(Writer& w, FunctionKind value) { w.atom(name(value)); }
void put(Writer& w, CallConvention value) { w.atom(name(value)); }
void put(Writer& w, Repr value) { w.atom(name(value)); }
void put(Writer& w, InterruptClass value) { w.atom(name(value)); }
void put(Writer& w, CaptureMode value) { w.atom(name(value)); }
void put(Writer& w, MatchMode value) { w.atom(name(value)); }

// ---------------------------------------------------------------------------------------------
// Type annotations

constexpr std::string_view kTypeNames[] = {
    "Unit", "Int", "I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "Usize",
    "Float", "F32", "F64", "Bool", "Str", "Bytes", "Buffer", "List", "Pointer",
    "ConstPointer", "Slice", "MutSlice", "Borrow", "StringView", "Array", "Named", "Generic",
    "Function", "Closure", "Inferred",
};
// This proves only that the counts agree. The names must also stand in the order of the variant's
// alternatives, since put() indexes the table by the active alternative; two swapped entries would
// compile and mislabel types.
static_assert(std::size(kTypeNames) == std::variant_size_v<TypeAnnotation::Node>);

// The head comes from the table and the branch is chosen by the payload, so types with equal
// payloads share a branch: a list and a slice differ only in their heads. Boxed inner types
// recurse into this overload.
void put(Writer& w, const TypeAnnotation& value) {
    const std::string_view head = kTypeNames[value.node.index()];
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, SliceType> ||
                          std::is_same_v<T, MutSliceType>) {
                tuple(w, head, t.element);
            } else if constexpr (std::is_same_v<T, PointerType> ||
                                 std::is_same_v<T, ConstPointerType>) {
                tuple(w, head, t.pointee);
            } else if constexpr (std::is_same_v<T, NamedType>) {
                tuple(w, head, t.name);
            } else if constexpr (std::is_same_v<T, BorrowType>) {
                record(w, head, F("mutable", t.is_mutable), F("pointee", t.pointee));
            } else if constexpr (std::is_same_v<T, ArrayType>) {
                record(w, head, F("element", t.element), F("length", t.length));
            } else if constexpr (std::is_same_v<T, GenericType>) {
                record(w, head, F("base", t.base), F("args", t.args));
            } else if constexpr (std::is_same_v<T, FunctionType>) {
                record(w, head, F("convention", t.convention), F("params", t.params),
                       F("ret", t.ret));
            } else if constexpr (std::is_same_v<T, ClosureType>) {
                record(w, head, F("params", t.params), F("ret", t.ret));
            } else {
                // Makes a new alternative that carries data fail to compile until it gets a branch
                // of its own; otherwise its payload would silently vanish from the dump.
                static_assert(std::is_empty_v<T>, "every other type variant has no payload");
                w.atom(head);
            }
        },
        value.node);
}

// ---------------------------------------------------------------------------------------------
// Patterns, interpolated-string parts, expressions

void put(Writer& w, const Pattern& value) {
    // The test covers one alternative and std::get takes the other. If a third were added, this
    // would still compile and std::get would throw std::bad_variant_access for it.
    if (const auto* v = std::get_if<VariantPattern>(&value.node)) {
        record(w, "Variant", F("path", v->path), F("bindings", v->bindings), F("span", v->span));
    } else {
        tuple(w, "Wildcard", std::get<WildcardPattern>(value.node).span);
    }
}

void put(Writer& w, const FStrPart& value) {
    // Same two-way split as for patterns, with the same consequence for a third alternative. The
    // part carries no span, so none is printed.
    if (const auto* lit = std::get_if<FStrLiteral>(&value.node)) {
        tuple(w, "Literal", lit->text);
    } else {
        tuple(w, "Interp", std::get<FStrInterp>(value.node).text);
    }
}

// Visitor with one overload per expression alternative, so a new alternative doesn't compile until
// it is handled here. Forms with at most one value beside the span print by position, the others
// and most operators as records, with the span last throughout. Children go back through put(), so
// the call depth grows with the nesting of the expression.
struct ExprPut {
    Writer& w;
    void operator()(const UnitLitExpr& e) const { tuple(w, "UnitLit", e.span); }
    void operator()(const IntLitExpr& e) const { tuple(w, "IntLit", e.value, e.span); }
    void operator()(const FloatLitExpr& e) const { tuple(w, "FloatLit", e.value, e.span); }
    void operator()(const BoolLitExpr& e) const { tuple(w, "BoolLit", e.value, e.span); }
    void operator()(const StrLitExpr& e) const { tuple(w, "StrLit", e.value, e.span); }
    void operator()(const BytesLitExpr& e) const { tuple(w, "BytesLit", e.value, e.span); }
    void operator()(const FStrExpr& e) const { tuple(w, "FStr", e.parts, e.span); }
    void operator()(const NullLitExpr& e) const { tuple(w, "NullLit", e.span); }
    void operator()(const IdentExpr& e) const { tuple(w, "Ident", e.name, e.span); }
    void operator()(const ListExpr& e) const { tuple(w, "List", e.elements, e.span); }
    void operator()(const BinaryExpr& e) const {
        record(w, "Binary", F("left", e.left), F("op", e.op), F("right", e.right),
               F("span", e.span));
    }
    void operator()(const UnaryExpr& e) const {
        record(w, "Unary", F("op", e.op), F("expr", e.expr), F("span", e.span));
    }
    void operator()(const CallExpr& e) const {
        record(w, "Call", F("name", e.name), F("args", e.args), F("span", e.span));
    }
    void operator()(const IndexExpr& e) const {
        record(w, "Index", F("target", e.target), F("index", e.index), F("span", e.span));
    }
    void operator()(const MemberExpr& e) const {
        record(w, "Member", F("object", e.object), F("property", e.property), F("span", e.span));
    }
    void operator()(const MemberCallExpr& e) const {
        record(w, "MemberCall", F("object", e.object), F("property", e.property),
               F("args", e.args), F("span", e.span));
    }
    void operator()(const GenericApplyExpr& e) const {
        record(w, "GenericApply", F("target", e.target), F("args", e.args), F("span", e.span));
    }
    void operator()(const InvokeExpr& e) const {
        record(w, "Invoke", F("callee", e.callee), F("args", e.args),
               F("named_args", e.named_args), F("span", e.span));
    }
    void operator()(const BorrowExpr& e) const {
        // The label is "mutable" although the member is is_mutable, matching the label used for
        // borrow types.
        record(w, "Borrow", F("mutable", e.is_mutable), F("expr", e.expr), F("span", e.span));
    }
    void operator()(const TryExpr& e) const {
        record(w, "Try", F("expr", e.expr), F("span", e.span));
    }
    void operator()(const DropExpr& e) const {
        record(w, "Drop", F("expr", e.expr), F("span", e.span));
    }
    void operator()(const ClosureExpr& e) const {
        record(w, "Closure", F("captures", e.captures), F("params", e.params),
               F("ret_ty", e.ret_ty), F("body", e.body), F("span", e.span));
    }
    void operator()(const CastExpr& e) const {
        record(w, "Cast", F("expr", e.expr), F("ty", e.ty), F("span", e.span));
    }
    void operator()(const BitcastExpr& e) const {
        record(w, "Bitcast", F("expr", e.expr), F("ty", e.ty), F("span", e.span));
    }
};

void put(Writer& w, const Expr& value) { std::visit(ExprPut{w}, value.node); }

void put(Writer& w, const NamedArgument& value) {
    record(w, "NamedArgument", F("name", value.name), F("value", value.value),
           F("span", value.span));
}

// ---------------------------------------------------------------------------------------------
// Declaration records and statements

void put(Writer& w, const Param& value) {
    record(w, "Param", F("name", value.name), F("ty", value.ty), F("span", value.span));
}

void put(Writer& w, const StructField& value) {
    record(w, "StructField", F("name", value.name), F("ty", value.ty), F("span", value.span));
}

void put(Writer& w, const EnumVariant& value) {
    record(w, "EnumVariant", F("name", value.name), F("payload", value.payload),
           F("span", value.span));
}

void put(Writer& w, const Capture& value) {
    record(w, "Capture", F("mode", value.mode), F("name", value.name), F("span", value.span));
}

void put(Writer& w, const MatchArm& value) {
    record(w, "MatchArm", F("pattern", value.pattern), F("body", value.body),
           F("span", value.span));
}

// The statement counterpart of ExprPut, with the same compile-time check for unhandled
// alternatives. Nested bodies return through put(), so blocks and expressions can contain each
// other to any depth the call stack allows.
struct StmtPut {
    Writer& w;
    void operator()(const ComptimeStmt& s) const {
        record(w, "Comptime", F("body", s.body), F("span", s.span));
    }
    void operator()(const LetStmt& s) const {
        record(w, "Let", F("is_pub", s.is_pub), F("name", s.name), F("ty", s.ty),
               F("value", s.value), F("span", s.span));
    }
    void operator()(const AssignStmt& s) const {
        record(w, "Assign", F("name", s.name), F("value", s.value), F("span", s.span));
    }
    void operator()(const StoreStmt& s) const {
        record(w, "Store", F("target", s.target), F("value", s.value), F("span", s.span));
    }
    void operator()(const FnDefStmt& s) const {
        // The order of these arguments is the order in the text, so moving one changes the output
        // for every function definition.
        record(w, "FnDef", F("is_pub", s.is_pub), F("kind", s.kind), F("interrupt", s.interrupt),
               F("call_convention", s.call_convention), F("name", s.name),
               F("generic_params", s.generic_params), F("params", s.params),
               F("ret_ty", s.ret_ty), F("body", s.body), F("span", s.span));
    }
    void operator()(const ReturnStmt& s) const {
        record(w, "Return", F("value", s.value), F("span", s.span));
    }
    void operator()(const IfStmt& s) const {
        record(w, "If", F("cond", s.cond), F("then_body", s.then_body),
               F("else_body", s.else_body), F("span", s.span));
    }
    void operator()(const WhileStmt& s) const {
        record(w, "While", F("cond", s.cond), F("body", s.body), F("span", s.span));
    }
    void operator()(const ForStmt& s) const {
        record(w, "For", F("var", s.var), F("iterable", s.iterable), F("body", s.body),
               F("span", s.span));
    }
    void operator()(const ImportStmt& s) const {
        record(w, "Import", F("path", s.path), F("alias", s.alias), F("span", s.span));
    }
    void operator()(const StructDefStmt& s) const {
        record(w, "StructDef", F("is_pub", s.is_pub), F("is_packed", s.is_packed),
               F("repr", s.repr), F("name", s.name), F("generic_params", s.generic_params),
               F("fields", s.fields), F("span", s.span));
    }
    void operator()(const EnumDefStmt& s) const {
        record(w, "EnumDef", F("is_pub", s.is_pub), F("name", s.name),
               F("generic_params", s.generic_params), F("variants", s.variants),
               F("span", s.span));
    }
    void operator()(const MatchStmt& s) const {
        record(w, "Match", F("mode", s.mode), F("value", s.value), F("arms", s.arms),
               F("span", s.span));
    }
    void operator()(const DeferStmt& s) const {
        record(w, "Defer", F("captures", s.captures), F("body", s.body), F("span", s.span));
    }
    // With no other data the span is the only field: "Break { span: Span { line: 2, col: 5 } }".
    void operator()(const BreakStmt& s) const { record(w, "Break", F("span", s.span)); }
    void operator()(const ContinueStmt& s) const { record(w, "Continue", F("span", s.span)); }
    void operator()(const ConstStmt& s) const {
        record(w, "Const", F("is_pub", s.is_pub), F("name", s.name), F("ty", s.ty),
               F("value", s.value), F("span", s.span));
    }
    void operator()(const StaticStmt& s) const {
        record(w, "Static", F("is_pub", s.is_pub), F("is_mut", s.is_mut), F("name", s.name),
               F("ty", s.ty), F("value", s.value), F("span", s.span));
    }
    // Unlike the other statements this one is positional and adds no span; the position shown is
    // the one the wrapped expression prints for itself.
    void operator()(const ExprStmt& s) const { tuple(w, "Expr", s.expr); }
};

void put(Writer& w, const Stmt& value) { std::visit(StmtPut{w}, value.node); }

void put(Writer& w, const Program& value) { record(w, "Program", F("stmts", value.stmts)); }

// Builds the whole text in memory, because the writer gets no sink. Any type with a put overload
// works, including a vector, which then prints as a bare list.
template <class T>
std::string render(const T& value, bool pretty) {
    Writer w(pretty);
    put(w, value);
    return w.take();
}

// ---------------------------------------------------------------------------------------------
// Surface forms of types

void append_surface(std::string& out, const TypeAnnotation& type);

// Writes no brackets, so each caller supplies its own. An empty list adds nothing, which gives
// "fn() -> unit" for a function without parameters.
void append_list(std::string& out, const std::vector<TypeAnnotation>& types) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        append_surface(out, types[i]);
    }
}

void append_wrapped(std::string& out, std::string_view head, const TypeAnnotation& inner) {
    out += head;
    out += '[';
    append_surface(out, inner);
    out += ']';
}

// Covers the first 18 alternatives of the type variant, indices 0 to 17, in the same order as the
// start of kTypeNames. No assertion ties it to the variant, so inserting or moving a type there
// means editing this table as well.
constexpr std::string_view kPrimitiveSurface[] = {
    "unit", "int", "i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64", "usize",
    "float", "f32", "f64", "bool", "str", "bytes", "buffer",
};

// Types found in the table are finished by the lookup; the rest are built recursively in the
// visitor. Names are appended raw here, while the dump quotes them.
void append_surface(std::string& out, const TypeAnnotation& type) {
    if (type.node.index() < std::size(kPrimitiveSurface)) {
        out += kPrimitiveSurface[type.node.index()];
        return;
    }
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, ListType>) {
                append_wrapped(out, "list", *t.element);
            } else if constexpr (std::is_same_v<T, PointerType>) {
                append_wrapped(out, "ptr", *t.pointee);
            } else if constexpr (std::is_same_v<T, ConstPointerType>) {
                append_wrapped(out, "const_ptr", *t.pointee);
            } else if constexpr (std::is_same_v<T, SliceType>) {
                append_wrapped(out, "slice", *t.element);
            } else if constexpr (std::is_same_v<T, MutSliceType>) {
                append_wrapped(out, "mut_slice", *t.element);
            } else if constexpr (std::is_same_v<T, BorrowType>) {
                // A borrow is a prefix without brackets, so a mutable borrow of a list of int
                // reads "borrow mut list[int]".
                out += t.is_mutable ? "borrow mut " : "borrow ";
                append_surface(out, *t.pointee);
            } else if constexpr (std::is_same_v<T, StringViewType>) {
                // Has no payload, yet it needs a branch because its index lies behind the
                // primitives' table.
                out += "StringView";
            } else if constexpr (std::is_same_v<T, ArrayType>) {
                out += "array[";
                append_surface(out, *t.element);
                out += ", ";
                // An array of 16 bytes of type u8 reads "array[u8, 16]".
                out += std::to_string(t.length);
                out += ']';
            } else if constexpr (std::is_same_v<T, NamedType>) {
                out += t.name;
            } else if constexpr (std::is_same_v<T, GenericType>) {
                out += t.base;
                out += '[';
                append_list(out, t.args);
                out += ']';
            } else if constexpr (std::is_same_v<T, FunctionType>) {
                // Only the C convention is spelled out; a function type with the other one starts
                // directly with "fn(".
                if (t.convention == CallConvention::C) {
                    out += "extern \"C\" ";
                }
                out += "fn(";
                append_list(out, t.params);
                out += ") -> ";
                // The return type gets no parentheses, so a function returning a function reads
                // "fn(int) -> fn(int) -> bool".
                append_surface(out, *t.ret);
            } else if constexpr (std::is_same_v<T, ClosureType>) {
                out += "closure(";
                append_list(out, t.params);
                out += ") -> ";
                append_surface(out, *t.ret);
            } else if constexpr (std::is_same_v<T, InferredType>) {
                out += "<inferred>";
            } else {
                // The visitor is instantiated for the primitives too, so this can't be a
                // compile-time check. It is reached only when an alternative lies beyond the table
                // and has no branch above.
                throw std::logic_error("primitive type reached the composite surface writer");
            }
        },
        type.node);
}

void append_hex_escape(std::string& out, char kind, std::uint32_t value) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
    out += '\\';
    out += kind;
    out += '{';
    out.append(buf, res.ptr);
    out += '}';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points

std::string dump(const Program& value) { return render(value, true); }

// Writes the same text as dump(), followed by the tail unescaped, in chunks and in order. The sink
// is called during this function, with the last call made by finish(). If writing throws midway,
// chunks already delivered stay delivered.
void write_dump(const Program& value, std::string_view tail, const TextSink& sink) {
    Writer w(true, &sink);
    put(w, value);
    w.finish(tail);
}
std::string dump(const Stmt& value) { return render(value, true); }
// The list has no record around it, so an empty vector gives "[]".
std::string dump(const std::vector<Stmt>& value) { return render(value, true); }
std::string dump(const Expr& value) { return render(value, true); }
std::string dump(const TypeAnnotation& value) { return render(value, true); }
std::string dump(const Pattern& value) { return render(value, true); }
std::string dump(const Param& value) { return render(value, true); }
std::string dump(const StructField& value) { return render(value, true); }
std::string dump(const EnumVariant& value) { return render(value, true); }
std::string dump(const Capture& value) { return render(value, true); }
std::string dump(const MatchArm& value) { return render(value, true); }
std::string dump(const NamedArgument& value) { return render(value, true); }
std::string dump(const FStrPart& value) { return render(value, true); }
std::string dump(const Span& value) { return render(value, true); }

// These texts stay on one line even when a string holds line breaks, because append_quoted()
// escapes the newline characters.
std::string debug_text(const Program& value) { return render(value, false); }
std::string debug_text(const Stmt& value) { return render(value, false); }
std::string debug_text(const std::vector<Stmt>& value) { return render(value, false); }
std::string debug_text(const Expr& value) { return render(value, false); }
std::string debug_text(const TypeAnnotation& value) { return render(value, false); }
std::string debug_text(const Pattern& value) { return render(value, false); }
std::string debug_text(const Param& value) { return render(value, false); }
std::string debug_text(const StructField& value) { return render(value, false); }
std::string debug_text(const EnumVariant& value) { return render(value, false); }
std::string debug_text(const Capture& value) { return render(value, false); }
std::string debug_text(const MatchArm& value) { return render(value, false); }
std::string debug_text(const NamedArgument& value) { return render(value, false); }
std::string debug_text(const FStrPart& value) { return render(value, false); }
std::string debug_text(const Span& value) { return render(value, false); }

std::string surface(const TypeAnnotation& type) {
    std::string out;
    append_surface(out, type);
    return out;
}

std::string surface(Span span) {
    return std::to_string(span.line) + ":" + std::to_string(span.col);
}

// The two-part spellings are joined by a comma without a space. The returned views refer to string
// literals, so they stay valid for the whole run.
std::string_view surface(InterruptClass value) {
    switch (value) {
        case InterruptClass::NoErrorCode: return "no_error_code";
        case InterruptClass::ErrorCode: return "error_code";
        case InterruptClass::NoErrorCodeCpl3Transition: return "no_error_code,cpl3_transition";
        case InterruptClass::ErrorCodeCpl3Transition: return "error_code,cpl3_transition";
    }
    throw std::logic_error("invalid InterruptClass");
}

// Here the spelling equals the name used in dumps, unlike that of the interrupt classes.
std::string_view surface(CallConvention value) { return name(value); }

std::string_view name(BinOp value) {
    // The enumerator's value is the index, so entries must follow the order of the enumeration.
    // The array is local, but the returned view is a copy that points into a string literal and
    // outlives it.
    constexpr std::string_view names[] = {"Add", "Sub", "Mul", "Div", "Rem", "EqEq",
                                          "NotEq", "Lt", "Gt", "LtEq", "GtEq", "BitAnd",
                                          "BitOr", "BitXor", "Shl", "Shr"};
    const auto i = static_cast<std::size_t>(value);
    // An enumerator without an entry, or a stray value cast to the type, ends in an exception
    // instead of a read past the table. A negative value becomes huge in the conversion and is
    // caught too.
    if (i >= std::size(names)) {
        throw std::logic_error("invalid BinOp");
    }
    return names[i];
}

std::string_view name(UnaryOp value) {
    // Indexed like the binary operators' table, so index 3 yields "AddressOf".
    constexpr std::string_view names[] = {"Neg", "Not", "BitNot", "AddressOf", "Deref"};
    const auto i = static_cast<std::size_t>(value);
    if (i >= std::size(names)) {
        throw std::logic_error("invalid UnaryOp");
    }
    return names[i];
}

std::string_view name(FunctionKind value) {
    // With no default case, compilers that check switches over enumerations can report a missing
    // enumerator. The throw after the switch handles values that match none.
    switch (value) {
        case FunctionKind::Normal: return "Normal";
        case FunctionKind::Drop: return "Drop";
    }
    throw std::logic_error("invalid FunctionKind");
}

std::string_view name(CallConvention value) {
    switch (value) {
        case CallConvention::Quarn: return "Quarn";
        case CallConvention::C: return "C";
    }
    throw std::logic_error("invalid CallConvention");
}

std::string_view name(Repr value) {
    switch (value) {
        case Repr::Quarn: return "Quarn";
        case Repr::C: return "C";
        case Repr::CPacked: return "CPacked";
    }
    throw std::logic_error("invalid Repr");
}

// These names go into dumps; the attribute-like spellings with underscores come from surface().
std::string_view name(InterruptClass value) {
    switch (value) {
        case InterruptClass::NoErrorCode: return "NoErrorCode";
        case InterruptClass::ErrorCode: return "ErrorCode";
        case InterruptClass::NoErrorCodeCpl3Transition: return "NoErrorCodeCpl3Transition";
        case InterruptClass::ErrorCodeCpl3Transition: return "ErrorCodeCpl3Transition";
    }
    throw std::logic_error("invalid InterruptClass");
}

std::string_view name(CaptureMode value) {
    switch (value) {
        case CaptureMode::Borrow: return "Borrow";
        case CaptureMode::BorrowMut: return "BorrowMut";
        case CaptureMode::Move: return "Move";
    }
    throw std::logic_error("invalid CaptureMode");
}

// Lists its cases in another order than CaptureMode, which is harmless because the cases match by
// enumerator and not by position.
std::string_view name(MatchMode value) {
    switch (value) {
        case MatchMode::Move: return "Move";
        case MatchMode::Borrow: return "Borrow";
        case MatchMode::BorrowMut: return "BorrowMut";
    }
    throw std::logic_error("invalid MatchMode");
}

// The reserve is exact when nothing needs escaping: the text and two quotes. Each escape lets the
// string grow beyond it.
std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

namespace {

// Goes through the text by code point, and through malformed parts by byte. Every pass moves pos
// forward by at least what it wrote out. Since a backslash in the text is doubled, an escape can't
// be confused with text that merely looks like one.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            // Printable ASCII other than the quote and the backslash is never escaped.
            out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        // On malformed UTF-8 a single byte is escaped and decoding starts afresh at the next one,
        // so one bad byte doesn't swallow the valid text behind it. The bytes 61 ff 62 give
        // a\x{ff}b between the quotes.
        const auto decoded = quarn_support::decode_utf8(text, pos);
        if (!decoded) {
            // The cast matters where char is signed: without it the byte ff would widen to
            // ffffffff.
            append_hex_escape(out, 'x', static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        const char32_t cp = decoded->value;
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (needs_unicode_escape(cp)) {
                    append_hex_escape(out, 'u', static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the original bytes instead of encoding the code point again. U+00E9,
                    // for instance, passes through as its two bytes.
                    out.append(text.substr(pos, decoded->length));
                }
        }
        pos += decoded->length;
    }
    out += '"';
}

}  // namespace

// Builds the text from the shortest digits that read back as the same double, then places the
// point itself. The result doesn't depend on the locale.
std::string float_text(double value) {
    // Tested before the sign is looked at, so a NaN with its sign bit set prints without a minus.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so that
    // value prints as "-0.0".
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    std::string out = negative ? "-" : "";
    // Zero lies below the lower limit for plain notation and would otherwise come out as "0e0".
    if (magnitude == 0.0) {
        return out + "0.0";
    }

    // Shortest round-trip digits d1 d2 ... dn and exponent e: magnitude = d1.d2...dn × 10^e.
    char buf[64];
    // Without a precision argument to_chars gives the shortest round-trip form; 1234.5 becomes
    // "1.2345e+03". That is at most 17 digits plus sign, point and exponent, far below the buffer
    // size.
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    // Keeps the digits and drops the point, so "1.2345" becomes "12345"; the position of the point
    // is now held by the exponent alone.
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    // from_chars accepts a minus but rejects a plus, so a plus is stepped over: "+03" is read from
    // the 0 and gives 3, while "-05" is read whole and gives -5.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), exponent);

    // The lower limit is included and the upper one is not: 0.0001 stays plain, while 1e16 and
    // 0.00001 become "1e16" and "1e-5".
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // All digits lie before the point, so zeros fill the gap. For 1200 the digits are "12"
            // and int_len is 4, giving "12", "00" and ".0".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                // For 1234.5 int_len is 4, which splits "12345" into "1234" and "5".
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            // The leading digit already accounts for one place, hence the minus 1: 0.00123 has
            // exponent -3 and gets two zeros, 0.5 has exponent -1 and gets none.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    // A single digit takes no point, so the result is "1e16" and not "1.0e16".
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    // to_string writes neither a plus nor padding, so "2.5e-07" from to_chars ends up as "2.5e-7".
    out += std::to_string(exponent);
    return out;
}

}  // namespace quarn_ast
