// Fixtures for the monomorphiser's tests: an analysed program (types, definitions and
// specialisations from real source text) with executable functions built by hand, so that each
// test shows one behaviour on a body of a few statements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_hir/executable/monomorph.hpp"
#include "quarn_hir/executable/project.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_test::mono {

using namespace quarn_hir;
using namespace quarn_hir::executable;
using quarn_ast::Span;
using CT = CanonicalType;

inline Span at(std::uint64_t line, std::uint64_t column) { return Span{line, column}; }

// Positions tell the helpers apart: expressions default to 50:1, places carry 60:1, returns 70:1
// and locals 80:id+1. An expected text with "at 60:1" therefore says that the failure was raised
// at a place, so changing a default breaks those texts.
inline HirExpr make_expr(HirExprKind kind, TypeId type, Span span = at(50, 1)) {
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = type;
    e.span = span;
    return e;
}

inline HirExpr int_lit(std::int64_t value, TypeId type) { return make_expr(HirExprKind::Int{value}, type); }

// The id must be the number that Fixture::function gives the local: parameters from 0 in order,
// then the lets. A local names storage, so the category is set to LValue by hand, which make_expr
// does not do.
inline HirExpr local_expr(std::uint32_t id, TypeId type) {
    HirExpr e = make_expr(HirExprKind::Local{LocalId{id}}, type);
    e.category = ValueCategory::LValue;
    return e;
}

// Type arguments are ids of the fixture's own table and may still be open, as in a call of
// g[ptr[T]] inside f. A plain function takes an empty list.
inline HirExpr call_expr(SymbolId symbol, std::vector<TypeId> type_args, std::vector<HirExpr> args, TypeId result) {
    return make_expr(HirExprKind::Call{std::move(type_args), symbol, std::move(args), quarn_ast::CallConvention::Quarn},
                     result);
}

// `type` becomes the type of the whole place, after its steps. With steps, callers usually pass
// the local's type and then overwrite `ty`: a field b of a Pair starts with Pair's id and ends
// with that of i64.
inline HirPlace local_place(std::uint32_t id, TypeId type, std::vector<HirProjection> steps = {}) {
    HirPlace place;
    place.base = HirPlaceBase::Local{LocalId{id}};
    place.projections = std::move(steps);
    place.span = at(60, 1);
    place.ty = type;
    place.is_mutable = true;
    return place;
}

inline HirStatement ret(std::optional<HirExpr> value) {
    return HirStatement::Return{std::move(value), {}, at(70, 1)};
}

inline HirStatement expr_statement(HirExpr e) { return HirStatement::Expr{std::move(e)}; }

inline HirLocal make_local(std::string name, std::uint32_t id, TypeId type, bool parameter) {
    return HirLocal{std::move(name), at(80, id + 1), LocalId{id}, type, true, parameter};
}

// An analysed program with hand-built executable functions.
class Fixture {
public:
    // A constructor cannot use the fatal assertions, so a source that does not analyse is recorded
    // as a failure and leaves an empty program. The first lookup by name then throws, which ends
    // the test.
    explicit Fixture(std::string_view source, AnalysisSetup setup = {}) {
        auto analysed = analyze_source(source, setup);
        if (!analysed) {
            ADD_FAILURE() << "fixture does not analyse:\n" << analysis_text(analysed);
            return;
        }
        exe.program = std::move(*analysed);
    }

    // The first definition with the name wins. The reference points into `exe.program.functions`,
    // which the helpers of this class do not change, so it survives calls of `type` and
    // `function`.
    const FunctionDef& def(std::string_view name) const {
        for (const FunctionDef& def : exe.program.functions) {
            if (def.name == name) return def;
        }
        throw std::logic_error("fixture has no function " + std::string(name));
    }
    SymbolId symbol(std::string_view name) const { return def(name).symbol; }

    SymbolId type_symbol(std::string_view name) const {
        for (const TypeDef& def : exe.program.type_defs) {
            if (def.name == name) return def.symbol;
        }
        throw std::logic_error("fixture has no type " + std::string(name));
    }

    // The id of a type of the table; one the analysis did not need is appended, as the
    // executable builder does for the types it completes.
    TypeId type(const CanonicalType& type) {
        // Types refer to their parts by TypeId, so a part must be interned before its whole:
        // list[T] is found or made only once T has an id.
        for (std::uint32_t i = 0; i < exe.program.types.size(); ++i) {
            if (exe.program.types[i] == type) return TypeId{i};
        }
        // Appending leaves earlier ids as they were, so a test may keep a TypeId while it adds
        // more types, and may use it in a copy of the fixture.
        exe.program.types.push_back(type);
        return TypeId{static_cast<std::uint32_t>(exe.program.types.size() - 1)};
    }
    TypeId integer(IntegerType kind) { return type(integer_type(kind)); }
    TypeId int_type() { return integer(IntegerType::LegacyInt); }
    TypeId unit() { return type(CT::Unit{}); }
    // The definition's kind decides between the enum and the struct form. The number of arguments
    // is not checked against the definition, so the caller must pass as many as the type declares.
    TypeId nominal(std::string_view name, std::vector<TypeId> args = {}) {
        const SymbolId symbol = type_symbol(name);
        for (const TypeDef& def : exe.program.type_defs) {
            if (def.symbol != symbol) continue;
            if (def.kind.as_enum() != nullptr) return type(CT::Enum{symbol, std::move(args)});
            return type(CT::Struct{symbol, std::move(args)});
        }
        throw std::logic_error("unreachable");
    }
    // Type parameter `index` of the generic function `name`.
    TypeId param(std::string_view name, std::uint32_t index = 0) {
        // The function must be generic, since its `generic` id is dereferenced. The owner is part
        // of the type, so T of `f` and U of `g` are different types although both have index 0.
        return type(CT::GenericParam{*def(name).generic, index});
    }

    // Appends a HirFunction for the analysed definition `name`.
    HirFunction& function(std::string_view name, std::vector<std::pair<std::string, TypeId>> params, TypeId result,
                          std::vector<HirStatement> body, std::vector<std::pair<std::string, TypeId>> lets = {}) {
        const FunctionDef& d = def(name);
        HirFunction f;
        f.name = d.name;
        // One counter runs through parameters and then lets. For parameters x, p, b and lets c,
        // item, y the ids are 0 to 5, and a hand-written body must use these numbers.
        std::uint32_t id = 0;
        for (auto& [param_name, param_type] : params) {
            // A parameter is entered twice, in `params` and in `locals`, with the same id and
            // type. The lets go into `locals` alone.
            f.params.push_back(make_local(param_name, id, param_type, true));
            f.locals.push_back(make_local(param_name, id, param_type, true));
            ++id;
        }
        for (auto& [local_name, local_type] : lets) f.locals.push_back(make_local(local_name, id++, local_type, false));
        f.body = std::move(body);
        // These facts come from the analysed definition, while parameters, result and body are the
        // caller's. A test may therefore give a function another signature than its source text
        // has.
        f.generic = d.generic;
        f.drop_target = d.drop_target;
        f.span = d.span;
        f.symbol = d.symbol;
        f.result = result;
        f.is_public = d.is_public;
        f.kind = d.kind;
        f.convention = d.convention;
        f.declaration_only = d.declaration_only;
        f.interrupt = d.interrupt;
        exe.functions.push_back(std::move(f));
        // The reference lasts until the next function is appended, which may move the vector's
        // elements. Copy the function to keep it longer.
        return exe.functions.back();
    }

    // A failed run gives an empty program beside the recorded failure, so callers assert the
    // number of instances or a found pointer before they look inside.
    ConcreteHirProgram run() const {
        auto result = monomorphize(exe);
        if (!result) {
            ADD_FAILURE() << "monomorphize failed: " << to_string(result.error());
            return {};
        }
        return std::move(*result);
    }

    // The mirror of `run`: success is the test failure here, and the empty text it returns then
    // also differs from the expected message.
    std::string failure() const {
        auto result = monomorphize(exe);
        if (result) {
            ADD_FAILURE() << "monomorphize succeeded";
            return {};
        }
        return to_string(result.error());
    }

    // Open to the tests, which add entry statements, globals and ready-made types directly, and
    // compare the result with it afterwards.
    ExecutableHirProgram exe;
};

// The instances in id order as "name" texts.
inline std::vector<std::string> instance_names(const ConcreteHirProgram& program) {
    std::vector<std::string> names;
    for (const auto& function : program.functions) names.push_back(function.name);
    return names;
}

// The pointer goes into `program`, so the program must outlive it. A missing name gives null,
// which tests use to tell whether a function was reached.
inline const ConcreteHirFunction* find_instance(const ConcreteHirProgram& program, std::string_view name) {
    for (const auto& function : program.functions) {
        if (function.name == name) return &function;
    }
    return nullptr;
}

}  // namespace quarn_test::mono
