// The type vocabulary: debug texts, the total order of canonical types and the interner.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir {
namespace {

using CT = CanonicalType;

// Wraps a bare number as an id. The debug and order tests need no interner behind it, so ids such
// as t(100) may name no interned type at all.
TypeId t(std::uint32_t n) { return TypeId{n}; }

// A sample's position in this list doubles as its expected kind() tag, so the samples must stand
// in the same order as the alternatives of CanonicalType::Node. Unit is at index 0 and Pointer at
// index 10. A variant inserted in the middle needs its sample at the same place, or the tag check
// fails for each sample that follows.
TEST(CanonicalTypeDebug, OneSampleOfEveryVariant) {
    const std::vector<std::pair<CanonicalType, std::string>> cases = {
        {CT::Unit{}, "Unit"},
        {CT::Integer{IntegerType::LegacyInt}, "Integer(LegacyInt)"},
        {CT::Float{}, "Float"},
        {CT::F32{}, "F32"},
        {CT::F64{}, "F64"},
        {CT::Bool{}, "Bool"},
        {CT::LegacyStr{}, "LegacyStr"},
        {CT::LegacyBytes{}, "LegacyBytes"},
        {CT::LegacyBuffer{}, "LegacyBuffer"},
        {CT::LegacyList{t(6)}, "LegacyList(TypeId(6))"},
        {CT::Pointer{false, t(1)}, "Pointer { mutable: false, pointee: TypeId(1) }"},
        {CT::Borrow{true, t(9)}, "Borrow { mutable: true, pointee: TypeId(9) }"},
        {CT::Slice{false, t(3)}, "Slice { mutable: false, element: TypeId(3) }"},
        {CT::StringView{}, "StringView"},
        {CT::Array{t(3), 16}, "Array { element: TypeId(3), length: 16 }"},
        {CT::Struct{SymbolId{4}, {}}, "Struct { symbol: SymbolId(4), args: [] }"},
        {CT::Enum{SymbolId{0}, {t(1)}}, "Enum { symbol: SymbolId(0), args: [TypeId(1)] }"},
        {CT::Function{quarn_ast::CallConvention::Quarn, {t(1), t(1)}, t(1)},
         "Function { convention: Quarn, params: [TypeId(1), TypeId(1)], result: TypeId(1) }"},
        {CT::ClosureShape{{}, t(0)}, "ClosureShape { params: [], result: TypeId(0) }"},
        {CT::GenericParam{GenericDefId{2}, 0}, "GenericParam { owner: GenericDefId(2), index: 0 }"},
    };
    // Ties the list to the variant itself: adding an alternative without a sample stops the test
    // here instead of leaving the new one untested.
    ASSERT_EQ(cases.size(), std::variant_size_v<CanonicalType::Node>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
        EXPECT_EQ(debug_text(cases[i].first), cases[i].second);
    }
    // The table holds a Function with the Quarn convention only. This one covers the C convention
    // together with an empty parameter list, which still prints its brackets.
    EXPECT_EQ(debug_text(CanonicalType(CT::Function{quarn_ast::CallConvention::C, {}, t(2)})),
              "Function { convention: C, params: [], result: TypeId(2) }");
}

TEST(VocabularyDebug, IdsEnumerationsAndLayout) {
    // The largest 32-bit value, 4294967295, shows that an id is printed as unsigned; through a
    // signed conversion it would come out as -1. The module id goes through a lambda because its
    // helper appends to a string the caller passes in, while the other helpers return their text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {debug_text(TypeId{3}), "TypeId(3)"},
        {debug_text(SymbolId{7}), "SymbolId(7)"},
        {debug_text(GenericDefId{0}), "GenericDefId(0)"},
        {debug_text(FieldId{12}), "FieldId(12)"},
        {debug_text(VariantId{4294967295u}), "VariantId(4294967295)"},
        {debug_text(AllocatorOriginId{1}), "AllocatorOriginId(1)"},
        {debug_text(BorrowOriginId{2}), "BorrowOriginId(2)"},
        {debug_text(ClosureId{5}), "ClosureId(5)"},
        {[] { std::string s; append_module_id_debug(s, 3); return s; }(), "ModuleId(3)"},
        {debug_text(IntegerType::I32), "I32"},
        {debug_text(IntegerType::Usize), "Usize"},
        {debug_text(Profile::Hosted), "Hosted"},
        {debug_text(Profile::X86_64Windows), "X86_64Windows"},
        {debug_text(BuiltinCapability::Copy), "Copy"},
        {debug_text(kHostedDataLayout),
         "TargetDataLayout { pointer_size: 4, pointer_align: 4, usize_size: 4, usize_align: 4 }"},
        {debug_text(TargetDataLayout{8, 8, 8, 8}),
         "TargetDataLayout { pointer_size: 8, pointer_align: 8, usize_size: 8, usize_align: 8 }"},
        {debug_text(quarn_ast::Span{12, 5}), "Span { line: 12, col: 5 }"},
        {debug_text(quarn_ast::CallConvention::C), "C"},
        {debug_text(quarn_ast::InterruptClass::ErrorCodeCpl3Transition), "ErrorCodeCpl3Transition"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(VocabularyDebug, ListsSetsOptionalsTextsAndScalars) {
    EXPECT_EQ(debug_text(std::vector<TypeId>{}), "[]");
    EXPECT_EQ(debug_text(std::vector<TypeId>{t(1), t(3)}), "[TypeId(1), TypeId(3)]");
    EXPECT_EQ(debug_text(std::set<BuiltinCapability>{}), "{}");
    // A set prints in capability order, whatever the insertion order.
    std::set<BuiltinCapability> capabilities;
    // Copy goes in first and Numeric second, the reverse of the expected text, so output in
    // insertion order would fail.
    capabilities.insert(BuiltinCapability::Copy);
    capabilities.insert(BuiltinCapability::Numeric);
    EXPECT_EQ(debug_text(capabilities), "{Numeric, Copy}");
    EXPECT_EQ(debug_text(std::optional<GenericDefId>{}), "None");
    EXPECT_EQ(debug_text(std::optional<GenericDefId>{GenericDefId{0}}), "Some(GenericDefId(0))");
    // A present but empty list prints as Some([]), which keeps it distinct from an absent one,
    // printed as None.
    EXPECT_EQ(debug_text(std::optional<std::vector<TypeId>>{std::vector<TypeId>{}}), "Some([])");
    // The expected texts are raw string literals, so each backslash in them is a real character of
    // the output. One tab in the input becomes the two characters backslash and t, and the
    // surrounding quotes belong to the output too.
    EXPECT_EQ(debug_text(std::string("say \"hi\"\\\tnow")), R"("say \"hi\"\\\tnow")");
    EXPECT_EQ(debug_text(std::string("a\r\nb")), R"("a\r\nb")");
    EXPECT_EQ(debug_text(std::string("")), R"("")");
    EXPECT_EQ(debug_text(std::vector<std::string>{"T", "E"}), R"(["T", "E"])");
    EXPECT_EQ(debug_text(true), "true");
    EXPECT_EQ(debug_text(false), "false");
    EXPECT_EQ(debug_text(std::uint32_t{16}), "16");
    // This is 2^64 - 1, which a signed 64-bit conversion would print as -1. The next check covers
    // the opposite case, a negative signed value.
    EXPECT_EQ(debug_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(debug_text(std::int64_t{-9}), "-9");
    std::map<SymbolId, AllocatorOriginId> origins{{SymbolId{2}, AllocatorOriginId{0}}};
    EXPECT_EQ(debug_text(origins), "{SymbolId(2): AllocatorOriginId(0)}");
}

// The order is lexicographic, and the first difference decides. Pointer{false, t(9)} comes before
// Pointer{true, t(1)} because the flag is compared before the pointee. Struct args {t(0), t(9)}
// come before {t(1)} because 0 < 1 settles it before length matters, while {t(1)} comes before
// {t(1), t(0)} as a prefix. For functions the convention is compared first, then the parameters,
// then the result.
TEST(CanonicalTypeOrder, TagFirstThenFieldsInDeclaredOrder) {
    // Each pair is strictly ascending.
    const std::vector<std::pair<CanonicalType, CanonicalType>> ascending = {
        {CT::Unit{}, CT::Integer{IntegerType::I8}},
        {CT::Integer{IntegerType::I8}, CT::Integer{IntegerType::U8}},
        {CT::Integer{IntegerType::U8}, CT::Float{}},
        {CT::Integer{IntegerType::LegacyInt}, CT::Float{}},
        {CT::Pointer{false, t(1)}, CT::Pointer{true, t(1)}},
        {CT::Pointer{false, t(9)}, CT::Pointer{true, t(1)}},
        {CT::Pointer{true, t(1)}, CT::Pointer{true, t(2)}},
        {CT::Pointer{true, t(100)}, CT::Borrow{false, t(0)}},
        {CT::Array{t(1), 99}, CT::Array{t(2), 1}},
        {CT::Struct{SymbolId{5}, {}}, CT::Struct{SymbolId{5}, {t(1)}}},
        {CT::Struct{SymbolId{5}, {t(0), t(9)}}, CT::Struct{SymbolId{5}, {t(1)}}},
        {CT::Struct{SymbolId{4}, {t(9)}}, CT::Struct{SymbolId{5}, {}}},
        {CT::Struct{SymbolId{99}, {}}, CT::Enum{SymbolId{0}, {}}},
        {CT::Function{quarn_ast::CallConvention::Quarn, {t(9)}, t(9)},
         CT::Function{quarn_ast::CallConvention::C, {}, t(0)}},
        {CT::Function{quarn_ast::CallConvention::C, {t(1)}, t(5)},
         CT::Function{quarn_ast::CallConvention::C, {t(1), t(0)}, t(0)}},
        {CT::ClosureShape{{}, t(7)}, CT::ClosureShape{{t(0)}, t(0)}},
        {CT::GenericParam{GenericDefId{1}, 9}, CT::GenericParam{GenericDefId{2}, 0}},
    };
    // Testing both directions as well as inequality is what makes the order strict: a comparison
    // that answered true both ways would pass the first check alone.
    for (const auto& [smaller, larger] : ascending) {
        EXPECT_LT(smaller, larger) << debug_text(smaller) << " < " << debug_text(larger);
        EXPECT_FALSE(larger < smaller);
        EXPECT_NE(smaller, larger);
    }
    // The two values are built separately, so their argument lists have to be compared by content
    // and not by identity.
    EXPECT_EQ(CanonicalType(CT::Struct{SymbolId{5}, {t(1)}}), CanonicalType(CT::Struct{SymbolId{5}, {t(1)}}));
}

// Ids are positions in the table, handed out from 0 without gaps.
TEST(Interner, InternsEachDistinctTypeOnce) {
    Interner interner;
    EXPECT_EQ(interner.intern(CT::Unit{}), t(0));
    const TypeId i32 = interner.intern(CT::Integer{IntegerType::I32});
    EXPECT_EQ(i32, t(1));
    // The table is copied here, so the comparison after the repeated calls would notice an entry
    // that was added, replaced or moved.
    const std::vector<CanonicalType> before = interner.types();
    EXPECT_EQ(interner.intern(CT::Integer{IntegerType::I32}), i32);
    EXPECT_EQ(interner.intern(CT::Unit{}), t(0));
    EXPECT_EQ(interner.types(), before);

    // Types that differ only in one flag or in their calling convention are two types.
    const TypeId shared = interner.intern(CT::Pointer{false, i32});
    const TypeId mutable_ptr = interner.intern(CT::Pointer{true, i32});
    EXPECT_NE(shared, mutable_ptr);
    const TypeId quarn_fn = interner.intern(CT::Function{quarn_ast::CallConvention::Quarn, {i32}, i32});
    const TypeId c_fn = interner.intern(CT::Function{quarn_ast::CallConvention::C, {i32}, i32});
    EXPECT_NE(quarn_fn, c_fn);
    const TypeId bare = interner.intern(CT::Struct{SymbolId{3}, {}});
    const TypeId applied = interner.intern(CT::Struct{SymbolId{3}, {i32}});
    EXPECT_NE(bare, applied);
    // Unit and I32 hold ids 0 and 1, followed by two pointers, two functions and two structs. The
    // repeated calls above added nothing, which leaves 8.
    EXPECT_EQ(interner.size(), 8u);
    EXPECT_EQ(interner.at(c_fn), CanonicalType(CT::Function{quarn_ast::CallConvention::C, {i32}, i32}));
    EXPECT_EQ(interner.find(CT::Struct{SymbolId{3}, {i32}}), applied);
    // Looking up a type that was not interned gives an empty optional, so a caller can ask about a
    // type without having to handle a made-up id.
    EXPECT_EQ(interner.find(CT::Struct{SymbolId{4}, {}}), std::nullopt);
}

// Unit takes id 0 first, so the array of length n gets id n + 1, and 5000 arrays plus Unit make
// 5001 entries.
TEST(Interner, NumbersInFirstInternOrderAcrossGrowth) {
    Interner interner;
    interner.intern(CT::Unit{});
    // Enough types to grow the index several times; every id must stay stable.
    std::vector<TypeId> ids;
    for (std::uint32_t n = 0; n < 5000; ++n) ids.push_back(interner.intern(CT::Array{t(0), n}));
    for (std::uint32_t n = 0; n < 5000; ++n) {
        EXPECT_EQ(ids[n], t(n + 1));
        // Interning the same array again after all the growth has to find the old entry. A failure
        // ends the test at the first bad id instead of repeating the report for thousands of them.
        ASSERT_EQ(interner.intern(CT::Array{t(0), n}), t(n + 1));
    }
    EXPECT_EQ(interner.size(), 5001u);

    // An interner over an existing table finds every entry and extends it with the same rule.
    Interner rebuilt(interner.types());
    // Length 4321 was interned as id 4322 in the first table and must keep that id here. Bool is
    // new, so it takes the next free position, 5001.
    EXPECT_EQ(rebuilt.intern(CT::Array{t(0), 4321}), t(4322));
    EXPECT_EQ(rebuilt.intern(CT::Bool{}), t(5001));
    // Taking the types hands over the whole table, 5001 old entries plus Bool, and leaves the
    // interner empty.
    EXPECT_EQ(rebuilt.take_types().size(), 5002u);
    EXPECT_EQ(rebuilt.size(), 0u);
}

TEST(Interner, BrokenInvariantsThrow) {
    Interner interner;
    interner.intern(CT::Unit{});
    // With one entry in the table, 0 is the only valid id. An id equal to the size is already out
    // of range.
    EXPECT_THROW((void)interner.at(t(1)), std::out_of_range);
    // Unit stands at positions 0 and 2, so one type would have two ids. Comparing types by id
    // would then no longer work, which is why such a table is refused on construction.
    EXPECT_THROW(Interner(std::vector<CanonicalType>{CT::Unit{}, CT::Bool{}, CT::Unit{}}), std::logic_error);
}

}  // namespace
}  // namespace quarn_hir
