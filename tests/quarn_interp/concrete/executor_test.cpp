// The tree interpreter on hand-built programs: expressions, statements and places.
#include <gtest/gtest.h>

#include "tests/quarn_interp/concrete/executor_fixture.hpp"

namespace {

using namespace quarn_test::hir;
using quarn_ast::CaptureMode;
using quarn_interp::RuntimeError;

// ---------------------------------------------------------------------------------------------
// print, interpolation and program arguments

TEST(ExecutorPrint, JoinsTextFormsWithSpacesAndEndsWithLineFeed) {
    EXPECT_EQ(output_of(project({stmt(print({}))})), "\n");
    // Values of different types share one print: each takes its own text form, a text without
    // quotes, and one space goes between neighbours but none after the last.
    EXPECT_EQ(output_of(project({stmt(print({lit(1), text("a"), boolean(true)}))})), "1 a true\n");
}

TEST(ExecutorPrint, InterpolatesAListInItsTextForm) {
    HirExprKind::Format format;
    format.parts.push_back(ex::HirFormatPart::Literal{"xs="});
    format.parts.push_back(ex::HirFormatPart::Expr{list({lit(1), lit(2)})});
    format.parts.push_back(ex::HirFormatPart::Literal{"!"});
    // The list inside the text takes the same form that print gives it alone, and the literal
    // parts are joined without added spaces.
    EXPECT_EQ(output_of(project({stmt(print({expr(std::move(format), kStr)}))})), "xs=[1, 2]!\n");
}

TEST(ExecutorPrint, ArgsGivesAFreshListAtEveryCall) {
    // let a = args(); a[0] = "changed"; print(a, args())
    auto program = project({
        let(0, host(ex::HostCapabilityId::EnvArgs, {}, kIntList)),
        assign(place_of_local(0, [] { std::vector<ex::HirProjection> p; p.push_back(index_step(lit(0))); return p; }()),
               text("changed")),
        stmt(print({local(0), host(ex::HostCapabilityId::EnvArgs, {}, kIntList)})),
    });
    // The write to a[0] must stay in the list held by the variable. If both calls gave one shared
    // list, the second would print [changed, two] as well.
    EXPECT_EQ(output_of(program, {"one", "two"}), "[changed, two] [one, two]\n");
}

TEST(ExecutorPrint, OutputBeforeAFailureIsNotReturned) {
    // The print has run by the time the division fails, but the caller is handed only the error,
    // so the message is all there is to compare.
    auto program = project({stmt(print({text("early")})), stmt(binary(BinOp::Div, lit(1), lit(0)))});
    const RuntimeError error = error_of(program);
    EXPECT_EQ(error.message, "division by zero");
}

TEST(ExecutorHost, HostFailureIsReportedAtTheCall) {
    // std.encoding.hex_decode("zz") fails inside the host library.
    HirExpr decode = host(ex::HostCapabilityId::EncodingHexDecode, {text("zz")}, kStr);
    // The position is copied before the expression is moved into the project; afterwards decode is
    // a moved-from object and must not be asked for it.
    const Span at = decode.span;
    const RuntimeError error = error_of(project({stmt(std::move(decode))}));
    // The wording comes from the host library, so only a part of it is matched, and the whole
    // message is shown if that part is missing.
    EXPECT_NE(error.message.find("Invalid character"), std::string::npos) << error.message;
    EXPECT_EQ(error.line, at.line);
    EXPECT_EQ(error.column, at.col);
}

// Unlike a failure inside the host function, which gets the position of the call, this one arises
// while the argument is converted, before the function is entered.
TEST(ExecutorHost, ConversionFailureOfAnArgumentKeepsItsOwnPosition) {
    // A closure cannot be handed to a host function; the bridge's error stays at 1:1.
    auto program = project({stmt(host(ex::HostCapabilityId::MathAbs, {closure({}, {}, {})}, kInt))});
    const RuntimeError error = error_of(program);
    EXPECT_EQ(error.message, "host capability received unsupported aggregate");
    EXPECT_EQ(error.line, 1u);
}

// ---------------------------------------------------------------------------------------------
// len

TEST(ExecutorLength, MeasuresValuesAndBorrows) {
    // let xs = [1, 2, 3]; let b = &xs; let bb = &b; print(len(xs), len(b), len(bb), len("aé"))
    auto program = project({
        let(0, list({lit(1), lit(2), lit(3)})),
        let(1, borrow(place_of_local(0))),
        let(2, borrow(place_of_local(1))),
        stmt(print({length(local(0)), length(local(1)), length(local(2)), length(text("a\xc3\xa9"))})),
    });
    // len follows any chain of borrows shown here down to the list, so b and bb both give 3. For
    // text it counts UTF-8 bytes: "a" is one and "é" is two (c3 a9), which makes 3 and not 2
    // characters.
    EXPECT_EQ(output_of(program), "3 3 3 3\n");
}

TEST(ExecutorLength, RefusesUnboundedOperands) {
    // The setup statements run before the operand is measured, so an operand may name locals that
    // its own setup declares.
    struct Case {
        const char* name;
        std::vector<HirStatement> setup;
        HirExpr operand;
    };
    std::vector<Case> cases;
    cases.push_back({"int", {}, lit(5)});
    {
        std::vector<HirStatement> setup;
        setup.push_back(let(0, lit(1)));
        setup.push_back(let(1, borrow(place_of_local(0))));
        setup.push_back(let(2, borrow(place_of_local(1))));
        // Following the borrows is not enough: the chain ends at an int, which has no length, so
        // the message is the same as for a plain int.
        cases.push_back({"borrow of a borrow of an int", std::move(setup), local(2)});
    }
    {
        std::vector<HirStatement> setup;
        setup.push_back(let(3, lit(0)));
        cases.push_back({"borrow of an int", std::move(setup), borrow(place_of_local(3))});
    }
    // The loop takes each case by non-const reference because its setup and operand are moved into
    // the program; a case can be used once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HirStatement> entry = std::move(c.setup);
        HirExpr measured = length(std::move(c.operand));
        // The expected line is that of the whole len expression, not of its operand, and it is
        // saved before measured is moved away.
        const Span position = measured.span;
        entry.push_back(stmt(std::move(measured)));
        const RuntimeError error = error_of(project(std::move(entry)));
        EXPECT_EQ(error.message, "len operand is not a bounded value");
        EXPECT_EQ(error.line, position.line);
    }
}

// ---------------------------------------------------------------------------------------------
// The ? operator

TEST(ExecutorTry, OkWithoutPayloadGivesUnitAndOkWithPayloadGivesThePayload) {
    auto program = project({
        stmt(print({expr(HirExprKind::Try{variant(kOk), {}, kOk, kErr}, kUnit)})),
        stmt(print({expr(HirExprKind::Try{variant(kOk, {lit(41)}), {}, kOk, kErr}, kInt)})),
    });
    // Unit has an empty text form, so the first print gives a bare line feed. An Ok without
    // payload is therefore a valid operand and not an error.
    EXPECT_EQ(output_of(program), "\n41\n");
}

TEST(ExecutorTry, ErrorRunsTheCleanupsThenReturnsTheErrorFromTheFunction) {
    // fn f0(): let x = (err(7))?   with a cleanup printing "cleanup"; print("after") never runs
    std::vector<ex::HirBlock> cleanups(1);
    cleanups[0].statements.push_back(stmt(print({text("cleanup")})));
    std::vector<HirStatement> body;
    // On Err the let never binds its local: the cleanup block runs, then the whole variant leaves
    // the function as its result. The caller can match it as Err and find the payload 7 still
    // inside.
    body.push_back(let(0, expr(HirExprKind::Try{variant(kErr, {lit(7)}), std::move(cleanups), kOk, kErr}, kInt)));
    body.push_back(stmt(print({text("after")})));
    // This return is not reached. If it were, the match would meet the int 0, which is no enum,
    // and the program would fail instead of printing.
    body.push_back(ret(lit(0)));
    // match f0(): case err(e): print("returned", e)
    ex::HirMatchArm arm;
    arm.bindings.push_back(local_decl(0));
    arm.body.push_back(stmt(print({text("returned"), local(0)})));
    arm.pattern = ex::HirVariantPattern{kResultSymbol, kErr, 1};
    auto program = project({HirStatement::Match{call(1, {}, kResult), {arm}, here(), true, quarn_ast::MatchMode::Move}},
                           {function(1, 0, std::move(body), 1)});
    // The order proves the sequence: the cleanup prints while the function is still being left,
    // before the match in the caller sees the value, and "after" is missing.
    EXPECT_EQ(output_of(program), "cleanup\nreturned 7\n");
}

TEST(ExecutorTry, RefusesWhatIsNotAResult) {
    const RuntimeError error = error_of(project({stmt(expr(HirExprKind::Try{lit(1), {}, kOk, kErr}, kInt))}));
    EXPECT_EQ(error.message, "? operand is not Result");
    // Ok whose payload was moved out by an earlier ?
    auto moved = project({
        let(0, variant(kOk, {lit(1)})),
        stmt(expr(HirExprKind::Try{local(0), {}, kOk, kErr}, kInt)),
        stmt(expr(HirExprKind::Try{local(0), {}, kOk, kErr}, kInt)),
    });
    // The first ? takes the payload out of the variable itself, which leaves an Ok whose payload
    // is gone. That state is kept apart from an Ok that never had a payload: the latter gives
    // unit, this one is an error.
    EXPECT_EQ(error_of(moved).message, "Result.Ok payload was moved");
}

// ---------------------------------------------------------------------------------------------
// Statements

TEST(ExecutorStatements, IfAndWhileTakeIntegerConditionsAndRefuseText) {
    auto program = project({
        let(0, lit(3)),
        while_(local(0), {stmt(print({local(0)})), assign_local(0, binary(BinOp::Sub, local(0), lit(1)))}),
        if_(lit(0), {stmt(print({text("no")}))}, std::vector<HirStatement>{}),
    });
    // The integer counts as true until it reaches 0, so the body runs for 3, 2 and 1. The if with
    // condition 0 skips its block, and its empty else adds nothing.
    EXPECT_EQ(output_of(program), "3\n2\n1\n");
    // A text is refused as a condition even when it is not empty; only its type matters, and the
    // error carries the position of the condition.
    HirExpr condition = text("x");
    const Span at = condition.span;
    const RuntimeError error = error_of(project({if_(std::move(condition), {})}));
    EXPECT_EQ(error.message, "condition is not bool");
    EXPECT_EQ(error.line, at.line);
}

TEST(ExecutorStatements, ForOverTextYieldsCharactersAndRestoresTheItem) {
    // let c = "before"; for c in "aé": print(c); print(c)
    auto program = project({
        let(0, text("before")),
        for_(0, text("a\xc3\xa9"), {stmt(print({local(0, OwnershipAction::Copy, kStr)}))}),
        stmt(print({local(0, OwnershipAction::Copy, kStr)})),
    });
    // The two bytes c3 a9 come out as one item, so iteration goes by character although len counts
    // bytes. The loop item reuses local 0, so the last line shows that the value from before the
    // loop was put back.
    EXPECT_EQ(output_of(program), "a\n\xc3\xa9\nbefore\n");
}

TEST(ExecutorStatements, ForItemIsEmptyAfterTheLoopWhenItHeldNothing) {
    // Local 0 has no value before the loop, so restoring it leaves it empty rather than at the
    // last item, 1. Reading it then fails with the same message as reading a moved local.
    auto program = project({for_(0, list({lit(1)}), {}), stmt(print({local(0)}))});
    EXPECT_EQ(error_of(program).message, "use after move");
}

TEST(ExecutorStatements, ChangingTheListInTheBodyChangesNoItem) {
    // let xs = [1, 2]; for x in xs: xs[1] = 9; print(x)
    std::vector<ex::HirProjection> second;
    second.push_back(index_step(lit(1)));
    auto program = project({
        let(0, list({lit(1), lit(2)})),
        for_(1, local(0), {assign(place_of_local(0, std::move(second)), lit(9)), stmt(print({local(1)}))}),
        stmt(print({local(0)})),
    });
    // The body writes 9 to xs[1] in the first round, yet the second item is still 2: the loop goes
    // over the items as they were when it began. The last line shows that the write did reach the
    // variable.
    EXPECT_EQ(output_of(program), "1\n2\n[1, 9]\n");
}

TEST(ExecutorStatements, BreakAndContinueInLoops) {
    // for x in [1,2,3,4]: if x == 2: continue; if x == 4: break; print(x)
    auto program = project({
        for_(0, list({lit(1), lit(2), lit(3), lit(4)}),
             {if_(binary(BinOp::EqEq, local(0), lit(2), kBool), {continue_()}),
              if_(binary(BinOp::EqEq, local(0), lit(4), kBool), {break_()}), stmt(print({local(0)}))}),
    });
    // Both jumps sit in the body of an if, which must pass them on to the loop around it. Item 2
    // skips only its own print, while 4 ends the loop before its print.
    EXPECT_EQ(output_of(program), "1\n3\n");
}

TEST(ExecutorStatements, ReturnValueIsComputedBeforeItsCleanups) {
    // fn f(): let x = 1; return x  with cleanup x = 5
    std::vector<ex::HirBlock> cleanups(1);
    cleanups[0].statements.push_back(assign_local(0, lit(5)));
    auto program = project({stmt(print({call(1)}))},
                           {function(1, 0, {let(0, lit(1)), ret(local(0), std::move(cleanups))}, 1)});
    // The cleanup writes 5 to the very local that is returned. The result is 1 because the value
    // was read first; evaluating it after the cleanup would print 5.
    EXPECT_EQ(output_of(program), "1\n");
}

TEST(ExecutorStatements, CleanupBlockThatJumpsFailsAtLineOne) {
    std::vector<ex::HirBlock> cleanups(1);
    // A cleanup may not replace the result of the return it belongs to: its own return neither
    // yields 2 nor is ignored in favour of 1, but ends the run with an error.
    cleanups[0].statements.push_back(ret(lit(2)));
    auto program = project({stmt(call(1))}, {function(1, 0, {ret(lit(1), std::move(cleanups))})});
    const RuntimeError error = error_of(program);
    EXPECT_EQ(error, (RuntimeError{"canonical cleanup block attempted control flow", 1, 1}));
}

TEST(ExecutorStatements, TopLevelJumpsAreErrorsAtLineOne) {
    // Each jump needs a program of its own because the first one ends the run. A whole run names
    // the kind of jump here, whereas an incremental run refuses a top-level break with a different
    // message.
    EXPECT_EQ(error_of(project({ret(lit(1))})), (RuntimeError{"return outside function", 1, 1}));
    EXPECT_EQ(error_of(project({break_()})), (RuntimeError{"break outside loop", 1, 1}));
    EXPECT_EQ(error_of(project({continue_()})), (RuntimeError{"continue outside loop", 1, 1}));
}

TEST(ExecutorMatch, FirstMatchingArmWinsAndBindingsAreRestored) {
    // let v = 5; match ok(1): case _: print("any"); case ok(v): print("ok"); print(v)
    ex::HirMatchArm any;
    // This arm is given no pattern, which makes it the wildcard that takes any variant.
    any.body.push_back(stmt(print({text("any")})));
    ex::HirMatchArm ok;
    // The binding uses local 0, the same local that holds v, so the arm hides v while it runs and
    // must give it back afterwards.
    ok.bindings.push_back(local_decl(0));
    ok.pattern = ex::HirVariantPattern{kResultSymbol, kOk, 0};
    ok.body.push_back(stmt(print({text("ok"), local(0)})));
    auto first = project({
        let(0, lit(5)),
        HirStatement::Match{variant(kOk, {lit(1)}), {any, ok}, here(), true, quarn_ast::MatchMode::Move},
        stmt(print({local(0)})),
    });
    // The wildcard stands first and wins although the later arm would match too: arms are tried in
    // order, not by how exact they are.
    EXPECT_EQ(output_of(first), "any\n5\n");
    auto second = project({
        let(0, lit(5)),
        HirStatement::Match{variant(kOk, {lit(1)}), {ok, any}, here(), true, quarn_ast::MatchMode::Move},
        stmt(print({local(0)})),
    });
    // With the arms swapped, the arm sees the payload 1 in local 0, and the print after the match
    // sees 5 again.
    EXPECT_EQ(output_of(second), "ok 1\n5\n");
}

TEST(ExecutorMatch, FailuresOfTheScrutineeAndTheArms) {
    // This match has no arms either, yet the error is about the value: the scrutinee is checked
    // before an arm is sought. The next one passes that check with a real variant and fails for
    // want of an arm.
    EXPECT_EQ(error_of(project({HirStatement::Match{lit(1), {}, here(), true, quarn_ast::MatchMode::Move}})),
              (RuntimeError{"canonical match value is not an enum", 1, 1}));
    EXPECT_EQ(error_of(project({HirStatement::Match{variant(kOk), {}, here(), true, quarn_ast::MatchMode::Move}})),
              (RuntimeError{"exhaustive canonical match has no arm", 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Places

TEST(ExecutorPlaces, ListIndexingCountsNegativeIndicesFromTheEnd) {
    struct Case {
        std::int64_t index;
        const char* expected;  // printed element, or the error message
    };
    // A negative index has the length added: for three elements, -1 becomes 2 and -3 becomes 0.
    // The valid range is thus -3 to 2, and 3 and -4 are the first values outside it on either
    // side.
    const Case cases[] = {{0, "1\n"}, {2, "3\n"}, {-1, "3\n"}, {-3, "1\n"},
                          {3, "index out of range"}, {-4, "index out of range"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::vector<ex::HirProjection> step;
        HirExpr index = lit(c.index);
        const Span at = index.span;
        step.push_back(index_step(std::move(index)));
        auto program = project({let(0, list({lit(1), lit(2), lit(3)})), stmt(print({read(place_of_local(0, std::move(step)))}))});
        const std::string expected = c.expected;
        // The trailing line feed decides how a case is checked: with it the text is expected
        // output, without it an error message. A new case must keep to this.
        if (expected.ends_with("\n")) {
            EXPECT_EQ(output_of(program), expected);
        } else {
            // The error stands at the index expression, not at the read around it, which is why
            // the span of the index was saved above.
            EXPECT_EQ(error_of(program), (RuntimeError{expected, at.line, at.col}));
        }
    }
}

TEST(ExecutorPlaces, IndexingAnIntegerIsOutOfRange) {
    std::vector<ex::HirProjection> step;
    step.push_back(index_step(lit(0)));
    auto program = project({let(0, lit(7)), stmt(read(place_of_local(0, std::move(step))))});
    // An int has no elements, so even index 0 fails, with the message a list gives for a bad index
    // rather than one about types.
    EXPECT_EQ(error_of(program).message, "index out of range");
}

TEST(ExecutorPlaces, WritingAByteOfATextLeavesTheText) {
    std::vector<ex::HirProjection> step;
    step.push_back(index_step(lit(0)));
    std::vector<ex::HirProjection> read_step;
    read_step.push_back(index_step(lit(0)));
    auto program = project({
        let(0, text("abc")),
        assign(place_of_local(0, std::move(step)), lit(120)),
        stmt(print({local(0, OwnershipAction::Copy, kStr), read(place_of_local(0, std::move(read_step)))})),
    });
    // The write of 120 is accepted without an error but changes nothing, so the text is still abc.
    // Reading with an index step gives the byte as a number: 97 is "a".
    EXPECT_EQ(output_of(program), "abc 97\n");
}

TEST(ExecutorPlaces, FieldAssignedOnAnEmptyLocalMakesAnAnonymousStruct) {
    // let s = 1; let t = move s; s.x = 3; print(s, s.x)
    std::vector<ex::HirProjection> field;
    field.push_back(field_step(4));
    std::vector<ex::HirProjection> read_field;
    read_field.push_back(field_step(4));
    auto program = project({
        let(0, lit(1)),
        let(1, local(0, OwnershipAction::Move)),
        assign(place_of_local(0, std::move(field)), lit(3)),
        stmt(print({local(0), read(place_of_local(0, std::move(read_field)))})),
    });
    // The move empties local 0, and assigning a field to an empty cell creates a struct there
    // instead of failing. It has no declared symbol and prints with 4294967295, the largest
    // unsigned 32-bit number.
    EXPECT_EQ(output_of(program), "<struct s4294967295> 3\n");
}

TEST(ExecutorPlaces, BorrowOfAnElementSeesLaterAssignmentsAndDerefReachesTheInnermostCell) {
    // let xs = [1, 2]; let b = &xs[1]; let bb = &b; xs[1] = 8; print(*bb)
    std::vector<ex::HirProjection> element;
    element.push_back(index_step(lit(1)));
    std::vector<ex::HirProjection> element_again;
    element_again.push_back(index_step(lit(1)));
    auto program = project({
        let(0, list({lit(1), lit(2)})),
        let(1, borrow(place_of_local(0, std::move(element)))),
        let(2, borrow(place_of_local(1))),
        assign(place_of_local(0, std::move(element_again)), lit(8)),
        stmt(print({read(place_of_expr(local(2)))})),
    });
    // The assignment must store into the existing element cell, not put a new cell in the list, or
    // the borrow would still see 2. One dereference passes through both borrows; stopping after
    // the first would print a borrow and not 8.
    EXPECT_EQ(output_of(program), "8\n");
}

TEST(ExecutorPlaces, AnExpressionBaseIsEvaluatedOnce) {
    // fn f1(b): print("base"); return b     *f1(&x) = 5; print(x)
    auto program = project(
        {
            let(0, lit(1)),
            assign(place_of_expr(call(1, {borrow(place_of_local(0))})), lit(5)),
            stmt(print({read(place_of_expr(call(1, {borrow(place_of_local(0))})))})),
            stmt(print({local(0)})),
        },
        {function(1, 1, {stmt(print({text("base")})), ret(local(0))})});
    // "base" appears once for the assignment and once for the read; evaluating the base twice in
    // either would add a line. The last 5 shows that the write through the returned borrow reached
    // the caller's local.
    EXPECT_EQ(output_of(program), "base\nbase\n5\n5\n");
}

TEST(ExecutorPlaces, ExpressionBaseMustBeABorrow) {
    // The int 3 leads to no cell. A pointer value is also allowed as an expression base, but
    // reading through it goes to the heap instead of a cell.
    const RuntimeError error = error_of(project({stmt(read(place_of_expr(lit(3))))}));
    EXPECT_EQ(error.message, "canonical pointer place is invalid");
}

TEST(ExecutorPlaces, MemoryPlacesComputeAddressesAndStopAtTheHeap) {
    // A pointer made by a cast: borrowing a place through it gives a pointer to the address.
    HirExpr pointer = expr(HirExprKind::Cast{lit(0x1000), kPtrU8}, kPtrU8);
    std::vector<ex::HirProjection> steps;
    steps.push_back(index_step(lit(3), 4));
    steps.push_back(field_step(0, 2));
    auto program = project({let(0, std::move(pointer)), stmt(print({borrow(place_of_local(0, std::move(steps)))}))});
    // The address is worked out from the steps alone: 0x1000 + 3 * 4 for the index + 2 for the
    // field = 0x100e. Borrowing reads nothing, so it works although nothing was allocated there.
    EXPECT_EQ(output_of(program), "0x0000100e\n");

    std::vector<ex::HirProjection> negative;
    negative.push_back(index_step(lit(-1)));
    auto negative_program = project({let(0, expr(HirExprKind::Cast{lit(0x1000), kPtrU8}, kPtrU8)),
                                     stmt(borrow(place_of_local(0, std::move(negative))))});
    // A pointer carries no length to count back from, so -1 is refused here, while on a list it
    // means the last element.
    EXPECT_EQ(error_of(negative_program).message, "negative runtime memory index");

    // Reading through the pointer (a dereference) reaches the heap.
    auto read_program = project({let(0, expr(HirExprKind::Cast{lit(0x1000), kPtrU8}, kPtrU8)),
                                 stmt(read(place_of_expr(local(0, OwnershipAction::Copy, kPtrU8))))});
    // Nothing was allocated at 0x1000 in this program, so the heap rejects the address once a
    // value is really read from it.
    EXPECT_EQ(error_of(read_program).message, "runtime memory read failed: InvalidPointer");
}

TEST(ExecutorPlaces, APointerVariableNamedWithoutProjectionsIsItsOwnCell) {
    // let p = 0x1000 as ptr[u8]; p = 0x2000 as ptr[u8]; let b = borrow p; print(p, b)
    auto program = project({
        let(0, expr(HirExprKind::Cast{lit(0x1000), kPtrU8}, kPtrU8)),
        assign_local(0, expr(HirExprKind::Cast{lit(0x2000), kPtrU8}, kPtrU8)),
        let(1, borrow(place_of_local(0))),
        stmt(print({local(0, OwnershipAction::Copy, kPtrU8), local(1)})),
        stmt(print({read(place_of_local(0), OwnershipAction::Copy, kPtrU8)})),
    });
    // Without steps the place is the variable, not the memory it points to. The assignment
    // therefore swaps the pointer without touching the heap, and the borrow prints as <borrow>,
    // where a borrow through a projection would print an address.
    EXPECT_EQ(output_of(program), "0x00002000 <borrow>\n0x00002000\n");
    // Dropping it empties the variable; nothing is removed from the heap.
    auto dropped = project({
        let(0, expr(HirExprKind::Cast{lit(0x1000), kPtrU8}, kPtrU8)),
        stmt(expr(HirExprKind::Drop{place_of_local(0), {}}, kUnit)),
        stmt(print({local(0)})),
    });
    // The error comes from the print that follows, so the drop itself succeeded even though 0x1000
    // is not an allocated address.
    EXPECT_EQ(error_of(dropped).message, "use after move");
}

TEST(ExecutorPlaces, ClosureCaptureModes) {
    // let a = 1; let b = 2; let f = |x| [move a, borrow b] { a = a + x; b = b + x; print(a, b) }
    // f(10); f(10); print(b)
    const auto make_body = [] {
        std::vector<HirStatement> body;
        // Inside the body, locals 0 and 1 are the captured a and b, and local 2 is the parameter
        // x.
        body.push_back(assign_local(0, binary(BinOp::Add, local(0), local(2))));
        body.push_back(assign_local(1, binary(BinOp::Add, local(1), local(2))));
        body.push_back(stmt(print({local(0), local(1)})));
        return body;
    };
    auto program = project({
        let(0, lit(1)),
        let(1, lit(2)),
        let(3, closure({capture(0, CaptureMode::Move), capture(1, CaptureMode::Borrow)}, {2}, make_body())),
        stmt(call_indirect(local(3), {lit(10)})),
        stmt(call_indirect(local(3), {lit(10)})),
        stmt(print({local(1)})),
    });
    // The moved a lives in the closure and keeps its value between calls: 1 + 10 = 11, then 21.
    // The borrowed b is the outer variable itself: 2 + 10 = 12, then 22, and the final print
    // outside the closure sees 22 too.
    EXPECT_EQ(output_of(program), "11 12\n21 22\n22\n");
    // A value without a drop is copied into the closure: the local keeps its own.
    auto moved = project({
        let(0, lit(1)),
        let(3, closure({capture(0, CaptureMode::Move)}, {}, {})),
        stmt(print({local(0)})),
    });
    EXPECT_EQ(output_of(moved), "1\n");
    // Capturing an empty local by Move fails at the capture.
    auto empty = project({
        let(0, lit(1)),
        let(1, local(0, OwnershipAction::Move)),
        let(3, closure({capture(0, CaptureMode::Move)}, {}, {})),
    });
    // The closure is never called here, so the check belongs to making it. The message differs
    // from the one for an ordinary read of a moved local.
    EXPECT_EQ(error_of(empty).message, "closure capture uses moved value");
}

TEST(ExecutorPlaces, DropEmptiesTheCellEvenWhenItsGlueReturns) {
    HirExprKind::Drop drop{place_of_local(0), {}};
    drop.glue.push_back(stmt(print({text("glue")})));
    // This return ends the glue only. If it escaped to the top level, the run would stop with
    // "return outside function" and the print after the drop would not be reached.
    drop.glue.push_back(ret_unit());
    drop.glue.push_back(stmt(print({text("never")})));
    auto program = project({let(0, lit(1)), stmt(expr(std::move(drop), kUnit)), stmt(print({local(0)}))});
    EXPECT_EQ(error_of(program).message, "use after move");
    // The error above brings no output with it, so this second program, which ends normally, is
    // the one that shows the glue running.
    auto printed = project({let(0, lit(1)), stmt(expr(HirExprKind::Drop{place_of_local(0), {stmt(print({text("glue")}))}}, kUnit))});
    EXPECT_EQ(output_of(printed), "glue\n");
}

TEST(ExecutorExpressions, HostedTargetIntrinsicsFailBeforeTheirArguments) {
    auto program = project({stmt(expr(HirExprKind::Intrinsic{quarn_hir::HirIntrinsic::LinuxExit, {print({text("arg")})}}))});
    EXPECT_EQ(error_of(program).message, "target intrinsic is unavailable in hosted Concrete HIR execution");
    auto memory = project({stmt(expr(HirExprKind::Intrinsic{quarn_hir::HirIntrinsic::RuntimeMemoryAlloc, {lit(1), lit(1)}}))});
    // The allocation intrinsic is not turned away as unavailable like the one above; it fails
    // because the type of its expression is not a pointer.
    EXPECT_EQ(error_of(memory).message, "runtime allocation result is not a pointer");
}

TEST(ExecutorExpressions, IndirectCallOfAnIntEvaluatesEverythingFirst) {
    auto program = project({stmt(call_indirect(lit(3), {print({text("arg")})}))});
    // The project is built with an int as callee without complaint; whether it can be called is
    // found out only when the program runs, and the failure comes back as a result rather than an
    // exception.
    const auto result = quarn_interp::concrete::execute_concrete_project_with_args(program, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "indirect callee is not callable");
}

TEST(ExecutorGlobals, InitialisersSeeEveryGlobalCellButOnlyEarlierValues) {
    // g10 = g11 (no value yet: read before it is set, named by its symbol in a project without
    // names); g11 = 4
    auto reads_later = project({}, {}, {global_decl(10, global(11)), global_decl(11, lit(4))});
    // The cell of global 11 already exists while global 10 is being set, so the name is found but
    // holds no value. That gets its own message, distinct from "use after move".
    EXPECT_EQ(error_of(reads_later).message, "global `#11` is used before it is set");
    auto reads_earlier = project({stmt(print({global(11)}))}, {}, {global_decl(10, lit(4)), global_decl(11, binary(BinOp::Add, global(10), lit(1)))});
    // Initialisers run in the order of the list: global 10 becomes 4, then global 11 becomes 4 + 1
    // = 5, and the entry statements run after both.
    EXPECT_EQ(output_of(reads_earlier), "5\n");
}

}  // namespace
