// The nesting bound: deep input of every recursive and every chaining form ends in an orderly
// ParseError, and what stays below the bound parses into a tree that dumps, copies and is
// destroyed without trouble. Runs on the test's own (default) stack.
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

const std::string kBound = std::to_string(quarn_ast::kMaxNestingDepth);

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// A source whose nesting grows with `n`, for each form that builds depth.
struct Shape {
    std::string name;
    std::string (*make)(std::size_t n);
    std::string what;          // the construct named by the depth error
    std::size_t levels = 1;    // nesting levels one step of `n` costs
};

const Shape kShapes[] = {
    {"parentheses", [](std::size_t n) { return repeat("(", n) + "1" + repeat(")", n) + "\n"; }, "expression"},
    {"list literals", [](std::size_t n) { return repeat("[", n) + repeat("]", n) + "\n"; }, "expression"},
    {"prefixes", [](std::size_t n) { return repeat("-", n) + "x\n"; }, "expression"},
    {"binary chain", [](std::size_t n) { return "1" + repeat("+1", n) + "\n"; }, "expression"},
    {"right-nested binary", [](std::size_t n) { return repeat("1+(", n) + "1" + repeat(")", n) + "\n"; }, "expression", 2},
    // The target type of the last cast is where the bound is crossed.
    {"cast chain", [](std::size_t n) { return "x" + repeat(" as i32", n) + "\n"; }, "type"},
    {"call chain", [](std::size_t n) { return "f" + repeat("()", n) + "\n"; }, "expression"},
    {"member chain", [](std::size_t n) { return "x" + repeat(".y", n) + "\n"; }, "expression"},
    {"index chain", [](std::size_t n) { return "a" + repeat("[0]", n) + "\n"; }, "expression"},
    {"try chain", [](std::size_t n) { return "a" + repeat("?", n) + "\n"; }, "expression"},
    {"nested call arguments", [](std::size_t n) { return repeat("f(", n) + repeat(")", n) + "\n"; }, "expression", 2},
    {"nested types", [](std::size_t n) { return "let x: " + repeat("ptr[", n) + "u8" + repeat("]", n) + " = 1\n"; }, "type"},
    {"nested borrow types", [](std::size_t n) { return "let x: " + repeat("borrow ", n) + "u8 = 1\n"; }, "type"},
    // Blocks: the bound is crossed by the condition of the innermost `if`, but the blocks hold the
    // depth, so they are what the error names.
    {"nested blocks",
     [](std::size_t n) {
         std::string out;
         for (std::size_t i = 0; i < n; ++i) {
             out += std::string(i, ' ') + "if x:\n";
         }
         return out + std::string(n, ' ') + "y\n";
     },
     "block"},
    // Closures as initialisers: the initialiser and the body's block per step.
    {"nested closures",
     [](std::size_t n) {
         std::string out;
         for (std::size_t i = 0; i < n; ++i) {
             out += std::string(i, ' ') + "let f = fn[]():\n";
         }
         return out + std::string(n, ' ') + "y\n";
     },
     "expression", 2},
    // `defer` has no expression before its block, so here the block crosses the bound.
    {"nested defers",
     [](std::size_t n) {
         std::string out;
         for (std::size_t i = 0; i < n; ++i) {
             out += std::string(i, ' ') + "defer []:\n";
         }
         return out + std::string(n, ' ') + "y\n";
     },
     "block"},
    // The arms and each arm's body are blocks: the depth is theirs, though the innermost
    // scrutinee crosses the bound.
    {"nested match arms",
     [](std::size_t n) {
         std::string out;
         for (std::size_t i = 0; i < n; ++i) {
             out += std::string(2 * i, ' ') + "match x:\n" + std::string(2 * i + 1, ' ') + "case _:\n";
         }
         return out + std::string(2 * n, ' ') + "y\n";
     },
     "block", 2},
};

TEST(ParserDepth, EveryNestingFormEndsInAnOrderlyError) {
    for (const Shape& shape : kShapes) {
        auto result = quarn_parser::parse_program(lex(shape.make(5000)));
        ASSERT_FALSE(result) << shape.name;
        EXPECT_EQ(result.error().message, shape.what + " nesting exceeds " + kBound + " levels") << shape.name;
    }
}

TEST(ParserDepth, BelowTheBoundTreesParseDumpCopyAndDestroy) {
    // Each form nested as deeply as the bound allows, less a few levels for the statement
    // around it (the expression around a type, a block's condition).
    for (const Shape& shape : kShapes) {
        const std::size_t n = (quarn_ast::kMaxNestingDepth - 4) / shape.levels;
        std::string text;
        {
            auto result = quarn_parser::parse_program(lex(shape.make(n)));
            ASSERT_TRUE(result) << shape.name << ": " << error_text(result.error());
            text = dump(*result);
            Program copy = clone(*result);
            result = quarn_parser::parse_program(lex("x\n"));  // the original tree is destroyed
            EXPECT_EQ(dump(copy), text) << shape.name;
        }
        EXPECT_FALSE(text.empty()) << shape.name;
    }
}

TEST(ParserDepth, TheRequiredHugeInputs) {
    // 100,000 opening parentheses: the expression after the 512th `(` is one level too many.
    auto parens = quarn_parser::parse_program(lex(repeat("(", 100000)));
    ASSERT_FALSE(parens);
    EXPECT_EQ(error_text(parens.error()),
              "error 1:" + std::to_string(quarn_ast::kMaxNestingDepth + 1) + " expression nesting exceeds " + kBound + " levels");

    // `1` and a million `+1`: the chain's 512th operator would nest one level too deep.
    auto chain = quarn_parser::parse_program(lex("1" + repeat("+1", 1000000)));
    ASSERT_FALSE(chain);
    EXPECT_EQ(error_text(chain.error()),
              "error 1:" + std::to_string(2 * quarn_ast::kMaxNestingDepth) + " expression nesting exceeds " + kBound +
                  " levels");
}

TEST(ParserDepth, TheBoundIsExact) {
    // Prefixes: the statement's expression takes one level, each prefix one more.
    const std::size_t fits = quarn_ast::kMaxNestingDepth - 1;
    auto at_bound = quarn_parser::parse_program(lex(repeat("-", fits) + "x"));
    ASSERT_TRUE(at_bound) << error_text(at_bound.error());
    auto over = quarn_parser::parse_program(lex(repeat("-", fits + 1) + "x"));
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "error 1:" + kBound + " expression nesting exceeds " + kBound + " levels");
}

TEST(ParserDepth, WideInputIsNotDeep) {
    // Many siblings cost no depth: long argument lists, list literals and statement sequences.
    auto list = quarn_parser::parse_program(lex("[" + repeat("1, ", 100000) + "]\n"));
    ASSERT_TRUE(list) << error_text(list.error());
    EXPECT_EQ(std::get<ListExpr>(std::get<ExprStmt>(list->stmts.at(0).node).expr.node).elements.size(), 100000u);

    auto stmts = quarn_parser::parse_program(lex(repeat("x = (1 + 2) * 3\n", 20000)));
    ASSERT_TRUE(stmts) << error_text(stmts.error());
    EXPECT_EQ(stmts->stmts.size(), 20000u);

    // Siblings inside one block, each at the same depth.
    auto block = quarn_parser::parse_program(lex("if x:\n" + repeat("    f(g(h(1)))\n", 20000)));
    ASSERT_TRUE(block) << error_text(block.error());
}

}  // namespace
}  // namespace parser_test
