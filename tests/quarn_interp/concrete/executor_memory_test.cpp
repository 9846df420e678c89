// The tree interpreter's typed memory values, called directly on an executor over a small
// analysed program: what a read returns and takes, what a write removes, how frees and resizes
// move the table, the failures of typed reads and writes, the view intrinsic's argument order,
// and the table inside sessions (the deep copy and failing incremental runs).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "tests/common/pipeline.hpp"

namespace {

namespace ex = quarn_hir::executable;
using quarn_ast::Span;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::OwnershipAction;
using quarn_hir::TypeId;
using quarn_interp::make_cell;
using quarn_interp::make_empty_cell;
using quarn_interp::concrete::ConcreteCellRef;
using quarn_interp::concrete::ConcreteSession;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::concrete::Executor;
using quarn_interp::concrete::StructField;
using quarn_interp::memory::DeterministicMemory;

// Every type the tests store or read appears in a signature, so the analysed program has it.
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

// Each call analyses the source again and hands over a program of its own, so a test can append
// types to it without touching another test's table. Analysing the same text also gives the same
// ids each time, which lets some tests mix values from two such programs.
ex::ConcreteHirProject types_project() {
    auto project = quarn_test::concrete_project_of(kTypes);
    if (!project) {
        ADD_FAILURE() << quarn_test::diagnostics_text(project.error());
        return {};
    }
    return std::move(*project);
}

// The TypeId of the first table entry that `match` accepts; the test fails without one.
template <class Match>
TypeId type_where(const quarn_hir::HirProgram& program, Match match) {
    // A TypeId is an index into this table. The search stops at the first match, so types appended
    // later do not change what is found for a type already present.
    for (std::size_t i = 0; i < program.types.size(); ++i) {
        if (match(program.types[i])) return TypeId{static_cast<std::uint32_t>(i)};
    }
    ADD_FAILURE() << "type missing from the program";
    return TypeId{};
}

// The TypeIds and symbols of the types above in one program.
struct Types {
    // These ids are looked up in the analysed program and not written down as constants, because
    // the analysis decides the order of its table. They hold for that program and for others
    // analysed from the same source.
    TypeId pair, wide, small, big, text, u32, u8, ptr_u8, unit;
    quarn_hir::SymbolId pair_symbol, small_symbol, big_symbol;
    quarn_hir::VariantId held, large;  // Small.Held, Big.Large

    explicit Types(const quarn_hir::HirProgram& program) {
        // Matches the plain name or any name that ends in an underscore and the plain name: for
        // "Pair", both Pair and m_Pair are accepted.
        const auto named = [&](std::string_view name) {
            for (const auto& def : program.type_defs) {
                // Definitions carry their module's prefix.
                if (def.name == name || def.name.ends_with("_" + std::string(name))) return def.symbol;
            }
            ADD_FAILURE() << "no definition " << name;
            return quarn_hir::SymbolId{};
        };
        pair_symbol = named("Pair");
        small_symbol = named("Small");
        big_symbol = named("Big");
        // Looks a variant up by its discriminant, so that no test assumes how variant ids are
        // numbered. In Small, Tiny has 0 and Held has 1; in Big, Large has 0.
        const auto variant_with = [&](quarn_hir::SymbolId symbol, std::uint32_t discriminant) {
            const auto* variants = program.find_type_def(symbol)->kind.as_enum();
            for (const auto& variant : variants->variants) {
                if (variant.discriminant == discriminant) return variant.id;
            }
            ADD_FAILURE() << "no variant with discriminant " << discriminant;
            return quarn_hir::VariantId{};
        };
        held = variant_with(small_symbol, 1);
        large = variant_with(big_symbol, 0);
        // A struct takes two steps: the name gives the definition's symbol, and the symbol then
        // picks the table entry that refers to it. The enums skip the first step because their
        // symbols are already members.
        const auto structure = [&](std::string_view name) {
            const auto symbol = named(name);
            return type_where(program, [&](const CanonicalType& t) {
                const auto* s = t.get_if<CanonicalType::Struct>();
                return s != nullptr && s->symbol == symbol;
            });
        };
        const auto enumeration = [&](quarn_hir::SymbolId symbol) {
            return type_where(program, [&](const CanonicalType& t) {
                const auto* e = t.get_if<CanonicalType::Enum>();
                return e != nullptr && e->symbol == symbol;
            });
        };
        const auto integer = [&](IntegerType kind) {
            return type_where(program, [&](const CanonicalType& t) { return t == CanonicalType{CanonicalType::Integer{kind}}; });
        };
        pair = structure("Pair");
        wide = structure("Wide");
        small = enumeration(small_symbol);
        big = enumeration(big_symbol);
        text = type_where(program, [](const CanonicalType& t) { return t.is<CanonicalType::LegacyStr>(); });
        u32 = integer(IntegerType::U32);
        u8 = integer(IntegerType::U8);
        // The lambda compares with the member u8, so u8 has to be assigned before this search
        // runs.
        ptr_u8 = type_where(program, [&](const CanonicalType& t) {
            const auto* p = t.get_if<CanonicalType::Pointer>();
            return p != nullptr && p->pointee == u8;
        });
        unit = type_where(program, [](const CanonicalType& t) { return t.is<CanonicalType::Unit>(); });
    }
};

// The one position passed to every direct executor call. The error helpers compare against it to
// show that a failure is reported at the place the caller gave.
constexpr Span kAt{7, 3};

// An executor over the program with one 32-byte block allocated at `block`.
struct Heap {
    // Members are initialised in the order they are declared. The types and the executor are both
    // built from project, so it has to come first.
    ex::ConcreteHirProject project = types_project();
    Types types{project.program.program};
    Executor executor{project, {}, DeterministicMemory::system()};
    std::uint64_t block = 0;

    Heap() {
        auto address = executor.memory.alloc(32, 8);
        EXPECT_TRUE(address.has_value());
        // If the allocation fails, block stays 0 and the failed expectation is already recorded.
        block = address.value_or(0);
    }

    // A failed read marks the test as failed and yields a default value, so the lines after it
    // still run. Tests that expect a failure use read_error instead.
    ConcreteValue read(std::uint64_t address, TypeId type, OwnershipAction action = OwnershipAction::Copy) {
        auto value = executor.read_memory_value(address, type, action, kAt);
        if (!value) {
            ADD_FAILURE() << "read failed: " << value.error().message;
            return {};
        }
        return std::move(*value);
    }
    std::string read_error(std::uint64_t address, TypeId type, OwnershipAction action = OwnershipAction::Copy) {
        auto value = executor.read_memory_value(address, type, action, kAt);
        // A read that unexpectedly succeeds comes back as text too, so the caller's comparison
        // fails and its message shows the value that was read.
        if (value) return "read gave " + value->display();
        EXPECT_EQ(value.error().line, kAt.line);
        EXPECT_EQ(value.error().column, kAt.col);
        return value.error().message;
    }
    void write(std::uint64_t address, TypeId type, ConcreteValue value) {
        auto written = executor.write_memory_value(address, type, std::move(value), kAt);
        if (!written) ADD_FAILURE() << "write failed: " << written.error().message;
    }
    std::string write_error(std::uint64_t address, TypeId type, ConcreteValue value) {
        auto written = executor.write_memory_value(address, type, std::move(value), kAt);
        if (written) return "write succeeded";
        EXPECT_EQ(written.error().line, kAt.line);
        return written.error().message;
    }
    // The addresses of the table, relative to the block.
    std::vector<std::int64_t> entries() const {
        std::vector<std::int64_t> out;
        // The subtraction is unsigned and the cast makes it signed, so an entry below the block
        // gets a negative offset: block - 8 wraps to 2^64 - 8 and becomes -8. The tests list their
        // expected offsets in ascending order, the order in which this loop meets the entries.
        for (const auto& [address, stored] : executor.memory_values) {
            out.push_back(static_cast<std::int64_t>(address - block));
        }
        return out;
    }
};

// Every item gets a new cell. Copying the returned value copies the references, so the copies
// share these cells; the session test below builds its shared list that way.
ConcreteValue int_list(std::vector<std::int64_t> items) {
    std::vector<ConcreteCellRef> cells;
    for (std::int64_t item : items) cells.push_back(make_cell(ConcreteValue::make_int(item)));
    return ConcreteValue::make_list(std::move(cells));
}

ConcreteValue small_held(const Types& types, std::int64_t n) {
    return ConcreteValue::make_enum(types.small_symbol, types.held, 1, {make_cell(ConcreteValue::make_int(n))});
}

ConcreteValue big_large(const Types& types, std::int64_t a, std::int64_t b) {
    return ConcreteValue::make_enum(types.big_symbol, types.large, 0,
                                    {make_cell(ConcreteValue::make_int(a)), make_cell(ConcreteValue::make_int(b))});
}

// ---------------------------------------------------------------------------------------------
// Reads

// A list has no layout of its own, so it is stored here under the text type, which has one:
// the table keeps whatever value it is given.
TEST(TreeTypedValues, ACopyReadIsADeepCopyThatSharesNoCellWithTheStoredValue) {
    Heap heap;
    heap.write(heap.block, heap.types.text, int_list({1, 2}));
    // The three actions that leave the entry in place are covered here; the move, which takes it
    // out, has a test of its own.
    for (const auto action : {OwnershipAction::Copy, OwnershipAction::Borrow, OwnershipAction::BorrowMut}) {
        ConcreteValue first = heap.read(heap.block, heap.types.text, action);
        ASSERT_TRUE(first.is(ConcreteValue::Kind::List));
        EXPECT_EQ(first.display(), "[1, 2]");
        // Changing an element of what was read changes no later read.
        first.list().cells[0]->set(ConcreteValue::make_int(9));
        EXPECT_EQ(heap.read(heap.block, heap.types.text, action).display(), "[1, 2]");
    }
    EXPECT_EQ(heap.entries(), (std::vector<std::int64_t>{0}));
}

TEST(TreeTypedValues, AMoveReadTakesTheEntrySoASecondMoveReadFindsOnlyBytes) {
    Heap heap;
    heap.write(heap.block + 4, heap.types.text, ConcreteValue::make_string("kept"));
    // The move returns the stored text and removes its entry. The second move then falls back to
    // the bytes of the block, which cannot form a text, so it fails instead of returning the text
    // twice.
    EXPECT_EQ(heap.read(heap.block + 4, heap.types.text, OwnershipAction::Move).display(), "kept");
    EXPECT_TRUE(heap.entries().empty());
    EXPECT_EQ(heap.read_error(heap.block + 4, heap.types.text, OwnershipAction::Move),
              "runtime memory value is not representable");
}

// Without an entry the read goes to the memory itself, and the error tells how far it got: bytes
// that were read but form no text, a range that leaves the block, an address in no block, or a
// block already freed.
TEST(TreeTypedValues, ATextTypeWhereNothingWasStoredFailsByWhatTheBytesAllow) {
    Heap heap;
    EXPECT_EQ(heap.read_error(heap.block, heap.types.text), "runtime memory value is not representable");
    // Just two of the 32 bytes remain from offset 30, which is too few for a value of the text
    // type.
    EXPECT_EQ(heap.read_error(heap.block + 30, heap.types.text), "runtime memory read failed: OutOfBounds");
    EXPECT_EQ(heap.read_error(0x1000, heap.types.text), "runtime memory read failed: InvalidPointer");
    // This frees through the memory directly, with the size and alignment of the allocation in
    // Heap. It comes last because the earlier checks need the block alive.
    ASSERT_TRUE(heap.executor.memory.free(heap.block, 32, 8));
    EXPECT_EQ(heap.read_error(heap.block, heap.types.text), "runtime memory read failed: UseAfterFree");
}

TEST(TreeTypedValues, AnEntryOfAnotherTypeIsPassedOverAndRawBytesLeaveEntriesAlone) {
    Heap heap;
    // The text goes into the table and leaves the bytes of the block as they were. An entry
    // answers a read of its own type; a read of another type looks at the bytes.
    heap.write(heap.block, heap.types.text, ConcreteValue::make_string("text"));
    // The bytes under the text are zero, and a u32 read sees them, not the text.
    EXPECT_EQ(heap.read(heap.block, heap.types.u32).int_value(), 0);
    // A scalar written over the text changes the bytes only; the text stays readable.
    heap.write(heap.block, heap.types.u32, ConcreteValue::make_int(0x01020304));
    EXPECT_EQ(heap.read(heap.block, heap.types.u32).int_value(), 0x01020304);
    EXPECT_EQ(heap.read(heap.block, heap.types.text).display(), "text");
}

TEST(TreeTypedValues, EnumsDecodeFromBytesWhenNoEntryHoldsThem) {
    Heap heap;
    // Tag 1 (Held) in the first four bytes, the payload -2 at offset 4.
    heap.write(heap.block, heap.types.u32, ConcreteValue::make_int(1));
    // As a u32 this is 4294967294; the same four bytes read as an i32 give 4294967294 - 2^32 = -2.
    // The expectation below thus checks that the payload is decoded as signed.
    heap.write(heap.block + 4, heap.types.u32, ConcreteValue::make_int(0xFFFF'FFFE));
    const ConcreteValue decoded = heap.read(heap.block, heap.types.small);
    ASSERT_TRUE(decoded.is(ConcreteValue::Kind::Enum));
    EXPECT_EQ(decoded.enum_value().variant, heap.types.held);
    EXPECT_EQ(decoded.enum_value().discriminant, 1u);
    EXPECT_EQ(decoded.enum_value().payloads.at(0)->get()->int_value(), -2);
    // Small has the discriminants 0 and 1, so 7 selects no variant and the read fails, although
    // the payload bytes are still there.
    heap.write(heap.block, heap.types.u32, ConcreteValue::make_int(7));
    EXPECT_EQ(heap.read_error(heap.block, heap.types.small), "runtime enum tag is invalid");
}

// ---------------------------------------------------------------------------------------------
// Writes

TEST(TreeTypedValues, AStoredValueRemovesTheEntriesInsideItsSpanOnly) {
    struct Case {
        std::int64_t big_offset;  // where the 16-byte enum goes, from the small enum's address
        // These offsets count from the block and not from the small enum, which sits at block + 8.
        std::vector<std::int64_t> entries;
    };
    // A write clears entries from its own address up to, but not including, its end. At -8 the big
    // enum covers offsets 0 to 15 and removes the small one at 8. At 8 it starts at 16, behind the
    // small one. At 0 it takes the same address and replaces it. At -16 it covers -8 to 7 and ends
    // just before the small one, so both stay.
    for (const Case& c : {Case{-8, {0}}, Case{8, {8, 16}}, Case{0, {8}}, Case{-16, {-8, 8}}}) {
        Heap heap;
        const std::uint64_t a = heap.block + 8;
        heap.write(a, heap.types.small, small_held(heap.types, 5));
        // In the last case the target starts 8 bytes before the block, and the write still
        // succeeds: an enum kept in the table is stored without a check of the memory under it.
        // Scalar writes do check, as the failure test below shows.
        heap.write(a + c.big_offset, heap.types.big, big_large(heap.types, 1, 2));
        std::vector<std::int64_t> expected;
        for (std::int64_t e : c.entries) expected.push_back(e);
        EXPECT_EQ(heap.entries(), expected) << "big enum at A" << c.big_offset;
    }
    // The 16-byte enum reads back whole from its entry.
    Heap heap;
    // Different payload numbers show that the two cells come back in their declared order.
    heap.write(heap.block, heap.types.big, big_large(heap.types, 30, 4));
    const ConcreteValue big = heap.read(heap.block, heap.types.big);
    EXPECT_EQ(big.enum_value().payloads.at(0)->get()->int_value(), 30);
    EXPECT_EQ(big.enum_value().payloads.at(1)->get()->int_value(), 4);
}

TEST(TreeTypedValues, AZeroSizeValueRemovesNothingButReplacesTheEntryAtItsAddress) {
    Heap heap;
    heap.write(heap.block, heap.types.text, ConcreteValue::make_string("first"));
    heap.write(heap.block + 4, heap.types.text, ConcreteValue::make_string("second"));
    // Unit has size zero, so its span holds no address and clears nothing, not even the entry at
    // its start. Storing it then overwrites that entry, because the table holds one value for an
    // address. The text at offset 4 is untouched.
    heap.write(heap.block, heap.types.unit, ConcreteValue::make_unit());
    EXPECT_EQ(heap.entries(), (std::vector<std::int64_t>{0, 4}));
    EXPECT_EQ(heap.executor.memory_values.at(heap.block).type, heap.types.unit);
}

TEST(TreeTypedValues, AStructIsWrittenFieldByFieldAndItsCellsAreEmptied) {
    Heap heap;
    heap.write(heap.block, heap.types.text, ConcreteValue::make_string("gone"));
    // The test keeps its own references to the two cells, so that it can look into them after the
    // struct value has been moved into the write.
    auto a = make_cell(ConcreteValue::make_int(0x0102));
    auto b = make_cell(ConcreteValue::make_int(0x0A0B0C0D));
    // The field ids come from the definition, in declaration order, so index 0 is a and index 1 is
    // b.
    const auto& fields = heap.project.program.program.find_type_def(heap.types.pair_symbol)->kind.as_struct()->fields;
    heap.write(heap.block, heap.types.pair,
               ConcreteValue::make_struct(heap.types.pair_symbol,
                                          {StructField{fields.at(0).id, a}, StructField{fields.at(1).id, b}}));
    // The fields were taken out of the cells, and the text under the struct is gone.
    EXPECT_EQ(a->get(), nullptr);
    EXPECT_EQ(b->get(), nullptr);
    // Unlike a text or an enum, the struct leaves no entry of its own: its scalar fields live in
    // the bytes alone.
    EXPECT_TRUE(heap.entries().empty());
    std::vector<std::uint8_t> bytes(8);
    ASSERT_TRUE(heap.executor.memory.read_address_into(heap.block, bytes));
    // The layout is little-endian. The u16 0x0102 becomes 02 01, two padding bytes bring the u32
    // to its offset of 4, and 0x0A0B0C0D becomes 0D 0C 0B 0A.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x02, 0x01, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A}));
    const ConcreteValue pair = heap.read(heap.block, heap.types.pair);
    EXPECT_EQ(pair.struct_value().fields.at(1).cell->get()->int_value(), 0x0A0B0C0D);
}

TEST(TreeTypedValues, FailuresOfTypedReadsAndWrites) {
    Heap heap;
    // Struct and enum types whose symbol names a definition of the other kind.
    auto project = types_project();
    const Types t(project.program.program);
    // Appending keeps the ids of the existing types valid; the new entry's id is the size after
    // the push minus one.
    project.program.program.types.push_back(CanonicalType::Struct{t.small_symbol, {}});
    const TypeId struct_of_enum{static_cast<std::uint32_t>(project.program.program.types.size() - 1)};
    project.program.program.types.push_back(CanonicalType::Enum{t.pair_symbol, {}});
    const TypeId enum_of_struct{static_cast<std::uint32_t>(project.program.program.types.size() - 1)};
    // The executor is created after both types were added, so the table it is given already holds
    // them.
    Executor executor(project, {}, DeterministicMemory::system());
    const std::uint64_t block = executor.memory.alloc(32, 8).value();
    // This reads through the local executor, whose program has the two odd types. The write checks
    // further down go through heap, whose program does not have them.
    const auto read_error = [&](TypeId type) {
        auto value = executor.read_memory_value(block, type, OwnershipAction::Copy, kAt);
        return value ? std::string("read succeeded") : value.error().message;
    };
    EXPECT_EQ(read_error(struct_of_enum), "runtime struct definition is missing");
    EXPECT_EQ(read_error(enum_of_struct), "runtime enum definition is missing");

    const auto& fields = project.program.program.find_type_def(t.pair_symbol)->kind.as_struct()->fields;
    // Builds a Pair whose first cell the caller chooses, so that it can be empty. Its symbol and
    // field ids come from the local program and match those in heap because both programs were
    // analysed from the same source.
    const auto pair_value = [&](ConcreteCellRef a) {
        return ConcreteValue::make_struct(t.pair_symbol, {StructField{fields.at(0).id, std::move(a)},
                                                          StructField{fields.at(1).id, make_cell(ConcreteValue::make_int(2))}});
    };
    // The first two cases mismatch in kind, a number stored as a struct and a struct stored as a
    // number. The third has the right kind but the symbol of Pair where Wide is expected, and it
    // gets a different message.
    EXPECT_EQ(heap.write_error(heap.block, heap.types.wide, ConcreteValue::make_int(1)),
              "runtime aggregate store type mismatch");
    EXPECT_EQ(heap.write_error(heap.block, heap.types.u32, pair_value(make_cell(ConcreteValue::make_int(1)))),
              "runtime aggregate store type mismatch");
    EXPECT_EQ(heap.write_error(heap.block, heap.types.wide, pair_value(make_cell(ConcreteValue::make_int(1)))),
              "runtime struct symbol mismatch");
    // The symbol matches here, so the write reaches the fields and finds that the cell of a holds
    // nothing.
    EXPECT_EQ(heap.write_error(heap.block, heap.types.pair, pair_value(make_empty_cell<ConcreteValue>())),
              "runtime struct field was moved");
    // Offset 32 is the first address past the 32-byte block.
    EXPECT_EQ(heap.write_error(heap.block + 32, heap.types.u32, ConcreteValue::make_int(1)),
              "runtime memory write failed: OutOfBounds");
}

// ---------------------------------------------------------------------------------------------
// Frees and resizes

TEST(TreeTypedValues, RemovingASpanDropsExactlyTheEntriesInsideIt) {
    Heap heap;
    // The offsets rise, so no write can clear an entry made before it: a write clears from its own
    // address upwards.
    for (std::uint64_t offset : {0, 4, 8, 12, 16}) {
        heap.write(heap.block + offset, heap.types.text, ConcreteValue::make_string(std::to_string(offset)));
    }
    // The span runs from 4 up to, but not including, 12. The entries at 4 and 8 go, and the one at
    // 12 stays.
    heap.executor.remove_memory_values(heap.block + 4, 8);
    EXPECT_EQ(heap.entries(), (std::vector<std::int64_t>{0, 12, 16}));
    // An end past 2^64 - 1 saturates: the entry at the last address goes too.
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    // The entry is put straight into the table, since this address belongs to no block.
    heap.executor.memory_values.insert_or_assign(kLast, quarn_interp::concrete::MemoryValue{heap.types.text, ConcreteValue::make_string("x")});
    // The start is 2^64 - 3, and adding 100 would wrap to 97, an end below the start that would
    // match nothing. The last address has to count as inside the span here, although an ordinary
    // end is exclusive.
    heap.executor.remove_memory_values(kLast - 2, 100);
    EXPECT_FALSE(heap.executor.memory_values.contains(kLast));
    EXPECT_EQ(heap.entries().size(), 3u);
}

TEST(TreeTypedValues, RelocatingMovesWhatFitsReplacesWhatIsThereAndDropsTheRest) {
    Heap heap;
    const std::uint64_t old_block = heap.block;
    // The target gets a block of its own, so that its addresses can be told apart from those of
    // the old one.
    auto other = heap.executor.memory.alloc(16, 8);
    ASSERT_TRUE(other);
    for (std::uint64_t offset : {0, 4, 12}) {
        heap.write(old_block + offset, heap.types.text, ConcreteValue::make_string("old" + std::to_string(offset)));
    }
    heap.write(old_block + 64, heap.types.text, ConcreteValue::make_string("beyond"));  // outside the old block
    // This entry sits where old0 will arrive, which shows that a moved entry wins over one already
    // at the target.
    heap.write(*other, heap.types.text, ConcreteValue::make_string("replaced"));
    // The new size passed is 8, less than the 16 bytes allocated. The entries at offsets 0 and 4
    // keep their offsets in the new place, while the one at 12 lies past the new size and is
    // dropped from both places.
    heap.executor.relocate_memory_values(old_block, 32, *other, 8);
    EXPECT_EQ(heap.read(*other, heap.types.text).display(), "old0");
    EXPECT_EQ(heap.read(*other + 4, heap.types.text).display(), "old4");
    EXPECT_FALSE(heap.executor.memory_values.contains(*other + 12));
    EXPECT_FALSE(heap.executor.memory_values.contains(old_block + 12));
    EXPECT_FALSE(heap.executor.memory_values.contains(old_block));
    EXPECT_EQ(heap.read(old_block + 64, heap.types.text).display(), "beyond");
    // The three left are the two moved texts and the one at old_block + 64, which lay outside the
    // 32 bytes being moved.
    EXPECT_EQ(heap.executor.memory_values.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// The view intrinsic

ex::HirExpr pointer_expr(std::uint64_t address, TypeId pointer_type, TypeId int_type) {
    // The address starts as an integer literal and is wrapped in a cast to the pointer type, so
    // evaluating the argument yields a pointer value.
    ex::HirExpr value;
    value.kind = ex::HirExprKind::Int{static_cast<std::int64_t>(address)};
    value.ty = int_type;
    value.span = kAt;
    ex::HirExpr cast;
    cast.kind = ex::HirExprKind::Cast{std::move(value), pointer_type};
    cast.ty = pointer_type;
    cast.span = kAt;
    return cast;
}

ex::HirExpr int_expr(std::int64_t n, TypeId int_type) {
    ex::HirExpr value;
    value.kind = ex::HirExprKind::Int{n};
    value.ty = int_type;
    value.span = kAt;
    return value;
}

// The order of checks is seen by giving inputs that break two rules at once: the message that
// comes back tells which check ran first.
TEST(TreeRuntimeView, TheLengthIsCheckedBeforeTheResultTypeAndZeroFitsAnyPointer) {
    auto project = types_project();
    const Types t(project.program.program);
    auto& types = project.program.program.types;
    // The signatures in kTypes use neither a slice nor a string view, so both are appended before
    // the executor is made.
    types.push_back(CanonicalType::Slice{false, t.u8});
    const TypeId slice{static_cast<std::uint32_t>(types.size() - 1)};
    types.push_back(CanonicalType::StringView{});
    const TypeId string_view{static_cast<std::uint32_t>(types.size() - 1)};
    Executor executor(project, {}, DeterministicMemory::system());
    const auto view = [&](std::int64_t length, TypeId result) {
        std::vector<ex::HirExpr> args;
        // The intrinsic takes the data pointer first and the length second.
        args.push_back(pointer_expr(0x1000, t.ptr_u8, t.u32));
        args.push_back(int_expr(length, t.u32));
        auto made = executor.execute_runtime_view(args, result, kAt);
        return made ? made->display() : made.error().message;
    };
    // Here the length is negative and u32 is no view type, and the length is what gets reported.
    // With length 0 two lines below, the wrong type is reported instead.
    EXPECT_EQ(view(-1, t.u32), "runtime view length is negative");
    EXPECT_EQ(view(-1, slice), "runtime view length is negative");
    EXPECT_EQ(view(0, t.u32), "runtime view result has the wrong type");
    std::vector<ex::HirExpr> args;
    args.push_back(pointer_expr(0x1000, t.ptr_u8, t.u32));
    args.push_back(int_expr(0, t.u32));
    // The address 0x1000 lies in no block, and a typed read there fails with InvalidPointer. A
    // view of length zero covers no bytes, so it is still made and keeps the address it was given.
    auto made = executor.execute_runtime_view(args, slice, kAt);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->view().length, 0u);
    EXPECT_EQ(made->view().address, 0x1000u);
    EXPECT_FALSE(made->view().is_string_view);
    // The same arguments are evaluated a second time; just the requested result type differs, and
    // it decides whether the view is marked as a string view.
    made = executor.execute_runtime_view(args, string_view, kAt);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->view().is_string_view);
    EXPECT_EQ(made->view().element, t.u8);  // the data pointer's pointee
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST(TreeMemorySession, ADeepCopyKeepsAListSharedByAGlobalAndATypedValueShared) {
    // The heap is used for its text type alone; the session under test has its own memory and
    // table.
    Heap heap;
    ConcreteSession session;
    // Both places below get a copy of this value, and the copies share its element cells. A clone
    // that copied the globals and the table separately would split them into two lists.
    const ConcreteValue list = int_list({1, 2});
    session.globals.emplace(quarn_hir::SymbolId{1}, make_cell(list));
    session.memory_values.emplace(0x1000'0000, quarn_interp::concrete::MemoryValue{heap.types.text, list});
    const ConcreteSession copy = session.deep_clone();

    const ConcreteValue& global = *copy.globals.at(quarn_hir::SymbolId{1})->get();
    const ConcreteValue& stored = copy.memory_values.at(0x1000'0000).value;
    ASSERT_TRUE(global.is(ConcreteValue::Kind::List));
    ASSERT_TRUE(stored.is(ConcreteValue::Kind::List));
    // One element cell in the copy, held by both; none shared with the original.
    EXPECT_TRUE(same(global.list().cells[0], stored.list().cells[0]));
    EXPECT_FALSE(same(global.list().cells[0], list.list().cells[0]));
    // Setting the element through the global shows up in the typed value of the copy, giving [7,
    // 2], while the original session still has [1, 2].
    global.list().cells[0]->set(ConcreteValue::make_int(7));
    EXPECT_EQ(stored.display(), "[7, 2]");
    EXPECT_EQ(session.memory_values.at(0x1000'0000).value.display(), "[1, 2]");
}

TEST(TreeMemorySession, AFailingIncrementalRunLeavesTheTypedValuesAsTheyWere) {
    // The later programs repeat this text in front of their own statements. The cursor returned by
    // the first run marks where the new statements begin, so the setup has to stay an exact prefix
    // of them.
    const std::string setup = std::string(
        "fn mem_system_alloc_raw(size: usize, align: usize) -> ptr[u8]:\n"
        "    return __quarn_runtime.memory_alloc(size, align)\n"
        "fn mem_system_free_raw(p: ptr[u8], size: usize, align: usize) -> bool:\n"
        "    return __quarn_runtime.memory_free(p, size, align)\n"
        "let block = mem_system_alloc_raw(16, 8)\n"
        "let slot = (block as usize) as ptr[str]\n"
        "slot[0] = \"first\"\n");
    // The run changes an existing entry, adds a new one and frees the block before it divides by
    // zero. Coming last, the division leaves each of these changes to be undone.
    const std::string failing = setup +
                                "slot[0] = \"changed\"\n"
                                "slot[1] = \"added\"\n"
                                "print(mem_system_free_raw(block, 16, 8))\n"
                                "print(1 / 0)\n";
    const std::string reading = setup + "print(slot[0])\n";

    ConcreteSession session;
    auto first = quarn_test::concrete_project_of(setup);
    ASSERT_TRUE(first) << quarn_test::diagnostics_text(first.error());
    auto run = quarn_interp::concrete::execute_concrete_project_incremental(session, *first, 0, {});
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(session.memory_values.size(), 1u);
    const std::uint64_t address = session.memory_values.begin()->first;
    // A copy of the whole memory, taken before the failing run, so that the comparison below also
    // covers the freed block.
    const DeterministicMemory heap_before = session.memory;

    auto second = quarn_test::concrete_project_of(failing);
    ASSERT_TRUE(second) << quarn_test::diagnostics_text(second.error());
    auto failed = quarn_interp::concrete::execute_concrete_project_incremental(session, *second, run->cursor, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "division by zero");
    // The count shows that the added entry is gone, the address and the text show that the first
    // entry is as before, and the memory comparison shows that the free was undone.
    ASSERT_EQ(session.memory_values.size(), 1u);
    EXPECT_EQ(session.memory_values.begin()->first, address);
    EXPECT_EQ(session.memory_values.begin()->second.value.display(), "first");
    EXPECT_TRUE(session.memory == heap_before);

    auto third = quarn_test::concrete_project_of(reading);
    ASSERT_TRUE(third) << quarn_test::diagnostics_text(third.error());
    // The failed run gave no cursor of its own, so this run continues from the one the first run
    // returned. It reads slot through the session and finds the old text, so the session stays
    // usable after a failure.
    auto read = quarn_interp::concrete::execute_concrete_project_incremental(session, *third, run->cursor, {});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->output, "first\n");
}

}  // namespace
