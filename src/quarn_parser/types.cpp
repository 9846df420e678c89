// Type annotations, type-argument lists, function and closure signatures, and match patterns.
// Types are read purely syntactically: a name that is not built in is a user type.
#include <cstdint>
#include <string_view>

#include "quarn_parser/grammar.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// The built-in names that stand alone (no brackets, no signature).
bool simple_builtin(std::string_view name, TypeAnnotation& out) {
    // A captureless lambda converts to a plain function pointer, which lets the table be constexpr
    // while each call still builds a fresh annotation.
    struct Entry {
        std::string_view name;
        TypeAnnotation (*make)();
    };
    static constexpr Entry kEntries[] = {
        {"int", [] { return TypeAnnotation(IntType{}); }},
        {"i8", [] { return TypeAnnotation(I8Type{}); }},
        {"u8", [] { return TypeAnnotation(U8Type{}); }},
        {"i16", [] { return TypeAnnotation(I16Type{}); }},
        {"u16", [] { return TypeAnnotation(U16Type{}); }},
        {"i32", [] { return TypeAnnotation(I32Type{}); }},
        {"u32", [] { return TypeAnnotation(U32Type{}); }},
        {"i64", [] { return TypeAnnotation(I64Type{}); }},
        {"u64", [] { return TypeAnnotation(U64Type{}); }},
        {"usize", [] { return TypeAnnotation(UsizeType{}); }},
        {"float", [] { return TypeAnnotation(FloatType{}); }},
        {"f32", [] { return TypeAnnotation(F32Type{}); }},
        {"f64", [] { return TypeAnnotation(F64Type{}); }},
        {"bool", [] { return TypeAnnotation(BoolType{}); }},
        {"str", [] { return TypeAnnotation(StrType{}); }},
        {"bytes", [] { return TypeAnnotation(BytesType{}); }},
        {"buffer", [] { return TypeAnnotation(BufferType{}); }},
        {"StringView", [] { return TypeAnnotation(StringViewType{}); }},
    };
    // The match is exact and case-sensitive. When no entry matches, `out` keeps its old value, so
    // a caller may read it only after true.
    for (const Entry& entry : kEntries) {
        if (entry.name == name) {
            out = entry.make();
            return true;
        }
    }
    return false;
}

// The tag is tested first, so the text is read only from a string token; an identifier `C` does
// not pass.
bool is_abi_c(const Token& token) { return token.kind.tag == TokenTag::Str && token.kind.text() == "C"; }

}  // namespace

// Dispatches on the first token: keyword forms return from inside the switch, and only an
// identifier goes on to the name checks below. Those run in a fixed order, built-ins first, so a
// user type cannot start with a built-in name. Only the first part is compared, so `geo.list` is
// still a user type.
ParseResult<TypeAnnotation> Parser::parse_type_full() {
    NestingLevels levels(*this);
    // Nested types come back through this function, so taking a level before reading a token
    // bounds the recursion: `list[ptr[int]]` takes three.
    QUARN_CHECK(levels.take(Nesting::Type));

    const Token& first = current_token();
    switch (first.kind.tag) {
        case TokenTag::Fn:
            // `fn` is left unread here because parse_function_type expects it itself.
            return parse_function_type(CallConvention::Quarn);
        case TokenTag::Extern:
            advance();
            if (!is_abi_c(current_token())) {
                return std::unexpected(error_here("expected ABI string `\"C\"` after `extern`"));
            }
            advance();
            // With `extern` and `"C"` consumed, the next token must be `fn`; parse_function_type
            // reports the error if it is not.
            return parse_function_type(CallConvention::C);
        case TokenTag::Unit:
            advance();
            return TypeAnnotation(UnitType{});
        case TokenTag::Borrow: {
            advance();
            const bool is_mutable = at(TokenTag::Mut);
            if (is_mutable) {
                advance();
            }
            // The pointee is a full type, so borrows can nest and a bracketed type after the
            // borrow belongs to it.
            QUARN_TRY(pointee, parse_type_full());
            return TypeAnnotation(BorrowType{is_mutable, std::move(pointee)});
        }
        case TokenTag::Ident:
            break;
        default:
            return std::unexpected(error_here(
                format_message("expected type, found `{}`", {quarn_lexer::display(first.kind)})));
    }

    // The name is held in its own string because it is still needed after advance() moves past the
    // token.
    const std::string name = first.kind.text();
    TypeAnnotation simple;
    if (simple_builtin(name, simple)) {
        advance();
        return simple;
    }

    // The constructors with one bracketed element type: name `[` T `]`.
    auto bracketed = [this]() -> ParseResult<TypeAnnotation> {
        advance();  // the constructor's name
        QUARN_CHECK(expect(TokenTag::LBracket));
        QUARN_TRY(inner, parse_type_full());
        QUARN_CHECK(expect(TokenTag::RBracket));
        return std::move(inner);
    };
    // `wrap(T)` of the bracketed element type.
    auto constructor = [&](auto wrap) -> ParseResult<TypeAnnotation> {
        // A failed element parse returns here unchanged, so `wrap` only ever receives a complete
        // type.
        QUARN_TRY(inner, bracketed());
        return TypeAnnotation(wrap(std::move(inner)));
    };

    if (name == "list") {
        // Looks past the name before consuming it: a bare `list` leaves its element type to be
        // inferred, while the other bracketed constructors fail without `[`.
        if (peek_token(1).kind.tag != TokenTag::LBracket) {
            advance();
            return TypeAnnotation(InferredType{});
        }
        return constructor([](TypeAnnotation t) { return ListType{std::move(t)}; });
    }
    if (name == "ptr") {
        return constructor([](TypeAnnotation t) { return PointerType{std::move(t)}; });
    }
    if (name == "const_ptr") {
        return constructor([](TypeAnnotation t) { return ConstPointerType{std::move(t)}; });
    }
    if (name == "slice") {
        return constructor([](TypeAnnotation t) { return SliceType{std::move(t)}; });
    }
    if (name == "mut_slice") {
        return constructor([](TypeAnnotation t) { return MutSliceType{std::move(t)}; });
    }
    if (name == "array") {
        // The shared bracket helper does not fit, since a comma and a length follow the element:
        // `array[u8, 16]` gives element u8 and length 16.
        advance();
        QUARN_CHECK(expect(TokenTag::LBracket));
        QUARN_TRY(element, parse_type_full());
        QUARN_CHECK(expect(TokenTag::Comma));
        if (!at(TokenTag::Int)) {
            return std::unexpected(error_here("expected integer array length"));
        }
        // The token holds the literal's 64 bits; one past the signed range reads as negative.
        const std::int64_t length = current_token().kind.int_value();
        // Zero and 4294967295 pass, 4294967296 is refused, so the narrowing cast below loses
        // nothing. The check runs while the literal is still the current token.
        if (length < 0 || length > static_cast<std::int64_t>(UINT32_MAX)) {
            return std::unexpected(error_here("array length must be an unsigned 32-bit integer"));
        }
        advance();
        QUARN_CHECK(expect(TokenTag::RBracket));
        return TypeAnnotation(ArrayType{std::move(element), static_cast<std::uint32_t>(length)});
    }
    if (name == "closure") {
        advance();
        // The signature follows the name directly, with no `fn` and no square brackets.
        QUARN_TRY(signature, parse_callable_signature());
        return TypeAnnotation(ClosureType{std::move(signature.params), std::move(signature.ret)});
    }

    // A user type: a dotted name, optionally with type arguments.
    std::string full_name = name;
    advance();
    // Extends `full_name` in place, so the type arguments, if any, apply to the whole dotted name.
    QUARN_CHECK(grammar::dotted_tail(*this, full_name, "expected type name after `.`"));
    if (at(TokenTag::LBracket)) {
        QUARN_TRY(args, parse_type_arguments());
        return TypeAnnotation(GenericType{std::move(full_name), std::move(args)});
    }
    return TypeAnnotation(NamedType{std::move(full_name)});
}

ParseResult<std::vector<TypeAnnotation>> Parser::parse_type_arguments() {
    QUARN_CHECK(expect(TokenTag::LBracket));
    std::vector<TypeAnnotation> args;
    QUARN_CHECK(grammar::comma_list(*this, TokenTag::RBracket, [&]() -> ParseResult<void> {
        QUARN_TRY(arg, parse_type_full());
        args.push_back(std::move(arg));
        return {};
    }));
    QUARN_CHECK(expect(TokenTag::RBracket));
    // Tested once the closing bracket is consumed, so a GenericType from this parser has at least
    // one argument.
    if (args.empty()) {
        return std::unexpected(error_here("generic argument list cannot be empty"));
    }
    return args;
}

ParseResult<TypeAnnotation> Parser::parse_function_type(CallConvention convention) {
    QUARN_CHECK(expect(TokenTag::Fn));
    QUARN_TRY(signature, parse_callable_signature());
    return TypeAnnotation(FunctionType{convention, std::move(signature.params), std::move(signature.ret)});
}

// Shared by function and closure types. The arrow and return type are mandatory, and the return
// type is itself a full type, so chained signatures group to the right: in `fn(int) -> fn(str) ->
// bool` the outer function returns `fn(str) -> bool`.
ParseResult<CallableSignature> Parser::parse_callable_signature() {
    QUARN_CHECK(expect(TokenTag::LParen));
    CallableSignature signature;
    QUARN_CHECK(grammar::comma_list(*this, TokenTag::RParen, [&]() -> ParseResult<void> {
        QUARN_TRY(param, parse_type_full());
        signature.params.push_back(std::move(param));
        return {};
    }));
    QUARN_CHECK(expect(TokenTag::RParen));
    QUARN_CHECK(expect(TokenTag::Arrow));
    QUARN_TRY(ret, parse_type_full());
    signature.ret = std::move(ret);
    return signature;
}

ParseResult<Pattern> Parser::parse_pattern() {
    // Taken before the name is consumed, so the span is that of the pattern's first token, even
    // for a dotted path with bindings.
    const Span span = span_of(current_token());
    QUARN_TRY(path, grammar::expect_ident(*this, "expected qualified variant or `_` pattern"));
    // The wildcard arrives as an ordinary identifier and returns at once, leaving a following `.`
    // or `(` unread.
    if (path == "_") {
        return Pattern(WildcardPattern{span});
    }
    QUARN_CHECK(grammar::dotted_tail(*this, path, "expected variant name after `.`"));
    std::vector<std::string> bindings;
    // The payload list is optional; without it the bindings stay empty. Each entry is a plain
    // name, not a nested pattern: `Shape.Circle(r)` gives the single binding `r`.
    if (at(TokenTag::LParen)) {
        advance();
        QUARN_CHECK(grammar::comma_list(*this, TokenTag::RParen, [&]() -> ParseResult<void> {
            QUARN_TRY(binding, grammar::expect_ident(*this, "expected payload binding name"));
            bindings.push_back(std::move(binding));
            return {};
        }));
        QUARN_CHECK(expect(TokenTag::RParen));
    }
    return Pattern(VariantPattern{std::move(path), std::move(bindings), span});
}

}  // namespace quarn_parser
