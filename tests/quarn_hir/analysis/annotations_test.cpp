// Written types: resolution into the type table, type names, compatibility, the type-parameter
// and Copy predicates, the annotation lookup and name matching, on the analyser after its first
// two passes; and the bounds that keep hostile nesting from exhausting the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/limits.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Span;
using quarn_ast::TypeAnnotation;

// resolve_type takes the position to report as an argument. The expected texts therefore say 9:4,
// although annotation_of parses each type on the first line of its own small source.
constexpr Span kAt{9, 4};

// The analyser after the prelude, pass 1 and pass 2.
Analyzer declared(std::string_view source) {
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    auto program = quarn_test::parse_source(source);
    if (!program) {
        ADD_FAILURE() << "source does not parse: " << to_string(program.error().front());
        return analyzer;
    }
    // Names are collected before the definitions are checked, which lets a field use a type
    // written further down: struct_chain gives S0 a field of type S1 before S1 appears, and no
    // diagnostic results.
    analyzer.collect(program->stmts);
    analyzer.check_type_definitions();
    return analyzer;
}

// A written type, as the parser reads it.
TypeAnnotation annotation_of(std::string_view text) {
    auto program = quarn_test::parse_source("static X: " + std::string(text) + "\n");
    if (!program || program->stmts.size() != 1) {
        ADD_FAILURE() << "type does not parse: " << text;
        // resolve_type turns an inferred type into Unit, so without the recorded failure a
        // mistyped case could look like a successful resolution.
        return quarn_ast::InferredType{};
    }
    return std::get<quarn_ast::StaticStmt>(program->stmts[0].node).ty;
}

std::vector<std::string> texts(const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(to_string(d));
    return out;
}

// The debug text of a type with every TypeId inside replaced by the text of its type.
std::string structure(const Analyzer& analyzer, TypeId id) {
    const std::string text = debug_text(analyzer.interner[id]);
    std::string out;
    std::size_t pos = 0;
    constexpr std::string_view kId = "TypeId(";
    while (true) {
        const std::size_t at = text.find(kId, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        const std::size_t close = text.find(')', at);
        // The digits lie between the end of "TypeId(" and the next closing bracket; std::stoul
        // throws if that text does not start with a number.
        const auto inner = static_cast<std::uint32_t>(std::stoul(text.substr(at + kId.size(), close - at - kId.size())));
        out += structure(analyzer, TypeId{inner});
        // Searching goes on after the bracket, so a type with several ids, such as a function with
        // its parameters and result, has them replaced from left to right.
        pos = close + 1;
    }
    // This copies what follows the last id. For a type without ids, such as Bool, it is the whole
    // text, which is also where the recursion ends.
    out.append(text, pos);
    return out;
}

// The name must be declared in the analyser's source or the prelude, because the iterator is used
// without comparing it to end().
SymbolId symbol_of(const Analyzer& analyzer, std::string_view name) { return analyzer.symbols.find(name)->second; }

// The order of these definitions fixes numbers that the tests spell out: after the prelude's 0 and
// 1, Box is symbol 2, Point 3 and Mode 4, and Box is generic definition 2. Put new definitions at
// the end, or the expected texts change. `helper` and `LIMIT` are there as names that exist but
// are not types.
constexpr const char* kDefinitions =
    "struct Box[T]:\n"
    "    value: T\n"
    "struct Point:\n"
    "    x: int\n"
    "    y: int\n"
    "enum Mode:\n"
    "    Fast\n"
    "    Slow\n"
    "fn helper() -> int:\n"
    "    return 1\n"
    "const LIMIT: int = 4\n";

// ---------------------------------------------------------------------------------------------
// Resolution

TEST(TypeResolution, EveryWrittenForm) {
    Analyzer analyzer = declared(kDefinitions);
    ASSERT_TRUE(analyzer.diagnostics.empty());
    // Owner 7 belongs to no definition here, since the prelude and Box use 0 to 2. Seeing 7 in a
    // result proves that T came from the bindings and not from a declared parameter.
    const TypeId bound = analyzer.interner.intern(CanonicalType::GenericParam{GenericDefId{7}, 1});
    const GenericEnv bindings{{"T", bound}};
    struct Case {
        const char* written;
        const char* canonical;
    };
    const Case cases[] = {
        {"unit", "Unit"},
        {"int", "Integer(LegacyInt)"},
        {"i8", "Integer(I8)"},
        {"u8", "Integer(U8)"},
        {"i16", "Integer(I16)"},
        {"u16", "Integer(U16)"},
        {"i32", "Integer(I32)"},
        {"u32", "Integer(U32)"},
        {"i64", "Integer(I64)"},
        {"u64", "Integer(U64)"},
        {"usize", "Integer(Usize)"},
        {"float", "Float"},
        {"f32", "F32"},
        {"f64", "F64"},
        {"bool", "Bool"},
        {"str", "LegacyStr"},
        {"bytes", "LegacyBytes"},
        {"buffer", "LegacyBuffer"},
        {"StringView", "StringView"},
        {"list[list[int]]", "LegacyList(LegacyList(Integer(LegacyInt)))"},
        {"ptr[u8]", "Pointer { mutable: true, pointee: Integer(U8) }"},
        {"const_ptr[u8]", "Pointer { mutable: false, pointee: Integer(U8) }"},
        {"slice[i16]", "Slice { mutable: false, element: Integer(I16) }"},
        {"mut_slice[i16]", "Slice { mutable: true, element: Integer(I16) }"},
        {"borrow Point", "Borrow { mutable: false, pointee: Struct { symbol: SymbolId(3), args: [] } }"},
        {"borrow mut Mode", "Borrow { mutable: true, pointee: Enum { symbol: SymbolId(4), args: [] } }"},
        {"array[f32, 3]", "Array { element: F32, length: 3 }"},
        {"Box[u8]", "Struct { symbol: SymbolId(2), args: [Integer(U8)] }"},
        {"Option[T]", "Enum { symbol: SymbolId(0), args: [GenericParam { owner: GenericDefId(7), index: 1 }] }"},
        {"Result[Point, Mode]",
         "Enum { symbol: SymbolId(1), args: [Struct { symbol: SymbolId(3), args: [] }, Enum { symbol: SymbolId(4), "
         "args: [] }] }"},
        {"fn(int, u8) -> bool",
         "Function { convention: Quarn, params: [Integer(LegacyInt), Integer(U8)], result: Bool }"},
        {"extern \"C\" fn(i32) -> unit", "Function { convention: C, params: [Integer(I32)], result: Unit }"},
        {"closure(T) -> T",
         "ClosureShape { params: [GenericParam { owner: GenericDefId(7), index: 1 }], result: GenericParam { owner: "
         "GenericDefId(7), index: 1 } }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const auto id = analyzer.resolve_type(annotation_of(c.written), bindings, kAt);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(structure(analyzer, *id), c.canonical);
        // Resolving again finds the same entry.
        EXPECT_EQ(analyzer.resolve_type(annotation_of(c.written), bindings, kAt), id);
    }
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // Generic instances are recorded as specialisations (Box is generic definition 2).
    const TypeId u8 = *analyzer.interner.find(integer_type(IntegerType::U8));
    EXPECT_TRUE(analyzer.specializations.contains(SpecializationKey{GenericDefId{2}, {u8}}));
    EXPECT_TRUE(analyzer.specializations.contains(SpecializationKey{GenericDefId{0}, {bound}}));
    // The three are Box[u8], Option[T] and Result[Point, Mode]. Each was resolved twice in the
    // loop, so the count also shows that a repeated instance is recorded once.
    EXPECT_EQ(analyzer.specializations.size(), 3u);
}

TEST(TypeResolution, InternsOnlyWhatSucceeds) {
    Analyzer analyzer = declared(kDefinitions);
    // The size is taken after the definitions were checked, so the types of their fields are
    // already counted and any growth comes from the calls below.
    const std::size_t before = analyzer.interner.size();
    // Inferred is Unit without interning anything.
    EXPECT_EQ(analyzer.resolve_type(quarn_ast::InferredType{}, {}, kAt), TypeId{0});
    EXPECT_EQ(analyzer.interner.size(), before);
    // A bound name returns its binding and interns nothing.
    const GenericEnv bindings{{"Point", TypeId{0}}};
    EXPECT_EQ(analyzer.resolve_type(annotation_of("Point"), bindings, kAt), TypeId{0});
    EXPECT_EQ(analyzer.interner.size(), before);
    // A failing inner annotation fails the whole and adds nothing.
    EXPECT_EQ(analyzer.resolve_type(annotation_of("ptr[list[Missing]]"), {}, kAt), std::nullopt);
    EXPECT_EQ(analyzer.interner.size(), before);
    ASSERT_EQ(analyzer.diagnostics.size(), 1u);
}

TEST(TypeResolution, Failures) {
    struct Case {
        const char* written;
        std::vector<std::string> diagnostics;
    };
    // A wrong number of arguments fails the whole type, and an unknown base name is reported
    // before its arguments matter. `fn(A) -> B` yields two diagnostics because the result is still
    // resolved after a parameter has failed.
    const Case cases[] = {
        {"Missing", {"E_UNKNOWN_TYPE at 9:4: unknown type `Missing`"}},
        {"Missing[int]", {"E_UNKNOWN_TYPE at 9:4: unknown type `Missing`"}},
        {"helper", {"E_NOT_A_TYPE at 9:4: `helper` is not a type"}},
        {"LIMIT", {"E_NOT_A_TYPE at 9:4: `LIMIT` is not a type"}},
        {"helper[int]", {"E_NOT_A_TYPE at 9:4: `helper` is not a type"}},
        {"Box", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Box` requires type arguments"}},
        {"Option", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Option` requires type arguments"}},
        {"Box[int, u8]", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Box` expects 1 arguments, found 2"}},
        {"Point[int]", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Point` expects 0 arguments, found 1"}},
        {"Result[int]", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Result` expects 2 arguments, found 1"}},
        {"list[Missing]", {"E_UNKNOWN_TYPE at 9:4: unknown type `Missing`"}},
        {"const_ptr[Box]", {"E_GENERIC_ARGUMENT_COUNT at 9:4: generic type `Box` requires type arguments"}},
        {"mut_slice[Gone]", {"E_UNKNOWN_TYPE at 9:4: unknown type `Gone`"}},
        {"borrow mut Gone", {"E_UNKNOWN_TYPE at 9:4: unknown type `Gone`"}},
        {"array[Gone, 2]", {"E_UNKNOWN_TYPE at 9:4: unknown type `Gone`"}},
        {"fn(A) -> B", {"E_UNKNOWN_TYPE at 9:4: unknown type `A`", "E_UNKNOWN_TYPE at 9:4: unknown type `B`"}},
        {"closure(int) -> B", {"E_UNKNOWN_TYPE at 9:4: unknown type `B`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // Each case gets a new analyser, so the diagnostics compared are those of that case alone.
        Analyzer analyzer = declared(kDefinitions);
        EXPECT_EQ(analyzer.resolve_type(annotation_of(c.written), {}, kAt), std::nullopt);
        EXPECT_EQ(texts(analyzer.diagnostics), c.diagnostics);
    }
}

TEST(TypeResolution, BoundNamesAndModuleNames) {
    Analyzer analyzer = declared(kDefinitions);
    const TypeId u8 = analyzer.interner.intern(integer_type(IntegerType::U8));
    // A bound parameter name beats a struct of the same name ...
    EXPECT_EQ(analyzer.resolve_type(annotation_of("Point"), {{"Point", u8}}, kAt), u8);
    // ... but the base of a generic instance is always the module-level name.
    const auto box = analyzer.resolve_type(annotation_of("Box[int]"), {{"Box", u8}}, kAt);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(structure(analyzer, *box), "Struct { symbol: SymbolId(2), args: [Integer(LegacyInt)] }");
    EXPECT_TRUE(analyzer.diagnostics.empty());
}

TEST(TypeResolution, FailedArgumentsAreLeftOut) {
    Analyzer analyzer = declared(kDefinitions);
    // An unknown argument still yields the struct, with the shorter argument list recorded.
    const auto box = analyzer.resolve_type(annotation_of("Box[Missing]"), {}, kAt);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(structure(analyzer, *box), "Struct { symbol: SymbolId(2), args: [] }");
    EXPECT_TRUE(analyzer.specializations.contains(SpecializationKey{GenericDefId{2}, {}}));
    // A failed parameter of a function type is left out; the result is still needed.
    const auto function = analyzer.resolve_type(annotation_of("fn(Missing, bool) -> int"), {}, kAt);
    ASSERT_TRUE(function.has_value());
    EXPECT_EQ(structure(analyzer, *function), "Function { convention: Quarn, params: [Bool], result: Integer(LegacyInt) }");
    // The same text appears twice, once for each of the two calls above.
    EXPECT_EQ(texts(analyzer.diagnostics), (std::vector<std::string>{
                                               "E_UNKNOWN_TYPE at 9:4: unknown type `Missing`",
                                               "E_UNKNOWN_TYPE at 9:4: unknown type `Missing`",
                                           }));
}

// ---------------------------------------------------------------------------------------------
// Names and compatibility

TEST(TypeNames, ByCanonicalVariant) {
    Analyzer analyzer = declared(kDefinitions);
    auto id = [&](CanonicalType type) { return analyzer.interner.intern(std::move(type)); };
    const TypeId u8 = id(integer_type(IntegerType::U8));
    // Names do not identify a type: I32 and LegacyInt both read "int", and LegacyStr and
    // StringView both read "str". Lists spell out their element, while pointers, borrows, slices
    // and arrays give just one word, and Option leaves out its argument. Symbol 99 has no
    // definition and falls back to "aggregate".
    const std::vector<std::pair<TypeId, std::string>> cases = {
        {id(CanonicalType::Unit{}), "unit"},
        {id(integer_type(IntegerType::I32)), "int"},
        {id(integer_type(IntegerType::LegacyInt)), "int"},
        {id(integer_type(IntegerType::I8)), "i8"},
        {u8, "u8"},
        {id(integer_type(IntegerType::I16)), "i16"},
        {id(integer_type(IntegerType::U16)), "u16"},
        {id(integer_type(IntegerType::U32)), "u32"},
        {id(integer_type(IntegerType::I64)), "i64"},
        {id(integer_type(IntegerType::U64)), "u64"},
        {id(integer_type(IntegerType::Usize)), "usize"},
        {id(CanonicalType::Float{}), "float"},
        {id(CanonicalType::F32{}), "f32"},
        {id(CanonicalType::F64{}), "f64"},
        {id(CanonicalType::Bool{}), "bool"},
        {id(CanonicalType::LegacyStr{}), "str"},
        {id(CanonicalType::StringView{}), "str"},
        {id(CanonicalType::LegacyBytes{}), "bytes"},
        {id(CanonicalType::LegacyBuffer{}), "buffer"},
        {id(CanonicalType::LegacyList{id(CanonicalType::LegacyList{u8})}), "list[list[u8]]"},
        {id(CanonicalType::Pointer{true, u8}), "ptr"},
        {id(CanonicalType::Borrow{false, u8}), "borrow"},
        {id(CanonicalType::Slice{true, u8}), "slice"},
        {id(CanonicalType::Array{u8, 4}), "array"},
        {id(CanonicalType::Struct{symbol_of(analyzer, "Point"), {}}), "Point"},
        {id(CanonicalType::Enum{SymbolId{0}, {u8}}), "Option"},
        {id(CanonicalType::Struct{SymbolId{99}, {}}), "aggregate"},
        {id(CanonicalType::Function{quarn_ast::CallConvention::C, {u8}, u8}), "fn"},
        {id(CanonicalType::ClosureShape{{}, u8}), "closure"},
        {id(CanonicalType::GenericParam{GenericDefId{0}, 0}), "generic"},
    };
    for (const auto& [type, expected] : cases) {
        // The trace uses the debug text, because several entries share a type name and could not
        // be told apart by it.
        SCOPED_TRACE(debug_text(analyzer.interner[type]));
        EXPECT_EQ(analyzer.type_name(type), expected);
    }
}

// The first argument is the type a value has, the second the type wanted, and the order matters.
// LegacyInt goes both ways with I32, U8 and U16, but not with U32, I64 or I8 in the directions
// listed. A mutable pointer may stand for a const one with the same pointee, not the reverse;
// slices and borrows get no such allowance.
TEST(TypeCompatibility, NarrowAndAsymmetric) {
    Analyzer analyzer = declared("");
    auto id = [&](CanonicalType type) { return analyzer.interner.intern(std::move(type)); };
    const TypeId legacy = id(integer_type(IntegerType::LegacyInt));
    const TypeId i32 = id(integer_type(IntegerType::I32));
    const TypeId u8 = id(integer_type(IntegerType::U8));
    const TypeId u16 = id(integer_type(IntegerType::U16));
    const TypeId u32 = id(integer_type(IntegerType::U32));
    const TypeId i64 = id(integer_type(IntegerType::I64));
    const TypeId i8 = id(integer_type(IntegerType::I8));
    const TypeId mut_ptr = id(CanonicalType::Pointer{true, u8});
    const TypeId ptr = id(CanonicalType::Pointer{false, u8});
    const TypeId other_ptr = id(CanonicalType::Pointer{false, i8});
    const TypeId mut_slice = id(CanonicalType::Slice{true, u8});
    const TypeId slice = id(CanonicalType::Slice{false, u8});
    const TypeId mut_borrow = id(CanonicalType::Borrow{true, u8});
    const TypeId borrow = id(CanonicalType::Borrow{false, u8});
    struct Case {
        TypeId actual, expected;
        bool compatible;
    };
    const Case cases[] = {
        {legacy, u8, true},         {u8, legacy, true},      {i32, legacy, true},     {legacy, i32, true},
        {legacy, u16, true},        {u16, legacy, true},     {legacy, legacy, true},  {u8, u16, false},
        {i32, u32, false},          {legacy, u32, false},    {legacy, i64, false},    {i8, legacy, false},
        {mut_ptr, ptr, true},       {ptr, mut_ptr, false},   {mut_ptr, other_ptr, false},
        {mut_slice, slice, false},  {mut_borrow, borrow, false}, {u8, mut_ptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug_text(analyzer.interner[c.actual]) + " for " + debug_text(analyzer.interner[c.expected]));
        EXPECT_EQ(analyzer.types_compatible(c.actual, c.expected), c.compatible);
    }
}

// ---------------------------------------------------------------------------------------------
// Predicates

TEST(TypePredicates, ContainsGeneric) {
    Analyzer analyzer = declared(kDefinitions);
    const TypeId t = analyzer.interner.intern(CanonicalType::GenericParam{GenericDefId{2}, 0});
    const GenericEnv bindings{{"T", t}};
    struct Case {
        const char* written;
        bool contains;
    };
    // The search goes through elements, pointees, arguments, parameters and results.
    // `Box[Box[int]]` gives false although Box has a field written T: the arguments of the
    // instance count, not the text of the definition.
    const Case cases[] = {
        {"T", true},
        {"int", false},
        {"list[ptr[T]]", true},
        {"list[ptr[u8]]", false},
        {"borrow mut T", true},
        {"mut_slice[T]", true},
        {"array[T, 2]", true},
        {"Box[T]", true},
        {"Box[Box[int]]", false},
        {"Point", false},
        {"fn(int, T) -> unit", true},
        {"fn(int) -> T", true},
        {"closure(int) -> bool", false},
        {"closure() -> Option[T]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const auto id = analyzer.resolve_type(annotation_of(c.written), bindings, kAt);
        ASSERT_TRUE(id.has_value());
        // The set holds the types on the current path. It must be empty again after the call,
        // which shows that entries are removed on the way out and the set can be used for another
        // search.
        std::set<TypeId> visited;
        EXPECT_EQ(analyzer.type_contains_generic(*id, visited), c.contains);
        EXPECT_TRUE(visited.empty());
    }
    // A type already on the caller's path is not searched again.
    std::set<TypeId> visited{t};
    // t is itself a type parameter, yet the answer is false: membership in the set is tested
    // before the kind of the type. This is the rule that ends a search which meets the same type
    // again.
    EXPECT_FALSE(analyzer.type_contains_generic(t, visited));
}

TEST(TypePredicates, CopyOfDefinitions) {
    Analyzer analyzer = declared(
        "struct Inner:\n"
        "    a: int\n"
        "    b: u8\n"
        "struct Pair:\n"
        "    x: Inner\n"
        "    y: Inner\n"
        "enum WithList:\n"
        "    Items(list[int])\n"
        "    Empty\n"
        "enum Plain:\n"
        "    A\n"
        "    B\n"
        "enum Payload:\n"
        "    Small(u8)\n"
        "    Far(ptr[Inner], borrow Inner, str, fn(int) -> int)\n"
        "struct Grid:\n"
        "    cells: array[Pair, 4]\n"
        "struct HasBytes:\n"
        "    b: bytes\n"
        "struct HasClosure:\n"
        "    c: closure() -> int\n"
        "struct Node:\n"
        "    value: int\n"
        "    next: Node\n"
        "struct Gen[T]:\n"
        "    value: T\n"
        "struct HoldsGen:\n"
        "    g: Gen[int]\n"
        "struct HoldsGenOfStruct:\n"
        "    g: Gen[Inner]\n"
        "struct Handle:\n"
        "    fd: int\n"
        "struct HoldsHandle:\n"
        "    h: Handle\n"
        "struct Uses:\n"
        "    a: Pair\n"
        "    b: Handle\n"
        "    c: Gen[list[int]]\n");
    // The streamed text is evaluated only when the assertion fails, and then the list is not
    // empty, so front() has an element to return.
    ASSERT_TRUE(analyzer.diagnostics.empty()) << texts(analyzer.diagnostics).front();
    // Handle has a drop function (the signature pass records the target).
    FunctionDef drop;
    // declared stops after two passes, so the drop function is added by hand. Without it Handle
    // would be Copy, since its one field is an int, just as Inner is Copy with two scalar fields.
    drop.kind = quarn_ast::FunctionKind::Drop;
    drop.drop_target = symbol_of(analyzer, "Handle");
    analyzer.functions.push_back(drop);

    auto nominal = [&](std::string_view name) {
        return analyzer.interner.intern(CanonicalType::Struct{symbol_of(analyzer, name), {}});
    };
    auto enum_type = [&](std::string_view name) {
        return analyzer.interner.intern(CanonicalType::Enum{symbol_of(analyzer, name), {}});
    };
    const TypeId legacy = analyzer.interner.intern(integer_type(IntegerType::LegacyInt));
    const TypeId list = analyzer.interner.intern(CanonicalType::LegacyList{legacy});
    struct Case {
        const char* what;
        TypeId type;
        bool copy;
    };
    // Fields and payloads are judged by their written type, which can differ from the canonical
    // one. WithList is not Copy because its payload is written `list[int]`, while the canonical
    // list is Copy, and so is Gen when its T is bound to that list. HoldsGenOfStruct fails because
    // a struct argument is not looked up. Node fails because it meets itself on the path.
    const Case cases[] = {
        {"struct of two Copy struct fields", nominal("Pair"), true},
        {"enum with a payload written list[int]", enum_type("WithList"), false},
        {"the canonical list type", list, true},
        {"enum without payloads", enum_type("Plain"), true},
        {"enum of scalar, pointer, borrow, str and function payloads", enum_type("Payload"), true},
        {"array of Copy structs", nominal("Grid"), true},
        {"struct with bytes", nominal("HasBytes"), false},
        {"struct with a closure", nominal("HasClosure"), false},
        {"struct holding itself", nominal("Node"), false},
        {"generic instance written with a primitive argument", nominal("HoldsGen"), true},
        {"generic instance written with a struct argument", nominal("HoldsGenOfStruct"), false},
        {"instance with a list argument", analyzer.interner.intern(CanonicalType::Struct{symbol_of(analyzer, "Gen"), {list}}), true},
        {"struct with a drop function", nominal("Handle"), false},
        {"struct holding one with a drop function", nominal("HoldsHandle"), false},
        {"struct with a field of a type that has a drop function", nominal("Uses"), false},
        {"definition that does not exist", analyzer.interner.intern(CanonicalType::Struct{SymbolId{500}, {}}), false},
        {"type parameter", analyzer.interner.intern(CanonicalType::GenericParam{GenericDefId{0}, 0}), false},
        {"closure", analyzer.interner.intern(CanonicalType::ClosureShape{{}, legacy}), false},
        {"array of closures",
         analyzer.interner.intern(CanonicalType::Array{analyzer.interner.intern(CanonicalType::ClosureShape{{}, legacy}), 2}),
         false},
        {"pointer to a closure",
         analyzer.interner.intern(CanonicalType::Pointer{true, analyzer.interner.intern(CanonicalType::ClosureShape{{}, legacy})}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(analyzer.is_copy(c.type), c.copy);
        std::set<TypeId> visited;
        // is_copy_inner with an empty set must give the same answer as is_copy, and must hand the
        // set back empty.
        EXPECT_EQ(analyzer.is_copy_inner(c.type, visited), c.copy);
        EXPECT_TRUE(visited.empty());
    }
    // A type already on the caller's path is not Copy.
    std::set<TypeId> visited{nominal("Inner")};
    EXPECT_FALSE(analyzer.is_copy_inner(nominal("Inner"), visited));
    EXPECT_FALSE(analyzer.is_copy_inner(nominal("Pair"), visited));
}

TEST(TypePredicates, CopyOfAnnotations) {
    // What the definitions use decides what is in the type table. Holder's fields bring in Used
    // and Box[u8], whereas nothing uses Lonely, so its name alone cannot be found there.
    Analyzer analyzer = declared(
        "struct Used:\n"
        "    a: int\n"
        "struct Holder:\n"
        "    u: Used\n"
        "    b: Box[u8]\n"
        "struct Lonely:\n"
        "    a: int\n"
        "struct Box[T]:\n"
        "    v: T\n");
    const TypeId closure = analyzer.interner.intern(CanonicalType::ClosureShape{{}, TypeId{0}});
    const GenericEnv bindings{{"C", closure}, {"U", TypeId{0}}};
    struct Case {
        const char* written;
        bool copy;
    };
    // For a pointer, borrow or function type the outer form decides, so `borrow mut bytes` is Copy
    // although `bytes` is not. An array follows its element.
    const Case cases[] = {
        {"int", true},        {"ptr[list[int]]", true}, {"borrow mut bytes", true}, {"fn(bytes) -> bytes", true},
        {"list[int]", false}, {"bytes", false},         {"buffer", false},          {"closure() -> int", false},
        {"array[Used, 2]", true},
        {"array[list[int], 2]", false},
        {"Used", true},
        {"x.Used", true},  // the part after the last dot names the definition
        {"C", false},      // bound to a closure type
        {"U", true},       // bound to unit
        {"Lonely", false}, // never used as a type, so not in the table
        {"Box", false},    // generic: a plain name does not pick it
        {"Box[u8]", true},
        {"Box[U]", false},  // Box[unit] is not in the table yet
        {"Box[i64]", false},  // no such instance in the table
        {"Box[Used]", false}, // only primitive and bound arguments are looked up
        {"Missing", false},
        {"Missing[int]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::set<TypeId> visited;
        EXPECT_EQ(analyzer.annotation_is_copy(annotation_of(c.written), bindings, visited), c.copy);
        EXPECT_TRUE(visited.empty());
    }
    // Box[U] needs Box[unit] in the table.
    analyzer.interner.intern(CanonicalType::Struct{symbol_of(analyzer, "Box"), {TypeId{0}}});
    std::set<TypeId> visited;
    EXPECT_TRUE(analyzer.annotation_is_copy(annotation_of("Box[U]"), bindings, visited));
    std::set<TypeId> fresh;
    std::set<TypeId> empty_bindings_visited;
    // An inferred type is not Copy here, although resolve_type maps it to Unit and a written unit
    // is Copy. Code that treats the two alike would change this answer.
    EXPECT_FALSE(analyzer.annotation_is_copy(quarn_ast::InferredType{}, {}, empty_bindings_visited));
    EXPECT_TRUE(analyzer.annotation_is_copy(quarn_ast::UnitType{}, {}, fresh));
}

TEST(TypePredicates, FindAnnotationTypeNeverInterns) {
    Analyzer analyzer = declared(
        "struct Holder:\n"
        "    a: int\n"
        "    b: bool\n"
        "    c: ptr[u8]\n");
    const std::size_t before = analyzer.interner.size();
    // T is bound to an id directly, so the lookup can return it as it is, whatever type it stands
    // for.
    const GenericEnv bindings{{"T", TypeId{3}}};
    struct Case {
        const char* written;
        std::optional<CanonicalType> found;  // nothing when no entry is expected
    };
    // Holder's fields put int, bool and ptr[u8] in the table. `ptr[u8]` is still not found, so
    // this lookup does not cover every type that the table holds.
    const Case cases[] = {
        {"int", integer_type(IntegerType::LegacyInt)},
        {"u8", integer_type(IntegerType::U8)},
        {"bool", CanonicalType(CanonicalType::Bool{})},
        {"i64", std::nullopt},  // not in the table
        {"float", std::nullopt},
        {"StringView", std::nullopt},
        {"unit", std::nullopt},  // never looked up, though always in the table
        {"ptr[u8]", std::nullopt},
        {"Holder", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const auto id = analyzer.find_annotation_type(annotation_of(c.written), bindings);
        if (c.found) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(analyzer.interner[*id], *c.found);
        } else {
            EXPECT_EQ(id, std::nullopt);
        }
    }
    EXPECT_EQ(analyzer.find_annotation_type(annotation_of("T"), bindings), TypeId{3});
    // The size is unchanged after all these lookups, including those that found nothing.
    EXPECT_EQ(analyzer.interner.size(), before);
    // Once the entry exists the same annotation is found, so the earlier miss came from the table
    // and not from the name. `unit` differs: it is in the table and still not found.
    analyzer.interner.intern(CanonicalType::StringView{});
    EXPECT_TRUE(analyzer.find_annotation_type(annotation_of("StringView"), {}).has_value());
}

TEST(DefinitionNames, LastPartMatches) {
    struct Case {
        const char* defined;
        const char* written;
        bool matches;
    };
    // Both names are cut after their last dot and the rests compared, so `a.b.Point` matches
    // `c.Point`. `Point.` leaves an empty rest and does not match, while two empty names do.
    // `__quarn_m1_Point` has no dot and is compared whole.
    const Case cases[] = {
        {"Point", "Point", true},       {"a.b.Point", "Point", true},   {"a.b.Point", "c.Point", true},
        {"Point", "c.Point", true},     {"a.b.Point", "Poin", false},   {"a.b.Point", "a.b.Poin", false},
        {"a.Point", "Point.", false},   {"", "", true},                 {"__quarn_m1_Point", "Point", false},
        {"a.b.Point", "a.b.Point", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.defined) + " / " + c.written);
        EXPECT_EQ(definition_name_matches(c.defined, c.written), c.matches);
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile nesting

std::string struct_chain(std::size_t length) {
    std::string source;
    for (std::size_t i = 0; i + 1 < length; ++i) {
        source += "struct S" + std::to_string(i) + ":\n    next: S" + std::to_string(i + 1) + "\n";
    }
    source += "struct S" + std::to_string(length - 1) + ":\n    value: int\n";
    return source;
}

TEST(TypePredicatesBound, ChainOfStructsByValue) {
    // Both chains end in an int, so every struct in them could be Copy. The 100 long chain gets
    // that answer; the 600 long one is too deep for the walk, which then answers false.
    for (const auto& [length, copy] : {std::pair<std::size_t, bool>{600, false}, {100, true}}) {
        SCOPED_TRACE(length);
        Analyzer analyzer = declared(struct_chain(length));
        ASSERT_TRUE(analyzer.diagnostics.empty());
        // No struct in the chain uses S0, so this call is what puts it in the table. The
        // annotation lookup below depends on that, as a plain name missing from the table is not
        // Copy.
        const TypeId head = analyzer.interner.intern(CanonicalType::Struct{symbol_of(analyzer, "S0"), {}});
        EXPECT_EQ(analyzer.is_copy(head), copy);
        std::set<TypeId> visited;
        EXPECT_EQ(analyzer.annotation_is_copy(annotation_of("S0"), {}, visited), copy);
        EXPECT_TRUE(visited.empty());
    }
}

// A canonical type `levels` deep: wrap(wrap(... inner)).
template <class Wrap>
TypeId nested(Analyzer& analyzer, TypeId inner, std::size_t levels, Wrap wrap) {
    TypeId id = inner;
    for (std::size_t i = 1; i < levels; ++i) id = analyzer.interner.intern(wrap(id));
    return id;
}

TEST(TypePredicatesBound, DeepCanonicalTypesGetTheSafeAnswer) {
    Analyzer analyzer = declared("");
    const TypeId legacy = analyzer.interner.intern(integer_type(IntegerType::LegacyInt));
    auto pointer = [](TypeId id) { return CanonicalType(CanonicalType::Pointer{true, id}); };
    auto array = [](TypeId id) { return CanonicalType(CanonicalType::Array{id, 1}); };

    // Exactly at the bound the walks still answer; one level more gets the safe answer.
    std::set<TypeId> visited;
    EXPECT_FALSE(analyzer.type_contains_generic(nested(analyzer, legacy, kMaxTypeNesting, pointer), visited));
    // There is no type parameter at any depth, so true here is the cautious answer and not a
    // finding. For this question "may contain one" is the careful side, whereas for is_copy it is
    // false.
    EXPECT_TRUE(analyzer.type_contains_generic(nested(analyzer, legacy, kMaxTypeNesting + 1, pointer), visited));
    EXPECT_TRUE(analyzer.type_contains_generic(nested(analyzer, legacy, 20'000, pointer), visited));
    // The three calls share one set, so the entries are removed even when a walk stops at the
    // bound.
    EXPECT_TRUE(visited.empty());

    // Arrays are used because the answer for an array depends on its element, which makes the walk
    // go down through every level. Pointers would answer at the first.
    EXPECT_TRUE(analyzer.is_copy(nested(analyzer, legacy, kMaxTypeNesting, array)));
    EXPECT_FALSE(analyzer.is_copy(nested(analyzer, legacy, kMaxTypeNesting + 1, array)));
    EXPECT_FALSE(analyzer.is_copy(nested(analyzer, legacy, 20'000, array)));
    // A pointer is Copy whatever it points to: nothing below it is looked at.
    EXPECT_TRUE(analyzer.is_copy(nested(analyzer, legacy, 20'000, pointer)));

    // Names of nested lists are written without recursion.
    auto list = [](TypeId id) { return CanonicalType(CanonicalType::LegacyList{id}); };
    const std::string name = analyzer.type_name(nested(analyzer, legacy, 20'000, list));
    std::string expected;
    // A nesting of 20'000 levels includes the int itself, which leaves 19'999 lists around it.
    for (int i = 0; i < 19'999; ++i) expected += "list[";
    expected += "int";
    expected.append(19'999, ']');
    // The strings are compared inside EXPECT_TRUE so that a failure prints 40 characters.
    // EXPECT_EQ would write out both texts, and the expected one has 119'997 characters.
    EXPECT_TRUE(name == expected) << name.substr(0, 40);
}

}  // namespace
}  // namespace quarn_hir
