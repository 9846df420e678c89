// Declarations: functions (plain, public, destructor, external C, interrupt handlers) with their
// generic parameters and parameters; structures (plain, packed, `@repr(C)`, `@repr(C, packed)`);
// enumerations; and the closure expression, which shares the parameter list with functions.
#include <algorithm>

#include "quarn_parser/parser.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

bool is_ident(const Token& token, std::string_view text) {
    return token.kind.tag == TokenTag::Ident && token.kind.text() == text;
}

}  // namespace

ParseResult<Stmt> Parser::parse_fn_with_convention(bool is_pub, std::optional<InterruptClass> interrupt,
                                                   CallConvention convention, bool body_optional,
                                                   FunctionKind kind) {
    const Span span = span_of(advance());  // fn
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected function name"));
    }
    std::string name = advance().kind.text();
    auto generic_params = parse_generic_params();
    if (!generic_params) {
        return std::unexpected(std::move(generic_params.error()));
    }
    if (auto open = expect(TokenTag::LParen); !open) {
        return std::unexpected(std::move(open.error()));
    }
    auto params = parse_params();
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    if (auto close = expect(TokenTag::RParen); !close) {
        return std::unexpected(std::move(close.error()));
    }
    TypeAnnotation ret_ty = InferredType{};
    if (at(TokenTag::Arrow)) {
        advance();
        auto parsed = parse_type_full();
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        ret_ty = std::move(*parsed);
    }
    std::vector<Stmt> body;
    if (body_optional && !at(TokenTag::Colon)) {
        consume_newline_or_eof();
    } else {
        if (auto colon = expect(TokenTag::Colon); !colon) {
            return std::unexpected(std::move(colon.error()));
        }
        consume_newline_or_eof();
        auto block = parse_block();
        if (!block) {
            return std::unexpected(std::move(block.error()));
        }
        body = std::move(*block);
    }
    return Stmt(FnDefStmt{is_pub, kind, interrupt, convention, std::move(name), std::move(*generic_params),
                          std::move(*params), std::move(ret_ty), std::move(body), span});
}

ParseResult<Stmt> Parser::parse_drop_fn() {
    const Token& keyword = current_token();
    if (auto drop = expect(TokenTag::Drop); !drop) {
        return std::unexpected(std::move(drop.error()));
    }
    if (!at(TokenTag::Fn)) {
        return std::unexpected(error_at(keyword, "expected `fn` after `drop`"));
    }
    return parse_fn_with_convention(false, std::nullopt, CallConvention::Quarn, false, FunctionKind::Drop);
}

ParseResult<Stmt> Parser::parse_extern_fn(bool is_pub) {
    const Token& keyword = current_token();
    if (auto ext = expect(TokenTag::Extern); !ext) {
        return std::unexpected(std::move(ext.error()));
    }
    if (!at(TokenTag::Str) || current_token().kind.text() != "C") {
        return std::unexpected(error_here("expected ABI string `\"C\"` after `extern`"));
    }
    advance();
    if (!at(TokenTag::Fn)) {
        return std::unexpected(error_at(keyword, "expected `fn` after C ABI declaration"));
    }
    return parse_fn_with_convention(is_pub, std::nullopt, CallConvention::C, true, FunctionKind::Normal);
}

ParseResult<Stmt> Parser::parse_interrupt_fn(bool is_pub) {
    const Token& keyword = current_token();
    if (auto intr = expect(TokenTag::Interrupt); !intr) {
        return std::unexpected(std::move(intr.error()));
    }
    if (auto open = expect(TokenTag::LParen); !open) {
        return std::unexpected(std::move(open.error()));
    }
    bool error_code = false;
    if (is_ident(current_token(), "error_code")) {
        error_code = true;
    } else if (!is_ident(current_token(), "no_error_code")) {
        return std::unexpected(error_here("expected interrupt class `no_error_code` or `error_code`"));
    }
    advance();
    bool cpl3_transition = false;
    if (at(TokenTag::Comma)) {
        advance();
        if (!is_ident(current_token(), "cpl3_transition")) {
            return std::unexpected(error_here("expected interrupt frame class `cpl3_transition`"));
        }
        advance();
        cpl3_transition = true;
    }
    if (auto close = expect(TokenTag::RParen); !close) {
        return std::unexpected(std::move(close.error()));
    }
    if (!at(TokenTag::Fn)) {
        return std::unexpected(error_at(keyword, "expected `fn` after interrupt class"));
    }
    const InterruptClass interrupt =
        error_code ? (cpl3_transition ? InterruptClass::ErrorCodeCpl3Transition : InterruptClass::ErrorCode)
                   : (cpl3_transition ? InterruptClass::NoErrorCodeCpl3Transition : InterruptClass::NoErrorCode);
    return parse_fn_with_convention(is_pub, interrupt, CallConvention::Quarn, false, FunctionKind::Normal);
}

ParseResult<std::vector<Param>> Parser::parse_params() {
    std::vector<Param> params;
    for (;;) {
        if (at(TokenTag::RParen) || at(TokenTag::Eof)) {
            return params;
        }
        const Span span = span_of(current_token());
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected parameter name"));
        }
        std::string name = advance().kind.text();
        if (auto colon = expect(TokenTag::Colon); !colon) {
            return std::unexpected(std::move(colon.error()));
        }
        auto ty = parse_type_full();
        if (!ty) {
            return std::unexpected(std::move(ty.error()));
        }
        params.push_back(Param{std::move(name), std::move(*ty), span});
        if (!at(TokenTag::Comma)) {
            return params;
        }
        advance();
    }
}

ParseResult<std::vector<std::string>> Parser::parse_generic_params() {
    std::vector<std::string> names;
    if (!at(TokenTag::LBracket)) {
        return names;
    }
    advance();
    while (!at(TokenTag::RBracket) && !at(TokenTag::Eof)) {
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected generic parameter name"));
        }
        std::string name = advance().kind.text();
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            return std::unexpected(error_here(format_message("duplicate generic parameter `{}`", {name})));
        }
        names.push_back(std::move(name));
        if (!at(TokenTag::Comma)) {
            break;
        }
        advance();
    }
    if (auto close = expect(TokenTag::RBracket); !close) {
        return std::unexpected(std::move(close.error()));
    }
    if (names.empty()) {
        return std::unexpected(error_here("generic parameter list cannot be empty"));
    }
    return names;
}

ParseResult<Expr> Parser::parse_closure() {
    const Span span = span_of(current_token());
    if (auto fn = expect(TokenTag::Fn); !fn) {
        return std::unexpected(std::move(fn.error()));
    }
    auto captures = parse_capture_list();
    if (!captures) {
        return std::unexpected(std::move(captures.error()));
    }
    if (auto open = expect(TokenTag::LParen); !open) {
        return std::unexpected(std::move(open.error()));
    }
    auto params = parse_params();
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    if (auto close = expect(TokenTag::RParen); !close) {
        return std::unexpected(std::move(close.error()));
    }
    TypeAnnotation ret_ty = InferredType{};
    if (at(TokenTag::Arrow)) {
        advance();
        auto parsed = parse_type_full();
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        ret_ty = std::move(*parsed);
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    consume_newline_or_eof();
    auto body = parse_block();
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    return Expr(ClosureExpr{std::move(*captures), std::move(*params), std::move(ret_ty), std::move(*body), span});
}

ParseResult<Stmt> Parser::parse_struct_after_keyword_with_repr(bool is_pub, bool is_packed, Repr repr, Span span) {
    auto name = parse_declaration_name("struct");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto generic_params = parse_generic_params();
    if (!generic_params) {
        return std::unexpected(std::move(generic_params.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    skip_newlines();
    if (auto indent = expect(TokenTag::Indent); !indent) {
        return std::unexpected(std::move(indent.error()));
    }
    std::vector<StructField> fields;
    for (;;) {
        skip_newlines();
        if (at(TokenTag::Dedent)) {
            advance();
            break;
        }
        if (at(TokenTag::Eof)) {
            break;
        }
        const Span field_span = span_of(current_token());
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected struct field name"));
        }
        std::string field_name = advance().kind.text();
        if (auto colon = expect(TokenTag::Colon); !colon) {
            return std::unexpected(std::move(colon.error()));
        }
        auto ty = parse_type_full();
        if (!ty) {
            return std::unexpected(std::move(ty.error()));
        }
        consume_newline_or_eof();
        fields.push_back(StructField{std::move(field_name), std::move(*ty), field_span});
    }
    return Stmt(StructDefStmt{is_pub, is_packed, repr, std::move(*name), std::move(*generic_params),
                              std::move(fields), span});
}

ParseResult<Stmt> Parser::parse_struct() {
    const Span span = span_of(advance());  // struct
    return parse_struct_after_keyword_with_repr(true, false, Repr::Quarn, span);
}

ParseResult<Stmt> Parser::parse_packed_struct(bool is_pub) {
    const Span span = span_of(advance());  // packed
    if (auto keyword = expect(TokenTag::Struct); !keyword) {
        return std::unexpected(std::move(keyword.error()));
    }
    return parse_struct_after_keyword_with_repr(is_pub, true, Repr::Quarn, span);
}

ParseResult<Stmt> Parser::parse_attributed_stmt(bool is_pub) {
    const Token& at_sign = current_token();
    const Span span = span_of(at_sign);
    if (auto sign = expect(TokenTag::At); !sign) {
        return std::unexpected(std::move(sign.error()));
    }
    if (!at(TokenTag::Ident)) {
        return std::unexpected(error_here("expected attribute name"));
    }
    const std::string name = advance().kind.text();
    if (name != "repr") {
        return std::unexpected(error_at(span, format_message("unsupported attribute `@{}`", {name})));
    }
    if (auto open = expect(TokenTag::LParen); !open) {
        return std::unexpected(std::move(open.error()));
    }
    if (!is_ident(current_token(), "C")) {
        return std::unexpected(error_here("v12 supports only `@repr(C)` and `@repr(C, packed)`"));
    }
    advance();
    Repr repr = Repr::C;
    bool is_packed = false;
    if (at(TokenTag::Comma)) {
        advance();
        if (!at(TokenTag::Packed) && !is_ident(current_token(), "packed")) {
            return std::unexpected(error_here("expected `packed` after `@repr(C,`"));
        }
        advance();
        repr = Repr::CPacked;
        is_packed = true;
    }
    if (auto close = expect(TokenTag::RParen); !close) {
        return std::unexpected(std::move(close.error()));
    }
    consume_newline_or_eof();
    skip_newlines();
    if (auto keyword = expect(TokenTag::Struct); !keyword) {
        return std::unexpected(std::move(keyword.error()));
    }
    return parse_struct_after_keyword_with_repr(is_pub, is_packed, repr, span);
}

ParseResult<Stmt> Parser::parse_enum(bool is_pub) {
    const Token& keyword = current_token();
    const Span span = span_of(keyword);
    if (auto kw = expect(TokenTag::Enum); !kw) {
        return std::unexpected(std::move(kw.error()));
    }
    auto name = parse_declaration_name("enum");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto generic_params = parse_generic_params();
    if (!generic_params) {
        return std::unexpected(std::move(generic_params.error()));
    }
    if (auto colon = expect(TokenTag::Colon); !colon) {
        return std::unexpected(std::move(colon.error()));
    }
    skip_newlines();
    if (auto indent = expect(TokenTag::Indent); !indent) {
        return std::unexpected(std::move(indent.error()));
    }
    std::vector<EnumVariant> variants;
    for (;;) {
        skip_newlines();
        if (at(TokenTag::Dedent)) {
            advance();
            break;
        }
        if (at(TokenTag::Eof)) {
            break;
        }
        const Span variant_span = span_of(current_token());
        if (!at(TokenTag::Ident)) {
            return std::unexpected(error_here("expected enum variant name"));
        }
        std::string variant_name = advance().kind.text();
        std::vector<TypeAnnotation> payload;
        if (at(TokenTag::LParen)) {
            advance();
            while (!at(TokenTag::RParen) && !at(TokenTag::Eof)) {
                auto ty = parse_type_full();
                if (!ty) {
                    return std::unexpected(std::move(ty.error()));
                }
                payload.push_back(std::move(*ty));
                if (!at(TokenTag::Comma)) {
                    break;
                }
                advance();
            }
            if (auto close = expect(TokenTag::RParen); !close) {
                return std::unexpected(std::move(close.error()));
            }
        }
        consume_newline_or_eof();
        variants.push_back(EnumVariant{std::move(variant_name), std::move(payload), variant_span});
    }
    if (variants.empty()) {
        return std::unexpected(error_at(span, "enum must declare at least one variant"));
    }
    return Stmt(EnumDefStmt{is_pub, std::move(*name), std::move(*generic_params), std::move(variants), span});
}

}  // namespace quarn_parser
