// Closed and open types of a type table.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/open_types.hpp"

using namespace quarn_hir;
using quarn_hir::executable::concrete_type_is_open;

namespace {

using C = CanonicalType;

// A program whose table is built through the interner, as analysis builds it: Unit first, then
// the types below. Symbol 0 is the prelude's Option.
struct Table {
    Interner interner;
    TypeId unit = interner.intern(C::Unit{});
    TypeId int_type = interner.intern(integer_type(IntegerType::LegacyInt));
    TypeId param = interner.intern(C::GenericParam{GenericDefId{0}, 0});
    TypeId other_param = interner.intern(C::GenericParam{GenericDefId{2}, 1});

    TypeId add(C type) { return interner.intern(std::move(type)); }

    HirProgram program() const {
        HirProgram program;
        program.types = interner.types();
        return program;
    }
};

struct OpenCase {
    std::string name;
    bool open;
};

TEST(ConcreteTypeIsOpen, ByTypeStructure) {
    Table t;
    std::vector<std::pair<TypeId, OpenCase>> cases;
    const auto add = [&](C type, std::string name, bool open) {
        cases.push_back({t.add(std::move(type)), {std::move(name), open}});
    };
    cases.push_back({t.param, {"T", true}});
    cases.push_back({t.unit, {"unit", false}});
    cases.push_back({t.int_type, {"int", false}});
    add(C::Float{}, "float", false);
    add(C::LegacyStr{}, "str", false);
    add(C::StringView{}, "string view", false);
    add(C::Pointer{true, t.param}, "ptr[T]", true);
    add(C::Pointer{false, t.int_type}, "const_ptr[int]", false);
    add(C::Enum{SymbolId{0}, {t.param}}, "Option[T]", true);
    add(C::Enum{SymbolId{0}, {t.int_type}}, "Option[int]", false);
    add(C::Struct{SymbolId{5}, {t.int_type, t.other_param}}, "Pair[int, U]", true);
    add(C::Struct{SymbolId{5}, {}}, "Plain", false);
    add(C::Function{quarn_ast::CallConvention::Quarn, {t.param}, t.int_type}, "fn(T) -> int",
        true);
    add(C::Function{quarn_ast::CallConvention::C, {t.int_type}, t.param}, "fn(int) -> T", true);
    add(C::Function{quarn_ast::CallConvention::Quarn, {}, t.unit}, "fn()", false);
    add(C::ClosureShape{{t.int_type}, t.int_type}, "closure(int) -> int", false);
    add(C::ClosureShape{{t.int_type, t.param}, t.unit}, "closure(int, T)", true);
    add(C::Array{t.int_type, 4}, "array[int, 4]", false);
    add(C::Array{t.param, 0}, "array[T, 0]", true);
    add(C::Slice{true, t.param}, "mut_slice[T]", true);
    add(C::LegacyList{t.int_type}, "list[int]", false);
    const TypeId borrow_list = t.add(C::LegacyList{t.param});
    add(C::Borrow{false, borrow_list}, "borrow list[T]", true);
    // Open only deep inside: ptr[ptr[ptr[Option[T]]]].
    TypeId nested = t.add(C::Enum{SymbolId{0}, {t.param}});
    for (int i = 0; i < 3; ++i) nested = t.add(C::Pointer{true, nested});
    cases.push_back({nested, {"ptr[ptr[ptr[Option[T]]]]", true}});

    const HirProgram program = t.program();
    for (const auto& [type, expected] : cases) {
        std::set<TypeId> visiting;
        EXPECT_EQ(concrete_type_is_open(program, type, visiting), expected.open) << expected.name;
        EXPECT_TRUE(visiting.empty()) << expected.name;
        EXPECT_EQ(concrete_type_is_open(program, type), expected.open) << expected.name;
    }
}

// The visiting set is the caller's path: a type on it counts as closed, and the set is handed
// back unchanged.
TEST(ConcreteTypeIsOpen, TypesOnTheCallersPathCountAsClosed) {
    Table t;
    const TypeId list_of_param = t.add(C::LegacyList{t.param});
    const TypeId pair = t.add(C::Struct{SymbolId{5}, {t.int_type, list_of_param}});
    const HirProgram program = t.program();

    std::set<TypeId> visiting = {list_of_param, TypeId{1000}};
    const std::set<TypeId> before = visiting;
    EXPECT_FALSE(concrete_type_is_open(program, pair, visiting));
    EXPECT_EQ(visiting, before);
    EXPECT_FALSE(concrete_type_is_open(program, list_of_param, visiting));

    visiting = {t.param};
    EXPECT_FALSE(concrete_type_is_open(program, t.param, visiting));
    EXPECT_FALSE(concrete_type_is_open(program, pair, visiting));
    EXPECT_EQ(visiting, std::set<TypeId>{t.param});

    EXPECT_TRUE(concrete_type_is_open(program, pair));
}

// A table whose entries refer to each other (only a hand-built one can) still gets an answer:
// a struct that contains itself through a type argument is closed on the repeat.
TEST(ConcreteTypeIsOpen, TypesThatReferToThemselvesEndTheQuestion) {
    HirProgram program;
    program.types = {
        C::Unit{},
        C::Struct{SymbolId{3}, {TypeId{2}}},               // 1: S[ptr[S[...]]]
        C::Pointer{true, TypeId{1}},                       // 2
        C::GenericParam{GenericDefId{0}, 0},               // 3
        C::Struct{SymbolId{4}, {TypeId{4}, TypeId{5}}},    // 4: itself and a list of T
        C::LegacyList{TypeId{3}},                          // 5
    };
    EXPECT_FALSE(concrete_type_is_open(program, TypeId{1}));
    EXPECT_FALSE(concrete_type_is_open(program, TypeId{2}));
    EXPECT_TRUE(concrete_type_is_open(program, TypeId{4}));
}

// A type that repeats its parts at every level (fn(A, A) -> A, A = fn(B, B) -> B, ... 200 levels)
// has astronomically many paths; the answer comes without following them one by one.
TEST(ConcreteTypeIsOpen, RepeatedPartsAreEnteredOnce) {
    Table t;
    TypeId closed = t.int_type;
    TypeId open = t.param;
    for (int level = 0; level < 200; ++level) {
        closed = t.add(C::Function{quarn_ast::CallConvention::Quarn, {closed, closed}, closed});
        open = t.add(C::ClosureShape{{open, open, open}, open});
    }
    const HirProgram program = t.program();
    EXPECT_FALSE(concrete_type_is_open(program, closed));
    EXPECT_TRUE(concrete_type_is_open(program, open));
    // The parameter at the bottom is found even behind a long closed prefix of parts.
    const TypeId mixed = t.add(C::Struct{SymbolId{7}, {closed, closed, open}});
    EXPECT_TRUE(concrete_type_is_open(t.program(), mixed));
}

TEST(ConcreteTypeIsOpen, IdsOutsideTheTableAreBrokenInvariants) {
    Table t;
    HirProgram program = t.program();
    EXPECT_THROW((void)concrete_type_is_open(program, TypeId{99}), std::out_of_range);
    program.types.push_back(C::Array{TypeId{500}, 2});
    const TypeId dangling{static_cast<std::uint32_t>(program.types.size() - 1)};
    EXPECT_THROW((void)concrete_type_is_open(program, dangling), std::out_of_range);
}

}  // namespace
