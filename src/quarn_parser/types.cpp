// Type annotations, type-argument lists, function and closure signatures, and match patterns.
// Types are read purely syntactically: a name that is not built in is a user type.
#include <cstdint>
#include <string_view>

#include "quarn_parser/parser.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// The built-in names that stand alone (no brackets, no signature).
bool simple_builtin(std::string_view name, TypeAnnotation& out) {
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
    for (const Entry& entry : kEntries) {
        if (entry.name == name) {
            out = entry.make();
            return true;
        }
    }
    return false;
}

bool is_abi_c(const Token& token) { return token.kind.tag == TokenTag::Str && token.kind.text() == "C"; }

}  // namespace

ParseResult<TypeAnnotation> Parser::parse_type_full() {
    NestingLevels levels(*this);
    if (auto entered = levels.take(Nesting::Type); !entered) {
        return std::unexpected(entered.error());
    }

    const Token& first = current_token();
    switch (first.kind.tag) {
        case TokenTag::Fn:
            return parse_function_type(CallConvention::Quarn);
        case TokenTag::Extern:
            advance();
            if (!is_abi_c(current_token())) {
                return std::unexpected(error_here("expected ABI string `\"C\"` after `extern`"));
            }
            advance();
            return parse_function_type(CallConvention::C);
        case TokenTag::Unit:
            advance();
            return TypeAnnotation(UnitType{});
        case TokenTag::Borrow: {
            advance();
            bool is_mutable = false;
            if (at(TokenTag::Mut)) {
                advance();
                is_mutable = true;
            }
            auto pointee = parse_type_full();
            if (!pointee) {
                return std::unexpected(std::move(pointee.error()));
            }
            return TypeAnnotation(BorrowType{is_mutable, std::move(*pointee)});
        }
        case TokenTag::Ident:
            break;
        default:
            return std::unexpected(error_here(
                format_message("expected type, found `{}`", {quarn_lexer::display(first.kind)})));
    }

    const std::string name = first.kind.text();
    TypeAnnotation simple;
    if (simple_builtin(name, simple)) {
        advance();
        return simple;
    }

    // The constructors with one bracketed element type.
    auto bracketed = [this]() -> ParseResult<TypeAnnotation> {
        advance();  // the constructor's name
        if (auto open = expect(TokenTag::LBracket); !open) {
            return std::unexpected(std::move(open.error()));
        }
        auto inner = parse_type_full();
        if (!inner) {
            return inner;
        }
        if (auto close = expect(TokenTag::RBracket); !close) {
            return std::unexpected(std::move(close.error()));
        }
        return inner;
    };

    if (name == "list") {
        if (peek_token(1).kind.tag != TokenTag::LBracket) {
            advance();
            return TypeAnnotation(InferredType{});
        }
        auto element = bracketed();
        if (!element) return element;
        return TypeAnnotation(ListType{std::move(*element)});
    }
    if (name == "ptr") {
        auto pointee = bracketed();
        if (!pointee) return pointee;
        return TypeAnnotation(PointerType{std::move(*pointee)});
    }
    if (name == "const_ptr") {
        auto pointee = bracketed();
        if (!pointee) return pointee;
        return TypeAnnotation(ConstPointerType{std::move(*pointee)});
    }
    if (name == "slice") {
        auto element = bracketed();
        if (!element) return element;
        return TypeAnnotation(SliceType{std::move(*element)});
    }
    if (name == "mut_slice") {
        auto element = bracketed();
        if (!element) return element;
        return TypeAnnotation(MutSliceType{std::move(*element)});
    }
    if (name == "array") {
        advance();
        if (auto open = expect(TokenTag::LBracket); !open) {
            return std::unexpected(std::move(open.error()));
        }
        auto element = parse_type_full();
        if (!element) return element;
        if (auto comma = expect(TokenTag::Comma); !comma) {
            return std::unexpected(std::move(comma.error()));
        }
        if (!at(TokenTag::Int)) {
            return std::unexpected(error_here("expected integer array length"));
        }
        const std::int64_t length = current_token().kind.int_value();
        if (length < 0 || length > static_cast<std::int64_t>(UINT32_MAX)) {
            return std::unexpected(error_here("array length must be an unsigned 32-bit integer"));
        }
        advance();
        if (auto close = expect(TokenTag::RBracket); !close) {
            return std::unexpected(std::move(close.error()));
        }
        return TypeAnnotation(ArrayType{std::move(*element), static_cast<std::uint32_t>(length)});
    }
    if (name == "closure") {
        advance();
        auto signature = parse_callable_signature();
        if (!signature) {
            return std::unexpected(std::move(signature.error()));
        }
        return TypeAnnotation(ClosureType{std::move(signature->params), std::move(signature->ret)});
    }

    // A user type: a dotted name, optionally with type arguments.
    std::string full_name = name;
    advance();
    while (at(TokenTag::Dot)) {
        advance();
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected type name after `.`"));
        }
        full_name += '.';
        full_name += advance().kind.text();
    }
    if (at(TokenTag::LBracket)) {
        auto args = parse_type_arguments();
        if (!args) {
            return std::unexpected(std::move(args.error()));
        }
        return TypeAnnotation(GenericType{std::move(full_name), std::move(*args)});
    }
    return TypeAnnotation(NamedType{std::move(full_name)});
}

ParseResult<std::vector<TypeAnnotation>> Parser::parse_type_arguments() {
    if (auto open = expect(TokenTag::LBracket); !open) {
        return std::unexpected(std::move(open.error()));
    }
    std::vector<TypeAnnotation> args;
    while (!at(TokenTag::RBracket) && !at(TokenTag::Eof)) {
        auto arg = parse_type_full();
        if (!arg) {
            return std::unexpected(std::move(arg.error()));
        }
        args.push_back(std::move(*arg));
        if (!at(TokenTag::Comma)) {
            break;
        }
        advance();
    }
    if (!at(TokenTag::RBracket)) {
        return std::unexpected(expected_error(TokenTag::RBracket));
    }
    advance();
    if (args.empty()) {
        return std::unexpected(error_here("generic argument list cannot be empty"));
    }
    return args;
}

ParseResult<TypeAnnotation> Parser::parse_function_type(CallConvention convention) {
    if (auto fn = expect(TokenTag::Fn); !fn) {
        return std::unexpected(std::move(fn.error()));
    }
    auto signature = parse_callable_signature();
    if (!signature) {
        return std::unexpected(std::move(signature.error()));
    }
    return TypeAnnotation(
        FunctionType{convention, std::move(signature->params), std::move(signature->ret)});
}

ParseResult<CallableSignature> Parser::parse_callable_signature() {
    if (auto open = expect(TokenTag::LParen); !open) {
        return std::unexpected(std::move(open.error()));
    }
    CallableSignature signature;
    while (!at(TokenTag::RParen) && !at(TokenTag::Eof)) {
        auto param = parse_type_full();
        if (!param) {
            return std::unexpected(std::move(param.error()));
        }
        signature.params.push_back(std::move(*param));
        if (!at(TokenTag::Comma)) {
            break;
        }
        advance();
    }
    if (auto close = expect(TokenTag::RParen); !close) {
        return std::unexpected(std::move(close.error()));
    }
    if (auto arrow = expect(TokenTag::Arrow); !arrow) {
        return std::unexpected(std::move(arrow.error()));
    }
    auto ret = parse_type_full();
    if (!ret) {
        return std::unexpected(std::move(ret.error()));
    }
    signature.ret = std::move(*ret);
    return signature;
}

ParseResult<Pattern> Parser::parse_pattern() {
    const Span span = span_of(current_token());
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected qualified variant or `_` pattern"));
    }
    std::string path = advance().kind.text();
    if (path == "_") {
        return Pattern(WildcardPattern{span});
    }
    while (at(TokenTag::Dot)) {
        advance();
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected variant name after `.`"));
        }
        path += '.';
        path += advance().kind.text();
    }
    std::vector<std::string> bindings;
    if (at(TokenTag::LParen)) {
        advance();
        while (!at(TokenTag::RParen) && !at(TokenTag::Eof)) {
            if (!at(TokenTag::Ident)) {
                return std::unexpected(error_here("expected payload binding name"));
            }
            bindings.push_back(advance().kind.text());
            if (!at(TokenTag::Comma)) {
                break;
            }
            advance();
        }
        if (auto close = expect(TokenTag::RParen); !close) {
            return std::unexpected(std::move(close.error()));
        }
    }
    return Pattern(VariantPattern{std::move(path), std::move(bindings), span});
}

}  // namespace quarn_parser
