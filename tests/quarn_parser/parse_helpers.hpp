// Shared by the parser tests: tokens come from the reference lexer, results are rendered as
// short texts so that a table row shows a whole tree (or the error with its position) at once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_ast/text.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_lexer/token.hpp"
#include "quarn_parser/parser.hpp"

namespace parser_test {

using namespace quarn_ast;
using quarn_parser::ParseError;
using quarn_parser::Parser;

// A lexing error is recorded as a test failure but does not stop the test. The single default
// token returned then gives the parser something to stand on, since an empty vector would have no
// current token.
inline std::vector<quarn_lexer::Token> lex(std::string_view source) {
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        ADD_FAILURE() << "lexing failed: " << tokens.error().message << " at " << tokens.error().line << ":"
                      << tokens.error().column;
        return {quarn_lexer::Token{}};
    }
    return std::move(*tokens);
}

// A new parser for each call, at the first token and with depth zero, so table rows cannot affect
// one another. Tests can call a single parse method on it and then inspect where it stopped.
inline Parser parser_for(std::string_view source) { return Parser{lex(source), 0, 0}; }

// "error L:C message"
inline std::string error_text(const ParseError& error) {
    // The golden data files hold this text for sources that must fail, so a change of format
    // changes them as well as the tables.
    return "error " + std::to_string(error.line) + ":" + std::to_string(error.col) + " " + error.message;
}

// What is left after a construct: nothing when the parser stands at the end of the line / text.
inline std::string rest_of(const Parser& parser) {
    // Only the current token is examined. A line end counts as finished, so further lines in the
    // source go unnoticed here.
    const auto tag = parser.current_token().kind.tag;
    if (tag == quarn_lexer::TokenTag::Eof || tag == quarn_lexer::TokenTag::Newline) {
        return "";
    }
    return " | rest " + quarn_lexer::display(parser.current_token().kind);
}

inline std::string type_list(const std::vector<TypeAnnotation>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        out += (i ? ", " : "") + surface(types[i]);
    }
    return out;
}

// Declared ahead because sexpr_list and sexpr call each other.
std::string sexpr(const Expr& expr);

inline std::string sexpr_list(const std::vector<Expr>& exprs) {
    std::string out;
    for (std::size_t i = 0; i < exprs.size(); ++i) {
        out += (i ? ", " : "") + sexpr(exprs[i]);
    }
    return out;
}

// A compact prefix form of an expression: Add(1, Mul(2, 3)), Call f(x), MemberCall(o.m; x), ...
inline std::string sexpr(const Expr& expr) {
    // std::visit needs an overload for each alternative of the node, so a new expression kind
    // stops the tests from compiling until it is given a rendering here.
    struct Visitor {
        std::string operator()(const UnitLitExpr&) const { return "unit"; }
        std::string operator()(const IntLitExpr& e) const { return std::to_string(e.value); }
        std::string operator()(const FloatLitExpr& e) const { return float_text(e.value); }
        std::string operator()(const BoolLitExpr& e) const { return e.value ? "true" : "false"; }
        // The Str tag and quotes keep the string "x" apart from the identifier x.
        std::string operator()(const StrLitExpr& e) const { return "Str" + quote_text(e.value); }
        std::string operator()(const BytesLitExpr& e) const {
            std::string out = "Bytes[";
            for (std::size_t i = 0; i < e.value.size(); ++i) {
                // Bytes print as decimal numbers, so unprintable values stay readable: 0 and 255
                // give Bytes[0, 255].
                out += (i ? ", " : "") + std::to_string(e.value[i]);
            }
            return out + "]";
        }
        std::string operator()(const FStrExpr& e) const {
            std::string out = "FStr[";
            for (std::size_t i = 0; i < e.parts.size(); ++i) {
                out += i ? ", " : "";
                if (const auto* lit = std::get_if<FStrLiteral>(&e.parts[i].node)) {
                    out += "Lit" + quote_text(lit->text);
                } else {
                    // An interpolation is still raw text at this stage, so it is quoted like a
                    // literal and only the tag tells them apart. std::get throws if the part is
                    // neither kind.
                    out += "Interp" + quote_text(std::get<FStrInterp>(e.parts[i].node).text);
                }
            }
            return out + "]";
        }
        std::string operator()(const NullLitExpr&) const { return "null"; }
        std::string operator()(const IdentExpr& e) const { return e.name; }
        std::string operator()(const ListExpr& e) const { return "[" + sexpr_list(e.elements) + "]"; }
        std::string operator()(const BinaryExpr& e) const {
            // Each operand is rendered in full inside the parentheses, so the text shows the
            // grouping the parser chose and precedence can be checked by comparing strings.
            return std::string(name(e.op)) + "(" + sexpr(*e.left) + ", " + sexpr(*e.right) + ")";
        }
        std::string operator()(const UnaryExpr& e) const {
            return std::string(name(e.op)) + "(" + sexpr(*e.expr) + ")";
        }
        std::string operator()(const CallExpr& e) const { return "Call " + e.name + "(" + sexpr_list(e.args) + ")"; }
        std::string operator()(const IndexExpr& e) const {
            return "Index(" + sexpr(*e.target) + ", " + sexpr(*e.index) + ")";
        }
        std::string operator()(const MemberExpr& e) const { return "Member(" + sexpr(*e.object) + "." + e.property + ")"; }
        std::string operator()(const MemberCallExpr& e) const {
            // The semicolon is written even without arguments, so `o.m()` gives "MemberCall(o.m;
            // )" with a blank before the bracket.
            return "MemberCall(" + sexpr(*e.object) + "." + e.property + "; " + sexpr_list(e.args) + ")";
        }
        std::string operator()(const GenericApplyExpr& e) const {
            // The bracket contents are types here and go through type_list, while Index renders an
            // expression. This difference is what the type argument tests look at.
            return "Apply(" + sexpr(*e.target) + "[" + type_list(e.args) + "])";
        }
        std::string operator()(const InvokeExpr& e) const {
            // Two semicolons separate callee, positional and named arguments. `f(x, y = 2)` gives
            // "Invoke(f; x; y=2)"; without named arguments the second one stays at the end, as in
            // "Invoke(Call f(x); y;)".
            std::string out = "Invoke(" + sexpr(*e.callee) + "; " + sexpr_list(e.args) + ";";
            for (const auto& named : e.named_args) {
                out += " " + named.name + "=" + sexpr(named.value);
            }
            return out + ")";
        }
        std::string operator()(const BorrowExpr& e) const {
            return std::string(e.is_mutable ? "BorrowMut(" : "Borrow(") + sexpr(*e.expr) + ")";
        }
        std::string operator()(const TryExpr& e) const { return "Try(" + sexpr(*e.expr) + ")"; }
        std::string operator()(const DropExpr& e) const { return "Drop(" + sexpr(*e.expr) + ")"; }
        std::string operator()(const ClosureExpr& e) const {
            // Only counts and the return type are shown, so a difference inside the captures,
            // parameters or body does not change this text.
            return "Closure(" + std::to_string(e.captures.size()) + " captures, " + std::to_string(e.params.size()) +
                   " params, -> " + surface(e.ret_ty) + ", " + std::to_string(e.body.size()) + " stmts)";
        }
        std::string operator()(const CastExpr& e) const { return "Cast(" + sexpr(*e.expr) + " as " + surface(e.ty) + ")"; }
        std::string operator()(const BitcastExpr& e) const {
            return "Bitcast(" + sexpr(*e.expr) + " as " + surface(e.ty) + ")";
        }
    };
    return std::visit(Visitor{}, expr.node);
}

// One expression source → its prefix form (plus anything left unparsed), or the error.
inline std::string expr_of(std::string_view source) {
    Parser parser = parser_for(source);
    auto expr = parser.parse_expr();
    if (!expr) {
        return error_text(expr.error());
    }
    // Appending the leftover token makes a row fail when the parser stops early, even if the tree
    // built so far is the expected one.
    return sexpr(*expr) + rest_of(parser);
}

// One table row: a source and the text its rendering must give.
struct Case {
    std::string source;
    // Either a tree or an error text; both come from the same render function, so rows of both
    // sorts can share a table.
    std::string expected;
};

// Checks every row of `cases` against `render(source)`, naming the source on a mismatch.
template <class Cases, class Render>
void expect_each(const Cases& cases, Render render) {
    for (const Case& c : cases) {
        // EXPECT rather than ASSERT, so one bad row does not hide the results of those after it.
        EXPECT_EQ(render(c.source), c.expected) << "source:\n" << c.source;
    }
}

// A whole program source → the program, or a failed assertion.
inline Program program_of(std::string_view source) {
    auto program = quarn_parser::parse_program(lex(source));
    if (!program) {
        ADD_FAILURE() << "unexpected " << error_text(program.error()) << " for:\n" << source;
        // The test goes on with an empty program after the recorded failure, so callers should not
        // take for granted that statements exist.
        return {};
    }
    return std::move(*program);
}

// A whole program source → "ok" or the error.
inline std::string program_error_of(std::string_view source) {
    // Source that does not lex already fails the test inside lex(), whatever text is returned
    // here.
    auto program = quarn_parser::parse_program(lex(source));
    if (!program) {
        return error_text(program.error());
    }
    // Cannot be confused with a failure, because each error text begins with "error ".
    return "ok";
}

}  // namespace parser_test
