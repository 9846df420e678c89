// Type annotations and match patterns: every form, the variants built (checked through the
// structural equality and the surface form), and every error with its position.
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

using quarn_lexer::TokenTag;

// One type source → its surface form (plus anything left unparsed), or the error.
std::string type_of(std::string_view source) {
    // The text left over is appended to the result, so a type that stops too early or runs too far
    // shows up as a mismatch. `int.x` gives "int | rest ." because the parser stops before the
    // dot, while fully consumed input adds nothing.
    Parser parser = parser_for(source);
    auto type = parser.parse_type_full();
    if (!type) {
        return error_text(type.error());
    }
    return surface(*type) + rest_of(parser);
}

// A surface form is normalised: trailing commas vanish, and a bare `list` is shown as `<inferred>`
// because its element type is left open. 4294967295 is the largest unsigned 32-bit value and so
// the longest array accepted; the error table holds the next number. `borrow` may be stacked, as
// it takes a whole type after it.
TEST(ParserTypes, FormsAndSurfaceTexts) {
    const Case cases[] = {
        {"int", "int"},
        {"usize", "usize"},
        {"f64", "f64"},
        {"StringView", "StringView"},
        {"unit", "unit"},
        {"list", "<inferred>"},
        {"list[i32]", "list[i32]"},
        {"ptr[list[u8]]", "ptr[list[u8]]"},
        {"const_ptr[u8]", "const_ptr[u8]"},
        {"slice[bool]", "slice[bool]"},
        {"mut_slice[str]", "mut_slice[str]"},
        {"borrow mut list[u8]", "borrow mut list[u8]"},
        {"borrow borrow int", "borrow borrow int"},
        {"array[u8, 4294967295]", "array[u8, 4294967295]"},
        {"array[u8, 0]", "array[u8, 0]"},
        {"fn(i32, i32) -> bool", "fn(i32, i32) -> bool"},
        {"extern \"C\" fn(i32) -> i32", "extern \"C\" fn(i32) -> i32"},
        {"extern \"C\" fn(ptr[u8], usize) -> unit", "extern \"C\" fn(ptr[u8], usize) -> unit"},
        {"fn(i32,) -> unit", "fn(i32) -> unit"},
        {"fn() -> unit", "fn() -> unit"},
        {"closure(i32) -> i32", "closure(i32) -> i32"},
        {"closure() -> bool", "closure() -> bool"},
        {"std.io.File", "std.io.File"},
        {"Map[str, int]", "Map[str, int]"},
        {"Map[str, list[int]]", "Map[str, list[int]]"},
        {"Map[str,]", "Map[str]"},
        // A built-in name is never qualified nor given arguments; the rest is the caller's.
        {"int.x", "int | rest ."},
        {"int[u8]", "int | rest ["},
        // A generic type is not qualified further.
        {"a.B[T].C", "a.B[T] | rest ."},
        // A bare `list` leaves the next token alone.
        {"list = 1", "<inferred> | rest ="},
    };
    expect_each(cases, type_of);
}

// Comparing trees catches what the text cannot: a NamedType called StringView would print just
// like the built-in StringViewType. Any other casing of a built-in name is no error but an
// ordinary named type, left for a later stage to resolve.
TEST(ParserTypes, NamesCompareCaseSensitively) {
    const struct {
        std::string source;
        TypeAnnotation expected;
    } cases[] = {
        {"int", IntType{}},
        {"Int", NamedType{"Int"}},
        {"String", NamedType{"String"}},
        {"stringview", NamedType{"stringview"}},
        {"StringView", StringViewType{}},
        {"list", InferredType{}},
        {"list[i32]", ListType{I32Type{}}},
        {"borrow mut list[u8]", BorrowType{true, ListType{U8Type{}}}},
        {"Map[str, int]", GenericType{"Map", {StrType{}, IntType{}}}},
        {"extern \"C\" fn(i32) -> i32", FunctionType{CallConvention::C, {I32Type{}}, I32Type{}}},
        {"fn(i32) -> i32", FunctionType{CallConvention::Quarn, {I32Type{}}, I32Type{}}},
        {"array[u8, 4]", ArrayType{U8Type{}, 4}},
        {"closure(i32) -> i32", ClosureType{{I32Type{}}, I32Type{}}},
    };
    for (const auto& c : cases) {
        Parser parser = parser_for(c.source);
        auto type = parser.parse_type_full();
        // Dereferencing a failed result is not allowed, so a row that does not parse ends the test
        // here, with its error in the message.
        ASSERT_TRUE(type) << c.source << ": " << error_text(type.error());
        EXPECT_EQ(*type, c.expected) << c.source << " gave " << dump(*type);
    }
}

// `list[]` and `Map[]` fail differently. A built-in wants a type at once and reports the `]`
// itself in column 6; a named type closes its list first and reports the following token, which is
// why `Map[] x` moves to 1:8, the `x`. An array length is a single integer token and not an
// expression, so `-1` is refused at the minus sign, in column 11.
TEST(ParserTypes, Errors) {
    const Case cases[] = {
        {"list[]", "error 1:6 expected type, found `]`"},
        {"array[u8, 4294967296]", "error 1:12 array length must be an unsigned 32-bit integer"},
        {"array[u8, n]", "error 1:12 expected integer array length"},
        {"array[u8, -1]", "error 1:11 expected integer array length"},
        {"array[u8 4]", "error 1:11 expected `,`, found `4`"},
        {"array[u8, 4", "error 1:12 expected `]`, found `<eof>`"},
        {"array", "error 1:6 expected `[`, found `<eof>`"},
        {"ptr(u8)", "error 1:4 expected `[`, found `(`"},
        {"extern \"c\" fn(i32) -> i32", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern fn(i32) -> i32", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern \"CC\" fn() -> unit", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern C fn() -> unit", "error 1:9 expected ABI string `\"C\"` after `extern`"},
        {"extern \"C\" closure() -> unit", "error 1:13 expected `fn`, found `closure`"},
        {"fn(i32)", "error 1:8 expected `->`, found `<eof>`"},
        {"fn(i32 i32) -> unit", "error 1:9 expected `)`, found `i32`"},
        {"closure", "error 1:8 expected `(`, found `<eof>`"},
        {"Map[]", "error 1:6 generic argument list cannot be empty"},
        {"Map[] x", "error 1:8 generic argument list cannot be empty"},
        {"Map[str", "error 1:8 expected `]`, found `<eof>`"},
        {"std.", "error 1:5 expected type name after `.`"},
        {"std.1", "error 1:6 expected type name after `.`"},
        {"(i32)", "error 1:1 expected type, found `(`"},
        {"1", "error 1:2 expected type, found `1`"},
        {"mut", "error 1:2 expected type, found `mut`"},
        {"", "error 1:1 expected type, found `<eof>`"},
    };
    expect_each(cases, type_of);
}

TEST(ParserTypes, TypeArgumentsAloneAndTheirErrors) {
    // The parse starts on the `[` itself, so the caller must not consume it beforehand. The inner
    // list closes with its own `]`, and the trailing comma adds no third argument.
    Parser parser = parser_for("[i32, Map[str, u8],]");
    auto args = parser.parse_type_arguments();
    ASSERT_TRUE(args) << error_text(args.error());
    EXPECT_EQ(type_list(*args), "i32, Map[str, u8]");
    // Reaching Eof shows that the outer `]` was consumed too and not left for the caller.
    EXPECT_EQ(parser.current_token().kind.tag, TokenTag::Eof);

    const Case errors[] = {
        {"i32]", "error 1:2 expected `[`, found `i32`"},
        {"[]", "error 1:3 generic argument list cannot be empty"},
        {"[i32 u8]", "error 1:7 expected `]`, found `u8`"},
        {"[1]", "error 1:3 expected type, found `1`"},
    };
    // A fresh parser for each row, because position and depth live in the record and would carry
    // over from the row before.
    for (const Case& c : errors) {
        Parser p = parser_for(c.source);
        auto result = p.parse_type_arguments();
        ASSERT_FALSE(result) << c.source;
        EXPECT_EQ(error_text(result.error()), c.expected) << c.source;
        // Nesting levels taken by the failed attempt are all given back.
        EXPECT_EQ(p.depth, 0u) << c.source;
    }
}

// One pattern source → "Wildcard@L:C" or "Variant path(bindings)@L:C", or the error.
std::string pattern_of(std::string_view source) {
    // As in type_of, unparsed tokens are appended, so a pattern that ends too early does not pass
    // unnoticed.
    Parser parser = parser_for(source);
    auto pattern = parser.parse_pattern();
    if (!pattern) {
        return error_text(pattern.error());
    }
    const std::string at = "@" + surface(pattern->span());
    // The wildcard returns early, which leaves VariantPattern as the kind the std::get below
    // relies on; a further pattern kind would make it throw and needs its own branch before that.
    if (std::holds_alternative<WildcardPattern>(pattern->node)) {
        return "Wildcard" + at + rest_of(parser);
    }
    const auto& variant = std::get<VariantPattern>(pattern->node);
    std::string out = "Variant " + variant.path + "(";
    for (std::size_t i = 0; i < variant.bindings.size(); ++i) {
        out += (i ? ", " : "") + variant.bindings[i];
    }
    return out + ")" + at + rest_of(parser);
}

// `None` and `Empty()` both end up with no bindings, so the parentheses are not recorded. An
// underscore is a wildcard when it is the whole pattern; inside a payload it is stored as a
// binding named `_`. Payloads take plain names, not nested patterns or literals, so `Some(1)`
// fails at the `1`, the 6th character, reported as 1:7.
TEST(ParserPatterns, FormsAndErrors) {
    const Case cases[] = {
        {"_", "Wildcard@1:2"},
        {"None", "Variant None()@1:2"},
        {"Shape.Circle(r)", "Variant Shape.Circle(r)@1:2"},
        {"a.b.C(x, y)", "Variant a.b.C(x, y)@1:2"},
        {"Pair(a, b,)", "Variant Pair(a, b)@1:2"},
        {"Empty()", "Variant Empty()@1:2"},
        {"Some(_)", "Variant Some(_)@1:2"},
        // Indentation before a pattern is an Indent token, not an identifier.
        {"  Some(x)", "error 1:3 expected qualified variant or `_` pattern"},
        {"Some(1)", "error 1:7 expected payload binding name"},
        {"Some(a b)", "error 1:9 expected `)`, found `b`"},
        {"Some(a", "error 1:7 expected `)`, found `<eof>`"},
        {"1", "error 1:2 expected qualified variant or `_` pattern"},
        {"-x", "error 1:1 expected qualified variant or `_` pattern"},
        {"Shape.(r)", "error 1:7 expected variant name after `.`"},
    };
    expect_each(cases, pattern_of);
}

}  // namespace
}  // namespace parser_test
