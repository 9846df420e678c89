// Hand-built executable programs for the tree interpreter's tests: a small fixed type table and
// short constructors for expressions and statements, so that a test reads like the program it
// runs. Every expression gets a distinct position (line = a running number), so that tests can
// tell which expression an error names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/session.hpp"

namespace quarn_test::hir {

namespace ex = quarn_hir::executable;
using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_hir::CanonicalType;
using quarn_hir::FieldId;
using quarn_hir::OwnershipAction;
using quarn_hir::SymbolId;
using quarn_hir::TypeId;
using quarn_hir::VariantId;
using ex::HirExpr;
using ex::HirExprKind;
using ex::HirStatement;
using ex::LocalId;

// The type table of every fixture.
inline constexpr TypeId kUnit{0};
// Each id is the position of its entry in the types list of fixture_program, so kU8 (6) has to
// stay the seventh entry there. A type inserted in the middle of that list shifts the later
// entries and makes these constants name the wrong ones.
inline constexpr TypeId kInt{1};     // the plain `int` type
inline constexpr TypeId kBool{2};
inline constexpr TypeId kStr{3};
inline constexpr TypeId kIntList{4};
inline constexpr TypeId kResult{5};  // enum kResultSymbol: ok = variant 0, err = variant 1
inline constexpr TypeId kU8{6};
inline constexpr TypeId kPtrU8{7};
inline constexpr TypeId kSliceU8{8};
// Functions and globals get their symbols from plain numbers that a test picks, and those are
// SymbolId values too, so 900 is best left to the enum.
inline constexpr SymbolId kResultSymbol{900};
inline constexpr VariantId kOk{0};
inline constexpr VariantId kErr{1};

inline quarn_hir::HirProgram fixture_program() {
    quarn_hir::HirProgram program;
    program.layout = quarn_hir::kHostedDataLayout;
    // The order here is what gives the constants above their meaning. Entries refer to one another
    // by the same ids: the list names kInt, and the pointer and the slice name kU8.
    program.types = {
        CanonicalType::Unit{},
        CanonicalType::Integer{quarn_hir::IntegerType::LegacyInt},
        CanonicalType::Bool{},
        CanonicalType::LegacyStr{},
        CanonicalType::LegacyList{kInt},
        CanonicalType::Enum{kResultSymbol, {}},
        CanonicalType::Integer{quarn_hir::IntegerType::U8},
        CanonicalType::Pointer{true, kU8},
        CanonicalType::Slice{true, kU8},
    };
    quarn_hir::TypeDef result;
    result.symbol = kResultSymbol;
    result.name = "Result";
    quarn_hir::EnumDefKind variants;
    // The numbers 0 and 1 repeat the variant ids. variant() below passes id.value next to the id,
    // so it relies on the two staying equal.
    variants.variants.push_back(quarn_hir::VariantDef{kOk, "ok", {}, 0, {}});
    variants.variants.push_back(quarn_hir::VariantDef{kErr, "err", {}, 1, {}});
    result.kind = variants;
    program.type_defs.push_back(std::move(result));
    return program;
}

// Positions: each made expression takes the next line number, from 100 on.
inline std::uint64_t& next_line() {
    // One counter serves the whole test binary, and it is not reset between tests. The lines a
    // test gets therefore depend on which tests ran before it; compare an error with the span of
    // the built expression, not with a fixed number.
    static std::uint64_t line = 100;
    return line;
}
inline Span here() { return Span{++next_line(), 7}; }

// Operands are built as arguments before this body runs, so a parent has a higher line than its
// children. Which of two operands written inline gets the lower line is not fixed, because C++
// leaves the evaluation order of function arguments open.
inline HirExpr expr(HirExprKind kind, TypeId ty = kInt, OwnershipAction ownership = OwnershipAction::Copy) {
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = ty;
    e.ownership = ownership;
    e.span = here();
    return e;
}

inline HirExpr unit() { return expr(HirExprKind::Unit{}, kUnit); }
inline HirExpr lit(std::int64_t value) { return expr(HirExprKind::Int{value}); }
inline HirExpr boolean(bool value) { return expr(HirExprKind::Bool{value}, kBool); }
inline HirExpr text(std::string value) { return expr(HirExprKind::String{std::move(value)}, kStr); }
// The ownership comes before the type here and in read(), so a local that is moved out and is not
// an int needs both arguments.
inline HirExpr local(std::uint32_t id, OwnershipAction ownership = OwnershipAction::Copy, TypeId ty = kInt) {
    return expr(HirExprKind::Local{LocalId{id}}, ty, ownership);
}
inline HirExpr global(std::uint32_t symbol, TypeId ty = kInt) {
    return expr(HirExprKind::Global{SymbolId{symbol}}, ty);
}
// The type is not derived from the operator: a comparison is typed kInt unless the caller passes
// kBool.
inline HirExpr binary(BinOp op, HirExpr lhs, HirExpr rhs, TypeId ty = kInt) {
    return expr(HirExprKind::Binary{op, std::move(lhs), std::move(rhs)}, ty);
}
inline HirExpr list(std::vector<HirExpr> elements) {
    return expr(HirExprKind::List{std::move(elements)}, kIntList);
}
// The callee is given by its symbol alone, the number that function() was called with; the
// remaining fields keep their defaults.
inline HirExpr call(std::uint32_t symbol, std::vector<HirExpr> args = {}, TypeId ty = kInt) {
    return expr(HirExprKind::Call{{}, SymbolId{symbol}, std::move(args), {}}, ty);
}
// The callee is itself an expression, such as a closure or a local that holds one. The result type
// is fixed to kInt.
inline HirExpr call_indirect(HirExpr callee, std::vector<HirExpr> args = {}) {
    return expr(HirExprKind::CallIndirect{std::move(callee), std::move(args), {}});
}
// The default type is kUnit, unlike the other builders with a type parameter, which default to
// kInt.
inline HirExpr host(ex::HostCapabilityId id, std::vector<HirExpr> args = {}, TypeId ty = kUnit) {
    return expr(HirExprKind::HostCall{id, std::move(args)}, ty);
}
inline HirExpr print(std::vector<HirExpr> args) { return host(ex::HostCapabilityId::Print, std::move(args)); }
inline HirExpr length(HirExpr operand) { return expr(HirExprKind::Length{std::move(operand)}); }
inline HirExpr variant(VariantId id, std::vector<HirExpr> payloads = {}) {
    return expr(HirExprKind::Variant{std::move(payloads), kResultSymbol, id, id.value}, kResult);
}

// Places are marked mutable whether they are read, borrowed or assigned, so one builder serves
// read(), borrow() and assign(). The place draws its own line, apart from the expression that
// wraps it.
inline ex::HirPlace place_of_local(std::uint32_t id, std::vector<ex::HirProjection> projections = {}) {
    ex::HirPlace place;
    place.base = ex::HirPlaceBase::Local{LocalId{id}};
    place.projections = std::move(projections);
    place.span = here();
    place.is_mutable = true;
    return place;
}
inline ex::HirPlace place_of_expr(HirExpr base, std::vector<ex::HirProjection> projections = {}) {
    ex::HirPlace place;
    place.base = ex::HirPlaceBase::Expr{std::move(base)};
    place.projections = std::move(projections);
    place.span = here();
    place.is_mutable = true;
    return place;
}
inline ex::HirProjection index_step(HirExpr index, std::uint32_t stride = 1) {
    return ex::HirProjection::Index{std::move(index), kInt, stride};
}
// The field id and the offset are independent: field_step(1) selects field 1 but leaves its offset
// at 0.
inline ex::HirProjection field_step(std::uint32_t field, std::uint32_t offset = 0) {
    return ex::HirProjection::Field{FieldId{field}, kInt, kInt, offset};
}
inline HirExpr read(ex::HirPlace place, OwnershipAction ownership = OwnershipAction::Copy, TypeId ty = kInt) {
    return expr(HirExprKind::Read{std::move(place)}, ty, ownership);
}
inline HirExpr borrow(ex::HirPlace place) { return expr(HirExprKind::Borrow{std::move(place), false}, kInt); }

inline ex::HirLocal local_decl(std::uint32_t id, bool parameter = false) {
    ex::HirLocal decl;
    decl.name = "v" + std::to_string(id);
    decl.id = LocalId{id};
    decl.ty = kInt;
    decl.parameter = parameter;
    decl.span = here();
    return decl;
}

// The closure expression and its result are both typed kInt, so the table needs no function type.
// The body names captures and parameters alike by LocalId, so their numbers have to differ.
inline HirExpr closure(std::vector<ex::HirCapture> captures, std::vector<std::uint32_t> params,
                       std::vector<HirStatement> body) {
    HirExprKind::Closure made;
    made.captures = std::move(captures);
    for (std::uint32_t id : params) made.params.push_back(local_decl(id, true));
    made.body = std::move(body);
    made.result = kInt;
    return expr(std::move(made), kInt);
}
inline ex::HirCapture capture(std::uint32_t id, quarn_ast::CaptureMode mode) {
    return ex::HirCapture{here(), LocalId{id}, kInt, mode};
}

// Statements.
inline HirStatement let(std::uint32_t id, HirExpr value) {
    // The value was built before the call, so the statement's line is higher than the line of its
    // value.
    return HirStatement::Let{LocalId{id}, std::move(value), here()};
}
inline HirStatement assign(ex::HirPlace place, HirExpr value) {
    return HirStatement::Assign{std::move(place), std::move(value), std::nullopt, here()};
}
inline HirStatement assign_local(std::uint32_t id, HirExpr value) { return assign(place_of_local(id), std::move(value)); }
// An expression statement has no position of its own; just the expression carries one.
inline HirStatement stmt(HirExpr e) { return HirStatement::Expr{std::move(e)}; }
inline HirStatement ret(HirExpr value, std::vector<ex::HirBlock> cleanups = {}) {
    return HirStatement::Return{std::move(value), std::move(cleanups), here()};
}
// This returns no value at all, which is a different tree from ret(unit()), where a unit
// expression is returned.
inline HirStatement ret_unit() { return HirStatement::Return{std::nullopt, {}, here()}; }
inline HirStatement if_(HirExpr condition, std::vector<HirStatement> then_body,
                        std::optional<std::vector<HirStatement>> else_body = std::nullopt) {
    // A missing else branch (nullopt) stays distinct from an else branch with an empty body.
    return HirStatement::If{std::move(condition), std::move(then_body), std::move(else_body), here()};
}
inline HirStatement while_(HirExpr condition, std::vector<HirStatement> body) {
    return HirStatement::While{std::move(condition), std::move(body), here()};
}
inline HirStatement for_(std::uint32_t item, HirExpr iterable, std::vector<HirStatement> body) {
    return HirStatement::For{local_decl(item), std::move(iterable), std::move(body), here()};
}
inline HirStatement break_() { return HirStatement::Break{{}, here()}; }
inline HirStatement continue_() { return HirStatement::Continue{{}, here()}; }

// A function instance `symbol` with parameters 0..params-1 and `locals` locals in all.
inline ex::ConcreteHirFunction function(std::uint32_t symbol, std::uint32_t params, std::vector<HirStatement> body,
                                        std::uint32_t locals = 0) {
    ex::ConcreteHirFunction made;
    made.symbol = SymbolId{symbol};
    made.name = "f" + std::to_string(symbol);
    for (std::uint32_t i = 0; i < params; ++i) made.params.push_back(local_decl(i, true));
    // The locals repeat the parameters first, so a local's index equals its id. With params = 2
    // and locals = 4 the list is v0 and v1 flagged as parameters, then v2 and v3. Taking the
    // maximum keeps the parameters in the list when locals is left at 0.
    for (std::uint32_t i = 0; i < std::max(params, locals); ++i) made.locals.push_back(local_decl(i, i < params));
    made.body = std::move(body);
    made.result = kInt;
    return made;
}

inline ex::ConcreteHirProject project(std::vector<HirStatement> entry, std::vector<ex::ConcreteHirFunction> functions = {},
                                      std::vector<ex::HirGlobal> globals = {}) {
    ex::ConcreteHirProject made;
    made.program.program = fixture_program();
    for (std::size_t i = 0; i < functions.size(); ++i) {
        // Instance ids are overwritten with the position in the vector, whatever the caller had
        // set; symbols are left as given.
        functions[i].id = ex::FunctionInstanceId{static_cast<std::uint32_t>(i)};
    }
    made.program.functions = std::move(functions);
    made.program.globals = std::move(globals);
    made.program.entry = std::move(entry);
    return made;
}

inline ex::HirGlobal global_decl(std::uint32_t symbol, std::optional<HirExpr> initializer) {
    ex::HirGlobal made;
    made.name = "g" + std::to_string(symbol);
    made.symbol = SymbolId{symbol};
    made.initializer = std::move(initializer);
    made.ty = kInt;
    made.span = here();
    return made;
}

// The printed text of a whole run; a failing run fails the test.
inline std::string output_of(const ex::ConcreteHirProject& program, std::vector<std::string> args = {}) {
    auto result = quarn_interp::concrete::execute_concrete_project_with_args(program, std::move(args));
    if (!result) {
        // ADD_FAILURE records the failure without leaving the test, so an empty string is returned
        // and the caller's own comparison still runs.
        ADD_FAILURE() << "run failed: " << result.error().message << " at " << result.error().line << ":"
                      << result.error().column;
        return {};
    }
    return result->output;
}

// The error of a whole run; a successful run fails the test.
inline quarn_interp::RuntimeError error_of(const ex::ConcreteHirProject& program) {
    auto result = quarn_interp::concrete::execute_concrete_project_with_args(program, {});
    if (result) {
        ADD_FAILURE() << "run succeeded, printing: " << result->output;
        // The default error lets the caller go on to its checks; the test has already been marked
        // as failed.
        return {};
    }
    return result.error();
}

}  // namespace quarn_test::hir
