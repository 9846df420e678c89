// Bytecode compile throughput: a large generated concrete project (state.range(0) functions, each
// with loops, branches, a match, calls, places, a `?` and foldable arithmetic) compiled at level 1
// and at level 0. Items are emitted instructions, so the rate reads as instructions per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn_bytecode/compiler.hpp"

namespace {

using namespace quarn_hir;
using namespace quarn_hir::executable;
using quarn_ast::BinOp;
using quarn_ast::Span;

// These are indexes into the type table that large_project fills, so their values must match the
// order of the entries there.
constexpr std::uint32_t kI64 = 1, kBool = 2, kList = 3;  // type 0 is unit

HirExpr ex(HirExprKind kind, std::uint32_t ty, std::uint64_t line) {
    HirExpr e;
    e.kind = std::move(kind);
    e.ty = TypeId{ty};
    e.span = Span{line, 5};
    return e;
}
HirExpr num(std::int64_t value, std::uint64_t line) { return ex(HirExprKind::Int{value}, kI64, line); }
HirExpr local(std::uint32_t id, std::uint64_t line) { return ex(HirExprKind::Local{LocalId{id}}, kI64, line); }
HirExpr bin(BinOp op, HirExpr a, HirExpr b, std::uint32_t ty, std::uint64_t line) {
    return ex(HirExprKind::Binary{op, std::move(a), std::move(b)}, ty, line);
}

// One function body of about 120 instructions.
std::vector<HirStatement> body_of(std::uint32_t index, std::uint32_t functions) {
    std::uint64_t line = 10 + std::uint64_t{index} * 40;
    std::vector<HirStatement> body;
    // Local 1 is set to 1 + 2 * 3, built from literals alone, so the compiler has arithmetic it
    // can fold. Local 0 is the parameter that large_project declares.
    body.push_back(HirStatement::Let{LocalId{1}, bin(BinOp::Add, num(1, line), bin(BinOp::Mul, num(2, line), num(3, line), kI64, line), kI64, line), Span{line, 1}});
    ++line;
    for (int round = 0; round < 4; ++round, line += 6) {
        std::vector<HirStatement> loop_body;
        // The assignment target is local 1 indexed by local 2, the loop variable that the For
        // statement below declares.
        HirPlace place;
        place.base = HirPlaceBase::Local{LocalId{1}};
        place.projections.push_back(HirProjection::Index{local(2, line), TypeId{kI64}, 8});
        place.span = Span{line, 3};
        loop_body.push_back(HirStatement::Assign{place, bin(BinOp::Add, local(1, line), local(2, line), kI64, line), std::nullopt, Span{line, 1}});
        std::vector<HirExpr> args;
        args.push_back(local(1, line));
        args.push_back(num(round, line));
        // Each function calls the next one and the last wraps round to the first: with 100
        // functions, f99 calls f0. The callee is therefore always a function of the project. The
        // calls form a cycle, which does no harm because the program is compiled and never run.
        loop_body.push_back(HirStatement::Expr{ex(HirExprKind::Call{{}, SymbolId{(index + 1) % functions}, std::move(args), quarn_ast::CallConvention::Quarn}, kI64, line)});
        // Both branches leave the loop body, one by break and one by continue, so a statement
        // added after this one could not be reached.
        loop_body.push_back(HirStatement::If{bin(BinOp::Lt, local(1, line), num(100, line), kBool, line),
                                             {HirStatement::Break{{}, Span{line, 2}}},
                                             std::vector<HirStatement>{HirStatement::Continue{{}, Span{line, 3}}},
                                             Span{line, 1}});
        // The loop runs over an empty list literal. Its body is still compiled, which is what is
        // measured here.
        body.push_back(HirStatement::For{HirLocal{"i", Span{line, 1}, LocalId{2}, TypeId{kI64}, true, false},
                                         ex(HirExprKind::List{}, kList, line), std::move(loop_body), Span{line, 1}});
        HirStatement::Match match;
        match.scrutinee = local(3, line);
        HirMatchArm ok;
        ok.bindings.push_back(HirLocal{"v", Span{line, 2}, LocalId{4}, TypeId{kI64}, true, false});
        ok.body.push_back(HirStatement::Expr{ex(HirExprKind::Try{local(4, line), {}, VariantId{0}, VariantId{1}}, kI64, line)});
        // Only this arm is given a pattern; the second keeps the default one of HirMatchArm.
        ok.pattern = HirVariantPattern{SymbolId{900}, VariantId{0}, 0};
        HirMatchArm other;
        // The body is 9 - 4, a second foldable expression, and its result is discarded.
        other.body.push_back(HirStatement::While{bin(BinOp::Gt, local(1, line), num(0, line), kBool, line),
                                                 {HirStatement::Expr{bin(BinOp::Sub, num(9, line), num(4, line), kI64, line)}},
                                                 Span{line, 1}});
        match.arms.push_back(std::move(ok));
        match.arms.push_back(std::move(other));
        match.span = Span{line, 1};
        body.push_back(std::move(match));
    }
    body.push_back(HirStatement::Return{local(1, line), {}, Span{line, 1}});
    return body;
}

// Builds the project by hand, without lexing, parsing or analysis. Function i uses the same number
// for its symbol, its instance and its name, and the calls made in body_of rely on this: SymbolId
// 5 must be f5.
ConcreteHirProject large_project(std::uint32_t functions) {
    ConcreteHirProject project;
    // The order gives the ids: unit 0, I64 1, Bool 2, list 3. The list entry names its element
    // type by such an id too, so moving an entry means changing the constants above.
    project.program.program.types = {CanonicalType::Unit{}, CanonicalType::Integer{IntegerType::I64},
                                     CanonicalType::Bool{}, CanonicalType::LegacyList{TypeId{kI64}}};
    project.program.program.layout = kHostedDataLayout;
    for (std::uint32_t i = 0; i < functions; ++i) {
        ConcreteHirFunction function;
        function.symbol = SymbolId{i};
        function.name = "f" + std::to_string(i);
        function.id = FunctionInstanceId{i};
        // The parameter takes local 0, and body_of declares 1, 2 and 4, so the ids do not clash.
        function.params.push_back(HirLocal{"a", Span{1, 1}, LocalId{0}, TypeId{kI64}, true, true});
        function.body = body_of(i, functions);
        project.program.functions.push_back(std::move(function));
        project.symbol_names.emplace(SymbolId{i}, "f" + std::to_string(i));
    }
    return project;
}

// The project is built once before the loop, so only the lowering to bytecode and the short count
// after it are timed.
void compile_at(benchmark::State& state, std::uint8_t level) {
    const ConcreteHirProject project = large_project(static_cast<std::uint32_t>(state.range(0)));
    std::size_t instructions = 0;
    for (auto _ : state) {
        auto compiled = quarn_compiler::canonical::lower_concrete_project_to_bytecode_at_level(project, level);
        if (!compiled) {
            state.SkipWithError("compilation failed");
            return;
        }
        // Reset in every iteration, because the total below multiplies by the iteration count. A
        // sum carried over would count earlier iterations again.
        instructions = 0;
        for (const auto& function : compiled->functions) instructions += function.body.instructions.size();
        benchmark::DoNotOptimize(compiled);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * instructions));
    state.counters["instructions"] = static_cast<double>(instructions);
}

void BM_CompileProjectLevel1(benchmark::State& state) { compile_at(state, 1); }
void BM_CompileProjectLevel0(benchmark::State& state) { compile_at(state, 0); }
BENCHMARK(BM_CompileProjectLevel1)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);
// Level 0 runs only at 2000 functions, to be read against the level 1 figure of the same size.
BENCHMARK(BM_CompileProjectLevel0)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
