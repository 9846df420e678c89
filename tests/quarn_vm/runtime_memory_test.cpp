// The VM's typed memory values, called directly on a machine over a small compiled program; the
// view intrinsic's checks; the same heap on both engines; and hostile programs (endless
// allocation, endless typed stores) run through `quarn run` under an address-space limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "source_support.hpp"
#include "support/process.hpp"
#include "tests/common/test_support.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_vm::canonical::LocalSlot;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::OwnershipAction;
using quarn_hir::TypeId;
using quarn_interp::make_cell;
using quarn_interp::make_empty_cell;
using quarn_interp::memory::DeterministicMemory;
using quarn_vm::VmError;
using quarn_vm::canonical::CanonicalVm;
using quarn_vm::canonical::VmCellRef;
using quarn_vm::canonical::VmStructField;
using quarn_vm::canonical::VmValue;
using quarn_vm::canonical::VmView;

// The tests look these types up in the compiled program's type table. The function does no work:
// its parameters only name a pointer to each type the tests ask for, including `str`, `u32` and
// `u8`.
constexpr std::string_view kTypes = R"(struct Pair:
    a: u16
    b: u32

struct Wide:
    a: u64
    b: u64

enum Small:
    Tiny
    Held(i32)

enum Big:
    Large(i64, i32)

fn uses(p: ptr[Pair], w: ptr[Wide], s: ptr[Small], b: ptr[Big], t: ptr[str], u: ptr[u32], n: ptr[u8]) -> int:
    return 0
)";

// Scans the type table from the front. The index of the first match is its TypeId. A miss records
// a non-fatal failure and yields a default TypeId, so the caller keeps running with an id that
// means nothing.
template <class Match>
TypeId type_where(const quarn_hir::HirProgram& program, Match match) {
    for (std::size_t i = 0; i < program.types.size(); ++i) {
        if (match(program.types[i])) return TypeId{static_cast<std::uint32_t>(i)};
    }
    ADD_FAILURE() << "type missing from the program";
    return TypeId{};
}

// Returns the first definition whose name is the given one or ends in an underscore and that name,
// so `Pair` also finds `x_Pair`. A new type in kTypes whose name ends the same way, after an
// underscore, could be picked up instead.
quarn_hir::SymbolId symbol_named(const quarn_hir::HirProgram& program, std::string_view name) {
    for (const auto& def : program.type_defs) {
        // Definitions carry their module's prefix.
        if (def.name == name || def.name.ends_with("_" + std::string(name))) return def.symbol;
    }
    ADD_FAILURE() << "no definition " << name;
    return {};
}

// Goes from name to symbol to type, comparing symbols rather than names, so one lookup serves
// structs and enums alike.
TypeId nominal(const quarn_hir::HirProgram& program, std::string_view name) {
    const auto symbol = symbol_named(program, name);
    return type_where(program, [&](const CanonicalType& t) {
        if (const auto* s = t.get_if<CanonicalType::Struct>()) return s->symbol == symbol;
        if (const auto* e = t.get_if<CanonicalType::Enum>()) return e->symbol == symbol;
        return false;
    });
}

TypeId integer(const quarn_hir::HirProgram& program, IntegerType kind) {
    return type_where(program, [&](const CanonicalType& t) { return t == CanonicalType{CanonicalType::Integer{kind}}; });
}

// A machine over the program with one 32-byte block allocated at `block`.
struct Heap {
    // Members are initialized in the order they are declared, and each later one needs the
    // earlier: `program` refers into `project`, the type ids are searched in `program`, `vm` is
    // built over `project`, and `block` comes from that machine's memory. Reordering them would
    // read members that do not exist yet.
    CanonicalBytecodeProject project = vm_source::compiled(kTypes);
    // A reference, not a copy: types a test appends to `project.program.types` are visible through
    // it as well.
    const quarn_hir::HirProgram& program = project.program;
    TypeId pair = nominal(program, "Pair");
    TypeId wide = nominal(program, "Wide");
    TypeId small = nominal(program, "Small");
    TypeId big = nominal(program, "Big");
    TypeId text = type_where(program, [](const CanonicalType& t) { return t.is<CanonicalType::LegacyStr>(); });
    TypeId u32 = integer(program, IntegerType::U32);
    CanonicalVm vm{project, {}, DeterministicMemory::system()};
    // A failed allocation becomes address 0 here instead of stopping construction.
    std::uint64_t block = vm.memory.alloc(32, 8).value_or(0);

    // Calls the machine with the fixed position 7:3. An unexpected failure is recorded without
    // ending the test, and an empty VmValue is returned in its place.
    VmValue read(std::uint64_t address, TypeId type, OwnershipAction action = OwnershipAction::Copy) {
        auto value = vm.read_memory_value(address, type, action, 7, 3);
        if (!value) {
            ADD_FAILURE() << "read failed: " << value.error().message;
            return {};
        }
        return std::move(*value);
    }
    // For reads that must fail. A read that succeeds comes back as a "read gave ..." text, which
    // matches none of the expected messages, so the caller's comparison reports it. The position
    // handed in, 7:3, must come back in the error.
    std::string read_error(std::uint64_t address, TypeId type, OwnershipAction action = OwnershipAction::Copy) {
        auto value = vm.read_memory_value(address, type, action, 7, 3);
        if (value) return "read gave " + value->display();
        EXPECT_EQ(value.error().line, 7u);
        EXPECT_EQ(value.error().column, 3u);
        return value.error().message;
    }
    void write(std::uint64_t address, TypeId type, VmValue value) {
        auto written = vm.write_memory_value(address, type, std::move(value), 7, 3);
        if (!written) ADD_FAILURE() << "write failed: " << written.error().message;
    }
    // Like the read counterpart, a success is turned into a text that no expected message equals;
    // here the position is not compared.
    std::string write_error(std::uint64_t address, TypeId type, VmValue value) {
        auto written = vm.write_memory_value(address, type, std::move(value), 7, 3);
        return written ? std::string("write succeeded") : written.error().message;
    }
    // Lists where the table holds values, as offsets from `block`, in the table's iteration order.
    // The unsigned difference is cast to signed, so an entry 8 bytes below the block shows as -8
    // and not as a huge number.
    std::vector<std::int64_t> entries() const {
        std::vector<std::int64_t> out;
        for (const auto& [address, stored] : vm.memory_values) out.push_back(static_cast<std::int64_t>(address - block));
        return out;
    }
};

VmValue int_list(std::vector<std::int64_t> items) {
    std::vector<LocalSlot> elements;
    for (std::int64_t item : items) elements.push_back(LocalSlot::of_value(VmValue::make_int(item)));
    return VmValue::make_list(std::move(elements));
}

// A slot that cannot be read shows as -1, so lists compared through this helper should not hold a
// real -1.
std::vector<std::int64_t> items_of(const VmValue& list) {
    std::vector<std::int64_t> out;
    for (const auto& slot : list.list().elements) out.push_back(slot.readable() ? slot.readable()->int_value() : -1);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Typed values

// A list has no layout of its own; it is stored under the text type, which has one.
TEST(VmTypedValues, ACopyReadSharesItsElementsWithTheStoredValue) {
    Heap heap;
    heap.write(heap.block, heap.text, int_list({1, 2}));
    VmValue first = heap.read(heap.block, heap.text);
    ASSERT_TRUE(first.is(VmValue::Kind::List));
    EXPECT_EQ(items_of(first), (std::vector<std::int64_t>{1, 2}));
    *first.list_elements().elements[0].holder() = VmValue::make_int(9);
    // The line before changed the element through the first value's own cell. The second read
    // gives 9, so a Copy read hands out the stored list's cells and does not clone them. With
    // cloned elements this would still be 1.
    EXPECT_EQ(items_of(heap.read(heap.block, heap.text)), (std::vector<std::int64_t>{9, 2}));
}

TEST(VmTypedValues, AMoveReadTakesTheEntrySoASecondMoveReadFindsOnlyBytes) {
    Heap heap;
    heap.write(heap.block + 4, heap.text, VmValue::make_string("kept"));
    // The first Move read finds the stored text and erases its entry. The next one has only the
    // block's bytes to go by, and those cannot yield a text.
    EXPECT_EQ(heap.read(heap.block + 4, heap.text, OwnershipAction::Move).display(), "kept");
    EXPECT_TRUE(heap.entries().empty());
    EXPECT_EQ(heap.read_error(heap.block + 4, heap.text, OwnershipAction::Move), "runtime memory value is not representable");
}

TEST(VmTypedValues, ATextTypeWhereNothingWasStoredFailsByWhatTheBytesAllow) {
    Heap heap;
    // Three stages of the same failure. At offset 0 the bytes are in range but cannot represent a
    // text. At offset 30 only 2 of the 32 bytes remain, too few for the type. Address 0x1000
    // belongs to no block.
    EXPECT_EQ(heap.read_error(heap.block, heap.text), "runtime memory value is not representable");
    EXPECT_EQ(heap.read_error(heap.block + 30, heap.text), "runtime memory read failed: OutOfBounds");
    EXPECT_EQ(heap.read_error(0x1000, heap.text), "runtime memory read failed: InvalidPointer");
}

TEST(VmTypedValues, EnumsLiveOnlyInTheTableAndAStoredSpanRemovesWhatLiesInside) {
    struct Case {
        std::int64_t big_offset;
        std::vector<std::int64_t> entries;
    };
    // The Small enum sits at offset 8 and a Big one is stored after it. At offset 0 (8 - 8) Big's
    // span reaches over offset 8 and removes Small, leaving {0}. At offset 16 Small lies before
    // the span and stays, leaving {8, 16}. At the same offset Big takes Small's place, leaving
    // {8}.
    for (const Case& c : {Case{-8, {0}}, Case{8, {8, 16}}, Case{0, {8}}}) {
        // Each case starts from a new heap, since an entry left from the case before would show up
        // in the list.
        Heap heap;
        const std::uint64_t a = heap.block + 8;
        heap.write(a, heap.small, VmValue::make_enum(quarn_hir::VariantId{1}, {make_cell(VmValue::make_int(5))}));
        heap.write(a + c.big_offset, heap.big,
                   VmValue::make_enum(quarn_hir::VariantId{0},
                                      {make_cell(VmValue::make_int(1)), make_cell(VmValue::make_int(2))}));
        // The value streamed is the signed distance of Big from Small, so a failure names its
        // case.
        EXPECT_EQ(heap.entries(), c.entries) << "big enum at A" << c.big_offset;
    }
    // Bytes holding a valid tag do not read as an enum.
    Heap heap;
    heap.write(heap.block, heap.u32, VmValue::make_int(1));
    EXPECT_EQ(heap.read_error(heap.block, heap.small), "runtime memory value is not representable");
}

TEST(VmTypedValues, RemoveAndRelocateKeepTheTableInStepWithTheBlocks) {
    Heap heap;
    // Offset 64 lies past the end of the 32-byte block, yet the store has to succeed: a text is
    // kept in the table and needs no block bytes under it.
    for (std::uint64_t offset : {0, 4, 12, 64}) {
        heap.write(heap.block + offset, heap.text, VmValue::make_string(std::to_string(offset)));
    }
    auto other = heap.vm.memory.alloc(16, 8);
    ASSERT_TRUE(other);
    heap.write(*other, heap.text, VmValue::make_string("replaced"));
    // Moves what lies in the 32 old bytes to a new place of 8 bytes. Offsets 0 and 4 fit and
    // arrive at the same offsets, with "0" taking the place of "replaced". Offset 12 is beyond the
    // new size and is dropped.
    heap.vm.relocate_memory_values(heap.block, 32, *other, 8);
    EXPECT_EQ(heap.read(*other, heap.text).display(), "0");
    EXPECT_EQ(heap.read(*other + 4, heap.text).display(), "4");
    EXPECT_FALSE(heap.vm.memory_values.contains(*other + 12));
    EXPECT_TRUE(heap.vm.memory_values.contains(heap.block + 64));  // outside the old block
    // The three are the two moved entries and the one at offset 64. The count also proves that the
    // old addresses no longer hold entries.
    EXPECT_EQ(heap.vm.memory_values.size(), 3u);
    // The range is 4 bytes from offset 4, so the entry at offset 0 stays. The next removal, of the
    // 4 bytes from offset 0, takes that one too.
    heap.vm.remove_memory_values(*other + 4, 4);
    EXPECT_EQ(heap.vm.memory_values.size(), 2u);
    heap.vm.remove_memory_values(*other, 4);
    EXPECT_EQ(heap.entries(), (std::vector<std::int64_t>{64}));
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    // Puts the entry straight into the table at the highest address there is, without going
    // through a typed write.
    heap.vm.memory_values.insert_or_assign(kLast, std::pair<TypeId, VmValue>(heap.text, VmValue::make_string("x")));
    // In 64 bits the end, 2^64 - 2 + 10, would wrap to 8. That is below the start, so the range
    // would match nothing and the entry at the last address would survive.
    heap.vm.remove_memory_values(kLast - 1, 10);  // the end saturates
    EXPECT_FALSE(heap.vm.memory_values.contains(kLast));
}

TEST(VmTypedValues, FailuresOfTypedReadsAndWrites) {
    Heap heap;
    // A struct type whose symbol names an enum.
    CanonicalBytecodeProject project = vm_source::compiled(kTypes);
    // The type is appended before the machine is built over this project, and its id is its index,
    // the last in the table. Its symbol leads to a definition that is an enum, so the read finds
    // no struct definition to lay the value out with.
    project.program.types.push_back(CanonicalType::Struct{symbol_named(project.program, "Small"), {}});
    const TypeId struct_of_enum{static_cast<std::uint32_t>(project.program.types.size() - 1)};
    CanonicalVm vm(project, {}, DeterministicMemory::system());
    const std::uint64_t block = vm.memory.alloc(16, 8).value();
    auto read = vm.read_memory_value(block, struct_of_enum, OwnershipAction::Copy, 2, 9);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (VmError{"runtime struct definition is missing", 2, 9}));

    // Struct values carry field ids, not positions, so the ids are taken from the definition of
    // Pair itself.
    const auto& fields = heap.program.find_type_def(symbol_named(heap.program, "Pair"))->kind.as_struct()->fields;
    // Builds a Pair whose first field is the given cell and whose second is 2, so a case can pass
    // a filled cell or an empty one.
    const auto pair_value = [&](VmCellRef a) {
        return VmValue::make_struct(std::vector<VmStructField>{VmStructField{fields.at(0).id, std::move(a)},
                                                                VmStructField{fields.at(1).id, make_cell(VmValue::make_int(2))}});
    };
    // The mismatch is refused in both directions: an integer stored as a struct here, and a
    // complete struct stored as an integer next.
    EXPECT_EQ(heap.write_error(heap.block, heap.wide, VmValue::make_int(1)), "runtime aggregate store type mismatch");
    EXPECT_EQ(heap.write_error(heap.block, heap.u32, pair_value(make_cell(VmValue::make_int(1)))),
              "runtime aggregate store type mismatch");
    // An empty cell stands for a field whose value was moved out. The types agree here, so it is
    // the missing value that stops the store.
    EXPECT_EQ(heap.write_error(heap.block, heap.pair, pair_value(make_empty_cell<VmValue>())),
              "runtime struct field was moved");
}

// ---------------------------------------------------------------------------------------------
// The view intrinsic

TEST(VmRuntimeView, ChecksInTheirOrderAndTheStringViewRules) {
    Heap heap;
    // A reference to the vector, so the ids taken below are indexes into the same table that
    // `heap.program` shows. Ids remain valid when the vector grows; references to its elements
    // would not.
    auto& types = heap.project.program.types;
    types.push_back(CanonicalType::StringView{});
    const TypeId string_view{static_cast<std::uint32_t>(types.size() - 1)};
    const TypeId u8 = integer(heap.program, IntegerType::U8);
    types.push_back(CanonicalType::Slice{true, heap.u32});
    const TypeId slice{static_cast<std::uint32_t>(types.size() - 1)};
    using I = quarn_hir::HirIntrinsic;
    // Runs the intrinsic and reduces the outcome to a text. Success becomes one of two short texts
    // that differ from every message expected below, so a check that wrongly passes shows up in
    // the comparison.
    const auto view = [&](I intrinsic, VmValue data, VmValue length, TypeId result) {
        const std::vector<VmValue> arguments{std::move(data), std::move(length)};
        auto made = heap.vm.runtime_view(heap.program, intrinsic, arguments, result, 4, 2);
        if (made) return made->view() == VmView{} ? std::string("empty view") : std::string("view");
        EXPECT_EQ(made.error().line, 4u);
        return made.error().message;
    };
    // No block exists at this address. The checks here judge the arguments alone, so the pointer
    // need not lead anywhere.
    const VmValue anywhere = VmValue::make_pointer(0x1000, u8);
    // Both arguments are wrong, and the message is about the data, which shows that the data is
    // checked before the length.
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, VmValue::make_int(1), VmValue::make_int(-1), slice),
              "runtime view data is not a memory pointer");
    // The length is checked before the result type is looked at.
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, anywhere, VmValue::make_int(-1), heap.u32), "runtime view length is negative");
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, anywhere, VmValue::make_bool(true), slice), "expected integer");
    // A pointer is accepted as a length if its address fits a signed 64-bit integer. 2^63 is one
    // more than the largest such value, 9223372036854775807.
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, anywhere, VmValue::make_pointer(std::uint64_t{1} << 63, u8), slice),
              "pointer does not fit integer");
    // With data and length both in order, the result type is what remains to be refused: `u32` is
    // no kind of view.
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, anywhere, VmValue::make_int(0), heap.u32),
              "runtime view result has the wrong type");
    // Neither the slice intrinsic nor the mutable one may produce a StringView.
    EXPECT_EQ(view(I::RuntimeSliceFromRaw, anywhere, VmValue::make_int(0), string_view), "StringView uses the wrong intrinsic");
    EXPECT_EQ(view(I::RuntimeMutSliceFromRaw, anywhere, VmValue::make_int(0), string_view),
              "StringView uses the wrong intrinsic");

    // A view of length 0 over a pointer naming no block; the result type alone decides the kind.
    const std::vector<VmValue> arguments{anywhere, VmValue::make_int(0)};
    // The string view intrinsic is called with a slice as its result type. It gives a `u32` slice
    // that keeps the `true` flag of the Slice type; with `string_view` as the result, the same
    // arguments give a view of `u8` with the last flag set.
    auto made = heap.vm.runtime_view(heap.program, I::RuntimeStringViewFromRaw, arguments, slice, 4, 2);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->view(), (VmView{0x1000, 0, heap.u32, true, false}));
    made = heap.vm.runtime_view(heap.program, I::RuntimeStringViewFromRaw, arguments, string_view, 4, 2);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->view(), (VmView{0x1000, 0, u8, false, true}));
}

TEST(VmRuntimeView, AStringViewNeedsAU8TypeInTheTable) {
    // This program is put together by hand because a table without `u8` is needed; kTypes names
    // that type.
    vm_test::Program program(vm_test::body({vm_test::halt()}));
    const auto string_view = program.type(CanonicalType::StringView{});
    CanonicalVm vm(program.project, {}, DeterministicMemory::system());
    // The pointer and the length 3 pass the earlier checks, so the failure comes from looking up
    // the element type of the string view.
    const std::vector<VmValue> arguments{VmValue::make_pointer(0x1000, TypeId{}), VmValue::make_int(3)};
    auto made = vm.runtime_view(program.project.program, quarn_hir::HirIntrinsic::RuntimeStringViewFromRaw, arguments,
                                TypeId{string_view}, 1, 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "canonical u8 type is missing");
}

// Only the index step right after a view base is bound by the view's length.
TEST(VmRuntimeView, LaterIndexStepsAreNotBoundByTheViewLength) {
    vm_test::Program program(vm_test::body({vm_test::halt()}, 1));
    CanonicalVm vm(program.project, {}, DeterministicMemory::system());
    vm.start();
    const VmView view{0x1000'0000, 2, TypeId{}, false, false};
    using vm_test::Op;
    // Two index steps in a row, each scaling its index by 4 bytes, with the base taken from the
    // stack.
    const Op::ResolvePlace twice{std::vector<quarn_bytecode::canonical::CanonicalProjection>{vm_test::index_step(4), vm_test::index_step(4)},
                                 quarn_bytecode::canonical::CanonicalPlaceBase::Stack{}};
    // The base is pushed first, then the indexes in the order of their steps: 1 for the first and
    // 5 for the second.
    vm.stack.push_back(VmValue::make_view(view));
    vm.stack.push_back(VmValue::make_int(1));
    vm.stack.push_back(VmValue::make_int(5));
    ASSERT_TRUE(vm.resolve_place(twice, 1, 1).has_value());
    // 1 * 4 + 5 * 4 gives 4 + 20. The second index, 5, is beyond the view's length of 2 and still
    // passes.
    EXPECT_EQ(vm.stack.back().place_address(), 0x1000'0000u + 4 + 20);
    vm.stack.clear();
    vm.stack.push_back(VmValue::make_view(view));
    // The first index equals the length, which is already out of bounds: a view of length 2 takes
    // 0 and 1.
    vm.stack.push_back(VmValue::make_int(2));
    vm.stack.push_back(VmValue::make_int(0));
    auto bound = vm.resolve_place(twice, 3, 4);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), (VmError{"view index out of bounds", 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// The same heap on both engines

TEST(RuntimeMemoryEngines, BothEnginesLeaveTheSameEventLogAndLiveBlocks) {
    // The script covers the edges of the allocator: a resize that grows, one to the same size, an
    // allocation of 0 bytes, a second free of one block, a free with the wrong alignment (`e` was
    // allocated with 16 and is freed with 8), and a resize to 0.
    const std::string source = R"(fn mem_system_alloc_raw(size: usize, align: usize) -> ptr[u8]:
    return __quarn_runtime.memory_alloc(size, align)

fn mem_system_free_raw(p: ptr[u8], size: usize, align: usize) -> bool:
    return __quarn_runtime.memory_free(p, size, align)

fn mem_system_resize_raw(p: ptr[u8], old: usize, new: usize, align: usize) -> ptr[u8]:
    return __quarn_runtime.memory_resize(p, old, new, align)

let a = mem_system_alloc_raw(3, 1)
let b = mem_system_alloc_raw(8, 8)
let c = mem_system_resize_raw(b, 8, 24, 8)
let same = mem_system_resize_raw(c, 24, 24, 8)
let d = mem_system_alloc_raw(0, 8)
let e = mem_system_alloc_raw(64, 16)
print(mem_system_free_raw(a, 3, 1), mem_system_free_raw(a, 3, 1), mem_system_free_raw(e, 64, 8))
let f = mem_system_resize_raw(e, 64, 0, 16)
let g = mem_system_alloc_raw(5, 4)
)";
    auto concrete = vm_source::concrete_project(source);
    ASSERT_TRUE(concrete) << concrete.error();
    auto tree = quarn_interp::concrete::execute_concrete_project_with_args(*concrete, {});
    ASSERT_TRUE(tree) << tree.error().message;
    // Lowered from the very project the tree engine ran, so a difference in outcome comes from
    // lowering or execution and not from the front end.
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
    ASSERT_TRUE(bytecode);
    auto vm = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, {});
    ASSERT_TRUE(vm) << vm.error().message;
    // The first free of `a` succeeds, the second finds it gone, and the free of `e` with alignment
    // 8 is refused, leaving it live for the resize that follows.
    EXPECT_EQ(tree->output, "true false false\n");
    EXPECT_EQ(vm->output, tree->output);
    std::vector<std::string> events;
    for (const auto& event : tree->memory_events) events.push_back(quarn_interp::memory::describe(event));
    // Addresses only go up: 3 bytes at 0x10000000, then 0x10000003 rounded to 8 gives 0x10000008.
    // Growing `b` logs Alloc, Free and Resize, in that order. The end of `c`, 0x10000028, rounds
    // to 16 as 0x10000030, and 64 bytes later comes 0x10000070. The resize to the same size, the
    // 0-byte allocation and the refused frees log nothing; the resize to 0 logs a plain Free.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "Alloc id=1 address=0x10000000 size=3 align=1",
                          "Alloc id=2 address=0x10000008 size=8 align=8",
                          "Alloc id=3 address=0x10000010 size=24 align=8",
                          "Free id=2 address=0x10000008 size=8",
                          "Resize id=3 old_address=0x10000008 new_address=0x10000010 old_size=8 new_size=24",
                          "Alloc id=4 address=0x10000030 size=64 align=16",
                          "Free id=1 address=0x10000000 size=3",
                          "Free id=4 address=0x10000030 size=64",
                          "Alloc id=5 address=0x10000070 size=5 align=4",
                      }));
    EXPECT_EQ(vm->memory_events, tree->memory_events);
    // Blocks 3 (`c`) and 5 (`g`) are the ones never freed.
    EXPECT_EQ(tree->live_allocations, 2u);
    EXPECT_EQ(vm->live_allocations, tree->live_allocations);
}

// ---------------------------------------------------------------------------------------------
// Hostile programs, through the command line under an address-space limit

struct Limited {
    // The defaults describe a run that did not take place. Since `exited` is false, the first
    // assertion of a test fails on such a result.
    int status = -1;
    bool exited = false;
    std::string out;
    std::string err;
};

// Starts `quarn` through `prlimit`, so the limit binds the child process and not the test. Without
// `prlimit` it returns the defaults silently, which is why the tests look for the tool first and
// skip.
Limited run_limited(const fs::path& dir, const std::string& file, bool on_vm) {
    auto prlimit = quarn_support::find_program_on_path("prlimit");
    if (!prlimit) return {};
    quarn_support::ProcessSpec spec;
    spec.program = *prlimit;
    // The limit is in bytes and covers the whole address space of the process. Six of the
    // 67108864-byte blocks that the first program asks for come to 402653184, already more than
    // this.
    spec.args = {"--as=400000000", (fs::path(QUARN_BIN_DIR) / "quarn").string(), "run"};
    if (on_vm) spec.args.push_back("--vm");
    spec.args.push_back(file);
    // The program file is passed by its bare name, so it has to be found from this directory.
    spec.working_directory = dir;
    spec.stdout_bound = spec.stderr_bound = std::size_t{1} << 20;
    const auto result = quarn_support::run_process(spec);
    if (!result) {
        ADD_FAILURE() << "prlimit did not start";
        return {};
    }
    return Limited{result->status.code, result->status.exited, result->out.bytes, result->err.bytes};
}

TEST(RuntimeMemoryHostile, AllocatingWithoutEndGetsNullAndGoesOn) {
    if (!quarn_support::find_program_on_path("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_memory_alloc_forever");
    fs::create_directories(dir);
    // Takes 64 MiB blocks until the allocation returns null, and writes the last byte of each,
    // offset size - 1, so a block handed out must be usable to its end. `got > 0` rules out a run
    // in which the very first allocation failed.
    std::ofstream(dir / "grab.qrn", std::ios::binary | std::ios::trunc)
        << "fn mem_system_alloc_raw(size: usize, align: usize) -> ptr[u8]:\n"
           "    return __quarn_runtime.memory_alloc(size, align)\n"
           "fn mem_system_write8_raw(p: ptr[u8], offset: usize, byte: u8):\n"
           "    __quarn_runtime.memory_write8(p, offset, byte)\n"
           "let size: usize = 67108864\n"
           "let got = 0\n"
           "let p = mem_system_alloc_raw(size, 8)\n"
           "while p != null:\n"
           "    mem_system_write8_raw(p, size - 1, 7)\n"
           "    got = got + 1\n"
           "    p = mem_system_alloc_raw(size, 8)\n"
           "print(got > 0, p == null)\n";
    for (const bool on_vm : {false, true}) {
        const Limited result = run_limited(dir, "grab.qrn", on_vm);
        // Checked before the status: a process killed by a signal has not exited, and its status
        // would say nothing about the program.
        ASSERT_TRUE(result.exited) << "killed; stderr: " << result.err;
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "true true\n");
    }
    fs::remove_all(dir);
}

TEST(RuntimeMemoryHostile, StoringTextsAtEverNewAddressesEndsWithOutOfMemory) {
    if (!quarn_support::find_program_on_path("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    const fs::path dir = quarn_test::fresh_temp_dir("quarn_memory_texts_forever");
    fs::create_directories(dir);
    // The texts need no heap bytes: only the table grows.
    std::ofstream(dir / "texts.qrn", std::ios::binary | std::ios::trunc)
        << "let base: usize = 268435456\n"
           "let i: usize = 0\n"
           "while true:\n"
           "    let slot = (base + i * 4) as ptr[str]\n"
           "    slot[0] = \"x\"\n"
           "    i = i + 1\n";
    // The stores go to addresses 4 bytes apart, starting at 268435456 (0x10000000), so each one
    // adds a table entry and replaces none. Both engines must turn the exhausted memory into an
    // ordinary failure: status 1, a message on stderr and no output.
    for (const bool on_vm : {false, true}) {
        const Limited result = run_limited(dir, "texts.qrn", on_vm);
        ASSERT_TRUE(result.exited) << "killed; stderr: " << result.err;
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("out of memory"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// A call of a function that only hands its parameters to the byte read or write runs in place on
// both engines (on the VM's fast path); every outcome stays the one of the call as written:
// results, failures with their positions (inside the called function), and the call depth limit.
// The VM without its fast path and the tree give the same outcomes.
TEST(RuntimeMemoryByteCalls, TheFastPathGivesWhatTheCallGives) {
    const std::string functions = R"(fn mem_system_alloc_raw(size: usize, align: usize) -> ptr[u8]:
    return __quarn_runtime.memory_alloc(size, align)

fn mem_system_read8_raw(p: ptr[u8], offset: int) -> int:
    return __quarn_runtime.memory_read8(p, offset)

fn mem_system_write8_raw(p: ptr[u8], offset: int, byte: int):
    __quarn_runtime.memory_write8(p, offset, byte)

fn deep(p: ptr[u8], n: int) -> int:
    if n == 0:
        return mem_system_read8_raw(p, 1)
    return deep(p, n - 1)

let block = mem_system_alloc_raw(4, 1)
mem_system_write8_raw(block, 1, 200)
)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"print(mem_system_read8_raw(block, 1), mem_system_read8_raw(block, 0))", "ok: \"200 0\n\""},
        {"print(deep(block, 14))", "ok: \"200\n\""},
        {"print(deep(block, 15))", "error: \"maximum call depth exceeded @12:17\""},
        {"print(mem_system_read8_raw(block, 4))", "error: \"runtime memory read failed: OutOfBounds @5:27\""},
        {"mem_system_write8_raw(block, 0, 256)", "error: \"runtime memory byte is out of range @8:20\""},
        {"mem_system_write8_raw(block, -1, 1)", "error: \"runtime memory argument is not an address or usize @8:20\""},
        {"print(mem_system_read8_raw(null, 0))", "error: \"runtime memory read failed: InvalidPointer @5:27\""},
    };
    for (const auto& [line, expected] : cases) {
        // The case goes after the shared text, which leaves the line numbers of the functions as
        // they are.
        const std::string source = functions + line + "\n";
        const auto fast = vm_source::on_vm(source, {.fast_path = true});
        std::ostringstream shown;
        vm_source::PrintTo(fast, &shown);
        // Only the fast run is compared with the written text. The two other runs are compared
        // with it as whole outcomes, so all three must agree.
        EXPECT_EQ(shown.str(), expected) << line;
        EXPECT_EQ(vm_source::on_vm(source, {.fast_path = false}), fast) << line;
        EXPECT_EQ(vm_source::on_tree(source), fast) << line;
    }
}

}  // namespace
