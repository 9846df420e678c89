// Concrete drop glue over hand-built checked programs (type table, type definitions and drop
// functions with their targets, as analysis records them): the glue of structs, arrays and enums
// against expected texts in tests/data/executable (QUARN_UPDATE_GOLDEN=1 rewrites them), the
// order of destruction, the failures, the statement and nesting bounds, whether types need a
// drop, and the helpers that relate written types to the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/limits.hpp"
#include "quarn_hir/executable/drop_glue.hpp"
#include "quarn_hir/executable/hir_text.hpp"

namespace quarn_hir::executable {
namespace {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;
using CT = CanonicalType;

// ---------------------------------------------------------------------------------------------
// Written types

TypeAnnotation named(std::string name) { return quarn_ast::NamedType{std::move(name)}; }
// The base is only a written name. Nothing ties it to a definition here, so tests can also name
// types that don't exist, such as `Nowhere`.
TypeAnnotation generic(std::string base, std::vector<TypeAnnotation> args) {
    return quarn_ast::GenericType{std::move(base), std::move(args)};
}
TypeAnnotation ptr(TypeAnnotation pointee) { return quarn_ast::PointerType{std::move(pointee)}; }
TypeAnnotation const_ptr(TypeAnnotation pointee) { return quarn_ast::ConstPointerType{std::move(pointee)}; }
TypeAnnotation borrow(bool is_mutable, TypeAnnotation pointee) {
    return quarn_ast::BorrowType{is_mutable, std::move(pointee)};
}
TypeAnnotation array(TypeAnnotation element, std::uint32_t length) {
    return quarn_ast::ArrayType{std::move(element), length};
}
TypeAnnotation list(TypeAnnotation element) { return quarn_ast::ListType{std::move(element)}; }
TypeAnnotation slice(TypeAnnotation element) { return quarn_ast::SliceType{std::move(element)}; }
TypeAnnotation mut_slice(TypeAnnotation element) { return quarn_ast::MutSliceType{std::move(element)}; }
TypeAnnotation function(quarn_ast::CallConvention convention, std::vector<TypeAnnotation> params, TypeAnnotation ret) {
    return quarn_ast::FunctionType{convention, std::move(params), std::move(ret)};
}
TypeAnnotation closure(std::vector<TypeAnnotation> params, TypeAnnotation ret) {
    return quarn_ast::ClosureType{std::move(params), std::move(ret)};
}
const TypeAnnotation kUnit = quarn_ast::UnitType{};
// Written `int` corresponds to IntegerType::LegacyInt in the type table and not to I32; the
// matching tests below rely on the two being distinct.
const TypeAnnotation kInt = quarn_ast::IntType{};
const TypeAnnotation kI32 = quarn_ast::I32Type{};
const TypeAnnotation kUsize = quarn_ast::UsizeType{};
const TypeAnnotation kBool = quarn_ast::BoolType{};
const TypeAnnotation kStr = quarn_ast::StrType{};
const TypeAnnotation kBytes = quarn_ast::BytesType{};
const TypeAnnotation kInferred = quarn_ast::InferredType{};

// ---------------------------------------------------------------------------------------------
// Checked-program records built by hand, laid out as analysis lays them out: the type table
// starts with Unit, the prelude enums Option and Result come first (symbols 0 and 1), every
// definition and each of its fields or variants sits on a line of its own.

struct FieldDecl {
    // Only what a test has to choose. The id and the span of the field come from
    // ProgramBuilder::structure.
    std::string name;
    TypeAnnotation annotation;
};
// Payload entries have no names and are known by position; an empty list makes a variant without
// data, like None.
struct VariantDecl {
    std::string name;
    std::vector<TypeAnnotation> payload;
};

// Holds only for a ProgramBuilder with the prelude, where Option is the first definition and so
// takes the first symbol.
constexpr SymbolId kOption{0};

// Hands out ids and source lines from running counters, so the order of the calls decides every
// number in the program. Types and definitions are separate steps: structure() and enumeration()
// add only a definition, and a type becomes part of the table when type() or one of its short
// forms is called for it.
class ProgramBuilder {
public:
    explicit ProgramBuilder(bool prelude = true) {
        // Unit has to be the first entry, since TypeId 0 is used as the unit type in the tests,
        // for example as the result of a drop call.
        program.types.emplace_back(CT::Unit{});
        if (prelude) {
            // With the prelude, None and Some take variants 0 and 1, and Ok and Err take 2 and 3,
            // so the variants of a test start at 4. Both enums are generic and use up the first
            // two GenericDefIds.
            enumeration("Option", {{"None", {}}, {"Some", {named("T")}}}, {"T"});
            enumeration("Result", {{"Ok", {named("T")}}, {"Err", {named("E")}}}, {"T", "E"});
        }
    }

    // The TypeId of `type`, appended when it is new.
    TypeId type(CT type) {
        // Compares by value, so asking again for the same type gives the same id. New entries go
        // to the end only, which keeps the ids given out earlier valid.
        for (std::size_t i = 0; i < program.types.size(); ++i) {
            if (program.types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
        }
        program.types.push_back(std::move(type));
        return TypeId{static_cast<std::uint32_t>(program.types.size() - 1)};
    }
    TypeId integer(IntegerType kind) { return type(CT::Integer{kind}); }
    // The symbol isn't checked against the definitions; tests use this to put a type without a
    // definition in the table.
    TypeId struct_type(SymbolId symbol, std::vector<TypeId> args = {}) {
        return type(CT::Struct{symbol, std::move(args)});
    }
    TypeId enum_type(SymbolId symbol, std::vector<TypeId> args = {}) { return type(CT::Enum{symbol, std::move(args)}); }
    TypeId borrow_mut(TypeId pointee) { return type(CT::Borrow{true, pointee}); }
    TypeId array_of(TypeId element, std::uint32_t length) { return type(CT::Array{element, length}); }

    // Field ids run on through the whole program and don't restart per struct: in HandleWorld
    // `Handle.fd` is field 0 and the fields of Trio are 1 to 3. The definition takes its line
    // first, so the fields sit on the lines after it.
    SymbolId structure(std::string name, std::vector<FieldDecl> fields, std::vector<std::string> params = {}) {
        TypeDef def = definition(std::move(name), std::move(params));
        StructDefKind kind;
        for (auto& field : fields) {
            kind.fields.push_back(FieldDef{FieldId{field_count_++}, std::move(field.name), std::move(field.annotation),
                                           Span{line_++, 5}});
        }
        def.kind = std::move(kind);
        program.type_defs.push_back(std::move(def));
        return program.type_defs.back().symbol;
    }

    // Variant ids run on across enums, but discriminants start at 0 in each. In HandleWorld Slot
    // gets variants 4, 5 and 6 with discriminants 0, 1 and 2, so a mix-up of the two numbers shows
    // in the tests.
    SymbolId enumeration(std::string name, std::vector<VariantDecl> variants, std::vector<std::string> params = {}) {
        TypeDef def = definition(std::move(name), std::move(params));
        EnumDefKind kind;
        std::uint32_t discriminant = 0;
        for (auto& variant : variants) {
            kind.variants.push_back(VariantDef{VariantId{variant_count_++}, std::move(variant.name),
                                               std::move(variant.payload), discriminant++, Span{line_++, 5}});
        }
        def.kind = std::move(kind);
        program.type_defs.push_back(std::move(def));
        return program.type_defs.back().symbol;
    }

    // `drop fn name(self: borrow mut Target)`, with the drop target that signature checking sets.
    SymbolId drop_function(std::string name, SymbolId target) {
        // The target must already be defined, because its name is looked up and dereferenced for
        // the parameter. The `borrow mut` type itself is not added to the type table; a test that
        // wants glue must call borrow_mut() for the target as well.
        FunctionDef function;
        function.symbol = SymbolId{symbol_count_++};
        function.name = std::move(name);
        function.kind = quarn_ast::FunctionKind::Drop;
        function.drop_target = target;
        function.params.push_back(borrow(true, named(program.find_type_def(target)->name)));
        function.result = kUnit;
        function.span = Span{line_++, 1};
        program.functions.push_back(std::move(function));
        return program.functions.back().symbol;
    }

    // Globals draw their symbols from the same counter as types and functions, so a symbol names
    // one thing in the whole program.
    SymbolId global(std::string name, TypeAnnotation annotation) {
        GlobalDef global;
        global.symbol = SymbolId{symbol_count_++};
        global.name = std::move(name);
        global.is_mutable = true;
        global.annotation = std::move(annotation);
        global.span = Span{line_++, 1};
        program.globals.push_back(std::move(global));
        return program.globals.back().symbol;
    }

    // The reference points into `program.type_defs`; adding another definition can move the
    // vector, so don't hold it across a call of structure() or enumeration().
    const TypeDef& def(SymbolId symbol) const { return *program.find_type_def(symbol); }
    // Meant for struct symbols only, as as_struct() is dereferenced unchecked. An unknown name
    // throws, so a misspelled field ends the test instead of comparing with a made-up id.
    const FieldDef& field(SymbolId symbol, std::string_view name) const {
        for (const auto& field : def(symbol).kind.as_struct()->fields) {
            if (field.name == name) return field;
        }
        throw std::logic_error("no such field");
    }
    // The counterpart for enums, with the same demands: an enum symbol and an existing variant
    // name.
    const VariantDef& variant(SymbolId symbol, std::string_view name) const {
        for (const auto& variant : def(symbol).kind.as_enum()->variants) {
            if (variant.name == name) return variant;
        }
        throw std::logic_error("no such variant");
    }

    // Public so that tests can change the tables directly, for instance replace a type entry or
    // redirect a drop function.
    HirProgram program;

private:
    TypeDef definition(std::string name, std::vector<std::string> params) {
        TypeDef def;
        def.symbol = SymbolId{symbol_count_++};
        // Only definitions with type parameters take a generic id, so these numbers don't run
        // parallel to the symbols.
        if (!params.empty()) def.generic = GenericDefId{generic_count_++};
        def.name = std::move(name);
        def.generic_params = std::move(params);
        // The line is taken here, before the caller numbers the members, which puts each
        // definition above its own fields or variants.
        def.span = Span{line_++, 1};
        return def;
    }

    // Shared by type definitions, functions and globals; the other counters each number one kind
    // of thing. All have their start values before the constructor body runs, which already uses
    // them for the prelude.
    std::uint32_t symbol_count_ = 0;
    std::uint32_t generic_count_ = 0;
    std::uint32_t field_count_ = 0;
    std::uint32_t variant_count_ = 0;
    std::uint64_t line_ = 1;
};

// The program of the glue cases:
//   struct Handle { fd: int }                  drop fn close(self: borrow mut Handle)
//   struct Trio { a: Handle, b: Handle, c: Handle }
//   enum Slot { Empty, Pair(Handle, int, Handle), Count(int) }
//   struct Holder { label: int, slot: Slot }
//   struct Boxed[T] { value: T, handle: Handle }
//   struct Guard { inner: Handle }             drop fn unlock(self: borrow mut Guard)
//   enum Token { Idle, Busy(int) }             drop fn release(self: borrow mut Token)
//   static current: Slot
// with the instances and the types the glue needs in the table.
struct HandleWorld {
    // The members are initialised from top to bottom, and each uses the builder and members above
    // it. Moving one changes the ids of those after it, and with them the expected text file, or
    // reads a member that has no value yet.
    ProgramBuilder b;
    TypeId t_int = b.integer(IntegerType::LegacyInt);
    // The glue of arrays writes its element indices with this type; without it in the table that
    // glue fails, as MissingBorrowOrUsizeTypeFails shows.
    TypeId t_usize = b.integer(IntegerType::Usize);
    SymbolId handle = b.structure("Handle", {{"fd", kInt}});
    SymbolId close = b.drop_function("close", handle);
    TypeId t_handle = b.struct_type(handle);
    // The argument type of `close`. Glue looks for it in the table and reports an error when it is
    // absent, so each type with a drop function here gets its borrow type too.
    TypeId t_borrow_handle = b.borrow_mut(t_handle);
    SymbolId trio = b.structure("Trio", {{"a", named("Handle")}, {"b", named("Handle")}, {"c", named("Handle")}});
    TypeId t_trio = b.struct_type(trio);
    TypeId t_array3 = b.array_of(t_handle, 3);
    // The edge case of an array whose type counts as needing a drop although its glue has no
    // statements.
    TypeId t_array0 = b.array_of(t_handle, 0);
    SymbolId slot = b.enumeration(
        "Slot", {{"Empty", {}}, {"Pair", {named("Handle"), kInt, named("Handle")}}, {"Count", {kInt}}});
    TypeId t_slot = b.enum_type(slot);
    SymbolId holder = b.structure("Holder", {{"label", kInt}, {"slot", named("Slot")}});
    TypeId t_holder = b.struct_type(holder);
    SymbolId boxed = b.structure("Boxed", {{"value", named("T")}, {"handle", named("Handle")}}, {"T"});
    // Two instances of the same definition: in the first `value` needs nothing, in the second both
    // fields are dropped.
    TypeId t_boxed_int = b.struct_type(boxed, {t_int});
    TypeId t_boxed_handle = b.struct_type(boxed, {t_handle});
    TypeId t_option_handle = b.enum_type(kOption, {t_handle});
    TypeId t_option_int = b.enum_type(kOption, {t_int});
    SymbolId guard = b.structure("Guard", {{"inner", named("Handle")}});
    SymbolId unlock = b.drop_function("unlock", guard);
    TypeId t_guard = b.struct_type(guard);
    TypeId t_borrow_guard = b.borrow_mut(t_guard);
    SymbolId token = b.enumeration("Token", {{"Idle", {}}, {"Busy", {kInt}}});
    SymbolId release = b.drop_function("release", token);
    TypeId t_token = b.enum_type(token);
    TypeId t_borrow_token = b.borrow_mut(t_token);
    SymbolId current = b.global("current", named("Slot"));

    const HirProgram& program() const { return b.program; }
};

// Differs from the spans of the places below, so a test can tell whether a record or an error
// carries the position of the glue or that of the dropped place.
constexpr Span kGlueSpan{12, 5};

// `x` (local 0) at 5:9.
HirPlace local_place(TypeId type, std::uint32_t local = 0) {
    // The place is writable, as a drop borrows it mutably. Nothing checks that the type exists,
    // which the test with an id outside the table makes use of.
    HirPlace place;
    place.base = HirPlaceBase::Local{LocalId{local}};
    place.span = Span{5, 9};
    place.ty = type;
    place.is_mutable = true;
    return place;
}

// Like local_place, but with a global as its base and a span of its own, 6:3.
HirPlace global_place(SymbolId symbol, TypeId type) {
    HirPlace place;
    place.base = HirPlaceBase::Global{symbol};
    place.span = Span{6, 3};
    place.ty = type;
    place.is_mutable = true;
    return place;
}

// For cases that must succeed. A failure is recorded with its text and an empty list comes back,
// so callers should assert the size before they index the result.
std::vector<HirStatement> glue_of(const HirProgram& program, HirPlace place, TypeId type) {
    auto glue = concrete_drop_block(program, std::move(place), type, kGlueSpan);
    if (!glue) {
        ADD_FAILURE() << to_string(glue.error());
        return {};
    }
    return std::move(*glue);
}

// For cases that must fail. If glue is built after all, its size becomes the text, and the
// comparison then shows what happened in place of the error.
std::string failure_of(const HirProgram& program, HirPlace place, TypeId type) {
    auto glue = concrete_drop_block(program, std::move(place), type, kGlueSpan);
    if (glue) return "glue of " + std::to_string(glue->size()) + " statements";
    return to_string(glue.error());
}

// Turns value and error into one string, so a case table can expect `true`, `false` or an error
// text in the same column.
std::string answer(const GlueResult<bool>& result) {
    if (!result) return to_string(result.error());
    return *result ? "true" : "false";
}

void expect_matches_file(const std::string& actual, const std::string& name) {
    const std::string path = std::string(QUARN_SOURCE_DIR) + "/tests/data/executable/" + name;
    const char* update = std::getenv("QUARN_UPDATE_GOLDEN");
    // Only the exact value 1 switches to writing. In that mode the file is replaced and nothing is
    // compared, so the run says nothing about whether the text is right.
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT_TRUE leaves this helper only; the calling test goes on, though it is marked as
    // failed.
    ASSERT_TRUE(in) << "missing expected file " << path;
    std::ostringstream expected;
    // Both directions use binary mode, so line ends are compared as they are on every platform.
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

// The call of a user drop function that an expression statement holds.
const HirExprKind::Call& drop_call(const HirStatement& statement) {
    // Throws instead of using an ASSERT macro, because the function has to return a reference. The
    // reference points into the statement, so the glue it comes from must stay alive.
    const auto* expr = statement.get_if<HirStatement::Expr>();
    if (expr == nullptr) throw std::logic_error("not an expression statement");
    const auto* call = expr->expr.kind.get_if<HirExprKind::Call>();
    if (call == nullptr) throw std::logic_error("not a call");
    return *call;
}

// The place that a drop call borrows.
const HirPlace& borrowed(const HirStatement& statement) {
    const HirExprKind::Call& call = drop_call(statement);
    // Relies on the first argument being a Borrow; at(0) throws when there is no argument, but the
    // kind is dereferenced without a check.
    return call.args.at(0).kind.get_if<HirExprKind::Borrow>()->place;
}

// ---------------------------------------------------------------------------------------------
// The glue texts

TEST(ConcreteDropGlue, ExpectedTextsOfStructsArraysAndEnums) {
    const HandleWorld w;
    const HirProgram& p = w.program();
    struct Case {
        std::string title;
        HirPlace place;
        TypeId type;
    };
    // Each kind of type with glue appears once or more, and Slot twice, in a local and in a
    // global, since the base of the place changes how the match names its value.
    const std::vector<Case> cases = {
        {"Handle in a local", local_place(w.t_handle), w.t_handle},
        {"Trio in a local", local_place(w.t_trio), w.t_trio},
        {"array[Handle, 3] in a local", local_place(w.t_array3), w.t_array3},
        {"array[Handle, 0] in a local", local_place(w.t_array0), w.t_array0},
        {"Slot in a local", local_place(w.t_slot), w.t_slot},
        {"Slot in a global", global_place(w.current, w.t_slot), w.t_slot},
        {"Holder in a local", local_place(w.t_holder), w.t_holder},
        {"Boxed[int] in a local", local_place(w.t_boxed_int), w.t_boxed_int},
        {"Boxed[Handle] in a local", local_place(w.t_boxed_handle), w.t_boxed_handle},
        {"Option[Handle] in a local", local_place(w.t_option_handle), w.t_option_handle},
        {"Guard in a local", local_place(w.t_guard), w.t_guard},
        {"Token in a local", local_place(w.t_token), w.t_token},
    };
    // A key to the numbers, then the glue of each case.
    std::string text;
    // The key is part of the compared text, so adding a type, definition or drop function to
    // HandleWorld changes the expected file even when no glue changes.
    for (std::size_t i = 0; i < p.types.size(); ++i) {
        text += "# TypeId(" + std::to_string(i) + ") = " + debug_text(p.types[i]) + "\n";
    }
    for (const TypeDef& def : p.type_defs) text += "# " + debug_text(def.symbol) + " = " + def.name + "\n";
    // The `drop fn` label fits all of them because HandleWorld adds functions through
    // drop_function() only.
    for (const FunctionDef& function : p.functions) {
        text += "# " + debug_text(function.symbol) + " = drop fn " + function.name + "\n";
    }
    for (const GlobalDef& global : p.globals) text += "# " + debug_text(global.symbol) + " = static " + global.name + "\n";
    // If one glue can't be built, glue_of records that and the case is printed with an empty list,
    // so the other cases still appear in the text.
    for (const Case& c : cases) {
        text += "== " + c.title + "\n" + pretty_debug_text(glue_of(p, c.place, c.type)) + "\n";
    }
    expect_matches_file(text, "drop_glue.pretty");
}

// ---------------------------------------------------------------------------------------------
// The shape of the glue, case by case

TEST(ConcreteDropGlue, TypeWithDropFunctionAndNothingElseIsOneCallWithAMutableBorrow) {
    const HandleWorld w;
    const HirPlace place = local_place(w.t_handle);
    const auto glue = glue_of(w.program(), place, w.t_handle);
    ASSERT_EQ(glue.size(), 1u);
    const auto& statement = *glue[0].get_if<HirStatement::Expr>();
    const HirExpr& call_expr = statement.expr;
    // TypeId 0 is unit, the result of every drop function built here.
    EXPECT_EQ(call_expr.ty, TypeId{0});
    EXPECT_EQ(call_expr.category, ValueCategory::RValue);
    EXPECT_EQ(call_expr.ownership, OwnershipAction::Copy);
    EXPECT_EQ(call_expr.span, kGlueSpan);
    // Neither origin is set: the call makes no value that comes from an allocator or a borrow.
    EXPECT_FALSE(call_expr.allocator_origin || call_expr.borrow_origin);
    const HirExprKind::Call& call = drop_call(glue[0]);
    EXPECT_EQ(call.symbol, w.close);
    EXPECT_TRUE(call.type_args.empty());
    EXPECT_EQ(call.convention, quarn_ast::CallConvention::Quarn);
    ASSERT_EQ(call.args.size(), 1u);
    const HirExpr& argument = call.args[0];
    EXPECT_EQ(argument.ty, w.t_borrow_handle);
    // Looks the id up in the table as well, which confirms that HandleWorld's entry is the mutable
    // borrow and not a shared one.
    EXPECT_EQ(w.program().type(argument.ty), (CT::Borrow{true, w.t_handle}));
    EXPECT_EQ(argument.category, ValueCategory::RValue);
    // The borrow carries BorrowMut while the call around it is marked Copy, since the call's own
    // result is only unit.
    EXPECT_EQ(argument.ownership, OwnershipAction::BorrowMut);
    EXPECT_EQ(argument.span, kGlueSpan);
    const auto* taken = argument.kind.get_if<HirExprKind::Borrow>();
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(taken->is_mutable);
    // The whole place is compared, so it must keep its span 5:9 although the expressions around it
    // carry 12:5.
    EXPECT_EQ(taken->place, place);
}

TEST(ConcreteDropGlue, StructFieldsGoFromLastToFirstAtTheirOffsets) {
    const HandleWorld w;
    const auto glue = glue_of(w.program(), local_place(w.t_trio), w.t_trio);
    ASSERT_EQ(glue.size(), 3u);
    // Listed in order of destruction, the reverse of the declaration. A Handle is one 4-byte int,
    // which puts a, b and c at offsets 0, 4 and 8.
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {{"c", 8}, {"b", 4}, {"a", 0}};
    for (std::size_t i = 0; i < glue.size(); ++i) {
        EXPECT_EQ(drop_call(glue[i]).symbol, w.close);
        const HirPlace& place = borrowed(glue[i]);
        ASSERT_EQ(place.projections.size(), 1u);
        const auto* step = place.projections[0].get_if<HirProjection::Field>();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->field, w.b.field(w.trio, expected[i].first).id) << i;
        EXPECT_EQ(step->offset, expected[i].second) << i;
        // `owner` is the struct instance the step starts from, while `ty` and the type of the
        // extended place are those of the field reached.
        EXPECT_EQ(step->owner, w.t_trio);
        EXPECT_EQ(step->ty, w.t_handle);
        EXPECT_EQ(place.ty, w.t_handle);
        EXPECT_EQ(place.span, (Span{5, 9}));  // the dropped place keeps its own span
        EXPECT_TRUE(place.is_mutable);
    }
}

TEST(ConcreteDropGlue, ArrayElementsGoFromLastToFirstThroughUsizeIndices) {
    const HandleWorld w;
    const auto glue = glue_of(w.program(), local_place(w.t_array3), w.t_array3);
    ASSERT_EQ(glue.size(), 3u);
    for (std::size_t i = 0; i < glue.size(); ++i) {
        const HirPlace& place = borrowed(glue[i]);
        ASSERT_EQ(place.projections.size(), 1u);
        const auto* step = place.projections[0].get_if<HirProjection::Index>();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->element, w.t_handle);
        // The stride is the size of one Handle, 4 bytes, so the three elements lie at 0, 4 and 8.
        EXPECT_EQ(step->stride, 4u);
        const HirExpr& index = *step->index;
        // Counts down: statement 0 drops element 2, then come 1 and 0.
        EXPECT_EQ(index.kind, HirExprKind(HirExprKind::Int{static_cast<std::int64_t>(2 - i)}));
        EXPECT_EQ(index.ty, w.t_usize);
        EXPECT_EQ(index.category, ValueCategory::RValue);
        EXPECT_EQ(index.ownership, OwnershipAction::Copy);
        EXPECT_EQ(index.span, kGlueSpan);
    }
    // No elements means no statements, not an error.
    EXPECT_TRUE(glue_of(w.program(), local_place(w.t_array0), w.t_array0).empty());
}

TEST(ConcreteDropGlue, EnumGlueIsOneExhaustiveMatchWithAnArmPerVariant) {
    const HandleWorld w;
    const auto glue = glue_of(w.program(), local_place(w.t_slot), w.t_slot);
    ASSERT_EQ(glue.size(), 1u);
    const auto* match = glue[0].get_if<HirStatement::Match>();
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(match->exhaustive);
    EXPECT_EQ(match->mode, quarn_ast::MatchMode::BorrowMut);
    EXPECT_EQ(match->span, kGlueSpan);
    // A place that is a bare local is matched as the local itself and not through a Read;
    // MatchScrutineeFollowsThePlace covers the other bases.
    EXPECT_EQ(match->scrutinee.kind, HirExprKind(HirExprKind::Local{LocalId{0}}));
    EXPECT_EQ(match->scrutinee.ty, w.t_slot);
    // An lvalue taken by mutable borrow: the value is matched where it lies, so the payload steps
    // in the arms reach the original and not a copy.
    EXPECT_EQ(match->scrutinee.category, ValueCategory::LValue);
    EXPECT_EQ(match->scrutinee.ownership, OwnershipAction::BorrowMut);
    ASSERT_EQ(match->arms.size(), 3u);
    const char* names[] = {"Empty", "Pair", "Count"};
    for (std::size_t i = 0; i < 3; ++i) {
        const VariantDef& variant = w.b.variant(w.slot, names[i]);
        ASSERT_TRUE(match->arms[i].pattern.has_value());
        // The pattern holds the variant id and the discriminant. For Pair these are 5 and 1, so
        // neither can stand in for the other.
        EXPECT_EQ(*match->arms[i].pattern, (HirVariantPattern{w.slot, variant.id, variant.discriminant}));
        // Nothing is bound to locals, because the arm bodies reach the payloads through steps on
        // the dropped place.
        EXPECT_TRUE(match->arms[i].bindings.empty());
        EXPECT_EQ(match->arms[i].span, kGlueSpan);
    }
    // Empty has no payload and the int of Count needs no drop, yet both arms must be there for the
    // match to be exhaustive.
    EXPECT_TRUE(match->arms[0].body.empty());
    EXPECT_TRUE(match->arms[2].body.empty());
    // Pair(Handle, int, Handle): payload 2 at offset 12, then payload 0 at offset 4.
    const auto& body = match->arms[1].body;
    // Three payloads but two statements: the int at index 1, offset 8, is passed over. The first
    // payload starts at offset 4, and later payloads are dropped first, as with fields.
    ASSERT_EQ(body.size(), 2u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{2, 12}, {0, 4}};
    for (std::size_t i = 0; i < 2; ++i) {
        const HirPlace& place = borrowed(body[i]);
        ASSERT_EQ(place.projections.size(), 1u);
        const auto* step = place.projections[0].get_if<HirProjection::EnumPayload>();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->variant, w.b.variant(w.slot, "Pair").id);
        EXPECT_EQ(step->index, expected[i].first);
        EXPECT_EQ(step->offset, expected[i].second);
        EXPECT_EQ(step->ty, w.t_handle);
    }
}

TEST(ConcreteDropGlue, MatchScrutineeFollowsThePlace) {
    // Not const, because a pointer type is added to the table further down.
    HandleWorld w;
    // Returns the kind by value since the glue is local to the lambda. It searches for the match
    // instead of taking the first statement, as Holder or a user drop function could put others
    // before it.
    const auto scrutinee_of = [&](HirPlace place, TypeId type) {
        auto glue = glue_of(w.program(), std::move(place), type);
        for (const HirStatement& statement : glue) {
            if (const auto* match = statement.get_if<HirStatement::Match>()) return match->scrutinee.kind;
        }
        ADD_FAILURE() << "no match in the glue";
        return HirExprKind{};
    };
    // Uses local 3 so that a scrutinee fixed to local 0 would be noticed.
    EXPECT_EQ(scrutinee_of(local_place(w.t_slot, 3), w.t_slot), HirExprKind(HirExprKind::Local{LocalId{3}}));
    EXPECT_EQ(scrutinee_of(global_place(w.current, w.t_slot), w.t_slot),
              HirExprKind(HirExprKind::Global{w.current}));
    // A field of a local: a read of the field place.
    const HirExprKind read = scrutinee_of(local_place(w.t_holder), w.t_holder);
    const auto* field = read.get_if<HirExprKind::Read>();
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->place.projections.size(), 1u);
    // The step leads to `slot` at offset 4, behind the 4-byte `label`; the int itself adds no
    // statement.
    EXPECT_EQ(field->place.projections[0],
              HirProjection(HirProjection::Field{w.b.field(w.holder, "slot").id, w.t_holder, w.t_slot, 4}));
    EXPECT_EQ(field->place.ty, w.t_slot);
    // An expression base without steps is read too.
    HirPlace through_pointer = local_place(w.t_slot);
    HirExpr pointer;
    // The pointer sits in local 1 and has type `ptr[Slot]`, while the place keeps type Slot: it
    // stands for what the pointer leads to.
    pointer.kind = HirExprKind::Local{LocalId{1}};
    pointer.ty = w.b.type(CT::Pointer{true, w.t_slot});
    through_pointer.base = HirPlaceBase::Expr{pointer};
    const HirExprKind deref = scrutinee_of(through_pointer, w.t_slot);
    ASSERT_NE(deref.get_if<HirExprKind::Read>(), nullptr);
    // The read holds the place as it was given, with no step added.
    EXPECT_EQ(deref.get_if<HirExprKind::Read>()->place, through_pointer);
}

TEST(ConcreteDropGlue, UserDropFunctionComesBeforeThePartsAndEnumsKeepTheirMatch) {
    const HandleWorld w;
    // Guard { inner: Handle } with unlock: unlock(&mut x), then close(&mut x.inner).
    const auto guard = glue_of(w.program(), local_place(w.t_guard), w.t_guard);
    // The order matters to user code: `unlock` gets the whole Guard while `inner` is still intact,
    // and only then is the Handle inside it closed.
    ASSERT_EQ(guard.size(), 2u);
    EXPECT_EQ(drop_call(guard[0]).symbol, w.unlock);
    EXPECT_EQ(drop_call(guard[0]).args[0].ty, w.t_borrow_guard);
    EXPECT_TRUE(borrowed(guard[0]).projections.empty());
    EXPECT_EQ(drop_call(guard[1]).symbol, w.close);
    EXPECT_EQ(borrowed(guard[1]).projections.size(), 1u);
    // Token has a drop function but no payload that needs one: the call, then a match of empty
    // arms.
    const auto token = glue_of(w.program(), local_place(w.t_token), w.t_token);
    // The match stays even when all its arms are empty. Code that counts statements must allow for
    // it.
    ASSERT_EQ(token.size(), 2u);
    EXPECT_EQ(drop_call(token[0]).symbol, w.release);
    const auto* match = token[1].get_if<HirStatement::Match>();
    ASSERT_NE(match, nullptr);
    ASSERT_EQ(match->arms.size(), 2u);
    EXPECT_TRUE(match->arms[0].body.empty());
    EXPECT_TRUE(match->arms[1].body.empty());
}

TEST(ConcreteDropGlue, FieldOfATypeParameterBoundToIntIsPassedOver) {
    const HandleWorld w;
    const auto glue = glue_of(w.program(), local_place(w.t_boxed_int), w.t_boxed_int);
    // `value` is written as T, which this instance binds to int, so only `handle` at offset 4 is
    // left to drop.
    ASSERT_EQ(glue.size(), 1u);
    EXPECT_EQ(borrowed(glue[0]).projections.at(0),
              HirProjection(HirProjection::Field{w.b.field(w.boxed, "handle").id, w.t_boxed_int, w.t_handle, 4}));
    // Bound to Handle, the same field is dropped (after `handle`, being declared first).
    const auto both = glue_of(w.program(), local_place(w.t_boxed_handle), w.t_boxed_handle);
    // The order comes from the declaration alone; whether a field's type is written as a parameter
    // or directly makes no difference.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(borrowed(both[0]).projections.at(0).get_if<HirProjection::Field>()->field,
              w.b.field(w.boxed, "handle").id);
    EXPECT_EQ(borrowed(both[1]).projections.at(0).get_if<HirProjection::Field>()->field,
              w.b.field(w.boxed, "value").id);
}

TEST(ConcreteDropGlue, TypesWithoutGlueGiveNothingAndDeeperPlacesKeepTheirSteps) {
    const HandleWorld w;
    EXPECT_TRUE(glue_of(w.program(), local_place(w.t_int), w.t_int).empty());
    // Option[int] doesn't need a drop according to concrete_type_needs_drop, but when its glue is
    // asked for directly the enum still gives its match. Checking the need first is up to the
    // caller.
    EXPECT_TRUE(glue_of(w.program(), local_place(w.t_option_int), w.t_option_int).size() == 1);  // the match
    // A place that already has steps gets one more.
    HirPlace place = local_place(w.t_trio);
    // The ids and the offset of this step are arbitrary; they only have to come back unchanged as
    // the first step.
    place.projections.push_back(HirProjection::Field{FieldId{77}, TypeId{5}, w.t_trio, 16});
    const auto glue = glue_of(w.program(), place, w.t_trio);
    ASSERT_EQ(glue.size(), 3u);
    const HirPlace& first = borrowed(glue[0]);
    ASSERT_EQ(first.projections.size(), 2u);
    EXPECT_EQ(first.projections[0], place.projections[0]);
    // The offset is relative to the step before it: `c` stays at 8 inside the Trio and is not
    // added to the 16 of the outer step.
    EXPECT_EQ(first.projections[1].get_if<HirProjection::Field>()->offset, 8u);
}

// Copy: what a read may leave in its place. A type with a drop function, one that holds such a
// type anywhere, a hosted list or byte string, a closure and a type parameter are not Copy.
TEST(ConcreteCopyTypes, CopyFollowsDropFunctionsPartsAndHostedValues) {
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // Plain parts only, so whether Point is Copy depends on its fields and not on a drop function.
    const SymbolId point = b.structure("Point", {{"x", kInt}, {"y", kBool}});
    const TypeId t_point = b.struct_type(point);
    // Covers a named struct, a text and no payload at all in a single enum; all of its variants
    // have to be Copy for the enum to be so.
    const SymbolId tagged = b.enumeration("Tagged", {{"Plain", {named("Point")}}, {"Raw", {kStr}}, {"None", {}}});
    const TypeId t_tagged = b.enum_type(tagged);
    const SymbolId chunk = b.structure("Chunk", {{"data", kBytes}});
    const TypeId t_chunk = b.struct_type(chunk);
    const TypeId t_borrow_int = b.type(CT::Borrow{false, w.t_int});
    const TypeId t_function = b.type(CT::Function{quarn_ast::CallConvention::Quarn, {w.t_int}, w.t_int});
    const TypeId t_list = b.type(CT::LegacyList{w.t_int});
    const TypeId t_param = b.type(CT::GenericParam{GenericDefId{0}, 0});
    const TypeId t_option_point = b.enum_type(kOption, {t_point});
    const TypeId t_points = b.array_of(t_point, 2);
    // The argument is Copy here, so only the `handle` field can make this instance not Copy.
    const TypeId t_boxed_point = b.struct_type(w.boxed, {t_point});
    (void)b.type(CT::Bool{});
    (void)b.type(CT::StringView{});
    (void)b.type(CT::LegacyStr{});
    (void)b.type(CT::LegacyBytes{});
    // Note two rows that are easy to get wrong: `list[int]` counts as Copy, and so does a mutable
    // borrow of a Handle, as the borrow doesn't own what it points to. Token shows that a drop
    // function alone is enough to rule Copy out, whatever the payloads are.
    const struct {
        const char* name;
        TypeId type;
        bool copy;
    } cases[] = {
        {"an integer", w.t_int, true},
        {"a shared borrow", t_borrow_int, true},
        {"a mutable borrow of a dropped type", w.t_borrow_handle, true},
        {"a function", t_function, true},
        {"a plain struct", t_point, true},
        {"an enum of plain parts and texts", t_tagged, true},
        {"an array of plain structs", t_points, true},
        {"Option of an integer", w.t_option_int, true},
        {"Option of a plain struct", t_option_point, true},
        {"a struct with a drop function", w.t_handle, false},
        {"an enum with a drop function over plain payloads", w.t_token, false},
        {"a struct of dropped fields", w.t_trio, false},
        {"an enum with a dropped payload", w.t_slot, false},
        {"a struct holding such an enum", w.t_holder, false},
        {"an array of dropped elements", w.t_array3, false},
        {"Option of a dropped struct", w.t_option_handle, false},
        {"a generic struct with a dropped field", t_boxed_point, false},
        {"a struct of bytes", t_chunk, false},
        {"a list (lists are Copy, as the analyser says)", t_list, true},
        {"a type parameter", t_param, false},
    };
    // Made after the last type has been added, so that the view covers all the ids in the table
    // above.
    const DropGlueView view = drop_glue_view(b.program);
    for (const auto& c : cases) EXPECT_EQ(concrete_type_is_copy(view, c.type), c.copy) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(ConcreteDropGlue, FailuresNameTheirCause) {
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // The builder's counters stay far below 900, so this symbol can't meet a real definition.
    const TypeId lonely = b.struct_type(SymbolId{900});   // no definition, no drop function
    const TypeId lonely_enum = b.enum_type(SymbolId{901});
    // `h` gives the type something to drop, and `raw` is the field whose type has no native
    // layout.
    const SymbolId bad = b.structure("Bad", {{"h", named("Handle")}, {"raw", kBytes}});
    const TypeId t_bad = b.struct_type(bad);
    b.type(CT::LegacyBytes{});
    const TypeId param = b.type(CT::GenericParam{GenericDefId{0}, 0});
    const TypeId array_of_param = b.array_of(param, 2);

    struct Case {
        std::string what;
        TypeId type;
        std::string expected;
    };
    // Errors of the glue itself carry the span passed in, 12:5, while a layout error is passed on
    // with its own position 1:1.
    const std::vector<Case> cases = {
        {"struct without definition", lonely, "E_HIR_DROP_TYPE at 12:5: drop glue struct definition is missing"},
        {"enum without definition", lonely_enum, "E_HIR_DROP_TYPE at 12:5: drop glue enum definition is missing"},
        {"a field without layout", t_bad,
         "E_LAYOUT_UNAVAILABLE at 1:1: type `bytes` has no native object layout"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(w.b.program, local_place(c.type), c.type), c.expected) << c.what;
    }

    // The question: failures at 1:1.
    std::set<TypeId> visiting;
    EXPECT_EQ(answer(concrete_type_needs_drop(w.b.program, param, visiting)),
              "E_HIR_OPEN_GENERIC at 1:1: open generic reached concrete drop-glue materialization");
    // An array passes on the failure of its element. A struct field that fails is treated
    // differently: it counts as needing a drop, see ByTypeStructure.
    EXPECT_EQ(answer(concrete_type_needs_drop(w.b.program, array_of_param, visiting)),
              "E_HIR_OPEN_GENERIC at 1:1: open generic reached concrete drop-glue materialization");
    EXPECT_EQ(answer(concrete_type_needs_drop(w.b.program, lonely, visiting)),
              "E_HIR_DROP_TYPE at 1:1: drop glue type definition is missing");
    // The set is empty again although the questions failed, so one set can serve several questions
    // in a row.
    EXPECT_TRUE(visiting.empty());

    // A struct whose field is a bare type parameter: its layout fails first, and passes through.
    const SymbolId cell = b.structure("Cell", {{"value", named("T")}}, {"T"});
    // An instance whose argument is itself an open parameter, so no size can be found for its
    // field.
    const TypeId open_cell = b.struct_type(cell, {param});
    EXPECT_EQ(failure_of(w.b.program, local_place(open_cell), open_cell),
              "E_LAYOUT_UNAVAILABLE at 1:1: open or hosted compatibility type has no native object layout");
}

TEST(ConcreteDropGlue, MissingBorrowOrUsizeTypeFails) {
    {
        HandleWorld w;
        // The entry is replaced and not removed, since removing it would shift the ids of all
        // types after it.
        w.b.program.types[w.t_borrow_handle.value] = CT::Borrow{false, w.t_handle};  // only a shared borrow
        EXPECT_EQ(failure_of(w.program(), local_place(w.t_handle), w.t_handle),
                  "E_HIR_DROP_BORROW at 12:5: concrete drop glue lacks its mutable borrow type");
        // Trio has no drop function of its own; it fails because each of its fields needs the call
        // of `close`.
        EXPECT_EQ(failure_of(w.program(), local_place(w.t_trio), w.t_trio),
                  "E_HIR_DROP_BORROW at 12:5: concrete drop glue lacks its mutable borrow type");
    }
    {
        HandleWorld w;
        // The index type is looked up as usize exactly; an unsigned 64-bit integer isn't accepted
        // in its place.
        w.b.program.types[w.t_usize.value] = CT::Integer{IntegerType::U64};
        EXPECT_EQ(failure_of(w.program(), local_place(w.t_array3), w.t_array3),
                  "E_HIR_DROP_INDEX at 12:5: canonical usize type is missing");
        // Even an empty array asks for it, as the index type comes first.
        EXPECT_EQ(failure_of(w.program(), local_place(w.t_array0), w.t_array0),
                  "E_HIR_DROP_INDEX at 12:5: canonical usize type is missing");
    }
}

TEST(ConcreteDropGlue, TypeIdOutsideTheTableIsABrokenInvariant) {
    const HandleWorld w;
    // The size of the table is the first id past its end.
    const TypeId outside{static_cast<std::uint32_t>(w.program().types.size())};
    // An id that isn't in the table throws instead of giving an error result: it points to a
    // mistake in the calling code, not in the user's source.
    EXPECT_THROW((void)concrete_drop_block(w.program(), local_place(outside), outside, kGlueSpan), std::out_of_range);
    std::set<TypeId> visiting;
    EXPECT_THROW((void)concrete_type_needs_drop(w.program(), outside, visiting), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Bounds

TEST(ConcreteDropGlueBounds, GlueOfABillionElementsFailsOnTheStatementBound) {
    HandleWorld w;
    // The test can only finish quickly if building stops at the bound; a billion statements must
    // never be collected first and counted later.
    const TypeId huge = w.b.array_of(w.t_handle, 1'000'000'000);
    EXPECT_EQ(failure_of(w.program(), local_place(huge), huge),
              "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `array` needs more than 65536 statements");
    // Elements that need nothing cost nothing, however many there are.
    const TypeId ints = w.b.array_of(w.t_int, 1'000'000'000);
    // The need of the element type is settled before the elements are gone through, so this length
    // costs no more than any other.
    EXPECT_TRUE(glue_of(w.program(), local_place(ints), ints).empty());
}

TEST(ConcreteDropGlueBounds, TheBoundCountsEveryStatementOfTheWholeGlue) {
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // The bound itself is allowed: 65,536 statements pass and 65,537 fail.
    const TypeId exact = b.array_of(w.t_handle, kMaxDropGlueStatements);
    const TypeId over = b.array_of(w.t_handle, kMaxDropGlueStatements + 1);
    EXPECT_EQ(glue_of(w.program(), local_place(exact), exact).size(), kMaxDropGlueStatements);
    EXPECT_EQ(failure_of(w.program(), local_place(over), over),
              "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `array` needs more than 65536 statements");
    // Two fields that fit each on their own but not together.
    const SymbolId two = b.structure("Two", {{"a", array(named("Handle"), 40'000)}, {"b", array(named("Handle"), 40'000)}});
    // Puts the array type in the table so that the written field type finds an entry; a field that
    // matches none is passed over. Together the fields need 80,000 statements, above the 65,536
    // allowed.
    b.array_of(w.t_handle, 40'000);
    const TypeId t_two = b.struct_type(two);
    EXPECT_EQ(failure_of(w.program(), local_place(t_two), t_two),
              "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `Two` needs more than 65536 statements");
    // Statements inside match arms count: 65,535 payload glues and the match make 65,536.
    const SymbolId wide = b.enumeration("Wide", {{"Many", {array(named("Handle"), kMaxDropGlueStatements - 1)}}});
    b.array_of(w.t_handle, kMaxDropGlueStatements - 1);
    const TypeId t_wide = b.enum_type(wide);
    const auto glue = glue_of(w.program(), local_place(t_wide), t_wide);
    ASSERT_EQ(glue.size(), 1u);
    // Seen from outside the glue is a single statement, so the size of the outer list says nothing
    // about how close it is to the bound.
    EXPECT_EQ(glue[0].get_if<HirStatement::Match>()->arms.at(0).body.size(), kMaxDropGlueStatements - 1);
    // One element more: 65,536 payload statements plus the match make 65,537. Its array type is
    // already in the table as `exact`.
    const SymbolId wider = b.enumeration("Wider", {{"Many", {array(named("Handle"), kMaxDropGlueStatements)}}});
    const TypeId t_wider = b.enum_type(wider);
    EXPECT_EQ(failure_of(w.program(), local_place(t_wider), t_wider),
              "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `Wider` needs more than 65536 statements");
}

// Level k holds two values of level k + 1; the last level holds `innermost`.
TypeId doubling_chain(HandleWorld& w, int levels, const TypeAnnotation& innermost) {
    ProgramBuilder& b = w.b;
    // The innermost level is defined first and holds a single value, so a chain of n levels leads
    // to it along 2^n paths from L0.
    b.structure("L" + std::to_string(levels), {{"x", innermost}});
    for (int level = levels - 1; level >= 0; --level) {
        const std::string next = "L" + std::to_string(level + 1);
        b.structure("L" + std::to_string(level), {{"a", named(next)}, {"b", named(next)}});
    }
    // The definitions alone aren't enough, as fields are matched against the type table. This loop
    // adds the struct types from the innermost out, so `top` ends up as L0.
    TypeId top;
    for (int level = levels; level >= 0; --level) {
        const std::string name = "L" + std::to_string(level);
        // Finds the symbol again by name, because the symbols returned by structure() weren't kept
        // above.
        for (const TypeDef& def : b.program.type_defs) {
            if (def.name == name) top = b.struct_type(def.symbol);
        }
    }
    return top;
}

TEST(ConcreteDropGlueBounds, TypesThatRepeatTheirPartsCostWhatTheirGlueHolds) {
    // 2^60 (2^28) paths lead to the innermost value: a walk that followed each would not end.
    {
        HandleWorld w;
        w.b.array_of(w.t_handle, 0);
        // An empty array of Handle counts as needing a drop but has no statement, so the answer is
        // true while the glue of all 2^60 paths stays empty. The test ends only if a type met
        // again isn't walked again.
        const TypeId top = doubling_chain(w, 60, array(named("Handle"), 0));
        std::set<TypeId> visiting;
        EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), top, visiting)), "true");
        EXPECT_TRUE(glue_of(w.program(), local_place(top), top).empty());
    }
    {
        // 2^28 handles (a layout of 1 GiB) would need as many statements.
        HandleWorld w;
        // 2^28 is 268,435,456 handles of 4 bytes each.
        const TypeId top = doubling_chain(w, 28, named("Handle"));
        EXPECT_EQ(failure_of(w.program(), local_place(top), top),
                  "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `L0` needs more than 65536 statements");
        // 2^15 handles fit.
        HandleWorld small;
        const TypeId fits = doubling_chain(small, 15, named("Handle"));
        // 2^15 is 32,768, half of the bound. The struct levels add no statements of their own, so
        // the count is exactly that of the handles.
        EXPECT_EQ(glue_of(small.program(), local_place(fits), fits).size(), 1u << 15);
    }
}

TEST(ConcreteDropGlueBounds, DeepNestingEndsInAnOrdinaryFailure) {
    // S0 { next: S1 } ... S599 { h: Handle }: the question is answered without a deep recursion;
    // the glue needs the layout, which stops at the nesting bound.
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // Chosen above the limit of 512 levels in layout, so the two questions below must come out
    // differently for the same type.
    constexpr int kLevels = 600;
    std::vector<SymbolId> symbols(kLevels);
    symbols[kLevels - 1] = b.structure("S" + std::to_string(kLevels - 1), {{"h", named("Handle")}});
    // Filled from the end, though the order isn't needed for the names: a field names its type as
    // text and is resolved later.
    for (int i = kLevels - 2; i >= 0; --i) {
        symbols[i] = b.structure("S" + std::to_string(i), {{"next", named("S" + std::to_string(i + 1))}});
    }
    TypeId top;
    // Adds the types from the innermost out; the last one assigned is S0, the outermost.
    for (int i = kLevels - 1; i >= 0; --i) top = b.struct_type(symbols[i]);
    std::set<TypeId> visiting;
    // 600 levels are no obstacle to this question, which doesn't need the layout.
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), top, visiting)), "true");
    EXPECT_EQ(failure_of(w.program(), local_place(top), top),
              "E_LAYOUT_DEPTH at 1:1: type nesting exceeds 512 levels in layout");
}

TEST(ConcreteDropGlueBounds, GlueThatLoopsThroughItsPartsStopsAtTheNestingBound) {
    // The layout lays `A.x` out as the definition named exactly "B" (a small struct), while the
    // glue takes the first table entry the name matches, `p.B`, which holds an A again.
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // Its name equals `B` only after the last dot, which is enough for the glue's matching but not
    // for the exact name the layout looks for.
    const SymbolId shadow = b.structure("p.B", {{"back", named("A")}, {"h", named("Handle")}});
    const SymbolId small = b.structure("B", {{"y", kInt}});
    const SymbolId a = b.structure("A", {{"x", named("B")}});
    // The order of these two calls makes the test: `p.B` has to come before `B` in the table to be
    // the first match. The glue then goes from A to p.B and back to A without end, until the bound
    // of 512 levels stops it.
    b.struct_type(shadow);
    b.struct_type(small);
    const TypeId t_a = b.struct_type(a);
    EXPECT_EQ(failure_of(w.program(), local_place(t_a), t_a),
              "E_HIR_DROP_GLUE_LIMIT at 12:5: drop glue of `A` nests more than 512 levels");
}

// ---------------------------------------------------------------------------------------------
// Whether a type needs a drop

TEST(ConcreteTypeNeedsDrop, ByTypeStructure) {
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // An open type parameter, used below both directly and as an argument of Boxed and Cell.
    const TypeId param = b.type(CT::GenericParam{GenericDefId{0}, 0});
    const TypeId ptr_handle = b.type(CT::Pointer{true, w.t_handle});
    const TypeId handle_grid = b.array_of(w.t_array3, 2);
    const TypeId boxed_param = b.struct_type(w.boxed, {param});
    // A pointer to a Handle doesn't own it, so a struct that only holds the pointer has nothing to
    // drop.
    const SymbolId bare = b.structure("Bare", {{"n", kInt}, {"p", ptr(named("Handle"))}});
    const TypeId t_bare = b.struct_type(bare);
    // No type named `Nowhere` is in the table, so the field can't be resolved.
    const SymbolId orphan = b.structure("Orphan", {{"missing", named("Nowhere")}});
    const TypeId t_orphan = b.struct_type(orphan);
    const TypeId undefined = b.struct_type(SymbolId{900});
    const SymbolId cell = b.structure("Cell", {{"value", named("T")}}, {"T"});
    const TypeId cell_int = b.struct_type(cell, {w.t_int});
    const TypeId cell_undefined = b.struct_type(cell, {undefined});
    const TypeId cell_param = b.struct_type(cell, {param});
    // A drop function whose target has no definition.
    const TypeId dropped_undefined = b.struct_type(SymbolId{902});
    // Made for Handle first because drop_function() reads the definition of its target, then
    // turned to symbol 902, which has none. Handle itself keeps `close` as its drop function.
    b.drop_function("forget", w.handle);
    b.program.functions.back().drop_target = SymbolId{902};

    struct Case {
        std::string what;
        TypeId type;
        std::string expected;
    };
    // An error comes out only when the asked type itself can't be decided. Inside a struct, as in
    // Cell[T], the same failure turns into true, so a drop is assumed rather than left out.
    const std::vector<Case> cases = {
        {"unit", TypeId{0}, "false"},
        {"int", w.t_int, "false"},
        {"Handle (drop function)", w.t_handle, "true"},
        {"Trio (fields)", w.t_trio, "true"},
        {"Holder (through an enum)", w.t_holder, "true"},
        {"Slot (payloads)", w.t_slot, "true"},
        {"Option[Handle]", w.t_option_handle, "true"},
        {"Option[int]", w.t_option_int, "false"},
        {"Boxed[int] (its handle)", w.t_boxed_int, "true"},
        {"array[Handle, 3]", w.t_array3, "true"},
        {"array[Handle, 0]", w.t_array0, "true"},
        {"array[array[Handle, 3], 2]", handle_grid, "true"},
        {"ptr[Handle]", ptr_handle, "false"},
        {"borrow mut Handle", w.t_borrow_handle, "false"},
        {"Bare { n: int, p: ptr[Handle] }", t_bare, "false"},
        {"a field that matches no type is passed over", t_orphan, "false"},
        {"Boxed[T]", boxed_param, "true"},
        {"Cell[int]", cell_int, "false"},
        {"Cell[T]: a failing part counts as needing a drop", cell_param, "true"},
        {"Cell[undefined]: a failing part counts as needing a drop", cell_undefined, "true"},
        {"a drop function is enough without definition", dropped_undefined, "true"},
        {"T", param, "E_HIR_OPEN_GENERIC at 1:1: open generic reached concrete drop-glue materialization"},
        {"no definition", undefined, "E_HIR_DROP_TYPE at 1:1: drop glue type definition is missing"},
    };
    for (const Case& c : cases) {
        // A new set for each case, so that no case starts with a type already on the path.
        std::set<TypeId> visiting;
        EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), c.type, visiting)), c.expected) << c.what;
        EXPECT_TRUE(visiting.empty()) << c.what;
    }
}

TEST(ConcreteTypeNeedsDrop, TypesOnThePathAddNothing) {
    HandleWorld w;
    ProgramBuilder& b = w.b;
    // Wrap[T] { inner: T } instantiated with itself as its argument (a table entry that refers to
    // itself): the repeat answers false, so the question ends.
    const SymbolId wrap = b.structure("Wrap", {{"inner", named("T")}}, {"T"});
    // The id is worked out before the entry is added, as the entry has to contain it. push_back is
    // used directly so that the entry lands at exactly this position.
    const TypeId self_wrap{static_cast<std::uint32_t>(b.program.types.size())};
    b.program.types.push_back(CT::Struct{wrap, {self_wrap}});
    const TypeId self_array{static_cast<std::uint32_t>(b.program.types.size())};
    b.program.types.push_back(CT::Array{self_array, 2});
    // Loop { next: Option[Loop] } meets itself again through Option's payload.
    const SymbolId loop = b.structure("Loop", {{"next", generic("Option", {named("Loop")})}});
    const TypeId t_loop = b.struct_type(loop);
    // The field `next` is written as Option[Loop], so that instance must be in the table for the
    // walk to get back to Loop.
    b.enum_type(kOption, {t_loop});

    std::set<TypeId> visiting;
    // Meeting a type again on its own path adds no need, and none of these three holds anything
    // else that has one.
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), self_wrap, visiting)), "false");
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), self_array, visiting)), "false");
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), t_loop, visiting)), "false");

    // The caller's path: a type on it answers false, and the set comes back as it was given.
    visiting = {w.t_handle};
    // False even though Handle has a drop function: being on the path is tested first. Trio
    // follows as it holds nothing but Handles, while Guard stays true because of its own `unlock`.
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), w.t_handle, visiting)), "false");
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), w.t_trio, visiting)), "false");
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), w.t_guard, visiting)), "true");
    // What the caller put in must still be there: the walk may remove only what it added itself.
    EXPECT_EQ(visiting, (std::set<TypeId>{w.t_handle}));
    visiting = {w.t_slot};
    // Slot is the only part of Holder that could need a drop, and it is on the path.
    EXPECT_EQ(answer(concrete_type_needs_drop(w.program(), w.t_holder, visiting)), "false");
}

TEST(ConcreteTypeNeedsDrop, ViewOverAnInternerGivesTheSameAnswers) {
    const HandleWorld w;
    const HirProgram& p = w.program();
    // Built from the same table in the same order, so a TypeId means the same type in both views.
    // The view below keeps a pointer to it, so it has to live as long as the view.
    const Interner interner(p.types);
    const DropGlueView indexed{interner.types(), p.type_defs, p.functions, p.layout, &interner};
    // Goes through the whole table, which includes types without glue and instances of generic
    // types.
    for (std::uint32_t i = 0; i < p.types.size(); ++i) {
        std::set<TypeId> a;
        std::set<TypeId> b;
        EXPECT_EQ(answer(concrete_type_needs_drop(indexed, TypeId{i}, a)),
                  answer(concrete_type_needs_drop(p, TypeId{i}, b)))
            << i;
        auto plain = concrete_drop_block(p, local_place(TypeId{i}), TypeId{i}, kGlueSpan);
        auto viewed = concrete_drop_block(indexed, local_place(TypeId{i}), TypeId{i}, kGlueSpan);
        // An assertion, since the next step dereferences both results. Where the two fail, only
        // the fact of the failure is compared, not its text.
        ASSERT_EQ(plain.has_value(), viewed.has_value()) << i;
        if (plain) {
            EXPECT_EQ(*plain, *viewed) << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Written types

TEST(ExecutableAnnotationMatches, AgainstTheAnalysersAnswer) {
    ProgramBuilder b;
    // The expected types below refer to these entries by id, so each part type has to be in the
    // table before the cases are written.
    const TypeId t_int = b.integer(IntegerType::LegacyInt);
    const TypeId t_i32 = b.integer(IntegerType::I32);
    const TypeId t_usize = b.integer(IntegerType::Usize);
    const TypeId t_bool = b.type(CT::Bool{});
    const SymbolId a_point = b.structure("a.Point", {{"x", kInt}});
    const SymbolId point = b.structure("Point", {{"y", kInt}});
    // A struct that is really called T, to see which meaning wins when T is also a bound type
    // parameter.
    const SymbolId t_struct = b.structure("T", {});
    const SymbolId pair = b.structure("Pair", {{"l", named("L")}, {"r", named("R")}}, {"L", "R"});
    const GenericBindings none;
    const GenericBindings t_is_int = {{"T", t_int}};

    struct Case {
        std::string what;
        CT type;
        TypeAnnotation annotation;
        GenericBindings bindings;
        // Two expected answers per case, since the executable builder and the analyser match by
        // slightly different rules; only the rows under the three differences disagree.
        bool executable;
        bool analyser;
    };
    // The differences in short: a bound name matches only its binding for the executable side,
    // while the analyser also takes a type of that name; a bare `Option` matches Option[int] only
    // on the executable side; and so does an inferred type with unit.
    const std::vector<Case> cases = {
        // Names: equal, or equal after the last ".".
        {"a.Point ~ Point", CT::Struct{a_point, {}}, named("Point"), none, true, true},
        {"a.Point ~ b.Point", CT::Struct{a_point, {}}, named("b.Point"), none, true, true},
        {"Point ~ a.Point", CT::Struct{point, {}}, named("a.Point"), none, true, true},
        {"a.Point !~ Poin", CT::Struct{a_point, {}}, named("Poin"), none, false, false},
        {"Point !~ Poin", CT::Struct{point, {}}, named("Poin"), none, false, false},
        // The three differences.
        {"a bound name: equality alone", CT::Struct{t_struct, {}}, named("T"), t_is_int, false, true},
        {"an unbound name: whatever the arguments", CT::Enum{kOption, {t_int}}, named("Option"), none, true, false},
        {"inferred is unit", CT::Unit{}, kInferred, none, true, false},
        // Where both agree.
        {"a bound name: the bound type", CT::Integer{IntegerType::LegacyInt}, named("T"), t_is_int, true, true},
        {"unit", CT::Unit{}, kUnit, none, true, true},
        {"int is the legacy int", CT::Integer{IntegerType::LegacyInt}, kInt, none, true, true},
        {"int is not i32", CT::Integer{IntegerType::I32}, kInt, none, false, false},
        {"i32", CT::Integer{IntegerType::I32}, kI32, none, true, true},
        {"usize", CT::Integer{IntegerType::Usize}, kUsize, none, true, true},
        {"str", CT::LegacyStr{}, kStr, none, true, true},
        {"list[int]", CT::LegacyList{t_int}, list(kInt), none, true, true},
        {"list[int] !~ list[bool]", CT::LegacyList{t_int}, list(kBool), none, false, false},
        {"ptr", CT::Pointer{true, t_int}, ptr(kInt), none, true, true},
        {"ptr !~ const_ptr", CT::Pointer{true, t_int}, const_ptr(kInt), none, false, false},
        {"const_ptr", CT::Pointer{false, t_int}, const_ptr(kInt), none, true, true},
        {"borrow mut", CT::Borrow{true, t_i32}, borrow(true, kI32), none, true, true},
        {"borrow !~ borrow mut", CT::Borrow{false, t_i32}, borrow(true, kI32), none, false, false},
        {"slice", CT::Slice{false, t_bool}, slice(kBool), none, true, true},
        {"mut_slice", CT::Slice{true, t_bool}, mut_slice(kBool), none, true, true},
        {"slice !~ mut_slice", CT::Slice{false, t_bool}, mut_slice(kBool), none, false, false},
        {"array", CT::Array{t_usize, 4}, array(kUsize, 4), none, true, true},
        {"array of another length", CT::Array{t_usize, 4}, array(kUsize, 5), none, false, false},
        {"generic instance", CT::Enum{kOption, {t_int}}, generic("Option", {kInt}), none, true, true},
        {"generic instance, other argument", CT::Enum{kOption, {t_int}}, generic("Option", {kBool}), none, false,
         false},
        {"generic instance, argument count", CT::Struct{pair, {t_int, t_int}}, generic("Pair", {kInt}), none, false,
         false},
        {"generic instance through a bound name", CT::Struct{pair, {t_int, t_bool}},
         generic("Pair", {named("T"), kBool}), t_is_int, true, true},
        {"fn", CT::Function{quarn_ast::CallConvention::Quarn, {t_int}, TypeId{0}},
         function(quarn_ast::CallConvention::Quarn, {kInt}, kUnit), none, true, true},
        {"fn of another convention", CT::Function{quarn_ast::CallConvention::C, {t_int}, TypeId{0}},
         function(quarn_ast::CallConvention::Quarn, {kInt}, kUnit), none, false, false},
        {"closure", CT::ClosureShape{{t_int, t_bool}, t_int}, closure({kInt, kBool}, kInt), none, true, true},
        {"closure with a parameter less", CT::ClosureShape{{t_int, t_bool}, t_int}, closure({kInt}, kInt), none, false,
         false},
        {"a type parameter matches nothing", CT::GenericParam{GenericDefId{0}, 0}, named("U"), none, false, false},
    };
    const HirProgram& p = b.program;
    for (const Case& c : cases) {
        // The two functions share a name but take type and annotation in opposite order, so the
        // qualified call below is not interchangeable with this one.
        EXPECT_EQ(annotation_matches(p, c.type, c.annotation, c.bindings), c.executable) << c.what;
        EXPECT_EQ(quarn_hir::annotation_matches(p, c.annotation, c.type, c.bindings), c.analyser) << c.what;
    }
}

TEST(ExecutableAnnotationMatches, NestingPastTheBoundMatchesNothing) {
    ProgramBuilder b;
    TypeId type = b.integer(IntegerType::LegacyInt);
    TypeAnnotation annotation = kInt;
    // Type and annotation grow in step, so they are equal in shape at each depth and only the
    // nesting bound can make them differ.
    for (std::size_t i = 0; i < kMaxTypeNesting + 1; ++i) {
        type = b.type(CT::Pointer{true, type});
        annotation = ptr(std::move(annotation));
    }
    EXPECT_FALSE(annotation_matches(b.program, b.program.type(type), annotation, {}));
    // One level less matches.
    const auto* outer = std::get_if<quarn_ast::PointerType>(&annotation.node);
    // Takes one pointer off both sides, which leaves kMaxTypeNesting pointers around the int: the
    // deepest nesting that still matches.
    const TypeId inner = b.program.type(type).get_if<CT::Pointer>()->pointee;
    EXPECT_TRUE(annotation_matches(b.program, b.program.type(inner), *outer->pointee, {}));
}

TEST(AnnotationCanNeedDrop, QuickFilterByWrittenShape) {
    HandleWorld w;
    // With an open type as the binding, the filter can't rule a drop out and has to say yes.
    const TypeId param = w.b.type(CT::GenericParam{GenericDefId{0}, 0});
    struct Case {
        std::string what;
        TypeAnnotation annotation;
        GenericBindings bindings;
        bool expected;
    };
    // True means only that a closer look is needed: Option[int] and an array of int pass the
    // filter though neither needs a drop. False has to be right for pointers and borrows. Names
    // must be equal here, so `x.Handle` isn't taken for Handle, unlike in annotation_matches.
    const std::vector<Case> cases = {
        {"a written instance", generic("Option", {kInt}), {}, true},
        {"an array", array(kInt, 2), {}, true},
        {"a name bound to int", named("T"), {{"T", w.t_int}}, false},
        {"a name bound to Handle", named("T"), {{"T", w.t_handle}}, true},
        {"a name bound to an open type", named("T"), {{"T", param}}, true},
        {"a defined name", named("Handle"), {}, true},
        {"a defined name that needs nothing", named("Holder"), {}, true},
        {"an unknown name", named("Nowhere"), {}, false},
        {"a name defined under another module", named("x.Handle"), {}, false},
        {"int", kInt, {}, false},
        {"a pointer", ptr(named("Handle")), {}, false},
        {"a borrow", borrow(true, named("Handle")), {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(annotation_can_need_drop(w.program(), c.annotation, c.bindings), c.expected) << c.what;
    }
}

TEST(InternAnnotationType, FindsOrAppendsExactlyOneEntry) {
    ProgramBuilder b;
    const TypeId t_int = b.integer(IntegerType::LegacyInt);
    const SymbolId pair = b.structure("Pair", {{"a", kInt}});
    // The named parts have to resolve to this entry; the cases then build new types around it.
    const TypeId t_pair = b.struct_type(pair);
    const TypeId ptr_pair = b.type(CT::Pointer{true, t_pair});  // already there

    struct Case {
        std::string what;
        TypeAnnotation annotation;
        CT expected;
    };
    const std::vector<Case> cases = {
        {"ptr[Pair]", ptr(named("Pair")), CT::Pointer{true, t_pair}},
        {"const_ptr[Pair]", const_ptr(named("Pair")), CT::Pointer{false, t_pair}},
        {"borrow mut Pair", borrow(true, named("Pair")), CT::Borrow{true, t_pair}},
        {"Option[Pair]", generic("Option", {named("Pair")}), CT::Enum{kOption, {t_pair}}},
        {"array[Pair, 3]", array(named("Pair"), 3), CT::Array{t_pair, 3}},
    };
    for (const Case& c : cases) {
        const std::size_t before = b.program.types.size();
        // Looked up before the call, because afterwards the type is in the table in either case.
        const bool existed = std::ranges::find(b.program.types, c.expected) != b.program.types.end();
        // The table is passed in to be changed and may grow, so references to its entries
        // shouldn't be kept across the call; the checks below go through the id.
        const auto first = intern_annotation_type(b.program, c.annotation);
        ASSERT_TRUE(first.has_value()) << c.what;
        EXPECT_EQ(b.program.type(*first), c.expected) << c.what;
        // ptr[Pair] was there already and adds nothing, while the other four add one entry each.
        EXPECT_EQ(b.program.types.size(), before + (existed ? 0 : 1)) << c.what;
        // Asked again: the same entry, nothing appended.
        EXPECT_EQ(intern_annotation_type(b.program, c.annotation), first) << c.what;
        EXPECT_EQ(b.program.types.size(), before + (existed ? 0 : 1)) << c.what;
    }
    EXPECT_EQ(intern_annotation_type(b.program, ptr(named("Pair"))), ptr_pair);

    // Bound names give their binding; resolvable annotations their entry; the rest nothing.
    const std::size_t size = b.program.types.size();
    // The table has far fewer than 42 entries at this point, so the binding is handed back as it
    // is, without a look at the table.
    EXPECT_EQ(intern_annotation_type(b.program, named("T"), {{"T", TypeId{42}}}), TypeId{42});
    EXPECT_EQ(intern_annotation_type(b.program, kInt), t_int);
    EXPECT_EQ(intern_annotation_type(b.program, named("Pair")), t_pair);
    // `bool` has no entry here and isn't added. The same lack makes Option[bool] fail below,
    // although Option itself is known.
    EXPECT_EQ(intern_annotation_type(b.program, kBool), std::nullopt);
    EXPECT_EQ(intern_annotation_type(b.program, list(named("Pair"))), std::nullopt);
    EXPECT_EQ(intern_annotation_type(b.program, generic("Nowhere", {kInt})), std::nullopt);
    EXPECT_EQ(intern_annotation_type(b.program, generic("Option", {kBool})), std::nullopt);
    // None of the failed requests may leave a part of its type behind.
    EXPECT_EQ(b.program.types.size(), size);
    // Parts are interned first: ptr[ptr[Option[Pair]]] adds the two pointers.
    const auto nested = intern_annotation_type(b.program, ptr(ptr(generic("Option", {named("Pair")}))));
    ASSERT_TRUE(nested.has_value());
    // Option[Pair] was added by the cases above, so only the inner and the outer pointer are new.
    EXPECT_EQ(b.program.types.size(), size + 2);
    // A part that has to be built past the nesting bound gives nothing, and nothing is added.
    TypeAnnotation deep = generic("Option", {kInt});
    // kMaxTypeNesting pointers around Option[int] make one level more than the bound allows.
    for (std::size_t i = 0; i < kMaxTypeNesting; ++i) deep = ptr(std::move(deep));
    const std::size_t before_deep = b.program.types.size();
    EXPECT_EQ(intern_annotation_type(b.program, deep), std::nullopt);
    // The size is unchanged, so a failure deep inside leaves no outer or inner part in the table.
    EXPECT_EQ(b.program.types.size(), before_deep);
    // Within the bound it is built, part by part.
    const auto* one_less = std::get_if<quarn_ast::PointerType>(&deep.node);
    ASSERT_TRUE(intern_annotation_type(b.program, *one_less->pointee).has_value());
    // One pointer less leaves kMaxTypeNesting - 1 pointers and Option[int] as new entries, which
    // is kMaxTypeNesting in total; `int` was there from the start.
    EXPECT_EQ(b.program.types.size(), before_deep + kMaxTypeNesting);
}

TEST(InternAnnotationType, InternerAndBareTableAgree) {
    ProgramBuilder b;
    b.integer(IntegerType::LegacyInt);
    const SymbolId pair = b.structure("Pair", {{"a", kInt}});
    b.struct_type(pair);
    Interner interner(b.program.types);
    // A copy of its own, so the two ways of interning start from equal tables and can't see each
    // other's additions.
    std::vector<CanonicalType> table = b.program.types;
    // The order is chosen so that later annotations meet earlier ones: the array reuses ptr[Pair],
    // and ptr[Pair] comes a second time. The last two add nothing, as `int` is already there and a
    // list isn't built.
    const std::vector<TypeAnnotation> annotations = {
        ptr(named("Pair")), borrow(true, named("Pair")), generic("Option", {named("Pair")}),
        array(ptr(named("Pair")), 2), ptr(named("Pair")), kInt, list(kInt),
    };
    for (const TypeAnnotation& annotation : annotations) {
        const auto by_interner = intern_annotation_type(interner, b.program.type_defs, annotation);
        const auto by_table = intern_annotation_type(table, b.program.type_defs, annotation);
        EXPECT_EQ(by_interner, by_table);
    }
    // Equal ids alone wouldn't show an extra entry at the end, so the whole tables are compared,
    // order included.
    EXPECT_EQ(interner.types(), table);
}

}  // namespace
}  // namespace quarn_hir::executable
