// The lookups by symbol and by name: every answer of the index, and every candidate list of a
// written type, agrees with a scan of the definitions and of the whole type table, for the
// analyser's matcher and the executable form's alike; the index follows lists that grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/definitions.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/executable/drop_glue.hpp"
#include "tests/common/hir_support.hpp"

namespace {

using namespace quarn_hir;
using quarn_ast::TypeAnnotation;
using CT = CanonicalType;

// Point, PointA and PointB become Point, a.Point and b.Point, as merging names the declarations of
// modules `a` and `b` (HandleA likewise); generic and plain nominal types, drop functions, and
// pointers, borrows, arrays, lists and slices of them.
const char* const kSource = R"(struct Point:
    x: int
struct PointA:
    x: int
struct PointB:
    y: i64
struct Pair[A, B]:
    first: A
    second: B
enum Shape:
    Dot
    Box(Point)
struct Handle:
    fd: int
drop fn close(h: borrow mut Handle):
    return
struct HandleA:
    fd: int
drop fn close_a(h: borrow mut HandleA):
    return
fn take(p: ptr[Point], q: borrow mut Handle, r: array[Point, 3], s: list[Pair[int, Point]], t: slice[u8], u: const_ptr[PointA]) -> int:
    return 0
let pair = Pair[int, bool](first=1, second=true)
let other = Pair[Point, Shape](first=Point(x=1), second=Shape.Dot())
)";

HirProgram analysed() {
    auto result = quarn_test::analyze_source(kSource);
    if (!result) {
        ADD_FAILURE() << quarn_test::analysis_text(result);
        return {};
    }
    for (TypeDef& def : result->type_defs) {
        if (def.name == "PointA") def.name = "a.Point";
        if (def.name == "PointB") def.name = "b.Point";
        if (def.name == "HandleA") def.name = "a.Handle";
    }
    return std::move(*result);
}

TypeAnnotation written(const char* text) {
    // The annotation of `let v: <text> = ...`, parsed as the user writes it.
    auto program = quarn_test::parse_source(std::string("let v: ") + text + " = 0\n");
    if (!program) {
        ADD_FAILURE() << "annotation does not parse: " << text;
        return {};
    }
    const auto* let = std::get_if<quarn_ast::LetStmt>(&program->stmts.front().node);
    if (let == nullptr) {
        ADD_FAILURE() << "no annotation in: " << text;
        return {};
    }
    return let->ty;
}

TEST(DefinitionIndex, AnswersAsAScanWould) {
    const HirProgram program = analysed();
    DefinitionIndex index;
    index.update(program.types, program.type_defs, program.functions);
    EXPECT_EQ(index.types_indexed(), program.types.size());
    for (const TypeDef& def : program.type_defs) {
        SCOPED_TRACE(def.name);
        const auto first = std::ranges::find(program.type_defs, def.symbol, &TypeDef::symbol);
        EXPECT_EQ(index.type_def(def.symbol), static_cast<std::size_t>(first - program.type_defs.begin()));
        const auto named = std::ranges::find(program.type_defs, def.name, &TypeDef::name);
        EXPECT_EQ(index.type_def_named(def.name), static_cast<std::size_t>(named - program.type_defs.begin()));
        // The drop function, the first listed for the symbol.
        const auto drop = std::ranges::find_if(program.functions, [&](const FunctionDef& function) {
            return function.kind == quarn_ast::FunctionKind::Drop && function.drop_target == def.symbol;
        });
        if (drop == program.functions.end()) {
            EXPECT_FALSE(index.drop_function(def.symbol).has_value());
        } else {
            EXPECT_EQ(index.drop_function(def.symbol), static_cast<std::size_t>(drop - program.functions.begin()));
        }
        // The nominal entries, in TypeId order.
        std::vector<TypeId> entries;
        for (std::uint32_t id = 0; id < program.types.size(); ++id) {
            const CT& type = program.types[id];
            const auto* s = type.get_if<CT::Struct>();
            const auto* e = type.get_if<CT::Enum>();
            if ((s != nullptr && s->symbol == def.symbol) || (e != nullptr && e->symbol == def.symbol)) {
                entries.push_back(TypeId{id});
            }
        }
        const auto* indexed = index.nominal_entries(def.symbol);
        EXPECT_EQ(indexed != nullptr ? *indexed : std::vector<TypeId>{}, entries);
    }
    // Written names: exact, merged and unknown.
    for (const char* name : {"Point", "a.Point", "c.Point", "Pair", "x.Pair", "Poin", "Handle", "Nothing"}) {
        SCOPED_TRACE(name);
        std::vector<SymbolId> symbols;
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < program.type_defs.size(); ++i) {
            if (!definition_name_matches(program.type_defs[i].name, name)) continue;
            symbols.push_back(program.type_defs[i].symbol);
            if (!first) first = i;
            EXPECT_TRUE(index.symbol_matches(program.type_defs[i].symbol, name, program.type_defs));
        }
        EXPECT_EQ(index.symbols_matching(name, program.type_defs), symbols);
        EXPECT_EQ(index.type_def_matching(name), first);
        EXPECT_EQ(index.type_defs_matching(name).size(), symbols.size());
    }
}

TEST(DefinitionIndex, FollowsListsThatGrowAndTargetsNamedLate) {
    const HirProgram program = analysed();
    std::vector<CanonicalType> types(program.types.begin(), program.types.begin() + 3);
    std::vector<TypeDef> type_defs(program.type_defs.begin(), program.type_defs.begin() + 2);
    std::vector<FunctionDef> functions = program.functions;
    // The drop functions are listed before the analyser names their targets.
    std::vector<std::optional<SymbolId>> targets;
    for (FunctionDef& function : functions) targets.push_back(std::exchange(function.drop_target, std::nullopt));
    DefinitionIndex index;
    index.update(types, type_defs, functions);
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (!targets[i]) continue;
        functions[i].drop_target = targets[i];
        index.drop_targeted(i, *targets[i]);
    }
    // The rest of the lists arrives, and the same answers as a fresh index come out.
    types = program.types;
    type_defs = program.type_defs;
    index.update(types, type_defs, functions);
    DefinitionIndex fresh;
    fresh.update(program.types, program.type_defs, program.functions);
    for (const TypeDef& def : program.type_defs) {
        EXPECT_EQ(index.type_def(def.symbol), fresh.type_def(def.symbol));
        EXPECT_EQ(index.drop_function(def.symbol), fresh.drop_function(def.symbol));
        const auto* grown = index.nominal_entries(def.symbol);
        const auto* whole = fresh.nominal_entries(def.symbol);
        ASSERT_EQ(grown == nullptr, whole == nullptr);
        if (grown != nullptr) {
            EXPECT_EQ(*grown, *whole);
        }
    }
    // A shorter list is indexed afresh.
    types.resize(2);
    index.update(types, type_defs, functions);
    EXPECT_EQ(index.types_indexed(), 2u);
}

TEST(FindTypeDefBySymbol, SearchesASortedListAndScansAnyOther) {
    const HirProgram program = analysed();
    std::vector<TypeDef> reversed(program.type_defs.rbegin(), program.type_defs.rend());
    for (const TypeDef& def : program.type_defs) {
        const TypeDef* sorted = find_type_def_by_symbol(program.type_defs, def.symbol);
        ASSERT_NE(sorted, nullptr);
        EXPECT_EQ(sorted->name, def.name);
        const TypeDef* any = find_type_def_by_symbol(reversed, def.symbol);
        ASSERT_NE(any, nullptr);
        EXPECT_EQ(any->name, def.name);
    }
    EXPECT_EQ(find_type_def_by_symbol(program.type_defs, SymbolId{100000}), nullptr);
    EXPECT_EQ(find_type_def_by_symbol({}, SymbolId{0}), nullptr);
}

TEST(AnnotationCandidates, HoldEveryMatchOfBothMatchers) {
    HirProgram program = analysed();
    // A few more entries built from the table, as later stages add them.
    {
        Interner interner(std::move(program.types));
        const std::size_t end = interner.size();
        for (std::uint32_t id = 0; id < end; ++id) {
            (void)interner.intern(CT::Borrow{false, TypeId{id}});
            (void)interner.intern(CT::Array{TypeId{id}, 2});
        }
        program.types = interner.take_types();
    }
    const Interner interner(program.types);
    DefinitionIndex index;
    index.update(program.types, program.type_defs, program.functions);
    const LayoutView view{program.types, program.type_defs, program.layout, &interner, &index};
    const executable::DropGlueView glue{program.types, program.type_defs, program.functions, program.layout,
                                        &interner, &index};
    // T is bound to int, so `T` names an entry; `Point` is also a definition's name.
    const auto int_id = interner.find(integer_type(IntegerType::LegacyInt));
    ASSERT_TRUE(int_id.has_value());
    const LayoutBindings bindings{{"T", *int_id}, {"Point", *int_id}};
    const char* const annotations[] = {
        "int", "u8", "bool", "str", "Point", "a.Point", "c.Point", "Pair", "Pair[int, bool]", "Pair[Point, Shape]",
        "Shape", "Handle", "ptr[Point]", "const_ptr[a.Point]", "borrow mut Handle", "borrow Point", "array[Point, 3]",
        "array[int, 2]", "list[Pair[int, Point]]", "slice[u8]", "T", "borrow T", "array[T, 2]", "Nothing",
        "ptr[Nothing]", "fn(int) -> int",
    };
    for (const char* text : annotations) {
        SCOPED_TRACE(text);
        const TypeAnnotation annotation = written(text);
        for (const LayoutBindings& bound : {LayoutBindings{}, bindings}) {
            std::vector<TypeId> layout_matches;
            std::vector<TypeId> glue_matches;
            for (std::uint32_t id = 0; id < program.types.size(); ++id) {
                if (annotation_matches(view, annotation, program.types[id], bound)) layout_matches.push_back(TypeId{id});
                if (executable::annotation_matches(glue, program.types[id], annotation, bound)) {
                    glue_matches.push_back(TypeId{id});
                }
            }
            const auto candidates = annotation_candidates(view, annotation, bound);
            if (!candidates) {
                // Only written function and closure types are left to a scan.
                EXPECT_TRUE(std::holds_alternative<quarn_ast::FunctionType>(annotation.node));
                continue;
            }
            EXPECT_TRUE(std::ranges::is_sorted(*candidates));
            for (const TypeId id : layout_matches) EXPECT_TRUE(std::ranges::binary_search(*candidates, id)) << id.value;
            for (const TypeId id : glue_matches) EXPECT_TRUE(std::ranges::binary_search(*candidates, id)) << id.value;
            // The resolution through the candidates is the scan's first match.
            const auto resolved = resolved_annotation(view, annotation, bound);
            const LayoutView scanning{program.types, program.type_defs, program.layout};
            const auto scanned = resolved_annotation(scanning, annotation, bound);
            ASSERT_EQ(resolved.has_value(), scanned.has_value());
            if (resolved) {
                EXPECT_EQ(*resolved, *scanned);
            }
        }
    }
    // Without an interner, or with an index that does not cover the table, nothing is narrowed.
    const LayoutView plain{program.types, program.type_defs, program.layout};
    EXPECT_FALSE(annotation_candidates(plain, written("Point"), {}).has_value());
    DefinitionIndex partial;
    partial.update(std::span<const CanonicalType>(program.types).first(3), program.type_defs, program.functions);
    const LayoutView stale{program.types, program.type_defs, program.layout, &interner, &partial};
    EXPECT_FALSE(annotation_candidates(stale, written("Point"), {}).has_value());
    // A scalar needs no definitions.
    const auto scalar = annotation_candidates(stale, written("int"), {});
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(*scalar, std::vector<TypeId>{*int_id});
}

}  // namespace
