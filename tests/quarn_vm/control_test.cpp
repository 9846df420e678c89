// `for` loops, match dispatch and restore, and the `?` operator.
#include <gtest/gtest.h>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;
using quarn_ast::MatchMode;
constexpr auto Move = OwnershipAction::Move;

// for x(slot 0) in <iterable> { print(x) }; then print(x) once more (what the loop restored).
CanonicalBytecodeProject loop_over(std::vector<Ins> iterable, std::vector<Ins> before = {}) {
    std::vector<Ins> code = std::move(before);
    const std::uint64_t start = code.size() + iterable.size();
    code.insert(code.end(), iterable.begin(), iterable.end());
    code.push_back(iter_begin(0, start + 6));       // start
    code.push_back(iter_next(0, start + 6));        // start + 1
    code.push_back(load(0));                        // start + 2
    code.push_back(print(1));                       // start + 3
    code.push_back(pop());                          // start + 4
    code.push_back(jump(start + 1));                // start + 5
    code.push_back(iter_end(0));                    // start + 6
    code.push_back(load(0));
    code.push_back(print(1));
    code.push_back(halt());
    return Program(body(std::move(code), 2)).project;
}

TEST(VmLoops, ListsAndTextsAreVisitedInOrderAndTheLocalIsRestored) {
    EXPECT_EQ(output_of(loop_over({cint(1), cint(2), make_list(2)}, {cstr("before"), store(0)})), "1\n2\nbefore\n");
    EXPECT_EQ(output_of(loop_over({cstr("a\xc3\xa9")}, {cint(0), store(0)})), "a\n\xc3\xa9\n0\n");
    // An empty loop jumps at once; a variable that had no value has none afterwards.
    EXPECT_EQ(output_of(loop_over({make_list(0)}, {cint(9), store(0)})), "9\n");
    auto empty_before = loop_over({cstr("")});
    empty_before.entry.instructions[empty_before.entry.instructions.size() - 3] = pos(load(0), 5, 5);
    EXPECT_EQ(error_of(empty_before), at_pos("value already moved", 5, 5));
}

TEST(VmLoops, TheItemsAreASnapshot) {
    // list = [1, 2]; for x in list { print(x); list[1] = 100 } still visits 2.
    const std::vector<Ins> code = {
        cint(1), cint(2), make_list(2), store(1), load(1),
        iter_begin(0, 15),                                                  // 5
        iter_next(0, 15),                                                   // 6
        load(0), print(1), pop(),                                           // 7-9
        cint(100), cint(1), place_local(1, {index_step()}), store_place(),  // 10-13
        jump(6),                                                            // 14
        iter_end(0), halt(),                                                // 15-16
    };
    EXPECT_EQ(output_of(Program(body(code, 2)).project), "1\n2\n");
}

TEST(VmLoops, ABorrowedListIsIteratedThroughTheBorrow) {
    // A slice parameter holds a borrow of the array: the loop visits the array's elements.
    EXPECT_EQ(output_of(loop_over({place_local(1), borrow_place()},
                                  {cstr("before"), store(0), cint(7), cint(8), make_list(2), store(1)})),
              "7\n8\nbefore\n");
    EXPECT_EQ(output_of(loop_over({place_local(1), borrow_place()}, {cint(9), store(0), make_list(0), store(1)})),
              "9\n");
    // list = [1, 2]; s = borrow list; for x in s { print(x); list[1] = 100 } still visits 2,
    // and the write is seen through the list afterwards.
    const std::vector<Ins> code = {
        cint(1), cint(2), make_list(2), store(1),                           // 0-3
        place_local(1), borrow_place(),                                     // 4-5
        iter_begin(0, 16),                                                  // 6
        iter_next(0, 16),                                                   // 7
        load(0), print(1), pop(),                                           // 8-10
        cint(100), cint(1), place_local(1, {index_step()}), store_place(),  // 11-14
        jump(7),                                                            // 15
        iter_end(0),                                                        // 16
        cint(1), place_local(1, {index_step()}), read_place(), print(1), halt(),  // 17-21
    };
    EXPECT_EQ(output_of(Program(body(code, 2)).project), "1\n2\n100\n");
}

TEST(VmLoops, Failures) {
    EXPECT_EQ(error_of(loop_over({pos(cint(3), 1, 1)}, {})), at_pos("value is not iterable"));
    // A text is checked whole before its first character is taken.
    EXPECT_EQ(error_of(loop_over({pos(cstr("a\xc3"), 1, 1)}, {})), at_pos("hosted str is not UTF-8"));
    // list = [7, 8]; move list[0] out; for x in list: the emptied element stops the loop.
    EXPECT_EQ(error_of(loop_over({load(1)}, {cint(7), cint(8), make_list(2), store(1), cint(0),
                                             place_local(1, {index_step()}), read_place(Move), pop()})),
              at_pos("for item was moved"));
    // A borrow is iterable only when it holds a list: a borrowed text is not.
    auto borrowed = loop_over({place_local(1), borrow_place()}, {cstr("ab"), store(1)});
    borrowed.entry.instructions[4] = pos(iter_begin(0, 10), 3, 3);
    EXPECT_EQ(error_of(borrowed), at_pos("value is not iterable", 3, 3));
    EXPECT_EQ(error_of(Program(body({pos(iter_next(0, 0), 2, 1), halt()}, 1)).project), at_pos("iterator state missing", 2, 1));
    EXPECT_EQ(error_of(Program(body({pos(iter_end(0), 2, 2), halt()}, 1)).project), at_pos("iterator state missing", 2, 2));
    EXPECT_EQ(error_of(Program(body({pos(iter_begin(0, 0), 2, 3), halt()}, 1)).project),
              at_pos("canonical stack underflow", 2, 3));
    // Nested loops: ending the outer loop while the inner one is innermost.
    EXPECT_EQ(error_of(Program(body({make_list(0), iter_begin(0, 0), make_list(0), iter_begin(1, 0), pos(iter_end(0), 2, 4),
                                     halt()},
                                    2))
                           .project),
              at_pos("iterator local mismatch", 2, 4));
    EXPECT_EQ(error_of(Program(body({make_list(0), iter_begin(0, 0), pos(iter_next(1, 0), 2, 5), halt()}, 2)).project),
              at_pos("iterator local mismatch", 2, 5));
}

TEST(VmLoops, ALoopLocalThatIsASharedCellIsWrittenThroughTheCell) {
    // x = 0; b = &x; for x in [5, 6] { print(*b) }; print(*b)
    const std::vector<Ins> code = {
        cint(0), store(0), place_local(0), borrow_place(), store(1),  // 0-4
        cint(5), cint(6), make_list(2),                               // 5-7
        iter_begin(0, 15),                                            // 8
        iter_next(0, 15),                                             // 9
        load(1), un(UnaryOp::Deref), print(1), pop(),                 // 10-13
        jump(9),                                                      // 14
        iter_end(0), load(1), un(UnaryOp::Deref), print(1), halt(),   // 15-19
    };
    EXPECT_EQ(output_of(Program(body(code, 2)).project), "5\n6\n0\n");
}

TEST(VmMatch, TheFirstFittingArmWinsAndBindingsAreRestored) {
    // x (slot 0) = "old"; match Some(7) { None => print("none"), Some(x) => print(x), _ => print("any") }; print(x)
    auto program = [](Ins scrutinee_variant, MatchMode mode) {
        std::vector<Ins> code = {cstr("old"), store(0), cint(7), scrutinee_variant, match({}, mode)};
        const std::uint64_t arm_none = code.size();
        code.insert(code.end(), {cstr("none"), print(1), pop(), match_restore(), jump(0)});
        const std::uint64_t arm_some = code.size();
        code.insert(code.end(), {load(0), print(1), pop(), match_restore(), jump(0)});
        const std::uint64_t arm_any = code.size();
        code.insert(code.end(), {cstr("any"), print(1), pop(), match_restore(), jump(0)});
        const std::uint64_t end = code.size();
        code.insert(code.end(), {load(0), print(1), pop(), halt()});
        code[4] = match({arm(0, arm_none), arm(1, arm_some, {local_at(0)}), arm(std::nullopt, arm_any)}, mode);
        for (auto index : {arm_some - 1, arm_any - 1, end - 1}) code[index] = jump(end);
        return Program(body(std::move(code), 1)).project;
    };
    EXPECT_EQ(output_of(program(make_enum(1, 1), MatchMode::Move)), "7\nold\n");
    EXPECT_EQ(output_of(program(make_enum(2, 1), MatchMode::Move)), "any\nold\n");
    // Bound by borrow: the binding is a borrow of the payload cell.
    EXPECT_EQ(output_of(program(make_enum(1, 1), MatchMode::Borrow)), "<borrow>\nold\n");
}

TEST(VmMatch, MoreBindingsThanPayloadsBindOnlyThePayloads) {
    // Variant 1 with one payload; the arm names two locals: the second keeps its value.
    auto project = Program(body({cstr("kept"), store(1), cint(4), make_enum(1, 1),
                                 match({arm(1, 5, {local_at(0), local_at(1)})}), load(0), load(1), print(2), pop(),
                                 match_restore(), halt()},
                                2))
                       .project;
    EXPECT_EQ(output_of(project), "4 kept\n");
}

TEST(VmMatch, Failures) {
    EXPECT_EQ(error_of(Program(body({cint(1), pos(match({arm(std::nullopt, 2)}), 3, 1), halt()})).project),
              at_pos("match value is not enum", 3, 1));
    EXPECT_EQ(error_of(Program(body({make_enum(2, 0), pos(match({arm(0, 2), arm(1, 2)}), 3, 2), halt()})).project),
              at_pos("exhaustive match has no arm", 3, 2));
    EXPECT_EQ(error_of(Program(body({pos(match_restore(), 3, 3), halt()})).project), at_pos("match restore state missing", 3, 3));
    EXPECT_EQ(error_of(Program(body({pos(match({}), 3, 4), halt()})).project), at_pos("canonical stack underflow", 3, 4));
    // Copies of one enum share their payload cells: a second by-value match on a copy finds the
    // payload moved, reported at the bound local.
    auto twice = Program(body({cint(1), make_enum(0, 1), store(0), load(0), match({arm(0, 5, {local_at(1)})}),
                               match_restore(), load(0), pos(match({arm(0, 9, {local_at(1, 12, 13)})}), 3, 5),
                               halt(), match_restore(), halt()},
                              2))
                     .project;
    EXPECT_EQ(error_of(twice), at_pos("match payload moved", 12, 13));
}

TEST(VmResultUnwrap, OkErrAndFailures) {
    // ok = variant 0, err = variant 1; the error path at 4 prints "err path".
    auto program = [](std::vector<Ins> operand) {
        std::vector<Ins> code = std::move(operand);
        const std::uint64_t at_unwrap = code.size();
        code.push_back(pos(unwrap(at_unwrap + 4), 2, 2));
        code.push_back(print(1));
        code.push_back(pop());
        code.push_back(halt());
        code.push_back(pop());  // the error path: the enum is on the stack
        code.push_back(cstr("err path"));
        code.push_back(print(1));
        code.push_back(halt());
        return Program(body(std::move(code))).project;
    };
    EXPECT_EQ(output_of(program({cint(5), make_enum(0, 1)})), "5\n");
    EXPECT_EQ(output_of(program({make_enum(0, 0)})), "\n");  // an ok without payload pushes unit
    EXPECT_EQ(output_of(program({cstr("e"), make_enum(1, 1)})), "err path\n");
    EXPECT_EQ(error_of(program({cint(5)})), at_pos("? operand is not Result", 2, 2));
    EXPECT_EQ(error_of(program({make_enum(2, 0)})), at_pos("invalid Result tag", 2, 2));
    EXPECT_EQ(error_of(program({})), at_pos("canonical stack underflow", 2, 2));
    // The ok payload is moved out of its cell, which a copy of the enum shares.
    auto moved = Program(body({cint(5), make_enum(0, 1), store(0), load(0), unwrap(9), pop(), load(0),
                               pos(unwrap(9), 2, 3), halt(), halt()},
                              1))
                     .project;
    EXPECT_EQ(error_of(moved), at_pos("Ok payload moved", 2, 3));
}

}  // namespace
