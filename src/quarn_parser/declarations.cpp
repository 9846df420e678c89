// Declarations: functions (plain, public, destructor, external C, interrupt handlers) with their
// generic parameters and parameters; structures (plain, packed, `@repr(C)`, `@repr(C, packed)`);
// enumerations; and the closure expression, which shares the parameter list with functions.
#include <algorithm>

#include "quarn_parser/grammar.hpp"

namespace quarn_parser {

using namespace quarn_ast;
using quarn_lexer::Token;
using quarn_lexer::TokenTag;

namespace {

// Matches words the grammar knows only by position, such as `error_code`, `cpl3_transition` or the
// `C` of `@repr(C)`. They arrive as plain identifier tokens, so each caller has to compare the
// text itself. The tag is tested first, so the text is read only from an identifier token.
bool is_ident(const Token& token, std::string_view text) {
    return token.kind.tag == TokenTag::Ident && token.kind.text() == text;
}

// The `fn` that must follow a function's prefix (`drop`, `extern "C"`, `interrupt(...)`); the
// error names the prefix's keyword.
ParseResult<void> fn_follows(const Parser& parser, const Token& keyword, std::string_view message) {
    // Only looks at the `fn` and leaves it in place, because parse_fn_with_convention consumes it
    // and takes the span from it.
    if (!parser.at(TokenTag::Fn)) {
        return std::unexpected(Parser::error_at(keyword, std::string(message)));
    }
    return {};
}

}  // namespace

// The shared tail of the prefixed function forms. The current token must already be `fn`: it is
// consumed without a check, which is why the prefix parsers call fn_follows first. The statement's
// span is that of `fn`, not of a prefix such as `extern`.
ParseResult<Stmt> Parser::parse_fn_with_convention(bool is_pub, std::optional<InterruptClass> interrupt,
                                                   CallConvention convention, bool body_optional,
                                                   FunctionKind kind) {
    const Span span = span_of(advance());  // fn
    QUARN_TRY(name, grammar::expect_ident(*this, "expected function name"));
    QUARN_TRY(generic_params, parse_generic_params());
    QUARN_CHECK(expect(TokenTag::LParen));
    QUARN_TRY(params, parse_params());
    QUARN_CHECK(expect(TokenTag::RParen));
    QUARN_TRY(ret_ty, grammar::optional_result_type(*this));
    std::vector<Stmt> body;
    // Only parse_extern_fn passes body_optional as true. A colon still starts a body there, so an
    // external C function can be declared or defined; without the colon the body stays empty.
    if (body_optional && !at(TokenTag::Colon)) {
        // A declaration without body ends here; the next statement starts at the next token.
        consume_newline_or_eof();
    } else {
        QUARN_TRY(block, grammar::colon_block(*this));
        body = std::move(block);
    }
    return Stmt(FnDefStmt{is_pub, kind, interrupt, convention, std::move(name), std::move(generic_params),
                          std::move(params), std::move(ret_ty), std::move(body), span});
}

ParseResult<Stmt> Parser::parse_drop_fn() {
    // Taken before expect moves on, so that a missing `fn` is reported at `drop` rather than at
    // whatever follows it.
    const Token& keyword = current_token();
    QUARN_CHECK(expect(TokenTag::Drop));
    QUARN_CHECK(fn_follows(*this, keyword, "expected `fn` after `drop`"));
    return parse_fn_with_convention(false, std::nullopt, CallConvention::Quarn, false, FunctionKind::Drop);
}

ParseResult<Stmt> Parser::parse_extern_fn(bool is_pub) {
    const Token& keyword = current_token();
    QUARN_CHECK(expect(TokenTag::Extern));
    // The tag is checked before the text, and the text must be exactly `C`; another ABI name is
    // refused at the string itself, while a missing `fn` is reported at `extern`.
    if (!at(TokenTag::Str) || current_token().kind.text() != "C") {
        return std::unexpected(error_here("expected ABI string `\"C\"` after `extern`"));
    }
    advance();
    QUARN_CHECK(fn_follows(*this, keyword, "expected `fn` after C ABI declaration"));
    return parse_fn_with_convention(is_pub, std::nullopt, CallConvention::C, true, FunctionKind::Normal);
}

ParseResult<Stmt> Parser::parse_interrupt_fn(bool is_pub) {
    const Token& keyword = current_token();
    QUARN_CHECK(expect(TokenTag::Interrupt));
    QUARN_CHECK(expect(TokenTag::LParen));
    // The class word is checked before it is consumed, so the error points at the wrong word.
    // After the check, a false error_code can only mean `no_error_code`.
    const bool error_code = is_ident(current_token(), "error_code");
    if (!error_code && !is_ident(current_token(), "no_error_code")) {
        return std::unexpected(error_here("expected interrupt class `no_error_code` or `error_code`"));
    }
    advance();
    bool cpl3_transition = false;
    // The second word is optional, but a comma commits to it: `interrupt(error_code,)` is refused
    // because `)` is not `cpl3_transition`.
    if (at(TokenTag::Comma)) {
        advance();
        if (!is_ident(current_token(), "cpl3_transition")) {
            return std::unexpected(error_here("expected interrupt frame class `cpl3_transition`"));
        }
        advance();
        cpl3_transition = true;
    }
    QUARN_CHECK(expect(TokenTag::RParen));
    QUARN_CHECK(fn_follows(*this, keyword, "expected `fn` after interrupt class"));
    // Folds the two independent choices into one of four classes: `interrupt(no_error_code,
    // cpl3_transition)` gives error_code false and cpl3_transition true, hence
    // NoErrorCodeCpl3Transition.
    const InterruptClass interrupt =
        error_code ? (cpl3_transition ? InterruptClass::ErrorCodeCpl3Transition : InterruptClass::ErrorCode)
                   : (cpl3_transition ? InterruptClass::NoErrorCodeCpl3Transition : InterruptClass::NoErrorCode);
    return parse_fn_with_convention(is_pub, interrupt, CallConvention::Quarn, false, FunctionKind::Normal);
}

// Parses only what stands between the parentheses. Functions and closures both consume `(` before
// the call and `)` after it, so a new caller must do the same.
ParseResult<std::vector<Param>> Parser::parse_params() {
    std::vector<Param> params;
    QUARN_CHECK(grammar::comma_list(*this, TokenTag::RParen, [&]() -> ParseResult<void> {
        const Span span = span_of(current_token());
        QUARN_TRY(name, grammar::expect_ident(*this, "expected parameter name"));
        QUARN_CHECK(expect(TokenTag::Colon));
        QUARN_TRY(ty, parse_type_full());
        params.push_back(Param{std::move(name), std::move(ty), span});
        return {};
    }));
    return params;
}

ParseResult<std::vector<std::string>> Parser::parse_generic_params() {
    std::vector<std::string> names;
    // Without a bracket nothing is consumed and the list is empty, so callers can call this
    // unconditionally after a name.
    if (!at(TokenTag::LBracket)) {
        return names;
    }
    advance();
    QUARN_CHECK(grammar::comma_list(*this, TokenTag::RBracket, [&]() -> ParseResult<void> {
        QUARN_TRY(name, grammar::expect_ident(*this, "expected generic parameter name"));
        // Compared against the names kept so far, before this one is added: in `[T, U, T]` the
        // third entry finds the first `T` and is refused.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            return std::unexpected(error_here(format_message("duplicate generic parameter `{}`", {name})));
        }
        names.push_back(std::move(name));
        return {};
    }));
    QUARN_CHECK(expect(TokenTag::RBracket));
    // Refusing `[]` keeps an empty result unambiguous: it means that no brackets were written.
    if (names.empty()) {
        return std::unexpected(error_here("generic parameter list cannot be empty"));
    }
    return names;
}

// Differs from a function in having a capture list where the name would be and no generic
// parameters. The body is required, as there is no counterpart to body_optional.
ParseResult<Expr> Parser::parse_closure() {
    const Span span = span_of(current_token());
    QUARN_CHECK(expect(TokenTag::Fn));
    QUARN_TRY(captures, parse_capture_list());
    QUARN_CHECK(expect(TokenTag::LParen));
    QUARN_TRY(params, parse_params());
    QUARN_CHECK(expect(TokenTag::RParen));
    QUARN_TRY(ret_ty, grammar::optional_result_type(*this));
    QUARN_TRY(body, grammar::colon_block(*this));
    return Expr(ClosureExpr{std::move(captures), std::move(params), std::move(ret_ty), std::move(body), span});
}

// Starts at the name, after `struct` has been consumed. The caller supplies the span, so an error
// or later message points at where the declaration began: `struct`, `packed` or `@`.
ParseResult<Stmt> Parser::parse_struct_after_keyword_with_repr(bool is_pub, bool is_packed, Repr repr, Span span) {
    QUARN_TRY(name, parse_declaration_name("struct"));
    QUARN_TRY(generic_params, parse_generic_params());
    QUARN_CHECK(expect(TokenTag::Colon));
    QUARN_CHECK(grammar::open_entries(*this));
    std::vector<StructField> fields;
    QUARN_CHECK(grammar::each_entry(*this, [&]() -> ParseResult<void> {
        const Span field_span = span_of(current_token());
        QUARN_TRY(field_name, grammar::expect_ident(*this, "expected struct field name"));
        QUARN_CHECK(expect(TokenTag::Colon));
        QUARN_TRY(ty, parse_type_full());
        // Each field ends its own line here, before the next entry is read.
        consume_newline_or_eof();
        fields.push_back(StructField{std::move(field_name), std::move(ty), field_span});
        return {};
    }));
    return Stmt(StructDefStmt{is_pub, is_packed, repr, std::move(name), std::move(generic_params),
                              std::move(fields), span});
}

// Consumes the current token unchecked, so the caller must stand on `struct`. The visibility is
// fixed to public here, while the other two struct forms receive it as an argument.
ParseResult<Stmt> Parser::parse_struct() {
    const Span span = span_of(advance());  // struct
    return parse_struct_after_keyword_with_repr(true, false, Repr::Quarn, span);
}

ParseResult<Stmt> Parser::parse_packed_struct(bool is_pub) {
    const Span span = span_of(advance());  // packed
    QUARN_CHECK(expect(TokenTag::Struct));
    return parse_struct_after_keyword_with_repr(is_pub, true, Repr::Quarn, span);
}

ParseResult<Stmt> Parser::parse_attributed_stmt(bool is_pub) {
    const Span span = span_of(current_token());
    QUARN_CHECK(expect(TokenTag::At));
    QUARN_TRY(name, grammar::expect_ident(*this, "expected attribute name"));
    // Reported at the `@`, since the name has already been consumed by now.
    if (name != "repr") {
        return std::unexpected(error_at(span, format_message("unsupported attribute `@{}`", {name})));
    }
    QUARN_CHECK(expect(TokenTag::LParen));
    if (!is_ident(current_token(), "C")) {
        return std::unexpected(error_here("v12 supports only `@repr(C)` and `@repr(C, packed)`"));
    }
    advance();
    Repr repr = Repr::C;
    bool is_packed = false;
    if (at(TokenTag::Comma)) {
        advance();
        // Both spellings of the token are accepted, the Packed keyword and an identifier with that
        // text.
        if (!at(TokenTag::Packed) && !is_ident(current_token(), "packed")) {
            return std::unexpected(error_here("expected `packed` after `@repr(C,`"));
        }
        advance();
        // The two values change together: `@repr(C)` yields Repr::C with is_packed false,
        // `@repr(C, packed)` yields Repr::CPacked with is_packed true. A plain `packed struct`
        // instead pairs is_packed true with Repr::Quarn.
        repr = Repr::CPacked;
        is_packed = true;
    }
    QUARN_CHECK(expect(TokenTag::RParen));
    // The attribute may stand on its own line above the declaration.
    consume_newline_or_eof();
    // Blank lines may also separate the two. What follows must be `struct` itself, so the
    // attribute cannot precede an enum, a function or the `packed struct` form.
    skip_newlines();
    QUARN_CHECK(expect(TokenTag::Struct));
    return parse_struct_after_keyword_with_repr(is_pub, is_packed, repr, span);
}

ParseResult<Stmt> Parser::parse_enum(bool is_pub) {
    const Span span = span_of(current_token());
    QUARN_CHECK(expect(TokenTag::Enum));
    QUARN_TRY(name, parse_declaration_name("enum"));
    QUARN_TRY(generic_params, parse_generic_params());
    QUARN_CHECK(expect(TokenTag::Colon));
    QUARN_CHECK(grammar::open_entries(*this));
    std::vector<EnumVariant> variants;
    QUARN_CHECK(grammar::each_entry(*this, [&]() -> ParseResult<void> {
        const Span variant_span = span_of(current_token());
        QUARN_TRY(variant_name, grammar::expect_ident(*this, "expected enum variant name"));
        // Stays empty for a variant written without parentheses. Payload entries are types only,
        // with no names.
        std::vector<TypeAnnotation> payload;
        if (at(TokenTag::LParen)) {
            advance();
            QUARN_CHECK(grammar::comma_list(*this, TokenTag::RParen, [&]() -> ParseResult<void> {
                QUARN_TRY(ty, parse_type_full());
                payload.push_back(std::move(ty));
                return {};
            }));
            QUARN_CHECK(expect(TokenTag::RParen));
        }
        consume_newline_or_eof();
        variants.push_back(EnumVariant{std::move(variant_name), std::move(payload), variant_span});
        return {};
    }));
    // Can be decided only once all entries are read. The position is then past the declaration, so
    // the error uses the span saved at `enum`.
    if (variants.empty()) {
        return std::unexpected(error_at(span, "enum must declare at least one variant"));
    }
    return Stmt(EnumDefStmt{is_pub, std::move(name), std::move(generic_params), std::move(variants), span});
}

}  // namespace quarn_parser
