// Small hand-built concrete projects for the bytecode compiler's tests: a fixed type table,
// expression and statement builders, and the listing of one body as text lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_bytecode/listing.hpp"

namespace quarn_test::bytecode {

using namespace quarn_hir;
using namespace quarn_hir::executable;
using quarn_ast::BinOp;
using quarn_ast::Span;
using quarn_bytecode::LocalKind;
using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_bytecode::canonical::CanonicalInstruction;
using quarn_bytecode::canonical::CanonicalOpcode;
using quarn_bytecode::canonical::CanonicalOperandType;
using Op = CanonicalOpcode;

// The type table every fixture uses; the constants are the TypeIds.
inline constexpr std::uint32_t kUnit = 0, kI64 = 1, kBool = 2, kU8 = 3, kI8 = 4, kInt = 5, kUsize = 6,
                               kFloat = 7, kStr = 8, kList = 9;

// The position in this list is the TypeId, so the order must match the constants above: kList is 9
// because it is the tenth entry. The list type refers to its element type by id in the same way.
inline std::vector<CanonicalType> fixture_types() {
    return {CanonicalType::Unit{},
            CanonicalType::Integer{IntegerType::I64},
            CanonicalType::Bool{},
            CanonicalType::Integer{IntegerType::U8},
            CanonicalType::Integer{IntegerType::I8},
            CanonicalType::Integer{IntegerType::LegacyInt},
            CanonicalType::Integer{IntegerType::Usize},
            CanonicalType::Float{},
            CanonicalType::LegacyStr{},
            CanonicalType::LegacyList{TypeId{kI64}}};
}

inline Span at(std::uint64_t line, std::uint64_t col) { return {line, col}; }

// The type is taken as given and not checked against the kind. Ownership keeps its default, which
// read_local then replaces.
inline HirExpr ex(HirExprKind kind, std::uint32_t ty = kI64, Span span = {2, 1}) {
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = TypeId{ty};
    e.span = span;
    return e;
}

// The value is not cut to the type, so a test can build a literal outside the range of `ty`.
inline HirExpr num(std::int64_t value, std::uint32_t ty = kI64, Span span = {2, 1}) {
    return ex(HirExprKind::Int{value}, ty, span);
}
inline HirExpr boolean(bool value, Span span = {2, 1}) { return ex(HirExprKind::Bool{value}, kBool, span); }
inline HirExpr unit(Span span = {2, 1}) { return ex(HirExprKind::Unit{}, kUnit, span); }

inline HirExpr bin(BinOp op, HirExpr lhs, HirExpr rhs, Span span = {2, 5}) {
    // The type must be read before lhs is moved from on the next line. The result takes the type
    // of the left operand even for a comparison, so bin(BinOp::Lt, num(1), num(2)) is typed kI64,
    // not kBool.
    const std::uint32_t ty = lhs.ty.value;
    return ex(HirExprKind::Binary{op, std::move(lhs), std::move(rhs)}, ty, span);
}

// The expression is typed kI64 whatever type the local was declared with; a test that needs
// another type has to set it on the result.
inline HirExpr read_local(std::uint32_t id, OwnershipAction action = OwnershipAction::Copy, Span span = {2, 1}) {
    HirExpr e = ex(HirExprKind::Local{LocalId{id}}, kI64, span);
    e.ownership = action;
    return e;
}

// The column follows from the id, so locals with different ids have different positions: local 2
// is declared at 1:3.
inline HirLocal local(std::uint32_t id, std::string name = "x", std::uint32_t ty = kI64) {
    return HirLocal{std::move(name), at(1, id + 1), LocalId{id}, TypeId{ty}, true, false};
}

// Names the whole local, as nothing beyond the base is set, and is typed kI64 like read_local.
inline HirPlace local_place(std::uint32_t id, Span span = {3, 3}) {
    HirPlace place;
    place.base = HirPlaceBase::Local{LocalId{id}};
    place.span = span;
    place.ty = TypeId{kI64};
    place.is_mutable = true;
    return place;
}

inline HirStatement expr_stmt(HirExpr e) { return HirStatement::Expr{std::move(e)}; }
// Default positions differ between statement builders (let 4:1, return 6:1, while 7:1, for 8:1,
// match 9:1), which helps to tell which statement a failure text points at. Only break and
// continue share one, 5:1.
inline HirStatement let(std::uint32_t id, HirExpr value, Span span = {4, 1}) {
    return HirStatement::Let{LocalId{id}, std::move(value), span};
}
inline HirStatement break_stmt(Span span = {5, 1}) { return HirStatement::Break{{}, span}; }
inline HirStatement continue_stmt(Span span = {5, 1}) { return HirStatement::Continue{{}, span}; }
inline HirStatement return_stmt(std::optional<HirExpr> value, Span span = {6, 1}) {
    return HirStatement::Return{std::move(value), {}, span};
}
inline HirStatement while_stmt(HirExpr condition, std::vector<HirStatement> body, Span span = {7, 1}) {
    return HirStatement::While{std::move(condition), std::move(body), span};
}
inline HirStatement for_stmt(std::uint32_t item, HirExpr iterable, std::vector<HirStatement> body,
                             Span span = {8, 1}) {
    // The loop variable is declared here, typed kI64, which agrees with the element type of kList.
    // A body reads it through read_local with the same id.
    return HirStatement::For{local(item, "item"), std::move(iterable), std::move(body), span};
}
inline HirMatchArm arm(std::vector<HirStatement> body, std::optional<std::uint32_t> variant = std::nullopt,
                       std::vector<HirLocal> bindings = {}, Span span = {9, 3}) {
    HirMatchArm out;
    out.bindings = std::move(bindings);
    out.body = std::move(body);
    // Without a variant the pattern keeps its default. With one, the same number serves as the
    // variant's id and as the last field of the pattern, under the fixed symbol 40.
    if (variant) out.pattern = HirVariantPattern{SymbolId{40}, VariantId{*variant}, *variant};
    out.span = span;
    return out;
}
inline HirStatement match_stmt(HirExpr scrutinee, std::vector<HirMatchArm> arms, Span span = {9, 1}) {
    HirStatement::Match out;
    out.scrutinee = std::move(scrutinee);
    out.arms = std::move(arms);
    out.span = span;
    return out;
}
inline HirExpr try_expr(HirExpr operand, std::vector<HirBlock> cleanups = {}, Span span = {10, 4}) {
    // The two variants are fixed at 0 and 1 and the result is typed kI64, so the operand has to
    // fit that shape.
    return ex(HirExprKind::Try{std::move(operand), std::move(cleanups), VariantId{0}, VariantId{1}}, kI64, span);
}

// A project with the fixture type table and the given entry statements.
inline ConcreteHirProject project_with(std::vector<HirStatement> entry = {}) {
    // The function list starts empty, so the first add_function call gets instance id 0. The
    // hosted layout set here decides the width of usize in the compiled code.
    ConcreteHirProject project;
    project.program.program.types = fixture_types();
    project.program.program.layout = kHostedDataLayout;
    project.program.entry = std::move(entry);
    return project;
}

// Adds a function instance (its id is its position) with `body`.
inline ConcreteHirFunction& add_function(ConcreteHirProject& project, std::uint32_t symbol,
                                         std::vector<HirStatement> body, std::vector<HirLocal> params = {},
                                         std::vector<HirLocal> locals = {}, std::vector<TypeId> type_args = {}) {
    ConcreteHirFunction function;
    function.symbol = SymbolId{symbol};
    function.type_args = std::move(type_args);
    function.name = "f" + std::to_string(symbol);
    function.params = std::move(params);
    function.locals = std::move(locals);
    function.body = std::move(body);
    // The size is read before the push_back, which makes the id equal to the index the function is
    // about to get. Adding functions in any other way could break that match.
    function.id = FunctionInstanceId{static_cast<std::uint32_t>(project.program.functions.size())};
    function.span = at(20, 1);
    project.program.functions.push_back(std::move(function));
    // The reference points into the vector, so a later add_function may reallocate and leave it
    // dangling. Finish changing one function before adding the next.
    return project.program.functions.back();
}

// A failed compilation is recorded as a test failure with its error text, and an empty project is
// returned so that the test goes on. Looking up a body with at(0) in that empty project then
// throws instead of reading out of range.
inline CanonicalBytecodeProject compile(const ConcreteHirProject& project, std::uint8_t level = 1) {
    auto compiled = quarn_compiler::canonical::lower_concrete_project_to_bytecode_at_level(project, level);
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : quarn_hir::to_string(compiled.error()));
    return compiled ? std::move(*compiled) : CanonicalBytecodeProject{};
}

// The failure text ("CODE at L:C: message") of compiling `project`, or "compiled".
inline std::string failure_of(const ConcreteHirProject& project) {
    auto compiled = quarn_compiler::canonical::lower_concrete_project_to_bytecode(project);
    return compiled ? std::string("compiled") : quarn_hir::to_string(compiled.error());
}

// The instruction lines of one body ("0000 CONST_I64 5"), without the header.
inline std::vector<std::string> lines_of(const CanonicalBytecodeBody& body,
                                         const quarn_bytecode::canonical::SymbolNames& names = {}) {
    std::string text;
    quarn_bytecode::canonical::disassemble_body(names, "body", body, text);
    std::vector<std::string> lines;
    std::size_t start = text.find('\n') + 1;  // past the header
    // The loop needs a line break after each line, the last one included: end + 1 then steps over
    // it until start reaches the end of the text. The line break itself is not part of the stored
    // line.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace quarn_test::bytecode
