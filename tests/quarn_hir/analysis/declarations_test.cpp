// Declaration collection: the prelude enums, module-level symbols and their numbering, standard
// imports, the definition records, the legacy annotations of declarations written without a
// type, and the checks of type definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Span;

// The analyser after the prelude, pass 1 and pass 2 over `statements`.
Analyzer declared(const std::vector<quarn_ast::Stmt>& statements) {
    // The order matters for the numbering that the tests rely on: the prelude goes in first, so
    // its two enums hold symbols 0 and 1 and the first user declaration gets symbol 2. Function
    // signatures and bodies are not checked on this path, which is why sources below may call
    // functions that nobody declares.
    Analyzer analyzer(Profile::Hosted, kHostedDataLayout);
    analyzer.install_prelude();
    analyzer.collect(statements);
    analyzer.check_type_definitions();
    return analyzer;
}

// A source that does not parse marks the test as failed without stopping it. The caller then gets
// an analyser over an empty program, holding the prelude alone, so its later assertions still have
// a valid object to look at. Just the first parse error is shown.
Analyzer declared(std::string_view source) {
    auto program = quarn_test::parse_source(source);
    if (!program) {
        ADD_FAILURE() << "source does not parse: " << to_string(program.error().front());
        return declared(std::vector<quarn_ast::Stmt>{});
    }
    return declared(program->stmts);
}

// Renders each diagnostic as "CODE at line:column: message", so one vector comparison checks code,
// position, wording, number and order together.
std::vector<std::string> texts(const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::string> out;
    for (const auto& d : diagnostics) out.push_back(to_string(d));
    return out;
}

// Returns the first definition with that name, as a reference into `analyzer.type_defs`, so the
// analyser must outlive the result. A missing name throws because gtest's ASSERT macros can only
// be used in functions returning void; gtest reports the exception as a failure of the running
// test.
const TypeDef& type_def(const Analyzer& analyzer, std::string_view name) {
    for (const TypeDef& def : analyzer.type_defs) {
        if (def.name == name) return def;
    }
    throw std::runtime_error("no type definition " + std::string(name));
}

// This only looks the type up. A true result therefore means that an earlier pass interned it, not
// that the question itself created it.
bool has_type(const Analyzer& analyzer, const CanonicalType& type) { return analyzer.interner.find(type).has_value(); }

// ---------------------------------------------------------------------------------------------
// Prelude

TEST(DeclarationPrelude, OptionAndResultAsDeclared) {
    const Analyzer analyzer = declared("");
    // ASSERT rather than EXPECT, because the loop below indexes both definitions directly.
    ASSERT_EQ(analyzer.type_defs.size(), 2u);
    const quarn_ast::TypeAnnotation t = quarn_ast::NamedType{"T"};
    const quarn_ast::TypeAnnotation e = quarn_ast::NamedType{"E"};
    struct Expected {
        std::string name;
        std::vector<quarn_ast::TypeAnnotation> payload;
    };
    // The order within each row is part of the expectation, since position fixes both the
    // discriminant and the variant id: None is 0 and Some is 1, then Ok is 0 and Err is 1 again.
    const std::vector<std::vector<Expected>> expected = {
        {{"None", {}}, {"Some", {t}}},
        {{"Ok", {t}}, {"Err", {e}}},
    };
    // Declared outside the loop on purpose: variant ids run on across enums while discriminants
    // restart. None and Some have ids 0 and 1, Ok and Err have ids 2 and 3, yet Ok has
    // discriminant 0.
    std::uint32_t variant_id = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const TypeDef& def = analyzer.type_defs[i];
        EXPECT_EQ(def.symbol, SymbolId{static_cast<std::uint32_t>(i)});
        EXPECT_EQ(def.generic, GenericDefId{static_cast<std::uint32_t>(i)});
        EXPECT_TRUE(def.is_public);
        EXPECT_EQ(def.span, (Span{1, 1}));
        ASSERT_NE(def.kind.as_enum(), nullptr);
        const auto& variants = def.kind.as_enum()->variants;
        ASSERT_EQ(variants.size(), expected[i].size());
        for (std::size_t v = 0; v < variants.size(); ++v) {
            EXPECT_EQ(variants[v].id, VariantId{variant_id++});
            EXPECT_EQ(variants[v].name, expected[i][v].name);
            EXPECT_EQ(variants[v].payload, expected[i][v].payload);
            EXPECT_EQ(variants[v].discriminant, v);
            EXPECT_EQ(variants[v].span, (Span{1, 1}));
        }
    }
    EXPECT_EQ(analyzer.type_defs[0].generic_params, (std::vector<std::string>{"T"}));
    EXPECT_EQ(analyzer.type_defs[1].generic_params, (std::vector<std::string>{"T", "E"}));
    // Pass 2 binds their parameters: Option's T, then Result's T and E.
    ASSERT_EQ(analyzer.interner.size(), 4u);
    // The pair is the owning generic definition and the position in its parameter list. The T of
    // Option and the T of Result are therefore different types although they share a name, and E
    // is position 1 of definition 1.
    EXPECT_EQ(analyzer.interner[TypeId{1}], CanonicalType(CanonicalType::GenericParam{GenericDefId{0}, 0}));
    EXPECT_EQ(analyzer.interner[TypeId{2}], CanonicalType(CanonicalType::GenericParam{GenericDefId{1}, 0}));
    EXPECT_EQ(analyzer.interner[TypeId{3}], CanonicalType(CanonicalType::GenericParam{GenericDefId{1}, 1}));
    EXPECT_TRUE(analyzer.diagnostics.empty());
}

// ---------------------------------------------------------------------------------------------
// Symbols

TEST(DeclarationSymbols, UserDeclarationsOfPreludeNamesAreDuplicates) {
    // One clash is with an enum and the other with a function, which shows that types and
    // functions share a single module namespace with the prelude.
    const Analyzer analyzer = declared(
        "enum Option:\n"
        "    Nothing\n"
        "fn Result() -> int:\n"
        "    return 1\n");
    EXPECT_EQ(texts(analyzer.diagnostics), (std::vector<std::string>{
                                               "E_DUPLICATE_SYMBOL at 1:2: duplicate module symbol `Option`",
                                               "E_DUPLICATE_SYMBOL at 3:2: duplicate module symbol `Result`",
                                           }));
    // The prelude definitions stay, and nothing of the rejected ones is recorded.
    ASSERT_EQ(analyzer.type_defs.size(), 2u);
    EXPECT_EQ(analyzer.type_defs[0].kind.as_enum()->variants[0].name, "None");
    EXPECT_EQ(analyzer.symbols.at("Option"), SymbolId{0});
    EXPECT_TRUE(analyzer.functions.empty());
    // Both counters still stand at the prelude's values. The variant `Nothing` took no id either:
    // four variants are None, Some, Ok and Err.
    EXPECT_EQ(analyzer.symbol_count, 2u);
    EXPECT_EQ(analyzer.variant_count, 4u);
}

TEST(DeclarationSymbols, ARejectedDuplicateTakesNoIds) {
    // The name `f` is declared five times, as function, function, struct, constant and static. The
    // first one wins, and the kind of the later ones makes no difference.
    const Analyzer analyzer = declared(
        "fn f[T](x: T) -> T:\n"
        "    return x\n"
        "fn f[T](x: T) -> T:\n"
        "    return x\n"
        "struct f:\n"
        "    a: int\n"
        "const f: int = 1\n"
        "static f: int = 2\n"
        "fn g[U](x: U) -> U:\n"
        "    return x\n"
        "struct S:\n"
        "    b: int\n");
    EXPECT_EQ(texts(analyzer.diagnostics), (std::vector<std::string>{
                                               "E_DUPLICATE_SYMBOL at 3:2: duplicate module symbol `f`",
                                               "E_DUPLICATE_SYMBOL at 5:2: duplicate module symbol `f`",
                                               "E_DUPLICATE_SYMBOL at 7:2: duplicate module symbol `f`",
                                               "E_DUPLICATE_SYMBOL at 8:2: duplicate module symbol `f`",
                                           }));
    ASSERT_EQ(analyzer.functions.size(), 2u);
    // Symbols 0 and 1 and generic definitions 0 and 1 belong to Option and Result, so the first
    // generic function of a module gets 2 in both numberings.
    EXPECT_EQ(analyzer.functions[0].symbol, SymbolId{2});
    EXPECT_EQ(analyzer.functions[0].generic, GenericDefId{2});
    // g gets the ids the duplicates would have had; the struct's field id is still the first.
    EXPECT_EQ(analyzer.functions[1].name, "g");
    EXPECT_EQ(analyzer.functions[1].symbol, SymbolId{3});
    EXPECT_EQ(analyzer.functions[1].generic, GenericDefId{3});
    EXPECT_EQ(type_def(analyzer, "S").symbol, SymbolId{4});
    EXPECT_EQ(type_def(analyzer, "S").kind.as_struct()->fields[0].id, FieldId{0});
    // Neither the constant nor the static named `f` leaves a record behind.
    EXPECT_TRUE(analyzer.globals.empty());
}

TEST(DeclarationSymbols, OneNumberingInDeclarationOrder) {
    const Analyzer analyzer = declared(
        "struct Box[T]:\n"
        "    value: T\n"
        "const LIMIT: int = 3\n"
        "fn id[T](x: T) -> T:\n"
        "    return x\n"
        "enum Choice[A, B]:\n"
        "    Left(A)\n"
        "    Right(B)\n"
        "struct Point:\n"
        "    x: int\n"
        "    y: int\n"
        "static mut COUNT: int = 0\n");
    // gtest evaluates the streamed message only when the check fails. At that point the list has
    // at least one entry, so `front()` is never called on an empty vector.
    EXPECT_TRUE(analyzer.diagnostics.empty()) << texts(analyzer.diagnostics).front();
    // Structs, constants, functions, enums and statics draw from the same counter in source order,
    // which gives 2 to 7 without a gap.
    EXPECT_EQ(analyzer.symbols.at("Box"), SymbolId{2});
    EXPECT_EQ(analyzer.symbols.at("LIMIT"), SymbolId{3});
    EXPECT_EQ(analyzer.symbols.at("id"), SymbolId{4});
    EXPECT_EQ(analyzer.symbols.at("Choice"), SymbolId{5});
    EXPECT_EQ(analyzer.symbols.at("Point"), SymbolId{6});
    EXPECT_EQ(analyzer.symbols.at("COUNT"), SymbolId{7});
    // Generic definitions share one numbering; non-generic ones take none.
    EXPECT_EQ(type_def(analyzer, "Box").generic, GenericDefId{2});
    // LIMIT lies between Box and `id` but is not generic, so `id` follows directly with generic id
    // 3 although its symbol is 4.
    EXPECT_EQ(analyzer.functions[0].generic, GenericDefId{3});
    EXPECT_EQ(type_def(analyzer, "Choice").generic, GenericDefId{4});
    EXPECT_EQ(type_def(analyzer, "Point").generic, std::nullopt);
    // Fields are numbered across structs, variants across enums after the prelude's four.
    EXPECT_EQ(type_def(analyzer, "Box").kind.as_struct()->fields[0].id, FieldId{0});
    // Box.value is field 0, Point.x is 1 and Point.y is 2; the count does not restart for the
    // second struct.
    EXPECT_EQ(type_def(analyzer, "Point").kind.as_struct()->fields[1].id, FieldId{2});
    // The prelude holds variants 0 to 3, so Left is 4 and Right is 5.
    EXPECT_EQ(type_def(analyzer, "Choice").kind.as_enum()->variants[1].id, VariantId{5});
}

// ---------------------------------------------------------------------------------------------
// Standard imports

TEST(DeclarationImports, StandardModulesAndAliases) {
    struct Case {
        const char* source;
        std::vector<std::string> diagnostics;
        std::map<std::string, std::string, std::less<>> aliases;
    };
    // Two rules meet in these cases. A repeated alias is reported but the later import still
    // replaces the earlier one, so `f` ends as std.env; repeating the same module is reported as
    // well. An unknown module records no alias at all, so in the last case the second `f` is not a
    // duplicate.
    const Case cases[] = {
        {"import std.fs as fs\n", {}, {{"fs", "std.fs"}}},
        {"import std.nosuch as x\n", {"E_HOST_MODULE at 1:2: unknown standard module `std.nosuch`"}, {}},
        {"import std.fs as f\nimport std.env as f\n",
         {"E_DUPLICATE_IMPORT_ALIAS at 2:2: duplicate import alias `f`"},
         {{"f", "std.env"}}},
        {"import std.fs as f\nimport std.fs as f\n", {"E_DUPLICATE_IMPORT_ALIAS at 2:2: duplicate import alias `f`"},
         {{"f", "std.fs"}}},
        // Names of the standard table are exact; anything not beginning "std." is not looked at.
        {"import \"std.\" as s\n", {"E_HOST_MODULE at 1:2: unknown standard module `std.`"}, {}},
        {"import \"STD.fs\" as s\nimport \"util\" as u\nimport \"std\" as t\n", {}, {}},
        {"import std.nosuch as f\nimport std.math as f\n", {"E_HOST_MODULE at 1:2: unknown standard module `std.nosuch`"},
         {{"f", "std.math"}}},
    };
    for (const Case& c : cases) {
        // Adds the source text to any failure inside the loop, which otherwise would not tell
        // which case broke.
        SCOPED_TRACE(c.source);
        const Analyzer analyzer = declared(c.source);
        EXPECT_EQ(texts(analyzer.diagnostics), c.diagnostics);
        EXPECT_EQ(analyzer.host_aliases, c.aliases);
        EXPECT_EQ(analyzer.symbol_count, 2u);  // imports declare no symbol
    }
}

// ---------------------------------------------------------------------------------------------
// Definition records

TEST(DeclarationRecords, StructRepresentation) {
    const Analyzer analyzer = declared(
        "struct Plain:\n"
        "    a: u8\n"
        "packed struct Packed:\n"
        "    a: u8\n"
        "@repr(C)\n"
        "struct Native:\n"
        "    a: u8\n"
        "@repr(C, packed)\n"
        "struct NativePacked:\n"
        "    a: u8\n");
    EXPECT_EQ(type_def(analyzer, "Plain").kind.as_struct()->repr, quarn_ast::Repr::Quarn);
    // The `packed` keyword alone and `@repr(C, packed)` end in the same representation, so nothing
    // after collection can tell the two spellings apart.
    EXPECT_EQ(type_def(analyzer, "Packed").kind.as_struct()->repr, quarn_ast::Repr::CPacked);
    EXPECT_EQ(type_def(analyzer, "Native").kind.as_struct()->repr, quarn_ast::Repr::C);
    EXPECT_EQ(type_def(analyzer, "NativePacked").kind.as_struct()->repr, quarn_ast::Repr::CPacked);

    // A packed struct that names the C representation keeps it.
    quarn_ast::StructDefStmt packed_c{false, true, quarn_ast::Repr::C, "PackedC", {}, {}, Span{4, 1}};
    // The statement list goes straight to the analyser, without the parser, so the combination of
    // the packed flag and an explicit C representation is tested exactly as built.
    const Analyzer built = declared(std::vector<quarn_ast::Stmt>{packed_c});
    EXPECT_EQ(type_def(built, "PackedC").kind.as_struct()->repr, quarn_ast::Repr::C);
}

TEST(DeclarationRecords, InterruptFunctionWithTheCConventionIsReportedAndKept) {
    quarn_ast::FnDefStmt handler;
    handler.name = "on_fault";
    handler.interrupt = quarn_ast::InterruptClass::ErrorCode;
    handler.call_convention = quarn_ast::CallConvention::C;
    handler.span = Span{7, 3};
    // Copied after the interrupt class is set, so both functions are interrupt handlers. Apart
    // from name and position they differ only in calling convention, which pins the diagnostic to
    // that one property.
    quarn_ast::FnDefStmt plain_handler = handler;
    plain_handler.name = "on_tick";
    plain_handler.call_convention = quarn_ast::CallConvention::Quarn;
    plain_handler.span = Span{9, 3};

    const Analyzer analyzer = declared(std::vector<quarn_ast::Stmt>{handler, plain_handler});
    EXPECT_EQ(texts(analyzer.diagnostics),
              (std::vector<std::string>{
                  "E_CALL_CONVENTION at 7:3: interrupt functions cannot use the C calling convention"}));
    // Unlike a duplicate name, this error does not reject the declaration: the function keeps its
    // record and its symbol, and the next function is numbered 3 rather than 2.
    ASSERT_EQ(analyzer.functions.size(), 2u);
    const FunctionDef& def = analyzer.functions[0];
    EXPECT_EQ(def.symbol, SymbolId{2});
    EXPECT_EQ(def.convention, quarn_ast::CallConvention::C);
    EXPECT_EQ(def.interrupt, quarn_ast::InterruptClass::ErrorCode);
    // Neither tree was given a body.
    EXPECT_TRUE(def.declaration_only);
    EXPECT_EQ(analyzer.functions[1].symbol, SymbolId{3});
}

TEST(DeclarationRecords, FunctionRecord) {
    // `release` refers to Holder before the struct is declared, and no diagnostic results, so
    // declaration order does not matter to collection.
    const Analyzer analyzer = declared(
        "pub fn scale[T](value: T, factor: i64) -> T:\n"
        "    return value\n"
        "extern \"C\" fn puts(text: ptr[u8]) -> i32\n"
        "drop fn release(b: borrow mut Holder):\n"
        "    b.n = 0\n"
        "struct Holder:\n"
        "    n: int\n");
    EXPECT_TRUE(analyzer.diagnostics.empty()) << texts(analyzer.diagnostics).front();
    ASSERT_EQ(analyzer.functions.size(), 3u);

    const FunctionDef& scale = analyzer.functions[0];
    EXPECT_TRUE(scale.is_public);
    EXPECT_EQ(scale.generic_params, (std::vector<std::string>{"T"}));
    // Parameter types are recorded as written. `T` is still a plain named type here and has not
    // been resolved to the generic parameter that pass 2 interns for definitions.
    EXPECT_EQ(scale.params, (std::vector<quarn_ast::TypeAnnotation>{quarn_ast::NamedType{"T"}, quarn_ast::I64Type{}}));
    EXPECT_EQ(scale.result, quarn_ast::TypeAnnotation(quarn_ast::NamedType{"T"}));
    EXPECT_FALSE(scale.declaration_only);
    EXPECT_EQ(scale.kind, quarn_ast::FunctionKind::Normal);
    EXPECT_EQ(scale.span, (Span{1, 6}));  // at `fn`

    const FunctionDef& puts = analyzer.functions[1];
    EXPECT_EQ(puts.convention, quarn_ast::CallConvention::C);
    EXPECT_TRUE(puts.declaration_only);
    EXPECT_FALSE(puts.is_public);
    EXPECT_EQ(puts.generic, std::nullopt);
    // `surface` turns an annotation back into source spelling, which is shorter to compare than
    // building the annotation node.
    EXPECT_EQ(quarn_ast::surface(puts.result), "i32");

    const FunctionDef& release = analyzer.functions[2];
    EXPECT_EQ(release.kind, quarn_ast::FunctionKind::Drop);
    EXPECT_EQ(release.drop_target, std::nullopt);  // fixed by the signature pass
    // No result is written and the body returns nothing, so the recorded result is the fallback
    // `unit`.
    EXPECT_EQ(quarn_ast::surface(release.result), "unit");
}

TEST(DeclarationRecords, GlobalRecord) {
    const Analyzer analyzer = declared(
        "pub const LIMIT: u16 = 7\n"
        "const NAME: list = \"quarn\"\n"
        "static mut COUNT: list = 0\n"
        "static TABLE: array[u8, 4]\n"
        "static mut LATER: list\n");
    // Here the count can be wrong while no diagnostic exists, so the message has to test for an
    // empty list before calling `front()`.
    ASSERT_EQ(analyzer.globals.size(), 5u) << (analyzer.diagnostics.empty() ? "" : texts(analyzer.diagnostics).front());
    struct Expected {
        std::string name;
        bool is_public, is_mutable, constant, initialised;
        std::string annotation;
    };
    // NAME and COUNT are written with a bare `list` and take the type of their initialiser. LATER
    // is written the same way but has no initialiser to infer from, so its annotation stays
    // inferred. `constant` separates const from static, and `is_mutable` follows `mut`.
    const Expected expected[] = {
        {"LIMIT", true, false, true, true, "u16"},
        {"NAME", false, false, true, true, "str"},
        {"COUNT", false, true, false, true, "int"},
        {"TABLE", false, false, false, false, "array[u8, 4]"},
        {"LATER", false, true, false, false, "<inferred>"},
    };
    // Indexing `expected` by this bound is valid because the ASSERT above fixed the size at five,
    // the length of the table.
    for (std::size_t i = 0; i < analyzer.globals.size(); ++i) {
        const GlobalDef& def = analyzer.globals[i];
        SCOPED_TRACE(def.name);
        EXPECT_EQ(def.name, expected[i].name);
        // Every declaration in this source is a global, so symbols follow the index after the
        // prelude's two: LIMIT is 2 and LATER is 6.
        EXPECT_EQ(def.symbol, SymbolId{static_cast<std::uint32_t>(2 + i)});
        EXPECT_EQ(def.is_public, expected[i].is_public);
        EXPECT_EQ(def.is_mutable, expected[i].is_mutable);
        EXPECT_EQ(def.constant, expected[i].constant);
        EXPECT_EQ(def.initializer.has_value(), expected[i].initialised);
        EXPECT_EQ(quarn_ast::surface(def.annotation), expected[i].annotation);
        EXPECT_EQ(def.span.line, i + 1);
    }
}

TEST(DeclarationRecords, EnumVariantsTakeTheirPositionAndTheNextIds) {
    const Analyzer analyzer = declared(
        "enum Light:\n"
        "    Red\n"
        "    Amber(u8)\n"
        "    Green(u8, bool)\n"
        "enum Coin:\n"
        "    Heads\n"
        "    Tails\n");
    const auto& light = type_def(analyzer, "Light").kind.as_enum()->variants;
    ASSERT_EQ(light.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(light[i].discriminant, i);
        // Ids continue after the prelude's four variants: Red is 4, Amber 5 and Green 6. A payload
        // does not affect the numbering.
        EXPECT_EQ(light[i].id, VariantId{4 + i});
        EXPECT_EQ(light[i].span, (Span{2 + i, 6}));  // the parser counts one past the name's column
    }
    EXPECT_EQ(light[2].payload, (std::vector<quarn_ast::TypeAnnotation>{quarn_ast::U8Type{}, quarn_ast::BoolType{}}));
    const auto& coin = type_def(analyzer, "Coin").kind.as_enum()->variants;
    // The second enum starts again at discriminant 0, while its ids go on: Heads is 7 and Tails is
    // 8.
    EXPECT_EQ(coin[0].discriminant, 0u);
    EXPECT_EQ(coin[1].id, VariantId{8});
}

// ---------------------------------------------------------------------------------------------
// Legacy annotations

TEST(DeclarationLegacyInference, AnnotationOfTheOneDeclaration) {
    // The inferred annotation of a const or static, or the recorded result of a function. In
    // global declarations `list` without an element type is the written form of "no type".
    struct Case {
        const char* source;
        const char* annotation;  // surface form; "<inferred>" when none is inferred
    };
    // Inference looks through a cast to its operand: `200 as u8` gives int, and returning `a as
    // i64` with a `u8` parameter gives u8. List elements must agree, or nothing is inferred.
    // Returns are searched in source order, descending into branches and loops. A bare return, or
    // an uninferable one inside a branch, lets the search go on. A function for which nothing is
    // found gets `unit`. Of two parameters with one name, the first counts.
    const Case cases[] = {
        {"const V: list = -5\n", "int"},
        {"const V: list = [1, 2]\n", "list[int]"},
        {"const V: list = [1, \"a\"]\n", "<inferred>"},
        {"const V: list = []\n", "<inferred>"},
        {"const V: list = 200 as u8\n", "int"},
        {"const V: list = 1.5\n", "float"},
        {"const V: list = !true\n", "bool"},
        {"const V: list = \"text\"\n", "str"},
        {"const V: list = \"n={N}\"\n", "str"},  // interpolated
        {"const V: list = b\"raw\"\n", "bytes"},
        {"const V: list = [[1], [2, 3]]\n", "list[list[int]]"},
        {"const V: list = [[1], [\"a\"]]\n", "<inferred>"},
        {"const V: list = [N, 1]\n", "<inferred>"},
        {"const V: list = 1 + 2\n", "<inferred>"},
        {"const V: list = N\n", "<inferred>"},
        {"static V: list = -(7 as i64)\n", "int"},
        {"const V: u8 = 1\n", "u8"},
        {"fn f(a: u16, b: str):\n    print(b)\n    return a\n", "u16"},
        {"fn f(a: int):\n    if a > 1:\n        return other(a)\n    return 0\n", "int"},
        {"fn f():\n    print(1)\n", "unit"},
        {"fn f():\n    return\n", "unit"},
        // An uninferable value at the top level ends the search.
        {"fn f():\n    return other(1)\n    return 5\n", "unit"},
        {"fn f(a: i64):\n    return a + 1\n", "i64"},
        {"fn f(a: u8):\n    return -a\n", "u8"},
        {"fn f(a: u8):\n    return a as i64\n", "u8"},
        {"fn f(xs: list[int]):\n    return len(xs)\n", "int"},
        {"fn f():\n    return nothere\n", "unit"},
        {"fn f():\n    return\n    return true\n", "bool"},
        {"fn f(c: bool):\n    if c:\n        print(1)\n    else:\n        return 1.5\n    return 1\n", "float"},
        {"fn f(s: str):\n    while true:\n        return s\n    return 1\n", "str"},
        {"fn f(xs: list[u8]):\n    for x in xs:\n        return b\"x\"\n", "bytes"},
        {"fn f(c: bool):\n    if c:\n        if c:\n            return unit\n    return 2\n", "unit"},
        {"fn f(a: u8, a: i16):\n    return a\n", "u8"},
        {"fn f() -> i32:\n    return 1.5\n", "i32"},
        // Statements other than branches and loops are not looked into.
        {"fn f(c: Option[int]):\n    match c:\n        case Some(v):\n            return \"s\"\n        case _:\n            "
         "return 1\n    return true\n",
         "bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Analyzer analyzer = declared(c.source);
        // Each source must yield exactly one record, which the selection below depends on. As an
        // ASSERT in the test body it ends the whole test, so the cases after a failing one are not
        // run.
        ASSERT_EQ(analyzer.globals.size() + analyzer.functions.size(), 1u);
        // With one record in total, an empty `globals` means that `functions` holds it.
        const quarn_ast::TypeAnnotation& inferred =
            analyzer.globals.empty() ? analyzer.functions[0].result : analyzer.globals[0].annotation;
        EXPECT_EQ(quarn_ast::surface(inferred), c.annotation);
    }
}

TEST(DeclarationLegacyInference, ReturnInferenceSeesOnlyTheFunctionsParameters) {
    const std::vector<quarn_ast::Stmt> body{
        quarn_ast::ReturnStmt{quarn_ast::Expr(quarn_ast::IdentExpr{"x", Span{2, 12}}), Span{2, 5}}};
    // Called directly, the inference reports "nothing found" as nullopt. The `unit` seen in the
    // table above is therefore put in when the function is recorded, and the two outcomes must not
    // be confused.
    EXPECT_EQ(infer_legacy_return_annotation(body, {}), std::nullopt);
    const std::vector<quarn_ast::Param> params{{"x", quarn_ast::PointerType{quarn_ast::U8Type{}}, Span{1, 7}}};
    // The parameter's own annotation comes back unchanged, pointer included.
    EXPECT_EQ(infer_legacy_return_annotation(body, params),
              quarn_ast::TypeAnnotation(quarn_ast::PointerType{quarn_ast::U8Type{}}));
    // An empty body has no return to look at, so the parameters alone yield nothing.
    EXPECT_EQ(infer_legacy_return_annotation({}, params), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Type definitions (pass 2)

TEST(DeclarationTypeDefinitions, DuplicateFieldReportedAtTheSecondAndBothResolved) {
    const Analyzer analyzer = declared(
        "struct S:\n"
        "    a: u8\n"
        "    b: int\n"
        "    a: i16\n"
        "    a: Missing\n");
    // A repeated field name does not end the checks on that field. The last line gets two
    // diagnostics, first for the name and then for the type, both at the same position.
    EXPECT_EQ(texts(analyzer.diagnostics), (std::vector<std::string>{
                                               "E_DUPLICATE_FIELD at 4:6: duplicate field `a`",
                                               "E_DUPLICATE_FIELD at 5:6: duplicate field `a`",
                                               "E_UNKNOWN_TYPE at 5:6: unknown type `Missing`",
                                           }));
    const auto& fields = type_def(analyzer, "S").kind.as_struct()->fields;
    // Duplicates stay in the record and keep their own ids, unlike duplicate module symbols, which
    // take none. The second `a` is the third field and so has id 2.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[2].id, FieldId{2});
    EXPECT_TRUE(has_type(analyzer, integer_type(IntegerType::U8)));
    EXPECT_TRUE(has_type(analyzer, integer_type(IntegerType::I16)));
}

TEST(DeclarationTypeDefinitions, DuplicateVariantAndPayloadResolution) {
    const Analyzer analyzer = declared(
        "enum E[T]:\n"
        "    A(T)\n"
        "    B(ptr[T], Option[u32])\n"
        "    A(Nope)\n"
        "enum F:\n"
        "    A\n");
    // Variant names need to be unique only within their enum: the `A` of F is accepted although E
    // has two.
    EXPECT_EQ(texts(analyzer.diagnostics), (std::vector<std::string>{
                                               "E_DUPLICATE_VARIANT at 4:6: duplicate variant `A`",
                                               "E_UNKNOWN_TYPE at 4:6: unknown type `Nope`",
                                           }));
    // E is the first generic definition after Option and Result, so its T is position 0 of
    // definition 2.
    const TypeId t = *analyzer.interner.find(CanonicalType::GenericParam{GenericDefId{2}, 0});
    EXPECT_TRUE(has_type(analyzer, CanonicalType::Pointer{true, t}));
    const TypeId u32 = *analyzer.interner.find(integer_type(IntegerType::U32));
    // Resolving the payload `Option[u32]` registers the specialisation of definition 0, the
    // prelude's Option, with u32 as its argument. The size check then shows that neither `T` nor
    // `ptr[T]` registers one.
    EXPECT_TRUE(analyzer.specializations.contains(SpecializationKey{GenericDefId{0}, {u32}}));
    EXPECT_EQ(analyzer.specializations.size(), 1u);
}

TEST(DeclarationTypeDefinitions, ALaterParameterOfOneNameWins) {
    // The parser refuses repeated parameter names; a tree built otherwise binds the last one.
    quarn_ast::StructDefStmt twice{false, false, quarn_ast::Repr::Quarn, "Twice", {"T", "T"},
                                   {{"v", quarn_ast::NamedType{"T"}, Span{2, 5}}}, Span{1, 1}};
    Analyzer analyzer = declared(std::vector<quarn_ast::Stmt>{twice});
    EXPECT_TRUE(analyzer.diagnostics.empty());
    // The environment maps names to types, so the second T replaces the first and the lookup gives
    // position 1 instead of 0. This is the reverse of repeated function parameters, where return
    // inference takes the first.
    const GenericEnv env = analyzer.generic_environment(GenericDefId{2}, {"T", "T"});
    EXPECT_EQ(env.at("T"), *analyzer.interner.find(CanonicalType::GenericParam{GenericDefId{2}, 1}));
    // Without a generic definition there is nothing to bind the names to, so the result is empty
    // even though a name is passed.
    EXPECT_TRUE(analyzer.generic_environment(std::nullopt, {"T"}).empty());
}

// ---------------------------------------------------------------------------------------------
// Through the whole analysis

TEST(DeclarationAnalysis, DiagnosticsOfCollectionReachTheResult) {
    const auto lines = quarn_test::diagnostics_of(
        "import std.nosuch as x\n"
        "struct Option:\n"
        "    v: int\n");
    // The list is complete and ordered: the import error comes before the duplicate, and no later
    // pass adds a complaint about the rejected struct.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "E_HOST_MODULE at 1:2: unknown standard module `std.nosuch`",
                         "E_DUPLICATE_SYMBOL at 2:2: duplicate module symbol `Option`",
                     }));
}

}  // namespace
}  // namespace quarn_hir
