/*
 * Compares the text forms of syntax tree values with complete expected strings, so a changed
 * space, comma or line break fails a test. Nodes are built by hand, with spans written as {line,
 * col}. The dump function spreads a node over indented lines and debug_text puts it on one, while
 * surface writes types in a source-like notation. Number and string rules are tested directly
 * through float_text and quote_text, then once more inside a node. The tests share no state.
 */
#include "quarn_ast/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quarn_ast;

namespace {

// Taking the parameter by value turns a concrete type such as ArrayType into a TypeAnnotation at
// the call, so the renderers below are handed the general type and not the concrete one.
TypeAnnotation t(TypeAnnotation v) { return v; }

}  // namespace

// Return prints as a record with field names in braces, IntLit as bare values in parentheses. The
// two spans differ, so swapping them would show: {3, 12} belongs to the literal and {3, 5} to the
// statement.
TEST(Dump, ReturnOfIntegerLiteral) {
    const Stmt ret = ReturnStmt{Expr{IntLitExpr{7, {3, 12}}}, {3, 5}};
    EXPECT_EQ(dump(ret),
              "Return {\n"
              "    value: Some(\n"
              "        IntLit(\n"
              "            7,\n"
              "            Span {\n"
              "                line: 3,\n"
              "                col: 12,\n"
              "            },\n"
              "        ),\n"
              "    ),\n"
              "    span: Span {\n"
              "        line: 3,\n"
              "        col: 5,\n"
              "    },\n"
              "}");
    EXPECT_EQ(debug_text(ret),
              "Return { value: Some(IntLit(7, Span { line: 3, col: 12 })), "
              "span: Span { line: 3, col: 5 } }");
}

TEST(Dump, EmptyContainers) {
    // An empty list stays [] on one line even in the indented form; only its owner is spread out.
    EXPECT_EQ(dump(Program{}), "Program {\n    stmts: [],\n}");
    EXPECT_EQ(debug_text(Program{}), "Program { stmts: [] }");
    const Stmt bare = ReturnStmt{std::nullopt, {1, 1}};
    EXPECT_EQ(debug_text(bare), "Return { value: None, span: Span { line: 1, col: 1 } }");
    EXPECT_EQ(dump(Stmt{BreakStmt{{4, 2}}}), "Break {\n    span: Span {\n        line: 4,\n        col: 2,\n    },\n}");
    EXPECT_EQ(debug_text(Stmt{ContinueStmt{{4, 3}}}), "Continue { span: Span { line: 4, col: 3 } }");
}

TEST(Dump, BytesAsDecimalList) {
    // Bytes print as unsigned numbers, so 0xff must give 255 and not -1. The list is indented by
    // one level and its elements by two.
    EXPECT_EQ(dump(Expr{BytesLitExpr{{0, 255}, {1, 2}}}),
              "BytesLit(\n"
              "    [\n"
              "        0,\n"
              "        255,\n"
              "    ],\n"
              "    Span {\n"
              "        line: 1,\n"
              "        col: 2,\n"
              "    },\n"
              ")");
    EXPECT_EQ(debug_text(Expr{BytesLitExpr{{}, {1, 2}}}), "BytesLit([], Span { line: 1, col: 2 })");
}

TEST(Dump, IntegerExtremes) {
    // The magnitude of the smallest value, 9223372036854775808, is one more than the largest
    // int64_t, so negating it before printing would overflow.
    EXPECT_EQ(debug_text(Expr{IntLitExpr{std::numeric_limits<std::int64_t>::min(), {1, 1}}}),
              "IntLit(-9223372036854775808, Span { line: 1, col: 1 })");
    EXPECT_EQ(debug_text(Expr{IntLitExpr{std::numeric_limits<std::int64_t>::max(),
                                         {std::numeric_limits<std::uint64_t>::max(), 0}}}),
              "IntLit(9223372036854775807, Span { line: 18446744073709551615, col: 0 })");
    EXPECT_EQ(debug_text(t(ArrayType{U8Type{}, 4294967295u})),
              "Array { element: U8, length: 4294967295 }");
}

TEST(FloatText, PositionalInsideRangeExponentialOutside) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation covers magnitudes from 0.0001 up to but not including 1e16 and keeps at least
    // one digit after the point. Rows sit on both sides of each limit: 9.999e-5 against 0.0001,
    // and 9999999999999998.0, the last double below 1e16, against 1e16 itself. Zero is plain
    // although it lies under the lower limit. The sign is kept on zero and infinity but dropped on
    // NaN.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e17, "1.2345e17"},
        {1e-5, "1e-5"},
        {1.5e-5, "1.5e-5"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {9.999e-5, "9.999e-5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {-1e20, "-1e20"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text);
    }
    EXPECT_EQ(debug_text(Expr{FloatLitExpr{-0.0, {2, 3}}}), "FloatLit(-0.0, Span { line: 2, col: 3 })");
}

TEST(QuoteText, EscapeClasses) {
    struct Case {
        // A std::string can carry an embedded NUL. The row with carriage return, NUL and x passes
        // the length 3 because without it the text would end at the NUL.
        std::string text;
        const char* quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain ASCII ~!@#$%^&*()_+{}|:<>?`-=[];,./", R"("plain ASCII ~!@#$%^&*()_+{}|:<>?`-=[];,./")"},
        {"a\"b\\c\td\ne", R"("a\"b\\c\td\ne")"},
        {"it's", R"("it's")"},
        {std::string("\r\0x", 3), R"("\r\0x")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\u00a0", R"("\u{a0}")"},                   // no-break space (Zs)
        {"\u0085", R"("\u{85}")"},                   // next line (Cc)
        {"\u00ad", R"("\u{ad}")"},                   // soft hyphen (Cf)
        {"e\u0301", R"("e\u{301}")"},                // combining acute (Grapheme_Extend)
        {"\u200b\u200d", R"("\u{200b}\u{200d}")"},   // zero-width space and joiner (Cf)
        {"\u2028\u2029", R"("\u{2028}\u{2029}")"},   // line and paragraph separators
        {"\u3000", R"("\u{3000}")"},                 // ideographic space (Zs)
        {"\ue000", R"("\u{e000}")"},                 // private use
        {"\u0378", R"("\u{378}")"},                  // unassigned
        {"\U0010ffff", R"("\u{10ffff}")"},           // unassigned noncharacter
        {"\U000e0020", R"("\u{e0020}")"},            // tag space (Cf, Grapheme_Extend)
        {"\u00e9\u4e2d\U0001f600", "\"\u00e9\u4e2d\U0001f600\""},  // printed as they are
        {"\xff", R"("\x{ff}")"},                     // not UTF-8
        {"a\xc3", R"("a\x{c3}")"},                   // truncated sequence
        {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"}, // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_text(c.text), c.quoted);
    }
    // A newline in the string prints as a backslash and n, so it cannot break the indented layout.
    EXPECT_EQ(dump(Expr{StrLitExpr{"q\"\t\n", {1, 1}}}),
              "StrLit(\n    \"q\\\"\\t\\n\",\n    Span {\n        line: 1,\n        col: 1,\n    },\n)");
}

TEST(Surface, TypeAnnotations) {
    struct Case {
        TypeAnnotation type;
        const char* text;
    };
    // Nested types follow the same rules as outer ones, as list[borrow mut str] inside a closure
    // shows. A generic type without arguments keeps its brackets, so Map[] stays distinct from a
    // named type Map.
    const Case cases[] = {
        {UnitType{}, "unit"},
        {IntType{}, "int"},
        {I8Type{}, "i8"},
        {U8Type{}, "u8"},
        {I16Type{}, "i16"},
        {U16Type{}, "u16"},
        {I32Type{}, "i32"},
        {U32Type{}, "u32"},
        {I64Type{}, "i64"},
        {U64Type{}, "u64"},
        {UsizeType{}, "usize"},
        {FloatType{}, "float"},
        {F32Type{}, "f32"},
        {F64Type{}, "f64"},
        {BoolType{}, "bool"},
        {StrType{}, "str"},
        {BytesType{}, "bytes"},
        {BufferType{}, "buffer"},
        {ListType{IntType{}}, "list[int]"},
        {PointerType{U8Type{}}, "ptr[u8]"},
        {ConstPointerType{U8Type{}}, "const_ptr[u8]"},
        {SliceType{I32Type{}}, "slice[i32]"},
        {MutSliceType{I32Type{}}, "mut_slice[i32]"},
        {BorrowType{false, NamedType{"Foo"}}, "borrow Foo"},
        {BorrowType{true, NamedType{"Foo"}}, "borrow mut Foo"},
        {StringViewType{}, "StringView"},
        {ArrayType{U8Type{}, 16}, "array[u8, 16]"},
        {NamedType{"std.io.File"}, "std.io.File"},
        {GenericType{"Map", {StrType{}, ListType{IntType{}}}}, "Map[str, list[int]]"},
        {GenericType{"Map", {}}, "Map[]"},
        {FunctionType{CallConvention::C, {PointerType{U8Type{}}, UsizeType{}}, UnitType{}},
         "extern \"C\" fn(ptr[u8], usize) -> unit"},
        {FunctionType{CallConvention::Quarn, {I32Type{}}, I32Type{}}, "fn(i32) -> i32"},
        {FunctionType{CallConvention::Quarn, {}, InferredType{}}, "fn() -> <inferred>"},
        {ClosureType{{}, BoolType{}}, "closure() -> bool"},
        {ClosureType{{IntType{}, ListType{BorrowType{true, StrType{}}}}, UnitType{}},
         "closure(int, list[borrow mut str]) -> unit"},
        {InferredType{}, "<inferred>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(surface(c.type), c.text);
    }
}

TEST(Surface, SpansClassesAndNames) {
    EXPECT_EQ(surface(Span{12, 5}), "12:5");
    EXPECT_EQ(surface(InterruptClass::NoErrorCode), "no_error_code");
    EXPECT_EQ(surface(InterruptClass::ErrorCode), "error_code");
    EXPECT_EQ(surface(InterruptClass::NoErrorCodeCpl3Transition), "no_error_code,cpl3_transition");
    EXPECT_EQ(surface(InterruptClass::ErrorCodeCpl3Transition), "error_code,cpl3_transition");
    EXPECT_EQ(surface(CallConvention::Quarn), "Quarn");
    EXPECT_EQ(surface(CallConvention::C), "C");

    const char* binops[] = {"Add", "Sub", "Mul", "Div", "Rem", "EqEq", "NotEq", "Lt",
                            "Gt", "LtEq", "GtEq", "BitAnd", "BitOr", "BitXor", "Shl", "Shr"};
    // The index is cast to the enumerator, so the table must follow the numeric order of BinOp,
    // from Add at 0 to Shr at 15. An operator inserted between them needs its string at the same
    // position.
    for (std::size_t i = 0; i < std::size(binops); ++i) {
        EXPECT_EQ(name(static_cast<BinOp>(i)), binops[i]);
    }
    const char* unops[] = {"Neg", "Not", "BitNot", "AddressOf", "Deref"};
    for (std::size_t i = 0; i < std::size(unops); ++i) {
        EXPECT_EQ(name(static_cast<UnaryOp>(i)), unops[i]);
    }
    EXPECT_EQ(name(Repr::CPacked), "CPacked");
    EXPECT_EQ(name(Repr::Quarn), "Quarn");
    EXPECT_EQ(name(CaptureMode::Move), "Move");
    EXPECT_EQ(name(MatchMode::Move), "Move");
    EXPECT_EQ(name(CaptureMode::BorrowMut), "BorrowMut");
    EXPECT_EQ(name(FunctionKind::Drop), "Drop");
    EXPECT_EQ(name(InterruptClass::ErrorCodeCpl3Transition), "ErrorCodeCpl3Transition");
}

// The dump's shape of each type variant kind: payload-less, positional and record.
TEST(Dump, TypeAnnotationShapes) {
    struct Case {
        TypeAnnotation type;
        const char* text;
    };
    // Strings are quoted here and a convention prints as its bare name, where surface writes
    // extern "C". Empty args and params still show their field, with [].
    const Case cases[] = {
        {InferredType{}, "Inferred"},
        {StringViewType{}, "StringView"},
        {ListType{IntType{}}, "List(Int)"},
        {ConstPointerType{ListType{U8Type{}}}, "ConstPointer(List(U8))"},
        {MutSliceType{BoolType{}}, "MutSlice(Bool)"},
        {NamedType{"a.B"}, "Named(\"a.B\")"},
        {BorrowType{true, IntType{}}, "Borrow { mutable: true, pointee: Int }"},
        {GenericType{"M", {}}, "Generic { base: \"M\", args: [] }"},
        {FunctionType{CallConvention::C, {I32Type{}}, UnitType{}},
         "Function { convention: C, params: [I32], ret: Unit }"},
        {ClosureType{{}, BoolType{}}, "Closure { params: [], ret: Bool }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_text(c.type), c.text);
    }
    // Each level adds four spaces: args stands at 4, Str at 8 and the Int inside List at 12.
    EXPECT_EQ(dump(t(GenericType{"Map", {StrType{}, ListType{IntType{}}}})),
              "Generic {\n"
              "    base: \"Map\",\n"
              "    args: [\n"
              "        Str,\n"
              "        List(\n"
              "            Int,\n"
              "        ),\n"
              "    ],\n"
              "}");
}
