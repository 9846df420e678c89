// Locals, promotion to shared cells, resolved places and their reads, writes, clears and borrows.
#include <gtest/gtest.h>

#include "vm_fixture.hpp"

namespace {

using namespace vm_test;
using quarn_vm::canonical::CanonicalVm;
using quarn_vm::canonical::LocalSlot;
using quarn_vm::canonical::VmView;
using quarn_interp::memory::DeterministicMemory;
constexpr auto Move = OwnershipAction::Move;
constexpr auto Borrow = OwnershipAction::Borrow;

TEST(VmLocals, ABorrowPromotesTheLocalAndSeesLaterStores) {
    // x = 1; b = &x; x = 2; print(*b); move x out; *b reads a moved cell.
    auto project = Program(body({
        cint(1), store(0),
        place_local(0), borrow_place(), store(1),
        cint(2), store(0),
        load(1), un(UnaryOp::Deref), print(1), pop(),
        load(0, Move), pop(),
        load(1), place_stack(), pos(read_place(), 9, 4), halt(),
    }, 2)).project;
    EXPECT_EQ(error_of(project), at_pos("use after move", 9, 4));
    project.entry.instructions.resize(11);
    project.entry.instructions.push_back(halt());
    EXPECT_EQ(output_of(project), "2\n");
}

TEST(VmLocals, MovedLocalsFailByTheirStorage) {
    // An inline local moved out: "value already moved"; a shared one: "use after move".
    EXPECT_EQ(error_of(prints({cint(1), store(0), load(0, Move), pop(), pos(load(0), 3, 3)}, 1)),
              at_pos("value already moved", 3, 3));
    EXPECT_EQ(error_of(prints({cint(1), store(0), load(0, Move), pop(), pos(load(0), 3, 4)}, 1, {0})),
              at_pos("use after move", 3, 4));
    // Even a Borrow read of an empty inline slot fails; of an empty shared slot it borrows.
    EXPECT_EQ(error_of(prints({pos(load(0, Borrow), 3, 5)}, 1)), at_pos("value already moved", 3, 5));
    EXPECT_EQ(output_of(prints({load(0, Borrow)}, 1, {0})), "<borrow>\n");
    EXPECT_EQ(error_of(prints({pos(load(4), 3, 6)}, 1)), at_pos("local slot missing", 3, 6));
    EXPECT_EQ(error_of(prints({cint(1), pos(store(4), 3, 7)}, 1)), at_pos("local slot missing", 3, 7));
}

TEST(VmLocals, ABorrowReadOfAnInlineLocalCopies) {
    // b = LOAD_LOCAL x Borrow on an inline slot is a copy: a later store to x is not seen.
    EXPECT_EQ(output_of(prints({cint(1), store(0), load(0, Borrow), store(1), cint(2), store(0), load(1)}, 2)), "1\n");
}

TEST(VmLocals, SlotsKnowTheirThreeStates) {
    LocalSlot slot;
    EXPECT_TRUE(slot.is_empty());
    slot.set(VmValue::make_int(3));
    EXPECT_TRUE(slot.is_value());
    EXPECT_EQ(slot.take_value()->int_value(), 3);
    EXPECT_TRUE(slot.is_empty());
    slot = LocalSlot::of_cell(quarn_vm::canonical::make_empty_cell());
    EXPECT_TRUE(slot.is_cell());
    EXPECT_FALSE(slot.take_value().has_value());
}

TEST(VmPlaces, ListIndexing) {
    const std::vector<Ins> list = {cint(10), cint(20), cint(30), make_list(3), store(0)};
    auto with = [&](std::vector<Ins> tail) {
        std::vector<Ins> code = list;
        code.insert(code.end(), tail.begin(), tail.end());
        return prints(std::move(code), 2);
    };
    EXPECT_EQ(output_of(with({cint(-1), place_local(0, {index_step()}), read_place()})), "30\n");
    EXPECT_EQ(error_of(with({cint(-4), pos(place_local(0, {index_step()}), 2, 2)})),
              at_pos("index out of range: index=-4 length=3", 2, 2));
    EXPECT_EQ(error_of(with({cint(3), pos(place_local(0, {index_step()}), 2, 3)})),
              at_pos("index out of range: index=3 length=3", 2, 3));
    EXPECT_EQ(error_of(with({cbool(true), pos(place_local(0, {index_step()}), 2, 4)})), at_pos("expected integer", 2, 4));
    // A store through an index changes the element cell, which copies of the list share.
    EXPECT_EQ(output_of(with({load(0), store(1), cint(99), cint(1), place_local(1, {index_step()}), store_place(),
                              cint(1), place_local(0, {index_step()}), read_place()})),
              "99\n");
    // Indexing an integer: its length counts as 0.
    EXPECT_EQ(error_of(prints({cint(5), store(0), cint(0), pos(place_local(0, {index_step()}), 2, 5)}, 1)),
              at_pos("index out of range: index=0 length=0", 2, 5));
}

TEST(VmPlaces, TextIndexingGivesBytesAndWritesDoNotReachTheText) {
    EXPECT_EQ(output_of(prints({cstr("AB"), store(0), cint(1), place_local(0, {index_step()}), read_place()}, 1)), "66\n");
    EXPECT_EQ(output_of(prints({cbytes("\xff"), store(0), cint(0), place_local(0, {index_step()}), read_place()}, 1)),
              "255\n");
    EXPECT_EQ(output_of(prints({cstr("AB"), store(0), cint(7), cint(0), place_local(0, {index_step()}), store_place(),
                                load(0)}, 1)),
              "AB\n");
}

TEST(VmPlaces, FieldsAndPayloads) {
    // A field store on a moved-out local makes it a struct with only that field.
    EXPECT_EQ(output_of(prints({cint(4), place_local(0, {field(3)}), store_place(), place_local(0, {field(3)}),
                                read_place()}, 1)),
              "4\n");
    // A missing field of an existing struct is inserted empty; reading it is a use after move.
    EXPECT_EQ(error_of(prints({cint(1), make_struct({FieldId{0}}), store(0), place_local(0, {field(1)}),
                               pos(read_place(), 4, 1)}, 1)),
              at_pos("use after move", 4, 1));
    // A field added to one copy of a struct is not added to another copy, but shared fields stay shared.
    EXPECT_EQ(output_of(prints({cint(1), make_struct({FieldId{0}}), store(0), load(0), store(1),
                                cint(2), place_local(1, {field(5)}), store_place(),
                                cint(3), place_local(1, {field(0)}), store_place(),
                                place_local(0, {field(0)}), read_place()}, 2)),
              "3\n");
    EXPECT_EQ(error_of(prints({cint(1), store(0), pos(place_local(0, {field(0)}), 4, 2)}, 1)),
              at_pos("field base is not struct", 4, 2));
    const std::vector<Ins> some = {cint(8), make_enum(1, 1), store(0)};
    auto with = [&](std::vector<Ins> tail) {
        std::vector<Ins> code = some;
        code.insert(code.end(), tail.begin(), tail.end());
        return prints(std::move(code), 1);
    };
    EXPECT_EQ(output_of(with({place_local(0, {payload(1, 0)}), read_place()})), "8\n");
    EXPECT_EQ(error_of(with({pos(place_local(0, {payload(2, 0)}), 4, 3)})), at_pos("inactive payload", 4, 3));
    EXPECT_EQ(error_of(with({pos(place_local(0, {payload(1, 1)}), 4, 4)})), at_pos("payload missing", 4, 4));
    EXPECT_EQ(error_of(prints({pos(place_local(0, {payload(1, 0)}), 4, 5)}, 1)), at_pos("payload base is not enum", 4, 5));
}

TEST(VmPlaces, GlobalsAndStackBases) {
    Program program(body({cint(1), cint(2), make_list(2), store_global(0), cint(5), cint(1),
                          place_global(0, {index_step()}), store_place(), cint(1), place_global(0, {index_step()}),
                          read_place(), print(1), halt()}));
    program.global(0);
    EXPECT_EQ(output_of(program.project), "5\n");
    program.project.entry = body({cint(1), place_global(3), pos(read_place(), 5, 1), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("global slot missing", 5, 1));
    // A borrow as the base: the place is the borrowed cell, through borrows of borrows.
    EXPECT_EQ(output_of(prints({cint(6), store(0), place_local(0), borrow_place(), store(1), place_local(1),
                                borrow_place(), place_stack(), read_place()}, 2)),
              "6\n");
    EXPECT_EQ(error_of(prints({cint(1), pos(place_stack(), 5, 2)})), at_pos("pointer place is invalid", 5, 2));
    EXPECT_EQ(error_of(prints({pos(place_stack(), 5, 3)})), at_pos("canonical stack underflow", 5, 3));
    EXPECT_EQ(error_of(prints({cint(1), pos(read_place(), 5, 4)})), at_pos("resolved place missing", 5, 4));
    EXPECT_EQ(error_of(prints({pos(store_place(), 5, 5)})), at_pos("canonical stack underflow", 5, 5));
    EXPECT_EQ(error_of(prints({place_local(0), pos(store_place(), 5, 6)}, 1)), at_pos("canonical stack underflow", 5, 6));
    EXPECT_EQ(error_of(prints({pos(place_local(3), 5, 7)}, 1)), at_pos("local slot missing", 5, 7));
}

TEST(VmPlaces, ClearEmptiesTheLocalOrCell) {
    EXPECT_EQ(error_of(prints({cint(1), store(0), place_local(0), clear_place(), pos(load(0), 6, 1)}, 1)),
              at_pos("value already moved", 6, 1));
    EXPECT_EQ(error_of(prints({cint(1), cint(2), make_list(2), store(0), cint(0), place_local(0, {index_step()}),
                               clear_place(), cint(0), place_local(0, {index_step()}), pos(read_place(), 6, 2)}, 1)),
              at_pos("use after move", 6, 2));
}

TEST(VmPlaces, PointerPlacesBorrowAsPointersAndReachTheHeap) {
    Program program(body({}));
    const auto i32 = program.type(CanonicalType::Integer{IntegerType::I32});
    const auto pointer = program.type(CanonicalType::Pointer{true, TypeId{i32}});
    program.project.entry = body({cint(4096), cast(pointer), cint(3), place_stack({index_step(4)}), borrow_place(),
                                  print(1), halt()});
    EXPECT_EQ(output_of(program.project), "0x0000100c\n");
    program.project.entry = body({cint(4096), cast(pointer), place_stack(), pos(read_place(), 8, 1), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("runtime memory read failed: InvalidPointer", 8, 1));
    program.project.entry = body({cint(1), cint(4096), cast(pointer), place_stack(), pos(store_place(), 8, 2), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("runtime memory write failed: InvalidPointer", 8, 2));
    // Clearing a heap place with no typed value stored there changes nothing.
    program.project.entry = body({cint(4096), cast(pointer), place_stack(), clear_place(), cint(1), print(1), halt()});
    EXPECT_EQ(output_of(program.project), "1\n");
    program.project.entry = body({cint(4096), cast(pointer), cint(-1), pos(place_stack({index_step(4)}), 8, 3), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("negative runtime memory index", 8, 3));
    program.project.entry = body({cint(4096), cast(pointer), cint(std::int64_t{1} << 62),
                                  pos(place_stack({index_step(8)}), 8, 4), halt()});
    EXPECT_EQ(error_of(program.project), at_pos("runtime memory index overflow", 8, 4));
    // A pointer held in a local turns the place into a heap place at the index step.
    program.project.entry = body({cint(4096), cast(pointer), store(0), cint(2), place_local(0, {index_step(4)}),
                                  borrow_place(), print(1), halt()}, 1);
    EXPECT_EQ(output_of(program.project), "0x00001008\n");
}

// Views are made by the runtime-memory intrinsics; here one is put on the stack directly.
TEST(VmPlaces, AViewAsTheBaseIsBoundByItsLength) {
    Program program(body({halt()}, 1));
    CanonicalVm vm(program.project, {}, DeterministicMemory::system());
    vm.start();
    const VmView view{0x1000'0000, 3, TypeId{}, false, false};
    const Op::ResolvePlace indexed{std::vector<CanonicalProjection>{index_step(4)}, CanonicalPlaceBase::Stack{}};
    vm.stack.push_back(VmValue::make_view(view));
    vm.stack.push_back(VmValue::make_int(2));
    ASSERT_TRUE(vm.resolve_place(indexed, 1, 1).has_value());
    ASSERT_EQ(vm.stack.size(), 1u);
    EXPECT_EQ(vm.stack.back().place_address(), 0x1000'0008u);
    vm.stack.clear();
    vm.stack.push_back(VmValue::make_view(view));
    vm.stack.push_back(VmValue::make_int(3));
    EXPECT_EQ(vm.resolve_place(indexed, 4, 5).error(), (VmError{"view index out of bounds", 4, 5}));
    EXPECT_TRUE(vm.stack.empty());  // the operands are dropped
    // A view reached through a local is bound the same way.
    vm.frames.back().locals[0] = LocalSlot::of_value(VmValue::make_view(view));
    vm.stack.push_back(VmValue::make_int(5));
    const Op::ResolvePlace through_local{std::vector<CanonicalProjection>{index_step(4)},
                                         CanonicalPlaceBase::Local{LocalId{0}}};
    EXPECT_EQ(vm.resolve_place(through_local, 4, 6).error(), (VmError{"view index out of bounds", 4, 6}));
}

}  // namespace
