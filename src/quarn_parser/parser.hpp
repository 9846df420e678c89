// The recursive-descent parser: one token vector in, one syntax tree (quarn_ast::Program) or the
// first ParseError out. There is no recovery: the first error ends the whole parse.
//
// Files:
//   parser.cpp        the record's primitives, the nesting bound, the convenience entry point
//   grammar.hpp       (private) QUARN_TRY / QUARN_CHECK and the token shapes rules share
//   types.cpp         type annotations, type arguments, signatures, match patterns
//   expressions.cpp   the ten precedence levels, suffixes, calls, string splitting, assignments
//   statements.cpp    the program, comptime blocks, indented blocks, statements, capture lists
//   declarations.cpp  functions, parameters, generic parameters, structures, enumerations,
//                     attributes and closure expressions
//
// Nesting: every rule that recurses, and every loop that wraps the tree built so far in a new
// node (operator chains, casts, call/index/member suffixes), takes one level from `depth`.
// Input nested deeper than quarn_ast::kMaxNestingDepth ends in a ParseError
// ("expression nesting exceeds 512 levels" and the like) at the token where the bound was
// crossed, so the parser's own stack and every later recursive walk over the tree stay bounded.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_lexer/token.hpp"

namespace quarn_parser {

// One syntax error: the message and the line and column of the token it names.
struct ParseError {
    std::string message;
    std::size_t line = 1;
    std::size_t col = 1;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// What a nesting level is spent on; it names the construct in the depth error.
enum class Nesting { Expression, Type, Block };

// Parameter types and result type of `fn(...) -> R` / `closure(...) -> R`.
struct CallableSignature {
    std::vector<quarn_ast::TypeAnnotation> params;
    quarn_ast::TypeAnnotation ret;
};

struct Parser {
    // The token sequence of one source text; it ends with exactly one Eof (parse_program makes
    // sure of that even for a hand-built vector).
    std::vector<quarn_lexer::Token> tokens;
    // Index of the current token; never moves past the closing Eof. (A hand-built sequence
    // without one behaves as if it ended with an Eof at 1:1.)
    std::size_t pos = 0;
    // Nesting levels currently in use (see the file comment). Only the bound reads it.
    std::size_t depth = 0;
    // Of those, the levels spent on blocks: the bound's error names blocks when they hold most
    // of the depth (an `if` nested in an `if` crosses the bound in its condition, but it is the
    // blocks that are deep).
    std::size_t block_depth = 0;

    // ---- Primitives -------------------------------------------------------------------------
    const quarn_lexer::Token& current_token() const;
    // The token `offset` places after the current one, or the closing Eof past the end.
    const quarn_lexer::Token& peek_token(std::size_t offset) const;
    bool at(quarn_lexer::TokenTag tag) const;
    // True when the token before the current one closed a block. Inside an expression only a
    // closure's body does that, and the line after it begins a new statement: no operator,
    // cast or suffix there continues the expression.
    bool after_block() const;
    // Returns the current token, then moves on unless it is the closing Eof.
    const quarn_lexer::Token& advance();
    // Advances past a token of kind `tag`, else "expected `{}`, found `{}`" at the current token.
    ParseResult<quarn_lexer::Token> expect(quarn_lexer::TokenTag tag);
    void skip_newlines();
    void consume_newline_or_eof();
    ParseResult<std::string> parse_declaration_name(std::string_view keyword);

    // An error at the current token / at a given token.
    ParseError error_here(std::string message) const;
    static ParseError error_at(const quarn_lexer::Token& token, std::string message);
    static ParseError error_at(quarn_ast::Span span, std::string message);
    static quarn_ast::Span span_of(const quarn_lexer::Token& token);
    // "expected `{wanted}`, found `{current}`" at the current token.
    ParseError expected_error(quarn_lexer::TokenTag wanted) const;

    // Takes one nesting level, failing at the current token when the bound is crossed.
    // Release it with leave().
    ParseResult<void> enter(Nesting what);
    void leave(Nesting what) {
        --depth;
        if (what == Nesting::Block) --block_depth;
    }

    // ---- Types and patterns -----------------------------------------------------------------
    ParseResult<quarn_ast::TypeAnnotation> parse_type_full();
    // `[` type, ... `]`; non-empty. The expression parser calls it speculatively and puts `pos`
    // back itself when it fails; it leaves no other trace.
    ParseResult<std::vector<quarn_ast::TypeAnnotation>> parse_type_arguments();
    ParseResult<quarn_ast::TypeAnnotation> parse_function_type(quarn_ast::CallConvention convention);
    ParseResult<CallableSignature> parse_callable_signature();
    ParseResult<quarn_ast::Pattern> parse_pattern();

    // ---- Expressions ------------------------------------------------------------------------
    ParseResult<quarn_ast::Expr> parse_expr();
    ParseResult<quarn_ast::Expr> parse_bitwise_or();
    ParseResult<quarn_ast::Expr> parse_bitwise_xor();
    ParseResult<quarn_ast::Expr> parse_bitwise_and();
    ParseResult<quarn_ast::Expr> parse_shift();
    ParseResult<quarn_ast::Expr> parse_additive();
    ParseResult<quarn_ast::Expr> parse_multiplicative();
    ParseResult<quarn_ast::Expr> parse_cast();
    ParseResult<quarn_ast::Expr> parse_unary();
    ParseResult<quarn_ast::Expr> parse_postfix();
    ParseResult<quarn_ast::Expr> parse_primary();
    ParseResult<quarn_ast::Stmt> parse_assign();

    // ---- Program, blocks and statements -----------------------------------------------------
    ParseResult<quarn_ast::Program> parse_program();
    ParseResult<quarn_ast::Stmt> parse_comptime();
    ParseResult<quarn_ast::Stmt> parse_stmt();
    ParseResult<std::vector<quarn_ast::Stmt>> parse_block();
    ParseResult<std::vector<quarn_ast::Capture>> parse_capture_list();
    ParseResult<quarn_ast::Stmt> parse_let(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_const(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_static(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_public();
    ParseResult<quarn_ast::Stmt> parse_return();
    ParseResult<quarn_ast::Stmt> parse_if();
    ParseResult<quarn_ast::Stmt> parse_while();
    ParseResult<quarn_ast::Stmt> parse_for();
    ParseResult<quarn_ast::Stmt> parse_import();
    ParseResult<quarn_ast::Stmt> parse_match();
    ParseResult<quarn_ast::Stmt> parse_defer();
    ParseResult<quarn_ast::Stmt> parse_expr_or_store();

    // ---- Declarations and closures ----------------------------------------------------------
    ParseResult<quarn_ast::Stmt> parse_fn_with_convention(
        bool is_pub, std::optional<quarn_ast::InterruptClass> interrupt,
        quarn_ast::CallConvention convention, bool body_optional, quarn_ast::FunctionKind kind);
    ParseResult<quarn_ast::Stmt> parse_drop_fn();
    ParseResult<quarn_ast::Stmt> parse_extern_fn(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_interrupt_fn(bool is_pub);
    ParseResult<std::vector<quarn_ast::Param>> parse_params();
    ParseResult<std::vector<std::string>> parse_generic_params();
    ParseResult<quarn_ast::Expr> parse_closure();
    ParseResult<quarn_ast::Stmt> parse_struct_after_keyword_with_repr(bool is_pub, bool is_packed,
                                                                      quarn_ast::Repr repr,
                                                                      quarn_ast::Span span);
    ParseResult<quarn_ast::Stmt> parse_struct();
    ParseResult<quarn_ast::Stmt> parse_packed_struct(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_attributed_stmt(bool is_pub);
    ParseResult<quarn_ast::Stmt> parse_enum(bool is_pub);
};

// Takes nesting levels for one parse function and gives them all back when it returns, whether
// it succeeds or fails (a failed speculative parse must leave the counter as it found it).
class NestingLevels {
public:
    explicit NestingLevels(Parser& parser) : parser_(parser) {}
    NestingLevels(const NestingLevels&) = delete;
    NestingLevels& operator=(const NestingLevels&) = delete;
    ~NestingLevels() {
        for (; taken_ > 0; --taken_) parser_.leave(what_);
    }

    // All levels of one NestingLevels are of one kind.
    ParseResult<void> take(Nesting what) {
        auto entered = parser_.enter(what);
        if (entered) {
            ++taken_;
            what_ = what;
        }
        return entered;
    }

private:
    Parser& parser_;
    std::size_t taken_ = 0;
    Nesting what_ = Nesting::Expression;
};

// The message `pattern` with each "{}" replaced by the next of `args`, in order. Each argument may
// be text from the source (a token, a name), so it is quoted: bounded and with its control
// characters escaped (quarn_support::quoted_text).
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args);

// Splits the text of a string literal into literal and `{...}` parts: a StrLit of the whole text
// when there is no interpolation (or only one literal part), an FStr otherwise.
quarn_ast::Expr split_string_literal(const std::string& text, quarn_ast::Span span);

// Parses one whole token vector (from the reference lexer or the front-end client).
ParseResult<quarn_ast::Program> parse_program(std::vector<quarn_lexer::Token> tokens);

}  // namespace quarn_parser
