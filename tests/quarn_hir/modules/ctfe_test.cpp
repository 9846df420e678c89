// The comptime evaluator on hand-built trees: values, operators, conversions, pure functions and
// the budget. Every node gets its own position so that each failure's position is checked too.
#include "quarn_hir/modules/ctfe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace quarn_ast;
using quarn_hir::ctfe::Budget;
using quarn_hir::ctfe::FunctionTable;
using quarn_hir::ctfe::Locals;
using quarn_hir::ctfe::Value;

// The two ends of i64. Overflow cases step one past them, and the matching value cases stop
// exactly on them.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Hands out increasing columns on line 1, so every node has a distinct position.
struct Positions {
    // Starts at 1 and is never reset, so positions stay distinct across the whole test program
    // rather than just within one tree.
    std::uint64_t next = 1;
    Span operator()() { return Span{1, next++}; }
};

// Small builders. Each takes the position explicitly so tests can name where a fault must be.
Expr int_at(std::int64_t v, Span s) { return IntLitExpr{v, s}; }
Expr bool_at(bool v, Span s) { return BoolLitExpr{v, s}; }
Expr str_at(std::string v, Span s) { return StrLitExpr{std::move(v), s}; }
Expr ident_at(std::string name, Span s) { return IdentExpr{std::move(name), s}; }
Expr bin_at(Expr l, BinOp op, Expr r, Span s) { return BinaryExpr{std::move(l), op, std::move(r), s}; }
Expr un_at(UnaryOp op, Expr e, Span s) { return UnaryExpr{op, std::move(e), s}; }
Expr call_at(std::string name, std::vector<Expr> args, Span s) { return CallExpr{std::move(name), std::move(args), s}; }

// Shared by every builder and test below. The column a node gets therefore depends on which tests
// ran before, so expected positions are taken from a saved Span or from the node's span(), never
// written as numbers.
Positions pos;
Expr I(std::int64_t v) { return int_at(v, pos()); }
Expr B(bool v) { return bool_at(v, pos()); }
Expr S(std::string v) { return str_at(std::move(v), pos()); }
Expr Id(std::string n) { return ident_at(std::move(n), pos()); }
// The operands are built before the body runs, so an operator's column is greater than those of
// its operands. C++ leaves open which operand is built first, so no test may rely on the left one
// having the lower column.
Expr Bin(Expr l, BinOp op, Expr r) { return bin_at(std::move(l), op, std::move(r), pos()); }
Expr Neg(Expr e) { return un_at(UnaryOp::Neg, std::move(e), pos()); }
Expr Call(std::string name, std::vector<Expr> args) { return call_at(std::move(name), std::move(args), pos()); }

// Evaluates with a new Budget, so fuel and string bytes used by one expression cannot make a later
// one fail. Tests that check the charges themselves call evaluate directly with a Budget they
// keep.
quarn_hir::ctfe::Result<Value> eval(const Expr& e, const Locals& locals = {}, const FunctionTable& fns = {}) {
    Budget budget;
    return quarn_hir::ctfe::evaluate(e, locals, fns, budget, 0, 0);
}

// Expected outcome: a value, or a failure with code, message and the position of a given node.
struct Failure {
    // Compared as a whole string, as is the message; neither is a prefix or a pattern.
    std::string code;
    std::string message;
};

// Checks that exactly one diagnostic came back and that its code, message and position all match.
// The ASSERT lines leave this helper, not the calling test: a loop over cases goes on to its next
// case, and error() is not read from a result that holds a value.
void expect_failure(const quarn_hir::ctfe::Result<Value>& got, const Failure& want, Span where) {
    ASSERT_FALSE(got.has_value()) << "unexpected success";
    ASSERT_EQ(got.error().size(), 1u);
    EXPECT_EQ(got.error()[0].code, want.code);
    EXPECT_EQ(got.error()[0].message, want.message);
    EXPECT_EQ(got.error()[0].span, where) << got.error()[0].span.line << ":" << got.error()[0].span.col;
}

// These diagnostics are expected by several cases. Overflow in +, -, *, / and % shares one text,
// while negation overflow has a message of its own and is written out where it is tested.
const Failure kOverflow{"E_CTFE_INTEGER_OVERFLOW", "comptime i64 arithmetic overflow"};
const Failure kDivZero{"E_CTFE_DIVISION_BY_ZERO", "comptime integer division/remainder by zero"};
const Failure kOperands{"E_CTFE_TYPE", "comptime binary operation requires compatible string or integer operands"};
const Failure kIntOp{"E_CTFE_UNSUPPORTED", "comptime integer operator is not supported"};
const Failure kNotSupported{"E_CTFE_UNSUPPORTED", "comptime expression is not supported by the bounded evaluator"};
const Failure kCharRange{"E_CTFE_CHAR_RANGE", "comptime chr() requires a valid Unicode scalar value"};

// i64::MIN written the only way source can: 0 - 9223372036854775807 - 1.
Expr min_int() { return Bin(Bin(I(0), BinOp::Sub, I(kMax)), BinOp::Sub, I(1)); }

// One expression that must evaluate, with the value it must give; the name only labels a failed
// check.
struct ValueCase {
    std::string name;
    Expr expr;
    Value want;
};

// Each case is evaluated with no locals and no functions, so its result depends on its tree alone.
TEST(CtfeEvaluate, ValuesOfOperatorsAndConversions) {
    std::vector<ValueCase> cases;
    cases.push_back({"add", Bin(I(40), BinOp::Add, I(2)), Value::of_int(42)});
    cases.push_back({"sub below zero", Bin(I(5), BinOp::Sub, I(7)), Value::of_int(-2)});
    cases.push_back({"mul", Bin(Neg(I(3)), BinOp::Mul, I(4)), Value::of_int(-12)});
    cases.push_back({"max plus zero", Bin(I(kMax), BinOp::Add, I(0)), Value::of_int(kMax)});
    cases.push_back({"min built by subtraction", min_int(), Value::of_int(kMin)});
    // Division drops the fraction: -7 / 2 is -3, not -4. The next case must agree with it, since
    // quotient * divisor + remainder gives back the dividend: -3 * 2 + -1 is -7.
    cases.push_back({"div truncates toward zero", Bin(Neg(I(7)), BinOp::Div, I(2)), Value::of_int(-3)});
    cases.push_back({"rem takes dividend sign", Bin(Neg(I(7)), BinOp::Rem, I(2)), Value::of_int(-1)});
    // The divisor's sign does not reach the remainder: 7 / -2 is -3, and 7 - (-3 * -2) leaves 1.
    cases.push_back({"rem of positive by negative", Bin(I(7), BinOp::Rem, Neg(I(2))), Value::of_int(1)});
    cases.push_back({"div of positive by negative", Bin(I(7), BinOp::Div, Neg(I(2))), Value::of_int(-3)});
    // Only the divisor -1 takes the minimum out of range; 1 and 2 must still work, so a check that
    // refused the minimum as a dividend altogether would fail here.
    cases.push_back({"min div 1", Bin(min_int(), BinOp::Div, I(1)), Value::of_int(kMin)});
    cases.push_back({"min div 2", Bin(min_int(), BinOp::Div, I(2)), Value::of_int(kMin / 2)});
    cases.push_back({"lt", Bin(I(1), BinOp::Lt, I(2)), Value::of_bool(true)});
    cases.push_back({"gt", Bin(I(1), BinOp::Gt, I(2)), Value::of_bool(false)});
    cases.push_back({"le equal", Bin(I(2), BinOp::LtEq, I(2)), Value::of_bool(true)});
    cases.push_back({"ge", Bin(I(1), BinOp::GtEq, I(2)), Value::of_bool(false)});
    cases.push_back({"int eq", Bin(I(3), BinOp::EqEq, I(3)), Value::of_bool(true)});
    cases.push_back({"int ne", Bin(I(3), BinOp::NotEq, I(3)), Value::of_bool(false)});
    cases.push_back({"true == false", Bin(B(true), BinOp::EqEq, B(false)), Value::of_bool(false)});
    cases.push_back({"true != false", Bin(B(true), BinOp::NotEq, B(false)), Value::of_bool(true)});
    cases.push_back({"concat", Bin(S("ab"), BinOp::Add, S("c")), Value::of_str("abc")});
    cases.push_back({"concat empty", Bin(S(""), BinOp::Add, S("")), Value::of_str("")});
    cases.push_back({"negate", Neg(I(5)), Value::of_int(-5)});
    // The maximum can be negated because the negative side of i64 reaches one further. The minimum
    // cannot, which the failure cases cover.
    cases.push_back({"negate max", Neg(I(kMax)), Value::of_int(-kMax)});
    cases.push_back({"not", un_at(UnaryOp::Not, B(false), pos()), Value::of_bool(true)});
    cases.push_back({"str(-42)", Call("str", {Neg(I(42))}), Value::of_str("-42")});
    cases.push_back({"str(0)", Call("str", {I(0)}), Value::of_str("0")});
    // The magnitude 9223372036854775808 does not fit in i64, so a conversion that negated the
    // number first and then wrote its digits would break on this value.
    cases.push_back({"str(min)", Call("str", {min_int()}), Value::of_str("-9223372036854775808")});
    cases.push_back({"chr(65)", Call("chr", {I(65)}), Value::of_str("A")});
    // The expected string is built by length, because a plain "\0" literal converted to
    // std::string would end at the zero byte and be empty.
    cases.push_back({"chr(0)", Call("chr", {I(0)}), Value::of_str(std::string(1, '\0'))});
    // Values from 128 up take more than one UTF-8 byte. 233 is 0xE9: its upper bits give 0xC0 + 3
    // = 0xC3 and its lower six give 0x80 + 0x29 = 0xA9.
    cases.push_back({"chr(233)", Call("chr", {I(233)}), Value::of_str("\xC3\xA9")});
    // 0xD7FF and 0xE000 are the scalar values on either side of the surrogate range, and 0x10FFFF
    // is the last one of all. Their neighbours inside the gap and past the end are among the
    // failure cases.
    cases.push_back({"chr(0xD7FF)", Call("chr", {I(0xD7FF)}), Value::of_str("\xED\x9F\xBF")});
    cases.push_back({"chr(0xE000)", Call("chr", {I(0xE000)}), Value::of_str("\xEE\x80\x80")});
    cases.push_back({"chr(0x10FFFF)", Call("chr", {I(0x10FFFF)}), Value::of_str("\xF4\x8F\xBF\xBF")});
    cases.push_back({"str of chr via concat", Bin(Call("chr", {I(0x41)}), BinOp::Add, Call("str", {I(7)})),
                     Value::of_str("A7")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = eval(c.expr);
        // The streamed text is evaluated only when the assertion fails, so error() is not touched
        // on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << quarn_hir::to_string(got.error()[0]);
        EXPECT_EQ(*got, c.want);
    }
}

// One expression that must fail, with the diagnostic it must give.
struct FailureCase {
    std::string name;
    Expr expr;
    Span where;  // the node whose position the failure must carry
    Failure want;
};

// Each of these trees must fail at its root node, which is why the helper below can take the
// expected position from the expression itself. Faults deeper in a tree are tested separately.
TEST(CtfeEvaluate, FailuresWithCodeMessageAndPosition) {
    std::vector<FailureCase> cases;
    auto add = [&](std::string name, Expr e, Failure f) {
        // Read before the expression is moved into the case on the next line.
        const Span where = e.span();
        cases.push_back({std::move(name), std::move(e), where, std::move(f)});
    };
    add("max + 1 fails at the plus", Bin(I(kMax), BinOp::Add, I(1)), kOverflow);
    add("min - 1", Bin(min_int(), BinOp::Sub, I(1)), kOverflow);
    add("max * 2", Bin(I(kMax), BinOp::Mul, I(2)), kOverflow);
    add("min * -1", Bin(min_int(), BinOp::Mul, Neg(I(1))), kOverflow);
    // The true quotient is 9223372036854775808, one past the maximum.
    add("min / -1", Bin(min_int(), BinOp::Div, Neg(I(1))), kOverflow);
    // Mathematically the remainder is 0, but it is reported as overflow like the division. In C++
    // the % operator is undefined for this pair because the quotient does not fit, so the pair has
    // to be caught before computing.
    add("min % -1", Bin(min_int(), BinOp::Rem, Neg(I(1))), kOverflow);
    add("7 / 0", Bin(I(7), BinOp::Div, I(0)), kDivZero);
    add("7 % 0", Bin(I(7), BinOp::Rem, I(0)), kDivZero);
    // A zero divisor is reported as such even when the dividend is the minimum, the value that
    // overflows with -1.
    add("min / 0", Bin(min_int(), BinOp::Div, I(0)), kDivZero);
    // Strings support + and nothing else here; even equality of two equal strings is a type
    // failure.
    add("string equality", Bin(S("a"), BinOp::EqEq, S("a")), kOperands);
    add("string less", Bin(S("a"), BinOp::Lt, S("b")), kOperands);
    add("string minus", Bin(S("a"), BinOp::Sub, S("b")), kOperands);
    add("int plus string", Bin(I(1), BinOp::Add, S("a")), kOperands);
    // Booleans can be compared with == and != but neither added nor ordered, and they do not
    // convert to integers, as the mixed comparison below shows.
    add("bool plus bool", Bin(B(true), BinOp::Add, B(true)), kOperands);
    add("bool less", Bin(B(true), BinOp::Lt, B(false)), kOperands);
    add("int equals bool", Bin(I(1), BinOp::EqEq, B(true)), kOperands);
    // Both operands are valid integers, so the diagnostic names the operator as unsupported
    // instead of blaming the operand types.
    add("bit and", Bin(I(6), BinOp::BitAnd, I(3)), kIntOp);
    add("bit or", Bin(I(6), BinOp::BitOr, I(3)), kIntOp);
    add("bit xor", Bin(I(6), BinOp::BitXor, I(3)), kIntOp);
    add("shl", Bin(I(1), BinOp::Shl, I(2)), kIntOp);
    add("shr", Bin(I(8), BinOp::Shr, I(2)), kIntOp);
    add("negate min", Neg(min_int()), {"E_CTFE_INTEGER_OVERFLOW", "comptime i64 negation overflow"});
    add("negate bool", Neg(B(true)), {"E_CTFE_TYPE", "comptime negation requires an integer"});
    add("not int", un_at(UnaryOp::Not, I(1), pos()), {"E_CTFE_TYPE", "comptime logical negation requires bool"});
    // The operand of an unsupported operator is never looked at (it would fail otherwise).
    add("bitnot before operand", un_at(UnaryOp::BitNot, Id("missing"), pos()), kNotSupported);
    add("deref", un_at(UnaryOp::Deref, I(1), pos()), kNotSupported);
    add("address of", un_at(UnaryOp::AddressOf, I(1), pos()), kNotSupported);
    // A wrong number of arguments gives E_CTFE_UNSUPPORTED, while one argument of the wrong type
    // gives E_CTFE_TYPE. chr() makes the same distinction with its own wording.
    add("str()", Call("str", {}), {"E_CTFE_UNSUPPORTED", "comptime str() requires exactly one integer argument"});
    add("str(1, 2)", Call("str", {I(1), I(2)}),
        {"E_CTFE_UNSUPPORTED", "comptime str() requires exactly one integer argument"});
    add("str(\"x\")", Call("str", {S("x")}), {"E_CTFE_TYPE", "comptime str() requires an integer"});
    add("chr()", Call("chr", {}), {"E_CTFE_UNSUPPORTED", "comptime chr() requires exactly one integer argument"});
    add("chr(true)", Call("chr", {B(true)}),
        {"E_CTFE_TYPE", "comptime chr() requires an integer Unicode scalar value"});
    // 55296 is 0xD800, the first surrogate, and 0xDFFF is the last. 1114112 is 0x110000, one past
    // the largest scalar value.
    add("chr(55296)", Call("chr", {I(55296)}), kCharRange);
    add("chr(0xDFFF)", Call("chr", {I(0xDFFF)}), kCharRange);
    add("chr(1114112)", Call("chr", {I(1114112)}), kCharRange);
    add("chr(-1)", Call("chr", {Neg(I(1))}), kCharRange);
    add("chr(max)", Call("chr", {I(kMax)}), kCharRange);
    add("unknown local", Id("nope"), {"E_CTFE_UNKNOWN_IDENT", "unknown comptime local `nope`"});
    // A comptime block accepts range in a for header and emit_source as a statement. Inside an
    // expression both are refused with the same diagnostic as a name nobody defined.
    add("range as expression", Call("range", {I(0), I(1)}),
        {"E_CTFE_CAPABILITY", "comptime call `range` is outside the allowed capability set"});
    add("emit_source as expression", Call("emit_source", {S("x")}),
        {"E_CTFE_CAPABILITY", "comptime call `emit_source` is outside the allowed capability set"});
    add("unknown function", Call("print", {}),
        {"E_CTFE_CAPABILITY", "comptime call `print` is outside the allowed capability set"});
    // From here on the node kinds themselves are refused. Those that hold an operand hold a valid
    // one, so the failure can come only from the kind.
    add("unit", UnitLitExpr{pos()}, kNotSupported);
    add("float", FloatLitExpr{1.5, pos()}, kNotSupported);
    add("null", NullLitExpr{pos()}, kNotSupported);
    add("list", ListExpr{{}, pos()}, kNotSupported);
    add("bytes", BytesLitExpr{{1, 2}, pos()}, kNotSupported);
    add("member", MemberExpr{I(1), "x", pos()}, kNotSupported);
    add("cast", CastExpr{I(1), IntType{}, pos()}, kNotSupported);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(eval(c.expr), c.want, c.where);
    }
}

TEST(CtfeEvaluate, FailureInsideOperandIsReportedAtTheOperand) {
    // The inner division fails; the outer addition is never computed.
    const Span inner = pos();
    // The two operators stand at different columns, so a failure reported at the addition would
    // not pass.
    Expr e = Bin(I(1), BinOp::Add, bin_at(I(1), BinOp::Div, I(0), inner));
    expect_failure(eval(e), kDivZero, inner);
    // Left is evaluated before right: the left operand's fault wins.
    const Span left = pos();
    // Neither name is defined, so either operand would fail if reached first; the name and the
    // position both show which one was.
    Expr both = Bin(ident_at("a", left), BinOp::Add, Id("b"));
    expect_failure(eval(both), {"E_CTFE_UNKNOWN_IDENT", "unknown comptime local `a`"}, left);
}

TEST(CtfeEvaluate, LocalsAreReadByValue) {
    Locals locals{{"n", Value::of_int(6)}, {"s", Value::of_str("ab")}, {"t", Value::of_bool(true)}};
    auto got = eval(Bin(Id("n"), BinOp::Mul, Id("n")), locals);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::of_int(36));
    got = eval(Bin(Id("s"), BinOp::Add, Id("s")), locals);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::of_str("abab"));
    // Concatenation must build a new string. Appending in place to the stored local would give the
    // right result above and leave "abab" here.
    EXPECT_EQ(locals.at("s"), Value::of_str("ab"));
    got = eval(un_at(UnaryOp::Not, Id("t"), pos()), locals);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::of_bool(false));
}

// An expression nesting `operators` negations around a literal.
Expr nested_negations(int operators, Span& leaf) {
    leaf = pos();
    Expr e = int_at(1, leaf);
    for (int i = 0; i < operators; ++i) e = Neg(std::move(e));
    return e;
}

// `1 + 1 + ... + 1` with `operators` additions, nested to the left as the parser builds it.
Expr left_chain(int operators, Span& leaf) {
    // Taken before the additions wrap the literal. This first literal is the deepest node, because
    // each further addition takes the whole sum so far as its left operand; the right operands
    // stay nearer the root.
    leaf = pos();
    Expr e = int_at(1, leaf);
    for (int i = 0; i < operators; ++i) e = Bin(std::move(e), BinOp::Add, I(1));
    return e;
}

// Depths 0 to 63 are allowed. 63 operators put the innermost literal at depth 63, and one more
// puts it at 64.
TEST(CtfeEvaluate, ExpressionDepthBound) {
    const Failure depth{"E_CTFE_EVALUATION_DEPTH", "comptime expression depth exceeds 64"};
    Span leaf;
    auto ok = eval(nested_negations(63, leaf));
    ASSERT_TRUE(ok) << quarn_hir::to_string(ok.error()[0]);
    // An odd number of negations of 1 gives -1, which shows that all 63 were applied. Likewise the
    // chain of 63 additions sums 64 ones.
    EXPECT_EQ(*ok, Value::of_int(-1));
    expect_failure(eval(nested_negations(64, leaf)), depth, leaf);

    auto sum = eval(left_chain(63, leaf));
    ASSERT_TRUE(sum) << quarn_hir::to_string(sum.error()[0]);
    EXPECT_EQ(*sum, Value::of_int(64));
    expect_failure(eval(left_chain(64, leaf)), depth, leaf);

    // The bound also holds for call arguments.
    Expr inner = nested_negations(63, leaf);
    expect_failure(eval(Call("str", {std::move(inner)})), depth, leaf);
    // A very deep tree fails the same way without walking all of it.
    auto deep = eval(nested_negations(5000, leaf));
    ASSERT_FALSE(deep);
    // Just the code is checked: the node at depth 64 is here one of the negations, whereas `leaf`
    // holds the position of the literal far below it.
    EXPECT_EQ(deep.error()[0].code, "E_CTFE_EVALUATION_DEPTH");
}

TEST(CtfeBudget, FuelCountsEveryExpressionNodeAndStopsAtTheLimit) {
    Budget budget;
    // Four nodes take a step each: the addition, the literal 1, the negation and the literal 2.
    auto got = quarn_hir::ctfe::evaluate(Bin(I(1), BinOp::Add, Neg(I(2))), {}, {}, budget, 0, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(budget.fuel_used, 4u);

    // With one step left, the binary node takes it and its left operand finds none.
    budget.fuel_used = quarn_hir::ctfe::kFuelLimit - 1;
    const Span left = pos();
    got = quarn_hir::ctfe::evaluate(Bin(int_at(1, left), BinOp::Add, I(2)), {}, {}, budget, 0, 0);
    expect_failure(got, {"E_CTFE_FUEL", "comptime evaluator fuel exhausted"}, left);
    // The refused step is not counted, so the total stops at the limit and does not run past it.
    EXPECT_EQ(budget.fuel_used, quarn_hir::ctfe::kFuelLimit);

    Budget steps;
    steps.fuel_used = quarn_hir::ctfe::kFuelLimit - 1;
    EXPECT_TRUE(steps.take_step(Span{2, 3}));  // the millionth step succeeds
    // A failed step carries the position handed to take_step, here 2:3.
    auto over = steps.take_step(Span{2, 3});
    ASSERT_FALSE(over);
    EXPECT_EQ(quarn_hir::to_string(over.error()[0]), "E_CTFE_FUEL at 2:3: comptime evaluator fuel exhausted");
    // At the limit the remainder is 0; an unsigned subtraction past it would wrap to a huge
    // allowance.
    EXPECT_EQ(steps.remaining_fuel(), 0u);
}

TEST(CtfeBudget, StringAllocationLimitIsInclusiveAndOverflowSafe) {
    Budget budget;
    // Fills the limit to one byte short, so the next single byte reaches it exactly and must still
    // be accepted.
    ASSERT_TRUE(budget.allocate(quarn_hir::ctfe::kStringByteLimit - 1, 1, 1));
    ASSERT_TRUE(budget.allocate(1, 1, 1));
    EXPECT_EQ(budget.string_bytes, quarn_hir::ctfe::kStringByteLimit);
    // A charge of nothing succeeds even when the limit is used up, so empty strings can still be
    // made.
    ASSERT_TRUE(budget.allocate(0, 1, 1));
    auto over = budget.allocate(1, 7, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(quarn_hir::to_string(over.error()[0]),
              "E_CTFE_MEMORY at 7:9: comptime string allocation limit exceeded");

    // 10 plus the request of 2^64 - 6 wraps round to 4, which would look far below the limit. The
    // check must therefore hold without trusting that sum.
    Budget wrap;
    wrap.string_bytes = 10;
    EXPECT_FALSE(wrap.allocate(std::numeric_limits<std::uint64_t>::max() - 5, 1, 1));
}

// The charges count bytes, not characters, and cover copies as well as new strings: reading a
// local costs its full length each time.
TEST(CtfeBudget, StringsAreChargedWhereverTheyAreMadeOrCopied) {
    struct Case {
        std::string name;
        Expr expr;
        std::uint64_t charged;
    };
    std::vector<Case> cases;
    cases.push_back({"literal", S("abc"), 3});
    cases.push_back({"local read", Id("s"), 4});
    // Each literal 2 and 3 bytes, then the concatenation of both (5).
    cases.push_back({"concat", Bin(S("ab"), BinOp::Add, S("cde")), 10});
    // Reading s twice (4 + 4), concatenation (8).
    cases.push_back({"local concat", Bin(Id("s"), BinOp::Add, Id("s")), 16});
    // The text "-100" has four bytes, the sign included.
    cases.push_back({"str", Call("str", {Neg(I(100))}), 4});
    cases.push_back({"chr of a 3-byte scalar", Call("chr", {I(0x20AC)}), 3});
    cases.push_back({"int arithmetic charges nothing", Bin(I(1), BinOp::Add, I(2)), 0});
    const Locals locals{{"s", Value::of_str("wxyz")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Budget for each case, so that string_bytes is the charge of that expression alone.
        Budget budget;
        ASSERT_TRUE(quarn_hir::ctfe::evaluate(c.expr, locals, {}, budget, 0, 0));
        EXPECT_EQ(budget.string_bytes, c.charged);
    }
}

TEST(CtfeBudget, ConcatenationFailsOnceTheTotalIsExceededThoughNothingIsHeld) {
    // Each evaluation makes a fresh, short-lived string; the charges still add up.
    const Locals locals{{"s", Value::of_str(std::string(1'000'000, 'x'))}};
    // Kept across the whole loop on purpose. Eight reads of 1,000,000 bytes must fit and the ninth
    // must not, so changing the limit to below 8,000,000 or to 9,000,000 and above means changing
    // this test too.
    Budget budget;
    const Span at = pos();
    Expr e = ident_at("s", at);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(quarn_hir::ctfe::evaluate(e, locals, {}, budget, 0, 0));
    EXPECT_EQ(budget.string_bytes, 8'000'000u);
    expect_failure(quarn_hir::ctfe::evaluate(e, locals, {}, budget, 0, 0),
                   {"E_CTFE_MEMORY", "comptime string allocation limit exceeded"}, at);
}

// ---------------------------------------------------------------------------------------------
// Pure functions

TypeAnnotation int_type() { return IntType{}; }

Param param(std::string name, TypeAnnotation ty) { return Param{std::move(name), std::move(ty), pos()}; }

// Builds the definition directly, without the checks a block makes when it registers a function,
// so tests can pass in bodies that are wrong.
FnDefStmt function(std::string name, std::vector<Param> params, TypeAnnotation ret, std::vector<Stmt> body) {
    FnDefStmt f;
    f.name = std::move(name);
    f.params = std::move(params);
    f.ret_ty = std::move(ret);
    f.body = std::move(body);
    f.span = pos();
    return f;
}

// The leading false is the flag that a `pub let` sets. With the default InferredType no type is
// demanded of the value; passing another annotation makes the evaluator compare the two.
Stmt let_stmt(std::string name, Expr value, TypeAnnotation ty = InferredType{}) {
    return LetStmt{false, std::move(name), std::move(ty), std::move(value), pos()};
}
Stmt return_stmt(Expr value) { return ReturnStmt{std::move(value), pos()}; }
// Leaving out the else body gives nullopt, an if without an else, which is not the same as an else
// with an empty body.
Stmt if_stmt(Expr cond, std::vector<Stmt> then_body, std::optional<std::vector<Stmt>> else_body = std::nullopt) {
    return IfStmt{std::move(cond), std::move(then_body), std::move(else_body), pos()};
}

FunctionTable table(std::vector<FnDefStmt> functions) {
    FunctionTable t;
    for (auto& f : functions) {
        // Copied first, because the definition that holds the name is moved into the table on the
        // next line.
        std::string name = f.name;
        t.emplace(std::move(name), std::move(f));
    }
    return t;
}

// fn down(n: int) -> int: if n == 0: return 0 / return down(n - 1), with the inner call at `inner`.
FnDefStmt countdown(Span inner) {
    std::vector<Stmt> body;
    body.push_back(if_stmt(Bin(Id("n"), BinOp::EqEq, I(0)), [] {
        std::vector<Stmt> b;
        b.push_back(return_stmt(I(0)));
        return b;
    }()));
    // Adding 1 on the way back makes the result count the calls below this one: down(0) is 0,
    // down(1) is 1 and down(31) is 31, so a level skipped or run twice would show in the value.
    body.push_back(return_stmt(Bin(call_at("down", {Bin(Id("n"), BinOp::Sub, I(1))}, inner), BinOp::Add, I(1))));
    return function("down", {param("n", int_type())}, int_type(), std::move(body));
}

TEST(CtfePureFunctions, RecursionWorksTo32ActiveCallsAndFailsAtThe33rd) {
    // All levels of the recursion evaluate this same call node, so its position is expected
    // whichever level is refused. For down(32) the calls for 32 down to 1 are the 32 active ones,
    // and the call down(0) is the 33rd.
    const Span inner = pos();
    const FunctionTable fns = table({countdown(inner)});
    // down(31) makes 32 active calls (31 down to 0).
    auto ok = eval(Call("down", {I(31)}), {}, fns);
    ASSERT_TRUE(ok) << quarn_hir::to_string(ok.error()[0]);
    EXPECT_EQ(*ok, Value::of_int(31));
    // down(32) would need a 33rd.
    expect_failure(eval(Call("down", {I(32)}), {}, fns),
                   {"E_CTFE_RECURSION", "comptime pure function recursion depth exceeds 32"}, inner);
}

// Whether the call's arguments or the function's result is at fault, the failure is placed at the
// call, not at the definition or at its return statement.
TEST(CtfePureFunctions, CallFailures) {
    std::vector<Stmt> no_return;
    no_return.push_back(let_stmt("x", I(1)));
    std::vector<Stmt> returns_bool;
    returns_bool.push_back(return_stmt(B(true)));
    std::vector<Stmt> returns_param;
    returns_param.push_back(return_stmt(Id("a")));
    // `silent` ends without a return, `liar` declares int but returns a bool, and `id` is correct,
    // so its failures come from the arguments alone.
    const FunctionTable fns = table({
        function("silent", {}, int_type(), std::move(no_return)),
        function("liar", {}, int_type(), std::move(returns_bool)),
        function("id", {param("a", StrType{})}, StrType{}, std::move(returns_param)),
    });
    struct Case {
        std::string name;
        Expr call;
        Failure want;
    };
    std::vector<Case> cases;
    cases.push_back({"missing return", Call("silent", {}),
                     {"E_CTFE_RETURN", "comptime function silent did not return a value"}});
    cases.push_back({"return type", Call("liar", {}), {"E_CTFE_TYPE", "comptime function liar return type mismatch"}});
    cases.push_back({"too few", Call("id", {}), {"E_CTFE_ARITY", "comptime function id argument count mismatch"}});
    cases.push_back({"too many", Call("id", {S("a"), S("b")}),
                     {"E_CTFE_ARITY", "comptime function id argument count mismatch"}});
    cases.push_back({"argument type", Call("id", {I(1)}),
                     {"E_CTFE_TYPE", "comptime function id argument type mismatch"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(eval(c.call, {}, fns), c.want, c.call.span());
    }
    // Shows that `id` works with a proper argument; without this, a function that failed on every
    // call could pass the cases above.
    auto echoed = eval(Call("id", {S("hey")}), {}, fns);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, Value::of_str("hey"));
}

TEST(CtfePureFunctions, StringArgumentsAreChargedAgain) {
    std::vector<Stmt> body;
    // The body returns an integer and never reads its parameter, so it adds no string charge of
    // its own to the two being measured.
    body.push_back(return_stmt(I(0)));
    const FunctionTable fns = table({function("f", {param("a", StrType{})}, int_type(), std::move(body))});
    Budget budget;
    // The literal (5), then binding it to the parameter (5).
    ASSERT_TRUE(quarn_hir::ctfe::evaluate(Call("f", {S("hello")}), {}, fns, budget, 0, 0));
    EXPECT_EQ(budget.string_bytes, 10u);
}

TEST(CtfePureFunctions, BranchLocalsVanishAndReturnInsideBranchEndsTheBody) {
    // fn pick(n: int) -> int:
    //     let r = 10
    //     if n > 0:
    //         let inner = 5
    //         r = r + inner
    //         if n > 1:
    //             return r + 100
    //     return r
    std::vector<Stmt> deeper;
    deeper.push_back(return_stmt(Bin(Id("r"), BinOp::Add, I(100))));
    std::vector<Stmt> then_body;
    then_body.push_back(let_stmt("inner", I(5)));
    // Assigns to the `r` of the enclosing body. The new value must outlast the branch, although
    // `inner`, declared in the same branch, must not.
    then_body.push_back(AssignStmt{"r", Bin(Id("r"), BinOp::Add, Id("inner")), pos()});
    // Its return sits two bodies deep and must end the whole function: if it ended just its own
    // branch, the final `return r` would give 15 for n = 2 where 115 is expected.
    then_body.push_back(if_stmt(Bin(Id("n"), BinOp::Gt, I(1)), std::move(deeper)));
    std::vector<Stmt> body;
    body.push_back(let_stmt("r", I(10)));
    body.push_back(if_stmt(Bin(Id("n"), BinOp::Gt, I(0)), std::move(then_body)));
    body.push_back(return_stmt(Id("r")));
    const FunctionTable fns = table({function("pick", {param("n", int_type())}, int_type(), std::move(body))});
    // With n = 0 the branch is skipped and r stays 10. With n = 1 it becomes 10 + 5 = 15, and with
    // n = 2 the inner return gives 15 + 100 = 115.
    EXPECT_EQ(eval(Call("pick", {I(0)}), {}, fns).value(), Value::of_int(10));
    EXPECT_EQ(eval(Call("pick", {I(1)}), {}, fns).value(), Value::of_int(15));
    EXPECT_EQ(eval(Call("pick", {I(2)}), {}, fns).value(), Value::of_int(115));

    // A local of a finished branch is no longer visible.
    std::vector<Stmt> then_decl;
    then_decl.push_back(let_stmt("y", I(1)));
    std::vector<Stmt> leak;
    // The condition is always true, so `y` really has been declared by the time the return tries
    // to read it.
    leak.push_back(if_stmt(B(true), std::move(then_decl)));
    const Span read = pos();
    leak.push_back(return_stmt(ident_at("y", read)));
    const FunctionTable leaky = table({function("leak", {}, int_type(), std::move(leak))});
    expect_failure(eval(Call("leak", {}), {}, leaky), {"E_CTFE_UNKNOWN_IDENT", "unknown comptime local `y`"}, read);

    // The else branch runs when the condition is false; a missing else runs nothing.
    std::vector<Stmt> a;
    a.push_back(return_stmt(I(1)));
    std::vector<Stmt> b;
    b.push_back(return_stmt(I(2)));
    std::vector<Stmt> choose;
    // Nothing follows the if, so a value can come only from the branch that was chosen; running
    // neither would end without a return.
    choose.push_back(if_stmt(Id("c"), std::move(a), std::move(b)));
    const FunctionTable chooser =
        table({function("choose", {param("c", BoolType{})}, int_type(), std::move(choose))});
    EXPECT_EQ(eval(Call("choose", {B(true)}), {}, chooser).value(), Value::of_int(1));
    EXPECT_EQ(eval(Call("choose", {B(false)}), {}, chooser).value(), Value::of_int(2));
}

TEST(CtfePureFunctions, BodyStatementFailures) {
    struct Case {
        std::string name;
        std::vector<Stmt> body;
        std::size_t faulty;  // index of the statement whose position the failure carries
        Failure want;
    };
    const Failure capability{"E_CTFE_CAPABILITY",
                             "pure comptime functions admit only local let/assignment, if and value return"};
    std::vector<Case> cases;
    // Collects the statements into a body in the order they are passed, so `faulty` counts from 0
    // in that order.
    auto add = [&](std::string name, std::size_t faulty, Failure want, auto... stmts) {
        std::vector<Stmt> body;
        (body.push_back(std::move(stmts)), ...);
        cases.push_back({std::move(name), std::move(body), faulty, std::move(want)});
    };
    add("duplicate local", 1, {"E_CTFE_DUPLICATE_LOCAL", "duplicate pure function local x"}, let_stmt("x", I(1)),
        let_stmt("x", I(2)));
    // Parameters and locals share one set of names. Every body in this test runs in a function
    // whose parameter is `p`, so the first let already clashes.
    add("parameter is a local", 0, {"E_CTFE_DUPLICATE_LOCAL", "duplicate pure function local p"},
        let_stmt("p", I(2)));
    add("let type", 0, {"E_CTFE_TYPE", "pure function local declaration type mismatch"},
        let_stmt("x", S("s"), int_type()));
    // An integer literal does not adapt to the annotation: the value is an i64, and declaring it
    // as u8 is a mismatch even though 1 would fit.
    add("let other annotation", 0, {"E_CTFE_TYPE", "pure function local declaration type mismatch"},
        let_stmt("x", I(1), U8Type{}));
    add("assign unknown", 0, {"E_CTFE_UNKNOWN_IDENT", "unknown pure function local z"},
        Stmt(AssignStmt{"z", I(1), pos()}));
    add("assign changes type", 1, {"E_CTFE_TYPE", "pure function assignment changes type"}, let_stmt("x", I(1)),
        Stmt(AssignStmt{"x", B(true), pos()}));
    // There is no conversion to bool, so a nonzero integer is refused as a condition.
    add("if condition", 0, {"E_CTFE_TYPE", "pure function if condition must be bool"},
        if_stmt(I(1), std::vector<Stmt>{}));
    add("pub let", 0, capability, Stmt(LetStmt{true, "x", InferredType{}, I(1), pos()}));
    add("bare return", 0, capability, Stmt(ReturnStmt{std::nullopt, pos()}));
    // Refused although the condition is false and the loop would do nothing: the kind of statement
    // decides, not its effect.
    add("while", 0, capability, Stmt(WhileStmt{B(false), {}, pos()}));
    // A range loop is accepted directly in a comptime block but not in a pure function, where
    // repetition has to be written as recursion.
    add("for", 0, capability, Stmt(ForStmt{"i", Call("range", {I(0), I(1)}), {}, pos()}));
    add("expression statement", 0, capability, Stmt(ExprStmt{Call("emit_source", {S("x")})}));
    add("nested fn", 0, capability, Stmt(function("g", {}, int_type(), {})));
    add("break", 0, capability, Stmt(BreakStmt{pos()}));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be read before the body is moved into the function below, which is also why the
        // loop takes its cases by non-const reference.
        const Span where = c.body[c.faulty].span();
        const FunctionTable fns = table({function("f", {param("p", int_type())}, int_type(), std::move(c.body))});
        expect_failure(eval(Call("f", {I(0)}), {}, fns), c.want, where);
    }
}

TEST(CtfePureFunctions, StatementNestingBound) {
    // `levels` nested `if true:` bodies, the innermost returning 7.
    auto nested_ifs = [](int levels, Span& innermost) {
        innermost = pos();
        std::vector<Stmt> body;
        // The statement and its literal share one position.
        body.push_back(ReturnStmt{int_at(7, innermost), innermost});
        for (int i = 0; i < levels; ++i) {
            std::vector<Stmt> outer;
            outer.push_back(if_stmt(B(true), std::move(body)));
            body = std::move(outer);
        }
        return body;
    };
    Span innermost;
    // With 63 levels the innermost body is at nesting 63, the last one allowed; the next table has
    // one level more and must fail at the return.
    auto ok = table({function("f", {}, int_type(), nested_ifs(63, innermost))});
    auto got = eval(Call("f", {}), {}, ok);
    ASSERT_TRUE(got) << quarn_hir::to_string(got.error()[0]);
    EXPECT_EQ(*got, Value::of_int(7));
    auto deep = table({function("f", {}, int_type(), nested_ifs(64, innermost))});
    expect_failure(eval(Call("f", {}), {}, deep),
                   {"E_CTFE_EVALUATION_DEPTH", "comptime pure function statement nesting exceeds 64"}, innermost);

    // An empty body at the bound reports 1:1.
    Budget budget;
    Locals locals;
    // Called directly with a nesting of 64, because no statement is available to supply a position
    // when the body is empty.
    auto empty = quarn_hir::ctfe::execute_pure_function_body({}, locals, {}, budget, 64, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(quarn_hir::to_string(empty.error()[0]),
              "E_CTFE_EVALUATION_DEPTH at 1:1: comptime pure function statement nesting exceeds 64");
}

TEST(CtfePureFunctions, BodyWithoutReturnGivesNoValueAndStepsAreCounted) {
    Budget budget;
    Locals locals;
    std::vector<Stmt> body;
    body.push_back(let_stmt("a", I(1)));
    body.push_back(AssignStmt{"a", Bin(Id("a"), BinOp::Add, I(1)), pos()});
    auto got = quarn_hir::ctfe::execute_pure_function_body(body, locals, {}, budget, 0, 0);
    // The outer result says that nothing failed and the inner optional that no return was reached.
    // An ordinary call turns the second state into E_CTFE_RETURN, as the `silent` function above
    // shows.
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    // The body works on the caller's Locals, so its declarations and assignments can be read here
    // afterwards.
    EXPECT_EQ(locals.at("a"), Value::of_int(2));
    // Two statements, the literal 1, then `a + 1`: the binary node and its two operands.
    EXPECT_EQ(budget.fuel_used, 6u);
}

}  // namespace
