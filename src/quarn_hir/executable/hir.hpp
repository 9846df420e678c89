// The executable form of a program: typed, fully resolved expression and statement trees with
// numbered locals, places and explicit cleanup blocks. The executable builder produces these
// records from the checked program, the monomorphiser rewrites them into one body per function
// instance, and the tree interpreter, the bytecode compiler and the native lowering consume them.
//
// Shape (every sum type is a struct holding `node`, a std::variant whose alternative index is the
// variant's fixed number; consumers switch over `tag()` or use `get_if`):
//   HirExpr        kind (HirExprKind, 32 variants) + type, value category, ownership action,
//                  optional allocator and borrow origins, span
//   HirStatement   12 variants
//   HirPlace       base (HirPlaceBase, 3 variants) + projections (HirProjection, 3 variants)
//   HirFormatPart  2 variants
// and the plain records HirLocal, HirCapture, HirBlock, HirMatchArm, HirGlobal, LocalId.
//
// Deferred blocks are the one part written once and reached from many places: a `defer` stands as
// a Defer statement holding its body under a DeferId, and every exit and block end that must run
// it holds a RunDeferred statement naming that id. A body of n nested deferred blocks with one
// exit each is thus n statements, not 2^n copies. The RunDeferred statements of a body follow
// its Defer statement in the order of the walk, within the same function or closure body; in a
// concrete program every DeferId is defined by exactly one Defer statement (deferred_blocks).
//
// Values are deep and owned: a single child is held in a quarn_support::Box, a list in a
// std::vector, and nothing is shared or reference-counted. Copying any record copies its whole
// subtree; destroying it frees the subtree. Equality is structural, field by field (a float
// literal compares by its bits, so a copied NaN equals its original).
//
// Representation choices: an index projection and an expression part of an interpolated string
// hold their expression in a Box, so that the common small variants (field projections, literal
// parts) stay small in their lists. A match arm's pattern is an optional variant pattern; absent
// means the wildcard.
//
// Depth: copying, destroying and comparing recurse once per nesting level. The builder lowers
// trees that came from the parser, whose nesting bound keeps every body far inside the stack.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/intrinsics.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/host_capability.hpp"
#include "support/box.hpp"

namespace quarn_hir::executable {

using quarn_support::Box;

struct HirExpr;
struct HirStatement;
struct HirProjection;
struct HirFormatPart;
struct HirMatchArm;

namespace detail {
template <class T, class Variant>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Locals and captures

// The number of a local variable. Locals are numbered from 0 in the order the builder defines
// them, in one sequence per function (parameters first), one for the global initialisers and one
// for the top-level entry block; closure parameters and locals of nested blocks take numbers from
// the enclosing sequence. Executors index their frames by it.
struct LocalId {
    std::uint32_t value = 0;
    friend bool operator==(const LocalId&, const LocalId&) = default;
    friend auto operator<=>(const LocalId&, const LocalId&) = default;
};

// One local variable or parameter. `mutable` in the debug text is `is_mutable` here.
struct HirLocal {
    std::string name;
    quarn_ast::Span span;  // the defining occurrence
    LocalId id;
    TypeId ty;
    // True for every local the builder defines; a consumer that turns a capture into a local of a
    // closure's frame sets it only for a BorrowMut capture.
    bool is_mutable = true;
    // Function and closure parameters; false for `let` locals, `for` items and match bindings.
    bool parameter = false;
    friend bool operator==(const HirLocal&, const HirLocal&) = default;
};

// A local captured by a closure or a `defer` block.
struct HirCapture {
    quarn_ast::Span span;
    LocalId local;  // the captured local in the enclosing scope
    TypeId ty;
    quarn_ast::CaptureMode mode = quarn_ast::CaptureMode::Borrow;
    friend bool operator==(const HirCapture&, const HirCapture&) = default;
};

// ---------------------------------------------------------------------------------------------
// Places

// Where a place starts: a local, a global, or the value of an expression (the pointer operand of
// a dereference, or the indexed value of an index into a legacy string or through a pointer).
struct HirPlaceBase {
    struct Local {
        LocalId local;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Global {
        SymbolId symbol;
        friend bool operator==(const Global&, const Global&) = default;
    };
    struct Expr {
        Box<HirExpr> expr;
        friend bool operator==(const Expr&, const Expr&) = default;
    };

    enum class Tag : std::uint8_t { Local, Global, Expr };

    using Node = std::variant<Local, Global, Expr>;
    Node node;

    HirPlaceBase() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    HirPlaceBase(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const HirPlaceBase&, const HirPlaceBase&) = default;
};

// A memory location that can be read, borrowed, assigned or dropped: a base with projections
// applied in order from the base outwards. `mutable` in the debug text is `is_mutable` here.
struct HirPlace {
    HirPlaceBase base;
    std::vector<HirProjection> projections;
    quarn_ast::Span span;  // the place expression
    TypeId ty;             // the designated value, after all projections
    // True when the place may be written: always for a local and for a dereference, the global's
    // own flag for a global, the pointer's mutability for an element reached through a pointer,
    // false for a byte of a legacy string; field and index steps keep their place's flag.
    bool is_mutable = false;
    friend bool operator==(const HirPlace&, const HirPlace&) = default;
};

// A cleanup block: the drop of an owned local, or a deferred block.
struct HirBlock {
    std::vector<HirStatement> statements;
    friend bool operator==(const HirBlock&, const HirBlock&) = default;
};

// ---------------------------------------------------------------------------------------------
// Expressions

// The 32 kinds of expression with their payloads. The number of each variant (its `Tag`) is its
// identity for every consumer. Fields written `mutable` and `class` in the debug text are
// `is_mutable` and `interrupt_class` here.
struct HirExprKind {
    // 0: the unit value.
    struct Unit {
        friend bool operator==(const Unit&, const Unit&) = default;
    };
    // 1: an integer literal (a negated literal is folded into one).
    struct Int {
        std::int64_t value = 0;
        friend bool operator==(const Int&, const Int&) = default;
    };
    // 2: size_of (align false) or align_of (align true) of a type.
    struct Layout {
        TypeId ty;
        bool align = false;
        friend bool operator==(const Layout&, const Layout&) = default;
    };
    // 3: the built-in `len` of a bounded value.
    struct Length {
        Box<HirExpr> operand;
        friend bool operator==(const Length&, const Length&) = default;
    };
    // 4: a floating-point literal; compared by its bits.
    struct Float {
        double value = 0.0;
        friend bool operator==(const Float& a, const Float& b) {
            return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
        }
    };
    // 5
    struct Bool {
        bool value = false;
        friend bool operator==(const Bool&, const Bool&) = default;
    };
    // 6: a string literal.
    struct String {
        std::string text;
        friend bool operator==(const String&, const String&) = default;
    };
    // 7: a byte-string literal.
    struct Bytes {
        std::vector<std::uint8_t> bytes;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    // 8: `null`.
    struct Null {
        friend bool operator==(const Null&, const Null&) = default;
    };
    // 9: a local read by name.
    struct Local {
        LocalId local;
        friend bool operator==(const Local&, const Local&) = default;
    };
    // 10: a global variable read by name.
    struct Global {
        SymbolId symbol;
        friend bool operator==(const Global&, const Global&) = default;
    };
    // 11: a use of a constant global: its initialiser lowered again at the place of use.
    struct Constant {
        Box<HirExpr> value;
        SymbolId symbol;
        friend bool operator==(const Constant&, const Constant&) = default;
    };
    // 12: a function used as a value.
    struct Function {
        std::vector<TypeId> type_args;
        SymbolId symbol;
        friend bool operator==(const Function&, const Function&) = default;
    };
    // 13: a list literal.
    struct List {
        std::vector<HirExpr> elements;
        friend bool operator==(const List&, const List&) = default;
    };
    // 14
    struct Binary {
        quarn_ast::BinOp op = quarn_ast::BinOp::Add;
        Box<HirExpr> lhs;
        Box<HirExpr> rhs;
        friend bool operator==(const Binary&, const Binary&) = default;
    };
    // 15: Neg, Not or BitNot (address-of and dereference become places).
    struct Unary {
        quarn_ast::UnaryOp op = quarn_ast::UnaryOp::Neg;
        Box<HirExpr> operand;
        friend bool operator==(const Unary&, const Unary&) = default;
    };
    // 16: a numeric conversion to `ty`.
    struct Cast {
        Box<HirExpr> operand;
        TypeId ty;
        friend bool operator==(const Cast&, const Cast&) = default;
    };
    // 17: the same bits reinterpreted as `ty`.
    struct Bitcast {
        Box<HirExpr> operand;
        TypeId ty;
        friend bool operator==(const Bitcast&, const Bitcast&) = default;
    };
    // 18: a direct call of a named function.
    struct Call {
        std::vector<TypeId> type_args;
        SymbolId symbol;
        std::vector<HirExpr> args;
        quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // 19: a call of a callable value (closure or function value).
    struct CallIndirect {
        Box<HirExpr> callee;
        std::vector<HirExpr> args;
        quarn_ast::CallConvention convention = quarn_ast::CallConvention::Quarn;
        friend bool operator==(const CallIndirect&, const CallIndirect&) = default;
    };
    // 20: an intrinsic call.
    struct Intrinsic {
        HirIntrinsic intrinsic;
        std::vector<HirExpr> args;
        friend bool operator==(const Intrinsic&, const Intrinsic&) = default;
    };
    // 21: a call of a standard host function (a plain call of `print` is Print).
    struct HostCall {
        HostCapabilityId capability;
        std::vector<HirExpr> args;
        friend bool operator==(const HostCall&, const HostCall&) = default;
    };
    // 22: an interpolated string.
    struct Format {
        std::vector<HirFormatPart> parts;
        friend bool operator==(const Format&, const Format&) = default;
    };
    // 23: the address of an interrupt handler, with the class and vector that analysis resolved.
    struct InterruptAddress {
        std::vector<TypeId> type_args;
        SymbolId symbol;
        quarn_ast::InterruptClass interrupt_class = quarn_ast::InterruptClass::NoErrorCode;
        std::uint8_t vector = 0;
        friend bool operator==(const InterruptAddress&, const InterruptAddress&) = default;
    };
    // 24: the address of a task function.
    struct TaskAddress {
        std::vector<TypeId> type_args;
        SymbolId symbol;
        friend bool operator==(const TaskAddress&, const TaskAddress&) = default;
    };
    // 25: a struct initialiser; fields in the struct's declaration order.
    struct StructInit {
        std::vector<std::pair<FieldId, HirExpr>> fields;
        SymbolId symbol;
        friend bool operator==(const StructInit&, const StructInit&) = default;
    };
    // 26: construction of an enum value.
    struct Variant {
        std::vector<HirExpr> payloads;
        SymbolId enum_symbol;
        VariantId variant;
        std::uint32_t discriminant = 0;
        friend bool operator==(const Variant&, const Variant&) = default;
    };
    // 27: a read of a place reached by field access, indexing or dereference.
    struct Read {
        HirPlace place;
        friend bool operator==(const Read&, const Read&) = default;
    };
    // 28: a borrow of a place (address-of is a mutable borrow).
    struct Borrow {
        HirPlace place;
        bool is_mutable = false;
        friend bool operator==(const Borrow&, const Borrow&) = default;
    };
    // 29: `?` on a Result: the payload when the operand holds `ok`; otherwise the cleanup blocks
    // run (in list order) and the function returns the operand.
    struct Try {
        Box<HirExpr> operand;
        std::vector<HirBlock> cleanups;
        VariantId ok;
        VariantId err;
        friend bool operator==(const Try&, const Try&) = default;
    };
    // 30: an explicit drop of a place (whose type is the dropped type) with its glue; the glue is
    // empty only while the dropped type is still open. `block_end` marks the release of a closure
    // local that its block's end (or an exit through the block) puts down, rather than a `drop`
    // written in the program: the local itself ends there.
    struct Drop {
        HirPlace place;
        std::vector<HirStatement> glue;
        bool block_end = false;
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    // 31: closure creation; ids are dense over the whole program, in lowering order.
    struct Closure {
        ClosureId id;
        std::vector<HirCapture> captures;
        std::vector<HirLocal> params;
        std::vector<HirStatement> body;
        TypeId result;
        // The drops of the values the closure owns (its `move` captures of types with a drop),
        // run over the captured locals when the closure itself is dropped.
        std::vector<HirStatement> drops;
        friend bool operator==(const Closure&, const Closure&) = default;
    };

    enum class Tag : std::uint8_t {
        Unit, Int, Layout, Length, Float, Bool, String, Bytes, Null, Local, Global, Constant,
        Function, List, Binary, Unary, Cast, Bitcast, Call, CallIndirect, Intrinsic, HostCall,
        Format, InterruptAddress, TaskAddress, StructInit, Variant, Read, Borrow, Try, Drop,
        Closure,
    };

    using Node = std::variant<Unit, Int, Layout, Length, Float, Bool, String, Bytes, Null, Local,
                              Global, Constant, Function, List, Binary, Unary, Cast, Bitcast,
                              Call, CallIndirect, Intrinsic, HostCall, Format, InterruptAddress,
                              TaskAddress, StructInit, Variant, Read, Borrow, Try, Drop, Closure>;
    Node node;

    HirExprKind() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    HirExprKind(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(node);
    }

    friend bool operator==(const HirExprKind&, const HirExprKind&) = default;
};

// One typed expression. For an expression that stands in the source, the type, category,
// ownership action and origins come from the analyser's fact at its position and the span is
// the syntax tree's; a synthesised expression has no origins.
struct HirExpr {
    HirExprKind kind;
    TypeId ty;
    ValueCategory category = ValueCategory::RValue;
    // How the value is taken where it is used; the executors read it when they read a place.
    OwnershipAction ownership = OwnershipAction::Copy;
    std::optional<AllocatorOriginId> allocator_origin;
    std::optional<BorrowOriginId> borrow_origin;
    quarn_ast::Span span;

    HirExprKind::Tag tag() const { return kind.tag(); }

    // Deep copies of a list of expressions (the copy constructor does the same; this names the
    // intent at call sites).
    static std::vector<HirExpr> to_vec(const std::vector<HirExpr>& expressions);

    friend bool operator==(const HirExpr&, const HirExpr&) = default;
};

// One step of a place.
struct HirProjection {
    // 0: a struct field. `owner` is the type the step applies to (the struct, or a pointer or
    // borrow to it when the field is reached through one); `offset` is the field's byte offset.
    struct Field {
        FieldId field;
        TypeId owner;
        TypeId ty;
        std::uint32_t offset = 0;
        friend bool operator==(const Field&, const Field&) = default;
    };
    // 1: payload value `index` of the active variant `variant`; `offset` is its byte offset in
    // the enum's layout. Only concrete drop glue makes these.
    struct EnumPayload {
        VariantId variant;
        std::uint32_t index = 0;
        TypeId ty;
        std::uint32_t offset = 0;
        friend bool operator==(const EnumPayload&, const EnumPayload&) = default;
    };
    // 2: an element selected by a run-time index; `stride` is the element size in bytes.
    struct Index {
        Box<HirExpr> index;
        TypeId element;
        std::uint32_t stride = 0;
        friend bool operator==(const Index&, const Index&) = default;
    };

    enum class Tag : std::uint8_t { Field, EnumPayload, Index };

    using Node = std::variant<Field, EnumPayload, Index>;
    Node node;

    HirProjection() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    HirProjection(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    // Deep copies of a list of projections.
    static std::vector<HirProjection> to_vec(const std::vector<HirProjection>& projections);

    friend bool operator==(const HirProjection&, const HirProjection&) = default;
};

// One part of an interpolated string: text copied as it is, or a value shown in its text form.
struct HirFormatPart {
    struct Literal {
        std::string text;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct Expr {
        Box<HirExpr> expr;
        friend bool operator==(const Expr&, const Expr&) = default;
    };

    enum class Tag : std::uint8_t { Literal, Expr };

    using Node = std::variant<Literal, Expr>;
    Node node;

    HirFormatPart() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    HirFormatPart(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    friend bool operator==(const HirFormatPart&, const HirFormatPart&) = default;
};

// ---------------------------------------------------------------------------------------------
// Statements

// The variant an arm matches: the enum, the variant and its discriminant. The bytecode compiler
// matches by VariantId, the native lowering compares the discriminant with the tag in memory.
struct HirVariantPattern {
    SymbolId enum_symbol;
    VariantId variant;
    std::uint32_t discriminant = 0;
    friend bool operator==(const HirVariantPattern&, const HirVariantPattern&) = default;
};

// The number of a deferred block: numbered over the builder's walk, and again over the concrete
// program when monomorphisation has made one body per instance.
struct DeferId {
    std::uint32_t value = 0;
    friend bool operator==(const DeferId&, const DeferId&) = default;
    friend auto operator<=>(const DeferId&, const DeferId&) = default;
};

// The 12 kinds of statement with their payloads; the number of each variant is its `Tag`.
struct HirStatement {
    // 0: binds a new local to the value.
    struct Let {
        LocalId local;
        HirExpr value;
        quarn_ast::Span span;
        friend bool operator==(const Let&, const Let&) = default;
    };
    // 1: evaluates the value, runs the cleanup (the drop of the old value when the target owns
    // one), stores.
    struct Assign {
        HirPlace place;
        HirExpr value;
        std::optional<HirBlock> cleanup;
        quarn_ast::Span span;
        friend bool operator==(const Assign&, const Assign&) = default;
    };
    // 2: an expression evaluated for its effect.
    struct Expr {
        HirExpr expr;
        friend bool operator==(const Expr&, const Expr&) = default;
    };
    // 3: the value (unit when absent), then the cleanup blocks, then the function returns.
    struct Return {
        std::optional<HirExpr> value;
        std::vector<HirBlock> cleanups;
        quarn_ast::Span span;
        friend bool operator==(const Return&, const Return&) = default;
    };
    // 4: a two-way branch on a Bool.
    struct If {
        HirExpr condition;
        std::vector<HirStatement> then_body;
        std::optional<std::vector<HirStatement>> else_body;
        quarn_ast::Span span;
        friend bool operator==(const If&, const If&) = default;
    };
    // 5
    struct While {
        HirExpr condition;
        std::vector<HirStatement> body;
        quarn_ast::Span span;
        friend bool operator==(const While&, const While&) = default;
    };
    // 6: iterates over a legacy list, slice, array or legacy string, binding each element to
    // the item local.
    struct For {
        HirLocal item;
        HirExpr iterable;
        std::vector<HirStatement> body;
        quarn_ast::Span span;
        friend bool operator==(const For&, const For&) = default;
    };
    // 7: branches on the active variant of an enum value. An exhaustive match whose value
    // selects no arm is a run-time error.
    struct Match {
        HirExpr scrutinee;
        std::vector<HirMatchArm> arms;
        quarn_ast::Span span;
        bool exhaustive = false;
        quarn_ast::MatchMode mode = quarn_ast::MatchMode::Move;
        friend bool operator==(const Match&, const Match&) = default;
    };
    // 8: marks a deferred block; it does nothing where it stands (its body runs where a
    // RunDeferred statement with its id stands: in the cleanup blocks and at block ends).
    struct Defer {
        std::vector<HirCapture> captures;
        std::vector<HirStatement> body;
        quarn_ast::Span span;
        DeferId id;
        friend bool operator==(const Defer&, const Defer&) = default;
    };
    // 9: runs the cleanup blocks, then leaves the innermost loop.
    struct Break {
        std::vector<HirBlock> cleanups;
        quarn_ast::Span span;
        friend bool operator==(const Break&, const Break&) = default;
    };
    // 10: runs the cleanup blocks, then continues with the innermost loop's next iteration.
    struct Continue {
        std::vector<HirBlock> cleanups;
        quarn_ast::Span span;
        friend bool operator==(const Continue&, const Continue&) = default;
    };
    // 11: runs the body of the deferred block `id` here (a cleanup block or a block end).
    struct RunDeferred {
        DeferId id;
        quarn_ast::Span span;
        friend bool operator==(const RunDeferred&, const RunDeferred&) = default;
    };

    enum class Tag : std::uint8_t {
        Let, Assign, Expr, Return, If, While, For, Match, Defer, Break, Continue, RunDeferred,
    };

    using Node = std::variant<Let, Assign, Expr, Return, If, While, For, Match, Defer, Break,
                              Continue, RunDeferred>;
    Node node;

    HirStatement() = default;
    template <class T>
        requires detail::is_alternative<std::remove_cvref_t<T>, Node>::value
    HirStatement(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design

    Tag tag() const { return static_cast<Tag>(node.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&node);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&node);
    }

    // The statement's own position; for an expression statement, that of its expression.
    quarn_ast::Span span() const {
        if (const auto* statement = std::get_if<Expr>(&node)) return statement->expr.span;
        return std::visit([](const auto& statement) -> quarn_ast::Span {
            if constexpr (requires { statement.span; }) {
                return statement.span;
            } else {
                return quarn_ast::Span{};
            }
        }, node);
    }

    // Deep copies of a list of statements: what the executors use to copy a function's or a
    // closure's body, and the bytecode compiler to gather the entry statements.
    static std::vector<HirStatement> to_vec(const std::vector<HirStatement>& statements);

    friend bool operator==(const HirStatement&, const HirStatement&) = default;
};

// One arm of a match: the locals bound to the variant's payloads (in payload order), the body,
// and the variant matched (none: the wildcard).
struct HirMatchArm {
    std::vector<HirLocal> bindings;
    std::vector<HirStatement> body;
    std::optional<HirVariantPattern> pattern;
    quarn_ast::Span span;
    friend bool operator==(const HirMatchArm&, const HirMatchArm&) = default;
};

// ---------------------------------------------------------------------------------------------
// Globals

// One global variable; the flags are copied from the analysed definition. `public` and `mutable`
// in the debug text are `is_public` and `is_mutable` here.
struct HirGlobal {
    std::string name;
    std::optional<HirExpr> initializer;  // absent when the definition has none
    quarn_ast::Span span;
    SymbolId symbol;
    TypeId ty;
    bool is_public = false;
    bool is_mutable = false;
    bool constant = false;
    friend bool operator==(const HirGlobal&, const HirGlobal&) = default;
};

// ---------------------------------------------------------------------------------------------
// Names of the variants ("Call", "Return", "EnumPayload"), as the debug text prints them.

std::string_view name(HirExprKind::Tag value);
std::string_view name(HirStatement::Tag value);
std::string_view name(HirPlaceBase::Tag value);
std::string_view name(HirProjection::Tag value);
std::string_view name(HirFormatPart::Tag value);

// Whether the expression's value is new, made by the expression itself: a call's result, a struct
// or variant built, a payload taken by `?`. Left unused by an expression statement, it is dropped.
bool makes_value(const HirExpr& e);

// Whether evaluating the expression again gives the same value and does nothing else: literals,
// locals, arithmetic on them, and reads of places whose bases and indexes are such expressions. A
// store's old value is dropped by naming its place again only when the place is repeatable.
bool is_repeatable(const HirExpr& e);

// ---------------------------------------------------------------------------------------------
// The numbering is every consumer's contract.

static_assert(std::variant_size_v<HirExprKind::Node> == 32);
static_assert(std::variant_size_v<HirStatement::Node> == 12);
static_assert(std::variant_size_v<HirPlaceBase::Node> == 3);
static_assert(std::variant_size_v<HirProjection::Node> == 3);
static_assert(std::variant_size_v<HirFormatPart::Node> == 2);
static_assert(static_cast<int>(HirExprKind::Tag::Closure) == 31);
static_assert(static_cast<int>(HirStatement::Tag::Continue) == 10);
static_assert(static_cast<int>(HirStatement::Tag::RunDeferred) == 11);
static_assert(static_cast<int>(HirPlaceBase::Tag::Expr) == 2);
static_assert(static_cast<int>(HirProjection::Tag::Index) == 2);

}  // namespace quarn_hir::executable
