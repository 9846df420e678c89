// The syntax tree: a plain owned value tree without parent links. The parser builds it, the
// module loader, comptime expansion and project merging copy and rewrite it, and every later
// stage walks it.
//
// Shape:
//   Program { stmts }
//   Stmt            19 variants (payload structs `<Variant>Stmt`, in the order of StmtKind)
//   Expr            24 variants (payload structs `<Variant>Expr`, in the order of ExprKind)
//   TypeAnnotation  31 variants (payload structs `<Variant>Type`, in the order of TypeKind)
//   Pattern         2 variants (VariantPattern, WildcardPattern)
//   FStrPart        2 variants (FStrLiteral, FStrInterp)
// and the records Param, StructField, EnumVariant, Capture, MatchArm, NamedArgument, Span.
//
// Each sum type is a struct holding `node`, a std::variant whose alternative index is the
// variant's ordinal; the order and the field order of every payload are fixed because the text
// forms (dump.hpp) print them in that order. Match with std::get_if / std::visit on `node`, or
// switch over `kind()`. A sum type converts implicitly from any of its payloads:
//     Expr e = IntLitExpr{7, {3, 12}};
//     Stmt s = ReturnStmt{e, {3, 5}};
//
// Values are deep: copying any node copies its whole subtree (children are held by value, in
// std::vector, std::optional or quarn_support::Box). Only TypeAnnotation has an equality
// (structural); expressions, statements and patterns have none — compare their dumps instead.
//
// Depth: recursive walks over the tree (copy, destruction, dump, equality, rewriting) recurse
// once per nesting level. The parser refuses input nested deeper than kMaxNestingDepth, which
// keeps every tree it produces far inside the stack; code that builds trees by other means
// (comptime, rewriting) works on trees that came from the parser and keeps their depth.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/box.hpp"

namespace quarn_ast {

using quarn_support::Box;

// The nesting bound the parser enforces on every tree it builds: nested expressions, suffix and
// operator chains, nested blocks and nested type annotations each count one level. Real
// programs stay far below it; the tree walks of this library are tested well beyond it.
inline constexpr std::size_t kMaxNestingDepth = 512;

namespace detail {
template <class T, class... Ts>
inline constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<is_one_of<T, Ts...>> {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Positions and closed enumerations

// A source position: line and column as the lexer counts them, both from 1. Positions order
// by line, then column.
struct Span {
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    friend bool operator==(const Span&, const Span&) = default;
    friend auto operator<=>(const Span&, const Span&) = default;
};

enum class FunctionKind : std::uint8_t { Normal, Drop };
enum class CallConvention : std::uint8_t { Quarn, C };
enum class Repr : std::uint8_t { Quarn, C, CPacked };
enum class InterruptClass : std::uint8_t {
    NoErrorCode,
    ErrorCode,
    NoErrorCodeCpl3Transition,
    ErrorCodeCpl3Transition,
};
// CaptureMode and MatchMode name the same three ways of taking a value, in different orders.
enum class CaptureMode : std::uint8_t { Borrow, BorrowMut, Move };
enum class MatchMode : std::uint8_t { Move, Borrow, BorrowMut };

enum class BinOp : std::uint8_t {
    Add, Sub, Mul, Div, Rem, EqEq, NotEq, Lt, Gt, LtEq, GtEq, BitAnd, BitOr, BitXor, Shl, Shr,
};
enum class UnaryOp : std::uint8_t { Neg, Not, BitNot, AddressOf, Deref };

// ---------------------------------------------------------------------------------------------
// Type annotations (no spans anywhere inside)

struct TypeAnnotation;

struct UnitType { friend bool operator==(const UnitType&, const UnitType&) = default; };
struct IntType { friend bool operator==(const IntType&, const IntType&) = default; };
struct I8Type { friend bool operator==(const I8Type&, const I8Type&) = default; };
struct U8Type { friend bool operator==(const U8Type&, const U8Type&) = default; };
struct I16Type { friend bool operator==(const I16Type&, const I16Type&) = default; };
struct U16Type { friend bool operator==(const U16Type&, const U16Type&) = default; };
struct I32Type { friend bool operator==(const I32Type&, const I32Type&) = default; };
struct U32Type { friend bool operator==(const U32Type&, const U32Type&) = default; };
struct I64Type { friend bool operator==(const I64Type&, const I64Type&) = default; };
struct U64Type { friend bool operator==(const U64Type&, const U64Type&) = default; };
struct UsizeType { friend bool operator==(const UsizeType&, const UsizeType&) = default; };
struct FloatType { friend bool operator==(const FloatType&, const FloatType&) = default; };
struct F32Type { friend bool operator==(const F32Type&, const F32Type&) = default; };
struct F64Type { friend bool operator==(const F64Type&, const F64Type&) = default; };
struct BoolType { friend bool operator==(const BoolType&, const BoolType&) = default; };
struct StrType { friend bool operator==(const StrType&, const StrType&) = default; };
struct BytesType { friend bool operator==(const BytesType&, const BytesType&) = default; };
struct BufferType { friend bool operator==(const BufferType&, const BufferType&) = default; };

// list[T]
struct ListType {
    Box<TypeAnnotation> element;
    friend bool operator==(const ListType&, const ListType&) = default;
};
// ptr[T]
struct PointerType {
    Box<TypeAnnotation> pointee;
    friend bool operator==(const PointerType&, const PointerType&) = default;
};
// const_ptr[T]
struct ConstPointerType {
    Box<TypeAnnotation> pointee;
    friend bool operator==(const ConstPointerType&, const ConstPointerType&) = default;
};
// slice[T]
struct SliceType {
    Box<TypeAnnotation> element;
    friend bool operator==(const SliceType&, const SliceType&) = default;
};
// mut_slice[T]
struct MutSliceType {
    Box<TypeAnnotation> element;
    friend bool operator==(const MutSliceType&, const MutSliceType&) = default;
};
// borrow T / borrow mut T. The field is printed as `mutable`.
struct BorrowType {
    bool is_mutable = false;
    Box<TypeAnnotation> pointee;
    friend bool operator==(const BorrowType&, const BorrowType&) = default;
};
struct StringViewType { friend bool operator==(const StringViewType&, const StringViewType&) = default; };
// array[T, N]
struct ArrayType {
    Box<TypeAnnotation> element;
    std::uint32_t length = 0;
    friend bool operator==(const ArrayType&, const ArrayType&) = default;
};
// A type named by one identifier or a dotted path.
struct NamedType {
    std::string name;
    friend bool operator==(const NamedType&, const NamedType&) = default;
};
// Base[Args...]; an empty argument list is distinct from a NamedType of the same name.
struct GenericType {
    std::string base;
    std::vector<TypeAnnotation> args;
    friend bool operator==(const GenericType&, const GenericType&) = default;
};
// [extern "C"] fn(Params...) -> Ret
struct FunctionType {
    CallConvention convention = CallConvention::Quarn;
    std::vector<TypeAnnotation> params;
    Box<TypeAnnotation> ret;
    friend bool operator==(const FunctionType&, const FunctionType&) = default;
};
// closure(Params...) -> Ret
struct ClosureType {
    std::vector<TypeAnnotation> params;
    Box<TypeAnnotation> ret;
    friend bool operator==(const ClosureType&, const ClosureType&) = default;
};
// No type written; left to inference.
struct InferredType { friend bool operator==(const InferredType&, const InferredType&) = default; };

enum class TypeKind : std::uint8_t {
    Unit, Int, I8, U8, I16, U16, I32, U32, I64, U64, Usize, Float, F32, F64, Bool, Str, Bytes,
    Buffer, List, Pointer, ConstPointer, Slice, MutSlice, Borrow, StringView, Array, Named,
    Generic, Function, Closure, Inferred,
};

struct TypeAnnotation {
    using Node = std::variant<UnitType, IntType, I8Type, U8Type, I16Type, U16Type, I32Type,
                              U32Type, I64Type, U64Type, UsizeType, FloatType, F32Type, F64Type,
                              BoolType, StrType, BytesType, BufferType, ListType, PointerType,
                              ConstPointerType, SliceType, MutSliceType, BorrowType,
                              StringViewType, ArrayType, NamedType, GenericType, FunctionType,
                              ClosureType, InferredType>;
    Node node;

    TypeAnnotation() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    TypeAnnotation(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    TypeKind kind() const { return static_cast<TypeKind>(node.index()); }

    // Structural equality: same variant and equal payloads, recursively. No canonicalisation:
    // NamedType{"int"} differs from IntType, GenericType{"M", {}} from NamedType{"M"}.
    friend bool operator==(const TypeAnnotation&, const TypeAnnotation&) = default;
};

// ---------------------------------------------------------------------------------------------
// Declaration records shared by statements and expressions

struct Stmt;
struct Expr;

// One parameter of a function or closure.
struct Param {
    std::string name;
    TypeAnnotation ty;
    Span span;
};

// One field of a structure, in declaration order.
struct StructField {
    std::string name;
    TypeAnnotation ty;
    Span span;
};

// One variant of an enumeration; `payload` is empty for a variant without payload.
struct EnumVariant {
    std::string name;
    std::vector<TypeAnnotation> payload;
    Span span;
};

// One captured binding of a `defer` or a closure.
struct Capture {
    CaptureMode mode = CaptureMode::Borrow;
    std::string name;
    Span span;
};

// ---------------------------------------------------------------------------------------------
// Patterns

// A variant's name as written (`Circle`, `Shape.Circle`) with the names bound to its payload.
struct VariantPattern {
    std::string path;
    std::vector<std::string> bindings;
    Span span;
};
// `_`
struct WildcardPattern {
    Span span;
};

struct Pattern {
    using Node = std::variant<VariantPattern, WildcardPattern>;
    Node node;

    Pattern() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    Pattern(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Span span() const {
        return std::visit([](const auto& p) { return p.span; }, node);
    }
};

// One arm of a `match`: `case` pattern `:` block.
struct MatchArm {
    Pattern pattern;
    std::vector<Stmt> body;
    Span span;
};

// ---------------------------------------------------------------------------------------------
// Interpolated-string parts

// Literal characters.
struct FStrLiteral {
    std::string text;
};
// The text written between braces, kept unparsed.
struct FStrInterp {
    std::string text;
};

struct FStrPart {
    using Node = std::variant<FStrLiteral, FStrInterp>;
    Node node;

    FStrPart() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    FStrPart(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design
};

// ---------------------------------------------------------------------------------------------
// Expressions. Variants 0 to 9 are positional (their fields print without names).

struct NamedArgument;

// ()
struct UnitLitExpr {
    Span span;
};
struct IntLitExpr {
    std::int64_t value = 0;
    Span span;
};
struct FloatLitExpr {
    double value = 0.0;
    Span span;
};
struct BoolLitExpr {
    bool value = false;
    Span span;
};
// The string's contents with escapes resolved.
struct StrLitExpr {
    std::string value;
    Span span;
};
struct BytesLitExpr {
    std::vector<std::uint8_t> value;
    Span span;
};
// An interpolated string.
struct FStrExpr {
    std::vector<FStrPart> parts;
    Span span;
};
struct NullLitExpr {
    Span span;
};
struct IdentExpr {
    std::string name;
    Span span;
};
// A list literal.
struct ListExpr {
    std::vector<Expr> elements;
    Span span;
};
struct BinaryExpr {
    Box<Expr> left;
    BinOp op = BinOp::Add;
    Box<Expr> right;
    Span span;
};
struct UnaryExpr {
    UnaryOp op = UnaryOp::Neg;
    Box<Expr> expr;
    Span span;
};
// A call of a plain name without named arguments.
struct CallExpr {
    std::string name;
    std::vector<Expr> args;
    Span span;
};
struct IndexExpr {
    Box<Expr> target;
    Box<Expr> index;
    Span span;
};
struct MemberExpr {
    Box<Expr> object;
    std::string property;
    Span span;
};
// A call of a member without named arguments.
struct MemberCallExpr {
    Box<Expr> object;
    std::string property;
    std::vector<Expr> args;
    Span span;
};
// Explicit type arguments applied to an expression.
struct GenericApplyExpr {
    Box<Expr> target;
    std::vector<TypeAnnotation> args;
    Span span;
};
// Any other call: an arbitrary callee, or named arguments.
struct InvokeExpr {
    Box<Expr> callee;
    std::vector<Expr> args;
    std::vector<NamedArgument> named_args;
    Span span;
};
// borrow e / borrow mut e. The field is printed as `mutable`.
struct BorrowExpr {
    bool is_mutable = false;
    Box<Expr> expr;
    Span span;
};
// e?
struct TryExpr {
    Box<Expr> expr;
    Span span;
};
// drop(e)
struct DropExpr {
    Box<Expr> expr;
    Span span;
};
struct ClosureExpr {
    std::vector<Capture> captures;
    std::vector<Param> params;
    TypeAnnotation ret_ty;
    std::vector<Stmt> body;
    Span span;
};
// e as T (a value conversion)
struct CastExpr {
    Box<Expr> expr;
    TypeAnnotation ty;
    Span span;
};
// e as !T (the same bits reinterpreted)
struct BitcastExpr {
    Box<Expr> expr;
    TypeAnnotation ty;
    Span span;
};

enum class ExprKind : std::uint8_t {
    UnitLit, IntLit, FloatLit, BoolLit, StrLit, BytesLit, FStr, NullLit, Ident, List, Binary,
    Unary, Call, Index, Member, MemberCall, GenericApply, Invoke, Borrow, Try, Drop, Closure,
    Cast, Bitcast,
};

struct Expr {
    using Node = std::variant<UnitLitExpr, IntLitExpr, FloatLitExpr, BoolLitExpr, StrLitExpr,
                              BytesLitExpr, FStrExpr, NullLitExpr, IdentExpr, ListExpr,
                              BinaryExpr, UnaryExpr, CallExpr, IndexExpr, MemberExpr,
                              MemberCallExpr, GenericApplyExpr, InvokeExpr, BorrowExpr, TryExpr,
                              DropExpr, ClosureExpr, CastExpr, BitcastExpr>;
    Node node;

    Expr() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    Expr(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    ExprKind kind() const { return static_cast<ExprKind>(node.index()); }

    // The variant's own position; never that of a sub-expression.
    Span span() const {
        return std::visit([](const auto& e) { return e.span; }, node);
    }
};

// name = value, one argument of an Invoke.
struct NamedArgument {
    std::string name;
    Expr value;
    Span span;
};

// ---------------------------------------------------------------------------------------------
// Statements

struct ComptimeStmt {
    std::vector<Stmt> body;
    Span span;
};
struct LetStmt {
    bool is_pub = false;
    std::string name;
    TypeAnnotation ty;  // InferredType when the source gives none
    Expr value;
    Span span;
};
// name = value
struct AssignStmt {
    std::string name;
    Expr value;
    Span span;
};
// place = value, where place is an index, member or dereference expression.
struct StoreStmt {
    Expr target;
    Expr value;
    Span span;
};
struct FnDefStmt {
    bool is_pub = false;
    FunctionKind kind = FunctionKind::Normal;
    std::optional<InterruptClass> interrupt;  // present only for interrupt handlers
    CallConvention call_convention = CallConvention::Quarn;
    std::string name;
    std::vector<std::string> generic_params;
    std::vector<Param> params;
    TypeAnnotation ret_ty;
    std::vector<Stmt> body;
    Span span;
};
struct ReturnStmt {
    std::optional<Expr> value;
    Span span;
};
struct IfStmt {
    Expr cond;
    std::vector<Stmt> then_body;
    // Absent without an else branch; present and empty for an empty one.
    std::optional<std::vector<Stmt>> else_body;
    Span span;
};
struct WhileStmt {
    Expr cond;
    std::vector<Stmt> body;
    Span span;
};
struct ForStmt {
    std::string var;
    Expr iterable;
    std::vector<Stmt> body;
    Span span;
};
struct ImportStmt {
    std::string path;
    std::string alias;
    Span span;
};
struct StructDefStmt {
    bool is_pub = false;
    bool is_packed = false;
    Repr repr = Repr::Quarn;
    std::string name;
    std::vector<std::string> generic_params;
    std::vector<StructField> fields;
    Span span;
};
struct EnumDefStmt {
    bool is_pub = false;
    std::string name;
    std::vector<std::string> generic_params;
    std::vector<EnumVariant> variants;
    Span span;
};
struct MatchStmt {
    MatchMode mode = MatchMode::Move;
    Expr value;
    std::vector<MatchArm> arms;
    Span span;
};
struct DeferStmt {
    std::vector<Capture> captures;
    std::vector<Stmt> body;
    Span span;
};
struct BreakStmt {
    Span span;
};
struct ContinueStmt {
    Span span;
};
struct ConstStmt {
    bool is_pub = false;
    std::string name;
    TypeAnnotation ty;
    Expr value;
    Span span;
};
struct StaticStmt {
    bool is_pub = false;
    bool is_mut = false;
    std::string name;
    TypeAnnotation ty;
    std::optional<Expr> value;  // absent for a static without initialiser
    Span span;
};
// An expression evaluated for its effect; its position is the expression's.
struct ExprStmt {
    Expr expr;
};

enum class StmtKind : std::uint8_t {
    Comptime, Let, Assign, Store, FnDef, Return, If, While, For, Import, StructDef, EnumDef,
    Match, Defer, Break, Continue, Const, Static, Expr,
};

struct Stmt {
    using Node = std::variant<ComptimeStmt, LetStmt, AssignStmt, StoreStmt, FnDefStmt, ReturnStmt,
                              IfStmt, WhileStmt, ForStmt, ImportStmt, StructDefStmt, EnumDefStmt,
                              MatchStmt, DeferStmt, BreakStmt, ContinueStmt, ConstStmt,
                              StaticStmt, ExprStmt>;
    Node node;

    Stmt() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    Stmt(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    StmtKind kind() const { return static_cast<StmtKind>(node.index()); }

    // The statement's own position; for an expression statement, that of its expression.
    Span span() const;
};

// The root of one parsed source text.
struct Program {
    std::vector<Stmt> stmts;
};

inline Span Stmt::span() const {
    if (const auto* e = std::get_if<ExprStmt>(&node)) {
        return e->expr.span();
    }
    return std::visit(
        [](const auto& s) -> Span {
            if constexpr (requires { s.span; }) {
                return s.span;
            } else {
                return Span{};
            }
        },
        node);
}

// The deep copy. Copy construction already copies deeply; this names the intent at call sites.
template <class T>
T clone(const T& value) {
    return value;
}

static_assert(std::variant_size_v<Stmt::Node> == 19);
static_assert(std::variant_size_v<Expr::Node> == 24);
static_assert(std::variant_size_v<TypeAnnotation::Node> == 31);
static_assert(static_cast<std::size_t>(StmtKind::Expr) == 18);
static_assert(static_cast<std::size_t>(ExprKind::Bitcast) == 23);
static_assert(static_cast<std::size_t>(TypeKind::Inferred) == 30);

}  // namespace quarn_ast
