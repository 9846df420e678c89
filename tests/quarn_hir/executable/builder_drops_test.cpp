// Drop scheduling: which locals get glue, what the glue is (full glue for closed types, a
// placeholder for open ones), how moves, explicit drops and reassignments change the cleanup
// stack, which exits carry which drops, and the join check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_support.hpp"

namespace {

using namespace quarn_test::builder;

// Most programs here start with this text, and its declarations fix the symbol numbers in the
// expected sketches: Handle is s2, close is s3 and consume is s4, so whatever a test declares next
// starts at s5. Adding a declaration here or changing their order shifts those numbers throughout
// the file. Passing a Handle to consume moves it, which is how the tests end a local's pending
// drop without writing `drop`.
const std::string kHandle =
    "struct Handle:\n    fd: int\n"
    "drop fn close(h: borrow mut Handle):\n    print(h.fd)\n"
    "fn consume(h: Handle) -> int:\n    return 0\n";

// The symbols of `close` and `Handle` appear as s3 and s2 in the sketches below.
constexpr const char* kClose = "Call(s3, [BorrowMut(";

// L0 is the flag and L1 is h. Both branches hand h to consume, so they agree at the join that it
// is gone, and the return has nothing left to release. A drop kept here would close the handle a
// second time.
TEST(BuilderDrops, MovesInBothBranchesRemoveTheDropAndTheReturnCarriesNothing) {
    const auto program = lowered(kHandle +
                                 "fn f(flag: bool) -> int:\n"
                                 "    let h = Handle(fd=1)\n"
                                 "    if flag:\n        consume(h)\n"
                                 "    else:\n        consume(h)\n"
                                 "    return 0\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // Nothing follows the final return: the program has a drop function, and h is moved.
    EXPECT_EQ(untyped(sketch_statements(f->body)),
              "Let L1 = StructInit(s2, {f0: Int(1)})\n"
              "If L0\n  Expr Call(s4, [L1])\nElse\n  Expr Call(s4, [L1])\n"
              "Return Int(0) cleanups []\n");
}

// Cleanups run from the newest local back to the oldest: L1 is h and L0 is the parameter p. The
// drop of p is expected twice in the sketch, once on the return and once as a plain statement at
// the end of the body.
TEST(BuilderDrops, LiveLocalsAreDroppedAtReturnsAndParametersAtTheFunctionEnd) {
    const auto program = lowered(kHandle +
                                 "fn f(p: Handle) -> int:\n"
                                 "    let h = Handle(fd=1)\n"
                                 "    return 0\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // The return drops h, then the parameter; the parameter's drop also follows the body.
    EXPECT_EQ(untyped(sketch_statements(f->body)),
              "Let L1 = StructInit(s2, {f0: Int(1)})\n"
              "Return Int(0) cleanups [{Expr Call(s3, [BorrowMut(L1 mut)])}, {Expr Call(s3, [BorrowMut(L0 mut)])}]\n"
              "Expr Call(s3, [BorrowMut(L0 mut)])\n");
    // The glue's borrow has the mutable borrow's type, no origins, and the BorrowMut action.
    const auto& ret = *f->body.at(1).get_if<HirStatement::Return>();
    const HirExpr& call = ret.cleanups.at(0).statements.at(0).get_if<HirStatement::Expr>()->expr;
    EXPECT_EQ(call.ty, TypeId{0});
    // The glue calls the drop function with a single argument, the borrow of the local, and the
    // checks below look at that argument's action and type.
    const HirExpr& borrow = call.kind.get_if<HirExprKind::Call>()->args.at(0);
    EXPECT_EQ(borrow.ownership, OwnershipAction::BorrowMut);
    // The type is looked up in the program's own table and compared by structure, so the test does
    // not depend on the id that the borrow type was given.
    EXPECT_EQ(program.program.type(borrow.ty), CanonicalType(CanonicalType::Borrow{true, f->locals.at(1).ty}));
}

// The struct's own drop function (s6) runs while its fields are still whole, and only then are the
// fields closed, last one first. Handle's fd is f0, so a, n and b are f1, f2 and f3. With 4 bytes
// each for a and n, b starts at byte 8 and a at byte 0. The int field n needs no drop and does not
// appear.
TEST(BuilderDrops, StructGlueCallsItsOwnDropThenItsFieldsInReverse) {
    const auto program = lowered(kHandle +
                                 "struct Both:\n    a: Handle\n    n: int\n    b: Handle\n"
                                 "drop fn both_done(x: borrow mut Both):\n    print(1)\n"
                                 "fn g() -> int:\n"
                                 "    let x = Both(a=Handle(fd=1), n=2, b=Handle(fd=3))\n"
                                 "    return 0\n");
    const HirFunction* g = function_named(program, "g");
    ASSERT_NE(g, nullptr);
    const auto& ret = *g->body.at(1).get_if<HirStatement::Return>();
    // One block stands for one local with all its glue: the three calls belong together in the
    // single cleanup of x.
    ASSERT_EQ(ret.cleanups.size(), 1u);
    EXPECT_EQ(untyped(sketch_blocks(ret.cleanups)),
              "[{Expr Call(s6, [BorrowMut(L0 mut)]); Expr Call(s3, [BorrowMut(L0.f3@8<t7> mut)]); "
              "Expr Call(s3, [BorrowMut(L0.f1@0<t7> mut)])}]");
}

// The glue moves from the return to the place of the written `drop`. The empty cleanup list on the
// return matters as much as the drop itself, since with both of them close would run twice on the
// same handle.
TEST(BuilderDrops, ExplicitDropEmitsTheGlueAndEndsThePendingDrop) {
    const auto program = lowered(kHandle +
                                 "fn g() -> int:\n"
                                 "    let y = Handle(fd=4)\n"
                                 "    drop(y)\n"
                                 "    return 0\n");
    const HirFunction* g = function_named(program, "g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(untyped(sketch_statements(g->body)),
              "Let L0 = StructInit(s2, {f0: Int(4)})\n"
              "Expr Drop(L0 mut, glue [{Expr Call(s3, [BorrowMut(L0 mut)])}])\n"
              "Return Int(0) cleanups []\n");
}

// The assignment carries the glue for the value it overwrites, and the return carries the glue for
// the new one. Exactly one cleanup is expected on the return: none would leak the second handle,
// and two would close it twice.
TEST(BuilderDrops, ReassignmentDropsTheOldValueAndKeepsTheNewOnePending) {
    const auto program = lowered(kHandle +
                                 "fn r() -> int:\n"
                                 "    let h = Handle(fd=1)\n"
                                 "    h = Handle(fd=2)\n"
                                 "    return 0\n");
    const HirFunction* r = function_named(program, "r");
    ASSERT_NE(r, nullptr);
    const auto& assign = *r->body.at(1).get_if<HirStatement::Assign>();
    // The cleanup is optional on an assignment, so its presence is asserted before it is
    // dereferenced below.
    ASSERT_TRUE(assign.cleanup.has_value());
    EXPECT_EQ(untyped(sketch_blocks({*assign.cleanup})), "[{Expr Call(s3, [BorrowMut(L0 mut)])}]");
    EXPECT_EQ(r->body.at(2).get_if<HirStatement::Return>()->cleanups.size(), 1u);
}

TEST(BuilderDrops, ReassignmentInsideABranchKeepsTheLocalLiveAfterIt) {
    // The renewed drop stays with the block that owns h: both paths still own it after the `if`.
    const auto program = lowered(kHandle +
                                 "fn r(flag: bool) -> int:\n"
                                 "    let h = Handle(fd=1)\n"
                                 "    if flag:\n        h = Handle(fd=2)\n"
                                 "    return 0\n");
    const HirFunction* r = function_named(program, "r");
    ASSERT_NE(r, nullptr);
    const auto& branch = *r->body.at(1).get_if<HirStatement::If>();
    // The branch holds just the assignment. If the renewed drop belonged to the branch's block,
    // the end of that block would release h there, and the return below would find it already
    // closed on one path.
    EXPECT_EQ(branch.then_body.size(), 1u);
    EXPECT_EQ(r->body.at(2).get_if<HirStatement::Return>()->cleanups.size(), 1u);
}

TEST(BuilderDrops, ClosedGlueInTheEntryBlockAndForArrays) {
    const auto program = lowered(kHandle +
                                 "fn arr() -> int:\n"
                                 "    let a: array[Handle, 2] = [Handle(fd=1), Handle(fd=2)]\n"
                                 "    return 0\n"
                                 "let o = Option[Handle].Some(Handle(fd=1))\n");
    // The entry's Option glue: a match whose Some arm closes the payload; None does nothing.
    const auto& entry = program.entry;
    // The entry consists of the `let` and, after it, the glue that releases o at the end of the
    // program.
    ASSERT_EQ(entry.size(), 2u);
    const auto* match = entry.at(1).get_if<HirStatement::Match>();
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(match->exhaustive);
    // The payload must be matched by mutable borrow because close takes its handle as `borrow
    // mut`.
    EXPECT_EQ(match->mode, quarn_ast::MatchMode::BorrowMut);
    // Arm 0 is None and arm 1 is Some. The None arm is kept with an empty body so that the match
    // covers both variants.
    EXPECT_EQ(untyped(sketch_statements(match->arms.at(0).body)), "");
    EXPECT_EQ(untyped(sketch_statements(match->arms.at(1).body)), "Expr Call(s3, [BorrowMut(L0.v1.0@4 mut)])\n");
    // The array's glue: element 1, then element 0.
    const HirFunction* arr = function_named(program, "arr");
    ASSERT_NE(arr, nullptr);
    const auto& ret = *arr->body.at(1).get_if<HirStatement::Return>();
    // Elements are released last to first, like struct fields. The length is known from the type,
    // so the glue is a plain list of calls with constant indices, all in one block.
    EXPECT_EQ(untyped(sketch_blocks(ret.cleanups)),
              "[{Expr Call(s3, [BorrowMut(L0[Int(1)]*4<t5> mut)]); Expr Call(s3, [BorrowMut(L0[Int(0)]*4<t5> mut)])}]");
}

// Inside keep, T can be any type, so there is no drop function to choose yet. The call with Handle
// does not change that: the lowered body of keep still holds a Drop with no glue.
TEST(BuilderDrops, OpenTypesGetAPlaceholder) {
    const auto program = lowered(kHandle + "fn keep[T](x: T):\n    return\nkeep[Handle](Handle(fd=5))\n");
    const HirFunction* keep = function_named(program, "keep");
    ASSERT_NE(keep, nullptr);
    const auto& ret = *keep->body.at(0).get_if<HirStatement::Return>();
    ASSERT_EQ(ret.cleanups.size(), 1u);
    const HirExpr& placeholder = ret.cleanups[0].statements.at(0).get_if<HirStatement::Expr>()->expr;
    const auto* drop = placeholder.kind.get_if<HirExprKind::Drop>();
    ASSERT_NE(drop, nullptr);
    EXPECT_TRUE(drop->glue.empty());
    // The place keeps the parameter's open type. That type is what ties the placeholder to the
    // glue it stands for, so it must match exactly.
    EXPECT_EQ(drop->place.ty, keep->params.at(0).ty);
}

// The program does declare a drop function, for Handle, so the empty list on the return comes from
// the types of p and o and not from a program without any drops.
TEST(BuilderDrops, TypesWithoutDropNeedRegisterNothing) {
    // A struct without drop function or droppable fields, and an enum whose payloads need none.
    const auto program = lowered(kHandle +
                                 "struct Plain:\n    a: int\n"
                                 "fn f() -> int:\n    let p = Plain(a=1)\n    let o = Option[int].Some(2)\n    return 0\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->body.at(2).get_if<HirStatement::Return>()->cleanups.empty());
}

// In each case h would be moved on one path and still live on another where the two meet, so
// neither keeping nor removing its drop would be right for both. In the loop, the paths that meet
// are the entry into the loop and the end of its body: a second pass would move h again.
TEST(BuilderDrops, ProgramsWhoseJoinsDisagreeDoNotLower) {
    struct Case {
        const char* what;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"if without else moves", "    let h = Handle(fd=1)\n    if flag:\n        consume(h)\n    return 0\n"},
        {"if/else moves in one branch",
         "    let h = Handle(fd=1)\n    if flag:\n        consume(h)\n    else:\n        print(1)\n    return 0\n"},
        {"loop moves an outer local", "    let h = Handle(fd=1)\n    while flag:\n        consume(h)\n    return 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto errors = lowering_errors(kHandle + "fn f(flag: bool) -> int:\n" + c.body);
        // Exactly one error is expected, and asserting it also guards the access to the first
        // element below.
        ASSERT_EQ(errors.size(), 1u);
        // Analysis finds these first; the builder's own join check stands behind it.
        EXPECT_NE(errors[0].find("E_OWNERSHIP_MAYBE_MOVED"), std::string::npos) << errors[0];
    }
}

// The Some arm takes the payload out into h, so h is what gets released there. The None arm has no
// binding that could take over the duty.
TEST(BuilderDrops, MatchBindingsAreDroppedAtTheEndOfTheirArm) {
    const auto program = lowered(kHandle +
                                 "fn f(o: Option[Handle]) -> int:\n"
                                 "    match o:\n"
                                 "        case Some(h):\n            print(1)\n"
                                 "        case None:\n            print(2)\n"
                                 "    return 0\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    const auto& match = *f->body.at(0).get_if<HirStatement::Match>();
    const std::string some = untyped(sketch_statements(match.arms.at(0).body));
    // Only the presence of a call to close is checked, so the number of the local that holds h is
    // left open.
    EXPECT_NE(some.find(kClose), std::string::npos) << some;
    // The arm that binds nothing holds the matched value to its end and drops it there (the
    // glue's own match finds nothing to drop in a `None`).
    EXPECT_EQ(untyped(sketch_statements(match.arms.at(1).body)),
              "Expr HostCall Print[Int(2)]\nMatch L0\nCase v0\nCase v1\n  Expr Call(s3, [BorrowMut(L0.v1.0@4 mut)])\n");
}

TEST(BuilderDrops, AClosureLocalsReleaseAtItsEndIsMarkedAndAWrittenDropIsNot) {
    // The release a closure local's block end puts down (also on a return through it) ends the
    // local itself; a `drop` of it only ends the closure it holds then.
    const auto program = lowered(kHandle +
                                 "fn f(flag: bool) -> int:\n"
                                 "    let h = Handle(fd=1)\n"
                                 "    let c = fn[move h]() -> int:\n        return h.fd\n"
                                 "    drop(c)\n"
                                 "    c = fn[]() -> int:\n        return 2\n"
                                 "    if flag:\n        return c()\n"
                                 "    return 0\n");
    const HirFunction* f = function_named(program, "f");
    ASSERT_NE(f, nullptr);
    // The closure's id is read from its own `let` instead of being written down, so the checks do
    // not depend on how the locals are numbered.
    const LocalId closure = f->body.at(1).get_if<HirStatement::Let>()->local;
    // Gives the Drop node if the statement is a drop of the closure local, and null for anything
    // else. Each step passes a null on, so any kind of statement may be handed in.
    const auto closure_drop = [&](const HirStatement& statement) -> const HirExprKind::Drop* {
        const auto* expression = statement.get_if<HirStatement::Expr>();
        const auto* drop = expression == nullptr ? nullptr : expression->expr.kind.get_if<HirExprKind::Drop>();
        const auto* base = drop == nullptr ? nullptr : drop->place.base.get_if<HirPlaceBase::Local>();
        return base != nullptr && base->local == closure ? drop : nullptr;
    };
    // Statement 2 is the written `drop(c)`. The assignment after it gives c a new closure, so the
    // local has to outlive this drop, and the drop must not be marked as the end of its block.
    const auto* written = closure_drop(f->body.at(2));
    ASSERT_NE(written, nullptr);
    EXPECT_FALSE(written->block_end);
    // Counts the marked releases of the closure over all cleanup blocks; drops of other locals and
    // unmarked drops are left out.
    const auto ending_releases = [&](const std::vector<HirBlock>& cleanups) {
        int found = 0;
        for (const HirBlock& block : cleanups) {
            for (const HirStatement& statement : block.statements) {
                const auto* drop = closure_drop(statement);
                if (drop != nullptr && drop->block_end) ++found;
            }
        }
        return found;
    };
    const auto& branch = *f->body.at(4).get_if<HirStatement::If>();
    // Both returns leave the block that owns c, so each of them carries its own marked release.
    // One run takes only one of the two, so the closure is released once.
    EXPECT_EQ(ending_releases(branch.then_body.at(0).get_if<HirStatement::Return>()->cleanups), 1);
    EXPECT_EQ(ending_releases(f->body.at(5).get_if<HirStatement::Return>()->cleanups), 1);
}

TEST(BuilderDrops, DropStateHelpers) {
    // Builds a cleanup entry that has an owner only when a number is given. An entry without one
    // stands for a cleanup that belongs to no local.
    const auto entry = [](std::optional<std::uint32_t> owner) {
        ActiveCleanup cleanup;
        if (owner) cleanup.owner = LocalId{*owner};
        return cleanup;
    };
    const std::vector<ActiveCleanup> a = {entry(1), entry(std::nullopt), entry(3), entry(1)};
    const std::vector<ActiveCleanup> b = {entry(3), entry(1)};
    const std::vector<ActiveCleanup> c = {entry(3)};
    // The entry without an owner is skipped; the others keep the order of the stack, and local 1
    // is listed twice because it has two entries.
    EXPECT_EQ(live_drop_owners(a), (std::vector<LocalId>{LocalId{1}, LocalId{3}, LocalId{1}}));
    // The owners are 1, 3, 1 on one side and 3, 1 on the other. The states still count as equal,
    // so what is compared is which locals are live, not their order or how many entries each has.
    EXPECT_TRUE(require_same_drop_state(a, b, {5, 6}).has_value());
    // Here local 1 is live on one side only. The position passed in, 5:6, is the one that the
    // error reports.
    const auto differ = require_same_drop_state(a, c, {5, 6});
    ASSERT_FALSE(differ.has_value());
    EXPECT_EQ(to_string(differ.error()),
              "E_OWNERSHIP_MAYBE_MOVED at 5:6: control-flow join would make an owned local maybe-live or maybe-moved");
}

}  // namespace

namespace {

using namespace quarn_test::builder;

// A value made before a later operand's `?`, where the statement has a part that runs first or
// again: the value is kept in a local of its own whose drop that `?` carries.
const std::string kTry = kHandle +
                         "fn fails(fail: bool) -> Result[int, int]:\n"
                         "    return Result[int, int].Ok(0)\n"
                         "fn pair(h: Handle, n: int) -> int:\n    return n\n"
                         "fn note(n: int) -> int:\n    return n\n";

// The handle is made before the `?` that may leave, so it needs a local, and a loop condition has
// no place for a `let`. The loop therefore becomes `while true`: each pass makes L1, tests the
// negated condition and breaks when it fails. If fails(flag) leaves early, L1 has not been handed
// over yet and its close runs. Once pair has taken it, nothing is pending, which is why the break
// carries no cleanups.
TEST(BuilderDropsTry, AWhileConditionMakesItsOperandsAtTheHeadOfEachPass) {
    const std::string shape = body_shape(kTry +
                                             "fn f(flag: bool) -> Result[int, int]:\n"
                                             "    while pair(Handle(fd=1), fails(flag)?) > 0:\n"
                                             "        print(1)\n"
                                             "    return Result[int, int].Ok(0)\n",
                                         "f");
    EXPECT_EQ(untyped(shape),
              "While Bool(true)\n"
              "  Let L1 = StructInit(s2, {f0: Int(1)})\n"
              "  If Unary(Not, Binary(Gt, Call(s6, [L1, Try(Call(s5, [L0]), ok v2, err v3, "
              "cleanups [{Expr Call(s3, [BorrowMut(L1 mut)])}])]), Int(0)))\n"
              "    Break cleanups []\n"
              "  Expr HostCall Print[Int(1)]\n"
              "Return Variant(s1.v2#0, [Int(0)]) cleanups []\n");
}

// The `?` stands in the first operand, and no value that needs a drop exists when it runs. The
// condition can stay in the loop head, and evaluating it there on each pass keeps the order of the
// two calls.
TEST(BuilderDropsTry, AWhileConditionThatMakesNothingEarlyStaysAsWritten) {
    const std::string shape = body_shape(kTry +
                                             "fn f(flag: bool) -> Result[int, int]:\n"
                                             "    while fails(flag)? > note(1):\n"
                                             "        print(1)\n"
                                             "    return Result[int, int].Ok(0)\n",
                                         "f");
    EXPECT_EQ(untyped(shape),
              "While Binary(Gt, Try(Call(s5, [L0]), ok v2, err v3, cleanups []), Call(s7, [Int(1)]))\n"
              "  Expr HostCall Print[Int(1)]\n"
              "Return Variant(s1.v2#0, [Int(0)]) cleanups []\n");
}

// L1 is the array, L2 the new handle and L3 the index.
TEST(BuilderDropsTry, AStoreMakesItsValueBeforeAnIndexThatLeavesByTry) {
    const std::string shape = body_shape(kTry +
                                             "fn f(flag: bool) -> Result[int, int]:\n"
                                             "    let a: array[Handle, 2] = [Handle(fd=1), Handle(fd=2)]\n"
                                             "    a[fails(flag)?] = Handle(fd=3)\n"
                                             "    return Result[int, int].Ok(0)\n",
                                         "f");
    // The value, then the index once; the index's `?` drops the value and the array, and the
    // store drops the element it replaces.
    EXPECT_EQ(untyped(shape),
              "Let L1 = List[StructInit(s2, {f0: Int(1)}), StructInit(s2, {f0: Int(2)})]\n"
              "Let L2 = StructInit(s2, {f0: Int(3)})\n"
              "Let L3 = Try(Call(s5, [L0]), ok v2, err v3, cleanups [{Expr Call(s3, [BorrowMut(L2 mut)])}, "
              "{Expr Call(s3, [BorrowMut(L1[Int(1)]*4<t5> mut)]); Expr Call(s3, [BorrowMut(L1[Int(0)]*4<t5> mut)])}])\n"
              "Assign L1[L3]*4<t5> mut = L2 cleanup [{Expr Call(s3, [BorrowMut(L1[L3]*4<t5> mut)])}]\n"
              "Return Variant(s1.v2#0, [Int(0)]) cleanups [{Expr Call(s3, [BorrowMut(L1[Int(1)]*4<t5> mut)]); "
              "Expr Call(s3, [BorrowMut(L1[Int(0)]*4<t5> mut)])}]\n");
}

// Giving the handle its own `let` moves its creation ahead of the whole expression. The call
// note(1) stands to its left, so it has to move out as well, or it would run after the handle is
// made instead of before.
TEST(BuilderDropsTry, ALeftOperandThatDoesSomethingIsMadeBeforeTheRightOnesValue) {
    const std::string shape = body_shape(kTry +
                                             "fn f(flag: bool) -> Result[int, int]:\n"
                                             "    let v = note(1) + pair(Handle(fd=1), fails(flag)?)\n"
                                             "    return Result[int, int].Ok(v)\n",
                                         "f");
    // The order reads note, handle, then the rest. The `?` releases L2 alone, since L1 is a plain
    // int, and pair then takes L2, so the final return has nothing to clean up.
    EXPECT_EQ(untyped(shape),
              "Let L1 = Call(s7, [Int(1)])\n"
              "Let L2 = StructInit(s2, {f0: Int(1)})\n"
              "Let L3 = Binary(Add, L1, Call(s6, [L2, Try(Call(s5, [L0]), ok v2, err v3, "
              "cleanups [{Expr Call(s3, [BorrowMut(L2 mut)])}])]))\n"
              "Return Variant(s1.v2#0, [L3]) cleanups []\n");
}

}  // namespace
